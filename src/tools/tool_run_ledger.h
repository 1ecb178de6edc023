// The toolbox workflow runs whose engine prompt is under way, kept in a file of the program's
// folder: a run that an ended program left on the engine is found at the next start, settled
// by asking the engine about its prompt, and its end kept for the toolbox page until the
// user has seen it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::tools {

class ToolRunLedger {
 public:
  // Reads the file; runs it names as under way were left by an earlier process and are
  // marked as followed from now on. A damaged file is read as empty.
  explicit ToolRunLedger(std::filesystem::path file);
  ToolRunLedger(const ToolRunLedger&) = delete;
  ToolRunLedger& operator=(const ToolRunLedger&) = delete;

  // A run of this process named its prompt / has ended and told its page.
  void started(const std::string& prompt_id, const std::string& tool_id);
  void ended(const std::string& prompt_id);

  // The runs an earlier process left under way and no one has settled yet:
  // {prompt_id, tool_id, started_at}.
  std::vector<Json> to_settle() const;
  // The end of such a run: the result message, or the error text.
  void settled_done(const std::string& prompt_id, const Json& result);
  void settled_failed(const std::string& prompt_id, const std::string& error);

  // The runs an earlier process left, newest first: {prompt_id, tool_id, state ("following",
  // "done", "failed"), started_at, ended_at, result | error}.
  Json left_runs() const;
  // The user has seen it: gone from the list. False for an id not in it or still followed.
  bool dismiss(const std::string& prompt_id);

 private:
  void save_locked() const;
  void settle_locked(const std::string& prompt_id, const char* state, const char* key, Json value);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json runs_ = Json::array();
};

}  // namespace orvane::tools
