// Default stage templates ({requirements, example}) for the 13 stages, in stage order.
#pragma once

#include <string>

#include "base/json.h"

namespace orvane::stages {

extern const Json DEFAULT_TEMPLATES;

// The table's own record of the stage (read-only), or nullptr for an unknown stage.
// Keys are compared exactly.
const Json* get_default_template(const std::string& stage);

}  // namespace orvane::stages
