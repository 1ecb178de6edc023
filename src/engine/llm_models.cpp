/*
 * Builds the model table once during static initialisation; its two entries share one mmproj file
 * and model type, differing only in label and model file.
 */
#include "engine/llm_models.h"

namespace orvane::engine {

namespace {

Json model_entry(const char* label, const char* model) {
  return Json{{"label", label},
              {"model", model},
              {"mmproj", "Qwen3-VL-8B-Instruct-abliterated-v2.0.mmproj-Q8_0.gguf"},
              {"model_type", "Qwen3-VL"}};
}

Json make_llm_models() {
  Json t = Json::object();
  // This key must stay equal to DEFAULT_LLM_MODEL_KEY for the default to be found.
  t["vl_abliterated_8b_q8"] = model_entry("Qwen3-VL-8B 无限制版 (Q8_0·视觉·精度优先)",
                                          "Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf");
  t["vl_abliterated_8b_q4"] = model_entry("Qwen3-VL-8B 无限制版 (Q4_K_M·视觉·速度优先)",
                                          "Qwen3-VL-8B-Instruct-abliterated-v2.0.Q4_K_M.gguf");
  return t;
}

}  // namespace

const Json LLM_MODELS = make_llm_models();

}  // namespace orvane::engine
