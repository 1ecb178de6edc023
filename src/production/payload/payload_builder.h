// The generation payload builder: one asset record (character sheet, scene image or
// storyboard clip) becomes the payload map of one generation task. The prompt is cleaned
// for its kind and the project's art style, style words and negatives are added, the
// stage's sampler values copied; images get their size and engine, clips their engine,
// length, size, reference images and the characters' appearance.
//
// A build keeps its working values in a BuildContext and runs one step function per
// concern on it, in a fixed order (see build_payload). A refusal is a RuntimeError with a
// Chinese text; other failures keep their kind. The builder keeps no state between
// builds and takes no lock: builds of different assets may run on different threads.
//
// The production pipeline's own operations are reached through PayloadPipeline.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/config.h"
#include "core/shot_id.h"
#include "production/payload/payload_pipeline.h"

namespace orvane {
class Match;
class ProjectStore;
}  // namespace orvane

namespace orvane::engine {
class WorkflowParams;
class WorkflowSelector;
}  // namespace orvane::engine

namespace orvane::stages {
class BaseTranslator;
class Translator;
}  // namespace orvane::stages

namespace orvane::production {

class AssetLibrary;
class ElementResolver;

// --- prompt tables -------------------------------------------------------------

// Person words of the scene sanitizer (66 Chinese, then 30 English).
extern const std::array<std::string_view, 96> SCENE_PERSON_KEYWORDS;
// Constraint phrases the scene sanitizer adds back itself.
extern const std::array<std::string_view, 14> SCENE_SKIP_PATTERNS;
// The scene images' negative prompt.
extern const std::string_view SCENE_NEGATIVE;

// Art style -> guide text put at the head of a character prompt (eleven styles, the
// same keys in both tables, "realistic" first).
extern const std::array<std::pair<std::string_view, std::string_view>, 11> CHARACTER_STYLE_PREFIX;
// Art style -> negative text ("NOT ..." phrases).
extern const std::array<std::pair<std::string_view, std::string_view>, 11> CHARACTER_STYLE_NEGATIVE;
// The "realistic" negative, for a style that is not a key.
extern const std::string_view CHARACTER_STYLE_NEGATIVE_DEFAULT;
// "", "cinematic", "cyberpunk", "realistic".
extern const std::array<std::string_view, 4> CHARACTER_REALISTIC_STYLES;
extern const std::array<std::string_view, 35> CHARACTER_MULTI_PERSON_TRIGGERS;
// 3D triggers replaced (or removed: empty replacement) under realistic styles.
extern const std::array<std::pair<std::string_view, std::string_view>, 8> CHARACTER_3D_TRIGGERS_REALISTIC_ONLY;
extern const std::string_view CHARACTER_SINGLE_PERSON_TERMS;
extern const std::string_view CHARACTER_3_VIEW_TERMS;
extern const std::string_view CHARACTER_MULTI_PERSON_NEGATIVE;

// "h3_i2v", "h3_t2va", "h3_fl2v", "h3_ref2va": whole names only.
extern const std::array<std::string_view, 4> H3_ENGINES;
bool is_h3_engine(const Json& engine);

// The hint appended to a portrait clip's character block.
extern const std::string_view PORTRAIT_COMPOSITION_HINT;

// --- prompt operations (pure; safe from any thread) -----------------------------

// An empty-scene prompt: person clauses and repeated constraint clauses dropped, the rest
// between the fixed head and tail. A prompt cleaned before comes back only stripped.
std::string sanitize_scene_prompt(std::string_view raw_prompt);
// A single-person three-view prompt for the art style (unknown styles take the realistic
// texts). An empty or blank prompt comes back unchanged.
std::string sanitize_character_prompt(std::string_view raw_prompt, std::string_view art_style = "realistic");
// The character negative of an art style, without its "NOT"/"NO" words.
std::string get_character_negative(std::string_view art_style = "realistic");
// Whether the text after the prompt's "detailed_description:" label (400 characters)
// names a style.
bool video_prompt_has_style_declaration(std::string_view prompt);
// Every whole word NOT, not, NO or no with the white space after it removed.
std::string strip_not(std::string_view s);
// The prompt without the character block or composition hint that a build appended to it
// (from " | " and a block label to the end, then trailing hints).
std::string strip_feature_tail(std::string_view prompt);

// The placeholder of a shielded dialogue tag: NUL, "DLGTAG", its index in `dlg_ph`, NUL.
std::string dialogue_placeholder(size_t index);
// Appends the matched dialogue tag to `dlg_ph` and returns its placeholder.
std::string protect_d_tags(const Match& m, std::vector<std::string>& dlg_ph);
// The last tidy-up of a clip prompt: horizontal white-space runs to one space, runs of full
// stops to one outside Chinese dialogue tags (shielded through `dlg_ph`, which starts
// empty), empty bar pairs to a space, " ,.;|" trimmed from both ends.
std::string tidy_final_prompt(std::string_view text, std::vector<std::string>& dlg_ph);

// --- the builder ------------------------------------------------------------------

struct PayloadOptions {
  int video_fps = VIDEO_FPS;  // frame rate of the engines outside the H3 family
  bool h3_enhancer_enabled = H3_ENHANCER_ENABLED;  // use the enhancer stage's prompts
  // The engine translator of the final pass; empty: stages::get_translator.
  std::function<const stages::BaseTranslator&(std::string_view engine)> translator_for;
  // The speaker-mark repair of the final pass (outlives the builder); none: the stage's own.
  const SpeakerMarkRepair* speaker_marks = nullptr;
};

// Working values of one build, read and extended by the step functions.
struct BuildContext {
  std::string pid;
  Json asset;              // the record as given
  std::string asset_id;    // "" when the record has none
  std::string kind;
  Json payload = Json::object();
  Json meta = Json::object();
  Json asset_extra = Json::object();  // the asset's extra, {} when it has none
  std::string art_style;              // the project's art-style key as stored
  std::string art_style_en;           // its English style words, "" when unknown
  bool video_style_declared = false;
  std::string stage;                  // generation stage of the kind, "" when none
  Json wf_params = Json::object();
  Json params = Json::object();

