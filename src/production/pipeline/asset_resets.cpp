// Taking generation work back: stopping one asset (its own task only), resetting a kind (all
// of it, or its interrupted assets), redoing an asset (a view crop through its sheet), and
// the forced reset of one project's task state with the outputs of finished tasks rescued
// first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_params.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/asset_resets.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/pipeline_media.h"
#include "production/pipeline/task_map.h"
#include "production/pipeline/task_reports.h"

namespace orvane::production {

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

Json extra_of(const Json& asset) {
  const Json& e = jget(asset, "extra");
  return truthy(e) && e.is_object() ? e : Json::object();
}

bool is_crop(const Json& asset) { return truthy(jget(extra_of(asset), "is_view_crop")); }

const char* const kRedoStopped = "重做已停止，已保留原有结果";

const std::set<std::string> kSixStates = {STATE_CONFIRMED, STATE_GENERATED, STATE_FAILED,
                                          STATE_QUEUED,    STATE_GENERATING, STATE_PROMPT_READY};

}  // namespace

AssetResets::AssetResets(PipelineBase base, TaskMap& tasks, AssetQueue& queue, TaskReports& reports,
                         PipelineChanges& changes, Clock& clock)
    : parts_(base), tasks_(tasks), queue_(queue), reports_(reports), changes_(changes), clock_(clock) {}

// --- stop one asset ----------------------------------------------------------------------

