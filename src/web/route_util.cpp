/*
 * Reads typed values out of request bodies and builds the replies for values that are not taken.
 * The field readers fetch a key through present(), which folds absent and null into the default,
 * then check kind and range. A bad value goes to refuse(), which throws, so the code after such a
 * check works with a value that passed it. Router::dispatch() catches the Refusal and answers with
 * refusal_reply(). The lenient readers fall back to an empty object instead of refusing.
 */
#include "web/route_util.h"

#include <cmath>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "web/error_reply.h"

namespace orvane::web {

Json failure_record(const std::string& error) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

Reply failure_reply(const std::string& error, int status) { return json_reply(failure_record(error), status); }

bool is_folder_value(const std::string& value) { return value.empty() || is_plain_name(value); }

std::optional<Reply> refuse_pid(const Request& req) {
  auto it = req.params.find("pid");
  // A route without a `pid` parameter passes.
  if (it != req.params.end() && !is_plain_name(it->second)) return failure_reply("无效路径", 400);
  return std::nullopt;
}

std::string last_component(const std::string& name) {
  // Both separators count, whichever system the client runs: "C:\a\b.png" gives "b.png", and "a/"
  // gives an empty text.
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string short_failure(const std::exception& e) { return kind_text(e); }

namespace {

// application/json or application/<x>+json, parameters ignored.
bool declared_json(const Request& req) {
  // Case and parameters are removed before comparing, so "Application/Problem+JSON; charset=utf-8"
  // is accepted as "application/problem+json".
  std::string type = utf8::lower(utf8::strip(req.header("Content-Type")));
  type = utf8::strip(type.substr(0, type.find(';')));
  if (type == "application/json") return true;
  return utf8::starts_with(type, "application/") && utf8::ends_with(type, "+json");
}

}  // namespace

Json lenient_body(const Request& req) {
  if (!declared_json(req) || req.body.empty()) return Json::object();
  try {
    return req.json();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json lenient_falsy_body(const Request& req) {
  Json body = lenient_body(req);
  // A truthy value of another kind, such as [1], comes back as it is, so the result need not be an
  // object.
  return truthy(body) ? body : Json::object();
}

Json json_body_any_type(const Request& req) {
  try {
    return req.json();
  } catch (const std::exception&) {
    // A parse failure leaves as a Refusal with an empty field name, not as the parser's own
    // exception.
    refuse("", "请求内容不是有效的 JSON");
  }
}

void require_map(const Json& body) { require_record(body); }

void refuse(std::string field, std::string message, int status) {
  throw Refusal{std::move(field), std::move(message), status};
}

Reply refusal_reply(const Refusal& r) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = r.message;
  // The key is left out when the refusal concerns the body itself.
  if (!r.field.empty()) out["field"] = r.field;
  return json_reply(out, r.status);
}

std::string kind_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "空值";
    case Json::value_t::boolean: return "真假值";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "整数";
    case Json::value_t::number_float: return std::isfinite(v.get<double>()) ? "小数" : "非有限数";
    case Json::value_t::string: return "文本";
    case Json::value_t::array: return "列表";
    case Json::value_t::object: return "记录";
    default: return "其他类型";
  }
}

std::string currently(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "当前为 " + v.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "当前为 " + py::str(v);
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>()) ? "当前为 " + py::str(v) : "当前为" + kind_word(v);
    case Json::value_t::object: return "当前为对象";
    default: return "当前为" + kind_word(v);
  }
}

const Json& require_record(const Json& body) {
  if (!body.is_object()) refuse("", "请求内容必须是 JSON 记录（键值对），当前为" + kind_word(body));
  // This is the caller's own object, so the reference lasts only as long as the argument.
  return body;
}

Json record_body(const Request& req) {
  // A body of blanks alone counts as empty too.
  if (utf8::strip(req.body).empty()) return Json::object();
  Json body;
  try {
    body = req.json();
  } catch (const std::exception&) {
    refuse("", "请求内容不是有效的 JSON");
  }
  require_record(body);
  return body;
}

