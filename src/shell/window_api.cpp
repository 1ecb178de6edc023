/*
 * Carries out what the page asks of the desktop shell: window control, downloads, opening the
 * browser, and ending the program together with its engine process. Calls enter through call() by
 * method name, while window events come back through the handlers that set_window subscribes;
 * those handlers, not the requests, change is_maximized_. A download runs on its own detached
 * thread, which reserves a file name, writes to a temporary file and renames it at the end. The
 * exit functions first ask engine_to_be_stopped, then clean up, flush the output and leave the
 * process. Most failures are logged and turned into a false or empty result.
 */
#include "shell/window_api.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "shell/day_log.h"
#include "base/url.h"

namespace orvane::shell {

namespace {

using namespace std::chrono_literals;

// An empty HOME counts as unset and the password database is asked instead. do_download catches
// the error thrown here and saves to the current folder.
std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw OSError("找不到用户主目录");
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Polls every 20 ms against the steady clock, so a change of the system time does not stretch the
// limit. The last check after the loop catches a process that ended during the final sleep.
bool wait_gone(int pid, std::chrono::milliseconds limit) {
  Clock& clock = io_clock();
  const double end = clock.steady() + std::chrono::duration<double>(limit).count();
  while (clock.steady() < end) {
    if (!platform::process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !platform::process_alive(pid);
}

}  // namespace

// ---------------------------------------------------------------- window control

void WindowApi::set_window(platform::Window* window) {
  // Stored before subscribing, so that a handler running right after its subscription already
  // finds the window.
  window_ = window;
  try {
    window->subscribe(platform::WindowEvent::Maximized, [this] { on_maximized(); });
    window->subscribe(platform::WindowEvent::Restored, [this] { on_restored(); });
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] 注册窗口事件失败: ") + e.what());
  }
  // Kept apart from the block above: a failed Maximized or Restored subscription must not cost the
  // window its frame styles.
  try {
    window->subscribe(platform::WindowEvent::Loaded, [this] { apply_thickframe(); });
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] 注册 loaded 事件失败: ") + e.what());
  }
}

void WindowApi::on_maximized() {
  // exchange returns the old value, so a repeated Maximized event stops here and the page is told
  // once per change. Clearing the toggle guard below lets the next toggle through without waiting
  // for its time limit.
  if (is_maximized_.exchange(true)) return;
  toggling_ = false;
  toggling_until_ = 0;
  if (auto* w = window_.load()) {
    try {
      // The page hook is optional; the script does nothing when the page has not defined it.
      w->evaluate_js("window._onWindowMaximized && window._onWindowMaximized();");
    } catch (const std::exception& e) {
      log_line(std::string("[WindowApi] evaluate_js 失败 (maximized): ") + e.what());
    }
  }
}

void WindowApi::on_restored() {
  // Mirror of on_maximized: a Restored event while the flag is already false is ignored.
  if (!is_maximized_.exchange(false)) return;
  toggling_ = false;
  toggling_until_ = 0;
  if (auto* w = window_.load()) {
    try {
      w->evaluate_js("window._onWindowRestored && window._onWindowRestored();");
    } catch (const std::exception& e) {
      log_line(std::string("[WindowApi] evaluate_js 失败 (restored): ") + e.what());
    }
  }
}

void WindowApi::apply_thickframe() {
  if (applied_thickframe_) return;
  auto* w = window_.load();
  try {
    if (!w || !w->apply_frame_styles()) {
      log_line("[WindowApi] 未找到窗口句柄，无法应用 WS_THICKFRAME");
      return;
    }
    // Set after success alone, so a Loaded event that comes before the window handle exists leaves
    // the next one free to try again.
    applied_thickframe_ = true;
    log_line("[WindowApi] 已应用 WS_THICKFRAME 样式 + 深色边框，窗口可拖动边框改变大小");
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] 应用 WS_THICKFRAME 失败: ") + e.what());
  }
}

void WindowApi::minimize() {
  auto* w = window_.load();
  if (!w) return;
  try {
    w->minimize();
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] WM_SYSCOMMAND 最小化失败，回退到默认: ") + e.what());
  }
}

