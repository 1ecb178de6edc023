/*
 * Copies a folder tree into stamped backups and swaps one back in on request. Each backup name is
 * a fixed prefix plus a time stamp, so sorting names sorts by age; pruning and listing both rest
 * on that. A backup copies first and prunes afterwards, so a failed copy costs no older backup. A
 * restore checks the name, moves the current folder aside, copies, and undoes the move when the
 * copy throws.
 */
#include "engine/custom_node_backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "core/config.h"

namespace orvane::engine {

namespace {

// Function-local, so a restore works before other statics are made (the crash test's child).
const Logger& logger() { return get_logger("workflow_health_check"); }

constexpr const char* PREFIX = "custom_nodes_";

Json record(bool ok, const std::string& message) {
  Json r = Json::object();
  r["ok"] = ok;
  r["message"] = message;
  return r;
}

// Looks at the entry itself and not at a link's target, so a dangling link counts as present. A
// path that cannot be examined counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Names in the folder that begin with the backup prefix, ascending.
std::vector<std::string> backup_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = path_str(e.path().filename());
    if (name.rfind(PREFIX, 0) == 0) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void copy_times_and_mode(const fs::path& src, const fs::path& dst) {
  fs::permissions(dst, fs::status(src).permissions());
  fs::last_write_time(dst, fs::last_write_time(src));
}

}  // namespace

// Recurses by the type of the entry itself, so a link to a folder is never entered and a ring of
// links cannot loop. The first error throws and leaves a partial dst behind; both callers in this
// class clean that up.
void copy_tree(const fs::path& src, const fs::path& dst) {
  if (entry_exists(dst)) throw FileExistsError("[Errno 17] File exists: '" + path_str(dst) + "'");
  if (!fs::is_directory(src)) throw OSError("[Errno 20] Not a directory: '" + path_str(src) + "'");
  fs::create_directory(dst);
  for (const auto& e : fs::directory_iterator(src)) {
    const fs::path to = dst / e.path().filename();
    const auto st = e.symlink_status();
    if (fs::is_symlink(st)) {
      fs::copy_symlink(e.path(), to);
    } else if (fs::is_directory(st)) {
      copy_tree(e.path(), to);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(e.path(), to);
      copy_times_and_mode(e.path(), to);
    }
  }
  // after the content, which changes the folder's time (and may need it writable)
  copy_times_and_mode(src, dst);
}

CustomNodeBackups::CustomNodeBackups(fs::path custom_nodes_dir, fs::path backup_dir,
                                     std::function<std::string()> time_stamp)
    : nodes_(std::move(custom_nodes_dir)), backups_(std::move(backup_dir)), time_stamp_(std::move(time_stamp)) {}

CustomNodeBackups CustomNodeBackups::for_config(const Config& cfg) {
  return CustomNodeBackups(path_from(cfg.COMFYUI_ROOT) / "custom_nodes", cfg.APP_DIR / "data" / "custom_nodes_backup");
}

// The default format puts the largest unit first with fixed widths, so text order is time order:
// 20240930_235959 sorts before 20241001_000000. A supplied time_stamp_ has to keep that property.
std::string CustomNodeBackups::stamp() const {
  return time_stamp_ ? time_stamp_() : local_time("%Y%m%d_%H%M%S");
}

// The suffix is appended to the text of the path, which makes the result a sibling of
// custom_nodes. Joining with / would put it inside the folder that is about to be moved.
fs::path CustomNodeBackups::temp_dir() const {
  fs::path t = nodes_;
  t += "_temp_before_restore";
  return t;
}

Json CustomNodeBackups::backup_custom_nodes() {
  std::error_code ec;
  if (!fs::is_directory(nodes_, ec)) return record(false, "custom_nodes 目录不存在");
  fs::create_directories(backups_);
  const fs::path target = backups_ / (std::string(PREFIX) + stamp());
  // Two backups within one second get the same name. copy_tree then refuses the second, and this
  // flag keeps the handler from deleting the first.
  const bool existed = entry_exists(target);
  try {
    copy_tree(nodes_, target);
  } catch (const std::exception& e) {
    // a half copy would be listed, and restored, as a backup
    if (!existed) fs::remove_all(target, ec);
    return record(false, std::string("备份失败: ") + e.what());
  }
  try {
    const std::string where = path_str(target);
    logger().info("custom_nodes 已备份到: " + where);
    const auto names = backup_names(backups_);
    if (names.size() > static_cast<size_t>(KEEP)) {
      // Names ascend, so the oldest go first: with 5 names and KEEP 3, indexes 0 and 1 are removed
      // and 2 to 4 stay.
      for (size_t i = 0; i + KEEP < names.size(); ++i) {
        const fs::path old = backups_ / path_from(names[i]);
        fs::remove_all(old, ec);
        logger().info("清理旧备份: " + path_str(old));
      }
    }
    Json r = record(true, "已备份到 " + where);
    r["path"] = where;
    return r;
  } catch (const std::exception& e) {
    return record(false, std::string("备份失败: ") + e.what());
  }
}

Json CustomNodeBackups::list_backups() {
  Json out = Json::array();
  std::error_code ec;
  if (!fs::is_directory(backups_, ec)) return out;
  auto names = backup_names(backups_);
  std::reverse(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path p = backups_ / path_from(name);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
      throw FileNotFoundError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                              path_str(p) + "'");
    Json item = Json::object();
    item["name"] = name;
    item["path"] = path_str(p);
    // copy_tree gave the backup the source folder's modification time, so this value says when
    // custom_nodes last changed. The order of the list comes from the name, not from here.
    item["time"] = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    out.push_back(std::move(item));
  }
  return out;
}

