// The start-up alignment of the assets a former run left queued or generating with the engine's
// history and queue (with its follow-up thread while the engine does not answer), the finished
// prompts of failed assets taken up, and the media a cut-short regeneration kept aside put back.
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/auto_road_detail.h"
#include "production/pipeline/kept_media.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/task_map.h"
#include "production/pipeline/task_reports.h"
#include "stages/stage_state.h"

namespace orvane::production {

using namespace auto_road_detail;

namespace {

// Prompt ids the engine's /queue lists as running or pending; raises without a JSON answer.
std::set<std::string> queued_prompts(const engine::HttpResponse& r) {
  // Throwing here, instead of returning an empty set, matters to the alignment: with no queued
  // prompts, an asset whose prompt is still running would be judged lost and reset. Both callers
  // catch it and leave the alignment for a later try.
  if (r.status != 200) throw RuntimeError("/queue 返回 " + std::to_string(r.status));
  const Json q = parse_json(r.body);
  std::set<std::string> out;
  for (const char* key : {"queue_running", "queue_pending"}) {
    const Json& list = jget(q, key);
    if (!list.is_array()) continue;
    // The prompt id is the second element of an entry: [4, "p-1", {}] adds "p-1". An entry of
    // another shape is passed over without failing the whole answer.
    for (const Json& item : list)
      if (item.is_array() && item.size() > 1 && item[1].is_string()) out.insert(item[1].get<std::string>());
  }
  return out;
}

// The task named no prompt: it never went out to the engine.
const char* const kNotSentReason = "程序重启前这个生成任务还没有提交到 ComfyUI，已重置为待生成，请重新生成";
// It named one, and the engine has it neither queued nor finished.
const char* const kLostReason = "程序重启前的生成任务已丢失（ComfyUI 中没有这个任务），已重置为待生成，请重新生成";
const char* const kNoOutputReason = "程序重启前 ComfyUI 任务已结束但没有产物，已重置为待生成，请重新生成";

}  // namespace

// Asks KeptMedia for the stages of a project that still hold media set aside, and restores them
// one by one. The outer try ends the pass when the projects cannot be listed; the inner one
// confines a failure to its project, so the others are still handled.
int64_t AutoRoad::restore_left_over_media() {
  Json projects;
  try {
    projects = parts_.store.list_projects();
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] 无法列出项目，未恢复保留的原有资产: ") + e.what());
    return 0;
  }
  int64_t back = 0;
  for (const Json& summary : projects) {
    const std::string pid = jstr(summary, "project_id");
    try {
      for (const std::string& stage : KeptMedia::left_over(parts_.library, pid)) {
        if (parts_.stage_state.stage_run_active(pid, stage)) continue;
        const int64_t n = KeptMedia(parts_.library, parts_.store, pid, stage).restore();
        log_line("[pipeline] " + pid + "/" + stage + ": 重新生成未完成即中断，已恢复 " + std::to_string(n) +
                 " 个原有资产");
        if (n > 0) {
          // The status line is a courtesy: if it cannot be written, the change notice and the
          // count below still go ahead.
          try {
            parts_.stage_state.log_stage_status(pid, stage,
                                                std::string("🔄 ") + kServiceName + "重启恢复：重新生成中断，已恢复 " +
                                                    std::to_string(n) + " 个原有资产");
          } catch (...) {
          }
          changes_.notify_change(pid);
        }
        back += n;
      }
    } catch (const std::exception& e) {
      log_line("[pipeline] " + pid + ": 恢复保留的原有资产失败（继续处理其他项目）: " + e.what());
    }
  }
  return back;
}

