// The built program itself, without a display: the start page opens through $BROWSER (handed
// a private page that forwards to it), the page is served with the token, SIGTERM ends it with code 0; the window toolkit stays out of
// the process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/regex.h"
#include "platform/process.h"
#include "base/url.h"
#include "test_util.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModuleName = "liborvane_window_gtk";

// A browser for the program in `dir` that writes the address it is handed to `out`.
void write_recording_browser(const fs::path& dir, const fs::path& out) {
  atomic_write(dir / "browser.sh", "#!/bin/sh\necho \"$1\" > \"" + out.string() + ".tmp\" && mv \"" +
                                       out.string() + ".tmp\" \"" + out.string() + "\"\n");
  fs::permissions(dir / "browser.sh", fs::perms::owner_all);
}

// The program copied into `dir`, started without a display: its browser `dir/browser.sh`, its
// private folder under `dir/run`, its output in console.out and console.err.
platform::Process spawn_headless(const fs::path& dir) {
  platform::SpawnOptions so;
  so.env = {{"BROWSER", (dir / "browser.sh").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
            {"XDG_RUNTIME_DIR", (dir / "run").string()}, {"HOME", dir.string()}};
  so.stdout_file = dir / "console.out";
  so.stderr_file = dir / "console.err";
  return platform::spawn({(dir / "orvane").string()}, so);
}

std::string console_of(const fs::path& dir) {
  return fs::exists(dir / "console.out") ? read_file(dir / "console.out") : std::string();
}

// Waits until the program says it serves until Ctrl+C, or ends; whether it said so.
bool serving(platform::Process& p, const fs::path& dir) {
  for (int i = 0; i < 600 && console_of(dir).find("按 Ctrl+C 结束") == std::string::npos && !p.poll(); ++i)
    std::this_thread::sleep_for(50ms);
  return console_of(dir).find("按 Ctrl+C 结束") != std::string::npos;
}

TEST(ProgramTest, HeadlessRunOpensTheStartPageThroughBrowserAndStopsOnSigterm) {
  std::error_code ec;
  const fs::path built = fs::read_symlink("/proc/self/exe", ec).parent_path() / "orvane";
  if (!fs::exists(built)) GTEST_SKIP() << "program not built";
  const fs::path dir = fs::temp_directory_path() / ("program_test_" + random_hex(8));
  fs::create_directories(dir / "run");
  fs::copy_file(built, dir / "orvane");
  fs::permissions(dir / "orvane", fs::perms::owner_all);
  const fs::path out = dir / "browser.out";
  write_recording_browser(dir, out);

  platform::Process p = spawn_headless(dir);
  for (int i = 0; i < 600 && !fs::exists(out) && !p.poll(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(out)) << "the browser was not started";
  std::string handed = read_file(out);
  while (!handed.empty() && (handed.back() == '\n' || handed.back() == '\r')) handed.pop_back();
  // the browser is handed the private page that forwards to the start address
  ASSERT_EQ(handed.rfind("file://", 0), 0u) << handed;
  EXPECT_EQ(handed.find("token="), std::string::npos) << handed;
  const std::string page = read_file(url_decode(handed.substr(7)));
  auto m = Regex(R"re(url=(http://[^"]+))re").search(page);
  ASSERT_TRUE(m) << page;
  const std::string url = m->group(1);
  auto parts = parse_http_url(url);
  ASSERT_TRUE(parts) << url;
  EXPECT_EQ(parts->host, "127.0.0.1");
  EXPECT_EQ(parts->target.rfind("/setup_wizard?token=", 0), 0u) << url;
  const std::string token = parts->target.substr(parts->target.find('=') + 1);
  EXPECT_EQ(token.size(), 32u);

  httplib::Client cli(parts->origin());
  auto with_token = cli.Get(parts->target.c_str());
  ASSERT_TRUE(with_token);
  EXPECT_NE(with_token->status, 403);
  // one version: the page's and the log's are the build's
  auto version = cli.Get(("/api/app_version?token=" + token).c_str());
  ASSERT_TRUE(version);
  EXPECT_NE(version->body.find(std::string("\"") + ORVANE_VERSION + "\""), std::string::npos) << version->body;
  auto without = cli.Get("/api/app_version");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 403);

  ::kill(p.pid(), SIGTERM);
  const auto code = p.wait(10000ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  const std::string steps = read_file(dir / "_main_steps.log");
  EXPECT_NE(steps.find("STEP 6: 启动窗口事件循环"), std::string::npos);
  EXPECT_EQ(steps.find(token), std::string::npos);
  bool token_in_log = false;
  for (const auto& e : fs::directory_iterator(dir / "logs"))
    token_in_log = token_in_log || read_file(e.path()).find(token) != std::string::npos;
  EXPECT_FALSE(token_in_log);

  // before the sequence: the window component check, then the configuration, then the report
  const std::string console = read_file(dir / "console.out");
  const size_t component = console.find("[client] ★ 窗口组件");
  const size_t config_line = console.find("[config] ");
  const size_t report = console.find("[client] ★ 启动诊断日志已写入: ");
  const size_t day_log = console.find(std::string("[client] ★ V") + ORVANE_VERSION + ": 全局日志系统已启动");
  ASSERT_NE(component, std::string::npos) << console;
  ASSERT_NE(report, std::string::npos) << console;
  ASSERT_NE(day_log, std::string::npos) << console;
  if (config_line != std::string::npos) {
    EXPECT_LT(component, config_line) << console;
  }
  EXPECT_LT(component, report);
  EXPECT_LT(report, day_log);
  fs::remove_all(dir);
}

