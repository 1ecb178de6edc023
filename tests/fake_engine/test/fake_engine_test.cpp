// The engine stand-in against the ComfyUI protocol facts, through a plain HTTP client
// and a Beast WebSocket client written for the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "fake_engine/fake_engine.h"
#include "platform/process.h"

namespace {

using orvane::Json;
using orvane::parse_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fake = orvane::fake;

// A WebSocket client reading on its own thread; JSON text frames are queued, binary
// frames kept apart (as a client must skip them). `initial` texts are sent right
// after the handshake, before reading starts (the stream takes no concurrent writes).
class WsClient {
 public:
  // The connect and handshake calls use the overloads that throw, and they run on the caller's
  // thread before the reader exists. A refused upgrade therefore surfaces as an exception from the
  // constructor, which the refusal tests wait for. The client_id goes into the query unescaped, so
  // callers pass plain words.
  WsClient(int port, const std::string& client_id, const std::vector<std::string>& initial = {},
           const std::string& path = "/ws")
      : ws_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws_.next_layer().connect(ep);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path + "?clientId=" + client_id);
    for (auto& t : initial) ws_.write(boost::asio::buffer(t));
    // The thread starts as the last step: by then the other members are constructed, including the
    // mutex and the queues declared further down, and the initial texts are already sent. From
    // here on only the reader thread reads from ws_.
    reader_ = std::thread([this] { read_loop(); });
  }
  // Shutting down the raw socket makes the blocking read in read_loop fail, which ends the thread
  // so that join can return. Without it the join would wait for as long as the engine keeps the
  // connection open. No WebSocket close frame is sent.
  ~WsClient() {
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

  // Next JSON message, or null after the timeout.
  Json next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    // A closed socket wakes the wait too, so a caller gets null at once and not after the full
    // timeout. The queue is tested once more behind the wait, so messages that came in before the
    // close are still handed out first.
    if (!cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || closed_; }) || queue_.empty()) return Json();
    Json m = queue_.front();
    queue_.pop_front();
    return m;
  }

  // Messages up to and including the first one that `stop` accepts.
  std::vector<Json> until(const std::function<bool(const Json&)>& stop, std::chrono::milliseconds timeout = 10s) {
    std::vector<Json> got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The timeout covers the whole collection, not one message: each wait gets only what is left
      // until the deadline. With 10 s in total and a first message after 4 s, the next wait is at
      // most 6 s.
      Json m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      // Null stands for a timeout as well as for a closed socket, so a dropped connection ends the
      // loop early and does not spin until the deadline.
      if (m.is_null()) break;
      got.push_back(m);
      if (stop(m)) return got;
    }
    // The failure is recorded without stopping the test, and the messages gathered so far are
    // still returned, so the caller's own checks run on a list that lacks the stop message.
    ADD_FAILURE() << "stop message not received; got " << got.size() << " messages";
    return got;
  }

  // Until the run of prompt_id is over (executing with node null).
  std::vector<Json> run_of(const std::string& prompt_id, std::chrono::milliseconds timeout = 20s) {
    return until([&](const Json& m) {
      // The order of the tests matters. Only an "executing" message is asked for its node, and
      // prompt_id is looked at only when the node is null. The "executing" message sent to a
      // reconnecting client names a node and has no prompt_id, so it drops out before that last
      // comparison.
      return m["type"] == "executing" && m["data"]["node"].is_null() && m["data"]["prompt_id"] == prompt_id;
    }, timeout);
  }

  int binary_frames() {
    std::lock_guard lk(mu_);
    return static_cast<int>(binary_.size());
  }
  // Returns a copy made under the lock, so the caller can walk the frames while the reader thread
  // goes on appending.
  std::vector<std::string> binaries() {
    std::lock_guard lk(mu_);
    return binary_;
  }
  // Waits up to 3 s for the reader to notice the end of the connection. A true answer comes as
  // soon as the read fails, while a false one costs the full wait.
  bool closed() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 3s, [&] { return closed_; });
    return closed_;
  }

 private:
  void read_loop() {
    for (;;) {
      // A fresh buffer for each message: Beast appends what it reads to the buffer, so a reused
      // one would put the next message behind the previous one.
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      // The lock is taken only after the blocking read has returned. Held across the read, it
      // would block next() and closed() until the engine happened to send something.
      std::lock_guard lk(mu_);
      // Any read error ends the thread, whether the engine closed the socket, dropped it, or the
      // destructor shut it down. Waiters are woken so that they can see closed_.
      if (ec) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      // Nobody waits on binary frames, so they are stored without a notification. A test that
      // counts them first waits for a later text message, which the socket delivers in order
      // behind them.
      if (ws_.got_binary()) {
        binary_.push_back(boost::beast::buffers_to_string(buf.data()));
        continue;
      }
      queue_.push_back(parse_json(boost::beast::buffers_to_string(buf.data())));
      cv_.notify_all();
    }
  }

  // Declared before ws_, which is built on it, and so destroyed after it. Its run() is never
  // called because the client uses blocking operations only.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread reader_;
  // Guards queue_, binary_ and closed_, which the reader thread writes and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> queue_;
  std::vector<std::string> binary_;
  bool closed_ = false;
};

// Message types of a run, without the queue and progress-state chatter.
std::vector<std::string> run_types(const std::vector<Json>& msgs) {
  std::vector<std::string> out;
  for (auto& m : msgs) {
    std::string t = m["type"].get<std::string>();
    // These kinds come in numbers that depend on the queue and on sampler steps. With them left
    // out, a test can compare the rest of a run with an exact list.
    if (t == "status" || t == "progress_state" || t == "progress") continue;
    // The node id is joined to the type, so an "executing" message for node "3" becomes
    // "executing:3" and the end marker with its null node becomes "executing:null".
    if (t == "executing") t += m["data"]["node"].is_null() ? ":null" : ":" + m["data"]["node"].get<std::string>();
    if (t == "executed") t += ":" + m["data"]["node"].get<std::string>();
    out.push_back(t);
  }
  return out;
}

// A language-model workflow in the input names of today's llama-cpp pack.
Json llm_workflow(const std::string& prompt_text, uint64_t seed = 18446744073709551615ull) {
  // Node 3 takes the model from node 1 and the parameters from node 2, and node 4 is the output
  // that shows its text. Tests script node "3" and read the answer from the outputs of node "4".
  // The default seed is the largest unsigned 64-bit number, which a signed or floating-point step
  // on the way would change.
  Json wf = parse_json(R"({
    "1": {"class_type": "llama_cpp_model_loader", "inputs": {"model": "Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf",
          "mmproj": "Qwen3-VL-8B-Instruct-abliterated-v2.0.mmproj-Q8_0.gguf", "chat_handler": "Qwen3-VL",
          "n_ctx": 20480, "vram_limit": -1, "image_min_tokens": 0, "image_max_tokens": 0, "load_mtp": false}},
    "2": {"class_type": "llama_cpp_parameters", "inputs": {"max_tokens": 4096, "top_k": 40, "top_p": 0.9, "min_p": 0.05,
          "typical_p": 1.0, "temperature": 0.8, "repeat_penalty": 1.1, "frequency_penalty": 0.0, "present_penalty": 1.0,
          "mirostat_mode": 0, "mirostat_eta": 0.1, "mirostat_tau": 5.0, "state_uid": -1}},
    "3": {"class_type": "llama_cpp_instruct_adv", "inputs": {"llama_model": ["1", 0], "parameters": ["2", 0],
          "preset_prompt": "Normal - Describe", "custom_prompt": "", "system_prompt": "be brief",
          "inference_mode": "one by one", "max_frames": 24, "max_size": 256, "seed": 0, "force_offload": false,
          "save_states": false}},
    "4": {"class_type": "ShowText|pysssss", "inputs": {"text": ["3", 0]}}})");
  // Prompt and seed are set on the parsed object and not pasted into the literal, so quotes or
  // non-ASCII text in a prompt need no escaping.
  wf["3"]["inputs"]["custom_prompt"] = prompt_text;
  wf["3"]["inputs"]["seed"] = seed;
  return wf;
}

// Builds the chain from loader (4) over sampler (3) and decode (8) to save (9). Width, height and
// batch replace the literal's values. Tests also vary the size to get a prompt that the engine has
// not cached, because an identical one would skip the sampler and its progress messages.
Json image_workflow(int w, int h, int batch) {
  Json wf = parse_json(R"({
    "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "v1-5-pruned-emaonly.safetensors"}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a bottle", "clip": ["4", 1]}},
    "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry", "clip": ["4", 1]}},
    "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
    "3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 8, "sampler_name": "euler",
          "scheduler": "normal", "denoise": 1, "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0],
          "latent_image": ["5", 0]}},
    "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "ComfyUI", "images": ["8", 0]}}})");
  wf["5"]["inputs"]["width"] = w;
  wf["5"]["inputs"]["height"] = h;
  wf["5"]["inputs"]["batch_size"] = batch;
  return wf;
}

