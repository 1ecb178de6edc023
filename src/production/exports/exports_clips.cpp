// The newest clip of every shot: the status overview and the confirmed export list.
#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/shot_order.h"
#include "production/exports/exports.h"
#include "production/exports/exports_detail.h"

namespace orvane::production {

namespace {

// Builds three Json views of a project's storyboard videos, each starting from
// latest_video_asset_per_shot over the library's records. A media path counts only when
// detail::file_inside places its file under the project's assets folder, so a confirmed record
// whose file is gone is not offered for export. The status view sorts clips into groups, the
// confirmed list joins clips with the storyboard for names and lengths, and film_shots builds on
// that confirmed list to describe shots that have no usable clip too. Results are computed from
// the library and the store on each call; nothing is kept here between calls.
Json get_or(const Json& obj, const char* key, const Json& fallback) {
  // Only a missing key gives the fallback: a key that holds null comes back as null.
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

// The first 20 characters of the action, keeping letters, digits and "._-（）()".
std::string short_action(const Json& action) {
  static const std::u32string allowed = U"._-（）()";
  std::u32string out;
  // The cut comes before the filter, so dropped characters use up the 20: "Run, now!" gives
  // "Runnow", and a text whose first 20 characters are all blanks gives "". Slashes are dropped as
  // well, so an action cannot add a folder to a zip name.
  for (char32_t c : utf8::decode(utf8::head(text(action), 20)))
    if (utf8::is_alnum(c) || allowed.find(c) != std::u32string::npos) out.push_back(c);
  return utf8::encode(out);
}

}  // namespace

VideoConcatenator::VideoConcatenator(AssetLibrary& library, ProjectStore& store, VideoExportSettings settings)
    : library_(library), store_(store), settings_(std::move(settings)) {}

Json VideoConcatenator::get_all_video_assets_status(const std::string& pid) const {
  const std::vector<fs::path> roots{library_.project_assets_dir(pid)};
  const Json clips = latest_video_asset_per_shot(library_.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO));
  std::vector<Json> confirmed, unconfirmed, failed;
  for (const Json& clip : clips) {
    const Json& path = jget(clip, "media_path");
    // is_string() must stand before get<std::string>(), which throws on other types.
    const bool has_media = truthy(path) && path.is_string() && detail::file_inside(path_from(path.get<std::string>()), roots);
    Json entry = {{"asset_id", get_or(clip, "asset_id", "")},
                  {"owner_ref", get_or(clip, "owner_ref", "")},
                  {"owner_display", get_or(clip, "owner_display", "")},
                  {"state", get_or(clip, "state", "")},
                  {"has_media", has_media}};
    const Json& state = jget(clip, "state");
    // A confirmed clip without its file falls through to unconfirmed, while a failed one is listed
    // as failed whether or not it has a file.
    if (state == STATE_CONFIRMED && has_media)
      confirmed.push_back(std::move(entry));
    else if (state == STATE_FAILED)
      failed.push_back(std::move(entry));
    else
      unconfirmed.push_back(std::move(entry));
  }
  sort_by_shot(confirmed);
  sort_by_shot(unconfirmed);
  sort_by_shot(failed);
  // Taken before the vector is moved into the result below; afterwards its size could not be
  // relied on.
  const size_t confirmed_count = confirmed.size();
  Json out = Json::object();
  out["confirmed"] = Json(std::move(confirmed));
  out["unconfirmed"] = Json(std::move(unconfirmed));
  out["failed"] = Json(std::move(failed));
  // Each clip lands in exactly one group, so this equals the three list lengths added up.
  out["total"] = clips.size();
  out["confirmed_count"] = confirmed_count;
  return out;
}

// The clips decide what is exported and the storyboard only adds details: a clip whose shot is not
// in the storyboard stays in the list with duration 0 and a zip name without an action.
Json VideoConcatenator::get_confirmed_videos(const std::string& pid) const {
  const std::vector<fs::path> roots{library_.project_assets_dir(pid)};
  std::vector<Json> kept;
  for (const Json& clip : latest_video_asset_per_shot(library_.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO))) {
    const Json& path = jget(clip, "media_path");
    if (jget(clip, "state") == STATE_CONFIRMED && path.is_string() && !path.get<std::string>().empty() &&
        detail::file_inside(path_from(path.get<std::string>()), roots))
      kept.push_back(clip);
  }
  sort_by_shot(kept);

  Json storyboard = store_.load_stage(pid, "storyboard");
  // A stage that is not an object is treated as an empty storyboard, so the export goes on without
  // shot details.
  if (!storyboard.is_object()) storyboard = Json::object();
  std::vector<std::pair<Json, Json>> shots;  // shot_id -> shot, the later one of an id wins
  const Json& list = jget(storyboard, "shots");
  if (list.is_array()) {
    for (const Json& shot : list) {
      if (!shot.is_object()) continue;
      Json id = get_or(shot, "shot_id", "");
      auto it = std::find_if(shots.begin(), shots.end(), [&](const auto& e) { return e.first == id; });
      if (it == shots.end())
        shots.emplace_back(std::move(id), shot);
      else
        it->second = shot;
    }
  }

