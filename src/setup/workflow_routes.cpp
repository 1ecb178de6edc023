/*
 * Answers requests about the registry of tasks, the workflow variants of each stage, the model
 * files on disk and the syncing of workflow files. The handlers work on the services held in `s_`
 * and keep no state of their own; changes go through the registry, the selector or the syncer.
 * Routes that take a stage first check it and then map it to a logical task type, which is the key
 * the selector knows. Unusable names are answered with 400 and a reason, and the handlers that
 * change something turn other failures into a 500 with `ok` false.
 */
#include "setup/workflow_routes.h"

#include <exception>
#include <optional>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_syncer.h"
#include "production/assets/asset_run.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::setup {

namespace {

using web::json_reply;
using web::Reply;
using web::Request;

namespace fs = std::filesystem;

// A member as text: "" when absent or null.
std::string text_of(const Json& entry, const char* key) {
  const Json& v = jget(entry, key);
  if (v.is_null()) return "";
  // A value that is not text is shown in its py::str form, as get<std::string>() would throw on
  // it.
  return v.is_string() ? v.get<std::string>() : py::str(v);
}

Json string_array(const std::vector<std::string>& names) {
  Json a = Json::array();
  for (const auto& n : names) a.push_back(n);
  return a;
}

// The task types with variants, and what their workflows make.
constexpr std::pair<const char*, const char*> kTaskFamilies[] = {
    {"character_three_view", "人物三视图"}, {"scene_image", "场景图"}, {"storyboard_image", "分镜图"},
    {"storyboard_video", "分镜视频"}};

// The body read strictly as JSON; 400 from the framework when it does not parse.
Json strict_body(Request& req) {
  try {
    return req.json();
  } catch (const std::exception&) {
    web::refuse("", "请求内容不是有效的 JSON");
  }
}

std::string kind_and_text(const std::exception& e) { return web::user_failure(e); }

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A workflow name to bind that names nothing usable: 400 with the reason; none when it is fine.
std::optional<Reply> refuse_workflow_name(const engine::WorkflowRegistry& registry, const Json& workflow) {
  auto refused = [](const std::string& why) {
    return json_reply(Json{{"ok", false}, {"error", why}, {"field", "workflow"}}, 400);
  };
  // Only update_registry() can bring a null here, and it passes; set_workflow_override() tests
  // truthy() before it asks.
  if (workflow.is_null()) return std::nullopt;
  if (!workflow.is_string()) return refused("工作流文件名必须是文本（" + web::currently(workflow) + "）");
  const std::string name = workflow.get<std::string>();
  if (registry.names_usable_workflow(name)) return std::nullopt;
  // The name has already failed by now; the leading "<" only picks which of the two reasons is
  // given.
  if (utf8::starts_with(name, "<")) return refused("没有这个内置模板: " + name);
  return refused("工作流文件不存在: " + name);
}

// `field` names the key of the body that is at fault, and is left out of the reply when none is
// given.
Reply refused(const std::string& why, const char* field = nullptr) {
  Json out{{"ok", false}, {"error", why}};
  if (field) out["field"] = field;
  return json_reply(out, 400);
}

// A stage of the chain (setup and the stages after it); none when it is one.
std::optional<Reply> refuse_stage(const std::string& stage) {
  // A stage that is in the table with an order below zero lies outside the chain and is refused
  // just like an unknown name.
  const StageInfo* row = find_stage(stage);
  if (row && row->order >= 0) return std::nullopt;
  return refused("未知阶段: " + stage);
}

}  // namespace

WorkflowRoutes::WorkflowRoutes(WorkflowRouteServices services) : s_(std::move(services)) {}

// ---------------------------------------------------------------- registry

Reply WorkflowRoutes::get_registry(Request&) {
  // Sends the whole registry in one reply, together with its validation and the names the page
  // shows.
  Json tasks = Json::object();
  const Json hardware = s_.registry.get_hardware();
  for (const std::string& t : s_.registry.list_tasks()) tasks[t] = s_.registry.get_task(t);
  Json out{{"hardware", hardware}, {"tasks", tasks}, {"validation", s_.registry.validate()}};
  if (auto note = s_.registry.recovery_note()) out["recovery_note"] = *note;
  // each task by the name the user knows: what it makes and the variant it is; the variants
  // of a retired stage named apart
  Json labels = Json::object();
  Json retired = Json::array();
  for (const std::string& t : s_.registry.list_tasks()) {
    // The first family with a row for this task gives the label and ends the search. A row
    // labelled "X" in the family "scene_image" yields "场景图·X"; a task found in no family gets no
    // label, so the page must cope with a missing one.
    for (const auto& [family, kind] : kTaskFamilies) {
      const auto* rows = engine::variant_family(family);
      if (!rows) continue;
      for (const auto& row : *rows)
        if (row.reg_key == t) labels[t] = std::string(kind) + "·" + row.label;
      if (labels.contains(t)) {
        // A retired task keeps its label and its entry in `tasks`; this list only marks it. A
        // family that maps to no stage does not count as retired.
        if (const auto stage = stage_of_kind(family); stage && is_retired_stage(*stage)) retired.push_back(t);
        break;
      }
    }
  }
  out["labels"] = std::move(labels);
  out["retired"] = std::move(retired);
  return json_reply(out);
}

