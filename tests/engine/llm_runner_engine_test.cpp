// Language-model calls on the engine stand-in serving either generation of the llama-cpp
// pack: the workflow fitted to the advertised node definitions (names, defaults, bounds),
// and the refusal before anything is queued when the engine lacks what the call needs.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/fs.h"
#include "engine/llm_models.h"
#include "engine/llm_runner.h"
#include "engine_fixture.h"
#include "log_capture.h"

namespace orvane::engine {
namespace {

using testing_support::LogCapture;

struct Generation {
  const char* name;
  fake::LlamaPack pack;
  const char* model_link;   // the instruct node's link to the loader
  const char* mmproj;       // the loader's projector input
  const char* presence;     // the parameters node's presence penalty
};

const Generation kGenerations[] = {
    {"today's pack", fake::LlamaPack::Current, "llama_model", "mmproj", "present_penalty"},
    {"November 2025 pack", fake::LlamaPack::November2025, "llmamodel", "mmproj_model", "presence_penalty"},
};

class LlmOnEngine : public testing_support::EngineClientTest {
 protected:
  // The nodes of the one workflow the engine received, by class.
  Json submitted(const std::string& cls) {
    Json found;
    size_t posts = 0;
    for (const auto& r : engine->requests_to("/prompt")) {
      if (r.method != "POST") continue;
      ++posts;
      const Json body = r.json();
      for (const auto& [id, node] : body["prompt"].items())
        if (node["class_type"] == cls) found = node["inputs"];
    }
    EXPECT_EQ(posts, 1u);
    return found;
  }
  std::string picture() {
    const auto p = dir / "photo.png";
    cv::imwrite(p.string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 200, 90)));
    return path_str(p);
  }
  LlmRunner llm{*client};
};

TEST_F(LlmOnEngine, TextAndVisionCallsAreAcceptedByBothPackGenerations) {
  for (const auto& g : kGenerations) {
    SCOPED_TRACE(g.name);
    engine->set_llama_pack(g.pack);
    client->forget_catalogue();  // an engine of the other pack
    engine->set_llm_answer("  好的  ");

    engine->clear_requests();
    LogCapture log;
    LlmRequest text;
    text.custom_prompt = "写一段大纲";
    text.max_tokens = 8192;
    EXPECT_EQ(llm.run_llm(text), "好的");
    const Json params = submitted("llama_cpp_parameters");
    EXPECT_EQ(params["max_tokens"], 4096);
    EXPECT_TRUE(params.contains(g.presence)) << params.dump();
    const Json loader = submitted("llama_cpp_model_loader");
    EXPECT_EQ(loader[g.mmproj], LLM_MMPROJ);
    EXPECT_EQ(submitted("llama_cpp_instruct_adv")[g.model_link], Json::array({"1", 0}));
    EXPECT_EQ(log.with("max_tokens = 8192").size(), 1u) << log.text();
    EXPECT_EQ(log.with("改用 4096").size(), 1u) << log.text();

    engine->clear_requests();
    LlmVisionArgs vision;
    vision.max_tokens = 8192;
    EXPECT_EQ(llm.run_llm_vision(picture(), "图里是谁", vision), "好的");
    const Json instruct = submitted("llama_cpp_instruct_adv");
    EXPECT_EQ(instruct["max_frames"], 2);
    EXPECT_EQ(instruct["images"], Json::array({"3", 0}));
    EXPECT_EQ(submitted("llama_cpp_parameters")["max_tokens"], 4096);
  }
}

TEST_F(LlmOnEngine, InputsTheEngineDoesNotListAreLeftOutAndRequiredOnesGetItsDefaults) {
  LogCapture log;
  llm.run_llm("x");
  const Json loader = submitted("llama_cpp_model_loader");
  for (const char* gone : {"mmproj_model", "model_type", "think_mode", "n_gpu_layers", "keep_model_loaded"})
    EXPECT_FALSE(loader.contains(gone)) << gone;
  EXPECT_EQ(loader["chat_handler"], LLM_MODEL_TYPE);
  EXPECT_EQ(loader["vram_limit"], -1);
  EXPECT_EQ(loader["load_mtp"], false);
  const Json instruct = submitted("llama_cpp_instruct_adv");
  EXPECT_FALSE(instruct.contains("video_input"));
  EXPECT_EQ(instruct["inference_mode"], "one by one");
  EXPECT_EQ(instruct["max_size"], 256);
  EXPECT_EQ(submitted("llama_cpp_parameters")["state_uid"], -1);
  EXPECT_EQ(log.with("缺少 vram_limit，按引擎默认值 -1 填入").size(), 1u) << log.text();
}

TEST_F(LlmOnEngine, AnEngineWithoutTheNodesOrWithUnknownInputsRefusesBeforeQueueing) {
  struct Case {
    const char* what;
    std::string cls, definition, message;
  } cases[] = {
      {"no language-model nodes", "llama_cpp_model_loader", "",
       "语言模型节点与引擎不符—节点1(llama_cpp_model_loader)缺少:[节点未注册]"},
      {"a generation with other required inputs", "llama_cpp_instruct_adv",
       R"({"input": {"required": {"model_in": ["LLAMACPPMODEL"], "prompt": ["STRING", {"multiline": true}],
           "seed": ["INT", {"default": 0}]}}, "output": ["STRING"]})",
       "语言模型节点与引擎不符—节点3(llama_cpp_instruct_adv)缺少:model_in,prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine->clear_http_faults();
    engine->forget_descriptions();
    client->forget_catalogue();  // an engine of other nodes
    engine->clear_requests();
    testing_support::describe_class(*engine, c.cls, c.definition.empty() ? "{}" : "{\"" + c.cls + "\": " + c.definition + "}");
    try {
      llm.run_llm("x");
      ADD_FAILURE() << "no refusal";
    } catch (const ComfyUIError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(engine->requests_to("/prompt").empty());
    EXPECT_TRUE(engine->llm_calls().empty());
  }
}

}  // namespace
}  // namespace orvane::engine
