// Repairs of video prompts: speaker marks and missing dialogue lines.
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
using testing_support::stage_fixture;

// Covers two repairs that change video prompts in place and return a count:
// fix_dialogue_speaker_marks brings the (S<n>) marks and speaker_ids into line with the subject
// numbers, and auto_fix_video_prompts appends dialogue lines the prompt lacks. Both accept an
// optional Twins, through which a repaired shot is also written to its paired copy. The pairs must
// be made before the call. A repair that finds nothing to do returns 0 and logs nothing, which the
// tests use to show that a second pass is harmless.
TEST(SpeakerMarks, FixtureTableAndASecondCallChangesNothing) {
  for (const Json& c : stage_fixture("speaker_marks.json")) {
    SCOPED_TRACE(c["case"].get<std::string>());
    Json data = c["data"];
    LogCapture log;
    EXPECT_EQ(fix_dialogue_speaker_marks(data), c["count"].get<int64_t>());
    for (size_t i = 0; i < data["shots"].size(); ++i) {
      const Json& shot = data["shots"][i];
      EXPECT_EQ(shot["video_prompt"], c["prompts"][i]);
      // A shot without speaker_ids is compared as null, so the table can also state that the field
      // was not added.
      EXPECT_EQ(shot.contains("speaker_ids") ? shot["speaker_ids"] : Json(), c["speaker_ids"][i]);
      // The dialogue is compared with the input, not with a result column, because this repair may
      // read it but must not change it.
      EXPECT_EQ(shot["dialogue_in_video"], c["data"]["shots"][i]["dialogue_in_video"]);
    }
    EXPECT_EQ(Json(log.with("[stages]")), c["log"]);

    // The repaired record is the input of the second call. A repair that did not recognise its own
    // output would keep changing the prompt on each validation.
    const Json once = data;
    log.clear();
    EXPECT_EQ(fix_dialogue_speaker_marks(data), 0);
    EXPECT_EQ(data, once);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(SpeakerMarks, TwoDigitNarratorNumberIsStable) {
  // The narrator holds S1, which is also the number of 乙. Subjects 1 and 9 are in use, so the
  // narrator moves to 10, one above the highest.
  const std::string prompt = "<Subject 9> is 甲。<Subject 1> is 乙。 旁白 (S1) says: <d>[Chinese] 很久以前</d>";
  Json data = {{"shots", Json::array({{{"shot_id", "D1"},
                                       {"video_prompt", prompt},
                                       {"dialogue_in_video", Json::array({{{"speaker", "旁白"}, {"line", "很久以前"}}})},
                                       {"speaker_ids", "(S1)=旁白"}}})}};
  // The count is 2 although the mark, the speaker_ids and the added closed-lips sentence all
  // change. That sentence names 乙 (1) before 甲 (9), unlike the order in the prompt.
  EXPECT_EQ(fix_dialogue_speaker_marks(data), 2);
  EXPECT_EQ(data["shots"][0]["video_prompt"],
            "<Subject 9> is 甲。<Subject 1> is 乙。 旁白 (S10) says: <d>[Chinese] 很久以前</d> While the voiceover plays, "
            "乙 (<Subject 1>); 甲 (<Subject 9>) keep their lips completely closed.");
  EXPECT_EQ(data["shots"][0]["speaker_ids"], "(S10)=旁白");
  const Json once = data;
  // S10 must now be read as one number. Taken as S1 with a trailing 0, it would clash with subject
  // 1 again and be renumbered.
  EXPECT_EQ(fix_dialogue_speaker_marks(data), 0);
  EXPECT_EQ(data, once);
}

TEST(SpeakerMarks, EmptyInputAndTwins) {
  LogCapture log;
  Json none = Json::object();
  EXPECT_EQ(fix_dialogue_speaker_marks(none), 0);
  Json empty = {{"shots", Json::array()}};
  EXPECT_EQ(fix_dialogue_speaker_marks(empty), 0);
  EXPECT_TRUE(log.lines().empty());

  Json data = {{"shots", Json::array({{{"shot_id", "B1"},
                                       {"video_prompt", "<Subject 1> is 张三。 (S2) says: <d>[Chinese] 站住</d>"},
                                       {"dialogue_in_video", Json::array({{{"speaker", "张三"}, {"line", "站住"}}})},
                                       {"speaker_ids", "(S2)=张三"}}})}};
  // This is a separate copy of the shot, so it can change only through the pair made below.
  Json storyboard_shot = data["shots"][0];
  Twins twins;
  twins.pair(data["shots"][0], storyboard_shot);
  EXPECT_EQ(fix_dialogue_speaker_marks(data, &twins), 2);
  EXPECT_EQ(storyboard_shot, data["shots"][0]);
  // 张三 is subject 1, so the wrong mark S2 becomes S1 in the prompt and in speaker_ids, and the
  // paired copy shows both.
  EXPECT_EQ(storyboard_shot["speaker_ids"], "(S1)=张三");

  Json bad = {{"shots", Json::array({{{"video_prompt", 5}}})}};
  EXPECT_THROW(fix_dialogue_speaker_marks(bad), TypeError);
}

TEST(MissingDialogue, LinesThePromptLacksAreAppended) {
  // S1 ends in blanks that are trimmed before the text is added. S2 holds the line in another
  // letter case, a line without a speaker, an empty line and a repeated one. S3 already has its
  // line, and S4 and S5 have no prompt to add to.
  Json data = parse_json(R"({"shots": [
    {"shot_id": "S1", "video_prompt": "张三走进雨中。 \n", "dialogue_in_video": [
      {"speaker": "张三", "line": "我回来了"}, {"speaker": "李四", "line": "Hello  there"}]},
    {"shot_id": "S2", "video_prompt": "李四说：'hello there'", "dialogue_in_video": [
      {"speaker": "李四", "line": "Hello there"}, {"line": "无人认领"}, {"speaker": "王五", "line": ""},
      {"speaker": "王五", "line": "重复"}, {"speaker": "王五", "line": "重复"}]},
    {"shot_id": "S3", "video_prompt": "已有台词：走吧", "dialogue_in_video": [{"speaker": "张三", "line": "走吧"}]},
    {"shot_id": "S4", "video_prompt": "", "dialogue_in_video": [{"speaker": "张三", "line": "没有提示词"}]},
    {"shot_id": "S5", "dialogue_in_video": [{"speaker": "张三", "line": "没有提示词"}]}
  ]})");
  Json twin = data["shots"][0];
  Twins twins;
  twins.pair(data["shots"][0], twin);
  LogCapture log;
  // Two lines come from S1 and four from S2: the line differing in case, the one without a speaker
  // and both copies of 重复. The empty line is skipped. The repeat is added twice, so adding the
  // first copy does not make the second count as present.
  EXPECT_EQ(auto_fix_video_prompts(data, Json::object(), &twins), 6);
  EXPECT_EQ(data["shots"][0]["video_prompt"], "张三走进雨中。 对白：张三说：'我回来了'；李四说：'Hello  there'。");
  EXPECT_EQ(data["shots"][1]["video_prompt"],
            "李四说：'hello there' 对白：李四说：'Hello there'；说：'无人认领'；王五说：'重复'；王五说：'重复'。");
  EXPECT_EQ(data["shots"][2]["video_prompt"], "已有台词：走吧");
  // An empty or absent prompt is left so; a prompt made only of dialogue is never created.
  EXPECT_EQ(data["shots"][3]["video_prompt"], "");
  EXPECT_FALSE(data["shots"][4].contains("video_prompt"));
  EXPECT_EQ(twin, data["shots"][0]);
  // One log line gives the total for the whole call, not one line for each shot or dialogue line.
  EXPECT_EQ(log.with("[stages]"), (std::vector<std::string>{"[stages] 自动修复视频提示词(拼接缺失台词): 6 处"}));

  log.clear();
  Json complete = {{"shots", Json::array({data["shots"][2]})}};
  EXPECT_EQ(auto_fix_video_prompts(complete, Json::object()), 0);
  Json none = Json::object();
  EXPECT_EQ(auto_fix_video_prompts(none, Json::object()), 0);
  EXPECT_TRUE(log.lines().empty());
  Json bad = {{"shots", Json::array({{{"video_prompt", "x"}, {"dialogue_in_video", Json::array({{{"line", 3}}})}}})}};
  EXPECT_THROW(auto_fix_video_prompts(bad, Json::object()), TypeError);
}

}  // namespace
}  // namespace orvane::stages
