// Characters, storyboard and video prompts: the user's prompt-overview document when it
// holds the stage's part, else the model; the storyboard's unwrapping and repair, and the
// video engine chosen from the characters.
#include <gtest/gtest.h>

#include <functional>

#include "stages/prompts/llm_prompts.h"
#include "stages/validation/stage_validation.h"
#include "attempt_fixture.h"

namespace orvane::stages::testing {
namespace {

using testing_support::LogCapture;
using testing_support::RootLogEntries;

const std::string kInstruction = "镜头更紧凑";
const Json kIssues = {"缺少特写"};
// What the model path puts behind the user prompt: the redo instruction in its frame, then the
// issues of the last attempt. It repeats kInstruction and kIssues as literal text, so a change to
// either must be made here too.
const std::string kExtra =
    "\n\n★★★★★ 用户重做要求（必须完全执行，不得遗漏任何一条）★★★★★\n镜头更紧凑\n"
    "★★★★★ 以上要求必须逐条落实，生成的内容必须完全符合用户要求 ★★★★★"
    "\n\n上次生成存在问题，请修正：缺少特写";

// The beat ids b1 and b2 are also the shot ids below, so script, storyboard and video prompts
// describe the same two shots.
const Json kScript = {{"scenes",
                       {{{"scene_id", "S1"},
                         {"beats",
                          {{{"beat_id", "b1"},
                            {"action", "林夏推门"},
                            {"dialogue", {{{"speaker", "林夏"}, {"line", "你回来了"}}}}},
                           {{"beat_id", "b2"},
                            {"action", "两人对视"},
                            {"dialogue", {{{"speaker", "周远"}, {"line", "嗯"}}}}}}}}}}};
const Json kCharacters = {{"characters", {{{"name", "林夏"}, {"tag", "linxia"}}}}};
const Json kScenes = {{"scenes", {{{"scene_id", "S1"}, {"name", "旧公寓"}}}}};
// Complete shots, with ids, scenes, lengths and timed lines inside the 6 s. They serve both as the
// document's storyboard and as the model's reply.
const Json kShots = {
    {{"shot_id", "b1"},
     {"scene_id", "S1"},
     {"duration_sec", 6},
     {"action", "林夏推门"},
     {"dialogue", {{{"speaker", "林夏"}, {"line", "你回来了"}, {"start_sec", 1}, {"end_sec", 3}}}}},
    {{"shot_id", "b2"},
     {"scene_id", "S1"},
     {"duration_sec", 6},
     {"action", "两人对视"},
     {"dialogue", {{{"speaker", "周远"}, {"line", "嗯"}, {"start_sec", 1}, {"end_sec", 2}}}}}};
const Json kVideoShots = {
    {{"shot_id", "b1"}, {"video_prompt", "林夏推门而入"}, {"duration_sec", 6}},
    {{"shot_id", "b2"}, {"video_prompt", "两人对视"}, {"duration_sec", 6}}};

// What one stage's dual mode needs.
struct DualCase {
  // Part of the expected log prefix and the stage that build() is asked for.
  std::string stage;
  Json up;                  // without meta
  Json hit;                 // a document that holds the stage's part
  Json partial;             // a document whose part is empty
  // This text is both the start of the user's status and, without the leading sign, the start of
  // the log warning. dual_mode cuts the sign off by its length.
  std::string doc_failure;  // "⚠️ " + ... + "解析失败: "
  std::string doc_partial;  // warning record of the partial document
  std::string hit_status;
  std::string hit_record;
  std::string model_status;
  // Builds the expected prompt with the stage's own prompt function, so a case checks which inputs
  // reach it and not its wording.
  std::function<PromptPair(const Json& meta, const Json& up, const Json& tpl)> pair;
  int max_tokens;
  // Queued as the model's answer. Except for the storyboard, which is repaired first, it is also
  // the expected result.
  Json reply;
};

// Runs the stages through build() and compares them with expectations made from the same prompt
// and repair functions. What is tested is the choice of source, the inputs handed over, and the
// statuses and logs.
class BuildSingle : public BuildTest {
 protected:
  // Takes a copy and adds the project's present meta, giving the inputs in the form that the
  // prompt and repair functions expect.
  Json full_up(Json up) {
    up["meta"] = meta();
    return up;
  }
  // Null when the stage has no effective template, which the prompt functions accept in that form.
  Json tpl(const std::string& stage) {
    auto t = store.get_effective_template(pid, stage);
    return t ? *t : Json(nullptr);
  }
  // The storyboard as the real repair leaves it for this up.
  Json repaired(Json storyboard, const Json& up) {
    // The repair changes its argument in place, hence the parameter by value. It gets the scripted
    // model's caller, so a request made by the repair would show up in the call count that
    // dual_mode checks afterwards.
    auto_fix_storyboard(storyboard, full_up(up), model.caller());
    return storyboard;
  }
  // The expected result of the hit and of the model path.
  Json expected_hit(const DualCase& c) {
    if (c.stage == "characters")
      return {{"characters", c.hit["characters"]},
              {"scenes", c.hit["scenes"]},
              {"continuity_rules", c.hit.value("continuity_rules", Json::object())}};
    if (c.stage == "storyboard") return repaired(c.hit["storyboard"], c.up);
    return c.hit["video_prompts"];
  }
  Json expected_model(const DualCase& c) {
    return c.stage == "storyboard" ? repaired(c.reply, c.up) : c.reply;
  }

