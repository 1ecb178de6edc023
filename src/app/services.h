// The composition root: every service of the program, built once in a fixed order and handed
// by reference to the route groups, the stage code and the shell.
#pragma once

#include <memory>

#include "app/ports.h"
#include "app/stage_engine_port.h"
#include "core/config.h"
#include "core/engine_work.h"
#include "core/issue_log.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "engine/cloud_tunnel.h"
#include "setup/cloud_routes.h"
#include "setup/engine_routes.h"
#include "setup/llm_routes.h"
#include "setup/workflow_routes.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_health_check.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "engine/workflow_syncer.h"
#include "production/assets/asset_library.h"
#include "production/routes/asset_routes.h"
#include "production/assets/asset_run.h"
#include "production/assets/element_resolver.h"
#include "production/exports/exports.h"
#include "production/pipeline/orchestrator.h"
#include "production/routes/project_routes.h"
#include "production/routes/production_routes.h"
#include "production/pipeline/pipeline_parts.h"
#include "production/runner_ports.h"
#include "setup/environment_checker.h"
#include "setup/setup_wizard.h"
#include "stages/llm/llm_call.h"
#include "stages/stage_parts.h"
#include "stages/stages.h"
#include "stages/outline_import/outline_import_routes.h"
#include "stages/llm/translator.h"
#include "tools/tool_routes.h"
#include "tools/tool_runs.h"
#include "tools/canvas.h"
#include "tools/tool_asset_library.h"
#include "tools/tool_workflows.h"
#include "web/app.h"

namespace orvane::app {

// Built in member order: configuration and settings, issue log, the engine work outside runs and
// tasks, engine manager, engine client with its workflow conversion and language model, the stages'
// model call, translator, project store, the workflow store, the tool catalogue, registry,
// selector, parameters, node check and synchroniser, asset run, the engine sides of tasks and
// library, asset library, element resolver, document and video exports, task orchestrator, the
// stage runner's state, its ports, its parts and the runner (`StageParts`), the pipeline's side of
// them, the production pipeline's parts and their face (`PipelineParts`), outline import, the environment check and the setup wizard, the cloud tunnel and its
// routes, the engine, model and workflow routes, the engine's work outside the stages, the project,
// stage and asset routes' neighbours, the toolbox runs and their routes, the web application over
// them, the toolbox material library and the canvas. Later services take their place in this order.
class Services {
 public:
  explicit Services(const Config& config);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const Config& config;
  Settings& settings;
  IssueLog issue_log;
  EngineWork engine_work;  // engine work of no stage run or task: direct generations, recognition, model tests
  engine::EngineManager manager;  // its probe thread lives as long as the process
  engine::ComfyUIClient client;
  engine::WorkflowConverter converter;
  engine::LlmRunner llm_runner;
  stages::LlmCaller llm;
  stages::Translator translator;
  ProjectStore store;
  engine::WorkflowStore workflow_store;
  tools::ToolCatalogue tool_catalogue;  // the Krea2 file choice the registry asks for
  engine::WorkflowRegistry registry;
  engine::WorkflowSelector selector;
  engine::WorkflowParams workflow_params;
  engine::WorkflowHealthCheck health_check;
  engine::WorkflowSyncer workflow_syncer;
  production::AssetRunner asset_run;
  LibraryEngine library_engine;  // reaches the orchestrator, built later, at call time only
  production::AssetLibrary library;
  production::ElementResolver resolver;
  production::DocumentExporter documents;
  production::VideoConcatenator videos;
  production::VideoConcatenator tool_videos;  // the toolbox's join of downloaded clips (in the temporary folder)
  production::LibraryPromptRecords prompt_records;  // the ids the library's records name, for the orchestrator
  production::Orchestrator orchestrator;
  stages::StageState stage_state;
  // The stage runner's ports over the library, the pipeline, the engine and the exports.
  production::LibraryAssetPort stage_assets;
  production::PipelineStagePort stage_pipeline;
  StageEnginePort stage_engine;
  production::DocumentExportPort stage_exports;
  stages::StageParts stage_parts;  // the stage runner's parts over those ports, and the stage run
  PipelineSide pipeline_side;
  production::PipelineParts pipeline_parts;  // the pipeline's parts, then its face
  setup::EnvironmentChecker environment_checker;
  setup::SetupWizard setup_wizard;
  stages::OutlineImport outline_import;
  engine::CloudTunnel tunnel;
  setup::CloudRoutes cloud_routes;
  setup::EngineRoutes engine_routes;
  setup::LlmRoutes llm_routes;
  setup::WorkflowRoutes workflow_routes;
  OutsideEngineWork outside_work;  // reaches the toolbox runs, built later, at call time only
  production::ProjectRouteServices project_routes;
  production::AssetRouteServices asset_routes;
  production::ProductionRouteServices production_services;
  production::ProductionRoutes production_routes;
  tools::ToolRuns tool_runs;
  tools::ToolRoutes tool_routes;
  std::unique_ptr<web::WebApp> web;
  tools::ToolAssetLibrary tool_asset_lib;  // the toolbox material library
  tools::Canvas canvas;

  // Hands the stored ComfyUI root and launcher to the services that use them (the setup
  // wizard calls it after saving), so sync, self-check and engine start see them at once.
  void apply_engine_settings();
};

// FFmpeg as a child process of the platform (the early stream copy of a join can be called
// off); clips come from the media folders.
production::VideoExportSettings video_settings(const Config& cfg);
// The same for the toolbox: its clips lie in the temporary folder.
production::VideoExportSettings tool_video_settings(const Config& cfg);


// Builds the process's services from the configuration (once; later calls return them).
Services& load_services();
// The process's services: only for the shell's exit path, after load_services().
Services& services();
// Every change of the asset indexes on disk, in their files, when the services were built
// (the end of the process: its exit route, the shell's end, a stop signal).
void write_pending_changes();

}  // namespace orvane::app
