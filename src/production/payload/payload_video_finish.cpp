// The finishing steps of a clip build after its engine is recorded: feature injection,
// style and duration segments, timeline markers, the enhancer and the translation; then
// the reference fallback and order, the first frame or picture map, and the recorded
// generation parameters.
#include <algorithm>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "production/payload/payload_builder.h"
#include "production/payload/payload_detail.h"
#include "stages/llm/translator.h"
#include "stages/prompts/art_styles.h"

namespace orvane::production {

using namespace payload_detail;

namespace {

// The text from the end of this tag up to the next segment is what style_and_duration_segments
// treats as the style segment's content.
const Regex kStyleTag(Regex::first_use, R"(\[Style\])");
// A new line that opens with a bracket ends the segment before it. The match begins at the
// newline, so text cut at its start leaves that newline with the segment that follows.
const Regex kNextSegment(Regex::first_use, R"(\n\[)");
// The colon may be the ASCII one or the full-width one.
const Regex kDescriptionLabel(Regex::first_use, R"(detailed_description\s*[:：])");
const Regex kShotTag(Regex::first_use, R"(\[Shot\s*\d+\])");
const Regex kDurationTag(Regex::first_use, R"(\[Duration\])");
// Matches a full stop only when nothing but white space follows it, so the point in a number such
// as 2.5 inside the text does not count.
const Regex kFinalStop(Regex::first_use, R"(\.\s*$)");
// The groups are subject number, name and picture number. The gap before "from" may hold neither <
// nor a newline, so one declaration cannot run on into the next tag or line. In "<Subject 1> is
// 小明, from <Picture 2>" the name is 小明 and the picture number 2.
const Regex kDeclaration(Regex::first_use, 
    R"(<Subject\s+(\d+)>\s+is\s+([\u4e00-\u9fa5\w]+)[^<\n]*?from\s+<Picture\s+(\d+)>)");

// Engines whose prompt video_finishing leaves untranslated. The engine name must equal an entry
// exactly, so an engine that is not listed here has its prompt translated.
constexpr std::array<std::string_view, 5> kUntranslated = {"h3_i2v", "h3_t2va", "h3_fl2v", "h3_ref2va",
                                                           "ltx_sealed"};

// The text before the first comma, stripped and lower-cased.
std::string first_term(std::string_view words) {
  // Without a comma, find gives npos and substr keeps the whole text. "Ink Wash, soft light" gives
  // "ink wash".
  return utf8::lower(utf8::strip(words.substr(0, words.find(','))));
}

// Each comma-separated term with "NOT " before it.
std::string as_not_words(std::string_view negative) {
  // Blank terms are dropped, so "blur, , text" becomes "NOT blur, NOT text" with no bare NOT left
  // between.
  std::vector<std::string> terms;
  for (const std::string& t : utf8::split(negative, ",")) {
    const std::string term = utf8::strip(t);
    if (!term.empty()) terms.push_back("NOT " + term);
  }
  return utf8::join(terms, ", ");
}

// A declaration's picture number as digits without leading zeros, for ordering.
std::string number_key(const std::string& digits) {
  // The digits are padded on the left to 20 places, so that sorting the keys as text sorts them as
  // numbers: 2 comes before 10, which plain text order would turn round. The min keeps the
  // unsigned subtraction from going below zero.
  std::string ascii = std::to_string(py::to_int(digits));
  return std::string(20 - std::min<size_t>(20, ascii.size()), '0') + ascii;
}

// An entry is a scene only if it equals a path in ctx.scene_refs character for character, so
// whoever puts a scene image into reference_images must record the same string there. Any other
// entry, even one that is not a string, counts as a character.
bool is_scene_entry(const BuildContext& ctx, const Json& path) {
  return path.is_string() &&
         std::find(ctx.scene_refs.begin(), ctx.scene_refs.end(), path.get_ref<const std::string&>()) !=
             ctx.scene_refs.end();
}

// name_map.get(path, fallback); AttributeError when the map is not a map.
Json name_of(const Json& name_map, const Json& path, const Json& fallback) {
  // character_reference_order makes its calls inside a try block, so this error ends the
  // reordering and not the build.
  if (!name_map.is_object())
    throw AttributeError(std::string("'") + py::type_name(name_map) + "' object has no attribute 'get'");
  const std::string key = text_of(path);
  return name_map.contains(key) ? name_map[key] : fallback;
}

}  // namespace

// The order of the steps matters. The first two edit positive_prompt in place, the enhancer may
// then replace the whole text with its own, and translation comes last so that it works on
// whichever prompt is left.
void PayloadBuilder::video_finishing(BuildContext& ctx) {
  Json& payload = ctx.payload;
  inject_character_features(ctx);
  style_and_duration_segments(ctx);

  // Timeline markers.
  const Json& extra = jget(ctx.asset, "extra");
  // asset_extra is an object from here on, even when the record has no extra or one of another
  // type, so the lookups below need no further test.
  ctx.asset_extra = extra.is_object() ? extra : Json::object();
  const Json& ae = ctx.asset_extra;
  if (truthy(jget(ae, "is_timeline_segment"))) {
    // made_from in the asset queue skips payload keys that begin with an underscore, so these two
    // markers do not count as a change of the asset's inputs.
    payload["_timeline_parent"] = get_or(ae, "parent_shot_id", "");
    payload["_timeline_segment_id"] = get_or(ae, "shot_id", "");
    log_line("[pipeline] V6.3 timeline子镜头: " + shown(jget(ae, "shot_id")) + " (父:" + shown(jget(ae, "parent_shot_id")) +
             ", dur:" + shown(jget(ae, "duration_sec")) + "s)");
  }

  apply_h3_enhancer(ctx);

  // Translation for the engines that do not take Chinese.
  const bool exempt = ctx.engine.is_string() &&
                      std::find(kUntranslated.begin(), kUntranslated.end(),
                                ctx.engine.get_ref<const std::string&>()) != kUntranslated.end();
  // A null or other non-string engine is never exempt, so its prompt is translated too.
  if (!exempt) {
    // A string is translated, an empty value of another type is left as it is, and a non-empty one
    // raises TypeError.
    const Json& pp = required(payload, "positive_prompt");
    if (pp.is_string())
      payload["positive_prompt"] = translator_.translate_zh_to_en(pp.get_ref<const std::string&>());
    else if (truthy(pp))
      throw TypeError(std::string("expected string or bytes-like object, got '") + py::type_name(pp) + "'");
  }
}

// Puts the style words where the prompt's layout expects them: into an existing [Style] segment,
// else before the first shot tag after the detailed_description label, else right after that
// label, else at the very start. The words to avoid are then added in a second part, which reads
// the prompt back from the payload and so sees the first part's edit.
void PayloadBuilder::style_and_duration_segments(BuildContext& ctx) {
  Json& payload = ctx.payload;
  const std::string& art_en = ctx.art_style_en;
  if (art_en.empty() || !is_h3_engine(ctx.engine)) return;
  // This returns from the whole method, so a prompt that already declares its style gets no NOT
  // words either.
  if (video_prompt_has_style_declaration(text_of(get_or(payload, "positive_prompt", "")))) return;
  const std::string tail = "(style=" + ctx.art_style + "): " + ctx.asset_id;

  // Style words.
  std::string p = text_of(get_or(payload, "positive_prompt", ""));
  const std::string w = first_term(art_en);
  // An existing segment is changed only if another segment follows it. When [Style] is the last
  // one, next finds nothing and the prompt stays as it is.
  if (const auto tag = kStyleTag.search(p)) {
    const size_t after = static_cast<size_t>(tag->byte_end());
    const std::string_view t = std::string_view(p).substr(after);
    if (const auto next = kNextSegment.search(t)) {
      const size_t end = static_cast<size_t>(next->byte_start());
      const std::string content(t.substr(0, end));
      // Only the start of the segment is searched, as long as the first style term plus 20
      // characters. For "ink wash" that is 28 characters, so a mention further on does not keep
      // the words from being put in front.
      if (!has(utf8::lower(utf8::head(content, utf8::length(w) + 20)), w)) {
        // t is a view into p. The right side is built in full before p is assigned, so t is still
        // valid while it is read, but it must not be used after this line.
        p = p.substr(0, after) + " " + art_en + "," + content + std::string(t.substr(end));
        payload["positive_prompt"] = p;
        log_line("[pipeline] 视频[Style]段画风关键词已前置" + tail);
      }
    }
  } else if (const auto label = kDescriptionLabel.search(p)) {
    const size_t after = static_cast<size_t>(label->byte_end());
    // The search begins behind the label, so a shot tag before the label is passed over. The start
    // of the match is an offset into the whole of p, not into the part searched.
    if (const auto shot = kShotTag.search(p, after)) {
      const size_t at = static_cast<size_t>(shot->byte_start());
      p = p.substr(0, at) + "[Style] " + art_en + "\n" + p.substr(at);
      log_line("[pipeline] 视频[Style]段已注入" + tail);
    } else {
      p = p.substr(0, after) + "\n[Style] " + art_en + "\n" + p.substr(after);
      log_line("[pipeline] 视频[Style]段已注入到detailed_description段头" + tail);
    }
    payload["positive_prompt"] = p;
  } else {
    // The prompt has neither a style tag nor the label, so the new segment goes in front of
    // everything.
    p = "[Style] " + art_en + "\n" + p;
    payload["positive_prompt"] = p;
    log_line("[pipeline] 视频[Style]段已注入到开头" + tail);
  }

  // The words the style must avoid, behind the [Duration] text.
  const std::string negative = stages::get_art_style_negative(ctx.art_style);
  // A style without words to avoid, or a prompt without a [Duration] tag, ends the method with the
  // style edit already stored.
  if (negative.empty()) return;
  std::string q = text_of(get_or(payload, "positive_prompt", ""));
  const auto duration = kDurationTag.search(q);
  if (!duration) return;
  const size_t after = static_cast<size_t>(duration->byte_end());
  // r runs to the end of the prompt, not just to the next segment, so the words added below land
  // at the end of the whole prompt.
  const std::string_view r = std::string_view(q).substr(after);
  // If the first of the words to avoid already stands within 300 characters after the tag, the
  // list counts as present. This also keeps a second pass from adding it again when it went in
  // that near.
  if (has(utf8::lower(utf8::head(r, 300)), first_term(negative))) return;
  const std::string words = " " + as_not_words(negative) + ".";
  if (const auto stop = kFinalStop.search(r)) {
    // The position just behind the final full stop. If r is " 5s. " the stop starts at 3, so the
    // words go in at offset 4 of r and the white space after the stop is kept behind them.
    const size_t at = after + static_cast<size_t>(stop->byte_start()) + 1;
    q = q.substr(0, at) + words + q.substr(at);
  } else {
    // Without a final full stop, trailing white space goes first so that the words join the last
    // sentence with a single space.
    q = utf8::rstrip(q) + words;
  }
  payload["positive_prompt"] = q;
}

// Replaces the prompt with the one the h3_enhancer stage stored for this shot. Both the stage
// output and the shot's own entry must be marked enhanced; otherwise the current prompt stays.
void PayloadBuilder::apply_h3_enhancer(BuildContext& ctx) {
  if (!options_.h3_enhancer_enabled || !is_h3_engine(ctx.engine)) return;
  // The enhancer is optional: a stage that cannot be loaded or has the wrong shape is logged in
  // the handler below, and the build goes on with the prompt it has. That is why the type errors
  // in here may simply be thrown.
  try {
    const Json out = store_.load_stage(ctx.pid, "h3_enhancer");
    if (!truthy(out)) return;
    if (!out.is_object())
      throw AttributeError(std::string("'") + py::type_name(out) + "' object has no attribute 'get'");
    if (!truthy(jget(out, "enhanced"))) return;
    const Json shots = get_or(out, "shots", Json::array());
    const Json& extra = jget(ctx.asset, "extra");
    const Json shot_id = extra.is_object() ? get_or(extra, "shot_id", "") : Json("");
    // An asset without a shot id cannot be matched, and an empty id must not match entries that
    // lack one too.
    if (!truthy(shot_id)) return;
    if (!shots.is_array() && truthy(shots))
      throw TypeError(std::string("'") + py::type_name(shots) + "' object is not iterable");
    if (!shots.is_array()) return;
    for (const Json& s : shots) {
      if (!s.is_object())
        throw AttributeError(std::string("'") + py::type_name(s) + "' object has no attribute 'get'");
      // The ids are compared as JSON values, so the number 3 does not match the text "3". An entry
      // that is not enhanced is passed over, and a later one with the same id may still be used.
      if (jget(s, "shot_id") != shot_id || !truthy(jget(s, "enhanced"))) continue;
      const Json prompt = get_or(s, "video_prompt", "");
      if (truthy(prompt)) {
        ctx.payload["positive_prompt"] = prompt;
        log_line("[pipeline] H3增强: 使用阶段6.5增强的 prompt (shot=" + shown(shot_id) +
                 ", len=" + std::to_string(utf8::length(text_of(prompt))) + ")");
      }
      // The first enhanced entry for the shot settles it, even when its video_prompt is empty and
      // nothing was replaced.
      break;
    }
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] H3增强读取失败（保留原 prompt）: ") + e.what());
  }
}

