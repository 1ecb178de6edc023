// The pipeline's queueing: one asset queued (guards, memory check, workflow choice,
// dependencies, payload, task, in a fixed order; calls for one asset one at a time), batches
// of a kind, the page's snapshot, the re-derivation of a confirmed prompt overview's assets,
// the three levels of engine memory release, and the task map (task id -> project and asset).
//
// Locks: an asset's queueing lock is held for its whole queueing, across the library, the
// orchestrator and the other parts; `queue_locks_mu_` (the table of those locks) and
// `task_map_lock_` are held for one operation on their own structure only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "production/pipeline/pipeline.h"

namespace orvane::production {

class AssetQueue {
 public:
  explicit AssetQueue(Pipeline& pipeline);
  ~AssetQueue();
  AssetQueue(const AssetQueue&) = delete;
  AssetQueue& operator=(const AssetQueue&) = delete;

  // None for a missing asset, else what queue_asset_generation returns.
  std::optional<std::string> queue_single(const std::string& pid, const std::string& asset_id);
  // The new task id, the live task's id of an asset in flight, or none (refused).
  std::optional<std::string> queue_asset_generation(const std::string& pid, const std::string& asset_id);
  void apply_workflow_overrides(const std::string& pid, const std::string& kind);

  void cleanup_after_task(const std::string& asset_kind, const Json& engine);  // L1
  void cleanup_between_stages(const std::string& new_stage);                   // L2
  void check_ram_and_cleanup();                                                // L3

  // The number of assets of the kind queued.
  int64_t batch_generate(const std::string& pid, const std::string& kind);
  // {assets_grouped, stats}, read fresh.
  Json snapshot(const std::string& pid);
  // Derives and registers a confirmed prompt overview's assets again; the number derived.
  int64_t sync_assets(const std::string& pid);

  // --- the task map ---
  void map_task(const std::string& task_id, const AssetKey& asset);
  std::optional<AssetKey> task_entry(const std::string& task_id) const;
  void remove_task_entry(const std::string& task_id);
  size_t task_map_size() const;
  void clear_task_map();
  // Removes the entries `drop` picks (called under the map's lock: it must not call out);
  // their task ids.
  std::vector<std::string> drop_tasks_where(const std::function<bool(const std::string&, const AssetKey&)>& drop);

 private:
  Json build_payload(const std::string& pid, const Json& asset);
  std::string apply_overrides_for(const std::string& pid, const std::string& kind);
  std::shared_ptr<std::mutex> asset_queue_lock(const AssetKey& key);
  void release_asset_queue_lock(const AssetKey& key);

  Pipeline& p_;
  PipelineParts parts_;
  std::unique_ptr<PayloadBuilder> builder_;

  mutable std::mutex task_map_lock_;
  std::map<std::string, AssetKey> task_map_;

  std::mutex queue_locks_mu_;
  std::map<AssetKey, std::pair<std::shared_ptr<std::mutex>, int>> queue_locks_;
};

}  // namespace orvane::production
