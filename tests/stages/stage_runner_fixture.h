// A stage runner for the stage-run tests: a real store and issue log in a temporary folder,
// the recording neighbours of stages_fixture.h, a scripted model (reviews, script groups,
// prompt rewrites), scripted builds and a scripted generation run in place of the program's.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "core/issue_log.h"
#include "core/project_store.h"
#include "stages/parse/json_repair.h"
#include "stages/stages.h"
#include "stage_port_fakes.h"
#include "stages/stage_parts.h"
#include "stages_fixture.h"
#include "test_util.h"
#include "validation_support.h"

namespace orvane::stages::testing {

// One scripted build: its data, or a failure with `error`; `cancel` asks for a stop while
// the build runs.
struct BuildStep {
  BuildStep(Json d, std::string e = "", bool c = false) : data(std::move(d)), error(std::move(e)), cancel(c) {}
  Json data;
  std::string error;
  bool cancel;
};

struct BuildCall {
  int attempt;
  Json prev_issues;
  bool downstream_intact;  // the downstream stage file still existed while it ran
};

// The builder of a text run and the generation run, each a function the fixture sets.
struct ScriptedBuilder final : TextBuilder {
  std::function<BuildAndParseFn(const BuildContext& ctx)> make;
  BuildAndParseFn make_builder(const BuildContext& ctx) const override { return make(ctx); }
};
struct ScriptedGeneration final : GenerationStageRun {
  std::function<Json(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                     const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                     const std::function<void()>& on_draft_saved)>
      run;
  Json run_generation_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                            const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                            const std::function<void()>& on_draft_saved) override {
    return run(pid, stage, on_status, on_progress, instruction, on_draft_saved);
  }
};

// The model call wrapper's own lines ("📤 提交 LLM 生成...", "📥 LLM 生成完成...").
inline bool is_model_line(const std::string& line) { return line.rfind("📤", 0) == 0 || line.rfind("📥", 0) == 0; }

class StageRunTest : public ::testing::Test {
 protected:
  StageRunTest() {
    set_debug_json_base(folder.path);
    fakes.wire(ports);
    ports.update_asset_prompt = [this](const std::string& pid, const std::string& aid, const std::string& prompt) {
      fakes.record("update_asset_prompt " + aid + " " + prompt);
      std::lock_guard<std::mutex> lock(fakes.mu);
      for (auto& a : fakes.assets)
        if (a["pid"] == pid && a["asset_id"] == aid) {
          a["prompt"] = prompt;
          return a;
        }
      return Json(nullptr);
    };
    builder.make = [this](const BuildContext& ctx) -> BuildAndParseFn {
        contexts.push_back(ctx.stage);
        const std::string pid = ctx.pid;
        const std::string stage = ctx.stage;
        return [this, pid, stage](int attempt, const Json& prev) {
          build_calls.push_back({attempt, prev, std::filesystem::exists(file(pid, downstream_file))});
          if (steps.empty()) throw RuntimeError("no scripted build");
          BuildStep step = steps.front();
          steps.pop_front();
          if (step.cancel) state.request_cancel(pid, stage);
          if (!step.error.empty()) throw ValueError(step.error);
          return step.data;
        };
      };
    generation_run.run = [this](const std::string& pid, const std::string& stage, const StatusFn& on_status,
                                const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                                const std::function<void()>& on_draft_saved) {
      fakes.record("run_generation_stage " + stage + " " + instruction.value_or("<none>"));
      return generation(pid, stage, on_status, on_progress, on_draft_saved);
    };
    ports.build_document = [this](const std::string& pid) {
      fakes.record("build_document " + pid);
      return std::string("# 制作文档\n");
    };
    ports.build_final_delivery = [this](const std::string& pid) {
      fakes.record("build_final_delivery " + pid);
      return std::string("# 最终交付\n");
    };
    parts = std::make_unique<StageParts>(
        store, model.caller(), ports, state, fakes.clock,
        StageHooks{.repair = &fakes.repair, .builder = &builder, .generation = &generation_run, .issue_log = &issues});
  }
  ~StageRunTest() override { set_debug_json_base(std::nullopt); }

  std::string project(const Json& meta = Json::object()) {
    const std::string pid = "P" + std::to_string(++projects_);
    Json m = {{"project_id", pid}, {"title", "雨夜"}};
    m.update(meta);
    store.save_meta(pid, m);
    return pid;
  }
  std::filesystem::path file(const std::string& pid, const std::string& name) const {
    return store.project_dir(pid) / name;
  }
  // The lines of the project's issue log, oldest first, without their time stamps.
  std::vector<std::string> issue_lines(const std::string& pid) {
    std::vector<std::string> out;
    for (const auto& line : issues.list_issues(pid, std::nullopt, std::nullopt)) {
      const auto at = line.find("] ");
      std::string text = at == std::string::npos ? line : line.substr(at + 2);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.insert(out.begin(), text);
    }
    return out;
  }

  // The generation stage run behind the seam.
  std::function<Json(const std::string& pid, const std::string& stage, const StatusFn&, const ProgressFn&,
                     const std::function<void()>& on_draft_saved)>
      generation = [](const std::string&, const std::string& stage, const StatusFn&, const ProgressFn&,
                      const std::function<void()>&) { return Json{{"ok", true}, {"stage", stage}}; };
  std::string downstream_file = "script.json";
  testing_support::TempFolder folder{"orvane_stage_run"};
  ProjectStore store{folder.path / "projects"};
  IssueLog issues{folder.path / "projects"};
  testing_support::ScriptedModel model;
  Neighbours fakes;
  FakePorts ports;
  StageState state{fakes.clock};
  std::deque<BuildStep> steps;
  std::vector<BuildCall> build_calls;
  std::vector<std::string> contexts;
  ScriptedBuilder builder;
  ScriptedGeneration generation_run;
  std::unique_ptr<StageParts> parts;

 private:
  int projects_ = 0;
};

}  // namespace orvane::stages::testing
