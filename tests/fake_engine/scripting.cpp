// FakeEngine's public members: addresses and folders, the scripting setters (one by
// one or from a JSON script) and the read-backs of what the engine received.
#include <algorithm>
#include <mutex>

#include "base/errors.h"
#include "base/json.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/internal.h"

namespace orvane::fake {

// A body that does not parse gives a default-constructed Json instead of an exception, so a test
// can call this on a recorded request with an empty or non-JSON body. The body is parsed anew on
// each call.
Json Request::json() const {
  try {
    return parse_json(body);
  } catch (...) {
    return Json();
  }
}

FakeEngine::FakeEngine(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
FakeEngine::~FakeEngine() = default;

// The network layer reports the port it really bound, so asking for port 0 still gives usable URLs
// below.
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
// Appends to what is already queued, so two calls with two texts each leave up to four waiting, in
// call order.
void FakeEngine::push_llm_answers(std::vector<std::string> texts) {
  std::lock_guard lk(impl_->mu);
  for (auto& t : texts) impl_->llm_queue.push_back(std::move(t));
}
void FakeEngine::set_llm_responder(std::function<std::string(const LlmCall&)> responder) {
  std::lock_guard lk(impl_->mu);
  impl_->llm_responder = std::move(responder);
}
void FakeEngine::add_llm_rule(LlmRule rule) {
  std::lock_guard lk(impl_->mu);
  impl_->llm_rules.push_back(std::move(rule));
}
// Returns a copy made under the lock, so the caller can walk it while the engine goes on recording
// calls.
std::vector<LlmCall> FakeEngine::llm_calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->llm_calls;
}
// Replaces the whole script stored for the key; fields from an earlier script are not merged in.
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
// Sets the count and does not add to it: calling with 2 twice leaves 2, not 4.
void FakeEngine::hold_websocket_upgrades(int count) {
  std::lock_guard lk(impl_->mu);
  impl_->held_upgrades = count;
}

void FakeEngine::set_refuse_websockets(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse_ws = refuse;
}
void FakeEngine::drop_websockets() { impl_->drop_all(); }
// The peers are guarded by ws_mu, not by mu, which guards the scripted settings.
int FakeEngine::websocket_count() const {
  std::lock_guard lk(impl_->ws_mu);
  return static_cast<int>(impl_->peers.size());
}
// Returns at once if the client is already connected, otherwise sleeps on state_cv and rechecks at
// each wake-up; after the timeout the result is that of a last check. The predicate takes ws_mu
// while mu is held, so code needing both must lock mu first or risk a deadlock.
bool FakeEngine::wait_websocket(const std::string& client_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->state_cv.wait_for(lk, timeout, [&] {
    std::lock_guard wl(impl_->ws_mu);
    return impl_->by_client.count(client_id) > 0;
  });
}
// The listener closes before the sockets are dropped. In the other order a client that reconnects
// at once could get back in.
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
  // Notified after the lock is released, so a woken worker can take mu straight away. Without the
  // call, a worker asleep on work_cv might not see that the hold has ended.
  impl_->work_cv.notify_all();
}
void FakeEngine::forget_prompts(int count) {
  std::lock_guard lk(impl_->mu);
  // A negative count is stored as 0.
  impl_->forget_prompts = std::max(0, count);
}
// Idle means that nothing is pending and nothing is running. If a prompt stays pending, this waits
// out the timeout and returns false.
bool FakeEngine::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->state_cv.wait_for(lk, timeout, [&] { return impl_->pending.empty() && !impl_->running; });
}
void FakeEngine::set_devices(std::vector<Device> devices) {
  std::lock_guard lk(impl_->mu);
  impl_->devices = std::move(devices);
}
// Both numbers change under one lock, so a reader holding mu cannot pair a new total with an old
// free value.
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
  // Switching caching off also empties the cache, so switching it on again starts with no earlier
  // results.
  if (!on) impl_->cache.clear();
}
void FakeEngine::set_llama_pack(LlamaPack pack) { impl_->llama_pack = pack; }
void FakeEngine::set_h3_nodes(H3Nodes nodes) { impl_->h3_nodes = nodes; }
void FakeEngine::describe_class(const std::string& class_type, Json definition) {
  std::lock_guard lk(impl_->mu);
  impl_->described[class_type] = std::move(definition);
}
void FakeEngine::forget_descriptions() {
  std::lock_guard lk(impl_->mu);
  impl_->described = Json::object();
}
std::vector<Request> FakeEngine::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs;
}
// Paths are compared whole, so a prefix does not match. The copies keep the order in which the
// requests were recorded.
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

