// The production pipeline: turns a project's asset records into orchestrator tasks and the
// tasks' reports back into asset states. It queues single assets, follows every task report
// (download, finalising, tail frames of clips, the waiting continuations, automatic
// confirmation), retries failed assets, releases engine memory at three levels, confirms
// assets (cutting three-view sheets into their views), keeps the project alerts and tells
// live views of a change.
//
// `Pipeline` is the face the program uses; the work is done by four parts, each owning its
// state and lock: `TaskReports` (task reports, retries and their threads, marks, the
// in-flight set), `AssetQueue` (queueing, batches, memory release, the task map),
// `AutoRoad` (stage confirmation, automatic threads, alignment, recovery, audit) and
// `AssetResets` (stop, resets, redo, the forced reset; no state). The pipeline itself keeps
// the change listeners and the count of task reports being delivered.
//
// Lock order: the outer locks are an asset's queueing lock (AssetQueue) and the alignment
// lock (AutoRoad), held across calls into the library, the orchestrator and the other parts;
// every other lock (task map, marks, retries, automatic threads, the follow-up thread, the
// queueing-lock table, change listeners, report count) is held for one operation on its own
// structure only, with one nesting: the retry lock, then the marks lock, inside TaskReports.
// No lock is held while the library, the store, the engine or a listener is called, except
// the two outer ones.
//
// Every pause goes through the injected clock. Retry and automatic-production threads are
// kept: the destructor first lets no new automatic run start and joins the running ones, then
// removes the task listener, waits for reports being handled, stops, wakes and joins every
// retry thread (the program's one instance lives until the process ends).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/seams.h"
#include "production/payload/payload_pipeline.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline_media.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::engine {
class ComfyUIClient;
class WorkflowParams;
class WorkflowRegistry;
class WorkflowSelector;
class WorkflowStore;
}  // namespace orvane::engine

namespace orvane::stages {
class StageState;
class Translator;
}

namespace orvane::production {

class AssetLibrary;
class ElementResolver;
class PayloadBuilder;
class TaskReports;
class AssetQueue;
class AutoRoad;
class AssetResets;

// (project id, asset id).
using AssetKey = std::pair<std::string, std::string>;

// Build errors whose text holds one of these keep the asset waiting in "prompt_ready".
extern const std::vector<std::string> WAIT_KEYWORDS;
// Failure texts holding one of these (compared lower-cased) get no automatic retry.
extern const std::vector<std::string> RETRY_SKIP_KEYWORDS;
inline constexpr int RETRY_LIMIT = 3;
inline constexpr double RETRY_DELAY = 5.0;

bool is_wait_error(const std::string& err_msg);
// Every stage of STAGE_ORDER has exactly "confirmed" in the meta's stage_status.
bool all_stages_confirmed(const Json& meta);

// The stage runner's operations and the engine manager's online answer, as the pipeline
// calls them.
class PipelineNeighbours {
 public:
  virtual ~PipelineNeighbours() = default;
  // One whole stage run in the calling thread.
  virtual Json run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                         const ProgressFn& on_progress) = 0;
  // A stage's stored draft (null when none).
  virtual Json load_draft(const std::string& pid, const std::string& stage) = 0;
  virtual void confirm_stage(const std::string& pid, const std::string& stage) = 0;
  // The rewrite of asset prompts by an instruction; the number written.
  virtual int64_t revise_asset_prompts(const std::string& pid, const std::string& kind,
                                       const std::string& instruction, const std::vector<std::string>& asset_ids,
                                       const StatusFn& on_status) = 0;
  // Whether the engine is online.
  virtual bool engine_running() = 0;
};

// The built neighbours, by reference; they outlive the pipeline.
struct PipelineParts {
  ProjectStore& store;
  AssetLibrary& library;
  const ElementResolver& resolver;
  Orchestrator& orchestrator;
  engine::ComfyUIClient& client;
  engine::WorkflowRegistry& registry;
  engine::WorkflowSelector& selector;
  engine::WorkflowParams& workflow_params;
  const engine::WorkflowStore& workflow_store;
  stages::StageState& stage_state;
  stages::Translator& translator;  // the payload's Chinese-to-English passes
  PipelineNeighbours& neighbours;
};

