// Stage runs with the program's own build over a scripted model: an answer of the wrong shape
// is a failed attempt, tried again with its reason, and never stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "stage_runner_fixture.h"

namespace orvane::stages {
namespace {

using testing::StageRunTest;

// Four fields are wrong, yet the expected reasons below name title alone: the first failed field
// is the one reported.
const char* const kWrongSetup =
    R"({"title": ["雨", "夜"], "synopsis": {"a": 1}, "target_total_sec": "很长", "episode_count": -3})";
// The total is text on purpose, since it has to be stored as the number 90; with 2 episodes the
// outline is then asked for 90 / 2 = 45 seconds each.
const char* const kGoodSetup =
    R"({"title": "雨夜重逢", "genre": "悬疑", "style": "冷峻", "synopsis": "旧友雨夜重逢",
        "target_total_sec": "90", "episode_count": 2, "fps": 24, "notes": ""})";
const char* const kGoodOutline =
    R"({"premise": "重逢", "themes": ["等待"],
        "acts": [{"act": 1, "title": "起", "target_sec": 45, "summary": "雨夜相遇", "key_events": ["相遇"]},
                 {"act": 2, "title": "合", "target_sec": 45, "summary": "真相大白", "key_events": ["坦白"]}],
        "character_list": [{"name": "林", "role": "主角", "one_line": "沉默"}],
        "scene_list": [{"scene_id": "S1", "name": "街"}]})";
const char* const kPassingReview = R"({"pass": true, "issues": [], "suggestions": []})";

class StageAnswers : public StageRunTest {
 protected:
  // Assigning parts puts the runner on the program's own build; only the storyboard repair, the
  // generation run and the issue log still come from the fixture, and the answers stay scripted
  // through model.caller().
  StageAnswers() {
    // The program's own build in place of the scripted one.
    parts = std::make_unique<StageParts>(
        store, model.caller(), ports, state, fakes.clock,
        StageHooks{.repair = &fakes.repair, .generation = &generation_run, .issue_log = &issues});
  }
  Json run(const std::string& pid, const std::string& stage) {
    // Lines that is_model_line picks out are dropped; the others gather in lines over all runs of
    // one test.
    return parts->runner.run_stage(pid, stage, [this](const std::string& line) {
      if (!testing::is_model_line(line)) lines.push_back(line);
    });
  }
  std::vector<std::string> lines;
};

TEST_F(StageAnswers, AWrongSetupIsTriedAgainAndTheOutlineRunsOnTheGoodOne) {
  const std::string pid = project({{"production_mode", "auto"}, {"idea", "雨夜里的重逢"}});
  model.answer(kWrongSetup);
  model.answer(kGoodSetup);
  const Json setup = run(pid, "setup");
  EXPECT_EQ(setup["ok"], true);
  EXPECT_EQ(setup["auto_confirmed"], true);
  // The two attempts are the only calls: setup asks for no review. The check is fatal because
  // calls[1] is read next.
  ASSERT_EQ(model.calls.size(), 2u);
  // The second attempt is told what was wrong with the first, in Chinese, naming the field.
  EXPECT_NE(model.calls[1].custom_prompt.find("上次生成存在问题，请修正：解析失败: 立项结果不合格：title（剧名）必须是文本"),
            std::string::npos)
      << model.calls[1].custom_prompt;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "🧪 生成中（第2次）..."), lines.end());
  const Json meta = store.get_meta(pid);
  EXPECT_EQ(meta["title"], "雨夜重逢");
  EXPECT_EQ(meta["synopsis"], "旧友雨夜重逢");
  EXPECT_EQ(meta["target_total_sec"], 90);  // written as text, kept as the number
  EXPECT_EQ(meta["episode_count"], 2);

  // Emptied so that calls[0] is the outline's first call.
  model.calls.clear();
  model.answer(kGoodOutline);
  model.answer(kPassingReview);
  const Json outline = run(pid, "outline");
  EXPECT_EQ(outline["ok"], true);
  EXPECT_EQ(outline["rule_issues"], Json::array());
  ASSERT_FALSE(model.calls.empty());
  EXPECT_NE(model.calls[0].custom_prompt.find("每集目标时长：约 45 秒"), std::string::npos);
  EXPECT_EQ(store.stage_status(pid, "outline"), "confirmed");
  EXPECT_EQ(store.load_stage(pid, "outline")["acts"].size(), 2u);
}

TEST_F(StageAnswers, AWrongShapeTwiceIsNeverStoredOrConfirmed) {
  struct Row {
    const char* stage;
    Json meta;
    const char* answer;
    const char* reason;
  } rows[] = {
      {"setup", Json::object(), kWrongSetup, "立项结果不合格：title（剧名）必须是文本（当前为列表 [\"雨\", \"夜\"]）"},
      {"setup", Json::object(), R"({"title": "雨夜", "episode_count": -3})",
       "立项结果不合格：集数必须是不小于 1 的整数（当前为 -3）"},
      {"outline", {{"stage_status", {{"setup", "confirmed"}}}},
       R"({"acts": [{"act": 1, "title": "起", "target_sec": "很长"}]})",
       "大纲不合格：acts.0.target_sec（分幕的第 1 项的目标时长）必须是数字（当前为文本 很长）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.stage) + " " + row.answer);
    Json meta = row.meta;
    // Automatic mode confirms a good result with no one asked, so the pending status below also
    // shows that nothing slipped through.
    meta["production_mode"] = "auto";
    const std::string pid = project(meta);
    const Json before = store.get_meta(pid);
    model.calls.clear();
    // Answered twice, since the second failure ends the run; the error then carries the reason
    // without the prefix 解析失败 that the retry prompt has.
    model.answer(row.answer);
    model.answer(row.answer);
    try {
      run(pid, row.stage);
      // FAIL returns from the test function, so the later rows are not run after it.
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.reason);
    }
    EXPECT_EQ(model.calls.size(), 2u);
    EXPECT_EQ(store.stage_status(pid, row.stage), "pending");
    EXPECT_FALSE(std::filesystem::exists(file(pid, std::string(".") + row.stage + "_draft.json")));
    EXPECT_FALSE(std::filesystem::exists(file(pid, std::string(row.stage) + ".json")));
    Json after = store.get_meta(pid);
    // A missing key reads as null on both sides, so the loop also catches a value that the failed
    // run added, such as the valid title 雨夜 of the second row.
    for (const char* key : {"title", "synopsis", "target_total_sec", "episode_count"})
      EXPECT_EQ(after.value(key, Json()), before.value(key, Json())) << key;
  }
}

}  // namespace
}  // namespace orvane::stages