bool WindowApi::toggle_maximize() {
  auto* w = window_.load();
  if (!w) return false;
  const double now = now_ts();
  // Swallows a second request while the first is under way. A toggle at 10.00 sets the limit to
  // 10.10; a call at 10.05 just returns the current state, unless the window event has cleared the
  // guard by then. The limit also frees the guard when no event arrives.
  if (toggling_ && now < toggling_until_) return is_maximized_;
  toggling_ = true;
  toggling_until_ = now + 0.1;
  // Read once, so that the second attempt below goes in the same direction even if an event
  // changes the flag in between.
  const bool restore = is_maximized_;
  try {
    if (restore) w->restore();
    else w->maximize();
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] toggle_maximize 失败: ") + e.what());
    try {
      if (restore) w->restore();
      else w->maximize();
    } catch (const std::exception& e2) {
      log_line(std::string("[WindowApi] fallback maximize 也失败: ") + e2.what());
    }
    // After a failed first attempt the guard is lifted at once, whether or not the second attempt
    // worked, so the user can try again immediately.
    toggling_ = false;
    toggling_until_ = 0;
  }
  // The flag changes in the event handlers, so this may still be the state before the toggle when
  // the event has not arrived yet.
  return is_maximized_;
}

Json WindowApi::call(const std::string& method, const Json& args) {
  // A missing or null argument, or args that is not a list, gives the default; a value of another
  // type raises instead of being converted.
  auto text_arg = [&](size_t i, const char* def) -> std::string {
    if (!args.is_array() || args.size() <= i || args[i].is_null()) return def;
    if (!args[i].is_string()) throw TypeError("参数必须是文本");
    return args[i].get<std::string>();
  };
  if (method == "minimize") {
    minimize();
    return nullptr;
  }
  if (method == "toggle_maximize") return toggle_maximize();
  if (method == "is_maximized") return is_maximized();
  // close_window does not return, so the page gets no answer to this call and the lines below are
  // not reached.
  if (method == "close_window") close_window();
  if (method == "download_file") return download_file(text_arg(0, ""), text_arg(1, "download"));
  if (method == "open_download_page") return open_download_page(text_arg(0, ""));
  throw AttributeError("desktopApi 没有方法: " + method);
}

// ---------------------------------------------------------------- downloads and browser

bool WindowApi::open_download_page(const std::string& url) {
  const std::string target = url.empty() ? env_.DOWNLOAD_PAGE_URL : url;
  try {
    if (!parse_http_url(target)) throw ValueError("只能打开 http 或 https 地址: " + target);
    env_.open_url(target);
    log_line("[WindowApi] 已打开下载页面: " + target);
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] 打开下载页面失败: ") + e.what());
    return false;
  }
}

std::optional<std::string> WindowApi::download_address(const std::string& url_path) const {
  // Anything starting with "http" is taken as a full address and has to parse as one: "httpfoo" is
  // refused, not treated as a local path.
  if (url_path.rfind("http", 0) == 0) {
    if (!parse_http_url(url_path)) return std::nullopt;
    return url_path;
  }
  // a path of the local web application
  // (a path that does not begin with "/" would change the host part of the address)
  if (!url_path.empty() && url_path[0] != '/') return std::nullopt;
  // An empty path passes the check above and stands for WEB_URL itself.
  return env_.WEB_URL + url_path;
}

bool WindowApi::download_file(const std::string& url_path, const std::string& default_filename) {
  try {
    const auto address = download_address(url_path);
    if (!address) throw ValueError("只能下载 http 或 https 地址或本地路径: " + url_path);
    // The thread is detached and uses this object, so the WindowApi must outlive every running
    // download. The address and name are copied into it. True means that the download was started;
    // its outcome appears in the log.
    std::thread([this, url = *address, default_filename] {
      do_download(url, default_filename);
    }).detach();
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] 启动下载失败: ") + e.what());
    return false;
  }
}

