/*
 * Checks the tag parser, which turns a document of titled blocks and "field：value" lines into one
 * Json result. One test runs a whole document; the next ones take the steps apart in the order the
 * text passes through them: blocks, field lines, pairs, then the readers for meta, characters,
 * scenes, shots and dialogue. The TagFallback tests cover what follows when the code parse is
 * incomplete: a scripted model answers, and if that fails too a fixed format error is thrown. The
 * log hook and the debug folder are set outside the test objects, so whoever sets them must reset
 * them.
 */
#include <gtest/gtest.h>

#include <memory>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "stages/llm/llm_call.h"
#include "stages/outline_import/tag_parser.h"
#include "stages/parse/json_repair.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::stages;

namespace {

// The expected key lists are not alphabetical, so comparing them checks the order in which the
// parser inserted the keys, not just which keys exist.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// The sample mixes forms on purpose: both separators (/ and ｜), values that run over several
// lines, and shots with and without prompt segments. Its first line stands before any title and
// must not reach the result. Editing a field here shifts expectations in CompleteDocument,
// including the key order of the first shot.
const char* const kDocument = R"(前言文字不属于任何块
═════════ 项目设定 ═════════
剧名：盘古开天 / 画风：anime / 总时长：90秒 / 集数：2
题材：神话
简介：
混沌之中，
盘古醒来。

连续性规则：盘古始终手持巨斧
═════ 角色 ═════
角色名：盘古 / 标签：主角A / 定位：主角
外观：身材高大，肌肉虬结，长发披肩
三视图提示词：
full body, three views
white background
群像：否
角色：女娲 ｜ 身份：女神
是否群像：yes
═════ 场景 ═════
场景ID：S1 / 场景名：混沌 / 标签：场景A
描述：天地未分
场景 ID：S2
氛围：壮阔
═════ 分镜 ═════
镜头ID：S1-1
场景：S1
景别：远景
时长：6秒
模式：切镜
续接：尾帧
出场角色：盘古、女娲，神兽,巨人
动作：盘古挥斧
劈开混沌
对白：(S1) 低沉地 says: <d>[Chinese] 我 要 开天</d>
对白时序：1.0-2.5秒
summary：盘古挥斧开天
overall_soundscape：雷鸣
画面描述：旧的画面描述
镜头ID：S1-2
时长：五秒
对白：无
═════ 连续性 ═════
轴线：从左到右
═════ 资产摘要 ═════
角色 2 个，场景 2 个
═════ 分镜（续） ═════
镜头ID：S2-1
场景：S2
画面描述：群山
)";

}  // namespace

