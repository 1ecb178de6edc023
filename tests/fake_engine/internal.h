// Pieces of the engine stand-in shared by its sources (no Boost here): the network
// layer's interface, the catalogue, media files, and the engine's state (Impl).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fake_engine/fake_engine.h"

namespace orvane::fake::detail {

struct HttpIn {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  std::string host, origin, sec_fetch_site;  // headers the origin check reads
  bool arrived = false;  // a request held on its way, now come: no fault applies again
};

struct HttpOut {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  Cut cut = Cut::None;  // how the connection ends in place of the whole answer
  std::chrono::milliseconds trickle{0};  // the body one byte per this
  bool endless = false;                  // the body never ends
  bool undeclared = false;               // (endless) no length declared: the body ends with the connection
  // Set: the request is still on its way; it is handled (and answered) when this has passed.
  std::chrono::milliseconds arrives_after{0};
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
  // Called before the handshake answer goes out; false refuses with `refusal` (status 0: no
  // answer at all, the connection held open).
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
std::unique_ptr<Network> start_network(Handler& handler, int port, int threads, bool listening);

// Node catalogue: the class descriptions in object_info form, with the choices that
// name files left as markers ("@files:<kind>", "@input_images") for the caller to fill.
// The language-model nodes are those of the llama-cpp pack generation asked for.
const Json& catalogue(LlamaPack pack, H3Nodes h3);
// Exec kind of a class ("" for the plain pass-through nodes).
std::string exec_kind(const std::string& class_type, H3Nodes h3);
// Adds the inputs an autogrow input stands for ("<name>.<prefix><i>") to a class's groups.
void expand_autogrow(Json& required, Json& optional);
// Whether a class takes inputs it does not declare (the others never see them).
bool accepts_all_inputs(const std::string& class_type);

// Media files.
void write_png(const std::filesystem::path& path, int width, int height, uint64_t seed);
// H.264 MP4 (or GIF for a ".gif" path) of the size and frame count, via ffmpeg.
// audio_seconds > 0: with a sound track of that length.
void write_clip(const std::filesystem::path& path, int width, int height, int frames, double fps,
                double audio_seconds = 0.0);
std::string preview_png();  // a small PNG for preview frames
// Width and height of an image file; (0, 0) when it cannot be read.
std::pair<int, int> image_size(const std::filesystem::path& path);
// Width, height, frame count and frame rate of a video file; zeros when it cannot be read.
struct VideoInfo {
  int width = 0, height = 0, frames = 0;
  double fps = 0;
};
VideoInfo video_info(const std::filesystem::path& path);

// Small helpers of the engine's sources.
int64_t now_ms();
std::string to_json(const Json& v);  // the server's JSON text (ASCII only)
Json event(const std::string& type, Json data);  // a WebSocket message {"type", "data"}
std::string url_decode(std::string_view s, bool plus_space);
std::map<std::string, std::string> parse_query(std::string_view q);
HttpOut json_reply(const Json& v, int status = 200);
HttpOut empty_reply(int status = 200);
HttpOut text_reply(int status, std::string body);
bool cross_origin(const HttpIn& in);
// p inside base (both made canonical): the canonical p; nothing when outside.
std::optional<std::filesystem::path> inside(const std::filesystem::path& base, const std::filesystem::path& p);
bool is_link(const Json& v);  // an input of the form [node_id, slot]

// A queued prompt.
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

}  // namespace orvane::fake::detail

namespace orvane::fake {

// The engine's state and behaviour. One mutex `mu` guards the script, the queue, the
// history and the request records (members ending in _locked expect it held); the
// sockets have their own lock `ws_mu`, taken after mu when both are needed.
struct FakeEngine::Impl : detail::Handler {
  std::filesystem::path root, input, output, temp, models;
  std::unique_ptr<detail::Network> net;
  std::thread worker;
  std::string preview;

  mutable std::mutex mu;
  std::condition_variable work_cv;
  mutable std::condition_variable state_cv;  // idle and socket waits

