// Workflow files by base name: looked up in ComfyUI's workflow folder first, then in
// the caller's extra folders, then in the program's own "workflows" folder. No state,
// no cache: every call looks at the disk. Names must be plain file names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/live_value.h"

namespace orvane::engine {

class WorkflowStore {
 public:
  // workflow_dir: ComfyUI's user/default/workflows; app_dir: the executable's folder.
  WorkflowStore(std::filesystem::path workflow_dir, std::filesystem::path app_dir);

  std::filesystem::path workflow_dir() const { return workflow_dir_.get(); }
  // A new ComfyUI root's workflow folder; later calls look there.
  void set_workflow_dir(std::filesystem::path dir) { workflow_dir_.set(std::move(dir)); }
  const std::filesystem::path& app_dir() const { return app_dir_; }

  // The parsed document of the first file found. FileNotFoundError "工作流不存在: <base> (.json)"
  // when none; ValueError for a name that is not a plain file name; read and parse
  // errors of the first existing file unchanged.
  Json read_workflow_json(std::string_view name,
                          const std::vector<std::filesystem::path>& extra_dirs = {}) const;
  // True when an entry of that file name exists in a search folder; never throws.
  bool workflow_file_exists(std::string_view name,
                            const std::vector<std::filesystem::path>& extra_dirs = {}) const;
  // The file in that one folder only.
  static Json load_workflow(std::string_view name, const std::filesystem::path& workflow_dir);

  // APP_DIR/workflows when it is a folder, else empty.
  std::filesystem::path bundled_workflow_dir() const;
  // The search folders in order (empty entries left out, the program folder once).
  std::vector<std::filesystem::path> search_dirs(
      const std::vector<std::filesystem::path>& extra_dirs = {}) const;

 private:
  LiveValue<std::filesystem::path> workflow_dir_;
  std::filesystem::path app_dir_;
};

// The name less one trailing ".json" (case-sensitive).
std::string strip_wf_ext(std::string_view name);
// base + ".json" in each non-empty folder, in order.
std::vector<std::filesystem::path> candidate_paths(std::string_view base_name,
                                                    const std::vector<std::filesystem::path>& dirs);

}  // namespace orvane::engine
