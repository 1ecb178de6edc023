#include "engine/workflow_overrides.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/errors.h"
#include "base/fs.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_convert.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "log_capture.h"

using namespace orvane::engine;

namespace orvane {
namespace {

using testing_support::LogCapture;

// Editor-format fixtures converted by the client against the engine stand-in's catalogue.
class Overrides : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The order is fixed by dependency: the engine needs the folder's
  // path, the client needs the engine, and the converter needs the client.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing_support::TempFolder>("overrides");
    engine_ = testing_support::start_fake_engine(folder_->path);
    client_ = testing_support::client_on(*engine_);
    convert_ = std::make_unique<WorkflowConverter>(*client_);
  }
  // Reverse order of the setup, so that nothing is destroyed while an object built from it still
  // exists.
  static void TearDownTestSuite() {
    convert_.reset();
    client_.reset();
    engine_.reset();
    folder_.reset();
  }
  // Reads and converts the file anew on each call, so a test may edit the returned graph without
  // affecting another.
  static Json api(const std::string& fixture) {
    return convert_->ui_to_api(read_json_file(fs::path(ORVANE_TEST_DATA) / "workflows" / fixture));
  }

  // The lambdas capture this, so the hooks must not outlive the test object. Hooks from separate
  // calls share the same lists and seed counter.
  OverrideHooks hooks() {
    OverrideHooks h;
    // The answer depends on the file name alone: "/a/r1.png" gives "up_r1.png". The list keeps the
    // full path, so repeated uploads of one file stay visible.
    h.upload = [this](const std::string& p) {
      uploads.push_back(p);
      return "up_" + path_str(path_from(p).filename());
    };
    // The prefix shows in the workflow whether a text went through translation.
    h.translate = [this](const std::string& t) {
      translated.push_back(t);
      return "EN:" + t;
    };
    // Post-increment: the first draw returns next_seed as the test set it, and a second draw would
    // return a different number.
    h.random_seed = [this] { return next_seed++; };
    return h;
  }
  // Takes the graph by value, so the caller's copy stays as it was and can serve as the base for
  // further runs or for comparison with the result.
  Json run(Json wf, const Json& payload) {
    apply_overrides(wf, payload, hooks());
    return wf;
  }

  // GoogleTest builds a new object for each test, so these start empty there. Within one test they
  // accumulate over runs, which is why some tests clear them in between.
  std::vector<std::string> uploads, translated;
  uint32_t next_seed = 1000;

  // Static because the suite-level setup and teardown are static and the objects are shared by the
  // tests of this fixture.
  static std::unique_ptr<testing_support::TempFolder> folder_;
  static std::unique_ptr<fake::FakeEngine> engine_;
  static std::unique_ptr<ComfyUIClient> client_;
  static std::unique_ptr<WorkflowConverter> convert_;
};

std::unique_ptr<testing_support::TempFolder> Overrides::folder_;
std::unique_ptr<fake::FakeEngine> Overrides::engine_;
std::unique_ptr<ComfyUIClient> Overrides::client_;
std::unique_ptr<WorkflowConverter> Overrides::convert_;

// One expected input value: node id, input name, value. The ids are strings because they are keys
// of the workflow object.
struct Expect {
  const char* node;
  const char* input;
  Json value;
};

// A failed ASSERT returns from this function only; the calling test carries on. The label tells
// table cases apart in the failure message.
void check(const Json& wf, const std::vector<Expect>& want, const std::string& label = "") {
  for (const auto& e : want) {
    // The graph is const, and indexing a const object with a missing key is not allowed, so
    // presence is established before each lookup.
    ASSERT_TRUE(wf.contains(e.node)) << label << " node " << e.node;
    const Json& in = wf[e.node]["inputs"];
    ASSERT_TRUE(in.contains(e.input)) << label << " " << e.node << "." << e.input;
    EXPECT_EQ(in[e.input], e.value) << label << " " << e.node << "." << e.input;
    // Same JSON kind: integers stay integers, floats floats, texts texts.
    EXPECT_EQ(in[e.input].type_name(), e.value.type_name()) << label << " " << e.node << "." << e.input;
  }
}

