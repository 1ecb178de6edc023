// The application window: an embedded-browser window (GTK + WebKitGTK) when a display and
// the toolkit are there, else the default browser on the start page until SIGINT/SIGTERM.
// Event handlers run off the window's own loop, one after another on a thread of the window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

namespace orvane::platform {

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 1440;
  int height = 900;
  int min_width = 1330;
  int min_height = 720;
  bool text_select = true;
  bool frameless = true;
  bool easy_drag = false;
};

// The page's window.desktopApi.<method>(...args): called on a thread of its own with the
// arguments as a list; the result resolves the page's promise, an exception rejects it.
using BridgeHandler = std::function<Json(const std::string& method, const Json& args)>;

// Interrupted: the program was told to end by SIGINT or SIGTERM while no window was there to
// ask the user (the browser stand-in).
enum class WindowEvent { Loaded, Shown, Maximized, Restored, Closing, Interrupted };

class Window {
 public:
  virtual ~Window() = default;
  // Adds a handler for an event (any number per event, called in the order added).
  virtual void subscribe(WindowEvent event, std::function<void()> handler) = 0;
  // Runs a script in the page (asynchronously; the result is not waited for).
  virtual void evaluate_js(const std::string& script) = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void restore() = 0;
  // The window's icon from an image file; false when it cannot be loaded.
  virtual bool set_icon(const std::filesystem::path& icon) = 0;
  // Sizing borders and the dark frame of the frameless window; false when not possible yet.
  virtual bool apply_frame_styles() = 0;
  // The window loop on the calling thread; returns when the loop ends.
  virtual void run() = 0;
  // Ends the loop (from any thread).
  virtual void quit() {}
  // A window of its own; false for the default browser standing in for one.
  virtual bool is_window() const { return true; }
};

// What this process can show: "webkit" (a window) or "browser".
std::string window_backend();

// The default browser on opts.url; run() waits for SIGINT or SIGTERM, then raises Interrupted.
std::unique_ptr<Window> create_browser_window(const WindowOptions& opts);
// The embedded-browser window (null when this build or machine has none).
std::unique_ptr<Window> create_webkit_window(const WindowOptions& opts, BridgeHandler bridge);
// The embedded-browser window when possible, else the browser.
std::unique_ptr<Window> create_window(const WindowOptions& opts, BridgeHandler bridge);

// The page-side script that defines window.desktopApi over a message handler named
// "desktopApi" and window.__desktopApiSettle(id, ok, value).
std::string bridge_user_script();

}  // namespace orvane::platform
