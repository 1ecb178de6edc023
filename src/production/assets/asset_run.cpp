// One image or video generation from a registry entry (load, convert, fill in, adapt
// models, pre-check, submit with one rebuild, wait, collect), and the parts it wires:
// the Flux2 translation, overrides with uploads, GPU-dependent and H3 variant model
// files, output files.
#include "production/assets/asset_run.h"

#include "engine/h3_form.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>

#include "core/config.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "engine/h3_form.h"
#include "engine/node_bounds.h"
#include "engine/output_files.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_health_check.h"
#include "engine/workflow_overrides.h"

namespace orvane::production {

using engine::ComfyUIError;
using engine::MissingInputs;
using engine::WaitOptions;

// The GPU answer and the offered list kept in the runner's own fields.
class AssetRunner::NunchakuFields : public engine::NunchakuCache {
 public:
  explicit NunchakuFields(AssetRunner& r) : r_(r) {}
  bool gpu_known() override { return r_.blackwell_detected(); }
  std::optional<bool> gpu() override { return r_.blackwell_cache(); }
  void keep_gpu(bool answer) override { r_.store_blackwell(answer); }
  std::optional<std::vector<std::string>> models() override { return r_.nunchaku_models_cache(); }
  void keep_models(const std::vector<std::string>& models) override { r_.store_nunchaku_models(models); }

 private:
  AssetRunner& r_;
};

AssetRunner::AssetRunner(engine::ComfyUIClient& client, engine::WorkflowConverter& converter, LlmFn llm,
                         engine::WorkflowStore store, Clock& clock)
    : client_(client),
      converter_(converter),
      store_(std::move(store)),
      clock_(clock),
      translator_(std::move(llm), [this](const std::string& key) { return cached_translation(key); },
                  [this](const std::string& key, const std::string& text) { store_translation(key, text); }),
      nunchaku_([this] { return jstr(client_.get_system_stats(5), "gpu_name"); },
                [this] { return client_.catalogue_info("NunchakuQwenImageDiTLoader"); },
                std::make_shared<NunchakuFields>(*this)) {}

std::optional<bool> AssetRunner::blackwell_cache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return blackwell_cache_;
}

bool AssetRunner::blackwell_detected() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return blackwell_detected_;
}

void AssetRunner::store_blackwell(std::optional<bool> answer) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  blackwell_cache_ = answer;
  blackwell_detected_ = true;
}

std::optional<std::vector<std::string>> AssetRunner::nunchaku_models_cache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return nunchaku_models_cache_;
}

void AssetRunner::store_nunchaku_models(std::vector<std::string> models) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  nunchaku_models_cache_ = std::move(models);
}

std::optional<std::string> AssetRunner::cached_translation(const std::string& md5_hex) const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto it = translation_cache_.find(md5_hex);
  if (it == translation_cache_.end()) return std::nullopt;
  return it->second;
}

void AssetRunner::store_translation(const std::string& md5_hex, const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  translation_cache_[md5_hex] = text;
}

std::string AssetRunner::translate_to_english_for_flux2(const std::string& chinese_prompt,
                                                        const StatusFn& on_status) {
  return translator_.translate(chinese_prompt, on_status);
}

Json& AssetRunner::apply_overrides(Json& api_workflow, const Json& payload) {
  engine::OverrideHooks hooks;
  hooks.upload = [this](const std::string& path) { return client_.upload_image(path_from(path), true); };
  hooks.translate = [this](const std::string& text) { return translate_to_english_for_flux2(text); };
  return engine::apply_overrides(api_workflow, payload, hooks);
}

namespace {

// The prompt's outputs; a stop ends the read of a slow history answer at once.
Json outputs_unless_stopped(AssetRunner& runner, const std::string& prompt_id, const CancelFn& cancel_check) {
  std::optional<engine::TransportStopScope> stop_reads;
  if (cancel_check) stop_reads.emplace(cancel_check);
  try {
    return runner.get_output_files(prompt_id);
  } catch (const std::exception&) {
    if (cancel_check && cancel_check()) throw RuntimeError("任务已取消");
    throw;
  }
}

}  // namespace