int64_t AutoRoad::sync_task_status_with_comfyui() {
  // The kept old images come back only after the recorded prompts were followed: a record that
  // still follows one waits for it.
  struct RestoreAfter {
    AutoRoad& road;
    // As a local's destructor this runs on all three returns below, after the return value has
    // been worked out. The media therefore comes back even when the engine is offline, and the
    // number restored is not part of what the caller gets.
    ~RestoreAfter() { road.restore_left_over_media(); }
  } restore_after{*this};
  Json history;
  std::set<std::string> on_engine;
  try {
    // The queue first: a prompt leaves it only for the history, so none falls between the reads.
    const engine::HttpResponse q = parts_.client.transport().get("/queue", 10);
    const engine::HttpResponse r = parts_.client.transport().get("/history", 10);
    if (r.status != 200) {
      log_line("[sync] ComfyUI /history 返回 " + std::to_string(r.status) + "，跳过同步");
      follow_up_alignment();
      return 0;
    }
    history = parse_json(r.body);
    // A null answer is read as an empty history, so a recorded prompt then counts as known only if
    // the queue lists it.
    if (!truthy(history)) history = Json::object();
    // Parsed inside the try so that a bad /queue answer also leads to the follow-up thread, with
    // aligned_ still false.
    on_engine = queued_prompts(q);
  } catch (const std::exception& e) {
    log_line(std::string("[sync] ComfyUI 离线或 /history 请求失败: ") + e.what());
    follow_up_alignment();
    return 0;
  }
  // Set once both answers have been read and before an asset is judged. From here
  // awaits_alignment() is false for every asset, so nothing is held back for a later alignment.
  aligned_ = true;
  // Both passes lock align_mu_ themselves, and it is not recursive, so this method must call them
  // without holding it.
  const int64_t aligned = align_orphaned_assets(history, on_engine);
  return aligned + fetch_finished_of_failed(history);
}

template <class Fn>
void AutoRoad::for_each_pipeline_asset(Fn&& fn) {
  for (const Json& summary : parts_.store.list_projects()) {
    const std::string pid = jstr(summary, "project_id");
    Json assets;
    try {
      assets = parts_.library.list_pipeline_assets(pid);
    } catch (const std::exception&) {
      // A project whose assets cannot be listed is skipped. An exception from `fn` is not caught
      // here: it ends the walk over the remaining projects and reaches the caller.
      continue;
    }
    // The tasks following prompts run once every asset of the project has its verdict: none
    // ends (and settles its stage) while another asset still waits for one.
    HeldFollows follows{*this, pid, {}};
    // What the pass puts back in the project is written once, at its end.
    AssetIndexStore::WriteHold hold(parts_.library.index(), pid);
    for (const Json& a : assets) fn(pid, a, follows.tasks);
    // The order of the two locals matters: `hold` is declared after `follows`, so it is committed
    // and destroyed first, and the tasks are enqueued after that. Declared the other way round, a
    // worker could start on a task while the write hold was still open.
    hold.commit();
  }
}

// Runs on the exception path too: tasks gathered before a throw are still enqueued, since their
// asset records already name them. The project gets one change notice for the whole batch, and
// errors are logged here because a destructor must not let them out.
AutoRoad::HeldFollows::~HeldFollows() {
  if (tasks.empty()) return;
  try {
    for (const TaskPtr& t : tasks) road.parts_.orchestrator.enqueue_task(t);
    road.changes_.notify_change(pid);
  } catch (const std::exception& e) {
    log_line("[sync] " + pid + ": 跟进任务提交异常: " + e.what());
  }
}

