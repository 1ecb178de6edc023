// The clips of the road on the engine stand-in in both H3 node forms: each H3 workflow the
// stages send (reference clips, first-frame clips and continuations, first/last-frame clips,
// both editions) goes out in the form the engine advertises, is accepted, and gives a clip of
// the asked length and size (read back by ffprobe), with sound where ComfyUI's nodes made it.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "base/fs.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_store.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "platform/process.h"
#include "production/assets/asset_run.h"
#include "test_util.h"

namespace orvane::production {
namespace {

namespace fs = std::filesystem;

// The fixture sets up a fake engine in one of two node forms, offers it the H3 model files and
// builds an AssetRunner on a real client. A test fills a payload, lets run_asset_workflow send the
// workflow and wait for the clip, then looks at both ends: probe measures the written file, and
// last_prompt with of_class digs out the node inputs the engine received. Both tests run once for
// each node form, and comfy() selects the expectations that differ. Prompts are read from the
// engine's request log, so the long test clears that log before each case.
struct Probe {
  int width = 0, height = 0, frames = 0;
  bool audio = false;
  std::string output;  // ffprobe's own words, for a failure's message
};

// The -count_frames option makes ffprobe decode the stream and count, instead of relying on a
// number in the file's header. That count arrives as a JSON string, hence stoi. Without a video
// stream the sizes and the frame count stay 0, and the size checks then fail with ffprobe's output
// in the message.
Probe probe(const fs::path& file) {
  const auto r = platform::run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_type,width,height,nb_read_frames", "-of", "json", file.string()},
                               std::chrono::seconds(60), false);
  Probe p;
  p.output = file.string() + ": " + r.output;
  const Json answer = parse_json(r.output);
  for (const auto& st : jget(answer, "streams")) {
    if (jstr(st, "codec_type") == "audio") p.audio = true;
    if (jstr(st, "codec_type") != "video") continue;
    p.width = static_cast<int>(jint(st, "width"));
    p.height = static_cast<int>(jint(st, "height"));
    p.frames = std::stoi(jstr(st, "nb_read_frames", "0"));
  }
  return p;
}

class H3Clips : public ::testing::TestWithParam<fake::H3Nodes> {
 protected:
  void SetUp() override {
    engine = testing_support::start_fake_engine(tmp.path / "comfy");
    engine->set_h3_nodes(GetParam());
    engine->set_strict_files(true);
    engine->set_caching(false);
    client = testing_support::client_on(*engine);
    converter = std::make_unique<engine::WorkflowConverter>(*client);
    llm = std::make_unique<engine::LlmRunner>(*client);
    fs::create_directories(tmp.path / "wf");
    fs::create_directories(tmp.path / "media");
    runner = std::make_unique<AssetRunner>(*client, *converter, llm->fn(),
                                           engine::WorkflowStore(tmp.path / "wf", ORVANE_RESOURCES));
    // The three lists are emptied before the H3 names are set, so that no other model of these
    // kinds is on offer.
    for (const char* kind : {"diffusion_models", "text_encoders", "vae"}) engine->set_model_files(kind, {});
    engine->set_model_files("diffusion_models", {"minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                                                 "minimax_h3_ref2va_pruned_int8_convrot.safetensors"});
    engine->set_model_files("text_encoders", {"qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors"});
    engine->set_model_files("vae", {"minimax_h3_video_vae_fp16.safetensors", "minimax_h3_audio_vae_fp32.safetensors"});
  }
  bool comfy() const { return GetParam() == fake::H3Nodes::ComfyUI; }

  std::string image(const std::string& name) {
    const fs::path p = tmp.path / "media" / name;
    // cv::Mat takes rows first, so this picture is 160 wide and 96 high. That differs from the
    // clip size asked for, so a clip that simply took its picture's size would fail the checks.
    // The pictures look alike; only their names tell them apart.
    cv::imwrite(p.string(), cv::Mat(96, 160, CV_8UC3, cv::Scalar(30, 120, 200)));
    return path_str(p);
  }
  // Keeps the last POST, since the request log may also hold other methods on the same path. Gives
  // null when nothing was sent.
  Json last_prompt() {
    Json p;
    for (const auto& r : engine->requests_to("/prompt"))
      if (r.method == "POST") p = r.json()["prompt"];
    return p;
  }
  // Every node must have a class_type, because reading a missing key of a const Json is undefined.
  static std::vector<std::string> of_class(const Json& prompt, const std::string& cls) {
    std::vector<std::string> ids;
    for (const auto& [id, n] : prompt.items())
      if (n["class_type"] == cls) ids.push_back(id);
    return ids;
  }

  // Members are destroyed in reverse order, so the runner goes before the client, converter and
  // model runner it was built on, and the folder goes last.
  testing_support::TempFolder tmp;
  std::unique_ptr<fake::FakeEngine> engine;
  std::unique_ptr<engine::ComfyUIClient> client;
  std::unique_ptr<engine::WorkflowConverter> converter;
  std::unique_ptr<engine::LlmRunner> llm;
  std::unique_ptr<AssetRunner> runner;
};

TEST_P(H3Clips, EveryRoadClipIsAcceptedWithTheAskedLengthAndSize) {
  struct Case {
    const char* workflow;
    const char* engine;
    int refs;          // reference images
    bool first, last;  // first / last frame
    // Counted in frames: it is sent as h3_length and compared with the number of frames ffprobe
    // counts.
    int64_t length;
  };
  // Each length here leaves 5 when divided by 17, for example 124 = 7 × 17 + 5 and 39 = 2 × 17 +
  // 5, and must come through unchanged in both node forms. A length off that pattern, such as 120,
  // is moved for ComfyUI's nodes, as the next test shows, and would break the frame check here.
  const std::vector<Case> cases = {
      {"【软件专用】H3_ref2va_参考生视频.json", "h3_ref2va", 3, false, false, 124},
      {"【软件专用】H3_ref2va_参考生视频_标准版.json", "h3_ref2va", 2, false, false, 73},
      {"【软件专用】H3_i2v_首帧图生视频.json", "h3_i2v", 0, true, false, 124},
      {"【软件专用】H3_i2v_首帧图生视频_标准版.json", "h3_i2v", 0, true, false, 56},
      // a continuation: the previous clip's tail frame as the first frame
      {"【软件专用】H3_i2v_首帧图生视频.json", "h3_i2v", 0, true, false, 39},
      {"【软件专用】H3_fl2v_首尾帧生视频.json", "h3_fl2v", 0, true, true, 124},
      {"【软件专用】H3_fl2v_首尾帧生视频_标准版.json", "h3_fl2v", 0, true, true, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.workflow) + " " + std::to_string(c.length));
    // The duration is 5 seconds in every case while the lengths differ, so the frame check also
    // shows that h3_length decides.
    Json payload = {{"positive_prompt", "灯塔下，邮递员递出信封"}, {"storyboard_engine", c.engine}, {"h3_length", c.length},
                    {"h3_steps", 6},        {"h3_seed", 11},          {"width", 736},     {"height", 416},
                    {"duration_sec", 5}};
    std::vector<std::string> uploads;
    if (c.refs) {
      Json refs = Json::array();
      for (int i = 0; i < c.refs; ++i) refs.push_back(image("ref" + std::to_string(i) + ".png"));
      payload["reference_images"] = refs;
    }
    // A first frame alone travels as image_path; a pair uses first_frame_path and last_frame_path
    // instead.
    if (c.first && !c.last) payload["image_path"] = image("tail.png");
    if (c.last) {
      payload["first_frame_path"] = image("first.png");
      payload["last_frame_path"] = image("last.png");
    }
    // Leaves only this case's requests, so last_prompt cannot return the prompt of the case
    // before.
    engine->clear_requests();
    Json result = runner->run_asset_workflow("storyboard_video", {{"workflow", c.workflow}}, payload, nullptr, nullptr);
    ASSERT_EQ(result["files"].size(), 1u);
    const Json& f = result["files"][0];
    const Probe p = probe(engine->output_dir() / path_from(jstr(f, "subfolder")) / path_from(jstr(f, "filename")));
    EXPECT_EQ(p.width, 736) << p.output;
    EXPECT_EQ(p.height, 416);
    EXPECT_EQ(p.frames, c.length);
    EXPECT_EQ(p.audio, comfy());

    // What the engine received: the node form it advertises, the frames and references wired in.
    const Json prompt = last_prompt();
    // Both node forms share these class names and differ in their inputs. First-frame and
    // first/last-frame clips use the same class.
    const std::string cls = c.refs ? "MiniMaxH3ReferenceToVideo" : "MiniMaxH3ImageToVideo";
    ASSERT_EQ(of_class(prompt, cls).size(), 1u);
    const Json& h3 = prompt[of_class(prompt, cls)[0]]["inputs"];
    EXPECT_EQ(h3["prompt"], "灯塔下，邮递员递出信封");
    EXPECT_EQ(h3["length"], c.length);
    EXPECT_EQ(of_class(prompt, "MiniMaxH3SigmaShift").size(), comfy() ? 1u : 0u);
    std::vector<std::string> wired;  // the upload names reaching the node, in input order
    const std::vector<std::string> frame_inputs =
        comfy() ? std::vector<std::string>{"first_frame", "last_frame"} : std::vector<std::string>{"start_image", "end_image"};
    std::vector<std::string> inputs = frame_inputs;
    // ComfyUI's form numbers the references from 0 and the vendor's from 1, so the third picture
    // is ref_image_2 in one and reference_image_3 in the other.
    for (int i = 0; i < 9; ++i)
      inputs.push_back(comfy() ? "ref_images.ref_image_" + std::to_string(i) : "reference_image_" + std::to_string(i + 1));
    // A wired input is a pair of source node id and output slot. Element 0 leads to the node that
    // loads the picture, whose image input holds the uploaded name. Inputs that are not wired are
    // left out.
    for (const auto& name : inputs)
      if (h3.contains(name)) wired.push_back(jstr(prompt[h3[name][0].get<std::string>()]["inputs"], "image"));
    // References come first here but frames come first in inputs. That does not matter while no
    // case uses both; a case that did would need one common order.
    std::vector<std::string> want;
    for (int i = 0; i < c.refs; ++i) want.push_back("ref" + std::to_string(i) + ".png");
    if (c.first) want.push_back(c.last ? "first.png" : "tail.png");
    if (c.last) want.push_back("last.png");
    EXPECT_EQ(wired, want);
    if (comfy() && c.refs) {
      EXPECT_EQ(h3["ref_image_size"], "match");
      EXPECT_TRUE(h3.contains("audio_vae"));
    }
  }
}

// ComfyUI's form gets 120 frames raised to 124, which is 7 × 17 + 5, and a width of 848 raised to
// 864. The sizes fit a step of 32: 848 is 26.5 steps and goes up to 27, while 480 is exactly 15
// and stays.
TEST_P(H3Clips, SizesAndLengthsOffTheGridAreMovedOntoItForComfyUIsNodes) {
  Json payload = {{"positive_prompt", "海浪"}, {"storyboard_engine", "h3_i2v"}, {"h3_length", 120},
                  {"width", 848},          {"height", 480},               {"image_path", image("s.png")}};
  Json result = runner->run_asset_workflow("storyboard_video", {{"workflow", "【软件专用】H3_i2v_首帧图生视频.json"}},
                                           payload, nullptr, nullptr);
  ASSERT_EQ(result["files"].size(), 1u);
  const Json prompt = last_prompt();
  const Json& h3 = prompt[of_class(prompt, "MiniMaxH3ImageToVideo").at(0)]["inputs"];
  if (comfy()) {
    EXPECT_EQ(h3["length"], 124);
    EXPECT_EQ(h3["width"], 864);
  } else {
    EXPECT_EQ(h3["length"], 120);  // the vendor's own grid is left to the vendor's node
    EXPECT_EQ(h3["width"], 848);
  }
  EXPECT_EQ(h3["height"], 480);
}

// The lambda names the two runs after their node form, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(BothForms, H3Clips, ::testing::Values(fake::H3Nodes::ComfyUI, fake::H3Nodes::Vendor),
                         [](const auto& info) { return info.param == fake::H3Nodes::ComfyUI ? "ComfyUI" : "Vendor"; });

}  // namespace
}  // namespace orvane::production
