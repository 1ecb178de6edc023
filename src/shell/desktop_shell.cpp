/*
 * Takes the application from process start to a running window. run_main wraps main_body, which
 * sets up the log, checks for another instance, connects to a web server or starts one, and opens
 * the window on the page chosen by start_page. The server and the cloud tunnel run on detached
 * threads that hold a reference to the ShellEnv, so it must outlive them. The instance lock, the
 * bridge and the window are kept at file level for the life of the process.
 */
#include "shell/desktop_shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/desktop.h"
#include "shell/day_log.h"
#include "shell/startup_diag.h"
#include "shell/window_api.h"

namespace orvane::shell {

namespace {

using namespace std::chrono_literals;

// The single-instance lock of this process, never let go.
platform::InstanceLock g_instance_lock;
// The lock could not be made: the start-up says so instead of a passed check.
bool g_lock_failed = false;

// The bridge and the window of this process; the window goes first, as its handlers use the
// bridge.
std::unique_ptr<WindowApi> g_api;
std::unique_ptr<platform::Window> g_window;

// Relies on WEB_URL, so finish() has to run first.
std::string main_page(const ShellEnv& env) { return env.WEB_URL + "/?token=" + env.ACCESS_TOKEN; }

}  // namespace

// The addresses are plain strings built once; after a change of host, port or token this must be
// called again.
void ShellEnv::finish() {
  WEB_URL = "http://" + WEB_HOST + ":" + std::to_string(WEB_PORT);
  WEB_URL_WITH_TOKEN = WEB_URL + "/?token=" + ACCESS_TOKEN;
}

// Opens and closes the step file on each call, so earlier steps stay on disk if a later one ends
// the process. A failure to write it is only logged and does not stop the start-up.
void log_step(const ShellEnv& env, int step, const std::string& text) {
  const std::string line = "STEP " + std::to_string(step) + ": " + text;
  try {
    std::ofstream f(env.APP_DIR / "_main_steps.log", std::ios::binary | std::ios::app);
    if (!f) throw OSError(std::strerror(errno));
    f << "[" << hms_ms() << "] " << line << "\n";
    f.flush();
    // Checked after the flush because a short write sits in the stream's buffer until then, and a
    // full disk would not show earlier.
    if (!f) throw OSError("写入失败");
  } catch (const std::exception& e) {
    log_line(std::string("[step log error] ") + e.what());
  }
  log_line("[client] " + line);
}

// Only a lock held elsewhere returns false. If the lock cannot be made or the attempt throws, the
// start-up goes on.
bool check_single_instance(const ShellEnv& env) {
  g_lock_failed = false;
  try {
    std::string error;
    platform::InstanceLock lock;
    switch (platform::acquire_instance_lock(env.lock_file, lock, &error)) {
      case platform::LockResult::Failed:
        log_line("[client] 无法创建互斥锁" + (error.empty() ? std::string() : "（" + error + "）") +
                 "，无法确认是否已有实例在运行，仍继续启动");
        g_lock_failed = true;
        return true;
      case platform::LockResult::AlreadyHeld:
        log_line("[client] 检测到互斥锁已存在");
        return false;
      case platform::LockResult::Acquired:
        // The local lock ends with this function, so it is moved into the process-wide object
        // before being kept.
        g_instance_lock = std::move(lock);
        g_instance_lock.keep_for_process();
        log_line("[client] 互斥锁创建成功，允许启动");
        return true;
    }
  } catch (const std::exception& e) {
    log_line(std::string("[client] 检测单实例失败: ") + e.what());
  }
  return true;
}

void show_already_running_message(const ShellEnv& env) {
  try {
    env.message_box(APP_TITLE, std::string(APP_TITLE) + "已在运行中！\n\n请先关闭已打开的软件窗口，再重新启动。");
  } catch (const std::exception& e) {
    log_line(std::string("[client] 显示提示框失败: ") + e.what());
  }
}

// Tries the resolved addresses in turn and stops at the first that accepts a connection. Each may
// take up to a second, so a host with two silent addresses can block for about two. A name that
// does not resolve counts as closed.
bool is_port_open(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool open = false;
  for (addrinfo* ai = res; ai && !open; ai = ai->ai_next) {
    // Non-blocking, so that the one-second poll sets the limit instead of the system's much longer
    // connect time-out.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Writable means only that the attempt has finished; SO_ERROR tells success from refusal. On
      // a time-out rc keeps its -1 and the address counts as closed.
      if (::poll(&p, 1, 1000) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
      }
    }
    open = rc == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return open;
}

// Shared by the server thread and the waiter, with both flags guarded by m. It is held by
// shared_ptr because the waiter may time out and leave while the thread still has to report.
struct WebStart {
  std::mutex m;
  std::condition_variable cv;
  bool listening = false;
  bool ended = false;
};

// Until the server says it listens (or a probe finds the port open), the thread ends, or the
// time-out passes.
bool wait_for_web_server(const ShellEnv& env, WebStart& start, double timeout) {
  Clock& clock = io_clock();
  const double until = clock.steady() + timeout;
  std::unique_lock<std::mutex> lock(start.m);
  while (true) {
    // Tested before ended, so a server that listened and then stopped still counts as having come
    // up.
    if (start.listening) return true;
    if (start.ended) return false;
    // The probe can take seconds, and the server thread needs this mutex to report.
    lock.unlock();
    if (is_port_open(env.WEB_HOST, env.WEB_PORT)) return true;
    lock.lock();
    // Comes after the probe, so even a time-out of 0 gets one attempt.
    if (clock.steady() >= until) return false;
    // Wakes at least every 50 ms for another probe but not past the deadline: with 20 ms left it
    // waits 20, not 50.
    start.cv.wait_until(lock, steady_point(std::min(until, clock.steady() + 0.05)),
                        [&] { return start.listening || start.ended; });
  }
}

// Loads the application on the calling thread, so its errors reach the caller, then serves it on a
// detached thread. Returns at once; wait_for_web_server tells when the server is up.
std::shared_ptr<WebStart> start_web_server(ShellEnv& env) {
  env.load_web_app();  // an error here ends the sequence
  auto start = std::make_shared<WebStart>();
  std::thread([&env, start] {
    auto listening = [start] {
      std::lock_guard<std::mutex> lock(start->m);
      start->listening = true;
      start->cv.notify_all();
    };
    try {
      env.serve_web_app(env.WEB_HOST, env.WEB_PORT, listening);
    } catch (const std::exception& e) {
      log_err_line(std::string("[client] Web 服务线程异常退出: ") + error_kind(e) + ": " + e.what());
    }
    // Reached after a normal return as well as a caught exception, so the waiter stops at once
    // instead of sitting out the time-out.
    std::lock_guard<std::mutex> lock(start->m);
    start->ended = true;
    start->cv.notify_all();
  }).detach();
  return start;
}

// Does nothing unless the engine_mode setting is exactly "cloud"; a missing getter, a non-string
// or an empty value counts as "local". Problems are logged and leave the start-up running.
void start_cloud_tunnel_autoconnect(ShellEnv& env) {
  try {
    std::string mode = "local";
    if (env.get_setting) {
      const Json m = env.get_setting("engine_mode");
      if (m.is_string() && !m.get<std::string>().empty()) mode = m.get<std::string>();
    }
    if (mode != "cloud") return;
    // Caught below and logged; checked here so that the thread never calls an empty function.
    if (!env.connect_cloud) throw RuntimeError("云端隧道组件未加载");
    // Connecting happens in the background so that the window does not wait for the tunnel. The
    // thread needs its own try, as an exception leaving it would end the process.
    std::thread([&env] {
      try {
        const auto [ok, msg] = env.connect_cloud();
        log_line(std::string("[V2.4] 云端模式：启动自动连接隧道 ") + (ok ? "成功" : "失败: " + msg));
      } catch (const std::exception& e) {
        log_line("[V2.4] 云端模式：启动自动连接隧道异常: " + error_kind(e) + ": " + e.what());
      }
    }).detach();
    log_line("[V2.4] 云端模式：后台自动连接SSH隧道中…");
  } catch (const std::exception& e) {
    log_line(std::string("[V2.4] 云端自动连接初始化跳过（不影响启动）: ") + e.what());
  }
}

void set_window_icon(platform::Window& window, const std::filesystem::path& icon) {
  try {
    // With the error code form, a path that cannot be examined counts as missing instead of
    // throwing.
    std::error_code ec;
    if (!std::filesystem::exists(icon, ec)) {
      log_line("[client] 无法设置图标: " + path_str(icon));
      return;
    }
    if (!window.set_icon(icon)) {
      log_line("[client] 加载图标失败");
      return;
    }
    log_line("[client] 窗口图标设置成功: " + path_str(icon) + " (attempt=1)");
  } catch (const std::exception& e) {
    log_line(std::string("[client] 设置窗口图标失败: ") + e.what());
  }
}

// The main page is the default, and only a clear "not completed" leads to the wizard. If the check
// throws, the main page is loaded.
std::string start_page(const ShellEnv& env) {
  std::string page = main_page(env);
  try {
    if (env.is_first_run_completed()) {
      log_line("[client] 已完成配置，加载主页面");
    } else {
      page = env.WEB_URL + "/setup_wizard?token=" + env.ACCESS_TOKEN;
      log_line("[client] 首次启动，加载配置向导");
    }
  } catch (const std::exception& e) {
    log_line(std::string("[client] 检查首次配置状态失败，加载主页面: ") + e.what());
  }
  return page;
}

std::string address_for_log(const std::string& url) {
  // Cutting at the '?' keeps the access token out of the log: "host/setup_wizard?token=abc"
  // becomes "host/setup_wizard...". Without a '?', find gives npos and substr keeps the whole
  // text.
  return utf8::head(url.substr(0, url.find('?')), 80) + "...";
}

namespace {

// Leaves only by ending the process or by an exception that run_main handles. The abort after each
// exit_process keeps the noreturn promise should that call come back.
[[noreturn]] void main_body(ShellEnv& env) {
  setup_global_logging(env.APP_DIR / "logs");
  log_step(env, 1, "main() 开始执行");
  if (!check_single_instance(env)) {
    log_step(env, 1, "FAIL: 互斥锁冲突，已有实例运行");
    show_already_running_message(env);
    log_line("[client] 已有实例在运行，退出...");
    // The log is copied by another thread, so lines still in its pipes would be lost with the
    // process.
    flush_output();
    env.exit_process(0);
    std::abort();
  }
  log_step(env, 1, g_lock_failed ? "WARN: 无法创建互斥锁，未做单实例检查" : "OK: 单实例检查通过");

  // From here on, relative paths resolve against APP_DIR.
  std::filesystem::current_path(env.APP_DIR);
  log_step(env, 2, "工作目录设置完成: APP_DIR=" + path_str(env.APP_DIR));

  // A port that already answers is used as it is, and load_web_app is then not called.
  if (is_port_open(env.WEB_HOST, env.WEB_PORT)) {
    log_line("✅ 检测到后端已运行，直接连接");
  } else {
    log_line("正在启动后端服务...");
    // After a time-out the server thread carries on with its own share of this state, so the page
    // may still come up later.
    auto started = start_web_server(env);
    if (wait_for_web_server(env, *started, env.web_wait_timeout)) log_line("✅ 后端已就绪");
    else log_line("⚠️ 后端启动超时，仍尝试打开窗口");
  }
  log_step(env, 4, "准备创建窗口");

  start_cloud_tunnel_autoconnect(env);

  // the bridge and the window live as long as the process
  g_window.reset();
  g_api = std::make_unique<WindowApi>(env);
  WindowApi* api = g_api.get();
  const std::string page = start_page(env);
  log_step(env, 5, "创建窗口: url=" + address_for_log(page));

  platform::WindowOptions opts;
  opts.title = APP_TITLE;
  opts.url = page;
  g_window =
      env.create_window(opts, [api](const std::string& method, const Json& args) { return api->call(method, args); });
  platform::Window* window = g_window.get();
  if (!window) throw RuntimeError("无法创建窗口");
  log_step(env, 5, window->is_window() ? std::string("窗口创建成功")
                                        : std::string("没有图形界面，未创建窗口，已改用默认浏览器打开"));

  // The bridge must exist before the window, whose call handler points to it, so it learns of the
  // window only now.
  api->set_window(window);
  window->subscribe(platform::WindowEvent::Closing, [&env] { on_closing(env); });
  window->subscribe(platform::WindowEvent::Interrupted, [&env] { on_stop_signal(env); });
  log_step(env, 5, "窗口事件绑定完成");

  const std::filesystem::path icon = env.APP_DIR / "static" / "app_icon.ico";
  // The icon waits for the Shown event; the path is captured by value because the handler runs
  // later.
  window->subscribe(platform::WindowEvent::Shown, [window, icon] { set_window_icon(*window, icon); });
  log_step(env, 6, "启动窗口事件循环");

  // Blocks this thread in the event loop, so the subscriptions have to be in place before it.
  window->run();

  log_step(env, 6, "窗口事件循环已返回");
  log_line("[client] 窗口事件循环意外返回，强制结束进程");
  flush_output();
  env.exit_process(0);
  std::abort();
}

}  // namespace

// Last stop for errors from the start-up: they are logged, flushed through the tee, and the
// process ends with code 1.
void run_main(ShellEnv& env) {
  try {
    main_body(env);
  } catch (const std::exception& e) {
    log_err_line("Traceback: " + error_kind(e) + ": " + e.what());
    flush_output();
    env.exit_process(1);
  }
  std::abort();
}

}  // namespace orvane::shell
