// Build-and-parse: the routine that produces the data of one text stage per attempt. The
// stage runner makes it once per run (make_build_and_parse) and calls it for each attempt
// with the issues of the previous one; every call looks up the stage template afresh,
// builds the prompts, asks the model and parses the answer. The data goes back to the
// runner, which checks, reviews and keeps it; the one write here is the prompt overview's
// continuity rules (and the document's asset summary), put into the project's meta as the
// attempt makes them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/config.h"
#include "core/project_store.h"
#include "stages/llm/llm_call.h"
#include "stages/ports/stage_ports.h"

namespace orvane::stages {

// Build-and-parse of one run: Json(attempt, prev_issues).
using BuildAndParseFn = std::function<Json(int attempt, const Json& prev_issues)>;

// The script written in groups of scenes (pid, up, on_status, on_progress, instruction,
// template, the run's model call); returns the script record ({scenes}).
class SegmentedScript {
 public:
  virtual ~SegmentedScript() = default;
  virtual Json run_script_segmented(const std::string& pid, const Json& up, const StatusFn& on_status,
                                    const ProgressFn& on_progress, const std::optional<std::string>& instruction,
                                    const Json& tmpl, const LlmContext& call) const = 0;
};

// What one stage run binds before its first attempt; the same for every attempt.
struct BuildContext {
  BuildContext(ProjectStore& store_, AssetPort& assets_, LlmCaller llm_, Clock& clock_)
      : store(store_), assets(assets_), llm(std::move(llm_)), clock(clock_) {}

  // Templates, and the meta the overview's continuity rules go into.
  ProjectStore& store;
  // The custom text asset lookup.
  AssetPort& assets;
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
  // The script in groups of scenes, with the run's model call; none: ImportError
  // "run_script_segmented 未接入".
  const SegmentedScript* segmented_script = nullptr;
  bool h3_enhancer_enabled = H3_ENHANCER_ENABLED;
  Clock& clock;

  // The project meta record, read from `up` at every use (null when it has none).
  const Json& meta() const { return jget(up, "meta"); }
};

// BuildAndParseFn(attempt, prev_issues): `attempt` is not read; `prev_issues` is null or a
// list of texts (TypeError for anything else). Raises what the stage's steps raise; an
// unknown stage raises ValueError "未知阶段: <stage>" after its template lookup.
BuildAndParseFn make_build_and_parse(BuildContext ctx);

// Makes the build-and-parse of one text-stage run.
class TextBuilder {
 public:
  virtual ~TextBuilder() = default;
  virtual BuildAndParseFn make_builder(const BuildContext& ctx) const = 0;
};

// The program's: make_build_and_parse.
class ModelTextBuilder final : public TextBuilder {
 public:
  BuildAndParseFn make_builder(const BuildContext& ctx) const override { return make_build_and_parse(ctx); }
};

// The redo banner put behind a user prompt: two line breaks, the opening star line, the
// instruction, the closing star line.
std::string redo_banner(std::string_view instruction);

}  // namespace orvane::stages
