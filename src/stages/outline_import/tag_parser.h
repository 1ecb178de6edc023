// Reader of the block-and-field tag format of a prompt-overview document:
//   ═════ 角色 ═════
//   角色名：盘古 / 标签：主角A / 定位：主角
//   外观：身材高大
// Blocks open with a header line of "═" rules around the block's name; fields are
// "name：value" lines (several per line with "/" or "｜"), a name alone on its line
// takes the following lines as its value. parse_prompt_overview reads a whole
// document into the prompt-overview result, with a model fallback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "stages/llm/llm_call.h"

namespace orvane::stages {

// ---- text layer: blocks and fields
using TagBlock = std::pair<std::string, std::string>;  // (block_name, block_text)
struct FieldLine {
  std::string name;   // as written
  std::string key;    // the name without ASCII spaces
  std::string value;  // "" for a name alone with its colon
};

// Field name -> standard key, in table order.
const std::vector<std::pair<std::string, std::string>>& FIELD_SYNONYMS();
// Standard key -> default value, in table order.
const Json& DEFAULT_VALUES();

std::vector<TagBlock> split_blocks(std::string_view text);
std::optional<FieldLine> parse_field_line(std::string_view line);
std::string normalize_field_name(std::string_view raw_name);
// Standard key -> raw value text, in first-stored order (a later field replaces the value).
Json parse_kv_pairs(std::string_view block_text);

// ---- meta, character and scene blocks
Json parse_meta_block(std::string_view block_text);
std::vector<std::string> split_character_block_by_name(std::string_view block_text);
std::vector<std::string> split_scene_block_by_id(std::string_view block_text);
Json parse_character_block(std::string_view block_text);
Json parse_scene_block(std::string_view block_text);

// ---- shot blocks and dialogue
std::vector<std::string> split_shot_block_by_id(std::string_view block_text);
Json parse_shot_block(std::string_view block_text);
// The first run of decimal digits of the text (an integer is returned as it is);
// `def` for null, empty text or text without a digit.
int64_t parse_int(const Json& s, int64_t def = 0);
// (dialogue entries {speaker, line, start_sec, end_sec}, has_dialogue)
std::pair<Json, bool> extract_dialogue_list(std::string_view dialogue_text,
                                             std::string_view dialogue_timing = "");

// ---- the whole document
Json empty_result();
Json parse_continuity_rules(std::string_view text);
Json parse_asset_summary(std::string_view text);
Json parse_blocks_to_dict(std::string_view text);
bool validate_result(const Json& result);
// The prompt pair (user, system) asking the model to convert tag-format text to the
// prompt-overview JSON.
using TagFormatPromptFn = std::function<std::pair<std::string, std::string>(const std::string&)>;
// The prompt library's tag-format prompt.
std::pair<std::string, std::string> library_tag_format_prompt(const std::string& text);

// What the model fallback (L2) needs: the model call (none: the fallback cannot run) and
// the prompt that asks for the conversion.
struct TagModelFallback {
  const LlmCaller* llm = nullptr;
  TagFormatPromptFn prompt = library_tag_format_prompt;
};

// The model's conversion of the text, or nothing when the reply is no JSON object.
std::optional<Json> llm_fallback_parse(std::string_view text, const StatusFn& on_status = {},
                                        const TagModelFallback& fallback = {});
// L1 by code, then (when allowed) L2 by the model; ValueError when both fail.
Json parse_prompt_overview(std::string_view text, const StatusFn& on_status = {},
                           bool llm_fallback = true,
                           const std::optional<std::string>& pid = std::nullopt,
                           const TagModelFallback& fallback = {});
// An old overview stored as JSON is returned as parsed; anything else as tag format.
Json parse_from_text_content(std::string_view text_content, const StatusFn& on_status = {},
                             const std::optional<std::string>& pid = std::nullopt,
                             const TagModelFallback& fallback = {});

}  // namespace orvane::stages
