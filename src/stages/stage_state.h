// Shared state of the stage runner, kept in memory only: a cancel flag per stage of a
// project, a status log of the last 200 lines per stage with the time of its newest line,
// and the runner's two constants. Keys are (project id, stage). Each operation is atomic
// under a short lock per map; web routes, stage runs and the pipeline share one instance.
#pragma once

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

#include "base/json.h"
#include "core/config.h"

namespace orvane::stages {

// The frame rate handed to the video-prompt builders.
inline constexpr int FPS = VIDEO_FPS;
// Asset kind -> display label ("character_image" "人物三视图", ...).
extern const Json KIND_LABELS;
// Lines a stage log keeps.
inline constexpr size_t STAGE_LOG_CAPACITY = 200;

class StageState {
 public:
  // Seconds since the epoch; empty: the real clock.
  using Clock = std::function<double()>;
  explicit StageState(Clock now = {});
  StageState(const StageState&) = delete;
  StageState& operator=(const StageState&) = delete;

  void request_cancel(const std::string& pid, const std::string& stage);
  bool is_cancelled(const std::string& pid, const std::string& stage) const;
  void clear_cancel(const std::string& pid, const std::string& stage);

  // Appends {time "HH:MM:SS" local, message}; the oldest line goes past 200.
  void log_stage_status(const std::string& pid, const std::string& stage,
                        const std::string& message);
  // A copy, oldest first. since > 0: the entries from that index on.
  Json get_stage_logs(const std::string& pid, const std::string& stage, int64_t since = 0) const;
  // Drops the log and its time.
  void clear_stage_logs(const std::string& pid, const std::string& stage);
  // Wall-clock time of the newest line; none without a log.
  std::optional<double> stage_log_time(const std::string& pid, const std::string& stage) const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    std::string time;
    std::string message;
  };
  struct Log {
    std::deque<Entry> lines;
    double stamp = 0;
  };

  Clock now_;
  mutable std::mutex cancel_lock_;
  std::set<Key> cancel_flags_;
  mutable std::mutex log_lock_;
  std::map<Key, Log> logs_;
};

}  // namespace orvane::stages
