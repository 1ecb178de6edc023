// The stage runner: prerequisites and upstream gathering, stage health, the model review,
// drafts and their review files, confirm / edit / commit, and the downstream reset.
// Every operation runs in its caller's thread. Neighbours outside the stages (asset
// library, orchestrator, engine manager, pipeline, the storyboard repair, the engine
// client) are reached through StageServices; an unwired member raises ImportError.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/errors.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/llm_call.h"
#include "stages/stage_state.h"

namespace orvane::stages {

// Asset records cross as Json with the asset record's field names.
struct StageServices {
  StageServices(ProjectStore& store_, const LlmCaller& llm_) : store(store_), llm(llm_) {}

  ProjectStore& store;
  const LlmCaller& llm;

  // Asset library.
  std::function<Json(const std::string& pid, const std::string& kind)> list_assets_by_kind;
  // Sets state and updated_at and each field of `fields` (null clears).
  std::function<void(const std::string& pid, const std::string& asset_id, const std::string& state,
                     const Json& fields)>
      set_asset_state;
  // The asset, or null when no pipeline asset has that id.
  std::function<Json(const std::string& pid, const std::string& asset_id, const std::string& prompt)>
      update_asset_prompt;
  std::function<void(const std::string& pid, const std::string& asset_id)> delete_asset;
  std::function<void(const std::string& pid, const Json& items)> register_pipeline_assets;
  // The newest confirmed hand-added text asset of the kind, or null.
  std::function<Json(const std::string& pid, const std::string& kind)> get_custom_text_asset;
  std::function<Json(const std::string& pid, const std::string& stage_name)> derive_assets_from_stage;

  // Task orchestrator: a queued or running task. Unwired: false.
  std::function<bool()> is_busy;
  // Engine manager: its status record (`running` is read).
  std::function<Json()> get_status;

  // Production pipeline.
  std::function<void(const std::string& stage)> cleanup_between_stages;
  std::function<int64_t(const std::string& pid, const std::string& kind)> batch_generate;
  std::function<void(const std::string& pid, const std::string& asset_id)> confirm_asset;
  std::function<Json(const std::string& pid, const std::string& stage)> on_stage_confirmed;

  // Storyboard repair ({shots: [...]} in place; up maps stage names to records).
  std::function<void(Json& data, const Json& up)> auto_fix_storyboard;

  // Engine client: the probe, and the engine's /queue reply read as JSON (3 s, any status
  // code; raises when there is no JSON reply).
  std::function<bool()> is_running;
  std::function<Json()> read_queue;

  // Seconds since the epoch; unwired: the real clock.
  std::function<double()> now;
};

// The member, or ImportError "<name> 未接入" when it is not wired.
template <class Fn>
const Fn& wired(const Fn& fn, const char* name) {
  if (!fn) throw ImportError(std::string(name) + " 未接入");
  return fn;
}

// Stages that must be confirmed before a stage may run, in checking order.
extern const Json STAGE_PREREQUISITES;
// Meta keys a confirmed setup writes, in order.
extern const std::vector<std::string> SETUP_KEYS;
// Statuses of a stage at work.
extern const std::vector<std::string> RUNNING_STATUSES;

// {pass: true, issues: [], suggestions: []}, new at every call.
Json passing_review();
// {rule_issues: [], review: passing_review()}, new at every call.
Json default_review_record();

class StageRunner {
 public:
  StageRunner(StageServices services, StageState& state);
  StageRunner(const StageRunner&) = delete;
  StageRunner& operator=(const StageRunner&) = delete;

  const StageServices& services() const { return s_; }
  StageState& state() { return state_; }

  // --- prerequisites and upstream ---------------------------------------------
  // True, or ValueError with the three-line message of the first unconfirmed prerequisite.
  bool validate_stage_prerequisites(const std::string& pid, const std::string& stage,
                                    const StatusFn& on_status = {});
  // {"meta", and what the stage builds on}; custom text assets win over stored outputs.
  Json gather_upstream(const std::string& pid, const std::string& stage);

  // --- health -------------------------------------------------------------------
  // The probe, online for 10 s after its last online answer; never raises.
  bool is_comfyui_online_with_grace();
  // The nine-key health record of a stage.
  Json get_stage_health(const std::string& pid, const std::string& stage);

  // --- model review ---------------------------------------------------------------
  // {pass, issues, suggestions}; passes whenever the review cannot be made.
  Json llm_review(const std::string& stage, const Json& data, const Json& up,
                  const StatusFn& on_status = {});

  // --- drafts ---------------------------------------------------------------------
  // .<stage>_draft.json, then .<stage>_review.json in the project folder.
  void save_draft(const std::string& pid, const std::string& stage, const Json& data,
                  const Json& rule_issues, const Json& review, const Json& fixed_issues = nullptr);
  // The stored value; null without a draft file.
  Json load_draft(const std::string& pid, const std::string& stage);
  // The stored record; default_review_record() without a review file.
  Json load_review(const std::string& pid, const std::string& stage);

  // --- confirm and edit -------------------------------------------------------------
  // Commits the draft (a generation stage without one: a summary of its live assets),
  // then tells the pipeline; ValueError when there is nothing to confirm.
  void confirm_stage(const std::string& pid, const std::string& stage);
  // Commits `data`; no draft read, no pipeline notice.
  void edit_stage(const std::string& pid, const std::string& stage, const Json& data);

  // --- downstream reset -------------------------------------------------------------
  // Rolls every stage after `stage` in STAGE_ORDER back to pending; the number reset.
  int64_t reset_downstream_stages(const std::string& pid, const std::string& stage);

 private:
  void commit(const std::string& pid, const std::string& stage, Json data);
  void commit_generation_stage(const std::string& pid, const std::string& stage, const Json& data);
  Json rebuilt_summary(const std::string& kind, const Json& assets) const;
  void reset_assets(const std::string& pid, const std::string& stage, const std::string& kind,
                    bool continuation);
  double now() const;

  StageServices s_;
  StageState& state_;
  std::atomic<double> poll_last_comfyui_online_ts_{0};
  std::atomic<double> last_comfyui_online_ts_{0};
};

// ValueError "非法阶段名: <stage>" unless the name is letters, digits and "_".
void require_plain_stage_name(const std::string& stage);

}  // namespace orvane::stages
