// The storyboard auto-fix: lengths and dialogue times, the shot cap, scaling to the target,
// missing beats, dialogue from the script, splitting, default fields, twins.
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
using testing_support::RootLogEntries;
using testing_support::ScriptedModel;
using testing_support::stage_fixture;

// A shot that carries every default field, so only the repair under test changes it.
Json shot(const std::string& id, const Json& duration, Json dialogue = Json::array()) {
  return Json{{"shot_id", id},          {"duration_sec", duration},      {"dialogue", std::move(dialogue)},
              {"shot_mode", "cut"},     {"continuation_mode", "anchor"}, {"shot_type", "中景"},
              {"camera", "固定镜头"},   {"characters_in_shot", Json::array({"张三"})},
              {"narration", ""},        {"scene_id", "S1"}};
}

// The text is the same in all lines built here, so tests tell them apart by speaker and times.
Json line(const Json& start, const Json& end, const std::string& speaker = "张三") {
  return Json{{"speaker", speaker}, {"line", "台词"}, {"start_sec", start}, {"end_sec", end}};
}

// A null target leaves meta empty, which is how tests keep the shot cap and the scaling out of
// play. Beats go into a single scene S1, and without beats there is no script at all, so no shot
// can count as missing.
Json up_with(const Json& target, const Json& beats = Json::array()) {
  Json up = {{"meta", Json::object()}};
  if (!target.is_null()) up["meta"]["target_total_sec"] = target;
  if (!beats.empty()) up["script"] = {{"scenes", Json::array({Json{{"scene_id", "S1"}, {"beats", beats}}})}};
  return up;
}

// The beats carry nothing but an id; tests that need dialogue or a scene add it to the result.
Json beats_of(const std::vector<std::string>& ids) {
  Json beats = Json::array();
  for (const auto& id : ids) beats.push_back(Json{{"beat_id", id}});
  return beats;
}

std::vector<std::string> ids_of(const Json& data) {
  std::vector<std::string> ids;
  for (const Json& s : data["shots"]) ids.push_back(s["shot_id"].get<std::string>());
  return ids;
}

// Gives each test its own scripted model and log capture. fix() repairs data in place and returns
// the number of repairs, which the tests compare exactly because a step that fires unexpectedly
// shows up in that sum.
class AutoFix : public ::testing::Test {
 protected:
  int64_t fix(Json& data, const Json& up) { return auto_fix_storyboard(data, up, model_.caller()); }
  ScriptedModel model_;
  LogCapture log_;
};

// Ten shots of 8 s make 80 s against a target of 60, a factor of 0.75, so 8 s becomes 6 s. The
// fourth shot has a line ending at 7.2 and cannot go below that, which gives 9 * 6 + 7.2 = 61.2 s
// in total.
TEST_F(AutoFix, ScalesAFarTooLongTotalTowardTheTarget) {
  Json data = {{"shots", Json::array()}};
  for (int i = 1; i <= 10; ++i) {
    Json dl = Json::array();
    if (i == 2) dl.push_back(line(2, 6));
    if (i == 4) dl.push_back(line(6.0, 7.2));
    data["shots"].push_back(shot("S1-" + std::to_string(i), 8, dl));
  }
  EXPECT_EQ(fix(data, up_with(60)), 10);
  for (const Json& s : data["shots"]) {
    EXPECT_EQ(s["duration_sec"], s["shot_id"] == "S1-4" ? Json(7.2) : Json(6));
  }
  // 8 s to 6 s stretches by 0.75; the shot held at its last line's end by 0.9.
  EXPECT_EQ(data["shots"][1]["dialogue"][0]["start_sec"], 1.5);
  EXPECT_EQ(data["shots"][1]["dialogue"][0]["end_sec"], 4.5);
  EXPECT_EQ(data["shots"][3]["dialogue"][0]["start_sec"], 5.4);
  EXPECT_EQ(data["shots"][3]["dialogue"][0]["end_sec"], 6.5);
  EXPECT_TRUE(log_.has("[stages] 自动修复: 总时长 80s→61.2s（目标60s）"));
  EXPECT_TRUE(log_.has("[stages] 自动修复分镜: 10 处"));

  // Half of 13 s is 6.5, which rounds to the even 6.
  Json two = {{"shots", Json::array({shot("A", 13), shot("B", 13)})}};
  // At 13 s these shots would be long enough to split. The count of 2 shows that scaling comes
  // first and leaves nothing to cut.
  EXPECT_EQ(fix(two, up_with(13)), 2);
  EXPECT_EQ(two["shots"][0]["duration_sec"], 6);
  EXPECT_EQ(two["shots"][1]["duration_sec"], 6);
  EXPECT_TRUE(log_.has("[stages] 自动修复: 总时长 26s→12s（目标13s）"));
}

