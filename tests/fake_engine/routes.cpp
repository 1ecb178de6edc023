// The stand-in's behaviour: routes, validation, the prompt queue and its worker,
// node execution and the WebSocket messages of a run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <tuple>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/pyfmt.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/internal.h"

namespace orvane::fake {

using detail::HttpIn;
using detail::HttpOut;
using detail::WsPeer;

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string to_json(const Json& v) {
  DumpOptions o;
  o.ensure_ascii = true;
  return dumps(v, o);
}

Json event(const std::string& type, Json data) {
  Json m = Json::object();
  m["type"] = type;
  m["data"] = std::move(data);
  return m;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view s, bool plus_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else if (plus_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string k = url_decode(part.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1), true);
    if (!k.empty() && !out.count(k)) out[k] = v;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

HttpOut json_reply(const Json& v, int status = 200) {
  HttpOut o;
  o.status = status;
  o.body = to_json(v);
  return o;
}

HttpOut empty_reply(int status = 200) {
  HttpOut o;
  o.status = status;
  o.content_type = "text/plain; charset=utf-8";
  return o;
}

HttpOut text_reply(int status, std::string body) {
  HttpOut o;
  o.status = status;
  o.content_type = "text/plain; charset=utf-8";
  o.body = std::move(body);
  return o;
}

// A Python-like numeric reading of an input value (linked INT/FLOAT values are records).
std::optional<double> num_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_object()) {
    if (v.contains("int")) return v["int"].get<double>();
    if (v.contains("float")) return v["float"].get<double>();
  }
  if (v.is_string()) return py::try_float(v);
  return std::nullopt;
}

bool is_link(const Json& v) {
  return v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_number_integer();
}

// Tiny arithmetic for "SimpleMath+": + - * / // % ** and parentheses over a, b, c.
class MathExpr {
 public:
  MathExpr(std::string s, double a, double b, double c) : s_(std::move(s)), a_(a), b_(b), c_(c) {}
  double eval() {
    double v = expr();
    skip();
    if (i_ != s_.size()) throw ValueError("bad expression: " + s_);
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool eat(const char* tok) {
    skip();
    size_t n = std::strlen(tok);
    if (s_.compare(i_, n, tok) == 0) {
      i_ += n;
      return true;
    }
    return false;
  }
  double expr() {
    double v = term();
    for (;;) {
      if (eat("+")) v += term();
      else if (eat("-")) v -= term();
      else return v;
    }
  }
  double term() {
    double v = power();
    for (;;) {
      if (eat("//")) v = std::floor(v / power());
      else if (eat("*")) v *= power();
      else if (eat("/")) v /= power();
      else if (eat("%")) v = std::fmod(v, power());
      else return v;
    }
  }
  double power() {
    double v = unary();
    if (eat("**")) return std::pow(v, power());
    return v;
  }
  double unary() {
    if (eat("-")) return -unary();
    if (eat("+")) return unary();
    if (eat("(")) {
      double v = expr();
      if (!eat(")")) throw ValueError("bad expression: " + s_);
      return v;
    }
    skip();
    if (i_ < s_.size() && (s_[i_] == 'a' || s_[i_] == 'b' || s_[i_] == 'c')) {
      char c = s_[i_++];
      return c == 'a' ? a_ : c == 'b' ? b_ : c_;
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
    if (start == i_) throw ValueError("bad expression: " + s_);
    return std::stod(s_.substr(start, i_ - start));
  }
  std::string s_;
  double a_, b_, c_;
  size_t i_ = 0;
};

// Folder kinds of /view and /upload/image.
std::optional<fs::path> inside(const fs::path& base, const fs::path& p) {
  auto b = fs::weakly_canonical(base);
  auto q = fs::weakly_canonical(p);
  auto bs = b.string();
  auto qs = q.string();
  if (qs == bs || (qs.size() > bs.size() && qs.compare(0, bs.size(), bs) == 0 && qs[bs.size()] == '/'))
    return q;
  return std::nullopt;
}

std::string content_type_for(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, std::string> types = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"},  {".mp4", "video/mp4"},
      {".webm", "video/webm"}, {".mov", "video/quicktime"}, {".json", "application/json"},
      {".txt", "text/plain"},  {".wav", "audio/wav"},  {".mp3", "audio/mpeg"}};
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// "host[:port]" -> (lowercased host, port or "").
std::pair<std::string, std::string> split_host_port(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string port;
  const auto close = s.rfind(']');
  const auto colon = s.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = s.substr(colon + 1);
    s.resize(colon);
  }
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return {s, port};
}

// The browser guard of a server without CORS: a cross-site fetch, or an Origin whose
// host differs from a loopback Host (ports compared when both carry one).
bool cross_origin(const HttpIn& in) {
  if (in.sec_fetch_site == "cross-site") return true;
  if (in.host.empty() || in.origin.empty()) return false;
  auto [host, host_port] = split_host_port(in.host);
  const bool loopback = host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
  if (!loopback) return false;
  std::string netloc = in.origin;
  if (auto scheme = netloc.find("://"); scheme != std::string::npos) netloc = netloc.substr(scheme + 3);
  if (auto slash = netloc.find('/'); slash != std::string::npos) netloc.resize(slash);
  if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
  auto [origin, origin_port] = split_host_port(netloc);
  if (origin.empty()) return false;
  if (host_port.empty() || origin_port.empty()) return host != origin;
  return host != origin || host_port != origin_port;
}

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

std::vector<Part> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<Part> parts;
  auto bpos = content_type.find("boundary=");
  if (bpos == std::string::npos) return parts;
  std::string boundary = content_type.substr(bpos + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    size_t hend = body.find("\r\n\r\n", pos);
    if (hend == std::string::npos) break;
    std::string headers = body.substr(pos, hend - pos);
    size_t dstart = hend + 4;
    size_t next = body.find("\r\n" + delim, dstart);
    if (next == std::string::npos) break;
    Part p;
    p.data = body.substr(dstart, next - dstart);
    std::string lower = headers;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto cd = lower.find("content-disposition:");
    if (cd != std::string::npos) {
      auto line_end = headers.find("\r\n", cd);
      std::string line = headers.substr(cd, line_end == std::string::npos ? std::string::npos : line_end - cd);
      auto field = [&](const std::string& key) -> std::optional<std::string> {
        // key="value" (not matching filename*= and not name inside filename).
        size_t at = 0;
        while ((at = line.find(key + "=\"", at)) != std::string::npos) {
          if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ';') {
            at += key.size();
            continue;
          }
          size_t vs = at + key.size() + 2;
          size_t ve = line.find('"', vs);
          if (ve == std::string::npos) return std::nullopt;
          return line.substr(vs, ve - vs);
        }
        return std::nullopt;
      };
      p.name = field("name").value_or("");
      p.filename = field("filename");
    }
    parts.push_back(std::move(p));
    pos = next + 2;
  }
  return parts;
}

struct Item {
  Json number;      // as answered: an integer from the counter or the client's float
  double prio = 0;  // lower runs first
  uint64_t seq = 0;
  std::string id;
  Json prompt;
  Json extra;
  Json outputs;  // output node ids to execute
  Json as_array() const { return Json::array({number, id, prompt, extra, outputs}); }
};

struct Cached {
  std::vector<Json> outputs;
  Json ui;  // null when the node shows nothing
};

struct NodeResult {
  std::vector<Json> outputs;
  Json ui;
};

struct RunCtx {
  std::string prompt_id;
  std::string client;
  bool silent = false;
};

class Interrupted : public std::exception {};

}  // namespace

Json Request::json() const {
  try {
    return parse_json(body);
  } catch (...) {
    return Json();
  }
}

struct FakeEngine::Impl : detail::Handler {
  fs::path root, input, output, temp, models;
  std::unique_ptr<detail::Network> net;
  std::thread worker;
  std::string preview;

  mutable std::mutex mu;
  std::condition_variable work_cv;
  mutable std::condition_variable state_cv;  // idle and socket waits

