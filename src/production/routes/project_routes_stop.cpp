// The stage stop: the cancel flag, the stage's tasks, the engine (the stage's own prompts
// interrupted and deleted, and the wait for them and the stage's run to end), the pipeline's
// task state, "pending", and the interrupted assets.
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
#include "production/pipeline/auto_road.h"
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

  // Waits until the engine holds none of the stage's prompts and the stage's run has ended,
  // interrupting and deleting its prompts again while it does. `idle`: the engine was idle at
  // the last look.
  bool wait_stage_off_engine(bool& idle) {
    const double w0 = s.clock.steady();
    int looks = 1;
    const Json setting = s.settings.get("engine_mode");
    std::string mode = setting.is_null() ? "" : py::str(setting);
    if (mode.empty()) mode = "local";
    log(" 队列探测URL: " + s.client.base_url() + "/queue (engine_mode=" + mode + ")");
    while (since(w0) < s.stop_wait_seconds) {
      StagePromptsOnEngine left;
      try {
        left = probe();
      } catch (const std::exception& e) {
        log(std::string(" 等待ComfyUI停止时查询失败: ") + e.what());
        return false;
      }
      idle = left.idle;
      const bool run_active = s.stages.state.stage_run_active(pid, stage);
      if (left.running.empty() && left.pending.empty() && !run_active) {
        log(" ComfyUI中已没有本阶段的任务，等待" + py::fixed(since(w0), 1) + "s (共查看" + std::to_string(looks) + "次)");
        return true;
      }
      ++looks;
      log(" 等待ComfyUI停止本阶段任务... running=" + std::to_string(left.running.size()) +
          ", pending=" + std::to_string(left.pending.size()) + ", 阶段运行中=" + bool_text(run_active) + " (第" +
          std::to_string(looks) + "次)");
      s.clock.sleep(s.stop_pause_seconds);
    }
    return false;
  }

  // One look at the engine with the aimed stop of what it still holds of the stage; raises when
  // the probe fails.
  StagePromptsOnEngine probe() const {
    StagePromptsOnEngine on_engine = aim_stage_stop(s, pid, stage, "[stop] [" + pid + "] ");
    if (!on_engine.answered) throw RequestException("ComfyUI /queue 无应答", "ConnectionError");
    return on_engine;
  }

  void after_wait(bool stopped, double waited, bool free_memory) {
    if (stopped) {
      messages.emplace_back("已停止本阶段在 ComfyUI 上的任务");
      if (!free_memory) return;
      try {
        s.client.free_memory(false, true, 15);
        log(" 步骤3c: 内存已释放（unload_models=False，不卸载模型）");
        messages.emplace_back("内存已释放");
      } catch (const std::exception& e) {
        log(std::string(" 内存释放失败（不影响停止流程）: ") + e.what());
      }
      return;
    }
    log(" 警告: 等待" + py::fixed(waited, 1) + "s后ComfyUI仍未停止，跳过显存释放以避免崩溃");
    messages.emplace_back("ComfyUI 未在超时内停止，已跳过显存释放");
  }

  // Log steps 0 to 3: a run is under way.
  void stop_run(bool online) {
    s.store.set_stage_status(pid, stage, "stopping");
    stopping_written = true;
    log(" 步骤0: 阶段状态设为stopping（停止中）");
    messages.emplace_back("正在停止...");

    s.stages.state.request_stop(pid, stage);
    log(" 步骤1: 已设置取消标志");
    messages.emplace_back("已设置取消标志");

    const Json r = s.tasks.cancel_tasks(pid, stage, "用户停止生成");
    const int64_t cleared = count_of(r, "cancelled");
    log(" 步骤2: 定向取消 orchestrator 任务，共" + std::to_string(cleared) + "个 (queued=" + count_text(r, "queued") +
        ", running=" + count_text(r, "running") + ")");
    messages.emplace_back("已取消 " + std::to_string(cleared) + " 个任务（队列+运行中）");

    if (!online) {
      log(" 步骤3: ComfyUI离线，跳过API调用");
      messages.emplace_back("ComfyUI 已离线，跳过 API 调用");
      return;
    }
    // Only this stage's prompts are interrupted (each only while it runs) and deleted from the
    // engine's queue: other stages', projects' and clients' work stays. The memory is released
    // only when the engine is idle and no other work of this program is under way.
    bool idle = false;
    const double w0 = s.clock.steady();
    const bool stopped = wait_stage_off_engine(idle);
    after_wait(stopped, since(w0), idle && !other_project_busy(s, pid));
  }

  Json run(const std::string& status) {
    const bool online = s.client.is_running();
    log(" ComfyUI在线状态: " + bool_text(online));
    // A run that holds the stage but has not marked it yet (a regeneration just started) is
    // under way as well, and so are assets being made without a run of the stage (queued by
    // the automatic road as their images were confirmed, or a card's redo).
    const bool stage_run = is_running_status(status) || s.stages.state.stage_run_active(pid, stage);
    const bool under_way = stage_run || assets_at_work(s, pid, stage);
    if (under_way) {
      // The user's word: neither the automatic road nor a restart goes on with the stage (a
      // confirmed one neither takes up again).
      if (status != "confirmed") set_hand_stopped(s, pid, stage, true);
      stop_run(online);
    }

    const auto kind = stage_kind(stage);
    if (kind) {
      const Json r = s.pipeline.force_reset_stage_tasks(pid, *kind,
                                                                                          "stop_stage(" + stage + ")");
      const int64_t left_over = count_of(jget(r, "orchestrator_reset"), "cleared_tasks");
      messages.push_back(left_over > 0 ? "已清理本阶段遗留的 " + std::to_string(left_over) + " 个生成任务"
                                       : "本阶段没有遗留的生成任务");
      log(" 步骤3c: 强制清理完成 " + py::str(r));
    }

    // A stopped run that settled the stage itself on its way out (a regeneration that put the
    // old images back, confirmation included) keeps what it wrote.
    const std::string now = s.store.stage_status(pid, stage);
    const size_t status_line = messages.size();
    if (stopping_written && now != "stopping" && !is_running_status(now)) {
      stopping_written = false;
      messages.emplace_back("阶段状态保持为「" + stage_status_label(now) + "」");
      log(" 步骤4: 运行结束时已恢复阶段状态，保持" + now);
    } else if (under_way && !stage_run && status != "pending") {
      // Work on the cards of a stage not run as a whole: the stage keeps its status.
      s.store.set_stage_status(pid, stage, status);
      stopping_written = false;
      messages.emplace_back("阶段状态保持为「" + stage_status_label(status) + "」");
      log(" 步骤4: 未在运行整个阶段，保持" + status);
    } else {
      s.store.set_stage_status(pid, stage, "pending");
      stopping_written = false;
      messages.emplace_back("阶段状态已回退为待生成");
      log(" 步骤4: 阶段状态已回退为pending");
    }

    if (kind) {
      int64_t n = s.pipeline.reset_interrupted_assets(pid, *kind, false);
      for (const auto& k : extra_kinds(stage)) n += s.pipeline.reset_interrupted_assets(pid, k, false);
      log(" 步骤5: 重置" + std::to_string(n) + "个中断资产为prompt_ready");
      messages.emplace_back("已重置 " + std::to_string(n) + " 个中断资产");
      // Every asset confirmed after all (the new images had arrived): the stage is confirmed again.
      if (s.auto_runs.settle_confirmed_stage(pid, stage)) messages.emplace_back("所有资产均已确认，阶段已恢复为「已确认」");
      // The status line names what the page now reads (made assets waiting read as 待确认).
      const std::string stored = s.store.stage_status(pid, stage);
      const std::string shown = shown_stage_status(s, pid, stage, stored);
      if (shown != stored && status_line < messages.size())
        messages[status_line] = "阶段状态为「" + stage_status_label(shown) + "」";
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
  const bool stoppable = is_running_status(status) || status == "awaiting_confirm" || status == "pending" ||
                         assets_at_work(s, stop.pid, stop.stage);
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
