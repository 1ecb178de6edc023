/*
 * Runs the registered hooks on cancel while holding the one mutex, so off() waits out a running
 * hook before it erases it.
 */
#include "base/cancel.h"

namespace orvane {

bool CancelFlag::cancelled() const {
  std::lock_guard<std::mutex> l(mu_);
  return cancelled_;
}

void CancelFlag::cancel() {
  std::lock_guard<std::mutex> l(mu_);
  // A repeated cancel stops here, so no hook runs twice.
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, hook] : hooks_) hook();
}

int CancelFlag::on_cancel(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(mu_);
  if (cancelled_) hook();
  const int id = ++next_;
  hooks_.emplace(id, std::move(hook));
  return id;
}

void CancelFlag::off(int id) {
  std::lock_guard<std::mutex> l(mu_);
  hooks_.erase(id);
}

}  // namespace orvane
