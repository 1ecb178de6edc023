// Helpers shared by the prompt builders' sources (not part of the library's interface).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::stages::prompts {

// Base system prompt, a line break, the stage line.
std::string with_stage_line(std::string_view base, std::string_view line);

// The record itself; TypeError when it is no record.
const Json& require_record(const Json& obj, std::string_view what);
// A member of a record, or `def` when the member is absent or null; TypeError when
// `obj` is no record.
Json member_or(const Json& obj, std::string_view key, const Json& def);

// Numbers keep their own kind (an int stays an int, a float a float), so that
// they print the way the caller stored them. Non-numbers throw TypeError.
double as_double(const Json& v);
std::string num_text(const Json& v);            // 300, 5.0, 2.5
Json num_max(const Json& a, const Json& b);     // the first of the largest
Json num_floordiv(const Json& a, int64_t b);    // rounded toward minus infinity
Json num_mul(const Json& a, int64_t b);

// Integer quotient rounded toward minus infinity.
int64_t floordiv(int64_t a, int64_t b);
// Rounded to the nearest integer, halves to even.
int64_t round_div(double a, double b);
// Text of a fractional number rounded to one decimal ("5.0", "1.7").
std::string one_decimal(double x);

}  // namespace orvane::stages::prompts
