// Storyboard, video-prompt and H3 enhancer builders: the numbers and fragments the model
// and the stages rely on, section order, and what the inputs change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/errors.h"
#include "stages/llm_prompts.h"

namespace orvane {
namespace {

// Pins the text of the prompt builders through fragments rather than whole strings. Small helpers
// search a prompt for parts, count them or demand them in order, and shared script, character,
// scene and storyboard values feed the builders. The tests take the user and system text a builder
// returns and compare it with expected fragments, or with the result of a second call whose inputs
// differ. Such pairs show which inputs leave the text alone and where a template is added.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts occurrences that do not overlap, since the search resumes behind each match. The part
// must not be empty: the position would then never advance and the loop would not end.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// Each search starts behind the end of the previous match, so the parts must follow one another
// without overlapping, and a repeated fragment needs a second occurrence. ASSERT_NE needs a
// function returning void and leaves just this helper on failure; the calling test goes on.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    const size_t found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p;
    at = found + p.size();
  }
}

// The size test comes first because the unsigned subtraction would wrap for a tail longer than the
// text.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Passed as the last argument of a builder to switch the template block on; kTemplateTail is the
// line the user text must then end with.
const Json kTemplate = {{"requirements", "规则一"}, {"example", "示例一"}};
const std::string kTemplateTail = "请严格按照上述模板的要求和示例格式生成内容，不得偏离模板规范。\n";

// Builds a script from pairs of scene id and beat ids. {{"S1", {"S1-1", "S1-2"}}} gives one scene
// with two beats, which share the same action and have no dialogue or narration.
Json script_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& scenes) {
  Json s = {{"scenes", Json::array()}};
  for (const auto& [id, beats] : scenes) {
    Json sc = {{"scene_id", id}, {"beats", Json::array()}};
    for (const auto& b : beats)
      sc["beats"].push_back({{"beat_id", b}, {"action", "动作"}, {"dialogue", Json::array()},
                             {"narration", ""}});
    s["scenes"].push_back(sc);
  }
  return s;
}

const Json kCharacters = {{"characters",
                           {{{"name", "林晚"}, {"tag", "主角A"}, {"appearance", "红衣"}},
                            {{"name", "陈默"}, {"tag", "配角A"}, {"appearance", "黑西装"}}}}};
const Json kScenes = {{"scenes", {{{"scene_id", "S1"}, {"name", "便利店"}, {"tag", "场景A"}}}}};

// ---------------------------------------------------------------- local storyboard

TEST(LocalStoryboardPromptTest, SectionsTargetAndSkeleton) {
  const Json script = script_of({{"S1", {"S1-1", "S1-2"}}});
  // The second character has no tag on purpose: the expected text below carries it with a null
  // tag, not without the key.
  const Json chars = {{"characters", {{{"name", "林晚"}, {"tag", "主角A"}}, {{"name", "路人"}}}}};
  auto [u, s] = local_storyboard_prompt(Json::object(), script, chars, Json::object(), 300);
  // Compared as a whole, so the system text may hold nothing beyond the base and this stage line.
  EXPECT_EQ(s, std::string(LOCAL_BASE_SYS) +
                   "\n本阶段：把剧本拆分成简单的分镜表，每个beat对应一个镜头。");
  expect_in_order(u, {"请根据剧本，把每个beat拆分成一个镜头。\n\n剧本：\n" + _dump(script),
                      "\n\n人物：\n" + _dump(Json::array({{{"name", "林晚"}, {"tag", "主角A"}},
                                                           {{"name", "路人"}, {"tag", nullptr}}})),
                      "\n\n目标总时长：300 秒\n\n要求：\n1. 剧本中每个beat对应一个shot",
                      "   - duration_sec: 固定填6秒（5-8秒之间即可）",
                      "输出JSON格式（只输出JSON，顶层只有shots数组）："});
  // Checks that without a template the JSON skeleton is the last thing in the prompt.
  EXPECT_TRUE(ends_with(u, "\"dialogue\": [], \"narration\": \"\"}\n  ]\n}\n"));
  EXPECT_TRUE(has(u, "{\"shot_id\": \"\", \"scene_id\": \"\", \"duration_sec\": 6, \"shot_type\": "
                     "\"中景\", \"camera\": \"固定镜头\", \"action\": \"\""));
}

