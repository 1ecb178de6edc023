/*
 * Copies files into category folders and describes them in one JSON index. Calls that touch the
 * index load the whole file afresh through load_index under lock_ and work on that copy; nothing
 * is cached between calls. A change ends in save_index, which first moves a damaged index out of
 * the way. Copies from a project look up the record and its source in the other library, then go
 * through add_asset like an upload, so naming, ids and rollback live in one place. The mutex is
 * not recursive: a method holding it must not call another that takes it.
 */
#include "tools/tool_asset_library.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "production/assets/asset_library.h"
#include "tools/tool_asset_files.h"
#include "base/log.h"
#include "web/damaged_file.h"
#include "web/error_reply.h"

namespace orvane::tools {

const std::vector<std::string> TOOL_ASSET_CATEGORIES = {"images", "videos", "audios"};
const std::vector<std::string> TOOL_ASSET_SUBTYPES = {"character_image", "scene_image", "storyboard_image",
                                                      "storyboard_video"};
// Pairs whose first part is text are read as a JSON object, so this is a map looked up by kind,
// not a list of pairs.
const Json KIND_TO_SUBTYPE = {{"character_image", "character_image"},
                              {"scene_image", "scene_image"},
                              {"storyboard_image", "storyboard_image"},
                              {"storyboard_video", "storyboard_video"}};

namespace {

// Extensions are held in lower case with their dot and are compared whole, so a new row needs the
// same form. One that is absent here, such as ".svg", lands in "misc".
const std::vector<std::pair<std::string, std::string>> kExtToCategory = {
    {".png", "images"},  {".jpg", "images"},  {".jpeg", "images"}, {".webp", "images"}, {".gif", "images"},
    {".bmp", "images"},  {".mp4", "videos"},  {".avi", "videos"},  {".mov", "videos"},  {".mkv", "videos"},
    {".webm", "videos"}, {".mp3", "audios"},  {".wav", "audios"},  {".aac", "audios"},  {".m4a", "audios"},
    {".flac", "audios"}, {".ogg", "audios"},
};

// "misc" is tested apart because TOOL_ASSET_CATEGORIES leaves it out; adding it there would also
// add a count to get_stats.
bool is_category(const std::string& c) {
  return c == "misc" || std::find(TOOL_ASSET_CATEGORIES.begin(), TOOL_ASSET_CATEGORIES.end(), c) !=
                            TOOL_ASSET_CATEGORIES.end();
}

// An entry that is no object, or whose id is not text, matches nothing instead of raising.
bool same_id(const Json& entry, const std::string& id) {
  if (!entry.is_object()) return false;
  auto it = entry.find("asset_id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Returns a reference into `index`, which the caller must keep alive. The static empty list lets
// an index without "assets" be walked as an empty one; "assets" of another type raises, so it is
// not mistaken for an empty library.
const Json& assets_of(const Json& index) {
  static const Json empty = Json::array();
  auto it = index.find("assets");
  if (it == index.end()) return empty;
  if (!it->is_array()) throw TypeError("素材索引的 assets 不是列表");
  return *it;
}

// Keeps a damaged index aside under index.json.damaged_<local time>[_n].
void keep_aside(const fs::path& index_path) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a link whose target is gone still counts as
  // present, here and for the aside names below.
  if (!fs::exists(fs::symlink_status(index_path, ec))) return;
  const std::string base = path_str(index_path) + ".damaged_" + local_time("%Y%m%d_%H%M%S");
  for (int n = 0;; ++n) {
    // Two indexes set aside in the same second get the plain name and then "_1", so the earlier
    // one is not replaced.
    const fs::path aside = path_from(n == 0 ? base : base + "_" + std::to_string(n));
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(index_path, aside);
    return;
  }
}

}  // namespace

std::string get_category_by_filename(const std::string& filename) {
  std::string ext = name_extension(filename);
  // The cast keeps tolower defined for bytes of non-ASCII names, which may be negative as char.
  // "A.PNG" gives ".png" and so "images"; "notes" has no extension and falls through to "misc".
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, cat] : kExtToCategory)
    if (e == ext) return cat;
  return "misc";
}

// assets_dir_ is declared before index_path_ and members are initialised in that order, so the
// second can build on the first. The absolute path keeps the library in place if the working
// directory changes later.
ToolAssetLibrary::ToolAssetLibrary(const fs::path& app_dir, production::AssetLibrary& project_library)
    : assets_dir_(fs::absolute(app_dir / "tool_assets")),
      index_path_(assets_dir_ / "index.json"),
      project_library_(project_library) {
  for (const auto& c : TOOL_ASSET_CATEGORIES) fs::create_directories(assets_dir_ / c);
  fs::create_directories(assets_dir_ / "misc");
}

