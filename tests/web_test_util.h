// Test tools for the web server: a raw HTTP/1.1 client on loopback (so requests go out exactly as
// written, unnormalised) and a temporary folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "test_util.h"

namespace orvane::webtest {

// Lets tests talk to the server over plain sockets and look at the exact bytes that come back.
// Conn owns a socket and does timed reads; http sends one request through it, collects bytes until
// the connection closes and hands them to parse_reply, which splits head from body and calls
// dechunk where needed. stream_upload polls the socket itself because it must notice an answer
// while still sending.
struct TempDir : orvane::testing_support::TempFolder {
  TempDir() : TempFolder("orvane-webtest") {}
};

struct RawReply {
  // Stays 0 when no complete HTTP/1.1 head was received, which sets a failed exchange apart from a
  // real status.
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;                                  // de-chunked
  std::string header(const std::string& name) const {
    // Matches exactly, so name must be lower case. A repeated header keeps each value in headers,
    // but this returns just one of them.
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A connection to 127.0.0.1:port.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      // Marks the connection as not open: ok() is false and close() does nothing, so the
      // descriptor is not closed twice.
      fd_ = -1;
    }
  }
  ~Conn() { close(); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may accept just part of the data, hence the loop. MSG_NOSIGNAL makes a write to a
      // closed peer return an error instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads what arrives within the wait; nothing when the peer closed and nothing came.
  std::optional<std::string> read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    // An empty string means nothing has come yet and callers keep waiting; nullopt below means
    // closed or failed and ends their loops.
    if (r <= 0) return std::string();
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Reads until the peer closes or the deadline passes.
  std::string read_all(int deadline_ms = 10000) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (std::chrono::steady_clock::now() < end) {
      auto part = read_some(100);
      if (!part) break;
      out += *part;
    }
    return out;
  }
  // Reads one whole reply (by Content-Length or chunked end), for keep-alive use.
  std::string read_reply(int deadline_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (std::chrono::steady_clock::now() < end) {
      // buf_ outlives the call: bytes past the end of this reply stay there for the next one, so
      // each branch erases exactly what it returns.
      size_t he = buf_.find("\r\n\r\n");
      if (he != std::string::npos) {
        std::string head = buf_.substr(0, he);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) {
          // lower is as long as head, so the offset fits both; 15 is the length of
          // "content-length:", and stoul skips the space after it. With he = 50 and a length of 5,
          // the reply is 50 + 4 + 5 = 59 bytes.
          size_t len = std::stoul(head.substr(cl + 15));
          if (buf_.size() >= he + 4 + len) {
            std::string r = buf_.substr(0, he + 4 + len);
            buf_.erase(0, he + 4 + len);
            return r;
          }
        } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
          // Searching from he also finds the end of an empty chunked body, where the match begins
          // with the second CRLF of the blank line. The pattern is 7 bytes long, hence z + 7.
          size_t z = buf_.find("\r\n0\r\n\r\n", he);
          if (z != std::string::npos) {
            std::string r = buf_.substr(0, z + 7);
            buf_.erase(0, z + 7);
            return r;
          }
        } else {
          std::string r = buf_.substr(0, he + 4);
          buf_.erase(0, he + 4);
          return r;
        }
      }
      auto part = read_some(100);
      if (!part) break;
      buf_ += *part;
    }
    // Closed or out of time: hands over what is left, which may be part of a reply or nothing.
    std::string r = buf_;
    buf_.clear();
    return r;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

inline std::string dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // Sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", eol is 1, five bytes are taken from
    // offset 3, and pos becomes 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
    size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    out += body.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

inline RawReply parse_reply(const std::string& raw) {
  RawReply r;
  size_t he = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || he == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < he) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace(k, v);
    }
    pos = eol + 2;
  }
  r.body = raw.substr(he + 4);
  if (r.header("transfer-encoding") == "chunked") r.body = dechunk(r.body);
  return r;
}

// One request on its own connection ("Connection: close" added).
inline RawReply http(int port, const std::string& method, const std::string& target,
                     const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
  Conn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST, PUT or DELETE without a body still declares a length of 0; a GET without one gets no
  // such header.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send_all(req);
  return parse_reply(c.read_all());
}

// Sends a multipart upload (field "file") of `total` file bytes from `next_piece` over a raw
// connection, stopping once the server answers or stops reading; the raw reply (empty when none
// came) and the file bytes sent.
inline std::pair<std::string, uint64_t> stream_upload(int port, const std::string& target, const std::string& token,
                                                      const std::string& filename, uint64_t total,
                                                      const std::function<std::string(size_t)>& next_piece) {
  const std::string boundary = "----orvaneBoundaryBig";
  const std::string head_part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // Announced before the file data is sent, so next_piece has to supply exactly total bytes
  // overall and no piece longer than requested.
  const uint64_t length = head_part.size() + total + tail.size();
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Token: " + token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head_part;
  Conn conn(port);
  if (!conn.ok()) return {std::string(), 0};
  const int fd = conn.fd();
  std::string reply;
  uint64_t sent = 0;
  auto read_reply = [&](int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) == 1) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      reply.append(buf, static_cast<size_t>(n));
      // The first wait is the caller's; once bytes have arrived, 50 ms of silence counts as the
      // end, since the request does not ask the server to close.
      wait_ms = 50;
    }
  };
  bool open = conn.send_all(request);
  while (open && sent < total && reply.empty()) {
    // Asks for at most 256 KiB at a time: a total of 614400 bytes is requested as 262144, 262144
    // and 90112.
    const std::string piece = next_piece(static_cast<size_t>(std::min<uint64_t>(256 * 1024, total - sent)));
    size_t off = 0;
    while (off < piece.size()) {
      pollfd p{fd, POLLOUT | POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) {
        open = false;  // the server stopped reading
        break;
      }
      // Input during the upload is taken as an early answer: the rest of the piece is dropped and
      // read_reply below collects it.
      if (p.revents & POLLIN) break;
      const ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        open = false;
        break;
      }
      off += static_cast<size_t>(n);
      sent += static_cast<uint64_t>(n);
    }
    read_reply(0);
  }
  // The closing boundary belongs after the complete file data, so it is left out when the upload
  // stopped early.
  if (open && sent >= total) ::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL);
  read_reply(5000);
  return {reply, sent};
}


// The "error" text of a raw JSON reply (empty when there is none).
inline std::string reply_error(const std::string& raw) {
  const size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  try {
    const Json body = parse_json(raw.substr(at + 4));
    // The checks run before the lookup and the conversion, so JSON of another shape gives an empty
    // string; text that does not parse ends in the catch with the same result.
    return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                    : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace orvane::webtest
