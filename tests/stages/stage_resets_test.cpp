#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "log_capture.h"
#include "no_free_descriptors.h"
#include "stages/stage_resets.h"
#include "stages/stages_fixture.h"

namespace orvane::stages::testing {
namespace {

using testing_support::LogCapture;
using testing_support::spit;
namespace fs = std::filesystem;

const std::vector<std::string> kChain = {"outline",   "script",         "prompt_overview", "character_gen",
                                         "scene_gen", "storyboard_gen", "video_gen",       "final_delivery"};

// A project where every stage has run: each stage confirmed with its files, draft, review and log,
// and assets of every kind in several states.
class StageReset : public StageTest {
 protected:
  // The reset alone; the drafts only write the files a full project holds.
  StageResets resets{store, ports, state, fakes.clock};
  DraftFiles drafts{store};

  std::string full_project(bool continuation) {
    const std::string id = project({{"continuation", continuation}, {"current_stage", "done"}});
    for (const auto& st : kChain) {
      store.save_stage(id, st, st == "final_delivery" ? Json("# 成片") : Json({{"stage", st}}));
      drafts.save_draft(id, st, {{"draft", st}}, Json::array(), passing_review());
      store.update_meta(id, [&](Json& m) { m["stage_status"][st] = "confirmed"; });
      state.log_stage_status(id, st, "done " + st);
    }
    for (const char* split : {"characters", "scenes", "storyboard", "video_prompts"})
      store.save_stage(id, split, {{"split", split}});
    const char* states[] = {"generated", "failed", "queued", "generating", "prompt_ready", "confirmed"};
    int n = 0;
    for (const char* kind : {"character_image", "scene_image", "storyboard_video", "storyboard_segment"})
      for (const char* st : states) fakes.add_asset(id, std::string(kind).substr(0, 2) + std::to_string(n++), kind, st);
    fakes.add_asset("elsewhere", "X1", "character_image", "failed");
    return id;
  }
  std::set<std::string> files(const std::string& id) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(store.project_dir(id))) {
      const std::string n = e.path().filename().string();
      if (n.rfind("meta.json", 0) != 0) out.insert(n);
    }
    return out;
  }
  // The files a stage owns.
  static std::vector<std::string> owned(const std::string& st) {
    std::vector<std::string> out = {"." + st + "_draft.json", "." + st + "_review.json", stage_file_name(st)};
    if (st == "prompt_overview")
      for (const char* s : {"characters.json", "scenes.json", "storyboard.json", "video_prompts.json"}) out.push_back(s);
    return out;
  }
  std::vector<std::string> kinds_left(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& a : fakes.assets)
      if (a["pid"] == id) out.push_back(a["kind"].get<std::string>() + ":" + a["state"].get<std::string>());
    return out;
  }
};