Json AssetResets::stop_asset(const std::string& pid, const std::string& asset_id) {
  const std::optional<Json> asset = parts_.library.get_asset(pid, asset_id);
  if (!asset) return Json{{"ok", false}, {"error", "资产不存在"}};
  const std::string state = py::str(jget(*asset, "state"));
  if (state != STATE_QUEUED && state != STATE_GENERATING)
    return Json{{"ok", false}, {"error", "资产当前状态为「" + asset_state_label(state) + "」，无法停止"}};

  const Json& tid_v = jget(*asset, "task_id");
  const std::string task_id = tid_v.is_string() ? tid_v.get<std::string>() : "";
  bool interrupted = false, cancelled = false, found = false;
  // A prompt that finished comes home as the asset's media, as the stage's stop leaves it: its
  // download is not ended and its record is not reset.
  if (!task_id.empty())
    if (const TaskPtr task = parts_.orchestrator.get_task(task_id);
        task && task->status() == "done" && (task->alive() || reports_.is_asset_in_flight(pid, asset_id))) {
      log_line("[stop_asset] " + pid + "/" + asset_id + ": 任务 " + task_id + " 已在 ComfyUI 完成，结果下载中，保留结果");
      changes_.notify_change(pid);
      return Json{{"ok", true}, {"interrupted_comfyui", false}, {"cancelled_task", false}, {"state", state}};
    }
  if (!task_id.empty()) {
    if (const TaskPtr task = parts_.orchestrator.get_task(task_id)) {
      found = true;
      // A running task's own prompt is interrupted (only while the engine runs it) and taken
      // out of the queue; its engine call also sees the cancel. A queued task is skipped by the
      // worker.
      const std::optional<std::string> was = parts_.orchestrator.cancel_task(task_id, "用户停止生成，任务已取消");
      if (was) {
        cancelled = true;
        const std::string prompt = task->engine_prompt();
        if (*was == "running" && !prompt.empty()) {
          try {
            parts_.client.interrupt_prompt(prompt, &interrupted);
            parts_.client.delete_queued(prompt);
          } catch (const std::exception& e) {
            log_line(std::string("[stop_asset] 中断ComfyUI失败: ") + e.what());
          }
        }
      }
    }
    tasks_.erase(task_id);
  }
  if (!found && state == STATE_GENERATING)
    log_line("[stop_asset] task_id=" + (task_id.empty() ? std::string("None") : task_id) +
             " 在orchestrator中不存在（可能崩溃后丢失），资产为generating，不中断ComfyUI（无法确认正在运行的是本任务）");

  // Only the record of the task stopped here is reset: a result that arrived meanwhile stays,
  // while the failure of the stopped run (the interruption itself) is the stop's own.
  const std::string stamp = pipeline_detail::stamp(clock_);
  std::string final_state;
  const bool reset = parts_.library.edit_pipeline_asset(pid, asset_id, [&](Json& r) {
    final_state = py::str(jget(r, "state"));
    if (jget(r, "task_id") != tid_v ||
        (final_state != STATE_QUEUED && final_state != STATE_GENERATING && final_state != STATE_FAILED))
      return false;
    // A stopped redo leaves the made asset as it was.
    if (AssetLibrary::put_back_redone(r, kRedoStopped)) {
      final_state = py::str(jget(r, "state"));
      return true;
    }
    r["state"] = STATE_PROMPT_READY;
    r["task_id"] = nullptr;
    r["error"] = nullptr;
    r["updated_at"] = stamp;
    final_state = STATE_PROMPT_READY;
    return true;
  });
  if (reset) reports_.forget_asset_marks(pid, asset_id);
  else
    log_line("[stop_asset] " + pid + "/" + asset_id + ": 记录已不属于任务 " + (task_id.empty() ? "None" : task_id) +
             "，保持 " + final_state);

  if (interrupted && !parts_.orchestrator.is_busy()) {
    const double start = clock_.now();
    bool stopped = false;
    while (clock_.now() - start < 15) {
      try {
        const auto [running, pending] = pipeline_detail::engine_queue_counts(parts_.client, 3);
        if (running == 0 && pending == 0) {
          log_line("[stop_asset] ComfyUI队列已清空，等待" + py::fixed(clock_.now() - start, 1) + "s");
          stopped = true;
          break;
        }
        log_line("[stop_asset] 等待ComfyUI停止... running=" + std::to_string(running) +
                 ", pending=" + std::to_string(pending));
      } catch (const std::exception& e) {
        log_line(std::string("[stop_asset] 等待ComfyUI停止时查询失败: ") + e.what());
      }
      clock_.sleep(2);
    }
    if (stopped) {
      try {
        parts_.client.free_memory(false, true, 15);
        log_line("[stop_asset] 内存已释放（unload_models=False，不卸载模型）");
      } catch (const std::exception& e) {
        log_line(std::string("[stop_asset] 内存释放失败（不影响停止流程）: ") + e.what());
      }
    } else {
      log_line("[stop_asset] 警告: 等待" + py::fixed(clock_.now() - start, 1) + "s后ComfyUI仍未停止，跳过显存释放以避免崩溃");
    }
  }
  changes_.notify_change(pid);
  log_line("[stop_asset] " + pid + "/" + asset_id + ": 已停止 (interrupted_comfyui=" + py_bool(interrupted) +
           ", cancelled_task=" + py_bool(cancelled) + ")");
  return Json{{"ok", true}, {"interrupted_comfyui", interrupted}, {"cancelled_task", cancelled}, {"state", final_state}};
}

// --- reset a kind ----------------------------------------------------------------------------

