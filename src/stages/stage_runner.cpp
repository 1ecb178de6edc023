// The stage run: the one entry point of every stage key. Text stages go through the quality
// loop (build, rule check with one rebuild, model review with one rebuild, keyframe
// completion), document stages are assembled, generation stages are handed to the
// pipeline's run. A draft changes nothing downstream; its confirmation resets what is built
// on it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/stage_table.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/stage_commits.h"
#include "stages/stage_runner.h"
#include "stages/validation/stage_validation.h"

namespace orvane::stages {

namespace {

Json stopped_result(const std::string& stage) {
  return Json{{"ok", false}, {"stopped", true}, {"stage", stage}};
}


// The caller's notice of the later stages a confirmation reset.
void reset_notice(const StatusFn& caller, int64_t held) {
  if (held > 0 && caller) caller("🔄 已回退 " + std::to_string(held) + " 个下游阶段（数据已失效），需重新生成");
}

bool is_auto_mode(const Json& meta) { return production_mode_of(meta) == "auto"; }

// review.get("pass", True)
bool review_passed(const Json& review) {
  return !review.is_object() || !review.contains("pass") || truthy(review["pass"]);
}

// The entries of `from` that `in` does not hold (equal value), in their order.
// Rule issues as the user reads them: joined by "；".
std::string issue_list(const Json& issues) {
  std::vector<std::string> out;
  for (const Json& i : issues) out.push_back(py::str(i));
  return utf8::join(out, "；");
}

Json missing_from(const Json& from, const Json& in) {
  Json out = Json::array();
  if (!from.is_array()) return out;
  for (const auto& v : from) {
    const bool kept = in.is_array() && std::find(in.begin(), in.end(), v) != in.end();
    if (!kept) out.push_back(v);
  }
  return out;
}

// len() of an issue list as the status lines count it.
size_t count_of(const Json& v) { return v.is_array() || v.is_object() ? v.size() : 0; }

Validator validator_of(const std::string& stage) {
  for (const auto& [name, fn] : VALIDATORS)
    if (name == stage) return fn;
  return nullptr;
}

// A stage whose runs make assets (the retired one too) runs on the generation runner.
bool makes_assets(const std::string& stage) {
  const StageInfo* row = find_stage(stage);
  return row && !row->kinds.empty();
}

// The run's result taking the data over rather than copying it.
Json result_of(const std::string& stage, Json data, const Json& rule_issues, const Json& review, bool auto_confirmed) {
  Json r = stage_run_result(stage, Json(), rule_issues, review, auto_confirmed);
  r["data"] = std::move(data);
  return r;
}

}  // namespace

StageRunner::StageRunner(StageRunNeighbours neighbours) : n_(neighbours) {}

Json StageRunner::run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                            const ProgressFn& on_progress, const std::optional<std::string>& instruction) {
  n_.upstream.validate_stage_prerequisites(pid, stage, on_status);
  n_.state.clear_cancel(pid, stage);
  n_.state.clear_stage_logs(pid, stage);
  // A stop ends the run's model call that is under way, not only the steps between calls.
  const CancelFn cancel = [this, pid, stage] { return n_.state.is_cancelled(pid, stage); };
  // A mode switch asked for while the run was busy takes effect once it is over.
  struct PendingMode {
    ProjectStore& store;
    const std::string& pid;
    ~PendingMode() {
      try {
        store.apply_pending_production_mode(pid);
      } catch (const std::exception& e) {
        log_line("[stages] " + pid + " 待生效模式应用失败: " + e.what());
      }
    }
  } pending_mode{n_.store, pid};

  // The notice of a reset by the automatic confirmation goes to the caller's own callback only.
  const StatusFn caller = on_status;
  const StatusFn log = [this, pid, stage, caller](const std::string& msg) {
    n_.state.log_stage_status(pid, stage, msg);
    if (caller) caller(msg);
  };

  if (is_text_stage(stage)) return run_document_stage(pid, stage, log, caller);
  if (makes_assets(stage)) {
    if (const auto kind = generation_kind(stage); instruction && !instruction->empty() && kind)
      n_.passes.revise_asset_prompts_with_instruction(pid, *kind, *instruction, {}, log, LlmContext{std::nullopt, cancel});
    return n_.generation.run_generation_stage(pid, stage, log, on_progress, instruction, [] {});
  }
  return run_text_stage(pid, stage, log, on_progress, instruction, caller, cancel);
}

