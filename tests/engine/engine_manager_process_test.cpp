// The engine manager with real engine processes: a temporary ComfyUI-like root whose
// venv/bin/python is a script that records how it was started and then runs the engine
// stand-in program on the port it was given.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "core/settings.h"
#include "engine/engine_manager.h"
#include "fake_engine/fake_engine.h"
#include "log_capture.h"
#include "platform/process.h"
#include "shell/shell_env.h"
#include "shell/window_api.h"
#include "test_util.h"

namespace orvane::engine {
namespace {

using namespace std::chrono_literals;
using testing_support::count;
using testing_support::free_port;
using testing_support::has;
using testing_support::LogCapture;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// Creates the parent folders and replaces the text of an existing script, so a test can call it
// again for the same path.
void make_executable(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  spit(p, text);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

// Returns at the first look that finds a listener, and an empty list once the limit has passed. It
// looks once before checking the time, so a zero limit still gives an answer.
std::vector<int> listeners_within(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pids = platform::pids_listening_on(port);
  while (pids.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    pids = platform::pids_listening_on(port);
  }
  return pids;
}

// Status texts of one call, in order.
struct Statuses {
  // Guards texts in the methods below. Tests that read texts directly do so after the call that
  // fills it has returned.
  std::mutex mu;
  std::vector<std::string> texts;
  // The returned function holds a pointer to this object, so the object must outlive the call it
  // is given to.
  StatusFn fn() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu);
      texts.push_back(t);
    };
  }
  bool saw(const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  }
  // Each text ends with a newline, so an expected string ending in "\n" matches the end of a text
  // and "(0s)\n" cannot match a longer one.
  std::string all() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& t : texts) out += t + "\n";
    return out;
  }
};

// The real clock until frozen; then its steady time stands still, moved only by advance().
class FreezableClock final : public Clock {
 public:
  double now() const override { return system_clock().now(); }
  // advance() adds to either base. Frozen at 100, advance(5) makes this 105 until the next
  // advance.
  double steady() const override { return (frozen_ ? frozen_at_.load() : system_clock().steady()) + ahead_; }
  // Pauses are real even when frozen: polls still give the processes time to act, but the steady
  // time does not move.
  void sleep(double seconds) override { system_clock().sleep(seconds); }
  bool wait(StopEvent& event, double seconds) override { return system_clock().wait(event, seconds); }
  void freeze() {
    // The time is stored before the flag, so a thread that sees the flag set never reads the
    // initial 0.
    frozen_at_ = system_clock().steady();
    frozen_ = true;
  }
  // A read and then a store, so one thread at a time may advance the clock.
  void advance(double seconds) { ahead_ = ahead_ + seconds; }

 private:
  std::atomic<bool> frozen_{false};
  std::atomic<double> frozen_at_{0};
  std::atomic<double> ahead_{0};
};

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path / "ComfyUI";
    fs::create_directories(root_);
    spit(root_ / "main.py", "# ComfyUI's start script\n");
    // The script reads this file at each launch, so a test can change how the next engine behaves
    // without a new manager.
    set_mode("serve");
    write_python();
    port_ = free_port();
    settings_ = std::make_unique<Settings>(tmp_.path / "settings.json");
    settings_->set("comfyui_port", port_);
    opts_.port = port_;
    opts_.comfyui_root = root_;
    opts_.workflow_dir = root_ / "user" / "default" / "workflows";
    opts_.probe_thread = false;
    // The short cache time and polls keep the tests quick; the 30 seconds for booting are a limit
    // that a normal start does not use up.
    opts_.cache_ttl = 0.05;
    opts_.start_poll = 0.05;
    opts_.launcher_poll = 0.05;
    opts_.boot_timeout = 30;
    opts_.stop_grace = 1;
    opts_.stop_settle = 0;
  }
  // One test also calls this between its cases, so it must work without a manager and leave the
  // fixture fit for another manager() call.
  void TearDown() override {
    if (manager_) {
      if (auto child = manager_->proc()) {
        platform::kill_tree(child->pid(), true);
        // Collects the exit status of the killed child, for at most two seconds.
        child->wait(2000ms);
      }
    }
    manager_.reset();
    // whatever of ours is still on the port or started by a test
    for (int pid : platform::pids_listening_on(port_))
      if (pid != ::getpid() && platform::is_our_descendant(pid)) platform::kill_tree(pid, true);
    // Listeners started through a shell that has exited are not our descendants, so the loops over
    // descendants miss them; tests record their pids here.
    for (int pid : strays_) platform::kill_tree(pid, true);
    for (int pid : platform::child_pids(::getpid(), true)) {
      const auto cmd = platform::process_cmdline(pid);
      if (!cmd.empty() && (cmd[0] == ORVANE_FAKE_ENGINE || cmd[0] == "sleep")) platform::kill_tree(pid, true);
    }
  }
  void set_mode(const std::string& mode) { spit(root_ / "mode", mode); }
  // The engine is run with exec, so it keeps the pid the manager spawned and the listener's pid
  // can be compared with the child's. args.log gets one more line per launch, while cwd.log and
  // env.log are rewritten. The port is the argument that follows --port. Without a sage file the
  // -c look exits with 1, meaning the package is absent; a mode not named in the case, such as
  // serve, falls through to the normal engine.
  void write_python() {
    // -c: the look for sageattention (answered from a file); else the engine itself
    make_executable(root_ / "venv" / "bin" / "python",
                    "#!/bin/sh\n"
                    "R='" + root_.string() + "'\n"
                    "if [ \"$1\" = -c ]; then exit \"$(cat \"$R/sage\" 2>/dev/null || echo 1)\"; fi\n"
                    "echo \"$*\" >> \"$R/args.log\"\n"
                    "pwd > \"$R/cwd.log\"\n"
                    "env > \"$R/env.log\"\n"
                    "port=''; prev=''\n"
                    "for a in \"$@\"; do [ \"$prev\" = --port ] && port=\"$a\"; prev=\"$a\"; done\n"
                    "case \"$(cat \"$R/mode\")\" in\n"
                    "  exit3) exit 3 ;;\n"
                    "  silent) exec sleep 600 ;;\n"
                    "  stubborn) exec '" ORVANE_FAKE_ENGINE "' --port \"$port\" --root \"$R/engine\" --ignore-sigterm ;;\n"
                    "esac\n"
                    "exec '" ORVANE_FAKE_ENGINE "' --port \"$port\" --root \"$R/engine\"\n");
  }
  // Built on first use, with the options as they are then. The building is not guarded, so it must
  // happen before a test starts threads.
  EngineManager& manager() {
    if (!manager_) manager_ = std::make_unique<EngineManager>(opts_, *settings_, clock_override_ ? *clock_override_ : clock_);
    return *manager_;
  }
  size_t starts() { return count(slurp(root_ / "args.log"), "main.py"); }

  TempFolder tmp_;
  fs::path root_;
  int port_ = 0;
  std::unique_ptr<Settings> settings_;
  EngineManagerOptions opts_;
  FreezableClock clock_;
  Clock* clock_override_ = nullptr;  // the manager's clock instead of clock_
  // Declared after the settings and the clock it is given, so it is destroyed before them.
  std::unique_ptr<EngineManager> manager_;
  std::vector<int> strays_;
};