TEST_F(Overrides, ImageWorkflowTakesEveryKeyWhereItBelongs) {
  const Json wf = api("image_flux2_refs.json");
  const Json payload = {{"positive_prompt", "一只猫在沙发上"}, {"negative_prompt", "模糊"}, {"seed", 42},
                        {"width", 768},          {"height", 1344},         {"cfg", 3.5},
                        {"steps", 28},           {"sampler_name", "dpmpp_2m"}, {"scheduler", "karras"},
                        {"denoise", 0.9},        {"reference_images", {"/a/r1.png", "/a/r2.png"}}};
  Json out = run(wf, payload);
  check(out, {
                 // The positive encoder lies behind three ReferenceLatent nodes, after the negative in key order.
                 {"4", "text", "EN:一只猫在沙发上"},
                 {"5", "text", "EN:模糊"},
                 {"50", "seed", 42},
                 {"50", "cfg", 3.5},
                 {"50", "steps", 28},
                 {"50", "sampler_name", "dpmpp_2m"},
                 {"50", "scheduler", "karras"},
                 {"50", "denoise", 0.9},
                 {"40", "width", 768},
                 {"40", "height", 1344},
                 {"40", "batch_size", 1},
                 // Image nodes in editor order: 21 (5), 22 (8), 20 (11); the spare one reuses the first image.
                 {"21", "image", "up_r1.png"},
                 {"22", "image", "up_r2.png"},
                 {"20", "image", "up_r1.png"},
             });
  // No storyboard_engine is given, so both texts are translated, the positive one first.
  EXPECT_EQ(translated, (std::vector<std::string>{"一只猫在沙发上", "模糊"}));
  // Uploads follow the nodes written, not the distinct paths: the third node reuses r1.png and
  // causes a second upload of it.
  EXPECT_EQ(uploads, (std::vector<std::string>{"/a/r1.png", "/a/r2.png", "/a/r1.png"}));
  // The editor order decides which image goes where, but it must not remain as a key on the nodes
  // of the result.
  for (const auto& [id, node] : out.items()) EXPECT_FALSE(node.contains("order")) << id;
  // With fewer images than image nodes the spare node is filled here, not deleted, so the node
  // count is unchanged.
  EXPECT_EQ(out.size(), wf.size());
}

TEST_F(Overrides, TranslationDependsOnEngineAndEncoderClass) {
  struct Case {
    Json engine;  // null: key absent
    bool translated;
  } cases[] = {{nullptr, true}, {"flux2", true}, {"sdxl_ipadapter", true}, {"qwen", false}, {"h3_ref2va", false}};
  for (const auto& c : cases) {
    translated.clear();
    Json payload = {{"positive_prompt", "雨夜"}, {"negative_prompt", "模糊"}};
    // Added only when the case names an engine, so the first case tests a missing key and not a
    // null value.
    if (!c.engine.is_null()) payload["storyboard_engine"] = c.engine;
    Json out = run(api("image_nunchaku.json"), payload);
    EXPECT_EQ(out["4"]["inputs"]["text"], c.translated ? "EN:雨夜" : "雨夜") << c.engine;
    EXPECT_EQ(out["5"]["inputs"]["text"], c.translated ? "EN:模糊" : "模糊") << c.engine;
  }
  // A T5 encoder is never translated.
  Json wf = api("image_nunchaku.json");
  // Only the class of the positive encoder changes. The payload names no engine, which by the
  // first case above means translation, so the class alone must hold it back.
  wf["4"]["class_type"] = "T5TextEncode";
  translated.clear();
  Json out = run(wf, {{"positive_prompt", "雨夜"}});
  EXPECT_EQ(out["4"]["inputs"]["text"], "雨夜");
  EXPECT_TRUE(translated.empty());
}

