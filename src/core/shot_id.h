// Shot ids as the stages write them, "S1-2", "s1_2", "S1-2-A": an optional S, the scene
// number, the shot number and an optional suffix, joined by '-' or '_'; and the length of a
// clip whose shot gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/regex.h"

namespace orvane {

// Seconds of a clip whose shot plans no duration.
inline constexpr int DEFAULT_CLIP_SECONDS = 5;

// A whole well-formed id; groups: 1 scene, 2 shot, 3 suffix (absent when there is none).
const Regex& shot_id_grammar();

// A sub-shot: a well-formed id whose suffix is one Latin letter.
struct SubShotId {
  std::string main;    // the id without its suffix, "S1-2"
  std::string letter;  // the suffix as written
};
std::optional<SubShotId> sub_shot_id(std::string_view id);

// A run of decimal digits of any script as the ASCII digits of its value without leading
// zeros ("0" for none): shot numbers compared as numbers.
std::string digit_run_number(std::string_view digits);

}  // namespace orvane