  Json out = Json::array();
  for (const Json& clip : kept) {
    const Json shot_id = get_or(clip, "owner_ref", "");
    Json shot = Json::object();
    for (const auto& [id, s] : shots)
      if (id == shot_id) shot = s;
    const std::string media_path = clip["media_path"].get<std::string>();
    std::string ext = detail::extension_of(path_from(media_path).filename().string());
    if (ext.empty()) ext = ".mp4";
    const std::string action = short_action(get_or(shot, "action", ""));
    // Shot "S01" with action "Run, now!" and file clip.mov gives "S01_Runnow.mov"; with no action
    // and no extension it is "S01.mp4".
    const std::string zip_name = text(shot_id) + (action.empty() ? "" : "_" + action) + ext;
    out.push_back({{"asset_id", get_or(clip, "asset_id", "")},
                   {"owner_ref", shot_id},
                   {"owner_display", get_or(clip, "owner_display", shot_id)},
                   {"media_path", media_path},
                   {"media_url", get_or(clip, "media_url", "")},
                   {"zip_name", zip_name},
                   {"duration_sec", get_or(shot, "duration_sec", 0)}});
  }
  return out;
}

// Returns one row per shot: storyboard shots first, then shots known only from a clip. Ids are
// compared in their text form throughout.
Json VideoConcatenator::film_shots(const std::string& pid) const {
  const std::vector<fs::path> roots{library_.project_assets_dir(pid)};
  auto kept_file = [&](const Json& path) {
    return path.is_string() && !path.get<std::string>().empty() &&
           detail::file_inside(path_from(path.get<std::string>()), roots);
  };
  const Json confirmed = get_confirmed_videos(pid);
  std::vector<Json> clips;
  for (const Json& c : latest_video_asset_per_shot(library_.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO)))
    clips.push_back(c);
  std::vector<Json> shots;
  // The first row of an id stays and later ones are ignored. A null display name is replaced by
  // the id.
  auto add = [&](const Json& ref, const Json& display) {
    const std::string id = text(ref);
    for (const Json& s : shots)
      if (s["owner_ref"] == id) return;
    shots.push_back(Json{{"owner_ref", id}, {"owner_display", display.is_null() ? Json(id) : display}});
  };
  const Json storyboard = store_.load_stage(pid, "storyboard");
  const Json& list = jget(storyboard, "shots");
  if (list.is_array())
    for (const Json& shot : list)
      if (shot.is_object() && truthy(jget(shot, "shot_id"))) add(shot["shot_id"], nullptr);
  for (const Json& c : clips) add(get_or(c, "owner_ref", ""), get_or(c, "owner_display", nullptr));
  for (Json& shot : shots) {
    // Points into clips, which must not grow or be reordered while this loop runs.
    const Json* clip = nullptr;
    for (const Json& c : clips)
      if (text(get_or(c, "owner_ref", "")) == shot["owner_ref"]) clip = &c;
    Json entry = nullptr;
    for (const Json& c : confirmed)
      if (text(get_or(c, "owner_ref", "")) == shot["owner_ref"]) entry = c;
    if (clip && truthy(jget(*clip, "owner_display"))) shot["owner_display"] = (*clip)["owner_display"];
    shot["state"] = clip ? text(get_or(*clip, "state", "")) : "";
    shot["clip_id"] = clip ? text(get_or(*clip, "asset_id", "")) : "";
    shot["clip"] = entry;
    // True only for a generated clip that still has its file and whose shot has no confirmed clip.
    shot["made"] = entry.is_null() && clip && jget(*clip, "state") == STATE_GENERATED && kept_file(jget(*clip, "media_path"));
    // An earlier clip of the shot: the one a redo replaced (its file kept), or an older record.
    std::string earlier;
    if (entry.is_null() && clip) {
      const Json& history = jget(*clip, "history");
      if (history.is_array())
        for (const Json& h : history)
          if (kept_file(jget(h, "media_path"))) earlier = h["media_path"].get<std::string>();
    }
    // Reached only when the history gave nothing. It scans the full record list, not just the
    // newest per shot, and skips the current clip by comparing whole records. With a confirmed
    // clip, earlier stays "".
    if (entry.is_null() && earlier.empty())
      for (const Json& c : library_.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO))
        if (text(get_or(c, "owner_ref", "")) == shot["owner_ref"] && (!clip || c != *clip) &&
            kept_file(jget(c, "media_path")))
          earlier = c["media_path"].get<std::string>();
    shot["earlier"] = earlier;
  }
  sort_by_shot(shots);
  return Json(std::move(shots));
}

}  // namespace orvane::production
