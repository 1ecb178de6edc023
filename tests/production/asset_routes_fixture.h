// The asset routes served on loopback over a real store, asset library, orchestrator and
// pipeline in a temporary folder, with TMPDIR pointed at a folder of the test. The engine
// stand-in serves /view and runs generations; the image-reading model is a scripted answer.
// The routes reach the real pipeline through a stand-in whose snapshot a test can make fail.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "asset_library_fake.h"
#include "log_capture.h"
#include "orchestrator_fake.h"
#include "pipeline_fake.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/routes/asset_routes.h"
#include "production/assets/asset_run.h"
#include "production/assets/element_resolver.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "stages/stage_state.h"
#include "stages/llm/translator.h"
#include "test_util.h"
#include "web_fixture.h"

namespace orvane::production::asset_routes_test {

namespace sfs = std::filesystem;

// Gives each test a complete asset program in its own temporary folder and the means to talk to
// it. A helper such as upload() builds a request, the loopback server hands it to the routes, and
// these work on the services, whose pipeline calls pass through RoutePipeline to the real queue.
// The reply comes back as a Reply holding both parsed JSON and raw bytes. Tests can also plant
// records straight in the index with put_record() and sheet(). serve() has to run before the first
// request, and the fixture's destructor stops the server before it takes the pipeline down.
inline constexpr char kImageWorkflow[] = "【软件专用】image_nunchaku";

// The real queue as the asset routes call it; a snapshot raises ImportError(snapshot_error)
// while that is set.
struct RoutePipeline : AssetPipeline {
  // Not owned. It is null until the fixture's constructor points it at the queue, and the
  // forwarding methods use it unchecked, so no route may run before that.
  AssetQueue* real = nullptr;
  // Setting any value, even an empty string, makes snapshot() throw; reset it to forward again.
  std::optional<std::string> snapshot_error;

  void on_asset_confirmed(const std::string& pid, const std::string& asset_id) override {
    real->on_asset_confirmed(pid, asset_id);
  }
  void on_image_replaced(const std::string& pid, const std::string& asset_id) override {
    real->on_image_replaced(pid, asset_id);
  }
  Json snapshot(const std::string& pid) override {
    // The check comes before the forward, so a failing snapshot does not touch the real queue.
    if (snapshot_error) throw ImportError(*snapshot_error);
    return real->snapshot(pid);
  }
  int64_t cascade_delete_view_crops(const std::string& pid, const std::string& parent_asset_id) override {
    return real->cascade_delete_view_crops(pid, parent_asset_id);
  }
};

// TMPDIR set to a folder while the object lives.
class TmpdirScope {
 public:
  // The folder is made before TMPDIR names it, so code that asks for a temporary file finds a
  // folder that exists. The environment belongs to the whole process, so two of these objects have
  // to end in the reverse order of their start.
  explicit TmpdirScope(const sfs::path& dir) : dir_(dir) {
    sfs::create_directories(dir);
    // The value is copied into a string because the setenv below may invalidate the pointer getenv
    // returned. An unset variable leaves old_ empty, which is kept apart from one set to an empty
    // text.
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // Puts the old value back, or removes the variable if there was none, so the next test in this
  // process does not inherit a deleted folder.
  ~TmpdirScope() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // Names in the folder that begin with one of the routes' prefixes.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Looks at the top level alone, and names with other beginnings are passed over, so an empty
    // result speaks for the routes' own temporary files and not for the whole folder.
    for (const auto& e : sfs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      // None of these prefixes begins another, so a name is listed at most once.
      for (const char* p : {"upload_", "replace_tv_", "replace_scene_", "import_proj_"})
        if (n.rfind(p, 0) == 0) out.push_back(n);
    }
    return out;
  }
  const sfs::path& dir() const { return dir_; }

 private:
  sfs::path dir_;
  std::optional<std::string> old_;
};

// One field of a multipart form. A filename that is set but empty still makes a file part, which
// is how a test sends a file without a name.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename = std::nullopt;  // a file part when set
};

// Builds the body by hand, so tests control each byte. A field tag with data t1 and boundary B
// becomes "--B", the disposition line, an empty line, "t1" and then "--B--", all ended by CRLF.
// Nothing is escaped: a quote in a name or the boundary inside the data would break the form.
inline std::string multipart(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // The type is the same for every file part, so it tells the server nothing about the content.
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  // The two dashes after the last boundary end the form; with no parts this line is the whole
  // body.
  return body + "--" + boundary + "--\r\n";
}

