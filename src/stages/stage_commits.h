// Confirm, edit and commit of a stage: the draft (or a generation stage's live assets) written
// as the stage's output, the overview's records split out, the later work built on a changed
// result reset, the pipeline told. No state of its own.
#pragma once

#include <string>

#include "base/callbacks.h"
#include "base/json.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

class StageCommits {
 public:
  explicit StageCommits(StageRunner& runner);

  void confirm_stage(const std::string& pid, const std::string& stage);
  // A confirmation made inside a run: the storyboard repair's model calls end at its stop.
  // The number of later stages reset that held something.
  int64_t confirm_in_run(const std::string& pid, const std::string& stage, const CancelFn& cancel);
  void edit_stage(const std::string& pid, const std::string& stage, const Json& data);
  // What an action on the stage would reset (StageRunner::later_work).
  Json later_work(const std::string& pid, const std::string& stage, const std::string& action, const Json& data);

 private:
  // Writes `data` as the stage's output; when `changed`, the later work built on it is reset
  // before the stage reads as confirmed. The number of reset stages that held something.
  int64_t commit(const std::string& pid, const std::string& stage, Json data, bool changed,
                 const CancelFn& cancel = {});
  // Whether confirming the draft changes the stage's output: a draft not confirmed before that
  // differs from the output.
  bool draft_is_new(const std::string& pid, const std::string& stage, const Json& draft);
  // Whether the edit changes a value of the stage's output (of the project's meta for setup;
  // a setup value given as null is no value).
  bool edit_changes(const std::string& pid, const std::string& stage, const Json& data);
  void commit_generation_stage(const std::string& pid, const std::string& stage, const Json& data);
  Json rebuilt_summary(const std::string& kind, const Json& assets) const;

  StageRunner& r_;
  StageServices& s_;
};

}  // namespace orvane::stages
