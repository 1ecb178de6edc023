// The prompt overview from the user's own document: intake (JSON or block tags), shot
// completion from the storyboard, continuity rules into the meta, the timeline split, the
// per-shot dialogue pass, the polish pass with its second reconciliation, colour
// consistency, and the result record.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/shot_id.h"
#include "stages/attempt/attempt_detail.h"
#include "stages/attempt/attempt_po_custom.h"
#include "stages/attempt/video_prompt_text.h"
#include "stages/outline_import/tag_parser.h"
#include "stages/parse/json_repair.h"
#include "stages/prompts/llm_prompts.h"

namespace orvane::stages::attempt {
namespace {

// Marks a video-prompt shot with its twin's index while the timeline split runs.
constexpr const char* TWIN_MARK = "\x01twin";

// An empty array passes as well; callers that need at least one shot test for that themselves.
bool is_shot_list(const Json& record) {
  return record.is_object() && record.contains("shots") && record["shots"].is_array();
}

// Writing through `twins` lets a paired storyboard shot receive the same value. Assigning to `rec`
// directly would leave the two copies different.
void put(Json& rec, const std::string& key, const Json& value, Twins& twins) {
  twins.set(rec, key, value);
}

// Step 7: every video-prompt shot gets its prompt, from its own fields or the storyboard.
void complete_shots(const BuildContext& ctx, Json& vp, const Json& sb, Twins& twins) {
  if (!is_shot_list(vp)) return;
  // The pointers refer into `sb` and hold because the loop below changes fields of its shots,
  // never the list itself. Ids are compared in printed form, and shots without an id are left out.
  std::vector<std::pair<std::string, const Json*>> index;
  if (is_shot_list(sb))
    for (const Json& s : sb["shots"])
      if (s.is_object() && truthy(jget(s, "shot_id"))) index.emplace_back(py::str(s["shot_id"]), &s);
  auto lookup = [&](const std::string& id) -> const Json* {
    // Searched from the back, so the last of several storyboard shots with the same id wins.
    for (auto it = index.rbegin(); it != index.rend(); ++it)
      if (it->first == id) return it->second;
    return nullptr;
  };
  for (Json& shot : vp["shots"]) {
    if (!shot.is_object()) continue;
    // A prompt composed from the shot's own fields comes first and replaces a `video_prompt`
    // already there. The storyboard is asked only when nothing could be composed and the shot has
    // no prompt.
    const std::string composed = compose_h3_three_fields(shot);
    if (!composed.empty()) {
      put(shot, "video_prompt", composed, twins);
      continue;
    }
    if (truthy(jget(shot, "video_prompt"))) continue;
    // A shot without an id looks up "", which the index never holds, so it stays without a prompt.
    const std::string id = shot.contains("shot_id") ? py::str(shot["shot_id"]) : "";
    const Json* sb_shot = lookup(id);
    if (!sb_shot || !truthy(jget(*sb_shot, "video_prompt"))) continue;
    const Json sb_copy = *sb_shot;  // the twin changes with the shot
    put(shot, "video_prompt", sb_copy["video_prompt"], twins);
    // These fields are filled only where the shot has no usable value, so its own entries survive
    // the borrowing.
    for (const char* key : {"overall_soundscape", "non_diegetic_music", "dialogue_in_video", "image_prompt"})
      if (truthy(jget(sb_copy, key)) && !truthy(jget(shot, key))) put(shot, key, sb_copy[key], twins);
    status(ctx, "✅ 从storyboard提取video_prompt到video_prompts: " + id);
  }
}

// Step 8: the document's continuity rules (and asset summary) into a meta without rules.
void save_continuity(const Call& call, const Json& cr, const Json& as) {
  // Without rules nothing is written, not even an asset summary.
  if (!cr.is_object() || cr.empty()) return;
  try {
    bool changed = false;
    // The test for existing rules runs inside the update, on the meta being changed. Rules already
    // in the project win, and `changed` stays false so that no success message is sent.
    call.ctx.store.update_meta(call.ctx.pid, [&](Json& meta) {
      if (truthy(jget(meta, "continuity_rules"))) return;
      meta["continuity_rules"] = cr;
      if (as.is_object() && !as.empty()) meta["asset_summary"] = as;
      changed = true;
    });
    if (changed) status(call.ctx, "✅ V2.0 continuity_rules 已写入项目元数据");
  } catch (const std::exception& e) {
    // A failed write does not fail the attempt; the result record still carries the rules.
    print("保存 continuity_rules 到 meta 失败: " + error_text(e));
  }
}

int64_t list_size(const Json& v) { return v.is_array() ? static_cast<int64_t>(v.size()) : 0; }

// Stands in for the storyboard in the polish prompt when the document brought no storyboard shots.
// It is built from the video-prompt shots and does not enter the result. `vp` must hold a `shots`
// array.
Json fallback_storyboard(const Json& vp) {
  Json shots = Json::array();
  for (const Json& s : vp["shots"]) {
    if (!s.is_object()) continue;
    Json dlg = truthy(jget(s, "dialogue_in_video")) ? s["dialogue_in_video"] : value_or(s, "dialogue", Json::array());
    shots.push_back({{"shot_id", value_or(s, "shot_id", "")},
                     {"scene_id", value_or(s, "scene_id", "")},
                     {"duration_sec", value_or(s, "duration_sec", DEFAULT_CLIP_SECONDS)},
                     {"characters_in_shot", value_or(s, "characters_in_shot", Json::array())},
                     {"action", value_or(s, "action", "")},
                     {"dialogue", dlg},
                     {"shot_mode", "cut"}});
  }
  return {{"shots", shots}};
}

// Ends the user prompt of the polish call. The model is only asked here to leave the spoken lines
// alone; restore_tags enforces it on the answer.
const char* const GOLD_STANDARD =
    "\n\n★★★ 金标准约束（最高优先级）★★★\n"
    "本次为润色任务，不是重生成。输入的 video_prompt 已包含正确的H3官方对白标签。\n"
    "对白标签格式为：<d>[Chinese] 台词内容</d>（这是H3官方格式，禁止改回[zh]...[/zh]旧格式）。\n"
    "你必须原样保留所有<d>[Chinese]标签内的台词内容，不得改写、不得增删、不得替换同义词。\n"
    "你只能优化口型时序的描述（如\"嘴唇开合自然诉说\"可改为\"嘴角微扬温和诉说\"），\n"
    "不得修改<d>[Chinese]标签内的任何字符。\n"
    "如果不确定，保留原描述即可。";

// Whether the answer can replace the current shots: same count, same ids where both have one.
bool acceptable(const Json& answer, const Json& current) {
  // restore_tags and the key merge in `polish` pair shots by position, so a dropped, added or
  // reordered shot would give one shot's lines to another. With ids 1, 2, 3, an answer of 1, 3, 2
  // is refused, as is one with two shots. A missing id on either side is tolerated.
  if (!answer.is_object() || answer.empty() || !answer.contains("shots")) return false;
  const Json& shots = answer["shots"];
  if (!shots.is_array() || shots.empty() || shots.size() != current.size()) return false;
  for (size_t i = 0; i < shots.size(); ++i) {
    const Json& a = jget(shots[i], "shot_id");
    const Json& b = jget(current[i], "shot_id");
    if (shots[i].is_object() && current[i].is_object() && !a.is_null() && !b.is_null() && a != b)
      return false;
  }
  return true;
}

// Step 10: the tags of each polished prompt forced back to the current shot's lines.
int64_t restore_tags(Json& polished, const Json& current) {
  // Both lists must have the same length, which `acceptable` has checked. The return value counts
  // rewritten tags, not shots; a prompt taken back whole is not counted.
  int64_t fixed = 0;
  for (size_t i = 0; i < polished.size(); ++i) {
    Json& p = polished[i];
    const Json& c = current[i];
    if (!p.is_object() || !c.is_object()) continue;
    const std::string text = truthy(jget(p, "video_prompt")) && p["video_prompt"].is_string()
                                 ? p["video_prompt"].get<std::string>()
                                 : "";
    Json dlg = truthy(jget(c, "dialogue_in_video")) ? c["dialogue_in_video"]
                                                      : value_or(c, "dialogue", Json::array());
    if (!dlg.is_array() || dlg.empty()) continue;
    const std::vector<ZhTag> tags = find_all_zh_tags(text);
    if (tags.empty()) {
      // A prompt that lost every tag keeps the current one when that has tags.
      const Json& cur = jget(c, "video_prompt");
      if (cur.is_string() && !find_all_zh_tags(cur.get<std::string>()).empty()) p["video_prompt"] = cur;
      continue;
    }
    std::vector<std::pair<size_t, std::string>> rewrites;
    // Line k belongs to tag k. An entry that is no record or has a blank line leaves its tag as it
    // is but still uses up the position: with lines A, blank, C, only the first and third tags are
    // compared. Lines beyond the last tag are not added, and surplus tags stay.
    for (size_t k = 0; k < dlg.size(); ++k) {
      if (!dlg[k].is_object()) continue;
      const Json& lv = jget(dlg[k], "line");
      const std::string line = utf8::strip(truthy(lv) ? py::str(lv) : "");
      if (line.empty() || k >= tags.size()) continue;
      if (normalize_zh_content(tags[k].content) != line) {
        rewrites.emplace_back(k, line);
        ++fixed;
      }
    }
    std::string out = text;
    // Rewritten from the last tag to the first because the positions were taken from the unchanged
    // text. With tags at 10 and 50, making the first one 3 longer would move the second to 53 and
    // its stored position would miss it.
    for (auto it = rewrites.rbegin(); it != rewrites.rend(); ++it)
      out = replace_zh_tag_content(out, tags[it->first].full, it->second, tags[it->first].fmt,
                                   tags[it->first].pos);
    if (out != text) p["video_prompt"] = out;
  }
  return fixed;
}

// Steps 3-11; true when the answer replaced the video prompts.
bool polish(const Call& call, Json& vp, const Json& sb, const Json& chars, const Json& scenes) {
  // `vp` is replaced only at the end, so a refused answer or an error before that leaves the
  // deterministic version in place.
  const BuildContext& ctx = call.ctx;
  try {
    const Json polish_sb = (sb.is_object() && truthy(jget(sb, "shots"))) ? sb : fallback_storyboard(vp);
    const Json char_list = chars.is_array() ? chars : Json::array();
    const std::string engine = char_list.empty() ? "h3_i2v" : "h3_ref2va";
    const int64_t n = static_cast<int64_t>(vp["shots"].size());
    // 1500 tokens a shot, held to 8192..12288: 5 shots give 7500 and are raised to 8192, 6 give
    // 9000, 9 give 13500 and are cut to 12288.
    const int max_tokens = static_cast<int>(std::min<int64_t>(12288, std::max<int64_t>(8192, 1500 * n)));
    PromptPair pp = local_video_prompts_prompt(
        ctx.meta(), polish_sb, Json{{"characters", char_list}},
        Json{{"scenes", scenes.is_array() ? scenes : Json::array()}}, VIDEO_FPS, engine, call.tpl);
    const std::string user = pp.user + call.extra + GOLD_STANDARD;
    Json answer = ask_json(ctx, user, pp.system, max_tokens, 0.8, "[H3润色]");
    answer = unwrap_video_prompts(std::move(answer));
    const Json& current = vp["shots"];
    if (!acceptable(answer, current)) {
      status(ctx, "⚠️ H3润色失败（LLM返回无效），保留确定性注入版本（不影响流程）");
      return false;
    }
    Json& polished = answer["shots"];
    // The tags are restored while `current` still refers to the shots in `vp`; assigning the
    // answer to `vp` ends that.
    const int64_t fixed = restore_tags(polished, current);
    // Keys of the current shots that the answer lacks stay.
    for (size_t i = 0; i < polished.size(); ++i)
      if (polished[i].is_object() && current[i].is_object())
        for (const auto& [k, v] : current[i].items())
          if (!polished[i].contains(k)) polished[i][k] = v;
    // Taken before the move, since `polished` refers into `answer`.
    const size_t count = polished.size();
    vp = std::move(answer);
    std::string msg = "✅ H3润色完成（" + std::to_string(count) + "个镜头）";
    if (fixed > 0) msg += "，二次对账修正" + std::to_string(fixed) + "处[zh]标签（LLM偷改已强制还原）";
    status(ctx, msg);
    return true;
  } catch (const std::exception& e) {
    const std::string err = error_text(e);
    print("H3润色失败（保留确定性注入版本）: " + err);
    status(ctx, "⚠️ H3润色异常: " + err + "，保留确定性注入版本（不影响流程）");
    return false;
  }
}

Json parse_text(const Call& call, const std::string& text, bool& tag_road) {
  const BuildContext& ctx = call.ctx;
  tag_road = false;
  // The first character picks the road, so `text` must arrive stripped of leading white space.
  if (utf8::starts_with(text, "{") || utf8::starts_with(text, "[")) {
    status(ctx, "✅ JSON格式提示词总纲，直接解析（完整保留字段）");
    return robust_json_parse(text);
  }
  try {
    // An error here is not final: the text gets a second chance as JSON, and only a failure of
    // that reaches the caller. `tag_road` then stays false, so no twins are formed.
    Json parsed = parse_prompt_overview(text, ctx.on_status, true, ctx.pid,
                                        TagModelFallback{&ctx.llm});
    status(ctx, "✅ 标签格式提示词总纲解析成功（tag_parser）");
    tag_road = true;
    return parsed;
  } catch (const std::exception& e) {
    status(ctx, "⚠️ tag_parser 解析失败: " + error_text(e) + "，回退到 robust_json_parse...");
  }
  return robust_json_parse(text);
}

// Moves the value out and leaves the key behind with a moved-from value, so each key can be taken
// only once. A stored null comes back as null, not as `def`.
Json take(Json& parsed, const char* key, Json def) {
  if (!parsed.contains(key)) return def;
  return std::move(parsed[key]);
}

}  // namespace

// The order of the steps matters. Missing prompts are filled before the timeline split, the split
// comes before the dialogue pass so that each sub-shot is handled by itself, and the colour step
// runs last, on whichever version was kept.
Json build_overview_from_document(const Call& call, const Json& document) {
  const BuildContext& ctx = call.ctx;
  status(ctx, "📋 检测到自定义提示词总纲资产，跳过LLM生成直接使用...");
  const std::string text = utf8::strip(text_content(document));
  bool tag_road = false;
  Json parsed = parse_text(call, text, tag_road);
  if (!parsed.is_object()) throw TypeError("提示词总纲解析结果不是对象");

  Json cr = value_or(parsed, "continuity_rules", nullptr);
  Json as = value_or(parsed, "asset_summary", nullptr);
  // Both are taken only as non-empty maps; the parts are read before the repairs read them.
  parsed.erase("continuity_rules");
  require_kinds("prompt_overview", parsed);
  Json chars = take(parsed, "characters", Json::array());
  Json scenes = take(parsed, "scenes", Json::array());
  Json sb = take(parsed, "storyboard", Json::object());
  Json vp = take(parsed, "video_prompts", Json::object());

  // The tag parser gives each shot as equal copies in both lists: twins until the polish.
  Twins twins;
  // Pairing goes by index, so it needs equal lists as well as the tag road. Lists that differ
  // anywhere are treated as independent, and changes to one do not reach the other.
  const bool twinned = tag_road && is_shot_list(sb) && is_shot_list(vp) &&
                       sb["shots"].size() == vp["shots"].size() && sb["shots"] == vp["shots"];
  if (twinned)
    for (size_t i = 0; i < vp["shots"].size(); ++i)
      if (vp["shots"][i].is_object()) twins.pair(vp["shots"][i], sb["shots"][i]);

  complete_shots(ctx, vp, sb, twins);
  save_continuity(call, cr, as);

  int64_t n_sb = 0;
  if (sb.is_object()) n_sb = length_of(value_or(sb, "shots", Json::array()), "storyboard.shots");
  status(ctx, "✅ 已加载自定义提示词总纲（" + std::to_string(list_size(chars)) + "人物，" +
                  std::to_string(list_size(scenes)) + "场景，" + std::to_string(n_sb) + "镜头）");

  bool polished = false;
  if (is_shot_list(vp) && !vp["shots"].empty()) {
    print("V6.3台词根治：timeline拆分（对白处理前）");
    // The index travels inside the shot because the split can change the number of shots, after
    // which positions no longer match the storyboard.
    if (twinned)
      for (size_t i = 0; i < vp["shots"].size(); ++i)
        if (vp["shots"][i].is_object()) vp["shots"][i][TWIN_MARK] = i;
    // The pairs made for the old list are dropped, since the split hands back a list of its own;
    // surviving pairs are formed again below.
    twins = Twins();
    vp = parse_timeline_segments(std::move(vp), sb);
    if (twinned && is_shot_list(vp))
      for (Json& shot : vp["shots"]) {
        if (!shot.is_object() || !shot.contains(TWIN_MARK)) continue;
        const size_t i = shot[TWIN_MARK].get<size_t>();
        // Erased before the pairing decision, so that the mark reaches neither the prompts nor the
        // result.
        shot.erase(TWIN_MARK);
        // A sub-shot gets no twin: it covers only part of its parent, and writing its prompt
        // through would overwrite the whole storyboard shot with one piece.
        if (!shot.contains("parent_shot_id") && i < sb["shots"].size() && sb["shots"][i].is_object())
          twins.pair(shot, sb["shots"][i]);
      }
    print("V6.3台词根治：拆分后共" + std::to_string(shot_count(vp)) + "个镜头（含timeline子镜头）");

    DialogueCounters counters;
    for (Json& shot : vp["shots"]) document_dialogue_pass(shot, counters, &twins);
    const std::string report = dialogue_pass_report(counters);
    if (!report.empty()) status(ctx, report);

    // Only injection leads to the polish call. With 4 tags reconciled and 0 shots injected, no
    // model is asked.
    if (counters.injected > 0) {
      status(ctx, "🔄 正在润色注入后的口型时序描述（<d>[Chinese]台词内容不动）...");
      polished = polish(call, vp, sb, chars, scenes);
    }
  }

  // After a successful polish `vp` holds the answer's shots, which were never paired, so the twins
  // must not be used and the storyboard keeps its text.
  enforce_color_consistency(vp, polished ? nullptr : &twins);

  Json result = Json::object();
  result["characters"] = std::move(chars);
  result["scenes"] = std::move(scenes);
  result["storyboard"] = std::move(sb);
  result["video_prompts"] = std::move(vp);
  // Added whether or not the meta took the rules, so the record reflects the document even when
  // the project had rules before.
  if (cr.is_object() && !cr.empty()) result["continuity_rules"] = cr;
  if (as.is_object() && !as.empty()) result["asset_summary"] = as;
  return result;
}

}  // namespace orvane::stages::attempt
