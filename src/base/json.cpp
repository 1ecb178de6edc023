/*
 * Turns JSON values into text and text into values, following the forms and error messages of
 * Python's json module, and offers tolerant lookups on the results. One writer template serves
 * three sinks: whole texts are walked twice, first to count and then to fill a string of that
 * size, while the append functions walk once through a buffer. Parsing checks the UTF-8 of the
 * whole text first; a recursive descent then moves a single position through it and gathers
 * members and items on stacks shared by the levels. Nesting is limited in both directions.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "base/utf8_step.h"

namespace orvane {

namespace {

using utf8::detail::next_cp;

constexpr char kHex[] = "0123456789abcdef";

// The two hexadecimal digits of each byte value.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> t{};
  // High half first: 0xAF gives 'a', then 'f'.
  for (int b = 0; b < 256; ++b) t[static_cast<size_t>(b)] = {kHex[b >> 4], kHex[b & 15]};
  return t;
}();

// Printable ASCII other than the quote and the backslash: written as it stands.
constexpr auto kPlainAscii = [] {
  // Sized for every byte value so that it can be indexed without a range check; entries from 0x7F
  // on stay false.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();
// Bytes of the escaped form of each ASCII character, U+007F as it stands and escaped.
constexpr auto kAsciiLengthEscaped = [] {
  std::array<unsigned char, 128> t{};
  // Six is the length of the backslash-u form, two that of a short escape. These figures must
  // agree with what escape_ascii writes, since the buffer is sized from them.
  for (int c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = kPlainAscii[static_cast<size_t>(c)] ? 1 : 6;
  for (char c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) t[static_cast<unsigned char>(c)] = 2;
  return t;
}();
constexpr auto kAsciiLength = [] {
  auto t = kAsciiLengthEscaped;
  // Without ensure_ascii U+007F is written raw, as one byte.
  t[0x7F] = 1;
  return t;
}();

// The letter of the two-character escape of an ASCII character; 0 when it has none.
constexpr auto kShortEscape = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();
// Bounds the recursion of the writer and of the parser, and with it the stack they use.
constexpr int kMaxDepth = 1000;

// ---------------------------------------------------------------- writing

// The text is written in two passes over the value: the first counts its bytes, the second
// writes them into a result of exactly that size. One allocation per text, and none of the
// regrowth of a large string whose freed pieces the allocator hands back to the system.

// Counts what would be written.
struct Counter {
  size_t n = 0;
  // Lets code that formats in place run unchanged while counting; what lands here is thrown away.
  // The largest request made during counting is the 24 bytes of integer().
  char scratch[32];
  static constexpr bool counting = true;
  char* room(size_t k) {
    n += k;
    return scratch;
  }
  void give_back(size_t k) { n -= k; }
  void put(char) { ++n; }
  void put(const char*, size_t k) { n += k; }
  void blanks(size_t k) { n += k; }
};

// Writes into a buffer of the counted size.
struct Filler {
  // Moves without a bounds check: the counting pass must have found the same number of bytes,
  // which write_json compares at the end.
  char* p;
  static constexpr bool counting = false;
  char* room(size_t k) {
    char* at = p;
    p += k;
    return at;
  }
  void give_back(size_t k) { p -= k; }
  void put(char c) { *p++ = c; }
  void put(const char* s, size_t k) {
    std::memcpy(p, s, k);
    p += k;
  }
  void blanks(size_t k) {
    std::memset(p, ' ', k);
    p += k;
  }
};

// Writes at the end of a text that grows as it goes: one pass, for pieces of a larger text.
// The bytes gather in a buffer of its own that is added to the text when full and by flush().
struct Appender {
  explicit Appender(std::string& text) : out(text) {}
  std::string& out;
  static constexpr bool counting = false;
  static constexpr size_t kBuffer = 8192;  // more than any room() asks for
  size_t n = 0;
  char buf[kBuffer];  // left unset: only its first n bytes are read

  // Flushing first keeps the k bytes in one piece. The pointer holds until the next flush, so it
  // must be filled before anything else is put.
  char* room(size_t k) {
    if (n + k > kBuffer) flush();
    char* at = buf + n;
    n += k;
    return at;
  }
  // Valid only right after room(), while the bytes taken are still the last in the buffer.
  void give_back(size_t k) { n -= k; }
  void put(char c) {
    if (n == kBuffer) flush();
    buf[n++] = c;
  }
  [[gnu::always_inline]] void put(const char* s, size_t k) {
    if (n + k > kBuffer) [[unlikely]] {
      flush();
      // A piece larger than the whole buffer goes straight to the text, after the flush that keeps
      // the order. With 4000 bytes waiting, a piece of 5000 is flushed for and then buffered,
      // while one of 10000 is appended directly.
      if (k > kBuffer) {
        out.append(s, k);
        return;
      }
    }
    std::memcpy(buf + n, s, k);
    n += k;
  }
  void blanks(size_t k) {
    // The waiting bytes must precede the blanks. append_written refuses an indent, so this member
    // is there for newline() to compile.
    flush();
    out.append(k, ' ');
  }
  void flush() {
    out.append(buf, n);
    n = 0;
  }
};

// Walks a value and sends its text to the sink. Both passes of write_json must make the same
// choices, so a change to what is written has to show in the count as well; string() is the one
// place that branches on the kind of sink. Options, separator and sink are held by reference and
// must outlive the writer.
template <class Sink>
class Writer {
 public:
  Writer(const DumpOptions& o, const std::string& item_sep, Sink& sink) : o_(o), item_sep_(item_sep), out_(sink) {}

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null: put("null"); break;
      case Json::value_t::boolean: put(v.get<bool>() ? std::string_view("true") : std::string_view("false")); break;
      case Json::value_t::number_integer: integer(v.get<int64_t>()); break;
      case Json::value_t::number_unsigned: integer(v.get<uint64_t>()); break;
      case Json::value_t::number_float: number(v.get<double>()); break;
      case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
      case Json::value_t::array: array(v, level); break;
      case Json::value_t::object: object(v, level); break;
      // In write_json this is thrown by the counting pass, before the result is allocated.
      case Json::value_t::binary: throw TypeError("Object of type bytes is not JSON serializable");
      case Json::value_t::discarded: put("null"); break;
    }
  }

  void put(std::string_view s) { out_.put(s.data(), s.size()); }
  void text(std::string_view s) { string(s); }

 private:
  void put(char c) { out_.put(c); }

  template <typename T>
  void integer(T n) {
    // The longest 64-bit values take 20 characters, the lowest signed one with its sign and the
    // highest unsigned one alike. The unused rest is handed back: -12 uses 3 of the 24 bytes and
    // returns 21.
    char* at = out_.room(24);
    auto res = std::to_chars(at, at + 24, n);
    out_.give_back(static_cast<size_t>(at + 24 - res.ptr));
  }

  void number(double d) {
    if (std::isfinite(d)) {
      put(py::float_repr(d));
      return;
    }
    // With allow_nan the names Python uses are written; strict JSON has no such words, but the
    // parser below reads them back.
    if (!o_.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    put(std::isnan(d) ? std::string_view("NaN") : (d > 0 ? std::string_view("Infinity") : std::string_view("-Infinity")));
  }

  void newline(int level) {
    put('\n');
    // Level 3 with an indent of 2 gives 6 blanks; an indent of 0 gives the line break alone.
    out_.blanks(static_cast<size_t>(level) * static_cast<size_t>(o_.indent));
  }

  // Called for containers that are not empty, with the number of containers open around them:
  // levels 0 to 999 pass. An empty one at level 1000 is still written, as its caller returns
  // before this check.
  void enter(int level) {
    if (level >= kMaxDepth)
      throw RuntimeError("maximum recursion depth exceeded while encoding a JSON object");
  }

  void array(const Json& v, int level) {
    if (v.empty()) {
      put("[]");
      return;
    }
    enter(level);
    put('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) put(item_sep_);
      first = false;
      if (o_.indent >= 0) newline(level + 1);
      value(item, level + 1);
    }
    if (o_.indent >= 0) newline(level);
    put(']');
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      put("{}");
      return;
    }
    enter(level);
    put('{');
    bool first = true;
    // Shared by the sorted and the unsorted walk, so that they differ in nothing but the order.
    auto member = [&](const std::string& key, const Json& item) {
      if (!first) put(item_sep_);
      first = false;
      if (o_.indent >= 0) newline(level + 1);
      string(key);
      put(o_.key_sep);
      value(item, level + 1);
    };
    if (o_.sort_keys) {
      // Byte order of UTF-8 is code point order, which is how Python orders str keys.
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(v.size());
      // Pointers are sorted, not members: the value keeps its own order and no key is copied.
      for (const auto& kv : *v.get_ptr<const Json::object_t*>()) items.push_back(&kv);
      std::sort(items.begin(), items.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* kv : items) member(kv->first, kv->second);
    } else {
      for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
    }
    if (o_.indent >= 0) newline(level);
    put('}');
  }

  // Writes one UTF-16 unit: 0x4E2D becomes the digit pairs 4e and 2d. Bits above the lower 16 are
  // dropped, so a larger code point must be split into surrogates first.
  void u_escape(char32_t c) {
    char* at = out_.room(6);
    at[0] = '\\';
    at[1] = 'u';
    std::memcpy(at + 2, kHexPairs[(c >> 8) & 0xFF].data(), 2);
    std::memcpy(at + 4, kHexPairs[c & 0xFF].data(), 2);
  }

  // Whether s[i] starts a well-formed three-byte sequence (most Chinese text): a lead byte
  // E0-EF, two continuation bytes, neither an overlong form nor a surrogate.
  static bool three_byte(std::string_view s, size_t i) {
    if (i + 2 >= s.size()) return false;
    // Packing the bytes into one number lets one mask test all three. E4 B8 AD gives 0xE4B8AD,
    // which masks to 0xE08080 with bits 0x042000, and is accepted. Bits of 0 mean E0 before 80-9F,
    // an overlong form; 0x0D2000 means ED before A0-BF, a surrogate.
    const uint32_t w = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
                       static_cast<unsigned char>(s[i + 2]);
    const uint32_t bits = w & 0x0F2000;  // low lead bits and the top bit of the first payload
    return (w & 0xF0C0C0) == 0xE08080 && bits != 0 && bits != 0x0D2000;
  }
  // Meaningful only where three_byte() holds. E4 B8 AD gives 4 << 12, 0x38 << 6 and 0x2D, together
  // U+4E2D.
  static char32_t three_byte_cp(std::string_view s, size_t i) {
    return (static_cast<char32_t>(s[i] & 0x0F) << 12) | (static_cast<char32_t>(s[i + 1] & 0x3F) << 6) |
           static_cast<char32_t>(s[i + 2] & 0x3F);
  }

  // Bytes of the escaped form of s, without its quotes.
  size_t escaped_length(std::string_view s) const {
    // Has to follow string() case by case: if the two disagree on one character, the filled length
    // no longer matches the counted one.
    const auto& ascii = o_.ensure_ascii ? kAsciiLengthEscaped : kAsciiLength;
    size_t len = 0, i = 0;
    const size_t n = s.size();
    while (i < n) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        len += ascii[c];
        ++i;
        continue;
      }
      if (three_byte(s, i)) {
        len += o_.ensure_ascii ? 6 : 3;
        i += 3;
        continue;
      }
      const size_t at = i;
      bool bad = false;
      const char32_t cp = next_cp(s, i, &bad);
      // Above U+FFFF a surrogate pair is written, two escapes of six bytes. Unescaped, a bad
      // sequence counts 3 whatever its own length, the size of U+FFFD in UTF-8.
      if (o_.ensure_ascii) len += cp >= 0x10000 ? 12 : 6;
      else len += bad ? 3 : i - at;
    }
    return len;
  }

  // An ASCII character that is not written as it stands.
  void escape_ascii(unsigned char c) {
    if (const char letter = kShortEscape[c]) {
      char* at = out_.room(2);
      at[0] = '\\';
      at[1] = letter;
    } else {
      u_escape(c);  // the other controls, and U+007F with ensure_ascii
    }
  }

  void string(std::string_view s) {
    put('"');
    // Counting needs the length alone. Otherwise the loop copies the longest stretch of unchanged
    // bytes at once, writes one escape or replacement, and starts over.
    if constexpr (Sink::counting) {
      out_.n += escaped_length(s);
    } else {
      const size_t n = s.size();
      size_t i = 0;
      while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (kPlainAscii[c] || (!o_.ensure_ascii && c >= 0x7F)) {
          // a run of characters written as they stand
          const size_t start = i;
          while (i < n) {
            c = static_cast<unsigned char>(s[i]);
            if (kPlainAscii[c]) {
              ++i;
            } else if (o_.ensure_ascii || c < 0x7F) {
              break;
            } else if (c == 0x7F) {
              ++i;
            } else if (three_byte(s, i)) {
              i += 3;
            } else {
              size_t j = i;
              bool bad = false;
              next_cp(s, j, &bad);
              // The run ends before a bad sequence, leaving i on its first byte for the code below
              // to replace.
              if (bad) break;
              i = j;
            }
          }
          // An empty run means that a bad sequence stands right here. Falling through lets the
          // code below step over it; continuing would repeat the same round forever.
          if (i != start) {
            out_.put(s.data() + start, i - start);
            continue;
          }
        }
        if (c < 0x80) {
          escape_ascii(c);
          ++i;
        } else if (o_.ensure_ascii && three_byte(s, i)) {
          u_escape(three_byte_cp(s, i));
          i += 3;
        } else {
          bool bad = false;
          const char32_t cp = next_cp(s, i, &bad);
          if (!o_.ensure_ascii) {
            out_.put("\xEF\xBF\xBD", 3);  // only bad sequences come here
          } else if (cp >= 0x10000) {
            // U+1F600 leaves v = 0xF600: the upper ten bits give d83d, the lower ten de00.
            const char32_t v = cp - 0x10000;
            u_escape(0xD800 + (v >> 10));
            u_escape(0xDC00 + (v & 0x3FF));
          } else {
            u_escape(cp);
          }
        }
      }
    }
    put('"');
  }

  const DumpOptions& o_;
  const std::string& item_sep_;
  Sink& out_;
};

// head, the text of v, then tail.
std::string write_json(const Json& v, const DumpOptions& o, std::string_view tail = {}, std::string_view head = {}) {
  std::string item_sep = o.item_sep;
  // With an indent the item separator ends a line: no trailing blanks (Python's default).
  if (o.indent >= 0)
    while (!item_sep.empty() && item_sep.back() == ' ') item_sep.pop_back();
  // Both passes get the same options and the same trimmed separator, since the count holds for
  // these alone.
  Counter counter;
  Writer<Counter>(o, item_sep, counter).value(v, 0);
  std::string out(head.size() + counter.n + tail.size(), '\0');
  Filler filler{out.data()};
  Writer<Filler> w(o, item_sep, filler);
  // Head and tail are copied as they stand, without escaping.
  w.put(head);
  w.value(v, 0);
  w.put(tail);
  // Catches a disagreement between the two passes, which would otherwise show as stray null bytes
  // or a wrong end.
  if (filler.p != out.data() + out.size()) throw RuntimeError("JSON text of unexpected length");
  return out;
}

// ---------------------------------------------------------------- parsing

locale_t c_locale() {
  // Created once and kept for the life of the process. With it strtod_l takes the dot as decimal
  // point whatever locale the program has set.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Expects text already checked as UTF-8, which must outlive the parser because only a view is
// kept. p_ is the byte offset of the next unread character: a method that succeeds leaves it just
// behind what it read, and one that fails throws.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json document() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    // Nothing but blanks may follow the value: "1 2" fails at char 2.
    if (p_ != s_.size()) fail("Extra data", p_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what, size_t byte_pos) const {
    // Python reports positions in characters; lines and columns count from 1.
    const size_t pos = utf8::cp_index(s_, byte_pos);
    const std::string_view before = s_.substr(0, byte_pos);
    const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const size_t nl = before.rfind('\n');
    const size_t col = nl == std::string_view::npos ? pos + 1 : pos - utf8::cp_index(s_, nl);
    throw JSONDecodeError(what + ": line " + std::to_string(line) + " column " +
                          std::to_string(col) + " (char " + std::to_string(pos) + ")");
  }

  void skip_ws() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }

  bool literal(std::string_view word) {
    // Near the end substr returns fewer characters, so a word cut short compares unequal. The
    // position moves only on a match.
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The callers skip blanks first, so p_ must be on the first character of the value. `depth`
  // counts the containers open around it.
  Json value(int depth) {
    if (p_ >= s_.size()) fail("Expecting value", p_);
    const char c = s_[p_];
    switch (c) {
      case '"': return Json(string());
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 'n': if (literal("null")) return Json(nullptr); break;
      case 't': if (literal("true")) return Json(true); break;
      case 'f': if (literal("false")) return Json(false); break;
      case 'N': if (literal("NaN")) return Json(std::numeric_limits<double>::quiet_NaN()); break;
      case 'I':
        if (literal("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (literal("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        break;
      default: break;
    }
    // A minus that did not begin -Infinity comes here too. When number() finds no digit it leaves
    // p_ alone, so the error points at the start of the value.
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto n = number()) return *n;
    }
    fail("Expecting value", p_);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::optional<Json> number() {
    const size_t start = p_;
    size_t q = p_;
    if (s_[q] == '-') ++q;
    if (q >= s_.size() || !digit(s_[q])) return std::nullopt;
    // A leading zero ends the integer part: 012 is read as 0, and the 12 left over makes the
    // caller fail.
    if (s_[q] == '0') ++q;
    else while (q < s_.size() && digit(s_[q])) ++q;
    bool is_float = false;
    // A dot counts only with a digit behind it, and so does an exponent: of "1." the number is 1
    // and the dot stays unread.
    if (q + 1 < s_.size() && s_[q] == '.' && digit(s_[q + 1])) {
      is_float = true;
      q += 2;
      while (q < s_.size() && digit(s_[q])) ++q;
    }
    if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
      size_t e = q + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && digit(s_[e])) {
        is_float = true;
        q = e;
        while (q < s_.size() && digit(s_[q])) ++q;
      }
    }
    p_ = q;
    const char* b = s_.data() + start;
    const char* e = s_.data() + q;
    if (!is_float) {
      // Signed first, then unsigned, then double, so that integers stay exact while 64 bits can
      // hold them: 9223372036854775807 is signed, 9223372036854775808 unsigned, and
      // 18446744073709551616 becomes a double.
      int64_t i = 0;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) return Json(i);
      if (*b != '-') {
        uint64_t u = 0;
        auto ru = std::from_chars(b, e, u);
        if (ru.ec == std::errc() && ru.ptr == e) return Json(u);
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc() && r.ptr == e) return Json(d);
    // Out of range: strtod gives inf or a denormal / zero as Python does.
    const std::string text(b, e);
    // The copy above supplies the terminating null that strtod_l needs and a view lacks.
    return Json(strtod_l(text.c_str(), nullptr, c_locale()));
  }

  // Gives 0 to 65535, or -1 when fewer than four characters are left or one of them is no
  // hexadecimal digit. It does not move p_; the caller does.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // Runs below this length (1 MiB) skip the extra scan for the closing quote and let the string
  // grow by itself.
  static constexpr size_t kLongRun = 1u << 20;

  // Where the string that goes on at `from` ends: its closing quote, else the end of the text.
  size_t quoted_end(size_t from) const {
    while (from < s_.size()) {
      const char c = s_[from];
      if (c == '"') return from;
      // A backslash takes the next character with it, so an escaped quote does not end the search.
      // The step may pass the end of the text, and the size is returned then.
      from += c == '\\' ? 2 : 1;
    }
    return s_.size();
  }

  // Starts with p_ on the opening quote and returns with it behind the closing one. The result is
  // the decoded text, built from unchanged runs with one escape between them.
  std::string string() {
    const size_t begin = p_;  // the opening quote
    ++p_;
    std::string out;
    bool sized = false;
    while (true) {
      size_t run = p_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        // Bytes from 0x80 up belong to the run and are copied unexamined, because parse_json has
        // validated the text before.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      // A long text is given its room once, from what is left of it in the source (escapes
      // only shorten it), rather than grown by doubling with two buffers held at each step.
      if (!sized && out.size() + (run - p_) > out.capacity() && run - p_ >= kLongRun) {
        sized = true;
        out.reserve(out.size() + (quoted_end(p_) - p_));
      }
      out.append(s_.data() + p_, run - p_);
      p_ = run;
      if (p_ >= s_.size()) fail("Unterminated string starting at", begin);
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      // The end of the text and the closing quote are dealt with above, so whatever is no
      // backslash here is a raw control character.
      if (c != '\\') fail("Invalid control character at", p_);
      const size_t esc = p_;
      if (p_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      const char k = s_[p_ + 1];
      p_ += 2;
      switch (k) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int u = hex4(p_);
          if (u < 0) fail("Invalid \\uXXXX escape", esc + 1);
          p_ += 4;
          char32_t cp = static_cast<char32_t>(u);
          // A high surrogate joins a low one escaped right behind it: d83d and de00 give 0x10000 +
          // (0x3D << 10) + 0x200, which is U+1F600. When the second escape is no low surrogate p_
          // stays in front of it, and the next round reads it on its own.
          if (cp >= 0xD800 && cp <= 0xDBFF && p_ + 1 < s_.size() && s_[p_] == '\\' &&
              s_[p_ + 1] == 'u') {
            int low = hex4(p_ + 2);
            if (low < 0) fail("Invalid \\uXXXX escape", p_ + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              p_ += 6;
            }
          }
          // A lone surrogate cannot be kept in UTF-8: it becomes U+FFFD.
          utf8::detail::append_cp(out, cp);
          break;
        }
        default: fail("Invalid \\escape", esc);
      }
    }
  }

  // The members are gathered on a stack shared by every level, then moved into a map made
  // to their number: no member is moved twice, nor any key copied (a map's keys are const).
  Json object(int depth) {
    // The outermost container has depth 1, so 1000 nested ones pass and one more throws. Unlike in
    // the writer, an empty object counts as well.
    if (depth > kMaxDepth)
      throw RuntimeError("maximum recursion depth exceeded while decoding a JSON object");
    ++p_;  // {
    skip_ws();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return Json::object();
    }
    // Entries below this index belong to the enclosing objects, which are still being read.
    const size_t first = members_.size();
    while (true) {
      if (p_ >= s_.size() || s_[p_] != '"')
        fail("Expecting property name enclosed in double quotes", p_);
      std::string key = string();
      skip_ws();
      if (p_ >= s_.size() || s_[p_] != ':') fail("Expecting ':' delimiter", p_);
      ++p_;
      skip_ws();
      Json v = value(depth);
      // Pushed only once the value is complete: objects inside it have by then removed their own
      // entries, so the members of one object lie side by side.
      members_.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        break;
      }
      if (p_ >= s_.size() || s_[p_] != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      // After a comma the loop demands a quoted name, so a closing brace right behind it is an
      // error.
      skip_ws();
    }
    Json obj(Json::value_t::object);
    auto& map = *obj.get_ptr<Json::object_t*>();
    // The number of members is known by now, so room is made once.
    map.reserve(members_.size() - first);
    // A repeated key keeps its first place and takes the last value (as Python's dict).
    for (size_t i = first; i < members_.size(); ++i) {
      auto [at, fresh] = map.emplace(std::move(members_[i].first), std::move(members_[i].second));
      if (!fresh) at->second = std::move(members_[i].second);
    }
    // Cuts the stack back to where the enclosing object left it. Its capacity stays for the
    // objects that follow.
    members_.resize(first);
    return obj;
  }

  // As objects: the items are gathered on the shared stack, then moved once.
  Json array(int depth) {
    if (depth > kMaxDepth)
      throw RuntimeError("maximum recursion depth exceeded while decoding a JSON array");
    ++p_;  // [
    skip_ws();
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return Json::array();
    }
    const size_t first = items_.size();
    while (true) {
      Json v = value(depth);
      items_.push_back(std::move(v));
      skip_ws();
      if (p_ < s_.size() && s_[p_] == ']') {
        ++p_;
        break;
      }
      if (p_ >= s_.size() || s_[p_] != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      // A closing bracket right after a comma fails in value(), at the position of the bracket.
      skip_ws();
    }
    Json arr(Json::value_t::array);
    auto& list = *arr.get_ptr<Json::array_t*>();
    list.reserve(items_.size() - first);
    for (size_t i = first; i < items_.size(); ++i) list.push_back(std::move(items_[i]));
    items_.resize(first);
    return arr;
  }

  std::string_view s_;
  size_t p_ = 0;
  std::vector<std::pair<std::string, Json>> members_;  // of the objects being read, outermost first
  std::vector<Json> items_;                             // of the arrays being read
};

// Python's UnicodeDecodeError text for the first bad sequence.
[[noreturn]] void bad_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    bool bad = false;
    next_cp(s, i, &bad);
    if (!bad) continue;
    const auto b = static_cast<unsigned char>(s[at]);
    const char* why = "invalid continuation byte";
    // 80-BF are continuation bytes, C0 and C1 could begin only overlong forms, and F5 and up would
    // lie beyond U+10FFFF, so none of them can start a sequence.
    if (b < 0xC2 || b > 0xF4) why = "invalid start byte";
    else if (i >= s.size()) why = "unexpected end of data";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", b);
    if (i - at > 1 || (i >= s.size() && b >= 0xC2 && b <= 0xF4))
      throw UnicodeDecodeError("'utf-8' codec can't decode bytes in position " +
                               std::to_string(at) + "-" + std::to_string(i - 1) + ": " + why);
    throw UnicodeDecodeError("'utf-8' codec can't decode byte " + std::string(hex) +
                             " in position " + std::to_string(at) + ": " + why);
  }
  // Keeps the function from returning if the walk finds no bad sequence in a text that was
  // refused.
  throw UnicodeDecodeError("'utf-8' codec can't decode the text");
}

std::string errno_text(int err, const std::filesystem::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
         py::repr_str(path.string());
}

// The error number comes as an argument, so closing the file beforehand cannot change it. Codes
// without a class of their own here become OSError.
[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path) {
  const std::string msg = errno_text(err, path);
  switch (err) {
    case ENOENT: throw FileNotFoundError(msg);
    case EACCES:
    case EPERM: throw PermissionError(msg);
    case EISDIR: throw IsADirectoryError(msg);
    default: throw OSError(msg);
  }
}

// Appends what `write` writes to out; on a failure out is as it was.
template <class Write>
void append_written(std::string& out, const DumpOptions& o, Write&& write) {
  // The separator is used untrimmed here, unlike in write_json, which drops its trailing blanks
  // for indented text.
  if (o.indent >= 0) throw ValueError("append_json writes the one-line forms only");
  // A full buffer may have been added to the text before a failure, so the rollback cuts back to
  // this length.
  const size_t at = out.size();
  Appender sink(out);
  Writer<Appender> w(o, o.item_sep, sink);
  try {
    write(w);
    // The sink does not flush on destruction: without this call the last bytes, up to a whole
    // buffer, would be missing. Inside the try, a failure to append is undone too.
    sink.flush();
  } catch (...) {
    out.resize(at);
    throw;
  }
}

const DumpOptions kStreamOptions{};
// ASCII only, keys sorted, no blanks after separators: an object with b = 1 and a = 2 becomes
// {"a":2,"b":1}.
const DumpOptions kReplyOptions{.ensure_ascii = true, .sort_keys = true, .item_sep = ",", .key_sep = ":"};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& opts) { return write_json(value, opts); }

const DumpOptions& stream_options() { return kStreamOptions; }
const DumpOptions& reply_options() { return kReplyOptions; }

void append_json(std::string& out, const Json& value, const DumpOptions& opts) {
  append_written(out, opts, [&](auto& w) { w.value(value, 0); });
}

// Writes the text as one quoted and escaped JSON string, without making a Json value of it first.
void append_json_text(std::string& out, std::string_view text, const DumpOptions& opts) {
  append_written(out, opts, [&](auto& w) { w.text(text); });
}

std::string dump_stored(const Json& value) {
  static const DumpOptions stored{.indent = 2};
  return dumps(value, stored);
}

std::string dump_stream(const Json& value) { return dumps(value); }

std::string dump_stream(const Json& value, std::string_view head, std::string_view tail) {
  // write_json takes the tail before the head, hence the swapped order.
  return write_json(value, kStreamOptions, tail, head);
}

std::string dump_reply(const Json& value) { return write_json(value, kReplyOptions, "\n"); }

Json parse_json(std::string_view text) {
  // One leading byte order mark is dropped, and positions in error messages count from behind it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Must come before the parser, which copies bytes of strings without checking them.
  if (!utf8::valid(text)) bad_utf8(text);
  return Parser(text).document();
}

Json read_json_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    // Opening a directory for reading succeeds, so it is turned away here by its type.
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw_os_error(EISDIR, path);
    }
    // The size only saves regrowth. The loop reads until the end whatever it says, so a file that
    // reports 0 or has grown since is still read whole.
    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may set errno itself.
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_json(data);
}

// Python's truth rules: null, false, zero and empty strings, arrays or objects are false. NaN is
// true, being unequal to zero, and so are the strings "0" and "false".
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

// Returns a reference into `obj`, or to one shared null when the key is missing or `obj` is no
// object. It holds only while `obj` lives and is not changed, so a temporary must not be passed if
// the result is kept. A missing key and a stored null look alike.
const Json& jget(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  const auto& map = *obj.get_ptr<const Json::object_t*>();
  auto it = map.find(key);
  return it == map.end() ? null_value : it->second;
}

std::string jstr(const Json& obj, std::string_view key, std::string_view def) {
  const Json& v = jget(obj, key);
  // Missing and null give the default; an empty string counts as a value and is returned.
  if (v.is_null()) return std::string(def);
  if (v.is_string()) return v.get<std::string>();
  return py::str(v);
}

int64_t jint(const Json& obj, std::string_view key, int64_t def) {
  const Json& v = jget(obj, key);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // is_number_integer() also holds for unsigned values, which need the clamping below and are
  // therefore excluded here.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and the infinities give the default, whereas finite values beyond the range are clamped
    // to its ends.
    if (!std::isfinite(d)) return def;
    // As a double this literal is 2^63, the first value too large for int64_t. The two limits must
    // be tested before the cast, which is undefined outside the range.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    // Cuts toward zero: 2.7 gives 2 and -2.7 gives -2.
    return static_cast<int64_t>(std::trunc(d));
  }
  // Strings are not converted: "5" gives the default, as do null, arrays and objects.
  return def;
}

double jnum(const Json& obj, std::string_view key, double def) {
  const Json& v = jget(obj, key);
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  // Unlike jint this passes NaN and the infinities on. Integers beyond 2^53 may be rounded.
  if (v.is_number()) return v.get<double>();
  return def;
}

// Looks the key up itself, not through jget, to tell a missing key, which gives the default, from
// a stored null, which gives false.
bool jbool(const Json& obj, std::string_view key, bool def) {
  if (!obj.is_object()) return def;
  const auto& map = *obj.get_ptr<const Json::object_t*>();
  auto it = map.find(key);
  if (it == map.end()) return def;
  return truthy(it->second);
}

}  // namespace orvane
