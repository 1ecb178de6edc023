// Collects the printed diagnostics while it lives: the whole text and its lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace orvane::testing_support {

// Hooks the logger's tee for its own lifetime, so a test can search what was printed. The callback
// holds this object's address, hence no copying, and the destructor clears the hook rather than
// putting an earlier one back. Writers and readers share one mutex.
class LogCapture {
 public:
  LogCapture() {
    set_tee([this](std::string_view text, bool) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += text;
      pending_ += text;
      size_t nl;
      // A piece may end mid-line: "a\nb" adds the line "a" and leaves "b" in pending_ until its
      // newline comes.
      while ((nl = pending_.find('\n')) != std::string::npos) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    });
  }
  ~LogCapture() { set_tee(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything printed, as it was written.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> with(const std::string& part) {
    std::vector<std::string> out;
    // lines() hands back a copy, so the search runs without the lock.
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(const std::string& part) { return !with(part).empty(); }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::testing_support
