// Repairs for what a restart leaves behind: the orphan clean-up (assets and stages whose
// task is gone; live tasks are kept) and the audit of confirmed generation stages against
// their assets.
#include <algorithm>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/shot_order.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/task_map.h"
#include "production/pipeline/task_reports.h"
#include "stages/stage_state.h"

namespace orvane::production {

namespace {

std::string pid_of(const Json& entry) { return entry.is_object() ? jstr(entry, "project_id") : py::str(entry); }

}  // namespace

int64_t AutoRoad::cleanup_orphan_assets() {
  // The engine's queue is only looked at: its prompts may belong to live tasks or to
  // other clients of the engine.
  try {
    const auto [running, pending] = pipeline_detail::engine_queue_counts(parts_.client, 3);
    if (running > 0 || pending > 0)
      log_line("[cleanup_orphan] ComfyUI有 " + std::to_string(running) + " 个运行中+ " + std::to_string(pending) +
               " 个待执行任务，不中断（可能属于仍在运行的任务）");
  } catch (const std::exception& e) {
    log_line(std::string("[cleanup_orphan] ComfyUI队列检查失败: ") + e.what());
  }

  // Live tasks, their projects' stages and assets.
  std::set<std::string> live_tasks;
  std::set<std::pair<std::string, std::string>> live_stages;
  std::set<AssetKey> live_assets;
  try {
    for (const TaskPtr& t : parts_.orchestrator.snapshot_tasks()) {
      if (!t->alive()) continue;
      live_tasks.insert(t->task_id());
      const Json& p = t->payload();
      const std::string pid = jstr(p, "_pid");
      live_stages.insert({pid, jstr(p, "_stage")});
      live_assets.insert({pid, jstr(p, "_asset_id")});
    }
    const size_t removed = parts_.orchestrator.remove_tasks([](const Task& t) { return !t.alive(); });
    // Entries of tasks that are gone go; the assets of the live ones keep their marks.
    auto gone = [&](const std::string& tid, const AssetKey& asset) {
      if (!live_tasks.count(tid)) return true;
      live_assets.insert(asset);
      return false;
    };
    const size_t unmapped = tasks_.drop_where(gone).size();
    reports_.keep_marks_of(live_assets);
    if (removed > 0 || unmapped > 0)
      log_line("[cleanup_orphan] 清除 orchestrator " + std::to_string(removed) + " 个任务 + _task_map " +
               std::to_string(unmapped) + " 个映射 + 队列 0 个");
  } catch (const std::exception& e) {
    log_line(std::string("[cleanup_orphan] 清除orchestrator失败: ") + e.what());
  }

  Json projects;
  try {
    projects = parts_.store.list_projects();
  } catch (const std::exception& e) {
    log_line(std::string("[cleanup_orphan] 无法列出项目: ") + e.what());
    return 0;
  }

  int64_t count = 0, waiting = 0;
  for (const Json& entry : projects) {
    const std::string pid = pid_of(entry);
    Json assets;
    try {
      assets = parts_.library.list_pipeline_assets(pid);
    } catch (const std::exception&) {
      continue;
    }
    for (const Json& a : assets) {
      const std::string st = jstr(a, "state");
      if (st != STATE_QUEUED && st != STATE_GENERATING) continue;
      // The engine has not answered yet: its prompt may still finish, the alignment decides.
      if (awaits_alignment(a)) {
        ++waiting;
        continue;
      }
      if (pipeline_detail::reset_unless_alive(parts_, clock_, pid, jstr(a, "asset_id"), {STATE_QUEUED, STATE_GENERATING},
                             Json{{"task_id", nullptr}, {"error", nullptr}}))
        ++count;
    }
  }
  if (waiting > 0)
    log_line("[cleanup_orphan] " + std::to_string(waiting) + " 个资产的 ComfyUI 任务可能仍在完成，留待 ComfyUI 可访问后对齐");
  for (const Json& entry : projects) {
    const std::string pid = pid_of(entry);
    Json meta;
    try {
      meta = parts_.store.get_meta(pid);
    } catch (const std::exception&) {
      continue;
    }
    const Json& status = jget(meta, "stage_status");
    for (const StageInfo& row : stage_table()) {
      if (!row.generation) continue;
      const std::string stage(row.name);
      const Json& s = jget(status, stage);
      if (s != Json("generating") && s != Json("self_checking")) continue;
      // A stage at work keeps its status: a live task of it, or its run still going.
      if (live_stages.count({pid, stage}) || parts_.stage_state.stage_run_active(pid, stage)) continue;
      parts_.store.set_stage_status(pid, stage, "pending");
      log_line("[cleanup_orphan] " + pid + " 重置阶段 " + stage + " " + s.get<std::string>() + "→pending");
    }
  }
  if (count > 0) log_line("[cleanup_orphan] 清理 " + std::to_string(count) + " 个孤儿资产 (queued/generating → prompt_ready)");
  return count;
}

std::vector<AuditIssue> AutoRoad::audit_asset_consistency(const std::string& pid, bool auto_fix) {
  std::vector<AuditIssue> issues;
  Json entries = Json::array();
  if (!pid.empty()) {
    try {
      entries.push_back(parts_.store.get_meta(pid));
    } catch (const std::exception& e) {
      log_line("[audit] 无法获取项目 " + pid + ": " + e.what());
      return issues;
    }
  } else {
    try {
      entries = parts_.store.list_projects();
    } catch (const std::exception& e) {
      log_line(std::string("[audit] 无法列出项目: ") + e.what());
      return issues;
    }
  }
  for (Json entry : entries) {
    if (entry.is_object() && !entry.contains("stage_status")) {
      try {
        entry = parts_.store.get_meta(jstr(entry, "project_id"));
      } catch (const std::exception&) {
        continue;
      }
    }
    if (!entry.is_object() || !entry.contains("project_id")) continue;
    const std::string project = py::str(entry["project_id"]);
    bool moved = false;
    for (const StageInfo& row : stage_table()) {
      if (!row.generation) continue;
      const std::string stage(row.name);
      const std::string kind = *generation_kind(stage);
      if (jget(jget(entry, "stage_status"), stage) != Json("confirmed")) continue;
      Json assets;
      try {
        assets = parts_.library.list_assets_by_kind(project, kind);
      } catch (const std::exception&) {
        continue;
      }
      // Superseded clips of a shot do not count: only the newest one is the shot's.
      if (kind == KIND_STORYBOARD_VIDEO) assets = latest_video_asset_per_shot(assets);
      if (!assets.is_array() || assets.empty()) continue;
      std::vector<std::pair<std::string, int64_t>> counts;
      int64_t open = 0;
      for (const Json& a : assets) {
        if (jget(a, "state") == Json(STATE_CONFIRMED)) continue;
        ++open;
        const std::string st = py::str(jget(a, "state"));
        auto c = std::find_if(counts.begin(), counts.end(), [&](const auto& x) { return x.first == st; });
        if (c == counts.end()) counts.emplace_back(st, 1);
        else ++c->second;
      }
      if (open == 0) continue;
      std::string per_state = "{";
      for (size_t i = 0; i < counts.size(); ++i)
        per_state += (i ? ", " : "") + py::repr_str(counts[i].first) + ": " + std::to_string(counts[i].second);
      per_state += "}";
      AuditIssue issue{project, stage,
                       stage + ": 阶段=confirmed 但有 " + std::to_string(open) + " 个资产未完成 (" + per_state + ")",
                       false};
      if (auto_fix) {
        if (!entry.contains("stage_status") || !entry["stage_status"].is_object())
          entry["stage_status"] = Json::object();
        entry["stage_status"][stage] = "awaiting_confirm";
        parts_.store.set_stage_status(project, stage, "awaiting_confirm");
        if (jget(entry, "current_stage") == Json("done")) {
          entry["current_stage"] = stage;
          moved = true;
        }
        issue.fixed = true;
      }
      issues.push_back(std::move(issue));
    }
    if (moved) {
      const Json current = entry["current_stage"];
      parts_.store.update_meta(project, [&](Json& meta) { meta["current_stage"] = current; });
    }
  }
  return issues;
}

}  // namespace orvane::production
