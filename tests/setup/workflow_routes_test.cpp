// The workflow routes over real HTTP on temporary folders: the shipped registry and workflow
// files, ComfyUI's workflow and model folders, the engine stand-in for the GPU family.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "core/settings.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "engine/workflow_syncer.h"
#include "fake_engine/fake_engine.h"
#include "production/assets/asset_run.h"
#include "setup/workflow_routes.h"
#include "test_util.h"
#include "web_fixture.h"

namespace orvane::setup {
namespace {

using testing_support::free_port;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;
namespace fs = std::filesystem;

// Only read from: build() copies the registry and the workflow files into the temporary folder, so
// changes made through the routes stay out of the shipped ones.
const fs::path kResources = ORVANE_RESOURCES;

// Creates the parent folders too, so the first file put in wf_dir_ also brings that folder into
// being. The default text is not valid JSON; where the content is to be parsed, pass some.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  spit(p, text);
}

// The record with its keys sorted at every level, as a JSON reply carries it.
Json sorted(const Json& v) { return parse_json(dump_reply(v)); }

// Adds the predicate's bool, so each accepted file name counts as 1 and other files in the folder
// as 0. The sync tests compare their totals with this instead of a fixed number.
size_t shipped_count() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(kResources / "workflows")) n += engine::is_software_workflow(path_str(e.path().filename()));
  return n;
}

// The routes over one set of folders: the program's folder (shipped registry and workflow
// files) and, unless `with_root` is false, a ComfyUI folder.
class WorkflowRoutesTest : public ::testing::Test {
 protected:
  // Each test calls this first, and once: the service pointers are null before it, and
  // fs::copy_file throws when its target already exists. It is not SetUp() because tests differ in
  // the ComfyUI folder and the registry text. The services are made in order of dependence, since
  // each constructor dereferences those made before it.
  void build(bool with_root = true, const std::string& registry_text = "") {
    app_ = tmp_.path / "app";
    fs::create_directories(app_ / "workflows");
    for (const auto& e : fs::directory_iterator(kResources / "workflows"))
      fs::copy_file(e.path(), app_ / "workflows" / e.path().filename());
    // An empty text stands for the shipped registry; any other text becomes the registry file as
    // it is.
    if (registry_text.empty()) fs::copy_file(kResources / "workflow_registry.json", app_ / "workflow_registry.json");
    else spit(app_ / "workflow_registry.json", registry_text);
    // An empty path is how the services are told that no ComfyUI folder is configured; wf_dir_ is
    // then empty as well.
    root_ = with_root ? tmp_.path / "ComfyUI" : fs::path();
    // Only models is created. The workflow folder stays absent until a test or a sync makes it,
    // which the sync status test relies on.
    if (with_root) fs::create_directories(root_ / "models");
    wf_dir_ = with_root ? root_ / "user" / "default" / "workflows" : fs::path();
    // Nothing is started on this port here, so the engine counts as offline until engine_up()
    // opens it.
    port_ = free_port();
    settings_ = std::make_unique<Settings>(tmp_.path / "settings.json");
    engine::EngineManagerOptions o;
    o.port = port_;
    // No background probing, and a very short cache life, so that an engine state read before
    // engine_up() does not linger into later requests.
    o.probe_thread = false;
    o.cache_ttl = 0.05;
    manager_ = std::make_unique<engine::EngineManager>(o, *settings_);
    // The client gets only addresses here; an engine started later on the same port is reached
    // without rebuilding anything.
    client_ = std::make_unique<engine::ComfyUIClient>("http://127.0.0.1:" + std::to_string(port_),
                                                      "ws://127.0.0.1:" + std::to_string(port_) + "/ws");
    converter_ = std::make_unique<engine::WorkflowConverter>(*client_);
    llm_ = std::make_unique<engine::LlmRunner>(*client_);
    store_ = std::make_unique<engine::WorkflowStore>(wf_dir_, app_);
    asset_run_ = std::make_unique<production::AssetRunner>(*client_, *converter_, llm_->fn(), *store_);
    registry_ = std::make_unique<engine::WorkflowRegistry>(app_ / "workflow_registry.json", *store_, root_);
    selector_ = std::make_unique<engine::WorkflowSelector>(*registry_);
    syncer_ = std::make_unique<engine::WorkflowSyncer>(app_, path_str(root_));
    routes_ = std::make_unique<WorkflowRoutes>(WorkflowRouteServices{
        *registry_, *selector_, *converter_, *syncer_, *manager_, *client_, *asset_run_, root_});
    web_.start({}, [this](web::WebApp& a) { a.router().mount(routes_->group()); });
  }
  // Stops the server while the routes and services its handlers use still exist. The check covers
  // a test that ended before build() had started the server.
  void TearDown() override {
    if (web_.server) web_.server->stop();
  }
  void engine_up(const std::string& gpu) {
    fake::Options o;
    o.root = tmp_.path / "engine";
    o.port = port_;
    engine_ = std::make_unique<fake::FakeEngine>(o);
    fake::Device d;
    d.name = gpu;
    engine_->set_devices({d});
  }
  webtest::RawReply get(const std::string& path) { return web_.get_t(path); }
  webtest::RawReply post(const std::string& path, const std::string& body) { return web_.post_t(path, body); }
  // A wrong status is recorded but does not end the test, and the body goes into the message, so
  // the cause shows up beside later failures.
  Json get_json(const std::string& path) {
    const auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return parse_json(r.body);
  }
  // A reply with status 400 gives a null record without being parsed; tests that examine a
  // refusal's body call post() instead.
  Json post_json(const std::string& path, const std::string& body, int status = 200) {
    const auto r = post(path, body);
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    return r.status == 400 ? Json(nullptr) : parse_json(r.body);
  }
  // Reads the file on disk, not the route's view, so a change held only in memory would be
  // noticed.
  Json stored_registry() { return parse_json(slurp(app_ / "workflow_registry.json")); }

