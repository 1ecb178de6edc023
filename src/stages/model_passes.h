// The model passes beside a stage's build: the review of a draft, the script written in
// groups of scenes, and the rewrite of asset prompts by an instruction. No state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/attempt/attempt.h"
#include "stages/llm/llm_call.h"
#include "stages/ports/stage_ports.h"

namespace orvane::stages {

// {pass: true, issues: [], suggestions: []}, new at every call.
Json passing_review();

class ModelPasses final : public SegmentedScript {
 public:
  ModelPasses(ProjectStore& store, const LlmCaller& llm, AssetPort& assets);

  // {pass, issues, suggestions}; passes whenever the review cannot be made.
  Json llm_review(const std::string& stage, const Json& data, const Json& up, const StatusFn& on_status = {},
                  const LlmContext& call = {});
  // The script record {scenes}: the outline's scenes written three at a time, each group
  // seeing the summary of the one before and the beats left in the budget; merged,
  // de-duplicated by scene id and trimmed to the budget.
  Json run_script_segmented(const std::string& pid, const Json& up, const StatusFn& on_status = {},
                            const ProgressFn& on_progress = {},
                            const std::optional<std::string>& instruction = std::nullopt,
                            const Json& tmpl = nullptr, const LlmContext& call = {}) const override;
  // Rewrites the prompts of the kind's assets (only those of asset_ids when it is not empty)
  // by the user's instruction in one model call; returns the number of prompts written.
  int64_t revise_asset_prompts_with_instruction(const std::string& pid, const std::string& kind,
                                                const std::string& instruction,
                                                const std::vector<std::string>& asset_ids = {},
                                                const StatusFn& on_status = {}, const LlmContext& call = {});

 private:
  ProjectStore& store_;
  const LlmCaller& llm_;
  AssetPort& assets_;
};

}  // namespace orvane::stages
