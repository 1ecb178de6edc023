// Reads one event-stream reply over a real socket: the head, every "data:" message parsed, and
// the keep-alive comments in the order they came.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "web_test_util.h"

namespace orvane::webtest {

struct EventStream {
  int status = 0;
  std::string content_type, cache_control, accel_buffering;
  std::vector<Json> messages;
  std::vector<std::string> pieces;  // "data" or "keepalive", in order
  std::string body;

  size_t keepalives() const {
    size_t n = 0;
    for (const auto& p : pieces) n += p == "keepalive";
    return n;
  }
  std::vector<std::string> of_type(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.value("type", "") == type) out.push_back(m.value("message", ""));
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("type", ""));
    return out;
  }
};

// GET the path with the token; the server ends the reply after its last message.
inline EventStream read_event_stream(int port, const std::string& path, const std::string& token,
                                     int deadline_ms = 90000) {
  Conn c(port);
  c.send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Access-Token: " + token +
             "\r\n\r\n");
  const RawReply r = parse_reply(c.read_all(deadline_ms));
  EventStream s;
  s.status = r.status;
  s.content_type = r.header("content-type");
  s.cache_control = r.header("cache-control");
  s.accel_buffering = r.header("x-accel-buffering");
  s.body = r.body;
  size_t at = 0;
  while (at < r.body.size()) {
    const size_t end = r.body.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string block = r.body.substr(at, end - at);
    if (block.rfind("data: ", 0) == 0) {
      s.messages.push_back(parse_json(block.substr(6)));
      s.pieces.push_back("data");
    } else if (block == ": keepalive") {
      s.pieces.push_back("keepalive");
    } else {
      s.pieces.push_back("other:" + block);
    }
    at = end + 2;
  }
  return s;
}

}  // namespace orvane::webtest
