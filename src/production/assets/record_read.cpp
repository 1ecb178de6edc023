#include "production/assets/record_read.h"

#include "base/pyfmt.h"

namespace orvane::production::record_read {

Json get_or(const Json& obj, std::string_view key, Json def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  return it == obj.end() ? def : *it;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return py::str(v);
}

Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

std::string key_list(const Json& obj) {
  Json keys = Json::array();
  if (obj.is_object())
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return py::repr(keys);
}

}  // namespace orvane::production::record_read
