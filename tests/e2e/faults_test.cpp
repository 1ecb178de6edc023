// The main road with faults, through the web API of the real program: the model answering
// garbage, the engine answering 500, dropping its socket mid-run, going silent and restarting.
// Each run ends in a result or a clean Chinese error in the stream, never a stage left busy,
// and the next run of the stage succeeds.
#include <gtest/gtest.h>

#include <future>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::string kIdea = "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信";

bool has_cjk(const std::string& text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xE4 && c <= 0xE9) return true;  // lead bytes of the common CJK block
  }
  return false;
}

class Faults : public StackTest {
 protected:
  bool start(Stack::Options o) {
    if (!start_stack(o)) return false;
    const Reply r = stack->post("/api/project", Json{{"idea", kIdea}, {"target_sec", 36}, {"episodes", 1}});
    pid = jstr(r.body, "project_id");
    if (!pid.empty()) stack->step_mode(pid);
    return !pid.empty();
  }

  std::string status_of(const std::string& stage) {
    return jstr(jget(stack->get("/api/project/" + pid).body, "stage_status"), stage);
  }
  Stream run(const std::string& stage) { return stack->stream("/api/project/" + pid + "/run/" + stage, 240s); }

  // The stream ended with one done, after a result or a Chinese error; the stage is not busy.
  void expect_clean_end(const Stream& s, const std::string& stage) {
    EXPECT_TRUE(s.ended) << lines_of(s);
    EXPECT_EQ(s.last_type(), "done") << lines_of(s);
    const Json error = s.first("error");
    EXPECT_TRUE(!s.first("result").is_null() || has_cjk(jstr(error, "message"))) << lines_of(s);
    const std::string st = status_of(stage);
    EXPECT_TRUE(st == "pending" || st == "awaiting_confirm" || st == "confirmed") << st;
  }
  void expect_result(const Stream& s) {
    EXPECT_FALSE(s.first("result").is_null()) << lines_of(s);
    EXPECT_EQ(jget(jget(s.first("result"), "data"), "ok"), true) << lines_of(s);
  }

  // The character sheets (not their cut views).
  Json sheets() {
    Json out = Json::array();
    const Json grouped = stack->get("/api/project/" + pid + "/assets/pipeline").body;
    for (const auto& a : jget(grouped, "character_image"))
      if (!truthy(jget(a, "view"))) out.push_back(a);
    return out;
  }
  bool any_sheet_in(const std::string& state) {
    for (const auto& a : sheets())
      if (jstr(a, "state") == state) return true;
    return false;
  }

  std::string pid;
};

TEST_F(Faults, GarbageTwiceFromTheModelEndsInAChineseErrorThenTheRerunSucceeds) {
  Stack::Options o;
  o.first_rules = Json::array({Json{{"contains", {kSetupCall}}, {"answer", "抱歉，我无法完成这个请求。"}, {"times", 2}}});
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const Stream failed = run("setup");
  expect_clean_end(failed, "setup");
  const std::string message = jstr(failed.first("error"), "message");
  EXPECT_EQ(message.rfind("❌ ", 0), 0u) << message;
  EXPECT_NE(message.find("建议点击「重新生成」再试一次。"), std::string::npos) << message;
  EXPECT_EQ(status_of("setup"), "pending");

  const Stream again = run("setup");
  expect_result(again);
  const std::string st = status_of("setup");
  EXPECT_TRUE(st == "awaiting_confirm" || st == "confirmed") << st;
}

