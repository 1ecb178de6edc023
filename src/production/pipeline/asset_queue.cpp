// Queueing one asset (guards, memory check, workflow choice, dependencies, payload, task and
// its task map entry in a fixed order), the tail-frame path and resolution, the readiness
// test, the continuation trigger and the three levels of engine memory release.
#include "production/pipeline/asset_queue.h"

#include <malloc.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/flux2_translation.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"
#include "production/assets/shot_order.h"
#include "production/payload/payload_builder.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/task_map.h"
#include "stages/stage_state.h"
#include "stages/validation/stage_validation.h"
#include "web/error_reply.h"

namespace orvane::production {

using record_read::get_or;
using record_read::text_of;

// Scans /proc/meminfo, whose lines read as a key, a number and often a unit. The figure is in kB,
// so it is multiplied by 1024 to give bytes: 2097152 becomes 2147483648, exactly the 2.0 limit of
// check_ram_and_cleanup. Without a MemAvailable line the call throws OSError, which that method
// catches.
uint64_t SystemMemory::available_memory() const {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    // Takes the rest of the line whole, since some entries are plain counts with no unit; reading
    // a unit with >> would swallow the next key there and put the loop out of step.
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  throw OSError("无法读取可用内存 (/proc/meminfo)");
}

namespace {

// The fields cleared when a dead task is let go: the record neither names that task nor shows its
// error.
const Json kNullFields = Json{{"task_id", nullptr}, {"error", nullptr}};

}  // namespace

// A null `payload` means that payloads come from the builder made below; a given one replaces it
// for each build.
AssetQueue::AssetQueue(PipelineBase base, TaskMap& tasks, const InFlightAssets& in_flight, StageDerivation& derivation,
                       const MemoryProbe& memory, PipelineChanges& changes, Clock& clock, PayloadSource* payload)
    : parts_(base),
      tasks_(tasks),
      in_flight_(in_flight),
      derivation_(derivation),
      memory_(memory),
      changes_(changes),
      clock_(clock),
      payload_(payload) {
  // The builder gets this object as its PayloadPipeline (log, character gate, alerts) and keeps a
  // reference to it, so it must not be used after this object is gone.
  builder_ = std::make_unique<PayloadBuilder>(parts_.store, parts_.library, parts_.resolver, parts_.workflow_params,
                                              parts_.selector, parts_.translator, *this);
}

// Defined in this source, where PayloadBuilder is a complete type, because destroying builder_
// needs its full definition.
AssetQueue::~AssetQueue() = default;

void AssetQueue::vlog(const std::string& pid, const std::string& asset_id, const std::string& msg) const noexcept {
  production::vlog(pid, asset_id, msg);
}

Json AssetQueue::build_payload(const std::string& pid, const Json& asset) {
  return payload_ ? payload_->build_payload(pid, asset) : builder_->build_payload(pid, asset);
}

// --- queueing ------------------------------------------------------------------------------

std::shared_ptr<std::mutex> AssetQueue::asset_queue_lock(const AssetKey& key) {
  // Hands out the mutex of one asset and counts the caller as a user of it. The count goes up
  // before the caller locks the mutex, so a caller still waiting for it keeps the entry in the
  // table. Each call needs one release_asset_queue_lock.
  std::lock_guard<std::mutex> l(queue_locks_mu_);
  auto& slot = queue_locks_[key];
  if (!slot.first) slot.first = std::make_shared<std::mutex>();
  ++slot.second;
  return slot.first;
}

void AssetQueue::release_asset_queue_lock(const AssetKey& key) {
  std::lock_guard<std::mutex> l(queue_locks_mu_);
  // The entry goes with its last user. With two callers the count is 2; the first release leaves 1
  // and the mutex stays, the second reaches 0 and erases it. Erasing at the first release would
  // give a third caller a new mutex, and it would run beside the second.
  auto it = queue_locks_.find(key);
  if (it != queue_locks_.end() && --it->second.second == 0) queue_locks_.erase(it);
}

std::optional<std::string> AssetQueue::queue_single(const std::string& pid, const std::string& asset_id) {
  if (!parts_.library.get_asset(pid, asset_id)) return std::nullopt;
  return queue_asset_generation(pid, asset_id);
}

std::optional<std::string> AssetQueue::queue_asset_generation(const std::string& pid, const std::string& asset_id,
                                                              const std::string& last_prompt) {
  // With no `held` list the task is enqueued before the call returns, and the workflow choice is
  // read afresh.
  return queue_one(pid, asset_id, last_prompt, nullptr);
}

namespace {

// What a prompt of the asset is made from: its prompt text and the payload's settings and
// inputs (seed, sizes, reference files). The payload's own prompt text is left out: a
// translation may word it anew at each build.
std::string made_from(const Json& asset, const Json& payload) {
  // The digest is stored as extra.prompt_inputs and compared at the next queueing to tell whether
  // the asset was edited. Keys starting with "_" are left out as well: they carry routing such as
  // the workflow choice, so switching the workflow does not count as an edit.
  Json basis = Json::object();
  basis["prompt"] = jget(asset, "prompt");
  Json rest = Json::object();
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (!utf8::starts_with(it.key(), "_") && it.key() != "positive_prompt") rest[it.key()] = it.value();
  basis["payload"] = std::move(rest);
  return engine::md5_hex(dump_stream(basis));
}

}  // namespace

// Returns the id of the new task, or of the live one that already owns the asset; nullopt when
// nothing was queued. With `held` the task is created and recorded but not enqueued, and the
// caller must do that. Refusals by the builder end up in the record's state, while other errors
// pass to the caller after any task already created is dropped.
std::optional<std::string> AssetQueue::queue_one(const std::string& pid, const std::string& asset_id,
                                                 const std::string& last_prompt, std::vector<HeldTask>* held,
                                                 std::optional<WorkflowChoice>* choice) {
  // Two calls for one asset (two clicks, a retry and a trigger) run one after the other, so
  // the second sees the first one's task.
  const AssetKey key{pid, asset_id};
  std::shared_ptr<std::mutex> m = asset_queue_lock(key);
  // Declared before the lock_guard and so destroyed after it: the mutex is unlocked first, then
  // the use count drops. It covers each return and throw below.
  struct Release {
    AssetQueue& p;
    const AssetKey& key;
    ~Release() { p.release_asset_queue_lock(key); }
  } release{*this, key};
  std::lock_guard<std::mutex> serial(*m);

  AssetLibrary& lib = parts_.library;
  std::optional<Json> found = lib.get_asset(pid, asset_id);
  if (!found) {
    vlog(pid, asset_id, "进入 _queue_asset_generation: 资产不存在，返回 None");
    return std::nullopt;
  }
  Json asset = *found;
  // The record as found, before any reset below; a held task carries it to the caller.
  const Json before = asset;
  // Keeps the state at entry even if the record is reset further down, so the later test for a
  // failed asset looks at what the call started from.
  const std::string cur_state = py::str(jget(asset, "state"));
  const std::string kind = jstr(asset, "kind");
  const std::string owner = asset.contains("owner_display") ? py::str(asset["owner_display"]) : asset_id;
  vlog(pid, asset_id,
       "进入 _queue_asset_generation: kind=" + py::str(jget(asset, "kind")) + " owner_display=" +
           py::str(jget(asset, "owner_display")) + " cur_state=" + cur_state);

  // The engine prompt the record names for its task: followed, not sent again.
  std::string follow = last_prompt;
  // Three outcomes for an asset that already names a task: a live task is returned as it is, a
  // dead one with a recorded engine prompt is followed, and a dead one without a prompt is reset
  // so that queueing can go on.
  if (cur_state == STATE_QUEUED || cur_state == STATE_GENERATING) {
    const Json& tid_v = jget(asset, "task_id");
    const std::string old_tid = tid_v.is_string() ? tid_v.get<std::string>() : "";
    TaskPtr old = old_tid.empty() ? nullptr : parts_.orchestrator.get_task(old_tid);
    const std::string tid_text = py::str(tid_v);
    const std::string recorded = pipeline_detail::recorded_prompt(asset);
    // A task done but still taking in its result owns the asset as much as a running one.
    if ((!old || !old->alive()) && !recorded.empty()) {
      // A task of an earlier run (or one gone from the table) whose prompt may still run or
      // have finished on the engine: the new task asks the engine about it first.
      const std::string old_status = old ? old->status() : "不存在";
      log_line("[pipeline] 状态机保护: 资产 " + owner + " 在 " + cur_state + " 状态但旧任务 " + tid_text + " 已死（" +
               old_status + "），先向 ComfyUI 确认它已提交的任务 " + recorded + "，不重复提交");
      vlog(pid, asset_id, "状态机保护: 旧任务 " + tid_text + " 已死（" + old_status + "），跟进已记录的任务 " + recorded);
      // A prompt given by the caller wins over the one on the record.
      if (follow.empty()) follow = recorded;
    } else if (!old || !old->alive()) {
      const std::string old_status = old ? old->status() : "不存在";
      log_line("[pipeline] 状态机保护: 资产 " + owner + " 在 " + cur_state + " 状态但旧任务 " + tid_text + " 已死（" +
               old_status + "），重置为 prompt_ready 放行重新排队");
      vlog(pid, asset_id, "状态机保护: 旧任务 " + tid_text + " 已死（" + old_status + "），重置 prompt_ready 放行");
      lib.set_asset_state(pid, asset_id, STATE_PROMPT_READY, kNullFields);
      // Read again so that the payload is built from the record as reset, not from the copy that
      // still names the dead task.
      if (std::optional<Json> again = lib.get_asset(pid, asset_id)) asset = *again;
    } else {
      const std::string status = old->status();
      log_line("[pipeline] 状态机保护: 资产 " + owner + " 已在 " + cur_state + " 状态（task_id=" + old_tid +
               "，task.status=" + status + "），跳过重复排队");
      vlog(pid, asset_id, "状态机保护: 已在 " + cur_state + "，旧任务 alive(" + old_tid + "/" + status + ")，跳过");
      return old_tid;
    }
  }
  // A finished asset is not overwritten by a stray queue call; its state has to be changed
  // elsewhere before it can be made again.
  if (cur_state == STATE_GENERATED || cur_state == STATE_CONFIRMED) {
    log_line("[pipeline] 状态机保护: 资产 " + owner + " 已是终态 " + cur_state + "，如需重新生成请先点击停止或重做");
    vlog(pid, asset_id, "状态机保护: 终态 " + cur_state + "，拒绝排队");
    return std::nullopt;
  }

  vlog(pid, asset_id, "提交前 RAM 检查 + 工作流 override 应用");
  // Runs before the payload is built and handles its own failures, so a failed memory check does
  // not stop the queueing. When it does clean up, it waits some seconds while this asset's lock is
  // held.
  check_ram_and_cleanup();
  std::optional<WorkflowChoice> own;
  // A caller queueing many assets can pass the same optional each time, so the project's choice is
  // read once and stays equal for the whole batch. The choice depends on the kind, so such an
  // optional must serve assets of one kind.
  std::optional<WorkflowChoice>& kept = choice ? *choice : own;
  if (!kept) kept = project_workflow_choice(pid, kind);
  const WorkflowChoice chosen = *kept;

  // Checked here even if the caller has checked already, since a dependency can change in between.
  // An asset that is not ready goes back to waiting and is not marked failed.
  auto [ready, reason] = check_asset_deps_ready(pid, asset);
  if (!ready) {
    vlog(pid, asset_id, "⏸️ 最后防线检查: 依赖未就绪，保持等待状态: " + reason);
    std::optional<Json> now_rec = lib.get_asset(pid, asset_id);
    // A record already in prompt_ready is left alone, so asking again for a waiting asset writes
    // nothing.
    if (!now_rec || jstr(*now_rec, "state") != STATE_PROMPT_READY)
      lib.set_asset_state(pid, asset_id, STATE_PROMPT_READY, Json{{"error", nullptr}, {"task_id", nullptr}});
    return std::nullopt;
  }

  vlog(pid, asset_id, "调用 _build_payload 构建 payload...");
  Json payload;
  // Only a RuntimeError, the form of a builder's refusal, is turned into a state. A waiting
  // refusal keeps the asset in prompt_ready for a later trigger, any other marks it failed with
  // the text. Both notify the pages and return no task.
  try {
    payload = build_payload(pid, asset);
  } catch (const RuntimeError& e) {
    const std::string err_msg = e.what();
    vlog(pid, asset_id, "❌ _build_payload 抛 RuntimeError: " + err_msg);
    if (is_wait_error(err_msg)) {
      vlog(pid, asset_id, "⏸️ 等待型错误，不标记FAILED，保持prompt_ready等待自动触发");
      lib.set_asset_state(pid, asset_id, STATE_PROMPT_READY, Json{{"error", nullptr}, {"task_id", nullptr}});
    } else {
      lib.set_asset_state(pid, asset_id, STATE_FAILED, Json{{"error", err_msg}});
    }
    changes_.notify_change(pid);
    return std::nullopt;
  }
  vlog(pid, asset_id, "✅ _build_payload 完成，准备 submit");

  if (!payload.is_object()) throw TypeError("payload 不是映射");
  pipeline_detail::put_task_stage(payload, kind);
  payload["_reg_key"] = chosen.reg_key;
  if (!chosen.workflow_file.empty()) payload["_workflow_file"] = chosen.workflow_file;
  // A failed asset whose prompt the engine may still hold finished (its download failed): the
  // run asks the engine about that prompt and fetches its outputs before it makes anything.
  if (follow.empty() && cur_state == STATE_FAILED) follow = pipeline_detail::recorded_prompt(asset);
  // An asset edited since (its prompt, its seed, an input) is made from the edit.
  const std::string inputs = made_from(asset, payload);
  // The prompt is dropped only when the record holds a digest and it differs from the present one.
  // A record without a digest cannot show an edit, so its prompt is still followed. The test
  // covers a prompt passed by the caller too.
  if (const std::string sent_from = jstr(jget(asset, "extra"), "prompt_inputs");
      !follow.empty() && !sent_from.empty() && sent_from != inputs) {
    log_line("[pipeline] 资产 " + owner + " 的提示词、种子或输入已修改，不再跟进上次提交的任务 " + follow +
             "，按修改后的内容重新生成");
    vlog(pid, asset_id, "提示词/种子/输入已修改，不跟进上次的任务 " + follow);
    follow.clear();
  }
  if (!follow.empty()) payload["_last_prompt"] = follow;
  const std::string task_type = task_type_for_kind(kind);
  const std::string title = py::str(jget(asset, "kind")) + "·" + py::str(jget(asset, "owner_display"));

  // The task exists from here but does not run until enqueue_task. This gap lets the task map and
  // the record name it first.
  TaskPtr task = parts_.orchestrator.create_task(task_type, std::move(payload), title);
  const std::string task_id = task->task_id();
  // Used on both ways out after creation, an error while writing and a record that has vanished,
  // so neither leaves a task or a map entry behind.
  auto drop_task = [&] {
    // The task would never run and keep the orchestrator busy: it goes with its entry.
    parts_.orchestrator.remove_tasks([&task_id](const Task& t) { return t.task_id() == task_id; });
    tasks_.erase(task_id);
  };
  bool written = false;
  try {
    // Map entry, record, notice, then enqueue: the order matters. If the task ran first, its
    // result could arrive while the record still named an earlier task or none.
    tasks_.put(task_id, key);
    // A new generation: the error of an earlier one goes. What it is made from, and the prompt
    // it follows, go with it, so that a restart finds that prompt under the new task.
    const std::string stamp = local_time("%Y-%m-%d %H:%M:%S");
    // State, task id and digest change in one edit, so a reader does not find the asset queued
    // under the old task.
    written = lib.edit_pipeline_asset(pid, asset_id, [&](Json& r) {
      r["state"] = STATE_QUEUED;
      r["updated_at"] = stamp;
      r["task_id"] = task_id;
      r["error"] = nullptr;
      // The record may lack `extra` or hold something else there; it must be an object before keys
      // are set in it.
      if (!r.contains("extra") || !r["extra"].is_object()) r["extra"] = Json::object();
      Json& extra = r["extra"];
      extra["prompt_inputs"] = inputs;
      if (!follow.empty()) {
        // Prompt and task are stored as a pair, tying the followed prompt to the new task and no
        // longer to the one that first sent it.
        extra["prompt_id"] = follow;
        extra["prompt_task"] = task_id;
      }
      return true;
    });
  } catch (...) {
    drop_task();
    throw;
  }
  if (!written) {
    // The record went meanwhile: nothing is sent for it.
    drop_task();
    vlog(pid, asset_id, "资产记录已不存在，不提交");
    return std::nullopt;
  }
  changes_.notify_change(pid);
  if (held) {
    // The caller now owns the last step: it enqueues the task once its batch is on disk. Until
    // then the record says queued although nothing runs.
    held->push_back({task, asset_id, before});
    vlog(pid, asset_id, "任务 " + task_id + " 待批量记录写入磁盘后提交");
    return task_id;
  }
  parts_.orchestrator.enqueue_task(task);
  vlog(pid, asset_id,
          "✅ 已 submit: task_type=" + task_type + " task_id=" + task_id + " _task_map 写入, _notify_change 触发");
  return task_id;
}

// An empty result means automatic choice: it comes back for a kind without a stage, for a project
// that chose nothing and for an unknown variant. A known variant with an unusable file keeps
// reg_key and leaves workflow_file empty, so the variant's own workflow is used.
AssetQueue::WorkflowChoice AssetQueue::project_workflow_choice(const std::string& pid, const std::string& kind) {
  WorkflowChoice out;
  const auto stage_v = stage_of_kind(kind);
  if (!stage_v) return out;
  const std::string stage = *stage_v;
  const Json params = parts_.workflow_params.get_params(pid, stage);
  const Json& reg_key = jget(params, "reg_key");
  if (!truthy(reg_key)) return out;
  std::string logical = task_type_for_kind(kind);
  if (logical.empty()) logical = stage;
  // a record written before the choices were checked may hold anything
  if (!reg_key.is_string() || !engine::is_known_variant(parts_.registry, logical, reg_key.get<std::string>())) {
    log_line("[pipeline] ⚠ 项目 " + pid + " 的工作流方案未知，按自动选择: " + py::str(reg_key));
    return out;
  }
  out.reg_key = reg_key.get<std::string>();
  const std::string workflow_file = jstr(params, "workflow_file");
  if (workflow_file.empty()) return out;
  // The name comes from stored settings, so it has to be a plain name and present in the store
  // before it is passed on.
  if (is_plain_name(workflow_file) && parts_.workflow_store.workflow_file_exists(workflow_file))
    out.workflow_file = workflow_file;
  else
    log_line("[pipeline] ⚠ 工作流文件不可用，按方案自带的工作流: " + workflow_file);
  return out;
}

// --- clip chaining ---------------------------------------------------------------------

std::filesystem::path AssetQueue::tail_frame_path(const std::string& pid, const std::string& video_asset_id) const {
  return production::tail_frame_path(parts_.library, pid, video_asset_id);
}

// Gives the project's clip size rounded down to multiples of 32; a stored width of 750 becomes 23
// * 32 = 736. Missing values take 736 and 416, which are multiples already, and any failure to
// read or convert gives that same pair.
std::pair<int, int> AssetQueue::get_project_resolution(const std::string& pid) {
  try {
    const Json wp = parts_.workflow_params.get_params(pid, "video_gen");
    const Json& stored = jget(wp, "params");
    const Json params = stored.is_object() ? stored : Json::object();
    // C++ division cuts toward zero, so a negative value with a remainder needs one more step
    // down: -40 / 32 is -1, corrected to -2, giving -64.
    auto floor32 = [](int64_t v) {
      int64_t q = v / 32;
      if (v % 32 != 0 && v < 0) --q;
      return static_cast<int>(q * 32);
    };
    const int w = floor32(py::to_int(get_or(params, "width", 736)));
    const int h = floor32(py::to_int(get_or(params, "height", 416)));
    return {w, h};
  } catch (const std::exception& e) {
    log_line(std::string("[tail_frame] 获取项目分辨率失败，使用默认值: ") + e.what());
    return {736, 416};
  }
}

// The map points into `records` and copies nothing, so the array must outlive it and stay
// unchanged while it is used. Records without a text id are skipped.
AssetQueue::AssetsById AssetQueue::assets_by_id(const Json& records) {
  AssetsById out;
  out.reserve(records.size());
  for (const Json& r : records) {
    const Json& id = jget(r, "asset_id");
    if (id.is_string()) out.emplace(id.get<std::string>(), &r);
  }
  return out;
}

std::pair<bool, std::string> AssetQueue::check_asset_deps_ready(const std::string& pid, const Json& asset) {
  const Json& deps = jget(asset, "depends_on");
  if (!truthy(deps)) return {true, ""};
  // Only the dependencies are looked up (in the index in memory), not the whole listing.
  Json records = Json::array();
  // A dependency with no record is simply not added; deps_ready_in then misses its id and reports
  // it as nonexistent.
  for (const Json& d : deps)
    if (std::optional<Json> dep = parts_.library.index().find_record(pid, text_of(d), false))
      records.push_back(std::move(*dep));
  return deps_ready_in(pid, asset, assets_by_id(records));
}

namespace {

// Generated is enough here: whatever depends on an asset does not wait for the user's
// confirmation.
bool done_state(const Json& a) { return jstr(a, "state") == STATE_GENERATED || jstr(a, "state") == STATE_CONFIRMED; }

// What a clip waits for, in the user's words: the shot, the character or scene by name, and the
// step that makes it. `dep`: the record of the dependency, null when there is none.
std::string dependency_text(const ProjectStore& store, const std::string& pid, const Json& clip, const std::string& id,
                            const Json* dep) {
  // With a record, kind and name come from it. Without one they are worked out from the clip
  // itself, trying characters, then the scene, then the previous clip; the first kind found
  // decides the wording.
  const std::string shot = "镜头" + py::str(jget(clip, "owner_ref")) + "：";
  const Json& elements = jget(jget(clip, "extra"), "elements");
  std::string kind = dep ? jstr(*dep, "kind") : "";
  std::string name = dep ? jstr(*dep, "owner_display") : "";
  if (!dep) {
    // Ids are derived from names, so the missing id is matched by building the id for each
    // character name of the shot and comparing.
    for (const Json& n : jget(elements, "character_names").is_array() ? elements["character_names"] : Json::array())
      if (asset_id_for(KIND_CHARACTER_IMAGE, text_of(n)) == id) kind = KIND_CHARACTER_IMAGE, name = text_of(n);
    const Json& scene_id = jget(elements, "scene_id");
    if (kind.empty() && truthy(scene_id)) {
      // The scene's id serves as its name until the scenes stage supplies a better one; if that
      // stage cannot be read, the message shows the id.
      std::string scene_name = text_of(scene_id);
      try {
        for (const Json& sc : jget(store.load_stage(pid, "scenes"), "scenes"))
          if (text_of(jget(sc, "scene_id")) == text_of(scene_id) && truthy(jget(sc, "name"))) scene_name = text_of(sc["name"]);
      } catch (const std::exception&) {
      }
      // The image's id may have been built from the scene's id or from its name, so both are
      // tried. Outside "continue_tail" mode the scene is taken without a match, since such a clip
      // has no previous clip to wait for.
      if (asset_id_for(KIND_SCENE_IMAGE, text_of(scene_id)) == id || asset_id_for(KIND_SCENE_IMAGE, scene_name) == id ||
          jstr(jget(clip, "extra"), "continuation_mode") != "continue_tail")
        kind = KIND_SCENE_IMAGE, name = scene_name;
    }
    // In "continue_tail" mode an id that fits neither a character nor the scene is taken as the
    // previous clip.
    if (kind.empty() && jstr(jget(clip, "extra"), "continuation_mode") == "continue_tail") kind = KIND_STORYBOARD_VIDEO;
  }
  // The dependency's state in the board's words.
  static const std::map<std::string, std::string> kStateWords = {
      {STATE_PROMPT_READY, "待生成"}, {STATE_QUEUED, "排队中"}, {STATE_GENERATING, "生成中"},
      {STATE_GENERATED, "已生成，待确认"}, {STATE_FAILED, "失败"}};
  std::string state = dep ? jstr(*dep, "state") : "";
  // A state without an entry in the table is shown as stored.
  if (auto w = kStateWords.find(state); w != kStateWords.end()) state = w->second;
  if (kind == KIND_CHARACTER_IMAGE)
    return shot + (dep ? "人物「" + name + "」的形象图尚未完成（" + state + "），请在「人物形象」阶段生成并确认"
                       : "人物「" + name + "」没有形象图，请在「人物形象」阶段点击「开始生成」补齐后确认");
  if (kind == KIND_SCENE_IMAGE)
    return shot + (dep ? "场景「" + name + "」的场景图尚未完成（" + state + "），请在「场景图」阶段生成并确认"
                       : "场景「" + name + "」没有场景图，请在「场景图」阶段点击「开始生成」补齐后确认");
  if (kind == KIND_STORYBOARD_VIDEO)
    return shot + (dep ? "承接的前一镜头「" + name + "」尚未完成，完成后自动排队"
                       : "承接的前一镜头没有视频片段，请在「视频片段」阶段点击「开始生成」");
  return shot + "依赖的素材已不存在，请回到「提示词总纲」阶段重新确认后再生成";
}

}  // namespace

std::string AssetQueue::wait_reason(const std::string& pid, const Json& asset) {
  // Returns "" when nothing holds the asset back. Otherwise the first unfinished dependency is
  // described in the user's words, in place of the technical reason from check_asset_deps_ready.
  if (auto [ready, reason] = check_asset_deps_ready(pid, asset); !ready) {
    const Json records = parts_.library.list_pipeline_assets(pid);
    const AssetsById by_id = assets_by_id(records);
    for (const Json& d : jget(asset, "depends_on")) {
      const std::string id = text_of(d);
      const auto found = by_id.find(id);
      const Json* dep = found == by_id.end() ? nullptr : found->second;
      std::error_code ec;
      // The same test as in deps_ready_in, so the dependency named is the one that blocks: a clip
      // counts as finished only when its tail frame is on disk too.
      if (dep && done_state(*dep) &&
          (jstr(*dep, "kind") != KIND_STORYBOARD_VIDEO || std::filesystem::is_regular_file(tail_frame_path(pid, id), ec)))
        continue;
      return dependency_text(parts_.store, pid, asset, id, dep);
    }
    // Reached when the dependencies became ready between the check and the listing, so the loop
    // found none open; the reason from the first check is given.
    return reason;
  }
  // A clip can have all dependencies ready and still be refused by the builder for a character
  // without a confirmed image, so that gate is asked here as well.
  if (jstr(asset, "kind") != KIND_STORYBOARD_VIDEO) return "";
  const Json& names = jget(jget(jget(asset, "extra"), "elements"), "character_names");
  if (!names.is_array()) return "";
  auto [blocked, reason] = check_video_character_refs(pid, names);
  return blocked ? reason : "";
}

std::pair<bool, std::string> AssetQueue::deps_ready_in(const std::string& pid, const Json& asset, const AssetsById& by_id) {
  const Json& deps = jget(asset, "depends_on");
  if (!truthy(deps)) return {true, ""};
  // Stops at the first dependency that is not ready, so the reason names one asset even if several
  // are open.
  for (const Json& d : deps) {
    const std::string id = text_of(d);
    const auto found = by_id.find(id);
    if (found == by_id.end()) return {false, "依赖资产" + id + "不存在"};
    const Json& dep = *found->second;
    const std::string state = text_of(get_or(dep, "state", nullptr));
    const Json& st = jget(dep, "state");
    if (!(st.is_string() && (state == STATE_GENERATED || state == STATE_CONFIRMED)))
      return {false, "依赖资产" + id + "未就绪(state=" + py::str(st) + ")"};
    std::error_code ec;
    // A previous clip may be generated while its tail frame is not there yet, and the next shot
    // starts from that frame. With the error_code form, a file system error counts as a missing
    // frame and does not throw.
    if (jstr(dep, "kind") == KIND_STORYBOARD_VIDEO && !std::filesystem::is_regular_file(tail_frame_path(pid, id), ec))
      return {false, "前序视频" + id + "尾帧不存在"};
  }
  return {true, ""};
}

void AssetQueue::trigger_waiting_continuations(const std::string& pid, const std::string& completed_asset_id) {
  try {
    // A finished clip always chains its continuation shots. The images of an upstream stage
    // start clips only where the clips' own stage may run: automatic production, or a video_gen
    // run that was started (its claim held, or its run under way).
    // A clip stage the user stopped sends nothing more until the user starts it again.
    const Json meta = parts_.store.get_meta(pid);
    if (hand_stopped_in(meta, "video_gen")) {
      vlog(pid, completed_asset_id, "video_gen 已被用户停止，不自动排队视频镜头");
      return;
    }
    const std::optional<Json> completed = parts_.library.index().find_record(pid, completed_asset_id, false);
    // If the completed asset has no record any more it is treated like an image: it starts clips
    // only under the stage conditions below.
    const bool from_clip = completed && jstr(*completed, "kind") == KIND_STORYBOARD_VIDEO;
    if (!from_clip && production_mode_of(meta) != "auto" && !parts_.stage_state.stage_run_active(pid, "video_gen") &&
        jstr(jget(meta, "stage_status"), "video_gen") != "generating") {
      vlog(pid, completed_asset_id, "video_gen 未在运行且非 auto 模式，不自动排队视频镜头");
      return;
    }
    // The latest clips waiting to be made on the completed asset only, copied from the index in
    // memory; each one's dependencies are looked up there too.
    size_t latest = 0;
    const Json waiting = parts_.library.latest_clips_waiting_on(pid, completed_asset_id, &latest);
    std::vector<Json> clips(waiting.begin(), waiting.end());
    // Sorted by shot so that the clips enter the queue in the order of the film.
    if (clips.size() > 1) sort_by_shot(clips);
    int queued = 0;
    vlog(pid, completed_asset_id,
         "检查等待队列: 共" + std::to_string(latest) + "个视频资产，completed=" + completed_asset_id);
    for (const Json& clip : clips) {
      const Json& extra_v = jget(clip, "extra");
      const Json extra = truthy(extra_v) && extra_v.is_object() ? extra_v : Json::object();
      const std::string mode = py::str(get_or(extra, "continuation_mode", "anchor"));
      const std::string aid = clip.at("asset_id").get<std::string>();
      const std::string display = clip.contains("owner_display") ? py::str(clip["owner_display"]) : aid;
      const std::string timeline = py::str(get_or(extra, "is_timeline_segment", false));
      vlog(pid, aid,
           "依赖检查: " + display + " cont=" + mode + " deps=" + py::repr(jget(clip, "depends_on")) + " is_timeline=" + timeline);
      // The completed asset may be just one of several dependencies. A clip waiting on a scene and
      // two characters is passed over twice and queued when the third image is finished.
      auto [ready, reason] = check_asset_deps_ready(pid, clip);
      if (!ready) {
        vlog(pid, aid, "依赖未就绪: " + reason);
        continue;
      }
      log_line("[pipeline] V6.3自动触发: " + display + " cont=" + mode + " 所有依赖已满足，自动排队 (timeline=" + timeline +
               ")");
      vlog(pid, aid, "✅ 所有依赖满足，触发排队");
      // Two dependencies finishing together can both bring the same clip here. The per-asset lock
      // in queue_one runs the calls in turn, and the second gets the first one's task back while
      // that is alive.
      queue_asset_generation(pid, aid);
      ++queued;
    }
    if (queued > 0) {
      changes_.notify_change(pid);
      vlog(pid, "", "V6.3自动排队: 共排队" + std::to_string(queued) + "个视频镜头");
    }
  } catch (const std::exception& e) {
    // This follows the completion of another asset, so an error is logged and goes no further.
    log_line(std::string("[pipeline] V6.3自动触发异常: ") + e.what() + "（不影响主流程）");
    log_err_line("[pipeline] 出错：" + web::user_failure(e));
  }
}

// --- memory ---------------------------------------------------------------------------

void AssetQueue::cleanup_after_task(const std::string&, const Json&) {
  // The lightest of the three levels: the first flag is false here, while the stage change and the
  // low-memory clean-up pass true. A failure is only logged, as the finished task's result does
  // not depend on it.
  try {
    parts_.client.free_memory(false, true, 15);
  } catch (const std::exception& e) {
    log_line("[pipeline] L1 轻清理失败（不影响主流程）: " + error_kind(e) + ": " + e.what());
  }
}

void AssetQueue::cleanup_between_stages(const std::string& new_stage) {
  try {
    bool idle = false;
    // Asks up to 30 times, a second apart, and goes on without waiting if the orchestrator is idle
    // at the first look. The waiting notice is logged once, on the first round.
    for (int i = 0; i < 30; ++i) {
      if (!parts_.orchestrator.is_busy()) {
        idle = true;
        break;
      }
      if (i == 0) log_line("[pipeline] L2 等待上阶段任务完成后再清理...");
      clock_.sleep(1);
    }
    // Memory is not freed under a running task: after 30 busy answers the clean-up is given up,
    // and the stage change goes on without it.
    if (!idle) {
      log_line("[pipeline] L2 等待超时 30s，仍有任务在执行，跳过本次清理");
      return;
    }
    parts_.client.free_memory(true, true, 30);
    clock_.sleep(2);
    log_line("[pipeline] ✅ L2 阶段切换清理完成（进入 " + new_stage + "）");
  } catch (const std::exception& e) {
    log_line("[pipeline] L2 阶段切换清理失败（不影响主流程）: " + error_kind(e) + ": " + e.what());
  }
}

void AssetQueue::check_ram_and_cleanup() {
  try {
    auto read = [this] {
      // Dividing by 2^30 turns bytes into the GB figures of the log: 1610612736 bytes is 1.50,
      // below the limit of 2.0, and starts the clean-up.
      return static_cast<double>(memory_.available_memory()) / 1073741824.0;
    };
    const double before = read();
    if (before >= 2.0) return;
    log_line("[pipeline] ⚠️ 可用 RAM 仅 " + py::fixed(before, 2) + "GB，触发 L3 强清理");
    parts_.client.free_memory(true, true, 30);
    // The pause comes before the second reading, so that memory the engine releases after
    // answering can show in it.
    clock_.sleep(3);
    // Hands free heap memory of this process back to the system, so the second reading counts it
    // as available too.
    malloc_trim(0);
    const double after = read();
    log_line("[pipeline] ✅ L3 清理完成，可用 RAM: " + py::fixed(before, 2) + "GB → " + py::fixed(after, 2) + "GB");
  } catch (const std::exception& e) {
    // Also catches an unreadable /proc/meminfo, so queue_one continues even when the free memory
    // is unknown.
    log_line("[pipeline] L3 强清理失败（不影响主流程）: " + error_kind(e) + ": " + e.what());
  }
}

}  // namespace orvane::production
