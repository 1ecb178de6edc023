/*
 * Rewrites an API-format ComfyUI workflow in place from a request payload: prompts, seeds, sampler
 * settings, lengths, sizes and images. Nodes are first sorted into roles by class type, and a
 * fixed sequence of steps then uses those id lists or scans the workflow itself, each step reading
 * the payload keys it knows. Later steps may overwrite what earlier ones wrote, so their sequence
 * is part of the behaviour. Prompt nodes are found by following links back from the samplers, with
 * fallbacks when that fails. Uploads, translation and random seeds come in through the hooks. The
 * small predicates at the end tell which kind of workflow or payload is at hand.
 */
#include "engine/workflow_overrides.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"

namespace orvane::engine {

// Maps an encoder class to the input that holds its prompt. is_prompt_encoder keeps its own list
// of the same classes, so a new encoder has to be added in both places.
const std::vector<std::pair<std::string, std::string>> PROMPT_ENCODER_FIELDS = {
    {"CLIPTextEncode", "text"},
    {"CLIPTextEncodeControlnet", "text"},
    {"T5TextEncode", "text"},
};

namespace {

constexpr uint64_t kSeedMask = 0xFFFFFFFFull;

// These nodes serve both as starting points for the prompt search and as targets for seed, cfg and
// steps. Not all of them have each of those inputs, which is why sampler_steps tests for an input
// before writing it.
const std::set<std::string> kSamplerClasses = {"KSampler",      "KSamplerAdvanced", "KSamplerSelect",
                                               "SamplerCustom", "CFGGuider",        "SamplerCustomAdvanced"};
const std::set<std::string> kLengthClasses = {"WanImageToVideo", "WanFunControlToVideo", "WanAnimateToVideo",
                                              "EmptyLTXVLatentVideo", "EmptyMochiLatentVideo"};
const std::set<std::string> kLoadImageClasses = {"LoadImage", "VHS_LoadImage"};
const std::set<std::string> kSaveImageClasses = {"SaveImage", "SaveImageWebsocket"};
const std::set<std::string> kLatentSizeClasses = {"EmptyFlux2LatentImage", "EmptyLatentImage",
                                                  "EmptySD3LatentImage", "EmptyHunyuanLatentVideo"};
// Maps ltx_resolution to an exact width and height; 960 gives 1280x720, for instance. A value not
// listed here gets a computed size in ltx_resolution_step.
const std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> kLtxResMap = {
    {1451, {1920, 1080}}, {1160, {1536, 864}}, {960, {1280, 720}}, {832, {832, 832}}, {768, {1024, 768}}};
// The same words as in is_negative_prompt_hint, in lower case because they are searched for in
// lowered text.
const char* kNegativeWords[] = {"blurry", "ugly",      "bad",      "low quality",
                                "deformed", "worst quality", "pixelated", "malformed"};

// The returned pointer refers into PROMPT_ENCODER_FIELDS, so it stays valid after the call; null
// means the class is not a prompt encoder.
const std::string* encoder_field(const std::string& class_type) {
  for (const auto& [ct, field] : PROMPT_ENCODER_FIELDS)
    if (ct == class_type) return &field;
  return nullptr;
}

// Tests presence only: a key whose value is null still counts as given, so steps that must ignore
// null check for it themselves.
bool has(const Json& payload, const std::string& key) {
  return payload.is_object() && payload.contains(key);
}

// Class type with absent (or null) as the empty text.
std::string class_of(const Json& node) {
  const Json& ct = jget(node, "class_type");
  if (ct.is_null()) return "";
  return ct.is_string() ? ct.get<std::string>() : py::str(ct);
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

std::string quoted_head(const Json& v, size_t n) { return py::repr_str(utf8::head(text_of(v), n)); }

// Links in the API format are pairs of source node id and output index, such as ["6", 0]; a plain
// value fails this test. A two-element array of any other kind would pass it.
bool is_link(const Json& v) { return v.is_array() && v.size() == 2; }

std::string opt_repr(const std::optional<std::string>& s) { return s ? py::repr_str(*s) : "None"; }

std::string list_repr(const std::vector<std::string>& ids) {
  Json a = Json::array();
  for (const auto& id : ids) a.push_back(id);
  return py::repr(a);
}

// A node's inputs for writing; a node without them fails the call.
Json& inputs_of(Json& wf, const std::string& id) {
  // Callers pass ids taken from the workflow itself. The non-const lookup would otherwise add a
  // null entry under an unknown id before the check below throws.
  Json& node = wf[id];
  if (!node.is_object() || !node.contains("inputs") || !node["inputs"].is_object())
    throw KeyError("节点 " + id + " 没有 inputs");
  return node["inputs"];
}

int64_t order_of(const Json& node, int64_t absent) {
  const Json& o = jget(node, "order");
  // A missing or null order gives the caller's default, while one that can't be read as an integer
  // gives 0. Sorting passes 0 as the default and the log passes -1, so a node without an order
  // shows as -1 in the log but sorts as 0.
  if (o.is_null()) return absent;
  return py::try_int(o).value_or(0);
}

std::vector<std::string> sorted_by_order(const Json& wf, std::vector<std::string> ids) {
  // The sort is stable, so nodes with equal or missing orders keep the sequence in which classify
  // collected them, and the pairing of images with nodes stays repeatable.
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    return order_of(wf[a], 0) < order_of(wf[b], 0);
  });
  return ids;
}

std::string order_pairs(const Json& wf, const std::vector<std::string>& ids) {
  std::vector<std::string> parts;
  for (const auto& id : ids)
    parts.push_back("(" + py::repr_str(id) + ", " + std::to_string(order_of(wf[id], -1)) + ")");
  return "[" + utf8::join(parts, ", ") + "]";
}

uint32_t draw_seed(const OverrideHooks& hooks) {
  // A hook, when set, replaces the random source, which makes the drawn seeds predictable for a
  // caller that needs that.
  if (hooks.random_seed) return hooks.random_seed();
  return static_cast<uint32_t>(random_u64() & kSeedMask);
}

// int(value) & 0xFFFFFFFF, as an unsigned 32-bit seed.
int64_t masked_seed(const Json& v) {
  // Unsigned values are masked directly, because one above the signed 64-bit range would not fit
  // the int64_t used on the integer path below.
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>() & kSeedMask);
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) throw ValueError("cannot convert float " + py::str(v) + " to integer");
    // fmod keeps the sign of its left operand, so a negative remainder is shifted up by 2^32 to
    // match integer masking: -1.5 truncates to -1 and ends as 4294967295, the same as the integer
    // -1.
    double m = std::fmod(d, 4294967296.0);
    if (m < 0) m += 4294967296.0;
    return static_cast<int64_t>(m);
  }
  return static_cast<int64_t>(static_cast<uint64_t>(py::to_int(v)) & kSeedMask);
}

