// The script bridge: the object the page reaches as window.desktopApi. Window control,
// downloads into the Downloads folder, the default browser and the close button.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/window.h"
#include "shell/shell_env.h"

namespace orvane::shell {

class WindowApi {
 public:
  explicit WindowApi(ShellEnv& env) : env_(env) {}

  void set_window(platform::Window* window);
  bool open_download_page(const std::string& url = "");
  bool download_file(const std::string& url_path = "", const std::string& default_filename = "download");
  void on_maximized();
  void on_restored();
  void apply_thickframe();
  void minimize();
  bool toggle_maximize();
  bool is_maximized() const { return is_maximized_.load(); }
  [[noreturn]] void close_window();

  // The page's call by method name with its arguments (a list).
  Json call(const std::string& method, const Json& args);

  // The download worker's work, on the calling thread. The saved file, or nothing.
  std::optional<std::filesystem::path> do_download(const std::string& url,
                                                    const std::string& default_filename);
  // The address a download_file url_path stands for; nothing when it is refused.
  std::optional<std::string> download_address(const std::string& url_path) const;

 private:
  ShellEnv& env_;
  std::atomic<platform::Window*> window_{nullptr};
  std::atomic<bool> is_maximized_{false};
  std::atomic<bool> toggling_{false};
  std::atomic<double> toggling_until_{0};
  std::atomic<bool> applied_thickframe_{false};
};

// File name from a Content-Disposition header (extended form first), reduced to its last
// component; empty when the header names none.
std::string filename_from_disposition(const std::string& header);
// The name as it is saved: a plain name, else default_filename reduced the same way, else
// "download".
std::string download_name(const std::string& from_header, const std::string& default_filename);
// The first free path for name in folder ("x.zip", "x_1.zip", ...), created empty and
// exclusively so that no other download takes it.
std::filesystem::path reserve_download_path(const std::filesystem::path& folder,
                                            const std::string& name);

// The exit roads and the clean-up.
[[noreturn]] void on_closing(ShellEnv& env);
// The end by a signal without a window (no one was asked): what the program started is
// stopped, an engine on the port that it did not start is left running and named.
[[noreturn]] void on_stop_signal(ShellEnv& env);
// The window's clean-up: the manager's engine process, then whatever holds the engine port
// of the settings when it is ours or this user's ComfyUI (anything else is only reported).
void kill_child_processes(ShellEnv& env);
// The headless clean-up: the manager's engine process and our own listeners on the engine
// port; others are named and left running.
void end_started_processes(ShellEnv& env);
// Whether the engine is to be stopped (the exit choice is not "keep").
bool engine_to_be_stopped(ShellEnv& env);

}  // namespace orvane::shell
