/*
 * Takes a file's identity, size and times from a single stat call, so that two stamps can be
 * compared later.
 */
#include "base/file_stamp.h"

#include <sys/stat.h>

namespace orvane {

bool FileStamp::operator==(const FileStamp& o) const {
  // ctime catches a same-size rewrite whose mtime was set back, since setting the times itself
  // moves ctime.
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

FileStamp file_stamp(const std::filesystem::path& file, bool follow) {
  FileStamp s;
  struct stat st {};
  // Any failure, not only a missing file, gives the default stamp.
  if ((follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st)) != 0) return s;
  s.exists = true;
  s.regular = S_ISREG(st.st_mode);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

}  // namespace orvane
