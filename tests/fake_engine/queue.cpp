// The stand-in's life and its prompt queue: folders and threads at start, the worker
// that takes the next prompt by priority, and the run of one prompt (node order,
// caching, scripted delays and failures, interruption, the history entry).
#include <algorithm>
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

namespace detail {

// Runs queued prompts one at a time on a worker thread. worker_loop picks the next item under mu,
// then releases the lock while run_item orders the nodes, reuses cached results, executes the rest
// and reports progress. The outcome goes into history, and waiters on state_cv are woken. Request
// handlers share the queue, flags and running state through mu, while interrupt is polled without
// it so that a run can stop in mid-delay.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace detail

using namespace detail;

namespace {

// Derives from std::exception, so run_item has to catch it before its general handler, or an
// interruption would be reported as an execution error.
class Interrupted : public std::exception {};

// Carries a freely chosen type name, which run_item reports in place of the one error_kind would
// give.
struct ScriptedError : RuntimeError {
  ScriptedError(const std::string& t, const std::string& m) : RuntimeError(m), type(t) {}
  std::string type;
};

[[noreturn]] void throw_scripted(const std::string& type, const std::string& message) {
  throw ScriptedError(type, message);
}

}  // namespace

// Prepares folders and the preview image before the network starts, since start_network is handed
// this object. A prompt that arrives before the worker thread exists stays in pending and is found
// by the worker's first wait.
FakeEngine::Impl::Impl(const Options& o) {
  if (o.root.empty()) throw ValueError("fake engine needs a root folder");
  root = o.root;
  input = root / "input";
  output = root / "output";
  temp = root / "temp";
  models = root / "models";
  fs::create_directories(input);
  fs::create_directories(output);
  // temp is emptied at each start, while input, output and models keep their contents.
  fs::remove_all(temp);
  fs::create_directories(temp);
  fs::create_directories(models);
  preview = detail::preview_png();
  net = detail::start_network(*this, o.port, o.threads, o.listening);
  worker = std::thread([this] { worker_loop(); });
}

FakeEngine::Impl::~Impl() {
  {
    std::lock_guard lk(mu);
    stopping = true;
    // Makes a running pause() throw, so join() need not sit out a long scripted delay. The worker
    // clears this flag only in the same lock hold in which it tested stopping, so the request
    // cannot be lost.
    interrupt = true;
  }
  work_cv.notify_all();
  if (worker.joinable()) worker.join();
  net->stop();
}

// Only free_pending empties the cache; an unload request is just acknowledged by clearing its
// flag. The caller holds mu.
void FakeEngine::Impl::apply_free_locked() {
  if (free_pending) cache.clear();
  free_pending = false;
  unload_pending = false;
}

void FakeEngine::Impl::worker_loop() {
  std::unique_lock lk(mu);
  for (;;) {
    // Free and unload requests wake the worker even while the queue is held or empty.
    work_cv.wait(lk, [&] { return stopping || free_pending || unload_pending || (!held && !pending.empty()); });
    if (stopping) return;
    apply_free_locked();
    if (held || pending.empty()) continue;
    // The lowest prio runs first, and equal values run in order of arrival. With priorities 5, -2
    // and 3 the item with -2 is taken.
    auto best = std::min_element(pending.begin(), pending.end(), [](const Item& a, const Item& b) {
      return a.prio != b.prio ? a.prio < b.prio : a.seq < b.seq;
    });
    // The copy must come before the erase, which invalidates the iterator. run_item works on this
    // copy without the lock, while request handlers read the one in running.
    Item item = *best;
    pending.erase(best);
    running = item;
    running_node.clear();
    // Clears a request left over from the previous prompt, which would otherwise stop this one at
    // its first node.
    interrupt = false;
    // The silent flag is fixed here for the whole run; changing it later affects the next prompt.
    RunCtx ctx{item.id, jstr(item.extra, "client_id"), silent};
    if (!ctx.silent) broadcast_status_locked();
    // run_item and its helpers lock mu themselves, so holding it here would deadlock.
    lk.unlock();
    run_item(item, ctx);
    lk.lock();
    // Free requests that came in during the run take effect now, before the next prompt can use
    // the cache.
    apply_free_locked();
    state_cv.notify_all();
  }
}

// Waits in small slices; throws Interrupted when asked to stop.
void FakeEngine::Impl::pause(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Tested before the time, so even a zero delay notices an interruption.
    if (interrupt) throw Interrupted();
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // A 12 ms wait sleeps about 5, 5 and 2 ms, so an interruption is noticed within roughly 5 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(5)));
  }
}

