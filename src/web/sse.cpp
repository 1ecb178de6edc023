/*
 * Turns a worker's pushed JSON messages into a server-sent-event body that the transport pulls
 * piece by piece. The first pull starts the worker on a detached thread; its pushes are serialised
 * there and put on a bounded queue under a mutex. Each pull then takes one event, a keep-alive or
 * nothing from that queue, and the first done event ends the stream. Worker and stream share one
 * reference-counted state block, so either may outlive the other. A reader that falls too far
 * behind is dropped, and later pushes are discarded.
 */
#include "web/sse.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "web/error_reply.h"

namespace orvane::web {

namespace {

Logger& runner_log() {
  static Logger& l = get_logger("web_app");
  return l;
}

// Messages waiting for a reader that has stopped reading are dropped past this size, and the
// reader's connection with them. The size grows with the largest message waiting, so that a
// large one (a whole model draft) waits for a reader that keeps up: the reader is judged by how
// far it falls behind, never by the size of one message.
constexpr size_t kMaxQueuedBytes = 8u << 20;
constexpr size_t kMessagesOfRoom = 3;

// A message as it goes out: its event text and its type for the log.
struct Queued {
  std::string text;  // "data: " + the JSON text + "\n\n"
  std::string type;
};

// The mutex guards the queue, its byte counts, the two flags and `wake`. `conn_id` has no lock: it
// is written before the worker thread is created and only read afterwards.
struct Shared {
  std::string conn_id;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Queued> queue;
  size_t queued_bytes = 0;
  size_t largest = 0;       // the largest message queued since the queue was last empty
  bool closed = false;      // the stream has ended: later messages are dropped
  bool overflowed = false;  // the queue passed its limit
  std::function<void()> wake;
  std::atomic<long long> msg_count{0};
  std::atomic<bool> worker_ended{false};

  void log(LogLevel level, const std::string& text) const {
    if (!runner_log().enabled_for(level)) return;
    runner_log().log(level, "[_sse_runner][" + conn_id + "]" + text);
  }
  // Takes a callable so that costly text, such as a character count over a whole message, is built
  // only when the level is enabled.
  template <class F>
  void log_lazy(LogLevel level, F make) const {
    if (!runner_log().enabled_for(level)) return;
    runner_log().log(level, "[_sse_runner][" + conn_id + "]" + make());
  }
  void put(Queued message) {
    std::function<void()> w;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || overflowed) return;
      const size_t size = message.text.size();
      const size_t largest_now = std::max(largest, size);
      // With 4 MiB messages the limit is max(8, 3 * 4) = 12 MiB: three fit and a fourth overflows.
      // A message put on an empty queue fits whatever its size.
      if (queued_bytes + size > std::max(kMaxQueuedBytes, kMessagesOfRoom * largest_now)) {
        // Nothing resets this flag. The message is lost, and those already queued are never sent,
        // because cycle() tests the flag before it looks at the queue.
        overflowed = true;
      } else {
        queued_bytes += size;
        largest = largest_now;
        queue.push_back(std::move(message));
      }
      // Copied under the lock but called after it is released, so a callback that comes back into
      // the stream can take the mutex. A copy may therefore still run just after set_wake() has
      // replaced it.
      w = wake;
    }
    cv.notify_one();
    if (w) w();
  }
  void notify() {
    std::function<void()> w;
    {
      // Taking the mutex matters even though only `wake` is read: the worker stores `worker_ended`
      // without it. A waiter in next() has then either seen the flag or is already asleep when the
      // notification comes.
      std::lock_guard<std::mutex> lock(mutex);
      w = wake;
    }
    cv.notify_one();
    if (w) w();
  }
};


std::string type_for_log(const Json& obj) {
  if (obj.is_object()) {
    auto it = obj.find("type");
    if (it == obj.end()) return "unknown";
    if (it->is_string()) return it->get<std::string>();
    try {
      return dump_stream(*it);
    } catch (...) {
      return "unknown";
    }
  }
  return py::type_name(obj);
}

// The type a message is sent as: its "type" text, "unknown" without one, "parse_error" for what
// is not a record.
std::string type_for_send(const Json& obj) {
  if (!obj.is_object()) return "parse_error";
  auto it = obj.find("type");
  if (it == obj.end()) return "unknown";
  if (it->is_string()) return it->get<std::string>();
  // May throw, unlike the same step in type_for_log(); push_message() catches it and sends a
  // warning status instead.
  return dump_stream(*it);
}

// The event of a message.
Queued event_of(const Json& obj, std::string type) { return Queued{dump_stream(obj, "data: ", "\n\n"), std::move(type)}; }

// The JSON text of an event.
std::string_view json_of(const Queued& q) { return std::string_view(q.text).substr(6, q.text.size() - 8); }

