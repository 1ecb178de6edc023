// Task reports, the automatic retry: the retry of a failed asset after its pause on a kept
// thread, the per-stage stop events and stop counts, and the wait for a stage's retries to end.
#include <pthread.h>

#include <cctype>
#include <cstdio>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/task_reports.h"

namespace orvane::production {

using record_read::get_or;

namespace {

// The stage whose retries an asset's belong to; "" for a kind of no stage.
std::string stage_for_kind(const std::string& kind) { return stage_of_kind(kind).value_or(""); }

// The kind a task's failure text opens with ("EngineRefusal: 提交失败…"); "" for none.
std::string failure_kind(const std::string& text) {
  // A kind counts only when every byte before the first ": " is an ASCII letter or digit.
  // "EngineRefusal: x" gives "EngineRefusal", while "disk full: x" gives "" because of the space.
  // A text with no separator, or one that opens with it, also gives "".
  const size_t colon = text.find(": ");
  if (colon == std::string::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i)
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) return "";
  return text.substr(0, colon);
}

// The stage, or every stage ("" among them) when none is named.
std::vector<std::string> stages_named(const std::optional<std::string>& stage) {
  // With no stage named, the list holds "" and each stage that has a generation kind. The "" entry
  // is needed because retries of assets whose kind has no stage are filed under it, and a
  // project-wide stop must reach them too.
  if (stage) return {*stage};
  std::vector<std::string> out{""};
  for (const std::string& st : STAGE_ORDER)
    if (generation_kind(st)) out.push_back(st);
  return out;
}

}  // namespace

// Events are created on first use and shared afterwards, so a stop and the retries it ends hold
// the same object. An event asked for once shutdown has begun comes back already set. The method
// takes `retry_lock_` itself, so callers must not hold it.
std::shared_ptr<StopEvent> TaskReports::retry_event(const std::string& pid, const std::string& stage) {
  std::lock_guard<std::mutex> l(retry_lock_);
  auto& ev = retry_stop_events_[{pid, stage}];
  if (!ev) ev = std::make_shared<StopEvent>();
  if (shutting_down_) ev->set();
  return ev;
}

// A stage that was never stopped counts as 0. The caller takes this number when the work on a
// failure begins and later passes it as `stops_seen`, which is compared with the count of that
// moment.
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

