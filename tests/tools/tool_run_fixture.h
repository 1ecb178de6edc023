// The toolbox routes served over real HTTP against the engine stand-in: each test gets its own
// program folder (with the shipped workflow files), the stand-in's ComfyUI folders, a
// temporary folder of its own (TMPDIR), a short poll interval, and an event-stream reader.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/json.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_store.h"
#include "engine_fixture.h"
#include "platform/process.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_run.h"
#include "production/exports/exports.h"
#include "tools/tool_routes.h"
#include "tools/tool_runs.h"
#include "tools/tool_workflows.h"
#include "web/http_server.h"
#include "web_fixture.h"

namespace orvane::tools::testing {

namespace fs = std::filesystem;

// Messages of an event-stream body, in order (keep-alive comments left out).
inline std::vector<Json> parse_events(const std::string& body) {
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < body.size()) {
    // A blank line closes an event. When the body stops without one, its end stands in for the
    // separator, so the unfinished tail is still looked at instead of being dropped.
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) end = body.size();
    const std::string block = body.substr(pos, end - pos);
    // The six characters cut off are the length of "data: ". What remains of the block is parsed
    // as one JSON text, so an event has to carry its whole message on a single data line.
    if (block.rfind("data: ", 0) == 0) out.push_back(parse_json(block.substr(6)));
    // Steps over both newlines. After an unterminated tail, pos lands two past the body's size,
    // which ends the loop.
    pos = end + 2;
  }
  return out;
}

// Every stream ends with one `done` right after its one `result` or `error`.
inline void expect_well_ended(const std::vector<Json>& msgs) {
  // Guards the msgs.size() - 2 index below. A failed ASSERT returns from this helper only, so the
  // calling test goes on.
  ASSERT_GE(msgs.size(), 2u);
  int done = 0, outcome = 0;
  for (const auto& m : msgs) {
    done += m["type"] == "done";
    outcome += m["type"] == "result" || m["type"] == "error";
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(msgs.back()["type"], "done");
  const Json& last = msgs[msgs.size() - 2];
  EXPECT_TRUE(last["type"] == "result" || last["type"] == "error") << last.dump();
}

// Messages of one type as text, in stream order. One without a "message" key is given as its full
// JSON, so a failed comparison still shows what arrived.
inline std::vector<std::string> texts_of(const std::vector<Json>& msgs, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& m : msgs)
    if (m["type"] == type) out.push_back(m.contains("message") ? m["message"].get<std::string>() : m.dump());
  return out;
}

// The first message of the type, or null if there is none. The pointer reaches into msgs, so the
// vector must outlive it and stay unchanged; do not pass the temporary that stream() returns.
inline const Json* find_type(const std::vector<Json>& msgs, const std::string& type) {
  for (const auto& m : msgs)
    if (m["type"] == type) return &m;
  return nullptr;
}

