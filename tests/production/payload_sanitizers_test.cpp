// Prompt sanitizers of the payload builder: the scene prompt's person clauses, the
// character prompt's triggers, guide text and negatives per art style, the character
// negative, the declared-style test and the "NOT" remover.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "log_capture.h"
#include "production/payload/payload_builder.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::count;
using testing_support::has;
using testing_support::LogCapture;

// Full result when nothing usable is left, either because the input is blank or because every
// clause was dropped. Kept clauses would stand between "empty scene" and "no people".
const std::string kEmptyScene = "empty scene, no people, unoccupied, no text, no words";
// Style negative for realistic, which unknown style keys receive too. It follows the user's text
// in the finished prompt.
const std::string kRealisticNegative =
    "NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT illustration, NOT pixar, NOT chibi, NOT 3d model, NOT "
    "plastic skin, NOT doll, NOT figurine, NOT action figure, NOT stylized, NOT cel shading, NOT toon shading";
// Negative against several people, placed after the style negative. One term uses NO instead of
// NOT, so code that strips the negation has to handle both words.
const std::string kMultiNegative =
    "NOT multiple people, NOT group photo, NOT 4 views, NOT 6 views, NOT different persons, NO extra figures, NOT "
    "lineup, NOT crowd, NOT duplicate people";
// Starts with its own comma, so it can be appended to a prompt directly or cut off its end as a
// suffix.
const std::string kNoText = ", no text, no words, no letters, no watermark, no subtitles";

// One row of the scene table: a label for failure messages, the input, the exact output and the
// number of clauses reported as deleted.
struct SceneCase {
  const char* what;
  std::string in;
  std::string out;
  int deleted;  // -1: no summary line (early return)
};

TEST(ScenePromptSanitizer, Cases) {
  // In the first row the text splits at the colon, commas, semicolon and full stop into five
  // clauses. The one about the old man is deleted and counted, the final "no text" clause goes
  // without being counted, and the other three are joined with full-width commas. Matching is by
  // substring, so "romantic" falls to "man" and a drone falls to the "no people" term inside its
  // name.
  const SceneCase cases[] = {
      {"worked example", "客厅内部：一位老人坐在沙发上，窗外阳光明媚；茶几上放着一本书。无文字",
       "empty scene, 客厅内部，窗外阳光明媚，茶几上放着一本书, no people, unoccupied, no text, no words", 1},
      {"empty", "", kEmptyScene, -1},
      {"blank", " \u3000\n ", kEmptyScene, -1},
      {"every clause a person or a constraint", "一个男人，no watermark，女孩微笑", kEmptyScene, 2},
      {"cleaned before, any case", "  Empty Scene, a street, No Text, No Words \n",
       "Empty Scene, a street, No Text, No Words", -1},
      {"'man' inside 'romantic'", "A romantic balcony, a quiet street at dusk",
       "empty scene, a quiet street at dusk, no people, unoccupied, no text, no words", 1},
      {"背 in 背景", "背景是城市夜景，霓虹灯", "empty scene, 霓虹灯, no people, unoccupied, no text, no words", 1},
      {"无人 dropped silently", "无人机在空中盘旋，山谷", "empty scene, 山谷, no people, unoccupied, no text, no words", 0},
      {"a full stop inside a number", "层高3.5米",
       "empty scene, 层高3，5米, no people, unoccupied, no text, no words", 0},
      {"case kept, clauses joined by the full-width comma", "A Quiet Street At Dusk; Old Lamps",
       "empty scene, A Quiet Street At Dusk，Old Lamps, no people, unoccupied, no text, no words", 0},
      {"extra person mark", "满座的人群，空荡的站台", "empty scene, 空荡的站台, no people, unoccupied, no text, no words", 1},
  };
  // Each row gets a fresh capture, so the log counts belong to that row alone.
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(sanitize_scene_prompt(c.in), c.out) << c.what;
    const auto summary = log.with("[pipeline] 场景图清洗完成: ");
    if (c.deleted < 0) {
      // Blank input and already cleaned text return before the clause loop reports anything.
      EXPECT_TRUE(summary.empty()) << c.what;
    } else {
      // A summary is required even for 0 deletions, which tells a full run apart from an early
      // return.
      ASSERT_EQ(summary.size(), 1u) << c.what;
      EXPECT_TRUE(has(summary[0], "删除 " + std::to_string(c.deleted) + " 个分句")) << c.what;
      // The number in the summary must agree with the count of per-clause lines.
      EXPECT_EQ(log.with("[pipeline] 场景图清洗: 删除人物分句 '").size(), static_cast<size_t>(c.deleted)) << c.what;
    }
  }
}

