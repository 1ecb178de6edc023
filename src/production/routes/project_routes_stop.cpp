// The stage stop: the cancel flag, the stage's tasks, the engine (interrupt, queue clear and
// the wait for it to go idle, or the wait for the stage's own run while another project has
// work), the pipeline's task state, "pending", and the interrupted assets.
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "core/settings.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "web/error_reply.h"

namespace orvane::production::project_detail {

namespace {

std::string bool_text(bool b) { return b ? "True" : "False"; }

int64_t count_of(const Json& record, const char* key) {
  const Json& v = jget(record, key);
  return v.is_number() ? v.get<int64_t>() : 0;
}

std::string count_text(const Json& record, const char* key) {
  const Json& v = jget(record, key);
  return v.is_null() ? "None" : py::str(v);
}

struct Stop {
  Stop(const ProjectRouteServices& s_, std::string pid_, std::string stage_)
      : s(s_), pid(std::move(pid_)), stage(std::move(stage_)) {}

  const ProjectRouteServices& s;
  std::string pid, stage;
  double t0 = s.clock.steady();
  std::vector<std::string> messages;
  bool stopping_written = false;

  double since(double t) const { return s.clock.steady() - t; }

  void log(const std::string& text) const { log_line("[stop] [" + pid + "] stage=" + stage + text); }

  // One look at the engine queue: (running, pending); raises when the probe fails.
  std::pair<size_t, size_t> probe() const {
    const auto r = s.client.transport().get("/queue", s.stop_probe_timeout);
    if (r.status < 200 || r.status >= 300) throw RequestException(std::to_string(r.status) + " Error", "HTTPError");
    const Json q = parse_json(r.body);
    auto length = [&q](const char* key) -> size_t {
      const Json& v = jget(q, key);
      return v.is_array() ? v.size() : 0;
    };
    return {length("queue_running"), length("queue_pending")};
  }

  // Waits for the engine to go idle, sending the interrupt and the clear again while it is not.
  bool wait_engine_idle() {
    const double w0 = s.clock.steady();
    int interrupts = 1;
    const Json setting = s.settings.get("engine_mode");
    std::string mode = setting.is_null() ? "" : py::str(setting);
    if (mode.empty()) mode = "local";
    log(" 队列探测URL: " + s.client.base_url() + "/queue (engine_mode=" + mode + ")");
    while (since(w0) < s.stop_wait_seconds) {
      try {
        const auto [running, pending] = probe();
        if (running == 0 && pending == 0) {
          log(" ComfyUI队列已清空，等待" + py::fixed(since(w0), 1) + "s (共重试interrupt " + std::to_string(interrupts) + "次)");
          return true;
        }
        ++interrupts;
        try {
          s.client.interrupt();
          s.client.clear_queue();
        } catch (...) {
        }
        log(" 等待ComfyUI停止... running=" + std::to_string(running) + ", pending=" + std::to_string(pending) + " (第" +
            std::to_string(interrupts) + "次interrupt)");
      } catch (const std::exception& e) {
        log(std::string(" 等待ComfyUI停止时查询失败: ") + e.what());
        return false;
      }
      s.clock.sleep(s.stop_pause_seconds);
    }
    return false;
  }

  void after_wait(bool stopped, double waited, bool free_memory) {
    if (stopped) {
      messages.push_back("ComfyUI 已停止");
      if (!free_memory) return;
      try {
        s.client.free_memory(false, true, 15);
        log(" 步骤3c: 内存已释放（unload_models=False，不卸载模型）");
        messages.push_back("内存已释放");
      } catch (const std::exception& e) {
        log(std::string(" 内存释放失败（不影响停止流程）: ") + e.what());
      }
      return;
    }
    log(" 警告: 等待" + py::fixed(waited, 1) + "s后ComfyUI仍未停止，跳过显存释放以避免崩溃");
    messages.push_back("ComfyUI 未在超时内停止，已跳过显存释放");
  }