TEST_F(AutoFix, TotalUpToTenPercentOverTheTargetIsNotScaled) {
  for (const bool over : {false, true}) {
    // 320 + 10 = 330, or 320 + 9 + 5 (a 2-s shot raised to 5 first) = 334.
    Json data = {{"shots", Json::array()}};
    for (int i = 0; i < 40; ++i) data["shots"].push_back(shot("X" + std::to_string(i), 8));
    data["shots"].push_back(shot("Y", over ? 9 : 10));
    if (over) data["shots"].push_back(shot("Z", 2));
    log_.clear();
    const int64_t n = fix(data, up_with(300));
    // The limit is 300 plus ten percent, 330, and reaching it exactly does not count as over; 334
    // does.
    EXPECT_EQ(log_.has("自动修复: 总时长"), over);
    if (!over) {
      EXPECT_EQ(n, 0);
    }
  }
}

// The target of 20 s allows four shots, so two of the six must go, and X1 and X2 are the ones that
// match no beat. S1-2-A counts as showing beat S1-2 because a split part keeps the beat id in
// front of its suffix. What remains lasts 20 s, so no scaling adds to the count.
TEST_F(AutoFix, ShotCapRemovesOnlyShotsThatShowNoBeat) {
  Json data = {{"shots", Json::array({shot("S1-1", 5), shot("X1", 5), shot("S1-2-A", 5), shot("S1-3", 5),
                                      shot("X2", 5), shot("S1-4", 5)})}};
  const Json up = up_with(20, beats_of({"S1-1", "S1-2", "S1-3", "S1-4"}));
  EXPECT_EQ(fix(data, up), 2);
  EXPECT_EQ(ids_of(data), (std::vector<std::string>{"S1-1", "S1-2-A", "S1-3", "S1-4"}));
  EXPECT_TRUE(log_.has("[stages] 自动修复: 镜头数 6→4（目标20s最多4个）"));

  // Six shots that all show beats stay, over the cap.
  Json beats_only = {{"shots", Json::array()}};
  for (int i = 1; i <= 6; ++i) beats_only["shots"].push_back(shot("B" + std::to_string(i), 5));
  log_.clear();
  // The 30 s total is also well over the target, but shots already at the least length of 5 s are
  // not shortened, so the result is 0.
  EXPECT_EQ(fix(beats_only, up_with(20, beats_of({"B1", "B2", "B3", "B4", "B5", "B6"}))), 0);
  EXPECT_EQ(beats_only["shots"].size(), 6u);
  EXPECT_FALSE(log_.has("镜头数"));
}

TEST_F(AutoFix, TinyTargetKeepsBeatShotsAndAddsTheMissingBeats) {
  Json data = {{"shots", Json::array({shot("S1-1", 5), shot("X", 5)})}};
  Json beats = beats_of({"S1-1", "S1-2"});
  // With a scene_id on the beat itself the placeholder has its scene from the start, which leaves
  // six defaults to fill and not seven.
  beats[1]["scene_id"] = "S1";
  // One shot removed, one placeholder, six of its default fields (it has a scene).
  EXPECT_EQ(fix(data, up_with(4, beats)), 8);
  // X is removed before S1-2 is added. In the other order the list would be measured against the
  // cap with the placeholder in it.
  EXPECT_EQ(ids_of(data), (std::vector<std::string>{"S1-1", "S1-2"}));
  EXPECT_EQ(data["shots"][1]["scene_id"], "S1");
  EXPECT_TRUE(log_.has("[stages] V1.0.24 自动补全: 缺失 1 个shot已添加: ['S1-2']"));
}