// Hooks a test may set; an empty one takes the pipeline's own way.
struct PipelineServices : SeamList {
  // Available physical memory in bytes (may throw); empty: MemAvailable of /proc/meminfo.
  ORVANE_SEAM_MEMBER(available_memory, uint64_t());
  // The generation payload of an asset; empty: the payload builder.
  ORVANE_SEAM_MEMBER(build_payload, Json(const std::string& pid, const Json& asset));
  // The asset records of a confirmed stage; empty: derive_assets_from_stage with the resolver.
  ORVANE_SEAM_MEMBER(derive_assets_from_stage, Json(const std::string& pid, const std::string& stage));
};

// One consistency-audit finding.
struct AuditIssue {
  std::string project_id;
  std::string stage;
  std::string issue;
  bool fixed = false;
};

// One recovered project: action "resumed" or "auto_confirmed".
struct RecoveryRecord {
  std::string pid;
  std::string stage;
  std::string action;
};

using ChangeHandle = uint64_t;
using ChangeListener = std::function<void()>;

// The pipeline's resets as the stage routes call them: the pipeline's, a stand-in in tests.
class PipelineResets {
 public:
  virtual ~PipelineResets() = default;
  virtual int64_t reset_all_assets(const std::string& pid, const std::string& kind) = 0;
  virtual int64_t reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live) = 0;
  virtual Json force_reset_stage_tasks(const std::string& pid, const std::string& kind, const std::string& reason) = 0;
  virtual bool is_auto_running(const std::string& pid) const = 0;
};

// The pipeline as the asset routes call it: the pipeline's, a stand-in in tests.
class AssetPipeline {
 public:
  virtual ~AssetPipeline() = default;
  virtual void notify_change(const std::string& pid) = 0;
  virtual void on_asset_confirmed(const std::string& pid, const std::string& asset_id) = 0;
  virtual Json snapshot(const std::string& pid) = 0;
  virtual int64_t cascade_delete_view_crops(const std::string& pid, const std::string& parent_asset_id) = 0;
};

class Pipeline : public PipelineResets, public AssetPipeline, public PayloadPipeline {
 public:
  // Registers the task listener with the orchestrator last; starts no thread. Every pause
  // goes through `clock`, which outlives the pipeline.
  explicit Pipeline(PipelineParts parts, PipelineServices services = {}, Clock& clock = system_clock());
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  const PipelineServices& services() const { return services_; }

  // --- change listeners ---------------------------------------------------------
  // Each registration is one entry (the same listener twice: two entries, both called).
  ChangeHandle on_change(const std::string& pid, ChangeListener callback);
  // Removes the entry of that handle under that project; anything else removes nothing.
  void off_change(const std::string& pid, ChangeHandle handle);
  // Calls the project's listeners outside the lock, in registration order; their errors
  // are swallowed.
  void notify_change(const std::string& pid) override;

  // --- clip chaining ------------------------------------------------------------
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

  // --- queueing -------------------------------------------------------------------
  // None for a missing asset, else what queue_asset_generation returns.
  std::optional<std::string> queue_single(const std::string& pid, const std::string& asset_id);
  // The new task id, the live task's id of an asset in flight, or none (refused). Calls for
  // one asset run one at a time.
  std::optional<std::string> queue_asset_generation(const std::string& pid, const std::string& asset_id);
  void apply_workflow_overrides(const std::string& pid, const std::string& kind);
  // "[video_gen] [pid=..] [tid=..] [asset=..] msg"; never throws.
  void vlog(const std::string& pid, const std::string& asset_id, const std::string& msg) const noexcept override;

  // --- memory ---------------------------------------------------------------------
  void cleanup_after_task(const std::string& asset_kind, const Json& engine = nullptr);  // L1
  void cleanup_between_stages(const std::string& new_stage);                             // L2
  void check_ram_and_cleanup();                                                          // L3

