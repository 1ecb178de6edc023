// The finishing steps of a clip prompt over a temporary project: the style and duration
// segments, the enhancer's prompt, the timeline markers, and the order of the steps.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "log_capture.h"
#include "payload_fixture.h"
#include "stages/prompts/art_styles.h"

namespace orvane::production {
namespace {

using testing_payload::kPid;
using testing_support::has;
using testing_support::LogCapture;
using testing_support::spit;

// The wording is spelled out here, not fetched with get_art_style_prompt, so a change of the words
// the anime style yields fails these cases.
const std::string kAnime = "anime style, cel shading, vibrant colors, clean lineart, studio anime quality";
const std::string kRealisticNot =
    "NOT anime, NOT cartoon, NOT illustration, NOT 3d render, NOT CGI, NOT cel shading, NOT watercolor, NOT oil "
    "painting, NOT painting, NOT sketch, NOT drawing, NOT render, NOT video game, NOT low quality, NOT blurry, NOT "
    "deformed";

// The helpers segments() and enhance() run one builder step on a hand-made BuildContext, which
// shows the exact text that step produces. clip() stores a real asset for the tests that go
// through the whole build, where the order of the steps matters.
class Segments : public testing_payload::PayloadFixture {
 protected:
  // The step alone, on a prompt of its own.
  std::string segments(const std::string& prompt, const std::string& style, const Json& engine = "h3_i2v") {
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset_id = "A1";
    ctx.art_style = style;
    ctx.art_style_en = stages::get_art_style_prompt(style);
    ctx.engine = engine;
    ctx.payload = Json{{"positive_prompt", prompt}};
    builder->style_and_duration_segments(ctx);
    return ctx.payload["positive_prompt"].get<std::string>();
  }
  Json clip(const std::string& prompt, Json extra) {
    Json a = add(KIND_STORYBOARD_VIDEO, "1-1", prompt, std::move(extra));
    // The clip gets its scene image through depends_on. The record is read again afterwards
    // because the copy from add() was taken before the update.
    const Json scene = scene_image("S1");
    library.update_asset_fields(kPid, a["asset_id"], Json{{"depends_on", {scene["asset_id"]}}});
    return stored(a);
  }
  std::unique_ptr<PayloadBuilder> with_enhancer() {
    PayloadOptions o;
    o.h3_enhancer_enabled = true;
    // The same collaborators as the fixture's builder are passed in, so both builders can work on
    // one stored asset and their results can be compared.
    return std::make_unique<PayloadBuilder>(store, library, resolver, *params, *selector, translator, pipeline, o);
  }
  // The enhancer step alone.
  static std::string enhance(PayloadBuilder& b, const Json& extra, const Json& engine = "h3_i2v") {
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset = Json{{"asset_id", "A1"}, {"extra", extra}};
    ctx.engine = engine;
    // The word "original" stands for whatever earlier steps left. Getting it back means the
    // enhancer declined; any other text means it replaced the prompt.
    ctx.payload = Json{{"positive_prompt", "original"}};
    b.apply_h3_enhancer(ctx);
    return ctx.payload["positive_prompt"].get<std::string>();
  }
};

TEST_F(Segments, StyleWords) {
  // The 25 letters and the comma push "anime style" 27 characters into the segment. That is too
  // far in to count as leading, so the words are put in front although they then appear twice.
  const std::string pad(25, 'x');
  const struct {
    const char* what;
    std::string in, out, line;  // line "" : no line of this step
  } cases[] = {
      {"words put at the head of the segment", "[Style] warm light\n[Shot 1] Ana walks",
       "[Style] " + kAnime + ", warm light\n[Shot 1] Ana walks", "[pipeline] 视频[Style]段画风关键词已前置(style=anime): A1"},
      {"first phrase near the head, any case", "[Style] Anime Style, soft\n[Shot 1] x", "[Style] Anime Style, soft\n[Shot 1] x",
       ""},
      {"first phrase too far in", "[Style] " + pad + ", anime style\n[Shot 1] x",
       "[Style] " + kAnime + ", " + pad + ", anime style\n[Shot 1] x", "段画风关键词已前置"},
      {"last segment", "[Shot 1] x\n[Style] warm light", "[Shot 1] x\n[Style] warm light", ""},
      {"no line breaks", "[Style] warm light [Shot 1] x", "[Style] warm light [Shot 1] x", ""},
      {"label, then a numbered shot", "detailed_description: Ana walks [Shot 1-A] a [Shot 2] b",
       "detailed_description: Ana walks [Shot 1-A] a [Style] " + kAnime + "\n[Shot 2] b",
       "[pipeline] 视频[Style]段已注入(style=anime): A1"},
      {"label without a numbered shot", "detailed_description：Ana walks [Shot 1-A] a",
       "detailed_description：\n[Style] " + kAnime + "\nAna walks [Shot 1-A] a",
       "[pipeline] 视频[Style]段已注入到detailed_description段头(style=anime): A1"},
      {"no tag and no label, words already there", kAnime + ", Ana walks",
       "[Style] " + kAnime + "\n" + kAnime + ", Ana walks", "[pipeline] 视频[Style]段已注入到开头(style=anime): A1"},
      {"declared style", "detailed_description: a cinematic street\n[Style] warm light\n[Shot 1] x",
       "detailed_description: a cinematic street\n[Style] warm light\n[Shot 1] x", ""},
  };
  // Three outcomes are covered. A [Style] segment followed by another tagged line gets the words
  // in front; as the last line, or with [Shot 1] on the same line, it stays as it is. Without the
  // tag a segment is inserted: before the first plainly numbered shot ([Shot 1-A] is passed over
  // for [Shot 2]), else right after the label, else at the start. A style word in the description,
  // such as "cinematic", stops both.
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(segments(c.in, "anime"), c.out) << c.what;
    // The shared beginning of the step's log lines is searched for, so an empty expectation rules
    // out each of the messages listed above, not just one of them.
    if (c.line.empty())
      EXPECT_FALSE(log.has("视频[Style]段")) << c.what;
    else
      EXPECT_TRUE(log.has(c.line)) << c.what;
  }
}

TEST_F(Segments, NegativeWordsBehindTheDuration) {
  // A [Style] segment that already leads with the style words isolates the negative part.
  const std::string head = "[Style] " + stages::get_art_style_prompt("realistic") + "\n";
  // With the tag and the blank, 310 letters put "anime" 322 characters behind the start of
  // [Duration]. The word is then not taken as already written, and the negative part is added.
  const std::string far(310, 'y');
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"final full stop", "[Duration] 5s, static shot.", "[Duration] 5s, static shot. " + kRealisticNot + "."},
      {"no full stop, trailing blanks", "[Duration] 5s, static shot  \t", "[Duration] 5s, static shot " + kRealisticNot + "."},
      {"full-width stop", "[Duration] 5s, static shot。", "[Duration] 5s, static shot。 " + kRealisticNot + "."},
      {"a later segment: the very end, white space kept", "[Duration] 5s.\n[Sound] rain.\n",
       "[Duration] 5s.\n[Sound] rain. " + kRealisticNot + ".\n"},
      {"the first word already written", "[Duration] 5s, no Anime look.", "[Duration] 5s, no Anime look."},
      {"the first word too far behind", "[Duration] " + far + " anime.", "[Duration] " + far + " anime. " + kRealisticNot + "."},
      {"no duration tag", "5s, static shot.", "5s, static shot."},
  };
  // The negative part goes to the very end of the prompt, after one space, and is closed with a
  // full stop. Blanks after a final [Duration] segment are dropped, while the line break after a
  // later segment is kept behind the added words. Without a [Duration] tag nothing is added.
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(segments(head + c.in, "realistic"), head + c.out) << c.what;
    EXPECT_FALSE(log.has("视频[Style]段")) << c.what;
  }
}

