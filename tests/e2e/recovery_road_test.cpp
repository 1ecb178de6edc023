// Redos lost to a kill, the join of a film with a shot not confirmed, and two pages saving the
// same record, over HTTP against the stand-in: the recovery the page asks for at its opening
// answers, queues the lost redo again and the shot ends with its clip; the join names the shot
// it lacks and joins only when told how; a save made from an older read undoes nothing.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::vector<std::string> kTextStages = {"setup", "outline", "script", "prompt_overview"};
const char* const kIdea = "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信";

class RecoveryRoad : public StackTest {
 protected:
  bool begin(const StackOptions& o = StackOptions()) {
    if (!start_stack(o)) return false;
    const Reply r = stack->post("/api/project", Json{{"idea", kIdea}, {"target_sec", 36}, {"episodes", 1}});
    pid = jstr(r.body, "project_id");
    EXPECT_FALSE(pid.empty()) << r.text;
    return !pid.empty();
  }
  std::string at(const std::string& tail) const { return "/api/project/" + pid + tail; }
  Json project() { return stack->get(at("")).body; }
  std::string status_of(const std::string& stage) { return jstr(jget(project(), "stage_status"), stage); }
  Json assets_of(const std::string& kind) {
    const Reply r = stack->get(at("/pipeline"));
    const Json& list = jget(jget(r.body, "assets_grouped"), kind);
    return list.is_array() ? list : Json::array();
  }
  Json clip(const std::string& id) {
    for (const auto& a : assets_of("storyboard_video"))
      if (jstr(a, "asset_id") == id) return a;
    return Json();
  }
  // Shot -> states of its clips.
  std::map<std::string, std::vector<std::string>> clips_per_shot() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& a : assets_of("storyboard_video")) out[jstr(a, "owner_ref")].push_back(jstr(a, "state"));
    return out;
  }
  size_t shot_count() {
    const Json s = stack->get(at("/stage/prompt_overview")).body;
    const Json& shots = jget(jget(jget(s, "confirmed"), "storyboard"), "shots");
    return shots.is_array() ? shots.size() : 0;
  }
  Json run_ok(const std::string& stage) {
    const Stream s = stack->stream(at("/run/" + stage));
    const Json result = jget(s.first("result"), "data");
    EXPECT_EQ(jget(result, "ok"), true) << stage << ": " << lines_of(s);
    return result;
  }
  void confirm(const std::string& stage) {
    const Reply r = stack->post(at("/confirm/" + stage), Json::object());
    ASSERT_EQ(jget(r.body, "ok"), true) << stage << ": " << r.text;
  }
  // The text stages run and confirmed in step mode.
  void text_stages_in_step_mode() {
    stack->step_mode(pid);
    for (const auto& stage : kTextStages) {
      run_ok(stage);
      if (HasFailure()) return;
      confirm(stage);
      if (HasFailure()) return;
    }
  }
  // Every stage run and confirmed in step mode.
  void finished_in_step_mode() {
    text_stages_in_step_mode();
    if (HasFailure()) return;
    for (const char* stage : {"character_gen", "scene_gen", "video_gen", "final_delivery"}) {
      run_ok(stage);
      if (HasFailure()) return;
      confirm(stage);
      if (HasFailure()) return;
    }
  }
  // Setup run by hand, the automatic production does the rest.
  void finished_in_auto_mode() {
    ASSERT_EQ(jget(stack->post(at("/mode"), Json{{"mode", "auto"}}).body, "ok"), true);
    run_ok("setup");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_until([&] { return jstr(jget(project(), "meta"), "current_stage") == "done"; }, 300s))
        << dump_stream(jget(project(), "stage_status"));
  }
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms))
      if (done()) return true;
    return false;
  }
  // Killed with the redo's clip waiting on the engine, which is then restarted without it.
  void kill_with_a_lost_prompt(const std::function<bool()>& in_flight) {
    ASSERT_TRUE(wait_until(in_flight, 60s));
    stack->kill_program();
    std::string why;
    ASSERT_TRUE(stack->restart_engine_with(Json::object(), why)) << why;
    ASSERT_TRUE(stack->restart_program(why)) << why;
  }
  Stream join(const std::string& answer = "") {
    return stack->stream(at("/export_concat_video") + (answer.empty() ? "" : "?missing=" + answer), 120s);
  }

  std::string pid;
};

