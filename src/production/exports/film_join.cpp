// The join of the final film: the shots' confirmed clips (new ones confirmed or earlier ones
// used on the user's word), the refusal naming the shots without one, the join itself one at a
// time per project, and the record of what the film holds, written and read.
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/exports/exports.h"
#include "production/exports/film_join.h"

namespace orvane::production {

namespace fs = std::filesystem;

namespace {

// Null becomes an empty string, so a missing field and an empty one can be tested alike.
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : py::str(v);
}

// "镜头3（新片段未确认）"
std::string missing_label(const Json& shot) {
  // The order of the tests matters: a new clip awaiting confirmation is named first, whatever the
  // state says. "confirmed" can still end up here when the shot has no usable clip, which is
  // reported as a missing file.
  const std::string state = text_of(jget(shot, "state"));
  std::string why;
  if (truthy(jget(shot, "made"))) why = "新片段未确认";
  else if (state.empty()) why = "没有视频片段";
  else if (state == "failed") why = "生成失败";
  else if (state == "queued" || state == "generating") why = "正在生成";
  else if (state == "confirmed") why = "片段文件缺失";
  else why = "尚未生成";
  return text_of(jget(shot, "owner_display")) + "（" + why + "）";
}

// The shots whose clip changed after the film was joined: a clip made again since
// (`remade`), or one marked as made from an earlier version of an image (`upstream_changed`).
Json film_changes(AssetLibrary& library, const VideoConcatenator& videos, const std::string& pid,
                  fs::file_time_type film_time) {
  // Goes through the shots as they are now, not those listed in the record. A shot whose clip the
  // library does not know is passed over.
  Json out = Json::array();
  for (const Json& shot : videos.film_shots(pid)) {
    const std::optional<Json> clip = library.get_asset(pid, text_of(jget(shot, "clip_id")));
    if (!clip) continue;
    std::error_code ec;
    const std::string media = text_of(jget(*clip, "media_path"));
    // Without a path the earliest possible time is used, and a file that cannot be read sets ec;
    // in both cases the clip does not count as remade.
    const auto t = media.empty() ? fs::file_time_type::min() : fs::last_write_time(path_from(media), ec);
    const bool remade = !ec && !media.empty() && t > film_time;
    const Json& mark = jget(jget(*clip, "extra"), "upstream_changed");
    if (!remade && !mark.is_string()) continue;
    out.push_back(Json{{"owner_ref", shot["owner_ref"]}, {"owner_display", shot["owner_display"]},
                       {"remade", remade}, {"upstream_changed", mark.is_string() ? mark : Json(nullptr)}});
  }
  return out;
}

}  // namespace

fs::path film_record_path(const ProjectStore& store, const std::string& pid) {
  return store.project_dir(pid) / "final_film.json";
}

