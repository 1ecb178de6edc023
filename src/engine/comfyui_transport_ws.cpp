// WebSocket side of the default engine transport (Boost.Beast). Each connection owns
// its io_context; a receive runs it for at most the given time and leaves the read
// pending when nothing came, so a silent connection stays usable.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/clock.h"
#include "base/errors.h"
#include "base/url.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct WsUrl {
  std::string host;
  std::string port;
  std::string target;
};

// ws:// addresses only (the engine's socket has no TLS here).
WsUrl parse_ws_url(const std::string& url) {
  auto u = parse_url(url);
  if (!u || u->scheme != "ws") throw RequestException("unsupported WebSocket address: " + url);
  return WsUrl{u->host, std::to_string(u->port), u->target};
}

// Times of the real clock's steady() (seconds); the library's waits take their time points.
double now() { return io_clock().steady(); }

double deadline_after(double seconds) { return now() + std::max(seconds, 0.0); }

class BeastSocket : public EngineSocket {
 public:
  BeastSocket() : ws_(ioc_) {}
  ~BeastSocket() override { close(); }

  void open(const WsUrl& u, double timeout) {
    auto deadline = deadline_after(timeout);
    tcp::resolver resolver(ioc_);
    bool done = false;
    beast::error_code result;
    std::string stage = "connect";
    beast::get_lowest_layer(ws_).expires_at(steady_point(deadline));
    resolver.async_resolve(u.host, u.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      beast::get_lowest_layer(ws_).async_connect(
          r, [&](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2) {
              result = ec2;
              done = true;
              return;
            }
            stage = "handshake";
            ws_.async_handshake(u.host + ":" + u.port, u.target, [&](beast::error_code ec3) {
              result = ec3;
              done = true;
            });
          });
    });
    // In slices: a stop of the thread's scope ends the connect or the upgrade at once, and the
    // wait is marked on the thread's watch.
    const std::function<bool()>* stop = TransportStopScope::current();
    RequestWatch* watch = RequestWatch::current();
    if (watch) watch->begin_wait();
    bool stopped = false;
    while (!done && now() < deadline) {
      if (stop && (*stop)()) {
        stopped = true;
        break;
      }
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_until(steady_point(std::min(deadline, now() + 0.1)));
    }
    if (watch) watch->end_wait();
    if (!done) {
      beast::error_code ignored;
      resolver.cancel();
      beast::get_lowest_layer(ws_).socket().close(ignored);
      // The callbacks refer to this frame: let every one of them finish before leaving it.
      ioc_.restart();
      while (!done && ioc_.run_one_for(std::chrono::seconds(5)) > 0) {
      }
      if (stopped) throw RequestException("已停止连接 ComfyUI 的 WebSocket");
      if (stage == "connect") throw RequestConnectionError("WebSocket connect timed out");
      throw Timeout("WebSocket handshake timed out");
    }
    if (result) {
      if (result == beast::error::timeout && stage == "handshake")
        throw Timeout("WebSocket handshake timed out");
      throw RequestConnectionError("WebSocket " + stage + " failed: " + result.message());
    }
    beast::get_lowest_layer(ws_).expires_never();
    open_ = true;
  }

  Recv receive(std::string& frame, double timeout) override {
    if (!open_) return Recv::Closed;
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        read_ec_ = ec;
        read_done_ = true;
      });
    }
    auto deadline = deadline_after(timeout);
    while (!read_done_ && now() < deadline) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_until(steady_point(deadline));
    }
    if (!read_done_) return Recv::Timeout;
    reading_ = false;
    if (read_ec_) {
      open_ = false;
      return Recv::Closed;
    }
    frame = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return ws_.got_binary() ? Recv::Binary : Recv::Text;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    if (open_) {
      open_ = false;
      bool done = false;
      ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
      auto deadline = deadline_after(0.5);
      while (!done && now() < deadline) {
        if (ioc_.stopped()) ioc_.restart();
        ioc_.run_one_until(steady_point(deadline));
      }
    }
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // Let cancelled handlers run so nothing refers to this object afterwards.
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(50));
  }

 private:
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool closed_ = false;
  bool reading_ = false;
  bool read_done_ = false;
  beast::error_code read_ec_;
};

}  // namespace

std::unique_ptr<EngineSocket> beast_connect_ws(const std::string& url, double timeout) {
  auto u = parse_ws_url(url);
  if (const auto* stop = TransportStopScope::current(); stop && (*stop)())
    throw RequestException("已停止，未连接 ComfyUI 的 WebSocket");
  auto sock = std::make_unique<BeastSocket>();
  sock->open(u, timeout);
  return sock;
}

}  // namespace orvane::engine
