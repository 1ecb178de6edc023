// The upscale injector on small API-format workflows of both modes.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "log_capture.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

using testing_support::LogCapture;

Json link(const char* id, int slot = 0) { return Json::array({id, slot}); }
Json node(const char* cls, Json inputs = Json::object()) { return {{"class_type", cls}, {"inputs", std::move(inputs)}}; }
Json file(const std::string& path, const std::string& type) { return {{"path", path}, {"type", type}}; }

// The workflow has a loader for each mode, so a test can see which one was filled and that the
// other kept its file. Node 4 holds a plain factor below 1, node 8 a link in the same place, and
// node 21 no inputs at all.
Json both_modes() {
  Json wf = Json::object();
  wf["2"] = node("LoadImage", {{"image", "in.png"}});
  wf["3"] = node("ImageUpscaleWithModel", {{"scale_by", 4.0}, {"tile_size", 256}, {"tile_overlap", 16}});
  wf["4"] = node("ImageScaleBy", {{"upscale_method", "lanczos"}, {"scale_by", 0.25}});
  wf["5"] = node("SD_4XUpscale_Conditioning", {{"scale_ratio", 4.0}, {"noise_augmentation", 0.2}});
  wf["6"] = node("KSampler", {{"seed", link("40")}, {"steps", 20}, {"cfg", 8.0}, {"sampler_name", "dpmpp_2m"},
                              {"scheduler", "karras"}, {"denoise", 1.0}});
  wf["7"] = node("KSamplerAdvanced", {{"noise_seed", 1}, {"steps", 20}});
  wf["8"] = node("ImageScaleBy", {{"scale_by", link("41")}});
  wf["9"] = node("SaveImage", {{"filename_prefix", "upscaled"}});
  wf["20"] = node("VHS_LoadVideo", {{"video", "in.mp4"}, {"force_rate", 0}});
  wf["21"] = node("ImageUpscaleWithModel", Json::object());
  return wf;
}

TEST(InjectUpscale, ImageModeWithTheFormDefaults) {
  Json wf = both_modes();
  LogCapture log;
  Json params = get_default_params("upscale");
  // A known seed lets the sampler's inputs be compared as a whole further down.
  params["seed"] = 1234;
  // The video record comes first and must be passed over in image mode; of the two images the
  // earlier one wins. Only the last path component is kept, and both slash kinds separate, so
  // "/up/dir\first.png" becomes "first.png".
  inject_upscale(wf, params,
                 Json::array({file("/up/clip.mp4", "video"), file("/up/dir\\first.png", "image/png"),
                              file("/up/second.png", "image")}));
  EXPECT_EQ(wf["2"]["inputs"]["image"], "first.png");
  EXPECT_EQ(wf["20"]["inputs"], Json({{"video", "in.mp4"}, {"force_rate", 0}}));
  // The model keeps its own scale; only the tiling is written to it.
  EXPECT_EQ(wf["3"]["inputs"], Json({{"scale_by", 4.0}, {"tile_size", 512}, {"tile_overlap", 32}}));
  // The tiling keys are added even where the node had none.
  EXPECT_EQ(wf["21"]["inputs"], Json({{"tile_size", 512}, {"tile_overlap", 32}}));
  EXPECT_EQ(wf["4"]["inputs"]["scale_by"], 0.25);  // below 1.0: the file's own factor stays
  EXPECT_EQ(wf["8"]["inputs"]["scale_by"], 2.0);   // a link counts as 1.0
  EXPECT_EQ(wf["5"]["inputs"], Json({{"scale_ratio", 4.0}, {"noise_augmentation", 0.05}}));
  // The seed was a link to node 40 and is replaced by the number. Comparing the whole object also
  // proves that no further key was added.
  EXPECT_EQ(wf["6"]["inputs"], Json({{"seed", 1234}, {"steps", 8}, {"cfg", 4.0}, {"sampler_name", "euler"},
                                     {"scheduler", "simple"}, {"denoise", 0.05}}));
  // KSamplerAdvanced is not treated like KSampler: its steps stay at 20 although the parameters
  // carry 8.
  EXPECT_EQ(wf["7"]["inputs"], Json({{"noise_seed", 1}, {"steps", 20}}));
  EXPECT_EQ(wf["9"]["inputs"]["filename_prefix"], "upscaled");
  EXPECT_TRUE(log.lines().empty());
}

