// The asset library: folders, manual assets, custom texts, uploads, registration, listing,
// states, lookups and edits, statistics and owner recognition. The index file itself:
// asset_index_store.cpp; downloads and media replacement: asset_library_media.cpp.
#include "production/assets/asset_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library_detail.h"
#include "production/assets/asset_model.h"

namespace orvane::production {

const std::vector<std::string> CATEGORIES = {"characters", "scenes", "storyboards", "videos", "misc"};

namespace asset_detail {

std::string now_text() { return local_time("%Y-%m-%d %H:%M:%S"); }

void check_plain(const std::string& name, const char* what) {
  if (!is_plain_name(name)) throw ValueError(std::string("无效的") + what + ": " + py::repr_str(name));
}

std::string library_folder(const std::string& pid) {
  if (pid.empty()) return "global";
  check_plain(pid, "项目ID");
  return pid;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string extension_of(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return "";
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < first) return "";
  return name.substr(dot);
}

bool is_video_ext(const std::string& ext) { return ext == ".mp4" || ext == ".webm" || ext == ".gif"; }

bool reserve_file(const fs::path& dest) {
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  throw_write_failure(dest, errno);
}

void copy_with_times(const fs::path& src, const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) throw FileNotFoundError("文件不存在: " + path_str(src));
  fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) throw OSError("复制文件失败 " + path_str(src) + " → " + path_str(dest) + ": " + ec.message());
  const auto perms = fs::status(src, ec).permissions();
  if (!ec) fs::permissions(dest, perms, fs::perm_options::replace, ec);
  const auto t = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dest, t, ec);
}

const Json& require(const Json& rec, const char* key) {
  if (!rec.is_object()) throw TypeError(std::string("资产记录不是映射: ") + py::repr(rec));
  auto it = rec.find(key);
  if (it == rec.end()) throw KeyError(py::repr_str(key));
  return *it;
}

void forget_prompt_change(Json& rec) {
  auto extra = rec.find("extra");
  if (extra != rec.end() && extra->is_object()) {
    extra->erase(kPromptChanged);
    // made again: no longer from an earlier version of an upstream stage
    extra->erase("upstream_changed");
  }
}

}  // namespace asset_detail

using namespace asset_detail;

namespace {

constexpr const char* kTag = "[asset_library] ";

Json& member_list(Json& idx, const char* key) {
  Json& list = idx[key];
  if (!list.is_array()) throw TypeError(std::string("索引的 ") + key + " 不是列表");
  return list;
}

const Json& member_list(const Json& idx, const char* key) {
  static const Json empty = Json::array();
  auto it = idx.find(key);
  if (it == idx.end()) return empty;
  if (!it->is_array()) throw TypeError(std::string("索引的 ") + key + " 不是列表");
  return *it;
}

// The list member of an index taken out by value (a temporary index may be passed).
Json take_list(Json idx, const char* key) {
  member_list(static_cast<const Json&>(idx), key);
  auto it = idx.find(key);
  return it == idx.end() ? Json::array() : std::move(*it);
}

std::string key_of(const Json& v) { return v.is_null() ? std::string("\x01") : v.dump(); }

std::string name_key(const Json& kind, const Json& owner) { return key_of(kind) + '\x1f' + key_of(owner); }

bool is_view_crop(const Json& r) {
  const Json& extra = jget(r, "extra");
  return truthy(jget(extra, "is_view_crop")) || truthy(jget(r, "view"));
}

// (value or "") for text fields that are compared stripped.
std::string text_or_empty(const Json& v, const char* what) {
  if (!truthy(v)) return "";
  if (!v.is_string()) throw TypeError(std::string(what) + " 不是文本: " + py::repr(v));
  return v.get<std::string>();
}

std::string stripped_prompt(const Json& r) { return utf8::strip(text_or_empty(jget(r, "prompt"), "prompt")); }

bool id_is(const Json& r, const std::string& asset_id) {
  const Json& id = require(r, "asset_id");
  return id.is_string() && id.get_ref<const std::string&>() == asset_id;
}

bool field_is(const Json& r, const char* key, std::string_view value) {
  const Json& v = jget(r, key);
  return v.is_string() && v.get_ref<const std::string&>() == value;
}

std::set<std::string> ids_in(const Json& idx) {
  std::set<std::string> ids;
  for (const char* key : {"assets", "pipeline_assets"})
    for (const Json& r : member_list(idx, key)) {
      const Json& id = jget(r, "asset_id");
      if (id.is_string()) ids.insert(id.get<std::string>());
    }
  return ids;
}

Json merged_extra(const Json& stored, const Json& given) {
  Json out = stored.is_object() ? stored : Json::object();
  if (given.is_object())
    for (auto it = given.begin(); it != given.end(); ++it) out[it.key()] = it.value();
  return out;
}

// created_at as text, a missing one as "".
std::string created_text(const Json& r) {
  const Json& v = jget(r, "created_at");
  return v.is_null() && !r.contains("created_at") ? std::string() : py::str(v);
}

// Newest first by created_at; among equal stamps the one stored first.
std::optional<Json> newest(std::vector<Json> candidates) {
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Json& a, const Json& b) { return created_text(a) > created_text(b); });
  return candidates.front();
}