TEST(TagParser, CompleteDocument) {
  std::vector<std::string> status;
  Json r = parse_prompt_overview(kDocument, [&](const std::string& s) { status.push_back(s); });
  // A complete code parse reports exactly one status line, so no fallback message may appear here.
  EXPECT_EQ(status, (std::vector<std::string>{"✅ 标签格式解析成功（L1 代码精确解析）"}));
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"characters", "scenes", "storyboard",
                                                  "video_prompts", "continuity_rules",
                                                  "asset_summary", "meta"}));
  // Numbers come out of text such as 90秒. The synopsis starts on the line after its field name,
  // keeps its line break and ends at the blank line. The document gives neither fps nor notes, so
  // 30 and the empty string are filled in.
  EXPECT_EQ(r["meta"], (Json{{"title", "盘古开天"},
                             {"art_style", "anime"},
                             {"target_total_sec", 90},
                             {"episode_count", 2},
                             {"genre", "神话"},
                             {"synopsis", "混沌之中，\n盘古醒来。"},
                             {"fps", 30},
                             {"notes", ""}}));

  ASSERT_EQ(r["characters"].size(), 2u);
  const Json& pangu = r["characters"][0];
  EXPECT_EQ(pangu["name"], "盘古");
  EXPECT_EQ(pangu["tag"], "主角A");
  EXPECT_EQ(pangu["role"], "主角");
  EXPECT_EQ(pangu["appearance"], "身材高大，肌肉虬结，长发披肩");
  EXPECT_EQ(pangu["appearance_prompt"], "full body, three views\nwhite background");
  EXPECT_EQ(pangu["is_group"], "否");
  EXPECT_EQ(pangu["personality"], "");
  // Braces around one string make a one-element array, so the tags taken from the name are
  // expected as a list and not as a plain string.
  EXPECT_EQ(pangu["element_tags"], Json{"盘古"});
  // "角色：" opens the second character and names it.
  const Json& nvwa = r["characters"][1];
  EXPECT_EQ(nvwa["name"], "女娲");
  EXPECT_EQ(nvwa["role"], "女神");
  // The field was written 是否群像：yes. Both spellings of the field land in is_group, and the value is
  // normalised to 是 or 否.
  EXPECT_EQ(nvwa["is_group"], "是");
  EXPECT_EQ(nvwa["tag"], "");
  EXPECT_EQ(nvwa["element_tags"], Json{"女娲"});

  ASSERT_EQ(r["scenes"].size(), 2u);
  EXPECT_EQ(r["scenes"][0], (Json{{"scene_id", "S1"},
                                  {"scene_name", "混沌"},
                                  {"tag", "场景A"},
                                  {"description", "天地未分"},
                                  {"time", ""},
                                  {"mood", ""},
                                  {"scene_tag", ""},
                                  {"element_tags", {"S1"}}}));
  // "场景 ID：" opens the second scene and gives its id.
  EXPECT_EQ(r["scenes"][1]["scene_id"], "S2");
  EXPECT_EQ(r["scenes"][1]["mood"], "壮阔");

  const Json& shots = r["storyboard"]["shots"];
  ASSERT_EQ(shots.size(), 3u);
  // The shots appear twice in the result and must stay equal, so a change to how one list is
  // filled has to reach the other.
  EXPECT_EQ(r["video_prompts"]["shots"], shots);
  const Json& s1 = shots[0];
  // The first thirteen keys follow the order of the fields in the document, and the last five are
  // added afterwards. video_prompt keeps the place of 画面描述 although its value is replaced by the
  // merged segments; the replaced text is kept under _legacy_video_prompt.
  EXPECT_EQ(keys_of(s1),
            (std::vector<std::string>{"shot_id", "scene_id", "shot_type", "duration_sec",
                                      "shot_mode", "continuation_mode", "characters_in_shot",
                                      "action", "dialogue", "dialogue_timing", "summary",
                                      "overall_soundscape", "video_prompt", "h3_engine",
                                      "camera_movement", "dialogue_in_video", "has_dialogue",
                                      "_legacy_video_prompt"}));
  EXPECT_EQ(s1["shot_id"], "S1-1");
  EXPECT_EQ(s1["scene_id"], "S1");
  EXPECT_EQ(s1["duration_sec"], 6);
  EXPECT_EQ(s1["shot_mode"], "cut");
  EXPECT_EQ(s1["continuation_mode"], "continue_tail");
  EXPECT_EQ(s1["h3_engine"], "h3_ref2va");
  EXPECT_EQ(s1["camera_movement"], "");
  // The source line mixes 、 with the full-width and the ASCII comma, and each of them separates
  // names.
  EXPECT_EQ(s1["characters_in_shot"], (Json{"盘古", "女娲", "神兽", "巨人"}));
  EXPECT_EQ(s1["action"], "盘古挥斧 劈开混沌");
  // The spaces inside 我 要 开天 are removed, the speaker comes from (S1), and the two times come from
  // the separate field 对白时序.
  const Json line = {{"speaker", "S1"}, {"line", "我要开天"}, {"start_sec", 1.0}, {"end_sec", 2.5}};
  EXPECT_EQ(s1["dialogue"], Json::array({line}));
  EXPECT_EQ(s1["dialogue_in_video"], s1["dialogue"]);
  EXPECT_EQ(s1["has_dialogue"], true);
  // The two segments given are joined by a blank line, each with its English field name in front.
  EXPECT_EQ(s1["video_prompt"], "summary: 盘古挥斧开天\n\noverall_soundscape: 雷鸣");
  EXPECT_EQ(s1["_legacy_video_prompt"], "旧的画面描述");

  EXPECT_EQ(shots[1]["shot_id"], "S1-2");
  EXPECT_EQ(shots[1]["duration_sec"], 5);  // no digit: the default
  EXPECT_EQ(shots[1]["dialogue"], Json::array());
  EXPECT_EQ(shots[1]["has_dialogue"], false);
  EXPECT_FALSE(shots[1].contains("video_prompt"));
  // The continuation block's shots follow in document order.
  EXPECT_EQ(shots[2]["shot_id"], "S2-1");
  // No prompt segment was given for this shot, so 画面描述 itself stays the video prompt and there is
  // nothing to set aside as the legacy text.
  EXPECT_EQ(shots[2]["video_prompt"], "群山");
  EXPECT_FALSE(shots[2].contains("_legacy_video_prompt"));
  // A missing 时长 leaves the key out, while a 时长 without digits gives 5 as in the second shot. Code
  // that reads durations has to handle both.
  EXPECT_FALSE(shots[2].contains("duration_sec"));

  // The continuity block comes after the meta field and wins.
  EXPECT_EQ(r["continuity_rules"], (Json{{"raw", "轴线：从左到右"}}));
  EXPECT_EQ(r["asset_summary"], (Json{{"raw", "角色 2 个，场景 2 个"}}));
}

