// The workflow files and the registry the program ships: whole files, node classes the
// engine offers, conversion, a clean registry validation, and every binding and every
// selector road producing its image or clip on the engine stand-in.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <set>

#include "base/fs.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_health_check.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "engine/workflow_syncer.h"
#include "engine/h3_form.h"
#include "fake_engine/fake_engine.h"
#include "production/assets/asset_run.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
using orvane::testing_support::slurp;
using orvane::testing_support::TempFolder;
namespace fs = std::filesystem;

namespace {

// The folder comes in as a macro; it must hold both the workflows folder and
// workflow_registry.json.
const fs::path kResources = ORVANE_RESOURCES;

std::vector<fs::path> shipped_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kResources / "workflows")) out.push_back(e.path());
  // Directory iteration has no fixed order, so sorting keeps the order of the tests and their
  // traces the same on each machine.
  std::sort(out.begin(), out.end());
  return out;
}

// The files the environment check requires.
const std::vector<std::string> kRequired = {
    "【软件专用】Flux2单图生图.json",       "【软件专用】H3_i2v_首帧图生视频.json", "【软件专用】H3_fl2v_首尾帧生视频.json",
    "【软件专用】H3_ref2va_参考生视频.json", "【软件专用】H3_t2va_文生视频.json",    "【软件专用】H3联动生视频.json",
    "【软件专用】三视图角色表.json",         "【软件专用】九宫格分镜图.json",         "【软件专用】Qwen多图参考分镜图.json",
    "【软件专用】Krea2_横竖版生图.json",     "【软件专用】放大超清.json"};

}  // namespace

// The lower limits on bytes and nodes catch a file that was cut short or left as a stub while
// still being valid JSON.
TEST(ShippedWorkflows, FilesAreWholeProgramWorkflows) {
  std::set<std::string> names;
  for (const auto& p : shipped_files()) {
    const std::string name = path_str(p.filename());
    SCOPED_TRACE(name);
    names.insert(name);
    EXPECT_TRUE(is_software_workflow(name));
    const std::string text = slurp(p);
    EXPECT_GE(text.size(), 5000u);
    // rfind with position 0 is a starts-with test: it returns 0 when the text begins with the
    // UTF-8 byte order mark, which the files must not have.
    EXPECT_NE(text.rfind("\xEF\xBB\xBF", 0), 0u);
    const Json wf = parse_json(text);
    ASSERT_TRUE(wf.is_object());
    ASSERT_TRUE(wf["nodes"].is_array());
    EXPECT_GE(wf["nodes"].size(), 5u);
  }
  // A one-way check: a required file may not be absent, but further files may be shipped.
  for (const auto& r : kRequired) EXPECT_TRUE(names.count(r)) << r;
}

TEST(ShippedWorkflows, RegistryBindsEveryKeyToAShippedFile) {
  TempFolder tmp;
  // The first folder is one that nothing here creates, so the workflows have to be found among the
  // resources.
  WorkflowStore store(tmp.path / "no_comfyui", kResources);
  WorkflowRegistry registry(kResources / "workflow_registry.json", store, tmp.path);
  EXPECT_EQ(registry.get_hardware(), WorkflowRegistry::default_record()["hardware"]);
  const Json status = registry.validate();
  for (const auto& [key, s] : status.items()) EXPECT_EQ(s, "ok") << key;
  WorkflowSelector selector(registry);
  // Every variant the selector knows is bound, the deprecated IPAdapter ones excepted, and
  // the video segment of the chained clips.
  std::map<std::string, std::string> labels;
  std::set<std::string> want = {"storyboard_video_segment"};
  for (const char* family : {"storyboard_video", "storyboard_image", "character_three_view", "scene_image"})
    for (const auto& row : *variant_family(family)) {
      // The label is kept for the IPAdapter rows too, but just the other rows go into the wanted
      // set.
      labels[row.reg_key] = row.label;
      if (!utf8::contains(row.reg_key, "_ipadapter")) want.insert(row.reg_key);
    }
  const auto keys = registry.list_tasks();
  // Comparing whole sets fails in both directions, for a variant without a binding and for a
  // binding that no variant knows.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
  for (const auto& key : registry.list_tasks()) {
    SCOPED_TRACE(key);
    const Json entry = registry.get_task(key);
    EXPECT_FALSE(utf8::contains(key, "_ipadapter"));
    EXPECT_TRUE(entry["engine"].is_string());
    // The segment key was added by hand and has no row in the families, so it has no label to
    // compare.
    if (labels.count(key)) {
      EXPECT_EQ(entry["note"], labels[key]);
    }
    if (entry.contains("activate_group")) {
      const Json wf = read_json_file(*registry.get_workflow_path(key));
      bool found = false;
      // The group is found by its title, so renaming a group in the workflow file without changing
      // the registry entry fails here.
      for (const auto& g : wf["groups"]) found = found || g["title"] == entry["activate_group"];
      EXPECT_TRUE(found);
    }
  }
  for (const char* family : {"storyboard_video", "storyboard_image", "character_three_view", "scene_image"}) {
    size_t usable = 0;
    // The negated test adds 1 or 0, which counts the rows that list_variants should return.
    for (const auto& row : *variant_family(family)) usable += !utf8::contains(row.reg_key, "_ipadapter");
    EXPECT_EQ(selector.list_variants(family).size(), usable) << family;
  }
}

