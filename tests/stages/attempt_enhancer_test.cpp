// The per-shot video-prompt enhancer: the switch, one model call per shot with a prompt,
// the six sections kept beside the composed prompt, and shots that keep their own prompt.
#include <gtest/gtest.h>

#include "stages/attempt/video_prompt_text.h"
#include "stages/prompts/llm_prompts.h"
#include "attempt_fixture.h"

namespace orvane::stages::testing {
namespace {

using testing_support::LogCapture;

const Json kCharacters = {{"characters", {{{"name", "林夏"}, {"appearance", "短发"}}}}};

// A full model reply with the six section keys in the order the enhanced shot must keep. Tests
// vary detail, and pass an empty sound to reach the fallback to the shot's own soundscape.
Json sections(const std::string& detail, const std::string& sound = "雨声") {
  return {{"subject_definitions", {{"<Subject 1>", "林夏"}}},
          {"summary", "林夏推门"},
          {"retention_analysis", {"保持短发"}},
          {"detailed_description", detail},
          {"overall_soundscape", sound},
          {"non_diegetic_music", "N/A"}};
}

class BuildEnhancer : public BuildTest {
 protected:
  // Builds the attempt over a project with characters and a style. The instruction 别用 is there to
  // be ignored: the sent prompts are compared with ones built without it.
  BuildAndParseFn enhancer(const Json& shots, bool on = true) {
    BuildContext ctx = context(
        "h3_enhancer",
        {{"characters", kCharacters}, {"video_prompts", {{"shots", shots}, {"style", "冷"}}}},
        "别用");
    ctx.h3_enhancer_enabled = on;
    return make_build_and_parse(std::move(ctx));
  }
  Json tpl() {
    auto t = store.get_effective_template(pid, "h3_enhancer");
    return t ? *t : Json(nullptr);
  }
};

// The shot has a prompt, so the empty model call list comes from the switch alone. The result is a
// bare {}, unlike the shots list and enhanced flag of a run that is switched on with nothing to
// do.
TEST_F(BuildEnhancer, SwitchedOffReturnsAnEmptyRecord) {
  EXPECT_EQ(
      enhancer(Json::array({{{"shot_id", "s1"}, {"video_prompt", "推门"}}}), false)(0, nullptr),
      Json::object());
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"⚡ H3增强器已关闭（H3_ENHANCER_ENABLED=False），跳过..."}));
  EXPECT_TRUE(model.calls.empty());
  // The context's default is the configuration's switch.
  EXPECT_EQ(BuildContext(store, ports, model.caller(), system_clock()).h3_enhancer_enabled, H3_ENHANCER_ENABLED);
}

TEST_F(BuildEnhancer, EnhancesEachShotWithAPrompt) {
  // Three kinds of shot: one with its settings filled, one with an empty prompt that must not
  // reach the model, and one with no id, duration or engine. Hence two replies are queued for
  // three shots.
  const Json shots = {
      {{"shot_id", "s1"},
       {"video_prompt", "林夏推门"},
       {"duration_sec", 6},
       {"h3_engine", "h3_ref2va"},
       {"dialogue_in_video",
        {{{"speaker", "林夏"}, {"line", "你回来了"}, {"start_sec", 1}, {"end_sec", 3}}}},
       {"picture_refs", "<Picture 1>"},
       {"overall_soundscape", "旧的环境声"},
       {"camera", "慢推"}},
      {{"shot_id", "s2"}, {"video_prompt", ""}, {"duration_sec", 5}},
      {{"video_prompt", "两人对视"}, {"overall_soundscape", "窗外雨声"}}};
  model.answer_json(sections("Lin Xia pushes the door open."));
  model.answer_json(sections("They look at each other.", ""));
  // Attempt 1 with an issue is passed on purpose; the prompt comparison below shows that neither
  // changes the request.
  const Json data = enhancer(shots)(1, Json::array({"忽略"}));

  ASSERT_EQ(model.calls.size(), 2u);
  const PromptPair first = h3_prompt_enhancer_prompt(
      "林夏推门", kCharacters, 6, "h3_ref2va", shots[0]["dialogue_in_video"], "<Picture 1>", tpl());
  // The third shot names none of these settings, so its prompt must be built with 5 seconds,
  // h3_i2v, no dialogue and no picture references.
  const PromptPair third =
      h3_prompt_enhancer_prompt("两人对视", kCharacters, 5, "h3_i2v", Json::array(), "", tpl());
  EXPECT_EQ(model.calls[0].custom_prompt, first.user);  // no instruction, no issues
  EXPECT_EQ(model.calls[0].system_prompt, first.system);
  EXPECT_EQ(model.calls[1].custom_prompt, third.user);
  for (const auto& call : model.calls) {
    EXPECT_EQ(call.max_tokens, 4096);
    EXPECT_DOUBLE_EQ(call.temperature, 0.7);
  }

  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data["enhanced"], true);
  const Json& out = data["shots"];
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], shots[1]);

  const Json reply = sections("Lin Xia pushes the door open.");
  EXPECT_EQ(out[0]["video_prompt"], compose_h3_six_sections(reply));
  EXPECT_EQ(out[0]["enhanced"], true);
  EXPECT_EQ(out[0]["h3_six_sections"].dump(), reply.dump());  // the six keys in their order
  EXPECT_EQ(out[0]["overall_soundscape"], "雨声");
  EXPECT_EQ(out[0]["camera"], "慢推");
  // Replaced values keep their place in the shot, as overall_soundscape does, and the three new
  // keys follow at the end.
  std::vector<std::string> keys;
  for (auto it = out[0].begin(); it != out[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"shot_id", "video_prompt", "duration_sec", "h3_engine",
                                            "dialogue_in_video", "picture_refs",
                                            "overall_soundscape", "camera", "enhanced",
                                            "h3_six_sections", "non_diegetic_music"}));

  // An empty soundscape in the reply keeps the shot's own; the sections hold the reply's.
  EXPECT_EQ(out[2]["overall_soundscape"], "窗外雨声");
  EXPECT_EQ(out[2]["h3_six_sections"]["overall_soundscape"], "");
  EXPECT_FALSE(out[2].contains("shot_id"));

  // A shot without an id is named by its index from 0 while progress counts from 1, so the third
  // is [3/3] and shot_2. The final 2/3 sets enhanced shots against all shots, including the one
  // passed over.
  EXPECT_EQ(own_statuses(),
            (std::vector<std::string>{"✨ H3 Prompt 增强器启动，批量精炼视频提示词...",
                                      "✨ [1/3] 增强 s1...", "✨ [3/3] 增强 shot_2...",
                                      "✅ H3增强完成：2/3 镜头已增强"}));
}

