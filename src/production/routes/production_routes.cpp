// The production route groups, the pipeline snapshot and asset control routes, the
// production mode and the recovery of automatic runs.
#include "production/routes/production_routes.h"

#include <algorithm>

#include "base/log.h"
#include "base/pyfmt.h"
#include "engine/engine_manager.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/production_routes_detail.h"
#include "stages/parse/json_repair.h"
#include "web/error_reply.h"
#include "web/route_util.h"
#include "web/sse.h"

namespace orvane::production {

namespace production_detail {

// Turns HTTP requests on a project's production pipeline into calls on the services behind them
// and shapes the results as JSON or event-stream replies. A request passes the project-id rule,
// then a handler reads its parameters and JSON body, calls the library, queue, resets, road or
// store, and answers. Handlers that change assets add a snapshot taken after the change. They keep
// no state of their own: they share one services object by reference, which must outlive the
// mounted routes, and the live streams also share a timer and a cache of snapshot texts.
web::Handler checked(const ProductionRouteServices& s, RouteFn fn) {
  return [&s, fn](web::Request& req) {
    // A reply here means the id broke the rule: it goes out as it is and fn does not run, so the
    // handlers behind this wrapper use the id without testing it again.
    if (auto refused = web::refuse_pid(req)) return std::move(*refused);
    return fn(s, req);
  };
}

namespace {

using web::failure_reply;
using web::json_reply;
using web::short_failure;

// The lenient body of the control routes: falsy values read as {}, any other non-map fails.
Json control_body(const web::Request& req) {
  // Handlers call this before their try block, so a refusal raised for a wrong body leaves the
  // handler as it is and is not turned into the 500 of their catch clauses.
  Json body = web::lenient_falsy_body(req);
  web::require_map(body);
  return body;
}

// Callers make their change first and call this last, so the client sees the state that its own
// request produced and needs no second request. A "snapshot" key already in out is replaced.
Json ok_with_snapshot(const ProductionRouteServices& s, const std::string& pid, Json out) {
  out["snapshot"] = s.queue.snapshot(pid);
  return out;
}

web::Reply pipeline_snapshot(const ProductionRouteServices& s, web::Request& req) {
  // The queue hands over finished JSON text, which is sent as it stands instead of being parsed
  // and written out again.
  web::Reply r = web::text_reply(s.queue.snapshot_reply_text(req.param("pid")), 200, "application/json");
  // The snapshot changes while assets are generated, so a cached copy would show an old state.
  r.set_header("Cache-Control", "no-store");
  return r;
}

web::Reply sync_assets(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  try {
    const SyncResult r = s.queue.sync_assets(pid);
    return json_reply(ok_with_snapshot(s, pid, Json{{"ok", true}, {"derived", r.derived}, {"added", r.added}}));
  } catch (const std::exception& e) {
    return failure_reply(short_failure(e), 500);
  }
}

web::Reply pipeline_assets(const ProductionRouteServices& s, web::Request& req) {
  return json_reply(s.library.list_pipeline_assets_grouped(req.param("pid")));
}

web::Reply confirm_pipeline_asset(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  try {
    // Read before confirming, for two reasons: an unknown id gets a 404, and the asset's kind is
    // needed afterwards to find the stage to settle.
    const std::optional<Json> asset = s.library.get_asset(pid, req.param("asset_id"));
    if (!asset) return failure_reply("资产不存在", 404);
    s.queue.confirm_asset(pid, req.param("asset_id"));
    // The last one of a stage confirmed before: the stage reads as confirmed again.
    if (const auto stage = stage_of_kind(jstr(*asset, "kind"))) s.road.settle_confirmed_stage(pid, *stage);
    return json_reply(ok_with_snapshot(s, pid, Json{{"ok", true}}));
  } catch (const ValueError& e) {
    // Catch clauses are tried in order, so this one stands ahead of the general one; that keeps
    // the status at 400 and the message unshortened.
    return failure_reply(e.what(), 400);  // an asset in flight
  } catch (const std::exception& e) {
    return failure_reply(short_failure(e), 500);
  }
}

// The generation prompt of one pipeline asset, written as typed; its state stays.
web::Reply update_pipeline_asset_prompt(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  const Json body = control_body(req);
  // prompt refers into body, so body has to stay alive until the last use below.
  const Json& prompt = jget(body, "prompt");
  if (!prompt.is_string()) return failure_reply("缺少提示词（prompt）", 400);
  // The stripped copy serves this test alone: a prompt of three spaces is refused, while one with
  // text in it goes on with its outer spaces kept.
  if (utf8::strip(prompt.get<std::string>()).empty()) return failure_reply("提示词不能为空", 400);
  try {
    const std::optional<Json> asset = s.library.update_asset_prompt(pid, req.param("asset_id"), prompt.get<std::string>());
    if (!asset) return failure_reply("资产不存在", 404);
    return json_reply(ok_with_snapshot(s, pid, Json{{"ok", true}, {"asset", *asset}}));
  } catch (const std::exception& e) {
    return failure_reply(short_failure(e), 500);
  }
}

namespace {

// A redo's failure as the user reads it: an unreadable model answer gives its reason alone.
std::string redo_failure(const std::exception& e) {
  // This kind is told apart by its dynamic type, since both redo handlers catch plain
  // std::exception.
  if (dynamic_cast<const stages::UnreadableAnswer*>(&e)) return e.what();
  return short_failure(e);
}

}  // namespace

// Resets one asset and submits it again, optionally with the user's instruction for changing the
// prompt and with the old seed kept. The reply comes after redo_asset has returned;
// redo_asset_stream does the same work but reports each step on the way.
web::Reply redo_pipeline_asset(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  const Json body = control_body(req);
  const bool keep_seed = truthy(jget(body, "keep_seed"));
  const Json& raw = jget(body, "instruction");
  std::string instruction;
  // Falsy values such as null, "" or 0 mean that no instruction was given. A truthy value that is
  // not text, such as 5, is refused by name, and outside the try block so that it does not become
  // a 500.
  if (truthy(raw)) {
    if (!raw.is_string()) web::refuse("instruction", "修改意见（instruction）必须是文本（当前为" + web::kind_word(raw) + "）");
    instruction = utf8::strip(raw.get<std::string>());
  }
  try {
    if (!s.library.get_asset(pid, req.param("asset_id"))) return failure_reply("资产不存在", 404);
    auto task_id = s.resets.redo_asset(pid, req.param("asset_id"), keep_seed,
                                         instruction.empty() ? std::nullopt : std::optional<std::string>(instruction));
    // A null task_id with ok true means that the asset was reset but not queued, for example
    // because a dependency is not ready.
    Json out{{"ok", true}, {"task_id", task_id ? Json(*task_id) : Json(nullptr)}};
    return json_reply(ok_with_snapshot(s, pid, std::move(out)));
  } catch (const std::exception& e) {
    return failure_reply(redo_failure(e), 500);
  }
}

// The redo as an event stream: status messages, then one result or error, then done. Each way out
// of the runner pushes done last, so a client can take it as the end of the stream; a new early
// return must do the same.
web::Reply redo_asset_stream(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  const std::string asset_id = req.param("asset_id");
  const std::string instruction = url_decode(req.query_or("instruction", ""));
  // Just the word "true", in upper or lower case, keeps the seed; "1" or "yes" reads as false.
  const bool keep_seed = utf8::lower(req.query_or("keep_seed", "false")) == "true";
  // The runner gets copies of the strings and a pointer to the services, so it holds nothing that
  // belongs to the request.
  const ProductionRouteServices* sp = &s;
  return web::event_stream_reply(web::sse_runner([sp, pid, asset_id, instruction, keep_seed](web::PushFn push) {
    // One callback serves both the engine's start and the redo, so their messages reach the client
    // as the same kind of event, in the order in which they happen.
    StatusFn on_status = [push](const std::string& m) { push(Json{{"type", "status"}, {"message", m}}); };
    try {
      if (!sp->library.get_asset(pid, asset_id)) {
        push(Json{{"type", "error"}, {"message", "❌ 资产不存在"}});
        push(Json{{"type", "done"}});
        return;
      }
      on_status("🔍 检查 ComfyUI 是否在线...");
      // The engine is brought up before the redo is asked for, so when it cannot start the asset
      // has not been reset and keeps its present state.
      if (!sp->engine.ensure_running(on_status)) {
        push(Json{{"type", "error"}, {"message", "ComfyUI 未运行且自动启动失败，请先启动 ComfyUI"}});
        push(Json{{"type", "done"}});
        return;
      }
      on_status(!instruction.empty() ? "📝 正在按您的意见调整提示词..." : "🔄 正在重置资产并提交生成...");
      auto task_id = sp->resets.redo_asset(
          pid, asset_id, keep_seed, instruction.empty() ? std::nullopt : std::optional<std::string>(instruction),
          on_status);
      on_status(task_id ? "✅ 已提交生成队列，等待 ComfyUI 生成..." : "⚠ 资产已重置但未入队（可能依赖未满足）");
      push(Json{{"type", "result"},
                {"task_id", task_id ? Json(*task_id) : Json(nullptr)},
                {"snapshot", sp->queue.snapshot(pid)}});
      push(Json{{"type", "done"}});
    } catch (const std::exception& e) {
      push(Json{{"type", "error"}, {"message", "❌ " + redo_failure(e)}});
      push(Json{{"type", "done"}});
    }
  }));
}

// Joins two sources: the stored asset gives the state, and the orchestrator's task gives the live
// figures.
web::Reply asset_progress(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  const std::string asset_id = req.param("asset_id");
  try {
    auto asset = s.library.get_asset(pid, asset_id);
    if (!asset) return json_reply(Json{{"error", "资产不存在"}}, 404);
    // The task fields start as null and stay so when the asset has no task id or the orchestrator
    // does not know the id, so the client finds the same keys in either case.
    Json out{{"state", jstr(*asset, "state")}, {"progress", nullptr}, {"task_status", nullptr}, {"last_log", nullptr}};
    const std::string task_id = jstr(*asset, "task_id");
    if (!task_id.empty()) {
      if (TaskPtr task = s.orchestrator.get_task(task_id)) {
        out["progress"] = task->latest_progress();
        out["task_status"] = task->status();
        auto tail = task->log_tail(1);
        if (!tail.empty()) out["last_log"] = tail.back();
      }
    }
    return json_reply(out);
  } catch (const std::exception& e) {
    auto [msg, trace] = web::cn_error(e, "查询资产进度失败");
    log_line("[asset_progress] " + pid + "/" + asset_id + " 错误: " + e.what() + "\n" + trace);
    return json_reply(Json{{"ok", false}, {"error", msg}, {"traceback", trace}}, 500);
  }
}

web::Reply stop_single_asset(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  try {
    Json result = s.resets.stop_asset(pid, req.param("asset_id"));
    // The comparison is strict: a result without "ok", or with anything but the boolean true,
    // counts as refused and is passed on whole with status 400.
    if (jget(result, "ok") != Json(true)) return json_reply(result, 400);
    Json out{{"ok", true}};
    // Whatever else stop_asset reported is carried into the reply beside the snapshot.
    for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
    return json_reply(ok_with_snapshot(s, pid, std::move(out)));
  } catch (const std::exception& e) {
    return failure_reply(short_failure(e), 500);
  }
}

// Why an asset was not queued, naming what holds it: the dependency not ready and where it is
// made, or the asset's own state.
std::string queue_refusal(const ProductionRouteServices& s, const std::string& pid, const std::string& asset_id) {
  std::string reason;
  try {
    if (const std::optional<Json> asset = s.library.get_asset(pid, asset_id)) {
      // The queue's own reason comes first; the asset's state is looked at when the queue names
      // none, so a missing dependency is not hidden behind the state message.
      reason = s.queue.wait_reason(pid, *asset);
      const std::string state = jstr(*asset, "state");
      if (reason.empty() && (state == "queued" || state == "generating")) reason = "此资产已在生成中";
    }
  } catch (const std::exception& e) {
    // A failed read is logged and swallowed: the caller is already answering a refusal, and the
    // general wording below still fits it.
    log_line(std::string("[pipeline] 排队原因读取失败: ") + e.what());
  }
  return reason.empty() ? "无法排队（可能依赖未满足或状态不对）" : "无法排队：" + reason;
}

web::Reply generate_single_asset(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  try {
    // An empty result is a refusal, not an error. The reason is looked up afterwards by
    // queue_refusal, so it describes the asset as it stands at that later moment.
    auto task_id = s.queue.queue_single(pid, req.param("asset_id"));
    if (!task_id) return failure_reply(queue_refusal(s, pid, req.param("asset_id")), 400);
    return json_reply(ok_with_snapshot(s, pid, Json{{"ok", true}, {"task_id", *task_id}}));
  } catch (const std::exception& e) {
    return failure_reply(short_failure(e), 500);
  }
}

web::Reply batch_generate_assets(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  const Json body = control_body(req);
  const Json& kind_v = jget(body, "kind");
  // A value that is not text is written out so that the refusal below can name it: 5 becomes "5"
  // and is reported as an unknown kind, while null becomes "" and is reported as missing.
  const std::string kind = kind_v.is_string() ? kind_v.get<std::string>() : (kind_v.is_null() ? "" : dump_stream(kind_v));
  if (kind.empty()) return failure_reply("请指定要生成的资产类型", 400);
  if (std::find(GENERATABLE_KINDS.begin(), GENERATABLE_KINDS.end(), kind) == GENERATABLE_KINDS.end())
    return failure_reply("未知的资产类型「" + kind + "」", 400);
  try {
    // The count may be 0, which still answers ok.
    const int64_t n = s.queue.batch_generate(pid, kind);
    return json_reply(ok_with_snapshot(s, pid, Json{{"ok", true}, {"queued", n}}));
  } catch (const std::exception& e) {
    return failure_reply(short_failure(e), 500);
  }
}

// The busy test and the write are one meta update.
web::Reply set_production_mode(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  const Json body = control_body(req);
  // A missing mode means auto, but an explicit null is kept and refused by the next test. That
  // test also ensures that the value is a string before get is called on it.
  const Json mode = body.contains("mode") ? body["mode"] : Json("auto");
  if (mode != Json("auto") && mode != Json("step")) return failure_reply("mode 必须是 auto 或 step", 400);
  const std::string requested = mode.get<std::string>();
  try {
    // These two are filled inside the update and read after it, so the reply tells what was
    // decided on the very record that was written.
    bool deferred = false;
    std::string in_force = "auto";
    s.store.update_meta(pid, [&](Json& meta) {
      if (!meta.is_object()) throw TypeError("项目记录不是映射");
      const Json& stage = jget(meta, "current_stage");
      const Json& statuses = jget(meta, "stage_status");
      // Without a readable current stage or status the project counts as pending, that is not
      // busy, and the mode is changed at once.
      std::string status = "pending";
      if (stage.is_string() && statuses.is_object()) {
        const Json& v = jget(statuses, stage.get<std::string>());
        if (v.is_string()) status = v.get<std::string>();
      }
      // While the current stage is generating or checking itself, the mode in force is left alone
      // and the wish is stored beside it. With auto in force and the stage generating, a request
      // for step answers mode auto, pending_mode step, deferred true.
      deferred = status == "generating" || status == "self_checking";
      if (deferred) {
        const Json& cur = jget(meta, "production_mode");
        // A stored mode that is neither text nor null is reported as its JSON text; the other
        // cases go through production_mode_of.
        in_force = cur.is_string() || cur.is_null() ? production_mode_of(meta) : dump_stream(cur);
        meta["pending_production_mode"] = requested;
      } else {
        meta["production_mode"] = requested;
        // An earlier deferred wish is cleared, so that it does not remain beside the newer mode.
        meta["pending_production_mode"] = nullptr;
      }
    });
    if (deferred)
      return json_reply(Json{{"ok", true}, {"mode", in_force}, {"pending_mode", requested}, {"deferred", true}});
    return json_reply(Json{{"ok", true}, {"mode", requested}, {"deferred", false}});
  } catch (const std::exception& e) {
    return failure_reply(e.what(), 500);
  }
}

web::Reply recover_auto_pipeline(const ProductionRouteServices& s, web::Request& req) {
  const Json body = control_body(req);
  // With force, the remembered recovery is dropped and left-over media and finished results are
  // brought in first, so the recovery below works on the updated assets. Without force that
  // recovery runs alone.
  if (truthy(jget(body, "force"))) {
    s.road.forget_recovery();
    s.road.restore_left_over_media();
    // Failed assets whose prompt the engine finished: their result is fetched, not made again.
    s.road.fetch_finished_of_failed();
  }
  Json recovered = Json::array();
  for (const RecoveryRecord& r : s.road.recover_auto_pipeline())
    recovered.push_back(Json{{"pid", r.pid}, {"stage", r.stage}, {"action", r.action}});
  return json_reply(Json{{"ok", true}, {"recovered", recovered}});
}

}  // namespace
}  // namespace production_detail

ProductionRoutes::ProductionRoutes(const ProductionRouteServices& services)
    : s_(services),
      timer_(std::make_shared<StreamTimer>()),
      texts_(std::make_shared<SnapshotTexts>(services.queue, services.library.index())) {}

ProductionRoutes::~ProductionRoutes() = default;

web::RouteGroup ProductionRoutes::pipeline_group() {
  using namespace production_detail;
  // A reference to the services object itself, so the lambda below captures that object and not
  // this one, and stays valid after this function returns.
  const ProductionRouteServices& s = s_;
  web::RouteGroup g("pipeline");
  const std::string a = "/api/project/<pid>/asset/<asset_id>";
  g.get("/api/project/<pid>/pipeline", "pipeline_snapshot", checked(s, pipeline_snapshot));
  g.post("/api/project/<pid>/sync_assets", "sync_assets", checked(s, sync_assets));
  g.get("/api/project/<pid>/assets/pipeline", "pipeline_assets", checked(s, pipeline_assets));
  g.post(a + "/confirm", "confirm_pipeline_asset", checked(s, confirm_pipeline_asset));
  g.post(a + "/prompt", "update_pipeline_asset_prompt", checked(s, update_pipeline_asset_prompt));
  g.post(a + "/redo", "redo_pipeline_asset", checked(s, redo_pipeline_asset));
  g.get(a + "/redo_stream", "redo_asset_stream", checked(s, redo_asset_stream));
  g.get(a + "/progress", "asset_progress", checked(s, asset_progress));
  g.post(a + "/stop", "stop_single_asset", checked(s, stop_single_asset));
  g.post(a + "/generate", "generate_single_asset", checked(s, generate_single_asset));
  g.post("/api/project/<pid>/assets/batch_generate", "batch_generate_assets", checked(s, batch_generate_assets));
  g.post("/api/project/<pid>/mode", "set_production_mode", checked(s, set_production_mode));
  g.post("/api/recover_auto_pipeline", "recover_auto_pipeline", checked(s, recover_auto_pipeline));
  // The stream handler holds its own shares of the timer and the texts, so both live on while a
  // handler exists, even when this object is gone.
  std::shared_ptr<StreamTimer> timer = timer_;
  std::shared_ptr<SnapshotTexts> texts = texts_;
  // checked takes plain functions of the services and the request. This handler also needs the
  // timer and the texts, so it applies the project-id rule itself.
  g.get("/api/project/<pid>/pipeline/stream", "pipeline_stream", [&s, timer, texts](web::Request& req) {
    if (auto refused = web::refuse_pid(req)) return std::move(*refused);
    return production_detail::pipeline_stream(s, timer, texts, req);
  });
  add_h3_routes(g, s);
  return g;
}

web::RouteGroup ProductionRoutes::tasks_group() {
  web::RouteGroup g("tasks");
  production_detail::add_task_routes(g, s_);
  std::shared_ptr<StreamTimer> timer = timer_;
  const ProductionRouteServices& s = s_;
  // The path carries no project id, so there is no id rule to apply.
  g.get("/api/tasks/stream", "tasks_stream",
        [&s, timer](web::Request& req) { return production_detail::tasks_stream(s, timer, req); });
  return g;
}

void register_production_routes(web::Router& router, ProductionRoutes& routes) {
  router.mount(routes.tasks_group());
  router.mount(routes.pipeline_group());
}

}  // namespace orvane::production