  // Declared first and so destroyed last, after the services working on paths inside it.
  TempFolder tmp_{"workflow_routes"};
  fs::path app_, root_, wf_dir_;
  int port_ = 0;
  std::unique_ptr<fake::FakeEngine> engine_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<engine::EngineManager> manager_;
  std::unique_ptr<engine::ComfyUIClient> client_;
  std::unique_ptr<engine::WorkflowConverter> converter_;
  std::unique_ptr<engine::LlmRunner> llm_;
  std::unique_ptr<engine::WorkflowStore> store_;
  std::unique_ptr<production::AssetRunner> asset_run_;
  std::unique_ptr<engine::WorkflowRegistry> registry_;
  std::unique_ptr<engine::WorkflowSelector> selector_;
  std::unique_ptr<engine::WorkflowSyncer> syncer_;
  std::unique_ptr<WorkflowRoutes> routes_;
  // Declared last and so destroyed first, before routes_ and the services its handlers reach.
  webtest::WebApp web_;
};

// ---------------------------------------------------------------- registry

TEST_F(WorkflowRoutesTest, RegistryViewAndChangesOfOneBinding) {
  build();
  Json r = get_json("/api/registry");
  // No engine is running in this test, so these values cannot come from a live device.
  EXPECT_EQ(r["hardware"], (Json{{"gpu", "RTX 5070"}, {"vram_gb", 12}}));
  const Json shipped = parse_json(slurp(kResources / "workflow_registry.json"));
  EXPECT_EQ(r["tasks"].size(), shipped["tasks"].size());
  EXPECT_EQ(r["tasks"]["storyboard_video_short"], sorted(shipped["tasks"]["storyboard_video_short"]));
  for (const auto& [k, v] : r["validation"].items()) EXPECT_EQ(v, "ok") << k;  // every shipped file is there
  EXPECT_EQ(get_json("/api/registry/validate"), r["validation"]);

  // a task of the table: the members sent laid over its own
  touch(wf_dir_ / "有的.json", "{}");
  // The file was created just before because a binding to a name found nowhere is refused. The
  // third member goes in as an array, to show that values other than text are stored too.
  r = post_json("/api/registry/scene_image_flux2", R"({"workflow": "有的.json", "model": "m.safetensors", "extra": [1]})");
  EXPECT_EQ(r, (Json{{"ok", true}, {"validation", "ok"}}));
  Json want = shipped["tasks"]["scene_image_flux2"];
  want["workflow"] = "有的.json";
  want["model"] = "m.safetensors";
  // The braces build an array of one number, equal to the [1] that was sent.
  want["extra"] = {1};
  EXPECT_EQ(get_json("/api/registry")["tasks"]["scene_image_flux2"], sorted(want));
  EXPECT_EQ(stored_registry()["tasks"]["scene_image_flux2"]["workflow"], "有的.json");

  // an empty change: the entry as it was, the file still written
  fs::remove(app_ / "workflow_registry.json");
  // With the registry file just deleted, what is read back next can only have been written from
  // the table in memory.
  EXPECT_EQ(post_json("/api/registry/scene_image_flux2", "{}"), (Json{{"ok", true}, {"validation", "ok"}}));
  // Compared without sorted(), unlike the reply above: the file keeps the entry's own key order,
  // with new members at the end.
  EXPECT_EQ(stored_registry()["tasks"]["scene_image_flux2"], want);

  const std::string before = slurp(app_ / "workflow_registry.json");
  // All of these parse as JSON but are not records. "[]" matters because it is as empty as "{}",
  // which is accepted as a change of nothing.
  for (const char* body : {"[1, 2]", "[]", "null", "3", "\"x\""}) {
    const auto refused = post("/api/registry/scene_image_flux2", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_NE(parse_json(refused.body)["error"].get<std::string>().find("JSON 记录"), std::string::npos) << body;
  }
  // An empty body is refused here, although the sync run route takes one.
  post_json("/api/registry/scene_image_flux2", "", 400);
  post_json("/api/registry/scene_image_flux2", "{bad", 400);
  // Compares the raw text, so even a rewrite with the same meaning but another layout would fail.
  EXPECT_EQ(slurp(app_ / "workflow_registry.json"), before);
}

// Only the tasks of the registry's table take a change: any other name is refused in Chinese
// and nothing is stored.
TEST_F(WorkflowRoutesTest, TaskNamesComeFromTheRegistrysTable) {
  build();
  const std::string before = slurp(app_ / "workflow_registry.json");
  // "storyboard" is merely the beginning of real task names such as storyboard_video_short, so a
  // lookup by prefix would wrongly let it in. The percent-encoded name and the one of 3000
  // characters must meet the same refusal as a plain unknown one.
  for (const std::string& name : {std::string("new_type"), std::string("CON"), std::string("__proto__"),
                                  std::string("%3Cscript%3E"), std::string(3000, 'x'), std::string("storyboard")}) {
    const auto r = post("/api/registry/" + name, R"({"note": "x"})");
    // The name is cut to 40 characters to keep the long one out of the failure message.
    EXPECT_EQ(r.status, 400) << name.substr(0, 40);
    const Json body = parse_json(r.body);
    EXPECT_EQ(body["ok"], false);
    // rfind with position 0 can match only at the start, so this tests the prefix without
    // searching the rest of the text.
    EXPECT_EQ(body["error"].get<std::string>().rfind("未知任务类型: ", 0), 0u) << r.body.substr(0, 80);
  }
  EXPECT_EQ(slurp(app_ / "workflow_registry.json"), before);
  EXPECT_EQ(get_json("/api/registry")["tasks"].size(), parse_json(before)["tasks"].size());
}

// A binding or a hand-made choice that names a workflow file must name one that is there: a
// name found nowhere, or one that leads out of the workflow folders, is refused and nothing is
// written or chosen.
TEST_F(WorkflowRoutesTest, AWorkflowNameThatNamesNoFileIsRefused) {
  build();
  touch(tmp_.path / "outside.json", "{}");
  struct Case {
    Json workflow;
    std::string error;
  };
  // Each value is sent to both routes, which must answer alike. For a value that is not text, the
  // error repeats a number by its value but names a list only by its kind.
  const std::vector<Case> cases = {
      {"不存在.json", "工作流文件不存在: 不存在.json"},
      {"../../../../etc/passwd", "工作流文件不存在: ../../../../etc/passwd"},
      {"../../../outside.json", "工作流文件不存在: ../../../outside.json"},
      {"a/b.json", "工作流文件不存在: a/b.json"},
      // the program ships no built-in template: no text after a "<" names one
      {"<../../../../etc/passwd", "没有这个内置模板: <../../../../etc/passwd"},
      {"<内置模板>", "没有这个内置模板: <内置模板>"},
      {3, "工作流文件名必须是文本（当前为 3）"},
      {Json::array({"a.json"}), "工作流文件名必须是文本（当前为列表）"},
  };
  const std::string before = slurp(app_ / "workflow_registry.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workflow.dump());
    // The keys are written in sorted order because that is how replies carry them; expected
    // records elsewhere in these tests do the same.
    const Json refused = {{"error", c.error}, {"field", "workflow"}, {"ok", false}};
    auto r = post("/api/registry/storyboard_video_short_standard", Json{{"workflow", c.workflow}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse_json(r.body), refused);
    // The variant is a valid one for this stage, so the refusal must be about the workflow, as the
    // "field" member says.
    r = post("/api/workflow_override/video_gen",
             Json{{"reg_key", "storyboard_video_short_standard"}, {"workflow", c.workflow}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse_json(r.body), refused);
    // The stage in the URL is video_gen, but the selector keeps choices under the logical type
    // storyboard_video. Still having none shows that the file name is checked before the choice is
    // made.
    EXPECT_EQ(selector_->get_manual_override("storyboard_video"), std::nullopt);
  }
  EXPECT_EQ(slurp(app_ / "workflow_registry.json"), before);
}

TEST_F(WorkflowRoutesTest, WorkflowAndModelListings) {
  build();
  // Only a.json and b.json should be listed: the others are a dot file, another extension and,
  // below, a folder. They are created out of order so that the sorted result is seen.
  for (const char* n : {"b.json", "a.json", ".hidden.json", "notes.txt"}) touch(wf_dir_ / n);
  fs::create_directories(wf_dir_ / "folder");
  // Model listings are not tied to one extension, so both .pt and .safetensors appear; the dot
  // file and the subfolder do not.
  for (const char* n : {"z.safetensors", "a.pt", ".cache"}) touch(root_ / "models" / "loras" / n);
  fs::create_directories(root_ / "models" / "loras" / "sub");
  touch(tmp_.path / "other_disk" / "big.safetensors");
  fs::create_directory_symlink(tmp_.path / "other_disk", root_ / "models" / "unet");

  EXPECT_EQ(get_json("/api/registry/workflows"), (Json{"a.json", "b.json"}));
  EXPECT_EQ(get_json("/api/registry/models/loras"), (Json{"a.pt", "z.safetensors"}));
  EXPECT_EQ(get_json("/api/registry/models/unet"), (Json{"big.safetensors"}));  // a link the user made
  // A folder that does not exist gives an empty list with status 200, not an error.
  EXPECT_EQ(get_json("/api/registry/models/missing"), Json::array());
  // "." and ".." never reach the route: the server refuses such paths
  for (const char* p : {"/api/registry/models/..", "/api/registry/models/%2E%2E", "/api/registry/models/%2e"})
    EXPECT_EQ(get(p).status, 404) << p;
  // The handler is called directly, with the parameter set by hand, because over HTTP such names
  // are stopped before they reach it.
  for (const char* sub : {"..", ".", "loras/sub"}) {
    web::Request req;
    req.params["subdir"] = sub;
    EXPECT_EQ(parse_json(routes_->list_registry_models(req).body), Json::array()) << sub;
  }
}

TEST_F(WorkflowRoutesTest, ListingsWithoutAComfyUIFolderAreEmpty) {
  // Both listings must still answer 200, which get_json() checks, when there is no folder to look
  // in.
  build(false);
  EXPECT_EQ(get_json("/api/registry/workflows"), Json::array());
  EXPECT_EQ(get_json("/api/registry/models/loras"), Json::array());
}

// ---------------------------------------------------------------- variants and override

TEST_F(WorkflowRoutesTest, VariantsOfAStageAndOfAnUnknownOne) {
  build();
  // The content is the default "x", so being listed depends on the file's name and not on its
  // parsing as a workflow.
  touch(wf_dir_ / "mine.json");
  Json r = get_json("/api/workflow_variants/video_gen");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["stage"], "video_gen");
  EXPECT_EQ(r["logical_type"], "storyboard_video");
  EXPECT_EQ(r["current_override"], nullptr);
  EXPECT_EQ(r["available_workflows"], (Json{"mine.json"}));
  // Without this, an empty list would let the loop below pass with nothing compared.
  ASSERT_FALSE(r["variants"].empty());
  const Json shipped = parse_json(slurp(kResources / "workflow_registry.json"))["tasks"];
  for (const auto& v : r["variants"]) {
    const std::string key = v["reg_key"];
    // Fatal because shipped is const: operator[] on a const Json must not be given an absent key,
    // and the lines below use it.
    ASSERT_TRUE(shipped.contains(key)) << key;
    EXPECT_EQ(v["workflow"], shipped[key]["workflow"]);
    EXPECT_EQ(v["engine"], shipped[key]["engine"]);
    // A registry entry may lack a note; the reply then carries an empty text instead of leaving
    // the member out.
    EXPECT_EQ(v["note"], shipped[key].value("note", ""));
    EXPECT_TRUE(v["label"].is_string() && !v["label"].get<std::string>().empty());
  }

  // a chain stage without a workflow has none
  r = get_json("/api/workflow_variants/outline");
  EXPECT_EQ(r["logical_type"], "outline");
  EXPECT_EQ(r["variants"], Json::array());
  // names that are no stage of the chain, record rows among them
  for (const char* stage : {"my_stage", "storyboard", "characters", "video_prompts", "h3_enhancer", "document"}) {
    // An empty reg_key is a valid way to clear the choice of a real stage, so the refused post can
    // only be due to the stage name.
    for (const bool posting : {false, true}) {
      const auto reply = posting ? post(std::string("/api/workflow_override/") + stage, R"({"reg_key": ""})")
                                 : get(std::string("/api/workflow_variants/") + stage);
      EXPECT_EQ(reply.status, 400) << stage;
      EXPECT_EQ(parse_json(reply.body), (Json{{"error", std::string("未知阶段: ") + stage}, {"ok", false}})) << stage;
    }
  }
}

TEST_F(WorkflowRoutesTest, HandMadeChoiceWritesClearsAndLeavesTheRegistry) {
  build();
  touch(wf_dir_ / "新视频.json", "{}");
  // With both members sent, one request does two things: it stores the new workflow in that
  // variant's registry entry and makes the variant the stage's choice.
  Json r = post_json("/api/workflow_override/video_gen",
                     R"({"reg_key": "storyboard_video_short_standard", "workflow": "新视频.json"})");
  EXPECT_EQ(r, (Json{{"current_override", "storyboard_video_short_standard"}, {"logical_type", "storyboard_video"},
                     {"ok", true}}));
  EXPECT_EQ(stored_registry()["tasks"]["storyboard_video_short_standard"]["workflow"], "新视频.json");
  // Checked first in the selector itself, then through the variants route, so that both are known
  // to agree.
  EXPECT_EQ(selector_->get_manual_override("storyboard_video"), "storyboard_video_short_standard");
  EXPECT_EQ(get_json("/api/workflow_variants/video_gen")["current_override"], "storyboard_video_short_standard");

  const std::string before = slurp(app_ / "workflow_registry.json");
  // Without reg_key the request is a clearing one, and its workflow is ignored: no file of this
  // name was created, yet the answer is 200 and the registry keeps its text.
  r = post_json("/api/workflow_override/video_gen", R"({"workflow": "别的.json"})");
  EXPECT_EQ(r["current_override"], nullptr);
  EXPECT_EQ(slurp(app_ / "workflow_registry.json"), before);

  // A reg_key alone changes only the choice in the selector; the comparison after the loop shows
  // that the registry file is not touched.
  post_json("/api/workflow_override/scene_gen", R"({"reg_key": "scene_image_flux2"})");
  EXPECT_EQ(selector_->get_manual_override("scene_image"), "scene_image_flux2");
  // Null, empty and absent all clear. The choice is made again on every round, so each null answer
  // is the result of that round's body and not of an earlier one.
  for (const char* clear : {R"({"reg_key": null})", R"({"reg_key": ""})", "{}"}) {
    post_json("/api/workflow_override/scene_gen", R"({"reg_key": "scene_image_flux2"})");
    EXPECT_EQ(post_json("/api/workflow_override/scene_gen", clear)["current_override"], nullptr) << clear;
  }
  EXPECT_EQ(slurp(app_ / "workflow_registry.json"), before);

  const auto list = post("/api/workflow_override/scene_gen", "[1]");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(parse_json(list.body)["ok"], false);
  post_json("/api/workflow_override/scene_gen", "not json", 400);

  // a variant the stage's task does not have: refused, nothing chosen or written
  post_json("/api/workflow_override/scene_gen", R"({"reg_key": "scene_image_flux2"})");
  // This file exists, so reg_key is the only thing wrong in the requests below.
  touch(wf_dir_ / "有的.json", "{}");
  struct Case {
    Json reg_key;
    std::string error;
  };
  // The first is a real task of the registry but belongs to another stage: a variant must fit the
  // stage, not just exist.
  const std::vector<Case> cases = {
      {"storyboard_video_short", "未知的工作流方案: storyboard_video_short（该阶段没有这个方案）"},
      {"no_such_variant", "未知的工作流方案: no_such_variant（该阶段没有这个方案）"},
      {"__proto__", "未知的工作流方案: __proto__（该阶段没有这个方案）"},
      {5, "工作流方案必须是文本（当前为 5）"},
      {Json::array({"scene_image_flux2"}), "工作流方案必须是文本（当前为列表）"},
  };
  for (const auto& c : cases) {
    const auto reply = post("/api/workflow_override/scene_gen", Json{{"reg_key", c.reg_key}, {"workflow", "有的.json"}}.dump());
    EXPECT_EQ(reply.status, 400) << c.reg_key.dump();
    EXPECT_EQ(parse_json(reply.body), (Json{{"error", c.error}, {"field", "reg_key"}, {"ok", false}}));
    // The choice made before the loop outlives each refusal; a bad request does not clear it.
    EXPECT_EQ(selector_->get_manual_override("scene_image"), "scene_image_flux2");
  }
  EXPECT_EQ(slurp(app_ / "workflow_registry.json"), before);
}

// ---------------------------------------------------------------- nunchaku model files

TEST_F(WorkflowRoutesTest, NunchakuModelTable) {
  build();
  const fs::path dir = root_ / "models" / "diffusion_models" / "nunchaku";
  Json r = get_json("/api/nunchaku_model_status");  // engine offline, no folder
  // With no engine the GPU family is unknown, shown as null and not false. need_download then
  // stays false although neither file is there, since it is not known which one the card would
  // want.
  EXPECT_EQ(r, (Json{{"fp4_exists", false}, {"gpu_name", ""}, {"int4_exists", false}, {"int4_size_gb", 0.0},
                     {"is_blackwell", nullptr}, {"model_dir", path_str(dir)}, {"need_download", false}, {"ok", true}}));

  // once the engine answers, the GPU family is told (the undetermined answer was not kept)
  engine_up("cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync");
  r = get_json("/api/nunchaku_model_status");
  EXPECT_EQ(r["gpu_name"], "cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync");
  EXPECT_EQ(r["is_blackwell"], false);
  // The card is now known not to be Blackwell and its int4 file is absent, which together call for
  // a download.
  EXPECT_EQ(r["need_download"], true);

  // a sparse int4 file of 1234567890 bytes
  fs::create_directories(dir);
  {
    std::ofstream f(dir / NUNCHAKU_INT4_FILENAME, std::ios::binary);
    // Seeking to 1234567889 and writing one byte makes the length 1234567890 without writing the
    // bytes between. The enclosing block closes the stream, so the size is final before the
    // request.
    f.seekp(1234567889);
    f.put('\0');
  }
  r = get_json("/api/nunchaku_model_status");
  EXPECT_EQ(r["int4_exists"], true);
  EXPECT_EQ(r["fp4_exists"], false);
  // The size is in units of 2^30 bytes, rounded to two decimals: 1234567890 / 1073741824 is about
  // 1.1498, giving 1.15.
  EXPECT_EQ(r["int4_size_gb"], 1.15);
  EXPECT_EQ(r["need_download"], false);

  touch(dir / NUNCHAKU_FP4_FILENAME);
  fs::remove(dir / NUNCHAKU_INT4_FILENAME);
  fs::create_directories(dir / NUNCHAKU_INT4_FILENAME);  // a folder of that name is no file
  r = get_json("/api/nunchaku_model_status");
  EXPECT_EQ(r["fp4_exists"], true);
  EXPECT_EQ(r["int4_exists"], false);
  // The fp4 file does not stand in for int4 on this card, so a download is still needed.
  EXPECT_EQ(r["need_download"], true);
}

TEST_F(WorkflowRoutesTest, NunchakuOnABlackwellCardWithoutAComfyUIFolder) {
  build(false);
  engine_up("cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync");
  const Json r = get_json("/api/nunchaku_model_status");
  EXPECT_EQ(r["is_blackwell"], true);
  // Without a ComfyUI folder there is no place for the models: the path is empty rather than a
  // relative one, while the GPU family is still told.
  EXPECT_EQ(r["model_dir"], "");
  EXPECT_EQ(r["int4_exists"], false);
  EXPECT_EQ(r["need_download"], false);
}

// ---------------------------------------------------------------- self-check and preview

TEST_F(WorkflowRoutesTest, SelfCheckListsEveryTaskOnAMissingFile) {
  // The five tasks cover one missing file shared by two of them, a "<" name, an entry with no
  // workflow, and a file that is there.
  build(true, R"({"tasks": {
      "a": {"workflow": "缺失的.json", "engine": "h3"},
      "b": {"workflow": "缺失的.json", "note": "说明"},
      "c": {"workflow": "<内置>"},
      "d": {},
      "e": {"workflow": "有.json"}}})");
  touch(wf_dir_ / "有.json", "{}");
  const Json r = get_json("/api/workflow_selfcheck");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["comfyui_running"], false);
  EXPECT_EQ(r["workflows_in_dir"], (Json{"有.json"}));
  // a "<" name that is no built-in template of the program is missing like any other
  EXPECT_EQ(r["missing_files"], (Json{"缺失的.json", "缺失的.json", "<内置>"}));
  // Missing are a, b and c, so 3 of the 5 tasks; d names no workflow and counts as fine, and e has
  // the one file in the folder.
  EXPECT_EQ(r["summary"], "共 5 个任务，3 个工作流文件缺失，目录共 1 个工作流文件");
  EXPECT_EQ(r["registry_tasks"]["a"],
            (Json{{"engine", "h3"}, {"note", ""}, {"status", "缺失: 缺失的.json"}, {"workflow", "缺失的.json"}}));
  EXPECT_EQ(r["registry_tasks"]["c"]["status"], "缺失: <内置>");
  // Absent members come back as empty texts, and a task without a workflow is "ok" because there
  // is no file to miss.
  EXPECT_EQ(r["registry_tasks"]["d"], (Json{{"engine", ""}, {"note", ""}, {"status", "ok"}, {"workflow", ""}}));
  EXPECT_EQ(r["registry_tasks"]["e"]["status"], "ok");
}