// SetUp builds the chain engine, client, converter, runners, routes and server; a test then talks
// to it through stream() or post(). Members that need only paths are built with the fixture, while
// those that need the running engine are pointers filled in SetUp.
class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset TMPDIR and an empty one are different states, so the flag is kept beside the text
    // and TearDown can bring back the right one.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    had_tmpdir_ = std::getenv("TMPDIR") != nullptr;
    // The folder is made before TMPDIR names it, since temporary files cannot be created in a
    // folder that does not exist.
    fs::create_directories(tmp_dir);
    ::setenv("TMPDIR", tmp_dir.c_str(), 1);
    fs::create_directories(app_dir / "workflows");
    // Copies let a test change or remove a workflow file without touching the shared resources.
    // copy_file takes regular files only, so a subfolder among the shipped workflows would make
    // SetUp throw.
    for (const auto& e : fs::directory_iterator(fs::path(ORVANE_RESOURCES) / "workflows"))
      fs::copy_file(e.path(), app_dir / "workflows" / e.path().filename());
    fs::create_directories(app_dir / "tool_uploads");
    fs::create_directories(workflow_dir);

    // From here the order is fixed: each object is built from ones made before it, and
    // dereferencing a pointer that is still empty would crash.
    engine = testing_support::start_fake_engine(comfy_dir);
    client = testing_support::client_on(*engine);
    client->set_comfyui_root(comfy_dir);
    converter = std::make_unique<engine::WorkflowConverter>(*client);
    llm = std::make_unique<engine::LlmRunner>(*client);
    models = std::make_unique<production::AssetRunner>(*client, *converter, llm->fn(), store);
    runs = std::make_unique<ToolRuns>(*client);

    web.pages();
    web.app = web::build_web_app(web.options());
    // The port is chosen before the routes are built because it goes into their options as well as
    // into bind(). If it is taken in between, the ASSERT on bind() stops the test before its body
    // runs.
    web.port = testing_support::free_port();
    routes = std::make_unique<ToolRoutes>(services(), *runs, options(web.port));
    web.app->router().mount(routes->group());
    // Read once, here. A derived fixture has to assign extra_routes before it calls this SetUp;
    // setting it in a test body has no effect.
    if (extra_routes) extra_routes(web.app->router());
    web.server = std::make_unique<web::HttpServer>(web.app->router());
    ASSERT_EQ(web.server->bind("127.0.0.1", web.port), web.port);
    web.server->start();
  }

  void TearDown() override {
    // The server stops before the wait on the engine, so no new request can queue more work
    // meanwhile. TMPDIR is given back last, once both are done.
    web.server->stop();
    engine->wait_idle(std::chrono::seconds(10));
    if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  ToolServices services() {
    return ToolServices{*client, *converter, store, catalogue, *models, *llm, engine_switch, videos};
  }

  // The engine start as the tests set it: up or down.
  struct EngineSwitch : engine::EngineStarter {
    // Atomic, so a test can flip it while a request is being served on another thread.
    std::atomic<bool> up{true};
    bool ensure_running(const StatusFn&) override { return up.load(); }
  };
  // Static because the initializer of videos calls it while the fixture is still being
  // constructed, before SetUp. It may not rely on other members.
  static production::VideoExportSettings join_settings(const fs::path& clips) {
    production::VideoExportSettings v;
    v.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
      platform::RunResult r = platform::run(argv, timeout, true);
      return production::ProcessOutcome{r.exit_code, r.timed_out, std::move(r.output)};
    };
    v.media_roots = {clips};
    return v;
  }

  // The port comes in as an argument since it is known only once SetUp has picked one.
  ToolRunOptions options(int web_port) {
    ToolRunOptions o;
    o.app_dir = app_dir;
    o.assets_dir = app_dir / "assets";
    o.comfyui_root = comfy_dir;
    o.web_host = "127.0.0.1";
    o.web_port = web_port;
    o.access_token = webtest::kToken;
    o.export_dir = folder.path / "exports";
    o.poll_interval = 0.05;
    o.presence_interval = 0.3;
    o.free_timeout = 5;
    o.download_timeout = 30;
    return o;
  }

  // One run over HTTP, read to its end.
  std::vector<Json> stream(const std::string& tool, const Json& body, const std::string& route = "run_stream") {
    // A JSON string is sent as its raw text, without quotes, so a test can post a malformed body:
    // Json("{oops") goes out as {oops. Other values are serialized.
    webtest::RawReply r = post("/api/tools/" + tool + "/" + route, body.is_string() ? body.get<std::string>() : body.dump());
    // Kept in members because only the messages are returned; the next stream() call overwrites
    // them.
    last_status = r.status;
    last_content_type = r.header("content-type");
    return parse_events(r.body);
  }
  webtest::RawReply post(const std::string& path, const std::string& body) {
    webtest::Conn c(web.port);
    // "Connection: close" asks the server to hang up after its reply, which lets the reader take
    // everything up to the end. Content-Length counts bytes, so UTF-8 text needs no special care.
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Access-Token: " +
                      webtest::kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    c.send_all(req);
    return webtest::parse_reply(c.read_all(180000));
  }

  // A small image as PNG bytes, made by the image module.
  static std::string png_bytes(uint8_t shade = 90) {
    Image image;
    image.width = 4;
    image.height = 3;
    image.channels = 3;
    // The buffer must hold width x height x channels bytes, here 4 x 3 x 3 = 36; change the sizes
    // above and this count together.
    image.pixels.assign(4 * 3 * 3, shade);
    return ImageOps().encode_png(image);
  }
  // An uploaded image in tool_uploads (whatever its name, PNG content).
  std::string upload_image(const std::string& name) {
    const fs::path p = app_dir / "tool_uploads" / name;
    webtest::write(p, png_bytes());
    return path_str(p);
  }
  // An H.264 clip of `seconds` at 8 fps, 64x48, optionally with a sine tone.
  std::string make_clip(const fs::path& p, double seconds, bool audio = false) {
    fs::create_directories(p.parent_path());
    // The frame count follows from the rate: 2 seconds at 8 fps give 16 frames.
    std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=64x48:rate=8:duration=" + std::to_string(seconds)};
    // ffmpeg applies options to the file that follows them, so this second input has to come
    // before the codec options, and the output path goes last.
    if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)});
    argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    if (audio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
    argv.push_back(p.string());
    auto r = platform::run(argv, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return path_str(p);
  }
  // A small editor workflow stored in ComfyUI's workflow folder under a tool's file name.
  void put_workflow(const std::string& file, const Json& wf) {
    webtest::write(workflow_dir / path_from(file), wf.dump());
  }
  // LoadImage -> the output node (SaveImage with a prefix, or PreviewImage).
  static Json load_and(const std::string& out_class, const std::string& prefix = "ComfyUI") {
    Json load = {{"id", 1}, {"type", "LoadImage"}, {"mode", 0}, {"inputs", Json::array()},
                 {"outputs", Json::array({{{"name", "IMAGE"}, {"type", "IMAGE"}, {"links", {1}}},
                                          {{"name", "MASK"}, {"type", "MASK"}, {"links", Json::array()}}})},
                 {"widgets_values", {"example.png", "image"}}};
    // Only SaveImage receives the prefix, as its single widget value; with another class the
    // prefix is ignored and the list stays empty.
    Json out = {{"id", 2}, {"type", out_class}, {"mode", 0},
                {"inputs", Json::array({{{"name", "images"}, {"type", "IMAGE"}, {"link", 1}}})},
                {"outputs", Json::array()},
                {"widgets_values", out_class == "SaveImage" ? Json::array({prefix}) : Json::array()}};
    // The link reads: id 1, from node 1 output 0 to node 2 input 0, type IMAGE. The same id stands
    // in the loader's "links" and in the output node's "link", and all three must agree.
    return {{"nodes", {load, out}}, {"links", {{1, 1, 0, 2, 0, "IMAGE"}}}, {"groups", Json::array()}};
  }

  // Seconds of a clip, probed with ffmpeg.
  static double clip_seconds(const fs::path& p) {
    auto r = platform::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", p.string()},
                           std::chrono::seconds(30));
    // atof yields 0 for text that does not start with a number, so an unreadable clip shows up as
    // a wrong length and not as an exception.
    return std::atof(r.output.c_str());
  }
  static bool has_audio(const fs::path& p) {
    auto r = platform::run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of",
                            "csv=p=0", p.string()},
                           std::chrono::seconds(30));
    // ffprobe prints one index for each audio stream, so a single digit proves there is at least
    // one.
    return r.output.find_first_of("0123456789") != std::string::npos;
  }
  bool temp_is_empty() const {
    return fs::is_empty(tmp_dir);
  }

  // Declared first because the paths below are derived from it and members are initialized in
  // declaration order; for the same reason it is destroyed last.
  testing_support::TempFolder folder{"orvane_toolrun"};
  const fs::path app_dir = folder.path / "app";
  const fs::path comfy_dir = folder.path / "comfy";
  const fs::path workflow_dir = comfy_dir / "user" / "default" / "workflows";
  const fs::path tmp_dir = folder.path / "tmp";
  EngineSwitch engine_switch;
  // A shorthand for tests; it refers to engine_switch.up and so must stay declared after
  // engine_switch.
  std::atomic<bool>& engine_up = engine_switch.up;
  std::function<void(web::Router&)> extra_routes;
  int last_status = 0;
  std::string last_content_type;

  engine::WorkflowStore store{workflow_dir, app_dir};
  ToolCatalogue catalogue{comfy_dir, store};
  ProjectStore project_store{folder.path / "projects"};
  production::AssetLibrary library{folder.path / "projects", folder.path / "assets"};
  production::VideoConcatenator videos{library, project_store, join_settings(tmp_dir)};
  // Destruction runs upwards from the last member, so the routes go before the runs, runners,
  // converter and client they were built from, and the engine goes after them.
  std::unique_ptr<fake::FakeEngine> engine;
  std::unique_ptr<engine::ComfyUIClient> client;
  std::unique_ptr<engine::WorkflowConverter> converter;
  std::unique_ptr<engine::LlmRunner> llm;
  std::unique_ptr<production::AssetRunner> models;
  std::unique_ptr<ToolRuns> runs;
  webtest::WebApp web;
  std::unique_ptr<ToolRoutes> routes;

 private:
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

}  // namespace orvane::tools::testing
