// The stages' engine port: the engine manager's status, the engine client's probe and /queue,
// and the task orchestrator's load.
#pragma once

#include "base/json.h"
#include "stages/ports/stage_ports.h"

namespace orvane::engine {
class ComfyUIClient;
class EngineManager;
}  // namespace orvane::engine

namespace orvane::production {
class Orchestrator;
}

namespace orvane::app {

class StageEnginePort : public stages::EnginePort {
 public:
  StageEnginePort(engine::EngineManager& manager, engine::ComfyUIClient& client,
                  production::Orchestrator& orchestrator)
      : manager_(manager), client_(client), orchestrator_(orchestrator) {}

  Json status() override;
  bool probe() override;
  Json read_queue(double timeout) override;
  bool busy() override;

 private:
  engine::EngineManager& manager_;
  engine::ComfyUIClient& client_;
  production::Orchestrator& orchestrator_;
};

}  // namespace orvane::app