// With the window and image modules beside it but no display, none of the toolkit's libraries
// is mapped, and nothing of OpenCV before an image is handled.
TEST(ProgramTest, HeadlessRunMapsNothingOfTheWindowToolkit) {
  std::error_code ec;
  const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (!fs::exists(build / "orvane")) GTEST_SKIP() << "program not built";
  const fs::path dir = fs::temp_directory_path() / ("program_test_" + random_hex(8));
  fs::create_directories(dir / "run");
  for (const char* f : {"orvane", "liborvane_window_gtk.so", "liborvane_image_cv.so"})
    if (fs::exists(build / f)) fs::copy_file(build / f, dir / f);
  const fs::path out = dir / "browser.out";
  write_recording_browser(dir, out);
  platform::SpawnOptions so;
  so.env = {{"BROWSER", (dir / "browser.sh").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
            {"XDG_RUNTIME_DIR", (dir / "run").string()}, {"HOME", dir.string()}};
  so.discard_output = true;
  platform::Process p = platform::spawn({(dir / "orvane").string()}, so);
  for (int i = 0; i < 600 && !fs::exists(out) && !p.poll(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(out)) << "the browser was not started";
  const std::string maps = read_file("/proc/" + std::to_string(p.pid()) + "/maps");
  EXPECT_NE(maps.find("libstdc++"), std::string::npos) << "the program's maps were read";
  for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", kModuleName, "libopencv",
                          "liborvane_image_cv"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  ::kill(p.pid(), SIGTERM);
  const auto code = p.wait(10000ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  fs::remove_all(dir);
}

// Writes cut off by the end of the last run leave temporaries in the program's folders and in
// the ComfyUI folder it copies into; the next start removes them and nothing else.
TEST(ProgramTest, TheStartRemovesTheTemporariesOfTheLastRun) {
  std::error_code ec;
  const fs::path built = fs::read_symlink("/proc/self/exe", ec).parent_path() / "orvane";
  if (!fs::exists(built)) GTEST_SKIP() << "program not built";
  testing_support::TempFolder tmp("start_sweep");
  const fs::path dir = tmp.path;
  fs::create_directories(dir / "run");
  fs::copy_file(built, dir / "orvane");
  fs::permissions(dir / "orvane", fs::perms::owner_all);
  atomic_write(dir / "browser.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "browser.sh", fs::perms::owner_all);
  const fs::path comfyui = dir / "ComfyUI";
  fs::create_directories(comfyui);
  atomic_write(comfyui / "main.py", "");
  atomic_write(dir / "settings.json", dumps(Json{{"comfyui_root", comfyui.string()}, {"comfyui_port", 1},
                                                 {"first_run_completed", true}}));
  std::vector<fs::path> left, kept;
  for (const fs::path& target :
       {dir / "assets" / "P" / "pipeline" / "scene_image" / "Aabc.png", dir / "projects" / "P" / "meta.json",
        dir / "tool_uploads" / "upload", dir / "cache" / "comfyui_view" / "m" / "output" / "a.png",
        comfyui / "input" / "canvas.png", comfyui / "user" / "default" / "workflows" / "w.json", dir / "settings.json"}) {
    const fs::path temp = write_temporary_path(target);
    fs::create_directories(temp.parent_path());
    atomic_write(temp, "cut off");
    left.push_back(temp);
    const fs::path other = target.parent_path() / ("." + target.filename().string() + ".keep");
    atomic_write(other, "not ours");
    kept.push_back(other);
  }

  platform::Process p = spawn_headless(dir);
  auto console = [&] { return console_of(dir); };
  ASSERT_TRUE(serving(p, dir)) << console();
  ::kill(p.pid(), SIGTERM);
  ASSERT_TRUE(p.wait(15000ms).has_value());
  for (const auto& f : left) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

#ifdef ORVANE_FAKE_ENGINE
bool port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Ctrl+C on the program without a display: the stand-in the user started by hand on the engine
// port of the settings (its root's path says "comfyui") keeps running and the terminal says
// so; a ComfyUI-looking engine on 8188, which the settings do not name, is not touched.
TEST(ProgramTest, HeadlessEndLeavesTheEnginesItDidNotStart) {
  std::error_code ec;
  const fs::path built = fs::read_symlink("/proc/self/exe", ec).parent_path() / "orvane";
  if (!fs::exists(built)) GTEST_SKIP() << "program not built";
  testing_support::TempFolder tmp("headless_end");
  const fs::path dir = tmp.path;
  fs::create_directories(dir / "run");
  fs::copy_file(built, dir / "orvane");
  fs::permissions(dir / "orvane", fs::perms::owner_all);
  const fs::path out = dir / "browser.out";
  write_recording_browser(dir, out);

  const int port = testing_support::free_port();
  const fs::path root = dir / "orvane-comfyui";
  atomic_write(dir / "settings.json", dumps(Json{{"comfyui_root", root.string()}, {"comfyui_port", port},
                                                 {"first_run_completed", true}}));
  auto listening = [](int p) {
    for (int i = 0; i < 500 && platform::pids_listening_on(p).empty(); ++i) std::this_thread::sleep_for(10ms);
    return !platform::pids_listening_on(p).empty();
  };
  platform::SpawnOptions quiet;
  quiet.discard_output = true;
  quiet.cwd = dir;
  platform::Process engine =
      platform::spawn({ORVANE_FAKE_ENGINE, "--port", std::to_string(port), "--root", root.string()}, quiet);
  ASSERT_TRUE(listening(port));
  // 8188 only when this machine has it free
  std::optional<platform::Process> on_8188;
  if (port_is_free(8188)) {
    const fs::path other = dir / "comfyui-8188";
    fs::create_directories(other);
    platform::SpawnOptions there = quiet;
    there.cwd = other;
    on_8188 = platform::spawn({ORVANE_FAKE_ENGINE, "main.py", "--port", "8188", "--root", other.string()}, there);
    if (!listening(8188)) on_8188.reset();
  }

  platform::Process p = spawn_headless(dir);
  auto console = [&] { return console_of(dir); };
  ASSERT_TRUE(serving(p, dir)) << console();

  ::kill(p.pid(), SIGINT);
  const auto code = p.wait(15000ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(engine.poll().has_value()) << console();
  EXPECT_NE(console().find("[client] 端口 " + std::to_string(port) + " 上的进程 (PID=" + std::to_string(engine.pid()) +
                           ", Name=fake_engine) 不是本程序启动的，保留运行"),
            std::string::npos)
      << console();
  if (on_8188) {
    EXPECT_FALSE(on_8188->poll().has_value()) << console();
  }
  for (platform::Process* e : {&engine, on_8188 ? &*on_8188 : nullptr}) {
    if (!e) continue;
    e->kill();
    e->wait(5000ms);
  }
}
#endif

}  // namespace
}  // namespace orvane