  // Script.
  std::string llm_answer = "fake answer";
  std::deque<std::string> llm_queue;
  std::function<std::string(const LlmCall&)> llm_responder;
  std::vector<LlmCall> llm_calls;
  std::map<std::string, NodeScript> node_scripts;
  std::vector<HttpFault> faults;
  bool silent = false, previews = true, refuse_ws = false, held = false;
  bool strict_files = false, caching = true;
  std::vector<Device> devices{Device{}};
  int64_t ram_total = 67324977152, ram_free = 51234567890;
  std::map<std::string, std::vector<std::string>> model_files = {
      {"checkpoints", {"v1-5-pruned-emaonly.safetensors"}},
      {"diffusion_models",
       {"qwen_image_fp8_e4m3fn.safetensors",
        "svdq-fp4_r128-qwen-image-edit-2509-lightningv2.0-4steps.safetensors",
        "svdq-int4_r128-qwen-image-edit-2509-lightningv2.0-4steps.safetensors",
        "wan2.2_i2v_high_noise_14B_fp8_scaled.safetensors", "ltx-2-19b-dev-fp8.safetensors"}},
      {"vae", {"qwen_image_vae.safetensors", "wan_2.1_vae.safetensors"}},
      {"text_encoders", {"qwen_2.5_vl_7b_fp8_scaled.safetensors", "umt5_xxl_fp8_e4m3fn_scaled.safetensors"}},
      {"loras", {"Qwen-Image-Lightning-4steps-V1.0.safetensors"}},
      {"LLM",
       {"Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf", "Qwen3-VL-8B-Instruct-abliterated-v2.0.Q4_K_M.gguf",
        "Qwen3-VL-8B-Instruct-abliterated-v2.0.mmproj-Q8_0.gguf"}}};

  // Requests received.
  std::vector<Request> reqs;

  // Queue and history.
  std::vector<Item> pending;
  std::optional<Item> running;
  std::string running_node;
  int64_t counter = 0;
  uint64_t seq = 0;
  Json history = Json::object();
  std::map<std::string, Cached> cache;
  bool free_pending = false, unload_pending = false;
  std::atomic<bool> interrupt{false};
  bool stopping = false;

  // Sockets (own lock, taken after mu when both are needed).
  mutable std::mutex ws_mu;
  std::map<std::string, std::shared_ptr<WsPeer>> by_client;
  std::map<WsPeer*, std::string> peer_client;
  std::map<WsPeer*, std::shared_ptr<WsPeer>> peers;
  std::set<WsPeer*> greeted;
  std::set<WsPeer*> meta_previews;  // announced supports_preview_metadata

  explicit Impl(const Options& o) {
    if (o.root.empty()) throw ValueError("fake engine needs a root folder");
    root = o.root;
    input = root / "input";
    output = root / "output";
    temp = root / "temp";
    models = root / "models";
    fs::create_directories(input);
    fs::create_directories(output);
    fs::remove_all(temp);
    fs::create_directories(temp);
    fs::create_directories(models);
    preview = detail::preview_png();
    net = detail::start_network(*this, o.port, o.threads);
    worker = std::thread([this] { worker_loop(); });
  }

  ~Impl() override {
    {
      std::lock_guard lk(mu);
      stopping = true;
      interrupt = true;
    }
    work_cv.notify_all();
    if (worker.joinable()) worker.join();
    net->stop();
  }

  // ---------------------------------------------------------------- sockets

  void send_to(const std::string& client, const std::string& text) {
    std::shared_ptr<WsPeer> p;
    {
      std::lock_guard lk(ws_mu);
      auto it = by_client.find(client);
      if (it == by_client.end()) return;
      p = it->second;
    }
    p->send_text(text);
  }

  void broadcast(const std::string& text) {
    std::vector<std::shared_ptr<WsPeer>> all;
    {
      std::lock_guard lk(ws_mu);
      for (auto& [_, p] : peers) all.push_back(p);
    }
    for (auto& p : all) p->send_text(text);
  }

  void send_binary(const std::string& client, bool to_all, const std::string& data) {
    std::vector<std::shared_ptr<WsPeer>> targets;
    {
      std::lock_guard lk(ws_mu);
      if (!client.empty()) {
        auto it = by_client.find(client);
        if (it != by_client.end()) targets.push_back(it->second);
      } else if (to_all) {
        for (auto& [_, p] : peers) targets.push_back(p);
      }
    }
    for (auto& p : targets) p->send_binary(data);
  }

  // A sampler preview: with metadata (type 4) for a submitter that asked for it, else
  // type 1 (PNG); without a submitter, type 1 to everybody.
  void send_preview(const RunCtx& ctx, const std::string& nid) {
    auto be32 = [](uint32_t v) {
      std::string b(4, '\0');
      for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
      return b;
    };
    std::shared_ptr<WsPeer> target;
    bool with_meta = false;
    {
      std::lock_guard lk(ws_mu);
      if (!ctx.client.empty()) {
        auto it = by_client.find(ctx.client);
        if (it == by_client.end()) return;
        target = it->second;
        with_meta = meta_previews.count(target.get()) > 0;
      }
    }
    if (!target) {
      send_binary("", true, be32(1) + be32(2) + preview);
      return;
    }
    if (!with_meta) {
      target->send_binary(be32(1) + be32(2) + preview);
      return;
    }
    Json m = Json::object();
    m["node_id"] = nid;
    m["prompt_id"] = ctx.prompt_id;
    m["display_node_id"] = nid;
    m["parent_node_id"] = Json();
    m["real_node_id"] = nid;
    m["image_type"] = "image/png";
    std::string meta = to_json(m);
    target->send_binary(be32(4) + be32(static_cast<uint32_t>(meta.size())) + meta + preview);
  }

  // A per-run message: to the submitter; without one, to everybody when `to_all`.
  void run_event(const RunCtx& ctx, const std::string& type, Json data, bool to_all) {
    if (ctx.silent) return;
    std::string text = to_json(event(type, std::move(data)));
    if (!ctx.client.empty()) send_to(ctx.client, text);
    else if (to_all) broadcast(text);
  }

  int queue_remaining_locked() const {
    return static_cast<int>(pending.size()) + (running ? 1 : 0);
  }

  Json status_data_locked() const {
    Json d = Json::object();
    d["status"] = Json::object();
    d["status"]["exec_info"] = Json::object();
    d["status"]["exec_info"]["queue_remaining"] = queue_remaining_locked();
    return d;
  }

  void broadcast_status_locked() { broadcast(to_json(event("status", status_data_locked()))); }

