// One workflow tool on the engine: file choice, conversion, injection, model adaptation,
// uploads, submission, the history poll and the output records.
#include "tools/tool_runner.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/engine_manager.h"
#include "engine/comfyui_client.h"
#include "engine/h3_form.h"
#include "engine/node_bounds.h"
#include "engine/output_files.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_health_check.h"
#include "engine/workflow_overrides.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_run.h"
#include "tools/engine_files.h"
#include "tools/tool_runs.h"
#include "tools/tool_workflows.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::tools {

namespace {

namespace fs = std::filesystem;

const char* tag_of(RunKind kind) {
  switch (kind) {
    case RunKind::Stream: return "[run_tool_stream]";
    case RunKind::WorkflowOnly: return "[run_tool]";
    case RunKind::Sub: break;
  }
  return "[_execute_subtool]";
}

// Sets every key from the start, so callers can read `ok` or `error` without checking that it
// exists.
Json initial_result() {
  Json r = Json::object();
  r["ok"] = false;
  r["url"] = nullptr;
  r["filename"] = nullptr;
  r["files"] = Json::array();
  r["error"] = nullptr;
  r["primary"] = nullptr;
  r["all_results"] = Json::array();
  return r;
}

// Output file records of a finished prompt, in the engine's order; the primary one's index.
struct Outputs {
  Json records = Json::array();
  std::optional<size_t> primary;
};

// A prompt without a history entry, or an entry without outputs, gives an empty record list; any
// other shape that is not a map throws TypeError.
Outputs collect_outputs(const Json& history, const std::string& prompt_id) {
  Outputs out;
  const Json& entry = jget(history, prompt_id);
  if (!entry.is_null() && !entry.is_object()) throw TypeError("history entry is not a map");
  const Json& outputs_v = jget(entry, "outputs");
  const Json outputs = outputs_v.is_null() ? Json::object() : outputs_v;
  if (!outputs.is_object()) throw TypeError("outputs is not a map");
  for (const auto& [node_id, node_out] : outputs.items()) {
    if (!node_out.is_object()) throw TypeError("outputs of node " + node_id + " are not a map");
    for (const auto& [kind, value] : node_out.items()) {
      (void)kind;
      // A lone object is treated as a list of one; plain values such as numbers or strings hold no
      // file and are passed over.
      Json items = value.is_array() ? value : value.is_object() ? Json::array({value}) : Json::array();
      for (const auto& item : items) {
        if (!item.is_object() || !item.contains("filename")) continue;
        Json rec = Json::object();
        rec["filename"] = item["filename"];
        rec["subfolder"] = item.contains("subfolder") ? item["subfolder"] : Json("");
        rec["type"] = item.contains("type") ? item["type"] : Json("output");
        rec["node_id"] = node_id;
        // The index is taken before the push, so it names this record. With a "temp" preview first
        // and an "output" video second, primary is 1. A record without a type counts as "output".
        if (!out.primary && rec["type"] == "output") out.primary = out.records.size();
        out.records.push_back(std::move(rec));
      }
    }
  }
  return out;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

}  // namespace

Json effective_params(const std::string& tool_id, const Json& params) {
  Json merged = get_default_params(tool_id);
  if (params.is_null()) return merged;
  if (!params.is_object()) throw TypeError("工具参数必须是对象（" + web::currently(params) + "）");
  // Top-level keys replace the default whole: a nested object in `params` is not merged with the
  // default's own keys.
  for (const auto& [k, v] : params.items()) merged[k] = v;
  return merged;
}

std::string safe_file_name(const std::string& text, const std::string& fallback) {
  static const Regex kDrop("[^\\p{Lu}\\p{Ll}\\p{Lt}\\p{Lm}\\p{Lo}\\p{Nd}\\p{Nl}\\p{No}._\\-（）()]");
  // Characters outside the set are removed, not replaced: "a b/c.mp4" becomes "abc.mp4".
  std::string kept = kDrop.sub("", utf8::sanitize(text));
  return kept.empty() ? fallback : kept;
}

std::vector<std::string> chunk_text(const std::string& text, size_t n) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    // The length in bytes of the next n code points, so no character is cut in two: 20 characters
    // with n = 8 give pieces of 8, 8 and 4. n must be at least 1, or pos would not advance.
    const size_t len = utf8::byte_offset(std::string_view(text).substr(pos), n);
    pieces.push_back(text.substr(pos, len));
    pos += len;
  }
  return pieces;
}