TEST(ScenePromptSanitizer, LogLinesNameTheClauseAndMeasureTheStrippedInput) {
  LogCapture log;
  // Without the three spaces on either side the input has 5 characters, comma included, and that
  // is the original length the log must give.
  const std::string out = sanitize_scene_prompt("   老人，街道   ");
  EXPECT_TRUE(log.has("[pipeline] 场景图清洗: 删除人物分句 '老人'"));
  EXPECT_TRUE(log.has("[pipeline] 场景图清洗完成: 删除 1 个分句, 原文 5 字 → 清洗后 " +
                      std::to_string(utf8::length(out)) + " 字"));
  // A clause with a constraint phrase and a person word is neither logged nor counted.
  log.clear();
  // The constraint test takes precedence over the person test, so this clause disappears without a
  // deletion line.
  sanitize_scene_prompt("no text 男人，街道");
  EXPECT_FALSE(log.has("删除人物分句"));
  EXPECT_TRUE(log.has("删除 0 个分句"));
}

TEST(CharacterPromptSanitizer, RealisticWorkedLayout) {
  LogCapture log;
  // The exact text fixes the order of the parts: guide text, three-view constraint, face terms,
  // the user's words, style negative, multi-person negative, no-text terms. The triptych wording
  // appears twice because the constraint is added even though the guide already has it.
  const std::string out = sanitize_character_prompt("a girl in red dress", "realistic");
  EXPECT_EQ(out,
            "photorealistic character design sheet, single person, one person only, same person three times, "
            "identical face identical clothes, front view side view back view exactly 3 panels, three equal columns "
            "triptych layout, side by side left to right, white background, full body standing, three equal "
            "columns triptych layout, front view side view back view, exactly 3 panels, east asian facial "
            "features, a girl in red dress, " +
                kRealisticNegative + ", " + kMultiNegative + kNoText);
  EXPECT_TRUE(log.has("[pipeline] 角色图清洗: 添加画风引导词(realistic)到开头"));
  EXPECT_TRUE(log.has("[pipeline] 角色图清洗(V6.2.5): 强制注入单人三视角约束(画风=realistic)"));
  EXPECT_TRUE(log.has("[pipeline] 角色图清洗完成(V6.2.5画风适配, style=realistic)"));
}

// Unlike the scene sanitizer, which fills in a default, this one hands blank input back byte for
// byte and logs nothing. The ideographic space counts as blank.
TEST(CharacterPromptSanitizer, EmptyAndBlankComeBackUnchanged) {
  for (const std::string in : {"", "   ", "\u3000\n"}) {
    LogCapture log;
    EXPECT_EQ(sanitize_character_prompt(in, "anime"), in);
    EXPECT_TRUE(log.lines().empty());
  }
}

// The key is normalized before lookup, so padding and capitals don't send a known style to the
// realistic fallback. Anime has its own guide and negative and gets no face terms.
TEST(CharacterPromptSanitizer, StyleKeyIsTrimmedAndLowerCased) {
  EXPECT_EQ(sanitize_character_prompt("a boy", "  Anime "), sanitize_character_prompt("a boy", "anime"));
  const std::string anime = sanitize_character_prompt("a boy", "anime");
  EXPECT_TRUE(utf8::starts_with(anime, "anime character design sheet, "));
  EXPECT_TRUE(has(anime, "NOT photorealistic, NOT real photo"));
  EXPECT_FALSE(has(anime, "east asian facial features"));
}

// The fallback covers the texts alone. Steps tied to the realistic style, such as removing 3D
// words, need the key itself or an empty style.
TEST(CharacterPromptSanitizer, UnknownStyleTakesRealisticTextsButNotItsSteps) {
  // "noir" is not a key: realistic guide and negative, no 3D step, no face term step.
  const std::string noir = sanitize_character_prompt("a detective, 3d render", "noir");
  EXPECT_TRUE(utf8::starts_with(noir, "photorealistic character design sheet, "));
  EXPECT_TRUE(has(noir, "a detective, 3d render"));
  EXPECT_TRUE(has(sanitize_character_prompt("a detective", "noir"), kRealisticNegative));
  const std::string realistic = sanitize_character_prompt("a detective, 3d render", "realistic");
  // The search is case-sensitive: the appended negative spells it "3D render", so a lower-case hit
  // could come only from the user's text.
  EXPECT_FALSE(has(realistic, "3d render"));
  // The empty style is realistic.
  EXPECT_EQ(sanitize_character_prompt("a detective, 3d render", ""), realistic);
}