TEST_F(Faults, EngineAnswers500ToTheQueueOnce) {
  Stack::Options o;
  o.engine_settings = {{"http_faults", Json::array({Json{{"method", "POST"}, {"path", "/prompt"}, {"status", 500},
                                                         {"body", "Internal Server Error"}, {"times", 1}}})}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const Stream s = run("setup");
  expect_clean_end(s, "setup");
  if (s.first("result").is_null()) expect_result(run("setup"));
}

TEST_F(Faults, EngineDropsItsSocketAsTheModelNodeStarts) {
  Stack::Options o;
  o.engine_settings = {{"nodes", {{"llama_cpp_instruct_adv", {{"drop_ws", true}, {"delay_ms", 300}}}}}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const Stream s = run("setup");
  expect_clean_end(s, "setup");
  expect_result(s);
}

TEST_F(Faults, EngineSendsNoSocketMessages) {
  Stack::Options o;
  o.engine_settings = {{"silent", true}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const Stream s = run("setup");
  expect_clean_end(s, "setup");
  expect_result(s);
}

TEST_F(Faults, EngineRestartsBetweenTwoRuns) {
  if (!start(Stack::Options())) GTEST_SKIP() << skip_reason;
  expect_result(run("setup"));
  EXPECT_EQ(stack->post("/api/project/" + pid + "/confirm/setup", Json::object()).status, 200);
  std::string why;
  ASSERT_TRUE(stack->restart_engine(why, 500ms)) << why;
  const Stream s = run("outline");
  expect_clean_end(s, "outline");
  expect_result(s);
}

// A restart while the model runs loses the engine's queue: the wait notices at its reconnect
// that the engine no longer knows the prompt, and the run ends (or retries) within seconds
// instead of at the model call's time-out.
TEST_F(Faults, EngineRestartsWhileTheModelRuns) {
  Stack::Options o;
  o.engine_settings = {{"nodes", {{"llama_cpp_instruct_adv", {{"delay_ms", 3000}}}}}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  auto running = std::async(std::launch::async, [&] { return stack->stream("/api/project/" + pid + "/run/setup", 90s); });
  for (int i = 0; i < 100 && status_of("setup") != "generating"; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(800ms);
  std::string why;
  ASSERT_TRUE(stack->restart_engine(why, 500ms)) << why;
  const auto t0 = std::chrono::steady_clock::now();
  const Stream s = running.get();
  std::cout << "[restart] the run ended "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count()
            << " s after the restart\n";
  expect_clean_end(s, "setup");
  if (s.first("result").is_null()) expect_result(run("setup"));
}

// Faults while the character sheets are generated, after text stages run on a sound engine:
// each sheet ends generated (recovered) or failed with a Chinese reason, nothing stays queued
// or generating, the stage is not left busy, and a run on a sound engine completes it.
struct AssetFault {
  const char* name;
  Json settings;
  bool restart_mid_run = false;
};

class AssetFaults : public Faults, public ::testing::WithParamInterface<AssetFault> {};

TEST_P(AssetFaults, EndInARecoveredOrCleanlyFailedSheet) {
  const AssetFault& c = GetParam();
  if (!start(Stack::Options())) GTEST_SKIP() << skip_reason;
  for (const char* stage : {"setup", "outline", "script", "prompt_overview"}) {
    expect_result(run(stage));
    ASSERT_EQ(stack->post("/api/project/" + pid + "/confirm/" + stage, Json::object()).status, 200) << stage;
  }
  std::string why;
  ASSERT_TRUE(stack->restart_engine_with(c.settings, why)) << why;
  auto running = std::async(std::launch::async, [&] { return run("character_gen"); });
  if (c.restart_mid_run) {
    for (int i = 0; i < 300 && !any_sheet_in("generating"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(any_sheet_in("generating")) << dump_stream(sheets());
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(stack->restart_engine_with(Json::object(), why, 300ms)) << why;
  }
  const Stream s = running.get();
  expect_clean_end(s, "character_gen");
  bool all_done = true;
  for (const auto& a : sheets()) {
    const std::string st = jstr(a, "state");
    EXPECT_TRUE(st == "generated" || st == "confirmed" || st == "failed") << dump_stream(a);
    if (st == "failed") {
      all_done = false;
      EXPECT_TRUE(has_cjk(jstr(a, "error"))) << dump_stream(a);
    }
  }
  if (!all_done) {
    ASSERT_TRUE(stack->restart_engine_with(Json::object(), why)) << why;
    expect_result(run("character_gen"));
    for (const auto& a : sheets()) EXPECT_NE(jstr(a, "state"), "failed") << dump_stream(a);
  }
  std::cout << "[fault] " << c.name << ": " << (all_done ? "recovered in the run" : "failed cleanly, rerun completed")
            << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Engine, AssetFaults,
    ::testing::Values(
        AssetFault{"socket_dropped_as_the_sampler_starts", {{"nodes", {{"KSampler", {{"drop_ws", true}, {"delay_ms", 300}}}}}}},
        AssetFault{"answers_500_to_the_queue_once",
                   {{"http_faults", Json::array({Json{{"method", "POST"}, {"path", "/prompt"}, {"status", 500},
                                                      {"body", "boom"}, {"times", 1}}})}}},
        AssetFault{"no_socket_messages", {{"silent", true}}},
        AssetFault{"restarted_while_a_sheet_is_sampled", {{"nodes", {{"KSampler", {{"delay_ms", 2500}}}}}}, true}),
    [](const ::testing::TestParamInfo<AssetFault>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvane::e2e
