// The language-model tools' arguments, the storyboard split request and reading its reply.
#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

TEST(BuildLlmPrompts, EmptyPromptsTakeTheToolsDefaultsAndTextIsTrimmed) {
  for (const char* id : {"llm_outline", "llm_script", "llm_prompt_overview", "llm_extract"}) {
    SCOPED_TRACE(id);
    // Null, empty text, false, 0 and empty containers all count as no prompt. So does text made
    // only of white space, which includes the ideographic space U+3000 and the no-break space
    // U+00A0.
    for (const Json& empty : {Json(), Json(""), Json(false), Json(0), Json::array(), Json::object(),
                              Json(" \t\n"), Json("\u3000\u00a0 ")}) {
      const LlmRunArgs a = build_llm_prompts(id, {{"custom_prompt", empty}, {"system_prompt", empty}});
      EXPECT_EQ(a.custom_prompt, LLM_DEFAULT_CUSTOM_PROMPTS[id]);
      EXPECT_EQ(a.system_prompt, LLM_DEFAULT_SYSTEM_PROMPTS[id]);
    }
    // Trimming removes the same wide spaces at both ends, for the custom and the system prompt
    // alike.
    const LlmRunArgs a = build_llm_prompts(id, {{"custom_prompt", "\u3000 写一个故事 \n"}, {"system_prompt", " 你是编剧 "}});
    EXPECT_EQ(a.custom_prompt, "写一个故事");
    EXPECT_EQ(a.system_prompt, "你是编剧");
  }
  // Null parameters are accepted and behave like an empty object.
  EXPECT_EQ(build_llm_prompts("llm_script", nullptr).custom_prompt, "请根据上游大纲生成分镜剧本。");
  const std::string overview = LLM_DEFAULT_SYSTEM_PROMPTS["llm_prompt_overview"];
  // Four line breaks mean five lines; the next check takes what follows the last break, so the
  // text must not end in one.
  EXPECT_EQ(std::count(overview.begin(), overview.end(), '\n'), 4);
  EXPECT_EQ(overview.substr(overview.rfind('\n') + 1), "输出结构化文本，便于下游生图/生视频节点直接使用。只输出总纲正文。");
  const std::string extract = LLM_DEFAULT_SYSTEM_PROMPTS["llm_extract"];
  EXPECT_EQ(std::count(extract.begin(), extract.end(), '\n'), 3);
  // 0 counts as empty, but 5 is a value of the wrong kind and raises TypeError. A list with an
  // element fails in the same way, where an empty list took the default.
  EXPECT_THROW(build_llm_prompts("llm_outline", {{"custom_prompt", 5}}), TypeError);
  EXPECT_THROW(build_llm_prompts("llm_outline", {{"system_prompt", Json::array({"a"})}}), TypeError);
}

TEST(BuildLlmPrompts, NumbersAreConvertedAndBroughtIntoRange) {
  struct Row {
    Json max_tokens;
    int64_t want;
  };
  // Values are converted first and then held within 64 to 8192, with 2048 for those that do not
  // convert. So 4096.7 is cut to 4096, true becomes 1 and is raised to 64, and the text "512.5" is
  // no whole number and takes 2048. The digit string too long for 64 bits still counts as a large
  // number and ends at 8192, not at the default.
  const std::vector<Row> tokens = {{10, 64},        {100000, 8192}, {"512", 512}, {" 512 ", 512}, {"512.5", 2048},
                                   {4096.7, 4096},  {nullptr, 2048}, {"abc", 2048}, {-5, 64},     {true, 64},
                                   {"99999999999999999999999", 8192}};
  for (const auto& r : tokens)
    EXPECT_EQ(build_llm_prompts("llm_outline", {{"max_tokens", r.max_tokens}}).max_tokens, r.want) << r.max_tokens.dump();
  EXPECT_EQ(build_llm_prompts("llm_outline", Json::object()).max_tokens, 2048);

  struct Temp {
    Json value;
    double want;
  };
  // The range is 0 to 1 and the fallback 0.8. Text may be any floating-point form, so " 2e-1 "
  // gives 0.2. NaN converts and ends at the upper bound 1.0, not at the fallback, whether it
  // arrives as text or as a number; the infinities go to the bound on their side.
  const std::vector<Temp> temps = {{-0.5, 0.0}, {1.7, 1.0},      {0.35, 0.35},   {nullptr, 0.8}, {"warm", 0.8},
                                   {"0.25", 0.25}, {" 2e-1 ", 0.2}, {"nan", 1.0},  {std::nan(""), 1.0},
                                   {"-inf", 0.0},  {"Infinity", 1.0}, {Json::array(), 0.8}};
  for (const auto& t : temps)
    EXPECT_DOUBLE_EQ(build_llm_prompts("llm_extract", {{"temperature", t.value}}).temperature, t.want) << t.value.dump();
  EXPECT_DOUBLE_EQ(build_llm_prompts("llm_extract", nullptr).temperature, 0.8);
}

