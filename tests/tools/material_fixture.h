// What the material-library and canvas tests share: a scripted HTTP server on loopback (answers
// written byte for byte, so a test can cut a body off), multipart bodies, and a web application
// with the material and canvas routes over a real project store and project asset library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "tools/canvas.h"
#include "tools/tool_asset_library.h"
#include "tools/tool_asset_routes.h"
#include "web_fixture.h"

namespace orvane::tools::testing {

// Answers every request with respond(target): the raw bytes to send; the connection is then
// closed (so a short body is a body cut off).
class LoopbackServer {
 public:
  // Listens on loopback at a port the kernel picks: sin_port stays zero from a{}, and getsockname
  // reads back the number given. listen comes before the thread starts, so a client that connects
  // right after construction waits in the queue instead of being refused.
  explicit LoopbackServer(std::function<std::string(const std::string& target)> respond)
      : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started in the body, when m_ and targets_ exist, although they are declared after thread_.
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ ends the loop after a request in progress, and on Linux the shutdown wakes a
  // blocked accept with an error, which run() takes as its end. The join keeps respond_ and
  // targets_ alive until the thread has left them.
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  // Returns a copy under the lock, because the server thread may be appending.
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> l(m_);
    return targets_;
  }

  // Content-Length counts the body's bytes. Each extra header has to bring its own CRLF, as in
  // "Location: /loop\r\n", because the blank line follows directly.
  static std::string answer(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  }

 private:
  // Serves one connection at a time; others wait in the listen queue until this one is closed.
  void run() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // Searches the whole head after each read, so a blank line split between two reads is still
      // found.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      // The target lies between the first two spaces: "GET /a?b=1 HTTP/1.1" gives "/a?b=1". A head
      // without a space is recorded as an empty target.
      const std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard<std::mutex> l(m_);
        // Recorded before the answer is made, so a client that has its reply finds its target in
        // targets().
        targets_.push_back(target);
      }
      const std::string out = respond_(target);
      size_t off = 0;
      while (off < out.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
        // hung up early into an error return; a SIGPIPE would end the test process.
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Reads until the client closes, because closing a socket with unread input can reset the
      // connection and lose the end of the answer.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> targets_;
};

// A multipart/form-data body with one file part.
struct Multipart {
  std::string content_type;
  std::string body;
};
// Delimiter lines are the boundary with "--" before it, and the last one also has "--" after it.
// Field and filename go in unescaped, so a quote in either would end the header value early.
inline Multipart multipart_file(const std::string& field, const std::string& filename, const std::string& content) {
  const std::string boundary = "----orvaneBoundary7MA4YWxk";
  Multipart m;
  m.content_type = "multipart/form-data; boundary=" + boundary;
  m.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return m;
}

// A temporary folder of the test's own as TMPDIR while it lives.
class TmpdirScope {
 public:
  // An unset TMPDIR and an empty one are both remembered as "", and both end up unset afterwards.
  // The old value is copied first because setenv may invalidate the pointer getenv returned.
  explicit TmpdirScope(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirScope() {
    if (old_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

// The web application with the material and canvas routes; the folders are those of webtest's.
struct MaterialWeb {
  // Must stay the first member: the initialisers below take their folders from w.dir.path.
  webtest::WebApp w;
  std::filesystem::path comfy = w.dir.path / "comfy";
  ProjectStore store{w.dir.path / "projects"};
  production::AssetLibrary projects{w.dir.path / "projects", w.dir.path / "assets"};
  ToolAssetLibrary lib{w.dir.path, projects};
  // Guards engine_mode, base_url and machine, which a test changes while the canvas callbacks may
  // read them.
  std::mutex mode_m;
  Json engine_mode = nullptr;
  std::string base_url;
  CloudMachine machine{"gpu.example", 22};
  std::unique_ptr<Canvas> canvas;

  explicit MaterialWeb(ToolAssetRouteOptions route_options = {}) {
    CanvasOptions o;
    o.app_dir = w.dir.path;
    o.projects_dir = w.dir.path / "projects";
    o.assets_dir = w.dir.path / "assets";
    o.comfyui_root = comfy.string();
    // The callbacks capture this and read the current values at each call, so set_cloud takes
    // effect on a running server. The mutex member makes the struct immovable, which keeps the
    // captured pointer valid.
    o.engine_mode = [this] {
      std::lock_guard<std::mutex> l(mode_m);
      // A test sets the mode to "fail" to see how the routes behave when the setting cannot be
      // read.
      if (engine_mode.is_string() && engine_mode == "fail") throw std::runtime_error("settings unreadable");
      return engine_mode;
    };
    o.base_url = [this] {
      std::lock_guard<std::mutex> l(mode_m);
      return base_url;
    };
    o.cloud_machine = [this] {
      std::lock_guard<std::mutex> l(mode_m);
      return machine;
    };
    canvas = std::make_unique<Canvas>(std::move(o), store, lib);
    w.start({}, [&](web::WebApp& app) {
      app.router().mount(tool_asset_routes(lib, projects, store, route_options));
      app.router().mount(canvas->group());
    });
  }
  // Stops the server before the members its routes use are destroyed.
  ~MaterialWeb() { w.server->stop(); }

  void set_cloud(const std::string& url, CloudMachine m) {
    std::lock_guard<std::mutex> l(mode_m);
    engine_mode = "cloud";
    base_url = url;
    machine = std::move(m);
  }

  webtest::RawReply get(const std::string& target, std::map<std::string, std::string> h = {}) {
    return w.get_t(target, std::move(h));
  }
  webtest::RawReply post_json(const std::string& path, const Json& body) {
    return w.post_t(path, body.dump(), {{"Content-Type", "application/json"}});
  }
  // With an empty type no Content-Type is passed on, so a test can send an undeclared body.
  webtest::RawReply post_raw(const std::string& path, const std::string& body, const std::string& type = "") {
    std::map<std::string, std::string> h;
    if (!type.empty()) h["Content-Type"] = type;
    return w.post_t(path, body, h);
  }
  webtest::RawReply del(const std::string& path) {
    return webtest::http(w.port, "DELETE", path, {{"X-Access-Token", webtest::kToken}});
  }
  webtest::RawReply upload(const std::string& filename, const std::string& content) {
    const Multipart m = multipart_file("file", filename, content);
    return w.post_t("/api/tool_assets/upload", m.body, {{"Content-Type", m.content_type}});
  }
};

// A body that does not parse becomes null rather than an exception, so the caller's comparison
// reports the mismatch.
inline Json body_of(const webtest::RawReply& r) {
  try {
    return parse_json(r.body);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace orvane::tools::testing