TEST_F(AutoFix, LengthsRaisedAndDialogueHeldWithinTheShot) {
  Json data = {{"shots", Json::array({shot("S1-1", 5, Json::array({line(-1, 4), line(6, 9), line(4, 2), line(1, 3)})),
                                      shot("S1-2", 3), shot("S1-3", 9)})}};
  // Three corrected lines and one raised length make four; the line already within range and the
  // 9-s shot add nothing.
  EXPECT_EQ(fix(data, up_with(nullptr)), 4);
  const Json& dl = data["shots"][0]["dialogue"];
  // A negative start is lifted to 0, and the end is left alone.
  EXPECT_EQ(dl[0]["start_sec"], 0);
  EXPECT_EQ(dl[0]["end_sec"], 4);
  EXPECT_EQ(dl[1]["start_sec"], 5);  // 6-9 ends inside the 5-s shot
  EXPECT_EQ(dl[1]["end_sec"], 5);
  // A line that ends before it starts has its two times exchanged: 4-2 becomes 2-4.
  EXPECT_EQ(dl[2]["start_sec"], 2);
  EXPECT_EQ(dl[2]["end_sec"], 4);
  EXPECT_EQ(dl[3], line(1, 3));
  EXPECT_EQ(data["shots"][1]["duration_sec"], 5);
  EXPECT_EQ(data["shots"][2]["duration_sec"], 9);
}

TEST_F(AutoFix, PlaceholderGetsTheSevenDefaults) {
  // Tests that expect the INFO and DEBUG entries among the captured lines hold one of these for
  // their whole length.
  RootLogEntries entries;
  // Even the shots key is absent; the repair creates the list when it adds the placeholder.
  Json data = Json::object();
  const Json up = {{"meta", Json::object()},
                   {"characters", {{"characters", Json::array({Json{{"name", "张三"}}, Json{{"name", "李四"}}})}}},
                   {"script", {{"scenes", Json::array({Json{{"scene_id", "S2"}, {"beats", beats_of({"S2-3"})}}})}}}};
  // One placeholder plus seven default fields. The beat has no scene_id of its own, so the scene
  // is among the defaults and is counted.
  EXPECT_EQ(fix(data, up), 8);
  EXPECT_EQ(data, parse_json(R"({"shots": [{"shot_id": "S2-3", "duration_sec": 5, "dialogue": [], "scene_id": "S2",
    "shot_mode": "cut", "continuation_mode": "anchor", "shot_type": "中景", "camera": "固定镜头",
    "characters_in_shot": [], "narration": ""}]})"));
  const std::string counters =
      "{'shot_mode': 1, 'continuation_mode': 1, 'shot_type': 1, 'camera': 1, 'characters_in_shot': 1, "
      "'narration': 1, 'scene_id': 1}";
  // The whole log is compared, so this list also fixes the order of the steps: missing beats, the
  // look at each shot for splitting, the character map, then the default fields.
  const std::vector<std::string> want = {
      "INFO::[_auto_fix_storyboard] 开始自动修复，共0个镜头",
      "[stages] V1.0.24 自动补全: 缺失 1 个shot已添加: ['S2-3']",
      "[V6.3.4拆分诊断] S2-3 dur=5s 对白来源=none 对白数=0",
      "INFO::[_auto_fix_storyboard] 构建角色映射，共2个角色",
      "INFO::[_auto_fix_storyboard] V6.3.3 默认字段补全完成，共补7处: " + counters,
      "DEBUG::[_auto_fix_storyboard] 补全明细: ['S2-3:shot_mode=cut', 'S2-3:continuation_mode=anchor', "
      "'S2-3:shot_type=中景', 'S2-3:camera=固定镜头', 'S2-3:characters_in_shot=[]', \"S2-3:narration=''\", "
      "'S2-3:scene_id=S2']",
      "[stages] V6.3.3 默认字段补全: 7 处缺失字段已自动填充，明细: " + counters,
      "INFO::[_auto_fix_storyboard] 自动修复完成，共8处修复",
      "[stages] 自动修复分镜: 8 处",
  };
  EXPECT_EQ(log_.lines(), want);
}

