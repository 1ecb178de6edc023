// Stage confirmation and the automatic production (one kept thread per project at most). The
// start-up alignment with the engine's history: auto_road_align.cpp; the recovery of interrupted
// automatic runs: auto_road_recovery.cpp; the orphan clean-up and the audit: pipeline_audit.cpp.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/auto_road_detail.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/task_reports.h"
#include "stages/stage_state.h"
#include "web/error_reply.h"

namespace orvane::production {

namespace auto_road_detail {

// The default "outline" stands only for a missing key; a value that is present, whatever its type,
// goes through py::str and is returned as text.
std::string current_of(const Json& meta) {
  const Json& c = jget(meta, "current_stage");
  return meta.is_object() && meta.contains("current_stage") ? py::str(c) : "outline";
}

// A stage with no entry and one whose entry is null both read as "pending", so a project with no
// stage_status at all counts every stage as not yet run.
std::string status_in(const Json& meta, const std::string& stage) {
  const Json& s = jget(jget(meta, "stage_status"), stage);
  return s.is_null() ? "pending" : py::str(s);
}

void trace(const std::exception& e) { log_err_line("[pipeline] 出错：" + web::user_failure(e)); }

}  // namespace auto_road_detail

using namespace auto_road_detail;

AutoRoad::AutoRoad(PipelineBase base, TaskMap& tasks, AssetQueue& queue, TaskReports& reports,
                   StageDerivation& derivation, PipelineChanges& changes, Clock& clock)
    : parts_(base),
      tasks_(tasks),
      queue_(queue),
      reports_(reports),
      derivation_(derivation),
      changes_(changes),
      clock_(clock) {}

AutoRoad::~AutoRoad() { close(); }

// Safe to repeat: a second call finds no joinable alignment thread and an empty list of handles. A
// stage already running is not cut short, so the join lasts until run_stage returns; of the two
// waits before it, only the one for input assets watches auto_closing_.
void AutoRoad::close() {
  {
    std::lock_guard<std::mutex> l(align_thread_mu_);
    align_stop_.set();
  }
  if (align_thread_.joinable()) align_thread_.join();
  std::vector<AutoThread> autos;
  {
    // Setting the flag and taking the handles under one lock means no thread can be added after
    // the swap. The joins come after the lock is released, because a thread on its way out needs
    // auto_lock_ to clear its project's flag and to mark itself finished; joining under the lock
    // would deadlock.
    std::lock_guard<std::mutex> l(auto_lock_);
    auto_closing_ = true;
    autos.swap(auto_handles_);
  }
  for (auto& t : autos)
    if (t.thread.joinable()) t.thread.join();
}

bool AutoRoad::is_auto_running(const std::string& pid) const {
  std::lock_guard<std::mutex> l(auto_lock_);
  // An entry stays in the map as false once a run has ended, so both a missing and a false entry
  // mean not running.
  auto it = auto_running_.find(pid);
  return it != auto_running_.end() && it->second;
}

bool AutoRoad::engine_running() {
  return parts_.neighbours.engine_running();
}

// --- stage confirmation -------------------------------------------------------------------

Json AutoRoad::on_stage_confirmed(const std::string& pid, const std::string& stage) {
  Json items = Json::array();
  if (stage == "prompt_overview") {
    for (const char* sub : {"characters", "storyboard", "video_prompts"}) {
      // Each part has its own try, so a failing "storyboard" still leaves the assets of
      // "characters" and "video_prompts" to be registered together below.
      try {
        const Json sub_items = derivation_.derive(pid, sub);
        if (sub_items.is_array() && !sub_items.empty()) {
          for (const Json& i : sub_items) items.push_back(i);
          log_line(std::string("[pipeline] on_stage_confirmed: ") + sub + " 派生 " + std::to_string(sub_items.size()) +
                   " 个资产");
        } else {
          log_line(std::string("[pipeline] on_stage_confirmed: ") + sub + " 派生 0 个资产（数据可能为空）");
        }
      } catch (const std::exception& e) {
        log_line(std::string("[pipeline] on_stage_confirmed: ") + sub + " 派生失败: " + e.what());
        trace(e);
      }
    }
    if (!items.empty()) {
      parts_.library.register_pipeline_assets(pid, items);
      changes_.notify_change(pid);
      log_line("[pipeline] on_stage_confirmed: 共注册 " + std::to_string(items.size()) + " 个资产");
    }
  } else if (stage == "characters" || stage == "storyboard" || stage == "video_prompts") {
    try {
      items = derivation_.derive(pid, stage);
      if (items.is_array() && !items.empty()) {
        parts_.library.register_pipeline_assets(pid, items);
        changes_.notify_change(pid);
      }
    } catch (const std::exception& e) {
      log_line("[pipeline] on_stage_confirmed: " + stage + " 派生失败: " + e.what());
      trace(e);
    }
    // Callers get an array even when the derivation returned something else.
    if (!items.is_array()) items = Json::array();
  }
  if (stage == "final_delivery") {
    try {
      bool cleared = false;
      // The flag is tested inside the update, and `cleared` carries the result out, so the log
      // line appears only when the mark was really set.
      parts_.store.update_meta(pid, [&](Json& meta) {
        if (truthy(jget(meta, "continuation"))) {
          meta["continuation"] = false;
          cleared = true;
        }
      });
      if (cleared) log_line("[pipeline] 续传流程完成：已清除 continuation 标记");
    } catch (const std::exception& e) {
      log_line(std::string("[pipeline] 清除 continuation 标记失败: ") + e.what());
    }
  }
  // The stage to run is not worked out from `stage`: auto_run_next_stage reads current_stage from
  // the stored meta. The confirmation must therefore be stored and current_stage moved on before
  // this call; if current_stage still names the confirmed stage, the run is skipped.
  if (production_mode_of(parts_.store.get_meta(pid)) == "auto" && stage != "final_delivery") auto_run_next_stage(pid);
  return items;
}

// Confirms a generation stage again when its assets already are all confirmed. Each check that
// fails returns false with nothing changed; true comes only after confirm_stage has returned
// without throwing.
bool AutoRoad::settle_confirmed_stage(const std::string& pid, const std::string& stage) {
  if (!generation_kind(stage)) return false;
  try {
    const std::string status = parts_.store.stage_status(pid, stage);
    if (status != "pending" && status != "awaiting_confirm") return false;
    if (parts_.stage_state.stage_run_active(pid, stage)) return false;
    if (parts_.store.load_stage(pid, stage).is_null()) return false;
    const Json assets = stage_assets(pid, stage);
    // Without this check a stage with no assets would pass the loop below and be confirmed with
    // nothing in it.
    if (assets.empty()) return false;
    for (const Json& a : assets)
      if (jstr(a, "state") != STATE_CONFIRMED) return false;
    if (confirm_would_touch_later_work(pid, stage)) return false;
    parts_.neighbours.confirm_stage(pid, stage);
    log_line("[pipeline] " + pid + "/" + stage + " 所有资产均已确认，阶段恢复为已确认");
    return true;
  } catch (const std::exception& e) {
    log_line("[pipeline] " + pid + "/" + stage + " 阶段确认状态恢复失败: " + e.what());
    return false;
  }
}

// --- the automatic production ----------------------------------------------------------------

void AutoRoad::auto_run_next_stage(const std::string& pid) {
  {
    std::lock_guard<std::mutex> l(auto_lock_);
    if (auto_closing_) return;
    // The flag is the project's reservation, taken before the store is read so that two calls at
    // once cannot both plan a run. From here on every way out that starts no thread has to clear
    // it, or the project would be skipped as already running from then on.
    bool& flag = auto_running_[pid];
    if (flag) {
      log_line("[pipeline] auto run 跳过 " + pid + "（已有auto线程运行中）");
      return;
    }
    flag = true;
  }
  std::string nxt;
  bool confirmed = false;
  bool stopped = false;
  try {
    const Json meta = parts_.store.get_meta(pid);
    nxt = current_of(meta);
    confirmed = status_in(meta, nxt) == "confirmed";
    stopped = hand_stopped_in(meta, nxt);
  } catch (...) {
    finish_auto_thread(pid);
    throw;
  }
  if (nxt == "done") {
    finish_auto_thread(pid);
    return;
  }
  // The road goes on only into a stage not confirmed yet: confirmed work is run again only
  // when the user asks.
  if (confirmed) {
    log_line("[pipeline] auto run 跳过 " + pid + " → " + nxt + "（该阶段已确认）");
    finish_auto_thread(pid);
    return;
  }
  // A stage the user stopped waits for the user's own start.
  if (stopped) {
    log_line("[pipeline] auto run 跳过 " + pid + " → " + nxt + "（用户已停止该阶段）");
    finish_auto_thread(pid);
    return;
  }
  log_line("[pipeline] auto run 计划运行 " + pid + " → " + nxt);
  std::lock_guard<std::mutex> l(auto_lock_);
  // close() may have run while the meta was being read. A handle added after its swap would never
  // be joined by it, and destroying a joinable std::thread ends the process. The flag is cleared
  // directly because finish_auto_thread would lock auto_lock_ a second time.
  if (auto_closing_) {
    auto_running_[pid] = false;
    return;
  }
  // Finished threads are joined here, so the kept handles do not pile up.
  for (auto it = auto_handles_.begin(); it != auto_handles_.end();) {
    // Joining under the lock cannot deadlock here: `finished` is set as the thread's last use of
    // auto_lock_. When a running thread plans its successor, its own `finished` is still false, so
    // it never joins itself.
    if (*it->finished) {
      it->thread.join();
      it = auto_handles_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<bool>(false);
  try {
    // pid and nxt are captured by copy because the thread outlives this call. Since auto_lock_ is
    // held until the handle is stored, even a very short run cannot mark itself finished before
    // its handle is in the list.
    std::thread t([this, pid, nxt, finished] {
      auto_run(pid, nxt);
      {
        std::lock_guard<std::mutex> done(auto_lock_);
        *finished = true;
      }
      auto_cv_.notify_all();
    });
    auto_handles_.push_back({std::move(t), finished});
  } catch (...) {
    auto_running_[pid] = false;
    throw;
  }
}

void AutoRoad::finish_auto_thread(const std::string& pid) {
  std::lock_guard<std::mutex> l(auto_lock_);
  auto_running_[pid] = false;
}

// Body of one automatic thread: claim the stage, wait for the orchestrator and the inputs, run,
// then plan the next stage. Standard exceptions from the run are caught and logged, since one that
// left a std::thread would end the process.
void AutoRoad::auto_run(const std::string& pid, const std::string& nxt) {
  // The stage's one run: a run started from the page meanwhile keeps it.
  stages::StageRunClaim claim = parts_.stage_state.claim_stage_run(pid, nxt);
  if (!claim) {
    log_line("[pipeline] auto run 跳过 " + pid + " → " + nxt + "（该阶段正在运行）");
  } else {
    if (!is_text_stage(nxt)) {
      const double wait_start = clock_.now();
      int busy_polls = 0;
      // Polls every 2 seconds for up to 30: an orchestrator that stays busy gets about 15 polls,
      // after which the run goes on anyway. Text stages skip this wait.
      while (parts_.orchestrator.is_busy() && clock_.now() - wait_start < 30) {
        clock_.sleep(2);
        ++busy_polls;
      }
      const double total_wait = clock_.now() - wait_start;
      const std::string figures = "pid=" + pid + " stage=" + nxt + " 等待时长=" + py::fixed(total_wait, 1) +
                                  "秒 轮询次数=" + std::to_string(busy_polls);
      if (parts_.orchestrator.is_busy())
        log_line("[pipeline] ★auto_run 等待超时 " + figures + " orchestrator仍忙,继续执行(与手动点击一致)");
      else
        log_line("[pipeline] ★auto_run 等待完成 " + figures + " orchestrator已空闲");
    }
    if (is_generation_stage(nxt)) wait_for_input_assets(pid, nxt);
    bool stopped = false;
    try {
      // Read again because the waits above can take long enough for the user to stop the stage
      // meanwhile. If the meta cannot be read, the stage counts as not stopped.
      stopped = hand_stopped_in(parts_.store.get_meta(pid), nxt);
    } catch (const std::exception&) {
    }
    if (stopped) {
      log_line("[pipeline] auto run 跳过 " + pid + " → " + nxt + "（等待期间用户已停止该阶段）");
    } else {
      try {
        log_line("[pipeline] auto run 开始执行 " + pid + " → " + nxt);
        // Both callbacks are empty, so whatever run_stage reports through them is dropped.
        parts_.neighbours.run_stage(pid, nxt, [](const std::string&) {}, [](const Json&) {});
        log_line("[pipeline] auto run " + nxt + " 完成");
      } catch (const std::exception& e) {
        log_line("[pipeline] auto run " + nxt + " failed: " + e.what());
        // The stage's log keeps the reason for the page.
        try {
          parts_.stage_state.log_stage_status(pid, nxt, "❌ 自动生产运行失败：" + web::user_failure(e));
        } catch (...) {
        }
      }
    }
    // Released by hand, as the claim would otherwise be held until the function returns, through
    // the planning of the next stage.
    claim.release();
  }
  // Must come before the follow-up below: with the flag still set, auto_run_next_stage would take
  // this very thread for a running one and skip.
  finish_auto_thread(pid);
  try {
    const Json meta_after = parts_.store.get_meta(pid);
    const std::string next_after = current_of(meta_after);
    const std::string mode_after = production_mode_of(meta_after);
    // A stage that failed or still awaits confirmation leaves current_stage where it was, so
    // next_after equals nxt and the chain ends here instead of running the same stage over and
    // over. Otherwise the next stage gets a thread of its own and this one ends.
    if (mode_after == "auto" && next_after != "done" && next_after != nxt) {
      log_line("[pipeline] auto run 检测到阶段已推进 " + nxt + "→" + next_after + "，继续运行下一阶段");
      auto_run_next_stage(pid);
    } else {
      log_line("[pipeline] auto run " + nxt + " 结束，无后续阶段需推进 (current=" + next_after + ")");
    }
  } catch (const std::exception& e) {
    log_line("[pipeline] auto run " + nxt + " 后续检查失败: " + e.what());
  }
}

// Holds a generation stage back while assets of its input stages are still being made. It reports
// nothing back: after kInputWaitSeconds, on closing or on an error, the caller simply goes on.
void AutoRoad::wait_for_input_assets(const std::string& pid, const std::string& stage) {
  auto at_work = [&] {
    for (const std::string& dep : stage_inputs(stage)) {
      const auto kind = generation_kind(dep);
      if (!kind) continue;
      for (const Json& a : parts_.library.list_assets_by_kind(pid, *kind)) {
        const std::string st = jstr(a, "state");
        const std::string tid = jstr(a, "task_id");
        // The state alone is not enough: an asset left as queued or generating whose task is no
        // longer alive must not hold the stage back.
        if ((st == STATE_QUEUED || st == STATE_GENERATING) && !tid.empty() && parts_.orchestrator.task_alive(tid))
          return true;
        // Checked whatever the asset's state, so that work still in flight with the task reports
        // also counts.
        if (reports_.is_asset_in_flight(pid, jstr(a, "asset_id"))) return true;
      }
    }
    return false;
  };
  try {
    bool logged = false;
    for (double start = clock_.now(); clock_.now() - start < kInputWaitSeconds;) {
      {
        // Looked at before each poll so that close(), which joins this thread, need not sit out
        // the whole wait; the lock is dropped before the assets are listed.
        std::lock_guard<std::mutex> l(auto_lock_);
        if (auto_closing_) return;
      }
      if (!at_work()) return;
      if (!logged) {
        log_line("[pipeline] auto run " + pid + " → " + stage + " 等待前置阶段正在生成的资产完成");
        logged = true;
      }
      clock_.sleep(2);
    }
  } catch (const std::exception& e) {
    log_line("[pipeline] auto run " + pid + " → " + stage + " 前置资产检查失败: " + e.what());
  }
}

// True when every kept thread finished within the time and no new handle has appeared since; with
// no threads at all it is true at once. On a timeout the handles stay in the list for a later call
// or for close().
bool AutoRoad::wait_auto_threads(double timeout_seconds) {
  std::unique_lock<std::mutex> l(auto_lock_);
  const bool all = auto_cv_.wait_for(l, std::chrono::duration<double>(timeout_seconds), [this] {
    return std::all_of(auto_handles_.begin(), auto_handles_.end(), [](const AutoThread& t) { return *t.finished; });
  });
  if (!all) return false;
  std::vector<AutoThread> done;
  // Taken out under the lock so that no one else joins the same threads, then joined without it.
  done.swap(auto_handles_);
  l.unlock();
  for (auto& t : done) t.thread.join();
  // A finished thread may have planned another one before it ended.
  std::lock_guard<std::mutex> again(auto_lock_);
  return auto_handles_.empty();
}

}  // namespace orvane::production
