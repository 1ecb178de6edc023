// The prompt overview's deterministic steps: the token budgets, the storyboard unwrapping,
// and the fitting of shot lengths and shot count to the target with its report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "stages/attempt/attempt_detail.h"

namespace orvane::stages::attempt {
namespace {

// The rows sit on both sides of the steps, for example 89 and 90 or 119 and 120. The storyboard
// values fit 1500 tokens per full 10 s, held between 8192 and 12288: 69 gives 6 * 1500 = 9000, 89
// gives 12000, and 90 would give 13500 and is capped.
TEST(OverviewBudgets, GrowWithTheTarget) {
  struct Row {
    Json target;
    int chars;
    int sb;
  };
  const std::vector<Row> rows = {
      {0, 2048, 8192},     {59, 2048, 8192},    {60, 2048, 9000}, {69, 2048, 9000},
      {70, 2048, 10500},   {89, 2048, 12000},   {90, 3072, 12288},       {119, 3072, 12288},
      {120, 4096, 12288},  {150, 5120, 12288},  {179, 5120, 12288},      {180, 6144, 12288},
      {300, 6144, 12288},  {300.0, 6144, 12288}, {100, 3072, 12288},     {30, 2048, 8192},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(chars_max(r.target), r.chars) << dumps(r.target);
    EXPECT_EQ(sb_max(r.target), r.sb) << dumps(r.target);
  }
}

// A missing or null target counts as 300 s. A text is refused even when it reads as a number.
TEST(OverviewBudgets, TargetOfTheMeta) {
  EXPECT_EQ(overview_target(Json::object()), Json(300));
  EXPECT_EQ(overview_target(Json{{"target_total_sec", nullptr}}), Json(300));
  const Json whole = overview_target(Json{{"target_total_sec", 60.0}});
  // Json(60) also equals 60.0, so the equality below would not notice a float. The type matters
  // because the target is printed in statuses.
  EXPECT_TRUE(whole.is_number_integer());
  EXPECT_EQ(whole, Json(60));
  EXPECT_TRUE(overview_target(Json{{"target_total_sec", 60.5}}).is_number_float());
  EXPECT_THROW(overview_target(Json{{"target_total_sec", "60"}}), TypeError);
}

// Shots at the top win, even when empty, and the record stays as it is. Otherwise up to two
// "storyboard" layers come off, and a bare list found there becomes the shots. A text under
// "storyboard" is left alone, and an answer that is itself a list throws.
TEST(OverviewUnwrap, StoryboardAnswers) {
  const Json shots = Json::array({{{"shot_id", "S1-1"}}});
  struct Row {
    Json answer;
    Json expected;
  };
  const std::vector<Row> rows = {
      {{{"shots", shots}}, {{"shots", shots}}},
      {{{"storyboard", {{"shots", shots}, {"note", 1}}}}, {{"shots", shots}, {"note", 1}}},
      {{{"storyboard", shots}}, {{"shots", shots}}},
      {{{"storyboard", {{"storyboard", shots}}}}, {{"shots", shots}}},
      {{{"shots", Json::array()}, {"storyboard", shots}}, {{"shots", Json::array()}, {"storyboard", shots}}},
      {{{"storyboard", "文字"}}, {{"storyboard", "文字"}}},
  };
  for (const Row& r : rows) EXPECT_EQ(unwrap_storyboard(r.answer), r.expected) << dumps(r.answer);
  EXPECT_THROW(unwrap_storyboard(shots), TypeError);
}

// Leaves out shot_id, since scene, length and dialogue are what these tests check.
Json shot(const Json& dur, const std::string& scene = "S1", Json dialogue = Json::array()) {
  Json s = {{"scene_id", scene}, {"duration_sec", dur}};
  s["dialogue"] = std::move(dialogue);
  return s;
}

// The storyboard as changed in place, with the statuses in the order they were sent.
struct Normalised {
  Json sb;
  std::vector<std::string> statuses;
};

// Runs the step on a storyboard made of the given shots. The last argument supplies the elapsed
// seconds: a fixed 2.6, which the report rounds to 3秒. Without with_status the callback stays
// empty, and the step must cope with that.
Normalised normalise(Json shots, const Json& target, const Json& script = Json::object(),
                     bool with_status = true) {
  Normalised out{Json{{"shots", std::move(shots)}}, {}};
  StatusFn on_status;
  // Captures out by reference, which holds because the callback is not used after this function
  // returns.
  if (with_status) on_status = [&out](const std::string& s) { out.statuses.push_back(s); };
  normalise_storyboard(out.sb, target, script, on_status, [] { return 2.6; });
  return out;
}

std::vector<Json> durations(const Json& sb) {
  std::vector<Json> out;
  // A shot without a length reads as null, so it cannot be mistaken for one of 0.
  for (const Json& s : sb["shots"]) out.push_back(s.value("duration_sec", Json(nullptr)));
  return out;
}

// Ten shots of 8 s make 80 s for a target of 60, so the factor is 0.75 and 8 becomes 6. The last
// shot has a line ending at 7.2 and keeps that length instead. Its timings shrink by 7.2 / 8 =
// 0.9: 1.0 becomes 0.9, and 7.2 becomes 6.48, rounded to 6.5. The total is 9 * 6 + 7.2 = 61.2.
TEST(OverviewNormalise, WorkedExample) {
  Json shots = Json::array();
  for (int i = 0; i < 10; ++i) shots.push_back(shot(8));
  shots[9]["dialogue"] = {{{"speaker", "林夏"}, {"line", "走吧"}, {"start_sec", 1.0}, {"end_sec", 7.2}}};
  const Normalised n = normalise(shots, 60);
  std::vector<Json> expected(10, Json(6));
  expected[9] = 7.2;
  EXPECT_EQ(durations(n.sb), expected);
  const Json& line = n.sb["shots"][9]["dialogue"][0];
  EXPECT_EQ(line["start_sec"], Json(0.9));
  EXPECT_EQ(line["end_sec"], Json(6.5));
  ASSERT_EQ(n.statuses.size(), 2u);
  EXPECT_EQ(n.statuses[0], "✅ [2/3] 时长自动修正：缩放后总时长 61.2s（目标 60s）");
  EXPECT_EQ(n.statuses[1], "✅ [2/3] 完成（3秒，10个镜头，场景覆盖100%：S1）");
}

TEST(OverviewNormalise, ClampCapAndRescale) {
  struct Row {
    const char* name;
    Json shots;
    Json target;
    std::vector<Json> durations;
    std::vector<std::string> messages;  // statuses before the report
  };
  Json fifteen = Json::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back(shot(5));
  std::vector<Json> twelve(12, Json(5));
  Json eight_of_five = Json::array();
  for (int i = 0; i < 5; ++i) eight_of_five.push_back(shot(8));
  Json tenth = Json::array();  // 270 s for 300 s: exactly 10 %
  for (int i = 0; i < 45; ++i) tenth.push_back(shot(6));
  // Lengths are held between 5 and 8 s without a message: 10 becomes 8, 3 becomes 5, and the sum
  // of 19.5 is within 10 % of 20. The shot limit is the target divided by 5, but at least 1, so 3
  // s still keeps one shot. Five shots of 8 s cannot reach 60, so they stay at 8 and the status
  // gives the 40 s reached. A target of 0 switches off even the clamp.
  const std::vector<Row> rows = {
      {"silent clamp", Json::array({shot(10), shot(3), shot(6.5)}), 20, {8, 5, 6.5}, {}},
      {"cap 15 to 12", fifteen, 60, twelve,
       {"⚠️ [2/3] 镜头数过多：15→12（目标60s最多12个5秒镜头）"}},
      {"exactly 10 %", tenth, 300, std::vector<Json>(45, Json(6)), {}},
      {"lengthened, still short", eight_of_five, 60, std::vector<Json>(5, Json(8)),
       {"✅ [2/3] 时长自动修正：缩放后总时长 40s（目标 60s）"}},
      {"target 0 untouched", Json::array({shot(10), shot(3)}), 0, {10, 3}, {}},
      {"target 3 keeps its first shot", Json::array({shot(6), shot(7)}), 3, {5},
       {"⚠️ [2/3] 镜头数过多：2→1（目标3s最多1个5秒镜头）",
        "✅ [2/3] 时长自动修正：缩放后总时长 5s（目标 3s）"}},
      {"target float printed as stored", Json::array({shot(8), shot(8)}), 30.5, {8, 8},
       {"✅ [2/3] 时长自动修正：缩放后总时长 16s（目标 30.5s）"}},
  };
  for (const Row& r : rows) {
    const Normalised n = normalise(r.shots, r.target);
    EXPECT_EQ(durations(n.sb), r.durations) << r.name;
    // The last status is the completion report, which is sent on every run with a callback, so
    // cutting it off is valid.
    std::vector<std::string> messages(n.statuses.begin(), n.statuses.end() - 1);
    EXPECT_EQ(messages, r.messages) << r.name;
  }
}

TEST(OverviewNormalise, RoundingTiesAndDialogueEnds) {
  // 8 * 13/16 = 6.5 -> 6 and 6 * 15/12 = 7.5 -> 8 (ties to even).
  EXPECT_EQ(durations(normalise(Json::array({shot(8), shot(8)}), 13).sb),
            (std::vector<Json>{6, 6}));
  EXPECT_EQ(durations(normalise(Json::array({shot(6), shot(6)}), 15).sb),
            (std::vector<Json>{8, 8}));

  // A last line ending at 9.0 gives exactly 8, its timings kept; a text entry is skipped.
  const Json dialogue = {"画外音", {{"start_sec", 2}, {"end_sec", 9.0}}};
  // The factor 10 / 16 would make both shots 5 s. The spoken line holds the first at 8, so the
  // total of 13 stays above the target: dialogue goes before length.
  const Normalised n = normalise(Json::array({shot(8, "S1", dialogue), shot(8)}), 10);
  EXPECT_EQ(durations(n.sb), (std::vector<Json>{8, 5}));
  EXPECT_TRUE(n.sb["shots"][0]["duration_sec"].is_number_integer());
  EXPECT_EQ(n.sb["shots"][0]["dialogue"], dialogue);

  // A shot without duration_sec receives the rescaled length.
  Json bare = Json::array({{{"scene_id", "S1"}}, shot(8), shot(8)});
  // Three shots cannot fill 60 s, so the bare shot is lengthened up to the limit of 8.
  const Normalised b = normalise(bare, 60);
  EXPECT_EQ(b.sb["shots"][0]["duration_sec"], Json(8));
}

TEST(OverviewNormalise, CoverageReport) {
  const Json script = {{"scenes", {{{"scene_id", "S1"}}, {{"scene_id", "S2"}}, {{"scene_id", "S3"}}}}};
  // The lengths add up to the target, so the report is the single status. Two of three script
  // scenes appear, which gives 67 %, and they are listed as S1、S3 although S3 comes first among
  // the shots.
  Normalised n = normalise(Json::array({shot(6, "S3"), shot(6, "S1"), shot(6, "S1")}), 18, script);
  ASSERT_EQ(n.statuses.size(), 1u);
  EXPECT_EQ(n.statuses[0], "✅ [2/3] 完成（3秒，3个镜头，场景覆盖67%：S1、S3）");

  n = normalise(Json::array({shot(6, "S1"), shot(6, "S2")}), 12, Json::object());
  // With no scenes in the script the divisor is 1, so two scenes found give 200 %.
  EXPECT_EQ(n.statuses.back(), "✅ [2/3] 完成（3秒，2个镜头，场景覆盖200%：S1、S2）");

  // No shots means nothing to rescale: there is no correction status although the total is far
  // from 60 s.
  n = normalise(Json::array(), 60);
  EXPECT_EQ(n.statuses, (std::vector<std::string>{"✅ [2/3] 完成（3秒，0个镜头，场景覆盖0%：无）"}));

  // Without a callback: the same lengths, no text.
  Json shots = Json::array({shot(8), shot(8), shot(8)});
  // Three shots of 8 s are far too short for 60 s, so the correction runs here too and must not
  // call the empty callback.
  n = normalise(shots, 60, script, false);
  EXPECT_TRUE(n.statuses.empty());
  EXPECT_EQ(durations(n.sb), durations(normalise(shots, 60, script).sb));
}

}  // namespace
}  // namespace orvane::stages::attempt
