// The window module: the GTK + WebKitGTK window and the GTK message box, built as a shared
// library of their own (liborvane_window_gtk.so beside the executable) and loaded with dlopen
// only when a display is there, so that a run without one maps none of the toolkit's
// libraries. The module uses nothing of the program: what it needs comes in through
// NativeWindowHost. Both sides are built together, with the same compiler and library.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/window.h"

namespace orvane::platform {

inline constexpr int kWindowModuleAbi = 1;
inline constexpr const char* kWindowModuleFile = "liborvane_window_gtk.so";
inline constexpr const char* kWindowModuleEntry = "orvane_window_module";
// The page's message that starts moving the window (a press and move in its drag area); the
// module handles it itself, it never reaches the bridge.
inline constexpr const char* kWindowDragMessage = R"({"drag":true})";

// What the module's window reports; called on the GTK thread, each returns at once.
struct NativeWindowHost {
  std::function<void(WindowEvent)> raise;
  // A message of the page's desktopApi (its JSON text).
  std::function<void(const std::string& message)> script_message;
  std::function<void(const std::string& line)> log_error;
};

// The module's window. Every operation but run() may be called from any thread.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void evaluate_js(const std::string& script) = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void restore() = 0;
  virtual bool set_icon(const std::filesystem::path& icon) = 0;
  virtual void run() = 0;
  virtual void quit() = 0;
};

struct WindowModule {
  int abi;  // kWindowModuleAbi
  // Null when GTK cannot start. user_script runs at the start of every page.
  std::unique_ptr<NativeWindow> (*create_window)(const WindowOptions& opts, const std::string& user_script,
                                                 NativeWindowHost host);
  // A modal information dialog; false when GTK cannot start.
  bool (*message_box)(const std::string& title, const std::string& text);
};

// Where the program looks for the module: beside its own executable.
std::filesystem::path window_module_path();
// The module when a display is there and it loads (null otherwise; error tells why). It
// stays loaded for the life of the process.
const WindowModule* load_window_module(std::string* error = nullptr);

}  // namespace orvane::platform

extern "C" const orvane::platform::WindowModule* orvane_window_module();