// Decides whether a failed asset is tried again and, if so, starts the thread that does it. The
// checks run in order: stage stopped, asset gone, lasting failure, skip keyword, retry limit.
// Errors are logged and not passed on, so the caller's handling of the failure goes on.
void TaskReports::auto_retry_failed_asset(const std::string& pid, const std::string& asset_id,
                                       const std::string& asset_kind, const std::string& asset_display,
                                       const std::optional<std::string>& error_msg,
                                       std::optional<uint64_t> stops_seen) {
  try {
    const std::string stage = stage_for_kind(asset_kind);
    // (a stop of the stage since the failure's work began: the user stopped its runs)
    auto stopped_since = [&] { return stops_seen && stage_stops_[{pid, stage}] != *stops_seen; };
    {
      // The lock covers just this early check and is released before the library is called. The
      // same test is repeated further down, because a stop can arrive in between.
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
    // A missing or non-object `extra` is read as empty, which makes the retry count 0.
    const Json extra = truthy(ev) && ev.is_object() ? ev : Json::object();
    const int64_t retry_count = py::to_int(get_or(extra, "retry_count", 0));
    // A failure that the same prompt meets again is left for the user's next click.
    if (const std::string kind = failure_kind(error_msg.value_or("")); engine::is_lasting_failure(kind)) {
      log_line("[pipeline] 资产 " + asset_display + " 的失败（" + kind + "）重试也不会改变，不自动重试");
      vlog(pid, asset_id, "重试跳过: 失败不随重试改变（" + kind + "）");
      return;
    }
    // Both sides are lowered, so a keyword matches anywhere in the message whatever its case. No
    // message is treated as an empty text.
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
    // The count is raised on the record before the pause, so the next failure of this asset sees
    // it. A first failure reads 0 and writes 1; once the stored count equals RETRY_LIMIT, the
    // check above ends the retries.
    const int64_t next = retry_count + 1;
    vlog(pid, asset_id, "决定重试: 第 " + std::to_string(next) + "/" + limit + " 次，5 秒后排队");
    parts_.library.update_asset_fields(
        pid, asset_id,
        Json{{"extra", Json{{"retry_count", next}, {"last_error", error_msg ? Json(*error_msg) : Json()}}}});
    log_line("[pipeline] V1.0.11: 资产 " + asset_display + " 第 " + std::to_string(next) + "/" + limit +
             " 次重试，5 秒后自动重新排队");
    log_stage_for_asset(pid, asset_kind, "🔄 自动重试 " + std::to_string(next) + "/" + limit + ": " + asset_display);

    // Fetched before the lock below, since `retry_event` locks the same non-recursive mutex.
    std::shared_ptr<StopEvent> stop = retry_event(pid, stage);
    const AssetKey key{pid, asset_id};
    // Held to the end of the block. The new thread needs this lock to unregister, so it cannot
    // look for its entry before that entry has been added, however quickly it ends.
    std::lock_guard<std::mutex> l(retry_lock_);
    if (shutting_down_ || stopped_since()) return;
    // Finished threads are joined here, so the kept handles do not pile up.
    for (auto it = retry_handles_.begin(); it != retry_handles_.end();) {
      // `finished` is set under this lock as the thread's last step, so a thread seen as finished
      // no longer needs the lock and joining it here cannot deadlock.
      if (*it->finished) {
        it->thread.join();
        it = retry_handles_.erase(it);
      } else {
        ++it;
      }
    }
    // Raised before the thread exists, so the asset counts as in flight from the decision on. The
    // thread lowers it when it ends, or the catch below does when the start fails.
    mark_in_flight(retry_pending_, key, 1);
    auto finished = std::make_shared<bool>(false);
    try {
      std::thread t([this, pid, asset_id, asset_display, stop, finished] {
        // Linux limits a thread name to 15 bytes plus the terminator; "retry_" uses six of them.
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

// Runs on the retry thread: waits out the pause, checks that the asset still needs the retry,
// resets it and queues it. Exceptions are caught here because one leaving the thread would end the
// process.
void TaskReports::delayed_retry(const std::string& pid, const std::string& asset_id, const std::string& asset_display,
                             std::shared_ptr<StopEvent> stop) {
  try {
    [&] {
      // The second test catches a stop that was set just as the pause ran out.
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
      // The record is read afresh after the pause. A state other than failed means that something
      // else has moved the asset on meanwhile, and a retry would disturb it.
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
      // The prompt is used only if it was recorded for the task that failed; one left by an
      // earlier task gives "". It is taken from the copy read above, before the reset clears
      // `task_id`.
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

// Raises the stop counts first, then sets the events. A retry registered before the count rose is
// ended by its event; a failure whose `stops_seen` predates the rise is refused when it tries to
// start one.
void TaskReports::stop_retry_threads(const std::string& pid, const std::optional<std::string>& stage) {
  {
    std::lock_guard<std::mutex> l(retry_lock_);
    for (const std::string& st : stages_named(stage)) ++stage_stops_[{pid, st}];
  }
  for (const auto& ev : retry_events(pid, stage)) ev->set();
  log_line("[pipeline] stop_retry_threads: 已设置停止事件");
}

// Clears the events but leaves the stop counts as they are, so a failure whose work began before
// the stop still gets no retry. During shutdown the events stay set.
void TaskReports::clear_retry_stop_flag(const std::string& pid, const std::optional<std::string>& stage) {
  const auto events = retry_events(pid, stage);
  {
    std::lock_guard<std::mutex> l(retry_lock_);
    if (!shutting_down_)
      for (const auto& ev : events) ev->clear();
  }
  log_line("[pipeline] clear_retry_stop_flag: 已清除停止事件，重试机制恢复");
}

// Polls every 0.2 seconds until no matching thread is registered or the timeout has passed. With 3
// threads at the start and 1 left at the end it returns {1, 2}. The caller must not hold
// `retry_lock_`, which the ending threads need to unregister.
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
