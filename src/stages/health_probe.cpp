// Whether the engine is online (with a grace time) and whether a running stage is alive.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "stages/health_probe.h"

namespace orvane::stages {

// Judges whether the engine is reachable and whether a stage marked as running is really at work.
// Two separate answers are built here. The polling check probes the engine and bridges short
// dropouts with its own timestamp. The health record combines the stored stage status, the engine
// status, the queue, the busy flag and the last log time into an alive flag or one alert text, and
// keeps a second timestamp, so neither caller extends the other's grace time.
const std::vector<std::string> RUNNING_STATUSES = {"generating", "self_checking"};

namespace {

constexpr double kGraceSeconds = 10;
constexpr double kAliveSeconds = 60;
constexpr double kStuckSeconds = 120;
constexpr double kQueueTimeout = 3;

const char* const kOfflineAlert =
    "⚠️ ComfyUI 已离线，可能已崩溃或爆显存。\n"
    "\n"
    "可能原因：\n"
    "• 显存不足（生成大视频时常见）\n"
    "• ComfyUI 进程异常退出\n"
    "\n"
    "恢复步骤：\n"
    "1. 关闭 ComfyUI 窗口（如果还在）\n"
    "2. 在软件设置中重新启动 ComfyUI\n"
    "3. 等待 ComfyUI 完全启动后\n"
    "4. 点击「开始生成」继续未完成的部分（已完成的保留）\n"
    "\n"
    "您的项目数据不会丢失，重启后可继续生成。";

const char* const kIdleAlert =
    "⚠️ 阶段标记为生成中，但 ComfyUI 队列空闲且无任务。\n"
    "\n"
    "可能任务已异常退出。\n"
    "\n"
    "恢复步骤：\n"
    "1. 点击「停止」按钮\n"
    "2. 点击「开始生成」继续未完成的部分（已完成的保留）\n"
    "\n"
    "您的项目数据不会丢失。";

// Fractions of a second are cut off, not rounded: 130.9 reads as 130.
std::string stuck_alert(double seconds) {
  return "⚠️ 阶段已 " + std::to_string(static_cast<long long>(seconds)) +
         " 秒无活动日志，可能任务已卡死。\n"
         "\n"
         "恢复步骤：\n"
         "1. 点击「停止」按钮\n"
         "2. 点击「开始生成」继续未完成的部分（已完成的保留）\n"
         "\n"
         "您的项目数据不会丢失。";
}

// Length of a queue list of the reply; a missing list is empty.
int64_t queue_count(const Json& queue, const char* key) {
  if (!queue.is_object()) throw TypeError("queue reply is not a map");
  if (!queue.contains(key)) return 0;
  const Json& list = queue[key];
  // Throwing here lands in the inner catch of get_stage_health, so a malformed reply costs the
  // count and not the whole record.
  if (!list.is_array() && !list.is_object())
    throw TypeError(std::string("object of type '") + list.type_name() + "' has no len()");
  return static_cast<int64_t>(list.size());
}

}  // namespace

HealthProbe::HealthProbe(ProjectStore& store, EnginePort& engine, StageState& state, Clock& clock)
    : store_(store), engine_(engine), state_(state), clock_(clock) {}

bool HealthProbe::is_comfyui_online_with_grace() {
  bool online = false;
  try {
    online = engine_.probe();
  } catch (...) {
    online = false;
  }
  // Read after the probe returns, so the time a slow probe takes counts against the grace time.
  const double t = clock_.now();
  if (online) {
    poll_last_comfyui_online_ts_.store(t);
    return true;
  }
  // Strictly less: 9.9 s after the last online answer still counts as online, 10 s does not.
  return t - poll_last_comfyui_online_ts_.load() < kGraceSeconds;
}

Json HealthProbe::get_stage_health(const std::string& pid, const std::string& stage) {
  const std::string stage_status = store_.stage_status(pid, stage);
  bool online = false;
  int64_t running = 0, pending = 0;
  try {
    const Json status = engine_.status();
    const bool engine_running = truthy(jget(status, "running"));
    const double t = clock_.now();
    if (engine_running) {
      last_comfyui_online_ts_.store(t);
      online = true;
    } else if (t - last_comfyui_online_ts_.load() < kGraceSeconds) {
      online = true;
    }
    if (online) {
      // Has its own try so that a failed queue read leaves online as decided above. The counts
      // keep whatever was set before the failure, 0 at first.
      try {
        const Json queue = engine_.read_queue(kQueueTimeout);
        running = queue_count(queue, "queue_running");
        pending = queue_count(queue, "queue_pending");
      } catch (...) {
      }
    }
  } catch (...) {
  }

  const bool busy = engine_.busy();
  const std::optional<double> last_log = state_.stage_log_time(pid, stage);
  std::optional<double> since;
  // A log time of 0 is treated as no log at all, which leaves since empty and skips both time
  // tests below.
  if (last_log && *last_log != 0) since = clock_.now() - *last_log;

  bool alive = false;
  Json alert = nullptr;
  if (std::find(RUNNING_STATUSES.begin(), RUNNING_STATUSES.end(), stage_status) !=
      RUNNING_STATUSES.end()) {
    // The order decides. Any sign of work wins, so an offline engine raises no alert while the
    // last log is under 60 s old. With the engine online, an empty queue and nothing busy, a log
    // 90 s old gives the idle alert and one 130 s old the stuck alert.
    if (online && (running > 0 || pending > 0)) alive = true;
    else if (busy) alive = true;
    else if (since && *since < kAliveSeconds) alive = true;
    else if (!online) alert = kOfflineAlert;
    else if (since && *since > kStuckSeconds) alert = stuck_alert(*since);
    else alert = kIdleAlert;
  }

  Json out = Json::object();
  out["stage_status"] = stage_status;
  out["comfyui_online"] = online;
  out["comfyui_queue_running"] = running;
  out["comfyui_queue_pending"] = pending;
  out["orchestrator_busy"] = busy;
  out["last_log_time"] = last_log ? Json(*last_log) : Json(nullptr);
  out["seconds_since_log"] = since && *since != 0 ? Json(py::round(*since, 1)) : Json(nullptr);
  out["is_alive"] = alive;
  out["alert"] = alert;
  return out;
}

}  // namespace orvane::stages
