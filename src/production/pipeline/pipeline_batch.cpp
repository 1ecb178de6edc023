// Batch generation of one kind, the page's snapshot and the re-derivation of a confirmed
// prompt overview's assets.
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/shot_order.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/kept_media.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/task_map.h"
#include "stages/stage_state.h"

namespace orvane::production {

namespace {

std::string owner_refs(const std::vector<Json>& assets) {
  std::vector<std::string> out;
  for (const Json& a : assets) out.push_back(py::str(jget(a, "owner_ref")));
  return utf8::join(out, " -> ");
}

std::string display_of(const Json& asset) { return py::str(jget(asset, "owner_display")); }

// The generation stage whose run queues assets of the kind (its main or an extra kind).
std::optional<std::string> generation_stage_of_kind(const std::string& kind) {
  auto stage = stage_of_kind(kind);
  if (stage && !is_generation_stage(*stage)) stage.reset();
  return stage;
}

}  // namespace

void AssetQueue::withdraw(const std::string& pid, const std::vector<HeldTask>& held) noexcept {
  for (const HeldTask& h : held) {
    try {
      const std::string tid = h.task->task_id();
      parts_.orchestrator.remove_tasks([&tid](const Task& t) { return t.task_id() == tid; });
      tasks_.erase(tid);
      parts_.library.edit_pipeline_asset(pid, h.asset_id, [&](Json& r) {
        if (jget(r, "task_id") != Json(tid)) return false;
        r = h.before;
        return true;
      });
    } catch (const std::exception& e) {
      log_line("[pipeline] batch_generate: 撤回任务时出错 (" + pid + "/" + h.asset_id + "): " + e.what());
    }
  }
  try {
    if (!held.empty()) changes_.notify_change(pid);
  } catch (const std::exception&) {
  }
}

int64_t AssetQueue::batch_generate(const std::string& pid, const std::string& kind) {
  // The batch's new states go to disk together, once; its tasks go to the worker only after.
  // A failure in the middle keeps what was queued before it, as written.
  std::vector<HeldTask> held;
  AssetIndexStore::WriteHold hold(parts_.library.index(), pid);
  std::exception_ptr broke;
  int64_t queued = 0;
  try {
    queued = batch_queue(pid, kind, held);
  } catch (...) {
    broke = std::current_exception();
  }
  // A write that fails keeps the records in memory for the store's next try; the tasks are
  // not sent before their records are on disk.
  std::string failure;
  try {
    if (!hold.commit()) failure = hold.failure();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log_line("[pipeline] batch_generate: 资产记录未能写入磁盘，已撤回 " + std::to_string(held.size()) +
             " 个任务，没有提交到 ComfyUI: " + failure);
    withdraw(pid, held);
    throw OSError(failure);
  }
  for (const HeldTask& h : held) parts_.orchestrator.enqueue_task(h.task);
  if (broke) std::rethrow_exception(broke);
  return queued;
}

int64_t AssetQueue::batch_queue(const std::string& pid, const std::string& kind, std::vector<HeldTask>& held) {
  const Json listed = parts_.library.list_assets_by_kind(pid, kind);
  std::vector<Json> candidates(listed.begin(), listed.end());

  if (kind == KIND_STORYBOARD_VIDEO && candidates.size() > 1) {
    const std::string before = owner_refs(candidates);
    sort_by_shot(candidates);
    const std::string after = owner_refs(candidates);
    if (before != after) {
      log_line("[pipeline] ★排队顺序纠正: 分镜资产数组顺序与编号不一致，已按编号自然排序后入队");
      log_line("[pipeline]   排序前: " + before);
      log_line("[pipeline]   排序后: " + after);
      vlog(pid, "", "★排队顺序纠正: 已按镜头编号自然排序入队 (" + after + ")");
    }
    Json sorted = Json::array();
    for (Json& c : candidates) sorted.push_back(std::move(c));
    const Json latest = latest_video_asset_per_shot(sorted);
    const size_t n_before = sorted.size();
    candidates.assign(latest.begin(), latest.end());
    if (candidates.size() != n_before)
      vlog(pid, "",
           "★指纹并存守卫: 同shot_id多视频去重 " + std::to_string(n_before) + "→" + std::to_string(candidates.size()) +
               "（只排队最新）");
  }

  std::vector<std::pair<std::string, int>> buckets;
  for (const Json& a : candidates) {
    const Json& st = jget(a, "state");
    const std::string state = a.is_object() && a.contains("state") ? py::str(st) : "?";
    auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == state; });
    if (it == buckets.end()) buckets.emplace_back(state, 1);
    else ++it->second;
  }
  std::string counts = "{";
  for (size_t i = 0; i < buckets.size(); ++i)
    counts += (i ? ", " : "") + py::repr_str(buckets[i].first) + ": " + std::to_string(buckets[i].second);
  counts += "}";
  vlog(pid, "", "batch_generate 入口: kind=" + kind + " 总数=" + std::to_string(candidates.size()) + " 分桶=" + counts);

  int64_t queued = 0, skipped_view_crops = 0;
  const std::optional<std::string> stage = generation_stage_of_kind(kind);
  std::optional<WorkflowChoice> choice;  // the project's meta read once for the batch
  for (const Json& asset : candidates) {
    const std::string aid = jstr(asset, "asset_id");
    if (stage && parts_.stage_state.stop_held(pid, *stage)) {
      vlog(pid, aid, "skip: 阶段 " + *stage + " 正在停止，不再排队");
      break;
    }
    std::string state = py::str(jget(asset, "state"));
    if (state == STATE_FAILED) {
      add_project_alert(pid, "batch_reset", aid, "批量生成时failed资产自动重排: " + display_of(asset), "info");
      // A failed asset whose prompt the engine may hold finished keeps it: the queueing fetches
      // its outputs before it sends anything.
      if (const std::string recorded = pipeline_detail::recorded_prompt(asset); !recorded.empty()) {
        log_line("[pipeline] ★batch兜底重排 aid=" + aid + " owner=" + display_of(asset) +
                 " state=failed → 先向 ComfyUI 确认已提交的任务 " + recorded);
        vlog(pid, aid, "★batch兜底重排: failed，跟进已记录的任务 " + recorded);
      } else {
        log_line("[pipeline] ★batch兜底重排 aid=" + aid + " owner=" + display_of(asset) + " state=failed → prompt_ready");
        vlog(pid, aid, "★batch兜底重排: failed → prompt_ready");
        parts_.library.set_asset_state(pid, aid, STATE_PROMPT_READY, Json{{"task_id", nullptr}, {"error", nullptr}});
      }
      state = STATE_PROMPT_READY;
    }
    if (state == STATE_QUEUED || state == STATE_GENERATING) {
      // A task no part of this run knows (one of a run that ended) holds nothing in flight:
      // the queueing's guard resets the record and queues it again.
      const std::string tid = jstr(asset, "task_id");
      if ((tid.empty() || (!parts_.orchestrator.get_task(tid) && !tasks_.find(tid))) &&
          !in_flight_.is_asset_in_flight(pid, aid)) {
        log_line("[pipeline] ★batch: 资产 " + display_of(asset) + " 的任务 " + tid + " 已不存在（" + state +
                 "），重新排队");
        state = STATE_PROMPT_READY;
      }
    }
    if (state != STATE_PROMPT_READY) {
      vlog(pid, aid, "skip: state=" + state + "（非 prompt_ready） owner_display=" + display_of(asset));
      continue;
    }
    const Json& ev = jget(asset, "extra");
    if (ev.is_object() && truthy(jget(ev, "is_view_crop"))) {
      ++skipped_view_crops;
      vlog(pid, aid, "skip: is_view_crop=True（视角子资产，只裁剪产生）");
      continue;
    }
    auto [ready, reason] = check_asset_deps_ready(pid, asset);
    if (!ready) {
      const Json& mode = jget(ev, "continuation_mode");
      vlog(pid, aid,
           "skip: continuation_mode=" + (mode.is_null() ? std::string("anchor") : py::str(mode)) +
               " 依赖未就绪，等待自动触发: " + reason);
      continue;
    }
    const Json& prompt = jget(asset, "prompt");
    vlog(pid, aid,
         "准备排队: owner_display=" + display_of(asset) +
             " prompt_len=" + std::to_string(prompt.is_string() ? utf8::length(prompt.get<std::string>()) : 0));
    const std::optional<std::string> tid = queue_one(pid, aid, "", &held, &choice);
    if (tid) {
      ++queued;
      vlog(pid, aid, "batch 内排队成功: task_id=" + *tid);
    } else {
      vlog(pid, aid, "⚠️ batch 内排队失败（返回 None）");
    }
  }
  if (skipped_view_crops > 0)
    log_line("[pipeline] batch_generate: 跳过 " + std::to_string(skipped_view_crops) + " 个视角子资产（只裁剪产生，不单独生成）");
  vlog(pid, "",
       "batch_generate 出口: kind=" + kind + " queued=" + std::to_string(queued) +
           " skipped_view_crops=" + std::to_string(skipped_view_crops));
  return queued;
}