// Gives each test its own engine, data folder and HTTP client, so queue numbers, caches, scripts
// and file counters start fresh. Tests rely on that when they expect queue number 0 or the file
// ComfyUI_00001_.png.
class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("fake_engine_test_" + orvane::random_hex(6));
    fake::Options o;
    o.root = dir_ / "comfy";
    engine_ = std::make_unique<fake::FakeEngine>(o);
    // No port is chosen in the options; it is read from the running engine, so the client can only
    // be made after it.
    http_ = std::make_unique<httplib::Client>("127.0.0.1", engine_->port());
    http_->set_read_timeout(20, 0);
  }
  void TearDown() override {
    // The client goes first, then the engine, and the folder last, so the engine no longer exists
    // when its files are removed.
    http_.reset();
    engine_.reset();
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Json get_json(const std::string& path, int expect = 200) {
    auto r = http_->Get(path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // helper that returns one. A request without an answer is recorded as a failure and yields
    // null.
    EXPECT_TRUE(r) << path;
    if (!r) return Json();
    EXPECT_EQ(r->status, expect) << path << " " << r->body;
    return parse_json(r->body);
  }
  httplib::Result post(const std::string& path, const Json& body) {
    return http_->Post(path, orvane::dumps(body), "application/json");
  }
  // Posts a workflow and returns the answer (status 200 expected).
  Json submit(const Json& workflow, const std::string& client_id) {
    Json body = Json::object();
    body["prompt"] = workflow;
    // With an empty client_id the key is left out altogether. Such a prompt has no owner, so its
    // run messages are not addressed to any socket.
    if (!client_id.empty()) body["client_id"] = client_id;
    auto r = post("/prompt", body);
    EXPECT_TRUE(r);
    if (!r) return Json();
    EXPECT_EQ(r->status, 200) << r->body;
    return parse_json(r->body);
  }

  fs::path dir_;
  std::unique_ptr<fake::FakeEngine> engine_;
  std::unique_ptr<httplib::Client> http_;
};

// Checks the same run from both sides: over HTTP while node 3 is held up, then through the history
// once the end marker has arrived. The engine's own record of language-model calls shows at the
// end what reached the node.
TEST_F(FakeEngineTest, NormalTextRunSendsMessagesInOrderAndHistoryOnlyAfterwards) {
  fake::NodeScript slow;
  // The delay keeps node 3 running long enough for the HTTP requests below to see the prompt as
  // running. Without it they would race against the end of the run.
  slow.delay = 400ms;
  engine_->set_node_script("3", slow);
  engine_->push_llm_answers({"first answer"});

  WsClient ws(engine_->port(), "client-a");
  Json hello = ws.next();
  ASSERT_EQ(hello["type"], "status");
  EXPECT_EQ(hello["data"]["sid"], "client-a");
  EXPECT_EQ(hello["data"]["status"]["exec_info"]["queue_remaining"], 0);

  Json reply = submit(llm_workflow("tell me a story"), "client-a");
  const std::string id = reply["prompt_id"].get<std::string>();
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(reply["number"], 0);
  EXPECT_EQ(reply["node_errors"], Json::object());

  // Waiting for this message, and not for a fixed time, ties the following requests to the moment
  // when node 3 is at work.
  ws.until([](const Json& m) { return m["type"] == "executing" && m["data"]["node"] == "3"; });
  // While the run is on: queued as running, no history yet.
  EXPECT_EQ(get_json("/history/" + id), Json::object());
  Json queue = get_json("/queue");
  ASSERT_EQ(queue["queue_running"].size(), 1u);
  // A queue item is an array of five. The tests use index 1 for the prompt id, 3 for the extra
  // data with the client_id, and 4 for the output nodes to run; the history keeps the same form
  // under "prompt".
  EXPECT_EQ(queue["queue_running"][0].size(), 5u);
  EXPECT_EQ(queue["queue_running"][0][1], id);
  EXPECT_EQ(queue["queue_running"][0][3]["client_id"], "client-a");
  // The remaining count includes the running prompt, so it is 1 here although nothing is pending.
  EXPECT_EQ(get_json("/prompt")["exec_info"]["queue_remaining"], 1);

  auto rest = ws.run_of(id);
  Json h = get_json("/history/" + id);
  ASSERT_TRUE(h.contains(id));
  EXPECT_EQ(h[id]["outputs"]["4"]["text"], Json::array({"first answer"}));
  EXPECT_EQ(h[id]["status"]["status_str"], "success");
  EXPECT_EQ(h[id]["status"]["completed"], true);
  std::vector<std::string> lifecycle;
  for (auto& m : h[id]["status"]["messages"]) {
    // Each stored message is a pair: its type at index 0 and its data at index 1.
    lifecycle.push_back(m[0].get<std::string>());
    EXPECT_TRUE(m[1]["timestamp"].is_number_integer());
  }
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"execution_start", "execution_cached", "execution_success"}));
  EXPECT_EQ(h[id]["prompt"][1], id);
  EXPECT_EQ(h[id]["prompt"][4], Json::array({"4"}));

  // A status after the item left, then the end marker.
  ASSERT_GE(rest.size(), 3u);
  // run_of stops at the end marker, so that is the last element and the status must be the one
  // right before it. The size check above keeps this index in range.
  EXPECT_EQ(rest[rest.size() - 2]["type"], "status");
  EXPECT_EQ(rest[rest.size() - 2]["data"]["status"]["exec_info"]["queue_remaining"], 0);
  auto calls = engine_->llm_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].custom_prompt, "tell me a story");
  EXPECT_EQ(calls[0].system_prompt, "be brief");
  // The seed must arrive digit for digit; a double cannot hold this value exactly.
  EXPECT_EQ(calls[0].inputs["seed"], 18446744073709551615ull);
}

TEST_F(FakeEngineTest, RunMessageSequence) {
  WsClient ws(engine_->port(), "seq");
  // Takes the greeting status off the queue, so that msgs[0] below is the first message caused by
  // the submit.
  ws.next();
  engine_->set_llm_answer("fixed");
  const std::string id = submit(llm_workflow("x"), "seq")["prompt_id"].get<std::string>();
  auto msgs = ws.run_of(id);
  EXPECT_EQ(run_types(msgs), (std::vector<std::string>{"execution_start", "execution_cached", "executing:1", "executing:2",
                                                       "executing:3", "executing:4", "executed:4", "execution_success",
                                                       "executing:null"}));
  // Two statuses precede the start (queued, taken), one follows the success.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["type"], "status");
  EXPECT_EQ(msgs[1]["type"], "status");
  EXPECT_EQ(msgs[1]["data"]["status"]["exec_info"]["queue_remaining"], 1);
  EXPECT_EQ(msgs[2]["type"], "execution_start");
  for (auto& m : msgs) {
    // Status messages describe the queue as a whole and carry no prompt_id, so they are left out
    // of the ownership check.
    if (m["type"] == "status") continue;
    EXPECT_EQ(m["data"]["prompt_id"], id) << m.dump();
  }
  for (auto& m : msgs)
    if (m["type"] == "executed") {
      EXPECT_EQ(m["data"]["output"]["text"], Json::array({"fixed"}));
    }
}

// Two answers are queued but only the first may be used by the first two runs. The answer "two"
// can show up only if node 3 really works again, which makes it the proof that freeing the memory
// emptied the cache.
TEST_F(FakeEngineTest, CachedRunReusesOutputsUntilMemoryIsFreed) {
  WsClient ws(engine_->port(), "cache");
  ws.next();
  engine_->push_llm_answers({"one", "two"});
  Json wf = llm_workflow("same", 7);
  ws.run_of(submit(wf, "cache")["prompt_id"].get<std::string>());

  const std::string second = submit(wf, "cache")["prompt_id"].get<std::string>();
  auto msgs = ws.run_of(second);
  // A cached node sends no "executing" message, yet the output node still reports "executed" with
  // its stored result, so a client gets its output either way.
  EXPECT_EQ(run_types(msgs),
            (std::vector<std::string>{"execution_start", "execution_cached", "executed:4", "execution_success", "executing:null"}));
  for (auto& m : msgs)
    if (m["type"] == "execution_cached") {
      EXPECT_EQ(m["data"]["nodes"], Json::array({"1", "2", "3", "4"}));
    }
  Json h = get_json("/history/" + second);
  EXPECT_EQ(h[second]["outputs"]["4"]["text"], Json::array({"one"}));
  // The call count stays at one after two runs: the cached answer came without asking the language
  // model again.
  EXPECT_EQ(engine_->llm_calls().size(), 1u);

  Json flags = Json::object();
  flags["unload_models"] = true;
  flags["free_memory"] = true;
  auto r = post("/free", flags);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(engine_->wait_idle(2s));
  std::this_thread::sleep_for(50ms);  // the worker applies the flags when idle
  const std::string third = submit(wf, "cache")["prompt_id"].get<std::string>();
  auto again = ws.run_of(third);
  // Nine is a full run: start, cached, four nodes executing, one executed, success and the end
  // marker. The cached run above had five.
  EXPECT_EQ(run_types(again).size(), 9u);
  EXPECT_EQ(get_json("/history/" + third)[third]["outputs"]["4"]["text"], Json::array({"two"}));
}

TEST_F(FakeEngineTest, FailedRunSendsExecutionErrorAndKeepsEarlierOutputs) {
  WsClient ws(engine_->port(), "fail");
  ws.next();
  fake::NodeScript oom;
  oom.error_type = "torch.OutOfMemoryError";
  oom.error_message = "CUDA out of memory";
  // Scripts are keyed by class name here and by node id in other tests; both forms reach the node.
  engine_->set_node_script("VAEDecode", oom);
  Json wf = image_workflow(64, 64, 1);
  // A second output that finishes before the failing branch.
  wf["10"] = parse_json(R"({"class_type": "ShowText|pysssss", "inputs": {"text": ["11", 0]}})");
  // Borrows the three language-model nodes from the other workflow under the ids 11 to 13, because
  // 3 and 4 are taken by the image workflow. The links to "1" and "2" must be redirected to the
  // new ids for the same reason.
  wf["11"] = llm_workflow("p", 1)["3"];
  wf["11"]["inputs"]["llama_model"] = Json::array({"12", 0});
  wf["11"]["inputs"]["parameters"] = Json::array({"13", 0});
  wf["12"] = llm_workflow("")["1"];
  wf["13"] = llm_workflow("")["2"];
  Json ordered = Json::object();
  // Puts the text branch ahead of the image branch in the object. Node 10 is then done before node
  // 8 fails, which the checks on "executed" and on the kept output need.
  for (const char* k : {"10", "11", "12", "13"}) ordered[k] = wf[k];
  for (auto& [k, v] : wf.items())
    if (!ordered.contains(k)) ordered[k] = v;

  const std::string id = submit(ordered, "fail")["prompt_id"].get<std::string>();
  auto msgs = ws.run_of(id);
  auto types = run_types(msgs);
  EXPECT_EQ(std::count(types.begin(), types.end(), "execution_success"), 0);
  Json err;
  for (auto& m : msgs)
    if (m["type"] == "execution_error") err = m["data"];
  // Stops here if no error message came, since the checks below index into it.
  ASSERT_FALSE(err.is_null());
  EXPECT_EQ(err["node_id"], "8");
  EXPECT_EQ(err["node_type"], "VAEDecode");
  EXPECT_EQ(err["exception_type"], "torch.OutOfMemoryError");
  EXPECT_EQ(err["exception_message"], "CUDA out of memory");
  EXPECT_TRUE(err["traceback"].is_array());
  EXPECT_TRUE(err["current_inputs"].is_object());
  EXPECT_TRUE(err["timestamp"].is_number_integer());
  // Looks for node 10 anywhere in the list and so does not depend on the order in which the nodes
  // ran.
  EXPECT_NE(std::find(err["executed"].begin(), err["executed"].end(), Json("10")), err["executed"].end());
  EXPECT_EQ(types.back(), "executing:null");

  Json h = get_json("/history/" + id)[id];
  EXPECT_EQ(h["status"]["status_str"], "error");
  EXPECT_EQ(h["status"]["completed"], false);
  EXPECT_EQ(h["status"]["messages"].back()[0], "execution_error");
  // With neither a queued nor a fixed answer set, the engine gives this default text.
  EXPECT_EQ(h["outputs"]["10"]["text"], Json::array({"fake answer"}));
  // Node 9 takes its images from the failed node 8, so it never produced an output.
  EXPECT_FALSE(h["outputs"].contains("9"));
}

