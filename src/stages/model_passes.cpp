// The model's second opinion on a stage output; it never blocks a stage.
#include <string>

#include "base/errors.h"
#include "base/utf8.h"
#include "stages/parse/json_repair.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/model_passes.h"

namespace orvane::stages {

namespace {

// Held against utf8::length of the user text alone, without the system text; a prompt of exactly
// 35000 is still sent.
constexpr size_t kMaxReviewPromptChars = 35000;

// A pass is JSON true, the number 1, or a text reading "true" (any case) or "1".
bool is_pass(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    // " TRUE " is stripped and lowered to "true" and passes; "yes" does not.
    std::string t = utf8::strip(v.get<std::string>());
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t == "true" || t == "1";
  }
  return false;
}

// The HTTP client's failures by the names the skip note shows.
std::string failure_kind(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for other exception types instead of throwing, so
  // they go on to error_kind.
  if (dynamic_cast<const RequestConnectionError*>(&e)) return "ConnectionError";
  return error_kind(e);
}

Json skipped_review(const std::string& note) {
  Json r = passing_review();
  r["suggestions"].push_back(note);
  return r;
}

}  // namespace

Json passing_review() {
  return Json{{"pass", true}, {"issues", Json::array()}, {"suggestions", Json::array()}};
}

ModelPasses::ModelPasses(ProjectStore& store, const LlmCaller& llm, AssetPort& assets)
    : store_(store), llm_(llm), assets_(assets) {}

// A skipped review is a passing one with a note in suggestions, so the stage goes on and the
// reason stays visible.
Json ModelPasses::llm_review(const std::string& stage, const Json& data, const Json& up,
                             const StatusFn& on_status, const LlmContext& call) {
  // Stages without criteria pass without a model call, and the lookup below is sure to find its
  // key.
  if (!REVIEW_CRITERIA.contains(stage)) return passing_review();
  const Json& criteria = REVIEW_CRITERIA[stage];
  const PromptPair prompts = review_prompt(stage, dump_stream(data), dump_stream(up),
                                           criteria.is_string() ? criteria.get<std::string>() : "");
  if (utf8::length(prompts.user) > kMaxReviewPromptChars) {
    if (on_status) on_status("⚠️ 复核内容过长，跳过 LLM 复核，依赖规则校验结果");
    return skipped_review("内容过长，LLM复核已跳过");
  }
  if (on_status) on_status("🔍 LLM 复核中...");
  std::string reply;
  try {
    reply = llm_.with(call).llm(prompts.user, prompts.system, 1024, 0.3, on_status);
  } catch (const std::exception& e) {
    const std::string kind = failure_kind(e);
    if (on_status) on_status("⚠️ LLM 复核跳过（" + kind + "），依赖规则校验结果");
    return skipped_review("复核跳过: " + kind);
  }
  Json parsed;
  try {
    parsed = robust_json_parse(reply);
  } catch (const std::exception&) {
    // A reply that cannot be parsed passes without a note or status message, unlike a failed call.
    return passing_review();
  }
  if (!parsed.is_object()) return passing_review();
  Json out = Json::object();
  // A record without "pass" counts as not passed; leniency ends once the reply is an object.
  out["pass"] = is_pass(jget(parsed, "pass"));
  // The empty list stands in for an absent key only; a value that is present is handed on as it
  // came.
  out["issues"] = parsed.contains("issues") ? parsed["issues"] : Json::array();
  out["suggestions"] = parsed.contains("suggestions") ? parsed["suggestions"] : Json::array();
  return out;
}

}  // namespace orvane::stages
