// Per-project issue log: "issues.log" in the project's folder, one line per event,
// appended and never rewritten. Nothing here throws.
//   IssueLog    the log under a projects folder of one's own (tests)
//   log_issue / list_issues / clear_issues   under PROJECTS_DIR of config(), read at each call
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane {

class IssueLog {
 public:
  // projects_dir is asked at every call.
  explicit IssueLog(std::function<std::filesystem::path()> projects_dir);
  explicit IssueLog(std::filesystem::path projects_dir);

  // True when the line was written. A refused project id writes nothing.
  bool log_issue(const std::string& pid, const std::string& level, const std::string& module,
                 const std::string& message, const Json& extra = nullptr);
  // Raw lines (each with its "\n"), newest first; with level, only lines holding "[level]".
  // limit: nothing = all; negative = all but that many of the oldest.
  std::vector<std::string> list_issues(const std::string& pid,
                                       const std::optional<std::string>& level = std::nullopt,
                                       std::optional<long> limit = 100);
  // True when no log remains.
  bool clear_issues(const std::string& pid);

  std::filesystem::path get_log_path(const std::string& pid) const;
  std::mutex& get_lock(const std::string& pid);

 private:
  std::function<std::filesystem::path()> projects_dir_;
  std::mutex locks_lock_;
  std::map<std::string, std::unique_ptr<std::mutex>> file_locks_;
};

}  // namespace orvane