namespace {

class ShippedOnEngine : public ::testing::Test {
 protected:
  // Follows the path of an installation: the shipped files go into an app folder, the syncer
  // copies them into the engine's workflow folder, and the client, converter and runners are then
  // built on the running engine. The sync needs the engine's root, so the engine has to exist
  // first.
  void SetUp() override {
    fs::create_directories(app());
    fs::copy(kResources / "workflows", app() / "workflows", fs::copy_options::recursive);
    fs::copy_file(kResources / "workflow_registry.json", app() / "workflow_registry.json");
    fs::create_directories(tmp.path / "media");
    fake::Options o;
    o.root = tmp.path / "comfy";
    engine = std::make_unique<fake::FakeEngine>(o);
    engine->set_caching(false);
    const Json synced = WorkflowSyncer(app(), path_str(engine->root())).sync_workflows(false);
    // A fatal failure here skips the test body but not TearDown, which then meets empty pointers;
    // reset() on those does nothing.
    ASSERT_EQ(synced["synced"].size(), shipped_files().size()) << synced.dump();
    client = std::make_unique<ComfyUIClient>(engine->base_url(), engine->ws_url());
    client->set_comfyui_root(engine->root());
    WaitTuning t;
    t.loading_grace = 0;
    t.history_interval = 1;
    t.reconnect_first = 0.1;
    t.reconnect_max = 0.4;
    client->set_wait_tuning(t);
    converter = std::make_unique<WorkflowConverter>(*client);
    llm = std::make_unique<LlmRunner>(*client);
    asset_run = std::make_unique<production::AssetRunner>(*client, *converter, llm->fn(),
                                                          WorkflowStore(workflow_dir(), app()));
    store = std::make_unique<WorkflowStore>(workflow_dir(), app());
    registry = std::make_unique<WorkflowRegistry>(app() / "workflow_registry.json", *store, engine->root());
    selector = std::make_unique<WorkflowSelector>(*registry);
  }
  // Released in the reverse order of building, so the runner goes before the client it was built
  // from, and the client before the engine it talks to.
  void TearDown() override {
    asset_run.reset();
    llm.reset();
    converter.reset();
    client.reset();
    engine.reset();
  }
  fs::path app() const { return tmp.path / "app"; }
  fs::path workflow_dir() const { return engine->root() / "user" / "default" / "workflows"; }

