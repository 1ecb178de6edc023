// The shape a text stage's result must have before it counts: the kinds of its fields
// (text, number, list, record), the keys it cannot do without, and the ranges of its numbers
// (those of stage_numbers.h). What is plain is repaired in place: a number written as text
// becomes the number, a number where a text belongs becomes its text. Anything else is
// answered with a Chinese reason that names the field.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "stages/validation/stage_numbers.h"

namespace orvane::stages {

// The first problem of `data` as the result of `stage` (setup, outline, script, characters,
// storyboard, video_prompts, prompt_overview), after the plain repairs; nothing when it has
// its shape or the stage has none. The message begins with what the result is ("立项结果不合格：").
std::optional<FieldProblem> answer_shape_problem(const std::string& stage, Json& data);

}  // namespace orvane::stages