// A seed from a payload value; a negative one is replaced by a fresh random seed.
int64_t seed_or_random(const Json& v, const OverrideHooks& hooks) {
  // Unlike masked_seed, this does not wrap: -1 asks for a random seed here, while a plain "seed"
  // of -1 becomes 4294967295. Non-negative values pass through without a mask.
  int64_t s = py::to_int(v);
  if (s < 0) s = draw_seed(hooks);
  return s;
}

// Node ids grouped by what the steps do with them. These are ids and not references, so a list can
// outlive its nodes: reference_step may erase LoadImage nodes that load_image still names.
struct Roles {
  std::vector<std::string> clip_text, ksampler, length, audio_length, load_image, save_image, latent_size;
};

Roles classify(const Json& wf) {
  Roles r;
  for (const auto& [id, node] : wf.items()) {
    // One node without a class_type fails the whole call. As this runs before the first writing
    // step, the workflow is still unchanged at that point.
    if (!node.is_object() || !node.contains("class_type")) throw KeyError("节点 " + id + " 缺少 class_type");
    const std::string ct = class_of(node);
    if (encoder_field(ct)) r.clip_text.push_back(id);
    else if (kSamplerClasses.count(ct)) r.ksampler.push_back(id);
    else if (kLengthClasses.count(ct)) r.length.push_back(id);
    else if (ct == "LTXVEmptyLatentAudio") r.audio_length.push_back(id);
    else if (kLoadImageClasses.count(ct)) r.load_image.push_back(id);
    else if (kSaveImageClasses.count(ct)) r.save_image.push_back(id);
    else if (kLatentSizeClasses.count(ct)) r.latent_size.push_back(id);
  }
  // The chain above puts a node into one list only, and EmptyLTXVLatentVideo lands in length. It
  // also carries width and height, so this second pass adds it to latent_size as well.
  for (const auto& [id, node] : wf.items()) {
    if (class_of(node) == "EmptyLTXVLatentVideo" &&
        std::find(r.latent_size.begin(), r.latent_size.end(), id) == r.latent_size.end())
      r.latent_size.push_back(id);
  }
  log_line("[comfyui] 节点收集: clip_text=" + std::to_string(r.clip_text.size()) +
           ", ksampler=" + std::to_string(r.ksampler.size()) +
           ", load_image=" + std::to_string(r.load_image.size()) +
           ", latent_size=" + std::to_string(r.latent_size.size()) +
           ", length=" + std::to_string(r.length.size()) +
           ", save_image=" + std::to_string(r.save_image.size()));
  return r;
}

std::optional<std::string> trace(const Json& wf, const std::string& nid, const Json& slot,
                                 std::set<std::pair<std::string, std::string>>& visited) {
  // A visit is a node together with the output it was entered through, since a node passing on
  // both conditionings may rightly be reached once for each. The set ends loops and spares paths
  // that already failed.
  auto key = std::make_pair(nid, slot.dump());
  if (visited.count(key) || !wf.contains(nid)) return std::nullopt;
  visited.insert(key);
  const Json& node = wf[nid];
  if (encoder_field(class_of(node))) return nid;
  std::vector<const char*> names;
  // The output index picks the side to follow. A node that passes on both conditionings gives
  // positive at output 0 and negative at output 1, so entering by output 1 must not wander into
  // the positive branch. Any other index tries all three names.
  if (slot.is_number_integer() && slot.get<int64_t>() == 0) names = {"positive", "conditioning"};
  else if (slot.is_number_integer() && slot.get<int64_t>() == 1) names = {"negative"};
  else names = {"conditioning", "positive", "negative"};
  const Json& inputs = jget(node, "inputs");
  for (const char* name : names) {
    const Json& link = jget(inputs, name);
    if (!is_link(link)) continue;
    // Depth first: the first branch that reaches an encoder wins, and a dead end falls through to
    // the next input name.
    auto found = trace(wf, text_of(link[0]), link[1], visited);
    if (found && !found->empty()) return found;
  }
  return std::nullopt;
}