// Seeds are reduced to 32 unsigned bits: -1 wraps to 4294967295, 4294967296 (2^32) to 0, and
// 2^64-1 keeps its low 32 bits, again 4294967295. Numeric text is parsed and 12.9 is cut to 12. An
// absent seed draws from the hook. Note that -1 is an ordinary value here, while ltx_seed and
// h3_seed treat it as a request for a random seed.
TEST_F(Overrides, SeedForms) {
  struct Case {
    Json seed;  // null: absent
    Json want;
  } cases[] = {{nullptr, 1000},
               {123, 123},
               {-1, 4294967295u},
               {4294967296ll, 0},
               {"77", 77},
               {18446744073709551615ull, 4294967295u},
               {12.9, 12}};
  for (const auto& c : cases) {
    // Reset for each case, so the expected 1000 does not depend on where the absent case stands in
    // the table.
    next_seed = 1000;
    Json payload = Json::object();
    if (!c.seed.is_null()) payload["seed"] = c.seed;
    Json out = run(api("clip_wan.json"), payload);
    EXPECT_EQ(out["9"]["inputs"]["noise_seed"], c.want) << c.seed;
    // A float 12.0 would compare equal to 12, so the integer kind needs its own check.
    EXPECT_TRUE(out["9"]["inputs"]["noise_seed"].is_number_integer()) << c.seed;
  }
  // A seed that is present but not a number fails the call.
  EXPECT_THROW(run(api("clip_wan.json"), {{"seed", nullptr}}), TypeError);
  // Unparsable text and null are told apart by the error type: ValueError here, TypeError for
  // null.
  EXPECT_THROW(run(api("clip_wan.json"), {{"seed", "abc"}}), ValueError);
}

TEST_F(Overrides, SamplerStepsAndLengths) {
  Json out = run(api("clip_wan.json"), {{"steps", 30}, {"cfg", 6}, {"length", 49}});
  // Node 9 has both a steps input and a step range. The count goes to steps, and the range reads 0
  // to 10000.
  check(out, {{"9", "steps", 30}, {"9", "start_at_step", 0}, {"9", "end_at_step", 10000}, {"9", "cfg", 6}, {"8", "length", 49}});
  // A sampler with start_at_step and no steps input gets the range instead.
  Json wf = api("clip_wan.json");
  // Without the steps input the count has to be expressed through the range: 30 steps become start
  // 0 and end 30.
  wf["9"]["inputs"].erase("steps");
  out = run(wf, {{"steps", 30}});
  check(out, {{"9", "start_at_step", 0}, {"9", "end_at_step", 30}});
  // The missing input must not be created as a side effect.
  EXPECT_FALSE(out["9"]["inputs"].contains("steps"));
  // LTX: the latent video and the audio latent; the link into the latent's length is replaced.
  out = run(api("clip_ltx.json"), {{"length", 97}});
  check(out, {{"9", "length", 97}, {"11", "frames_number", 97}});
}

TEST_F(Overrides, AbsentAndNullKeys) {
  // Kept const and copied by run, so each call below starts from the same unmodified graph.
  const Json base = api("clip_ltx.json");
  // Absent: nothing of the LTX step, not even the frame rate.
  Json out = run(base, Json::object());
  check(out, {{"20", "frame_rate", 24}, {"12", "value", 5}, {"13", "value", 24}, {"15", "value", 960}});
  // A null frame rate with a frame-rate constant fails the call ...
  EXPECT_THROW(run(base, {{"ltx_fps", nullptr}}), TypeError);
  // ... while the video combiner alone skips it.
  Json no_math = base;
  // Taking out node 14 is what turns the failing call into a passing one. Node 13 is still there
  // but is left at 24, as is the combiner's frame_rate.
  no_math.erase("14");
  out = run(no_math, {{"ltx_fps", nullptr}});
  check(out, {{"20", "frame_rate", 24}, {"13", "value", 24}});
  // Null sizes are present: the latent and the resize node take them unchanged.
  out = run(base, {{"width", nullptr}});
  // Presence of the key decides, not its value: null overwrites the width, while the heights,
  // absent from the payload, keep their numbers.
  EXPECT_TRUE(out["9"]["inputs"]["width"].is_null());
  EXPECT_TRUE(out["8"]["inputs"]["generation_width"].is_null());
  check(out, {{"9", "height", 512}, {"8", "generation_height", 480}});
  // A null prompt is not written.
  out = run(api("image_nunchaku.json"), {{"positive_prompt", nullptr}, {"negative_prompt", nullptr}});
  // Prompts follow the opposite rule to sizes: null counts as not given, and the texts of the
  // workflow stay.
  check(out, {{"4", "text", "一座雪山下的小镇"}, {"5", "text", "low quality, ugly"}});
}

