// Build-and-parse: the frame of every attempt (preamble, template, dispatch) and the
// helpers its branches share.
#include <memory>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/attempt/attempt_detail.h"
#include "stages/parse/json_repair.h"
#include "stages/validation/answer_shapes.h"

namespace orvane::stages {

namespace {

using attempt::Call;

// The previous attempt's issues; null and an empty list give none.
std::vector<std::string> issue_texts(const Json& prev_issues) {
  std::vector<std::string> out;
  if (prev_issues.is_null()) return out;
  if (!prev_issues.is_array())
    throw TypeError(std::string("上次问题应为文本列表，实际为 ") + prev_issues.type_name());
  for (const Json& issue : prev_issues) {
    // One entry of the wrong type rejects the whole list, so a malformed issue is reported and not
    // silently left out of the prompt.
    if (!issue.is_string())
      throw TypeError(std::string("上次问题应为文本，实际为 ") + issue.type_name());
    out.push_back(issue.get<std::string>());
  }
  return out;
}

// Stage names are compared exactly, and an unknown one raises before any builder runs. A new stage
// needs a branch here as well as its builder.
Json dispatch(const Call& call) {
  const std::string& stage = call.ctx.stage;
  if (stage == "setup") return attempt::build_setup(call);
  if (stage == "outline") return attempt::build_outline(call);
  if (stage == "script") return attempt::build_script(call);
  if (stage == "characters") return attempt::build_characters(call);
  if (stage == "storyboard") return attempt::build_storyboard(call);
  if (stage == "video_prompts") return attempt::build_video_prompts(call);
  if (stage == "h3_enhancer") return attempt::build_h3_enhancer(call);
  if (stage == "prompt_overview") return attempt::build_prompt_overview(call);
  throw ValueError("未知阶段: " + stage);
}

// One attempt: collects the additions to the prompt in call.extra, loads the template, lets the
// stage's builder produce the answer and checks its shape. With an instruction and the issues "a"
// and "b", extra holds the redo banner first and then the issue line ending in "a；b". On a first
// run without either it stays empty.
Json build_and_parse(const BuildContext& ctx, const Json& prev_issues) {
  Call call{ctx, "", nullptr, issue_texts(prev_issues)};
  if (ctx.instruction && !ctx.instruction->empty()) call.extra += redo_banner(*ctx.instruction);
  if (!call.issues.empty())
    call.extra += "\n\n上次生成存在问题，请修正：" + utf8::join(call.issues, "；");
  // Looked up on every call: a template changed between two attempts counts in the next one.
  call.tpl = ctx.store.get_effective_template(ctx.pid, ctx.stage).value_or(Json(nullptr));

  Json data = dispatch(call);
  // Raises ValueError for an answer of the wrong shape, so such an answer does not leave this
  // function as a result.
  attempt::require_shape(ctx.stage, data);
  return data;
}

}  // namespace

std::string redo_banner(std::string_view instruction) {
  return "\n\n★★★★★ 用户重做要求（必须完全执行，不得遗漏任何一条）★★★★★\n" +
         std::string(instruction) +
         "\n★★★★★ 以上要求必须逐条落实，生成的内容必须完全符合用户要求 ★★★★★";
}

BuildAndParseFn make_build_and_parse(BuildContext ctx) {
  // The returned function owns the context through the shared pointer, so copies of it use the
  // same one and the caller's variable may go away. The context is const, so one attempt cannot
  // change its fields for the next; what differs between attempts comes in through prev_issues.
  // The attempt number is not used.
  auto shared = std::make_shared<const BuildContext>(std::move(ctx));
  return [shared](int /*attempt*/, const Json& prev_issues) {
    return build_and_parse(*shared, prev_issues);
  };
}

namespace attempt {

// --- diagnostics -------------------------------------------------------------------

namespace {

std::string record(std::string_view stage, std::string_view text) {
  return "[stages][" + std::string(stage) + "] " + std::string(text);
}

}  // namespace

void log_info(std::string_view stage, std::string_view text) {
  get_logger("stages").info(record(stage, text));
}

void log_warning(std::string_view stage, std::string_view text) {
  get_logger("stages").warning(record(stage, text));
}

// Adds a second line with the kind and message of the exception, so that the log shows the cause
// below the description.
void log_error(std::string_view stage, std::string_view text, const std::exception& e) {
  get_logger("stages").error(record(stage, text) + "\n" + error_kind(e) + ": " + e.what());
}

void print(std::string_view text) { log_line("[stages] " + std::string(text)); }

std::string error_text(const std::exception& e) { return e.what(); }

void status(const BuildContext& ctx, const std::string& text) {
  // The status hook is optional; without one the text is dropped.
  if (ctx.on_status) ctx.on_status(text);
}

double now(const BuildContext& ctx) { return ctx.clock.now(); }

// --- model calls -------------------------------------------------------------------

std::string ask(const BuildContext& ctx, const std::string& user, const std::string& system,
                int max_tokens, double temperature) {
  return ctx.llm.llm(user, system, max_tokens, temperature, ctx.on_status,
                              ctx.on_progress);
}

Json ask_json(const BuildContext& ctx, const std::string& user, const std::string& system,
              int max_tokens, double temperature, const std::string& stage_label) {
  return ctx.llm.call_json(user, system, max_tokens, temperature, ctx.on_status,
                                    ctx.on_progress, std::nullopt, stage_label);
}

// --- inputs --------------------------------------------------------------------------

const Json& up_entry(const BuildContext& ctx, const char* key) {
  // A missing key, or an up value that is not an object, raises KeyError here. The result is a
  // reference into ctx.up, so it must not be kept longer than the context.
  if (!ctx.up.is_object() || !ctx.up.contains(key)) throw KeyError(py::repr_str(key));
  return ctx.up[key];
}

// The default stands in for a missing key or a record that is not an object. A key that is present
// with null gives null: {"a": null} with default 1 returns null, not 1.
Json value_or(const Json& record, std::string_view key, Json def) {
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end()) return *it;
  }
  return def;
}