void find_encoders(const Json& wf, const Roles& roles, std::optional<std::string>& pos,
                   std::optional<std::string>& neg) {
  // Samplers are tried in turn until both sides are known. A sampler with only one usable link
  // sets that side alone, and a later one may replace it, so the two ids can come from different
  // samplers.
  for (const auto& id : roles.ksampler) {
    const Json& inputs = jget(wf[id], "inputs");
    const Json& pos_link = jget(inputs, "positive");
    const Json& neg_link = jget(inputs, "negative");
    log_line("[comfyui][DEBUG] 节点" + id + "(" + class_of(wf[id]) + "): pos_ref=" + py::repr(pos_link) +
             ", neg_ref=" + py::repr(neg_link));
    if (is_link(pos_link) && wf.contains(text_of(pos_link[0]))) {
      auto traced = trace_to_clip_text(wf, text_of(pos_link[0]), pos_link[1]);
      // When no encoder lies upstream, the directly linked node is kept, so the id found here need
      // not belong to an encoder. prompts_step allows for that.
      pos = traced ? *traced : text_of(pos_link[0]);
      log_line("[comfyui][DEBUG] 正向追溯: traced=" + opt_repr(traced) + ", positive_nid=" + opt_repr(pos));
    }
    if (is_link(neg_link) && wf.contains(text_of(neg_link[0]))) {
      auto traced = trace_to_clip_text(wf, text_of(neg_link[0]), neg_link[1]);
      neg = traced ? *traced : text_of(neg_link[0]);
      log_line("[comfyui][DEBUG] 负向追溯: traced=" + opt_repr(traced) + ", negative_nid=" + opt_repr(neg));
    }
    if (pos && !pos->empty() && neg && !neg->empty()) break;
  }
  log_line("[comfyui][DEBUG] 追溯完成: positive_nid=" + opt_repr(pos) + ", negative_nid=" + opt_repr(neg));
  log_line("[comfyui][DEBUG] ksampler_nodes=" + list_repr(roles.ksampler));
  log_line("[comfyui][DEBUG] clip_text_nodes=" + list_repr(roles.clip_text));

  // Without a usable link, position decides: the first encoder collected is taken as positive and
  // the second as negative.
  if ((!pos || pos->empty()) && !roles.clip_text.empty()) pos = roles.clip_text[0];
  if ((!neg || neg->empty()) && roles.clip_text.size() > 1) neg = roles.clip_text[1];

  // Reached when no sampler gave a negative link and there are fewer than two encoders. The
  // remaining encoder is taken as negative only if its text holds a typical negative word; it may
  // then equal the positive id, which prompts_step checks for.
  if (!neg) {
    for (const auto& [id, node] : wf.items()) {
      if (!encoder_field(class_of(node))) continue;
      const Json& inputs = jget(node, "inputs");
      Json v = inputs.is_object() && inputs.contains("text")       ? inputs["text"]
               : inputs.is_object() && inputs.contains("positive") ? inputs["positive"]
                                                                   : Json("");
      const std::string raw = text_of(v);
      const std::string lowered = utf8::lower(raw);
      bool hit = false;
      for (const char* w : kNegativeWords) hit = hit || lowered.find(w) != std::string::npos;
      if (hit) {
        neg = id;
        log_line("[comfyui] 兜底识别负向提示词节点: id=" + id + ", text=" + py::repr_str(utf8::head(raw, 60)));
        break;
      }
    }
  }
}

// The prompt text to write: translated for Flux2-type engines on a CLIPTextEncode node.
Json prompt_text(const Json& prompt, const std::string& nid, const std::string& ct, const std::string& field,
                 const Json& engine, bool positive, const OverrideHooks& hooks) {
  const std::string eng = text_of(engine);
  // Both the engine and the node class must match. Callers fill in "flux2" for a missing engine,
  // so a payload that names none is translated on CLIPTextEncode nodes.
  const bool translate = engine.is_string() && (eng == "flux2" || eng == "sdxl_ipadapter") && ct == "CLIPTextEncode";
  const std::string text = text_of(prompt);
  if (translate) {
    log_line("[comfyui] " + eng + (positive ? " 正向提示词翻译: 节点" : " 负向提示词翻译: 节点") + nid + "(" + ct + "/" +
             field + "), 原文长度=" + std::to_string(utf8::length(text)) + ", 原文前60字=" + quoted_head(prompt, 60));
    // Without a translate hook the original text goes through unchanged, and a prompt that is not
    // a string is returned as it came.
    std::string out = hooks.translate && prompt.is_string() ? hooks.translate(text) : text;
    log_line("[comfyui] " + eng + (positive ? " 正向提示词翻译完成: 译文长度=" : " 负向提示词翻译完成: 译文长度=") +
             std::to_string(utf8::length(out)) + ", 译文前60字=" + py::repr_str(utf8::head(out, 60)));
    return prompt.is_string() ? Json(out) : prompt;
  }
  log_line(std::string("[comfyui] ") + (positive ? "正向提示词未翻译(engine=" : "负向提示词未翻译(engine=") + eng +
           (positive ? ", pos_ct=" : ", neg_ct=") + ct + "): 直接注入原提示词长度=" + std::to_string(utf8::length(text)));
  return prompt;
}

