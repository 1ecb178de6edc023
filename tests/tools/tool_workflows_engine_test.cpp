// The twelve workflow tools end to end on the engine stand-in: the shipped file converted,
// filled with the tool's defaults and uploads, queued by the client; then what the engine
// received and the outputs it made.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/fs.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "engine/h3_form.h"
#include "engine/node_bounds.h"
#include "engine/output_files.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_store.h"
#include "engine_fixture.h"
#include "platform/process.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

const fs::path kResources = ORVANE_RESOURCES;

// One output as measured from the file on disk. An image leaves frames, fps and audio at their
// defaults.
struct Output {
  std::string kind;
  int width = 0, height = 0, frames = 0;
  double fps = 0;
  bool audio = false;
};

struct ToolRun {
  Json prompt;  // what the engine received
  std::vector<Output> outputs;
};

// A test calls run(), which carries a tool from its defaults to finished files, and then checks
// two things: the prompt as the engine received it and the measured outputs. Model files and
// requests belong to one engine per test, so several runs in a test share it.
class ToolsOnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = testing_support::start_fake_engine(tmp.path / "comfy");
    // Several tests queue the same tool repeatedly on one engine; with caching off, a later run is
    // not answered from an earlier one's results.
    engine->set_caching(false);
    engine->set_strict_files(true);
    client = testing_support::client_on(*engine);
    client->set_comfyui_root(engine->root());
    converter = std::make_unique<engine::WorkflowConverter>(*client);
    fs::create_directories(tmp.path / "uploads");
  }

  // The default 64x48 is the base of the sizes the upscale tests expect. A second call with the
  // same name overwrites the file.
  std::string image(const std::string& name, int w = 64, int h = 48) {
    const fs::path p = tmp.path / "uploads" / name;
    cv::imwrite(p.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(30, 120, 200)));
    return path_str(p);
  }
  // Twelve frames at 24 fps, half a second without sound. The upscale tests count on those twelve
  // frames coming out again.
  std::string video(const std::string& name) {
    const fs::path p = tmp.path / "uploads" / name;
    auto r = platform::run({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc2=size=64x48:rate=24", "-frames:v", "12", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                            p.string()},
                           std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return path_str(p);
  }
  Json images(int n) {
    Json a = Json::array();
    // Each picture is 8 pixels wider than the one before (64, 72, 80 and so on), and the number in
    // its name gives its place, which lets tests check the order of the loaders.
    for (int i = 0; i < n; ++i) a.push_back({{"path", image("ref" + std::to_string(i) + ".png", 64 + 8 * i, 48)}, {"type", "image"}});
    return a;
  }

  // One run as the toolbox makes it.
  ToolRun run(const std::string& tool, const Json& overrides = Json::object(), const Json& uploads = Json::array()) {
    // Overrides are laid over the defaults key by key, so a test names only what it changes; a key
    // missing from the form is added as well.
    Json params = get_default_params(tool);
    for (const auto& [k, v] : overrides.items()) params[k] = v;
    // The catalogue's choice, which can depend on the parameters and on installed files, comes
    // first; the fixed table is the fallback when it gives nothing.
    std::optional<std::string> name = catalogue.get_dynamic_workflow_filename(tool, params);
    if (!name || name->empty()) name = get_workflow_filename(tool);
    EXPECT_TRUE(name.has_value()) << tool;
    // As the toolbox runner does: the H3 file of the engine's form, then its bounds and steps.
    const std::string chosen = engine::h3_form_workflow(*name, engine::engine_h3_form(*client));
    // The variant for the engine's H3 form is taken only if the store has such a file; otherwise
    // the name found above stands.
    if (store.workflow_file_exists(chosen)) name = chosen;
    std::optional<std::string> group;
    // The upscale file holds an image group and a video group. Only the one that fits the mode is
    // converted; otherwise the other group's loader would ask for a file that was never uploaded.
    // Other tools pass no group.
    if (tool == "upscale") group = params["mode"] == "video" ? "视频放大2K (保留音频)" : "图片放大4K + Klein细节增强";
    Json api = converter->ui_to_api(store.read_workflow_json(*name), group);
    // Injection edits api in place and returns that same object; comparing the addresses proves no
    // copy was made, so the steps below work on the filled prompt.
    Json& injected = inject_params(api, tool, params, uploads);
    EXPECT_EQ(&injected, &api);
    // Comes after injection, because the values just filled in are the ones that have to fit the
    // engine's limits.
    engine::clamp_to_engine_bounds(*client, api);
    for (const auto& f : uploads) {
      const fs::path p = path_from(f["path"].get<std::string>());
      // An entry whose path is not a file on disk is left out of the upload but has still been
      // handed to the injection.
      if (fs::is_regular_file(p)) {
        // The prompt was filled before the upload, so the engine has to store the file under its
        // plain name; a renamed file would leave the loader pointing at nothing.
        EXPECT_EQ(client->upload_image(p, true), path_str(p.filename()));
      }
    }
    EXPECT_TRUE(converter->validate_required_inputs(api).empty()) << tool;
    // Has to happen before queueing, so that the names in the loaders are among the files the
    // engine offers.
    install_models(api);

    // Forgets earlier traffic, so the search below finds this run's prompt and not one from a
    // previous run in the same test.
    engine->clear_requests();
    auto [prompt_id, client_id] = client->queue_prompt(api);
    client->wait_for_completion(prompt_id, client_id);
    ToolRun r;
    // ComfyUI also answers GET on /prompt, hence the check of the method. If nothing was posted,
    // the prompt stays null.
    for (const auto& q : engine->requests_to("/prompt"))
      if (q.method == "POST") r.prompt = q.json()["prompt"];
    for (const auto& f : engine::collect_output_files(client->get_history(prompt_id), prompt_id, client->base_url())) {
      Output o;
      o.kind = f["type"];
      const fs::path p = engine->output_dir() / path_from(jstr(f, "subfolder")) / path_from(jstr(f, "filename"));
      if (o.kind == "image") {
        // An unreadable image gives an empty Mat and so a size of 0x0, which fails the size check
        // instead of crashing.
        cv::Mat m = cv::imread(p.string());
        o.width = m.cols;
        o.height = m.rows;
      } else {
        cv::VideoCapture cap(p.string());
        o.width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
        o.height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
        o.frames = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT));
        o.fps = cap.get(cv::CAP_PROP_FPS);
        const auto probe = platform::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "json",
                                          p.string()},
                                         std::chrono::seconds(30), false);
        const Json streams = jget(parse_json(probe.output), "streams");
        // One audio stream among them is enough.
        for (const auto& st : streams) o.audio = o.audio || jstr(st, "codec_type") == "audio";
      }
      r.outputs.push_back(o);
    }
    return r;
  }

  // The model files the loaders name, so that the engine's file choices hold them.
  void install_models(const Json& api) {
    // Loader class, then the input that names its file and the model folder that file belongs to.
    // A class missing here is skipped, so a workflow with a new kind of loader needs a row.
    static const std::map<std::string, std::pair<std::string, std::string>> kLoaders = {
        {"CheckpointLoaderSimple", {"ckpt_name", "checkpoints"}}, {"UNETLoader", {"unet_name", "diffusion_models"}},
        {"CLIPLoader", {"clip_name", "text_encoders"}},           {"VAELoader", {"vae_name", "vae"}},
        {"LoraLoaderModelOnly", {"lora_name", "loras"}},          {"UpscaleModelLoader", {"model_name", "upscale_models"}}};
    for (const auto& [id, node] : api.items()) {
      auto it = kLoaders.find(node["class_type"].get<std::string>());
      if (it == kLoaders.end()) continue;
      // The names pile up in a set over the whole test and the full list is handed over each time,
      // so a second run adds its models without dropping those of the first.
      models[it->second.second].insert(node["inputs"][it->second.first].get<std::string>());
      const auto& names = models[it->second.second];
      engine->set_model_files(it->second.second, {names.begin(), names.end()});
    }
  }

  // Node ids of a class in what the engine received.
  static std::vector<std::string> of_class(const Json& prompt, const std::string& cls) {
    // Ids come in the prompt's own order. Callers that take .at(0) get an exception, and thus a
    // failed test, when the class is absent.
    std::vector<std::string> ids;
    for (const auto& [id, n] : prompt.items())
      if (n["class_type"] == cls) ids.push_back(id);
    return ids;
  }
  // The node must exist: indexing a const JSON object does not create a missing key.
  static const Json& in(const Json& prompt, const std::string& id) { return prompt[id]["inputs"]; }
  static void expect_seed(const Json& v) {
    ASSERT_TRUE(v.is_number_integer()) << v.dump();
    // The limit is 2^32 - 1. A negative seed fails too, since -1 read as unsigned becomes
    // 18446744073709551615.
    EXPECT_LE(v.get<uint64_t>(), 4294967295ull);
    EXPECT_NE(v, 20250101);  // drawn for the run, not the file's own
  }
  // Expects exactly one output. With frames left at 0 the frame count and rate are not checked,
  // which is what images need; otherwise the rate must be 24 fps.
  static void expect_one(const ToolRun& r, const char* kind, int w, int h, int frames = 0) {
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0].kind, kind);
    EXPECT_EQ(r.outputs[0].width, w);
    EXPECT_EQ(r.outputs[0].height, h);
    if (frames) {
      EXPECT_EQ(r.outputs[0].frames, frames);
      EXPECT_DOUBLE_EQ(r.outputs[0].fps, 24.0);
    }
  }

  TempFolder tmp;
  std::unique_ptr<fake::FakeEngine> engine;
  std::unique_ptr<engine::ComfyUIClient> client;
  std::unique_ptr<engine::WorkflowConverter> converter;
  engine::WorkflowStore store{tmp.path / "comfy" / "user" / "default" / "workflows", kResources};
  ToolCatalogue catalogue{tmp.path / "comfy", store};
  std::map<std::string, std::set<std::string>> models;
};

