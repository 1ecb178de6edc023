/*
 * Finds workflow files by name and parses them. A name is first reduced to its base and checked,
 * then turned into one candidate path for each search folder, and the first existing candidate is
 * used. Since the folder list is rebuilt on each lookup, a changed workflow folder takes effect on
 * the next call.
 */
#include "engine/workflow_store.h"

#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace orvane::engine {

namespace {

// The base name, refused unless it is a plain file name.
std::string checked_base(std::string_view name) {
  std::string base = strip_wf_ext(name);
  // The check runs on the name with its extension, the form that is later joined to a folder. Both
  // "a" and "a.json" arrive here as "a.json".
  if (!is_plain_name(base + ".json")) throw ValueError("工作流名称无效: " + std::string(name));
  return base;
}

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload reports a failed check as false, so a folder that cannot be examined
  // is passed over and the search goes on.
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::string strip_wf_ext(std::string_view name) {
  if (utf8::ends_with(name, ".json")) name.remove_suffix(5);
  return std::string(name);
}

std::vector<std::filesystem::path> candidate_paths(std::string_view base_name,
                                                    const std::vector<std::filesystem::path>& dirs) {
  std::vector<std::filesystem::path> out;
  const std::string file = std::string(base_name) + ".json";
  for (const auto& d : dirs) {
    // Joining an empty folder would give a bare file name, which resolves against the working
    // directory.
    if (d.empty()) continue;
    out.push_back(d / path_from(file));
  }
  return out;
}

WorkflowStore::WorkflowStore(std::filesystem::path workflow_dir, std::filesystem::path app_dir)
    : workflow_dir_(std::move(workflow_dir)), app_dir_(std::move(app_dir)) {}

std::filesystem::path WorkflowStore::bundled_workflow_dir() const {
  try {
    if (app_dir_.empty()) return {};
    std::filesystem::path dir = app_dir_ / "workflows";
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return dir;
  } catch (const std::exception&) {
  }
  return {};
}

std::vector<std::filesystem::path> WorkflowStore::search_dirs(
    const std::vector<std::filesystem::path>& extra_dirs) const {
  std::vector<std::filesystem::path> dirs;
  dirs.push_back(workflow_dir_.get());
  for (const auto& d : extra_dirs) dirs.push_back(d);
  const std::filesystem::path bundled = bundled_workflow_dir();
  if (!bundled.empty()) {
    bool listed = false;
    // Folders are compared as text, so another spelling of the same folder, such as one through a
    // link, stays in the list as well.
    for (const auto& d : dirs) listed = listed || d.string() == bundled.string();
    if (!listed) dirs.push_back(bundled);
  }
  std::vector<std::filesystem::path> out;
  for (auto& d : dirs)
    if (!d.empty()) out.push_back(std::move(d));
  return out;
}

Json WorkflowStore::read_workflow_json(std::string_view name,
                                       const std::vector<std::filesystem::path>& extra_dirs) const {
  const std::string base = checked_base(name);
  for (const auto& candidate : candidate_paths(base, search_dirs(extra_dirs))) {
    if (!entry_exists(candidate)) continue;
    // The search stops at the first existing file even if it cannot be parsed, so a damaged copy
    // in an earlier folder is not hidden by a good one in a later folder.
    return read_json_file(candidate);
  }
  throw FileNotFoundError("工作流不存在: " + base + " (.json)");
}

bool WorkflowStore::workflow_file_exists(std::string_view name,
                                         const std::vector<std::filesystem::path>& extra_dirs) const {
  try {
    const std::string base = checked_base(name);
    for (const auto& candidate : candidate_paths(base, search_dirs(extra_dirs)))
      if (entry_exists(candidate)) return true;
  } catch (const std::exception&) {
  }
  return false;
}

Json WorkflowStore::load_workflow(std::string_view name, const std::filesystem::path& workflow_dir) {
  const std::string base = checked_base(name);
  const std::filesystem::path p = workflow_dir / path_from(base + ".json");
  if (!entry_exists(p)) throw FileNotFoundError("工作流不存在: " + base + ".json");
  return read_json_file(p);
}

}  // namespace orvane::engine
