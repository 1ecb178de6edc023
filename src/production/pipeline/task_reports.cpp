// Task reports to asset states: the report handler, finalising a generated asset, the automatic
// retry with its per-project controls and kept threads, the marks, the in-flight set and the
// asset lines of the stage logs.
#include <pthread.h>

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
#include "engine/comfyui_transport.h"
#include "engine/output_files.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/kept_media.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline_media.h"
#include "production/pipeline/task_reports.h"
#include "stages/stage_state.h"
#include "web/error_reply.h"

namespace orvane::production {

using record_read::get_or;
using record_read::text_of;

namespace {

// Query value of `key` in a URL, decoded; "" when absent.
std::string query_value(const std::string& url, const std::string& key) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return "";
  size_t at = q + 1;
  while (at <= url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    const std::string part = url.substr(at, end - at);
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string::npos ? "" : url_decode(part.substr(eq + 1), true);
    at = end + 1;
  }
  return "";
}

std::string key_names(const Json& obj) {
  std::vector<std::string> names;
  if (obj.is_object())
    for (auto it = obj.begin(); it != obj.end(); ++it) names.push_back(py::repr_str(it.key()));
  return "[" + utf8::join(names, ", ") + "]";
}

}  // namespace

TaskReports::TaskReports(PipelineBase base, AssetQueue& queue, PipelineChanges& changes, Clock& clock)
    : parts_(base), queue_(queue), changes_(changes), clock_(clock) {}

TaskReports::~TaskReports() { close(); }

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
    std::lock_guard<std::mutex> l(retry_lock_);
    threads.swap(retry_handles_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

// --- marks and the in-flight set ---------------------------------------------------------

void TaskReports::forget_asset_marks(const std::string& pid, const std::string& asset_id) {
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, asset_id});
  logged_done_.erase({pid, asset_id});
}

void TaskReports::forget_project_marks(const std::string& pid, const std::function<bool(const std::string&)>& of_stage,
                                       const std::set<std::string>& tasks) {
  std::lock_guard<std::mutex> l(marks_lock_);
  for (auto* marks : {&logged_running_, &logged_done_})
    for (auto it = marks->begin(); it != marks->end();)
      it = it->first == pid && of_stage(it->second) ? marks->erase(it) : std::next(it);
  for (const std::string& tid : tasks) {
    processed_failed_tasks_.erase(tid);
    processed_done_tasks_.erase(tid);
  }
}

void TaskReports::keep_marks_of(const std::set<AssetKey>& live) {
  std::lock_guard<std::mutex> l(marks_lock_);
  for (auto* marks : {&logged_running_, &logged_done_})
    for (auto it = marks->begin(); it != marks->end();) it = live.count(*it) ? std::next(it) : marks->erase(it);
  processed_failed_tasks_.clear();
  processed_done_tasks_.clear();
}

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

Json TaskReports::choose_output(const Json& files, const std::string& asset_kind) {
  const std::string prefer = asset_kind == KIND_STORYBOARD_VIDEO ? "video" : "image";
  std::vector<Json> candidates;
  for (const Json& f : files)
    if (jstr(f, "type") == prefer) candidates.push_back(f);
  if (candidates.empty()) candidates.assign(files.begin(), files.end());
  if (prefer == "video")
    for (const Json& f : candidates)
      if (jstr(f, "filename").find("audio") != std::string::npos) return f;
  return candidates.front();
}

// The engine's output address rebuilt on the engine address we know: only a plain file
// name, the subfolder and a folder type of the engine's own three.
std::string TaskReports::output_url(const Json& file) const {
  const std::string filename = jstr(file, "filename");
  if (!is_plain_name(filename)) return "";
  std::string folder = query_value(jstr(file, "url"), "type");
  if (folder != "output" && folder != "temp" && folder != "input") folder = "output";
  return parts_.client.base_url() + "/view?filename=" + url_quote(filename, "/") +
         "&subfolder=" + url_quote(jstr(file, "subfolder"), "/") + "&type=" + folder;
}

void TaskReports::log_stage_for_asset(const std::string& pid, const std::string& asset_kind,
                                      const std::string& message) {
  try {
    // Only a generation stage's own kind logs to its stage.
    const auto stage = stage_of_kind(asset_kind);
    if (!stage || generation_kind(*stage) != asset_kind) return;
    parts_.stage_state.log_stage_status(pid, *stage, message);
  } catch (...) {
  }
}