TEST_F(FakeEngineTest, InterruptHitsOnlyTheRunningPrompt) {
  WsClient ws(engine_->port(), "intr");
  ws.next();
  fake::NodeScript slow;
  slow.delay = 10s;
  // Many steps within a long delay give a steady flow of progress messages, which the test uses to
  // see that the sampler is still alive between the two interrupts.
  slow.progress_steps = 100;
  engine_->set_node_script("KSampler", slow);
  const std::string id = submit(image_workflow(64, 64, 1), "intr")["prompt_id"].get<std::string>();
  // The first progress message shows that the sampler is the running node; an interrupt sent
  // earlier could hit another node or a prompt still in the queue.
  ws.until([](const Json& m) { return m["type"] == "progress"; });

  Json other = Json::object();
  other["prompt_id"] = "not-running";
  auto r = post("/interrupt", other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Still working: more progress arrives after the stray interrupt.
  ws.until([](const Json& m) { return m["type"] == "progress" && m["data"]["value"].get<int>() >= 3; });

  Json mine = Json::object();
  mine["prompt_id"] = id;
  r = post("/interrupt", mine);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The 5 s limit is below the scripted delay of 10 s, so an end marker within it comes from the
  // interrupt and not from the sampler finishing.
  auto msgs = ws.run_of(id, 5s);
  Json intr;
  for (auto& m : msgs)
    if (m["type"] == "execution_interrupted") intr = m["data"];
  ASSERT_FALSE(intr.is_null());
  EXPECT_EQ(intr["node_id"], "3");
  EXPECT_EQ(intr["node_type"], "KSampler");
  EXPECT_TRUE(intr["executed"].is_array());
  EXPECT_GT(ws.binary_frames(), 0);  // previews came along and were skipped

  Json h = get_json("/history/" + id)[id];
  // An interrupted run has the same status string as a failed one. Only the last lifecycle message
  // tells the two apart.
  EXPECT_EQ(h["status"]["status_str"], "error");
  EXPECT_EQ(h["status"]["completed"], false);
  EXPECT_EQ(h["status"]["messages"].back()[0], "execution_interrupted");

  // A plain interrupt while idle answers 200 and spoils nothing.
  r = http_->Post("/interrupt", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Without this the next run would meet the 10 s sampler script again.
  engine_->clear_node_scripts();
  const std::string next = submit(image_workflow(64, 64, 1), "intr")["prompt_id"].get<std::string>();
  ws.run_of(next);
  EXPECT_EQ(get_json("/history/" + next)[next]["status"]["status_str"], "success");
}

TEST_F(FakeEngineTest, QueueListsDeletesAndClearsPendingItems) {
  // Holding the queue keeps submitted prompts pending, so that listing and deleting do not race
  // with the worker.
  engine_->hold_queue(true);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(submit(llm_workflow("q" + std::to_string(i)), "")["prompt_id"].get<std::string>());
  Json q = get_json("/queue");
  EXPECT_EQ(q["queue_running"], Json::array());
  ASSERT_EQ(q["queue_pending"].size(), 3u);
  for (auto& item : q["queue_pending"]) EXPECT_EQ(item.size(), 5u);
  EXPECT_EQ(get_json("/prompt")["exec_info"]["queue_remaining"], 3);

  Json del = Json::object();
  del["delete"] = Json::array({ids[1]});
  auto r = post("/queue", del);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  q = get_json("/queue");
  ASSERT_EQ(q["queue_pending"].size(), 2u);
  // The middle item is deleted, so both neighbours must survive and only its id may be gone.
  for (auto& item : q["queue_pending"]) EXPECT_NE(item[1], ids[1]);

  Json clear = Json::object();
  clear["clear"] = true;
  ASSERT_TRUE(post("/queue", clear));
  EXPECT_EQ(get_json("/queue")["queue_pending"], Json::array());
  engine_->hold_queue(false);
  // Once the queue is released nothing is left to run, so an idle engine and an empty history show
  // that the removed prompts were not merely hidden.
  ASSERT_TRUE(engine_->wait_idle(2s));
  EXPECT_EQ(get_json("/history"), Json::object());  // removed items never reach history
}

// Three prompts are submitted as a, b, c and must run as b, a, c. The first gets 0, b takes the
// next number 1 and "front" turns it into -1, and c brings its own 5; the lowest number runs
// first.
TEST_F(FakeEngineTest, FrontAndExplicitNumbersOrderTheQueue) {
  engine_->hold_queue(true);
  const std::string a = submit(llm_workflow("a"), "")["prompt_id"].get<std::string>();
  Json body = Json::object();
  body["prompt"] = llm_workflow("b");
  body["front"] = true;
  auto r = post("/prompt", body);
  ASSERT_TRUE(r);
  Json rb = parse_json(r->body);
  EXPECT_EQ(rb["number"], -1);
  body["prompt"] = llm_workflow("c");
  body.erase("front");
  body["number"] = 5;
  Json rc = parse_json(post("/prompt", body)->body);
  // A number given by the client comes back as a float, whereas numbers from the engine's own
  // counter are integers.
  EXPECT_TRUE(rc["number"].is_number_float());
  engine_->hold_queue(false);
  ASSERT_TRUE(engine_->wait_idle(5s));
  std::vector<std::string> order;
  // The answer is kept in a named variable because items() only refers to its object; on a
  // temporary the loop would walk through destroyed data. The loop also needs the keys in the
  // order in which they arrived.
  const Json hist = get_json("/history");
  for (auto& [id, _] : hist.items()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{rb["prompt_id"].get<std::string>(), a, rc["prompt_id"].get<std::string>()}));
  EXPECT_EQ(get_json("/history?max_items=1").size(), 1u);
  // A limit of one keeps the newest entry, here c, which ran last.
  EXPECT_TRUE(get_json("/history?max_items=1").contains(rc["prompt_id"].get<std::string>()));
}

struct Upload {
  std::string content;
  std::string overwrite;
  std::string expected_name;
};

TEST_F(FakeEngineTest, UploadRenamesOnCollisionAndReusesIdenticalFiles) {
  // The cases build on each other in one folder. AAA creates photo.png and its repeat reuses it;
  // BBB collides and becomes "photo (1).png"; CCC with "false" is still renamed, to (2). The
  // second BBB matches (1) and reuses it, while DDD and EEE replace photo.png because "true" and
  // "1" switch overwriting on. Reordering them changes the expected names.
  const std::vector<Upload> cases = {
      {"AAA", "", "photo.png"},         {"AAA", "", "photo.png"},     {"BBB", "", "photo (1).png"},
      {"CCC", "false", "photo (2).png"}, {"BBB", "", "photo (1).png"}, {"DDD", "true", "photo.png"},
      {"EEE", "1", "photo.png"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    httplib::MultipartFormDataItems items = {{"image", c.content, "photo.png", "image/png"}};
    // An empty overwrite means that the form field is not sent at all, which is a different
    // request from one that sends "false".
    if (!c.overwrite.empty()) items.push_back({"overwrite", c.overwrite, "", ""});
    auto r = http_->Post("/upload/image", items);
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
    Json j = parse_json(r->body);
    EXPECT_EQ(j["name"], c.expected_name) << i;
    EXPECT_EQ(j["subfolder"], "") << i;
    EXPECT_EQ(j["type"], "input") << i;
    // Reading the file back shows that the answer names the file that really holds this content,
    // also where an earlier file was reused or replaced.
    EXPECT_EQ(orvane::read_file(engine_->input_dir() / c.expected_name), c.content) << i;
  }
  // Subfolder and type.
  httplib::MultipartFormDataItems items = {{"image", "X", "a.png", "image/png"}, {"subfolder", "refs", "", ""},
                                           {"type", "temp", "", ""}};
  auto r = http_->Post("/upload/image", items);
  ASSERT_TRUE(r);
  EXPECT_EQ(parse_json(r->body), parse_json(R"({"name": "a.png", "subfolder": "refs", "type": "temp"})"));
  EXPECT_TRUE(fs::exists(engine_->temp_dir() / "refs" / "a.png"));
  // Refusals.
  struct Bad {
    httplib::MultipartFormDataItems items;
    int status;
  };
  // In order: the file under a wrong field name, an empty file name, and a way out of the upload
  // folder through the file name and through the subfolder.
  const std::vector<Bad> bad = {
      {{{"file", "X", "a.png", "image/png"}}, 400},
      {{{"image", "X", "", "image/png"}}, 400},
      {{{"image", "X", "../escape.png", "image/png"}}, 400},
      {{{"image", "X", "a.png", "image/png"}, {"subfolder", "../../x", "", ""}}, 400},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    auto b = http_->Post("/upload/image", bad[i].items);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->status, bad[i].status) << i;
  }
  // The status alone would not show that nothing had been written before the refusal.
  EXPECT_FALSE(fs::exists(engine_->root() / "escape.png"));
}

TEST_F(FakeEngineTest, ViewServesOnlyFilesOfItsFolders) {
  fs::create_directories(engine_->input_dir() / "sub");
  orvane::write_file(engine_->input_dir() / "sub" / "in.png", "PNGDATA");
  orvane::write_file(engine_->output_dir() / "out.png", "OUT");
  // This file really exists outside the served folders, so a refusal below comes from the path
  // check and not from a missing file.
  orvane::write_file(engine_->root() / "secret.txt", "S");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Without a type the output folder is meant. The encoded suffix in the third case is " [input]",
  // which wins over type=output. The rest separates three refusals: 404 for a missing or absent
  // file name, 400 for a bad file name or unknown type, and 403 for a subfolder that leads
  // outside.
  const std::vector<Case> cases = {
      {"filename=in.png&subfolder=sub&type=input", 200, "PNGDATA"},
      {"filename=out.png", 200, "OUT"},
      {"filename=in.png%20%5Binput%5D&subfolder=sub&type=output", 200, "PNGDATA"},
      {"", 404, ""},
      {"filename=missing.png", 404, ""},
      {"filename=in.png&type=input", 404, ""},
      {"filename=../secret.txt", 400, ""},
      {"filename=/etc/passwd", 400, ""},
      {"filename=out.png&type=models", 400, ""},
      {"filename=secret.txt&subfolder=..", 403, ""},
  };
  for (auto& c : cases) {
    auto r = http_->Get("/view?" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
  }
  auto r = http_->Get("/api/view?filename=out.png&type=output");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "filename=\"out.png\"");
  // The file holds the text "OUT", so the content type follows from the .png name and not from the
  // bytes.
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
}

struct Invalid {
  const char* name;
  std::string body;
  const char* error_type;
  const char* node;        // node with errors, "" for none
  const char* node_error;  // first error type of that node
};

TEST_F(FakeEngineTest, ValidationFailuresAnswer400InComfyShapes) {
  // Wraps a workflow into the request text. The cases store finished text because some of them
  // have no prompt at all and cannot be built this way.
  auto with_prompt = [](Json wf) {
    Json b = Json::object();
    b["prompt"] = std::move(wf);
    return orvane::dumps(b);
  };
  Json bad_preset = llm_workflow("x");
  bad_preset["3"]["inputs"]["preset_prompt"] = "nope";
  Json no_inputs = llm_workflow("x");
  no_inputs["3"]["inputs"] = Json::object();
  // Each case names the node expected to carry the error, which need not be the output node: with
  // "below min" the width of 8 is blamed on node 5, though node 9 is the one asked for. In "not an
  // int" two nodes hold bad values, and the test looks at node 1.
  const std::vector<Invalid> cases = {
      {"no prompt", R"({"client_id": "x"})", "no_prompt", "", ""},
      {"unknown class", R"({"prompt": {"1": {"class_type": "NoSuchNode", "inputs": {}}}})", "missing_node_type", "", ""},
      {"no class", R"({"prompt": {"1": {"inputs": {}}}})", "invalid_prompt", "", ""},
      {"no outputs", R"({"prompt": {"5": {"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 64, "batch_size": 1}}}})",
       "prompt_no_outputs", "", ""},
      {"missing input", R"({"prompt": {"9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x"}}}})",
       "prompt_outputs_failed_validation", "9", "required_input_missing"},
      {"bad link", R"({"prompt": {"9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["8"]}}}})",
       "prompt_outputs_failed_validation", "9", "bad_linked_input"},
      {"type mismatch", R"({"prompt": {"5": {"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 64, "batch_size": 1}},
        "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["5", 0]}}}})",
       "prompt_outputs_failed_validation", "9", "return_type_mismatch"},
      {"link to nothing", R"({"prompt": {"9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["77", 0]}}}})",
       "prompt_outputs_failed_validation", "9", "exception_during_inner_validation"},
      {"below min", R"({"prompt": {"5": {"class_type": "EmptyLatentImage", "inputs": {"width": 8, "height": 64, "batch_size": 1}},
        "8": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["4", 2]}},
        "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "v1-5-pruned-emaonly.safetensors"}},
        "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["8", 0]}}}})",
       "prompt_outputs_failed_validation", "5", "value_smaller_than_min"},
      {"not in list", with_prompt(bad_preset), "prompt_outputs_failed_validation", "3", "value_not_in_list"},
      {"many missing", with_prompt(no_inputs), "prompt_outputs_failed_validation", "3", "required_input_missing"},
      {"not an int", R"({"prompt": {"1": {"class_type": "INTConstant", "inputs": {"value": "abc"}},
        "2": {"class_type": "EmptyLatentImage", "inputs": {"width": ["1", 0], "height": 64, "batch_size": "two"}},
        "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "v1-5-pruned-emaonly.safetensors"}},
        "8": {"class_type": "VAEDecode", "inputs": {"samples": ["2", 0], "vae": ["4", 2]}},
        "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x", "images": ["8", 0]}}}})",
       "prompt_outputs_failed_validation", "1", "invalid_input_type"},
  };
  for (auto& c : cases) {
    auto r = http_->Post("/prompt", c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name << " " << r->body;
    Json j = parse_json(r->body);
    EXPECT_EQ(j["error"]["type"], c.error_type) << c.name;
    for (const char* k : {"message", "details", "extra_info"}) EXPECT_TRUE(j["error"].contains(k)) << c.name << " " << k;
    EXPECT_TRUE(j["node_errors"].is_object()) << c.name;
    // The first character tells whether a node is expected: an empty string starts with the
    // terminating zero, and then node_errors must be an empty object.
    if (*c.node) {
      ASSERT_TRUE(j["node_errors"].contains(c.node)) << c.name << " " << r->body;
      const Json& ne = j["node_errors"][c.node];
      EXPECT_EQ(ne["errors"][0]["type"], c.node_error) << c.name;
      EXPECT_TRUE(ne["dependent_outputs"].is_array()) << c.name;
      EXPECT_TRUE(ne["class_type"].is_string()) << c.name;
    } else {
      EXPECT_EQ(j["node_errors"], Json::object()) << c.name;
    }
  }
  // The choice error names the bad value and the allowed list; the output it blocks is listed.
  auto r = http_->Post("/prompt", with_prompt(bad_preset), "application/json");
  ASSERT_TRUE(r);
  Json j = parse_json(r->body);
  const Json& e = j["node_errors"]["3"]["errors"][0];
  EXPECT_NE(e["details"].get<std::string>().find("preset_prompt: 'nope' not in ['Empty - Nothing', 'Normal - Describe'"),
            std::string::npos) << e.dump();
  EXPECT_EQ(e["extra_info"]["received_value"], "nope");
  EXPECT_EQ(j["node_errors"]["3"]["dependent_outputs"], Json::array({"4"}));
  EXPECT_EQ(j["node_errors"]["3"]["class_type"], "llama_cpp_instruct_adv");
  EXPECT_FALSE(j["node_errors"].contains("4"));  // blocked, but without reasons of its own
  // Nothing invalid ran or reached history; the counter still moved.
  EXPECT_EQ(get_json("/history"), Json::object());
  Json ok = submit(llm_workflow("fine"), "");
  // Every refused request uses up a number too. The 12 cases take 0 to 11, the repeated preset
  // request takes 12, and this valid one gets 13.
  EXPECT_EQ(ok["number"], static_cast<int>(cases.size()) + 1);
}