// Acts only when the reference_images key is absent; an empty list that is already there is left
// alone. With no scene image to fall back on it throws RuntimeError, which queue_one turns into a
// failed or a waiting asset.
void PayloadBuilder::reference_fallback(BuildContext& ctx) {
  if (ctx.engine != "h3_ref2va" || ctx.payload.contains("reference_images")) return;
  vlog(ctx, "ref2va 兜底: reference_images 未注入，尝试用场景图作 ref_image_0");
  const Json resolved = resolver_.resolve_assets(ctx.pid, ctx.elements, library_);
  const Json& scene = jget(resolved, "scene");
  const Json path = scene.is_object() ? get_or(scene, "media_path", nullptr) : Json(nullptr);
  if (truthy(path)) {
    const std::string scene_path = usable_image_path(ctx, text_of(path));
    ctx.payload["reference_images"] = Json::array({scene_path});
    // scene_refs has to hold the very string put into the payload, or the two steps below would
    // take the image for a character.
    ctx.scene_refs = {scene_path};
    vlog(ctx, "ref2va 兜底成功: scene_path=" + scene_path);
    return;
  }
  vlog(ctx, "❌ 即将 raise: ref2va 无已确认场景图 (owner_ref=" + shown(get_or(ctx.asset, "owner_ref", nullptr)) + ")");
  throw RuntimeError("镜头 " + shown(required(ctx.asset, "owner_ref")) + " 无已确认场景图，无法生视频。请先确认该镜头的场景图。");
}

