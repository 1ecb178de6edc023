// The pipeline's queueing: one asset queued (guards, memory check, workflow choice,
// dependencies, payload, task, in a fixed order; calls for one asset one at a time), the
// readiness of an asset's dependencies and the continuations a finished asset lets go, the
// confirmation of assets with the views of a character sheet, the project alerts, batches of
// a kind, the page's snapshot, the re-derivation of a confirmed prompt overview's assets and the
// three levels of engine memory release. It writes the tasks it creates into the task map it
// is handed.
//
// Locks: an asset's queueing lock is held for its whole queueing, across the library, the
// orchestrator and the other parts; `queue_locks_mu_` (the table of those locks) and the task
// map's own lock are held for one operation on their own structure only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "production/payload/payload_pipeline.h"
#include "production/pipeline/in_flight_assets.h"
#include "production/pipeline/pipeline_common.h"

namespace orvane::production {

// What a sync of the derived assets did: the number derived, and the names of those it added.
struct SyncResult {
  int64_t derived = 0;
  std::vector<std::string> added;
};

class PayloadBuilder;
class PipelineChanges;
class Task;
class TaskMap;

// Available physical memory in bytes (may throw): the system's, a stand-in in tests.
class MemoryProbe {
 public:
  virtual ~MemoryProbe() = default;
  virtual uint64_t available_memory() const = 0;
};

// MemAvailable of /proc/meminfo.
class SystemMemory final : public MemoryProbe {
 public:
  uint64_t available_memory() const override;
};

// The generation payload of an asset, in place of the queue's own payload builder (tests).
class PayloadSource {
 public:
  virtual ~PayloadSource() = default;
  virtual Json build_payload(const std::string& pid, const Json& asset) = 0;
};

// The pipeline as the asset routes call it: the queue's, a stand-in in tests.
class AssetPipeline {
 public:
  virtual ~AssetPipeline() = default;
  virtual void on_asset_confirmed(const std::string& pid, const std::string& asset_id) = 0;
  // A confirmed image replaced by an upload: the clips made from the old one are marked.
  virtual void on_image_replaced(const std::string& pid, const std::string& asset_id) = 0;
  virtual Json snapshot(const std::string& pid) = 0;
  virtual int64_t cascade_delete_view_crops(const std::string& pid, const std::string& parent_asset_id) = 0;
};

class AssetQueue final : public AssetPipeline, public PayloadPipeline {
 public:
  // payload: null, the queue's own payload builder.
  AssetQueue(PipelineBase base, TaskMap& tasks, const InFlightAssets& in_flight, StageDerivation& derivation,
             const MemoryProbe& memory, PipelineChanges& changes, Clock& clock, PayloadSource* payload = nullptr);
  ~AssetQueue() override;
  AssetQueue(const AssetQueue&) = delete;
  AssetQueue& operator=(const AssetQueue&) = delete;

  // --- queueing ---
  // None for a missing asset, else what queue_asset_generation returns.
  std::optional<std::string> queue_single(const std::string& pid, const std::string& asset_id);
  // The new task id, the live task's id of an asset in flight, or none (refused).
  // `last_prompt`: the engine prompt of the asset's last run, whose fate is not known; the
  // run asks the engine about it before it sends a new one. So does a failed asset, or one left
  // queued or generating by a task that is gone, whose record names its task's prompt. A prompt
  // is followed only while the asset's prompt text and its payload are those it was sent with.
  std::optional<std::string> queue_asset_generation(const std::string& pid, const std::string& asset_id,
                                                    const std::string& last_prompt = "");
  // The project's own choice of workflow for a kind's stage (its stage parameters): a variant
  // the stage's task type has, and a workflow file that exists to bind to it. It steers only
  // this project's tasks (their payloads); the shared registry and the program-wide choice
  // stay as they are. Unknown choices are left out, with a log line.
  struct WorkflowChoice {
    std::string reg_key;
    std::string workflow_file;
  };
  WorkflowChoice project_workflow_choice(const std::string& pid, const std::string& kind);

  // --- clip chaining ---
  // <project assets dir>/pipeline/tail_frames/<asset_id>_tail.png; nothing checked.
  std::filesystem::path tail_frame_path(const std::string& pid, const std::string& video_asset_id) const;
  // The "video_gen" width and height (736 x 416 by default), floored to multiples of 32.
  std::pair<int, int> get_project_resolution(const std::string& pid);
  // (ready, reason): every dependency generated or confirmed, clips with their tail frame.
  std::pair<bool, std::string> check_asset_deps_ready(const std::string& pid, const Json& asset);
  // Why the asset cannot be queued now: a dependency that is missing or not ready, or a
  // character of its clip without a confirmed sheet; "" when nothing holds it.
  std::string wait_reason(const std::string& pid, const Json& asset);
  // Queues, in shot order, the waiting clips that depend on the completed asset and are
  // ready now. Never throws.
  void trigger_waiting_continuations(const std::string& pid, const std::string& completed_asset_id);

