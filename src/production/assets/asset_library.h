// The asset library: per project (and one global library) manual assets ("assets") and
// pipeline asset records ("pipeline_assets") kept in the project's asset index
// (AssetIndexStore), with the media under ASSETS_DIR/<pid>/. An empty pid is the global
// library (folder "global").
//
// Every change is made to the index in memory under the store's lock and returns once it is on
// disk (the store's writer gathers the changes of a few milliseconds into one write).
// The engine (vision model, start, task table, address) is reached through
// AssetLibraryEngine, given once at construction; without one no task is known (a restart)
// and the engine's operations raise ImportError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "engine/file_fetch.h"
#include "production/assets/asset_index_store.h"
#include "production/assets/asset_lookup.h"

namespace orvane::production {

// Manual-asset category folders; nothing checks a category against it.
extern const std::vector<std::string> CATEGORIES;

// One call of the vision-language model on an image.
struct VisionRequest {
  std::string image_path;
  std::string custom_prompt;
  std::string system_prompt;
  int max_tokens = 512;
  double temperature = 0.3;
};

// The engine as the library uses it.
class AssetLibraryEngine {
 public:
  virtual ~AssetLibraryEngine() = default;
  // Makes sure the engine answers; false when it could not be started.
  virtual bool ensure_running() = 0;
  // The model's answer text.
  virtual std::string run_llm_vision(const VisionRequest& request) = 0;
  // Whether an orchestrator task still owns its asset: queued, running, or finished with its
  // report still being handled; false when unknown.
  virtual bool task_alive(const std::string& task_id) const = 0;
  // The engine's base address ("http://host:port"); downloads come only from there.
  virtual std::string base_url() const = 0;
};

// (local path with "/" separators, none) or (none, error text). A failure that lasts (over the
// cap, not the kind of file, the disk full or not writable, a status other than a server's
// trouble) comes again on another try; `disk_full` says the disk had no room. `declared` is the
// length the answer declared.
struct SavedMedia {
  SavedMedia() = default;
  SavedMedia(std::optional<std::string> path, std::optional<std::string> error, bool lasting = false,
             bool disk_full = false, std::optional<uint64_t> declared = std::nullopt)
      : path(std::move(path)), error(std::move(error)), lasting(lasting), disk_full(disk_full), declared(declared) {}
  std::optional<std::string> path;
  std::optional<std::string> error;
  bool lasting = false;
  bool disk_full = false;
  std::optional<uint64_t> declared;
  bool gone = false;  // the engine answered 404: it no longer has the file
  // The record no longer took the file (it moved on): nothing was written.
  bool moved_on = false;
};

// The record of a pipeline asset as a download lands at `media_path`: false leaves the record
// and the asset's file as they are; true writes the changed record with the file moved into place.
using LandFn = std::function<bool(Json& record, const std::string& media_path)>;

class AssetLibrary : public AssetLookup {
 public:
  // Makes assets_dir/global. The engine (may be none) outlives the library.
  AssetLibrary(std::filesystem::path projects_dir, std::filesystem::path assets_dir,
               AssetLibraryEngine* engine = nullptr, engine::FetchLimits limits = {});
  AssetLibrary(const AssetLibrary&) = delete;
  AssetLibrary& operator=(const AssetLibrary&) = delete;

  const std::filesystem::path& assets_dir() const { return assets_dir_; }
  const std::filesystem::path& projects_dir() const { return index_.projects_dir(); }
  const AssetLibraryEngine* engine() const { return engine_; }

  // --- folders and the index --------------------------------------------------
  // A pid or category that is not a plain folder name raises ValueError.
  std::filesystem::path project_assets_dir(const std::string& pid) const;   // not created
  std::filesystem::path category_dir(const std::string& pid, const std::string& category) const;  // made
  // The index files (reads, writes, changes under the store's lock, recovery notes). A
  // change given to its update must call no operation of this library: the lock is not
  // re-entrant.
  AssetIndexStore& index() { return index_; }
  // One pipeline asset's record changed under the index lock: `edit` returns whether to write.
  // False when there is no such record or nothing was written.
  bool edit_pipeline_asset(const std::string& pid, const std::string& asset_id, const std::function<bool(Json&)>& edit);