ToolRunner::ToolRunner(ToolServices services, ToolRuns& runs, ToolRunOptions options)
    : services_(std::move(services)), runs_(runs), options_(std::move(options)), comfyui_root_(options_.comfyui_root) {}

std::string ToolRunner::view_url(const std::string& filename, const std::string& type,
                                 const std::string& subfolder) const {
  return engine::engine_view_url(services_.client.base_url(), filename, subfolder, type);
}

std::string ToolRunner::joined_video_url(const fs::path& file) const {
  // In cloud mode the engine's folders are another machine's: the page reads this PC's file.
  if (services_.client.is_cloud_mode()) return canvas_preview_url(file);
  return view_url(path_str(file.filename()), "output", "");
}

void ToolRunner::set_comfyui_root(fs::path root) {
  std::lock_guard<std::mutex> l(root_lock_);
  comfyui_root_ = std::move(root);
}

fs::path ToolRunner::comfy_folder(const char* sub) const {
  fs::path root;
  {
    // Copied under the lock because set_comfyui_root() may replace the path while a run is using
    // it.
    std::lock_guard<std::mutex> l(root_lock_);
    root = comfyui_root_;
  }
  if (root.empty()) return options_.app_dir / sub;
  // A relative root is taken from app_dir, not from the current directory: "ComfyUI" and "output"
  // give app_dir/ComfyUI/output.
  return (root.is_absolute() ? root : options_.app_dir / root) / sub;
}

fs::path ToolRunner::temp_dir() const {
  return options_.temp_dir ? options_.temp_dir() : fs::temp_directory_path();
}

fs::path ToolRunner::export_dir() const {
  if (!options_.export_dir.empty()) return options_.export_dir;
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the program's folder.
  const fs::path base = home && *home ? path_from(home) : options_.app_dir;
  return base / "Orvane" / path_from("作品导出");
}

fs::path ToolRunner::local_path(const std::string& text) const {
  return page_path(text, options_.app_dir, [this](const char* sub) { return comfy_folder(sub); });
}

std::vector<fs::path> ToolRunner::toolbox_roots() const {
  // Built anew on each call, so a ComfyUI folder set while the program runs counts from the next
  // check on.
  return {options_.app_dir / "tool_uploads", options_.app_dir / "tool_assets", comfy_folder("input"),
          comfy_folder("output"), comfy_folder("temp"), options_.app_dir / "cache" / "comfyui_view",
          options_.assets_dir};
}

bool ToolRunner::allowed_local(const fs::path& p) const {
  // An empty root, such as an assets_dir that was not configured, is skipped and allows nothing.
  for (const fs::path& root : toolbox_roots())
    if (!root.empty() && confine(root, p)) return true;
  return false;
}

std::optional<std::string> ToolRunner::refused_upload(const Json& files) const {
  if (!files.is_array()) return std::nullopt;
  for (const auto& f : files) {
    const Json& path = jget(f, "path");
    // Records without a usable path name no local file and cannot be refused; workflow_core()
    // skips an empty path too.
    if (!path.is_string() || path.get<std::string>().empty()) continue;
    const std::string text = path.get<std::string>();
    if (allowed_local(local_path(text))) continue;
    const std::string name = path_str(path_from(text).filename());
    // A path ending in a slash has no file name, so its whole text is reported.
    return name.empty() ? text : name;
  }
  return std::nullopt;
}

