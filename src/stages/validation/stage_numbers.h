// Range checks of the numbers a user types: the project's lengths and episode count, the setup
// stage's lengths and frame rate, the acts' target lengths and the shots' durations. Each check
// answers the first value out of range as a Chinese reason, or nothing when all are in range.
// A value that is absent, null or no number at all is left to the stage's own reading.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace orvane::stages {

// The frame rates the video workflows take.
inline constexpr int kMinFps = 8;
inline constexpr int kMaxFps = 30;

// A new project's target length (seconds) and episode count.
std::optional<std::string> project_numbers_problem(const Json& target_sec, const Json& episodes);

// The numbers of a stage's edited data: setup (target_total_sec, episode_count, fps), outline
// (acts[].target_sec), prompt_overview (the shots' duration_sec in both shot lists).
std::optional<std::string> stage_numbers_problem(const std::string& stage, const Json& data);

}  // namespace orvane::stages
