// ComfyUI client: one image or video generation from a registry entry (load, convert,
// fill in, adapt models, pre-check, submit with one rebuild, wait, collect), and the
// client-bound parts it uses (Flux2 translation, overrides with uploads, GPU-dependent
// and H3 variant model files, output files).
#include <algorithm>
#include <mutex>

#include "core/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "engine/flux2_translation.h"
#include "engine/model_choice.h"
#include "engine/output_files.h"
#include "engine/workflow_overrides.h"
#include "engine/workflow_store.h"

namespace orvane {

namespace {

// The GPU answer and the offered list kept in the client's own fields.
class ClientNunchakuCache : public NunchakuCache {
 public:
  // The cache borrows the client, so it must not outlive it.
  explicit ClientNunchakuCache(ComfyUIClient& c) : c_(c) {}
  bool gpu_known() override { return c_.blackwell_detected(); }
  std::optional<bool> gpu() override { return c_.blackwell_cache(); }
  void keep_gpu(bool answer) override { c_.store_blackwell(answer); }
  std::optional<std::vector<std::string>> models() override { return c_.nunchaku_models_cache(); }
  void keep_models(const std::vector<std::string>& models) override { c_.store_nunchaku_models(models); }

 private:
  ComfyUIClient& c_;
};

}  // namespace

struct ClientAssetState {
  // The lambdas hold the client by reference and ask it when called: the translator for LLM runs
  // and kept translations, the model choice for the GPU name and the loader's node information.
  // The client keeps this state in its own assets_.
  explicit ClientAssetState(ComfyUIClient& c)
      : translator([&c](const LlmRequest& req) { return c.run_llm(req); },
                   [&c](const std::string& key) { return c.cached_translation(key); },
                   [&c](const std::string& key, const std::string& text) { c.store_translation(key, text); }),
        nunchaku([&c] { return jstr(c.get_system_stats(5), "gpu_name"); },
                 [&c] { return c.object_info("NunchakuQwenImageDiTLoader"); },
                 std::make_shared<ClientNunchakuCache>(c)) {}