Json AssetRunner::get_output_files(const std::string& prompt_id) {
  return engine::collect_output_files(client_.get_history(prompt_id), prompt_id, client_.base_url());
}

std::optional<bool> AssetRunner::is_blackwell_gpu() { return nunchaku_.is_blackwell_gpu(); }

std::optional<std::vector<std::string>> AssetRunner::get_nunchaku_models() {
  return nunchaku_.get_nunchaku_models();
}

Json& AssetRunner::adapt_nunchaku_model(Json& api_wf, const StatusFn& on_status) {
  try {
    return nunchaku_.adapt(api_wf, on_status);
  } catch (const engine::ModelMissingError& e) {
    throw ComfyUIError(e.what(), e.short_message(), e.full_detail());
  }
}

Json& AssetRunner::adapt_h3_variant_model(Json& api_wf, const Json& payload, const StatusFn& on_status) {
  engine::H3Environment env;
  env.cloud_mode = [this] { return client_.is_cloud_mode(); };
  env.comfyui_root = [this] { return path_str(client_.comfyui_root()); };
  env.unet_info = [this] { return client_.catalogue_info("UNETLoader"); };
  return engine::adapt_h3_variant_model(api_wf, payload, on_status, env);
}

std::string AssetRunner::h3_form_workflow_name(const std::string& wf_name,
                                               const std::function<void(const std::string&)>& report) {
  if (!engine::is_h3_workflow_file(wf_name)) return wf_name;
  engine::H3Form form;
  try {
    form = engine::engine_h3_form(client_);
  } catch (const std::exception&) {
    return wf_name;  // the node check below says what the engine lacks
  }
  const std::string chosen = engine::h3_form_workflow(wf_name, form);
  if (chosen == wf_name || !store_.workflow_file_exists(chosen)) return wf_name;
  report(std::string("🔀 引擎提供") + (form == engine::H3Form::ComfyUI ? "ComfyUI 自带" : "节点包") +
         "的 H3 节点，改用工作流: " + chosen);
  return chosen;
}

void AssetRunner::check_nodes(const std::string& wf_name, const Json& ui_workflow,
                              const std::function<void(const std::string&)>& report) {
  const engine::NodeTypeSet required = engine::extract_nodes_from_workflow(ui_workflow);
  engine::NodeTypeSet offered;
  try {
    const Json info = client_.catalogue_info();
    if (!info.is_object()) throw ValueError("节点列表不是映射");
    for (const auto& [type, definition] : info.items()) offered.insert(type);
  } catch (const ComfyUIError& e) {
    // a catalogue that does not come holds the build no longer
    if (std::string(e.what()) == engine::kCatalogueSilent) throw;
    report(std::string("⚠️ 获取 ComfyUI 节点列表失败，跳过节点校验: ") + e.what());
    return;
  } catch (const std::exception& e) {
    report(std::string("⚠️ 获取 ComfyUI 节点列表失败，跳过节点校验: ") + e.what());
    return;
  }
  std::vector<std::string> missing;
  std::set_difference(required.begin(), required.end(), offered.begin(), offered.end(), std::back_inserter(missing));
  // the engine lacks them until the user installs them: no retry of ours brings them
  if (!missing.empty()) throw ComfyUIError(engine::missing_nodes_message(wf_name, missing), "", "", engine::kEngineRefusal);
  report("✅ 节点校验通过（" + std::to_string(required.size()) + " 个节点）");
}