// ---------------------------------------------------------------- start

TEST_F(EngineProcessTest, StartsTheEngineChecksWorkflowsAndStopsIt) {
  fs::create_directories(opts_.workflow_dir);
  // Five nodes and over 5000 bytes pass the check; the "{}" files below are 2 bytes long and fail
  // it.
  std::string good = "{\"nodes\":[1,2,3,4,5],\"pad\":\"" + std::string(5000, 'x') + "\"}";
  for (int i = 0; i < 2; ++i) spit(opts_.workflow_dir / path_from("【软件专用】ok" + std::to_string(i) + ".json"), good);
  for (int i = 0; i < 7; ++i) spit(opts_.workflow_dir / path_from("【软件专用】z" + std::to_string(i) + ".json"), "{}");
  LogCapture log;
  Statuses st;
  ASSERT_TRUE(manager().ensure_running(st.fn())) << st.all();

  EXPECT_EQ(st.texts.front(), "⚙️ 正在启动 ComfyUI（首次需加载环境）...");
  testing_support::expect_in_order(st.all(), {"⚠️ 工作流校验：7/9 个文件异常\n", "  - 【软件专用】z0.json: 文件过小 (2 bytes)\n",
                                              "  - 【软件专用】z4.json: 文件过小 (2 bytes)\n", "✅ ComfyUI 已就绪\n"});
  // Seven files are bad but the status names the first five, z0 to z4.
  EXPECT_FALSE(has(st.all(), "z5.json"));
  // One log record covers the seven bad files together.
  EXPECT_EQ(log.with("[workflow_validator] 校验失败: ").size(), 1u);
  EXPECT_TRUE(manager().is_running());

  // how the engine was started: options, port, folder, environment
  EXPECT_EQ(slurp(root_ / "args.log"),
            "main.py --preview-method auto --disable-smart-memory --disable-cuda-malloc --async-offload "
            "--reserve-vram 1 --port " + std::to_string(port_) + "\n");
  EXPECT_EQ(slurp(root_ / "cwd.log"), root_.string() + "\n");
  const std::string env = slurp(root_ / "env.log");
  for (const char* line : {"HF_HUB_OFFLINE=1\n", "TRANSFORMERS_OFFLINE=1\n", "HF_HUB_ENABLE_HF_TRANSFER=0\n",
                           "HF_ENDPOINT=https://hf-mirror.com\n", "PYTORCH_CUDA_ALLOC_CONF=expandable_segments:True\n"})
    EXPECT_TRUE(has(env, line)) << line;
  EXPECT_EQ(platform::inherited_env("PYTORCH_CUDA_ALLOC_CONF"), std::nullopt);  // the child's only

  auto child = manager().proc();
  ASSERT_TRUE(child);
  EXPECT_EQ(::getsid(child->pid()), child->pid());  // its own session
  // The listener is the spawned process itself, as the script replaced itself with the engine.
  EXPECT_EQ(listeners_within(port_, 1s), std::vector<int>{child->pid()});

  // online: at once, nothing said, nothing started
  Statuses again;
  EXPECT_TRUE(manager().ensure_running(again.fn()));
  EXPECT_TRUE(again.texts.empty());
  EXPECT_EQ(starts(), 1u);

  const Json r = manager().stop();
  // child was taken before the stop, so its pid is still at hand here although the manager lets go
  // of the process.
  EXPECT_EQ(r.dump(), R"({"ok":true,"message":"ComfyUI 已停止 (PID )" + std::to_string(child->pid()) + ")\"}");
  EXPECT_FALSE(platform::process_alive(child->pid()));
  EXPECT_TRUE(platform::pids_listening_on(port_).empty());
  EXPECT_EQ(manager().proc(), nullptr);
  EXPECT_EQ(manager().launch_mode(), "bat");

  // with the package there, the option is passed
  spit(root_ / "sage", "0");
  // The same manager gives the option now and did not before, so the look for the package is made
  // anew at this start.
  ASSERT_TRUE(manager().ensure_running());
  EXPECT_TRUE(has(slurp(root_ / "args.log"), "main.py --preview-method auto --use-sage-attention --disable-smart-memory"));
  EXPECT_EQ(manager().stop()["ok"], true);
}

