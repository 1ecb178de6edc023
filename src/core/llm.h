// The model-call request: what the stage code, the translators and the tools ask of the
// language model, and the one function shape that answers it. The engine supplies the
// function (the model runs as a workflow inside ComfyUI); callers hold an LlmFn only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/callbacks.h"

namespace orvane {

struct LlmRequest {
  std::string custom_prompt;
  std::string system_prompt;
  int max_tokens = 4096;
  double temperature = 0.8;
  std::optional<uint64_t> seed;
  std::optional<int> n_ctx;
  ProgressFn on_progress;
  StatusFn on_status;
  std::string model_key;  // empty: the configured default
  CancelFn cancel_check;
  // Receives the prompt id before the call goes out to the engine (again when it is renamed).
  std::function<void(const std::string& prompt_id)> on_submitted;
};

// Returns the generated text, stripped; throws the engine's failures.
using LlmFn = std::function<std::string(const LlmRequest&)>;

}  // namespace orvane
