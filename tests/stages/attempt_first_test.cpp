// Setup, outline and script: the prompts and settings sent, the user's own outline or
// script winning over the model, and the instruction handed to the segmented script.
#include <gtest/gtest.h>

#include "stages/prompts/llm_prompts.h"
#include "attempt_fixture.h"

namespace orvane::stages::testing {
namespace {

using testing_support::LogCapture;
using testing_support::RootLogEntries;

class BuildFirst : public BuildTest {
 protected:
  Json tpl(const std::string& stage) { return *store.get_effective_template(pid, stage); }

  // A segmented script generation that records what it was handed.
  struct ScriptCall {
    std::string pid;
    Json up;
    bool has_status = false;
    std::optional<std::string> instruction;
    Json tmpl;
  };
  BuildAndParseFn script_build(std::optional<std::string> instruction) {
    BuildContext ctx =
        context("script", {{"outline", {{"premise", "重逢"}}}}, std::move(instruction));
    // A plain pointer to the fixture's member, so the returned function must be called while the
    // fixture is alive.
    ctx.segmented_script = &script;
    return make_build_and_parse(std::move(ctx));
  }
  // The segmented script, recording each call.
  struct Script final : SegmentedScript {
    explicit Script(std::vector<ScriptCall>& calls) : calls_(calls) {}
    Json run_script_segmented(const std::string& p, const Json& up, const StatusFn& on_status, const ProgressFn&,
                              const std::optional<std::string>& inst, const Json& tmpl,
                              const LlmContext&) const override {
      calls_.push_back({p, up, static_cast<bool>(on_status), inst, tmpl});
      return Json{{"scenes", Json::array({{{"scene_id", "S1"}}})}};
    }
    std::vector<ScriptCall>& calls_;
  };
  // Declared above script so that it exists before script refers to it and outlives it.
  std::vector<ScriptCall> script_calls;
  Script script{script_calls};
};

// Defaults apply to missing keys, not to empty values: with no target the prompt gets 300 seconds
// and 1 episode, while a stored 0 is sent as 0.
TEST_F(BuildFirst, SetupAsksWithTheMetaValuesAndDefaults) {
  struct Row {
    const char* name;
    Json fields;
    std::string idea, genre, style;
    Json target, episodes;
  };
  const std::vector<Row> rows = {
      {"defaults", Json::object(), "雨夜里的重逢", "", "", 300, 1},
      {"present empty values",
       {{"idea", ""}, {"target_total_sec", 0}, {"episode_count", 0}, {"genre", ""}, {"style", ""}},
       "",
       "",
       "",
       0,
       0},
      {"own values",
       {{"idea", "雨夜里的重逢"},
        {"target_total_sec", 90},
        {"episode_count", 2},
        {"genre", "悬疑"},
        {"style", "冷峻"}},
       "雨夜里的重逢",
       "悬疑",
       "冷峻",
       90,
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fields are merged into the stored meta and stay there, so the row that relies on missing
    // keys must run first; later rows write all five fields again.
    set_meta(row.fields);
    model.calls.clear();
    // The words before the brace must be skipped when the reply is parsed.
    model.answer(R"(好的：{"title": "雨夜", "episode_count": 2})");
    EXPECT_EQ(build("setup")(0, nullptr), Json({{"title", "雨夜"}, {"episode_count", 2}}));
    ASSERT_EQ(model.calls.size(), 1u);
    const PromptPair p =
        setup_prompt(row.idea, row.target, row.episodes, row.genre, row.style, tpl("setup"));
    EXPECT_EQ(model.calls[0].custom_prompt, p.user);
    EXPECT_EQ(model.calls[0].system_prompt, p.system);
    EXPECT_EQ(model.calls[0].max_tokens, 1024);
    EXPECT_DOUBLE_EQ(model.calls[0].temperature, 0.7);
    EXPECT_EQ(model.calls[0].model_key, "");
  }
  // calls was cleared per row, so calls[0] is the last row's request, with its 90 seconds.
  EXPECT_NE(model.calls[0].custom_prompt.find("目标总时长：90 秒"), std::string::npos);
}

TEST_F(BuildFirst, SetupAnswerThatIsNoRecordIsRefused) {
  // Both replies are valid JSON, so parsing succeeds and the refusal comes from the kind of the
  // value; an empty list is refused like a filled one.
  for (const char* reply : {R"(["雨夜", "重逢"])", "[]"}) {
    SCOPED_TRACE(reply);
    model.answer(reply);
    try {
      build("setup")(0, nullptr);
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "立项结果不是JSON对象，请点击「重新生成」再试");
    }
  }
}

TEST_F(BuildFirst, OutlineAsksTheModelWithItsSettings) {
  model.answer(R"({"premise": "重逢", "acts": []})");
  EXPECT_EQ(build("outline", Json::object(), "加一场雨戏")(0, nullptr),
            Json({{"premise", "重逢"}, {"acts", Json::array()}}));
  ASSERT_EQ(model.calls.size(), 1u);
  const PromptPair p = outline_prompt(meta(), tpl("outline"));
  // The instruction is added after the user prompt, inside a marked block, and the system prompt
  // stays as built.
  EXPECT_EQ(model.calls[0].custom_prompt,
            p.user +
                "\n\n★★★★★ 用户重做要求（必须完全执行，不得遗漏任何一条）★★★★★\n加一场雨戏\n"
                "★★★★★ 以上要求必须逐条落实，生成的内容必须完全符合用户要求 ★★★★★");
  EXPECT_EQ(model.calls[0].system_prompt, p.system);
  EXPECT_EQ(model.calls[0].max_tokens, 4096);
  EXPECT_DOUBLE_EQ(model.calls[0].temperature, 0.85);
}

TEST_F(BuildFirst, CustomOutlineAndScriptWinAlsoWithAnInstruction) {
  struct Row {
    const char* stage;
    const char* status;
  };
  const Json text = {{"premise", "用户自己的"}, {"scenes", Json::array()}};
  for (const Row& row : {Row{"outline", "📋 检测到自定义大纲资产，跳过LLM生成直接使用..."},
                         Row{"script", "📋 检测到自定义剧本文本资产，跳过LLM生成直接使用..."}}) {
    SCOPED_TRACE(row.stage);
    statuses.clear();
    lookups.clear();
    // The asset text is wrapped in a code fence, which parsing must strip to get the record back.
    add_custom(row.stage, "```json\n" + dump_stream(text) + "\n```");
    // row.stage is a char pointer, so one side is made a std::string to compare the text and not
    // the address.
    auto fn = row.stage == std::string("script") ? script_build("全部重写")
                                                 : build(row.stage, Json::object(), "全部重写");
    // The same function runs twice, with an issue each time. The custom text still wins, and two
    // lookups show that the library is asked again on each attempt.
    for (int attempt : {0, 1}) EXPECT_EQ(fn(attempt, Json::array({"缺少结局"})), text);
    EXPECT_EQ(statuses, (std::vector<std::string>{row.status, row.status}));
    EXPECT_EQ(lookups, (std::vector<std::string>{pid + " " + row.stage, pid + " " + row.stage}));
  }
  EXPECT_TRUE(model.calls.empty());
  EXPECT_TRUE(script_calls.empty());
}

TEST_F(BuildFirst, CustomTextThatDoesNotParseFailsEveryAttempt) {
  add_custom("outline", "这是一段没有括号的大纲");
  auto fn = build("outline");
  // Broken custom text is an error on each attempt and does not fall back to the model, which
  // would replace the user's own text unnoticed.
  for (int attempt : {0, 1}) {
    try {
      fn(attempt, nullptr);
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "未找到 JSON 边界");
    }
  }
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(BuildFirst, FailingLookupCountsAsNoAssetSilently) {
  RootLogEntries entries;
  // A lookup that throws and one that is not wired must end alike: the model writes the outline,
  // with no [stages] log line and no status about the failure.
  for (Library mode : {Library::raises, Library::unwired}) {
    use_library(mode);
    LogCapture log;
    model.answer(R"({"premise": "模型写的"})");
    EXPECT_EQ(build("outline")(0, nullptr), Json({{"premise", "模型写的"}}));
    EXPECT_FALSE(log.has("[stages]"));
  }
  EXPECT_EQ(model.calls.size(), 2u);
  EXPECT_TRUE(own_statuses().empty());
}

TEST_F(BuildFirst, ScriptHandsTheMergedInstructionToTheSegmentedGeneration) {
  struct Row {
    const char* name;
    std::optional<std::string> instruction;
    Json issues;
    // Issues are joined by ； after 修正：, and a non-empty instruction goes in front with another ；.
    // An empty instruction adds nothing to issues, yet without issues it is handed on as empty
    // text and not as none.
    std::optional<std::string> inst;
  };
  const std::vector<Row> rows = {
      {"issues only", std::nullopt, {"第2场缺少对白", "节拍过少"}, "修正：第2场缺少对白；节拍过少"},
      {"issues with an empty instruction", "", {"节拍过少"}, "修正：节拍过少"},
      {"instruction and two issues",
       "主角改成女性",
       {"第2场缺少对白", "节拍过少"},
       "主角改成女性；修正：第2场缺少对白；节拍过少"},
      {"neither", std::nullopt, nullptr, std::nullopt},
      {"empty instruction, no issues", "", Json::array(), ""},
  };
  store.set_template(pid, "script", {{"requirements", "每场至少三个节拍"}, {"example", ""}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script_calls.clear();
    EXPECT_EQ(script_build(row.instruction)(1, row.issues),
              Json({{"scenes", Json::array({{{"scene_id", "S1"}}})}}));
    ASSERT_EQ(script_calls.size(), 1u);
    const ScriptCall& c = script_calls[0];
    EXPECT_EQ(c.pid, pid);
    EXPECT_EQ(c.up["outline"], Json({{"premise", "重逢"}}));
    EXPECT_TRUE(c.has_status);
    EXPECT_EQ(c.instruction, row.inst);
    // The whole project template is handed on, including the empty example.
    EXPECT_EQ(c.tmpl, Json({{"requirements", "每场至少三个节拍"}, {"example", ""}}));
  }
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(BuildFirst, ScriptWithoutTheSegmentedGenerationIsAnImportError) {
  try {
    // build() leaves segmented_script unset, so the stage has nothing to write the script with and
    // must say so.
    build("script", {{"outline", Json::object()}})(0, nullptr);
    FAIL() << "no error";
  } catch (const ImportError& e) {
    EXPECT_STREQ(e.what(), "run_script_segmented 未接入");
  }
}

}  // namespace
}  // namespace orvane::stages::testing