TEST_F(EngineProcessTest, TwoCallersAtOnceStartOneEngine) {
  // Builds the manager here, before the threads exist, so that they race on ensure_running()
  // alone.
  EngineManager& m = manager();
  std::atomic<int> ok{0};
  std::thread a([&] { ok += m.ensure_running(); });
  std::thread b([&] { ok += m.ensure_running(); });
  a.join();
  b.join();
  // Both callers must get true: the one that did not start the engine has to report it running as
  // well.
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(EngineProcessTest, StartFailuresAreReportedAsFalse) {
  struct Case {
    const char* what;
    // Run when the case's turn comes, so one case's damage is not there while an earlier one runs.
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no main.py", [&] { fs::remove(root_ / "main.py"); }, "❌ ComfyUI main.py 不存在: " + (root_ / "main.py").string()},
      {"no root known", [&] { opts_.comfyui_root.clear(); }, "❌ 尚未设置 ComfyUI 根目录（请在设置向导中定位 ComfyUI）"},
      {"no interpreter",
       [&] {
         fs::remove_all(root_ / "venv");
         opts_.interpreter_on_path = "orvane-no-such-python";
       },
       "❌ 启动失败: [Errno 2] No such file or directory: 'orvane-no-such-python'"},
      {"engine exits at once", [&] { set_mode("exit3"); }, "❌ 启动失败: ComfyUI 进程已退出 (退出码 3)"},
  };
  for (const auto& c : cases) {
    // Dropped so that the manager() call below builds one from the options this case has changed.
    manager_.reset();
    const EngineManagerOptions saved = opts_;
    c.arrange();
    Statuses st;
    EXPECT_FALSE(manager().ensure_running(st.fn())) << c.what;
    // The reason has to be the last thing said; earlier progress texts are allowed.
    EXPECT_EQ(st.texts.back(), c.text) << c.what << "\n" << st.all();
    // Options, start script, interpreter and mode are put back, so the next case differs from a
    // good set-up in one thing.
    opts_ = saved;
    spit(root_ / "main.py", "");
    write_python();
    set_mode("serve");
  }
  // a start that failed before spawning keeps no process
  manager_.reset();
  opts_.interpreter_on_path = "orvane-no-such-python";
  fs::remove_all(root_ / "venv");
  manager().ensure_running();
  EXPECT_EQ(manager().proc(), nullptr);
}

TEST_F(EngineProcessTest, AnEngineThatNeverListensTimesOutAndTheNextStartEndsIt) {
  set_mode("silent");
  // Two seconds are enough, since the silent engine sleeps and never opens the port.
  opts_.boot_timeout = 2;
  Statuses st;
  EXPECT_FALSE(manager().ensure_running(st.fn()));
  EXPECT_EQ(st.texts.back(), "❌ ComfyUI 启动超时，请检查 ComfyUI 控制台日志");
  EXPECT_TRUE(has(st.all(), "⏳ 等待 ComfyUI 启动... (0s)\n"));
  auto first = manager().proc();
  ASSERT_TRUE(first);
  // A time-out does not end the process: a slow engine may still come up, and proc() keeps hold of
  // it.
  EXPECT_FALSE(first->poll());  // left running

  set_mode("serve");
  EXPECT_TRUE(manager().ensure_running());
  // poll() having a value means that the first process has ended and its status was collected.
  EXPECT_TRUE(first->poll().has_value());  // ended (and reaped) before the new start
  EXPECT_NE(manager().proc(), first);
  EXPECT_EQ(starts(), 2u);
}

// The start's waits are the clock's: an engine that never comes up, and a launcher that never
// starts one, time out after the clock's time (three minutes, and five then three) without that
// time going by; the poll pauses are asked of the clock.
TEST_F(EngineProcessTest, AStartThatNeverComesUpTimesOutByTheClock) {
  struct Case {
    const char* name;
    bool launcher;
    // The pauses asked of the clock, in seconds and in order; their sum is also the steady time
    // expected at the end.
    std::vector<double> pauses;
    std::vector<std::string> said;  // in order
  };
  // 180 seconds of boot time in polls of 2 make 90 pauses.
  std::vector<double> start_polls(90, 2.0);
  // 300 seconds of launcher wait in polls of 3 make 100 pauses, followed by the 90 of the built-in
  // start: 480 seconds in all.
  std::vector<double> launcher_then_start(100, 3.0);
  launcher_then_start.insert(launcher_then_start.end(), start_polls.begin(), start_polls.end());
  const std::vector<Case> cases = {
      {"built-in start", false, start_polls,
       {"⚙️ 正在启动 ComfyUI（首次需加载环境）...\n", "⏳ 等待 ComfyUI 启动... (2s)\n", "⏳ 等待 ComfyUI 启动... (180s)\n",
        "❌ ComfyUI 启动超时，请检查 ComfyUI 控制台日志\n"}},
      {"launcher, then the built-in start", true, launcher_then_start,
       {"⏳ 等待绘世启动器启动 ComfyUI... (3s)\n", "⏳ 等待绘世启动器启动 ComfyUI... (300s)\n",
        "⚠️ 绘世启动器等待超时，自动回退到软件内置启动方式...\n", "⏳ 等待 ComfyUI 启动... (180s)\n",
        "❌ ComfyUI 启动超时，请检查 ComfyUI 控制台日志\n"}},
  };
  set_mode("silent");
  opts_.boot_timeout = 180;
  opts_.launcher_min_wait = 300;
  opts_.start_poll = 2;
  opts_.launcher_poll = 3;
  opts_.launcher = tmp_.path / "launcher.sh";
  // This launcher exits with success and starts nothing, so the launcher wait runs to its end.
  make_executable(opts_.launcher, "#!/bin/sh\nexit 0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case only, so the manager that uses it has to be gone before the loop body
    // ends.
    ManualClock clock;
    clock_override_ = &clock;
    if (c.launcher) {
      // Sends the following start down the launcher path; without it the manager goes straight to
      // the built-in start.
      ASSERT_EQ(manager().launch_huishi()["ok"], true);
    }
    const auto began = std::chrono::steady_clock::now();
    Statuses st;
    EXPECT_FALSE(manager().ensure_running(st.fn()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);  // the clock's minutes, not the wall's
    EXPECT_EQ(clock.pauses(), c.pauses);
    // The clock starts at 0 and moves by its pauses alone: 180 for the first case and 480 for the
    // second.
    EXPECT_EQ(clock.steady(), [&] {
      double sum = 0;
      for (double p : c.pauses) sum += p;
      return sum;
    }());
    testing_support::expect_in_order(st.all(), c.said);
    // The last poll reported is the one at 180; another round would have said 182.
    EXPECT_FALSE(has(st.all(), "(182s)"));
    ASSERT_TRUE(manager().proc());
    EXPECT_FALSE(manager().proc()->poll());  // left running, as a real time-out leaves it
    // Ends the sleeping engine of this case, so that the next one starts with no process of ours
    // left.
    TearDown();
    manager_.reset();
    clock_override_ = nullptr;
  }
}

// The stop's look for the ended processes and its settle pause are the clock's.
TEST_F(EngineProcessTest, TheStopPollsAndSettlesThroughTheClock) {
  ManualClock clock;
  // the short polls of the start and the stop go by for real: the processes take real time
  clock.on_pause([](double s) {
    // The start polls every 0.05 s and the stop every 0.02 s, and both need the processes to get
    // on meanwhile. The 1.5 s settle pause is recorded but not slept.
    if (s < 0.1) std::this_thread::sleep_for(std::chrono::duration<double>(s));
  });
  clock_override_ = &clock;
  opts_.stop_settle = 1.5;
  ASSERT_TRUE(manager().ensure_running());
  // Marks where the start's pauses end, so that the stop's own can be cut out of the full list.
  const size_t before = clock.pauses().size();
  const double at = clock.steady();
  EXPECT_EQ(manager().stop()["ok"], true);
  const std::vector<double> all = clock.pauses();
  ASSERT_GT(all.size(), before);
  const std::vector<double> stop(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(stop.back(), 1.5);
  // Before the settle pause there may be any number of polls, even none, depending on how fast the
  // process ends; each must be 0.02.
  for (size_t i = 0; i + 1 < stop.size(); ++i) EXPECT_EQ(stop[i], 0.02) << i;
  EXPECT_GE(clock.steady() - at, 1.5);
  EXPECT_TRUE(platform::pids_listening_on(port_).empty());
  // The clock is a local of this test, so the manager goes first.
  manager_.reset();
  clock_override_ = nullptr;
}

TEST_F(EngineProcessTest, CloudModeStartsNothing) {
  // Changed in the settings, not in the options.
  settings_->set("engine_mode", "cloud");
  LogCapture log;
  Statuses st;
  EXPECT_FALSE(manager().ensure_running(st.fn()));
  EXPECT_EQ(st.texts, std::vector<std::string>{"❌ 云端引擎离线：请检查云端实例是否开机（算力中心→测试连接）"});
  EXPECT_EQ(log.with("[cloud_guard] ensure_running: 云端模式且引擎离线").size(), 1u);
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(manager().proc(), nullptr);
}

// An engine that went away and came back on the same port (restarted by hand) is used as it
// is: the first call after it answers goes through, and no second engine is started.
TEST_F(EngineProcessTest, AnEngineBackOnItsPortIsUsedWithoutAStart) {
  opts_.cache_ttl = 5;
  // From here a cached answer ages only when the test says so.
  clock_.freeze();
  fake::Options o;
  o.root = tmp_.path / "by_hand";
  o.port = port_;
  auto engine = std::make_unique<fake::FakeEngine>(o);
  // Leaves an online answer in the cache, which must expire before the loss of the engine can be
  // seen.
  ASSERT_TRUE(manager().is_running());
  engine.reset();
  // Moves the clock by exactly the cache time, which is enough for the online answer to count as
  // old.
  clock_.advance(5);
  ASSERT_FALSE(manager().is_running());  // seen away
  // No time passes on the frozen clock between the offline answer above and the call below, so the
  // call cannot owe its success to that answer growing old.
  engine = std::make_unique<fake::FakeEngine>(o);
  Statuses st;
  EXPECT_TRUE(manager().ensure_running(st.fn())) << st.all();
  EXPECT_TRUE(st.texts.empty()) << st.all();
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(manager().proc(), nullptr);
}

// Something that is not ours holds the port and does not answer as ComfyUI: no engine is
// started beside it, and the call says who holds the port.
TEST_F(EngineProcessTest, AListenerThatDoesNotAnswerIsNotJoinedByASecondEngine) {
  // The listener never answers, so short timeouts and no pause between tries keep this test quick.
  opts_.http_timeout = 0.3;
  opts_.retry_pause = 0;
  // Listens but never accepts: a connection succeeds, yet no reply comes. It ends by itself after
  // 30 seconds.
  const std::string listen =
      "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('127.0.0.1'," + std::to_string(port_) + "))\ns.listen()\ntime.sleep(30)\n";
  // started through a shell that exits at once: no descendant of ours
  platform::run({"sh", "-c", "python3 -c \"$0\" >/dev/null 2>&1 &", listen}, 5s);
  // The shell returns before Python has opened the port, hence the wait.
  const auto pids = listeners_within(port_, 5s);
  ASSERT_EQ(pids.size(), 1u);
  // Recorded at once, so that TearDown ends it even if a check below fails.
  strays_.push_back(pids[0]);
  Statuses st;
  EXPECT_FALSE(manager().ensure_running(st.fn()));
  EXPECT_EQ(st.texts.back(), "❌ 端口 " + std::to_string(port_) + " 已被其他程序占用（PID=" + std::to_string(pids[0]) +
                                 ", Name=python3），但它没有按 ComfyUI 应答，未启动新的 ComfyUI")
      << st.all();
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(manager().proc(), nullptr);
  EXPECT_TRUE(platform::process_alive(pids[0]));
}

// ---------------------------------------------------------------- launcher

TEST_F(EngineProcessTest, TheLauncherStartsTheEngineLate) {
  const fs::path dir = tmp_.path / "绘世";
  // The folder name is not ASCII, so starting the launcher and setting its working folder are
  // tested with such a path too.
  opts_.launcher = dir / "launcher.sh";
  // Waits half a second before the engine appears, so that the manager has to poll. The exec keeps
  // the engine in the launcher's process, which is a descendant of ours.
  make_executable(opts_.launcher, "#!/bin/sh\npwd > '" + (tmp_.path / "launcher_cwd.log").string() +
                                      "'\nsleep 0.5\nexec '" ORVANE_FAKE_ENGINE "' --port " + std::to_string(port_) +
                                      " --root '" + (tmp_.path / "late").string() + "'\n");
  EXPECT_EQ(manager().launch_huishi().dump(), R"({"ok":true,"message":"绘世启动器已打开，请在界面中点击「一键启动」"})");
  EXPECT_EQ(manager().launch_mode(), "huishi");
  Statuses st;
  EXPECT_TRUE(manager().ensure_running(st.fn()));
  EXPECT_EQ(st.texts.front(), "⏳ 请在绘世启动器中点击「一键启动」，等待 ComfyUI 上线...");
  EXPECT_TRUE(st.saw("⏳ 等待绘世启动器启动 ComfyUI... (0s)")) << st.all();
  EXPECT_EQ(st.texts.back(), "✅ ComfyUI 已就绪（绘世启动器）");
  // The root's own interpreter was not run, so the engine on the port is the launcher's.
  EXPECT_EQ(starts(), 0u);
  // The launcher is started in its own folder and not in that of the test program.
  EXPECT_EQ(slurp(tmp_.path / "launcher_cwd.log"), dir.string() + "\n");

  // the launcher's engine is a child of ours: stopped
  const auto pids = platform::pids_listening_on(port_);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(manager().stop()["ok"], true);
  // Allows up to 200 × 10 ms, two seconds, for the process to disappear.
  for (int i = 0; i < 200 && platform::process_alive(pids[0]); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(platform::process_alive(pids[0]));
  // A successful stop also takes the mode back from "huishi" to the built-in start.
  EXPECT_EQ(manager().launch_mode(), "bat");
}

TEST_F(EngineProcessTest, ALauncherThatNeverStartsTheEngineFallsBackToTheBuiltInStart) {
  opts_.launcher = tmp_.path / "launcher.sh";
  make_executable(opts_.launcher, "#!/bin/sh\nexit 0\n");
  opts_.launcher_min_wait = 0;
  opts_.boot_timeout = 3;  // the launcher wait, then the start wait
  ASSERT_EQ(manager().launch_huishi()["ok"], true);
  Statuses st;
  EXPECT_TRUE(manager().ensure_running(st.fn()));
  testing_support::expect_in_order(st.all(), {"⏳ 请在绘世启动器中点击「一键启动」，等待 ComfyUI 上线...\n",
                                              "⚠️ 绘世启动器等待超时，自动回退到软件内置启动方式...\n",
                                              "⚙️ 正在启动 ComfyUI（首次需加载环境）...\n", "✅ ComfyUI 已就绪\n"});
  // The fall-back changes the mode as well, so it no longer says "huishi".
  EXPECT_EQ(manager().launch_mode(), "bat");
  EXPECT_EQ(starts(), 1u);
}

// The root and launcher given while the program runs (the setup wizard) are used at once.
TEST_F(EngineProcessTest, PathsSetWhileRunningServeTheNextStart) {
  // Copied first, because the options are cleared just below to stand for a program that has not
  // been set up.
  const fs::path root = opts_.comfyui_root;
  const fs::path workflows = opts_.workflow_dir;
  opts_.comfyui_root.clear();
  opts_.launcher.clear();
  EngineManager& m = manager();
  Statuses before;
  EXPECT_FALSE(m.ensure_running(before.fn()));
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(m.launch_huishi()["message"], "未设置绘世启动器路径（可在设置向导中填写）");

  // The manager that failed above is kept and given the paths. That the launcher is missing does
  // not hinder the built-in start.
  m.set_paths(root, workflows, tmp_.path / "missing.exe");
  Statuses after;
  EXPECT_TRUE(m.ensure_running(after.fn())) << after.all();
  EXPECT_EQ(starts(), 1u);
  // Whether the launcher exists is checked when it is opened, not when the path is set.
  EXPECT_EQ(m.launch_huishi()["message"], "绘世启动器不存在: " + (tmp_.path / "missing.exe").string());
  EXPECT_EQ(m.launcher_path(), tmp_.path / "missing.exe");
}

TEST_F(EngineProcessTest, LauncherFailuresLeaveTheModeAlone) {
  EXPECT_EQ(manager().launch_huishi().dump(), R"({"ok":false,"message":"未设置绘世启动器路径（可在设置向导中填写）"})");
  manager_.reset();
  opts_.launcher = tmp_.path / "missing.exe";
  EXPECT_EQ(manager().launch_huishi()["message"], "绘世启动器不存在: " + opts_.launcher.string());
  manager_.reset();
  opts_.launcher = tmp_.path;  // a folder: there, but it cannot be started
  const Json r = manager().launch_huishi();
  EXPECT_EQ(r["ok"], false);
  // Only the prefix is checked, since the rest is the system's error text.
  EXPECT_EQ(r["message"].get<std::string>().rfind("启动绘世启动器失败: ", 0), 0u) << r.dump();
  EXPECT_EQ(manager().launch_mode(), "bat");
}

// ---------------------------------------------------------------- stop

TEST_F(EngineProcessTest, AnEngineIgnoringSigtermIsKilled) {
  set_mode("stubborn");
  ASSERT_TRUE(manager().ensure_running());
  // Kept before the stop, after which the manager no longer hands the process out.
  auto child = manager().proc();
  EXPECT_EQ(manager().stop()["ok"], true);
  // An end by signal is given as 128 plus its number: 128 + 9 = 137. A process that had obeyed the
  // first request would show another value.
  EXPECT_EQ(child->poll(), 128 + SIGKILL);
  EXPECT_TRUE(platform::pids_listening_on(port_).empty());
}

// Engines started by hand that do not run a ComfyUI main.py: the stand-in as the README starts
// it, also with a root whose path says "comfyui".
TEST_F(EngineProcessTest, AForeignListenerIsReportedAndKeepsRunning) {
  // The second name puts "comfyui" into the path given as --root, which must not be enough to take
  // the engine for ComfyUI.
  for (const char* folder : {"plain_engine", "orvane-comfyui"}) {
    SCOPED_TRACE(folder);
    TempFolder other(folder);
    // started through a shell that exits at once: no descendant of ours
    platform::run({"sh", "-c", "\"$0\" --port \"$1\" --root \"$2\" >/dev/null 2>&1 &", ORVANE_FAKE_ENGINE,
                   std::to_string(port_), (other.path / folder).string()},
                  5s);
    const auto pids = listeners_within(port_, 5s);
    ASSERT_EQ(pids.size(), 1u);
    strays_.push_back(pids[0]);
    // A descendant would be stopped for that reason alone, so this must hold for the case to test
    // the refusal.
    EXPECT_FALSE(platform::is_our_descendant(pids[0]));

    const Json r = manager().stop();
    EXPECT_EQ(r.dump(), R"({"ok":false,"message":"端口 )" + std::to_string(port_) + " 被其他程序占用 (PID=" +
                            std::to_string(pids[0]) + ", Name=fake_engine)，不是本程序启动的 ComfyUI，未终止\"}");
    EXPECT_TRUE(platform::process_alive(pids[0]));
    // The refused engine is still on the port, and the next round needs that port for its own.
    platform::kill_tree(pids[0], true);
    const auto end = std::chrono::steady_clock::now() + 5s;
    // The port may stay taken for a moment after the kill; going on too early would leave the next
    // engine unable to bind.
    while (!platform::pids_listening_on(port_).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
  }
}

// A ComfyUI started by hand as "python3 main.py" from a folder whose name does not say
// ComfyUI: stopped when its working folder or that main.py's folder is the configured root
// or a ComfyUI folder (main.py and comfy/), refused otherwise.
TEST_F(EngineProcessTest, AHandStartedMainPyInTheRootIsStopped) {
  TempFolder other("engine_by_hand");
  const fs::path engine_root = other.path / "engine";
  const fs::path elsewhere = other.path / "elsewhere";
  const fs::path installed = other.path / "installed";
  const fs::path look_alike = other.path / "comfyui-look-alike";
  for (const fs::path& d : {engine_root, elsewhere, installed, look_alike}) {
    fs::create_directories(d);
    spit(d / "main.py", "# start script\n");
  }
  // Only this folder has both main.py and comfy/. The look-alike has main.py and a fitting name,
  // and must still be refused.
  fs::create_directories(installed / "comfy");
  // script is passed exactly as written, so a relative one has to be resolved against cwd. With
  // "../elsewhere/main.py" run from the root, the script's folder does not qualify but the working
  // folder does, and one of the two is enough.
  struct Case {
    const char* name;
    fs::path cwd;
    std::string script;
    bool stopped;
  } cases[] = {
      {"relative, from the root", engine_root, "main.py", true},
      {"absolute, from elsewhere", elsewhere, (engine_root / "main.py").string(), true},
      {"relative, from elsewhere", elsewhere, "main.py", false},
      {"from the root, a main.py elsewhere", engine_root, "../elsewhere/main.py", true},
      {"a ComfyUI folder that is not configured", installed, "main.py", true},
      {"a folder named after ComfyUI without comfy/", look_alike, "main.py", false},
      {"dot-dot into a folder that is no ComfyUI", elsewhere, "../comfyui-look-alike/main.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    opts_.comfyui_root = engine_root;
    // started through a shell that exits at once: no descendant of ours
    platform::run({"bash", "-c", "cd \"$1\" && (exec -a python3 \"$0\" \"$2\" --port \"$3\" --root \"$4\" >/dev/null 2>&1 &)",
                   ORVANE_FAKE_ENGINE, c.cwd.string(), c.script, std::to_string(port_), (other.path / "state").string()},
                  5s);
    const auto pids = listeners_within(port_, 5s);
    ASSERT_EQ(pids.size(), 1u);
    strays_.push_back(pids[0]);
    ASSERT_FALSE(platform::is_our_descendant(pids[0]));
    ASSERT_EQ(platform::process_cmdline(pids[0]).at(0), "python3");

    const Json r = manager().stop();
    EXPECT_EQ(r["ok"], c.stopped) << r.dump();
    // Alive exactly when refused: a refusal must not harm the process, and a success must really
    // have ended it.
    EXPECT_EQ(platform::process_alive(pids[0]), !c.stopped);
    if (!c.stopped) {
      EXPECT_TRUE(has(r["message"].get<std::string>(), "不是本程序启动的 ComfyUI，未终止")) << r.dump();
      // Freed by hand, as the next case listens on the same port.
      platform::kill_tree(pids[0], true);
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!platform::pids_listening_on(port_).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
  }
}

// The folder set in the setup wizard after the manager was built is the one a hand-started
// main.py is judged against: stored in the settings, or handed to the manager.
TEST_F(EngineProcessTest, AHandStartedMainPyIsJudgedAgainstTheLiveFolder) {
  TempFolder other("engine_live_root");
  const fs::path first_root = other.path / "first";
  const fs::path wizard_root = other.path / "chosen";
  // Neither folder has a comfy/ folder, so wizard_root can only be accepted as the configured
  // root.
  for (const fs::path& d : {first_root, wizard_root}) {
    fs::create_directories(d);
    spit(d / "main.py", "# start script\n");
  }
  struct Case {
    const char* name;
    std::function<void(EngineManager&)> set_folder;
  } cases[] = {
      {"stored by the wizard", [&](EngineManager&) { settings_->set("comfyui_root", wizard_root.string()); }},
      {"handed to the manager",
       [&](EngineManager& m) { m.set_paths(wizard_root, wizard_root / "user" / "default" / "workflows", {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    // Removes what the first case stored, which would otherwise make the second one pass by
    // itself.
    settings_->set("comfyui_root", nullptr);
    opts_.comfyui_root = first_root;
    // Built while first_root is still the configured folder; the change comes after, which is the
    // point of the test.
    EngineManager& m = manager();
    c.set_folder(m);
    platform::run({"bash", "-c", "cd \"$1\" && (exec -a python3 \"$0\" main.py --port \"$2\" --root \"$3\" >/dev/null 2>&1 &)",
                   ORVANE_FAKE_ENGINE, wizard_root.string(), std::to_string(port_), (other.path / "state").string()},
                  5s);
    const auto pids = listeners_within(port_, 5s);
    ASSERT_EQ(pids.size(), 1u);
    strays_.push_back(pids[0]);
    ASSERT_FALSE(platform::is_our_descendant(pids[0]));

    const Json r = m.stop();
    // A manager still holding first_root would refuse here, since the engine runs from
    // wizard_root.
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_FALSE(platform::process_alive(pids[0]));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!platform::pids_listening_on(port_).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
  }
}

// The folder of the engine that answers on the port, as its command line shows it.
TEST_F(EngineProcessTest, TheFolderOfTheEngineThatAnswersIsFound) {
  // With main.py and comfy/ this counts as a ComfyUI folder although it is not the configured
  // root.
  const fs::path installed = tmp_.path / "installed";
  fs::create_directories(installed / "comfy");
  spit(installed / "main.py", "# start script\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<fs::path> folder;
  } cases[] = {
      {"python3 main.py in a ComfyUI folder", {"main.py"}, installed},
      // its command line names no main.py; its /system_stats names the folder it serves
      {"the stand-in as the README starts it", {}, tmp_.path / "state"},
  };
  EXPECT_EQ(manager().running_engine_folder(), std::nullopt);  // nothing answers
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {ORVANE_FAKE_ENGINE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    for (const std::string& a : {std::string("--port"), std::to_string(port_), std::string("--root"),
                                 (tmp_.path / "state").string()})
      argv.push_back(a);
    platform::SpawnOptions so;
    // Both cases run from here, yet the second expects the state folder: a working folder alone,
    // with no main.py named, is not the answer.
    so.cwd = installed;
    so.discard_output = true;
    platform::Process engine = platform::spawn(argv, so);
    // The engine must be listening before it is asked about, or the answer would be none.
    ASSERT_EQ(listeners_within(port_, 5s).size(), 1u);
    EXPECT_EQ(manager().running_engine_folder(), c.folder);
    engine.kill();
    engine.wait(5000ms);
    // Up to 500 × 10 ms, five seconds, for the port to be free for the next case.
    for (int i = 0; i < 500 && !platform::pids_listening_on(port_).empty(); ++i) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(EngineProcessTest, NothingListeningStillEndsOurChild) {
  set_mode("silent");
  opts_.boot_timeout = 0.3;
  EXPECT_FALSE(manager().ensure_running());
  auto child = manager().proc();
  ASSERT_TRUE(child);
  // Set so that the check at the end can tell whether a stop that finds no listener leaves the
  // mode alone.
  manager().set_launch_mode("huishi");
  // The answer is about the port, where nobody listens, so ok is false even though our own silent
  // child is ended by this call.
  EXPECT_EQ(manager().stop().dump(),
            R"({"ok":false,"message":"未找到 ComfyUI 进程（端口 )" + std::to_string(port_) + R"( 无监听）"})");
  EXPECT_TRUE(child->poll().has_value());
  EXPECT_EQ(manager().proc(), nullptr);
  EXPECT_EQ(manager().launch_mode(), "huishi");
}

TEST_F(EngineProcessTest, ThisProcessIsNeverEnded) {
  fake::Options o;
  o.root = tmp_.path / "inproc";
  o.port = port_;
  // The port's listener is this test's own pid, so a stop that ended whoever listens would kill
  // the test run.
  fake::FakeEngine engine(o);  // listens in this very process
  EXPECT_EQ(manager().stop()["message"], "未找到 ComfyUI 进程（端口 " + std::to_string(port_) + " 无监听）");
  // The engine still answers, so the message above means that our own process is left out and not
  // that the port was free.
  EXPECT_TRUE(manager().probe_running());
}

// After a stop the engine is asked again: one started by hand at once is seen.
TEST_F(EngineProcessTest, AStopForgetsTheOnlineAnswer) {
  ASSERT_TRUE(manager().ensure_running());
  clock_.freeze();  // from here a cached answer stays fresh
  // Puts an online answer in the cache, which the frozen clock would keep fresh for good.
  ASSERT_TRUE(manager().is_running());
  ASSERT_EQ(manager().stop()["ok"], true);
  // The stop must have dropped that answer, as no time has passed to make it old.
  EXPECT_FALSE(manager().is_running());
  fake::Options o;
  o.root = tmp_.path / "inproc";
  o.port = port_;
  fake::FakeEngine engine(o);
  // The offline answer just given is not reused either: the clock still stands, so the engine was
  // really asked again.
  EXPECT_TRUE(manager().is_running());
}

TEST_F(EngineProcessTest, TheShellsExitCleanUpEndsTheEngine) {
  ASSERT_TRUE(manager().ensure_running());
  const int pid = manager().proc()->pid();
  shell::ShellEnv env;
  // A function and not a stored process, so the clean-up gets the child the manager has when it
  // runs.
  env.engine_process = [this] { return manager().proc(); };
  env.get_setting = [this](const std::string& key) { return settings_->get(key); };
  LogCapture log;
  shell::kill_child_processes(env);
  EXPECT_TRUE(log.has("[client] 终止 ComfyUI 进程 (PID=" + std::to_string(pid) + ")"));
  // Unlike stop(), this clean-up leaves the process with the manager: proc() still gives it, ended
  // and with its status collected.
  EXPECT_TRUE(manager().proc()->poll().has_value());
  EXPECT_TRUE(platform::pids_listening_on(port_).empty());
}

}  // namespace
}  // namespace orvane::engine
