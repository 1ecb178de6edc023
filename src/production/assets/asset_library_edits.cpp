// The edits of one record: a change given by the caller, the state, the prompt, fields, a redo.
#include "base/errors.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_library_detail.h"
#include "production/assets/asset_model.h"

namespace orvane::production {

using namespace asset_detail;

// Changes one record of a project's index at a time: each edit runs as a callback that alters the
// record in place and returns true when the change is to be kept. The setters and the redo copy
// the changed record out of the callback, so an empty result means that no record was changed.
// redo_asset can set the finished version aside inside the record's extra. put_back_redone and
// forget_redone then work on a record the caller already holds, the one restoring that version,
// the other dropping it.
bool AssetLibrary::edit_pipeline_asset(const std::string& pid, const std::string& asset_id,
                                       const std::function<bool(Json&)>& edit) {
  return index_.update_record(pid, asset_id, edit, false);
}

std::optional<Json> AssetLibrary::set_asset_state(const std::string& pid, const std::string& asset_id,
                                                  const std::string& state, const Json& fields,
                                                  const std::optional<std::string>& expected_task_id) {
  if (!fields.is_object()) throw TypeError("fields 不是映射");
  std::optional<Json> result;
  index_.update_record(pid, asset_id, [&](Json& r) {
    // A task that is no longer the asset's own (after an upload, a redo or a new queueing)
    // changes nothing.
    if (expected_task_id && !field_is(r, "task_id", *expected_task_id)) return false;
    // Set before the loop, so a state or updated_at among the fields wins over these two.
    r["state"] = state;
    r["updated_at"] = now_text();
    if (fields.contains("media_path")) forget_prompt_change(r);
    // An extra among the fields replaces the stored one whole; update_asset_fields merges it
    // instead.
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    result = r;
    return true;
  });
  return result;
}

std::optional<Json> AssetLibrary::update_asset_prompt(const std::string& pid, const std::string& asset_id,
                                                      const std::string& prompt) {
  std::optional<Json> result;
  index_.update_record(pid, asset_id, [&](Json& r) {
    r["prompt"] = prompt;
    r["updated_at"] = now_text();
    result = r;
    return true;
  });
  return result;
}

std::optional<Json> AssetLibrary::update_asset_fields(const std::string& pid, const std::string& asset_id,
                                                      const Json& fields) {
  if (!fields.is_object()) throw TypeError("fields 不是映射");
  std::optional<Json> result;
  index_.update_record(pid, asset_id, [&](Json& r) {
    if (fields.contains("media_path")) forget_prompt_change(r);
    // Stored {tag: a, shot_id: s1} with a given {tag: b} becomes {tag: b, shot_id: s1}.
    for (auto it = fields.begin(); it != fields.end(); ++it)
      r[it.key()] = it.key() == "extra" ? merged_extra(jget(r, "extra"), it.value()) : it.value();
    // Stamped after the loop, so an updated_at among the fields does not last.
    r["updated_at"] = now_text();
    result = r;
    return true;
  });
  return result;
}

namespace {

constexpr char kRedoKept[] = "redo_kept";
constexpr char kRedoFailed[] = "redo_failed";

}  // namespace

// Returns false with the record untouched when no version was set aside.
bool AssetLibrary::put_back_redone(Json& r, const std::string& why) {
  auto found = r.find("extra");
  if (found == r.end() || !found->is_object() || !jget(*found, kRedoKept).is_object()) return false;
  Json& extra = *found;
  // A copy, because the erase that follows destroys the stored object while its members are still
  // needed.
  const Json kept = extra[kRedoKept];
  extra.erase(kRedoKept);
  for (const char* key : {"state", "media_path", "media_url", "media_type", "seed"}) r[key] = jget(kept, key);
  // The entry the redo wrote of the version that is the record's again goes with it.
  if (auto history = r.find("history"); history != r.end() && history->is_array() && !history->empty() &&
                                         jget(history->back(), "media_path") == jget(kept, "media_path") &&
                                         jget(history->back(), "seed") == jget(kept, "seed"))
    history->erase(history->size() - 1);
  // With no task id, a late set_asset_state that expects the redo's task is refused.
  r["task_id"] = nullptr;
  r["error"] = nullptr;
  extra[kRedoFailed] = why;
  r["updated_at"] = now_text();
  return true;
}

void AssetLibrary::forget_redone(Json& r) {
  auto extra = r.find("extra");
  if (extra == r.end() || !extra->is_object()) return;
  extra->erase(kRedoKept);
  extra->erase(kRedoFailed);
}

std::optional<Json> AssetLibrary::redo_asset(const std::string& pid, const std::string& asset_id, bool keep_seed,
                                             bool keep_made) {
  std::optional<Json> result;
  index_.update_record(pid, asset_id, [&](Json& r) {
    if (truthy(jget(r, "media_path")) || truthy(jget(r, "seed"))) {
      Json h = Json::object();
      h["seed"] = jget(r, "seed");
      h["media_path"] = jget(r, "media_path");
      h["at"] = now_text();
      // Indexing creates a missing history; one that is not a list is replaced.
      if (!r["history"].is_array()) r["history"] = Json::array();
      r["history"].push_back(std::move(h));
    }
    const Json& state = jget(r, "state");
    // Worked out now, since state refers into the record and is overwritten further down.
    const bool made = state == Json(STATE_GENERATED) || state == Json(STATE_CONFIRMED);
    if (r.contains("extra") && r["extra"].is_object()) r["extra"].erase(kRedoFailed);
    if (keep_made && made && truthy(jget(r, "media_path"))) {
      Json kept = Json::object();
      for (const char* key : {"state", "media_path", "media_url", "media_type", "seed"}) kept[key] = jget(r, key);
      if (!r.contains("extra") || !r["extra"].is_object()) r["extra"] = Json::object();
      r["extra"][kRedoKept] = std::move(kept);
    } else if (!keep_made || !jget(jget(r, "extra"), kRedoKept).is_object()) {
      // Reached without keep_made, or when nothing was set aside before. A second redo with
      // keep_made, asked before new media came, skips this branch: the version already under
      // redo_kept and the record's media stay.
      if (r.contains("extra") && r["extra"].is_object()) r["extra"].erase(kRedoKept);
      r["media_path"] = nullptr;
      r["media_url"] = nullptr;
      r["media_type"] = nullptr;
    }
    r["state"] = STATE_PROMPT_READY;
    r["task_id"] = nullptr;
    r["error"] = nullptr;
    forget_prompt_change(r);
    // Cleared last: the history entry and the kept version have taken the old seed by now.
    if (!keep_seed) r["seed"] = nullptr;
    r["updated_at"] = now_text();
    result = r;
    return true;
  });
  return result;
}

}  // namespace orvane::production
