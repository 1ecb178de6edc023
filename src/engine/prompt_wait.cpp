// Waiting for a submitted prompt: the WebSocket first, the history as fallback, with
// reconnects, cancellation, the offline and stuck tests and an overall deadline, in the
// phases of PromptWait.
#include "engine/prompt_wait.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/config.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"

namespace orvane::engine {

namespace {

std::string num_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
    return std::to_string(static_cast<int64_t>(v));
  return py::float_repr(v);
}

std::string whole(double seconds) { return std::to_string(static_cast<int64_t>(std::floor(seconds))); }

// The look at the history after a cancel takes at most this long.
constexpr double kCancelLook = 1.0;
// How long the wait gives a history read before it goes on without its answer (to the socket,
// the next look), and the slices in which it looks for the answer while one is under way.
constexpr double kHistoryHeadStart = 0.5;
constexpr double kLookSlice = 0.05;
// One history read of the wait ends after this long whatever comes.
constexpr double kHistoryReadCap = 10;
// After the socket told the end, the history is read again this often until it holds it; a
// read that takes longer than kEndConfirm leaves the verdict to the reading of the outputs.
constexpr double kEndLookInterval = 0.5;
constexpr double kEndConfirm = 2.0;
// How often the history is read while a connect or an upgrade waits.
constexpr double kConnectLookInterval = 1.0;

struct SocketCloser {
  std::unique_ptr<EngineSocket>& ws;
  ~SocketCloser() {
    try {
      if (ws) ws->close();
    } catch (...) {
    }
  }
};

Logger& wait_log() { return get_logger("comfyui"); }

// Graphics memory run out, worded for the user; the engine's own text stays in the detail and
// the log.
[[noreturn]] void throw_out_of_memory(const Json& data) {
  auto [short_text, full] = simplify_comfyui_error(data);
  log_line("[comfyui] 执行错误（显存不足）: " + utf8::head(full, 2000));
  ComfyUIError e(short_text, short_text, full, kEngineOutOfMemory);
  e.set_worded();
  throw e;
}

}  // namespace

// ---------------------------------------------------------------------------------
// HistoryReader

HistoryReader::HistoryReader(ComfyUIClient& client, const std::string& prompt_id, Clock& clock)
    : client_(client), prompt_id_(prompt_id), clock_(clock), watch_(RequestWatch::current()) {}

void HistoryReader::start() {
  halted_ = false;
  const uint64_t id = next_id_++;
  started_ = clock_.steady();
  thread_ = std::thread([this, id] {
    const double until = clock_.steady() + kHistoryReadCap;
    const TransportStopScope scope([this, until] { return halted_.load() || clock_.steady() >= until; });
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

void HistoryReader::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return result_.has_value(); });
}

double HistoryReader::running_for() {
  if (!thread_.joinable()) return 0;
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (result_) return 0;
  }
  return clock_.steady() - started_;
}

bool HistoryReader::holds_end() {
  const std::lock_guard<std::mutex> lock(mu_);
  return result_ && (result_->done || result_->error || result_->thrown);
}

