// Task reports, the download of a finished result: the output chosen and its engine address,
// the outputs listed from the prompt's history, the download handed to a download worker, and
// the download's steps (OutputDownload): its tries, their pauses and the failure it ends with.
#include <algorithm>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "engine/output_files.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/output_download.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/task_map.h"
#include "production/pipeline/task_reports.h"

namespace orvane::production {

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
  return engine::engine_view_url(parts_.client.base_url(), filename, jstr(file, "subfolder"), folder);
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
    if (!fail_record(pid, aid, tid, "无产物文件")) {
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
      if (!fail_record(pid, aid, tid, "下载失败: " + why)) {
        report_refused(pid, aid, kind, display, tid);
        return false;
      }
      log_stage_for_asset(pid, kind, "❌ 下载失败: " + display + ": " + why);
    } else {
      return post_download(task, pid, aid, kind, display, chosen);
    }
  }
  tasks_.erase(tid);
  changes_.notify_change(pid);
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, aid});
  return false;
}

bool TaskReports::post_download(const TaskPtr& task, const std::string& pid, const std::string& aid,
                                const std::string& kind, const std::string& display, const Json& chosen) {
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
        p.tasks_.erase(task->task_id());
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
    OutputDownload(*this, task, pid, aid, kind, display, chosen, cancel, stops).run();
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

bool TaskReports::fail_record(const std::string& pid, const std::string& aid, const std::string& tid,
                              const std::string& error) {
  const std::string stamp = pipeline_detail::stamp(clock_);
  return parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
    if (jget(r, "task_id") != Json(tid)) return false;
    // A redo whose result does not come leaves the made asset as it was, saying why.
    if (AssetLibrary::put_back_redone(r, "重做失败，已保留原有结果：" + error)) return true;
    r["state"] = STATE_FAILED;
    r["updated_at"] = stamp;
    r["error"] = error;
    return true;
  });
}

Json TaskReports::list_outputs(const std::string& prompt, const std::function<bool()>& stop) {
  std::optional<engine::TransportStopScope> stop_reads;
  if (stop) stop_reads.emplace(stop);
  const Json history = parts_.client.get_history(prompt);
  if (!history.is_object() || !history.contains(prompt)) return Json();
  return engine::collect_output_files(history, prompt, parts_.client.base_url());
}

OutputDownload::OutputDownload(TaskReports& reports, TaskPtr task, std::string pid, std::string aid,
                               std::string kind, std::string display, Json chosen,
                               std::shared_ptr<CancelFlag> cancel, uint64_t stops_seen)
    : reports_(reports),
      task_(std::move(task)),
      pid_(std::move(pid)),
      aid_(std::move(aid)),
      kind_(std::move(kind)),
      display_(std::move(display)),
      cancel_(std::move(cancel)),
      stops_seen_(stops_seen),
      tid_(task_->task_id()),
      prompt_([&] {
        std::string prompt = task_->engine_prompt();
        if (prompt.empty() && chosen.is_null()) prompt = jstr(task_->result(), "prompt_id");
        return prompt;
      }()),
      chosen_(std::move(chosen)) {}

void OutputDownload::run() {
  try {
    try_until_done();
  } catch (const std::exception& e) {
    log_line("[pipeline] 下载产物出错 (" + pid_ + "/" + aid_ + "): " + e.what());
    broke(e.what());
  }
}

void OutputDownload::try_until_done() {
  for (int attempt = 1;; ++attempt) {
    // The outputs are listed first when the run left them, and asked for again before each
    // further try; an engine that no longer has them sends the asset back to be made again.
    std::optional<std::string> read_error;
    if (list_for_try(attempt, read_error) == TryOutcome::ended) return;
    const TryOutcome fetched = fetch_chosen(attempt, read_error);
    if (fetched == TryOutcome::ended) return;
    if (fetched == TryOutcome::kept) return settle();
    if (gone()) {
      log_line("[pipeline] 下载已取消或资产已不存在，不写回 (" + pid_ + "/" + aid_ + "): " + last_error_);
      return;
    }
    if (attempt >= kFetches.tries || prompt_.empty())
      return failed("下载失败: " + last_error_, "❌ 下载失败: " + display_ + ": " + last_error_, true);
    if (!note_further_try(attempt)) return;
    if (reports_.clock_.wait(reports_.closing_, kFetches.pause_after(attempt)) || gone()) return;
  }
}

