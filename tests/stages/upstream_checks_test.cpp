/*
 * Exercises UpstreamChecks from two sides: whether a stage may run, and which earlier outputs it
 * is given. Both fixtures build it over the store and ports of StageTest. A test first creates a
 * project, then writes stage states or outputs to the store and custom texts to `fakes.custom`,
 * and calls one method. A refusal arrives as a ValueError and as a status line, while gathered
 * data arrives as a record whose keys depend on the stage. Usable custom texts win over stored
 * outputs, and a failing lookup brings the stored ones back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stages/stages_fixture.h"

namespace orvane::stages::testing {
namespace {

// The upstream checks alone.
class StagePrerequisites : public StageTest {
 protected:
  UpstreamChecks upstream{store, ports};
  // Status lines of one check; `error` receives the ValueError's text.
  std::vector<std::string> check(const std::string& pid, const std::string& stage, std::string* error = nullptr) {
    std::vector<std::string> lines;
    try {
      EXPECT_TRUE(upstream.validate_stage_prerequisites(pid, stage, [&](const std::string& l) { lines.push_back(l); }));
    } catch (const ValueError& e) {
      if (error) *error = e.what();
      else ADD_FAILURE() << e.what();
    }
    return lines;
  }
  // Changes the state of one stage inside `stage_status` and leaves the other entries alone, so a
  // test can confirm prerequisites one at a time.
  void status(const std::string& pid, const std::string& stage, const std::string& st) {
    store.update_meta(pid, [&](Json& m) { m["stage_status"][stage] = st; });
  }
};

// The arguments are the labels as shown to the user, not stage ids: a refusal of prompt_overview
// for want of script takes "提示词总纲" and "剧本". The rest of the text is fixed, so tests compare the
// whole message.
std::string refusal(const std::string& stage, const std::string& prev, const std::string& st) {
  // stages and states by their Chinese labels, each once
  return "无法运行「" + stage + "」阶段：前置阶段「" + prev + "」未确认（当前状态: " + st + "）。\n" +
         "正确流程：1.立项 → 2.大纲 → 3.剧本 → 4.提示词总纲 → "
         "5.人物 → 6.场景 → 7.分镜视频。\n" +
         "或上传提示词大纲文档从第4步开始（自动补全1-3步状态）。";
}

TEST_F(StagePrerequisites, CustomOverviewSkipsTheScriptCheck) {
  const std::string pid = project();
  // A new project has no confirmed script, so only this entry lets the stage through. Its text is
  // a bare `{}`, which is enough for this check.
  fakes.custom["prompt_overview"] = {{"asset_id", "T1"}, {"text_content", "{}"}};
  EXPECT_EQ(check(pid, "prompt_overview"),
            (std::vector<std::string>{"📋 检测到自定义提示词总纲文档，跳过 script 前置检查",
                                      "✅ 前置阶段检查通过：script 已确认"}));
}

TEST_F(StagePrerequisites, UnconfirmedPrerequisiteRefuses) {
  const std::string pid = project();
  std::string error;
  const auto lines = check(pid, "prompt_overview", &error);
  EXPECT_EQ(error, refusal("提示词总纲", "剧本", "待生成"));
  // The refusal is sent as a status line before it is thrown, with the same text behind the cross
  // mark.
  EXPECT_EQ(lines, std::vector<std::string>{"❌ " + error});

  // A failing lookup of the custom document counts as none.
  FakePorts gone;
  // The OSError of the lookup must not reach the caller. The expected ValueError is the ordinary
  // refusal, since the script is still unconfirmed.
  gone.get_custom_text_asset = [](const std::string&, const std::string&) -> Json { throw OSError("index gone"); };
  UpstreamChecks failing(store, gone);
  EXPECT_THROW(failing.validate_stage_prerequisites(pid, "prompt_overview"), ValueError);
}

TEST_F(StagePrerequisites, FirstUnconfirmedOfTheListIsNamed) {
  const std::string pid = project();
  // Both prerequisites of video_gen are now unmet, but in different states. The message names
  // character_gen with its own state, which shows that the list is checked in order and stops at
  // the first miss.
  status(pid, "scene_gen", "awaiting_confirm");
  std::string error;
  check(pid, "video_gen", &error);
  EXPECT_EQ(error, refusal("视频片段", "人物形象", "待生成"));

  status(pid, "character_gen", "confirmed");
  check(pid, "video_gen", &error);
  // With character_gen confirmed the check moves on to scene_gen and reports the state set at the
  // start of the test.
  EXPECT_EQ(error, refusal("视频片段", "场景图", "待确认"));

  status(pid, "scene_gen", "confirmed");
  EXPECT_EQ(check(pid, "video_gen"), std::vector<std::string>{"✅ 前置阶段检查通过：character_gen,scene_gen 已确认"});
}

TEST_F(StagePrerequisites, StagesWithoutPrerequisitesSendNothing) {
  const std::string pid = project();
  // An unknown stage name is treated like a stage without prerequisites: it passes silently and
  // raises nothing.
  for (const char* stage : {"setup", "document", "characters", "storyboard", "video_prompts", "h3_enhancer", "made_up"})
    EXPECT_TRUE(check(pid, stage).empty()) << stage;
}

class StageUpstream : public StageTest {
 protected:
  UpstreamChecks upstream{store, ports};
  // Keys are listed in the order of the record, so comparing the result with a vector checks order
  // as well as content. The expected lists are not alphabetical, so Json has to keep insertion
  // order.
  std::vector<std::string> keys(const Json& up) {
    std::vector<std::string> out;
    for (const auto& [k, v] : up.items()) out.push_back(k);
    return out;
  }
};

// Nothing is saved in the project beforehand, so the keys follow from the stage name alone and are
// present even where no output exists. An unknown stage gets only the meta record. h3_enhancer is
// the odd one: it takes video_prompts but skips outline, script and storyboard.
TEST_F(StageUpstream, KeysFollowTheStage) {
  const std::string pid = project();
  struct Case {
    const char* stage;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> all = {"meta", "outline", "script", "characters", "scenes", "storyboard", "video_prompts"};
  const std::vector<Case> cases = {
      {"setup", {"meta"}},
      {"outline", {"meta"}},
      {"script", {"meta", "outline"}},
      {"prompt_overview", {"meta", "outline", "script"}},
      {"character_gen", {"meta", "outline", "script", "characters", "scenes"}},
      {"storyboard_gen", {"meta", "outline", "script", "characters", "scenes"}},
      {"video_gen", all},
      {"final_delivery", all},
      {"characters", {"meta", "outline", "script"}},
      {"storyboard", {"meta", "outline", "script", "characters", "scenes"}},
      {"video_prompts", {"meta", "outline", "script", "characters", "scenes", "storyboard"}},
      {"h3_enhancer", {"meta", "characters", "scenes", "video_prompts"}},
      {"document", {"meta", "outline", "script", "characters", "scenes", "storyboard"}},
      {"made_up", {"meta"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(upstream.gather_upstream(pid, c.stage)), c.keys) << c.stage;
}

TEST_F(StageUpstream, StoredOutputsAndMeta) {
  const std::string pid = project({{"genre", "悬疑"}});
  store.save_stage(pid, "outline", {{"title", "大纲"}});
  store.save_stage(pid, "characters", {{"characters", {{{"name", "林"}}}}});
  const Json up = upstream.gather_upstream(pid, "video_gen");
  EXPECT_EQ(up["meta"]["genre"], "悬疑");
  EXPECT_EQ(up["outline"], Json({{"title", "大纲"}}));
  EXPECT_EQ(up["characters"]["characters"][0]["name"], "林");
  // A stage without stored output gives null under its key, so readers must expect null and not a
  // missing key.
  EXPECT_TRUE(up["script"].is_null());
  EXPECT_TRUE(up["video_prompts"].is_null());
}

TEST_F(StageUpstream, CustomTextsWinAndUnreadableOnesAreKeptAsRawText) {
  const std::string pid = project();
  store.save_stage(pid, "outline", {{"title", "stored"}});
  store.save_stage(pid, "script", {{"title", "stored"}});
  // Plain prose cannot be parsed as JSON and is wrapped as `raw_text`. The script text below is
  // JSON inside a code fence, and the fence is removed before parsing, so it arrives as a normal
  // record.
  fakes.custom["outline"] = {{"text_content", "纯文字大纲，第一幕雨夜相遇"}};
  fakes.custom["script"] = {{"text_content", "```json\n{\"scenes\": [1]}\n```"}};
  const Json up = upstream.gather_upstream(pid, "prompt_overview");
  EXPECT_EQ(up["outline"], Json({{"raw_text", "纯文字大纲，第一幕雨夜相遇"}}));
  EXPECT_EQ(up["script"], Json({{"scenes", {1}}}));

  // A custom text without text_content parses as an empty text.
  fakes.custom["outline"] = {{"asset_id", "T"}};
  EXPECT_EQ(upstream.gather_upstream(pid, "script")["outline"], Json({{"raw_text", ""}}));
}

TEST_F(StageUpstream, CustomOverviewSuppliesAllFour) {
  const std::string pid = project();
  // This stored storyboard must never show up in the results. Even an empty overview record hides
  // it, and the storyboard then comes back as an empty record.
  store.save_stage(pid, "storyboard", {{"shots", {1, 2}}});
  struct Case {
    Json overview;
    Json characters, scenes, storyboard, video_prompts;
  };
  const Json chars = Json::array({{{"name", "林"}}});
  // A bare array is wrapped under its own key, so a list of characters becomes a record with
  // `characters`. A filled record passes through unchanged, as with `list`. Missing, null, zero or
  // empty-string values turn into a record with an empty array for characters and scenes, while a
  // missing or empty storyboard or video_prompts turns into an empty record.
  const std::vector<Case> cases = {
      {{{"characters", chars}, {"scenes", Json::array()}, {"storyboard", {{"shots", {7}}}}},
       {{"characters", chars}}, {{"scenes", Json::array()}}, {{"shots", {7}}}, Json::object()},
      {Json::object(), {{"characters", Json::array()}}, {{"scenes", Json::array()}}, Json::object(), Json::object()},
      {{{"characters", {{"list", chars}}}, {"scenes", nullptr}, {"video_prompts", Json::object()}},
       {{"list", chars}}, {{"scenes", Json::array()}}, Json::object(), Json::object()},
      {{{"characters", ""}, {"scenes", 0}, {"storyboard", Json::array()}, {"video_prompts", {{"shots", {1}}}}},
       {{"characters", Json::array()}}, {{"scenes", Json::array()}}, Json::object(), {{"shots", {1}}}},
  };
  for (const auto& c : cases) {
    // Custom documents are held as text, so the overview is serialised here and takes the same
    // parsing path as a real one.
    fakes.custom["prompt_overview"] = {{"text_content", dump_stored(c.overview)}};
    const Json up = upstream.gather_upstream(pid, "video_gen");
    EXPECT_EQ(up["characters"], c.characters) << c.overview;
    EXPECT_EQ(up["scenes"], c.scenes) << c.overview;
    EXPECT_EQ(up["storyboard"], c.storyboard) << c.overview;
    EXPECT_EQ(up["video_prompts"], c.video_prompts) << c.overview;
  }
}

TEST_F(StageUpstream, UnparseableOverviewOrFailingLookupFallsBackToStoredOutputs) {
  const std::string pid = project();
  store.save_stage(pid, "storyboard", {{"shots", {1, 2}}});
  store.save_stage(pid, "scenes", {{"scenes", {{{"name", "老街"}}}}});
  // An overview that cannot be parsed is ignored and not kept as raw text, unlike an outline.
  // Stored outputs take its place, and characters is null because none were saved.
  fakes.custom["prompt_overview"] = {{"text_content", "这不是 JSON"}};
  Json up = upstream.gather_upstream(pid, "video_gen");
  EXPECT_EQ(up["storyboard"], Json({{"shots", {1, 2}}}));
  EXPECT_EQ(up["scenes"]["scenes"][0]["name"], "老街");
  EXPECT_TRUE(up["characters"].is_null());

  // One failing lookup makes all three count as none.
  fakes.custom["outline"] = {{"text_content", "{\"custom\": true}"}};
  fakes.custom["prompt_overview"] = {{"text_content", "{\"storyboard\": {\"shots\": [9]}}"}};
  FakePorts gone;
  gone.get_custom_text_asset = [this](const std::string&, const std::string& kind) -> Json {
    // Only the overview lookup fails, while the outline lookup would succeed. The outline still
    // comes back null, since its custom text is dropped with the rest and nothing is stored for
    // it.
    if (kind == "prompt_overview") throw OSError("index gone");
    return fakes.custom.contains(kind) ? fakes.custom[kind] : Json(nullptr);
  };
  UpstreamChecks failing(store, gone);
  up = failing.gather_upstream(pid, "video_gen");
  EXPECT_TRUE(up["outline"].is_null());
  EXPECT_EQ(up["storyboard"], Json({{"shots", {1, 2}}}));
}

TEST_F(StageUpstream, UnwiredLibraryMeansNoCustomTexts) {
  const std::string pid = project();
  store.save_stage(pid, "outline", {{"title", "stored"}});
  FakePorts none;
  // No lookup is assigned to these ports in the test, and the stored outline is still returned
  // without an error.
  UpstreamChecks bare(store, none);
  EXPECT_EQ(bare.gather_upstream(pid, "script")["outline"]["title"], "stored");
}

}  // namespace
}  // namespace orvane::stages::testing