// Keys that are absent leave their settings alone. The script is applied step by step through the
// setters, each taking the lock for itself, so other threads can see it half applied. A bad value
// throws partway and what came before it stays in force.
void FakeEngine::load_script(const Json& s) {
  if (!s.is_object()) throw ValueError("fake engine script must be a JSON object");
  if (s.contains("llm_answer")) set_llm_answer(s["llm_answer"].get<std::string>());
  // Queued answers add up: loading the same script twice queues them twice.
  if (s.contains("llm_answers")) push_llm_answers(s["llm_answers"].get<std::vector<std::string>>());
  if (s.contains("llm_rules"))
    for (const auto& r : s["llm_rules"]) {
      LlmRule rule;
      // A missing list counts as an empty one. The conditional yields a temporary, which the const
      // reference keeps alive to the end of the iteration.
      const Json& c = r.contains("contains") ? r["contains"] : Json::array();
      // A lone string is shorthand for a list of one: "cat" means the same as ["cat"].
      if (c.is_string()) rule.contains.push_back(c.get<std::string>());
      else rule.contains = c.get<std::vector<std::string>>();
      // An answer that is not a string is sent as its JSON text, so a script can hold the object
      // itself without escaping it.
      rule.answer = r["answer"].is_string() ? r["answer"].get<std::string>() : r["answer"].dump();
      rule.times = static_cast<int>(jint(r, "times", -1));
      add_llm_rule(std::move(rule));
    }
  if (s.contains("nodes"))
    for (auto& [key, n] : s["nodes"].items()) {
      NodeScript ns;
      ns.delay = std::chrono::milliseconds(jint(n, "delay_ms", 0));
      ns.progress_steps = static_cast<int>(jint(n, "progress_steps", -1));
      // A null or a number here leaves error_type at its default, as if the key were absent.
      if (n.contains("error_type") && n["error_type"].is_string()) ns.error_type = n["error_type"].get<std::string>();
      ns.error_message = jstr(n, "error_message", ns.error_message);
      ns.drop_ws = jbool(n, "drop_ws", false);
      // Clamped before the cast, because -1 turned into size_t would become an enormous padding.
      ns.progress_padding = static_cast<size_t>(std::max<int64_t>(0, jint(n, "progress_padding", 0)));
      set_node_script(key, ns);
    }
  if (s.contains("devices")) {
    // The list replaces the configured devices as a whole; an empty array leaves none.
    std::vector<Device> devs;
    for (auto& d : s["devices"]) {
      Device dev;
      dev.name = jstr(d, "name", dev.name);
      dev.type = jstr(d, "type", dev.type);
      // Three cases: an absent index keeps the default of Device, null clears it, and a number
      // sets it.
      if (d.contains("index")) dev.index = d["index"].is_null() ? std::nullopt : std::optional<int>(d["index"].get<int>());
      dev.vram_total = jint(d, "vram_total", dev.vram_total);
      dev.vram_free = jint(d, "vram_free", dev.vram_free);
      devs.push_back(dev);
    }
    set_devices(devs);
  }
  // With just one of the two given, the other is passed back with its current value.
  if (s.contains("ram_total") || s.contains("ram_free"))
    set_ram(jint(s, "ram_total", impl_->ram_total), jint(s, "ram_free", impl_->ram_free));
  if (s.contains("silent")) set_silent(jbool(s, "silent"));
  if (s.contains("previews")) set_previews(jbool(s, "previews"));
  if (s.contains("refuse_websockets")) set_refuse_websockets(jbool(s, "refuse_websockets"));
  if (s.contains("hold_queue")) hold_queue(jbool(s, "hold_queue"));
  if (s.contains("forget_prompts")) forget_prompts(static_cast<int>(jget(s, "forget_prompts").get<int64_t>()));
  if (s.contains("strict_files")) set_strict_files(jbool(s, "strict_files"));
  if (s.contains("caching")) set_caching(jbool(s, "caching"));
  if (s.contains("llama_pack")) {
    const std::string pack = jstr(s, "llama_pack");
    if (pack == "2025-11") set_llama_pack(LlamaPack::November2025);
    else if (pack == "current") set_llama_pack(LlamaPack::Current);
    else throw ValueError("llama_pack must be \"current\" or \"2025-11\"");
  }
  if (s.contains("h3_nodes")) {
    const std::string h3 = jstr(s, "h3_nodes");
    if (h3 == "comfyui") set_h3_nodes(H3Nodes::ComfyUI);
    else if (h3 == "vendor") set_h3_nodes(H3Nodes::Vendor);
    else throw ValueError("h3_nodes must be \"comfyui\" or \"vendor\"");
  }
  if (s.contains("model_files"))
    for (auto& [kind, files] : s["model_files"].items()) set_model_files(kind, files.get<std::vector<std::string>>());
  if (s.contains("http_faults"))
    for (auto& f : s["http_faults"]) {
      // Faults are added to those already set. An entry naming just a path answers with status 500
      // and has a times value of 1.
      HttpFault hf;
      hf.method = jstr(f, "method");
      hf.path = jstr(f, "path");
      hf.status = static_cast<int>(jint(f, "status", 500));
      hf.body = jstr(f, "body");
      hf.content_type = jstr(f, "content_type", hf.content_type);
      hf.times = static_cast<int>(jint(f, "times", 1));
      hf.delay = std::chrono::milliseconds(jint(f, "delay_ms", 0));
      const std::string cut = jstr(f, "cut");
      // A missing or unknown name means Cut::None.
      hf.cut = cut == "reset" ? Cut::Reset : cut == "close" ? Cut::Close : cut == "half" ? Cut::Half : Cut::None;
      hf.before = jbool(f, "before");
      hf.late = jbool(f, "late");
      hf.body_contains = jstr(f, "body_contains");
      hf.trickle = std::chrono::milliseconds(jint(f, "trickle_ms", 0));
      hf.endless = jbool(f, "endless");
      hf.undeclared = jbool(f, "undeclared");
      add_http_fault(hf);
    }
}

}  // namespace orvane::fake
