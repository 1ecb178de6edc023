// The pipeline's task map: task id -> project and asset, each operation under the map's own lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "production/pipeline/pipeline_common.h"

namespace orvane::production {

class TaskMap {
 public:
  void put(const std::string& task_id, const AssetKey& asset);
  std::optional<AssetKey> find(const std::string& task_id) const;
  void erase(const std::string& task_id);
  size_t size() const;
  // Removes the entries `drop` picks (called under the lock: it must not call out); their task ids.
  std::vector<std::string> drop_where(const std::function<bool(const std::string&, const AssetKey&)>& drop);

 private:
  mutable std::mutex mu_;
  std::map<std::string, AssetKey> map_;
};

}  // namespace orvane::production
