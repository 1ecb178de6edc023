// The callback shapes shared by long-running work: status lines, progress records and the
// cancellation test.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace orvane {

using StatusFn = std::function<void(const std::string&)>;
using ProgressFn = std::function<void(const Json&)>;
using CancelFn = std::function<bool()>;

}  // namespace orvane
