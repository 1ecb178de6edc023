// A toolbox run whose program is killed while its prompt is on the stand-in: after the restart
// the run is settled by asking the engine about its prompt. A prompt that finished (before or
// after the restart) gives the run its result with no second prompt; one that was deleted by
// another client or interrupted ends the run with a Chinese reason; the page's list holds
// each such run until it is dismissed, across further restarts.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const char* const kToolRun = "/api/tools/character_sheet/run_stream";

struct LeftCase {
  const char* name;
  // What happens on the engine while the program is down; the state and text the run ends with.
  enum class Meanwhile { Nothing, FinishBeforeRestart, DeletedByAnother, Interrupted } meanwhile;
  bool hold_queue;  // the engine keeps the prompt pending
  const char* state;
  const char* text;  // in the error (failed) or the result's file name (done)
};

class ToolRunRestart : public StackTest, public ::testing::WithParamInterface<LeftCase> {
 protected:
  std::pair<Json, Json> engine_queue() {
    httplib::Client c("127.0.0.1", stack->engine_port());
    auto r = c.Get("/queue");
    if (!r) return {Json::array(), Json::array()};
    const Json q = parse_json(r->body);
    return {jget(q, "queue_running"), jget(q, "queue_pending")};
  }
  // Every prompt the stand-in holds or has held.
  size_t engine_prompts() {
    httplib::Client c("127.0.0.1", stack->engine_port());
    size_t n = 0;
    if (auto r = c.Get("/history"); r && r->status == 200) n += parse_json(r->body).size();
    const auto [running, pending] = engine_queue();
    return n + running.size() + pending.size();
  }
  Json left_runs() { return jget(stack->get("/api/tools/left_runs").body, "runs"); }
  Json left_run_once(const std::function<bool(const Json&)>& ready, std::chrono::seconds timeout) {
    Json runs;
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      runs = left_runs();
      if (runs.is_array() && runs.size() == 1 && ready(runs[0])) return runs[0];
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "left runs: " << dump_stream(runs);
    return Json();
  }
  void post_engine(const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", stack->engine_port());
    auto r = c.Post(path, dump_stream(body), "application/json");
    ASSERT_TRUE(r && r->status == 200) << path;
  }
};

