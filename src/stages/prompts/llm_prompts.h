// Prompt library: the system prompts and the per-stage prompt builders.
// Every builder returns the pair (user prompt, system prompt); builders are pure
// functions of their arguments and constant texts (no files, no model, no state).
// A builder that takes a stage template ({requirements, example} or null) appends
// its block last, so a caller may append text of its own behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "stages/prompts/art_styles.h"

namespace orvane::stages {

struct PromptPair {
  std::string user;
  std::string system;
};

// Director persona for the full builders; assistant persona for the local_ builders.
extern const std::string_view BASE_SYS;
extern const std::string_view LOCAL_BASE_SYS;

// Records written into prompts: indent 2, non-ASCII as is, key order kept.
std::string dump(const Json& obj);
// `custom` with the stage template block appended, or unchanged when the template is
// null, empty or blank.
std::string inject_template(const std::string& custom, const Json& tmpl);

// Stage key -> one line of numbered review criteria (six stages; setup has none).
extern const Json REVIEW_CRITERIA;

// Setup and outline.
PromptPair setup_prompt(const std::string& idea, const Json& target_sec, const Json& episodes,
                        const std::string& genre = "", const std::string& style = "",
                        const Json& tmpl = nullptr);
PromptPair outline_prompt(const Json& meta, const Json& tmpl = nullptr);

// Script, written one group of scenes at a time. A scene of `scene_group` without a
// text `scene_id` throws.
PromptPair script_segment_prompt(const Json& meta, const Json& outline, const Json& scene_group,
                                 int64_t scene_idx, int64_t total_groups,
                                 const std::string& rolling_summary, const Json& tmpl = nullptr,
                                 std::optional<int64_t> remaining_beat_quota = std::nullopt);
PromptPair script_summary_prompt(const std::string& segment_text);

// Review and repair.
PromptPair review_prompt(const std::string& stage, const std::string& data_json,
                         const std::string& upstream_json, const std::string& criteria);
PromptPair local_tag_format_prompt(const std::string& text);
PromptPair po_missing_fields_prompt(const Json& existing_data,
                                    const std::string& missing_fields_desc,
                                    const Json& tmpl = nullptr);

// Characters and scenes (`outline` is accepted and not read).
PromptPair characters_scenes_prompt(const Json& meta, const Json& outline, const Json& script,
                                    const Json& tmpl = nullptr);
PromptPair local_characters_scenes_prompt(const Json& meta, const Json& outline,
                                          const Json& script, const Json& tmpl = nullptr);

// Storyboard (`meta` and `scenes` are not read by the local variant).
PromptPair storyboard_prompt(const Json& meta, const Json& script, const Json& characters,
                             const Json& scenes, const Json& target_sec, const Json& tmpl = nullptr);
PromptPair local_storyboard_prompt(const Json& meta, const Json& script, const Json& characters,
                                   const Json& scenes, const Json& target_sec,
                                   const Json& tmpl = nullptr);

// Video prompts for the H3 engines (`scenes` is not read; `fps` null: VIDEO_FPS).
PromptPair video_prompts_prompt(const Json& meta, const Json& storyboard, const Json& characters,
                                const Json& scenes, const Json& fps = nullptr,
                                const std::string& engine = "h3_i2v", const Json& tmpl = nullptr);
PromptPair local_video_prompts_prompt(const Json& meta, const Json& storyboard,
                                      const Json& characters, const Json& scenes,
                                      const Json& fps = nullptr,
                                      const std::string& engine = "h3_ref2va",
                                      const Json& tmpl = nullptr);

// One shot's video prompt rewritten into the six-section reference form.
PromptPair h3_prompt_enhancer_prompt(const std::string& video_prompt, const Json& characters,
                                     const Json& duration_sec,
                                     const std::string& engine = "h3_i2v",
                                     const Json& dialogue_in_video = nullptr,
                                     const Json& picture_refs = nullptr,
                                     const Json& tmpl = nullptr);

}  // namespace orvane::stages