TEST(LocalStoryboardPromptTest, MetaAndScenesChangeNothingTargetAsGiven) {
  const Json script = script_of({{"S1", {"S1-1"}}});
  auto a = local_storyboard_prompt(Json::object(), script, kCharacters, Json::object(), 90.5);
  // The same call with meta and scenes filled in; equal texts show that this builder uses neither
  // of them.
  auto b = local_storyboard_prompt({{"art_style", "anime"}, {"idea", "x"}}, script, kCharacters,
                                   kScenes, 90.5);
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.system, b.system);
  // The target is printed as given, so 90.5 keeps its fraction while the 300 of the test above
  // shows no decimal point.
  EXPECT_TRUE(has(a.user, "目标总时长：90.5 秒"));
  // An empty character list keeps its heading and prints [], so the section does not vanish.
  auto empty = local_storyboard_prompt(Json::object(), script, {{"characters", Json::array()}},
                                       Json::object(), 300);
  EXPECT_TRUE(has(empty.user, "\n\n人物：\n[]\n\n目标总时长："));
  auto t = local_storyboard_prompt(Json::object(), script, kCharacters, Json::object(), 90.5,
                                   kTemplate);
  EXPECT_TRUE(ends_with(t.user, kTemplateTail));
  // A position of 0 means the prompt without a template is an unchanged prefix of the one with it.
  EXPECT_EQ(t.user.find(a.user), 0u);
}

// ---------------------------------------------------------------- local video prompts

const Json kStoryboard = {{"shots",
                           {{{"shot_id", "S1-1"}, {"scene_id", "S1"}, {"duration_sec", 6}},
                            {{"shot_id", "S1-2"}, {"scene_id", "S1"}, {"duration_sec", 8}}}}};

TEST(LocalVideoPromptsPromptTest, SixSegmentFormForRef2va) {
  const Json meta = {{"art_style", "anime"}};
  const std::string art = get_art_style_prompt("anime");
  // With an empty style the fragments built from art below would prove little, so the test stops
  // here.
  ASSERT_FALSE(art.empty());
  // No engine is passed, so this also pins h3_ref2va as the default.
  auto [u, s] = local_video_prompts_prompt(meta, kStoryboard, kCharacters, kScenes);
  EXPECT_EQ(s, std::string(LOCAL_BASE_SYS) +
                   "\n本阶段：为每个分镜镜头生成符合要求的视频提示词，必须包含所有必填字段。");
  // The order runs from the storyboard through rules 1 to 12 to the sample JSON. The section names
  // occur twice: first in the layout with real line breaks, then inside the sample's video_prompt
  // string, where the prompt holds a backslash and an n, hence the doubled backslashes.
  expect_in_order(u, {"分镜表：\n" + _dump(kStoryboard), "角色列表：\n",
                      "★★★ 必填字段要求（缺一个都会失败）：", "1. shot_id：和分镜完全一致",
                      "2. duration_sec：和分镜完全一致", "3. h3_engine：\"h3_ref2va\"",
                      "4. shot_mode：", "5. continuation_mode：固定填 \"anchor\"（独立镜头，不依赖前序镜头尾帧，避免级联失败）",
                      "6. dialogue_in_video：", "7. ★★★ video_prompt：必须按 MiniMax H3 官方 Ref2VA 6段式自然语言字符串格式输出 ★★★",
                      "subject_definitions:\n", "summary:\n[reference generation + audio reference]",
                      "retention_analysis:\n", "detailed_description:\nThe target video is in a " + art +
                          " style, 8k uhd, highly detailed, cinematic film grain. [Shot 1]",
                      "overall_soundscape:\n", "non_diegetic_music:\n", "★★★ 关键铁律 ★★★",
                      "8. overall_soundscape：", "9. non_diegetic_music：", "10. picture_refs：",
                      "11. speaker_ids：", "12. image_prompt：简单写\"" + art +
                          ", 动作描述, no text, no watermark, no subtitles\"",
                      "\"shot_id\": \"S1-1\"", "\"shot_mode\": \"cut\"",
                      "\"continuation_mode\": \"anchor\"", "\"h3_engine\": \"h3_ref2va\"",
                      "\"duration_sec\": 6", "\"image_prompt\": \"" + art +
                          ", simple action description, no text, no watermark, no subtitles\"",
                      "\"video_prompt\": \"subject_definitions:\\n", "\\n\\nsummary:\\n",
                      "\\n\\nretention_analysis:\\n", "\\n\\ndetailed_description:\\nThe target video is in a " + art,
                      "At 1.0-3.0 seconds", "\\n\\noverall_soundscape:\\n", "\\n\\nnon_diegetic_music:\\nN/A\"",
                      "\"dialogue_in_video\": [{\"speaker\": \"角色名\", \"line\": \"纯台词内容\", \"start_sec\": 1.0, \"end_sec\": 3.0}]",
                      "\"overall_soundscape\":", "\"non_diegetic_music\": \"N/A\"",
                      "\"picture_refs\": \"<Picture 1>=场景图 | <Picture 2>=角色立绘\"",
                      "\"speaker_ids\": \"(S1)=角色名\""});
  EXPECT_TRUE(has(u, "<Audio 1> is the voice timbre reference for <Subject 1>, providing vocal "
                     "characteristics for dialogue."));
  EXPECT_TRUE(has(u, "<Audio 1>: reference - voice timbre only, not copying original words."));
  EXPECT_TRUE(has(u, "[Shot 2] At 00:03.500"));
  EXPECT_TRUE(ends_with(u, "    }\n  ]\n}\n"));
}