TEST_P(ToolRunRestart, TheLeftRunIsSettledByTheEngine) {
  const LeftCase& c = GetParam();
  Stack::Options o;
  o.engine_settings = {{"nodes", {{"KSampler", {{"delay_ms", 4000}}}, {"SamplerCustomAdvanced", {{"delay_ms", 4000}}}}}};
  if (c.hold_queue) o.engine_settings["hold_queue"] = true;
  if (!start_stack(o)) GTEST_SKIP() << skip_reason;

  std::jthread run([&] { stack->post(kToolRun, Json{{"params", Json::object()}}, 60s); });
  std::string prompt;
  for (int i = 0; i < 600 && prompt.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    const auto [running, pending] = engine_queue();
    for (const Json* list : {&running, &pending})
      if (list->is_array() && !list->empty()) prompt = (*list)[0][1].get<std::string>();
  }
  ASSERT_FALSE(prompt.empty()) << "the tool's prompt is not on the engine";
  stack->kill_program();
  run.join();
  ASSERT_TRUE(fs::is_regular_file(stack->dir() / "tool_runs.json"));

  switch (c.meanwhile) {
    case LeftCase::Meanwhile::Nothing: break;
    case LeftCase::Meanwhile::FinishBeforeRestart:
      for (int i = 0; i < 400 && !engine_queue().first.empty(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(engine_queue().first.empty());
      break;
    case LeftCase::Meanwhile::DeletedByAnother: post_engine("/queue", Json{{"delete", Json::array({prompt})}}); break;
    case LeftCase::Meanwhile::Interrupted:
      for (int i = 0; i < 200 && engine_queue().first.empty(); ++i) std::this_thread::sleep_for(25ms);
      post_engine("/interrupt", Json::object());
      break;
  }
  std::string why;
  ASSERT_TRUE(stack->restart_program(why)) << why;

  const Json settled = left_run_once([](const Json& r) { return jstr(r, "state") != "following"; }, 60s);
  ASSERT_FALSE(settled.is_null());
  EXPECT_EQ(jstr(settled, "prompt_id"), prompt);
  EXPECT_EQ(jstr(settled, "tool_id"), "character_sheet");
  EXPECT_EQ(jstr(settled, "state"), c.state) << dump_stream(settled);
  if (std::string(c.state) == "done") {
    const Json& result = jget(settled, "result");
    EXPECT_EQ(jstr(result, "type"), "result");
    EXPECT_NE(jstr(result, "filename").find(c.text), std::string::npos) << dump_stream(result);
    // the address the page shows it by serves the engine's file
    const std::string url = jstr(result, "url");
    const std::string base = "http://127.0.0.1:" + std::to_string(stack->engine_port());
    ASSERT_EQ(url.rfind(base + "/view?", 0), 0u) << url;
    httplib::Client e("127.0.0.1", stack->engine_port());
    auto got = e.Get(url.substr(base.size()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_GT(got->body.size(), 100u);
  } else {
    EXPECT_NE(jstr(settled, "error").find(c.text), std::string::npos) << dump_stream(settled);
  }
  EXPECT_EQ(engine_prompts(), c.meanwhile == LeftCase::Meanwhile::DeletedByAnother ? 0u : 1u) << "no second prompt";

  // Listed again after one more restart, gone once dismissed, and not settled again.
  ASSERT_TRUE(stack->restart_program(why)) << why;
  ASSERT_EQ(left_runs().size(), 1u) << dump_stream(left_runs());
  EXPECT_EQ(jstr(left_runs()[0], "state"), c.state);
  const Reply seen = stack->post("/api/tools/left_runs/dismiss", Json{{"prompt_id", prompt}});
  EXPECT_EQ(seen.status, 200) << seen.text;
  EXPECT_EQ(left_runs().size(), 0u);
  EXPECT_EQ(stack->post("/api/tools/left_runs/dismiss", Json{{"prompt_id", prompt}}).status, 404);
  ASSERT_TRUE(stack->restart_program(why)) << why;
  EXPECT_EQ(left_runs().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Fates, ToolRunRestart,
    ::testing::Values(
        LeftCase{"still_running", LeftCase::Meanwhile::Nothing, false, "done", "png"},
        LeftCase{"finished_while_down", LeftCase::Meanwhile::FinishBeforeRestart, false, "done", "png"},
        LeftCase{"deleted_by_another_client", LeftCase::Meanwhile::DeletedByAnother, true, "failed",
                 "ComfyUI 的队列和历史记录中已没有这个任务"},
        LeftCase{"interrupted_on_the_engine", LeftCase::Meanwhile::Interrupted, false, "failed", "任务在 ComfyUI 上被中断"}),
    [](const ::testing::TestParamInfo<LeftCase>& i) { return std::string(i.param.name); });

class ToolRunEnds : public StackTest {};

// A run of this program that ends while the program runs leaves nothing to list.
TEST_F(ToolRunEnds, ARunThatEndsInItsProgramIsNotListed) {
  if (!start_stack(Stack::Options())) GTEST_SKIP() << skip_reason;
  const Reply r = stack->post(kToolRun, Json{{"params", Json::object()}}, 60s);
  EXPECT_NE(r.text.find("\"type\": \"result\""), std::string::npos) << r.text;
  EXPECT_EQ(jget(stack->get("/api/tools/left_runs").body, "runs"), Json::array());
  std::string why;
  ASSERT_TRUE(stack->restart_program(why)) << why;
  EXPECT_EQ(jget(stack->get("/api/tools/left_runs").body, "runs"), Json::array());
}

}  // namespace
}  // namespace orvane::e2e