std::optional<HistoryReader::Result> HistoryReader::take() {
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

void HistoryReader::halt() {
  if (!thread_.joinable()) return;
  halted_ = true;
  thread_.join();
  const std::lock_guard<std::mutex> lock(mu_);
  result_.reset();
}

// ---------------------------------------------------------------------------------
// PromptWait: set-up and the order of the phases

PromptWait::PromptWait(ComfyUIClient& client, const std::string& prompt_id, const std::string& client_id,
                       const WaitOptions& options)
    : client_(client),
      prompt_id_(prompt_id),
      client_id_(client_id),
      opt_(options),
      clock_(client.clock()),
      t_(client.wait_tuning()),
      timeout_(options.timeout != 0 ? options.timeout : static_cast<double>(LLM_CALL_TIMEOUT)),
      start_(clock_.steady()),
      deadline_(start_ + timeout_),
      last_msg_(start_),
      exec_started_at_(start_),
      reconnect_pause_(t_.reconnect_first),
      last_hist_(start_),
      last_cancel_(start_),
      reader_(client, prompt_id, clock_),
      last_presence_(start_),
      last_end_look_(start_),
      last_connect_look_(start_) {
  wait_log().info("[comfyui][llm_wait] 开始等待LLM任务完成，timeout=" + num_text(timeout_) + "s, loading_grace=" +
                  num_text(t_.loading_grace) + "s, stuck_timeout=" + num_text(t_.stuck_timeout) + "s");
  if (opt_.cancel_check) stop_reads_.emplace([this] { return opt_.cancel_check(); });
}

bool PromptWait::run() {
  while (now() < deadline_) {
    if (submit_settled()) return true;
    if (follow()) return true;
  }
  timed_out();
}

bool ComfyUIClient::wait_for_completion(const std::string& prompt_id, const std::string& client_id,
                                        const WaitOptions& options) {
  return PromptWait(*this, prompt_id, client_id, options).run();
}

// ---------------------------------------------------------------------------------
// The history reads

// Takes the answer of a read that ended, and starts the read asked for meanwhile.
bool PromptWait::pump() {
  if (auto r = reader_.take(); r && outputs_listed(*r)) return true;
  if (fresh_wanted_ && !reader_.busy()) {
    fresh_wanted_ = false;
    reader_.start();
  }
  return false;
}

// Asks for a read of the history from now on; the id of the read that will answer.
uint64_t PromptWait::ask() {
  const uint64_t id = reader_.next_id();
  if (reader_.busy()) fresh_wanted_ = true;
  else reader_.start();
  return id;
}

// Gives the reads under way at most `seconds` to answer; true: the wait ends well.
bool PromptWait::settle(double seconds) {
  const double until = now() + seconds;
  while (true) {
    if (pump()) return true;
    if (!reader_.busy()) return false;
    const double left = until - now();
    if (left <= 0) return false;
    reader_.wait(std::min(left, kLookSlice));
    if (cancel_now()) return true;
  }
}

// While a connect or an upgrade waits, the history is read every kConnectLookInterval; an answer
// that shows no end is kept for after the connect.
void PromptWait::look_while_connecting() {
  if (reader_.running_for() > 0) return;
  if (auto r = reader_.take()) stashed_ = std::move(r);
  const double at = now();
  if (at - last_connect_look_ < kConnectLookInterval) return;
  last_connect_look_ = at;
  fresh_wanted_ = false;
  reader_.start();
}

bool PromptWait::take_stashed() {
  if (!stashed_) return false;
  HistoryReader::Result r = std::move(*stashed_);
  stashed_.reset();
  return outputs_listed(r);
}

bool PromptWait::outputs_listed(HistoryReader::Result& r) {
  if (r.thrown) std::rethrow_exception(r.thrown);
  last_hist_ = now();
  if (r.error) {
    // the history's own record of the failure, as the socket would have told it
    for (const Json& m : jget(jget(jget(r.reply, prompt_id_), "status"), "messages"))
      if (m.is_array() && m.size() > 1 && m[0] == "execution_error" && is_out_of_memory(m[1])) throw_out_of_memory(m[1]);
    throw ComfyUIError(*r.error);
  }
  if (r.done) {
    if (opt_.history) *opt_.history = std::move(r.reply);
    return true;
  }
  // The socket told the end and the history gives no readable answer: the reading of the
  // outputs, with tries of its own, tells how it ended.
  if (socket_end_ && !r.reply.is_object()) {
    wait_log().warning("[comfyui][llm_wait] ⚠️ 任务 " + utf8::head(prompt_id_, 8) +
                       "... 已结束，但历史记录无法读取，结束等待，由读取结果判定");
    return true;
  }
  if (lost_from_ != 0 && r.id >= lost_from_) {
    wait_log().error("[comfyui][llm_wait] ❌ 重连后任务 " + utf8::head(prompt_id_, 8) +
                     "... 已不在 ComfyUI 的队列和历史记录中（ComfyUI 可能已重启），停止等待");
    throw ComfyUIError("ComfyUI 已重启，任务已丢失（不在队列中，也不在历史记录中），请重试",
                       "ComfyUI 已重启，任务已丢失");
  }
  if (presence_from_ != 0 && r.id >= presence_from_) {
    presence_from_ = 0;
    if (!r.reply.is_object()) {
      // Out of the queue while its history cannot be read (a trickle, a page that is no
      // JSON): it ended, and the reading of its outputs, with tries of its own, tells how.
      absent_ = 0;
      if (++unread_ < 2) return false;
      wait_log().warning("[comfyui][llm_wait] ⚠️ 任务 " + utf8::head(prompt_id_, 8) +
                         "... 已不在 ComfyUI 的队列中，其历史记录两次读取失败，结束等待，由读取结果判定");
      return true;
    }
    unread_ = 0;
    if (r.reply.contains(prompt_id_)) {
      absent_ = 0;  // an entry still being written: undecided
      return false;
    }
    if (++absent_ < 2) return false;
    wait_log().error("[comfyui][llm_wait] ❌ 任务 " + utf8::head(prompt_id_, 8) +
                     "... 连续两次不在 ComfyUI 的队列和历史记录中（队列可能被清空或任务被删除），停止等待");
    throw ComfyUIError("ComfyUI 的队列中已没有这个任务（可能被清空），已停止等待，将重新提交",
                       "ComfyUI 的队列中已没有这个任务（可能被清空）");
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Submit settled: the look at the start of a cycle

// A cancel: our prompt is interrupted (only while it runs) and taken out of the queue. One
// that had finished all the same keeps its result (true: it ended well); the look at the
// history for it takes a moment at most.
bool PromptWait::cancel_now() {
  if (!opt_.cancel_check || !opt_.cancel_check()) return false;
  reader_.halt();
  fresh_wanted_ = false;
  {
    const TransportStopScope lifted(nullptr);
    client_.aimed_stop(prompt_id_);
  }
  const double until = now() + kCancelLook;
  const TransportStopScope brief([this, until] { return now() >= until; });
  Json reply;
  if (client_.check_history_status(prompt_id_, reply).first) {
    wait_log().info("[comfyui][llm_wait] 任务 " + utf8::head(prompt_id_, 8) + "... 已取消，但 ComfyUI 已完成它，保留结果");
    if (opt_.history) *opt_.history = std::move(reply);
    return true;
  }
  throw ComfyUIError("任务已被取消");
}

// Whether the engine still holds the prompt in its queue, running or pending; an engine that
// does not answer counts as holding it (the verdict is left undecided).
bool PromptWait::still_queued() {
  const Json q = client_.get_queue_status();
  if (!q.value("online", false)) return true;
  for (const char* key : {"running_tasks", "pending_tasks"})
    for (const auto& task : q[key])
      if (task.is_object() && task.value("prompt_id", std::string()) == prompt_id_) return true;
  return false;
}

// Whether the engine still holds the prompt: queued, running or in its history. A prompt in
// none of them on two looks in a row was cleared or deleted by someone else, or never queued
// (an id answered but not taken): it will never end. The first look waits one interval; the
// history read after the queue (the prompt may have ended between the two) decides it when it
// answers, and no new look starts before.
bool PromptWait::presence_check() {
  if (presence_from_ != 0 || now() - last_presence_ < t_.presence_interval) return false;
  last_presence_ = now();
  if (still_queued()) {
    absent_ = 0;
    unread_ = 0;
    return false;
  }
  // A read still under way began before the queue look: it gives way to a fresh one.
  if (reader_.running_for() > 0) {
    reader_.halt();
    fresh_wanted_ = false;
  }
  presence_from_ = ask();
  return pump();
}

// Silence report and the stuck test, at the start of a cycle only; throws the time-out error
// when stuck.
void PromptWait::assess() {
  Logger& log = wait_log();
  const double at = now();
  const double elapsed = at - start_;
  const double silent_f = std::floor(at - last_msg_);
  const std::string silent = whole(at - last_msg_);
  bool stuck = false;
  if (elapsed < t_.loading_grace) {
    if (silent_f >= t_.silence_report && !silence_reported_) {
      log.info("[comfyui][llm_wait] 模型加载期: 已等待" + whole(elapsed) + "s/" + num_text(t_.loading_grace) +
               "s，最近" + silent + "s无消息（正常，冷启动加载慢）");
      silence_reported_ = true;
    }
  } else if (!exec_started_) {
    if (silent_f > t_.silence_report && !silence_reported_) {
      log.warning("[comfyui][llm_wait] ⚠️ 已等待" + whole(elapsed) + "s，模型加载完成但推理未开始，最近" + silent +
                  "s无消息（继续等待，总超时" + num_text(timeout_) + "s）");
      silence_reported_ = true;
    }
  } else {
    if (silent_f >= t_.silence_report && !silence_reported_) {
      const double since = at - (last_progress_ ? *last_progress_ : exec_started_at_);
      log.info("[comfyui][llm_wait] 推理进行中: 已开始" + whole(since) + "s，最近" + silent + "s无新消息");
      silence_reported_ = true;
    }
    if (silent_f >= t_.stuck_timeout) stuck = true;
  }
  if (stuck && opt_.asset_run) {
    // A long image or video step may send nothing for minutes: only a prompt that the engine
    // no longer runs (or an engine that does not answer) counts as stuck.
    bool answered = false;
    const bool running = client_.prompt_is_running(prompt_id_, &answered);
    if (answered && running) stuck = false;
  }
  if (!stuck) return;
  log.error("[comfyui][llm_wait] ❌ 判定假死：推理开始后连续" + silent + "秒无任何WebSocket消息（超过阈值" +
            num_text(t_.stuck_timeout) + "s），已等待总时长" + whole(elapsed) + "s");
  log_line("[comfyui] ⚠️ LLM假死检测：推理开始后连续" + silent + "秒无进度消息，判定假死，中断任务重试...");
  try {
    client_.interrupt_prompt(prompt_id_);
    client_.delete_queued(prompt_id_);
    clock_.sleep(t_.stuck_pause);
    client_.free_memory(false, true, 10);
  } catch (const std::exception& e) {
    log.warning(std::string("[comfyui][llm_wait] interrupt/清理失败（不影响抛异常）: ") + e.what());
  }
  throw TimeoutError("LLM推理假死（连续" + silent + "秒无进度更新），已自动中断，将重试");
}

bool PromptWait::submit_settled() {
  if (cancel_now()) return true;
  ask();
  if (settle(kHistoryHeadStart)) return true;
  if (presence_check()) return true;
  assess();
  return false;
}

// ---------------------------------------------------------------------------------
// Followed: the connection and its messages

// A pause that still notices a cancel within a slice.
bool PromptWait::pause(double seconds) {
  const double until = std::min(now() + seconds, deadline_);
  while (now() < until) {
    clock_.sleep(std::min(t_.receive_slice, until - now()));
    if (cancel_now()) return true;
    if (pump()) return true;
  }
  return false;
}

// A connection that could not be opened: the probe, the offline count and the pause before the
// next attempt. True: the wait ended well meanwhile.
bool PromptWait::attempt_failed() {
  if (cancel_now()) return true;
  if (take_stashed()) return true;
  if (pump()) return true;
  first_attempt_ = false;
  if (client_.is_running()) {
    offline_ = 0;
  } else {
    ++offline_;
    if (offline_ >= t_.offline_probes) {
      client_.aimed_stop(prompt_id_);
      throw ComfyUIError("ComfyUI 已离线（连续" + std::to_string(offline_) + "次探测失败），任务终止",
                         "ComfyUI 进程已退出");
    }
  }
  if (pause(reconnect_pause_)) return true;
  reconnect_pause_ = std::min(reconnect_pause_ * 2, t_.reconnect_max);
  return false;
}

bool PromptWait::follow() {
  const double handshake = std::clamp(std::floor(deadline_ - now()), 5.0, 30.0);
  std::unique_ptr<EngineSocket> ws;
  try {
    // A connect or an upgrade the engine keeps waiting ends when the history read beside it
    // shows the end, or at a cancel.
    const TransportStopScope connecting([this] {
      if (reader_.holds_end() || (opt_.cancel_check && opt_.cancel_check())) return true;
      look_while_connecting();
      return false;
    });
    ws = client_.transport().connect_ws(client_.ws_url() + "?clientId=" + url_quote(client_id_), handshake);
  } catch (...) {
    return attempt_failed();
  }
  if (take_stashed()) return true;
  // The offline count goes back to 0 only on a probe that answers.
  reconnect_pause_ = t_.reconnect_first;
  SocketCloser closer{ws};
  // A prompt that ended while we were connecting sends nothing more: ask now.
  ask();
  // After a reconnect: an engine that restarted meanwhile has lost its queue, and a prompt it
  // holds neither queued nor in its history will never end. The history is read again after
  // the queue, as the prompt may have ended between the two reads.
  if (!first_attempt_ && !still_queued()) lost_from_ = ask();
  first_attempt_ = false;
  if (settle(kHistoryHeadStart)) return true;
  return listen(*ws);
}

bool PromptWait::listen(EngineSocket& ws) {
  while (now() < deadline_) {
    double slice = std::max(0.01, std::min(t_.receive_slice, deadline_ - now()));
    if (reader_.busy()) slice = std::min(slice, kLookSlice);  // its answer is looked at soon
    if (socket_end_) slice = std::min(slice, kEndLookInterval);
    std::string frame;
    const auto got = ws.receive(frame, slice);
    if (pump()) return true;
    if (got == EngineSocket::Recv::Closed) return false;
    if (on_frame(got, frame)) return true;
  }
  return false;
}

bool PromptWait::on_frame(EngineSocket::Recv got, const std::string& frame) {
  if (got == EngineSocket::Recv::Timeout) {
    // A model node sends nothing while it writes: an open connection is never judged silent or
    // stuck; the history and a cancel are still looked at.
    if (cancel_now()) return true;
    if (end_confirmed()) return true;
    if (!reader_.busy() && now() - last_hist_ >= t_.history_interval) ask();
    return presence_check();
  }
  const double at = now();
  if (end_confirmed()) return true;
  if (!reader_.busy() && at - last_hist_ >= t_.history_interval) ask();
  if (presence_check()) return true;
  if (opt_.cancel_check && at - last_cancel_ >= t_.receive_slice) {
    last_cancel_ = at;
    if (cancel_now()) return true;
  }
  if (got == EngineSocket::Recv::Binary || frame.empty()) return false;
  Json msg;
  try {
    msg = parse_json(frame);
  } catch (const ValueError&) {
    return false;
  }
  if (!msg.is_object()) throw TypeError("WebSocket message is not an object");
  const std::string type = msg.contains("type") && !msg["type"].is_null() ? py::str(msg["type"]) : "";
  const Json data = msg.contains("data") && !msg["data"].is_null() ? msg["data"] : Json::object();

  const double prev_silence = std::floor(now() - last_msg_);
  last_msg_ = now();
  silence_reported_ = false;
  if (prev_silence > 30)
    wait_log().info("[comfyui][llm_wait] 收到WebSocket消息 type=" + type + "，此前静默了" + num_text(prev_silence) +
                    "秒");
  return on_message(type, data);
}

bool PromptWait::on_message(const std::string& type, const Json& data) {
  Logger& log = wait_log();
  auto need_object = [&] {
    if (!data.is_object()) throw TypeError("'data' of a " + type + " message is not an object");
  };
  auto same_prompt = [&] {
    return data.contains("prompt_id") && data["prompt_id"].is_string() &&
           data["prompt_id"].get<std::string>() == prompt_id_;
  };
  if (type == "progress") {
    if (!opt_.on_progress) return false;
    need_object();
    const double max = data.contains("max") && data["max"].is_number() ? data["max"].get<double>() : 0.0;
    if (max > 0) {
      if (!exec_started_) {
        const Json value = data.contains("value") ? data["value"] : Json(0);
        log.info("[comfyui][llm_wait] ✅ 收到第一个progress消息，推理正式开始！进度: " + py::str(value) + "/" +
                 py::str(data["max"]));
        exec_started_at_ = now();
      }
      exec_started_ = true;
      last_progress_ = now();
    }
    opt_.on_progress(data);
  } else if (type == "executing") {
    need_object();
    const Json node = data.contains("node") ? data["node"] : Json();
    if (truthy(node)) {
      if (!exec_started_) {
        log.info("[comfyui][llm_wait] ✅ 收到executing节点消息(node=" + py::str(node) + ")，推理开始执行");
        exec_started_at_ = now();
      }
      exec_started_ = true;
    } else if (node.is_null() && same_prompt() && !socket_end_) {
      return ended();
    }
  } else if (type == "execution_error") {
    need_object();
    if (same_prompt()) {
      if (is_out_of_memory(data)) throw_out_of_memory(data);
      auto [short_text, full] = simplify_comfyui_error(data);
      throw ComfyUIError("执行错误: " + short_text, short_text, full);
    }
  } else if (type == "execution_interrupted") {
    need_object();
    if (same_prompt()) throw ComfyUIError("执行被中断");
  } else if (type == "execution_cached") {
    if (!opt_.on_progress) return false;
    need_object();
    Json cached = Json::object();
    cached["cached"] = data.contains("nodes") && !data["nodes"].is_null() ? data["nodes"] : Json::array();
    opt_.on_progress(cached);
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Ended: the end the socket told

bool PromptWait::ended() {
  // Final only once the history holds the end: a relay may pass this message on before the
  // engine has written the entry.
  wait_log().info("[comfyui][llm_wait] ✅ LLM任务执行完成，总耗时" + whole(now() - start_) + "秒");
  socket_end_ = true;
  last_end_look_ = now();
  ask();
  return settle(kHistoryHeadStart) || end_confirmed();
}

bool PromptWait::end_confirmed() {
  if (!socket_end_) return false;
  if (reader_.running_for() > kEndConfirm) {
    reader_.halt();
    fresh_wanted_ = false;
    wait_log().warning("[comfyui][llm_wait] ⚠️ 任务 " + utf8::head(prompt_id_, 8) +
                       "... 已结束，但历史记录读取过慢，结束等待，由读取结果判定");
    return true;
  }
  if (reader_.busy()) return false;
  const double at = now();
  if (at - last_end_look_ < kEndLookInterval) return false;
  last_end_look_ = at;
  ask();
  return false;
}

// ---------------------------------------------------------------------------------
// The deadline

void PromptWait::timed_out() {
  reader_.halt();
  log_line("[comfyui] wait_for_completion超时(" + num_text(timeout_) + "s)，自动中断任务 " + utf8::head(prompt_id_, 8) +
           "...");
  try {
    auto [ok, text] = client_.interrupt_prompt(prompt_id_);
    log_line(std::string("[comfyui] interrupt结果: ") + (ok ? "True" : "False") + " " + text);
    auto [ok2, text2] = client_.delete_queued(prompt_id_);
    log_line(std::string("[comfyui] delete_queue结果: ") + (ok2 ? "True" : "False") + " " + text2);
    client_.free_memory(false, true);
  } catch (const std::exception& e) {
    log_line(std::string("[comfyui] 超时清理时出错（不影响超时抛出）: ") + e.what());
  }
  throw ComfyUIError("等待 prompt " + prompt_id_ + " 超时 (" + num_text(timeout_) + "s)");
}

}  // namespace orvane::engine