// One output node that fails validation does not sink the prompt. The answer is still 200 and
// lists its errors, and the run is limited to the outputs that passed.
TEST_F(FakeEngineTest, PartlyInvalidPromptRunsTheGoodOutputs) {
  Json wf = llm_workflow("ok");
  wf["9"] = parse_json(R"({"class_type": "SaveImage", "inputs": {"filename_prefix": "x"}})");
  Json reply = submit(wf, "");
  ASSERT_TRUE(reply["node_errors"].contains("9"));
  EXPECT_EQ(reply["node_errors"]["9"]["dependent_outputs"], Json::array({"9"}));
  const std::string id = reply["prompt_id"].get<std::string>();
  ASSERT_TRUE(engine_->wait_idle(5s));
  Json h = get_json("/history/" + id)[id];
  // Index 4 of the stored prompt lists the outputs chosen to run; node 9 was taken out before
  // queueing.
  EXPECT_EQ(h["prompt"][4], Json::array({"4"}));
  EXPECT_TRUE(h["outputs"].contains("4"));
}

TEST_F(FakeEngineTest, ImageWorkflowEndToEnd) {
  WsClient ws(engine_->port(), "img");
  ws.next();
  const std::string id = submit(image_workflow(320, 240, 2), "img")["prompt_id"].get<std::string>();
  auto msgs = ws.run_of(id);
  int progress = 0;
  for (auto& m : msgs)
    if (m["type"] == "progress") {
      ++progress;
      EXPECT_EQ(m["data"]["node"], "3");
      EXPECT_EQ(m["data"]["max"], 3);
    }
  // The workflow asks for 20 steps, but the engine reports three of its own, so progress counts
  // here do not follow the "steps" input.
  EXPECT_EQ(progress, 3);
  Json images = get_json("/history/" + id)[id]["outputs"]["9"]["images"];
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]["filename"], "ComfyUI_00001_.png");
  EXPECT_EQ(images[1]["filename"], "ComfyUI_00002_.png");
  auto r = http_->Get("/view?filename=" + images[1]["filename"].get<std::string>() + "&subfolder=&type=output");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::vector<uchar> bytes(r->body.begin(), r->body.end());
  // Decoding the served bytes checks the real picture size, which a wrong width or height in the
  // file would not survive.
  cv::Mat img = cv::imdecode(bytes, cv::IMREAD_COLOR);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 320);
  EXPECT_EQ(img.rows, 240);

  // The counter continues; a changed prompt runs again and numbers on.
  engine_->set_previews(false);
  // Counted after the end marker of the first run, when its preview frames have already been read.
  // An unchanged count after the second run then means that no preview was sent.
  const int before = ws.binary_frames();
  const std::string again = submit(image_workflow(64, 32, 1), "img")["prompt_id"].get<std::string>();
  ws.run_of(again);
  // The file counter belongs to the prefix in the output folder and not to a prompt, so the third
  // picture gets 00003 although it comes from another run.
  EXPECT_EQ(get_json("/history/" + again)[again]["outputs"]["9"]["images"][0]["filename"], "ComfyUI_00003_.png");
  EXPECT_EQ(ws.binary_frames(), before);
}

TEST_F(FakeEngineTest, ModelUpscaleUsesTheModelsScaleAndIgnoresUndeclaredInputs) {
  engine_->set_model_files("upscale_models", {"RealESRGAN_x2plus.pth", "RealESRGAN_x4plus.pth"});
  engine_->set_strict_files(true);
  const Json model_name = get_json("/object_info/UpscaleModelLoader")["UpscaleModelLoader"]["input"]["required"]["model_name"];
  // In this form of a choice input the first element is the word "COMBO" and the choices sit under
  // "options" in the second. Older nodes put the list itself first, as the LoadImage check in the
  // catalogue test shows.
  EXPECT_EQ(model_name[0], "COMBO");
  EXPECT_EQ(model_name[1]["options"], Json::array({"RealESRGAN_x2plus.pth", "RealESRGAN_x4plus.pth"}));
  const Json sampler = get_json("/object_info/KSamplerSelect")["KSamplerSelect"]["input"]["required"]["sampler_name"];
  EXPECT_EQ(sampler[0], "COMBO");
  EXPECT_EQ(sampler[1]["options"].size(), 44u);

  WsClient ws(engine_->port(), "up");
  ws.next();
  struct Case {
    const char* model;
    int width;  // of a 64 x 48 image
  } cases[] = {{"RealESRGAN_x2plus.pth", 128}, {"RealESRGAN_x4plus.pth", 256}};
  // A picture 64 wide becomes 128 with the x2 model and 256 with the x4 model.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Json wf = image_workflow(64, 48, 1);
    wf["20"] = parse_json(R"({"class_type": "UpscaleModelLoader", "inputs": {}})");
    wf["20"]["inputs"]["model_name"] = c.model;
    // scale_by and tile_size are not inputs of this node. The prompt must still be accepted, and
    // the 1.5 must not change the width.
    wf["21"] = parse_json(R"({"class_type": "ImageUpscaleWithModel", "inputs": {"upscale_model": ["20", 0],
        "image": ["8", 0], "scale_by": 1.5, "tile_size": 256}})");
    wf["9"]["inputs"]["images"] = Json::array({"21", 0});
    const std::string id = submit(wf, "up")["prompt_id"].get<std::string>();
    ws.run_of(id);
    const Json images = get_json("/history/" + id)[id]["outputs"]["9"]["images"];
    ASSERT_EQ(images.size(), 1u);
    cv::Mat img = cv::imread((engine_->output_dir() / images[0]["filename"].get<std::string>()).string());
    EXPECT_EQ(img.cols, c.width);
    // The source is 64 x 48, so the height is three quarters of the width: 96 for 128 and 192 for
    // 256.
    EXPECT_EQ(img.rows, c.width * 3 / 4);
  }
  // A model file the engine does not offer is refused like any V3 choice.
  Json wf = image_workflow(64, 48, 1);
  wf["20"] = parse_json(R"({"class_type": "UpscaleModelLoader", "inputs": {"model_name": "missing.pth"}})");
  wf["21"] = parse_json(R"({"class_type": "ImageUpscaleWithModel", "inputs": {"upscale_model": ["20", 0], "image": ["8", 0]}})");
  wf["9"]["inputs"]["images"] = Json::array({"21", 0});
  // Built by hand because submit() records a failure for any status other than 200.
  Json body = Json::object();
  body["prompt"] = wf;
  auto r = post("/prompt", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(parse_json(r->body)["node_errors"]["20"]["errors"][0]["type"], "value_not_in_list") << r->body;
}

TEST_F(FakeEngineTest, LoadImageReadsTheUploadedFileSize) {
  // OpenCV takes rows before columns, so this picture is 80 wide and 48 high, as the checks on the
  // output expect.
  cv::Mat src(48, 80, CV_8UC3, cv::Scalar(1, 2, 3));
  std::vector<uchar> png;
  cv::imencode(".png", src, png);
  httplib::MultipartFormDataItems items = {{"image", std::string(png.begin(), png.end()), "ref.png", "image/png"}};
  auto up = http_->Post("/upload/image", items);
  ASSERT_TRUE(up);
  Json wf = parse_json(R"({"1": {"class_type": "LoadImage", "inputs": {"image": "ref.png"}},
      "2": {"class_type": "PreviewImage", "inputs": {"images": ["1", 0]}}})");
  const std::string id = submit(wf, "")["prompt_id"].get<std::string>();
  ASSERT_TRUE(engine_->wait_idle(5s));
  Json img = get_json("/history/" + id)[id]["outputs"]["2"]["images"][0];
  // PreviewImage writes to the temp folder, so the file is looked up there and not in the output
  // folder.
  EXPECT_EQ(img["type"], "temp");
  cv::Mat out = cv::imread((engine_->temp_dir() / img["filename"].get<std::string>()).string());
  EXPECT_EQ(out.cols, 80);
  EXPECT_EQ(out.rows, 48);

  // Strict files: a missing image fails validation.
  engine_->set_strict_files(true);
  wf["1"]["inputs"]["image"] = "absent.png";
  Json body = Json::object();
  body["prompt"] = wf;
  auto r = post("/prompt", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A missing picture is reported by the node's own check, hence a different error type from the
  // "value_not_in_list" given for an unknown model file.
  EXPECT_EQ(parse_json(r->body)["node_errors"]["1"]["errors"][0]["type"], "custom_validation_failed");
}