// A clip redo of a finished automatic project waiting on the engine when the program is
// killed: after the restart the recovery answers, the redo is queued again, and the shot ends
// with one new confirmed clip without any other button pressed.
TEST_F(RecoveryRoad, AClipRedoLostToAKillIsMadeAfterTheRestart) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  finished_in_auto_mode();
  ASSERT_FALSE(HasFailure());
  const auto before = clips_per_shot();
  ASSERT_EQ(before.size(), shot_count());
  const Json target = assets_of("storyboard_video").front();
  const std::string id = jstr(target, "asset_id");
  std::string why;
  // The clip takes long enough on the engine to kill the program while it waits there.
  ASSERT_TRUE(stack->restart_engine_with({{"nodes", {{"SaveVideo", {{"delay_ms", 20000}}}}}}, why)) << why;
  const Reply redo = stack->post(at("/asset/" + id + "/redo"), Json::object());
  ASSERT_EQ(jget(redo.body, "ok"), true) << redo.text;
  kill_with_a_lost_prompt([&] {
    const std::string st = jstr(clip(id), "state");
    return st == "queued" || st == "generating";
  });
  if (HasFatalFailure()) return;

  // The page asks for the recovery as it opens.
  const Reply recovered = stack->post("/api/recover_auto_pipeline", Json::object());
  ASSERT_EQ(recovered.status, 200) << recovered.text;
  EXPECT_EQ(jget(recovered.body, "ok"), true);
  // The redo is queued again; nothing is confirmed for the user.
  const Json& records = jget(recovered.body, "recovered");
  ASSERT_EQ(records.size(), 1u) << recovered.text;
  EXPECT_EQ(jstr(records[0], "stage"), "video_gen");
  EXPECT_EQ(jstr(records[0], "action"), "requeued");
  ASSERT_TRUE(wait_until([&] { return jstr(clip(id), "state") == "confirmed"; }, 120s)) << dump_stream(clip(id));
  EXPECT_EQ(status_of("video_gen"), "confirmed");
  EXPECT_EQ(jstr(jget(project(), "meta"), "current_stage"), "done");
  const auto after = clips_per_shot();
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [shot, states] : after) EXPECT_EQ(states, std::vector<std::string>{"confirmed"}) << shot;
  // A second start finds nothing to mend and still answers.
  ASSERT_TRUE(stack->restart_program(why)) << why;
  EXPECT_EQ(stack->post("/api/recover_auto_pipeline", Json::object()).status, 200);
}

// A sheet redo waiting on the engine while the clips are made, lost with a kill of the program
// and the engine: the recovery queues the sheet again before it resumes the clips, which wait
// for it; every shot ends with its confirmed clip, with no button pressed.
TEST_F(RecoveryRoad, ASheetRedoLostDuringTheClipsLeavesEveryShotWithItsClip) {
  StackOptions o;
  o.engine_settings = {{"nodes", {{"SaveVideo", {{"delay_ms", 1500}}}, {"SaveImage", {{"delay_ms", 2500}}}}}};
  if (!begin(o)) GTEST_SKIP() << skip_reason;
  ASSERT_EQ(jget(stack->post(at("/mode"), Json{{"mode", "auto"}}).body, "ok"), true);
  run_ok("setup");
  ASSERT_FALSE(HasFailure());
  // The clips are being made.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& a : assets_of("storyboard_video"))
      if (jstr(a, "state") == "generating") return true;
    return false;
  }, 300s)) << dump_stream(jget(project(), "stage_status"));
  Json sheet;
  for (const auto& a : assets_of("character_image"))
    if (!truthy(jget(a, "view")) && sheet.is_null()) sheet = a;
  ASSERT_FALSE(sheet.is_null());
  const std::string id = jstr(sheet, "asset_id");
  const Reply redo = stack->post(at("/asset/" + id + "/redo"), Json::object());
  ASSERT_EQ(jget(redo.body, "ok"), true) << redo.text;
  auto sheet_state = [&] {
    for (const auto& a : assets_of("character_image"))
      if (jstr(a, "asset_id") == id) return jstr(a, "state");
    return std::string();
  };
  kill_with_a_lost_prompt([&] {
    const std::string st = sheet_state();
    return st == "queued" || st == "generating";
  });
  if (HasFatalFailure()) return;

  const Reply recovered = stack->post("/api/recover_auto_pipeline", Json::object());
  ASSERT_EQ(recovered.status, 200) << recovered.text;
  std::set<std::string> actions;
  for (const auto& r : jget(recovered.body, "recovered")) actions.insert(jstr(r, "stage") + " " + jstr(r, "action"));
  EXPECT_TRUE(actions.count("character_gen requeued")) << recovered.text;
  ASSERT_TRUE(wait_until([&] { return jstr(jget(project(), "meta"), "current_stage") == "done"; }, 240s))
      << dump_stream(jget(project(), "stage_status")) << "\n" << dump_stream(assets_of("storyboard_video"));
  EXPECT_EQ(sheet_state(), "confirmed");
  const auto clips = clips_per_shot();
  EXPECT_EQ(clips.size(), shot_count());
  for (const auto& [shot, states] : clips) EXPECT_EQ(states, std::vector<std::string>{"confirmed"}) << shot;
  for (const char* stage : {"character_gen", "scene_gen", "video_gen", "final_delivery"})
    EXPECT_EQ(status_of(stage), "confirmed") << stage;
}

