// The canvas route group and the request and reply pieces its handlers share.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "tools/canvas.h"
#include "tools/canvas_detail.h"
#include "base/utf8.h"
#include "web/damaged_file.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::tools {

using web::Reply;
using web::Request;

namespace canvas_detail {

// The body must be an object. Its fields are added after "ok", so a field of that name in the body
// would replace the true set here.
Reply ok_reply(Json body) {
  Json out = Json::object();
  out["ok"] = true;
  for (auto& [k, v] : body.items()) out[k] = std::move(v);
  return web::json_reply(out);
}

Reply error_reply(const std::string& error, int status) {
  return web::json_reply({{"ok", false}, {"error", error}}, status);
}

Json lenient_body(const Request& req) {
  Json body = req.json_or_null();
  if (!truthy(body)) return Json::object();
  return web::require_record(body);
}

// Zero, false and the empty string count as missing and give def, while the number 12 becomes
// "12". The limit counts characters, not bytes: 100 Chinese characters take 300 bytes in UTF-8 and
// still pass.
std::string name_field(const Json& body, const char* key, const std::string& def) {
  const Json& v = jget(body, key);
  if (!truthy(v)) return def;
  if (v.is_array() || v.is_object()) web::refuse(key, "名称必须是文本（当前为" + web::kind_word(v) + "）");
  std::string name = v.is_string() ? v.get<std::string>() : py::str(v);
  if (utf8::length(name) > kMaxNameChars)
    web::refuse(key, "名称过长（最多 " + std::to_string(kMaxNameChars) + " 个字）");
  return name;
}

Json read_stored_json(const fs::path& path) {
  const std::string text = read_file(path);
  // The mark is looked for in the raw bytes before parsing, so the refusal does not depend on how
  // the parser treats it.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    throw JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  return parse_json(text);
}

Json read_stored_document(const fs::path& path, const std::string& what) {
  try {
    return read_stored_json(path);
  } catch (const OSError& e) {
    log_line("[canvas] 读取失败: " + path_str(path.filename()) + ": " + e.what());
    // Refusal does not derive from std::exception, so a route that catches only std::exception
    // lets it through; callers need a handler for Refusal itself.
    throw Refusal{500, what + "无法读取（" + web::user_message(e.what()) + "）"};
  } catch (const std::exception& e) {
    log_line("[canvas] 文件已损坏: " + path_str(path.filename()) + ": " + e.what());
    throw Refusal{422, what + "已损坏（" + web::parse_failure_words(e.what()) + "）：可从备份恢复或重新保存"};
  }
}

Json file_entry(const fs::path& path, const std::string& name) {
  Json e = Json::object();
  e["name"] = name;
  e["file"] = path_str(path.filename());
  std::error_code ec;
  // A time that cannot be read becomes 0, which sorts the entry last. The size below uses the
  // throwing form, so a file that vanishes in between raises out of this function.
  const auto t = fs::last_write_time(path, ec);
  if (ec) {
    e["mtime"] = 0;
  } else {
    const auto sys = std::chrono::file_clock::to_sys(t);
    e["mtime"] = std::chrono::duration<double>(sys.time_since_epoch()).count();
  }
  e["size"] = static_cast<int64_t>(fs::file_size(path));
  return e;
}

// Each item must carry a numeric "mtime"; the integer 0 of an unreadable time is compared as a
// double like the rest. Items with equal times keep the order they came in.
Json newest_first(Json items) {
  std::vector<Json> v(items.begin(), items.end());
  std::stable_sort(v.begin(), v.end(),
                   [](const Json& a, const Json& b) { return a["mtime"].get<double>() > b["mtime"].get<double>(); });
  return Json(std::move(v));
}

}  // namespace canvas_detail

web::RouteGroup Canvas::group() {
  web::RouteGroup g("canvas");
  // Makes a handler from a member function. The pointer to the member is copied into the inner
  // lambda, because bind and its argument are gone once group returns, while the handlers live on
  // in the router.
  auto bind = [this](Reply (Canvas::*f)(Request&)) { return [this, f](Request& r) { return (this->*f)(r); }; };
  g.post("/api/canvas/save", "canvas_save", bind(&Canvas::canvas_save));
  g.route({"GET", "POST"}, "/api/canvas/load", "canvas_load", bind(&Canvas::canvas_load));
  g.get("/api/canvas/list", "canvas_list", bind(&Canvas::canvas_list));
  g.post("/api/canvas/save_template", "canvas_save_template", bind(&Canvas::canvas_save_template));
  g.get("/api/canvas/list_templates", "canvas_list_templates", bind(&Canvas::canvas_list_templates));
  g.get("/api/canvas/load_template", "canvas_load_template", bind(&Canvas::canvas_load_template));
  g.get("/api/canvas/preview", "canvas_preview", bind(&Canvas::canvas_preview));
  g.get("/api/canvas/assets", "canvas_assets", bind(&Canvas::canvas_assets));
  g.post("/api/canvas/save_asset", "canvas_save_asset", bind(&Canvas::canvas_save_asset));
  g.post("/api/canvas/resolve_comfyui_url", "canvas_resolve_comfyui_url", bind(&Canvas::canvas_resolve_comfyui_url));
  return g;
}

}  // namespace orvane::tools
