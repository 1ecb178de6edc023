// Manual assets (the user's own files and texts) and files uploaded as pipeline assets: each file
// copied into the library under a name of its own, then recorded in the index.
#include <ctime>
#include <set>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/url.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_library_detail.h"
#include "production/assets/asset_model.h"

namespace orvane::production {

using namespace asset_detail;

namespace {

// Compares the stored text in place, without copying it. An id that is not text matches nothing.
bool id_is(const Json& r, const std::string& asset_id) {
  const Json& id = require(r, "asset_id");
  return id.is_string() && id.get_ref<const std::string&>() == asset_id;
}

// Both lists go into one set, so a random id drawn for a manual asset cannot repeat that of a
// pipeline asset, nor the other way round. Ids that are not text are left out, since a generated
// id could not equal them.
std::set<std::string> ids_in(const Json& idx) {
  std::set<std::string> ids;
  for (const char* key : {"assets", "pipeline_assets"})
    for (const Json& r : member_list(idx, key)) {
      const Json& id = jget(r, "asset_id");
      if (id.is_string()) ids.insert(id.get<std::string>());
    }
  return ids;
}

// A user's own asset record in the index's key order; `text_content` only for text assets.
Json manual_asset_record(const std::string& asset_id, const std::string& kind, const std::string& owner_ref,
                         const std::string& owner_display, const std::string& prompt, const Json& media_path,
                         const Json& media_url, const std::string& media_type, const std::string& tag,
                         const std::optional<std::string>& text_content, const std::string& notes) {
  Json rec = Json::object();
  rec["asset_id"] = asset_id;
  rec["kind"] = kind;
  rec["owner_ref"] = owner_ref;
  rec["owner_display"] = owner_display;
  rec["view"] = "";
  rec["stage_source"] = "manual";
  rec["prompt"] = prompt;
  // Confirmed from the start, so lookups such as confirmed_asset_for, which accept only that
  // state, can find the record without any generation step.
  rec["state"] = STATE_CONFIRMED;
  rec["media_path"] = media_path;
  rec["media_url"] = media_url;
  rec["media_type"] = media_type;
  rec["task_id"] = nullptr;
  rec["seed"] = nullptr;
  rec["depends_on"] = Json::array();
  rec["extra"] = Json::object();
  rec["extra"]["tag"] = tag;
  rec["extra"]["manual_upload"] = true;
  rec["error"] = nullptr;
  rec["history"] = Json::array();
  if (text_content) rec["text_content"] = *text_content;
  rec["notes"] = notes;
  rec["created_at"] = now_text();
  rec["updated_at"] = now_text();
  return rec;
}

}  // namespace

// --- manual assets and custom texts -------------------------------------------------

Json AssetLibrary::add_asset(const std::string& pid, const fs::path& file_path, const std::string& category,
                             const std::string& subtype, const std::string& owner_ref,
                             const std::string& source, const std::string& notes, const std::string& tag) {
  const fs::path dir = category_dir(pid, category);
  std::error_code ec;
  if (!fs::is_regular_file(file_path, ec)) throw FileNotFoundError("文件不存在: " + path_str(file_path));
  const std::string ext = extension_of(path_str(file_path));
  const std::set<std::string> taken = ids_in(index_.load(pid));
  std::string asset_id;
  fs::path dest;
  for (;;) {
    asset_id = "M" + random_hex(3);
    dest = dir / (asset_id + ext);
    // The order of the two tests matters: a path is reserved only for an id that is free in both
    // lists. The other way round, names would stay reserved for ids that are then dropped. If
    // either test fails, a new id is drawn.
    if (!taken.count(asset_id) && reserve_file(dest)) break;
  }
  try {
    copy_with_times(file_path, dest);
  } catch (...) {
    // Gives the reserved name back when the copy fails. The overload with an error code is used so
    // that a failed removal does not throw and hide the error of the copy.
    fs::remove(dest, ec);
    throw;
  }
  Json entry = Json::object();
  entry["asset_id"] = asset_id;
  entry["path"] = slashes(path_str(dest));
  entry["filename"] = asset_id + ext;
  entry["category"] = category;
  entry["subtype"] = subtype;
  entry["owner_ref"] = owner_ref;
  entry["source"] = source;
  entry["tag"] = tag;
  entry["uploaded_at"] = now_text();
  entry["notes"] = notes;
  // The entry is written only after the copy has succeeded, so the index does not name a file that
  // is still missing. The callback's result tells whether it changed the index: here it returns
  // true after an edit and, in the searches below, false when nothing matched.
  index_.update(pid, [&](Json& idx) {
    member_list(idx, "assets").push_back(entry);
    return true;
  });
  return entry;
}

Json AssetLibrary::add_text_asset(const std::string& pid, const std::string& kind, const std::string& owner_ref,
                                  const std::string& tag, const std::string& text, const std::string& notes) {
  // Built with an empty id, which is filled in during the update. The text is stored twice, as
  // prompt and as text_content, while path and address stay null because there is no file.
  Json rec = manual_asset_record("", kind, owner_ref,
                                 owner_ref.empty() ? std::string("自定义文本资产") : owner_ref + "（自定义）", text,
                                 nullptr, nullptr, "text", tag, text, notes);
  index_.update(pid, [&](Json& idx) {
    Json& list = member_list(idx, "pipeline_assets");
    // Taken from the index being edited, not from an earlier load, so the check for a free id and
    // the push work on the same state.
    const std::set<std::string> taken = ids_in(idx);
    std::string id;
    do id = "T" + random_hex(3);
    while (taken.count(id));
    // The callback holds rec by reference, so the record returned to the caller carries the id
    // that was stored.
    rec["asset_id"] = id;
    list.push_back(rec);
    return true;
  });
  return rec;
}

Json AssetLibrary::list_assets(const std::string& pid, const std::string& category, const std::string& owner_ref) {
  const Json own = take_list(index_.load(pid), "assets");
  Json all = Json::array();
  // Entries of the index with the empty pid are shared and come before the project's own. When the
  // empty pid itself is asked for, this step is skipped, otherwise its entries would be listed
  // twice.
  if (!pid.empty() && pid != "global") {
    for (const Json& e : take_list(index_.load(""), "assets")) all.push_back(e);
  }
  for (const Json& e : own) all.push_back(e);
  Json out = Json::array();
  for (Json& e : all) {
    // An empty filter lets everything through; when both filters are given, an entry must match
    // both.
    if (!category.empty() && !field_is(e, "category", category)) continue;
    if (!owner_ref.empty() && !field_is(e, "owner_ref", owner_ref)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<Json> AssetLibrary::update_asset(const std::string& pid, const std::string& asset_id,
                                               const Json& fields) {
  if (!fields.is_object()) throw TypeError("fields 不是映射");
  std::optional<Json> result;
  // Only the "assets" list is searched, so a pipeline record's id gives no result. The fields are
  // merged by key: those given overwrite or add, the others stay as they were.
  index_.update(pid, [&](Json& idx) {
    for (Json& e : member_list(idx, "assets")) {
      if (!field_is(e, "asset_id", asset_id)) continue;
      for (auto it = fields.begin(); it != fields.end(); ++it) {
        // These three tie the entry to its file, which is not moved or renamed here, so new values
        // for them are dropped without an error.
        if (it.key() == "asset_id" || it.key() == "path" || it.key() == "filename") continue;
        e[it.key()] = it.value();
      }
      result = e;
      return true;
    }
    return false;
  });
  return result;
}

bool AssetLibrary::delete_asset(const std::string& pid, const std::string& asset_id) {
  const fs::path root = project_assets_dir(pid);
  // A file is removed only when it lies in the library's asset folder; failing to remove
  // it keeps the entry.
  auto remove_file = [&](const Json& path) {
    // Text assets have a null media_path; there is nothing to remove, and the record still goes.
    if (!path.is_string() || path.get_ref<const std::string&>().empty()) return;
    const fs::path p = path_from(path.get<std::string>());
    std::error_code ec;
    // A file that is already gone does not block the deletion of its record.
    if (!fs::is_regular_file(p, ec)) return;
    if (!confine(root, p)) {
      log_line(std::string(kTag) + "⚠️ 文件不在资产目录内，只删除记录: " + path.get<std::string>());
      return;
    }
    // fs::remove returns false without an error when the path no longer exists, so a file that
    // vanished after the check above also ends here, with "?" as the reason.
    if (!fs::remove(p, ec) || ec)
      throw OSError("无法删除文件 " + path.get<std::string>() + ": " + (ec ? ec.message() : "?"));
  };
  bool removed = false;
  index_.update(pid, [&](Json& idx) {
    // The two lists keep the file's path under different keys. "assets" is searched first and the
    // first match ends the search, so one call deletes at most one record.
    for (const auto& [key, path_key] : {std::pair{"assets", "path"}, std::pair{"pipeline_assets", "media_path"}}) {
      Json& list = member_list(idx, key);
      for (size_t i = 0; i < list.size(); ++i) {
        if (!field_is(list[i], "asset_id", asset_id)) continue;
        remove_file(jget(list[i], path_key));
        // The positions after i shift with the erase; returning right away keeps the loop from
        // going on with stale ones.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
        return true;
      }
    }
    return false;
  });
  return removed;
}

// --- uploads as pipeline assets ---------------------------------------------------------

Json AssetLibrary::add_pipeline_file_asset(const std::string& pid, const fs::path& file_path, const std::string& kind,
                                           const std::string& owner_ref, const std::string& tag,
                                           const std::string& notes) {
  const fs::path base = project_assets_dir(pid);
  // The kind becomes a folder name further down, so it is checked before it enters a path.
  if (!kind.empty()) check_plain(kind, "资产类型");
  std::error_code ec;
  if (!fs::is_regular_file(file_path, ec)) throw FileNotFoundError("文件不存在: " + path_str(file_path));

  std::string asset_id;
  if (!owner_ref.empty()) {
    // Derived from kind and owner, so it can meet a record already in the index, which the update
    // below then replaces. Without an owner a free random id is drawn and the upload gets a record
    // of its own.
    asset_id = asset_id_for(kind, owner_ref);
  } else {
    const std::set<std::string> taken = ids_in(index_.load(pid));
    do asset_id = "U" + random_hex(3);
    while (taken.count(asset_id));
  }
  std::string ext = extension_of(path_str(file_path));
  // A file without an extension is taken as an image: ".png" goes into the new name and also
  // decides the media_type below.
  if (ext.empty()) ext = ".png";
  const fs::path dir = base / "pipeline" / (kind.empty() ? std::string("pipeline") : kind);
  fs::create_directories(dir, ec);
  if (ec) throw_worded<OSError>("无法创建文件夹 " + path_str(dir.filename()) + "：" + os_reason(ec.value()));
  // Never the name a download uses (<asset_id><ext>), nor an earlier upload's.
  fs::path dest;
  do dest = dir / (asset_id + "_" + random_hex(3) + ext);
  while (!reserve_file(dest));
  try {
    copy_with_times(file_path, dest);
  } catch (...) {
    fs::remove(dest, ec);
    throw;
  }

  const std::string media_path = slashes(path_str(dest));
  Json rec = manual_asset_record(asset_id, kind, owner_ref,
                                 owner_ref.empty() ? "自定义" + kind : owner_ref + "（自定义）", "", media_path,
                                 "/api/asset_file?path=" + url_quote(media_path, "/") + "&_v=" +
                                     std::to_string(static_cast<long long>(io_clock().now())),
                                 is_video_ext(ext) ? "video" : "image", tag, std::nullopt, notes);

  index_.update(pid, [&](Json& idx) {
    Json& list = member_list(idx, "pipeline_assets");
    Json out = rec;
    for (Json& old : list) {
      if (!id_is(old, asset_id)) continue;
      Json history = jget(old, "history").is_array() ? jget(old, "history") : Json::array();
      const std::string state = jstr(old, "state");
      // Only finished media gets a history line. An old record that failed adds none, but its
      // earlier history is still carried over. The old file itself is not removed here, since the
      // line keeps pointing at it.
      if (truthy(jget(old, "media_path")) && (state == STATE_GENERATED || state == STATE_CONFIRMED)) {
        Json h = Json::object();
        h["media_path"] = jget(old, "media_path");
        h["state"] = jget(old, "state");
        h["time"] = old.contains("updated_at") ? old["updated_at"] : Json("");
        h["action"] = "replaced_by_upload";
        history.push_back(std::move(h));
      }
      out["history"] = std::move(history);
      if (truthy(jget(old, "prompt"))) out["prompt"] = old["prompt"];
      if (truthy(jget(old, "depends_on"))) out["depends_on"] = old["depends_on"];
      // The character or scene keeps the label it had: the upload replaces its image only.
      if (truthy(jget(old, "owner_display"))) out["owner_display"] = old["owner_display"];
      out["extra"] = merged_extra(jget(old, "extra"), rec["extra"]);
      // The record keeps its place in the list. What was not carried over above, such as task_id,
      // seed, error and created_at, takes the fresh values of rec. The copy stored here and the
      // record returned are the same.
      old = out;
      rec = std::move(out);
      return true;
    }
    list.push_back(rec);
    return true;
  });
  return rec;
}

}  // namespace orvane::production
