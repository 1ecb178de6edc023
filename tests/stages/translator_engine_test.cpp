// Translation through the engine client against the engine stand-in.
#include <gtest/gtest.h>

#include <memory>

#include "engine/llm_runner.h"
#include "engine_fixture.h"
#include "stages/llm/translator.h"

using namespace orvane::engine;

namespace orvane::stages {
namespace {

// Runs the translator over a real LlmRunner and the engine client of the base fixture. Each object
// uses the one made before it, so they are built from the client outwards and released in reverse.
// With an empty loader and a folder that does not exist there is no local model, which sends every
// translation here through the engine.
class TranslatorEngine : public testing_support::EngineClientTest {
 protected:
  void SetUp() override {
    llm = std::make_unique<LlmRunner>(*client);
    translator = std::make_unique<Translator>(llm->fn(), LocalMtLoader{}, dir / "no-model-here");
  }
  void TearDown() override {
    translator.reset();
    llm.reset();
  }

  std::unique_ptr<LlmRunner> llm;
  std::unique_ptr<Translator> translator;
};

TEST_F(TranslatorEngine, ScriptedAnswerComesBackWithoutQuotes) {
  engine->set_llm_answer("  \"A girl standing in the rain\"\n");
  EXPECT_EQ(translator->translate_zh_to_en("雨中站着的女孩"), "A girl standing in the rain");
  auto calls = engine->llm_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].custom_prompt, "雨中站着的女孩");
  EXPECT_EQ(calls[0].system_prompt, TRANSLATOR_SYSTEM_PROMPT);
  // Keeps the last workflow posted, passing over other methods on the same path, so that the
  // limits sent with the request can be checked.
  Json wf;
  for (const auto& r : engine->requests_to("/prompt"))
    if (r.method == "POST") wf = r.json()["prompt"];
  ASSERT_TRUE(wf.is_object());
  EXPECT_EQ(wf["2"]["inputs"]["max_tokens"], 512);
  EXPECT_DOUBLE_EQ(wf["2"]["inputs"]["temperature"].get<double>(), 0.3);
}

TEST_F(TranslatorEngine, EmptyAnswerKeepsTheChineseText) {
  engine->set_llm_answer(" \n");
  EXPECT_EQ(translator->translate_zh_to_en("雨中的女孩，电影感"), "雨中的女孩，电影感");
  // One call shows that a blank answer is not asked for again; the input is returned instead.
  EXPECT_EQ(engine->llm_calls().size(), 1u);
}

TEST_F(TranslatorEngine, EnglishPhrasesReachTheModelAsWritten) {
  // Without a local model nothing is swapped for tags: the model sees the text as it is.
  engine->set_llm_answer("A girl, no text, no words, cinematic");
  const std::string in = "一个女孩, no text, no words, 电影感 TAG 1";
  EXPECT_EQ(translator->translate_zh_to_en(in), "A girl, no text, no words, cinematic");
  ASSERT_EQ(engine->llm_calls().size(), 1u);
  EXPECT_EQ(engine->llm_calls()[0].custom_prompt, in);
  EXPECT_EQ(translator->opus_mt_available(), false);
}

TEST_F(TranslatorEngine, RejectedSubmissionKeepsTheText) {
  // The engine refuses the submission, so no model call is recorded, and the translator returns
  // its input without throwing.
  fake::HttpFault f;
  f.method = "POST";
  f.path = "/prompt";
  f.status = 500;
  f.body = "{\"error\": \"boom\"}";
  f.content_type = "application/json";
  engine->add_http_fault(f);
  EXPECT_EQ(translator->translate_zh_to_en("女孩"), "女孩");
  EXPECT_TRUE(engine->llm_calls().empty());
}

}  // namespace
}  // namespace orvane::stages