void TaskReports::on_task_update(const TaskPtr& task) {
  const std::string tid = task->task_id();
  const std::string status = task->status();
  const std::string type = task->type();
  // A done report is handled once, whatever notifies.
  if (status == "done") {
    std::lock_guard<std::mutex> l(marks_lock_);
    if (!processed_done_tasks_.insert(tid).second) {
      vlog("", "", "done回调重复(task=" + tid + ")，跳过");
      return;
    }
  }
  std::string pid, aid;
  if (auto entry = queue_.task_entry(tid)) {
    std::tie(pid, aid) = *entry;
    vlog(pid, aid, "_on_task_update 入口(_task_map): task_id=" + tid + " status=" + status + " type=" + type);
  } else {
    const Json& payload = task->payload();
    const Json& p = jget(payload, "_pid");
    const Json& a = jget(payload, "_asset_id");
    if (!p.is_string() || !a.is_string() || p.get<std::string>().empty() || a.get<std::string>().empty()) {
      vlog("None", "",
              "_on_task_update: 无 mapping 且 payload 无 pid/asset_id (task=" + tid + " status=" + status + ")");
      return;
    }
    pid = p.get<std::string>();
    aid = a.get<std::string>();
    if (!parts_.store.is_project(pid)) {
      vlog(pid, aid, "_on_task_update: 项目不存在，return (task=" + tid + ")");
      return;
    }
    if (!parts_.library.get_asset(pid, aid)) {
      vlog(pid, aid, "_on_task_update: 资产不存在，return (task=" + tid + ")");
      return;
    }
    // A task sent for the asset from outside the pipeline (direct generation) is taken up
    // while the asset has no live task of its own: its id goes on the record, so its reports
    // pass the guard below.
    bool taken = false;
    const std::string stamp = pipeline_detail::stamp(clock_);
    parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
      const Json& own = jget(r, "task_id");
      const Json& state = jget(r, "state");
      if (own == Json(tid)) {
        taken = true;
        return false;
      }
      if (status != "queued" && status != "running") return false;  // only a live task is taken up
      if (state == Json(STATE_GENERATED) || state == Json(STATE_CONFIRMED)) return false;
      if (truthy(own) && parts_.orchestrator.task_alive(py::str(own))) return false;
      r["task_id"] = tid;
      if (state != Json(STATE_GENERATING)) r["state"] = STATE_QUEUED;
      r["error"] = nullptr;
      r["updated_at"] = stamp;
      taken = true;
      return true;
    });
    if (taken) queue_.map_task(tid, {pid, aid});
    log_line("[_on_task_update] 从payload恢复映射: task=" + tid + " → " + pid + "/" + aid +
             (taken ? "" : "（资产有自己的任务，不接管）"));
    vlog(pid, aid, "_on_task_update 入口(payload恢复): task_id=" + tid + " status=" + status + " type=" + type);
  }

  if (status == "cancelled") {
    log_line("[_on_task_update] task=" + tid + " 已取消，跳过资产状态回写 (" + pid + "/" + aid + ")");
    vlog(pid, aid, "cancelled 跳过状态回写");
    queue_.remove_task_entry(tid);
    return;
  }

  const bool ends = status == "failed" || status == "done";
  if (ends || status == "running") {
    const std::optional<Json> cur = parts_.library.get_asset(pid, aid);
    const std::string state = cur ? py::str(jget(*cur, "state")) : "None";
    // An asset or a project that is gone gets nothing written and no folder.
    if (!cur && ends) {
      log_line("[_on_task_update] task=" + tid + " 资产或项目已不存在，跳过 (" + pid + "/" + aid + ", status=" + status + ")");
      queue_.remove_task_entry(tid);
      return;
    }
    if (cur && (state == STATE_CONFIRMED || state == STATE_GENERATED)) {
      log_line("[_on_task_update] task=" + tid + " 资产已是终态(" + state + ")，拒绝覆盖 (" + pid + "/" + aid +
               ", status=" + status + ")");
      vlog(pid, aid, "终态保护跳过: cur_state=" + state + " task.status=" + status);
      queue_.remove_task_entry(tid);
      return;
    }
    if (cur && state == STATE_PROMPT_READY && ends) {
      log_line("[_on_task_update] task=" + tid + " 资产已重置为待生成，拒绝覆盖 (" + pid + "/" + aid + ", status=" +
               status + ")");
      vlog(pid, aid, "prompt_ready 保护跳过: task.status=" + status);
      queue_.remove_task_entry(tid);
      return;
    }
    // A late report of a task the asset no longer runs under (a retry, redo or new queueing
    // gave it another) never touches it.
    if (cur && jget(*cur, "task_id") != Json(tid)) {
      log_line("[_on_task_update] task=" + tid + " 已不是资产的当前任务(task_id=" + py::str(jget(*cur, "task_id")) +
               ")，拒绝覆盖 (" + pid + "/" + aid + ", status=" + status + ")");
      vlog(pid, aid, "旧任务保护跳过: cur_task=" + py::str(jget(*cur, "task_id")) + " task.status=" + status);
      queue_.remove_task_entry(tid);
      return;
    }
  }

  const std::optional<Json> asset = parts_.library.get_asset(pid, aid);
  const std::string display = asset && asset->contains("owner_display") ? py::str((*asset)["owner_display"]) : aid;
  const std::string kind = asset ? jstr(*asset, "kind") : "";

  if (status == "running") {
    if (const std::string prompt = task->engine_prompt(); !prompt.empty()) keep_engine_prompt(pid, aid, tid, prompt);
    const std::optional<Json> again = parts_.library.get_asset(pid, aid);
    bool logged;
    {
      std::lock_guard<std::mutex> l(marks_lock_);
      logged = logged_running_.count({pid, aid}) > 0;
    }
    if (again && jstr(*again, "state") == STATE_GENERATING && logged) return;
    // The record is live: a report read as running on the enqueueing thread may arrive after
    // the worker has finished the task. The state is written only while the task still runs,
    // checked under the index lock, so it never overwrites the outcome.
    bool changed = false;
    const std::string stamp = pipeline_detail::stamp(clock_);
    // The running mark joins the index's next write: a restart's alignment makes good its loss.
    AssetIndexStore::Unhurried unhurried;
    const bool written = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
      if (jget(r, "task_id") != Json(tid) || task->status() != "running") return false;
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
    return;
  }
  if (!ends) return;

  const AssetKey key{pid, aid};
  mark_in_flight(handling_, key, 1);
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
        if (retry_pending_.count(key) || (aid != asset_id && handling_.count(key))) return;
      }
      if ((st == STATE_QUEUED || st == STATE_GENERATING) && tid != task_id && !tid.empty() &&
          parts_.orchestrator.task_alive(tid))
        return;
      if (st != STATE_GENERATED && st != STATE_CONFIRMED) all_made = false;
    }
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
    const stages::StageRunClaim claim = parts_.stage_state.claim_stage_run(pid, *stage);
    if (!claim) return;
    kept.restore();
    changes_.notify_change(pid);
  } catch (const std::exception& e) {
    log_line("[pipeline] " + pid + "/" + *stage + ": 恢复原有资产失败: " + e.what());
  }
}

