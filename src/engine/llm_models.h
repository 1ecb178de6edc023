// The language models the engine's model node can load: the default one and the table of
// choices by key.
#pragma once

#include "base/json.h"

namespace orvane::engine {

inline constexpr const char* LLM_MODEL = "Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf";
inline constexpr const char* LLM_MMPROJ = "Qwen3-VL-8B-Instruct-abliterated-v2.0.mmproj-Q8_0.gguf";
inline constexpr const char* LLM_MODEL_TYPE = "Qwen3-VL";
// key -> {label, model, mmproj, model_type}, in table order.
extern const Json LLM_MODELS;
inline constexpr const char* DEFAULT_LLM_MODEL_KEY = "vl_abliterated_8b_q8";

}  // namespace orvane::engine