// Only the character entries move, within the places they hold; scene entries stay.
void PayloadBuilder::character_reference_order(BuildContext& ctx) {
  // Runs before picture_reference_map, which reads the final_char_names left here. The list is
  // emptied first, so each early return without names sends that method to its own fallback.
  Json& payload = ctx.payload;
  ctx.final_char_names = Json::array();
  const Json& refs_in = jget(payload, "reference_images");
  size_t characters = 0;
  if (refs_in.is_array())
    for (const Json& r : refs_in)
      if (!is_scene_entry(ctx, r)) ++characters;
  if (characters < 2) {
    // With fewer than two character images there is nothing to reorder. The name map is only a
    // help for this step and is dropped from the payload here as on the longer path.
    payload.erase("_ref_name_map");
    return;
  }
  try {
    // A copy, because refs_in refers into the payload, whose list is replaced further down.
    const Json refs = refs_in;
    Json name_map = get_or(payload, "_ref_name_map", nullptr);
    payload.erase("_ref_name_map");
    if (!truthy(name_map)) name_map = Json::object();
    const Json& prompt_value = jget(payload, "positive_prompt");
    if (!prompt_value.is_null() && !prompt_value.is_string())
      throw TypeError(std::string("expected string or bytes-like object, got '") + py::type_name(prompt_value) + "'");
    const std::string prompt = text_of(prompt_value);

    std::vector<std::pair<std::string, std::string>> declarations;  // (number key, name)
    // The picture number comes first in each pair, so the sort below puts the names in picture
    // order whatever order the prompt declares them in.
    for (const Match& m : kDeclaration.finditer(prompt)) declarations.emplace_back(number_key(m.group(3)), m.group(2));
    if (declarations.empty()) {
      log_line("[pipeline] V6.4 ⚠ prompt中未解析到<Subject N>from<Picture M>声明，保持原注入顺序（单角色/无声明镜头属正常现象）");
      return;
    }
    std::sort(declarations.begin(), declarations.end());
    Json declared = Json::array();
    for (const auto& d : declarations) declared.push_back(d.second);

    Json portraits = Json::array();
    for (const Json& r : refs)
      if (!is_scene_entry(ctx, r)) portraits.push_back(r);
    Json current = Json::array();
    for (const Json& p : portraits) current.push_back(name_of(name_map, p, ""));
    // head is what the names should be if the order is right already, cut to the number of
    // portraits. With fewer declarations than portraits it is shorter than current, so the
    // reordering below runs.
    Json head = Json::array();
    for (size_t i = 0; i < declared.size() && i < portraits.size(); ++i) head.push_back(declared[i]);
    if (current == head) {
      ctx.final_char_names = current;
      log_line("[pipeline] V6.4 参考图顺序检查通过: " + shown(current));
      return;
    }

    Json ordered = Json::array();
    std::vector<Json> used;
    auto is_used = [&](const Json& p) { return std::find(used.begin(), used.end(), p) != used.end(); };
    // Each declared name takes the first portrait of that name not yet used, so a name declared
    // twice takes two different portraits if there are two. A declared name without a portrait is
    // passed over.
    for (const Json& name : declared)
      for (const Json& p : portraits)
        if (!is_used(p) && name_of(name_map, p, "") == name) {
          ordered.push_back(p);
          used.push_back(p);
          break;
        }
    // Portraits that no declaration names follow in the order they had, so none is lost.
    for (const Json& p : portraits)
      if (!is_used(p)) {
        ordered.push_back(p);
        used.push_back(p);
      }
    // With refs [scene, A, B], where A belongs to 甲 and B to 乙, and picture 2 declared as 乙 and
    // picture 3 as 甲, ordered is [B, A] and placed becomes [scene, B, A].
    Json placed = Json::array();
    size_t k = 0;
    // The test on k matters when the same path is listed twice: ordered holds it once, and so may
    // be shorter than the number of character places.
    for (const Json& r : refs) {
      if (is_scene_entry(ctx, r))
        placed.push_back(r);
      else if (k < ordered.size())
        placed.push_back(ordered[k++]);
    }
    payload["reference_images"] = placed;
    Json names = Json::array();
    for (size_t i = 0; i < ordered.size(); ++i)
      names.push_back(name_of(name_map, ordered[i], "角色" + std::to_string(i + 1)));
    // These names stand in the same order as the character entries just placed, which is what
    // picture_reference_map relies on.
    ctx.final_char_names = names;
    log_line("[pipeline] V6.4 ★参考图顺序对齐(台词错乱修复): 声明顺序=" + shown(declared) + " 重排前顺序=" + shown(current) +
             " → 已按声明顺序重排角色立绘");
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] V6.4 参考图顺序对齐失败(保持原顺序): ") + e.what());
  }
}

