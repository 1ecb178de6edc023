// Event handlers of a window, run in order on one thread of their own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/window.h"

namespace orvane::platform {

class WindowEvents {
 public:
  WindowEvents();
  ~WindowEvents();
  void subscribe(WindowEvent event, std::function<void()> handler);
  // Queues the event's handlers; returns at once.
  void raise(WindowEvent event);

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<WindowEvent, std::vector<std::function<void()>>> handlers_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvane::platform
