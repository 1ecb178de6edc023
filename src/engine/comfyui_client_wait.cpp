// Waiting for a submitted prompt: the WebSocket first, the history as fallback, with
// reconnects, cancellation, the offline and stuck tests and an overall deadline. The history
// is read beside the socket, on a thread of its own, so a slow answer holds no end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/config.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

namespace {

std::string num_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
    return std::to_string(static_cast<int64_t>(v));
  return py::float_repr(v);
}

// The look at the history after a cancel takes at most this long.
constexpr int kCancelLookMs = 1000;

std::string whole(double seconds) { return std::to_string(static_cast<int64_t>(std::floor(seconds))); }

// How long the wait gives a history read before it goes on without its answer (to the socket,
// the next look), and the slices in which it looks for the answer while one is under way.
constexpr double kHistoryHeadStart = 0.5;
constexpr double kLookSlice = 0.05;
// One history read of the wait ends after this long whatever comes (a trickle, say): it then
// counts as no answer and is made again.
constexpr auto kHistoryReadCap = std::chrono::seconds(10);
// After the socket told the end, the history is read again this often until it holds it; a
// read that takes longer than kEndConfirm leaves the verdict to the reading of the outputs.
constexpr double kEndLookInterval = 0.5;
constexpr double kEndConfirm = 2.0;
// How often the history is read while a connect or an upgrade waits.
constexpr double kConnectLookInterval = 1.0;

// The prompt's history, read on a thread of its own, one read at a time, so that the wait keeps
// listening to the socket meanwhile. A halt stops the read under way within a slice of the
// transport's (its thread has a stop scope of its own); no read outlives the reader.
class HistoryReader {
 public:
  struct Result {
    uint64_t id = 0;
    bool done = false;
    std::optional<std::string> error;
    Json reply;
    std::exception_ptr thrown;  // an answer of a shape that cannot be read
  };

  // The reads are marked on the watch of the thread that makes the reader.
  HistoryReader(ComfyUIClient& client, const std::string& prompt_id)
      : client_(client), prompt_id_(prompt_id), watch_(RequestWatch::current()) {}
  ~HistoryReader() { halt(); }
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // The id of the next read started; ids grow from 1.
  uint64_t next_id() const { return next_id_; }
  // A read was started and its result is not taken yet.
  bool busy() const { return thread_.joinable(); }

  // Starts a read; only when none is busy.
  void start() {
    halted_ = false;
    const uint64_t id = next_id_++;
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this, id] {
      const auto until = std::chrono::steady_clock::now() + kHistoryReadCap;
      const TransportStopScope scope([this, until] { return halted_.load() || std::chrono::steady_clock::now() >= until; });
      std::optional<RequestWatchScope> watched;
      if (watch_) watched.emplace(*watch_);
      Result r;
      r.id = id;
      try {
        auto [done, error] = client_.check_history_status(prompt_id_, r.reply);
        r.done = done;
        r.error = std::move(error);
      } catch (...) {
        r.thrown = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }

  // Waits at most `seconds` for the read under way to end.
  void wait(double seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return result_.has_value(); });
  }

  // Seconds since the read under way started, while its result has not come; 0 when none runs.
  double running_for() {
    if (!thread_.joinable()) return 0;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (result_) return 0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  // A read ended with the prompt's end (well or not) and its result is not taken yet.
  bool holds_end() {
    const std::lock_guard<std::mutex> lock(mu_);
    return result_ && (result_->done || result_->error || result_->thrown);
  }

  // The result of the read that ended, once.
  std::optional<Result> take() {
    std::optional<Result> r;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (!result_) return std::nullopt;
      r = std::move(result_);
      result_.reset();
    }
    thread_.join();
    return r;
  }

  // Stops the read under way and waits for its thread; its result is dropped.
  void halt() {
    if (!thread_.joinable()) return;
    halted_ = true;
    thread_.join();
    const std::lock_guard<std::mutex> lock(mu_);
    result_.reset();
  }

 private:
  ComfyUIClient& client_;
  const std::string prompt_id_;
  RequestWatch* const watch_;
  uint64_t next_id_ = 1;
  std::chrono::steady_clock::time_point started_{};
  std::atomic<bool> halted_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result> result_;
  std::thread thread_;
};

