// The prompt overview from a document asset, on a real store and a scripted model.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "stages/attempt/attempt_detail.h"
#include "stages/prompts/llm_prompts.h"
#include "attempt_fixture.h"

namespace orvane::stages::testing {
namespace {

// A missing file raises nothing here: the stream stays empty and so does the text, and the failure
// only appears later, in the path that parses it.
std::string data_text(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA) + "/stages/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DocumentPath : public BuildTest {
 protected:
  // Calls the document path directly with the text in hand, past the stage dispatch and the stored
  // asset, so a test sees this path's own statuses and errors.
  Json run(const std::string& text) {
    BuildContext ctx = context("prompt_overview", Json::object());
    if (on_status) {
      // The recording callback is copied out before it is replaced. If the new callback went
      // through ctx.on_status instead, it would call itself without end. The status is recorded
      // first, then the test's hook runs.
      auto record = ctx.on_status;
      ctx.on_status = [this, record](const std::string& s) {
        record(s);
        on_status(s);
      };
    }
    attempt::Call call{ctx, "", nullptr, {}};
    return attempt::build_overview_from_document(call, Json{{"text_content", text}});
  }
  // Left empty, the hook is skipped. It has to be set before run(), which decides at its start
  // whether to wrap the status callback.
  std::function<void(const std::string&)> on_status;
  // The model's polish answer: the current shots with the tag content changed.
  Json polished(size_t shots) {
    Json s = Json::array();
    // The tag says 你来了 while the document's line is 你终于来了, so an accepted answer has to go through
    // the second reconciliation. No duration is given, which lets a test see that missing keys
    // come from the current shot.
    s.push_back({{"shot_id", "S01"}, {"video_prompt", "[Shot 1] 林夏嘴角微扬 <d>[Chinese] 你来了</d>\n[Style] cold blue tones"}});
    // With shots = 1 this second shot is missing, and the answer no longer fits the two-shot
    // document and is rejected.
    if (shots > 1) s.push_back({{"shot_id", "S02"}, {"video_prompt", "[Shot 2] 空巷 [Style] warm light"}});
    return {{"video_prompts", {{"shots", s}}}};
  }
};

// The user's document is read as the model's answers are: what it writes for "nothing" is the
// empty value of its kind (a zero length: 5 s), and the attempt gives the record of that value.
TEST_F(DocumentPath, EmptyValuesReadAsEmpty) {
  // The shot carries a prompt, a length and an empty dialogue list, so that the one value a case
  // replaces is the only thing that differs between its two runs.
  const Json shot = {{"shot_id", "S1-1"}, {"scene_id", "S1"}, {"duration_sec", 6}, {"video_prompt", "林夏推门"},
                     {"dialogue", Json::array()}};
  Json clip = shot;
  clip["dialogue_in_video"] = Json::array();
  const Json clean = {{"characters", {{{"name", "林夏"}}}},
                      {"scenes", {{{"scene_id", "S1"}, {"name", "旧公寓"}}}},
                      {"storyboard", {{"shots", {shot}}}},
                      {"video_prompts", {{"shots", {clip}}}},
                      {"continuity_rules", {{"axis_rule", "180_degree"}}}};
  // Each case names a place in the document, the value written there and the value it must be read
  // as.
  struct Case {
    const char* name;
    std::vector<std::string> path;
    Json given, read_as;
  } cases[] = {
      {"continuity rules", {"continuity_rules"}, "", Json::object()},
      {"dialogue", {"storyboard", "dialogue"}, "", Json::array()},
      {"length", {"storyboard", "duration_sec"}, 0, 5},
      {"clip length", {"video_prompts", "duration_sec"}, 0, 5},
      {"timeline", {"video_prompts", "timeline"}, "", Json::array()},
      {"timeline of texts", {"video_prompts", "timeline"}, Json::array({"0-3秒 推门", "3-6秒 回头"}),
       Json::array({"0-3秒 推门", "3-6秒 回头"})},
  };
  auto attempt = [&](const std::string& name, const std::vector<std::string>& path, const Json& v) {
    Json doc = clean;
    // A path of one key points at the top level of the document; a path of two points into the
    // first shot of the named section.
    Json& at = path.size() == 1 ? doc[path[0]] : doc[path[0]]["shots"][0][path[1]];
    at = v;
    add_document("prompt_overview", doc);
    model.calls.clear();
    Json out;
    // This goes through build() and the stored asset rather than run(), so the reading of the
    // document is covered as well. The shot has no lines, which is why no model call may follow.
    EXPECT_NO_THROW(out = build("prompt_overview")(0, nullptr)) << name;
    EXPECT_TRUE(model.calls.empty()) << name;
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two results are compared instead of spelling out the record: a length of 0 must give what a
    // length of 5 gives. For the timeline of texts both sides are the same value, so that row
    // rests on the checks for a throw and for model calls.
    EXPECT_EQ(attempt(c.name, c.path, c.given), attempt(c.name, c.path, c.read_as));
  }
}

TEST_F(DocumentPath, JsonDocumentThroughPolish) {
  // One scripted answer is enough: JSON text is parsed by code, and the polish is the only model
  // call.
  model.answer_json(polished(2));
  const Json out = run(data_text("overview_document.json"));
  EXPECT_EQ(statuses_with("📋 检测到自定义提示词总纲资产").size(), 1u);
  EXPECT_EQ(statuses_with("✅ JSON格式提示词总纲，直接解析（完整保留字段）").size(), 1u);
  // The storyboard holds the prompt of S01 and the shot in the video prompts has none of its own,
  // so it is copied over before the dialogue pass needs it.
  EXPECT_EQ(statuses_with("✅ 从storyboard提取video_prompt到video_prompts: S01").size(), 1u);
  EXPECT_EQ(statuses_with("✅ 已加载自定义提示词总纲（1人物，1场景，2镜头）").size(), 1u);
  EXPECT_EQ(statuses_with("✅ H3润色完成（2个镜头），二次对账修正1处[zh]标签（LLM偷改已强制还原）").size(), 1u);
  const Json& shots = out["video_prompts"]["shots"];
  ASSERT_EQ(shots.size(), 2u);
  // The polished text came with 你来了; finding the full line here proves that the document's
  // dialogue wins over the model's wording.
  EXPECT_NE(shots[0]["video_prompt"].get<std::string>().find("<d>[Chinese] 你终于来了</d>"), std::string::npos);
  EXPECT_EQ(shots[1]["duration_sec"], 6);  // kept from the current shot
  // Colour consistency ran on the polished prompts.
  EXPECT_NE(shots[1]["video_prompt"].get<std::string>().find("consistent color grading"), std::string::npos);
  EXPECT_EQ(out["continuity_rules"], Json({{"lighting", "夜雨冷光"}}));
  const Json m = meta();
  EXPECT_EQ(m["continuity_rules"], Json({{"lighting", "夜雨冷光"}}));
  EXPECT_EQ(m["asset_summary"], Json({{"characters", 1}}));
  // The title was there before the run, so the rules are merged into the meta record and do not
  // replace it.
  EXPECT_EQ(m["title"], "雨夜");
}

TEST_F(DocumentPath, MetaRulesNeverReplaced) {
  // Rules already in the meta record block the write as a whole: the document's asset summary is
  // not stored either, although the record has none, and no status announces a write.
  set_meta({{"continuity_rules", {{"lighting", "旧规则"}}}});
  model.answer_json(polished(2));
  run(data_text("overview_document.json"));
  EXPECT_EQ(meta()["continuity_rules"], Json({{"lighting", "旧规则"}}));
  EXPECT_FALSE(meta().contains("asset_summary"));
  EXPECT_TRUE(statuses_with("continuity_rules 已写入").empty());
}

TEST_F(DocumentPath, PolishRejectedOrFailingKeepsInjectedPrompts) {
  // One shot comes back for two, so the answer is refused and the prompts made by the dialogue
  // pass stay in the result.
  model.answer_json(polished(1));
  Json out = run(data_text("overview_document.json"));
  EXPECT_EQ(statuses_with("⚠️ H3润色失败（LLM返回无效），保留确定性注入版本（不影响流程）").size(), 1u);
  EXPECT_NE(out["video_prompts"]["shots"][0]["video_prompt"].get<std::string>().find(
                "At 0.0-2.0 seconds, 林夏's lips move naturally. <d>[Chinese] 你终于来了</d>"),
            std::string::npos);

  // Both runs share one status list; without clearing it, statuses of the first run would count in
  // the second.
  statuses.clear();
  // An error thrown by the model ends in a status and not in a failed stage: the injected prompt
  // survives as it does after a rejected answer.
  model.fail<RuntimeError>("引擎断开");
  out = run(data_text("overview_document.json"));
  EXPECT_EQ(statuses_with("⚠️ H3润色异常: ").size(), 1u);
  EXPECT_NE(out["video_prompts"]["shots"][0]["video_prompt"].get<std::string>().find("<d>[Chinese] 你终于来了</d>"),
            std::string::npos);
}

TEST_F(DocumentPath, EmptyDocumentFailsAfterFallbackStatus) {
  // White space alone is no document. The tag parser's failure is reported once, then the error
  // leaves the path without asking the model to read the text.
  EXPECT_THROW(run("   "), ValueError);
  EXPECT_EQ(statuses_with("⚠️ tag_parser 解析失败: ").size(), 1u);
  EXPECT_TRUE(model.calls.empty());
}

constexpr auto npos = std::string::npos;

std::string prompt_of(const Json& shot) { return shot["video_prompt"].get<std::string>(); }

// The block-tag form: the tag parser gives every shot twice, in the storyboard and in the
// video prompts; until the polish pass each change reaches both copies.
TEST_F(DocumentPath, BlockTagDocumentChangesBothCopiesOfAShot) {
  // With the polish failing, the result shows the deterministic prompts, which is the state in
  // which both copies of a shot must still agree.
  model.fail<RuntimeError>("引擎断开");
  const Json out = run(data_text("overview_document.txt"));
  EXPECT_EQ(statuses_with("✅ 标签格式解析成功（L1 代码精确解析）").size(), 1u);
  EXPECT_EQ(statuses_with("✅ 标签格式提示词总纲解析成功（tag_parser）").size(), 1u);
  EXPECT_TRUE(statuses_with("JSON格式提示词总纲").empty());
  EXPECT_EQ(statuses_with("✅ 已加载自定义提示词总纲（1人物，1场景，3镜头）").size(), 1u);
  EXPECT_EQ(statuses_with("✅ H3台词对账完成：对账修正1处对白标签内容与dialogue_in_video.line不一致；"
                          "为1个镜头注入H3官方<d>[Chinese]台词标签（原video_prompt缺标签）")
                .size(),
            1u);
  EXPECT_EQ(statuses_with("⚠️ H3润色异常: ").size(), 1u);

  const Json& vp = out["video_prompts"]["shots"];
  ASSERT_EQ(vp.size(), 3u);
  // Whole shots are compared, not only prompts, so a change that reached one copy alone would show
  // in any field.
  EXPECT_EQ(out["storyboard"]["shots"], vp);
  EXPECT_NE(prompt_of(vp[0]).find("[Shot 1] 雨巷里林夏撑伞走来。\nAt 0.0-2.0 seconds, S1's lips move naturally. "
                                  "<d>[Chinese] 你终于来了</d>\n[Style] cold blue tones"),
            npos);
  // The first shot's style is the reference. Shot 2 has a warm style and gets the reference
  // appended, while shots 1 and 3 already have it and stay as they are. The line break before
  // [Style] became a blank in the clean-up for shots without lines.
  EXPECT_EQ(prompt_of(vp[1]),
            "[Shot 2] 空巷，雨水顺着屋檐滴落。 [Style] warm light, consistent color grading throughout: cold blue tones");
  EXPECT_EQ(prompt_of(vp[2]), "[Shot 3] 林夏收起伞，<d>[Chinese] 雨停了我们走吧</d>\n[Style] cold blue tones");

  // A block of free text has no keys of its own, so it is kept whole under "raw".
  EXPECT_EQ(out["continuity_rules"], Json({{"raw", "轴线：从左到右"}}));
  EXPECT_EQ(out["asset_summary"], Json({{"raw", "角色 1 个，场景 1 个"}}));
  EXPECT_EQ(meta()["continuity_rules"], out["continuity_rules"]);
}

// An accepted polish replaces the video prompts alone; the storyboard keeps the
// deterministic prompts.
TEST_F(DocumentPath, PolishedPromptsReplaceTheVideoPromptsOnly) {
  // Three different outcomes in one answer: shot 1 comes back with a changed tag, shot 2 never had
  // a line, and shot 3 has lost its tag.
  const Json shots = Json::array(
      {{{"shot_id", "S01"}, {"video_prompt", "[Shot 1] 林夏嘴角微扬 <d>[Chinese] 你来了</d>\n[Style] cold blue tones"}},
       {{"shot_id", "S02"}, {"video_prompt", "[Shot 2] 空巷 [Style] warm light"}},
       {{"shot_id", "S03"}, {"video_prompt", "[Shot 3] 林夏收起伞，轻声说话\n[Style] cold blue tones"}}});
  // The shots stand at the top level here, while polished() wraps them in video_prompts; both
  // shapes are accepted.
  model.answer_json({{"shots", shots}});
  const Json out = run(data_text("overview_document.txt"));
  EXPECT_EQ(statuses_with("✅ H3润色完成（3个镜头），二次对账修正1处[zh]标签（LLM偷改已强制还原）").size(), 1u);
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0].max_tokens, 8192);
  EXPECT_NE(model.calls[0].custom_prompt.find("h3_ref2va"), npos);  // the document names a character

  const Json& vp = out["video_prompts"]["shots"];
  const Json& sb = out["storyboard"]["shots"];
  ASSERT_EQ(vp.size(), 3u);
  // The changed tag is forced back to the line; a prompt that lost its tags keeps the current one.
  EXPECT_EQ(prompt_of(vp[0]), "[Shot 1] 林夏嘴角微扬 <d>[Chinese] 你终于来了</d>\n[Style] cold blue tones");
  EXPECT_EQ(prompt_of(vp[2]), "[Shot 3] 林夏收起伞，<d>[Chinese] 雨停了我们走吧</d>\n[Style] cold blue tones");
  // The current shots' keys that the answer lacks stay.
  EXPECT_EQ(vp[0]["scene_id"], "SC1");
  // The answer has neither scene nor dialogue, so the polished shot is the current one with the
  // answer's keys laid over it.
  EXPECT_EQ(vp[0]["dialogue_in_video"], sb[0]["dialogue_in_video"]);
  // Colour consistency runs on the polished prompts, and no longer reaches the storyboard.
  EXPECT_EQ(prompt_of(vp[1]), "[Shot 2] 空巷 [Style] warm light, consistent color grading throughout: cold blue tones");
  // The storyboard copy has the cleaned text but no colour clause, because the colour step comes
  // after the polish has separated the two copies.
  EXPECT_EQ(prompt_of(sb[1]), "[Shot 2] 空巷，雨水顺着屋檐滴落。 [Style] warm light");
  EXPECT_NE(prompt_of(sb[0]).find("S1's lips move naturally. <d>[Chinese] 你终于来了</d>"), npos);
}

