// Printed forms of values as the system's texts show them, and Python's number rules.
//   repr:  None, True, 12.0, 'text', ['a', 'b'], {'k': 1}
//   str:   like repr, but a text prints as itself
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::py {

std::string repr(const Json& v);
std::string str(const Json& v);
// Python's repr of a text: single quotes unless the text has ' and no ", escapes.
std::string repr_str(std::string_view s);
// Shortest round-trip form: 12.0, 1e-05, 1e+16, inf, nan.
std::string float_repr(double d);
// f"{d:.{digits}f}": 2.35 -> "2.4" with one digit.
std::string fixed(double d, int digits);

// round(x) -> int, half to even on the binary value.
int64_t round_int(double x);
// round(x, ndigits) -> float, as Python computes it.
double round(double x, int ndigits);

// int(): from a number (truncates toward zero), a bool, or a text holding a whole
// decimal numeral (white space and "_" between digits allowed, sign allowed).
// Throws ValueError / TypeError like Python.
int64_t to_int(const Json& v);
int64_t to_int(std::string_view s);
// A std::string or a literal converts to both of the above: these pick the text form.
inline int64_t to_int(const std::string& s) { return to_int(std::string_view(s)); }
inline int64_t to_int(const char* s) { return to_int(std::string_view(s)); }
// float(): from a number, bool, or a text ("1.5", " 2 ", "1e3", "inf", "nan").
double to_float(const Json& v);
double to_float(std::string_view s);
inline double to_float(const std::string& s) { return to_float(std::string_view(s)); }
inline double to_float(const char* s) { return to_float(std::string_view(s)); }
// Non-throwing forms.
std::optional<int64_t> try_int(const Json& v);
std::optional<double> try_float(const Json& v);

// Python's name of the value's type: "NoneType", "bool", "int", "float", "str", "list", "dict".
const char* type_name(const Json& v);

}  // namespace orvane::py