  // --- confirmation ---
  // Any state is confirmed, except a queued or generating asset whose task lives (ValueError
  // "资产正在生成中，无法确认"); a sheet without its media file is confirmed without views.
  // An unknown id changes nothing.
  void confirm_asset(const std::string& pid, const std::string& asset_id);
  void on_asset_confirmed(const std::string& pid, const std::string& asset_id) override;
  void on_image_replaced(const std::string& pid, const std::string& asset_id) override;
  // The number of view assets registered.
  int register_character_view_assets(const std::string& pid, const Json& char_asset);
  int64_t cascade_delete_view_crops(const std::string& pid, const std::string& parent_asset_id) override;

  // --- alerts and the character-reference gate ---
  // One record per asset and type, the newest 100 kept; never throws.
  void add_project_alert(const std::string& pid, const std::string& alert_type,
                         const std::optional<std::string>& asset_id, const std::string& message,
                         const std::string& severity = "warning") override;
  // (should_block, reason) for the shot's character names.
  std::pair<bool, std::string> check_video_character_refs(const std::string& pid, const Json& char_names) override;
  // The pipeline's log line, for the payload builder.
  void vlog(const std::string& pid, const std::string& asset_id, const std::string& msg) const noexcept override;

  // --- memory ---
  void cleanup_after_task(const std::string& asset_kind, const Json& engine = nullptr);  // L1
  void cleanup_between_stages(const std::string& new_stage);                             // L2
  void check_ram_and_cleanup();                                                          // L3

  // --- batches and the page's view ---
  // The number of assets of the kind queued.
  int64_t batch_generate(const std::string& pid, const std::string& kind);
  // {assets_grouped, stats}, read fresh.
  Json snapshot(const std::string& pid) override;
  // dump_stream(snapshot(pid)), written from the index in memory without copying its records.
  std::string snapshot_text(const std::string& pid);
  // dump_reply(snapshot(pid)), written the same way.
  std::string snapshot_reply_text(const std::string& pid);
  // Derives and registers a confirmed prompt overview's assets again: the number derived, and
  // the names of the records it added (those deleted before).
  SyncResult sync_assets(const std::string& pid);

 private:
  // A task a batch created and holds back until its records are on disk, with the asset's
  // record as it was before.
  struct HeldTask {
    std::shared_ptr<Task> task;
    std::string asset_id;
    Json before;
  };
  // queue_asset_generation; with `held`, the new task is kept there instead of handed to the
  // worker. `choice`: where a batch keeps the project's workflow choice for its kind, read by
  // the first asset it queues and used by the rest.
  std::optional<std::string> queue_one(const std::string& pid, const std::string& asset_id,
                                       const std::string& last_prompt, std::vector<HeldTask>* held,
                                       std::optional<WorkflowChoice>* choice = nullptr);
  // The batch's choice and queueing, its new tasks held.
  int64_t batch_queue(const std::string& pid, const std::string& kind, std::vector<HeldTask>& held);
  // The held tasks taken back: out of the orchestrator and the task map, each record that still
  // names its task put back as it was. Never throws.
  void withdraw(const std::string& pid, const std::vector<HeldTask>& held) noexcept;
  // The recovery note and the kept images of the snapshot.
  void add_snapshot_notes(const std::string& pid, Json& out);
  // The snapshot's text in a one-line form; `tail` ends it.
  std::string snapshot_written(const std::string& pid, const DumpOptions& opts, std::string_view tail);
  Json build_payload(const std::string& pid, const Json& asset);
  std::shared_ptr<std::mutex> asset_queue_lock(const AssetKey& key);
  void release_asset_queue_lock(const AssetKey& key);
  // The views of a character sheet, cut before it counts as confirmed; failures logged.
  void cut_character_views(const std::string& pid, const Json& asset);
  // The finished clips made from the image before it was replaced are marked as such.
  void mark_made_from_old(const std::string& pid, const Json& image);
  // The first record of each asset id in a listing (pointers into it).
  using AssetsById = std::unordered_map<std::string, const Json*>;
  static AssetsById assets_by_id(const Json& records);
  // The readiness test with the dependencies looked up in one listing.
  std::pair<bool, std::string> deps_ready_in(const std::string& pid, const Json& asset, const AssetsById& by_id);

  PipelineBase parts_;
  TaskMap& tasks_;
  const InFlightAssets& in_flight_;
  StageDerivation& derivation_;
  const MemoryProbe& memory_;
  PipelineChanges& changes_;
  Clock& clock_;
  PayloadSource* payload_;
  std::unique_ptr<PayloadBuilder> builder_;

  std::mutex queue_locks_mu_;
  std::map<AssetKey, std::pair<std::shared_ptr<std::mutex>, int>> queue_locks_;
};

}  // namespace orvane::production
