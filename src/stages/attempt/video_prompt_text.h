// Texts of video prompts, as the prompt-overview build finishes them:
//   timeline      shots with a timeline of two or more segments become sub-shots
//   sections      one bracketed section ("[Style] ...") of a prompt
//   colour        later shots take the first shot's colour look into their Style section
//   composition   the six-section enhancer record and the three tag-format fields as one text
//   dialogue tags listing, canonical rewriting and parking of "<d>[Chinese] ...</d>" tags,
//                 English lip-sync sentences in the Duration section
//   tallies       enhanced shots and storyboard length, with their status lines
// Nothing here keeps state between calls; a record of the wrong form raises (TypeError,
// AttributeError) where the text says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "stages/validation/stage_validation.h"

namespace orvane::stages {

// ---- timeline ----

// Added to the text of a sub-shot whose parent shows two or more characters.
extern const char* const SPATIAL_HINT;
// The Style text of a sub-shot whose parent gives none.
extern const char* const DEFAULT_STYLE;

// vp_data with every shot whose timeline holds two or more valid segments (start_sec <
// end_sec) replaced by one sub-shot per segment, when the segments add up to the shot's
// length within 0.5 s; other shots and fields stay (moved, so pass an rvalue to keep their
// identity). A sub-shot carries its lines with times relative to its segment. vp_data
// comes back as it is when it is empty, not a record, or has no shots. `sb` is not read.
Json parse_timeline_segments(Json vp_data, const Json& sb);
// The sub-shot's prompt: "[Style] ..." from the parent, the segment's own text (with the
// spatial hint for two or more characters), then the parent's sound and music lines.
// "" when the segment has no sub_prompt.
std::string build_sub_video_prompt(const Json& parent_shot, const Json& segment);
// Copies of the lines that overlap (seg_start, seg_end), strictly, in their order; times
// read 0 when absent.
Json filter_dialogue_for_segment(const Json& dialogues, double seg_start, double seg_end);

// ---- sections ----

// The text of section "[<name>]" (name used as a pattern), trimmed: from after the header
// and its white space to the next line break followed by "[", or the end.
std::string extract_section(std::string_view video_prompt, std::string_view section_name);
// Byte offset where a section whose text starts at `from` ends: at the line break before a
// line that begins with "[", or at the next section header ("[Shot ", "[Style]",
// "[Detail]", "[Duration]", "[Sound]", "[Music]", "[Light]", "[Environment]"), else the end.
size_t section_end(std::string_view text, size_t from);

// ---- colour ----

// Takes the colour look of the first shot's Style section and appends ", consistent color
// grading throughout: <look>" to the Style section of every later shot that does not name
// it. Changes the prompts in place (and their twins); returns vp_data.
Json& enforce_color_consistency(Json& vp_data, Twins* twins = nullptr);

// ---- composition ----

// "subject_definitions:", "summary:", "retention_analysis:", "detailed_description:",
// "overall_soundscape:", "non_diegetic_music:" sections of an enhancer record, the empty
// ones left out, joined by blank lines; diagnostics to the log "stages.redteam".
std::string compose_h3_six_sections(const Json& enh_data);
// The picture description (or the prompt), "Overall soundscape: ..." and "Non-diegetic
// music: ..." of a shot, joined by blank lines. A field that is not text raises TypeError.
std::string compose_h3_three_fields(const Json& shot);

// ---- dialogue tags ----

// One dialogue tag: the text as written, its content, "old" ("[zh]...[/zh]") or "new"
// ("<d>[zh|Chinese] ...</d>"), and its byte offset in the prompt.
struct ZhTag {
  std::string full;
  std::string content;
  std::string fmt;
  size_t pos = 0;
};
// The tags in text order.
std::vector<ZhTag> find_all_zh_tags(std::string_view vp_text);
// The line without white space, except that a run between two Latin letters or digits
// becomes one blank ("OK let's go"). Null lines are passed as "".
std::string normalize_zh_content(std::string_view s);
// "<d>[Chinese] " + normalised new_content + "</d>" in place of the tag old_full_match that
// stands at byte offset pos (the first occurrence when pos is not given or holds another
// text); vp_text unchanged when there is none. fmt selects nothing.
std::string replace_zh_tag_content(std::string_view vp_text, std::string_view old_full_match,
                                   std::string_view new_content, std::string_view fmt,
                                   std::optional<size_t> pos = std::nullopt);
// The sentences, joined by blanks, into the "[Duration]" section: behind its first ".
// No ..." full stop, else behind its first sentence end followed by white space, else
// right behind the header; without the header, as a lip-sync block at the end.
std::string inject_en_dialogue_into_duration(std::string_view vp_text,
                                             const std::vector<std::string>& inject_parts_en);

// One shot's tag pass: the parked tag texts and the two substitution callbacks.
class ZhTagPass {
 public:
  // Parks the matched tag and returns its placeholder.
  std::string protect_zh_stg(const Match& m);
  // The canonical tag for the content in group 1 of an old-form match.
  std::string old_to_new_stg(const Match& m) const;
  // NUL "ZHSTG" index NUL.
  static std::string placeholder(size_t index);

  // Parked texts, by index; empty at the start of a shot.
  std::vector<std::string> zh_ph;
};

// ---- tallies ----

// Shots whose `enhanced` is set (not empty).
int64_t n_enhanced(const Json& enhanced_shots);
// Sum of the shots' duration_sec (0 when absent), whole or fractional as the values are.
Json total_dur(const Json& shots);
// "✅ H3增强完成：<n>/<shots> 镜头已增强".
std::string h3_enhanced_status(int64_t enhanced, size_t shots);
// "✅ [2/3] 时长自动修正：缩放后总时长 <total>s（目标 <target>s）".
std::string scaled_duration_status(const Json& total, const Json& target);

}  // namespace orvane::stages
