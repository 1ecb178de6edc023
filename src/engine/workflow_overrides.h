// Writing one generation request into an API-format workflow before it is queued:
// prompts (found by walking back from the samplers), seed and sampler settings,
// lengths, input images, LTX and H3 settings, reference images and output sizes.
// The workflow is changed in place and returned; nothing is caught inside.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::engine {

struct OverrideHooks {
  // Sends a local image to the engine (overwriting) and gives the stored name.
  std::function<std::string(const std::string& path)> upload;
  // The Flux2 translation of a prompt (the prompt itself when there is none).
  std::function<std::string(const std::string& prompt)> translate;
  // A seed in 0..4294967295; empty: the OS random source.
  std::function<uint32_t()> random_seed;
};

// Text encoder class -> its text input.
extern const std::vector<std::pair<std::string, std::string>> PROMPT_ENCODER_FIELDS;

// The walk from a node reached through `output_index` back to a text encoder; none
// when no encoder lies behind it.
std::optional<std::string> trace_to_clip_text(const Json& api_workflow, const std::string& nid,
                                               const Json& output_index = nullptr);

Json& apply_overrides(Json& api_workflow, const Json& payload, const OverrideHooks& hooks);

// Tests the overrides branch on.
bool is_prompt_encoder(const Json& node);
// Lower-cased prompt text of an encoder node (`text`, else `positive`, else "").
std::string prompt_encoder_text(const Json& node);
bool is_positive_prompt_hint(const std::string& lowered_text);
bool is_negative_prompt_hint(const std::string& lowered_text);
bool is_h3_workflow(const Json& api_workflow);
bool has_ltx_params(const Json& payload);
bool has_h3_params(const Json& api_workflow, const Json& payload);

}  // namespace orvane::engine
