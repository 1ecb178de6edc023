// Copies the program's own workflow files ("【软件专用】*.json" in APP_DIR/workflows) into
// ComfyUI's user/default/workflows whenever their MD5 differs; a replaced copy is first
// saved to APP_DIR/backups/workflows_<time>. Files without the prefix are never touched and
// nothing is deleted. Each copy goes to a temporary file in the target folder (time and
// mode kept) that then replaces the target.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/live_value.h"

namespace orvane::engine {

// MD5 of the file's bytes as 32 lower-case hex digits; none when it cannot be read.
std::optional<std::string> md5_of_file(const std::filesystem::path& path);
// Begins with "【软件专用】" and ends with ".json" (exact, case-sensitive) and is a plain name.
bool is_software_workflow(const std::string& filename);

class WorkflowSyncer {
 public:
  // app_dir: the executable's folder; comfyui_root empty: no ComfyUI configured.
  // on_copied: called after a run that copied at least one file.
  WorkflowSyncer(std::filesystem::path app_dir, std::string comfyui_root, std::function<void()> on_copied = {});

  // {ok, synced, skipped, backed_up, errors, summary}; prints "[workflow_syncer] ..." lines
  // when verbose. Runs of one syncer (and of its copies) never overlap.
  Json sync_workflows(bool verbose = true) const;
  // The same run into the given root, whatever root is set now.
  Json sync_workflows_into(const std::string& comfyui_root, bool verbose = true) const;
  // {source_dir, target_dir, source_files, target_files, needs_sync, missing_in_target,
  //  outdated_in_target, ok}
  Json get_sync_status() const;

  // A new ComfyUI root (empty: none); the next run and status use it.
  void set_comfyui_root(std::string root) { comfyui_root_.set(std::move(root)); }
  std::string comfyui_root() const { return comfyui_root_.get(); }

  std::filesystem::path source_dir() const;
  std::filesystem::path target_dir() const;

 private:
  std::filesystem::path app_dir_;
  LiveValue<std::string> comfyui_root_;
  std::function<void()> on_copied_;
  std::shared_ptr<std::mutex> run_mu_ = std::make_shared<std::mutex>();
};

}  // namespace orvane::engine
