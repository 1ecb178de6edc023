// Confirm, edit and commit of a stage: the draft (or a generation stage's live assets) written
// as the stage's output, the overview's records split out, the later work built on a changed
// result reset (or, where the user keeps it, marked), the pipeline told. Its one state: the
// answers on the later work given for a run that confirms its result itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "core/later_work_answer.h"
#include "core/project_store.h"
#include "stages/draft_files.h"
#include "stages/llm/llm_call.h"
#include "stages/ports/stage_ports.h"
#include "stages/stage_resets.h"

namespace orvane::stages {

// Meta keys a confirmed setup writes, in order.
extern const std::vector<std::string> SETUP_KEYS;

// The storyboard repair of a committed overview ({shots: [...]} in place; up maps stage names
// to records; llm: the model call of the project).
class StoryboardRepair {
 public:
  virtual ~StoryboardRepair() = default;
  virtual void repair(Json& data, const Json& up, const LlmCaller& llm) = 0;
};

// The program's: auto_fix_storyboard.
class ModelStoryboardRepair final : public StoryboardRepair {
 public:
  void repair(Json& data, const Json& up, const LlmCaller& llm) override;
};

class StageCommits {
 public:
  StageCommits(ProjectStore& store, const LlmCaller& llm, AssetPort& assets, PipelinePort& pipeline,
               DraftFiles& drafts, StageResets& resets, StoryboardRepair& repair);

  // Commits the draft (a generation stage without one: a summary of its live assets), resets
  // the later work built on it when it is a new result, then tells the pipeline; ValueError
  // when there is nothing to confirm.
  // `later`: the user's answer on the later work, reset or keep_and_mark (保留后续: it stays,
  // marked); a cancel never comes here, the route refuses the action.
  void confirm_stage(const std::string& pid, const std::string& stage, LaterWorkAnswer later = LaterWorkAnswer::reset);
  // A confirmation made inside a run: the storyboard repair's model calls end at its stop.
  // The number of later stages reset that held something. The answer given for the run
  // (answer_later_in_run) is taken here.
  int64_t confirm_in_run(const std::string& pid, const std::string& stage, const CancelFn& cancel);
  // The stage is being made again: its mark (made before an earlier stage changed) goes.
  void clear_mark(const std::string& pid, const std::string& stage) { resets_.clear_mark(pid, stage); }
  // The answer the next confirmation of the stage inside a run takes (reset unless one is given).
  void answer_later_in_run(const std::string& pid, const std::string& stage, LaterWorkAnswer later);
  // Commits `data` (an edited shot made equal in its storyboard and video-prompt copies) with
  // the reset a change brings, then tells the pipeline as a confirmation does; no draft read.
  // Data equal to the stage's confirmed output changes nothing.
  void edit_stage(const std::string& pid, const std::string& stage, const Json& data,
                  LaterWorkAnswer later = LaterWorkAnswer::reset);
  // Drops the draft of a text stage whose confirmed output is kept: the draft and its review
  // go and the stage reads as confirmed again; nothing else changes. ValueError without a
  // draft, or without a confirmed output to return to.
  void discard_draft(const std::string& pid, const std::string& stage);
  // What `action` on the stage would reset of the later work: "confirm" (its draft), "edit"
  // (with `data`), "run", "regen_unconfirmed", "regen_all" (the later work only where the
  // automatic mode confirms the result at once; "regen_all" of a generation stage names its
  // own finished assets it makes again), "append" (an outline upload of the next episode, on
  // prompt_overview: the overview and what is built on it, images kept). {stages, records,
  // confirmed, assets: {kind: count}, own, own_names, holds_work, text, digest}.
  Json later_work(const std::string& pid, const std::string& stage, const std::string& action,
                  const Json& data = nullptr);

 private:
  // The review record's mark; a failure is logged, the commit stands.
  void mark_review(const std::string& pid, const std::string& stage,
                   void (DraftFiles::*mark)(const std::string&, const std::string&));
  // The pipeline told of the confirmation; a failure is logged.
  void tell_pipeline(const std::string& pid, const std::string& stage);
  // Writes `data` as the stage's output; when `changed`, the later work built on it is reset
  // (or kept and marked, as `later` says) before the stage reads as confirmed. The number of
  // reset stages that held something.
  int64_t commit(const std::string& pid, const std::string& stage, Json data, bool changed,
                 const CancelFn& cancel = {}, LaterWorkAnswer later = LaterWorkAnswer::reset);
  LaterWorkAnswer take_later_in_run(const std::string& pid, const std::string& stage);
  // Whether confirming the draft changes the stage's output: a draft not confirmed before that
  // differs from the output.
  bool draft_is_new(const std::string& pid, const std::string& stage, const Json& draft);
  // Whether the edit changes a value of the stage's output (of the project's meta for setup;
  // a setup value given as null is no value).
  bool edit_changes(const std::string& pid, const std::string& stage, const Json& data);
  void commit_generation_stage(const std::string& pid, const std::string& stage, const Json& data);
  Json rebuilt_summary(const std::string& kind, const Json& assets) const;

  ProjectStore& store_;
  const LlmCaller& llm_;
  AssetPort& assets_;
  PipelinePort& pipeline_;
  DraftFiles& drafts_;
  StageResets& resets_;
  StoryboardRepair& repair_;
  std::mutex later_lock_;
  std::map<std::pair<std::string, std::string>, LaterWorkAnswer> later_in_run_;
};

}  // namespace orvane::stages