TEST_F(AutoFix, DefaultsFollowPresenceNotValue) {
  Json s = shot("S3-1", 6);
  // A null narration counts as present and stays null. The scene differs: its null is replaced
  // with S3, the front part of the id S3-1.
  s["narration"] = nullptr;
  s["scene_id"] = nullptr;
  s.erase("characters_in_shot");
  s.erase("shot_type");
  s["video_prompt"] = "<Subject 1> is 张三";
  s["dialogue_in_video"] = Json::array({line(1, 2, "李四"), line(2, 3, "张三")});
  s["dialogue"] = Json::array({line(1, 2, "张三")});
  // The three entries try different endings: a name is cut at the comma, and surrounding spaces
  // and a stray closing bracket are dropped, leaving 张三, 王五 and 赵六.
  s["speaker_ids"] = "(S1)=张三 | (S2)=王五, 老人 | (S3)= 赵六)";
  Json data = {{"shots", Json::array({s, Json{{"duration_sec", 5}}})}};
  RootLogEntries entries;
  fix(data, up_with(nullptr));
  const Json& a = data["shots"][0];
  EXPECT_EQ(a["narration"], nullptr);
  EXPECT_EQ(a["scene_id"], "S3");
  EXPECT_FALSE(a.contains("shot_type")) << "a shot with a video prompt keeps its framing unset";
  // Names are gathered from the prompt's subject, the dialogue speakers and speaker_ids, in order
  // of first appearance. 张三 occurs in several of these and is listed once.
  EXPECT_EQ(a["characters_in_shot"], Json::array({"张三", "李四", "王五", "赵六"}));
  // A shot without an id is labelled by its place and gets no scene.
  EXPECT_FALSE(data["shots"][1].contains("scene_id"));
  // The label counts places from 0, so the second shot is idx_1.
  EXPECT_TRUE(log_.has("'idx_1:shot_mode=cut'"));
}

TEST_F(AutoFix, ScriptDialogueFillsShotsThatHaveFewerLines) {
  Json data = {{"shots", Json::array({shot("S1-1", 8, Json::array({line(1, 2)})), shot("S1-2", 8, Json::array({line(1, 2)}))})}};
  Json beats = beats_of({"S1-1", "S1-2"});
  // Three script lines against one in the shot, so the whole list is replaced. The last line runs
  // to 12 in an 8-s shot and stays so, because the times are not corrected again after this step.
  beats[0]["dialogue"] = Json::array({line(0.5, 1, "甲"), line(1, 2, "乙"), line(9, 12, "丙")});
  beats[1]["dialogue"] = Json::array({line(0, 1, "丁")});
  EXPECT_EQ(fix(data, up_with(nullptr, beats)), 1);
  EXPECT_EQ(data["shots"][0]["dialogue"], beats[0]["dialogue"]) << "taken as the script holds them";
  // One line against one is not fewer, so the shot keeps its own although the script's line
  // differs.
  EXPECT_EQ(data["shots"][1]["dialogue"], Json::array({line(1, 2)}));
  EXPECT_TRUE(log_.has("[stages] V1.0.24 自动补全: 1 个shot的对白已从剧本同步"));
}

TEST_F(AutoFix, DialogueShotsAreCutBeforeTheirFirstLine) {
  const Json fx = stage_fixture("autofix_split.json");
  Json data = fx["storyboard"];
  // The count is one for each shot split, not one for each part made. In the logged example 14 s
  // is cut at the 8 s limit into 8 + 6.
  EXPECT_EQ(fix(data, fx["up"]), 2);
  EXPECT_EQ(data["shots"], fx["expected_shots"]);
  EXPECT_TRUE(model_.calls.empty()) << "no shot went to the model";
  EXPECT_TRUE(log_.has("[V6.3.4拆分诊断] S1-3 dur=15s 对白来源=dialogue_in_video 对白数=2"));
  EXPECT_TRUE(log_.has("[V6.3.4拆分诊断] S1-5 dur=10s 对白来源=none 对白数=0"));
  EXPECT_TRUE(log_.has("[stages] V6.2策略B拆分: S1-1 14秒→[8+6]秒，-A=anchor/-B=continue_tail（有对白，8秒硬上限）"));
  EXPECT_TRUE(log_.has("[stages] 8秒硬上限拆分: 2 个超长镜头已拆分"));

  // A second run finds every beat shown by the parts and changes nothing.
  const Json once = data;
  log_.clear();
  EXPECT_EQ(fix(data, fx["up"]), 0);
  EXPECT_EQ(data, once);
}