Json AssetRunner::run_asset_workflow(const std::string& task_type, const Json& workflow_entry, const Json& payload,
                                     const ProgressFn& on_progress, const StatusFn& on_status,
                                     const CancelFn& cancel_check, const SubmittedFn& on_submitted,
                                     RunOutputs outputs) {
  auto report = [&](const std::string& text) {
    if (on_status) on_status(text);
  };
  // A retry whose last prompt's fate was not known: the engine is asked about it first, and
  // only a prompt it does not have (or that failed) is made anew.
  if (const std::string last = jstr(payload, "_last_prompt"); !last.empty()) {
    using Fate = engine::ComfyUIClient::PromptFate;
    Fate fate = client_.prompt_fate(last);
    for (int look = 1; fate == Fate::NoAnswer && look < 3; ++look) {
      clock_.sleep(1);
      fate = client_.prompt_fate(last);
    }
    if (fate == Fate::NoAnswer)
      throw ComfyUIError("ComfyUI 无应答，无法确认上次提交的任务 " + last + " 是否还在，稍后重试",
                         "ComfyUI 无应答，无法确认上次的任务");
    if (fate == Fate::Held || fate == Fate::Finished) {
      const std::string text = std::string("🔁 ComfyUI 中仍有上次提交的任务（") +
                               (fate == Fate::Held ? "排队或运行中" : "已完成") + "），不再重复提交: " + last;
      log_line("[asset_run] " + text);
      report(text);
      if (on_submitted) on_submitted(last);
      return follow_prompt(last, on_progress, on_status, cancel_check, outputs);
    }
    log_line("[asset_run] ComfyUI 中已没有上次提交的任务 " + last + "，重新提交");
    report("ComfyUI 中已没有上次提交的任务 " + last + "，重新提交");
  }

  const Json& wf_name_v = jget(workflow_entry, "workflow");
  std::string wf_name = wf_name_v.is_string() ? wf_name_v.get<std::string>() : "";
  if (wf_name.empty() || utf8::starts_with(wf_name, "<")) throw ComfyUIError("任务 " + task_type + " 无工作流文件");
  wf_name = h3_form_workflow_name(wf_name, report);

  if (!store_.workflow_file_exists(wf_name)) throw ComfyUIError("工作流文件不存在: " + wf_name);
  report("📂 加载工作流: " + wf_name);
  Json ui_workflow;
  try {
    ui_workflow = store_.read_workflow_json(wf_name);
  } catch (const FileNotFoundError&) {
    throw ComfyUIError("工作流文件不存在: " + wf_name);
  } catch (const PermissionError& e) {
    throw ComfyUIError(e.what());
  }

  check_nodes(wf_name, ui_workflow, report);

  report("🔄 转换工作流格式...");
  std::optional<std::string> group;
  const Json& group_v = jget(workflow_entry, "activate_group");
  if (group_v.is_string()) group = group_v.get<std::string>();
  auto fill = [&](Json api_wf) {
    apply_overrides(api_wf, payload);
    adapt_nunchaku_model(api_wf, on_status);
    adapt_h3_variant_model(api_wf, payload, on_status);
    engine::clamp_to_engine_bounds(client_, api_wf);
    return api_wf;
  };
  // Rebuilds start again from the editor-format workflow read above.
  auto build = [&]() { return fill(converter_.ui_to_api(ui_workflow, group)); };
  Json api_wf = converter_.ui_to_api(ui_workflow, group);
  report("⚙️ 填入参数...");
  api_wf = fill(std::move(api_wf));

  auto missing = converter_.validate_required_inputs(api_wf);
  if (!missing.empty()) {
    report("⚠ 预检发现参数缺失，刷新缓存后重新构建...");
    // only the classes found lacking are read again
    std::vector<std::string> classes;
    for (const auto& m : missing) classes.push_back(m.class_type);
    converter_.forget_classes(classes);
    api_wf = build();
    missing = converter_.validate_required_inputs(api_wf);
    if (!missing.empty())
      throw ComfyUIError("工作流参数预检失败—" + engine::describe_missing_inputs(missing), "", "", engine::kEngineRefusal);
  }

  report("📤 提交工作流...");
  // The built workflow goes first; a validation refusal rebuilds it once.
  bool first = true;
  auto [prompt_id, client_id] = client_.queue_prompt_with_retry(
      [&]() -> Json {
        if (first) {
          first = false;
          return api_wf;
        }
        return build();
      },
      on_status,
      [this] {
        // the engine refused what the catalogue described: it is read again
        converter_.clear_object_info_cache();
        client_.forget_catalogue();
      },
      on_submitted);

  WaitOptions wait;
  wait.timeout = std::max(LLM_CALL_TIMEOUT, 1800);
  wait.on_progress = on_progress;
  wait.cancel_check = cancel_check;
  wait.asset_run = true;
  report("⏳ 等待生成完成...");
  Json history;
  wait.history = &history;
  client_.wait_for_completion(prompt_id, client_id, wait);
  return finished_prompt(prompt_id, report, cancel_check, outputs, history);
}