TEST_F(ToolsOnEngine, UpscaleImageAndVideo) {
  ToolRun r = run("upscale", Json::object(), Json::array({{{"path", image("photo.png")}, {"type", "image"}}}));
  // The default factor of 2.0 turns 64x48 into 128x96.
  expect_one(r, "image", 128, 96);
  EXPECT_TRUE(of_class(r.prompt, "VHS_LoadVideo").empty());
  const auto loaders = of_class(r.prompt, "LoadImage");
  ASSERT_EQ(loaders.size(), 1u);
  EXPECT_EQ(in(r.prompt, loaders[0])["image"], "photo.png");
  const std::string ks = of_class(r.prompt, "KSampler").at(0);
  expect_seed(in(r.prompt, ks)["seed"]);
  EXPECT_EQ(in(r.prompt, ks)["denoise"], 0.05);
  EXPECT_EQ(in(r.prompt, of_class(r.prompt, "SD_4XUpscale_Conditioning").at(0))["noise_augmentation"], 0.05);

  r = run("upscale", {{"scale_by", 3.0}}, Json::array({{{"path", image("photo.png")}, {"type", "image"}}}));
  expect_one(r, "image", 192, 144);

  r = run("upscale", {{"mode", "video"}}, Json::array({{{"path", video("clip.mp4")}, {"type", "video"}}}));
  expect_one(r, "video", 128, 96, 12);
  EXPECT_TRUE(of_class(r.prompt, "LoadImage").empty());
  EXPECT_EQ(in(r.prompt, of_class(r.prompt, "VHS_LoadVideo").at(0))["video"], "clip.mp4");
  EXPECT_EQ(in(r.prompt, of_class(r.prompt, "ImageUpscaleWithModel").at(0))["tile_size"], 512);
}

