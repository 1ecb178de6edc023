// The pipeline's stage-runner and engine-manager side as a test scripts it. An empty stage
// operation raises ImportError; an empty online test asks the engine client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "engine/comfyui_client.h"
#include "production/pipeline/pipeline.h"

namespace orvane::production::testing_pipeline {

// The operations and hooks a test sets, under their names on the pipeline's side.
struct PipelineScript {
  std::function<uint64_t()> available_memory;
  std::function<Json(const std::string& pid, const Json& asset)> build_payload;
  std::function<Json(const std::string& pid, const std::string& stage)> derive_assets_from_stage;
  std::function<Json(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                     const ProgressFn& on_progress)>
      run_stage;
  std::function<Json(const std::string& pid, const std::string& stage)> load_draft;
  std::function<void(const std::string& pid, const std::string& stage)> confirm_stage;
  std::function<int64_t(const std::string& pid, const std::string& kind, const std::string& instruction,
                        const std::vector<std::string>& asset_ids, const StatusFn& on_status)>
      revise_asset_prompts;
  std::function<bool()> engine_running;

  // The hooks of the script.
  PipelineServices hooks() const {
    PipelineServices s;
    s.available_memory = available_memory;
    s.build_payload = build_payload;
    s.derive_assets_from_stage = derive_assets_from_stage;
    return s;
  }
};

class ScriptedNeighbours final : public PipelineNeighbours {
 public:
  ScriptedNeighbours(engine::ComfyUIClient& client, PipelineScript script = {})
      : client_(client), s_(std::move(script)) {}

  Json run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                 const ProgressFn& on_progress) override {
    return need(s_.run_stage, "run_stage")(pid, stage, on_status, on_progress);
  }
  Json load_draft(const std::string& pid, const std::string& stage) override {
    return need(s_.load_draft, "load_draft")(pid, stage);
  }
  void confirm_stage(const std::string& pid, const std::string& stage) override {
    need(s_.confirm_stage, "confirm_stage")(pid, stage);
  }
  int64_t revise_asset_prompts(const std::string& pid, const std::string& kind, const std::string& instruction,
                               const std::vector<std::string>& asset_ids, const StatusFn& on_status) override {
    return need(s_.revise_asset_prompts, "revise_asset_prompts")(pid, kind, instruction, asset_ids, on_status);
  }
  bool engine_running() override { return s_.engine_running ? s_.engine_running() : client_.is_running(); }

 private:
  template <class F>
  static const F& need(const F& f, const char* name) {
    if (!f) throw ImportError(std::string(name) + " 未接入");
    return f;
  }
  engine::ComfyUIClient& client_;
  PipelineScript s_;
};

}  // namespace orvane::production::testing_pipeline