TEST_F(Overrides, LtxSettings) {
  // ltx_seed is -1 below, so the sampler must receive this number. It also beats the general seed
  // of 1 in the same payload.
  next_seed = 555;
  Json out = run(api("clip_ltx.json"), {{"ltx_duration", 8},
                                        {"ltx_fps", 24.5},
                                        {"ltx_resolution", "1160"},
                                        {"ltx_cfg", "2.5"},
                                        {"ltx_steps", 12.7},
                                        {"ltx_sampler", "res_multistep"},
                                        {"ltx_scheduler", "beta"},
                                        {"ltx_denoise", 1},
                                        {"ltx_seed", -1},
                                        {"seed", 1},
                                        {"ltx_lora_strength", 0.4},
                                        {"ltx_first_frame_strength", 0.7},
                                        {"ltx_last_frame_strength", "0.3"}});
  // Each value is converted for its target. The frame rate 24.5 becomes 24 in the constant of node
  // 13 but stays 24.5 in node 20; 12.7 steps become 12; the texts "1160", "2.5" and "0.3" become
  // numbers.
  check(out, {
                 {"12", "value", 8},
                 {"13", "value", 24},
                 {"20", "frame_rate", 24.5},
                 {"15", "value", 1160},
                 {"18", "cfg", 2.5},
                 {"18", "noise_seed", 555},
                 {"17", "steps", 12},
                 {"17", "scheduler", "beta"},
                 {"17", "denoise", 1.0},
                 {"16", "sampler_name", "res_multistep"},
                 {"2", "strength_model", 0.4},
                 {"10", "num_images.strength_1", 0.7},
                 {"10", "num_images.strength_2", 0.3},
                 {"8", "generation_width", 1536},
                 {"8", "generation_height", 864},
             });
  // Resolution 960 gives 1280x720, and 1160 above gives 1536x864, both 16:9. 1000 gives 1000x560,
  // although the exact ratio would be 562.5. In the last case an explicit width of 640 beats the
  // resolution, and the height is 480 instead of one derived from 960.
  struct Res {
    Json payload;
    int w, h;
  } sizes[] = {{{{"ltx_resolution", 960}}, 1280, 720},
               {{{"ltx_resolution", 1000}}, 1000, 560},
               {{{"ltx_resolution", 960}, {"width", 640}}, 640, 480}};
  for (const auto& s : sizes) {
    out = run(api("clip_ltx.json"), s.payload);
    // These cases have no names, so the payload text serves as the label.
    check(out, {{"8", "generation_width", s.w}, {"8", "generation_height", s.h}}, s.payload.dump());
  }
  // A fraction is cut off when it comes as a number (12.7 above) but refused when it comes as
  // text.
  EXPECT_THROW(run(api("clip_ltx.json"), {{"ltx_steps", "12.5"}}), ValueError);
}

TEST_F(Overrides, FirstAndLastFrames) {
  // Not H3: the node that sorts first takes the last frame (the files are wired that way).
  Json out = run(api("clip_ltx.json"), {{"first_frame_path", "/f/first.png"}, {"last_frame_path", "/f/last.png"}});
  check(out, {{"6", "image", "up_last.png"}, {"7", "image", "up_first.png"}});
  // The uploads run first frame, then last, even though the nodes receive them crosswise.
  EXPECT_EQ(uploads, (std::vector<std::string>{"/f/first.png", "/f/last.png"}));
  // H3: straight, on the image nodes sorted by order: 4 (2), 6 (3), 3 (5), 5 (6).
  uploads.clear();
  out = run(api("clip_h3_ref2v.json"), {{"first_frame_path", "/f/first.png"}, {"last_frame_path", "/f/last.png"}});
  // The two frames go to the ends of the sorted list, nodes 4 and 5; the two nodes between them
  // keep their files.
  check(out, {{"4", "image", "up_first.png"}, {"5", "image", "up_last.png"}, {"6", "image", "ref2.png"}, {"3", "image", "ref3.png"}});
  // A single image node: a warning and no upload.
  Json one = api("clip_ltx.json");
  one.erase("7");
  // Node 7 fed this input, so the link goes with the node and the graph has no reference to a
  // missing node.
  one["10"]["inputs"].erase("num_images.image_2");
  uploads.clear();
  LogCapture log;
  out = run(one, {{"first_frame_path", "/f/first.png"}, {"last_frame_path", "/f/last.png"}});
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(log.has("[comfyui] ⚠ 首尾帧工作流只有 1 个 LoadImage 节点，需要2个，跳过注入"));
}