// Text without any title becomes one block named 未分类, but text before a first title is dropped. A
// title must start at the beginning of its line and have long enough runs of signs: the case with
// shorter runs and the one with a leading space stay plain text. A line of signs alone can still
// match, either with one sign left as its name or by taking in the next line. Blocks of the same
// name are kept apart, in document order.
TEST(TagParser, SplitBlocks) {
  using B = std::vector<TagBlock>;
  struct Case {
    std::string text;
    B want;
  } cases[] = {
      {"", {}},
      {" \n　\t", {}},
      {"  角色名：盘古  \n", {{"未分类", "角色名：盘古"}}},
      {"前言\n═════ 角色 ═════\n角色名：A\n\n═════ 场景 ═════\n场景ID：S1",
       {{"角色", "角色名：A"}, {"场景", "场景ID：S1"}}},
      {"════ 角色 ════\n角色名：A", {{"未分类", "════ 角色 ════\n角色名：A"}}},
      {" ═════ 角色 ═════\nx", {{"未分类", "═════ 角色 ═════\nx"}}},
      {"═══════════\n正文", {{"═", "正文"}}},
      {"══════════\n═════ 角色 ═════\n角色名：A", {{"═════ 角色", "角色名：A"}}},
      {"═════ 分镜 ═════\n镜头ID：1\n═════ 分镜 ═════\n镜头ID：2",
       {{"分镜", "镜头ID：1"}, {"分镜", "镜头ID：2"}}},
      {"═════ 角色 ═════\r\n角色名：A\r\n", {{"角色", "角色名：A"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_blocks(c.text), c.want) << c.text;
}

// The first colon, full-width or ASCII, ends the key, and later colons belong to the value. An
// empty value still makes a field, but an empty key does not. "Subject 1: x" is refused, so a
// prompt line with a colon is not taken for the start of a new field.
TEST(TagParser, FieldLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;  // (key, value)
  } cases[] = {
      {"外观：身材高大", std::make_pair("外观", "身材高大")},
      {"  外观 ：高大  ", std::make_pair("外观", "高大")},
      {"note: a: b / c", std::make_pair("note", "a: b / c")},
      {"fps：", std::make_pair("fps", "")},
      {"", std::nullopt},
      {"═══ x：y", std::nullopt},
      {"Subject 1: x", std::nullopt},
      {"：值", std::nullopt},
      {"<Subject 1> is 张三", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_field_line(c.line);
    // This must end the test on a mismatch, because the checks below read the expected pair
    // whenever a field was found.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->key, c.want->first) << c.line;
      EXPECT_EQ(got->value, c.want->second) << c.line;
    }
  }
}

// One line is split into several fields when a spaced separator has a field on both sides. 黑发/白衣
// therefore stays whole, and a line ending in a bare slash keeps everything after its first colon
// as the value. Known names are mapped to English keys, while unknown ones such as 镜号 or the
// capital FPS are kept as written.
TEST(TagParser, KeyValuePairs) {
  // Following lines extend the value, joined by a space for 动作 and by a line break for
  // subject_definitions. A blank line after the text, a line of signs or another field ends it.
  // After a line holding several fields, a loose line is dropped. When two names map to one key,
  // as 外观 and 外貌 do, the later value wins.
  struct Case {
    std::string text;
    Json want;
  } cases[] = {
      {"角色名：盘古 / 标签：主角A / 定位：主角", {{"name", "盘古"}, {"tag", "主角A"}, {"role", "主角"}}},
      {"角色名：盘古 ｜ 标签：主角A ｜ 定位：主角", {{"name", "盘古"}, {"tag", "主角A"}, {"role", "主角"}}},
      {"外观：黑发/白衣", {{"appearance", "黑发/白衣"}}},
      {"镜头ID：S1-1 / 场景：S1 /", {{"shot_id", "S1-1 / 场景：S1 /"}}},
      {"subject_definitions：\n<S1> 盘古\n<S2> 女娲\n\n后面的行", {{"subject_definitions", "<S1> 盘古\n<S2> 女娲"}}},
      {"动作：他转身\n走向门口", {{"action", "他转身 走向门口"}}},
      {"动作：他转身\n注意：别回头", {{"action", "他转身"}, {"注意", "别回头"}}},
      {"外观：A\n性格：冷\n外貌：B", {{"appearance", "B"}, {"personality", "冷"}}},
      {"fps：\n\n剧名：甲 / 画风：", {{"title", "甲"}, {"art_style", ""}}},
      {"镜号：3\nFPS：24", {{"镜号", "3"}, {"FPS", "24"}}},
      {"剧名：甲 / 画风：乙\n多出来的行", {{"title", "甲"}, {"art_style", "乙"}}},
      {"动作：起身\n═══\n续行", {{"action", "起身"}}},
      {"外观：高大\r\n　　性格：沉稳\r\n", {{"appearance", "高大"}, {"personality", "沉稳"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kv_pairs(c.text), c.want) << c.text;
}

TEST(TagParser, MetaBlock) {
  EXPECT_EQ(parse_meta_block("剧名：盘古开天 / 画风：anime / 总时长：60秒 / 集数：1"),
            (Json{{"title", "盘古开天"}, {"art_style", "anime"}, {"target_total_sec", 60},
                  {"episode_count", 1}, {"fps", 30}, {"genre", ""}, {"synopsis", ""},
                  {"notes", ""}}));
  // 很长 holds no digit, so the total falls back to 60, and the 90 under 时长 is not used for it. 24帧
  // gives 24. The character name has no place in the settings and is left out.
  Json m = parse_meta_block("时长：90秒\nFPS：24\n角色名：盘古\n总秒数：很长\nfps：24帧");
  EXPECT_EQ(m, (Json{{"target_total_sec", 60}, {"fps", 24}, {"art_style", "realistic"},
                     {"episode_count", 1}, {"genre", ""}, {"synopsis", ""}, {"notes", ""}}));
  // The title gets no default, unlike genre, synopsis and notes, so code that reads the settings
  // must allow for a missing key.
  EXPECT_FALSE(m.contains("title"));
}

TEST(TagParser, CharacterBlocks) {
  // Text before the first name line is dropped, but text with no name line at all is returned as
  // one piece. 角色名称 does not open a character, so that line stays with B.
  EXPECT_EQ(split_character_block_by_name("前言\n角色名：A\n外观：x\n  名字：B\n角色名称：C"),
            (std::vector<std::string>{"角色名：A\n外观：x", "  名字：B\n角色名称：C"}));
  EXPECT_EQ(split_character_block_by_name("外观：x\n性格：y"),
            (std::vector<std::string>{"外观：x\n性格：y"}));

  // The comparison is exact, including case: yes and Y mean a group, while Yes and y do not.
  const std::pair<std::string, std::string> groups[] = {
      {"是", "是"}, {"yes", "是"}, {"true", "是"}, {"1", "是"}, {"Y", "是"},
      {"Yes", "否"}, {"y", "否"}, {"TRUE", "否"}, {"否", "否"}};
  for (const auto& [given, want] : groups)
    EXPECT_EQ(parse_character_block("角色名：A\n群像：" + given)["is_group"], want) << given;

  // Without a name neither name nor element_tags is set, while the other fields get defaults, 配角
  // for the role.
  Json bare = parse_character_block("外观：x");
  EXPECT_EQ(bare, (Json{{"appearance", "x"}, {"is_group", "否"}, {"role", "配角"}, {"tag", ""},
                        {"personality", ""}, {"costume", ""}, {"char_notes", ""}}));
  // A value given in the text is kept as a string and not wrapped in a list, unlike the tags
  // derived from the name.
  EXPECT_EQ(parse_character_block("角色名：盘古\nelement_tags：巨人")["element_tags"], "巨人");
  Json named = parse_character_block("角色 ：夸父\n性格：执着");
  EXPECT_EQ(named["name"], "夸父");
  EXPECT_FALSE(named.contains("角色"));
}

TEST(TagParser, SceneBlocks) {
  // The line 场景：S3 opens no new piece, although the scene reader below accepts 场景 as the id of its
  // piece. Shot blocks refer to scenes with the same word.
  EXPECT_EQ(split_scene_block_by_id("场景ID：S1\n描述：a\n场景id：S2\n场景：S3"),
            (std::vector<std::string>{"场景ID：S1\n描述：a", "场景id：S2\n场景：S3"}));
  Json s = parse_scene_block("场景：S1\n标签：场景A");
  EXPECT_EQ(s["scene_id"], "S1");
  EXPECT_EQ(s["tag"], "场景A");
  EXPECT_EQ(s["scene_tag"], "");
  EXPECT_EQ(s["element_tags"], Json{"S1"});
  // Every line that opens a scene names its id.
  for (const char* opener : {"场景 ID：S9", "场景Id：S9", "  场景id ： S9"}) {
    auto pieces = split_scene_block_by_id(std::string("描述：前\n") + opener + "\n描述：后");
    ASSERT_EQ(pieces.size(), 1u) << opener;
    EXPECT_EQ(parse_scene_block(pieces[0])["scene_id"], "S9") << opener;
  }
  // Without an id there is no scene_id key and no element_tags either, since the tags are derived
  // from the id.
  EXPECT_EQ(parse_scene_block("描述：无编号"),
            (Json{{"description", "无编号"}, {"time", ""}, {"mood", ""}, {"scene_tag", ""}}));
}

TEST(TagParser, ShotSplitAndFields) {
  // 镜头 alone does not open a shot, so its line stays with shot 2. The opening line may be
  // indented, and the piece keeps that space.
  EXPECT_EQ(split_shot_block_by_id("前置：x\n镜头ID：1\n动作：a\n 镜头id ：2\n镜头：不是"),
            (std::vector<std::string>{"镜头ID：1\n动作：a", " 镜头id ：2\n镜头：不是"}));
  EXPECT_EQ(split_shot_block_by_id("动作：a"), (std::vector<std::string>{"动作：a"}));
  // Blank text gives no piece at all, whereas text without an id is still returned whole.
  EXPECT_TRUE(split_shot_block_by_id("  \n ").empty());
  EXPECT_EQ(parse_shot_block("镜头Id：S3\n动作：a")["shot_id"], "S3");

  // Mode values are trimmed and matched without regard to case, and the unknown value Other passes
  // through unchanged. A duration takes the first run of digits, so 6.5 gives 6 and 5-6秒 gives 5.
  struct Mode {
    std::string line, key;
    Json want;
  } modes[] = {
      {"模式：切镜", "shot_mode", "cut"},   {"模式： CUT ", "shot_mode", "cut"},
      {"模式：continue", "shot_mode", "continue"}, {"续接：尾帧", "continuation_mode", "continue_tail"},
      {"续接：Anchor", "continuation_mode", "anchor"}, {"续接：首帧", "continuation_mode", "anchor"},
      {"续接：Other", "continuation_mode", "Other"}, {"时长：6.5", "duration_sec", 6},
      {"时长：5-6秒", "duration_sec", 5}, {"时长：８秒", "duration_sec", 8},
      {"运镜：推", "camera_movement", "推"},
  };
  for (const auto& m : modes)
    EXPECT_EQ(parse_shot_block("镜头ID：1\n" + m.line)[m.key], m.want) << m.line;
  Json plain = parse_shot_block("镜头ID：1");
  EXPECT_EQ(plain["shot_mode"], "cut");
  EXPECT_EQ(plain["continuation_mode"], "anchor");
  EXPECT_EQ(plain["h3_engine"], "h3_ref2va");
  EXPECT_EQ(plain["camera_movement"], "");
  EXPECT_FALSE(plain.contains("duration_sec"));
  EXPECT_FALSE(plain.contains("video_prompt"));
  EXPECT_FALSE(plain.contains("overall_soundscape"));
}

// Text yields its first run of digits, which may be full-width. A minus sign is not read, so "-3"
// gives 3. Empty text, null or text without digits gives the second argument, and a real number is
// cut to its whole part.
TEST(TagParser, ParseInt) {
  EXPECT_EQ(parse_int(Json("60秒"), 0), 60);
  EXPECT_EQ(parse_int(Json(8), 0), 8);
  EXPECT_EQ(parse_int(Json("-3"), 1), 3);
  EXPECT_EQ(parse_int(Json("六十"), 60), 60);
  EXPECT_EQ(parse_int(Json(""), 7), 7);
  EXPECT_EQ(parse_int(Json(nullptr), 7), 7);
  EXPECT_EQ(parse_int(Json("约１２秒"), 0), 12);
  EXPECT_EQ(parse_int(Json(6.5), 0), 6);
}

// A spoken line needs the [Chinese] mark, in any case, and some text after it. A line without a
// speaker is given to S1. The timing applies to the whole field, so two speakers with 0~3 both get
// 0 to 3. The full-width ～ is not read as a range, which leaves both times at 0.
TEST(TagParser, Dialogue) {
  using L = std::vector<std::tuple<std::string, std::string, double, double>>;
  struct Case {
    std::string text, timing;
    L want;
  } cases[] = {
      {"无", "", {}},
      {"无台词", "1-2", {}},
      {" None ", "", {}},
      {"", "", {}},
      {"(S1) 低声 says: <d>[Chinese] 你 好</d>", "1.0-2.5秒", {{"S1", "你好", 1.0, 2.5}}},
      {"(S1) says: <d>[Chinese] 一</d>\nS2 shouts and says： <d>[Chinese]二</d>", "0~3",
       {{"S1", "一", 0.0, 3.0}, {"S2", "二", 0.0, 3.0}}},
      {"<d>[Chinese] 独白</d>", "", {{"S1", "独白", 0.0, 0.0}}},
      {"s3: <d>[chinese] 小写</d>", "", {{"s3", "小写", 0.0, 0.0}}},
      {"(S1) says: <d>没有标记</d>", "", {}},
      {"(S1) says: <d>[Chinese] 一</d>", "1～2秒", {{"S1", "一", 0.0, 0.0}}},
      {"(S1) says: <d>[Chinese]   </d>", "", {}},
      // A standard line present: short-form lines are not read.
      {"(S1) says: <d>[Chinese] 一</d> S2: <d>[Chinese] 二</d>", "",
       {{"S1", "一", 0.0, 0.0}}},
      {"(S１) says: <d>[Chinese] 全角</d>", "１-２", {{"S１", "全角", 1.0, 2.0}}},
  };
  for (const auto& c : cases) {
    auto [list, has] = extract_dialogue_list(c.text, c.timing);
    // The flag has to agree with the list: it is true exactly when at least one line was read.
    EXPECT_EQ(has, !c.want.empty()) << c.text;
    ASSERT_EQ(list.size(), c.want.size()) << c.text;
    for (size_t k = 0; k < c.want.size(); ++k) {
      const auto& [speaker, line, start, end] = c.want[k];
      EXPECT_EQ(list[k]["speaker"], speaker) << c.text;
      EXPECT_EQ(list[k]["line"], line) << c.text;
      EXPECT_DOUBLE_EQ(list[k]["start_sec"].get<double>(), start) << c.text;
      EXPECT_DOUBLE_EQ(list[k]["end_sec"].get<double>(), end) << c.text;
    }
  }
}

TEST(TagParser, SixSegmentMergeAndItsLog) {
  std::mutex mu;
  std::vector<std::string> logs;
  set_tee([&](std::string_view text, bool) {
    std::lock_guard<std::mutex> lock(mu);
    // The prefix test keeps other log output out, and the last character, the line break, is cut
    // so that whole lines can be compared.
    if (text.rfind("[tag_parser]", 0) == 0) logs.emplace_back(text.substr(0, text.size() - 1));
  });
  Json s = parse_shot_block("镜头ID：A1\nnon_diegetic_music：鼓点\nsummary：   \n"
                             "detailed_description：\n第一行\n第二行");
  // The hook refers to the local mutex and list, so it is removed before the first assertion that
  // could leave the test early.
  set_tee(nullptr);
  // The segments are joined in a fixed order, not as written: the music stands first in the text
  // but last here. The summary is only spaces and counts as missing, which leaves two of six.
  EXPECT_EQ(s["video_prompt"], "detailed_description: 第一行\n第二行\n\nnon_diegetic_music: 鼓点");
  ASSERT_GE(logs.size(), 12u);
  EXPECT_EQ(logs.front(), "[tag_parser] ┌── 6段式字段解析 shot_id=A1 ──");
  EXPECT_EQ(logs.back(), "[tag_parser] └── 6段式字段解析结束 ──");
  auto has = [&](const std::string& line) {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  };
  // The length counts characters and not bytes: three, a line break and three more make 7. The
  // preview shows the line break as a space.
  EXPECT_TRUE(has("[tag_parser] │ ✅ detailed_description: 长度=7字符 预览=第一行 第二行"));
  EXPECT_TRUE(has("[tag_parser] │ ❌ subject_definitions: 缺失 (raw='')"));
  EXPECT_TRUE(has("[tag_parser] │ 合并完成: 找到段=2/6 缺失段=['subject_definitions', 'summary', "
                  "'retention_analysis', 'overall_soundscape']"));

  Json none = parse_shot_block("镜头ID：A2\n画面描述：只有画面");
  EXPECT_EQ(none["video_prompt"], "只有画面");
  EXPECT_FALSE(none.contains("_legacy_video_prompt"));
}

TEST(TagParser, BlockKindsAndOrder) {
  // 角色设定 holds 设定: a meta block; 分镜头 is a shot block.
  Json r = parse_blocks_to_dict(
      "═════ 角色设定 ═════\n剧名：甲\n连续性规则：规则一\n"
      "═════ 分镜头 ═════\n镜头ID：1\n动作：走\n镜头ID：\n"
      "═════ 项目 ═════\n剧名：乙\n"
      "═════ 其他 ═════\n角色名：不读");
  // Neither character field is read: the 角色设定 block counts as meta, and the 其他 block is of no
  // known kind.
  EXPECT_TRUE(r["characters"].empty());
  // Of two meta blocks the later title wins, while the continuity rule of the first survives
  // because the second gives none.
  EXPECT_EQ(r["meta"]["title"], "乙");
  EXPECT_EQ(r["meta"]["art_style"], "realistic");
  EXPECT_EQ(r["continuity_rules"], (Json{{"raw", "规则一"}}));
  ASSERT_EQ(r["storyboard"]["shots"].size(), 1u);  // a shot without id is dropped
  EXPECT_TRUE(validate_result(r));

  // A later meta field wins over an earlier continuity block.
  Json r2 = parse_blocks_to_dict("═════ 连续性 ═════\n块规则\n═════ meta ═════\n轴线规则：字段规则");
  // Between a continuity block and a continuity field in a meta block, the later one wins,
  // whichever kind it is.
  EXPECT_EQ(r2["continuity_rules"], (Json{{"raw", "字段规则"}}));
  EXPECT_FALSE(validate_result(r2));  // meta only
  EXPECT_TRUE(validate_result(parse_blocks_to_dict("═════ 场景 ═════\n场景ID：S1")));
  // A character block without a name does not make the result valid, whereas the scene with an id
  // above is enough by itself.
  EXPECT_FALSE(validate_result(parse_blocks_to_dict("═════ 角色 ═════\n外观：无名")));

  // Results share nothing between calls.
  Json a = empty_result();
  a["characters"].push_back(1);
  EXPECT_TRUE(empty_result()["characters"].empty());
  // Input of the wrong shape, here an array and a storyboard that is no object, must give false
  // and not throw.
  EXPECT_FALSE(validate_result(Json::array()));
  EXPECT_FALSE(validate_result(Json{{"storyboard", Json::array({1})}}));
}

namespace {

// A scripted model behind the call wrapper, and the prompt builder of the fallback.
class TagFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    set_debug_json_base(dir_);
    caller_ = std::make_unique<LlmCaller>([this](const LlmRequest& r) -> std::string {
      prompts_.push_back(r.custom_prompt + "|" + r.system_prompt);
      tokens_.push_back(r.max_tokens);
      temps_.push_back(r.temperature);
      // An empty queue throws, so a model call the test did not script never gets an answer by
      // accident.
      if (replies_.empty()) throw RuntimeError("no scripted answer");
      std::string reply = replies_.front();
      replies_.pop_front();
      return reply;
    }, clock_);
    // The fallback only borrows this pointer, so the caller has to live until the test body has
    // ended.
    fb_.llm = caller_.get();
    fb_.prompt = [](const std::string& text) {
      return std::make_pair("转换：" + text, std::string("你是转换器"));
    };
  }
  void TearDown() override {
    caller_.reset();
    set_debug_json_base(std::nullopt);
  }
  StatusFn recorder() {
    return [this](const std::string& s) { status_.push_back(s); };
  }
  bool sent(const std::string& line) const {
    return std::find(status_.begin(), status_.end(), line) != status_.end();
  }

  testing_support::TempFolder tmp_{"orvane_tag"};
  // Initialised from tmp_, which must therefore stay declared above it.
  fs::path dir_ = tmp_.path;
  ManualClock clock_;
  std::unique_ptr<LlmCaller> caller_;
  TagModelFallback fb_;
  std::deque<std::string> replies_;
  std::vector<std::string> prompts_;
  std::vector<int> tokens_;
  std::vector<double> temps_;
  std::vector<std::string> status_;
};

const char* const kL3 =
    "标签格式提示词总纲解析失败（L1 代码解析 + L2 LLM 兜底均失败）。\n"
    "请检查格式是否符合规范：使用 ═══ 分块标题 + 字段名:值 格式。\n"
    "示例见 llm_prompts 的 local_tag_format_prompt 函数。";

// Only ValueError is caught, so an exception of another type fails the test. The text returned
// when nothing is thrown matches none of the expected messages.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST_F(TagFallback, ModelFallbackCompletesTheResult) {
  // The answer holds two of the seven parts. They keep their places in front, and the missing ones
  // are added after them with empty content.
  replies_.push_back(R"({"characters": [{"name": "盘古"}], "meta": {"title": "甲"}})");
  Json r = parse_prompt_overview("没有任何标题的文本", recorder(), true, std::nullopt, fb_);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"characters", "meta", "scenes", "storyboard",
                                                  "video_prompts", "continuity_rules",
                                                  "asset_summary"}));
  EXPECT_EQ(r["storyboard"], (Json{{"shots", Json::array()}}));
  EXPECT_EQ(prompts_, (std::vector<std::string>{"转换：没有任何标题的文本|你是转换器"}));
  EXPECT_EQ(tokens_, (std::vector<int>{8192}));
  EXPECT_DOUBLE_EQ(temps_[0], 0.3);
  EXPECT_TRUE(sent("⚠️ L1 代码解析结果不完整，尝试 LLM 兜底..."));
  EXPECT_TRUE(sent("🔄 L1 代码解析失败，启动 L2 LLM 兜底解析..."));
  EXPECT_TRUE(sent("✅ 标签格式解析成功（L2 LLM 兜底解析）"));
}