// A string is returned as it is, without the quotes that its JSON form would carry.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

// --- custom text assets ----------------------------------------------------------------

Json custom_text_asset(const BuildContext& ctx, const std::string& kind) {
  return ctx.assets.custom_text(ctx.pid, kind);
}

// For callers that can do without the asset: a failed lookup becomes null, whereas
// custom_text_asset lets the exception through.
Json custom_text_asset_or_null(const BuildContext& ctx, const std::string& kind) {
  try {
    return custom_text_asset(ctx, kind);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An empty asset and a failed query both give null, so the caller goes on without the document;
// the log tells the two cases apart, as information or as a warning.
Json overview_document(const BuildContext& ctx, std::string_view stage) {
  try {
    Json asset = custom_text_asset(ctx, "prompt_overview");
    const bool found = truthy(asset);
    log_info(stage, std::string("提示词总纲资产查询: ") + (found ? "存在" : "不存在"));
    return found ? asset : Json(nullptr);
  } catch (const std::exception& e) {
    log_warning(stage, "查询提示词总纲资产失败: " + error_text(e));
    return nullptr;
  }
}

std::string text_content(const Json& asset) {
  const Json& t = jget(asset, "text_content");
  // A text_content of another type counts as empty text and is not converted.
  return t.is_string() ? t.get<std::string>() : std::string();
}

Json parse_document(const Json& asset) {
  // The text may parse and still be a list or a plain value; the check below rejects those, so
  // callers can rely on an object.
  Json doc = robust_json_parse(text_content(asset));
  if (!doc.is_object())
    throw TypeError(std::string("提示词总纲不是JSON对象（") + doc.type_name() + "）");
  return doc;
}

// --- answers ---------------------------------------------------------------------------

void require_shape(const std::string& stage, Json& data) {
  if (auto problem = answer_shape_problem(stage, data)) throw ValueError(problem->message);
}

void require_kinds(const std::string& stage, Json& data) {
  if (auto problem = answer_kind_problem(stage, data)) throw ValueError(problem->message);
}

// Brings the accepted forms to one with "shots" at the top. {"storyboard": {"shots": [...]}} gives
// the inner object, and {"storyboard": [a, b]} gives {"shots": [a, b]}. An answer that already has
// "shots" is left alone, even with a "storyboard" beside it.
Json unwrap_storyboard(Json answer) {
  if (!answer.is_object())
    throw TypeError(std::string("分镜结果不是JSON对象（") + answer.type_name() + "）");
  if (!answer.contains("shots") && jget(answer, "storyboard").is_object()) {
    // Moved out first: assigning a child straight to its own parent could destroy the value while
    // it is being read.
    Json inner = std::move(answer["storyboard"]);
    answer = std::move(inner);
  }
  if (!answer.contains("shots") && jget(answer, "storyboard").is_array())
    return Json{{"shots", std::move(answer["storyboard"])}};
  return answer;
}

// Looser than unwrap_storyboard: the inner value is returned whatever its type, and an answer that
// is not an object passes through unchanged. Checking the result is left to the caller.
Json unwrap_video_prompts(Json answer) {
  if (answer.is_object() && !answer.contains("shots") && answer.contains("video_prompts")) {
    Json inner = std::move(answer["video_prompts"]);
    return inner;
  }
  return answer;
}

// Arrays count elements, objects count keys, and strings count by utf8::length instead of bytes.
// Numbers, booleans and null raise TypeError, naming the value by what.
int64_t length_of(const Json& v, std::string_view what) {
  if (v.is_array() || v.is_object()) return static_cast<int64_t>(v.size());
  if (v.is_string()) return static_cast<int64_t>(utf8::length(v.get_ref<const std::string&>()));
  throw TypeError(std::string(what) + " 没有长度（" + v.type_name() + "）");
}

int64_t shot_count(const Json& record) {
  if (!record.is_object())
    throw TypeError(std::string("结果不是JSON对象，无法读取 shots（") + record.type_name() + "）");
  // A missing "shots" counts as 0, but one that is present as null or a number raises through
  // length_of.
  return record.contains("shots") ? length_of(record["shots"], "shots") : 0;
}

}  // namespace attempt
}  // namespace orvane::stages