// The body is parsed and checked before the try, so that its refusal is not turned into the 500 of
// the catch below.
Reply WorkflowRoutes::update_registry(Request& req) {
  const std::string task_type = req.param("task_type");
  const Json body = strict_body(req);
  web::require_record(body);
  try {
    // only the tasks of the registry's table: a new name would bind nothing the program runs
    if (!s_.registry.has_task(task_type)) return refused("未知任务类型: " + task_type);
    // The name is checked only when the body carries one, so other settings of a task can be
    // changed by themselves. In this branch `refused` is the optional reply and hides the function
    // of the same name.
    if (body.contains("workflow"))
      if (auto refused = refuse_workflow_name(s_.registry, body["workflow"])) return std::move(*refused);
    s_.registry.update_task(task_type, body);
    // Validates again after the change, so the reply shows the task's new state; the other tasks'
    // results are left out.
    const Json validation = s_.registry.validate();
    return json_reply(Json{{"ok", true}, {"validation", jget(validation, task_type)}});
  } catch (const std::exception& e) {
    return json_reply(Json{{"ok", false}, {"error", e.what()}}, 500);
  }
}

Reply WorkflowRoutes::list_registry_workflows(Request&) { return json_reply(string_array(s_.registry.list_workflows())); }

Reply WorkflowRoutes::list_registry_models(Request& req) {
  return json_reply(string_array(s_.registry.list_models(req.param("subdir"))));
}

Reply WorkflowRoutes::validate_registry(Request&) { return json_reply(s_.registry.validate()); }

// ---------------------------------------------------------------- variants and models

Reply WorkflowRoutes::workflow_variants(Request& req) {
  const std::string stage = req.param("stage");
  if (auto refusal = refuse_stage(stage)) return std::move(*refusal);
  // The page speaks of stages, the selector of logical types; both are sent back, and
  // `current_override` is null when no variant was picked by hand.
  const std::string logical = stage_task_type(stage);
  Json variants = Json::array();
  for (const engine::WorkflowVariant& v : s_.selector.list_variants(logical))
    variants.push_back(Json{{"reg_key", v.reg_key},
                            {"workflow", text_of(v.entry, "workflow")},
                            {"engine", text_of(v.entry, "engine")},
                            {"note", text_of(v.entry, "note")},
                            {"label", v.label}});
  return json_reply(Json{{"ok", true},
                         {"stage", stage},
                         {"logical_type", logical},
                         {"variants", variants},
                         {"current_override", optional_text(s_.selector.get_manual_override(logical))},
                         {"available_workflows", string_array(s_.registry.list_workflows())}});
}

// Picks a variant for a stage by hand and, if a workflow comes with it, binds that file to the
// variant. With no usable `reg_key` (absent, null or empty) the selector is handed an empty
// choice, and a workflow sent along is ignored.
Reply WorkflowRoutes::set_workflow_override(Request& req) {
  if (auto refusal = refuse_stage(req.param("stage"))) return std::move(*refusal);
  const std::string logical = stage_task_type(req.param("stage"));
  const Json body = strict_body(req);
  web::require_record(body);
  const Json reg_key = jget(body, "reg_key");
  const Json workflow = jget(body, "workflow");
  try {
    std::optional<std::string> key;
    if (truthy(reg_key)) {
      if (!reg_key.is_string()) return refused("工作流方案必须是文本（" + web::currently(reg_key) + "）", "reg_key");
      key = reg_key.get<std::string>();
      // The key must belong to this stage's logical type; a variant of another stage is refused
      // even though the registry may hold it.
      if (!engine::is_known_variant(s_.registry, logical, *key))
        return refused("未知的工作流方案: " + *key + "（该阶段没有这个方案）", "reg_key");
    }
    if (key && truthy(workflow)) {
      if (auto refused = refuse_workflow_name(s_.registry, workflow)) return std::move(*refused);
      // The file is bound before the override is set: if the update or the reload throws, the
      // catch answers 500 and the selector has not been touched.
      s_.registry.update_task(*key, Json{{"workflow", workflow}});
      s_.registry.reload();
    }
    s_.selector.set_manual_override(logical, key);
    // Reads the override back from the selector, so the reply shows what is in force and not
    // merely what was asked for.
    return json_reply(Json{{"ok", true},
                           {"logical_type", logical},
                           {"current_override", optional_text(s_.selector.get_manual_override(logical))}});
  } catch (const std::exception& e) {
    return json_reply(Json{{"ok", false}, {"error", kind_and_text(e)}}, 500);
  }
}