TEST(InjectUpscale, ModesAndRecordTypes) {
  struct Case {
    const char* name;
    Json params;
    Json uploads;
    std::string image, video;
  };
  // A type counts when it starts with the lower-case kind, so "video/quicktime" is a video while
  // "IMAGE" matches nothing. The mode is matched exactly as well: "Image" fills neither loader,
  // whereas a missing mode means image.
  const std::vector<Case> cases = {
      {"no mode is image mode", Json::object(), Json::array({file("a/b.png", "image")}), "b.png", "in.mp4"},
      {"video mode", {{"mode", "video"}}, Json::array({file("i.png", "image"), file("C:\\v\\c.mov", "video/quicktime")}),
       "in.png", "c.mov"},
      {"video mode with only an image", {{"mode", "video"}}, Json::array({file("i.png", "image")}), "in.png", "in.mp4"},
      {"upper-case types do not count", Json::object(), Json::array({file("i.png", "IMAGE")}), "in.png", "in.mp4"},
      {"another mode fills nothing", {{"mode", "Image"}}, Json::array({file("i.png", "image")}), "in.png", "in.mp4"},
      {"no records", Json::object(), Json::array(), "in.png", "in.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json wf = both_modes();
    Json params = c.params;
    // 512.9 must be cut to 512, which also differs from the fixture's 256, so one check covers
    // both the conversion and the write.
    params["tile_size"] = 512.9;
    inject_upscale(wf, params, c.uploads);
    EXPECT_EQ(wf["2"]["inputs"]["image"], c.image);
    EXPECT_EQ(wf["20"]["inputs"]["video"], c.video);
    EXPECT_EQ(wf["3"]["inputs"]["tile_size"], 512);  // the rest is written in every mode
  }
}

TEST(InjectUpscale, FactorsOfOneAndTheRatioWithoutItsKey) {
  Json wf = both_modes();
  // A current factor that is not a number, or is absent as in node 11, counts as 1.0 and is
  // overwritten. Bad text already in the workflow therefore does not throw, unlike bad text in a
  // parameter.
  wf["10"] = node("ImageScaleBy", {{"scale_by", "abc"}});
  wf["11"] = node("ImageScaleBy", {{"image", link("2")}});
  inject_upscale(wf, {{"scale_by", 1.0}, {"scale_ratio", "2.5"}}, Json::array());
  EXPECT_EQ(wf["3"]["inputs"]["scale_by"], 4.0);  // the model node keeps what it has
  EXPECT_EQ(wf["4"]["inputs"]["scale_by"], 0.25);
  EXPECT_EQ(wf["8"]["inputs"]["scale_by"], 1.0);
  EXPECT_EQ(wf["10"]["inputs"]["scale_by"], 1.0);
  EXPECT_EQ(wf["11"]["inputs"]["scale_by"], 1.0);
  // The parameter came as the text "2.5" and must be stored as a number, since Json does not hold
  // the two equal.
  EXPECT_EQ(wf["5"]["inputs"]["scale_ratio"], 2.5);
}

// The requested factor is for the whole enlargement, so the resize gets it divided by the model's
// own scale: 1.5 after a x4 model gives 1.5 / 4 = 0.375, and 3.0 after a 2x model gives 1.5. The
// scale is read from the file name, as "x4" or "4x", also behind a folder. The digits in "x264"
// are not taken for a scale, so that resize keeps 0.25.
TEST(InjectUpscale, TheResizeAfterAModelPassTurnsTheModelsScaleIntoTheFactor) {
  struct Case {
    const char* model;
    double factor;
    Json want;  // the resize's factor afterwards
  } cases[] = {
      {"RealESRGAN_x4plus.pth", 1.5, 0.375},
      {"RealESRGAN_x4plus.pth", 4.0, 1.0},
      {"RealESRGAN_x2plus.pth", 1.5, 0.75},
      {"sub/4x-UltraSharp.pth", 2.0, 0.5},
      {"2xHFA2kCompact.safetensors", 3.0, 1.5},
      {"SwinIR-M_x3_GAN.pth", 1.5, 0.5},
      {"RealESRGAN.pth", 2.0, 0.25},  // no scale in the name: the file's factor stays
      {"x264_denoise.pth", 2.0, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Json wf = Json::object();
    wf["1"] = node("UpscaleModelLoader", {{"model_name", c.model}});
    wf["2"] = node("LoadImage", {{"image", "in.png"}});
    // These links tie the resize to the model's name: node 4 takes its image from node 3, which
    // takes its model from node 1.
    wf["3"] = node("ImageUpscaleWithModel", {{"upscale_model", link("1")}, {"image", link("2")}});
    wf["4"] = node("ImageScaleBy", {{"image", link("3")}, {"upscale_method", "lanczos"}, {"scale_by", 0.25}});
    // This node's image comes from a resize and not from the model, so the division does not apply
    // to it.
    wf["5"] = node("ImageScaleBy", {{"image", link("4")}, {"scale_by", 0.25}});
    inject_upscale(wf, {{"scale_by", c.factor}}, Json::array());
    // Exact comparison of doubles works here because each expected quotient has an exact binary
    // form.
    EXPECT_EQ(wf["4"]["inputs"]["scale_by"], c.want);
    EXPECT_EQ(wf["5"]["inputs"]["scale_by"], 0.25) << "a resize after another resize keeps a factor below 1";
    EXPECT_FALSE(wf["3"]["inputs"].contains("scale_by"));
  }
}

TEST(InjectUpscale, SubgraphNodesGetOnlyTheInputsTheyHave) {
  const std::string uuid = "0f3c2a9e-5b1d-4c7e-9a2f-1e2d3c4b5a69";
  // Both class names stand for subgraphs, whose inputs are matched by key. Node 1 takes seed and
  // steps and gains no cfg or sampler name.
  Json wf = {{"1", node(uuid.c_str(), {{"seed", 1}, {"steps", 2}})},
             {"2", node("__wrapped", {{"scale_by", 1.0}, {"noise_augmentation", 0.1}, {"tile_size", 64}})}};
  Json params = get_default_params("upscale");
  params["seed"] = 7;
  params["scale_by"] = 1.0;
  inject_upscale(wf, params, Json::array());
  EXPECT_EQ(wf["1"]["inputs"], Json({{"seed", 7}, {"steps", 8}}));
  // tile_size stays at 64 although the parameters hold another value, so having a key is not
  // enough: tiling is not passed to subgraph nodes.
  EXPECT_EQ(wf["2"]["inputs"], Json({{"scale_by", 1.0}, {"noise_augmentation", 0.05}, {"tile_size", 64}}));
}

TEST(InjectUpscale, ConversionFailuresStopTheInjection) {
  Json wf = both_modes();
  // Steps are written before cfg fails, and the new value 3 remains after the throw.
  EXPECT_THROW(inject_upscale(wf, {{"steps", 3}, {"cfg", "strong"}}, Json::array()), ValueError);
  EXPECT_EQ(wf["6"]["inputs"]["steps"], 3);
  Json seeded = both_modes();
  // -1 asks for a drawn seed. The drawn number replaces the link, and it must be stored as an
  // integer of at most 32 bits.
  inject_upscale(seeded, {{"seed", -1}}, Json::array());
  EXPECT_TRUE(seeded["6"]["inputs"]["seed"].is_number_integer());
  EXPECT_LE(seeded["6"]["inputs"]["seed"].get<uint64_t>(), 4294967295ull);
  // A loader without an "inputs" object raises KeyError once there is an image to put into it; the
  // injector does not create the object.
  Json no_inputs = {{"1", {{"class_type", "LoadImage"}}}};
  EXPECT_THROW(inject_upscale(no_inputs, Json::object(), Json::array({file("a.png", "image")})), KeyError);
  Json no_path = {{"1", node("LoadImage")}};
  // A record whose type matches must have a path, otherwise the lookup raises KeyError.
  EXPECT_THROW(inject_upscale(no_path, Json::object(), Json::array({Json{{"type", "image"}}})), KeyError);
}

}  // namespace
}  // namespace orvane::tools