// PNG bytes of a w x h picture whose three thirds differ.
inline std::string png(int w, int h) {
  // Mat takes rows before columns, hence h first, and the colours are in blue, green, red order.
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(30, 60, 90));
  // Integer division sets the borders: a width of 900 changes colour at 300 and 600, while a width
  // of 8 changes at 2 and 5 and gives stripes of 2, 3 and 3.
  for (int x = w / 3; x < w; ++x)
    for (int y = 0; y < h; ++y) m.at<cv::Vec3b>(y, x) = x < 2 * w / 3 ? cv::Vec3b(200, 10, 10) : cv::Vec3b(10, 200, 10);
  std::vector<uchar> out;
  cv::imencode(".png", m, out);
  return std::string(out.begin(), out.end());
}

// The sorted form a JSON reply takes, for comparing with a reply.
inline Json sorted_copy(const Json& value) { return parse_json(dump_reply(value)); }
// The whole body of a refusal, so comparing with it also proves that the reply carries no further
// keys.
inline Json fail(const std::string& error) { return sorted_copy(Json{{"ok", false}, {"error", error}}); }

// What a request gave back. body stays null unless the reply was declared as JSON; files, headers
// and unexpected answers are read from raw.
struct Reply {
  int status = 0;
  Json body;
  webtest::RawReply raw;
};

// Members are built in the order they are declared and destroyed in reverse, and many hold
// references to earlier ones, so moving a declaration can leave a reference to something not yet
// built. Objects held by unique_ptr and filled in the constructor body are those that need files
// or objects prepared there. GoogleTest makes a new object for each test, so no state passes from
// one to the next.
class AssetRoutesTest : public ::testing::Test {
 protected:
  AssetRoutesTest()
      : wf_dir(folder.path / "comfy" / "user" / "default" / "workflows"),
        engine(testing_support::start_fake_engine(folder.path / "engine")),
        client(testing_support::client_on(*engine)),
        converter(*client),
        llm(*client),
        wf_store(wf_dir, folder.path / "app"),
        runner(*client, converter, llm.fn(), wf_store),
        store(folder.path / "projects"),
        library(folder.path / "projects", folder.path / "assets", &lib_engine),
        resolver(store, folder.path / "projects", folder.path / "assets") {
    fake::Device d;
    d.name = "cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync";
    engine->set_devices({d});
    engine->set_model_files("diffusion_models", {"svdq-fp4_r128-qwen-image-lightning-8steps.safetensors"});
    engine->set_caching(false);
    sfs::create_directories(wf_dir);
    // The copy takes the name in kImageWorkflow because the registry entry and the scripted
    // selection both refer to the workflow by it.
    sfs::copy_file(sfs::path(ORVANE_TEST_DATA) / "workflows" / "image_nunchaku.json",
                   wf_dir / (std::string(kImageWorkflow) + ".json"));
    // Written before the registry is built on this path below.
    testing_support::spit(folder.path / "registry.json",
                          Json{{"tasks", {{"character_three_view", {{"workflow", kImageWorkflow}}}}}}.dump());
    registry = std::make_unique<engine::WorkflowRegistry>(folder.path / "registry.json", wf_store, folder.path / "comfy");
    selector = std::make_unique<engine::WorkflowSelector>(*registry);
    params = std::make_unique<engine::WorkflowParams>(store, *registry);
    orch = std::make_unique<Orchestrator>(llm.fn(), task_engine.ports());
    testing_pipeline::PipelineScript ps;
    // The braces make the shift 64 bits wide: 16 << 30 is 17179869184 bytes, 16 GiB, too large for
    // a 32-bit int.
    ps.available_memory = [] { return uint64_t{16} << 30; };
    // revise is looked up when the call comes, so a test may set it after the fixture is built.
    // While it is empty the call fails with ImportError, as an unconnected rewrite would.
    ps.revise_asset_prompts = [this](const std::string& p, const std::string& kind, const std::string& instruction,
                                     const std::vector<std::string>& ids, const StatusFn& on_status) -> int64_t {
      if (!revise) throw ImportError("revise_asset_prompts_with_instruction 未接入");
      return revise(p, kind, instruction, ids, on_status);
    };
    // The prompt and seed are fixed, so payloads differ between assets only in the project and
    // asset ids.
    ps.build_payload = [](const std::string& pid, const Json& asset) {
      return Json{{"positive_prompt", "三视图"}, {"seed", 7}, {"_pid", pid}, {"_asset_id", asset["asset_id"]}};
    };
    // Built ahead of the pipeline set, which takes a reference to it.
    side = std::make_unique<testing_pipeline::ScriptedNeighbours>(*client, ps);
    pl = std::make_unique<testing_pipeline::PipelineSet>(
        PipelineBase{store, library, resolver, *orch, *client, *registry, *selector, *params, wf_store, stage_state,
                     translator, *side},
        ps, system_clock());
    // The queue is part of the set built just above, so this is the earliest point at which the
    // pointer can be filled.
    route_pipeline.real = &pl->queue;
    // route_pipeline is passed where the queue itself would fit, which puts the snapshot switch
    // between the routes and the queue.
    services = std::make_unique<AssetRouteServices>(store, library, pl->changes, route_pipeline, *client, &pl->resets);
    // Makes pid a project of this program. The file route answers 403 for a folder under the
    // assets that has no project behind it.
    store.save_meta(pid, Json{{"project_id", pid}, {"title", "雨夜"}, {"production_mode", "step"}});
  }