// Gives each leftover asset one of two verdicts. An empty `reason` means its prompt can still
// deliver, and a new task follows it; otherwise the asset goes back to prompt_ready with the
// reason stored as its error. An exception ends the pass, but the count keeps what was done before
// it.
int64_t AutoRoad::align_orphaned_assets(const Json& history, const std::set<std::string>& on_engine) {
  // One alignment at a time: the start-up thread, the recovery and the follow-up may meet.
  std::lock_guard<std::mutex> serial(align_mu_);
  int64_t count = 0;
  try {
    for_each_pipeline_asset([&](const std::string& pid, const Json& a, std::vector<TaskPtr>& follows) {
      const std::string state = jstr(a, "state");
      if (state != STATE_QUEUED && state != STATE_GENERATING) return;
      const std::string aid = jstr(a, "asset_id");
      const std::string tid = jstr(a, "task_id");
      // A task of this program run (known, mapped or with its report being handled) is its own.
      if (!tid.empty() && (parts_.orchestrator.get_task(tid) || tasks_.find(tid))) return;
      if (reports_.is_asset_in_flight(pid, aid)) return;
      const std::string prompt = followable_prompt(a);
      const Json* entry = !prompt.empty() && history.is_object() && history.contains(prompt) ? &history[prompt] : nullptr;
      std::string reason;
      if (entry) {
        const Json& st = jget(*entry, "status");
        const bool ended = jget(st, "completed") == Json(true) || jstr(st, "status_str") == "error";
        // Only an ended prompt without outputs is given up. Status "error" with empty outputs
        // resets the asset; "error" with some outputs leaves `reason` empty, so the result is
        // fetched; an entry not yet ended is followed as well.
        if (!truthy(jget(*entry, "outputs")) && ended) reason = kNoOutputReason;
      } else if (prompt.empty()) {
        reason = kNotSentReason;
      } else if (!on_engine.count(prompt)) {
        reason = kLostReason;
      }
      if (reason.empty()) {
        if (!follow_engine_prompt(pid, a, prompt, false, follows)) return;
        ++count;
        log_line("[sync] " + pid + "/" + aid + ": " + state + " → 跟进 ComfyUI 任务 " + prompt +
                 (entry ? "（已完成，取回产物）" : "（仍在排队或运行）"));
        return;
      }
      const std::string stamp = pipeline_detail::stamp(clock_);
      const bool changed = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
        const Json& s_now = jget(r, "state");
        // `a` is a copy from the listing, so state and task id are checked again on the record
        // itself. If a redo has meanwhile given the asset another task, returning false leaves the
        // record alone, and the asset is neither counted nor logged.
        if ((s_now != Json(STATE_QUEUED) && s_now != Json(STATE_GENERATING)) || jstr(r, "task_id") != tid) return false;
        r["state"] = STATE_PROMPT_READY;
        r["task_id"] = nullptr;
        r["error"] = reason;
        r["updated_at"] = stamp;
        return true;
      });
      if (!changed) return;
      ++count;
      log_line("[sync] " + pid + "/" + aid + ": " + state + " → prompt_ready（" + reason + "）");
      changes_.notify_change(pid);
    });
  } catch (const std::exception& e) {
    log_line(std::string("[sync] 任务状态同步异常: ") + e.what());
    trace(e);
  }
  return count;
}

std::string AutoRoad::followable_prompt(const Json& asset) { return pipeline_detail::recorded_prompt(asset); }

bool AutoRoad::awaits_alignment(const Json& asset) const {
  return !aligned_ && !followable_prompt(asset).empty();
}

// Reads the history by itself for callers outside the alignment. A failure just gives 0: it
// neither starts the follow-up thread nor touches aligned_.
int64_t AutoRoad::fetch_finished_of_failed() {
  Json history;
  try {
    const engine::HttpResponse r = parts_.client.transport().get("/history", 10);
    if (r.status != 200) return 0;
    history = parse_json(r.body);
  } catch (const std::exception& e) {
    log_line(std::string("[sync] 读取 ComfyUI /history 失败，跳过取回已完成的结果: ") + e.what());
    return 0;
  }
  return fetch_finished_of_failed(history);
}

int64_t AutoRoad::fetch_finished_of_failed(const Json& history) {
  // Tested before locking: a history that is no object, or an empty one, can name no finished
  // prompt.
  if (!history.is_object() || history.empty()) return 0;
  std::lock_guard<std::mutex> serial(align_mu_);
  int64_t count = 0;
  try {
    for_each_pipeline_asset([&](const std::string& pid, const Json& a, std::vector<TaskPtr>& follows) {
      if (jstr(a, "state") != STATE_FAILED) return;
      const std::string aid = jstr(a, "asset_id");
      const std::string prompt = followable_prompt(a);
      if (prompt.empty() || !history.contains(prompt)) return;
      // A task or retry of this run still settles it.
      if (parts_.orchestrator.task_alive(jstr(a, "task_id")) || reports_.is_asset_in_flight(pid, aid)) return;
      const Json& entry = history[prompt];
      const Json& st = jget(entry, "status");
      // Stricter than the alignment's test: outputs alone are not enough. A prompt with status
      // "error" and partial outputs leaves the asset failed, while "success" with outputs is taken
      // up.
      const bool success = jget(st, "completed") == Json(true) || jstr(st, "status_str") == "success";
      if (!success || !truthy(jget(entry, "outputs"))) return;
      if (!follow_engine_prompt(pid, a, prompt, true, follows)) return;
      ++count;
      log_line("[sync] " + pid + "/" + aid + ": failed → 取回 ComfyUI 已完成任务 " + prompt + " 的结果（不重新提交）");
    });
  } catch (const std::exception& e) {
    log_line(std::string("[sync] 取回已完成结果时异常: ") + e.what());
  }
  return count;
}