  // Script.
  std::string llm_answer = "fake answer";
  std::deque<std::string> llm_queue;
  std::vector<LlmRule> llm_rules;  // matched before the queue
  std::function<std::string(const LlmCall&)> llm_responder;
  std::vector<LlmCall> llm_calls;
  std::map<std::string, NodeScript> node_scripts;
  std::vector<HttpFault> faults;
  bool silent = false, previews = true, refuse_ws = false, held = false;
  int held_upgrades = 0;
  bool strict_files = false, caching = true;
  int forget_prompts = 0;  // accepted prompts still to be answered but never queued
  std::atomic<LlamaPack> llama_pack{LlamaPack::Current};
  std::atomic<H3Nodes> h3_nodes{H3Nodes::ComfyUI};
  Json described = Json::object();  // class -> the definition the catalogue shows (null: none)
  const Json& nodes() const { return detail::catalogue(llama_pack.load(), h3_nodes.load()); }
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
  std::vector<detail::Item> pending;
  std::optional<detail::Item> running;
  std::string running_node;
  int64_t counter = 0;
  uint64_t seq = 0;
  Json history = Json::object();
  std::map<std::string, detail::Cached> cache;
  bool free_pending = false, unload_pending = false;
  std::atomic<bool> interrupt{false};
  bool stopping = false;

  // Sockets (own lock, taken after mu when both are needed).
  mutable std::mutex ws_mu;
  std::map<std::string, std::shared_ptr<detail::WsPeer>> by_client;
  std::map<detail::WsPeer*, std::string> peer_client;
  std::map<detail::WsPeer*, std::shared_ptr<detail::WsPeer>> peers;
  std::set<detail::WsPeer*> greeted;
  std::set<detail::WsPeer*> meta_previews;  // announced supports_preview_metadata

  // Start and stop, the queue worker and the run of one prompt (queue.cpp).
  explicit Impl(const Options& o);
  ~Impl() override;
  void apply_free_locked();
  void worker_loop();
  void pause(std::chrono::milliseconds d);
  std::string signature(const Json& prompt, const std::string& id, std::map<std::string, std::string>& memo);
  void order_node(const Json& prompt, const std::string& id, std::set<std::string>& seen,
                  std::vector<std::string>& out);
  NodeScript script_for(const std::string& id, const std::string& cls);
  Json node_ref(const std::string& nid, const std::string& prompt_id);
  Json progress_state(const detail::RunCtx& ctx, Json& nodes, const std::string& nid, double value, double max,
                      const std::string& state);
  void run_item(const detail::Item& item, const detail::RunCtx& ctx);

  // Sockets and run messages (messages.cpp).
  void send_to(const std::string& client, const std::string& text);
  void broadcast(const std::string& text);
  void send_binary(const std::string& client, bool to_all, const std::string& data);
  void send_preview(const detail::RunCtx& ctx, const std::string& nid);
  void run_event(const detail::RunCtx& ctx, const std::string& type, Json data, bool to_all);
  int queue_remaining_locked() const;
  Json status_data_locked() const;
  void broadcast_status_locked();
  bool ws_open(const std::shared_ptr<detail::WsPeer>& peer, const detail::HttpIn& upgrade,
               detail::HttpOut& refusal) override;
  void ws_text(detail::WsPeer* peer, const std::string& text) override;
  void ws_closed(detail::WsPeer* peer) override;
  void drop_client(const std::string& client);
  void drop_all();

  // File choices and prompt validation (validation.cpp).
  struct NodeCheck {
    bool valid = true;
    Json errors = Json::array();
  };
  struct Validation {
    bool ok = false;
    Json error;
    Json node_errors = Json::object();
    Json outputs = Json::array();
  };
  std::vector<std::string> files_of_locked(const std::string& kind) const;
  std::vector<std::string> input_images() const;
  std::optional<Json> resolve_marker_locked(const std::string& t) const;
  Json class_info_locked(const std::string& cls) const;
  static Json error_record(const std::string& type, const std::string& message, const std::string& details,
                           Json extra);
  bool is_file_marker(const Json& input_def) const;
  NodeCheck& check_node(const Json& prompt, const std::string& id, std::map<std::string, NodeCheck>& memo,
                        std::set<std::string>& visiting);
  void collect_deps(const Json& prompt, const std::string& id, std::set<std::string>& seen);
  Validation validate_locked(const Json& prompt);

  // HTTP (routes.cpp).
  detail::HttpOut http(const detail::HttpIn& in) override;
  Json parse_body_object(const detail::HttpIn& in);
  detail::HttpOut route(const detail::HttpIn& in, const std::string& path, std::map<std::string, std::string>& query,
                        std::unique_lock<std::mutex>& lk);
  Json system_stats_locked() const;
  detail::HttpOut post_prompt(const detail::HttpIn& in);
  std::filesystem::path base_for(const std::string& type) const;
  detail::HttpOut view(std::map<std::string, std::string>& query);
  detail::HttpOut upload(const detail::HttpIn& in);

  // Node execution (execution.cpp).
  detail::NodeResult execute(const detail::RunCtx& ctx, const std::string& nid, const std::string& cls,
                             const Json& node, std::map<std::string, std::vector<Json>>& values);
};

}  // namespace orvane::fake