TEST_F(Segments, StepSkipped) {
  // The prompt has both a [Style] segment that could take the words and a [Duration] segment, so
  // either half of the step would show if it ran.
  const std::string prompt = "[Style] warm light\n[Shot 1] x\n[Duration] 5s.";
  EXPECT_EQ(segments(prompt, "anime", "ltx"), prompt);
  EXPECT_EQ(segments(prompt, "anime", nullptr), prompt);
  // Engine names are compared with their case: "H3_I2V" does not count as h3_i2v.
  EXPECT_EQ(segments(prompt, "anime", "H3_I2V"), prompt);
  EXPECT_EQ(segments(prompt, ""), prompt);
  EXPECT_EQ(segments(prompt, "no_such_style"), prompt);
}

TEST_F(Segments, EnhancerOffOrOutsideH3NeverReadsTheStage) {
  spit(store.stage_path(kPid, "h3_enhancer"), "{broken");
  auto on = with_enhancer();
  LogCapture log;
  EXPECT_EQ(enhance(*builder, Json{{"shot_id", "1-1"}}), "original");
  EXPECT_EQ(enhance(*on, Json{{"shot_id", "1-1"}}, "ltx"), "original");
  EXPECT_EQ(enhance(*on, Json{{"shot_id", "1-1"}}, nullptr), "original");
  EXPECT_FALSE(log.has("H3增强"));
  // This call has to come last. It does read the damaged file, and the store moves that file aside
  // on reading, so later calls would no longer meet it.
  EXPECT_EQ(enhance(*on, Json{{"shot_id", "1-1"}}), "original");
  // the damaged stage file is kept aside by the store (and told); the prompt stays
  EXPECT_TRUE(log.has("[project_store] WARNING: h3_enhancer.json 损坏: "));
}