  bool ws_open(const std::shared_ptr<WsPeer>& peer, const HttpIn& upgrade, HttpOut& refusal) override {
    const std::string& target = upgrade.target;
    std::unique_lock lk(mu);
    Request r;
    r.method = "GET";
    r.target = target;
    auto q = target.find('?');
    r.path = url_decode(target.substr(0, q), false);
    if (r.path.rfind("/api/", 0) == 0) r.path = r.path.substr(4);
    if (cross_origin(upgrade)) {
      r.status = 403;
      reqs.push_back(r);
      refusal = empty_reply(403);
      return false;
    }
    if (r.path != "/ws") {
      r.status = 404;
      reqs.push_back(r);
      refusal.status = 404;
      refusal.content_type = "text/plain; charset=utf-8";
      refusal.body = "404: Not Found";
      return false;
    }
    if (refuse_ws) {
      r.status = 403;
      reqs.push_back(r);
      refusal.status = 403;
      refusal.content_type = "text/plain; charset=utf-8";
      refusal.body = "403: Forbidden";
      return false;
    }
    r.status = 101;
    reqs.push_back(r);
    auto query = parse_query(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
    std::string sid = query.count("clientId") && !query["clientId"].empty() ? query["clientId"]
                                                                          : random_hex(16);
    {
      std::lock_guard wl(ws_mu);
      by_client[sid] = peer;
      peer_client[peer.get()] = sid;
      peers[peer.get()] = peer;
    }
    Json d = status_data_locked();
    d["sid"] = sid;
    peer->send_text(to_json(event("status", d)));
    if (running && jstr(running->extra, "client_id") == sid && !running_node.empty()) {
      Json e = Json::object();
      e["node"] = running_node;
      peer->send_text(to_json(event("executing", e)));
    }
    lk.unlock();
    state_cv.notify_all();
    return true;
  }

  void ws_text(WsPeer* peer, const std::string& text) override {
    bool first = false;
    std::shared_ptr<WsPeer> p;
    {
      std::lock_guard wl(ws_mu);
      first = greeted.insert(peer).second;
      auto it = peers.find(peer);
      if (it != peers.end()) p = it->second;
    }
    if (!first || !p) return;
    Json msg;
    try {
      msg = parse_json(text);
    } catch (...) {
      return;
    }
    if (msg.is_object() && jstr(msg, "type") == "feature_flags") {
      if (msg.contains("data") && msg["data"].is_object() && jbool(msg["data"], "supports_preview_metadata")) {
        std::lock_guard wl(ws_mu);
        if (peers.count(peer)) meta_previews.insert(peer);
      }
      Json d = Json::object();
      d["supports_preview_metadata"] = true;
      d["max_upload_size"] = 104857600.0;
      p->send_text(to_json(event("feature_flags", d)));
    }
  }

  void ws_closed(WsPeer* peer) override {
    {
      std::lock_guard wl(ws_mu);
      auto it = peer_client.find(peer);
      if (it != peer_client.end()) {
        auto bc = by_client.find(it->second);
        if (bc != by_client.end() && bc->second.get() == peer) by_client.erase(bc);
        peer_client.erase(it);
      }
      peers.erase(peer);
      greeted.erase(peer);
      meta_previews.erase(peer);
    }
    state_cv.notify_all();
  }

  void drop_client(const std::string& client) {
    std::shared_ptr<WsPeer> p;
    {
      std::lock_guard wl(ws_mu);
      auto it = by_client.find(client);
      if (it != by_client.end()) p = it->second;
    }
    if (p) p->drop();
  }

  void drop_all() {
    std::vector<std::shared_ptr<WsPeer>> all;
    {
      std::lock_guard wl(ws_mu);
      for (auto& [_, p] : peers) all.push_back(p);
    }
    for (auto& p : all) p->drop();
  }

  // ---------------------------------------------------------------- catalogue

  std::vector<std::string> files_of_locked(const std::string& kind) const {
    std::set<std::string> names;
    if (auto it = model_files.find(kind); it != model_files.end())
      names.insert(it->second.begin(), it->second.end());
    std::error_code ec;
    fs::path dir = models / kind;
    if (fs::is_directory(dir, ec)) {
      for (auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) names.insert(fs::relative(e.path(), dir).generic_string());
    }
    return {names.begin(), names.end()};
  }

  std::vector<std::string> input_images() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(input, ec))
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), input).generic_string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A choice marker resolved to its list; nothing for ordinary types.
  std::optional<Json> resolve_marker_locked(const std::string& t) const {
    if (t == "@input_images") return Json(input_images());
    if (t.rfind("@files:", 0) == 0) {
      std::string kind = t.substr(7);
      bool with_none = false;
      if (kind.size() > 5 && kind.compare(kind.size() - 5, 5, "+None") == 0) {
        kind.resize(kind.size() - 5);
        with_none = true;
      }
      Json list = Json::array();
      if (with_none) list.push_back("None");
      for (auto& f : files_of_locked(kind)) list.push_back(f);
      return list;
    }
    return std::nullopt;
  }

  Json class_info_locked(const std::string& cls) const {
    Json d = detail::catalogue().at(cls);
    for (auto& [group, inputs] : d["input"].items()) {
      if (group == "hidden") continue;
      for (auto& [name, input_def] : inputs.items()) {
        if (input_def.is_array() && !input_def.empty() && input_def[0].is_string())
          if (auto l = resolve_marker_locked(input_def[0].get<std::string>())) input_def[0] = *l;
      }
    }
    return d;
  }

  // ---------------------------------------------------------------- validation

  struct NodeCheck {
    bool valid = true;
    Json errors = Json::array();
  };

  static Json error_record(const std::string& type, const std::string& message,
                           const std::string& details, Json extra) {
    Json e = Json::object();
    e["type"] = type;
    e["message"] = message;
    e["details"] = details;
    e["extra_info"] = std::move(extra);
    return e;
  }

  bool is_file_marker(const Json& input_def) const {
    return input_def.is_array() && !input_def.empty() && input_def[0].is_string() &&
           input_def[0].get_ref<const std::string&>().front() == '@';
  }

  NodeCheck& check_node(const Json& prompt, const std::string& id, std::map<std::string, NodeCheck>& memo,
                        std::set<std::string>& visiting) {
    if (auto it = memo.find(id); it != memo.end()) return it->second;
    NodeCheck res;
    if (visiting.count(id)) {
      res.valid = false;
      res.errors.push_back(error_record("dependency_cycle", "Dependency cycle detected", "", Json::object()));
      return memo[id] = res;
    }
    visiting.insert(id);
    const Json& node = prompt[id];
    const std::string cls = node["class_type"].get<std::string>();
    const Json& info = detail::catalogue().at(cls);
    const Json inputs = node.contains("inputs") && node["inputs"].is_object() ? node["inputs"] : Json::object();
    const Json& req = info["input"]["required"];
    const Json opt = info["input"].value("optional", Json::object());

    for (auto& [name, _] : req.items()) {
      if (!inputs.contains(name)) {
        Json x = Json::object();
        x["input_name"] = name;
        res.errors.push_back(error_record("required_input_missing", "Required input is missing", name, x));
        res.valid = false;
      }
    }
    auto check_input = [&](const std::string& name, const Json& spec_in) {
      if (!inputs.contains(name)) return;
      Json input_def = spec_in;
      const Json& raw = inputs[name];
      Json type = input_def[0];
      Json opts = input_def.size() > 1 ? input_def[1] : Json::object();
      auto extra = [&](const char* key, const Json& value) {
        Json x = Json::object();
        x["input_name"] = name;
        x["input_config"] = input_def;
        x[key] = value;
        return x;
      };
      if (raw.is_array()) {
        if (!is_link(raw)) {
          res.errors.push_back(error_record("bad_linked_input",
                                            "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                                            name, extra("received_value", raw)));
          res.valid = false;
          return;
        }
        const std::string src = raw[0].get<std::string>();
        const int64_t slot = raw[1].get<int64_t>();
        if (!prompt.contains(src)) {
          Json x = extra("exception_message", "'" + src + "'");
          x["exception_type"] = "KeyError";
          x["traceback"] = Json::array();
          x["linked_node"] = raw;
          res.errors.push_back(error_record("exception_during_inner_validation",
                                            "Exception when validating inner node", "'" + src + "'", x));
          res.valid = false;
          return;
        }
        const Json& outs = detail::catalogue().at(prompt[src]["class_type"].get<std::string>())["output"];
        if (slot < 0 || slot >= static_cast<int64_t>(outs.size())) {
          Json x = extra("exception_message", "tuple index out of range");
          x["exception_type"] = "IndexError";
          x["traceback"] = Json::array();
          x["linked_node"] = raw;
          res.errors.push_back(error_record("exception_during_inner_validation",
                                            "Exception when validating inner node", "tuple index out of range", x));
          res.valid = false;
          return;
        }
        const std::string received = outs[slot].get<std::string>();
        if (type.is_string()) {
          const std::string want = type.get<std::string>();
          bool ok = want == "*" || received == "*" || want == received || want.front() == '@' ||
                    want.rfind("COMFY_", 0) == 0;
          if (!ok) {
            Json x = extra("received_type", received);
            x["linked_node"] = raw;
            res.errors.push_back(error_record(
                "return_type_mismatch", "Return type mismatch between linked nodes",
                name + ", received_type(" + received + ") mismatch input_type(" + want + ")", x));
            res.valid = false;
            return;
          }
        }
        NodeCheck& up = check_node(prompt, src, memo, visiting);
        if (!up.valid) res.valid = false;
        return;
      }
      Json val = raw;
      if (val.is_object() && val.contains("__value__")) val = val["__value__"];
      if (type.is_string()) {
        const std::string t = type.get<std::string>();
        if (t.front() == '@') {
          // A file choice: checked only in strict mode.
          if (!strict_files) return;
          if (cls == "LoadImage" || cls == "VHS_LoadImage") {
            std::string f = py::str(val);
            for (const char* ann : {" [input]", " [output]", " [temp]"}) {
              std::string a = ann;
              if (f.size() > a.size() && f.compare(f.size() - a.size(), a.size(), a) == 0) f.resize(f.size() - a.size());
            }
            if (!fs::is_regular_file(input / f)) {
              Json x = Json::object();
              x["input_name"] = name;
              x["input_config"] = input_def;
              x["received_value"] = val;
              res.errors.push_back(error_record("custom_validation_failed", "Custom validation failed for node",
                                                name + " - Invalid image file: " + f, x));
              res.valid = false;
            }
            return;
          }
          type = *resolve_marker_locked(t);
          input_def[0] = type;
        } else if (t == "INT" || t == "FLOAT") {
          std::optional<double> v;
          if (t == "INT") {
            if (val.is_number_unsigned() || val.is_number_integer()) v = val.get<double>();
            else if (auto i = py::try_int(val)) v = static_cast<double>(*i);
          } else {
            v = py::try_float(val);
          }
          if (!v || val.is_null() || val.is_array() || val.is_object()) {
            res.errors.push_back(error_record("invalid_input_type",
                                              "Failed to convert an input value to a " + t + " value",
                                              name + ", " + py::str(val) + ", invalid literal",
                                              extra("received_value", val)));
            res.valid = false;
            return;
          }
          if (opts.contains("min") && opts["min"].is_number() && *v < opts["min"].get<double>()) {
            res.errors.push_back(error_record("value_smaller_than_min",
                                              "Value " + py::str(val) + " smaller than min of " + py::str(opts["min"]),
                                              name, extra("received_value", val)));
            res.valid = false;
          } else if (opts.contains("max") && opts["max"].is_number() && *v > opts["max"].get<double>()) {
            res.errors.push_back(error_record("value_bigger_than_max",
                                              "Value " + py::str(val) + " bigger than max of " + py::str(opts["max"]),
                                              name, extra("received_value", val)));
            res.valid = false;
          }
          return;
        } else {
          return;  // STRING, BOOLEAN and other literals pass
        }
      }
      if (type.is_array()) {
        bool found = false;
        for (auto& c : type)
          if (c == val || (c.is_number() && val.is_number() && c.get<double>() == val.get<double>())) found = true;
        if (!found) {
          Json x = Json::object();
          x["input_name"] = name;
          x["input_config"] = type.size() > 20 ? Json() : input_def;
          x["received_value"] = val;
          res.errors.push_back(error_record("value_not_in_list", "Value not in list",
                                            name + ": '" + py::str(val) + "' not in " + py::repr(type), x));
          res.valid = false;
        }
      }
    };
    for (auto& [name, input_def] : req.items()) check_input(name, input_def);
    for (auto& [name, input_def] : opt.items()) check_input(name, input_def);
    visiting.erase(id);
    return memo[id] = res;
  }

  void collect_deps(const Json& prompt, const std::string& id, std::set<std::string>& seen) {
    if (!seen.insert(id).second) return;
    const Json& node = prompt[id];
    if (!node.contains("inputs") || !node["inputs"].is_object()) return;
    for (auto& [_, v] : node["inputs"].items())
      if (is_link(v) && prompt.contains(v[0].get<std::string>())) collect_deps(prompt, v[0].get<std::string>(), seen);
  }

  struct Validation {
    bool ok = false;
    Json error;
    Json node_errors = Json::object();
    Json outputs = Json::array();
  };

  Validation validate_locked(const Json& prompt) {
    Validation v;
    if (!prompt.is_object()) {
      v.error = error_record("invalid_prompt", "Cannot execute because the prompt is not an object", "", Json::object());
      return v;
    }
    for (auto& [id, node] : prompt.items()) {
      if (!node.is_object() || !node.contains("class_type") || !node["class_type"].is_string()) {
        v.error = error_record("invalid_prompt", "Cannot execute because a node is missing the class_type property.",
                               "Node ID '#" + id + "'", Json::object());
        return v;
      }
      const std::string cls = node["class_type"].get<std::string>();
      if (!detail::catalogue().contains(cls)) {
        Json x = Json::object();
        x["node_id"] = id;
        x["class_type"] = cls;
        Json title = cls;
        if (node.contains("_meta") && node["_meta"].is_object() && node["_meta"].contains("title"))
          title = node["_meta"]["title"];
        x["node_title"] = title;
        v.error = error_record("missing_node_type",
                               "Node '" + py::str(title) + "' not found. The custom node may not be installed.",
                               "Node ID '#" + id + "'", x);
        return v;
      }
    }
    std::vector<std::string> outs;
    for (auto& [id, node] : prompt.items())
      if (detail::catalogue().at(node["class_type"].get<std::string>())["output_node"].get<bool>()) outs.push_back(id);
    if (outs.empty()) {
      v.error = error_record("prompt_no_outputs", "Prompt has no outputs", "", Json::object());
      return v;
    }
    std::map<std::string, NodeCheck> memo;
    std::vector<std::string> details;
    for (auto& o : outs) {
      std::set<std::string> visiting;
      NodeCheck& c = check_node(prompt, o, memo, visiting);
      if (c.valid) {
        v.outputs.push_back(o);
        continue;
      }
      for (auto& e : c.errors) details.push_back(e["message"].get<std::string>() + ": " + e["details"].get<std::string>());
      std::set<std::string> deps;
      collect_deps(prompt, o, deps);
      for (auto& [nid, check] : memo) {
        if (check.valid || check.errors.empty() || !deps.count(nid)) continue;
        if (!v.node_errors.contains(nid)) {
          Json ne = Json::object();
          ne["errors"] = check.errors;
          ne["dependent_outputs"] = Json::array();
          ne["class_type"] = prompt[nid]["class_type"];
          v.node_errors[nid] = ne;
        }
        v.node_errors[nid]["dependent_outputs"].push_back(o);
      }
    }
    if (v.outputs.empty()) {
      std::string joined;
      for (size_t i = 0; i < details.size(); ++i) joined += (i ? "\n" : "") + details[i];
      v.error = error_record("prompt_outputs_failed_validation", "Prompt outputs failed validation", joined,
                             Json::object());
      return v;
    }
    v.ok = true;
    return v;
  }

  // ---------------------------------------------------------------- HTTP

  HttpOut http(const HttpIn& in) override {
    std::unique_lock lk(mu);
    Request r;
    r.method = in.method;
    r.target = in.target;
    auto q = in.target.find('?');
    r.path = url_decode(in.target.substr(0, q), false);
    if (r.path.rfind("/api/", 0) == 0) r.path = r.path.substr(4);
    r.content_type = in.content_type;
    r.body = in.body;
    const size_t index = reqs.size();
    reqs.push_back(r);
    auto query = parse_query(q == std::string::npos ? "" : std::string_view(in.target).substr(q + 1));

    std::chrono::milliseconds delay{0};
    std::optional<HttpOut> forced;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((!it->method.empty() && it->method != in.method) || it->path != r.path) continue;
      delay = it->delay;
      if (it->status != 0) {
        HttpOut o;
        o.status = it->status;
        o.body = it->body;
        o.content_type = it->content_type;
        forced = o;
      }
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      break;
    }
    HttpOut out;
    if (cross_origin(in)) {
      out = empty_reply(403);
    } else if (forced) {
      out = *forced;
    } else {
      try {
        out = route(in, r.path, query, lk);
      } catch (const std::exception& e) {
        out = text_reply(500, std::string("500 Internal Server Error\n\nServer got itself in trouble: ") + e.what());
      }
    }
    if (!lk.owns_lock()) lk.lock();
    reqs[index].status = out.status;
    out.delay = delay;
    return out;
  }

  Json parse_body_object(const HttpIn& in) {
    Json body = parse_json(in.body);  // a malformed body is a server error, as upstream
    if (!body.is_object()) throw TypeError("body is not an object");
    return body;
  }

  HttpOut route(const HttpIn& in, const std::string& path, std::map<std::string, std::string>& query,
                std::unique_lock<std::mutex>& lk) {
    const bool get = in.method == "GET" || in.method == "HEAD";
    const bool post = in.method == "POST";
    auto known = [&](bool ok) -> std::optional<HttpOut> {
      if (!ok) return text_reply(405, "405: Method Not Allowed");
      return std::nullopt;
    };
    if (path == "/prompt") {
      if (get) {
        Json d = Json::object();
        d["exec_info"] = Json::object();
        d["exec_info"]["queue_remaining"] = queue_remaining_locked();
        return json_reply(d);
      }
      if (auto e = known(post)) return *e;
      return post_prompt(in);
    }
    if (path == "/queue") {
      if (get) {
        Json d = Json::object();
        d["queue_running"] = Json::array();
        if (running) d["queue_running"].push_back(running->as_array());
        d["queue_pending"] = Json::array();
        for (auto& it : pending) d["queue_pending"].push_back(it.as_array());
        return json_reply(d);
      }
      if (auto e = known(post)) return *e;
      Json body = parse_body_object(in);
      bool changed = false;
      if (jbool(body, "clear")) {
        changed = !pending.empty();
        pending.clear();
      }
      if (body.contains("delete") && body["delete"].is_array()) {
        for (auto& id : body["delete"]) {
          if (!id.is_string()) continue;
          auto before = pending.size();
          std::erase_if(pending, [&](const Item& i) { return i.id == id.get<std::string>(); });
          changed = changed || pending.size() != before;
        }
      }
      if (changed) {
        broadcast_status_locked();
        state_cv.notify_all();
      }
      return empty_reply();
    }
    if (path == "/interrupt") {
      if (auto e = known(post)) return *e;
      Json body;
      try {
        body = parse_json(in.body);
      } catch (...) {
        body = Json::object();
      }
      if (body.is_object() && body.contains("prompt_id") && body["prompt_id"].is_string()) {
        if (running && running->id == body["prompt_id"].get<std::string>()) interrupt = true;
      } else if (running) {
        interrupt = true;
      }
      return empty_reply();
    }
    if (path == "/free") {
      if (auto e = known(post)) return *e;
      Json body = parse_body_object(in);
      if (jbool(body, "unload_models")) unload_pending = true;
      if (jbool(body, "free_memory")) free_pending = true;
      work_cv.notify_all();
      return empty_reply();
    }
    if (path == "/history") {
      if (post) {
        Json body = parse_body_object(in);
        if (jbool(body, "clear")) history = Json::object();
        if (body.contains("delete") && body["delete"].is_array())
          for (auto& id : body["delete"])
            if (id.is_string()) history.erase(id.get<std::string>());
        return empty_reply();
      }
      if (auto e = known(get)) return *e;
      int64_t max_items = -1, offset = 0;
      if (query.count("max_items")) max_items = py::try_int(Json(query["max_items"])).value_or(-1);
      if (query.count("offset")) offset = std::max<int64_t>(0, py::try_int(Json(query["offset"])).value_or(0));
      const int64_t n = static_cast<int64_t>(history.size());
      int64_t start = 0, end = n;
      if (max_items >= 0) {
        end = std::max<int64_t>(0, n - offset);
        start = std::max<int64_t>(0, end - max_items);
      } else if (offset > 0) {
        start = std::min(n, offset);
      }
      Json d = Json::object();
      int64_t i = 0;
      for (auto& [id, entry] : history.items()) {
        if (i >= start && i < end) d[id] = entry;
        ++i;
      }
      return json_reply(d);
    }
    if (path.rfind("/history/", 0) == 0) {
      if (auto e = known(get)) return *e;
      std::string id = path.substr(9);
      Json d = Json::object();
      if (history.contains(id)) d[id] = history[id];
      return json_reply(d);
    }
    if (path == "/object_info") {
      if (auto e = known(get)) return *e;
      Json d = Json::object();
      for (auto& [cls, _] : detail::catalogue().items()) d[cls] = class_info_locked(cls);
      return json_reply(d);
    }
    if (path.rfind("/object_info/", 0) == 0) {
      if (auto e = known(get)) return *e;
      std::string cls = path.substr(13);
      Json d = Json::object();
      if (detail::catalogue().contains(cls)) d[cls] = class_info_locked(cls);
      return json_reply(d);
    }
    if (path == "/system_stats") {
      if (auto e = known(get)) return *e;
      return json_reply(system_stats_locked());
    }
    if (path == "/view") {
      if (auto e = known(get)) return *e;
      lk.unlock();  // file reads need no state
      return view(query);
    }
    if (path == "/upload/image") {
      if (auto e = known(post)) return *e;
      return upload(in);
    }
    return text_reply(404, "404: Not Found");
  }

  Json system_stats_locked() const {
    Json s = Json::object();
    s["os"] = "posix";
    s["ram_total"] = ram_total;
    s["ram_free"] = ram_free;
    s["comfyui_version"] = "0.3.40";
    s["python_version"] = "3.11.9 (main, Apr  6 2024, 17:59:24) [GCC 11.4.0]";
    s["pytorch_version"] = "2.7.1+cu126";
    s["embedded_python"] = false;
    s["argv"] = Json::array({"main.py", "--listen", "127.0.0.1"});
    Json devs = Json::array();
    for (auto& d : devices) {
      Json j = Json::object();
      j["name"] = d.name;
      j["type"] = d.type;
      j["index"] = d.index ? Json(*d.index) : Json();
      j["vram_total"] = d.vram_total;
      j["vram_free"] = d.vram_free;
      j["torch_vram_total"] = 0;
      j["torch_vram_free"] = 0;
      devs.push_back(j);
    }
    Json d = Json::object();
    d["system"] = s;
    d["devices"] = devs;
    return d;
  }

  HttpOut post_prompt(const HttpIn& in) {
    Json body = parse_body_object(in);
    Json number;
    double prio;
    if (body.contains("number") && !body["number"].is_null()) {
      prio = py::to_float(body["number"]);
      number = prio;
    } else {
      int64_t n = counter++;
      if (jbool(body, "front")) n = -n;
      number = n;
      prio = static_cast<double>(n);
    }
    if (!body.contains("prompt")) {
      Json d = Json::object();
      d["error"] = error_record("no_prompt", "No prompt provided", "No prompt provided", Json::object());
      d["node_errors"] = Json::object();
      return json_reply(d, 400);
    }
    Validation v = validate_locked(body["prompt"]);
    if (!v.ok) {
      Json d = Json::object();
      d["error"] = v.error;
      d["node_errors"] = v.node_errors;
      return json_reply(d, 400);
    }
    Item it;
    it.number = number;
    it.prio = prio;
    it.seq = seq++;
    it.id = body.contains("prompt_id") && body["prompt_id"].is_string() && !body["prompt_id"].get<std::string>().empty()
                ? body["prompt_id"].get<std::string>()
                : uuid4();
    it.prompt = body["prompt"];
    it.extra = body.contains("extra_data") && body["extra_data"].is_object() ? body["extra_data"] : Json::object();
    if (body.contains("client_id") && body["client_id"].is_string()) it.extra["client_id"] = body["client_id"];
    it.extra.erase("auth_token_comfy_org");
    it.extra.erase("api_key_comfy_org");
    it.extra["create_time"] = now_ms();
    it.outputs = v.outputs;
    pending.push_back(it);
    broadcast_status_locked();
    work_cv.notify_all();
    Json d = Json::object();
    d["prompt_id"] = it.id;
    d["number"] = number;
    d["node_errors"] = v.node_errors;
    return json_reply(d);
  }

  fs::path base_for(const std::string& type) const {
    if (type == "output") return output;
    if (type == "input") return input;
    if (type == "temp") return temp;
    return {};
  }

  HttpOut view(std::map<std::string, std::string>& query) {
    if (!query.count("filename") || query["filename"].empty()) return empty_reply(404);
    std::string filename = query["filename"];
    std::string type = query.count("type") && !query["type"].empty() ? query["type"] : "output";
    for (std::string t : {"output", "input", "temp"}) {
      std::string ann = " [" + t + "]";
      if (filename.size() > ann.size() && filename.compare(filename.size() - ann.size(), ann.size(), ann) == 0) {
        filename.resize(filename.size() - ann.size());
        type = t;
      }
    }
    if (filename.front() == '/' || filename.find("..") != std::string::npos) return empty_reply(400);
    fs::path base = base_for(type);
    if (base.empty()) return empty_reply(400);
    fs::path dir = base;
    if (query.count("subfolder") && !query["subfolder"].empty()) {
      auto in = inside(base, base / query["subfolder"]);
      if (!in) return empty_reply(403);
      dir = *in;
    }
    fs::path file = dir / filename;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || !inside(base, file)) return empty_reply(404);
    HttpOut o;
    o.body = read_file(file);
    o.content_type = content_type_for(file);
    o.headers.emplace_back("Content-Disposition", "filename=\"" + file.filename().string() + "\"");
    return o;
  }

  HttpOut upload(const HttpIn& in) {
    auto parts = parse_multipart(in.content_type, in.body);
    const Part* image = nullptr;
    std::map<std::string, std::string> fields;
    for (auto& p : parts) {
      if (p.name == "image" && !image) image = &p;
      else if (!p.filename) fields[p.name] = p.data;
    }
    if (!image || !image->filename || image->filename->empty()) return empty_reply(400);
    const bool overwrite = fields["overwrite"] == "true" || fields["overwrite"] == "1";
    std::string type = fields.count("type") && !fields["type"].empty() ? fields["type"] : "input";
    fs::path base = base_for(type);
    if (base.empty()) throw KeyError("unknown upload type " + type);
    std::string subfolder = fields["subfolder"];
    auto dir = inside(base, base / subfolder);
    if (!dir) return empty_reply(400);
    std::string filename = *image->filename;
    auto target = inside(*dir, *dir / filename);
    if (!target || *target == fs::weakly_canonical(*dir)) return empty_reply(400);
    fs::create_directories(target->parent_path());
    fs::path file = *target;
    if (!overwrite) {
      const fs::path p(filename);
      const std::string stem = p.stem().string(), ext = p.extension().string();
      const std::string prefix = p.has_parent_path() ? p.parent_path().string() + "/" : "";
      int i = 1;
      bool duplicate = false;
      while (fs::exists(file)) {
        if (read_file(file) == image->data) {
          duplicate = true;
          break;
        }
        filename = prefix + stem + " (" + std::to_string(i++) + ")" + ext;
        file = *dir / filename;
      }
      if (!duplicate) write_file(file, image->data);
    } else {
      write_file(file, image->data);
    }
    Json d = Json::object();
    d["name"] = filename;
    d["subfolder"] = subfolder;
    d["type"] = type;
    return json_reply(d);
  }

  // ---------------------------------------------------------------- worker

  void apply_free_locked() {
    if (free_pending) cache.clear();
    free_pending = false;
    unload_pending = false;
  }

  void worker_loop() {
    std::unique_lock lk(mu);
    for (;;) {
      work_cv.wait(lk, [&] { return stopping || free_pending || unload_pending || (!held && !pending.empty()); });
      if (stopping) return;
      apply_free_locked();
      if (held || pending.empty()) continue;
      auto best = std::min_element(pending.begin(), pending.end(), [](const Item& a, const Item& b) {
        return a.prio != b.prio ? a.prio < b.prio : a.seq < b.seq;
      });
      Item item = *best;
      pending.erase(best);
      running = item;
      running_node.clear();
      interrupt = false;
      RunCtx ctx{item.id, jstr(item.extra, "client_id"), silent};
      if (!ctx.silent) broadcast_status_locked();
      lk.unlock();
      run_item(item, ctx);
      lk.lock();
      apply_free_locked();
      state_cv.notify_all();
    }
  }

  // Waits in small slices; throws Interrupted when asked to stop.
  void pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (interrupt) throw Interrupted();
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(5)));
    }
  }

  std::string signature(const Json& prompt, const std::string& id, std::map<std::string, std::string>& memo) {
    if (auto it = memo.find(id); it != memo.end()) return it->second;
    memo[id] = "cycle";
    const Json& node = prompt[id];
    Json shape = Json::object();
    shape["class_type"] = node["class_type"];
    Json ins = Json::object();
    if (node.contains("inputs") && node["inputs"].is_object())
      for (auto& [k, v] : node["inputs"].items())
        ins[k] = is_link(v) && prompt.contains(v[0].get<std::string>())
                     ? Json(signature(prompt, v[0].get<std::string>(), memo) + "#" + std::to_string(v[1].get<int64_t>()))
                     : v;
    shape["inputs"] = ins;
    return memo[id] = to_json(shape);
  }

  void order_node(const Json& prompt, const std::string& id, std::set<std::string>& seen, std::vector<std::string>& out) {
    if (!seen.insert(id).second) return;
    const Json& node = prompt[id];
    if (node.contains("inputs") && node["inputs"].is_object())
      for (auto& [_, v] : node["inputs"].items())
        if (is_link(v) && prompt.contains(v[0].get<std::string>())) order_node(prompt, v[0].get<std::string>(), seen, out);
    out.push_back(id);
  }

  NodeScript script_for(const std::string& id, const std::string& cls) {
    std::lock_guard lk(mu);
    if (auto it = node_scripts.find(id); it != node_scripts.end()) return it->second;
    if (auto it = node_scripts.find(cls); it != node_scripts.end()) return it->second;
    return NodeScript{};
  }

  Json node_ref(const std::string& nid, const std::string& prompt_id) {
    Json d = Json::object();
    d["node"] = nid;
    d["display_node"] = nid;
    d["prompt_id"] = prompt_id;
    return d;
  }

  Json progress_state(const RunCtx& ctx, Json& nodes, const std::string& nid, double value, double max,
                      const std::string& state) {
    Json n = Json::object();
    n["value"] = value;
    n["max"] = max;
    n["state"] = state;
    n["node_id"] = nid;
    n["prompt_id"] = ctx.prompt_id;
    n["display_node_id"] = nid;
    n["parent_node_id"] = Json();
    n["real_node_id"] = nid;
    nodes[nid] = n;
    Json d = Json::object();
    d["prompt_id"] = ctx.prompt_id;
    d["nodes"] = nodes;
    return d;
  }

  void run_item(const Item& item, const RunCtx& ctx) {
    const Json& prompt = item.prompt;
    std::vector<std::string> order;
    {
      std::set<std::string> seen;
      for (auto& o : item.outputs) order_node(prompt, o.get<std::string>(), seen, order);
    }
    std::map<std::string, std::string> sig_memo;
    std::map<std::string, std::string> sigs;
    for (auto& id : order) sigs[id] = signature(prompt, id, sig_memo);

    std::map<std::string, Cached> reuse;
    {
      std::lock_guard lk(mu);
      if (caching)
        for (auto& id : order)
          if (auto it = cache.find(sigs[id]); it != cache.end()) reuse[id] = it->second;
    }
    Json messages = Json::array();
    auto lifecycle = [&](const std::string& type, Json data, bool to_all) {
      data["timestamp"] = now_ms();
      messages.push_back(Json::array({type, data}));
      run_event(ctx, type, data, to_all);
    };
    Json d = Json::object();
    d["prompt_id"] = ctx.prompt_id;
    lifecycle("execution_start", d, false);
    Json cached_ids = Json::array();
    for (auto& [id, _] : prompt.items())
      if (reuse.count(id)) cached_ids.push_back(id);
    d = Json::object();
    d["nodes"] = cached_ids;
    d["prompt_id"] = ctx.prompt_id;
    lifecycle("execution_cached", d, false);

    std::map<std::string, std::vector<Json>> values;
    Json outputs = Json::object();
    Json executed = Json::array();
    Json states = Json::object();
    std::string status_str = "success";
    for (const auto& nid : order) {
      const Json& node = prompt[nid];
      const std::string cls = node["class_type"].get<std::string>();
      const bool is_output = detail::catalogue().at(cls)["output_node"].get<bool>();
      if (auto it = reuse.find(nid); it != reuse.end()) {
        values[nid] = it->second.outputs;
        if (!it->second.ui.is_null()) outputs[nid] = it->second.ui;
        if (is_output) {
          Json e = node_ref(nid, ctx.prompt_id);
          e["output"] = it->second.ui;
          run_event(ctx, "executed", e, false);
        }
        executed.push_back(nid);
        continue;
      }
      NodeScript script = script_for(nid, cls);
      if (script.drop_ws && !ctx.client.empty()) drop_client(ctx.client);
      {
        std::lock_guard lk(mu);
        running_node = nid;
      }
      try {
        if (interrupt) throw Interrupted();
        run_event(ctx, "progress_state", progress_state(ctx, states, nid, 0, 1, "running"), true);
        run_event(ctx, "executing", node_ref(nid, ctx.prompt_id), false);
        int steps = script.progress_steps >= 0 ? script.progress_steps
                                               : (detail::exec_kind(cls) == "sampler" ? 3 : 0);
        if (steps > 0) {
          for (int s = 1; s <= steps; ++s) {
            pause(script.delay / steps);
            Json p = Json::object();
            p["value"] = s;
            p["max"] = steps;
            p["prompt_id"] = ctx.prompt_id;
            p["node"] = nid;
            run_event(ctx, "progress", p, true);
            run_event(ctx, "progress_state", progress_state(ctx, states, nid, s, steps, "running"), true);
            bool with_preview;
            {
              std::lock_guard lk(mu);
              with_preview = previews;
            }
            if (with_preview && !ctx.silent) send_preview(ctx, nid);
          }
        } else {
          pause(script.delay);
        }
        if (interrupt) throw Interrupted();
        if (script.error_type) throw_scripted(*script.error_type, script.error_message);
        NodeResult r = execute(ctx, nid, cls, node, values);
        values[nid] = r.outputs;
        {
          std::lock_guard lk(mu);
          if (caching) cache[sigs[nid]] = Cached{r.outputs, r.ui};
        }
        if (!r.ui.is_null()) {
          outputs[nid] = r.ui;
          Json e = node_ref(nid, ctx.prompt_id);
          e["output"] = r.ui;
          run_event(ctx, "executed", e, false);
        }
        run_event(ctx, "progress_state", progress_state(ctx, states, nid, 1, 1, "finished"), true);
        executed.push_back(nid);
      } catch (const Interrupted&) {
        Json e = Json::object();
        e["prompt_id"] = ctx.prompt_id;
        e["node_id"] = nid;
        e["node_type"] = cls;
        e["executed"] = executed;
        lifecycle("execution_interrupted", e, true);
        status_str = "error";
        break;
      } catch (const std::exception& ex) {
        std::string type = error_kind(ex);
        if (auto* s = dynamic_cast<const ScriptedError*>(&ex)) type = s->type;
        run_event(ctx, "progress_state", progress_state(ctx, states, nid, 0, 1, "error"), true);
        Json e = Json::object();
        e["prompt_id"] = ctx.prompt_id;
        e["node_id"] = nid;
        e["node_type"] = cls;
        e["executed"] = executed;
        e["exception_message"] = std::string(ex.what());
        e["exception_type"] = type;
        e["traceback"] = Json::array({"Traceback (most recent call last):\n",
                                      "  File \"execution.py\", line 496, in execute\n",
                                      type + ": " + ex.what() + "\n"});
        Json ci = Json::object();
        if (node.contains("inputs") && node["inputs"].is_object())
          for (auto& [k, v] : node["inputs"].items())
            if (!is_link(v)) ci[k] = Json::array({v.is_string() || v.is_number() ? v : Json(py::str(v))});
        e["current_inputs"] = ci;
        Json co = Json::array();
        for (auto& [k, _] : values) co.push_back(k);
        e["current_outputs"] = co;
        lifecycle("execution_error", e, false);
        status_str = "error";
        break;
      }
    }
    if (status_str == "success") {
      Json e = Json::object();
      e["prompt_id"] = ctx.prompt_id;
      lifecycle("execution_success", e, false);
    }
    Json entry = Json::object();
    entry["prompt"] = item.as_array();
    entry["outputs"] = outputs;
    Json st = Json::object();
    st["status_str"] = status_str;
    st["completed"] = status_str == "success";
    st["messages"] = messages;
    entry["status"] = st;
    Json meta = Json::object();
    for (auto& [nid, _] : outputs.items()) {
      Json m = Json::object();
      m["node_id"] = nid;
      m["display_node"] = nid;
      m["parent_node"] = Json();
      m["real_node_id"] = nid;
      meta[nid] = m;
    }
    entry["meta"] = meta;
    {
      std::lock_guard lk(mu);
      history[item.id] = entry;
      while (history.size() > 10000) history.erase(history.begin());
      running.reset();
      running_node.clear();
      if (!ctx.silent) broadcast_status_locked();
    }
    Json fin = Json::object();
    fin["node"] = Json();
    fin["prompt_id"] = ctx.prompt_id;
    run_event(ctx, "executing", fin, false);  // nobody hears the end of a prompt without a client id
  }

  struct ScriptedError : RuntimeError {
    ScriptedError(const std::string& t, const std::string& m) : RuntimeError(m), type(t) {}
    std::string type;
  };
  [[noreturn]] static void throw_scripted(const std::string& type, const std::string& message) {
    throw ScriptedError(type, message);
  }

  // ---------------------------------------------------------------- execution

  static Json media_of(const Json& v) {
    if (v.is_object() && v.contains("w") && v["w"].get<int64_t>() > 0) return v;
    return Json();
  }

  NodeResult execute(const RunCtx& ctx, const std::string& nid, const std::string& cls, const Json& node,
                     std::map<std::string, std::vector<Json>>& values) {
    // Inputs with links replaced by the upstream values.
    Json in = Json::object();
    if (node.contains("inputs") && node["inputs"].is_object()) {
      for (auto& [k, v] : node["inputs"].items()) {
        if (is_link(v)) {
          auto it = values.find(v[0].get<std::string>());
          int64_t slot = v[1].get<int64_t>();
          in[k] = it != values.end() && slot < static_cast<int64_t>(it->second.size()) ? it->second[slot] : Json();
        } else if (v.is_object() && v.contains("__value__")) {
          in[k] = v["__value__"];
        } else {
          in[k] = v;
        }
      }
    }
    // Size, frames and rate travel with the media values.
    Json media = Json::object();
    media["w"] = 0;
    media["h"] = 0;
    media["frames"] = 1;
    media["batch"] = 1;
    media["fps"] = 0.0;
    for (auto& [k, v] : in.items()) {
      Json m = media_of(v);
      if (!m.is_null()) {
        media = m;
        break;
      }
    }
    auto set_num = [&](const char* key, std::initializer_list<const char*> names, bool integer) {
      for (const char* n : names) {
        if (!in.contains(n)) continue;
        if (auto x = num_of(in[n])) {
          if (integer) media[key] = static_cast<int64_t>(*x);
          else media[key] = *x;
        }
      }
    };
    const std::string kind = detail::exec_kind(cls);
    set_num("w", {"width", "generation_width"}, true);
    set_num("h", {"height", "generation_height"}, true);
    set_num("frames", {"length", "frames", "video_length", "frames_number", "num_frames"}, true);
    set_num("batch", {"batch_size"}, true);
    set_num("fps", {"fps", "frame_rate"}, false);

    const Json& info = detail::catalogue().at(cls);
    NodeResult r;
    auto plain_outputs = [&]() {
      for (auto& t : info["output"]) {
        const std::string ts = t.get<std::string>();
        if (ts == "INT") r.outputs.push_back(Json{{"int", 0}});
        else if (ts == "FLOAT") r.outputs.push_back(Json{{"float", 0.0}});
        else if (ts == "STRING") r.outputs.push_back(Json{{"text", ""}});
        else r.outputs.push_back(media["w"].get<int64_t>() > 0 ? media : Json::object());
      }
    };
    auto text_of = [](const Json& v) -> std::string {
      if (v.is_string()) return v.get<std::string>();
      if (v.is_object() && v.contains("text")) return v["text"].get<std::string>();
      return py::str(v);
    };
    auto sized = [&]() {
      if (media["w"].get<int64_t>() <= 0) media["w"] = 512;
      if (media["h"].get<int64_t>() <= 0) media["h"] = 512;
    };
    if (kind == "int_constant") {
      r.outputs.push_back(Json{{"int", static_cast<int64_t>(num_of(in.value("value", Json(0))).value_or(0))}});
    } else if (kind == "simple_math") {
      double a = num_of(in.value("a", Json(0))).value_or(0), b = num_of(in.value("b", Json(0))).value_or(0),
             c = num_of(in.value("c", Json(0))).value_or(0);
      double v = MathExpr(jstr(in, "value"), a, b, c).eval();
      r.outputs.push_back(Json{{"int", py::round_int(v)}});
      r.outputs.push_back(Json{{"float", v}});
    } else if (kind == "resize") {
      plain_outputs();
      r.outputs[1] = Json{{"int", media["w"]}};
      r.outputs[2] = Json{{"int", media["h"]}};
    } else if (kind == "load_image") {
      std::string f = py::str(in.value("image", Json("")));
      for (const char* ann : {" [input]", " [output]", " [temp]"}) {
        std::string a = ann;
        if (f.size() > a.size() && f.compare(f.size() - a.size(), a.size(), a) == 0) f.resize(f.size() - a.size());
      }
      auto [w, h] = detail::image_size(input / f);
      media["w"] = w > 0 ? w : 512;
      media["h"] = h > 0 ? h : 512;
      media["frames"] = 1;
      plain_outputs();
    } else if (kind == "llm") {
      LlmCall call{ctx.prompt_id, nid, text_of(in.value("custom_prompt", Json(""))),
                   text_of(in.value("system_prompt", Json(""))), node.value("inputs", Json::object())};
      std::string answer;
      std::function<std::string(const LlmCall&)> responder;
      {
        std::lock_guard lk(mu);
        llm_calls.push_back(call);
        responder = llm_responder;
        if (!responder) {
          if (!llm_queue.empty()) {
            answer = llm_queue.front();
            llm_queue.pop_front();
          } else {
            answer = llm_answer;
          }
        }
      }
      if (responder) answer = responder(call);
      r.outputs.push_back(Json{{"text", answer}});
    } else if (kind == "show_text") {
      std::string t = text_of(in.value("text", Json("")));
      r.ui = Json::object();
      r.ui["text"] = Json::array({t});
      r.outputs.push_back(Json{{"text", t}});
    } else if (kind == "save_image" || kind == "preview_image") {
      sized();
      const bool save = kind == "save_image";
      std::string prefix = save ? jstr(in, "filename_prefix", "ComfyUI") : "ComfyUI_temp_" + random_letters(5);
      fs::path base = save ? output : temp;
      auto [dir, stem, subfolder] = split_prefix(base, prefix);
      int counter = next_counter(dir, stem, "_.png");
      int count = static_cast<int>(std::clamp<int64_t>(media["batch"].get<int64_t>() * std::max<int64_t>(1, media["frames"].get<int64_t>()), 1, 256));
      Json images = Json::array();
      for (int i = 0; i < count; ++i) {
        std::string name = stem + "_" + pad5(counter + i) + "_.png";
        detail::write_png(dir / name, static_cast<int>(media["w"].get<int64_t>()), static_cast<int>(media["h"].get<int64_t>()),
                          std::hash<std::string>{}(ctx.prompt_id + nid) + i);
        Json e = Json::object();
        e["filename"] = name;
        e["subfolder"] = subfolder;
        e["type"] = save ? "output" : "temp";
        images.push_back(e);
      }
      r.ui = Json::object();
      r.ui["images"] = images;
    } else if (kind == "websocket_image") {
      if (!ctx.silent) send_binary(ctx.client, false, std::string("\0\0\0\1\0\0\0\2", 8) + preview);
    } else if (kind == "video_combine" || kind == "save_video") {
      sized();
      const bool vhs = kind == "video_combine";
      double fps = media["fps"].get<double>() > 0 ? media["fps"].get<double>() : 24.0;
      const bool keep = !vhs || !in.contains("save_output") || truthy(in["save_output"]);
      std::string format = vhs ? jstr(in, "format", "video/h264-mp4") : "video/h264-mp4";
      std::string ext = format == "image/gif" ? ".gif" : ".mp4";
      std::string prefix = jstr(in, "filename_prefix", vhs ? "AnimateDiff" : "video/ComfyUI");
      fs::path base = keep ? output : temp;
      auto [dir, stem, subfolder] = split_prefix(base, prefix);
      const std::string tail = vhs ? ext : "_" + ext;
      int counter = next_counter(dir, stem, tail);
      std::string name = stem + "_" + pad5(counter) + tail;
      int frames = static_cast<int>(std::clamp<int64_t>(media["frames"].get<int64_t>() * media["batch"].get<int64_t>(), 1, 2000));
      detail::write_clip(dir / name, static_cast<int>(media["w"].get<int64_t>()), static_cast<int>(media["h"].get<int64_t>()),
                         frames, fps);
      Json e = Json::object();
      e["filename"] = name;
      e["subfolder"] = subfolder;
      e["type"] = keep ? "output" : "temp";
      r.ui = Json::object();
      if (vhs) {
        e["format"] = format;
        e["frame_rate"] = fps;
        e["workflow"] = stem + "_" + pad5(counter) + ".png";
        e["fullpath"] = (dir / name).string();
        r.ui["gifs"] = Json::array({e});
      } else {
        r.ui["images"] = Json::array({e});
        r.ui["animated"] = Json::array({true});
      }
      plain_outputs();
    } else {
      plain_outputs();
    }
    return r;
  }

  static std::string pad5(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%05d", n);
    return buf;
  }

  static std::string random_letters(int n) {
    std::string hex = random_hex(static_cast<size_t>(n));
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + (std::stoi(hex.substr(2 * i, 2), nullptr, 16) % 26)));
    return out;
  }

  // "sub/name" -> (folder, stem, subfolder), kept inside the base folder.
  std::tuple<fs::path, std::string, std::string> split_prefix(const fs::path& base, const std::string& prefix) {
    fs::path p(prefix);
    std::string sub = p.has_parent_path() ? p.parent_path().generic_string() : "";
    std::string stem = p.filename().string();
    auto dir = inside(base, base / sub);
    if (!dir || stem.empty()) throw ValueError("Saving image outside the output folder is not allowed.");
    fs::create_directories(*dir);
    return {*dir, stem, sub};
  }

  static int next_counter(const fs::path& dir, const std::string& stem, const std::string& tail) {
    int best = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.size() != stem.size() + 1 + 5 + tail.size() || n.compare(0, stem.size() + 1, stem + "_") != 0) continue;
      if (n.compare(n.size() - tail.size(), tail.size(), tail) != 0) continue;
      std::string digits = n.substr(stem.size() + 1, 5);
      if (std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        best = std::max(best, std::stoi(digits));
    }
    return best + 1;
  }
};

