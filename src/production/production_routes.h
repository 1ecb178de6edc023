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
//
// Neighbours reached through std::function members raise ImportError "<name> 未接入" where
// needed while unwired.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "production/orchestrator.h"
#include "web/router.h"

namespace orvane {
class Logger;
class ProjectStore;
}  // namespace orvane

namespace orvane::production {

class AssetLibrary;
class Pipeline;
class StreamTimer;

struct ProductionRouteServices {
  ProductionRouteServices(ProjectStore& store_, AssetLibrary& library_, Pipeline& pipeline_,
                          Orchestrator& orchestrator_)
      : store(store_), library(library_), pipeline(pipeline_), orchestrator(orchestrator_) {}

  ProjectStore& store;
  AssetLibrary& library;
  Pipeline& pipeline;
  Orchestrator& orchestrator;

  // Engine manager: brings the engine up; true when it answers.
  std::function<bool(const StatusFn& on_status)> ensure_running;
  // Selector: registry key, entry and reason for a task type and constraints.
  std::function<WorkflowChoice(const std::string& task_type, const Json& constraints)> select;
  // Registry: the entry of a task type (empty when none) and its workflow file.
  std::function<Json(const std::string& task_type)> registry_task;
  std::function<std::optional<std::filesystem::path>(const std::string& task_type)> workflow_path;
  // Client: one generation workflow run, {files, prompt_id}.
  std::function<Json(const std::string& task_type, const Json& entry, const Json& payload,
                     const ProgressFn& on_progress, const StatusFn& on_status)>
      run_asset_workflow;
  // Client: object_info of one node class; whether the GPU is an RTX 50-series card (none:
  // unknown); the system figures with a time-out.
  std::function<Json(const std::string& node_class)> object_info;
  std::function<std::optional<bool>()> is_blackwell_gpu;
  std::function<Json(double timeout)> system_stats;
  // Settings: the `engine_mode` value ("" when absent).
  std::function<std::string()> engine_mode;
  // Cloud tunnel: {state, connected, host}. Unwired: idle, not connected, no host.
  std::function<Json()> tunnel_status;
  // COMFYUI_ROOT ("" when not set).
  std::function<std::string()> comfyui_root;

  // Folders a direct generation may read images from (ASSETS_DIR, tool_uploads, tool_assets).
  std::vector<std::filesystem::path> media_roots;
  // The tiers and quantisation tokens (the web application's tables).
  std::vector<std::string> h3_variants = {"standard", "nvfp4", "int8full", "fullblood"};
  std::vector<std::string> h3_quant_tokens = {"int8", "int4", "nvfp4", "fp8", "fp4", "gguf", "mixed",
                                              "awq",  "q2",   "q3",    "q4",  "q5",  "pruned"};
  Logger* cloud_logger = nullptr;  // none: "app.cloud"

  // The names of the members left empty.
  std::vector<std::string> unset() const;

  // Waits of the pipeline and task streams, in seconds.
  double pipeline_stream_period = 3.0;
  double tasks_stream_period = 2.0;
};

// Owns the streams' timer; the handlers keep a reference to the services and to this object.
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
