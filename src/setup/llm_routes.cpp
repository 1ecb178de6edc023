/*
 * Offers the language model in two ways: a test run reported as server-sent events, and a plain
 * JSON call. The test run works on a detached thread that pushes messages into a shared queue, and
 * the stream body turns the waiting messages into wire text as it is polled. The queue's mutex
 * guards what the two threads share, and shared ownership keeps the queue alive for whichever side
 * lasts longer. The `done` message is what ends the stream, so the worker pushes it last on each
 * path. The JSON call runs the model inside its handler and maps a failure to 503 or 500.
 */
#include "setup/llm_routes.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/json.h"
#include "base/pyfmt.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "web/error_reply.h"
#include "web/route_util.h"
#include "web/sse.h"

namespace orvane::setup {

const std::vector<std::string> LLM_TEST_NODES = {"llama_cpp_model_loader", "llama_cpp_parameters",
                                                 "llama_cpp_instruct_adv", "ShowText|pysssss"};

namespace {

using web::json_reply;
using web::Reply;
using web::Request;

const char* const kTestPrompt =
    "请用中文写一段约 80 字的短剧开篇旁白，主题：一个普通上班族在某天早晨醒来，发现时间倒流了一天。只输出旁白正文，不要任何解释。";
const char* const kTestSystemPrompt = "你是一位资深短剧编剧，擅长用精炼的文字营造悬念。";

// Past this many waiting bytes a reader that stopped reading is dropped.
constexpr size_t kMaxQueuedBytes = 8u << 20;

// The test stream's own queue, shared by the stream and its worker thread.
struct TestQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, bool>> items;  // wire text of one message, is it `done`
  // Sum of the text sizes in `items`, without the "data: " framing; it has to change together with
  // `items` under `mu`.
  size_t bytes = 0;
  bool closed = false;
  bool overflowed = false;
  std::function<void()> wake;

  // Serializes before taking the lock, so a long text does not hold up the reader. A message that
  // cannot be serialized is left out and the stream goes on.
  void push(const Json& message) {
    std::string text;
    try {
      text = dump_stream(message);
    } catch (...) {
      return;
    }
    const bool done = jget(message, "type") == "done";
    std::function<void()> w;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed || overflowed) return;
      // The limit is 8 * 1048576 = 8388608 bytes. With 8388600 waiting, a text of 8 bytes still
      // fits; one of 9 sets `overflowed` and is not queued itself, and later pushes return at the
      // check above.
      if (bytes + text.size() > kMaxQueuedBytes) {
        overflowed = true;
      } else {
        bytes += text.size();
        items.emplace_back(std::move(text), done);
      }
      // Copied under the lock but called after it is released: a callback that polls at once would
      // otherwise wait on a mutex its own thread holds. An overflow wakes the reader too, so that
      // it learns of the drop.
      w = wake;
    }
    cv.notify_one();
    if (w) w();
  }
};

using Worker = std::function<void(const std::shared_ptr<TestQueue>&)>;

// "data: <json>" per message, ": keepalive" per idle second, the end after `done`. The worker
// starts when the body starts to be sent and sends `done` itself on each of its paths.
class LlmTestStream : public web::AsyncStreamBody {
 public:
  explicit LlmTestStream(Worker worker) : worker_(std::move(worker)), q_(std::make_shared<TestQueue>()) {}

  void set_wake(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(q_->mu);
    q_->wake = std::move(wake);
  }

  bool over_limit() const override {
    std::lock_guard<std::mutex> lock(q_->mu);
    return q_->overflowed;
  }

  // The first poll starts the worker. An overflow is tested before the queue, so a reader that
  // fell behind is dropped without being sent the backlog.
  Poll poll(std::string& piece, bool idle_tick) override {
    if (ended_) return Poll::End;
    if (!started_) start();
    std::lock_guard<std::mutex> lock(q_->mu);
    if (q_->overflowed) return Poll::Drop;
    if (q_->items.empty()) {
      if (!idle_tick) return Poll::Pending;
      piece = ": keepalive\n\n";
      return Poll::Piece;
    }
    auto [text, done] = std::move(q_->items.front());
    q_->items.pop_front();
    // `bytes` is unsigned; the min keeps the subtraction from wrapping round to a huge count.
    q_->bytes -= std::min(q_->bytes, text.size());
    piece = "data: " + text + "\n\n";
    // Takes effect on the next poll, so the `done` message itself still goes out.
    if (done) ended_ = true;
    return Poll::Piece;
  }

  // The blocking way to read: the wait yields false when a second passes with neither a message
  // nor an overflow.
  std::optional<std::string> next() override {
    return next_polled([this] {
      std::unique_lock<std::mutex> lock(q_->mu);
      return q_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return !q_->items.empty() || q_->overflowed; });
    });
  }

  // The page went away: the worker runs on and pushes into nothing.
  void close() override {
    std::lock_guard<std::mutex> lock(q_->mu);
    q_->closed = true;
    q_->items.clear();
    q_->bytes = 0;
  }

 private:
  // Moves the worker out, so it may run only once; `started_` sees to that. The thread holds its
  // own reference to the queue and not to this object, which may be destroyed while the model is
  // still working.
  void start() {
    started_ = true;
    std::thread([worker = std::move(worker_), q = q_] { worker(q); }).detach();
  }

  Worker worker_;
  std::shared_ptr<TestQueue> q_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace

// The longest prompt the route takes.
constexpr size_t kMaxPromptChars = 200000;

LlmRoutes::LlmRoutes(engine::EngineManager& manager, engine::ComfyUIClient& client, LlmFn llm)
    : manager_(manager), client_(client), llm_(std::move(llm)) {}

// Returns as soon as the stream is built. The worker therefore captures the two engine pointers
// and a copy of the model call, not `this` or the request; the manager and the client must outlive
// it.
Reply LlmRoutes::llm_test(Request&) {
  engine::EngineManager* manager = &manager_;
  engine::ComfyUIClient* client = &client_;
  LlmFn llm = llm_;
  auto worker = [manager, client, llm](const std::shared_ptr<TestQueue>& q) {
    // These callbacks hold references to locals of the worker, so they are valid only until it
    // returns.
    auto push = [&q](const Json& m) { q->push(m); };
    auto on_status = [&push](const std::string& s) { push(Json{{"type", "status"}, {"message", s}}); };
    auto on_progress = [&push](const Json& d) { push(Json{{"type", "progress"}, {"data", d}}); };
    try {
      on_status("🔍 检查 ComfyUI 是否在线...");
      if (!manager->ensure_running(on_status)) {
        push(Json{{"type", "error"}, {"message", engine::ENGINE_DOWN_MESSAGE}});
        push(Json{{"type", "done"}});
        return;
      }
      on_status("🧪 校验 LLM 与 ShowText 节点...");
      for (const std::string& node : LLM_TEST_NODES) {
        if (!client->check_node_available(node)) {
          push(Json{{"type", "error"}, {"message", "节点不可用: " + node + "。请确认自定义节点已安装。"}});
          push(Json{{"type", "done"}});
          return;
        }
      }
      on_status("🚀 提交 LLM 生成（首次需加载模型，约 1-2 分钟）...");
      // Thrown inside the try, so an empty model call reaches the page as an `error` followed by
      // `done`.
      if (!llm) throw ImportError("语言模型组件未加载");
      LlmRequest r;
      r.custom_prompt = kTestPrompt;
      r.system_prompt = kTestSystemPrompt;
      r.max_tokens = 512;
      r.temperature = 0.85;
      r.on_progress = on_progress;
      r.on_status = on_status;
      const std::string text = llm(r);
      push(Json{{"type", "result"}, {"text", text}});
      push(Json{{"type", "done"}});
    } catch (const std::exception& e) {
      push(Json{{"type", "error"}, {"message", "❌ " + web::user_failure(e)}});
      push(Json{{"type", "done"}});
    } catch (...) {
      // An exception that leaves a thread's function ends the whole program, so this catches what
      // is not a std::exception as well.
      push(Json{{"type", "error"}, {"message", "❌ Exception: 未知异常"}});
      push(Json{{"type", "done"}});
    }
  };
  return web::event_stream_reply(std::make_shared<LlmTestStream>(worker));
}

// The fields are read before the try, so that a refused field is not turned into the 500 of the
// catch below.
Reply LlmRoutes::llm_call(Request& req) {
  const Json body = web::record_body(req);
  if (!body.contains("prompt") || body["prompt"].is_null()) web::refuse("prompt", "缺少提示词（prompt）");
  LlmRequest r;
  r.custom_prompt = web::text_field(body, "prompt", "提示词（prompt）", "", kMaxPromptChars);
  r.system_prompt = web::text_field(body, "system_prompt", "系统提示词（system_prompt）", "", kMaxPromptChars);
  r.max_tokens = static_cast<int>(web::int_field(body, "max_tokens", "最大输出长度（max_tokens）", 4096, 1, 65536));
  r.temperature = web::number_field(body, "temperature", "温度（temperature）", 0.8, 0.0, 2.0);
  try {
    if (!llm_) throw ImportError("语言模型组件未加载");
    const std::string text = llm_(r);
    return json_reply(Json{{"ok", true}, {"text", text}});
  } catch (const std::exception& e) {
    // an engine that cannot be reached is a service away, not a fault of this program
    const std::string kind = web::failure_kind(e);
    // These kinds answer 503; any other, such as the missing model call above, answers 500.
    const bool away = kind == "ConnectionError" || kind == "ConnectionRefusedError" || kind == "ConnectionResetError" ||
                      kind == "RequestConnectionError" || kind == "Timeout" || kind == "TimeoutError";
    return json_reply(Json{{"ok", false}, {"error", web::user_failure(e)}}, away ? 503 : 500);
  }
}

web::RouteGroup LlmRoutes::group() {
  web::RouteGroup g("llm");
  g.get("/api/llm_test", "llm_test", [this](Request& r) { return llm_test(r); });
  g.post("/api/llm", "llm_call", [this](Request& r) { return llm_call(r); });
  return g;
}

}  // namespace orvane::setup