// Without a root this must return an empty path, which the caller tests for; joining the folders
// to an empty root would give a path relative to the working directory.
fs::path WorkflowRoutes::nunchaku_model_dir() const {
  const std::filesystem::path root = s_.comfyui_root.get();
  if (root.empty()) return {};
  return root / "models" / "diffusion_models" / "nunchaku";
}

Reply WorkflowRoutes::nunchaku_model_status(Request&) {
  std::string gpu_name;
  try {
    // The name is only for display, so a failed query leaves it empty and the file checks still
    // run.
    const Json stats = s_.client.get_system_stats(5);
    const Json& name = jget(stats, "gpu_name");
    if (name.is_string()) gpu_name = name.get<std::string>();
  } catch (...) {
    gpu_name.clear();
  }
  // Has three outcomes: yes, no, and not known, which is sent as null.
  const std::optional<bool> blackwell = s_.asset_run.is_blackwell_gpu();
  const fs::path dir = nunchaku_model_dir();
  bool fp4 = false, int4 = false;
  double int4_gb = 0.0;
  std::error_code ec;
  if (!dir.empty() && fs::is_directory(dir, ec)) {
    fp4 = fs::is_regular_file(dir / NUNCHAKU_FP4_FILENAME, ec);
    int4 = fs::is_regular_file(dir / NUNCHAKU_INT4_FILENAME, ec);
    if (int4) {
      const auto size = fs::file_size(dir / NUNCHAKU_INT4_FILENAME);
      // Counted in units of 1024^3 bytes: a file of 7000000000 bytes gives 6.519 and is sent as
      // 6.52.
      int4_gb = py::round(static_cast<double>(size) / (1024.0 * 1024.0 * 1024.0), 2);
    }
  }
  // `need_download` is true only when the GPU is known not to be Blackwell and the int4 file is
  // absent. An unknown GPU gives false, and the fp4 file plays no part in it.
  return json_reply(Json{{"ok", true},
                         {"gpu_name", gpu_name},
                         {"is_blackwell", blackwell ? Json(*blackwell) : Json(nullptr)},
                         {"fp4_exists", fp4},
                         {"int4_exists", int4},
                         {"int4_size_gb", int4_gb},
                         {"need_download", blackwell.has_value() && !*blackwell && !int4},
                         {"model_dir", dir.empty() ? std::string() : path_str(dir)}});
}

// ---------------------------------------------------------------- self-check, preview, sync

Reply WorkflowRoutes::workflow_selfcheck(Request&) {
  // A status query that throws counts as not running, so the rest of the check works with the
  // engine away.
  bool running = false;
  try {
    running = truthy(jget(s_.manager.get_status(), "running"));
  } catch (...) {
    running = false;
  }
  const std::vector<std::string> in_dir = s_.registry.list_workflows();
  const Json validation = s_.registry.validate();
  Json tasks = Json::object();
  Json missing = Json::array();
  for (const std::string& t : s_.registry.list_tasks()) {
    const Json entry = s_.registry.get_task(t);
    const Json& v = jget(validation, t);
    // A task without a text verdict is shown as unknown, which does not count as missing below.
    const std::string status = v.is_string() ? v.get<std::string>() : std::string("未知");
    const std::string wf = text_of(entry, "workflow");
    tasks[t] = Json{{"workflow", wf}, {"engine", text_of(entry, "engine")}, {"note", text_of(entry, "note")},
                    {"status", status}};
    // rfind() with position 0 matches only at the start, so this takes the statuses that begin
    // with "缺失". A task with no workflow name is left out, as there is no file to list.
    if (status != "ok" && status.rfind("缺失", 0) == 0 && !wf.empty()) missing.push_back(wf);
  }
  std::string summary = "共 " + std::to_string(tasks.size()) + " 个任务，" + std::to_string(missing.size()) +
                        " 个工作流文件缺失，目录共 " + std::to_string(in_dir.size()) + " 个工作流文件";
  // without a root the folder counted is none of ComfyUI's: say what is missing first
  if (s_.comfyui_root.get().empty()) summary = "尚未设置 ComfyUI 根目录（请在设置向导中定位 ComfyUI）；" + summary;
  return json_reply(Json{{"ok", true},
                         {"comfyui_running", running},
                         {"workflows_in_dir", string_array(in_dir)},
                         {"registry_tasks", tasks},
                         {"missing_files", missing},
                         {"summary", summary}});
}