TEST_F(WorkflowRoutesTest, PreviewOfAShippedFileWithASubgraphAndOfAnApiFile) {
  build();
  const std::string name = "【软件专用】Flux2单图生图.json";
  // update_task() is called directly because the route would refuse a task name outside the
  // registry's table.
  registry_->update_task("single", Json{{"workflow", name}});  // a registry file edited by hand
  Json r = get_json("/api/workflow_preview/single");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["workflow_file"], name);
  // Adds up the counts per class to check them against node_count, so a node left out of one but
  // not the other is noticed.
  int64_t sum = 0;
  for (const auto& [cls, n] : r["node_types"].items()) {
    sum += n.get<int64_t>();
    EXPECT_NE(cls, "8f506312-b244-5d1e-806e-bc7ac7e58519");  // the subgraph is expanded
    // Notes on the canvas are not nodes that run, so they must not be counted.
    EXPECT_NE(cls, "Note");
  }
  EXPECT_EQ(sum, r["node_count"].get<int64_t>());
  EXPECT_GT(r["node_count"].get<int64_t>(), 5);  // more than the outer nodes
  EXPECT_EQ(r["node_types"]["SaveImage"], 1);

  // The API form maps node ids straight to nodes and has no "nodes" list; the preview then answers
  // with zero nodes, not with an error.
  touch(wf_dir_ / "api.json", R"({"1": {"class_type": "KSampler", "inputs": {}}})");
  registry_->update_task("api_form", Json{{"workflow", "api.json"}});
  r = get_json("/api/workflow_preview/api_form");
  EXPECT_EQ(r, (Json{{"node_count", 0}, {"node_types", Json::object()}, {"ok", true}, {"workflow_file", "api.json"}}));

  registry_->update_task("tpl", Json{{"workflow", "<内置>"}});
  touch(tmp_.path / "outside.json", "{}");
  registry_->update_task("escape", Json{{"workflow", "../../../outside.json"}});  // a registry file edited by hand
  for (const char* t : {"unknown_task", "tpl", "escape"}) {
    const auto reply = get(std::string("/api/workflow_preview/") + t);
    EXPECT_EQ(reply.status, 404) << t;
    EXPECT_EQ(parse_json(reply.body), (Json{{"error", "无工作流文件"}, {"ok", false}})) << t;
  }
}