void TaskReports::keep_engine_prompt(const std::string& pid, const std::string& aid, const std::string& tid,
                                  const std::string& prompt) {
  // A restart finds the prompt on the engine by it, for the task written beside it only.
  parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
    if (jget(r, "task_id") != Json(tid)) return false;
    if (!r.contains("extra") || !r["extra"].is_object()) r["extra"] = Json::object();
    Json& extra = r["extra"];
    if (jget(extra, "prompt_id") == Json(prompt) && jget(extra, "prompt_task") == Json(tid)) return false;
    extra["prompt_id"] = prompt;
    extra["prompt_task"] = tid;
    return true;
  });
}

bool TaskReports::handle_done(const TaskPtr& task, const std::string& pid, const std::string& aid,
                           const std::string& kind, const std::string& display, const Json& asset) {
  const std::string tid = task->task_id();
  const Json result = task->result();
  const Json& files_v = jget(result, "files");
  const Json files = truthy(result) && files_v.is_array() ? files_v : Json::array();
  // A run that left its outputs to the report names its prompt alone: a download worker lists
  // them.
  std::string prompt;
  if (!files_v.is_array()) {
    prompt = jstr(result, "prompt_id");
    if (prompt.empty()) prompt = task->engine_prompt();
  }
  if (prompt.empty())
    vlog(pid, aid,
         "done: files_count=" + std::to_string(files.size()) +
             " result_keys=" + (truthy(result) ? key_names(result) : "N/A"));
  else
    vlog(pid, aid, "done: 产物由下载线程读取 prompt_id=" + prompt);
  if (files.empty() && prompt.empty()) {
    vlog(pid, aid, "❌ done 但 files=[]，set FAILED(无产物文件)");
    if (!parts_.library.set_asset_state(pid, aid, STATE_FAILED, Json{{"error", "无产物文件"}}, tid)) {
      report_refused(pid, aid, kind, display, tid);
      return false;
    }
    log_stage_for_asset(pid, kind, "❌ 无产物文件: " + display);
  } else {
    const Json chosen = files.empty() ? Json() : choose_output(files, asset.is_null() ? "" : jstr(asset, "kind"));
    if (!chosen.is_null())
      vlog(pid, aid,
           "done 选定文件: filename=" + py::str(jget(chosen, "filename")) + " type=" + py::str(jget(chosen, "type")) +
               " url=" + py::str(jget(chosen, "url")));
    if (!chosen.is_null() && output_url(chosen).empty()) {
      const std::string why = "产物文件名无效: " + py::str(jget(chosen, "filename"));
      vlog(pid, aid, "❌ 下载失败: " + why);
      if (!parts_.library.set_asset_state(pid, aid, STATE_FAILED, Json{{"error", "下载失败: " + why}}, tid)) {
        report_refused(pid, aid, kind, display, tid);
        return false;
      }
      log_stage_for_asset(pid, kind, "❌ 下载失败: " + display + ": " + why);
    } else {
      // The listing and the download run on a worker of their own; the asset stays in flight
      // until they end.
      auto cancel = std::make_shared<CancelFlag>();
      const AssetKey key{pid, aid};
      // A stop of the stage from here on leaves the download alone but ends its retries.
      const uint64_t stops = stage_stops(pid, stage_of_kind(kind).value_or(""));
      {
        std::lock_guard<std::mutex> l(marks_lock_);
        downloads_.emplace(pid, std::make_pair(aid, cancel));
      }
      mark_in_flight(handling_, key, 1);
      task->hold();
      const bool posted = download_workers_.post([this, task, pid, aid, kind, display, chosen, cancel, key, stops] {
        struct Leave {
          TaskReports& p;
          const TaskPtr& task;
          const AssetKey& key;
          const std::string& kind;
          const std::shared_ptr<CancelFlag>& cancel;
          ~Leave() {
            // The report ends here: no later notice of the task is handled.
            p.queue_.remove_task_entry(task->task_id());
            {
              std::lock_guard<std::mutex> l(p.marks_lock_);
              for (auto it = p.downloads_.lower_bound(key.first); it != p.downloads_.end() && it->first == key.first;
                   ++it)
                if (it->second.second == cancel) {
                  p.downloads_.erase(it);
                  break;
                }
            }
            p.mark_in_flight(p.handling_, key, -1);
            p.settle_stage_without_run(key.first, key.second, kind, task->task_id());
            task->release();
            p.restore_kept_after_download(key.first, kind);
          }
        } leave{*this, task, key, kind, cancel};
        try {
          download_output(task, pid, aid, kind, display, chosen, cancel, stops);
        } catch (const std::exception& e) {
          log_line("[pipeline] 下载产物出错 (" + pid + "/" + aid + "): " + e.what());
          download_broke(task, pid, aid, kind, display, e.what(), *cancel);
        }
      });
      if (!posted) {
        std::lock_guard<std::mutex> l(marks_lock_);
        for (auto it = downloads_.lower_bound(pid); it != downloads_.end() && it->first == pid; ++it)
          if (it->second.second == cancel) {
            downloads_.erase(it);
            break;
          }
      }
      if (!posted) {
        mark_in_flight(handling_, key, -1);
        task->release();
      }
      return posted;
    }
  }
  queue_.remove_task_entry(tid);
  changes_.notify_change(pid);
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, aid});
  return false;
}

