// A ComfyUI look-alike for tests: HTTP and WebSocket on one loopback port, the same
// routes, message shapes and order as the real server, a node catalogue of the classes
// our workflows use, and real output files (PNG images, H.264 clips, text).
//
// A test builds one FakeEngine with its own root folder (port 0 picks a free port),
// scripts it through the setters below, and reads back what it received.
// All members are thread-safe. The destructor stops the server and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::fake {

// One entry of /system_stats "devices".
struct Device {
  std::string name = "cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync";
  std::string type = "cuda";
  std::optional<int> index = 0;  // null for a cpu device
  int64_t vram_total = 25393692672;
  int64_t vram_free = 24000000000;
};

// What a node does when it runs. Looked up by node id first, then by class type.
struct NodeScript {
  std::chrono::milliseconds delay{0};  // spread over the progress steps when there are any
  int progress_steps = -1;             // -1: the class's default (samplers 3, others 0)
  std::optional<std::string> error_type;  // set: the node fails with execution_error
  std::string error_message = "fake failure";
  bool drop_ws = false;                // close the submitter's socket as the node starts
  size_t progress_padding = 0;         // > 0: each progress message also carries a text this long
};

// One call of a language-model node.
struct LlmCall {
  std::string prompt_id;
  std::string node_id;
  std::string custom_prompt;
  std::string system_prompt;
  Json inputs;  // the node's inputs as submitted
};

// A scripted model answer chosen by the prompt: the first rule whose every `contains` text is in
// the user or system prompt answers; `times` > 0 uses a rule that often, then it is passed over.
struct LlmRule {
  std::vector<std::string> contains;
  std::string answer;
  int times = -1;
};

// How a scripted fault ends the connection in place of a whole answer.
enum class Cut {
  None,   // the answer is written whole
  Reset,  // the connection is reset (RST) with nothing written
  Close,  // the connection is closed (FIN) with nothing written
  Half,   // the answer's head and half its body are written, then the connection is closed
};

// A scripted HTTP answer: the next `times` requests matching method and path (path
// without the "/api" prefix, a trailing "*" matching any rest; empty method matches any), and
// whose body holds `body_contains`
// when that is given (a prompt of one kind, say), get this answer instead of
// the normal one (times < 0: until cleared). status 0 keeps the normal answer and
// only applies the delay and the cut. A cut after the delay ends the connection in place of
// the answer; with `before` the request is dropped unhandled and nothing is written (a prompt
// is not queued), otherwise it is handled first (a prompt is queued, its answer lost).
struct HttpFault {
  std::string method;
  std::string path;
  int status = 500;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  int times = 1;
  std::chrono::milliseconds delay{0};
  Cut cut = Cut::None;
  bool before = false;
  std::string body_contains{};
  // Set: the answer's head goes at once, then its body one byte per `trickle`.
  std::chrono::milliseconds trickle{0};
  // True: the answer declares a body of 1 TiB and sends `body` (or spaces when it is
  // empty) followed by spaces until the client goes away.
  bool endless = false;
  // With `endless`: the answer declares no length (its body ends with the connection).
  bool undeclared = false;
  // True: the request is on its way for `delay` (a slow link): the engine sees it only then,
  // handles it and answers, whether the client still waits or not.
  bool late = false;
};

// One received request (WebSocket upgrades included, as "GET /ws?...").
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query and the "/api" prefix, percent-decoded
  std::string content_type;
  std::string body;
  int status = 0;      // status of the answer
  Json json() const;   // the body parsed (null when it is not JSON)
};

// Which generation of the llama-cpp pack's language-model nodes the engine offers: today's
// (input names llama_model, mmproj, chat_handler, ...) or November 2025's (llmamodel,
// mmproj_model, model_type, video_input, ...).
enum class LlamaPack { Current, November2025 };

// Which MiniMax H3 nodes the engine offers: ComfyUI's own (v0.30.0 on: clip, vae, audio_vae,
// first_frame / last_frame, the autogrow ref_images, two outputs, a clip with sound) or the
// vendor pack's of older engines (model, start_image / end_image, reference_image_N, three
// outputs).
enum class H3Nodes { ComfyUI, Vendor };

struct Options {
  std::filesystem::path root;  // holds input/, output/, temp/, models/ (created)
  int port = 0;                // 0: a free port, see port()
  int threads = 2;             // network threads
  bool listening = true;       // false: the port is bound but refuses connections until go_online()
};