TEST_F(FakeEngineTest, VideoWorkflowMakesAnH264ClipOfTheRequestedShape) {
  // The clip length is computed inside the workflow: "a*b+1" with a = 2 and b = 4 gives 9 frames,
  // the number counted at the end. A wrong result from the math node would change the length of
  // the clip.
  Json wf = parse_json(R"({
    "1": {"class_type": "INTConstant", "inputs": {"value": 2}},
    "2": {"class_type": "INTConstant", "inputs": {"value": 4}},
    "3": {"class_type": "SimpleMath+", "inputs": {"value": "a*b+1", "a": ["1", 0], "b": ["2", 0]}},
    "4": {"class_type": "EmptyLTXVLatentVideo", "inputs": {"width": 160, "height": 96, "length": ["3", 0], "batch_size": 1}},
    "5": {"class_type": "VAELoader", "inputs": {"vae_name": "wan_2.1_vae.safetensors"}},
    "6": {"class_type": "VAEDecode", "inputs": {"samples": ["4", 0], "vae": ["5", 0]}},
    "7": {"class_type": "VHS_VideoCombine", "inputs": {"images": ["6", 0], "frame_rate": 12, "loop_count": 0,
          "filename_prefix": "clips/shot", "format": "video/h264-mp4", "pingpong": false, "save_output": true}}})");
  const std::string id = submit(wf, "")["prompt_id"].get<std::string>();
  ASSERT_TRUE(engine_->wait_idle(30s));
  Json h = get_json("/history/" + id)[id];
  ASSERT_EQ(h["status"]["status_str"], "success") << h.dump();
  Json gif = h["outputs"]["7"]["gifs"][0];
  // The prefix "clips/shot" is split into subfolder and name. Unlike pictures, which end in
  // "_00001_.png", the video name has no underscore behind the number.
  EXPECT_EQ(gif["filename"], "shot_00001.mp4");
  EXPECT_EQ(gif["subfolder"], "clips");
  EXPECT_EQ(gif["type"], "output");
  cv::VideoCapture cap((engine_->output_dir() / "clips" / "shot_00001.mp4").string());
  ASSERT_TRUE(cap.isOpened());
  EXPECT_EQ(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH)), 160);
  EXPECT_EQ(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT)), 96);
  // Counts the frames by decoding them one by one, and so does not rely on a frame count stored in
  // the container.
  int frames = 0;
  cv::Mat f;
  while (cap.read(f)) ++frames;
  EXPECT_EQ(frames, 9);
}

