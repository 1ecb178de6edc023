// The program killed and loaded, through its web API. Short counts here; bench/e2e_kill_load.sh
// runs the same cases with the full counts (E2E_KILLS, E2E_LOAD_SECONDS, E2E_STREAMS, E2E_RATE).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// Threads and resident memory (kB) of a process, from /proc.
std::pair<int, long> threads_and_rss(int pid) {
  const std::string status = testing_support::slurp("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const std::string& name) -> long {
    const size_t at = status.find(name + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 1);
  };
  return {static_cast<int>(field("Threads")), field("VmRSS")};
}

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

// Many open event streams and a steady stream of API reads: the replies stay correct, and the
// threads are given back once the streams close.
TEST(E2eLoad, OpenStreamsAndSteadyReadsStayCorrectAndReleaseTheirThreads) {
  const int streams = env_int("E2E_STREAMS", 200);
  const int seconds = env_int("E2E_LOAD_SECONDS", 3);
  const int rate = env_int("E2E_RATE", 200);
  // The model node holds each project's setup run busy for the whole load, so the stage log
  // streams stay open (a keep-alive record every second).
  Stack::Options o;
  o.engine_settings = {{"nodes", {{"llama_cpp_instruct_adv", {{"delay_ms", (seconds + 10) * 1000}}}}}};
  Stack stack(o);
  std::string why;
  if (!stack.start(why)) GTEST_SKIP() << why;
  std::vector<std::string> pids;
  for (int i = 0; i < 3; ++i) {
    const Reply r = stack.post("/api/project", Json{{"idea", "灯塔来信 " + std::to_string(i)}, {"target_sec", 36}});
    pids.push_back(jstr(r.body, "project_id"));
    ASSERT_FALSE(pids.back().empty()) << r.text;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> runs;
  for (const auto& pid : pids)
    runs.emplace_back([&stack, &stop, pid] { stack.stream("/api/project/" + pid + "/run/setup", 600s, {}, &stop); });
  for (const auto& pid : pids)
    for (int i = 0; i < 200 && jstr(jget(stack.get("/api/project/" + pid).body, "stage_status"), "setup") != "generating"; ++i)
      std::this_thread::sleep_for(20ms);
  const int program = stack.program_pid();
  const auto [threads_before, rss_before] = threads_and_rss(program);

  std::atomic<bool> close_streams{false};
  std::atomic<int> open{0}, closed_early{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i)
    readers.emplace_back([&, i] {
      const std::string& pid = pids[static_cast<size_t>(i) % pids.size()];
      ++open;
      const Stream s = stack.stream("/api/project/" + pid + "/stage/setup/log_stream", std::chrono::seconds(seconds + 60),
                                    {}, &close_streams);
      if (!close_streams) ++closed_early;
    });

  std::atomic<long> good{0}, bad{0};
  std::vector<std::thread> clients;
  const int workers = 8;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int w = 0; w < workers; ++w)
    clients.emplace_back([&, w] {
      httplib::Client cli(stack.origin());
      const httplib::Headers h = {{"X-Access-Token", stack.token()}};
      const auto gap = std::chrono::microseconds(1000000L * workers / std::max(rate, 1));
      auto next = std::chrono::steady_clock::now();
      for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
        const std::string& pid = pids[static_cast<size_t>(n + w) % pids.size()];
        auto r = (n % 2) ? cli.Get("/api/project/" + pid, h) : cli.Get("/api/projects", h);
        bool ok = r && r->status == 200;
        if (ok) {
          try {
            const Json j = parse_json(r->body);
            ok = (n % 2) ? jstr(jget(j, "meta"), "project_id") == pid && jstr(jget(j, "stage_status"), "setup") == "generating"
                         : j.is_array() && j.size() == pids.size();
          } catch (const std::exception&) {
            ok = false;
          }
        }
        (ok ? good : bad)++;
        next += gap;
        std::this_thread::sleep_until(next);
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(std::max(1, seconds / 4)));
  const long rss_warm = threads_and_rss(program).second;
  for (auto& t : clients) t.join();
  const auto [threads_loaded, rss_end] = threads_and_rss(program);
  close_streams = true;
  for (auto& t : readers) t.join();
  int threads_after = 0;
  for (int i = 0; i < 200; ++i) {
    threads_after = threads_and_rss(program).first;
    if (threads_after <= threads_before) break;
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "[load] " << streams << " open streams, " << good.load() << " good / " << bad.load()
            << " bad replies in " << seconds << " s (" << good.load() / std::max(seconds, 1) << "/s); threads "
            << threads_before << " -> " << threads_loaded << " -> " << threads_after << "; rss kB " << rss_before
            << " / warm " << rss_warm << " / end " << rss_end << "\n";
  EXPECT_EQ(open.load(), streams);
  EXPECT_EQ(closed_early.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(good.load(), 0);
  EXPECT_LE(threads_after, threads_before);
  stop = true;
  for (auto& t : runs) t.join();
}

}  // namespace
}  // namespace orvane::e2e