// The stages reset are those built on the given one, through the stage table's inputs: from a
// text stage every later stage; from a generation stage only what its images feed, and only
// when something of it must go (the clips of the full project have no media, so the finished
// ones go and the unfinished ones, whose inputs are all there, stay).
TEST_F(StageReset, StagesByTheirInputs) {
  struct Case {
    std::string stage;
    bool continuation;
    int64_t count;
    std::set<std::string> reset;  // stages of the chain reset
    // kind:state of the assets left, in order
    std::vector<std::string> assets;
  };
  const std::vector<std::string> all = {
      "character_image:generated", "character_image:failed",     "character_image:queued",
      "character_image:generating", "character_image:prompt_ready", "character_image:confirmed",
      "scene_image:generated",     "scene_image:failed",         "scene_image:queued",
      "scene_image:generating",    "scene_image:prompt_ready",   "scene_image:confirmed",
      "storyboard_video:generated", "storyboard_video:failed",   "storyboard_video:queued",
      "storyboard_video:generating", "storyboard_video:prompt_ready", "storyboard_video:confirmed",
      "storyboard_segment:generated", "storyboard_segment:failed", "storyboard_segment:queued",
      "storyboard_segment:generating", "storyboard_segment:prompt_ready", "storyboard_segment:confirmed"};
  const std::vector<std::string> segments(all.begin() + 18, all.end());
  std::vector<std::string> images_repaired = {
      "character_image:generated", "character_image:prompt_ready", "character_image:prompt_ready",
      "character_image:prompt_ready", "character_image:prompt_ready", "character_image:confirmed",
      "scene_image:generated",     "scene_image:prompt_ready",     "scene_image:prompt_ready",
      "scene_image:prompt_ready",  "scene_image:prompt_ready",     "scene_image:confirmed"};
  images_repaired.insert(images_repaired.end(), segments.begin(), segments.end());
  std::vector<std::string> unfinished_clips(all.begin(), all.begin() + 12);
  for (const char* st : {"failed", "queued", "generating", "prompt_ready"})
    unfinished_clips.push_back(std::string("storyboard_video:") + st);
  unfinished_clips.insert(unfinished_clips.end(), segments.begin(), segments.end());
  const std::set<std::string> after_outline(kChain.begin() + 1, kChain.end());
  const std::set<std::string> after_script(kChain.begin() + 2, kChain.end());
  const std::set<std::string> after_overview(kChain.begin() + 3, kChain.end());

  const std::vector<Case> cases = {
      {"setup", false, 0, {}, all},
      {"document", false, 0, {}, all},
      {"made_up", false, 0, {}, all},
      {"final_delivery", false, 0, {}, all},
      {"outline", false, 7, after_outline, segments},
      {"script", false, 6, after_script, segments},
      {"prompt_overview", true, 5, after_overview, images_repaired},
      {"character_gen", false, 2, {"video_gen", "final_delivery"}, unfinished_clips},
      {"scene_gen", false, 2, {"video_gen", "final_delivery"}, unfinished_clips},
      {"video_gen", false, 1, {"final_delivery"}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage + (c.continuation ? " continuation" : ""));
    fakes.assets = Json::array();
    const std::string id = full_project(c.continuation);
    const std::set<std::string> before = files(id);
    EXPECT_EQ(resets.reset_downstream_stages(id, c.stage), c.count);

    std::set<std::string> want = before;
    for (const auto& st : c.reset)
      for (const auto& f : owned(st)) want.erase(f);
    EXPECT_EQ(files(id), want);
    EXPECT_EQ(kinds_left(id), c.assets);
    EXPECT_EQ(fakes.asset("X1")["state"], "failed");

    const Json m = store.get_meta(id);
    for (const auto& st : kChain) {
      const bool reset = c.reset.count(st) > 0;
      EXPECT_EQ(m["stage_status"][st], reset ? "pending" : "confirmed") << st;
      EXPECT_EQ(state.get_stage_logs(id, st).empty(), reset) << st;
    }
    EXPECT_EQ(m["current_stage"], c.count ? c.stage : "done");
    EXPECT_EQ(m["continuation"], c.continuation);
  }
}

