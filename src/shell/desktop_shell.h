// The program's start-up sequence: day log, single instance, working folder, web server
// thread, cloud auto-connect, start page, window with its bridge, window loop.
#pragma once

#include <memory>

#include <filesystem>
#include <string>

#include "platform/window.h"
#include "shell/shell_env.h"

namespace orvane::shell {

// Appends "[HH:MM:SS.mmm] STEP n: text" to _main_steps.log in APP_DIR and prints it.
void log_step(const ShellEnv& env, int step, const std::string& text = "");
// True when this process may run; the lock is kept for the life of the process.
bool check_single_instance(const ShellEnv& env);
void show_already_running_message(const ShellEnv& env);
bool is_port_open(const std::string& host, int port);
// Loads the web application and serves it on a thread of its own; the record tells when it
// listens or has ended.
struct WebStart;
std::shared_ptr<WebStart> start_web_server(ShellEnv& env);
// Until the server listens (or the port answers), its thread ends, or the time-out passes.
bool wait_for_web_server(const ShellEnv& env, WebStart& start, double timeout = 30);
void start_cloud_tunnel_autoconnect(ShellEnv& env);
void set_window_icon(platform::Window& window, const std::filesystem::path& icon);
// The start page: the setup wizard until first-run setup is complete, else the main page.
std::string start_page(const ShellEnv& env);
// The address as logged: without its query, at most 80 characters, then "...".
std::string address_for_log(const std::string& url);

// The sequence; ends through env.exit_process (0, or 1 when an error escapes).
[[noreturn]] void run_main(ShellEnv& env);

}  // namespace orvane::shell