class FakeEngine {
 public:
  explicit FakeEngine(const Options& options);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string ws_url() const;    // "ws://127.0.0.1:<port>/ws"
  std::filesystem::path root() const;
  std::filesystem::path input_dir() const;
  std::filesystem::path output_dir() const;
  std::filesystem::path temp_dir() const;

  // Language-model answers: a responder wins, then queued answers (one per call),
  // then the fixed answer (default "fake answer").
  void set_llm_answer(std::string text);
  void push_llm_answers(std::vector<std::string> texts);
  void set_llm_responder(std::function<std::string(const LlmCall&)> responder);
  void add_llm_rule(LlmRule rule);
  std::vector<LlmCall> llm_calls() const;

  // Per-node behaviour by node id or class type; clear_node_scripts() forgets all.
  void set_node_script(const std::string& node_id_or_class, NodeScript script);
  void clear_node_scripts();

  void add_http_fault(HttpFault fault);
  void clear_http_faults();

  // WebSocket behaviour.
  void set_silent(bool silent);              // runs send no WebSocket message at all
  void set_previews(bool on);                // binary preview frames with progress (default on)
  void set_refuse_websockets(bool refuse);   // upgrades answered with 403
  // The next `count` upgrades are taken and never answered (-1: every one; 0 ends it).
  void hold_websocket_upgrades(int count);
  void drop_websockets();                    // closes every open socket now
  int websocket_count() const;
  // Waits until a socket with this client id is connected.
  bool wait_websocket(const std::string& client_id, std::chrono::milliseconds timeout) const;

  // Offline: the port is closed and every connection dropped; online opens it again.
  void go_offline();
  void go_online();

  // Queue: while held, queued prompts stay pending.
  void hold_queue(bool hold);
  // The next `count` valid prompts are answered as queued (their id, a number) but never
  // queued: an engine that loses what it took.
  void forget_prompts(int count);
  // Waits until nothing is pending or running.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  void set_devices(std::vector<Device> devices);
  void set_ram(int64_t total, int64_t free);
  // Files offered by the loader nodes of a model kind ("checkpoints", "diffusion_models",
  // "vae", "text_encoders", "loras", "LLM"); files under root/models/<kind>/ are added.
  void set_model_files(const std::string& kind, std::vector<std::string> files);
  // Strict: file choices (models, LoadImage images) must exist to pass validation.
  // Off by default: any file name passes and a missing input image counts as 512x512.
  void set_strict_files(bool strict);
  void set_caching(bool on);  // identical nodes of an earlier run are reused (default on)
  void set_llama_pack(LlamaPack pack);  // default LlamaPack::Current
  void set_h3_nodes(H3Nodes nodes);     // default H3Nodes::ComfyUI
  // The catalogue (/object_info and /object_info/<class>) shows the class so (null: not at
  // all); what the engine validates and runs stays as it was.
  void describe_class(const std::string& class_type, Json definition);
  void forget_descriptions();  // every class shown as its own again

  // Every request received so far, in arrival order.
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  void clear_requests();

  // The same settings from a JSON script (the program's --script file):
  // {"llm_answer": "...", "llm_answers": [...], "llm_rules": [{"contains": [...], "answer",
  //  "times"}], "nodes": {"<id or class>": {"delay_ms",
  //  "progress_steps", "error_type", "error_message", "drop_ws", "progress_padding"}},
  //  "devices": [{"name",
  //  "type", "index", "vram_total", "vram_free"}], "ram_total", "ram_free", "silent",
  //  "previews", "refuse_websockets", "hold_queue", "forget_prompts", "strict_files", "caching",
  //  "model_files": {"<kind>": [...]}, "http_faults": [{"method", "path", "status",
  //  "body", "content_type", "times", "delay_ms", "cut": "reset" | "close" | "half",
  //  "before", "body_contains", "trickle_ms", "endless", "undeclared", "late"}], "llama_pack": "current" | "2025-11",
  //  "h3_nodes": "comfyui" | "vendor"}
  void load_script(const Json& script);

  // Lays out what a ComfyUI folder holds in the root (main.py marker, custom_nodes/ with a package
  // folder for each package the catalogue serves, models/ with an empty placeholder of each
  // offered model file, user/default/workflows/), so that a setup accepts the root. Missing
  // pieces only; a root whose main.py is not the stand-in's is left alone (false).
  bool lay_out_comfyui_folder();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::fake
