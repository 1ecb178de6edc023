/*
 * Supplies the real clock, a hand-driven one and the stop flag that both can wait on. SystemClock
 * leaves its waits to StopEvent, while ManualClock turns a pause into a record, a hook call and a
 * jump of its own time. Each ManualClock lock covers just its own fields and is released before
 * the hook runs.
 */
#include "base/clock.h"

#include <chrono>
#include <thread>

#include "base/fs.h"

namespace orvane {

void StopEvent::set() {
  {
    std::lock_guard<std::mutex> l(mu_);
    set_ = true;
  }
  // Notified after the lock is released, so a woken thread does not run straight into a mutex
  // still held here.
  cv_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard<std::mutex> l(mu_);
  set_ = false;
}

bool StopEvent::is_set() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}

bool StopEvent::wait_for(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate makes both waits ignore spurious wake-ups and return at once when the flag is
  // already set.
  if (seconds < 0) {
    cv_.wait(l, [this] { return set_; });
    return true;
  }
  return cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return set_; });
}

namespace {

class SystemClock final : public Clock {
 public:
  double now() const override { return now_ts(); }
  double steady() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  bool wait(StopEvent& event, double seconds) override { return event.wait_for(seconds); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Clock& io_clock() { return system_clock(); }

std::chrono::milliseconds whole_ms(double seconds) {
  // The cast drops the fraction: 0.0015 s becomes 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

std::chrono::steady_clock::time_point steady_point(double steady_seconds) {
  using namespace std::chrono;
  // Fits SystemClock::steady(), which counts from the same epoch; ManualClock's steady() counts
  // from its own start.
  return steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(steady_seconds)));
}

std::chrono::system_clock::time_point wall_point(double epoch_seconds) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(epoch_seconds)));
}

ManualClock::ManualClock(double start) : start_(start), t_(start) {}

double ManualClock::now() const {
  std::lock_guard<std::mutex> l(mu_);
  return t_;
}

double ManualClock::steady() const {
  std::lock_guard<std::mutex> l(mu_);
  // start_ stays fixed, so a clock made at 100 and set to 130 reads 30 here.
  return t_ - start_;
}

void ManualClock::set(double seconds) {
  std::lock_guard<std::mutex> l(mu_);
  t_ = seconds;
}

void ManualClock::advance(double seconds) {
  std::lock_guard<std::mutex> l(mu_);
  t_ += seconds;
}

std::vector<double> ManualClock::pauses() const {
  std::lock_guard<std::mutex> l(mu_);
  return pauses_;
}

void ManualClock::on_pause(std::function<void(double)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_pause_ = std::move(fn);
}

void ManualClock::pause(double seconds) {
  std::function<void(double)> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    pauses_.push_back(seconds);
    // The hook is copied and called outside the lock, so it may read or move this clock itself. If
    // it advances by 2 during a pause of 5, the time moves by 7.
    hook = on_pause_;
  }
  if (hook) hook(seconds);
  if (seconds > 0) advance(seconds);
}

void ManualClock::sleep(double seconds) { pause(seconds); }

bool ManualClock::wait(StopEvent& event, double seconds) {
  // An event already set costs no time and records no pause. Otherwise the full pause is added
  // even when the hook sets the event, and the flag is read afterwards to give the result.
  if (event.is_set()) return true;
  if (seconds < 0) return event.wait_for(-1);
  pause(seconds);
  return event.is_set();
}

}  // namespace orvane
