/*
 * Runs the desktop program's start-up, window handling, shutdown and downloads inside the test
 * process, with its outside effects replaced by callbacks in a shell environment. A test adjusts
 * that environment, then runs the main function; a fake window plays a script in place of an event
 * loop, and the exit callback throws an exception that carries the exit code back to the test.
 * Results are read from the recorded callbacks, the step file and the day log. Later fixtures
 * build on the first one to drive the window bridge directly, with real child processes holding
 * the engine port and a local HTTP server supplying files. Addresses must be derived again
 * whenever a test changes the web port.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/regex.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "shell/day_log.h"
#include "shell/desktop_shell.h"
#include "base/url.h"
#include "shell/window_api.h"
#include "log_capture.h"
#include "test_util.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;

using testing_support::free_port;
using testing_support::LogCapture;

// A window that runs a script of its own instead of a loop; events are raised on the
// calling thread.
class FakeWindow : public platform::Window {
 public:
  FakeWindow(platform::WindowOptions o, platform::BridgeHandler b) : opts(std::move(o)), bridge(std::move(b)) {}
  void subscribe(platform::WindowEvent e, std::function<void()> h) override { handlers[e].push_back(std::move(h)); }
  void raise(platform::WindowEvent e) {
    // Iterates over a copy, so a handler that subscribes another one while running cannot
    // invalidate the loop.
    auto hs = handlers[e];
    for (auto& h : hs) h();
  }
  void evaluate_js(const std::string& s) override {
    std::lock_guard<std::mutex> lock(mu);
    scripts.push_back(s);
  }
  void minimize() override { ++minimized; }
  void maximize() override {
    ++maximized;
    // With auto_events off, a maximize request is counted but never confirmed by an event, which
    // lets a test look at the time between the two.
    if (auto_events) raise(platform::WindowEvent::Maximized);
  }
  void restore() override {
    ++restored;
    if (auto_events) raise(platform::WindowEvent::Restored);
  }
  bool set_icon(const std::filesystem::path& p) override {
    icon = p;
    return true;
  }
  // Fails on the first call and succeeds from the second on, so a caller has to retry.
  bool apply_frame_styles() override { return ++frame_calls > 1; }
  // Returning from the script stands for the event loop ending; a ProcessExit thrown in a handler
  // passes straight through here to the test.
  void run() override {
    if (script) script(*this);
  }
  bool is_window() const override { return own_window; }

  bool own_window = true;  // false: the default browser stands in for a window
  platform::WindowOptions opts;
  platform::BridgeHandler bridge;
  std::map<platform::WindowEvent, std::vector<std::function<void()>>> handlers;
  std::function<void(FakeWindow&)> script;
  std::mutex mu;
  std::vector<std::string> scripts;
  std::filesystem::path icon;
  bool auto_events = false;
  int minimized = 0, maximized = 0, restored = 0, frame_calls = 0;
};

// Builds a complete environment in a temporary folder. Tests change env_ and the fields below
// before calling run(), then inspect what the callbacks recorded.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // run_main changes the working directory to the application folder, so the old one is kept for
    // TearDown.
    cwd_ = std::filesystem::current_path();
    fs::create_directories(dir_ / "static");
    env_.APP_DIR = dir_;
    env_.WEB_HOST = "127.0.0.1";
    // Free ports let the tests run beside other programs, and keep the engine port apart from the
    // web port.
    env_.WEB_PORT = free_port();
    env_.ACCESS_TOKEN = random_hex(16);
    env_.DOWNLOAD_PAGE_URL = "https://example.invalid/download";
    env_.lock_file = dir_ / "instance.lock";
    env_.downloads_dir = dir_ / "Downloads";
    engine_port_ = free_port();
    settings_["comfyui_port"] = engine_port_;
    env_.web_wait_timeout = 5;
    // Derives the web addresses from the host, port and token set above; a test that changes
    // WEB_PORT must call it again.
    env_.finish();
    env_.load_web_app = [this] { ++loads_; };
    // the program serves on a thread of its own that it never joins: the fixture waits for
    // it to leave the server before the server and the environment go away
    env_.serve_web_app = [this](const std::string& host, int port, const std::function<void()>&) {
      {
        // Counted before listening starts, so stop_server() knows that a thread is inside or about
        // to enter the server.
        std::lock_guard<std::mutex> lock(serve_mu_);
        ++serving_;
      }
      server_.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
      server_.listen(host, port);
      // The count drops under the lock and the waiter is woken, after which this thread no longer
      // touches the server.
      std::lock_guard<std::mutex> lock(serve_mu_);
      --serving_;
      serve_cv_.notify_all();
    };
    env_.is_first_run_completed = [this] { return first_run_done_; };
    // An unset key yields a null Json; the contains() check also keeps operator[] from inserting
    // the key.
    env_.get_setting = [this](const std::string& key) { return settings_.contains(key) ? settings_[key] : Json(); };
    env_.exit_choice = [this] { return exit_choice_; };
    // not owned: the fixture keeps the process
    env_.engine_process = [this] {
      // Aliasing an empty shared_ptr gives a non-null pointer without a control block, so dropping
      // it never deletes engine_. An invalid process is reported as null.
      return engine_.valid() ? std::shared_ptr<platform::Process>(std::shared_ptr<void>(), &engine_) : nullptr;
    };
    env_.create_window = [this](const platform::WindowOptions& o, platform::BridgeHandler b) {
      auto w = std::make_unique<FakeWindow>(o, std::move(b));
      // Script and window kind are copied at creation, so a test must set both before run().
      w->script = window_script_;
      w->own_window = own_window_;
      // window_ merely observes: ownership passes to the caller with the returned unique_ptr.
      window_ = w.get();
      return std::unique_ptr<platform::Window>(std::move(w));
    };
    env_.message_box = [this](const std::string& t, const std::string& m) { boxes_.push_back(t + "|" + m); };
    env_.open_url = [this](const std::string& u) { opened_.push_back(u); };
    env_.reveal_file = [this](const std::filesystem::path& f) {
      std::lock_guard<std::mutex> lock(revealed_mu_);
      revealed_.push_back(f);
    };
    // Throwing instead of exiting unwinds to the test, which can then check the exit code and go
    // on.
    env_.exit_process = [](int code) { throw ProcessExit{code}; };
  }
  // The tee goes first, so nothing writes to the log folder any more; the working directory is
  // restored before the temporary folder, a member, is destroyed.
  void TearDown() override {
    remove_tee();
    stop_server();
    std::filesystem::current_path(cwd_);
    if (engine_.valid()) {
      engine_.kill();
      engine_.wait(2000ms);
    }
  }

  // Stops the test's web server and waits until the program's serving thread has left it
  // (a stop that comes before the server listens is repeated).
  void stop_server() {
    // The lock is released while waiting, which the serving thread needs in order to lower
    // serving_. Each turn lasts at most 20 ms and then repeats the stop.
    std::unique_lock<std::mutex> lock(serve_mu_);
    while (true) {
      server_.stop();
      if (serving_ == 0) return;
      serve_cv_.wait_for(lock, 20ms);
    }
  }
  // Returns a copy taken under the lock, because a background download may still be adding
  // entries.
  std::vector<std::filesystem::path> revealed() {
    std::lock_guard<std::mutex> lock(revealed_mu_);
    return revealed_;
  }

  // Returns the exit code, or -1 if run_main came back without asking to exit. The flush makes the
  // log readable for the checks that follow.
  int run() {
    try {
      run_main(env_);
    } catch (const ProcessExit& e) {
      flush_output();
      return e.code;
    }
    return -1;
  }
  // Returns the step records without their times: "[00:00:00.000] STEP 6: earlier run" becomes
  // "STEP 6: earlier run". A line of another shape is kept with "BAD: " in front, so a comparison
  // fails visibly instead of skipping it.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    static const Regex rec(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] (STEP \d+: .*)$)");
    std::string all = fs::exists(dir_ / "_main_steps.log") ? read_file(dir_ / "_main_steps.log") : "";
    size_t start = 0;
    while (start < all.size()) {
      const size_t nl = all.find('\n', start);
      // Without a final newline nl is npos, and the oversized length simply takes the rest of the
      // text.
      const std::string line = all.substr(start, nl - start);
      auto m = rec.match(line);
      out.push_back(m ? m->group(1) : "BAD: " + line);
      start = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }
  // Flushes first, since captured output may not have reached the file yet.
  std::string day_log() {
    flush_output();
    return read_file(dir_ / "logs" / day_log_name(now_ts()));
  }

  std::filesystem::path cwd_;
  testing_support::TempFolder tmp_{"shell_test"};
  fs::path dir_ = tmp_.path;
  ShellEnv env_;
  httplib::Server server_;
  std::mutex serve_mu_;
  std::condition_variable serve_cv_;
  int serving_ = 0;
  int loads_ = 0;
  bool first_run_done_ = true;
  Json settings_ = Json::object();
  int engine_port_ = 0;
  // Empty means that no choice was made, which the shutdown tests treat like "stop".
  std::optional<std::string> exit_choice_;
  platform::Process engine_;
  FakeWindow* window_ = nullptr;
  bool own_window_ = true;
  // The default session shows the window and closes it at once, which makes the program exit with
  // 0.
  std::function<void(FakeWindow&)> window_script_ = [](FakeWindow& w) {
    w.raise(platform::WindowEvent::Shown);
    w.raise(platform::WindowEvent::Closing);
  };
  std::vector<std::string> boxes_, opened_;
  std::mutex revealed_mu_;
  std::vector<std::filesystem::path> revealed_;
};

TEST_F(ShellTest, StartUpRecordsEveryStepAndOpensTheMainPage) {
  // A record from an earlier run has to survive, so the step file must be appended to rather than
  // replaced.
  atomic_write(dir_ / "_main_steps.log", "[00:00:00.000] STEP 1: earlier run\n");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(loads_, 1);
  ASSERT_NE(window_, nullptr);
  EXPECT_EQ(window_->opts.url, env_.WEB_URL + "/?token=" + env_.ACCESS_TOKEN);
  EXPECT_EQ(window_->opts.title, "Orvane Atelier");
  EXPECT_EQ(window_->opts.width, 1440);
  EXPECT_EQ(window_->opts.height, 900);
  EXPECT_EQ(window_->opts.min_width, 1330);
  EXPECT_EQ(window_->opts.min_height, 720);
  EXPECT_TRUE(window_->opts.frameless);
  EXPECT_FALSE(window_->opts.easy_drag);
  // The whole list is compared, so order and number matter too. The address stands without its
  // query, which would carry the token.
  const std::vector<std::string> want = {
      "STEP 1: earlier run",
      "STEP 1: main() 开始执行",
      "STEP 1: OK: 单实例检查通过",
      "STEP 2: 工作目录设置完成: APP_DIR=" + dir_.string(),
      "STEP 4: 准备创建窗口",
      "STEP 5: 创建窗口: url=" + env_.WEB_URL + "/...",
      "STEP 5: 窗口创建成功",
      "STEP 5: 窗口事件绑定完成",
      "STEP 6: 启动窗口事件循环"};
  EXPECT_EQ(steps(), want);
  EXPECT_EQ(std::filesystem::current_path(), dir_);
  const std::string log = day_log();
  EXPECT_NE(log.find("✅ 后端已就绪"), std::string::npos);
  EXPECT_NE(log.find("[client] 已完成配置，加载主页面"), std::string::npos);
  EXPECT_NE(log.find("[client] 无法设置图标: "), std::string::npos);
  EXPECT_NE(log.find("[client] 窗口已关闭，强制退出进程..."), std::string::npos);
  // the token stays out of every log
  EXPECT_EQ(log.find(env_.ACCESS_TOKEN), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "_main_steps.log").find(env_.ACCESS_TOKEN), std::string::npos);
}

TEST_F(ShellTest, FirstRunIncompleteOpensTheSetupWizard) {
  first_run_done_ = false;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(window_->opts.url, env_.WEB_URL + "/setup_wizard?token=" + env_.ACCESS_TOKEN);
  EXPECT_NE(day_log().find("[client] 首次启动，加载配置向导"), std::string::npos);
  // Index 4 is the first STEP 5 record: two STEP 1 lines, STEP 2 and STEP 4 come before it.
  EXPECT_EQ(steps()[4], "STEP 5: 创建窗口: url=" + env_.WEB_URL + "/setup_wizard...");
}

// Without a display the browser stands in: the start log says so, not that a window was made.
TEST_F(ShellTest, WithoutAWindowTheStartLogSaysTheBrowserWasOpened) {
  own_window_ = false;
  EXPECT_EQ(run(), 0);
  const auto lines = steps();
  // Both counts are needed: the browser message must appear once and the success message not at
  // all.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "STEP 5: 窗口创建成功"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "STEP 5: 没有图形界面，未创建窗口，已改用默认浏览器打开"), 1);
}

// A lock that cannot be made is said plainly, and no passed check follows it.
TEST_F(ShellTest, ALockThatCannotBeMadeIsSaidAndNoCheckPasses) {
  const fs::path open_folder = dir_ / "open";
  fs::create_directories(open_folder);
  // A folder that anyone may write to is refused as a place for the lock, and that refusal is the
  // failure wanted here. The program still starts.
  fs::permissions(open_folder, fs::perms(0777));
  env_.lock_file = open_folder / "instance.lock";
  EXPECT_EQ(run(), 0);
  const auto lines = steps();
  EXPECT_EQ(lines[1], "STEP 1: WARN: 无法创建互斥锁，未做单实例检查");
  for (const auto& l : lines) EXPECT_EQ(l.find("检查通过"), std::string::npos) << l;
  EXPECT_NE(day_log().find("[client] 无法创建互斥锁（"), std::string::npos);
  EXPECT_EQ(day_log().find("单实例检查通过"), std::string::npos);
}

TEST_F(ShellTest, FirstRunQuestionThatFailsOpensTheMainPage) {
  // An error while asking is treated as a finished setup, so a broken settings store does not
  // force the user through the wizard.
  env_.is_first_run_completed = []() -> bool { throw std::runtime_error("settings broken"); };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(window_->opts.url, env_.WEB_URL_WITH_TOKEN);
  EXPECT_NE(day_log().find("[client] 检查首次配置状态失败，加载主页面: settings broken"), std::string::npos);
}

TEST_F(ShellTest, SecondInstanceAppendsItsRecordsStartsNoServerAndEndsWithZero) {
  // Held by the test until it ends, so the program finds the lock taken even though both run in
  // one process.
  platform::InstanceLock first;
  ASSERT_EQ(platform::acquire_instance_lock(env_.lock_file, first), platform::LockResult::Acquired);
  atomic_write(dir_ / "_main_steps.log", "[00:00:00.000] STEP 6: earlier run\n");
  EXPECT_EQ(run(), 0);
  // The lock check has to come before loading the web application, opening the port or creating a
  // window.
  EXPECT_EQ(loads_, 0);
  EXPECT_EQ(window_, nullptr);
  EXPECT_FALSE(is_port_open(env_.WEB_HOST, env_.WEB_PORT));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Orvane Atelier|Orvane Atelier已在运行中！\n\n请先关闭已打开的软件窗口，再重新启动。");
  EXPECT_EQ(steps(), (std::vector<std::string>{"STEP 6: earlier run", "STEP 1: main() 开始执行",
                                               "STEP 1: FAIL: 互斥锁冲突，已有实例运行"}));
  EXPECT_NE(day_log().find("[client] 已有实例在运行，退出..."), std::string::npos);
}

TEST_F(ShellTest, LockIsHeldForTheProcess) {
  EXPECT_EQ(run(), 0);
  // The exit exception has already unwound run_main by now, so the lock must belong to something
  // that outlives that call.
  platform::InstanceLock again;
  EXPECT_EQ(platform::acquire_instance_lock(env_.lock_file, again), platform::LockResult::AlreadyHeld);
}

TEST_F(ShellTest, ServerAlreadyAnsweringIsUsedAsItIs) {
  httplib::Server other;
  other.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
  // Binding before the thread starts reserves the port, so the program cannot start its own server
  // there first.
  ASSERT_TRUE(other.bind_to_port(env_.WEB_HOST, env_.WEB_PORT));
  std::thread t([&] { other.listen_after_bind(); });
  EXPECT_EQ(run(), 0);
  other.stop();
  t.join();
  // Zero loads show that the program connected to the running server instead of loading its own
  // application.
  EXPECT_EQ(loads_, 0);
  EXPECT_NE(day_log().find("✅ 检测到后端已运行，直接连接"), std::string::npos);
}

TEST_F(ShellTest, WebAppThatFailsToLoadEndsWithOneAndNoWindow) {
  env_.load_web_app = [] { throw std::runtime_error("load failed"); };
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(window_, nullptr);
  EXPECT_NE(day_log().find("load failed"), std::string::npos);
}

TEST_F(ShellTest, ServerThatNeverAnswersStillOpensTheWindow) {
  // The exception is raised on the serving thread; it must be caught and logged there, since an
  // exception leaving a std::thread ends the process.
  env_.serve_web_app = [](const std::string&, int, const std::function<void()>&) {
    throw std::runtime_error("cannot bind");
  };
  // Nothing will ever answer, so the shorter wait keeps the test quick.
  env_.web_wait_timeout = 1;
  EXPECT_EQ(run(), 0);
  ASSERT_NE(window_, nullptr);
  const std::string log = day_log();
  EXPECT_NE(log.find("⚠️ 后端启动超时，仍尝试打开窗口"), std::string::npos);
  EXPECT_NE(log.find("cannot bind"), std::string::npos);
}

TEST_F(ShellTest, WindowLoopThatReturnsEndsWithZero) {
  // No Closing event is raised, so the exit comes from the code after the event loop and not from
  // the closing handler.
  window_script_ = [](FakeWindow&) {};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(steps().back(), "STEP 6: 窗口事件循环已返回");
}

TEST_F(ShellTest, CloudModeConnectsInTheBackgroundOnly) {
  // Atomic because the connection runs on a background thread while the window script polls the
  // counter.
  std::atomic<int> connects{0};
  env_.connect_cloud = [&] {
    ++connects;
    return std::pair<bool, std::string>(false, "未配置云端地址");
  };
  // The first run has no engine_mode setting, so no connection may be tried.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(day_log().find("[V2.4]"), std::string::npos);
  remove_tee();
  window_script_ = [&](FakeWindow& w) {
    // Waits up to 200 × 10 ms = 2 s for the attempt. The 50 ms after it give the background thread
    // time to log the failure before the exit.
    for (int i = 0; i < 200 && connects == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    w.raise(platform::WindowEvent::Closing);
  };
  settings_["engine_mode"] = "cloud";
  // The first run's lock is still held by this process, so a second run with the same file would
  // stop as a second instance.
  env_.lock_file = dir_ / "instance2.lock";
  // The old server must be left before the port changes; finish() then rebuilds the addresses for
  // the new port.
  stop_server();
  env_.WEB_PORT = free_port();
  env_.finish();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(connects, 1);
  const std::string log = day_log();
  EXPECT_NE(log.find("[V2.4] 云端模式：后台自动连接SSH隧道中…"), std::string::npos);
  EXPECT_NE(log.find("[V2.4] 云端模式：启动自动连接隧道 失败: 未配置云端地址"), std::string::npos);
}

TEST_F(ShellTest, ShownEventSetsTheIcon) {
  // The file must exist before the run, because the icon is set while the Shown event is handled.
  atomic_write(dir_ / "static" / "app_icon.ico", "icon");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(window_->icon, dir_ / "static" / "app_icon.ico");
}

// The page's calls reach the bridge; the state follows the window's events.
TEST_F(ShellTest, BridgeCallsFromThePage) {
  window_script_ = [](FakeWindow& w) {
    // With events on, maximize() raises Maximized at once, and that event is what turns the
    // reported state to true.
    w.auto_events = true;
    EXPECT_EQ(w.bridge("is_maximized", Json::array()), false);
    w.bridge("toggle_maximize", Json::array());
    EXPECT_EQ(w.bridge("is_maximized", Json::array()), true);
    // An unknown method name must raise an error rather than be ignored.
    EXPECT_THROW(w.bridge("no_such_method", Json::array()), std::exception);
    // Ends the script: the ProcessExit thrown inside the bridge call travels through the window
    // loop to run().
    w.bridge("close_window", Json::array());
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(window_->maximized, 1);
  ASSERT_FALSE(window_->scripts.empty());
  // The script tests that the page defines the callback before calling it, so a page without one
  // causes no script error.
  EXPECT_EQ(window_->scripts[0], "window._onWindowMaximized && window._onWindowMaximized();");
  EXPECT_NE(day_log().find("[client] close_window 触发，强制退出进程..."), std::string::npos);
}

// ---------------------------------------------------------------- window control

class WindowApiTest : public ShellTest {
 protected:
  // The window is deliberately not attached; tests that need it call set_window(). The API sees
  // later changes to env_, which the shutdown and download tests rely on.
  void SetUp() override {
    ShellTest::SetUp();
    window_ptr_ = std::make_unique<FakeWindow>(platform::WindowOptions{}, nullptr);
    api_ = std::make_unique<WindowApi>(env_);
  }
  std::unique_ptr<FakeWindow> window_ptr_;
  std::unique_ptr<WindowApi> api_;
};

TEST_F(WindowApiTest, BeforeAWindowNothingHappens) {
  api_->minimize();
  EXPECT_FALSE(api_->toggle_maximize());
  EXPECT_FALSE(api_->is_maximized());
  EXPECT_EQ(window_ptr_->maximized, 0);
}

TEST_F(WindowApiTest, SecondToggleWithinTheQuietPeriodIsIgnored) {
  api_->set_window(window_ptr_.get());
  // The return value is the state known at the call. No event has come yet, so it is still false
  // after maximize was requested.
  EXPECT_FALSE(api_->toggle_maximize());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(api_->toggle_maximize());
  EXPECT_EQ(window_ptr_->maximized, 1);
  // an event closes the quiet period: the next request is carried out
  window_ptr_->raise(platform::WindowEvent::Maximized);
  // Returns true, yet asks for a restore: the state changes with the window's event, not with the
  // request.
  EXPECT_TRUE(api_->toggle_maximize());
  EXPECT_EQ(window_ptr_->restored, 1);
  // Here no event arrives, and time alone ends the quiet period: 50 ms was still inside it, 120 ms
  // is past it. The state is still maximized, so a second restore is sent.
  std::this_thread::sleep_for(120ms);
  api_->toggle_maximize();
  EXPECT_EQ(window_ptr_->restored, 2);
}

TEST_F(WindowApiTest, EventsInTheirStateAlreadyRunNoCallback) {
  api_->set_window(window_ptr_.get());
  // A window starts out restored, so this first event changes nothing and runs no script. Of the
  // four events, two change the state.
  window_ptr_->raise(platform::WindowEvent::Restored);
  window_ptr_->raise(platform::WindowEvent::Maximized);
  window_ptr_->raise(platform::WindowEvent::Maximized);
  window_ptr_->raise(platform::WindowEvent::Restored);
  EXPECT_EQ(window_ptr_->scripts,
            (std::vector<std::string>{"window._onWindowMaximized && window._onWindowMaximized();",
                                      "window._onWindowRestored && window._onWindowRestored();"}));
}

TEST_F(WindowApiTest, FrameStylesAreTriedAtEveryLoadUntilTheySucceed) {
  api_->set_window(window_ptr_.get());
  for (int i = 0; i < 4; ++i) window_ptr_->raise(platform::WindowEvent::Loaded);
  // The first load fails, the second succeeds, and the last two must not try again.
  EXPECT_EQ(window_ptr_->frame_calls, 2);
}

// ---------------------------------------------------------------- shutdown

TEST_F(WindowApiTest, KeepLeavesTheEngineRunning) {
  engine_ = platform::spawn({"sleep", "30"});
  // "keep" still ends the program, but the engine has to survive it.
  exit_choice_ = "keep";
  EXPECT_THROW(api_->close_window(), ProcessExit);
  EXPECT_TRUE(platform::process_alive(engine_.pid()));
}

TEST_F(WindowApiTest, CloseStopsTheEngineEvenWhenItIgnoresTermination) {
  // Ignoring TERM means that a polite request is not enough, so the shutdown has to go on to a
  // forced kill.
  engine_ = platform::spawn({"sh", "-c", "trap '' TERM; while true; do sleep 0.1; done"});
  // Gives the shell time to install its trap; a signal sent earlier would end it the easy way.
  std::this_thread::sleep_for(100ms);
  const int pid = engine_.pid();
  // Having made no choice and choosing "stop" must both end the engine.
  for (auto choice : {std::optional<std::string>(), std::optional<std::string>("stop")}) {
    exit_choice_ = choice;
    try {
      api_->close_window();
      FAIL() << "close_window returned";
    } catch (const ProcessExit& e) {
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_FALSE(engine_.poll() == std::nullopt) << pid;
    // Supplies a new engine for the next round; the one left after the last round is killed in
    // TearDown.
    engine_ = platform::spawn({"sleep", "30"});
  }
}

TEST_F(WindowApiTest, ChoiceThatCannotBeReadCountsAsStop) {
  // A failure to read the choice must not leave the engine running by accident.
  env_.exit_choice = []() -> std::optional<std::string> { throw std::runtime_error("no app"); };
  EXPECT_TRUE(engine_to_be_stopped(env_));
  exit_choice_ = "keep";
  env_.exit_choice = [this] { return exit_choice_; };
  EXPECT_FALSE(engine_to_be_stopped(env_));
}

// A stranger on the engine port: a python3 that listens on it, started through a shell that
// exits at once (so no descendant of ours), from `cwd` with the given arguments after the
// interpreter; `script` (a path, or empty for -c) holds the listening code.
class PortHolderTest : public WindowApiTest {
 protected:
  // SO_REUSEADDR lets successive cases bind the same port without delay, and the 30 s sleep ends a
  // forgotten process by itself.
  std::string listen_code() const {
    return "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('127.0.0.1'," + std::to_string(engine_port_) + "))\ns.listen()\ntime.sleep(30)\n";
  }
  // Polls for up to 300 × 10 ms = 3 s. The result may be empty, so callers must check it.
  std::vector<int> wait_listening() {
    for (int i = 0; i < 300 && platform::pids_listening_on(engine_port_).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    return platform::pids_listening_on(engine_port_);
  }
  // A folder with the listening code as its main.py (and comfy/ when asked).
  fs::path folder(const std::string& name, bool with_comfy) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    testing_support::spit(d / "main.py", listen_code());
    if (with_comfy) fs::create_directories(d / "comfy");
    return d;
  }
  int stranger(const fs::path& cwd, std::vector<std::string> args) {
    // With sh -c the first argument becomes $0, here the folder, and the rest become "$@". The
    // shell puts python3 in the background and exits, which cuts the parent link to the test; the
    // redirection keeps python3 off the shell's output streams.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" || exit 1; python3 \"$@\" >/dev/null 2>&1 &",
                                     cwd.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::run(argv, 5000ms);
    auto holders = wait_listening();
    EXPECT_EQ(holders.size(), 1u);
    // Returns -1 when nothing came to listen; callers check for a positive pid before using it.
    if (holders.empty()) return -1;
    EXPECT_FALSE(platform::is_our_descendant(holders[0]));
    strays_.push_back(holders[0]);
    return holders[0];
  }
  void end(int pid) {
    ::kill(pid, SIGKILL);
    // Waits for the process to disappear and then for the port to be free, since the next case
    // binds the same port.
    for (int i = 0; i < 300 && platform::process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 300 && !platform::pids_listening_on(engine_port_).empty(); ++i)
      std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    // Strays are not descendants of the test and are not engine_, so the base fixture would leave
    // them running.
    for (int pid : strays_) ::kill(pid, SIGKILL);
    WindowApiTest::TearDown();
  }
  std::vector<int> strays_;
};

// The window's clean-up on the engine port of the settings: ours and this user's ComfyUI are
// ended, anything else is only reported.
TEST_F(PortHolderTest, PortHoldersOnlyOursOrComfyUIAreEnded) {
  const fs::path comfyui = folder("ComfyUI", true);
  const fs::path configured = folder("engine", false);
  // Has the right word in its name but no comfy/ folder, so a check based on the path text alone
  // would wrongly end it.
  const fs::path look_alike = folder("orvane-comfyui", false);
  // Each row starts one process and says whether the clean-up may end it. The same folder and
  // command appear twice with opposite results: main.py in "engine" is ended only while
  // comfyui_root names that folder.
  struct Case {
    const char* what;
    fs::path cwd;
    std::vector<std::string> args;
    Json root;  // the setting comfyui_root
    bool ended;
  } cases[] = {
      {"code on the command line", dir_, {"-c", listen_code()}, nullptr, false},
      {"code with a ComfyUI path after it", dir_, {"-c", listen_code(), (comfyui / "main.py").string()}, nullptr, false},
      {"main.py of a ComfyUI folder", comfyui, {"main.py"}, nullptr, true},
      {"its absolute main.py, with interpreter options", dir_, {"-u", "-s", (comfyui / "main.py").string()}, nullptr, true},
      {"main.py of the configured root", configured, {"main.py"}, configured.string(), true},
      {"main.py of a folder that is neither", configured, {"main.py"}, nullptr, false},
      {"a folder whose name says comfyui", dir_, {(look_alike / "main.py").string()}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set on each turn, so a root from the previous row does not carry over; nullptr becomes a
    // null setting.
    settings_["comfyui_root"] = c.root;
    const int pid = stranger(c.cwd, c.args);
    ASSERT_GT(pid, 0);
    LogCapture log;
    kill_child_processes(env_);
    // Waits up to 1 s, and only for rows that expect an end; the others are checked at once.
    for (int i = 0; c.ended && i < 100 && platform::process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(platform::process_alive(pid), !c.ended);
    EXPECT_EQ(log.has("[client] 端口 " + std::to_string(engine_port_) + " 被其他程序占用 (PID=" + std::to_string(pid) +
                      ", Name=python3)，不是本程序启动的 ComfyUI，未终止"),
              !c.ended);
    end(pid);
  }

  // our own child is ended
  platform::Process child = platform::spawn({"python3", "-c", listen_code()});
  // The same inline code was spared when a stranger ran it; being our descendant is what makes the
  // difference here.
  ASSERT_EQ(wait_listening().size(), 1u);
  kill_child_processes(env_);
  EXPECT_TRUE(child.wait(2000ms).has_value());
}

// The clean-up looks at the port of the settings: a ComfyUI on another port is not touched.
TEST_F(PortHolderTest, AComfyUIOnAnotherPortIsNotTouched) {
  const int pid = stranger(folder("ComfyUI", true), {"main.py"});
  ASSERT_GT(pid, 0);
  // The listener stays on the old port while the setting now names another, so even a genuine
  // ComfyUI folder gives no reason to end it.
  settings_["comfyui_port"] = free_port();
  kill_child_processes(env_);
  EXPECT_TRUE(platform::process_alive(pid));
}

// Ctrl+C or SIGTERM without a window: what the program started is stopped, an engine it did
// not start (even a ComfyUI of this user) is left running and named.
TEST_F(PortHolderTest, AHeadlessEndLeavesWhatItDidNotStart) {
  // The engine ignores TERM, so this exit too must force it to stop, while the separate listener
  // on the port is left alone.
  engine_ = platform::spawn({"sh", "-c", "trap '' TERM; while true; do sleep 0.1; done"});
  std::this_thread::sleep_for(100ms);
  const int pid = stranger(folder("ComfyUI", true), {"main.py"});
  ASSERT_GT(pid, 0);
  LogCapture log;
  EXPECT_THROW(on_stop_signal(env_), ProcessExit);
  EXPECT_TRUE(engine_.poll().has_value());
  EXPECT_TRUE(platform::process_alive(pid));
  EXPECT_TRUE(log.has("[client] 端口 " + std::to_string(engine_port_) + " 上的进程 (PID=" + std::to_string(pid) +
                      ", Name=python3) 不是本程序启动的，保留运行（如需停止请自行结束它）"));
  EXPECT_TRUE(log.has("[client] 收到结束信号，退出进程..."));

  // a listener of our own starting is ended with it
  end(pid);
  // The port is free again after end(), so now a descendant takes it and must be stopped, unlike
  // the stranger before it.
  platform::Process child = platform::spawn({"python3", "-c", listen_code()});
  ASSERT_EQ(wait_listening().size(), 1u);
  EXPECT_THROW(on_stop_signal(env_), ProcessExit);
  EXPECT_TRUE(child.wait(2000ms).has_value());
}

// The browser stand-in's signal reaches the headless end, not the window's clean-up.
TEST_F(PortHolderTest, TheSignalEventEndsHeadless) {
  const int pid = stranger(folder("ComfyUI", true), {"main.py"});
  ASSERT_GT(pid, 0);
  // Interrupted must lead to on_stop_signal(): the window's own clean-up would have ended this
  // ComfyUI, so its survival shows which way was taken.
  window_script_ = [](FakeWindow& w) { w.raise(platform::WindowEvent::Interrupted); };
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(platform::process_alive(pid));
  EXPECT_NE(day_log().find("[client] 收到结束信号，退出进程..."), std::string::npos);
}

// ---------------------------------------------------------------- downloads and browser

class DownloadTest : public WindowApiTest {
 protected:
  // Starts a file server on server_ and points the environment at it. Each request's token is
  // recorded, and a "cd" parameter comes back as the Content-Disposition header, so a test can
  // choose the header through the address.
  void SetUp() override {
    WindowApiTest::SetUp();
    server_.Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // A request without the header records an empty string, so the list also shows how many
        // requests were made.
        tokens_.push_back(req.get_header_value("X-Access-Token"));
      }
      const std::string what = req.matches[1];
      if (what == "missing") {
        res.status = 404;
        return;
      }
      if (req.has_param("cd")) res.set_header("Content-Disposition", req.get_param_value("cd"));
      res.set_content(std::string(20000, 'z'), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    // api_ already exists at this point and picks up the new addresses through env_.
    env_.WEB_PORT = port_;
    env_.finish();
  }
  void TearDown() override {
    // The listening thread must be joined before the fixture is destroyed, as destroying a
    // joinable std::thread ends the process.
    server_.stop();
    thread_.join();
    WindowApiTest::TearDown();
  }
  std::string path_with(const std::string& cd) {
    return "/files/x?cd=" + httplib::detail::encode_query_param(cd);
  }
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    if (!fs::exists(env_.downloads_dir)) return out;
    for (const auto& e : fs::directory_iterator(env_.downloads_dir)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> tokens_;
};

// The filename* form wins over the plain one, and its percent codes are decoded as UTF-8. The
// single recorded token shows that one request was made.
TEST_F(DownloadTest, LocalPathGetsTheTokenAndTheExtendedName) {
  auto saved = api_->do_download(*api_->download_address(path_with(
                                      "attachment; filename=\"plain.zip\"; filename*=UTF-8''%E5%89%A7%E6%9C%AC.zip")),
                                  "download");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filename(), "剧本.zip");
  EXPECT_EQ(fs::file_size(*saved), 20000u);
  EXPECT_EQ(tokens_, std::vector<std::string>{env_.ACCESS_TOKEN});
  EXPECT_EQ(revealed_, std::vector<std::filesystem::path>{*saved});
  EXPECT_EQ(downloads(), std::vector<std::string>{"剧本.zip"});
}

TEST_F(DownloadTest, OtherOriginGetsNoToken) {
  // the same server under another host name is another origin
  const std::string url = "http://localhost:" + std::to_string(port_) + "/files/x";
  ASSERT_TRUE(api_->do_download(*api_->download_address(url), "report.zip"));
  EXPECT_EQ(tokens_, std::vector<std::string>{""});
}

TEST_F(DownloadTest, ExistingNamesGetANumber) {
  // The number goes before the extension: report.zip, then report_1.zip and report_2.zip. Without
  // an extension it is appended, as in notes_1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api_->do_download(env_.WEB_URL + "/files/x", "report.zip"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(api_->do_download(env_.WEB_URL + "/files/x", "notes"));
  EXPECT_EQ(downloads(), (std::vector<std::string>{"notes", "notes_1", "report.zip", "report_1.zip", "report_2.zip"}));
}

TEST_F(DownloadTest, HeaderNamesAreReducedToPlainNames) {
  ASSERT_TRUE(api_->do_download(env_.WEB_URL + path_with("attachment; filename=\"../x.zip\""), "d"));
  // %2F has to be decoded before the folders are cut off, otherwise the slashes would slip past
  // that step. "../../y.zip" ends up as y.zip.
  ASSERT_TRUE(api_->do_download(env_.WEB_URL + path_with("attachment; filename*=UTF-8''..%2F..%2Fy.zip"), "d"));
  // ".." leaves no usable name and the suggested one is empty, so the file is called "download";
  // the next call meets that file and gets "download_1".
  ASSERT_TRUE(api_->do_download(env_.WEB_URL + path_with("attachment; filename=\"..\""), ""));
  ASSERT_TRUE(api_->do_download(env_.WEB_URL + "/files/x", ""));
  EXPECT_EQ(downloads(), (std::vector<std::string>{"download", "download_1", "x.zip", "y.zip"}));
}

TEST_F(DownloadTest, NotFoundSavesNothing) {
  EXPECT_FALSE(api_->do_download(env_.WEB_URL + "/files/missing", "a.zip"));
  EXPECT_TRUE(downloads().empty());
  // Neither a file nor a reveal may follow an error status, so the error page is not saved as if
  // it were the download.
  EXPECT_TRUE(revealed_.empty());
}

TEST_F(DownloadTest, UnreachableServerLeavesNoFile) {
  // free_port() returns a port that nobody listens on, so the connection itself fails.
  EXPECT_FALSE(api_->do_download("http://127.0.0.1:" + std::to_string(free_port()) + "/x", "a.zip"));
  EXPECT_TRUE(downloads().empty());
}

TEST_F(DownloadTest, DownloadFileRunsInTheBackground) {
  EXPECT_TRUE(api_->call("download_file", Json::array({"/files/x", "bg.bin"})).get<bool>());
  // The call returns before the download is done. The reveal follows saving, so waiting for it, up
  // to 3 s, means the file is there.
  for (int i = 0; i < 300 && revealed().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(downloads(), std::vector<std::string>{"bg.bin"});
}

TEST_F(DownloadTest, OnlyWebAddressesAndLocalPaths) {
  for (const char* bad : {"ftp://host/x", "httpx://host/x", "javascript:alert(1)", "file:///etc/passwd",
                          "@evil.example/x", ":1/x"})
    EXPECT_FALSE(api_->download_file(bad, "x")) << bad;
  EXPECT_EQ(*api_->download_address("/api/export"), env_.WEB_URL + "/api/export");
  // a path is appended as it is, so it always stays on the local web application
  EXPECT_EQ(*api_->download_address(""), env_.WEB_URL);
  EXPECT_EQ(*api_->download_address("//evil.example/x"), env_.WEB_URL + "//evil.example/x");
  EXPECT_EQ(parse_http_url(*api_->download_address("//evil.example/x"))->host, "127.0.0.1");
  EXPECT_EQ(*api_->download_address("https://cdn.example/a.zip"), "https://cdn.example/a.zip");
}

TEST_F(DownloadTest, DownloadPageOpensInTheBrowser) {
  // An empty address falls back to DOWNLOAD_PAGE_URL. The refused file address must not reach
  // opened_, which therefore holds two entries.
  EXPECT_TRUE(api_->open_download_page(""));
  EXPECT_TRUE(api_->open_download_page("https://example.invalid/v2.6"));
  EXPECT_FALSE(api_->open_download_page("file:///etc/passwd"));
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.invalid/download", "https://example.invalid/v2.6"}));
}

// Covers quoted and bare values, parameter names in capitals, the priority of filename*, and
// Windows separators. The byte FF is not valid UTF-8 and becomes the replacement character, whose
// three bytes are EF BF BD.
TEST(DispositionTest, Table) {
  struct Case {
    const char* header;
    const char* name;
  } cases[] = {{"attachment; filename=\"a b.zip\"", "a b.zip"},
               {"attachment; FILENAME=plain.txt; size=3", "plain.txt"},
               {"attachment; filename*=UTF-8''%E5%89%A7%E6%9C%AC.zip", "剧本.zip"},
               {"attachment; filename=\"x.zip\"; filename*=utf-8''y.zip", "y.zip"},
               {"attachment; filename=\"C:\\dir\\z.zip\"", "z.zip"},
               {"attachment; filename*=UTF-8''%FF.zip", "\xEF\xBF\xBD.zip"},
               {"inline", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(filename_from_disposition(c.header), c.name) << c.header;
  // The first usable name wins: the header's, then the suggested one, then "download". ".." is
  // rejected, so the suggestion is used, cut down to its last part; "a:b" is rejected as well.
  EXPECT_EQ(download_name("", "report.zip"), "report.zip");
  EXPECT_EQ(download_name("..", "../../etc/passwd"), "passwd");
  EXPECT_EQ(download_name("a:b", ""), "download");
}

// Without a command, xdg-open is used. Otherwise the first entry of the colon-separated list is
// split at spaces, and the address replaces %s or is added as one last argument, so the ";" in it
// is never read by a shell.
TEST(BrowserCommandTest, Table) {
  EXPECT_EQ(platform::browser_command("http://h/", nullptr), (std::vector<std::string>{"xdg-open", "http://h/"}));
  EXPECT_EQ(platform::browser_command("http://h/", ""), (std::vector<std::string>{"xdg-open", "http://h/"}));
  EXPECT_EQ(platform::browser_command("http://h/?a=1;b", "firefox --new-tab"),
            (std::vector<std::string>{"firefox", "--new-tab", "http://h/?a=1;b"}));
  EXPECT_EQ(platform::browser_command("http://h/", "w3m -o x=%s:lynx"),
            (std::vector<std::string>{"w3m", "-o", "x=http://h/"}));
}

// The lock lies in the private folder: never at a fixed name of a folder every user shares.
TEST(LockFileTest, NameAndPlace) {
  // Both values are copied into strings, since setenv may invalidate the pointers from getenv. The
  // pointers serve later just to tell "unset" from "empty".
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  // The runtime folder does not exist, so the lock falls back to .cache/orvane under the home
  // folder.
  EXPECT_EQ(platform::lock_file_for(MUTEX_NAME), fs::path("/home/someone/.cache/orvane/Global_Orvane_AI_Creator_Mutex.lock"));
  ::setenv("XDG_RUNTIME_DIR", fs::temp_directory_path().c_str(), 1);
  // An existing runtime folder is used, but with a subfolder named after the user id, so two users
  // sharing it do not meet on one lock path.
  EXPECT_EQ(platform::lock_file_for(MUTEX_NAME), fs::temp_directory_path() / ("orvane-" + std::to_string(::getuid())) /
                                                     "Global_Orvane_AI_Creator_Mutex.lock");
  // A variable that was unset before is removed again rather than left empty, so later tests see
  // the same environment.
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(AddressForLogTest, QueryLeftOutAndCut) {
  // The text is cut at "?", which drops the token, and "..." is added even though the rest is
  // short. Without an early "?" the cut comes at 80 characters, so 100 letters become 80 plus the
  // dots.
  EXPECT_EQ(address_for_log("http://127.0.0.1:5/?token=abc"), "http://127.0.0.1:5/...");
  EXPECT_EQ(address_for_log(std::string(100, 'a') + "?token=x"), std::string(80, 'a') + "...");
}

}  // namespace
}  // namespace orvane::shell