TEST_F(Segments, EnhancerPicksTheFirstRefinedEntryOfTheShot) {
  auto on = with_enhancer();
  // The order of the entries matters. The first has the right shot but is not refined, the second
  // is refined but belongs to another shot, the third is the match, and the fourth would win if
  // the search took the last match.
  const Json shots = Json::array({{{"shot_id", "1-1"}, {"enhanced", false}, {"video_prompt", "not refined"}},
                                  {{"shot_id", "1-2"}, {"enhanced", true}, {"video_prompt", "other shot"}},
                                  {{"shot_id", "1-1"}, {"enhanced", true}, {"video_prompt", "refined 一"}},
                                  {{"shot_id", "1-1"}, {"enhanced", true}, {"video_prompt", "later"}}});
  stage("h3_enhancer", Json{{"enhanced", true}, {"shots", shots}});
  LogCapture log;
  EXPECT_EQ(enhance(*on, Json{{"shot_id", "1-1"}}), "refined 一");
  // The length counts characters, not bytes: "refined " is 8 and the Chinese character 1, which
  // makes 9, while the UTF-8 text has 11 bytes.
  EXPECT_TRUE(log.has("[pipeline] H3增强: 使用阶段6.5增强的 prompt (shot=1-1, len=9)"));
  EXPECT_EQ(enhance(*on, Json::object()), "original");
  EXPECT_EQ(enhance(*on, Json{{"shot_id", ""}}), "original");
  EXPECT_EQ(enhance(*on, nullptr), "original");
  EXPECT_EQ(enhance(*on, Json{{"shot_id", "9-9"}}), "original");

  // The first refined entry of the shot ends the search, empty or not.
  stage("h3_enhancer", Json{{"enhanced", true},
                            {"shots", {{{"shot_id", "1-1"}, {"enhanced", true}, {"video_prompt", ""}},
                                       {{"shot_id", "1-1"}, {"enhanced", true}, {"video_prompt", "later"}}}}});
  EXPECT_EQ(enhance(*on, Json{{"shot_id", "1-1"}}), "original");
  // The stage as a whole not refined.
  stage("h3_enhancer", Json{{"enhanced", false}, {"shots", shots}});
  // The list of shots is the one that gave a match above, so the flag of the whole stage alone
  // makes the difference.
  EXPECT_EQ(enhance(*on, Json{{"shot_id", "1-1"}}), "original");
  // A shot entry that is not a map.
  stage("h3_enhancer", Json{{"enhanced", true}, {"shots", {"x", {{"shot_id", "1-1"}, {"enhanced", true}}}}});
  log.clear();
  // The string "x" comes before the entry for the shot, so the search fails on it. The step
  // catches the failure, logs it and leaves the prompt alone instead of stopping the build.
  EXPECT_EQ(enhance(*on, Json{{"shot_id", "1-1"}}), "original");
  EXPECT_TRUE(log.has("[pipeline] H3增强读取失败（保留原 prompt）: "));
}