void AssetQueue::add_snapshot_notes(const std::string& pid, Json& out) {
  if (auto note = parts_.library.index().recovery_note(pid)) out["recovery_note"] = *note;
  // The old images a regeneration keeps until their new ones arrive, by stage.
  Json kept = Json::object();
  for (const std::string& stage : KeptMedia::left_over(parts_.library, pid)) {
    Json shown = KeptMedia(parts_.library, parts_.store, pid, stage).shown();
    if (!shown.empty()) kept[stage] = std::move(shown);
  }
  if (!kept.empty()) out["kept"] = std::move(kept);
}

Json AssetQueue::snapshot(const std::string& pid) {
  Json out = Json::object();
  out["assets_grouped"] = parts_.library.list_pipeline_assets_grouped(pid);
  out["stats"] = parts_.library.asset_stats(pid);
  add_snapshot_notes(pid, out);
  return out;
}

std::string AssetQueue::snapshot_written(const std::string& pid, const DumpOptions& opts, std::string_view tail) {
  Json rest = Json::object();
  std::string text = "{";
  append_json_text(text, "assets_grouped", opts);
  text += opts.key_sep;
  parts_.library.append_grouped_text(text, pid, rest["stats"], opts);
  add_snapshot_notes(pid, rest);
  // rest is never empty, and its keys sort after "assets_grouped": its text after the opening
  // brace follows the listing.
  text += opts.item_sep;
  const size_t at = text.size();
  append_json(text, rest, opts);
  text.erase(at, 1);
  text += tail;
  return text;
}

