// The stage runner: the stage run (text, document, final-delivery and generation runs),
// prerequisites and upstream gathering, stage health, the model review, the script written
// in groups of scenes, the rewrite of asset prompts, drafts and their review files,
// confirm / edit / commit, and the downstream reset. Every operation runs in its caller's
// thread. Neighbours outside the stages (asset library, pipeline, engine, exports) are
// reached through the ports of StageServices.
//
// `StageRunner` is the face the program uses: the stage run (text and document runs) is its
// own, every other operation is handed to the part that owns it: `DraftFiles` (draft and
// review files), `StageCommits` (confirm, edit, commit), `GenerationRun` (the generation
// stage run and its dependency check), `ModelPasses` (model review, the script in groups of
// scenes, the rewrite of asset prompts), `UpstreamChecks` (prerequisites, upstream records),
// `StageResets` (the downstream reset) and `HealthProbe` (the engine's online answer with its
// grace time, stage health; it owns the two last-online times, atomics). No part has a lock;
// the cancel marks, run claims and stage logs are the StageState's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/errors.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/seams.h"
#include "core/issue_log.h"
#include "core/project_store.h"
#include "stages/llm/llm_call.h"
#include "stages/ports/stage_ports.h"
#include "stages/stage_state.h"

namespace orvane::stages {

struct BuildContext;
class DraftFiles;
class StageCommits;
class GenerationRun;
class ModelPasses;
class UpstreamChecks;
class StageResets;
class HealthProbe;
// Build-and-parse of one run: Json(attempt, prev_issues).
using BuildAndParseFn = std::function<Json(int attempt, const Json& prev_issues)>;

// The runner's neighbours. The ports and the store are required; the issue log is optional.
// The seams are test hooks: each left empty takes the runner's own step.
struct StageServices : SeamList {
  StageServices(ProjectStore& store_, const LlmCaller& llm_, AssetPort& assets_, PipelinePort& pipeline_,
                EnginePort& engine_, ExportPort& exports_, Clock& clock_ = system_clock())
      : store(store_),
        llm(llm_),
        assets(assets_),
        pipeline(pipeline_),
        engine(engine_),
        exports(exports_),
        clock(clock_) {}

  ProjectStore& store;
  const LlmCaller& llm;
  AssetPort& assets;
  PipelinePort& pipeline;
  EnginePort& engine;
  ExportPort& exports;
  // The wall clock and the pause of the generation run's polling.
  Clock& clock;
  // Where the run's events are logged; none: not logged.
  IssueLog* issue_log = nullptr;

  // The builder of one text run; empty: make_build_and_parse.
  ORVANE_SEAM_MEMBER(make_builder, BuildAndParseFn(const BuildContext& ctx));
  // The generation stage run (pid, stage, on_status, on_progress, instruction, on_draft_saved);
  // empty: the runner's own run_generation_stage.
  ORVANE_SEAM_MEMBER(run_generation_stage,
                     Json(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                          const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                          const std::function<void()>& on_draft_saved));
  // The storyboard repair ({shots: [...]} in place; up maps stage names to records; llm: the
  // model call of the project); empty: auto_fix_storyboard.
  ORVANE_SEAM_MEMBER(auto_fix_storyboard, void(Json& data, const Json& up, const LlmCaller& llm));
};

// Rebuilds after rule issues, and after a failed review.
inline constexpr int MAX_RULE_RETRY = 1;
inline constexpr int MAX_REVIEW_RETRY = 1;

// Stages that must be confirmed before a stage may run, in checking order.
extern const Json STAGE_PREREQUISITES;
// Meta keys a confirmed setup writes, in order.
extern const std::vector<std::string> SETUP_KEYS;
// Statuses of a stage at work.
extern const std::vector<std::string> RUNNING_STATUSES;

// {pass: true, issues: [], suggestions: []}, new at every call.
Json passing_review();
// {rule_issues: [], review: passing_review()}, new at every call.
Json default_review_record();

// The run of one stage as the routes start it: the runner's, a stand-in in tests.
class StageRun {
 public:
  virtual ~StageRun() = default;
  virtual Json run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                         const ProgressFn& on_progress, const std::optional<std::string>& instruction) = 0;
};

class StageRunner : public StageRun, public DownstreamReset {
 public:
  StageRunner(StageServices services, StageState& state);
  ~StageRunner() override;
  StageRunner(const StageRunner&) = delete;
  StageRunner& operator=(const StageRunner&) = delete;

  const StageServices& services() const { return s_; }
  StageState& state() { return state_; }

  // --- stage run ----------------------------------------------------------------------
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