// Scene entries are named as such; character entries take the names in their order.
void PayloadBuilder::picture_reference_map(BuildContext& ctx) {
  // Needs the final order of reference_images and the final scene_refs, so it has to run after the
  // fallback and the reordering.
  const Json& refs = jget(ctx.payload, "reference_images");
  if (!truthy(refs)) return;
  // No checked order was recorded, as with a single character or no declarations, so the names are
  // taken in the order of the shot's elements.
  if (ctx.final_char_names.empty()) {
    const Json& names = ctx.elements.is_object() ? jget(ctx.elements, "character_names") : Json();
    ctx.final_char_names = names.is_array() ? names : Json::array();
  }
  Json list = Json::array();
  // i counts every picture and j only the characters. With [scene, B, A] and names [乙, 甲] the list
  // reads "<Picture 1>=场景图", "<Picture 2>=乙立绘", "<Picture 3>=甲立绘".
  size_t j = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    const std::string place = "<Picture " + std::to_string(i + 1) + ">=";
    if (is_scene_entry(ctx, refs[i])) {
      list.push_back(place + "场景图");
      continue;
    }
    ++j;
    const std::string name =
        j - 1 < ctx.final_char_names.size() ? text_of(ctx.final_char_names[j - 1]) : "角色" + std::to_string(j);
    list.push_back(place + name + "立绘");
  }
  ctx.payload["_picture_refs_map"] = list;
  log_line("[pipeline] V6.3 picture_refs映射: " + shown(list));
}

