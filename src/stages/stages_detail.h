// Helpers shared by the stage runner's sources.
#pragma once

#include <string>

namespace orvane::stages::detail {

// ".<stage>_draft.json" and ".<stage>_review.json".
std::string draft_file_name(const std::string& stage);
std::string review_file_name(const std::string& stage);

}  // namespace orvane::stages::detail