  // Log steps 0 to 3: a run is under way.
  void stop_run(bool online) {
    s.store.set_stage_status(pid, stage, "stopping");
    stopping_written = true;
    log(" 步骤0: 阶段状态设为stopping（停止中）");
    messages.push_back("正在停止...");

    s.stages.state.request_stop(pid, stage);
    log(" 步骤1: 已设置取消标志");
    messages.push_back("已设置取消标志");

    const Json r = s.tasks.cancel_tasks(pid, stage, "用户停止生成");
    const int64_t cleared = count_of(r, "cancelled");
    log(" 步骤2: 定向取消 orchestrator 任务，共" + std::to_string(cleared) + "个 (queued=" + count_text(r, "queued") +
        ", running=" + count_text(r, "running") + ")");
    messages.push_back("已取消 " + std::to_string(cleared) + " 个任务（队列+运行中）");

    if (!online) {
      log(" 步骤3: ComfyUI离线，跳过API调用");
      messages.push_back("ComfyUI 已离线，跳过 API 调用");
      return;
    }
    if (other_project_busy(s, pid)) {
      // Another project's work stays on the engine: this stage ends on its flag and the
      // aimed stop of its own waits.
      log(" 步骤3: 其他项目有任务进行中，跳过全局中断与清空队列，等待本阶段运行结束");
      const double w0 = s.clock.steady();
      const bool ended = s.stages.state.wait_stage_run_end(pid, stage, s.stop_wait_seconds);
      after_wait(ended, since(w0), false);
      return;
    }
    const auto [iok, itext] = s.client.interrupt();
    log(" 步骤3a(第1次): ComfyUI中断结果=" + bool_text(iok) + ", " + itext);
    const auto [cok, ctext] = s.client.clear_queue();
    log(" 步骤3b(第1次): 队列清空结果=" + bool_text(cok) + ", " + ctext);
    const double w0 = s.clock.steady();
    const bool stopped = wait_engine_idle();
    after_wait(stopped, since(w0), true);
  }

  Json run(const std::string& status) {
    const bool online = s.client.is_running();
    log(" ComfyUI在线状态: " + bool_text(online));
    // A run that holds the stage but has not marked it yet (a regeneration just started) is
    // under way as well.
    if (is_running_status(status) || s.stages.state.stage_run_active(pid, stage)) stop_run(online);

    const auto kind = stage_kind(stage);
    if (kind) {
      const Json r = s.pipeline.force_reset_stage_tasks(pid, *kind,
                                                                                          "stop_stage(" + stage + ")");
      messages.push_back("已强制清理：重试线程退出" + count_text(r, "retry_threads_exited") + "/剩余" +
                         count_text(r, "retry_threads_remaining") + "，任务清" +
                         count_text(jget(r, "orchestrator_reset"), "cleared_tasks") + "个，映射清" +
                         count_text(r, "task_map_cleared") + "个");
      log(" 步骤3c: 强制清理完成 " + py::str(r));
    }

    s.store.set_stage_status(pid, stage, "pending");
    stopping_written = false;
    messages.push_back("阶段状态已回退为待生成");
    log(" 步骤4: 阶段状态已回退为pending");

    if (kind) {
      int64_t n = s.pipeline.reset_interrupted_assets(pid, *kind, false);
      for (const auto& k : extra_kinds(stage)) n += s.pipeline.reset_interrupted_assets(pid, k, false);
      log(" 步骤5: 重置" + std::to_string(n) + "个中断资产为prompt_ready");
      messages.push_back("已重置 " + std::to_string(n) + " 个中断资产");
    }

    const double elapsed = since(t0);
    log(" 停止请求完成，耗时=" + py::fixed(elapsed, 2) + "s");
    Json out = Json::object();
    out["ok"] = true;
    out["messages"] = messages;
    out["comfyui_online"] = online;
    out["elapsed_ms"] = static_cast<int64_t>(std::floor(elapsed * 1000));
    return out;
  }
};

}  // namespace

web::Reply stop_stage(const ProjectRouteServices& s, web::Request& req) {
  Stop stop{s, req.param("pid"), req.param("stage")};
  const std::string status = s.store.stage_status(stop.pid, stop.stage);
  stop.log(" 停止请求开始，当前状态=" + status);
  const bool stoppable = is_running_status(status) || status == "awaiting_confirm" || status == "pending";
  if (!stoppable) {
    stop.log(" 状态检查失败，当前状态=" + status);
    return web::json_reply(failure("该阶段当前状态为「" + stage_status_label(status) + "」，无法停止"), 400);
  }
  try {
    return web::json_reply(stop.run(status));
  } catch (const std::exception& e) {
    const std::string text = web::user_failure(e);
    stop.log(" 停止请求异常，耗时=" + py::fixed(stop.since(stop.t0), 2) + "s: " + text);
    if (stop.stopping_written) {
      // No stage is left in "stopping".
      try {
        s.store.set_stage_status(stop.pid, stop.stage, "pending");
      } catch (const std::exception& e2) {
        stop.log(std::string(" 状态回退失败: ") + e2.what());
      }
    }
    return web::json_reply(failure(text), 500);
  }
}

}  // namespace orvane::production::project_detail
