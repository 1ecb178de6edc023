// The real window under Xvfb: the page drives the bridge and sees the maximised state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "base/fs.h"
#include "platform/process.h"
#include "platform/window.h"
#include "shell/window_api.h"
#include "test_util.h"

#ifdef ORVANE_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;

// The page reads the state through the bridge, toggles it, then polls up to 100 times at 50 ms,
// about five seconds, because the new state may arrive after the toggle call has returned. It
// reports both states and the number of callbacks to /result, or the error text when a bridge call
// throws.
const char* kPage = R"HTML(<!doctype html><html><body>page
<script>
var callbacks = 0;
window._onWindowMaximized = function () { callbacks++; };
function report(q) { fetch('/result?' + q).catch(function () {}); }
window.addEventListener('load', async function () {
  try {
    var before = await window.desktopApi.is_maximized();
    await window.desktopApi.toggle_maximize();
    var after = before;
    for (var i = 0; i < 100 && after === before; i++) {
      await new Promise(function (r) { setTimeout(r, 50); });
      after = await window.desktopApi.is_maximized();
    }
    report('before=' + before + '&after=' + after + '&callbacks=' + callbacks);
  } catch (e) {
    report('error=' + encodeURIComponent(String(e)));
  }
});
</script></body></html>)HTML";

// An Xvfb display of its own for one test, with the environment WebKitGTK needs there; ended
// with the object. Null (and why) when it cannot be had.
struct VirtualDisplay {
  platform::Process x;
  std::string name;
  ~VirtualDisplay() {
    // Nothing was spawned, so there is no process to end.
    if (!x.valid()) return;
    x.terminate();
    // Xvfb gets three seconds to end by itself before it is killed; the second wait collects the
    // killed process.
    if (!x.wait(3000ms)) {
      x.kill();
      x.wait(2000ms);
    }
  }
};

