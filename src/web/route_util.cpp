#include "web/route_util.h"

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
  if (it != req.params.end() && !is_plain_name(it->second)) return failure_reply("无效路径", 400);
  return std::nullopt;
}

std::string last_component(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string short_failure(const std::exception& e) { return kind_text(e); }

namespace {

// application/json or application/<x>+json, parameters ignored.
bool declared_json(const Request& req) {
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
  return truthy(body) ? body : Json::object();
}

Json json_body_any_type(const Request& req) {
  try {
    return req.json();
  } catch (const std::exception& e) {
    throw HttpError(400, e.what());
  }
}

void require_map(const Json& body) {
  if (!body.is_object())
    throw AttributeError("'" + std::string(py::type_name(body)) + "' object has no attribute 'get'");
}

}  // namespace orvane::web
