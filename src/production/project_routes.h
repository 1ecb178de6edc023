// The project and stage routes: list, create, rename, delete and open projects; run a stage
// as an event stream; the stage view with the live asset states merged in; confirm and
// edit; the stage log, its health record and the log stream.
//
// Every route refuses a project id that is not a plain folder name (400 "无效的项目ID") and
// a stage that is not a plain stage name (400 "非法阶段名: <stage>") before it reads or
// writes anything. A stage has at most one run at a time: the run route takes the stage's
// run claim in the request thread and its worker holds it until the run has ended.
//
// Neighbours still being built are reached through the std::function members below; an
// unwired one raises ImportError "<name> 未接入" where it is needed, except where noted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/callbacks.h"
#include "base/json.h"
#include "web/router.h"

namespace orvane {
class ProjectStore;
}
namespace orvane::engine {
class ComfyUIClient;
}
namespace orvane::stages {
class StageRunner;
}

namespace orvane::production {

class AssetLibrary;

struct ProjectRouteServices {
  ProjectRouteServices(ProjectStore& store_, AssetLibrary& library_, engine::ComfyUIClient& client_,
                       stages::StageRunner& runner_)
      : store(store_), library(library_), client(client_), runner(runner_) {}

  ProjectStore& store;
  AssetLibrary& library;
  engine::ComfyUIClient& client;
  // Prerequisites, drafts, confirm and edit, health; its state holds the cancel flags,
  // the stage logs and the run claims.
  stages::StageRunner& runner;

  // Stage run driver: (pid, stage, on_status, on_progress, instruction or none) -> the
  // run's result record. Runs in the calling thread; watches the stage's cancel flag.
  std::function<Json(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                     const ProgressFn& on_progress, const std::optional<std::string>& instruction)>
      run_stage;

  // Task orchestrator: the status of a task ("queued", "running", ...), none when no task
  // has that id. Unwired: no task is known (as after a restart).
  std::function<std::optional<std::string>(const std::string& task_id)> task_status;

  // Engine manager: brings the engine online, reporting its lines. Unwired: the client's probe.
  std::function<bool(const StatusFn& on_status)> ensure_running;

  // Production pipeline: every asset of the kind back to "prompt_ready" (media removed), and
  // the queued, generating and failed ones only; each returns how many it reset.
  std::function<int64_t(const std::string& pid, const std::string& kind)> reset_all_assets;
  std::function<int64_t(const std::string& pid, const std::string& kind)> reset_interrupted_assets;

  // The log stream's pause between two looks, and the quiet after which it sends a keepalive.
  double log_poll_seconds = 0.5;
  double log_keepalive_seconds = 1.0;
};

// The routes of this group; the handlers keep a reference to `services`.
web::RouteGroup project_routes(const ProjectRouteServices& services);
// Mounts project_routes(services) on the router.
void register_project_routes(web::Router& router, const ProjectRouteServices& services);

// The stage view reply {stage, confirmed, draft, review, status[, resolution_settings]}.
Json stage_view(const ProjectRouteServices& services, const std::string& pid, const std::string& stage);

}  // namespace orvane::production
