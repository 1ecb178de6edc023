/*
 * Runs posted jobs on a pool that grows by one thread at a time up to its limit, with one mutex
 * guarding the queue, the thread list and the idle count; closing refuses new jobs and joins the
 * threads once they have drained the queue.
 */
#include "production/pipeline/download_workers.h"

#include <pthread.h>

namespace orvane::production {

DownloadWorkers::DownloadWorkers(int workers) : workers_(workers < 1 ? 1 : workers) {}

DownloadWorkers::~DownloadWorkers() { close(); }

bool DownloadWorkers::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    // A new thread only when none is idle and the count allows.
    if (idle_ == 0 && static_cast<int>(threads_.size()) < workers_) threads_.emplace_back([this] { run(); });
  }
  cv_.notify_one();
  return true;
}

void DownloadWorkers::close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    // Swapped out here and joined after the lock is released, since a worker needs the mutex to
    // take the remaining jobs and leave.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void DownloadWorkers::run() {
  pthread_setname_np(pthread_self(), "download");
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    ++idle_;
    cv_.wait(l, [this] { return closed_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // closed and drained
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    try {
      job();
    } catch (...) {
    }
    l.lock();
  }
}

}  // namespace orvane::production
