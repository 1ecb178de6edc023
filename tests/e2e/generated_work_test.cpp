// Generated work survives what the user does meanwhile, over HTTP against the stand-in: a sync
// pressed while character sheets generate keeps their tasks and records their results, and a
// clip run that its checks refuse deletes no clip.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <thread>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

// Drives one project through its stages over HTTP, then sends a disturbing request and compares
// asset records and media files with a snapshot taken before it. The stages go in order, each run
// and then confirmed before the next starts, and the helpers report failures through gtest's
// failure flag, which the test bodies check between steps. One test disturbs a run that a second
// thread is streaming, the other works in sequence on a single thread.
const std::vector<std::string> kTextStages = {"setup", "outline", "script", "prompt_overview"};

StackOptions slow_images() {
  StackOptions o;
  // each image takes long enough for a request to arrive while sheets are queued and generating
  o.engine_settings = {{"nodes", {{"SaveImage", {{"delay_ms", 1500}}}}}};
  return o;
}

class GeneratedWork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip here also keeps the test body from running, so the tests can rely on a started stack
    // and a non-empty pid.
    if (!stack.start(why)) GTEST_SKIP() << why;
    const Reply r = stack.post("/api/project", Json{{"idea", "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信"},
                                                    {"target_sec", 36},
                                                    {"episodes", 1}});
    pid = jstr(r.body, "project_id");
    ASSERT_FALSE(pid.empty()) << r.text;
    stack.step_mode(pid);
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "--- program console ---\n" << stack.console() << "\n";
  }

  // The expectations do not stop the caller, so a failed run still returns its result, possibly
  // null; check HasFailure() before building on it.
  Json run_ok(const std::string& stage) {
    const Stream s = stack.stream("/api/project/" + pid + "/run/" + stage);
    EXPECT_EQ(s.last_type(), "done") << stage;
    const Json result = s.first("result");
    EXPECT_EQ(jget(jget(result, "data"), "ok"), true) << stage << ": " << dump_stream(s.first("error"));
    return result;
  }
  void confirm(const std::string& stage) {
    const Reply r = stack.post("/api/project/" + pid + "/confirm/" + stage, Json::object());
    // ASSERT returns from this helper only, so the calling test has to check HasFailure() itself.
    ASSERT_EQ(jget(r.body, "ok"), true) << stage << ": " << r.text;
  }
  void run_and_confirm(const std::string& stage) {
    run_ok(stage);
    if (HasFailure()) return;
    confirm(stage);
  }
  Json assets_of(const std::string& kind) {
    const Reply r = stack.get("/api/project/" + pid + "/pipeline");
    const Json& list = jget(jget(r.body, "assets_grouped"), kind);
    // Anything but an array becomes an empty one, so callers can loop and call size() without a
    // check.
    return list.is_array() ? list : Json::array();
  }
  fs::path media_of(const Json& asset) const { return stack.media_of(asset); }
  // The main assets of the kind (the crops of a sheet left out).
  Json main_assets(const std::string& kind) {
    Json out = Json::array();
    for (const auto& a : assets_of(kind))
      if (!truthy(jget(a, "view"))) out.push_back(a);
    return out;
  }

  Stack stack{slow_images()};
  std::string pid;
};

