// Pieces of the engine stand-in shared by its sources (no Boost here).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace orvane::fake::detail {

struct HttpIn {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  std::string host, origin, sec_fetch_site;  // headers the origin check reads
};

struct HttpOut {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

// One open WebSocket, as the engine sees it. Sends are queued and written in order.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void drop() = 0;  // closes the connection without a closing handshake
};

// The engine side of the network layer.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual HttpOut http(const HttpIn& in) = 0;
  // Called before the handshake answer goes out; false refuses with `refusal`.
  virtual bool ws_open(const std::shared_ptr<WsPeer>& peer, const HttpIn& upgrade, HttpOut& refusal) = 0;
  virtual void ws_text(WsPeer* peer, const std::string& text) = 0;
  virtual void ws_closed(WsPeer* peer) = 0;
};

// The listening server on 127.0.0.1 (Boost.Beast inside).
class Network {
 public:
  virtual ~Network() = default;
  virtual int port() const = 0;
  virtual void set_online(bool online) = 0;
  virtual void stop() = 0;  // closes everything and joins the threads
};
std::unique_ptr<Network> start_network(Handler& handler, int port, int threads);

// Node catalogue: the class descriptions in object_info form, with the choices that
// name files left as markers ("@files:<kind>", "@input_images") for the caller to fill.
const Json& catalogue();
// Exec kind of a class ("" for the plain pass-through nodes).
std::string exec_kind(const std::string& class_type);

// Media files.
void write_png(const std::filesystem::path& path, int width, int height, uint64_t seed);
// H.264 MP4 (or GIF for a ".gif" path) of the size and frame count, via ffmpeg.
void write_clip(const std::filesystem::path& path, int width, int height, int frames, double fps);
std::string preview_png();  // a small PNG for preview frames
// Width and height of an image file; (0, 0) when it cannot be read.
std::pair<int, int> image_size(const std::filesystem::path& path);

}  // namespace orvane::fake::detail
