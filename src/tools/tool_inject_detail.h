// Helpers the injectors share: the Flux2 image choice, the numeric order of node ids, file
// names of uploaded paths, the number conversions and the printed forms of input values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane::tools::detail {

// A whole number as Python's int() reads it: a number truncated toward zero, a bool, or a
// text with an optional sign and white space around it. The magnitude saturates at
// 2^64 - 1 (`overflow` set beyond it). None for anything else.
struct WholeNumber {
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
};
std::optional<WholeNumber> whole_number(const Json& v);
// The same clamped into int64's range; none when it does not convert.
std::optional<int64_t> saturated_int(const Json& v);

// int(): ValueError / TypeError when the value does not convert.
int64_t to_int(const Json& v);
// float(): ValueError / TypeError when the value does not convert.
double to_float(const Json& v);

// A record's text field ("" when missing); TypeError when it is there but not text.
std::string record_text(const Json& record, const char* key);
// What follows the last "/" or "\" of a path, a leading drive ("C:") left out.
std::string file_basename(std::string_view path);

// The uploaded records whose type begins with "image" and whose path is not empty, in
// upload order; when there are none, every record with a non-empty path.
std::vector<const Json*> choose_flux2_images(const Json& uploaded_files);

// Ids sorted ascending by their value (an id that is not all decimal digits counts 0),
// stably, so equal keys keep the given order.
std::vector<std::string> numeric_id_order(std::vector<std::string> ids);

// The node's class ("" when missing or not text).
std::string class_of(const Json& node);
// The node's inputs map, none when the node has none.
Json* inputs_of(Json& node);
const Json* inputs_of(const Json& node);
// The node's inputs map for a write that must reach it: KeyError when there is none.
Json& inputs_for_write(Json& api_workflow, const std::string& node_id);

// A value taken as text: a string as itself, anything else in its printed form.
std::string as_text(const Json& v);
// The printed form of a value ('text' for a string, ['194', 0] for a link).
std::string printed(const Json& v);

}  // namespace orvane::tools::detail
