// The pipeline's stage-runner and engine-manager side as a test scripts it (an empty stage
// operation raises ImportError; an empty online test asks the engine client), the memory,
// payload and derivation a test sets, and the program's parts with their face over them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "engine/comfyui_client.h"
#include "production/pipeline/pipeline_parts.h"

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
  // Empty: confirming holds no later work.
  std::function<bool(const std::string& pid, const std::string& stage)> confirm_holds_later_work;
  std::function<int64_t(const std::string& pid, const std::string& kind, const std::string& instruction,
                        const std::vector<std::string>& asset_ids, const StatusFn& on_status)>
      revise_asset_prompts;
  std::function<bool()> engine_running;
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
  bool confirm_holds_later_work(const std::string& pid, const std::string& stage) override {
    return s_.confirm_holds_later_work ? s_.confirm_holds_later_work(pid, stage) : false;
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

// The script's memory reading; empty: the system's.
class ScriptedMemory final : public MemoryProbe {
 public:
  explicit ScriptedMemory(std::function<uint64_t()> fn) : fn_(std::move(fn)) {}
  uint64_t available_memory() const override { return fn_ ? fn_() : system_.available_memory(); }

 private:
  std::function<uint64_t()> fn_;
  SystemMemory system_;
};

// The script's payload.
class ScriptedPayload final : public PayloadSource {
 public:
  explicit ScriptedPayload(std::function<Json(const std::string&, const Json&)> fn) : fn_(std::move(fn)) {}
  Json build_payload(const std::string& pid, const Json& asset) override { return fn_(pid, asset); }

 private:
  std::function<Json(const std::string&, const Json&)> fn_;
};

// The script's derivation; empty: the derivation with the resolver.
class ScriptedDerivation final : public StageDerivation {
 public:
  ScriptedDerivation(const PipelineBase& base, std::function<Json(const std::string&, const std::string&)> fn)
      : real_(base.store, base.resolver), fn_(std::move(fn)) {}
  Json derive(const std::string& pid, const std::string& stage) override {
    return fn_ ? fn_(pid, stage) : real_.derive(pid, stage);
  }

 private:
  ResolverDerivation real_;
  std::function<Json(const std::string&, const std::string&)> fn_;
};

// The script's memory, payload and derivation, built before the parts that use them.
struct ScriptedStandIns {
  ScriptedStandIns(const PipelineBase& base, const PipelineScript& script)
      : memory(script.available_memory),
        payload(script.build_payload),
        derivation(base, script.derive_assets_from_stage) {}

  ScriptedMemory memory;
  ScriptedPayload payload;
  ScriptedDerivation derivation;
};

// The program's pipeline parts and their face over a test's services; the script's memory,
// payload and derivation where it sets them, else the program's own.
struct PipelineSet : ScriptedStandIns, PipelineParts {
  PipelineSet(const PipelineBase& base, const PipelineScript& script, Clock& clock)
      : ScriptedStandIns(base, script),
        PipelineParts(base, clock, {.memory = &memory,
                                    .derivation = &derivation,
                                    .payload = script.build_payload ? &payload : nullptr}) {}
};

}  // namespace orvane::production::testing_pipeline
