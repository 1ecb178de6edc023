/*
 * Passes production's calls on to the engine and stage services, on the caller's thread and with
 * no state kept between calls. Results and exceptions go straight back to the caller. Two methods
 * do more than forward: the vision call wraps itself in a ticket of engine work, and the confirm
 * question folds two flags into one answer.
 */
#include "app/ports.h"

namespace orvane::app {

bool LibraryEngine::ensure_running() { return manager_.ensure_running(); }

std::string LibraryEngine::run_llm_vision(const production::VisionRequest& r) {
  // Must be a named local: it then lives until the model call has returned or thrown, where an
  // unnamed temporary would end with this statement.
  const EngineWork::Ticket ticket = work_.begin();
  engine::LlmVisionArgs a;
  a.system_prompt = r.system_prompt;
  a.max_tokens = r.max_tokens;
  a.temperature = r.temperature;
  return llm_.run_llm_vision(r.image_path, r.custom_prompt, a);
}

bool LibraryEngine::task_alive(const std::string& task_id) const { return orchestrator_.task_alive(task_id); }

std::string LibraryEngine::base_url() const { return client_.base_url(); }

Json PipelineSide::run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                             const ProgressFn& on_progress) {
  return stages_.run.run_stage(pid, stage, on_status, on_progress, std::nullopt);
}

Json PipelineSide::load_draft(const std::string& pid, const std::string& stage) {
  return stages_.drafts.load_draft(pid, stage);
}

void PipelineSide::confirm_stage(const std::string& pid, const std::string& stage) {
  stages_.commits.confirm_stage(pid, stage);
}

bool PipelineSide::confirm_holds_later_work(const std::string& pid, const std::string& stage) {
  // The question the page asks: what the reset answer clears, or what the keep answer marks.
  const Json later = stages_.commits.later_work(pid, stage, "confirm");
  // Either flag is enough: holds_work false with marks_work true still answers true.
  return truthy(jget(later, "holds_work")) || truthy(jget(later, "marks_work"));
}

int64_t PipelineSide::revise_asset_prompts(const std::string& pid, const std::string& kind,
                                           const std::string& instruction, const std::vector<std::string>& asset_ids,
                                           const StatusFn& on_status) {
  return stages_.passes.revise_asset_prompts_with_instruction(pid, kind, instruction, asset_ids, on_status);
}

bool PipelineSide::engine_running() { return manager_.is_running(); }

}  // namespace orvane::app