// Logs the request and the node list before anything is changed, and only reads both. The "flux2"
// shown for a missing engine is the same default the later steps use.
void entry_log(const Json& wf, const Json& payload) {
  const Json& refs = jget(payload, "reference_images");
  std::string line = "[comfyui] apply_overrides 入口: engine=" +
                     (has(payload, "storyboard_engine") ? text_of(payload["storyboard_engine"]) : "flux2");
  line += ", ref_imgs=" + std::to_string(refs.is_array() ? refs.size() : 0);
  line += std::string(", pos_prompt=") + (has(payload, "positive_prompt") ? "有" : "无");
  line += std::string(", neg_prompt=") + (has(payload, "negative_prompt") ? "有" : "无");
  line += ", seed=" + (has(payload, "seed") ? text_of(payload["seed"]) : "未指定");
  line += ", size=" + (has(payload, "width") ? text_of(payload["width"]) : "?") + "x" +
          (has(payload, "height") ? text_of(payload["height"]) : "?");
  log_line(line);
  std::vector<std::string> keys;
  if (payload.is_object())
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
  log_line("[comfyui][DEBUG] payload keys=" + list_repr(keys));
  if (has(payload, "positive_prompt"))
    log_line("[comfyui][DEBUG] positive_prompt 前80字=" + quoted_head(payload["positive_prompt"], 80));
  log_line("[comfyui][DEBUG] API工作流节点列表:");
  for (const auto& [id, node] : wf.items()) {
    const Json& ct = jget(node, "class_type");
    log_line("[comfyui][DEBUG]   节点" + id + ": " + (ct.is_null() ? std::string("?") : text_of(ct)));
  }
}

std::string upload(const OverrideHooks& hooks, const Json& path) {
  // Checked only when an image is really needed, so a payload without images works with no upload
  // hook.
  if (!hooks.upload) throw RuntimeError("图片上传不可用");
  return hooks.upload(text_of(path));
}

void prompts_step(Json& wf, const Json& payload, const Roles& roles, const OverrideHooks& hooks) {
  std::optional<std::string> pos, neg;
  find_encoders(wf, roles, pos, neg);
  // Kept as Json and not turned into text, so that prompt_text can tell an engine named by a
  // string from some other value.
  const Json engine = has(payload, "storyboard_engine") ? payload["storyboard_engine"] : Json("flux2");

  // A null prompt is no prompt: writing null would only make the engine refuse the run.
  if (has(payload, "positive_prompt") && !payload["positive_prompt"].is_null() && pos && !pos->empty()) {
    const std::string ct = class_of(wf[*pos]);
    const std::string* known = encoder_field(ct);
    // The positive node may be a non-encoder found by the direct-link fallback; its prompt then
    // goes into an input called "text", created if absent.
    const std::string field = known ? *known : "text";
    log_line("[comfyui] 正向提示词节点: id=" + *pos + ", type=" + ct + ", field=" + field);
    Json text = prompt_text(payload["positive_prompt"], *pos, ct, field, engine, true, hooks);
    inputs_of(wf, *pos)[field] = text;
    log_line("[comfyui][DEBUG] ★★★ 正向提示词已注入: 节点" + *pos + ", field=" + field + ", 值前80字=" +
             quoted_head(text, 80));
  }
  // An id equal to the positive one is skipped, since writing here would replace the positive
  // prompt just set. The negative side is also stricter: a node that isn't a known encoder is left
  // alone.
  if (has(payload, "negative_prompt") && !payload["negative_prompt"].is_null() && neg && !neg->empty() &&
      neg != pos) {
    const std::string ct = class_of(wf[*neg]);
    const std::string* field = encoder_field(ct);
    if (field) {
      log_line("[comfyui] 负向提示词节点: id=" + *neg + ", type=" + ct + ", field=" + *field);
      Json text = prompt_text(payload["negative_prompt"], *neg, ct, *field, engine, false, hooks);
      inputs_of(wf, *neg)[*field] = text;
    }
  }
}

void sampler_steps(Json& wf, const Json& payload, const Roles& roles, const OverrideHooks& hooks) {
  // One seed is settled before the loop and shared by the samplers. Without a seed in the payload
  // a fresh one is drawn, so the number stored in the workflow file is not reused.
  const int64_t seed = has(payload, "seed") ? masked_seed(payload["seed"]) : static_cast<int64_t>(draw_seed(hooks));
  for (const auto& id : roles.ksampler) {
    Json& in = inputs_of(wf, id);
    const std::string ct = class_of(wf[id]);
    const char* name = (ct == "SamplerCustom" || ct == "KSamplerAdvanced") ? "noise_seed" : "seed";
    // Only an existing input is overwritten, so classes that take their seed from a separate noise
    // node don't gain a stray one.
    if (in.contains(name)) in[name] = seed;
  }
  for (const auto& id : roles.ksampler) {
    Json& in = inputs_of(wf, id);
    if (has(payload, "cfg") && in.contains("cfg")) in["cfg"] = payload["cfg"];
    if (has(payload, "steps")) {
      if (in.contains("steps")) {
        // The range form is used only when there is no steps input: a payload value of 20 then
        // gives start_at_step 0 and end_at_step 20. With a steps input, any stored range stays as
        // it is.
        in["steps"] = payload["steps"];
      } else if (in.contains("start_at_step")) {
        in["start_at_step"] = 0;
        in["end_at_step"] = payload["steps"];
      }
    }
    for (const char* k : {"sampler_name", "scheduler", "denoise"})
      if (has(payload, k) && in.contains(k)) in[k] = payload[k];
  }
}

void length_step(Json& wf, const Json& payload, const Roles& roles) {
  if (!has(payload, "length")) return;
  // Video and audio latents get the same frame count so that they cover the same span. The input
  // is written even if the node lacked it, unlike in sampler_steps.
  for (const auto& id : roles.length) inputs_of(wf, id)["length"] = payload["length"];
  for (const auto& id : roles.audio_length) inputs_of(wf, id)["frames_number"] = payload["length"];
}

