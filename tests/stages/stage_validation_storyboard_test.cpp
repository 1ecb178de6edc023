// The storyboard validator: its rules judge the storyboard the auto-fix has repaired.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "stages/validation/stage_validation.h"
#include "validation_support.h"

namespace orvane::stages {
namespace {

using testing_support::LogCapture;
using testing_support::ScriptedModel;

// A shot the auto-fix leaves alone; framings and camera moves vary with i.
Json shot(const std::string& id, const Json& duration, int i = 0) {
  // The index picks framing and camera together, so shots with different i modulo 3 satisfy the
  // variety rule. Calls that leave i at 0 produce shots that look alike.
  static const char* const kTypes[] = {"近景", "中景", "全景"};
  static const char* const kCameras[] = {"推镜", "固定镜头", "摇镜"};
  return Json{{"shot_id", id},          {"duration_sec", duration},      {"dialogue", Json::array()},
              {"shot_mode", "cut"},     {"continuation_mode", "anchor"}, {"shot_type", kTypes[i % 3]},
              {"camera", kCameras[i % 3]}, {"characters_in_shot", Json::array({"张三"})},
              {"narration", ""},        {"scene_id", "S1"}};
}

// The times are Json and not double, so that whole numbers and fractions keep their form and
// appear in the issue text as they were given, such as 2-8.02.
Json line(const Json& start, const Json& end, const std::string& speaker = "张三") {
  return Json{{"speaker", speaker}, {"line", "台词"}, {"start_sec", start}, {"end_sec", end}};
}

class Storyboard : public ::testing::Test {
 protected:
  // The record is taken by value, so the repairs made during validation stay in this copy. A test
  // that wants to see them must call validate_storyboard itself.
  Issues check(Json data, const Json& up) { return validate_storyboard(data, up, model_.caller()); }
  ScriptedModel model_;
  LogCapture log_;
};

TEST_F(Storyboard, NothingToJudge) {
  // A missing list and an empty one give the same single issue, and no other rule is judged after
  // it.
  EXPECT_EQ(check(Json::object(), Json{{"meta", Json::object()}}), (Issues{"shots 为空"}));
  EXPECT_EQ(check(Json{{"shots", Json::array()}}, Json{{"meta", Json::object()}}), (Issues{"shots 为空"}));
  // Null is not treated as an empty list, and an upstream record without meta raises an error even
  // when the shots are fine.
  EXPECT_THROW(check(Json{{"shots", nullptr}}, Json{{"meta", Json::object()}}), TypeError);
  EXPECT_THROW(check(Json{{"shots", Json::array({shot("S1", 6)})}}, Json::object()), KeyError);
}

TEST_F(Storyboard, TotalWithinTenPercentOfTheTarget) {
  // Without a target in the meta record the auto-fix leaves the lengths alone and the rule
  // takes 300 s.
  const std::vector<std::pair<std::vector<int>, bool>> table = {
      {{5}, false},      // 33 x 8 + 5 = 269
      {{6}, true},       // 270
      {{10}, true},      // 40 x 8 + 10 = 330
      {{9, 10}, false},  // 39 x 8 + 19 = 331
  };
  for (const auto& [tail, passes] : table) {
    Json data = {{"shots", Json::array()}};
    // The number of 8 s shots is derived from the tail: two entries mean 39, a lone 10 means 40
    // and anything else 33. A new row in the table needs its own case here.
    const int eights = tail.size() == 2 ? 39 : (tail[0] == 10 ? 40 : 33);
    // Passing i varies framing and camera. Without it the variety rule would add issues, and the
    // rows that should pass could not come out empty.
    for (int i = 0; i < eights; ++i) data["shots"].push_back(shot("X" + std::to_string(i), 8, i));
    for (int t : tail) data["shots"].push_back(shot("T" + std::to_string(t), t, t));
    int total = eights * 8;
    for (int t : tail) total += t;
    const Issues issues = check(data, Json{{"meta", Json::object()}});
    if (passes) {
      EXPECT_TRUE(issues.empty()) << total << ": " << Json(issues).dump();
    } else {
      EXPECT_EQ(issues, (Issues{"镜头总时长 " + std::to_string(total) + "s 偏离目标 300s 超过±10%"}));
    }
  }
  // A target of 0 skips the rule; a fractional total is written as such.
  EXPECT_TRUE(check(Json{{"shots", Json::array({shot("S1", 6)})}}, Json{{"meta", {{"target_total_sec", 0}}}}).empty());
  EXPECT_EQ(check(Json{{"shots", Json::array({shot("S1", 6.5)})}}, Json{{"meta", Json::object()}}),
            (Issues{"镜头总时长 6.5s 偏离目标 300s 超过±10%"}));
}

TEST_F(Storyboard, FramingAndCameraVariety) {
  // The target of 0 switches off the rule on the total, so a few short shots can be judged by the
  // other rules alone.
  const Json meta = {{"meta", {{"target_total_sec", 0}}}};
  Json two = {{"shots", Json::array({shot("S1", 6), shot("S2", 6)})}};
  // Two shots with the same framing and camera pass; with three below, the variety rule speaks up.
  EXPECT_TRUE(check(two, meta).empty());
  // Shots with a prompt of their own get no default framing: one 近景 among them is all.
  Json three = {{"shots", Json::array({shot("S1", 6), shot("S2", 6), shot("S3", 6)})}};
  for (Json& s : three["shots"]) {
    s.erase("shot_type");
    s["camera"] = "固定镜头";
    s["video_prompt"] = "雨夜";
  }
  three["shots"][1]["shot_type"] = "近景";
  EXPECT_EQ(check(three, meta),
            (Issues{"所有镜头景别都是「近景」，缺乏变化，应根据剧情交替使用特写/近景/中景/全景/远景",
                    "所有镜头运动都是「固定镜头」，缺乏变化，应根据叙事需要交替使用不同镜头运动"}));
}

TEST_F(Storyboard, ScenesAndBeatsOfTheScript) {
  // The first two ids are the parts A and B of beat S1-3. The last shot belongs to scene SX, which
  // the script does not have.
  Json data = {{"shots", Json::array({shot("S1-3-A", 5), shot("S1-3-B", 5, 1), shot("SX-1", 6, 2)})}};
  data["shots"][2]["scene_id"] = "SX";
  const Json up = {{"meta", {{"target_total_sec", 0}}},
                   {"script", {{"scenes", Json::array({Json{{"scene_id", "S1"}, {"beats", Json::array({{{"beat_id", "S1-3"}}})}},
                                                       Json{{"scene_id", "S3"}, {"beats", Json::array()}},
                                                       Json{{"scene_id", "S10"}}})}}}};
  // The split parts show their beat: nothing is added and no beat is missing.
  EXPECT_EQ(check(data, up), (Issues{"分镜缺少场景: ['S10', 'S3']（剧本有3个场景，分镜只覆盖了2个）"}));
  EXPECT_FALSE(log_.has("自动补全"));
}

TEST_F(Storyboard, DialogueTimesAndSpeakers) {
  // Lines taken over from the script are not timing-repaired, so the rule sees them as written.
  Json s1 = shot("S1-1", 8);
  // One role has its age in ASCII brackets and the other in full-width ones. The speaker rule
  // treats them differently: 李四 is accepted for the first, but 王五 is reported for the second.
  s1["characters_in_shot"] = Json::array({"李四(少年)", "王五（老年）"});
  s1["dialogue"] = Json::array({line(0, 1, "李四")});
  Json s2 = shot("S1-2", 6);
  // Without an id the shot appears as "None" in the issue text.
  s2.erase("shot_id");
  s2["dialogue"] = Json::array({line(1, 2, "赵六"), line(2, 3, "旁白")});
  // The shot is 8 s long. An end of 8.005 is within the tolerance and 8.02 is not. A line from 3
  // to 3 has no length but passes, while a start below 0 or after the end is reported. The
  // narrator 旁白 needs no place among the shot's characters, as the second shot shows too.
  const Json beat_lines = Json::array({line(2, 8.005, "李四"), line(3, 3, "李四(少年)"), line(-0.1, 1, "王五"),
                                       line(2, 8.02, "旁白"), line(9, 7, "王五（老年）")});
  const Json up = {{"meta", {{"target_total_sec", 0}}},
                   {"script", {{"scenes", Json::array({Json{{"scene_id", "S1"},
                                                            {"beats", Json::array({{{"beat_id", "S1-1"}, {"dialogue", beat_lines}}})}}})}}}};
  EXPECT_EQ(check(Json{{"shots", Json::array({s1, s2})}}, up),
            (Issues{"S1-1 对白时序 -0.1-1 越界(时长8s)", "S1-1 对白speaker '王五' 不在镜头角色内",
                    "S1-1 对白时序 2-8.02 越界(时长8s)", "S1-1 对白时序 9-7 越界(时长8s)",
                    "None 对白speaker '赵六' 不在镜头角色内"}));
}

TEST_F(Storyboard, DialogueCountAgainstTheScript) {
  // A beat without an id adds no shot and takes no lines from the shots.
  Json lines10 = Json::array();
  for (int i = 0; i < 10; ++i) lines10.push_back(line(0, 1));
  const Json up = {{"meta", {{"target_total_sec", 0}}},
                   {"script", {{"scenes", Json::array({Json{{"scene_id", "S1"},
                                                            {"beats", Json::array({{{"dialogue", lines10}}})}}})}}}};
  // The script has ten lines. Nine in the shots are still accepted, and eight are reported as a
  // possible loss.
  for (const int n : {9, 8}) {
    Json s = shot("S1-1", 8);
    // Each line takes half a second, so nine end at 4.5 s, well inside the 8 s shot, and the
    // timing rule adds no issue.
    for (int i = 0; i < n; ++i) s["dialogue"].push_back(line(i * 0.5, i * 0.5 + 0.5));
    const Issues issues = check(Json{{"shots", Json::array({s})}}, up);
    if (n == 9) {
      EXPECT_TRUE(issues.empty()) << Json(issues).dump();
    } else {
      EXPECT_EQ(issues, (Issues{"分镜对白数 8 少于剧本 10，可能有遗漏"}));
    }
  }
}

TEST_F(Storyboard, RunsTheAutoFixOnTheCallersRecord) {
  Json data = {{"shots", Json::array({shot("S1", 3)})}};
  // Called directly because check() works on a copy. The 3 s shot is raised to 5 s in the record
  // passed in, so callers must expect their data to change even when no issue is returned.
  EXPECT_TRUE(validate_storyboard(data, Json{{"meta", {{"target_total_sec", 0}}}}, model_.caller()).empty());
  EXPECT_EQ(data["shots"][0]["duration_sec"], 5);
  // The role 1 is a number where a name is expected, and comparing it with the speaker raises the
  // error.
  EXPECT_THROW(check(Json{{"shots", Json::array({Json{{"duration_sec", 6}, {"characters_in_shot", Json::array({1})},
                                                      {"dialogue", Json::array({line(0, 1)})}}})}},
                     Json{{"meta", Json::object()}}),
               TypeError);
}

}  // namespace
}  // namespace orvane::stages
