// Small helpers shared by the automatic road's sources.
#pragma once

#include <exception>
#include <string>

#include "base/json.h"

namespace orvane::production::auto_road_detail {

// The meta's current stage; "outline" when it names none.
std::string current_of(const Json& meta);
// The stage's status in the meta; "pending" when it has none.
std::string status_in(const Json& meta, const std::string& stage);
// Logs a failure in the user's words.
void trace(const std::exception& e);
// The program as the restart notes name it.
inline constexpr char kServiceName[] = "本地服务";

}  // namespace orvane::production::auto_road_detail
