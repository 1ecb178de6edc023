// The asset record: kinds, states, stable ids and the task type of a kind.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::production {

class ElementResolver;

inline constexpr char KIND_CHARACTER_IMAGE[] = "character_image";
inline constexpr char KIND_SCENE_IMAGE[] = "scene_image";
inline constexpr char KIND_STORYBOARD_IMAGE[] = "storyboard_image";
inline constexpr char KIND_STORYBOARD_VIDEO[] = "storyboard_video";
inline constexpr char KIND_STORYBOARD_KEYFRAME[] = "storyboard_keyframe";
inline constexpr char KIND_STORYBOARD_SEGMENT[] = "storyboard_segment";
inline constexpr char KIND_OUTLINE[] = "outline";
inline constexpr char KIND_SCRIPT[] = "script";
inline constexpr char KIND_PROMPT_OVERVIEW[] = "prompt_overview";

// "storyboard_image" is a kind but in neither list.
inline constexpr std::array<std::string_view, 8> ALL_KINDS = {
    KIND_CHARACTER_IMAGE, KIND_SCENE_IMAGE, KIND_STORYBOARD_VIDEO, KIND_STORYBOARD_KEYFRAME,
    KIND_STORYBOARD_SEGMENT, KIND_OUTLINE, KIND_SCRIPT, KIND_PROMPT_OVERVIEW};
inline constexpr std::array<std::string_view, 5> GENERATABLE_KINDS = {
    KIND_CHARACTER_IMAGE, KIND_SCENE_IMAGE, KIND_STORYBOARD_VIDEO, KIND_STORYBOARD_KEYFRAME,
    KIND_STORYBOARD_SEGMENT};

inline constexpr char STATE_PROMPT_READY[] = "prompt_ready";
inline constexpr char STATE_QUEUED[] = "queued";
inline constexpr char STATE_GENERATING[] = "generating";
inline constexpr char STATE_GENERATED[] = "generated";
inline constexpr char STATE_CONFIRMED[] = "confirmed";
inline constexpr char STATE_FAILED[] = "failed";

inline constexpr std::array<std::string_view, 6> ALL_STATES = {
    STATE_PROMPT_READY, STATE_QUEUED, STATE_GENERATING, STATE_GENERATED, STATE_CONFIRMED,
    STATE_FAILED};

// The one state in which an upstream asset counts as available.
inline constexpr char DOWNSTREAM_TRIGGER_STATE[] = "confirmed";

// "A" + the first 10 hex digits of MD5("kind|owner_ref|view" [+ "|content_hash"]).
// A caller holding a JSON owner (a numeric shot id) passes its py::str.
std::string stable_id(const std::string& kind, const std::string& owner_ref,
                      const std::string& view = "", const std::string& content_hash = "");
// Public name of stable_id, same result.
std::string asset_id_for(const std::string& kind, const std::string& owner_ref,
                         const std::string& view = "", const std::string& content_hash = "");

// "" for an empty prompt, else the first 8 hex digits of MD5(prompt), untrimmed.
std::string video_content_fingerprint(const std::string& prompt);

// A new AssetItem: the 19 keys in their order, state "prompt_ready". A null or empty
// depends_on / extra becomes a new empty list / map.
Json make_asset(const std::string& kind, const std::string& owner_ref, const std::string& prompt,
                const std::string& stage_source, const std::string& owner_display = "",
                const std::string& view = "", Json depends_on = nullptr, Json extra = nullptr);

// Task type under which an asset of this kind is generated; unknown kinds are their own type.
std::string task_type_for_kind(const std::string& kind);

// --- derivation from confirmed stages (asset_model_derive.cpp) ------------------

// The asset records a confirmed stage yields, as a new list (nothing is written or
// registered): "characters" the character sheets then the scene images, "scenes" the scene
// images, "storyboard" none (warnings only), "video_prompts" one clip per shot,
// "prompt_overview" characters + storyboard + video_prompts; any other stage none.
// resolver null: clips get no elements and only their clip dependency. An unreadable stage
// file or a shot still marked long_take raises and returns nothing.
Json derive_assets_from_stage(const std::string& pid, const std::string& stage, const ProjectStore& store,
                              const ElementResolver* resolver);

// The final clip prompt of one video-prompt shot: its six-segment video_prompt, else its six
// segment fields merged, else one assembled from sb_shot (its storyboard shot of the same id,
// or an empty map), else its video_prompt; then the dialogue tags normalised and, without a
// real dialogue line, every trace of speech removed. Logs the choice.
std::string clip_prompt_for_shot(const Json& vp_shot, const Json& sb_shot, const Json& chars_list,
                                 const Json& scenes_list);

// --- clip prompt texts (asset_model_prompts.cpp) --------------------------------

// A complete six-segment clip prompt from a storyboard shot, the character and scene
// records and the video-prompt shot.
std::string convert_legacy_to_six_segment(const Json& sb_shot, const Json& chars_list, const Json& scenes_list,
                                          const Json& vp_shot);
// Older dialogue tags rewritten to "<d>[Chinese] line</d>", curly quotes straightened.
std::string clean_dialogue_speaker_for_audio(const std::string& text);
// Dialogue tags (unless a voice-over keeps them), lip timing, speaking instructions and
// silence phrases removed; white space runs become one blank (one line).
std::string clean_no_dialogue_contradictions(const std::string& prompt);

}  // namespace orvane::production
