// The change listeners of the pipeline's projects.
#include "production/pipeline/pipeline_changes.h"

#include <algorithm>

#include "production/pipeline/pipeline_common.h"

namespace orvane::production {

// Keeps one vector of listener entries under a mutex and calls a project's listeners when a change
// is reported. Registration hands out a rising handle, and removal has to give back that handle
// with the same project id. Both log how many entries remain, counted under the lock and written
// after it is released.
ChangeHandle PipelineChanges::on_change(const std::string& pid, ChangeListener callback) {
  ChangeHandle h;
  size_t mine = 0, all = 0;
  {
    std::lock_guard<std::mutex> l(change_callbacks_lock_);
    h = next_change_handle_++;
    change_callbacks_.push_back({pid, h, std::move(callback)});
    for (const auto& e : change_callbacks_) mine += e.pid == pid ? 1 : 0;
    all = change_callbacks_.size();
  }
  vlog(pid, "", "on_change 注册: 本pid回调数=" + std::to_string(mine) + " 全部回调数=" + std::to_string(all));
  return h;
}

void PipelineChanges::off_change(const std::string& pid, ChangeHandle handle) {
  size_t mine = 0, all = 0;
  {
    std::lock_guard<std::mutex> l(change_callbacks_lock_);
    auto it = std::find_if(change_callbacks_.begin(), change_callbacks_.end(),
                           [&](const ChangeEntry& e) { return e.pid == pid && e.handle == handle; });
    if (it != change_callbacks_.end()) change_callbacks_.erase(it);
    for (const auto& e : change_callbacks_) mine += e.pid == pid ? 1 : 0;
    all = change_callbacks_.size();
  }
  vlog(pid, "", "off_change 注销: 本pid回调数=" + std::to_string(mine) + " 全部回调数=" + std::to_string(all));
}

void PipelineChanges::notify_change(const std::string& pid) {
  // The copy lets a listener call on_change or off_change without locking the mutex twice in one
  // thread. A listener removed after the copy was taken can still get this one call.
  std::vector<ChangeListener> copy;
  {
    std::lock_guard<std::mutex> l(change_callbacks_lock_);
    for (const auto& e : change_callbacks_)
      if (e.pid == pid) copy.push_back(e.callback);
  }
  for (const auto& cb : copy) {
    try {
      cb();
    } catch (...) {
    }
  }
}

}  // namespace orvane::production