void image_steps(Json& wf, const Json& payload, const Roles& roles, bool h3, const OverrideHooks& hooks) {
  if (has(payload, "image_path") && !roles.load_image.empty()) {
    // Uploaded once, with the resulting name shared by the LoadImage nodes. A first and last frame
    // pair or reference images, handled later, may overwrite it.
    const std::string name = upload(hooks, payload["image_path"]);
    for (const auto& id : roles.load_image) inputs_of(wf, id)["image"] = name;
  }
  // Needs both frames. H3 workflows are left to h3_image_steps, which pairs the frames with the
  // nodes the other way round.
  if (has(payload, "first_frame_path") && has(payload, "last_frame_path") && !roles.load_image.empty() && !h3) {
    // With orders 3 and 7, the node of order 3 receives the last frame and the node of order 7 the
    // first. Nodes between the two ends are not written here. The count is checked before
    // uploading, so a skipped pair costs no upload.
    auto sorted = sorted_by_order(wf, roles.load_image);
    if (sorted.size() < 2) {
      log_line("[comfyui] ⚠ 首尾帧工作流只有 " + std::to_string(sorted.size()) + " 个 LoadImage 节点，需要2个，跳过注入");
      return;
    }
    const std::string first_id = sorted.front(), last_id = sorted.back();
    const std::string first_name = upload(hooks, payload["first_frame_path"]);
    const std::string last_name = upload(hooks, payload["last_frame_path"]);
    // The workflow files wire the node that sorts first to the clip's end frame.
    inputs_of(wf, first_id)["image"] = last_name;
    inputs_of(wf, last_id)["image"] = first_name;
    log_line("[comfyui] 首尾帧注入(已修复接反): 首=" + text_of(payload["first_frame_path"]) + " → 节点" + last_id + " (" +
             first_name + ")");
    log_line("[comfyui] 首尾帧注入(已修复接反): 尾=" + text_of(payload["last_frame_path"]) + " → 节点" + first_id + " (" +
             last_name + ")");
  }
}

void ltx_settings_step(Json& wf, const Json& payload, const OverrideHooks& hooks) {
  if (!has_ltx_params(payload)) return;
  // INTConstant nodes look alike, so they are told apart by their use: the first SimpleMath+ node
  // computing "a*b+1" takes duration from a and frame rate from b. With a linked to node 10 and b
  // to node 11, a duration of 5 and an fps of 24 go to those nodes, and the formula yields 121.
  std::optional<std::string> duration_id, fps_id;
  for (const auto& [id, node] : wf.items()) {
    const Json& in = jget(node, "inputs");
    const Json& value = jget(in, "value");
    if (class_of(node) == "SimpleMath+" && value.is_string() && value.get<std::string>() == "a*b+1") {
      const Json& a = jget(in, "a");
      const Json& b = jget(in, "b");
      if (a.is_array() && !a.empty()) duration_id = text_of(a[0]);
      if (b.is_array() && !b.empty()) fps_id = text_of(b[0]);
      break;
    }
  }
  // The loop changes only the inputs of nodes already present. Adding or removing workflow entries
  // here would disturb the iteration.
  for (auto& [id, node] : wf.items()) {
    const std::string ct = class_of(node);
    if (ct == "INTConstant") {
      if (duration_id && id == *duration_id && has(payload, "ltx_duration"))
        inputs_of(wf, id)["value"] = py::to_int(payload["ltx_duration"]);
      else if (fps_id && id == *fps_id && has(payload, "ltx_fps"))
        inputs_of(wf, id)["value"] = py::to_int(payload["ltx_fps"]);
    } else if (ct == "easy int") {
      // No link is checked here: each "easy int" node is taken to hold the resolution.
      if (has(payload, "ltx_resolution")) inputs_of(wf, id)["value"] = py::to_int(payload["ltx_resolution"]);
    } else if (ct == "BasicScheduler") {
      if (has(payload, "ltx_scheduler")) inputs_of(wf, id)["scheduler"] = payload["ltx_scheduler"];
      if (has(payload, "ltx_steps")) inputs_of(wf, id)["steps"] = py::to_int(payload["ltx_steps"]);
      if (has(payload, "ltx_denoise")) inputs_of(wf, id)["denoise"] = py::to_float(payload["ltx_denoise"]);
    } else if (ct == "KSamplerSelect") {
      if (has(payload, "ltx_sampler")) inputs_of(wf, id)["sampler_name"] = payload["ltx_sampler"];
    } else if (ct == "SamplerCustom") {
      // Runs after sampler_steps, so ltx_cfg and ltx_seed win over the general cfg and seed. With
      // a negative ltx_seed, each SamplerCustom node draws its own number.
      if (has(payload, "ltx_cfg")) inputs_of(wf, id)["cfg"] = py::to_float(payload["ltx_cfg"]);
      if (has(payload, "ltx_seed")) inputs_of(wf, id)["noise_seed"] = seed_or_random(payload["ltx_seed"], hooks);
    } else if (ct == "LoraLoaderModelOnly") {
      if (has(payload, "ltx_lora_strength"))
        inputs_of(wf, id)["strength_model"] = py::to_float(payload["ltx_lora_strength"]);
    } else if (ct == "LTXVImgToVideoInplaceKJ") {
      // The dot is part of a flat input name; there is no nested num_images object.
      if (has(payload, "ltx_first_frame_strength"))
        inputs_of(wf, id)["num_images.strength_1"] = py::to_float(payload["ltx_first_frame_strength"]);
      if (has(payload, "ltx_last_frame_strength"))
        inputs_of(wf, id)["num_images.strength_2"] = py::to_float(payload["ltx_last_frame_strength"]);
    } else if (ct == "VHS_VideoCombine") {
      // The container's frame rate follows the same ltx_fps as the constant above, as a float;
      // null leaves the stored rate.
      const Json& fps = jget(payload, "ltx_fps");
      if (!fps.is_null()) inputs_of(wf, id)["frame_rate"] = py::to_float(fps);
    }
  }
}

