// The model passes beside a stage's build: the review of a draft, the script written in
// groups of scenes, and the rewrite of asset prompts by an instruction. No state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "stages/llm/llm_call.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

class ModelPasses {
 public:
  explicit ModelPasses(StageRunner& runner);

  Json llm_review(const std::string& stage, const Json& data, const Json& up, const StatusFn& on_status,
                  const LlmContext& call);
  Json run_script_segmented(const std::string& pid, const Json& up, const StatusFn& on_status,
                            const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                            const Json& tmpl, const LlmContext& call) const;
  int64_t revise_asset_prompts_with_instruction(const std::string& pid, const std::string& kind,
                                                const std::string& instruction,
                                                const std::vector<std::string>& asset_ids,
                                                const StatusFn& on_status, const LlmContext& call);

 private:
  StageServices& s_;
};

}  // namespace orvane::stages
