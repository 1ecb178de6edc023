// Whether the engine is online (with a grace time after its last online answer) and the
// health record of a stage. Owns the two times of the last online answers (atomics, no lock):
// one for the generation run's polling, one for the health record.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/ports/stage_ports.h"
#include "stages/stage_state.h"

namespace orvane::stages {

// Statuses of a stage at work.
extern const std::vector<std::string> RUNNING_STATUSES;

class HealthProbe {
 public:
  HealthProbe(ProjectStore& store, EnginePort& engine, StageState& state, Clock& clock);

  // The probe, online for 10 s after its last online answer; never raises.
  bool is_comfyui_online_with_grace();
  // The nine-key health record of a stage.
  Json get_stage_health(const std::string& pid, const std::string& stage);

 private:
  ProjectStore& store_;
  EnginePort& engine_;
  StageState& state_;
  Clock& clock_;
  std::atomic<double> poll_last_comfyui_online_ts_{0};
  std::atomic<double> last_comfyui_online_ts_{0};
};

}  // namespace orvane::stages