// ---------------------------------------------------------------- sync

TEST_F(WorkflowRoutesTest, SyncStatusAndRunWithAComfyUIFolder) {
  build();
  const size_t n = shipped_count();
  Json r = get_json("/api/workflow_sync/status");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["source_dir"], path_str(app_ / "workflows"));
  EXPECT_EQ(r["target_dir"], "user/default/workflows");
  // The reply gives the target relative to the ComfyUI folder; the folder's absolute path must
  // appear nowhere in it.
  EXPECT_EQ(dump_reply(r).find(path_str(root_)), std::string::npos) << r;
  EXPECT_EQ(r["target_count"], 0);  // the target folder does not exist yet
  EXPECT_EQ(r["source_count"], n);

  // The run takes an empty body, and this first one has to create the target folder as well.
  r = post_json("/api/workflow_sync/run", "");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["synced"].size(), n);
  EXPECT_EQ(r["errors"], Json::array());
  EXPECT_TRUE(r.contains("summary") && r.contains("backed_up") && r.contains("skipped"));

  // Changes one copy in ComfyUI's folder after the sync. The file count stays the same, so only a
  // comparison of contents can find it.
  touch(wf_dir_ / "【软件专用】放大超清.json", "{\"changed\": true}");
  r = get_json("/api/workflow_sync/status");
  EXPECT_EQ(r["target_count"], n);
  EXPECT_EQ(r["needs_sync"], (Json{"【软件专用】放大超清.json"}));
  // A changed copy is listed as outdated, not missing, and needs_sync above includes it.
  EXPECT_EQ(r["outdated_in_target"], (Json{"【软件专用】放大超清.json"}));
  EXPECT_EQ(r["missing_in_target"], Json::array());

  r = post_json("/api/workflow_sync/run", "");
  EXPECT_EQ(r["synced"], (Json{"【软件专用】放大超清.json"}));
  // The user's changed copy is reported as backed up when the shipped one replaces it; unchanged
  // files need neither.
  EXPECT_EQ(r["backed_up"], (Json{"【软件专用】放大超清.json"}));
  // With nothing changed since, a third run copies no file and skips all n.
  r = post_json("/api/workflow_sync/run", "");
  EXPECT_EQ(r["synced"], Json::array());
  EXPECT_EQ(r["skipped"].size(), n);
}

TEST_F(WorkflowRoutesTest, SyncWithoutAComfyUIFolder) {
  build(false);
  Json r = get_json("/api/workflow_sync/status");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["target_dir"], "");
  EXPECT_EQ(r["target_count"], 0);
  // No target means nothing to sync: the shipped files are not reported as missing from a folder
  // that is not configured.
  EXPECT_EQ(r["needs_sync"], Json::array());
  EXPECT_EQ(r["missing_in_target"], Json::array());
  EXPECT_EQ(r["outdated_in_target"], Json::array());
  // Running without a folder is no failure: ok stays true, the lists are empty and the summary
  // tells the user why nothing was done.
  r = post_json("/api/workflow_sync/run", "");
  EXPECT_EQ(r, (Json{{"backed_up", Json::array()}, {"errors", Json::array()}, {"ok", true}, {"skipped", Json::array()},
                     {"summary", "ComfyUI 未配置，跳过同步"}, {"synced", Json::array()}}));
}

}  // namespace
}  // namespace orvane::setup
