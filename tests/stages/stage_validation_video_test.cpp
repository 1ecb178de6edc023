// The video-prompt validator and the prompt-overview validator with the records an
// overview holds twice.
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
using testing_support::stage_fixture;

// Tests the validators for video prompts and for the whole prompt overview, mostly by looking them
// up in VALIDATORS by stage name, as this helper does. The overview validator checks characters,
// scenes, storyboard and video prompts in that order, and judges the video prompts against the
// overview's own repaired storyboard. Since an overview holds shots and dialogue twice, equal
// records are paired as twins and a repair to one reaches the other. The tests compare the issues
// with the fixture, then look at what changed in the record and what had to stay.
Issues through_table(const std::string& stage, Json& data, const Json& up, const ValidatorEnv& env) {
  for (const auto& [name, v] : VALIDATORS)
    if (name == stage) return v(data, up, env);
  ADD_FAILURE() << "no validator for " << stage;
  return {};
}

std::vector<std::string> ids_of(const Json& shots) {
  std::vector<std::string> ids;
  for (const Json& s : shots) ids.push_back(s["shot_id"].get<std::string>());
  return ids;
}

TEST(VideoPrompts, FixtureTable) {
  ScriptedModel model;
  // One model serves all cases without any queued answer; the check after the loop shows that
  // validating video prompts never calls it.
  const ValidatorEnv env{model.caller()};
  for (const Json& c : stage_fixture("video_prompts.json")) {
    SCOPED_TRACE(c["case"].get<std::string>());
    Json data = c["data"];
    LogCapture log;
    if (c.contains("raises")) {
      try {
        through_table("video_prompts", data, c["up"], env);
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_EQ(e.kind(), c["raises"].get<std::string>());
      }
      continue;
    }
    const Issues issues = through_table("video_prompts", data, c["up"], env);
    EXPECT_EQ(Json(issues), c["issues"]);
    if (c.contains("prompts")) {
      for (size_t i = 0; i < c["prompts"].size(); ++i) EXPECT_EQ(data["shots"][i]["video_prompt"], c["prompts"][i]);
    }
    if (c.contains("logged")) {
      const std::string warned = c["logged"];
      EXPECT_TRUE(log.has("[stages][资产一致性警告] ")) << log.text();
      EXPECT_TRUE(log.has(warned));
      // Asset consistency findings are warnings for the log only. Returned as issues, they would
      // make the validation fail.
      for (const std::string& i : issues) EXPECT_EQ(i.find(warned), std::string::npos);
    }
  }
  EXPECT_TRUE(model.calls.empty());
}

TEST(VideoPrompts, TwinsTakeThePromptRepairs) {
  Json sb_shot = {{"shot_id", "S"}, {"video_prompt", "张三站着"}, {"dialogue_in_video", Json::array({Json{{"speaker", "张三"}, {"line", "走吧"}}})}};
  Json data = {{"shots", Json::array({sb_shot})}};
  Twins twins;
  // The pair is made with the shot inside data, after the copy was stored there, because that is
  // the value the validator repairs.
  twins.pair(sb_shot, data["shots"][0]);
  // The upstream storyboard has the same dialogue as the video prompt, so the comparison between
  // the two finds nothing to report.
  const Json up = {{"storyboard", {{"shots", Json::array({Json{{"shot_id", "S"}, {"dialogue", sb_shot["dialogue_in_video"]}}})}}}};
  EXPECT_TRUE(validate_video_prompts(data, up, &twins).empty());
  EXPECT_EQ(sb_shot["video_prompt"], "张三站着 对白：张三说：'走吧'。");
  EXPECT_EQ(sb_shot, data["shots"][0]);
}

class Overview : public ::testing::Test {
 protected:
  Overview() : fx_(stage_fixture("overview.json")) {}

  // Builds a new record on each call, so a test can alter its own and still call this again for an
  // unchanged one to compare with.
  Json overview() const {
    Json o = Json::object();
    for (const char* k : {"characters", "scenes", "storyboard", "video_prompts"}) o[k] = fx_[k];
    return o;
  }
  Issues validate(Json& data, const Json& up, Twins* twins = nullptr) {
    return through_table("prompt_overview", data, up, ValidatorEnv{model_.caller(), twins});
  }

  Json fx_;
  ScriptedModel model_;
  LogCapture log_;
};

TEST_F(Overview, DialogueTwinsFollowTheRepairedStoryboard) {
  Json data = overview();
  // The fixture has equal dialogue lines in the storyboard and the video prompts, which is what
  // makes them twins in this test.
  EXPECT_EQ(Json(validate(data, fx_["up"])), fx_["issues"]);
  const Json& sb = data["storyboard"]["shots"];
  const Json& vp = data["video_prompts"]["shots"];
  EXPECT_EQ(Json(ids_of(sb)), fx_["repaired_ids"]) << "the split happened in the overview's own storyboard";
  EXPECT_EQ(sb[0]["duration_sec"], 5);
  // The line ended at 7 s in the fixture, but the shot is 5 s long, so its end is held at 5.
  EXPECT_EQ(sb[0]["dialogue"][0]["end_sec"], 5);
  EXPECT_EQ(vp[0]["dialogue_in_video"], sb[0]["dialogue"]) << "the shared lines took the held times";
  EXPECT_EQ(vp[1], fx_["video_prompts"]["shots"][1]) << "the split shot's lines left their twins as they were";
  EXPECT_TRUE(model_.calls.empty());
  // No working key may stay behind in the overview next to its four parts.
  EXPECT_EQ(data.size(), 4u);
}