// Starts from an empty list and replaces it only once the text has parsed to an object, so the
// early returns also hand back a usable index. Only the damaged case sets the flag that save_index
// acts on.
ToolAssetLibrary::Loaded ToolAssetLibrary::load_index(bool strict) {
  Loaded out;
  out.index = Json{{"assets", Json::array()}};
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(index_path_, ec))) return out;
  std::string text;
  try {
    text = read_file(index_path_);
  } catch (const FileNotFoundError&) {
    // The file may vanish between the check and the read; that counts as having no index, even
    // when strict.
    return out;
  } catch (const std::exception&) {
    if (strict) throw;
    return out;
  }
  // An index that does not read as one (torn, another encoding, nested past the reader, not a
  // map) reads as empty; the next write keeps it aside.
  auto damaged = [&](const std::string& why) {
    log_line("[tool_assets] 素材索引 " + path_str(index_path_.filename()) + " 已损坏（" + why + "），按空素材库读取，下次写入时另存");
    out.damaged = true;
    return out;
  };
  Json parsed;
  try {
    parsed = parse_json(text);
  } catch (const ValueError& e) {
    return damaged(web::parse_failure_words(e.what()));
  } catch (const RuntimeError& e) {
    // Only the reader's nesting limit is taken as damage; another RuntimeError passes on to the
    // caller.
    if (e.message().rfind("maximum recursion depth exceeded while decoding", 0) != 0) throw;
    return damaged(web::parse_failure_words(e.what()));
  }
  if (!parsed.is_object()) return damaged("内容不是素材索引的对象");
  out.index = std::move(parsed);
  return out;
}

void ToolAssetLibrary::save_index(const Loaded& loaded) {
  // The move comes first because the write goes to the same path and would replace the damaged
  // text. If the move throws, nothing is written.
  if (loaded.damaged) keep_aside(index_path_);
  atomic_write(index_path_, dump_stored(loaded.index));
}

// Both parts are read back from a file that may have been edited by hand, so each must be a plain
// name and the joined path must still pass confine. No value means the entry leads to no usable
// file.
std::optional<fs::path> ToolAssetLibrary::stored_path(const Json& entry) const {
  const std::string category = jstr(entry, "category");
  const std::string filename = jstr(entry, "filename");
  if (!is_plain_name(category) || !is_plain_name(filename)) return std::nullopt;
  const fs::path p = assets_dir_ / path_from(category) / path_from(filename);
  if (!confine(assets_dir_, p)) return std::nullopt;
  return p;
}