// Looks for a display number from first up to but not including last. The tests pass ranges that
// do not overlap (90, 130, 170 and 210, 40 numbers each), so tests run side by side in separate
// processes do not pick the same number.
std::unique_ptr<VirtualDisplay> start_display(int first, int last, std::string& why) {
  const std::string xvfb = platform::which("Xvfb");
  if (xvfb.empty()) {
    why = "Xvfb not installed";
    return nullptr;
  }
  int display = -1;
  // A number counts as free when neither its socket nor its lock file exists; one of them can be
  // left without the other.
  for (int n = first; n < last; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      display = n;
      break;
    }
  if (display < 0) {
    why = "no free display number";
    return nullptr;
  }
  platform::SpawnOptions so;
  so.discard_output = true;
  auto d = std::make_unique<VirtualDisplay>();
  d->name = ":" + std::to_string(display);
  d->x = platform::spawn({xvfb, d->name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, so);
  const fs::path sock = "/tmp/.X11-unix/X" + std::to_string(display);
  // The socket appears when Xvfb is ready to take connections. The loop waits up to 100 * 50 ms =
  // 5 seconds for it and stops early once poll() yields a result.
  for (int i = 0; i < 100 && !fs::exists(sock) && !d->x.poll(); ++i) std::this_thread::sleep_for(50ms);
  // The socket decides, whichever way the loop ended. Returning null here destroys d, whose
  // destructor ends an Xvfb that is still running.
  if (!fs::exists(sock)) {
    why = "Xvfb did not start";
    return nullptr;
  }
  ::setenv("DISPLAY", d->name.c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  // The variables set above hold for the whole process and stay set after the display has ended. A
  // window must therefore be created after this call, and a later test points DISPLAY at its own
  // server.
  return d;
}

// The window on the test server's page, its bridge going to api.
std::unique_ptr<platform::Window> open_page_window(WindowApi& api, int port) {
  platform::WindowOptions opts;
  opts.title = APP_TITLE;
  opts.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The handler keeps a reference to api, and api is given the bare window pointer below, so a
  // bridge call needs both objects alive. When no window could be made, api stays without one and
  // the caller gets null.
  auto w = platform::create_webkit_window(opts, [&api](const std::string& m, const Json& a) { return api.call(m, a); });
  if (w) api.set_window(w.get());
  return w;
}

TEST(WindowSmokeTest, PageTogglesMaximizeThroughTheBridge) {
#ifndef ORVANE_HAVE_WEBKIT
  GTEST_SKIP() << "built without WebKitGTK";
#else
  std::string why;
  auto display = start_display(90, 130, why);
  if (!display) GTEST_SKIP() << why;

  // Declared after display, so it is destroyed first, while its X server is still running.
  std::unique_ptr<platform::Window> window;
  // the server's thread learns of the window through this, not through the page's request
  std::atomic<platform::Window*> shown{nullptr};
  std::string result;
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content(kPage, "text/html"); });
  server.Get("/result", [&](const httplib::Request& req, httplib::Response& r) {
    // The values are put together in a fixed key order whatever order the query has, so the test
    // can compare one string. Absent keys are left out; "error" appears when the page's script
    // threw.
    result = req.params.empty() ? "" : [&] {
      std::string s;
      for (const char* k : {"before", "after", "callbacks", "error"})
        if (req.has_param(k)) s += std::string(k) + "=" + req.get_param_value(k) + ";";
      return s;
    }();
    r.set_content("ok", "text/plain");
    // Quitting from the server's thread is what lets run() return on the main thread; a null
    // pointer means that no window has been published yet.
    if (auto* w = shown.load()) w->quit();
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread st([&] { server.listen_after_bind(); });

  ShellEnv env;
  // A bridge call that asks for the program's end throws instead of ending the test process.
  env.exit_process = [](int code) { throw ProcessExit{code}; };
  WindowApi api(env);
  window = open_page_window(api, port);
  if (!window) {
    // GTEST_SKIP returns from the test, and destroying a thread that is still joinable would
    // terminate the process, so the server is stopped and its thread joined first.
    server.stop();
    st.join();
    GTEST_SKIP() << "GTK could not start on the virtual display";
  }
  shown = window.get();
  std::atomic<bool> done{false};
  // run() blocks the main thread, so a page that never reports would hang the test. This thread
  // quits the window after 600 * 100 ms, about a minute, unless done is set before.
  std::thread guard([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) window->quit();
  });
  window->run();
  // Must come before the join, or the guard would sleep out its full minute.
  done = true;
  guard.join();
  server.stop();
  st.join();
  // The server's thread wrote result and has been joined, so it can be read without a lock. One
  // toggle has to give exactly one maximised callback.
  EXPECT_EQ(result, "before=false;after=true;callbacks=1;");
  EXPECT_TRUE(api.is_maximized());
#endif
}

// The program's own window writes the address of this start to the user's private file, as
// the browser road does, so the page the refusal sends the user to names a file that is there.
TEST(WindowSmokeTest, TheWindowRoadWritesTheStartAddress) {
#ifndef ORVANE_HAVE_WEBKIT
  GTEST_SKIP() << "built without WebKitGTK";
#else
  std::string why;
  auto display = start_display(210, 250, why);
  if (!display) GTEST_SKIP() << why;
  testing_support::TempFolder tmp("window_address");
  const fs::path runtime = tmp.path / "run";
  fs::create_directories(runtime);
  // The folder stands in for a user's runtime directory, which is open to its owner alone.
  fs::permissions(runtime, fs::perms::owner_all);
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because the setenv below may invalidate the pointer from getenv. An unset
  // and an empty variable both become "", and both are restored by unsetting.
  const std::string kept = old_runtime ? old_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  std::atomic<platform::Window*> shown{nullptr};
  std::atomic<bool> loaded{false};
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<!doctype html><script>fetch('/loaded')</script>", "text/html");
  });
  // The page's script asks for this address once it runs, which proves that the page was loaded
  // and also ends the window.
  server.Get("/loaded", [&](const httplib::Request&, httplib::Response& r) {
    loaded = true;
    r.set_content("ok", "text/plain");
    if (auto* w = shown.load()) w->quit();
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread st([&] { server.listen_after_bind(); });

  platform::WindowOptions opts;
  opts.title = APP_TITLE;
  opts.url = "http://127.0.0.1:" + std::to_string(port) + "/?token=0123456789abcdef0123456789abcdef";
  // This test goes through the general create_window, not create_webkit_window as the others do,
  // and so first makes sure that the backend is WebKit. The page makes no bridge calls, so an
  // empty reply will do.
  auto window = platform::window_backend() == "webkit"
                    ? platform::create_window(opts, [](const std::string&, const Json&) { return Json(); })
                    : nullptr;
  if (!window) {
    server.stop();
    st.join();
    // The environment is put back on this way out too, since the skip leaves the test here.
    kept.empty() ? ::unsetenv("XDG_RUNTIME_DIR") : ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    GTEST_SKIP() << "GTK could not start on the virtual display";
  }
  shown = window.get();
  std::atomic<bool> done{false};
  // Ends the window after about a minute if the page never loads; loaded then stays false and the
  // check below tells the reason.
  std::thread guard([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) window->quit();
  });
  window->run();
  done = true;
  guard.join();
  server.stop();
  st.join();
  kept.empty() ? ::unsetenv("XDG_RUNTIME_DIR") : ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);

  EXPECT_TRUE(loaded.load()) << "the window showed no page";
  // The file is expected in a subfolder that carries the user id, below the runtime directory set
  // above.
  const fs::path file = runtime / ("orvane-" + std::to_string(::getuid())) / "orvane_start_address.txt";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(read_file(file).find(opts.url), std::string::npos) << read_file(file);
  struct stat st_file {};
  ASSERT_EQ(::stat(file.c_str(), &st_file), 0);
  // The address contains the token of this start, so the file must be readable and writable by its
  // owner and closed to group and others.
  EXPECT_EQ(st_file.st_mode & 0777, 0600u);
