// The toolbox material library: files kept beside the executable in tool_assets/<category>/,
// listed by tool_assets/index.json ({"assets": [entry, ...]}, oldest first). Apart from the
// project asset library, whose assets it can copy in.
//
// One lock serialises every read of the index and every read-modify-write; the index is
// replaced only by a whole new file. A file is copied in under a temporary name outside the
// lock and takes its final name exclusively under it, so nothing stored is ever overwritten.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::production {
class AssetLibrary;
}

namespace orvane::tools {

// "images", "videos", "audios" (counted by get_stats); "misc" takes every other file.
extern const std::vector<std::string> TOOL_ASSET_CATEGORIES;
extern const std::vector<std::string> TOOL_ASSET_SUBTYPES;
// Project asset kind -> subtype of its copy; absent kinds get none.
extern const Json KIND_TO_SUBTYPE;

// The category of a file name by its extension; "misc" when unknown or none.
std::string get_category_by_filename(const std::string& filename);

class ToolAssetLibrary {
 public:
  // Creates app_dir/tool_assets with its four category folders; reads nothing.
  // project_library: the project asset library that copies come from.
  ToolAssetLibrary(const std::filesystem::path& app_dir, production::AssetLibrary& project_library);
  ToolAssetLibrary(const ToolAssetLibrary&) = delete;
  ToolAssetLibrary& operator=(const ToolAssetLibrary&) = delete;

  const std::filesystem::path& assets_dir() const { return assets_dir_; }
  const std::filesystem::path& index_path() const { return index_path_; }

  // Copies the file in; returns the new entry. FileNotFoundError when the source is missing;
  // ValueError for a name that is no plain file name or a category outside the four; an index
  // that exists but cannot be read fails the addition (OSError) and stays as it is.
  Json add_asset(const std::filesystem::path& src_file_path, const std::optional<std::string>& filename = std::nullopt,
                 const std::optional<std::string>& category = std::nullopt, const std::string& source = "upload",
                 const Json& metadata = nullptr, const std::optional<std::string>& subtype = std::nullopt);
  // Newest first; empty or "all" filters nothing.
  Json list_assets(const std::string& category = "", const std::string& subtype = "");
  std::optional<Json> get_asset(const std::string& asset_id);
  // The stored file, when the entry exists and its file lies inside the library.
  std::optional<std::filesystem::path> get_file_path(const std::string& asset_id);
  // True when an entry was removed (its file with it).
  bool delete_asset(const std::string& asset_id);
  // {"total", "images", "videos", "audios"}
  Json get_stats();

  // Copies one asset of a project (manual or pipeline) in with source "project_asset".
  // subtype: none = from the asset's kind (none for a view crop), "" = none, else as given.
  Json copy_from_project_asset(const std::string& project_pid, const std::string& project_asset_id,
                               production::AssetLibrary* asset_library = nullptr,
                               const std::optional<std::string>& subtype = std::nullopt);
  // {"success": [entries], "failed": [{asset_id, error}]}, in the order of the ids.
  Json batch_copy_from_project(const std::string& project_pid, const std::vector<std::string>& project_asset_ids,
                               production::AssetLibrary* asset_library = nullptr);

  production::AssetLibrary& project_library() { return project_library_; }

 private:
  struct Loaded {
    Json index;
    bool damaged = false;  // the file did not parse: kept aside before the next write
  };
  // strict: a file that exists but cannot be read raises (additions) instead of reading empty.
  Loaded load_index(bool strict);
  void save_index(const Loaded& loaded);
  std::optional<std::filesystem::path> stored_path(const Json& entry) const;

  std::filesystem::path assets_dir_;
  std::filesystem::path index_path_;
  production::AssetLibrary& project_library_;
  std::mutex lock_;
};

}  // namespace orvane::tools
