// The rewrite of asset prompts on a scripted model: the batch, every reply form, skipped
// items, trimmed writes, the prompt and the model key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stage_runner_fixture.h"

namespace orvane::stages {
namespace {

using testing::StageRunTest;

// The project holds two character images and one scene image. The revision asks for
// character_image, so a1 and a2 form the default batch and b1 is there to show that another kind
// stays untouched.
class RevisePrompts : public StageRunTest {
 protected:
  // The model passes alone, over the fixture's model and ports.
  ModelPasses passes{store, model.caller(), ports};
  RevisePrompts() {
    pid = project();
    fakes.add_asset(pid, "a1", "character_image", "generated", {{"prompt", "a girl, red coat"}});
    fakes.add_asset(pid, "a2", "character_image", "confirmed", {{"prompt", "an old man"}});
    fakes.add_asset(pid, "b1", "scene_image", "generated", {{"prompt", "a street"}});
  }
  // Empty ids stand for the whole batch of the kind. The lines are cleared first, so a test sees
  // one run's output, and the result is the number of prompts written.
  int64_t revise(const std::vector<std::string>& ids = {}, const LlmContext& call = {}) {
    lines.clear();
    return passes.revise_asset_prompts_with_instruction(pid, "character_image", "外套改成蓝色", ids,
                                                         [this](const std::string& l) {
                                                           // The model call reports through the same callback.
                                                           // Its lines are dropped so that tests can compare
                                                           // the pass's own status lines exactly.
                                                           if (!testing::is_model_line(l)) lines.push_back(l);
                                                         },
                                                         call);
  }
  // Gives each recorded prompt write as "<id> <prompt>": the 20 characters cut are the port name
  // and its space, so "update_asset_prompt a1 y" becomes "a1 y". Clearing the calls afterwards
  // makes the next use report new writes alone.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& c : fakes.recorded())
      if (c.rfind("update_asset_prompt ", 0) == 0) out.push_back(c.substr(20));
    fakes.calls.clear();
    return out;
  }

  std::string pid;
  std::vector<std::string> lines;
};

TEST_F(RevisePrompts, EveryReplyForm) {
  struct Row {
    const char* name;
    std::string reply;
    std::vector<std::string> writes;  // "<id> <prompt>"
  };
  // The rows share one project, so earlier rows leave their prompts behind; the checks look at the
  // writes of each run, not at the stored state. Unknown ids, another kind, and prompts that are
  // blank or not text are passed over without failing the run. A prompt of ideographic spaces
  // counts as blank.
  const std::vector<Row> rows = {
      {"a list of two", R"([{"asset_id":"a1","new_prompt":"a girl, blue coat"},{"asset_id":"a2","new_prompt":"an old man, blue coat"}])",
       {"a1 a girl, blue coat", "a2 an old man, blue coat"}},
      {"a list of one", R"([{"asset_id":"a2","new_prompt":"x"}])", {"a2 x"}},
      {"the list in prose", "好的，结果如下：\n[{\"asset_id\":\"a1\",\"new_prompt\":\"y\"}, {\"asset_id\":\"a2\",\"new_prompt\":\"z\"}]\n完毕",
       {"a1 y", "a2 z"}},
      {"a map with items", R"({"items":[{"asset_id":"a1","new_prompt":"i"}]})", {"a1 i"}},
      {"empty items, then assets", R"({"items":[],"assets":[{"asset_id":"a2","new_prompt":"j"}]})", {"a2 j"}},
      {"a single item as a map", R"({"asset_id":"a1","new_prompt":"k"})", {"a1 k"}},
      {"empty items, no assets: the map itself, no id", R"({"items":[]})", {}},
      {"items that are a map", R"({"items":{"asset_id":"a1","new_prompt":"m"}})", {}},
      {"skipped items",
       R"([{"asset_id":"b1","new_prompt":"other kind"},{"asset_id":"zz","new_prompt":"unknown"},{"asset_id":"a1","new_prompt":""},
           {"asset_id":"a1","new_prompt":"  　\n"},{"asset_id":"a1","new_prompt":5},{"asset_id":"a1","new_prompt":["p"]},
           {"new_prompt":"no id"},{"asset_id":"a2","new_prompt":"kept"}])",
       {"a2 kept"}},
      {"trimmed", "[{\"asset_id\":\"a1\",\"new_prompt\":\"\\n  a girl, blue coat \\u3000\\n\"}]", {"a1 a girl, blue coat"}},
      {"the same asset twice", R"([{"asset_id":"a1","new_prompt":"first"},{"asset_id":"a1","new_prompt":"second"}])",
       {"a1 first", "a1 second"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    model.answer(row.reply);
    const int64_t n = revise();
    EXPECT_EQ(writes(), row.writes);
    // The count is of writes, not of distinct assets: the row that names a1 twice gives 2. The
    // total in the status lines stays 2 throughout because that is the size of the batch.
    EXPECT_EQ(n, static_cast<int64_t>(row.writes.size()));
    EXPECT_EQ(lines, (std::vector<std::string>{"📝 正在根据您的修改意见调整 2 个资产的提示词...",
                                               "✅ 已根据您的意见调整 " + std::to_string(n) + "/2 个资产的提示词"}));
  }
  // The last row wrote a1 twice in reply order, so the later text wins. The write leaves the
  // asset's state as it was.
  EXPECT_EQ(fakes.asset("a1")["prompt"], "second");
  EXPECT_EQ(fakes.asset("a1")["state"], "generated");
  EXPECT_EQ(fakes.asset("b1")["prompt"], "a street");
}

// An answer that cannot be read as JSON gives the user's reason, not the parser's.
TEST_F(RevisePrompts, UnreadableAnswerGivesTheReasonInChinese) {
  for (const char* reply : {"好的，我会把外套改成蓝色。", "", "抱歉，无法完成。"}) {
    SCOPED_TRACE(reply);
    model.answer(reply);
    // EXPECT_THROW would check the type alone; catching by hand lets the message be read. The
    // failure after the call covers a run that returns normally.
    try {
      revise();
      ADD_FAILURE() << "no failure";
    } catch (const UnreadableAnswer& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("模型的回答无法解析为 JSON"), std::string::npos) << what;
      EXPECT_NE(what.find("请重试"), std::string::npos) << what;
      EXPECT_EQ(what.find("边界"), std::string::npos) << what;
    }
    // The reply is parsed before anything is written, so a failed answer leaves the prompts alone.
    EXPECT_TRUE(writes().empty());
  }
}

