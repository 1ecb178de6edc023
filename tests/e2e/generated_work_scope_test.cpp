// A stage's work is touched only by what depends on it, over HTTP against the stand-in:
// producing character sheets again keeps the scene images and the clips made from unchanged
// inputs; regeneration and rollback of an earlier stage are refused while a later stage runs
// or the board's batch makes its assets, and the stop of an idle stage leaves the running
// stage's tasks alone; a sync, a confirm or a second 生成 while a finished result is still
// downloading neither drops nor undoes it.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <thread>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::vector<std::string> kTextStages = {"setup", "outline", "script", "prompt_overview"};
const char* const kBusy = "该阶段正在生成中，请等待完成或刷新页面查看进度";

class StageScope : public StackTest {
 protected:
  bool begin(const StackOptions& o) {
    if (!start_stack(o)) return false;
    const Reply r = stack->post("/api/project", Json{{"idea", "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信"},
                                                     {"target_sec", 36},
                                                     {"episodes", 1}});
    pid = jstr(r.body, "project_id");
    EXPECT_FALSE(pid.empty()) << r.text;
    stack->step_mode(pid);
    return !pid.empty();
  }
  Json run_ok(const std::string& stage) {
    const Stream s = stack->stream("/api/project/" + pid + "/run/" + stage);
    EXPECT_EQ(s.last_type(), "done") << stage;
    const Json result = s.first("result");
    EXPECT_EQ(jget(jget(result, "data"), "ok"), true) << stage << ": " << lines_of(s);
    return result;
  }
  void confirm(const std::string& stage) {
    const Reply r = stack->post("/api/project/" + pid + "/confirm/" + stage, Json::object());
    ASSERT_EQ(jget(r.body, "ok"), true) << stage << ": " << r.text;
  }
  void text_stages() {
    for (const auto& stage : kTextStages) {
      run_ok(stage);
      if (HasFailure()) return;
      confirm(stage);
      if (HasFailure()) return;
    }
  }
  Json assets_of(const std::string& kind) {
    const Reply r = stack->get("/api/project/" + pid + "/pipeline");
    const Json& list = jget(jget(r.body, "assets_grouped"), kind);
    return list.is_array() ? list : Json::array();
  }
  Json main_assets(const std::string& kind) {
    Json out = Json::array();
    for (const auto& a : assets_of(kind))
      if (!truthy(jget(a, "view"))) out.push_back(a);
    return out;
  }
  std::string status_of(const std::string& stage) {
    return jstr(jget(stack->get("/api/project/" + pid).body, "stage_status"), stage);
  }
  fs::path media_of(const Json& asset) const { return stack->media_of(asset); }
  // Asset id -> state, with the media file required where the state has one.
  std::map<std::string, std::string> states_of(const std::string& kind) {
    std::map<std::string, std::string> out;
    for (const auto& a : main_assets(kind)) {
      out[jstr(a, "asset_id")] = jstr(a, "state");
      const std::string st = jstr(a, "state");
      if (st == "generated" || st == "confirmed") {
        EXPECT_TRUE(fs::is_regular_file(media_of(a))) << dump_stream(a);
      }
    }
    return out;
  }
  // Waits until some asset of the kind is queued or generating under a task; its record.
  Json wait_for_work(const std::string& kind, const std::atomic<bool>& ended) {
    for (int i = 0; i < 4000 && !ended; ++i) {
      for (const auto& a : main_assets(kind)) {
        const std::string st = jstr(a, "state");
        if ((st == "queued" || st == "generating") && !jstr(a, "task_id").empty()) return a;
      }
      std::this_thread::sleep_for(20ms);
    }
    return Json();
  }

  // Waits until a sheet's task is done while its record still waits for the file; its record.
  Json downloading_sheet(const std::atomic<bool>& ended) {
    for (int i = 0; i < 4000 && !ended; ++i) {
      for (const auto& a : main_assets("character_image")) {
        const std::string st = jstr(a, "state");
        const std::string tid = jstr(a, "task_id");
        if ((st != "queued" && st != "generating") || tid.empty()) continue;
        if (jstr(stack->get("/api/task/" + tid).body, "status") == "done") return a;
      }
      std::this_thread::sleep_for(20ms);
    }
    return Json();
  }