// A cut just before the line at 1.0 would leave a first part of about 1 s. The first part gets the
// least length of 5 s instead, so the line falls inside it and the second part keeps the other 20
// s with an empty list.
TEST_F(AutoFix, LineBeforeTheCutStaysInTheFirstPart) {
  Json data = {{"shots", Json::array({shot("S2-1", 25, Json::array({line(1.0, 3.0)}))})}};
  EXPECT_EQ(fix(data, up_with(nullptr)), 1);
  ASSERT_EQ(ids_of(data), (std::vector<std::string>{"S2-1-A", "S2-1-B"}));
  EXPECT_EQ(data["shots"][0]["duration_sec"], 5);
  EXPECT_EQ(data["shots"][0]["dialogue"], Json::array({line(1.0, 3.0)}));
  EXPECT_EQ(data["shots"][1]["duration_sec"], 20);
  EXPECT_EQ(data["shots"][1]["dialogue"], Json::array());
  EXPECT_TRUE(model_.calls.empty()) << "a part over 10 s is not split again in the same run";
}

TEST_F(AutoFix, ShotsWithoutDialogueGoToTheModel) {
  RootLogEntries entries;
  // Built anew on each call, so that a run that must change nothing can be compared with an
  // untouched copy.
  auto storyboard = [] { return Json{{"shots", Json::array({shot("S3-1", 12), shot("S3-2", 6)})}}; };
  Json three = {{"shots", Json::array({{{"shot_id", "S3-1-A"}, {"duration_sec", 4}},
                                       {{"shot_id", "S3-1-B"}, {"duration_sec", 4}, {"action", "收势"}},
                                       {{"shot_id", "S3-1-C"}, {"duration_sec", 4}}})}};
  model_.answer_json(three);
  Json data = storyboard();
  // One split, and three default fields on each of the three sub-shots.
  EXPECT_EQ(fix(data, up_with(nullptr)), 10);
  // The sub-shots take the place of the shot they came from, and S3-2, at 6 s, follows unchanged.
  EXPECT_EQ(ids_of(data), (std::vector<std::string>{"S3-1-A", "S3-1-B", "S3-1-C", "S3-2"}));
  // A later sub-shot that has an action gets a lead-in tying it to the shot before.
  EXPECT_EQ(data["shots"][1]["action"], "承接上一镜：收势");
  // The model's 4 s is raised to the 5 s minimum without being counted as a repair, so three parts
  // of a 12-s shot last 15 s.
  EXPECT_EQ(data["shots"][1]["duration_sec"], 5);
  EXPECT_EQ(data["shots"][1]["shot_type"], "中景");
  EXPECT_TRUE(log_.has("[stages] 策略C拆分: S3-1 12秒→3个子镜头（LLM智能拆分，8秒硬上限）"));
  EXPECT_EQ(model_.calls.size(), 1u);

  // A single sub-shot is no split. The answer is treated as invalid, the original shot stays and
  // nothing is counted.
  model_.answer_json(Json{{"shots", Json::array({Json{{"shot_id", "S3-1-A"}}})}});
  data = storyboard();
  EXPECT_EQ(fix(data, up_with(nullptr)), 0);
  EXPECT_EQ(data, storyboard());
  EXPECT_TRUE(log_.has("[stages] ⚠️ 策略C拆分失败: S3-1 保留原镜头（LLM返回无效）"));

  // An error from the model is logged and dropped, unlike malformed storyboard data, which raises.
  model_.fail<RuntimeError>("执行失败: node 4");
  data = storyboard();
  EXPECT_EQ(fix(data, up_with(nullptr)), 0);
  EXPECT_EQ(data, storyboard());
  EXPECT_TRUE(log_.has("[stages] ⚠️ 策略C拆分异常: S3-1 保留原镜头: 执行失败: node 4"));
  EXPECT_TRUE(log_.has("INFO::[_auto_fix_storyboard] 数据完整，无需修复"));
  // One call in each of the three runs: neither the invalid answer nor the error is tried again.
  EXPECT_EQ(model_.calls.size(), 3u);
}