TEST_F(ToolsOnEngine, UpscaleOutputsHaveTheAskedFactorWhateverTheModelsOwnScale) {
  // The models upscale by their own scale (the image group's by 4, the video group's by 2).
  struct Case {
    const char* mode;
    double factor;
    int width, height;
  } cases[] = {
      {"image", 1.5, 96, 72}, {"image", 2.0, 128, 96}, {"image", 4.0, 256, 192},
      {"video", 1.5, 96, 72}, {"video", 2.0, 128, 96}, {"video", 4.0, 256, 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " x" + std::to_string(c.factor));
    const bool video_mode = std::string(c.mode) == "video";
    const Json upload = video_mode ? Json{{"path", video("clip.mp4")}, {"type", "video"}}
                                   : Json{{"path", image("photo.png")}, {"type", "image"}};
    // Example with the image model: 64x48 leaves it at 256x192, so a factor of 1.5 needs a further
    // 0.375 to reach 96x72. With the video model a factor of 4.0 needs a further doubling, from
    // 128x96 to 256x192.
    ToolRun r = run("upscale", {{"mode", c.mode}, {"scale_by", c.factor}, {"tile_size", 256}}, Json::array({upload}));
    expect_one(r, video_mode ? "video" : "image", c.width, c.height, video_mode ? 12 : 0);
    for (const auto& id : of_class(r.prompt, "ImageUpscaleWithModel")) EXPECT_EQ(in(r.prompt, id)["tile_size"], 256);
  }
}

