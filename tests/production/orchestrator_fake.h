// The engine side of asset tasks as a test scripts it: each operation a function the test
// sets; one left empty raises ImportError (the variant check answers "no file").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "production/pipeline/orchestrator.h"

namespace orvane::production::testing_orchestrator {

// Empty members are legal: ScriptedTaskEngine tests them when the call comes, not when it is
// built, so a test fills in just what its tasks will reach.
struct TaskEngineScript {
  std::function<bool(const StatusFn& on_status)> ensure_running;
  // manual_key empty: the task chose no variant
  std::function<engine::WorkflowSelection(const std::string& task_type, const Json& constraints,
                                          const std::string& manual_key)>
      select;
  std::function<Json(const std::string& task_type)> registry_task;
  // Asked by registry key, not by path. A true for "scene_flux2" makes get_workflow_path answer
  // "scene_flux2.json"; nothing on disk is looked at.
  std::function<bool(const std::string& reg_key)> workflow_exists;
  std::function<Json(const std::string& task_type, const Json& workflow_entry, const Json& payload,
                     const ProgressFn& on_progress, const StatusFn& on_status, const CancelFn& cancel_check,
                     const SubmittedFn& on_submitted, RunOutputs outputs)>
      run_asset_workflow;
  std::function<Json(const std::string& prompt_id, const ProgressFn& on_progress, const StatusFn& on_status,
                     const CancelFn& cancel_check, RunOutputs outputs)>
      follow_prompt;
};

// The four neighbours of the orchestrator's asset tasks in one scripted object.
class ScriptedTaskEngine final : public engine::EngineStarter,
                                 public engine::WorkflowChoices,
                                 public engine::WorkflowLookup,
                                 public AssetRuns {
 public:
  // The script is moved in and has no setter, so behaviour that must change during a test has to
  // come from state the functions capture by reference.
  explicit ScriptedTaskEngine(TaskEngineScript script = {}) : s_(std::move(script)) {}

  // What the orchestrator is built with.
  OrchestratorEngine ports() { return OrchestratorEngine{*this, *this, *this, *this}; }

  bool ensure_running(const StatusFn& on_status) override { return need(s_.ensure_running, "ensure_running")(on_status); }
  engine::WorkflowSelection select(const std::string& task_type, const Json& constraints,
                                   const std::optional<std::string>& manual_key) override {
    // The optional is flattened here: a script can't tell a missing manual key from an empty one,
    // both arrive as "".
    return need(s_.select, "select")(task_type, constraints, manual_key.value_or(""));
  }
  // No script function stands behind this; the variant list is empty in every test.
  std::vector<engine::WorkflowVariant> list_variants(const std::string&) override { return {}; }
  Json get_task(const std::string& task_type) override { return need(s_.registry_task, "registry_task")(task_type); }
  std::optional<std::filesystem::path> get_workflow_path(const std::string& reg_key) override {
    // An unset workflow_exists and one that answers false end alike in nullopt. This lookup
    // doesn't go through need(), so leaving it unscripted means "no such variant file" and not an
    // error.
    if (s_.workflow_exists && s_.workflow_exists(reg_key)) return std::filesystem::path(reg_key + ".json");
    return std::nullopt;
  }
  Json run_asset_workflow(const std::string& task_type, const Json& workflow_entry, const Json& payload,
                          const ProgressFn& on_progress, const StatusFn& on_status, const CancelFn& cancel_check,
                          const SubmittedFn& on_submitted, RunOutputs outputs) override {
    return need(s_.run_asset_workflow, "run_asset_workflow")(task_type, workflow_entry, payload, on_progress, on_status,
                                                             cancel_check, on_submitted, outputs);
  }
  Json follow_prompt(const std::string& prompt_id, const ProgressFn& on_progress, const StatusFn& on_status,
                     const CancelFn& cancel_check, RunOutputs outputs) override {
    return need(s_.follow_prompt, "follow_prompt")(prompt_id, on_progress, on_status, cancel_check, outputs);
  }
  std::optional<bool> is_blackwell_gpu() override { return std::nullopt; }

 private:
  // Hands back a reference to the member in s_, so the function object isn't copied per call and
  // the state inside it lasts from one call to the next.
  template <class F>
  static const F& need(const F& f, const char* name) {
    // The name in the message is the method's, which tells a failing test which member of the
    // script to fill in.
    if (!f) throw ImportError(std::string("not scripted: ") + name);
    return f;
  }
  TaskEngineScript s_;
};

}  // namespace orvane::production::testing_orchestrator