  // --- manual assets and custom texts -----------------------------------------
  Json add_asset(const std::string& pid, const std::filesystem::path& file_path,
                 const std::string& category = "misc", const std::string& subtype = "",
                 const std::string& owner_ref = "", const std::string& source = "manual_upload",
                 const std::string& notes = "", const std::string& tag = "");
  Json add_text_asset(const std::string& pid, const std::string& kind, const std::string& owner_ref,
                      const std::string& tag, const std::string& text, const std::string& notes = "");
  // Global entries first (for a project), then the project's; empty filters filter nothing.
  Json list_assets(const std::string& pid, const std::string& category = "",
                   const std::string& owner_ref = "");
  // asset_id, path and filename keep their stored values.
  std::optional<Json> update_asset(const std::string& pid, const std::string& asset_id,
                                   const Json& fields);
  // A manual or pipeline asset; its file is removed only when it lies in the library's
  // asset folder.
  bool delete_asset(const std::string& pid, const std::string& asset_id);

  // --- pipeline assets --------------------------------------------------------
  // Stored as pipeline/<kind>/<asset_id>_<6 hex><ext>, confirmed, in place of a stored
  // record of the same id.
  Json add_pipeline_file_asset(const std::string& pid, const std::filesystem::path& file_path,
                               const std::string& kind, const std::string& owner_ref,
                               const std::string& tag = "", const std::string& notes = "");
  // Merges derived records into the index (see the .cpp for the matching order).
  void register_pipeline_assets(const std::string& pid, const Json& items);
  // Whether the orchestrator task lives (queued or running).
  bool is_task_alive(const std::string& task_id) const;

  std::optional<Json> get_asset(const std::string& pid, const std::string& asset_id);
  Json list_pipeline_assets(const std::string& pid);
  Json list_assets_by_kind(const std::string& pid, const std::string& kind);
  // The records of that kind from a listing of pipeline assets, in its order.
  static Json records_of_kind(const Json& records, const std::string& kind);
  // Of the latest clip of each shot (latest_video_asset_per_shot over the clips), copies of those
  // waiting to be made ("prompt_ready") that depend on `asset_id`, in first-seen order; `latest`
  // gets how many latest clips there are. One read of the index in memory, no other record copied.
  Json latest_clips_waiting_on(const std::string& pid, const std::string& asset_id, size_t* latest = nullptr);
  // kind -> copies with stack_id and category; ALL_KINDS first.
  Json list_pipeline_assets_grouped(const std::string& pid);
  // Appends the grouped listing's text in a one-line form (dump_stream's by default, or
  // dump_reply's) to out and sets the stats, from one read of the index in memory, no record
  // copied.
  void append_grouped_text(std::string& out, const std::string& pid, Json& stats,
                           const DumpOptions& opts = stream_options());
  static std::string compute_stack_id(const Json& asset);
  static std::string compute_category(const Json& asset);
  // Stores state, updated_at and the fields in order (null clears). With expected_task_id,
  // a record whose task_id differs is left alone (none returned, nothing written).
  std::optional<Json> set_asset_state(const std::string& pid, const std::string& asset_id,
                                      const std::string& state, const Json& fields = Json::object(),
                                      const std::optional<std::string>& expected_task_id = std::nullopt);

