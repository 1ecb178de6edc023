// Many open pipeline and task streams and a steady stream of API reads while automatic
// productions of several projects run their generation stages. Short counts here;
// bench/e2e_kill_load.sh runs it with the full counts (E2E_LOAD_SECONDS, E2E_STREAMS, E2E_RATE).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <set>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Asset records of a pipeline snapshot in any of the states.
int assets_in(const Json& snapshot, std::initializer_list<const char*> states) {
  int n = 0;
  const Json& grouped = jget(snapshot, "assets_grouped");
  if (!grouped.is_object()) return 0;
  for (const auto& [kind, list] : grouped.items())
    for (const auto& a : list) {
      const std::string state = jstr(a, "state");
      n += std::any_of(states.begin(), states.end(), [&](const char* s) { return state == s; });
    }
  return n;
}

// Asset records the production is still at work on.
int busy_assets(const Json& snapshot) { return assets_in(snapshot, {"queued", "generating"}); }

// A pipeline snapshot as the page reads it: every group a list of assets, each asset id once.
bool snapshot_well_formed(const Json& j) {
  if (!j.is_object() || j.contains("error") || !jget(j, "stats").is_object()) return false;
  const Json& grouped = jget(j, "assets_grouped");
  if (!grouped.is_object() || grouped.empty()) return false;
  std::set<std::string> ids;
  for (const auto& [kind, list] : grouped.items()) {
    if (!list.is_array()) return false;
    for (const auto& a : list) {
      const std::string id = jstr(a, "asset_id");
      if (id.empty() || jstr(a, "kind") != kind || !ids.insert(id).second) return false;
    }
  }
  return true;
}

bool tasks_well_formed(const Json& j) {
  if (!j.is_array()) return false;
  return std::all_of(j.begin(), j.end(), [](const Json& t) { return !jstr(t, "task_id").empty(); });
}

// What the open streams saw.
struct StreamTally {
  std::atomic<int> opened{0}, closed_early{0}, silent{0};
  std::atomic<long> records{0}, bad_records{0}, keepalives{0};
  std::mutex mu;
  std::string first_bad;

  void bad(const std::string& what) {
    ++bad_records;
    std::lock_guard<std::mutex> lock(mu);
    if (first_bad.empty()) first_bad = what.substr(0, 300);
  }
};

// Holds an event stream open until `close` is set, checking every `data:` record. A stream
// that ends or fails before then counts as closed early.
void hold_stream(const Stack& stack, const std::string& path, bool (*well_formed)(const Json&),
                 const std::atomic<bool>& close, StreamTally& tally) {
  httplib::Client cli(stack.origin());
  cli.set_connection_timeout(10s);
  cli.set_read_timeout(30s);
  std::string buffer;
  long good = 0;
  cli.Get(
      path, {{"X-Access-Token", stack.token()}},
      [&](const httplib::Response& r) {
        if (r.status != 200) return false;
        ++tally.opened;
        return true;
      },
      [&](const char* data, size_t n) {
        each_record(buffer, data, n, [&](const std::string& record) {
          if (record.rfind(":", 0) == 0) {
            ++tally.keepalives;
            return;
          }
          if (record.rfind("data: ", 0) != 0) return tally.bad(path + ": " + record);
          try {
            if (well_formed(parse_json(record.substr(6)))) ++tally.records, ++good;
            else tally.bad(path + ": " + record);
          } catch (const std::exception&) {
            tally.bad(path + ": " + record);
          }
        });
        return !close.load();
      });
  if (!close) ++tally.closed_early;
  if (good == 0) ++tally.silent;
}

// What the readers got back.
struct ReadTally {
  std::atomic<long> good{0}, bad{0};
  std::mutex mu;
  std::string first_bad;

  void add(bool ok, const std::string& what) {
    (ok ? good : bad)++;
    if (ok) return;
    std::lock_guard<std::mutex> lock(mu);
    if (first_bad.empty()) first_bad = what.substr(0, 300);
  }
};

