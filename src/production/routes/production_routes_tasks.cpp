// The task table routes and direct generation (queued through the orchestrator, or streamed
// straight to the client).
#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/engine_work.h"
#include "core/project_store.h"
#include "core/shot_id.h"
#include "engine/engine_manager.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_run.h"
#include "production/routes/production_routes_detail.h"
#include "web/error_reply.h"
#include "web/route_util.h"
#include "web/sse.h"

namespace orvane::production::production_detail {

namespace {

using web::failure_reply;
using web::json_reply;

// The body of a generation request once read and checked: read_generation fills it, and both
// generation routes work from it rather than from the raw request. The payload starts as an empty
// object, so a request without one still goes through the key lookups of the checks below.
struct GenerationRequest {
  std::string task_type;
  Json payload = Json::object();
  std::string title;
};

// Only null takes the default. An empty string is kept as it is, and a value of another type is
// turned into text instead of being refused, so a numeric title is accepted.
std::string text_value(const Json& v, const std::string& def) {
  if (v.is_null()) return def;
  return v.is_string() ? v.get<std::string>() : py::str(v);
}

// Shape errors are refused here, before either route looks at the project, the assets or the
// engine. What the payload names is judged afterwards by payload_refusal.
GenerationRequest read_generation(const web::Request& req) {
  const Json body = web::json_body_any_type(req);
  web::require_map(body);
  GenerationRequest g;
  g.task_type = text_value(jget(body, "task_type"), "");
  if (body.contains("payload")) {
    // A payload key holding null is refused like any other value that is not an object; only a
    // missing key leaves the empty object in place.
    if (!body["payload"].is_object())
      web::refuse("payload", "payload 必须是记录（当前为" + web::kind_word(body["payload"]) + "）");
    g.payload = body["payload"];
  }
  // A missing or null title becomes the task type, which is why task_type has to be read first.
  g.title = text_value(jget(body, "title"), g.task_type);
  return g;
}

// True only for a string naming an existing regular file that confine accepts under one of the
// media roots. A relative path does not count, even if a file of that name lies under a root.
bool inside_media(const ProductionRouteServices& s, const Json& value) {
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  // A zero byte would end the path early where the system reads it as a C string, so the file
  // opened could differ from the text checked here.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  const fs::path p = path_from(text);
  if (!p.is_absolute()) return false;
  // With the error code, a file that cannot be examined counts as not regular instead of throwing,
  // and the next root is tried.
  std::error_code ec;
  for (const fs::path& root : s.media_roots) {
    auto resolved = confine(root, p);
    if (resolved && fs::is_regular_file(*resolved, ec)) return true;
  }
  return false;
}

// Most refusals keep the 400; a project or asset that does not exist sets 404. The stream route
// sends only the text, as an event, and leaves the status unused.
struct PayloadRefusal {
  std::string text;
  int status = 400;
};

// The refusal when the payload names a path, a project or a pipeline asset it may not;
// nothing otherwise.
std::optional<PayloadRefusal> payload_refusal(const ProductionRouteServices& s, const Json& payload) {
  // Every present key is uploaded by the worker, whatever its value: each must name a file.
  for (const char* key : {"image_path", "first_frame_path", "last_frame_path"}) {
    // The test is for the key, not for a usable value: "image_path": null is present, reaches
    // inside_media and is refused.
    if (!payload.contains(key)) continue;
    if (!inside_media(s, payload[key])) return PayloadRefusal{std::string("图片路径不在素材目录内: ") + key};
  }
  const Json& refs = jget(payload, "reference_images");
  if (payload.contains("reference_images")) {
    // One entry outside the media roots refuses the whole list, while an empty list passes.
    if (!refs.is_array()) return PayloadRefusal{"图片路径不在素材目录内: reference_images"};
    for (const Json& r : refs)
      if (!inside_media(s, r)) return PayloadRefusal{"图片路径不在素材目录内: reference_images"};
  }
  // After this loop each of the two keys is either absent or a plain-name string. The lookups
  // below rely on that when they call get<std::string>() without testing the type again.
  for (const char* key : {"_pid", "_asset_id"}) {
    if (!payload.contains(key)) continue;
    const Json& v = payload[key];
    if (!v.is_string() || !is_plain_name(v.get<std::string>())) return PayloadRefusal{"无效路径"};
  }
  // The project and asset the task's report would write to: a project of the store, and an
  // asset of its index.
  if (payload.contains("_pid") && !s.store.is_project(payload["_pid"].get<std::string>()))
    return PayloadRefusal{"项目不存在", 404};
  // An asset is looked up within its project, so an asset id without `_pid` is refused with 400.
  // The reverse is allowed: a payload may name a project and no asset.
  if (payload.contains("_asset_id")) {
    if (!payload.contains("_pid")) return PayloadRefusal{"缺少资产所属的项目ID"};
    if (!s.library.get_asset(payload["_pid"].get<std::string>(), payload["_asset_id"].get<std::string>()))
      return PayloadRefusal{"该项目中没有这个资产", 404};
  }
  return std::nullopt;
}

// Whether the pipeline asset the payload names has a queued or running task of its own.
bool asset_has_live_task(const ProductionRouteServices& s, const Json& payload) {
  // A payload lacking either id belongs to no pipeline asset, so nothing can be in its way and the
  // answer is false.
  const Json& pid = jget(payload, "_pid");
  const Json& aid = jget(payload, "_asset_id");
  if (!pid.is_string() || !aid.is_string()) return false;
  const std::optional<Json> asset = s.library.get_asset(pid.get<std::string>(), aid.get<std::string>());
  if (!asset) return false;
  const std::string state = jstr(*asset, "state");
  const std::string task_id = jstr(*asset, "task_id");
  if ((state != "queued" && state != "generating") || task_id.empty()) return false;
  // The asset's own state is not enough, as it may still say "generating" when its task is gone.
  // Only a task the orchestrator reports as queued or running blocks a new one; an unknown task
  // does not.
  const std::optional<std::string> status = s.orchestrator.task_status(task_id);
  return status && (*status == "queued" || *status == "running");
}

// The state of the pipeline asset the payload names when it is finished (generated or
// confirmed): such an asset takes up no task, so its result would be dropped.
std::optional<std::string> finished_asset_state(const ProductionRouteServices& s, const Json& payload) {
  // No value means that the state does not stand in the way: no asset is named, none is found, or
  // it is in some other state. The caller uses the returned state to word its refusal.
  const Json& pid = jget(payload, "_pid");
  const Json& aid = jget(payload, "_asset_id");
  if (!pid.is_string() || !aid.is_string()) return std::nullopt;
  const std::optional<Json> asset = s.library.get_asset(pid.get<std::string>(), aid.get<std::string>());
  if (!asset) return std::nullopt;
  const std::string state = jstr(*asset, "state");
  if (state == "generated" || state == "confirmed") return state;
  return std::nullopt;
}

// The registry's binding of a task type.
engine::WorkflowSelection bound_workflow(const ProductionRouteServices& s, const std::string& task_type) {
  // The entry may come back empty for an unregistered type. That is not checked here: both routes
  // test truthy(c.entry) before they go on.
  engine::WorkflowSelection c;
  c.reg_key = task_type;
  c.entry = s.registry.get_task(task_type);
  c.reason = "使用" + text_value(jget(c.entry, "engine"), "") + "引擎";
  return c;
}

// The workflow of a direct run.
engine::WorkflowSelection choose(const ProductionRouteServices& s, const std::string& task_type, const Json& payload) {
  // Only storyboard_video is chosen by clip length, with DEFAULT_CLIP_SECONDS when the payload
  // gives none; other types use their registry binding directly.
  if (task_type == "storyboard_video") {
    const Json duration = payload.contains("duration_sec") ? payload["duration_sec"] : Json(DEFAULT_CLIP_SECONDS);
    return s.choices.select(task_type, Json{{"duration_sec", duration}}, std::nullopt);
  }
  return bound_workflow(s, task_type);
}

// The workflow the orchestrator's worker will choose for a queued task.
engine::WorkflowSelection queued_choice(const ProductionRouteServices& s, const std::string& task_type, const Json& payload) {
  // Used by generate_asset to find out before queueing whether a workflow exists. The choice
  // itself is not handed on: submit receives only the type, payload and title.
  const WorkflowQuery q = workflow_query(task_type, payload);
  if (q.logical.empty()) return bound_workflow(s, task_type);
  return s.choices.select(q.logical, q.constraints, std::nullopt);
}

web::Reply list_tasks(const ProductionRouteServices& s, web::Request&) {
  Json out = Json::array();
  for (Json& t : s.orchestrator.list_tasks()) out.push_back(std::move(t));
  return json_reply(out);
}

web::Reply get_task(const ProductionRouteServices& s, web::Request& req) {
  TaskPtr t = s.orchestrator.get_task(req.param("task_id"));
  if (!t) return failure_reply("任务不存在", 404);
  return json_reply(t->to_dict());
}

web::Reply clear_tasks(const ProductionRouteServices& s, web::Request&) {
  s.orchestrator.clear_done();
  return json_reply(Json{{"ok", true}});
}

// Submitting comes last, after the checks of the payload, the asset and the workflow, so a refused
// request leaves no task behind.
web::Reply generate_asset(const ProductionRouteServices& s, web::Request& req) {
  GenerationRequest g = read_generation(req);
  if (auto refusal = payload_refusal(s, g.payload)) return failure_reply(refusal->text, refusal->status);
  if (asset_has_live_task(s, g.payload)) return failure_reply("该资产正在生成中，请等待当前任务完成后再试", 409);
  if (auto state = finished_asset_state(s, g.payload))
    return failure_reply("该资产已" + std::string(*state == "confirmed" ? "确认" : "生成完成") +
                             "，不能直接生成；如需重新生成请点击「重做」",
                         409);
  engine::WorkflowSelection c = queued_choice(s, g.task_type, g.payload);
  const std::string workflow = text_value(jget(c.entry, "workflow"), "");
  if (!truthy(c.entry) || workflow.empty())
    return failure_reply("任务类型 " + g.task_type + " 未注册工作流", 400);
  // The path is looked up under the key the selection settled on, or under the task type when it
  // gave none. A missing file is accepted if the workflow is a builtin template.
  auto path = s.registry.get_workflow_path(c.reg_key.empty() ? g.task_type : c.reg_key);
  if (!path && !engine::is_builtin_template(workflow)) return failure_reply("工作流文件不存在: " + workflow, 400);
  const std::string task_id = s.orchestrator.submit(g.task_type, g.payload, g.title);
  return json_reply(Json{{"ok", true}, {"task_id", task_id}});
}

// A malformed body is refused before the stream is made. A payload refusal is also worked out here
// but sent inside the stream, as an error event followed by done. The early exits, the normal end
// and the exception handler all finish with done, so the client can rely on it as the last event.
web::Reply generate_asset_stream(const ProductionRouteServices& s, web::Request& req) {
  GenerationRequest g = read_generation(req);
  std::optional<PayloadRefusal> refusal = payload_refusal(s, g.payload);
  // The closure copies the request and the refusal but holds only a pointer to the services, which
  // therefore have to outlive the stream.
  const ProductionRouteServices* sp = &s;
  return web::event_stream_reply(web::sse_runner([sp, g, refusal](web::PushFn push) {
    if (refusal) {
      push(Json{{"type", "error"}, {"message", refusal->text}});
      push(Json{{"type", "done"}});
      return;
    }
    StatusFn on_status = [push](const std::string& m) { push(Json{{"type", "status"}, {"message", m}}); };
    try {
      on_status("🔍 检查 ComfyUI...");
      if (!sp->engine.ensure_running(on_status)) {
        push(Json{{"type", "error"}, {"message", "ComfyUI 启动失败"}});
        push(Json{{"type", "done"}});
        return;
      }
      engine::WorkflowSelection c = choose(*sp, g.task_type, g.payload);
      if (!truthy(c.entry)) {
        push(Json{{"type", "error"}, {"message", "未注册: " + g.task_type}});
        push(Json{{"type", "done"}});
        return;
      }
      on_status("📋 选择工作流: " + text_value(jget(c.entry, "workflow"), "") + " (" + c.reason + ")");
      ProgressFn on_progress = [push](const Json& data) { push(Json{{"type", "progress"}, {"data", data}}); };
      Json result;
      {
        // The ticket lives only for this block: it is released when the run returns or throws,
        // before the result is pushed to the client.
        const EngineWork::Ticket ticket = sp->engine_work.begin();
        result = sp->asset_run.run_asset_workflow(c.reg_key.empty() ? g.task_type : c.reg_key, c.entry, g.payload,
                                                  on_progress, on_status, {}, {});
      }
      push(Json{{"type", "result"}, {"data", result}});
      push(Json{{"type", "done"}});
    } catch (const std::exception& e) {
      // Exceptions from the engine check, the workflow choice and the run end up here and are
      // reported as an event within the stream, not as an error status.
      push(Json{{"type", "error"}, {"message", "❌ " + web::short_failure(e)}});
      push(Json{{"type", "done"}});
    }
  }));
}

}  // namespace

// The two generation routes answer differently: generate_asset returns a task_id that can be
// followed through /api/task/<task_id>, while generate_asset_stream reports the run on its own
// response and creates no task id.
void add_task_routes(web::RouteGroup& g, const ProductionRouteServices& s) {
  g.get("/api/tasks", "list_tasks", checked(s, list_tasks));
  g.get("/api/task/<task_id>", "get_task", checked(s, get_task));
  g.post("/api/tasks/clear", "clear_tasks", checked(s, clear_tasks));
  g.post("/api/generate_asset", "generate_asset", checked(s, generate_asset));
  g.post("/api/generate_asset_stream", "generate_asset_stream", checked(s, generate_asset_stream));
}

}  // namespace orvane::production::production_detail
