/*
 * Keeps the set of engine prompts a stop has to reach, and builds the preview address of a local
 * file. PromptScope feeds that set: add() records an id in the scope and in ToolRuns, and the
 * destructor takes it out again, telling the ledger at both points when there is one and a tool id
 * was given. request_stop() raises the flag, then walks a copy of the set, so mutex_ is not held
 * during the engine calls.
 */
#include "tools/tool_runs.h"

#include "base/fs.h"
#include "base/url.h"
#include "engine/comfyui_client.h"
#include "tools/tool_run_ledger.h"

namespace orvane::tools {

ToolRuns::ToolRuns(engine::ComfyUIClient& client) : client_(client) {}

void ToolRuns::request_stop() {
  cancel_flag_.store(true);
  for (const std::string& id : prompts()) stop_prompt(id);
}

void ToolRuns::stop_prompt(const std::string& prompt_id) {
  // Both calls report failures as values.
  client_.interrupt_prompt(prompt_id);
  client_.delete_queued(prompt_id);
}

void ToolRuns::add_prompt(const std::string& prompt_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  prompts_.insert(prompt_id);
}

void ToolRuns::remove_prompt(const std::string& prompt_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  prompts_.erase(prompt_id);
}

std::vector<std::string> ToolRuns::prompts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {prompts_.begin(), prompts_.end()};
}

PromptScope::~PromptScope() {
  for (const std::string& id : ids_) {
    runs_.remove_prompt(id);
    if (!tool_id_.empty() && runs_.ledger()) runs_.ledger()->ended(id);
  }
}

void PromptScope::add(const std::string& prompt_id) {
  {
    // The block releases the scope's mutex before add_prompt takes the one in ToolRuns, so the two
    // are never held together.
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(prompt_id);
  }
  runs_.add_prompt(prompt_id);
  if (!tool_id_.empty() && runs_.ledger()) runs_.ledger()->started(prompt_id, tool_id_);
}

std::string canvas_preview_url(const std::filesystem::path& file) {
  return "/api/canvas/preview?path=" + url_quote(path_str(std::filesystem::absolute(file)));
}

}  // namespace orvane::tools