Json StageRunner::run_document_stage(const std::string& pid, const std::string& stage, const StatusFn& log,
                                     const StatusFn& caller) {
  const bool document = stage == "document";
  log(document ? "📄 组装文档..." : "📦 整理最终交付物...");
  const Json data = document ? n_.exports.document(pid) : n_.exports.final_delivery(pid);
  const Json rule_issues = Json::array();
  const Json review = passing_review();
  n_.drafts.save_draft(pid, stage, data, rule_issues, review);
  if (is_auto_mode(n_.store.get_meta(pid))) {
    reset_notice(caller, n_.commits.confirm_in_run(pid, stage, {}));
    log(document ? "✅ 文档已自动确认" : "✅ 最终交付已自动确认");
    return stage_run_result(stage, data, rule_issues, review, true);
  }
  n_.store.set_stage_status(pid, stage, "awaiting_confirm");
  log(document ? "✅ 文档已生成，等待确认" : "✅ 最终交付已整理，等待确认");
  return stage_run_result(stage, data, rule_issues, review, false);
}

Json StageRunner::run_text_stage(const std::string& pid, const std::string& stage, const StatusFn& log,
                                 const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                                 const StatusFn& caller, const CancelFn& cancel) {
  const Json up = n_.upstream.gather_upstream(pid, stage);
  // Every model call of the run asks the project's model and ends at a stop.
  const LlmContext call{model_key_of(jget(up, "meta")), cancel};
  const LlmCaller llm = n_.llm.with(call);

  BuildContext ctx(n_.store, n_.assets, llm, n_.clock);
  ctx.pid = pid;
  ctx.stage = stage;
  ctx.up = up;
  ctx.instruction = instruction;
  ctx.on_status = log;
  ctx.on_progress = on_progress;
  ctx.segmented_script = &n_.passes;
  const BuildAndParseFn build = n_.builder.make_builder(ctx);

  const Validator validator = validator_of(stage);
  const ValidatorEnv env{llm, nullptr};

  n_.store.set_stage_status(pid, stage, "generating");
  // Until the draft is confirmed or waits, a failure must not leave the stage looking busy.
  bool working = true;
  try {
    auto cancelled = [&] {
      if (!n_.state.is_cancelled(pid, stage)) return false;
      log("⏹ 生成已停止");
      n_.store.set_stage_status(pid, stage, "pending");
      working = false;
      return true;
    };

    Json data;
    Json rule_issues = Json::array();
    Json initial_rule_issues = Json::array();
    for (int attempt = 0; attempt <= MAX_RULE_RETRY; ++attempt) {
      if (cancelled()) return stopped_result(stage);
      log(attempt == 0 ? "🧪 生成中..." : "🧪 生成中（第" + std::to_string(attempt + 1) + "次）...");
      try {
        data = build(attempt, rule_issues.empty() ? Json(nullptr) : rule_issues);
      } catch (const std::exception& e) {
        if (cancelled()) return stopped_result(stage);
        rule_issues = Json::array({std::string("解析失败: ") + e.what()});
        if (attempt < MAX_RULE_RETRY) {
          log(std::string("⚠️ 模型的回答无法解析（") + e.what() + "），重试...");
          continue;
        }
        throw;
      }
      if (stage == "setup" || !validator) {
        rule_issues = Json::array();
        break;
      }
      n_.store.set_stage_status(pid, stage, "self_checking");
      rule_issues = Json::array();
      for (auto& issue : validator(data, up, env)) rule_issues.push_back(std::move(issue));
      if (attempt == 0 && !rule_issues.empty()) initial_rule_issues = rule_issues;
      if (rule_issues.empty()) {
        if (!initial_rule_issues.empty())
          log("✅ 自检发现 " + std::to_string(initial_rule_issues.size()) + " 个问题，已全部修复");
        break;
      }
      const Json fixed = missing_from(initial_rule_issues, rule_issues);
      if (!fixed.empty())
        log("⚠️ 规则校验：已修复 " + std::to_string(fixed.size()) + " 个问题，剩余 " +
            std::to_string(rule_issues.size()) + " 个，重试中...");
      else
        log("⚠️ 规则校验发现问题，重试: " + issue_list(rule_issues));
    }

    Json review = passing_review();
    Json initial_review_issues = Json::array();
    if (stage != "setup" && REVIEW_CRITERIA.contains(stage)) {
      if (cancelled()) return stopped_result(stage);
      review = n_.passes.llm_review(stage, data, up, log, call);
      if (!review_passed(review)) {
        initial_review_issues = jget(review, "issues");
        for (int r = 0; r < MAX_REVIEW_RETRY; ++r) {
          if (cancelled()) return stopped_result(stage);
          log("🔍 复核发现问题，重试生成(" + std::to_string(r + 1) + ")...");
          Json rebuilt;
          try {
            rebuilt = build(99, jget(review, "issues"));
          } catch (const std::exception&) {
            if (cancelled()) return stopped_result(stage);
            break;
          }
          data = std::move(rebuilt);
          rule_issues = Json::array();
          if (validator)
            for (auto& issue : validator(data, up, env)) rule_issues.push_back(std::move(issue));
          review = n_.passes.llm_review(stage, data, up, log, call);
          if (review_passed(review)) {
            if (count_of(initial_review_issues) > 0)
              log("✅ 复核发现 " + std::to_string(count_of(initial_review_issues)) + " 个问题，已全部修复");
            break;
          }
        }
      }
    }

    Json fixed_issues = missing_from(initial_rule_issues, rule_issues);
    for (auto& issue : missing_from(initial_review_issues, jget(review, "issues")))
      fixed_issues.push_back(std::move(issue));

    const Json extra = Json{{"stage", stage}};
    auto record_issue = [&](const std::string& level, const std::string& message) {
      try {
        if (n_.issue_log) n_.issue_log->log_issue(pid, level, "stages", message, extra);
      } catch (...) {
      }
    };
    try {
      const int64_t filled = validate_and_fix_storyboard_keyframes(stage, data, log);
      if (filled > 0) {
        fixed_issues.push_back("自动补全 " + std::to_string(filled) + " 个 keyframe 的 frame_prompt 字段");
        record_issue("WARNING", "storyboard keyframe frame_prompt 缺失已自动补全 " + std::to_string(filled) + " 个");
      }
    } catch (const std::exception& e) {
      const std::string msg = e.what();
      log_line("[stages] keyframe校验异常: " + msg);
      log("⚠️ keyframe校验异常: " + msg);
      record_issue("ERROR", "keyframe校验异常: " + msg);
    }

    // A stop asked for at any time before the draft is stored still ends the run here.
    if (cancelled()) return stopped_result(stage);
    n_.drafts.save_draft(pid, stage, data, rule_issues, review, fixed_issues);

    if (is_auto_mode(n_.store.get_meta(pid))) {
      const int64_t held = n_.commits.confirm_in_run(pid, stage, cancel);
      working = false;
      reset_notice(caller, held);
      if (!rule_issues.empty())
        log("⚠ 存在规则问题但auto模式继续确认: " + py::repr(rule_issues));
      else if (!review_passed(review))
        log("⚠ 复核有建议但auto模式继续确认，继续下一阶段");
      else
        log("✅ 【" + stage + "】阶段已自动确认，继续下一阶段");
      return result_of(stage, std::move(data), rule_issues, review, true);
    }
    n_.store.set_stage_status(pid, stage, "awaiting_confirm");
    working = false;
    log("✅ 已生成，等待确认");
    return result_of(stage, std::move(data), rule_issues, review, false);
  } catch (...) {
    if (working) {
      try {
        n_.store.set_stage_status(pid, stage, "pending");
      } catch (const std::exception& e) {
        log_line("[stages] " + pid + "/" + stage + " 重置状态失败: " + e.what());
      }
    }
    throw;
  }
}

// --- stream records -------------------------------------------------------------------

Json status_event(const std::string& message) { return Json{{"type", "status"}, {"message", message}}; }

Json progress_event(const Json& record) { return Json{{"type", "progress"}, {"data", record}}; }

Json outcome_event(const Json& result) {
  if (truthy(result) && truthy(jget(result, "stopped")))
    return Json{{"type", "stopped"}, {"message", "生成已停止"}};
  return Json{{"type", "result"}, {"data", result}};
}

Json run_stage_streamed(StageRun& run, const std::string& pid, const std::string& stage,
                        const StageEventFn& push, const std::optional<std::string>& instruction) {
  const StatusFn on_status = [&push](const std::string& msg) { push(status_event(msg)); };
  const ProgressFn on_progress = [&push](const Json& record) { push(progress_event(record)); };
  Json result = run.run_stage(pid, stage, on_status, on_progress, instruction);
  push(outcome_event(result));
  return result;
}

}  // namespace orvane::stages