void push_message(const std::shared_ptr<Shared>& sh, const Json& obj) {
  std::string type;
  try {
    type = type_for_log(obj);
    Queued event = event_of(obj, type_for_send(obj));
    // Counted once serialisation has succeeded but before put(), so the total includes messages
    // that put() discards.
    long long n = ++sh->msg_count;
    sh->log_lazy(LogLevel::INFO, [&] {
      return " push消息 #" + std::to_string(n) + " type=" + type + ", len=" +
             std::to_string(utf8::length(json_of(event)));
    });
    sh->put(std::move(event));
  } catch (const std::exception& e) {
    std::string kind = failure_kind(e);
    sh->log(LogLevel::ERROR, " ❌ push消息序列化失败: type=" + type + ", err=" + kind + ": " + e.what() +
                                 "\n" + trace_text(e, "push"));
    try {
      Json warn = {{"type", "status"},
                   {"message", "⚠️ 内部警告：消息序列化失败（" + kind + "），不影响主流程"}};
      Queued event = event_of(warn, "status");
      ++sh->msg_count;
      sh->put(std::move(event));
    } catch (const std::exception& e2) {
      sh->log(LogLevel::ERROR, std::string(" ❌ 推送错误消息也失败了: ") + e2.what());
    }
  } catch (...) {
  }
}

// Fields outside the shared block have no lock, so poll(), next() and close() must not overlap on
// one stream.
class SseStream : public AsyncStreamBody {
 public:
  explicit SseStream(WorkerFn worker) : worker_(std::move(worker)), sh_(std::make_shared<Shared>()) {}

  bool over_limit() const override {
    std::lock_guard<std::mutex> lock(sh_->mutex);
    return sh_->overflowed;
  }

  void set_wake(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(sh_->mutex);
    sh_->wake = std::move(wake);
  }

  Poll poll(std::string& piece, bool idle_tick) override {
    if (ended_) return Poll::End;
    if (!started_) start();
    try {
      return cycle(piece, idle_tick);
    } catch (const std::exception& e) {
      sh_->log(LogLevel::ERROR, std::string(" ❌ 主循环异常: ") + failure_kind(e) + ": " + e.what() +
                                    "\n" + trace_text(e, "event stream cycle"));
      piece.clear();  // nothing sent; the next cycle begins
      return Poll::Piece;
    }
  }

  // The blocking form: a keep-alive after each idle second.
  std::optional<std::string> next() override {
    return next_polled([this] {
      std::unique_lock<std::mutex> lock(sh_->mutex);
      // False after a silent second. Once the worker has ended this returns at once, and cycle()
      // then makes sure a done is queued, so the pulls come to an end.
      return sh_->cv.wait_for(lock, std::chrono::seconds(1), [&] {
        return !sh_->queue.empty() || sh_->overflowed || sh_->worker_ended.load();
      });
    });
  }

  // Does not stop the worker: it runs to its own end while put() discards what it pushes. Does
  // nothing before the first pull or after the end.
  void close() override {
    if (!started_ || ended_) return;
    {
      std::lock_guard<std::mutex> lock(sh_->mutex);
      sh_->closed = true;
      sh_->queue.clear();
      sh_->queued_bytes = 0;
    }
    sh_->log(LogLevel::INFO, " ℹ️ 客户端断开连接（GeneratorExit），共推送消息" +
                                 std::to_string(sh_->msg_count.load()) + "条，心跳" +
                                 std::to_string(heartbeat_count_) + "次，耗时" + seconds() +
                                 "秒，done_sent=" + (done_sent_ ? "True" : "False"));
    finish();
  }

 private:
  void start() {
    started_ = true;
    sh_->conn_id = uuid4().substr(0, 8);
    start_time_ = now_ts();
    sh_->log(LogLevel::INFO, " === SSE连接建立，启动worker线程 ===");
    std::shared_ptr<Shared> sh = sh_;
    PushFn push = [sh](const Json& obj) { push_message(sh, obj); };
    WorkerFn worker = std::move(worker_);
    // Captures the shared block and not `this`, since the detached thread may still run when the
    // stream is destroyed.
    std::thread t([sh, push, worker]() {
      try {
        worker(push);
      } catch (const std::exception& e) {
        log_err_line("Exception in thread (event-stream worker " + sh->conn_id + "):\n" +
                     trace_text(e, "event-stream worker"));
        push(Json{{"type", "error"}, {"message", "❌ " + cn_error(e).first}});
      } catch (...) {
        log_err_line("Exception in thread (event-stream worker " + sh->conn_id + "): unknown failure");
        push(Json{{"type", "error"}, {"message", "❌ 运行时错误：未知异常"}});
      }
      // Set after the worker's last push, the error message included, so a done added on seeing
      // this flag queues behind them.
      sh->worker_ended.store(true);
      sh->notify();
    });
    std::ostringstream id;
    // Read before detach(), after which the thread object no longer has the id.
    id << t.get_id();
    tid_ = id.str();
    t.detach();
    sh_->log(LogLevel::INFO, " worker线程已启动，tid=" + tid_);
    done_sent_ = false;
    done_source_.clear();
    heartbeat_count_ = 0;
    thread_alive_logged_ = true;
  }

  std::string seconds() const { return std::to_string(static_cast<long long>(now_ts() - start_time_)); }

