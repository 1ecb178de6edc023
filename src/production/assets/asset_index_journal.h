// The journal beside an asset index file ("assets_index.json.journal"): one line of compact
// JSON for each change made durable since the index file was last written whole. A line is
// either one record of "pipeline_assets" as it now stands, named by the asset_id it had in the
// file ({"id": …, "record": {…}}), or the mark of a whole write about to replace the file
// ({"fold": {"ino": …, "size": …, "mtime": …}}, the new file's identity).
//
// Reading replays the records over the index file after the last mark that names the file
// there now; with none (a write that never took place, or a file changed by another hand
// since) every record is replayed: each replaces the record of its id, and a record whose id the
// file no longer has is passed over. A line that is cut or damaged ends the journal there (the
// writer cuts it back to its whole lines before it appends again).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::production::index_journal {

// What names one version of a file: its inode, size and change time.
struct FileId {
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> id_of_fd(int fd);
std::optional<FileId> id_of(const std::filesystem::path& file);

std::filesystem::path path_for(const std::filesystem::path& index_file);

// One line each (with its "\n"); ValueError when the record cannot be written as JSON.
std::string record_line(const std::string& id, const Json& record);
std::string fold_line(const FileId& file);

struct Replay {
  size_t valid = 0;    // bytes of whole, readable lines from the start
  size_t applied = 0;  // records replayed over the index
  bool cut = false;    // something after `valid` was not a whole, readable line
};
Replay replay(std::string_view text, const std::optional<FileId>& file, Json& index);

// Appends the lines and syncs them; the journal's size after. On failure the journal is cut
// back to its size before and the error raised (worded as a failed write of the file).
int64_t append(const std::filesystem::path& journal, std::string_view lines, std::optional<FileId>* after = nullptr);
// Emptied (or cut to `size`) and synced; a missing journal stays missing.
void cut(const std::filesystem::path& journal, int64_t size);

}  // namespace orvane::production::index_journal