TEST_F(Overview, LinesThatDifferAreNoTwins) {
  Json data = overview();
  // One extra field makes this line differ from the storyboard's, so the two are not paired.
  data["video_prompts"]["shots"][0]["dialogue_in_video"][0]["emotion"] = "calm";
  Issues want = fx_["issues"];
  // The mismatch is expected as the second issue, behind the first one of the fixture, since the
  // order of issues is compared too.
  want.insert(want.begin() + 1, "S1-1 对白与分镜不一致");
  EXPECT_EQ(validate(data, fx_["up"]), want);
  // The end stays at 7 here, while the paired line in the test above was held at 5.
  EXPECT_EQ(data["video_prompts"]["shots"][0]["dialogue_in_video"][0]["end_sec"], 7);
}

TEST_F(Overview, ShotTwinsStayEqualThroughEveryRepair) {
  Json data = overview();
  Json& sb = data["storyboard"]["shots"];
  const std::vector<std::string> prompts = {"张三转身", "张三拔刀：拿命来", "长街空无一人"};
  for (size_t i = 0; i < sb.size(); ++i) {
    sb[i]["video_prompt"] = prompts[i];
    sb[i]["dialogue_in_video"] = sb[i]["dialogue"];
  }
  // Copied after the prompts and dialogue are set, so both lists start out equal, which the
  // pairing of whole shots needs.
  data["video_prompts"]["shots"] = sb;
  // The second shot is kept because the split replaces it in the storyboard.
  const Json before_split = sb[1];
  Twins caller_twins;
  EXPECT_EQ(Json(validate(data, fx_["up"], &caller_twins)), fx_["issues"]);

  const Json& sb_after = data["storyboard"]["shots"];
  const Json& vp = data["video_prompts"]["shots"];
  EXPECT_EQ(Json(ids_of(sb_after)), fx_["repaired_ids"]);
  EXPECT_EQ(vp[0], sb_after[0]);
  EXPECT_EQ(vp[0]["duration_sec"], 5);
  EXPECT_EQ(vp[0]["dialogue"][0]["end_sec"], 5);
  EXPECT_EQ(vp[0]["dialogue_in_video"], vp[0]["dialogue"]);
  EXPECT_EQ(sb_after[0]["video_prompt"], "张三转身 对白：张三说：'走吧'。") << "the prompt repair reached the storyboard";
  // The split turns one storyboard shot into two, so the third shot moves to index 3 there and
  // stays at index 2 in the video prompts. The pair must follow the shot and not its position.
  EXPECT_EQ(vp[2], sb_after[3]);
  EXPECT_EQ(vp[2]["narration"], "") << "the default field reached the video prompt";
  EXPECT_EQ(vp[1], before_split) << "a split is a change of the list only";
  // The validator fills the Twins passed in by the caller, and the pairs still name the right
  // shots after the list has grown. The parts of a split have no twin.
  EXPECT_TRUE(caller_twins.paired(sb_after[0], vp[0]));
  EXPECT_FALSE(caller_twins.paired(sb_after[1], vp[1]));
}

TEST_F(Overview, OwnStoryboardInPlaceOfUps) {
  // The upstream record gets a different storyboard and character list. The issues stay those of
  // the fixture, so the overview's own parts are the ones used.
  Json data = overview();
  Json up = fx_["up"];
  up["storyboard"] = {{"shots", Json::array({Json{{"shot_id", "X1"}, {"dialogue", Json::array()}}})}};
  up["characters"] = {{"characters", Json::array({Json{{"name", "王五"}}})}};
  const Json up_before = up;
  EXPECT_EQ(Json(validate(data, up)), fx_["issues"]);
  // The overview's parts take the place of the upstream ones for the checks only; the caller's
  // upstream record must not show it.
  EXPECT_EQ(up, up_before);
}

TEST_F(Overview, MissingPartsAreCheckedAsEmptyAndNotAdded) {
  Json data = Json::object();
  const Json up = {{"meta", Json::object()}};
  // "shots 为空" comes twice, first for the storyboard and then for the video prompts.
  EXPECT_EQ(validate(data, up), (Issues{"characters 为空", "scenes 为空", "shots 为空", "shots 为空"}));
  EXPECT_EQ(data, Json::object());

  // Without video prompts the list ends with their empty check; the storyboard is put back.
  Json no_vp = overview();
  no_vp.erase("video_prompts");
  const Issues issues = validate(no_vp, fx_["up"]);
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues.back(), "shots 为空");
  // The repaired storyboard must be back in the overview even though there were no video prompts
  // to judge.
  EXPECT_EQ(Json(ids_of(no_vp["storyboard"]["shots"])), fx_["repaired_ids"]);
  EXPECT_FALSE(no_vp.contains("video_prompts"));
}

TEST_F(Overview, AnErrorLeavesTheStoryboardInItsPlace) {
  Json data = overview();
  // The null dialogue raises the error only at the video prompts, when the storyboard is already
  // repaired. The overview must still hold that repaired storyboard afterwards.
  data["video_prompts"]["shots"][0]["dialogue_in_video"] = nullptr;
  EXPECT_THROW(validate(data, fx_["up"]), TypeError);
  ASSERT_TRUE(data["storyboard"].is_object());
  EXPECT_EQ(Json(ids_of(data["storyboard"]["shots"])), fx_["repaired_ids"]);

  Json not_a_record = overview();
  // An upstream value that is not an object is refused before anything is repaired, so the
  // overview stays equal to a new one.
  EXPECT_THROW(validate(not_a_record, Json::array()), AttributeError);
  EXPECT_EQ(not_a_record, overview());
}

}  // namespace
}  // namespace orvane::stages