namespace {

// The pointer leads into `body` and is valid only while that stays alive and unchanged. A body
// that is no object has no fields, so the readers then give their defaults.
const Json* present(const Json& body, const std::string& key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string range_text(double lo, double hi) { return py::str(Json(lo)) + "–" + py::str(Json(hi)); }
std::string range_text(int64_t lo, int64_t hi) { return std::to_string(lo) + "–" + std::to_string(hi); }

}  // namespace

std::string text_field(const Json& body, const std::string& key, const std::string& label,
                       const std::string& def, size_t max_chars) {
  const Json* v = present(body, key);
  if (!v) return def;
  if (!v->is_string()) refuse(key, label + "必须是文本（当前为" + kind_word(*v) + "）");
  const std::string& s = v->get_ref<const std::string&>();
  if (utf8::length(s) > max_chars) refuse(key, label + "过长（最多 " + std::to_string(max_chars) + " 个字）");
  return s;
}

int64_t whole_value(const Json& v, const std::string& key, const std::string& label, int64_t lo, int64_t hi) {
  const std::string out_of_range = label + "超出范围：应为 " + range_text(lo, hi) + " 之间的整数";
  // Unsigned is tested first because nlohmann's is_number_integer() is also true for unsigned
  // values; a value such as 2^64-1 would otherwise be read as a signed one and lose its meaning.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(hi)) refuse(key, out_of_range);
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) refuse(key, out_of_range);
    return i;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // This has to come before the whole-number test, since floor(infinity) equals infinity and
    // would pass it. After both, 3.0 is taken as 3 and 3.5 is refused.
    if (!std::isfinite(d)) refuse(key, label + "必须是有限的数字");
    if (std::floor(d) != d) refuse(key, label + "必须是整数");
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) refuse(key, out_of_range);
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const auto i = py::try_int(v);
    if (!i) {
      // a whole number too long for any range, or no number at all
      const std::string t = utf8::strip(v.get<std::string>());
      // This only picks the wording: "99999999999999999999" is reported as out of range, "12a" as
      // not a whole number.
      const bool digits = !t.empty() && t.find_first_not_of("+-0123456789_") == std::string::npos;
      refuse(key, digits ? out_of_range : label + "必须是整数");
    }
    if (*i < lo || *i > hi) refuse(key, out_of_range);
    return *i;
  }
  refuse(key, label + "必须是整数（当前为" + kind_word(v) + "）");
}

int64_t int_field(const Json& body, const std::string& key, const std::string& label, int64_t def,
                  int64_t lo, int64_t hi) {
  const Json* v = present(body, key);
  if (!v) return def;
  if (v->is_boolean()) refuse(key, label + "必须是整数（当前为真假值）");
  return whole_value(*v, key, label, lo, hi);
}

double number_field(const Json& body, const std::string& key, const std::string& label, double def,
                    double lo, double hi) {
  const Json* v = present(body, key);
  if (!v) return def;
  double d = 0;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    try {
      d = py::to_float(v->get<std::string>());
    } catch (const std::exception&) {
      refuse(key, label + "必须是数字");
    }
  } else {
    refuse(key, label + "必须是数字（当前为" + kind_word(*v) + "）");
  }
  // Checked for both sources, because a text may also parse to a non-finite value. NaN would slip
  // through the range test below, where both comparisons are false for it.
  if (!std::isfinite(d)) refuse(key, label + "必须是有限的数字");
  if (d < lo || d > hi) refuse(key, label + "超出范围：应为 " + range_text(lo, hi));
  return d;
}

bool flag_field(const Json& body, const std::string& key, const std::string& label, bool def) {
  const Json* v = present(body, key);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  // Only whole 0 and 1 stand in for a flag; 2, 1.0 and the text "true" are refused.
  if (v->is_number_integer() || v->is_number_unsigned()) {
    if (*v == 0) return false;
    if (*v == 1) return true;
  }
  refuse(key, label + "必须是真假值（当前为" + kind_word(*v) + "）");
}

}  // namespace orvane::web
