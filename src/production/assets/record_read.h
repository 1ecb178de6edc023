// Lenient reads of stage records shared by the derivation and the element resolver.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::production::record_read {

// dict.get(key, def): the stored value whenever the key is present (null included).
Json get_or(const Json& obj, std::string_view key, Json def);
// A text as it is; null as ""; any other value in its printed form.
std::string text_of(const Json& v);
// The value when it is a list, else an empty list.
Json list_or_empty(const Json& v);
// The record's keys in stored order, printed as ['a', 'b'].
std::string key_list(const Json& obj);

}  // namespace orvane::production::record_read
