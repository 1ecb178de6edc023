// Helpers shared by the sources of the project store (not part of its interface).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::store_detail {

// Strict parse of stored text: a leading byte-order mark, bad UTF-8 or bad JSON raise
// (JSONDecodeError / UnicodeDecodeError, both ValueError).
Json parse_strict(std::string_view text);
// The child map of a record, created when missing or null; TypeError when the record
// is not a map or the child is something else.
Json& child_map(Json& record, const std::string& key);
// The calling thread's identifier as a number (for log lines).
unsigned long thread_ident();

}  // namespace orvane::store_detail