// A generation stage produced again keeps the clips that still stand on their inputs: a
// finished clip made after every input it depends on, a clip not made yet whose inputs are all
// there. Scene images do not depend on character sheets: producing character_gen again keeps
// every one of them. From a text stage every image and clip goes. A clip continuing from a
// clip that goes goes too.
TEST_F(StageReset, AGenerationStageKeepsClipsWhoseInputsAreUnchanged) {
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Media {
    const char* id;
    const char* kind;
    const char* state;
    int minute;  // the media file's age; -1: no file
    Json depends_on;
  };
  const std::vector<Media> media = {
      {"ch1", "character_image", "confirmed", 0, nullptr},
      {"sc1", "scene_image", "generated", 0, nullptr},
      {"sc2", "scene_image", "confirmed", 30, nullptr},  // made again after its clip
      {"sc3", "scene_image", "prompt_ready", -1, nullptr},
      {"keep", "storyboard_video", "generated", 10, Json::array({"sc1"})},
      {"keep_chain", "storyboard_video", "confirmed", 12, Json::array({"keep", "sc1"})},
      {"newer_input", "storyboard_video", "generated", 10, Json::array({"sc2"})},
      {"after_newer", "storyboard_video", "generated", 40, Json::array({"newer_input", "sc1"})},
      {"input_reset", "storyboard_video", "generated", 10, Json::array({"sc3"})},
      {"no_file", "storyboard_video", "generated", -1, Json::array({"sc1"})},
      {"unknown_input", "storyboard_video", "generated", 10, Json::array({"gone"})},
      {"waiting", "storyboard_video", "prompt_ready", -1, Json::array({"sc1"})},
      {"failed_waiting", "storyboard_video", "failed", -1, Json::array({"sc3", "ch1"})},
      {"waiting_for_gone", "storyboard_video", "queued", -1, Json::array({"gone"})},
      {"with_sheet", "storyboard_video", "generated", 10, Json::array({"ch1", "sc1"})},
  };
  struct Case {
    const char* from;
    std::vector<std::string> clips_left;
    std::vector<std::string> scenes_left;
  };
  const std::vector<std::string> scenes = {"sc1", "sc2", "sc3"};
  const std::vector<std::string> standing = {"keep", "keep_chain", "waiting", "failed_waiting", "with_sheet"};
  const std::vector<Case> cases = {
      {"scene_gen", standing, scenes}, {"character_gen", standing, scenes}, {"prompt_overview", {}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string id = project({{"current_stage", "done"}});
    for (const auto& m : media) {
      Json extra = {{"depends_on", m.depends_on}};
      if (m.minute >= 0) {
        const fs::path f = folder.path / "media" / id / (std::string(m.id) + ".bin");
        fs::create_directories(f.parent_path());
        spit(f, m.id);
        fs::last_write_time(f, t0 + std::chrono::minutes(m.minute));
        extra["media_path"] = f.string();
      }
      fakes.add_asset(id, m.id, m.kind, m.state, extra);
    }
    resets.reset_downstream_stages(id, c.from);
    std::vector<std::string> clips_left, scenes_left;
    for (const auto& a : fakes.assets) {
      if (a["pid"] == id && a["kind"] == "storyboard_video") clips_left.push_back(a["asset_id"]);
      if (a["pid"] == id && a["kind"] == "scene_image") scenes_left.push_back(a["asset_id"]);
    }
    EXPECT_EQ(clips_left, c.clips_left);
    EXPECT_EQ(scenes_left, c.scenes_left);
    if (!c.scenes_left.empty()) {
      EXPECT_EQ(fakes.asset("sc2")["state"], "confirmed");
      EXPECT_EQ(fakes.asset("waiting")["state"], "prompt_ready");
    }
  }
}

// 保留后续 after a scene image made again: nothing goes; the clip made from the old image is
// marked with the stage that changed (the one still standing is not), and the clip stage is
// marked as well.
TEST_F(StageReset, KeepingMarksTheClipsMadeFromTheOldImage) {
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::string id = project({{"current_stage", "done"}, {"stage_status", {{"video_gen", "confirmed"}}}});
  auto add = [&](const char* aid, const char* kind, int minute, Json deps) {
    const fs::path f = folder.path / "media" / id / (std::string(aid) + ".bin");
    fs::create_directories(f.parent_path());
    spit(f, aid);
    fs::last_write_time(f, t0 + std::chrono::minutes(minute));
    fakes.add_asset(id, aid, kind, "confirmed", {{"media_path", f.string()}, {"depends_on", deps}});
  };
  add("old", "scene_image", 0, nullptr);
  add("redone", "scene_image", 30, nullptr);
  add("stands", "storyboard_video", 10, Json::array({"old"}));
  add("made_from_old", "storyboard_video", 10, Json::array({"redone"}));

  const LaterWork w = resets.plan(id, "scene_gen");
  ASSERT_EQ(w.assets.size(), 1u);
  resets.keep(id, "scene_gen", w);
  size_t clips = 0;
  for (const auto& a : fakes.assets)
    if (a["pid"] == id && a["kind"] == "storyboard_video") ++clips;
  EXPECT_EQ(clips, 2u);
  EXPECT_EQ(jget(jget(fakes.asset("made_from_old"), "extra"), "upstream_changed"), "scene_gen");
  EXPECT_FALSE(jget(fakes.asset("stands"), "extra").contains("upstream_changed"));
  EXPECT_EQ(fakes.asset("made_from_old")["state"], "confirmed");
  EXPECT_EQ(store.get_meta(id)["upstream_changed"]["video_gen"], "scene_gen");
  EXPECT_EQ(store.get_meta(id)["stage_status"]["video_gen"], "confirmed");
}

// Images made again whose clips all still stand change nothing after them: the clip and
// delivery stages keep their status and records. Where a clip goes they go back to pending;
// the scene stage, which no sheet feeds, keeps its status either way.
TEST_F(StageReset, StagesWhoseWorkStandsKeepTheirStatus) {
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    int sheet_minute;  // the sheet's media age; the clip's is 10
    std::vector<std::string> pending;
  };
  const std::vector<Case> cases = {{"sheet older than its clip", 0, {}},
                                   {"sheet made after its clip", 20, {"video_gen", "final_delivery"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = project({{"current_stage", "done"}});
    for (const auto& st : kChain) {
      store.save_stage(id, st, st == "final_delivery" ? Json("# 成片") : Json({{"stage", st}}));
      store.update_meta(id, [&](Json& m) { m["stage_status"][st] = "confirmed"; });
    }
    auto with_media = [&](const char* aid, const char* kind, int minute, Json deps) {
      const fs::path f = folder.path / "media" / id / (std::string(aid) + ".bin");
      fs::create_directories(f.parent_path());
      spit(f, aid);
      fs::last_write_time(f, t0 + std::chrono::minutes(minute));
      fakes.add_asset(id, aid, kind, "confirmed", {{"media_path", f.string()}, {"depends_on", deps}});
    };
    with_media("ch1", "character_image", c.sheet_minute, nullptr);
    with_media("sc1", "scene_image", 0, nullptr);
    with_media("clip", "storyboard_video", 10, Json::array({"ch1", "sc1"}));

    EXPECT_EQ(resets.reset_downstream_stages(id, "character_gen"), static_cast<int64_t>(c.pending.size()));
    const Json m = store.get_meta(id);
    for (const auto& st : kChain) {
      const bool reset = std::find(c.pending.begin(), c.pending.end(), st) != c.pending.end();
      EXPECT_EQ(m["stage_status"][st], reset ? "pending" : "confirmed") << st;
      EXPECT_EQ(fs::exists(file(id, stage_file_name(st))), !reset) << st;
    }
    EXPECT_EQ(m["current_stage"], c.pending.empty() ? "done" : "character_gen");
    EXPECT_EQ(fakes.asset("sc1")["state"], "confirmed");
  }
}

// What a reset would take, as the question names it: the later records by their labels, the
// media by the count of those made (a record waiting to be made, or one whose file is gone, is
// no work); images kept by a continuation are not named; a project with nothing after the stage
// holds no work.
TEST_F(StageReset, ThePlanNamesWhatGoes) {
  struct Case {
    const char* name;
    const char* stage;
    bool continuation;
    bool fresh;
    bool media;  // the finished assets have their files
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text stage", "outline", false, false, true, "将清空：剧本、提示词总纲、2 张人物图、2 张场景图、2 个视频片段、成片交付"},
      {"continuation", "prompt_overview", true, false, true, "将清空：2 个视频片段、成片交付"},
      {"no media made", "outline", false, false, false, "将清空：剧本、提示词总纲、成片交付"},
      {"clips", "video_gen", false, false, true, "将清空：成片交付"},
      {"fresh", "outline", false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.assets = Json::array();
    const std::string id = c.fresh ? project() : full_project(c.continuation);
    if (c.media)
      for (auto& a : fakes.assets) {
        if (a["state"] != "generated" && a["state"] != "confirmed") continue;
        const fs::path f = folder.path / "media" / (a["asset_id"].get<std::string>() + ".bin");
        fs::create_directories(f.parent_path());
        spit(f, "made");
        a["media_path"] = f.string();
      }
    const size_t assets = fakes.assets.size();
    const std::set<std::string> before = c.fresh ? std::set<std::string>{} : files(id);
    const LaterWork w = resets.plan(id, c.stage);
    EXPECT_EQ(w.text(), c.text);
    EXPECT_EQ(w.holds_work(), !c.text.empty());
    EXPECT_EQ(w.to_json()["text"], c.text);
    // planning changes nothing
    EXPECT_EQ(fakes.assets.size(), assets);
    if (!c.fresh) {
      EXPECT_EQ(files(id), before);
    }
  }
}

// Before any image was made, a change of the overview takes nothing the user has: its records
// waiting to be made are not asked about, though a reset would clear them.
TEST_F(StageReset, RecordsWaitingToBeMadeAreNoWork) {
  const std::string id = project({{"stage_status", {{"prompt_overview", "confirmed"}}}});
  for (const char* kind : {"character_image", "scene_image", "storyboard_video"})
    for (int i = 0; i < 2; ++i) fakes.add_asset(id, std::string(kind).substr(0, 2) + std::to_string(i), kind, "prompt_ready");
  const LaterWork w = resets.plan(id, "prompt_overview");
  EXPECT_FALSE(w.holds_work());
  EXPECT_EQ(w.text(), "");
  EXPECT_EQ(w.assets.size(), 3u);  // cleared all the same
  EXPECT_TRUE(w.made.empty());
}

// Kept after a change of a text stage, each finished asset is marked itself: one made again, or
// made after the change, carries no mark.
TEST_F(StageReset, KeepingATextChangeMarksEachFinishedAssetItself) {
  const std::string id = project({{"stage_status", {{"prompt_overview", "confirmed"}, {"character_gen", "confirmed"}}}});
  const fs::path f = folder.path / "media" / "sheet.bin";
  fs::create_directories(f.parent_path());
  spit(f, "made");
  fakes.add_asset(id, "made", "character_image", "confirmed", {{"media_path", f.string()}});
  fakes.add_asset(id, "waiting", "character_image", "prompt_ready");
  fakes.add_asset(id, "clip", "storyboard_video", "generated", {{"media_path", f.string()}});
  resets.keep(id, "prompt_overview", resets.plan(id, "prompt_overview"));
  EXPECT_EQ(jget(jget(fakes.asset("made"), "extra"), "upstream_changed"), "prompt_overview");
  EXPECT_EQ(jget(jget(fakes.asset("clip"), "extra"), "upstream_changed"), "prompt_overview");
  EXPECT_FALSE(jget(fakes.asset("waiting"), "extra").contains("upstream_changed"));
  EXPECT_EQ(fakes.asset("made")["state"], "confirmed");
}

// A downstream stage whose run holds its claim keeps its assets, files and status: the run
// is making them. The other stages are reset as usual.
TEST_F(StageReset, AStageUnderWayIsLeftToItsRun) {
  const std::string id = full_project(false);
  StageRunClaim claim = state.claim_stage_run(id, "scene_gen");
  ASSERT_TRUE(claim);
  store.update_meta(id, [](Json& m) { m["stage_status"]["scene_gen"] = "generating"; });
  resets.reset_downstream_stages(id, "prompt_overview");
  const std::vector<std::string> left = kinds_left(id);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& k) { return k.rfind("scene_image:", 0) == 0; }), 6);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& k) { return k.rfind("character_image:", 0) == 0; }), 0);
  const Json m = store.get_meta(id);
  EXPECT_EQ(m["stage_status"]["scene_gen"], "generating");
  EXPECT_EQ(m["stage_status"]["video_gen"], "pending");
  EXPECT_TRUE(files(id).count(stage_file_name("scene_gen")));
  EXPECT_FALSE(files(id).count(stage_file_name("video_gen")));
}