  std::string pid;
};

StackOptions slow_images(int ms) {
  StackOptions o;
  o.engine_settings = {{"nodes", {{"SaveImage", {{"delay_ms", ms}}}}}};
  return o;
}

// The engine's outputs are fetched slowly.
StackOptions slow_downloads() {
  StackOptions o;
  o.engine_settings = {
      {"http_faults", Json::array({{{"method", "GET"}, {"path", "/view"}, {"status", 0}, {"times", -1}, {"delay_ms", 2500}}})}};
  return o;
}

// Sheets made again (the stage's run ending with nothing unfinished) keep every scene image,
// and the clips whose sheets and scenes did not change.
TEST_F(StageScope, CharacterSheetsProducedAgainKeepSceneImagesAndUnchangedClips) {
  if (!begin(StackOptions())) GTEST_SKIP() << skip_reason;
  text_stages();
  ASSERT_FALSE(HasFailure());
  for (const char* stage : {"character_gen", "scene_gen"}) {
    run_ok(stage);
    ASSERT_FALSE(HasFailure()) << stage;
    confirm(stage);
    ASSERT_FALSE(HasFailure()) << stage;
  }
  const Reply project = stack->get("/api/project/" + pid);
  if (jget(jget(project.body, "stage_status"), "storyboard_gen") != "confirmed") {
    run_ok("storyboard_gen");
    ASSERT_FALSE(HasFailure());
    confirm("storyboard_gen");
    ASSERT_FALSE(HasFailure());
  }
  run_ok("video_gen");
  ASSERT_FALSE(HasFailure());
  const auto scenes = states_of("scene_image");
  const auto clips = states_of("storyboard_video");
  ASSERT_FALSE(scenes.empty());
  ASSERT_FALSE(clips.empty());

  const Stream again = stack->stream("/api/project/" + pid + "/stage/character_gen/regen_unconfirmed");
  EXPECT_EQ(again.last_type(), "done");
  EXPECT_EQ(jget(jget(again.first("result"), "data"), "ok"), true) << lines_of(again);
  EXPECT_EQ(states_of("scene_image"), scenes);
  EXPECT_EQ(states_of("storyboard_video"), clips);
}

// While scene images generate: regeneration and rollback of the character sheets are refused
// with the run route's text, the stop of the idle sheet stage cancels nothing of the scenes,
// and the scene run ends with every image.
TEST_F(StageScope, AnEarlierStageLeavesARunningLaterStageAlone) {
  if (!begin(slow_images(1500))) GTEST_SKIP() << skip_reason;
  text_stages();
  ASSERT_FALSE(HasFailure());
  run_ok("character_gen");  // left awaiting confirmation
  ASSERT_FALSE(HasFailure());
  const auto sheets = states_of("character_image");

  Stream run;
  std::atomic<bool> ended{false};
  std::jthread runner([&] {
    run = stack->stream("/api/project/" + pid + "/run/scene_gen");
    ended = true;
  });
  const Json working = wait_for_work("scene_image", ended);
  if (working.is_null()) {
    runner.join();
    FAIL() << "no scene image at work: " << lines_of(run);
  }
  const std::string task = jstr(working, "task_id");

  for (const char* route : {"regen_all", "regen_unconfirmed"}) {
    const Reply r = stack->get("/api/project/" + pid + "/stage/character_gen/" + route, 60s);
    EXPECT_EQ(r.status, 409) << route << ": " << r.text;
    EXPECT_EQ(jget(r.body, "error"), kBusy) << route;
  }
  const Reply rollback = stack->post("/api/project/" + pid + "/stage/character_gen/rollback", Json::object());
  EXPECT_EQ(rollback.status, 409) << rollback.text;
  EXPECT_EQ(jget(rollback.body, "error"), kBusy);
  const Reply stop = stack->post("/api/project/" + pid + "/stop/character_gen", Json::object());
  EXPECT_EQ(stop.status, 200) << stop.text;
  const Reply t = stack->get("/api/task/" + task);
  EXPECT_NE(jstr(t.body, "status"), "cancelled") << t.text;

  runner.join();
  EXPECT_EQ(jget(jget(run.first("result"), "data"), "ok"), true) << lines_of(run);
  const auto scenes = states_of("scene_image");
  ASSERT_FALSE(scenes.empty());
  for (const auto& [id, st] : scenes) EXPECT_EQ(st, "generated") << id;
  for (const auto& [id, st] : states_of("character_image")) EXPECT_TRUE(sheets.count(id)) << id;
}