TEST_F(GeneratedWork, ASyncWhileSheetsGenerateKeepsTheirTasksAndResults) {
  for (const auto& stage : kTextStages) {
    run_and_confirm(stage);
    ASSERT_FALSE(HasFailure()) << stage;
  }
  Stream run;
  std::atomic<bool> ended{false};
  // The thread is declared after run and ended, so it is destroyed first: a failed ASSERT below
  // still joins it before the variables it writes go away. Read run only after join().
  std::jthread runner([&] {
    run = stack.stream("/api/project/" + pid + "/run/character_gen");
    ended = true;
  });

  // Wait until every sheet has its task (one generating, the others queued behind it).
  std::map<std::string, std::string> tasks;
  // Up to 2400 polls of 25 ms, at least 60 s if nothing turns up; ended stops the wait early once
  // the run is over.
  for (int i = 0; i < 2400 && tasks.empty() && !ended; ++i) {
    std::this_thread::sleep_for(25ms);
    const Json sheets = main_assets("character_image");
    // All sheets must be at work in the same poll: an empty list or one finished sheet leaves
    // tasks empty and the loop polls again.
    bool all_at_work = !sheets.empty();
    for (const auto& a : sheets) {
      const std::string st = jstr(a, "state");
      all_at_work = all_at_work && (st == "queued" || st == "generating") && !jstr(a, "task_id").empty();
    }
    if (!all_at_work) continue;
    for (const auto& a : sheets) tasks[jstr(a, "asset_id")] = jstr(a, "task_id");
  }
  // Covers a wait that caught nothing as well as a single sheet, which would leave none queued
  // behind another.
  if (tasks.size() < 2) {
    runner.join();
    FAIL() << dump_stream(assets_of("character_image")) << "\n" << dump_stream(run.events);
  }

  const Reply sync = stack.post("/api/project/" + pid + "/sync_assets", Json::object());
  EXPECT_EQ(sync.status, 200) << sync.text;
  for (const auto& a : main_assets("character_image")) {
    const std::string id = jstr(a, "asset_id");
    // Skips sheets outside the snapshot, for which tasks[id] would insert an empty id.
    if (!tasks.count(id)) continue;
    // A sheet may finish during the sync, so only a fall back to prompt_ready is ruled out, not
    // generated.
    EXPECT_NE(jstr(a, "state"), "prompt_ready") << dump_stream(a);
    EXPECT_EQ(jstr(a, "task_id"), tasks[id]) << dump_stream(a);
  }

  runner.join();
  EXPECT_EQ(jget(jget(run.first("result"), "data"), "ok"), true) << dump_stream(run.first("error"));
  for (const auto& a : main_assets("character_image")) {
    EXPECT_EQ(jstr(a, "state"), "generated") << dump_stream(a);
    EXPECT_TRUE(fs::is_regular_file(media_of(a))) << dump_stream(a);
  }
  EXPECT_EQ(stack.console().find("set GENERATED 跳过"), std::string::npos);
}

TEST_F(GeneratedWork, AClipRunRefusedByItsChecksDeletesNoClip) {
  for (const auto& stage : kTextStages) {
    run_and_confirm(stage);
    ASSERT_FALSE(HasFailure()) << stage;
  }
  for (const char* stage : {"character_gen", "scene_gen"}) {
    run_and_confirm(stage);
    ASSERT_FALSE(HasFailure()) << stage;
  }
  const Reply project = stack.get("/api/project/" + pid);
  // The stage can already be confirmed here, in which case it is not run again.
  if (jget(jget(project.body, "stage_status"), "storyboard_gen") != "confirmed") {
    run_and_confirm("storyboard_gen");
    ASSERT_FALSE(HasFailure());
  }
  run_ok("video_gen");
  ASSERT_FALSE(HasFailure());
  const Json clips = assets_of("storyboard_video");
  ASSERT_FALSE(clips.empty());
  for (const auto& c : clips) ASSERT_TRUE(fs::is_regular_file(media_of(c))) << dump_stream(c);

  // One sheet made again: it is no longer confirmed, so a clip run is refused.
  const Json sheet = main_assets("character_image").at(0);
  const Reply redo = stack.post("/api/project/" + pid + "/asset/" + jstr(sheet, "asset_id") + "/redo", Json::object());
  ASSERT_EQ(jget(redo.body, "ok"), true) << redo.text;

  const Stream refused = stack.stream("/api/project/" + pid + "/run/video_gen");
  EXPECT_EQ(refused.last_type(), "done");
  // A missing result passes too, so a refusal may come as an error event or as a result that is
  // not ok.
  EXPECT_NE(jget(jget(refused.first("result"), "data"), "ok"), true) << dump_stream(refused.events);
  const Json after = assets_of("storyboard_video");
  // Stops on a size mismatch because the loop indexes both lists by position.
  ASSERT_EQ(after.size(), clips.size());
  for (size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(jstr(after[i], "state"), jstr(clips[i], "state")) << dump_stream(after[i]);
    // Uses the record from before the refused run, so the check is on the original file even if
    // the record has changed.
    EXPECT_TRUE(fs::is_regular_file(media_of(clips[i]))) << dump_stream(clips[i]);
  }
}

}  // namespace
}  // namespace orvane::e2e
