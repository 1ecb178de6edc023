// A finished stage run's result, as the stage run and the generation run hand it back.
#pragma once

#include <string>

#include "base/json.h"

namespace orvane::stages {

// {ok: true, stage, data, rule_issues, review, [auto_confirmed]}.
Json stage_run_result(const std::string& stage, const Json& data, const Json& rule_issues, const Json& review,
                      bool auto_confirmed);

}  // namespace orvane::stages
