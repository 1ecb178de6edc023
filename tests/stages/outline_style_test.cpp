// Art-style declarations of an outline's video prompts: detection by keyword score, the shared
// declaration pattern and the rewrite to the project's style.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "stages/outline_import/outline_upload.h"
#include "stages/prompts/art_styles.h"

namespace orvane::stages {
namespace {

// Shots hold nothing but a prompt, which is enough here: neither detection nor rewriting asks for
// an id or a duration.
Json shots_of(const std::vector<std::string>& prompts) {
  Json shots = Json::array();
  for (const auto& p : prompts) shots.push_back({{"video_prompt", p}});
  return shots;
}

// The usual form, a map with a shots list. Both functions also take video_prompts as a bare list,
// which other cases build by hand.
Json video_outline(const std::vector<std::string>& prompts) { return {{"video_prompts", {{"shots", shots_of(prompts)}}}}; }

struct DetectCase {
  const char* what;
  Json outline;
  // Empty when no prompt holds a keyword; there is no fallback style.
  std::optional<std::string> want;
};

// A style gains by the number of prompts that name it, so two realistic prompts beat one
// cinematic, and equal scores go to the style that comes earlier in the table of styles. What is
// scored is the text after the label detailed_description, or the head of the prompt if that exact
// spelling is not found. In the window case 397 filler letters leave room for only "ani" within
// 400 characters, so anime is not seen.
TEST(OutlineStyleDetect, KeywordScores) {
  // Long enough to push whatever follows it out of the 400-character window: after "anime " and
  // the pad, watercolor starts at offset 407.
  const std::string pad(400, 'x');
  // One black myth prompt is set against nine and then ten realistic ones. It wins over nine and
  // no longer over ten, which pins its weight at ten points. ten_realistic copies its text before
  // the odd prompt is added to the first list.
  std::vector<std::string> nine_realistic(9, "detailed_description: realistic street."), ten_realistic(10, nine_realistic[0]);
  nine_realistic.push_back("detailed_description: black myth temple.");
  ten_realistic.push_back("detailed_description: black myth temple.");
  const std::vector<DetectCase> cases = {
      {"no prompts", Json::object(), std::nullopt},
      {"no keyword", video_outline({"detailed_description: a quiet room.", ""}), std::nullopt},
      {"both cinematic and photorealistic: the tie goes to cinematic",
       video_outline({"detailed_description: Cinematic, photorealistic night."}), "cinematic"},
      {"realistic 2 over cinematic 1",
       video_outline({"detailed_description: realistic rain.", "detailed_description: real photo.",
                      "detailed_description: movie still."}),
       "realistic"},
      {"anime 1 and watercolor 1: the earlier style", video_outline({"detailed_description: aquarelle.",
                                                                     "detailed_description: manga panel."}),
       "anime"},
      {"black myth outweighs nine realistic prompts", video_outline(nine_realistic), "dark_myth_3d"},
      {"against ten the tie goes to realistic", video_outline(ten_realistic), "realistic"},
      {"without the label the first 400 characters count", video_outline({"anime " + pad + " watercolor"}), "anime"},
      {"a keyword crossing the 400th character does not count",
       video_outline({std::string(397, 'y') + "anime is late"}), std::nullopt},
      {"the segment starts after the label", video_outline({"cinematic " + pad + " detailed_description： watercolor"}),
       "watercolor"},
      {"the label is found in exact case only: a capital label scores the head",
       video_outline({"cinematic intro. DETAILED_DESCRIPTION: anime girl."}), "cinematic"},
      {"characters are code points, not bytes",
       video_outline({"detailed_description:" + std::string() + [] {
                        // 399 characters stand between the label and the keyword, so a window of
                        // 400 takes in at most the first letter of anime.
                        std::string s;
                        for (int i = 0; i < 399; ++i) s += "雨";
                        return s;
                      }() + "anime"}),
       std::nullopt},
      {"storyboard and top-level shots count too",
       Json{{"video_prompts", Json::array({{{"video_prompt", "anime"}}, "not a shot"})},
            {"storyboard", {{"shots", shots_of({"watercolor", "水墨 ink wash"})}}},
            {"shots", shots_of({"仙侠 immortal"})}},
       "xianxia_3d"},
      {"video prompt entries that are not maps are skipped", Json{{"video_prompts", {{"shots", {1, "x", nullptr}}}}},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_overview_art_style(c.outline), c.want) << c.what;
}

// Entries that are no maps are skipped under video_prompts only. In the storyboard or the
// top-level shots they throw, as does a storyboard that is a list. A prompt that is a number is a
// TypeError even under video_prompts.
TEST(OutlineStyleDetect, WhatItCannotReadFailsTheCall) {
  EXPECT_THROW(detect_overview_art_style({{"storyboard", {{"shots", {"anime"}}}}}), AttributeError);
  EXPECT_THROW(detect_overview_art_style({{"storyboard", {1}}}), AttributeError);
  EXPECT_THROW(detect_overview_art_style({{"shots", {7}}}), AttributeError);
  EXPECT_THROW(detect_overview_art_style({{"video_prompts", {{"shots", {{{"video_prompt", 5}}}}}}}), TypeError);
}

TEST(OutlineStylePattern, BuiltOnceFromTheKeywords) {
  const Regex& re = get_style_decl_re();
  // The same address twice shows that the pattern is compiled once and shared, so callers may keep
  // the reference.
  EXPECT_EQ(&re, &get_style_decl_re());
  // Group 1 is the label with its colon and blanks, which a rewrite keeps; group 2 is the first
  // sentence up to its full stop, which a rewrite replaces. The sentence must hold a keyword and
  // may not cross a line break.
  EXPECT_EQ(re.pattern(), std::string(R"((detailed_description\s*[:：][ \t]*)([^\n.]*(?:)") + STYLE_DECL_KW +
                              R"()[^\n.]*\.))");
  const std::string kw = STYLE_DECL_KW;
  // Adding or removing a keyword changes this count and must be matched here.
  EXPECT_EQ(std::count(kw.begin(), kw.end(), '|'), 40);  // 39 separators, one inside cel[- ]shad(?:ed|ing)
  // Every official sentence is itself a declaration.
  for (const auto& [style, sentence] : ART_STYLE_H3_DECLARATIONS.items()) {
    const std::string prompt = "detailed_description: " + sentence.get<std::string>();
    const auto m = re.search(prompt);
    ASSERT_TRUE(m) << style;
    // Group 2 equals the whole sentence only if it has a keyword and no full stop before its end.
    // Rewriting a second time depends on this: a longer declaration would be replaced in part and
    // leave its tail behind.
    EXPECT_EQ(m->group(2), sentence.get<std::string>()) << style;
  }
}

struct RewriteCase {
  const char* what;
  std::string prompt;
  std::string style;
  std::string want;  // "=" : unchanged
};

// Only the first sentence after the label is looked at, so "A rainy night. Cinematic mood." stays
// as it is. Unlike in detection, the label matches in any case. The two blanks after the colon
// survive because they belong to the kept group.
TEST(OutlineStyleRewrite, OnePrompt) {
  // Taken from the table, so new wording for the style does not break these cases.
  const std::string anime = get_h3_style_declaration("anime");
  const std::vector<RewriteCase> cases = {
      {"the declaration after the label, keyword in capitals",
       "[shot] detailed_description:  A CINEMATIC rainy night. Lin stops. Second: cinematic.", "anime",
       "[shot] detailed_description:  " + anime + " Lin stops. Second: cinematic."},
      {"label in capitals, full-width colon and a line break before the sentence",
       "DETAILED_Description\n： cel-shaded look.\nmore", "anime", "DETAILED_Description\n： " + anime + "\nmore"},
      {"a first sentence without a keyword", "detailed_description: A rainy night. Cinematic mood.", "anime", "="},
      {"a sentence ended by a line break", "detailed_description: cinematic mood\nLin stops.", "anime", "="},
      {"an empty prompt", "", "anime", "="},
      {"a style outside the table", "detailed_description: cinematic.", "pixel_art", "="},
  };
  for (const auto& c : cases) {
    const PromptRewrite r = rewrite_style_decl_in_prompt(c.prompt, c.style);
    const bool unchanged = c.want == "=";
    EXPECT_EQ(r.prompt, unchanged ? c.prompt : c.want) << c.what;
    EXPECT_EQ(r.changed, !unchanged) << c.what;
  }
  // A rewritten prompt rewritten again with the same style: the same text, and a change.
  const PromptRewrite once = rewrite_style_decl_in_prompt("detailed_description: cinematic. Rest.", "xianxia_3d");
  // changed tells that a declaration was found and replaced, not that the text differs.
  const PromptRewrite twice = rewrite_style_decl_in_prompt(once.prompt, "xianxia_3d");
  EXPECT_TRUE(twice.changed);
  EXPECT_EQ(twice.prompt, once.prompt);
}

// The three counted changes are one in each list; the entry that is no map, the empty prompt and
// the one without a label add nothing.
TEST(OutlineStyleRewrite, EveryShotListInPlace) {
  const std::string decl = "detailed_description: cinematic look. Action.";
  Json o = {{"video_prompts", {{"shots", {{{"video_prompt", decl}}, "skip", {{"video_prompt", ""}}, {{"video_prompt", "no label"}}}}}},
            {"storyboard", {{"shots", {{{"video_prompt", decl}, {"shot_id", "S1-1"}}}}}},
            {"shots", {{{"video_prompt", decl}}}}};
  EXPECT_EQ(rewrite_overview_style_declarations(o, "anime"), 3);
  const std::string want = "detailed_description: " + get_h3_style_declaration("anime") + " Action.";
  EXPECT_EQ(o["video_prompts"]["shots"][0]["video_prompt"], want);
  EXPECT_EQ(o["video_prompts"]["shots"][3]["video_prompt"], "no label");
  // Comparing the whole shot shows that its other keys are left alone.
  EXPECT_EQ(o["storyboard"]["shots"][0], Json({{"video_prompt", want}, {"shot_id", "S1-1"}}));
  EXPECT_EQ(o["shots"][0]["video_prompt"], want);

  Json list_form = {{"video_prompts", {{{"video_prompt", decl}}}}};
  EXPECT_EQ(rewrite_overview_style_declarations(list_form, "anime"), 1);
  // A style outside the table must leave the outline as it was, so the copy is compared with its
  // source.
  Json unknown = o;
  EXPECT_EQ(rewrite_overview_style_declarations(unknown, "pixel_art"), 0);
  EXPECT_EQ(unknown, o);

  // A failure part way keeps what was rewritten before it.
  Json broken = {{"video_prompts", {{"shots", {{{"video_prompt", decl}}}}}}, {"storyboard", {{"shots", {{{"video_prompt", 3}}}}}}};
  // video_prompts is handled before storyboard, and the number there stops the call after the
  // first list is rewritten. There is no rollback: a caller that needs all or nothing has to work
  // on a copy.
  EXPECT_THROW(rewrite_overview_style_declarations(broken, "anime"), TypeError);
  EXPECT_EQ(broken["video_prompts"]["shots"][0]["video_prompt"], want);
  Json text_storyboard = {{"storyboard", "text"}};
  EXPECT_THROW(rewrite_overview_style_declarations(text_storyboard, "anime"), AttributeError);
}

}  // namespace
}  // namespace orvane::stages