  // --- task reports ----------------------------------------------------------------
  void on_task_update(const TaskPtr& task);
  // task_id: the task whose output this is; a record that names another task is left alone.
  void finalize_generated_asset(const std::string& pid, const std::string& asset_id, const std::string& asset_kind,
                                const std::string& asset_display, const std::string& local_path,
                                const std::string& media_type, const Json& seed,
                                const std::optional<std::string>& task_id = std::nullopt);
  // True while a done or failed report of the asset's task is handled or its retry pends.
  bool is_asset_in_flight(const std::string& pid, const std::string& asset_id) const;
  void log_stage_for_asset(const std::string& pid, const std::string& asset_kind, const std::string& message);

  // --- retries (per project) ------------------------------------------------------
  void auto_retry_failed_asset(const std::string& pid, const std::string& asset_id, const std::string& asset_kind,
                               const std::string& asset_display, const std::optional<std::string>& error_msg);
  void stop_retry_threads(const std::string& pid);
  void clear_retry_stop_flag(const std::string& pid);
  // (threads of the project still running, threads that ended meanwhile).
  std::pair<int, int> wait_retry_threads_exit(const std::string& pid, double timeout = 6.0);

  // --- confirmation -----------------------------------------------------------------
  // Any state is confirmed, except a queued or generating asset whose task lives (ValueError
  // "资产正在生成中，无法确认"); a sheet without its media file is confirmed without views.
  // An unknown id changes nothing.
  void confirm_asset(const std::string& pid, const std::string& asset_id);
  void on_asset_confirmed(const std::string& pid, const std::string& asset_id) override;
  // The number of view assets registered.
  int register_character_view_assets(const std::string& pid, const Json& char_asset);

  // --- alerts and the character-reference gate ----------------------------------------
  // One record per asset and type, the newest 100 kept; never throws.
  void add_project_alert(const std::string& pid, const std::string& alert_type,
                         const std::optional<std::string>& asset_id, const std::string& message,
                         const std::string& severity = "warning") override;
  // (should_block, reason) for the shot's character names.
  std::pair<bool, std::string> check_video_character_refs(const std::string& pid, const Json& char_names) override;

  // --- batches and the page's view ------------------------------------------------------
  // Queues every ready asset of the kind (clips in shot order, the newest per shot, failed
  // ones given another chance, view crops skipped); the number queued.
  int64_t batch_generate(const std::string& pid, const std::string& kind);
  // {assets_grouped, stats}, read fresh.
  Json snapshot(const std::string& pid) override;
  // Derives and registers a confirmed prompt overview's assets again; the number derived.
  int64_t sync_assets(const std::string& pid);

  // --- stage confirmation and the automatic production -------------------------------------
  // Derives and registers the confirmed stage's assets; in automatic mode plans the next run.
  Json on_stage_confirmed(const std::string& pid, const std::string& stage);
  // Plans the project's next stage on a thread of its own, unless one runs for it.
  void auto_run_next_stage(const std::string& pid);
  // Waits until no automatic thread runs (they are joined); true when none is left.
  bool wait_auto_threads(double timeout_seconds);

