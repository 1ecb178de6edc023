// The pipeline's taking back of generation work: stopping one asset (its own task only),
// resetting a kind (all of it, or its interrupted assets), redoing an asset (a view crop
// through its sheet), deleting a sheet's crops, and the forced reset of one project's task
// state with the outputs of finished tasks rescued first. It keeps no state of its own: the
// task map, the marks and the retry threads it clears belong to the other parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/callbacks.h"
#include "base/json.h"
#include "production/pipeline/pipeline.h"

namespace orvane::production {

class AssetResets {
 public:
  explicit AssetResets(Pipeline& pipeline);

  // {ok, error} or {ok, interrupted_comfyui, cancelled_task, state}.
  Json stop_asset(const std::string& pid, const std::string& asset_id);
  // The number reset.
  int64_t reset_all_assets(const std::string& pid, const std::string& kind);
  int64_t reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live);
  // The new task id, or none.
  std::optional<std::string> redo_asset(const std::string& pid, const std::string& asset_id, bool keep_seed,
                                        const std::optional<std::string>& instruction, const StatusFn& on_status);
  int64_t cascade_delete_view_crops(const std::string& pid, const std::string& parent_asset_id);
  Json force_reset_stage_tasks(const std::string& pid, const std::string& kind, const std::string& reason);

 private:
  // Deletes a media file only inside the project's asset folder; errors ignored.
  void remove_project_file(const std::string& pid, const Json& media_path);

  Pipeline& p_;
  PipelineParts parts_;
};

}  // namespace orvane::production
