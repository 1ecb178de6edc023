// A value that one thread may replace while others read it: every read is a copy taken under
// the value's own lock. Copying the holder copies the value.
#pragma once

#include <mutex>
#include <utility>

namespace orvane {

template <class T>
class LiveValue {
 public:
  LiveValue() = default;
  LiveValue(T value) : value_(std::move(value)) {}  // NOLINT: converts like the value
  LiveValue(const LiveValue& o) : value_(o.get()) {}
  LiveValue& operator=(const LiveValue& o) {
    if (this != &o) set(o.get());
    return *this;
  }

  T get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace orvane
