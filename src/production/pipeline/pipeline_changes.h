// The pipeline's change listeners: live views of a project (the page's stream) are told when
// its assets change. Every part notifies through them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::production {

using ChangeHandle = uint64_t;
using ChangeListener = std::function<void()>;

class PipelineChanges {
 public:
  // Each registration is one entry (the same listener twice: two entries, both called).
  ChangeHandle on_change(const std::string& pid, ChangeListener callback);
  // Removes the entry of that handle under that project; anything else removes nothing.
  void off_change(const std::string& pid, ChangeHandle handle);
  // Calls the project's listeners outside the lock, in registration order; their errors
  // are swallowed.
  void notify_change(const std::string& pid);

 private:
  struct ChangeEntry {
    std::string pid;
    ChangeHandle handle;
    ChangeListener callback;
  };
  mutable std::mutex change_callbacks_lock_;
  std::vector<ChangeEntry> change_callbacks_;
  ChangeHandle next_change_handle_ = 1;
};

}  // namespace orvane::production
