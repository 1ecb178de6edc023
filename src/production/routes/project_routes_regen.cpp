// The two regeneration streams of a generation stage: the old run ended, the task state
// cleared, the assets reset (the unfinished ones, or all), "pending", then a new run.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/kept_media.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "web/error_reply.h"
#include "web/sse.h"

namespace orvane::production::project_detail {

namespace {

// What sets the two streams apart.
struct RegenPolicy {
  const char* name;        // "regen_unconfirmed" / "regen_all": reason and log tag
  bool all_assets;         // reset every asset of the main kind, or the unfinished ones of every kind
  const char* first_line;  // "🔄 重新生成 " / "🔄 全部重做 "
  const char* first_tail;  // " 个未确认资产..." / " 个资产..."
};

const RegenPolicy kUnconfirmed{"regen_unconfirmed", false, "🔄 重新生成 ", " 个未确认资产..."};
const RegenPolicy kAll{"regen_all", true, "🔄 全部重做 ", " 个资产..."};

struct RegenJob {
  const ProjectRouteServices& s;
  const RegenPolicy& policy;
  std::string pid, stage, kind;
  std::optional<std::string> instruction;
  int64_t reset_count = 0;
  stages::StageRunClaim claim;
  bool kept = false;  // finished assets kept aside until their new ones arrive

  std::string tag() const { return std::string("[") + policy.name + "] "; }

  bool engine_online(const StatusFn& on_status) const {
    return s.engine.ensure_running(on_status);
  }

  void run(const web::PushFn& push) {
    const StatusFn on_status = status_lines(push);
    const ProgressFn on_progress = progress_lines(push);
    on_status("🔍 检查 ComfyUI 是否在线...");
    if (!engine_online(on_status)) {
      push(Json{{"type", "error"}, {"message", "ComfyUI 未运行且自动启动失败"}});
      return;
    }
    on_status(policy.first_line + std::to_string(reset_count) + policy.first_tail);
    push_run_end(push, s.run.run_stage(pid, stage, on_status, on_progress, instruction));
  }

  void failed(const web::PushFn& push, const std::exception& e) {
    std::string text;
    if (policy.all_assets) {
      const auto [unused, trace] = web::cn_error(e, "重新生成失败");
      text = web::user_failure(e);
      log_line(tag() + pid + "/" + stage + " 错误: " + e.what() + "\n" + trace);
    } else {
      const auto [cn, trace] = web::cn_error(e, "重新生成失败");
      text = cn;
      log_line(tag() + trace);
    }
    push(Json{{"type", "error"}, {"message", "❌ " + text + "。" + GENERATION_RETRY_ADVICE}});
    try {
      s.stages.state.log_stage_status(pid, stage, "❌ " + text);
    } catch (...) {
    }
    try {
      s.store.set_stage_status(pid, stage, "pending");
      if (run_checks_pass(s, pid, stage))  // a refused run interrupted nothing
        s.pipeline.reset_interrupted_assets(pid, kind, false);
    } catch (...) {
    }
  }

  // The worker: the run, then the claim released, then the one done.
  void work(const web::PushFn& push) {
    try {
      run(push);
    } catch (const std::exception& e) {
      if (run_cancelled(s, pid, stage))
        push_stopped(push);
      else
        failed(push, e);
    } catch (...) {
      push(Json{{"type", "error"}, {"message", std::string("❌ 重新生成失败：未知异常。") + GENERATION_RETRY_ADVICE}});
    }
    if (kept) {
      try {
        // A stop puts the stage back to pending once its run ended: the kept assets come back after.
        if (run_cancelled(s, pid, stage)) {
          const double start = s.clock.steady();
          while (s.store.stage_status(pid, stage) == "stopping" && s.clock.steady() - start < s.stop_wait_seconds + 5)
            s.clock.sleep(0.2);
        }
        if (const int64_t n = KeptMedia(s.library, s.store, pid, stage).restore(); n > 0)
          push(Json{{"type", "status"}, {"message", "↩️ 已恢复 " + std::to_string(n) + " 个未重新生成的原有资产"}});
      } catch (const std::exception& e) {
        log_line(tag() + pid + "/" + stage + ": 恢复原有资产失败: " + e.what());
      }
    }
    // The user's keep answer was for this run only.
    s.stages.commits.answer_later_in_run(pid, stage, LaterWorkAnswer::reset);
    claim.release();
    // A new image that came home while the claim was held left its old one kept: it goes now
    // (the end of a download still under way does it itself).
    if (kept && KeptMedia(s.library, s.store, pid, stage).waiting())
      if (const stages::StageRunClaim again = s.stages.state.claim_stage_run(pid, stage)) restore_kept_media(s, pid, stage);
    push(Json{{"type", "done"}});
  }
};

// Each asset of the kind in state "failed" back to "prompt_ready" without error; the count.
int64_t sweep_failed(const ProjectRouteServices& s, const std::string& pid, const std::string& kind) {
  int64_t n = 0;
  for (const auto& a : s.library.list_assets_by_kind(pid, kind)) {
    if (jget(a, "state") != STATE_FAILED) continue;
    s.library.set_asset_state(pid, jstr(a, "asset_id"), STATE_PROMPT_READY, Json{{"error", nullptr}});
    ++n;
  }
  return n;
}

// The stage's task state cleared and its assets reset as the policy says; the count reset.
int64_t reset_stage(const ProjectRouteServices& s, const RegenPolicy& policy, const std::string& pid,
                    const std::string& stage, const std::string& kind) {
  const Json r = s.pipeline.force_reset_stage_tasks(
      pid, kind, std::string(policy.name) + "(" + stage + ")");
  log_line(std::string("[") + policy.name + "] " + pid + "/" + stage + ": 强制清理 " + py::str(r));
  if (policy.all_assets) return s.pipeline.reset_all_assets(pid, kind);
  std::vector<std::string> kinds{kind};
  for (auto& k : extra_kinds(stage)) kinds.push_back(std::move(k));
  int64_t n = 0;
  for (const auto& k : kinds) n += s.pipeline.reset_interrupted_assets(pid, k, false);
  for (const auto& k : kinds) n += sweep_failed(s, pid, k);
  return n;
}

web::Reply regenerate(const ProjectRouteServices& s, web::Request& req, const RegenPolicy& policy) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  if (const auto why = retired_stage_refusal(stage)) return web::json_reply(failure(*why), 400);
  const auto kind = stage_kind(stage);
  if (!kind) return web::json_reply(failure("未知生成阶段: " + stage), 400);
  const std::string tag = std::string("[") + policy.name + "] ";

