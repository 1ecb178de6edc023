// The project and stage routes: list, create, rename, delete and open projects; run a stage
// as an event stream; the stage view with the live asset states merged in; confirm and
// edit; the stage log, its health record and the log stream; the generation settings;
// stop, rollback, recover and the two regeneration streams; the stage templates; the
// exports (document, project zip, clip overview, the joined video and the clips zip).
//
// Stopping a stage's work interrupts the engine and clears its whole queue only while no
// other project has work under way (a claimed run, a queued or running task, or other work on
// the engine: toolbox runs, direct generations, owner recognition, model tests); otherwise
// the stage stops through its cancel flag and its own tasks' cancellation.
//
// Every route refuses a project id that is not a plain folder name (400 "无效的项目ID") and
// a stage that is not a plain stage name (400 "非法阶段名: <stage>") before it reads or
// writes anything. A stage has at most one run at a time: the run route takes the stage's
// run claim in the request thread and its worker holds it until the run has ended.
//
// The other subsystems are reached through the std::function members below, set where the
// program is composed; an empty one raises ImportError "<name> 未接入" where it is needed,
// except where noted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "web/router.h"

namespace orvane {
class ProjectStore;
}
namespace orvane::engine {
class ComfyUIClient;
struct WorkflowVariant;
}
namespace orvane::stages {
class StageRunner;
}

namespace orvane::production {

class AssetLibrary;

// One lock per project, made on first use.
class ProjectLocks {
 public:
  std::shared_ptr<std::mutex> of(const std::string& pid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& m = locks_[pid];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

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

  // Task orchestrator: whether the task of that id is alive (queued, running, or its result
  // still being taken in); false when no task has that id. Unwired: no task is known (as
  // after a restart).
  std::function<bool(const std::string& task_id)> task_alive;

  // Production pipeline: whether the project's automatic road is under way (a run planned or
  // running). Unwired: never.
  std::function<bool(const std::string& pid)> auto_road_running;

  // Engine manager: brings the engine online, reporting its lines. Unwired: the client's probe.
  std::function<bool(const StatusFn& on_status)> ensure_running;

  // Production pipeline: every asset of the kind back to "prompt_ready" (media removed), and
  // the queued, generating and failed ones only; each returns how many it reset.
  std::function<int64_t(const std::string& pid, const std::string& kind)> reset_all_assets;
  std::function<int64_t(const std::string& pid, const std::string& kind)> reset_interrupted_assets;
  // The same, leaving the assets whose task still lives (the recovery of a failed run).
  std::function<int64_t(const std::string& pid, const std::string& kind)> reset_stranded_assets;

  // Production pipeline: the stage's task state cleared for the project before it starts
  // over: {retry_threads_remaining, retry_threads_exited, orchestrator_reset, task_map_cleared}.
  std::function<Json(const std::string& pid, const std::string& kind, const std::string& reason)>
      force_reset_stage_tasks;

  // Task orchestrator: cancels the queued and running tasks of a project's stage
  // ({cancelled, queued, running}); the `_pid` of every queued or running task ("" when
  // none). Unwired: the cancel raises, and no task is known.
  std::function<Json(const std::string& pid, const std::string& stage, const std::string& reason)> cancel_tasks;
  std::function<std::vector<std::string>()> active_task_pids;
  // Whether the engine serves anyone but the project outside stage runs and tasks: toolbox
  // runs, direct generations, owner recognition, model tests. Unwired: nobody.
  std::function<bool(const std::string& pid)> other_engine_work;

  // The `engine_mode` setting, for a log line. Unwired: "local".
  std::function<std::string()> engine_mode;
  // RTX 50 series true, another RTX false, undetermined none. Unwired: asked of the
  // client's system statistics each time.
  std::function<std::optional<bool>()> is_blackwell_gpu;

  // Workflow parameters, selector and registry.
  std::function<Json(const std::string& pid, const std::string& stage)> get_params;
  std::function<Json(const std::string& pid, const std::string& stage, const Json& reg_key,
                     const Json& workflow_file, const Json& params)>
      set_params;
  std::function<std::string(const std::string& stage)> logical_task_type;
  std::function<std::vector<engine::WorkflowVariant>(const std::string& task_type)> list_variants;
  std::function<std::vector<std::string>()> list_workflows;

  // Exports: the production document (Markdown), the clip overview, the confirmed clips
  // and the join ({ok, output, method, error}).
  std::function<std::string(const std::string& pid)> build_document;
  std::function<Json(const std::string& pid)> get_all_video_assets_status;
  std::function<Json(const std::string& pid)> get_confirmed_videos;
  std::function<Json(const std::vector<std::string>& paths, const std::string& output, const StatusFn& on_status)>
      concat_videos;

  // The names of the members left empty.
  std::vector<std::string> unset() const;

  // The log stream's pause between two looks, and the quiet after which it sends a keepalive.
  double log_poll_seconds = 0.5;
  double log_keepalive_seconds = 1.0;
  // The stop's wait for the engine (also the longest wait for a stage's old run to end),
  // its pause between two looks, and the time-out of one queue probe.
  double stop_wait_seconds = 15;
  double stop_pause_seconds = 2;
  double stop_probe_timeout = 3;

  // One join of a project's final video at a time.
  std::shared_ptr<ProjectLocks> join_locks = std::make_shared<ProjectLocks>();
};

// The routes of this group; the handlers keep a reference to `services`.
web::RouteGroup project_routes(const ProjectRouteServices& services);
// The four template routes and the six export routes, mounted at their own places.
web::RouteGroup project_template_routes(const ProjectRouteServices& services);
web::RouteGroup project_export_routes(const ProjectRouteServices& services);
// Mounts the three groups on the router.
void register_project_routes(web::Router& router, const ProjectRouteServices& services);

// `title` reduced to letters, numeric characters and the characters of `keep`; `pid` when
// nothing is left.
std::string safe_title(const std::string& title, const std::string& pid, const std::string& keep);
// The joined final video of a project: <project folder>/exports/<safe_title>_完整视频.mp4.
std::string concat_video_path(const ProjectRouteServices& services, const std::string& pid);

// The stage view reply {stage, confirmed, draft, review, status[, resolution_settings]}.
Json stage_view(const ProjectRouteServices& services, const std::string& pid, const std::string& stage);

}  // namespace orvane::production
