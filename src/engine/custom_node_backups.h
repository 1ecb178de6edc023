// Whole copies of ComfyUI's custom_nodes folder, taken on request before an update: made,
// listed newest first (the newest three kept) and put back in place of the current folder.
// Copies keep links as links and the times and permission bits of files and folders.
//
// A restore moves the current folder aside to "custom_nodes_temp_before_restore" before it
// copies the backup into place; a failed copy is removed and the old folder moved back, and a
// temporary folder left by an earlier restore is renamed aside with a time stamp, never deleted.
// Calls are not to overlap (one backup or restore at a time).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"

namespace orvane {
struct Config;
}

namespace orvane::engine {

class CustomNodeBackups {
 public:
  static constexpr int KEEP = 3;

  // custom_nodes_dir: COMFYUI_ROOT/custom_nodes; backup_dir: APP_DIR/data/custom_nodes_backup.
  // time_stamp: the local time as "%Y%m%d_%H%M%S" (empty: the clock's).
  CustomNodeBackups(std::filesystem::path custom_nodes_dir, std::filesystem::path backup_dir,
                    std::function<std::string()> time_stamp = {});
  // The configured folders.
  static CustomNodeBackups for_config(const Config& cfg);

  // {ok, message[, path]}
  Json backup_custom_nodes();
  // [{name, path, time}], newest first.
  Json list_backups();
  // {ok, message}
  Json restore_backup(const std::string& backup_name);

  const std::filesystem::path& custom_nodes_dir() const { return nodes_; }
  const std::filesystem::path& backup_dir() const { return backups_; }
  // The folder the current custom_nodes is moved to during a restore.
  std::filesystem::path temp_dir() const;

 private:
  std::string stamp() const;

  std::filesystem::path nodes_;
  std::filesystem::path backups_;
  std::function<std::string()> time_stamp_;
};

// Copies the tree at src to dst, which must not exist: links as links, regular files with
// their times and permission bits, folders likewise (other kinds of entry are left out).
void copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace orvane::engine