  // The server stops first so that no request is still using the services or the pipeline. The
  // pipeline goes before the orchestrator it was given a reference to. web.server is null in a
  // test that did not call serve().
  ~AssetRoutesTest() override {
    if (web.server) web.server->stop();
    pl.reset();
    orch.reset();
  }

  // Registers the routes on the services object itself, which has to outlive the server. A test
  // that changes the services, such as image_module, does so before this call.
  void serve() {
    AssetRouteServices* s = services.get();
    web.start({}, [s](web::WebApp& app) { register_asset_routes(app.router(), *s); });
  }

  // Runs while lib_engine is being initialised, before engine_online, mu and the vision members
  // exist. That is allowed because the lambdas only keep this and read the members when they are
  // called.
  testing_library::LibraryEngineScript library_engine() {
    testing_library::LibraryEngineScript e;
    e.base_url = [this] { return engine->base_url(); };
    // Read from server threads while the test may change it, hence the atomic.
    e.ensure_running = [this] { return engine_online.load(); };
    e.run_llm_vision = [this](const VisionRequest& r) {
      // Requests can arrive together, and the lock keeps their entries in vision_images from
      // colliding. The list lets a test prove that the model was not asked at all.
      std::lock_guard<std::mutex> l(mu);
      vision_images.push_back(r.image_path);
      return vision_answer;
    };
    return e;
  }

  testing_orchestrator::TaskEngineScript orchestrator_services() {
    testing_orchestrator::TaskEngineScript s;
    s.ensure_running = [](const StatusFn&) { return true; };
    // Ignores its arguments and gives the same task each time, so a run does not depend on a
    // model's choice.
    s.select = [](const std::string&, const Json&, const std::string&) {
      return engine::WorkflowSelection{"character_three_view", Json{{"workflow", kImageWorkflow}}, "test"};
    };
    // registry is still null when this script is made, so it has to be read at the call.
    s.registry_task = [this](const std::string& type) { return registry->get_task(type); };
    // The real runner is used here, so a generation does reach the fake engine as HTTP requests,
    // which tests can count, delay or fail.
    s.run_asset_workflow = [this](const std::string& type, const Json& entry, const Json& payload,
                                  const ProgressFn& on_progress, const StatusFn& on_status, const CancelFn& cancel,
                                  const SubmittedFn& on_submitted, RunOutputs outputs) {
      return runner.run_asset_workflow(type, entry, payload, on_progress, on_status, cancel, on_submitted, outputs);
    };
    return s;
  }

