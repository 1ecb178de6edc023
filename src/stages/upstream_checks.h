// What a stage run needs before it starts: its confirmed prerequisites and the upstream
// records it builds on. No state of its own.
#pragma once

#include <string>

#include "base/callbacks.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/ports/stage_ports.h"

namespace orvane::stages {

// Stages that must be confirmed before a stage may run, in checking order.
extern const Json STAGE_PREREQUISITES;

class UpstreamChecks {
 public:
  UpstreamChecks(ProjectStore& store, AssetPort& assets);

  // True, or ValueError with the three-line message of the first unconfirmed prerequisite.
  bool validate_stage_prerequisites(const std::string& pid, const std::string& stage,
                                    const StatusFn& on_status = {});
  // {"meta", and what the stage builds on}; custom text assets win over stored outputs.
  Json gather_upstream(const std::string& pid, const std::string& stage);

 private:
  ProjectStore& store_;
  AssetPort& assets_;
};

}  // namespace orvane::stages