// The task is created first because the record must carry its id. Then the record is switched to
// it, the task map learns it, and it is put in `held` instead of being enqueued, so it cannot run
// before the project's pass is over.
bool AutoRoad::follow_engine_prompt(const std::string& pid, const Json& asset, const std::string& prompt,
                                    bool from_failed, std::vector<TaskPtr>& held) {
  const std::string aid = jstr(asset, "asset_id");
  const std::string old_tid = jstr(asset, "task_id");
  const std::string kind = jstr(asset, "kind");
  Json payload = Json::object();
  payload["_pid"] = pid;
  payload["_asset_id"] = aid;
  pipeline_detail::put_task_stage(payload, kind);
  payload["_follow_prompt"] = prompt;
  if (asset.contains("seed")) payload["seed"] = asset["seed"];
  const std::string title = kind + "·" + py::str(jget(asset, "owner_display"));
  TaskPtr task = parts_.orchestrator.create_task(task_type_for_kind(kind), std::move(payload), title);
  const std::string tid = task->task_id();
  const std::string stamp = pipeline_detail::stamp(clock_);
  bool written = false;
  try {
    written = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
      const Json& s_now = jget(r, "state");
      const bool from = s_now == Json(STATE_QUEUED) || s_now == Json(STATE_GENERATING) ||
                        (from_failed && s_now == Json(STATE_FAILED));
      // The old task id must still be there: an asset requeued since the listing belongs to its
      // newer task, and following the old prompt would take it away.
      if (!from || jstr(r, "task_id") != old_tid) return false;
      if (!r.contains("extra") || !r["extra"].is_object()) r["extra"] = Json::object();
      r["task_id"] = tid;
      r["state"] = STATE_QUEUED;
      r["error"] = nullptr;
      r["extra"]["prompt_id"] = prompt;
      // The prompt is tied to the new task id, matching task_id above. Without this pair the
      // record would name no prompt for its current task, and after another restart
      // followable_prompt() would find nothing to follow.
      r["extra"]["prompt_task"] = tid;
      r["updated_at"] = stamp;
      return true;
    });
    if (written) tasks_.put(tid, {pid, aid});
  } catch (...) {
    // The task exists in the orchestrator by now, so it is withdrawn before the error goes on; the
    // same is done below when the record was not written.
    parts_.orchestrator.remove_tasks([&tid](const Task& t) { return t.task_id() == tid; });
    throw;
  }
  if (!written) {
    parts_.orchestrator.remove_tasks([&tid](const Task& t) { return t.task_id() == tid; });
    return false;
  }
  held.push_back(std::move(task));
  return true;
}

void AutoRoad::follow_up_alignment() {
  std::lock_guard<std::mutex> l(align_thread_mu_);
  // A std::thread stays joinable after its function has ended until it is joined, so this also
  // refuses a second thread once the first has finished its alignment.
  if (align_thread_.joinable() || align_stop_.is_set()) return;
  // The assets left by the last run are freed once the engine answers.
  align_thread_ = std::thread([this] {
    // The wait comes before the first request, as the caller has just seen the engine fail. It
    // returns true once the stop is set, which ends the loop; every `continue` below leads back to
    // it for another 5 seconds.
    while (!clock_.wait(align_stop_, kAlignRetrySeconds)) {
      Json history;
      std::set<std::string> on_engine;
      try {
        const engine::HttpResponse q = parts_.client.transport().get("/queue", 10);
        const engine::HttpResponse r = parts_.client.transport().get("/history", 10);
        if (r.status != 200) continue;
        history = parse_json(r.body);
        if (!truthy(history)) history = Json::object();
        on_engine = queued_prompts(q);
      } catch (const std::exception&) {
        continue;
      }
      // The stop may have been set while the requests were under way; nothing is changed in the
      // projects after that.
      if (align_stop_.is_set()) return;
      aligned_ = true;
      const int64_t n = align_orphaned_assets(history, on_engine) + fetch_finished_of_failed(history);
      log_line("[sync] ComfyUI 已可访问，对齐了 " + std::to_string(n) + " 个上次运行遗留的资产");
      // Repeated here because the restore made by the first attempt ran before these prompts were
      // followed. It comes after the alignment so that assets now following a prompt are already
      // recorded as such.
      restore_left_over_media();
      return;
    }
  });
}

}  // namespace orvane::production
