// Percent-encoding and decoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Every byte but ASCII letters, digits, "-._~" and those listed in `safe` becomes %XX
// (upper-case hex).
std::string url_quote(std::string_view s, std::string_view safe = "");

// %XX escapes back to bytes; a malformed escape stays as it is. `plus_as_space`: form fields.
std::string url_decode(std::string_view s, bool plus_as_space = false);

}  // namespace orvane