TEST_F(DocumentPath, PolishAnswerWithOtherShotsIsRejected) {
  // The document has three shots. An answer must match them in number and in order of ids; the
  // same ids in another order are refused, not sorted back.
  const struct {
    const char* name;
    std::vector<std::string> ids;
  } cases[] = {{"one shot fewer", {"S01", "S02"}}, {"reordered ids", {"S02", "S01", "S03"}}};
  for (const auto& c : cases) {
    statuses.clear();
    Json shots = Json::array();
    // The prompts are alike and carry a valid tag, so only the ids can be the cause of the
    // rejection.
    for (const auto& id : c.ids) shots.push_back({{"shot_id", id}, {"video_prompt", "<d>[Chinese] 你终于来了</d>"}});
    model.answer_json({{"video_prompts", {{"shots", shots}}}});
    const Json out = run(data_text("overview_document.txt"));
    EXPECT_EQ(statuses_with("⚠️ H3润色失败（LLM返回无效），保留确定性注入版本（不影响流程）").size(), 1u) << c.name;
    EXPECT_TRUE(statuses_with("✅ H3润色完成").empty()) << c.name;
    // After a rejection nothing has parted the two copies, so later steps still reach both and
    // they end up equal.
    EXPECT_EQ(out["video_prompts"]["shots"], out["storyboard"]["shots"]) << c.name;
  }
}

