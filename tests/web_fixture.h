// A web application for a temporary folder of its own, served on a free loopback port.
#pragma once

#include <atomic>
#include <fstream>
#include <memory>

#include "web/app.h"
#include "web/http_server.h"
#include "web_test_util.h"

namespace orvane::webtest {

// Runs a whole web application behind a real loopback HTTP server, so tests can send it actual
// requests. A test calls start, which fills the folder, builds the app from the options and binds
// the server; the request helpers then use the stored port. Destruction stops the server first.
inline const std::string kToken = "0123456789abcdef0123456789abcdef";

inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends.
  std::ofstream(p, std::ios::binary) << text;
}

struct WebApp {
  TempDir dir;
  std::atomic<bool> first_run_done{true};
  // Declared before server, so it is destroyed after it; dir, declared first, goes last.
  std::unique_ptr<web::WebApp> app;
  std::unique_ptr<web::HttpServer> server;
  int port = -1;

  web::AppOptions options() {
    web::AppOptions o;
    o.app_dir = dir.path;
    o.static_dir = dir.path / "static";
    o.projects_dir = dir.path / "projects";
    o.assets_dir = dir.path / "assets";
    o.access_token = kToken;
    o.version = "2.5.0";
    // Reads the flag on each call, so a test can flip first_run_done while the server runs.
    o.first_run_completed = [this] { return first_run_done.load(); };
    return o;
  }
  void pages() {
    write(dir.path / "static" / "index.html", "<title>index</title>");
    write(dir.path / "static" / "setup_wizard.html", "<title>wizard</title>");
    write(dir.path / "static" / "canvas.html", "<title>canvas</title>");
    write(dir.path / "static" / "js" / "app.js", "console.log(1);");
  }
  // Builds the app (customise lets a test add routes or functions) and serves it.
  void start(const std::function<void(web::AppOptions&)>& customise = {},
             const std::function<void(web::WebApp&)>& routes = {}, web::HttpServerOptions sopts = {}) {
    pages();
    web::AppOptions o = options();
    if (customise) customise(o);
    app = web::build_web_app(std::move(o));
    if (routes) routes(*app);
    server = std::make_unique<web::HttpServer>(app->router(), sopts);
    // Port 0 lets the system pick a free port; bind returns the one to use.
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  ~WebApp() {
    if (server) server->stop();
  }
  RawReply get(const std::string& target, std::map<std::string, std::string> h = {}) {
    return http(port, "GET", target, h);
  }
  RawReply get_t(const std::string& path, std::map<std::string, std::string> h = {}) {
    // Replaces a token the caller passed in h; use get to send none or another.
    h["X-Access-Token"] = kToken;
    return http(port, "GET", path, h);
  }
  RawReply post_t(const std::string& path, const std::string& body,
                  std::map<std::string, std::string> h = {}) {
    h["X-Access-Token"] = kToken;
    return http(port, "POST", path, h, body);
  }
};

}  // namespace orvane::webtest