TEST_F(TagFallback, FailuresEndInTheFormatError) {
  // The model answers with an array: incomplete, then L3.
  replies_.push_back(R"([{"name": "盘古"}])");
  // The document parses, but its only block is a meta block, which is not enough, so the model is
  // asked.
  EXPECT_EQ(error_of([&] { parse_prompt_overview("═════ 设定 ═════\n剧名：甲", recorder(), true, std::nullopt, fb_); }), kL3);
  EXPECT_TRUE(sent("⚠️ L2 LLM 兜底解析结果不完整"));

  // No fallback allowed: no model call.
  prompts_.clear();
  EXPECT_EQ(error_of([&] { parse_prompt_overview("随便", {}, false, std::nullopt, fb_); }), kL3);
  EXPECT_TRUE(prompts_.empty());

  // Model replies that are no JSON twice: the wrapper's error becomes a status line.
  status_.clear();
  // Two replies are queued because the wrapper asks once more after an answer that is not JSON.
  // Its error is reported as a status line, and the caller still gets the format error.
  replies_ = {"不是JSON", "还不是"};
  EXPECT_EQ(error_of([&] { parse_prompt_overview("随便", recorder(), true, std::nullopt, fb_); }), kL3);
  EXPECT_TRUE(sent("⚠️ L2 LLM 兜底解析异常: LLM 兜底解析失败: [标签格式兜底解析] "
                   "JSON解析失败（重试后仍失败）: 未找到 JSON 边界"));

  // Without a prompt library the fallback cannot run.
  fb_.prompt = nullptr;
  status_.clear();
  EXPECT_EQ(error_of([&] { parse_prompt_overview("随便", recorder(), true, std::nullopt, fb_); }), kL3);
  EXPECT_TRUE(sent("⚠️ L2 LLM 兜底解析异常: 无法导入 llm_prompts/stages 模块: 提示词库未接入"));

  // The full-width space counts as blank too. Each entry point has its own message for empty text.
  EXPECT_EQ(error_of([] { parse_prompt_overview(" \n　"); }), "提示词总纲文本为空");
  EXPECT_EQ(error_of([] { parse_from_text_content("  "); }), "提示词总纲 text_content 为空");
}

TEST_F(TagFallback, TextContentTakesOldJsonAsIs) {
  // Valid JSON is returned without a check of its parts: this object has none of the usual keys.
  Json v = parse_from_text_content("  {\"anything\": [1, 2]}  ", recorder(), std::nullopt, fb_);
  EXPECT_EQ(v, (Json{{"anything", {1, 2}}}));
  EXPECT_TRUE(sent("✅ 检测到旧 JSON 格式，直接 JSON 解析"));

  status_.clear();
  // After the failed JSON attempt the first line is merely text before a title, so it is dropped.
  // The scene makes the result complete, and no model call follows.
  Json t = parse_from_text_content("{ 不是 JSON\n═════ 场景 ═════\n场景ID：S1", recorder(), std::nullopt, fb_);
  EXPECT_TRUE(sent("⚠️ 文本以 { 开头但 JSON 解析失败，尝试标签格式解析"));
  ASSERT_EQ(t["scenes"].size(), 1u);
  EXPECT_TRUE(prompts_.empty());
}