// One record, once as the model's reading of a block-tag document (the code reading finds
// nothing), once as a JSON document: only the first has twins, and a shot the timeline
// splits leaves its storyboard copy alone.
TEST_F(DocumentPath, TwinsOnlyOnTheBlockTagRoad) {
  const Json line = {{"speaker", "林夏"}, {"line", "你终于来了"}, {"start_sec", 0}, {"end_sec", 2}};
  // The tag differs from the line by one blank. It is therefore corrected but not injected, and
  // only an injection leads to the polish.
  const Json a = {{"shot_id", "S01"},
                  {"duration_sec", 5},
                  {"video_prompt", "[Shot 1] 林夏回头 <d>[Chinese] 你终于 来了</d>\n[Style] cold blue tones"},
                  {"dialogue_in_video", Json::array({line})}};
  // Two timeline segments, 0 to 4 and 4 to 8 seconds, turn this shot into S02-A and S02-B, so two
  // shots in the record become three in the video prompts.
  const Json b = {{"shot_id", "S02"},
                  {"duration_sec", 8},
                  {"video_prompt", "[Style] warm light\n[Shot 2] 雨巷。"},
                  {"timeline", Json::array({{{"start_sec", 0}, {"end_sec", 4}, {"sub_prompt", "[Shot 2] 林夏撑伞走来。"}},
                                            {{"start_sec", 4}, {"end_sec", 8}, {"sub_prompt", "[Shot 2] 林夏停下脚步。"}}})}};
  const Json record = {{"characters", Json::array({{{"name", "林夏"}}})},
                       {"storyboard", {{"shots", {a, b}}}},
                       {"video_prompts", {{"shots", {a, b}}}}};
  const std::string reconciled = "[Shot 1] 林夏回头 <d>[Chinese] 你终于来了</d>\n[Style] cold blue tones";

  // The one scripted answer is used up by the reading of the document; a polish call after it
  // would raise the call count to two.
  model.answer_json(record);
  // The text has a heading line but no block the code can read, which sends it on to the model's
  // reading.
  Json out = run("═════ 说明 ═════\n见附件");
  EXPECT_EQ(statuses_with("✅ 标签格式解析成功（L2 LLM 兜底解析）").size(), 1u);
  EXPECT_EQ(model.calls.size(), 1u);  // nothing injected: no polish
  Json& vp = out["video_prompts"]["shots"];
  ASSERT_EQ(vp.size(), 3u);
  EXPECT_EQ(vp[1]["shot_id"], "S02-A");
  EXPECT_EQ(vp[2]["parent_shot_id"], "S02");
  EXPECT_EQ(prompt_of(vp[0]), reconciled);
  EXPECT_EQ(out["storyboard"]["shots"][0], vp[0]);
  // The split puts new shots in the video prompts only. The stored copy still equals b, with its
  // timeline and without the colour clause the sub-shots get.
  EXPECT_EQ(out["storyboard"]["shots"][1], b);
  EXPECT_NE(prompt_of(vp[1]).find("consistent color grading throughout: cold blue tones"), npos);

  statuses.clear();
  model.calls.clear();
  out = run(dump_stream(record));
  EXPECT_EQ(statuses_with("✅ JSON格式提示词总纲，直接解析（完整保留字段）").size(), 1u);
  EXPECT_EQ(prompt_of(out["video_prompts"]["shots"][0]), reconciled);
  // On the JSON road the storyboard shot keeps the blank inside its tag, since the correction was
  // made to the video prompt alone.
  EXPECT_EQ(out["storyboard"]["shots"][0], a);
  EXPECT_TRUE(model.calls.empty());
}