// Chooses the image a clip starts from when it has no reference images. A continuation shot takes
// the tail frame of the first clip it depends on; otherwise, or when there is no such clip, the
// first scene image with a media path serves.
void PayloadBuilder::first_frame(BuildContext& ctx) {
  Json& payload = ctx.payload;
  if (truthy(jget(payload, "reference_images"))) return;
  const std::string owner = shown(get_or(ctx.asset, "owner_ref", nullptr));
  Json depends_on = get_or(ctx.asset, "depends_on", Json::array());
  if (!depends_on.is_array()) depends_on = Json::array();
  std::string path;
  std::string source;

  if (ctx.is_continuation) {
    for (const Json& id : depends_on) {
      const auto dep = library_.get_asset(ctx.pid, text_of(id));
      if (!dep || jget(*dep, "kind") != KIND_STORYBOARD_VIDEO) continue;
      const fs::path tail = tail_frame_path(library_, ctx.pid, text_of(id));
      std::error_code ec;
      // With the error code argument a file system error counts as a missing file instead of
      // throwing. A missing tail frame ends the build here; it does not fall through to the scene
      // image, which would break the chain of shots.
      if (!fs::is_regular_file(tail, ec)) {
        vlog(ctx, "❌ V6.1续接失败: 前序视频" + text_of(id) + "尾帧不存在(" + tail.string() + ")");
        throw RuntimeError("续接镜头 " + owner + " 的前序视频尾帧尚未生成，请等待前序视频完成后重试。");
      }
      path = tail.string();
      source = "前序视频尾帧续接";
      break;
    }
  }
  if (path.empty()) {
    for (const Json& id : depends_on) {
      const auto dep = library_.get_asset(ctx.pid, text_of(id));
      if (!dep || jget(*dep, "kind") != KIND_SCENE_IMAGE || !truthy(jget(*dep, "media_path"))) continue;
      path = text_of((*dep)["media_path"]);
      source = "场景图兜底";
      break;
    }
  }
  if (path.empty()) {
    vlog(ctx, "❌ 即将 raise: i2v 无可用首帧图 (is_continuation=" + shown(ctx.is_continuation) +
                  ", depends_on=" + shown(depends_on) + ", owner_ref=" + owner + ")");
    throw RuntimeError("镜头 " + owner + " 无可用首帧图，无法生视频。请先确认参考图。");
  }
  usable_image_path(ctx, path);
  payload["image_path"] = path;
  log_line("[pipeline] " + owner + " i2v首帧(" + source + "): " + path);
  vlog(ctx, "i2v首帧注入成功: source=" + source + " path=" + path);
}

