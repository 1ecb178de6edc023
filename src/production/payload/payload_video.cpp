// The first steps of a clip build: engine and shot elements, length and size, the
// reference images of the reference-driven engine, the character-reference block and the
// engine record.
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "core/project_store.h"
#include "core/shot_id.h"
#include "engine/workflow_params.h"
#include "engine/workflow_selector.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "production/payload/payload_builder.h"
#include "production/payload/payload_detail.h"

namespace orvane::production {

using namespace payload_detail;

namespace {

// Applies to both ways of collecting references in reference_images. The two truncation log
// messages contain the number 9 as text and must be changed along with it.
constexpr size_t kMaxReferences = 9;

// Python's floor division by 32, times 32.
int64_t floor_to_32(int64_t v) {
  // C++ division cuts towards zero, so a negative value with a remainder needs one step down: -33
  // gives -1, then -2, and the result is -64. For positive sizes, 750 becomes 736.
  int64_t q = v / 32;
  if (v % 32 != 0 && v < 0) --q;
  return q * 32;
}

bool holds(const Json& list, const Json& value) { return std::find(list.begin(), list.end(), value) != list.end(); }

// The name of a mention: the text after its first "@" up to the next "@".
std::string mention_name(const std::string& mention) {
  // Text without a leading "@" is returned unchanged. "@hero@2" gives "hero", and a lone "@" gives
  // an empty name.
  if (mention.empty() || mention[0] != '@') return mention;
  const size_t next = mention.find('@', 1);
  return mention.substr(1, next == std::string::npos ? std::string::npos : next - 1);
}

}  // namespace

// Fills the context that the later steps read. The engine comes from the workflow parameters, is
// overridden for a continued clip, and is left to the selector if still unset. The elements must
// be settled before that, because the selector is told whether the shot has characters.
void PayloadBuilder::video_engine_and_elements(BuildContext& ctx) {
  const Json& asset_extra = jget(ctx.asset, "extra");
  ctx.engine = get_or(ctx.wf_params, "engine", nullptr);
  ctx.dur = get_or(asset_extra, "duration_sec", DEFAULT_CLIP_SECONDS);
  // Anything but a non-empty object is replaced by an empty one, so the lookups below have an
  // object to work on.
  ctx.extra = truthy(asset_extra) && asset_extra.is_object() ? asset_extra : Json::object();
  const Json& extra = ctx.extra;
  ctx.cont_mode = get_or(extra, "continuation_mode", "anchor");
  ctx.is_continuation = ctx.cont_mode == "continue_tail";
  const Json& elements = jget(extra, "elements");
  ctx.elements = truthy(elements) ? elements : Json::object();
  ctx.parent_shot_id = get_or(extra, "parent_shot_id", nullptr);
  ctx.is_timeline_segment = truthy(get_or(extra, "is_timeline_segment", false));

  // Elements from the confirmed storyboard when the asset names no character.
  if (!truthy(jget(ctx.elements, "character_names")) && truthy(jget(extra, "shot_id"))) {
    // The storyboard lookup is a fallback: an exception is logged and the build goes on with the
    // elements it already had.
    try {
      Json storyboard = store_.load_stage(ctx.pid, "storyboard");
      if (!truthy(storyboard)) storyboard = Json::object();
      // A timeline segment is looked up under its parent's id when it has one, as it takes its
      // elements from the parent shot.
      const Json target = ctx.is_timeline_segment && truthy(ctx.parent_shot_id) ? ctx.parent_shot_id : extra["shot_id"];
      const Json* shot = nullptr;
      const Json& shots = jget(storyboard, "shots");
      if (shots.is_array())
        for (const Json& s : shots)
          if (s.is_object() && s.contains("shot_id") && s["shot_id"] == target) {
            // Points into `storyboard`, so it must not be used after that variable ends with the
            // try block. The first shot with the wanted id wins.
            shot = &s;
            break;
          }
      if (shot) {
        Json characters = store_.load_stage(ctx.pid, "characters");
        Json scenes = store_.load_stage(ctx.pid, "scenes");
        // A stage that is missing or empty becomes an empty list, so the shot can still be
        // examined without it.
        const Json char_list = get_or(truthy(characters) ? characters : Json::object(), "characters", Json::array());
        const Json scene_list = get_or(truthy(scenes) ? scenes : Json::object(), "scenes", Json::array());
        ctx.elements = ElementResolver::identify_elements(*shot, char_list, scene_list);
        vlog(ctx, "V6.3 elements兜底: 从storyboard获取镜头" + shown(target) +
                      "的elements (is_timeline=" + shown(ctx.is_timeline_segment) + ")");
      } else if (ctx.is_timeline_segment) {
        vlog(ctx, "V6.3 elements兜底警告: timeline子镜头父镜头" + shown(ctx.parent_shot_id) + "也未在storyboard找到");
      }
    } catch (const std::exception& e) {
      log_line(std::string("[pipeline] cut模式has_characters检测: shot_id兜底失败: ") + e.what());
      vlog(ctx, std::string("elements兜底异常: ") + e.what());
    }
  }

  // Either names or tags are enough. Later steps can therefore see has_characters true with an
  // empty name list.
  ctx.has_characters = truthy(jget(ctx.elements, "character_names")) || truthy(jget(ctx.elements, "element_tags"));

  if (ctx.is_continuation) {
    // Placed after the elements and before the selector: the forced value replaces an engine from
    // the parameters and also keeps the selector from being asked.
    ctx.engine = "h3_i2v";
    log_line("[pipeline] V6.1续接模式: " + shown(get_or(ctx.asset, "owner_ref", nullptr)) +
             " continuation_mode=continue_tail → 强制 engine=h3_i2v");
    vlog(ctx, "V6.1续接模式: 强制engine=h3_i2v, cont_mode=" + shown(ctx.cont_mode));
  }
  if (!truthy(ctx.engine)) {
    // If the selector finds no entry, the engine stays unset and the build continues.
    const engine::WorkflowSelection chosen = selector_.select(
        "storyboard_video", Json{{"duration_sec", ctx.dur}, {"has_characters", ctx.has_characters}});
    if (truthy(chosen.entry)) ctx.engine = get_or(chosen.entry, "engine", nullptr);
  }

  vlog(ctx, "STORYBOARD_VIDEO: engine=" + shown(ctx.engine) + " dur=" + shown(ctx.dur) +
                " has_characters=" + shown(ctx.has_characters) + " shot_id=" + shown(get_or(extra, "shot_id", nullptr)) +
                " char_names=" + shown(get_or(ctx.elements, "character_names", nullptr)) +
                " scene_id=" + shown(get_or(ctx.elements, "scene_id", nullptr)));
}

void PayloadBuilder::video_length_and_size(BuildContext& ctx) {
  Json& payload = ctx.payload;
  const Json& params = ctx.params;
  if (is_h3_engine(ctx.engine)) {
    const Json manual = get_or(params, "h3_duration_sec", 0);
    // A manual duration above zero decides the clip length, while duration_sec below still records
    // the duration of the shot. Zero, the default, means no override.
    const Json effective = truthy(manual) && comparable(manual, ">") > 0 ? manual : ctx.dur;
    payload["h3_length"] = engine::duration_to_length(effective);
    payload["h3_steps"] = get_or(params, "h3_steps", 20);
    payload["duration_sec"] = ctx.dur;
    const Json seed = get_or(params, "h3_seed", -1);
    // A negative seed, including the default of -1, leaves the key out of the payload.
    if (comparable(seed, ">=") >= 0) payload["h3_seed"] = seed;
    const int64_t width = py::to_int(get_or(params, "width", 736));
    const int64_t height = py::to_int(get_or(params, "height", 416));
    // This branch needs sizes in steps of 32. Rounding goes down, so the result never exceeds the
    // requested size; the defaults 736 and 416 are already multiples.
    payload["width"] = floor_to_32(width);
    payload["height"] = floor_to_32(height);
  } else {
    // One frame is added to duration times frame rate, so 5 seconds at 24 frames per second give
    // 121. A fraction is cut off when the value is stored.
    const double frames = comparable(ctx.dur, "*") * options_.video_fps + 1;
    payload["length"] = static_cast<int64_t>(std::trunc(frames));
    payload["duration_sec"] = ctx.dur;
    payload["width"] = get_or(params, "width", 848);
    payload["height"] = get_or(params, "height", 480);
  }
}

// Collects the images for h3_ref2va when the shot has characters; otherwise it leaves the payload
// alone. Mentions in the prompt take priority, and the resolver's assets for the shot are used if
// the mentions yield no character image. Run it after the engine is settled and the prompt is
// stored in the payload.
void PayloadBuilder::reference_images(BuildContext& ctx) {
  if (!(ctx.has_characters && ctx.engine == "h3_ref2va")) {
    if (!ctx.has_characters) log_line("[pipeline] cut模式空镜转场→h3_i2v: 无角色（selector已选i2v工作流）");
    return;
  }
  Json& payload = ctx.payload;
  const Json prompt = get_or(payload, "positive_prompt", "");
  const Json found = resolver_.resolve_at_mentions(ctx.pid, prompt, library_);

  if (truthy(jget(found, "has_at_refs")) && truthy(jget(found, "character_paths"))) {
    Json refs = get_or(found, "reference_images", Json::array());
    const Json chars = get_or(found, "character_paths", Json::array());
    const Json& scene_id = jget(ctx.elements, "scene_id");
    // No more references than characters suggests that no scene image is among them, so the
    // confirmed one is added unless its path is already in the list.
    if (refs.size() <= chars.size() && truthy(scene_id)) {
      const auto scene = library_.confirmed_asset_for(ctx.pid, KIND_SCENE_IMAGE, text_of(scene_id));
      if (scene && truthy(jget(*scene, "media_path")) && !holds(refs, (*scene)["media_path"])) {
        // Inserted at the front because truncation cuts from the end; the scene image therefore
        // survives the limit.
        refs.insert(refs.begin(), (*scene)["media_path"]);
        log_line("[pipeline] @引用模式自动补充场景图: " + text_of((*scene)["media_path"]));
      }
    }
    if (refs.size() > kMaxReferences) {
      log_line("[pipeline] @引用模式参考图截断: " + std::to_string(refs.size()) + "→9张");
      refs.erase(refs.begin() + kMaxReferences, refs.end());
    }
    // Runs after the truncation, so images that were cut off are not looked at.
    for (const Json& r : refs) usable_image_path(ctx, text_of(r));
    payload["reference_images"] = refs;
    payload["_at_subject_map"] = get_or(found, "subject_map", Json::object());
    payload["_at_character_order"] = get_or(found, "character_order", Json::array());
    const Json order = get_or(found, "character_order", Json::array());
    Json names = Json::object();
    // Path and mention are paired by position, and the loop stops at the shorter of the two lists.
    for (size_t i = 0; i < chars.size() && i < order.size(); ++i)
      names[text_of(chars[i])] = mention_name(text_of(order[i]));
    payload["_ref_name_map"] = names;
    ctx.scene_refs.clear();
    size_t character_count = 0;
    // A reference that is not a character path counts as a scene reference. The counting uses the
    // truncated list, so the logged numbers match what is sent.
    for (const Json& r : refs) {
      if (holds(chars, r))
        ++character_count;
      else
        ctx.scene_refs.push_back(text_of(r));
    }
    log_line("[pipeline] @引用模式: 引用=" + shown(get_or(found, "at_order", Json::array())) +
             ", 参考图数=" + std::to_string(refs.size()) + "(角色" + std::to_string(character_count) + "+场景" +
             std::to_string(refs.size() - character_count) + ")");
    return;
  }

  const Json resolved = resolver_.resolve_assets(ctx.pid, ctx.elements, library_);
  Json refs = get_or(resolved, "reference_images", Json::array());
  // A value of another type is treated as no references, which leads to the early return below.
  if (!refs.is_array()) refs = Json::array();
  const Json& scene = jget(resolved, "scene");
  const Json scene_path = truthy(scene) ? get_or(scene, "media_path", nullptr) : Json(nullptr);
  // What remains after taking out the scene path is treated as character images, in their original
  // order. The name map below pairs them with the characters by index, so both lists must run in
  // the same order.
  Json chars = Json::array();
  for (const Json& r : refs)
    if (scene_path.is_null() || r != scene_path) chars.push_back(r);
  Json names = Json::object();
  const Json& characters = jget(resolved, "characters");
  if (characters.is_array())
    for (size_t i = 0; i < characters.size() && i < chars.size(); ++i)
      names[text_of(chars[i])] = get_or(characters[i], "owner_ref", "");
  payload["_ref_name_map"] = names;
  // Leaves reference_images unset but does not stop the build; the engine stays as chosen.
  if (refs.empty()) {
    log_line("[pipeline] cut模式⚠ ref2va无参考图可用（场景图+立绘均缺失）");
    return;
  }
  if (refs.size() > kMaxReferences) {
    log_line("[pipeline] ref2va参考图截断: " + std::to_string(refs.size()) + "→9张");
    refs.erase(refs.begin() + kMaxReferences, refs.end());
  }
  for (const Json& r : refs) usable_image_path(ctx, text_of(r));
  payload["reference_images"] = refs;
  ctx.scene_refs.clear();
  // Tested against the truncated list, so a scene image that was cut off is not recorded as a
  // reference.
  if (!scene_path.is_null() && holds(refs, scene_path)) ctx.scene_refs.push_back(text_of(scene_path));
  if (!chars.empty())
    log_line("[pipeline] cut模式→ref2va: 角色数=" + std::to_string(chars.size()) + ", 参考图数=" +
             std::to_string(refs.size()) + "(场景图+角色立绘), missing=" +
             shown(get_or(resolved, "missing", Json::object())));
  else
    log_line("[pipeline] cut模式→ref2va(仅场景图): 角色立绘缺失，用场景图作参考");
}

// Stops the build when the pipeline check rejects the character references. Shots without
// characters pass straight through, and a shot known by tags alone is checked with an empty name
// list.
void PayloadBuilder::character_reference_block(BuildContext& ctx) {
  if (!ctx.has_characters) return;
  Json names = get_or(ctx.elements, "character_names", Json::array());
  if (!truthy(names)) names = Json::array();
  const auto [block, reason] = pipeline_.check_video_character_refs(ctx.pid, names);
  if (!block) return;
  const std::string owner_display = shown(get_or(ctx.asset, "owner_display", nullptr));
  log_line("[pipeline] ★视频生成阻断 shot=" + owner_display + " engine=" + shown(ctx.engine) + " " + reason);
  vlog(ctx, "★阻断: " + reason);
  // The alert is added before the throw, since nothing after the throw would run and the project
  // would not show why the clip was stopped.
  pipeline_.add_project_alert(
      ctx.pid, "video_blocked", ctx.asset_id, "镜头[" + owner_display + "]视频生成阻断: " + reason, "error");
  throw RuntimeError("角色参考图校验失败: " + reason);
}

// Call it once the engine is final; a later change to ctx.engine would not reach the payload.
void PayloadBuilder::record_engine(BuildContext& ctx) { ctx.payload["storyboard_engine"] = ctx.engine; }

}  // namespace orvane::production
