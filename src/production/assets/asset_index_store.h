// The asset index files: per project (and one global library) PROJECTS_DIR/<pid>/assets_index.json
// with the lists "assets" and "pipeline_assets". An empty pid is the global library (folder
// "global").
//
// Every read and write goes under the store's one lock; each save keeps assets_index.json.bak.
// An index that is missing, not a regular file, damaged or a link leaving its folder is
// replaced by the backup when that reads; otherwise a damaged one is kept aside and the index
// reads empty. What was done is kept as a note for the page.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"

namespace orvane::production {

class AssetIndexStore {
 public:
  explicit AssetIndexStore(std::filesystem::path projects_dir);
  AssetIndexStore(const AssetIndexStore&) = delete;
  AssetIndexStore& operator=(const AssetIndexStore&) = delete;

  const std::filesystem::path& projects_dir() const { return projects_dir_; }
  // A pid that is not a plain folder name raises ValueError.
  std::filesystem::path project_dir(const std::string& pid) const;  // not created
  std::filesystem::path index_path(const std::string& pid) const;

  // A fresh copy; {"assets": [], "pipeline_assets": []} when there is no file.
  Json load(const std::string& pid);
  void save(const std::string& pid, const Json& index);
  // Read, change, write under the lock. `fn` returns whether to save; it must not call back
  // into the store (the lock is not re-entrant). An exception saves nothing. A project whose
  // folder this store has seen and that is gone now raises FileNotFoundError (save too): its
  // folder is never made again.
  void update(const std::string& pid, const std::function<bool(Json&)>& fn);
  // What the recovery did to the library's index in this run (Chinese, names the damaged
  // copy), when it did anything.
  std::optional<std::string> recovery_note(const std::string& pid);

 private:
  Json read_locked(const std::string& pid);
  // The project's folder was seen here and is gone now (a deleted project); marks it seen when there.
  bool folder_gone_locked(const std::string& pid);
  void write_locked(const std::string& pid, const Json& index);

  std::filesystem::path projects_dir_;
  std::mutex lock_;
  std::map<std::string, std::string> notes_;  // library folder -> recovery note; under lock_
  std::set<std::string> seen_;                 // pids whose folder was there; under lock_
};

}  // namespace orvane::production