void h3_settings_step(Json& wf, const Json& payload, const OverrideHooks& hooks) {
  // Requires an H3 workflow and at least one of h3_length, h3_steps and h3_seed. Prompt, width and
  // height alone don't bring this step into action.
  if (!has_h3_params(wf, payload)) return;
  log_line("[comfyui] H3工作流参数注入: length=" + py::str(jget(payload, "h3_length")) +
           ", steps=" + py::str(jget(payload, "h3_steps")) + ", seed=" + py::str(jget(payload, "h3_seed")));
  for (auto& [id, node] : wf.items()) {
    const std::string ct = class_of(node);
    if (ct == "MiniMaxH3ImageToVideo" || ct == "MiniMaxH3ReferenceToVideo") {
      if (has(payload, "positive_prompt")) {
        const Json& p = payload["positive_prompt"];
        // The H3 node takes the prompt directly, with no separate encoder, and it is written as
        // given, without the translation in prompt_text.
        inputs_of(wf, id)["prompt"] = p;
        log_line("[comfyui] H3 prompt注入: 节点" + id + ", 长度=" + std::to_string(utf8::length(text_of(p))) +
                 ", 前60字=" + quoted_head(p, 60));
      }
      if (has(payload, "h3_length")) {
        Json& in = inputs_of(wf, id);
        const int64_t n = py::to_int(payload["h3_length"]);
        // The frame count has different input names across node variants. The first one present is
        // used, and "length" is created when none is: a node with only "frames" gets its value
        // there.
        const char* target = "length";
        for (const char* k : {"length", "frames", "video_length"}) {
          if (in.contains(k)) {
            target = k;
            break;
          }
        }
        in[target] = n;
      }
      if (has(payload, "width")) inputs_of(wf, id)["width"] = py::to_int(payload["width"]);
      if (has(payload, "height")) inputs_of(wf, id)["height"] = py::to_int(payload["height"]);
      // ComfyUI's own reference node (the one with an audio VAE) needs its reference sizing.
      Json& in = inputs_of(wf, id);
      // A ref_image_size already in the workflow is kept; "match" only fills the gap, and only on
      // nodes with an audio_vae input.
      if (ct == "MiniMaxH3ReferenceToVideo" && in.contains("audio_vae") && !in.contains("ref_image_size"))
        in["ref_image_size"] = "match";
    } else if (ct == "RandomNoise") {
      if (!has(payload, "h3_seed")) continue;
      // Resolved per node, so a negative h3_seed gives each RandomNoise node its own seed.
      const int64_t s = seed_or_random(payload["h3_seed"], hooks);
      Json& in = inputs_of(wf, id);
      if (in.contains("noise_seed")) in["noise_seed"] = s;
      else if (in.contains("seed")) in["seed"] = s;
      else in["noise_seed"] = s;
    } else if (ct == "BasicScheduler") {
      // Comes after ltx_settings_step, so h3_steps wins if the payload also carries ltx_steps.
      if (has(payload, "h3_steps")) inputs_of(wf, id)["steps"] = py::to_int(payload["h3_steps"]);
    }
  }
}

std::vector<std::string> h3_image_candidates(const Json& wf, const Roles& roles) {
  // Lowest order comes first, so front() and back() in h3_image_steps are the two ends of the
  // workflow's own order.
  std::vector<std::string> ids;
  for (const auto& id : roles.load_image)
    if (kLoadImageClasses.count(class_of(wf[id]))) ids.push_back(id);
  return sorted_by_order(wf, ids);
}

void h3_image_steps(Json& wf, const Json& payload, const Roles& roles, bool h3, const OverrideHooks& hooks) {
  if (!h3) return;
  if (has(payload, "first_frame_path") && has(payload, "last_frame_path")) {
    auto cands = h3_image_candidates(wf, roles);
    if (cands.size() < 2) {
      log_line("[comfyui] H3 fl2v ⚠ LoadImage节点数=" + std::to_string(cands.size()) + "，需要2个");
    } else {
      const std::string first_name = upload(hooks, payload["first_frame_path"]);
      const std::string last_name = upload(hooks, payload["last_frame_path"]);
      // Here the lowest order takes the first frame: with orders 3 and 7, node 3 gets the first
      // and node 7 the last. image_steps crosses them, so the two must not be merged without
      // keeping that difference.
      inputs_of(wf, cands.front())["image"] = first_name;
      inputs_of(wf, cands.back())["image"] = last_name;
      log_line("[comfyui] H3 fl2v 首尾帧注入: 首=" + text_of(payload["first_frame_path"]) + " → 节点" + cands.front());
      log_line("[comfyui] H3 fl2v 首尾帧注入: 尾=" + text_of(payload["last_frame_path"]) + " → 节点" + cands.back());
    }
  }
  // A first_frame_path in the payload takes precedence, so a single image can't overwrite the
  // frame just placed on the first node.
  if (has(payload, "image_path") && !has(payload, "first_frame_path")) {
    auto cands = h3_image_candidates(wf, roles);
    if (cands.empty()) {
      log_line("[comfyui] H3 ⚠ 无LoadImage节点可用于注入 image_path");
      return;
    }
    const std::string name = upload(hooks, payload["image_path"]);
    inputs_of(wf, cands.front())["image"] = name;
    log_line("[comfyui] H3 单图注入: " + text_of(payload["image_path"]) + " → 节点" + cands.front() + " (" + name + ")");
  }
}

