// The builder's frame: the build order, the steps every asset goes through, the image
// tail, the exit log and the image-path check.
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/workflow_params.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/payload/payload_builder.h"
#include "production/payload/payload_detail.h"
#include "stages/prompts/art_styles.h"

namespace orvane::production {

using namespace payload_detail;

namespace {

// Holds both ASCII and full-width marks, because prompts may end in either.
constexpr std::string_view kTrimMarks = " ,.;，。；";

// Counts without overlap by jumping past each hit. The part must not be empty, or the search would
// never advance.
size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// negative_prompt + ", " + x, or x when there is no negative yet.
void append_negative(Json& payload, const std::string& x) {
  // Appends without looking for duplicates; the callers test for the text first.
  const std::string existing = text_of(get_or(payload, "negative_prompt", ""));
  payload["negative_prompt"] = existing.empty() ? x : existing + ", " + x;
}

}  // namespace

const std::array<std::string_view, 4> H3_ENGINES = {"h3_i2v", "h3_t2va", "h3_fl2v", "h3_ref2va"};

// The match is exact and case-sensitive, so "H3_I2V" is not accepted. A value that is not text
// gives false instead of an error.
bool is_h3_engine(const Json& engine) {
  if (!engine.is_string()) return false;
  const std::string& e = engine.get_ref<const std::string&>();
  for (std::string_view h3 : H3_ENGINES)
    if (e == h3) return true;
  return false;
}

PayloadBuilder::PayloadBuilder(ProjectStore& store, AssetLibrary& library, const ElementResolver& resolver,
                               engine::WorkflowParams& workflow_params, engine::WorkflowSelector& selector,
                               stages::Translator& translator, PayloadPipeline& pipeline, PayloadOptions options)
    : store_(store),
      library_(library),
      resolver_(resolver),
      workflow_params_(workflow_params),
      selector_(selector),
      translator_(translator),
      pipeline_(pipeline),
      options_(options) {}

void PayloadBuilder::vlog(const BuildContext& ctx, const std::string& msg) const {
  pipeline_.vlog(ctx.pid, ctx.asset_id, msg);
}

// One BuildContext carries everything from step to step, so the order is fixed: begin_frame sets
// the kind, base payload and parameters the others read, and final_prompt_pass comes last of the
// clip steps. Kinds with no branch here get the base payload only. An exception in a step leaves
// without the exit log of end_frame.
Json PayloadBuilder::build_payload(const std::string& pid, const Json& asset) {
  BuildContext ctx;
  ctx.pid = pid;
  ctx.asset = asset;
  begin_frame(ctx);
  if (ctx.kind == KIND_STORYBOARD_VIDEO) {
    video_engine_and_elements(ctx);
    video_length_and_size(ctx);
    reference_images(ctx);
    character_reference_block(ctx);
    record_engine(ctx);
    video_finishing(ctx);
    reference_fallback(ctx);
    character_reference_order(ctx);
    // Exactly one of the two runs. An empty list counts as no references and takes the first_frame
    // path.
    if (truthy(jget(ctx.payload, "reference_images")))
      picture_reference_map(ctx);
    else
      first_frame(ctx);
    record_video_params(ctx);
    final_prompt_pass(ctx);
  } else if (ctx.kind == KIND_CHARACTER_IMAGE || ctx.kind == KIND_SCENE_IMAGE) {
    image_tail(ctx);
  }
  end_frame(ctx);
  // A member of a local object is not moved implicitly on return, so the explicit move avoids
  // copying the whole payload.
  return std::move(ctx.payload);
}

// Fills the context in dependency order: kind and asset_extra, base payload, project meta, art
// style, then workflow parameters. The prompt and negative prompt are styled on the way, since
// both depend on the kind and the art style.
void PayloadBuilder::begin_frame(BuildContext& ctx) {
  const Json& asset = ctx.asset;
  ctx.kind = text_of(required(asset, "kind"));
  // Set before the first vlog call, which passes it to the pipeline.
  ctx.asset_id = text_of(get_or(asset, "asset_id", ""));
  const std::string& kind = ctx.kind;

  // Entry logs.
  vlog(ctx, "_build_payload 入口: kind=" + kind + " owner_display=" + shown(get_or(asset, "owner_display", nullptr)) +
                " owner_ref=" + shown(get_or(asset, "owner_ref", nullptr)) +
                " depends_on=" + shown(get_or(asset, "depends_on", Json::array())));
  const Json& extra = jget(asset, "extra");
  // An extra that is not an object is replaced by an empty one, so later lookups can rely on the
  // type.
  ctx.asset_extra = extra.is_object() ? extra : Json::object();
  const Json& ae = ctx.asset_extra;
  if (truthy(jget(ae, "is_timeline_segment")))
    vlog(ctx, "[V6.3 timeline] 子镜头: parent=" + shown(get_or(ae, "parent_shot_id", nullptr)) +
                  " dur=" + shown(get_or(ae, "duration_sec", nullptr)) +
                  "s cont_mode=" + shown(get_or(ae, "continuation_mode", nullptr)));
  {
    // These counts are only logged. Replacing the old mark is left to final_prompt_pass_two.
    const std::string prompt = text_of(get_or(asset, "prompt", ""));
    const size_t n = count_of(prompt, "<d>[Chinese]");
    const size_t m = count_of(prompt, "<d>[zh]");
    if (n > 0)
      vlog(ctx, "[V6.3 对白标签] <d>[Chinese]=" + std::to_string(n) + "处, <d>[zh]=" + std::to_string(m) + "处 (" +
                    (m == 0 ? "✅ 格式正确" : "⚠️ 仍有旧格式残留!") + ")");
    else if (m > 0)
      vlog(ctx, "[V6.3 对白标签] ⚠️ 仅有旧格式 <d>[zh]=" + std::to_string(m) + "处，需要检查!");
  }

  // Base payload. A clip's prompt loses the character block an earlier build appended, so
  // a rebuild starts from the same text.
  Json& payload = ctx.payload;
  const Json& prompt = required(asset, "prompt");
  const Json& asset_id = required(asset, "asset_id");
  payload["positive_prompt"] = prompt;
  // A prompt the user revised is kept whole, including any text that looks like an appended block.
  if (kind == KIND_STORYBOARD_VIDEO && prompt.is_string() && !truthy(jget(ae, "user_revised")))
    payload["positive_prompt"] = strip_feature_tail(prompt.get_ref<const std::string&>());
  payload["_pid"] = ctx.pid;
  payload["_asset_id"] = asset_id;

  // Project meta and video-model tier.
  ctx.meta = store_.get_meta(ctx.pid);
  const Json& meta = ctx.meta;
  {
    // The value in extra wins, and the top-level one is read only when that is empty. An unknown
    // value in extra therefore hides a valid top-level one, and no tier is set.
    std::string tier = text_of(jget(jget(meta, "extra"), "h3_variant"));
    if (tier.empty()) tier = text_of(jget(meta, "h3_variant"));
    // The model files are copied only along with a recognised tier.
    if (tier == "nvfp4" || tier == "int8full" || tier == "fullblood") {
      payload["_h3_variant"] = tier;
      const Json& files = jget(meta, "h3_model_files");
      if (truthy(files)) payload["_h3_model_files"] = files;
    }
  }

  // Art style.
  ctx.art_style = text_of(get_or(meta, "art_style", ""));
  ctx.art_style_en = stages::get_art_style_prompt(ctx.art_style);
  const std::string& art_en = ctx.art_style_en;

  // Prompt styling by kind.
  std::string pp = text_of(payload["positive_prompt"]);
  // The prompt is written back only if a step sets this, so an untouched one keeps its stored
  // value and type.
  bool changed = false;
  if (kind == KIND_SCENE_IMAGE) {
    pp = sanitize_scene_prompt(pp);
    changed = true;
    if (!has(text_of(get_or(payload, "negative_prompt", "")), SCENE_NEGATIVE))
      append_negative(payload, std::string(SCENE_NEGATIVE));
    log_line("[pipeline] 场景图强制清洗已应用: " + ctx.asset_id);
  }
  if (kind == KIND_CHARACTER_IMAGE) {
    pp = sanitize_character_prompt(pp, ctx.art_style);
    changed = true;
    log_line("[pipeline] 角色图画风适配清洗已应用(style=" + ctx.art_style + "): " + ctx.asset_id);
  }
  // Judged on the clip's own text before any keywords are added. Kept in the context because it
  // also decides about the style's negative below: a clip that declares its style gets neither.
  ctx.video_style_declared = kind == KIND_STORYBOARD_VIDEO && video_prompt_has_style_declaration(pp);
  // Character images are left out because their keywords go at the end, further down. The search
  // for art_en prevents a second copy.
  if (!art_en.empty() && kind != KIND_CHARACTER_IMAGE && !has(pp, art_en) && !ctx.video_style_declared) {
    // "empty scene," is 12 characters long and has to stay in front. With art_en "ink wash",
    // "Empty scene,harbour" becomes "empty scene, ink wash, harbour".
    if (utf8::starts_with(utf8::lower(pp), "empty scene,"))
      pp = "empty scene, " + art_en + ", " + utf8::slice(pp, 12);
    else
      pp = art_en + ", " + pp;
    changed = true;
    log_line("[pipeline] 画风关键词已注入开头: " + ctx.asset_id + " (art_style=" + ctx.art_style + ")");
  }
  // Closing marks are trimmed on both sides before comparing, so a prompt ending in "ink wash."
  // already counts as ending in "ink wash". Otherwise "a knight, " becomes "a knight, ink wash".
  // Only the end is tested: keywords in the middle of the prompt do not prevent the addition.
  if (kind == KIND_CHARACTER_IMAGE && !art_en.empty()) {
    const std::string trimmed = utf8::rstrip(pp, kTrimMarks);
    if (!utf8::ends_with(trimmed, utf8::rstrip(art_en, kTrimMarks))) {
      pp = trimmed + ", " + art_en;
      changed = true;
      log_line("[pipeline] 角色图画风关键词末尾二次注入: " + ctx.asset_id);
    }
  }
  if (changed) payload["positive_prompt"] = pp;
  if (!art_en.empty() && !ctx.video_style_declared) {
    const std::string neg = stages::get_art_style_negative(ctx.art_style);
    if (!neg.empty() && !has(text_of(get_or(payload, "negative_prompt", "")), neg)) append_negative(payload, neg);
  }
  if (kind == KIND_CHARACTER_IMAGE) {
    // Appended unless the negative already holds the whole character negative.
    const std::string cur_style = utf8::lower(utf8::strip(ctx.art_style));
    const std::string char_neg = get_character_negative(cur_style);
    // Compared in lower case on both sides, unlike the scene and style negatives, which must match
    // exactly.
    if (!has(utf8::lower(text_of(get_or(payload, "negative_prompt", ""))), utf8::lower(char_neg))) {
      append_negative(payload, char_neg);
      log_line("[pipeline] 角色图画风适配负向提示词已添加(style=" + cur_style + "): " + ctx.asset_id);
    }
  }

  // Workflow parameters.
  ctx.stage = stage_of_kind(kind).value_or("");
  // A kind without a stage gets an empty parameter set, so the lookups below find nothing and the
  // image sizes fall back to their defaults.
  if (!ctx.stage.empty())
    ctx.wf_params = workflow_params_.get_params(ctx.pid, ctx.stage);
  else
    ctx.wf_params = Json{{"params", Json::object()}};
  const Json& params = jget(ctx.wf_params, "params");
  ctx.params = params.is_object() ? params : Json::object();
  {
    // A stored seed that is not a number counts as random.
    const Json seed = get_or(ctx.params, "seed", -1);
    // Zero is a valid seed and is kept. A negative one, such as the default -1, leaves the key out
    // of the payload.
    if (seed.is_number() && seed.get<double>() >= 0) payload["seed"] = seed;
  }
  // A stored null is treated like a missing key and does not reach the payload.
  for (const char* key : {"cfg", "steps", "sampler_name", "scheduler", "denoise"})
    if (ctx.params.contains(key) && !ctx.params[key].is_null()) payload[key] = ctx.params[key];

  // Retired kinds.
  const std::string shown_id = ctx.asset_id.empty() ? "?" : ctx.asset_id;
  // Logged before throwing, because the exception skips the exit log of end_frame. The same holds
  // for the segment kind below.
  if (kind == KIND_STORYBOARD_KEYFRAME) {
    vlog(ctx, "❌ 即将 raise: KIND_STORYBOARD_KEYFRAME 不应出现（V2.2.2 已弃用）");
    throw RuntimeError("关键帧资产 " + shown_id +
                       " 不应出现（V2.1.4 方案B 已弃用 keyframe 生成，V2.2.2 long_take 全量废除后统一走 cut "
                       "模式）。请检查 asset_model 是否仍派生 keyframe。");
  }
  if (kind == KIND_STORYBOARD_SEGMENT) {
    vlog(ctx, "❌ 即将 raise: KIND_STORYBOARD_SEGMENT 不应出现（V2.2.2 已弃用）");
    throw RuntimeError("分段视频资产 " + shown_id +
                       " 不应出现（V2.1.4 方案B segment 已弃用，V2.2.2 long_take 全量废除后统一走 cut "
                       "模式）。请检查 asset_model 是否仍派生 segment。");
  }
}

void PayloadBuilder::image_tail(BuildContext& ctx) {
  const bool character = ctx.kind == KIND_CHARACTER_IMAGE;
  const Json& params = ctx.params;
  Json& payload = ctx.payload;
  // Stored parameters win over the defaults, which depend on the kind: 2304 x 768 (3:1) for a
  // character, 1536 x 864 (16:9) for a scene.
  payload["width"] = get_or(params, "width", character ? 2304 : 1536);
  payload["height"] = get_or(params, "height", character ? 768 : 864);
  payload["storyboard_engine"] = "krea2";
  Json gen_params = Json::object();
  // Records the stored parameters, not the payload: with no stored width the payload gets its
  // default while gen_params holds null. Each of the seven keys is present.
  for (const char* key : {"width", "height", "cfg", "steps", "sampler_name", "scheduler", "seed"})
    gen_params[key] = get_or(params, key, nullptr);
  // Building an image payload thus also writes to the asset library, not just to the returned
  // value.
  library_.update_asset_fields(ctx.pid, ctx.asset_id, Json{{"extra", Json{{"gen_params", gen_params}}}});
}

// Only reads the context and logs it, so it can run for each kind whatever keys the payload holds.
void PayloadBuilder::end_frame(BuildContext& ctx) {
  const Json& payload = ctx.payload;
  const Json& pp = jget(payload, "positive_prompt");
  const size_t prompt_len = truthy(pp) ? utf8::length(text_of(pp)) : 0;
  std::string refs = "N/A";
  if (payload.contains("reference_images")) {
    const Json& list = payload["reference_images"];
    // A null or empty list is logged as 0, while N/A means the key was never set.
    refs = std::to_string(truthy(list) ? list.size() : 0);
  }
  vlog(ctx, "_build_payload 出口: kind=" + ctx.kind + " engine=" + shown(jget(payload, "storyboard_engine")) +
                " h3_length=" + shown(jget(payload, "h3_length")) + " width=" + shown(jget(payload, "width")) +
                " height=" + shown(jget(payload, "height")) + " prompt_len=" + std::to_string(prompt_len) +
                " reference_images=" + refs + " image_path=" + (payload.contains("image_path") ? "Y" : "N"));
}

// Returns the path exactly as given; the resolved one serves only for the check. An empty path,
// one that confine rejects and one that is not a regular file all end in the same exception.
std::string PayloadBuilder::usable_image_path(const BuildContext& ctx, const std::string& path) {
  if (!path.empty()) {
    const auto real = confine(library_.project_assets_dir(ctx.pid), path_from(path));
    // With an error code, a file system error makes the test false and leads to the exception
    // below, instead of throwing a different one from here.
    std::error_code ec;
    if (real && fs::is_regular_file(*real, ec)) return path;
  }
  const std::string owner = shown(get_or(ctx.asset, "owner_ref", nullptr));
  vlog(ctx, "❌ 即将 raise: 参考图不可用 (owner_ref=" + owner + ") path=" + path);
  throw RuntimeError("镜头 " + owner + " 的参考图不可用（文件缺失或不在素材目录内）: " + path);
}

}  // namespace orvane::production
