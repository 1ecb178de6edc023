// The live pipeline and task streams: the first snapshot at once, then after each wait a
// keepalive and the snapshot again when its text changed. A wait ends on a change (the
// listener marks the stream and wakes it; a mark given while not waiting shortens the next
// wait) or at its period (the timer wakes it); changes coming faster than the stream's gap are
// gathered into one snapshot. No thread is held while waiting.
#include <atomic>
#include <map>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "production/assets/asset_library.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/production_routes_detail.h"
#include "web/sse.h"

namespace orvane::production {

StreamTimer::StreamTimer() : thread_([this] { run(); }) {}

StreamTimer::~StreamTimer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StreamTimer::schedule(double when, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    due_.emplace(when, std::move(fn));
  }
  cv_.notify_all();
}

void StreamTimer::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > io_clock().steady()) {
      cv_.wait_until(lock, steady_point(first->first));
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    lock.lock();
  }
}

std::string SnapshotTexts::text(const std::string& pid) {
  const uint64_t generation = index_.generation(pid);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = made_.find(pid);
    if (it != made_.end() && it->second.first == generation) return it->second.second;
  }
  // Read after the generation: a change meanwhile makes the next call read again.
  std::string text = queue_.snapshot_text(pid);
  std::lock_guard<std::mutex> lock(mu_);
  made_[pid] = {generation, text};
  return text;
}

namespace production_detail {

namespace {

// What the listener and the timer share with the stream.
struct Signal {
  std::mutex mu;
  bool pending = false;
  std::function<void()> wake;

  void mark() {
    std::function<void()> w;
    {
      std::lock_guard<std::mutex> lock(mu);
      pending = true;
      w = wake;
    }
    if (w) w();
  }
  void poke() {
    std::function<void()> w;
    {
      std::lock_guard<std::mutex> lock(mu);
      w = wake;
    }
    if (w) w();
  }
  bool take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(pending, false);
  }
  bool peek() {
    std::lock_guard<std::mutex> lock(mu);
    return pending;
  }
};

struct StreamSource {
  // Registers the listener; the returned function removes it.
  std::function<std::function<void()>(std::function<void()> listener)> subscribe;
  std::function<std::string()> snapshot_text;
  bool report_errors = false;  // an error becomes {"error": message} instead of ending the stream
  double period = 3.0;
  double gap = 0;  // the least time between two snapshots a change brings (wall seconds)
};

class SnapshotStream : public web::AsyncStreamBody {
 public:
  SnapshotStream(StreamSource src, std::shared_ptr<StreamTimer> timer, Clock& clock)
      : src_(std::move(src)), timer_(std::move(timer)), clock_(clock), sig_(std::make_shared<Signal>()) {}
  ~SnapshotStream() override { unsubscribe(); }

  void set_wake(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(sig_->mu);
    sig_->wake = std::move(wake);
  }

  std::optional<std::string> next() override {
    // The blocking form (not used by the server): pieces as they come, sleeping in between.
    return next_polled([this] {
      clock_.sleep(0.02);
      return true;
    });
  }

  Poll poll(std::string& piece, bool) override {
    if (ended_) return Poll::End;
    if (!started_) {
      started_ = true;
      std::weak_ptr<Signal> weak = sig_;
      unsubscribe_ = src_.subscribe([weak] {
        if (auto s = weak.lock()) s->mark();
      });
      snapping_ = true;
    }
    if (snapping_) {
      snapping_ = false;
      sig_->take();
      last_snap_ = io_clock().steady();
      gap_poke_ = false;
      std::string text;
      bool failed = false;
      try {
        text = src_.snapshot_text();
      } catch (const std::exception& e) {
        if (!src_.report_errors) {
          unsubscribe();
          ended_ = true;
          return Poll::End;
        }
        failed = true;
        text = e.what();
      }
      begin_wait();
      if (failed) {
        piece = "data: " + dump_stream(Json{{"error", text}}) + "\n\n";
        return Poll::Piece;
      }
      if (!last_ || *last_ != text) {
        last_ = text;
        piece = "data: " + text + "\n\n";
        return Poll::Piece;
      }
    }
    bool changed = sig_->peek();
    if (changed && src_.gap > 0) {
      const double ready = last_snap_ + src_.gap;
      if (io_clock().steady() < ready) {
        changed = false;
        if (!gap_poke_) {
          gap_poke_ = true;
          std::weak_ptr<Signal> weak = sig_;
          timer_->schedule(ready, [weak] {
            if (auto s = weak.lock()) s->poke();
          });
        }
      }
    }
    if (changed || clock_.steady() >= deadline_) {
      snapping_ = true;
      piece = ": keepalive\n\n";
      return Poll::Piece;
    }
    return Poll::Pending;
  }

  void close() override {
    ended_ = true;
    unsubscribe();
  }

 private:
  void begin_wait() {
    // The period on the stream's clock; the timer wakes the connection once it has gone by
    // (read after the deadline, so never before it).
    deadline_ = clock_.steady() + src_.period;
    const double wake = io_clock().steady() + src_.period;
    std::weak_ptr<Signal> weak = sig_;
    timer_->schedule(wake, [weak] {
      if (auto s = weak.lock()) s->poke();
    });
  }
  void unsubscribe() {
    std::function<void()> off;
    {
      std::lock_guard<std::mutex> lock(off_mu_);
      off = std::move(unsubscribe_);
      unsubscribe_ = nullptr;
    }
    if (off) off();
  }

  StreamSource src_;
  std::shared_ptr<StreamTimer> timer_;
  Clock& clock_;
  std::shared_ptr<Signal> sig_;
  bool started_ = false;
  bool ended_ = false;
  bool snapping_ = false;
  std::optional<std::string> last_;
  double deadline_ = 0;
  double last_snap_ = 0;
  bool gap_poke_ = false;
  std::mutex off_mu_;
  std::function<void()> unsubscribe_;
};

}  // namespace

web::Reply pipeline_stream(const ProductionRouteServices& s, const std::shared_ptr<StreamTimer>& timer,
                           const std::shared_ptr<SnapshotTexts>& texts, web::Request& req) {
  const std::string pid = req.param("pid");
  PipelineChanges* changes = &s.changes;
  StreamSource src;
  src.subscribe = [changes, pid](std::function<void()> listener) -> std::function<void()> {
    const ChangeHandle h = changes->on_change(pid, std::move(listener));
    return [changes, pid, h] { changes->off_change(pid, h); };
  };
  src.snapshot_text = [texts, pid] { return texts->text(pid); };
  src.report_errors = true;
  src.period = s.pipeline_stream_period;
  src.gap = s.pipeline_stream_gap;
  return web::event_stream_reply(std::make_shared<SnapshotStream>(std::move(src), timer, s.clock));
}

web::Reply tasks_stream(const ProductionRouteServices& s, const std::shared_ptr<StreamTimer>& timer,
                        web::Request&) {
  Orchestrator* orch = &s.orchestrator;
  StreamSource src;
  src.subscribe = [orch](std::function<void()> listener) -> std::function<void()> {
    const ListenerHandle h = orch->on_progress([listener](const TaskPtr&) { listener(); });
    return [orch, h] { orch->off_progress(h); };
  };
  src.snapshot_text = [orch] {
    Json list = Json::array();
    for (Json& t : orch->list_tasks()) list.push_back(std::move(t));
    return dump_stream(list);
  };
  src.period = s.tasks_stream_period;
  return web::event_stream_reply(std::make_shared<SnapshotStream>(std::move(src), timer, s.clock));
}

}  // namespace production_detail
}  // namespace orvane::production