TEST_F(BuildEnhancer, ShotsThatFailKeepTheirPrompt) {
  const Json shots = {{{"shot_id", "s1"}, {"video_prompt", "林夏推门"}},
                      {{"video_prompt", "两人对视"}, {"enhanced", true}},
                      {{"shot_id", "s3"}, {"video_prompt", "雨停了"}},
                      {{"shot_id", "s4"}, {"video_prompt", "灯灭"}}};
  LogCapture log;
  // Replies are used up in shot order, one each: prose without JSON, JSON without
  // detailed_description, a good reply, then an exception. The second shot arrives enhanced and is
  // still sent, otherwise the later outcomes would shift by one.
  model.answer("抱歉，我无法完成这个请求。");
  model.answer_json({{"summary", "没有画面描述"}});
  model.answer_json(sections("The rain stops."));
  model.fail<ValueError>("显存不足");
  const Json data = enhancer(shots)(0, nullptr);

  const Json& out = data["shots"];
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], shots[0]);
  EXPECT_EQ(out[1], shots[1]);
  EXPECT_EQ(out[2]["enhanced"], true);
  EXPECT_EQ(out[3], shots[3]);
  const auto failed = log.with("[stages] h3_enhancer 增强 ");
  // Two entries for three shots that kept their prompt: the reply without detailed_description is
  // passed over with no log line of this kind.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].rfind("[stages] h3_enhancer 增强 s1 失败（保留原 prompt）: ", 0), 0u);
  EXPECT_EQ(failed[1], "[stages] h3_enhancer 增强 s4 失败（保留原 prompt）: 显存不足");
  // The shot that came in enhanced counts too.
  EXPECT_EQ(statuses.back(), "✅ H3增强完成：2/4 镜头已增强");
}

TEST_F(BuildEnhancer, NoVideoPromptsGiveAnEmptyEnhancedList) {
  for (const Json& vp :
       {Json(nullptr), Json::object(), Json::array({1}), Json({{"style", "冷"}})}) {
    SCOPED_TRACE(vp.dump());
    statuses.clear();
    BuildContext ctx = context("h3_enhancer", {{"video_prompts", vp}});
    ctx.h3_enhancer_enabled = true;
    EXPECT_EQ(make_build_and_parse(std::move(ctx))(0, nullptr),
              Json({{"shots", Json::array()}, {"enhanced", true}}));
    EXPECT_EQ(statuses.back(), "✅ H3增强完成：0/0 镜头已增强");
  }
  EXPECT_TRUE(model.calls.empty());
}

// A failed model call costs one shot, but a list item that is plain text ends the whole attempt
// with TypeError.
TEST_F(BuildEnhancer, ShotThatIsNoRecordEndsTheAttempt) {
  model.answer_json(sections("Lin Xia pushes the door open."));
  EXPECT_THROW(enhancer(Json::array({{{"video_prompt", "推门"}}, "s2"}))(0, nullptr), TypeError);
}

TEST_F(BuildEnhancer, WithoutStatusCallbackTheResultIsTheSame) {
  const Json shots = {{{"shot_id", "s1"}, {"video_prompt", "林夏推门"}}};
  model.answer_json(sections("Lin Xia pushes the door open."));
  const Json with = enhancer(shots)(0, nullptr);
  BuildContext ctx =
      context("h3_enhancer", {{"characters", kCharacters}, {"video_prompts", {{"shots", shots}}}});
  ctx.h3_enhancer_enabled = true;
  // An empty callback must not be called; the run has to finish without one and give the same
  // result.
  ctx.on_status = {};
  model.answer_json(sections("Lin Xia pushes the door open."));
  statuses.clear();
  EXPECT_EQ(make_build_and_parse(std::move(ctx))(0, nullptr), with);
  EXPECT_TRUE(statuses.empty());
}

}  // namespace
}  // namespace orvane::stages::testing
