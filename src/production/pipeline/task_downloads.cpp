// Task reports, the download of a finished result: the output chosen and its engine address,
// the outputs listed from the prompt's history, the download on a download worker with its
// further tries, and the failure a download that broke off leaves.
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
#include "production/pipeline/pipeline_changes.h"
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
  return parts_.client.base_url() + "/view?filename=" + url_quote(filename, "/") +
         "&subfolder=" + url_quote(jstr(file, "subfolder"), "/") + "&type=" + folder;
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
  queue_.task_map().erase(tid);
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
        p.queue_.task_map().erase(task->task_id());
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

bool TaskReports::write_failed_state(const std::string& pid, const std::string& aid, const std::string& tid,
                                     const std::string& error) {
  // The index may not be writable for a while (a disk that other downloads filled frees their
  // room when they fail): the failure is written again after a growing pause.
  double pause = kDownloadPause;
  for (int attempt = 1;; ++attempt) {
    try {
      return fail_record(pid, aid, tid, error);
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

// One finished output's download across its tries: what it was handed and what its tries found.
struct TaskReports::OutputDownload {
  const TaskPtr& task;
  const std::string& pid;
  const std::string& aid;
  const std::string& kind;
  const std::string& display;
  const std::shared_ptr<CancelFlag>& cancel;
  uint64_t stops_seen;
  const std::string& tid;
  const std::string& prompt;
  Json& chosen;
  std::string& last_error;
  std::optional<uint64_t>& known_length;
};

void TaskReports::download_output(const TaskPtr& task, const std::string& pid, const std::string& aid,
                                  const std::string& kind, const std::string& display, Json chosen,
                                  std::shared_ptr<CancelFlag> cancel, uint64_t stops_seen) {
  const std::string tid = task->task_id();
  std::string prompt = task->engine_prompt();
  if (prompt.empty() && chosen.is_null()) prompt = jstr(task->result(), "prompt_id");
  std::string last_error;
  std::optional<uint64_t> known_length;  // what the chosen file's first answer declared
  OutputDownload d{task, pid, aid, kind, display, cancel, stops_seen, tid, prompt, chosen, last_error,
                   known_length};
  for (int attempt = 1;; ++attempt) {
    // The outputs are listed first when the run left them, and asked for again before each
    // further try; an engine that no longer has them sends the asset back to be made again.
    std::optional<std::string> read_error;
    if (list_for_try(d, attempt, read_error) == DownloadStep::ended) return;
    if (const DownloadStep step = fetch_chosen(d, attempt, read_error); step == DownloadStep::ended)
      return;
    else if (step == DownloadStep::kept)
      break;
    if (download_gone(d)) {
      log_line("[pipeline] 下载已取消或资产已不存在，不写回 (" + pid + "/" + aid + "): " + last_error);
      return;
    }
    if (attempt >= kDownloadTries || prompt.empty())
      return download_failed(d, "下载失败: " + last_error, "❌ 下载失败: " + display + ": " + last_error, true);
    const std::string note = "正在重新下载 ComfyUI 已生成的结果（第 " + std::to_string(attempt + 1) + " 次）…";
    const std::string stamp = pipeline_detail::stamp(clock_);
    bool owned = false;
    try {
      parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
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
    log_stage_for_asset(pid, kind, "🔄 " + display + ": " + note + "（" + last_error + "）");
    changes_.notify_change(pid);
    if (clock_.wait(closing_, kDownloadPause * static_cast<double>(1 << (attempt - 1))) || download_gone(d)) return;
  }
  changes_.notify_change(pid);
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, aid});
}

bool TaskReports::download_gone(const OutputDownload& d) {
  const std::string &pid = d.pid, &aid = d.aid;
  const std::shared_ptr<CancelFlag>& cancel = d.cancel;
  // The prompt has finished: a stop of any stage leaves its download alone. Nothing is written
  // once the download was cancelled (the exit) or the asset or its project went.
  return cancel->cancelled() || !parts_.library.project_exists(pid) || !parts_.library.get_asset(pid, aid);
}

void TaskReports::download_failed(const OutputDownload& d, const std::string& error, const std::string& line,
                                  bool retry) {
  const std::string &pid = d.pid, &aid = d.aid, &kind = d.kind, &display = d.display, &tid = d.tid;
  const uint64_t stops_seen = d.stops_seen;
  // The asset ends failed with `error`, the stage log says `line`.
  if (!write_failed_state(pid, aid, tid, error)) return report_refused(pid, aid, kind, display, tid);
  log_stage_for_asset(pid, kind, line);
  changes_.notify_change(pid);
  {
    std::lock_guard<std::mutex> l(marks_lock_);
    logged_running_.erase({pid, aid});
  }
  if (retry) auto_retry_failed_asset(pid, aid, kind, display, error, stops_seen);
}

void TaskReports::output_gone(const OutputDownload& d) {
  const std::string &pid = d.pid, &aid = d.aid, &kind = d.kind, &display = d.display, &tid = d.tid;
  const std::string stamp = pipeline_detail::stamp(clock_);
  const bool written = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
    if (jget(r, "task_id") != Json(tid)) return false;
    r["state"] = STATE_FAILED;
    r["updated_at"] = stamp;
    r["error"] = kGoneText;
    if (r.contains("extra") && r["extra"].is_object()) r["extra"].erase("prompt_task");
    return true;
  });
  if (!written) return report_refused(pid, aid, kind, display, tid);
  log_line("[pipeline] " + pid + "/" + aid + ": ComfyUI 任务 " + d.prompt + " 的结果文件已不存在（" + d.last_error + "）");
  log_stage_for_asset(pid, kind, "❌ " + display + ": " + kGoneText);
  changes_.notify_change(pid);
  std::lock_guard<std::mutex> l(marks_lock_);
  logged_running_.erase({pid, aid});
}