int64_t AssetResets::reset_all_assets(const std::string& pid, const std::string& kind) {
  int64_t reset_count = 0, view_crop_deleted = 0;
  std::set<std::string> sheets;
  if (kind == KIND_CHARACTER_IMAGE)
    for (const Json& a : parts_.library.list_assets_by_kind(pid, kind))
      if (kSixStates.count(jstr(a, "state")) && jstr(a, "view").empty() && !jstr(a, "asset_id").empty())
        sheets.insert(jstr(a, "asset_id"));

  // The assets put back are written together, once.
  AssetIndexStore::WriteHold hold(parts_.library.index(), pid);
  for (const Json& a : parts_.library.list_assets_by_kind(pid, kind)) {
    const std::string aid = jstr(a, "asset_id");
    const Json extra = extra_of(a);
    if (truthy(jget(extra, "is_view_crop")) && sheets.count(jstr(extra, "parent_asset_id"))) {
      pipeline_detail::remove_project_file(parts_.library, pid, jget(a, "media_path"));
      parts_.library.delete_asset(pid, aid);
      ++view_crop_deleted;
      continue;
    }
    if (!kSixStates.count(jstr(a, "state"))) continue;
    // A finished prompt's output on its way home is the asset's new result.
    if ((jstr(a, "state") == STATE_QUEUED || jstr(a, "state") == STATE_GENERATING) &&
        parts_.library.is_task_alive(jstr(a, "task_id")))
      continue;
    pipeline_detail::remove_project_file(parts_.library, pid, jget(a, "media_path"));
    parts_.library.set_asset_state(pid, aid, STATE_PROMPT_READY,
                                   Json{{"error", nullptr}, {"media_path", nullptr}, {"media_url", nullptr}});
    ++reset_count;
  }
  hold.commit();
  if (view_crop_deleted > 0) {
    try {
      const std::filesystem::path images = parts_.library.project_assets_dir(pid) / "pipeline" / KIND_CHARACTER_IMAGE;
      const std::filesystem::path crops = images / "view_crops";
      std::error_code ec;
      if (std::filesystem::is_directory(images, ec) && std::filesystem::is_directory(crops, ec)) {
        std::filesystem::remove_all(crops, ec);
        log_line("[pipeline] reset_all_assets: 已清理视角裁剪缓存 " + path_str(crops));
      }
    } catch (const std::exception& e) {
      log_line(std::string("[pipeline] 清理 view_crops 目录失败: ") + e.what());
    }
  }
  if (reset_count > 0 || view_crop_deleted > 0) {
    changes_.notify_change(pid);
    log_line("[pipeline] reset_all_assets: 重置 " + std::to_string(reset_count) + " 个原始资产，级联删除 " +
             std::to_string(view_crop_deleted) + " 个视角子资产");
  }
  return reset_count;
}

// --- redo ------------------------------------------------------------------------------------

std::optional<std::string> AssetResets::redo_asset(const std::string& pid, const std::string& asset_id_in,
                                                bool keep_seed, const std::optional<std::string>& instruction,
                                                const StatusFn& on_status) {
  std::string asset_id = asset_id_in;
  std::optional<Json> asset = parts_.library.get_asset(pid, asset_id);
  if (asset && is_crop(*asset)) {
    const std::string parent = jstr(extra_of(*asset), "parent_asset_id");
    // A crop whose sheet is gone is an orphan too.
    if (!parent.empty() && parts_.library.get_asset(pid, parent)) {
      log_line("[pipeline] redo_asset: " + asset_id + " 是视角子资产，改为重做父原图 " + parent);
      asset_id = parent;
      asset = parts_.library.get_asset(pid, asset_id);
      if (on_status) {
        const std::string text = "检测到是视角裁剪图，已切换为重做原始三视图";
        try {
          on_status(text);
        } catch (const std::exception&) {
          on_status(dump_stream(Json{{"message", text}}));
        }
      }
    } else {
      log_line("[pipeline] redo_asset: " + asset_id + " 是孤儿视角子资产，直接删除");
      parts_.library.delete_asset(pid, asset_id);
      return std::nullopt;
    }
  }
  // The prompt is rewritten before anything is cut: a failed rewrite leaves the sheet whole.
  if (instruction && !instruction->empty() && asset) {
    parts_.neighbours.revise_asset_prompts(pid, jstr(*asset, "kind"), *instruction, {asset_id}, on_status);
    parts_.library.update_asset_fields(pid, asset_id, Json{{"extra", Json{{"user_revised", true}}}});
    log_line("[pipeline] redo_asset: 已标记 user_revised=True（跳过角色特征注入）: " + asset_id);
  } else if (asset && truthy(jget(extra_of(*asset), "user_revised"))) {
    parts_.library.update_asset_fields(pid, asset_id, Json{{"extra", Json{{"user_revised", false}}}});
    log_line("[pipeline] redo_asset: 已清除 user_revised 标记（恢复正常注入）: " + asset_id);
  }
  // A task still queued or running would deliver the old result onto the redone asset.
  if (asset) {
    const std::optional<Json> now_rec = parts_.library.get_asset(pid, asset_id);
    const std::string st = now_rec ? jstr(*now_rec, "state") : "";
    if (st == STATE_QUEUED || st == STATE_GENERATING) stop_asset(pid, asset_id);
  }
  // A made sheet keeps its views until its new image lands; other sheets lose theirs now.
  if (const std::optional<Json> now_rec = parts_.library.get_asset(pid, asset_id);
      now_rec && jstr(*now_rec, "kind") == KIND_CHARACTER_IMAGE && jstr(*now_rec, "view").empty()) {
    const std::string st = jstr(*now_rec, "state");
    const bool made = (st == STATE_GENERATED || st == STATE_CONFIRMED) && !jstr(*now_rec, "media_path").empty();
    if (!made) queue_.cascade_delete_view_crops(pid, asset_id);
  }
  // The made media stays until the new one has arrived; a redo that fails, is stopped or
  // refused puts it back.
  parts_.library.redo_asset(pid, asset_id, keep_seed, true);
  changes_.notify_change(pid);
  std::optional<std::string> task;
  try {
    task = queue_.queue_asset_generation(pid, asset_id);
  } catch (...) {
    put_back_redone(pid, asset_id, "重做未能开始", true);
    throw;
  }
  // (a redo that waits for its inputs stays waiting)
  if (!task) put_back_redone(pid, asset_id, "", false);
  return task;
}