bool TaskReports::write_failed_state(const std::string& pid, const std::string& aid, const std::string& tid,
                                     const std::string& error) {
  // The index may not be writable for a while (a disk that other downloads filled frees their
  // room when they fail): the failure is written again after a growing pause.
  double pause = kDownloadPause;
  for (int attempt = 1;; ++attempt) {
    try {
      return parts_.library.set_asset_state(pid, aid, STATE_FAILED, Json{{"error", error}}, tid).has_value();
    } catch (const std::exception& e) {
      log_line("[pipeline] 失败状态写入出错(第 " + std::to_string(attempt) + " 次) (" + pid + "/" + aid + "): " + e.what());
      if (attempt >= kStateWriteTries || !parts_.library.project_exists(pid)) throw;
    }
    clock_.sleep(pause);
    pause *= 2;
  }
}

void TaskReports::download_broke(const TaskPtr& task, const std::string& pid, const std::string& aid,
                                 const std::string& kind, const std::string& display, const std::string& error,
                                 const CancelFlag& cancel) {
  // An asset is never left generating by a download that broke off: it ends failed, and the
  // stage's wait, the automatic road and the page hear of it.
  try {
    if (cancel.cancelled() || !parts_.library.project_exists(pid) || !parts_.library.get_asset(pid, aid)) return;
    if (!write_failed_state(pid, aid, task->task_id(), "下载失败: " + error)) return;
    log_stage_for_asset(pid, kind, "❌ 下载失败: " + display + ": " + error);
  } catch (const std::exception& e) {
    log_line("[pipeline] 下载失败状态写入出错 (" + pid + "/" + aid + "): " + e.what());
    return;
  }
  changes_.notify_change(pid);
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, aid});
}

Json TaskReports::list_outputs(const std::string& prompt, const std::function<bool()>& stop) {
  std::optional<engine::TransportStopScope> stop_reads;
  if (stop) stop_reads.emplace(stop);
  const Json history = parts_.client.get_history(prompt);
  if (!history.is_object() || !history.contains(prompt)) return Json();
  return engine::collect_output_files(history, prompt, parts_.client.base_url());
}