// Takes one tool from its workflow file to its output records. Expected failures come back as a
// record with `ok` false and the error text; exceptions from the engine, the files or the type
// checks pass through to run_workflow()'s caller or to the catch in execute_subtool(). The kind
// changes only the texts, the logging and the handling of the cancel flag, not the steps.
Json ToolRunner::workflow_core(RunKind kind, const std::string& tool_id, const Json& params, const Json& files,
                               const StatusFn& status, const std::function<void()>& progress) {
  const bool sub = kind == RunKind::Sub;
  const std::string tag = tag_of(kind);
  Json r = initial_result();
  auto fail = [&r](const std::string& error) {
    r["error"] = error;
    return r;
  };

  status(sub ? "📂 加载子工具工作流: " + tool_id : "📂 加载工具工作流...");
  // A file chosen from the parameters goes before the tool's fixed one.
  std::optional<std::string> name = services_.catalogue.get_dynamic_workflow_filename(tool_id, params);
  if (!name || name->empty()) name = get_workflow_filename(tool_id);
  if (!name || name->empty()) return fail((sub ? "未知子工具: " : "未知工具: ") + tool_id);
  if (!services_.workflows.workflow_file_exists(*name)) return fail("工作流文件不存在: " + *name);
  if (engine::is_h3_workflow_file(*name)) {
    // The file of the H3 form the engine serves; an engine that cannot be asked keeps the name.
    try {
      const std::string chosen = engine::h3_form_workflow(*name, engine::engine_h3_form(services_.client));
      // The other form is used only if its file exists; otherwise the first name stays.
      if (chosen != *name && services_.workflows.workflow_file_exists(chosen)) name = chosen;
    } catch (const std::exception&) {
    }
  }
  if (!sub) status("🔄 转换工作流格式...");
  // Kept unchanged beside `api`, because the checks below may have to convert it a second time.
  const Json ui = services_.workflows.read_workflow_json(*name);

  const std::optional<std::string> group = workflow_group(tool_id, params);
  Json api = services_.converter.ui_to_api(ui, group);
  if (api.empty()) return fail("工作流转换失败");

  if (!sub) status("⚙ 注入参数...");
  // The tool's inputs on the converted workflow, fitted to the engine: a failure's text or none.
  auto fill = [&]() -> std::optional<std::string> {
    // Injection comes first and clamping last, so the bounds also apply to the values the user
    // entered.
    inject_params(api, tool_id, params, files);
    try {
      services_.models.adapt_nunchaku_model(api, status);
    } catch (const engine::ComfyUIError& e) {
      return e.short_message().empty() ? std::string(e.what()) : e.short_message();
    }
    engine::clamp_to_engine_bounds(services_.client, api);
    return std::nullopt;
  };
  if (auto why = fill()) return fail(*why);

  // H3 workflows get the stages' checks before they are sent: the engine has every class,
  // and every node its required inputs (once more with a fresh node cache).
  if (engine::is_h3_workflow(api)) {
    const engine::NodeTypeSet required = engine::extract_nodes_from_workflow(ui);
    // Stays empty when the node list cannot be had; both checks below are then skipped and the run
    // goes on.
    std::optional<engine::NodeTypeSet> offered;
    try {
      const Json info = services_.client.object_info();
      if (info.is_object()) {
        offered.emplace();
        for (const auto& [type, definition] : info.items()) offered->insert(type);
      }
    } catch (const std::exception& e) {
      status(std::string("⚠️ 获取 ComfyUI 节点列表失败，跳过节点校验: ") + e.what());
    }
    if (offered) {
      std::vector<std::string> missing;
      for (const auto& t : required)
        if (!offered->count(t)) missing.push_back(t);
      if (!missing.empty()) return fail(engine::missing_nodes_message(*name, missing));
      auto lacking = services_.converter.validate_required_inputs(api);
      if (!lacking.empty()) {
        std::vector<std::string> classes;
        for (const auto& m : lacking) classes.push_back(m.class_type);
        // The missing inputs may come from outdated cached definitions, so these classes are
        // forgotten and the workflow is converted again. The new `api` has lost the injected
        // values, hence the second fill(). Inputs still missing after that end the run.
        services_.converter.forget_classes(classes);
        api = services_.converter.ui_to_api(ui, group);
        if (auto why = fill()) return fail(*why);
        lacking = services_.converter.validate_required_inputs(api);
        if (!lacking.empty()) return fail("工作流参数预检失败—" + engine::describe_missing_inputs(lacking));
      }
    }
  }

  if (!files.is_array()) throw TypeError("文件列表必须是列表（" + web::currently(files) + "）");
  for (const auto& f : files) {
    if (!f.is_object()) throw TypeError("文件列表的每一项必须是对象（" + web::currently(f) + "）");
    const std::string path = f.contains("path") ? text_of(f["path"]) : "";
    if (path.empty()) continue;
    const fs::path local = local_path(path);
    std::error_code ec;
    // A file that is not on this machine is passed over without an error.
    if (!fs::exists(local, ec)) continue;
    status("📤 上传文件: " + path_str(local.filename()) + (sub ? "" : "..."));
    // Uploads finish before the prompt is queued, since the engine may start on it at once.
    services_.client.upload_image(local, true);
  }

  status(sub ? "🚀 提交子工具工作流: " + tool_id : "🚀 提交工作流到 ComfyUI...");
  if (kind == RunKind::Stream)
    for (const auto& [id, node] : api.items())
      if (node.is_object() && jget(node, "class_type") == "KSampler")
        log_line(tag + " KSampler(" + id + ") seed=" + py::str(jget(jget(node, "inputs"), "seed")) + " prompt_id待生成");

  // Lives until this function returns, so the prompt stays registered through the whole wait. A
  // sub-run passes no tool id.
  PromptScope scope(runs_, sub ? std::string() : tool_id);
  // A stop during the submission finds the prompt by the name it goes out under.
  const std::string prompt_id =
      services_.client.queue_prompt(api, [&scope](const std::string& id) { scope.add(id); }).first;
  if (!sub) {
    if (kind == RunKind::Stream) log_line(tag + " ★ 已提交 ComfyUI prompt_id=" + prompt_id + " tool=" + tool_id);
    status("✅ 已提交到 ComfyUI，等待生成…");
    // A sub-run leaves the flag alone, so a stop meant for the composite tool still reaches the
    // loop below.
    runs_.clear_cancel();
  }

  Clock& clock = *options_.clock;
  auto seconds_since = [&clock](double t) { return clock.steady() - t; };
  // Steady time, so a change of the system clock neither shortens nor stretches the deadline.
  const double submitted = clock.steady();
  double last_look = submitted;
  int absent = 0;
  for (long polls = 0;;) {
    // Checked before each pause, so a stop is noticed after at most one pause and the engine calls
    // of that round.
    if (runs_.cancelled()) {
      runs_.stop_prompt(prompt_id);
      return fail(sub ? "任务已停止" : "⏹ 工具任务已停止");
    }
    clock.sleep(options_.poll_interval);
    ++polls;
    auto [done, error] = services_.client.check_history_status(prompt_id);
    if (kind == RunKind::Stream)
      log_line(tag + " 轮询#" + std::to_string(polls) + " prompt_id=" + utf8::head(prompt_id, 8) +
               " done=" + (done ? "True" : "False") + " error=" + (error ? *error : "None"));
    // Tested before the deadline: a prompt found finished at the last moment still counts as a
    // success.
    if (done) break;
    if (error && !error->empty()) return fail("任务失败: " + *error);
    if (seconds_since(submitted) >= options_.run_timeout) {
      // The engine is told to drop the prompt as well; otherwise it could go on working for a run
      // that has already ended here.
      runs_.stop_prompt(prompt_id);
      log_line(tag + " 等待超时 prompt_id=" + prompt_id);
      return fail("等待 ComfyUI 超时（" + std::to_string(static_cast<int64_t>(options_.run_timeout)) + "秒），工具任务已停止");
    }
    // A prompt the engine holds neither queued nor in its history on two looks in a row was
    // cleared or deleted by someone else, or never queued: it will never end.
    if (seconds_since(last_look) >= options_.presence_interval) {
      last_look = clock.steady();
      const auto fate = services_.client.prompt_fate(prompt_id);
      // The prompt may have finished after the history poll above; leaving the loop here collects
      // its outputs.
      if (fate == engine::ComfyUIClient::PromptFate::Finished) break;
      absent = fate == engine::ComfyUIClient::PromptFate::Unknown ? absent + 1 : 0;
      if (absent >= 2) {
        log_line(tag + " prompt_id=" + prompt_id + " 已不在 ComfyUI 的队列和历史记录中，结束等待");
        return fail("ComfyUI 的队列中已没有这个任务（可能被清空），工具任务已结束，请重新运行");
      }
    }
    // Empty for a sub-run, which reports by status texts alone.
    if (progress) progress();
  }

  r = finished_result(prompt_id);
  // A prompt that ended without an output file returns here, before the memory release.
  if (!r["ok"].get<bool>()) return r;
  // The outputs are already recorded, so a failed release is logged and does not turn the run into
  // a failure.
  try {
    services_.client.free_memory(true, true, options_.free_timeout);
  } catch (const std::exception& e) {
    log_line(tag + " 释放显存失败(非致命): " + e.what());
  }
  return r;
}