TEST_F(Overrides, SingleImage) {
  Json out = run(api("clip_wan.json"), {{"image_path", "/img/start.png"}});
  check(out, {{"6", "image", "up_start.png"}});
  EXPECT_EQ(uploads.size(), 1u);
  // H3: every image node, then the first candidate once more; skipped with a first frame.
  uploads.clear();
  out = run(api("clip_h3_ref2v.json"), {{"image_path", "/img/a.png"}});
  check(out, {{"3", "image", "up_a.png"}, {"4", "image", "up_a.png"}, {"5", "image", "up_a.png"}, {"6", "image", "up_a.png"}});
  // Four nodes are written with two uploads: one result is shared by the image nodes, and the
  // extra write to the first candidate uploads again.
  EXPECT_EQ(uploads.size(), 2u);
  uploads.clear();
  run(api("clip_h3_ref2v.json"), {{"image_path", "/img/a.png"}, {"first_frame_path", "/img/f.png"}});
  // The single upload belongs to the first frame; image_path adds none.
  EXPECT_EQ(uploads.size(), 1u);
}

// The h3_ keys win over their rivals in the same payload: 20 steps over ltx_steps 8, and a random
// seed, asked for by -1, over seed 1. Sizes given as text arrive as numbers, and the prompt
// reaches node 7 without the translation prefix.
TEST_F(Overrides, H3Settings) {
  next_seed = 777;
  Json out = run(api("clip_h3_ref2v.json"), {{"positive_prompt", "女孩在雨中回头"},
                                              {"h3_length", 121},
                                              {"h3_steps", "20"},
                                              {"h3_seed", -1},
                                              {"seed", 1},
                                              {"ltx_steps", 8},
                                              {"width", "832"},
                                              {"height", 480}});
  check(out, {{"7", "prompt", "女孩在雨中回头"},
              {"7", "length", 121},
              {"7", "width", 832},
              {"7", "height", 480},
              {"8", "noise_seed", 777},
              {"10", "steps", 20}});
  // The prompt is not written without any H3 key.
  out = run(api("clip_h3_ref2v.json"), {{"positive_prompt", "女孩"}, {"width", 640}});
  // The width is held back along with the prompt: 640 is requested, but node 7 still has 1280.
  check(out, {{"7", "prompt", ""}, {"7", "width", 1280}});
  // Length input names and the noise input.
  Json wf = api("clip_h3_ref2v.json");
  // The length goes to whichever name the node has. Here that is frames, and length must not be
  // added next to it.
  wf["7"]["inputs"].erase("length");
  wf["7"]["inputs"]["frames"] = 81;
  // Unlike length, noise_seed is created when the node lacks it.
  wf["8"]["inputs"].erase("noise_seed");
  out = run(wf, {{"h3_length", 97}, {"h3_seed", 5}});
  check(out, {{"7", "frames", 97}, {"8", "noise_seed", 5}});
  EXPECT_FALSE(out["7"]["inputs"].contains("length"));
  // Not an H3 workflow: the H3 keys do nothing.
  out = run(api("clip_ltx.json"), {{"h3_steps", 40}});
  check(out, {{"17", "steps", 8}});
}

