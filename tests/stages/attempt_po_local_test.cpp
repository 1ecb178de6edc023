// The prompt overview's local path through the real JSON model call over a scripted model:
// the completion of [1/3], the retry of [2/3], the beat coverage, the shot completion and
// merge of [3/3], the whole attempt's record and the continuity rules in the project meta.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "stages/attempt/attempt_detail.h"
#include "attempt_fixture.h"

namespace orvane::stages::testing {
namespace {

using attempt::Call;

// Both lists are non-empty, so as a [1/3] answer this needs no completion. Later tests also pass
// it on as the finished result of [1/3].
const Json kChars = {{"characters", {{{"name", "林夏"}, {"tag", "主角A"}}}},
                     {"scenes", {{{"scene_id", "S1"}, {"name", "旧公寓"}}}}};

// The action text repeats the beat's id, so looking for "K1-1" in a prompt finds either field. A
// test can thus show that a beat was left out of a request altogether.
Json beats_script(const std::vector<std::pair<std::string, std::vector<std::string>>>& scenes) {
  Json out = {{"scenes", Json::array()}};
  for (const auto& [scene, beats] : scenes) {
    Json s = {{"scene_id", scene}, {"location", "旧公寓"}, {"beats", Json::array()}};
    for (const auto& b : beats) s["beats"].push_back({{"beat_id", b}, {"action", "动作" + b}});
    out["scenes"].push_back(s);
  }
  return out;
}

// A shot covers a beat when its shot_id equals the beat_id, so callers pass beat ids here. The
// scene stays S1 even for K1 ids, which the coverage check does not mind. The 6 s differ from the
// 5 s fallback, so a test can tell a copied length from a default one.
Json shots_of(const std::vector<std::string>& ids, const std::string& scene = "S1") {
  Json shots = Json::array();
  for (const auto& id : ids)
    shots.push_back({{"shot_id", id}, {"scene_id", scene}, {"duration_sec", 6},
                     {"dialogue", Json::array()}});
  return shots;
}

// The size is compared first because the subtraction is unsigned: with a tail longer than the text
// it would wrap to a huge offset and compare() would throw.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Calls the steps of the attempt directly instead of through build(). A test runs ctx() first,
// queues the model's replies in the order in which they will be asked for, then hands call() to
// the step.
class OverviewLocal : public BuildTest {
 protected:
  // Fills in a script of one scene and one beat when the test gives none. The context is put in
  // place before the call, which is built from it. A second ctx() in the same test replaces both,
  // so call() then speaks of the new script.
  BuildContext& ctx(Json up = Json::object()) {
    if (!up.contains("script")) up["script"] = beats_script({{"S1", {"S1-1"}}});
    ctx_.emplace(context("prompt_overview", std::move(up), std::string("节奏更快")));
    call_.emplace(Call{*ctx_, "\n\n[附加]", nullptr, {}});
    return *ctx_;
  }
  // Needs an earlier ctx() in the same test, since reading an empty optional is undefined.
  const Call& call() { return *call_; }

  // Declared before call_, so it is destroyed after the call that was built from it.
  std::optional<BuildContext> ctx_;
  std::optional<Call> call_;
};

TEST_F(OverviewLocal, CharactersAndScenesCompletion) {
  ctx();
  // No scenes key at all. It counts as an empty list, so the step asks once more.
  model.answer_json({{"characters", kChars["characters"]}});
  model.answer_json(kChars);
  // A target of 300 s gives the 6144 tokens expected below. The retry lowers the temperature from
  // 0.7 to 0.4.
  const Json got = attempt::overview_characters_scenes(call(), 300);
  EXPECT_EQ(got, kChars);
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].max_tokens, 6144);
  EXPECT_EQ(model.calls[0].temperature, 0.7);
  EXPECT_EQ(model.calls[1].temperature, 0.4);
  EXPECT_EQ(model.calls[1].system_prompt, model.calls[0].system_prompt);
  // The retry sends the first user prompt unchanged with this block behind it. The wording names
  // just the list that was missing, here the scenes, so the text depends on the first answer.
  const std::string block =
      "\n\n★★★ 重要补全要求 ★★★\n你之前的输出中场景（scenes数组为空）！这是不完整的。\n"
      "请重新输出完整的JSON，必须包含非空的characters数组（至少1个主要人物）和scenes数组（至少1个故事场景）。\n"
      "不要省略任何字段，确保JSON格式正确，字段完整。\n";
  EXPECT_EQ(model.calls[1].custom_prompt, model.calls[0].custom_prompt + block);
  // The call's extra text closes the first prompt. In the retry the completion block follows it.
  EXPECT_TRUE(ends_with(model.calls[0].custom_prompt, "\n\n[附加]"));
  EXPECT_EQ(own_statuses(),
            (std::vector<std::string>{
                "📝 [1/3] 生成人物设定与场景提示词（本地8B简化模式）...",
                "⚠️ [1/3] 检测到LLM输出缺失场景（scenes数组为空），降低温度自动补全重试...",
                "✅ [1/3] 完成（0秒，1人物+1场景）"}));
}