struct SocketCloser {
  std::unique_ptr<EngineSocket>& ws;
  ~SocketCloser() {
    try {
      if (ws) ws->close();
    } catch (...) {
    }
  }
};

}  // namespace

bool ComfyUIClient::wait_for_completion(const std::string& prompt_id, const std::string& client_id,
                                        const WaitOptions& opt) {
  Logger& log = get_logger("comfyui");
  const WaitTuning t = tuning_;
  auto mono_now = [this] { return clock_.steady(); };
  auto sleep_for = [this](double seconds) { clock_.sleep(seconds); };
  const double timeout = opt.timeout != 0 ? opt.timeout : static_cast<double>(LLM_CALL_TIMEOUT);
  const double start = mono_now();
  const double deadline = start + timeout;
  const double stuck_timeout = t.stuck_timeout;
  const double grace = t.loading_grace;

  double last_msg = start;
  bool exec_started = false;
  double exec_started_at = start;
  std::optional<double> last_progress;
  bool silence_reported = false;
  double reconnect_pause = t.reconnect_first;
  double last_hist = start;
  double last_cancel = start;
  int offline = 0;

  log.info("[comfyui][llm_wait] 开始等待LLM任务完成，timeout=" + num_text(timeout) +
           "s, loading_grace=" + num_text(grace) + "s, stuck_timeout=" + num_text(stuck_timeout) + "s");

  // The engine reads of the wait end at once when the cancel comes (a slow answer, say).
  std::optional<TransportStopScope> stop_reads;
  if (opt.cancel_check) stop_reads.emplace([&opt] { return opt.cancel_check(); });

  // The history reads, beside the socket. A read asked for while one is under way starts when
  // that one ends (`fresh_wanted`), so that an answer always follows the moment it was asked for.
  HistoryReader reader(*this, prompt_id);
  bool fresh_wanted = false;
  // The first read whose answer decides the look after a reconnect, and the presence look.
  uint64_t lost_from = 0;
  uint64_t presence_from = 0;

  // A cancel: our prompt is interrupted (only while it runs) and taken out of the queue. One
  // that had finished all the same keeps its result (true: it ended well); the look at the
  // history for it takes a moment at most.
  auto cancel_now = [&]() -> bool {
    if (!opt.cancel_check || !opt.cancel_check()) return false;
    reader.halt();
    fresh_wanted = false;
    {
      const TransportStopScope lifted(nullptr);
      aimed_stop(prompt_id);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelLookMs);
    const TransportStopScope brief([until] { return std::chrono::steady_clock::now() >= until; });
    Json reply;
    if (check_history_status(prompt_id, reply).first) {
      log.info("[comfyui][llm_wait] 任务 " + utf8::head(prompt_id, 8) + "... 已取消，但 ComfyUI 已完成它，保留结果");
      if (opt.history) *opt.history = std::move(reply);
      return true;
    }
    throw ComfyUIError("任务已被取消");
  };
  // Whether the prompt counts as gone: absent from the queue and, on the history read after,
  // from the history, twice in a row; or ended, out of the queue with no readable history.
  int absent = 0;
  int unread = 0;
  // The socket told the end: the history is read until it holds it.
  bool socket_end = false;
  auto last_end_look = std::chrono::steady_clock::now();
  // The answer of a history read: true when it shows the end; throws the failure it shows, and
  // the verdicts of the look after a reconnect and of the presence look it decides.
  auto on_result = [&](HistoryReader::Result& r) -> bool {
    if (r.thrown) std::rethrow_exception(r.thrown);
    last_hist = mono_now();
    if (r.error) throw ComfyUIError(*r.error);
    if (r.done) {
      if (opt.history) *opt.history = std::move(r.reply);
      return true;
    }
    // The socket told the end and the history gives no readable answer: the reading of the
    // outputs, with tries of its own, tells how it ended.
    if (socket_end && !r.reply.is_object()) {
      log.warning("[comfyui][llm_wait] ⚠️ 任务 " + utf8::head(prompt_id, 8) +
                  "... 已结束，但历史记录无法读取，结束等待，由读取结果判定");
      return true;
    }
    if (lost_from != 0 && r.id >= lost_from) {
      log.error("[comfyui][llm_wait] ❌ 重连后任务 " + utf8::head(prompt_id, 8) +
                "... 已不在 ComfyUI 的队列和历史记录中（ComfyUI 可能已重启），停止等待");
      throw ComfyUIError("ComfyUI 已重启，任务已丢失（不在队列中，也不在历史记录中），请重试",
                         "ComfyUI 已重启，任务已丢失");
    }
    if (presence_from != 0 && r.id >= presence_from) {
      presence_from = 0;
      if (!r.reply.is_object()) {
        // Out of the queue while its history cannot be read (a trickle, a page that is no
        // JSON): it ended, and the reading of its outputs, with tries of its own, tells how.
        absent = 0;
        if (++unread < 2) return false;
        log.warning("[comfyui][llm_wait] ⚠️ 任务 " + utf8::head(prompt_id, 8) +
                    "... 已不在 ComfyUI 的队列中，其历史记录两次读取失败，结束等待，由读取结果判定");
        return true;
      }
      unread = 0;
      if (r.reply.contains(prompt_id)) {
        absent = 0;  // an entry still being written: undecided
        return false;
      }
      if (++absent < 2) return false;
      log.error("[comfyui][llm_wait] ❌ 任务 " + utf8::head(prompt_id, 8) +
                "... 连续两次不在 ComfyUI 的队列和历史记录中（队列可能被清空或任务被删除），停止等待");
      throw ComfyUIError("ComfyUI 的队列中已没有这个任务（可能被清空），已停止等待，将重新提交",
                         "ComfyUI 的队列中已没有这个任务（可能被清空）");
    }
    return false;
  };
  // Takes the answer of a read that ended, and starts the read asked for meanwhile.
  auto pump = [&]() -> bool {
    if (auto r = reader.take(); r && on_result(*r)) return true;
    if (fresh_wanted && !reader.busy()) {
      fresh_wanted = false;
      reader.start();
    }
    return false;
  };
  // Asks for a read of the history from now on; the id of the read that will answer.
  auto ask = [&]() -> uint64_t {
    const uint64_t id = reader.next_id();
    if (reader.busy()) fresh_wanted = true;
    else reader.start();
    return id;
  };
  // While a connect or an upgrade waits, the history is read every kConnectLookInterval (real
  // time); an answer that shows no end is kept for after the connect.
  std::optional<HistoryReader::Result> stashed;
  auto last_connect_look = std::chrono::steady_clock::now();
  auto look_while_connecting = [&] {
    if (reader.running_for() > 0) return;
    if (auto r = reader.take()) stashed = std::move(r);
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_connect_look).count() < kConnectLookInterval) return;
    last_connect_look = now;
    fresh_wanted = false;
    reader.start();
  };
  auto take_stashed = [&]() -> bool {
    if (!stashed) return false;
    HistoryReader::Result r = std::move(*stashed);
    stashed.reset();
    return on_result(r);
  };
  // After the socket told the end, a read every kEndLookInterval (real time).
  auto look_after_end = [&]() -> bool {
    if (!socket_end) return false;
    if (reader.running_for() > kEndConfirm) {
      reader.halt();
      fresh_wanted = false;
      log.warning("[comfyui][llm_wait] ⚠️ 任务 " + utf8::head(prompt_id, 8) +
                  "... 已结束，但历史记录读取过慢，结束等待，由读取结果判定");
      return true;
    }
    if (reader.busy()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_end_look).count() < kEndLookInterval) return false;
    last_end_look = now;
    ask();
    return false;
  };
  // Gives the reads under way at most `seconds` (real time) to answer; true: the wait ends well.
  auto settle = [&](double seconds) -> bool {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      if (pump()) return true;
      if (!reader.busy()) return false;
      const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      reader.wait(std::min(left, kLookSlice));
      if (cancel_now()) return true;
    }
  };
  // Silence report and the stuck test, at the start of a cycle only; throws the time-out
  // error when stuck.
  auto assess = [&]() {
    const double now = mono_now();
    const double elapsed = now - start;
    const double silent_f = std::floor(now - last_msg);
    const std::string silent = whole(now - last_msg);
    bool stuck = false;
    if (elapsed < grace) {
      if (silent_f >= t.silence_report && !silence_reported) {
        log.info("[comfyui][llm_wait] 模型加载期: 已等待" + whole(elapsed) + "s/" + num_text(grace) +
                 "s，最近" + silent + "s无消息（正常，冷启动加载慢）");
        silence_reported = true;
      }
    } else if (!exec_started) {
      if (silent_f > t.silence_report && !silence_reported) {
        log.warning("[comfyui][llm_wait] ⚠️ 已等待" + whole(elapsed) + "s，模型加载完成但推理未开始，最近" +
                    silent + "s无消息（继续等待，总超时" + num_text(timeout) + "s）");
        silence_reported = true;
      }
    } else {
      if (silent_f >= t.silence_report && !silence_reported) {
        double since = now - (last_progress ? *last_progress : exec_started_at);
        log.info("[comfyui][llm_wait] 推理进行中: 已开始" + whole(since) + "s，最近" + silent + "s无新消息");
        silence_reported = true;
      }
      if (silent_f >= stuck_timeout) stuck = true;
    }
    if (stuck && opt.asset_run) {
      // A long image or video step may send nothing for minutes: only a prompt that the
      // engine no longer runs (or an engine that does not answer) counts as stuck.
      bool answered = false;
      bool running = prompt_is_running(prompt_id, &answered);
      if (answered && running) stuck = false;
    }
    if (!stuck) return;
    log.error("[comfyui][llm_wait] ❌ 判定假死：推理开始后连续" + silent + "秒无任何WebSocket消息（超过阈值" +
              num_text(stuck_timeout) + "s），已等待总时长" + whole(elapsed) + "s");
    log_line("[comfyui] ⚠️ LLM假死检测：推理开始后连续" + silent + "秒无进度消息，判定假死，中断任务重试...");
    try {
      interrupt_prompt(prompt_id);
      delete_queued(prompt_id);
      sleep_for(t.stuck_pause);
      free_memory(false, true, 10);
    } catch (const std::exception& e) {
      log.warning(std::string("[comfyui][llm_wait] interrupt/清理失败（不影响抛异常）: ") + e.what());
    }
    throw TimeoutError("LLM推理假死（连续" + silent + "秒无进度更新），已自动中断，将重试");
  };
  // A pause that still notices a cancel within a slice.
  auto pause = [&](double seconds) -> bool {
    double until = std::min(mono_now() + seconds, deadline);
    while (mono_now() < until) {
      sleep_for(std::min(t.receive_slice, until - mono_now()));
      if (cancel_now()) return true;
      if (pump()) return true;
    }
    return false;
  };

  // Whether the engine still holds the prompt in its queue, running or pending; an engine
  // that does not answer counts as holding it (the verdict is left undecided).
  auto still_queued = [&]() -> bool {
    const Json q = get_queue_status();
    if (!q.value("online", false)) return true;
    for (const char* key : {"running_tasks", "pending_tasks"})
      for (const auto& task : q[key])
        if (task.is_object() && task.value("prompt_id", std::string()) == prompt_id) return true;
    return false;
  };
  // Whether the engine still holds the prompt: queued, running or in its history. A prompt in
  // none of them on two looks in a row was cleared or deleted by someone else, or never queued
  // (an id answered but not taken): it will never end. The first look waits one interval; the
  // history read after the queue (the prompt may have ended between the two) decides it when it
  // answers, and no new look starts before.
  double last_presence = start;
  auto presence_check = [&]() -> bool {
    if (presence_from != 0 || mono_now() - last_presence < t.presence_interval) return false;
    last_presence = mono_now();
    if (still_queued()) {
      absent = 0;
      unread = 0;
      return false;
    }
    // A read still under way began before the queue look: it gives way to a fresh one.
    if (reader.running_for() > 0) {
      reader.halt();
      fresh_wanted = false;
    }
    presence_from = ask();
    return pump();
  };
  bool first_attempt = true;

  while (mono_now() < deadline) {
    if (cancel_now()) return true;
    ask();
    if (settle(kHistoryHeadStart)) return true;
    if (presence_check()) return true;
    assess();

    double left = deadline - mono_now();
    double handshake = std::clamp(std::floor(left), 5.0, 30.0);
    std::unique_ptr<EngineSocket> ws;
    try {
      // A connect or an upgrade the engine keeps waiting ends when the history read beside it
      // shows the end, or at a cancel.
      const TransportStopScope connecting([&] {
        if (reader.holds_end() || (opt.cancel_check && opt.cancel_check())) return true;
        look_while_connecting();
        return false;
      });
      ws = transport_->connect_ws(ws_url_ + "?clientId=" + url_quote(client_id), handshake);
    } catch (...) {
      if (cancel_now()) return true;
      if (take_stashed()) return true;
      if (pump()) return true;
      first_attempt = false;
      if (is_running()) {
        offline = 0;
      } else {
        ++offline;
        if (offline >= t.offline_probes) {
          aimed_stop(prompt_id);
          throw ComfyUIError("ComfyUI 已离线（连续" + std::to_string(offline) + "次探测失败），任务终止",
                             "ComfyUI 进程已退出");
        }
      }
      if (pause(reconnect_pause)) return true;
      reconnect_pause = std::min(reconnect_pause * 2, t.reconnect_max);
      continue;
    }
    if (take_stashed()) return true;
    // The offline count goes back to 0 only on a probe that answers.
    reconnect_pause = t.reconnect_first;
    SocketCloser closer{ws};
    // A prompt that ended while we were connecting sends nothing more: ask now.
    ask();
    // After a reconnect: an engine that restarted meanwhile has lost its queue, and a prompt it
    // holds neither queued nor in its history will never end. The history is read again after
    // the queue, as the prompt may have ended between the two reads.
    if (!first_attempt && !still_queued()) lost_from = ask();
    first_attempt = false;
    if (settle(kHistoryHeadStart)) return true;

    while (mono_now() < deadline) {
      double slice = std::max(0.01, std::min(t.receive_slice, deadline - mono_now()));
      if (reader.busy()) slice = std::min(slice, kLookSlice);  // its answer is looked at soon
      if (socket_end) slice = std::min(slice, kEndLookInterval);
      std::string frame;
      auto got = ws->receive(frame, slice);
      if (pump()) return true;
      if (got == EngineSocket::Recv::Timeout) {
        // A model node sends nothing while it writes: an open connection is never judged
        // silent or stuck; the history and a cancel are still looked at.
        if (cancel_now()) return true;
        if (look_after_end()) return true;
        if (!reader.busy() && mono_now() - last_hist >= t.history_interval) ask();
        if (presence_check()) return true;
        continue;
      }
      if (got == EngineSocket::Recv::Closed) break;

      const double now = mono_now();
      if (look_after_end()) return true;
      if (!reader.busy() && now - last_hist >= t.history_interval) ask();
      if (presence_check()) return true;
      if (opt.cancel_check && now - last_cancel >= t.receive_slice) {
        last_cancel = now;
        if (cancel_now()) return true;
      }
      if (got == EngineSocket::Recv::Binary || frame.empty()) continue;
      Json msg;
      try {
        msg = parse_json(frame);
      } catch (const ValueError&) {
        continue;
      }
      if (!msg.is_object()) throw TypeError("WebSocket message is not an object");
      std::string type = msg.contains("type") && !msg["type"].is_null() ? py::str(msg["type"]) : "";
      Json data = msg.contains("data") && !msg["data"].is_null() ? msg["data"] : Json::object();

      const double prev_silence = std::floor(mono_now() - last_msg);
      last_msg = mono_now();
      silence_reported = false;
      if (prev_silence > 30)
        log.info("[comfyui][llm_wait] 收到WebSocket消息 type=" + type + "，此前静默了" +
                 num_text(prev_silence) + "秒");

      auto need_object = [&]() {
        if (!data.is_object()) throw TypeError("'data' of a " + type + " message is not an object");
      };
      auto same_prompt = [&]() {
        return data.contains("prompt_id") && data["prompt_id"].is_string() &&
               data["prompt_id"].get<std::string>() == prompt_id;
      };

      if (type == "progress") {
        if (!opt.on_progress) continue;
        need_object();
        double max = data.contains("max") && data["max"].is_number() ? data["max"].get<double>() : 0.0;
        if (max > 0) {
          if (!exec_started) {
            Json value = data.contains("value") ? data["value"] : Json(0);
            log.info("[comfyui][llm_wait] ✅ 收到第一个progress消息，推理正式开始！进度: " + py::str(value) +
                     "/" + py::str(data["max"]));
            exec_started_at = mono_now();
          }
          exec_started = true;
          last_progress = mono_now();
        }
        opt.on_progress(data);
      } else if (type == "executing") {
        need_object();
        const Json node = data.contains("node") ? data["node"] : Json();
        if (truthy(node)) {
          if (!exec_started) {
            log.info("[comfyui][llm_wait] ✅ 收到executing节点消息(node=" + py::str(node) + ")，推理开始执行");
            exec_started_at = mono_now();
          }
          exec_started = true;
        } else if (node.is_null() && same_prompt() && !socket_end) {
          // Final only once the history holds the end: a relay may pass this message on before
          // the engine has written the entry.
          log.info("[comfyui][llm_wait] ✅ LLM任务执行完成，总耗时" + whole(mono_now() - start) + "秒");
          socket_end = true;
          last_end_look = std::chrono::steady_clock::now();
          ask();
          if (settle(kHistoryHeadStart) || look_after_end()) return true;
        }
      } else if (type == "execution_error") {
        need_object();
        if (same_prompt()) {
          auto [short_text, full] = simplify_comfyui_error(data);
          throw ComfyUIError("执行错误: " + short_text, short_text, full);
        }
      } else if (type == "execution_interrupted") {
        need_object();
        if (same_prompt()) throw ComfyUIError("执行被中断");
      } else if (type == "execution_cached") {
        if (!opt.on_progress) continue;
        need_object();
        Json cached = Json::object();
        cached["cached"] = data.contains("nodes") && !data["nodes"].is_null() ? data["nodes"] : Json::array();
        opt.on_progress(cached);
      }
    }
  }

  reader.halt();
  log_line("[comfyui] wait_for_completion超时(" + num_text(timeout) + "s)，自动中断任务 " +
           utf8::head(prompt_id, 8) + "...");
  try {
    auto [ok, text] = interrupt_prompt(prompt_id);
    log_line(std::string("[comfyui] interrupt结果: ") + (ok ? "True" : "False") + " " + text);
    auto [ok2, text2] = delete_queued(prompt_id);
    log_line(std::string("[comfyui] delete_queue结果: ") + (ok2 ? "True" : "False") + " " + text2);
    free_memory(false, true);
  } catch (const std::exception& e) {
    log_line(std::string("[comfyui] 超时清理时出错（不影响超时抛出）: ") + e.what());
  }
  throw ComfyUIError("等待 prompt " + prompt_id + " 超时 (" + num_text(timeout) + "s)");
}

}  // namespace orvane::engine