TEST(LocalVideoPromptsPromptTest, NaturalFormForOtherEnginesEngineWrittenAsGiven) {
  // The engine name is copied into both the rule and the sample, and for these three the
  // six-segment form must be absent.
  for (const std::string engine : {"h3_i2v", "h3_t2va", "ltx"}) {
    auto [u, s] = local_video_prompts_prompt({{"art_style", "anime"}}, kStoryboard, kCharacters,
                                             kScenes, nullptr, engine);
    EXPECT_TRUE(has(u, "3. h3_engine：\"" + engine + "\"\n")) << engine;
    EXPECT_TRUE(has(u, "\"h3_engine\": \"" + engine + "\"")) << engine;
    EXPECT_TRUE(has(u, "7. video_prompt：画面+运镜+对白的自然语言描述（integrated_multimodal_description 内容）："));
    EXPECT_FALSE(has(u, "Ref2VA 6段式"));
    EXPECT_FALSE(has(u, "subject_definitions:"));
    // The line break right after the closing quote pins the end of the rule: the "no text, no
    // watermark" words of the ref2va form are not in it.
    EXPECT_TRUE(has(u, "12. image_prompt：简单写\"" + get_art_style_prompt("anime") + ", 动作描述\"\n"));
    EXPECT_TRUE(has(u, "<Picture 1>=第一个场景名场景图"));
  }
}

TEST(LocalVideoPromptsPromptTest, CharacterNumberingAndIgnoredInputs) {
  // One complete character, one without a name and one without a tag. The expected info numbers
  // them from 1 and fills the gaps with empty strings, unlike the null tag in the storyboard
  // prompt.
  const Json chars = {{"characters", {{{"name", "甲"}, {"tag", "主角A"}}, {{"tag", "配角A"}},
                                      {{"name", "丙"}}}}};
  // The two calls differ in the scenes and in the fifth argument, 24 against 30, and must still
  // give the same text.
  auto a = local_video_prompts_prompt(Json::object(), kStoryboard, chars, kScenes, 24);
  auto b = local_video_prompts_prompt(Json::object(), kStoryboard, chars, Json::object(), 30);
  EXPECT_EQ(a.user, b.user);
  const Json info = Json::array({{{"idx", 1}, {"name", "甲"}, {"tag", "主角A"}},
                                 {{"idx", 2}, {"name", ""}, {"tag", "配角A"}},
                                 {{"idx", 3}, {"name", "丙"}, {"tag", ""}}});
  EXPECT_TRUE(has(a.user, "角色列表：\n" + _dump(info) + "\n（角色编号："));
  // No style for the project: the slots stay empty and the text around them stays.
  EXPECT_TRUE(has(a.user, "The target video is in a  style, 8k uhd"));
  // A characters value that is not a record counts as an empty list, whereas a meta value of the
  // wrong kind throws, as the check after it shows.
  auto none = local_video_prompts_prompt(Json::object(), kStoryboard, Json("不是记录"), kScenes);
  EXPECT_TRUE(has(none.user, "角色列表：\n[]\n"));
  EXPECT_THROW(local_video_prompts_prompt(Json("x"), kStoryboard, kCharacters, kScenes), TypeError);
  auto t = local_video_prompts_prompt(Json::object(), kStoryboard, chars, kScenes, nullptr,
                                      "h3_ref2va", kTemplate);
  EXPECT_TRUE(ends_with(t.user, kTemplateTail));
  EXPECT_EQ(t.user.find(a.user), 0u);
}