  // --- start-up, recovery and resets of interrupted work -----------------------------------
  // The engine's history and queue fetched once; each asset left queued or generating by an
  // earlier run (its task unknown here) follows its engine prompt (finished: outputs fetched;
  // queued or running: waited for) or goes back to "prompt_ready" with the reason in its
  // error. An engine that does not answer is asked again every few seconds until it does.
  // The number of assets changed.
  int64_t sync_task_status_with_comfyui();
  // Whether an alignment has had the engine's answer in this run.
  bool aligned() const;
  // Once per run (until forget_recovery): clean-up, audit, then each automatic project resumed.
  std::vector<RecoveryRecord> recover_auto_pipeline();
  bool recovery_done() const;
  void forget_recovery();
  // Queued, generating and failed assets of the kind back to "prompt_ready"; the number reset.
  // keep_live: an asset whose task is queued or running, or whose report or retry is under
  // way, is left as it is.
  int64_t reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live = false) override;
  // Assets whose task is gone back to "prompt_ready", stuck generation stages to "pending";
  // live tasks are kept. The number of assets reset.
  int64_t cleanup_orphan_assets();
  // Confirmed generation stages with unconfirmed assets (pid empty: every project).
  std::vector<AuditIssue> audit_asset_consistency(const std::string& pid = "", bool auto_fix = true);

  // --- stop, reset, redo and the forced reset ------------------------------------------------
  // {ok, error} or {ok, interrupted_comfyui, cancelled_task}.
  Json stop_asset(const std::string& pid, const std::string& asset_id);
  // Every asset of the kind back to "prompt_ready" with its media removed; a reset sheet's
  // view crops deleted. The number reset.
  int64_t reset_all_assets(const std::string& pid, const std::string& kind) override;
  // The new task id, or none.
  std::optional<std::string> redo_asset(const std::string& pid, const std::string& asset_id, bool keep_seed = false,
                                        const std::optional<std::string>& instruction = std::nullopt,
                                        const StatusFn& on_status = {});
  int64_t cascade_delete_view_crops(const std::string& pid, const std::string& parent_asset_id) override;
  // The project's task state wiped, finished outputs rescued first:
  // {retry_threads_remaining, retry_threads_exited, orchestrator_reset, task_map_cleared}.
  Json force_reset_stage_tasks(const std::string& pid, const std::string& kind,
                               const std::string& reason = "") override;

  // --- bookkeeping for the stop, reset and clean-up operations --------------------------
  std::optional<std::pair<std::string, std::string>> task_entry(const std::string& task_id) const;
  void remove_task_entry(const std::string& task_id);
  size_t task_map_size() const;
  void clear_task_map();
  // The asset's start and completion marks.
  void forget_asset_marks(const std::string& pid, const std::string& asset_id);
  // All three sets.
  void clear_marks();
  bool is_auto_running(const std::string& pid) const override;

  const PipelineParts& parts() const { return parts_; }
  double now() const;
  void sleep_for(double seconds) const;
  bool wait(StopEvent& event, double seconds) const;

 private:
  friend class TaskReports;
  friend class AssetQueue;
  friend class AutoRoad;
  friend class AssetResets;

  // The views of a character sheet, cut before it counts as confirmed; failures logged.
  void cut_character_views(const std::string& pid, const Json& asset);
  // The first record of each asset id in a listing (pointers into it).
  using AssetsById = std::unordered_map<std::string, const Json*>;
  static AssetsById assets_by_id(const Json& records);
  // The readiness test with the dependencies looked up in one listing.
  std::pair<bool, std::string> deps_ready_in(const std::string& pid, const Json& asset, const AssetsById& by_id);
  void listener_entry(const TaskPtr& task);
  // The asset records of a confirmed stage.
  Json derive(const std::string& pid, const std::string& stage);
  // The orchestrator holds the task queued or running, or its final report is still being
  // handled.
  bool task_alive(const std::string& task_id) const;
  // One read-modify-write: an asset still in one of `states` whose task is not alive goes
  // to "prompt_ready" with `fields`; whether it was reset.
  bool reset_unless_alive(const std::string& pid, const std::string& asset_id,
                          const std::vector<std::string>& states, const Json& fields);
  // Engine /queue: (running, pending); raises when there is no JSON answer.
  std::pair<size_t, size_t> engine_queue_counts(double timeout);

  PipelineParts parts_;
  PipelineServices services_;
  Clock& clock_;
  std::unique_ptr<TaskReports> reports_;
  std::unique_ptr<AssetQueue> queue_;
  std::unique_ptr<AutoRoad> road_;
  std::unique_ptr<AssetResets> resets_;

  mutable std::mutex change_callbacks_lock_;
  struct ChangeEntry {
    std::string pid;
    ChangeHandle handle;
    ChangeListener callback;
  };
  std::vector<ChangeEntry> change_callbacks_;
  ChangeHandle next_change_handle_ = 1;

  std::mutex listener_mu_;
  std::condition_variable listener_cv_;
  int listener_calls_ = 0;
  bool closing_ = false;
  ListenerHandle listener_ = 0;
};

}  // namespace orvane::production
