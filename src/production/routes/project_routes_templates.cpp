// The stage templates: the defaults, and a project's own template per stage (read, save,
// drop).
#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "core/project_store.h"
#include "production/routes/project_routes_detail.h"
#include "stages/prompts/default_templates.h"
#include "web/error_reply.h"

namespace orvane::production::project_detail {

namespace {

// A stage that has no built-in template gives JSON null here, so a reply built on it carries a
// null "template" rather than an error.
Json default_of(const std::string& stage) {
  const Json* d = stages::get_default_template(stage);
  return d ? *d : Json(nullptr);
}

// Saving and dropping pass with_ok to add "ok": true; a plain read leaves that key out, so its
// reply holds only the template and the is_default flag.
Json template_reply(Json tpl, bool is_default, bool with_ok) {
  Json out = Json::object();
  if (with_ok) out["ok"] = true;
  out["template"] = std::move(tpl);
  out["is_default"] = is_default;
  return out;
}

}  // namespace

web::Reply default_templates_all(const ProjectRouteServices&, web::Request&) {
  return web::json_reply(stages::DEFAULT_TEMPLATES);
}

web::Reply get_template(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  try {
    const auto own = s.store.get_template(pid, stage);
    const Json def = default_of(stage);
    // A stored template that is falsy counts as none, and the reply falls through to the stage's
    // default with is_default set.
    if (own && truthy(*own)) return web::json_reply(template_reply(*own, false, false));
    return web::json_reply(template_reply(def, true, false));
  } catch (const std::exception& e) {
    auto [text, trace] = web::cn_error(e, "获取模板失败");
    log_line("[get_template] " + pid + "/" + stage + " 错误: " + e.what() + "\n" + trace);
    Json out = failure(text);
    out["traceback"] = trace;
    return web::json_reply(out, 500);
  }
}

web::Reply set_template(const ProjectRouteServices& s, web::Request& req) {
  Json body = req.json_or_null();
  // A falsy body becomes an empty object before the map check, so a request without a body saves
  // two empty strings. Both steps run outside the try below, so an error from the check is not
  // turned into the 500 reply built there.
  if (!truthy(body)) body = Json::object();
  require_map_body(body);
  Json tpl = Json::object();
  // Only these two keys are carried over: others in the body are dropped, and a missing one is
  // stored as an empty string.
  tpl["requirements"] = body.contains("requirements") ? body["requirements"] : Json("");
  tpl["example"] = body.contains("example") ? body["example"] : Json("");
  try {
    s.store.set_template(req.param("pid"), req.param("stage"), tpl);
  } catch (const std::exception& e) {
    return web::json_reply(failure(e.what()), 500);
  }
  return web::json_reply(template_reply(std::move(tpl), false, true));
}

web::Reply delete_template(const ProjectRouteServices& s, web::Request& req) {
  const std::string& stage = req.param("stage");
  try {
    s.store.delete_template(req.param("pid"), stage);
    // The reply carries the default that now applies, so the client needs no second read after the
    // drop.
    return web::json_reply(template_reply(default_of(stage), true, true));
  } catch (const std::exception& e) {
    return web::json_reply(failure(e.what()), 500);
  }
}

}  // namespace orvane::production::project_detail
