/*
 * Checks that an outline with gaps is completed from what it already holds: characters and scenes
 * are inferred from the shots, and character entries get the three-view prompt or tag they lack.
 * The main table parses a JSON text, lets auto_fix_prompt_overview change it in place, then
 * compares the reported fixes and the values found at given paths. Expected prompts are built by
 * view() and turned into JSON text by quoted(). Two further tests cover the printed log lines and
 * a record that fails halfway through.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "log_capture.h"
#include "stages/outline_import/outline_import.h"
#include "stages/outline_import_test_util.h"

using namespace orvane;
using namespace orvane::stages;
using testing_support::At;
using testing_support::expect_at;
using testing_support::expect_failure;
using testing_support::kAbsent;

namespace {

// This text, view()'s separators and kSheet together repeat the expected prompt character for
// character. The comparison is exact, so a changed space or comma in the generator's wording has
// to be changed here as well.
const std::string kViews =
    "Three character views arranged horizontally side by side, white background. Left: full "
    "front view 0 degree facing camera. Middle: 90 degree full profile side view. Right: full "
    "back view 180 degree back to camera. ";
const std::string kSheet =
    ", photorealistic, 8k uhd, character sheet, three views, front side back, full body, "
    "consistent design. no text, no words, no letters, no watermark, no subtitles";

// The name comes first, then the description, then the style right after a full stop. For 甲
// without appearance or style, the middle reads "甲, character. cinematic", followed directly by
// kSheet, which brings its own leading comma.
std::string view(const std::string& name, const std::string& description, const std::string& style) {
  return kViews + name + ", " + description + ". " + style + kSheet;
}

// Gives the text as a JSON string with its quotes and escapes, so it can be spliced into a larger
// expected JSON text.
std::string quoted(const std::string& s) { return dump_stream(Json(s)); }

TEST(OutlineComplete, FallbackThreeView) {
  struct Case {
    // Held as Json rather than as strings because the cases also pass a number, null, a bool and a
    // list.
    Json name, appearance, style;
    std::string want;
  };
  // Empty text, null and 0 fall back to "character" and "cinematic". Other kinds are turned into
  // text: the name 5 becomes "5", true becomes "True", and a list keeps its brackets with single
  // quotes.
  const std::vector<Case> cases = {
      {"甲", "高个子", "anime", view("甲", "高个子", "anime")},
      {"甲", "", "", view("甲", "character", "cinematic")},
      {5, nullptr, 0, view("5", "character", "cinematic")},
      {"甲", Json::array({"红衣"}), true, view("甲", "['红衣']", "True")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generate_fallback_three_view(c.name, c.appearance, c.style), c.want) << dump_stream(c.name);
}

// One row of the table: a label for failure messages, the input JSON, the complete list of fixes
// in order, and the values expected at paths afterwards.
struct Case {
  const char* what;
  std::string in;
  std::vector<std::string> fixes;
  std::vector<At> want;
};

TEST(OutlineComplete, InfersAndCompletes) {
  // Inferred characters are numbered as they are first met, a shot's own names before its
  // speakers: 甲, 乙, then 丙 as "<Subject 3>". Names are not trimmed, so "甲 " is a second character,
  // while scene ids are. For missing tags, numbers 2 and 3 are held, so 乙 gets 4 and 丁 gets 5,
  // although 1 is free.
  const std::vector<Case> cases = {
      {"not a map", R"([{"characters": []}])", {}, {{"", R"([{"characters": []}])"}}},
      {"characters and scenes from the shots",
       R"({"storyboard": {"shots": [{"characters_in_shot": ["甲", "乙"], "dialogue": [{"speaker": "丙", "line": "走"}, {"speaker": "甲"}], "scene_id": " S1 "},
                                    "x", {"characters_in_shot": ["乙"], "scene_id": "S1"}]}})",
       {"自动补全 characters 数组（从 shots 推断，3 个角色）", "自动补全 scenes 数组（从 shots 推断，1 个场景）"},
       {{"/characters/0", R"({"name": "甲", "tag": "<Subject 1>", "appearance": "", "three_view_prompt": )" +
                              quoted(view("甲", "character", "cinematic")) + "}"},
        {"/characters/2/name", R"("丙")"}, {"/characters/2/tag", R"("<Subject 3>")"},
        {"/scenes", R"([{"scene_id": "S1", "name": "S1", "image_prompt": "cinematic, S1 scene, no people, empty scene, unoccupied, no text, no words, no letters, no watermark, no subtitles"}])"}}},
      {"art_style_en before art_style; names exact, ids trimmed; blanks and other kinds skipped",
       R"({"art_style": "anime", "art_style_en": "watercolor", "characters": [],
           "shots": [{"characters_in_shot": ["甲", "甲 ", " ", 7], "dialogue": [{"speaker": ""}, "乙"], "scene_id": " S2"},
                     {"scene_id": "S2"}, {"scene_id": "  "}, {"scene_id": 3}]})",
       {"自动补全 characters 数组（从 shots 推断，2 个角色）", "自动补全 scenes 数组（从 shots 推断，1 个场景）"},
       {{"/characters/1/name", R"("甲 ")"}, {"/characters/1/three_view_prompt", quoted(view("甲 ", "character", "watercolor"))},
        {"/scenes/0/image_prompt", R"("watercolor, S2 scene, no people, empty scene, unoccupied, no text, no words, no letters, no watermark, no subtitles")"},
        {"/characters/2", kAbsent}}},
      {"a storyboard given as a list is walked",
       R"({"storyboard": [{"characters_in_shot": ["甲"]}], "art_style": "anime", "scenes": [{"scene_id": "S1"}]})",
       {"自动补全 characters 数组（从 shots 推断，1 个角色）"},
       {{"/characters/0/three_view_prompt", quoted(view("甲", "character", "anime"))},
        {"/scenes", R"([{"scene_id": "S1"}])"}}},
      {"a complete list is kept whatever the shots name",
       R"({"characters": [{"name": "甲", "tag": "T", "three_view_prompt": "p"}], "scenes": [{"scene_id": "S1"}],
           "storyboard": {"shots": [{"characters_in_shot": ["乙", "丙"], "scene_id": "S9"}]}})",
       {}, {{"/characters", R"([{"name": "甲", "tag": "T", "three_view_prompt": "p"}])"}, {"/scenes", R"([{"scene_id": "S1"}])"}}},
      {"an empty entry: substitute name in the prompt, none stored",
       R"({"characters": [{}], "scenes": [{"scene_id": "S1"}]})",
       {"自动补全 characters[0] (角色1) 的 three_view_prompt", "自动补全 characters[0] () 的 tag"},
       {{"/characters/0", R"({"three_view_prompt": )" + quoted(view("角色1", "character", "cinematic")) + R"(, "tag": "<Subject 1>"})"}}},
      {"a missing tag takes the next number no one holds",
       R"({"characters": [{"name": "甲", "tag": "<Subject 2>", "three_view_prompt": "p"}, {"name": "乙", "three_view_prompt": "p"},
                          {"name": "丙", "tag": " <Subject 3> ", "three_view_prompt": "p"}, {"name": "丁", "tag": "", "three_view_prompt": "p"}],
           "scenes": [{"scene_id": "S1"}]})",
       {"自动补全 characters[1] (乙) 的 tag", "自动补全 characters[3] (丁) 的 tag"},
       {{"/characters/1/tag", R"("<Subject 4>")"}, {"/characters/3/tag", R"("<Subject 5>")"}}},
      {"nothing to infer leaves the lists absent",
       R"({"storyboard": {"shots": [{"characters_in_shot": [], "scene_id": ""}, {"dialogue": [{"line": "x"}]}]}})",
       {}, {{"/characters", kAbsent}, {"/scenes", kAbsent}}},
      {"a text or map in the list's place holds no entries",
       R"({"characters": "甲乙", "scenes": {"scene_id": "S1"}})", {},
       {{"/characters", R"("甲乙")"}, {"/scenes", R"({"scene_id": "S1"})"}}},
  };
  for (const auto& c : cases) {
    // Parsed anew for each row, since the call below writes its completions into this record.
    Json data = parse_json(c.in);
    EXPECT_EQ(auto_fix_prompt_overview(data), c.fixes) << c.what;
    expect_at(data, c.want, c.what);
  }
}

TEST(OutlineComplete, InferredListsArePrinted) {
  // Must exist before the call below, so that the lines printed during it are captured.
  testing_support::LogCapture log;
  Json data = parse_json(R"({"shots": [{"characters_in_shot": ["甲", "乙"], "scene_id": "S1"}, {"scene_id": "S2"}]})");
  auto_fix_prompt_overview(data);
  EXPECT_EQ(log.with("[容错]"), (std::vector<std::string>{"[容错] 缺少 characters 数组，已从 shots 自动推断 2 个角色",
                                                         "[容错] 缺少 scenes 数组，已从 shots 自动推断 2 个场景"}));
}

TEST(OutlineComplete, CharactersThatCannotBeWalkedFail) {
  // The shot is there for its scene: it shows that scenes are still inferred although the
  // characters value cannot be walked.
  Json data = parse_json(R"({"characters": 5, "storyboard": {"shots": [{"scene_id": "S1"}]}})");
  expect_failure([&] { auto_fix_prompt_overview(data); }, "TypeError", "characters 5");
  // The failure does not roll the record back. The number stays as it was and the inferred scene
  // is present.
  expect_at(data, {{"/characters", "5"}, {"/scenes/0/scene_id", R"("S1")"}}, "characters 5");
}

}  // namespace
