// The stage runner: the stage run (text, document, final-delivery and generation runs) over
// its parts, each built by `StageParts` and handed to whoever needs it: `DraftFiles` (draft and review
// files), `StageCommits` (confirm, edit, commit), `GenerationRun` (the generation stage run
// and its dependency check), `ModelPasses` (model review, the script in groups of scenes, the
// rewrite of asset prompts), `UpstreamChecks` (prerequisites, upstream records), `StageResets`
// (the downstream reset) and `HealthProbe` (the engine's online answer with its grace time,
// stage health; it owns the two last-online times, atomics). Every operation runs in its
// caller's thread. Neighbours outside the stages (asset library, pipeline, engine, exports)
// are reached through the ports of stages/ports. No part has a lock; the cancel marks, run
// claims and stage logs are the StageState's.
//
// `StageRunner` keeps what spans the parts: the run of one stage, the text and document runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/issue_log.h"
#include "core/project_store.h"
#include "stages/attempt/attempt.h"
#include "stages/draft_files.h"
#include "stages/generation_run.h"
#include "stages/health_probe.h"
#include "stages/llm/llm_call.h"
#include "stages/model_passes.h"
#include "stages/ports/stage_ports.h"
#include "stages/stage_commits.h"
#include "stages/stage_resets.h"
#include "stages/stage_run_result.h"
#include "stages/stage_state.h"
#include "stages/upstream_checks.h"

namespace orvane::stages {

// Rebuilds after rule issues, and after a failed review.
inline constexpr int MAX_RULE_RETRY = 1;
inline constexpr int MAX_REVIEW_RETRY = 1;

// The run of one stage as the routes start it: the runner's, a stand-in in tests.
class StageRun {
 public:
  virtual ~StageRun() = default;
  virtual Json run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                         const ProgressFn& on_progress, const std::optional<std::string>& instruction) = 0;
};

// What the stage run reaches: the store, the model call, the custom texts and the exports, the
// clock of the builds, the parts it hands work to, the builder of one text run and the run of a
// generation stage (GenerationRun and ModelTextBuilder in the program). The issue log is
// optional.
struct StageRunNeighbours {
  ProjectStore& store;
  const LlmCaller& llm;
  AssetPort& assets;
  ExportPort& exports;
  StageState& state;
  Clock& clock;
  UpstreamChecks& upstream;
  ModelPasses& passes;
  DraftFiles& drafts;
  StageCommits& commits;
  GenerationStageRun& generation;
  const TextBuilder& builder;
  // Where the run's events are logged; none: not logged.
  IssueLog* issue_log = nullptr;
};

class StageRunner final : public StageRun {
 public:
  explicit StageRunner(StageRunNeighbours neighbours);
  StageRunner(const StageRunner&) = delete;
  StageRunner& operator=(const StageRunner&) = delete;

  const StageRunNeighbours& neighbours() const { return n_; }

  // Runs one stage: a text stage to a checked and reviewed draft, document and
  // final_delivery to their Markdown draft, a generation stage through the pipeline; in the
  // automatic production mode the draft is confirmed at once. Returns the run result
  // {ok, [stopped], stage, data, rule_issues, review, [auto_confirmed]}; a stop is
  // {ok: false, stopped: true, stage}. A draft changes nothing after its stage: later stages
  // are reset when it is confirmed. Raises what the prerequisites, the build's last attempt and
  // the neighbours raise; a text run that raises leaves its stage "pending".
  Json run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status = {},
                 const ProgressFn& on_progress = {},
                 const std::optional<std::string>& instruction = std::nullopt) override;

 private:
  Json run_text_stage(const std::string& pid, const std::string& stage, const StatusFn& log,
                      const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                      const StatusFn& caller, const CancelFn& cancel);
  Json run_document_stage(const std::string& pid, const std::string& stage, const StatusFn& log,
                          const StatusFn& caller);

  StageRunNeighbours n_;
};

// Stream records of a stage run, as the page reads them.
//   {type: "status", message}   {type: "progress", data}
//   outcome: {type: "stopped", message: "生成已停止"} for a stopped result, else
//            {type: "result", data: result}
Json status_event(const std::string& message);
Json progress_event(const Json& record);
Json outcome_event(const Json& result);
using StageEventFn = std::function<void(const Json& event)>;
// run_stage with its status lines and progress records pushed as events, then its outcome
// event; returns the result. Errors pass to the caller, nothing pushed for them.
Json run_stage_streamed(StageRun& run, const std::string& pid, const std::string& stage, const StageEventFn& push,
                        const std::optional<std::string>& instruction = std::nullopt);

}  // namespace orvane::stages