  // Runs one stage against eight states of the document library. Just the first is a hit. The
  // others must end in a single model call with the same prompt and result, and differ in what is
  // logged and shown to the user.
  void dual_mode(const DualCase& c) {
    RootLogEntries entries;
    const std::string tag = "[stages][" + c.stage + "] ";
    std::string empty;  // the parser's own message for an empty text
    try {
      // The message is taken from the parser itself, so the expected status follows it if its
      // wording changes.
      robust_json_parse("");
    } catch (const std::exception& e) {
      empty = e.what();
    }
    // setup brings the library into the row's state, and model says whether the model is expected
    // to write the stage.
    struct Row {
      const char* name;
      std::function<void()> setup;
      bool model;
      std::vector<std::string> records;  // in order
      std::string doc_status;            // "" when none
    };
    // The rows share one project, so a setup acts on what earlier rows left behind. Those that
    // switch the library with use_library come last, after the rows that need a document to be
    // found. A document whose part is empty is logged but gives the user no status, while one that
    // cannot be read gives both.
    const std::vector<Row> rows = {
        {"document hit",
         [&] { add_document("prompt_overview", c.hit); },
         false,
         {"INFO:stages:" + tag + "提示词总纲资产查询: 存在", "INFO:stages:" + tag + c.hit_record},
         c.hit_status},
        {"partial document",
         [&] { add_document("prompt_overview", c.partial); },
         true,
         {"WARNING:stages:" + tag + c.doc_partial, "INFO:stages:" + tag + "双模式未命中"},
         ""},
        {"empty text",
         [&] { add_custom("prompt_overview", ""); },
         true,
         {"WARNING:stages:" + tag + c.doc_failure.substr(std::string("⚠️ ").size()) + empty +
          "，使用LLM生成..."},
         c.doc_failure + empty + "，使用LLM生成..."},
        {"text without JSON",
         [&] { add_custom("prompt_overview", "只是一段说明文字"); },
         true,
         {"WARNING:stages:" + tag + c.doc_failure.substr(std::string("⚠️ ").size()) +
          "未找到 JSON 边界，使用LLM生成..."},
         c.doc_failure + "未找到 JSON 边界，使用LLM生成..."},
        {"document that is a list",
         [&] {
           // Valid JSON, but a list has no parts to look up. It is reported like a text that
           // cannot be parsed. The error wording is left open, so just the prefix is expected.
           add_document("prompt_overview", Json::array({"甲", "乙"}));
         },
         true,
         {"WARNING:stages:" + tag + c.doc_failure.substr(std::string("⚠️ ").size())},
         c.doc_failure},
        {"no document",
         [&] { use_library(Library::none); },
         true,
         {"INFO:stages:" + tag + "提示词总纲资产查询: 不存在"},
         ""},
        {"lookup raises",
         [&] { use_library(Library::raises); },
         true,
         {"WARNING:stages:" + tag + "查询提示词总纲资产失败: 资产索引损坏"},
         ""},
        {"library not wired",
         [&] { use_library(Library::unwired); },
         true,
         {"WARNING:stages:" + tag + "查询提示词总纲资产失败: get_custom_text_asset 未接入"},
         ""},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(c.stage + ": " + row.name);
      row.setup();
      model.calls.clear();
      statuses.clear();
      LogCapture log;
      // Queued for model rows alone. After a hit an unused reply would stay behind and answer the
      // next row.
      if (row.model) model.answer_json(c.reply);
      auto fn = build(c.stage, c.up, kInstruction);
      // The issues go in together with the instruction, so the prompt must end with both parts of
      // kExtra.
      const Json data = fn(1, kIssues);

      std::vector<std::string> expected_statuses;
      if (!row.doc_status.empty()) expected_statuses.push_back(row.doc_status);
      if (row.model) {
        // For the storyboard this also runs the repair. The call count is checked after it and
        // must still be 1.
        EXPECT_EQ(data, expected_model(c));
        ASSERT_EQ(model.calls.size(), 1u);
        const PromptPair p = c.pair(meta(), full_up(c.up), tpl(c.stage));
        EXPECT_EQ(model.calls[0].custom_prompt, p.user + kExtra);
        EXPECT_EQ(model.calls[0].system_prompt, p.system);
        EXPECT_EQ(model.calls[0].max_tokens, c.max_tokens);
        EXPECT_DOUBLE_EQ(model.calls[0].temperature, 0.7);
        expected_statuses.push_back(c.model_status);
      } else {
        EXPECT_EQ(data, expected_hit(c));
        EXPECT_TRUE(model.calls.empty());
      }
      // A document status is a prefix match: its error text follows.
      const auto own = own_statuses();
      // Stops before the loop when the counts differ, since the loop indexes both lists together.
      ASSERT_EQ(own.size(), expected_statuses.size());
      // rfind with position 0 tests for a prefix.
      for (size_t i = 0; i < own.size(); ++i)
        EXPECT_EQ(own[i].rfind(expected_statuses[i], 0), 0u) << own[i];
      // The records must appear in this order. Other records may stand between them.
      testing_support::expect_in_order(log.text(), row.records);
    }
  }
};

TEST_F(BuildSingle, CharactersDualMode) {
  // The partial document has characters but no scenes: one empty list is enough to leave both to
  // the model. The hit also holds a storyboard, which must not get into the result.
  dual_mode({"characters",
             {{"outline", {{"premise", "重逢"}}}, {"script", kScript}},
             {{"characters", kCharacters["characters"]},
              {"scenes", kScenes["scenes"]},
              {"storyboard", {{"shots", kShots}}},
              {"continuity_rules", {{"axis_rule", "180度"}}}},
             {{"characters", kCharacters["characters"]}, {"scenes", Json::array()}},
             "⚠️ 提示词总纲解析失败: ",
             "总纲中人物或场景为空，回退到LLM生成",
             "📋 检测到提示词总纲，直接使用人物/场景设定...",
             "✅ 双模式命中：使用总纲人物/场景，跳过LLM",
             "📝 使用本地8B简化模式生成人物与场景...",
             [](const Json& meta, const Json& up, const Json& tpl) {
               // The prompt is built from outline and script, so both must be among the stage's
               // inputs.
               return local_characters_scenes_prompt(meta, up["outline"], up["script"], tpl);
             },
             4096,
             {{"continuity_rules", Json::object()},
              {"characters", {{{"name", "林夏"}}}},
              {"scenes", {{{"scene_id", "S1"}}}}}});
}

TEST_F(BuildSingle, StoryboardDualMode) {
  // The hit's storyboard has a note beside its shots, and the expected result is the repair of
  // that whole record, not of the shots alone.
  dual_mode({"storyboard",
             {{"script", kScript}, {"characters", kCharacters}, {"scenes", kScenes}},
             {{"characters", kCharacters["characters"]},
              {"storyboard", {{"shots", kShots}, {"note", "用户的"}}}},
             {{"storyboard", {{"shots", Json::array()}}}},
             "⚠️ 提示词总纲分镜解析失败: ",
             "总纲中分镜为空或无shots，回退到LLM生成",
             "📋 检测到提示词总纲，直接使用分镜表...",
             "✅ 双模式命中：使用总分镜，调用_auto_fix补全字段",
             "🎬 使用本地8B简化模式生成分镜表...",
             [](const Json& meta, const Json& up, const Json& tpl) {
               // 300 is the target that the fixture's meta leads to. A stored target of 120 has
               // its own test below.
               return local_storyboard_prompt(meta, up["script"], up["characters"], up["scenes"],
                                              300, tpl);
             },
             8192,
             {{"shots", kShots}}});
}

TEST_F(BuildSingle, VideoPromptsDualMode) {
  const Json up = {
      {"characters", kCharacters}, {"scenes", kScenes}, {"storyboard", {{"shots", kShots}}}};
  // The partial document has a style but no shots key, which counts as a miss just like an empty
  // list.
  dual_mode({"video_prompts",
             up,
             {{"video_prompts", {{"shots", kVideoShots}, {"style", "冷色调"}}},
              {"storyboard", {{"shots", kShots}}}},
             {{"video_prompts", {{"style", "冷色调"}}}},
             "⚠️ 提示词总纲视频提示词解析失败: ",
             "总纲中视频提示词为空或无shots，回退到LLM生成",
             "📋 检测到提示词总纲，直接使用视频提示词...",
             "✅ 双模式命中：使用总纲视频提示词，跳过LLM",
             "🎨 使用本地8B简化模式生成视频提示词...",
             [](const Json& meta, const Json& up, const Json& tpl) {
               // The engine is h3_ref2va because the inputs hold a character.
               // VideoEngineFollowsTheCharacters covers the other choice.
               return local_video_prompts_prompt(meta, up["storyboard"], up["characters"],
                                                 up["scenes"], 24, "h3_ref2va", tpl);
             },
             8192,
             {{"shots", kVideoShots}}});
}

TEST_F(BuildSingle, CharactersDocumentKeepsOnlyItsThreeParts) {
  RootLogEntries entries;
  LogCapture log;
  const Json named = Json::array({{{"name", "林夏"}, {"role", "主角"}}});
  // Scenes stand before characters here, and there are no continuity rules. The result must still
  // have its own fixed order and an empty record of rules.
  add_document("prompt_overview", Json{{"scenes", kScenes["scenes"]},
                                       {"characters", named},
                                       {"video_prompts", {{"shots", kVideoShots}}}});
  const Json data =
      build("characters", {{"outline", Json::object()}, {"script", kScript}})(0, nullptr);
  // Compares the printed text, so the order of the keys counts too. The role field of the
  // character shows that entries are taken over whole.
  EXPECT_EQ(data.dump(), Json({{"characters", named},
                               {"scenes", kScenes["scenes"]},
                               {"continuity_rules", Json::object()}})
                             .dump());
  EXPECT_TRUE(log.has("[stages][characters] 总纲解析完成: 1人物, 1场景"));
  EXPECT_TRUE(model.calls.empty());
}

// A document part of the wrong shape (characters keyed by name) is not used: the model writes
// the stage, and the status says what was wrong.
TEST_F(BuildSingle, CharactersDocumentOfTheWrongShapeIsLeftForTheModel) {
  RootLogEntries entries;
  LogCapture log;
  add_document("prompt_overview", Json{{"scenes", kScenes["scenes"]}, {"characters", {{"林夏", {{"role", "主角"}}}}}});
  const Json answer = {{"characters", kCharacters["characters"]}, {"scenes", kScenes["scenes"]}};
  model.answer_json(answer);
  const Json data =
      build("characters", {{"outline", Json::object()}, {"script", kScript}})(0, nullptr);
  // The model's answer comes back as it is. Empty continuity rules are added to a document's
  // parts, not to an answer.
  EXPECT_EQ(data, answer);
  // The count is logged before the shape is checked, and characters that are no list count as 0.
  EXPECT_TRUE(log.has("[stages][characters] 总纲解析完成: 0人物, 1场景"));
  EXPECT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(statuses_with("⚠️ 提示词总纲解析失败: 人物与场景不合格：characters（人物）必须是列表").size(), 1u);
}

TEST_F(BuildSingle, CharactersModelPathNeedsOutlineAndScript) {
  try {
    build("characters", {{"outline", Json::object()}})(0, nullptr);
    FAIL() << "no error";
  } catch (const KeyError& e) {
    // The error is the quoted name of the missing key. It comes while the prompt is being put
    // together, so no request is sent.
    EXPECT_STREQ(e.what(), "'script'");
  }
  EXPECT_TRUE(model.calls.empty());
}

// A model answer of valid JSON but the wrong shape fails the attempt with the field named.
TEST_F(BuildSingle, WrongShapedAnswersFailTheAttempt) {
  const Json up_sb = {{"script", kScript}, {"characters", kCharacters}, {"scenes", kScenes}};
  const Json up_vp = {{"storyboard", {{"shots", kShots}}}, {"characters", kCharacters}, {"scenes", kScenes}};
  const Json up_cs = {{"outline", Json::object()}, {"script", kScript}};
  // answer is the raw text of the reply and reason the complete message. In a reason the path
  // counts from 0 and the wording in brackets from 1, so shots.0 is 第 1 项, followed by the kind
  // and value that were found.
  struct Case {
    const char* stage;
    Json up;
    const char* answer;
    const char* reason;
  } cases[] = {
      {"setup", Json::object(), R"({"title": "雨夜", "target_total_sec": "很长"})",
       "立项结果不合格：target_total_sec（目标总时长）必须是数字（当前为文本 很长）"},
      {"outline", Json::object(), R"({"acts": {"act": 1}})", "大纲不合格：acts（分幕）必须是列表（当前为JSON对象 {\"act\": 1}）"},
      {"characters", up_cs, R"({"characters": [["林夏"]], "scenes": []})",
       "人物与场景不合格：characters.0（人物的第 1 项）必须是JSON对象（当前为列表 [\"林夏\"]）"},
      {"storyboard", up_sb, R"({"shots": [{"shot_id": "b1", "duration_sec": true}]})",
       "分镜不合格：shots.0.duration_sec（镜头的第 1 项的时长）必须是数字（当前为布尔值 true）"},
      {"storyboard", up_sb, R"({"shots": [{"shot_id": "b1", "dialogue": "你回来了"}]})",
       "分镜不合格：shots.0.dialogue（镜头的第 1 项的对白）必须是列表（当前为文本 你回来了）"},
      {"video_prompts", up_vp, R"({"shots": [{"shot_id": "b1", "duration_sec": "六秒"}]})",
       "视频提示词不合格：shots.0.duration_sec（镜头的第 1 项的时长）必须是数字（当前为文本 六秒）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + c.answer);
    model.answer(c.answer);
    try {
      // The inputs are complete for the stage in question, so the answer's shape is the one thing
      // that can fail.
      build(c.stage, c.up)(0, nullptr);
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST_F(BuildSingle, StoryboardAnswersAreUnwrapped) {
  RootLogEntries entries;
  const Json up = {{"script", kScript}, {"characters", kCharacters}, {"scenes", kScenes}};
  const Json b1 = kShots[0], b2 = kShots[1];
  struct Row {
    const char* name;
    Json reply;
    Json before_repair;  // null: the attempt fails with TypeError
    // The number of shots in the unwrapped answer before the repair. A null shots value logs 0
    // although the repair then adds shots.
    int64_t logged_shots;
  };
  // A shots key at the top wins, even when empty, and keeps its neighbours. A record under
  // "storyboard" replaces the whole answer. A list found there becomes the shots, and keys beside
  // the wrapper, such as title, are lost.
  const std::vector<Row> rows = {
      {"shots at the top",
       {{"shots", {b1, b2}}, {"storyboard", {b1}}},
       {{"shots", {b1, b2}}, {"storyboard", {b1}}},
       2},
      {"record under storyboard",
       {{"storyboard", {{"shots", {b1}}, {"style", "冷"}}}},
       {{"shots", {b1}}, {"style", "冷"}},
       1},
      {"list under storyboard",
       {{"storyboard", {b1, b2}}, {"title", "x"}},
       {{"shots", {b1, b2}}},
       2},
      {"list two levels down", {{"storyboard", {{"storyboard", {b2}}}}}, {{"shots", {b2}}}, 1},
      {"empty shots beside a list",
       {{"shots", Json::array()}, {"storyboard", {b1}}},
       {{"shots", Json::array()}, {"storyboard", {b1}}},
       0},
      {"neither", {{"title", "x"}}, {{"title", "x"}}, 0},
      {"a list", Json::array({"b1", "b2"}), nullptr, 0},
      // null is no shots: the repair fills them from the script
      {"shots of null", {{"shots", nullptr}}, {{"shots", Json::array()}}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    model.answer_json(row.reply);
    auto fn = build("storyboard", up);
    if (row.before_repair.is_null()) {
      EXPECT_THROW(fn(0, nullptr), TypeError);
      // The TypeError comes before the repair, so its closing record must be missing.
      EXPECT_FALSE(log.has("自动补全完成"));
      continue;
    }
    // The expected side repairs the hand-unwrapped record, so a difference points to the
    // unwrapping.
    EXPECT_EQ(fn(0, nullptr), repaired(row.before_repair, up));
    EXPECT_TRUE(log.has("[stages][storyboard] JSON解析完成，共" + std::to_string(row.logged_shots) +
                        "个镜头，开始自动补全"));
    EXPECT_TRUE(log.has("[stages][storyboard] LLM分镜自动补全完成，修复"));
  }
}

TEST_F(BuildSingle, StoryboardTargetGoesToThePromptAsStored) {
  const Json up = {{"script", kScript}, {"characters", kCharacters}, {"scenes", kScenes}};
  // Stored before the build, and unlike the 300 of the dual-mode case, so a fixed number in the
  // stage would be noticed.
  set_meta({{"target_total_sec", 120}});
  model.answer_json({{"shots", kShots}});
  build("storyboard", up)(0, nullptr);
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(
      model.calls[0].custom_prompt,
      local_storyboard_prompt(meta(), kScript, kCharacters, kScenes, 120, tpl("storyboard")).user);
}

// A storyboard with a shot that is no record never reaches the repair: the document's is left
// for the model, the model's fails the attempt, each naming the shot.
TEST_F(BuildSingle, AShotThatIsNoRecordIsRefusedBeforeTheRepair) {
  RootLogEntries entries;
  const Json up = {{"script", kScript}, {"characters", kCharacters}, {"scenes", kScenes}};
  // The first shot is a valid record and the second is the number 5, so the message must name
  // shots.1 and not just the list.
  const Json broken = {{"shots", {{{"shot_id", "b1"}, {"duration_sec", 6}}, 5}}};
  const std::string reason = "分镜不合格：shots.1（镜头的第 2 项）必须是JSON对象（当前为数字 5）";
  {
    SCOPED_TRACE("document");
    add_document("prompt_overview", Json{{"storyboard", broken}});
    model.answer_json({{"shots", kShots}});
    const Json data = build("storyboard", up)(0, nullptr);
    EXPECT_EQ(data["shots"].size(), kShots.size());
    EXPECT_EQ(model.calls.size(), 1u);
    // The document's error is shown inside the fallback status. From the model the same reason is
    // the whole exception text.
    EXPECT_EQ(statuses_with("⚠️ 提示词总纲分镜解析失败: " + reason + "，使用LLM生成...").size(), 1u);
  }
  {
    SCOPED_TRACE("model");
    // Hides the document of the block before. The model's answer is then the single source, and
    // there is nothing left to fall back on.
    use_library(Library::none);
    model.calls.clear();
    LogCapture log;
    model.answer_json(broken);
    try {
      build("storyboard", up)(0, nullptr);
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), reason);
    }
    // The shorter text matches both the start and the end record of the repair, so this shows that
    // it did not even begin.
    EXPECT_FALSE(log.has("自动补全"));
  }
}

TEST_F(BuildSingle, VideoEngineFollowsTheCharacters) {
  RootLogEntries entries;
  // Has no characters, so a row adds them in its own form or leaves them out.
  const Json base = {{"scenes", kScenes}, {"storyboard", {{"shots", kShots}}}};
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::string engine;  // "": TypeError
  };
  // One character is enough for h3_ref2va. An empty list, a record without the list and absent
  // characters give h3_i2v. An explicit null is not the same as absent and throws.
  const std::vector<Row> rows = {
      {"one character", [](Json& up) { up["characters"] = kCharacters; }, "h3_ref2va"},
      {"empty list",
       [](Json& up) {
         up["characters"] = {{"characters", Json::array()}};
       },
       "h3_i2v"},
      {"no list", [](Json& up) { up["characters"] = Json::object(); }, "h3_i2v"},
      {"absent", [](Json&) {}, "h3_i2v"},
      {"null", [](Json& up) { up["characters"] = nullptr; }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    model.calls.clear();
    LogCapture log;
    Json up = base;
    row.change(up);
    if (row.engine.empty()) {
      EXPECT_THROW(build("video_prompts", up)(0, nullptr), TypeError);
      // The engine is chosen before the request goes out, so the error leaves the model unasked.
      EXPECT_TRUE(model.calls.empty());
      continue;
    }
    model.answer_json({{"shots", kVideoShots}});
    build("video_prompts", up)(0, nullptr);
    EXPECT_TRUE(log.has("[stages][video_prompts] 双模式未命中，使用本地8B简化prompt生成，engine=" +
                        row.engine));
    ASSERT_EQ(model.calls.size(), 1u);
    const Json full = full_up(up);
    // The expected prompt is built with the row's engine, so the choice must reach the prompt and
    // not just the log.
    EXPECT_EQ(
        model.calls[0].custom_prompt,
        local_video_prompts_prompt(meta(), full["storyboard"], full.value("characters", Json()),
                                   full["scenes"], 24, row.engine, tpl("video_prompts"))
            .user);
  }
}

TEST_F(BuildSingle, VideoPromptAnswersLoseOneWrapping) {
  const Json up = {
      {"characters", kCharacters}, {"scenes", kScenes}, {"storyboard", {{"shots", kShots}}}};
  const Json inner = {{"shots", kVideoShots}};
  struct Row {
    const char* name;
    Json reply;
    Json result;  // null: TypeError
  };
  // The wrapper comes off when there are no shots at the top. An answer with neither key passes
  // unchanged. Unlike the storyboard, a list under the wrapper is not turned into shots: it
  // throws, like an answer that is itself a list.
  const std::vector<Row> rows = {
      {"wrapped", {{"video_prompts", inner}}, inner},
      {"both at the top",
       {{"shots", kVideoShots}, {"video_prompts", inner}},
       {{"shots", kVideoShots}, {"video_prompts", inner}}},
      {"no shots", {{"title", "x"}}, {{"title", "x"}}},
      {"a list", Json::array({"b1", "b2"}), nullptr},
      {"wrapping a list", {{"video_prompts", kVideoShots}}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    model.answer_json(row.reply);
    if (row.result.is_null())
      EXPECT_THROW(build("video_prompts", up)(0, nullptr), TypeError);
    else
      EXPECT_EQ(build("video_prompts", up)(0, nullptr), row.result);
  }
}

}  // namespace
}  // namespace orvane::stages::testing