// A step-mode stage whose prompt was still on the engine when the program was killed: after
// the restart the prompt is followed, and once it has ended the stage no longer reads as at
// work, without any button pressed.
TEST_F(RecoveryRoad, AStepStageWhosePromptOutlivedTheProgramIsNotLeftGenerating) {
  StackOptions o;
  o.engine_settings = {{"nodes", {{"SaveImage", {{"delay_ms", 3000}}}}}};
  if (!begin(o)) GTEST_SKIP() << skip_reason;
  text_stages_in_step_mode();
  ASSERT_FALSE(HasFailure());
  std::jthread runner([&] { stack->stream(at("/run/character_gen"), 120s); });
  ASSERT_TRUE(wait_until([&] {
    for (const auto& a : assets_of("character_image"))
      if (jstr(a, "state") == "generating" && !jstr(jget(a, "extra"), "prompt_id").empty()) return true;
    return false;
  }, 60s));
  stack->kill_program();
  runner.join();
  std::string why;
  ASSERT_TRUE(stack->restart_program(why)) << why;
  // The engine's prompt ends; the stage is settled by itself.
  ASSERT_TRUE(wait_until([&] {
    const std::string st = status_of("character_gen");
    return st != "generating" && st != "self_checking";
  }, 60s)) << dump_stream(jget(project(), "stage_status")) << "\n" << dump_stream(assets_of("character_image"));
  const std::string st = status_of("character_gen");
  EXPECT_TRUE(st == "pending" || st == "awaiting_confirm") << st;
  for (const auto& a : assets_of("character_image")) {
    const std::string s = jstr(a, "state");
    EXPECT_TRUE(s != "queued" && s != "generating") << dump_stream(a);
  }
}

// 重新生成 of confirmed sheets, the program killed while the new ones are on the engine: at the
// next start the old sheets, their view crops and the stage's confirmation are back by
// themselves, with no button pressed, and a later run makes nothing of them again.
TEST_F(RecoveryRoad, ARegenerationCutShortByAKillLeavesTheOldSheets) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  text_stages_in_step_mode();
  ASSERT_FALSE(HasFailure());
  run_ok("character_gen");
  ASSERT_FALSE(HasFailure());
  confirm("character_gen");
  ASSERT_FALSE(HasFailure());
  // id -> (state, media) of every sheet and crop.
  auto made = [&] {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& a : assets_of("character_image"))
      out[jstr(a, "asset_id")] = {jstr(a, "state"), jstr(a, "media_path")};
    return out;
  };
  const auto before = made();
  size_t crops = 0;
  for (const auto& a : assets_of("character_image")) crops += truthy(jget(a, "view")) ? 1 : 0;
  ASSERT_GT(crops, 0u) << dump_stream(assets_of("character_image"));
  for (const auto& [id, it] : before) ASSERT_EQ(it.first, "confirmed") << id;

  std::string why;
  ASSERT_TRUE(stack->restart_engine_with({{"nodes", {{"KSampler", {{"delay_ms", 20000}}},
                                                      {"SamplerCustomAdvanced", {{"delay_ms", 20000}}}}}},
                                         why))
      << why;
  const Reply asked = stack->get(at("/stage/character_gen/regen_all"));
  ASSERT_EQ(asked.status, 409) << asked.text;
  const std::string yes = "?later=reset&later_digest=" + jstr(jget(asked.body, "later_work"), "digest");
  std::jthread regen([&] { stack->stream(at("/stage/character_gen/regen_all" + yes), 120s); });
  kill_with_a_lost_prompt([&] {
    for (const auto& a : assets_of("character_image"))
      if (jstr(a, "state") == "generating" && !jstr(jget(a, "extra"), "prompt_id").empty()) return true;
    return false;
  });
  regen.join();
  if (HasFatalFailure()) return;

  // The start alone puts them back.
  ASSERT_TRUE(wait_until([&] { return made() == before && status_of("character_gen") == "confirmed"; }, 60s))
      << dump_stream(assets_of("character_image")) << "\n" << status_of("character_gen");
  for (const auto& [id, it] : made())
    EXPECT_TRUE(fs::is_regular_file(stack->media_of(Json{{"media_path", it.second}}))) << id << " " << it.second;
  // The page's recovery and a run of the next stage find them as they were.
  ASSERT_EQ(stack->post("/api/recover_auto_pipeline", Json::object()).status, 200);
  run_ok("scene_gen");
  EXPECT_EQ(made(), before);
  EXPECT_EQ(status_of("character_gen"), "confirmed");
}