TEST(CharacterPromptSanitizer, MultiPersonTriggers) {
  {
    LogCapture log;
    const std::string out = sanitize_character_prompt("front view, NOT group photo", "anime");
    EXPECT_FALSE(log.has("删除多人触发词"));
    // The check includes "front view" because the appended multi-person negative has its own "NOT
    // group photo", which would match by itself.
    EXPECT_TRUE(has(out, "front view, NOT group photo"));
  }
  {
    LogCapture log;
    const std::string out = sanitize_character_prompt("group photo style", "anime");
    EXPECT_TRUE(log.has("[pipeline] 角色图清洗(V6.2.5): 删除多人触发词 'group photo' (画风=anime)"));
    // Just the trigger is cut and the rest of its clause stays: "group photo style" leaves "style"
    // between the added design terms and the negative.
    EXPECT_TRUE(has(out, "consistent character design, style, NOT photorealistic"));
  }
  {
    // Glued to a letter (a Chinese character counts) the trigger stays.
    LogCapture log;
    // Neither occurrence stands alone: the first runs on into an "s", the second follows a Chinese
    // character directly.
    const std::string out = sanitize_character_prompt("closeups of 主角closeup", "anime");
    EXPECT_FALSE(log.has("删除多人触发词"));
    EXPECT_TRUE(has(out, "closeups of 主角closeup"));
  }
  {
    // "Not" is no negation word; a negation glued to a word is none either.
    const std::string out = sanitize_character_prompt("hero, Not turnaround, xnot turnaround", "anime");
    // Both mentions must go, as neither word before them protects the trigger.
    EXPECT_FALSE(has(out, "turnaround"));
  }
  {
    // The text around a removed trigger joins with one ", ".
    const std::string out = sanitize_character_prompt("a knight,, multiple angles ,, in armor", "anime");
    // The doubled commas and stray spaces on both sides of the removed phrase collapse as well, so
    // no empty clause remains.
    EXPECT_TRUE(has(out, "a knight, in armor"));
  }
}

TEST(CharacterPromptSanitizer, RealisticThreeDTriggers) {
  {
    // The replacements come after the trigger removal, so their "turnaround" stays.
    LogCapture log;
    // The trigger is matched without regard to case and replaced in place, which keeps "of a monk"
    // attached. The log names the lower-case key, not the user's spelling.
    const std::string out = sanitize_character_prompt("Character Sheet of a monk", "realistic");
    EXPECT_TRUE(has(out, "photorealistic character reference photo, real person turnaround of a monk"));
    EXPECT_TRUE(log.has("[pipeline] 角色图清洗: 替换 'character sheet' → 'photorealistic character reference photo, "
                        "real person turnaround' (真人画风)"));
  }
  {
    // Negated and bare mentions go; the style negative brings "NOT 3D render" back at the end.
    LogCapture log;
    // One bare and one negated mention are removed and counted separately in the log.
    const std::string out = sanitize_character_prompt("a girl, 3D render, NOT 3D render, red dress", "realistic");
    EXPECT_TRUE(log.has("[pipeline] 角色图清洗: 移除触发词 '3d render' (真人画风, NOT x1+裸词x1)"));
    // Lower-casing first counts either spelling, so the single hit is the one from the style
    // negative.
    EXPECT_EQ(count(utf8::lower(out), "3d render"), 1u);
    EXPECT_TRUE(has(out, "a girl, red dress, " + kRealisticNegative));
  }
  {
    // Anime keeps them.
    const std::string out = sanitize_character_prompt("a girl, pixar, chibi", "anime");
    // The words survive in the user's part even though the anime negative also lists them with
    // NOT.
    EXPECT_TRUE(has(out, "a girl, pixar, chibi"));
  }
}

// The guide phrase is recognized at the head in any case. The user's capitals stay, no second
// guide is put in front, and the missing items are inserted after the phrase, ahead of "a girl".
TEST(CharacterPromptSanitizer, GuideTextAlreadyAtTheHeadInAnotherCase) {
  LogCapture log;
  const std::string out = sanitize_character_prompt("Anime Character Design Sheet, a girl", "anime");
  EXPECT_TRUE(utf8::starts_with(out, "Anime Character Design Sheet, single person"));
  EXPECT_FALSE(log.has("添加画风引导词"));
  EXPECT_EQ(count(utf8::lower(out), "anime character design sheet"), 1u);
}

TEST(CharacterPromptSanitizer, GuideTextElsewhereMovesToTheHead) {
  // Here the phrase comes after other text, so it doesn't count as a head and is cut out before
  // the guide is put in front. Otherwise it would appear twice.
  const std::string out = sanitize_character_prompt("a girl, anime character design sheet, x1, x2, x3", "anime");
  // The guide phrase with its following items goes; the whole guide text leads.
  EXPECT_TRUE(utf8::starts_with(out, "anime character design sheet, single person"));
  EXPECT_EQ(count(out, "anime character design sheet"), 1u);
  EXPECT_FALSE(has(out, "x1"));
}

