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
// Told the engine's prompt id as soon as the work has been queued there.
using SubmittedFn = std::function<void(const std::string& prompt_id)>;

}  // namespace orvane
