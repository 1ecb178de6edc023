// The stage run route: the busy check and run claim in the request thread, then the run
// streamed from a worker of the event-stream runner.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "web/error_reply.h"
#include "web/sse.h"

namespace orvane::production::project_detail {

namespace {

constexpr const char* kEngineDown = engine::ENGINE_DOWN_MESSAGE;

// Whether a queued or generating asset of the stage has a live task (queued, running, or its
// result still being taken in).
bool has_active_task(const ProjectRouteServices& s, const std::string& pid, const std::string& kind) {
  for (const auto& a : s.library.list_assets_by_kind(pid, kind)) {
    const Json& state = jget(a, "state");
    if (state != "queued" && state != "generating") continue;
    const std::string task_id = jstr(a, "task_id");
    if (task_id.empty()) continue;
    if (s.tasks.task_alive(task_id)) return true;
  }
  return false;
}

struct RunJob {
  const ProjectRouteServices& s;
  std::string pid, stage;
  std::optional<std::string> instruction;
  std::optional<std::string> kind;
  stages::StageRunClaim claim;

  std::string tag() const { return "[run_stage] " + pid + "/" + stage; }

  // A generation stage goes on with what is not made: its finished assets are kept.
  std::string retry_advice() const { return kind ? GENERATION_RETRY_ADVICE : "建议点击「重新生成」再试一次。"; }

  bool engine_online(const StatusFn& on_status) const {
    return s.engine.ensure_running(on_status);
  }

  bool continuation() const {
    try {
      return truthy(jget(s.store.get_meta(pid), "continuation"));
    } catch (const std::exception&) {
      return false;
    }
  }

  // A confirmed stage whose every asset is made: a run would make nothing and only take its
  // confirmation away.
  bool nothing_to_make() const {
    try {
      if (s.store.stage_status(pid, stage) != "confirmed") return false;
      const Json live = live_assets(s, pid, stage);
      if (live.empty()) return false;
      for (const auto& a : live)
        if (jget(a, "state") != "generated" && jget(a, "state") != "confirmed") return false;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void run(const web::PushFn& push) {
    const StatusFn on_status = status_lines(push);
    const ProgressFn on_progress = progress_lines(push);
    if (!is_text_stage(stage)) {
      on_status("🔍 检查 ComfyUI 是否在线...");
      if (!engine_online(on_status)) {
        push(Json{{"type", "error"}, {"message", kEngineDown}});
        return;
      }
    }
    // A run makes only what is not made: finished assets stay (重新生成 makes them again).
    if (kind && nothing_to_make()) {
      on_status("✅ 此阶段已确认，所有资产均已完成，无需生成；如需全部重做请点击「重新生成」");
      push_run_end(push, Json{{"ok", true}, {"stage", stage}, {"nothing_to_make", true}});
      return;
    }
    if (kind && continuation()) on_status("🔒 续传模式：保留已生成的人物/场景资产，仅生成新增资产");
    push_run_end(push, s.run.run_stage(pid, stage, on_status, on_progress, instruction));
  }

  void recover(const web::PushFn& push, const std::exception& e, const std::string& text,
               const std::string& trace) {
    log_line(tag() + " 错误: " + e.what() + "\n" + trace);
    push(Json{{"type", "error"}, {"message", "❌ " + text + "。" + retry_advice()}});
    // The stage's log keeps the failure and its reason for afterwards.
    try {
      s.stages.state.log_stage_status(pid, stage, "❌ " + text);
    } catch (...) {
    }
    try {
      s.store.set_stage_status(pid, stage, "pending");
      log_line(tag() + " 异常恢复: stage_status→pending");
    } catch (const std::exception& e2) {
      log_line(tag() + " 异常恢复: set_stage_status 失败: " + e2.what());
    }
    if (!kind || !run_checks_pass(s, pid, stage)) return;  // a refused run interrupted nothing
    try {
      // Assets whose task still runs keep it: their results are still taken.
      const int64_t n = s.pipeline.reset_interrupted_assets(pid, *kind, true);
      log_line(tag() + " 异常恢复: 重置 " + std::to_string(n) + " 个资产");
    } catch (const std::exception& e2) {
      log_line(tag() + " 异常恢复: reset_stranded_assets 失败: " + e2.what());
    }
  }

  void stopped_by_exception(const web::PushFn& push) {
    push_stopped(push);
    try {
      s.store.set_stage_status(pid, stage, "pending");
    } catch (const std::exception& e) {
      log_line(tag() + " 用户取消时重置状态失败: " + e.what());
    }
  }

  // The worker: the run, then the claim released, then the one done.
  void work(const web::PushFn& push) {
    try {
      run(push);
    } catch (const std::exception& e) {
      if (run_cancelled(s, pid, stage)) {
        stopped_by_exception(push);
      } else {
        auto [text, trace] = web::cn_error(e, "阶段生成失败");
        recover(push, e, text, trace);
      }
    } catch (...) {
      push(Json{{"type", "error"}, {"message", std::string("❌ 阶段生成失败：未知异常。") + retry_advice()}});
    }
    // The user's keep answer was for this run only.
    s.stages.commits.answer_later_in_run(pid, stage, LaterWorkAnswer::reset);
    claim.release();
    push(Json{{"type", "done"}});
  }
};

}  // namespace

web::Reply run_stage(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  const std::string instruction = req.query_or("instruction", "");
  if (const auto why = retired_stage_refusal(stage)) return web::json_reply(failure(*why), 400);

  stages::StageRunClaim claim = s.stages.state.claim_stage_run(pid, stage);
  if (!claim) return web::json_reply(failure(busy_text(s.store.stage_status(pid, stage))), 409);
  // A regeneration cut off by the end of the program gets its kept assets back first.
  if (stage_kind(stage)) restore_kept_media(s, pid, stage);
  const std::string status = s.store.stage_status(pid, stage);
  if (later_work_under_way(s, pid, stage)) return web::json_reply(failure(busy_text("generating")), 409);
  // A result confirmed at once (the automatic mode) resets the later work built on it.
  LaterGate gate = gate_later_work(s, pid, stage, "run", later_answer(req));
  if (gate.refused) return std::move(*gate.refused);
  s.stages.commits.answer_later_in_run(pid, stage, gate.later);
  // The user starts the stage again: a stop of theirs no longer holds it.
  set_hand_stopped(s, pid, stage, false);

  const auto kind = stage_kind(stage);
  if (is_running_status(status)) {
    if (kind && has_active_task(s, pid, *kind)) return web::json_reply(failure(busy_text(status)), 409);
    log_line("[run_stage] " + pid + "/" + stage + " 状态为" + status + "但无活动任务，重置为pending");
    s.store.set_stage_status(pid, stage, "pending");
  }

  auto job = std::make_shared<RunJob>(RunJob{s, pid, stage,
                                             instruction.empty() ? std::nullopt : std::optional<std::string>(instruction),
                                             kind, std::move(claim)});
  return web::event_stream_reply(web::sse_runner([job](web::PushFn push) { job->work(push); }));
}

}  // namespace orvane::production::project_detail
