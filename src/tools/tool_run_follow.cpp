/*
 * Settles toolbox prompts that outlived the process that sent them, on a single background thread.
 * start() launches the thread, which registers the prompts with the shared ToolRuns and then
 * alternates look() with a pause of poll_interval. Each look hands the ledger's unsettled runs to
 * settle(), which asks the engine for the prompt's fate and either records an end in the ledger or
 * leaves the run for the next look. The thread finishes when nothing is left to settle or the
 * destructor sets stop_.
 */
#include "tools/tool_run_follow.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "tools/tool_run_ledger.h"
#include "tools/tool_runner.h"
#include "tools/tool_runs.h"

namespace orvane::tools {

namespace {

using Fate = engine::ComfyUIClient::PromptFate;

// How long an engine that never answers is waited for after the start.
constexpr double kNoAnswerGrace = 120;

double wall_now() { return io_clock().now(); }

}  // namespace

LeftRunFollower::LeftRunFollower(ToolRunner& runner, ToolRunLedger& ledger) : runner_(runner), ledger_(ledger) {}

LeftRunFollower::~LeftRunFollower() {
  // Set before the join; otherwise the thread would go on polling and the join would wait until
  // the last run is settled.
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

void LeftRunFollower::start() {
  // A finished thread stays joinable until it is joined, so a later call does nothing even then.
  if (ledger_.to_settle().empty() || thread_.joinable()) return;
  for (const Json& run : ledger_.to_settle())
    log_line("[tools] 程序启动时发现未结束的工具运行 tool=" + jstr(run, "tool_id") + " prompt_id=" +
             jstr(run, "prompt_id") + "，向 ComfyUI 询问其结果");
  thread_ = std::thread([this] {
    const ToolRunMark mark(runner_.runs());
    for (const Json& run : ledger_.to_settle()) runner_.runs().add_prompt(jstr(run, "prompt_id"));
    while (look() && !stop_.wait_for(runner_.options().poll_interval)) {
    }
    // After a stop these runs are still "following" in the ledger, so the next start takes them up
    // again.
    for (const Json& run : ledger_.to_settle()) runner_.runs().remove_prompt(jstr(run, "prompt_id"));
  });
}

bool LeftRunFollower::look() {
  if (begun_ == 0) begun_ = wall_now();
  for (const Json& run : ledger_.to_settle()) {
    if (stop_.is_set()) break;
    try {
      settle(run);
    } catch (const std::exception& e) {
      // an answer that could not be read: asked again at the next look
      log_line(std::string("[tools] 查询未结束的工具运行失败(稍后重试): ") + e.what());
    }
  }
  return !ledger_.to_settle().empty();
}

void LeftRunFollower::settle(const Json& run) {
  const std::string id = jstr(run, "prompt_id");
  engine::ComfyUIClient& client = runner_.services().client;
  ToolRuns& runs = runner_.runs();
  const double timeout = runner_.options().run_timeout;
  // Wall time, because an earlier process wrote started_at: a start at 1000 with a timeout of 1800
  // is due at 2800.
  const double overdue = jnum(run, "started_at") + timeout;
  auto failed = [&](const std::string& why) {
    runs.remove_prompt(id);
    ledger_.settled_failed(id, why);
    log_line("[tools] 未结束的工具运行 prompt_id=" + id + " 已结束: " + why);
  };
  if (runs.cancelled()) {
    runs.stop_prompt(id);
    return failed("⏹ 工具任务已停止");
  }
  const Fate fate = client.prompt_fate(id);
  // Any other fate, even NoAnswer, breaks the row, so it takes two consecutive Unknown looks to
  // end the run.
  if (fate != Fate::Unknown) absent_.erase(id);
  switch (fate) {
    case Fate::Finished: {
      const Json r = runner_.finished_result(id);
      if (!r["ok"].get<bool>()) return failed(jstr(r, "error"));
      runs.remove_prompt(id);
      ledger_.settled_done(id, ToolRunner::result_message(r, true));
      log_line("[tools] 未结束的工具运行 prompt_id=" + id + " 已在 ComfyUI 完成，结果已取回");
      return;
    }
    case Fate::Failed: {
      const auto [done, error] = client.check_history_status(id);
      (void)done;
      const std::string text = error.value_or("");
      if (text.find("execution_interrupted") != std::string::npos)
        return failed("任务在 ComfyUI 上被中断，工具任务已结束，请重新运行");
      return failed("任务失败: " + (text.empty() ? std::string("ComfyUI 报告任务未成功完成") : utf8::head(text, 300)));
    }
    case Fate::Unknown:
      if (++absent_[id] >= 2)
        failed("程序重新启动后，ComfyUI 的队列和历史记录中已没有这个任务（可能被清空或 ComfyUI 已重启），"
               "工具任务已结束，请重新运行");
      return;
    case Fate::Held:
      if (wall_now() >= overdue) {
        runs.stop_prompt(id);
        failed("等待 ComfyUI 超时（" + std::to_string(static_cast<int64_t>(timeout)) + "秒），工具任务已停止");
      }
      return;
    case Fate::NoAnswer:
      // The grace counts from the first look: for a run due at 2800 and first looked at at 5000,
      // the wait ends at 5120, not at once.
      if (wall_now() >= std::max(overdue, begun_ + kNoAnswerGrace))
        failed("程序重新启动后一直无法连接 ComfyUI，这次工具运行的结果未知，请重新运行");
      return;
  }
}

}  // namespace orvane::tools