TEST_F(ToolsOnEngine, Krea2ByOrientation) {
  ToolRun r = run("text_to_image", {{"positive_prompt", "a lighthouse at dawn"}});
  expect_one(r, "image", 1920, 1080);
  EXPECT_EQ(in(r.prompt, "332")["value"], "a lighthouse at dawn");
  // A pair of node id and output index is a link, so node 205 takes its text from node 332 and the
  // prompt has to be written in that one place.
  EXPECT_EQ(in(r.prompt, "205")["text"], Json::array({"332", 0}));
  EXPECT_EQ(in(r.prompt, "206")["text"], get_default_params("text_to_image")["negative_prompt"]);
  EXPECT_EQ(in(r.prompt, "173")["value"], true);
  expect_seed(in(r.prompt, "325")["noise_seed"]);
  EXPECT_EQ(in(r.prompt, "330")["steps"], 8);

  r = run("text_to_image", {{"positive_prompt", "a tall tower"}, {"orientation", "portrait"}});
  expect_one(r, "image", 1080, 1920);
  // The switch in node 173 goes from true to false for portrait, and width and height trade
  // places.
  EXPECT_EQ(in(r.prompt, "173")["value"], false);
}

TEST_F(ToolsOnEngine, Krea2UnlimitedFileWithItsLora) {
  const fs::path lora = engine->root() / "models" / "loras" / "Krea2" / "tarvik_bypass.safetensors";
  fs::create_directories(lora.parent_path());
  // A few bytes are enough: the file's presence changes the catalogue's choice, and run() then
  // picks the same workflow by asking the catalogue itself.
  testing_support::spit(lora, "lora");
  EXPECT_EQ(catalogue.get_dynamic_workflow_filename("text_to_image"), KREA2_WORKFLOW_UNLIMITED);
  ToolRun r = run("text_to_image", {{"positive_prompt", "rain on glass"}});
  expect_one(r, "image", 1920, 1080);
  const auto loras = of_class(r.prompt, "LoraLoaderModelOnly");
  ASSERT_EQ(loras.size(), 1u);
  // The name is relative to the loras folder, subfolder included, with a forward slash.
  EXPECT_EQ(in(r.prompt, loras[0])["lora_name"], "Krea2/tarvik_bypass.safetensors");
  EXPECT_EQ(in(r.prompt, "332")["value"], "rain on glass");
}