TEST_F(Overrides, ReferenceImagesInOrder) {
  // Image nodes are served in editor order 4, 6, 3, 5. Nodes left over are filled with the first
  // image under h3_i2v but deleted under h3_ref2va. Images left over are dropped. An empty list
  // changes nothing, so even h3_ref2va then keeps its four unused nodes.
  struct Case {
    const char* label;
    int paths;
    const char* engine;
    std::vector<Expect> want;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"fill", 2, "h3_i2v",
       {{"4", "image", "up_r1.png"}, {"6", "image", "up_r2.png"}, {"3", "image", "up_r1.png"}, {"5", "image", "up_r1.png"}},
       {}},
      {"delete", 2, "h3_ref2va", {{"4", "image", "up_r1.png"}, {"6", "image", "up_r2.png"}}, {"3", "5"}},
      {"surplus", 5, "h3_ref2va",
       {{"4", "image", "up_r1.png"}, {"6", "image", "up_r2.png"}, {"3", "image", "up_r3.png"}, {"5", "image", "up_r4.png"}},
       {}},
      {"empty list", 0, "h3_ref2va",
       {{"4", "image", "ref1.png"}, {"6", "image", "ref2.png"}, {"3", "image", "ref3.png"}, {"5", "image", "ref4.png"}},
       {}},
  };
  for (const auto& c : cases) {
    Json refs = Json::array();
    // Counts from 1 to match the r1, r2 names in the table. With zero paths the key is still sent,
    // holding an empty array.
    for (int i = 1; i <= c.paths; ++i) refs.push_back("/r/r" + std::to_string(i) + ".png");
    const Json wf = api("clip_h3_ref2v.json");
    // A new capture for each case, so the log checks below cannot match messages of an earlier
    // one.
    LogCapture log;
    Json out = run(wf, {{"reference_images", refs}, {"storyboard_engine", c.engine}});
    check(out, c.want, c.label);
    for (const auto& id : c.removed) EXPECT_FALSE(out.contains(id)) << c.label << " " << id;
    // Together with the list of removed ids this shows that no other node disappeared or was
    // added.
    EXPECT_EQ(out.size(), wf.size() - c.removed.size()) << c.label;
    if (!c.removed.empty()) {
      // Links to the removed nodes are gone; the rest of the video node is as it was.
      EXPECT_FALSE(out["7"]["inputs"].contains("reference_image_3")) << c.label;
      EXPECT_FALSE(out["7"]["inputs"].contains("reference_image_4")) << c.label;
      // A link is a pair of node id and output slot. This one points at node 4, which was kept, so
      // it must survive the cleaning.
      EXPECT_EQ(out["7"]["inputs"]["reference_image_1"], Json::array({"4", 0})) << c.label;
      EXPECT_EQ(out["7"]["inputs"]["model"], wf["7"]["inputs"]["model"]) << c.label;
    }
    if (c.paths == 5) {
      // Five images for four nodes: exactly one warning, for the fifth.
      EXPECT_EQ(log.with("[comfyui] ⚠ 参考图多于节点，第5张被丢弃").size(), 1u);
      EXPECT_FALSE(log.has("第6张"));
    }
    if (c.paths == 0) {
      EXPECT_TRUE(log.has("[comfyui] 参考图注入汇总: 已注入=0节点, unused=4节点, engine=h3_ref2va"));
    }
    if (c.paths == 2) {
      // The pairs are node id and order. Sorting is by order, so node 3, the lowest id, comes
      // third.
      EXPECT_TRUE(log.has("[comfyui] LoadImage节点order列表(sorted): [('4', 2), ('6', 3), ('3', 5), ('5', 6)]"));
    }
  }
}

TEST_F(Overrides, LinkWrittenAsNumberIsCleanedToo) {
  Json wf = api("clip_h3_ref2v.json");
  // The id is the integer 5, while node keys are text. One image for four nodes under h3_ref2va
  // deletes node 5, and the cleaning must recognise both spellings as the same node.
  wf["7"]["inputs"]["reference_image_4"] = Json::array({5, 0});
  Json out = run(wf, {{"reference_images", {"/r/a.png"}}, {"storyboard_engine", "h3_ref2va"}});
  EXPECT_FALSE(out["7"]["inputs"].contains("reference_image_4"));
}

TEST_F(Overrides, NodeWithoutClassFailsBeforeWriting) {
  Json wf = api("image_nunchaku.json");
  // Has inputs but no class_type. The payload below holds a prompt and a seed that would otherwise
  // be written, so the equality check afterwards is meaningful.
  wf["99"] = {{"inputs", Json::object()}};
  const Json before = wf;
  // Called directly and not through run, whose copy would hide a partial write.
  EXPECT_THROW(apply_overrides(wf, {{"positive_prompt", "x"}, {"seed", 1}}, hooks()), KeyError);
  EXPECT_EQ(wf, before);
}