// One API read, checked against what it must hold.
bool read_ok(httplib::Client& cli, const Stack& stack, const std::vector<std::string>& pids, long n,
             std::string& what) {
  const httplib::Headers h = {{"X-Access-Token", stack.token()}};
  const std::string& pid = pids[static_cast<size_t>(n / 3) % pids.size()];
  const int kind = static_cast<int>(n % 3);
  const std::string path = kind == 0 ? "/api/projects" : kind == 1 ? "/api/project/" + pid : "/api/project/" + pid + "/pipeline";
  const auto r = cli.Get(path, h);
  what = path + ": " + (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error()));
  if (!r || r->status != 200) return false;
  try {
    const Json j = parse_json(r->body);
    if (kind == 0) {
      std::set<std::string> ids;
      for (const auto& p : j) ids.insert(jstr(p, "project_id"));
      return j.is_array() && j.size() == pids.size() && ids == std::set<std::string>(pids.begin(), pids.end());
    }
    if (kind == 1) return jstr(jget(j, "meta"), "project_id") == pid && jget(j, "stage_status").is_object();
    return snapshot_well_formed(j);
  } catch (const std::exception&) {
    return false;
  }
}

// The generation stage a project's production is at work in, waiting a moment over the
// hand-over from one stage to the next; empty when there is none.
std::string working_stage(const Stack& stack, const std::string& pid) {
  for (int i = 0; i < 40; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    const Json status = jget(stack.get("/api/project/" + pid).body, "stage_status");
    for (const char* stage : {"character_gen", "scene_gen", "storyboard_gen", "video_gen"})
      if (jstr(status, stage) == "generating") return stage;
  }
  return "";
}

