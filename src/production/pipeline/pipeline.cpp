// The pipeline's face: the task listener and the orderly shutdown of the parts.
#include "production/pipeline/pipeline.h"

namespace orvane::production {

Pipeline::Pipeline(Orchestrator& orchestrator, TaskReports& reports, AutoRoad& road)
    : orchestrator_(orchestrator), reports_(reports), road_(road) {
  // Last: from here on every task change reaches the reports.
  listener_ = orchestrator_.on_progress([this](const TaskPtr& t) { listener_entry(t); });
}

Pipeline::~Pipeline() {
  road_.close();
  orchestrator_.off_progress(listener_);
  {
    // A report copied before the removal may still arrive: it is dropped, and the ones
    // being handled are waited for.
    std::unique_lock<std::mutex> l(listener_mu_);
    closing_ = true;
    listener_cv_.wait(l, [this] { return listener_calls_ == 0; });
  }
  reports_.close();
}

void Pipeline::listener_entry(const TaskPtr& task) {
  {
    std::lock_guard<std::mutex> l(listener_mu_);
    if (closing_) return;
    ++listener_calls_;
  }
  struct Leave {
    Pipeline& p;
    ~Leave() {
      // Told under the lock: once the count is 0 the closing pipeline may go at once, its
      // signal with it.
      std::lock_guard<std::mutex> l(p.listener_mu_);
      --p.listener_calls_;
      p.listener_cv_.notify_all();
    }
  } leave{*this};
  reports_.on_task_update(task);
}

}  // namespace orvane::production