TEST_F(Segments, EnhancedPromptReplacesWhatEarlierStepsAdded) {
  meta(Json{{"art_style", "anime"}});
  stage("characters", Json{{"characters", {{{"name", "Ana"}, {"appearance", "red coat"}}}}});
  stage("h3_enhancer", Json{{"enhanced", true},
                            {"shots", {{{"shot_id", "1-1"}, {"enhanced", true}, {"video_prompt", "Ana, refined"}}}}});
  const Json asset = clip("[Style] warm\n[Shot 1] Ana waits\n[Duration] 5s.", Json{{"shot_id", "1-1"}});
  // This build uses the fixture's builder, which has the enhancer off. The refined entry is
  // already stored but has no effect yet.
  build(asset);
  // The engine prompt before the final pass: features, style segment, NOT words at the end.
  const std::string before = stored(asset)["extra"]["translated_prompt"];
  EXPECT_TRUE(has(before, "[Style] " + kAnime + ", warm\n"));
  // The NOT words follow the character text, not "5s.", because the features were appended to the
  // prompt before the segments step looked for its end.
  EXPECT_TRUE(has(before, "[Duration] 5s. | Characters in scene: Ana with red coat NOT photorealistic, NOT "));
  EXPECT_TRUE(utf8::ends_with(before, "."));

  auto on = with_enhancer();
  // The second build overwrites translated_prompt in the stored asset, so the text of the first
  // build had to be taken beforehand.
  const Json p = on->build_payload(kPid, asset);
  testing_payload::expect_payload_invariants(p, KIND_STORYBOARD_VIDEO);
  EXPECT_EQ(p["positive_prompt"], "Ana, refined");
  EXPECT_EQ(stored(asset)["extra"]["translated_prompt"], "Ana, refined");
}

TEST_F(Segments, TimelineMarkers) {
  LogCapture log;
  const Json p = build(clip("a bridge", Json{{"is_timeline_segment", true}, {"shot_id", "S1-2-A"}, {"duration_sec", 4}}));
  EXPECT_EQ(p["_timeline_segment_id"], "S1-2-A");
  // A sub-shot without a parent gets an empty string in the payload, while the log line prints
  // None for the same missing value.
  EXPECT_EQ(p["_timeline_parent"], "");
  EXPECT_TRUE(log.has("[pipeline] V6.3 timeline子镜头: S1-2-A (父:None, dur:4s)"));

  log.clear();
  const Json q = build(clip("a bridge", Json{{"is_timeline_segment", false}, {"shot_id", "S1-3"}}));
  // Ordinary shots lack both keys altogether. Presence of the keys, not an empty value, tells a
  // sub-shot from a shot.
  EXPECT_FALSE(q.contains("_timeline_parent"));
  EXPECT_FALSE(q.contains("_timeline_segment_id"));
  EXPECT_FALSE(log.has("timeline子镜头"));
}

TEST_F(Segments, FeaturesComeBeforeTheStyleTestAndTheSegments) {
  // The appearance holds a style keyword after the label, so the prompt then declares a
  // style and gets no segment.
  stage("characters", Json{{"characters", {{{"name", "Ana"}, {"appearance", "anime look"}}}}});
  const Json asset = clip("detailed_description: Ana waits", Json{{"elements", {{"character_names", {"Ana"}}}}});
  // The clip names Ana in its elements, and a build is refused when a named character has no
  // confirmed sheet.
  character("Ana");
  LogCapture log;
  const Json p = build(asset);
  EXPECT_FALSE(log.has("视频[Style]段"));
  EXPECT_TRUE(has(p["positive_prompt"].get<std::string>(), "anime look"));
}

}  // namespace
}  // namespace orvane::production
