// The frame of build-and-parse: the preamble behind the user prompt, the template looked up
// on every call, the dispatch and the refusal of an unknown stage.
#include <gtest/gtest.h>

#include "stages/prompts/llm_prompts.h"
#include "attempt_fixture.h"

namespace orvane::stages::testing {
namespace {

// The text starts with its own blank line and has the instruction 主角改成女性 built in, so a row that
// expects it must pass exactly that instruction.
const std::string kBanner =
    "\n\n★★★★★ 用户重做要求（必须完全执行，不得遗漏任何一条）★★★★★\n"
    "主角改成女性\n"
    "★★★★★ 以上要求必须逐条落实，生成的内容必须完全符合用户要求 ★★★★★";

class BuildFrame : public BuildTest {
 protected:
  // The setup prompt pair the branch builds for this project.
  PromptPair setup_pair() {
    // These literals have to agree with what the setup branch reads from the project; if the
    // fixture's values change, the prompt comparison fails even though the preamble is right.
    return setup_prompt("雨夜里的重逢", 300, 1, "", "",
                        *store.get_effective_template(pid, "setup"));
  }
};

TEST_F(BuildFrame, PreambleFollowsTheUserPromptOnly) {
  struct Row {
    const char* name;
    std::optional<std::string> instruction;
    Json issues;
    std::string extra;
  };
  const std::vector<Row> rows = {
      {"neither", std::nullopt, nullptr, ""},
      {"empty both", "", Json::array(), ""},
      {"banner only", "主角改成女性", nullptr, kBanner},
      {"two issues",
       std::nullopt,
       {"大纲缺少结局", "解析失败: 空文本"},
       "\n\n上次生成存在问题，请修正：大纲缺少结局；解析失败: 空文本"},
      {"banner then issues",
       "主角改成女性",
       {"大纲缺少结局"},
       kBanner + "\n\n上次生成存在问题，请修正：大纲缺少结局"},
  };
  const PromptPair expected = setup_pair();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls of the previous row are dropped, so calls[0] belongs to this row.
    model.calls.clear();
    model.answer(R"({"title": "雨夜"})");
    // The issues go in with attempt 0: what follows the user prompt depends on the issues given,
    // not on a retry.
    const Json data = build("setup", Json::object(), row.instruction)(0, row.issues);
    EXPECT_EQ(data, Json({{"title", "雨夜"}}));
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].custom_prompt, expected.user + row.extra);
    EXPECT_EQ(model.calls[0].system_prompt, expected.system);
  }
}

TEST_F(BuildFrame, UnknownStageRefusedAfterItsTemplateLookupWithoutModelCall) {
  // Building the function does not refuse the stage, only calling it does, hence one template
  // lookup for each of the two attempts.
  auto fn = build("final_delivery");
  for (int attempt : {0, 1}) {
    try {
      fn(attempt, nullptr);
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "未知阶段: final_delivery");
    }
  }
  EXPECT_EQ(template_lookups, (std::vector<std::string>{"final_delivery", "final_delivery"}));
  EXPECT_TRUE(model.calls.empty());
  EXPECT_TRUE(lookups.empty());
}

TEST_F(BuildFrame, EveryCallReadsTheTemplateAfresh) {
  const Json first = {{"requirements", "每幕必须有反转"}, {"example", "第一幕：相遇"}};
  const Json second = {{"requirements", "结局必须开放"}, {"example", ""}};
  store.set_template(pid, "outline", first);
  const Json run_meta = meta();  // the meta record the run gathered
  auto fn = build("outline");
  model.answer(R"({"premise": "一"})");
  fn(0, nullptr);
  // The same function is called again after this change, so a template kept from the build or from
  // the first call would show in the second prompt.
  store.set_template(pid, "outline", second);
  model.answer(R"({"premise": "二"})");
  EXPECT_EQ(fn(1, Json::array({"缺少结局"})), Json({{"premise", "二"}}));

  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].custom_prompt, outline_prompt(run_meta, first).user);
  EXPECT_EQ(model.calls[1].custom_prompt,
            outline_prompt(run_meta, second).user + "\n\n上次生成存在问题，请修正：缺少结局");
}

TEST_F(BuildFrame, ReviewRegenerationBuildsWhatTheFirstAttemptBuilds) {
  auto fn = build("setup", Json::object(), "节奏更快");
  const Json issues = {"人物动机不清"};
  model.answer(R"({"title": "甲"})");
  model.answer(R"({"title": "甲"})");
  EXPECT_EQ(fn(0, issues), fn(99, issues));
  ASSERT_EQ(model.calls.size(), 2u);
  // Both answers are scripted alike, so equal data alone proves little; equal request texts show
  // that the attempt number leaves the prompt unchanged.
  EXPECT_EQ(request_text(model.calls[0]), request_text(model.calls[1]));
}

TEST_F(BuildFrame, IssuesMustBeTexts) {
  // A number among the texts, a bare text and an empty object are refused, whereas null and an
  // empty array count as no issues.
  for (const Json& issues : {Json::array({"缺少结局", 3}), Json("缺少结局"), Json::object()}) {
    SCOPED_TRACE(issues.dump());
    EXPECT_THROW(build("setup")(0, issues), TypeError);
  }
  EXPECT_TRUE(model.calls.empty());
}

}  // namespace
}  // namespace orvane::stages::testing
