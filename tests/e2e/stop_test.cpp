// Stops, refusals and the exit through the web API of the real program against the stand-in:
// a stage stop ends only its own run, and quickly, while other work on the engine goes on; a
// stop that lands as a regeneration starts still reaches it; a page run that would reset
// running stages is refused; the exit route's last lines reach the day log.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::string kIdea = "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信";

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class Stops : public StackTest {
 protected:
  bool start(Stack::Options o) { return start_stack(o); }

  std::string project() {
    const Reply r = stack->post("/api/project", Json{{"idea", kIdea}, {"target_sec", 36}, {"episodes", 1}});
    const std::string pid = jstr(r.body, "project_id");
    EXPECT_FALSE(pid.empty()) << r.text;
    if (!pid.empty()) stack->step_mode(pid);
    return pid;
  }
  std::string status_of(const std::string& pid, const std::string& stage) {
    return jstr(jget(stack->get("/api/project/" + pid).body, "stage_status"), stage);
  }
  Stream run(const std::string& pid, const std::string& stage) {
    return stack->stream("/api/project/" + pid + "/run/" + stage, 240s);
  }
  // The stages run and confirmed in order.
  void confirmed_through(const std::string& pid, const std::vector<std::string>& stages) {
    for (const auto& stage : stages) {
      const Stream s = run(pid, stage);
      ASSERT_FALSE(s.first("result").is_null()) << stage << "\n" << lines_of(s);
      ASSERT_EQ(stack->post("/api/project/" + pid + "/confirm/" + stage, Json::object()).status, 200) << stage;
    }
  }
  Json sheets(const std::string& pid) {
    Json out = Json::array();
    const Json grouped = stack->get("/api/project/" + pid + "/assets/pipeline").body;
    for (const auto& a : jget(grouped, "character_image"))
      if (!truthy(jget(a, "view"))) out.push_back(a);
    return out;
  }
  size_t sheets_in(const std::string& pid, const std::vector<std::string>& states) {
    size_t n = 0;
    for (const auto& a : sheets(pid))
      if (std::find(states.begin(), states.end(), jstr(a, "state")) != states.end()) ++n;
    return n;
  }
  // The stand-in's own queue: (running, pending).
  std::pair<size_t, size_t> engine_queue() {
    httplib::Client c("127.0.0.1", stack->engine_port());
    auto r = c.Get("/queue");
    if (!r) return {0, 0};
    const Json q = parse_json(r->body);
    return {jget(q, "queue_running").size(), jget(q, "queue_pending").size()};
  }

};

// The stand-in's two sampler classes (sheets, toolbox images) take `ms` each.
Json slow_samplers(int ms) {
  return Json{{"KSampler", {{"delay_ms", ms}}}, {"SamplerCustomAdvanced", {{"delay_ms", ms}}}};
}

const std::vector<std::string> kTextStages = {"setup", "outline", "script", "prompt_overview"};

// Project A's outline waits on the engine behind project B's sheets. Stopping it ends A's run
// at once (its own queued prompt taken out), B's sheets finish, and A can run again at once.
TEST_F(Stops, TextStageStopWhileAnotherProjectsSheetsGenerate) {
  Stack::Options o;
  o.engine_settings = {{"nodes", slow_samplers(8000)}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const std::string a = project(), b = project();
  confirmed_through(b, kTextStages);
  confirmed_through(a, {"setup"});

  auto b_run = std::async(std::launch::async, [&] { return run(b, "character_gen"); });
  // B's first sheet is on the engine: A's call waits behind it.
  ASSERT_TRUE(wait_for([&] { return sheets_in(b, {"generating"}) > 0 && engine_queue().first == 1; }, 60s))
      << dump_stream(sheets(b));
  auto a_run = std::async(std::launch::async, [&] { return run(a, "outline"); });
  ASSERT_TRUE(wait_for([&] { return engine_queue().second > 0; }, 10s)) << "A's model call is not queued";

  const Reply stop = stack->post("/api/project/" + a + "/stop/outline", Json::object());
  ASSERT_EQ(stop.status, 200) << stop.text;
  EXPECT_LT(jget(stop.body, "elapsed_ms").get<int64_t>(), 5000) << stop.text;
  const Json messages = jget(stop.body, "messages");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "已停止本阶段在 ComfyUI 上的任务"), messages.end()) << stop.text;
  const Stream a_stream = a_run.get();
  EXPECT_EQ(a_stream.first("stopped").is_null(), false) << lines_of(a_stream);
  EXPECT_EQ(status_of(a, "outline"), "pending");

  // A runs again at once, while B's sheets still generate.
  const Stream again = run(a, "outline");
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.first("result").is_null()) << lines_of(again);

  const Stream b_stream = b_run.get();
  EXPECT_FALSE(b_stream.first("result").is_null()) << lines_of(b_stream);
  EXPECT_EQ(sheets_in(b, {"generated", "confirmed"}), sheets(b).size()) << dump_stream(sheets(b));
}

