#include "engine/flux2_translation.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "log_capture.h"

using namespace orvane::engine;

namespace orvane {
namespace {

using testing_support::LogCapture;

struct Model {
  std::vector<std::string> answers;
  bool fail = false;
  std::vector<std::string> prompts, systems;
  std::vector<std::pair<int, double>> settings;
  LlmFn fn() {
    return [this](const LlmRequest& r) {
      prompts.push_back(r.custom_prompt);
      systems.push_back(r.system_prompt);
      settings.push_back({r.max_tokens, r.temperature});
      if (fail) throw ConnectionError("ComfyUI 未在线");
      std::string a = answers.empty() ? "" : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return a;
    };
  }
};

TEST(Flux2Translation, NothingToTranslate) {
  Model m;
  Flux2Translator t(m.fn());
  std::vector<std::string> status;
  auto rec = [&](const std::string& s) { status.push_back(s); };
  for (const char* p : {"", "   \u3000\n", "cinematic shot, 35mm, f/1.8", "こんにちは"}) EXPECT_EQ(t.translate(p, rec), p);
  EXPECT_TRUE(m.prompts.empty());
  EXPECT_TRUE(status.empty());
}

TEST(Flux2Translation, TranslatesOnceThenHitsTheCache) {
  Model m;
  m.answers = {"  \"A cat on a red sofa,\nwarm light\"  "};
  Flux2Translator t(m.fn());
  std::vector<std::string> status;
  auto rec = [&](const std::string& s) { status.push_back(s); };
  LogCapture log;
  EXPECT_EQ(t.translate("一只猫，红色沙发", rec), "A cat on a red sofa, warm light");
  EXPECT_EQ(t.translate("一只猫，红色沙发", rec), "A cat on a red sofa, warm light");
  ASSERT_EQ(m.prompts.size(), 1u);
  EXPECT_EQ(m.prompts[0], "请翻译为英文: 一只猫，红色沙发");
  EXPECT_EQ(m.systems[0], Flux2Translator::SYSTEM_PROMPT);
  EXPECT_EQ(m.settings[0], (std::pair<int, double>{512, 0.3}));
  EXPECT_EQ(status, (std::vector<std::string>{"🔄 Flux2提示词翻译中→英（调用LLM）...", "✅ Flux2提示词翻译完成（31字符）",
                                              "🔄 Flux2提示词翻译（命中缓存）"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[comfyui] Flux2提示词翻译:", "  中文: 一只猫，红色沙发",
                                                   "  英文: A cat on a red sofa, warm light"}));
  auto cache = t.cache_snapshot();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->first, md5_hex("一只猫，红色沙发"));
  // A trailing space is another prompt.
  m.answers = {"A cat"};
  EXPECT_EQ(t.translate("一只猫，红色沙发 ", rec), "A cat");
  EXPECT_EQ(m.prompts.size(), 2u);
}

TEST(Flux2Translation, EmptyAnswerOrFailureKeepsTheChineseAndCachesNothing) {
  Model m;
  m.answers = {" \"' '\" "};
  Flux2Translator t(m.fn());
  std::vector<std::string> status;
  auto rec = [&](const std::string& s) { status.push_back(s); };
  EXPECT_EQ(t.translate("雨夜街头", rec), "雨夜街头");
  EXPECT_EQ(status.back(), "⚠️ Flux2提示词翻译返回空，降级使用原始中文");
  m.fail = true;
  LogCapture log;
  EXPECT_EQ(t.translate("雨夜街头", rec), "雨夜街头");
  EXPECT_EQ(status.back(), "⚠️ Flux2提示词翻译失败: ComfyUI 未在线，降级使用原始中文");
  EXPECT_TRUE(log.has("[comfyui] Flux2提示词翻译失败: ComfyUI 未在线，降级使用原始中文"));
  EXPECT_TRUE(t.cache_snapshot().empty());
  EXPECT_EQ(m.prompts.size(), 2u);
}

TEST(Flux2Translation, LongTextsAreCutInTheLog) {
  Model m;
  std::string chinese;
  for (int i = 0; i < 81; ++i) chinese += "猫";
  m.answers = {std::string(81, 'a')};
  Flux2Translator t(m.fn());
  LogCapture log;
  t.translate(chinese);
  std::string head80;
  for (int i = 0; i < 80; ++i) head80 += "猫";
  EXPECT_TRUE(log.has("  中文: " + head80 + "..."));
  EXPECT_TRUE(log.has("  英文: " + std::string(80, 'a') + "..."));
}

TEST(Flux2Translation, Md5) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace orvane
