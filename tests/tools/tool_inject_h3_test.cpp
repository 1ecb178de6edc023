// The H3-family injector: sizes, frames, candidate inputs, loaders and their pruning, the
// encoders' classification and the sheet tools' prompt.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "engine/workflow_params.h"
#include "log_capture.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

using testing_support::LogCapture;

Json link(const char* id, int slot = 0) { return Json::array({id, slot}); }
Json node(const char* cls, Json inputs = Json::object()) { return {{"class_type", cls}, {"inputs", std::move(inputs)}}; }
Json file(const std::string& path, const std::string& type = "image") { return {{"path", path}, {"type", type}}; }

// The starting values differ from what the tests expect to be written. 121 is not 5 above a
// multiple of 17, as the computed lengths below are, so an input left alone cannot pass for one
// that was filled.
Json h3_node(const char* cls = "MiniMaxH3ImageToVideo") {
  return node(cls, {{"prompt", "old"}, {"width", 1280}, {"height", 720}, {"length", 121}});
}

Json video_layout() {
  return {{"1", node("LoadImage", {{"image", "a.png"}})},
          {"2", h3_node()},
          {"3", node("RandomNoise", {{"noise_seed", 0}})},
          {"4", node("SaveVideo", {{"filename_prefix", "video/H3"}, {"video", link("9")}})},
          {"5", node("VHS_VideoCombine", {{"filename_prefix", "keep"}})}};
}

TEST(InjectH3, DefaultsOfAVideoTool) {
  Json wf = video_layout();
  Json params = get_default_params("h3_i2v");
  params["seed"] = 11;
  LogCapture log;
  // The Windows path checks that the loader gets the bare file name, with backslashes taken as
  // separators.
  inject_h3_generic(wf, "h3_i2v", params, Json::array({file("C:\\in\\first.png")}));
  EXPECT_EQ(wf["1"]["inputs"]["image"], "first.png");
  EXPECT_EQ(wf["2"]["inputs"], Json({{"prompt", "镜头流畅运动，画面生动自然"}, {"width", 848}, {"height", 480}, {"length", 124}}));
  EXPECT_EQ(wf["3"]["inputs"]["noise_seed"], 11);
  EXPECT_EQ(wf["4"]["inputs"]["filename_prefix"], "H3_i2v");
  EXPECT_EQ(wf["5"]["inputs"]["filename_prefix"], "keep");
  EXPECT_TRUE(log.lines().empty());
}