void reference_step(Json& wf, const Json& payload, const Roles& roles, const OverrideHooks& hooks) {
  if (!has(payload, "reference_images") || roles.load_image.empty()) return;
  const Json& refs = payload["reference_images"];
  std::vector<Json> paths;
  if (refs.is_array())
    for (const auto& p : refs) paths.push_back(p);
  // References are paired by position: the first path goes to the node with the lowest order, the
  // second to the next. The sequence in the payload therefore decides which slot a picture fills.
  const auto sorted = sorted_by_order(wf, roles.load_image);
  log_line("[comfyui] 参考图注入: " + std::to_string(paths.size()) + "张图 → " + std::to_string(sorted.size()) +
           "个LoadImage节点");
  log_line("[comfyui] LoadImage节点order列表(sorted): " + order_pairs(wf, sorted));
  log_line("[comfyui] 参考图路径列表: " + py::repr(refs.is_array() ? refs : Json::array()));
  std::set<std::string> injected;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Surplus references are dropped. With five paths and three nodes, the fourth is logged and
    // the loop ends there, without a message for the fifth.
    if (i >= sorted.size()) {
      log_line("[comfyui] ⚠ 参考图多于节点，第" + std::to_string(i + 1) + "张被丢弃");
      break;
    }
    const std::string name = upload(hooks, paths[i]);
    inputs_of(wf, sorted[i])["image"] = name;
    injected.insert(sorted[i]);
    log_line("[comfyui] 参考图[" + std::to_string(i) + "] = " + text_of(paths[i]) + " → 节点" + sorted[i] + " (" + name +
             ")");
  }
  const Json engine_v = has(payload, "storyboard_engine") ? payload["storyboard_engine"] : Json("flux2");
  const std::string engine = text_of(engine_v);
  std::vector<std::string> unused;
  for (const auto& id : sorted)
    if (!injected.count(id)) unused.push_back(id);
  log_line("[comfyui] 参考图注入汇总: 已注入=" + std::to_string(injected.size()) + "节点, unused=" +
           std::to_string(unused.size()) + "节点, engine=" + engine);
  // An empty reference list leaves the nodes alone. Without this check the branch below would
  // delete every LoadImage node, and the fill after it would read paths[0] from an empty vector.
  if (unused.empty() || paths.empty()) return;
  log_line("[comfyui] unused_nodes详情(order): " + order_pairs(wf, unused));
  // This engine runs with fewer references, so slots without a picture are removed instead of
  // filled. Links to them must go too, or the remaining nodes would point at missing ones.
  if (engine_v.is_string() && engine == "h3_ref2va") {
    const std::set<std::string> gone(unused.begin(), unused.end());
    for (auto& [id, node] : wf.items()) {
      if (!node.is_object() || !node.contains("inputs") || !node["inputs"].is_object()) continue;
      Json& in = node["inputs"];
      // Names are collected first and erased afterwards, because erasing from the object being
      // iterated would invalidate the iterator. The unused nodes are removed after the outer loop
      // for the same reason.
      std::vector<std::string> drop;
      for (const auto& [name, v] : in.items())
        if (is_link(v) && (gone.count(text_of(v[0])) || (v[0].is_string() && gone.count(v[0].get<std::string>()))))
          drop.push_back(name);
      for (const auto& name : drop) in.erase(name);
    }
    for (const auto& id : unused)
      if (wf.contains(id)) wf.erase(id);
    log_line("[comfyui] h3_ref2va删除策略: 已删除" + std::to_string(unused.size()) + "个空缺LoadImage节点 + 清理引用");
    return;
  }
  // Other engines keep their nodes, and the spare ones repeat the first reference so that no
  // stored file name is left in them. With three nodes and one path, the second and third node
  // show that same picture.
  const std::string first_name = upload(hooks, paths[0]);
  log_line("[comfyui] " + engine + "填充策略: " + std::to_string(unused.size()) + "个空缺节点 ← 复用参考图[0] (" +
           text_of(paths[0]) + ")");
  for (const auto& id : unused) {
    inputs_of(wf, id)["image"] = first_name;
    log_line("[comfyui] " + engine + "兼容填充: 节点" + id + " ← 复用参考图[0] (" + first_name + ")");
  }
}

void size_steps(Json& wf, const Json& payload, const Roles& roles) {
  const bool w = has(payload, "width"), h = has(payload, "height");
  if (!roles.latent_size.empty() && (w || h)) {
    for (const auto& id : roles.latent_size) {
      // Width and height are handled separately, so giving one leaves the other at its stored
      // value. The payload value is written as it came, without conversion.
      if (w) inputs_of(wf, id)["width"] = payload["width"];
      if (h) inputs_of(wf, id)["height"] = payload["height"];
    }
  }
  if (w || h) {
    // Resize nodes have no role list, so they are found by scanning; their size inputs carry the
    // generation_ prefix.
    for (auto& [id, node] : wf.items()) {
      if (class_of(node) != "WanVideoImageResizeToClosest") continue;
      if (w) inputs_of(wf, id)["generation_width"] = payload["width"];
      if (h) inputs_of(wf, id)["generation_height"] = payload["height"];
    }
  }
}

void ltx_resolution_step(Json& wf, const Json& payload) {
  // An explicit width or height, even just one of them, takes priority, and size_steps has already
  // written it.
  if (!has(payload, "ltx_resolution") || has(payload, "width") || has(payload, "height")) return;
  const int64_t r = py::to_int(payload["ltx_resolution"]);
  // For a value not in the table, the number is the width and the height is 9/16 of it, rounded
  // down to a multiple of 16: 1000 gives 562, then 560.
  int64_t width = r, height = (r * 9 / 16) / 16 * 16;
  for (const auto& [res, size] : kLtxResMap) {
    if (res == r) {
      width = size.first;
      height = size.second;
    }
  }
  for (auto& [id, node] : wf.items()) {
    if (class_of(node) != "WanVideoImageResizeToClosest") continue;
    inputs_of(wf, id)["generation_width"] = width;
    inputs_of(wf, id)["generation_height"] = height;
  }
}

}  // namespace

