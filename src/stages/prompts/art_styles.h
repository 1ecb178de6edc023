// The art styles a project may choose: image prompt fragments, H3 style declarations,
// negative prompts and Chinese display names, keyed by the style's key.
#pragma once

#include <string>

#include "base/json.h"

namespace orvane::stages {

// art style key -> text, eleven keys in table order.
extern const Json ART_STYLE_PROMPTS;
extern const Json ART_STYLE_H3_DECLARATIONS;
extern const Json ART_STYLE_NEGATIVES;
// Art-style key -> Chinese display name (eleven rows).
extern const Json ART_STYLE_CN_NAMES;

// The table's text for the key; empty for an empty or unknown key.
std::string get_art_style_prompt(const std::string& art_style);
std::string get_art_style_negative(const std::string& art_style);
std::string get_h3_style_declaration(const std::string& art_style);

}  // namespace orvane::stages
