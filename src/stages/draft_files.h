// A stage's draft and the record of its checks: .<stage>_draft.json and .<stage>_review.json
// in the project folder. No state of its own.
#pragma once

#include <string>

#include "base/json.h"
#include "core/project_store.h"

namespace orvane::stages {

// {rule_issues: [], review: passing_review()}, new at every call.
Json default_review_record();
// ValueError "非法阶段名: <stage>" unless the name is letters, digits and "_".
void require_plain_stage_name(const std::string& stage);

class DraftFiles {
 public:
  explicit DraftFiles(ProjectStore& store);

  // .<stage>_draft.json, then .<stage>_review.json in the project folder.
  void save_draft(const std::string& pid, const std::string& stage, const Json& data, const Json& rule_issues,
                  const Json& review, const Json& fixed_issues = nullptr);
  // The stored value; null without a draft file.
  Json load_draft(const std::string& pid, const std::string& stage);
  // The stored record; default_review_record() without a review file.
  Json load_review(const std::string& pid, const std::string& stage);
  // The stored review record, if any, marked `edited_at` (local time): the stage's output was
  // edited after the draft it reviews. A new draft's record has no mark.
  void mark_review_edited(const std::string& pid, const std::string& stage);
  // The stored review record, if any, marked `confirmed_at`: its draft is the stage's output.
  void mark_review_confirmed(const std::string& pid, const std::string& stage);

 private:
  ProjectStore& store_;
};

}  // namespace orvane::stages
