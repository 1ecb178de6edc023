// Task reports to asset states: the report handler, finalising a generated asset, the failed
// report, the marks, the in-flight set and the asset lines of the stage logs. The download of a
// finished result is in task_downloads.cpp, the automatic retry in task_retries.cpp.
#include <algorithm>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/kept_media.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline_media.h"
#include "production/pipeline/task_map.h"
#include "production/pipeline/task_reports.h"
#include "stages/stage_state.h"
#include "web/error_reply.h"

namespace orvane::production {

// Only binds its collaborators and calls none of them, because `queue` may not be constructed yet
// at this point. The task map, queue, changes and clock are held by reference, so they must
// outlive this object, including the joins its destructor makes through close().
TaskReports::TaskReports(PipelineBase base, TaskMap& tasks, AssetQueue& queue, PipelineChanges& changes,
                         Clock& clock)
    : parts_(base), tasks_(tasks), queue_(queue), changes_(changes), clock_(clock) {}

TaskReports::~TaskReports() { close(); }

// The shutdown flag and the stop events are set under one hold of `retry_lock_`, so no thread
// taking that lock sees one without the other. Waiting starts only after the pauses are ended and
// the downloads cancelled; otherwise the joins could last as long as those pauses and transfers.
void TaskReports::close() {
  {
    std::lock_guard<std::mutex> l(retry_lock_);
    shutting_down_ = true;
    for (auto& [key, ev] : retry_stop_events_) ev->set();
  }
  closing_.set();
  {
    std::lock_guard<std::mutex> l(marks_lock_);
    for (auto& [pid, d] : downloads_) d.second->cancel();
  }
  download_workers_.close();
  std::vector<RetryThread> threads;
  {
    // The handles are swapped out and joined without the lock: a retry thread writes its
    // `finished` flag under `retry_lock_`, so joining while holding it would deadlock. A second
    // close(), such as the destructor's after an explicit one, finds the list empty and joins
    // nothing.
    std::lock_guard<std::mutex> l(retry_lock_);
    threads.swap(retry_handles_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

// --- marks and the in-flight set ---------------------------------------------------------

void TaskReports::forget_asset_marks(const std::string& pid, const std::string& asset_id) {
  std::lock_guard<std::mutex> l(marks_lock_);
  // These marks only make the start and completion lines appear once per asset. Once they are
  // gone, the next running report and the next finalising log their lines again.
  logged_running_.erase({pid, asset_id});
  logged_done_.erase({pid, asset_id});
}

void TaskReports::forget_project_marks(const std::string& pid, const std::function<bool(const std::string&)>& of_stage,
                                       const std::set<std::string>& tasks) {
  // `of_stage` runs under `marks_lock_`, which is not recursive, so it must not call back into a
  // method here that takes that lock.
  std::lock_guard<std::mutex> l(marks_lock_);
  for (auto* marks : {&logged_running_, &logged_done_})
    for (auto it = marks->begin(); it != marks->end();)
      it = it->first == pid && of_stage(it->second) ? marks->erase(it) : std::next(it);
  for (const std::string& tid : tasks) {
    processed_failed_tasks_.erase(tid);
    // Completion ids go together with the failure ids, so a done report that comes again for one
    // of these tasks passes the duplicate check in on_task_update and is judged by the record
    // alone.
    processed_done_tasks_.erase(tid);
  }
}

void TaskReports::keep_marks_of(const std::set<AssetKey>& live) {
  std::lock_guard<std::mutex> l(marks_lock_);
  for (auto* marks : {&logged_running_, &logged_done_})
    for (auto it = marks->begin(); it != marks->end();) it = live.count(*it) ? std::next(it) : marks->erase(it);
  // Both id sets are emptied whatever `live` holds. A repeated report then gets past the duplicate
  // checks, and asset_refuses_report is what still turns it away when the asset is made or runs
  // another task.
  processed_failed_tasks_.clear();
  processed_done_tasks_.clear();
}

// Counts are used instead of a set because work on one asset can overlap: with two holders the
// count goes 1, 2, 1 and the asset stays in flight until the second one leaves. An entry that
// reaches zero is erased, which lets the readers treat the mere presence of a key as "in flight".
void TaskReports::mark_in_flight(std::map<AssetKey, int>& counts, const AssetKey& key, int delta) {
  std::lock_guard<std::mutex> l(marks_lock_);
  int& n = counts[key];
  n += delta;
  if (n <= 0) counts.erase(key);
}

bool TaskReports::is_asset_in_flight(const std::string& pid, const std::string& asset_id) const {
  std::lock_guard<std::mutex> l(marks_lock_);
  const AssetKey key{pid, asset_id};
  return handling_.count(key) > 0 || retry_pending_.count(key) > 0;
}

// --- task reports ----------------------------------------------------------------------------

void TaskReports::log_stage_for_asset(const std::string& pid, const std::string& asset_kind,
                                      const std::string& message) {
  // Whatever is thrown here is swallowed: a stage log line that cannot be written must not break
  // off the report that is changing the asset's state.
  try {
    // Only a generation stage's own kind logs to its stage.
    const auto stage = stage_of_kind(asset_kind);
    if (!stage || generation_kind(*stage) != asset_kind) return;
    parts_.stage_state.log_stage_status(pid, *stage, message);
  } catch (...) {
  }
}

// Finds the asset of the task, lets the record's guards decide, then passes the report to
// report_running or report_ended. The status is copied once, so all branches here act on the same
// value even if the task moves on meanwhile; report_running rereads it where that matters.
void TaskReports::on_task_update(const TaskPtr& task) {
  const std::string tid = task->task_id();
  const std::string status = task->status();
  const std::string type = task->type();
  // A done report is handled once, whatever notifies.
  if (status == "done") {
    std::lock_guard<std::mutex> l(marks_lock_);
    // Insert and test are one step under the lock, so of two threads bringing the same done report
    // exactly one goes on. The id stays marked even if the guards refuse the report afterwards.
    // Failed reports are deduplicated later, in report_ended, after the guards.
    if (!processed_done_tasks_.insert(tid).second) {
      vlog("", "", "done回调重复(task=" + tid + ")，跳过");
      return;
    }
  }
  std::string pid, aid;
  if (auto entry = tasks_.find(tid)) {
    std::tie(pid, aid) = *entry;
    vlog(pid, aid, "_on_task_update 入口(_task_map): task_id=" + tid + " status=" + status + " type=" + type);
  } else if (!take_up_from_payload(task, tid, status, type, pid, aid)) {
    return;
  }

  // Only the map entry goes. The asset record keeps the state it had, and neither the queue
  // cleanup nor the stage settling of report_ended runs for a cancelled task.
  if (status == "cancelled") {
    log_line("[_on_task_update] task=" + tid + " 已取消，跳过资产状态回写 (" + pid + "/" + aid + ")");
    vlog(pid, aid, "cancelled 跳过状态回写");
    tasks_.erase(tid);
    return;
  }

  // A queued report ends just below, but not before the lookup above: take_up_from_payload may
  // already have put its task id on the record, which is what lets that task's later reports
  // through.
  const bool ends = status == "failed" || status == "done";
  // Any other report changes nothing.
  if (!ends && status != "running") return;
  // The record the guards read serves the rest of the report: each write it leads to is made
  // under the index lock, checked against the record as it then stands.
  std::optional<Json> asset;
  if (asset_refuses_report(tid, status, ends, pid, aid, asset)) return;
  // `asset` can be empty here: a running report for a missing record is not refused. The display
  // name then falls back to the asset id and the kind to an empty string.
  const std::string display = asset && asset->contains("owner_display") ? py::str((*asset)["owner_display"]) : aid;
  const std::string kind = asset ? jstr(*asset, "kind") : "";

  if (status == "running") {
    report_running(task, tid, pid, aid, kind, display, asset);
    return;
  }
  report_ended(task, tid, status, pid, aid, kind, display, asset);
}

// The result says whether an existing asset was named, not whether the task was taken up. When it
// was not, this still returns true with both ids filled in, and asset_refuses_report turns the
// report away because the record names another task or is already made.
bool TaskReports::take_up_from_payload(const TaskPtr& task, const std::string& tid, const std::string& status,
                                       const std::string& type, std::string& pid, std::string& aid) {
  const Json& payload = task->payload();
  const Json& p = jget(payload, "_pid");
  const Json& a = jget(payload, "_asset_id");
  // Both ids must be non-empty strings. A number or a missing field counts as no asset and is not
  // converted.
  if (!p.is_string() || !a.is_string() || p.get<std::string>().empty() || a.get<std::string>().empty()) {
    vlog("None", "",
         "_on_task_update: 无 mapping 且 payload 无 pid/asset_id (task=" + tid + " status=" + status + ")");
    return false;
  }
  pid = p.get<std::string>();
  aid = a.get<std::string>();
  if (!parts_.store.is_project(pid)) {
    vlog(pid, aid, "_on_task_update: 项目不存在，return (task=" + tid + ")");
    return false;
  }
  if (!parts_.library.get_asset(pid, aid)) {
    vlog(pid, aid, "_on_task_update: 资产不存在，return (task=" + tid + ")");
    return false;
  }
  // A task sent for the asset from outside the pipeline (direct generation) is taken up
  // while the asset has no live task of its own: its id goes on the record, so its reports
  // pass the guard of the asset's own task.
  bool taken = false;
  const std::string stamp = pipeline_detail::stamp(clock_);
  parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
    const Json& own = jget(r, "task_id");
    const Json& state = jget(r, "state");
    // This test comes first so that a task the record already names is mapped again whatever its
    // status, even done or failed, without a write. The liveness rule further down is for tasks
    // the record does not name yet.
    if (own == Json(tid)) {
      taken = true;
      return false;
    }
    if (status != "queued" && status != "running") return false;  // only a live task is taken up
    if (state == Json(STATE_GENERATED) || state == Json(STATE_CONFIRMED)) return false;
    // With "t1" on the record and still alive, a report of "t2" changes nothing; once "t1" is no
    // longer alive, "t2" replaces it. An empty or null id skips the liveness question.
    if (truthy(own) && parts_.orchestrator.task_alive(py::str(own))) return false;
    r["task_id"] = tid;
    // An asset already generating keeps that state. One in another state, such as failed or
    // prompt-ready, must become queued: asset_refuses_report rejects an ended report on a
    // prompt-ready asset, and made_by_task would not accept a file for it.
    if (state != Json(STATE_GENERATING)) r["state"] = STATE_QUEUED;
    r["error"] = nullptr;
    r["updated_at"] = stamp;
    taken = true;
    return true;
  });
  // Mapped only when taken up, so a task that was turned away leaves no entry behind.
  if (taken) tasks_.put(tid, {pid, aid});
  log_line("[_on_task_update] 从payload恢复映射: task=" + tid + " → " + pid + "/" + aid +
           (taken ? "" : "（资产有自己的任务，不接管）"));
  vlog(pid, aid, "_on_task_update 入口(payload恢复): task_id=" + tid + " status=" + status + " type=" + type);
  return true;
}

// Each refusal also erases the task's map entry, since the task has nothing more to report to this
// asset. `cur` is filled in either way and stays empty when a running report meets a missing
// record, which is let through here.
bool TaskReports::asset_refuses_report(const std::string& tid, const std::string& status, bool ends,
                                       const std::string& pid, const std::string& aid, std::optional<Json>& cur) {
  cur = parts_.library.get_asset(pid, aid);
  const std::string state = cur ? py::str(jget(*cur, "state")) : "None";
  // An asset or a project that is gone gets nothing written and no folder.
  if (!cur && ends) {
    log_line("[_on_task_update] task=" + tid + " 资产或项目已不存在，跳过 (" + pid + "/" + aid + ", status=" + status + ")");
    tasks_.erase(tid);
    return true;
  }
  if (cur && (state == STATE_CONFIRMED || state == STATE_GENERATED)) {
    log_line("[_on_task_update] task=" + tid + " 资产已是终态(" + state + ")，拒绝覆盖 (" + pid + "/" + aid +
             ", status=" + status + ")");
    vlog(pid, aid, "终态保护跳过: cur_state=" + state + " task.status=" + status);
    tasks_.erase(tid);
    return true;
  }
  // Applies to ended reports only. A running report on a reset asset goes on to the task id
  // comparison below, which decides it.
  if (cur && state == STATE_PROMPT_READY && ends) {
    log_line("[_on_task_update] task=" + tid + " 资产已重置为待生成，拒绝覆盖 (" + pid + "/" + aid + ", status=" +
             status + ")");
    vlog(pid, aid, "prompt_ready 保护跳过: task.status=" + status);
    tasks_.erase(tid);
    return true;
  }
  // A late report of a task the asset no longer runs under (a retry, redo or new queueing
  // gave it another) never touches it.
  if (cur && jget(*cur, "task_id") != Json(tid)) {
    log_line("[_on_task_update] task=" + tid + " 已不是资产的当前任务(task_id=" + py::str(jget(*cur, "task_id")) +
             ")，拒绝覆盖 (" + pid + "/" + aid + ", status=" + status + ")");
    vlog(pid, aid, "旧任务保护跳过: cur_task=" + py::str(jget(*cur, "task_id")) + " task.status=" + status);
    tasks_.erase(tid);
    return true;
  }
  return false;
}

void TaskReports::report_running(const TaskPtr& task, const std::string& tid, const std::string& pid,
                                 const std::string& aid, const std::string& kind, const std::string& display,
                                 const std::optional<Json>& asset) {
  // The record already read answers first, so repeated running reports with the same prompt do not
  // each open an edit of the index.
  if (const std::string prompt = task->engine_prompt(); !prompt.empty() && !(asset && keeps_prompt(*asset, tid, prompt)))
    keep_engine_prompt(pid, aid, tid, prompt);
  bool logged;
  {
    std::lock_guard<std::mutex> l(marks_lock_);
    logged = logged_running_.count({pid, aid}) > 0;
  }
  // Both conditions are needed. If the record says generating but the mark was forgotten, the
  // report continues and writes the start line; `changed` then stays false, so no listener is
  // notified.
  if (asset && jstr(*asset, "state") == STATE_GENERATING && logged) return;
  // The record is live: a report read as running on the enqueueing thread may arrive after
  // the worker has finished the task. The state is written only while the task still runs,
  // checked under the index lock, so it never overwrites the outcome.
  bool changed = false;
  const std::string stamp = pipeline_detail::stamp(clock_);
  // The running mark joins the index's next write: a restart's alignment makes good its loss.
  AssetIndexStore::Unhurried unhurried;
  const bool written = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
    if (jget(r, "task_id") != Json(tid) || task->status() != "running") return false;
    // Must be worked out before the next line overwrites the state it compares.
    changed = jget(r, "state") != Json(STATE_GENERATING);
    r["state"] = STATE_GENERATING;
    r["updated_at"] = stamp;
    return true;
  });
  if (!written) return;
  vlog(pid, aid, "running → set GENERATING");
  bool first;
  {
    std::lock_guard<std::mutex> l(marks_lock_);
    first = logged_running_.insert({pid, aid}).second;
  }
  if (first) log_stage_for_asset(pid, kind, "⚙ 开始生成: " + display);
  // Two threads may both hold a running report: the one that changed the state notifies.
  if (changed) changes_.notify_change(pid);
}

