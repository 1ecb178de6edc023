// The production routes: the pipeline snapshot and the control of single assets and of a
// kind's batch, the production mode and the recovery of automatic runs, the task table and
// direct generation, the two live snapshot streams and the video-model tier of a project.
//
// A project id that is no folder name is refused with 400 "无效路径". Image paths in a direct
// generation payload must resolve (links followed) inside one of `media_roots`; a payload's
// `_pid` must pass the project-id rule and its `_asset_id` be a plain name.
//
// The live streams hold no server thread while they wait: a change listener only marks the
// stream and wakes it; one timer thread of this object wakes streams whose period ran out.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "production/pipeline/orchestrator.h"
#include "web/router.h"

namespace orvane {
class EngineWork;
class Logger;
class ProjectStore;
class Settings;
}  // namespace orvane
namespace orvane::engine {
class EngineFacts;
class EngineStarter;
class TunnelStatusReader;
class WorkflowChoices;
class WorkflowLookup;
}  // namespace orvane::engine

namespace orvane::production {

class AssetLibrary;
class AssetQueue;
class AssetResets;
class AssetRuns;
class AutoRoad;
class PipelineChanges;
class StreamTimer;
class SnapshotTexts;

struct ProductionRouteServices {
  ProductionRouteServices(ProjectStore& store_, AssetLibrary& library_, AssetQueue& queue_,
                          AssetResets& resets_, AutoRoad& road_, PipelineChanges& changes_, Orchestrator& orchestrator_, engine::EngineStarter& engine_,
                          engine::WorkflowChoices& choices_, engine::WorkflowLookup& registry_,
                          AssetRuns& asset_run_, EngineWork& engine_work_, engine::EngineFacts& client_,
                          Settings& settings_, engine::TunnelStatusReader& tunnel_, Clock& clock_ = system_clock())
      : store(store_),
        library(library_),
        queue(queue_),
        resets(resets_),
        road(road_),
        changes(changes_),
        orchestrator(orchestrator_),
        engine(engine_),
        choices(choices_),
        registry(registry_),
        asset_run(asset_run_),
        engine_work(engine_work_),
        client(client_),
        settings(settings_),
        tunnel(tunnel_),
        clock(clock_) {}

  ProjectStore& store;
  AssetLibrary& library;
  // The pipeline's parts: the snapshot, queueing, batches and confirmation; the stop and redo;
  // the recovery; the change listeners of the live stream.
  AssetQueue& queue;
  AssetResets& resets;
  AutoRoad& road;
  PipelineChanges& changes;
  Orchestrator& orchestrator;
  engine::EngineStarter& engine;      // brings the engine up before a direct generation
  engine::WorkflowChoices& choices;   // the workflow for a task type and constraints
  engine::WorkflowLookup& registry;   // a task type's binding and its workflow file
  // One direct generation run {files, prompt_id}; whether the GPU is an RTX 50-series card.
  AssetRuns& asset_run;
  EngineWork& engine_work;            // a direct generation counts as the engine's other work
  // object_info of a node class, the system figures, COMFYUI_ROOT (empty when not set).
  engine::EngineFacts& client;
  Settings& settings;                 // `engine_mode`
  engine::TunnelStatusReader& tunnel; // {state, connected, host}
  Clock& clock;                       // the streams' periods and pauses

  // Folders a direct generation may read images from (ASSETS_DIR, tool_uploads, tool_assets).
  std::vector<std::filesystem::path> media_roots;
  // The tiers and quantisation tokens (the web application's tables).
  std::vector<std::string> h3_variants = {"standard", "nvfp4", "int8full", "fullblood"};
  std::vector<std::string> h3_quant_tokens = {"int8", "int4", "nvfp4", "fp8", "fp4", "gguf", "mixed",
                                              "awq",  "q2",   "q3",    "q4",  "q5",  "pruned"};
  Logger* cloud_logger = nullptr;  // none: "app.cloud"

  // Waits of the pipeline and task streams, in seconds.
  double pipeline_stream_period = 3.0;
  double tasks_stream_period = 2.0;
  // The least time between two pipeline snapshots that changes bring (a batch's many notices
  // gathered), in seconds.
  double pipeline_stream_gap = 0.25;
};

// Owns the streams' timer and the pipeline stream's texts; the handlers keep a reference to the services and to this object.
class ProductionRoutes {
 public:
  explicit ProductionRoutes(const ProductionRouteServices& services);
  ~ProductionRoutes();
  ProductionRoutes(const ProductionRoutes&) = delete;
  ProductionRoutes& operator=(const ProductionRoutes&) = delete;

  // The "pipeline" routes (snapshot, asset control, mode, recovery, streams, tier).
  web::RouteGroup pipeline_group();
  // The "tasks" routes (task table, direct generation, the tasks stream).
  web::RouteGroup tasks_group();

 private:
  const ProductionRouteServices& s_;
  std::shared_ptr<StreamTimer> timer_;
  std::shared_ptr<SnapshotTexts> texts_;  // the pipeline stream's texts
};

// Mounts both groups.
void register_production_routes(web::Router& router, ProductionRoutes& routes);

// Tier of a lower-case model file name, or nothing.
std::optional<std::string> classify_h3_file(const std::string& fname_lower,
                                            const std::vector<std::string>& quant_tokens);
struct H3Detection {
  Json available;    // tier -> bool
  Json model_files;  // tier -> {ref2va, fl2va}
};
// Local detection under <root>/models/diffusion_models (the walk's errors reach the caller).
H3Detection detect_h3_models(const ProductionRouteServices& s);
// Cloud detection from the engine's UNETLoader list; never throws.
H3Detection detect_h3_models_cloud(const ProductionRouteServices& s);

}  // namespace orvane::production
