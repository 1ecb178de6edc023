// The script in groups of scenes on a scripted model: budgets, groups and summaries, the
// de-duplication, the trim and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stage_runner_fixture.h"

namespace orvane::stages {
namespace {

using testing::StageRunTest;

// Beat ids run from 1 and the other fields are fixed, so a test can build the same scene again and
// compare it whole, or compare its first beats after a trim.
Json scene(const std::string& id, size_t beats) {
  Json s = {{"scene_id", id}, {"location", "街"}, {"time", "夜"}, {"beats", Json::array()}};
  for (size_t i = 0; i < beats; ++i) s["beats"].push_back({{"beat_id", i + 1}, {"action", "走"}});
  return s;
}

// Starting from an explicit array keeps scene_list a list even for zero scenes.
Json outline_of(size_t scenes) {
  Json list = Json::array();
  for (size_t i = 1; i <= scenes; ++i) list.push_back({{"scene_id", "S" + std::to_string(i)}, {"name", "场" + std::to_string(i)}});
  return Json{{"title", "雨夜"}, {"scene_list", list}};
}

Json reply(const Json& scenes) { return Json{{"scenes", scenes}}; }
// A braced argument picks this overload, so a single scene in braces still becomes a list of one.
// The overload above wraps a ready-made value unchanged.
Json reply(std::initializer_list<Json> scenes) {
  Json list = Json::array();
  for (const auto& s : scenes) list.push_back(s);
  return Json{{"scenes", list}};
}

// Scene order is kept, and a scene without beats counts as 0 instead of failing the lookup.
std::vector<size_t> beat_counts(const Json& script) {
  std::vector<size_t> out;
  for (const auto& s : script["scenes"]) out.push_back(s.contains("beats") ? s["beats"].size() : 0);
  return out;
}

class ScriptSegmented : public StageRunTest {
 protected:
  // The model passes alone, over the fixture's model and ports.
  ModelPasses passes{store, model.caller(), ports};
  // The lines are cleared so that each run is judged alone, and the model call's own lines are
  // filtered out. Without an instruction the optional stays empty.
  Json run(const Json& up, const std::optional<std::string>& instruction = {}) {
    lines.clear();
    return passes.run_script_segmented("P1", up, [this](const std::string& l) {
                                          if (!testing::is_model_line(l)) lines.push_back(l);
                                        },
                                        {},
                                        instruction);
  }
  std::vector<std::string> lines;
};

TEST_F(ScriptSegmented, BeatBudgetFromTheTargetLength) {
  struct Row {
    const char* name;
    Json meta;
    int64_t quota;
  };
  // The rows fit one beat for each five seconds, rounded down, with a floor of 4: 300 gives 60,
  // 64.9 gives 12 rather than 13, and 12 gives 2, raised to 4. An absent or null length and a null
  // meta fall back to 60, but a length of 0 is taken as given and ends at the floor.
  const std::vector<Row> rows = {
      {"300 s", {{"target_total_sec", 300}}, 60},
      {"12 s", {{"target_total_sec", 12}}, 4},
      {"0 s", {{"target_total_sec", 0}}, 4},
      {"absent", {{"title", "x"}}, 60},
      {"null", {{"target_total_sec", nullptr}}, 60},
      {"a fraction", {{"target_total_sec", 64.9}}, 12},
      {"empty meta", nullptr, 60},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    model.answer_json(reply({scene("S1", 1)}));
    run(Json{{"meta", row.meta}, {"outline", outline_of(1)}});
    EXPECT_EQ(lines.front(), "📝 剧本生成 第1/1段...（剩余beat配额：" + std::to_string(row.quota) + "）");
  }
  // A length given as text is refused, not converted. The meta and outline keys must both be
  // present, even though a null meta is accepted.
  EXPECT_THROW(run(Json{{"meta", {{"target_total_sec", "300"}}}, {"outline", outline_of(1)}}), TypeError);
  EXPECT_THROW(run(Json{{"outline", outline_of(1)}}), KeyError);
  EXPECT_THROW(run(Json{{"meta", Json::object()}}), KeyError);
}

TEST_F(ScriptSegmented, GroupsOfThreeWithTheSummaryBetween) {
  struct Row {
    size_t scenes;
    size_t groups;
  };
  // Scenes are grouped by three, rounded up: 4 scenes make 2 groups and 7 make 3. An outline
  // without scenes still makes one group.
  for (const Row row : std::vector<Row>{{0, 1}, {1, 1}, {3, 1}, {4, 2}, {7, 3}}) {
    SCOPED_TRACE(row.scenes);
    model.calls.clear();
    // Answers are consumed in call order, so each group is followed by its summary, except the
    // last, which has no successor to inform. The scene ids differ between groups (S10, S20, S30)
    // so that de-duplication removes none.
    for (size_t g = 1; g <= row.groups; ++g) {
      model.answer_json(reply({scene("S" + std::to_string(g * 10), 2)}));
      if (g < row.groups) model.answer("第" + std::to_string(g) + "段摘要");
    }
    const Json out = run(Json{{"meta", {{"target_total_sec", 300}}}, {"outline", outline_of(row.scenes)}});
    // Three groups need two summaries between them, five calls in all. The assertion stops the
    // test here because the indexes below rely on that count.
    ASSERT_EQ(model.calls.size(), 2 * row.groups - 1);
    EXPECT_EQ(out["scenes"].size(), row.groups);
    for (size_t g = 1; g <= row.groups; ++g) {
      // Groups sit at even positions and summaries at odd ones: for g = 2 the group is call 2 and
      // its summary is call 3.
      const LlmRequest& group = model.calls[2 * (g - 1)];
      EXPECT_EQ(group.max_tokens, 4096);
      EXPECT_DOUBLE_EQ(group.temperature, 0.85);
      EXPECT_NE(group.custom_prompt.find("本次生成第 " + std::to_string(g) + "/" + std::to_string(row.groups) + " 组场景"),
                std::string::npos);
      const std::string summary = g == 1 ? "（本段为开头，无前文摘要）" : "第" + std::to_string(g - 1) + "段摘要";
      EXPECT_NE(group.custom_prompt.find("之前已生成内容的摘要（保持连续性）：\n" + summary), std::string::npos);
      // Beats used so far leave the budget.
      EXPECT_NE(group.custom_prompt.find("最多还能生成 " + std::to_string(60 - 2 * (g - 1)) + " 个beat"), std::string::npos);
      if (g < row.groups) {
        const LlmRequest& sum = model.calls[2 * g - 1];
        EXPECT_EQ(sum.max_tokens, 512);
        EXPECT_DOUBLE_EQ(sum.temperature, 0.3);
        // The summary is made from the script text of the group just written, in the form
        // dump_stream gives.
        EXPECT_NE(sum.custom_prompt.find(dump_stream(reply({scene("S" + std::to_string(g * 10), 2)}))), std::string::npos);
      }
    }
    // With nothing in the outline, the prompt names a default scene so that the single group still
    // has something to write.
    if (row.scenes == 0) {
      EXPECT_NE(model.calls[0].custom_prompt.find("默认场景"), std::string::npos);
    }
  }
}

TEST_F(ScriptSegmented, DuplicatesAndScenesWithoutIdGo) {
  // Two kinds of missing id are covered: this scene has no scene_id key at all, while the other
  // one in the reply has an empty text. Four outline scenes give two groups.
  Json no_id = scene("", 3);
  no_id.erase("scene_id");
  model.answer_json(reply({scene("S1", 2), no_id, scene("", 1)}));
  model.answer("摘要");
  // The repeat differs in place and beat count, so the comparison below shows that the first S1
  // was kept and not replaced or merged. De-duplication works across groups.
  Json again = scene("S1", 4);
  again["location"] = "另一条街";
  model.answer_json(reply({again, scene("S4", 1)}));
  const Json out = run(Json{{"meta", {{"target_total_sec", 300}}}, {"outline", outline_of(4)}});
  ASSERT_EQ(out["scenes"].size(), 2u);
  EXPECT_EQ(out["scenes"][0], scene("S1", 2));
  EXPECT_EQ(out["scenes"][1]["scene_id"], "S4");
  // The dropped scenes' beats counted while writing: 60 - (2 + 3 + 1).
  EXPECT_NE(model.calls[2].custom_prompt.find("最多还能生成 54 个beat"), std::string::npos);
  EXPECT_EQ(lines, (std::vector<std::string>{"📝 剧本生成 第1/2段...（剩余beat配额：60）",
                                             "📝 剧本生成 第2/2段...（剩余beat配额：54）"}));
}

TEST_F(ScriptSegmented, RemainingQuotaNeverBelowThree) {
  // 12 seconds give a budget of 4. Five beats are used by the first group, which leaves -1, and
  // the second group is offered 3 instead.
  model.answer_json(reply({scene("S1", 5)}));
  model.answer("摘要");
  model.answer_json(reply({scene("S4", 1)}));
  run(Json{{"meta", {{"target_total_sec", 12}}}, {"outline", outline_of(4)}});
  EXPECT_EQ(lines[1], "📝 剧本生成 第2/2段...（剩余beat配额：3）");
}

TEST_F(ScriptSegmented, TrimToTheBudget) {
  struct Row {
    const char* name;
    std::vector<size_t> beats;
    std::vector<size_t> kept;
    std::string closing;
  };
  // Each scene is scaled by budget over total and rounded, halves going to the even number. At
  // 60/80, 6 beats become 4.5 and then 4, while 2 become 1.5 and then 2. Rounding can leave the
  // sum above the budget, here 61, and no second pass follows. With 61 beats nothing changes, yet
  // both trim lines are still reported.
  const std::vector<Row> rows = {
      {"80 beats against 60", {2, 6, 3, 1, 17, 17, 17, 17}, {2, 4, 2, 1, 13, 13, 13, 13}, "✅ beat裁剪完成：80→61（配额60）"},
      {"61 beats against 60", {30, 30, 1}, {30, 30, 1}, "✅ beat裁剪完成：61→61（配额60）"},
      {"within the budget", {30, 30}, {30, 30}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json scenes = Json::array();
    size_t total = 0;
    for (size_t i = 0; i < row.beats.size(); ++i) {
      scenes.push_back(scene("S" + std::to_string(i + 1), row.beats[i]));
      total += row.beats[i];
    }
    model.answer_json(reply(scenes));
    const Json out = run(Json{{"meta", {{"target_total_sec", 300}}}, {"outline", outline_of(1)}});
    EXPECT_EQ(beat_counts(out), row.kept);
    std::vector<std::string> want = {"📝 剧本生成 第1/1段...（剩余beat配额：60）"};
    // A script at exactly the budget is not trimmed, so the line of its one group is all it
    // reports.
    if (!row.closing.empty()) {
      want.push_back("⚠️ 剧本beat数 " + std::to_string(total) + " 超过配额 60，自动裁剪...");
      want.push_back(row.closing);
    }
    EXPECT_EQ(lines, want);
  }
  // Beats are cut from the end: the first ones stay.
  model.answer_json(reply({scene("S1", 10)}));
  // 20 seconds allow 4 beats, so the scene's 10 are scaled to 4.
  const Json out = run(Json{{"meta", {{"target_total_sec", 20}}}, {"outline", outline_of(1)}});
  EXPECT_EQ(out["scenes"][0]["beats"], scene("S1", 4)["beats"]);
}

TEST_F(ScriptSegmented, InstructionBannerOnEveryGroup) {
  model.answer_json(reply({scene("S1", 1)}));
  model.answer("摘要");
  model.answer_json(reply({scene("S4", 1)}));
  run(Json{{"meta", Json::object()}, {"outline", outline_of(4)}}, std::string("多些对白；修正：缺少场景"));
  // Calls 0 and 2 are the two groups, and each prompt must end with the banner. Call 1 is the
  // summary between them, which carries no instruction.
  for (size_t i : {0u, 2u}) {
    const std::string& p = model.calls[i].custom_prompt;
    EXPECT_EQ(p.substr(p.size() - redo_banner("多些对白；修正：缺少场景").size()), redo_banner("多些对白；修正：缺少场景"));
  }
  EXPECT_EQ(model.calls[1].custom_prompt.find("★★★★★"), std::string::npos);
}

TEST_F(ScriptSegmented, AFailingGroupFailsTheWholeScript) {
  // Seven scenes make three groups. The second answer for a script is unreadable, so the run stops
  // after group, summary, group: no repeat of the failed call and no third group.
  const Json up = {{"meta", Json::object()}, {"outline", outline_of(7)}};
  model.answer_json(reply({scene("S1", 1)}));
  model.answer("摘要");
  model.answer("完全不是JSON");
  EXPECT_THROW(run(up), ValueError);
  EXPECT_EQ(model.calls.size(), 3u);

  // A reply that is a bare list, or a scene that is not a map, is a type error and is not skipped.
  // A failure thrown by the model passes through with its type.
  model.answer_json(Json::array({scene("S1", 1)}));
  EXPECT_THROW(run(up), TypeError);
  model.answer_json(reply({"不是场景"}));
  EXPECT_THROW(run(up), TypeError);
  model.fail<ValueError>("模型崩溃");
  EXPECT_THROW(run(up), ValueError);
}

}  // namespace
}  // namespace orvane::stages
