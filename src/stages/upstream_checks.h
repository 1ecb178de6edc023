// What a stage run needs before it starts: its confirmed prerequisites and the upstream
// records it builds on. No state of its own.
#pragma once

#include <string>

#include "base/callbacks.h"
#include "base/json.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

class UpstreamChecks {
 public:
  explicit UpstreamChecks(StageRunner& runner);

  bool validate_stage_prerequisites(const std::string& pid, const std::string& stage, const StatusFn& on_status);
  Json gather_upstream(const std::string& pid, const std::string& stage);

 private:
  StageServices& s_;
};

}  // namespace orvane::stages
