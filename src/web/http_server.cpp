// The HTTP server: binds the listener, spreads accepted connections over the loops, and starts
// and stops the loops, the pool and the watchdog.
#include "web/http_server.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "base/log.h"
#include "web/http_server_impl.h"

namespace orvane::web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

}  // namespace

namespace {

bool out_of_resources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

void HttpServer::Impl::accept() {
  // connections are spread over the loops in turn; each lives on its loop's strand of its own
  auto& loop = scheduler.context(next_loop % scheduler.loop_count());
  try {
    acceptor->async_accept(net::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
      if (stopping.load() || !acceptor->is_open()) return;
      if (!ec) {
        accept_starved = false;
        detail::serve_connection(*this, std::move(socket));
      } else if (out_of_resources(ec)) {
        // the waiting connection stays ready: accepting again at once would spin until a
        // descriptor or memory is free
        return pause_accept(ec.message());
      }
      accept();
    });
  } catch (const std::exception& e) {
    // a loop's first socket sets up its reactor, which needs descriptors too
    return pause_accept(e.what());
  }
  ++next_loop;
}

void HttpServer::Impl::pause_accept(const std::string& reason) {
  if (!accept_starved) {
    accept_starved = true;
    log_err_line("[http] accept failed (" + reason + "); retrying every 100 ms");
  }
  accept_pause->expires_after(std::chrono::milliseconds(100));
  accept_pause->async_wait([this](beast::error_code ec) {
    if (ec || stopping.load() || !acceptor->is_open()) return;
    accept();
  });
}
bool HttpServer::Impl::run() {
  if (port < 0 || !acceptor->is_open()) return false;
  bool expected = false;
  if (!launched.compare_exchange_strong(expected, true)) return false;
  {
    std::lock_guard<std::mutex> lock(run_mu);
    stop_asked = run_ended = false;
  }
  scheduler.start();
  net::post(scheduler.context(0), [this] { accept(); });
  running = true;  // every thread of the server is there
  // every loop runs on a worker; this thread waits for stop(), then for their end
  {
    std::unique_lock<std::mutex> lock(run_mu);
    run_cv.wait(lock, [&] { return stop_asked; });
  }
  scheduler.join();
  running = false;
  {
    std::lock_guard<std::mutex> lock(run_mu);
    run_ended = true;
  }
  run_cv.notify_all();
  return true;
}

void HttpServer::Impl::stop() {
  if (!launched.load()) return;
  if (stopping.exchange(true)) return wait_ended();
  auto listener_closed = std::make_shared<std::atomic<bool>>(false);
  net::post(scheduler.context(0), [this, listener_closed] {
    beast::error_code ec;
    acceptor->close(ec);
    accept_pause->cancel();
    *listener_closed = true;
    std::vector<std::shared_ptr<detail::Connection>> all;
    {
      std::lock_guard<std::mutex> lock(conns_mu);
      for (auto& [p, w] : conns)
        if (auto c = w.lock()) all.push_back(std::move(c));
    }
    for (auto& c : all) detail::shutdown_connection(*c);
  });
  // handlers still running finish on their own; their replies find the connection closed
  for (int i = 0; i < 200; ++i) {
    if (listener_closed->load()) {
      std::lock_guard<std::mutex> lock(conns_mu);
      if (conns.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  scheduler.stop_loops();
  {
    std::lock_guard<std::mutex> lock(run_mu);
    stop_asked = true;
  }
  run_cv.notify_all();
  wait_ended();
}

void HttpServer::Impl::wait_ended() {
  if (detail::Scheduler::on_loop_thread()) return;  // called from a handler: run() ends once it returns
  std::unique_lock<std::mutex> lock(run_mu);
  run_cv.wait(lock, [&] { return run_ended; });
}

HttpServer::HttpServer(const Router& router, HttpServerOptions opts)
    : impl_(std::make_unique<Impl>(router, opts)) {
  std::signal(SIGPIPE, SIG_IGN);
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string& host, int port) {
  beast::error_code ec;
  auto addr = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return impl_->port = -1;
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = *impl_->acceptor;
  if (a.is_open()) a.close(ec);
  a.open(ep.protocol(), ec);
  if (ec) return impl_->port = -1;
  ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    return impl_->port = -1;
  }
  impl_->port = a.local_endpoint(ec).port();
  return impl_->port;
}

bool HttpServer::listen() { return impl_->run(); }

void HttpServer::start() {
  if (impl_->port < 0) return;
  impl_->thread = std::thread([this] { impl_->run(); });
  for (int i = 0; i < 2500 && !impl_->running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpServer::stop() {
  impl_->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool HttpServer::running() const { return impl_->running.load(); }
int HttpServer::port() const { return impl_->port; }

}  // namespace orvane::web