// Decoding comes before the cut, so an encoded separator is cut as well:
// filename*=UTF-8''a%2Fb.zip becomes "a/b.zip" and then "b.zip". Cutting first would leave the
// folder part in the name.
std::string filename_from_disposition(const std::string& header) {
  static const Regex extended(R"re(filename\*=UTF-8''([^;]+))re", Regex::IGNORECASE);
  static const Regex plain(R"re(filename="?([^";]+)"?)re", Regex::IGNORECASE);
  std::string value;
  if (auto m = extended.search(header)) value = m->group(1);
  else if (auto m2 = plain.search(header)) value = m2->group(1);
  else return "";
  value = utf8::sanitize(url_decode(value));
  const auto cut = value.find_last_of("/\\");
  return cut == std::string::npos ? value : value.substr(cut + 1);
}

std::string download_name(const std::string& from_header, const std::string& default_filename) {
  auto last_part = [](const std::string& s) {
    const auto cut = s.find_last_of("/\\");
    return cut == std::string::npos ? s : s.substr(cut + 1);
  };
  // from_header is not reduced here because filename_from_disposition has already done so; the
  // default name comes from the page and still needs it.
  const std::string name = utf8::strip(from_header);
  if (is_plain_name(name)) return name;
  const std::string def = utf8::strip(last_part(default_filename));
  if (is_plain_name(def)) return def;
  return "download";
}

std::filesystem::path reserve_download_path(const std::filesystem::path& folder,
                                            const std::string& name) {
  const std::filesystem::path first = folder / name;
  // the extension starts at the last dot that does not begin the name
  std::string stem = name, ext;
  const auto dot = name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and ".gz", so its second copy is "a.tar_1.gz". For ".profile"
  // the first other character stands after the dot, so the whole name is the stem and the copy is
  // ".profile_1".
  if (dot != std::string::npos && name.find_first_not_of('.') < dot) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 0; n < 100000; ++n) {
    const std::filesystem::path p = n == 0 ? first : folder / (stem + "_" + std::to_string(n) + ext);
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing counts as taken, as
    // does a path whose status cannot be read.
    if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found)
      continue;
    // O_EXCL closes the gap between the check above and the creation: when another download takes
    // the name first, open fails with EEXIST and the next number is tried. Any other error, such
    // as a missing write permission, would hit the other numbers too and is raised.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) throw OSError(std::string(std::strerror(errno)) + ": " + path_str(p));
  }
  throw OSError("找不到可用的文件名: " + name);
}

// The final name is held by an empty placeholder while the data goes to a temporary file, so a
// broken transfer does not leave a partial file under the final name. Errors raised on the way
// meet in the catch block, which removes both.
std::optional<std::filesystem::path> WindowApi::do_download(const std::string& url,
                                                             const std::string& default_filename) {
  std::filesystem::path final_path, temp_path;
  try {
    const auto parts = parse_http_url(url);
    if (!parts) throw ValueError("只能下载 http 或 https 地址: " + url);
    httplib::Headers headers;
    // The access token goes along only when scheme, host and port all match the local web
    // application; other servers do not receive it.
    if (const auto web = parse_http_url(env_.WEB_URL); web && same_origin(*web, *parts))
      headers.emplace("X-Access-Token", env_.ACCESS_TOKEN);
    log_line("[WindowApi] 开始下载: " + url);

    httplib::Client cli(parts->origin());
    cli.set_connection_timeout(300, 0);
    cli.set_read_timeout(300, 0);
    // A redirect is not followed: its status, for example 302, ends the download as a failure, and
    // the headers are not sent on to another address.
    cli.set_follow_location(false);
    FILE* out = nullptr;
    int status = 0;
    uint64_t written = 0;
    std::string write_error;
    auto res = cli.Get(
        parts->target, headers,
        [&](const httplib::Response& r) {
          // Kept outside the callback because returning false makes Get report a cancelled
          // request; the saved status later tells an HTTP refusal from a connection error.
          status = r.status;
          if (status != 200) return false;
          const std::string name = download_name(
              filename_from_disposition(r.get_header_value("Content-Disposition")),
              default_filename.empty() ? "download" : default_filename);
          std::filesystem::path folder = env_.downloads_dir;
          try {
            if (folder.empty()) folder = home_dir() / "Downloads";
            std::filesystem::create_directories(folder);
          } catch (const std::exception&) {
            // Without a usable Downloads folder the file goes to the current folder instead of
            // being lost.
            folder = std::filesystem::current_path();
          }
          final_path = reserve_download_path(folder, name);
          temp_path = write_temporary_path(final_path);
          // The "x" makes fopen fail when the temporary file already exists, instead of
          // overwriting it.
          out = std::fopen(temp_path.c_str(), "wbx");
          if (!out) {
            write_error = std::strerror(errno);
            return false;
          }
          return true;
        },
        [&](const char* data, size_t len) {
          if (len == 0) return true;
          if (std::fwrite(data, 1, len, out) != len) {
            write_error = std::strerror(errno);
            return false;
          }
          written += len;
          return true;
        });
    // Status 0 means that no response arrived and is handled below. For other codes nothing was
    // reserved or opened, so there is nothing to remove.
    if (status != 0 && status != 200) {
      log_line("[WindowApi] 下载失败: HTTP " + std::to_string(status));
      return std::nullopt;
    }
    // Closed before any throw below, so the handle is released on the error paths. fclose writes
    // out the buffered rest, so its failure means an incomplete file.
    const bool closed = out == nullptr || std::fclose(out) == 0;
    // Checked before res: a write error makes the callback cancel the transfer, and res would then
    // name the cancellation rather than the cause.
    if (!write_error.empty()) throw OSError("写入文件失败: " + write_error);
    if (!res) throw RequestConnectionError(httplib::to_string(res.error()));
    if (!closed) throw OSError("写入文件失败");
    // Replaces the empty placeholder in one step; the name shows either the placeholder or the
    // complete file.
    std::filesystem::rename(temp_path, final_path);
    temp_path.clear();
    log_line("[WindowApi] 下载完成: " + path_str(final_path) + " (" + std::to_string(written) +
             " bytes)");
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] 下载异常: ") + e.what());
    std::error_code ec;
    if (!temp_path.empty()) std::filesystem::remove(temp_path, ec);
    if (!final_path.empty()) std::filesystem::remove(final_path, ec);
    return std::nullopt;
  }
  // A separate block, because failing to show the folder must not remove or disown a finished
  // file.
  try {
    env_.reveal_file(final_path);
  } catch (const std::exception& e) {
    log_line(std::string("[WindowApi] 打开文件夹失败: ") + e.what());
  }
  return final_path;
}

