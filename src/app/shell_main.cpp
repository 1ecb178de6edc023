/*
 * Starts the desktop program: fills the shell's environment step by step, then hands it to
 * run_main for good. The platform services go in first, because the failure path already leaves
 * through exit_process. The window component is tried next, then the configuration and settings
 * are bound in, the web backend attached and the diagnostics logged. A std::exception from the
 * configuration step onward is logged and ends the process with code 1.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "core/settings.h"
#include "platform/desktop.h"
#include "shell/day_log.h"
#include "shell/desktop_shell.h"
#include "platform/window_module.h"
#include "shell/startup_diag.h"
#include "app/services.h"
#include "app/web_backend.h"

namespace orvane::app {

using namespace shell;

namespace {

// The kernel separates the arguments with NUL bytes, so one that holds spaces or line breaks stays
// whole. An unreadable file gives an empty list.
std::vector<std::string> process_argv() {
  std::vector<std::string> out;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(f, arg, '\0')) out.push_back(arg);
  return out;
}

std::filesystem::path exe_path() {
  // A failed read gives an empty path, which main() answers by falling back to the current folder.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace

void use_platform_services(ShellEnv& env) {
  env.create_window = [](const platform::WindowOptions& o, platform::BridgeHandler b) {
    return platform::create_window(o, std::move(b));
  };
  env.message_box = [](const std::string& t, const std::string& m) { platform::show_message_box(t, m); };
  env.open_url = [](const std::string& url) { platform::open_in_browser(url); };
  env.reveal_file = [](const std::filesystem::path& f) { platform::reveal_in_folder(f); };
  env.exit_process = [](int code) {
    // _Exit runs no destructors and no atexit handlers, so the pending index changes and the
    // buffered output have to go out before it.
    write_pending_changes();
    flush_output();
    std::_Exit(code);
  };
}

void check_window_component(const std::filesystem::path& folder) {
#ifdef ORVANE_HAVE_WEBKIT
  if (!platform::has_display()) {
    log_line("[client] ★ 窗口组件 (GTK 3 + WebKitGTK 4.1) 未加载：无图形界面，将在默认浏览器中打开页面");
    return;
  }
#endif
  std::string error;
  if (platform::load_window_module(&error)) {
    log_line("[client] ★ 窗口组件 (GTK 3 + WebKitGTK 4.1) 全部加载成功");
    return;
  }
  const std::string text = "[client] ★★★ 顶层导入失败: ImportError: " + error + "，将在默认浏览器中打开页面\n";
  log_line(text);
  try {
    // A folder that refuses the log must not stop the start, so a failure here is swallowed.
    atomic_write(folder / "_import_error.log", text);
  } catch (const std::exception&) {
  }
}

void before_main(const ShellEnv& env) {
  log_startup_diagnostics(env.APP_DIR, exe_path(), process_argv(), is_packaged());
}

void main() {
  ShellEnv env;
  use_platform_services(env);
  // the window component is checked before the configuration is loaded
  std::filesystem::path exe_dir = exe_path().parent_path();
  if (exe_dir.empty()) {
    std::error_code ec;
    exe_dir = std::filesystem::current_path(ec);
  }
  check_window_component(exe_dir);
  try {
    const Config& c = config();
    env.APP_DIR = c.APP_DIR;
    env.WEB_HOST = c.WEB_HOST;
    env.WEB_PORT = c.WEB_PORT;
    env.ACCESS_TOKEN = c.ACCESS_TOKEN;
    env.DOWNLOAD_PAGE_URL = DOWNLOAD_PAGE_URL;
    env.lock_file = platform::lock_file_for(MUTEX_NAME);
    env.finish();
    Settings& s = process_settings();
    // Both lambdas hold a reference and ask the settings at call time, so the settings must
    // outlive env.
    env.is_first_run_completed = [&s] { return s.is_first_run_completed(); };
    env.get_setting = [&s](const std::string& key) { return s.get(key); };
    use_web_backend(env);
    before_main(env);
  } catch (const std::exception& e) {
    log_err_line(std::string("[client] 启动失败: ") + e.what());
    env.exit_process(1);
  }
  run_main(env);
}

}  // namespace orvane::app
