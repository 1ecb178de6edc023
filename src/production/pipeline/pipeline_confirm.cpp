// Confirming assets, the three views cut from a confirmed character sheet and the removal of
// a sheet's view crops, the project alerts and the character-reference gate of video clips.
#include <cmath>
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/kept_media.h"
#include "production/pipeline/pipeline_changes.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline_media.h"
#include "web/error_reply.h"

namespace orvane::production {

using record_read::get_or;
using record_read::text_of;

// Moves assets to confirmed and carries the consequences to what was made from them. Confirming a
// character sheet cuts it into front, side and back crops registered as assets of their own, and a
// confirmed or replaced image is compared by file time with the clips that depend on it. Crops are
// tied to their sheet by extra.parent_asset_id, which both the marking and the cascade delete
// search for. Failures in these follow-up steps are logged so that the confirmation stands.
// Separate methods keep the bounded alert list in the project's meta and test whether a clip's
// characters have confirmed images.
void AssetQueue::confirm_asset(const std::string& pid, const std::string& asset_id) {
  const std::optional<Json> asset = parts_.library.get_asset(pid, asset_id);
  if (asset) {
    // Any state may be confirmed (a failed asset, to let its stage go on), except while its
    // task runs: that result would then be refused.
    const std::string state = jstr(*asset, "state");
    const std::string task_id = jstr(*asset, "task_id");
    if ((state == STATE_QUEUED || state == STATE_GENERATING) && !task_id.empty() &&
        parts_.orchestrator.task_alive(task_id))
      throw ValueError("资产正在生成中，无法确认");
    const std::string media = jstr(*asset, "media_path");
    std::error_code ec;
    if (media.empty() || !std::filesystem::is_regular_file(path_from(media), ec)) {
      if (jstr(*asset, "kind") == KIND_CHARACTER_IMAGE)
        log_line("[pipeline] confirm_asset: " + asset_id + " 无媒体文件，确认但不裁剪视角");
    } else {
      // The views are cut before the sheet counts as confirmed: a crash in between leaves a
      // sheet to confirm again, never a confirmed sheet without its views.
      cut_character_views(pid, *asset);
    }
  }
  parts_.library.set_asset_state(pid, asset_id, STATE_CONFIRMED);
  if (asset) mark_made_from_old(pid, *asset);
  // The confirmed one is the asset now: the old one a regeneration kept goes.
  if (asset)
    if (const std::optional<std::string> stage = stage_of_kind(jstr(*asset, "kind")))
      try {
        // Has its own catch: a failed cleanup is logged, and the listeners are still told of the
        // confirmation.
        KeptMedia(parts_.library, parts_.store, pid, *stage).forget(asset_id);
      } catch (const std::exception& e) {
        log_line("[pipeline] confirm_asset: 清理保留的原有资产失败 " + asset_id + ": " + e.what());
      }
  changes_.notify_change(pid);
}

// Does not write the state itself. Listeners are told first, and a second time if the cut
// registers views.
void AssetQueue::on_asset_confirmed(const std::string& pid, const std::string& asset_id) {
  changes_.notify_change(pid);
  std::optional<Json> asset;
  try {
    asset = parts_.library.get_asset(pid, asset_id);
  } catch (const std::exception& e) {
    log_line("[pipeline] on_asset_confirmed 处理失败 " + asset_id + ": " + e.what() + "（不影响主流程）");
    log_err_line("[pipeline] 出错：" + web::user_failure(e));
  }
  if (asset) {
    cut_character_views(pid, *asset);
    mark_made_from_old(pid, *asset);
  }
}

void AssetQueue::on_image_replaced(const std::string& pid, const std::string& asset_id) {
  try {
    // Marks clips but cuts no views.
    if (const std::optional<Json> asset = parts_.library.get_asset(pid, asset_id)) mark_made_from_old(pid, *asset);
  } catch (const std::exception& e) {
    log_line("[pipeline] on_image_replaced 处理失败 " + asset_id + ": " + e.what() + "（不影响主流程）");
  }
}

namespace {

// Gives nullopt for an empty path or an unreadable file time. The marking then does nothing for
// such an image and skips such a clip, since there is no age to compare.
std::optional<std::filesystem::file_time_type> media_time_of(const Json& asset) {
  const std::string media = jstr(asset, "media_path");
  if (media.empty()) return std::nullopt;
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path_from(media), ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

// A confirmed sheet or scene image newer than the clips made from it (or from its views): each
// such clip is marked as made from the image it replaced, "<stage>:<owner>", until made again.
void AssetQueue::mark_made_from_old(const std::string& pid, const Json& image) {
  const std::string kind = jstr(image, "kind");
  // A view crop has the same kind as its sheet, so the `view` field tells them apart. Crops are
  // not handled on their own here; they are reached through their sheet.
  const bool sheet = kind == KIND_CHARACTER_IMAGE && !truthy(jget(image, "view"));
  if (!sheet && kind != KIND_SCENE_IMAGE) return;
  try {
    // Read again, because the caller's copy may predate a state change or name a file that has
    // since been replaced.
    const std::optional<Json> now = parts_.library.get_asset(pid, jstr(image, "asset_id"));
    if (!now) return;
    const auto made = media_time_of(*now);
    if (!made) return;
    // A clip may depend on the sheet itself or on one of its views, so the views' ids join the set
    // and either link is found.
    std::set<std::string> sources = {jstr(*now, "asset_id")};
    if (sheet)
      for (const Json& a : parts_.library.list_assets_by_kind(pid, KIND_CHARACTER_IMAGE))
        if (jget(jget(a, "extra"), "parent_asset_id") == jget(*now, "asset_id")) sources.insert(jstr(a, "asset_id"));
    const std::string owner = jstr(*now, "owner_ref").empty() ? jstr(*now, "owner_display") : jstr(*now, "owner_ref");
    const std::string origin = std::string(sheet ? "character_gen" : "scene_gen") + ":" + owner;
    int64_t marked = 0;
    for (const Json& clip : parts_.library.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO)) {
      const Json& state = jget(clip, "state");
      // A clip in another state is passed over, because the mark describes a result that has been
      // made.
      if (state != Json(STATE_GENERATED) && state != Json(STATE_CONFIRMED)) continue;
      const Json& deps = jget(clip, "depends_on");
      if (!deps.is_array() ||
          std::none_of(deps.begin(), deps.end(), [&](const Json& d) { return d.is_string() && sources.count(d.get<std::string>()); }))
        continue;
      const auto own = media_time_of(clip);
      // Equal times count as up to date. With an image written at 10:00, a clip from 09:50 is
      // marked and one from 10:05 is not.
      if (!own || *own >= *made) continue;
      Json extra = jget(clip, "extra").is_object() ? clip["extra"] : Json::object();
      // A clip made from several replaced images names each: "<stage>:<owner>|<stage>:<owner>".
      const std::string had = jstr(extra, "upstream_changed");
      std::vector<std::string> named;
      // Splits at the bars. For "a:x|a:y" the first bar is at 3, giving "a:x" and at = 4; no
      // further bar is found, so min() takes the length 7, giving "a:y" and at = 8, which ends the
      // loop. Without min(), npos + 1 would wrap to 0 and the loop would start over.
      for (size_t at = 0; !had.empty() && at <= had.size();) {
        const size_t bar = std::min(had.find('|', at), had.size());
        named.push_back(had.substr(at, bar - at));
        at = bar + 1;
      }
      // Compares whole names. A substring search would take "scene_gen:A" as present when just
      // "scene_gen:AB" is.
      if (std::find(named.begin(), named.end(), origin) != named.end()) continue;
      extra["upstream_changed"] = had.empty() ? origin : had + "|" + origin;
      // Passes the state as it was read, so the clip stays generated or confirmed and gains the
      // mark beside its other extra keys.
      parts_.library.set_asset_state(pid, jstr(clip, "asset_id"), jstr(clip, "state"), Json{{"extra", extra}});
      ++marked;
    }
    if (marked > 0)
      log_line("[pipeline] " + owner + " 的新图已确认: " + std::to_string(marked) + " 个按旧图生成的视频片段标记为上游已修改");
  } catch (const std::exception& e) {
    log_line("[pipeline] 标记上游已修改失败 " + jstr(image, "asset_id") + ": " + e.what());
  }
}

// The three views of a confirmed character sheet; a failure is logged and does not stop the
// confirmation.
void AssetQueue::cut_character_views(const std::string& pid, const Json& asset) {
  // The `view` test keeps a crop, itself a character image, from being cut into three again.
  if (jstr(asset, "kind") != KIND_CHARACTER_IMAGE || truthy(jget(asset, "view")) || !truthy(jget(asset, "media_path")))
    return;
  try {
    register_character_view_assets(pid, asset);
  } catch (const std::exception& e) {
    log_line("[pipeline] on_asset_confirmed 处理失败 " + jstr(asset, "asset_id") + ": " + e.what() + "（不影响主流程）");
    log_err_line("[pipeline] 出错：" + web::user_failure(e));
  }
}

// Returns how many views were registered: 0 when the sheet has no file, and fewer than three when
// some strips are too small.
int AssetQueue::register_character_view_assets(const std::string& pid, const Json& char_asset) {
  const std::string name = text_of(get_or(char_asset, "owner_ref", ""));
  const Json& ev = jget(char_asset, "extra");
  const Json extra = ev.is_object() ? ev : Json::object();
  const std::string tag = text_of(get_or(extra, "tag", ""));
  const std::string media_path = text_of(get_or(char_asset, "media_path", ""));
  const std::string sheet_id = text_of(get_or(char_asset, "asset_id", ""));
  const Json prompt = get_or(char_asset, "prompt", "");
  std::error_code ec;
  const std::filesystem::path sheet = path_from(media_path);
  if (media_path.empty() || !std::filesystem::is_regular_file(sheet, ec)) return 0;

  const std::filesystem::path crops = sheet.parent_path() / "view_crops";
  std::filesystem::create_directories(crops, ec);
  if (ec) throw OSError("无法创建目录 " + path_str(crops) + ": " + ec.message());
  const SheetImage image(sheet);
  const int w = image.width(), h = image.height();
  // Integer thirds, with the last edge fixed at the full width so that no column is lost: a width
  // of 1000 gives 0, 333, 666, 1000, so the strips are 333, 333 and 334 wide.
  const int cuts[4] = {0, w / 3, 2 * w / 3, w};
  const double t = clock_.now();
  const std::string stamp = local_time("%Y-%m-%d %H:%M:%S", t);
  // The crop's path is the same after each cut of a sheet, so the URL carries the time in whole
  // seconds; otherwise a browser could go on showing the cached old crop.
  const std::string version = std::to_string(static_cast<int64_t>(std::floor(t)));
  const char* views[3] = {"front", "side", "back"};
  int registered = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string view = views[i];
    const std::string view_aid = asset_id_for(KIND_CHARACTER_IMAGE, name, view);
    // Removed before the size test, so a new sheet too small to cut does not keep the view record
    // of the one before.
    if (parts_.library.get_asset(pid, view_aid)) parts_.library.delete_asset(pid, view_aid);
    const std::filesystem::path crop = crops / path_from(sheet_id + "_" + view + ".png");
    // Tested strip by strip. A width of 149 is cut at 0, 49, 99, 149: the first strip is 49 wide
    // and is skipped, while the other two are 50 wide and are kept.
    if (cuts[i + 1] - cuts[i] < 50 || h < 50) continue;
    image.save_region(cuts[i], 0, cuts[i + 1], h, crop);
    // Without a tag on the sheet the owner's name is the stem, so tag "hero" gives "hero_front".
    const std::string view_tag = (tag.empty() ? name : tag) + "_" + view;
    const std::string crop_text = path_str(crop);
    Json item = Json::object();
    item["asset_id"] = view_aid;
    item["kind"] = KIND_CHARACTER_IMAGE;
    item["owner_ref"] = name;
    static const std::map<std::string, std::string> kViewWords = {{"front", "正面"}, {"side", "侧面"}, {"back", "背面"}};
    item["owner_display"] = name + "（" + kViewWords.at(view) + "视角）";
    item["view"] = view;
    item["stage_source"] = "characters";
    item["prompt"] = prompt;
    item["state"] = STATE_CONFIRMED;
    item["media_path"] = crop_text;
    item["media_url"] = "/api/asset_file?path=" + url_quote(crop_text, "/") + "&_v=" + version;
    item["media_type"] = "image";
    item["task_id"] = nullptr;
    item["seed"] = nullptr;
    item["depends_on"] = Json::array({sheet_id});
    // cascade_delete_view_crops needs both is_view_crop and parent_asset_id to recognise a crop,
    // and mark_made_from_old finds the sheet's views by the parent id.
    item["extra"] = Json{{"tag", view_tag}, {"is_view_crop", true}, {"parent_asset_id", sheet_id}, {"parent_tag", tag}};
    item["error"] = nullptr;
    item["history"] = Json::array();
    item["created_at"] = stamp;
    item["updated_at"] = stamp;
    // Registered one at a time, so if a later strip throws, the views before it stay registered.
    parts_.library.register_pipeline_assets(pid, Json::array({item}));
    ++registered;
    log_line("[pipeline] 自动注册视角资产: " + name + " " + view + " → " + view_aid + " (" + view_tag + ")");
  }
  // One notice for the whole sheet. Under confirm_asset it comes before the sheet's own state is
  // written, which is why that method notifies again at its end.
  if (registered > 0) changes_.notify_change(pid);
  return registered;
}

int64_t AssetQueue::cascade_delete_view_crops(const std::string& pid, const std::string& parent_asset_id) {
  int64_t deleted = 0;
  for (const Json& a : parts_.library.list_assets_by_kind(pid, KIND_CHARACTER_IMAGE)) {
    const Json& ev = jget(a, "extra");
    const Json extra = truthy(ev) && ev.is_object() ? ev : Json::object();
    if (!truthy(jget(extra, "is_view_crop")) || jget(extra, "parent_asset_id") != Json(parent_asset_id)) continue;
    // The file goes before the record. If the process stops in between, the record is still there
    // for another delete to find, where the other order would leave a file that no record names.
    pipeline_detail::remove_project_file(parts_.library, pid, jget(a, "media_path"));
    parts_.library.delete_asset(pid, jstr(a, "asset_id"));
    ++deleted;
  }
  if (deleted > 0)
    log_line("[pipeline] 级联删除 " + parent_asset_id + " 的 " + std::to_string(deleted) + " 个视角子资产");
  // Sends no change notice; the count tells the caller whether anything went.
  return deleted;
}

void AssetQueue::add_project_alert(const std::string& pid, const std::string& alert_type,
                                 const std::optional<std::string>& asset_id, const std::string& message,
                                 const std::string& severity) {
  try {
    // An alert without an asset is stored with null, and null equals null below, so a project-wide
    // alert of one type also replaces its predecessor.
    const Json aid = asset_id ? Json(*asset_id) : Json();
    const std::string stamp = pipeline_detail::stamp(clock_);
    parts_.store.update_meta(pid, [&](Json& meta) {
      if (!meta.contains("alerts")) meta["alerts"] = Json::array();
      const Json& old = meta["alerts"];
      // Throwing leaves the edit before the list is replaced, and the outer catch turns it into a
      // log line.
      if (!old.is_array()) throw TypeError("alerts 不是列表");
      Json kept = Json::array();
      for (const Json& a : old) {
        if (!a.is_object()) throw TypeError("告警记录不是映射");
        // Drops the older alert of the same type and asset. The new one goes to the end with a
        // fresh stamp, so a repeated alert moves up in time and does not pile up.
        if (jget(a, "asset_id") == aid && jget(a, "type") == Json(alert_type)) continue;
        kept.push_back(a);
      }
      kept.push_back(Json{{"type", alert_type}, {"asset_id", aid}, {"message", message}, {"severity", severity},
                          {"timestamp", stamp}});
      // Cuts from the front, where the oldest are: 100 kept alerts and the new one make 101, so
      // one is erased.
      if (kept.size() > 100) kept.erase(kept.begin(), kept.begin() + static_cast<long>(kept.size() - 100));
      meta["alerts"] = std::move(kept);
    });
  } catch (const std::exception& e) {
    log_line("[pipeline] 告警写入失败 pid=" + pid + " type=" + alert_type + ": " + e.what());
  }
}

// Returns whether the clip is blocked, with the message for the user. An empty list of names does
// not block.
std::pair<bool, std::string> AssetQueue::check_video_character_refs(const std::string& pid, const Json& char_names) {
  if (!truthy(char_names)) return {false, ""};
  std::vector<std::string> missing, unconfirmed;
  for (const Json& n : char_names) {
    const std::string name = text_of(n);
    if (parts_.library.confirmed_asset_for(pid, KIND_CHARACTER_IMAGE, name)) continue;
    std::optional<std::string> state;
    for (const Json& a : parts_.library.list_pipeline_assets(pid)) {
      if (jstr(a, "kind") != KIND_CHARACTER_IMAGE || jget(a, "owner_ref") != Json(name)) continue;
      // Reached when the library named no confirmed asset for this character. A confirmed record
      // is passed over, so a name with no other record is reported as missing.
      if (jget(a, "state") == Json(STATE_CONFIRMED)) continue;
      state = py::str(jget(a, "state"));
      break;
    }
    if (state)
      unconfirmed.push_back(name + "(state=" + *state + ")");
    else
      missing.push_back(name);
  }
  if (missing.empty() && unconfirmed.empty()) return {false, ""};
  std::vector<std::string> parts;
  // The two groups are joined into one message: with B lacking a record and A unconfirmed, it
  // names B under 未派生 and A with its state under 未确认.
  if (!missing.empty()) parts.push_back("角色立绘未派生: " + utf8::join(missing, ","));
  if (!unconfirmed.empty()) parts.push_back("角色立绘未确认: " + utf8::join(unconfirmed, ","));
  return {true, utf8::join(parts, "；") + "。视频生成已阻断，请先处理角色资产。"};
}

}  // namespace orvane::production