void TaskReports::download_output(const TaskPtr& task, const std::string& pid, const std::string& aid,
                                  const std::string& kind, const std::string& display, Json chosen,
                                  std::shared_ptr<CancelFlag> cancel, uint64_t stops_seen) {
  const std::string tid = task->task_id();
  std::string prompt = task->engine_prompt();
  if (prompt.empty() && chosen.is_null()) prompt = jstr(task->result(), "prompt_id");
  std::string last_error;
  std::string note_written;  // the note of a further try on the record
  std::optional<uint64_t> known_length;  // what the chosen file's first answer declared
  // The prompt has finished: a stop of any stage leaves its download alone. Nothing is written
  // once the download was cancelled (the exit) or the asset or its project went.
  auto gone = [&] {
    return cancel->cancelled() || !parts_.library.project_exists(pid) || !parts_.library.get_asset(pid, aid);
  };
  // The engine's answers on this thread end at once when the download is cancelled (the exit)
  // or the project is deleted.
  const std::function<bool()> stopped = [&] { return cancel->cancelled() || !parts_.library.project_exists(pid); };
  // The stage was stopped since the download began: no new run of it starts by itself.
  auto stage_stopped = [&] { return stage_stops(pid, stage_of_kind(kind).value_or("")) != stops_seen; };
  // The asset ends failed with `error`, the stage log says `line`.
  auto fail = [&](const std::string& error, const std::string& line, bool retry) {
    if (!write_failed_state(pid, aid, tid, error)) return report_refused(pid, aid, kind, display, tid);
    log_stage_for_asset(pid, kind, line);
    changes_.notify_change(pid);
    {
      std::lock_guard<std::mutex> l(marks_lock_);
      logged_running_.erase({pid, aid});
    }
    if (retry) auto_retry_failed_asset(pid, aid, kind, display, error, stops_seen);
  };
  for (int attempt = 1;; ++attempt) {
    // The outputs are listed first when the run left them, and asked for again before each
    // further try; an engine that no longer has them sends the asset back to be made again.
    std::optional<std::string> read_error;
    if (!prompt.empty() && (chosen.is_null() || attempt > 1)) {
      Json files;
      try {
        files = list_outputs(prompt, stopped);
      } catch (const std::exception& e) {
        read_error = e.what();
      }
      if (read_error) {
        vlog(pid, aid, "读取历史失败(第 " + std::to_string(attempt) + " 次): " + *read_error);
        if (gone()) {
          log_line("[pipeline] 下载已取消或资产已不存在，不写回 (" + pid + "/" + aid + "): " + *read_error);
          return;
        }
      } else if (!files.is_array() || files.empty()) {
        if (gone()) return;
        // (null: the engine's history no longer holds the prompt)
        if (chosen.is_null() && (attempt == 1 || files.is_array())) {
          // The prompt ended with nothing to keep.
          vlog(pid, aid, "❌ done 但 files=[]，set FAILED(无产物文件)");
          if (!parts_.library.set_asset_state(pid, aid, STATE_FAILED, Json{{"error", "无产物文件"}}, tid))
            return report_refused(pid, aid, kind, display, tid);
          log_stage_for_asset(pid, kind, "❌ 无产物文件: " + display);
          changes_.notify_change(pid);
          std::lock_guard<std::mutex> l(marks_lock_);
          logged_running_.erase({pid, aid});
          return;
        }
        const std::string why =
            "ComfyUI 已没有这个任务的结果（" + last_error + (stage_stopped() ? "）" : "），将重新生成");
        return fail(why, "❌ " + display + ": " + why, true);
      } else {
        const Json again = choose_output(files, kind);
        // Another file named than before: the length an earlier answer declared is not its own.
        if (!chosen.is_null() && output_url(again) != output_url(chosen)) known_length.reset();
        chosen = again;
        vlog(pid, aid,
             "选定文件: filename=" + py::str(jget(chosen, "filename")) + " type=" + py::str(jget(chosen, "type")));
      }
      // Only the history's own answer names the file: an engine that cannot say (restarted, say)
      // may serve another picture under the old name, so nothing is fetched until it answers.
      if (read_error) last_error = "读取 ComfyUI 历史记录失败: " + *read_error;
    }
    if (!chosen.is_null() && !read_error) {
      const std::string media_type = jstr(chosen, "type");
      const std::string url = output_url(chosen);
      if (url.empty()) {
        const std::string why = "产物文件名无效: " + py::str(jget(chosen, "filename"));
        return fail("下载失败: " + why, "❌ 下载失败: " + display + ": " + why, false);
      }
      SavedMedia saved =
          parts_.library.save_media_from_url(pid, aid, url, media_type, kind, cancel.get(), known_length);
      if (!saved.error) {
        const std::string local = saved.path.value_or("");
        vlog(pid, aid, "下载成功: local_path=" + local + " media_type=" + media_type + " 调用 _finalize_generated_asset");
        // The note of a further try goes with the output's arrival.
        if (!note_written.empty())
          parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
            if (jget(r, "task_id") != Json(tid) || jget(r, "error") != Json(note_written)) return false;
            r["error"] = nullptr;
            return true;
          });
        const Json& payload = task->payload();
        finalize_generated_asset(pid, aid, kind, display, local, media_type,
                                 payload.is_object() && payload.contains("seed") ? payload["seed"] : Json(), tid);
        break;
      }
      last_error = *saved.error;
      vlog(pid, aid, "❌ 下载失败(第 " + std::to_string(attempt) + " 次): " + last_error);
      if (!known_length) known_length = saved.declared;
      // The same answer would come again: the asset fails now, and only the user's next 生成 (or
      // the start-up alignment) fetches the finished outputs again.
      if (saved.lasting && !gone()) {
        const std::string why = saved.disk_full ? std::string(kDiskFullText) : "下载失败: " + last_error;
        return fail(why, "❌ 下载失败: " + display + ": " + (saved.disk_full ? why : last_error), false);
      }
    }
    if (gone()) {
      log_line("[pipeline] 下载已取消或资产已不存在，不写回 (" + pid + "/" + aid + "): " + last_error);
      return;
    }
    if (attempt >= kDownloadTries || prompt.empty())
      return fail("下载失败: " + last_error, "❌ 下载失败: " + display + ": " + last_error, true);
    const std::string note = "正在重新下载 ComfyUI 已生成的结果（第 " + std::to_string(attempt + 1) + " 次）…";
    const std::string stamp = pipeline_detail::stamp(clock_);
    bool noted = false, owned = false;
    try {
      noted = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
        if (jget(r, "task_id") != Json(tid)) return false;
        owned = true;
        r["error"] = note;
        r["updated_at"] = stamp;
        return true;
      });
    } catch (const std::exception& e) {
      // A note that cannot be written (a full disk) stops no try.
      owned = true;
      log_line("[pipeline] 重新下载提示写入失败 (" + pid + "/" + aid + "): " + e.what());
    }
    if (!owned) return report_refused(pid, aid, kind, display, tid);
    if (noted) note_written = note;
    log_stage_for_asset(pid, kind, "🔄 " + display + ": " + note + "（" + last_error + "）");
    changes_.notify_change(pid);
    if (clock_.wait(closing_, kDownloadPause * static_cast<double>(1 << (attempt - 1))) || gone()) return;
  }
  changes_.notify_change(pid);
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, aid});
}

