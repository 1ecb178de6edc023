/*
 * Drives LlmCaller against a scripted model and a manual clock, so retries and their pauses take
 * no real time. A test queues answers or errors, makes a call, then reads what the fixture
 * recorded: requests sent, pauses taken, status lines and log lines. Plain text calls show how
 * network failures are retried and how settings reach the model. JSON calls add a second layer,
 * where an unparsable reply leads to one more request with a format reminder. The debug folder and
 * the log hook are set outside the fixture object, so each test must undo them when it ends.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "stages/llm/llm_call.h"
#include "stages/parse/json_repair.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::stages;

namespace {

// The client's error kind for failures that ComfyUI reports.
class ComfyUIError : public RuntimeError {
 public:
  // The kind is passed as text because callers compare kind() as well as the C++ type.
  explicit ComfyUIError(const std::string& m) : RuntimeError(m, "ComfyUIError") {}
};

// A copy of what one request carried. Callbacks are kept as booleans because function objects
// cannot be compared; the tests only need to know whether one was attached.
struct Call {
  std::string custom, system;
  int max_tokens;
  double temperature;
  std::optional<uint64_t> seed;
  std::optional<int> n_ctx;
  std::optional<std::string> model_key;
  bool has_progress, has_status, has_cancel;
};

// A scripted model: each call takes the next step, which answers or throws.
class LlmCall : public ::testing::Test {
 protected:
  // The model function has to be assigned before the caller is built from it. Both lambdas set up
  // here capture the fixture, so neither may be used after it is gone.
  void SetUp() override {
    set_debug_json_base(dir_);
    fn_ = [this](const LlmRequest& r) -> std::string {
      // An empty key in the request is recorded as nullopt, so tests can tell "no key" from a
      // named one.
      std::optional<std::string> model_key;
      if (!r.model_key.empty()) model_key = r.model_key;
      // Recording comes before the step runs, so an attempt that throws is counted too.
      calls_.push_back({r.custom_prompt, r.system_prompt, r.max_tokens, r.temperature, r.seed,
                        r.n_ctx, model_key, static_cast<bool>(r.on_progress),
                        static_cast<bool>(r.on_status), static_cast<bool>(r.cancel_check)});
      if (r.on_progress) r.on_progress(Json{{"value", 1}, {"max", 2}});
      // Calling front() on an empty deque is undefined, so a call beyond the script becomes an
      // ordinary error.
      if (steps_.empty()) throw RuntimeError("no scripted answer");
      // The step leaves the queue before it runs. If it were popped afterwards, a throwing step
      // would stay in front and be served again on the retry.
      auto step = std::move(steps_.front());
      steps_.pop_front();
      return step();
    };
    // Pauses are noted here instead of being slept through; the expected elapsed times below equal
    // the sum of these pauses.
    clock_.on_pause([this](double s) { sleeps_.push_back(s); });
    caller_ = std::make_unique<LlmCaller>(fn_, clock_);
    // The hook sees all log text, so only lines beginning with "[llm]" are kept. The lock keeps
    // simultaneous writers from corrupting the list.
    set_tee([this](std::string_view text, bool) {
      std::lock_guard<std::mutex> lock(log_mu_);
      if (text.rfind("[llm]", 0) == 0) logs_.emplace_back(text);
    });
  }
  // The log hook goes first because its lambda points into this fixture and must not outlive it.
  void TearDown() override {
    set_tee(nullptr);
    caller_.reset();
    set_debug_json_base(std::nullopt);
  }
  void answer(std::string text) {
    steps_.push_back([text] { return text; });
  }
  // E must be constructible from a string. It is built when the step runs, so the exception keeps
  // its exact type on the way through the caller.
  template <class E>
  void fail(std::string msg) {
    steps_.push_back([msg]() -> std::string { throw E(msg); });
  }
  StatusFn recorder() {
    return [this](const std::string& line) { status_.push_back(line); };
  }

  // Declared ahead of dir_, which is initialised from its path; members are initialised in
  // declaration order.
  testing_support::TempFolder tmp_{"orvane_llm"};
  fs::path dir_ = tmp_.path;
  LlmFn fn_;
  std::unique_ptr<LlmCaller> caller_;
  std::deque<std::function<std::string()>> steps_;
  std::vector<Call> calls_;
  std::vector<double> sleeps_;
  std::vector<std::string> status_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  ManualClock clock_{1000.0};
};

}  // namespace

// One call makes at most three attempts, pausing 2 and then 4 seconds, which gives the 6 seconds
// in the last status. The error that finally escapes keeps its own kind and message.
TEST_F(LlmCall, NetworkFailuresAreRetriedTwiceThenRaisedUnchanged) {
  // Every kind of network failure or stall counts, the HTTP client's own kinds too.
  const std::vector<std::pair<std::string, std::function<std::string()>>> kinds = {
      {"ConnectionError", []() -> std::string { throw ConnectionError("refused"); }},
      {"ConnectionRefusedError", []() -> std::string { throw ConnectionRefusedError("refused"); }},
      {"Timeout", []() -> std::string { throw Timeout("refused"); }},
      {"RequestConnectionError", []() -> std::string { throw RequestConnectionError("refused"); }},
      {"TimeoutError", []() -> std::string { throw TimeoutError("refused"); }},
  };
  for (const auto& [kind, thrower] : kinds) {
    // All records and the clock are reset for each kind, otherwise the counts would add up across
    // the loop.
    calls_.clear(), status_.clear(), sleeps_.clear(), logs_.clear(), clock_.set(1000.0);
    for (int k = 0; k < 3; ++k) steps_.push_back(thrower);
    try {
      caller_->llm("写一个大纲", "你是导演", std::nullopt, std::nullopt, recorder());
      ADD_FAILURE() << kind << ": no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(e.message(), "refused");
    }
    EXPECT_EQ(calls_.size(), 3u) << kind;
    EXPECT_EQ(sleeps_, (std::vector<double>{2, 4})) << kind;
    EXPECT_EQ(status_, (std::vector<std::string>{
                           "📤 提交 LLM 生成...",
                           "⚠️ LLM 网络错误（第1次）: refused，2秒后重试...",
                           "⚠️ LLM 网络错误（第2次）: refused，4秒后重试...",
                           "❌ LLM 网络错误（重试2次后仍失败，耗时6秒）: refused",
                       }))
        << kind;
    EXPECT_EQ(logs_, (std::vector<std::string>{
                         "[llm] 网络错误（尝试1/3）: refused，2秒后重试\n",
                         "[llm] 网络错误（尝试2/3）: refused，4秒后重试\n",
                     }))
        << kind;
  }
}

// The network failure is retried after 2 seconds, then the second error ends the call at once.
// That makes two requests, and the elapsed time shown is that single pause.
TEST_F(LlmCall, OtherFailuresAreNotRetried) {
  fail<ConnectionError>("refused");
  fail<ComfyUIError>("执行失败: node 4");
  try {
    caller_->llm("p", "", std::nullopt, std::nullopt, recorder());
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), "ComfyUIError");
  }
  EXPECT_EQ(calls_.size(), 2u);
  ASSERT_EQ(status_.size(), 3u);
  EXPECT_EQ(status_[2], "❌ LLM 生成失败（耗时 2秒）: 执行失败: node 4");
}

// Two failures use up both retries and the third attempt answers. Each retry still writes its log
// line although nobody listens for statuses.
TEST_F(LlmCall, WithoutStatusCallbackOnlyTheLogIsWritten) {
  fail<TimeoutError>("stalled");
  fail<Timeout>("read timed out");
  answer("好的");
  EXPECT_EQ(caller_->llm("p", "s"), "好的");
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_FALSE(calls_[0].has_status);
  EXPECT_EQ(logs_.size(), 2u);
  EXPECT_TRUE(status_.empty());
}

TEST_F(LlmCall, DefaultsAndArgumentsReachTheClient) {
  answer("生成的文本");
  // No pause happens in this call, so the elapsed time is 0 seconds. The length in the status
  // counts characters: the reply has 5 characters but 15 bytes in UTF-8.
  clock_.set(50.9);
  int progress = 0;
  EXPECT_EQ(caller_->llm("u", "s", std::nullopt, std::nullopt, recorder(),
                 [&](const Json&) { ++progress; }),
            "生成的文本");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].custom, "u");
  EXPECT_EQ(calls_[0].system, "s");
  EXPECT_EQ(calls_[0].max_tokens, 8192);
  EXPECT_DOUBLE_EQ(calls_[0].temperature, 0.8);
  EXPECT_EQ(calls_[0].model_key, std::nullopt);
  EXPECT_FALSE(calls_[0].seed || calls_[0].n_ctx || calls_[0].has_cancel);
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(status_, (std::vector<std::string>{"📤 提交 LLM 生成...",
                                               "📥 LLM 生成完成（耗时 0秒，5 字符）"}));

  // The model key of the run's context fills a missing key; a named key wins.
  const LlmCaller run = caller_->with({std::string("qwen_big"), {}});
  answer("a");
  answer("b");
  // Records accumulate through the test, so this call is index 1 and the one with the explicit key
  // is index 2.
  run.llm("u", "s", 100, 0.2);
  run.llm("u", "s", 100, 0.2, {}, {}, std::string("other"));
  EXPECT_EQ(calls_[1].model_key, std::optional<std::string>("qwen_big"));
  EXPECT_EQ(calls_[1].max_tokens, 100);
  EXPECT_DOUBLE_EQ(calls_[1].temperature, 0.2);
  EXPECT_EQ(calls_[2].model_key, std::optional<std::string>("other"));
  // The caller the run was made from (another project's run) keeps no key.
  answer("c");
  caller_->llm("u", "s");
  EXPECT_EQ(calls_[3].model_key, std::nullopt);
}

// The check captures the flag by reference, so flipping it later changes what the already built
// caller sees.
TEST_F(LlmCall, TheRunsCancelCheckRidesOnEveryCallAndAStopBeforeACallSendsNothing) {
  bool stopped = false;
  const LlmCaller run = caller_->with({std::nullopt, [&] { return stopped; }});
  answer("a");
  run.llm("u", "s");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].has_cancel);
  // A stop between two calls: the next one raises before it reaches the model.
  stopped = true;
  answer("never sent");
  try {
    run.call_json("u", "s", std::nullopt, std::nullopt, recorder());
    ADD_FAILURE() << "expected the cancel";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "任务已被取消");
  }
  // The count is unchanged, which shows the cancel was raised before the model function was
  // entered.
  EXPECT_EQ(calls_.size(), 1u);
  // The caller the run was made from (another project's run) carries none.
  stopped = false;
  answer("b");
  // This call receives "never sent", which is still at the front of the queue because the
  // cancelled call took no step. Only the request record matters here, so the text is ignored.
  caller_->llm("u", "s");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_FALSE(calls_[1].has_cancel);
}

// The code fence around the object is dropped by the parser, so no second request is needed.
TEST_F(LlmCall, JsonParsedAtFirstTryMakesOneCall) {
  answer("```json\n{\"pass\": true, \"issues\": []}\n```");
  Json v = caller_->call_json("review", "sys", 2000, 0.4, recorder(), {}, std::nullopt, "[审核]");
  EXPECT_EQ(v, (Json{{"pass", true}, {"issues", Json::array()}}));
  EXPECT_EQ(calls_.size(), 1u);
  for (const auto& s : status_) EXPECT_EQ(s.find("重试"), std::string::npos) << s;
}

TEST_F(LlmCall, JsonRetryCarriesTheFormatReminder) {
  // The filler pushes the first bracket past character 200, which selects the "not JSON" wording
  // of the hint.
  const std::string prose(300, 'x');
  answer(prose + " {\"a\": [1, }");  // no bracket in the first 200 characters
  answer("[{\"a\": 1}, {\"b\": 2}]");
  Json v = caller_->call_json("给出列表", "系统", std::nullopt, std::nullopt, recorder(), {},
                          std::nullopt, "[资产提示词修订]");
  // A top-level array is accepted, even though the reminder asks for an object.
  EXPECT_EQ(v, (Json{{{"a", 1}}, {{"b", 2}}}));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].custom,
            "给出列表\n\n★★★ 重要提醒 ★★★\n"
            "你之前的输出不是有效的JSON格式。请务必只输出纯JSON，不要输出任何说明文字、Markdown、代码块标记。\n"
            "JSON 必须以 { 开头，以 } 结尾。不要在JSON前后添加任何额外内容。\n");
  EXPECT_EQ(calls_[1].system, "系统\n\n重要：只输出纯JSON，不要输出任何非JSON内容。");
  // With no temperature given, the first request uses 0.8 and the retry is 0.3 lower.
  EXPECT_DOUBLE_EQ(calls_[1].temperature, 0.5);
  EXPECT_EQ(calls_[1].max_tokens, 8192);
  EXPECT_NE(std::find(status_.begin(), status_.end(),
                      "⚠️ [资产提示词修订] 返回内容不是JSON（可能是Markdown文档），自动重试（带格式提醒）..."),
            status_.end());
}

// Both replies fail to parse, so the second failure is raised as ValueError and no third request
// is made.
TEST_F(LlmCall, JsonFailsTwiceWithValueError) {
  answer("");
  answer("仍然没有 JSON");
  try {
    caller_->call_json("p", "", std::nullopt, 1.0, recorder());
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), " JSON解析失败（重试后仍失败）: 未找到 JSON 边界");
  }
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].system, "");  // an empty system prompt stays empty
  EXPECT_DOUBLE_EQ(calls_[1].temperature, 0.7);
  // An empty reply is not "not JSON": the hint names the parse error; an empty label
  // leaves two blanks.
  EXPECT_NE(std::find(status_.begin(), status_.end(),
                      "⚠️  JSON解析失败: 未找到 JSON 边界，自动重试（带格式提醒）..."),
            status_.end());
  EXPECT_EQ(status_.back(), "❌  重试后仍失败: 未找到 JSON 边界");
}

// The values agree with lowering the temperature by 0.3 but not below 0.3: 0.8 gives 0.5, while
// 0.5 gives 0.3 rather than 0.2. A missing temperature counts as 0.8.
TEST_F(LlmCall, RetryTemperatures) {
  const std::pair<std::optional<double>, double> cases[] = {
      {std::nullopt, 0.5}, {0.8, 0.5}, {0.3, 0.3}, {0.5, 0.3}, {1.0, 0.7}};
  for (const auto& [given, want] : cases) {
    calls_.clear();
    answer("no json");
    answer("{}");
    caller_->call_json("p", "s", std::nullopt, given);
    ASSERT_EQ(calls_.size(), 2u);
    // A tolerance is used because such subtractions are not exact in binary. The -1 in the message
    // marks the case without a temperature.
    EXPECT_NEAR(calls_[1].temperature, want, 1e-12) << given.value_or(-1);
  }
}

// Only parse failures become ValueError. Errors from the model leave call_json as they are, in the
// first request and in the retry alike.
TEST_F(LlmCall, ModelErrorsPassThroughTheJsonCallUnchanged) {
  fail<ComfyUIError>("interrupted");
  EXPECT_THROW(
      {
        try {
          caller_->call_json("p", "s");
        } catch (const ValueError&) {
          ADD_FAILURE() << "turned into ValueError";
          throw;
        }
      },
      ComfyUIError);
  answer("not json");
  // The format retry is a full call with its own two network retries, so three failures are needed
  // to make it give up.
  for (int k = 0; k < 3; ++k) fail<ConnectionError>("down");
  EXPECT_THROW(caller_->call_json("p", "s"), ConnectionError);
}

// A caller without a backend can be built and asked whether it is ready; only using it raises.
TEST_F(LlmCall, UnwiredBackendIsAnError) {
  LlmCaller unwired(nullptr);
  EXPECT_FALSE(unwired.ready());
  EXPECT_THROW(unwired.llm("p", "s"), RuntimeError);
}