// Handles a done or failed report in fixed order: the asset is counted in flight, the outcome is
// applied, the queue cleans up, and the stage is settled last, when the record already shows the
// outcome.
void TaskReports::report_ended(const TaskPtr& task, const std::string& tid, const std::string& status,
                               const std::string& pid, const std::string& aid, const std::string& kind,
                               const std::string& display, const std::optional<Json>& asset) {
  const AssetKey key{pid, aid};
  mark_in_flight(handling_, key, 1);
  // The destructor gives the count back on each way out, including the duplicate return below and
  // an exception; a leaked count would leave the asset in flight for good. `key` is declared
  // before `done`, so it is still alive when the destructor uses it.
  struct Done {
    TaskReports& p;
    const AssetKey& key;
    ~Done() { p.mark_in_flight(p.handling_, key, -1); }
  } done{*this, key};

  // A download handed to a worker settles the stage when it ends.
  bool settles_later = false;
  if (status == "done") {
    settles_later = handle_done(task, pid, aid, kind, display, asset ? *asset : Json());
  } else {
    {
      std::lock_guard<std::mutex> l(marks_lock_);
      // A repeated failure returns before the cleanup and the settling, which belong to the report
      // that came first.
      if (!processed_failed_tasks_.insert(tid).second) {
        vlog(pid, aid, "failed回调重复(task=" + tid + ")，跳过");
        return;
      }
    }
    handle_failed(task, pid, aid, kind, display);
  }
  const Json& payload = task->payload();
  queue_.cleanup_after_task(
      kind, payload.is_object() && payload.contains("storyboard_engine") ? payload["storyboard_engine"] : Json());
  if (!settles_later) settle_stage_without_run(pid, aid, kind, tid);
}

