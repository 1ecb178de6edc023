// The stage runner's chief header: its shared state, its operations and build-and-parse.
#pragma once

#include "stages/attempt/attempt.h"
#include "stages/stage_runner.h"
#include "stages/stage_state.h"