TEST_F(OverviewLocal, CharactersAndScenesStillIncomplete) {
  ctx();
  model.answer_json({{"characters", Json::array()}});
  // The retry supplies three scenes but no characters. The error below counts this second answer,
  // 0 and 3, not the first. The entries are plain numbers and still count, so the step looks at
  // the sizes of the lists here, not at their content.
  model.answer_json({{"scenes", {1, 2, 3}}});
  try {
    attempt::overview_characters_scenes(call(), 60);
    // Reached when nothing was thrown. An error of another type passes the catch below and fails
    // the test as well.
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[1/3] LLM输出不完整（0人物+3场景），重试1次后仍失败。\n可能原因：本地LLM显存不足或生成超时。\n"
              "建议操作：1. 检查显存占用；2. 点击「重新生成」再试一次。");
  }
  EXPECT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].max_tokens, 2048);
  // The first answer lacked both lists, one empty and one absent, so the status joins both names
  // with "、".
  EXPECT_EQ(statuses_with("检测到LLM输出缺失"),
            (std::vector<std::string>{"⚠️ [1/3] 检测到LLM输出缺失人物（characters数组为空）、场景（scenes数组为空）"
                                      "，降低温度自动补全重试..."}));
}

TEST_F(OverviewLocal, FailedCompletionCarriesItsCause) {
  ctx();
  model.answer_json(Json::object());
  // Two texts without JSON are queued, so a repeated request within the completion would meet no
  // JSON either.
  model.answer("不是JSON");
  model.answer("还是不是");
  try {
    attempt::overview_characters_scenes(call(), 300);
    FAIL();
  } catch (const RuntimeError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("[1/3] 补全重试失败: [1/3]补全 JSON解析失败", 0), 0u) << text;
    EXPECT_TRUE(ends_with(text, "，请点击「重新生成」再试"));
    // The RuntimeError must carry the parser's ValueError nested inside it. Without a nested
    // exception rethrow_if_nested does nothing, and this check fails.
    EXPECT_THROW(std::rethrow_if_nested(e), ValueError);
  }
}

// An empty shots list is asked for once more. The first half recovers on the retry, the second
// half fails twice on the same context.
TEST_F(OverviewLocal, StoryboardEmptyThenFull) {
  ctx();
  model.answer_json({{"storyboard", Json::array()}});
  model.answer_json({{"storyboard", {{"shots", shots_of({"S1-1"})}}}});
  // An out-parameter: the step must overwrite the -1 with its start time, which the check for a
  // positive value shows.
  double t0 = -1;
  const Json sb = attempt::overview_storyboard(call(), kChars, 60, t0);
  // The reply had the shots under "storyboard". The result has lost that wrapping.
  EXPECT_EQ(sb, (Json{{"shots", shots_of({"S1-1"})}}));
  EXPECT_GT(t0, 0);
  ASSERT_EQ(model.calls.size(), 2u);
  // The retry repeats the request. Just the text after the last newline is left out of the
  // comparison, so a difference there is allowed.
  EXPECT_EQ(request_text(model.calls[0]).substr(0, request_text(model.calls[0]).rfind('\n')),
            request_text(model.calls[1]).substr(0, request_text(model.calls[1]).rfind('\n')));
  EXPECT_EQ(model.calls[0].max_tokens, 9000);
  EXPECT_EQ(model.calls[1].max_tokens, 9000);
  EXPECT_EQ(model.calls[1].temperature, 0.4);
  EXPECT_EQ(statuses_with("[2/3]").size(), 2u);

  model.answer_json({{"shots", Json::array()}});
  // A null shots value counts as empty, like the empty list before it.
  model.answer_json({{"shots", nullptr}});
  // The inner catch checks the exact text and throws again, so the outer macro can check the type
  // too.
  EXPECT_THROW(
      {
        try {
          attempt::overview_storyboard(call(), kChars, 60, t0);
        } catch (const RuntimeError& e) {
          EXPECT_EQ(std::string(e.what()),
                    "[2/3] LLM输出分镜表shots为空，重试1次后仍失败。\n可能原因：本地LLM输出截断或显存不足。\n"
                    "建议操作：点击「重新生成」再试一次。");
          throw;
        }
      },
      RuntimeError);
  // The call list was not cleared, so the two calls of the first half are included.
  EXPECT_EQ(model.calls.size(), 4u);
}

