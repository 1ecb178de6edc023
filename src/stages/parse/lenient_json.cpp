#include "stages/parse/lenient_json.h"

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

constexpr int kMaxDepth = 1000;

// Numbers are read with the C locale whatever the process locale is.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

class Reader {
 public:
  explicit Reader(std::u32string_view s) : s_(s), n_(static_cast<long>(s.size())) {}

  Json document() {
    long idx = skip_ws(0);
    Json value = value_at(idx, &idx, 0);
    idx = skip_ws(idx);
    if (idx != n_) fail("Extra data", idx);
    return value;
  }

 private:
  struct NoValue {
    long pos;
  };

  [[noreturn]] void fail(const std::string& msg, long pos) const {
    long lineno = 1;
    long last_nl = -1;
    for (long k = 0; k < pos && k < n_; ++k) {
      if (s_[k] == U'\n') {
        ++lineno;
        last_nl = k;
      }
    }
    throw JSONSyntaxError(msg, lineno, pos - last_nl, pos);
  }

  static bool is_ws(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }
  long skip_ws(long idx) const {
    while (idx < n_ && is_ws(s_[idx])) ++idx;
    return idx;
  }
  bool literal_at(long idx, std::u32string_view word) const {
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

  Json scan_once(long idx, long* next, int depth) {
    if (idx >= n_) throw NoValue{idx};
    char32_t c = s_[idx];
    switch (c) {
      case U'"': return Json(string_at(idx + 1, next));
      case U'{': return object_at(idx + 1, next, depth + 1);
      case U'[': return array_at(idx + 1, next, depth + 1);
      case U'n':
        if (literal_at(idx, U"null")) { *next = idx + 4; return Json(nullptr); }
        break;
      case U't':
        if (literal_at(idx, U"true")) { *next = idx + 4; return Json(true); }
        break;
      case U'f':
        if (literal_at(idx, U"false")) { *next = idx + 5; return Json(false); }
        break;
      case U'N':
        if (literal_at(idx, U"NaN")) {
          *next = idx + 3;
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case U'I':
        if (literal_at(idx, U"Infinity")) {
          *next = idx + 8;
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case U'-':
        if (literal_at(idx, U"-Infinity")) {
          *next = idx + 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        break;
      default: break;
    }
    return number_at(idx, next);
  }

  static bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

  Json number_at(long start, long* next) {
    long idx = start;
    if (idx < n_ && s_[idx] == U'-') {
      ++idx;
      if (idx >= n_) throw NoValue{start};
    }
    if (idx < n_ && s_[idx] >= U'1' && s_[idx] <= U'9') {
      ++idx;
      while (idx < n_ && digit(s_[idx])) ++idx;
    } else if (idx < n_ && s_[idx] == U'0') {
      ++idx;
    } else {
      throw NoValue{start};
    }
    bool is_float = false;
    if (idx + 1 < n_ && s_[idx] == U'.' && digit(s_[idx + 1])) {
      is_float = true;
      idx += 2;
      while (idx < n_ && digit(s_[idx])) ++idx;
    }
    if (idx < n_ && (s_[idx] == U'e' || s_[idx] == U'E')) {
      long e_start = idx;
      ++idx;
      if (idx < n_ && (s_[idx] == U'-' || s_[idx] == U'+')) ++idx;
      long digits_from = idx;
      while (idx < n_ && digit(s_[idx])) ++idx;
      if (idx > digits_from) is_float = true;
      else idx = e_start;
    }
    *next = idx;
    std::string text;
    text.reserve(idx - start);
    for (long k = start; k < idx; ++k) text.push_back(static_cast<char>(s_[k]));
    if (!is_float) {
      errno = 0;
      if (text[0] == '-') {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return Json(static_cast<int64_t>(v));
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          if (v <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
            return Json(static_cast<int64_t>(v));
          return Json(static_cast<uint64_t>(v));
        }
      }
      // Beyond 64 bits: kept as the nearest real number.
    }
    return Json(strtod_l(text.c_str(), nullptr, c_locale()));
  }

  static int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
    return -1;
  }
  // Four hex digits after the "u" at u_pos, or -1.
  long hex4(long u_pos) const {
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
    const long begin = idx - 1;
    std::u32string out;
    while (true) {
      if (idx >= n_) fail("Unterminated string starting at", begin);
      char32_t c = s_[idx];
      if (c == U'"') {
        ++idx;
        break;
      }
      if (c != U'\\') {
        out.push_back(c);  // raw control characters are taken as they stand
        ++idx;
        continue;
      }
      if (idx + 1 >= n_) fail("Unterminated string starting at", begin);
      char32_t e = s_[idx + 1];
      switch (e) {
        case U'"': out.push_back(U'"'); idx += 2; continue;
        case U'\\': out.push_back(U'\\'); idx += 2; continue;
        case U'/': out.push_back(U'/'); idx += 2; continue;
        case U'b': out.push_back(U'\b'); idx += 2; continue;
        case U'f': out.push_back(U'\f'); idx += 2; continue;
        case U'n': out.push_back(U'\n'); idx += 2; continue;
        case U'r': out.push_back(U'\r'); idx += 2; continue;
        case U't': out.push_back(U'\t'); idx += 2; continue;
        case U'u': break;
        default: fail("Invalid \\escape", idx);
      }
      long uni = hex4(idx + 1);
      if (uni < 0) fail("Invalid \\uXXXX escape", idx);
      idx += 6;
      if (uni >= 0xD800 && uni <= 0xDBFF && idx + 1 < n_ && s_[idx] == U'\\' &&
          s_[idx + 1] == U'u') {
        long uni2 = hex4(idx + 1);
        if (uni2 < 0) fail("Invalid \\uXXXX escape", idx);
        if (uni2 >= 0xDC00 && uni2 <= 0xDFFF) {
          uni = 0x10000 + (((uni - 0xD800) << 10) | (uni2 - 0xDC00));
          idx += 6;
        }
      }
      // A lone surrogate cannot be written as UTF-8.
      if (uni >= 0xD800 && uni <= 0xDFFF) uni = 0xFFFD;
      out.push_back(static_cast<char32_t>(uni));
    }
    *next = idx;
    return utf8::encode(out);
  }

  Json object_at(long idx, long* next, int depth) {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", idx - 1);
    Json obj = Json::object();
    idx = skip_ws(idx);
    if (idx >= n_ || s_[idx] != U'}') {
      while (true) {
        if (idx >= n_ || s_[idx] != U'"')
          fail("Expecting property name enclosed in double quotes", idx);
        std::string key = string_at(idx + 1, &idx);
        idx = skip_ws(idx);
        if (idx >= n_ || s_[idx] != U':') fail("Expecting ':' delimiter", idx);
        idx = skip_ws(idx + 1);
        Json value = scan_once(idx, &idx, depth);
        // A repeated key keeps its first place and takes the last value.
        obj[key] = std::move(value);
        idx = skip_ws(idx);
        if (idx < n_ && s_[idx] == U'}') break;
        if (idx >= n_ || s_[idx] != U',') fail("Expecting ',' delimiter", idx);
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
    if (idx >= n_ || s_[idx] != U']') {
      while (true) {
        arr.push_back(scan_once(idx, &idx, depth));
        idx = skip_ws(idx);
        if (idx < n_ && s_[idx] == U']') break;
        if (idx >= n_ || s_[idx] != U',') fail("Expecting ',' delimiter", idx);
        idx = skip_ws(idx + 1);
      }
    }
    *next = idx + 1;
    return arr;
  }

  std::u32string_view s_;
  long n_;
};

}  // namespace

JSONSyntaxError::JSONSyntaxError(std::string msg, long lineno, long colno, long pos)
    : JSONDecodeError(error_text(msg, lineno, colno, pos)),
      msg_(std::move(msg)),
      lineno_(lineno),
      colno_(colno),
      pos_(pos) {}

Json lenient_json_parse(std::string_view text) {
  std::u32string chars = utf8::decode(text);
  return Reader(chars).document();
}

}  // namespace orvane::stages