// A JSON document without a storyboard whose first shot the timeline splits: the polish
// prompt carries the storyboard made from the split video prompts.
TEST_F(DocumentPath, TimelineSplitWithFallbackStoryboard) {
  // The capture has to exist before run(), as the split is reported in the log and not as a
  // status.
  testing_support::LogCapture log;
  // One shot answers for three, so the polish is rejected; the test is after the request that was
  // sent, not the answer.
  model.answer_json({{"shots", Json::array({{{"shot_id", "S01-A"}}})}});
  const Json out = run(data_text("overview_document_timeline.json"));
  // The shot count comes from the document's storyboard. It reads 0 here because the replacement
  // storyboard is made later, although three shots come out.
  EXPECT_EQ(statuses_with("✅ 已加载自定义提示词总纲（0人物，0场景，0镜头）").size(), 1u);
  EXPECT_TRUE(log.has("[stages] V6.3台词根治：timeline拆分（对白处理前）"));
  EXPECT_TRUE(log.has("[stages] V6.3台词根治：拆分后共3个镜头（含timeline子镜头）"));
  // S01-A and S02 have a line each and S01-B has none, which makes two injected shots out of
  // three.
  EXPECT_EQ(statuses_with("为2个镜头注入H3官方<d>[Chinese]台词标签").size(), 1u);
  EXPECT_EQ(statuses_with("⚠️ H3润色失败（LLM返回无效）").size(), 1u);

  const Json& vp = out["video_prompts"]["shots"];
  ASSERT_EQ(vp.size(), 3u);
  EXPECT_EQ(vp[0]["parent_shot_id"], "S01");
  // The sub-shot's line, its times relative to the segment, is injected into its own prompt.
  EXPECT_NE(prompt_of(vp[0]).find("[Shot 1] 林夏撑伞走来。\nAt 1.0-3.0 seconds, 林夏's lips move naturally. "
                                  "<d>[Chinese] 你终于来了</d>\n[Sound] 雨声"),
            npos);
  EXPECT_EQ(prompt_of(vp[1]).find("<d>"), npos);

  // The characters are not worked out from the lines: S01-B lists 林夏 without a line, and S02 has
  // her line but an empty list. Fields a shot does not have, such as the scene of the sub-shots,
  // become empty texts.
  const Json fallback = {
      {"shots",
       Json::array({{{"shot_id", "S01-A"}, {"scene_id", ""}, {"duration_sec", 4}, {"characters_in_shot", {"林夏"}},
                     {"action", ""},
                     {"dialogue", Json::array({{{"speaker", "林夏"}, {"line", "你终于来了"}, {"start_sec", 1}, {"end_sec", 3}}})},
                     {"shot_mode", "cut"}},
                    {{"shot_id", "S01-B"}, {"scene_id", ""}, {"duration_sec", 4}, {"characters_in_shot", {"林夏"}},
                     {"action", ""}, {"dialogue", Json::array()}, {"shot_mode", "cut"}},
                    {{"shot_id", "S02"}, {"scene_id", "SC1"}, {"duration_sec", 5}, {"characters_in_shot", Json::array()},
                     {"action", "空巷"},
                     {"dialogue", Json::array({{{"speaker", "林夏"}, {"line", "走吧"}, {"start_sec", 0}, {"end_sec", 2}}})},
                     {"shot_mode", "cut"}}})}};
  ASSERT_EQ(model.calls.size(), 1u);
  const std::string& user = model.calls[0].custom_prompt;
  EXPECT_NE(user.find("分镜表：\n" + dump(fallback)), npos);
  // No character is named in the document, so the prompt uses h3_i2v; the block-tag document,
  // which names one, gets h3_ref2va.
  EXPECT_NE(user.find("h3_i2v"), npos);
  EXPECT_EQ(model.calls[0].temperature, 0.8);
  // Both sizes count bytes, so the cut falls exactly at the start of the closing sentence even
  // though its characters take several bytes each.
  EXPECT_EQ(user.substr(user.size() - std::string("如果不确定，保留原描述即可。").size()), "如果不确定，保留原描述即可。");
}

