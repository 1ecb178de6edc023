// The generation stage run: its dependencies, the assets queued by the pipeline and polled
// until none is at work, the summary draft, then confirmation or the wait for it. No state
// of its own: the cancel marks and stage logs are the StageState's.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/callbacks.h"
#include "base/json.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

class GenerationRun {
 public:
  explicit GenerationRun(StageRunner& runner);

  std::optional<std::string> generation_dependency_failure(const std::string& pid, const std::string& stage);
  Json run_generation_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                            const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                            const std::function<void()>& on_draft_saved);

 private:
  StageRunner& r_;
  StageServices& s_;
  StageState& state_;
};

}  // namespace orvane::stages