// Acts only if the stage still reads as generating or self-checking and no run is active, since an
// active run looks after its own status. One asset with a pending retry, a report being handled or
// a live task is enough to leave the stage as it is.
void TaskReports::settle_stage_without_run(const std::string& pid, const std::string& asset_id,
                                           const std::string& asset_kind, const std::string& task_id) {
  try {
    const auto stage = stage_of_kind(asset_kind);
    if (!stage || generation_kind(*stage) != asset_kind) return;
    const std::string status = parts_.store.stage_status(pid, *stage);
    if (status != "generating" && status != "self_checking") return;
    if (parts_.stage_state.stage_run_active(pid, *stage)) return;
    bool all_made = true, any = false;
    for (const Json& a : parts_.library.list_assets_by_kind(pid, asset_kind)) {
      any = true;
      const std::string aid = jstr(a, "asset_id");
      const std::string st = jstr(a, "state");
      const std::string tid = jstr(a, "task_id");
      {
        std::lock_guard<std::mutex> l(marks_lock_);
        const AssetKey key{pid, aid};
        // The reporting asset is exempt from the `handling_` test because report_ended still
        // counts it there while calling this; without the exemption the stage would never settle
        // on that path. Its own pending retry does block, as the retry will report again. The lock
        // is released before task_alive is called.
        if (retry_pending_.count(key) || (aid != asset_id && handling_.count(key))) return;
      }
      // The task that has just ended is left out, as the record may still name it. A queued asset
      // with no task id or a dead task does not block settling either, but it clears `all_made`
      // below.
      if ((st == STATE_QUEUED || st == STATE_GENERATING) && tid != task_id && !tid.empty() &&
          parts_.orchestrator.task_alive(tid))
        return;
      if (st != STATE_GENERATED && st != STATE_CONFIRMED) all_made = false;
    }
    // Generated plus confirmed gives awaiting_confirm; generated plus failed gives pending. A
    // stage with no assets also gives pending, which is what `any` is for.
    const std::string settled = any && all_made ? "awaiting_confirm" : "pending";
    // A run that started meanwhile keeps its own status.
    if (parts_.stage_state.stage_run_active(pid, *stage)) return;
    parts_.store.set_stage_status(pid, *stage, settled);
    log_line("[pipeline] " + pid + "/" + *stage + " 最后一个任务已结束，阶段 " + status + "→" + settled);
    changes_.notify_change(pid);
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] 阶段状态收尾失败（不影响主流程）: ") + e.what());
  }
}