// Two programs on one engine: program B's stop of its sheets takes out only B's own prompt;
// A's sheet running on the engine is not interrupted and A's sheets are all made, each at the
// first go; B's stage ends stopped.
TEST_F(Stops, AnotherProgramsStopLeavesThisProgramsPromptsBe) {
  Stack::Options o;
  o.engine_settings = {{"nodes", slow_samplers(4000)}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  Stack::Options shared;
  shared.shared_engine_port = stack->engine_port();
  shared.shared_engine_root = stack->engine_root();
  Stack other(shared);
  std::string why;
  ASSERT_TRUE(other.start(why)) << why;

  const std::string a = project();
  confirmed_through(a, kTextStages);
  const Reply made = other.post("/api/project", Json{{"idea", kIdea}, {"target_sec", 36}, {"episodes", 1}});
  const std::string b = jstr(made.body, "project_id");
  ASSERT_FALSE(b.empty()) << made.text;
  other.step_mode(b);
  for (const auto& stage : kTextStages) {
    const Stream s = other.stream("/api/project/" + b + "/run/" + stage, 240s);
    ASSERT_FALSE(s.first("result").is_null()) << stage << "\n" << lines_of(s);
    ASSERT_EQ(other.post("/api/project/" + b + "/confirm/" + stage, Json::object()).status, 200) << stage;
  }

  auto a_run = std::async(std::launch::async, [&] { return run(a, "character_gen"); });
  ASSERT_TRUE(wait_for([&] { return sheets_in(a, {"generating"}) > 0 && engine_queue().first == 1; }, 60s))
      << dump_stream(sheets(a));
  auto b_run = std::async(std::launch::async, [&] { return other.stream("/api/project/" + b + "/run/character_gen", 240s); });
  // B's first sheet waits on the engine behind A's.
  ASSERT_TRUE(wait_for([&] { return engine_queue().second > 0; }, 30s)) << "B's sheet is not queued";

  const Reply stop = other.post("/api/project/" + b + "/stop/character_gen", Json::object());
  ASSERT_EQ(stop.status, 200) << stop.text;
  const Stream b_stream = b_run.get();
  EXPECT_EQ(jstr(jget(other.get("/api/project/" + b).body, "stage_status"), "character_gen"), "pending");

  const Stream a_stream = a_run.get();
  ASSERT_FALSE(a_stream.first("result").is_null()) << lines_of(a_stream);
  EXPECT_EQ(sheets_in(a, {"generated", "confirmed"}), sheets(a).size()) << dump_stream(sheets(a));
  for (const auto& sheet : sheets(a))
    EXPECT_TRUE(jget(jget(sheet, "extra"), "retry_count").is_null()) << "made at the first go: " << dump_stream(sheet);
  for (const auto& line : a_stream.statuses()) EXPECT_EQ(line.find("自动重试"), std::string::npos) << line;
}

// Work on the engine outside every project's stages: a stage stop of a project leaves it be.
struct OtherWork {
  const char* name;
  const char* path;
  Json body;
};

class OtherWorkSurvives : public Stops, public ::testing::WithParamInterface<OtherWork> {};

TEST_P(OtherWorkSurvives, AStageStopOfAProject) {
  const OtherWork& w = GetParam();
  Stack::Options o;
  o.engine_settings = {{"nodes", slow_samplers(5000)}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const std::string a = project();
  confirmed_through(a, {"setup"});

  auto other = std::async(std::launch::async, [&] { return stack->post(w.path, w.body, 120s); });
  ASSERT_TRUE(wait_for([&] { return engine_queue().first > 0; }, 30s)) << "the other work does not run";
  auto a_run = std::async(std::launch::async, [&] { return run(a, "outline"); });
  ASSERT_TRUE(wait_for([&] { return engine_queue().second > 0; }, 20s)) << "A's model call is not queued";
  const Reply stop = stack->post("/api/project/" + a + "/stop/outline", Json::object());
  ASSERT_EQ(stop.status, 200) << stop.text;
  EXPECT_LT(jget(stop.body, "elapsed_ms").get<int64_t>(), 5000) << stop.text;
  EXPECT_FALSE(a_run.get().first("stopped").is_null());

  const Reply reply = other.get();
  EXPECT_NE(reply.text.find("\"type\": \"result\""), std::string::npos) << reply.text;
  EXPECT_EQ(reply.text.find("\"type\": \"error\""), std::string::npos) << reply.text;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, OtherWorkSurvives,
    ::testing::Values(OtherWork{"toolbox_run", "/api/tools/character_sheet/run_stream", Json{{"params", Json::object()}}},
                      OtherWork{"direct_generation", "/api/generate_asset_stream",
                                Json{{"task_type", "character_three_view"},
                                     {"payload", {{"prompt", "灯塔守护人，三视图"}, {"seed", 7}}}}}),
    [](const ::testing::TestParamInfo<OtherWork>& i) { return std::string(i.param.name); });

// A stop pressed a moment after "redo all" of a generation stage started (the user said yes to
// making the finished sheets again), before its run has queued anything: nothing of that run
// reaches the engine, and the sheets made before are there as they were.
TEST_F(Stops, StopRightAfterARegenerationReachesItsRun) {
  Stack::Options o;
  o.engine_settings = {{"nodes", slow_samplers(1500)}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const std::string pid = project();
  confirmed_through(pid, kTextStages);
  ASSERT_FALSE(run(pid, "character_gen").first("result").is_null());
  const Json made = sheets(pid);
  ASSERT_GT(made.size(), 0u);

  const Reply asked = stack->get("/api/project/" + pid + "/stage/character_gen/regen_all");
  ASSERT_EQ(asked.status, 409) << asked.text;
  const std::string yes = "?later=reset&later_digest=" + jstr(jget(asked.body, "later_work"), "digest");
  auto regen = std::async(std::launch::async, [&] {
    return stack->stream("/api/project/" + pid + "/stage/character_gen/regen_all" + yes, 120s);
  });
  std::this_thread::sleep_for(250ms);
  const Reply stop = stack->post("/api/project/" + pid + "/stop/character_gen", Json::object());
  ASSERT_EQ(stop.status, 200) << stop.text;
  const Stream s = regen.get();
  EXPECT_FALSE(s.first("stopped").is_null()) << lines_of(s);
  // Longer than the sheets would take: none was made again, the earlier ones are back.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(sheets_in(pid, {"queued", "generating"}), 0u) << dump_stream(sheets(pid));
  const Json now = sheets(pid);
  ASSERT_EQ(now.size(), made.size()) << dump_stream(now);
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(jstr(now[i], "media_path"), jstr(made[i], "media_path")) << dump_stream(now[i]);
    EXPECT_EQ(jstr(now[i], "state"), jstr(made[i], "state")) << dump_stream(now[i]);
    EXPECT_TRUE(fs::is_regular_file(stack->media_of(now[i]))) << dump_stream(now[i]);
  }
  // the sheets made before wait for their confirmation again
  EXPECT_EQ(status_of(pid, "character_gen"), "awaiting_confirm");
}

// A second tab asks for an earlier stage while a later one runs: refused, and the chain stays.
TEST_F(Stops, EarlierStageRunIsRefusedWhileALaterOneRuns) {
  if (!start(Stack::Options())) GTEST_SKIP() << skip_reason;
  const std::string pid = project();
  confirmed_through(pid, {"setup", "outline"});
  std::string why;
  ASSERT_TRUE(stack->restart_engine_with({{"nodes", {{"llama_cpp_instruct_adv", {{"delay_ms", 3000}}}}}}, why)) << why;
  auto script = std::async(std::launch::async, [&] { return run(pid, "script"); });
  ASSERT_TRUE(wait_for([&] { return status_of(pid, "script") == "generating"; }, 30s));
  for (const char* earlier : {"setup", "outline"}) {
    const Reply r = stack->get("/api/project/" + pid + "/run/" + earlier);
    EXPECT_EQ(r.status, 409) << earlier << ": " << r.text;
    EXPECT_EQ(jget(r.body, "error"), "该阶段正在生成中，请等待完成或刷新页面查看进度") << r.text;
  }
  const Stream s = script.get();
  EXPECT_FALSE(s.first("result").is_null()) << lines_of(s);
  EXPECT_EQ(status_of(pid, "outline"), "confirmed");
  EXPECT_EQ(status_of(pid, "setup"), "confirmed");
}

// The automatic road runs the later stages; a stale tab asks for setup again: refused, and the
// road's chain stays whole.
TEST_F(Stops, PageRunIsRefusedWhileTheAutomaticRoadIsUnderWay) {
  Stack::Options o;
  o.engine_settings = {{"nodes", slow_samplers(2000)}};
  if (!start(o)) GTEST_SKIP() << skip_reason;
  const std::string pid = project();
  ASSERT_EQ(stack->post("/api/project/" + pid + "/mode", Json{{"mode", "auto"}}).status, 200);
  ASSERT_FALSE(run(pid, "setup").first("result").is_null());
  ASSERT_TRUE(wait_for([&] { return status_of(pid, "character_gen") == "generating"; }, 120s));
  const Reply r = stack->get("/api/project/" + pid + "/run/setup");
  EXPECT_EQ(r.status, 409) << r.text;
  EXPECT_EQ(jget(r.body, "error"), "该阶段正在生成中，请等待完成或刷新页面查看进度") << r.text;
  for (const char* stage : {"setup", "outline", "script", "prompt_overview"})
    EXPECT_EQ(status_of(pid, stage), "confirmed") << stage;
}

// Twenty exits through the route: each run's last "[exit]" line is in the day log.
TEST_F(Stops, ExitRouteLeavesItsLastLinesInTheDayLog) {
  if (!start(Stack::Options())) GTEST_SKIP() << skip_reason;
  const std::string last = "[exit] 程序即将退出...";
  auto day_log = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stack->dir() / "logs", ec))
      if (e.path().filename().string().rfind("app_", 0) == 0) all += testing_support::slurp(e.path());
    return all;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) {
      std::string why;
      ASSERT_TRUE(stack->restart_program(why)) << why;
    }
    const Reply r = stack->post("/api/set_exit_choice", Json{{"choice", "keep"}});
    ASSERT_EQ(r.status, 200) << r.text;
    ASSERT_EQ(stack->wait_program(10000ms), std::optional<int>(0)) << "run " << i;
    const std::string log = day_log();
    EXPECT_EQ(count(log, "[exit] 用户选择: keep（保留ComfyUI）"), static_cast<size_t>(i)) << "run " << i;
    ASSERT_EQ(count(log, last), static_cast<size_t>(i)) << "run " << i << "\n" << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }
}

}  // namespace
}  // namespace orvane::e2e
