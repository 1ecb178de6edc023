// Rollback (back to "awaiting_confirm") and recover (back to "pending") of a stage, with the
// clean-up of a generation stage's task state.
#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "web/error_reply.h"

namespace orvane::production::project_detail {

namespace {

// Both route handlers end here for exceptions thrown inside their try blocks: web::user_failure
// words the text, and the status is 500. Refusals they decide themselves (400, 409) never pass
// through it.
web::Reply kind_failure(const std::exception& e) {
  return web::json_reply(failure(web::user_failure(e)), 500);
}

// The refusal once the stage's run was stopped but has not ended within the wait.
constexpr const char* kStoppedNotEnded = "已停止，请稍后重试";

// The cancel flag set and the stage's old run awaited (bounded); false while it still runs.
bool end_old_run(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  // The stop is requested before the wait, since a run that was not told to stop could use up the
  // whole of stop_wait_seconds.
  s.stages.state.request_stop(pid, stage);
  return s.stages.state.wait_stage_run_end(pid, stage, s.stop_wait_seconds);
}

Json force_reset(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                 const std::string& kind, const std::string& reason, const char* tag) {
  // Acts on one asset kind of the project, not on the stage name; the stage only appears in the
  // log line and, through the caller, in the reason.
  const Json r = s.pipeline.force_reset_stage_tasks(pid, kind, reason);
  log_line(std::string(tag) + pid + "/" + stage + ": 强制清理 " + py::str(r));
  return r;
}

}  // namespace

// Takes a stage back to "awaiting_confirm" so its result can be confirmed again. Refusals come
// first and write nothing; then a live run is stopped and awaited, task state is cleaned up, and
// only then are the status and the meta written.
web::Reply rollback_stage(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  if (const auto why = retired_rollback_refusal(stage)) return web::json_reply(failure(*why), 400);
  const std::string status = s.store.stage_status(pid, stage);
  // A stage that has a result or is at work can go back; with a status outside this list,
  // "pending" for example, the answer is 400 with the status label.
  if (status != "confirmed" && status != "awaiting_confirm" && status != "done" && !is_running_status(status))
    return web::json_reply(failure("阶段当前状态为「" + stage_status_label(status) + "」，无法回退"), 400);
  if (later_work_under_way(s, pid, stage)) return web::json_reply(failure(busy_text("generating")), 409);
  try {
    if (is_running_status(status)) {
      // The flag goes up before the engine work is stopped, so the run already carries the stop
      // when its tasks end. end_old_run then sets it again and waits.
      s.stages.state.request_stop(pid, stage);
      stop_engine_work(s, pid, stage, "[rollback] ", "回退阶段");
      // Returning here leaves the stored status as it was, so the same request can simply be
      // repeated once the run has ended.
      if (!end_old_run(s, pid, stage)) return web::json_reply(failure(kStoppedNotEnded), 409);
    }
    const auto kind = stage_kind(stage);
    if (kind) force_reset(s, pid, stage, *kind, "rollback_stage(" + stage + ")", "[rollback] ");
    s.store.set_stage_status(pid, stage, "awaiting_confirm");
    // Only a finished project is reopened: with current_stage "done" the rolled back stage becomes
    // the current one, while any other value stays.
    s.store.update_meta(pid, [&stage](Json& meta) {
      if (jget(meta, "current_stage") == "done") meta["current_stage"] = stage;
    });
    int64_t reset_count = 0;
    if (kind) {
      // The false means assets are reset even if a task is attached, unlike the run route, which
      // passes true to spare those with a live task. The count covers the stage's own kind and its
      // extra kinds: 3 and 2 give 5.
      reset_count = s.pipeline.reset_interrupted_assets(pid, *kind, false);
      for (const auto& k : extra_kinds(stage)) reset_count += s.pipeline.reset_interrupted_assets(pid, k, false);
      log_line("[rollback] " + pid + "/" + stage + ": 重置 " + std::to_string(reset_count) + " 个中断资产");
    }
    Json out = Json::object();
    out["ok"] = true;
    out["new_status"] = "awaiting_confirm";
    out["reset_count"] = reset_count;
    return web::json_reply(out);
  } catch (const std::exception& e) {
    return kind_failure(e);
  }
}

// Puts a failed or stuck stage back to "pending", dropping its logs and cancel flag. Finished
// assets survive; only interrupted or failed ones are made ready again.
web::Reply recover_stage(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  const std::string status = s.store.stage_status(pid, stage);
  if (status != "failed" && !is_running_status(status))
    return web::json_reply(failure("该阶段当前状态为「" + stage_status_label(status) + "」，无需恢复"), 400);
  try {
    stop_engine_work(s, pid, stage, "[recover] ", "恢复阶段");
    // A run still alive would go on after its flag is cleared below: it ends first.
    if (s.stages.state.stage_run_active(pid, stage) && !end_old_run(s, pid, stage))
      return web::json_reply(failure(kStoppedNotEnded), 409);
    const auto kind = stage_kind(stage);
    if (kind) force_reset(s, pid, stage, *kind, "recover_stage(" + stage + ")", "[recover] ");
    s.store.set_stage_status(pid, stage, "pending");
    s.stages.state.clear_stage_logs(pid, stage);
    // Cleared last of the run state, because a flag left up would also count as a stop for the
    // next run of this stage.
    s.stages.state.clear_cancel(pid, stage);
    if (kind) {
      int64_t n = 0;
      for (const auto& a : s.library.list_assets_by_kind(pid, *kind)) {
        const Json& st = jget(a, "state");
        // Assets in other states, such as finished ones, are skipped and keep their media; the
        // null error below wipes the old failure text from those that are reset.
        if (st != STATE_FAILED && st != STATE_GENERATING && st != STATE_QUEUED) continue;
        s.library.set_asset_state(pid, jstr(a, "asset_id"), STATE_PROMPT_READY, Json{{"error", nullptr}});
        ++n;
      }
      if (n) log_line("[recover] 重置 " + std::to_string(n) + " 个 " + *kind + " 资产为 prompt_ready");
    }
    Json out = Json::object();
    out["ok"] = true;
    out["message"] = "阶段已恢复为待生成状态";
    return web::json_reply(out);
  } catch (const std::exception& e) {
    return kind_failure(e);
  }
}

}  // namespace orvane::production::project_detail
