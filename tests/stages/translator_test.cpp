/*
 * Checks how Translator turns Chinese text into English, with a scripted local model and a
 * scripted language model behind it. The fixture hands out callbacks that record what they receive
 * and answer from fields a test may change between calls. The tests follow the text from the
 * detection of Chinese, through loading and running the local model on tagged text, to the
 * language model as fallback and finally to the unchanged input. The recorded calls and the
 * captured log then show which of these steps ran.
 */
#include "stages/llm/translator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "log_capture.h"
#include "test_util.h"

namespace orvane::stages {
namespace {

namespace sfs = std::filesystem;

struct LlmCall {
  std::string prompt, system;
  int max_tokens;
  double temperature;
};

// A local model that records what it was given and answers from a script. The translator
// calls it outside its lock, so concurrent calls must be safe here too.
class ScriptedModel : public LocalMtModel {
 public:
  std::function<std::string(const std::string&)> answer;
  std::vector<std::string> seen;
  // The text is recorded before `answer` runs, so a throwing answer still leaves its entry in
  // `seen`. The lock is held during the answer too, which lets a script keep plain state such as a
  // counter. A test that reaches this method must set `answer` first, because calling an empty
  // std::function throws.
  std::string translate(const std::string& text) override {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(text);
    return answer(text);
  }

 private:
  std::mutex lock;
};

class TranslatorTest : public ::testing::Test {
 protected:
  // The callback reads `reply` and `llm_error` when it is called, not when it is made, so a test
  // may change them after building the Translator. It captures the fixture by pointer. A call is
  // recorded before the error is thrown, so failed calls count as well.
  LlmFn llm() {
    return [this](const LlmRequest& r) {
      std::lock_guard<std::mutex> lock(calls_lock);
      calls.push_back({r.custom_prompt, r.system_prompt, r.max_tokens, r.temperature});
      if (llm_error) throw ConnectionError("ComfyUI 未在线");
      return reply;
    };
  }
  // The source is noted before `load_error` is looked at, so `sources` counts attempts and not
  // successes. The return type is spelled out because the lambda returns a ScriptedModel pointer
  // that has to convert to the base type.
  LocalMtLoader loader() {
    return [this](const std::string& source) -> std::shared_ptr<LocalMtModel> {
      std::lock_guard<std::mutex> lock(calls_lock);
      sources.push_back(source);
      if (load_error) throw FileNotFoundError("no such model");
      return model;
    };
  }
  std::string printed() { return capture.text(); }

