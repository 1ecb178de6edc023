// The composition root: every service of the program, built once in a fixed order and handed
// by reference to the route groups, the stage code and the shell.
#pragma once

#include <memory>

#include "core/config.h"
#include "core/issue_log.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "engine/cloud_tunnel.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "production/asset_library.h"
#include "production/asset_run.h"
#include "production/orchestrator.h"
#include "stages/llm_call.h"
#include "stages/translator.h"
#include "web/app.h"

namespace orvane::app {

// Built in member order: configuration and settings, issue log, engine client with its workflow
// conversion and language model, the stages' model call, translator, project store, asset run,
// asset library, task orchestrator, the cloud tunnel, then the web application over them. Later
// services take their place in this order.
class Services {
 public:
  explicit Services(const Config& config);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const Config& config;
  Settings& settings;
  IssueLog issue_log;
  engine::ComfyUIClient client;
  engine::WorkflowConverter converter;
  engine::LlmRunner llm_runner;
  stages::LlmCaller llm;
  stages::Translator translator;
  ProjectStore store;
  production::AssetRunner asset_run;
  production::AssetLibrary library;
  production::Orchestrator orchestrator;
  engine::CloudTunnel tunnel;
  std::unique_ptr<web::WebApp> web;
};

// Builds the process's services from the configuration (once; later calls return them).
Services& load_services();
// The process's services: only for the shell's exit path, after load_services().
Services& services();

}  // namespace orvane::app