  void safe_push_done(const std::string& source) {
    if (done_sent_) return;
    // Set before the attempt, so a failed push is logged and not tried again.
    done_sent_ = true;
    done_source_ = source;
    try {
      Queued event = event_of(Json{{"type", "done"}}, "done");
      sh_->log(LogLevel::INFO, " ✅ 推送done消息，source=" + source);
      sh_->put(std::move(event));
    } catch (const std::exception& e) {
      sh_->log(LogLevel::ERROR, std::string(" ❌ 推送done失败: ") + e.what());
    }
  }

  Poll cycle(std::string& out, bool idle_tick) {
    if (sh_->worker_ended.load()) {
      if (thread_alive_logged_) {
        sh_->log(LogLevel::WARNING, " ⚠️ 检测到worker线程已结束（tid=" + tid_ + "）");
        thread_alive_logged_ = false;
      }
      // A done from the worker that is still queued leaves `done_sent_` false, so a second one may
      // be added behind it. The client still gets one, because the stream ends at the first.
      if (!done_sent_) {
        sh_->log(LogLevel::WARNING, " ⚠️ worker线程已结束但未推送done，自动补推done");
        safe_push_done("worker_thread_exit_patch");
      }
    }
    Queued message;
    {
      std::unique_lock<std::mutex> lock(sh_->mutex);
      if (sh_->overflowed) {
        // close() locks the same mutex, so it must be released first.
        lock.unlock();
        sh_->log(LogLevel::WARNING, " ⚠️ 客户端读取过慢，待发消息超过上限，断开连接");
        close();
        return Poll::Drop;
      }
      if (sh_->queue.empty()) {
        if (!idle_tick) return Poll::Pending;
        lock.unlock();
        ++heartbeat_count_;
        if (heartbeat_count_ % 30 == 0)
          sh_->log(LogLevel::DEBUG, " 心跳保活，已等待" + std::to_string(heartbeat_count_) + "秒，已推消息" +
                                        std::to_string(sh_->msg_count.load()) + "条");
        // A line starting with a colon is a comment in the event-stream format: it keeps the
        // connection busy and clients ignore it.
        out = ": keepalive\n\n";
        return Poll::Piece;
      }
      message = std::move(sh_->queue.front());
      sh_->queue.pop_front();
      sh_->queued_bytes -= std::min(sh_->queued_bytes, message.text.size());
      // The limit falls back to 8 MiB once the large messages have drained.
      if (sh_->queue.empty()) sh_->largest = 0;
    }
    const std::string type = std::move(message.type);
    // A view into `message.text`, valid only until that string is moved out below; for "data:
    // {}\n\n", 10 bytes, it is the 2 bytes from offset 6.
    const std::string_view text = json_of(message);
    sh_->log_lazy(LogLevel::INFO, [&] {
      return " 发送SSE消息到客户端 type=" + type + ", len=" + std::to_string(utf8::length(text));
    });
    if (type == "parse_error")
      sh_->log(LogLevel::WARNING, " ⚠️ SSE消息解析失败，跳过: " + utf8::head(text, 200));
    out = std::move(message.text);
    if (type == "done") {
      sh_->log(LogLevel::INFO, " ✅ 收到done消息，正常结束SSE连接，共推送消息" +
                                   std::to_string(sh_->msg_count.load()) + "条，心跳" +
                                   std::to_string(heartbeat_count_) + "次，耗时" + seconds() + "秒");
      if (done_source_.empty()) done_source_ = "worker_normal_push";
      done_sent_ = true;
      // The done event itself still goes out as this piece; the next poll() returns End.
      finish();
    }
    return Poll::Piece;
  }

  void finish() {
    if (ended_) return;
    ended_ = true;
    if (!done_sent_) {
      sh_->log(LogLevel::WARNING, " ⚠️ 循环退出时done仍未推送，finally兜底补推");
      // After close() the queue refuses this done, so it only records the source for the closing
      // log line.
      safe_push_done("finally_fallback");
    }
    sh_->log(LogLevel::INFO, " === SSE连接关闭，done_source=" + done_source_ + "，总消息" +
                                 std::to_string(sh_->msg_count.load()) + "条，总耗时" + seconds() + "秒 ===");
  }

  WorkerFn worker_;
  std::shared_ptr<Shared> sh_;
  bool started_ = false;
  bool ended_ = false;
  double start_time_ = 0;
  std::string tid_;
  bool thread_alive_logged_ = true;
  long long heartbeat_count_ = 0;
  bool done_sent_ = false;
  std::string done_source_;
};

}  // namespace

std::shared_ptr<StreamBody> sse_runner(WorkerFn worker_fn) {
  return std::make_shared<SseStream>(std::move(worker_fn));
}

Reply event_stream_reply(std::shared_ptr<StreamBody> body) {
  Reply r;
  r.status = 200;
  r.content_type = "text/event-stream";
  r.set_header("Cache-Control", "no-cache");
  // Asks a reverse proxy that honours this header to pass events on as they come instead of
  // collecting them.
  r.set_header("X-Accel-Buffering", "no");
  r.stream = std::move(body);
  return r;
}

}  // namespace orvane::web
