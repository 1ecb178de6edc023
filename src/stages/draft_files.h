// A stage's draft and the record of its checks: .<stage>_draft.json and .<stage>_review.json
// in the project folder. No state of its own.
#pragma once

#include <string>

#include "base/json.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

class DraftFiles {
 public:
  explicit DraftFiles(StageRunner& runner);

  void save_draft(const std::string& pid, const std::string& stage, const Json& data, const Json& rule_issues,
                  const Json& review, const Json& fixed_issues);
  Json load_draft(const std::string& pid, const std::string& stage);
  Json load_review(const std::string& pid, const std::string& stage);
  void mark_review_edited(const std::string& pid, const std::string& stage);
  void mark_review_confirmed(const std::string& pid, const std::string& stage);

 private:
  StageServices& s_;
};

}  // namespace orvane::stages