Json owner_failure(const std::string& reason) {
  Json r = Json::object();
  r["match_type"] = "none";
  r["owner_ref"] = "";
  r["confidence"] = 0;
  r["reason"] = reason;
  return r;
}

// c.get(key, default) as text.
std::string field_text(const Json& rec, const char* key, const char* def) {
  if (!rec.is_object()) throw AttributeError("'" + std::string(rec.type_name()) + "' object has no attribute 'get'");
  auto it = rec.find(key);
  if (it == rec.end()) return def;
  return py::str(*it);
}

// c.get(key, "")[:80]
std::string head80(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) return "";
  if (!it->is_string()) throw TypeError("'" + std::string(it->type_name()) + "' object is not subscriptable");
  return utf8::head(it->get_ref<const std::string&>(), 80);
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

// --- construction, folders, the index's own edit ---------------------------------

AssetLibrary::AssetLibrary(fs::path projects_dir, fs::path assets_dir, AssetLibraryEngine* engine,
                           engine::FetchLimits limits)
    : index_(std::move(projects_dir)),
      assets_dir_(std::move(assets_dir)),
      engine_(engine),
      limits_(limits) {
  std::error_code ec;
  fs::create_directories(assets_dir_ / "global", ec);
  if (ec) throw_worded<OSError>("无法创建资产目录 " + path_str(assets_dir_ / "global") + "：" + os_reason(ec.value()));
}

fs::path AssetLibrary::project_assets_dir(const std::string& pid) const {
  return assets_dir_ / library_folder(pid);
}

fs::path AssetLibrary::category_dir(const std::string& pid, const std::string& category) const {
  fs::path dir = project_assets_dir(pid);
  if (!category.empty()) {
    check_plain(category, "分类");
    dir /= category;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_worded<OSError>("无法创建文件夹 " + path_str(dir.filename()) + "：" + os_reason(ec.value()));
  return dir;
}

bool AssetLibrary::edit_pipeline_asset(const std::string& pid, const std::string& asset_id,
                                       const std::function<bool(Json&)>& edit) {
  return index_.update_record(pid, asset_id, edit, false);
}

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
    if (!taken.count(asset_id) && reserve_file(dest)) break;
  }
  try {
    copy_with_times(file_path, dest);
  } catch (...) {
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
  index_.update(pid, [&](Json& idx) {
    member_list(idx, "assets").push_back(entry);
    return true;
  });
  return entry;
}

Json AssetLibrary::add_text_asset(const std::string& pid, const std::string& kind, const std::string& owner_ref,
                                  const std::string& tag, const std::string& text, const std::string& notes) {
  Json rec = manual_asset_record("", kind, owner_ref,
                                 owner_ref.empty() ? std::string("自定义文本资产") : owner_ref + "（自定义）", text,
                                 nullptr, nullptr, "text", tag, text, notes);
  index_.update(pid, [&](Json& idx) {
    Json& list = member_list(idx, "pipeline_assets");
    const std::set<std::string> taken = ids_in(idx);
    std::string id;
    do id = "T" + random_hex(3);
    while (taken.count(id));
    rec["asset_id"] = id;
    list.push_back(rec);
    return true;
  });
  return rec;
}