TEST_F(ToolsOnEngine, Flux2Tools) {
  ToolRun r = run("multi_ref_image", Json::object(), images(3));
  expect_one(r, "image", 1280, 720);
  const auto loaders = of_class(r.prompt, "LoadImage");
  ASSERT_EQ(loaders.size(), 5u);
  // Three uploads meet five loaders, nodes 9 to 13; the last picture fills the places left over.
  const std::vector<std::string> want = {"ref0.png", "ref1.png", "ref2.png", "ref2.png", "ref2.png"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(in(r.prompt, std::to_string(9 + i))["image"], want[i]);
  EXPECT_EQ(in(r.prompt, "4")["text"], "参考上传图片的内容，生成新的画面");
  expect_seed(in(r.prompt, "34")["seed"]);

  r = run("flux2_image", {{"positive_prompt", "turn it into night"}}, images(2));
  expect_one(r, "image", 1024, 1024);
  EXPECT_EQ(in(r.prompt, "1197")["image"], "ref0.png");
  EXPECT_EQ(in(r.prompt, "1198")["text"], "turn it into night");
  EXPECT_EQ(in(r.prompt, "1194")["value"], 1024);
  expect_seed(in(r.prompt, of_class(r.prompt, "KSampler").at(0))["seed"]);

  for (int n : {6, 5, 7}) {
    SCOPED_TRACE(n);
    // The count is passed as text, as in the tool's form. For n = 7 the loaders are nodes 9 to 15,
    // each with its own picture and none repeated.
    r = run("flux2_multi_character", {{"ref_count", std::to_string(n)}, {"positive_prompt", "friends at a table"}},
            images(n));
    expect_one(r, "image", 1280, 720);
    ASSERT_EQ(of_class(r.prompt, "LoadImage").size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(in(r.prompt, std::to_string(9 + i))["image"], "ref" + std::to_string(i) + ".png");
    EXPECT_EQ(in(r.prompt, "7")["value"], 1280);
    EXPECT_EQ(in(r.prompt, "8")["value"], 720);
    EXPECT_EQ(in(r.prompt, "4")["text"], "friends at a table");
  }
}

TEST_F(ToolsOnEngine, H3VideoTools) {
  struct Case {
    const char* tool;
    int uploads;
    size_t loaders;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"h3_i2v", 1, 1, "H3_i2v"}, {"h3_fl2v", 2, 2, "H3_fl2v"}, {"h3_ref2va", 3, 3, "H3_ref2va"}, {"h3_t2va", 0, 0, "H3_t2va"}};
  for (const auto form : {fake::H3Nodes::ComfyUI, fake::H3Nodes::Vendor}) {
    const bool comfy = form == fake::H3Nodes::ComfyUI;
    // The node set changes on a running engine, so what the converter and the client remember of
    // the former one is dropped before run(), which asks for the engine's form to choose the file.
    engine->set_h3_nodes(form);
    converter->clear_object_info_cache();
    client->forget_catalogue();  // an engine of other nodes
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + (comfy ? " ComfyUI" : " vendor"));
      ToolRun r = run(c.tool, Json::object(), images(c.uploads));
      // ComfyUI's node runs 5 s on its 17k+5 grid and the width on its step of 32
      if (comfy) expect_one(r, "video", 864, 480, 124);
      else expect_one(r, "video", 848, 480, 124);
      // A failed ASSERT inside expect_one returns only from that helper, so the list can still be
      // empty here.
      if (!r.outputs.empty()) {
        EXPECT_EQ(r.outputs[0].audio, comfy);
      }
      const auto loaders = of_class(r.prompt, "LoadImage");
      ASSERT_EQ(loaders.size(), c.loaders);
      for (size_t i = 0; i < loaders.size(); ++i) EXPECT_EQ(in(r.prompt, loaders[i])["image"], "ref" + std::to_string(i) + ".png");
      // The reference tool has a node class of its own; the other three share the image-to-video
      // one, even the text tool that gets no picture.
      std::string h3 = std::string(c.tool) == "h3_ref2va" ? "MiniMaxH3ReferenceToVideo" : "MiniMaxH3ImageToVideo";
      const Json& node = in(r.prompt, of_class(r.prompt, h3).at(0));
      EXPECT_EQ(node["prompt"], get_default_params(c.tool)["positive_prompt"]);
      // 5 s at 24 fps are 120 frames; the next length of the form 17k + 5 is 17 x 7 + 5 = 124.
      EXPECT_EQ(node["length"], 124);
      // 848 is 26.5 steps of 32, so it becomes 27 x 32 = 864; the height of 480 is already 15
      // steps and stays.
      EXPECT_EQ(node["width"], comfy ? 864 : 848);
      EXPECT_EQ(node["height"], 480);
      if (std::string(c.tool) == "h3_ref2va") {
        for (int i = 0; i < 9; ++i) {
          // ComfyUI's slots count from 0 and the vendor's from 1, so the third picture sits in
          // ref_images.ref_image_2 or in reference_image_3. Slots beyond the three uploads must be
          // absent altogether.
          const std::string slot = comfy ? "ref_images.ref_image_" + std::to_string(i) : "reference_image_" + std::to_string(i + 1);
          EXPECT_EQ(node.contains(slot), i < 3) << slot;
          if (i < 3 && node.contains(slot)) {
            EXPECT_EQ(node[slot], Json::array({loaders[i], 0}));
          }
        }
      } else if (comfy) {
        // No upload gives neither frame, one gives only the first, two give both.
        EXPECT_EQ(node.contains("first_frame"), c.uploads >= 1);
        EXPECT_EQ(node.contains("last_frame"), c.uploads == 2);
      }
      expect_seed(in(r.prompt, of_class(r.prompt, "RandomNoise").at(0))["noise_seed"]);
      EXPECT_EQ(in(r.prompt, of_class(r.prompt, "SaveVideo").at(0))["filename_prefix"], c.prefix);
    }
  }
}

