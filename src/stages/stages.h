// The stage runner's chief header: its shared state and its operations.
#pragma once

#include "stages/stage_runner.h"
#include "stages/stage_state.h"
