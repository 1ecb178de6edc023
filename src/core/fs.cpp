/*
 * Creates a file in the temporary folder and ties its removal to one object. A non-empty path_
 * stands for ownership: the constructor sets it last, a move empties it in the source, and remove
 * clears it, so a moved-from object deletes nothing.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"

namespace orvane {

TempFile::TempFile(std::string_view name) {
  if (!is_plain_name(name)) throw ValueError("临时文件名无效: " + std::string(name));
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) throw OSError("无法取得临时目录: " + ec.message());
  const fs::path p = dir / path_from(name);
  // O_EXCL refuses a name already taken, so an existing file is never adopted and later deleted.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    const std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_str(p) + "'";
    if (err == EEXIST) throw FileExistsError(msg);
    throw OSError(msg);
  }
  ::close(fd);
  path_ = p;
}

TempFile::~TempFile() { remove(); }

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempFile::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

}  // namespace orvane
