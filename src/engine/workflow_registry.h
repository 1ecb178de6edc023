// The workflow registry: which workflow file serves each task type, with an override layer
// and the hardware profile, all in one JSON file ("workflow_registry.json" beside the
// executable). The file is read on first use and kept in memory; every change rewrites the
// whole file through a temporary file. One mutex covers every read-modify-write and reload.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/live_value.h"

namespace orvane::engine {

class WorkflowStore;

// The Krea2 file name to use now (the tool workflows' choice); may throw.
using Krea2NameFn = std::function<std::string()>;

inline constexpr const char* KREA2_WORKFLOW_DEFAULT = "【软件专用】Krea2_横竖版生图.json";
// The Krea2 bypass LoRA, below the LoRA model folder's "Krea2" (the tool workflows load it;
// the cloud tier check looks for it).
inline constexpr const char* KREA2_LORA_FILE_NAME = "tarvik_bypass.safetensors";

// The registry's bindings as the direct generation asks them: the registry's, a stand-in in
// tests.
class WorkflowLookup {
 public:
  virtual ~WorkflowLookup() = default;
  virtual Json get_task(const std::string& task_type) = 0;
  virtual std::optional<std::filesystem::path> get_workflow_path(const std::string& task_type) = 0;
};

// Whether a workflow name is one of the program's own built-in templates (the "<" names that
// stand for a template without a file). The program ships none: a "<" name is no template.
bool is_builtin_template(const std::string& name);
// Whether a binding names no workflow file: no name, "", or a built-in template.
bool names_no_workflow_file(const Json& workflow);

class WorkflowRegistry : public WorkflowLookup {
 public:
  // path: the registry file; store: the workflow folders (WORKFLOW_DIR, APP_DIR);
  // comfyui_root: for the model catalogue; krea2_name empty: the bound name is kept.
  // shipped_when_missing: a missing file is replaced by the shipped record (with a note), as the
  // program does; false keeps the empty default record (for a registry built up from nothing).
  WorkflowRegistry(std::filesystem::path path, const WorkflowStore& store, std::filesystem::path comfyui_root,
                   Krea2NameFn krea2_name = {}, bool shipped_when_missing = false);
  WorkflowRegistry(const WorkflowRegistry&) = delete;
  WorkflowRegistry& operator=(const WorkflowRegistry&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A new ComfyUI root for the model catalogue.
  void set_comfyui_root(std::filesystem::path root) { comfyui_root_.set(std::move(root)); }

  // A copy of the root record (loaded on first use). A file that does not decode or parse
  // to a record is kept aside (".corrupt_<stamp>"), the shipped record is written in its
  // place and serves, and a note says so (log and recovery_note). Read errors of the file
  // reach the caller, here and in every operation that needs the data.
  Json data();
  // Replaces the data from the file (the default record when there is none). A damaged file
  // is kept aside as above, and the data read last stay (and are written in its place);
  // a read error keeps the data as they were.
  void reload();
  // What was done with a damaged file in this run (Chinese, names the file and its copy).
  std::optional<std::string> recovery_note();
  // Writes the data as they are now.
  void save();

  // The binding with its override applied and the Krea2 choice made; {} when none.
  Json get_task(const std::string& task_type) override;
  Json get_hardware();
  std::vector<std::string> list_tasks();
  // Full path of the bound file in WORKFLOW_DIR, else in the program's folder; none when
  // the binding names no file, a built-in template, a name that is not a plain file name,
  // or a file that is nowhere.
  std::optional<std::filesystem::path> get_workflow_path(const std::string& task_type) override;
  // task type -> "ok" or "缺失: <name>", in stored order.
  Json validate();
  // Whether an entry's `workflow` may be this name: no file ("" or a built-in template), or a
  // plain file name found in a search folder.
  bool names_usable_workflow(const std::string& name) const;
  // Whether the registry's task table holds the task type.
  bool has_task(const std::string& task_type);

  // Merge `fields` member by member, then save (the lock is held from read to write).
  void update_task(const std::string& task_type, const Json& fields);
  void set_override(const std::string& task_type, const Json& fields);
  void clear_override(const std::string& task_type);
  void update_hardware(const Json& fields);

  // Names of *.json entries directly in WORKFLOW_DIR (not beginning with "."), sorted.
  std::vector<std::string> list_workflows() const;
  // File names directly in COMFYUI_ROOT/models/<subdir>, sorted; [] for a subdir that is
  // not one plain folder name. A subfolder that is a link (model folders often lie on other
  // disks) is followed; only names are given.
  std::vector<std::string> list_models(const std::string& subdir) const;

  // {hardware: {vram_gb 12, gpu "RTX 5070"}, tasks: {}, overrides: {}}
  static Json default_record();
  // The registry the program ships (compiled in from the program's workflow_registry.json).
  static Json shipped_record();

 private:
  Json& loaded();  // lock held
  Json read_file() const;
  // read_file, with a damaged file kept aside and `current` (else the shipped record) used.
  Json read_or_recover(const Json* current);  // lock held
  void keep_damaged(const std::string& reason, const Json& stand_in, bool shipped);  // lock held
  void write_locked();  // lock held
  void merge_into(const char* member, const std::string* task_type, const Json& fields);

  std::filesystem::path path_;
  const WorkflowStore& store_;
  LiveValue<std::filesystem::path> comfyui_root_;
  Krea2NameFn krea2_name_;
  std::mutex mu_;
  std::optional<Json> data_;
  std::optional<std::string> note_;
  bool shipped_when_missing_ = false;
};

}  // namespace orvane::engine
