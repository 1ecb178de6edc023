// The built program in a folder of its own: what the setup wizard saves reaches the running
// program at once (workflow sync, self-check, the launcher), and the sync status compares what
// the sync copied.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "base/fs.h"
#include "base/regex.h"
#include "base/url.h"
#include "platform/process.h"
#include "test_util.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing_support::TempFolder;

// Runs a copy of the built program in a temporary folder and talks to it over HTTP, to check that
// saved settings take effect without a restart. SetUp starts the program with a script as its
// browser, waits for the page the script is handed, and reads the origin and token from it; call()
// depends on both. The test then asks the same routes before and after the wizard saves, and
// TearDown ends the process.
class LiveSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // The program is looked for beside the test's own executable; the test is skipped when it has
    // not been built.
    const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (!fs::exists(build / "orvane")) GTEST_SKIP() << "program not built";
    app_ = tmp_.path / "app";
    fs::create_directories(app_);
    fs::create_directories(tmp_.path / "run");
    fs::copy_file(build / "orvane", app_ / "orvane");
    fs::copy(fs::path(ORVANE_RESOURCES) / "workflows", app_ / "workflows", fs::copy_options::recursive);
    fs::copy_file(fs::path(ORVANE_RESOURCES) / "workflow_registry.json", app_ / "workflow_registry.json");
    const fs::path out = tmp_.path / "browser.out";
    // The script writes to a .tmp name and then renames it, so once browser.out exists it is
    // complete and the wait below cannot read half an address.
    atomic_write(tmp_.path / "browser.sh", "#!/bin/sh\necho \"$1\" > \"" + out.string() + ".tmp\" && mv \"" +
                                              out.string() + ".tmp\" \"" + out.string() + "\"\n");
    fs::permissions(tmp_.path / "browser.sh", fs::perms::owner_all);
    platform::SpawnOptions so;
    so.env = {{"BROWSER", (tmp_.path / "browser.sh").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
              {"XDG_RUNTIME_DIR", (tmp_.path / "run").string()}, {"HOME", tmp_.path.string()}};
    so.discard_output = true;
    program_ = platform::spawn({(app_ / "orvane").string()}, so);
    // Waits up to 600 times 50 ms, about 30 seconds, and stops early if the program ends.
    for (int i = 0; i < 600 && !fs::exists(out) && !program_.poll(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(out)) << "the browser was not started";
    std::string handed = read_file(out);
    while (!handed.empty() && (handed.back() == '\n' || handed.back() == '\r')) handed.pop_back();
    // the browser is handed a private page that forwards to the start address
    ASSERT_EQ(handed.rfind("file://", 0), 0u) << handed;
    const std::string page = read_file(url_decode(handed.substr(7)));
    const auto m = Regex(R"re(url=(http://[^"]+))re").search(page);
    ASSERT_TRUE(m) << handed;
    const std::string url = m->group(1);
    auto parts = parse_http_url(url);
    ASSERT_TRUE(parts) << url;
    origin_ = parts->origin();
    // The 6 is the length of "token=". The token runs to the end of the target, so "/x?token=abc"
    // gives "abc"; a parameter after it would be taken in too.
    token_ = parts->target.substr(parts->target.find("token=") + 6);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no process may have been started.
    if (!program_.valid()) return;
    ::kill(program_.pid(), SIGTERM);
    if (!program_.wait(10000ms)) program_.kill();
  }

  Json call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    // The HTTP status is not looked at: an error reply is parsed like any other, and the tests
    // judge by its JSON. No answer at all is recorded as a failure and gives null.
    httplib::Client cli(origin_);
    cli.set_read_timeout(60, 0);
    httplib::Headers h = {{"X-Access-Token", token_}};
    auto r = method == "GET" ? cli.Get(path.c_str(), h) : cli.Post(path.c_str(), h, body.dump(), "application/json");
    if (!r) {
      ADD_FAILURE() << path << ": no answer";
      return nullptr;
    }
    return parse_json(r->body);
  }
  // A missing key or a value that is not a string gives "", so a comparison fails with a readable
  // message instead of throwing.
  static std::string text(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  }

  TempFolder tmp_{"live_settings"};
  fs::path app_;
  platform::Process program_;
  std::string origin_, token_;
};

TEST_F(LiveSettings, WizardSettingsReachTheRunningProgram) {
  // before: nothing configured, and the messages say what is missing
  Json sync = call("POST", "/api/workflow_sync/run");
  EXPECT_EQ(text(sync, "summary"), "ComfyUI 未配置，跳过同步") << sync;
  EXPECT_NE(text(call("GET", "/api/workflow_selfcheck"), "summary").find("尚未设置 ComfyUI 根目录"), std::string::npos);
  EXPECT_EQ(text(call("POST", "/api/launch_huishi"), "message"), "未设置绘世启动器路径（可在设置向导中填写）");

  // the wizard saves a root and a launcher path and completes
  const fs::path root = tmp_.path / "ComfyUI";
  for (const char* d : {"custom_nodes", "models", "user/default/workflows"}) fs::create_directories(root / d);
  atomic_write(root / "main.py", "");
  // This file is never created. The launcher message can thus change from "path not set" to "does
  // not exist", which proves that the saved path arrived without launching anything.
  const fs::path launcher = tmp_.path / "绘世启动器.exe";
  Json saved = call("POST", "/api/setup_wizard/save",
                    Json{{"comfyui_root", root.string()}, {"huishi_launcher", launcher.string()}});
  ASSERT_EQ(saved["ok"], true) << saved;
  ASSERT_EQ(call("POST", "/api/setup_wizard/complete")["ok"], true);

  // after, without a restart
  size_t shipped = 0;
  // Counts the .json files with the reserved name prefix, the set the sync is expected to copy;
  // each true comparison adds 1.
  for (const auto& e : fs::directory_iterator(app_ / "workflows"))
    shipped += e.path().filename().string().rfind("【软件专用】", 0) == 0 && e.path().extension() == ".json";
  ASSERT_GT(shipped, 0u);
  sync = call("POST", "/api/workflow_sync/run");
  EXPECT_EQ(sync["ok"], true) << sync;
  EXPECT_EQ(sync["synced"].size(), shipped) << sync;
  // The target folder was created empty, so its number of entries must equal the number copied.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(root / "user/default/workflows"),
                                              fs::directory_iterator())),
            shipped);
  const Json status = call("GET", "/api/workflow_sync/status");
  // Nothing left to sync and equal counts show that the status looks at the same set of files as
  // the sync did.
  EXPECT_EQ(status["needs_sync"], Json::array()) << status;
  EXPECT_EQ(status["source_count"], status["target_count"]) << status;
  // named inside the engine's folder
  EXPECT_EQ(text(status, "target_dir"), "user/default/workflows");
  const Json check = call("GET", "/api/workflow_selfcheck");
  EXPECT_EQ(text(check, "summary").find("尚未设置"), std::string::npos) << check;
  EXPECT_EQ(check["workflows_in_dir"].size(), shipped) << check;
  EXPECT_EQ(text(call("POST", "/api/launch_huishi"), "message"), "绘世启动器不存在: " + launcher.string());
}

}  // namespace
}  // namespace orvane