TEST_F(Overrides, FailedUploadEndsTheCall) {
  OverrideHooks h = hooks();
  // The return type is spelled out because a body that only throws would deduce void. The
  // exception must reach the caller with its type intact.
  h.upload = [](const std::string&) -> std::string { throw FileNotFoundError("没有文件"); };
  Json wf = api("clip_wan.json");
  EXPECT_THROW(apply_overrides(wf, {{"image_path", "/none.png"}}, h), FileNotFoundError);
}

// ---------------------------------------------------------------------------------
// Encoder search on small workflows

Json node(const char* ct, Json inputs) { return {{"class_type", ct}, {"inputs", std::move(inputs)}}; }

TEST(OverridesTrace, WalksConditioningAndKeepsSidesApart) {
  Json wf;
  wf["1"] = node("CLIPTextEncode", {{"text", "pos"}});
  wf["2"] = node("CLIPTextEncode", {{"text", "neg"}});
  // Two sides pass through one node: output 0 continues along positive to encoder 1, output 1
  // along negative to encoder 2.
  wf["3"] = node("LTXVConditioning", {{"positive", {"1", 0}}, {"negative", {"2", 0}}});
  // Links to output 1, so the walk from node 4 has to carry the slot along and ends at the
  // negative encoder. Ignoring the slot would give "1".
  wf["4"] = node("ConditioningZeroOut", {{"conditioning", {"3", 1}}});
  EXPECT_EQ(trace_to_clip_text(wf, "3", 0), "1");
  EXPECT_EQ(trace_to_clip_text(wf, "3", 1), "2");
  EXPECT_EQ(trace_to_clip_text(wf, "4", 0), "2");
  EXPECT_EQ(trace_to_clip_text(wf, "missing", 0), std::nullopt);
  // A cycle ends the walk.
  Json cyc;
  // Nodes 1 and 2 point at each other. The walk must notice this and return no result instead of
  // running forever.
  cyc["1"] = node("ConditioningZeroOut", {{"conditioning", {"2", 0}}});
  cyc["2"] = node("ReferenceLatent", {{"conditioning", {"1", 0}}});
  EXPECT_EQ(trace_to_clip_text(cyc, "1", 0), std::nullopt);
}

TEST(OverridesTrace, EncoderChoice) {
  OverrideHooks h;
  // The payloads in this test have no seed, and an absent seed is drawn from this hook. The other
  // hooks can stay unset: no images are passed, and the engine name rules out translation.
  h.random_seed = [] { return 1u; };
  struct Case {
    const char* label;
    Json wf;
    Json want_pos, want_neg;  // id -> expected text of node
  };
  // The sampler leads to 2, then 3, then back to 2, so no encoder is found. The prompt is then
  // written to node 2, the one linked directly, which gains a text input; node 1 is not connected.
  Json cycle;
  cycle["1"] = node("CLIPTextEncode", {{"text", "a"}});
  cycle["2"] = node("ConditioningZeroOut", {{"conditioning", {"3", 0}}});
  cycle["3"] = node("ReferenceLatent", {{"conditioning", {"2", 0}}});
  cycle["4"] = node("KSampler", {{"seed", 0}, {"positive", {"2", 0}}});
  Json no_links;
  // The sampler has no conditioning links, so the position decides: first encoder positive, second
  // negative.
  no_links["1"] = node("CLIPTextEncode", {{"text", "a"}});
  no_links["2"] = node("CLIPTextEncode", {{"text", "b"}});
  no_links["3"] = node("KSampler", {{"seed", 0}});
  Json single;
  // The text is a negative keyword, yet the node is linked as positive and is the sole encoder. If
  // the negative prompt were written too, the text would end as "N".
  single["1"] = node("CLIPTextEncode", {{"text", "blurry"}});
  single["2"] = node("KSampler", {{"seed", 0}, {"positive", {"1", 0}}});
  const Case cases[] = {
      {"cycle: the linked node takes the prompt", cycle, {{"2", "P"}}, Json::object()},
      {"no links: position", no_links, {{"1", "P"}}, {{"2", "N"}}},
      {"single encoder is positive, never negative", single, {{"1", "P"}}, Json::object()},
  };
  for (const auto& c : cases) {
    Json wf = c.wf;
    apply_overrides(wf, {{"positive_prompt", "P"}, {"negative_prompt", "N"}, {"storyboard_engine", "qwen"}}, h);
    for (const auto& [id, text] : c.want_pos.items()) EXPECT_EQ(wf[id]["inputs"]["text"], text) << c.label;
    // An empty object makes the loop body run zero times, so such a case states no expectation for
    // that side.
    for (const auto& [id, text] : c.want_neg.items()) EXPECT_EQ(wf[id]["inputs"]["text"], text) << c.label;
  }
  // Two encoders, the second carrying a negative keyword and no link to it.
  Json wf;
  wf["1"] = node("CLIPTextEncode", {{"text", "portrait"}});
  wf["2"] = node("KSampler", {{"seed", 0}, {"positive", {"1", 0}}});
  // Node 3 hangs in the graph without a link, so the sampler cannot lead to it; its own text has
  // to identify it, in spite of the capitals.
  wf["3"] = node("CLIPTextEncode", {{"text", "Worst Quality, extra fingers"}});
  LogCapture log;
  apply_overrides(wf, {{"positive_prompt", "P"}, {"negative_prompt", "N"}, {"storyboard_engine", "qwen"}}, h);
  EXPECT_EQ(wf["3"]["inputs"]["text"], "N");
  EXPECT_EQ(wf["1"]["inputs"]["text"], "P");
}

