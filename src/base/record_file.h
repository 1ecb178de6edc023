// A JSON record kept in one file: atomic writes that keep the previous file as
// "<name>.bak", reads that fall back to that backup, and damaged files kept aside as
// "<name>.corrupt_<local time %Y%m%d_%H%M%S>[_<n>]" rather than overwritten.
// Anything at the name that is not a regular file (a folder, a dangling link), and with a
// home folder given, a file that resolves outside it, reads as damaged.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.h"

namespace orvane {

enum class RecordFault { none, missing, damaged };

struct RecordRead {
  Json value;  // null unless the read succeeded
  RecordFault fault = RecordFault::none;
  std::string reason;  // the error's text for a missing or damaged file
};

// The mark a damaged copy's name gets after the file's own name (then the time stamp).
inline constexpr std::string_view kDamagedCopyMark = ".corrupt_";

// Moves a damaged file aside under a free name of the form above; the name it got.
// OSError "无法移走损坏的文件 …" when the move fails.
std::filesystem::path keep_damaged_aside(const std::filesystem::path& file);
// As above; on failure nothing, with `ec` set.
std::optional<std::filesystem::path> keep_damaged_aside(const std::filesystem::path& file, std::error_code& ec);
// The damaged copies of `file` in its folder, by name: the form above and the spellings
// older versions left (".corrupt", ".damaged_…", ".damaged-…").
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& file);

// The stored text of a record (dump_stored); ValueError when the value cannot be written.
std::string record_text(const Json& value);

class RecordFile {
 public:
  // Text to record; a ValueError (JSONDecodeError, UnicodeDecodeError, ...) means damaged.
  using Parse = Json (*)(std::string_view text);

  // inside: the folder the file and its backup must resolve into (links followed); empty: any.
  explicit RecordFile(std::filesystem::path file, Parse parse = parse_json, std::filesystem::path inside = {});

  const std::filesystem::path& path() const { return file_; }
  std::filesystem::path backup_path() const;

  // The file: FileNotFoundError is missing, a parse error damaged; any other failure
  // (too many open files, an I/O error) is raised.
  RecordRead read() const;
  // The backup, read the same way.
  RecordRead read_backup() const;

  // The current file (when a regular file) becomes the backup, then the record is written
  // atomically. A failed backup does not stop the write.
  void write(const Json& value) const;
  // As write, of a record's stored text already made (record_text); `before_rename` as
  // atomic_write's.
  void write_text(std::string_view text, const std::function<void(int fd, const std::filesystem::path& tmp)>&
                                             before_rename = {}) const;
  // The record written atomically; the backup is left as it is.
  void replace(const Json& value) const;

  struct Recovery {
    Json value;             // the backup's record when restored
    bool restored = false;  // the backup was read and now stands in the file's place
    std::filesystem::path aside;  // where the damaged file went (empty when none was there)
    std::filesystem::path backup_aside;  // where a damaged backup went (empty when none)
  };
  // For a file that is damaged or missing. A backup that reads is put in the file's place
  // after the damaged file is kept aside; `before_restore` runs between the two (a notice).
  // A failure to read the backup is raised before anything changes; a failed move aside
  // is raised and the backup not put in place. A damaged backup is kept aside itself
  // (a failure there is ignored) and the damaged file is left to the caller.
  Recovery recover(const std::function<void(const Recovery&)>& before_restore = {}) const;

 private:
  RecordRead read_from(const std::filesystem::path& p) const;
  void keep_backup() const noexcept;

  std::filesystem::path file_;
  Parse parse_;
  std::filesystem::path inside_;
};

}  // namespace orvane