  testing_support::LogCapture capture;
  std::mutex calls_lock;
  std::vector<LlmCall> calls;
  std::vector<std::string> sources;
  std::string reply = "A girl in the rain";
  bool llm_error = false;
  bool load_error = false;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
};

TEST_F(TranslatorTest, TextWithoutChineseIsReturnedUntouched) {
  Translator t(llm(), loader());
  // Empty text, Chinese punctuation, katakana and Hangul all lie outside the range that counts as
  // Chinese, so neither callback is reached.
  for (const char* s : {"", "A girl, no text", "，。！？「」", "カタカナ 한국어"})
    EXPECT_EQ(t.translate_zh_to_en(s), s);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(sources.empty());
  // The availability has three states: no value until a load was tried, then true or false.
  EXPECT_FALSE(t.opus_mt_available().has_value());
}

TEST(TranslatorChinese, RangeBoundsCount) {
  // 一 is U+4E00, so the two positive cases sit on the first and last code points of the range, and
  // the negative case uses the neighbours just outside it.
  EXPECT_TRUE(has_chinese("a一b"));
  EXPECT_TRUE(has_chinese("\u9fff"));
  EXPECT_FALSE(has_chinese("\u4dff\ua000"));
  EXPECT_FALSE(has_chinese(""));
}

TEST_F(TranslatorTest, WithoutLocalRuntimeTheLanguageModelTranslates) {
  Translator t(llm());
  EXPECT_EQ(t.translate_zh_to_en("雨中的女孩"), "A girl in the rain");
  EXPECT_EQ(t.translate_zh_to_en("雨中的女孩"), "A girl in the rain");
  // Two calls for the same text reach the model twice, so translations are not cached.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].prompt, "雨中的女孩");
  EXPECT_EQ(calls[0].system, TRANSLATOR_SYSTEM_PROMPT);
  EXPECT_EQ(calls[0].max_tokens, 512);
  EXPECT_DOUBLE_EQ(calls[0].temperature, 0.3);
  // An empty optional does not equal false, so this also proves that the missing runtime was
  // noticed and remembered.
  EXPECT_EQ(t.opus_mt_available(), false);
  std::string log = printed();
  // The missing runtime is reported once, not on every call.
  const std::string failed = "[translator] opus-mt模型加载失败，将使用LLM翻译回退: ";
  size_t first = log.find(failed);
  ASSERT_NE(first, std::string::npos);
  // The second search starts behind the first hit, so finding nothing means the message occurs
  // exactly once.
  EXPECT_EQ(log.find(failed, first + failed.size()), std::string::npos);
  EXPECT_NE(log.find("[translator] LLM翻译: 雨中的女孩... → A girl in the rain..."),
            std::string::npos);
}

struct ReplyCase {
  std::string reply;
  std::string expected;
};

// Whitespace goes first, then double quotes at both ends, then apostrophes, each in a single pass.
// In the last case the double-quote pass removes only the closing mark, since the text begins with
// an apostrophe. The apostrophe pass then bares the inner double quote, which stays.
TEST_F(TranslatorTest, ReplyLosesSurroundingQuotes) {
  const std::vector<ReplyCase> cases = {
      {"  \"A girl\"\n", "A girl"},
      {"'A girl'", "A girl"},
      {"\"'A girl'\"", "A girl"},
      {"\"A 'quiet' girl\"", "A 'quiet' girl"},
      {"''\"A girl\"", "\"A girl"},  // double quotes first, then apostrophes
  };
  Translator t(llm());
  for (const auto& c : cases) {
    reply = c.reply;
    EXPECT_EQ(t.translate_zh_to_en("女孩"), c.expected) << c.reply;
  }
}

TEST_F(TranslatorTest, EmptyReplyKeepsTheInput) {
  Translator t(llm());
  // Each of these replies is empty once whitespace and quotes are stripped, and the input is
  // returned in place of an empty prompt.
  for (const char* r : {"", "  \n", "\"\"", "''"}) {
    reply = r;
    EXPECT_EQ(t.translate_zh_to_en("一个女孩"), "一个女孩") << r;
  }
  EXPECT_NE(printed().find("[translator] LLM翻译结果为空，保留原文: 一个女孩..."), std::string::npos);
}

TEST_F(TranslatorTest, FailedLanguageModelKeepsTheInput) {
  llm_error = true;
  Translator t(llm());
  // With no loader and a failing language model no step is left, so the input comes back with its
  // line break intact.
  EXPECT_EQ(t.translate_zh_to_en("一个女孩\n电影感"), "一个女孩\n电影感");
  EXPECT_NE(printed().find("[translator] LLM翻译也失败: ComfyUI 未在线"), std::string::npos);
}

TEST_F(TranslatorTest, LocalModelSeesProtectedEnglishAndRestoresIt) {
  model->answer = [](const std::string&) { return "A girl,  TAG 0  cinematic\n"; };
  Translator t(llm(), loader());
  EXPECT_EQ(t.translate_zh_to_en("一个女孩, no text, no words, 电影感"),
            "A girl, no text, no words, cinematic");
  ASSERT_EQ(model->seen.size(), 1u);
  // The whole English run "no text, no words, " becomes one tag, including its trailing comma and
  // space, while the comma before it stays with the Chinese part. The scripted answer returns the
  // tag as "TAG 0" without underscores, and it is still recognised.
  EXPECT_EQ(model->seen[0], "一个女孩, __TAG0__电影感");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(t.opus_mt_available(), true);
  EXPECT_NE(printed().find("[translator] 翻译模型加载完成（CPU模式）"), std::string::npos);
  EXPECT_NE(printed().find("[translator] opus-mt翻译: 一个女孩, no text, no words, 电影感... → "),
            std::string::npos);
}

// Eleven words are needed to reach a tag with two digits. Replacing "TAG 1" as plain text would
// also hit the start of "TAG 10" and yield "bravo0" where "kilo" belongs.
TEST_F(TranslatorTest, RestoringReplacesWholeTagsOnly) {
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                          "golf", "hotel", "india", "juliet", "kilo"};
  std::string in, want;
  // The Chinese character before each word keeps the English runs apart, so every word gets its
  // own tag, numbered 0 to 10.
  for (const auto& w : words) in += "甲" + w;
  model->answer = [&](const std::string& protected_text) {
    // The model keeps one tag in each written form, the last one after "TAG 1".
    EXPECT_NE(protected_text.find("__TAG10__"), std::string::npos);
    std::string out = "__TAG0__";
    for (int i = 1; i < 10; ++i) out += " TAG " + std::to_string(i);
    return out + " TAG 10";
  };
  for (size_t i = 0; i < words.size(); ++i) want += (i ? " " : "") + words[i];
  Translator t(llm(), loader());
  EXPECT_EQ(t.translate_zh_to_en(in), want);
}

TEST_F(TranslatorTest, LocalResultIsOneLine) {
  model->answer = [](const std::string&) { return "  A girl\n\nin the\train  "; };
  Translator t(llm(), loader());
  EXPECT_EQ(t.translate_zh_to_en("雨中\n\n女孩"), "A girl in the rain");
}

TEST_F(TranslatorTest, FailedLoadIsNotTriedAgain) {
  load_error = true;
  Translator t(llm(), loader());
  EXPECT_EQ(t.translate_zh_to_en("女孩"), "A girl in the rain");
  EXPECT_EQ(t.translate_zh_to_en("女孩"), "A girl in the rain");
  // One load attempt against two language model calls shows that a failed load is remembered.
  EXPECT_EQ(sources.size(), 1u);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(t.opus_mt_available(), false);
  EXPECT_NE(printed().find("[translator] opus-mt模型加载失败，将使用LLM翻译回退: no such model"),
            std::string::npos);
}

TEST_F(TranslatorTest, FailedLocalTranslationFallsBackForThatCallOnly) {
  int n = 0;
  model->answer = [&](const std::string&) -> std::string {
    // Only the first call throws. The load itself succeeded, so the model stays available and the
    // second call uses it without loading again.
    if (n++ == 0) throw RuntimeError("out of memory");
    return "A girl";
  };
  Translator t(llm(), loader());
  EXPECT_EQ(t.translate_zh_to_en("女孩"), "A girl in the rain");
  EXPECT_NE(printed().find("[translator] opus-mt翻译失败，切换到LLM翻译: out of memory"),
            std::string::npos);
  EXPECT_EQ(t.opus_mt_available(), true);
  EXPECT_EQ(t.translate_zh_to_en("女孩"), "A girl");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(sources.size(), 1u);
}

TEST_F(TranslatorTest, LocalFolderIsPreferredWhenItExists) {
  model->answer = [](const std::string&) { return "x"; };
  testing_support::TempFolder tmp{"translator_test"};
  const sfs::path dir = tmp.path;
  // The folder is left empty, so its existence alone decides which source the loader gets.
  sfs::create_directories(dir / "opus-mt-zh-en");
  {
    Translator t(llm(), loader(), dir / "opus-mt-zh-en");
    t.translate_zh_to_en("女孩");
  }
  {
    Translator t(llm(), loader(), dir / "missing");
    t.translate_zh_to_en("女孩");
  }
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], (dir / "opus-mt-zh-en").string());
  EXPECT_EQ(sources[1], "Helsinki-NLP/opus-mt-zh-en");
  EXPECT_NE(printed().find("[translator] 加载翻译模型: Helsinki-NLP/opus-mt-zh-en"),
            std::string::npos);
}

TEST_F(TranslatorTest, ConcurrentCallsLoadOnce) {
  model->answer = [](const std::string&) { return "A girl"; };
  LocalMtLoader slow = [this](const std::string& s) -> std::shared_ptr<LocalMtModel> {
    // The sleep keeps the load open long enough for other threads to arrive during it. It comes
    // before the lock so that language model calls, which need the same mutex, are not held up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(calls_lock);
    sources.push_back(s);
    return model;
  };
  Translator t(llm(), slow);
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so each thread writes its own element
  // and nothing reallocates.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = t.translate_zh_to_en("女孩"); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(sources.size(), 1u);
  // Either answer is accepted, because a thread may be served by the fallback while another one is
  // loading.
  for (const auto& r : results) EXPECT_TRUE(r == "A girl" || r == "A girl in the rain") << r;
}

}  // namespace
}  // namespace orvane::stages