void TaskReports::handle_failed(const TaskPtr& task, const std::string& pid, const std::string& aid,
                             const std::string& kind, const std::string& display) {
  const std::string tid = task->task_id();
  const std::optional<std::string> task_error = task->error();
  std::string short_err = task_error && !task_error->empty() ? *task_error : "生成失败";
  log_line("[pipeline] ★任务失败: task=" + tid + " type=" + task->type() + " asset=" + aid + " error=" + short_err);
  vlog(pid, aid, "failed 入口: short_err=" + short_err);
  std::string full_detail;
  try {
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
      short_err = utf8::head(short_err, 200) + "...";
    }
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] _simplify_error fallback: ") + e.what());
  }

  const std::string detail =
      !full_detail.empty() ? full_detail : (task_error && !task_error->empty() ? *task_error : short_err);
  // State, short text and the detail in one read-modify-write of the record, so a change of
  // `extra` made meanwhile by another thread is not lost.
  const std::string stamp = pipeline_detail::stamp(clock_);
  const bool written = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
    if (jget(r, "task_id") != Json(tid)) return false;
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
  {
    std::lock_guard<std::mutex> l(marks_lock_);
    logged_running_.erase({pid, aid});
  }
  vlog(pid, aid,
       "failed 处理完成: short_err=" + short_err + " full_detail_len=" + std::to_string(utf8::length(full_detail)) +
           " 准备调用 _auto_retry_failed_asset");
  auto_retry_failed_asset(pid, aid, kind, display, short_err);
}

void TaskReports::report_refused(const std::string& pid, const std::string& aid, const std::string& kind,
                              const std::string& display, const std::string& tid) {
  log_line("[pipeline] task=" + tid + " 状态回写被拒绝：资产已不属于该任务 (" + pid + "/" + aid + ")");
  log_stage_for_asset(pid, kind, "⚠️ 状态回写被拒绝: " + display + "（资产已不属于任务 " + tid + "）");
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, aid});
}

void TaskReports::finalize_generated_asset(const std::string& pid, const std::string& asset_id,
                                        const std::string& asset_kind, const std::string& asset_display,
                                        const std::string& local_path, const std::string& media_type,
                                        const Json& seed, const std::optional<std::string>& task_id) {
  // The made state joins the index's next write: after a crash the asset's engine prompt is
  // followed again and its output fetched.
  AssetIndexStore::Unhurried unhurried;
  vlog(pid, asset_id,
       "_finalize_generated_asset 入口: kind=" + asset_kind + " local_path=" + local_path + " media_type=" + media_type);
  const Json fields{{"media_path", local_path},
                    {"media_url", "/api/asset_file?path=" + url_quote(local_path, "/")},
                    {"media_type", media_type},
                    {"seed", seed},
                    {"error", nullptr}};
  if (!parts_.library.set_asset_state(pid, asset_id, STATE_GENERATED, fields, task_id) && task_id) {
    vlog(pid, asset_id, "set GENERATED 跳过: 资产已不属于任务 " + *task_id);
    return;
  }
  vlog(pid, asset_id, "set GENERATED 完成");

  if (asset_kind == KIND_STORYBOARD_VIDEO && !local_path.empty() && media_type == "video") {
    const std::filesystem::path tail = queue_.tail_frame_path(pid, asset_id);
    const auto [w, h] = queue_.get_project_resolution(pid);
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
      log_line(std::string("[pipeline] V1.0.11 Bug 4: ❌ confirm_asset 失败: ") + e.what());
      vlog(pid, asset_id, std::string("❌ confirm_asset 失败: ") + e.what());
      log_err_line("[pipeline] 出错：" + web::user_failure(e));
    }
  } else {
    log_line("[pipeline] V1.0.11 Bug 4: 非 auto 模式，跳过自动确认");
    vlog(pid, asset_id, "非 auto 模式，跳过自动确认");
  }
}

// --- retries ------------------------------------------------------------------------------

