// The single text stages outside the main chain: characters and scenes, storyboard and
// video prompts (each taking the user's prompt-overview document when it holds that part,
// else asking the model), and the per-shot video-prompt enhancer.
#include <string>

#include "base/errors.h"
#include "base/utf8.h"
#include "core/shot_id.h"
#include "stages/attempt/attempt_detail.h"
#include "stages/attempt/video_prompt_text.h"
#include "stages/parse/json_repair.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/validation/stage_validation.h"

namespace orvane::stages::attempt {

namespace {

std::string num(int64_t n) { return std::to_string(n); }

// Entries of a list; anything else counts 0.
int64_t list_size(const Json& v) { return v.is_array() ? static_cast<int64_t>(v.size()) : 0; }

// The shots of a document part: counted only when the part is a record.
int64_t part_shot_count(const Json& part) {
  // The count only feeds the log line, so a part that is a list or text gives 0 here without an
  // error; part_has_shots is the check that refuses it.
  return part.is_object() ? length_of(value_or(part, "shots", Json::array()), "shots") : 0;
}

// A non-empty document part must be a record before its shots are read.
bool part_has_shots(const Json& part, const char* what) {
  // An empty part gives false and the caller moves on to the model. A non-empty part of another
  // type throws instead, and the caller's catch turns that into the same fallback with the reason
  // logged.
  if (!truthy(part)) return false;
  if (!part.is_object())
    throw TypeError(std::string(what) + " 不是JSON对象（" + part.type_name() + "）");
  return truthy(jget(part, "shots"));
}

// The repair never fails the stage; the record stays as far as it got.
void repair_storyboard(const BuildContext& ctx, Json& storyboard, const char* done,
                       const char* failed) {
  // Exceptions stop here because build_storyboard calls this inside its own try: one that got out
  // would discard a storyboard already accepted from the document and ask the model for a new one.
  try {
    const int64_t fixed = auto_fix_storyboard(storyboard, ctx.up, ctx.llm);
    log_info("storyboard", done + num(fixed) + "处");
  } catch (const std::exception& e) {
    log_error("storyboard", failed + error_text(e), e);
    print(failed + error_text(e));
  }
}

}  // namespace

// Tries the document first and returns early on a hit. Whatever throws between parsing and the
// shape check is caught and leads to the model call at the end, whose own errors go to the caller.
Json build_characters(const Call& call) {
  const BuildContext& ctx = call.ctx;
  const char* st = "characters";
  log_info(st, "开始人物/场景生成，双模式检测...");
  // Fetched outside the try, so an exception from the lookup itself ends the stage instead of
  // switching to the model.
  const Json asset = overview_document(ctx, st);
  if (truthy(asset)) {
    try {
      const Json doc = parse_document(asset);
      Json chars = value_or(doc, "characters", Json::array());
      Json scenes = value_or(doc, "scenes", Json::array());
      log_info(st, "总纲解析完成: " + num(list_size(chars)) + "人物, " + num(list_size(scenes)) +
                       "场景");
      // Both lists are needed. A document with 3 characters and 0 scenes is logged as such and
      // then dropped as a whole, and the model writes characters and scenes together, so the two
      // come from one source.
      if (truthy(chars) && truthy(scenes)) {
        // A document part of the wrong shape is not used: the model writes the stage instead.
        Json found{{"characters", std::move(chars)},
                   {"scenes", std::move(scenes)},
                   {"continuity_rules", value_or(doc, "continuity_rules", Json::object())}};
        // Runs before the status message, so a document part that fails the check is not first
        // announced as used.
        require_shape(st, found);
        status(ctx, "📋 检测到提示词总纲，直接使用人物/场景设定...");
        log_info(st, "✅ 双模式命中：使用总纲人物/场景，跳过LLM");
        return found;
      }
      log_warning(st, "总纲中人物或场景为空，回退到LLM生成");
    } catch (const std::exception& e) {
      log_warning(st, "提示词总纲解析失败: " + error_text(e) + "，使用LLM生成...");
      status(ctx, "⚠️ 提示词总纲解析失败: " + error_text(e) + "，使用LLM生成...");
    }
  }

  log_info(st, "双模式未命中，使用本地8B简化prompt生成");
  status(ctx, "📝 使用本地8B简化模式生成人物与场景...");
  const Json& outline = up_entry(ctx, "outline");
  const Json& script = up_entry(ctx, "script");
  const PromptPair p = local_characters_scenes_prompt(ctx.meta(), outline, script, call.tpl);
  // call.extra, like call.tpl, reaches only the model path; a stage answered from the document
  // takes no notice of either.
  return robust_json_parse(ask(ctx, p.user + call.extra, p.system, 4096, 0.7));
}

// Two sources, one ending: the storyboard from the document or from the model's reply passes
// require_kinds, is repaired in place and is returned even if the repair stopped halfway.
Json build_storyboard(const Call& call) {
  const BuildContext& ctx = call.ctx;
  const char* st = "storyboard";
  log_info(st, "开始分镜生成，双模式检测...");
  const Json asset = overview_document(ctx, st);
  if (truthy(asset)) {
    try {
      const Json doc = parse_document(asset);
      Json sb = value_or(doc, "storyboard", Json::object());
      log_info(st, "总纲分镜解析完成: " + num(part_shot_count(sb)) + "个镜头");
      if (part_has_shots(sb, "总纲分镜")) {
        // Must come before the repair, which reads the fields this checks. A throw here lands in
        // the catch below, so a malformed document storyboard costs a model call, not the stage.
        require_kinds(st, sb);
        status(ctx, "📋 检测到提示词总纲，直接使用分镜表...");
        log_info(st, "✅ 双模式命中：使用总分镜，调用_auto_fix补全字段");
        repair_storyboard(ctx, sb, "总纲分镜自动补全完成，修复",
                          "总纲分镜自动补全异常（不影响返回）: ");
        return sb;
      }
      log_warning(st, "总纲中分镜为空或无shots，回退到LLM生成");
    } catch (const std::exception& e) {
      log_warning(st, "提示词总纲分镜解析失败: " + error_text(e) + "，使用LLM生成...");
      status(ctx,
             "⚠️ 提示词总纲分镜解析失败: " + error_text(e) + "，使用LLM生成...");
    }
  }

  log_info(st, "双模式未命中，使用本地8B简化prompt生成");
  status(ctx, "🎬 使用本地8B简化模式生成分镜表...");
  const Json& script = up_entry(ctx, "script");
  const Json& characters = up_entry(ctx, "characters");
  const Json& scenes = up_entry(ctx, "scenes");
  // Without a target_total_sec in the project's meta data the prompt asks for 300 seconds.
  const Json target = value_or(ctx.meta(), "target_total_sec", 300);
  const PromptPair p =
      local_storyboard_prompt(ctx.meta(), script, characters, scenes, target, call.tpl);
  const std::string reply = ask(ctx, p.user + call.extra, p.system, 8192, 0.7);
  log_info(st,
           "LLM返回完成，长度" + num(static_cast<int64_t>(utf8::length(reply))) + "，开始解析JSON");
  // Unlike the document branch, nothing here is caught: a reply that cannot be parsed or has the
  // wrong kinds fails the stage, as there is no further source to fall back on.
  Json result = unwrap_storyboard(robust_json_parse(reply));
  require_kinds(st, result);  // before the repair reads it
  log_info(st, "JSON解析完成，共" + num(shot_count(result)) + "个镜头，开始自动补全");
  repair_storyboard(ctx, result, "LLM分镜自动补全完成，修复",
                    "单阶段分镜自动补全异常（不影响返回）: ");
  return result;
}

// Same document-then-model order as the storyboard, but with no repair step: prompts taken from
// the document are returned as they were parsed once require_shape accepts them.
Json build_video_prompts(const Call& call) {
  const BuildContext& ctx = call.ctx;
  const char* st = "video_prompts";
  log_info(st, "开始视频提示词生成，双模式检测...");
  const Json asset = overview_document(ctx, st);
  if (truthy(asset)) {
    try {
      const Json doc = parse_document(asset);
      Json vp = value_or(doc, "video_prompts", Json::object());
      log_info(st, "总纲视频提示词解析完成: " + num(part_shot_count(vp)) + "个镜头");
      if (part_has_shots(vp, "总纲视频提示词")) {
        require_shape(st, vp);
        status(ctx, "📋 检测到提示词总纲，直接使用视频提示词...");
        log_info(st, "✅ 双模式命中：使用总纲视频提示词，跳过LLM");
        return vp;
      }
      log_warning(st, "总纲中视频提示词为空或无shots，回退到LLM生成");
    } catch (const std::exception& e) {
      log_warning(st, "提示词总纲视频提示词解析失败: " + error_text(e) + "，使用LLM生成...");
      status(ctx, "⚠️ 提示词总纲视频提示词解析失败: " + error_text(e) +
                      "，使用LLM生成...");
    }
  }

  // One engine for the stage: reference images when the project has characters. An absent
  // entry counts as no characters; a present one must be a record.
  Json char_list = Json::array();
  if (ctx.up.is_object() && ctx.up.contains("characters")) {
    const Json& entry = ctx.up["characters"];
    // Thrown outside the try above, so a malformed characters entry ends the stage and does not
    // count as "no characters", which would quietly pick the other engine.
    if (!entry.is_object())
      throw TypeError(std::string("人物数据不是JSON对象（") + entry.type_name() +
                      "），无法读取人物列表");
    char_list = value_or(entry, "characters", Json::array());
  }
  // One listed character is enough for h3_ref2va; a missing entry or an empty list gives h3_i2v.
  // The choice goes into the prompt once and covers all the shots.
  const std::string engine = truthy(char_list) ? "h3_ref2va" : "h3_i2v";
  log_info(st, "双模式未命中，使用本地8B简化prompt生成，engine=" + engine);
  status(ctx, "🎨 使用本地8B简化模式生成视频提示词...");

  const PromptPair p =
      local_video_prompts_prompt(ctx.meta(), jget(ctx.up, "storyboard"), jget(ctx.up, "characters"),
                                 jget(ctx.up, "scenes"), Json(VIDEO_FPS), engine, call.tpl);
  const std::string reply = ask(ctx, p.user + call.extra, p.system, 8192, 0.7);
  log_info(st, "LLM返回完成，长度" + num(static_cast<int64_t>(utf8::length(reply))));
  Json result = unwrap_video_prompts(robust_json_parse(reply));
  log_info(st, "JSON解析完成，共" + num(shot_count(result)) + "个镜头");
  return result;
}

namespace {

// A copy of the shot with the enhancer's six sections and the prompt composed from them.
Json enhanced_shot(const Json& shot, const Json& reply) {
  // Starts from a full copy, so fields the enhancer does not know, such as the shot id and
  // duration, survive; the caller's shot stays unchanged.
  Json out = shot;
  out["video_prompt"] = compose_h3_six_sections(reply);
  out["enhanced"] = true;
  // Keeps the sections as the model gave them, while video_prompt holds the trimmed text composed
  // from them, where empty sections are left out.
  out["h3_six_sections"] = Json{
      {"subject_definitions", value_or(reply, "subject_definitions", Json::object())},
      {"summary", value_or(reply, "summary", "")},
      {"retention_analysis", value_or(reply, "retention_analysis", Json::array())},
      {"detailed_description", value_or(reply, "detailed_description", "")},
      {"overall_soundscape", value_or(reply, "overall_soundscape", "")},
      {"non_diegetic_music", value_or(reply, "non_diegetic_music", "")},
  };
  // Only a non-empty section replaces the shot's own field: a reply without music leaves the
  // non_diegetic_music the shot already had.
  for (const char* key : {"overall_soundscape", "non_diegetic_music"})
    if (truthy(jget(reply, key))) out[key] = reply[key];
  return out;
}

}  // namespace

// Returns the shots in their old order and number, each one enhanced or as it came. A failed model
// call costs only that shot its enhancement, but malformed input, such as shots that are not a
// list, throws and ends the stage.
Json build_h3_enhancer(const Call& call) {
  const BuildContext& ctx = call.ctx;
  if (!ctx.h3_enhancer_enabled) {
    status(ctx, "⚡ H3增强器已关闭（H3_ENHANCER_ENABLED=False），跳过...");
    // With the enhancer off the result has no "shots" key at all, which differs from the empty
    // list returned when it ran on nothing.
    return Json::object();
  }
  status(ctx, "✨ H3 Prompt 增强器启动，批量精炼视频提示词...");

  const Json& vp_entry = jget(ctx.up, "video_prompts");
  // Missing or empty prompts become an empty record, so the loop does not run and the result is an
  // empty shot list.
  const Json vp = truthy(vp_entry) ? vp_entry : Json::object();
  const Json shots = vp.is_object() ? value_or(vp, "shots", Json::array()) : Json::array();
  if (!shots.is_array())
    throw TypeError(std::string("视频提示词 shots 不是列表（") + shots.type_name() + "）");
  const Json& chars_entry = jget(ctx.up, "characters");
  const Json characters = truthy(chars_entry) ? chars_entry : Json::object();
  const size_t n = shots.size();

  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) {
    const Json& shot = shots[i];
    if (!shot.is_object())
      throw TypeError("第" + std::to_string(i + 1) + "个视频提示词镜头不是JSON对象");
    // The fallback label counts from 0 while the progress counter beside it counts from 1: the
    // first of three shots without an id shows as "[1/3]" and "shot_0".
    const std::string label =
        shot.contains("shot_id") ? as_text(shot["shot_id"]) : "shot_" + std::to_string(i);
    const Json prompt = value_or(shot, "video_prompt", "");
    // Nothing to refine, so the shot is passed on without a model call and without the "enhanced"
    // flag.
    if (!truthy(prompt)) {
      out.push_back(shot);
      continue;
    }
    const Json duration = value_or(shot, "duration_sec", DEFAULT_CLIP_SECONDS);
    const Json engine = value_or(shot, "h3_engine", "h3_i2v");
    const Json dialogue = value_or(shot, "dialogue_in_video", Json::array());
    const Json refs = value_or(shot, "picture_refs", "");
    status(ctx,
           "✨ [" + std::to_string(i + 1) + "/" + std::to_string(n) + "] 增强 " + label + "...");
    try {
      const PromptPair p = h3_prompt_enhancer_prompt(as_text(prompt), characters, duration,
                                                     as_text(engine), dialogue, refs, call.tpl);
      const Json reply = robust_json_parse(ask(ctx, p.user, p.system, 4096, 0.7));
      // detailed_description carries the body of the composed prompt. A reply without it would
      // replace a working prompt with side sections only, so the original shot is kept.
      if (reply.is_object() && truthy(jget(reply, "detailed_description")))
        out.push_back(enhanced_shot(shot, reply));
      else
        out.push_back(shot);
    } catch (const std::exception& e) {
      print("h3_enhancer 增强 " + label + " 失败（保留原 prompt）: " + error_text(e));
      out.push_back(shot);
    }
  }
  // The tally has to be taken before the next statement moves the list away; it is skipped when
  // nobody listens for status.
  if (ctx.on_status) status(ctx, h3_enhanced_status(n_enhanced(out), n));
  // This flag belongs to the whole stage and is set even if no shot was improved; the flag on each
  // shot tells which ones were.
  return Json{{"shots", std::move(out)}, {"enhanced", true}};
}

}  // namespace orvane::stages::attempt