// ---------------------------------------------------------------- H3 enhancer

TEST(H3EnhancerPromptTest, SystemLinesAndEngineModes) {
  // Called without an engine, so the checks on plain also pin h3_i2v as the default and the
  // wording for engines other than ref2va.
  auto plain = h3_prompt_enhancer_prompt("原始提示词", kCharacters, 5);
  expect_in_order(plain.system,
                  {std::string(BASE_SYS),
                   "\n本任务：H3 视频提示词增强。你是 MiniMax H3 官方 Full-Reference Mode 提示词精炼引擎，",
                   "\n将原始 video_prompt 增强为 H3 官方六章节标准格式（与官方文档完全一致）。",
                   "\n依据: ", "\n只输出 JSON，不要任何解释、前后缀或 markdown 代码块标记。"});
  // expect_in_order shows that the base text is present; this adds that nothing stands before it.
  EXPECT_EQ(plain.system.find(BASE_SYS), 0u);
  EXPECT_TRUE(has(plain.user, "- ref2va 模式：否（仅用 <Subject N> 标签）"));
  EXPECT_TRUE(has(plain.user, "非 ref2va 引擎，用 <Subject N> 标签定义镜头角色（无 <Picture N> 帧锚点）："));
  EXPECT_TRUE(has(plain.user, "- H3 引擎：h3_i2v\n"));
  auto ref = h3_prompt_enhancer_prompt("原始提示词", kCharacters, 5, "h3_ref2va");
  EXPECT_TRUE(has(ref.user, "- ref2va 模式：是（必须用 <Subject N>/<Picture N> 标签）"));
  EXPECT_TRUE(has(ref.user, "\"<Picture 1>\": \"本镜头首帧锚点, source: 分镜首帧图, content: 场景描述\""));
  EXPECT_FALSE(has(ref.user, "非 ref2va 引擎"));
  // The six output keys in their fixed order, then the writing rules A to E.
  expect_in_order(ref.user,
                  {"═══════════ 输出 JSON 结构（官方六章节，顺序不可变）═══════════\n{\n  \"subject_definitions\": {\n",
                   "\"summary\": \"[任务类型前缀] 一句话概述（50字以内，用 <Subject N>/<Picture N> 标签）\"",
                   "\"retention_analysis\"", "\"detailed_description\"", "\"overall_soundscape\"",
                   "\"non_diegetic_music\"", "═══════════ summary 写法 ═══════════",
                   "═══════════ retention_analysis 写法 ═══════════",
                   "═══════════ detailed_description 写法（★官方核心规范，必须严格遵循）═══════════",
                   "4. ★★★ 对白格式（官方标准，与之前 [zh]台词[/zh] 完全不同）★★★",
                   "═══════════ 完整 detailed_description 示例（h3_ref2va，含对白）═══════════",
                   "═══════════ 质量要求 ═══════════", "★只输出 JSON，不要任何解释或前后缀。"});
  // The fixed vocabulary the prompt has to name: six task types, then six retention and copy
  // levels. They are searched without regard to order.
  for (const char* word : {"keyframe completion", "reference generation", "video editing",
                           "video continuation", "audio reuse", "audio reference",
                           "fully_preserved", "partially_preserved", "attribute_transfer",
                           "weak_reference", "fully_copy", "partially_copy"})
    EXPECT_TRUE(has(ref.user, word)) << word;
}

