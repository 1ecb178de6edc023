/*
 * Keeps, in one ordered map, which project and asset a task id stands for. Each operation takes
 * the same mutex for its whole length. A put under a known id replaces the asset, and a find hands
 * back a copy, so callers hold no reference into the map.
 */
#include "production/pipeline/task_map.h"

namespace orvane::production {

void TaskMap::put(const std::string& task_id, const AssetKey& asset) {
  std::lock_guard<std::mutex> l(mu_);
  map_[task_id] = asset;
}

std::optional<AssetKey> TaskMap::find(const std::string& task_id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = map_.find(task_id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void TaskMap::erase(const std::string& task_id) {
  std::lock_guard<std::mutex> l(mu_);
  map_.erase(task_id);
}

size_t TaskMap::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return map_.size();
}

std::vector<std::string> TaskMap::drop_where(const std::function<bool(const std::string&, const AssetKey&)>& drop) {
  std::vector<std::string> dropped;
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (drop(it->first, it->second)) {
      dropped.push_back(it->first);
      // erase gives back the iterator after the removed entry, so the loop goes on from a valid
      // place.
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace orvane::production
