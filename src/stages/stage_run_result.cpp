/*
 * Copies the parts of a successful stage run into one JSON object.
 */
#include "stages/stage_run_result.h"

namespace orvane::stages {

Json stage_run_result(const std::string& stage, const Json& data, const Json& rule_issues, const Json& review,
                      bool auto_confirmed) {
  Json r = Json::object();
  r["ok"] = true;
  r["stage"] = stage;
  r["data"] = data;
  r["rule_issues"] = rule_issues;
  r["review"] = review;
  // Left out rather than set to false, so readers must allow for a missing key.
  if (auto_confirmed) r["auto_confirmed"] = true;
  return r;
}

}  // namespace orvane::stages
