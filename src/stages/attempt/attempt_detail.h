// What the stage branches of build-and-parse share: the per-call inputs, the model calls
// with the run's callbacks, the custom text asset lookups, the unwrapping of storyboard
// and video-prompt answers, and the diagnostics ("[stages][<stage>] " records on the
// "stages" logger, "[stages] " printed lines).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "stages/attempt/attempt.h"

namespace orvane::stages::attempt {

// One attempt: the run's context and what the frame computed for this call.
struct Call {
  const BuildContext& ctx;
  std::string extra;                // redo banner and previous issues; "" without both
  Json tpl;                         // the stage's effective template, or null
  std::vector<std::string> issues;  // the previous attempt's issues
};

// The branches, each returning the stage data or raising.
Json build_setup(const Call& call);
Json build_outline(const Call& call);
Json build_script(const Call& call);
Json build_characters(const Call& call);
Json build_storyboard(const Call& call);
Json build_video_prompts(const Call& call);
Json build_h3_enhancer(const Call& call);
Json build_prompt_overview(const Call& call);
// The prompt overview taken from the user's document asset.
Json build_overview_from_document(const Call& call, const Json& document);

// --- diagnostics -------------------------------------------------------------------
// "[stages][<stage>] " + text on the "stages" logger.
void log_info(std::string_view stage, std::string_view text);
void log_warning(std::string_view stage, std::string_view text);
// At error level, followed by the error's kind and message.
void log_error(std::string_view stage, std::string_view text, const std::exception& e);
// "[stages] " + text on standard output.
void print(std::string_view text);
// The message of an error.
std::string error_text(const std::exception& e);
// The status callback, when there is one.
void status(const BuildContext& ctx, const std::string& text);
// Seconds since the epoch from the context's clock.
double now(const BuildContext& ctx);

// --- model calls -------------------------------------------------------------------
// One model call with the run's callbacks and the project's model.
std::string ask(const BuildContext& ctx, const std::string& user, const std::string& system,
                int max_tokens, double temperature);
// The same through the JSON call (one format-reminder retry), labelled for its texts.
Json ask_json(const BuildContext& ctx, const std::string& user, const std::string& system,
              int max_tokens, double temperature, const std::string& stage_label);

// --- inputs --------------------------------------------------------------------------
// up[key]; KeyError "'<key>'" when absent.
const Json& up_entry(const BuildContext& ctx, const char* key);
// The value under key, else `def` (a present value is returned as stored, null too).
Json value_or(const Json& record, std::string_view key, Json def);
// A value put into a prompt text: a text as it is, anything else in its printed form.
std::string as_text(const Json& v);

// --- custom text assets ----------------------------------------------------------------
// The newest confirmed hand-added text asset of the kind, or null. Raises what the
// library raises.
Json custom_text_asset(const BuildContext& ctx, const std::string& kind);
// The same with every failure taken as no asset; nothing is logged.
Json custom_text_asset_or_null(const BuildContext& ctx, const std::string& kind);
// The prompt-overview document asset for a dual-mode stage, or null, with the info record
// "提示词总纲资产查询: 存在|不存在", or the warning "查询提示词总纲资产失败: <error>" and null.
Json overview_document(const BuildContext& ctx, std::string_view stage);
// The asset's text_content; "" when it has none.
std::string text_content(const Json& asset);
// robust_json_parse of the document's text; TypeError unless it is a record.
Json parse_document(const Json& asset);

// --- answers ---------------------------------------------------------------------------
// A result of the wrong shape for `stage` is a failed attempt, never the stage's output:
// ValueError with the reason (answer_shapes.h); the plain repairs are made in place.
void require_shape(const std::string& stage, Json& data);
// The same for the kinds alone, before the stage's repairs read the result (answer_shapes.h).
void require_kinds(const std::string& stage, Json& data);
// A storyboard answer without `shots`: a record under `storyboard` takes its place, then
// a list under `storyboard` becomes {shots: list}. TypeError for an answer that is no
// record.
Json unwrap_storyboard(Json answer);
// A video-prompts answer without `shots` that has `video_prompts`: that value.
Json unwrap_video_prompts(Json answer);
// len() of a value: the entries of a list or record, the characters of a text; TypeError
// for anything else (`what` names it).
int64_t length_of(const Json& v, std::string_view what);
// length_of(record.shots), 0 when absent; TypeError when `record` is no record.
int64_t shot_count(const Json& record);

// --- prompt overview -------------------------------------------------------------------
// The local path: steps [1/3] to [3/3] and the record.
Json build_overview_local(const Call& call);

// target_total_sec of the meta record: 300 when absent or null, an integral float as its
// integer; TypeError for a value that is no number.
Json overview_target(const Json& meta);
// Token budgets: [1/3] min(6144, max(2048, (t // 30) * 1024)); [2/3] and [3/3]
// min(12288, max(8192, max(4, t // 10) * 1500)).
int chars_max(const Json& target);
int sb_max(const Json& target);

// [1/3]: the characters-and-scenes record with non-empty `characters` and `scenes`, after
// at most one completion call.
Json overview_characters_scenes(const Call& call, const Json& target);
// [2/3] first part: the unwrapped storyboard with shots, after at most one retry. `t0`
// is set when the step starts.
Json overview_storyboard(const Call& call, const Json& chars_data, const Json& target,
                         double& t0);
// [2/3] beat coverage: shots for the script's beats that have none, asked for once and
// appended (a shot whose shot_id the list holds already is dropped).
void overview_cover_beats(const Call& call, const Json& chars_data, Json& sb_data);
// [2/3] end, no model call: shots held to 5..8 s, capped at max(1, target // 5), rescaled
// once toward the target; then the step's report (only with `on_status`; `elapsed` gives
// the seconds since the step began).
void normalise_storyboard(Json& sb_data, const Json& target, const Json& script,
                          const StatusFn& on_status, const std::function<double()>& elapsed);
// [3/3]: the video prompts of every storyboard shot, completed once for missing shots,
// then merged with the storyboard.
Json overview_video_prompts(const Call& call, const Json& chars_data, const Json& sb_data,
                            int budget);
// Each video-prompt shot takes duration_sec (default 5) and dialogue (as
// dialogue_in_video, default []) of the storyboard shot with its shot_id.
void merge_video_prompts(Json& vp_data, const Json& sb_data);
// The tail: continuity rules into the project meta, then the record.
Json overview_result(const Call& call, const Json& chars_data, Json sb_data, Json vp_data);

}  // namespace orvane::stages::attempt