namespace {

// The stage whose retries an asset's belong to; "" for a kind of no stage.
std::string stage_for_kind(const std::string& kind) { return stage_of_kind(kind).value_or(""); }

// The stage, or every stage ("" among them) when none is named.
std::vector<std::string> stages_named(const std::optional<std::string>& stage) {
  if (stage) return {*stage};
  std::vector<std::string> out{""};
  for (const std::string& st : STAGE_ORDER)
    if (generation_kind(st)) out.push_back(st);
  return out;
}

}  // namespace

std::shared_ptr<StopEvent> TaskReports::retry_event(const std::string& pid, const std::string& stage) {
  std::lock_guard<std::mutex> l(retry_lock_);
  auto& ev = retry_stop_events_[{pid, stage}];
  if (!ev) ev = std::make_shared<StopEvent>();
  if (shutting_down_) ev->set();
  return ev;
}

uint64_t TaskReports::stage_stops(const std::string& pid, const std::string& stage) {
  std::lock_guard<std::mutex> l(retry_lock_);
  const auto it = stage_stops_.find({pid, stage});
  return it == stage_stops_.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<StopEvent>> TaskReports::retry_events(const std::string& pid,
                                                                   const std::optional<std::string>& stage) {
  std::vector<std::shared_ptr<StopEvent>> out;
  for (const std::string& st : stages_named(stage)) out.push_back(retry_event(pid, st));
  return out;
}

void TaskReports::auto_retry_failed_asset(const std::string& pid, const std::string& asset_id,
                                       const std::string& asset_kind, const std::string& asset_display,
                                       const std::optional<std::string>& error_msg,
                                       std::optional<uint64_t> stops_seen) {
  try {
    const std::string stage = stage_for_kind(asset_kind);
    // (a stop of the stage since the failure's work began: the user stopped its runs)
    auto stopped_since = [&] { return stops_seen && stage_stops_[{pid, stage}] != *stops_seen; };
    {
      std::lock_guard<std::mutex> l(retry_lock_);
      if (stopped_since()) {
        log_line("[pipeline] 资产 " + asset_display + " 所在阶段已停止，不自动重试");
        vlog(pid, asset_id, "重试跳过: 阶段已停止");
        return;
      }
    }
    const std::optional<Json> asset = parts_.library.get_asset(pid, asset_id);
    if (!asset) return;
    const Json& ev = jget(*asset, "extra");
    const Json extra = truthy(ev) && ev.is_object() ? ev : Json::object();
    const int64_t retry_count = py::to_int(get_or(extra, "retry_count", 0));
    const std::string lowered = utf8::lower(error_msg.value_or(""));
    for (const auto& k : RETRY_SKIP_KEYWORDS) {
      if (lowered.find(utf8::lower(k)) == std::string::npos) continue;
      log_line("[pipeline] V1.0.11: 资产 " + asset_display + " 失败原因含 '" + k + "'，不自动重试");
      vlog(pid, asset_id, "重试跳过: 失败原因含 '" + k + "'");
      return;
    }
    const std::string limit = std::to_string(RETRY_LIMIT);
    if (retry_count >= RETRY_LIMIT) {
      log_line("[pipeline] V1.0.11: 资产 " + asset_display + " 已重试 " + std::to_string(retry_count) +
               " 次，达到上限 " + limit + "，不再重试");
      vlog(pid, asset_id, "重试跳过: 已达上限 " + std::to_string(retry_count) + "/" + limit);
      return;
    }
    const int64_t next = retry_count + 1;
    vlog(pid, asset_id, "决定重试: 第 " + std::to_string(next) + "/" + limit + " 次，5 秒后排队");
    parts_.library.update_asset_fields(
        pid, asset_id,
        Json{{"extra", Json{{"retry_count", next}, {"last_error", error_msg ? Json(*error_msg) : Json()}}}});
    log_line("[pipeline] V1.0.11: 资产 " + asset_display + " 第 " + std::to_string(next) + "/" + limit +
             " 次重试，5 秒后自动重新排队");
    log_stage_for_asset(pid, asset_kind, "🔄 自动重试 " + std::to_string(next) + "/" + limit + ": " + asset_display);

    std::shared_ptr<StopEvent> stop = retry_event(pid, stage);
    const AssetKey key{pid, asset_id};
    std::lock_guard<std::mutex> l(retry_lock_);
    if (shutting_down_ || stopped_since()) return;
    // Finished threads are joined here, so the kept handles do not pile up.
    for (auto it = retry_handles_.begin(); it != retry_handles_.end();) {
      if (*it->finished) {
        it->thread.join();
        it = retry_handles_.erase(it);
      } else {
        ++it;
      }
    }
    mark_in_flight(retry_pending_, key, 1);
    auto finished = std::make_shared<bool>(false);
    try {
      std::thread t([this, pid, asset_id, asset_display, stop, finished] {
        const std::string name = utf8::head("retry_" + asset_id, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        delayed_retry(pid, asset_id, asset_display, stop);
        mark_in_flight(retry_pending_, {pid, asset_id}, -1);
        // Unregistered last: a wait that saw it end sees the asset settled.
        std::lock_guard<std::mutex> done(retry_lock_);
        const std::thread::id self = std::this_thread::get_id();
        for (auto it = retry_threads_.lower_bound(pid); it != retry_threads_.end() && it->first == pid; ++it)
          if (it->second.second == self) {
            retry_threads_.erase(it);
            break;
          }
        *finished = true;
      });
      // Counted from here on, before the thread runs, so a wait right after the decision
      // sees it.
      retry_threads_.emplace(pid, std::make_pair(stage, t.get_id()));
      retry_handles_.push_back({std::move(t), finished});
    } catch (...) {
      mark_in_flight(retry_pending_, key, -1);
      throw;
    }
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] V1.0.11: _auto_retry_failed_asset 失败（不影响主流程）: ") + e.what());
  }
}

void TaskReports::delayed_retry(const std::string& pid, const std::string& asset_id, const std::string& asset_display,
                             std::shared_ptr<StopEvent> stop) {
  try {
    [&] {
      if (clock_.wait(*stop, RETRY_DELAY) || stop->is_set()) {
        log_line("[pipeline] V1.0.11: 重试被停止标志取消: " + asset_display);
        return;
      }
      const std::optional<Json> asset = parts_.library.get_asset(pid, asset_id);
      if (!asset) {
        log_line("[pipeline] V1.0.11: 资产 " + asset_display + " 已被删除，跳过重试");
        return;
      }
      const Json& state = jget(*asset, "state");
      if (state != Json(STATE_FAILED)) {
        log_line("[pipeline] V1.0.11: 资产 " + asset_display + " 状态已变为 " + py::str(state) + "，跳过重试");
        return;
      }
      const Json& tid = jget(*asset, "task_id");
      const std::optional<std::string> failed_task =
          tid.is_string() ? std::optional<std::string>(tid.get<std::string>()) : std::nullopt;
      // The prompt the failed task sent: the new run asks the engine about it before it sends
      // another (a lost answer, a vanished wait or a lost download leave its fate open).
      const Json& extra = jget(*asset, "extra");
      const std::string last_prompt =
          failed_task && jstr(extra, "prompt_task") == *failed_task ? jstr(extra, "prompt_id") : std::string();
      parts_.library.set_asset_state(pid, asset_id, STATE_PROMPT_READY, Json{{"error", nullptr}, {"task_id", nullptr}},
                                     failed_task);
      // error_detail goes in one read-modify-write; the other keys of extra stay.
      parts_.library.edit_pipeline_asset(pid, asset_id, [](Json& r) {
        if (!r.contains("extra") || !r["extra"].is_object() || !r["extra"].contains("error_detail")) return false;
        r["extra"].erase("error_detail");
        return true;
      });
      log_line("[pipeline] V1.0.11: 重新排队资产 " + asset_display);
      queue_.queue_asset_generation(pid, asset_id, last_prompt);
      changes_.notify_change(pid);
    }();
  } catch (const std::exception& e) {
    log_line("[pipeline] V1.0.11: 延迟重试失败 " + asset_display + ": " + e.what());
  }
}

void TaskReports::stop_retry_threads(const std::string& pid, const std::optional<std::string>& stage) {
  {
    std::lock_guard<std::mutex> l(retry_lock_);
    for (const std::string& st : stages_named(stage)) ++stage_stops_[{pid, st}];
  }
  for (const auto& ev : retry_events(pid, stage)) ev->set();
  log_line("[pipeline] stop_retry_threads: 已设置停止事件");
}

void TaskReports::clear_retry_stop_flag(const std::string& pid, const std::optional<std::string>& stage) {
  const auto events = retry_events(pid, stage);
  {
    std::lock_guard<std::mutex> l(retry_lock_);
    if (!shutting_down_)
      for (const auto& ev : events) ev->clear();
  }
  log_line("[pipeline] clear_retry_stop_flag: 已清除停止事件，重试机制恢复");
}

std::pair<int, int> TaskReports::wait_retry_threads_exit(const std::string& pid, double timeout,
                                                         const std::optional<std::string>& stage) {
  const double deadline = clock_.now() + timeout;
  auto count = [&] {
    std::lock_guard<std::mutex> l(retry_lock_);
    int n = 0;
    for (auto it = retry_threads_.lower_bound(pid); it != retry_threads_.end() && it->first == pid; ++it)
      n += !stage || it->second.first == *stage ? 1 : 0;
    return n;
  };
  const int initial = count();
  if (initial == 0) return {0, 0};
  while (clock_.now() < deadline) {
    if (count() == 0) break;
    clock_.sleep(0.2);
  }
  const int final_count = count();
  const int ended = initial - final_count;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", timeout);
  if (final_count > 0)
    log_line("[pipeline] wait_retry_threads_exit: 等待 " + std::string(secs) + "s 后仍有 " + std::to_string(final_count) +
             " 个重试线程未退出（初始 " + std::to_string(initial) + "，已退出 " + std::to_string(ended) + "）");
  else
    log_line("[pipeline] wait_retry_threads_exit: 全部 " + std::to_string(initial) + " 个重试线程已退出");
  return {final_count, ended};
}

}  // namespace orvane::production
