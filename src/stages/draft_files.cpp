// A stage's draft and the record of its checks, beside the stage files of the project.
#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/fs.h"
#include "stages/draft_files.h"
#include "stages/model_passes.h"

namespace orvane::stages {

void require_plain_stage_name(const std::string& stage) {
  if (!is_valid_stage_name(stage)) throw ValueError("非法阶段名: " + stage);
}

namespace {

// The stored value of a file of the project folder; none when it is not a regular file or
// its resolved path leaves the folder.
std::optional<Json> read_stored(const std::filesystem::path& dir, const std::filesystem::path& file) {
  const auto real = confine(dir, file);
  std::error_code ec;
  if (!real || !std::filesystem::is_regular_file(*real, ec)) return std::nullopt;
  return read_json_file(*real);
}

}  // namespace

Json default_review_record() {
  return Json{{"rule_issues", Json::array()}, {"review", passing_review()}};
}

DraftFiles::DraftFiles(ProjectStore& store) : store_(store) {}

void DraftFiles::save_draft(const std::string& pid, const std::string& stage, const Json& data,
                             const Json& rule_issues, const Json& review,
                             const Json& fixed_issues) {
  require_plain_stage_name(stage);
  atomic_write(store_.draft_path(pid, stage), dump_stored(data));
  Json record = Json::object();
  record["rule_issues"] = rule_issues;
  record["review"] = review;
  record["fixed_issues"] = truthy(fixed_issues) ? fixed_issues : Json::array();
  atomic_write(store_.review_path(pid, stage), dump_stored(record));
}

void DraftFiles::mark_review_edited(const std::string& pid, const std::string& stage) {
  const std::filesystem::path file = store_.review_path(pid, stage);
  auto record = read_stored(store_.project_dir(pid), file);
  if (!record || !record->is_object()) return;
  (*record)["edited_at"] = local_time("%Y-%m-%d %H:%M:%S");
  // The output is the edit now, not the draft.
  record->erase("confirmed_at");
  atomic_write(file, dump_stored(*record));
}

void DraftFiles::mark_review_confirmed(const std::string& pid, const std::string& stage) {
  const std::filesystem::path file = store_.review_path(pid, stage);
  auto record = read_stored(store_.project_dir(pid), file);
  if (!record || !record->is_object()) return;
  (*record)["confirmed_at"] = local_time("%Y-%m-%d %H:%M:%S");
  atomic_write(file, dump_stored(*record));
}

Json DraftFiles::load_draft(const std::string& pid, const std::string& stage) {
  require_plain_stage_name(stage);
  auto value = read_stored(store_.project_dir(pid), store_.draft_path(pid, stage));
  return value ? std::move(*value) : Json(nullptr);
}

Json DraftFiles::load_review(const std::string& pid, const std::string& stage) {
  require_plain_stage_name(stage);
  auto value = read_stored(store_.project_dir(pid), store_.review_path(pid, stage));
  return value ? std::move(*value) : default_review_record();
}

}  // namespace orvane::stages
