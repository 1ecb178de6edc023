#include "web/scheduler.h"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orvane::web::detail {

namespace net = boost::asio;

namespace {

int64_t now_ns() { return static_cast<int64_t>(io_clock().steady() * 1e9); }

}  // namespace

// The thread that runs a loop. `busy_since` (steady-clock nanoseconds, 0 when not) is set while
// it is in a handler, for the watchdog that hands the loop over when it stays there.
struct alignas(64) Runner {
  std::atomic<int64_t> busy_since{0};
  std::atomic<uint64_t> entries{0};
};

// The runner of the loop this thread is running, if any.
thread_local Runner* t_runner = nullptr;

// One event loop: its own io_context, run by one runner at a time (two while a runner that was
// handed over finishes its handler).
struct Loop {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::atomic<Runner*> runner{nullptr};
};

Scheduler::Scheduler(int n, int max_threads) : workers_(max_threads) {
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
}

Scheduler::~Scheduler() { workers_.join(); }

net::io_context& Scheduler::context(size_t loop) { return loops_[loop]->ioc; }

void Scheduler::start() {
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_stop_ = false;
  }
  watchdog_ = std::thread([this] { watch(); });
  workers_.on_wait = [this] { poke_watchdog(); };
  for (auto& loop : loops_) workers_.submit([this, l = loop.get()] { run_loop(*l); }, true);
  workers_.start_spares();
}

void Scheduler::stop_loops() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->ioc.stop();
  }
}

void Scheduler::join() {
  workers_.join();
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_stop_ = true;
    watch_cv_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
}

void Scheduler::close_loops() {
  if (loops_.empty()) return;
  loops_.front().reset();
  loops_.clear();
}

bool Scheduler::on_loop_thread() { return t_runner != nullptr; }

BusyMark::BusyMark(Scheduler& scheduler) : runner_(t_runner) {
  if (!runner_) return;
  runner_->entries.store(runner_->entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  runner_->busy_since.store(now_ns());
  scheduler.poke_watchdog();
}

BusyMark::~BusyMark() {
  if (runner_) runner_->busy_since.store(0, std::memory_order_release);
}

// Runs the loop until it is handed over (then leaves once its handler is done) or stopped.
void Scheduler::run_loop(Loop& loop) {
  Runner* me = nullptr;
  {
    std::lock_guard<std::mutex> lock(runners_mu_);
    if (free_runners_.empty()) {
      runners_.push_back(std::make_unique<Runner>());
      free_runners_.push_back(runners_.back().get());
    }
    me = free_runners_.back();
    free_runners_.pop_back();
  }
  Runner* none = nullptr;
  if (loop.runner.compare_exchange_strong(none, me)) {
    t_runner = me;
    while (true) {
      try {
        if (loop.ioc.run_one() == 0) break;  // stopped
      } catch (...) {
        log_err_line("[http] event loop task failed: " + failure_text(std::current_exception()));
      }
      if (loop.runner.load() == me) continue;
      // handed over while in a handler: take the loop back if nobody has yet, else leave it
      none = nullptr;
      if (!loop.runner.compare_exchange_strong(none, me)) break;
    }
    t_runner = nullptr;
  }
  std::lock_guard<std::mutex> lock(runners_mu_);
  free_runners_.push_back(me);
}

void Scheduler::hand_over(Loop& loop, Runner* from) {
  if (!loop.runner.compare_exchange_strong(from, nullptr)) return;
  workers_.submit([this, &loop] { run_loop(loop); }, true);
}

// Hands over every loop whose runner has stayed in one handler for a while. It looks every
// millisecond while requests come, and sleeps when none has for a while.
void Scheduler::watch() {
  constexpr int64_t kHandOverNs = 2'000'000;  // also how long a task may wait for a thread
  constexpr int kQuietTicks = 200;
  std::unique_lock<std::mutex> lock(watch_mu_);
  int quiet = 0;
  uint64_t last_entries = 0;
  while (!watch_stop_) {
    bool busy = false;
    uint64_t entries = 0;
    const int64_t now = now_ns();
    for (auto& loop : loops_) {
      Runner* r = loop->runner.load();
      if (!r) continue;
      entries += r->entries.load(std::memory_order_relaxed);
      const int64_t since = r->busy_since.load();
      if (since == 0) continue;
      busy = true;
      if (now - since >= kHandOverNs) hand_over(*loop, r);
    }
    if (workers_.grow(std::chrono::nanoseconds(kHandOverNs))) busy = true;
    quiet = busy || entries != last_entries ? 0 : quiet + 1;
    last_entries = entries;
    if (quiet < kQuietTicks) {
      watch_cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return watch_stop_; });
      continue;
    }
    // going to sleep: a runner entering a handler or a task waiting for a thread from here on
    // sees it and wakes us
    watch_asleep_ = true;
    bool entered = false;
    for (auto& loop : loops_) {
      Runner* r = loop->runner.load();
      if (r && r->busy_since.load() != 0) entered = true;
    }
    if (entered || workers_.grow(std::chrono::nanoseconds(kHandOverNs))) {
      watch_asleep_ = false;
      continue;
    }
    watch_cv_.wait(lock, [&] { return !watch_asleep_.load() || watch_stop_; });
    quiet = 0;
  }
}

}  // namespace orvane::web::detail
