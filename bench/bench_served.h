// What the route benchmarks serve: the web application's options over a temporary folder, and
// a pipeline with all its parts over one, served on a loopback port.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/fs.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/element_resolver.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline_fake.h"
#include "stages/llm/translator.h"
#include "stages/stage_state.h"
#include "web/app.h"
#include "web/http_server.h"

namespace orvane::bench {

inline web::AppOptions app_options(const std::filesystem::path& dir, const std::string& token) {
  web::AppOptions o;
  o.app_dir = dir;
  o.static_dir = dir / "static";
  o.projects_dir = dir / "projects";
  o.assets_dir = dir / "assets";
  o.access_token = token;
  return o;
}

// A pipeline over a temporary folder (removed at the end) and project `pid`'s meta record.
// `serve` starts the server with the routes the benchmark mounts; a benchmark whose route
// services outlive nothing but this calls `stop` first in its own destructor.
struct PipelineServed {
  explicit PipelineServed(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / (name + "_" + random_hex(6))) {
    pipeline = std::make_unique<production::testing_pipeline::PipelineSet>(
        production::PipelineBase{store, library, resolver, orchestrator, client, registry, selector, params, wf_store,
                                 stage_state, translator, side},
        production::testing_pipeline::PipelineScript{}, system_clock());
    store.save_meta(pid, Json{{"project_id", pid}, {"title", "基准"}});
  }
  ~PipelineServed() {
    stop();
    pipeline.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  PipelineServed(const PipelineServed&) = delete;
  PipelineServed& operator=(const PipelineServed&) = delete;

  void serve(const std::string& token, const std::function<void(web::Router&)>& mount) {
    app = web::build_web_app(app_options(dir, token));
    mount(app->router());
    server = std::make_unique<web::HttpServer>(app->router());
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  void stop() { server.reset(); }

  std::filesystem::path dir;
  ProjectStore store{dir / "projects"};
  production::AssetLibrary library{dir / "projects", dir / "assets"};
  production::ElementResolver resolver{store, dir / "projects", dir / "assets"};
  engine::ComfyUIClient client{"http://127.0.0.1:9"};
  engine::WorkflowStore wf_store{dir / "workflows", dir / "app"};
  engine::WorkflowRegistry registry{dir / "registry.json", wf_store, dir / "comfy"};
  engine::WorkflowSelector selector{registry};
  engine::WorkflowParams params{store, registry};
  stages::StageState stage_state;
  stages::Translator translator{LlmFn{}};
  production::Orchestrator orchestrator{LlmFn{}};
  production::testing_pipeline::ScriptedNeighbours side{client};
  std::unique_ptr<production::testing_pipeline::PipelineSet> pipeline;  // the parts and their face
  std::unique_ptr<web::WebApp> app;
  std::unique_ptr<web::HttpServer> server;
  const std::string pid = "20240101_bench000";
  int port = -1;
};

}  // namespace orvane::bench