TEST_F(ToolsOnEngine, SheetGridAndLinkedTools) {
  const Json sheet_defaults = get_default_params("character_sheet");
  ToolRun r = run("character_sheet");
  expect_one(r, "image", 1536, 512);
  // The fixed lead-in and the user's description are joined directly, with no space or line break
  // between them.
  EXPECT_EQ(in(r.prompt, "10")["text"], "角色三视图设定图，白色背景，同一人物正面、侧面、背面三个角度全身并排展示。" +
                                             sheet_defaults["character_desc"].get<std::string>());
  EXPECT_TRUE(utf8::contains(in(r.prompt, "11")["text"].get<std::string>(), "low quality"));
  expect_seed(in(r.prompt, "13")["seed"]);

  r = run("storyboard_grid");
  expect_one(r, "image", 1536, 1536);
  EXPECT_EQ(in(r.prompt, "10")["text"], "九宫格分镜图，3x3网格布局，9个连续镜头画面并排展示。" +
                                             get_default_params("storyboard_grid")["scenes_prompt"].get<std::string>());

  for (const auto form : {fake::H3Nodes::ComfyUI, fake::H3Nodes::Vendor}) {
    const bool comfy = form == fake::H3Nodes::ComfyUI;
    SCOPED_TRACE(comfy ? "ComfyUI" : "vendor");
    engine->set_h3_nodes(form);
    converter->clear_object_info_cache();
    client->forget_catalogue();  // an engine of other nodes
    // Runs without uploads: the reference pictures are made inside the same workflow, so the H3
    // node's first two slots link to nodes 24 and 14 instead of to image loaders.
    r = run("h3_unified");
    if (comfy) expect_one(r, "video", 864, 480, 124);
    else expect_one(r, "video", 848, 480, 124);
    EXPECT_TRUE(of_class(r.prompt, "LoadImage").empty());
    EXPECT_EQ(in(r.prompt, "10")["text"], get_default_params("h3_unified")["scenes_prompt"]);
    EXPECT_EQ(in(r.prompt, "20")["text"], get_default_params("h3_unified")["character_desc"]);
    const Json& h3 = in(r.prompt, "30");
    EXPECT_EQ(h3[comfy ? "ref_images.ref_image_0" : "reference_image_1"], Json::array({"24", 0}));
    EXPECT_EQ(h3[comfy ? "ref_images.ref_image_1" : "reference_image_2"], Json::array({"14", 0}));
    EXPECT_EQ(h3["length"], 124);
    // Two samplers work in this one run, and both must get a drawn seed in place of the one stored
    // in the file.
    expect_seed(in(r.prompt, "13")["seed"]);
    expect_seed(in(r.prompt, "23")["seed"]);
    EXPECT_EQ(in(r.prompt, of_class(r.prompt, "SaveVideo").at(0))["filename_prefix"], "H3_unified");
  }
}

}  // namespace
}  // namespace orvane::tools
