// A few threads of their own for the downloads of finished outputs, so that a slow answer
// delays only its own asset and never the orchestrator's worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::production {

class DownloadWorkers {
 public:
  explicit DownloadWorkers(int workers = 3);
  ~DownloadWorkers();
  DownloadWorkers(const DownloadWorkers&) = delete;
  DownloadWorkers& operator=(const DownloadWorkers&) = delete;

  // Runs `job` on a worker (threads start with the first job); false once closed (it does
  // not run). A job's exception is its own: the worker goes on.
  bool post(std::function<void()> job);
  // Jobs queued still run (they are told to end by their own cancellation); then the
  // workers end. No job is taken afterwards.
  void close();

 private:
  void run();

  const int workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool closed_ = false;
};

}  // namespace orvane::production
