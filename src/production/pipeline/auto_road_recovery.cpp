// The recovery of interrupted automatic runs: per project in automatic mode, its current stage
// corrected, a run cut short reset, a waiting draft confirmed or left to the user, the stage run
// again; the redos a lost task left unfinished queued again.
#include <algorithm>
#include <map>

#include "base/log.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/shot_order.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/auto_road_detail.h"
#include "production/pipeline/pipeline_changes.h"
#include "stages/stage_state.h"

namespace orvane::production {

using namespace auto_road_detail;

namespace {

// The first stage of STAGE_ORDER whose status is not "confirmed", or "".
std::string first_unconfirmed(const Json& meta) {
  for (const auto& s : STAGE_ORDER)
    if (status_in(meta, s) != "confirmed") return s;
  return "";
}

}  // namespace

std::vector<RecoveryRecord> AutoRoad::recover_auto_pipeline() {
  std::vector<RecoveryRecord> records;
  if (recovery_done_.exchange(true)) {
    log_line("[pipeline] recover: 已执行过恢复，跳过");
    return records;
  }
  // The engine's verdict on the recorded prompts first (an image that landed before the end
  // is followed and kept), then the old images a regeneration cut short come back, before the
  // clean-up reads them.
  if (!aligned_) sync_task_status_with_comfyui();
  restore_left_over_media();
  cleanup_orphan_assets();
  const std::vector<AuditIssue> issues = audit_asset_consistency("", true);
  if (!issues.empty()) {
    log_line("[pipeline] 审计: 发现并修复 " + std::to_string(issues.size()) + " 个状态不一致:");
    for (const AuditIssue& i : issues)
      log_line("  - " + i.project_id + "/" + i.stage + ": " + i.issue + " " + (i.fixed ? "(已修复)" : "(未修复)"));
  }
  Json projects;
  try {
    projects = parts_.store.list_projects();
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] recover: 无法列出项目: ") + e.what());
    return records;
  }
  log_line("[pipeline] recover: 扫描 " + std::to_string(projects.size()) + " 个项目...");

  // Stages the audit put back from confirmed, per project.
  std::map<std::string, std::vector<std::string>> put_back;
  for (const AuditIssue& i : issues)
    if (i.fixed) put_back[i.project_id].push_back(i.stage);
  for (const Json& summary : projects) {
    const std::string pid = jstr(summary, "project_id");
    // One project's failure is said and the others are still visited.
    try {
      recover_project(pid, put_back[pid], records);
    } catch (const std::exception& e) {
      log_line("[pipeline] recover: " + pid + " 恢复失败（继续处理其他项目）: " + e.what());
      trace(e);
    }
  }
  if (!records.empty()) {
    log_line("[pipeline] recover: 共恢复 " + std::to_string(records.size()) + " 个项目:");
    for (const RecoveryRecord& r : records) log_line("  - " + r.pid + ": " + r.stage + " (" + r.action + ")");
  } else {
    log_line("[pipeline] recover: 无需恢复的auto项目");
  }
  return records;
}

