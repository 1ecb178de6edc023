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

 private:
  engine::ComfyUIClient& client_;
  friend class ToolRunMark;
  std::atomic<bool> cancel_flag_{false};
  std::atomic<int> active_runs_{0};
  mutable std::mutex mutex_;
  std::set<std::string> prompts_;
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

// Prompts registered through it are removed when it goes.
class PromptScope {
 public:
  explicit PromptScope(ToolRuns& runs) : runs_(runs) {}
  ~PromptScope();
  PromptScope(const PromptScope&) = delete;
  PromptScope& operator=(const PromptScope&) = delete;
  void add(const std::string& prompt_id);

 private:
  ToolRuns& runs_;
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

// The page's address of a local file through the canvas preview route.
std::string canvas_preview_url(const std::filesystem::path& file);

}  // namespace orvane::tools