TEST_F(OverviewLocal, BeatCoverageAsksOnlyForMissingBeats) {
  // The storyboard below has shots for K1-1 and K2-1, which leaves K1-2 as the one beat without a
  // shot.
  ctx({{"script", beats_script({{"K1", {"K1-1", "K1-2"}}, {"K2", {"K2-1"}}})}});
  Json sb = {{"shots", shots_of({"K1-1", "K2-1"})}};
  // One new shot and a repeat of K1-1, which is dropped.
  model.answer_json({{"storyboard", shots_of({"K1-2", "K1-1"})}});
  attempt::overview_cover_beats(call(), kChars, sb);
  ASSERT_EQ(model.calls.size(), 1u);
  const LlmRequest& r = model.calls[0];
  EXPECT_EQ(r.max_tokens, 4096);
  EXPECT_EQ(r.temperature, 0.7);
  EXPECT_NE(r.custom_prompt.find("K1-2"), std::string::npos);
  EXPECT_NE(r.custom_prompt.find("旧公寓"), std::string::npos);
  // Covered beats are left out of the request, and scene K2, which has nothing missing, does not
  // appear in it.
  EXPECT_EQ(r.custom_prompt.find("K1-1"), std::string::npos);
  EXPECT_EQ(r.custom_prompt.find("K2"), std::string::npos);
  std::vector<std::string> ids;
  for (const Json& s : sb["shots"]) ids.push_back(s["shot_id"]);
  // The new shot goes to the end and is not sorted into script order. Two shots were there and one
  // was added, hence the total of 3 in the status.
  EXPECT_EQ(ids, (std::vector<std::string>{"K1-1", "K2-1", "K1-2"}));
  EXPECT_EQ(own_statuses(), (std::vector<std::string>{
                                "⚠️ [2/3] 缺少 1 个beat，补全中: ['K1-2']",
                                "✅ [2/3] 补全 1 个shot，共 3 个"}));

  // Covered: no call. A list reply fails the completion and keeps the storyboard.
  statuses.clear();
  // The first run extended sb in place, so the same storyboard now covers the whole script.
  attempt::overview_cover_beats(call(), kChars, sb);
  EXPECT_EQ(model.calls.size(), 1u);
  Json short_sb = {{"shots", shots_of({"K1-1"})}};
  model.answer("[1, 2]");
  // K1-2 and K2-1 are missing here. The reply is valid JSON but a list, and the step reports this
  // in a status instead of throwing, so the attempt goes on with the single shot.
  attempt::overview_cover_beats(call(), kChars, short_sb);
  EXPECT_EQ(short_sb["shots"].size(), 1u);
  ASSERT_EQ(statuses_with("补全失败").size(), 1u);
  EXPECT_NE(statuses_with("补全失败")[0].find("，使用已有 1 个shot继续"), std::string::npos);

  // A text id and a number never match.
  ctx({{"script", {{"scenes", {{{"scene_id", "S1"}, {"beats", {{{"beat_id", 1}}}}}}}}}});
  // The beat's id is the number 1 and the shot's id is the text "1", so the beat counts as
  // missing. The status prints it as [1] without quotes, unlike ['K1-2'] above.
  Json numbered = {{"shots", {{{"shot_id", "1"}}}}};
  model.answer_json({{"shots", Json::array()}});
  statuses.clear();
  attempt::overview_cover_beats(call(), kChars, numbered);
  EXPECT_EQ(statuses_with("缺少"), (std::vector<std::string>{"⚠️ [2/3] 缺少 1 个beat，补全中: [1]"}));
  // A shot_id that is itself a list cannot serve as an id. This TypeError leaves the function,
  // whereas a bad reply ends in a status.
  Json bad = {{"shots", {{{"shot_id", {"S1"}}}}}};
  EXPECT_THROW(attempt::overview_cover_beats(call(), kChars, bad), TypeError);
}