  std::string image(const std::string& name) {
    const fs::path p = tmp.path / "media" / name;
    // Written on first use and reused afterwards. cv::Mat takes rows before columns, so the
    // picture is 64 wide and 48 high, like the image payload.
    if (!fs::exists(p)) cv::imwrite(p.string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(20, 90, 160)));
    return path_str(p);
  }
  Json refs(int n) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i) a.push_back(image("ref" + std::to_string(i) + ".png"));
    return a;
  }
  Json image_payload(const std::string& prompt, const Json& engine_name, int n) {
    Json p = {{"positive_prompt", prompt},
              {"negative_prompt", "blurry, low quality"},
              {"width", 64},
              {"height", 48},
              {"seed", 4242},
              {"steps", 4},
              {"storyboard_engine", engine_name}};
    // Without references the key is left out instead of being an empty array, and expect_output
    // relies on that when it counts pictures.
    if (n > 0) p["reference_images"] = refs(n);
    return p;
  }
  // The engine name decides which pictures go along: three references for h3_ref2va, a first and a
  // last frame for h3_fl2v, and one start image otherwise. The payload must therefore match the
  // engine of the entry it is run with.
  Json video_payload(const std::string& prompt, const std::string& video_engine) {
    Json p = {{"positive_prompt", prompt}, {"width", 64},        {"height", 64},
              {"h3_length", 5},            {"h3_steps", 4},      {"h3_seed", 99},
              {"storyboard_engine", video_engine}};
    if (video_engine == "h3_ref2va") p["reference_images"] = refs(3);
    else if (video_engine == "h3_fl2v") {
      p["first_frame_path"] = image("first.png");
      p["last_frame_path"] = image("last.png");
    } else {
      p["image_path"] = image("start.png");
    }
    return p;
  }

  // One asset run of a registry entry, as the task orchestrator makes it.
  Json run_entry(const std::string& reg_key, const Json& entry, const Json& payload) {
    return asset_run->run_asset_workflow(reg_key, entry, payload);
  }

  // Runs the entry and checks its output, the prompt the engine got and its uploads.
  void expect_output(const std::string& reg_key, const Json& entry, const Json& payload, const char* ext) {
    SCOPED_TRACE(reg_key + " " + payload.dump());
    ASSERT_TRUE(entry.is_object());
    // Drops the requests of earlier runs, so the prompt and upload checks below see this run
    // alone.
    engine->clear_requests();
    const Json result = run_entry(reg_key, entry, payload);
    // Fatal checks in this helper return from the helper and not from the test, so a loop that
    // calls it goes on to its next case.
    ASSERT_EQ(result["files"].size(), 1u);
    const Json& f = result["files"][0];
    const std::string name = f["filename"];
    EXPECT_TRUE(utf8::ends_with(name, ext)) << name;
    // Being listed in the result is not enough; the file must exist in the engine's output folder.
    EXPECT_TRUE(fs::is_regular_file(engine->output_dir() / path_from(jstr(f, "subfolder")) / path_from(name)));

    Json prompt;
    // If several prompts were posted, the last one is examined.
    for (const auto& r : engine->requests_to("/prompt"))
      if (r.method == "POST") prompt = r.json()["prompt"];
    ASSERT_TRUE(prompt.is_object());
    bool saw_prompt = false;
    size_t load_images = 0;
    for (const auto& [id, node] : prompt.items()) {
      const std::string cls = node["class_type"];
      const Json& in = node["inputs"];
      if (cls == "CLIPTextEncode" || utf8::starts_with(cls, "MiniMaxH3"))
        saw_prompt = saw_prompt || jstr(in, cls == "CLIPTextEncode" ? "text" : "prompt") == payload["positive_prompt"];
      if (cls == "LoadImage") {
        ++load_images;
        // The name in the node must refer to a file in the engine's input folder, which shows that
        // the local path was replaced by an uploaded one.
        EXPECT_TRUE(fs::is_regular_file(engine->input_dir() / path_from(jstr(in, "image")))) << id;
      }
      if (cls == "KSampler") {
        EXPECT_EQ(in["seed"], payload["seed"]);
      }
    }
    EXPECT_TRUE(saw_prompt);
    size_t wanted = payload.contains("reference_images") ? payload["reference_images"].size() : 0;
    // contains() counts as 0 or 1, and a first frame stands for two pictures because video_payload
    // sets the last frame with it. An h3_fl2v payload gives 0 + 2 * 1 = 2.
    wanted += payload.contains("image_path") + 2 * payload.contains("first_frame_path");
    // When pictures were given, at least one must be loaded. The number may be lower than the
    // payload's, since a workflow has a fixed set of load nodes.
    EXPECT_GE(load_images, std::min<size_t>(wanted, 1));
    // With nine references and three load nodes, three uploads are enough; with one reference and
    // three nodes, one is.
    EXPECT_GE(engine->requests_to("/upload/image").size(), std::min(wanted, load_images));
    if (load_images == 0) {
      // A workflow that loads no image must not cause uploads.
      EXPECT_TRUE(engine->requests_to("/upload/image").empty());
    }
  }

  // Declared first and so destroyed last, after the members that work with paths inside it.
  TempFolder tmp;
  std::unique_ptr<fake::FakeEngine> engine;
  std::unique_ptr<ComfyUIClient> client;
  std::unique_ptr<WorkflowConverter> converter;
  std::unique_ptr<LlmRunner> llm;
  std::unique_ptr<production::AssetRunner> asset_run;
  std::unique_ptr<WorkflowStore> store;
  std::unique_ptr<WorkflowRegistry> registry;
  std::unique_ptr<WorkflowSelector> selector;
};

}  // namespace

