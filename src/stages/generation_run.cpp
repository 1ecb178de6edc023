// The generation stage run: dependencies, memory clean-up, the stage's assets queued by the
// pipeline, polling until none is at work (lost tasks queued again, the engine's absence
// counted), the self-check and the summary draft, then confirmation or the wait for it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/stage_table.h"
#include "stages/generation_run.h"

namespace orvane::stages {

namespace {

constexpr double kCyclePause = 5;
constexpr int kOfflineCycles = 3;
constexpr double kLostCheckEvery = 30;
constexpr double kSummaryEvery = 15;
constexpr double kQueueTimeout = 5;

const Json kDeriveMap = {{"character_image", "characters"}, {"scene_image", "scenes"},
                         {"storyboard_video", "video_prompts"}};

std::string label_of(const std::string& kind) {
  const Json& l = jget(KIND_LABELS, kind);
  return l.is_string() ? l.get<std::string>() : kind;
}

std::string state_of(const Json& a) { return py::str(jget(a, "state")); }
std::string display_of(const Json& a) { return py::str(jget(a, "owner_display")); }

bool is_done(const std::string& s) { return s == "generated" || s == "confirmed"; }

// The first five displays, joined by ", ".
std::string first_names(const std::vector<Json>& assets) {
  std::vector<std::string> names;
  for (size_t i = 0; i < assets.size() && i < 5; ++i) names.push_back(display_of(assets[i]));
  return utf8::join(names, ", ");
}

std::string icon_for(const std::string& state) {
  if (state == "confirmed" || state == "generated") return "✅";
  if (state == "failed") return "❌";
  if (state == "generating") return "⚙";
  return "→";
}

Json failure_result(const std::string& stage, const std::string& error, const std::string& message) {
  Json r = Json::object();
  r["ok"] = false;
  r["stage"] = stage;
  r["error"] = error;
  r["rule_issues"] = Json::array({message});
  r["review"] = Json{{"pass", false}};
  return r;
}

Json stopped_result(const std::string& stage, bool offline) {
  Json r{{"ok", false}, {"stopped", true}, {"stage", stage}};
  if (offline) r["reason"] = "comfyui_offline";
  return r;
}

}  // namespace

GenerationRun::GenerationRun(StageRunner& runner) : r_(runner), s_(runner.s_), state_(runner.state_) {}

std::optional<std::string> GenerationRun::generation_dependency_failure(const std::string& pid,
                                                                    const std::string& stage) {
  // The generation stages it is built on, each with every asset confirmed.
  for (const std::string& dep : stage_inputs(stage)) {
    if (!is_generation_stage(dep)) continue;
    const std::string dep_status = s_.store.stage_status(pid, dep);
    if (dep_status != "confirmed")
      return "❌ " + stage + " 阶段依赖 " + dep + " 未确认（当前状态: " + dep_status + "）。请先完成并确认 " + dep +
             " 阶段的所有资产。";
    const auto kind_of_dep = generation_kind(dep);
    if (!kind_of_dep) continue;
    const std::string& dep_kind = *kind_of_dep;
    std::set<std::string> states;
    int64_t open = 0;
    for (const Json& a : s_.assets.list_by_kind(pid, dep_kind)) {
      if (state_of(a) == "confirmed") continue;
      ++open;
      states.insert(state_of(a));
    }
    if (open > 0) {
      std::vector<std::string> quoted;
      for (const auto& s : states) quoted.push_back(py::repr_str(s));
      return "❌ " + dep + " 阶段有 " + std::to_string(open) + " 个资产未确认（状态: {" +
             utf8::join(quoted, ", ") + "}）。请先确认所有 " + label_of(dep_kind) + " 后再生成分镜。";
    }
  }
  return std::nullopt;
}

Json GenerationRun::run_generation_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                                       const ProgressFn& on_progress, const std::optional<std::string>&,
                                       const std::function<void()>& on_draft_saved) {
  const auto own_kind = generation_kind(stage);
  if (!own_kind) throw ValueError("未知生成阶段: " + stage);
  const std::string kind = *own_kind;

  const auto status = [&](const std::string& msg) {
    if (on_status) on_status(msg);
  };
  const auto both = [&](const std::string& msg) {
    status(msg);
    state_.log_stage_status(pid, stage, msg);
  };
  const auto failure = [&](const std::string& msg, const std::string& error) {
    both(msg);
    s_.store.set_stage_status(pid, stage, "pending");
    return failure_result(stage, error, msg);
  };
  const auto list = [&](const std::string& k) {
    const Json l = s_.assets.list_by_kind(pid, k);
    return std::vector<Json>(l.begin(), l.end());
  };
  const auto sleep = [&](double seconds) { s_.clock.sleep(seconds); };
  const auto in_flight = [&](const Json& a) {
    return s_.pipeline.in_flight(pid, py::str(jget(a, "asset_id")));
  };
  const auto at_work = [&](const Json& a) {
    const std::string st = state_of(a);
    return st == "queued" || st == "generating" || in_flight(a);
  };

  status("🚀 开始批量生成 " + label_of(kind) + "...");

  if (stage == "video_gen") {
    if (const auto msg = generation_dependency_failure(pid, stage)) return failure(*msg, *msg);
    both("✅ 前置依赖检查通过");
  }

  // The stage reads as at work from here on (a reload of the page shows the run); a failure
  // that ends the run by an exception puts it back.
  s_.store.set_stage_status(pid, stage, "generating");
  struct BackToPendingOnThrow {
    ProjectStore& store;
    const std::string& pid;
    const std::string& stage;
    const int exceptions = std::uncaught_exceptions();
    ~BackToPendingOnThrow() {
      if (std::uncaught_exceptions() <= exceptions) return;
      try {
        store.set_stage_status(pid, stage, "pending");
      } catch (...) {
      }
    }
  } back_to_pending{s_.store, pid, stage};

  try {
    status("🧹 正在清理上阶段模型内存...");
    s_.pipeline.cleanup_between_stages(stage);
  } catch (const std::exception& e) {
    log_line(std::string("[stages] L2 阶段切换清理失败（不影响主流程）: ") + e.what());
  }

  std::vector<Json> assets = list(kind);
  if (assets.empty()) {
    const Json& source = jget(kDeriveMap, kind);
    if (!source.is_string()) {
      const std::string msg = "❌ " + stage + " 阶段无资产可生成（未知阶段类型）。";
      return failure(msg, msg);
    }
    both("⚠️ 无资产，尝试从 " + source.get<std::string>() + " 数据派生...");
    try {
      const Json items = s_.assets.derive_from_stage(pid, source.get<std::string>());
      if (!truthy(items)) {
        const std::string msg = "❌ " + stage +
                                " 阶段无资产可生成（派生返回空）。请检查提示词总纲是否正确确认，或尝试重新生成提示词总纲。";
        return failure(msg, "无资产可生成");
      }
      s_.assets.register_pipeline_assets(pid, items);
      both("✅ 成功派生 " + std::to_string(items.size()) + " 个资产");
      assets = list(kind);
    } catch (const std::exception& e) {
      const std::string msg = std::string("❌ 自动派生资产失败: ") + e.what();
      return failure(msg, msg);
    }
  } else if (kind == "storyboard_video") {
    // Every shot has its clip before the run: a shot whose clip went (a reset, a delete) gets it
    // derived again; the clips there stay as they are.
    try {
      std::set<std::string> shots;
      for (const Json& a : assets) shots.insert(py::str(jget(a, "owner_ref")));
      Json missing = Json::array();
      for (const Json& item : s_.assets.derive_from_stage(pid, "video_prompts"))
        if (!shots.count(py::str(jget(item, "owner_ref")))) missing.push_back(item);
      if (!missing.empty()) {
        s_.assets.register_pipeline_assets(pid, missing);
        both("✅ 为 " + std::to_string(missing.size()) + " 个没有视频片段的镜头补齐了资产");
        assets = list(kind);
      }
    } catch (const std::exception& e) {
      const std::string msg = std::string("❌ 补齐镜头的视频片段失败: ") + e.what();
      return failure(msg, msg);
    }
  }

  // A stop that came before the assets were queued ends the run here; the batch itself
  // queues nothing once a stop holds the run.
  auto stopped_before_wait = [&] {
    if (!state_.is_cancelled(pid, stage)) return false;
    status("⏹ 生成已停止");
    s_.store.set_stage_status(pid, stage, "pending");
    return true;
  };
  if (stopped_before_wait()) return stopped_result(stage, false);
  const int64_t queued = s_.pipeline.batch_generate(pid, kind);
  if (stopped_before_wait()) return stopped_result(stage, false);
  if (queued > 0) status("📋 已排队 " + std::to_string(queued) + " 个资产，等待生成完成...");
  if (queued == 0) {
    std::vector<Json> waiting;
    bool working = false;
    for (const Json& a : list(kind)) {
      if (state_of(a) == "prompt_ready") waiting.push_back(a);
      working = working || at_work(a);
    }
    // Assets at work already (the automatic production queues clips as their images finish)
    // free those that wait behind them: the run follows them.
    if (!waiting.empty() && !working) {
      // Each held asset with what holds it, where the pipeline can tell.
      std::vector<std::string> shown;
      bool named = false;
      for (size_t i = 0; i < waiting.size() && i < 5; ++i) {
        std::string reason;
        try {
          reason = s_.pipeline.wait_reason(pid, waiting[i]);
        } catch (const std::exception& e) {
          log_line(std::string("[stages] 依赖原因读取失败（忽略）: ") + e.what());
        }
        named = named || !reason.empty();
        shown.push_back(display_of(waiting[i]) + "(" + state_of(waiting[i]) + ")" + (reason.empty() ? "" : "：" + reason));
      }
      const std::string msg =
          "❌ " + stage + " 阶段 " + std::to_string(waiting.size()) + " 个资产未能排队（依赖检查未通过）：" +
          utf8::join(shown, named ? "；" : ", ") + (named ? "。请按上述原因补齐缺少的依赖后再试。" : "。请检查前置阶段资产是否已确认。");
      return failure(msg, msg);
    }
  }

  s_.store.set_stage_status(pid, stage, "generating");
  const double start = r_.now();
  double last_summary = 0, last_lost_check = 0;
  std::map<std::string, std::string> last_states;
  int offline = 0;
  std::set<std::string> lost_warned;
  const std::string tag = "[stage-poll] [" + pid + "] stage=" + stage;
  auto elapsed = [&] { return std::to_string(static_cast<int64_t>(r_.now() - start)); };

  std::vector<Json> cycle;
  for (;;) {
    if (state_.is_cancelled(pid, stage)) {
      status("⏹ 生成已停止");
      s_.store.set_stage_status(pid, stage, "pending");
      return stopped_result(stage, false);
    }
    const bool online = r_.is_comfyui_online_with_grace();
    if (!online) {
      ++offline;
      log_line(tag + " 第" + std::to_string(offline) + "/3次检测到ComfyUI离线，已运行" + elapsed() + "s");
      if (offline >= kOfflineCycles) {
        both("❌ ComfyUI已离线，生成任务终止");
        s_.store.set_stage_status(pid, stage, "pending");
        return stopped_result(stage, true);
      }
    } else {
      if (offline > 0) log_line(tag + " ComfyUI已恢复在线，重置离线计数");
      offline = 0;
    }

    cycle = list(kind);
    int64_t active = 0;
    for (const Json& a : cycle) active += at_work(a) ? 1 : 0;
    if (active == 0) break;

    if (r_.now() - last_lost_check >= kLostCheckEvery) {
      last_lost_check = r_.now();
      try {
        const Json q = s_.engine.read_queue(kQueueTimeout);
        auto len = [&](const char* key) {
          const Json& v = jget(q, key);
          return v.is_array() ? v.size() : size_t{0};
        };
        const bool busy = s_.engine.busy();
        if (len("queue_running") == 0 && len("queue_pending") == 0 && online && !busy) {
          std::vector<Json> stuck;
          for (const Json& a : cycle) {
            const std::string st = state_of(a);
            if ((st == "queued" || st == "generating") && !in_flight(a) &&
                !lost_warned.count(py::str(jget(a, "asset_id"))))
              stuck.push_back(a);
          }
          if (!stuck.empty()) {
            const std::string msg =
                "⚠️ 检测到 " + std::to_string(stuck.size()) + " 个资产任务丢失，自动重新排队: " + first_names(stuck);
            both(msg);
            log_line(tag + " " + msg);
            for (const Json& a : stuck) {
              const std::string aid = py::str(jget(a, "asset_id"));
              s_.assets.set_state(pid, aid, "prompt_ready", Json{{"error", nullptr}, {"task_id", nullptr}});
              lost_warned.insert(aid);
            }
            try {
              s_.pipeline.batch_generate(pid, kind);
              lost_warned.clear();
            } catch (const std::exception& e) {
              log_line(std::string("[stage-poll] 自动重新排队失败: ") + e.what());
            }
          }
        }
      } catch (const std::exception& e) {
        log_line(std::string("[stage-poll] 任务丢失检测失败: ") + e.what());
      }
    }

    for (const Json& a : cycle) {
      const std::string aid = py::str(jget(a, "asset_id"));
      const std::string st = state_of(a);
      auto it = last_states.find(aid);
      if (it != last_states.end() && it->second != st)
        state_.log_stage_status(pid, stage, icon_for(st) + " " + display_of(a) + ": " + it->second + " → " + st);
      last_states[aid] = st;
    }

    if (r_.now() - last_summary >= kSummaryEvery) {
      last_summary = r_.now();
      int64_t done = 0, generating = 0, waiting = 0, failed = 0;
      for (const Json& a : cycle) {
        const std::string st = state_of(a);
        done += is_done(st) ? 1 : 0;
        generating += st == "generating" ? 1 : 0;
        waiting += st == "queued" ? 1 : 0;
        failed += st == "failed" ? 1 : 0;
      }
      state_.log_stage_status(pid, stage,
                              "📊 进度: " + std::to_string(done) + "/" + std::to_string(cycle.size()) + "完成, " +
                                  std::to_string(generating) + "生成中, " + std::to_string(waiting) + "排队, " +
                                  std::to_string(failed) + "失败 (已耗时" + elapsed() + "s)");
    }
    if (on_progress) on_progress(Json{{"active", active}, {"total", cycle.size()}});
    sleep(kCyclePause);
  }

  s_.store.set_stage_status(pid, stage, "self_checking");
  std::vector<Json> generated, failed, missing, not_queued;
  for (const Json& a : cycle) {
    const std::string st = state_of(a);
    if (is_done(st)) {
      generated.push_back(a);
      if (!truthy(jget(a, "media_path"))) missing.push_back(a);
    }
    if (st == "failed") failed.push_back(a);
    if (st == "prompt_ready") not_queued.push_back(a);
  }
  Json rule_issues = Json::array();
  if (!failed.empty())
    rule_issues.push_back(std::to_string(failed.size()) + " 个资产生成失败: " + first_names(failed));
  if (!missing.empty()) rule_issues.push_back(std::to_string(missing.size()) + " 个资产缺产物文件");
  Json review{{"pass", rule_issues.empty()}, {"issues", Json::array()}, {"suggestions", Json::array()}};

  Json entries = Json::array();
  for (const Json& a : cycle) {
    Json e = Json::object();
    e["asset_id"] = jget(a, "asset_id");
    e["owner_display"] = jget(a, "owner_display");
    e["state"] = jget(a, "state");
    for (const char* key : {"media_url", "media_type", "kind", "extra", "error"}) e[key] = jget(a, key);
    entries.push_back(std::move(e));
  }
  Json summary = Json::object();
  summary["kind"] = kind;
  summary["total"] = cycle.size();
  summary["generated"] = generated.size();
  summary["failed"] = failed.size();
  summary["assets"] = std::move(entries);
  r_.save_draft(pid, stage, summary, rule_issues, review);

  const auto success = [&](bool auto_confirmed) {
    Json r = Json::object();
    r["ok"] = true;
    r["stage"] = stage;
    r["data"] = summary;
    r["rule_issues"] = rule_issues;
    r["review"] = review;
    if (auto_confirmed) r["auto_confirmed"] = true;
    return r;
  };

  if (production_mode_of(s_.store.get_meta(pid)) == "auto") {
    if (!not_queued.empty()) {
      const std::string msg = "⚠️ " + std::to_string(not_queued.size()) + " 个资产未排队生成，无法自动确认。请检查资产依赖是否满足。";
      both(msg);
      rule_issues.push_back(msg);
      review["pass"] = false;
    }
    // An empty list is nothing produced, below: there is nothing to confirm.
    if (!cycle.empty() && generated.size() == cycle.size() && failed.empty() && missing.empty()) {
      for (const Json& a : cycle)
        if (state_of(a) == "generated")
          s_.pipeline.confirm_asset(pid, py::str(jget(a, "asset_id")));
      if (on_draft_saved) on_draft_saved();
      r_.confirm_stage(pid, stage);
      status("✅ " + label_of(kind) + " 全部生成并自动确认");
      return success(true);
    }
    if (!cycle.empty())
      both("⚠️ 阶段存在未完成资产（失败:" + std::to_string(failed.size()) + ", 未排队:" + std::to_string(not_queued.size()) +
           "），不自动确认，等待手动处理。");
  }

  if (generated.empty() && failed.empty()) {
    const std::string msg = "❌ " + stage +
                            " 阶段无资产可确认（generated=0, failed=0），可能是依赖检查失败或资产派生异常。已重置为 pending 状态。";
    return failure(msg, msg);
  }
  if (on_draft_saved) on_draft_saved();
  s_.store.set_stage_status(pid, stage, "awaiting_confirm");
  status("✅ 生成完成（" + std::to_string(generated.size()) + "/" + std::to_string(cycle.size()) + "），等待确认");
  return success(false);
}

}  // namespace orvane::stages