  // Video working values.
  Json engine;                       // text or null
  Json dur = DEFAULT_CLIP_SECONDS;   // planned duration in seconds
  Json extra = Json::object();       // the asset's extra, {} when missing or empty
  Json cont_mode = "anchor";
  bool is_continuation = false;
  Json elements = Json::object();    // the shot's elements after the storyboard fallback
  Json parent_shot_id;
  bool is_timeline_segment = false;
  bool has_characters = false;
  // Entries of reference_images that are scene images (the rest show characters).
  std::vector<std::string> scene_refs;
  // Character names in the order of the character images, set by the reference order.
  Json final_char_names = Json::array();
  // Dialogue tags set aside by the final prompt pass, in order of appearance.
  std::vector<std::string> dlg_ph;
};

// Working values handed from the first half of the final prompt pass to the second.
struct FinalPromptState {
  std::string final_prompt;
  Json dialogue_list = Json::array();
  bool has_valid_dialogue = false;
  std::string engine;  // lower case
  const stages::BaseTranslator* translator = nullptr;
};

class PayloadBuilder {
 public:
  PayloadBuilder(ProjectStore& store, AssetLibrary& library, const ElementResolver& resolver,
                 engine::WorkflowParams& workflow_params, engine::WorkflowSelector& selector,
                 stages::Translator& translator, PayloadPipeline& pipeline, PayloadOptions options = {});

  // The payload of one asset. RuntimeError (Chinese text) when the asset cannot be built
  // now; other errors of the services pass through with their kind.
  Json build_payload(const std::string& pid, const Json& asset);

  // --- steps, in build order ---------------------------------------------------
  // Entry logs, base payload, video-model tier, art style, prompt styling by kind,
  // workflow parameters, refusal of retired kinds.
  void begin_frame(BuildContext& ctx);
  // Image size, engine "krea2", generation parameters recorded on the asset.
  void image_tail(BuildContext& ctx);
  // Clip duration, continuation, elements (storyboard fallback), engine choice.
  void video_engine_and_elements(BuildContext& ctx);
  // Frame count, size, steps and seed by engine family.
  void video_length_and_size(BuildContext& ctx);
  // Reference images of the reference-driven engine (mentions or elements).
  void reference_images(BuildContext& ctx);
  // Refuses a shot whose characters lack a confirmed character image, with an alert.
  void character_reference_block(BuildContext& ctx);
  // storyboard_engine = the chosen engine.
  void record_engine(BuildContext& ctx);
  // Feature injection, style and duration segments, timeline markers, enhancer, and the
  // translation for engines that need English.
  void video_finishing(BuildContext& ctx);
  // Appends the characters' appearance to a clip prompt and writes the prompt back.
  // Never throws.
  void inject_character_features(BuildContext& ctx);
  // H3 engines with a known art style: the style words at the head of the [Style]
  // segment, the style's NOT words behind the [Duration] text.
  void style_and_duration_segments(BuildContext& ctx);
  // The enhancer stage's prompt of the shot in place of the prompt; never throws.
  void apply_h3_enhancer(BuildContext& ctx);
  // "h3_ref2va" without reference images: the shot's confirmed scene image, else refused.
  void reference_fallback(BuildContext& ctx);
  // Character images in the order of the prompt's subject declarations; never throws.
  void character_reference_order(BuildContext& ctx);
  void picture_reference_map(BuildContext& ctx);  // with reference images
  // Without reference images: the previous clip's tail frame or the scene image, else a
  // waiting refusal.
  void first_frame(BuildContext& ctx);
  // gen_params and translated_prompt on the asset; "ltx" for engines outside H3.
  void record_video_params(BuildContext& ctx);
  // Both halves of the final prompt pass.
  void final_prompt_pass(BuildContext& ctx);
  // Dialogue list, empty-prompt fallback, marker removal, translator clean-ups, tidy-up.
  FinalPromptState final_prompt_pass_one(BuildContext& ctx);
  // Dialogue log and repairs, diagnostic dump, write-back, six-section check.
  void final_prompt_pass_two(BuildContext& ctx, FinalPromptState& st);
  // The exit log line.
  void end_frame(BuildContext& ctx);

  // An image path for the payload: an existing regular file inside the project's asset
  // folder, links followed; else a video log line and RuntimeError. Returns the path.
  std::string usable_image_path(const BuildContext& ctx, const std::string& path);

  void vlog(const BuildContext& ctx, const std::string& msg) const;

 private:
  ProjectStore& store_;
  AssetLibrary& library_;
  const ElementResolver& resolver_;
  engine::WorkflowParams& workflow_params_;
  engine::WorkflowSelector& selector_;
  stages::Translator& translator_;
  PayloadPipeline& pipeline_;
  PayloadOptions options_;
};

}  // namespace orvane::production