// Stores in the asset record what the clip is made with. It reads h3_length and the prompt from
// the payload, so it belongs after the steps that set them.
void PayloadBuilder::record_video_params(BuildContext& ctx) {
  Json& payload = ctx.payload;
  const bool h3 = is_h3_engine(ctx.engine);
  Json gen_params = Json::object();
  if (h3) {
    gen_params["duration_sec"] = ctx.dur;
    gen_params["h3_length"] = get_or(payload, "h3_length", nullptr);
    // The defaults are recorded when the project sets nothing: 25 steps and a seed of -1. On the
    // other branch a missing setting is recorded as null.
    gen_params["h3_steps"] = get_or(ctx.params, "h3_steps", 25);
    gen_params["h3_seed"] = get_or(ctx.params, "h3_seed", -1);
    gen_params["engine"] = ctx.engine;
  } else {
    for (const char* key : {"width", "height", "cfg", "steps", "sampler_name", "scheduler", "seed", "duration_sec"})
      gen_params[key] = get_or(ctx.params, key, nullptr);
  }
  // The prompt as it stands now, stored under translated_prompt even for an engine whose prompt is
  // not translated.
  const Json translated = required(payload, "positive_prompt");
  library_.update_asset_fields(ctx.pid, ctx.asset_id,
                               Json{{"extra", Json{{"gen_params", gen_params}, {"translated_prompt", translated}}}});
  if (!h3) payload["storyboard_engine"] = "ltx";
}

}  // namespace orvane::production
