// The prompt-overview branch: a found document goes to the document path; otherwise the
// local model writes characters and scenes [1/3], the storyboard [2/3] and the video
// prompts [3/3], and the record is assembled.
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/shot_id.h"
#include "stages/attempt/attempt_detail.h"
#include "stages/attempt/video_prompt_text.h"
#include "stages/parse/json_repair.h"
#include "stages/prompts/llm_prompts.h"

namespace orvane::stages::attempt {

namespace {

// The lowered temperature of the retries and completions that announce it.
constexpr double kRetryTemperature = 0.4;

std::string num(int64_t n) { return std::to_string(n); }

// Checks the type first so that the error names the field and the type found, in words the user
// can read.
double number(const Json& v, std::string_view what) {
  if (!v.is_number())
    throw TypeError(std::string(what) + " 不是数字（" + v.type_name() + "）");
  return v.get<double>();
}

// The value under key as a record's member, or def; TypeError when `record` is no record.
Json member(const Json& record, std::string_view key, Json def, std::string_view what) {
  if (!record.is_object())
    throw TypeError(std::string(what) + " 不是JSON对象（" + record.type_name() + "）");
  return value_or(record, key, std::move(def));
}

// Entries of a part that should be a list: absent and null count none.
int64_t entry_count(const Json& record, std::string_view key) {
  // Null is answered here, before length_of sees it. An answer that is no record raises a
  // TypeError in member.
  const Json v = member(record, key, Json::array(), "结果");
  return v.is_null() ? 0 : length_of(v, key);
}

// The entries of a value read as a list (null and non-lists: none).
const Json& as_list(const Json& v) {
  static const Json empty = Json::array();
  return v.is_array() ? v : empty;
}
// The same for a temporary, kept alive by the caller's loop.
Json as_list(Json&& v) { return v.is_array() ? std::move(v) : Json::array(); }

// An id as a key: texts and numbers compare by type and value; lists and records raise.
const Json& id_key(const Json& id) {
  // Ids end up in sets and maps, where a list or record would be accepted silently as a key;
  // raising here shows the malformed answer at once.
  if (id.is_array() || id.is_object())
    throw TypeError(std::string("id 不能是 ") + id.type_name());
  return id;
}

// A shot without an id gets "", so shots without ids share one key wherever ids are compared.
Json shot_id(const Json& shot) { return member(shot, "shot_id", "", "镜头"); }

// The shots of an answer, read after unwrapping: its `shots` (default []) when it is a
// record, else none.
Json answer_shots(const Json& answer) {
  // An answer that is no record counts as having no shots, which leads the caller to its retry
  // instead of an error.
  return answer.is_object() ? value_or(answer, "shots", Json::array()) : Json::array();
}

// Appends `extra` to `shots` unless a shot's shot_id is there already; returns how many.
int64_t append_new(Json& shots, const Json& extra) {
  // Ids already present are collected first, and each added id joins them, so repeats within
  // `extra` are dropped too: shots 1, 2 with extra 2, 3, 3 gain one shot. Entries without a
  // shot_id are always appended, since nothing identifies them as repeats.
  std::set<Json> ids;
  for (const Json& s : as_list(shots))
    if (s.is_object() && s.contains("shot_id")) ids.insert(id_key(s["shot_id"]));
  int64_t added = 0;
  for (const Json& s : as_list(extra)) {
    if (s.is_object() && s.contains("shot_id") && !ids.insert(id_key(s["shot_id"])).second)
      continue;
    shots.push_back(s);
    ++added;
  }
  return added;
}

// Python's list notation of the ids, in the order given.
// The ids as the user reads them: joined by "、".
std::string joined_ids(const std::set<Json>& ids) {
  // The ids come out in the set's sorted order, not in story order; an empty set reads "无".
  std::vector<std::string> out;
  for (const Json& id : ids) out.push_back(py::str(id));
  return out.empty() ? "无" : utf8::join(out, "、");
}

Json list_part(const Json& record, const char* key) {
  Json v = value_or(record, key, Json::array());
  return v;
}

int64_t elapsed_round(double seconds) { return py::round_int(seconds); }

}  // namespace

// --- branch point ------------------------------------------------------------------------

Json build_prompt_overview(const Call& call) {
  // A found document takes precedence, and the local model's three steps are then not run at all.
  const Json asset = custom_text_asset_or_null(call.ctx, "prompt_overview");
  if (truthy(asset)) return build_overview_from_document(call, asset);
  return build_overview_local(call);
}

// Runs the three steps in order, each fed by the answers before it. The storyboard is completed
// and normalised before the video prompts are requested, because both the request and the final
// merge read its shots.
Json build_overview_local(const Call& call) {
  const Json target = overview_target(call.ctx.meta());
  // Each step's answer is checked before the next step builds on it.
  Json chars_data = overview_characters_scenes(call, target);
  // The record takes continuity rules only as a non-empty map: other values are left out.
  if (chars_data.is_object() && chars_data.contains("continuity_rules")) {
    const Json& cr = chars_data["continuity_rules"];
    if (!cr.is_object() || cr.empty()) chars_data.erase("continuity_rules");
  }
  require_kinds("characters", chars_data);
  // Set by overview_storyboard when it starts and read by the callback below, so the reported
  // seconds also cover the completion of missing beats.
  double t0 = 0;
  Json sb_data = overview_storyboard(call, chars_data, target, t0);
  require_kinds("storyboard", sb_data);
  // Comes before normalising, so that shots added here go through the same duration limits, shot
  // limit and scaling as the others.
  overview_cover_beats(call, chars_data, sb_data);
  const BuildContext& ctx = call.ctx;
  normalise_storyboard(sb_data, target, value_or(ctx.up, "script", nullptr), ctx.on_status,
                       [&] { return now(ctx) - t0; });
  // Needs the final durations and lines: overview_video_prompts copies both from `sb_data` into
  // the video shots.
  Json vp_data = overview_video_prompts(call, chars_data, sb_data, sb_max(target));
  return overview_result(call, chars_data, std::move(sb_data), std::move(vp_data));
}

// --- budgets -------------------------------------------------------------------------------

Json overview_target(const Json& meta) {
  // A missing target means 300 seconds. A whole float becomes an integer, so 120.0 is shown as
  // 120, while 90.5 is passed on as it is. The bound of 9e15 keeps the value where a double still
  // holds whole numbers exactly and the cast cannot overflow.
  const Json t = value_or(meta, "target_total_sec", nullptr);
  if (t.is_null()) return 300;
  if (!t.is_number())
    throw TypeError(std::string("target_total_sec 不是数字（") + t.type_name() + "）");
  if (t.is_number_float()) {
    const double d = t.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
      return static_cast<int64_t>(d);
  }
  return t;
}

// Allows 1024 for each full 30 seconds, kept between 2048 and 6144: 45 seconds give 2048, 120 give
// 4096, and 300 would give 10240 but are held at 6144.
int chars_max(const Json& target) {
  const double steps = std::floor(number(target, "target_total_sec") / 30);
  return static_cast<int>(std::min(6144.0, std::max(2048.0, steps * 1024)));
}

// Allows 1500 for each full 10 seconds, kept between 8192 and 12288: 30 seconds give 8192, 60 give
// 9000 and 300 give 12288. The [3/3] step uses the same budget.
int sb_max(const Json& target) {
  const double est = std::max(4.0, std::floor(number(target, "target_total_sec") / 10));
  return static_cast<int>(std::min(12288.0, std::max(8192.0, est * 1500)));
}

// --- [1/3] -----------------------------------------------------------------------------------

Json overview_characters_scenes(const Call& call, const Json& target) {
  // Asks for characters and scenes together and allows one retry when either list is empty. Both
  // must be present in the same answer, since a retry replaces the first answer completely.
  const BuildContext& ctx = call.ctx;
  status(ctx, "📝 [1/3] 生成人物设定与场景提示词（本地8B简化模式）...");
  const double t0 = now(ctx);
  const PromptPair p =
      local_characters_scenes_prompt(ctx.meta(), value_or(ctx.up, "outline", nullptr),
                                     value_or(ctx.up, "script", nullptr), call.tpl);
  // The retry prompt is built on this text, so the caller's extra instructions reach both
  // requests.
  const std::string custom = p.user + call.extra;
  const int budget = chars_max(target);
  Json chars_data = ask_json(ctx, custom, p.system, budget, 0.7, "[1/3]");

  constexpr int max_cs_retry = 1;
  for (int cs_retry = 0; cs_retry <= max_cs_retry; ++cs_retry) {
    // Counted at the top of the loop, so the retry's answer passes the same check as the first. An
    // answer that is no record raises a TypeError here, without a retry.
    const int64_t n_chars = entry_count(chars_data, "characters");
    const int64_t n_scenes = entry_count(chars_data, "scenes");
    if (n_chars > 0 && n_scenes > 0) break;
    // Reached only on the second round, when the retry's answer is incomplete as well; the message
    // gives the counts of that last answer.
    if (cs_retry >= max_cs_retry)
      throw RuntimeError("[1/3] LLM输出不完整（" + num(n_chars) + "人物+" + num(n_scenes) +
                         "场景），重试1次后仍失败。\n可能原因：本地LLM显存不足或生成超时。\n"
                         "建议操作：1. 检查显存占用；2. 点击「重新生成」再试一次。");
    std::vector<std::string> missing;
    if (n_chars == 0) missing.push_back("人物（characters数组为空）");
    if (n_scenes == 0) missing.push_back("场景（scenes数组为空）");
    std::string joined;
    for (size_t i = 0; i < missing.size(); ++i) joined += (i ? "、" : "") + missing[i];
    status(ctx, "⚠️ [1/3] 检测到LLM输出缺失" + joined + "，降低温度自动补全重试...");
    // Repeats the whole request, names the empty lists and asks for the full JSON again. Asking
    // for the missing part alone would lose the other, because nothing is merged.
    const std::string fix_prompt =
        custom + "\n\n★★★ 重要补全要求 ★★★\n你之前的输出中" + joined +
        "！这是不完整的。\n请重新输出完整的JSON，必须包含非空的characters数组（至少1个主要人物）"
        "和scenes数组（至少1个故事场景）。\n不要省略任何字段，确保JSON格式正确，字段完整。\n";
    try {
      chars_data = ask_json(ctx, fix_prompt, p.system, budget, kRetryTemperature, "[1/3]补全");
    } catch (const std::exception& e) {
      // A request that fails outright ends the step without another try. The original exception
      // stays nested inside the new one, and its text is repeated in the message for the user.
      std::throw_with_nested(
          RuntimeError("[1/3] 补全重试失败: " + error_text(e) + "，请点击「重新生成」再试"));
    }
  }
  // The counts are only worked out when someone listens to the status.
  if (ctx.on_status)
    status(ctx, "✅ [1/3] 完成（" + num(elapsed_round(now(ctx) - t0)) + "秒，" +
                    num(entry_count(chars_data, "characters")) + "人物+" +
                    num(entry_count(chars_data, "scenes")) + "场景）");
  return chars_data;
}

// --- [2/3] -----------------------------------------------------------------------------------

namespace {

// Prompts of the storyboard for `script` with the characters and scenes of [1/3].
PromptPair storyboard_prompts(const Call& call, const Json& script, const Json& chars_data) {
  // Serves both the full storyboard and the completion of missing beats; only `script` differs
  // between them. The characters and scenes are wrapped under their own keys, and an absent list
  // is passed as an empty one.
  const BuildContext& ctx = call.ctx;
  const Json characters{{"characters", list_part(chars_data, "characters")}};
  const Json scenes{{"scenes", list_part(chars_data, "scenes")}};
  PromptPair p = local_storyboard_prompt(ctx.meta(), script, characters, scenes,
                                         overview_target(ctx.meta()), call.tpl);
  p.user += call.extra;
  return p;
}

}  // namespace

// Asks for the storyboard and retries once, with the same prompt at a lower temperature, when the
// answer has no shots. `t0` is an output: the start time, which the caller needs for the closing
// status.
Json overview_storyboard(const Call& call, const Json& chars_data, const Json& target,
                         double& t0) {
  const BuildContext& ctx = call.ctx;
  status(ctx, "🎬 [2/3] 生成分镜表（本地8B简化模式）...");
  t0 = now(ctx);
  const PromptPair p = storyboard_prompts(call, value_or(ctx.up, "script", nullptr), chars_data);
  const int budget = sb_max(target);
  Json sb_data = unwrap_storyboard(ask_json(ctx, p.user, p.system, budget, 0.7, "[2/3]"));

  constexpr int max_sb_retry = 1;
  // The condition is tested again after the retry, so a good second answer leaves the loop before
  // the throw below; only a second empty one reaches it.
  for (int sb_retry = 0; sb_retry <= max_sb_retry && !truthy(value_or(sb_data, "shots", nullptr));
       ++sb_retry) {
    if (sb_retry >= max_sb_retry)
      throw RuntimeError(
          "[2/3] LLM输出分镜表shots为空，重试1次后仍失败。\n可能原因：本地LLM输出截断或显存不足。\n"
          "建议操作：点击「重新生成」再试一次。");
    status(ctx, "⚠️ [2/3] 检测到分镜表shots为空，降低温度自动重试...");
    try {
      sb_data = unwrap_storyboard(
          ask_json(ctx, p.user, p.system, budget, kRetryTemperature, "[2/3]补全"));
    } catch (const std::exception& e) {
      std::throw_with_nested(
          RuntimeError("[2/3] 分镜重试失败: " + error_text(e) + "，请点击「重新生成」再试"));
    }
  }
  return sb_data;
}

// Compares the script's beats with the storyboard's shots and makes one extra request for the
// beats that have none. A failed completion is reported and the step goes on with the shots it
// has, unlike the main request, whose failure ends the run.
void overview_cover_beats(const Call& call, const Json& chars_data, Json& sb_data) {
  const BuildContext& ctx = call.ctx;
  Json script = value_or(ctx.up, "script", nullptr);
  if (!truthy(script)) script = Json::object();
  const Json shots = value_or(sb_data, "shots", Json::array());

  std::set<Json> sb_shot_ids;
  // A beat counts as covered when a shot carries its beat_id as shot_id. Type matters as well as
  // value: the text "1" does not cover the number 1.
  for (const Json& s : as_list(shots)) sb_shot_ids.insert(id_key(shot_id(s)));
  const Json script_scenes = member(script, "scenes", Json::array(), "剧本");

  // id_key returns a reference into the temporary made by member. The plain return type makes the
  // lambda hand back a copy, so the id outlives that temporary.
  auto beat_id = [](const Json& beat) { return id_key(member(beat, "beat_id", "", "beat")); };
  std::vector<Json> missing_ids;
  std::set<Json> missing_set;
  for (const Json& scene : as_list(script_scenes))
    for (const Json& beat : as_list(member(scene, "beats", Json::array(), "剧本场景"))) {
      Json id = beat_id(beat);
      // A beat without an id cannot be matched to a shot, so it is not reported as missing.
      if (truthy(id) && !sb_shot_ids.count(id)) {
        // The list keeps script order for the message; the set is for the lookups when the scenes
        // are rebuilt.
        missing_ids.push_back(id);
        missing_set.insert(id);
      }
    }
  if (missing_ids.empty()) return;
  if (ctx.on_status)
    status(ctx, "⚠️ [2/3] 缺少 " + num(static_cast<int64_t>(missing_ids.size())) +
                    " 个beat，补全中: " + py::repr(Json(missing_ids)));

  Json missing_scenes = Json::array();
  // Builds a smaller script with just the missing beats. Each copied scene keeps its other fields
  // as context, and scenes with nothing missing drop out.
  for (const Json& scene : as_list(script_scenes)) {
    Json beats = Json::array();
    for (const Json& beat : as_list(member(scene, "beats", Json::array(), "剧本场景")))
      if (missing_set.count(beat_id(beat))) beats.push_back(beat);
    if (beats.empty()) continue;
    Json copy = scene;
    copy["beats"] = std::move(beats);
    missing_scenes.push_back(std::move(copy));
  }
  if (missing_scenes.empty()) return;
  const PromptPair p =
      storyboard_prompts(call, Json{{"scenes", std::move(missing_scenes)}}, chars_data);

  // Covers the request, the parsing and the merging. The new list is built in a copy and stored
  // only when complete, so an error in any of these leaves `sb_data` as it was.
  try {
    const std::string text2 = ask(ctx, p.user, p.system, 4096, 0.7);
    const Json extra_shots = value_or(unwrap_storyboard(robust_json_parse(text2)), "shots",
                                      Json::array());
    if (!truthy(extra_shots)) return;
    Json merged = shots;
    const int64_t added = append_new(merged, extra_shots);
    // When the answer only repeats known ids, the storyboard stays unchanged and no success is
    // reported.
    if (added == 0) return;
    const int64_t total = static_cast<int64_t>(merged.size());
    sb_data["shots"] = std::move(merged);
    status(ctx, "✅ [2/3] 补全 " + num(added) + " 个shot，共 " + num(total) + " 个");
  } catch (const std::exception& e) {
    status(ctx, "⚠️ [2/3] 补全失败: " + error_text(e) + "，使用已有 " +
                    num(length_of(shots, "shots")) + " 个shot继续");
  }
}

// Brings the shots close to the target length in three stages: each duration is limited to 5 to 8
// seconds, surplus shots are cut, then the durations are scaled. The order counts, since the shot
// limit assumes shots of at least 5 seconds and the scale is taken from the total after both.
void normalise_storyboard(Json& sb_data, const Json& target, const Json& script,
                          const StatusFn& on_status, const std::function<double()>& elapsed) {
  const double target_sec = number(target, "target_total_sec");
  Json no_shots = Json::array();
  // Refers to the list inside `sb_data` when there is one, so the edits below land in the record.
  // Otherwise it refers to a local empty list, and the closing status reports 0 shots.
  Json& shots = sb_data.is_object() && sb_data.contains("shots") ? sb_data["shots"] : no_shots;
  if (shots.is_null()) shots = Json::array();
  if (!shots.is_array())
    throw TypeError(std::string("shots 不是列表（") + shots.type_name() + "）");
  Json total = total_dur(shots);

  if (!shots.empty() && target_sec > 0) {
    bool capped = false;
    for (Json& shot : shots) {
      // A missing duration counts as DEFAULT_CLIP_SECONDS. A value of 3 becomes 5, 12 becomes 8,
      // and 6.5 stays.
      const double dur = number(member(shot, "duration_sec", DEFAULT_CLIP_SECONDS, "镜头"), "duration_sec");
      if (dur > 8) {
        shot["duration_sec"] = 8;
        capped = true;
      } else if (dur < 5) {
        shot["duration_sec"] = 5;
        capped = true;
      }
    }
    if (capped) total = total_dur(shots);

    // As many shots as fit at the shortest length of 5 seconds, but at least one: a target of 32
    // seconds allows 6.
    const int64_t max_shots = std::max<int64_t>(1, static_cast<int64_t>(std::floor(target_sec / 5)));
    const int64_t old_count = static_cast<int64_t>(shots.size());
    if (old_count > max_shots) {
      // Cuts from the end, so the opening shots are the ones kept.
      shots.erase(shots.begin() + max_shots, shots.end());
      total = total_dur(shots);
      if (on_status)
        on_status("⚠️ [2/3] 镜头数过多：" + num(old_count) + "→" + num(max_shots) + "（目标" +
                  py::str(target) + "s最多" + num(max_shots) + "个5秒镜头）");
    }

    const double total_d = total.get<double>();
    // Differences up to a tenth of the target are accepted. For a target of 60, a total of 65
    // stays (about 0.08) and 70 is scaled (about 0.17).
    if (total_d > 0 && std::fabs(total_d - target_sec) / target_sec > 0.1) {
      const double scale = target_sec / total_d;
      for (Json& shot : shots) {
        const Json old_dur = member(shot, "duration_sec", DEFAULT_CLIP_SECONDS, "镜头");
        const double old_d = number(old_dur, "duration_sec");
        // The latest end among the shot's lines, used below as a lower limit so that shortening
        // does not cut straight through the dialogue. It is kept as JSON so that a whole number
        // stays one when it becomes the duration.
        Json max_end = 0;
        for (const Json& d : as_list(value_or(shot, "dialogue", Json::array())))
          if (d.is_object()) {
            Json end = value_or(d, "end_sec", 0);
            if (number(end, "end_sec") > max_end.get<double>()) max_end = end;
          }
        // The limits of 5 and 8 apply again, so the total can still miss the target: ten shots of
        // 8 seconds for a target of 300 give a scale of 3.75 and stay at 8 each.
        const int64_t scaled = std::max<int64_t>(5, std::min<int64_t>(8, py::round_int(old_d * scale)));
        const Json limited = max_end.get<double>() < 8 ? max_end : Json(8);
        // The longer of the scaled length and the last line's end wins. An 8 second shot at scale
        // 0.6 rounds to 5, but a line ending at 6.4 makes it 6.4.
        const Json new_dur = limited.get<double>() > static_cast<double>(scaled) ? limited : Json(scaled);
        shot["duration_sec"] = new_dur;
        const double new_d = new_dur.get<double>();
        // Line times move only when the shot gets shorter; in a shot that keeps its length or
        // grows they stay. From 8 to 6.4 seconds the factor is 0.8, so a line end of 6.4 becomes
        // 5.1.
        if (old_d > 0 && new_d < old_d) {
          const double t_scale = new_d / old_d;
          if (shot.contains("dialogue") && shot["dialogue"].is_array())
            for (Json& d : shot["dialogue"]) {
              if (!d.is_object()) continue;
              d["start_sec"] = py::round(number(value_or(d, "start_sec", 0), "start_sec") * t_scale, 1);
              d["end_sec"] = py::round(number(value_or(d, "end_sec", 0), "end_sec") * t_scale, 1);
            }
        }
      }
      total = total_dur(shots);
      if (on_status) on_status(scaled_duration_status(total, target));
    }
  }

  // Everything below serves the closing message and changes no shot, so it is skipped when nobody
  // listens.
  if (!on_status) return;
  std::set<Json> sb_scenes;
  for (const Json& shot : shots) {
    const Json id = value_or(shot, "scene_id", nullptr);
    if (truthy(id)) sb_scenes.insert(id_key(id));
  }
  const Json script_rec = truthy(script) ? script : Json::object();
  std::set<Json> script_scenes;
  for (const Json& scene : as_list(member(script_rec, "scenes", Json::array(), "剧本"))) {
    const Json id = value_or(scene, "scene_id", nullptr);
    if (truthy(id)) script_scenes.insert(id_key(id));
  }
  // The lower bound of 1 avoids a division by zero when the script has no scenes with an id. Three
  // scenes in the storyboard and four in the script give 75.
  const double pct = static_cast<double>(sb_scenes.size()) /
                     static_cast<double>(std::max<size_t>(script_scenes.size(), 1)) * 100;
  // Without an `elapsed` callback the message shows 0 seconds.
  on_status("✅ [2/3] 完成（" + num(elapsed_round(elapsed ? elapsed() : 0.0)) + "秒，" +
            num(static_cast<int64_t>(shots.size())) + "个镜头，场景覆盖" +
            num(py::round_int(pct)) + "%：" + joined_ids(sb_scenes) + "）");
}

// --- [3/3] -----------------------------------------------------------------------------------

Json overview_video_prompts(const Call& call, const Json& chars_data, const Json& sb_data,
                            int budget) {
  // Requests the video prompts, retries once on an empty answer, asks again for shots that are
  // still missing, and finally copies durations and lines from the storyboard. An empty second
  // answer ends the run, whereas a failed completion of single shots does not.
  const BuildContext& ctx = call.ctx;
  status(ctx, "🎥 [3/3] 生成图生视频提示词（本地8B简化模式）...");
  const double t0 = now(ctx);
  const Json characters = list_part(chars_data, "characters");
  // The engine follows from [1/3]: with characters the prompts are written for h3_ref2va, without
  // them for h3_i2v.
  const std::string engine = truthy(characters) ? "h3_ref2va" : "h3_i2v";
  const Json chars_rec{{"characters", characters}};
  const Json scenes_rec{{"scenes", list_part(chars_data, "scenes")}};
  // Shared by the main request and the completion, so both use the same engine, characters, scenes
  // and extra instructions and differ only in the shots they list.
  auto prompts = [&](const Json& storyboard) {
    PromptPair p = local_video_prompts_prompt(ctx.meta(), storyboard, chars_rec, scenes_rec, VIDEO_FPS,
                                              engine, call.tpl);
    p.user += call.extra;
    return p;
  };
  const PromptPair p = prompts(sb_data);
  Json vp_data = unwrap_video_prompts(ask_json(ctx, p.user, p.system, budget, 0.7, "[3/3]"));

  constexpr int max_vp_retry = 1;
  for (int vp_retry = 0; vp_retry <= max_vp_retry && !truthy(answer_shots(vp_data)); ++vp_retry) {
    if (vp_retry >= max_vp_retry)
      throw RuntimeError(
          "[3/3] LLM输出视频提示词shots为空，重试1次后仍失败。\n可能原因：本地LLM输出截断或显存不足。\n"
          "建议操作：点击「重新生成」再试一次。");
    status(ctx, "⚠️ [3/3] 检测到视频提示词shots为空，降低温度自动重试...");
    try {
      vp_data = unwrap_video_prompts(
          ask_json(ctx, p.user, p.system, budget, kRetryTemperature, "[3/3]补全"));
    } catch (const std::exception& e) {
      std::throw_with_nested(RuntimeError("[3/3] 视频提示词重试失败: " + error_text(e) +
                                          "，请点击「重新生成」再试"));
    }
  }

  // A copy of the answer's shots: the completion is merged into another copy of it, and the
  // failure message counts the shots from here.
  const Json vp_shots = answer_shots(vp_data);
  std::set<Json> vp_ids;
  for (const Json& s : as_list(vp_shots)) vp_ids.insert(id_key(shot_id(s)));
  const Json sb_shots = value_or(sb_data, "shots", Json::array());
  std::set<Json> missing_ids;
  for (const Json& s : as_list(sb_shots)) {
    // A shot without an id looks for "", so it counts as present once any video shot lacks an id
    // too.
    Json id = id_key(shot_id(s));
    if (!vp_ids.count(id)) missing_ids.insert(std::move(id));
  }
  if (!missing_ids.empty()) {
    if (ctx.on_status)
      status(ctx, "⚠️ [3/3] 缺少 " + num(static_cast<int64_t>(missing_ids.size())) +
                      " 个镜头，补全中: " + joined_ids(missing_ids));
    // Collected by walking the storyboard again, which keeps the shots in its order; the set of
    // ids has lost it.
    Json missing_shots = Json::array();
    for (const Json& s : as_list(sb_shots))
      if (missing_ids.count(shot_id(s))) missing_shots.push_back(s);
    const PromptPair p2 = prompts(Json{{"shots", std::move(missing_shots)}});
    try {
      const std::string text2 = ask(ctx, p2.user, p2.system, 4096, 0.8);
      const Json extra_shots = answer_shots(unwrap_video_prompts(robust_json_parse(text2)));
      if (truthy(extra_shots)) {
        Json merged = vp_shots;
        // Caught by the handler below, so an answer whose shots are no list costs the completion,
        // not the whole step.
        if (!merged.is_array())
          throw TypeError(std::string("shots 不是列表（") + merged.type_name() + "）");
        const int64_t added = append_new(merged, extra_shots);
        if (added > 0) {
          const int64_t total = static_cast<int64_t>(merged.size());
          vp_data["shots"] = std::move(merged);
          status(ctx, "✅ [3/3] 补全 " + num(added) + " 个shot，共 " + num(total) + " 个");
        }
      }
    } catch (const std::exception& e) {
      status(ctx, "⚠️ [3/3] 补全失败: " + error_text(e) + "，使用已有 " +
                      num(length_of(vp_shots, "shots")) + " 个shot继续");
    }
  }

  // Runs after the completion so that shots added there also receive their duration and lines.
  merge_video_prompts(vp_data, sb_data);
  status(ctx, "✅ [3/3] 完成（" + num(elapsed_round(now(ctx) - t0)) + "秒）");
  return vp_data;
}

// The storyboard decides on duration and dialogue: whatever the model wrote under these two keys
// is overwritten. An answer without a list of shots is left as it is.
void merge_video_prompts(Json& vp_data, const Json& sb_data) {
  if (!vp_data.is_object() || !vp_data.contains("shots")) return;
  // The map holds pointers into `sb_shots`, the copy made next, which must stay alive and
  // unchanged until the loop ends. When two storyboard shots share an id, the later one is used.
  std::map<Json, const Json*> sb_map;
  const Json sb_shots = value_or(sb_data, "shots", Json::array());
  for (const Json& s : as_list(sb_shots))
    sb_map[id_key(shot_id(s))] = &s;
  static const Json none = Json::object();
  Json& shots = vp_data["shots"];
  if (!shots.is_array()) return;
  for (Json& vp_shot : shots) {
    auto it = sb_map.find(id_key(shot_id(vp_shot)));
    // A video shot whose id is not in the storyboard gets the default duration and an empty
    // dialogue, not the model's own values.
    const Json& sb_shot = it == sb_map.end() ? none : *it->second;
    vp_shot["duration_sec"] = value_or(sb_shot, "duration_sec", DEFAULT_CLIP_SECONDS);
    vp_shot["dialogue_in_video"] = value_or(sb_shot, "dialogue", Json::array());
  }
}

// --- the record ------------------------------------------------------------------------------

Json overview_result(const Call& call, const Json& chars_data, Json sb_data, Json vp_data) {
  // Assembles the record, and saves the continuity rules to the project as a side effect when
  // [1/3] supplied a non-empty map of them.
  const BuildContext& ctx = call.ctx;
  const Json auto_cr = value_or(chars_data, "continuity_rules", nullptr);
  const bool has_cr = auto_cr.is_object() && !auto_cr.empty();
  if (has_cr) {
    // A failed save is only printed. The rules still go into the record below, so the finished run
    // is not lost over a storage error.
    try {
      ctx.store.update_meta(ctx.pid, [&](Json& meta) { meta["continuity_rules"] = auto_cr; });
      status(ctx, "✅ 连贯性规则已保存到项目设置");
    } catch (const std::exception& e) {
      print("自动模式保存 continuity_rules 失败: " + error_text(e));
    }
  }
  Json result = Json::object();
  result["characters"] = list_part(chars_data, "characters");
  result["scenes"] = list_part(chars_data, "scenes");
  result["storyboard"] = std::move(sb_data);
  result["video_prompts"] = std::move(vp_data);
  // The key is left out entirely when there are no rules, so readers of the record must expect it
  // to be absent.
  if (has_cr) result["continuity_rules"] = auto_cr;
  return result;
}

}  // namespace orvane::stages::attempt
