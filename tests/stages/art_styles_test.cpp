/*
 * Checks that three art-style tables list the same styles in the same order, and that the lookup
 * functions find their text by exact key. The key walk over the tables comes first, then sample
 * texts are compared. Keys that differ in case or spacing, or are unknown, must give empty text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stages/prompts/art_styles.h"

using namespace orvane;
using namespace orvane::stages;

namespace {

TEST(ArtStyles, TablesAndLookups) {
  const std::vector<std::string> keys = {"realistic",   "cinematic",    "anime",        "3d_render",
                                         "watercolor",  "oil_painting", "chinese_ink",  "illustration",
                                         "cyberpunk",   "dark_myth_3d", "xianxia_3d"};
  for (const Json* t : {&ART_STYLE_PROMPTS, &ART_STYLE_H3_DECLARATIONS, &ART_STYLE_NEGATIVES}) {
    std::vector<std::string> got;
    for (auto it = t->begin(); it != t->end(); ++it) got.push_back(it.key());
    // Compared as sequences, so a new style must go into all three tables at the same position as
    // in keys.
    EXPECT_EQ(got, keys);
  }
  for (auto it = ART_STYLE_H3_DECLARATIONS.begin(); it != ART_STYLE_H3_DECLARATIONS.end(); ++it)
    EXPECT_EQ(it->get<std::string>().rfind("The target video is in", 0), 0u) << it.key();
  EXPECT_EQ(get_art_style_prompt("realistic"),
            "photorealistic, realistic photography, natural lighting, 8k uhd, highly detailed");
  EXPECT_EQ(get_art_style_negative("cyberpunk"), ART_STYLE_NEGATIVES["cyberpunk"]);
  EXPECT_EQ(get_h3_style_declaration("anime"),
            "The target video is in an anime style, cel shading, vibrant colors, clean lineart, "
            "studio anime quality.");
  for (const char* k : {"Realistic", "", " realistic", "noir"}) {
    EXPECT_EQ(get_art_style_prompt(k), "") << k;
    EXPECT_EQ(get_art_style_negative(k), "") << k;
    EXPECT_EQ(get_h3_style_declaration(k), "") << k;
  }
}

}  // namespace