TEST(BuildLlmPrompts, ModelKeyIsPassedUnchangedOrNull) {
  // Empty values of several kinds become null, so later code has a single form of "no model
  // chosen" to test for.
  for (const Json& empty : {Json(), Json(""), Json(0), Json(false), Json::array()})
    EXPECT_TRUE(build_llm_prompts("llm_outline", {{"model_key", empty}}).model_key.is_null()) << empty.dump();
  // Unlike the prompts, the key is not trimmed or turned into text: the spaces stay, and 7 remains
  // a number.
  EXPECT_EQ(build_llm_prompts("llm_outline", {{"model_key", " qwen3 "}}).model_key, " qwen3 ");
  EXPECT_EQ(build_llm_prompts("llm_outline", {{"model_key", 7}}).model_key, 7);
  EXPECT_TRUE(build_llm_prompts("llm_outline", Json::object()).model_key.is_null());

  // request() must carry over the converted values and the filled-in default prompt, not the raw
  // parameters.
  const LlmRequest r = build_llm_prompts("llm_script", {{"model_key", "qwen3"}, {"max_tokens", 300}}).request();
  EXPECT_EQ(r.model_key, "qwen3");
  EXPECT_EQ(r.max_tokens, 300);
  EXPECT_EQ(r.custom_prompt, "请根据上游大纲生成分镜剧本。");
}

TEST(BuildLlmPrompts, OtherToolsAreRefused) {
  // Ids are matched exactly, so the upper-case form of a known tool is refused too.
  for (const char* id : {"upscale", "batch_storyboard", "", "LLM_OUTLINE"}) {
    // The exception is caught by hand because its text is checked as well: it ends with the
    // refused id. ADD_FAILURE reports the case where nothing was thrown.
    try {
      build_llm_prompts(id, Json::object());
      ADD_FAILURE() << id;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("非 LLM 工具: ") + id);
    }
  }
}

TEST(StoryboardSplitPrompt, UserPromptHintsAndFixedSettings) {
  // With no parameters the request is still complete: the number of scenes is left to the plot, a
  // scene lasts about 5 seconds, and a stock sentence stands in for the script.
  const LlmRunArgs plain = build_storyboard_split_prompt(nullptr);
  EXPECT_EQ(plain.custom_prompt,
            "请将以下剧本/总纲拆分为连续分镜序列。请根据剧情自然划分分镜数量。每个分镜时长约5秒。\n\n【剧本/总纲内容】\n"
            "请根据上下文生成分镜序列。");
  EXPECT_EQ(plain.system_prompt, STORYBOARD_SPLIT_SYSTEM_PROMPT);
  EXPECT_EQ(plain.max_tokens, 4096);
  EXPECT_DOUBLE_EQ(plain.temperature, 0.7);
  EXPECT_TRUE(plain.model_key.is_null());

  // Count and duration are converted before they enter the sentence: "12" is read as a number and
  // 7.9 is cut to 7. Token limit, temperature and model key are given here to show that this
  // request ignores them and keeps its own settings.
  const LlmRunArgs counted = build_storyboard_split_prompt({{"custom_prompt", "  第一场：雨夜。 "},
                                                          {"storyboard_count", "12"},
                                                          {"duration_per_scene", 7.9},
                                                          {"system_prompt", " 自定义 "},
                                                          {"max_tokens", 100},
                                                          {"temperature", 0.1},
                                                          {"model_key", "m"}});
  EXPECT_EQ(counted.custom_prompt,
            "请将以下剧本/总纲拆分为连续分镜序列。请生成约 12 个分镜。每个分镜时长约7秒。\n\n【剧本/总纲内容】\n第一场：雨夜。");
  EXPECT_EQ(counted.system_prompt, "自定义");
  EXPECT_EQ(counted.max_tokens, 4096);
  EXPECT_DOUBLE_EQ(counted.temperature, 0.7);
  EXPECT_TRUE(counted.model_key.is_null());

  // Only a positive count is written into the request; zero, negative, unreadable and null counts
  // give the same wording as a missing one.
  for (const Json& count : {Json(0), Json(-3), Json("many"), Json(nullptr)})
    EXPECT_NE(build_storyboard_split_prompt({{"storyboard_count", count}}).custom_prompt.find("请根据剧情自然划分分镜数量。"),
              std::string::npos);
  EXPECT_NE(build_storyboard_split_prompt({{"duration_per_scene", "long"}}).custom_prompt.find("时长约5秒"), std::string::npos);
  // The duration has a fallback for text that does not convert but no lower limit, so -2 appears
  // in the sentence as it is.
  EXPECT_NE(build_storyboard_split_prompt({{"duration_per_scene", -2}}).custom_prompt.find("时长约-2秒"), std::string::npos);
}