// The board's own batch making clips is later work under way, though no stage run holds it:
// a run, regeneration or rollback of the character sheets is refused with the run route's
// text, the sheets and their view crops stay, and every clip is made.
TEST_F(StageScope, TheBoardsClipBatchRefusesASheetRun) {
  StackOptions o;
  o.engine_settings = {{"nodes", {{"VHS_VideoCombine", {{"delay_ms", 1500}}}}}};
  if (!begin(o)) GTEST_SKIP() << skip_reason;
  text_stages();
  ASSERT_FALSE(HasFailure());
  for (const char* stage : {"character_gen", "scene_gen"}) {
    run_ok(stage);
    ASSERT_FALSE(HasFailure()) << stage;
    confirm(stage);
    ASSERT_FALSE(HasFailure()) << stage;
  }
  const auto sheets = states_of("character_image");
  const size_t crops = assets_of("character_image").size();
  // 同步资产 registers a clip for every shot, then the board's batch makes them.
  const Reply sync = stack->post("/api/project/" + pid + "/sync_assets", Json::object());
  ASSERT_EQ(jget(sync.body, "ok"), true) << sync.text;
  ASSERT_FALSE(main_assets("storyboard_video").empty());

  const Reply batch = stack->post("/api/project/" + pid + "/assets/batch_generate", Json{{"kind", "storyboard_video"}});
  ASSERT_EQ(jget(batch.body, "ok"), true) << batch.text;
  const std::atomic<bool> never{false};
  const Json working = wait_for_work("storyboard_video", never);
  ASSERT_FALSE(working.is_null()) << dump_stream(main_assets("storyboard_video"));

  const Reply run = stack->get("/api/project/" + pid + "/run/character_gen", 60s);
  EXPECT_EQ(run.status, 409) << run.text;
  EXPECT_EQ(jget(run.body, "error"), kBusy);
  for (const char* route : {"regen_all", "regen_unconfirmed"}) {
    const Reply r = stack->get("/api/project/" + pid + "/stage/character_gen/" + route, 60s);
    EXPECT_EQ(r.status, 409) << route << ": " << r.text;
    EXPECT_EQ(jget(r.body, "error"), kBusy) << route;
  }
  const Reply rollback = stack->post("/api/project/" + pid + "/stage/character_gen/rollback", Json::object());
  EXPECT_EQ(rollback.status, 409) << rollback.text;
  EXPECT_EQ(jget(rollback.body, "error"), kBusy);
  EXPECT_EQ(states_of("character_image"), sheets);
  EXPECT_EQ(assets_of("character_image").size(), crops);

  // The batch ends with every clip made.
  bool settled = false;
  for (int i = 0; i < 1500 && !settled; ++i) {
    std::this_thread::sleep_for(100ms);
    settled = true;
    for (const auto& a : main_assets("storyboard_video")) {
      const std::string st = jstr(a, "state");
      if (st == "queued" || st == "generating" || st == "prompt_ready") settled = false;
    }
  }
  ASSERT_TRUE(settled) << dump_stream(main_assets("storyboard_video"));
  for (const auto& [id, st] : states_of("storyboard_video")) EXPECT_EQ(st, "generated") << id;
  EXPECT_EQ(status_of("character_gen"), "confirmed");
}

