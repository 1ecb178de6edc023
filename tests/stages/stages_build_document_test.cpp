// The prompt overview from a document asset, on a real store and a scripted model.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "stages/stages_build_detail.h"
#include "stages_build_fixture.h"

namespace orvane::stages::testing {
namespace {

// Runs build_overview_from_document on a document's text and follows it through parsing, prompt
// injection, the model's polish and the final reconciliation. Status messages show which path was
// taken, while the returned overview and the stored meta record show the result. The model's
// answer must be queued before the run, since the polish asks for it during the call. The polish
// is optional: a rejected answer or a failed call leaves the prompts built without the model.
std::string data_text(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA) + "/stages/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DocumentPath : public BuildTest {
 protected:
  Json run(const std::string& text) {
    BuildContext ctx = context("prompt_overview", Json::object());
    build::Call call{ctx, "", nullptr, {}};
    return build::build_overview_from_document(call, Json{{"text_content", text}});
  }
  // The model's polish answer: the current shots with the tag content changed.
  Json polished(size_t shots) {
    Json s = Json::array();
    // The answer says 你来了 where the document has 你终于来了. This altered dialogue is what the
    // reconciliation has to find and restore.
    s.push_back({{"shot_id", "S01"}, {"video_prompt", "[Shot 1] 林夏嘴角微扬 <d>[Chinese] 你来了</d>\n[Style] cold blue tones"}});
    // The second shot carries no length, so the merge has to keep the one from the current shot.
    if (shots > 1) s.push_back({{"shot_id", "S02"}, {"video_prompt", "[Shot 2] 空巷 [Style] warm light"}});
    return {{"video_prompts", {{"shots", s}}}};
  }
};

TEST_F(DocumentPath, JsonDocumentThroughPolish) {
  model.answer_json(polished(2));
  const Json out = run(data_text("overview_document.json"));
  EXPECT_EQ(statuses_with("📋 检测到自定义提示词总纲资产").size(), 1u);
  EXPECT_EQ(statuses_with("✅ JSON格式提示词总纲，直接解析（完整保留字段）").size(), 1u);
  EXPECT_EQ(statuses_with("✅ 从storyboard提取video_prompt到video_prompts: S01").size(), 1u);
  EXPECT_EQ(statuses_with("✅ 已加载自定义提示词总纲（1人物，1场景，2镜头）").size(), 1u);
  // The one correction is the altered line of S01; S02 has no dialogue tag to restore.
  EXPECT_EQ(statuses_with("✅ H3润色完成（2个镜头），二次对账修正1处[zh]标签（LLM偷改已强制还原）").size(), 1u);
  const Json& shots = out["video_prompts"]["shots"];
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_NE(shots[0]["video_prompt"].get<std::string>().find("<d>[Chinese] 你终于来了</d>"), std::string::npos);
  EXPECT_EQ(shots[1]["duration_sec"], 6);  // kept from the current shot
  // Colour consistency ran on the polished prompts.
  EXPECT_NE(shots[1]["video_prompt"].get<std::string>().find("consistent color grading"), std::string::npos);
  EXPECT_EQ(out["continuity_rules"], Json({{"lighting", "夜雨冷光"}}));
  const Json m = meta();
  // The rules are both returned and stored in meta, because the record held none before this run.
  EXPECT_EQ(m["continuity_rules"], Json({{"lighting", "夜雨冷光"}}));
  EXPECT_EQ(m["asset_summary"], Json({{"characters", 1}}));
  EXPECT_EQ(m["title"], "雨夜");
}

TEST_F(DocumentPath, MetaRulesNeverReplaced) {
  // Rules already present in meta win over those of the document, and the asset summary is then
  // not written either.
  set_meta({{"continuity_rules", {{"lighting", "旧规则"}}}});
  model.answer_json(polished(2));
  run(data_text("overview_document.json"));
  EXPECT_EQ(meta()["continuity_rules"], Json({{"lighting", "旧规则"}}));
  EXPECT_FALSE(meta().contains("asset_summary"));
  EXPECT_TRUE(statuses_with("continuity_rules 已写入").empty());
}

TEST_F(DocumentPath, PolishRejectedOrFailingKeepsInjectedPrompts) {
  // The answer has one shot and the document two, so the whole polish is dropped and not merged in
  // part.
  model.answer_json(polished(1));
  Json out = run(data_text("overview_document.json"));
  EXPECT_EQ(statuses_with("⚠️ H3润色失败（LLM返回无效），保留确定性注入版本（不影响流程）").size(), 1u);
  // The injected text places the line at 0.0-2.0 seconds and holds the document's own wording, so
  // it is usable without the model.
  EXPECT_NE(out["video_prompts"]["shots"][0]["video_prompt"].get<std::string>().find(
                "At 0.0-2.0 seconds, 林夏's lips move naturally. <d>[Chinese] 你终于来了</d>"),
            std::string::npos);

  // Cleared so that the count below covers the second run alone.
  statuses.clear();
  model.fail<RuntimeError>("引擎断开");
  // The engine error must not leave the call: it becomes a status, and the overview is returned
  // with the injected prompts.
  out = run(data_text("overview_document.json"));
  EXPECT_EQ(statuses_with("⚠️ H3润色异常: ").size(), 1u);
  EXPECT_NE(out["video_prompts"]["shots"][0]["video_prompt"].get<std::string>().find("<d>[Chinese] 你终于来了</d>"),
            std::string::npos);
}

TEST_F(DocumentPath, EmptyDocumentFailsAfterFallbackStatus) {
  // Text of blanks alone is neither JSON nor tagged text. The status of the failed tag parser
  // comes first, then the error, and the model is never asked.
  EXPECT_THROW(run("   "), ValueError);
  EXPECT_EQ(statuses_with("⚠️ tag_parser 解析失败: ").size(), 1u);
  EXPECT_TRUE(model.calls.empty());
}

}  // namespace
}  // namespace orvane::stages::testing