Json AssetRunner::finished_prompt(const std::string& prompt_id, const std::function<void(const std::string&)>& report,
                                  const CancelFn& cancel_check, RunOutputs outputs, const Json& history) {
  Json result = Json::object();
  Json named = history.is_object() && history.contains(prompt_id)
                   ? engine::collect_output_files(history, prompt_id, client_.base_url())
                   : Json();
  if (!named.is_array() || named.empty()) named = Json();
  if (outputs == RunOutputs::Later) {
    report("✅ 生成完成，产物稍后取回");
    if (!named.is_null()) result["files"] = named;
    result["prompt_id"] = prompt_id;
    return result;
  }
  report("📥 取回产物...");
  Json files = !named.is_null() ? named : outputs_unless_stopped(*this, prompt_id, cancel_check);
  report("✅ 生成完成，" + std::to_string(files.size()) + " 个产物");
  result["files"] = files;
  result["prompt_id"] = prompt_id;
  return result;
}

namespace {

// How long the following of a held prompt waits for one history answer.
constexpr std::chrono::seconds kFollowHistoryLook{5};

}  // namespace

Json AssetRunner::follow_prompt(const std::string& prompt_id, const ProgressFn& on_progress,
                                 const StatusFn& on_status, const CancelFn& cancel_check, RunOutputs outputs) {
  (void)on_progress;
  if (on_status) on_status("⏳ 等待 ComfyUI 中已有的任务完成: " + prompt_id);
  // A stop ends a slow answer of the engine at once.
  std::optional<engine::TransportStopScope> stop_reads;
  if (cancel_check) stop_reads.emplace(cancel_check);
  // The prompt was queued under another client id, so no progress messages come: its history
  // entry tells its end, and the queue whether it still waits.
  const double deadline = clock_.steady() + std::max(LLM_CALL_TIMEOUT, 1800);
  int missing = 0;
  Json reply;
  while (clock_.steady() < deadline) {
    if (cancel_check && cancel_check()) throw RuntimeError("任务已取消");
    // A slow history answer is given a few seconds and then counts as none: the queue decides.
    reply = Json();
    std::pair<bool, std::optional<std::string>> status;
    {
      const double until = io_clock().steady() + std::chrono::duration<double>(kFollowHistoryLook).count();
      const engine::TransportStopScope brief(
          [&cancel_check, until] { return (cancel_check && cancel_check()) || io_clock().steady() >= until; });
      status = client_.check_history_status(prompt_id, reply);
    }
    auto& [done, err] = status;
    if (done) break;
    if (err) throw ComfyUIError("ComfyUI 任务失败: " + *err);
    bool held = true;
    const Json q = client_.get_queue_status();
    if (q.value("online", false)) {
      held = false;
      for (const char* key : {"running_tasks", "pending_tasks"})
        for (const auto& t : q[key])
          if (t.is_object() && t.value("prompt_id", std::string()) == prompt_id) held = true;
    }
    // Out of the queue while its history gives no answer: it ended, and the listing of its
    // outputs (with tries of its own) tells how.
    if (!held && reply.is_null()) {
      reply = Json();
      break;
    }
    // Read twice: the prompt may end between the history and the queue reads.
    missing = held ? 0 : missing + 1;
    if (missing >= 2) throw ComfyUIError("ComfyUI 任务已丢失（不在队列中，也不在历史记录中），请重新生成");
    clock_.sleep(0.5);
  }
  if (clock_.steady() >= deadline) throw TimeoutError("等待 ComfyUI 任务超时: " + prompt_id);
  return finished_prompt(prompt_id, [&](const std::string& text) {
    if (on_status) on_status(text);
  }, cancel_check, outputs, reply);
}

}  // namespace orvane::production