  // --- generation stage ------------------------------------------------------------------
  // One generation stage in one blocking call: dependencies, memory clean-up, its assets
  // (derived when there are none), queued by the pipeline and polled every 5 s until none is
  // at work, lost tasks queued again, a summary stored as draft; then awaiting confirmation,
  // or confirmed at once in the automatic mode. on_draft_saved runs right before either.
  // ValueError for a stage without an asset kind.
  Json run_generation_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status = {},
                            const ProgressFn& on_progress = {},
                            const std::optional<std::string>& instruction = std::nullopt,
                            const std::function<void()>& on_draft_saved = {});

  // --- script in groups of scenes -------------------------------------------------------
  // The script record {scenes}: the outline's scenes written three at a time, each group
  // seeing the summary of the one before and the beats left in the budget; merged,
  // de-duplicated by scene id and trimmed to the budget.
  Json run_script_segmented(const std::string& pid, const Json& up, const StatusFn& on_status = {},
                            const ProgressFn& on_progress = {},
                            const std::optional<std::string>& instruction = std::nullopt,
                            const Json& tmpl = nullptr, const LlmContext& call = {}) const;

  // --- asset prompts ----------------------------------------------------------------------
  // Rewrites the prompts of the kind's assets (only those of asset_ids when it is not empty)
  // by the user's instruction in one model call; returns the number of prompts written.
  int64_t revise_asset_prompts_with_instruction(const std::string& pid, const std::string& kind,
                                                const std::string& instruction,
                                                const std::vector<std::string>& asset_ids = {},
                                                const StatusFn& on_status = {}, const LlmContext& call = {});

  // --- prerequisites and upstream ---------------------------------------------
  // True, or ValueError with the three-line message of the first unconfirmed prerequisite.
  bool validate_stage_prerequisites(const std::string& pid, const std::string& stage,
                                    const StatusFn& on_status = {});
  // The generation run's refusal for a dependency stage or asset that is not confirmed (the
  // message it reports), none when the stage may run.
  std::optional<std::string> generation_dependency_failure(const std::string& pid, const std::string& stage);
  // {"meta", and what the stage builds on}; custom text assets win over stored outputs.
  Json gather_upstream(const std::string& pid, const std::string& stage);

  // --- health -------------------------------------------------------------------
  // The probe, online for 10 s after its last online answer; never raises.
  bool is_comfyui_online_with_grace();
  // The nine-key health record of a stage.
  Json get_stage_health(const std::string& pid, const std::string& stage);

  // --- model review ---------------------------------------------------------------
  // {pass, issues, suggestions}; passes whenever the review cannot be made.
  Json llm_review(const std::string& stage, const Json& data, const Json& up,
                  const StatusFn& on_status = {}, const LlmContext& call = {});

  // --- drafts ---------------------------------------------------------------------
  // .<stage>_draft.json, then .<stage>_review.json in the project folder.
  void save_draft(const std::string& pid, const std::string& stage, const Json& data,
                  const Json& rule_issues, const Json& review, const Json& fixed_issues = nullptr);
  // The stored value; null without a draft file.
  Json load_draft(const std::string& pid, const std::string& stage);
  // The stored record; default_review_record() without a review file.
  Json load_review(const std::string& pid, const std::string& stage);
  // The stored review record, if any, marked `edited_at` (local time): the stage's output was
  // edited after the draft it reviews. A new draft's record has no mark.
  void mark_review_edited(const std::string& pid, const std::string& stage);
  // The stored review record, if any, marked `confirmed_at`: its draft is the stage's output.
  void mark_review_confirmed(const std::string& pid, const std::string& stage);

  // --- confirm and edit -------------------------------------------------------------
  // Commits the draft (a generation stage without one: a summary of its live assets), resets
  // the later work built on it when it is a new result, then tells the pipeline; ValueError
  // when there is nothing to confirm.
  void confirm_stage(const std::string& pid, const std::string& stage);
  // Commits `data` (an edited shot made equal in its storyboard and video-prompt copies) with
  // the reset a change brings, then tells the pipeline as a confirmation does; no draft read.
  // Data equal to the stage's confirmed output changes nothing.
  void edit_stage(const std::string& pid, const std::string& stage, const Json& data);

  // --- downstream reset -------------------------------------------------------------
  // Rolls the stages built on `stage` (the stage table's inputs, followed through) back to
  // pending; the number reset. From a generation stage only the clips whose inputs changed go,
  // and a stage that loses nothing is left as it is; a stage whose run holds its claim is left
  // to that run.
  int64_t reset_downstream_stages(const std::string& pid, const std::string& stage) override;
  // What `action` on the stage would reset of the later work: "confirm" (its draft), "edit"
  // (with `data`), "run", "regen_unconfirmed", "regen_all" (these only where the automatic mode
  // confirms the result at once). {stages, records, confirmed, assets: {kind: count},
  // holds_work, text}.
  Json later_work(const std::string& pid, const std::string& stage, const std::string& action,
                  const Json& data = nullptr);

 private:
  friend class DraftFiles;
  friend class StageCommits;
  friend class GenerationRun;
  friend class ModelPasses;
  friend class UpstreamChecks;
  friend class StageResets;
  friend class HealthProbe;

  Json run_text_stage(const std::string& pid, const std::string& stage, const StatusFn& log,
                      const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                      const StatusFn& caller, const CancelFn& cancel);
  Json run_document_stage(const std::string& pid, const std::string& stage, const StatusFn& log,
                          const StatusFn& caller);
  double now() const;

  StageServices s_;
  StageState& state_;
  std::unique_ptr<DraftFiles> drafts_;
  std::unique_ptr<StageCommits> commits_;
  std::unique_ptr<GenerationRun> generation_;
  std::unique_ptr<ModelPasses> passes_;
  std::unique_ptr<UpstreamChecks> upstream_;
  std::unique_ptr<StageResets> resets_;
  std::unique_ptr<HealthProbe> health_;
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
Json run_stage_streamed(StageRunner& runner, const std::string& pid, const std::string& stage,
                        const StageEventFn& push,
                        const std::optional<std::string>& instruction = std::nullopt);

// ValueError "非法阶段名: <stage>" unless the name is letters, digits and "_".
void require_plain_stage_name(const std::string& stage);

}  // namespace orvane::stages
