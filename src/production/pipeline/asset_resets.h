// The pipeline's taking back of generation work: stopping one asset (its own task only),
// resetting a kind (all of it, or its interrupted assets), redoing an asset (a view crop
// through its sheet), and the forced reset of one project's task state with the outputs of
// finished tasks rescued first. It keeps no state of its own: the task map, the marks and
// the retry threads it clears belong to the queue and the task reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "production/pipeline/pipeline_common.h"

namespace orvane::production {

class AssetQueue;
class TaskMap;
class PipelineChanges;
class TaskReports;

// The resets as the stage and engine routes call them: the pipeline's, a stand-in in tests.
class PipelineResets {
 public:
  virtual ~PipelineResets() = default;
  virtual int64_t reset_all_assets(const std::string& pid, const std::string& kind) = 0;
  virtual int64_t reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live) = 0;
  virtual Json force_reset_stage_tasks(const std::string& pid, const std::string& kind, const std::string& reason) = 0;
  // Ends all of a project's work (a deletion): its retries, its queued and running tasks and
  // their prompts on the engine (ours only, looked for a while in case one is still on its
  // way). {cancelled, prompts}
  virtual Json end_project_work(const std::string& pid, const std::string& reason) = 0;
};

// The stop of one asset's work as the asset routes call it: the pipeline's, a stand-in in tests.
class AssetStop {
 public:
  virtual ~AssetStop() = default;
  virtual Json stop_asset(const std::string& pid, const std::string& asset_id) = 0;
};

class AssetResets final : public PipelineResets, public AssetStop {
 public:
  AssetResets(PipelineBase base, TaskMap& tasks, AssetQueue& queue, TaskReports& reports, PipelineChanges& changes,
              Clock& clock);

  // {ok, error} or {ok, interrupted_comfyui, cancelled_task, state}.
  Json stop_asset(const std::string& pid, const std::string& asset_id) override;
  // Every asset of the kind back to "prompt_ready" with its media removed; a reset sheet's
  // view crops deleted. The number reset.
  int64_t reset_all_assets(const std::string& pid, const std::string& kind) override;
  // Queued, generating and failed assets of the kind back to "prompt_ready"; the number reset.
  // keep_live: an asset whose task is queued or running, or whose report or retry is under
  // way, is left as it is.
  int64_t reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live = false) override;
  // The new task id, or none.
  std::optional<std::string> redo_asset(const std::string& pid, const std::string& asset_id, bool keep_seed = false,
                                        const std::optional<std::string>& instruction = std::nullopt,
                                        const StatusFn& on_status = {});
  // The project's task state wiped, finished outputs rescued first:
  // {retry_threads_remaining, retry_threads_exited, orchestrator_reset, task_map_cleared}.
  Json force_reset_stage_tasks(const std::string& pid, const std::string& kind,
                               const std::string& reason = "") override;
  Json end_project_work(const std::string& pid, const std::string& reason) override;

 private:
  // What a redo of the asset kept, back when the redo could not be queued (its record failed,
  // or with `waiting_too` still waiting); `why` (empty: the record's error) is told beside it.
  // Whether it was put back.
  bool put_back_redone(const std::string& pid, const std::string& asset_id, const std::string& why,
                       bool waiting_too);

  PipelineBase parts_;
  TaskMap& tasks_;
  AssetQueue& queue_;
  TaskReports& reports_;
  PipelineChanges& changes_;
  Clock& clock_;
};

}  // namespace orvane::production
