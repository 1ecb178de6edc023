/*
 * Cancel flags, status logs and run claims are kept here in separate maps and sets, all keyed by
 * project and stage. A run takes its claim with claim_stage_run, and the claim's destructor or
 * release hands the pair back through release_run, which wakes the waiters. Stops join two of the
 * groups: request_stop ties a cancel flag to the claim held at that moment, so clear_cancel cannot
 * drop it before the claim ends. Where both locks are needed, run_lock_ is taken before
 * cancel_lock_.
 */
#include "stages/stage_state.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "base/fs.h"

namespace orvane::stages {

const Json KIND_LABELS = {
    {"character_image", "人物三视图"},
    {"scene_image", "场景图"},
    {"storyboard_video", "分镜视频"},
};

StageState::StageState(Clock& clock) : clock_(clock) {}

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
  const Key key(pid, stage);
  // The flag outlives the run as well: release_run drops only the hold, so the flag stays set
  // until the next clear_cancel for the pair.
  if (held_stops_.count(key)) return;
  cancel_flags_.erase(key);
}

void StageState::request_stop(const std::string& pid, const std::string& stage) {
  const Key key(pid, stage);
  // Both locks are held together so that the run cannot end between the two inserts. Otherwise a
  // hold could be added after release_run had cleaned up, and it would then block clear_cancel
  // with no run to end it.
  std::lock_guard<std::mutex> runs(run_lock_);
  std::lock_guard<std::mutex> lock(cancel_lock_);
  cancel_flags_.insert(key);
  // Without a claimed run this is a plain cancel flag, which the next clear_cancel removes.
  if (runs_.count(key)) held_stops_.insert(key);
}

bool StageState::stop_held(const std::string& pid, const std::string& stage) const {
  const Key key(pid, stage);
  std::lock_guard<std::mutex> runs(run_lock_);
  std::lock_guard<std::mutex> lock(cancel_lock_);
  return runs_.count(key) && held_stops_.count(key) && cancel_flags_.count(key);
}

void StageState::log_stage_status(const std::string& pid, const std::string& stage,
                                  const std::string& message) {
  const double ts = clock_.now();
  Entry entry{local_time("%H:%M:%S", ts), message};
  std::lock_guard<std::mutex> lock(log_lock_);
  const Key key(pid, stage);
  // The counter lives apart from the log, so dropping the oldest line or clearing the log never
  // reuses a number. After 250 lines the log holds numbers 51 to 250.
  entry.number = ++log_numbers_[key];
  Log& log = logs_[key];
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
      // An index into the lines held now, not a line number. It is capped at the size: 500 against
      // 200 lines gives an empty result, while zero or a negative value gives them all.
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

Json StageState::stage_logs_after(const std::string& pid, const std::string& stage,
                                  int64_t after, int64_t& last) const {
  std::vector<Entry> copy;
  {
    std::lock_guard<std::mutex> lock(log_lock_);
    auto it = logs_.find(Key(pid, stage));
    if (it != logs_.end())
      for (const auto& e : it->second.lines)
        if (e.number > after) copy.push_back(e);
  }
  Json out = Json::array();
  for (auto& e : copy) {
    // Read before it is written, so the caller must set it beforehand; with no newer lines it
    // keeps that value.
    last = std::max(last, e.number);
    out.push_back(Json{{"time", std::move(e.time)}, {"message", std::move(e.message)}});
  }
  return out;
}

// --- run claims -------------------------------------------------------------------

StageRunClaim::StageRunClaim(StageState* state, std::string pid, std::string stage)
    : state_(state), pid_(std::move(pid)), stage_(std::move(stage)) {}

StageRunClaim::StageRunClaim(StageRunClaim&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      pid_(std::move(other.pid_)),
      stage_(std::move(other.stage_)) {}

StageRunClaim& StageRunClaim::operator=(StageRunClaim&& other) noexcept {
  if (this != &other) {
    // The claim already held must go first, while pid_ and stage_ still name its pair.
    release();
    state_ = std::exchange(other.state_, nullptr);
    pid_ = std::move(other.pid_);
    stage_ = std::move(other.stage_);
  }
  return *this;
}

StageRunClaim::~StageRunClaim() { release(); }

void StageRunClaim::release() {
  // The pointer is cleared before the call, which makes a second release, or the destructor after
  // it, do nothing.
  if (StageState* s = std::exchange(state_, nullptr)) s->release_run(StageState::Key(pid_, stage_));
}

StageRunClaim StageState::claim_stage_run(const std::string& pid, const std::string& stage) {
  std::lock_guard<std::mutex> lock(run_lock_);
  if (!runs_.emplace(pid, stage).second) return {};
  return StageRunClaim(this, pid, stage);
}

// Lock order: run_lock_, then cancel_lock_.
void StageState::release_run(const Key& key) {
  {
    std::lock_guard<std::mutex> lock(run_lock_);
    runs_.erase(key);
    std::lock_guard<std::mutex> flags(cancel_lock_);
    held_stops_.erase(key);
  }
  // Waiters for all pairs share this condition, so every one is woken and checks its own pair.
  run_ended_.notify_all();
}

bool StageState::stage_run_active(const std::string& pid, const std::string& stage) const {
  std::lock_guard<std::mutex> lock(run_lock_);
  return runs_.count(Key(pid, stage)) != 0;
}

bool StageState::wait_stage_run_end(const std::string& pid, const std::string& stage,
                                    double timeout) const {
  const Key key(pid, stage);
  std::unique_lock<std::mutex> lock(run_lock_);
  // The lock is given up while waiting, so the run can end meanwhile. A timeout of zero or less
  // just checks the present state.
  return run_ended_.wait_for(lock, std::chrono::duration<double>(std::max(timeout, 0.0)),
                             [&] { return runs_.count(key) == 0; });
}

std::vector<std::pair<std::string, std::string>> StageState::active_stage_runs() const {
  std::lock_guard<std::mutex> lock(run_lock_);
  return {runs_.begin(), runs_.end()};
}

}  // namespace orvane::stages
