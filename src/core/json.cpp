/*
 * Decides whether a JSON value counts as true: null, false, zero and empty strings, arrays or
 * objects do not. The issue log uses it to leave out an empty extra.
 */
#include "core/json.h"

namespace orvane {

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    // Negative zero is false as well, while NaN is true because it differs from 0.0.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

}  // namespace orvane
