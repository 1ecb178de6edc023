// The shape a text stage's result must have before it counts: the kinds of its fields
// (text, number, list, record), the keys it cannot do without, and the ranges of its numbers
// (those of stage_numbers.h). A value that stands for nothing (null, false, 0, an empty text,
// list or map) is that nothing in the field's kind, never a wrong kind. What is plain is
// repaired in place: a number written as text becomes the number, a number where a text
// belongs becomes its text, a storyboard shot shorter than 5 s is raised to 5 and a video-prompt
// shot of no length takes the default length. Anything else is answered with a Chinese reason
// that names the field.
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

// The same for the kinds alone (the empty values and the plain repairs of kinds, no lengths or
// ranges): what a stage's own repairs need before they read a result.
std::optional<FieldProblem> answer_kind_problem(const std::string& stage, Json& data);

}  // namespace orvane::stages
