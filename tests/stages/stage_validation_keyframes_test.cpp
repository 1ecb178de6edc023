// Keyframe image prompts completed from role states and the shot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/utf8.h"
#include "stages/validation/stage_validation.h"
#include "validation_support.h"

namespace orvane::stages {
namespace {

using testing_support::LogCapture;
using testing_support::stage_fixture;

// Checks the function that completes missing frame_prompt fields of storyboard keyframes in place
// and returns how many it filled. Each test builds a record, calls the function once for a stage
// name and compares the count, the changed record and often the log. The stage decides where the
// shots are looked for: "storyboard" has them at the top level, while "prompt_overview" holds them
// under storyboard and may repeat them under video_prompts. Longer prompts are expected as
// keyframes.json gives them, and the edge cases are written out by hand.
Json storyboard_of(const Json& shot) { return Json{{"shots", Json::array({shot})}}; }

TEST(Keyframes, WorkedExample) {
  const Json fx = stage_fixture("keyframes.json")["worked_example"];
  Json data = storyboard_of(fx["shot"]);
  std::vector<std::string> status;
  LogCapture log;
  EXPECT_EQ(validate_and_fix_storyboard_keyframes("storyboard", data, [&](const std::string& s) { status.push_back(s); }),
            1);
  const Json& kfs = data["shots"][0]["keyframes"];
  // The first keyframe comes through unchanged, so the count of 1 stands for the second keyframe,
  // K2, alone.
  EXPECT_EQ(kfs[0], fx["shot"]["keyframes"][0]);
  EXPECT_EQ(kfs[1]["frame_prompt"], fx["prompt"]);
  EXPECT_EQ(status, (std::vector<std::string>{"⚠️ 自动补全 keyframe S1-2/K2 的 frame_prompt 字段"}));
  const std::string prompt = fx["prompt"];
  // The status names only the field, while the log line also carries the head of the new prompt,
  // cut at 80 and closed with dots.
  EXPECT_EQ(log.with("[stages] 补全 keyframe"),
            (std::vector<std::string>{"[stages] 补全 keyframe S1-2/K2 frame_prompt: " + utf8::head(prompt, 80) + "..."}));
}

TEST(Keyframes, CasesTable) {
  const Json fixture = stage_fixture("keyframes.json");
  for (const Json& c : fixture["cases"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    Json data = storyboard_of(c["shot"]);
    // The expected count is worked out from the input. An absent key reads as null through
    // value(), so it is judged by truthy() in the same way as a prompt that is present but empty.
    int64_t missing = 0;
    for (const Json& kf : c["shot"]["keyframes"])
      if (!truthy(kf.value("frame_prompt", Json()))) ++missing;
    EXPECT_EQ(validate_and_fix_storyboard_keyframes("storyboard", data), missing);
    const Json& kfs = data["shots"][0]["keyframes"];
    // The size must match before the loop, because indexing a const Json array past its end is
    // undefined.
    ASSERT_EQ(kfs.size(), c["prompts"].size());
    for (size_t i = 0; i < kfs.size(); ++i) EXPECT_EQ(kfs[i]["frame_prompt"], c["prompts"][i]) << i;
  }
}

TEST(Keyframes, OnlyTheTwoStagesAndTheirShots) {
  const Json shot = stage_fixture("keyframes.json")["worked_example"]["shot"];
  LogCapture log;
  // The shot does have a keyframe to complete, so a count of 0 shows that the stage name alone
  // stops the work.
  for (const char* stage : {"outline", "video_prompts", "characters"}) {
    Json data = storyboard_of(shot);
    const Json before = data;
    EXPECT_EQ(validate_and_fix_storyboard_keyframes(stage, data), 0) << stage;
    EXPECT_EQ(data, before);
  }
  // None of these has a list of shots at storyboard.shots: the record or one of its levels is
  // missing or of another type. Each must give 0 and stay as it is instead of raising an error.
  const std::vector<Json> nothing = {
      Json::array(), Json("text"), Json::object(), Json{{"storyboard", Json::array({shot})}},
      Json{{"storyboard", Json::object()}}, Json{{"storyboard", {{"shots", "S1"}}}}};
  for (const Json& d : nothing) {
    Json data = d;
    EXPECT_EQ(validate_and_fix_storyboard_keyframes("prompt_overview", data), 0) << d.dump();
    EXPECT_EQ(data, d);
  }
  EXPECT_TRUE(log.lines().empty());

  // Shots and keyframes of another form are passed over; the count runs over all shots.
  Json mixed = {{"shots", Json::array({"S0", Json{{"shot_id", "S1"}, {"keyframes", "K"}}, shot,
                                       Json{{"keyframes", Json::array({7, Json{{"key_id", "K9"}}})}}})}};
  // The two are K2 of the worked shot and K9 of the last one. The text "S0", the keyframes value
  // "K" and the number 7 add nothing to the count.
  EXPECT_EQ(validate_and_fix_storyboard_keyframes("storyboard", mixed), 2);
  EXPECT_EQ(mixed["shots"][3]["keyframes"][0], 7);
  // A shot without an id is logged as "?". With no role state or action to describe, the prompt is
  // just the fixed ending behind its full stop.
  EXPECT_TRUE(log.has("[stages] 补全 keyframe ?/K9 frame_prompt: 。no text"));
}

TEST(Keyframes, ReferencesStayWithinTheirShot) {
  const Json fx = stage_fixture("keyframes.json")["worked_example"];
  // This shot has nothing of its own to describe. Anything beyond the fixed ending in its prompt
  // would have leaked from the worked shot before it.
  Json bare = {{"shot_id", "S1-3"}, {"keyframes", Json::array({Json{{"key_id", "K1"}}})}};
  Json data = {{"storyboard", {{"shots", Json::array({fx["shot"], bare})}}}};
  EXPECT_EQ(validate_and_fix_storyboard_keyframes("prompt_overview", data), 2);
  EXPECT_EQ(data["storyboard"]["shots"][1]["keyframes"][0]["frame_prompt"],
            "。no text, no words, no letters, no watermark, no subtitles");
}

TEST(Keyframes, OverviewShotTwinsGetTheSameKeyframes) {
  const Json shot = stage_fixture("keyframes.json")["worked_example"]["shot"];
  Json other = {{"shot_id", "S1-3"}, {"keyframes", Json::array({Json{{"key_id", "K1"}}})}};
  Json data = {{"storyboard", {{"shots", Json::array({shot, other})}}},
               {"video_prompts", {{"shots", Json::array({shot, other})}}}};
  // Four keyframes lack a prompt across both lists, but the count is 2: the video prompt shots
  // receive the storyboard's result and are not counted again.
  EXPECT_EQ(validate_and_fix_storyboard_keyframes("prompt_overview", data), 2);
  EXPECT_EQ(data["video_prompts"]["shots"], data["storyboard"]["shots"]);

  // Lists that are not alike leave the video prompts alone.
  Json apart = {{"storyboard", {{"shots", Json::array({shot})}}},
                {"video_prompts", {{"shots", Json::array({Json{{"shot_id", "S1-2"}}})}}}};
  // The ids match here, but the video prompt shot has no keyframes. An equal shot_id is therefore
  // not enough for the completed keyframes to be carried over.
  EXPECT_EQ(validate_and_fix_storyboard_keyframes("prompt_overview", apart), 1);
  EXPECT_EQ(apart["video_prompts"]["shots"][0], (Json{{"shot_id", "S1-2"}}));
}

TEST(Keyframes, AnErrorKeepsWhatWasCompleted) {
  Json data = {{"shots", Json::array({Json{{"shot_id", "A"}, {"keyframes", Json::array({Json{{"key_id", "K1"}}})}},
                                      Json{{"shot_id", "B"}, {"action", 5}, {"keyframes", Json::array({Json::object()})}}})}};
  // The numeric action of shot B raises the error after shot A has been completed. The work is
  // done in place without a rollback, so a caller that catches the error holds a partly completed
  // record.
  EXPECT_THROW(validate_and_fix_storyboard_keyframes("storyboard", data), TypeError);
  EXPECT_TRUE(data["shots"][0]["keyframes"][0].contains("frame_prompt"));
}

}  // namespace
}  // namespace orvane::stages