// -------------------------------------------------------------------- public API

FakeEngine::FakeEngine(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
FakeEngine::~FakeEngine() = default;

int FakeEngine::port() const { return impl_->net->port(); }
std::string FakeEngine::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string FakeEngine::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
std::filesystem::path FakeEngine::root() const { return impl_->root; }
std::filesystem::path FakeEngine::input_dir() const { return impl_->input; }
std::filesystem::path FakeEngine::output_dir() const { return impl_->output; }
std::filesystem::path FakeEngine::temp_dir() const { return impl_->temp; }

void FakeEngine::set_llm_answer(std::string text) {
  std::lock_guard lk(impl_->mu);
  impl_->llm_answer = std::move(text);
}
void FakeEngine::push_llm_answers(std::vector<std::string> texts) {
  std::lock_guard lk(impl_->mu);
  for (auto& t : texts) impl_->llm_queue.push_back(std::move(t));
}
void FakeEngine::set_llm_responder(std::function<std::string(const LlmCall&)> responder) {
  std::lock_guard lk(impl_->mu);
  impl_->llm_responder = std::move(responder);
}
std::vector<LlmCall> FakeEngine::llm_calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->llm_calls;
}
void FakeEngine::set_node_script(const std::string& key, NodeScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->node_scripts[key] = std::move(script);
}
void FakeEngine::clear_node_scripts() {
  std::lock_guard lk(impl_->mu);
  impl_->node_scripts.clear();
}
void FakeEngine::add_http_fault(HttpFault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}
void FakeEngine::clear_http_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}
void FakeEngine::set_silent(bool silent) {
  std::lock_guard lk(impl_->mu);
  impl_->silent = silent;
}
void FakeEngine::set_previews(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->previews = on;
}
void FakeEngine::set_refuse_websockets(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse_ws = refuse;
}
void FakeEngine::drop_websockets() { impl_->drop_all(); }
int FakeEngine::websocket_count() const {
  std::lock_guard lk(impl_->ws_mu);
  return static_cast<int>(impl_->peers.size());
}
bool FakeEngine::wait_websocket(const std::string& client_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->state_cv.wait_for(lk, timeout, [&] {
    std::lock_guard wl(impl_->ws_mu);
    return impl_->by_client.count(client_id) > 0;
  });
}
void FakeEngine::go_offline() {
  impl_->net->set_online(false);
  impl_->drop_all();
}
void FakeEngine::go_online() { impl_->net->set_online(true); }
void FakeEngine::hold_queue(bool hold) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->held = hold;
  }
  impl_->work_cv.notify_all();
}
bool FakeEngine::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->state_cv.wait_for(lk, timeout, [&] { return impl_->pending.empty() && !impl_->running; });
}
void FakeEngine::set_devices(std::vector<Device> devices) {
  std::lock_guard lk(impl_->mu);
  impl_->devices = std::move(devices);
}
void FakeEngine::set_ram(int64_t total, int64_t free) {
  std::lock_guard lk(impl_->mu);
  impl_->ram_total = total;
  impl_->ram_free = free;
}
void FakeEngine::set_model_files(const std::string& kind, std::vector<std::string> files) {
  std::lock_guard lk(impl_->mu);
  impl_->model_files[kind] = std::move(files);
}
void FakeEngine::set_strict_files(bool strict) {
  std::lock_guard lk(impl_->mu);
  impl_->strict_files = strict;
}
void FakeEngine::set_caching(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->caching = on;
  if (!on) impl_->cache.clear();
}
std::vector<Request> FakeEngine::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs;
}
std::vector<Request> FakeEngine::requests_to(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Request> out;
  for (auto& r : impl_->reqs)
    if (r.path == path) out.push_back(r);
  return out;
}
void FakeEngine::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->reqs.clear();
}

