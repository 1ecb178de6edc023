// Parts of the unpacker: the folder walker that never follows a link, the size
// budget and the texts of the refusals.
#pragma once

#include <locale.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "setup/bundle_import.h"

namespace orvane::setup::detail {

// "12.0 MiB", "3.5 GiB", "512 字节".
std::string size_text(uint64_t bytes);
// Bytes available to unprivileged users on the file system of path (or of its nearest
// existing parent).
uint64_t free_space(const std::filesystem::path& path);
// "a/b/c" of the parts.
std::string joined(const std::vector<std::string>& parts, size_t n);
// A fresh temporary name for a file or link being placed.
std::string temp_name();

// The thread's locale is C.UTF-8 while the object lives: libarchive converts entry names
// between the archive's character set and the current locale's.
class Utf8Locale {
 public:
  Utf8Locale();
  ~Utf8Locale();
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = LC_GLOBAL_LOCALE;
};

// The size an unpack may write: the limit, and the target's free space less the reserve.
class Budget {
 public:
  Budget(const UnpackLimits& limits, const std::filesystem::path& target);
  // Refuses an archive whose directory lists more than the limits allow.
  void check_directory(uint64_t entries, uint64_t total_bytes) const;
  // Refuses an entry path deeper than the limit.
  void check_depth(size_t depth, const std::string& shown) const;
  // Counts bytes written; throws once they pass the budget.
  void add_written(uint64_t bytes);
  // Counts an entry or a folder made (a folder also charged as one block of bytes); throws once
  // they pass the entry limit.
  void add_entry();
  void add_folder();

  static constexpr uint64_t kFolderBytes = 4096;

 private:
  UnpackLimits limits_;
  uint64_t available_;
  uint64_t budget_;
  uint64_t written_ = 0;
  uint64_t made_ = 0;
};

// The target folder and the folders below it, each opened without following links and made
// when missing. The folders of the last path stay open for the next entry.
class TreeWriter {
 public:
  // Folders made are counted on the budget (when given).
  explicit TreeWriter(const std::filesystem::path& target, Budget* budget = nullptr);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // The folder of the first n parts (descriptor owned by the writer); -1 when one on the way
  // is a link (the entry is then skipped, with a line). Throws on other failures.
  int folder(const std::vector<std::string>& parts, size_t n);
  // Places a link at parts (made under a temporary name, then renamed over the name) when it
  // points inside, else skips it with a line.
  void link(const std::vector<std::string>& parts, const std::string& link_target);
  int root_fd() const { return root_fd_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  struct Open {
    std::string name;
    int fd;
  };
  void close_from(size_t k);
  std::filesystem::path target_;
  Budget* budget_ = nullptr;
  int root_fd_ = -1;
  std::vector<Open> chain_;
};

// Renames tmp over name in the folder; the temporary is removed when that fails.
void place(int dir_fd, const std::string& tmp, const std::string& name, const std::string& shown);

}  // namespace orvane::setup::detail