  // --- lookups and edits ------------------------------------------------------
  std::optional<Json> update_asset_prompt(const std::string& pid, const std::string& asset_id,
                                          const std::string& prompt);
  // First confirmed record of kind and owner (and view when given); scene images also
  // under the scene's other name from scenes.json.
  std::optional<Json> confirmed_asset_for(const std::string& pid, const std::string& kind,
                                          const std::string& owner_ref,
                                          const std::string& view = "") override;
  // The scene's name (field "name") or scene id (any other field) for a key that is either.
  std::optional<std::string> scene_field(const std::string& pid, const std::string& key,
                                         const std::string& field) const;
  // Newest confirmed record with that extra.tag (kind and owners when given).
  std::optional<Json> find_asset_by_tag(const std::string& pid, const std::string& tag,
                                        const std::string& kind = "",
                                        const std::optional<std::vector<std::string>>& valid_owners = std::nullopt) override;
  std::optional<Json> get_custom_text_asset(const std::string& pid, const std::string& kind);
  // extra is merged one level deep; updated_at is set last.
  std::optional<Json> update_asset_fields(const std::string& pid, const std::string& asset_id,
                                          const Json& fields);
  // With `keep_made`, a made or confirmed asset keeps its media until the new one lands: its
  // state, media and seed wait under extra.redo_kept.
  std::optional<Json> redo_asset(const std::string& pid, const std::string& asset_id,
                                 bool keep_seed = false, bool keep_made = false);
  // The made asset a redo kept, back on the record (its state, media and seed, no task), with
  // `why` told beside it (extra.redo_failed); false when the record kept none.
  static bool put_back_redone(Json& record, const std::string& why);
  // A landed result ends what a redo kept.
  static void forget_redone(Json& record);

  // --- media ------------------------------------------------------------------
  // Copies the file to pipeline/<asset_id><ext> and records it on the pipeline asset.
  std::optional<Json> replace_media(const std::string& pid, const std::string& asset_id,
                                    const std::filesystem::path& file_path);
  // Downloads an engine output to pipeline/<kind or "pipeline">/<asset_id>(.mp4|.png);
  // the file is replaced only by a complete download whose length is the one announced and
  // that passes the media check (base/media_check.h) for its type. Records nothing; a project
  // that is gone gets no file and no folder. `cancel` ends a download in flight at once. With
  // `length`, an answer declaring another length is not the file asked for. With `land`, the
  // download waits beside the target and is moved into it only under the index lock, while
  // `land` accepts the record, whose change is written in the same step; a record that
  // refuses gets nothing (`moved_on`).
  SavedMedia save_media_from_url(const std::string& pid, const std::string& asset_id,
                                 const std::string& file_url, const std::string& media_type,
                                 const std::string& kind = "", CancelFlag* cancel = nullptr,
                                 std::optional<uint64_t> length = std::nullopt, const LandFn& land = {});
  // Before the first download only.
  void set_download_limits(const engine::FetchLimits& limits) { limits_ = limits; }
  // The media check's image module; empty: the one beside the program. Before the first
  // download only.
  void set_image_module(const std::filesystem::path& module) { image_module_ = module; }
  // Whether the project's folder is there (the global library always is).
  bool project_exists(const std::string& pid) const;

  // --- statistics and owner recognition ---------------------------------------
  Json asset_stats(const std::string& pid);
  // The same counts over a listing of pipeline records.
  static Json stats_of(const Json& records);
  // {match_type, owner_ref, confidence, reason} as the model answered, or a fixed record.
  Json recognize_owner(const std::string& pid, const std::string& asset_path,
                       const Json& characters = nullptr, const Json& scenes = nullptr);
  // The prompt recognize_owner sends.
  static std::string owner_prompt(const Json& characters, const Json& scenes);

 private:
  SavedMedia land_fetched(const std::string& pid, const std::string& asset_id, const std::filesystem::path& fetched,
                          const std::filesystem::path& dest, const LandFn& land, std::optional<uint64_t> declared);

  AssetIndexStore index_;
  std::filesystem::path assets_dir_;
  AssetLibraryEngine* engine_;
  engine::FetchLimits limits_;
  std::filesystem::path image_module_;
};

// The tail frame of a finished clip, <project assets dir>/pipeline/tail_frames/<asset_id>_tail.png,
// whether or not it exists; ValueError for a pid that is not a plain folder name.
std::filesystem::path tail_frame_path(const AssetLibrary& library, const std::string& pid,
                                      const std::string& video_asset_id);

}  // namespace orvane::production
