// The project and stage routes: list, create, rename, delete and open projects; run a stage
// as an event stream; the stage view with the live asset states merged in; confirm and
// edit; the stage log, its health record and the log stream; the generation settings;
// stop, rollback, recover and the two regeneration streams; the stage templates; the
// exports (document, project zip, clip overview, the joined video and the clips zip).
//
// Stopping a stage's work cancels its flag and its own tasks, and on the engine interrupts or
// deletes only the prompts of that stage's assets; every other stage's, project's and client's
// work on the engine stays.
//
// Every route refuses a project id that is not a plain folder name (400 "无效的项目ID"), a
// stage that is not a plain stage name (400 "非法阶段名: <stage>") and one the stage table
// does not hold (404 "未知阶段: <stage>") before it reads or writes anything. A stage has at most one run at a time: the run route takes the stage's
// run claim in the request thread and its worker holds it until the run has ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/later_work_answer.h"
#include "web/router.h"

namespace orvane {
class ProjectStore;
class Settings;
}  // namespace orvane
namespace orvane::engine {
class ComfyUIClient;
class EngineStarter;
class WorkflowChoices;
class WorkflowParams;
class WorkflowRegistry;
}  // namespace orvane::engine
namespace orvane::stages {
class DraftFiles;
class GenerationRun;
class HealthProbe;
class StageCommits;
class StageRun;
class StageState;
class UpstreamChecks;
}  // namespace orvane::stages

namespace orvane::production {

class AssetLibrary;
class AssetRunner;
class AutoRuns;
class DocumentExporter;
class PipelineResets;
class TaskControl;
class VideoConcatenator;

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

// Whether the engine serves anyone but the project outside stage runs and tasks: toolbox
// runs, direct generations, owner recognition, model tests.
class OtherEngineWork {
 public:
  virtual ~OtherEngineWork() = default;
  virtual bool other_than(const std::string& pid) const = 0;
};

// The stage runner's parts the routes reach.
struct RouteStageParts {
  // The cancel flags, the stage logs and the run claims.
  stages::StageState& state;
  stages::UpstreamChecks& upstream;      // prerequisites
  stages::GenerationRun& generation;     // the dependency check of a generation run
  stages::DraftFiles& drafts;            // drafts and their review records
  stages::StageCommits& commits;         // confirm, edit, the later work a change resets
  stages::HealthProbe& health;           // the stage's health record
};

struct ProjectRouteServices {
  ProjectRouteServices(ProjectStore& store_, AssetLibrary& library_, engine::ComfyUIClient& client_,
                       RouteStageParts stages_, stages::StageRun& run_, PipelineResets& pipeline_,
                       AutoRuns& auto_runs_,
                       TaskControl& tasks_, engine::EngineStarter& engine_, Settings& settings_,
                       AssetRunner& asset_run_, engine::WorkflowParams& params_, engine::WorkflowChoices& choices_,
                       engine::WorkflowRegistry& registry_, DocumentExporter& documents_, VideoConcatenator& videos_,
                       const OtherEngineWork& other_work_, Clock& clock_ = system_clock())
      : store(store_),
        library(library_),
        client(client_),
        stages(stages_),
        run(run_),
        pipeline(pipeline_),
        auto_runs(auto_runs_),
        tasks(tasks_),
        engine(engine_),
        settings(settings_),
        asset_run(asset_run_),
        params(params_),
        choices(choices_),
        registry(registry_),
        documents(documents_),
        videos(videos_),
        other_work(other_work_),
        clock(clock_) {}

  ProjectStore& store;
  AssetLibrary& library;
  engine::ComfyUIClient& client;
  RouteStageParts stages;
  // The run of one stage, in the calling thread; it watches the stage's cancel flag.
  stages::StageRun& run;
  // The assets' resets, the forced reset of a stage's task state.
  PipelineResets& pipeline;
  AutoRuns& auto_runs;  // whether the automatic road runs
  // Whether a task lives, the queued and running ones, the cancel of a stage's tasks.
  TaskControl& tasks;
  engine::EngineStarter& engine;
  Settings& settings;                  // `engine_mode`, for a log line
  AssetRunner& asset_run;              // whether the GPU is an RTX 50 series card
  engine::WorkflowParams& params;
  engine::WorkflowChoices& choices;    // the variants of a task type
  engine::WorkflowRegistry& registry;  // the workflow files it lists
  DocumentExporter& documents;
  VideoConcatenator& videos;  // the clip overview, the confirmed clips and the join

  const OtherEngineWork& other_work;
  // The stop's pauses and time figures, the log stream's quiet spell.
  Clock& clock;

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

// The check of an outline upload before anything is written: refused (409) while work of the
// project is under way; in mode "append", the question before the overview and the work built
// on it go (refused without the user's answer to it, as a confirmation is). `later`: what the
// upload does with that work (reset, keep_and_mark; cancel with a refusal).
std::optional<web::Reply> upload_later_gate(const ProjectRouteServices& services, web::Request& req,
                                            const std::string& pid, const std::string& mode, LaterWorkAnswer& later);

// `title` reduced to letters, numeric characters and the characters of `keep`; `pid` when
// nothing is left.
std::string safe_title(const std::string& title, const std::string& pid, const std::string& keep);
// The joined final video of a project: <project folder>/exports/<safe_title>_完整视频.mp4.
std::string concat_video_path(const ProjectRouteServices& services, const std::string& pid);

// The stage view reply {stage, confirmed, draft, review, status[, resolution_settings]}.
Json stage_view(const ProjectRouteServices& services, const std::string& pid, const std::string& stage);

}  // namespace orvane::production