bool AssetResets::put_back_redone(const std::string& pid, const std::string& asset_id, const std::string& why,
                                  bool waiting_too) {
  const bool back = parts_.library.edit_pipeline_asset(pid, asset_id, [&](Json& r) {
    const std::string st = jstr(r, "state");
    if (st != STATE_FAILED && !(waiting_too && st == STATE_PROMPT_READY)) return false;
    const std::string told = !why.empty() ? why : !jstr(r, "error").empty() ? jstr(r, "error") : "重做未能开始";
    return AssetLibrary::put_back_redone(r, told);
  });
  if (back) {
    log_line("[pipeline] redo_asset: " + pid + "/" + asset_id + " 重做未完成，保留原有结果");
    changes_.notify_change(pid);
  }
  return back;
}

// --- the end of a project's work ----------------------------------------------------------------

Json AssetResets::end_project_work(const std::string& pid, const std::string& reason) {
  reports_.stop_retry_threads(pid);
  // The prompts its live tasks named: a task cancelled now may still have one on the engine,
  // or one on its way there.
  std::vector<std::string> prompts;
  for (const TaskPtr& t : parts_.orchestrator.snapshot_tasks()) {
    if (jget(t->payload(), "_pid") != Json(pid)) continue;
    const std::string st = t->status();
    if (st != "queued" && st != "running") continue;
    if (const std::string p = t->engine_prompt(); !p.empty()) prompts.push_back(p);
  }
  const Json cancelled = parts_.orchestrator.cancel_tasks(pid, std::nullopt, reason);
  for (const std::string& p : prompts) parts_.client.end_prompt(p);
  tasks_.drop_where([&](const std::string&, const AssetKey& key) { return key.first == pid; });
  log_line("[pipeline] 项目 " + pid + " 的任务已全部停止（取消 " + py::str(jget(cancelled, "cancelled")) +
           " 个，ComfyUI 任务 " + std::to_string(prompts.size()) + " 个）");
  Json out = Json::object();
  out["cancelled"] = jget(cancelled, "cancelled");
  out["prompts"] = prompts.size();
  return out;
}

// --- forced reset of one project's task state ----------------------------------------------------

