/*
 * Widens pattern white space and digits from ASCII to Unicode. One half rewrites \s into an
 * explicit character list, built on first use and then shared; the other maps digits of any script
 * to values, which the text conversion relies on.
 */
#include "stages/parse/text_rules.h"

#include "base/utf8.h"

namespace orvane::stages::textrules {

const std::string& space_chars() {
  static const std::string chars = [] {
    std::u32string cps;
    for (char32_t c = 0x09; c <= 0x0D; ++c) cps.push_back(c);
    for (char32_t c = 0x1C; c <= 0x1F; ++c) cps.push_back(c);
    cps += U" \u0085\u00A0\u1680";
    for (char32_t c = 0x2000; c <= 0x200A; ++c) cps.push_back(c);
    cps += U"\u2028\u2029\u202F\u205F\u3000";
    return utf8::encode(cps);
  }();
  return chars;
}

// Walks the pattern once and tracks whether it is inside [...], since the set needs brackets of
// its own only outside: \s+ becomes [set]+, while [\s,] becomes [set,]. Other escapes are copied
// as pairs, so \[ opens no class.
std::string with_spaces(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char e = pattern[i + 1];
      if (e == 's') {
        out += in_class ? space_chars() : "[" + space_chars() + "]";
      } else {
        out.push_back(c);
        out.push_back(e);
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A leading "^" and a leading "]" belong to the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

// True does not promise a value: a character matched only by the table below gets -1 from
// decimal_value.
bool is_digit_type(char32_t c) {
  if (utf8::is_digit(c)) return true;
  struct Range { char32_t lo, hi; };
  static constexpr Range kDigitType[] = {
      {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x1369, 0x1371}, {0x19DA, 0x19DA},
      {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2460, 0x2468},
      {0x2474, 0x247C}, {0x2488, 0x2490}, {0x24EA, 0x24EA}, {0x24F5, 0x24FD},
      {0x24FF, 0x24FF}, {0x2776, 0x277E}, {0x2780, 0x2788}, {0x278A, 0x2792},
      {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
  };
  for (const auto& r : kDigitType)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

int decimal_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (!utf8::is_digit(c)) return -1;
  // Decimal digits come in runs of ten from zero: count back to the run's start.
  int k = 0;
  while (c - k > 0 && utf8::is_digit(c - k - 1)) ++k;
  // The remainder covers runs that touch: a digit 11 places after the start of two joined runs has
  // the value 1.
  return k % 10;
}

std::string ascii_digits(std::string_view s) {
  std::u32string cps = utf8::decode(s);
  for (auto& c : cps) {
    if (c > 0x7F) {
      int v = decimal_value(c);
      if (v >= 0) c = U'0' + v;
    }
  }
  return utf8::encode(cps);
}

}  // namespace orvane::stages::textrules
