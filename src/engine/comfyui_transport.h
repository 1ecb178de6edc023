// The narrow seam between the ComfyUI client and the network: plain HTTP requests to
// the engine's base address and one WebSocket connection at a time per wait.
// The default implementation uses cpp-httplib and Boost.Beast (in .cpp files only).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"

namespace orvane::engine {

// The connection was made and the request written (some of it at least), then dropped before a
// whole answer came: whether the engine took the request is not known.
class AnswerLost : public RequestConnectionError {
 public:
  explicit AnswerLost(const std::string& message) : RequestConnectionError(message, "RequestConnectionError") {}
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

struct MultipartPart {
  std::string name;
  std::string content;
  std::string filename;  // empty: a plain form field
};

// One WebSocket connection. receive() waits at most `timeout` seconds.
class EngineSocket {
 public:
  enum class Recv { Text, Binary, Timeout, Closed };
  virtual ~EngineSocket() = default;
  virtual Recv receive(std::string& frame, double timeout) = 0;
  virtual void close() = 0;
};

// While one lives on a thread, that thread's requests through the default transport stop
// within a fraction of a second once `stop` answers true: the read waiting on the engine ends
// and the request fails (RequestException, nothing of the answer kept). One with an empty
// function lifts the scope around it until it ends. Scopes nest, the innermost holds.
class TransportStopScope {
 public:
  explicit TransportStopScope(std::function<bool()> stop);
  ~TransportStopScope();
  TransportStopScope(const TransportStopScope&) = delete;
  TransportStopScope& operator=(const TransportStopScope&) = delete;
  // The function of the thread's innermost scope; nothing when none or lifted.
  static const std::function<bool()>* current();

 private:
  std::function<bool()> stop_;
  const TransportStopScope* outer_;
};

// Tells another thread how long this thread's engine requests have kept it waiting: from a
// request's start to its whole answer (the connect, the WebSocket upgrade, a trickle
// included). While a scope of it lives on a thread, the default transport marks that thread's
// requests on it; threads that work for that one (a wait's history reads) may share it. A
// WebSocket receive is no request and is never marked.
class RequestWatch {
 public:
  // Seconds the requests under way have kept their threads waiting without a pause; 0 when
  // none is under way.
  double silent_for() const;
  void begin_wait();
  void end_wait();
  // The watch of the thread's innermost scope; none when there is none.
  static RequestWatch* current();

 private:
  mutable std::mutex mu_;
  int active_ = 0;
  int64_t since_ns_ = 0;
};

class RequestWatchScope {
 public:
  explicit RequestWatchScope(RequestWatch& watch);
  ~RequestWatchScope();
  RequestWatchScope(const RequestWatchScope&) = delete;
  RequestWatchScope& operator=(const RequestWatchScope&) = delete;

 private:
  RequestWatch* outer_;
};

// Requests go to base address + path. Under a stop scope whose stop already answers true, no
// request goes out at all (RequestException). A failure throws: RequestConnectionError when no
// connection could be made (a connect time-out included), AnswerLost when the connection
// was dropped after the request went out, Timeout when no reply came in time,
// RequestException for anything else.
class EngineTransport {
 public:
  virtual ~EngineTransport() = default;
  virtual HttpResponse get(const std::string& path, double timeout) = 0;
  // content_type empty: no body at all.
  virtual HttpResponse post(const std::string& path, const std::string& body,
                            const std::string& content_type, double timeout) = 0;
  // A post that the transport sends at most once, on a connection of its own: never again on
  // another connection, whatever the failure (a prompt the engine may have queued).
  virtual HttpResponse post_once(const std::string& path, const std::string& body,
                                 const std::string& content_type, double timeout) {
    return post(path, body, content_type, timeout);
  }
  virtual HttpResponse post_multipart(const std::string& path,
                                      const std::vector<MultipartPart>& parts,
                                      double timeout) = 0;
  // Opens ws://host:port/path?query; `timeout` bounds connect and handshake.
  // Throws RequestConnectionError / Timeout / RequestException.
  virtual std::unique_ptr<EngineSocket> connect_ws(const std::string& url, double timeout) = 0;
};

// cpp-httplib for HTTP, Boost.Beast for the WebSocket.
std::shared_ptr<EngineTransport> make_default_transport(const std::string& base_url);

}  // namespace orvane::engine