bool OutputDownload::note_further_try(int attempt) {
  const std::string note = "正在重新下载 ComfyUI 已生成的结果（第 " + std::to_string(attempt + 1) + " 次）…";
  const std::string stamp = pipeline_detail::stamp(reports_.clock_);
  bool owned = false;
  try {
    reports_.parts_.library.edit_pipeline_asset(pid_, aid_, [&](Json& r) {
      if (jget(r, "task_id") != Json(tid_)) return false;
      owned = true;
      r["error"] = note;
      r["updated_at"] = stamp;
      return true;
    });
  } catch (const std::exception& e) {
    // A note that cannot be written (a full disk) stops no try.
    owned = true;
    log_line("[pipeline] 重新下载提示写入失败 (" + pid_ + "/" + aid_ + "): " + e.what());
  }
  if (!owned) {
    reports_.report_refused(pid_, aid_, kind_, display_, tid_);
    return false;
  }
  reports_.log_stage_for_asset(pid_, kind_, "🔄 " + display_ + ": " + note + "（" + last_error_ + "）");
  reports_.changes_.notify_change(pid_);
  return true;
}

bool OutputDownload::gone() const {
  // The prompt has finished: a stop of any stage leaves its download alone. Nothing is written
  // once the download was cancelled (the exit) or the asset or its project went.
  AssetLibrary& library = reports_.parts_.library;
  return cancel_->cancelled() || !library.project_exists(pid_) || !library.get_asset(pid_, aid_);
}

void OutputDownload::settle() {
  reports_.changes_.notify_change(pid_);
  std::lock_guard<std::mutex> l(reports_.marks_lock_);
  reports_.logged_running_.erase({pid_, aid_});
}

void OutputDownload::failed(const std::string& error, const std::string& line, bool retry) {
  if (!write_failed_state(error)) return reports_.report_refused(pid_, aid_, kind_, display_, tid_);
  reports_.log_stage_for_asset(pid_, kind_, line);
  settle();
  if (retry) reports_.auto_retry_failed_asset(pid_, aid_, kind_, display_, error, stops_seen_);
}

void OutputDownload::output_gone() {
  const std::string stamp = pipeline_detail::stamp(reports_.clock_);
  const bool written = reports_.parts_.library.edit_pipeline_asset(pid_, aid_, [&](Json& r) {
    if (jget(r, "task_id") != Json(tid_)) return false;
    r["state"] = STATE_FAILED;
    r["updated_at"] = stamp;
    r["error"] = TaskReports::kGoneText;
    if (r.contains("extra") && r["extra"].is_object()) r["extra"].erase("prompt_task");
    return true;
  });
  if (!written) return reports_.report_refused(pid_, aid_, kind_, display_, tid_);
  log_line("[pipeline] " + pid_ + "/" + aid_ + ": ComfyUI 任务 " + prompt_ + " 的结果文件已不存在（" + last_error_ + "）");
  reports_.log_stage_for_asset(pid_, kind_, "❌ " + display_ + ": " + TaskReports::kGoneText);
  settle();
}

void OutputDownload::broke(const std::string& error) {
  // An asset is never left generating by a download that broke off: it ends failed, and the
  // stage's wait, the automatic road and the page hear of it.
  try {
    if (gone()) return;
    if (!write_failed_state("下载失败: " + error)) return;
    reports_.log_stage_for_asset(pid_, kind_, "❌ 下载失败: " + display_ + ": " + error);
  } catch (const std::exception& e) {
    log_line("[pipeline] 下载失败状态写入出错 (" + pid_ + "/" + aid_ + "): " + e.what());
    return;
  }
  settle();
}