Json ToolAssetLibrary::add_asset(const fs::path& src_file_path, const std::optional<std::string>& filename,
                                 const std::optional<std::string>& category, const std::string& source,
                                 const Json& metadata, const std::optional<std::string>& subtype) {
  std::error_code ec;
  if (src_file_path.empty() || !fs::exists(src_file_path, ec))
    throw FileNotFoundError("源文件不存在: " + path_str(src_file_path));
  // An empty filename counts as not given, as an empty category does below. Folders in front are
  // dropped: "a/b.png" becomes "b.png".
  const std::string name = filename && !filename->empty() ? last_component(*filename)
                                                           : last_component(path_str(src_file_path));
  if (!is_plain_name(name)) throw ValueError("素材文件名无效: " + name);
  const std::string cat = category && !category->empty() ? *category : get_category_by_filename(name);
  if (!is_category(cat)) throw ValueError("未知的素材分类: " + cat);
  const fs::path dir = assets_dir_ / cat;
  fs::create_directories(dir);

  // The copy is made outside the lock; under it the final name is taken and the index saved.
  fs::path temp = copy_to_temp(src_file_path, dir);
  // Holds `temp` by reference, so clearing that path disarms the guard. Until then an exit by
  // exception removes the temporary. The error_code form is used because a destructor must not
  // throw.
  struct TempGuard {
    fs::path& p;
    ~TempGuard() {
      std::error_code e;
      if (!p.empty()) fs::remove(p, e);
    }
  } guard{temp};

  std::lock_guard<std::mutex> lock(lock_);
  // Strict, because an unreadable index taken for empty would be saved back with this one entry
  // and lose the others.
  Loaded loaded = load_index(true);
  if (!loaded.index.contains("assets")) loaded.index["assets"] = Json::array();
  assets_of(loaded.index);  // an "assets" that is no list fails here, before anything is named

  // The suffix goes between stem and extension, so the extension stays last. If "cat.png" is
  // taken, the next tries are "cat_1700000000.png" and "cat_1700000000_1.png"; the clock is read
  // anew at each of them.
  const std::string ext = name_extension(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  const fs::path final_path = claim_name(temp, [&](int attempt) {
    if (attempt == 0) return name;
    const std::string secs = std::to_string(static_cast<long long>(now_ts()));
    if (attempt == 1) return stem + "_" + secs + ext;
    return stem + "_" + secs + "_" + std::to_string(attempt - 1) + ext;
  });
  // The temporary name is gone once the final one is claimed, so the guard has nothing left to
  // remove.
  temp.clear();

  std::set<std::string> ids;
  for (const auto& e : loaded.index["assets"])
    if (e.is_object() && e.contains("asset_id") && e["asset_id"].is_string()) ids.insert(e["asset_id"].get<std::string>());
  std::string id;
  // Eight characters of a UUID can repeat, so an id already in the index is drawn again. The lock
  // is held from load to save, so another addition cannot take the same id meanwhile.
  do {
    id = uuid4().substr(0, 8);
  } while (ids.count(id));

  Json entry = Json::object();
  entry["asset_id"] = id;
  entry["filename"] = path_str(final_path.filename());
  entry["category"] = cat;
  entry["size"] = static_cast<int64_t>(fs::file_size(final_path));
  entry["source"] = source;
  entry["created_at"] = local_time("%Y-%m-%d %H:%M:%S");
  entry["metadata"] = truthy(metadata) ? metadata : Json::object();
  if (subtype && !subtype->empty()) entry["subtype"] = *subtype;

  loaded.index["assets"].push_back(entry);
  try {
    save_index(loaded);
  } catch (...) {
    fs::remove(final_path, ec);  // an unindexed copy is of no use to anyone
    throw;
  }
  return entry;
}

Json ToolAssetLibrary::list_assets(const std::string& category, const std::string& subtype) {
  Json out = Json::array();
  {
    // Matches are copied out under the lock; the sort below works on the copy and does not hold up
    // other callers.
    std::lock_guard<std::mutex> lock(lock_);
    const Loaded loaded = load_index(false);
    for (const auto& e : assets_of(loaded.index)) {
      if (!category.empty() && category != "all" && jstr(e, "category") != category) continue;
      if (!subtype.empty() && subtype != "all") {
        const Json& s = jget(e, "subtype");
        if (!s.is_string() || s.get<std::string>() != subtype) continue;
      }
      out.push_back(e);
    }
  }
  std::vector<Json> items(out.begin(), out.end());
  // The fixed-width date text sorts as time does: "2024-05-10 09:00:00" ranks above "2024-05-09
  // 23:59:59". Times go to the second only, and the stable sort leaves equal ones in index order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return jstr(a, "created_at") > jstr(b, "created_at"); });
  return Json(std::move(items));
}

std::optional<Json> ToolAssetLibrary::get_asset(const std::string& asset_id) {
  std::lock_guard<std::mutex> lock(lock_);
  const Loaded loaded = load_index(false);
  for (const auto& e : assets_of(loaded.index))
    if (same_id(e, asset_id)) return e;
  return std::nullopt;
}

std::optional<fs::path> ToolAssetLibrary::get_file_path(const std::string& asset_id) {
  // get_asset takes and releases lock_, so it must not be held here. A file deleted in between
  // fails the is_regular_file test and gives no value.
  const std::optional<Json> entry = get_asset(asset_id);
  if (!entry) return std::nullopt;
  const std::optional<fs::path> p = stored_path(*entry);
  std::error_code ec;
  if (!p || !fs::is_regular_file(*p, ec)) return std::nullopt;
  return p;
}

bool ToolAssetLibrary::delete_asset(const std::string& asset_id) {
  std::lock_guard<std::mutex> lock(lock_);
  Loaded loaded = load_index(false);
  if (!loaded.index.contains("assets")) return false;
  Json& assets = loaded.index["assets"];
  if (!assets.is_array()) throw TypeError("素材索引的 assets 不是列表");
  for (auto it = assets.begin(); it != assets.end(); ++it) {
    if (!same_id(*it, asset_id)) continue;
    // An entry whose path is unusable or whose file is already gone still leaves the index. A
    // removal that fails throws before the erase, so the entry stays listed with its file.
    if (const std::optional<fs::path> p = stored_path(*it)) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(*p, ec))) fs::remove(*p);
    }
    // The erase makes `it` invalid, so the loop must end here; only the first match goes.
    assets.erase(it);
    save_index(loaded);
    return true;
  }
  return false;
}