TEST_F(AutoFix, TwinsTakeEveryChange) {
  // The storyboard shot's lines are the video-prompt shot's lines; a second storyboard shot
  // is the video-prompt shot of its own.
  Json data = {{"shots", Json::array({shot("S1-1", 6, Json::array({line(-1, 4), line(1, 2)})), shot("S1-2", 3),
                                      shot("S1-3", 14, Json::array({line(9, 12)}))})}};
  data["shots"][1].erase("narration");
  Json vp = {{"shots", Json::array({Json{{"shot_id", "S1-1"}, {"dialogue_in_video", data["shots"][0]["dialogue"]}},
                                    data["shots"][1], data["shots"][2]})}};
  Twins twins;
  // The pairs are made only after vp is complete, because building it copies the shots, and a pair
  // has to name the records that will be changed.
  twins.pair(data["shots"][0]["dialogue"][0], vp["shots"][0]["dialogue_in_video"][0]);
  twins.pair(data["shots"][0]["dialogue"][1], vp["shots"][0]["dialogue_in_video"][1]);
  twins.pair(data["shots"][1], vp["shots"][1]);
  twins.pair(data["shots"][2], vp["shots"][2]);
  Json beats = beats_of({"S1-0"});
  // The twelve are one corrected line start, one length raised from 3 to 5, one split, one
  // placeholder with its seven defaults, and the missing narration of S1-2.
  EXPECT_EQ(auto_fix_storyboard(data, up_with(nullptr, beats), model_.caller(), &twins), 12);
  // Appending the placeholder moved the shots in memory; their twins still follow them.
  EXPECT_EQ(vp["shots"][0]["dialogue_in_video"], data["shots"][0]["dialogue"]);
  EXPECT_EQ(vp["shots"][1], data["shots"][1]);
  EXPECT_EQ(vp["shots"][1]["duration_sec"], 5);
  EXPECT_EQ(vp["shots"][1]["narration"], "");
  // The split shot left its twin as it was.
  EXPECT_EQ(vp["shots"][2]["shot_id"], "S1-3");
  // The split also ends the pairing, so later changes to the parts cannot reach the video-prompt
  // shot.
  EXPECT_FALSE(twins.paired(data["shots"][2], vp["shots"][2]));
}

TEST_F(AutoFix, RecordsOfTheWrongFormRaise) {
  struct Case {
    const char* name;
    Json data;
    const char* kind;
  };
  // The last case needs a shot of 14 s, long enough to be cut, because the place of the cut
  // depends on the start of the first line.
  const std::vector<Case> cases = {
      {"storyboard not a record", Json::array(), "AttributeError"},
      {"shots not a list", Json{{"shots", "S1"}}, "TypeError"},
      {"shot not a record", Json{{"shots", Json::array({"S1"})}}, "AttributeError"},
      {"null length", Json{{"shots", Json::array({Json{{"duration_sec", nullptr}}})}}, "TypeError"},
      {"text length", Json{{"shots", Json::array({Json{{"duration_sec", "6"}}})}}, "TypeError"},
      {"null dialogue", Json{{"shots", Json::array({Json{{"duration_sec", 6}, {"dialogue", nullptr}}})}}, "TypeError"},
      {"dialogue entry not a record",
       Json{{"shots", Json::array({Json{{"duration_sec", 6}, {"dialogue", Json::array({"台词"})}}})}}, "AttributeError"},
      {"first start not a number",
       Json{{"shots", Json::array({Json{{"shot_id", "S1"}, {"duration_sec", 14},
                                        {"dialogue_in_video", Json::array({Json{{"start_sec", "9.5"}}})}}})}},
       "ValueError"},
  };
  for (const Case& c : cases) {
    // The repair works in place and the table is const, so each case runs on a copy.
    Json data = c.data;
    try {
      fix(data, up_with(nullptr));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
  }
  // Repairs made before the faulty shot stay.
  Json data = {{"shots", Json::array({shot("S1-1", 3), Json{{"duration_sec", nullptr}}})}};
  // The exception does not roll anything back: the first shot was already raised from 3 to 5 when
  // the second one's null length was read.
  EXPECT_THROW(fix(data, up_with(nullptr)), TypeError);
  EXPECT_EQ(data["shots"][0]["duration_sec"], 5);
}

}  // namespace
}  // namespace orvane::stages