std::optional<std::string> trace_to_clip_text(const Json& api_workflow, const std::string& nid,
                                               const Json& output_index) {
  // Each call starts with an empty visited set, so tracing the positive link can't block the
  // negative one. The result is empty when the start node is missing or no encoder is reached.
  std::set<std::pair<std::string, std::string>> visited;
  return trace(api_workflow, nid, output_index, visited);
}

// Edits wf and returns the same reference. An exception from a step or a hook passes through and
// leaves the edits made so far in wf, so a caller that wants to retry should keep its own copy.
Json& apply_overrides(Json& wf, const Json& payload, const OverrideHooks& hooks) {
  if (!wf.is_object()) throw TypeError("工作流不是 API 格式的对象");
  entry_log(wf, payload);
  const Roles roles = classify(wf);
  prompts_step(wf, payload, roles, hooks);
  sampler_steps(wf, payload, roles, hooks);
  length_step(wf, payload, roles);
  // Settled once, before the image steps, so that image_steps and h3_image_steps agree on which of
  // them places the frame pair.
  const bool h3 = is_h3_workflow(wf);
  image_steps(wf, payload, roles, h3, hooks);
  ltx_settings_step(wf, payload, hooks);
  h3_settings_step(wf, payload, hooks);
  h3_image_steps(wf, payload, roles, h3, hooks);
  // Has to follow the other image steps: it can erase LoadImage nodes, and inputs_of would throw
  // on an id that is gone.
  reference_step(wf, payload, roles, hooks);
  size_steps(wf, payload, roles);
  ltx_resolution_step(wf, payload);
  // The order key serves only to sort image nodes in the steps above, so it is dropped last;
  // removing it earlier would make all orders compare as equal.
  for (auto& [id, node] : wf.items())
    if (node.is_object()) node.erase("order");
  return wf;
}

// ---------------------------------------------------------------------------------
// Tests the overrides branch on

bool is_prompt_encoder(const Json& node) {
  static const std::set<std::string> encoders = {"CLIPTextEncode", "CLIPTextEncodeControlnet", "T5TextEncode"};
  return node.is_object() && node.contains("class_type") && node["class_type"].is_string() &&
         encoders.count(node["class_type"].get<std::string>()) > 0;
}

std::string prompt_encoder_text(const Json& node) {
  const Json& inputs = jget(node, "inputs");
  Json v;
  // The text input wins over positive, as in the fallback of find_encoders. The result is lowered
  // because the hint functions compare with lower-case phrases; a linked input yields the printed
  // form of the link.
  if (inputs.is_object() && inputs.contains("text")) v = inputs["text"];
  else if (inputs.is_object() && inputs.contains("positive")) v = inputs["positive"];
  else v = "";
  return utf8::lower(v.is_string() ? v.get<std::string>() : py::str(v));
}

namespace {

// Matches anywhere in the text, also inside a longer word: "badge" contains "bad".
bool any_substring(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

bool is_positive_prompt_hint(const std::string& t) {
  // The text must already be in lower case, as prompt_encoder_text returns it; "Full Body" would
  // not match.
  return any_substring(t, {"character sheet", "front view", "side view", "back view", "character turnaround",
                           "multiple angles", "full body", "consistent character", "white background",
                           "reference sheet", "photorealistic character reference photo",
                           "real person turnaround", "live-action casting photo", "east asian facial features"});
}

bool is_negative_prompt_hint(const std::string& t) {
  return any_substring(t, {"blurry", "ugly", "bad", "low quality", "deformed", "worst quality", "pixelated",
                           "malformed"});
}

bool is_h3_workflow(const Json& api_workflow) {
  if (!api_workflow.is_object()) return false;
  for (const auto& [id, node] : api_workflow.items()) {
    std::string ct = node.is_object() && node.contains("class_type") && node["class_type"].is_string()
                         ? node["class_type"].get<std::string>()
                         : "";
    // One node with this prefix is enough. The comparison is case-sensitive, and a class_type that
    // isn't a string counts as empty.
    if (utf8::starts_with(ct, "MiniMaxH3")) return true;
  }
  return false;
}

bool has_ltx_params(const Json& payload) {
  if (!payload.is_object()) return false;
  // Presence alone counts, even with a null value. A new ltx_ key must be added here too, or a
  // payload carrying only that key would make ltx_settings_step return early.
  for (const char* k : {"ltx_duration", "ltx_resolution", "ltx_fps", "ltx_cfg", "ltx_steps", "ltx_sampler",
                        "ltx_scheduler", "ltx_denoise", "ltx_seed", "ltx_lora_strength",
                        "ltx_first_frame_strength", "ltx_last_frame_strength"})
    if (payload.contains(k)) return true;
  return false;
}

bool has_h3_params(const Json& api_workflow, const Json& payload) {
  // The workflow is checked as well as the payload, so leftover h3_ keys have no effect on other
  // kinds of workflow.
  if (!is_h3_workflow(api_workflow) || !payload.is_object()) return false;
  for (const char* k : {"h3_length", "h3_steps", "h3_seed"})
    if (payload.contains(k)) return true;
  return false;
}

}  // namespace orvane::engine
