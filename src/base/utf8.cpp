/*
 * Handles UTF-8 text by stepping through its bytes one code point at a time. next_cp reads the
 * character at an index and moves the index past it, and append_cp writes one back; most of the
 * functions are loops around these two. Positions inside the loops are byte offsets, while length,
 * slice and head count code points for the caller. Searching for a separator or a substring works
 * on plain bytes, which is sound because in valid UTF-8 one character's encoding never begins
 * inside another's. The only state kept between calls is the locale object used for case mapping.
 */
#include "base/utf8.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <iterator>

#include <locale.h>
#include <wctype.h>

#include "base/errors.h"
#include "base/unicode_tables.h"
#include "base/utf8_step.h"

namespace orvane::utf8 {

using detail::append_cp;
using detail::next_cp;

namespace {

template <size_t N>
bool in_table(const tables::CpRange (&table)[N], char32_t c) {
  // The table must be sorted by lo with no overlaps. upper_bound finds the first range that starts
  // after c, so the one before it is the only range that can hold c; if there is none, c lies
  // below the whole table.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const tables::CpRange& r) { return v < r.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return c <= it->hi;
}

// A UTF-8 character-type locale object for case mapping; the global locale is left alone.
locale_t utf8_locale() {
  // Built once, on first use, and kept from then on. The names are tried in turn because systems
  // differ in which they provide; the result is null when none exists, and map_case checks for
  // that.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Maps one code point to one code point, so "ß" does not grow into "SS". ASCII is handled without
// the locale; without a usable locale, other characters come back unchanged.
char32_t map_case(char32_t c, bool to_upper) {
  if (c < 0x80) {
    if (to_upper && c >= 'a' && c <= 'z') return c - 32;
    if (!to_upper && c >= 'A' && c <= 'Z') return c + 32;
    return c;
  }
  locale_t loc = utf8_locale();
  if (!loc) return c;
  auto w = static_cast<wint_t>(c);
  return static_cast<char32_t>(to_upper ? towupper_l(w, loc) : towlower_l(w, loc));
}

bool in_set(const std::u32string& set, char32_t c) {
  return set.find(c) != std::u32string::npos;
}

// pred sees whole code points, and the kept part is copied out byte for byte.
template <typename Pred>
std::string strip_if(std::string_view s, bool left, bool right, Pred pred) {
  size_t begin = 0, end = s.size();
  if (left) {
    size_t i = 0;
    while (i < s.size()) {
      size_t at = i;
      if (!pred(next_cp(s, i))) {
        begin = at;
        break;
      }
      // Moves along with each stripped character, so text that is stripped entirely ends with
      // begin at the size and gives "".
      begin = i;
    }
  }
  if (right) {
    // Decoding runs forwards only, so the right end is found by scanning on from begin and
    // remembering where the last kept character ended. For " ab " begin is 1 and keep_end goes 2,
    // 3, which leaves "ab".
    size_t i = begin;
    size_t keep_end = begin;
    while (i < end) {
      char32_t c = next_cp(s, i);
      if (!pred(c)) keep_end = i;
    }
    end = keep_end;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_line_break(char32_t c) {
  switch (c) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool bad = false;
    next_cp(s, i, &bad);
    if (bad) return false;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  // Some spare room, since U+FFFD takes three bytes and may replace fewer.
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    bool bad = false;
    char32_t c = next_cp(s, i, &bad);
    // Good characters are copied as their original bytes; only a bad sequence is written anew,
    // from the replacement that next_cp returned.
    if (bad) append_cp(out, c);
    else out.append(s.substr(at, i - at));
  }
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out += next_cp(s, i);
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_cp(out, c);
  return out;
}

std::string encode(char32_t c) {
  std::string out;
  append_cp(out, c);
  return out;
}

size_t length(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    // ASCII shortcut: such a byte is a whole character, so no decoding is needed.
    if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    else next_cp(s, i);
    ++n;
  }
  return n;
}

size_t byte_offset(std::string_view s, size_t index) {
  size_t i = 0;
  // Each call walks from the start of the text, so looking up many indexes in a long text costs a
  // scan apiece.
  for (size_t n = 0; n < index && i < s.size(); ++n) next_cp(s, i);
  return i;
}

size_t cp_index(std::string_view s, size_t b) {
  size_t n = 0, i = 0;
  // An offset inside a character counts that character too: for "é", two bytes long, b = 1 gives
  // 1. An offset past the end gives the full length.
  while (i < s.size() && i < b) {
    next_cp(s, i);
    ++n;
  }
  return n;
}

std::string slice(std::string_view s, long start, std::optional<long> end) {
  const long len = static_cast<long>(length(s));
  // Negative positions count from the end, then both ends are clamped. For "héllo" with 1 and -1,
  // len is 5, so the range is 1 to 4 and the result "éll"; -9 becomes -4 and then 0.
  auto norm = [len](long v) {
    if (v < 0) v += len;
    return std::clamp(v, 0L, len);
  };
  const long a = norm(start);
  const long b = end ? norm(*end) : len;
  if (b <= a) return {};
  const size_t from = byte_offset(s, static_cast<size_t>(a));
  size_t to = from;
  // Continues from the start's byte offset instead of walking the text from the beginning again.
  for (long n = a; n < b && to < s.size(); ++n) next_cp(s, to);
  return std::string(s.substr(from, to - from));
}

std::string head(std::string_view s, size_t n) {
  return std::string(s.substr(0, byte_offset(s, n)));
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_table(tables::kDigit, c);
}

bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in_table(tables::kAlpha, c);
}

// Decimal digits are tested first; the second table is consulted only for non-ASCII characters
// that are not decimal digits.
bool is_numeric(char32_t c) { return is_digit(c) || (c >= 0x80 && in_table(tables::kNumeric, c)); }

bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

std::string strip(std::string_view s) { return strip_if(s, true, true, is_space); }

// strip() as a view of the text. The end is walked back a character at a time: a character
// starts at a byte that is no continuation byte, and a bad sequence there is no white space.
std::string_view strip_view(std::string_view s) {
  // Starts at the size so that text of white space alone gives an empty view. The result points
  // into the caller's text and must not outlive it.
  size_t begin = s.size();
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!utf8::is_space(utf8::detail::next_cp(s, i))) {
      begin = at;
      break;
    }
  }
  size_t end = s.size();
  while (end > begin) {
    // Backs up over at most three continuation bytes, as a UTF-8 character has four bytes at most.
    // U+3000 is E3 80 80, so at moves from end - 1 to end - 3.
    size_t at = end - 1;
    while (at > begin && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    size_t i = at;
    bool bad = false;
    const char32_t c = utf8::detail::next_cp(s, i, &bad);
    // The decoded character must finish exactly at end; otherwise the bytes found are not one
    // whole character, and stripping stops there.
    if (bad || i != end || !utf8::is_space(c)) break;
    end = at;
  }
  return s.substr(begin, end - begin);
}

std::string lstrip(std::string_view s) { return strip_if(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_if(s, false, true, is_space); }

std::string strip(std::string_view s, std::string_view chars) {
  // Decoded once up front, so a multi-byte character in chars is compared as a whole and never
  // matches by a single byte.
  const auto set = decode(chars);
  return strip_if(s, true, true, [&](char32_t c) { return in_set(set, c); });
}
std::string lstrip(std::string_view s, std::string_view chars) {
  const auto set = decode(chars);
  return strip_if(s, true, false, [&](char32_t c) { return in_set(set, c); });
}
std::string rstrip(std::string_view s, std::string_view chars) {
  const auto set = decode(chars);
  return strip_if(s, false, true, [&](char32_t c) { return in_set(set, c); });
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Start of the current word, or npos between words. Runs of white space therefore yield no empty
  // pieces, and blank text gives an empty list.
  size_t word = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next_cp(s, i);
    if (is_space(c)) {
      if (word != std::string_view::npos) {
        out.emplace_back(s.substr(word, at - word));
        word = std::string_view::npos;
      }
    } else if (word == std::string_view::npos) {
      word = at;
    }
  }
  if (word != std::string_view::npos) out.emplace_back(s.substr(word));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  size_t from = 0;
  // Each cut adds one piece, so out.size() is the number of cuts made. "a,b,c" with maxsplit 1
  // gives "a" and "b,c"; 0 cuts nothing, and a negative value sets no limit.
  while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  // The remainder is added even when empty, so the result has at least one piece: "" gives one
  // empty string, unlike the white-space split.
  out.emplace_back(s.substr(from));
  return out;
}

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> out;
  size_t line = 0, i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next_cp(s, i);
    if (!is_line_break(c)) continue;
    out.emplace_back(s.substr(line, at - line));
    // "\r\n" counts as one break; without this step it would add an empty line.
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    line = i;
  }
  // Text that ends with a break gets no empty last line: "a\n\nb\n" gives "a", "" and "b".
  if (line < s.size()) out.emplace_back(s.substr(line));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t total = 0;
  // Counts one separator too many, which only makes the reservation slightly larger.
  for (const auto& p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.append(sep);
    out.append(parts[k]);
  }
  return out;
}

std::string replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Python inserts the replacement between characters and at both ends.
    out.append(to);
    // For "ab" and "-" this gives "-a-b-". Stepping by code point keeps the insertions out of the
    // middle of a character.
    size_t i = 0;
    while (i < s.size()) {
      size_t at = i;
      next_cp(s, i);
      out.append(s.substr(at, i - at));
      out.append(to);
    }
    return out;
  }
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    // The search resumes after the match in the source, so matches do not overlap and inserted
    // text is not searched again: "aaa" with "aa" to "b" gives "ba".
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  // Only a first estimate: a mapped character can take more or fewer bytes than the original, so
  // byte offsets into s need not hold for the result.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) append_cp(out, map_case(next_cp(s, i), false));
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) append_cp(out, map_case(next_cp(s, i), true));
  return out;
}

// Compares bytes, with no case folding or normalisation; an empty prefix matches, as an empty
// suffix or part does below.
bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace orvane::utf8
