// Stage confirmation and the automatic production (one kept thread per project at most), the
// start-up alignment with the engine's history and the recovery of interrupted automatic runs.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "engine/workflow_params.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/shot_order.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/kept_media.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/task_reports.h"
#include "stages/stage_state.h"
#include "web/error_reply.h"

namespace orvane::production {

namespace {

std::string current_of(const Json& meta) {
  const Json& c = jget(meta, "current_stage");
  return meta.is_object() && meta.contains("current_stage") ? py::str(c) : "outline";
}

std::string status_in(const Json& meta, const std::string& stage) {
  const Json& s = jget(jget(meta, "stage_status"), stage);
  return s.is_null() ? "pending" : py::str(s);
}

void trace(const std::exception& e) { log_err_line("[pipeline] 出错：" + web::user_failure(e)); }

// The first stage of STAGE_ORDER whose status is not "confirmed", or "".
std::string first_unconfirmed(const Json& meta) {
  for (const auto& s : STAGE_ORDER)
    if (status_in(meta, s) != "confirmed") return s;
  return "";
}

constexpr char kServiceName[] = "本地服务";

}  // namespace

AutoRoad::AutoRoad(PipelineBase base, AssetQueue& queue, TaskReports& reports, StageDerivation& derivation,
                   PipelineChanges& changes, Clock& clock)
    : parts_(base), queue_(queue), reports_(reports), derivation_(derivation), changes_(changes), clock_(clock) {}

AutoRoad::~AutoRoad() { close(); }

void AutoRoad::close() {
  {
    std::lock_guard<std::mutex> l(align_thread_mu_);
    align_stop_.set();
  }
  if (align_thread_.joinable()) align_thread_.join();
  std::vector<AutoThread> autos;
  {
    std::lock_guard<std::mutex> l(auto_lock_);
    auto_closing_ = true;
    autos.swap(auto_handles_);
  }
  for (auto& t : autos)
    if (t.thread.joinable()) t.thread.join();
}

bool AutoRoad::is_auto_running(const std::string& pid) const {
  std::lock_guard<std::mutex> l(auto_lock_);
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
    if (!items.is_array()) items = Json::array();
  }
  if (stage == "final_delivery") {
    try {
      bool cleared = false;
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
  if (production_mode_of(parts_.store.get_meta(pid)) == "auto" && stage != "final_delivery") auto_run_next_stage(pid);
  return items;
}

// --- the automatic production ----------------------------------------------------------------

void AutoRoad::auto_run_next_stage(const std::string& pid) {
  {
    std::lock_guard<std::mutex> l(auto_lock_);
    if (auto_closing_) return;
    bool& flag = auto_running_[pid];
    if (flag) {
      log_line("[pipeline] auto run 跳过 " + pid + "（已有auto线程运行中）");
      return;
    }
    flag = true;
  }
  std::string nxt;
  bool confirmed = false;
  try {
    const Json meta = parts_.store.get_meta(pid);
    nxt = current_of(meta);
    confirmed = status_in(meta, nxt) == "confirmed";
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
  log_line("[pipeline] auto run 计划运行 " + pid + " → " + nxt);
  std::lock_guard<std::mutex> l(auto_lock_);
  if (auto_closing_) {
    auto_running_[pid] = false;
    return;
  }
  // Finished threads are joined here, so the kept handles do not pile up.
  for (auto it = auto_handles_.begin(); it != auto_handles_.end();) {
    if (*it->finished) {
      it->thread.join();
      it = auto_handles_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<bool>(false);
  try {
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

void AutoRoad::auto_run(const std::string& pid, const std::string& nxt) {
  // The stage's one run: a run started from the page meanwhile keeps it.
  stages::StageRunClaim claim = parts_.stage_state.claim_stage_run(pid, nxt);
  if (!claim) {
    log_line("[pipeline] auto run 跳过 " + pid + " → " + nxt + "（该阶段正在运行）");
  } else {
    if (!is_text_stage(nxt)) {
      const double wait_start = clock_.now();
      int busy_polls = 0;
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
    try {
      log_line("[pipeline] auto run 开始执行 " + pid + " → " + nxt);
      parts_.neighbours.run_stage(pid, nxt, [](const std::string&) {}, [](const Json&) {});
      log_line("[pipeline] auto run " + nxt + " 完成");
    } catch (const std::exception& e) {
      log_line("[pipeline] auto run " + nxt + " failed: " + e.what());
    }
    claim.release();
  }
  finish_auto_thread(pid);
  try {
    const Json meta_after = parts_.store.get_meta(pid);
    const std::string next_after = current_of(meta_after);
    const std::string mode_after = production_mode_of(meta_after);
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

void AutoRoad::wait_for_input_assets(const std::string& pid, const std::string& stage) {
  auto at_work = [&] {
    for (const std::string& dep : stage_inputs(stage)) {
      const auto kind = generation_kind(dep);
      if (!kind) continue;
      for (const Json& a : parts_.library.list_assets_by_kind(pid, *kind)) {
        const std::string st = jstr(a, "state");
        const std::string tid = jstr(a, "task_id");
        if ((st == STATE_QUEUED || st == STATE_GENERATING) && !tid.empty() && parts_.orchestrator.task_alive(tid))
          return true;
        if (reports_.is_asset_in_flight(pid, jstr(a, "asset_id"))) return true;
      }
    }
    return false;
  };
  try {
    bool logged = false;
    for (double start = clock_.now(); clock_.now() - start < kInputWaitSeconds;) {
      {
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

bool AutoRoad::wait_auto_threads(double timeout_seconds) {
  std::unique_lock<std::mutex> l(auto_lock_);
  const bool all = auto_cv_.wait_for(l, std::chrono::duration<double>(timeout_seconds), [this] {
    return std::all_of(auto_handles_.begin(), auto_handles_.end(), [](const AutoThread& t) { return *t.finished; });
  });
  if (!all) return false;
  std::vector<AutoThread> done;
  done.swap(auto_handles_);
  l.unlock();
  for (auto& t : done) t.thread.join();
  // A finished thread may have planned another one before it ended.
  std::lock_guard<std::mutex> again(auto_lock_);
  return auto_handles_.empty();
}

// --- start-up alignment ------------------------------------------------------------------------

namespace {

// Prompt ids the engine's /queue lists as running or pending; raises without a JSON answer.
std::set<std::string> queued_prompts(const engine::HttpResponse& r) {
  if (r.status != 200) throw RuntimeError("/queue 返回 " + std::to_string(r.status));
  const Json q = parse_json(r.body);
  std::set<std::string> out;
  for (const char* key : {"queue_running", "queue_pending"}) {
    const Json& list = jget(q, key);
    if (!list.is_array()) continue;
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
  restore_left_over_media();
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
    if (!truthy(history)) history = Json::object();
    on_engine = queued_prompts(q);
  } catch (const std::exception& e) {
    log_line(std::string("[sync] ComfyUI 离线或 /history 请求失败: ") + e.what());
    follow_up_alignment();
    return 0;
  }
  aligned_ = true;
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
      continue;
    }
    // What the pass puts back in the project is written once, at its end.
    AssetIndexStore::WriteHold hold(parts_.library.index(), pid);
    for (const Json& a : assets) fn(pid, a);
    hold.commit();
  }
}

int64_t AutoRoad::align_orphaned_assets(const Json& history, const std::set<std::string>& on_engine) {
  // One alignment at a time: the start-up thread, the recovery and the follow-up may meet.
  std::lock_guard<std::mutex> serial(align_mu_);
  int64_t count = 0;
  try {
    for_each_pipeline_asset([&](const std::string& pid, const Json& a) {
      const std::string state = jstr(a, "state");
      if (state != STATE_QUEUED && state != STATE_GENERATING) return;
      const std::string aid = jstr(a, "asset_id");
      const std::string tid = jstr(a, "task_id");
      // A task of this program run (known, mapped or with its report being handled) is its own.
      if (!tid.empty() && (parts_.orchestrator.get_task(tid) || queue_.task_map().find(tid))) return;
      if (reports_.is_asset_in_flight(pid, aid)) return;
      const std::string prompt = followable_prompt(a);
      const Json* entry = !prompt.empty() && history.is_object() && history.contains(prompt) ? &history[prompt] : nullptr;
      std::string reason;
      if (entry) {
        const Json& st = jget(*entry, "status");
        const bool ended = jget(st, "completed") == Json(true) || jstr(st, "status_str") == "error";
        if (!truthy(jget(*entry, "outputs")) && ended) reason = kNoOutputReason;
      } else if (prompt.empty()) {
        reason = kNotSentReason;
      } else if (!on_engine.count(prompt)) {
        reason = kLostReason;
      }
      if (reason.empty()) {
        if (!follow_engine_prompt(pid, a, prompt)) return;
        ++count;
        log_line("[sync] " + pid + "/" + aid + ": " + state + " → 跟进 ComfyUI 任务 " + prompt +
                 (entry ? "（已完成，取回产物）" : "（仍在排队或运行）"));
        return;
      }
      const std::string stamp = pipeline_detail::stamp(clock_);
      const bool changed = parts_.library.edit_pipeline_asset(pid, aid, [&](Json& r) {
        const Json& s_now = jget(r, "state");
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

std::string AutoRoad::followable_prompt(const Json& asset) {
  const std::string tid = jstr(asset, "task_id");
  const Json& extra = jget(asset, "extra");
  return !tid.empty() && jstr(extra, "prompt_task") == tid ? jstr(extra, "prompt_id") : std::string();
}

bool AutoRoad::awaits_alignment(const Json& asset) const {
  return !aligned_ && !followable_prompt(asset).empty();
}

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
  if (!history.is_object() || history.empty()) return 0;
  std::lock_guard<std::mutex> serial(align_mu_);
  int64_t count = 0;
  try {
    for_each_pipeline_asset([&](const std::string& pid, const Json& a) {
      if (jstr(a, "state") != STATE_FAILED) return;
      const std::string aid = jstr(a, "asset_id");
      const std::string prompt = followable_prompt(a);
      if (prompt.empty() || !history.contains(prompt)) return;
      // A task or retry of this run still settles it.
      if (parts_.orchestrator.task_alive(jstr(a, "task_id")) || reports_.is_asset_in_flight(pid, aid)) return;
      const Json& entry = history[prompt];
      const Json& st = jget(entry, "status");
      const bool success = jget(st, "completed") == Json(true) || jstr(st, "status_str") == "success";
      if (!success || !truthy(jget(entry, "outputs"))) return;
      if (!follow_engine_prompt(pid, a, prompt, true)) return;
      ++count;
      log_line("[sync] " + pid + "/" + aid + ": failed → 取回 ComfyUI 已完成任务 " + prompt + " 的结果（不重新提交）");
    });
  } catch (const std::exception& e) {
    log_line(std::string("[sync] 取回已完成结果时异常: ") + e.what());
  }
  return count;
}

bool AutoRoad::follow_engine_prompt(const std::string& pid, const Json& asset, const std::string& prompt,
                                    bool from_failed) {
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
      if (!from || jstr(r, "task_id") != old_tid) return false;
      if (!r.contains("extra") || !r["extra"].is_object()) r["extra"] = Json::object();
      r["task_id"] = tid;
      r["state"] = STATE_QUEUED;
      r["error"] = nullptr;
      r["extra"]["prompt_id"] = prompt;
      r["extra"]["prompt_task"] = tid;
      r["updated_at"] = stamp;
      return true;
    });
    if (written) queue_.task_map().put(tid, {pid, aid});
  } catch (...) {
    parts_.orchestrator.remove_tasks([&tid](const Task& t) { return t.task_id() == tid; });
    throw;
  }
  if (!written) {
    parts_.orchestrator.remove_tasks([&tid](const Task& t) { return t.task_id() == tid; });
    return false;
  }
  parts_.orchestrator.enqueue_task(task);
  changes_.notify_change(pid);
  return true;
}

void AutoRoad::follow_up_alignment() {
  std::lock_guard<std::mutex> l(align_thread_mu_);
  if (align_thread_.joinable() || align_stop_.is_set()) return;
  // The assets left by the last run are freed once the engine answers.
  align_thread_ = std::thread([this] {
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
      if (align_stop_.is_set()) return;
      aligned_ = true;
      const int64_t n = align_orphaned_assets(history, on_engine) + fetch_finished_of_failed(history);
      log_line("[sync] ComfyUI 已可访问，对齐了 " + std::to_string(n) + " 个上次运行遗留的资产");
      return;
    }
  });
}

// --- recovery of interrupted automatic runs ---------------------------------------------------

std::vector<RecoveryRecord> AutoRoad::recover_auto_pipeline() {
  std::vector<RecoveryRecord> records;
  if (recovery_done_.exchange(true)) {
    log_line("[pipeline] recover: 已执行过恢复，跳过");
    return records;
  }
  // The old images a regeneration cut short kept aside come back before anything reads them;
  // then the engine's verdict, so that the clean-up does not reset what it finished or runs.
  restore_left_over_media();
  if (!aligned_) sync_task_status_with_comfyui();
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
    status = "pending";
    log_line(P + " 重置 " + stage + " generating→pending");
  }

  if (status == "awaiting_confirm") {
    const Json draft = parts_.neighbours.load_draft(pid, stage);
    // Assets of a generation stage not made yet (failed, or left waiting by a lost task): the
    // draft cannot be confirmed, the stage runs again for them.
    std::vector<std::string> failed;
    int64_t unmade = 0;
    if (!draft.is_null() && is_generation_stage(stage))
      for (const Json& a : stage_assets(pid, stage)) {
        const std::string st = jstr(a, "state");
        if (st == STATE_FAILED) failed.push_back(jstr(a, "asset_id"));
        else if (st != STATE_GENERATED && st != STATE_CONFIRMED) ++unmade;
      }
    if (draft.is_null()) {
      parts_.store.set_stage_status(pid, stage, "pending");
      status = "pending";
    } else if (!failed.empty() || unmade > 0) {
      if (!failed.empty())
        log_line("[pipeline] recover: " + pid + "/" + stage + " 有 " + std::to_string(failed.size()) +
                 " 个failed资产，重置为pending");
      if (unmade > 0)
        log_line("[pipeline] recover: " + pid + "/" + stage + " 有 " + std::to_string(unmade) +
                 " 个未生成资产，重置为pending");
      for (const std::string& aid : failed)
        parts_.library.set_asset_state(pid, aid, STATE_PROMPT_READY, Json{{"task_id", nullptr}, {"error", nullptr}});
      parts_.store.set_stage_status(pid, stage, "pending");
      status = "pending";
    } else if (confirm_would_touch_later_work(pid, stage)) {
      // The user's word is needed: the draft stays waiting.
      log_line(P + " " + stage + " 草稿确认后会清空或标记后续已完成的内容，保留待确认，等待用户确认");
      try {
        parts_.stage_state.log_stage_status(
            pid, stage,
            std::string("🔄 ") + kServiceName + "重启恢复：此阶段的草稿确认后会清空或标记后续已完成的内容，未自动确认，请您确认后继续");
      } catch (...) {
      }
      records.push_back({pid, stage, "awaiting_user"});
      return;
    } else {
      log_line(P + " 自动确认 " + stage + " 草稿");
      try {
        parts_.stage_state.log_stage_status(pid, stage,
                                            std::string("🔄 ") + kServiceName + "重启恢复：自动确认草稿，继续推进");
      } catch (...) {
      }
      parts_.neighbours.confirm_stage(pid, stage);
      records.push_back({pid, stage, "auto_confirmed"});
      return;
    }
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
