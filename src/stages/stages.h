// The stage runner for its users: its shared state, the runner with its parts, build-and-parse.
#pragma once

#include "stages/attempt/attempt.h"
#include "stages/stage_runner.h"
#include "stages/stage_state.h"
