#include "base/pyfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "base/errors.h"
#include "base/unicode_tables.h"
#include "base/utf8.h"
#include "base/utf8_step.h"

namespace orvane::py {

namespace {

using utf8::detail::next_cp;

constexpr char kHex[] = "0123456789abcdef";

bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Binary search over the generated table of non-printable ranges.
  const auto& t = utf8::tables::kNonPrintable;
  size_t lo = 0, hi = std::size(t);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (c < t[mid].lo) hi = mid;
    else if (c > t[mid].hi) lo = mid + 1;
    else return false;
  }
  return true;
}

void append_hex(std::string& out, char32_t c, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kHex[(c >> (4 * k)) & 0xF];
}


locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Parses a validated decimal numeral; out-of-range values become inf or 0 as strtod gives.
double parse_decimal(const std::string& text) {
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && p == text.data() + text.size()) return d;
  return strtod_l(text.c_str(), nullptr, c_locale());
}

// Python's int()/float() accept any Unicode decimal digit; gives '0'..'9' or 0.
char ascii_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<char>(c);
  if (c < 0x80 || !utf8::is_digit(c)) return 0;
  // Every Nd range starts at a zero digit and holds whole runs of ten.
  const auto& t = utf8::tables::kDigit;
  for (const auto& r : t)
    if (c >= r.lo && c <= r.hi) return static_cast<char>('0' + (c - r.lo) % 10);
  return 0;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[k]) return false;
  }
  return true;
}

}  // namespace

std::string fixed(double d, int digits) {
  const int n = std::snprintf(nullptr, 0, "%.*f", digits, d);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", digits, d);
  return out;
}

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci: [-]D[.DDD]e(+|-)XX
  std::string out;
  size_t k = 0;
  if (sci[0] == '-') {
    out += '-';
    k = 1;
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (size_t j = k; j < epos; ++j)
    if (sci[j] != '.') digits += sci[j];
  const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int decpt = exp10 + 1;  // value = 0.DIGITS * 10^decpt
  const int nd = static_cast<int>(digits.size());
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= nd) {
      out += digits;
      out.append(static_cast<size_t>(decpt - nd), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(decpt));
      out += '.';
      out.append(digits, static_cast<size_t>(decpt));
    }
    return out;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  const int e = decpt - 1;
  out += e < 0 ? '-' : '+';
  const int ae = e < 0 ? -e : e;
  if (ae < 10) out += '0';
  out += std::to_string(ae);
  return out;
}

std::string repr_str(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      if (b == static_cast<unsigned char>(quote) || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        append_hex(out, b, 2);
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    const size_t at = i;
    bool bad = false;
    const char32_t c = next_cp(s, i, &bad);
    if (bad) {
      out += "\xEF\xBF\xBD";
    } else if (printable(c)) {
      out.append(s.substr(at, i - at));
    } else if (c <= 0xFF) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      out += "\\U";
      append_hex(out, c, 8);
    }
  }
  out += quote;
  return out;
}

std::string repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return float_repr(v.get<double>());
    case Json::value_t::string: return repr_str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_str(key);
        out += ": ";
        out += repr(item);
      }
      return out + "}";
    }
    default: return "b''";
  }
}

std::string str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}

int64_t round_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  double r = std::round(x);  // half away from zero
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

double round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0) return x;
  if (ndigits > 323) return x;
  if (ndigits < -308) return 0.0 * x;
  // Exact decimal expansion of the binary value, then half-even rounding on its digits.
  static thread_local char buf[1500];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::fixed, 1100);
  std::string_view exact(buf, static_cast<size_t>(res.ptr - buf));
  const size_t point = exact.find('.');
  // The thread's buffers: a call allocates nothing once they have grown.
  static thread_local std::string digits, kept;
  digits.assign(exact.substr(0, point));
  digits.append(exact.substr(point + 1));
  // digits holds int_len integer digits then 1100 fractional ones.
  const long int_len = static_cast<long>(point);
  long keep = int_len + ndigits;  // digits kept
  // Pad on the left so that at least one digit is kept.
  if (keep < 1) {
    digits.insert(0, static_cast<size_t>(1 - keep), '0');
    keep = 1;
  }
  const long total = static_cast<long>(digits.size());
  bool up = false;
  if (keep < total) {
    const char next = digits[static_cast<size_t>(keep)];
    if (next > '5') {
      up = true;
    } else if (next == '5') {
      bool rest_nonzero = digits.find_first_not_of('0', static_cast<size_t>(keep) + 1) !=
                          std::string::npos;
      up = rest_nonzero || ((digits[static_cast<size_t>(keep) - 1] - '0') % 2 == 1);
    }
  }
  kept.assign(digits, 0, static_cast<size_t>(keep));
  if (up) {
    long j = keep - 1;
    while (j >= 0 && kept[static_cast<size_t>(j)] == '9') kept[static_cast<size_t>(j--)] = '0';
    if (j >= 0) kept[static_cast<size_t>(j)]++;
    else kept.insert(0, 1, '1');
  }
  // kept is the rounded value times 10^ndigits.
  std::string text = kept + "e" + std::to_string(-ndigits);
  double r = parse_decimal(text);
  if (std::isinf(r)) throw ValueError("rounded value too large to represent");
  return std::copysign(r, x);
}