  // Turns a raw reply into a Reply. Status and body are taken first because the move at the end
  // empties raw.
  static Reply parsed(webtest::RawReply raw) {
    Reply r;
    r.status = raw.status;
    // Compared by its beginning, so a charset after the type still counts as JSON.
    if (raw.header("content-type").rfind("application/json", 0) == 0) r.body = parse_json(raw.body);
    r.raw = std::move(raw);
    return r;
  }
  // Sends the access token, as the other helpers here do; web.get leaves it out and is refused at
  // the gate.
  Reply get(const std::string& target) { return parsed(web.get_t(target)); }
  // The body goes out as given, so a test can send broken JSON. An empty type sends no
  // Content-Type header.
  Reply post_json(const std::string& path, const std::string& body,
                  const std::string& type = "application/json") {
    std::map<std::string, std::string> h;
    if (!type.empty()) h["Content-Type"] = type;
    return parsed(web.post_t(path, body, h));
  }
  Reply post_form(const std::string& path, const std::vector<FormPart>& parts) {
    // The header carries the boundary bare; multipart() puts two more dashes before it on each
    // delimiter line.
    const std::string boundary = "----orvaneboundary7MA4YWxk";
    return parsed(web.post_t(path, multipart(parts, boundary),
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}}));
  }
  Reply del(const std::string& path) {
    return parsed(webtest::http(web.port, "DELETE", path, {{"X-Access-Token", webtest::kToken}}));
  }
  // Upload of one file with extra form fields.
  Reply upload(const std::string& filename, const std::string& data, std::vector<FormPart> fields = {},
               const std::string& p = "") {
    // The file goes after the caller's fields, and since fields is a copy the caller's list stays
    // as it was. An empty p means the fixture's own project.
    fields.push_back({"file", data, filename});
    return post_form("/api/project/" + (p.empty() ? pid : p) + "/assets/upload", fields);
  }

  // A pipeline record stored as it is.
  Json put_record(Json a) {
    // Appends without looking for the same id, so storing one id twice leaves two records.
    library.index().update(pid, [&](Json& index) {
      index["pipeline_assets"].push_back(a);
      return true;
    });
    return a;
  }
  // A derived main sheet of the owner (stable id) with a media file under the assets folder.
  Json sheet(const std::string& owner, const std::string& state, int w = 900, int h = 300) {
    Json a = make_asset(KIND_CHARACTER_IMAGE, owner, "三视图 " + owner, "characters", owner);
    a["state"] = state;
    a["extra"] = Json{{"tag", owner + "_tag"}};
    // Only these two states get a picture; for any other state the record is stored without a
    // media_path being set here.
    if (state == STATE_GENERATED || state == STATE_CONFIRMED) {
      const sfs::path f = library.project_assets_dir(pid) / "pipeline" / KIND_CHARACTER_IMAGE /
                          (jstr(a, "asset_id") + ".png");
      sfs::create_directories(f.parent_path());
      testing_support::spit(f, png(w, h));
      a["media_path"] = f.generic_string();
      // A fixed time, so the record does not depend on the clock.
      a["updated_at"] = "2024-01-01 00:00:00";
    }
    return put_record(a);
  }
  // Empty when the library has no asset of that id in the fixture's project.
  std::optional<Json> record(const std::string& id) { return library.get_asset(pid, id); }
  // The view records cut from the owner's sheet, by view.
  std::map<std::string, Json> views_of(const std::string& owner) {
    // A view without a record is left out, so a fully cut sheet gives 3 entries and a deleted one
    // gives an empty map. Check the size before using [], which would add an empty entry for a
    // view that is not there.
    std::map<std::string, Json> out;
    for (const char* v : {"front", "side", "back"})
      if (auto a = record(asset_id_for(KIND_CHARACTER_IMAGE, owner, v))) out[v] = *a;
    return out;
  }

  // Declared first, so it exists before the other members are built and outlasts them.
  testing_support::LogCapture logs;
  testing_support::TempFolder folder{"orvane_asset_routes"};
  // Follows folder, in which its directory lies, and precedes the engine and the library, so these
  // start with TMPDIR already changed.
  TmpdirScope tmpdir{folder.path / "tmp"};
  sfs::path wf_dir;
  std::unique_ptr<fake::FakeEngine> engine;
  std::unique_ptr<engine::ComfyUIClient> client;
  engine::WorkflowConverter converter;
  engine::LlmRunner llm;
  engine::WorkflowStore wf_store;
  AssetRunner runner;
  ProjectStore store;
  // The library is given a pointer to this object, so it has to be declared before library.
  testing_library::ScriptedLibraryEngine lib_engine{library_engine()};
  AssetLibrary library;
  ElementResolver resolver;
  std::unique_ptr<engine::WorkflowRegistry> registry;
  std::unique_ptr<engine::WorkflowSelector> selector;
  std::unique_ptr<engine::WorkflowParams> params;
  stages::StageState stage_state;
  // Built with an empty function, so there is no model behind it.
  stages::Translator translator{LlmFn{}};
  testing_orchestrator::ScriptedTaskEngine task_engine{orchestrator_services()};
  std::unique_ptr<Orchestrator> orch;
  std::unique_ptr<testing_pipeline::ScriptedNeighbours> side;
  std::unique_ptr<testing_pipeline::PipelineSet> pl;
  RoutePipeline route_pipeline;
  // The stage runner's rewrite of prompts for a redo with a comment; empty: not wired.
  std::function<int64_t(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                        const StatusFn&)>
      revise;
  // Holds what the routes work on, including parts of pl, so it must not be used once pl has been
  // reset.
  std::unique_ptr<AssetRouteServices> services;
  const std::string pid = "20240101_0a1b2c3d";
  std::atomic<bool> engine_online{true};
  std::mutex mu;
  // The default answer matches nobody; a test that wants an owner replaces it before its upload.
  std::string vision_answer = R"({"match_type": "none", "owner_ref": "", "confidence": 0, "reason": "x"})";
  std::vector<std::string> vision_images;
  webtest::WebApp web;  // last: the server stops first
};

}  // namespace orvane::production::asset_routes_test