// Shared by the live run and LeftRunFollower, so a prompt picked up after a restart yields the
// same record as one waited for.
Json ToolRunner::finished_result(const std::string& prompt_id) {
  Json r = initial_result();
  Outputs outs = collect_outputs(services_.client.get_history(prompt_id), prompt_id);
  // Only files of type "output" make a success; a prompt that left nothing but "temp" previews is
  // reported as failed.
  if (!outs.primary) {
    r["error"] = "任务完成但未获取到输出文件";
    return r;
  }
  const Json& primary = outs.records[*outs.primary];
  Json names = Json::array();
  // Lists every record, previews included, while `url` and `filename` describe the primary one.
  for (const auto& rec : outs.records) names.push_back(rec["filename"]);
  r["ok"] = true;
  r["url"] = view_url(text_of(primary["filename"]), text_of(primary["type"]), text_of(primary["subfolder"]));
  r["filename"] = primary["filename"];
  r["files"] = names;
  r["primary"] = primary;
  r["all_results"] = outs.records;
  return r;
}

void ToolRunner::run_workflow(RunKind kind, const std::string& tool_id, const Json& params, const Json& files,
                              const PushFn& push) {
  auto status = [&push](const std::string& text) { push(Json{{"type", "status"}, {"message", text}}); };
  auto progress = [&push] { push(Json{{"type", "progress"}, {"data", {{"status", "running"}}}}); };
  // The parameters go in as given; unlike execute_subtool(), this path does not overlay them on
  // the defaults.
  Json r = workflow_core(kind, tool_id, params, files, status, progress);
  if (!r["ok"].get<bool>()) {
    push(Json{{"type", "error"}, {"message", r["error"]}});
    return;
  }
  push(result_message(r, kind == RunKind::Stream));
}