void TaskReports::restore_kept_after_download(const std::string& pid, const std::string& asset_kind) {
  const std::optional<std::string> stage = stage_of_kind(asset_kind);
  if (!stage) return;
  try {
    KeptMedia kept(parts_.library, parts_.store, pid, *stage);
    if (!kept.waiting() || !parts_.library.project_exists(pid)) return;
    // Without a claim nothing is restored. The claim object lives to the end of the try block, so
    // it spans both the restore and the notification.
    const stages::StageRunClaim claim = parts_.stage_state.claim_stage_run(pid, *stage);
    if (!claim) return;
    kept.restore();
    changes_.notify_change(pid);
  } catch (const std::exception& e) {
    log_line("[pipeline] " + pid + "/" + *stage + ": 恢复原有资产失败: " + e.what());
  }
}

bool TaskReports::keeps_prompt(const Json& record, const std::string& tid, const std::string& prompt) {
  const Json& extra = jget(record, "extra");
  // Both fields must match. A prompt id left by an earlier task of the same asset does not count
  // as this task's.
  return jget(extra, "prompt_id") == Json(prompt) && jget(extra, "prompt_task") == Json(tid);
}

void TaskReports::keep_engine_prompt(const std::string& pid, const std::string& aid, const std::string& tid,
                                  const std::string& prompt) {
  // A restart finds the prompt on the engine by it, for the task written beside it only.
  parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
    if (jget(r, "task_id") != Json(tid)) return false;
    if (!r.contains("extra") || !r["extra"].is_object()) r["extra"] = Json::object();
    Json& extra = r["extra"];
    // Asked again inside the edit because the caller compared an earlier copy of the record;
    // returning false avoids rewriting the same values.
    if (keeps_prompt(r, tid, prompt)) return false;
    extra["prompt_id"] = prompt;
    extra["prompt_task"] = tid;
    return true;
  });
}

