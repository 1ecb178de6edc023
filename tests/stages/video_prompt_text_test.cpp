// Timeline split into sub-shots, sub-shot prompts, sections and colour consistency.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "stages/attempt/video_prompt_text.h"
#include "validation_support.h"

namespace orvane::stages {
namespace {

using testing_support::LogCapture;
using testing_support::stage_fixture;

std::vector<std::string> stage_lines(LogCapture& log) { return log.with("[stages]"); }

TEST(Timeline, SplitTable) {
  const Json fixture = stage_fixture("timeline.json");
  for (const Json& c : fixture["split"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    // `source` has no part in the split. It is there to show that fields beside `shots` survive.
    const Json input = {{"shots", c["shots"]}, {"source", "overview"}};
    LogCapture log;
    const Json out = parse_timeline_segments(input, Json::object());
    ASSERT_EQ(out.size(), 2u) << "the other fields stay";
    EXPECT_EQ(out["source"], "overview");
    const Json& shots = out["shots"];
    ASSERT_EQ(shots.size(), c["ids"].size());
    for (size_t i = 0; i < shots.size(); ++i) {
      // Entries of `shots` that are no records still take a place in the output, and the fixture
      // marks that place with a null id.
      if (!shots[i].is_object()) {
        EXPECT_TRUE(c["ids"][i].is_null());
        continue;
      }
      EXPECT_EQ(shots[i]["shot_id"], c["ids"][i]);
      // Durations are optional in the table, and a null entry leaves that one shot unchecked.
      if (c.contains("durations") && !c["durations"][i].is_null()) {
        EXPECT_EQ(shots[i]["duration_sec"], c["durations"][i]);
        // 2.5 and 3.0 stay fractional, 3 stays whole.
        EXPECT_EQ(shots[i]["duration_sec"].is_number_float(), c["durations"][i].is_number_float());
      }
      if (c.contains("conts")) {
        EXPECT_EQ(shots[i]["continuation_mode"], c["conts"][i]);
      }
      if (c.contains("dialogue")) {
        EXPECT_EQ(shots[i]["dialogue_in_video"], c["dialogue"][i]);
      }
    }
    if (c.contains("log")) {
      EXPECT_EQ(Json(stage_lines(log)), c["log"]);
    }
  }
}

// The parent has two segments of different completeness. The first carries its own prompt and
// camera, the second carries neither, so the test shows what is inherited, what is taken from the
// segment and what is defaulted.
TEST(Timeline, SubShotFieldsComeFromTheParentAndTheSegment) {
  const Json seg0 = {{"start_sec", 0}, {"end_sec", 4}, {"sub_prompt", "[Shot 1-A] x"}, {"camera", "推镜"}};
  const Json seg1 = {{"start_sec", 4}, {"end_sec", 8}, {"has_dialogue", false}};
  const Json parent = {{"shot_id", "S1"},
                       {"duration_sec", 8},
                       {"video_prompt", "[Style] ink\n[Shot 1] x"},
                       {"timeline", Json::array({seg0, seg1})},
                       {"continuation_mode", "continue_tail"},
                       {"integrated_multimodal_description", "旧描述"},
                       {"characters_in_shot", Json::array({"张三"})},
                       {"image_prompt", "竹林"},
                       {"scene_id", "S01"}};
  const Json out = parse_timeline_segments(Json{{"shots", Json::array({parent})}}, Json());
  ASSERT_EQ(out["shots"].size(), 2u);
  const Json& a = out["shots"][0];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // The list fixes the order of the fields as well as their names. The parent's
  // `integrated_multimodal_description` is absent, so the old description does not travel into the
  // sub-shots.
  EXPECT_EQ(keys, (std::vector<std::string>{"shot_id", "parent_shot_id", "shot_mode", "duration_sec", "video_prompt",
                                            "timeline_segment", "continuation_mode", "h3_engine", "characters_in_shot",
                                            "elements_in_shot", "scene_id", "element_tags", "character_names",
                                            "image_prompt", "overall_soundscape", "non_diegetic_music",
                                            "dialogue_in_video"}));
  EXPECT_EQ(a["parent_shot_id"], "S1");
  EXPECT_EQ(a["shot_mode"], "cut");
  EXPECT_EQ(a["h3_engine"], "h3_ref2va");
  EXPECT_EQ(a["timeline_segment"], seg0);
  // The style line comes from the parent, while the parent's "[Shot 1] x" gives way to the
  // segment's own prompt.
  EXPECT_EQ(a["video_prompt"], "[Style] ink\n[Shot 1-A] x");
  EXPECT_EQ(a["image_prompt"], "竹林");
  // The parent has no `elements_in_shot`, and the sub-shot gets an empty array in its place.
  EXPECT_EQ(a["elements_in_shot"], Json::array());
  // A segment without `sub_prompt` yields an empty prompt. It does not fall back to the parent's
  // text.
  EXPECT_EQ(out["shots"][1]["video_prompt"], "");
  EXPECT_EQ(out["shots"][1]["timeline_segment"], seg1);
}

// Null, non-records, records without `shots` and an empty shot list are handed back unchanged and
// leave no log line. A shot without a timeline also passes through as it is, together with the
// fields around it.
TEST(Timeline, RecordsThatComeBackAsTheyAre) {
  LogCapture log;
  for (const Json& v : {Json(), Json::object(), Json::array({1}), Json("shots"), Json{{"shots", Json::array()}},
                        Json{{"meta", 1}}}) {
    EXPECT_EQ(parse_timeline_segments(v, Json()), v) << v.dump();
  }
  EXPECT_TRUE(log.lines().empty());
  const Json plain = {{"shots", Json::array({Json{{"shot_id", "S1"}, {"video_prompt", "x"}}})}, {"extra", true}};
  EXPECT_EQ(parse_timeline_segments(plain, Json()), plain);
}

TEST(Timeline, ValuesOfTheWrongFormRaise) {
  // In turn: `shots` as text, a segment start as text, a null length and a null character list. An
  // explicit null raises, whereas an absent list such as `elements_in_shot` gets a default in the
  // test above.
  const std::vector<Json> bad = {
      Json{{"shots", "S1"}},
      Json{{"shots", Json::array({Json{{"timeline", Json::array({Json{{"start_sec", "0"}, {"end_sec", 3}},
                                                                  Json{{"start_sec", 3}, {"end_sec", 6}}})}}})}},
      Json{{"shots", Json::array({Json{{"duration_sec", nullptr},
                                       {"timeline", Json::array({Json{{"start_sec", 0}, {"end_sec", 3}},
                                                                 Json{{"start_sec", 3}, {"end_sec", 6}}})}}})}},
      Json{{"shots", Json::array({Json{{"duration_sec", 6}, {"characters_in_shot", nullptr},
                                       {"timeline", Json::array({Json{{"start_sec", 0}, {"end_sec", 3}, {"sub_prompt", "x"}},
                                                                 Json{{"start_sec", 3}, {"end_sec", 6}}})}}})}},
  };
  for (const Json& v : bad) EXPECT_THROW(parse_timeline_segments(v, Json()), TypeError) << v.dump();
}

TEST(Timeline, SubPromptTable) {
  const Json fixture = stage_fixture("timeline.json");
  for (const Json& c : fixture["prompts"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    EXPECT_EQ(build_sub_video_prompt(c["parent"], c["segment"]), c["prompt"].get<std::string>());
  }
}

// A line belongs to a segment when it starts before the segment ends and ends after the segment
// starts, both strictly. Line a, from 1.5 to 3.5, therefore only touches the first and last
// segments and appears just in the middle one. Line b, from 1 to 4, overlaps all three and is
// returned each time.
TEST(Timeline, DialogueFilter) {
  const Json lines = Json::array({Json{{"line", "a"}, {"start_sec", 1.5}, {"end_sec", 3.5}},
                                  Json{{"line", "b"}, {"start_sec", 1}, {"end_sec", 4}}, Json{{"line", "c"}}});
  EXPECT_EQ(filter_dialogue_for_segment(lines, 0.0, 1.5), Json::array({lines[1]}));
  EXPECT_EQ(filter_dialogue_for_segment(lines, 1.5, 3.5), Json::array({lines[0], lines[1]}));
  EXPECT_EQ(filter_dialogue_for_segment(lines, 3.5, 7.0), Json::array({lines[1]}));
  // Without times a line stands at 0-0.
  EXPECT_EQ(filter_dialogue_for_segment(lines, -1.0, 0.5), Json::array({lines[2]}));
  EXPECT_EQ(filter_dialogue_for_segment(Json(), 0, 5), Json::array());
  // Null counts as no dialogue, but an entry that is no record raises.
  EXPECT_THROW(filter_dialogue_for_segment(Json::array({"a"}), 0, 5), AttributeError);
}

TEST(Sections, ExtractTable) {
  const Json fixture = stage_fixture("timeline.json");
  for (const Json& c : fixture["sections"]) {
    EXPECT_EQ(extract_section(c["prompt"].get<std::string>(), c["name"].get<std::string>()), c["section"])
        << c["prompt"] << " / " << c["name"];
  }
}

TEST(Sections, EndAtTheNextLineOrHeader) {
  const std::string p = "[Style] a, b. [Shot 1] c\n[Sound] d\n\n[Light] e [Chinese] f";
  // Offset 7 is the first character after "[Style]". The section ends at 14, where "[Shot 1]"
  // begins, although that header stands on the same line.
  EXPECT_EQ(section_end(p, 7), p.find("[Shot 1]"));
  // Two line breaks stand before "[Light]". The end is the second of them, so the first still
  // belongs to the section and a caller has to trim it if it is unwanted.
  EXPECT_EQ(section_end(p, p.find("[Sound]") + 7), p.find("\n[Light]"));
  EXPECT_EQ(section_end(p, p.find("[Light]") + 7), p.size()) << "a tag inside a line is no header";
  // Starting at the very end of the text is allowed and gives the end again.
  EXPECT_EQ(section_end(p, p.size()), p.size());
}

TEST(Colour, FixtureTableAndASecondRun) {
  for (const Json& c : stage_fixture("colour.json")) {
    SCOPED_TRACE(c["case"].get<std::string>());
    Json data = {{"shots", c["shots"]}};
    LogCapture log;
    Json& back = enforce_color_consistency(data);
    // The record is changed in place and the returned reference is the same object, so callers may
    // use either.
    EXPECT_EQ(&back, &data);
    for (size_t i = 0; i < c["after"].size(); ++i) {
      // A null in `after` means the fixture makes no claim about that shot.
      if (c["after"][i].is_null()) continue;
      EXPECT_EQ(data["shots"][i]["video_prompt"], c["after"][i]) << i;
    }
    EXPECT_EQ(Json(stage_lines(log)), c["log"]);

    // Cases that logged nothing are left out of the second run, since the closing check expects a
    // log line.
    if (c["log"].empty()) continue;
    const Json once = data;
    // The first run's lines have to go, otherwise the check below could be met by them. The second
    // run must change nothing and report that the colours already agree, so repeating the step
    // does not append the same phrase again.
    log.clear();
    enforce_color_consistency(data);
    EXPECT_EQ(data, once);
    EXPECT_TRUE(log.has("[stages] ℹ️ V6.3 色彩统一: 所有镜头色彩已一致，无需修正"));
  }
}

TEST(Colour, EmptyRecordsAndTwins) {
  LogCapture log;
  // Each value is copied because the function takes a reference it may write to.
  for (Json v : {Json(), Json::object(), Json::array(), Json{{"shots", Json::array()}}}) {
    const Json before = v;
    enforce_color_consistency(v);
    EXPECT_EQ(v, before);
  }
  EXPECT_TRUE(log.lines().empty());

  Json data = {{"shots", Json::array({Json{{"video_prompt", "[Style] sepia film"}},
                                      Json{{"shot_id", "S2"}, {"video_prompt", "[Style] anime"}}})}};
  // This is a separate copy of the second shot, so a change to `data` alone would not reach it.
  Json sb_shot = data["shots"][1];
  Twins twins;
  // The pairing has to be in place before the colours are enforced. The second shot has no colour
  // of its own and gains the sepia of the first, and the twin then receives the same new prompt.
  twins.pair(sb_shot, data["shots"][1]);
  enforce_color_consistency(data, &twins);
  EXPECT_EQ(sb_shot["video_prompt"], "[Style] anime, consistent color grading throughout: sepia");
}

}  // namespace
}  // namespace orvane::stages