#endif
}

#if defined(ORVANE_HAVE_WEBKIT) && defined(ORVANE_HAVE_XTEST)

// A page like the program's: a title bar that is the window's drag area and maximises on a
// double click, reporting the bridge's maximised callback.
const char* kFramePage = R"HTML(<!doctype html><html><body style="margin:0">
<div id="bar" data-window-drag style="height:40px;background:#ccc">title</div>
<script>
function report(q) { fetch('/result?' + q).catch(function () {}); }
window._onWindowMaximized = function () { report('maximized=1'); };
document.getElementById('bar').addEventListener('dblclick', function () { window.desktopApi.toggle_maximize(); });
window.addEventListener('load', function () { report('ready=1'); });
</script></body></html>)HTML";

// Position and size in pixels. The windows looked at are direct children of the root, so x and y
// are screen coordinates and can be used for the pointer as they are.
struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// The top-level window with the title, as the X server places it.
std::optional<Geometry> find_window(Display* d, const std::string& title) {
  ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  // Lists just the direct children of the root window. That is enough here because Xvfb is started
  // without a window manager that would wrap the window in a frame of its own.
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Geometry> out;
  for (unsigned i = 0; i < n && !out; ++i) {
    char* name = nullptr;
    // XFetchName allocates the name it returns, so it is freed whether or not it matches; a window
    // without a name leaves nothing to free.
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a)) out = Geometry{a.x, a.y, a.width, a.height};
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return out;
}

void pointer_to(Display* d, int x, int y) {
  // Screen -1 means the one the pointer is on, and the final 0 asks for no delay. The flush
  // matters because Xlib buffers requests, and the callers' pauses would otherwise run before the
  // server has seen the event.
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
}

void button(Display* d, bool down) {
  // Button 1 is the left one. The event takes effect where the pointer stands, so pointer_to has
  // to come first.
  XTestFakeButtonEvent(d, 1, down ? True : False, 0);
  XFlush(d);
}

