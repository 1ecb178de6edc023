// What the pipeline's parts share: the built services they stand on, the stage runner's side,
// the derivation of a confirmed stage's assets, the keywords of waits and retries, the records
// of the recovery and the audit, and the small helpers more than one part calls.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::engine {
class ComfyUIClient;
class WorkflowParams;
class WorkflowRegistry;
class WorkflowSelector;
class WorkflowStore;
}  // namespace orvane::engine

namespace orvane::stages {
class StageState;
class Translator;
}  // namespace orvane::stages

namespace orvane::production {

class AssetLibrary;
class ElementResolver;
class Orchestrator;

// (project id, asset id).
using AssetKey = std::pair<std::string, std::string>;

// Build errors whose text holds one of these keep the asset waiting in "prompt_ready".
extern const std::vector<std::string> WAIT_KEYWORDS;
// Failure texts holding one of these (compared lower-cased) get no automatic retry.
extern const std::vector<std::string> RETRY_SKIP_KEYWORDS;
inline constexpr int RETRY_LIMIT = 3;
inline constexpr double RETRY_DELAY = 5.0;

bool is_wait_error(const std::string& err_msg);
// Every stage of STAGE_ORDER has exactly "confirmed" in the meta's stage_status.
bool all_stages_confirmed(const Json& meta);

// The meta's map of the stages the user stopped by hand ({stage: true}): the automatic road
// and the start-up recovery leave such a stage until the user starts it again.
inline constexpr const char* HAND_STOPPED_KEY = "hand_stopped";
inline bool hand_stopped_in(const Json& meta, const std::string& stage) {
  return truthy(jget(jget(meta, HAND_STOPPED_KEY), stage));
}

// The stage runner's operations and the engine manager's online answer, as the pipeline
// calls them.
class PipelineNeighbours {
 public:
  virtual ~PipelineNeighbours() = default;
  // One whole stage run in the calling thread.
  virtual Json run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                         const ProgressFn& on_progress) = 0;
  // A stage's stored draft (null when none).
  virtual Json load_draft(const std::string& pid, const std::string& stage) = 0;
  virtual void confirm_stage(const std::string& pid, const std::string& stage) = 0;
  // Whether confirming the stage's draft would reset or mark finished later work; throws when
  // that cannot be worked out.
  virtual bool confirm_holds_later_work(const std::string& pid, const std::string& stage) = 0;
  // The rewrite of asset prompts by an instruction; the number written.
  virtual int64_t revise_asset_prompts(const std::string& pid, const std::string& kind,
                                       const std::string& instruction, const std::vector<std::string>& asset_ids,
                                       const StatusFn& on_status) = 0;
  // Whether the engine is online.
  virtual bool engine_running() = 0;
};

// The built services every part stands on, by reference; they outlive the parts.
struct PipelineBase {
  ProjectStore& store;
  AssetLibrary& library;
  const ElementResolver& resolver;
  Orchestrator& orchestrator;
  engine::ComfyUIClient& client;
  engine::WorkflowRegistry& registry;
  engine::WorkflowSelector& selector;
  engine::WorkflowParams& workflow_params;
  const engine::WorkflowStore& workflow_store;
  stages::StageState& stage_state;
  stages::Translator& translator;  // the payload's Chinese-to-English passes
  PipelineNeighbours& neighbours;
};

// The asset records of a confirmed stage: the derivation with the resolver's elements, a
// stand-in in tests.
class StageDerivation {
 public:
  virtual ~StageDerivation() = default;
  virtual Json derive(const std::string& pid, const std::string& stage) = 0;
};

class ResolverDerivation final : public StageDerivation {
 public:
  ResolverDerivation(const ProjectStore& store, const ElementResolver& resolver) : store_(store), resolver_(resolver) {}
  Json derive(const std::string& pid, const std::string& stage) override;

 private:
  const ProjectStore& store_;
  const ElementResolver& resolver_;
};

// One consistency-audit finding.
struct AuditIssue {
  std::string project_id;
  std::string stage;
  std::string issue;
  bool fixed = false;
};

// One recovered project: action "resumed" or "auto_confirmed".
struct RecoveryRecord {
  std::string pid;
  std::string stage;
  std::string action;
};

// "[video_gen] [pid=..] [tid=..] [asset=..] msg"; never throws.
void vlog(const std::string& pid, const std::string& asset_id, const std::string& msg) noexcept;

namespace pipeline_detail {

// One read-modify-write: an asset still in one of `states` whose task is not alive goes to
// "prompt_ready" with `fields`, stamped at the clock's time; whether it was reset. With
// `put_back_redo`, a redo's asset gets back the made media it kept instead (a stop).
bool reset_unless_alive(const PipelineBase& base, const Clock& clock, const std::string& pid,
                        const std::string& asset_id, const std::vector<std::string>& states, const Json& fields,
                        bool put_back_redo = false);
// Engine /queue: (running, pending); raises when there is no JSON answer.
std::pair<size_t, size_t> engine_queue_counts(engine::ComfyUIClient& client, double timeout);
// Deletes a media file only inside the project's asset folder; errors ignored.
void remove_project_file(const AssetLibrary& library, const std::string& pid, const Json& media_path);
// The record stamp of the clock's time.
std::string stamp(const Clock& clock);
// The engine prompt the record names for the task it runs under (extra.prompt_id, written with
// extra.prompt_task): the prompt a restart or a failed download leaves to follow; "" for none.
std::string recorded_prompt(const Json& asset);
// The stage of an asset task's kind on its payload (`_stage`; "" for a kind of no stage): what a
// stop, the audit and the task list read the task's stage by.
void put_task_stage(Json& payload, const std::string& kind);

}  // namespace pipeline_detail

}  // namespace orvane::production
