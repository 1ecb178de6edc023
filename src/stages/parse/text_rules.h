// Character rules shared by the model-output parsers: the white-space set of the
// patterns (the 29 Unicode white-space characters, U+001C..U+001F and U+3000 included),
// digits by Unicode numeric type, and their values.
#pragma once

#include <string>
#include <string_view>

namespace orvane::stages::textrules {

// The white-space characters, as UTF-8, for use inside a character class.
const std::string& space_chars();
// The pattern with every "\s" (also inside [...]) replaced by the white-space set.
std::string with_spaces(std::string_view pattern);

// Numeric type Decimal or Digit (ASCII, other scripts, full-width, superscripts ...).
bool is_digit_type(char32_t c);
// Value 0..9 of a decimal digit of any script; -1 for anything else.
int decimal_value(char32_t c);
// The text with every decimal digit of any script written as its ASCII digit.
std::string ascii_digits(std::string_view s);

}  // namespace orvane::stages::textrules