TEST_F(RevisePrompts, TheBatch) {
  // Ids of another kind or of nothing: no status, no model call.
  EXPECT_EQ(revise({"b1", "nope"}), 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(model.calls.empty());

  // a1 is of the right kind but not among the requested ids, so the model's change to it is
  // dropped and the count is 1.
  model.answer(R"([{"asset_id":"a1","new_prompt":"outside the batch"},{"asset_id":"a2","new_prompt":"ok"}])");
  EXPECT_EQ(revise({"a2"}), 1);
  EXPECT_EQ(writes(), (std::vector<std::string>{"a2 ok"}));
  ASSERT_EQ(model.calls.size(), 1u);
  const LlmRequest& call = model.calls[0];
  // The whole text is compared, so the count of 1, the order of the keys and the two-space indent
  // are all part of the check. An asset outside the batch must not appear in the list.
  const std::string want =
      "★★★★★ 用户修改意见（必须完全执行，不得遗漏）★★★★★\n外套改成蓝色\n★★★★★ 以上意见必须落实到相关资产的 prompt 中 ★★★★★\n\n"
      "当前资产列表（共 1 个）：\n[\n  {\n    \"asset_id\": \"a2\",\n    \"owner_display\": \"主角a2\",\n    \"kind\": "
      "\"character_image\",\n    \"prompt\": \"an old man\"\n  }\n]\n\n请根据修改意见调整相关资产的 prompt，输出 JSON 数组：\n"
      "[{\"asset_id\":\"xxx\",\"new_prompt\":\"修改后的完整提示词\"}, ...]";
  EXPECT_EQ(call.custom_prompt, want);
  EXPECT_NE(call.system_prompt.find("\n2. 如果用户意见针对特定资产（如\"第二个\"\"角色A\"\"场景2\"），只改对应资产，其余保持原样\n"),
            std::string::npos);
  // Comparing the last position of the rule with the size less its length proves that the system
  // prompt ends with it.
  EXPECT_EQ(call.system_prompt.rfind("6. 不要输出任何解释文字、不要用 markdown 代码块，只输出 JSON 数组"),
            call.system_prompt.size() - std::string("6. 不要输出任何解释文字、不要用 markdown 代码块，只输出 JSON 数组").size());
  EXPECT_EQ(call.max_tokens, 4096);
  EXPECT_DOUBLE_EQ(call.temperature, 0.6);

  // Missing text fields go in as empty texts.
  const std::string bare = project();
  {
    // The asset goes straight into the shared list so that it can lack owner_display and prompt.
    // The inner scope releases the mutex before the pass runs; std::mutex is not recursive, so a
    // port that locks it on this thread could not proceed otherwise.
    std::lock_guard<std::mutex> lock(fakes.mu);
    fakes.assets.push_back({{"pid", bare}, {"asset_id", "x1"}, {"kind", "character_image"}});
  }
  model.answer("[]");
  passes.revise_asset_prompts_with_instruction(bare, "character_image", "改");
  EXPECT_NE(model.calls.back().custom_prompt.find("\"owner_display\": \"\",\n    \"kind\": \"character_image\",\n    \"prompt\": \"\""),
            std::string::npos);
}

// The project's llm_model wins over the key of the run. The run's key serves while the project has
// none, and with an empty project key and no run key the request carries an empty one.
TEST_F(RevisePrompts, ModelKey) {
  model.answer("[]");
  const LlmContext run{std::string("run-key"), {}};
  revise({}, run);
  EXPECT_EQ(model.calls.back().model_key, "run-key");
  store.update_meta(pid, [](Json& m) { m["llm_model"] = "project-key"; });
  model.answer("[]");
  revise({}, run);
  EXPECT_EQ(model.calls.back().model_key, "project-key");
  store.update_meta(pid, [](Json& m) { m["llm_model"] = ""; });
  model.answer("[]");
  revise();
  EXPECT_EQ(model.calls.back().model_key, "");
}

TEST_F(RevisePrompts, FailuresReachTheCaller) {
  // An answer without JSON is caught as UnreadableAnswer in the test above and must be catchable
  // as ValueError as well.
  model.answer("没有JSON");
  EXPECT_THROW(revise(), ValueError);
  // Items are applied one after another with no rollback: a1 is already written when the bare
  // number, which is not a map, ends the run.
  model.answer(R"([{"asset_id":"a1","new_prompt":"written"}, 7])");
  EXPECT_THROW(revise(), AttributeError);
  EXPECT_EQ(fakes.asset("a1")["prompt"], "written");
  // Connection failures are retried, so one is queued for each of the three tries; the last one
  // reaches the caller.
  model.fail<ConnectionError>("断开");
  model.fail<ConnectionError>("断开");
  model.fail<ConnectionError>("断开");
  EXPECT_THROW(revise(), ConnectionError);
}

}  // namespace
}  // namespace orvane::stages