// The first reply lacks S1-4 and S1-5 and adds X9, which the storyboard does not know. The second
// reply fills the gap and repeats S1-3, which is dropped.
TEST_F(OverviewLocal, VideoPromptsCompletionAndMerge) {
  ctx();
  Json sb = {{"shots", shots_of({"S1-1", "S1-2", "S1-3", "S1-4", "S1-5"})}};
  // This length and the dialogue exist in the storyboard alone, while the replies say 6 s and no
  // dialogue. The merged shot therefore shows which side it took them from.
  sb["shots"][3]["duration_sec"] = 7.2;
  sb["shots"][3]["dialogue"] = {{{"speaker", "林夏"}, {"line", "走吧"}, {"start_sec", 1}, {"end_sec", 3}}};
  Json answer = {{"video_prompts", {{"shots", shots_of({"S1-1", "S1-2", "S1-3", "X9"})}}}};
  model.answer_json(answer);
  model.answer_json({{"shots", shots_of({"S1-3", "S1-4", "S1-5"})}});
  const Json vp = attempt::overview_video_prompts(call(), kChars, sb, 12288);
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].max_tokens, 12288);
  EXPECT_EQ(model.calls[1].max_tokens, 4096);
  EXPECT_EQ(model.calls[1].temperature, 0.8);
  EXPECT_EQ(model.calls[1].custom_prompt.find("S1-3"), std::string::npos);
  EXPECT_NE(model.calls[1].custom_prompt.find("S1-5"), std::string::npos);
  std::vector<std::string> ids;
  for (const Json& s : vp["shots"]) ids.push_back(s["shot_id"]);
  // Shots keep the order of the first reply, X9 included, and the completed ones follow: 4 + 2 =
  // 6, as the status says.
  EXPECT_EQ(ids, (std::vector<std::string>{"S1-1", "S1-2", "S1-3", "X9", "S1-4", "S1-5"}));
  // Index 4 is S1-4. Its reply said 6, but length and dialogue come from the storyboard, the
  // dialogue under the name dialogue_in_video.
  EXPECT_EQ(vp["shots"][4]["duration_sec"], Json(7.2));
  EXPECT_EQ(vp["shots"][4]["dialogue_in_video"], sb["shots"][3]["dialogue"]);
  // Index 3 is X9. With no storyboard shot to copy from, it gets 5 s and no dialogue, although the
  // reply gave it 6.
  EXPECT_EQ(vp["shots"][3]["duration_sec"], Json(5));
  EXPECT_EQ(vp["shots"][3]["dialogue_in_video"], Json::array());
  EXPECT_EQ(statuses_with("缺少"),
            (std::vector<std::string>{"⚠️ [3/3] 缺少 2 个镜头，补全中: S1-4、S1-5"}));
  EXPECT_EQ(statuses_with("✅ [3/3] 补全"),
            (std::vector<std::string>{"✅ [3/3] 补全 2 个shot，共 6 个"}));

  // A completion that is no JSON: the failure status, the answered shots still merged.
  statuses.clear();
  model.answer_json(answer);
  model.answer("抱歉");
  const Json partial = attempt::overview_video_prompts(call(), Json::object(), sb, 8192);
  // Index 2 is the first request of this second run, as the earlier calls were kept. Without
  // characters the prompt names the engine h3_i2v.
  EXPECT_NE(model.calls[2].custom_prompt.find("h3_i2v"), std::string::npos);
  ASSERT_EQ(partial["shots"].size(), 4u);
  EXPECT_EQ(partial["shots"][0]["duration_sec"], Json(6));
  ASSERT_EQ(statuses_with("补全失败").size(), 1u);
  EXPECT_NE(statuses_with("补全失败")[0].find("，使用已有 4 个shot继续"), std::string::npos);
}