Json AssetResets::force_reset_stage_tasks(const std::string& pid, const std::string& kind, const std::string& reason) {
  Json result = Json::object();
  result["retry_threads_remaining"] = 0;
  result["retry_threads_exited"] = 0;
  result["orchestrator_reset"] = Json{{"cleared_tasks", 0}, {"cleared_queue", 0}, {"cancelled_running", 0}};
  result["task_map_cleared"] = 0;

  // Only the stage's own retries, tasks and bookkeeping: other stages of the project go on.
  const std::optional<std::string> stage = stage_of_kind(kind);
  reports_.stop_retry_threads(pid, stage);
  const auto [remaining, exited] = reports_.wait_retry_threads_exit(pid, 6.0, stage);
  result["retry_threads_remaining"] = remaining;
  result["retry_threads_exited"] = exited;
  std::set<std::string> stage_assets;
  if (stage)
    for (auto stage_kind : find_stage(*stage)->kinds) {
      try {
        for (const Json& a : parts_.library.list_assets_by_kind(pid, std::string(stage_kind)))
          stage_assets.insert(jstr(a, "asset_id"));
      } catch (const std::exception& e) {
        log_line(std::string("[force_reset_stage_tasks] 列出资产失败: ") + e.what());
      }
    }
  auto of_stage = [&](const Json& payload) { return !stage || payload_of_stage(payload, *stage, stage_assets); };
  // A finished prompt's output still downloading comes home: its task stays alive until it
  // has, and keeps its asset through the reset.
  std::set<std::string> project_tasks;
  try {
    std::vector<TaskPtr> finished;
    for (const TaskPtr& t : parts_.orchestrator.snapshot_tasks()) {
      if (jget(t->payload(), "_pid") != Json(pid) || !of_stage(t->payload())) continue;
      // (a report still taking in its result keeps its marks)
      if ((t->status() == "done" || t->status() == "failed") && t->alive()) continue;
      project_tasks.insert(t->task_id());
      // A task whose report is still being handled takes in its own result.
      if (t->status() == "done" && truthy(t->result()) && !t->alive()) finished.push_back(t);
    }
    if (!finished.empty())
      log_line("[force_reset_stage_tasks] 发现 " + std::to_string(finished.size()) + " 个已完成但未处理的任务，先下载文件");
    // The assets brought home go to disk together, before the reset goes on.
    AssetIndexStore::WriteHold hold(parts_.library.index(), pid);
    for (const TaskPtr& t : finished) {
      try {
        const Json& payload = t->payload();
        const std::string aid = jstr(payload, "_asset_id");
        if (aid.empty()) continue;
        const std::optional<Json> asset = parts_.library.get_asset(pid, aid);
        if (!asset) continue;
        // Only the record's own task: a task it no longer runs under (a redo, a newer prompt)
        // brings nothing onto it.
        if (jget(*asset, "task_id") != Json(t->task_id())) {
          log_line("[force_reset_stage_tasks] 任务 " + t->task_id() + " 已不是资产 " + aid + " 的当前任务，不取回其产物");
          continue;
        }
        const std::string st = jstr(*asset, "state");
        if (st != STATE_QUEUED && st != STATE_GENERATING && st != STATE_FAILED) continue;
        const Json res = t->result();
        Json files = jget(res, "files");
        // A run that left its outputs to its report: they are listed now, the read bounded.
        if (!files.is_array() && !jstr(res, "prompt_id").empty()) {
          const double until = io_clock().steady() + 5;
          try {
            files = reports_.list_outputs(jstr(res, "prompt_id"),
                                          [until] { return io_clock().steady() >= until; });
          } catch (const std::exception& e) {
            log_line("[force_reset_stage_tasks] 读取任务 " + t->task_id() + " 的产物失败: " + e.what());
          }
        }
        if (!files.is_array() || files.empty()) {
          log_line("[force_reset_stage_tasks] 任务 " + t->task_id() + " 无输出文件，跳过");
          continue;
        }
        const std::string asset_kind = jstr(*asset, "kind");
        const Json chosen = TaskReports::choose_output(files, asset_kind);
        const std::string media_type = jstr(chosen, "type");
        const std::string url = reports_.output_url(chosen);
        const LandFn land = TaskReports::made_by_task(t->task_id(), media_type,
                                                      payload.contains("seed") ? payload["seed"] : Json(),
                                                      pipeline_detail::stamp(clock_));
        const SavedMedia saved =
            url.empty() ? SavedMedia{std::nullopt, "产物文件名无效: " + py::str(jget(chosen, "filename"))}
                        : parts_.library.save_media_from_url(pid, aid, url, media_type, asset_kind, nullptr,
                                                             std::nullopt, land);
        if (saved.error) {
          log_line("[force_reset_stage_tasks] 下载失败 " + aid + ": " + *saved.error);
          continue;
        }
        const std::string local = saved.path.value_or("");
        // The next clip of the chain starts from this one's tail frame.
        if (asset_kind == KIND_STORYBOARD_VIDEO && media_type == "video" && !local.empty()) {
          const auto [w, h] = queue_.get_project_resolution(pid);
          extract_video_last_frame(path_from(local), queue_.tail_frame_path(pid, aid), w, h);
        }
        log_line("[force_reset_stage_tasks] ✅ 已下载 " + aid + " → 待确认");
      } catch (const std::exception& e) {
        log_line(std::string("[force_reset_stage_tasks] 处理已完成任务失败: ") + e.what());
      }
    }
    hold.commit();
  } catch (const std::exception& e) {
    log_line(std::string("[force_reset_stage_tasks] 检查已完成任务失败: ") + e.what());
  }

  try {
    result["orchestrator_reset"] =
        parts_.orchestrator.force_reset_all(reason.empty() ? "force_reset_stage_tasks(" + kind + ")" : reason, pid, stage,
                                            stage_assets);
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] force_reset_stage_tasks: orchestrator.force_reset_all 失败: ") + e.what());
  }

  const std::vector<std::string> dropped =
      tasks_.drop_where([&](const std::string& tid, const AssetKey& asset) {
        const bool mine = !stage || project_tasks.count(tid) || stage_assets.count(asset.second);
        return asset.first == pid && mine;
      });
  const int64_t map_cleared = static_cast<int64_t>(dropped.size());
  for (const std::string& tid : dropped)
    if (const TaskPtr t = parts_.orchestrator.get_task(tid); !t || !t->alive()) project_tasks.insert(tid);
  result["task_map_cleared"] = map_cleared;
  reports_.forget_project_marks(
      pid, [&](const std::string& aid) { return !stage || stage_assets.count(aid) > 0; }, project_tasks);
  reports_.clear_retry_stop_flag(pid, stage);
  log_line("[pipeline] force_reset_stage_tasks: " + pid + "/" + kind + " 完成 (重试线程 退出" + std::to_string(exited) +
           "/剩余" + std::to_string(remaining) + ", orchestrator 清" +
           py::str(jget(result["orchestrator_reset"], "cleared_tasks")) + "任务, _task_map 清" +
           std::to_string(map_cleared) + "映射)");
  return result;
}

