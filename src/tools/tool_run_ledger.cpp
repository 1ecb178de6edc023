/*
 * Keeps the toolbox runs as a JSON array in memory, guarded by one mutex and written back to the
 * file as runs change. A run of this process enters as "running" through started() and leaves
 * through ended(). If the process stops in between, the next constructor turns that record into
 * "following". The follower then finds it through to_settle() and moves it to "done" or "failed",
 * where it stays until dismiss() removes it or newer ends push it out.
 */
#include "tools/tool_run_ledger.h"

#include <chrono>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"

namespace orvane::tools {

namespace {

// Ends of earlier runs kept for the page; older ones go.
constexpr size_t kKeptEnds = 20;

double wall_now() { return io_clock().now(); }

bool is_state(const Json& run, const char* state) { return jstr(run, "state") == state; }

}  // namespace

ToolRunLedger::ToolRunLedger(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  Json stored;
  try {
    stored = read_json_file(file_);
  } catch (const std::exception& e) {
    log_line(std::string("[tools] 工具运行记录无法读取，按空记录处理: ") + e.what());
    return;
  }
  bool changed = false;
  for (const Json& run : jget(stored, "runs")) {
    if (!run.is_object() || jstr(run, "prompt_id").empty()) continue;
    Json kept = run;
    // under way when its process ended: from now on followed on the engine
    if (is_state(run, "running")) kept["state"] = "following", changed = true;
    // Records in any other state are dropped here; ends and runs already being followed are taken
    // over as they are.
    if (is_state(kept, "following") || is_state(kept, "done") || is_state(kept, "failed")) runs_.push_back(kept);
  }
  if (changed) {
    std::lock_guard<std::mutex> lock(mutex_);
    save_locked();
  }
}

void ToolRunLedger::save_locked() const {
  // A failed write is only logged, so the run itself goes on; memory is then ahead of the file
  // until a later save succeeds.
  try {
    atomic_write(file_, dump_stored(Json{{"runs", runs_}}));
  } catch (const std::exception& e) {
    log_line(std::string("[tools] 工具运行记录写入失败: ") + e.what());
  }
}

void ToolRunLedger::started(const std::string& prompt_id, const std::string& tool_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  runs_.push_back(Json{{"prompt_id", prompt_id}, {"tool_id", tool_id}, {"state", "running"}, {"started_at", wall_now()}});
  // Saved at once, so the record is on disk if the process stops before ended() is reached.
  save_locked();
}

void ToolRunLedger::ended(const std::string& prompt_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matches "running" records only: a followed one with the same id has to end through
  // settle_locked().
  Json kept = Json::array();
  for (const Json& run : runs_)
    if (!(is_state(run, "running") && jstr(run, "prompt_id") == prompt_id)) kept.push_back(run);
  if (kept.size() == runs_.size()) return;
  runs_ = std::move(kept);
  save_locked();
}

std::vector<Json> ToolRunLedger::to_settle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Json> out;
  for (const Json& run : runs_)
    if (is_state(run, "following")) out.push_back(run);
  return out;
}

// The caller holds mutex_. The state, the result or error under `key`, and the end time change
// together before the one save.
void ToolRunLedger::settle_locked(const std::string& prompt_id, const char* state, const char* key, Json value) {
  for (Json& run : runs_) {
    if (!is_state(run, "following") || jstr(run, "prompt_id") != prompt_id) continue;
    run["state"] = state;
    run[key] = std::move(value);
    run["ended_at"] = wall_now();
  }
  // Runs are appended in order, so the oldest ends go first: with 21 ends the first one met is
  // skipped, the count falls to 20 and the rest stay. Running and followed runs neither count nor
  // go.
  size_t ends = 0;
  for (const Json& run : runs_) ends += !is_state(run, "running") && !is_state(run, "following");
  Json kept = Json::array();
  for (Json& run : runs_) {
    const bool end = !is_state(run, "running") && !is_state(run, "following");
    if (end && ends > kKeptEnds) {
      --ends;
      continue;
    }
    kept.push_back(std::move(run));
  }
  runs_ = std::move(kept);
  save_locked();
}

void ToolRunLedger::settled_done(const std::string& prompt_id, const Json& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  settle_locked(prompt_id, "done", "result", result);
}

void ToolRunLedger::settled_failed(const std::string& prompt_id, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  settle_locked(prompt_id, "failed", "error", error);
}

Json ToolRunLedger::left_runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json out = Json::array();
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it)
    if (!is_state(*it, "running")) out.push_back(*it);
  return out;
}

bool ToolRunLedger::dismiss(const std::string& prompt_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json kept = Json::array();
  for (const Json& run : runs_) {
    // A followed run does not match, so its id leaves the sizes equal and the answer is false.
    const bool seen = jstr(run, "prompt_id") == prompt_id && (is_state(run, "done") || is_state(run, "failed"));
    if (!seen) kept.push_back(run);
  }
  if (kept.size() == runs_.size()) return false;
  runs_ = std::move(kept);
  save_locked();
  return true;
}

}  // namespace orvane::tools