// Another thread writes stage statuses of the same project while the attempt saves its rules to
// the project meta. Neither write may undo the other.
TEST_F(OverviewLocal, WholeAttemptAndContinuityRules) {
  store.set_stage_status(pid, "outline", "confirmed");
  // 18 s is what three shots of 6 s add up to, so the lengths need no correction. The old rules
  // are there to show that the new ones replace them.
  set_meta({{"target_total_sec", 18}, {"continuity_rules", {{"old", true}}}});
  ctx({{"script", beats_script({{"S1", {"S1-1", "S1-2", "S1-3"}}})}});
  Json chars = kChars;
  chars["continuity_rules"] = {{"character_consistency", "strict"}};
  model.answer_json(chars);
  model.answer_json({{"shots", shots_of({"S1-1", "S1-2", "S1-3"})}});
  model.answer_json({{"shots", shots_of({"S1-1", "S1-2", "S1-3"})}});

  std::atomic<bool> done{false}, started{false};
  std::thread other([&] {
    // The bound of 2000 rounds ends the writer even if done were not set.
    for (int i = 0; !done && i < 2000; ++i) {
      store.set_stage_status(pid, "script", "generating");
      // Set after the first write, so the wait below ends with a status already stored.
      started = true;
    }
  });
  // the build runs while the other writer is under way, not before it has begun
  while (!started) std::this_thread::yield();
  Json record;
  try {
    record = attempt::build_prompt_overview(call());
  } catch (...) {
    // The thread must be joined before the exception goes on. Destroying a std::thread that is
    // still joinable ends the process.
    done = true;
    other.join();
    throw;
  }
  done = true;
  other.join();

  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // Collected by iteration, so this fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"characters", "scenes", "storyboard", "video_prompts",
                                            "continuity_rules"}));
  EXPECT_EQ(record["continuity_rules"], chars["continuity_rules"]);
  EXPECT_EQ(record["video_prompts"]["shots"][0]["duration_sec"], Json(6));
  // The stored rules equal the new ones exactly. The old key is gone, so the rules were replaced
  // and not merged.
  EXPECT_EQ(meta()["continuity_rules"], chars["continuity_rules"]);
  // The other thread's status and the one set before the build both survived the saving of the
  // rules.
  EXPECT_EQ(store.stage_status(pid, "script"), "generating");
  EXPECT_EQ(store.stage_status(pid, "outline"), "confirmed");
  EXPECT_EQ(statuses_with("连贯性规则已保存").size(), 1u);
  // One call per step, as the three replies were complete. The document library was asked once,
  // before the model was used.
  EXPECT_EQ(model.calls.size(), 3u);
  EXPECT_EQ(lookups, (std::vector<std::string>{pid + " prompt_overview"}));
}

