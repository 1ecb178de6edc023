// The project store: one folder per project under the projects folder, the meta record
// meta.json (backup copy, temporary file, atomic replace, recovery on read), stage files,
// the stage status machine, production mode, resolution settings and stage templates.
// Every read, write and read-modify-write of a meta file runs under one re-entrant lock;
// partial changes go through update_meta.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file_stamp.h"
#include "base/json.h"
#include "core/stage_table.h"

namespace orvane {

class RecordFile;

// Stage statuses.
extern const std::vector<std::string> STATES;

// A project id that may name a folder of its own: a plain name without control characters,
// at most 255 bytes.
bool is_valid_project_id(const std::string& pid);
// Letters, digits and "_" only (names that become file names).
bool is_valid_stage_name(const std::string& stage);
// A stage of the fixed list: "setup", the chain, the stage files and the configured stages.
bool is_known_stage(const std::string& stage);
// The meta's production mode as written; a record without one (or with no text) reads "step".
std::string production_mode_of(const Json& meta);

// The files of a stage in a project folder, named through the stage table: its output
// (stage_file_name), its draft ".<stage>_draft.json" and the record of its checks
// ".<stage>_review.json". ValueError for a stage name that is not plain. Touch nothing on disk.
std::filesystem::path stage_file_path(const std::filesystem::path& project_folder, const std::string& stage);
std::filesystem::path draft_file_path(const std::filesystem::path& project_folder, const std::string& stage);
std::filesystem::path review_file_path(const std::filesystem::path& project_folder, const std::string& stage);

// Default template of a stage (a record with "requirements" and "example"), or nullptr.
using TemplateLookup = std::function<const Json*(const std::string&)>;

class ProjectStore {
 public:
  using Updater = std::function<void(Json&)>;

  // The folder is created with its parents (OSError when it cannot be).
  // lookup empty: no default templates.
  explicit ProjectStore(const std::filesystem::path& projects_dir, TemplateLookup lookup = {});

  const std::filesystem::path& dir() const { return dir_; }

  // The one check of a project id from a request (path, body or query): a plain name of a
  // folder directly in the projects folder that is not a link and holds its record
  // (meta.json, or the backup a damaged record is restored from; a damaged one is read
  // through get_meta's recovery, never through a link); never the global canvas folder.
  // Reads nothing but the folder's entries.
  bool is_project(const std::string& pid) const;
  // Summaries {project_id, title, current_stage, created_at}, newest first: every project
  // (is_project), read through the recovery of get_meta and listed under its folder's name,
  // whatever project_id its record holds. A project recovered in this run also carries
  // "recovery_note".
  Json list_projects();
  // What the recovery did to the project's record in this run (Chinese, names the damaged
  // copy), when it did anything.
  std::optional<std::string> recovery_note(const std::string& pid);
  // dir / pid; ValueError unless pid is a plain folder name without control characters.
  // Touches nothing on disk.
  std::filesystem::path project_dir(const std::string& pid) const;
  // The stored record, else the one restored from the backup, else the fallback record
  // (rebuilt from the folder: its id, the title a damaged copy or a stage file names). A
  // record that is not a map, not a regular file, or resolves outside the folder is damaged.
  // A damaged record is kept aside and the fallback written in its place; with nothing at
  // the name the fallback is only returned. A file that cannot be opened or read for another
  // reason raises OSError and changes nothing.
  Json get_meta(const std::string& pid);
  // Backup copy, temporary file, atomic replace; creates the project folder.
  void save_meta(const std::string& pid, const Json& meta);
  // Read, change and write as one step under the lock; returns the changed record.
  // FileNotFoundError for an id of no project (is_project): nothing is written.
  Json update_meta(const std::string& pid, const Updater& updater);
  // The new project id ("%Y%m%d_" + 8 hex digits). target_sec and episodes are converted
  // to integers like int() (ValueError / TypeError otherwise).
  std::string create_project(const Json& idea, const Json& target_sec, const Json& episodes,
                             const Json& genre = "", const Json& style = "",
                             const Json& title = "", const Json& art_style = "realistic",
                             const Json& video_orientation = "landscape");
  void rename_project(const std::string& pid, const std::string& title);
  // Removes the folder with everything in it; OSError when it could not be removed.
  void delete_project(const std::string& pid);