TEST(ComfyOverrideTests, PromptHints) {
  auto enc = [](const char* cls, Json inputs) { return Json{{"class_type", cls}, {"inputs", inputs}}; };
  struct Case {
    Json node;
    // The three answers are independent. A text can hint both ways, as "full body, blurry" does,
    // or neither way, as "worst-quality" with its hyphen does. The SDXL class is not accepted as
    // an encoder, although its text is still read and gives a positive hint.
    bool encoder, positive, negative;
  } cases[] = {
      {enc("CLIPTextEncode", {{"text", "Character Sheet, front view"}}), true, true, false},
      {enc("T5TextEncode", {{"text", "a shiny badge"}}), true, false, true},
      {enc("CLIPTextEncode", {{"text", "worst-quality"}}), true, false, false},
      {enc("CLIPTextEncodeControlnet", {{"positive", "full body, blurry"}}), true, true, true},
      {enc("CLIPTextEncode", {{"text", 12345}}), true, false, false},
      {enc("CLIPTextEncodeSDXL", {{"text", "white background"}}), false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_prompt_encoder(c.node), c.encoder) << c.node.dump();
    // The text may also come from an input called positive, as in the Controlnet case. A number in
    // text counts as no text, so it yields no hint.
    std::string text = prompt_encoder_text(c.node);
    EXPECT_EQ(is_positive_prompt_hint(text), c.positive) << c.node.dump();
    EXPECT_EQ(is_negative_prompt_hint(text), c.negative) << c.node.dump();
  }
  // A missing text input gives an empty string, not an error.
  EXPECT_EQ(prompt_encoder_text(enc("CLIPTextEncode", Json::object())), "");
}

TEST(ComfyOverrideTests, WorkflowAndPayloadTests) {
  Json h3 = {{"1", {{"class_type", "MiniMaxH3VideoSampler"}}}, {"2", {{"class_type", "SaveVideo"}}}};
  // Differs from the class above in letter case at the start, which is enough for it not to count
  // as H3.
  Json lower = {{"1", {{"class_type", "minimaxh3Sampler"}}}};
  EXPECT_TRUE(is_h3_workflow(h3));
  EXPECT_FALSE(is_h3_workflow(lower));
  EXPECT_FALSE(is_h3_workflow(Json::object()));
  // Presence of the key counts, even when its value is null.
  EXPECT_TRUE(has_ltx_params(Json{{"ltx_seed", nullptr}}));
  EXPECT_FALSE(has_ltx_params(Json{{"h3_seed", 1}}));
  // Needs both an H3 workflow and an H3 key; the same key with the other graph gives false.
  EXPECT_TRUE(has_h3_params(h3, Json{{"h3_seed", 1}}));
  EXPECT_FALSE(has_h3_params(lower, Json{{"h3_seed", 1}}));
}

}  // namespace
}  // namespace orvane
