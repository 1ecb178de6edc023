// Steps of the outline document import that work on the parsed outline (po_data):
//   merge_multi_json_document  several JSON objects in one text -> one outline map (null: none)
//   auto_fix_json_syntax       last-resort text repair: trailing commas, curly quotes, closers
//   normalize_prompt_data      layout, characters, scenes, shots, dialogue timing, fps, style
//   auto_fix_prompt_overview   completes missing characters, scenes, three-view prompts, tags
//   validate_prompt_overview   issues (reject) and warnings (pass) of the outline's structure
// The outline steps edit the map in place and return their fix texts in the order made. A
// value they cannot handle fails the whole step with a Python-kind error (TypeError,
// AttributeError); the map keeps what was done before, the step's fixes are not returned.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane::stages {

using FixList = std::vector<std::string>;

// The merged map of a text holding two or more top-level objects that parse to maps;
// null otherwise. Never fails.
Json merge_multi_json_document(std::string_view text);

struct SyntaxRepair {
  std::string text;  // the input when nothing applied
  FixList fixes;     // at most three entries
};
// Repairs only text outside strings; never checks that the result is valid JSON.
SyntaxRepair auto_fix_json_syntax(std::string_view json_str);

// A `data` that is not a map is left alone (empty list).
FixList normalize_prompt_data(Json& data);

// The three-view prompt of a character without one; values that are not texts are written
// in their printed form.
std::string generate_fallback_three_view(const Json& name, const Json& appearance,
                                         const Json& art_style);
// A `data` that is not a map is left alone (empty list). Prints a "[容错] " line per
// inferred list.
FixList auto_fix_prompt_overview(Json& data);

// {ok, error} | {ok: false, error, partial, warnings} | {ok: true, warnings, continuity_rules}
Json validate_prompt_overview(const Json& data);

// What a tag-block outline that failed the check lacks, each gap in the block form's own words
// (which block or line to write); empty when the gaps are none the blocks can name.
std::vector<std::string> tag_outline_gaps(const Json& data);

}  // namespace orvane::stages
