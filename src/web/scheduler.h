// The scheduler of the HTTP transport: the event loops, each run by one thread at a time; the
// worker pool that runs them and the stream pieces; and the watchdog that hands a loop whose
// thread has stayed 2 ms in one handler to a spare pool thread, so the handler blocks no other
// connection of its loop. Private to the transport's sources; Asio stays in the source.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "web/http_text.h"

namespace boost::asio {
class io_context;
}

namespace orvane::web::detail {

// Threads for work that may take long: a loop whose runner stays in a handler, stream pieces.
// A task goes to an idle thread; without one, an urgent task gets a new thread at once and the
// others wait in turn until `grow` (called every millisecond while tasks wait) sees the first one
// waiting too long, so a burst of quick tasks starts no crowd of threads. Beyond a few spares,
// threads leave after a second without work.
class Workers {
 public:
  explicit Workers(size_t cap) : cap_(std::max<size_t>(cap, kSpare + 1)) {}
  ~Workers() { join(); }

  // Called when a task had to wait for a thread.
  std::function<void()> on_wait;

  // `urgent` tasks go before the others and never wait for a thread.
  void submit(std::function<void()> fn, bool urgent = false) {
    bool waits = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      Task t{std::move(fn), io_clock().steady()};
      if (urgent) queue_.push_front(std::move(t));
      else queue_.push_back(std::move(t));
      if (queue_.size() <= idle_) {
        cv_.notify_one();
      } else if (urgent || threads_ == 0) {
        spawn();
      } else {
        waits = true;
      }
    }
    if (waits && on_wait) on_wait();
  }

  // Starts the spare threads (once, after the first tasks have theirs).
  void start_spares() {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < kSpare; ++i) spawn();
  }

  // Gives a new thread to the first waiting task when it has waited `after`; true while tasks wait.
  bool grow(std::chrono::nanoseconds after) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() <= idle_) return false;
    if (io_clock().steady() - queue_.front().queued >= std::chrono::duration<double>(after).count() &&
        threads_ < cap_)
      spawn();
    return true;
  }

  // Runs what is queued, then waits for every thread to end; later tasks are dropped.
  void join() {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  struct Task {
    std::function<void()> fn;
    double queued;  // on the real clock's steady()
  };

  void spawn() {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (!queue_.empty()) {
        std::function<void()> fn = std::move(queue_.front().fn);
        queue_.pop_front();
        lock.unlock();
        try {
          fn();
        } catch (...) {
          log_err_line("[http] worker task failed: " + failure_text(std::current_exception()));
        }
        fn = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      // the first few idle threads wait as long as it takes; the others leave after a second
      const bool spare = idle_ < kSpare;
      auto ready = [&] { return !queue_.empty() || stopping_; };
      ++idle_;
      bool woken = true;
      if (spare) cv_.wait(lock, ready);
      else woken = cv_.wait_for(lock, std::chrono::seconds(1), ready);
      --idle_;
      if (!woken && idle_ >= kSpare) break;
    }
    --threads_;
    gone_.notify_all();
  }

  static constexpr size_t kSpare = 2;  // idle threads that stay however long they wait
  std::mutex mu_;
  std::condition_variable cv_, gone_;
  std::deque<Task> queue_;
  size_t cap_, threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

struct Runner;
struct Loop;

class Scheduler {
 public:
  // `loops` event loops (0: one per core), at most `max_threads` pool threads.
  Scheduler(int loops, int max_threads);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  size_t loop_count() const { return loops_.size(); }
  boost::asio::io_context& context(size_t loop);
  Workers& workers() { return workers_; }

  // Starts the watchdog and runs every loop on a pool thread.
  void start();
  // Lets every loop's run end (its work guard dropped, the context stopped).
  void stop_loops();
  // Waits for the pool threads, then ends the watchdog.
  void join();
  void join_workers() { workers_.join(); }
  // Destroys the loops, the first one first.
  void close_loops();

  // Called by a runner entering a handler: wakes the watchdog when it sleeps.
  void poke_watchdog() {
    if (!watch_asleep_.load()) return;
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_asleep_ = false;
    watch_cv_.notify_one();
  }

  // True on a thread that is running one of the loops.
  static bool on_loop_thread();

 private:
  void run_loop(Loop& loop);
  void hand_over(Loop& loop, Runner* from);
  void watch();

  std::vector<std::unique_ptr<Loop>> loops_;
  // runners are kept until the server goes: the watchdog may still look at one that left
  std::mutex runners_mu_;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::vector<Runner*> free_runners_;
  // the watchdog
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::atomic<bool> watch_asleep_{false};
  bool watch_stop_ = false;
  std::thread watchdog_;
  // last: its tasks hold connections of the loops
  Workers workers_;
};

// Marks the runner as in a handler for as long as it lives.
class BusyMark {
 public:
  explicit BusyMark(Scheduler& scheduler);
  ~BusyMark();
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  Runner* runner_;
};

}  // namespace orvane::web::detail
