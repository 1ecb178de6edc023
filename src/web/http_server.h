// The HTTP server that hands every request to one Router. Connections are spread over a few
// event loops (one per core, each with its own thread) that read, dispatch and write them; a
// handler that stays long in its loop has the loop handed to a spare thread, so it never holds
// up other connections. Stream pieces are computed on spare threads. An idle connection or an
// open event stream holds no thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "web/router.h"

namespace orvane::web {

struct HttpServerOptions {
  int loops = 0;           // event loops; 0: one per core
  int max_threads = 256;   // spare threads for long handlers and stream pieces, at most
  uint64_t json_body_limit = 64ull << 20;      // any body but a multipart upload
  uint64_t upload_body_limit = 2ull << 30;     // multipart uploads
  double head_timeout = 10;    // seconds for a whole request head, from its first byte
  double idle_timeout = 120;   // seconds a kept-alive connection may wait for its next request
  double write_timeout = 30;   // seconds for one piece of a reply to leave
};

class HttpServer {
 public:
  explicit HttpServer(const Router& router, HttpServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0: a free port); returns the port, -1 when it cannot bind.
  int bind(const std::string& host, int port);
  // Serves until stop(); false when the server could not run.
  bool listen();
  // listen() in a thread of its own.
  void start();
  void stop();
  bool running() const;
  int port() const;

  struct Impl;  // the transport, in the source only

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::web
