// The server's transport state, shared by the listener and the connections; private to the
// transport's sources (the Asio types stay out of the public header).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/http_server.h"
#include "web/scheduler.h"

namespace orvane::web {

namespace detail {

class Connection;

// Starts serving an accepted socket; the connection registers itself with the server.
void serve_connection(HttpServer::Impl& srv, boost::asio::ip::tcp::socket socket);
// From any thread: ends the connection (server stop).
void shutdown_connection(Connection& c);

}  // namespace detail

struct HttpServer::Impl {
  const Router& router;
  HttpServerOptions opts;
  // before the I/O objects: connections left in the contexts unregister when they go
  std::mutex conns_mu;
  std::map<detail::Connection*, std::weak_ptr<detail::Connection>> conns;
  std::atomic<bool> launched{false};
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  int port = -1;
  // the loops and the pool; its pool's tasks hold connections of the loops
  detail::Scheduler scheduler;
  size_t next_loop = 0;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // on the first loop
  std::optional<boost::asio::steady_timer> accept_pause;  // after a failed accept for want of resources
  bool accept_starved = false;  // logged since the last accepted connection
  std::thread thread;
  // run() waits here until stop() asks, then stop() until run() has ended
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stop_asked = false;
  bool run_ended = false;

  Impl(const Router& r, HttpServerOptions o) : router(r), opts(o), scheduler(o.loops, o.max_threads) {
    acceptor.emplace(scheduler.context(0));
    accept_pause.emplace(scheduler.context(0));
  }

  ~Impl() {
    scheduler.join_workers();
    // what the first loop still holds (an accept) may own a socket of another loop: it goes first
    accept_pause.reset();
    acceptor.reset();
    scheduler.close_loops();
  }

  void accept();
  // Accepts again after 100 ms; the first of a run of failures is logged.
  void pause_accept(const std::string& reason);
  bool run();
  void stop();
  void wait_ended();
};

}  // namespace orvane::web