// --- reset of a kind's interrupted assets ---------------------------------------------------------

int64_t AssetResets::reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live) {
  int64_t count = 0;
  AssetIndexStore::WriteHold hold(parts_.library.index(), pid);
  for (const Json& a : parts_.library.list_assets_by_kind(pid, kind)) {
    const std::string st = jstr(a, "state");
    if (st != STATE_QUEUED && st != STATE_GENERATING && st != STATE_FAILED) continue;
    // A report or retry under way keeps its asset when asked; a task still alive (its result
    // may be downloading) always does.
    if (keep_live && reports_.is_asset_in_flight(pid, jstr(a, "asset_id"))) continue;
    if (pipeline_detail::reset_unless_alive(parts_, clock_, pid, jstr(a, "asset_id"), {STATE_QUEUED, STATE_GENERATING, STATE_FAILED},
                           Json{{"error", nullptr}, {"task_id", nullptr}}, true))
      ++count;
  }
  hold.commit();
  if (count > 0) {
    changes_.notify_change(pid);
    // Only the draft of the stage that owns the kind: other stages' drafts are the user's.
    if (const auto stage = stage_of_kind(kind)) {
      try {
        const std::filesystem::path draft = parts_.store.draft_path(pid, *stage);
        std::error_code ec;
        if (std::filesystem::is_regular_file(draft, ec)) {
          if (!std::filesystem::remove(draft, ec) && ec) throw OSError(ec.message());
          log_line("[reset_interrupted_assets] 清理草稿缓存: " + path_str(draft.filename()));
        }
      } catch (const std::exception& e) {
        log_line(std::string("[reset_interrupted_assets] 清理草稿缓存失败: ") + e.what());
      }
    }
  }
  return count;
}

}  // namespace orvane::production
