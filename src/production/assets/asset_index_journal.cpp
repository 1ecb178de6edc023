/*
 * Keeps an append-only log of changed records beside an index file and plays it back over the
 * index. Lines built by record_line() and fold_line() go to disk through append(), which syncs
 * them before it returns. replay() works on text already read: it gathers the entries, drops those
 * that a mark shows to be in the file, and applies the rest to the index in memory. Its valid
 * length is what cut() needs to trim a damaged end, which has to happen before the next append.
 */
#include "production/assets/asset_index_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "base/errors.h"
#include "base/fs.h"

namespace orvane::production::index_journal {

namespace {

// The change time becomes one count of nanoseconds: 2 s and 5 ns give 2000000005.
FileId id_from(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Line breaks inside strings are escaped by the dump, so a record stays on one line; strict makes
// invalid UTF-8 throw instead of being replaced.
std::string line_of(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n"; }

// A new file's name lies in its folder, so the folder needs a sync of its own for the name to
// survive a crash. This is best effort: failures are ignored.
void sync_folder(const fs::path& file) {
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::optional<FileId> id_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return id_from(st);
}

std::optional<FileId> id_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return id_from(st);
}

fs::path path_for(const fs::path& index_file) {
  fs::path p = index_file;
  p += ".journal";
  return p;
}

std::string record_line(const std::string& id, const Json& record) {
  try {
    return line_of(Json{{"id", id}, {"record", record}});
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& e) {
    throw ValueError(std::string("无法写成 JSON: ") + e.what());
  }
}

std::string fold_line(const FileId& file) {
  return line_of(Json{{"fold", {{"ino", file.ino}, {"size", file.size}, {"mtime", file.mtime_ns}}}});
}

Replay replay(std::string_view text, const std::optional<FileId>& file, Json& index) {
  Replay out;
  // Held back until the reading ends, as a later mark may clear them.
  std::vector<Json> entries;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    Json v;
    try {
      v = parse_json(text.substr(at, end - at));
    } catch (const std::exception&) {
      break;
    }
    const bool record = v.is_object() && v.contains("id") && v["id"].is_string() && v.contains("record") &&
                        v["record"].is_object();
    const bool fold = v.is_object() && v.contains("fold") && v["fold"].is_object();
    if (!record && !fold) break;
    at = end + 1;
    out.valid = at;
    if (fold) {
      const Json& f = v["fold"];
      FileId mark;
      try {
        mark = {f.at("ino").get<uint64_t>(), f.at("size").get<int64_t>(), f.at("mtime").get<int64_t>()};
      } catch (const std::exception&) {
        // A mark with unreadable numbers still counts as a valid line but clears nothing.
        continue;
      }
      // what came before the mark is in the file there now
      if (file && mark == *file) entries.clear();
      continue;
    }
    entries.push_back(std::move(v));
  }
  // With 120 bytes of text and 100 of them valid, the last 20 set this.
  out.cut = out.valid < text.size();
  auto list = index.find("pipeline_assets");
  if (list == index.end() || !list->is_array() || entries.empty()) return out;
  std::unordered_map<std::string, size_t> ids;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& r = (*list)[i];
    auto id = r.is_object() ? r.find("asset_id") : r.end();
    // emplace keeps the first of several records with the same id.
    if (id != r.end() && id->is_string()) ids.emplace(id->get<std::string>(), i);
  }
  for (Json& entry : entries) {
    auto it = ids.find(entry["id"].get<std::string>());
    if (it == ids.end()) continue;
    Json& slot = (*list)[it->second];
    slot = std::move(entry["record"]);
    ++out.applied;
    // a record that took another id is found by it from here on
    const Json& now_id = jget(slot, "asset_id");
    if (now_id.is_string() && now_id.get_ref<const std::string&>() != it->first) {
      const size_t pos = it->second;
      ids.erase(it);
      ids.emplace(now_id.get<std::string>(), pos);
    }
  }
  return out;
}

int64_t append(const fs::path& journal, std::string_view lines, std::optional<FileId>* after) {
  // Tried without O_CREAT first, to learn whether the file is new and its folder needs a sync.
  int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    made = true;
  }
  if (fd < 0) throw_write_failure(journal, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may change errno.
    const int err = errno;
    ::close(fd);
    throw_write_failure(journal, err);
  }
  if (!write_all(fd, lines) || ::fsync(fd) != 0) {
    const int err = errno;
    // nothing half written stays: the next append starts on a whole line
    if (::ftruncate(fd, st.st_size) == 0) ::fsync(fd);
    ::close(fd);
    throw_write_failure(journal, err);
  }
  if (after) *after = id_of_fd(fd);
  ::close(fd);
  if (made) sync_folder(journal);
  // Counted from the size before: 300 bytes and 50 added give 350.
  return static_cast<int64_t>(st.st_size) + static_cast<int64_t>(lines.size());
}

void cut(const fs::path& journal, int64_t size) {
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw_write_failure(journal, errno);
  }
  if (::ftruncate(fd, size) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw_write_failure(journal, err);
  }
  ::close(fd);
}

}  // namespace orvane::production::index_journal
