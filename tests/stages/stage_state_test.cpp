/*
 * Checks the state that StageState keeps for a project and stage pair: a bounded list of log
 * lines, the cancel and stop flags, and the claim that marks a run in progress. Each test builds
 * its own StageState, so no state passes from one test to another. The log tests write lines and
 * read them back as a list or by running number; the claim tests tie a run to the lifetime of a
 * StageRunClaim and look at what its end changes. A ManualClock stands in where exact times are
 * compared, and real threads are used where writes must overlap or a wait must be ended from
 * outside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "stages/stage_state.h"

namespace orvane::stages {
namespace {

// The ring holds 200 entries, so 250 lines push out the first 50 and the oldest one left is 250 -
// 200 + 1 = 51.
TEST(StageState, RingKeepsTheLast200OldestFirst) {
  StageState st;
  for (int i = 1; i <= 250; ++i) st.log_stage_status("P", "outline", "line " + std::to_string(i));
  const Json logs = st.get_stage_logs("P", "outline");
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front()["message"], "line 51");
  EXPECT_EQ(logs.back()["message"], "line 250");
  // Each entry is {time, message}, in that order.
  EXPECT_EQ(logs.front().begin().key(), "time");
  EXPECT_EQ(logs.front().size(), 2u);
}

TEST(StageState, KeysOfProjectsAndStagesAreSeparate) {
  ManualClock clock(1000);
  StageState st(clock);
  st.log_stage_status("A", "script", "a");
  clock.set(2000);
  st.log_stage_status("B", "script", "b");
  // This line comes at 2000 for another stage of A, so the later check that A's script still
  // reports 1000 shows that the time is kept for the pair and not for the project.
  st.log_stage_status("A", "outline", "c");
  st.request_cancel("A", "script");

  EXPECT_EQ(st.get_stage_logs("A", "script").size(), 1u);
  EXPECT_EQ(st.get_stage_logs("B", "script")[0]["message"], "b");
  EXPECT_EQ(st.stage_log_time("A", "script"), 1000);
  EXPECT_EQ(st.stage_log_time("B", "script"), 2000);
  EXPECT_TRUE(st.is_cancelled("A", "script"));
  EXPECT_FALSE(st.is_cancelled("B", "script"));
  EXPECT_FALSE(st.is_cancelled("A", "outline"));
}

// A cancel is a flag, not a count: two requests are undone by a single clear.
TEST(StageState, CancelTwiceThenClearOnce) {
  StageState st;
  st.request_cancel("P", "outline");
  st.request_cancel("P", "outline");
  EXPECT_TRUE(st.is_cancelled("P", "outline"));
  EXPECT_TRUE(st.is_cancelled("P", "outline"));  // testing does not consume the request
  st.clear_cancel("P", "outline");
  EXPECT_FALSE(st.is_cancelled("P", "outline"));
  st.clear_cancel("P", "never");  // nothing to clear
}

TEST(StageState, UnknownKeysAndClearing) {
  StageState st;
  EXPECT_TRUE(st.get_stage_logs("P", "none").empty());
  // A pair without lines gives a time that tests false, and clearing a pair that did have lines
  // brings it back to that same state.
  EXPECT_FALSE(st.stage_log_time("P", "none"));
  st.clear_stage_logs("P", "none");

  st.log_stage_status("P", "outline", "x");
  st.clear_stage_logs("P", "outline");
  EXPECT_TRUE(st.get_stage_logs("P", "outline").empty());
  EXPECT_FALSE(st.stage_log_time("P", "outline"));
}

TEST(StageState, ReturnedListIsACopy) {
  StageState st;
  st.log_stage_status("P", "outline", "one");
  Json logs = st.get_stage_logs("P", "outline");
  // Logging after the read must not lengthen the list already handed out, and the edit on the next
  // line must not reach the stored entry. The two checks cover one direction each.
  st.log_stage_status("P", "outline", "two");
  logs[0]["message"] = "changed";
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(st.get_stage_logs("P", "outline")[0]["message"], "one");
}

// A positive since skips that many entries of the current list: with five lines, 3 leaves "3" and
// "4", while 5 and 99 are at or past the end and leave nothing. Zero and negative values give the
// whole list.
TEST(StageState, PositiveSinceIsAnIndex) {
  StageState st;
  for (int i = 0; i < 5; ++i) st.log_stage_status("P", "s", std::to_string(i));
  struct Case {
    int64_t since;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, {"0", "1", "2", "3", "4"}}, {-3, {"0", "1", "2", "3", "4"}}, {3, {"3", "4"}}, {5, {}}, {99, {}}};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : st.get_stage_logs("P", "s", c.since)) got.push_back(e["message"]);
    EXPECT_EQ(got, c.want) << c.since;
  }
}

TEST(StageState, TimesOfDayAcrossMidnightKeepTheirOrder) {
  // Local midnight of some day, from the local clock's own view of it.
  const double base = 1'700'000'000;
  // Reading the time back through local_time makes the test independent of the time zone. If the
  // local clock shows 22:13:20, secs_of_day is 80000 and the next midnight is base + 6400.
  const std::string hms = local_time("%H:%M:%S", base);
  const int secs_of_day =
      std::stoi(hms.substr(0, 2)) * 3600 + std::stoi(hms.substr(3, 2)) * 60 + std::stoi(hms.substr(6, 2));
  const double midnight = base - secs_of_day + 86400;
  ManualClock clock(midnight - 1);
  StageState st(clock);
  st.log_stage_status("P", "s", "before");
  clock.set(midnight);
  st.log_stage_status("P", "s", "after");
  const Json logs = st.get_stage_logs("P", "s");
  // As text, "00:00:00" sorts before "23:59:59", so the entries have to stay in the order of
  // logging and must not be ordered by their time field.
  EXPECT_EQ(logs[0]["time"], "23:59:59");
  EXPECT_EQ(logs[1]["time"], "00:00:00");
  EXPECT_EQ(logs[0]["message"], "before");
  // The entries carry only a time of day; the full clock value of the latest line is available
  // here.
  EXPECT_EQ(st.stage_log_time("P", "s"), midnight);
}

TEST(StageState, FirstLinesOf16ThreadsAreAllKept) {
  // The first write to a pair happens once per StageState, so each round needs a new one to repeat
  // the race.
  for (int round = 0; round < 20; ++round) {
    StageState st;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        st.log_stage_status("P", "outline", "first " + std::to_string(t));
        st.request_cancel("P", "stage" + std::to_string(t));
      });
    // The threads spin until this point so that their first writes overlap as far as possible.
    // They hold st and go by reference, which is why they are joined before the round ends; t is
    // copied because the loop goes on changing it.
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(st.get_stage_logs("P", "outline").size(), 16u);
    for (int t = 0; t < 16; ++t) EXPECT_TRUE(st.is_cancelled("P", "stage" + std::to_string(t)));
  }
}

}  // namespace
}  // namespace orvane::stages

namespace orvane::stages {
namespace {

TEST(StageRunClaims, OneClaimPerPairHeldUntilReleased) {
  StageState st;
  StageRunClaim first = st.claim_stage_run("P", "outline");
  ASSERT_TRUE(first);
  // A second claim is refused at once with an empty claim; it does not wait for the first to end.
  EXPECT_FALSE(st.claim_stage_run("P", "outline"));
  EXPECT_TRUE(st.claim_stage_run("P", "script"));   // released again at once
  EXPECT_TRUE(st.claim_stage_run("Q", "outline"));
  EXPECT_TRUE(st.stage_run_active("P", "outline"));
  EXPECT_FALSE(st.stage_run_active("P", "script"));

  // Moving keeps the one claim; the moved-from one holds nothing.
  StageRunClaim moved = std::move(first);
  EXPECT_FALSE(first);
  // Releasing a moved-from claim must do nothing, or it would free the pair while moved still
  // holds it.
  first.release();
  EXPECT_TRUE(st.stage_run_active("P", "outline"));
  EXPECT_EQ(st.active_stage_runs(), (std::vector<std::pair<std::string, std::string>>{{"P", "outline"}}));
  {
    StageRunClaim gone = std::move(moved);
  }
  EXPECT_FALSE(st.stage_run_active("P", "outline"));
  EXPECT_TRUE(st.claim_stage_run("P", "outline"));
}

TEST(StageRunClaims, TheWaitForTheEndIsBounded) {
  StageState st;
  EXPECT_TRUE(st.wait_stage_run_end("P", "video_gen", 0));
  // The claim sits behind a pointer so that the other thread can end it at a chosen moment with
  // reset().
  auto claim = std::make_unique<StageRunClaim>(st.claim_stage_run("P", "video_gen"));
  EXPECT_FALSE(st.wait_stage_run_end("P", "video_gen", 0.02));
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    claim.reset();
  });
  EXPECT_TRUE(st.wait_stage_run_end("P", "video_gen", 30));
  ender.join();
}

// Lines are numbered from 1 for the pair, and last receives the number of the newest one. Neither
// the 50 lines dropped from the ring nor the clear resets the count, so l251 is 251 and "fresh" is
// 252. If numbering began again at 1, a reader holding 251 would miss "fresh".
TEST(StageLogNumbers, CountOnAcrossClearsAndAFullRing) {
  StageState st;
  for (int i = 1; i <= 250; ++i) st.log_stage_status("P", "script", "l" + std::to_string(i));
  int64_t last = 0;
  Json all = st.stage_logs_after("P", "script", 0, last);
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(last, 250);
  EXPECT_TRUE(st.stage_logs_after("P", "script", last, last).empty());
  st.log_stage_status("P", "script", "l251");
  Json more = st.stage_logs_after("P", "script", last, last);
  ASSERT_EQ(more.size(), 1u);
  // The real clock supplies the time, so it is copied from the result; the comparison then fixes
  // the form, two fields and no line number among them.
  EXPECT_EQ(more[0], (Json{{"time", more[0]["time"]}, {"message", "l251"}}));
  st.clear_stage_logs("P", "script");
  st.log_stage_status("P", "script", "fresh");
  more = st.stage_logs_after("P", "script", last, last);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]["message"], "fresh");
  EXPECT_EQ(last, 252);
}

// A stop made while a run holds the stage outlasts the run's own clearing of its flag (a run
// clears it as it starts) and ends with that run; a plain cancel and a stop without a run do not.
TEST(StageRunClaims, AStopHoldsUntilItsRunHasEnded) {
  StageState st;
  {
    StageRunClaim run = st.claim_stage_run("P", "video_gen");
    st.request_stop("P", "video_gen");
    // Stands for the clearing a run does as it starts, here arriving after the stop.
    st.clear_cancel("P", "video_gen");
    EXPECT_TRUE(st.is_cancelled("P", "video_gen"));
    EXPECT_TRUE(st.stop_held("P", "video_gen"));
    EXPECT_FALSE(st.stop_held("P", "scene_gen"));
  }
  EXPECT_FALSE(st.stop_held("P", "video_gen"));
  EXPECT_TRUE(st.is_cancelled("P", "video_gen")) << "left set for the next run to clear";
  StageRunClaim next = st.claim_stage_run("P", "video_gen");
  st.clear_cancel("P", "video_gen");
  EXPECT_FALSE(st.is_cancelled("P", "video_gen"));

  // The claim in next is still held here, so it is the plain cancel, not a missing run, that lets
  // the following clear take effect.
  st.request_cancel("P", "video_gen");
  EXPECT_FALSE(st.stop_held("P", "video_gen"));
  st.clear_cancel("P", "video_gen");
  EXPECT_FALSE(st.is_cancelled("P", "video_gen"));

  st.request_stop("Q", "outline");  // no run holds it
  EXPECT_FALSE(st.stop_held("Q", "outline"));
  st.clear_cancel("Q", "outline");
  EXPECT_FALSE(st.is_cancelled("Q", "outline"));
}

}  // namespace
}  // namespace orvane::stages