// Returns JSON null when the film or its record is missing, the record cannot be read, or it names
// another file. The film itself must not be a link, as its status is taken without following one.
Json read_film_record(const ProjectStore& store, AssetLibrary& library, const VideoConcatenator& videos,
                      const std::string& pid, const fs::path& film) {
  std::error_code ec;
  const fs::path record = film_record_path(store, pid);
  if (!fs::is_regular_file(fs::symlink_status(film, ec)) || !fs::is_regular_file(record, ec)) return nullptr;
  try {
    Json r = read_json_file(record);
    // A film written after its record (an older program's join) is not described by it.
    if (!r.is_object() || jstr(r, "film") != film.filename().string()) return nullptr;
    const auto made = fs::last_write_time(film, ec);
    // Has its own handler so that trouble with the library costs only the list of changes, not the
    // whole record.
    try {
      r["changed"] = ec ? Json::array() : film_changes(library, videos, pid, made);
    } catch (const std::exception& e) {
      log_line(std::string("[export] 完整视频的镜头变化读取失败: ") + e.what());
      r["changed"] = Json::array();
    }
    return r;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Reports through push alone: status lines, then a result or an error, and "done" last, also on
// the early returns. The value of missing decides about shots without a confirmed clip: "confirm"
// confirms the new ones, "earlier" uses older ones, and anything else refuses the join when one is
// lacking.
void join_final_film(const FilmJoinParts& parts, const std::string& pid, const std::string& output,
                     const std::function<void(const Json&)>& push, const std::string& missing) {
  auto status = [&push](const std::string& text) { push(Json{{"type", "status"}, {"message", text}}); };
  try {
    status("📋 正在收集已确认的分镜视频...");
    Json shots = parts.videos.film_shots(pid);
    if (missing == "confirm") {
      // The new clips the user has seen are confirmed for the film.
      int64_t confirmed = 0;
      // Only changes that the library accepted are counted, so the message may name fewer clips
      // than were waiting.
      for (const Json& shot : shots)
        if (truthy(jget(shot, "made")) && parts.library.set_asset_state(pid, text_of(shot["clip_id"]), STATE_CONFIRMED))
          ++confirmed;
      if (confirmed > 0) status("✅ 已确认 " + std::to_string(confirmed) + " 个新视频片段");
      // Read again because confirming changes which shots have a clip; the old list would still
      // count them as lacking.
      shots = parts.videos.film_shots(pid);
    }
    Json clips = Json::array();
    std::vector<Json> lacking;
    // Each shot lands in exactly one of the two lists, and clips keeps the order of the shots,
    // which is the order of the film.
    for (const Json& shot : shots) {
      if (!jget(shot, "clip").is_null()) {
        clips.push_back(shot["clip"]);
      } else if (missing == "earlier" && !text_of(jget(shot, "earlier")).empty()) {
        // Built with the fields the code below reads from a confirmed clip. The duration is null
        // as it is not known here, and "earlier" marks it for the status line and the record.
        clips.push_back(Json{{"owner_ref", shot["owner_ref"]}, {"owner_display", shot["owner_display"]},
                             {"media_path", shot["earlier"]}, {"duration_sec", nullptr}, {"earlier", true}});
      } else {
        lacking.push_back(shot);
      }
    }
    // With nothing to join and no choice made by the user, one plain error replaces a list that
    // would name every shot.
    if (clips.empty() && missing.empty()) {
      push(Json{{"type", "error"}, {"message", "没有已确认的分镜视频，无法拼接"}});
      push(Json{{"type", "done"}});
      return;
    }
    if (!lacking.empty()) {
      std::vector<std::string> names;
      // Each flag is set as soon as one lacking shot allows that choice, so taking it may still
      // leave others without a clip and lead back here.
      bool can_confirm = false, can_use_earlier = false;
      Json listed = Json::array();
      for (const Json& shot : lacking) {
        names.push_back(missing_label(shot));
        can_confirm = can_confirm || truthy(jget(shot, "made"));
        can_use_earlier = can_use_earlier || !text_of(jget(shot, "earlier")).empty();
        listed.push_back(Json{{"owner_ref", shot["owner_ref"]},
                              {"owner_display", shot["owner_display"]},
                              {"state", shot["state"]},
                              {"made", shot["made"]},
                              {"has_earlier", !text_of(jget(shot, "earlier")).empty()}});
      }
      const std::string text = "⚠️ 以下 " + std::to_string(lacking.size()) + " 个镜头没有已确认的视频片段，完整视频会缺少它们：" +
                               utf8::join(names, "、");
      // The "missing" event carries the details for offering a choice. The "error" after it gives
      // the same text to a receiver that handles only errors.
      push(Json{{"type", "missing"},
                {"message", text},
                {"shots", listed},
                {"can_confirm", can_confirm},
                {"can_use_earlier", can_use_earlier},
                {"total", shots.size()}});
      push(Json{{"type", "error"}, {"message", text + "。未拼接。"}});
      push(Json{{"type", "done"}});
      return;
    }
    // Reached only when there are no shots at all and missing was given: any shot would have put
    // an entry into one of the lists.
    if (clips.empty()) {
      push(Json{{"type", "error"}, {"message", "没有已确认的分镜视频，无法拼接"}});
      push(Json{{"type", "done"}});
      return;
    }
    status("✅ 找到 " + std::to_string(clips.size()) + " 个已确认视频");
    std::vector<std::string> paths;
    int n = 0;
    for (const auto& c : clips) {
      const Json& d = jget(c, "duration_sec");
      status("  " + std::to_string(++n) + ". " + text_of(jget(c, "owner_ref")) +
             (truthy(jget(c, "earlier")) ? "（使用之前的片段）" : " (" + (d.is_null() ? "0" : py::str(d)) + "秒)"));
      paths.push_back(text_of(jget(c, "media_path")));
    }
    status("🎬 开始拼接视频...");
    Json result;
    {
      // One join of the project at a time: a second one waits here.
      std::lock_guard<std::mutex> guard(parts.join_lock);
      // The record is written under the same lock as the join, so a second join cannot replace the
      // film between the two and leave a record that describes the other one.
      result = parts.videos.concat_videos(paths, output, status);
      if (truthy(jget(result, "ok"))) {
        // What the film holds, for the pages that show it.
        const std::string written = text_of(jget(result, "output"));
        const auto probed = parts.videos.probe_video(written);
        Json listed = Json::array();
        for (const auto& c : clips)
          listed.push_back(Json{{"owner_ref", jget(c, "owner_ref")}, {"owner_display", jget(c, "owner_display")},
                                {"earlier", truthy(jget(c, "earlier"))}});
        Json record = Json::object();
        record["film"] = path_from(written).filename().string();
        record["video_count"] = clips.size();
        // Rounded to a tenth of a second: 12.34 becomes 123.4, then 123, then 12.3. A film that
        // cannot be probed gets null and is still recorded.
        record["duration_sec"] = probed ? Json(std::round(probed->duration * 10) / 10) : Json(nullptr);
        record["shots"] = std::move(listed);
        record["made_at"] = local_time("%Y-%m-%d %H:%M:%S", parts.clock.now());
        // The film already exists at this point, so a record that cannot be written is logged and
        // the join still counts as a success.
        try {
          atomic_write(film_record_path(parts.store, pid), dump_stored(record));
        } catch (const std::exception& e) {
          log_line(std::string("[export] 完整视频记录写入失败: ") + e.what());
        }
      }
    }
    if (truthy(jget(result, "ok"))) {
      const std::string written = text_of(jget(result, "output"));
      const double mb = static_cast<double>(fs::file_size(path_from(written))) / 1048576.0;
      status("✅ 拼接完成！文件大小: " + py::fixed(mb, 1) + "MB");
      Json data = Json::object();
      data["ok"] = true;
      data["output_path"] = written;
      data["method"] = jget(result, "method");
      // Rounded to one decimal like the status line above, but sent as a number.
      data["size_mb"] = std::round(mb * 10) / 10;
      data["video_count"] = clips.size();
      data["download_url"] = "/api/project/" + pid + "/download_concat_video";
      push(Json{{"type", "result"}, {"data", std::move(data)}});
    } else {
      push(Json{{"type", "error"}, {"message", "❌ 拼接失败: " + text_of(jget(result, "error"))}});
    }
  } catch (const std::exception& e) {
    push(Json{{"type", "error"}, {"message", std::string("❌ 系统异常: ") + e.what()}});
  }
  // Outside the try, so it follows a result, a failed join and an exception alike.
  push(Json{{"type", "done"}});
}

}  // namespace orvane::production
