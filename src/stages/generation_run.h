// The generation stage run: its dependencies, the assets queued by the pipeline and polled
// until none is at work, the summary draft, then confirmation or the wait for it. No state
// of its own: the cancel marks and stage logs are the StageState's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/draft_files.h"
#include "stages/health_probe.h"
#include "stages/ports/stage_ports.h"
#include "stages/stage_commits.h"
#include "stages/stage_state.h"

namespace orvane::stages {

// The run of one generation stage, as the stage run hands it on: GenerationRun's, a stand-in
// in tests.
class GenerationStageRun {
 public:
  virtual ~GenerationStageRun() = default;
  virtual Json run_generation_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                                    const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                                    const std::function<void()>& on_draft_saved) = 0;
};

class GenerationRun final : public GenerationStageRun {
 public:
  GenerationRun(ProjectStore& store, AssetPort& assets, PipelinePort& pipeline, EnginePort& engine,
                StageState& state, Clock& clock, HealthProbe& health, DraftFiles& drafts, StageCommits& commits);

  // The generation run's refusal for a dependency stage or asset that is not confirmed (the
  // message it reports), none when the stage may run.
  std::optional<std::string> generation_dependency_failure(const std::string& pid, const std::string& stage);
  // One generation stage in one blocking call: dependencies, memory clean-up, its assets
  // (derived when there are none), queued by the pipeline and polled every 5 s until none is
  // at work, lost tasks queued again, a summary stored as draft; then awaiting confirmation,
  // or confirmed at once in the automatic mode. on_draft_saved runs right before either.
  // ValueError for a stage without an asset kind.
  Json run_generation_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status = {},
                            const ProgressFn& on_progress = {},
                            const std::optional<std::string>& instruction = std::nullopt,
                            const std::function<void()>& on_draft_saved = {}) override;

 private:
  // One run: its stage, kind and callbacks, and the helpers its phases share.
  struct Run;
  // What the polling keeps from one cycle to the next.
  struct Poll;
  // What the self-check makes of the assets at the end of the polling.
  struct Summary;

  // The phases, in order; each that may end the run returns its result.
  std::optional<Json> check_dependencies(Run& run);
  void clean_up_memory(Run& run);
  std::optional<Json> derive_assets(Run& run);
  std::optional<Json> fill_missing_clips(Run& run, const std::vector<Json>& assets);
  std::optional<Json> queue_assets(Run& run);
  std::optional<Json> refuse_held_assets(Run& run);
  // Polls every 5 s until no asset is at work; `cycle` holds the last listing. A stop or the
  // engine gone ends the run.
  std::optional<Json> poll_until_done(Run& run, std::vector<Json>& cycle);
  void requeue_lost_tasks(Run& run, Poll& poll, const std::vector<Json>& cycle, bool online);
  void log_state_changes(Run& run, Poll& poll, const std::vector<Json>& cycle);
  void log_progress(Run& run, Poll& poll, const std::vector<Json>& cycle);
  Summary save_summary_draft(Run& run, const std::vector<Json>& cycle);
  std::optional<Json> confirm_in_auto_mode(Run& run, Summary& summary);
  Json await_confirmation(Run& run, const Summary& summary);

  ProjectStore& store_;
  AssetPort& assets_;
  PipelinePort& pipeline_;
  EnginePort& engine_;
  StageState& state_;
  Clock& clock_;
  HealthProbe& health_;
  DraftFiles& drafts_;
  StageCommits& commits_;
};

}  // namespace orvane::stages
