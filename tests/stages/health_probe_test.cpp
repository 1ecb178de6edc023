/*
 * Checks how HealthProbe decides whether a generating stage is still alive and which alert the
 * user gets. The fixture wires a fake engine to plain member variables, so a case changes a
 * variable and the next reading sees it. The record of get_stage_health combines the stage status,
 * the engine's online state, its queue, the orchestrator's busy flag and the age of the last log
 * line. The online state outlives a reading through a grace time, so readings on the shared probe
 * influence later ones and the cases move the fake clock on purpose.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/pyfmt.h"
#include "no_free_descriptors.h"
#include "stages/stages_fixture.h"

namespace orvane::stages::testing {
namespace {

// The engine, queue and orchestrator as each case sets them; the clock is the fixture's.
class StageHealth : public StageTest {
 protected:
  // The functions read the members when they are called, so wiring them once is enough. They are
  // assigned after health was built from engine, which works because health uses this same object
  // and not an earlier copy.
  StageHealth() {
    engine.get_status = [this]() -> Json {
      ++status_calls;
      if (status_fails) throw RuntimeError("manager gone");
      return {{"running", engine_running}, {"base_url", "http://127.0.0.1:8188"}};
    };
    // An empty optional stands for an engine that does not answer: the call throws instead of
    // returning a map.
    engine.queue = [this](double) -> Json {
      if (!queue) throw RequestConnectionError("no queue");
      return *queue;
    };
    // The poll probe asks this function while the health record takes its online state from
    // get_status, so a test can let one fail and keep the other online.
    engine.is_running = [this]() -> bool {
      if (probe_fails) throw RuntimeError("probe failed");
      return probe_online;
    };
    engine.is_busy = [this] { return busy; };
    pid = project();
  }

  void set_status(const std::string& st) {
    store.update_meta(pid, [&](Json& m) { m["stage_status"]["outline"] = st; });
  }
  // A log line `age` seconds before now.
  void log_line_aged(double age) {
    // log_stage_status is given no time, so the clock is set back for the call and then restored.
    // An age of 0 stamps the line with the present instant.
    const double now = fakes.clock.now();
    fakes.clock.set(now - age);
    state.log_stage_status(pid, "outline", "line");
    fakes.clock.set(now);
  }
  Json check() { return health.get_stage_health(pid, "outline"); }

  bool engine_running = true;
  bool status_fails = false;
  std::optional<Json> queue = Json{{"queue_running", Json::array()}, {"queue_pending", Json::array()}};
  bool probe_online = true;
  bool probe_fails = false;
  bool busy = false;
  int status_calls = 0;
  std::string pid;
  FakePorts engine;
  HealthProbe health{store, engine, state, fakes.clock};
};

const char* const kOffline =
    "⚠️ ComfyUI 已离线，可能已崩溃或爆显存。\n\n可能原因：\n• 显存不足（生成大视频时常见）\n• ComfyUI 进程异常退出\n\n"
    "恢复步骤：\n1. 关闭 ComfyUI 窗口（如果还在）\n2. 在软件设置中重新启动 ComfyUI\n3. 等待 ComfyUI 完全启动后\n"
    "4. 点击「开始生成」继续未完成的部分（已完成的保留）\n\n您的项目数据不会丢失，重启后可继续生成。";
const char* const kIdle =
    "⚠️ 阶段标记为生成中，但 ComfyUI 队列空闲且无任务。\n\n可能任务已异常退出。\n\n恢复步骤：\n1. 点击「停止」按钮\n"
    "2. 点击「开始生成」继续未完成的部分（已完成的保留）\n\n您的项目数据不会丢失。";
// Takes the seconds as text because the alert shows them cut to whole seconds, not rounded: an age
// of 130.7 needs "130".
std::string stuck(const std::string& secs) {
  return "⚠️ 阶段已 " + secs +
         " 秒无活动日志，可能任务已卡死。\n\n恢复步骤：\n1. 点击「停止」按钮\n2. 点击「开始生成」继续未完成的部分（已完成的保留）\n\n您的项目数据不会丢失。";
}

// The rows fix the order of the decision. A status that is not a running one gets no alert, even
// offline. Then a running queue, a busy orchestrator or a fresh log line is enough to be alive: 30
// s is fresh, 61 s is not. After that offline is reported first, and a silent stage with the
// engine online is idle at exactly 120 s and stuck at 130.7 s. A stage without a log has no age
// and so ends as idle or offline.
TEST_F(StageHealth, Verdicts) {
  struct Case {
    const char* name;
    const char* status;
    bool engine;
    int queued;  // prompts running in the engine's queue
    bool busy;
    std::optional<double> log_age;
    bool alive;
    Json alert;
  };
  const std::vector<Case> cases = {
      {"not running status, offline", "awaiting_confirm", false, 0, false, 500.0, false, nullptr},
      {"queue running", "generating", true, 1, false, 1000.0, true, nullptr},
      {"offline, orchestrator busy", "generating", false, 0, true, 1000.0, true, nullptr},
      {"offline, log 30 s", "generating", false, 0, false, 30.0, true, nullptr},
      {"offline, log 61 s", "generating", false, 0, false, 61.0, false, kOffline},
      {"idle 90 s", "generating", true, 0, false, 90.0, false, kIdle},
      {"stuck 130.7 s", "self_checking", true, 0, false, 130.7, false, stuck("130")},
      {"exactly 120.0 s", "generating", true, 0, false, 120.0, false, kIdle},
      {"no log, online", "generating", true, 0, false, std::nullopt, false, kIdle},
      {"no log, offline", "generating", false, 0, false, std::nullopt, false, kOffline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one project, so a line left by the row before would give the "no log" rows an
    // age.
    state.clear_stage_logs(pid, "outline");
    set_status(c.status);
    engine_running = c.engine;
    queue = Json{{"queue_running", Json::array()}, {"queue_pending", Json::array()}};
    for (int i = 0; i < c.queued; ++i) (*queue)["queue_running"].push_back({i, "prompt"});
    busy = c.busy;
    // This must come before the log line is written, or its age would be 100 s too large.
    fakes.clock.advance(100);  // each case well past the grace of the one before
    if (c.log_age) log_line_aged(*c.log_age);

    const Json h = check();
    EXPECT_EQ(h["is_alive"], c.alive);
    EXPECT_EQ(h["alert"], c.alert);
    EXPECT_EQ(h["stage_status"], c.status);
    EXPECT_EQ(h["comfyui_online"], c.engine);
    EXPECT_EQ(h["comfyui_queue_running"], c.engine ? c.queued : 0);
    EXPECT_EQ(h["orchestrator_busy"], c.busy);
    if (c.log_age) {
      // The exact comparison holds because log_line_aged computed the stamp with the same
      // subtraction.
      EXPECT_EQ(h["last_log_time"], fakes.clock.now() - *c.log_age);
      EXPECT_EQ(h["seconds_since_log"], py::round(*c.log_age, 1));
    } else {
      EXPECT_TRUE(h["last_log_time"].is_null());
      EXPECT_TRUE(h["seconds_since_log"].is_null());
    }
  }
}

// The expected keys are not in alphabetical order, so the record has to keep the order in which
// they were added.
TEST_F(StageHealth, RecordKeysAndRounding) {
  set_status("generating");
  log_line_aged(12.34);
  const Json h = check();
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stage_status", "comfyui_online", "comfyui_queue_running",
                                            "comfyui_queue_pending", "orchestrator_busy", "last_log_time",
                                            "seconds_since_log", "is_alive", "alert"}));
  EXPECT_EQ(h["seconds_since_log"], 12.3);
  EXPECT_EQ(h["is_alive"], true);

  // A log line of this very instant has no seconds since it.
  log_line_aged(0);
  EXPECT_TRUE(check()["seconds_since_log"].is_null());

  // A stage that was never set is pending.
  EXPECT_EQ(health.get_stage_health(pid, "script")["stage_status"], "pending");
}

// The grace runs from the last online reading. The steps place its end between 8 s, still online,
// and 11 s, offline.
TEST_F(StageHealth, GraceOfTheHealthCheck) {
  set_status("generating");
  log_line_aged(500);
  // Never seen online: offline at the first failed reading.
  engine_running = false;
  EXPECT_EQ(check()["comfyui_online"], false);

  engine_running = true;
  EXPECT_EQ(check()["comfyui_online"], true);
  engine_running = false;
  fakes.clock.advance(8);
  log_line_aged(500);
  EXPECT_EQ(check()["comfyui_online"], true);
  fakes.clock.advance(3);  // 11 s after the online reading; the offline one did not move it
  log_line_aged(500);
  const Json h = check();
  EXPECT_EQ(h["comfyui_online"], false);
  // The log is 500 s old, well past the stuck limit, yet the offline alert wins.
  EXPECT_EQ(h["alert"], kOffline);

  // A failing manager is offline even inside the grace time.
  engine_running = true;
  // Renews the online reading, so the failure one second later falls inside the grace and only the
  // exception can explain the offline result.
  check();
  status_fails = true;
  fakes.clock.advance(1);
  EXPECT_EQ(check()["comfyui_online"], false);
}

TEST_F(StageHealth, QueueReplies) {
  set_status("generating");
  // 70 s is too old to count as activity, so the queue alone decides is_alive. It is also below
  // the stuck limit, which makes the alert kIdle.
  log_line_aged(70);
  struct Case {
    const char* name;
    std::optional<Json> reply;
    int64_t running, pending;
  };
  const std::vector<Case> cases = {
      {"both lists", Json{{"queue_running", {1}}, {"queue_pending", {1, 2, 3}}}, 1, 3},
      {"missing lists", Json::object(), 0, 0},
      {"no reply", std::nullopt, 0, 0},
      {"not a map", Json::array({1, 2}), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing or malformed reply counts as an empty queue and does not make the engine offline,
    // since get_status still answers.
    queue = c.reply;
    const Json h = check();
    EXPECT_EQ(h["comfyui_online"], true);
    EXPECT_EQ(h["comfyui_queue_running"], c.running);
    EXPECT_EQ(h["comfyui_queue_pending"], c.pending);
    EXPECT_EQ(h["is_alive"], c.running + c.pending > 0);
    if (c.running + c.pending == 0) {
      EXPECT_EQ(h["alert"], kIdle);
    }
  }
}

TEST_F(StageHealth, OrchestratorAndStoreErrorsReachTheCaller) {
  FakePorts table_gone;
  table_gone.is_busy = []() -> bool { throw RuntimeError("table gone"); };
  HealthProbe failing(store, table_gone, state, system_clock());
  // No status has been set by this point, so the busy flag is read even when the stage is not
  // known to be running.
  EXPECT_THROW(failing.get_stage_health(pid, "outline"), RuntimeError);

  // Unwired neighbours: offline and idle, no error.
  FakePorts none;
  HealthProbe bare(store, none, state, system_clock());
  set_status("generating");
  const Json h = bare.get_stage_health(pid, "outline");
  EXPECT_EQ(h["comfyui_online"], false);
  EXPECT_EQ(h["orchestrator_busy"], false);
  EXPECT_EQ(h["alert"], kOffline);

  // A meta record that cannot be read (no descriptor is free).
  bool failed = false;
  {
    testing_support::NoFreeDescriptors limit;
    try {
      health.get_stage_health(pid, "outline");
    } catch (const OSError&) {
      // Any other exception leaves the flag false and fails the check after the block, so the
      // error has to arrive as an OSError.
      failed = true;
    } catch (...) {
    }
  }
  EXPECT_TRUE(failed);
}

TEST_F(StageHealth, GraceOfThePollProbe) {
  // Never online: the first failed probe is offline.
  probe_online = false;
  EXPECT_FALSE(health.is_comfyui_online_with_grace());

  probe_online = true;
  EXPECT_TRUE(health.is_comfyui_online_with_grace());
  probe_online = false;
  fakes.clock.advance(8);
  EXPECT_TRUE(health.is_comfyui_online_with_grace());
  fakes.clock.advance(3);
  EXPECT_FALSE(health.is_comfyui_online_with_grace());

  // A failing probe counts as offline; an online health reading does not extend this grace.
  probe_online = true;
  EXPECT_TRUE(health.is_comfyui_online_with_grace());
  // 20 s end the poll probe's own grace. If the health reading below shared its memory with the
  // poll probe, the last answer would still be online.
  fakes.clock.advance(20);
  engine_running = true;
  check();
  // probe_online is still true here, so the false result comes from the exception.
  probe_fails = true;
  EXPECT_FALSE(health.is_comfyui_online_with_grace());

  FakePorts none;
  HealthProbe bare(store, none, state, system_clock());
  EXPECT_FALSE(bare.is_comfyui_online_with_grace());
}

}  // namespace
}  // namespace orvane::stages::testing
