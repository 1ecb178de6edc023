// The generation settings of a project: resolution settings, stage workflow parameters,
// the language model and the storyboard engine.
#include <algorithm>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/llm_models.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "production/assets/asset_run.h"
#include "web/route_util.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "stages/validation/stage_numbers.h"
#include "web/error_reply.h"

namespace orvane::production::project_detail {

namespace {

// The status defaults to 500; callers pass 400 where the user's input was at fault.
web::Reply kind_failure(const std::exception& e, int status = 500) {
  return web::json_reply(failure(web::user_failure(e)), status);
}

// The lenient body: missing, unparsable or false stands for {}.
Json lenient_map_body(const web::Request& req) {
  // A body that is truthy but not a map, such as a non-empty list, is not forgiven:
  // require_map_body refuses it.
  Json body = req.json_or_null();
  if (!truthy(body)) return Json::object();
  require_map_body(body);
  return body;
}

// Makes a missing key and an explicit null look the same to the callers, and avoids indexing a
// const map with an absent key. It returns by value, so the result does not depend on the body's
// lifetime.
Json key_or_null(const Json& body, const char* key) { return body.contains(key) ? body[key] : Json(nullptr); }

// Gives a plain text for a field: null becomes "", a text stays unquoted, and anything else takes
// its Python-style str form.
std::string text_of(const Json& entry, const char* key) {
  const Json& v = jget(entry, key);
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : py::str(v);
}

// The engine's proposal: "qwen" for an RTX 50 card and whenever the card is unknown.
std::string proposed_engine(const ProjectRouteServices& s) {
  try {
    // Three outcomes are possible: true, false and unknown. Only a known false yields "flux2"; an
    // empty optional or an exception falls through to "qwen".
    const std::optional<bool> blackwell = s.asset_run.is_blackwell_gpu();
    if (blackwell && !*blackwell) return "flux2";
  } catch (const std::exception&) {
  }
  return "qwen";
}

}  // namespace

web::Reply get_resolution_settings(const ProjectRouteServices& s, web::Request& req) {
  try {
    Json out = Json::object();
    out["ok"] = true;
    out["settings"] = s.store.get_resolution_settings(req.param("pid"));
    return web::json_reply(out);
  } catch (const std::exception& e) {
    return kind_failure(e);
  }
}

// Writes the three sizes in one store call and reports which of them really changed, found by
// comparing the settings read before with those returned by the update.
web::Reply update_resolution_settings(const ProjectRouteServices& s, web::Request& req) {
  const Json body = strict_body(req);
  try {
    require_map_body(body);
    // An empty text (a cleared field) leaves that size as it is.
    auto value = [&body](const char* key, const char* def) {
      // A missing key and an empty text differ: the first sends the default size, the second sends
      // null. So {"video_res": ""} sends null for the video size but "1280x720" for both others.
      if (!body.contains(key)) return Json(def);
      return body[key] == Json("") ? Json(nullptr) : body[key];
    };
    const std::string& pid = req.param("pid");
    const Json before = s.store.get_resolution_settings(pid);
    Json after;
    // The inner try separates a bad size (400) from other store failures, which reach the outer
    // catch and become 500.
    try {
      after = s.store.update_resolution_settings(pid, value("character_res", "1280x720"),
                                                 value("scene_res", "1280x720"), value("video_res", "736x416"));
    } catch (const ValueError& e) {
      return kind_failure(e, 400);  // a size the store cannot read: nothing was written
    }
    Json changed = Json::array();
    // Compares stored values, not the request, so sending a size that is already set reports
    // nothing. If only the video size moves, the reply holds ["video_res"].
    for (const char* key : {"character_res", "scene_res", "video_res"})
      if (jget(before, key) != jget(after, key)) changed.push_back(key);
    return web::json_reply(Json{{"ok", true}, {"changed", changed}});
  } catch (const std::exception& e) {
    return kind_failure(e);
  }
}

web::Reply get_stage_params(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  const Json current = s.params.get_params(pid, stage);
  // An engine named in the query lets the page see another engine's schema without saving
  // anything; without one, the engine in the stage's current parameters decides. Only "schema"
  // depends on this choice, while "current" stays what is stored.
  std::string schema_engine = req.query_or("engine", "");
  if (schema_engine.empty()) schema_engine = text_of(current, "engine");
  const std::string task_type = stage_task_type(stage);
  Json variants = Json::array();
  // The variants belong to the stage's task type, not to the stage name itself, which is why the
  // name is mapped first. set_stage_params maps it the same way when it checks a reg_key.
  for (const auto& v : s.choices.list_variants(task_type)) {
    Json e = Json::object();
    e["reg_key"] = v.reg_key;
    e["workflow"] = text_of(v.entry, "workflow");
    e["engine"] = text_of(v.entry, "engine");
    e["note"] = text_of(v.entry, "note");
    e["label"] = v.label;
    variants.push_back(std::move(e));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["current"] = current;
  out["schema"] = engine::get_param_schema(stage, schema_engine);
  out["variants"] = std::move(variants);
  out["available_workflows"] = s.registry.list_workflows();
  return web::json_reply(out);
}

// Checks every part of the body before the single set_params call at the end, so a refusal at any
// check leaves the stored parameters untouched. Null or missing parts skip their checks and are
// passed on as null.
web::Reply set_stage_params(const ProjectRouteServices& s, web::Request& req) {
  const Json body = strict_body(req);
  try {
    require_map_body(body);
    const Json workflow_file = key_or_null(body, "workflow_file");
    if (!workflow_file.is_null() && !workflow_file.is_string())
      web::refuse("workflow_file", "工作流文件名必须是文本（当前为" + web::kind_word(workflow_file) + "）");
    if (const Json& p = key_or_null(body, "params"); !p.is_null() && !p.is_object())
      web::refuse("params", "参数（params）必须是记录（当前为" + web::kind_word(p) + "）");
    // An empty file name skips the lookup and is passed on as it is; a non-empty one must match a
    // registered workflow name exactly.
    if (workflow_file.is_string() && !workflow_file.get<std::string>().empty()) {
      const auto names = s.registry.list_workflows();
      const std::string name = workflow_file.get<std::string>();
      if (std::find(names.begin(), names.end(), name) == names.end())
        return kind_failure(ValueError("工作流文件不存在: " + name), 400);
    }
    const Json reg_key = key_or_null(body, "reg_key");
    // Null and "" count as no choice and are not checked. Other values must be a variant of this
    // stage's task type, so a key valid for a different task type is still refused.
    if (truthy(reg_key)) {
      const std::string logical = stage_task_type(req.param("stage"));
      // The is_string test must stay first, since get<std::string>() throws on another type. A
      // number such as 5 therefore ends as unknown and gets the "must be text" message.
      const bool known = reg_key.is_string() && engine::is_known_variant(s.registry, logical, reg_key.get<std::string>());
      if (!known) {
        Json out = failure(reg_key.is_string() ? "未知的工作流方案: " + reg_key.get<std::string>() + "（该阶段没有这个方案）"
                                               : "工作流方案必须是文本（" + web::currently(reg_key) + "）");
        // Names the offending form field, so the page can show the message beside it.
        out["field"] = "reg_key";
        return web::json_reply(out, 400);
      }
    }
    const Json params = key_or_null(body, "params");
    if (params.is_object()) {
      const std::string& pid = req.param("pid");
      const std::string& stage = req.param("stage");
      const Json current = s.params.get_params(pid, stage);
      // The first problem found in the parameters is returned as a field-level 400, before
      // anything is stored.
      if (auto why = stages::form_params_problem(engine::get_param_schema(stage, text_of(current, "engine")), params))
        return web::json_reply(stages::field_problem_reply(*why), 400);
    }
    Json out = Json::object();
    out["ok"] = true;
    out["current"] = s.params.set_params(req.param("pid"), req.param("stage"),
                                                               key_or_null(body, "reg_key"), workflow_file,
                                                               key_or_null(body, "params"));
    return web::json_reply(out);
  } catch (const std::exception& e) {
    return kind_failure(e);
  }
}

web::Reply llm_models(const ProjectRouteServices&, web::Request&) {
  Json models = Json::array();
  // Sends only key and label to the page; the rest of a model's entry stays on the server.
  for (const auto& [key, entry] : engine::LLM_MODELS.items()) models.push_back(Json{{"key", key}, {"label", entry["label"]}});
  Json out = Json::object();
  out["models"] = std::move(models);
  out["default"] = engine::DEFAULT_LLM_MODEL_KEY;
  return web::json_reply(out);
}

web::Reply set_llm_model(const ProjectRouteServices& s, web::Request& req) {
  const Json body = lenient_map_body(req);
  const Json key = key_or_null(body, "model_key");
  // The order of the tests matters: the type is checked before the text is read, and the lookup
  // comes last. Passing it also guarantees that the label lookup further down finds its entry.
  if (!key.is_string() || key.get<std::string>().empty() || !engine::LLM_MODELS.contains(key.get<std::string>()))
    return web::json_reply(failure("无效的模型 key: " + (key.is_string() ? key.get<std::string>() : py::str(key))), 400);
  const std::string model_key = key.get<std::string>();
  try {
    // The change is made inside update_meta's callback, on the meta it hands over, so only the one
    // key is touched here.
    s.store.update_meta(req.param("pid"), [&model_key](Json& meta) { meta["llm_model"] = model_key; });
  } catch (const std::exception& e) {
    return web::json_reply(failure(e.what()), 500);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["model_key"] = model_key;
  out["label"] = engine::LLM_MODELS[model_key]["label"];
  return web::json_reply(out);
}

// Returns the stored engine or, without one, a proposal. "selected" tells the two apart, and the
// proposal is not saved, so it is worked out again on each request until a choice is stored.
web::Reply get_storyboard_engine(const ProjectRouteServices& s, web::Request& req) {
  Json out = Json::object();
  out["ok"] = true;
  try {
    const Json meta = s.store.get_meta(req.param("pid"));
    // Presence of the key decides, not its value: once the key exists, no proposal is made.
    if (meta.is_object() && meta.contains("storyboard_engine")) {
      out["engine"] = meta["storyboard_engine"];
      out["selected"] = true;
    } else {
      out["engine"] = proposed_engine(s);
      out["selected"] = false;
    }
  } catch (const std::exception& e) {
    return web::json_reply(failure(e.what()), 500);
  }
  return web::json_reply(out);
}

web::Reply set_storyboard_engine(const ProjectRouteServices& s, web::Request& req) {
  const Json body = lenient_map_body(req);
  // An empty or missing body selects "qwen" and stores it as an explicit choice, after which
  // get_storyboard_engine reports selected as true.
  const Json choice = body.contains("engine") ? body["engine"] : Json("qwen");
  // Comparing the Json value directly also refuses numbers, null and lists, since none of them
  // equals either text.
  if (choice != "qwen" && choice != "flux2") return web::json_reply(failure("engine 必须是 qwen 或 flux2"), 400);
  try {
    s.store.update_meta(req.param("pid"), [&choice](Json& meta) { meta["storyboard_engine"] = choice; });
  } catch (const std::exception& e) {
    return web::json_reply(failure(e.what()), 500);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["engine"] = choice;
  return web::json_reply(out);
}

}  // namespace orvane::production::project_detail
