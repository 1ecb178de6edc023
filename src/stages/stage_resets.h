// The downstream reset: the stages after a stage back to pending, with the assets of their
// kinds removed (from a generation stage only those whose inputs changed). No state of its
// own: the run claims and stage logs are the StageState's.
#pragma once

#include <cstdint>
#include <string>

#include "stages/stage_runner.h"

namespace orvane::stages {

class StageResets {
 public:
  explicit StageResets(StageRunner& runner);

  int64_t reset_downstream_stages(const std::string& pid, const std::string& stage);

 private:
  // `keep_unchanged`: generated clips whose inputs were not made again stay (the reset comes
  // from a generation stage, whose run changes only its own images).
  void reset_assets(const std::string& pid, const std::string& stage, const std::string& kind, bool continuation,
                    bool keep_unchanged);

  StageRunner& r_;
  StageServices& s_;
  StageState& state_;
};

}  // namespace orvane::stages