// Builds the cache key of a node from its class and inputs, with a link replaced by the source's
// own signature and output index. A change anywhere upstream therefore changes the key of the
// nodes that depend on it. Node ids are left out, so two nodes with the same class and inputs
// share a key.
std::string FakeEngine::Impl::signature(const Json& prompt, const std::string& id,
                                        std::map<std::string, std::string>& memo) {
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  // The placeholder ends the recursion if a link leads back to this node; the real value replaces
  // it at the end.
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

// Appends a node after the nodes it links to. If 3 reads from 2 and 2 from 1, starting at 3 gives
// 1, 2, 3.
void FakeEngine::Impl::order_node(const Json& prompt, const std::string& id, std::set<std::string>& seen,
                                  std::vector<std::string>& out) {
  // Marking the node before visiting its inputs keeps a shared input from being listed twice and
  // stops a loop of links.
  if (!seen.insert(id).second) return;
  const Json& node = prompt[id];
  if (node.contains("inputs") && node["inputs"].is_object())
    for (auto& [_, v] : node["inputs"].items())
      if (is_link(v) && prompt.contains(v[0].get<std::string>())) order_node(prompt, v[0].get<std::string>(), seen, out);
  out.push_back(id);
}

// A script for the node id wins over one for its class. The result is a copy, so the caller can
// use it without the lock.
NodeScript FakeEngine::Impl::script_for(const std::string& id, const std::string& cls) {
  std::lock_guard lk(mu);
  if (auto it = node_scripts.find(id); it != node_scripts.end()) return it->second;
  if (auto it = node_scripts.find(cls); it != node_scripts.end()) return it->second;
  return NodeScript{};
}

Json FakeEngine::Impl::node_ref(const std::string& nid, const std::string& prompt_id) {
  Json d = Json::object();
  d["node"] = nid;
  d["display_node"] = nid;
  d["prompt_id"] = prompt_id;
  return d;
}

// Updates this node's record in nodes, which the caller keeps for the run, and returns a message
// with the records of the nodes touched so far.
Json FakeEngine::Impl::progress_state(const RunCtx& ctx, Json& nodes, const std::string& nid, double value,
                                      double max, const std::string& state) {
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

void FakeEngine::Impl::run_item(const Item& item, const RunCtx& ctx) {
  const Json& prompt = item.prompt;
  std::vector<std::string> order;
  {
    std::set<std::string> seen;
    // The walk starts at the output nodes, so a node that no output depends on is not run. The
    // shared seen set keeps nodes common to several outputs single.
    for (auto& o : item.outputs) order_node(prompt, o.get<std::string>(), seen, order);
  }
  std::map<std::string, std::string> sig_memo;
  std::map<std::string, std::string> sigs;
  for (auto& id : order) sigs[id] = signature(prompt, id, sig_memo);

  // Cache hits are settled and copied before the first node runs, so results stored during this
  // run do not turn later nodes into cached ones.
  std::map<std::string, Cached> reuse;
  {
    std::lock_guard lk(mu);
    if (caching)
      for (auto& id : order)
        if (auto it = cache.find(sigs[id]); it != cache.end()) reuse[id] = it->second;
  }
  Json messages = Json::array();
  // Stamps a message, keeps it for the history entry and sends it. It is kept even in a silent
  // run, because run_event does that check.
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
    const bool is_output = nodes().at(cls)["output_node"].get<bool>();
    if (auto it = reuse.find(nid); it != reuse.end()) {
      // Later nodes that do run read their linked inputs from values, so a cached result must be
      // put there as well.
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
      // ws_open reads this under mu to tell a reconnecting client where the run is.
      running_node = nid;
    }
    try {
      if (interrupt) throw Interrupted();
      run_event(ctx, "progress_state", progress_state(ctx, states, nid, 0, 1, "running"), true);
      run_event(ctx, "executing", node_ref(nid, ctx.prompt_id), false);
      // A negative step count means the script sets none: samplers then get 3 steps and others
      // none. Zero switches steps off for samplers too.
      int steps = script.progress_steps >= 0 ? script.progress_steps
                                             : (detail::exec_kind(cls, h3_nodes.load()) == "sampler" ? 3 : 0);
      if (steps > 0) {
        for (int s = 1; s <= steps; ++s) {
          // The division is in whole milliseconds: 100 ms over 3 steps waits 33 ms each time, 99
          // in all.
          pause(script.delay / steps);
          Json p = Json::object();
          p["value"] = s;
          p["max"] = steps;
          p["prompt_id"] = ctx.prompt_id;
          p["node"] = nid;
          // a node pack that sends more than the numbers
          if (script.progress_padding > 0) p["detail"] = std::string(script.progress_padding, 'x');
          run_event(ctx, "progress", p, true);
          run_event(ctx, "progress_state", progress_state(ctx, states, nid, s, steps, "running"), true);
          bool with_preview;
          {
            std::lock_guard lk(mu);
            // Read again at each step, so previews can be switched while a node is running.
            with_preview = previews;
          }
          if (with_preview && !ctx.silent) send_preview(ctx, nid);
        }
      } else {
        pause(script.delay);
      }
      if (interrupt) throw Interrupted();
      // The scripted failure comes after the delay and the progress steps, so the client sees the
      // node at work before it fails.
      if (script.error_type) throw_scripted(*script.error_type, script.error_message);
      NodeResult r = execute(ctx, nid, cls, node, values);
      values[nid] = r.outputs;
      {
        std::lock_guard lk(mu);
        // Reached only when execute returned normally, so a failed node is executed again next
        // time.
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
      // An interruption is broadcast when the run has no client id, unlike execution_error, which
      // goes only to a named submitter.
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
  // A failed or interrupted run still records the outputs of the nodes finished before it stopped.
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
    // Storing the entry and clearing running in one lock hold means a request never finds the
    // prompt in neither place.
    history[item.id] = entry;
    while (history.size() > 10000) history.erase(history.begin());
    running.reset();
    running_node.clear();
    if (!ctx.silent) broadcast_status_locked();
  }
  Json fin = Json::object();
  fin["node"] = Json();
  fin["prompt_id"] = ctx.prompt_id;
  // A null node marks the end. It is sent after the history entry is stored, so a client can fetch
  // the result as soon as it gets this.
  run_event(ctx, "executing", fin, false);  // nobody hears the end of a prompt without a client id
}

}  // namespace orvane::fake
