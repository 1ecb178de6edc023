#include "stages/stage_state.h"

#include <algorithm>
#include <cstddef>

#include "base/fs.h"

namespace orvane::stages {

const Json KIND_LABELS = {
    {"character_image", "人物三视图"},
    {"scene_image", "场景图"},
    {"storyboard_video", "分镜视频"},
};

StageState::StageState(Clock now) : now_(std::move(now)) {}

void StageState::request_cancel(const std::string& pid, const std::string& stage) {
  std::lock_guard<std::mutex> lock(cancel_lock_);
  cancel_flags_.emplace(pid, stage);
}

bool StageState::is_cancelled(const std::string& pid, const std::string& stage) const {
  std::lock_guard<std::mutex> lock(cancel_lock_);
  return cancel_flags_.count(Key(pid, stage)) != 0;
}

void StageState::clear_cancel(const std::string& pid, const std::string& stage) {
  std::lock_guard<std::mutex> lock(cancel_lock_);
  cancel_flags_.erase(Key(pid, stage));
}

void StageState::log_stage_status(const std::string& pid, const std::string& stage,
                                  const std::string& message) {
  const double ts = now_ ? now_() : now_ts();
  Entry entry{local_time("%H:%M:%S", ts), message};
  std::lock_guard<std::mutex> lock(log_lock_);
  Log& log = logs_[Key(pid, stage)];
  if (log.lines.size() >= STAGE_LOG_CAPACITY) log.lines.pop_front();
  log.lines.push_back(std::move(entry));
  log.stamp = ts;
}

Json StageState::get_stage_logs(const std::string& pid, const std::string& stage,
                                int64_t since) const {
  std::deque<Entry> copy;
  {
    std::lock_guard<std::mutex> lock(log_lock_);
    auto it = logs_.find(Key(pid, stage));
    if (it != logs_.end()) {
      const auto& lines = it->second.lines;
      const size_t from = since > 0 ? std::min(static_cast<size_t>(since), lines.size()) : 0;
      copy.assign(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
    }
  }
  Json out = Json::array();
  for (auto& e : copy) out.push_back(Json{{"time", std::move(e.time)}, {"message", std::move(e.message)}});
  return out;
}

void StageState::clear_stage_logs(const std::string& pid, const std::string& stage) {
  std::lock_guard<std::mutex> lock(log_lock_);
  logs_.erase(Key(pid, stage));
}

std::optional<double> StageState::stage_log_time(const std::string& pid,
                                                 const std::string& stage) const {
  std::lock_guard<std::mutex> lock(log_lock_);
  auto it = logs_.find(Key(pid, stage));
  if (it == logs_.end()) return std::nullopt;
  return it->second.stamp;
}

}  // namespace orvane::stages