TEST_F(StageReset, FreshProjectAndNonRegularFiles) {
  const std::string id = project();
  fs::create_directory(file(id, "video_gen.json"));
  EXPECT_EQ(resets.reset_downstream_stages(id, "outline"), 7);
  const Json m = store.get_meta(id);
  EXPECT_EQ(m["current_stage"], "outline");
  for (size_t i = 1; i < kChain.size(); ++i) EXPECT_EQ(m["stage_status"][kChain[i]], "pending");
  EXPECT_FALSE(m["stage_status"].contains("outline"));
  EXPECT_TRUE(fs::is_directory(file(id, "video_gen.json")));
}

TEST_F(StageReset, ItsLogLines) {
  LogCapture log;
  const std::string id = full_project(true);
  resets.reset_downstream_stages(id, "script");
  const auto lines = log.with("[stages]");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[stages] 续传模式：reset_downstream_stages(script) 保留人物/场景资产，只删分镜资产",
                       "[stages] 续传模式：保留 character_gen 的 character_image 资产",
                       "[stages] ★续传重置 aid=ch1 owner=主角ch1 state=failed→prompt_ready",
                       "[stages] ★续传重置 aid=ch2 owner=主角ch2 state=queued→prompt_ready",
                       "[stages] ★续传重置 aid=ch3 owner=主角ch3 state=generating→prompt_ready",
                       "[stages] 续传模式 character_gen: 重置 3 个异常态 character_image 资产为 prompt_ready",
                       "[stages] 续传模式：保留 scene_gen 的 scene_image 资产",
                       "[stages] ★续传重置 aid=sc7 owner=主角sc7 state=failed→prompt_ready",
                       "[stages] ★续传重置 aid=sc8 owner=主角sc8 state=queued→prompt_ready",
                       "[stages] ★续传重置 aid=sc9 owner=主角sc9 state=generating→prompt_ready",
                       "[stages] 续传模式 scene_gen: 重置 3 个异常态 scene_image 资产为 prompt_ready",
                       "[stages] 续传删除 video_gen 的 6 个 storyboard_video 资产",
                       "[stages] 回退 6 个下游阶段: ['prompt_overview', 'character_gen', 'scene_gen', "
                       "'storyboard_gen', 'video_gen', 'final_delivery']",
                   }));
  const auto calls = fakes.recorded();
  EXPECT_EQ(calls[0], "set_asset_state ch1 prompt_ready {\"task_id\": null, \"error\": null}");

  log.clear();
  fakes.assets = Json::array();
  const std::string full = full_project(false);
  resets.reset_downstream_stages(full, "script");
  EXPECT_EQ(log.with("[stages]"), (std::vector<std::string>{
                                      "[stages] 全量删除 character_gen 的 6 个 character_image 资产",
                                      "[stages] 全量删除 scene_gen 的 6 个 scene_image 资产",
                                      "[stages] 全量删除 video_gen 的 6 个 storyboard_video 资产",
                                      "[stages] 回退 6 个下游阶段: ['prompt_overview', 'character_gen', 'scene_gen', "
                                      "'storyboard_gen', 'video_gen', 'final_delivery']",
                                  }));
}

