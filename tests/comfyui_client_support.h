// Test tools for the ComfyUI client: a scripted transport behind the client's seam.
// HTTP requests go to a handler; WebSocket connections replay a script of frames.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/json.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"

namespace orvane::testing_support {

using engine::EngineSocket;
using engine::EngineTransport;
using engine::HttpResponse;
using engine::MultipartPart;

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::vector<MultipartPart> parts;
  double timeout = 0;
};

// One step of a scripted connection: a frame, a silence, or the end of the connection.
struct WsStep {
  enum Kind { Text, Binary, Silence, Drop, Act } kind = Text;
  std::string data;
  double seconds = 0;  // Silence: how long nothing comes
  std::function<void()> action;  // Act: done when the script reaches it, nothing is received
  static WsStep text(const Json& j) { return {Text, j.dump(), 0, {}}; }
  static WsStep raw(std::string s) { return {Text, std::move(s), 0, {}}; }
  static WsStep binary(std::string s) { return {Binary, std::move(s), 0, {}}; }
  static WsStep silence(double s) { return {Silence, "", s, {}}; }
  static WsStep drop() { return {Drop, "", 0, {}}; }
  static WsStep act(std::function<void()> f) { return {Act, "", 0, std::move(f)}; }
};

class ScriptedSocket : public EngineSocket {
 public:
  explicit ScriptedSocket(std::deque<WsStep> steps) : steps_(std::move(steps)) {}
  Recv receive(std::string& frame, double timeout) override {
    while (true) {
      if (steps_.empty()) {  // stays open and silent
        std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
        return Recv::Timeout;
      }
      WsStep& s = steps_.front();
      if (s.kind == WsStep::Silence) {
        double take = std::min(timeout, s.seconds);
        std::this_thread::sleep_for(std::chrono::duration<double>(take));
        s.seconds -= take;
        if (s.seconds <= 1e-9) steps_.pop_front();
        if (take >= timeout - 1e-9) return Recv::Timeout;
        continue;
      }
      WsStep step = s;
      steps_.pop_front();
      if (step.kind == WsStep::Act) {
        step.action();
        continue;
      }
      if (step.kind == WsStep::Drop) return Recv::Closed;
      frame = step.data;
      return step.kind == WsStep::Binary ? Recv::Binary : Recv::Text;
    }
  }
  void close() override {}

 private:
  std::deque<WsStep> steps_;
};

class ScriptedTransport : public EngineTransport {
 public:
  using Handler = std::function<HttpResponse(const Request&)>;
  // Connection attempts: each entry is a script, or nullopt for a refused connection.
  std::deque<std::optional<std::deque<WsStep>>> connections;
  // When the list above is used up: refuse (true) or give a silent open socket.
  bool refuse_when_empty = true;
  Handler handler = [](const Request&) { return HttpResponse{404, ""}; };
  bool offline = false;  // every HTTP request fails to connect

  HttpResponse get(const std::string& path, double timeout) override {
    return handle({"GET", path, "", {}, timeout});
  }
  HttpResponse post(const std::string& path, const std::string& body, const std::string&,
                    double timeout) override {
    return handle({"POST", path, body, {}, timeout});
  }
  HttpResponse post_multipart(const std::string& path, const std::vector<MultipartPart>& parts,
                              double timeout) override {
    return handle({"POST", path, "", parts, timeout});
  }
  std::unique_ptr<EngineSocket> connect_ws(const std::string& url, double) override {
    std::optional<std::deque<WsStep>> script;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ws_urls.push_back(url);
      connect_times.push_back(std::chrono::steady_clock::now());
      if (connections.empty()) {
        if (refuse_when_empty) throw RequestConnectionError("refused");
        return std::make_unique<ScriptedSocket>(std::deque<WsStep>{});
      }
      script = connections.front();
      connections.pop_front();
    }
    if (!script) throw RequestConnectionError("refused");
    return std::make_unique<ScriptedSocket>(*script);
  }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  size_t count(const std::string& method_path) {
    size_t n = 0;
    for (const auto& p : paths()) n += p == method_path;
    return n;
  }

  std::vector<std::string> ws_urls;
  std::vector<std::chrono::steady_clock::time_point> connect_times;

 private:
  HttpResponse handle(const Request& r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(r);
    }
    if (offline) throw RequestConnectionError("offline");
    return handler(r);
  }
  std::mutex mu_;
  std::vector<Request> log_;
};

inline HttpResponse json_reply(const Json& j, int status = 200) { return {status, j.dump()}; }

// A WebSocket message of the engine: its type and data.
inline Json msg(const std::string& type, Json data) { return Json{{"type", type}, {"data", data}}; }

}  // namespace orvane::testing_support