// Shortens the error for display, stores it with the full detail, then logs, notifies and asks for
// an automatic retry. The retry is reached only if the record accepted the failure and no earlier
// result was put back.
void TaskReports::handle_failed(const TaskPtr& task, const std::string& pid, const std::string& aid,
                             const std::string& kind, const std::string& display) {
  const std::string tid = task->task_id();
  const std::optional<std::string> task_error = task->error();
  std::string short_err = task_error && !task_error->empty() ? *task_error : "生成失败";
  log_line("[pipeline] ★任务失败: task=" + tid + " type=" + task->type() + " asset=" + aid + " error=" + short_err);
  vlog(pid, aid, "failed 入口: short_err=" + short_err);
  std::string full_detail;
  try {
    // An error carrying the execution marker and a brace is parsed from the brace to the end, so a
    // prefix before the JSON does not matter. If parsing fails, the whole text is cut to 120
    // characters. Lengths are counted in characters, not bytes, so no Chinese character is split.
    const size_t brace = short_err.find('{');
    if (short_err.find("执行错误:") != std::string::npos && brace != std::string::npos) {
      if (brace > 0) {
        try {
          auto [s, f] = engine::simplify_comfyui_error(parse_json(short_err.substr(brace)));
          short_err = s;
          full_detail = f;
        } catch (const std::exception&) {
          if (utf8::length(short_err) > 120) short_err = utf8::head(short_err, 120) + "...";
        }
      }
    } else if (utf8::length(short_err) > 200) {
      // A text of exactly 200 characters stays whole; one of 201 becomes its first 200 plus three
      // dots.
      short_err = utf8::head(short_err, 200) + "...";
    }
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] _simplify_error fallback: ") + e.what());
  }

  // The simplifier's detail wins, then the task's error uncut, and last the short text, which is
  // the fallback wording when the task gave no error.
  const std::string detail =
      !full_detail.empty() ? full_detail : (task_error && !task_error->empty() ? *task_error : short_err);
  // State, short text and the detail in one read-modify-write of the record, so a change of
  // `extra` made meanwhile by another thread is not lost.
  const std::string stamp = pipeline_detail::stamp(clock_);
  bool put_back = false;
  const bool written = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
    if (jget(r, "task_id") != Json(tid)) return false;
    // A failed redo leaves the made asset as it was, the failure told beside it.
    if (AssetLibrary::put_back_redone(r, "重做失败，已保留原有结果：" + short_err)) {
      r["extra"]["error_detail"] = detail;
      put_back = true;
      return true;
    }
    // Starts from the existing `extra`, so other keys such as the stored prompt id survive the
    // failure; anything that is not an object is replaced by an empty one.
    Json extra = r.contains("extra") && r["extra"].is_object() ? r["extra"] : Json::object();
    extra["error_detail"] = detail;
    r["state"] = STATE_FAILED;
    r["updated_at"] = stamp;
    r["error"] = short_err;
    r["extra"] = std::move(extra);
    return true;
  });
  if (!written) return report_refused(pid, aid, kind, display, tid);
  log_stage_for_asset(pid, kind, "❌ 生成失败: " + display + ": " + short_err);
  changes_.notify_change(pid);
  // A redo whose earlier result was put back ends here without an automatic retry, since the asset
  // has a usable result again. Both paths drop the running mark, so the next attempt logs its
  // start.
  if (put_back) {
    std::lock_guard<std::mutex> l(marks_lock_);
    logged_running_.erase({pid, aid});
    return;
  }
  {
    std::lock_guard<std::mutex> l(marks_lock_);
    logged_running_.erase({pid, aid});
  }
  vlog(pid, aid,
       "failed 处理完成: short_err=" + short_err + " full_detail_len=" + std::to_string(utf8::length(full_detail)) +
           " 准备调用 _auto_retry_failed_asset");
  // Called while report_ended still counts the asset in `handling_`, so is_asset_in_flight stays
  // true throughout the decision to retry.
  auto_retry_failed_asset(pid, aid, kind, display, short_err);
}