// What a model writes for "nothing" reads as the empty value of its kind: the whole attempt
// gives the record that the answer holding that empty value gives (a zero length: 5 s), and a
// timeline of texts is passed over as its split passes it.
TEST_F(OverviewLocal, EmptyValuesInTheAnswersReadAsEmpty) {
  set_meta({{"target_total_sec", 6}});
  const Json up = {{"script", beats_script({{"S1", {"S1-1"}}})}};
  Json clip = shots_of({"S1-1"});
  clip[0]["video_prompt"] = "林夏推门";
  // The replies of [1/3], [2/3] and [3/3] in order, so that Case::step is also the index here.
  const std::vector<Json> clean = {kChars, {{"shots", shots_of({"S1-1"})}}, {{"shots", clip}}};
  struct Case {
    const char* name;
    size_t step;  // [1/3], [2/3] or [3/3]
    std::string key;
    Json given, read_as;
  } cases[] = {
      {"continuity rules", 0, "continuity_rules", "", Json::object()},
      {"dialogue", 1, "dialogue", "", Json::array()},
      {"dialogue of null", 1, "dialogue", nullptr, Json::array()},
      {"length", 1, "duration_sec", 0, 5},
      {"timeline", 2, "timeline", "", Json::array()},
      {"timeline of texts", 2, "timeline", Json::array({"0-3秒 推门", "3-6秒 回头"}),
       Json::array({"0-3秒 推门", "3-6秒 回头"})},
  };
  // Runs a whole attempt through the build. The calls are cleared first, so the count checked
  // later belongs to one run.
  auto attempt = [&](const std::vector<Json>& answers) {
    model.calls.clear();
    for (const Json& a : answers) model.answer_json(a);
    return build("prompt_overview", up)(0, nullptr);
  };
  // Changes one field in a copy of the clean replies: at the top of the [1/3] answer, or in the
  // first shot of the other two.
  auto with = [&](size_t step, const std::string& key, const Json& v) {
    std::vector<Json> answers = clean;
    if (step == 0) answers[0][key] = v;
    else answers[step]["shots"][0][key] = v;
    return answers;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json got, want;
    ASSERT_NO_THROW(got = attempt(with(c.step, c.key, c.given)));
    ASSERT_NO_THROW(want = attempt(with(c.step, c.key, c.read_as)));
    // The result for the given value is compared with that for its empty value, so the expected
    // record need not be spelled out per case.
    EXPECT_EQ(got, want);
    EXPECT_EQ(model.calls.size(), 3u);
  }
}

TEST_F(OverviewLocal, FailingMetaWriteKeepsTheRules) {
  ctx();
  // A meta record that cannot be written: its folder refuses writes.
  testing_support::ReadOnlyFolder read_only(store.project_dir(pid));
  if (!read_only.refuses()) GTEST_SKIP() << "this file system lets every write through";
  Json chars = kChars;
  chars["continuity_rules"] = {{"axis_rule", "180_degree"}};
  testing_support::LogCapture capture;
  // Called directly with finished parts, so no model reply is needed to reach the saving of the
  // rules.
  const Json record = attempt::overview_result(call(), chars, Json{{"shots", Json::array()}},
                                             Json{{"shots", Json::array()}});
  read_only.release();
  // The failed write costs the stored copy, not the result: the record still holds the rules, one
  // log entry names the failure and no status claims a save.
  EXPECT_EQ(record["continuity_rules"], chars["continuity_rules"]);
  EXPECT_EQ(capture.with("[stages] 自动模式保存 continuity_rules 失败: ").size(), 1u);
  EXPECT_TRUE(statuses_with("已保存到项目元数据").empty());

  // Rules that are empty or no record: neither stored nor returned.
  for (const Json& cr : {Json::object(), Json("strict")}) {
    Json c = kChars;
    c["continuity_rules"] = cr;
    const Json r = attempt::overview_result(call(), c, Json::object(), Json::object());
    EXPECT_FALSE(r.contains("continuity_rules"));
    // The four are characters, scenes, storyboard and video_prompts. Rules that do not count leave
    // out their key altogether.
    EXPECT_EQ(r.size(), 4u);
  }
}

TEST_F(OverviewLocal, DocumentGoesToTheDocumentPath) {
  ctx();
  add_document("prompt_overview", {{"characters", Json::array()}});
  try {
    attempt::build_prompt_overview(call());
  } catch (const std::exception&) {
    // what the document path makes of this document is its own tests' concern
  }
  EXPECT_EQ(statuses_with("📋 检测到自定义提示词总纲资产").size(), 1u);
  // With a document the three local steps do not start.
  EXPECT_TRUE(statuses_with("[1/3]").empty());

  // A failing lookup is no document: the local path starts.
  use_library(Library::raises);
  model.answer("不是JSON");
  model.answer("不是JSON");
  // Text without JSON in the first request of [1/3] comes out as a plain ValueError. The
  // RuntimeError around it belongs to the completion request.
  EXPECT_THROW(attempt::build_prompt_overview(call()), ValueError);
  // The statuses were not cleared, so the single start line covers both runs and belongs to the
  // second.
  EXPECT_EQ(statuses_with("📝 [1/3]").size(), 1u);
}

}  // namespace
}  // namespace orvane::stages::testing
