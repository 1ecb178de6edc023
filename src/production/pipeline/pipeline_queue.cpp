// Queueing one asset (guards, memory check, workflow choice, dependencies, payload, task in
// a fixed order), the task map and the three levels of engine memory release.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/payload/payload_builder.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/pipeline.h"

namespace orvane::production {

namespace {

// MemAvailable of /proc/meminfo, in bytes.
uint64_t proc_available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  // Each round reads a name and a number, then getline takes the rest of the line, unit included,
  // so the next round starts at a name.
  while (in >> key >> value) {
    std::getline(in, unit);
    // The kernel gives this figure in units of 1024 bytes.
    if (key == "MemAvailable:") return value * 1024;
  }
  throw OSError("无法读取可用内存 (/proc/meminfo)");
}

// Clears the task link and the error together when an asset leaves a dead task.
const Json kNullFields = Json{{"task_id", nullptr}, {"error", nullptr}};

}  // namespace

AssetQueue::AssetQueue(Pipeline& pipeline) : p_(pipeline), parts_(pipeline.parts()) {
  builder_ = std::make_unique<PayloadBuilder>(parts_.store, parts_.library, parts_.resolver, parts_.workflow_params,
                                              parts_.selector, parts_.translator, p_);
}

AssetQueue::~AssetQueue() = default;

Json AssetQueue::build_payload(const std::string& pid, const Json& asset) {
  const PipelineServices& services = p_.services();
  // A payload function supplied with the services replaces the builder completely; the builder is
  // the default.
  return services.build_payload ? services.build_payload(pid, asset) : builder_->build_payload(pid, asset);
}

// --- the task map ------------------------------------------------------------------------

void AssetQueue::map_task(const std::string& task_id, const AssetKey& asset) {
  std::lock_guard<std::mutex> l(task_map_lock_);
  // Mapping an id a second time overwrites its asset instead of adding an entry.
  task_map_[task_id] = asset;
}

std::optional<AssetKey> AssetQueue::task_entry(const std::string& task_id) const {
  std::lock_guard<std::mutex> l(task_map_lock_);
  auto it = task_map_.find(task_id);
  if (it == task_map_.end()) return std::nullopt;
  // Returned as a copy, since a reference into the map could dangle once the lock is released.
  return it->second;
}

void AssetQueue::remove_task_entry(const std::string& task_id) {
  std::lock_guard<std::mutex> l(task_map_lock_);
  task_map_.erase(task_id);
}

size_t AssetQueue::task_map_size() const {
  std::lock_guard<std::mutex> l(task_map_lock_);
  return task_map_.size();
}

void AssetQueue::clear_task_map() {
  std::lock_guard<std::mutex> l(task_map_lock_);
  task_map_.clear();
}