void TaskReports::report_refused(const std::string& pid, const std::string& aid, const std::string& kind,
                              const std::string& display, const std::string& tid) {
  log_line("[pipeline] task=" + tid + " 状态回写被拒绝：资产已不属于该任务 (" + pid + "/" + aid + ")");
  log_stage_for_asset(pid, kind, "⚠️ 状态回写被拒绝: " + display + "（资产已不属于任务 " + tid + "）");
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, aid});
}

LandFn TaskReports::made_by_task(const std::string& task_id, const std::string& media_type, const Json& seed,
                                 const std::string& stamp) {
  // Everything is captured by value because the returned function outlives this call and its
  // reference parameters.
  return [task_id, media_type, seed, stamp](Json& r, const std::string& local) {
    const Json& state = jget(r, "state");
    // All checks come before the first assignment, so a refused record is left exactly as it was.
    if (jget(r, "task_id") != Json(task_id)) return false;
    if (state != Json(STATE_QUEUED) && state != Json(STATE_GENERATING) && state != Json(STATE_FAILED)) return false;
    r["state"] = STATE_GENERATED;
    r["updated_at"] = stamp;
    r["media_path"] = local;
    r["media_url"] = "/api/asset_file?path=" + url_quote(local, "/");
    r["media_type"] = media_type;
    r["seed"] = seed;
    r["error"] = nullptr;
    AssetLibrary::forget_redone(r);
    return true;
  };
}

