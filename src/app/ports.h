// The program's side of the named interfaces production reaches its neighbours through: the
// engine for the asset library, and the stage runner for the pipeline. Each holds references
// to built (or, where noted, later built) services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_work.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "production/assets/asset_library.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/project_routes.h"
#include "stages/stage_runner.h"
#include "tools/tool_runs.h"

namespace orvane::app {

// The asset library's engine: the vision model holds a ticket of engine work while it runs;
// the orchestrator is built after the library and is asked only at call time.
class LibraryEngine final : public production::AssetLibraryEngine {
 public:
  LibraryEngine(engine::EngineManager& manager, engine::ComfyUIClient& client, engine::LlmRunner& llm,
                EngineWork& work, const production::Orchestrator& orchestrator)
      : manager_(manager), client_(client), llm_(llm), work_(work), orchestrator_(orchestrator) {}

  bool ensure_running() override;
  std::string run_llm_vision(const production::VisionRequest& request) override;
  bool task_alive(const std::string& task_id) const override;
  std::string base_url() const override;

 private:
  engine::EngineManager& manager_;
  engine::ComfyUIClient& client_;
  engine::LlmRunner& llm_;
  EngineWork& work_;
  const production::Orchestrator& orchestrator_;
};

// The stage runner's parts the pipeline reaches (built before it).
struct PipelineStageParts {
  stages::StageRun& run;
  stages::DraftFiles& drafts;
  stages::StageCommits& commits;
  stages::ModelPasses& passes;
};

// The pipeline's stage runner parts and engine manager.
class PipelineSide final : public production::PipelineNeighbours {
 public:
  PipelineSide(PipelineStageParts stages, engine::EngineManager& manager) : stages_(stages), manager_(manager) {}

  Json run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                 const ProgressFn& on_progress) override;
  Json load_draft(const std::string& pid, const std::string& stage) override;
  void confirm_stage(const std::string& pid, const std::string& stage) override;
  bool confirm_holds_later_work(const std::string& pid, const std::string& stage) override;
  int64_t revise_asset_prompts(const std::string& pid, const std::string& kind, const std::string& instruction,
                               const std::vector<std::string>& asset_ids, const StatusFn& on_status) override;
  bool engine_running() override;

  const PipelineStageParts& stages() const { return stages_; }

 private:
  PipelineStageParts stages_;
  engine::EngineManager& manager_;
};

// The engine's work outside stage runs and tasks, for the stage stop: toolbox runs (built
// later, asked at call time only) and the tickets of the other engine work.
class OutsideEngineWork final : public production::OtherEngineWork {
 public:
  OutsideEngineWork(const tools::ToolRuns& tool_runs, const EngineWork& work) : tool_runs_(tool_runs), work_(work) {}

  bool other_than(const std::string& pid) const override { return tool_runs_.busy() || work_.other_than(pid); }

 private:
  const tools::ToolRuns& tool_runs_;
  const EngineWork& work_;
};

}  // namespace orvane::app
