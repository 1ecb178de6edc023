// The program killed at random moments of the text stages, through its web API. A short count
// here; bench/e2e_kill_load.sh runs it with the full count (E2E_KILLS).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::vector<std::string> kStages = {"setup", "outline", "script", "prompt_overview"};

// SIGKILL at random moments of the text road, a restart after each; every stored record
// parses, no stage stays busy once its run route is asked again, and the road still ends
// with every text stage confirmed.
TEST(E2eKill, KilledAtRandomMomentsTheRoadResumesAndEveryRecordParses) {
  Stack::Options o;
  o.engine_settings = {{"nodes", {{"llama_cpp_instruct_adv", {{"delay_ms", 400}}}}}};
  Stack stack(o);
  std::string why;
  if (!stack.start(why)) GTEST_SKIP() << why;
  const Reply created = stack.post("/api/project", Json{{"idea", "灯塔来信"}, {"target_sec", 36}, {"episodes", 1}});
  const std::string pid = jstr(created.body, "project_id");
  ASSERT_FALSE(pid.empty()) << created.text;
  stack.step_mode(pid);
  const int kills = env_int("E2E_KILLS", 3);
  std::mt19937 rng(env_int("E2E_SEED", 48));
  std::uniform_int_distribution<int> moment(100, 2500);

  size_t next = 0;
  for (int k = 0; k < kills && next < kStages.size(); ++k) {
    const std::string stage = kStages[next];
    std::thread runner([&stack, pid, stage] { stack.stream("/api/project/" + pid + "/run/" + stage, 60s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    stack.kill_program();
    runner.join();
    ASSERT_TRUE(stack.restart_program(why)) << why;
    const fs::path dir = stack.projects_dir() / pid;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      EXPECT_NO_THROW(parse_json(testing_support::slurp(e.path()))) << "kill " << k << ": " << e.path();
    }
    EXPECT_NO_THROW(parse_json(testing_support::slurp(stack.dir() / "settings.json")));
    // a draft the killed run stored is confirmed; otherwise the stage runs again
    const Json status = jget(stack.get("/api/project/" + pid).body, "stage_status");
    if (jstr(status, stage) == "awaiting_confirm") {
      EXPECT_EQ(jget(stack.post("/api/project/" + pid + "/confirm/" + stage, Json::object()).body, "ok"), true);
      ++next;
    }
  }
  for (; next < kStages.size(); ++next) {
    const std::string& stage = kStages[next];
    if (jstr(jget(stack.get("/api/project/" + pid).body, "stage_status"), stage) != "awaiting_confirm") {
      const Stream s = stack.stream("/api/project/" + pid + "/run/" + stage, 120s);
      ASSERT_FALSE(s.first("result").is_null()) << stage << ": " << dump_stream(s.first("error"));
    }
    EXPECT_EQ(jget(stack.post("/api/project/" + pid + "/confirm/" + stage, Json::object()).body, "ok"), true) << stage;
  }
  const Json status = jget(stack.get("/api/project/" + pid).body, "stage_status");
  for (const auto& stage : kStages) EXPECT_EQ(jstr(status, stage), "confirmed") << stage;
}

}  // namespace
}  // namespace orvane::e2e
