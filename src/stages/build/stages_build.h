// Build-and-parse: the routine that produces the data of one text stage per attempt. The
// stage runner makes it once per run (make_build_and_parse) and calls it for each attempt
// with the issues of the previous one; every call looks up the stage template afresh,
// builds the prompts, asks the model and parses the answer. Nothing is stored here: the
// data goes back to the runner, which checks, reviews and keeps it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/callbacks.h"
#include "base/json.h"
#include "core/config.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

// The segmented script generation: pid, up, on_status, on_progress, instruction, template;
// returns the script record ({scenes}).
using RunScriptSegmentedFn =
    std::function<Json(const std::string& pid, const Json& up, const StatusFn& on_status,
                       const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                       const Json& tmpl)>;

// What one stage run binds before its first attempt; the same for every attempt.
struct BuildContext {
  explicit BuildContext(const StageServices& services_)
      : services(services_), llm(services_.llm), clock(services_.clock) {}

  // The store (templates) and the custom text asset lookup.
  const StageServices& services;
  // The run's model call: its model key and cancel check ride on every call.
  LlmCaller llm;
  std::string pid;
  std::string stage;
  // The upstream record of the stage; "meta" holds the project meta record.
  Json up = Json::object();
  // The user's redo instruction; none and "" mean none.
  std::optional<std::string> instruction;
  StatusFn on_status;
  ProgressFn on_progress;
  // Unwired: ImportError "run_script_segmented 未接入".
  RunScriptSegmentedFn run_script_segmented;
  bool h3_enhancer_enabled = H3_ENHANCER_ENABLED;
  Clock& clock;

  // The project meta record, read from `up` at every use (null when it has none).
  const Json& meta() const { return jget(up, "meta"); }
};

// BuildAndParseFn(attempt, prev_issues): `attempt` is not read; `prev_issues` is null or a
// list of texts (TypeError for anything else). Raises what the stage's steps raise; an
// unknown stage raises ValueError "未知阶段: <stage>" after its template lookup.
BuildAndParseFn make_build_and_parse(BuildContext ctx);

// The redo banner put behind a user prompt: two line breaks, the opening star line, the
// instruction, the closing star line.
std::string redo_banner(std::string_view instruction);

}  // namespace orvane::stages