// ---------------------------------------------------------------- shutdown

bool engine_to_be_stopped(ShellEnv& env) {
  // Only the exact choice "keep" spares the engine. A missing hook, no choice or an exception in
  // the hook all lead to stopping it.
  try {
    const auto choice = env.exit_choice ? env.exit_choice() : std::nullopt;
    if (choice && *choice == "keep") {
      log_line("[client] ★ 用户选择保留 ComfyUI，跳过 kill_child_processes()");
      return false;
    }
  } catch (const std::exception&) {
  }
  return true;
}

namespace {

// The engine port of the settings; nothing when it cannot be read.
std::optional<int> engine_port(ShellEnv& env) {
  try {
    const Json v = env.get_setting ? env.get_setting("comfyui_port") : Json();
    if (!v.is_null()) return static_cast<int>(py::to_int(v));
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The ComfyUI folder of the settings, against which a listener we did not start is judged.
std::vector<std::filesystem::path> engine_roots(ShellEnv& env) {
  try {
    const Json v = env.get_setting ? env.get_setting("comfyui_root") : Json();
    if (v.is_string() && !v.get<std::string>().empty()) return {path_from(v.get<std::string>())};
  } catch (const std::exception&) {
  }
  return {};
}

// Terminates the engine process of the manager; killed when it is not gone within 2 s.
void end_engine_process(ShellEnv& env) {
  try {
    // The shared pointer keeps the process object alive through the waits, which take up to about
    // 4 s: 2 s after terminate and 2 s after kill. Failures are logged here, so the callers still
    // go on to the port.
    if (std::shared_ptr<platform::Process> proc = env.engine_process ? env.engine_process() : nullptr;
        proc && proc->valid()) {
      log_line("[client] 终止 ComfyUI 进程 (PID=" + std::to_string(proc->pid()) + ")");
      proc->terminate();
      if (!proc->wait(2000ms)) {
        proc->kill();
        if (!proc->wait(2000ms)) throw TimeoutError("进程未在 2 秒内结束");
      }
    }
  } catch (const std::exception& e) {
    log_line(std::string("[client] 终止 ComfyUI 失败: ") + e.what());
  }
}

// The listener may have ended since the port was listed; that is logged as a failure and does not
// stop the loop in the caller.
void end_port_holder(int port, int pid, const std::string& name) {
  log_line("[client] 终止占用端口 " + std::to_string(port) + " 的进程 (PID=" + std::to_string(pid) + ", Name=" + name +
           ")");
  try {
    if (!platform::process_alive(pid)) throw LookupError("进程不存在");
    platform::kill_tree(pid, true);
    wait_gone(pid, 1000ms);
  } catch (const std::exception& e) {
    log_line("[client] 终止进程 " + std::to_string(pid) + " 失败: " + e.what());
  }
}

}  // namespace

// The engine process goes first, so that the port listing then shows what is left. The inner try
// keeps a port failure from skipping the closing log line.
void kill_child_processes(ShellEnv& env) {
  try {
    log_line("[client] 正在清理子进程...");
    end_engine_process(env);
    try {
      const std::optional<int> port = engine_port(env);
      if (!port) throw ValueError("无法读取 comfyui_port 设置");
      const std::vector<std::filesystem::path> roots = engine_roots(env);
      for (int pid : platform::pids_listening_on(*port)) {
        const std::string name = platform::process_name(pid);
        // If this program itself listens on the port, it must not end itself in the middle of the
        // clean-up.
        if (pid == ::getpid()) continue;
        if (!platform::may_end_engine_process(pid, roots)) {
          log_line("[client] 端口 " + std::to_string(*port) + " 被其他程序占用 (PID=" +
                   std::to_string(pid) + ", Name=" + name + ")，不是本程序启动的 ComfyUI，未终止");
          continue;
        }
        end_port_holder(*port, pid, name);
      }
    } catch (const std::exception& e) {
      log_line(std::string("[client] 清理端口占用失败: ") + e.what());
    }
    log_line("[client] 子进程清理完成");
  } catch (const std::exception& e) {
    log_line(std::string("[client] 清理子进程异常: ") + e.what());
  }
}

// Stricter than kill_child_processes: a listener has to descend from this process, and the
// configured engine folder does not count. An unreadable port setting skips the port step without
// a message.
void end_started_processes(ShellEnv& env) {
  try {
    log_line("[client] 正在结束本程序启动的进程...");
    end_engine_process(env);
    if (const std::optional<int> port = engine_port(env)) {
      for (int pid : platform::pids_listening_on(*port)) {
        if (pid == ::getpid()) continue;
        const std::string name = platform::process_name(pid);
        if (platform::is_our_descendant(pid)) {
          end_port_holder(*port, pid, name);
          continue;
        }
        log_line("[client] 端口 " + std::to_string(*port) + " 上的进程 (PID=" + std::to_string(pid) + ", Name=" + name +
                 ") 不是本程序启动的，保留运行（如需停止请自行结束它）");
      }
    }
    log_line("[client] 本程序启动的进程已结束");
  } catch (const std::exception& e) {
    log_line(std::string("[client] 清理子进程异常: ") + e.what());
  }
}

void on_closing(ShellEnv& env) {
  if (engine_to_be_stopped(env)) {
    // Shared ownership, because the worker may still run after the wait below has given up and
    // must not write to a dead stack variable.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([&env, done] {
      try {
        kill_child_processes(env);
      } catch (...) {
      }
      *done = true;
    }).detach();
    // Bounds how long a closed window can hold up the exit. The worst case for the engine, 4 s,
    // plus 1 s for one port holder just fills it; after that the process leaves even if the worker
    // is still busy.
    const double end = io_clock().steady() + 5;
    while (!*done && io_clock().steady() < end) std::this_thread::sleep_for(10ms);
  } else {
    log_line("[client] ★ 保留 ComfyUI 运行：跳过进程清理，直接退出");
  }
  log_line("[client] 窗口已关闭，强制退出进程...");
  flush_output();
  env.exit_process(0);
  // Reached only if exit_process returns; it keeps the noreturn promise.
  std::abort();
}

// The clean-up runs on the calling thread with no overall time limit, unlike on_closing.
void on_stop_signal(ShellEnv& env) {
  if (engine_to_be_stopped(env)) {
    try {
      end_started_processes(env);
    } catch (...) {
    }
  } else {
    log_line("[client] ★ 保留 ComfyUI 运行：跳过进程清理，直接退出");
  }
  log_line("[client] 收到结束信号，退出进程...");
  flush_output();
  env.exit_process(0);
  std::abort();
}

// Does the same clean-up as on_closing but on the calling thread, so the exit waits until it has
// finished.
void WindowApi::close_window() {
  if (engine_to_be_stopped(env_)) {
    try {
      kill_child_processes(env_);
    } catch (...) {
    }
  } else {
    log_line("[client] ★ 保留 ComfyUI 运行：跳过进程清理，直接退出");
  }
  log_line("[client] close_window 触发，强制退出进程...");
  flush_output();
  env_.exit_process(0);
  std::abort();
}

}  // namespace orvane::shell
