// Whether the engine is online (with a grace time after its last online answer) and the
// health record of a stage. Owns the two times of the last online answers (atomics, no lock):
// one for the generation run's polling, one for the health record.
#pragma once

#include <atomic>
#include <string>

#include "base/json.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

class HealthProbe {
 public:
  explicit HealthProbe(StageRunner& runner);

  bool is_comfyui_online_with_grace();
  Json get_stage_health(const std::string& pid, const std::string& stage);

 private:
  StageRunner& r_;
  StageServices& s_;
  StageState& state_;
  std::atomic<double> poll_last_comfyui_online_ts_{0};
  std::atomic<double> last_comfyui_online_ts_{0};
};

}  // namespace orvane::stages