// Drops a leading "+" or "-"; true for "-".
static bool take_sign(std::string_view& v) {
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return false;
  const bool neg = v[0] == '-';
  v.remove_prefix(1);
  return neg;
}

int64_t to_int(std::string_view s) {
  auto fail = [&]() -> ValueError {
    return ValueError("invalid literal for int() with base 10: " + repr_str(s));
  };
  const std::string t = utf8::strip(s);
  std::string_view v = t;
  const bool neg = take_sign(v);
  std::string digits;
  bool last_underscore = true;  // no leading "_"
  size_t i = 0;
  while (i < v.size()) {
    const char32_t c = next_cp(v, i);
    if (c == '_') {
      if (last_underscore) throw fail();
      last_underscore = true;
      continue;
    }
    const char d = ascii_digit(c);
    if (!d) throw fail();
    digits += d;
    last_underscore = false;
  }
  if (digits.empty() || last_underscore) throw fail();
  if (neg) digits.insert(0, 1, '-');
  int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || p != digits.data() + digits.size())
    throw ValueError("Python int too large to convert to C long");
  return out;
}

int64_t to_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw ValueError("Python int too large to convert to C long");
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      if (t >= 9223372036854775807.0 || t < -9223372036854775808.0)
        throw ValueError("Python int too large to convert to C long");
      return static_cast<int64_t>(t);
    }
    case Json::value_t::string: return to_int(v.get_ref<const std::string&>());
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a "
                                  "real number, not '") +
                      type_name(v) + "'");
  }
}

double to_float(std::string_view s) {
  auto fail = [&]() -> ValueError {
    return ValueError("could not convert string to float: " + repr_str(s));
  };
  const std::string t = utf8::strip(s);
  std::string_view v = t;
  const bool neg = take_sign(v);
  if (ieq(v, "inf") || ieq(v, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ieq(v, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN()
                                : std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], "_" only between two digits.
  std::string text = neg ? "-" : "";
  int int_digits = 0, frac_digits = 0;
  enum { Int, Frac, ExpSign, Exp } part = Int;
  bool prev_digit = false;
  size_t i = 0;
  while (i < v.size()) {
    const char32_t c = next_cp(v, i);
    if (c == '_') {
      if (!prev_digit || i >= v.size()) throw fail();
      size_t peek = i;
      if (!ascii_digit(next_cp(v, peek))) throw fail();
      prev_digit = false;
      continue;
    }
    if (const char d = ascii_digit(c)) {
      text += d;
      if (part == Int) ++int_digits;
      else if (part == Frac) ++frac_digits;
      else part = Exp;
      prev_digit = true;
      continue;
    }
    prev_digit = false;
    if (c == '.' && part == Int) {
      part = Frac;
      text += '.';
    } else if ((c == 'e' || c == 'E') && (part == Int || part == Frac) &&
               int_digits + frac_digits > 0) {
      part = ExpSign;
      text += 'e';
    } else if ((c == '+' || c == '-') && part == ExpSign && text.back() == 'e') {
      text += static_cast<char>(c);
    } else {
      throw fail();
    }
  }
  if (int_digits + frac_digits == 0) throw fail();
  if (part == ExpSign) throw fail();
  return parse_decimal(text);
}

double to_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return to_float(v.get_ref<const std::string&>());
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                      type_name(v) + "'");
  }
}

std::optional<int64_t> try_int(const Json& v) {
  try {
    return to_int(v);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

std::optional<double> try_float(const Json& v) {
  try {
    return to_float(v);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

}  // namespace orvane::py
