/*
 * Keeps unfinished exports away from their target and supplies the small path and status helpers
 * of the exports. Output is written into a locked part folder beside the target, and commit
 * renames the finished file into place. The lock marks the folder as in use: creating a new part
 * folder for the same target first clears those whose lock is free. Destroying a PartFolder
 * deletes what is left in it, so whatever was not committed is lost.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "production/exports/exports.h"
#include "production/exports/exports_detail.h"

namespace orvane::production {

void safe_print(std::string_view msg) { log_line(msg); }

namespace detail {

namespace {

// O_NOFOLLOW refuses a link in place of the folder. O_CLOEXEC keeps the descriptor out of started
// programs, which would otherwise hold the lock on after this one has closed it.
int open_dir(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }

// Removes part folders of the target that no live run holds.
void remove_stale(const fs::path& target) {
  const std::string prefix = part_prefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::error_code sec;
    if (!fs::is_directory(fs::symlink_status(it->path(), sec))) continue;
    int fd = open_dir(it->path());
    if (fd < 0) continue;
    // Getting the lock without waiting shows that no other holder is left, for instance after a
    // crash, as the system frees the lock when a process ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rec;
      fs::remove_all(it->path(), rec);
    }
    ::close(fd);
  }
}

}  // namespace

std::string part_prefix(const fs::path& target) { return "." + target.filename().string() + ".part-"; }

PartFolder::PartFolder(const fs::path& target) : target_(fs::absolute(target)) {
  remove_stale(target_);
  const fs::path folder = target_.parent_path();
  const std::string tag = random_hex(6);
  // Made under a name the clean-up does not look at, locked, then given its part name.
  const fs::path fresh = folder / ("." + target_.filename().string() + ".new-" + tag);
  std::error_code ec;
  if (!fs::create_directory(fresh, ec) || ec)
    throw OSError("无法创建临时目录: " + path_str(fresh) + ": " + (ec ? ec.message() : "exists"));
  fd_ = open_dir(fresh);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fs::remove_all(fresh, ec);
    throw OSError("无法锁定临时目录: " + path_str(fresh) + ": " + std::strerror(err));
  }
  dir_ = folder / (part_prefix(target_) + tag);
  fs::rename(fresh, dir_, ec);
  if (ec) {
    fs::remove_all(fresh, ec);
    ::close(fd_);
    fd_ = -1;
    throw OSError("无法创建临时目录: " + path_str(dir_) + ": " + ec.message());
  }
}

// The folder goes while the lock is still held, so no clean-up by another run can step in between.
PartFolder::~PartFolder() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (fd_ >= 0) ::close(fd_);
}

void PartFolder::commit() {
  std::error_code ec;
  // The part folder lies beside the target, so this is a rename within one file system: readers
  // see the old file or the whole new one.
  fs::rename(file(), target_, ec);
  if (ec) throw OSError("无法写入输出文件: " + path_str(target_) + ": " + ec.message());
}

StatusFn reporter(const StatusFn& on_status) {
  return [on_status](const std::string& msg) {
    if (on_status) on_status(msg);
    safe_print("[video_concatenator] " + msg);
  };
}

// Leading dots do not start an extension: ".mp4" gives "", "a.mp4" gives ".mp4" and "a.tar.gz"
// gives ".gz".
std::string extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  for (size_t i = 0; i < dot; ++i)
    if (name[i] != '.') return std::string(name.substr(dot));
  return "";
}

void make_parent(const fs::path& p) {
  if (!p.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) throw OSError("无法创建目录: " + path_str(p.parent_path()) + ": " + ec.message());
}

// With no roots, or only empty ones, nothing is accepted.
bool file_inside(const fs::path& p, const std::vector<fs::path>& roots) {
  std::error_code ec;
  if (p.empty() || !fs::is_regular_file(p, ec)) return false;
  for (const fs::path& root : roots)
    if (!root.empty() && confine(root, fs::absolute(p, ec))) return true;
  return false;
}

}  // namespace detail
}  // namespace orvane::production
