/*
 * Exercises how a stage's result is committed, either by confirming a saved draft or by saving an
 * edit, and what that does to files, meta, assets and later stages. A commit repairs the
 * storyboard, writes the stage's files, sets the status and then notifies the pipeline. The
 * fixture joins drafts, resets and commits over one store, while fakes record the asset and
 * pipeline calls in order. Tests that need several projects assign pid anew, but the store and the
 * records in fakes stay shared, so counts and asset ids must allow for earlier projects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "stages/stages_fixture.h"

namespace orvane::stages::testing {
namespace {

using testing_support::LogCapture;
using testing_support::slurp;
namespace fs = std::filesystem;

// The commits over their drafts and resets, with the recording storyboard repair.
class StageCommit : public StageTest {
 protected:
  // Members are initialised in the order they are declared: commits is built from drafts and
  // resets, so it has to stay below them.
  DraftFiles drafts{store};
  StageResets resets{store, ports, state, fakes.clock};
  StageCommits commits{store, llm, ports, ports, drafts, resets, fakes.repair};
  // The genre and notes set here are the values the setup tests expect to survive an edit that
  // does not send them.
  std::string pid = project({{"genre", "悬疑"}, {"notes", "旧备注"}});

  // Every file of the project folder but the meta and its backup.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store.project_dir(pid))) {
      const std::string n = e.path().filename().string();
      if (n.rfind("meta.json", 0) != 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Json meta() { return store.get_meta(pid); }
  size_t assets_of(const std::string& kind) {
    size_t n = 0;
    // The project is checked as well as the kind, since one set of fakes holds the assets of every
    // project a test creates; each match adds 1.
    for (const auto& a : fakes.assets) n += a["pid"] == pid && a["kind"] == kind;
    return n;
  }
};

// The one shot matters: an overview without shots skips the storyboard repair. The parts meta and
// continuity_rules get no file of their own and are kept only in prompt_overview.json.
const Json kOverview = {
    {"meta", {{"title", "雨夜"}}},
    {"characters", {{{"name", "林"}}}},
    {"scenes", {{{"name", "老街"}}}},
    {"storyboard", {{"shots", {{{"shot_id", "S1"}}}}}},
    {"video_prompts", {{"shots", {{{"shot_id", "S1"}, {"prompt", "雨夜"}}}}}},
    {"continuity_rules", Json::array()},
};

// Each stage is committed twice on a fresh project, once as an edit and once through a draft, and
// both ways must leave the same outputs, status and current_stage.
TEST_F(StageCommit, WhatEachStageWrites) {
  struct Case {
    std::string stage;
    Json data;
    std::vector<std::pair<std::string, Json>> written;  // file -> stored value (a text for .md)
    std::string current;                               // current_stage after, "" unchanged
  };
  // The rows show three shapes of output: an object stored as it is, an overview split into four
  // more files, and text stored as .md. For characters, the key other is dropped and scenes.json
  // is written as well, with an empty list. Stages with an empty last field don't move
  // current_stage.
  const std::vector<Case> cases = {
      {"outline", {{"acts", {"起", "承"}}}, {{"outline.json", {{"acts", {"起", "承"}}}}}, "script"},
      {"script", {{"scenes", Json::array()}}, {{"script.json", {{"scenes", Json::array()}}}}, "prompt_overview"},
      {"prompt_overview",
       kOverview,
       {{"characters.json", {{"characters", kOverview["characters"]}}},
        {"scenes.json", {{"scenes", kOverview["scenes"]}}},
        {"storyboard.json", kOverview["storyboard"]},
        {"video_prompts.json", kOverview["video_prompts"]},
        {"prompt_overview.json", kOverview}},
       "character_gen"},
      {"characters",
       {{"characters", {{{"name", "林"}}}}, {"other", 1}},
       {{"characters.json", {{"characters", {{{"name", "林"}}}}}}, {"scenes.json", {{"scenes", Json::array()}}}},
       ""},
      {"storyboard_gen", {{"note", "x"}}, {{"storyboard_gen.json", {{"note", "x"}}}}, "video_gen"},
      {"final_delivery", "# 成片\n\n共 3 段", {{"final_delivery.md", "# 成片\n\n共 3 段"}}, "done"},
      {"document", "# 文档", {{"document.md", "# 文档"}}, ""},
      {"h3_enhancer", {{"shots", {1}}}, {{"h3_enhancer.json", {{"shots", {1}}}}}, ""},
  };
  for (const bool through_draft : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.stage + (through_draft ? " confirmed" : " edited"));
      pid = project();
      if (through_draft) {
        // storyboard_gen passes here with a draft and no asset in the project, unlike
        // character_gen, which IncompleteOrMissingAssetsRefuse shows being refused in that state.
        drafts.save_draft(pid, c.stage, c.data, Json::array(), passing_review());
        commits.confirm_stage(pid, c.stage);
      } else {
        commits.edit_stage(pid, c.stage, c.data);
      }
      std::vector<std::string> want_files;
      for (const auto& [name, value] : c.written) {
        want_files.push_back(name);
        const std::string text = slurp(file(pid, name));
        EXPECT_EQ(name.ends_with(".md") ? Json(text) : parse_json(text), value) << name;
      }
      // Confirming keeps the draft and its review beside the output, so they count among the
      // expected files; an edit creates neither.
      if (through_draft) {
        want_files.push_back("." + c.stage + "_draft.json");
        want_files.push_back("." + c.stage + "_review.json");
      }
      std::sort(want_files.begin(), want_files.end());
      EXPECT_EQ(files(), want_files);
      const Json m = meta();
      EXPECT_EQ(m["stage_status"][c.stage], "confirmed");
      // A new project has no current_stage, which jget gives as null, so null here means the
      // commit left it unset.
      EXPECT_EQ(jget(m, "current_stage"), c.current.empty() ? Json(nullptr) : Json(c.current));
    }
  }
  // The record spans all projects made above: 2 ways times 8 stages gives 16 notices.
  const auto calls = fakes.recorded();
  // confirmed or edited, every commit is told to the pipeline
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("on_stage_confirmed", 0) == 0; }),
            static_cast<long>(2 * cases.size()));
}

TEST_F(StageCommit, OverviewFilesGoInOrderAndAStoreErrorEndsTheCommit) {
  // The whole overview comes last, so on a new project its file exists only once the four part
  // files do.
  const std::vector<std::string> order = {"characters.json", "scenes.json", "storyboard.json", "video_prompts.json",
                                          "prompt_overview.json"};
  for (size_t blocked = 0; blocked < order.size(); ++blocked) {
    SCOPED_TRACE(order[blocked]);
    pid = project();
    // A directory under the file's name makes that one write fail. With blocked = 2,
    // characters.json and scenes.json are files, storyboard.json is still the directory, and the
    // two after it do not exist.
    fs::create_directory(file(pid, order[blocked]));
    EXPECT_THROW(commits.edit_stage(pid, "prompt_overview", kOverview), OSError);
    for (size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(fs::is_regular_file(file(pid, order[i])), i < blocked) << order[i];
    // Files already written are not taken back, but the status is set after the last one and so
    // stays pending.
    EXPECT_EQ(store.stage_status(pid, "prompt_overview"), "pending");
  }
}

TEST_F(StageCommit, SetupMergesItsEightKeysIntoTheMeta) {
  // title is sent with a value, fps as null, and idea is not one of the eight setup keys. Keys
  // left out keep the project's value, as genre and notes show.
  commits.edit_stage(pid, "setup", {{"title", "新标题"}, {"idea", "not stored"}, {"fps", nullptr}});
  const Json m = meta();
  EXPECT_EQ(m["title"], "新标题");
  EXPECT_EQ(m["genre"], "悬疑");
  EXPECT_EQ(m["notes"], "旧备注");
  // Where the project has no value either, the key is still created and holds null; contains()
  // tells this from a missing key.
  for (const char* k : {"style", "synopsis", "target_total_sec", "episode_count", "fps"}) {
    ASSERT_TRUE(m.contains(k)) << k;
    EXPECT_TRUE(m[k].is_null()) << k;
  }
  EXPECT_FALSE(m.contains("idea"));
  EXPECT_EQ(m["stage_status"]["setup"], "confirmed");
  EXPECT_EQ(m["stage_status"]["outline"], "pending");
  EXPECT_EQ(m["current_stage"], "outline");
  EXPECT_TRUE(files().empty());
}

// Both sides read, change and write the same meta. If an edit wrote back a meta it had read before
// another thread's change, a status key would be lost, so each update has to be one indivisible
// step.
TEST_F(StageCommit, SetupEditAndAConcurrentStatusChangeBothLand) {
  std::atomic<bool> go{false};
  std::vector<std::thread> statuses;
  // t is captured by value, as the loop changes it. Each thread owns 20 keys, t * 20 + i, so
  // thread 2 writes k40 to k59 and no two threads share a key.
  for (int t = 0; t < 3; ++t)
    statuses.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) store.set_stage_status(pid, "k" + std::to_string(t * 20 + i), "generating");
    });
  // Releases the waiting threads together, so that their writes can overlap with the edits below
  // instead of running ahead of them.
  go = true;
  // Each synopsis is new, since an edit that changes no value writes nothing.
  for (int i = 0; i < 40; ++i) commits.edit_stage(pid, "setup", {{"synopsis", "第" + std::to_string(i) + "稿"}});
  for (auto& t : statuses) t.join();
  const Json m = meta();
  EXPECT_EQ(m["synopsis"], "第39稿");
  EXPECT_EQ(m["genre"], "悬疑");
  for (int i = 0; i < 60; ++i) EXPECT_EQ(m["stage_status"]["k" + std::to_string(i)], "generating") << i;
}

TEST_F(StageCommit, StoryboardRepairOfTheOverview) {
  LogCapture log;
  // The fake repair changes the storyboard it is given in place; the commit has to use the changed
  // object for both storyboard.json and the overview.
  fakes.fix = [](Json& sb, const Json&, const LlmCaller&) { sb["shots"][0]["scene_id"] = "SC1"; };
  commits.edit_stage(pid, "prompt_overview", kOverview);
  // The repair is given the characters wrapped in an object of the same shape as characters.json,
  // and it is called before the notice.
  EXPECT_EQ(fakes.recorded(),
            (std::vector<std::string>{"auto_fix_storyboard {\"characters\": {\"characters\": [{\"name\": \"林\"}]}}",
                                      "on_stage_confirmed " + pid + " prompt_overview"}));
  EXPECT_EQ(parse_json(slurp(file(pid, "storyboard.json")))["shots"][0]["scene_id"], "SC1");
  EXPECT_EQ(parse_json(slurp(file(pid, "prompt_overview.json")))["storyboard"]["shots"][0]["scene_id"], "SC1");
  EXPECT_TRUE(log.has("[_commit] V6.3.4修复: storyboard 保存前已调用 _auto_fix_storyboard 填充 scene_id/characters_in_shot"));

  // A repair that fails half way: the commit goes on, both files hold the same storyboard.
  log.clear();
  fakes.fix = [](Json& sb, const Json&, const LlmCaller&) {
    sb["shots"][0]["duration"] = 5;
    throw KeyError("'shots'");
  };
  // The stored overview now carries scene_id SC1, so the same kOverview is a change again and is
  // not skipped.
  commits.edit_stage(pid, "prompt_overview", kOverview);
  // Compares the files with each other: a partly applied repair is accepted as long as both copies
  // hold it alike.
  EXPECT_EQ(parse_json(slurp(file(pid, "storyboard.json"))),
            parse_json(slurp(file(pid, "prompt_overview.json")))["storyboard"]);
  EXPECT_TRUE(log.has("[_commit] _auto_fix_storyboard 异常（不影响保存）: 'shots'"));
  EXPECT_EQ(store.stage_status(pid, "prompt_overview"), "confirmed");
}

// The storyboard repair of a confirmation or edit from the page asks the project's model
// (its shot split calls the model), the default where the project names none; the commits'
// own model call keeps no key.
// A confirmation inside a run tells the run how many later stages its reset took that held
// something; a draft confirmed before changes nothing, and the storyboard repair's model call
// carries the run's stop.
TEST_F(StageCommit, AConfirmationInARunCountsTheLaterStagesThatHeldWork) {
  store.save_stage(pid, "outline", {{"a", 0}});
  store.save_stage(pid, "script", {{"scenes", Json::array()}});
  store.set_stage_status(pid, "script", "confirmed");
  // This stage has a status but no output file, and still counts: with script that makes the 2
  // expected below.
  store.set_stage_status(pid, "prompt_overview", "awaiting_confirm");
  drafts.save_draft(pid, "outline", {{"a", 1}}, Json::array(), passing_review());
  EXPECT_EQ(commits.confirm_in_run(pid, "outline", {}), 2);
  EXPECT_EQ(store.stage_status(pid, "script"), "pending");
  EXPECT_EQ(store.stage_status(pid, "outline"), "confirmed");
  EXPECT_EQ(commits.confirm_in_run(pid, "outline", {}), 0);

  bool stop = false;
  std::vector<bool> stops;
  fakes.fix = [&](Json&, const Json&, const LlmCaller& call) {
    stops.push_back(call.context().cancel_check && call.context().cancel_check());
  };
  drafts.save_draft(pid, "prompt_overview", kOverview, Json::array(), passing_review());
  stop = true;
  commits.confirm_in_run(pid, "prompt_overview", [&] { return stop; });
  EXPECT_EQ(stops, std::vector<bool>{true});
}

TEST_F(StageCommit, StoryboardRepairUsesTheProjectModel) {
  std::vector<std::optional<std::string>> seen;
  fakes.fix = [&](Json&, const Json&, const LlmCaller& call) { seen.push_back(call.context().model_key); };
  store.update_meta(pid, [](Json& m) { m["llm_model"] = "qwen-big"; });
  commits.edit_stage(pid, "prompt_overview", kOverview);
  // The draft equals what was just sent as an edit, and confirming it still runs the repair, which
  // gives the second qwen-big.
  drafts.save_draft(pid, "prompt_overview", kOverview, Json::array(), Json{{"pass", true}});
  commits.confirm_stage(pid, "prompt_overview");
  store.update_meta(pid, [](Json& m) { m.erase("llm_model"); });
  // (an edit that changes nothing would repair nothing)
  Json changed = kOverview;
  changed["meta"]["title"] = "雨夜（二）";
  commits.edit_stage(pid, "prompt_overview", changed);
  // The project's key goes to the caller handed to the repair, while the shared llm keeps its own
  // context unchanged; otherwise one project's model would carry over into the next commit.
  EXPECT_EQ(llm.context().model_key, std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"qwen-big", "qwen-big", std::nullopt}));
}

TEST_F(StageCommit, OverviewWithoutShotsIsNotRepaired) {
  // characters goes too; the check after the loop then shows that the second edit filled
  // characters.json again.
  Json no_storyboard = kOverview;
  no_storyboard.erase("storyboard");
  no_storyboard.erase("characters");
  Json empty_shots = kOverview;
  empty_shots["storyboard"]["shots"] = Json::array();
  // Both edits go to one project, so the order counts: the second has to replace the empty object
  // that the first stored as storyboard.json.
  for (const Json& data : {no_storyboard, empty_shots}) {
    commits.edit_stage(pid, "prompt_overview", data);
    EXPECT_EQ(parse_json(slurp(file(pid, "storyboard.json"))), jget(data, "storyboard").is_null() ? Json::object() : data["storyboard"]);
    EXPECT_EQ(parse_json(slurp(file(pid, "prompt_overview.json"))), data);
  }
  EXPECT_EQ(parse_json(slurp(file(pid, "characters.json"))), Json({{"characters", kOverview["characters"]}}));
  for (const auto& c : fakes.recorded()) EXPECT_EQ(c.rfind("auto_fix_storyboard", 0), std::string::npos) << c;

  // With the program's repair the commit works on the storyboard.
  LogCapture log;
  FakePorts none;
  // Built with no hooks, so the program's own repair runs. The stored overview has empty shots, so
  // kOverview is a change and gets committed.
  StageParts bare(store, llm, none, state);
  bare.commits.edit_stage(pid, "prompt_overview", kOverview);
  EXPECT_TRUE(log.has("[_commit] V6.3.4修复: storyboard 保存前已调用 _auto_fix_storyboard 填充 scene_id/characters_in_shot"));
  EXPECT_FALSE(log.has("[_commit] _auto_fix_storyboard 异常"));
}

TEST_F(StageCommit, GenerationStageWithoutDraftRebuildsItsSummary) {
  // Three assets belong to the stage; B1 is of another kind and C1 of another project, and neither
  // may show up in the calls or the summary.
  fakes.add_asset(pid, "A1", "scene_image", "generated");
  fakes.add_asset(pid, "A2", "scene_image", "confirmed", {{"media_url", nullptr}});
  fakes.add_asset(pid, "A3", "scene_image", "generated");
  fakes.add_asset(pid, "B1", "character_image", "failed");
  fakes.add_asset("other", "C1", "scene_image", "queued");
  commits.confirm_stage(pid, "scene_gen");

  // A2 is already confirmed and is not confirmed again. The notice comes after the last asset.
  EXPECT_EQ(fakes.recorded(), (std::vector<std::string>{"confirm_asset A1", "confirm_asset A3",
                                                        "on_stage_confirmed " + pid + " scene_gen"}));
  auto rec = [](const char* id, const char* st, Json url) {
    return Json{{"asset_id", id}, {"owner_display", std::string("主角") + id}, {"state", st}, {"media_url", url}, {"error", nullptr}};
  };
  // The summary holds the states it was built with.
  EXPECT_EQ(parse_json(slurp(file(pid, "scene_gen.json"))),
            Json({{"kind", "scene_image"},
                  {"total", 3},
                  {"generated", 3},
                  {"failed", 0},
                  {"assets", {rec("A1", "generated", "/m/A1"), rec("A2", "confirmed", nullptr), rec("A3", "generated", "/m/A3")}}}));
  const Json m = meta();
  EXPECT_EQ(m["stage_status"]["scene_gen"], "confirmed");
  // Confirming scene_gen also settles storyboard_gen, so current_stage moves on past it to
  // video_gen.
  EXPECT_EQ(m["stage_status"]["storyboard_gen"], "confirmed");
  EXPECT_EQ(m["current_stage"], "video_gen");
  // The asset itself is confirmed, though the summary holds it as generated. In the summary's
  // count, generated is 3 because the confirmed A2 is added to A1 and A3.
  EXPECT_EQ(fakes.asset("A1")["state"], "confirmed");
}

TEST_F(StageCommit, IncompleteOrMissingAssetsRefuse) {
  // V1 and V3 are queued and V4 failed, which makes the 3 in the message; V2 is finished and G1 is
  // of another kind, so neither counts.
  fakes.add_asset(pid, "V1", "storyboard_video", "queued");
  fakes.add_asset(pid, "V2", "storyboard_video", "generated");
  fakes.add_asset(pid, "V3", "storyboard_video", "queued");
  fakes.add_asset(pid, "V4", "storyboard_video", "failed");
  fakes.add_asset(pid, "G1", "storyboard_segment", "failed");
  drafts.save_draft(pid, "video_gen", {{"kind", "storyboard_video"}}, Json::array(), passing_review());
  try {
    commits.confirm_stage(pid, "video_gen");
    ADD_FAILURE() << "confirmed";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法确认video_gen阶段：还有 3 个资产未完成 ({'queued': 2, 'failed': 1})。请先完成或删除这些资产，或使用「回退阶段」功能。");
  }
  // The other refusal: no asset of the kind at all, which has its own message pointing back to
  // prompt_overview.
  drafts.save_draft(pid, "character_gen", {{"kind", "character_image"}}, Json::array(), passing_review());
  try {
    commits.confirm_stage(pid, "character_gen");
    ADD_FAILURE() << "confirmed";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法确认character_gen阶段：未找到任何 character_image 资产。可能是上游阶段数据异常（如提示词总纲缺少必要字段导致资产生成失败）。"
              "请回退到 prompt_overview 阶段重新确认，或检查 characters/scenes 数据。");
  }
  // The check runs before the first asset is confirmed, so even the finished V2 is left as it was.
  EXPECT_TRUE(fakes.recorded().empty());
  EXPECT_FALSE(fs::exists(file(pid, "video_gen.json")));
  EXPECT_FALSE(fs::exists(file(pid, "character_gen.json")));
  EXPECT_EQ(store.stage_status(pid, "video_gen"), "pending");
}

TEST_F(StageCommit, NothingToConfirm) {
  fakes.add_asset(pid, "B1", "character_image", "generated");  // another kind
  // scene_gen gets the same answer as the text stages: without a draft and without scene images
  // there is nothing to build a summary from.
  for (const char* stage : {"outline", "storyboard_gen", "scene_gen", "document"}) {
    try {
      commits.confirm_stage(pid, stage);
      ADD_FAILURE() << stage;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("无草稿可确认: ") + stage);
    }
  }
  EXPECT_TRUE(fakes.recorded().empty());
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(StageCommit, FailedConfirmationOfAnAssetEndsTheCommit) {
  fakes.add_asset(pid, "A1", "character_image", "generated");
  fakes.add_asset(pid, "A2", "character_image", "generated");
  FakePorts busy;
  fakes.wire(busy);
  busy.confirm = [this](const std::string& p, const std::string& aid) {
    if (aid == "A2") throw RuntimeError("pipeline busy");
    fakes.record("confirm_asset " + aid);
    (void)p;
  };
  StageParts r(store, llm, busy, state);
  EXPECT_THROW(r.commits.confirm_stage(pid, "character_gen"), RuntimeError);
  // The commit stops at A2, before the summary, the status and the notice; no call takes A1's
  // confirmation back.
  EXPECT_EQ(fakes.recorded(), std::vector<std::string>{"confirm_asset A1"});
  EXPECT_FALSE(fs::exists(file(pid, "character_gen.json")));
  EXPECT_EQ(store.stage_status(pid, "character_gen"), "pending");
}

TEST_F(StageCommit, PipelineNoticeFailureIsOnlyLogged) {
  LogCapture log;
  fakes.on_confirmed = [](const std::string&) { throw RuntimeError("派生失败"); };
  drafts.save_draft(pid, "outline", {{"a", 1}}, Json::array(), passing_review());
  commits.confirm_stage(pid, "outline");
  EXPECT_TRUE(log.has("[stages] pipeline trigger warning: 派生失败"));
  EXPECT_EQ(store.stage_status(pid, "outline"), "confirmed");

  // With no port wired the notice fails too and is logged the same way. The draft was confirmed
  // before, and the notice is still sent for it.
  FakePorts none;
  StageParts bare(store, llm, none, state);
  bare.commits.confirm_stage(pid, "outline");
  EXPECT_TRUE(log.has("[stages] pipeline trigger warning: on_stage_confirmed 未接入"));
}

// Saving an edit confirms the stage, so the pipeline hears of it as of a confirmation (the
// overview's assets are derived then); a failing notice is only logged.
TEST_F(StageCommit, EditNotifiesThePipelineAsAConfirmationDoes) {
  commits.edit_stage(pid, "prompt_overview", kOverview);
  commits.edit_stage(pid, "outline", {{"a", 1}});
  // The overview's commit also records a repair call, so only the notices are kept for the
  // comparison.
  std::vector<std::string> notices;
  for (const auto& c : fakes.recorded())
    if (c.rfind("on_stage_confirmed", 0) == 0) notices.push_back(c);
  EXPECT_EQ(notices, (std::vector<std::string>{"on_stage_confirmed " + pid + " prompt_overview",
                                               "on_stage_confirmed " + pid + " outline"}));
  LogCapture log;
  fakes.on_confirmed = [](const std::string&) { throw RuntimeError("派生失败"); };
  commits.edit_stage(pid, "script", {{"scenes", Json::array()}});
  EXPECT_TRUE(log.has("[stages] pipeline trigger warning: 派生失败"));
  EXPECT_EQ(store.stage_status(pid, "script"), "confirmed");
}

// A review kept beside an edited stage says it reviewed the earlier draft; the next draft's
// review has no such mark, and a stage without a review gets none.
TEST_F(StageCommit, AnEditMarksTheReviewOfTheEarlierDraft) {
  // The issue 太短 is there to show that the later mark is added to the review and does not replace
  // its content.
  drafts.save_draft(pid, "script", {{"scenes", Json::array()}}, Json::array({"太短"}), passing_review());
  EXPECT_FALSE(drafts.load_review(pid, "script").contains("edited_at"));
  commits.edit_stage(pid, "script", {{"scenes", {{{"scene_id", "S1"}}}}});
  const Json marked = drafts.load_review(pid, "script");
  EXPECT_TRUE(marked["edited_at"].is_string()) << marked;
  EXPECT_EQ(marked["rule_issues"], Json::array({"太短"}));
  drafts.save_draft(pid, "script", {{"scenes", Json::array()}}, Json::array(), passing_review());
  EXPECT_FALSE(drafts.load_review(pid, "script").contains("edited_at"));

  commits.edit_stage(pid, "outline", {{"a", 1}});
  EXPECT_FALSE(fs::exists(file(pid, ".outline_review.json")));
}

// A later stage is reset when a new result of the stage it is built on is confirmed, and only
// then: the draft confirmed once before (a rollback, then 确认) and a draft equal to the output
// change nothing after it. What the question would name is what the confirmation takes.
TEST_F(StageCommit, ConfirmingANewResultResetsTheLaterWorkAndNothingElseDoes) {
  struct Case {
    const char* name;
    Json stored;         // outline.json before
    bool confirmed_before;  // the draft was confirmed once already
    bool resets;
  };
  // The draft is b in each case, so storing a makes it a new result and storing b does not.
  const Json a = {{"acts", {"起"}}}, b = {{"acts", {"起", "转"}}};
  const std::vector<Case> cases = {{"a new draft", a, false, true},
                                   {"the draft confirmed before", b, true, false},
                                   {"a draft equal to the output", b, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid = project({{"stage_status", {{"setup", "confirmed"}, {"outline", "confirmed"}, {"script", "confirmed"}}},
                   {"current_stage", "prompt_overview"}});
    store.save_stage(pid, "outline", c.stored);
    drafts.save_draft(pid, "outline", b, Json::array(), passing_review());
    if (c.confirmed_before) drafts.mark_review_confirmed(pid, "outline");
    store.save_stage(pid, "script", {{"scenes", Json::array()}});
    const fs::path sheet = folder.path / "media" / (pid + ".png");
    fs::create_directories(sheet.parent_path());
    testing_support::spit(sheet, "png");
    fakes.add_asset(pid, "ch" + pid, "character_image", "confirmed", {{"media_path", sheet.string()}});
    store.set_stage_status(pid, "outline", "awaiting_confirm");

    // Asked before the confirmation, so the checks after it compare the announced loss with the
    // real one.
    const Json later = commits.later_work(pid, "outline", "confirm");
    EXPECT_EQ(later["holds_work"], c.resets) << later;
    EXPECT_EQ(later["text"], c.resets ? "将清空：剧本、1 张人物图" : "") << later;
    // in the step mode the reset answer leaves the next stage to be started
    EXPECT_EQ(later["regenerates"], false) << later;
    commits.confirm_stage(pid, "outline");
    const Json m = meta();
    EXPECT_EQ(m["stage_status"]["outline"], "confirmed");
    EXPECT_EQ(m["stage_status"]["script"], c.resets ? "pending" : "confirmed");
    EXPECT_EQ(fs::exists(file(pid, "script.json")), !c.resets);
    EXPECT_EQ(assets_of("character_image"), c.resets ? 0u : 1u);
    // A reset makes script the stage to do next; otherwise the project stays at prompt_overview.
    EXPECT_EQ(m["current_stage"], c.resets ? "script" : "prompt_overview");
    EXPECT_EQ(store.load_stage(pid, "outline"), b);
    // once confirmed, the same draft is no new result
    EXPECT_EQ(commits.later_work(pid, "outline", "confirm")["holds_work"], false);
  }
}

// The reset answer makes the cleared work again only where something runs next by itself: a
// run of the stage, or the automatic mode; a confirmation or edit in the step mode only clears.
TEST_F(StageCommit, TheQuestionSaysWhetherTheResetMakesTheWorkAgain) {
  struct Case {
    const char* mode;
    const char* stage;
    const char* action;
    bool regenerates;
  };
  // In step mode run and regen_all give true while confirm and edit give false; for confirm the
  // mode decides, so outline gives false in step and true in auto.
  const Case cases[] = {{"step", "outline", "confirm", false}, {"step", "script", "edit", false},
                        {"auto", "outline", "confirm", true},  {"step", "outline", "run", true},
                        {"step", "character_gen", "regen_all", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.stage + " " + c.action);
    pid = project({{"production_mode", c.mode}, {"stage_status", {{"outline", "confirmed"}}}});
    EXPECT_EQ(commits.later_work(pid, c.stage, c.action, {{"scenes", Json::array()}})["regenerates"], c.regenerates);
  }
}

// The three answers to a new result of 大纲 over finished later work: the reset (decision of
// the yes) takes it, 保留后续 keeps every record and asset and marks each later stage with the
// stage that changed; 放弃草稿 returns to the confirmed outline and changes nothing else. The
// question's digest follows what would go.
TEST_F(StageCommit, ANewOutlineIsConfirmedKeepingOrResettingTheLaterWorkOrItsDraftIsDropped) {
  const Json a = {{"acts", {"起"}}}, b = {{"acts", {"起", "转"}}};
  // Makes a new project and points pid at it, so each of the three answers starts from the same
  // state.
  auto setup = [&] {
    pid = project({{"stage_status", {{"setup", "confirmed"}, {"outline", "awaiting_confirm"}, {"script", "confirmed"}}},
                   {"current_stage", "outline"}});
    store.save_stage(pid, "outline", a);
    drafts.save_draft(pid, "outline", b, Json::array(), passing_review());
    store.save_stage(pid, "script", {{"scenes", Json::array()}});
    fakes.add_asset(pid, "ch" + pid, "character_image", "confirmed");
  };

  setup();
  const Json later = commits.later_work(pid, "outline", "confirm");
  ASSERT_TRUE(later["digest"].is_string()) << later;
  EXPECT_EQ(commits.later_work(pid, "outline", "confirm")["digest"], later["digest"]);
  fakes.add_asset(pid, "ch2" + pid, "character_image", "confirmed");
  EXPECT_NE(commits.later_work(pid, "outline", "confirm")["digest"], later["digest"]) << "one more sheet would go";
  commits.confirm_stage(pid, "outline", LaterWorkAnswer::keep_and_mark);
  Json m = meta();
  EXPECT_EQ(m["stage_status"]["outline"], "confirmed");
  EXPECT_EQ(m["stage_status"]["script"], "confirmed");
  EXPECT_EQ(assets_of("character_image"), 2u);
  EXPECT_EQ(store.load_stage(pid, "outline"), b);
  EXPECT_EQ(m["upstream_changed"]["script"], "outline") << m;
  EXPECT_FALSE(m["upstream_changed"].contains("outline")) << m;
  EXPECT_TRUE(fs::exists(file(pid, "script.json")));

  // The marked stage made again loses its mark; a reset takes the marks of what it resets.
  commits.edit_stage(pid, "script", {{"scenes", Json::array({{{"scene_id", "S1"}}})}});
  EXPECT_FALSE(meta()["upstream_changed"].contains("script")) << meta();

  setup();
  commits.confirm_stage(pid, "outline");
  m = meta();
  EXPECT_EQ(m["stage_status"]["script"], "pending");
  EXPECT_EQ(assets_of("character_image"), 0u);

  setup();
  commits.discard_draft(pid, "outline");
  m = meta();
  // The stored outline was never replaced, so dropping the draft is enough to return to confirmed.
  EXPECT_EQ(m["stage_status"]["outline"], "confirmed");
  EXPECT_EQ(m["stage_status"]["script"], "confirmed");
  EXPECT_EQ(store.load_stage(pid, "outline"), a);
  EXPECT_TRUE(drafts.load_draft(pid, "outline").is_null());
  EXPECT_EQ(assets_of("character_image"), 1u);
  EXPECT_THROW(commits.discard_draft(pid, "outline"), ValueError);
}

// An edit that changes no value changes nothing: no file, no status, no notice to the pipeline.
// For setup the project's values are compared, and a value sent as null (a number field left
// empty) is no value: it keeps the project's.
TEST_F(StageCommit, AnEditThatChangesNoValueChangesNothing) {
  struct Case {
    const char* stage;
    Json data;
  };
  const Json outline = {{"acts", {"起"}}};
  const std::vector<Case> cases = {
      {"outline", outline},
      {"setup", {{"title", "灯塔"}, {"genre", "悬疑"}, {"notes", "旧备注"}, {"target_total_sec", nullptr}, {"idea", "不写入"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // Each value equals what the setup case sends, apart from two: target_total_sec comes as null
    // and must keep 60, and idea is no setup key and so is no change.
    pid = project({{"title", "灯塔"}, {"genre", "悬疑"}, {"notes", "旧备注"}, {"target_total_sec", 60},
                   {"current_stage", "done"}});
    store.save_stage(pid, "outline", outline);
    for (const auto& st : STAGE_ORDER) store.update_meta(pid, [&](Json& m) { m["stage_status"][st] = "confirmed"; });
    store.update_meta(pid, [&](Json& m) { m["stage_status"]["setup"] = "confirmed"; });
    store.save_stage(pid, "script", {{"scenes", Json::array()}});
    // Taken after all the preparation, since the whole meta is compared: any field the edit
    // touched would show.
    const Json before = meta();
    const auto files_before = files();

    EXPECT_EQ(commits.later_work(pid, c.stage, "edit", c.data)["holds_work"], false);
    const size_t calls = fakes.recorded().size();
    commits.edit_stage(pid, c.stage, c.data);
    EXPECT_EQ(meta(), before);
    EXPECT_EQ(files(), files_before);
    EXPECT_EQ(fakes.recorded().size(), calls);
  }
}

// A changed setup on a finished project: the values land, a null keeps the project's, and no
// stage after it is touched (the chain stays confirmed and the project done).
TEST_F(StageCommit, ASetupEditLeavesTheConfirmedChain) {
  pid = project({{"title", "灯塔"}, {"target_total_sec", 60}, {"current_stage", "done"}});
  for (const auto& st : STAGE_ORDER) store.update_meta(pid, [&](Json& m) { m["stage_status"][st] = "confirmed"; });
  store.save_stage(pid, "script", {{"scenes", Json::array()}});
  fakes.add_asset(pid, "ch1", "character_image", "confirmed");
  // Setup has a new value here, yet no later work is at stake: a setup edit does not reset the
  // stages after it.
  EXPECT_EQ(commits.later_work(pid, "setup", "edit", {{"title", "灯塔（修订）"}})["holds_work"], false);
  commits.edit_stage(pid, "setup", {{"title", "灯塔（修订）"}, {"target_total_sec", nullptr}});
  const Json m = meta();
  EXPECT_EQ(m["title"], "灯塔（修订）");
  EXPECT_EQ(m["target_total_sec"], 60);
  for (const auto& st : STAGE_ORDER) EXPECT_EQ(m["stage_status"][st], "confirmed") << st;
  // On a new project a setup edit moves current_stage to outline; here the chain is confirmed, and
  // it stays done.
  EXPECT_EQ(m["current_stage"], "done");
  EXPECT_TRUE(fs::exists(file(pid, "script.json")));
  EXPECT_EQ(assets_of("character_image"), 1u);
}

// An edited shot reaches both copies of it: the field changed in one copy (against the stored
// records) is taken into the other, in the overview and in the two stage records.
TEST_F(StageCommit, EditedShotsKeepTheirTwoCopiesEqual) {
  // duration_sec and shot_mode stand in both copies; action is only here and video_prompt only in
  // prompts.
  const Json board = {{"shots",
                       {{{"shot_id", "S1"}, {"duration_sec", 8}, {"shot_mode", "cut"}, {"action", "走"}},
                        {{"shot_id", "S2"}, {"duration_sec", 6}, {"action", "停"}}}}};
  const Json prompts = {{"shots",
                         {{{"shot_id", "S1"}, {"duration_sec", 8}, {"shot_mode", "cut"}, {"video_prompt", "走来"}},
                          {{"shot_id", "S2"}, {"duration_sec", 6}, {"video_prompt", "停下"}}}}};
  Json overview = kOverview;
  overview["storyboard"] = board;
  overview["video_prompts"] = prompts;
  auto shot = [](const Json& rec, size_t i, const char* key) { return rec["shots"][i][key]; };

  struct Case {
    std::string what, stage;
    std::function<Json()> edited;
    Json s1_duration, s2_duration, s1_mode;
  };
  const std::vector<Case> cases = {
      {"storyboard durations in the overview", "prompt_overview",
       [&] {
         Json d = overview;
         // In the storyboard 8 becomes 10 while the video prompt still says 8, as stored. The copy
         // that differs from the stored value is the edited one, so 10 wins.
         d["storyboard"]["shots"][0]["duration_sec"] = 10;
         d["storyboard"]["shots"][1]["duration_sec"] = 10;
         return d;
       },
       10, 10, "cut"},
      {"a video-prompt field in the overview", "prompt_overview",
       [&] {
         Json d = overview;
         // This time the video prompt is the changed side, so the storyboard takes long_take and,
         // for the second shot, 4 in place of 6.
         d["video_prompts"]["shots"][0]["shot_mode"] = "long_take";
         d["video_prompts"]["shots"][1]["duration_sec"] = 4;
         return d;
       },
       8, 4, "long_take"},
      {"the storyboard record", "storyboard",
       [&] {
         Json d = board;
         d["shots"][0]["duration_sec"] = 12;
         return d;
       },
       12, 6, "cut"},
      {"the video-prompt record", "video_prompts",
       [&] {
         Json d = prompts;
         d["shots"][1]["duration_sec"] = 3;
         d["shots"][0]["shot_mode"] = "long_take";
         return d;
       },
       8, 3, "long_take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid = project();
    // Stores the values the next edit is compared with; without them there is no telling which
    // copy was changed.
    commits.edit_stage(pid, "prompt_overview", overview);
    commits.edit_stage(pid, c.stage, c.edited());
    const Json po = parse_json(slurp(file(pid, "prompt_overview.json")));
    const Json sb = parse_json(slurp(file(pid, "storyboard.json")));
    const Json vp = parse_json(slurp(file(pid, "video_prompts.json")));
    // One edit has to reach all four places: both parts of the overview and the two files.
    for (const Json* rec : {&po["storyboard"], &po["video_prompts"], &sb, &vp}) {
      EXPECT_EQ(shot(*rec, 0, "duration_sec"), c.s1_duration) << *rec;
      EXPECT_EQ(shot(*rec, 1, "duration_sec"), c.s2_duration) << *rec;
      EXPECT_EQ(shot(*rec, 0, "shot_mode"), c.s1_mode) << *rec;
    }
    // fields of one copy only stay where they are
    EXPECT_EQ(shot(vp, 0, "video_prompt"), "走来");
    EXPECT_FALSE(vp["shots"][0].contains("action"));
    EXPECT_EQ(shot(sb, 1, "action"), "停");
  }
}

// An appearance edited in the overview reaches the character's sheet prompt, which the sheets
// are made from, unless the same edit rewrote that prompt too.
TEST_F(StageCommit, AnEditedAppearanceReachesTheSheetPrompt) {
  const std::string was = "齐肩黑色短发，深绿色邮递员制服";
  const std::string now = "及腰长发，黄色雨衣";
  // The prompt is put together as head + appearance + tail, so the expected result differs only in
  // the middle part.
  const std::string head = "角色三视图设定图，白色背景。";
  const std::string tail = "。photorealistic, character sheet, three views";
  struct Case {
    std::string what;
    Json prompt_before;
    std::function<void(Json& character)> edit;
    Json prompt_after;
  };
  const std::vector<Case> cases = {
      {"the old appearance in the prompt is replaced", head + was + tail,
       [&](Json& c) { c["appearance"] = now; }, head + now + tail},
      {"a prompt without it gets the new appearance at its end", "full body three views of Lin, white background",
       [&](Json& c) { c["appearance"] = now; }, "full body three views of Lin, white background。" + now},
      {"the three views of a prompt in parts", Json{{"front", "正面，" + was}, {"side", "侧面"}},
       [&](Json& c) { c["appearance"] = now; }, Json{{"front", "正面，" + now}, {"side", "侧面"}}},
      {"a prompt the edit rewrote stays as written", head + was + tail,
       [&](Json& c) {
         // Both fields change in one edit, so the prompt written in it wins over the one derived
         // from the appearance.
         c["appearance"] = now;
         c["three_view_prompt"] = "用户自己写的提示词";
       },
       "用户自己写的提示词"},
      {"another field edited: the prompt is untouched", head + was + tail,
       [&](Json& c) { c["personality"] = "开朗"; }, head + was + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid = project();
    Json overview = kOverview;
    // The second character is not edited and must keep its prompt, which also holds that
    // character's own appearance.
    overview["characters"] = Json::array({{{"name", "林"}, {"appearance", was}, {"three_view_prompt", c.prompt_before}},
                                          {{"name", "周"}, {"appearance", "白发"}, {"three_view_prompt", "白发老人"}}});
    commits.edit_stage(pid, "prompt_overview", overview);
    Json edited = overview;
    c.edit(edited["characters"][0]);
    commits.edit_stage(pid, "prompt_overview", edited);
    for (const char* name : {"prompt_overview.json", "characters.json"}) {
      const Json stored = parse_json(slurp(file(pid, name)))["characters"];
      EXPECT_EQ(stored[0]["three_view_prompt"], c.prompt_after) << name;
      EXPECT_EQ(stored[1]["three_view_prompt"], "白发老人") << name;
    }
  }
}

// The appearance edited on a waiting draft of the overview (no sheet made, nothing confirmed
// yet) reaches the three-view prompt the page showed beside it.
TEST_F(StageCommit, AnAppearanceEditedOnTheDraftReachesTheSheetPrompt) {
  const std::string was = "齐肩黑色短发";
  // The new appearance begins with the old one, so the old text is still found in the result, and
  // a second replacement would add the new part twice.
  const std::string now = "齐肩黑色短发，左眼下有一颗痣";
  Json overview = kOverview;
  overview["characters"] = Json::array({{{"name", "林"}, {"appearance", was},
                                         {"three_view_prompt", "角色三视图设定图，白色背景。" + was + "。three views"}}});
  store.set_stage_status(pid, "prompt_overview", "awaiting_confirm");
  // Only a draft exists, so the old appearance has to be read from it; there is no stored overview
  // to compare with.
  drafts.save_draft(pid, "prompt_overview", overview, Json::array(), passing_review());
  Json edited = overview;
  edited["characters"][0]["appearance"] = now;
  commits.edit_stage(pid, "prompt_overview", edited);
  for (const char* name : {"prompt_overview.json", "characters.json"}) {
    const Json stored = parse_json(slurp(file(pid, name)))["characters"];
    EXPECT_EQ(stored[0]["three_view_prompt"], "角色三视图设定图，白色背景。" + now + "。three views") << name;
  }
}

TEST_F(StageCommit, RefusalsBeforeAnythingIsWritten) {
  // A stage name becomes part of a file name, so one with a path in it is refused.
  EXPECT_THROW(commits.edit_stage(pid, "../outline", {{"a", 1}}), ValueError);
  // These three take their data apart by key, so each needs an object: 3 stages times 3 wrong
  // values makes 9 refusals.
  for (const char* stage : {"setup", "prompt_overview", "characters"})
    for (const Json& bad : {Json::array({1}), Json("text"), Json(nullptr)})
      EXPECT_THROW(commits.edit_stage(pid, stage, bad), TypeError) << stage << bad;
  // A draft that cannot be parsed raises its own error type rather than counting as no draft, and
  // the file is left in place.
  testing_support::spit(file(pid, ".outline_draft.json"), "{broken");
  EXPECT_THROW(commits.confirm_stage(pid, "outline"), JSONDecodeError);
  EXPECT_EQ(files(), std::vector<std::string>{".outline_draft.json"});
  EXPECT_FALSE(meta().contains("stage_status"));
  EXPECT_TRUE(fakes.recorded().empty());
}

}  // namespace
}  // namespace orvane::stages::testing
