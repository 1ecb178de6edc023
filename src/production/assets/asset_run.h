// One image or video generation from a registry entry: load the editor workflow,
// convert it, fill in the payload (uploads and the Flux2 translation included), adapt
// the model files to the engine (GPU family, nunchaku, H3 variant), pre-check, submit
// with one rebuild, wait, collect the files. The caches of the GPU answer, the nunchaku
// model list and the translations are this object's; each read or write is atomic, no
// lock is held across a request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/llm.h"
#include "engine/flux2_translation.h"
#include "engine/model_choice.h"
#include "engine/workflow_store.h"

namespace orvane::engine {
class ComfyUIClient;
class WorkflowConverter;
}  // namespace orvane::engine

namespace orvane::production {

// What a run hands back when the prompt has ended: {files, prompt_id}, or {prompt_id} alone
// (the caller lists the outputs itself, off the thread that waited).
enum class RunOutputs { Listed, Later };

// The generation runs, the following of a prompt the engine already holds and the card check
// of the asset tasks, the direct generation and the tier check: the runner's, a stand-in in tests.
class AssetRuns {
 public:
  virtual ~AssetRuns() = default;
  virtual Json run_asset_workflow(const std::string& task_type, const Json& workflow_entry, const Json& payload,
                                  const ProgressFn& on_progress, const StatusFn& on_status,
                                  const CancelFn& cancel_check, const SubmittedFn& on_submitted,
                                  RunOutputs outputs = RunOutputs::Listed) = 0;
  virtual Json follow_prompt(const std::string& prompt_id, const ProgressFn& on_progress,
                             const StatusFn& on_status, const CancelFn& cancel_check,
                             RunOutputs outputs = RunOutputs::Listed) = 0;
  virtual std::optional<bool> is_blackwell_gpu() = 0;
};

class AssetRunner : public AssetRuns {
 public:
  // `converter` is shared with the program's other conversions (its widget-order cache
  // is emptied before each rebuild); `llm` translates Flux2 prompts; workflow files are
  // looked up in `store`; the following of a held prompt paces itself by `clock`.
  AssetRunner(engine::ComfyUIClient& client, engine::WorkflowConverter& converter, LlmFn llm,
              engine::WorkflowStore store, Clock& clock = system_clock());
  AssetRunner(const AssetRunner&) = delete;
  AssetRunner& operator=(const AssetRunner&) = delete;

  // {files, prompt_id} of one generation from a registry entry ({workflow, activate_group});
  // {prompt_id} with RunOutputs::Later.
  Json run_asset_workflow(const std::string& task_type, const Json& workflow_entry, const Json& payload,
                          const ProgressFn& on_progress = nullptr, const StatusFn& on_status = nullptr,
                          const CancelFn& cancel_check = nullptr, const SubmittedFn& on_submitted = nullptr,
                          RunOutputs outputs = RunOutputs::Listed) override;
  // {files, prompt_id} of a prompt the engine already holds: waited for, outputs collected;
  // {prompt_id} with RunOutputs::Later.
  Json follow_prompt(const std::string& prompt_id, const ProgressFn& on_progress = nullptr,
                     const StatusFn& on_status = nullptr, const CancelFn& cancel_check = nullptr,
                     RunOutputs outputs = RunOutputs::Listed) override;
  // The payload written into an API-format workflow (uploads and translation included).
  Json& apply_overrides(Json& api_workflow, const Json& payload);
  // Output file records {type, filename, subfolder, url} of a finished prompt.
  Json get_output_files(const std::string& prompt_id);
  std::string translate_to_english_for_flux2(const std::string& chinese_prompt,
                                             const StatusFn& on_status = nullptr);
  // RTX 50 series true, another RTX false, undetermined none (asked again next time).
  std::optional<bool> is_blackwell_gpu() override;
  std::optional<std::vector<std::string>> get_nunchaku_models();
  // In place; a missing INT4 file raises ComfyUIError.
  Json& adapt_nunchaku_model(Json& api_wf, const StatusFn& on_status = nullptr);
  Json& adapt_h3_variant_model(Json& api_wf, const Json& payload, const StatusFn& on_status = nullptr);

  // The caches.
  std::optional<bool> blackwell_cache() const;
  bool blackwell_detected() const;
  void store_blackwell(std::optional<bool> answer);  // marks the detection as run
  std::optional<std::vector<std::string>> nunchaku_models_cache() const;
  void store_nunchaku_models(std::vector<std::string> models);
  std::optional<std::string> cached_translation(const std::string& md5_hex) const;
  void store_translation(const std::string& md5_hex, const std::string& text);  // non-empty only

 private:
  class NunchakuFields;

  // The end of a run whose prompt has finished: its outputs listed, or its id alone. The
  // history answer that showed the end (null when none was read) names the outputs: they are
  // not read again.
  Json finished_prompt(const std::string& prompt_id, const std::function<void(const std::string&)>& report,
                       const CancelFn& cancel_check, RunOutputs outputs, const Json& history);

  // The H3 workflow file of the form the engine serves (the name itself when that file is missing).
  std::string h3_form_workflow_name(const std::string& wf_name, const std::function<void(const std::string&)>& report);
  // The workflow's node types against the engine's node list: ComfyUIError naming the
  // missing ones; a list that cannot be read skips the check with a status line.
  void check_nodes(const std::string& wf_name, const Json& ui_workflow,
                   const std::function<void(const std::string&)>& report);

  engine::ComfyUIClient& client_;
  engine::WorkflowConverter& converter_;
  engine::WorkflowStore store_;
  Clock& clock_;

  mutable std::mutex cache_mutex_;
  std::optional<bool> blackwell_cache_;
  bool blackwell_detected_ = false;
  std::optional<std::vector<std::string>> nunchaku_models_cache_;
  std::map<std::string, std::string> translation_cache_;

  engine::Flux2Translator translator_;
  engine::NunchakuChoice nunchaku_;
};

}  // namespace orvane::production