Json CustomNodeBackups::restore_backup(const std::string& backup_name) {
  const Json missing = record(false, "备份不存在: " + backup_name);
  // Both name checks come before the first rename, so a rejected name leaves the current folder
  // untouched.
  if (!is_plain_name(backup_name)) return missing;
  const fs::path source = backups_ / path_from(backup_name);
  std::error_code ec;
  const auto inside = confine(backups_, source);
  if (!inside || !fs::is_directory(*inside, ec)) return missing;
  try {
    const fs::path temp = temp_dir();
    const bool had_old = fs::is_directory(nodes_, ec);
    if (had_old) {
      if (entry_exists(temp)) {
        // left by an earlier restore: it may be the only whole copy of an older folder
        fs::path aside = temp;
        aside += "_" + stamp();
        // The stamp has a resolution of one second by default, so a taken name gets a counter:
        // first _1, then _2, until one is free.
        for (int n = 1; entry_exists(aside); ++n) {
          aside = temp;
          aside += "_" + stamp() + "_" + std::to_string(n);
        }
        fs::rename(temp, aside);
      }
      fs::rename(nodes_, temp);
    }
    // Still true after the move when something other than a folder, such as a file or a dangling
    // link, sits at this path. copy_tree then throws, and the handler must not delete what it did
    // not create.
    const bool placed = entry_exists(nodes_);
    try {
      copy_tree(*inside, nodes_);
    } catch (...) {
      // The partial copy goes first, because a folder cannot be renamed onto one that is not
      // empty.
      if (!placed) fs::remove_all(nodes_, ec);
      if (had_old) fs::rename(temp, nodes_);
      throw;
    }
    // Until the copy is complete, temp is the only whole copy of the old folder, so it is deleted
    // only here.
    if (had_old) fs::remove_all(temp, ec);
    logger().info("custom_nodes 已从 " + backup_name + " 恢复");
    return record(true, "已从 " + backup_name + " 恢复 custom_nodes");
  } catch (const std::exception& e) {
    return record(false, std::string("恢复失败: ") + e.what());
  }
}

}  // namespace orvane::engine
