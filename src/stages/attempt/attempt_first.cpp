// The first three stages: setup from the user's idea, the outline, the script in groups of
// scenes. Outline and script take the user's own confirmed text when there is one.
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/utf8.h"
#include "stages/attempt/attempt_detail.h"
#include "stages/parse/json_repair.h"
#include "stages/prompts/llm_prompts.h"

namespace orvane::stages::attempt {

Json build_setup(const Call& call) {
  const BuildContext& ctx = call.ctx;
  const Json& meta = ctx.meta();
  const PromptPair p =
      setup_prompt(as_text(value_or(meta, "idea", "")), value_or(meta, "target_total_sec", 300),
                   value_or(meta, "episode_count", 1), as_text(value_or(meta, "genre", "")),
                   as_text(value_or(meta, "style", "")), call.tpl);
  Json data = robust_json_parse(ask(ctx, p.user + call.extra, p.system, 1024, 0.7));
  // Setup is neither validated nor reviewed: a list or a bare value must not become the
  // project setting.
  if (!data.is_object()) throw ValueError("立项结果不是JSON对象，请点击「重新生成」再试");
  return data;
}

Json build_outline(const Call& call) {
  const BuildContext& ctx = call.ctx;
  const Json asset = custom_text_asset_or_null(ctx, "outline");
  if (truthy(asset)) {
    status(ctx, "📋 检测到自定义大纲资产，跳过LLM生成直接使用...");
    return robust_json_parse(text_content(asset));
  }
  const PromptPair p = outline_prompt(ctx.meta(), call.tpl);
  return robust_json_parse(ask(ctx, p.user + call.extra, p.system, 4096, 0.85));
}

Json build_script(const Call& call) {
  const BuildContext& ctx = call.ctx;
  const Json asset = custom_text_asset_or_null(ctx, "script");
  if (truthy(asset)) {
    status(ctx, "📋 检测到自定义剧本文本资产，跳过LLM生成直接使用...");
    return robust_json_parse(text_content(asset));
  }
  // The issues reach the model inside the instruction's banner, not through the preamble.
  std::optional<std::string> inst = ctx.instruction;
  if (!call.issues.empty()) {
    const bool has_instruction = inst && !inst->empty();
    inst =
        (has_instruction ? *inst + "；" : std::string()) + "修正：" + utf8::join(call.issues, "；");
  }
  if (!ctx.segmented_script) throw ImportError("run_script_segmented 未接入");
  return ctx.segmented_script->run_script_segmented(ctx.pid, ctx.up, ctx.on_status, ctx.on_progress, inst, call.tpl,
                                                    ctx.llm.context());
}

}  // namespace orvane::stages::attempt
