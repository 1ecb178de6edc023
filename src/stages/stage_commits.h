// Confirm, edit and commit of a stage: the draft (or a generation stage's live assets) written
// as the stage's output, the overview's records split out, the pipeline told. No state of its
// own.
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
  void confirm_in_run(const std::string& pid, const std::string& stage, const CancelFn& cancel);
  void edit_stage(const std::string& pid, const std::string& stage, const Json& data);

 private:
  void commit(const std::string& pid, const std::string& stage, Json data, const CancelFn& cancel = {});
  void commit_generation_stage(const std::string& pid, const std::string& stage, const Json& data);
  Json rebuilt_summary(const std::string& kind, const Json& assets) const;

  StageRunner& r_;
  StageServices& s_;
};

}  // namespace orvane::stages