TEST(InjectH3, FrameSize) {
  // An empty size means the node keeps the 1280 by 720 it got from h3_node, since a size is
  // written as a pair or not at all.
  struct Case {
    Json params;
    std::optional<std::pair<int64_t, int64_t>> size;
  };
  // The resolution is read from the front and the rest ignored, so " 480 x  848x99" gives 480 by
  // 848. "848X480" has no lowercase x, so the separate width and height step in with 640 by 360.
  // "848x" does have one, and its missing second number ends the matter: nothing is written even
  // though width and height are given. Fractions in width and height are cut, 640.9 to 640.
  const std::vector<Case> cases = {
      {{{"resolution", "848x480 (16:9) 横屏"}}, std::make_pair(848, 480)},
      {{{"resolution", "720x720 (1:1) 方形"}}, std::make_pair(720, 720)},
      {{{"resolution", " 480 x  848x99"}}, std::make_pair(480, 848)},
      {{{"resolution", "848X480"}, {"width", 640}, {"height", "360"}}, std::make_pair(640, 360)},
      {{{"resolution", "848x"}, {"width", 640}, {"height", 360}}, std::nullopt},
      {{{"resolution", "848x   "}}, std::nullopt},
      {{{"resolution", "8.5x480"}}, std::nullopt},
      {{{"width", 640.9}, {"height", 360}}, std::make_pair(640, 360)},
      {{{"width", 640}}, std::nullopt},
      {{{"width", "wide"}, {"height", 360}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Json wf = {{"1", h3_node("MiniMaxH3ReferenceToVideo")}, {"2", node("EmptyLatentImage", {{"width", 1}, {"height", 1}})}};
    inject_h3_generic(wf, "h3_t2va", c.params, Json::array());
    const Json& in = wf["1"]["inputs"];
    if (c.size) {
      EXPECT_EQ(in["width"], c.size->first);
      EXPECT_EQ(in["height"], c.size->second);
    } else {
      EXPECT_EQ(in["width"], 1280);
      EXPECT_EQ(in["height"], 720);
    }
    EXPECT_EQ(wf["2"]["inputs"]["width"], 1);  // sizes go to the H3 nodes only
  }
}

TEST(InjectH3, FramesAndCandidateInputs) {
  struct Case {
    Json params;
    Json frames, rate;
  };
  // Length and rate are written together or not at all. " 3 " is trimmed and 16.9 cut to 16,
  // giving 3 * 16 = 48 frames, which the grid turns into 56. "5.5" is not a whole number, so even
  // the valid fps of 24 is dropped and the node keeps 121 and 30.
  const std::vector<Case> cases = {
      {{{"duration_sec", 5}, {"fps", 24}}, 124, 24},
      {{{"duration_sec", "5.5"}, {"fps", 24}}, 121, 30},
      {{{"duration_sec", 5}}, 121, 30},
      {{{"duration_sec", " 3 "}, {"fps", 16.9}}, 56, 16},
  };
  for (const auto& c : cases) {
    Json wf = {{"1", node("MiniMaxH3ReferenceToVideo", {{"num_frames", 121}, {"frame_rate", 30}, {"w", 1}, {"h", 1}})}};
    inject_h3_generic(wf, "h3_ref2va", c.params, Json::array());
    EXPECT_EQ(wf["1"]["inputs"]["num_frames"], c.frames) << c.params.dump();
    EXPECT_EQ(wf["1"]["inputs"]["frame_rate"], c.rate) << c.params.dump();
  }
  // The first candidate the node holds takes the value; a node without any keeps nothing new.
  Json wf = {{"1", node("MiniMaxH3ReferenceToVideo", {{"prompt", "a"}, {"positive_prompt", "b"}, {"prompt_neg", "c"}})},
             {"2", node("MiniMaxH3ImageToVideo", {{"model", link("9")}})}};
  inject_h3_generic(wf, "h3_ref2va",
                    {{"positive_prompt", ""}, {"negative_prompt", "n"}, {"resolution", "848x480"}, {"duration_sec", 1}, {"fps", 8}},
                    Json::array());
  // positive_prompt is tried before prompt, so it takes the value and prompt keeps "a". The empty
  // text still replaces "b", because a prompt that is given counts even when empty. Size, duration
  // and fps leave no trace, as the node has no input for them.
  EXPECT_EQ(wf["1"]["inputs"], Json({{"prompt", "a"}, {"positive_prompt", ""}, {"prompt_neg", "n"}}));
  EXPECT_EQ(wf["2"]["inputs"], Json({{"model", link("9")}}));
}

// The tool road and the stage road put a duration on the same engine length.
TEST(InjectH3, LengthsOnTheStageRoadsGrid) {
  // Every expected count is 17 * k + 5. Five seconds at 24 fps are 120 frames and become 124 = 17
  // * 7 + 5; four seconds are 96 and become 107, while the 24 frames of one second go down to 22.
  const std::vector<std::pair<int, int64_t>> cases = {{1, 22}, {3, 73}, {4, 107}, {5, 124}, {7, 175}, {10, 243}};
  for (const auto& [sec, frames] : cases) {
    Json wf = {{"1", node("MiniMaxH3ImageToVideo", {{"length", 121}})}};
    inject_h3_generic(wf, "h3_i2v", {{"duration_sec", sec}, {"fps", 24}}, Json::array());
    EXPECT_EQ(wf["1"]["inputs"]["length"], frames) << sec;
    // duration_to_length takes the seconds alone, so it is compared with the injector at 24 fps. A
    // change to one grid must be made to the other as well.
    EXPECT_EQ(engine::duration_to_length(sec), frames) << sec;
  }
  // Another frame rate lands on the same grid; the page's table holds each count the form can give.
  Json wf = {{"1", node("MiniMaxH3ImageToVideo", {{"length", 121}})}};
  inject_h3_generic(wf, "h3_i2v", {{"duration_sec", 10}, {"fps", 30}}, Json::array());
  EXPECT_EQ(wf["1"]["inputs"]["length"], 311);
  const Json table = h3_length_table("h3_i2v");
  // The index is the raw frame count, duration times fps, from 0 to 300. Entry 96 is 4 * 24 and
  // entry 300 is 10 * 30, the same 311 the injection gave.
  ASSERT_EQ(table.size(), 301u);
  EXPECT_EQ(table[96], 107);
  EXPECT_EQ(table[300], 311);
  EXPECT_TRUE(h3_length_table("text_to_image").is_null());
}

TEST(InjectH3, LoadersTakeImageRecordsInWorkflowOrder) {
  const Json uploads = Json::array({file("/u/first.png"), file("/u/clip.mp4", "video"), file("/u/third.png")});
  // Injection changes the workflow in place, so each run needs a fresh copy. The ids run 30, 9, 12
  // so that entry order differs from both numeric and text order.
  auto three_loaders = [] {
    return Json{{"30", node("LoadImage", {{"image", "w30.png"}})},
                {"9", node("LoadImage", {{"image", "w9.png"}})},
                {"12", node("LoadImage", {{"image", "w12.png"}})},
                {"40", node("MiniMaxH3ReferenceToVideo", {{"reference_image_1", link("30")},
                                                         {"reference_image_2", link("9")},
                                                         {"reference_image_3", Json::array({12, 0})},
                                                         {"extra", Json::array({"12", 0, 1})}})}};
  };
  // A video record is passed over; the next image goes to the next loader.
  Json i2v = three_loaders();
  inject_h3_generic(i2v, "h3_i2v", Json::object(), uploads);
  EXPECT_EQ(i2v["30"]["inputs"]["image"], "first.png");
  EXPECT_EQ(i2v["9"]["inputs"]["image"], "third.png");
  // h3_i2v does not prune: loader 12 got no upload, yet it stays with the file name from the
  // workflow.
  EXPECT_EQ(i2v["12"]["inputs"]["image"], "w12.png");
  EXPECT_TRUE(i2v.contains("12"));

  // The reference tools drop the loaders left unfilled and every two-element link to them.
  Json ref = three_loaders();
  inject_h3_generic(ref, "h3_ref2va", Json::object(), uploads);
  EXPECT_FALSE(ref.contains("12"));
  EXPECT_TRUE(ref.contains("30") && ref.contains("9"));
  // reference_image_3 is gone although it names node 12 by number rather than by string. "extra"
  // also starts with "12" but has three elements, so it does not count as a link and must stay.
  EXPECT_EQ(ref["40"]["inputs"], Json({{"reference_image_1", link("30")},
                                       {"reference_image_2", link("9")},
                                       {"extra", Json::array({"12", 0, 1})}}));

  // With no uploads every loader is unfilled, so all three go together with their links, and node
  // 40 is the one left.
  for (const char* tool : {"h3_unified", "h3_ref2va"}) {
    Json none = three_loaders();
    inject_h3_generic(none, tool, Json::object(), Json::array());
    EXPECT_EQ(none.size(), 1u) << tool;
    EXPECT_EQ(none["40"]["inputs"], Json({{"extra", Json::array({"12", 0, 1})}})) << tool;
  }

  // First and last frame: the first upload goes to the loader first in entry order.
  Json fl = {{"8", node("LoadImage", {{"image", "x"}})}, {"3", node("LoadImage", {{"image", "y"}})}};
  inject_h3_generic(fl, "h3_fl2v", Json::object(), Json::array({file("/f/start.png"), file("/f/end.png")}));
  EXPECT_EQ(fl["8"]["inputs"]["image"], "start.png");
  EXPECT_EQ(fl["3"]["inputs"]["image"], "end.png");

  Json no_path = {{"1", node("LoadImage")}};
  // A record without a path, or with a type that is not text, raises instead of being passed over
  // as a video record is.
  EXPECT_THROW(inject_h3_generic(no_path, "h3_i2v", Json::object(), Json::array({Json{{"type", "image"}}})), KeyError);
  Json bad_type = {{"1", node("LoadImage")}};
  EXPECT_THROW(inject_h3_generic(bad_type, "h3_i2v", Json::object(), Json::array({Json{{"path", "a"}, {"type", 3}}})),
               TypeError);
}

TEST(InjectH3, SeedsAreDrawnPerNode) {
  Json wf = {{"1", node("RandomNoise", {{"seed", 0}})},
             {"2", node("KSampler", {{"seed", 0}})},
             {"3", node("KSamplerAdvanced", {{"noise_seed", 5}})},
             {"4", node("RandomNoise", {{"other", 0}})}};
  inject_h3_generic(wf, "h3_t2va", {{"seed", 77}}, Json::array());
  EXPECT_EQ(wf["1"]["inputs"]["seed"], 77);
  EXPECT_EQ(wf["2"]["inputs"]["seed"], 77);
  // KSamplerAdvanced gets a "seed" beside its noise_seed, which stays at 5, whereas a RandomNoise
  // without a seed input gets none.
  EXPECT_EQ(wf["3"]["inputs"], Json({{"noise_seed", 5}, {"seed", 77}}));
  EXPECT_EQ(wf["4"]["inputs"], Json({{"other", 0}}));
  bool differ = false;
  // A seed of -1 asks for a random one, drawn separately for each node. Two draws could match by
  // chance, so up to eight rounds are tried and a single difference is enough.
  for (int i = 0; i < 8 && !differ; ++i) {
    inject_h3_generic(wf, "h3_t2va", {{"seed", -1}}, Json::array());
    differ = wf["1"]["inputs"]["seed"] != wf["2"]["inputs"]["seed"];
  }
  EXPECT_TRUE(differ);
}

TEST(InjectH3, EncodersByTheirText) {
  // The text an encoder holds before the run decides its role, ignoring case. Node 4 matches
  // neither role and stays, node 5 matches both, and node 6 holds a link, which is not judged. The
  // longer class name of node 3 is accepted too.
  Json wf = {{"1", node("CLIPTextEncode", {{"text", "Character Sheet, front view of a woman"}})},
             {"2", node("CLIPTextEncode", {{"text", "blurry, low quality"}})},
             {"3", node("CLIPTextEncodeFlux", {{"text", "a badge on a coat"}})},
             {"4", node("CLIPTextEncode", {{"text", "雨中的街道"}})},
             {"5", node("CLIPTextEncode", {{"text", "full body, ugly"}})},
             {"6", node("CLIPTextEncode", {{"text", link("1")}})}};
  inject_h3_generic(wf, "h3_t2va", {{"character_desc", "a tall man"}, {"negative_prompt", "noisy"}}, Json::array());
  EXPECT_EQ(wf["1"]["inputs"]["text"], "a tall man");
  EXPECT_EQ(wf["2"]["inputs"]["text"], "noisy");
  EXPECT_EQ(wf["3"]["inputs"]["text"], "noisy");  // "bad" occurs in "badge"
  EXPECT_EQ(wf["4"]["inputs"]["text"], "雨中的街道");
  EXPECT_EQ(wf["5"]["inputs"]["text"], "a tall man");  // positive wins
  EXPECT_EQ(wf["6"]["inputs"]["text"], link("1"));

  Json fallback = {{"1", node("CLIPTextEncode", {{"text", "white background"}})},
                   {"2", node("CLIPTextEncode", {{"text", "deformed"}})}};
  // An empty character_desc gives way to positive_prompt, and an empty negative_prompt leaves the
  // old text in place.
  inject_h3_generic(fallback, "h3_t2va", {{"character_desc", ""}, {"positive_prompt", "p"}, {"negative_prompt", ""}},
                    Json::array());
  EXPECT_EQ(fallback["1"]["inputs"]["text"], "p");
  EXPECT_EQ(fallback["2"]["inputs"]["text"], "deformed");
  inject_h3_generic(fallback, "h3_t2va", Json::object(), Json::array());
  EXPECT_EQ(fallback["1"]["inputs"]["text"], "p");
}

Json sheet_layout() {
  return {{"1", node("CLIPTextEncode", {{"text", "character turnaround, white background"}})},
          {"2", node("CLIPTextEncode", {{"text", "blurry, bad anatomy"}})},
          {"3", node("KSampler", {{"seed", 0}, {"positive", link("1")}, {"negative", link("2")}})},
          {"4", node("EmptyLatentImage", {{"width", 2304}, {"height", 768}})},
          {"5", node("SaveImage", {{"filename_prefix", "character_sheet"}})}};
}

TEST(InjectH3, SheetPromptsBehindTheirLeadSentences) {
  const std::string sheet_lead = "角色三视图设定图，白色背景，同一人物正面、侧面、背面三个角度全身并排展示。";
  const std::string grid_lead = "九宫格分镜图，3x3网格布局，9个连续镜头画面并排展示。";
  struct Case {
    const char* tool;
    Json params;
    std::string want;
  };
  // The sheet tools put a fixed sentence before the user's text, which is trimmed at both ends but
  // keeps its inner line breaks. A description of spaces alone counts as empty, so " p " is used
  // and becomes "p". h3_unified has no lead sentence, and without any text it writes an empty
  // prompt over the old one.
  const std::vector<Case> cases = {
      {"character_sheet", {{"character_desc", "  短发少年，蓝色外套 \n"}}, sheet_lead + "短发少年，蓝色外套"},
      {"character_sheet", Json::object(), sheet_lead},
      {"character_sheet", {{"character_desc", " "}, {"positive_prompt", " p "}}, sheet_lead + "p"},
      {"storyboard_grid", {{"scenes_prompt", "镜头1\n镜头2"}}, grid_lead + "镜头1\n镜头2"},
      {"h3_unified", {{"scenes_prompt", "  镜头1 "}}, "镜头1"},
      {"h3_unified", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.params.dump());
    Json wf = sheet_layout();
    Json params = c.params;
    // A size in the params must not reach the latent, whose 2304 by 768 belongs to the sheet
    // layout.
    params["width"] = 640;
    params["height"] = 480;
    inject_h3_generic(wf, c.tool, params, Json::array());
    EXPECT_EQ(wf["1"]["inputs"]["text"], c.want);
    EXPECT_EQ(wf["2"]["inputs"]["text"], "blurry, bad anatomy");
    EXPECT_EQ(wf["4"]["inputs"]["width"], 2304);
    // The saved name is left to the workflow here; h3_tool_filename_prefix below is a separate
    // lookup that gives CharSheet for the same tool.
    EXPECT_EQ(wf["5"]["inputs"]["filename_prefix"], "character_sheet");
  }
  Json wf = sheet_layout();
  EXPECT_THROW(inject_h3_generic(wf, "character_sheet", {{"character_desc", 5}}, Json::array()), TypeError);
  // Without a positive encoder, or one without its prompt input, nothing changes.
  Json bare = {{"1", node("CLIPTextEncode", {{"clip", link("7")}})}, {"3", node("KSampler", {{"positive", link("1")}})}};
  inject_h3_generic(bare, "storyboard_grid", {{"scenes_prompt", "x"}}, Json::array());
  EXPECT_FALSE(bare["1"]["inputs"].contains("text"));
  EXPECT_EQ(h3_tool_filename_prefix("storyboard_grid"), "Storyboard9");
  EXPECT_EQ(h3_tool_filename_prefix("character_sheet"), "CharSheet");
  EXPECT_EQ(h3_tool_filename_prefix("other"), "H3_tool");
}

}  // namespace
}  // namespace orvane::tools