TEST_F(StageReset, ContinuationAlerts) {
  const std::string id = full_project(true);
  fakes.clock.set(1'700'000'000);
  resets.reset_downstream_stages(id, "prompt_overview");
  Json alerts = store.get_meta(id)["alerts"];
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0], Json({{"type", "continuation_reset"},
                             {"asset_id", nullptr},
                             {"message", "续传模式重置了 3 个异常态character_image资产，将自动重新生成"},
                             {"severity", "info"},
                             {"timestamp", local_time("%Y-%m-%d %H:%M:%S", 1'700'000'000)}}));
  EXPECT_EQ(alerts[1]["message"], "续传模式重置了 3 个异常态scene_image资产，将自动重新生成");

  // Nothing abnormal left: no alert.
  resets.reset_downstream_stages(id, "prompt_overview");
  EXPECT_EQ(store.get_meta(id)["alerts"].size(), 2u);

  // A full list keeps its last 100, the new entry last.
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"type", "old"}, {"message", std::to_string(i)}});
  store.update_meta(id, [&](Json& m) { m["alerts"] = hundred; });
  fakes.add_asset(id, "late", "scene_image", "failed");
  resets.reset_downstream_stages(id, "prompt_overview");
  alerts = store.get_meta(id)["alerts"];
  ASSERT_EQ(alerts.size(), 100u);
  EXPECT_EQ(alerts[0]["message"], "1");
  EXPECT_EQ(alerts[99]["message"], "续传模式重置了 1 个异常态scene_image资产，将自动重新生成");
}

TEST_F(StageReset, UnreadableMetaTouchesNothing) {
  const std::string id = full_project(true);
  const std::set<std::string> before = files(id);
  const size_t assets = fakes.assets.size();
  // A meta record that cannot be read (no descriptor is free).
  bool failed = false;
  {
    testing_support::NoFreeDescriptors limit;
    try {
      resets.reset_downstream_stages(id, "outline");
    } catch (const OSError&) {
      failed = true;
    } catch (...) {
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(files(id), before);
  EXPECT_EQ(fakes.assets.size(), assets);
  EXPECT_TRUE(fakes.recorded().empty());
  EXPECT_FALSE(state.get_stage_logs(id, "script").empty());
}

TEST_F(StageReset, AssetErrorsAreLoggedAndTheResetGoesOn) {
  LogCapture log;
  const std::string id = full_project(true);
  FakePorts p1;
  fakes.wire(p1);
  p1.set_asset_state = [](const std::string&, const std::string&, const std::string&, const Json&) {
    throw OSError("index locked");
  };
  auto list = p1.list_assets_by_kind;
  p1.list_assets_by_kind = [list](const std::string& p, const std::string& kind) -> Json {
    if (kind == "storyboard_video") throw OSError("index gone");
    return list(p, kind);
  };
  StageResets r(store, p1, state, system_clock());
  EXPECT_EQ(r.reset_downstream_stages(id, "prompt_overview"), 5);
  EXPECT_TRUE(log.has("[stages] 续传状态重置失败 character_gen: index locked"));
  EXPECT_TRUE(log.has("[stages] 续传状态重置失败 scene_gen: index locked"));
  EXPECT_TRUE(log.has("[stages] 清除 video_gen 资产失败: index gone"));
  EXPECT_EQ(store.get_meta(id)["current_stage"], "prompt_overview");
  EXPECT_EQ(store.stage_status(id, "final_delivery"), "pending");

  // Deleting single assets may fail; the others still go.
  fakes.assets = Json::array();
  const std::string full = full_project(false);
  FakePorts p2;
  fakes.wire(p2);
  auto del = p2.delete_asset;
  p2.delete_asset = [del](const std::string& p, const std::string& aid) {
    if (aid == "ch0") throw OSError("busy");
    del(p, aid);
  };
  StageResets r2(store, p2, state, system_clock());
  EXPECT_EQ(r2.reset_downstream_stages(full, "script"), 6);
  std::vector<std::string> left;
  for (const auto& a : fakes.assets)
    if (a["pid"] == full && a["kind"] != "storyboard_segment") left.push_back(a["asset_id"]);
  EXPECT_EQ(left, std::vector<std::string>{"ch0"});

  // Unwired, the asset work of each stage is logged as failed.
  log.clear();
  FakePorts none;
  StageResets bare(store, none, state, system_clock());
  EXPECT_EQ(bare.reset_downstream_stages(full, "scene_gen"), 2);
  EXPECT_TRUE(log.has("[stages] 清除 video_gen 资产失败: list_assets_by_kind 未接入"));
}

}  // namespace
}  // namespace orvane::stages::testing
