// Client of a ComfyUI server: submission, waiting over the WebSocket with reconnects
// and history polling, engine control, language-model calls as workflows, conversion
// of editor-format workflows to the API format, and image upload.
// The network sits behind EngineTransport (comfyui_transport.h); `client()` is the
// process's one instance, made from the configured addresses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/callbacks.h"
#include "base/json.h"
#include "core/llm.h"

namespace orvane {

class EngineTransport;
struct ClientAssetState;

// The client's own failure: message plus a short text (asset cards) and a full one
// (details view); both fall back to the message.
class ComfyUIError : public RuntimeError {
 public:
  explicit ComfyUIError(const std::string& message, const std::string& short_message = "",
                        const std::string& full_detail = "")
      : RuntimeError(message, "ComfyUIError"),
        short_message_(short_message.empty() ? message : short_message),
        full_detail_(full_detail.empty() ? message : full_detail) {}
  const std::string& short_message() const noexcept { return short_message_; }
  const std::string& full_detail() const noexcept { return full_detail_; }

 private:
  std::string short_message_;
  std::string full_detail_;
};

// A reply with status 400 or above, raised where the HTTP client's status error is.
class HTTPError : public RequestException {
 public:
  explicit HTTPError(int status)
      : RequestException(std::to_string(status) + " Error", "HTTPError"), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};


// Thresholds of the wait; the defaults are the configured ones. Tests shorten them.
struct WaitTuning {
  double loading_grace = 300;      // LLM_LOADING_GRACE
  double stuck_timeout = 180;      // LLM_STUCK_TIMEOUT
  double history_interval = 15;    // history re-check while connected
  double receive_slice = 1.0;      // longest single receive; cancel/stuck checked after each
  double reconnect_first = 2;      // first pause before a new connection attempt
  double reconnect_max = 15;
  double silence_report = 60;      // silence that is logged once per stretch
  double stuck_pause = 2;          // between interrupt and memory release on the stuck path
  int offline_probes = 3;
};

struct WaitOptions {
  double timeout = 0;  // seconds; 0: LLM_CALL_TIMEOUT
  ProgressFn on_progress;
  CancelFn cancel_check;
  // Image and video runs: silence counts as stuck only when the engine no longer lists
  // the prompt as running (or does not answer /queue).
  bool asset_run = false;
};


struct LlmVisionArgs {
  std::string system_prompt;
  int max_tokens = 1024;
  double temperature = 0.3;
  std::optional<uint64_t> seed;
  StatusFn on_status;
};

struct LlmChatArgs {
  std::string system_prompt;
  int max_tokens = 2048;
  double temperature = 0.7;
  std::string model_key;
  std::vector<std::string> image_paths;
  ProgressFn on_progress;
  StatusFn on_status;
  std::optional<uint64_t> seed;
  std::optional<int> n_ctx;
};

struct LlmWorkflowArgs {
  std::string system_prompt;
  int max_tokens = 4096;
  double temperature = 0.8;
  double top_p = 0.9;
  int top_k = 40;
  double repeat_penalty = 1.1;
  std::optional<uint64_t> seed;
  std::optional<int> n_ctx;
  std::string model_key;
};

// (success, message) of interrupt / clear_queue.
using ControlResult = std::pair<bool, std::string>;

struct MissingInputs {
  std::string node_id;
  std::string class_type;
  std::vector<std::string> names;
};

class ComfyUIClient {
 public:
  // Empty addresses take the configured COMFYUI_BASE_URL / COMFYUI_WS_URL.
  ComfyUIClient(const std::string& base_url = "", const std::string& ws_url = "");
  // Same, over a transport of the caller's (tests).
  ComfyUIClient(const std::string& base_url, const std::string& ws_url,
                std::shared_ptr<EngineTransport> transport);
  ~ComfyUIClient();
  ComfyUIClient(const ComfyUIClient&) = delete;
  ComfyUIClient& operator=(const ComfyUIClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& ws_url() const { return ws_url_; }

  // Input types that count as widgets besides the plain widget types.
  static const std::set<std::string> DYNAMIC_WIDGET_TYPES;
  // H3 variant key -> display label (nvfp4, int8full, fullblood, in this order).
  static const Json H3_VARIANT_LABELS;

  // --- engine state -------------------------------------------------------------
  bool is_running();
  // {online, running_count, pending_count, running_tasks, pending_tasks}; never throws.
  Json get_queue_status();
  // GET /object_info[/<class>]; throws on any failure.
  Json object_info(const std::string& node_type = "");
  bool check_node_available(const std::string& node_type);

  // --- submission and history ---------------------------------------------------
  // Returns (prompt_id, client_id). In cloud mode "*_name" inputs get forward slashes,
  // written into `workflow` itself.
  std::pair<std::string, std::string> queue_prompt(Json& workflow);
  // Queues what `build` makes; when the engine refuses it for a failed validation or a
  // missing required input, reports it, empties the widget-order cache, builds again and
  // queues once more. Other refusals and the second one reach the caller.
  std::pair<std::string, std::string> queue_prompt_with_retry(const std::function<Json()>& build,
                                                              const StatusFn& on_status = {});
  Json get_history(const std::string& prompt_id);
  // (done, error text): (true, none) ended well; (false, text) failed or interrupted;
  // (false, none) undecided. Never throws for an unreachable server.
  std::pair<bool, std::optional<std::string>> _check_history_status(const std::string& prompt_id);
  // Blocks until the prompt ended well (true) or throws ComfyUIError / TimeoutError (stuck).
  bool wait_for_completion(const std::string& prompt_id, const std::string& client_id,
                           const WaitOptions& options = {});

  // --- engine control -----------------------------------------------------------
  ControlResult interrupt();     // global, as the stop actions of the page use it
  ControlResult clear_queue();   // the whole pending queue, only where the user asks
  // Aimed forms used by waits: interrupt only when our prompt is the running one,
  // and take our prompt out of the pending queue.
  ControlResult interrupt_prompt(const std::string& prompt_id);
  ControlResult delete_queued(const std::string& prompt_id);
  Json free_memory(bool unload_models = true, bool free_memory = true, double timeout = 30);
  Json get_system_stats(double timeout = 5);

  // --- language model -----------------------------------------------------------
  // (workflow, text node id "4").
  std::pair<Json, std::string> build_llm_workflow(const std::string& custom_prompt,
                                                   const LlmWorkflowArgs& args = {});
  std::string run_llm(const LlmRequest& request);
  // run_llm with `custom_prompt` in place of the request's own.
  std::string run_llm(const std::string& custom_prompt, LlmRequest request = {});
  std::string run_llm_vision(const std::string& image_path, const std::string& custom_prompt,
                             const LlmVisionArgs& args = {});
  std::string run_llm_chat(const Json& messages, const LlmChatArgs& args = {});
  std::string get_text_output(const std::string& prompt_id, const std::string& node_id);

  // --- conversion ---------------------------------------------------------------
  std::vector<std::string> _get_widget_inputs_order(const std::string& class_type);
  Json _map_widget_values(const Json& node);
  std::vector<MissingInputs> _validate_required_inputs(const Json& api_wf);
  // Editor format -> API format; the input is not changed. `activate_group` empty: all
  // nodes but bypassed ones.
  Json ui_to_api(const Json& ui_workflow, const std::optional<std::string>& activate_group = {});
  void clear_object_info_cache();
  std::map<std::string, std::vector<std::string>> object_info_cache_snapshot() const;

  // Caches of the GPU-family test, the nunchaku model list and the prompt translation;
  // each read or write is atomic, no lock is held across a request.
  std::optional<bool> blackwell_cache() const;
  bool blackwell_detected() const;
  void store_blackwell(std::optional<bool> answer);  // marks the detection as run
  std::optional<std::vector<std::string>> nunchaku_models_cache() const;
  void store_nunchaku_models(std::vector<std::string> models);
  std::optional<std::string> cached_translation(const std::string& md5_hex) const;
  void store_translation(const std::string& md5_hex, const std::string& text);  // non-empty only

  // --- upload -------------------------------------------------------------------
  // The stored name in the engine's input folder.
  std::string upload_image(const std::filesystem::path& file_path, bool overwrite = false);

  // --- settings of this instance ------------------------------------------------
  void set_wait_tuning(const WaitTuning& tuning) { tuning_ = tuning; }
  const WaitTuning& wait_tuning() const { return tuning_; }
  // The `engine_mode` setting as read at each submission ("local", "cloud", "").
  void set_engine_mode_reader(std::function<std::string()> reader) {
    engine_mode_reader_ = std::move(reader);
  }
  // The local ComfyUI folder, where the upload looks for its stored copy.
  void set_comfyui_root(const std::filesystem::path& root) { comfyui_root_ = root; }

  EngineTransport& transport() { return *transport_; }

  // --- asset runs (comfyui_client_assets.cpp) -----------------------------------
  // {files, prompt_id} of one image or video generation from a registry entry
  // ({workflow, activate_group}).
  Json run_asset_workflow(const std::string& task_type, const Json& workflow_entry, const Json& payload,
                          const ProgressFn& on_progress = nullptr, const StatusFn& on_status = nullptr,
                          const CancelFn& cancel_check = nullptr);
  // The payload written into an API-format workflow (uploads and translation included).
  Json& apply_overrides(Json& api_workflow, const Json& payload);
  // Output file records {type, filename, subfolder, url} of a finished prompt.
  Json get_output_files(const std::string& prompt_id);
  std::string _translate_to_english_for_flux2(const std::string& chinese_prompt, const StatusFn& on_status = nullptr);
  // RTX 50 series true, another RTX false, undetermined none (asked again next time).
  std::optional<bool> _is_blackwell_gpu();
  std::optional<std::vector<std::string>> _get_nunchaku_models();
  Json& adapt_nunchaku_model(Json& api_wf, const StatusFn& on_status = nullptr);
  Json& adapt_h3_variant_model(Json& api_wf, const Json& payload, const StatusFn& on_status = nullptr);
  // Workflow folders of this instance (tests); by default the configured ones.
  void set_workflow_dirs(const std::filesystem::path& workflow_dir, const std::filesystem::path& app_dir);

 private:
  ClientAssetState& assets();
  ControlResult control_post(const std::string& path, const std::string& body,
                             const std::string& sent_text, const std::string& timeout_text,
                             const std::string& fail_prefix);
  bool prompt_is_running(const std::string& prompt_id, bool* answered);
  void aimed_stop(const std::string& prompt_id);
  bool is_cloud_mode();
  std::string upload_name_for(const std::filesystem::path& file_path, const std::string& digest);

  std::string base_url_;
  std::string ws_url_;
  std::shared_ptr<EngineTransport> transport_;
  WaitTuning tuning_;
  std::function<std::string()> engine_mode_reader_;
  std::filesystem::path comfyui_root_;

  mutable std::mutex cache_mutex_;
  std::map<std::string, std::vector<std::string>> _object_info_cache;
  std::optional<bool> _is_blackwell_cache;
  bool _is_blackwell_detected = false;
  std::optional<std::vector<std::string>> _nunchaku_models_cache;
  std::map<std::string, std::string> _llm_translation_cache;
  // Base name -> (source path, content digest) of the first upload under that name.
  std::mutex upload_mutex_;
  std::map<std::string, std::pair<std::string, std::string>> upload_names_;
  std::mutex assets_mu_;
  std::shared_ptr<ClientAssetState> assets_;
};

// The process's one client, made on first use from the configuration.
ComfyUIClient& client();

// Exception type names of the engine -> Chinese names.
extern const std::map<std::string, std::string> ERROR_TYPE_CN_MAP;
// (short text, full detail) of an execution_error message's data.
std::pair<std::string, std::string> _simplify_comfyui_error(const Json& data);

// Tests the payload overrides branch on.
bool is_prompt_encoder(const Json& node);
// Lower-cased prompt text of an encoder node (`text`, else `positive`, else "").
std::string prompt_encoder_text(const Json& node);
bool is_positive_prompt_hint(const std::string& lowered_text);
bool is_negative_prompt_hint(const std::string& lowered_text);
bool is_h3_workflow(const Json& api_workflow);
bool has_ltx_params(const Json& payload);
bool has_h3_params(const Json& api_workflow, const Json& payload);
// `available`: the engine's diffusion-model list, none when unknown.
bool cloud_model_present(const std::optional<std::vector<std::string>>& available,
                         const std::string& target);
bool local_model_present(const std::filesystem::path& comfyui_root, const std::string& target);

}  // namespace orvane
