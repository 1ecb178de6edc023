// What tells one version of a file from another: its device, inode, size and times.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>

namespace orvane {

struct FileStamp {
  bool exists = false;
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  // The same version: the same file, size and times (whether it is regular follows from the file).
  bool operator==(const FileStamp& o) const;
};

// The file's stamp, through a link (`follow`) or of the link itself; nothing there: !exists.
FileStamp file_stamp(const std::filesystem::path& file, bool follow = true);

// A file read within this long of its last change may change again within the same clock tick
// without its stamp showing it.
constexpr double kRacySeconds = 0.1;

double seconds_of(const timespec& t);

}  // namespace orvane
