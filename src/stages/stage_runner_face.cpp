// The stage runner's face: its parts built, and each operation handed to the part that owns it.
#include <memory>
#include <utility>

#include "stages/draft_files.h"
#include "stages/generation_run.h"
#include "stages/health_probe.h"
#include "stages/model_passes.h"
#include "stages/stage_commits.h"
#include "stages/stage_resets.h"
#include "stages/stage_runner.h"
#include "stages/upstream_checks.h"

namespace orvane::stages {

// The runner is built here with its seven parts, and each public operation is passed on with its
// arguments and result unchanged. Nothing is caught on the way, so an exception thrown by a part
// reaches the caller. Each part is given the runner itself while the runner is still under
// construction; StageResets, for one, reads the runner's services and state in its own
// constructor, so those two members must be initialised ahead of the parts. Initialisation follows
// the order of declaration in the class, not the order written here. The state is used by
// reference and must outlive the runner.
StageRunner::StageRunner(StageServices services, StageState& state)
    : s_(std::move(services)),
      state_(state),
      drafts_(std::make_unique<DraftFiles>(*this)),
      commits_(std::make_unique<StageCommits>(*this)),
      generation_(std::make_unique<GenerationRun>(*this)),
      passes_(std::make_unique<ModelPasses>(*this)),
      upstream_(std::make_unique<UpstreamChecks>(*this)),
      resets_(std::make_unique<StageResets>(*this)),
      health_(std::make_unique<HealthProbe>(*this)) {}

// Deleting a unique_ptr's object needs its complete type, and this source includes the header of
// every part. Keep the definition here rather than inline in a header that only declares the
// parts.
StageRunner::~StageRunner() = default;

// Time comes from the injected clock, so the parts share one source of time; the reset part stamps
// its project alerts with it.
double StageRunner::now() const { return s_.clock.now(); }

// --- generation stage ------------------------------------------------------------------------

Json StageRunner::run_generation_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                                       const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                                       const std::function<void()>& on_draft_saved) {
  return generation_->run_generation_stage(pid, stage, on_status, on_progress, instruction, on_draft_saved);
}

std::optional<std::string> StageRunner::generation_dependency_failure(const std::string& pid,
                                                                      const std::string& stage) {
  return generation_->generation_dependency_failure(pid, stage);
}

// --- model passes ----------------------------------------------------------------------------

Json StageRunner::run_script_segmented(const std::string& pid, const Json& up, const StatusFn& on_status,
                                       const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                                       const Json& tmpl, const LlmContext& call) const {
  // This method is const, yet the part may still change itself: constness of a unique_ptr does not
  // pass on to the object it points to.
  return passes_->run_script_segmented(pid, up, on_status, on_progress, instruction, tmpl, call);
}

int64_t StageRunner::revise_asset_prompts_with_instruction(const std::string& pid, const std::string& kind,
                                                           const std::string& instruction,
                                                           const std::vector<std::string>& asset_ids,
                                                           const StatusFn& on_status, const LlmContext& call) {
  return passes_->revise_asset_prompts_with_instruction(pid, kind, instruction, asset_ids, on_status, call);
}

Json StageRunner::llm_review(const std::string& stage, const Json& data, const Json& up, const StatusFn& on_status,
                             const LlmContext& call) {
  return passes_->llm_review(stage, data, up, on_status, call);
}

// --- prerequisites and upstream ----------------------------------------------------------------

bool StageRunner::validate_stage_prerequisites(const std::string& pid, const std::string& stage,
                                               const StatusFn& on_status) {
  return upstream_->validate_stage_prerequisites(pid, stage, on_status);
}

Json StageRunner::gather_upstream(const std::string& pid, const std::string& stage) {
  return upstream_->gather_upstream(pid, stage);
}

// --- health ----------------------------------------------------------------------------------

bool StageRunner::is_comfyui_online_with_grace() { return health_->is_comfyui_online_with_grace(); }

Json StageRunner::get_stage_health(const std::string& pid, const std::string& stage) {
  return health_->get_stage_health(pid, stage);
}

// --- drafts ----------------------------------------------------------------------------------

void StageRunner::save_draft(const std::string& pid, const std::string& stage, const Json& data,
                             const Json& rule_issues, const Json& review, const Json& fixed_issues) {
  drafts_->save_draft(pid, stage, data, rule_issues, review, fixed_issues);
}

Json StageRunner::load_draft(const std::string& pid, const std::string& stage) {
  // A null result means there is no draft. Confirming relies on that: it then tries to rebuild a
  // summary from the assets for a generation stage, and refuses the others.
  return drafts_->load_draft(pid, stage);
}

Json StageRunner::load_review(const std::string& pid, const std::string& stage) {
  return drafts_->load_review(pid, stage);
}

void StageRunner::mark_review_edited(const std::string& pid, const std::string& stage) {
  drafts_->mark_review_edited(pid, stage);
}

void StageRunner::mark_review_confirmed(const std::string& pid, const std::string& stage) {
  drafts_->mark_review_confirmed(pid, stage);
}

// --- confirm and edit ------------------------------------------------------------------------

void StageRunner::confirm_stage(const std::string& pid, const std::string& stage) {
  commits_->confirm_stage(pid, stage);
}

void StageRunner::edit_stage(const std::string& pid, const std::string& stage, const Json& data) {
  commits_->edit_stage(pid, stage, data);
}

// --- downstream reset ------------------------------------------------------------------------

int64_t StageRunner::reset_downstream_stages(const std::string& pid, const std::string& stage) {
  // The count covers the stages really put back to pending. It is 0 for an unknown stage or the
  // last one, and stages with a run under way are left out of it.
  return resets_->reset_downstream_stages(pid, stage);
}

Json StageRunner::later_work(const std::string& pid, const std::string& stage, const std::string& action,
                             const Json& data) {
  // Handled by the commit part, not by the reset part that serves the method above.
  return commits_->later_work(pid, stage, action, data);
}

}  // namespace orvane::stages
