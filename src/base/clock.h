// Time as the program reads it: the wall clock, a steady clock, a pause, and a pause a stop
// ends early. Services take a Clock& (the system clock by default); tests hand a ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace orvane {

// A flag that threads wait on with a time-out.
class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Up to `seconds` (forever when negative); true when the flag is set.
  bool wait_for(double seconds);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch.
  virtual double now() const = 0;
  // Seconds of a clock that never goes back (durations, deadlines).
  virtual double steady() const = 0;
  virtual void sleep(double seconds) = 0;
  // A pause of up to `seconds` (forever when negative) that the event ends early; true when
  // the event is set.
  virtual bool wait(StopEvent& event, double seconds) = 0;
};

// The process's real clock.
Clock& system_clock();

// The real clock, for the times of I/O with the world outside the program (deadlines of
// sockets, requests and child processes, HTTP dates, file times, waits on other processes):
// these run on it whatever clock a service was handed.
Clock& io_clock();

// For library calls that take std::chrono values: whole milliseconds of `seconds` (cut toward
// zero), and the time points of the real clock for one of its steady() times and for one of its
// now() times (seconds since the epoch).
std::chrono::milliseconds whole_ms(double seconds);
std::chrono::steady_clock::time_point steady_point(double steady_seconds);
std::chrono::system_clock::time_point wall_point(double epoch_seconds);

// A clock that moves only when told or slept on: sleep and wait advance it at once by the
// pause asked for and record it. A wait without end still blocks until the event is set.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0);

  double now() const override;
  double steady() const override;
  void sleep(double seconds) override;
  bool wait(StopEvent& event, double seconds) override;

  void set(double seconds);
  void advance(double seconds);
  // Every pause asked for so far (sleeps and waits), in order.
  std::vector<double> pauses() const;
  // Called with each pause before the clock moves (outside the clock's lock).
  void on_pause(std::function<void(double seconds)> fn);

 private:
  void pause(double seconds);

  mutable std::mutex mu_;
  double start_;
  double t_;
  std::vector<double> pauses_;
  std::function<void(double)> on_pause_;
};

}  // namespace orvane
