// The callback shapes shared by long-running work: status lines, progress records, the
// cancellation test and the submission notice.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace orvane {

using StatusFn = std::function<void(const std::string&)>;
using ProgressFn = std::function<void(const Json&)>;
using CancelFn = std::function<bool()>;
// Told the prompt id the work goes out to the engine under, before it goes out, and again
// when the engine names it otherwise.
using SubmittedFn = std::function<void(const std::string& prompt_id)>;

}  // namespace orvane
