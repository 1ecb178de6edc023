/*
 * Parses JSON text by recursive descent into a Json value. The entry function makes sure the text
 * is valid UTF-8, then the reader takes one value with scan_once, which picks a method by the
 * first character and is called back by the object and array methods for their members. Each
 * method gets the position to read from and writes the position behind what it read through next.
 * It accepts more than the standard does: NaN, the infinities, raw control characters in strings
 * and lone surrogates. Failures end as JSONSyntaxError with line, column and character position.
 */
#include "stages/parse/lenient_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "base/utf8.h"

namespace orvane::stages {

namespace {

std::string error_text(const std::string& msg, long lineno, long colno, long pos) {
  return msg + ": line " + std::to_string(lineno) + " column " + std::to_string(colno) +
         " (char " + std::to_string(pos) + ")";
}

// Bounds the recursion, so deep nesting ends in a syntax error instead of a stack overflow. The
// outermost container has depth 1, so 1000 levels pass and the next one fails.
constexpr int kMaxDepth = 1000;

// Numbers are read with the C locale whatever the process locale is.
locale_t c_locale() {
  // Created once and kept for the life of the process.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

// Reads UTF-8 text byte by byte: every character the grammar looks at is ASCII, and no byte of
// a multi-byte character is. Positions are bytes inside, characters in the errors.
class Reader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit Reader(std::string_view s) : s_(s), n_(static_cast<long>(s.size())) {}

  Json document() {
    long idx = skip_ws(0);
    Json value = value_at(idx, &idx, 0);
    idx = skip_ws(idx);
    // A second value after the first is an error, not ignored.
    if (idx != n_) fail("Extra data", idx);
    return value;
  }

 private:
  // Thrown where no value can start. The object and array methods let it pass, so value_at
  // receives the innermost position and makes the syntax error of it.
  struct NoValue {
    long pos;
  };

  // The character index of a byte position (one past the end counts on by bytes).
  long chars_at(long pos) const {
    const long in = std::min(pos, n_);
    return static_cast<long>(utf8::cp_index(s_, static_cast<size_t>(in))) + (pos - in);
  }

  [[noreturn]] void fail(const std::string& msg, long pos) const {
    // Clamped to the text, because the line count below indexes it.
    const long in = std::max(0L, std::min(pos, n_));
    long lineno = 1;
    for (long k = 0; k < in; ++k)
      if (s_[k] == '\n') ++lineno;
    // Finds the last line break before the position. The guard keeps in - 1 from wrapping around
    // at the start of the text.
    const size_t nl = in > 0 ? s_.rfind('\n', static_cast<size_t>(in - 1)) : std::string_view::npos;
    const long last_nl = nl == std::string_view::npos ? -1 : chars_at(static_cast<long>(nl));
    const long at = chars_at(pos);
    throw JSONSyntaxError(msg, lineno, at - last_nl, at);
  }

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  long skip_ws(long idx) const {
    while (idx < n_ && is_ws(s_[idx])) ++idx;
    return idx;
  }
  bool literal_at(long idx, std::string_view word) const {
    // The length test comes first, so a word cut off by the end of the text does not match.
    return idx + static_cast<long>(word.size()) <= n_ && s_.substr(idx, word.size()) == word;
  }

  // A value starting at idx; "Expecting value" at the innermost place none starts.
  Json value_at(long idx, long* next, int depth) {
    try {
      return scan_once(idx, next, depth);
    } catch (const NoValue& nv) {
      fail("Expecting value", nv.pos);
    }
  }

  // A letter that starts no known word, and a minus without Infinity, fall out of the switch to
  // number_at, which throws NoValue if no number stands there either.
  Json scan_once(long idx, long* next, int depth) {
    if (idx >= n_) throw NoValue{idx};
    char c = s_[idx];
    switch (c) {
      case '"': return Json(string_at(idx + 1, next));
      case '{': return object_at(idx + 1, next, depth + 1);
      case '[': return array_at(idx + 1, next, depth + 1);
      case 'n':
        if (literal_at(idx, "null")) { *next = idx + 4; return Json(nullptr); }
        break;
      case 't':
        if (literal_at(idx, "true")) { *next = idx + 4; return Json(true); }
        break;
      case 'f':
        if (literal_at(idx, "false")) { *next = idx + 5; return Json(false); }
        break;
      case 'N':
        if (literal_at(idx, "NaN")) {
          *next = idx + 3;
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (literal_at(idx, "Infinity")) {
          *next = idx + 8;
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        if (literal_at(idx, "-Infinity")) {
          *next = idx + 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        break;
      default: break;
    }
    return number_at(idx, next);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Json number_at(long start, long* next) {
    long idx = start;
    if (idx < n_ && s_[idx] == '-') {
      ++idx;
      if (idx >= n_) throw NoValue{start};
    }
    if (idx < n_ && s_[idx] >= '1' && s_[idx] <= '9') {
      ++idx;
      while (idx < n_ && digit(s_[idx])) ++idx;
    } else if (idx < n_ && s_[idx] == '0') {
      // A leading zero ends the integer part: 012 is read as 0, and the caller then stumbles over
      // the 1.
      ++idx;
    } else {
      throw NoValue{start};
    }
    bool is_float = false;
    // A point is taken only with a digit behind it; for "1." the number ends before the point.
    if (idx + 1 < n_ && s_[idx] == '.' && digit(s_[idx + 1])) {
      is_float = true;
      idx += 2;
      while (idx < n_ && digit(s_[idx])) ++idx;
    }
    if (idx < n_ && (s_[idx] == 'e' || s_[idx] == 'E')) {
      long e_start = idx;
      ++idx;
      if (idx < n_ && (s_[idx] == '-' || s_[idx] == '+')) ++idx;
      long digits_from = idx;
      while (idx < n_ && digit(s_[idx])) ++idx;
      if (idx > digits_from) is_float = true;
      else idx = e_start;
    }
    *next = idx;
    // The C conversion functions need a terminated string, which a view does not provide.
    const std::string text(s_.substr(start, idx - start));
    if (!is_float) {
      // The conversions set errno on overflow but do not clear it on success, so it must be zero
      // beforehand.
      errno = 0;
      if (text[0] == '-') {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return Json(static_cast<int64_t>(v));
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          // Values up to 9223372036854775807 become signed; from there up to the 64-bit limit they
          // are stored unsigned.
          if (v <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
            return Json(static_cast<int64_t>(v));
          return Json(static_cast<uint64_t>(v));
        }
      }
      // Beyond 64 bits: kept as the nearest real number.
    }
    return Json(strtod_l(text.c_str(), nullptr, c_locale()));
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after the "u" at u_pos, or -1.
  long hex4(long u_pos) const {
    // The "u" and four digits must fit, so the last index read is u_pos + 4.
    if (u_pos + 5 > n_) return -1;
    long v = 0;
    for (long k = 1; k <= 4; ++k) {
      int h = hex_value(s_[u_pos + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // The string whose opening quote stands before idx.
  std::string string_at(long idx, long* next) {
    // Position of the opening quote, which the unterminated string errors report.
    const long begin = idx - 1;
    std::string out;
    while (true) {
      // Everything up to the next quote or backslash is taken as it stands (raw control
      // characters too).
      long run = idx;
      while (run < n_ && s_[run] != '"' && s_[run] != '\\') ++run;
      out.append(s_.data() + idx, static_cast<size_t>(run - idx));
      idx = run;
      if (idx >= n_) fail("Unterminated string starting at", begin);
      if (s_[idx] == '"') {
        ++idx;
        break;
      }
      // The text ends on a backslash, so there is no escape character to read.
      if (idx + 1 >= n_) fail("Unterminated string starting at", begin);
      char e = s_[idx + 1];
      switch (e) {
        case '"': out.push_back('"'); idx += 2; continue;
        case '\\': out.push_back('\\'); idx += 2; continue;
        case '/': out.push_back('/'); idx += 2; continue;
        case 'b': out.push_back('\b'); idx += 2; continue;
        case 'f': out.push_back('\f'); idx += 2; continue;
        case 'n': out.push_back('\n'); idx += 2; continue;
        case 'r': out.push_back('\r'); idx += 2; continue;
        case 't': out.push_back('\t'); idx += 2; continue;
        case 'u': break;
        default: fail("Invalid \\escape", idx);
      }
      // Here idx is on the backslash and idx + 1 on the "u".
      long uni = hex4(idx + 1);
      if (uni < 0) fail("Invalid \\uXXXX escape", idx);
      idx += 6;
      if (uni >= 0xD800 && uni <= 0xDBFF && idx + 1 < n_ && s_[idx] == '\\' && s_[idx + 1] == 'u') {
        long uni2 = hex4(idx + 1);
        if (uni2 < 0) fail("Invalid \\uXXXX escape", idx);
        if (uni2 >= 0xDC00 && uni2 <= 0xDFFF) {
          uni = 0x10000 + (((uni - 0xD800) << 10) | (uni2 - 0xDC00));
          idx += 6;
        }
      }
      // A lone surrogate cannot be written as UTF-8.
      if (uni >= 0xD800 && uni <= 0xDFFF) uni = 0xFFFD;
      out += utf8::encode(static_cast<char32_t>(uni));
    }
    *next = idx;
    return out;
  }

  Json object_at(long idx, long* next, int depth) {
    // idx is behind the bracket, so idx - 1 names the bracket itself.
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", idx - 1);
    Json obj = Json::object();
    idx = skip_ws(idx);
    // The end of the text enters the loop as well, where the first test reports it.
    if (idx >= n_ || s_[idx] != '}') {
      while (true) {
        if (idx >= n_ || s_[idx] != '"')
          fail("Expecting property name enclosed in double quotes", idx);
        std::string key = string_at(idx + 1, &idx);
        idx = skip_ws(idx);
        if (idx >= n_ || s_[idx] != ':') fail("Expecting ':' delimiter", idx);
        idx = skip_ws(idx + 1);
        Json value = scan_once(idx, &idx, depth);
        // A repeated key keeps its first place and takes the last value.
        obj[key] = std::move(value);
        idx = skip_ws(idx);
        if (idx < n_ && s_[idx] == '}') break;
        if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
        // The loop then demands a quote, so a trailing comma as in {"a":1,} is a syntax error.
        idx = skip_ws(idx + 1);
      }
    }
    *next = idx + 1;
    return obj;
  }

  Json array_at(long idx, long* next, int depth) {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", idx - 1);
    Json arr = Json::array();
    idx = skip_ws(idx);
    if (idx >= n_ || s_[idx] != ']') {
      while (true) {
        arr.push_back(scan_once(idx, &idx, depth));
        idx = skip_ws(idx);
        if (idx < n_ && s_[idx] == ']') break;
        if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
        // After a comma a value must follow; for [1,] scan_once throws NoValue at the closing
        // bracket.
        idx = skip_ws(idx + 1);
      }
    }
    *next = idx + 1;
    return arr;
  }

  std::string_view s_;
  long n_;
};

}  // namespace

// The base class is initialized before the members, so msg is still intact when error_text reads
// it and is moved from afterwards.
JSONSyntaxError::JSONSyntaxError(std::string msg, long lineno, long colno, long pos)
    : JSONDecodeError(error_text(msg, lineno, colno, pos)),
      msg_(std::move(msg)),
      lineno_(lineno),
      colno_(colno),
      pos_(pos) {}

Json lenient_json_parse(std::string_view text) {
  // Bad bytes are read as U+FFFD, one character each, as a decoded text would read them.
  if (!utf8::valid(text)) {
    const std::string clean = utf8::sanitize(text);
    // The reader views clean, which lives until document() has returned; the strings in the result
    // are built as copies.
    return Reader(clean).document();
  }
  return Reader(text).document();
}

}  // namespace orvane::stages