TEST_F(DocumentPath, ContinuityRulesWrittenOnceBesideOtherChanges) {
  // Another thread changes the meta record while the path runs, before the rules are written.
  on_status = [this](const std::string& s) {
    // The 📋 status is sent when the asset is detected, well before the rules are stored. The join
    // lets the path go on only after the other thread's write is complete, so the order is fixed;
    // a status sent while holding a lock that set_meta needs would hang here.
    if (s.rfind("📋", 0) == 0) std::thread([this] { set_meta({{"note", "另一线程"}}); }).join();
  };
  model.fail<RuntimeError>("引擎断开");
  run(data_text("overview_document.txt"));
  Json m = meta();
  EXPECT_EQ(m["continuity_rules"], Json({{"raw", "轴线：从左到右"}}));
  EXPECT_EQ(m["asset_summary"], Json({{"raw", "角色 1 个，场景 1 个"}}));
  // The note arrived during the run and is still there, so the rules are added to the record as it
  // stands at the write, not to a copy read at the start.
  EXPECT_EQ(m["note"], "另一线程");
  EXPECT_EQ(m["title"], "雨夜");
  EXPECT_EQ(statuses_with("✅ V2.0 continuity_rules 已写入项目元数据").size(), 1u);

  // The hook is removed so that the second run meets the meta record exactly as the first run left
  // it.
  on_status = nullptr;
  statuses.clear();
  model.answer_json(polished(2));
  // This document brings other rules, 夜雨冷光, yet the first ones stay: the record is written once
  // and later runs leave it alone.
  run(data_text("overview_document.json"));
  m = meta();
  EXPECT_EQ(m["continuity_rules"], Json({{"raw", "轴线：从左到右"}}));
  EXPECT_EQ(m["asset_summary"], Json({{"raw", "角色 1 个，场景 1 个"}}));
  EXPECT_TRUE(statuses_with("continuity_rules 已写入").empty());
}