void AutoRoad::recover_project(const std::string& pid, const std::vector<std::string>& put_back,
                               std::vector<RecoveryRecord>& records) {
  const std::string P = "[pipeline] recover: " + pid;
  Json meta;
  try {
    meta = parts_.store.get_meta(pid);
  } catch (const std::exception&) {
    return;
  }
  if (production_mode_of(meta) != "auto") return;
  if (!put_back.empty()) {
    requeue_lost_redos(pid, put_back, records);
    meta = parts_.store.get_meta(pid);
  }
  std::string stage = current_of(meta);
  if (stage == "done") return;
  std::string status = status_in(meta, stage);

  if (status == "confirmed") {
    if (all_stages_confirmed(meta)) {
      parts_.store.update_meta(pid, [](Json& m) { m["current_stage"] = "done"; });
      log_line(P + " 所有阶段已确认，标记done");
      return;
    }
    const std::string first = first_unconfirmed(meta);
    // The stage keeps its own status: a waiting draft is confirmed below, not run again.
    parts_.store.update_meta(pid, [&](Json& m) { m["current_stage"] = first; });
    log_line(P + " 修正current_stage " + stage + "→" + first);
    stage = first;
    status = status_in(meta, first);
  }

  const bool known =
      stage == "setup" || std::find(STAGE_ORDER.begin(), STAGE_ORDER.end(), stage) != STAGE_ORDER.end();
  if (!known) {
    log_line(P + " 跳过非标准阶段: " + stage);
    return;
  }
  if (is_retired_stage(stage)) {
    log_line(P + " 自动跳过已废弃的storyboard_gen，推进到video_gen");
    parts_.store.update_meta(pid, [&stage](Json& m) {
      if (!m.contains("stage_status") || !m["stage_status"].is_object()) m["stage_status"] = Json::object();
      m["stage_status"][stage] = "confirmed";
      const std::string first = first_unconfirmed(m);
      if (first.empty()) {
        m["current_stage"] = "done";
      } else {
        m["current_stage"] = first;
        m["stage_status"][first] = "pending";
      }
    });
    return;
  }
  // A stage the user stopped by hand stays stopped: the user's word, not the recovery's.
  if (hand_stopped_in(parts_.store.get_meta(pid), stage)) {
    log_line(P + " 跳过 " + stage + "（用户已手动停止，保持停止）");
    records.push_back({pid, stage, "left_stopped"});
    return;
  }
  if (is_generation_stage(stage) && !engine_running()) {
    log_line(P + " 跳过 " + stage + "（ComfyUI离线）");
    return;
  }
  if (is_auto_running(pid)) {
    log_line(P + " 跳过（auto线程运行中）");
    return;
  }
  if (parts_.stage_state.stage_run_active(pid, stage)) {
    log_line(P + " 跳过（阶段运行中）");
    return;
  }

  if (status == "generating" || status == "self_checking") {
    reset_cut_short_run(pid, stage);
    status = "pending";
  }

  if (status == "awaiting_confirm") {
    if (settle_waiting_draft(pid, stage, records)) return;
    status = "pending";
  }
  if (status == "pending") {
    log_line(P + " 恢复运行 " + stage);
    try {
      parts_.stage_state.log_stage_status(pid, stage, std::string("🔄 ") + kServiceName + "重启恢复：继续运行此阶段");
    } catch (...) {
    }
    auto_run_next_stage(pid);
    records.push_back({pid, stage, "resumed"});
  }
}

void AutoRoad::reset_cut_short_run(const std::string& pid, const std::string& stage) {
  const std::string P = "[pipeline] recover: " + pid;
  if (is_generation_stage(stage)) {
    int64_t n = 0;
    for (const Json& a : parts_.library.list_assets_by_kind(pid, *generation_kind(stage))) {
      const std::string st = jstr(a, "state");
      if (st != STATE_QUEUED && st != STATE_GENERATING) continue;
      if (awaits_alignment(a)) continue;
      if (pipeline_detail::reset_unless_alive(parts_, clock_, pid, jstr(a, "asset_id"), {STATE_QUEUED, STATE_GENERATING},
                                Json{{"error", nullptr}}))
        ++n;
    }
    if (n > 0) log_line(P + " 重置 " + std::to_string(n) + " 个中断资产");
  }
  parts_.store.set_stage_status(pid, stage, "pending");
  log_line(P + " 重置 " + stage + " generating→pending");
}