bool OutputDownload::write_failed_state(const std::string& error) {
  // The index may not be writable for a while (a disk that other downloads filled frees their
  // room when they fail): the failure is written again after a growing pause.
  for (int attempt = 1;; ++attempt) {
    try {
      return reports_.fail_record(pid_, aid_, tid_, error);
    } catch (const std::exception& e) {
      log_line("[pipeline] 失败状态写入出错(第 " + std::to_string(attempt) + " 次) (" + pid_ + "/" + aid_ + "): " +
               e.what());
      if (attempt >= kFailureWrites.tries || !reports_.parts_.library.project_exists(pid_)) throw;
    }
    reports_.clock_.sleep(kFailureWrites.pause_after(attempt));
  }
}

TryOutcome OutputDownload::list_for_try(int attempt, std::optional<std::string>& read_error) {
  AssetLibrary& library = reports_.parts_.library;
  // The engine's answers on this thread end at once when the download is cancelled (the exit)
  // or the project is deleted.
  const std::function<bool()> stopped = [&] { return cancel_->cancelled() || !library.project_exists(pid_); };
  // The stage was stopped since the download began: no new run of it starts by itself.
  auto stage_stopped = [&] { return reports_.stage_stops(pid_, stage_of_kind(kind_).value_or("")) != stops_seen_; };
  if (!prompt_.empty() && (chosen_.is_null() || attempt > 1)) {
    Json files;
    bool lacking = false;  // the answer came, without the outputs
    try {
      files = reports_.list_outputs(prompt_, stopped);
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    if (read_error) {
      vlog(pid_, aid_, "读取历史失败(第 " + std::to_string(attempt) + " 次): " + *read_error);
      if (gone()) {
        log_line("[pipeline] 下载已取消或资产已不存在，不写回 (" + pid_ + "/" + aid_ + "): " + *read_error);
        return TryOutcome::ended;
      }
    } else if (!files.is_array() || files.empty()) {
      if (gone()) return TryOutcome::ended;
      // An answer that lacks the outputs the end showed (an entry still being written, a
      // history that flips) passes: it is asked for again. What stays so after the tries, or a
      // history that no longer holds the prompt after it named its outputs, is the answer.
      const bool passing = attempt < kFetches.tries && (chosen_.is_null() || files.is_array());
      if (passing) {
        read_error = "ComfyUI 历史记录中暂无这个任务的产物";
        lacking = true;
      } else if (chosen_.is_null()) {
        // The prompt ended with nothing to keep.
        vlog(pid_, aid_, "❌ done 但 files=[]，set FAILED(无产物文件)");
        if (!reports_.fail_record(pid_, aid_, tid_, "无产物文件")) {
          reports_.report_refused(pid_, aid_, kind_, display_, tid_);
          return TryOutcome::ended;
        }
        reports_.log_stage_for_asset(pid_, kind_, "❌ 无产物文件: " + display_);
        settle();
        return TryOutcome::ended;
      } else if (!files.is_array()) {
        const std::string why =
            "ComfyUI 已没有这个任务的结果（" + last_error_ + (stage_stopped() ? "）" : "），将重新生成");
        failed(why, "❌ " + display_ + ": " + why, true);
        return TryOutcome::ended;
      } else {
        read_error = "ComfyUI 历史记录中暂无这个任务的产物";
        lacking = true;
      }
    } else if (chosen_.is_null()) {
      chosen_ = TaskReports::choose_output(files, kind_);
      vlog(pid_, aid_,
           "选定文件: filename=" + py::str(jget(chosen_, "filename")) + " type=" + py::str(jget(chosen_, "type")));
    } else if (std::none_of(files.begin(), files.end(),
                            [&](const Json& f) { return reports_.output_url(f) == reports_.output_url(chosen_); })) {
      // The output the first answer named is the prompt's: an answer naming another file (of
      // another prompt, an engine that restarted) is not taken, and is asked for again.
      log_line("[pipeline] ComfyUI 任务 " + prompt_ + " 的历史记录不再列出 " + py::str(jget(chosen_, "filename")) +
               "，不改取其他文件 (" + pid_ + "/" + aid_ + ")");
      read_error = "ComfyUI 历史记录中没有先前列出的产物 " + py::str(jget(chosen_, "filename"));
      lacking = true;
    }
    // Only the history's own answer names the file: an engine that cannot say (restarted, say)
    // may serve another picture under the old name, so nothing is fetched until it answers.
    if (read_error) last_error_ = lacking ? *read_error : "读取 ComfyUI 历史记录失败: " + *read_error;
  }
  return TryOutcome::go_on;
}

TryOutcome OutputDownload::fetch_chosen(int attempt, const std::optional<std::string>& read_error) {
  if (chosen_.is_null() || read_error) return TryOutcome::go_on;
  AssetLibrary& library = reports_.parts_.library;
  const std::string media_type = jstr(chosen_, "type");
  const std::string url = reports_.output_url(chosen_);
  if (url.empty()) {
    const std::string why = "产物文件名无效: " + py::str(jget(chosen_, "filename"));
    failed("下载失败: " + why, "❌ 下载失败: " + display_ + ": " + why, false);
    return TryOutcome::ended;
  }
  const Json& payload = task_->payload();
  const Json seed = payload.is_object() && payload.contains("seed") ? payload["seed"] : Json();
  // The file and the made state land together, only while the record still waits for this
  // task (the note of a further try goes with them).
  const LandFn land = TaskReports::made_by_task(tid_, media_type, seed, pipeline_detail::stamp(reports_.clock_));
  SavedMedia saved =
      library.save_media_from_url(pid_, aid_, url, media_type, kind_, cancel_.get(), known_length_, land);
  if (saved.moved_on) {
    const std::string prompt = prompt_.empty() ? task_->engine_prompt() : prompt_;
    log_line("[pipeline] 资产记录已不属于任务 " + tid_ + "，丢弃 ComfyUI 任务 " + (prompt.empty() ? "None" : prompt) +
             " 的产物，资产文件不变 (" + pid_ + "/" + aid_ + ")");
    reports_.report_refused(pid_, aid_, kind_, display_, tid_);
    return TryOutcome::ended;
  }
  if (!saved.error) {
    // The views of the sheet's earlier image go now that its new one has landed.
    if (kind_ == KIND_CHARACTER_IMAGE)
      if (const std::optional<Json> now = library.get_asset(pid_, aid_); now && jstr(*now, "view").empty())
        reports_.queue_.cascade_delete_view_crops(pid_, aid_);
    vlog(pid_, aid_, "下载成功: local_path=" + *saved.path + " media_type=" + media_type + " 调用 _finalize_generated_asset");
    reports_.finalize_generated_asset(pid_, aid_, kind_, display_, *saved.path, media_type);
    return TryOutcome::kept;
  }
  last_error_ = *saved.error;
  vlog(pid_, aid_, "❌ 下载失败(第 " + std::to_string(attempt) + " 次): " + last_error_);
  if (!known_length_) known_length_ = saved.declared;
  // The same answer would come again: the asset fails now, and only the user's next 生成 (or
  // the start-up alignment) fetches the finished outputs again.
  if (saved.lasting && !gone()) {
    if (saved.gone) {
      output_gone();
      return TryOutcome::ended;
    }
    const std::string why = saved.disk_full ? std::string(TaskReports::kDiskFullText) : "下载失败: " + last_error_;
    failed(why, "❌ 下载失败: " + display_ + ": " + (saved.disk_full ? why : last_error_), false);
    return TryOutcome::ended;
  }
  return TryOutcome::go_on;
}

}  // namespace orvane::production