// ComfyUI's own H3 nodes by default, as nodes_minimax_h3.py defines them, and the vendor
// pack's behind the switch.
TEST_F(FakeEngineTest, H3NodesOfComfyUIAndOfTheVendorPack) {
  Json ref = get_json("/object_info/MiniMaxH3ReferenceToVideo")["MiniMaxH3ReferenceToVideo"];
  EXPECT_EQ(ref["input_order"]["required"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"clip", "vae", "audio_vae", "prompt", "width", "height", "length", "ref_image_size"}));
  EXPECT_EQ(ref["input_order"]["optional"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"ref_images", "ref_videos", "ref_video_audios", "ref_audios"}));
  // An autogrow input is declared once with a template and used under numbered names: the input
  // name, a dot, the prefix and an index, as in "ref_images.ref_image_0" in the workflow below.
  const Json& grow = ref["input"]["optional"]["ref_images"];
  EXPECT_EQ(grow[0], "COMFY_AUTOGROW_V3");
  EXPECT_EQ(grow[1]["template"]["prefix"], "ref_image_");
  EXPECT_EQ(grow[1]["template"]["max"], 9);
  EXPECT_EQ(ref["input"]["required"]["length"][1]["step"], 17);
  EXPECT_EQ(ref["input"]["required"]["width"][1]["step"], 32);
  EXPECT_EQ(ref["output"], Json::array({"CONDITIONING", "LATENT"}));
  EXPECT_EQ(ref["python_module"], "comfy_extras.nodes_minimax_h3");
  Json i2v = get_json("/object_info/MiniMaxH3ImageToVideo")["MiniMaxH3ImageToVideo"];
  EXPECT_EQ(i2v["input_order"]["optional"], Json::array({"first_frame", "last_frame"}));
  EXPECT_EQ(i2v["output_name"], Json::array({"positive", "LATENT"}));
  for (const char* cls : {"EmptyMiniMaxH3LatentAV", "MiniMaxH3SigmaShift", "LTXVSeparateAVLatent", "VAEDecodeAudio"})
    EXPECT_TRUE(get_json(std::string("/object_info/") + cls).contains(cls)) << cls;
  const Json types = get_json("/object_info/CLIPLoader")["CLIPLoader"]["input"]["required"]["type"][0];
  EXPECT_NE(std::find(types.begin(), types.end(), "minimax"), types.end());

  // A reference clip with sound: the autogrow inputs are checked by their template's type.
  Json wf = parse_json(R"({
    "1": {"class_type": "UNETLoader", "inputs": {"unet_name": "h3.safetensors", "weight_dtype": "default"}},
    "2": {"class_type": "CLIPLoader", "inputs": {"clip_name": "te.safetensors", "type": "minimax"}},
    "3": {"class_type": "VAELoader", "inputs": {"vae_name": "video.safetensors"}},
    "4": {"class_type": "VAELoader", "inputs": {"vae_name": "audio.safetensors"}},
    "5": {"class_type": "LoadImage", "inputs": {"image": "a.png"}},
    "6": {"class_type": "MiniMaxH3ReferenceToVideo", "inputs": {"clip": ["2", 0], "vae": ["3", 0], "audio_vae": ["4", 0],
          "prompt": "p", "width": 160, "height": 96, "length": 30, "ref_image_size": "match",
          "ref_images.ref_image_0": ["5", 0]}},
    "7": {"class_type": "MiniMaxH3SigmaShift", "inputs": {"model": ["1", 0], "shift_video": 12.0, "shift_audio": 3.0}},
    "8": {"class_type": "ConditioningZeroOut", "inputs": {"conditioning": ["6", 0]}},
    "9": {"class_type": "CFGGuider", "inputs": {"model": ["7", 0], "positive": ["6", 0], "negative": ["8", 0], "cfg": 1.0}},
    "10": {"class_type": "RandomNoise", "inputs": {"noise_seed": 1}},
    "11": {"class_type": "KSamplerSelect", "inputs": {"sampler_name": "euler"}},
    "12": {"class_type": "BasicScheduler", "inputs": {"model": ["7", 0], "scheduler": "simple", "steps": 2, "denoise": 1.0}},
    "13": {"class_type": "SamplerCustomAdvanced", "inputs": {"noise": ["10", 0], "guider": ["9", 0], "sampler": ["11", 0],
           "sigmas": ["12", 0], "latent_image": ["6", 1]}},
    "14": {"class_type": "LTXVSeparateAVLatent", "inputs": {"av_latent": ["13", 0]}},
    "15": {"class_type": "VAEDecode", "inputs": {"samples": ["14", 0], "vae": ["3", 0]}},
    "16": {"class_type": "VAEDecodeAudio", "inputs": {"samples": ["14", 1], "vae": ["4", 0]}},
    "17": {"class_type": "CreateVideo", "inputs": {"images": ["15", 0], "audio": ["16", 0], "fps": 24}},
    "18": {"class_type": "SaveVideo", "inputs": {"video": ["17", 0], "filename_prefix": "video/h3", "format": "auto",
           "codec": "auto"}}})");
  const std::string id = submit(wf, "")["prompt_id"].get<std::string>();
  ASSERT_TRUE(engine_->wait_idle(30s));
  Json h = get_json("/history/" + id)[id];
  ASSERT_EQ(h["status"]["status_str"], "success") << h.dump();
  const fs::path clip = engine_->output_dir() / "video" / h["outputs"]["18"]["images"][0]["filename"].get<std::string>();
  // With -count_frames ffprobe decodes the streams and reports the frames it really read. It
  // prints that number as a string, hence the comparison with "39" in quotes.
  const auto probe = orvane::platform::run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                            "stream=codec_type,width,height,nb_read_frames", "-of", "json", clip.string()},
                                           std::chrono::seconds(30), false);
  std::vector<std::string> kinds;
  const Json streams = parse_json(probe.output)["streams"];
  for (const auto& st : streams) {
    kinds.push_back(st["codec_type"]);
    if (st["codec_type"] == "video") {
      EXPECT_EQ(st["width"], 160);
      EXPECT_EQ(st["height"], 96);
      // For k = 1 the rule gives 22, which is below the requested 30; k = 2 gives 39, the next
      // length allowed.
      EXPECT_EQ(st["nb_read_frames"], "39");  // 30 frames snapped up to 17k+5
    }
  }
  // Sorted so that the check does not depend on which stream comes first in the file.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"audio", "video"}));

  // Wrongly typed, out of range and vendor-style inputs.
  struct Bad {
    const char* input;
    Json value;
    const char* type;
  };
  // The first puts a VAE output where the template wants an image, the second uses null to mean
  // that the input is removed, and the third lies below the smallest length.
  const std::vector<Bad> bad = {{"ref_images.ref_image_0", Json::array({"3", 0}), "return_type_mismatch"},
                                {"audio_vae", nullptr, "required_input_missing"},
                                {"length", 3, "value_smaller_than_min"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.input);
    // Each case starts from a fresh copy of the good workflow, so errors do not pile up and
    // errors[0] belongs to the input under test.
    Json w = wf;
    if (b.value.is_null()) w["6"]["inputs"].erase(b.input);
    else w["6"]["inputs"][b.input] = b.value;
    auto r = post("/prompt", Json{{"prompt", w}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(parse_json(r->body)["node_errors"]["6"]["errors"][0]["type"], b.type) << r->body;
  }
  // The three-output form the older workflows wire: the latent link points past the outputs.
  Json three = wf;
  // The node declares two outputs, CONDITIONING and LATENT, so index 2 is one past the last.
  three["13"]["inputs"]["latent_image"] = Json::array({"6", 2});
  auto r = post("/prompt", Json{{"prompt", three}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // The vendor pack's form behind the switch, as a script sets it.
  engine_->load_script(Json{{"h3_nodes", "vendor"}});
  i2v = get_json("/object_info/MiniMaxH3ImageToVideo")["MiniMaxH3ImageToVideo"];
  EXPECT_TRUE(i2v["input"]["optional"].contains("start_image"));
  EXPECT_EQ(i2v["output"].size(), 3u);
  // This node belongs to ComfyUI's own set only. Its absence from the whole catalogue shows that
  // the switch replaces the set and does not merely add the other form.
  EXPECT_FALSE(get_json("/object_info").contains("MiniMaxH3SigmaShift"));
  engine_->load_script(Json{{"h3_nodes", "comfyui"}});
  EXPECT_TRUE(get_json("/object_info/MiniMaxH3ImageToVideo")["MiniMaxH3ImageToVideo"]["input"]["optional"].contains("first_frame"));
  EXPECT_THROW(engine_->load_script(Json{{"h3_nodes", "other"}}), std::exception);
}

TEST_F(FakeEngineTest, ConcurrentClientsEachGetTheirOwnRunMessages) {
  // The delay makes it likely that both prompts are in the engine together, one running while the
  // other waits. They differ in text and seed, so neither can be answered from the other's cache.
  fake::NodeScript slow;
  slow.delay = 100ms;
  engine_->set_node_script("3", slow);
  WsClient a(engine_->port(), "client-a");
  WsClient b(engine_->port(), "client-b");
  a.next();
  b.next();
  // Each string is written by one thread and read only after both joins.
  std::string ida, idb;
  std::thread ta([&] { ida = submit(llm_workflow("from a", 1), "client-a")["prompt_id"].get<std::string>(); });
  std::thread tb([&] { idb = submit(llm_workflow("from b", 2), "client-b")["prompt_id"].get<std::string>(); });
  ta.join();
  tb.join();
  // The clients are waited for one after the other. Whatever b receives meanwhile is kept in its
  // own queue by its reader thread, so nothing is lost.
  auto ma = a.run_of(ida);
  auto mb = b.run_of(idb);
  // Status messages go to all sockets and name no prompt, so they are skipped. Any other message
  // must carry the client's own id, and exactly one start may be among them.
  auto check = [](const std::vector<Json>& msgs, const std::string& own) {
    int starts = 0;
    for (auto& m : msgs) {
      if (m["type"] == "status") continue;
      EXPECT_EQ(m["data"]["prompt_id"], own) << m.dump();
      if (m["type"] == "execution_start") ++starts;
    }
    EXPECT_EQ(starts, 1);
  };
  check(ma, ida);
  check(mb, idb);
  EXPECT_EQ(engine_->websocket_count(), 2);
}

TEST_F(FakeEngineTest, FirstFeatureFlagsMessageIsAnswered) {
  // Only the first message is taken as the client's flags.
  WsClient ws(engine_->port(), "ff",
              {R"({"type": "feature_flags", "data": {"supports_preview_metadata": true}})",
               R"({"type": "feature_flags", "data": {}})"});
  EXPECT_EQ(ws.next()["type"], "status");
  Json m = ws.next();
  EXPECT_EQ(m["type"], "feature_flags");
  EXPECT_EQ(m["data"]["supports_preview_metadata"], true);
  EXPECT_TRUE(m["data"]["max_upload_size"].is_number_float());
  // Both texts were sent before reading began, so a short silence after the first answer shows
  // that the second got none.
  EXPECT_TRUE(ws.next(200ms).is_null());
}

TEST_F(FakeEngineTest, WebSocketFaultsRefusalDropsAndSilence) {
  engine_->set_refuse_websockets(true);
  // The refusal ends the handshake inside the constructor, so no object comes into being and no
  // reader thread is left behind.
  EXPECT_ANY_THROW(WsClient(engine_->port(), "refused"));
  engine_->set_refuse_websockets(false);
  EXPECT_EQ(engine_->requests_to("/ws").back().status, 403);
  // Only /ws (and /api/ws) upgrades.
  EXPECT_ANY_THROW(WsClient(engine_->port(), "wrong", {}, "/prompt"));
  EXPECT_EQ(engine_->requests_to("/prompt").back().status, 404);
  {
    // The inner block ends the connection before the next step, since the client closes its socket
    // when it goes out of scope.
    WsClient api(engine_->port(), "api", {}, "/api/ws");
    EXPECT_EQ(api.next()["data"]["sid"], "api");
  }

  {
    WsClient ws(engine_->port(), "drop");
    ws.next();
    // Makes sure that the engine knows this client before the drop, so that the drop cannot come
    // too early for it.
    ASSERT_TRUE(engine_->wait_websocket("drop", 2s));
    engine_->drop_websockets();
    EXPECT_TRUE(ws.closed());
  }
  {
    fake::NodeScript drop;
    // Cuts the socket from within the run, when node 3 is reached, unlike the direct drop above,
    // which happens while the engine is idle.
    drop.drop_ws = true;
    engine_->set_node_script("3", drop);
    WsClient ws(engine_->port(), "mid");
    ws.next();
    const std::string id = submit(llm_workflow("d"), "mid")["prompt_id"].get<std::string>();
    EXPECT_TRUE(ws.closed());
    ASSERT_TRUE(engine_->wait_idle(5s));
    EXPECT_EQ(get_json("/history/" + id)[id]["status"]["status_str"], "success");  // the run went on
    engine_->clear_node_scripts();
  }
  {
    // Set before the client connects, yet the greeting still arrives, so next() below takes a
    // message and not a timeout.
    engine_->set_silent(true);
    WsClient ws(engine_->port(), "quiet");
    ws.next();
    const std::string id = submit(llm_workflow("s"), "quiet")["prompt_id"].get<std::string>();
    ASSERT_TRUE(engine_->wait_idle(5s));
    // Only the queued status, nothing of the run itself.
    Json m;
    while (!(m = ws.next(300ms)).is_null()) EXPECT_EQ(m["type"], "status");
    EXPECT_TRUE(get_json("/history/" + id).contains(id));
    engine_->set_silent(false);
  }
}

TEST_F(FakeEngineTest, ReconnectingOwnerLearnsTheRunningNode) {
  fake::NodeScript slow;
  // Node 3 must still be running once the first socket has been dropped, the drop noticed and a
  // second connection made. A much shorter delay would let the run end before the new socket is
  // there.
  slow.delay = 600ms;
  engine_->set_node_script("3", slow);
  std::string id;
  {
    WsClient ws(engine_->port(), "owner");
    ws.next();
    id = submit(llm_workflow("r"), "owner")["prompt_id"].get<std::string>();
    ws.until([](const Json& m) { return m["type"] == "executing" && m["data"]["node"] == "3"; });
    engine_->drop_websockets();
    EXPECT_TRUE(ws.closed());
  }
  WsClient again(engine_->port(), "owner");
  EXPECT_EQ(again.next()["data"]["sid"], "owner");
  // This extra message is sent to the owner on connecting, right after the greeting. It names the
  // node in progress, so a client that lost its socket can take up the display again.
  Json m = again.next();
  EXPECT_EQ(m["type"], "executing");
  EXPECT_EQ(m["data"]["node"], "3");
  EXPECT_FALSE(m["data"].contains("prompt_id"));
  auto rest = again.run_of(id);  // the rest of the run reaches the new socket
  EXPECT_EQ(run_types(rest).back(), "executing:null");
}

TEST_F(FakeEngineTest, OfflineClosesThePortUntilOnlineAgain) {
  WsClient ws(engine_->port(), "off");
  ws.next();
  engine_->go_offline();
  EXPECT_TRUE(ws.closed());
  // Made while the engine is offline and used again once it is back, so the test also requires
  // that the port stays the same.
  httplib::Client c("127.0.0.1", engine_->port());
  c.set_connection_timeout(1, 0);
  // The result converts to false when no answer came at all, which is not the same as an answer
  // with an error status.
  EXPECT_FALSE(c.Get("/queue"));
  engine_->go_online();
  auto r = c.Get("/queue");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(FakeEngineTest, ScriptedHttpFaultsAndTheRequestRecord) {
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/system_stats";
  f.status = 503;
  f.body = "busy";
  engine_->add_http_fault(f);
  auto r = http_->Get("/system_stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  // The same route under the /api prefix, now answered normally: the fault applied to one request
  // only.
  r = http_->Get("/api/system_stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  fake::HttpFault slow;
  slow.path = "/queue";
  // Status 0 leaves the answer itself alone, so this fault only holds it back for 1.5 s.
  slow.status = 0;
  slow.delay = 1500ms;
  engine_->add_http_fault(slow);
  httplib::Client c("127.0.0.1", engine_->port());
  // The arguments are seconds and microseconds, so the client waits 0.3 s, far less than the delay
  // of 1.5 s.
  c.set_read_timeout(0, 300000);
  EXPECT_FALSE(c.Get("/queue"));  // the client gives up before the answer

  // Requests are looked up by the path without the /api prefix, so both forms are found together;
  // the target keeps what the client really sent.
  auto recs = engine_->requests_to("/system_stats");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].status, 503);
  EXPECT_EQ(recs[1].status, 200);
  EXPECT_EQ(recs[1].target, "/api/system_stats");
  post("/free", Json{{"free_memory", true}});
  EXPECT_EQ(engine_->requests_to("/free").back().json()["free_memory"], true);

  // A fault may pick requests by their body.
  fake::HttpFault picky;
  picky.method = "POST";
  picky.path = "/free";
  picky.status = 503;
  picky.body_contains = "unload_models";
  engine_->add_http_fault(picky);
  r = post("/free", Json{{"free_memory", true}});
  ASSERT_TRUE(r);
  // A request that does not match leaves the fault in place, and it then strikes the next one,
  // whose body holds the wanted word.
  EXPECT_EQ(r->status, 200);
  r = post("/free", Json{{"unload_models", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

TEST_F(FakeEngineTest, SystemStatsAndNodeCatalogue) {
  fake::Device cpu;
  cpu.name = "cpu";
  cpu.type = "cpu";
  // A device without an index must appear as null in the answer, not as a missing key or a zero.
  cpu.index = std::nullopt;
  fake::Device card;
  card.name = "cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync";
  card.vram_total = 34190917632;
  card.vram_free = 1000;
  engine_->set_devices({card, cpu});
  Json s = get_json("/system_stats");
  ASSERT_EQ(s["devices"].size(), 2u);
  EXPECT_EQ(s["devices"][0]["name"], card.name);
  EXPECT_EQ(s["devices"][0]["vram_total"], 34190917632);
  EXPECT_EQ(s["devices"][0]["vram_free"], 1000);
  EXPECT_TRUE(s["devices"][1]["index"].is_null());
  EXPECT_TRUE(s["system"]["ram_total"].is_number_integer());

  Json all = get_json("/object_info");
  for (const char* cls :
       {"KSampler", "KSamplerAdvanced", "KSamplerSelect", "SamplerCustom", "SamplerCustomAdvanced", "CFGGuider",
        "BasicScheduler", "RandomNoise", "CLIPTextEncode", "CLIPTextEncodeControlnet", "T5TextEncode",
        "ConditioningZeroOut", "ReferenceLatent", "LoadImage", "VHS_LoadImage", "SaveImage", "SaveImageWebsocket",
        "EmptyLatentImage", "EmptySD3LatentImage", "EmptyFlux2LatentImage", "EmptyHunyuanLatentVideo",
        "EmptyMochiLatentVideo", "EmptyLTXVLatentVideo", "LTXVEmptyLatentAudio", "LTXVConditioning",
        "LTXVImgToVideoInplaceKJ", "WanImageToVideo", "WanFunControlToVideo", "WanAnimateToVideo",
        "WanVideoImageResizeToClosest", "MiniMaxH3ImageToVideo", "MiniMaxH3ReferenceToVideo", "UNETLoader",
        "LoraLoaderModelOnly", "NunchakuQwenImageDiTLoader", "VHS_VideoCombine", "SimpleMath+", "INTConstant",
        "easy int", "llama_cpp_model_loader", "llama_cpp_parameters", "llama_cpp_instruct_adv", "ShowText|pysssss"}) {
    ASSERT_TRUE(all.contains(cls)) << cls;
    const Json& d = all[cls];
    EXPECT_EQ(d["name"], cls);
    EXPECT_TRUE(d["input"]["required"].is_object()) << cls;
    // Clients walk these arrays in parallel, by output index, so their lengths have to agree.
    EXPECT_EQ(d["output"].size(), d["output_name"].size()) << cls;
    EXPECT_EQ(d["output"].size(), d["output_is_list"].size()) << cls;
    // Counts the names listed in the order and the inputs declared, each over all groups. A
    // difference would mean that an input was added to one of the two places only.
    size_t n = 0;
    for (auto& [g, names] : d["input_order"].items()) n += names.size();
    size_t m = 0;
    for (auto& [g, ins] : d["input"].items()) m += ins.size();
    EXPECT_EQ(n, m) << cls;
  }
  // The language-model nodes of either generation of the llama-cpp pack.
  auto instruct_order = [&] {
    // Asks the engine afresh on each call, so the same helper shows the list before and after the
    // pack is switched.
    Json instruct = get_json("/object_info/llama_cpp_instruct_adv")["llama_cpp_instruct_adv"];
    return instruct["input_order"]["required"].get<std::vector<std::string>>();
  };
  EXPECT_EQ(instruct_order(), (std::vector<std::string>{"llama_model", "preset_prompt", "custom_prompt", "system_prompt",
                                                        "inference_mode", "max_frames", "max_size", "seed", "force_offload",
                                                        "save_states"}));
  engine_->set_llama_pack(fake::LlamaPack::November2025);
  EXPECT_EQ(instruct_order(), (std::vector<std::string>{"llmamodel", "parameters", "preset_prompt", "custom_prompt",
                                                        "system_prompt", "video_input", "max_frames", "video_size",
                                                        "seed"}));
  EXPECT_EQ(get_json("/object_info/llama_cpp_parameters")["llama_cpp_parameters"]["input"]["required"]["max_tokens"][1]["max"],
            4096);
  engine_->set_llama_pack(fake::LlamaPack::Current);
  // An unknown class is answered with 200 and an empty object, not with 404; get_json would
  // otherwise record a failure.
  EXPECT_EQ(get_json("/object_info/NoSuchNode"), Json::object());
  // The name holds a vertical bar, sent as %7C in the path, and the engine must decode it before
  // the lookup.
  EXPECT_TRUE(get_json("/object_info/ShowText%7Cpysssss").contains("ShowText|pysssss"));

  // Loader choices: the scripted list plus files in models/<kind>.
  engine_->set_model_files("diffusion_models", {"a-fp4.safetensors"});
  fs::create_directories(engine_->root() / "models" / "diffusion_models" / "h3");
  // An empty file is enough, since the list goes by names. The one in a subfolder appears with its
  // path relative to the kind's folder, as "h3/b-ref2va.safetensors", behind the scripted name.
  orvane::write_file(engine_->root() / "models" / "diffusion_models" / "h3" / "b-ref2va.safetensors", "");
  Json names = get_json("/object_info/NunchakuQwenImageDiTLoader")["NunchakuQwenImageDiTLoader"]["input"]["required"]["model_name"][0];
  EXPECT_EQ(names, Json::array({"a-fp4.safetensors", "h3/b-ref2va.safetensors"}));
  Json loaded = get_json("/object_info/LoadImage")["LoadImage"]["input"]["required"]["image"];
  EXPECT_TRUE(loaded[0].is_array());
  EXPECT_EQ(loaded[1]["image_upload"], true);
}

TEST_F(FakeEngineTest, LanguageModelAnswersFollowTheScript) {
  engine_->set_llm_answer("fixed");
  engine_->push_llm_answers({"q1", "q2"});
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // Prompt and seed differ on each turn. An identical workflow would be answered from the cache
    // and would not take the next answer.
    const std::string id = submit(llm_workflow("p" + std::to_string(i), i), "")["prompt_id"].get<std::string>();
    ASSERT_TRUE(engine_->wait_idle(5s));
    got.push_back(get_json("/history/" + id)[id]["outputs"]["4"]["text"][0].get<std::string>());
  }
  // Queued answers are used first, in order, and the fixed one serves once they have run out.
  EXPECT_EQ(got, (std::vector<std::string>{"q1", "q2", "fixed"}));
  // The fixed answer is still set at this point, so the result below shows that a responder goes
  // before it.
  engine_->set_llm_responder([](const fake::LlmCall& c) { return "echo:" + c.custom_prompt; });
  const std::string id = submit(llm_workflow("hello"), "")["prompt_id"].get<std::string>();
  ASSERT_TRUE(engine_->wait_idle(5s));
  EXPECT_EQ(get_json("/history/" + id)[id]["outputs"]["4"]["text"][0], "echo:hello");
}

// Rules pick the answer by the prompt's words before the queue; a counted rule runs out.
TEST_F(FakeEngineTest, LanguageModelRulesAnswerByPromptText) {
  engine_->load_script(parse_json(R"({"llm_answers": ["queued"], "llm_rules": [
      {"contains": ["大纲", "项目设定"], "answer": {"acts": []}, "times": 1},
      {"contains": "剧本", "answer": "script answer"}]})"));
  std::vector<std::string> got;
  for (const char* prompt : {"请创作大纲。项目设定：x", "请创作大纲。项目设定：y", "写剧本", "其他"}) {
    const std::string id = submit(llm_workflow(prompt), "")["prompt_id"].get<std::string>();
    ASSERT_TRUE(engine_->wait_idle(5s));
    got.push_back(get_json("/history/" + id)[id]["outputs"]["4"]["text"][0].get<std::string>());
  }
  // The first prompt meets the counted rule, whose object is sent as its JSON text. The second has
  // the same words, but that rule is used up, so it takes the queued answer. The third meets the
  // second rule. The fourth meets none and the queue is empty, so the default text remains.
  EXPECT_EQ(got, (std::vector<std::string>{"{\"acts\":[]}", "queued", "script answer", "fake answer"}));
}

TEST_F(FakeEngineTest, ScriptFileSetsTheSameBehaviour) {
  engine_->load_script(parse_json(R"({"llm_answer": "from script",
      "nodes": {"llama_cpp_instruct_adv": {"error_type": "ValueError", "error_message": "bad"}},
      "devices": [{"name": "cuda:0 NVIDIA GeForce RTX 3060 : cudaMallocAsync", "vram_total": 12, "vram_free": 6}],
      "http_faults": [{"path": "/object_info/KSampler", "status": 500, "body": "boom"}]})"));
  EXPECT_EQ(get_json("/system_stats")["devices"][0]["vram_total"], 12);
  auto r = http_->Get("/object_info/KSampler");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  const std::string id = submit(llm_workflow("x"), "")["prompt_id"].get<std::string>();
  ASSERT_TRUE(engine_->wait_idle(5s));
  Json h = get_json("/history/" + id)[id];
  EXPECT_EQ(h["status"]["status_str"], "error");
  // The last lifecycle message is a pair, and its data at index 1 carries the exception type set
  // in the script.
  EXPECT_EQ(h["status"]["messages"].back()[1]["exception_type"], "ValueError");

  // The llama-cpp pack generation: today's workflow is refused by the older nodes.
  engine_->load_script(parse_json(R"({"llama_pack": "2025-11"})"));
  EXPECT_TRUE(get_json("/object_info/llama_cpp_model_loader")["llama_cpp_model_loader"]["input"]["required"].contains(
      "mmproj_model"));
  Json body = Json::object();
  body["prompt"] = llm_workflow("x");
  auto refused = post("/prompt", body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // The older node calls its model input "llmamodel" while this workflow sends "llama_model". The
  // input counts as missing, and the details give the name that the node wants.
  EXPECT_EQ(parse_json(refused->body)["node_errors"]["3"]["errors"][0]["details"], "llmamodel") << refused->body;
  EXPECT_THROW(engine_->load_script(parse_json(R"({"llama_pack": "2024"})")), orvane::ValueError);
}

// A client's prompt_id is taken as the engine checks it: a string that a UUID's text form gives
// back unchanged; absent or null the engine makes one. Anything else is refused before the
// workflow is looked at, and the refusal still uses up a queue number.
TEST_F(FakeEngineTest, PromptIdIsTakenOnlyInTheCanonicalUuidForm) {
  const std::string canonical = "3f0c6f6e-1f7e-4c55-9d0b-2a6f0e1f9b41";
  struct Case {
    const char* name;
    std::optional<Json> id;  // none: the key is left out
    bool accepted;
  };
  // Accepted and refused ids share one engine, and the last case is accepted. That lets the final
  // check on the queue number cover the refusals before it.
  const std::vector<Case> cases = {
      {"canonical", Json(canonical), true},
      {"any 32 digits, not a version 4", Json("00000000-0000-0000-0000-000000000000"), true},
      {"left out", std::nullopt, true},
      {"null", Json(nullptr), true},
      {"upper case", Json("3F0C6F6E-1F7E-4C55-9D0B-2A6F0E1F9B41"), false},
      {"without dashes", Json("3f0c6f6e1f7e4c559d0b2a6f0e1f9b41"), false},
      {"in braces", Json("{" + canonical + "}"), false},
      {"as a URN", Json("urn:uuid:" + canonical), false},
      {"with a blank", Json(canonical + " "), false},
      {"empty", Json(""), false},
      {"a number", Json(7), false},
      {"not hexadecimal", Json("3f0c6f6e-1f7e-4c55-9d0b-2a6f0e1f9b4g"), false},
      {"canonical, after the refusals", Json("8d2e4a10-77b1-4c0e-a1f3-5b6c7d8e9f00"), true},
  };
  // The same workflow for all cases: later runs can use the cache, yet each still gets its own
  // history entry under its own id.
  const Json wf = image_workflow(64, 48, 1);
  int64_t last_number = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::object();
    body["prompt"] = wf;
    if (c.id) body["prompt_id"] = *c.id;
    auto r = post("/prompt", body);
    ASSERT_TRUE(r);
    const Json answer = parse_json(r->body);
    if (!c.accepted) {
      EXPECT_EQ(r->status, 400);
      const Json& e = answer["error"];
      EXPECT_EQ(e["type"], "invalid_prompt_id");
      EXPECT_EQ(e["message"], "prompt_id must be a valid UUID");
      EXPECT_EQ(e["details"],
                "prompt_id must be a UUID string in canonical lowercase hyphenated form; omit it to let the server "
                "generate one");
      EXPECT_EQ(e["extra_info"], Json::object());
      EXPECT_EQ(answer["node_errors"], Json::object());
      continue;
    }
    EXPECT_EQ(r->status, 200) << r->body;
    const std::string id = answer["prompt_id"].get<std::string>();
    // Only an id sent as a string must come back unchanged. With the key absent or null there is
    // nothing to compare, and the form checks below cover the id that the engine made.
    if (c.id && c.id->is_string()) {
      EXPECT_EQ(id, c.id->get<std::string>());
    }
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, orvane::utf8::lower(id));
    // every request in between took a number, the refused ones too
    const int64_t number = answer["number"].get<int64_t>();
    if (last_number >= 0) {
      EXPECT_GT(number, last_number);
    }
    last_number = number;
    ASSERT_TRUE(engine_->wait_idle(30s));
    EXPECT_TRUE(get_json("/history/" + id).contains(id));
  }
  // The numbers count every request: the last one follows all the others.
  EXPECT_EQ(last_number, static_cast<int64_t>(cases.size()) - 1);

  // The id is looked at before the workflow, after the body is known to hold one.
  Json bad = Json::object();
  // This body is wrong twice, in its id and in its node class, so the reported error tells which
  // check runs first. With the prompt removed, its absence is reported ahead of the bad id.
  bad["prompt"] = Json::parse(R"({"1": {"class_type": "NoSuchNode", "inputs": {}}})");
  bad["prompt_id"] = "nope";
  auto r = post("/prompt", bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(parse_json(r->body)["error"]["type"], "invalid_prompt_id");
  bad.erase("prompt");
  r = post("/prompt", bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(parse_json(r->body)["error"]["type"], "no_prompt");
}

// What a cut leaves a client: a reset, a close without a byte, or the head and half the body;
// with `before` the prompt was never queued, otherwise the engine ran it.
TEST_F(FakeEngineTest, CutAnswersEndTheConnectionBeforeOrAfterThePromptIsQueued) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  struct Case {
    const char* name;
    fake::Cut cut;
    bool before;
  };
  const Case cases[] = {
      {"reset before", fake::Cut::Reset, true},  {"reset after", fake::Cut::Reset, false},
      {"closed before", fake::Cut::Close, true}, {"closed after", fake::Cut::Close, false},
      {"half after", fake::Cut::Half, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh in each round, because the prompts of earlier rounds that did run stay in the
    // history.
    const size_t held = get_json("/history").size();
    fake::HttpFault f;
    f.method = "POST";
    f.path = "/prompt";
    // Status 0 keeps the normal answer, so only the cut changes what the client sees.
    f.status = 0;
    f.cut = c.cut;
    f.before = c.before;
    engine_->add_http_fault(f);

    Json body = Json::object();
    body["prompt"] = image_workflow(64, 48, 1);
    const std::string text = orvane::dumps(body);
    net::io_context ioc;
    // A raw socket shows the exact bytes and the exact error at the end of the connection, while
    // the HTTP client reports only that the request failed.
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(engine_->port())));
    // The request is put together as a temporary string, which lives until this blocking write has
    // returned. Content-Length counts the bytes of the body text, so the engine knows when the
    // request is complete.
    net::write(sock, net::buffer("POST /prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text));
    std::string got;
    boost::system::error_code ec;
    char buf[4096];
    // Reads until a call brings no bytes and an error. The error that ended the stream stays in
    // ec, where the checks below tell a reset from an orderly close.
    for (size_t n; (n = sock.read_some(net::buffer(buf), ec)) > 0 || !ec;) got.append(buf, n);
    if (c.cut == fake::Cut::Reset) {
      EXPECT_EQ(ec, net::error::connection_reset);
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(ec, net::error::eof);
    }
    if (c.cut == fake::Cut::Close) {
      EXPECT_EQ(got, "");
    }
    if (c.cut == fake::Cut::Half) {
      const size_t head = got.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos) << got;
      const size_t at = got.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << got;
      // 16 is the length of "Content-Length: ", so the number starts right behind it.
      const size_t length = std::stoul(got.substr(at + 16));
      // What follows the blank line is the body, and the 4 skips that line's characters. The
      // expected part is half, rounded up: a length of 101 leaves 101 - 50 = 51 bytes.
      EXPECT_EQ(got.size() - head - 4, length - length / 2);
      // rfind with position 0 can match only at the very start, so this checks that the answer
      // begins with the status line of a success.
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    }
    ASSERT_TRUE(engine_->wait_idle(30s));
    // The history tells what the client cannot know from a lost answer: it stays the same if the
    // cut came before queueing and grows by one if it came after.
    EXPECT_EQ(get_json("/history").size(), held + (c.before ? 0 : 1));
  }
}

TEST_F(FakeEngineTest, MalformedBodiesAreServerErrorsAndUnknownRoutes404) {
  auto r = http_->Post("/prompt", "{not json", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  r = http_->Get("/nothing/here");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = http_->Get("/interrupt");
  ASSERT_TRUE(r);
  // The path exists but takes POST only, hence 405 and not the 404 of an unknown route.
  EXPECT_EQ(r->status, 405);
  r = http_->Post("/interrupt", "garbage", "text/plain");  // unreadable body counts as {}
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Reads four bytes as an unsigned number, highest byte first: 00 00 00 04 gives 4. The cast to
// unsigned char keeps bytes from 0x80 upward from being widened as negative numbers. at() throws
// if the frame is shorter than the field.
uint32_t be32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

// The eight bytes that start every PNG file. The length is given explicitly so that the string
// holds exactly these bytes.
const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);

// Everything a socket has received until it stays quiet.
std::vector<Json> drain(WsClient& ws) {
  std::vector<Json> got;
  // The 300 ms start anew after each message, so the loop ends with the first pause of that
  // length, or at once when the socket is closed and its queue is empty.
  for (Json m; !(m = ws.next(300ms)).is_null();) got.push_back(m);
  return got;
}

TEST_F(FakeEngineTest, PromptWithoutClientIdIsHeardOnlyThroughBroadcasts) {
  WsClient watcher(engine_->port(), "watcher");
  watcher.next();
  // Kinds that go only to the client that submitted the prompt. The interrupt message is not among
  // them, because it is sent to all sockets.
  const std::set<std::string> addressed = {"execution_start", "execution_cached", "executing", "executed",
                                           "execution_success", "execution_error"};
  auto types_of = [](const std::vector<Json>& msgs) {
    std::set<std::string> t;
    for (auto& m : msgs) t.insert(m["type"].get<std::string>());
    return t;
  };

  const std::string id = submit(image_workflow(64, 64, 1), "")["prompt_id"].get<std::string>();
  // Without an owner no end marker reaches the watcher, so the end of the run is taken from the
  // engine itself before the messages are collected.
  ASSERT_TRUE(engine_->wait_idle(5s));
  auto types = types_of(drain(watcher));
  for (const char* t : {"status", "progress", "progress_state"}) EXPECT_TRUE(types.count(t)) << t;
  for (auto& t : addressed) EXPECT_FALSE(types.count(t)) << t;
  ASSERT_GT(watcher.binary_frames(), 0);
  for (auto& b : watcher.binaries()) EXPECT_EQ(be32_at(b, 0), 1u);
  EXPECT_EQ(get_json("/history/" + id)[id]["status"]["status_str"], "success");

  // An interrupt of such a prompt is told to everybody, its end to nobody.
  fake::NodeScript slow;
  slow.delay = 10s;
  slow.progress_steps = 100;
  engine_->set_node_script("KSampler", slow);
  // Another height than in the first run, so the sampler is not taken from the cache and really
  // reaches its slow script.
  submit(image_workflow(64, 96, 1), "");
  watcher.until([](const Json& m) { return m["type"] == "progress"; });
  // No prompt_id in the body, so the interrupt applies to whatever is running.
  auto r = post("/interrupt", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(engine_->wait_idle(5s));
  types = types_of(drain(watcher));
  EXPECT_TRUE(types.count("execution_interrupted"));
  for (auto& t : addressed) EXPECT_FALSE(types.count(t)) << t;
}

TEST_F(FakeEngineTest, PreviewFramesFollowTheAnnouncedFormat) {
  struct Case {
    std::string client;
    bool announce;
    uint32_t type;
  };
  // A client that announces nothing gets frames of type 1; one that announces support for preview
  // metadata gets type 4.
  const std::vector<Case> cases = {{"plain", false, 1}, {"meta", true, 4}};
  int size = 64;
  for (auto& c : cases) {
    std::vector<std::string> hello;
    if (c.announce) hello.push_back(R"({"type": "feature_flags", "data": {"supports_preview_metadata": true}})");
    WsClient ws(engine_->port(), c.client, hello);
    ws.next();
    if (c.announce) {
      // Takes the answer to the announcement off the queue. It also shows that the engine has read
      // the client's flags before the prompt is submitted.
      ASSERT_EQ(ws.next()["type"], "feature_flags");
    }
    size += 32;  // a new prompt each time, so the sampler is not cached
    const std::string id = submit(image_workflow(size, 64, 1), c.client)["prompt_id"].get<std::string>();
    ws.run_of(id);
    auto frames = ws.binaries();
    ASSERT_EQ(frames.size(), 3u) << c.client;  // one per sampler step
    for (auto& b : frames) {
      ASSERT_EQ(be32_at(b, 0), c.type) << c.client;
      if (c.type == 1) {
        // In a type 1 frame the second number tells the picture format, and the picture starts at
        // byte 8.
        EXPECT_EQ(be32_at(b, 4), 2u);  // PNG
        EXPECT_EQ(b.substr(8, 8), kPngMagic);
      } else {
        // In a type 4 frame the second number is the length n of the JSON that follows, so the
        // picture starts at byte 8 + n.
        const uint32_t n = be32_at(b, 4);
        Json meta = parse_json(b.substr(8, n));
        EXPECT_EQ(meta["node_id"], "3");
        EXPECT_EQ(meta["prompt_id"], id);
        EXPECT_EQ(meta["display_node_id"], "3");
        EXPECT_TRUE(meta["parent_node_id"].is_null());
        EXPECT_EQ(meta["real_node_id"], "3");
        EXPECT_EQ(meta["image_type"], "image/png");
        EXPECT_EQ(b.substr(8 + n, 8), kPngMagic);
      }
    }
  }
}

TEST_F(FakeEngineTest, MismatchedOriginIsRefusedLikeABrowserGuard) {
  const std::string self = "127.0.0.1:" + std::to_string(engine_->port());
  struct Case {
    httplib::Headers headers;
    int status;
  };
  // The origin is compared with the address the request was sent to, and as text: "localhost" is
  // refused although it leads to the same machine. A request without an origin, as other programs
  // send it, passes. The Sec-Fetch-Site header can refuse a request by itself.
  const std::vector<Case> cases = {
      {{}, 200},
      {{{"Origin", "http://" + self}}, 200},
      {{{"Origin", "http://127.0.0.1"}}, 200},            // no port on one side: host names only
      {{{"Origin", "http://localhost:" + std::to_string(engine_->port())}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},          // both with ports: the ports count
      {{{"Origin", "https://example.com"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = http_->Get("/queue", cases[i].headers);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, cases[i].status) << i;
  }
  // The same guard on the WebSocket upgrade.
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(engine_->port())});
  // The decorator is applied to the upgrade request that handshake() builds, so it has to be set
  // before that call.
  ws.set_option(boost::beast::websocket::stream_base::decorator(
      [](boost::beast::websocket::request_type& req) { req.set(boost::beast::http::field::origin, "https://example.com"); }));
  EXPECT_ANY_THROW(ws.handshake(self, "/ws?clientId=evil"));
  EXPECT_EQ(engine_->requests_to("/ws").back().status, 403);
  // A refused upgrade must not be counted as an open socket.
  EXPECT_EQ(engine_->websocket_count(), 0);
}

}  // namespace