Json AssetLibrary::list_assets(const std::string& pid, const std::string& category, const std::string& owner_ref) {
  const Json own = take_list(index_.load(pid), "assets");
  Json all = Json::array();
  if (!pid.empty() && pid != "global") {
    for (const Json& e : take_list(index_.load(""), "assets")) all.push_back(e);
  }
  for (const Json& e : own) all.push_back(e);
  Json out = Json::array();
  for (Json& e : all) {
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
  index_.update(pid, [&](Json& idx) {
    for (Json& e : member_list(idx, "assets")) {
      if (!field_is(e, "asset_id", asset_id)) continue;
      for (auto it = fields.begin(); it != fields.end(); ++it) {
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
    if (!path.is_string() || path.get_ref<const std::string&>().empty()) return;
    const fs::path p = path_from(path.get<std::string>());
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return;
    if (!confine(root, p)) {
      log_line(std::string(kTag) + "⚠️ 文件不在资产目录内，只删除记录: " + path.get<std::string>());
      return;
    }
    if (!fs::remove(p, ec) || ec)
      throw OSError("无法删除文件 " + path.get<std::string>() + ": " + (ec ? ec.message() : "?"));
  };
  bool removed = false;
  index_.update(pid, [&](Json& idx) {
    for (const auto& [key, path_key] : {std::pair{"assets", "path"}, std::pair{"pipeline_assets", "media_path"}}) {
      Json& list = member_list(idx, key);
      for (size_t i = 0; i < list.size(); ++i) {
        if (!field_is(list[i], "asset_id", asset_id)) continue;
        remove_file(jget(list[i], path_key));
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
  if (!kind.empty()) check_plain(kind, "资产类型");
  std::error_code ec;
  if (!fs::is_regular_file(file_path, ec)) throw FileNotFoundError("文件不存在: " + path_str(file_path));

  std::string asset_id;
  if (!owner_ref.empty()) {
    asset_id = asset_id_for(kind, owner_ref);
  } else {
    const std::set<std::string> taken = ids_in(index_.load(pid));
    do asset_id = "U" + random_hex(3);
    while (taken.count(asset_id));
  }
  std::string ext = extension_of(path_str(file_path));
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
                                     std::to_string(static_cast<long long>(std::time(nullptr))),
                                 is_video_ext(ext) ? "video" : "image", tag, std::nullopt, notes);

  index_.update(pid, [&](Json& idx) {
    Json& list = member_list(idx, "pipeline_assets");
    Json out = rec;
    for (Json& old : list) {
      if (!id_is(old, asset_id)) continue;
      Json history = jget(old, "history").is_array() ? jget(old, "history") : Json::array();
      const std::string state = jstr(old, "state");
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
      out["extra"] = merged_extra(jget(old, "extra"), rec["extra"]);
      old = out;
      rec = std::move(out);
      return true;
    }
    list.push_back(rec);
    return true;
  });
  return rec;
}

// --- registration -----------------------------------------------------------------------

bool AssetLibrary::is_task_alive(const std::string& task_id) const {
  if (task_id.empty() || !engine_) return false;
  try {
    return engine_->task_alive(task_id);
  } catch (...) {
    return false;
  }
}

// Matching order of an incoming record: its id; else (kind, owner) for a main asset that is
// not a video; else for a video the stored video of the same shot with the same stripped
// prompt; else for a scene image with extra.scene_id the stored image under that scene id
// with the same prompt or a display name holding the new owner. Matched records take the
// derived fields and keep media and state (failed, or queued/generating without a live
// task, go back to prompt_ready); unmatched records are appended. Dependencies on video
// ids that were matched by content are rewritten to the stored ids.
void AssetLibrary::register_pipeline_assets(const std::string& pid, const Json& items) {
  if (!items.is_array()) throw TypeError("items 不是列表");
  index_.update(pid, [&](Json& idx) {
    Json& list = member_list(idx, "pipeline_assets");
    std::unordered_map<std::string, size_t> existing;
    std::unordered_map<std::string, size_t> by_name;
    for (size_t i = 0; i < list.size(); ++i) existing[require(list[i], "asset_id").dump()] = i;
    for (size_t i = 0; i < list.size(); ++i)
      if (!is_view_crop(list[i])) by_name.emplace(name_key(jget(list[i], "kind"), jget(list[i], "owner_ref")), i);
    // Videos and scene images by owner, positions in index order, for the content matches.
    using Buckets = std::unordered_map<std::string, std::vector<size_t>>;
    Buckets videos, scenes;
    auto buckets_of = [&](const Json& r) -> Buckets* {
      const Json& kind = jget(r, "kind");
      if (kind == KIND_STORYBOARD_VIDEO) return &videos;
      if (kind == KIND_SCENE_IMAGE) return &scenes;
      return nullptr;
    };
    for (size_t i = 0; i < list.size(); ++i)
      if (Buckets* b = buckets_of(list[i])) (*b)[key_of(jget(list[i], "owner_ref"))].push_back(i);
    static const std::vector<size_t> none;
    auto in_bucket = [](const Buckets& b, const Json& owner) -> const std::vector<size_t>& {
      auto it = b.find(key_of(owner));
      return it == b.end() ? none : it->second;
    };
    std::map<std::string, Json> video_ids;

    for (const Json& item : items) {
      const Json& iid = require(item, "asset_id");
      const Json& ikind = require(item, "kind");
      const bool crop = is_view_crop(item);
      const bool video = ikind == KIND_STORYBOARD_VIDEO;
      std::optional<size_t> target;
      if (auto it = existing.find(iid.dump()); it != existing.end()) target = it->second;
      if (!target && !crop && !video) {
        auto it = by_name.find(name_key(ikind, require(item, "owner_ref")));
        if (it != by_name.end()) target = it->second;
      }
      if (!target && video) {
        const Json& owner = require(item, "owner_ref");
        const std::string prompt = stripped_prompt(item);
        for (size_t j : in_bucket(videos, owner)) {
          const Json& r = list[j];
          if (stripped_prompt(r) == prompt) {
            log_line(std::string(kTag) + "★视频同内容复用 " + py::str(owner) + " (保留存量资产ID=" +
                     py::str(jget(r, "asset_id")) + ")");
            target = j;
            break;
          }
        }
      }
      if (!target && ikind == KIND_SCENE_IMAGE && truthy(jget(jget(item, "extra"), "scene_id"))) {
        const Json& sid = jget(jget(item, "extra"), "scene_id");
        const Json& owner = require(item, "owner_ref");
        const std::string prompt = stripped_prompt(item);
        for (size_t j : in_bucket(scenes, sid)) {
          const Json& r = list[j];
          bool same = stripped_prompt(r) == prompt;
          if (!same) {
            if (!owner.is_string()) throw TypeError("owner_ref 不是文本: " + py::repr(owner));
            same = utf8::contains(text_or_empty(jget(r, "owner_display"), "owner_display"), owner.get<std::string>());
          }
          if (!same) continue;
          log_line(std::string(kTag) + "★场景迁移复用 旧owner=" + py::str(sid) + " → 新owner=" + py::str(owner) +
                   "（保留已生成图）");
          target = j;
          break;
        }
      }
      if (video) video_ids[iid.dump()] = target ? list[*target]["asset_id"] : iid;
      // An image taken over by a stored one of another id (a scene moved to a new owner): the
      // clips that name the derived id depend on the stored image.
      if (!video && !crop && target && list[*target]["asset_id"] != iid) video_ids[iid.dump()] = list[*target]["asset_id"];

      if (!target) {
        list.push_back(item);
        const size_t at = list.size() - 1;
        existing[iid.dump()] = at;
        if (!crop) by_name.emplace(name_key(ikind, jget(item, "owner_ref")), at);
        if (Buckets* b = buckets_of(item)) (*b)[key_of(jget(item, "owner_ref"))].push_back(at);
        continue;
      }

      Json& t = list[*target];
      // media made from the earlier prompt stays, marked as such
      const Json& was = jget(t, "prompt");
      const Json& now = jget(item, "prompt");
      const bool outdated = truthy(jget(t, "media_path")) && was != now &&
                            !(was.is_string() && now.is_string() && stripped_prompt(t) == stripped_prompt(item));
      t["prompt"] = require(item, "prompt");
      t["owner_display"] = require(item, "owner_display");
      t["depends_on"] = item.contains("depends_on") ? item["depends_on"] : Json::array();
      t["extra"] = merged_extra(jget(t, "extra"), jget(item, "extra"));
      if (outdated) t["extra"][kPromptChanged] = true;
      if (jget(t, "kind") == KIND_SCENE_IMAGE) {
        const Json& new_owner = require(item, "owner_ref");
        if (jget(t, "owner_ref") != new_owner) {
          auto it = by_name.find(name_key(Json(KIND_SCENE_IMAGE), jget(t, "owner_ref")));
          if (it != by_name.end() && it->second == *target) by_name.erase(it);
          std::vector<size_t>& from = scenes[key_of(jget(t, "owner_ref"))];
          from.erase(std::remove(from.begin(), from.end(), *target), from.end());
          std::vector<size_t>& to = scenes[key_of(new_owner)];
          to.insert(std::lower_bound(to.begin(), to.end(), *target), *target);
          t["owner_ref"] = new_owner;
        }
      }
      if (!is_view_crop(t)) by_name.emplace(name_key(jget(t, "kind"), jget(t, "owner_ref")), *target);

      const Json state = jget(t, "state");
      bool reset = false;
      if (state == STATE_FAILED) {
        reset = true;
      } else if (state == STATE_QUEUED || state == STATE_GENERATING) {
        const Json& tid = jget(t, "task_id");
        reset = !(truthy(tid) && is_task_alive(py::str(tid)));
      }
      if (reset) {
        log_line(std::string(kTag) + "★异常态重置 aid=" + py::str(jget(t, "asset_id")) + " owner=" +
                 py::str(jget(t, "owner_display")) + " 旧state=" + py::str(state) + " → prompt_ready");
        t["state"] = STATE_PROMPT_READY;
        t["error"] = nullptr;
        t["task_id"] = nullptr;
      }
      t["updated_at"] = now_text();
    }

    if (!video_ids.empty()) {
      int changed = 0;
      for (Json& r : list) {
        if (!r.is_object()) continue;
        auto it = r.find("depends_on");
        if (it == r.end() || !it->is_array() || it->empty()) continue;
        Json mapped = Json::array();
        for (const Json& d : *it) {
          auto m = video_ids.find(d.dump());
          mapped.push_back(m == video_ids.end() ? d : m->second);
        }
        if (mapped != *it) {
          *it = std::move(mapped);
          ++changed;
        }
      }
      if (changed > 0)
        log_line(std::string(kTag) + "★视频依赖ID守卫: 已改写" + std::to_string(changed) +
                 "个资产的depends_on (指纹ID→实际ID, 映射" + std::to_string(video_ids.size()) + "条)");
    }
    return true;
  });
}

// --- listing and states -----------------------------------------------------------------

std::optional<Json> AssetLibrary::get_asset(const std::string& pid, const std::string& asset_id) {
  return index_.find_record(pid, asset_id);
}

Json AssetLibrary::list_pipeline_assets(const std::string& pid) {
  return take_list(index_.load(pid), "pipeline_assets");
}

Json AssetLibrary::list_assets_by_kind(const std::string& pid, const std::string& kind) {
  Json out;
  index_.read(pid, [&](const Json& index) { out = records_of_kind(member_list(index, "pipeline_assets"), kind); });
  return out;
}

Json AssetLibrary::records_of_kind(const Json& records, const std::string& kind) {
  Json out = Json::array();
  for (const Json& r : records)
    if (require(r, "kind") == kind) out.push_back(r);
  return out;
}

std::string AssetLibrary::compute_stack_id(const Json& asset) {
  const std::string kind = jstr(asset, "kind");
  if (kind == KIND_CHARACTER_IMAGE) {
    const Json& owner = jget(asset, "owner_ref");
    return "char_" + (truthy(owner) ? py::str(owner) : jstr(asset, "asset_id"));
  }
  if (kind == KIND_STORYBOARD_IMAGE || kind == KIND_STORYBOARD_KEYFRAME || kind == KIND_STORYBOARD_VIDEO ||
      kind == KIND_STORYBOARD_SEGMENT) {
    const Json& shot = jget(jget(asset, "extra"), "shot_id");
    std::string id = truthy(shot) ? py::str(shot) : std::string();
    if (id.empty()) {
      const Json& owner = jget(asset, "owner_ref");
      const std::string text = truthy(owner) ? py::str(owner) : std::string();
      id = text.substr(0, text.find('/'));
    }
    return "shot_" + (id.empty() ? std::string("other") : id);
  }
  return "single_" + jstr(asset, "asset_id");
}

std::string AssetLibrary::compute_category(const Json& asset) {
  const std::string kind = jstr(asset, "kind");
  if (kind == KIND_CHARACTER_IMAGE) return "character";
  if (kind == KIND_SCENE_IMAGE) return "scene";
  if (kind == KIND_STORYBOARD_IMAGE || kind == KIND_STORYBOARD_KEYFRAME) return "storyboard_image_group";
  if (kind == KIND_STORYBOARD_VIDEO || kind == KIND_STORYBOARD_SEGMENT) return "storyboard_video_group";
  return kind;
}

namespace {

// A record of the grouped listing: the stored one and what the listing sets on it.
struct Listed {
  std::string created;
  const Json* record;
  std::string stack_id, category;
};

// Per kind in order of first sight (ALL_KINDS first), each sorted by created_at text (stable).
std::vector<std::pair<std::string, std::vector<Listed>>> group_records(const Json& records) {
  std::vector<std::pair<std::string, std::vector<Listed>>> groups;
  std::unordered_map<std::string, size_t> slot;
  auto group = [&](const std::string& kind) -> auto& {
    auto [it, fresh] = slot.emplace(kind, groups.size());
    if (fresh) groups.emplace_back(kind, std::vector<Listed>{});
    return groups[it->second].second;
  };
  for (std::string_view k : ALL_KINDS) group(std::string(k));
  for (const Json& r : records) {
    Listed l{created_text(r), &r, AssetLibrary::compute_stack_id(r), AssetLibrary::compute_category(r)};
    const Json& kind = require(r, "kind");
    group(kind.is_string() ? kind.get<std::string>() : py::str(kind)).push_back(std::move(l));
  }
  for (auto& [kind, list] : groups)
    std::stable_sort(list.begin(), list.end(), [](const Listed& a, const Listed& b) { return a.created < b.created; });
  return groups;
}

void append_stream(std::string& out, const Json& value) { out += dump_stream(value); }

// The record as dump_stream writes it with stack_id and category set (in place when present,
// else after its members).
void append_listed(std::string& out, const Listed& l) {
  const Json& r = *l.record;
  if (!r.is_object()) {
    // Setting a member makes a null an object; anything else raises as the copy would.
    Json copy = r;
    copy["stack_id"] = l.stack_id;
    copy["category"] = l.category;
    append_stream(out, copy);
    return;
  }
  out += '{';
  bool first = true;
  auto member = [&](const std::string& key, const Json& value) {
    if (!first) out += ", ";
    first = false;
    append_stream(out, Json(key));
    out += ": ";
    append_stream(out, value);
  };
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (it.key() == "stack_id") member(it.key(), Json(l.stack_id));
    else if (it.key() == "category") member(it.key(), Json(l.category));
    else member(it.key(), it.value());
  }
  if (!r.contains("stack_id")) member("stack_id", Json(l.stack_id));
  if (!r.contains("category")) member("category", Json(l.category));
  out += '}';
}

}  // namespace

Json AssetLibrary::list_pipeline_assets_grouped(const std::string& pid) {
  Json grouped = Json::object();
  index_.read(pid, [&](const Json& index) {
    for (auto& [kind, list] : group_records(member_list(index, "pipeline_assets"))) {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(list.size());
      for (Listed& l : list) {
        Json copy = *l.record;
        copy["stack_id"] = std::move(l.stack_id);
        copy["category"] = std::move(l.category);
        out.push_back(std::move(copy));
      }
      grouped[kind] = std::move(out);
    }
  });
  return grouped;
}

std::string AssetLibrary::grouped_stream_text(const std::string& pid, Json& stats) {
  std::string out;
  index_.read(pid, [&](const Json& index) {
    const Json& records = member_list(index, "pipeline_assets");
    const auto groups = group_records(records);
    out += '{';
    for (size_t g = 0; g < groups.size(); ++g) {
      if (g) out += ", ";
      append_stream(out, Json(groups[g].first));
      out += ": [";
      for (size_t i = 0; i < groups[g].second.size(); ++i) {
        if (i) out += ", ";
        append_listed(out, groups[g].second[i]);
      }
      out += ']';
    }
    out += '}';
    stats = stats_of(records);
  });
  return out;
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
    r["state"] = state;
    r["updated_at"] = now_text();
    if (fields.contains("media_path")) forget_prompt_change(r);
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    result = r;
    return true;
  });
  return result;
}

// --- lookups and edits --------------------------------------------------------------------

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

std::optional<Json> AssetLibrary::confirmed_asset_for(const std::string& pid, const std::string& kind,
                                                      const std::string& owner_ref, const std::string& view) {
  auto first = [&](const std::string& owner, bool check_view) -> std::optional<Json> {
    std::optional<Json> hit;
    index_.read(pid, [&](const Json& index) {
      for (const Json& r : member_list(index, "pipeline_assets")) {
        if (!field_is(r, "kind", kind) || !field_is(r, "owner_ref", owner) || !field_is(r, "state", STATE_CONFIRMED))
          continue;
        if (check_view && !view.empty() && !field_is(r, "view", view)) continue;
        hit = r;
        return;
      }
    });
    return hit;
  };
  if (auto hit = first(owner_ref, true)) return hit;
  if (kind != KIND_SCENE_IMAGE) return std::nullopt;
  for (const char* field : {"name", "scene_id"}) {
    const std::optional<std::string> other = scene_field(pid, owner_ref, field);
    if (other && !other->empty() && *other != owner_ref)
      if (auto hit = first(*other, false)) return hit;
  }
  return std::nullopt;
}

std::optional<std::string> AssetLibrary::scene_field(const std::string& pid, const std::string& key,
                                                     const std::string& field) const {
  const fs::path p = stage_file_path(index_.project_dir(pid), "scenes");
  try {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    const Json data = read_json_file(p);
    if (!data.is_object()) return std::nullopt;
    const Json& scenes = jget(data, "scenes");
    if (!truthy(scenes)) return std::nullopt;
    if (!scenes.is_array()) return std::nullopt;
    for (const Json& s : scenes) {
      if (!s.is_object()) return std::nullopt;
      const std::string name = utf8::strip(text_or_empty(jget(s, "name"), "name"));
      const std::string sid = utf8::strip(text_or_empty(jget(s, "scene_id"), "scene_id"));
      if (sid != key && name != key) continue;
      const std::string& value = field == "name" ? name : sid;
      if (value.empty()) return std::nullopt;
      return value;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<Json> AssetLibrary::find_asset_by_tag(const std::string& pid, const std::string& tag,
                                                    const std::string& kind,
                                                    const std::optional<std::vector<std::string>>& valid_owners) {
  if (tag.empty()) return std::nullopt;
  std::vector<Json> candidates;
  index_.read(pid, [&](const Json& index) {
    for (const Json& r : member_list(index, "pipeline_assets")) {
      if (!field_is(jget(r, "extra"), "tag", tag)) continue;
      if (!field_is(r, "state", STATE_CONFIRMED)) continue;
      if (!kind.empty() && !field_is(r, "kind", kind)) continue;
      if (valid_owners) {
        const Json& owner = jget(r, "owner_ref");
        if (!owner.is_string() ||
            std::find(valid_owners->begin(), valid_owners->end(), owner.get<std::string>()) == valid_owners->end())
          continue;
      }
      candidates.push_back(r);
    }
  });
  return newest(std::move(candidates));
}

std::optional<Json> AssetLibrary::get_custom_text_asset(const std::string& pid, const std::string& kind) {
  std::vector<Json> candidates;
  index_.read(pid, [&](const Json& index) {
    for (const Json& r : member_list(index, "pipeline_assets"))
      if (field_is(r, "kind", kind) && field_is(r, "stage_source", "manual") && field_is(r, "state", STATE_CONFIRMED) &&
          field_is(r, "media_type", "text"))
        candidates.push_back(r);
  });
  return newest(std::move(candidates));
}

std::optional<Json> AssetLibrary::update_asset_fields(const std::string& pid, const std::string& asset_id,
                                                      const Json& fields) {
  if (!fields.is_object()) throw TypeError("fields 不是映射");
  std::optional<Json> result;
  index_.update_record(pid, asset_id, [&](Json& r) {
    if (fields.contains("media_path")) forget_prompt_change(r);
    for (auto it = fields.begin(); it != fields.end(); ++it)
      r[it.key()] = it.key() == "extra" ? merged_extra(jget(r, "extra"), it.value()) : it.value();
    r["updated_at"] = now_text();
    result = r;
    return true;
  });
  return result;
}

std::optional<Json> AssetLibrary::redo_asset(const std::string& pid, const std::string& asset_id, bool keep_seed) {
  std::optional<Json> result;
  index_.update_record(pid, asset_id, [&](Json& r) {
    if (truthy(jget(r, "media_path")) || truthy(jget(r, "seed"))) {
      Json h = Json::object();
      h["seed"] = jget(r, "seed");
      h["media_path"] = jget(r, "media_path");
      h["at"] = now_text();
      if (!r["history"].is_array()) r["history"] = Json::array();
      r["history"].push_back(std::move(h));
    }
    r["state"] = STATE_PROMPT_READY;
    r["media_path"] = nullptr;
    r["media_url"] = nullptr;
    r["media_type"] = nullptr;
    r["task_id"] = nullptr;
    r["error"] = nullptr;
    forget_prompt_change(r);
    if (!keep_seed) r["seed"] = nullptr;
    r["updated_at"] = now_text();
    result = r;
    return true;
  });
  return result;
}

// --- statistics and owner recognition -------------------------------------------------------

Json AssetLibrary::asset_stats(const std::string& pid) {
  Json stats = Json::object();
  index_.read(pid, [&](const Json& index) { stats = stats_of(member_list(index, "pipeline_assets")); });
  return stats;
}

Json AssetLibrary::stats_of(const Json& list) {
  struct Counts {
    int64_t total = 0, confirmed = 0, generated = 0, generating = 0, failed = 0, ready = 0;
  };
  std::map<std::string_view, Counts> by_kind;
  for (std::string_view kind : ALL_KINDS) by_kind[kind];
  for (const Json& r : list) {
    const Json& k = require(r, "kind");
    if (!k.is_string()) continue;
    auto it = by_kind.find(k.get_ref<const std::string&>());
    if (it == by_kind.end()) continue;
    Counts& n = it->second;
    ++n.total;
    const Json& st = jget(r, "state");
    auto is = [&](const char* s) { return st.is_string() && st.get_ref<const std::string&>() == s; };
    n.confirmed += is(STATE_CONFIRMED);
    n.generated += is(STATE_GENERATED);
    n.generating += is(STATE_QUEUED) || is(STATE_GENERATING);
    n.failed += is(STATE_FAILED);
    n.ready += is(STATE_PROMPT_READY);
  }
  Json stats = Json::object();
  for (std::string_view kind : ALL_KINDS) {
    const auto& [total, confirmed, generated, generating, failed, ready] = by_kind[kind];
    Json c = Json::object();
    c["total"] = total;
    c["confirmed"] = confirmed;
    c["generated"] = generated;
    c["generating"] = generating;
    c["failed"] = failed;
    c["prompt_ready"] = ready;
    stats[std::string(kind)] = std::move(c);
  }
  return stats;
}

std::string AssetLibrary::owner_prompt(const Json& characters, const Json& scenes) {
  auto block = [](const Json& list, const char* title, auto&& line) {
    if (!truthy(list)) return std::string();
    if (!list.is_array()) throw TypeError(std::string(title) + " 不是列表");
    std::vector<std::string> lines;
    for (const Json& c : list) lines.push_back(line(c));
    return std::string(title) + "\n" + utf8::join(lines, "\n");
  };
  const std::string char_block = block(characters, "角色清单：", [](const Json& c) {
    return "- " + field_text(c, "name", "?") + ": " + head80(c, "appearance");
  });
  const std::string scene_block = block(scenes, "场景清单：", [](const Json& s) {
    return "- " + field_text(s, "scene_id", "?") + " " + field_text(s, "name", "") + ": " + head80(s, "description");
  });
  return "请分析这张图片，判断它最可能属于以下哪个角色或哪个场景。\n\n" + char_block + "\n\n" + scene_block +
         "\n\n请返回 JSON：\n"
         "{\"match_type\":\"character|scene|none\",\"owner_ref\":\"角色名或场景id\",\"confidence\":0.0-1.0,"
         "\"reason\":\"判断理由\"}\n\n"
         "如果无法判断，match_type 为 none，owner_ref 为空。只输出 JSON。";
}

Json AssetLibrary::recognize_owner(const std::string& pid, const std::string& asset_path, const Json& characters,
                                   const Json& scenes) {
  (void)pid;
  if (!engine_) throw ImportError("引擎未接入资产库");
  if (!engine_->ensure_running()) return owner_failure("ComfyUI未运行");
  VisionRequest req;
  req.image_path = asset_path;
  req.custom_prompt = owner_prompt(characters, scenes);
  req.system_prompt = "你是一位视觉分析助手，擅长根据图片内容和文字描述进行匹配判断。";
  req.max_tokens = 512;
  req.temperature = 0.3;
  try {
    std::string text = utf8::strip(engine_->run_llm_vision(req));
    if (text.rfind("```", 0) == 0) {
      text.erase(0, 3);
      if (text.rfind("json", 0) == 0) text.erase(0, 4);
      text = utf8::lstrip(text);
    }
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) {
      text.resize(text.size() - 3);
      text = utf8::rstrip(text);
    }
    const size_t open = text.find('{');
    const size_t close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos) return owner_failure("解析失败");
    return parse_json(close < open ? std::string() : text.substr(open, close - open + 1));
  } catch (const std::exception& e) {
    return owner_failure(std::string("识别出错: ") + e.what());
  }
}

}  // namespace orvane::production
