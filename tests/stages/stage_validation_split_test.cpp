// The model split of over-long action shots: its request, the checks of the reply, and one
// run against the engine stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/errors.h"
#include "base/fs.h"
#include "engine/llm_runner.h"
#include "engine_fixture.h"
#include "stages/parse/json_repair.h"
#include "stages/validation/stage_validation.h"
#include "test_util.h"
#include "validation_support.h"

namespace orvane::stages {
namespace {

using testing_support::ScriptedModel;
using testing_support::slurp;
using testing_support::stage_fixture;

// Tests llm_split_action_shot, which asks a model to cut a long action shot into two or three
// parts and returns them, or an empty optional when the reply is not usable. The first fixture
// uses a scripted model: answers are queued, the split runs, and the recorded requests are
// compared with golden prompt files. The second sends the same request through the engine client
// to a test engine, so the retry can be checked down to the workflow that is posted. Both set a
// debug directory for JSON before a test and unset it afterwards.
const char* const kSystem =
    "你是专业的视频分镜师，擅长把长镜头拆分为多个短镜头，保持动作连贯性和剧情完整性。只输出JSON，不要输出其他内容。";

// The smallest reply that is accepted: ids with the -A and -B suffix and a length for each part.
// The parts add up to 12 s, yet the reply also passes for the 16.5 s shot, so the sum need not
// equal the shot's length.
Json two_parts(const std::string& sid) {
  return Json{{"shots", Json::array({Json{{"shot_id", sid + "-A"}, {"duration_sec", 6}},
                                     Json{{"shot_id", sid + "-B"}, {"duration_sec", 6}}})}};
}

class ModelSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("orvane_split_" + random_hex(6));
    std::filesystem::create_directories(dir_);
    set_debug_json_base(dir_);
  }
  void TearDown() override {
    // The base is unset before the directory is removed, so that the global setting never names a
    // deleted path.
    set_debug_json_base(std::nullopt);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  ScriptedModel model_;
};

TEST_F(ModelSplit, RequestNamesTwoOrThreeIdsAndKeepsNumberForms) {
  const Json shots = stage_fixture("split_shots.json");
  struct Case {
    const char* shot;
    const char* golden;
  };
  for (const Case& c : {Case{"shot_12s", "split_prompt_12s.txt"}, Case{"shot_16_5s", "split_prompt_16_5s.txt"}}) {
    SCOPED_TRACE(c.shot);
    // Calls add up over the loop, so they are cleared for the size check and calls[0] to refer to
    // this case.
    model_.calls.clear();
    model_.answer_json(two_parts("S2-3"));
    const Json shot = shots[c.shot];
    ASSERT_TRUE(llm_split_action_shot(shot, Json::object(), model_.caller()).has_value());
    ASSERT_EQ(model_.calls.size(), 1u);
    const LlmRequest& r = model_.calls[0];
    EXPECT_EQ(r.custom_prompt, slurp(std::string(ORVANE_TEST_DATA) + "/stages/" + c.golden));
    EXPECT_EQ(r.system_prompt, kSystem);
    EXPECT_EQ(r.max_tokens, 2048);
    EXPECT_DOUBLE_EQ(r.temperature, 0.7);
    // The request carries no callbacks, so the split reports neither status nor progress through
    // it.
    EXPECT_FALSE(r.on_status);
    EXPECT_FALSE(r.on_progress);
    EXPECT_EQ(shot, shots[c.shot]) << "the shot is not changed";
  }
  // Exactly 16 s names two ids.
  model_.calls.clear();
  model_.answer_json(two_parts("S9"));
  llm_split_action_shot(Json{{"shot_id", "S9"}, {"duration_sec", 16}}, Json::object(), model_.caller());
  ASSERT_EQ(model_.calls.size(), 1u);
  // 16 s is the upper edge for two ids; a third suffix would break up this exact line.
  EXPECT_NE(model_.calls[0].custom_prompt.find("4. shot_id 用 S9-A, S9-B 后缀\n"), std::string::npos);
  // The shot given has no dialogue key, and the prompt shows it as an empty list.
  EXPECT_NE(model_.calls[0].custom_prompt.find("- dialogue: []\n"), std::string::npos);
}

TEST_F(ModelSplit, ReplyTable) {
  const Json fx = stage_fixture("split_replies.json");
  for (const Json& c : fx["cases"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    model_.answer_json(c["reply"]);
    if (c.contains("raises")) {
      try {
        llm_split_action_shot(fx["shot"], Json::object(), model_.caller());
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        // The table names the error kind as text, so the base class is caught and its kind
        // compared.
        EXPECT_EQ(e.kind(), c["raises"].get<std::string>());
      }
      continue;
    }
    const std::optional<Json> got = llm_split_action_shot(fx["shot"], Json::object(), model_.caller());
    // A null result stands for a reply that was read but turned down: the function returns an
    // empty optional and does not throw. Replies that must throw carry "raises" instead.
    if (c["result"].is_null()) {
      // The streamed message is evaluated only when the check fails, which is when got holds a
      // value, so the dereference is valid there.
      EXPECT_FALSE(got.has_value()) << got->dump();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c["result"]);
    }
  }
}

TEST_F(ModelSplit, UnreadableRepliesAndFailedCallsReachTheCaller) {
  const Json shot = {{"shot_id", "S1"}, {"duration_sec", 12}};
  // Two answers are queued because an unreadable reply is asked for once more. Neither contains
  // JSON, so the second failure ends in the ValueError below.
  model_.answer("好的，我会把镜头拆成两段。");
  model_.answer("第一段是起跑，第二段是落地。");
  try {
    llm_split_action_shot(shot, Json::object(), model_.caller());
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // parser's own message after it open.
    EXPECT_EQ(std::string(e.what()).rfind("[动作镜头拆分] JSON解析失败（重试后仍失败）: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(model_.calls.size(), 2u);

  // An error of the call itself is passed on with its type and is not turned into an empty result.
  model_.fail<RuntimeError>("执行失败: node 4");
  EXPECT_THROW(llm_split_action_shot(shot, Json::object(), model_.caller()), RuntimeError);
}

// The same request through the engine client against the stand-in, over loopback.
class ModelSplitEngine : public testing_support::EngineClientTest {
 protected:
  void SetUp() override {
    set_debug_json_base(dir);
    llm = std::make_unique<engine::LlmRunner>(*client);
    caller = std::make_unique<LlmCaller>(llm->fn());
  }
  // Torn down in the reverse order of SetUp: the caller was built from the runner's function, so
  // it goes before the runner.
  void TearDown() override {
    caller.reset();
    llm.reset();
    set_debug_json_base(std::nullopt);
  }

  std::unique_ptr<engine::LlmRunner> llm;
  std::unique_ptr<LlmCaller> caller;
};

TEST_F(ModelSplitEngine, ProseThenJsonReply) {
  const Json shots = stage_fixture("split_shots.json");
  // The first answer is prose and forces the retry; the second is the JSON that gets used.
  engine->push_llm_answers({"这个镜头可以拆成两段：先交手，再收刀。",
                            dump_stream(Json{{"shots", Json::array({
                                                           {{"shot_id", "S2-3-A"}, {"duration_sec", 6}, {"action", "交手"}},
                                                           {{"shot_id", "S2-3-B"}, {"duration_sec", 6}, {"action", "收刀"}},
                                                       })}})});
  const std::optional<Json> parts = llm_split_action_shot(shots["shot_12s"], Json::object(), *caller);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  // The reply gives only id, length and action. The split adds the continuation mode, puts a
  // lead-in before the second part's action and takes the characters from the original shot.
  EXPECT_EQ((*parts)[0]["continuation_mode"], "anchor");
  EXPECT_EQ((*parts)[1]["action"], "承接上一镜：收刀");
  EXPECT_EQ((*parts)[1]["characters_in_shot"], shots["shot_12s"]["characters_in_shot"]);

  const auto calls = engine->llm_calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string golden = slurp(std::string(ORVANE_TEST_DATA) + "/stages/split_prompt_12s.txt");
  EXPECT_EQ(calls[0].custom_prompt, golden);
  EXPECT_EQ(calls[0].system_prompt, kSystem);
  // The retry repeats the full prompt and system text, each with its JSON reminder at the end, so
  // the model needs nothing from the first exchange.
  EXPECT_EQ(calls[1].custom_prompt, golden + kJsonFormatReminder);
  EXPECT_EQ(calls[1].system_prompt, std::string(kSystem) + kJsonSystemSuffix);
  // Only POST requests to /prompt carry a workflow, so other requests to that path are left out
  // before counting.
  std::vector<Json> workflows;
  for (const auto& r : engine->requests_to("/prompt"))
    if (r.method == "POST") workflows.push_back(r.json()["prompt"]);
  ASSERT_EQ(workflows.size(), 2u);
  EXPECT_EQ(workflows[0]["2"]["inputs"]["max_tokens"], 2048);
  EXPECT_DOUBLE_EQ(workflows[0]["2"]["inputs"]["temperature"].get<double>(), 0.7);
  // The retry runs at 0.4 instead of 0.7, which makes the model vary less from the asked format.
  EXPECT_DOUBLE_EQ(workflows[1]["2"]["inputs"]["temperature"].get<double>(), 0.4);
}

}  // namespace
}  // namespace orvane::stages
