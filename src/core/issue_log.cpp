/*
 * Appends project events to a text log and reads them back newest first. log_issue flattens level,
 * module and message, takes the project's mutex and has append_all write the line; list_issues
 * splits the file, reverses it, filters by level and then cuts to the limit. These two and
 * clear_issues turn exceptions into false or an empty list.
 */
#include "core/issue_log.h"
#include "core/project_store.h"  // is_valid_project_id

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/config.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"

namespace orvane {

namespace {

// One event is one line: line breaks inside a piece are written as \r and \n. Bytes
// that are not UTF-8 become U+FFFD, so that one event cannot make the log unreadable.
std::string one_line(const std::string& raw) {
  const std::string s = utf8::valid(raw) ? raw : utf8::sanitize(raw);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void append_all(const std::filesystem::path& file, const std::string& line) {
  // O_APPEND places each write at the current end of the file, so earlier events are not
  // overwritten.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw OSError(std::string(std::strerror(errno)) + ": '" + path_str(file) + "'");
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done` until the whole line is
  // out.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any byte was written; the same part is tried again.
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      throw OSError(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that surfaced late, so its failure counts as a failed append.
  if (::close(fd) != 0) throw OSError(std::strerror(errno));
}

// Lines with universal line ends, each given back ending in "\n" (a last line without
// a line end stays as it is).
std::vector<std::string> read_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A CR LF pair is one line end: "a\r\nb" gives "a\n" and "b", with no blank line between.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      cur += '\n';
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace

IssueLog::IssueLog(std::function<std::filesystem::path()> projects_dir)
    : projects_dir_(std::move(projects_dir)) {}

// Wraps the fixed folder in a callable, so both constructors leave get_log_path the same way to
// ask.
IssueLog::IssueLog(std::filesystem::path projects_dir)
    : projects_dir_([dir = std::move(projects_dir)] { return dir; }) {}

std::filesystem::path IssueLog::get_log_path(const std::string& pid) const {
  return projects_dir_() / path_from(pid) / "issues.log";
}

std::mutex& IssueLog::get_lock(const std::string& pid) {
  // locks_lock_ guards only the map and is released on return. The reference stays good because
  // the mutex lives on the heap and its entry is never erased while the IssueLog lives.
  std::lock_guard<std::mutex> guard(locks_lock_);
  auto& slot = file_locks_[pid];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool IssueLog::log_issue(const std::string& pid, const std::string& level,
                         const std::string& module, const std::string& message,
                         const Json& extra) {
  try {
    // Checked before a path is built, since the id becomes a folder name under the projects
    // folder.
    if (!is_valid_project_id(pid)) return false;
    const auto path = get_log_path(pid);
    const auto folder = path.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      // An error is fatal only if the folder is still absent; someone else may have made it in the
      // meantime.
      if (ec && !std::filesystem::is_directory(folder)) {
        throw OSError(ec.message() + ": '" + path_str(folder) + "'");
      }
    }
    std::string line = "[" + local_time("%Y-%m-%d %H:%M:%S") + "] [" + one_line(level) + "] [" +
                       one_line(module) + "] " + one_line(message);
    if (truthy(extra)) {
      // The inner try keeps a failing dump from losing the event: the line is then written without
      // its extra part.
      try {
        line += " | extra: " + dump_stream(extra);
      } catch (const std::exception&) {
        // Details without a JSON form are left out.
      }
    }
    line += "\n";
    // The line is fully built before the lock is taken, so a project's mutex is held just for the
    // append, and other projects' appends do not wait for it.
    std::mutex& lock = get_lock(pid);
    std::lock_guard<std::mutex> guard(lock);
    append_all(path, line);
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[issues_logger] 记录失败: ") + e.what());
    return false;
  } catch (...) {
    log_line("[issues_logger] 记录失败: unknown error");
    return false;
  }
}

std::vector<std::string> IssueLog::list_issues(const std::string& pid,
                                               const std::optional<std::string>& level,
                                               std::optional<long> limit) {
  try {
    if (!is_valid_project_id(pid)) return {};
    const auto path = get_log_path(pid);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    const std::string text = read_file(path);
    if (!utf8::valid(text)) return {};
    std::vector<std::string> lines = read_lines(text);
    // Reversed before the cut below, so that a limit keeps the newest lines.
    std::reverse(lines.begin(), lines.end());
    if (level && !level->empty()) {
      const std::string needle = "[" + *level + "]";
      std::vector<std::string> kept;
      for (auto& l : lines) {
        if (l.find(needle) != std::string::npos) kept.push_back(std::move(l));
      }
      // The level filter comes before the limit, which therefore counts matching lines only.
      lines = std::move(kept);
    }
    if (limit) {
      const long n = static_cast<long>(lines.size());
      // With 5 lines, limit 3 keeps 3, limit 9 keeps 5, limit -2 keeps the newest 3, and limit -9
      // is held at 0.
      long keep = *limit >= 0 ? std::min(*limit, n) : std::max(0L, n + *limit);
      lines.resize(static_cast<size_t>(keep));
    }
    return lines;
  } catch (...) {
    return {};
  }
}

bool IssueLog::clear_issues(const std::string& pid) {
  try {
    if (!is_valid_project_id(pid)) return false;
    const auto path = get_log_path(pid);
    std::error_code ec;
    // A project without a log skips the removal and still gets true.
    if (std::filesystem::is_regular_file(path, ec)) {
      if (!std::filesystem::remove(path, ec) || ec) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace orvane