// Writes no state itself: the caller must already have made the record generated with its file, as
// made_by_task does.
void TaskReports::finalize_generated_asset(const std::string& pid, const std::string& asset_id,
                                        const std::string& asset_kind, const std::string& asset_display,
                                        const std::string& local_path, const std::string& media_type) {
  vlog(pid, asset_id,
       "_finalize_generated_asset 入口: kind=" + asset_kind + " local_path=" + local_path + " media_type=" + media_type);
  vlog(pid, asset_id, "set GENERATED 完成");

  if (asset_kind == KIND_STORYBOARD_VIDEO && !local_path.empty() && media_type == "video") {
    const std::filesystem::path tail = queue_.tail_frame_path(pid, asset_id);
    const auto [w, h] = queue_.get_project_resolution(pid);
    // The tail frame is extracted before the waiting continuations are triggered below. A failed
    // extraction is just logged, and the continuations are triggered all the same.
    const bool ok = extract_video_last_frame(path_from(local_path), tail, w, h);
    vlog(pid, asset_id, std::string("尾帧提取") + (ok ? "✅成功" : "❌失败") + ": " + path_str(tail));
  }

  queue_.trigger_waiting_continuations(pid, asset_id);

  bool first;
  {
    std::lock_guard<std::mutex> l(marks_lock_);
    first = logged_done_.insert({pid, asset_id}).second;
  }
  if (first) log_stage_for_asset(pid, asset_kind, "✅ 完成生成: " + asset_display);

  // The mode is read for each finished asset, so a change made during a run applies to the next
  // asset that completes.
  const std::string mode = production_mode_of(parts_.store.get_meta(pid));
  log_line("[pipeline] V1.0.11 Bug 4: 资产 " + asset_display + " 生成完成，production_mode=" + mode);
  vlog(pid, asset_id, "prod_mode=" + mode);
  if (mode == "auto") {
    try {
      log_line("[pipeline] V1.0.11 Bug 4: 调用 confirm_asset(" + asset_id + ")");
      queue_.confirm_asset(pid, asset_id);
      log_line("[pipeline] V1.0.11 Bug 4: ✅ confirm_asset 完成");
      vlog(pid, asset_id, "✅ confirm_asset 完成");
    } catch (const std::exception& e) {
      // A failed confirmation is logged and goes no further; the asset keeps its generated file
      // and the caller carries on as after a success.
      log_line(std::string("[pipeline] V1.0.11 Bug 4: ❌ confirm_asset 失败: ") + e.what());
      vlog(pid, asset_id, std::string("❌ confirm_asset 失败: ") + e.what());
      log_err_line("[pipeline] 出错：" + web::user_failure(e));
    }
  } else {
    log_line("[pipeline] V1.0.11 Bug 4: 非 auto 模式，跳过自动确认");
    vlog(pid, asset_id, "非 auto 模式，跳过自动确认");
  }
}

}  // namespace orvane::production