TEST(H3EnhancerPromptTest, BlocksInOrderWithTheirLines) {
  // Three kinds of entry: a full record, a string and an empty object. The string leaves no line,
  // while the empty object gives "- [0-0s] ?：" from the defaults.
  const Json dialogue = Json::array({{{"speaker", "林晓"}, {"line", "你还好吗？"},
                                      {"start_sec", 1.5}, {"end_sec", 3.5}},
                                     "不是记录", Json::object()});
  auto [u, s] = h3_prompt_enhancer_prompt("P", kCharacters, 5.0, "h3_i2v", dialogue,
                                          "<Picture 1>=首帧 | <Picture 2>=林晚立绘");
  // The parts also fix the line breaks between blocks, such as the single one between the last
  // character and the picture heading.
  expect_in_order(u, {"═══════════ 原始 video_prompt ═══════════\nP",
                      "\n\n═══════════ 角色外貌参考 ═══════════\n- 林晚：红衣\n- 陈默：黑西装",
                      "\n═══════════ Picture 编号映射 ═══════════\n<Picture 1>=首帧 | <Picture 2>=林晚立绘",
                      "\n═══════════ 对白时序信息（来自 dialogue_in_video，必须严格按此生成 (S1)<d>[Chinese]...</d>）═══════════\n"
                      "- [1.5-3.5s] 林晓：你还好吗？\n- [0-0s] ?：",
                      "\n\n═══════════ 参数 ═══════════\n- 时长：5.0 秒\n- H3 引擎：h3_i2v\n"});
  // The duration keeps the form it was passed in: 5.0 above prints as "5.0 秒", the integer 5 as "5
  // 秒".
  auto five = h3_prompt_enhancer_prompt("P", kCharacters, 5);
  EXPECT_TRUE(has(five.user, "- 时长：5 秒"));
}

TEST(H3EnhancerPromptTest, OptionalBlocksAndCharacterForms) {
  // Null characters give the "（无角色）" line, but a dialogue without a single record and an empty
  // picture mapping leave out their whole blocks, headings included.
  auto none = h3_prompt_enhancer_prompt("P", nullptr, 5, "h3_i2v", Json::array({"a", "b"}), "");
  EXPECT_TRUE(has(none.user, "角色外貌参考 ═══════════\n（无角色）\n\n═══════════ 参数"));
  EXPECT_FALSE(has(none.user, "对白时序信息"));
  EXPECT_FALSE(has(none.user, "Picture 编号映射"));
  // A dialogue that is not a list is treated like an absent one and does not throw.
  EXPECT_FALSE(has(h3_prompt_enhancer_prompt("P", nullptr, 5, "h3_i2v", 7).user, "对白时序信息"));

  // Characters may also come as a bare array. The name 甲 occurs twice: the later appearance wins
  // but the line keeps its first place, as in a Python dict, and the entry without a name is
  // dropped.
  const Json twice = Json::array({{{"name", "甲"}, {"appearance", "旧"}},
                                  {{"name", "乙"}, {"appearance", "二"}},
                                  {{"appearance", "无名"}},
                                  {{"name", "甲"}, {"appearance", "新"}}});
  auto listed = h3_prompt_enhancer_prompt("P", twice, 5);
  EXPECT_TRUE(has(listed.user, "═══════════\n- 甲：新\n- 乙：二\n"));
  // Together with the fragment above this shows that the repeated name was merged and not listed a
  // second time.
  EXPECT_EQ(count(listed.user, "- 甲："), 1u);
  EXPECT_FALSE(has(listed.user, "无名"));
  // Here a string among the characters is an error, while a string among the dialogue entries is
  // skipped.
  EXPECT_THROW(h3_prompt_enhancer_prompt("P", Json::array({"x"}), 5), AttributeError);

  auto t = h3_prompt_enhancer_prompt("P", kCharacters, 5, "h3_i2v", nullptr, nullptr, kTemplate);
  EXPECT_TRUE(ends_with(t.user, kTemplateTail));
}

}  // namespace
}  // namespace orvane