Json ToolAssetLibrary::get_stats() {
  std::lock_guard<std::mutex> lock(lock_);
  const Loaded loaded = load_index(false);
  const Json& assets = assets_of(loaded.index);
  Json out = Json::object();
  // The total includes "misc", which has no count of its own: two images, one video and two misc
  // files give total 5, images 2, videos 1, audios 0.
  out["total"] = static_cast<int64_t>(assets.size());
  for (const auto& c : TOOL_ASSET_CATEGORIES) {
    int64_t n = 0;
    for (const auto& e : assets)
      if (jstr(e, "category") == c) ++n;
    out[c] = n;
  }
  return out;
}

Json ToolAssetLibrary::copy_from_project_asset(const std::string& project_pid, const std::string& project_asset_id,
                                               production::AssetLibrary* asset_library,
                                               const std::optional<std::string>& subtype) {
  production::AssetLibrary& lib = asset_library ? *asset_library : project_library_;

  // The record: the manual entries the project sees, then its pipeline assets by kind.
  Json record = nullptr;
  // The first match wins, so a manual entry hides a pipeline asset with the same id.
  for (const auto& e : lib.list_assets(project_pid))
    if (same_id(e, project_asset_id)) {
      record = e;
      break;
    }
  if (record.is_null()) {
    const Json grouped = lib.list_pipeline_assets_grouped(project_pid);
    for (const auto& [kind, items] : grouped.items()) {
      for (const auto& r : items)
        if (same_id(r, project_asset_id)) {
          record = r;
          break;
        }
      if (!record.is_null()) break;
    }
  }
  if (record.is_null())
    throw FileNotFoundError("项目资产不存在: pid=" + project_pid + ", asset_id=" + project_asset_id);

  // The source file, only inside the asset folder of the index that holds the record (the
  // shared one for a shared material; links resolved).
  bool shared = false;
  // An empty pid already means the shared folder. Otherwise the record counts as shared only when
  // the shared list holds an identical entry, not merely the same id, since this decides which
  // folder the file is sought in.
  if (!project_pid.empty())
    for (const auto& e : lib.list_assets(""))
      if (same_id(e, project_asset_id) && e == record) {
        shared = true;
        break;
      }
  const fs::path root = lib.project_assets_dir(shared ? "" : project_pid);
  std::optional<fs::path> src;
  std::error_code ec;
  const std::string media = jstr(record, "media_path");
  // media_path is tried first. When it is empty, no regular file or outside root, the path is
  // built from category and filename instead, and that one must pass confine too.
  if (!media.empty() && fs::is_regular_file(path_from(media), ec)) src = confine(root, path_from(media));
  if (!src) {
    const std::string filename = jstr(record, "filename");
    if (!filename.empty()) {
      const fs::path candidate = root / path_from(jstr(record, "category", "misc")) / path_from(filename);
      if (fs::exists(candidate, ec)) src = confine(root, candidate);
    }
  }
  if (!src) throw FileNotFoundError("项目资产文件路径无效: asset_id=" + project_asset_id);

  std::optional<std::string> chosen;
  if (subtype) {
    chosen = *subtype;
  } else {
    const std::string kind = jstr(record, "kind");
    // contains is asked first because indexing a const object cannot add a missing key. A
    // "character_image" record normally keeps that subtype, but with extra.is_view_crop set the
    // next line clears it.
    if (KIND_TO_SUBTYPE.contains(kind)) chosen = KIND_TO_SUBTYPE[kind].get<std::string>();
    if (truthy(jget(jget(record, "extra"), "is_view_crop"))) chosen.reset();
  }
  Json metadata = Json::object();
  metadata["source_project_pid"] = project_pid;
  metadata["source_asset_id"] = project_asset_id;
  metadata["source_kind"] = jstr(record, "kind");
  const std::string src_name = path_str(src->filename());
  // No filename is passed, so the copy keeps the source's own name unless it is taken. add_asset
  // locks for itself.
  return add_asset(*src, std::nullopt, get_category_by_filename(src_name), "project_asset", metadata,
                   chosen && !chosen->empty() ? chosen : std::nullopt);
}

Json ToolAssetLibrary::batch_copy_from_project(const std::string& project_pid,
                                               const std::vector<std::string>& project_asset_ids,
                                               production::AssetLibrary* asset_library) {
  Json success = Json::array(), failed = Json::array();
  // Each id is copied and saved on its own: with a, b, c and b missing, a and c stay stored and b
  // is reported. An id given twice is copied twice.
  for (const auto& id : project_asset_ids) {
    try {
      success.push_back(copy_from_project_asset(project_pid, id, asset_library));
    } catch (const std::exception& e) {
      failed.push_back({{"asset_id", id}, {"error", web::user_failure(e)}});
    }
  }
  return Json{{"success", std::move(success)}, {"failed", std::move(failed)}};
}

}  // namespace orvane::tools