bool AutoRoad::settle_waiting_draft(const std::string& pid, const std::string& stage,
                                    std::vector<RecoveryRecord>& records) {
  const std::string P = "[pipeline] recover: " + pid;
  const Json draft = parts_.neighbours.load_draft(pid, stage);
  // Assets of a generation stage not made yet (failed, or left waiting by a lost task): the
  // draft cannot be confirmed, the stage runs again for them.
  std::vector<Json> failed;
  int64_t unmade = 0;
  if (!draft.is_null() && is_generation_stage(stage))
    for (const Json& a : stage_assets(pid, stage)) {
      const std::string st = jstr(a, "state");
      if (st == STATE_FAILED) failed.push_back(a);
      else if (st != STATE_GENERATED && st != STATE_CONFIRMED) ++unmade;
    }
  if (draft.is_null()) {
    parts_.store.set_stage_status(pid, stage, "pending");
    return false;
  }
  if (!failed.empty() || unmade > 0) {
    if (!failed.empty())
      log_line("[pipeline] recover: " + pid + "/" + stage + " 有 " + std::to_string(failed.size()) +
               " 个failed资产，重置为pending");
    if (unmade > 0)
      log_line("[pipeline] recover: " + pid + "/" + stage + " 有 " + std::to_string(unmade) +
               " 个未生成资产，重置为pending");
    // A failed asset whose prompt the engine may hold finished keeps it: the stage's run fetches
    // its outputs before it sends anything.
    for (const Json& a : failed)
      if (pipeline_detail::recorded_prompt(a).empty())
        parts_.library.set_asset_state(pid, jstr(a, "asset_id"), STATE_PROMPT_READY,
                                       Json{{"task_id", nullptr}, {"error", nullptr}});
    parts_.store.set_stage_status(pid, stage, "pending");
    return false;
  }
  if (confirm_would_touch_later_work(pid, stage)) {
    // The user's word is needed: the draft stays waiting.
    log_line(P + " " + stage + " 草稿确认后会清空或标记后续已完成的内容，保留待确认，等待用户确认");
    try {
      parts_.stage_state.log_stage_status(
          pid, stage,
          std::string("🔄 ") + kServiceName + "重启恢复：此阶段的草稿确认后会清空或标记后续已完成的内容，未自动确认，请您确认后继续");
    } catch (...) {
    }
    records.push_back({pid, stage, "awaiting_user"});
    return true;
  }
  log_line(P + " 自动确认 " + stage + " 草稿");
  try {
    parts_.stage_state.log_stage_status(pid, stage,
                                        std::string("🔄 ") + kServiceName + "重启恢复：自动确认草稿，继续推进");
  } catch (...) {
  }
  parts_.neighbours.confirm_stage(pid, stage);
  records.push_back({pid, stage, "auto_confirmed"});
  return true;
}

Json AutoRoad::stage_assets(const std::string& pid, const std::string& stage) {
  const auto kind = generation_kind(stage);
  if (!kind) return Json::array();
  Json assets = parts_.library.list_assets_by_kind(pid, *kind);
  // Superseded clips of a shot do not count: only the newest one is the shot's.
  if (*kind == KIND_STORYBOARD_VIDEO) assets = latest_video_asset_per_shot(assets);
  return assets.is_array() ? assets : Json::array();
}

bool AutoRoad::confirm_would_touch_later_work(const std::string& pid, const std::string& stage) {
  try {
    return parts_.neighbours.confirm_holds_later_work(pid, stage);
  } catch (const std::exception& e) {
    // What it would take cannot be worked out: nobody is asked, so nothing is confirmed.
    log_line("[pipeline] recover: " + pid + "/" + stage + " 无法判断确认后的后续影响: " + e.what());
    return true;
  }
}

void AutoRoad::requeue_lost_redos(const std::string& pid, const std::vector<std::string>& stages,
                                  std::vector<RecoveryRecord>& records) {
  const std::string P = "[pipeline] recover: " + pid;
  for (const std::string& stage : stages) {
    if (!is_generation_stage(stage) || parts_.store.stage_status(pid, stage) != "awaiting_confirm") continue;
    if (parts_.stage_state.stage_run_active(pid, stage)) continue;
    if (!engine_running()) {
      log_line(P + " 跳过 " + stage + " 中断资产的重新排队（ComfyUI离线）");
      continue;
    }
    const std::string kind = *generation_kind(stage);
    // A result made while the program went down is confirmed as the automatic mode does.
    for (const Json& a : stage_assets(pid, stage))
      if (jstr(a, "state") == STATE_GENERATED) queue_.confirm_asset(pid, jstr(a, "asset_id"));
    const int64_t queued = queue_.batch_generate(pid, kind);
    int64_t left = 0;
    for (const Json& a : stage_assets(pid, stage)) {
      const std::string st = jstr(a, "state");
      if (st != STATE_CONFIRMED && st != STATE_QUEUED && st != STATE_GENERATING) ++left;
    }
    if (left > 0) {
      // Not every asset could go again: the stage waits for the user, with the reason on its cards.
      log_line(P + " " + stage + " 有 " + std::to_string(left) + " 个资产无法重新排队，保留待确认");
      continue;
    }
    // The stage stands as it did while its redo ran: confirmed, with the redo at work.
    parts_.store.set_stage_status(pid, stage, "confirmed");
    log_line(P + " 重新排队 " + stage + " 重启前中断的 " + std::to_string(queued) + " 个资产，阶段保持已确认");
    try {
      parts_.stage_state.log_stage_status(pid, stage,
                                          std::string("🔄 ") + kServiceName + "重启恢复：重启前中断的重做已重新排队");
    } catch (...) {
    }
    changes_.notify_change(pid);
    records.push_back({pid, stage, "requeued"});
  }
}

}  // namespace orvane::production
