// The real window under Xvfb: the page drives the bridge and sees the maximised state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "platform/process.h"
#include "platform/window.h"
#include "shell/window_api.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;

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

TEST(WindowSmokeTest, PageTogglesMaximizeThroughTheBridge) {
#ifndef ORVANE_HAVE_WEBKIT
  GTEST_SKIP() << "built without WebKitGTK";
#else
  const std::string xvfb = platform::which("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb not installed";
  int display = -1;
  for (int n = 90; n < 130; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      display = n;
      break;
    }
  if (display < 0) GTEST_SKIP() << "no free display number";
  platform::SpawnOptions so;
  so.discard_output = true;
  platform::Process x = platform::spawn({xvfb, ":" + std::to_string(display), "-screen", "0", "1920x1080x24",
                                         "-nolisten", "tcp"}, so);
  const fs::path sock = "/tmp/.X11-unix/X" + std::to_string(display);
  for (int i = 0; i < 100 && !fs::exists(sock) && !x.poll(); ++i) std::this_thread::sleep_for(50ms);
  if (!fs::exists(sock)) {
    x.kill();
    x.wait(2000ms);
    GTEST_SKIP() << "Xvfb did not start";
  }
  ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  std::unique_ptr<platform::Window> window;
  // the server's thread learns of the window through this, not through the page's request
  std::atomic<platform::Window*> shown{nullptr};
  std::string result;
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content(kPage, "text/html"); });
  server.Get("/result", [&](const httplib::Request& req, httplib::Response& r) {
    result = req.params.empty() ? "" : [&] {
      std::string s;
      for (const char* k : {"before", "after", "callbacks", "error"})
        if (req.has_param(k)) s += std::string(k) + "=" + req.get_param_value(k) + ";";
      return s;
    }();
    r.set_content("ok", "text/plain");
    if (auto* w = shown.load()) w->quit();
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread st([&] { server.listen_after_bind(); });

  ShellEnv env;
  env.exit_process = [](int code) { throw ProcessExit{code}; };
  WindowApi api(env);
  platform::WindowOptions opts;
  opts.title = APP_TITLE;
  opts.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  window = platform::create_webkit_window(opts, [&](const std::string& m, const Json& a) { return api.call(m, a); });
  if (!window) {
    server.stop();
    st.join();
    x.kill();
    x.wait(2000ms);
    GTEST_SKIP() << "GTK could not start on the virtual display";
  }
  api.set_window(window.get());
  shown = window.get();
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) window->quit();
  });
  window->run();
  done = true;
  guard.join();
  server.stop();
  st.join();
  x.terminate();
  x.wait(3000ms);
  EXPECT_EQ(result, "before=false;after=true;callbacks=1;");
  EXPECT_TRUE(api.is_maximized());
#endif
}

}  // namespace
}  // namespace orvane::shell