// Shots without any line: cleaned, no polish, colour consistency all the same.
TEST_F(DocumentPath, ColourConsistencyWithoutDialogue) {
  // The two styles differ on purpose, so the colour step has something to do although neither shot
  // has a line.
  const Json doc = {{"video_prompts",
                     {{"shots", Json::array({{{"shot_id", "S01"}, {"video_prompt", "[Shot 1] 雨巷。\n[Style] cold blue tones"}},
                                             {{"shot_id", "S02"}, {"video_prompt", "[Shot 2] 空巷。\n[Style] warm light"}}})}}}};
  const Json out = run(dump_stream(doc));
  EXPECT_TRUE(model.calls.empty());
  EXPECT_TRUE(statuses_with("H3台词对账完成").empty());
  EXPECT_TRUE(statuses_with("润色").empty());
  EXPECT_EQ(prompt_of(out["video_prompts"]["shots"][1]),
            "[Shot 2] 空巷。 [Style] warm light, consistent color grading throughout: cold blue tones");
  // Characters, scenes and storyboard are present though the document has none of them, while
  // continuity rules and asset summary appear only when the document brings them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"characters", "scenes", "storyboard", "video_prompts"}));
}

// A shot's own fields come before the storyboard; only a shot without any of them takes
// the storyboard's prompt, from the last storyboard shot of its id.
TEST_F(DocumentPath, ShotFieldsBeforeTheStoryboard) {
  // Three ways to lack a prompt: S01 has an empty one beside a soundscape, S02 has no field at
  // all, and S03 has only blanks. S02 also stands twice in the storyboard, to show which entry
  // counts.
  const Json doc = {
      {"storyboard",
       {{"shots", Json::array({{{"shot_id", "S01"}, {"video_prompt", "故事板一"}, {"image_prompt", "图一"}},
                               {{"shot_id", "S02"}, {"video_prompt", "旧的二"}},
                               {{"shot_id", "S02"}, {"video_prompt", "故事板二"}, {"image_prompt", "图二"}},
                               {{"shot_id", "S03"}, {"video_prompt", "故事板三"}}})}}},
      {"video_prompts",
       {{"shots", Json::array({{{"shot_id", "S01"}, {"video_prompt", ""}, {"overall_soundscape", " 雨声 "}},
                               {{"shot_id", "S02"}},
                               {{"shot_id", "S03"}, {"video_prompt", "  "}}})}}}};
  const Json out = run(dump_stream(doc));
  const Json& vp = out["video_prompts"]["shots"];
  ASSERT_EQ(vp.size(), 3u);
  // The soundscape alone makes the prompt, trimmed of its outer blanks, so S01 has content of its
  // own and takes nothing from the storyboard, not even the image prompt.
  EXPECT_EQ(vp[0]["video_prompt"], "Overall soundscape: 雨声");
  EXPECT_FALSE(vp[0].contains("image_prompt"));
  EXPECT_EQ(vp[1]["video_prompt"], "故事板二");
  // The image prompt comes along with the video prompt, both from the later S02 entry.
  EXPECT_EQ(vp[1]["image_prompt"], "图二");
  EXPECT_NE(vp[2]["video_prompt"], "故事板三");  // white space is a prompt of its own
  EXPECT_TRUE(statuses_with("✅ 从storyboard提取video_prompt到video_prompts: S01").empty());
  EXPECT_TRUE(statuses_with("✅ 从storyboard提取video_prompt到video_prompts: S03").empty());
  EXPECT_EQ(statuses_with("✅ 从storyboard提取video_prompt到video_prompts: S02").size(), 1u);
}

}  // namespace
}  // namespace orvane::stages::testing