// Open pipeline and task streams and steady API reads while three automatic productions are
// in their generation stages: every reply and record is right, no stream ends on its own,
// memory stays within a bound after warm-up, and the threads are given back once the
// streams close.
TEST(E2eLoad, StreamsAndReadsDuringProductionsStayCorrectAndReleaseTheirThreads) {
  const int streams = env_int("E2E_STREAMS", 200);
  const int seconds = std::max(1, env_int("E2E_LOAD_SECONDS", 3));
  const int rate = std::max(1, env_int("E2E_RATE", 200));
  // Images take a moment each, so the productions move through their image stages during the
  // load; one video clip holds the engine longer than the whole load, so the generation
  // stages are still running when it ends.
  const int video_ms = (seconds + 30) * 1000;
  const Json image_node = {{"delay_ms", 300}, {"progress_steps", 3}};
  const Json video_node = {{"delay_ms", video_ms}, {"progress_steps", seconds + 30}};
  Stack::Options o;
  o.engine_settings = {{"nodes",
                        {{"SamplerCustomAdvanced", image_node},
                         {"KSampler", image_node},
                         {"MiniMaxH3ImageToVideo", video_node},
                         {"MiniMaxH3ReferenceToVideo", video_node}}}};
  Stack stack(o);
  std::string why;
  if (!stack.start(why)) GTEST_SKIP() << why;

  const auto t0 = Clock::now();
  std::vector<std::string> pids;
  for (int i = 0; i < 3; ++i) {
    const Reply r = stack.post("/api/project", Json{{"idea", "灯塔来信 " + std::to_string(i)}, {"target_sec", 36}, {"episodes", 1}});
    const std::string pid = jstr(r.body, "project_id");
    ASSERT_FALSE(pid.empty()) << r.text;
    const Reply mode = stack.post("/api/project/" + pid + "/mode", Json{{"mode", "auto"}});
    ASSERT_EQ(jget(mode.body, "ok"), true) << mode.text;
    pids.push_back(pid);
  }
  for (const auto& pid : pids) {
    const Stream s = stack.stream("/api/project/" + pid + "/run/setup", 60s);
    ASSERT_FALSE(s.first("result").is_null()) << pid << ": " << dump_stream(s.first("error"));
  }
  // Warm-up: every production has assets queued or at work in a generation stage.
  for (const auto& pid : pids) {
    int busy = 0;
    std::string stage;
    for (int i = 0; i < 1200 && busy == 0; ++i) {
      if (i) std::this_thread::sleep_for(100ms);
      busy = busy_assets(stack.get("/api/project/" + pid + "/pipeline").body);
      if (busy) stage = working_stage(stack, pid);
    }
    ASSERT_GT(busy, 0) << pid << " never reached its generation stages: "
                       << dump_stream(jget(stack.get("/api/project/" + pid).body, "stage_status"));
    ASSERT_FALSE(stage.empty()) << pid;
  }
  // ... and the first image is through (its decoding and storing code loaded once)
  int done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    for (const auto& pid : pids)
      done += assets_in(stack.get("/api/project/" + pid + "/pipeline").body, {"generated", "confirmed"});
  }
  ASSERT_GT(done, 0) << "no asset was generated";
  const auto warmed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  const int program = stack.program_pid();
  const auto [threads_first, rss_before] = threads_and_rss(program);
  // A generation task runs on a thread of its own and its history reads on another, so the
  // count moves with the productions: the most seen over a second is the count before.
  int threads_before = threads_first;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    threads_before = std::max(threads_before, threads_and_rss(program).first);
  }

  std::atomic<bool> close_streams{false};
  StreamTally st;
  std::vector<std::thread> holders;
  for (int i = 0; i < streams; ++i) {
    // one in four a task stream, the rest the projects' pipeline streams
    const bool tasks = i % 4 == 3;
    const std::string path = tasks ? "/api/tasks/stream" : "/api/project/" + pids[static_cast<size_t>(i) % pids.size()] + "/pipeline/stream";
    holders.emplace_back([&, path, tasks] {
      hold_stream(stack, path, tasks ? tasks_well_formed : snapshot_well_formed, close_streams, st);
    });
  }
  for (int i = 0; i < 300 && st.opened + st.closed_early < streams; ++i) std::this_thread::sleep_for(20ms);

  ReadTally rt;
  const int workers = std::clamp(rate / 50, 4, 24);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> readers;
  for (int w = 0; w < workers; ++w)
    readers.emplace_back([&, w] {
      httplib::Client cli(stack.origin());
      cli.set_read_timeout(30s);
      const auto gap = std::chrono::microseconds(1000000L * workers / rate);
      auto next = Clock::now();
      std::string what;
      for (long n = w; Clock::now() < end; n += workers) {
        rt.add(read_ok(cli, stack, pids, n, what), what);
        next += gap;
        std::this_thread::sleep_until(next);
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1000, seconds * 250)));
  const long rss_warm = threads_and_rss(program).second;
  for (auto& t : readers) t.join();
  const auto [threads_loaded, rss_end] = threads_and_rss(program);
  // the productions are still at work once the load ends
  std::vector<std::string> stages_at_end;
  for (const auto& pid : pids) {
    stages_at_end.push_back(working_stage(stack, pid));
    EXPECT_FALSE(stages_at_end.back().empty())
        << pid << " is in no generation stage: " << dump_stream(jget(stack.get("/api/project/" + pid).body, "stage_status"));
  }

  close_streams = true;
  for (auto& t : holders) t.join();
  int threads_after = 0;
  for (int i = 0; i < 100; ++i) {
    threads_after = threads_and_rss(program).first;
    if (threads_after <= threads_before) break;
    std::this_thread::sleep_for(100ms);
  }
  const long rss_after = threads_and_rss(program).second;
  std::string at_end;
  for (const auto& s : stages_at_end) at_end += (at_end.empty() ? "" : ",") + s;
  std::cout << "[load] " << streams << " streams (" << st.opened.load() << " opened, " << st.closed_early.load()
            << " closed early, " << st.silent.load() << " without a record, " << st.records.load() << " records, " << st.bad_records.load() << " bad, "
            << st.keepalives.load() << " keepalives); reads " << rt.good.load() << " good / " << rt.bad.load()
            << " bad in " << seconds << " s (" << rt.good.load() / seconds << "/s of " << rate << "/s asked); warm-up "
            << warmed.count() << " ms; stages at end " << at_end << "; threads " << threads_before << " -> "
            << threads_loaded << " -> " << threads_after << "; rss kB " << rss_before << " / warm " << rss_warm
            << " / end " << rss_end << " / closed " << rss_after << "\n";
  EXPECT_EQ(st.opened.load(), streams);
  EXPECT_EQ(st.closed_early.load(), 0);
  EXPECT_EQ(st.silent.load(), 0);
  EXPECT_EQ(st.bad_records.load(), 0) << st.first_bad;
  EXPECT_GT(st.records.load(), 0);
  EXPECT_EQ(rt.bad.load(), 0) << rt.first_bad;
  EXPECT_GT(rt.good.load(), 0);
  EXPECT_LE(threads_after, threads_before);
  EXPECT_LE(rss_end, rss_warm + 30 * 1024);

  // the productions stopped through their stop routes (the stage may move on under the request)
  for (const auto& pid : pids) {
    Reply r;
    std::string stage;
    for (int i = 0; i < 5 && jget(r.body, "ok") != true; ++i) {
      stage = working_stage(stack, pid);
      if (stage.empty()) break;
      const auto s0 = Clock::now();
      r = stack.post("/api/project/" + pid + "/stop/" + stage, Json::object(), 60s);
      std::cout << "[load] stop " << stage << ": " << r.status << " in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s0).count() << " ms\n";
    }
    EXPECT_TRUE(stage.empty() || jget(r.body, "ok") == true) << pid << " " << stage << ": " << r.text;
  }
}

}  // namespace
}  // namespace orvane::e2e
