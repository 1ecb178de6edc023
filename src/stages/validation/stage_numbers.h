// Checks of the numbers a user types: the project's lengths and episode count, the setup
// stage's lengths and frame rate, the acts' target lengths and the shots' durations (in the
// overview, the storyboard and the video prompts). Each check answers the first value that is
// no number (null, "", a text that is no number, a list, a map, true or false) or is out of
// range, with a Chinese reason that names the field; nothing when all are sound. A value that
// is absent is left to the stage's own reading.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace orvane::stages {

// The frame rates the video workflows take.
inline constexpr int kMinFps = 8;
inline constexpr int kMaxFps = 30;
// The longest length (seconds) and the most episodes a project, act or shot may have.
inline constexpr int kMaxLengthSec = 86400;
inline constexpr int kMaxEpisodes = 1000;

struct FieldProblem {
  std::string field;    // the value's path in the record, keys and indexes joined by "."
  std::string message;  // the reason, naming the field in Chinese
};

// The value as a number: a finite JSON number or a text that is one; nothing otherwise.
std::optional<double> number_of(const Json& v);

// A new project's target length (seconds) and episode count, as the create route takes them
// (a text that is a whole number counts as that number); fields "target_sec" and "episodes".
std::optional<FieldProblem> project_numbers_problem(const Json& target_sec, const Json& episodes);

// The numbers of a stage's edited data: setup (target_total_sec, episode_count, fps), outline
// (acts, acts[].target_sec), prompt_overview (the shots' duration_sec in both shot lists),
// storyboard and video_prompts (shots[].duration_sec).
std::optional<FieldProblem> stage_numbers_problem(const std::string& stage, const Json& data);

// The values of a parameter form (a list of entries {key, label, type, min, max, options}, or
// a map from key to entry) that params holds: the value of an "int" or "float" entry must be a
// number (a whole one for "int", a text that is one counts) within its min and max. Keys that
// params lacks, and entries of other types, are not checked. The field is the entry's key.
std::optional<FieldProblem> form_params_problem(const Json& schema, const Json& params);

// The ranges above as the page reads them, by the field's last key ("target_total_sec",
// "target_sec", "duration_sec", "episode_count", "fps"): {positive} for a length above 0,
// {min, max, int} for a whole number in range, and the field's Chinese name.
Json number_rules_json();

// The reply body of a refused value: ok false, the reason as error, and the field.
Json field_problem_reply(const FieldProblem& p);

}  // namespace orvane::stages