TEST(StoryboardSplitPrompt, SystemPromptLines) {
  const std::string& p = STORYBOARD_SPLIT_SYSTEM_PROMPT;
  std::vector<std::string> lines;
  size_t at = 0;
  // Each pass stores the text up to the next line break and restarts behind it. The piece after
  // the last break is added once the loop ends, so 25 breaks give 26 lines.
  for (size_t nl; (nl = p.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(p.substr(at, nl - at));
  lines.push_back(p.substr(at));
  // ASSERT stops the test here if the count is wrong, because the fixed indices below would
  // otherwise read past the end.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[1], "请根据用户提供的剧本/提示词总纲，拆分为连续的分镜序列，输出**严格的JSON格式**。");
  EXPECT_EQ(lines[5], "  \"title\": \"作品标题\",");
  EXPECT_EQ(lines[14], "      \"duration\": 5");
  EXPECT_EQ(lines[25], "6. 如果用户指定了分镜数量，尽量贴近该数量；否则根据剧情自然划分（通常5-15个）");
  // The object it describes is itself valid JSON.
  const size_t open = p.find('{'), close = p.rfind('}');
  // The slice runs from the first opening brace to the last closing one, so the prose around the
  // example must contain no braces.
  const Json shape = parse_json(p.substr(open, close - open + 1));
  EXPECT_EQ(shape["storyboards"][0]["duration"], 5);
}

TEST(ParseStoryboards, ThreeAttemptsAndTheirResults) {
  const std::string obj = R"({"title": "雨夜", "storyboards": [{"scene": "街头", "duration": 5}]})";
  struct Case {
    const char* name;
    std::string text;
    Json title;
    size_t boards;
  };
  // The whole text, a fenced block and the span from the first to the last brace can each yield
  // the object. Two bare objects fail because that span covers both and is not valid JSON, while a
  // fenced one among them is found. An object that parses settles the result even with an empty
  // storyboard list, so "A" wins over the later object. A missing title gets a placeholder, but an
  // explicit null stays null; a null title alone therefore does not mean failure.
  const std::vector<Case> cases = {
      {"bare object", "  " + obj + "\n", "雨夜", 1},
      {"fenced json block", "好的：\n```json\n" + obj + "\n```\n以上。", "雨夜", 1},
      {"prose around it", "分镜如下 " + obj + " 完毕", "雨夜", 1},
      {"upper-case fence", "```JSON\n" + obj + "\n```", "雨夜", 1},
      {"two objects outside a fence", obj + "\n" + obj, nullptr, 0},
      {"a fenced one among them", obj + " x " + obj + "\n```json\n{\"title\": \"B\", \"storyboards\": [1, 2]}\n```", "B", 2},
      {"a list with one object", "[" + obj + "]", "雨夜", 1},
      {"a list with two objects", "[" + obj + ", " + obj + "]", nullptr, 0},
      {"no title", R"({"storyboards": [1]})", "未命名", 1},
      {"null title", R"({"title": null, "storyboards": [1]})", nullptr, 1},
      {"no storyboards", R"({"title": "T"})", "T", 0},
      {"empty storyboards end the parse", "```json\n{\"title\": \"A\", \"storyboards\": []}\n``` {\"storyboards\": [1]}", "A", 0},
      {"raw line break inside a string", "{\"title\": \"a\nb\", \"storyboards\": [1]}", nullptr, 0},
      {"white space only", " \n\t ", nullptr, 0},
      {"empty", "", nullptr, 0},
      {"no object", "对不起，我做不到。", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoryboardSplit r = parse_storyboards(c.text);
    EXPECT_EQ(r.title, c.title);
    ASSERT_TRUE(r.storyboards.is_array());
    EXPECT_EQ(r.storyboards.size(), c.boards);
  }
  // Other kinds of storyboards are handed on unexamined.
  EXPECT_EQ(parse_storyboards(R"({"storyboards": {"a": 1}})").storyboards, Json({{"a", 1}}));
  // An object or a string comes back as it was, so callers must check for an array before they go
  // through the storyboards.
  EXPECT_EQ(parse_storyboards(R"({"storyboards": "x"})").storyboards, "x");
}

}  // namespace
}  // namespace orvane::tools