void FakeEngine::load_script(const Json& s) {
  if (!s.is_object()) throw ValueError("fake engine script must be a JSON object");
  if (s.contains("llm_answer")) set_llm_answer(s["llm_answer"].get<std::string>());
  if (s.contains("llm_answers")) push_llm_answers(s["llm_answers"].get<std::vector<std::string>>());
  if (s.contains("nodes"))
    for (auto& [key, n] : s["nodes"].items()) {
      NodeScript ns;
      ns.delay = std::chrono::milliseconds(jint(n, "delay_ms", 0));
      ns.progress_steps = static_cast<int>(jint(n, "progress_steps", -1));
      if (n.contains("error_type") && n["error_type"].is_string()) ns.error_type = n["error_type"].get<std::string>();
      ns.error_message = jstr(n, "error_message", ns.error_message);
      ns.drop_ws = jbool(n, "drop_ws", false);
      set_node_script(key, ns);
    }
  if (s.contains("devices")) {
    std::vector<Device> devs;
    for (auto& d : s["devices"]) {
      Device dev;
      dev.name = jstr(d, "name", dev.name);
      dev.type = jstr(d, "type", dev.type);
      if (d.contains("index")) dev.index = d["index"].is_null() ? std::nullopt : std::optional<int>(d["index"].get<int>());
      dev.vram_total = jint(d, "vram_total", dev.vram_total);
      dev.vram_free = jint(d, "vram_free", dev.vram_free);
      devs.push_back(dev);
    }
    set_devices(devs);
  }
  if (s.contains("ram_total") || s.contains("ram_free"))
    set_ram(jint(s, "ram_total", impl_->ram_total), jint(s, "ram_free", impl_->ram_free));
  if (s.contains("silent")) set_silent(jbool(s, "silent"));
  if (s.contains("previews")) set_previews(jbool(s, "previews"));
  if (s.contains("refuse_websockets")) set_refuse_websockets(jbool(s, "refuse_websockets"));
  if (s.contains("hold_queue")) hold_queue(jbool(s, "hold_queue"));
  if (s.contains("strict_files")) set_strict_files(jbool(s, "strict_files"));
  if (s.contains("caching")) set_caching(jbool(s, "caching"));
  if (s.contains("model_files"))
    for (auto& [kind, files] : s["model_files"].items()) set_model_files(kind, files.get<std::vector<std::string>>());
  if (s.contains("http_faults"))
    for (auto& f : s["http_faults"]) {
      HttpFault hf;
      hf.method = jstr(f, "method");
      hf.path = jstr(f, "path");
      hf.status = static_cast<int>(jint(f, "status", 500));
      hf.body = jstr(f, "body");
      hf.content_type = jstr(f, "content_type", hf.content_type);
      hf.times = static_cast<int>(jint(f, "times", 1));
      hf.delay = std::chrono::milliseconds(jint(f, "delay_ms", 0));
      add_http_fault(hf);
    }
}

}  // namespace orvane::fake