// Converts the task's workflow to the API form and counts its nodes by class, so the numbers are
// those of the converted graph and can differ from what the file itself holds.
Reply WorkflowRoutes::workflow_preview(Request& req) {
  const std::string task_type = req.param("task_type");
  const Json entry = s_.registry.get_task(task_type);
  const std::optional<fs::path> path = s_.registry.get_workflow_path(task_type);
  if (!path) return json_reply(Json{{"ok", false}, {"error", "无工作流文件"}}, 404);
  const Json api = s_.converter.ui_to_api(read_json_file(*path));
  Json types = Json::object();
  for (const auto& [id, node] : api.items()) {
    const std::string cls = text_of(node, "class_type");
    // The first node of a class finds no number and stores 1, the next one makes it 2. Nodes
    // without a class_type are counted together under the empty name.
    types[cls] = jget(types, cls).is_number() ? types[cls].get<int64_t>() + 1 : 1;
  }
  const Json& wf = jget(entry, "workflow");
  return json_reply(Json{{"ok", true}, {"node_count", api.size()}, {"node_types", types}, {"workflow_file", wf}});
}

// Reduces the two file lists to counts; the names sent are those of the files that are missing or
// outdated in the target.
Reply WorkflowRoutes::workflow_sync_status(Request&) {
  try {
    const Json st = s_.syncer.get_sync_status();
    // the engine's workflow folder named inside the engine's folder, not where that lies
    const bool target = jget(st, "target_dir").is_string() && !jget(st, "target_dir").get<std::string>().empty();
    return json_reply(Json{{"ok", true},
                           {"source_dir", jget(st, "source_dir")},
                           {"target_dir", target ? "user/default/workflows" : ""},
                           {"source_count", jget(st, "source_files").size()},
                           {"target_count", jget(st, "target_files").size()},
                           {"needs_sync", jget(st, "needs_sync")},
                           {"missing_in_target", jget(st, "missing_in_target")},
                           {"outdated_in_target", jget(st, "outdated_in_target")}});
  } catch (const std::exception& e) {
    return json_reply(Json{{"ok", false}, {"error", kind_and_text(e)}}, 500);
  }
}

Reply WorkflowRoutes::workflow_sync_run(Request&) {
  try {
    const Json r = s_.syncer.sync_workflows(true);
    Json out = Json::object();
    // Copies only these six keys, so anything else the syncer reports stays out of the reply. `ok`
    // is the syncer's own verdict and can be false in a reply that is not a 500.
    for (const char* k : {"ok", "synced", "skipped", "backed_up", "errors", "summary"}) out[k] = jget(r, k);
    return json_reply(out);
  } catch (const std::exception& e) {
    return json_reply(Json{{"ok", false}, {"error", kind_and_text(e)}}, 500);
  }
}

web::RouteGroup WorkflowRoutes::group() {
  web::RouteGroup g("workflows");
  // Each handler holds `this`, so this object must outlive the router that takes the group.
  auto bind = [this](Reply (WorkflowRoutes::*f)(Request&)) { return [this, f](Request& r) { return (this->*f)(r); }; };
  g.get("/api/registry", "get_registry", bind(&WorkflowRoutes::get_registry));
  // Shares its path pattern with the fixed paths "/api/registry/workflows" and
  // "/api/registry/validate" and is told apart by its method. A GET route of the same pattern
  // would overlap with those two.
  g.post("/api/registry/<task_type>", "update_registry", bind(&WorkflowRoutes::update_registry));
  g.get("/api/registry/workflows", "list_registry_workflows", bind(&WorkflowRoutes::list_registry_workflows));
  g.get("/api/registry/models/<subdir>", "list_registry_models", bind(&WorkflowRoutes::list_registry_models));
  g.get("/api/registry/validate", "validate_registry", bind(&WorkflowRoutes::validate_registry));
  g.get("/api/workflow_variants/<stage>", "workflow_variants", bind(&WorkflowRoutes::workflow_variants));
  g.post("/api/workflow_override/<stage>", "set_workflow_override", bind(&WorkflowRoutes::set_workflow_override));
  g.get("/api/nunchaku_model_status", "nunchaku_model_status", bind(&WorkflowRoutes::nunchaku_model_status));
  g.get("/api/workflow_selfcheck", "workflow_selfcheck", bind(&WorkflowRoutes::workflow_selfcheck));
  g.get("/api/workflow_preview/<task_type>", "workflow_preview", bind(&WorkflowRoutes::workflow_preview));
  g.get("/api/workflow_sync/status", "workflow_sync_status", bind(&WorkflowRoutes::workflow_sync_status));
  g.post("/api/workflow_sync/run", "workflow_sync_run", bind(&WorkflowRoutes::workflow_sync_run));
  return g;
}

}  // namespace orvane::setup