  Flux2Translator translator;
  NunchakuChoice nunchaku;
  // Guards store alone; the client's assets_mu_ covers the creation of this object.
  std::mutex store_mu;
  std::optional<WorkflowStore> store;  // none: the configured folders
};

// Made on first use under the lock, so threads that come together share one state. The reference
// is used after the lock is released, so assets_ must not be replaced meanwhile.
ClientAssetState& ComfyUIClient::assets() {
  std::lock_guard<std::mutex> lock(assets_mu_);
  if (!assets_) assets_ = std::make_shared<ClientAssetState>(*this);
  return *assets_;
}

void ComfyUIClient::set_workflow_dirs(const std::filesystem::path& workflow_dir, const std::filesystem::path& app_dir) {
  ClientAssetState& a = assets();
  std::lock_guard<std::mutex> lock(a.store_mu);
  // Replaces the earlier store; a run that has already taken its copy goes on with the old
  // folders.
  a.store.emplace(workflow_dir, app_dir);
}

std::string ComfyUIClient::_translate_to_english_for_flux2(const std::string& chinese_prompt,
                                                           const StatusFn& on_status) {
  return assets().translator.translate(chinese_prompt, on_status);
}

Json& ComfyUIClient::apply_overrides(Json& api_workflow, const Json& payload) {
  OverrideHooks hooks;
  hooks.upload = [this](const std::string& path) { return upload_image(path_from(path), true); };
  hooks.translate = [this](const std::string& text) { return _translate_to_english_for_flux2(text); };
  // The qualified name calls the free function; the bare one would find this member again.
  return orvane::apply_overrides(api_workflow, payload, hooks);
}

Json ComfyUIClient::get_output_files(const std::string& prompt_id) {
  return collect_output_files(get_history(prompt_id), prompt_id, base_url_);
}

std::optional<bool> ComfyUIClient::_is_blackwell_gpu() { return assets().nunchaku.is_blackwell_gpu(); }

std::optional<std::vector<std::string>> ComfyUIClient::_get_nunchaku_models() {
  return assets().nunchaku.get_nunchaku_models();
}

Json& ComfyUIClient::adapt_nunchaku_model(Json& api_wf, const StatusFn& on_status) {
  try {
    return assets().nunchaku.adapt(api_wf, on_status);
  } catch (const ModelMissingError& e) {
    // Leaves as the client's own error type, with both the short message and the full detail kept.
    throw ComfyUIError(e.what(), e.short_message, e.full_detail);
  }
}

Json& ComfyUIClient::adapt_h3_variant_model(Json& api_wf, const Json& payload, const StatusFn& on_status) {
  H3Environment env;
  env.cloud_mode = [this] { return is_cloud_mode(); };
  // A root set on the client wins over the configured one.
  env.comfyui_root = [this] { return comfyui_root_.empty() ? config().COMFYUI_ROOT : path_str(comfyui_root_); };
  env.unet_info = [this] { return object_info("UNETLoader"); };
  return orvane::adapt_h3_variant_model(api_wf, payload, on_status, env);
}

namespace {

// Node 5 of class KSampler without seed and steps gives "节点5(KSampler)缺少:seed,steps"; several
// nodes are joined with "; ".
std::string missing_text(const std::vector<MissingInputs>& missing) {
  std::vector<std::string> parts;
  for (const auto& m : missing)
    parts.push_back("节点" + m.node_id + "(" + m.class_type + ")缺少:" + utf8::join(m.names, ","));
  return utf8::join(parts, "; ");
}

}  // namespace

// The editor-format workflow is read once and kept; what is submitted is built from it by
// conversion and fill(), from the start again where a rebuild is needed. Failures leave as
// exceptions, and the result is returned after the wait is over.
Json ComfyUIClient::run_asset_workflow(const std::string& task_type, const Json& workflow_entry, const Json& payload,
                                       const ProgressFn& on_progress, const StatusFn& on_status,
                                       const CancelFn& cancel_check) {
  auto report = [&](const std::string& text) {
    if (on_status) on_status(text);
  };
  const Json& wf_name_v = jget(workflow_entry, "workflow");
  const std::string wf_name = wf_name_v.is_string() ? wf_name_v.get<std::string>() : "";
  // A name that is missing, not a string, empty or beginning with "<" counts as no workflow.
  if (wf_name.empty() || utf8::starts_with(wf_name, "<")) throw ComfyUIError("任务 " + task_type + " 无工作流文件");

  std::optional<WorkflowStore> store;
  {
    ClientAssetState& a = assets();
    std::lock_guard<std::mutex> lock(a.store_mu);
    // Copied under the lock, so that reading the file does not hold it and set_workflow_dirs() can
    // go on.
    store = a.store;
  }
  if (!store) store = WorkflowStore::from_config();
  if (!store->workflow_file_exists(wf_name)) throw ComfyUIError("工作流文件不存在: " + wf_name);
  report("📂 加载工作流: " + wf_name);
  Json ui_workflow;
  try {
    // The file can vanish after the check above, so a failed read for that reason gives the same
    // message.
    ui_workflow = store->read_workflow_json(wf_name);
  } catch (const FileNotFoundError&) {
    throw ComfyUIError("工作流文件不存在: " + wf_name);
  } catch (const PermissionError& e) {
    throw ComfyUIError(e.what());
  }

  report("🔄 转换工作流格式...");
  std::optional<std::string> group;
  const Json& group_v = jget(workflow_entry, "activate_group");
  if (group_v.is_string()) group = group_v.get<std::string>();
  // The order matters: the payload's values go in first, so both adapters work on the workflow as
  // the payload left it.
  auto fill = [&](Json api_wf) {
    apply_overrides(api_wf, payload);
    adapt_nunchaku_model(api_wf, on_status);
    adapt_h3_variant_model(api_wf, payload, on_status);
    return api_wf;
  };
  // Rebuilds start again from the editor-format workflow read above.
  auto build = [&]() { return fill(ui_to_api(ui_workflow, group)); };
  Json api_wf = ui_to_api(ui_workflow, group);
  report("⚙️ 填入参数...");
  api_wf = fill(std::move(api_wf));

  auto missing = _validate_required_inputs(api_wf);
  if (!missing.empty()) {
    report("⚠ 预检发现参数缺失，刷新缓存后重新构建...");
    // Missing inputs may come from node information that is out of date, so the cache is emptied
    // before the rebuild; a second failure ends the run with the nodes named.
    clear_object_info_cache();
    api_wf = build();
    missing = _validate_required_inputs(api_wf);
    if (!missing.empty()) throw ComfyUIError("工作流参数预检失败—" + missing_text(missing));
  }

  report("📤 提交工作流...");
  // The built workflow goes first; a validation refusal rebuilds it once.
  bool first = true;
  // The first call of the lambda gives the workflow checked above; a later one converts and fills
  // in anew, without going through that check again.
  auto [prompt_id, client_id] = queue_prompt_with_retry(
      [&]() -> Json {
        if (first) {
          first = false;
          return api_wf;
        }
        return build();
      },
      on_status);

  WaitOptions wait;
  // At least 1800: an LLM_CALL_TIMEOUT of 600 gives 1800, one of 3600 stays 3600.
  wait.timeout = std::max(LLM_CALL_TIMEOUT, 1800);
  wait.on_progress = on_progress;
  wait.cancel_check = cancel_check;
  wait.asset_run = true;
  report("⏳ 等待生成完成...");
  wait_for_completion(prompt_id, client_id, wait);

  report("📥 取回产物...");
  // The history is read after the wait; an empty list is still reported as a finished run, with 0
  // files.
  Json files = get_output_files(prompt_id);
  report("✅ 生成完成，" + std::to_string(files.size()) + " 个产物");
  Json result = Json::object();
  result["files"] = files;
  result["prompt_id"] = prompt_id;
  return result;
}

}  // namespace orvane
