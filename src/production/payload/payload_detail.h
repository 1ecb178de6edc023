// Small helpers shared by the payload builder's sources.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "base/pyfmt.h"
#include "production/assets/record_read.h"

namespace orvane::production::payload_detail {

using record_read::get_or;
using record_read::text_of;

// record[key]; KeyError when the record lacks it.
inline const Json& required(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) throw KeyError(std::string("'") + key + "'");
  return record.at(key);
}

// A value in log lines and messages: text as is, None, True, lists as ['a'].
inline std::string shown(const Json& v) { return py::str(v); }

inline bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The value as a number for an order test, as Python compares it (True is 1); TypeError
// for anything else.
inline double comparable(const Json& v, const char* op) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  const char* type = v.is_null() ? "NoneType" : v.is_string() ? "str" : v.is_array() ? "list" : "dict";
  throw TypeError(std::string("'") + op + "' not supported between instances of '" + type + "' and 'int'");
}

}  // namespace orvane::production::payload_detail