std::string AssetQueue::snapshot_text(const std::string& pid) { return snapshot_written(pid, stream_options(), ""); }

std::string AssetQueue::snapshot_reply_text(const std::string& pid) {
  return snapshot_written(pid, reply_options(), "\n");
}

SyncResult AssetQueue::sync_assets(const std::string& pid) {
  const std::vector<std::string> confirmed = parts_.store.confirmed_stages(pid);
  SyncResult out;
  if (std::find(confirmed.begin(), confirmed.end(), "prompt_overview") != confirmed.end()) {
    const Json items = derivation_.derive(pid, "prompt_overview");
    if (items.is_array() && !items.empty()) {
      std::set<std::string> before;
      for (const Json& a : parts_.library.list_pipeline_assets(pid)) before.insert(jstr(a, "asset_id"));
      parts_.library.register_pipeline_assets(pid, items);
      out.derived = static_cast<int64_t>(items.size());
      // What the sync brought back: the records that were not there before.
      for (const Json& a : parts_.library.list_pipeline_assets(pid))
        if (!before.count(jstr(a, "asset_id")))
          out.added.push_back(jstr(a, "owner_display").empty() ? jstr(a, "asset_id") : jstr(a, "owner_display"));
    }
  }
  if (!out.added.empty()) changes_.notify_change(pid);
  return out;
}

}  // namespace orvane::production
