// The engine control routes: online state, queue and machine figures, a start with streamed
// progress, a stop that also frees the assets left hanging in every project, a memory release,
// a restart and the outside launcher. Every JSON reply has status 200; refusals and caught
// failures say `ok` false with the text in `message`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "web/router.h"

namespace orvane {
class ProjectStore;
class Settings;
}  // namespace orvane

namespace orvane::engine {
class ComfyUIClient;
class EngineManager;
}  // namespace orvane::engine

namespace orvane::production {
class Orchestrator;
class PipelineResets;
}  // namespace orvane::production

namespace orvane::setup {

// Asset kinds whose hanging assets a stop resets, in order.
extern const char* const STOP_RESET_KINDS[4];

struct EngineRouteServices {
  double release_timeout = 15;       // seconds, POST /free
};

class EngineRoutes {
 public:
  // A stop resets each project's queued, generating and failed assets through `resets`.
  EngineRoutes(engine::EngineManager& manager, engine::ComfyUIClient& client, Settings& settings,
               ProjectStore& store, production::Orchestrator& orchestrator, production::PipelineResets& resets,
               EngineRouteServices services = {});

  web::Reply comfyui_status(web::Request& req);        // GET  /api/comfyui_status
  web::Reply comfyui_queue(web::Request& req);         // GET  /api/comfyui_queue
  web::Reply comfyui_system_stats(web::Request& req);  // GET  /api/comfyui_system_stats
  web::Reply start_comfyui(web::Request& req);         // GET  /api/start_comfyui (event stream)
  web::Reply stop_comfyui(web::Request& req);          // POST /api/stop_comfyui
  web::Reply release_memory(web::Request& req);        // POST /api/release_memory
  web::Reply restart_engine(web::Request& req);        // POST /api/restart_engine
  web::Reply launch_huishi(web::Request& req);         // POST /api/launch_huishi

  // The eight routes; the group keeps a reference to this object.
  web::RouteGroup group();

 private:
  // Cancels each project's orchestrator tasks, then resets its hanging assets:
  // (total, "title(n个)" per project with resets).
  std::pair<int64_t, std::vector<std::string>> reset_hanging_assets();
  // Setting `engine_mode` is "cloud"; throws what reading it throws.
  bool cloud_mode();

  engine::EngineManager& manager_;
  engine::ComfyUIClient& client_;
  Settings& settings_;
  ProjectStore& store_;
  production::Orchestrator& orchestrator_;
  production::PipelineResets& resets_;
  EngineRouteServices services_;
};

}  // namespace orvane::setup
