#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/llm_models.h"

namespace orvane::engine {
namespace {

TEST(LlmModels, TableInOrderWithTheDefault) {
  std::vector<std::string> models;
  for (auto it = LLM_MODELS.begin(); it != LLM_MODELS.end(); ++it) models.push_back(it.key());
  EXPECT_EQ(models, (std::vector<std::string>{"vl_abliterated_8b_q8", "vl_abliterated_8b_q4"}));
  EXPECT_EQ(LLM_MODELS[DEFAULT_LLM_MODEL_KEY]["model"], LLM_MODEL);
  EXPECT_EQ(LLM_MODELS["vl_abliterated_8b_q4"]["mmproj"], LLM_MMPROJ);
  EXPECT_EQ(LLM_MODELS["vl_abliterated_8b_q4"]["label"], "Qwen3-VL-8B 无限制版 (Q4_K_M·视觉·速度优先)");
}

}  // namespace
}  // namespace orvane::engine
