// A cancellation shared between the one who cancels and the work it ends: a flag read
// between steps and hooks run at once when it is set (a hook closes the socket a blocked
// read waits on, say).
#pragma once

#include <functional>
#include <map>
#include <mutex>

namespace orvane {

class CancelFlag {
 public:
  bool cancelled() const;
  // Sets the flag and runs every hook, under the flag's lock (keep them short; a hook must
  // not reach this flag).
  void cancel();
  // Runs `hook` at the cancel (at once when already cancelled); the id removes it. Once
  // off() returned, the hook neither runs nor is running.
  int on_cancel(std::function<void()> hook);
  void off(int id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  int next_ = 0;
  std::map<int, std::function<void()>> hooks_;
};

// A hook held for a scope.
class CancelHook {
 public:
  CancelHook(CancelFlag* flag, std::function<void()> hook) : flag_(flag) {
    if (flag_) id_ = flag_->on_cancel(std::move(hook));
  }
  ~CancelHook() {
    if (flag_) flag_->off(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  CancelFlag* flag_;
  int id_ = 0;
};

}  // namespace orvane