std::vector<std::string> AssetQueue::drop_tasks_where(
    const std::function<bool(const std::string&, const AssetKey&)>& drop) {
  std::vector<std::string> dropped;
  std::lock_guard<std::mutex> l(task_map_lock_);
  for (auto it = task_map_.begin(); it != task_map_.end();) {
    // The predicate runs while the map's lock is held. It must not call the task map methods of
    // this class, because the mutex isn't recursive and the thread would block itself.
    if (drop(it->first, it->second)) {
      dropped.push_back(it->first);
      // erase returns the next element, so the loop must not advance the iterator again in this
      // branch.
      it = task_map_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

// --- queueing ------------------------------------------------------------------------------

std::shared_ptr<std::mutex> AssetQueue::asset_queue_lock(const AssetKey& key) {
  std::lock_guard<std::mutex> l(queue_locks_mu_);
  auto& slot = queue_locks_[key];
  if (!slot.first) slot.first = std::make_shared<std::mutex>();
  // The user is counted before it waits on the mutex, so the slot can't be erased while somebody
  // is still queued for it. With two callers the count is 2, the first release leaves 1, and the
  // second erases the slot.
  ++slot.second;
  return slot.first;
}

void AssetQueue::release_asset_queue_lock(const AssetKey& key) {
  std::lock_guard<std::mutex> l(queue_locks_mu_);
  auto it = queue_locks_.find(key);
  // Dropping the slot with its last user keeps the table from growing with every asset ever
  // queued.
  if (it != queue_locks_.end() && --it->second.second == 0) queue_locks_.erase(it);
}

std::optional<std::string> AssetQueue::queue_single(const std::string& pid, const std::string& asset_id) {
  // This early check runs outside the asset's lock, so queue_asset_generation looks the asset up
  // again once it holds it.
  if (!parts_.library.get_asset(pid, asset_id)) return std::nullopt;
  return queue_asset_generation(pid, asset_id);
}

std::optional<std::string> AssetQueue::queue_asset_generation(const std::string& pid, const std::string& asset_id) {
  // Two calls for one asset (two clicks, a retry and a trigger) run one after the other, so
  // the second sees the first one's task.
  const AssetKey key{pid, asset_id};
  std::shared_ptr<std::mutex> m = asset_queue_lock(key);
  struct Release {
    AssetQueue& p;
    const AssetKey& key;
    ~Release() { p.release_asset_queue_lock(key); }
  } release{*this, key};
  // Declared after release, so on each way out the mutex is unlocked first and its use count
  // lowered second. The shared pointer m goes last and keeps the mutex alive even if the slot is
  // erased.
  std::lock_guard<std::mutex> serial(*m);

  AssetLibrary& lib = parts_.library;
  std::optional<Json> found = lib.get_asset(pid, asset_id);
  if (!found) {
    p_.vlog(pid, asset_id, "进入 _queue_asset_generation: 资产不存在，返回 None");
    return std::nullopt;
  }
  Json asset = *found;
  const std::string cur_state = py::str(jget(asset, "state"));
  const std::string kind = jstr(asset, "kind");
  const std::string owner = asset.contains("owner_display") ? py::str(asset["owner_display"]) : asset_id;
  p_.vlog(pid, asset_id,
       "进入 _queue_asset_generation: kind=" + py::str(jget(asset, "kind")) + " owner_display=" +
           py::str(jget(asset, "owner_display")) + " cur_state=" + cur_state);

  // An asset in one of these states blocks a new task only while its recorded task is alive. A
  // missing task id or a task unknown to the orchestrator counts as dead.
  if (cur_state == STATE_QUEUED || cur_state == STATE_GENERATING) {
    const Json& tid_v = jget(asset, "task_id");
    const std::string old_tid = tid_v.is_string() ? tid_v.get<std::string>() : "";
    TaskPtr old = old_tid.empty() ? nullptr : parts_.orchestrator.get_task(old_tid);
    const std::string tid_text = py::str(tid_v);
    // A task done but still taking in its result owns the asset as much as a running one.
    if (!old || !old->alive()) {
      const std::string old_status = old ? old->status() : "不存在";
      log_line("[pipeline] 状态机保护: 资产 " + owner + " 在 " + cur_state + " 状态但旧任务 " + tid_text + " 已死（" +
               old_status + "），重置为 prompt_ready 放行重新排队");
      p_.vlog(pid, asset_id, "状态机保护: 旧任务 " + tid_text + " 已死（" + old_status + "），重置 prompt_ready 放行");
      // Without this step an asset whose task is gone would be refused for good. cur_state keeps
      // its old value on purpose of the later checks, which only look for finished states.
      lib.set_asset_state(pid, asset_id, STATE_PROMPT_READY, kNullFields);
      // The record is read again so that the payload is built from the cleared fields; if the
      // asset can't be read now, the earlier copy is used.
      if (std::optional<Json> again = lib.get_asset(pid, asset_id)) asset = *again;
    } else {
      const std::string status = old->status();
      log_line("[pipeline] 状态机保护: 资产 " + owner + " 已在 " + cur_state + " 状态（task_id=" + old_tid +
               "，task.status=" + status + "），跳过重复排队");
      p_.vlog(pid, asset_id, "状态机保护: 已在 " + cur_state + "，旧任务 alive(" + old_tid + "/" + status + ")，跳过");
      // Returning the live task's id gives a repeated request the same answer as the first one.
      return old_tid;
    }
  }
  // Finished work isn't overwritten by a plain queueing call; the state stays as it is and the
  // caller gets no value.
  if (cur_state == STATE_GENERATED || cur_state == STATE_CONFIRMED) {
    log_line("[pipeline] 状态机保护: 资产 " + owner + " 已是终态 " + cur_state + "，如需重新生成请先点击停止或重做");
    p_.vlog(pid, asset_id, "状态机保护: 终态 " + cur_state + "，拒绝排队");
    return std::nullopt;
  }

  p_.vlog(pid, asset_id, "提交前 RAM 检查 + 工作流 override 应用");
  check_ram_and_cleanup();
  // Overrides are applied before the payload is built, and the registry key is kept to be stamped
  // on the payload below.
  const std::string reg_key = apply_overrides_for(pid, kind);

  auto [ready, reason] = p_.check_asset_deps_ready(pid, asset);
  if (!ready) {
    p_.vlog(pid, asset_id, "⏸️ 最后防线检查: 依赖未就绪，保持等待状态: " + reason);
    // The state is written only if it isn't prompt_ready already, so an asset that is merely
    // waiting isn't rewritten on each attempt.
    std::optional<Json> now_rec = lib.get_asset(pid, asset_id);
    if (!now_rec || jstr(*now_rec, "state") != STATE_PROMPT_READY)
      lib.set_asset_state(pid, asset_id, STATE_PROMPT_READY, Json{{"error", nullptr}, {"task_id", nullptr}});
    return std::nullopt;
  }

  p_.vlog(pid, asset_id, "调用 _build_payload 构建 payload...");
  Json payload;
  // Only RuntimeError is turned into an asset state; other exceptions leave the function before a
  // task has been created.
  try {
    payload = build_payload(pid, asset);
  } catch (const RuntimeError& e) {
    const std::string err_msg = e.what();
    p_.vlog(pid, asset_id, "❌ _build_payload 抛 RuntimeError: " + err_msg);
    // The message text decides the outcome: a wait error leaves the asset at prompt_ready so that
    // it can be queued later, while others mark it failed and keep the message.
    if (is_wait_error(err_msg)) {
      p_.vlog(pid, asset_id, "⏸️ 等待型错误，不标记FAILED，保持prompt_ready等待自动触发");
      lib.set_asset_state(pid, asset_id, STATE_PROMPT_READY, Json{{"error", nullptr}, {"task_id", nullptr}});
    } else {
      lib.set_asset_state(pid, asset_id, STATE_FAILED, Json{{"error", err_msg}});
    }
    p_.notify_change(pid);
    return std::nullopt;
  }
  p_.vlog(pid, asset_id, "✅ _build_payload 完成，准备 submit");

  if (!payload.is_object()) throw TypeError("payload 不是映射");
  // A kind without a stage gets an empty string, so the field is present in each payload submitted
  // from here.
  payload["_stage"] = stage_of_kind(kind).value_or("");
  payload["_reg_key"] = reg_key;
  const std::string task_type = task_type_for_kind(kind);
  const std::string title = py::str(jget(asset, "kind")) + "·" + py::str(jget(asset, "owner_display"));

  TaskPtr task = parts_.orchestrator.create_task(task_type, std::move(payload), title);
  const std::string task_id = task->task_id();
  try {
    // The map entry and the queued state are written before the task is enqueued. A task that
    // started earlier could report while its id had no asset yet.
    map_task(task_id, key);
    lib.set_asset_state(pid, asset_id, STATE_QUEUED, Json{{"task_id", task_id}});
    p_.notify_change(pid);
  } catch (...) {
    // The task would never run and keep the orchestrator busy: it goes with its entry.
    parts_.orchestrator.remove_tasks([&task_id](const Task& t) { return t.task_id() == task_id; });
    // The entry has to be undone as well, or the map would keep pointing from a removed task to
    // this asset.
    remove_task_entry(task_id);
    throw;
  }
  // Enqueueing comes last and outside the try block, so the rollback above concerns only a task
  // that hasn't been enqueued.
  parts_.orchestrator.enqueue_task(task);
  p_.vlog(pid, asset_id,
          "✅ 已 submit: task_type=" + task_type + " task_id=" + task_id + " _task_map 写入, _notify_change 触发");
  return task_id;
}

void AssetQueue::apply_workflow_overrides(const std::string& pid, const std::string& kind) {
  apply_overrides_for(pid, kind);
}

std::string AssetQueue::apply_overrides_for(const std::string& pid, const std::string& kind) {
  const auto stage_v = stage_of_kind(kind);
  // A kind that belongs to no stage changes neither the selector nor the registry.
  if (!stage_v) return "";
  const std::string stage = *stage_v;
  const Json params = parts_.workflow_params.get_params(pid, stage);
  const std::string reg_key = jstr(params, "reg_key");
  const std::string workflow_file = jstr(params, "workflow_file");
  std::string logical = task_type_for_kind(kind);
  // Kinds without a task type of their own use the stage name as the selector's key.
  if (logical.empty()) logical = stage;
  if (!reg_key.empty()) {
    parts_.selector.set_manual_override(logical, reg_key);
    if (!workflow_file.empty()) {
      // Only a plain name of a workflow that exists goes into the shared registry.
      if (is_plain_name(workflow_file) && parts_.workflow_store.workflow_file_exists(workflow_file)) {
        // The workflow is changed first and the registry reloaded afterwards. An unusable file
        // name skips both, yet the override set above stays in force.
        parts_.registry.update_task(reg_key, Json{{"workflow", workflow_file}});
        parts_.registry.reload();
      } else {
        log_line("[pipeline] ⚠ 工作流文件不可用，不写入注册表: " + workflow_file);
      }
    }
  } else {
    // With no key chosen, an override left by an earlier call is cleared; otherwise it would also
    // decide the workflow of this task.
    parts_.selector.set_manual_override(logical, std::nullopt);
    parts_.registry.reload();
  }
  return reg_key;
}

// --- memory ---------------------------------------------------------------------------

void AssetQueue::cleanup_after_task(const std::string&, const Json&) {
  try {
    // The lightest of the three releases: its first flag is false, while the stage change and the
    // low-memory path pass true.
    parts_.client.free_memory(false, true, 15);
  } catch (const std::exception& e) {
    log_line("[pipeline] L1 轻清理失败（不影响主流程）: " + error_kind(e) + ": " + e.what());
  }
}

void AssetQueue::cleanup_between_stages(const std::string& new_stage) {
  try {
    bool idle = false;
    // An idle orchestrator ends the loop on the first check without sleeping or logging. Otherwise
    // there are up to 30 checks with a second after each.
    for (int i = 0; i < 30; ++i) {
      if (!parts_.orchestrator.is_busy()) {
        idle = true;
        break;
      }
      if (i == 0) log_line("[pipeline] L2 等待上阶段任务完成后再清理...");
      p_.sleep_for(1);
    }
    // The heavier release is given up instead of being run under a task that is still working.
    if (!idle) {
      log_line("[pipeline] L2 等待超时 30s，仍有任务在执行，跳过本次清理");
      return;
    }
    parts_.client.free_memory(true, true, 30);
    p_.sleep_for(2);
    log_line("[pipeline] ✅ L2 阶段切换清理完成（进入 " + new_stage + "）");
  } catch (const std::exception& e) {
    log_line("[pipeline] L2 阶段切换清理失败（不影响主流程）: " + error_kind(e) + ": " + e.what());
  }
}

void AssetQueue::check_ram_and_cleanup() {
  try {
    // One reader serves both measurements, so the figures before and after come from the same
    // source and unit. Dividing by 2^30 turns 1610612736 bytes into 1.5.
    auto read = [this] {
      const PipelineServices& services = p_.services();
      const uint64_t bytes = services.available_memory ? services.available_memory() : proc_available_memory();
      return static_cast<double>(bytes) / 1073741824.0;
    };
    const double before = read();
    // Exactly 2.0 still counts as enough; only a lower reading triggers the release.
    if (before >= 2.0) return;
    log_line("[pipeline] ⚠️ 可用 RAM 仅 " + py::fixed(before, 2) + "GB，触发 L3 强清理");
    parts_.client.free_memory(true, true, 30);
    p_.sleep_for(3);
    // The client call is about the engine's memory; this one returns free heap pages of the
    // program's own process to the system.
    malloc_trim(0);
    const double after = read();
    log_line("[pipeline] ✅ L3 清理完成，可用 RAM: " + py::fixed(before, 2) + "GB → " + py::fixed(after, 2) + "GB");
  } catch (const std::exception& e) {
    // A failed memory reading ends here too, so queueing goes on even when the available memory is
    // unknown.
    log_line("[pipeline] L3 强清理失败（不影响主流程）: " + error_kind(e) + ": " + e.what());
  }
}

}  // namespace orvane::production
