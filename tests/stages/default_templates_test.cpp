/*
 * Pins down the default prompt templates: which stages have one and in what order, which carry an
 * example, and the exact wording of selected rules. The tests read the table both directly through
 * DEFAULT_TEMPLATES and through get_default_template, and expect both ways to lead to equal
 * records. Expectations for whole-table loops come from the two lists below, so a stage added to
 * the table has to be added there too. The last test feeds the records to inject_template and
 * checks which section headings come out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/config.h"
#include "base/utf8.h"
#include "stages/prompts/default_templates.h"
#include "stages/prompts/llm_prompts.h"

namespace orvane::stages {
namespace {

// Compared as a whole with the table's keys, so the order counts as well as the names.
const std::vector<std::string> kStages = {
    "setup",     "outline",         "script",        "characters", "storyboard",
    "video_prompts", "document",    "prompt_overview", "character_gen", "scene_gen",
    "storyboard_gen", "video_gen",  "final_delivery"};
// The subset of kStages whose example is empty; their requirements still have to hold text.
const std::vector<std::string> kTextless = {"document",       "character_gen", "scene_gen",
                                            "storyboard_gen", "video_gen",     "final_delivery"};

bool is_textless(const std::string& s) {
  return std::find(kTextless.begin(), kTextless.end(), s) != kTextless.end();
}

// Lines of the form "<n>. ..." at the start of a line.
int numbered_rules(const std::string& text) {
  int n = 0;
  for (const auto& line : utf8::splitlines(text)) {
    size_t i = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    // For "10. abc" the digits end at i = 2 and ". " follows, so the line counts. "1.5" fails on
    // the second character, and a line that starts with ". " fails on i > 0.
    if (i > 0 && line.compare(i, 2, ". ") == 0) ++n;
  }
  return n;
}

TEST(DefaultTemplatesTest, ThirteenStagesInOrderWithBothMembers) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : DEFAULT_TEMPLATES.items()) keys.push_back(k);
  EXPECT_EQ(keys, kStages);
  for (const auto& stage : kStages) {
    SCOPED_TRACE(stage);
    const Json* t = get_default_template(stage);
    // Has to stop the test here, since the lines below dereference t.
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE((*t)["requirements"].is_string());
    ASSERT_TRUE((*t)["example"].is_string());
    EXPECT_FALSE((*t)["requirements"].get<std::string>().empty());
    // Checked in both directions: a missing example fails for a text stage, and a stray one fails
    // for a textless stage.
    EXPECT_EQ((*t)["example"].get<std::string>().empty(), is_textless(stage));
    // The record handed out is the table's own one.
    EXPECT_EQ(t, get_default_template(stage));
    EXPECT_EQ(*t, DEFAULT_TEMPLATES[stage]);
  }
}

TEST(DefaultTemplatesTest, UnknownOrDifferentlyCasedKeyGivesNull) {
  // The lookup is exact: no case folding and no trimming, so "setup " with its trailing space
  // finds nothing.
  for (const char* key : {"", "Setup", "SETUP", "setup ", "h3_enhancer", "nope"}) {
    EXPECT_EQ(get_default_template(key), nullptr) << key;
  }
}

TEST(DefaultTemplatesTest, RuleCountsOfTheTextStages) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"setup", 5},      {"outline", 9},       {"script", 10},         {"characters", 5},
      {"storyboard", 8}, {"video_prompts", 5}, {"prompt_overview", 6}};
  for (const auto& [stage, rules] : cases) {
    EXPECT_EQ(numbered_rules(DEFAULT_TEMPLATES[stage]["requirements"].get<std::string>()), rules)
        << stage;
  }
}

TEST(DefaultTemplatesTest, SetupFpsRuleFollowsConfiguredFrameRate) {
  const std::string req = DEFAULT_TEMPLATES["setup"]["requirements"];
  EXPECT_NE(req.find("5. fps固定为" + std::to_string(VIDEO_FPS)), std::string::npos) << req;
  // Holds as long as VIDEO_FPS does not itself begin with the digits 30, since the expected rule
  // is built from that constant.
  EXPECT_EQ(req.find("fps固定为30"), std::string::npos);
  // The rule is the last line, with nothing behind the number.
  EXPECT_TRUE(utf8::ends_with(req, "fps固定为" + std::to_string(VIDEO_FPS)));
}

TEST(DefaultTemplatesTest, SetupExampleSynopsisIsOneSentenceOf34Characters) {
  const auto lines = utf8::splitlines(DEFAULT_TEMPLATES["setup"]["example"].get<std::string>());
  // Guards the indexes 0 to 3 used below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(utf8::starts_with(lines[0], "title: "));
  EXPECT_EQ(lines[1], "genre: 悬疑");
  EXPECT_TRUE(utf8::starts_with(lines[3], "synopsis: "));
  // The prefix takes 10 characters, so the whole line is 44 long.
  EXPECT_EQ(utf8::length(lines[3]) - utf8::length("synopsis: "), 34u);
}

TEST(DefaultTemplatesTest, QuotedRequirementLinesStandAsGiven) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"outline", "9. ★内容密度自检：每集时长÷15~10 = 所需有效剧情节拍数，确保 key_events 数量足够支撑时长"},
      {"script", "10. ★内容密度自检：场景预估时长÷5~10 = 所需beat数，确保剧情不空洞"},
      {"characters", "★V6.2.4画风安全铁律：禁止使用character sheet/turnaround/reference sheet等3D触发词！"},
      {"storyboard", "4. 对白时序：start_sec和end_sec是相对该镜头起始的秒数，必须在[0, duration_sec]范围内"},
      {"video_prompts", "4. ★对白时序写入video_prompt：若有对白，必须写出「在第X.X-Y.Y秒，角色A说：台词」"},
      {"prompt_overview", "只描述环境本身（建筑/家具/光影/氛围/道具），不出现任何人物/角色/路人"},
      {"video_gen", "批量生成所有分镜视频，以已确认分镜图为首帧。"},
  };
  for (const auto& [stage, line] : cases) {
    const auto lines = utf8::splitlines(DEFAULT_TEMPLATES[stage]["requirements"].get<std::string>());
    bool found = false;
    // Indentation is ignored, but the rest of the line must match in full; a quoted rule with
    // words added behind it is not found.
    for (const auto& l : lines) found = found || utf8::strip(l) == line;
    EXPECT_TRUE(found) << stage << ": " << line;
  }
}

TEST(DefaultTemplatesTest, InjectedDefaultsCarryTheirSections) {
  for (const auto& stage : kStages) {
    SCOPED_TRACE(stage);
    const std::string out = inject_template("BODY", *get_default_template(stage));
    EXPECT_NE(out.find("【要求】\n"), std::string::npos);
    EXPECT_EQ(out.find("【示例】\n") != std::string::npos, !is_textless(stage));
  }
}

}  // namespace
}  // namespace orvane::stages
