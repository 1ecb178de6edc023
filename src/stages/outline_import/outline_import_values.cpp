// Value rules shared by the outline import steps.
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/pyfmt.h"
#include "stages/outline_import/outline_import_detail.h"

namespace orvane::stages::outline_detail {

namespace {

// Gives JSON values the equality, keys, lengths and concatenation of Python, with Python-style
// error texts. Booleans count as the integers 0 and 1 both in equal and in the text try_key
// builds, so the two have to change together. Length, concatenation and text access throw
// TypeError or AttributeError, naming the value's type, for a kind they do not support. Functions
// that return a reference point into their arguments or at function-local statics.
bool integral_kind(const Json& v) { return v.is_boolean() || v.is_number_integer(); }

// An integral value as a signed number; false when it does not fit.
bool as_int64(const Json& v, int64_t& out) {
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return true;
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // An unsigned value above 9223372036854775807 has no int64_t form, so it is reported as not
    // fitting and out stays untouched.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  out = v.get<int64_t>();
  return true;
}

double as_double(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}

}  // namespace


// The result refers into obj or to def, so both must outlive its use. A key stored with null
// yields that null, not def.
const Json& get(const Json& obj, std::string_view key, const Json& def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  return it == obj.end() ? def : *it;
}

bool has(const Json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

const Json& empty_text() {
  static const Json v = "";
  return v;
}

const Json& empty_list() {
  static const Json v = Json::array();
  return v;
}

std::optional<std::string> try_key(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::string("N");
    case Json::value_t::boolean: return std::string(v.get<bool>() ? "I1" : "I0");
    case Json::value_t::number_integer: return "I" + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return "I" + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // The range check precedes the cast because converting a double outside int64_t is
      // undefined. 3.0 passes and gives "I3", the key of the integer 3; 2.5 falls through to the
      // "F" form.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18)
        return "I" + std::to_string(static_cast<int64_t>(d));
      return "F" + py::float_repr(d);
    }
    // The prefix keeps the text "1" (key "S1") apart from the number 1 (key "I1").
    case Json::value_t::string: return "S" + v.get<std::string>();
    default: return std::nullopt;
  }
}

std::string key(const Json& v) {
  auto k = try_key(v);
  if (!k) throw TypeError(std::string("unhashable type: '") + type_name(v) + "'");
  return *k;
}

bool equal(const Json& a, const Json& b) {
  const bool na = a.is_boolean() || a.is_number();
  const bool nb = b.is_boolean() || b.is_number();
  if (na || nb) {
    if (!(na && nb)) return false;
    if (integral_kind(a) && integral_kind(b)) {
      int64_t x = 0, y = 0;
      const bool fx = as_int64(a, x), fy = as_int64(b, y);
      if (fx && fy) return x == y;
      // Neither value fits int64_t here, which only unsigned ones can do, so both read exactly as
      // uint64_t. When just one fits, they cannot be equal.
      if (!fx && !fy) return a.get<uint64_t>() == b.get<uint64_t>();
      return false;
    }
    return as_double(a) == as_double(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes already match, so finding each key of a in b proves the key sets equal.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool contains(const std::vector<Json>& list, const Json& v) {
  // Compares with equal instead of building keys, so lists and maps can be looked up too, and true
  // is found in [1].
  for (const Json& item : list)
    if (equal(item, v)) return true;
  return false;
}

bool is_number(const Json& v) { return v.is_number(); }

size_t length(const Json& v) {
  if (v.is_string()) return utf8::length(v.get_ref<const std::string&>());
  if (v.is_array() || v.is_object()) return v.size();
  throw TypeError(std::string("object of type '") + type_name(v) + "' has no len()");
}

const std::string& text_for(const Json& v, std::string_view method) {
  if (!v.is_string())
    throw AttributeError(std::string("'") + type_name(v) + "' object has no attribute '" +
                         std::string(method) + "'");
  return v.get_ref<const std::string&>();
}

std::string concat(std::string_view text, const Json& v) {
  if (!v.is_string())
    throw TypeError(std::string("can only concatenate str (not \"") + type_name(v) + "\") to str");
  return std::string(text) + v.get<std::string>();
}

std::string concat(const Json& v, std::string_view text) {
  if (v.is_string()) return v.get<std::string>() + std::string(text);
  if (v.is_array()) throw TypeError("can only concatenate list (not \"str\") to list");
  throw TypeError(std::string("unsupported operand type(s) for +: '") + type_name(v) +
                  "' and 'str'");
}

const std::string& subject(const Json& v) {
  if (!v.is_string())
    throw TypeError(std::string("expected string or bytes-like object, got '") + type_name(v) +
                    "'");
  return v.get_ref<const std::string&>();
}

}  // namespace orvane::stages::outline_detail