// Expects a record with `ok` true. It leaves out `ok` and `error`, since the message type already
// tells the page how the run ended.
Json ToolRunner::result_message(const Json& r, bool with_text) {
  Json msg = Json::object();
  msg["type"] = "result";
  msg["url"] = r["url"];
  msg["filename"] = r["filename"];
  msg["files"] = r["files"];
  msg["primary"] = r["primary"];
  msg["all_results"] = r["all_results"];
  if (with_text) msg["text"] = nullptr;
  return msg;
}

Json ToolRunner::execute_subtool(const std::string& tool_id, const Json& params, const Json& files,
                                 const StatusFn& on_status) {
  auto relay = [&on_status](const std::string& text) {
    if (!on_status) return;
    // An exception from the caller's callback is swallowed, so a status text that cannot be
    // delivered does not abort the sub-run.
    try {
      on_status(text);
    } catch (...) {
    }
  };
  try {
    // The composite tool gets an ordinary failed record when the engine cannot be started, so it
    // needs no separate path for this case.
    if (!services_.engine.ensure_running({})) {
      Json r = initial_result();
      r["error"] = "ComfyUI 未运行";
      return r;
    }
    return workflow_core(RunKind::Sub, tool_id, effective_params(tool_id, params), files, relay, {});
  } catch (const std::exception& e) {
    // The record gets the readable text; the exception's own message and the trace go to the log
    // only.
    auto [text, trace] = web::cn_error(e, "子工具执行失败: " + tool_id);
    log_line("[_execute_subtool] 错误: " + std::string(e.what()) + "\n" + trace);
    Json r = initial_result();
    r["error"] = "❌ " + text;
    return r;
  }
}

}  // namespace orvane::tools
