// What toolbox runs share: the stop flag and the engine prompts they queued and have not seen
// end. A stop sets the flag, then interrupts each of those prompts only while it is the one
// running and deletes it from the engine's queue; the engine's other work goes on.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvane::engine {
class ComfyUIClient;
}

namespace orvane::tools {

class ToolRunLedger;

class ToolRuns {
 public:
  explicit ToolRuns(engine::ComfyUIClient& client);
  ToolRuns(const ToolRuns&) = delete;
  ToolRuns& operator=(const ToolRuns&) = delete;

  // The process's stop flag: set by a stop, cleared by each run at its own point.
  bool cancelled() const { return cancel_flag_.load(); }
  void clear_cancel() { cancel_flag_.store(false); }

  // Sets the flag, then stops every registered prompt (aimed, never the whole engine).
  void request_stop();
  // The aimed stop of one prompt: interrupted only while it runs, then deleted from the queue.
  void stop_prompt(const std::string& prompt_id);

  // Whether a toolbox run is under way (its worker holds a ToolRunMark).
  bool busy() const { return active_runs_.load() > 0; }

  void add_prompt(const std::string& prompt_id);
  void remove_prompt(const std::string& prompt_id);
  std::vector<std::string> prompts() const;

  // Where the workflow runs' prompts are kept across a restart (none: nowhere).
  void set_ledger(ToolRunLedger* ledger) { ledger_ = ledger; }
  ToolRunLedger* ledger() const { return ledger_; }

 private:
  engine::ComfyUIClient& client_;
  friend class ToolRunMark;
  std::atomic<bool> cancel_flag_{false};
  std::atomic<int> active_runs_{0};
  mutable std::mutex mutex_;
  std::set<std::string> prompts_;
  ToolRunLedger* ledger_ = nullptr;
};

// Marks one toolbox run under way for as long as it lives.
class ToolRunMark {
 public:
  explicit ToolRunMark(ToolRuns& runs) : runs_(runs) { ++runs_.active_runs_; }
  ~ToolRunMark() { --runs_.active_runs_; }
  ToolRunMark(const ToolRunMark&) = delete;
  ToolRunMark& operator=(const ToolRunMark&) = delete;

 private:
  ToolRuns& runs_;
};

// Prompts registered through it are removed when it goes. With a tool id, they are also kept
// in the runs' ledger while they are under way, so that a restart finds them.
class PromptScope {
 public:
  explicit PromptScope(ToolRuns& runs, std::string tool_id = {}) : runs_(runs), tool_id_(std::move(tool_id)) {}
  ~PromptScope();
  PromptScope(const PromptScope&) = delete;
  PromptScope& operator=(const PromptScope&) = delete;
  void add(const std::string& prompt_id);

 private:
  ToolRuns& runs_;
  const std::string tool_id_;
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

// The page's address of a local file through the canvas preview route.
std::string canvas_preview_url(const std::filesystem::path& file);

}  // namespace orvane::tools