  // Production mode "auto" or "step" (ValueError otherwise); clears pending_production_mode.
  void set_production_mode(const std::string& pid, const std::string& mode);
  // A pending "auto" or "step" made the mode and cleared, in one meta update; true when applied.
  bool apply_pending_production_mode(const std::string& pid);
  // Stored resolution_settings plus "orientation".
  Json get_resolution_settings(const std::string& pid);
  // Each argument that is not null must be a "WxH" text (256..2048 each side); it is stored
  // as passed and its size copied into workflow_params. A value that gives no size refuses
  // the whole call with ValueError before anything is written.
  Json update_resolution_settings(const std::string& pid, const Json& character_res = nullptr,
                                  const Json& scene_res = nullptr,
                                  const Json& video_res = nullptr);
  std::optional<Json> get_template(const std::string& pid, const std::string& stage);
  void set_template(const std::string& pid, const std::string& stage, const Json& tpl);
  void delete_template(const std::string& pid, const std::string& stage);
  // The user's template when present and not empty, else the default one, else nothing.
  std::optional<Json> get_effective_template(const std::string& pid, const std::string& stage);

  // The project's meta record (project folder / "meta.json"); ValueError for a bad id.
  std::filesystem::path meta_path(const std::string& pid) const;
  // A stage's output, draft and review files in the project folder (see stage_file_path);
  // ValueError for a bad id or stage name.
  std::filesystem::path stage_path(const std::string& pid, const std::string& stage) const;
  std::filesystem::path draft_path(const std::string& pid, const std::string& stage) const;
  std::filesystem::path review_path(const std::string& pid, const std::string& stage) const;
  // null when there is no file; the text for text stages; the parsed value otherwise.
  Json load_stage(const std::string& pid, const std::string& stage) const;
  // Replaces the stage file (temporary file, then replace); creates the project folder.
  void save_stage(const std::string& pid, const std::string& stage, const Json& data);
  // "pending" when the record has no entry.
  std::string stage_status(const std::string& pid, const std::string& stage);
  // Records the status; confirming advances current_stage (see the stage chain).
  void set_stage_status(const std::string& pid, const std::string& stage,
                        const std::string& status);
  // Stages whose status is "confirmed", in the order setup + STAGE_ORDER.
  std::vector<std::string> confirmed_stages(const std::string& pid);
  // current_stage, "outline" when missing.
  std::string next_stage(const std::string& pid);

 private:
  Json recover_meta(const std::string& pid, const std::filesystem::path& folder,
                    const std::string& reason);
  Json mend_stage_status(const std::string& pid, const std::filesystem::path& folder, Json meta);
  std::string rebuilt_title(const std::string& pid, const std::string& meta_text,
                            const std::string& backup_text) const;
  void write_meta_locked(const std::filesystem::path& folder, const Json& meta);
  const Json* lookup_default_template(const std::string& stage) const;
  Json recover_stage(const std::string& pid, const std::string& stage, const RecordFile& file,
                     const std::string& reason) const;

  std::filesystem::path dir_;
  TemplateLookup lookup_;
  mutable std::recursive_mutex meta_lock_;
  mutable std::map<std::string, std::string> notes_;  // pid -> recovery note; under meta_lock_
  // The last whole read of each project's record, with the file's identity then; under meta_lock_.
  struct MetaSeen {
    FileStamp stamp;
    Json meta;
  };
  std::map<std::string, MetaSeen> meta_seen_;
};

}  // namespace orvane