TaskReports::DownloadStep TaskReports::list_for_try(OutputDownload& d, int attempt,
                                                   std::optional<std::string>& read_error) {
  const std::string &pid = d.pid, &aid = d.aid, &kind = d.kind, &display = d.display, &tid = d.tid;
  const std::string& prompt = d.prompt;
  Json& chosen = d.chosen;
  std::string& last_error = d.last_error;
  const std::shared_ptr<CancelFlag>& cancel = d.cancel;
  const uint64_t stops_seen = d.stops_seen;
  // The engine's answers on this thread end at once when the download is cancelled (the exit)
  // or the project is deleted.
  const std::function<bool()> stopped = [&] { return cancel->cancelled() || !parts_.library.project_exists(pid); };
  // The stage was stopped since the download began: no new run of it starts by itself.
  auto stage_stopped = [&] { return stage_stops(pid, stage_of_kind(kind).value_or("")) != stops_seen; };
  if (!prompt.empty() && (chosen.is_null() || attempt > 1)) {
    Json files;
    bool lacking = false;  // the answer came, without the outputs
    try {
      files = list_outputs(prompt, stopped);
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    if (read_error) {
      vlog(pid, aid, "读取历史失败(第 " + std::to_string(attempt) + " 次): " + *read_error);
      if (download_gone(d)) {
        log_line("[pipeline] 下载已取消或资产已不存在，不写回 (" + pid + "/" + aid + "): " + *read_error);
        return DownloadStep::ended;
      }
    } else if (!files.is_array() || files.empty()) {
      if (download_gone(d)) return DownloadStep::ended;
      // An answer that lacks the outputs the end showed (an entry still being written, a
      // history that flips) passes: it is asked for again. What stays so after the tries, or a
      // history that no longer holds the prompt after it named its outputs, is the answer.
      const bool passing = attempt < kDownloadTries && (chosen.is_null() || files.is_array());
      if (passing) {
        read_error = "ComfyUI 历史记录中暂无这个任务的产物";
        lacking = true;
      } else if (chosen.is_null()) {
        // The prompt ended with nothing to keep.
        vlog(pid, aid, "❌ done 但 files=[]，set FAILED(无产物文件)");
        if (!fail_record(pid, aid, tid, "无产物文件")) {
          report_refused(pid, aid, kind, display, tid);
          return DownloadStep::ended;
        }
        log_stage_for_asset(pid, kind, "❌ 无产物文件: " + display);
        changes_.notify_change(pid);
        std::lock_guard<std::mutex> l(marks_lock_);
        logged_running_.erase({pid, aid});
        return DownloadStep::ended;
      } else if (!files.is_array()) {
        const std::string why =
            "ComfyUI 已没有这个任务的结果（" + last_error + (stage_stopped() ? "）" : "），将重新生成");
        download_failed(d, why, "❌ " + display + ": " + why, true);
        return DownloadStep::ended;
      } else {
        read_error = "ComfyUI 历史记录中暂无这个任务的产物";
        lacking = true;
      }
    } else if (chosen.is_null()) {
      chosen = choose_output(files, kind);
      vlog(pid, aid,
           "选定文件: filename=" + py::str(jget(chosen, "filename")) + " type=" + py::str(jget(chosen, "type")));
    } else if (std::none_of(files.begin(), files.end(),
                            [&](const Json& f) { return output_url(f) == output_url(chosen); })) {
      // The output the first answer named is the prompt's: an answer naming another file (of
      // another prompt, an engine that restarted) is not taken, and is asked for again.
      log_line("[pipeline] ComfyUI 任务 " + prompt + " 的历史记录不再列出 " + py::str(jget(chosen, "filename")) +
               "，不改取其他文件 (" + pid + "/" + aid + ")");
      read_error = "ComfyUI 历史记录中没有先前列出的产物 " + py::str(jget(chosen, "filename"));
      lacking = true;
    }
    // Only the history's own answer names the file: an engine that cannot say (restarted, say)
    // may serve another picture under the old name, so nothing is fetched until it answers.
    if (read_error) last_error = lacking ? *read_error : "读取 ComfyUI 历史记录失败: " + *read_error;
  }
  return DownloadStep::go_on;
}

TaskReports::DownloadStep TaskReports::fetch_chosen(OutputDownload& d, int attempt,
                                                   const std::optional<std::string>& read_error) {
  const TaskPtr& task = d.task;
  const std::string &pid = d.pid, &aid = d.aid, &kind = d.kind, &display = d.display, &tid = d.tid;
  const Json& chosen = d.chosen;
  std::string& last_error = d.last_error;
  std::optional<uint64_t>& known_length = d.known_length;
  const std::shared_ptr<CancelFlag>& cancel = d.cancel;
  if (!chosen.is_null() && !read_error) {
    const std::string media_type = jstr(chosen, "type");
    const std::string url = output_url(chosen);
    if (url.empty()) {
      const std::string why = "产物文件名无效: " + py::str(jget(chosen, "filename"));
      download_failed(d, "下载失败: " + why, "❌ 下载失败: " + display + ": " + why, false);
      return DownloadStep::ended;
    }
    const Json& payload = task->payload();
    const Json seed = payload.is_object() && payload.contains("seed") ? payload["seed"] : Json();
    // The file and the made state land together, only while the record still waits for this
    // task (the note of a further try goes with them).
    const LandFn land = made_by_task(tid, media_type, seed, pipeline_detail::stamp(clock_));
    SavedMedia saved = parts_.library.save_media_from_url(pid, aid, url, media_type, kind, cancel.get(), known_length,
                                                          land);
    if (saved.moved_on) {
      const std::string prompt = d.prompt.empty() ? task->engine_prompt() : d.prompt;
      log_line("[pipeline] 资产记录已不属于任务 " + tid + "，丢弃 ComfyUI 任务 " + (prompt.empty() ? "None" : prompt) +
               " 的产物，资产文件不变 (" + pid + "/" + aid + ")");
      report_refused(pid, aid, kind, display, tid);
      return DownloadStep::ended;
    }
    if (!saved.error) {
      // The views of the sheet's earlier image go now that its new one has landed.
      if (kind == KIND_CHARACTER_IMAGE)
        if (const std::optional<Json> now = parts_.library.get_asset(pid, aid); now && jstr(*now, "view").empty())
          queue_.cascade_delete_view_crops(pid, aid);
      vlog(pid, aid, "下载成功: local_path=" + *saved.path + " media_type=" + media_type + " 调用 _finalize_generated_asset");
      finalize_generated_asset(pid, aid, kind, display, *saved.path, media_type);
      return DownloadStep::kept;
    }
    last_error = *saved.error;
    vlog(pid, aid, "❌ 下载失败(第 " + std::to_string(attempt) + " 次): " + last_error);
    if (!known_length) known_length = saved.declared;
    // The same answer would come again: the asset fails now, and only the user's next 生成 (or
    // the start-up alignment) fetches the finished outputs again.
    if (saved.lasting && !download_gone(d)) {
      if (saved.gone) {
        output_gone(d);
        return DownloadStep::ended;
      }
      const std::string why = saved.disk_full ? std::string(kDiskFullText) : "下载失败: " + last_error;
      download_failed(d, why, "❌ 下载失败: " + display + ": " + (saved.disk_full ? why : last_error), false);
      return DownloadStep::ended;
    }
  }
  return DownloadStep::go_on;
}

}  // namespace orvane::production