// A redone clip not confirmed yet: the join names the shot and joins nothing; told to confirm
// the new clip, it joins every shot, and the film's record holds every shot and its length.
TEST_F(RecoveryRoad, AJoinNamesTheShotWithoutAConfirmedClip) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  finished_in_step_mode();
  ASSERT_FALSE(HasFailure());
  const size_t shots = shot_count();
  ASSERT_GT(shots, 1u);
  const Json target = assets_of("storyboard_video").back();
  const std::string id = jstr(target, "asset_id");
  const Reply redo = stack->post(at("/asset/" + id + "/redo"), Json::object());
  ASSERT_EQ(jget(redo.body, "ok"), true) << redo.text;
  ASSERT_TRUE(wait_until([&] { return jstr(clip(id), "state") == "generated"; }, 120s)) << dump_stream(clip(id));
  // The stage says that a clip is not confirmed.
  EXPECT_EQ(jget(jget(jget(project(), "asset_health"), "video_gen"), "incomplete"), 1);

  const Stream asked = join();
  const Json missing = asked.first("missing");
  ASSERT_FALSE(missing.is_null()) << lines_of(asked);
  EXPECT_TRUE(asked.first("result").is_null()) << lines_of(asked);
  for (const auto& m : asked.statuses()) EXPECT_EQ(m.find("拼接完成"), std::string::npos) << m;
  ASSERT_EQ(jget(missing, "shots").size(), 1u);
  EXPECT_EQ(jget(jget(missing, "shots")[0], "owner_ref"), jget(target, "owner_ref"));
  EXPECT_NE(jstr(missing, "message").find(jstr(target, "owner_display")), std::string::npos) << jstr(missing, "message");
  EXPECT_EQ(jget(missing, "can_confirm"), true);
  EXPECT_EQ(jstr(clip(id), "state"), "generated");
  EXPECT_EQ(stack->get(at("/download_concat_video")).status, 404);

  const Stream joined = join("confirm");
  const Json result = jget(joined.first("result"), "data");
  ASSERT_EQ(jget(result, "ok"), true) << lines_of(joined);
  EXPECT_EQ(jget(result, "video_count"), shots);
  EXPECT_EQ(jstr(clip(id), "state"), "confirmed");
  const Json film = jget(stack->get(at("/videos_status")).body, "film");
  EXPECT_EQ(jget(film, "video_count"), shots) << dump_stream(film);
  EXPECT_GT(jget(film, "duration_sec").get<double>(), 0.0) << dump_stream(film);
}

// Two pages of one project: the second saves a new title; the first, read before it, saves
// only its notes and the title stays; its own title save is refused naming the field.
TEST_F(RecoveryRoad, TwoPagesSavingTheSetupUndoNothing) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  stack->step_mode(pid);
  run_ok("setup");
  ASSERT_FALSE(HasFailure());
  confirm("setup");
  ASSERT_FALSE(HasFailure());
  const Json first = stack->get(at("/stage/setup")).body;
  const Json second = stack->get(at("/stage/setup")).body;
  ASSERT_TRUE(jget(first, "version").is_string()) << dump_stream(first);
  const Json meta = jget(project(), "meta");
  const Json old_title = jget(meta, "title");

  const Reply titled = stack->post(at("/edit/setup"), Json{{"data", {{"title", "灯塔来信·新"}}},
                                                           {"version", second["version"]},
                                                           {"base", {{"title", old_title}}}});
  ASSERT_EQ(jget(titled.body, "ok"), true) << titled.text;
  const Reply noted = stack->post(at("/edit/setup"), Json{{"data", {{"notes", "雨夜的镜头多一些"}}},
                                                          {"version", first["version"]},
                                                          {"base", {{"notes", jget(meta, "notes")}}}});
  ASSERT_EQ(jget(noted.body, "ok"), true) << noted.text;
  const Json after = jget(project(), "meta");
  EXPECT_EQ(jget(after, "title"), "灯塔来信·新");
  EXPECT_EQ(jget(after, "notes"), "雨夜的镜头多一些");

  const Reply refused = stack->post(at("/edit/setup"), Json{{"data", {{"title", "旧页面的标题"}}},
                                                            {"version", first["version"]},
                                                            {"base", {{"title", old_title}}}});
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(jget(refused.body, "error"), "此项目已在其他页面修改（标题），请刷新后再保存");
  EXPECT_EQ(jget(jget(project(), "meta"), "title"), "灯塔来信·新");
  // The other pages see the change by the project's versions.
  EXPECT_NE(jget(jget(project(), "versions"), "setup"), first["version"]);
}

}  // namespace
}  // namespace orvane::e2e
