// Storyboard, video-prompt and H3 enhancer builders: the numbers and fragments the model
// and the stages rely on, section order, and what the inputs change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "base/errors.h"
#include "stages/prompts/llm_prompts.h"
#include "test_util.h"

namespace orvane::stages {
namespace {

using testing_support::count;
using testing_support::expect_in_order;
using testing_support::has;

// Replaces each occurrence from left to right. The search resumes after the inserted text, so a
// replacement that contains the pattern is not replaced again. The pattern must not be empty, or
// the loop would never end. Working on bytes is fine here, since valid UTF-8 patterns only match
// at character boundaries.
std::string utf8_replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The length test comes first because the subtraction is unsigned and would wrap around for a text
// shorter than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Passed as the optional last argument of the builders. Its contents are added behind the normal
// prompt, which the template checks rely on.
const Json kTemplate = {{"requirements", "规则一"}, {"example", "示例一"}};
// The last sentence a builder writes once a template is given, so finding it at the very end shows
// that nothing follows the template part.
const std::string kTemplateTail = "请严格按照上述模板的要求和示例格式生成内容，不得偏离模板规范。\n";

// Builds a script record from scene ids and their beat ids. A list of pairs is used instead of a
// map so that order, repeated beat ids and scenes without beats reach the builder exactly as
// written. All beats carry the same filler action, with no dialogue and no narration, so only the
// ids tell them apart.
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

// Name and tag appear in the storyboard lists as "林晚(主角A)"; the appearance is what the video
// prompt and enhancer builders print for each person.
const Json kCharacters = {{"characters",
                           {{{"name", "林晚"}, {"tag", "主角A"}, {"appearance", "红衣"}},
                            {{"name", "陈默"}, {"tag", "配角A"}, {"appearance", "黑西装"}}}}};
// One scene is enough for the list format, which joins id, name and tag as "S1:便利店(场景A)".
const Json kScenes = {{"scenes", {{{"scene_id", "S1"}, {"name", "便利店"}, {"tag", "场景A"}}}}};

// ---------------------------------------------------------------- full storyboard

struct StoryboardNumbers {
  // The length in seconds and the number of beats go into the builder; the strings below are the
  // fragments expected back.
  int target;
  int beats;
  // In order: the lower bound on shots, the upper bound, the longest total allowed, and the
  // suggested range of shot counts.
  std::string density, ceiling, hard, span;
};

// For 60 seconds the lower bound is 60 / 15 = 4, the ceiling 60 / 5 = 12 and the hard limit 60
// plus 10 percent, 66. The range 7-12 agrees with 60 / 8 rounded down as its lower end. For 10
// seconds the ceiling and the lower end of the range both stand at 4, while the density line still
// shows the plain quotient, 0.
TEST(StoryboardPromptTest, NumbersFollowTheTarget) {
  const std::vector<StoryboardNumbers> cases = {
      {60, 12, "目标时长 60 秒 ÷ 15 ≈ 4 个shot为下限", "★镜头数量上限：12 个（每个镜头最低5秒，所以最多 12 个镜头）",
       "绝不能超过 66 秒", "7-12"},
      {300, 3, "目标时长 300 秒 ÷ 15 ≈ 20 个shot为下限", "★镜头数量上限：60 个（每个镜头最低5秒，所以最多 60 个镜头）",
       "绝不能超过 330 秒", "37-60"},
      {10, 1, "目标时长 10 秒 ÷ 15 ≈ 0 个shot为下限", "★镜头数量上限：4 个（每个镜头最低5秒，所以最多 4 个镜头）",
       "绝不能超过 11 秒", "4-4"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> beats;
    // Beat ids count from 1 within the single scene. The number of beats is chosen apart from the
    // target, so 300 seconds with 3 beats shows that the two are reported independently.
    for (int i = 1; i <= c.beats; ++i) beats.push_back("S1-" + std::to_string(i));
    auto [u, s] = storyboard_prompt(Json::object(), script_of({{"S1", beats}}), kCharacters,
                                    kScenes, c.target);
    const std::string n = std::to_string(c.beats);
    // The same beat count and target recur in several sections, so each repetition is checked; one
    // left behind with another number would give the model contradictory rules.
    expect_in_order(u, {"预计共需 " + n + " 个 shot（每个beat对应一个shot）。", c.density,
                        "所有 " + n + " 个beat都要覆盖。如果生成的shot数量少于 " + n + "，说明有遗漏，必须补全。",
                        "- 目标总时长：" + std::to_string(c.target) + " 秒", c.ceiling,
                        "★所有 duration_sec 之和必须 ≈ " + std::to_string(c.target) + " 秒（误差≤±10%），" + c.hard,
                        "- 如果 " + n + " 个beat导致平均时长不足5秒",
                        "- 参考分配：" + c.span + " 个镜头，总时长 " + std::to_string(c.target) + " 秒",
                        "所有镜头的 duration_sec 之和应约等于目标总时长 " + std::to_string(c.target) + " 秒",
                        "镜头数量是否在 " + c.span + " 范围内？",
                        "总和 ≈ " + std::to_string(c.target) + " 秒（误差≤±10%）？"});
  }
}

TEST(StoryboardPromptTest, CoverageListsAndSectionOrder) {
  // S1 repeats a beat id and S2 has no beats. The repeat is kept both in the count and in the
  // lists, and the empty scene is still named with 0 beats but adds no id. The full list therefore
  // has 3 + 0 + 1 = 4 entries.
  const Json script = script_of({{"S1", {"S1-1", "S1-2", "S1-1"}}, {"S2", {}}, {"S3", {"S3-1"}}});
  const Json meta = {{"idea", "雨夜"}, {"art_style", "anime"}};
  auto [u, s] = storyboard_prompt(meta, script, kCharacters, kScenes, 60);
  // The system prompt is compared in full, so an extra or missing line fails here, unlike in the
  // user prompt, where only chosen fragments are checked.
  EXPECT_EQ(s, std::string(BASE_SYS) +
                   "\n本阶段：把剧本拆为分镜。每个镜头精确分配时长与对白时序，是全流程核心。只输出分镜表JSON，不要重复人物/场景/视频提示词。");
  // The fragments follow the order of the prompt: first the dumped inputs, then coverage, timing
  // and camera rules, the self-check, and last the output format.
  expect_in_order(u, {"请把剧本拆解为分镜表。\n\n项目设定：\n" + dump(meta), "\n\n剧本：\n" + dump(script),
                      "\n\n人物清单（含标签）：[\"林晚(主角A)\", \"陈默(配角A)\"]",
                      "\n场景清单（含标签）：[\"S1:便利店(场景A)\"]",
                      "\n\n★★★ 场景覆盖要求（核心约束，必须严格遵守）★★★\n",
                      "S1(3beats: S1-1, S1-2, S1-1); S2(0beats: ); S3(1beats: S3-1)",
                      "shot_id 必须覆盖以下全部beat_id：\n[\"S1-1\", \"S1-2\", \"S1-1\", \"S3-1\"]",
                      "★时长分配（核心约束，必须严格遵守）：", "要求（务必严谨）：",
                      "★镜头叙事逻辑（核心质量要求，直接决定作品品质）：",
                      "★★★ V1.0.8 B3 镜头运用专业化", "★★★ V1.0.8 B4 台词服务剧情",
                      "★★★ V6.1 6.H 镜头空间连续性铁律", "★★★ V6.1 6.I 对白锁（台词防污染铁律）★★★",
                      "【铁律3·无对白镜头静默规则（V6.3.1根因修复）】",
                      "★★★ V6.1 6.J 续接模式标记（continuation_mode）★★★", "承接上一镜：{上一镜结尾姿态描述}",
                      "上一镜结尾必须处于**动作稳定期**（见6.K铁律）", "★★★ V6.2 6.J-2 子镜头后缀续接铁律",
                      "承接上一镜：{上一镜结尾稳定姿态描述}", "★★★ V6.1 6.K 动作稳定期铁律（尾帧续接的生死线）★★★",
                      "★★★ V6.2.2 6.L 人物数量与站位安全铁律", "画面中共有N个人：角色A在XX位置，角色B在XX位置，角色C在XX位置",
                      "V6.2.3 6.M 对话视线与朝向铁律",
                      "★重要：只输出分镜表，不要输出 characters/scenes/video_prompts 等其他内容。",
                      "★★★ V2.2 镜头模式说明（统一 cut 切镜模式，废除 long_take 长镜头）★★★",
                      "★★★ V6.2.2 B1 从源头不失败：输出前必须逐项自检（发现问题必须自行修正后再输出）★★★",
                      "20. ", "★发现任何一项不通过，必须自行修正后再输出，确保一次就生成合格内容★",
                      "输出如下 JSON（顶层只有 shots 数组，每个shot必须包含 continuation_mode 字段）：",
                      "\"start_sec\": 1.5, \"end_sec\": 2.8"});
  // Nothing may come after the JSON skeleton when no template is given.
  EXPECT_TRUE(ends_with(u, "  ]\n}\n"));
  // The skeleton holds three example shots, and each must show both mode fields.
  EXPECT_EQ(count(u, "\"continuation_mode\": \"anchor\""), 3u);
  EXPECT_EQ(count(u, "\"shot_mode\": \"cut\""), 3u);
  // The art style does not enter the numbers or the rules: only the dumped meta differs.
  const Json plain = {{"idea", "雨夜"}, {"art_style", "realistic"}};
  auto other = storyboard_prompt(plain, script, kCharacters, kScenes, 60);
  // Swapping the one dumped meta for the other must give an identical prompt. Any other trace of
  // the art style, in a rule or in a number, would break this equality.
  EXPECT_EQ(utf8_replace_all(other.user, dump(plain), dump(meta)), u);
  auto t = storyboard_prompt(meta, script, kCharacters, kScenes, 60, kTemplate);
  // Position 0 means the untemplated prompt is an unchanged prefix, so a template only ever adds
  // text behind it here.
  EXPECT_EQ(t.user.find(u), 0u);
  EXPECT_TRUE(ends_with(t.user, kTemplateTail));
}

// An empty script is accepted and yields zero counts, while records that are present but
// incomplete or of the wrong type are refused.
TEST(StoryboardPromptTest, EmptyScriptAndMissingKeys) {
  auto [u, s] = storyboard_prompt(Json::object(), Json::object(), kCharacters, kScenes, 60);
  // The coverage list is empty, so its line stays blank between the heading and the count.
  EXPECT_TRUE(has(u, "不得遗漏任何场景：\n\n\n预计共需 0 个 shot"));
  EXPECT_TRUE(has(u, "shot_id 必须覆盖以下全部beat_id：\n[]\n"));
  const Json script = script_of({{"S1", {"S1-1"}}});
  // A character without a name and a scene without a scene_id are both missing keys; no default
  // text is put in their place.
  EXPECT_THROW(storyboard_prompt(Json::object(), script, {{"characters", {{{"tag", "主角A"}}}}},
                                 kScenes, 60),
               KeyError);
  EXPECT_THROW(storyboard_prompt(Json::object(), script, kCharacters,
                                 {{"scenes", {{{"name", "便利店"}}}}}, 60),
               KeyError);
  // The name is present but is a number. It is not turned into text, so the error is about the
  // type and not about the key.
  EXPECT_THROW(storyboard_prompt(Json::object(), script, {{"characters", {{{"name", 7}}}}},
                                 kScenes, 60),
               TypeError);
  // The meta must be a record even though this builder only dumps it.
  EXPECT_THROW(storyboard_prompt(Json::array(), script, kCharacters, kScenes, 60), TypeError);
  EXPECT_THROW(storyboard_prompt(Json::object(), Json("剧本"), kCharacters, kScenes, 60), TypeError);
  // The short builder is just as strict about characters: a bare list holding a number is not
  // accepted as the characters record.
  EXPECT_THROW(local_storyboard_prompt(Json::object(), script, Json::array({1}), kScenes, 60),
               TypeError);
}

// ---------------------------------------------------------------- local storyboard

TEST(LocalStoryboardPromptTest, SectionsTargetAndSkeleton) {
  const Json script = script_of({{"S1", {"S1-1", "S1-2"}}});
  // The second character has no tag, which exercises the default used in the character list.
  const Json chars = {{"characters", {{{"name", "林晚"}, {"tag", "主角A"}}, {{"name", "路人"}}}}};
  // An empty scenes record is enough here, because this builder does not use the scenes.
  auto [u, s] = local_storyboard_prompt(Json::object(), script, chars, Json::object(), 300);
  EXPECT_EQ(s, std::string(LOCAL_BASE_SYS) +
                   "\n本阶段：把剧本拆分成简单的分镜表，每个beat对应一个镜头。");
  // Characters are cut down to name and tag, and a missing tag is printed as null rather than left
  // out, so the entries all have the same shape.
  expect_in_order(u, {"请根据剧本，把每个beat拆分成一个镜头。\n\n剧本：\n" + dump(script),
                      "\n\n人物：\n" + dump(Json::array({{{"name", "林晚"}, {"tag", "主角A"}},
                                                           {{"name", "路人"}, {"tag", nullptr}}})),
                      "\n\n目标总时长：300 秒\n\n要求：\n1. 剧本中每个beat对应一个shot",
                      "   - duration_sec: 固定填6秒（5-8秒之间即可）",
                      "输出JSON格式（只输出JSON，顶层只有shots数组）："});
  EXPECT_TRUE(ends_with(u, "\"dialogue\": [], \"narration\": \"\"}\n  ]\n}\n"));
  // The ids in the skeleton are blank and the duration is the fixed 6 seconds that the rules above
  // it name.
  EXPECT_TRUE(has(u, "{\"shot_id\": \"\", \"scene_id\": \"\", \"duration_sec\": 6, \"shot_type\": "
                     "\"中景\", \"camera\": \"固定镜头\", \"action\": \"\""));
}

// Changing the style, the idea and the scenes leaves both prompts identical. A change that starts
// to use one of these inputs has to revise this test.
TEST(LocalStoryboardPromptTest, MetaAndScenesChangeNothingTargetAsGiven) {
  const Json script = script_of({{"S1", {"S1-1"}}});
  auto a = local_storyboard_prompt(Json::object(), script, kCharacters, Json::object(), 90.5);
  auto b = local_storyboard_prompt({{"art_style", "anime"}, {"idea", "x"}}, script, kCharacters,
                                   kScenes, 90.5);
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.system, b.system);
  // The target is a fraction on purpose: 90.5 must be printed as it is, neither rounded nor cut to
  // 90.
  EXPECT_TRUE(has(a.user, "目标总时长：90.5 秒"));
  auto empty = local_storyboard_prompt(Json::object(), script, {{"characters", Json::array()}},
                                       Json::object(), 300);
  // An empty character list prints as [] under its heading; the section is not dropped.
  EXPECT_TRUE(has(empty.user, "\n\n人物：\n[]\n\n目标总时长："));
  auto t = local_storyboard_prompt(Json::object(), script, kCharacters, Json::object(), 90.5,
                                   kTemplate);
  EXPECT_TRUE(ends_with(t.user, kTemplateTail));
  // As in the full builder, the template text follows an unchanged prompt.
  EXPECT_EQ(t.user.find(a.user), 0u);
}

// ---------------------------------------------------------------- local video prompts

const Json kStoryboard = {{"shots",
                           {{{"shot_id", "S1-1"}, {"scene_id", "S1"}, {"duration_sec", 6}},
                            {{"shot_id", "S1-2"}, {"scene_id", "S1"}, {"duration_sec", 8}}}}};

// No engine is passed, so this also fixes the default: the prompt comes out in the h3_ref2va form
// with its six segments.
TEST(LocalVideoPromptsPromptTest, SixSegmentFormForRef2va) {
  const Json meta = {{"art_style", "anime"}};
  const std::string art = get_art_style_prompt("anime");
  // An empty style would make the fragments built from it match text without any style, so the
  // test stops here instead of passing for the wrong reason.
  ASSERT_FALSE(art.empty());
  auto [u, s] = local_video_prompts_prompt(meta, kStoryboard, kCharacters, kScenes);
  EXPECT_EQ(s, std::string(LOCAL_BASE_SYS) +
                   "\n本阶段：为每个分镜镜头生成符合要求的视频提示词，必须包含所有必填字段。");
  // The segment headings are expected twice. In the rules they stand on lines of their own with
  // real line breaks; in the JSON example they sit inside one string value, where each break has
  // to be written as a backslash and an n.
  expect_in_order(u, {"分镜表：\n" + dump(kStoryboard), "角色列表：\n",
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
  // These sentences are checked whole because they fix how the tags for subjects, pictures, sounds
  // and speakers are written; a changed bracket or letter would alter the notation shown to the
  // model.
  EXPECT_TRUE(has(u, "<Audio 1> is the voice timbre reference for <Subject 1>, providing vocal "
                     "characteristics for dialogue."));
  EXPECT_TRUE(has(u, "<Audio 1>: reference - voice timbre only, not copying original words."));
  EXPECT_TRUE(has(u, "[Shot 1] <Shot type and camera movement in English>. 角色中文名 "
                     "(<Subject N>) does <action description in English>."));
  EXPECT_TRUE(has(u, "At X.X-Y.Y seconds, <Subject N> (S1) <facial expression and action in "
                     "English> says: <d>[Chinese] 纯台词内容</d>"));
  // Later shots in a description begin with a time stamp in minutes, seconds and milliseconds,
  // unlike the ranges in seconds used inside a shot.
  EXPECT_TRUE(has(u, "[Shot 2] At 00:03.500"));
  EXPECT_TRUE(ends_with(u, "    }\n  ]\n}\n"));
}

// The engine name is copied into the rule and into the example without being checked, so "ltx"
// appears as given. What it decides is the form: these three names all get the plain description
// instead of the six segments.
TEST(LocalVideoPromptsPromptTest, NaturalFormForOtherEnginesEngineWrittenAsGiven) {
  // The braces hold character pointers; the loop variable is a std::string so that the joins below
  // work.
  for (const std::string engine : {"h3_i2v", "h3_t2va", "ltx"}) {
    auto [u, s] = local_video_prompts_prompt({{"art_style", "anime"}}, kStoryboard, kCharacters,
                                             kScenes, nullptr, engine);
    EXPECT_TRUE(has(u, "3. h3_engine：\"" + engine + "\"\n")) << engine;
    EXPECT_TRUE(has(u, "\"h3_engine\": \"" + engine + "\"")) << engine;
    EXPECT_TRUE(has(u, "7. video_prompt：画面+运镜+对白的自然语言描述（integrated_multimodal_description 内容）："));
    // Both the title of the six-segment rule and its first heading must be gone, so that the two
    // forms are not mixed in one prompt.
    EXPECT_FALSE(has(u, "Ref2VA 6段式"));
    EXPECT_FALSE(has(u, "subject_definitions:"));
    // The closing quote and line break right after the text show that the image rule lacks the "no
    // text, no watermark" ending which the six-segment form adds.
    EXPECT_TRUE(has(u, "12. image_prompt：简单写\"" + get_art_style_prompt("anime") + ", 动作描述\"\n"));
    EXPECT_TRUE(has(u, "<Picture 1>=第一个场景名场景图"));
  }
}

TEST(LocalVideoPromptsPromptTest, CharacterNumberingAndIgnoredInputs) {
  // One character has no name and one has no tag, to show that neither gap removes an entry or
  // shifts the numbers.
  const Json chars = {{"characters", {{{"name", "甲"}, {"tag", "主角A"}}, {{"tag", "配角A"}},
                                      {{"name", "丙"}}}}};
  // The two calls differ in the scenes and in the number passed last, and still give the same
  // prompt, so neither input reaches the text.
  auto a = local_video_prompts_prompt(Json::object(), kStoryboard, chars, kScenes, 24);
  auto b = local_video_prompts_prompt(Json::object(), kStoryboard, chars, Json::object(), 30);
  EXPECT_EQ(a.user, b.user);
  // The index is the position in the list counted from 1. A missing name or tag becomes an empty
  // string here, whereas the short storyboard builder prints null for a missing tag.
  const Json info = Json::array({{{"idx", 1}, {"name", "甲"}, {"tag", "主角A"}},
                                 {{"idx", 2}, {"name", ""}, {"tag", "配角A"}},
                                 {{"idx", 3}, {"name", "丙"}, {"tag", ""}}});
  EXPECT_TRUE(has(a.user, "角色列表：\n" + dump(info) + "\n（角色编号："));
  // No style for the project: the slots stay empty and the text around them stays.
  EXPECT_TRUE(has(a.user, "The target video is in a  style, 8k uhd"));
  // Characters that are not a record count as none, while a meta that is not a record raises. Only
  // the first is tolerated.
  auto none = local_video_prompts_prompt(Json::object(), kStoryboard, Json("不是记录"), kScenes);
  EXPECT_TRUE(has(none.user, "角色列表：\n[]\n"));
  EXPECT_THROW(local_video_prompts_prompt(Json("x"), kStoryboard, kCharacters, kScenes), TypeError);
  auto t = local_video_prompts_prompt(Json::object(), kStoryboard, chars, kScenes, nullptr,
                                      "h3_ref2va", kTemplate);
  EXPECT_TRUE(ends_with(t.user, kTemplateTail));
  // The earlier prompt was built with 24 and this one with null in the same place; it is still a
  // prefix, as that argument has no effect.
  EXPECT_EQ(t.user.find(a.user), 0u);
}

// ---------------------------------------------------------------- full video prompts

const Json kChainBoard = {
    {"shots",
     {{{"shot_id", "S1-1"}, {"continuation_mode", "continue_tail"}, {"action", "开门"}},
      {{"shot_id", "S1-2"}, {"scene_id", "S1"}, {"duration_sec", 8}, {"action", "走进"}},
      {{"shot_id", "S1-3"}, {"continuation_mode", "continue_tail"}, {"action", "坐下"}}}}};

// Checks the shortened storyboard that goes into the prompt, including the defaults filled in and
// the engine chosen for each shot, and then the sections around it.
TEST(VideoPromptsPromptTest, SlimStoryboardAndEngineOfEveryShot) {
  auto [u, s] = video_prompts_prompt({{"art_style", "anime"}}, kChainBoard, kCharacters, kScenes,
                                     nullptr, "h3_ref2va");
  // The shared system text must stand at the very start, with the stage's own instruction after
  // it.
  EXPECT_EQ(s.find(BASE_SYS), 0u);
  EXPECT_TRUE(ends_with(s, "\n本阶段：为每个分镜生成 H3 视频生成提示词（H3官方三字段格式 + V6.3 timeline 时间轴分段）。时长与对白时序必须严格对应。部分镜头可能无对白（纯动作/氛围），dialogue_in_video 为空数组。只输出视频提示词JSON，不要重复人物/场景/分镜表。"));
  Json slim = {{"shots", Json::array()}};
  // The first shot gives no scene or duration, so it gets an empty id and 5 seconds. It continues
  // a previous tail, so its engine is h3_i2v although the project uses h3_ref2va. There is no shot
  // before it, so no previous action is added.
  slim["shots"].push_back({{"shot_id", "S1-1"}, {"scene_id", ""}, {"duration_sec", 5},
                           {"continuation_mode", "continue_tail"}, {"characters_in_shot", Json::array()},
                           {"action", "开门"}, {"dialogue", Json::array()}, {"shot_mode", "cut"},
                           {"h3_engine", "h3_i2v"}});
  // Without a continuation mode the shot counts as "anchor" and keeps the project's engine. Its
  // own scene and duration are passed on unchanged.
  slim["shots"].push_back({{"shot_id", "S1-2"}, {"scene_id", "S1"}, {"duration_sec", 8},
                           {"continuation_mode", "anchor"}, {"characters_in_shot", Json::array()},
                           {"action", "走进"}, {"dialogue", Json::array()}, {"shot_mode", "cut"},
                           {"h3_engine", "h3_ref2va"}});
  // This shot continues a tail and has a predecessor, so the id and action of S1-2 are added to
  // let the model pick up the movement.
  slim["shots"].push_back({{"shot_id", "S1-3"}, {"scene_id", ""}, {"duration_sec", 5},
                           {"continuation_mode", "continue_tail"}, {"characters_in_shot", Json::array()},
                           {"action", "坐下"}, {"dialogue", Json::array()}, {"shot_mode", "cut"},
                           {"h3_engine", "h3_i2v"}, {"prev_shot_action", "走进"},
                           {"prev_shot_id", "S1-2"}});
  // The board is compared as text, so indent, key order and values must all match what the builder
  // writes.
  DumpOptions one;
  one.indent = 1;
  // The frame rate was passed as null and appears as 24, the default. The fragments then follow
  // the prompt from the dumped inputs through the engine's syntax and the writing rules to the
  // JSON example.
  expect_in_order(u, {"请为每个分镜生成「首帧图提示词」与「H3 官方三字段视频提示词 + timeline 时间轴分段」。\n\n"
                      "项目设定（fps=24, H3引擎=h3_ref2va）：\n" + dump({{"art_style", "anime"}}),
                      "\n\n分镜表（精简版，含action/dialogue/shot_mode/h3_engine/keyframes）：\n" + dumps(slim, one),
                      "\n\n人物外观参考：\n{\"林晚\": \"红衣\", \"陈默\": \"黑西装\"}\n",
                      "★★★ h3_ref2va 引擎专属语法（本镜头使用参考图生视频）★★★",
                      "角色编号映射：\n{\n \"林晚\": \"<Subject 1>\",\n \"陈默\": \"<Subject 2>\"\n}",
                      "★★★ @项目资产引用语法（可选，精确指定参考图，阶段一新增）★★★",
                      "★★★ 时序指令规范（精确动作+台词，必填）★★★",
                      "★★★ 覆盖要求（核心约束）★★★\n分镜表共有 3 个shot，必须为每一个shot都生成视频提示词，不得遗漏。\n"
                      "必须覆盖的shot_id列表：\n[\"S1-1\", \"S1-2\", \"S1-3\"]",
                      "═══════════ H3 官方三字段 video_prompt 结构（V2.2.4 核心升级，废除8段式）═══════════",
                      "必须以本项目选定画风关键词「" + get_art_style_prompt("anime") + "」开头",
                      "本项目选定画风：动漫", "★★★ V6.2.4 对白锁", "═══════════ 对白时序写入规则（有对白时必嵌，最高优先级）═══════════",
                      "★★★ V6.2.2 镜头空间连续性提示词规则 ★★★", "═══════════ 字段要求 ═══════════",
                      "- subject_definitions：h3_ref2va 必填，<Subject N> 角色编号定义\n- picture_refs：h3_ref2va 必填，<Picture N> 图像编号定义",
                      "★视频提示词质量要求（核心）：", "★★★ V6.2.4 输出前自检（发现问题必须自行修正后再输出）★★★",
                      "★必须覆盖所有 3 个shot，输出的shots数量必须等于 3。",
                      "★★★ V2.2 镜头模式说明（统一 cut 切镜，废除 long_take 长镜头）★★★",
                      "★★★ V6.3 新增：时间轴分段（timeline）字段（必填）★★★",
                      "输出如下 JSON（顶层只有 shots 数组）：", "\"shot_id\": \"S1-1\"", "\"shot_id\": \"S2-1\"",
                      "\"shot_id\": \"S2-2\""});
  // S1-1 and S1-3 do not count, because continuing a tail switched them to h3_i2v.
  EXPECT_EQ(count(u, "\"h3_engine\": \"h3_ref2va\""), 3u + 1u);  // the example's three and the slim S1-2
  // Long word lists and English phrases that must appear letter for letter. Their order is not
  // checked, and the phrase is streamed out so that a failure names the one that is missing.
  for (const char* fixed :
       {"说道/喊道/怒道/冷声道/缓缓道/低声道/轻声道/厉声道/颤声道/沉声道/开口/怒吼/低吼/咆哮/嘶吼/呐喊/低语/诉说/质问/宣告/回应/询问/追问/说话/讲话/出声/发声/念出/唱出/嘴唇/口型/张嘴/闭嘴",
        "no extra people, no duplicate characters, no background clones, no additional figures, no repeated faces, only the N named characters appear in frame",
        "intense eye contact between the speaking character and the listening character, gaze direction clearly and unambiguously indicates who is speaking to whom, no character looks directly into the camera lens, eyes consistently directed toward the dialogue partner, body orientation of each character matches their gaze direction perfectly, no face-body orientation mismatch",
        "gaze locked eyes burning", "gaze fixed cold piercing stare", "eyes darting glancing up quickly then away",
        "tear-filled eyes gazing pleadingly", "eyes narrowed contempt gaze cutting sideways", "soft gentle eyes focused",
        "wide eyes locked in disbelief", "steady unwavering gaze",
        "eyes darting everywhere gazing at floor/desk deliberately avoiding",
        "\"facing camera\"、\"looking forward\"、\"facing forward\"、\"faces viewer\"、\"looking ahead\"",
        "Continuing from the previous shot: 角色保持上一镜结尾姿态...", "Exactly N characters in frame:"})
    EXPECT_TRUE(has(u, fixed)) << fixed;
  // The example holds three shots. Each needs its own image prompt, the same ending against
  // written text, and the project's style at the start of the description.
  EXPECT_EQ(count(u, "\"image_prompt\": "), 3u);
  EXPECT_EQ(count(u, ", no text, no words, no letters, no watermark, no subtitles\""), 3u);
  EXPECT_EQ(count(u, "The target video is in a " + get_art_style_prompt("anime") +
                         " style, 8k uhd, highly detailed"), 3u);
}

// An unknown, empty or foreign engine name gives exactly the h3_i2v prompt, name included, unlike
// the local builder, which prints whatever name it gets. An unknown art style falls back to the
// realistic one.
TEST(VideoPromptsPromptTest, OtherEnginesAreH3I2vAndFallbackStyle) {
  const Json meta = {{"art_style", "no_such_style"}};
  auto i2v = video_prompts_prompt(meta, kStoryboard, kCharacters, kScenes, 30, "h3_i2v");
  for (const std::string engine : {"ltx", "", "krea2"}) {
    auto other = video_prompts_prompt(meta, kStoryboard, kCharacters, kScenes, 30, engine);
    EXPECT_EQ(other.user, i2v.user) << engine;
  }
  // A frame rate that is given replaces the default of 24.
  EXPECT_TRUE(has(i2v.user, "项目设定（fps=30, H3引擎=h3_i2v）："));
  EXPECT_FALSE(has(i2v.user, "h3_ref2va 引擎专属语法"));
  EXPECT_FALSE(has(i2v.user, "subject_definitions：h3_ref2va 必填"));
  // The two field rules that belong to h3_ref2va are left out here, and the blank lines around
  // their place remain.
  EXPECT_TRUE(has(i2v.user, "无音乐写 N/A\n\n\n★视频提示词质量要求（核心）："));
  EXPECT_TRUE(has(i2v.user, "「photorealistic, realistic photography, natural lighting, 8k quality, highly detailed」开头"));
  EXPECT_TRUE(has(i2v.user, "本项目选定画风：写实摄影(realistic)"));
  auto t2va = video_prompts_prompt(meta, kStoryboard, kCharacters, kScenes, 30, "h3_t2va");
  // h3_t2va is a known engine, so it keeps its own name and does not fall back to h3_i2v.
  EXPECT_TRUE(has(t2va.user, "H3引擎=h3_t2va"));
}

TEST(VideoPromptsPromptTest, EmptyBoardNamelessCharacterAndErrors) {
  // Empty records are accepted for the meta, the board and the characters alike. The counts become
  // 0 and the lists print as [] and {}, so the sections stay in place.
  auto [u, s] = video_prompts_prompt(Json::object(), Json::object(), Json::object(), kScenes);
  EXPECT_TRUE(has(u, "分镜表共有 0 个shot"));
  EXPECT_TRUE(has(u, "必须覆盖的shot_id列表：\n[]"));
  EXPECT_TRUE(has(u, "★必须覆盖所有 0 个shot，输出的shots数量必须等于 0。"));
  EXPECT_TRUE(has(u, "人物外观参考：\n{}\n"));

  // The second character's name is present but empty.
  const Json abc = {{"characters", {{{"name", "甲"}}, {{"name", ""}}, {{"name", "丙"}}}}};
  auto ref = video_prompts_prompt(Json::object(), kStoryboard, abc, kScenes, nullptr, "h3_ref2va");
  // The nameless entry is skipped but still uses up its number, so the third character is Subject
  // 3 and not 2. Closing the gap would break the match with the position in the character list.
  EXPECT_TRUE(has(ref.user, "角色编号映射：\n{\n \"甲\": \"<Subject 1>\",\n \"丙\": \"<Subject 3>\"\n}"));
  // An empty name is tolerated, a missing one is not: without the key the builder raises.
  EXPECT_THROW(video_prompts_prompt(Json::object(), kStoryboard, {{"characters", {{{"tag", "主角A"}}}}},
                                    kScenes),
               KeyError);
  // An empty list is not an empty board; the storyboard has to be a record.
  EXPECT_THROW(video_prompts_prompt(Json::object(), Json::array(), kCharacters, kScenes), TypeError);
  auto t = video_prompts_prompt(Json::object(), kStoryboard, kCharacters, kScenes, nullptr,
                                "h3_i2v", kTemplate);
  EXPECT_TRUE(ends_with(t.user, kTemplateTail));
}

// ---------------------------------------------------------------- H3 enhancer

TEST(H3EnhancerPromptTest, SystemLinesAndEngineModes) {
  // Without an engine argument the enhancer works as h3_i2v, which the three checks on the user
  // prompt below confirm.
  auto plain = h3_prompt_enhancer_prompt("原始提示词", kCharacters, 5);
  // Each later fragment starts with a line break, so the parts of the system prompt must begin on
  // lines of their own.
  expect_in_order(plain.system,
                  {std::string(BASE_SYS),
                   "\n本任务：H3 视频提示词增强。你是 MiniMax H3 官方 Full-Reference Mode 提示词精炼引擎，",
                   "\n将原始 video_prompt 增强为 H3 官方六章节标准格式（与官方文档完全一致）。",
                   "\n依据: ", "\n只输出 JSON，不要任何解释、前后缀或 markdown 代码块标记。"});
  EXPECT_EQ(plain.system.find(BASE_SYS), 0u);
  EXPECT_TRUE(has(plain.user, "- ref2va 模式：否（仅用 <Subject N> 标签）"));
  EXPECT_TRUE(has(plain.user, "非 ref2va 引擎，用 <Subject N> 标签定义镜头角色（无 <Picture N> 帧锚点）："));
  EXPECT_TRUE(has(plain.user, "- H3 引擎：h3_i2v\n"));
  auto ref = h3_prompt_enhancer_prompt("原始提示词", kCharacters, 5, "h3_ref2va");
  EXPECT_TRUE(has(ref.user, "- ref2va 模式：是（必须用 <Subject N>/<Picture N> 标签）"));
  EXPECT_TRUE(has(ref.user, "\"<Picture 1>\": \"本镜头首帧锚点, source: 分镜首帧图, content: 场景描述\""));
  // The two engine forms exclude each other: the explanation for other engines must vanish once
  // picture anchors are used.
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
  // The fixed English terms for task types and for how much of a reference is kept. The test asks
  // only that each is present, not where.
  for (const char* word : {"keyframe completion", "reference generation", "video editing",
                           "video continuation", "audio reuse", "audio reference",
                           "fully_preserved", "partially_preserved", "attribute_transfer",
                           "weak_reference", "fully_copy", "partially_copy"})
    EXPECT_TRUE(has(ref.user, word)) << word;
}

TEST(H3EnhancerPromptTest, BlocksInOrderWithTheirLines) {
  // The list mixes a full line, a text that is not a record, and an empty record, to show what is
  // skipped and what is filled in.
  const Json dialogue = Json::array({{{"speaker", "林晓"}, {"line", "你还好吗？"},
                                      {"start_sec", 1.5}, {"end_sec", 3.5}},
                                     "不是记录", Json::object()});
  auto [u, s] = h3_prompt_enhancer_prompt("P", kCharacters, 5.0, "h3_i2v", dialogue,
                                          "<Picture 1>=首帧 | <Picture 2>=林晚立绘");
  // The plain text leaves no line, while the empty record becomes "[0-0s] ?：" with nothing after
  // it. The blocks appear in a fixed order: original prompt, characters, pictures, dialogue,
  // parameters.
  expect_in_order(u, {"═══════════ 原始 video_prompt ═══════════\nP",
                      "\n\n═══════════ 角色外貌参考 ═══════════\n- 林晚：红衣\n- 陈默：黑西装",
                      "\n═══════════ Picture 编号映射 ═══════════\n<Picture 1>=首帧 | <Picture 2>=林晚立绘",
                      "\n═══════════ 对白时序信息（来自 dialogue_in_video，必须严格按此生成 (S1)<d>[Chinese]...</d>）═══════════\n"
                      "- [1.5-3.5s] 林晓：你还好吗？\n- [0-0s] ?：",
                      "\n\n═══════════ 参数 ═══════════\n- 时长：5.0 秒\n- H3 引擎：h3_i2v\n"});
  // The duration is printed in the form it was given: 5.0 stays "5.0" and the whole number 5 stays
  // "5".
  auto five = h3_prompt_enhancer_prompt("P", kCharacters, 5);
  EXPECT_TRUE(has(five.user, "- 时长：5 秒"));
}

TEST(H3EnhancerPromptTest, OptionalBlocksAndCharacterForms) {
  // Null characters print a note in their block, while the other two blocks disappear with their
  // headings: the dialogue has no usable record and the picture text is empty.
  auto none = h3_prompt_enhancer_prompt("P", nullptr, 5, "h3_i2v", Json::array({"a", "b"}), "");
  EXPECT_TRUE(has(none.user, "角色外貌参考 ═══════════\n（无角色）\n\n═══════════ 参数"));
  EXPECT_FALSE(has(none.user, "对白时序信息"));
  EXPECT_FALSE(has(none.user, "Picture 编号映射"));
  // A dialogue that is not a list at all is ignored and raises no error.
  EXPECT_FALSE(has(h3_prompt_enhancer_prompt("P", nullptr, 5, "h3_i2v", 7).user, "对白时序信息"));

  // The characters may also come as a bare list instead of a record holding one. This list repeats
  // a name and has an entry without any name.
  const Json twice = Json::array({{{"name", "甲"}, {"appearance", "旧"}},
                                  {{"name", "乙"}, {"appearance", "二"}},
                                  {{"appearance", "无名"}},
                                  {{"name", "甲"}, {"appearance", "新"}}});
  auto listed = h3_prompt_enhancer_prompt("P", twice, 5);
  // The repeated name is listed once, in its first place but with its last appearance, so "新"
  // replaces "旧" and still comes before the second character.
  EXPECT_TRUE(has(listed.user, "═══════════\n- 甲：新\n- 乙：二\n"));
  EXPECT_EQ(count(listed.user, "- 甲："), 1u);
  // The entry without a name is dropped together with its appearance text.
  EXPECT_FALSE(has(listed.user, "无名"));
  // Characters are handled more strictly than dialogue: an entry that is not a record raises here,
  // while in the dialogue it is skipped.
  EXPECT_THROW(h3_prompt_enhancer_prompt("P", Json::array({"x"}), 5), AttributeError);

  // Null dialogue and null picture text are accepted, and the template still closes the prompt.
  auto t = h3_prompt_enhancer_prompt("P", kCharacters, 5, "h3_i2v", nullptr, nullptr, kTemplate);
  EXPECT_TRUE(ends_with(t.user, kTemplateTail));
}

}  // namespace
}  // namespace orvane::stages