  // A later stage at work would lose the assets this run resets: refused, as the run route does.
  if (later_work_under_way(s, pid, stage)) return web::json_reply(failure(busy_text("generating")), 409);
  // A result confirmed at once (the automatic mode) resets the later work built on it.
  LaterGate gate = gate_later_work(s, pid, stage, policy.name, later_answer(req));
  if (gate.refused) return std::move(*gate.refused);

  // The old run, if any, ends before anything is reset; the new run holds the claim.
  const std::string status = s.store.stage_status(pid, stage);
  stages::StageRunClaim claim = s.stages.state.claim_stage_run(pid, stage);
  if (is_running_status(status) || !claim) {
    s.stages.state.request_cancel(pid, stage);
    stop_engine_work(s, pid, stage, tag, std::string(policy.name) + "(" + stage + ")");
  }
  if (!claim) {
    if (s.stages.state.wait_stage_run_end(pid, stage, s.stop_wait_seconds))
      claim = s.stages.state.claim_stage_run(pid, stage);
    // The old run was stopped above and has not ended yet: said as it is.
    if (!claim) return web::json_reply(failure("已停止，请稍后重试"), 409);
  }

  s.stages.commits.answer_later_in_run(pid, stage, gate.later);
  // 重新生成 makes the stage again: it no longer stands on an earlier version.
  if (policy.all_assets) s.stages.commits.clear_mark(pid, stage);

  // A run the stage runner will refuse keeps the stage's tasks and assets as they are. The
  // finished assets a regeneration of all replaces stay aside until their new ones arrive; a
  // run that never ended left its own to put back first.
  int64_t reset_count = 0;
  bool kept = false;
  KeptMedia keeper(s.library, s.store, pid, stage);
  try {
    keeper.restore();
  } catch (const std::exception& e) {
    log_line(tag + pid + "/" + stage + ": 恢复原有资产失败: " + e.what());
  }
  if (run_checks_pass(s, pid, stage)) {
    if (policy.all_assets) {
      try {
        kept = keeper.keep(status);
      } catch (const std::exception& e) {
        return web::json_reply(failure(std::string("无法保留原有资产，未做任何改动: ") + e.what()), 500);
      }
    }
    reset_count = reset_stage(s, policy, pid, stage, *kind);
  } else
    log_line(tag + pid + "/" + stage + ": 前置检查未通过，保留现有资产");

  s.store.set_stage_status(pid, stage, "pending");
  s.stages.state.clear_cancel(pid, stage);
  s.stages.state.clear_stage_logs(pid, stage);
  set_hand_stopped(s, pid, stage, false);

  const std::string instruction = req.query_or("instruction", "");
  auto job = std::make_shared<RegenJob>(RegenJob{
      s, policy, pid, stage, *kind,
      instruction.empty() ? std::nullopt : std::optional<std::string>(instruction), reset_count, std::move(claim), kept});
  return web::event_stream_reply(web::sse_runner([job](web::PushFn push) { job->work(push); }));
}

}  // namespace

int64_t restore_kept_media(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  try {
    return KeptMedia(s.library, s.store, pid, stage).restore();
  } catch (const std::exception& e) {
    log_line("[regen_all] " + pid + "/" + stage + ": 恢复原有资产失败: " + e.what());
    return 0;
  }
}

web::Reply regen_unconfirmed(const ProjectRouteServices& s, web::Request& req) {
  return regenerate(s, req, kUnconfirmed);
}

web::Reply regen_all(const ProjectRouteServices& s, web::Request& req) { return regenerate(s, req, kAll); }

}  // namespace orvane::production::project_detail