TEST(WindowSmokeTest, TitleBarDragMovesTheWindowAndDoubleClickMaximizes) {
  std::string why;
  auto display = start_display(130, 170, why);
  if (!display) GTEST_SKIP() << why;
  // A connection apart from GTK's, used by the input thread while the window runs and by the main
  // thread again after the join.
  Display* xd = XOpenDisplay(display->name.c_str());
  if (!xd) GTEST_SKIP() << "cannot open the virtual display";

  std::unique_ptr<platform::Window> window;
  std::atomic<platform::Window*> shown{nullptr};
  std::atomic<bool> ready{false}, maximized{false};
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content(kFramePage, "text/html"); });
  server.Get("/result", [&](const httplib::Request& req, httplib::Response& r) {
    if (req.has_param("ready")) ready = true;
    if (req.has_param("maximized")) maximized = true;
    r.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread st([&] { server.listen_after_bind(); });

  ShellEnv env;
  env.exit_process = [](int code) { throw ProcessExit{code}; };
  WindowApi api(env);
  window = open_page_window(api, port);
  if (!window) {
    server.stop();
    st.join();
    XCloseDisplay(xd);
    GTEST_SKIP() << "GTK could not start on the virtual display";
  }
  shown = window.get();

  std::optional<Geometry> before, after;
  // The input comes from a second thread because run() keeps the main one busy. It also ends the
  // window, so there is no separate guard thread.
  std::thread input([&] {
    // Waits up to 600 * 50 ms = 30 seconds for the page; if it does not load, the branch below is
    // skipped and the window is closed.
    for (int i = 0; i < 600 && !ready; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    before = find_window(xd, APP_TITLE);
    if (ready && before) {
      // press on the title bar and pull the window 150 px right and 80 px down
      const int px = before->x + 200, py = before->y + 20;
      pointer_to(xd, px, py);
      std::this_thread::sleep_for(100ms);
      button(xd, true);
      std::this_thread::sleep_for(100ms);
      // Small moves of 4, 8 and 12 px with the button held let the page notice a drag while the
      // pointer is still on the 40 px bar.
      for (int step = 1; step <= 3; ++step) {
        pointer_to(xd, px + 4 * step, py + 2 * step);
        std::this_thread::sleep_for(100ms);
      }
      std::this_thread::sleep_for(300ms);  // the page's message starts the move
      // The offsets count from the press point again, so the first step at 15 px goes on from the
      // earlier 12 and the tenth ends at 150 and 80.
      for (int step = 1; step <= 10; ++step) {
        pointer_to(xd, px + 15 * step, py + 8 * step);
        std::this_thread::sleep_for(60ms);
      }
      button(xd, false);
      std::this_thread::sleep_for(400ms);
      // The window should have moved, so its place is read again; the old coordinates would miss
      // the bar.
      after = find_window(xd, APP_TITLE);
      if (after) {
        // a double click on the bar
        const int bx = after->x + 300, by = after->y + 20;
        pointer_to(xd, bx, by);
        std::this_thread::sleep_for(100ms);
        // The second press follows the first after 30 + 60 = 90 ms with the pointer at rest, quick
        // enough to count as a double click.
        for (int c = 0; c < 2; ++c) {
          button(xd, true);
          std::this_thread::sleep_for(30ms);
          button(xd, false);
          std::this_thread::sleep_for(60ms);
        }
        for (int i = 0; i < 100 && !maximized; ++i) std::this_thread::sleep_for(50ms);
      }
    }
    // Reached on every path through this thread, whether or not the window was found or the page
    // loaded; without it run() would not return.
    if (auto* w = shown.load()) w->quit();
  });
  window->run();
  // before and after are plain values written by the input thread, so they may be read only after
  // this join, and the connection it uses may be closed only then.
  input.join();
  server.stop();
  st.join();
  XCloseDisplay(xd);

  ASSERT_TRUE(ready.load()) << "the page did not load";
  ASSERT_TRUE(before && after);
  // The limits are below the 150 and 80 px pulled, because the pointer has already travelled a
  // little before the move starts.
  EXPECT_GT(after->x, before->x + 100) << before->x << " -> " << after->x;
  EXPECT_GT(after->y, before->y + 50) << before->y << " -> " << after->y;
  EXPECT_TRUE(maximized.load());
  EXPECT_TRUE(api.is_maximized());
}

// The program's own title bar (its style sheet and window frame) with a dialog open: the bar
// lies above the dialog's overlay, so a drag on it still moves the window and its maximise
// button still answers.
const char* kDialogPage = R"HTML(<!doctype html><html><head>
<link rel="stylesheet" href="/static/css/app.css"></head><body style="margin:0">
<header class="topbar"><span class="title">标题</span><span class="grow"></span><button id="other">其他</button></header>
<script type="module">
import { dialog, el } from '/static/js/dom.js';
import { mountWindowFrame } from '/static/js/window_frame.js';
function report(q) { fetch('/result?' + q).catch(function () {}); }
mountWindowFrame();
const shown = window._onWindowMaximized;
window._onWindowMaximized = () => { shown(); report('maximized=1'); };
dialog('对话框', el('p', {}, '打开着的对话框'), [{ label: '确定', value: true, primary: true }]);
requestAnimationFrame(() => {
  const r = document.getElementById('win-maximize').getBoundingClientRect();
  report('ready=1&mx=' + Math.round(r.x + r.width / 2) + '&my=' + Math.round(r.y + r.height / 2) +
         '&overlay=' + document.querySelectorAll('.overlay').length);
});
</script></body></html>)HTML";

TEST(WindowSmokeTest, TitleBarWorksWhileADialogIsOpen) {
  std::string why;
  auto display = start_display(170, 210, why);
  if (!display) GTEST_SKIP() << why;
  Display* xd = XOpenDisplay(display->name.c_str());
  if (!xd) GTEST_SKIP() << "cannot open the virtual display";

  std::unique_ptr<platform::Window> window;
  std::atomic<platform::Window*> shown{nullptr};
  std::atomic<bool> ready{false}, maximized{false};
  // The centre of the maximise button in page coordinates and the number of overlays, as the page
  // measured them.
  std::atomic<int> mx{0}, my{0}, overlays{0};
  httplib::Server server;
  // Serves the program's real style sheets and scripts, so the test covers the actual title bar
  // and dialog code and not a copy.
  server.set_mount_point("/static", std::string(ORVANE_RESOURCES) + "/static");
  server.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content(kDialogPage, "text/html"); });
  server.Get("/result", [&](const httplib::Request& req, httplib::Response& r) {
    if (req.has_param("ready")) {
      mx = std::atoi(req.get_param_value("mx").c_str());
      my = std::atoi(req.get_param_value("my").c_str());
      overlays = std::atoi(req.get_param_value("overlay").c_str());
      // Set last: the input thread waits for ready and then uses mx and my, so these have to be
      // stored by then.
      ready = true;
    }
    if (req.has_param("maximized")) maximized = true;
    r.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread st([&] { server.listen_after_bind(); });

  ShellEnv env;
  env.exit_process = [](int code) { throw ProcessExit{code}; };
  WindowApi api(env);
  window = open_page_window(api, port);
  if (!window) {
    server.stop();
    st.join();
    XCloseDisplay(xd);
    GTEST_SKIP() << "GTK could not start on the virtual display";
  }
  shown = window.get();

  std::optional<Geometry> before, after;
  std::thread input([&] {
    for (int i = 0; i < 600 && !ready; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    before = find_window(xd, APP_TITLE);
    if (ready && before) {
      // press on the bar beside its title and pull the window 150 px right and 80 px down
      const int px = before->x + 200, py = before->y + 20;
      // Same drag as in the test before, but with the dialog's overlay on the page; if the overlay
      // took the press, the window would stay where it is.
      pointer_to(xd, px, py);
      std::this_thread::sleep_for(100ms);
      button(xd, true);
      std::this_thread::sleep_for(100ms);
      for (int step = 1; step <= 3; ++step) {
        pointer_to(xd, px + 4 * step, py + 2 * step);
        std::this_thread::sleep_for(100ms);
      }
      std::this_thread::sleep_for(300ms);
      for (int step = 1; step <= 10; ++step) {
        pointer_to(xd, px + 15 * step, py + 8 * step);
        std::this_thread::sleep_for(60ms);
      }
      button(xd, false);
      std::this_thread::sleep_for(400ms);
      // The click below is aimed at the window's new origin plus the button's place in the page.
      // With a window at 150, 80 and a button at 1000, 20 the pointer goes to 1150, 100.
      after = find_window(xd, APP_TITLE);
      if (after) {
        // a click on the bar's maximise button
        pointer_to(xd, after->x + mx, after->y + my);
        std::this_thread::sleep_for(100ms);
        button(xd, true);
        std::this_thread::sleep_for(50ms);
        button(xd, false);
        // Gives the page up to five seconds to report the maximised callback before the window is
        // closed.
        for (int i = 0; i < 100 && !maximized; ++i) std::this_thread::sleep_for(50ms);
      }
    }
    if (auto* w = shown.load()) w->quit();
  });
  window->run();
  input.join();
  server.stop();
  st.join();
  XCloseDisplay(xd);

  ASSERT_TRUE(ready.load()) << "the page did not load";
  // Confirms that the dialog was really open; without an overlay the drag and the click would
  // prove nothing about it.
  EXPECT_EQ(overlays.load(), 1);
  ASSERT_TRUE(before && after);
  EXPECT_GT(after->x, before->x + 100) << before->x << " -> " << after->x;
  EXPECT_GT(after->y, before->y + 50) << before->y << " -> " << after->y;
  EXPECT_TRUE(maximized.load());
  // The page's callback and the bridge's own state are checked separately, as one could change
  // without the other.
  EXPECT_TRUE(api.is_maximized());
}

#endif

}  // namespace
}  // namespace orvane::shell