// The engine's outputs come slowly: a sync and a confirm while a finished sheet is still
// downloading keep its task, and the result lands; a confirm that was taken is never undone.
TEST_F(StageScope, ASyncAndAConfirmWhileAResultDownloadsLoseNothing) {
  if (!begin(slow_downloads())) GTEST_SKIP() << skip_reason;
  text_stages();
  ASSERT_FALSE(HasFailure());

  Stream run;
  std::atomic<bool> ended{false};
  std::jthread runner([&] {
    run = stack->stream("/api/project/" + pid + "/run/character_gen");
    ended = true;
  });
  const Json downloading = downloading_sheet(ended);
  if (downloading.is_null()) {
    runner.join();
    FAIL() << "no sheet caught downloading: " << lines_of(run);
  }
  const std::string id = jstr(downloading, "asset_id");
  const Reply sync = stack->post("/api/project/" + pid + "/sync_assets", Json::object());
  EXPECT_EQ(sync.status, 200) << sync.text;
  const Reply confirmed = stack->post("/api/project/" + pid + "/asset/" + id + "/confirm", Json::object());
  for (const auto& a : main_assets("character_image")) {
    if (jstr(a, "asset_id") != id) continue;
    EXPECT_NE(jstr(a, "state"), "prompt_ready") << dump_stream(a);
    EXPECT_EQ(jstr(a, "task_id"), jstr(downloading, "task_id")) << dump_stream(a);
  }

  runner.join();
  for (const auto& a : main_assets("character_image")) {
    const std::string st = jstr(a, "state");
    if (jstr(a, "asset_id") == id && jget(confirmed.body, "ok") == true)
      EXPECT_EQ(st, "confirmed") << "the confirm answered ok: " << dump_stream(a);
    else
      EXPECT_EQ(st, "generated") << dump_stream(a);
    EXPECT_TRUE(fs::is_regular_file(media_of(a))) << dump_stream(a);
  }
}

// 生成 on a sheet whose finished result is still downloading answers the task that owns it:
// no second task is queued, and the result lands on the sheet.
TEST_F(StageScope, GenerateWhileAResultDownloadsAnswersItsTask) {
  if (!begin(slow_downloads())) GTEST_SKIP() << skip_reason;
  text_stages();
  ASSERT_FALSE(HasFailure());

  Stream run;
  std::atomic<bool> ended{false};
  std::jthread runner([&] {
    run = stack->stream("/api/project/" + pid + "/run/character_gen");
    ended = true;
  });
  const Json downloading = downloading_sheet(ended);
  if (downloading.is_null()) {
    runner.join();
    FAIL() << "no sheet caught downloading: " << lines_of(run);
  }
  const std::string id = jstr(downloading, "asset_id");
  const std::string task = jstr(downloading, "task_id");
  const Reply again = stack->post("/api/project/" + pid + "/asset/" + id + "/generate", Json::object());
  EXPECT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(jstr(again.body, "task_id"), task) << again.text;
  for (const auto& a : main_assets("character_image")) {
    if (jstr(a, "asset_id") != id) continue;
    EXPECT_NE(jstr(a, "state"), "prompt_ready") << dump_stream(a);
    EXPECT_EQ(jstr(a, "task_id"), task) << dump_stream(a);
  }

  runner.join();
  EXPECT_EQ(jget(jget(run.first("result"), "data"), "ok"), true) << lines_of(run);
  for (const auto& a : main_assets("character_image")) {
    if (jstr(a, "asset_id") != id) continue;
    EXPECT_EQ(jstr(a, "state"), "generated") << dump_stream(a);
    EXPECT_EQ(jstr(a, "task_id"), task) << dump_stream(a);
    EXPECT_TRUE(fs::is_regular_file(media_of(a))) << dump_stream(a);
  }
  int queued_for_it = 0;
  const Json tasks = stack->get("/api/tasks").body;
  ASSERT_TRUE(tasks.is_array()) << dump_stream(tasks);
  for (const auto& t : tasks)
    if (jstr(t, "title") == "character_image·" + jstr(downloading, "owner_display")) ++queued_for_it;
  EXPECT_EQ(queued_for_it, 1);
}

}  // namespace
}  // namespace orvane::e2e
