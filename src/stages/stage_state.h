// Shared state of the stage runner, kept in memory only: a cancel flag per stage of a
// project, a status log of the last 200 lines per stage with the time of its newest line,
// the claim of the one run a stage may have at a time, and the runner's two constants.
// Keys are (project id, stage). Each operation is atomic under a short lock per map; web
// routes, stage runs and the pipeline share one instance.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/config.h"

namespace orvane::stages {

// The frame rate handed to the video-prompt builders.
inline constexpr int FPS = VIDEO_FPS;
// Asset kind -> display label ("character_image" "人物三视图", ...).
extern const Json KIND_LABELS;
// Lines a stage log keeps.
inline constexpr size_t STAGE_LOG_CAPACITY = 200;

class StageState;

// The claim of a stage's one run: held for the whole run and released when it is destroyed,
// moved from or released. An empty claim holds nothing.
class StageRunClaim {
 public:
  StageRunClaim() = default;
  StageRunClaim(StageRunClaim&& other) noexcept;
  StageRunClaim& operator=(StageRunClaim&& other) noexcept;
  StageRunClaim(const StageRunClaim&) = delete;
  StageRunClaim& operator=(const StageRunClaim&) = delete;
  ~StageRunClaim();

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& pid() const { return pid_; }
  const std::string& stage() const { return stage_; }
  void release();

 private:
  friend class StageState;
  StageRunClaim(StageState* state, std::string pid, std::string stage);
  StageState* state_ = nullptr;
  std::string pid_, stage_;
};

class StageState {
 public:
  // The clock stamps the log lines.
  explicit StageState(Clock& clock = system_clock());
  StageState(const StageState&) = delete;
  StageState& operator=(const StageState&) = delete;

  void request_cancel(const std::string& pid, const std::string& stage);
  bool is_cancelled(const std::string& pid, const std::string& stage) const;
  // Leaves a flag that request_stop set during the pair's claim until that claim has ended.
  void clear_cancel(const std::string& pid, const std::string& stage);
  // The cancel flag of a stop: while the pair's run claim is held, the flag holds until that
  // run has ended, also when the run clears its flag at its start.
  void request_stop(const std::string& pid, const std::string& stage);
  // Whether a stop holds the pair's claimed run: nothing more of that run may start.
  bool stop_held(const std::string& pid, const std::string& stage) const;

  // Appends {time "HH:MM:SS" local, message}; the oldest line goes past 200.
  void log_stage_status(const std::string& pid, const std::string& stage,
                        const std::string& message);
  // A copy, oldest first. since > 0: the entries from that index on.
  Json get_stage_logs(const std::string& pid, const std::string& stage, int64_t since = 0) const;
  // Drops the log and its time.
  void clear_stage_logs(const std::string& pid, const std::string& stage);
  // Wall-clock time of the newest line; none without a log.
  std::optional<double> stage_log_time(const std::string& pid, const std::string& stage) const;
  // Lines are numbered per pair from 1, counting on across clears. The lines numbered after
  // `after`, oldest first, as {time, message}; `last` becomes the newest number returned.
  Json stage_logs_after(const std::string& pid, const std::string& stage, int64_t after,
                        int64_t& last) const;

  // The pair's run claim; an empty one while another claim of the pair is held.
  StageRunClaim claim_stage_run(const std::string& pid, const std::string& stage);
  bool stage_run_active(const std::string& pid, const std::string& stage) const;
  // Waits up to `timeout` seconds for the pair's claim to end; true when none is held.
  bool wait_stage_run_end(const std::string& pid, const std::string& stage, double timeout) const;
  // Every claimed pair, (pid, stage) in key order.
  std::vector<std::pair<std::string, std::string>> active_stage_runs() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    std::string time;
    std::string message;
    int64_t number = 0;
  };
  friend class StageRunClaim;
  void release_run(const Key& key);
  struct Log {
    std::deque<Entry> lines;
    double stamp = 0;
  };

  Clock& clock_;
  mutable std::mutex cancel_lock_;
  std::set<Key> cancel_flags_;
  std::set<Key> held_stops_;  // stops made while the pair's claim was held
  mutable std::mutex log_lock_;
  std::map<Key, Log> logs_;
  std::map<Key, int64_t> log_numbers_;  // newest number per pair; kept across clears
  mutable std::mutex run_lock_;
  mutable std::condition_variable run_ended_;
  std::set<Key> runs_;
};

}  // namespace orvane::stages