TEST(CharacterPromptSanitizer, CompletePromptTakesTheEarlyExit) {
  // Carries what the early exit looks for: the guide phrase, the single-person and three-panel
  // terms and a multi-person negative, with no trigger phrase in it.
  const std::string complete =
      "anime character design sheet, single person, exactly 3 panels, NO extra figures, a girl";
  LogCapture log;
  // Everything present but the style negative: only that is appended, no no-text terms.
  EXPECT_EQ(sanitize_character_prompt(complete, "anime"),
            complete + ", " +
                "NOT photorealistic, NOT real photo, NOT photograph, NOT 3D render, NOT CGI, NOT watercolor, NOT oil "
                "painting, NOT live action, NOT realistic, NOT pixar, NOT chibi, NOT plastic skin, NOT doll, NOT "
                "figurine, NOT photo realistic");
  // The completion line belongs to the full road, so its absence shows that the short one was
  // taken.
  EXPECT_FALSE(log.has("角色图清洗完成"));
}

TEST(CharacterPromptSanitizer, WholeMultiPersonNegativeBlocksTheEarlyExit) {
  // "multiple people" inside "NOT multiple people" counts as a trigger for the early exit,
  // so the full road runs and adds the missing no-text terms.
  const std::string once = sanitize_character_prompt("a girl", "anime");
  // Guards the cut below, which removes as many bytes as the suffix has and would take other text
  // if the suffix were missing.
  ASSERT_TRUE(utf8::ends_with(once, kNoText));
  const std::string without_terms = once.substr(0, once.size() - kNoText.size());
  // Equality with the first result also shows that a second full run does not repeat the guide,
  // the constraint or the negatives.
  EXPECT_EQ(sanitize_character_prompt(without_terms, "anime"), once);
}

// These are the terms of the style and multi-person negatives with NOT and NO taken off, in the
// same order. Empty and unknown styles give the realistic list, and the key is trimmed and
// lower-cased here too.
TEST(CharacterNegative, PerStyle) {
  const std::string realistic =
      "3D render, CGI, cartoon, anime, illustration, pixar, chibi, 3d model, plastic skin, doll, figurine, action "
      "figure, stylized, cel shading, toon shading, multiple people, group photo, 4 views, 6 views, different "
      "persons, extra figures, lineup, crowd, duplicate people";
  EXPECT_EQ(get_character_negative("realistic"), realistic);
  EXPECT_EQ(get_character_negative(""), realistic);
  EXPECT_EQ(get_character_negative("noir"), realistic);
  EXPECT_EQ(get_character_negative(" ANIME "),
            "photorealistic, real photo, photograph, 3D render, CGI, watercolor, oil painting, live action, "
            "realistic, pixar, chibi, plastic skin, doll, figurine, photo realistic, multiple people, group photo, 4 "
            "views, 6 views, different persons, extra figures, lineup, crowd, duplicate people");
}

// The word is removed together with the space after it, including an ideographic one. All-capital
// and all-lower-case forms count, "Not" does not, and words such as "nothing" or "cannot" stay
// whole.
TEST(StripNot, WholeWordsOnly) {
  EXPECT_EQ(strip_not("NOT a, not b, NO c, no d, Not e, nothing, no\u3000f, cannot g"),
            "a, b, c, d, Not e, nothing, f, cannot g");
}

// A style counts as declared when a style keyword appears, in any case, within 400 characters
// after the first detailed_description label and its colon.
TEST(VideoStyleDeclaration, Cases) {
  // With 390 filler characters "cgi" ends at 393, inside the window; ten more digits push its
  // start past 400. In the row with two labels, the 400 y's put "anime" out of reach of the first
  // label, though it directly follows the second.
  const std::string filler(390, 'x');
  const struct {
    const char* what;
    std::string prompt;
    bool declared;
  } cases[] = {
      {"empty", "", false},
      {"no label", "anime girl walks", false},
      {"label then keyword", "[Shot 1]\ndetailed_description: An ANIME girl", true},
      {"full-width colon, space before", "detailed_description \uFF1A cel shading look", true},
      {"keyword within 400 characters", "detailed_description:" + filler + "cgi", true},
      {"keyword beyond 400 characters", "detailed_description:" + filler + "0123456789cgi", false},
      {"only the first label counts", "detailed_description: calm\n" + std::string(400, 'y') +
                                          "detailed_description: anime",
       false},
      {"keyword before the label", "anime detailed_description: a street", false},
  };
  for (const auto& c : cases) EXPECT_EQ(video_prompt_has_style_declaration(c.prompt), c.declared) << c.what;
}

}  // namespace
}  // namespace orvane::production
