// The toolbox routes, the two run workers with their dispatch, the language-model chat and
// the language-model text tools.
#include "web/route_util.h"
#include "tools/tool_routes.h"

#include <algorithm>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "base/fs.h"
#include "base/image.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "stages/validation/stage_numbers.h"
#include "tools/material_check.h"
#include "tools/tool_runs.h"
#include "tools/tool_workflows.h"
#include "web/error_reply.h"
#include "web/sse.h"

namespace orvane::tools {

namespace {

// A stream is built from these small events. An error does not close it: both workers still send
// done afterwards, so a client can wait for done on success and on failure alike.
Json status_msg(const std::string& text) { return Json{{"type", "status"}, {"message", text}}; }
Json error_msg(const std::string& text) { return Json{{"type", "error"}, {"message", text}}; }
Json done_msg() { return Json{{"type", "done"}}; }

// {type: result, text, url: null, filename: null, files: []} of the language-model branches.
Json text_result(const std::string& text) {
  Json m = Json::object();
  m["type"] = "result";
  m["text"] = text;
  m["url"] = nullptr;
  m["filename"] = nullptr;
  m["files"] = Json::array();
  return m;
}

// Strings pass through unchanged. Other values take their Python str form, so the number 5 becomes
// "5".
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

// "有(N字符)" for a non-empty text, else "(空或无)"; the first 80 characters quoted, or None.
std::string presence(const Json& v) {
  // The length is counted in characters rather than bytes, so a two-character Chinese prompt logs
  // 2, not 6. A value that is not a string is reported as empty even when it holds something.
  if (v.is_string() && !v.get<std::string>().empty())
    return "有(" + std::to_string(utf8::length(v.get<std::string>())) + "字符)";
  return "(空或无)";
}
std::string preview(const Json& v) {
  // Falsy values, the empty string included, all print as None. The cut to 80 characters applies
  // to strings; other values are printed whole.
  if (!truthy(v)) return "None";
  if (v.is_string()) return py::repr_str(utf8::head(v.get<std::string>(), 80));
  return py::repr(v);
}

// The body's `params` (null when absent); TypeError when it is there but not an object.
Json body_params(const Json& body) {
  // The const operator[] must not be asked for a key that is missing, so contains comes first. An
  // explicit null is then treated like an absent key.
  if (!body.contains("params")) return nullptr;
  const Json& p = body["params"];
  if (p.is_null()) return nullptr;
  if (!p.is_object()) web::refuse("params", "工具参数（params）必须是记录（当前为" + web::kind_word(p) + "）");
  return p;
}

// The input files of a run: absent or null is none; anything but a list is refused.
Json files_of(const Json& body) {
  const Json& f = jget(body, "files");
  if (f.is_null()) return Json::array();
  if (!f.is_array()) web::refuse("files", "输入文件（files）必须是列表（当前为" + web::kind_word(f) + "）");
  return f;
}

// The fallback stands in for a value that does not convert, and it goes through the clamp too.
// With the max_tokens call (2048, 64, 8192), 20000 becomes 8192, 10 becomes 64 and a missing value
// gives 2048.
int64_t clamp_int(const Json& v, int64_t fallback, int64_t lo, int64_t hi) {
  const int64_t n = py::try_int(v).value_or(fallback);
  return std::max(lo, std::min(hi, n));
}

double clamp_float(const Json& v, double fallback, double lo, double hi) {
  const double x = py::try_float(v).value_or(fallback);
  // The argument order matters here. std::min(hi, nan) returns its first argument, so a nan ends
  // up as hi, which is 1.0 for the chat temperature. With the arguments swapped the nan would pass
  // through.
  return std::max(lo, std::min(hi, x));  // a comparison with nan keeps the bound
}

}  // namespace

// The options are moved into runner_, so the ledger path is read back from runner_ and not from
// the emptied parameter. Members are built in the order the class declares them, so runner_ must
// stay declared before ledger_, and both before follower_.
ToolRoutes::ToolRoutes(ToolServices services, ToolRuns& runs, ToolRunOptions options)
    : runner_(std::move(services), runs, std::move(options)),
      ledger_(runner_.options().app_dir / "tool_runs.json"),
      follower_(runner_, ledger_) {
  runs.set_ledger(&ledger_);
  follower_.start();
}

ToolRoutes::~ToolRoutes() {
  // This runs before the members are destroyed, so the shared ToolRuns, which is held by reference
  // and lives on, is not left pointing at a dead ledger. The comparison leaves a ledger alone that
  // someone else has attached since.
  if (runner_.runs().ledger() == &ledger_) runner_.runs().set_ledger(nullptr);
}

// The handlers capture this, so the ToolRoutes object has to outlive the returned group.
web::RouteGroup ToolRoutes::group() {
  web::RouteGroup g("tools");
  g.get("/api/tools", "list_tools", [this](web::Request& r) { return list_tools(r); });
  g.get("/api/tools/<tool_id>/params", "get_tool_params", [this](web::Request& r) { return get_tool_params(r); });
  g.post("/api/tools/stop", "stop_tool", [this](web::Request& r) { return stop_tool(r); });
  g.post("/api/tools/<tool_id>/run_stream", "run_tool_stream", [this](web::Request& r) { return run_tool_stream(r); });
  g.post("/api/tools/<tool_id>/run", "run_tool", [this](web::Request& r) { return run_tool(r); });
  g.post("/api/tools/upload", "upload_tool_file", [this](web::Request& r) { return upload_tool_file(r); });
  g.get("/api/tools/left_runs", "left_tool_runs", [this](web::Request& r) { return left_runs(r); });
  g.post("/api/tools/left_runs/dismiss", "dismiss_left_tool_run", [this](web::Request& r) { return dismiss_left_run(r); });
  return g;
}

web::Reply ToolRoutes::list_tools(web::Request&) {
  Json tools = get_tool_list();
  for (Json& tool : tools) {
    // The ports are kept in a named local because items() refers to the object it is called on;
    // looping over a temporary's items() would leave that reference dangling. A port key that the
    // tool already has overwrites the old value.
    const Json ports = tool_ports(tool["id"].get<std::string>());
    for (const auto& [k, v] : ports.items()) tool[k] = v;
  }
  return web::json_reply(Json{{"ok", true}, {"tools", std::move(tools)}});
}

web::Reply ToolRoutes::get_tool_params(web::Request& req) {
  const std::string& tool_id = req.param("tool_id");
  const Json& schema = get_tool_schema(tool_id);
  // An empty schema is the sign of an unknown id. The lookups below rely on this early return.
  if (schema.empty()) return web::json_reply(Json{{"ok", false}, {"error", "未知工具"}}, 404);
  Json body = Json::object();
  body["ok"] = true;
  body["schema"] = schema;
  body["defaults"] = get_default_params(tool_id);
  body["meta"] = TOOL_META[tool_id];
  Json required = Json::array();
  for (const std::string& key : required_param_keys(tool_id)) required.push_back(key);
  body["required"] = std::move(required);
  const Json ports = tool_ports(tool_id);
  for (const auto& [k, v] : ports.items()) body[k] = v;
  // Without a table for the tool the key is left out of the reply, not sent as null.
  if (Json lengths = h3_length_table(tool_id); !lengths.is_null()) body["h3_lengths"] = std::move(lengths);
  return web::json_reply(body);
}

// The request names no run: it goes to the ToolRuns object shared by all workers, whose
// cancelled() the chat loop polls. The reply confirms that the request was passed on, not that a
// run has ended.
web::Reply ToolRoutes::stop_tool(web::Request&) {
  runner_.runs().request_stop();
  log_line("[app] 工具任务停止请求已发送");
  return web::json_reply(Json{{"ok", true}, {"message", "工具任务停止请求已发送"}});
}

web::Reply ToolRoutes::run_tool_stream(web::Request& req) {
  const std::string tool_id = req.param("tool_id");
  Json body = req.json_or_null();
  // A null or otherwise falsy body counts as an empty record, so the tool runs on its defaults.
  // run_tool has no such step and passes what it parsed straight to require_record.
  if (!truthy(body)) body = Json::object();
  web::require_record(body);
  const Json raw_params = body_params(body);
  Json files = files_of(body);
  Json params = effective_params(tool_id, raw_params);
  // The form is checked before the stream opens, so a bad field is answered with a plain 400 and
  // not with an event.
  if (auto why = stages::form_params_problem(get_tool_schema(tool_id), params))
    return web::json_reply(stages::field_problem_reply(*why), 400);

  Json keys = Json::array();
  if (raw_params.is_object())
    for (const auto& [k, v] : raw_params.items()) keys.push_back(k);
  // The raw and the merged prompt are logged side by side, which shows whether a text came from
  // the request or from the merge.
  const Json& raw_pos = jget(raw_params, "positive_prompt");
  const Json& raw_prompt = jget(raw_params, "prompt");
  const Json& merged_pos = jget(params, "positive_prompt");
  const size_t file_count = files.is_string() ? utf8::length(files.get<std::string>()) : files.size();
  log_line("[t2i_diag] ★run_tool_stream 收到请求 tool_id=" + tool_id);
  log_line("[t2i_diag]   原始params keys=" + py::repr(keys));
  log_line("[t2i_diag]   原始 positive_prompt=" + presence(raw_pos) + " 预览=" + preview(raw_pos));
  log_line("[t2i_diag]   原始 prompt=" + presence(raw_prompt) + " 预览=" + preview(raw_prompt));
  log_line("[t2i_diag]   合并后 positive_prompt=" + presence(merged_pos) + " 预览=" + preview(merged_pos));
  log_line("[t2i_diag]   uploaded_files=" + std::to_string(file_count) + "个");

  // The worker runs after this handler's locals may be gone, so the id, params and files are
  // captured by value.
  return web::event_stream_reply(web::sse_runner([this, tool_id, params, files](web::PushFn push) {
    stream_worker(tool_id, params, files, push);
  }));
}

web::Reply ToolRoutes::run_tool(web::Request& req) {
  const std::string tool_id = req.param("tool_id");
  Json body;
  try {
    body = req.json();
  } catch (const ValueError&) {
    web::refuse("", "请求内容不是有效的 JSON");
  }
  web::require_record(body);
  const Json params = effective_params(tool_id, body_params(body));
  if (auto why = stages::form_params_problem(get_tool_schema(tool_id), params))
    return web::json_reply(stages::field_problem_reply(*why), 400);
  const Json files = files_of(body);
  return web::event_stream_reply(web::sse_runner([this, tool_id, params, files](web::PushFn push) {
    workflow_worker(tool_id, params, files, push);
  }));
}

web::Reply ToolRoutes::left_runs(web::Request&) {
  return web::json_reply(Json{{"ok", true}, {"runs", ledger_.left_runs()}});
}

web::Reply ToolRoutes::dismiss_left_run(web::Request& req) {
  const Json body = web::record_body(req);
  const std::string id = web::text_field(body, "prompt_id", "运行编号", "", 200);
  // A false from dismiss means that no ended run was removed under this id, which is answered with
  // 404.
  if (!ledger_.dismiss(id)) return web::json_reply(Json{{"ok", false}, {"error", "没有这条已结束的工具运行记录"}}, 404);
  return web::json_reply(Json{{"ok", true}});
}

bool ToolRoutes::engine_online() {
  return runner_.services().engine.ensure_running({});
}

// The engine check and the path check every run starts with; false (error and done pushed)
// when the run cannot go on.
bool ToolRoutes::ready_to_run(const std::string& tool_id, const Json& params, const Json& files,
                              const PushFn& push) {
  // what the user gave is checked first: a run that cannot go on starts nothing on the engine
  std::optional<std::string> refused = missing_required_param(tool_id, params);
  // Each check runs when the one before it found nothing, so the user sees one problem at a time.
  // The check that opens the files comes last.
  if (!refused) refused = missing_input(tool_id, files);
  if (!refused) refused = unusable_input(files);
  if (refused) {
    push(error_msg("❌ " + *refused));
    push(done_msg());
    return false;
  }
  push(status_msg("🔍 检查 ComfyUI 是否在线..."));
  if (!engine_online()) {
    push(error_msg("ComfyUI 未运行，请先启动 ComfyUI"));
    push(done_msg());
    return false;
  }
  // PathRefused is built for its message and not thrown; the refusal travels as an error event
  // followed by done, like the two above.
  if (auto refused = runner_.refused_upload(files)) {
    push(error_msg(PathRefused(*refused).what()));
    push(done_msg());
    return false;
  }
  return true;
}

// The first input file (inside the toolbox's folders) whose content is not the image, video
// or audio its name or kind says, as the material library checks it; a file outside those
// folders is left to the path check.
std::optional<std::string> ToolRoutes::unusable_input(const Json& files) const {
  if (!files.is_array()) return std::nullopt;
  // Built for the first file that needs checking and reused for the rest, so a run without such
  // files does not pay for it.
  std::optional<ImageOps> images;
  for (const auto& f : files) {
    const Json& path = jget(f, "path");
    if (!path.is_string() || path.get<std::string>().empty()) continue;
    const std::filesystem::path local = runner_.local_path(path.get<std::string>());
    std::error_code ec;
    // The folder test comes before the file system is asked, so a path outside the allowed folders
    // is not probed. With the error_code overload a failed lookup gives false instead of throwing,
    // and the file is skipped.
    if (!runner_.allowed_local(local) || !std::filesystem::is_regular_file(local, ec)) continue;
    const Json& type = jget(f, "type");
    const std::string name = path_str(local.filename());
    if (!images) images.emplace();
    if (auto why = file_problem(input_category(name, type.is_string() ? type.get<std::string>() : ""), local, *images))
      return "输入文件 " + name + " 无法使用：" + *why;
  }
  return std::nullopt;
}

void ToolRoutes::stream_worker(const std::string& tool_id, const Json& params, const Json& files,
                               const PushFn& push) {
  // Named so that it lives until the worker returns, past the catch block; an unnamed temporary
  // would end at once.
  const ToolRunMark mark(runner_.runs());
  try {
    // ready_to_run has already pushed the error and done, so this return must not send done again.
    if (!ready_to_run(tool_id, params, files, push)) return;
    if (tool_id == "llm_chat") {
      llm_chat(params, files, push);
    } else if (is_llm_tool(tool_id)) {
      llm_text_tool(tool_id, params, push);
    } else if (is_special_tool(tool_id)) {
      // A stop left over from an earlier run would otherwise still count against this one. The two
      // language-model branches clear it themselves.
      runner_.runs().clear_cancel();
      if (tool_id == "batch_storyboard") batch_storyboard(params, push);
      else if (tool_id == "video_concat") video_concat(params, push);
      else out_final(params, push);
    } else {
      runner_.run_workflow(RunKind::Stream, tool_id, params, files, push);
    }
    // The helpers do not send done themselves. This line also closes runs where a language-model
    // helper pushed its own error and returned normally.
    push(done_msg());
  } catch (const std::exception& e) {
    // The client gets the short text, while the trace and the raw message go to the log.
    auto [text, trace] = web::cn_error(e, "工具执行失败");
    log_line("[run_tool_stream] 错误: " + std::string(e.what()) + "\n" + trace);
    push(error_msg("❌ " + text));
    push(done_msg());
  }
}

// The same frame as stream_worker but without its dispatch: whatever the tool id, the run goes to
// run_workflow as WorkflowOnly.
void ToolRoutes::workflow_worker(const std::string& tool_id, const Json& params, const Json& files,
                                 const PushFn& push) {
  const ToolRunMark mark(runner_.runs());
  try {
    if (!ready_to_run(tool_id, params, files, push)) return;
    runner_.run_workflow(RunKind::WorkflowOnly, tool_id, params, files, push);
    push(done_msg());
  } catch (const std::exception& e) {
    auto [text, trace] = web::cn_error(e, "工具执行失败");
    log_line("[run_tool] 错误: " + std::string(e.what()) + "\n" + trace);
    push(error_msg("❌ " + text));
    push(done_msg());
  }
}

void ToolRoutes::llm_chat(const Json& params, const Json& files, const PushFn& push) {
  const Json messages = params.is_object() && params.contains("messages") ? params["messages"] : Json::array();
  engine::LlmChatArgs args;
  const Json& sp = jget(params, "system_prompt");
  args.system_prompt = truthy(sp) ? text_of(sp) : "";
  args.max_tokens = static_cast<int>(clamp_int(jget(params, "max_tokens"), 2048, 64, 8192));
  args.temperature = clamp_float(jget(params, "temperature"), 0.7, 0.0, 1.0);
  const Json& mk = jget(params, "model_key");
  args.model_key = truthy(mk) ? text_of(mk) : "";
  // What is thrown while the arguments are gathered lies outside the try below, so it ends in
  // stream_worker's catch and carries its wording.
  if (!files.is_array()) throw TypeError("文件列表必须是列表（" + web::currently(files) + "）");
  for (const auto& f : files) {
    if (!f.is_object()) throw TypeError("文件列表的每一项必须是对象（" + web::currently(f) + "）");
    // Entries of another type are skipped before their path is looked at; an image entry without a
    // path fails the run.
    if (jget(f, "type") != "image") continue;
    if (!f.contains("path")) throw KeyError("'path'");
    args.image_paths.push_back(path_str(runner_.local_path(text_of(f["path"]))));
  }

  push(status_msg("🧠 调用 LLM 对话（首次需加载模型，请耐心等待）..."));
  ToolRuns& runs = runner_.runs();
  runs.clear_cancel();
  try {
    PromptScope scope(runs);
    args.on_status = [&push](const std::string& text) { push(status_msg(text)); };
    // The callbacks hold push and scope by reference, so they may be called during run_llm_chat
    // but not after this block ends.
    args.on_submitted = [&scope](const std::string& id) { scope.add(id); };
    const std::string reply = runner_.services().llm.run_llm_chat(messages, args);
    // The reply is already complete here, and the pieces imitate a live stream. A stop seen
    // between pieces ends the delivery with an error and no result event; otherwise the whole text
    // follows once more as the result.
    for (const std::string& piece : chunk_text(reply, 8)) {
      if (runs.cancelled()) {
        push(error_msg("⏹ 任务已停止"));
        return;
      }
      push(Json{{"type", "chunk"}, {"text", piece}});
    }
    push(text_result(reply));
  } catch (const std::exception& e) {
    auto [text, trace] = web::cn_error(e, "LLM 对话失败");
    log_line("[llm_chat] 错误: " + std::string(e.what()) + "\n" + trace);
    // The failure is handled here and not rethrown, so stream_worker carries on and adds done.
    push(error_msg("❌ " + text));
  }
}

void ToolRoutes::llm_text_tool(const std::string& tool_id, const Json& params, const PushFn& push) {
  LlmRunArgs call;
  try {
    // A ValueError message is shown to the user as it stands, without a log entry. Other
    // exceptions pass on to stream_worker.
    call = build_llm_prompts(tool_id, params);
  } catch (const ValueError& e) {
    push(error_msg("❌ " + std::string(e.what())));
    return;
  }
  push(status_msg("🧠 构建 LLM 提示词（" + tool_id + "）..."));
  push(status_msg("🚀 提交 LLM 工作流（首次需加载模型，请耐心等待）..."));
  ToolRuns& runs = runner_.runs();
  runs.clear_cancel();
  PromptScope scope(runs);
  LlmRequest request = call.request();
  request.on_status = [&push](const std::string& text) { push(status_msg(text)); };
  request.on_submitted = [&scope](const std::string& id) { scope.add(id); };
  // Unlike the chat, the text arrives as one result event without pieces, and failures here are
  // left to stream_worker's catch.
  const std::string text = runner_.services().llm.run_llm(request);
  push(text_result(text));
}

}  // namespace orvane::tools
