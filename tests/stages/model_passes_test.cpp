/*
 * Runs the model review of a stage's result against a scripted model and checks its verdict, its
 * status lines and the request it sends. Scripted steps wait in a queue; the real model call takes
 * one per try, and the fixture records the requests and the retry pauses. A review that cannot be
 * carried out, because the call fails or the prompt is too long, must come back as passed with a
 * note, so that it does not block the stage. The members of the fixture are built in an order that
 * matters, since the reviewer uses the caller and the caller uses the clock.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/stages_fixture.h"

namespace orvane::stages::testing {
namespace {

// The client's error kind for failures that ComfyUI reports.
class EngineFailure : public RuntimeError {
 public:
  // The second argument is the kind under which the failure is reported; the skip note shows it in
  // place of the C++ class name.
  explicit EngineFailure(const std::string& m) : RuntimeError(m, "ComfyUIError") {}
};

// The real model call over a scripted model; waits between retries are recorded, not slept.
class StageReview : public StageTest {
 protected:
  StageReview()
      : caller([this](const LlmRequest& r) { return answer(r); },
               clock) {
    clock.on_pause([this](double s) { sleeps.push_back(s); });
  }

  // The request is recorded before anything can fail, so failed tries count too. The step is
  // copied and removed before it runs: a step that throws is used up, and the next try takes the
  // one behind it.
  std::string answer(const LlmRequest& r) {
    requests.push_back(r);
    if (steps.empty()) throw RuntimeError("no scripted answer");
    auto step = steps.front();
    steps.pop_front();
    return step();
  }
  void reply(const std::string& text) {
    steps.push_back([text] { return text; });
  }
  // Clears the lines but not the requests, so a test that counts requests over several reviews has
  // to allow for the earlier ones.
  Json review(const std::string& stage, const Json& data = {{"title", "雨夜"}}, const LlmContext& call = {}) {
    lines.clear();
    return reviewer.llm_review(stage, data, {{"meta", {{"title", "雨夜"}}}},
                                [this](const std::string& l) { lines.push_back(l); }, call);
  }
  bool has_line(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::deque<std::function<std::string()>> steps;
  std::vector<LlmRequest> requests;
  std::vector<double> sleeps;
  std::vector<std::string> lines;
  // Clock, caller and reviewer must stay in this order: members are built in order of declaration,
  // and each of the later two is given the one before it.
  ManualClock clock;
  LlmCaller caller;
  ModelPasses reviewer{store, caller, ports};
};

TEST_F(StageReview, PassValues) {
  struct Case {
    const char* pass;  // the reply's pass value as JSON text; empty: absent
    bool want;
  };
  // Passing values are true, a number equal to 1, and text that reads "true" or "1" once trimmed
  // and lower-cased. Other numbers, texts and containers fail, as do null and a missing key.
  const std::vector<Case> cases = {
      {"true", true},     {"1", true},       {"1.0", true},    {"\"true\"", true}, {"\" TRUE \"", true},
      {"\"True\"", true}, {"\"1\"", true},   {"false", false}, {"0", false},       {"2", false},
      {"\"false\"", false}, {"\"否\"", false}, {"\"yes\"", false}, {"[1]", false},   {"{\"a\": 1}", false},
      {"null", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    // An empty text leaves the key out altogether, which is a different case from null. The issue
    // and suggestion must survive whatever the verdict is.
    const std::string pass = *c.pass ? std::string("\"pass\": ") + c.pass + ", " : "";
    reply("{" + pass + "\"issues\": [\"节奏拖沓\"], \"suggestions\": [\"压缩第二幕\"]}");
    const Json r = review("outline");
    EXPECT_EQ(r["pass"], c.want);
    EXPECT_EQ(r["issues"], Json({"节奏拖沓"}));
    EXPECT_EQ(r["suggestions"], Json({"压缩第二幕"}));
  }
}

TEST_F(StageReview, ReplyShapes) {
  struct Case {
    const char* name;
    std::string reply;
    Json want;
  };
  // A map without a verdict fails the review, but a reply that is not a map, or holds no JSON,
  // passes it with empty lists. Issues do not overturn an explicit pass, and a fenced block is
  // read like plain JSON.
  const std::vector<Case> cases = {
      {"issues only", "{\"issues\": [\"时长不符\"]}", {{"pass", false}, {"issues", {"时长不符"}}, {"suggestions", Json::array()}}},
      {"pass with issues", "```json\n{\"pass\": true, \"issues\": [\"小问题\"]}\n```",
       {{"pass", true}, {"issues", {"小问题"}}, {"suggestions", Json::array()}}},
      {"array", "[{\"pass\": false}]", passing_review()},
      {"no JSON", "我觉得还不错。", passing_review()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.reply);
    EXPECT_EQ(review("script"), c.want);
    EXPECT_EQ(lines.front(), "🔍 LLM 复核中...");
    EXPECT_FALSE(has_line("⚠️"));
  }
}

TEST_F(StageReview, TheCallItMakes) {
  reply("{\"pass\": true}");
  review("storyboard", {{"shots", {{{"id", "S1"}}}}}, LlmContext{std::string("qwen3-8b"), {}});
  ASSERT_EQ(requests.size(), 1u);
  const LlmRequest& r = requests[0];
  EXPECT_EQ(r.max_tokens, 1024);
  EXPECT_DOUBLE_EQ(r.temperature, 0.3);
  EXPECT_EQ(r.model_key, "qwen3-8b");
  EXPECT_FALSE(r.on_progress);
  // The expected prompts come from the same builder, so this checks that data, upstream and
  // criteria reach the right places and that both values are written in spaced JSON, not the
  // wording of the prompt.
  const PromptPair want = review_prompt("storyboard", "{\"shots\": [{\"id\": \"S1\"}]}",
                                        "{\"meta\": {\"title\": \"雨夜\"}}", REVIEW_CRITERIA["storyboard"]);
  EXPECT_EQ(r.custom_prompt, want.user);
  EXPECT_EQ(r.system_prompt, want.system);
}

// Such stages return the passing record before any status line or model call.
TEST_F(StageReview, StagesWithoutCriteriaAreNotReviewed) {
  for (const char* stage : {"setup", "character_gen", "document"}) {
    EXPECT_EQ(review(stage), passing_review()) << stage;
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_TRUE(requests.empty());
}

TEST_F(StageReview, PromptLengthLimitCountsCharacters) {
  // This must equal the upstream value that review() passes, or the computed base would not match
  // the prompt really sent.
  const Json up = {{"meta", {{"title", "雨夜"}}}};
  // The user prompt for a data text of no characters; each character of it adds one.
  const size_t base = utf8::length(
      review_prompt("outline", "\"\"", dump_stream(up), REVIEW_CRITERIA["outline"]).user);
  // Guards the unsigned subtractions below, which would wrap around for a longer base.
  ASSERT_LT(base, 35000u);
  auto chinese = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "剧";
    return s;
  };

  reply("{\"pass\": false, \"issues\": [\"x\"]}");
  const std::string at_limit = chinese(35000 - base);
  EXPECT_GT(at_limit.size(), 35000u);  // far longer in bytes
  // A skipped review would pass, so the failing verdict shows that the model was asked. Exactly
  // 35000 characters are still allowed, though each one added takes three bytes in UTF-8.
  EXPECT_EQ(review("outline", at_limit)["pass"], false);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(utf8::length(requests[0].custom_prompt), 35000u);

  // One character more skips the review: the request count stays at 1 and the reason goes into the
  // suggestions.
  const Json r = review("outline", chinese(35001 - base));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(r, Json({{"pass", true}, {"issues", Json::array()}, {"suggestions", {"内容过长，LLM复核已跳过"}}}));
  EXPECT_EQ(lines, std::vector<std::string>{"⚠️ 复核内容过长，跳过 LLM 复核，依赖规则校验结果"});
}

TEST_F(StageReview, FailedCallsSkipTheReview) {
  struct Case {
    std::function<std::string()> fail;
    const char* kind;
    size_t calls;  // network failures are retried by the model call
  };
  // The note names the kind of the failure and leaves out its message. A standard exception
  // without a kind of its own appears as "Exception".
  const std::vector<Case> cases = {
      {[]() -> std::string { throw RequestConnectionError("无法连接 http://127.0.0.1:8188"); }, "ConnectionError", 3},
      {[]() -> std::string { throw ConnectionRefusedError("refused"); }, "ConnectionRefusedError", 3},
      {[]() -> std::string { throw Timeout("读取超时"); }, "Timeout", 3},
      {[]() -> std::string { throw TimeoutError("LLM 卡住"); }, "TimeoutError", 3},
      {[]() -> std::string { throw EngineFailure("节点报错"); }, "ComfyUIError", 1},
      {[]() -> std::string { throw std::runtime_error("other"); }, "Exception", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    requests.clear();
    sleeps.clear();
    // Three steps cover the largest number of tries. Failures that are not retried use one, so the
    // rest are cleared before the next case.
    for (int i = 0; i < 3; ++i) steps.push_back(c.fail);
    const Json r = review("video_prompts");
    steps.clear();
    EXPECT_EQ(requests.size(), c.calls);
    EXPECT_EQ(r, Json({{"pass", true}, {"issues", Json::array()}, {"suggestions", {std::string("复核跳过: ") + c.kind}}}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("⚠️ LLM 复核跳过（") + c.kind + "），依赖规则校验结果");
    // The model call's own failure line comes first.
    EXPECT_EQ(lines[lines.size() - 2].rfind("❌ LLM", 0), 0u) << lines[lines.size() - 2];
    // Three tries have two pauses between them, 2 and then 4 seconds, and none follows the last
    // try.
    EXPECT_EQ(sleeps, c.calls > 1 ? std::vector<double>({2, 4}) : std::vector<double>());
  }
}

TEST_F(StageReview, RecordsShareNothing) {
  // Changing one returned record must not show in the next one, which would happen if the passing
  // record were handed out from shared storage.
  Json first = review("setup");
  first["issues"].push_back("changed");
  first["suggestions"].push_back("changed");
  EXPECT_EQ(review("setup"), passing_review());
  EXPECT_EQ(passing_review(), Json({{"pass", true}, {"issues", Json::array()}, {"suggestions", Json::array()}}));
}

}  // namespace
}  // namespace orvane::stages::testing
