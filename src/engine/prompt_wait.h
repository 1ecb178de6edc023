// One wait for a submitted prompt, in its phases: the look after the submission (the
// history, whether the engine still holds it, the silence), the following of it over the
// socket (or the probes and pauses while the socket is refused), the end the socket told,
// confirmed by the history, and the answer of a history read that lists the outputs. Every
// time of a wait is read on the client's clock; the history is read beside the socket, on a
// thread of its own, so a slow answer holds no end. ComfyUIClient::wait_for_completion runs
// the phases in turn; a test may drive one on its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

// The prompt's history, read on a thread of its own, one read at a time, so that the wait keeps
// listening to the socket meanwhile. A halt stops the read under way within a slice of the
// transport's (its thread has a stop scope of its own); no read outlives the reader. A read
// ends after its cap on `clock` whatever comes (a trickle, say): it then counts as no answer.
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
  HistoryReader(ComfyUIClient& client, const std::string& prompt_id, Clock& clock);
  ~HistoryReader() { halt(); }
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // The id of the next read started; ids grow from 1.
  uint64_t next_id() const { return next_id_; }
  // A read was started and its result is not taken yet.
  bool busy() const { return thread_.joinable(); }
  // Starts a read; only when none is busy.
  void start();
  // Waits at most `seconds` (a slice of real time) for the read under way to end.
  void wait(double seconds);
  // Seconds on the clock since the read under way started, while its result has not come; 0
  // when none runs.
  double running_for();
  // A read ended with the prompt's end (well or not) and its result is not taken yet.
  bool holds_end();
  // The result of the read that ended, once.
  std::optional<Result> take();
  // Stops the read under way and waits for its thread; its result is dropped.
  void halt();

 private:
  ComfyUIClient& client_;
  const std::string prompt_id_;
  Clock& clock_;
  RequestWatch* const watch_;
  uint64_t next_id_ = 1;
  double started_ = 0;
  std::atomic<bool> halted_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result> result_;
  std::thread thread_;
};

class PromptWait {
 public:
  // The wait's state lives here, its times on the client's clock; `options` outlives it.
  PromptWait(ComfyUIClient& client, const std::string& prompt_id, const std::string& client_id,
             const WaitOptions& options);
  PromptWait(const PromptWait&) = delete;
  PromptWait& operator=(const PromptWait&) = delete;

  // The phases in turn until one ends the wait: true when the prompt ended well; throws
  // ComfyUIError, or TimeoutError when stuck.
  bool run();

  // Submit settled, at the start of each cycle: a cancel, the history given a head start, the
  // look whether the engine still holds the prompt, the silence report and the stuck test
  // (throws TimeoutError). True: the wait ended well.
  bool submit_settled();
  // Followed: one connection and its messages until it drops or the deadline passes, or one
  // failed attempt with its probe and its pause. True: the wait ended well.
  bool follow();
  // One receive of the followed connection (what came and its text). True: the wait ended
  // well.
  bool on_frame(EngineSocket::Recv got, const std::string& frame);
  // Ended: the socket told the end; final once the history holds it. True: the wait ended well.
  bool ended();
  // After the socket told the end: a history read every half second until one holds it; a read
  // the clock shows slower than the confirm is stopped and leaves the verdict to the reading of
  // the outputs (true).
  bool end_confirmed();
  // Outputs listed: the answer of one history read. True when it shows the end (the reply, which
  // lists the outputs, goes to the caller); throws the failure it shows, and the verdicts of the
  // look after a reconnect and of the look whether the engine still holds the prompt.
  bool outputs_listed(HistoryReader::Result& r);
  // The deadline passed: our prompt is stopped and the time-out raised.
  [[noreturn]] void timed_out();

  double deadline() const { return deadline_; }
  // Seconds on the clock since the wait began.
  double elapsed() const { return now() - start_; }
  // The history reads made so far.
  uint64_t history_reads() const { return reader_.next_id() - 1; }

 private:
  double now() const { return clock_.steady(); }
  bool cancel_now();
  bool pump();
  uint64_t ask();
  void look_while_connecting();
  bool take_stashed();
  bool settle(double seconds);
  void assess();
  bool pause(double seconds);
  bool still_queued();
  bool presence_check();
  bool attempt_failed();
  bool listen(EngineSocket& ws);
  bool on_message(const std::string& type, const Json& data);

  ComfyUIClient& client_;
  const std::string prompt_id_;
  const std::string client_id_;
  const WaitOptions& opt_;
  Clock& clock_;
  const WaitTuning t_;
  const double timeout_;
  const double start_;
  const double deadline_;

  double last_msg_;
  bool exec_started_ = false;
  double exec_started_at_;
  std::optional<double> last_progress_;
  bool silence_reported_ = false;
  double reconnect_pause_;
  double last_hist_;
  double last_cancel_;
  int offline_ = 0;
  bool first_attempt_ = true;

  // The engine reads of the wait end at once when the cancel comes (a slow answer, say).
  std::optional<TransportStopScope> stop_reads_;
  // The history reads, beside the socket. A read asked for while one is under way starts when
  // that one ends (`fresh_wanted_`), so that an answer always follows the moment it was asked for.
  HistoryReader reader_;
  bool fresh_wanted_ = false;
  // The first read whose answer decides the look after a reconnect, and the presence look.
  uint64_t lost_from_ = 0;
  uint64_t presence_from_ = 0;
  // Whether the prompt counts as gone: absent from the queue and, on the history read after,
  // from the history, twice in a row; or ended, out of the queue with no readable history.
  int absent_ = 0;
  int unread_ = 0;
  double last_presence_;
  // The socket told the end: the history is read until it holds it.
  bool socket_end_ = false;
  double last_end_look_;
  // An answer read while a connect waited that shows no end, kept for after the connect.
  std::optional<HistoryReader::Result> stashed_;
  double last_connect_look_;
};

}  // namespace orvane::engine
