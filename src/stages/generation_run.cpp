// The generation stage run: dependencies, memory clean-up, the stage's assets queued by the
// pipeline, polling until none is at work (lost tasks queued again, the engine's absence
// counted), the self-check and the summary draft, then confirmation or the wait for it.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/stage_table.h"
#include "stages/generation_run.h"
#include "stages/stage_run_result.h"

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

// Whole seconds since `start`.
std::string seconds_since(double now, double start) { return std::to_string(static_cast<int64_t>(now - start)); }

// Puts the stage back to pending when the run ends by an exception.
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
};

}  // namespace

GenerationRun::GenerationRun(ProjectStore& store, AssetPort& assets, PipelinePort& pipeline, EnginePort& engine,
                             StageState& state, Clock& clock, HealthProbe& health, DraftFiles& drafts,
                             StageCommits& commits)
    : store_(store),
      assets_(assets),
      pipeline_(pipeline),
      engine_(engine),
      state_(state),
      clock_(clock),
      health_(health),
      drafts_(drafts),
      commits_(commits) {}

std::optional<std::string> GenerationRun::generation_dependency_failure(const std::string& pid,
                                                                    const std::string& stage) {
  // The generation stages it is built on, each with every asset confirmed.
  for (const std::string& dep : stage_inputs(stage)) {
    if (!is_generation_stage(dep)) continue;
    const std::string dep_status = store_.stage_status(pid, dep);
    if (dep_status != "confirmed")
      return "❌「" + stage_label(stage) + "」阶段依赖「" + stage_label(dep) + "」未确认（当前状态: " +
             stage_status_label(dep_status) + "）。请先完成并确认「" + stage_label(dep) + "」阶段的所有资产。";
    const auto kind_of_dep = generation_kind(dep);
    if (!kind_of_dep) continue;
    const std::string& dep_kind = *kind_of_dep;
    std::set<std::string> states;
    int64_t open = 0;
    for (const Json& a : assets_.list_by_kind(pid, dep_kind)) {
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


// --- one run -------------------------------------------------------------------------------

struct GenerationRun::Run {
  GenerationRun& g;
  const std::string& pid;
  const std::string& stage;
  const std::string kind;
  const StatusFn& on_status;
  const ProgressFn& on_progress;
  const std::function<void()>& on_draft_saved;

  void status(const std::string& msg) const {
    if (on_status) on_status(msg);
  }
  // To the caller and to the stage log.
  void both(const std::string& msg) const {
    status(msg);
    g.state_.log_stage_status(pid, stage, msg);
  }
  // Ends the run: the message reported, the stage back to pending.
  Json failure(const std::string& msg, const std::string& error) const {
    both(msg);
    g.store_.set_stage_status(pid, stage, "pending");
    return failure_result(stage, error, msg);
  }
  std::vector<Json> list(const std::string& k) const {
    const Json l = g.assets_.list_by_kind(pid, k);
    return std::vector<Json>(l.begin(), l.end());
  }
  bool in_flight(const Json& a) const { return g.pipeline_.in_flight(pid, py::str(jget(a, "asset_id"))); }
  bool at_work(const Json& a) const {
    const std::string st = state_of(a);
    return st == "queued" || st == "generating" || in_flight(a);
  }
  // A stop holds the run: reported, the stage back to pending.
  bool stopped() const {
    if (!g.state_.is_cancelled(pid, stage)) return false;
    status("⏹ 生成已停止");
    g.store_.set_stage_status(pid, stage, "pending");
    return true;
  }
};

struct GenerationRun::Poll {
  double start = 0;
  double last_summary = 0, last_lost_check = 0;
  std::map<std::string, std::string> last_states;
  int offline = 0;
  std::set<std::string> lost_warned;
  std::string tag;
};

struct GenerationRun::Summary {
  const std::vector<Json>& cycle;
  explicit Summary(const std::vector<Json>& c) : cycle(c) {}
  std::vector<Json> generated, failed, missing, not_queued;
  Json rule_issues = Json::array();
  Json review;
  Json data;

  Json result(const std::string& stage, bool auto_confirmed) const {
    return stage_run_result(stage, data, rule_issues, review, auto_confirmed);
  }
};

Json GenerationRun::run_generation_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                                         const ProgressFn& on_progress, const std::optional<std::string>&,
                                         const std::function<void()>& on_draft_saved) {
  const auto own_kind = generation_kind(stage);
  if (!own_kind) throw ValueError("未知生成阶段: " + stage);
  Run run{*this, pid, stage, *own_kind, on_status, on_progress, on_draft_saved};

  run.status("🚀 开始批量生成 " + label_of(run.kind) + "...");
  if (auto refused = check_dependencies(run)) return *refused;

  // The stage reads as at work from here on (a reload of the page shows the run); a failure
  // that ends the run by an exception puts it back.
  store_.set_stage_status(pid, stage, "generating");
  BackToPendingOnThrow back_to_pending{store_, pid, stage};

  clean_up_memory(run);
  const std::vector<Json> assets = run.list(run.kind);
  if (auto ended = assets.empty() ? derive_assets(run) : fill_missing_clips(run, assets)) return *ended;
  if (auto ended = queue_assets(run)) return *ended;
  std::vector<Json> cycle;
  if (auto ended = poll_until_done(run, cycle)) return *ended;
  Summary summary = save_summary_draft(run, cycle);
  if (auto confirmed = confirm_in_auto_mode(run, summary)) return *confirmed;
  return await_confirmation(run, summary);
}

// The video stage runs on confirmed images only.
std::optional<Json> GenerationRun::check_dependencies(Run& run) {
  if (run.stage != "video_gen") return std::nullopt;
  if (const auto msg = generation_dependency_failure(run.pid, run.stage)) return run.failure(*msg, *msg);
  run.both("✅ 前置依赖检查通过");
  return std::nullopt;
}

void GenerationRun::clean_up_memory(Run& run) {
  try {
    run.status("🧹 正在清理上阶段模型内存...");
    pipeline_.cleanup_between_stages(run.stage);
  } catch (const std::exception& e) {
    log_line(std::string("[stages] L2 阶段切换清理失败（不影响主流程）: ") + e.what());
  }
}

// A stage without assets gets them derived from the stage its kind is made from.
std::optional<Json> GenerationRun::derive_assets(Run& run) {
  const Json& source = jget(kDeriveMap, run.kind);
  if (!source.is_string()) {
    const std::string msg = "❌ " + run.stage + " 阶段无资产可生成（未知阶段类型）。";
    return run.failure(msg, msg);
  }
  run.both("⚠️ 无资产，尝试从 " + source.get<std::string>() + " 数据派生...");
  try {
    const Json items = assets_.derive_from_stage(run.pid, source.get<std::string>());
    if (!truthy(items)) {
      const std::string msg = "❌ " + run.stage +
                              " 阶段无资产可生成（派生返回空）。请检查提示词总纲是否正确确认，或尝试重新生成提示词总纲。";
      return run.failure(msg, "无资产可生成");
    }
    assets_.register_pipeline_assets(run.pid, items);
    run.both("✅ 成功派生 " + std::to_string(items.size()) + " 个资产");
  } catch (const std::exception& e) {
    const std::string msg = std::string("❌ 自动派生资产失败: ") + e.what();
    return run.failure(msg, msg);
  }
  return std::nullopt;
}

// Every shot has its clip, and every character and scene its image, before the run: one
// whose asset went (a reset, a delete) or that an appended episode brought gets it derived
// again; the assets there stay as they are.
std::optional<Json> GenerationRun::fill_missing_clips(Run& run, const std::vector<Json>& assets) {
  const bool clips = run.kind == "storyboard_video";
  const Json& source = jget(kDeriveMap, run.kind);
  if (!source.is_string()) return std::nullopt;
  try {
    std::set<std::string> owners;
    for (const Json& a : assets) owners.insert(py::str(jget(a, "owner_ref")));
    Json missing = Json::array();
    for (const Json& item : assets_.derive_from_stage(run.pid, source.get<std::string>())) {
      if (jget(item, "kind") != run.kind || truthy(jget(jget(item, "extra"), "is_view_crop"))) continue;
      if (!owners.count(py::str(jget(item, "owner_ref")))) missing.push_back(item);
    }
    if (!missing.empty()) {
      assets_.register_pipeline_assets(run.pid, missing);
      run.both("✅ 为 " + std::to_string(missing.size()) + (clips ? " 个没有视频片段的镜头" : " 个没有" + label_of(run.kind) + "的" + (run.kind == "scene_image" ? "场景" : "人物")) + "补齐了资产");
    }
  } catch (const std::exception& e) {
    // The images there are still made; the clips need every shot.
    if (!clips) {
      log_line("[stages] 补齐" + label_of(run.kind) + "失败（不影响已有资产的生成）: " + e.what());
      return std::nullopt;
    }
    const std::string msg = std::string("❌ 补齐镜头的视频片段失败: ") + e.what();
    return run.failure(msg, msg);
  }
  return std::nullopt;
}

// A stop that came before the assets were queued ends the run here; the batch itself queues
// nothing once a stop holds the run.
std::optional<Json> GenerationRun::queue_assets(Run& run) {
  if (run.stopped()) return stopped_result(run.stage, false);
  const int64_t queued = pipeline_.batch_generate(run.pid, run.kind);
  if (run.stopped()) return stopped_result(run.stage, false);
  if (queued > 0) run.status("📋 已排队 " + std::to_string(queued) + " 个资产，等待生成完成...");
  if (queued == 0) return refuse_held_assets(run);
  return std::nullopt;
}

// Nothing queued while assets wait: the run ends naming what holds them. Assets at work
// already (the automatic production queues clips as their images finish) free those that
// wait behind them: the run follows them.
std::optional<Json> GenerationRun::refuse_held_assets(Run& run) {
  std::vector<Json> waiting;
  bool working = false;
  for (const Json& a : run.list(run.kind)) {
    if (state_of(a) == "prompt_ready") waiting.push_back(a);
    working = working || run.at_work(a);
  }
  if (waiting.empty() || working) return std::nullopt;
  // Each held asset with what holds it, where the pipeline can tell.
  std::vector<std::string> shown;
  bool named = false;
  for (size_t i = 0; i < waiting.size() && i < 5; ++i) {
    std::string reason;
    try {
      reason = pipeline_.wait_reason(run.pid, waiting[i]);
    } catch (const std::exception& e) {
      log_line(std::string("[stages] 依赖原因读取失败（忽略）: ") + e.what());
    }
    named = named || !reason.empty();
    shown.push_back(display_of(waiting[i]) + "(" + state_of(waiting[i]) + ")" + (reason.empty() ? "" : "：" + reason));
  }
  const std::string msg =
      "❌ " + run.stage + " 阶段 " + std::to_string(waiting.size()) + " 个资产未能排队（依赖检查未通过）：" +
      utf8::join(shown, named ? "；" : ", ") + (named ? "。请按上述原因补齐缺少的依赖后再试。" : "。请检查前置阶段资产是否已确认。");
  return run.failure(msg, msg);
}

std::optional<Json> GenerationRun::poll_until_done(Run& run, std::vector<Json>& cycle) {
  store_.set_stage_status(run.pid, run.stage, "generating");
  Poll poll;
  poll.start = clock_.now();
  poll.tag = "[stage-poll] [" + run.pid + "] stage=" + run.stage;
  for (;;) {
    if (run.stopped()) return stopped_result(run.stage, false);
    const bool online = health_.is_comfyui_online_with_grace();
    if (!online) {
      ++poll.offline;
      log_line(poll.tag + " 第" + std::to_string(poll.offline) + "/3次检测到ComfyUI离线，已运行" +
               seconds_since(clock_.now(), poll.start) + "s");
      if (poll.offline >= kOfflineCycles) {
        run.both("❌ ComfyUI已离线，生成任务终止");
        store_.set_stage_status(run.pid, run.stage, "pending");
        return stopped_result(run.stage, true);
      }
    } else {
      if (poll.offline > 0) log_line(poll.tag + " ComfyUI已恢复在线，重置离线计数");
      poll.offline = 0;
    }

    cycle = run.list(run.kind);
    int64_t active = 0;
    for (const Json& a : cycle) active += run.at_work(a) ? 1 : 0;
    if (active == 0) return std::nullopt;

    if (clock_.now() - poll.last_lost_check >= kLostCheckEvery) {
      poll.last_lost_check = clock_.now();
      requeue_lost_tasks(run, poll, cycle, online);
    }
    log_state_changes(run, poll, cycle);
    if (clock_.now() - poll.last_summary >= kSummaryEvery) {
      poll.last_summary = clock_.now();
      log_progress(run, poll, cycle);
    }
    if (run.on_progress) run.on_progress(Json{{"active", active}, {"total", cycle.size()}});
    clock_.sleep(kCyclePause);
  }
}

// Assets the engine has lost (queued or generating, with the engine idle and nothing of the
// pipeline's in flight) are queued again, each warned of once until a batch takes them.
void GenerationRun::requeue_lost_tasks(Run& run, Poll& poll, const std::vector<Json>& cycle, bool online) {
  try {
    const Json q = engine_.read_queue(kQueueTimeout);
    auto len = [&](const char* key) {
      const Json& v = jget(q, key);
      return v.is_array() ? v.size() : size_t{0};
    };
    const bool busy = engine_.busy();
    if (len("queue_running") != 0 || len("queue_pending") != 0 || !online || busy) return;
    std::vector<Json> stuck;
    for (const Json& a : cycle) {
      const std::string st = state_of(a);
      if ((st == "queued" || st == "generating") && !run.in_flight(a) &&
          !poll.lost_warned.count(py::str(jget(a, "asset_id"))))
        stuck.push_back(a);
    }
    if (stuck.empty()) return;
    const std::string msg =
        "⚠️ 检测到 " + std::to_string(stuck.size()) + " 个资产任务丢失，自动重新排队: " + first_names(stuck);
    run.both(msg);
    log_line(poll.tag + " " + msg);
    for (const Json& a : stuck) {
      const std::string aid = py::str(jget(a, "asset_id"));
      assets_.set_state(run.pid, aid, "prompt_ready", Json{{"error", nullptr}, {"task_id", nullptr}});
      poll.lost_warned.insert(aid);
    }
    try {
      pipeline_.batch_generate(run.pid, run.kind);
      poll.lost_warned.clear();
    } catch (const std::exception& e) {
      log_line(std::string("[stage-poll] 自动重新排队失败: ") + e.what());
    }
  } catch (const std::exception& e) {
    log_line(std::string("[stage-poll] 任务丢失检测失败: ") + e.what());
  }
}

// Each asset's change of state since the last cycle, into the stage log.
void GenerationRun::log_state_changes(Run& run, Poll& poll, const std::vector<Json>& cycle) {
  for (const Json& a : cycle) {
    const std::string aid = py::str(jget(a, "asset_id"));
    const std::string st = state_of(a);
    auto it = poll.last_states.find(aid);
    if (it != poll.last_states.end() && it->second != st)
      state_.log_stage_status(run.pid, run.stage, icon_for(st) + " " + display_of(a) + ": " +
                                                      asset_state_label(it->second) + " → " + asset_state_label(st));
    poll.last_states[aid] = st;
  }
}

// The counts of the cycle, into the stage log.
void GenerationRun::log_progress(Run& run, Poll& poll, const std::vector<Json>& cycle) {
  int64_t done = 0, generating = 0, waiting = 0, failed = 0;
  for (const Json& a : cycle) {
    const std::string st = state_of(a);
    done += is_done(st) ? 1 : 0;
    generating += st == "generating" ? 1 : 0;
    waiting += st == "queued" ? 1 : 0;
    failed += st == "failed" ? 1 : 0;
  }
  state_.log_stage_status(run.pid, run.stage,
                          "📊 进度: " + std::to_string(done) + "/" + std::to_string(cycle.size()) + "完成, " +
                              std::to_string(generating) + "生成中, " + std::to_string(waiting) + "排队, " +
                              std::to_string(failed) + "失败 (已耗时" + seconds_since(clock_.now(), poll.start) + "s)");
}

// The self-check of the last listing, stored as the stage's draft.
GenerationRun::Summary GenerationRun::save_summary_draft(Run& run, const std::vector<Json>& cycle) {
  store_.set_stage_status(run.pid, run.stage, "self_checking");
  Summary s(cycle);
  for (const Json& a : cycle) {
    const std::string st = state_of(a);
    if (is_done(st)) {
      s.generated.push_back(a);
      if (!truthy(jget(a, "media_path"))) s.missing.push_back(a);
    }
    if (st == "failed") s.failed.push_back(a);
    if (st == "prompt_ready") s.not_queued.push_back(a);
  }
  if (!s.failed.empty())
    s.rule_issues.push_back(std::to_string(s.failed.size()) + " 个资产生成失败: " + first_names(s.failed));
  if (!s.missing.empty()) s.rule_issues.push_back(std::to_string(s.missing.size()) + " 个资产缺产物文件");
  s.review = Json{{"pass", s.rule_issues.empty()}, {"issues", Json::array()}, {"suggestions", Json::array()}};

  Json entries = Json::array();
  for (const Json& a : cycle) {
    Json e = Json::object();
    e["asset_id"] = jget(a, "asset_id");
    e["owner_display"] = jget(a, "owner_display");
    e["state"] = jget(a, "state");
    for (const char* key : {"media_url", "media_type", "kind", "extra", "error"}) e[key] = jget(a, key);
    entries.push_back(std::move(e));
  }
  s.data = Json::object();
  s.data["kind"] = run.kind;
  s.data["total"] = cycle.size();
  s.data["generated"] = s.generated.size();
  s.data["failed"] = s.failed.size();
  s.data["assets"] = std::move(entries);
  drafts_.save_draft(run.pid, run.stage, s.data, s.rule_issues, s.review);
  return s;
}

// The automatic mode confirms a stage whose every asset is made, with its media.
std::optional<Json> GenerationRun::confirm_in_auto_mode(Run& run, Summary& s) {
  if (production_mode_of(store_.get_meta(run.pid)) != "auto") return std::nullopt;
  if (!s.not_queued.empty()) {
    const std::string msg =
        "⚠️ " + std::to_string(s.not_queued.size()) + " 个资产未排队生成，无法自动确认。请检查资产依赖是否满足。";
    run.both(msg);
    s.rule_issues.push_back(msg);
    s.review["pass"] = false;
  }
  // An empty list is nothing produced, below: there is nothing to confirm.
  if (!s.cycle.empty() && s.generated.size() == s.cycle.size() && s.failed.empty() && s.missing.empty()) {
    for (const Json& a : s.cycle)
      if (state_of(a) == "generated") pipeline_.confirm_asset(run.pid, py::str(jget(a, "asset_id")));
    if (run.on_draft_saved) run.on_draft_saved();
    // The run's confirmation: it takes the answer on the later work given for the run.
    commits_.confirm_in_run(run.pid, run.stage, {});
    run.status("✅ " + label_of(run.kind) + " 全部生成并自动确认");
    return s.result(run.stage, true);
  }
  if (!s.cycle.empty())
    run.both("⚠️ 阶段存在未完成资产（失败:" + std::to_string(s.failed.size()) + ", 未排队:" +
             std::to_string(s.not_queued.size()) + "），不自动确认，等待手动处理。");
  return std::nullopt;
}

Json GenerationRun::await_confirmation(Run& run, const Summary& s) {
  if (s.generated.empty() && s.failed.empty()) {
    const std::string msg = "❌ " + run.stage +
                            " 阶段无资产可确认（generated=0, failed=0），可能是依赖检查失败或资产派生异常。已重置为 pending 状态。";
    return run.failure(msg, msg);
  }
  if (run.on_draft_saved) run.on_draft_saved();
  store_.set_stage_status(run.pid, run.stage, "awaiting_confirm");
  run.status("✅ 生成完成（" + std::to_string(s.generated.size()) + "/" + std::to_string(s.cycle.size()) + "），等待确认");
  return s.result(run.stage, false);
}

}  // namespace orvane::stages