TEST_F(ShippedOnEngine, EveryClassIsOfferedAndEveryFileConverts) {
  WorkflowHealthCheck hc({workflow_dir(), app() / "data" / "node_snapshot.json"}, *registry,
                         [this] { return client->object_info(); });
  const Json report = hc.check_all_workflows();
  // Shows that the report rests on the node list fetched from the engine through the callback
  // above.
  EXPECT_EQ(report["offline"], false);
  EXPECT_EQ(report["missing_nodes"], Json::object());
  EXPECT_EQ(report["workflows"].size(), shipped_files().size());
  for (const auto& key : registry->list_tasks()) EXPECT_EQ(hc.check_task(key)["message"], "节点完整") << key;

  for (const auto& p : shipped_files()) {
    SCOPED_TRACE(p.filename().string());
    // An H3 file converts on an engine of its own node form.
    const std::string file = path_str(p.filename());
    // True for an H3 file that is its own Vendor form. Other files, H3 or not, convert on the
    // ComfyUI node set.
    const bool vendor_h3 = is_h3_workflow_file(file) && h3_form_workflow(file, H3Form::Vendor) == file;
    engine->set_h3_nodes(vendor_h3 ? fake::H3Nodes::Vendor : fake::H3Nodes::ComfyUI);
    // The converter and the client each remember the node classes, so both must forget them after
    // the switch. Otherwise a file would be converted against the nodes of the file before it.
    converter->clear_object_info_cache();
    client->forget_catalogue();  // an engine of other nodes
    const Json wf = read_json_file(p);
    // Begins with nullopt, the conversion without a chosen group, and then takes each group title
    // of the file in turn.
    std::vector<std::optional<std::string>> groups = {std::nullopt};
    for (const auto& g : wf["groups"]) groups.push_back(g["title"].get<std::string>());
    for (const auto& g : groups) {
      const Json api = converter->ui_to_api(wf, g);
      EXPECT_GE(api.size(), 5u);
      EXPECT_TRUE(converter->validate_required_inputs(api).empty());
    }
  }
}

// Runs each registry entry directly, without the selector, so a broken binding shows up under its
// own key.
TEST_F(ShippedOnEngine, EveryBindingYieldsItsOutput) {
  for (const auto& key : registry->list_tasks()) {
    const Json entry = registry->get_task(key);
    const std::string eng = entry["engine"];
    if (utf8::starts_with(eng, "h3_")) {
      expect_output(key, entry, video_payload("a girl turns around in the rain", eng), ".mp4");
    } else {
      // The reference count is the single character after the prefix: in "storyboard_image_2ref"
      // index 17 is '2', and '2' - '0' gives 2. A count of two digits would be cut to its first,
      // and an image key with "ref" in it but another prefix would be misread.
      const int n = key.find("ref") != std::string::npos ? key[std::string("storyboard_image_").size()] - '0' : 0;
      expect_output(key, entry, image_payload("a lighthouse at dawn", "flux2", n), ".png");
    }
  }
}

// Three engines with 0 to 9 references make 30 image runs, so the ranges the selector maps to each
// workflow are crossed at both edges.
TEST_F(ShippedOnEngine, EverySelectorRoadYieldsItsOutput) {
  for (const Json& eng : {Json("flux2"), Json("qwen"), Json("sdxl")}) {
    for (int n = 0; n <= 9; ++n) {
      const Json c = {{"ref_count", n}, {"storyboard_engine", eng}};
      const WorkflowSelection s = selector->select("storyboard_image", c);
      // The payload carries the same count and engine that were given to the selector, as a
      // mismatch would test a combination the selector did not choose.
      expect_output(s.reg_key, s.entry, image_payload("two friends share an umbrella", eng, n), ".png");
    }
  }
  // A keyframe goes the storyboard image's way, from the count of its references.
  WorkflowSelection s = selector->select("storyboard_image", {{"ref_count", 2}, {"storyboard_engine", "qwen"}});
  EXPECT_EQ(s.reg_key, "storyboard_image_2ref");
  expect_output(s.reg_key, s.entry, image_payload("keyframe: the door opens", "qwen", 2), ".png");

  struct VideoRoad {
    Json constraints;
    const char* key;
    const char* engine;
  };
  // The first two rows let the selector decide from the length and the presence of characters,
  // while the third names the engine outright and gives no length.
  const std::vector<VideoRoad> roads = {
      {{{"duration_sec", 5}, {"has_characters", true}}, "storyboard_video_short", "h3_ref2va"},
      {{{"duration_sec", 3}, {"has_characters", false}}, "storyboard_video_short_legacy", "h3_i2v"},
      {{{"video_engine", "h3_fl2v"}}, "storyboard_video_firstlast_legacy", "h3_fl2v"},
  };
  for (const auto& r : roads) {
    s = selector->select("storyboard_video", r.constraints);
    EXPECT_EQ(s.reg_key, r.key);
    // Checked before the run because the payload below is built for r.engine; another engine in
    // the entry would get the wrong pictures.
    EXPECT_EQ(s.entry["engine"], r.engine);
    expect_output(s.reg_key, s.entry, video_payload("rain falls on the street", r.engine), ".mp4");
  }
  // The manual choice of a standard variant runs as well.
  s = selector->select("storyboard_video", nullptr, std::string("storyboard_video_short_standard"));
  expect_output(s.reg_key, s.entry, video_payload("slow push in", "h3_ref2va"), ".mp4");
}
