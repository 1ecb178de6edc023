#include "core/project_store.h"

#include <pthread.h>

#include <algorithm>

#include "core/config.h"  // VIDEO_FPS
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/record_file.h"
#include "core/project_store_detail.h"
#include "base/utf8.h"
#include "base/pyfmt.h"

namespace orvane {

const std::vector<std::string> STATES = {
    "pending", "generating", "self_checking", "awaiting_confirm", "confirmed",
};

bool is_valid_stage_name(const std::string& stage) {
  if (stage.empty()) return false;
  return std::all_of(stage.begin(), stage.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
  });
}

bool is_known_stage(const std::string& stage) {
  if (find_stage(stage)) return true;
  return std::find(STAGES.begin(), STAGES.end(), stage) != STAGES.end();
}

namespace {


constexpr const char* kMetaName = "meta.json";
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

std::string now_text() { return local_time("%Y-%m-%d %H:%M:%S"); }

// meta.json: parsed the strict way, kept with its backup and damaged copies.
RecordFile meta_file(const fs::path& p) { return RecordFile(p, store_detail::parse_strict); }

Json fallback_meta(const std::string& pid) {
  Json m = Json::object();
  m["pid"] = pid;
  m["title"] = pid;
  m["created_at"] = "";
  m["updated_at"] = "";
  m["status"] = Json::object();
  return m;
}

}  // namespace

namespace store_detail {

Json parse_strict(std::string_view text) {
  if (text.substr(0, 3) == kUtf8Bom)
    throw JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  return parse_json(text);
}

Json& child_map(Json& record, const std::string& key) {
  if (!record.is_object()) throw TypeError("项目记录不是映射");
  Json& child = record[key];
  if (child.is_null()) child = Json::object();
  if (!child.is_object()) throw TypeError("项目记录的 " + key + " 不是映射");
  return child;
}

unsigned long thread_ident() { return static_cast<unsigned long>(pthread_self()); }

}  // namespace store_detail

bool is_valid_project_id(const std::string& pid) {
  // one folder name: at most 255 bytes
  if (!is_plain_name(pid) || pid.size() > 255) return false;
  return std::none_of(pid.begin(), pid.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

ProjectStore::ProjectStore(const fs::path& projects_dir, TemplateLookup lookup)
    : dir_(projects_dir), lookup_(std::move(lookup)) {
  if (dir_.empty()) throw ValueError("项目目录不能为空");
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw OSError("无法创建项目目录 " + path_str(dir_) + ": " + ec.message());
}

const Json* ProjectStore::lookup_default_template(const std::string& stage) const {
  return lookup_ ? lookup_(stage) : nullptr;
}

fs::path ProjectStore::project_dir(const std::string& pid) const {
  if (!is_valid_project_id(pid)) throw ValueError("无效的项目ID: " + py::repr_str(pid));
  return dir_ / path_from(pid);
}

Json ProjectStore::list_projects() const {
  Json out = Json::array();
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) return out;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path meta_path = it->path() / kMetaName;
    std::error_code ec2;
    if (!fs::is_regular_file(meta_path, ec2)) continue;
    try {
      Json m = store_detail::parse_strict(read_file(meta_path));
      if (!m.is_object() || !m.contains("project_id")) continue;
      Json s = Json::object();
      s["project_id"] = m["project_id"];
      s["title"] = m.contains("title") ? m["title"] : Json(path_str(it->path().filename()));
      s["current_stage"] = m.contains("current_stage") ? m["current_stage"] : Json("outline");
      s["created_at"] = m.contains("created_at") ? m["created_at"] : Json("");
      out.push_back(std::move(s));
    } catch (...) {
      continue;
    }
  }
  auto key = [](const Json& s) {
    const Json& c = s["created_at"];
    return c.is_string() ? c.get<std::string>() : std::string();
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const Json& a, const Json& b) { return key(a) > key(b); });
  return out;
}

Json ProjectStore::recover_meta(const std::string& pid, const fs::path& path,
                                const std::string& reason) {
  // Caller holds meta_lock_.
  const bool damaged = fs::is_regular_file(path);
  // The damaged file is kept aside before the good copy takes its place; the backup
  // itself is left as it is. A failure there is raised rather than falling back to the
  // default record while a good copy exists.
  RecordFile::Recovery r = meta_file(path).recover([&](const RecordFile::Recovery&) {
    log_line("[project_store] WARNING: meta.json损坏，从.bak恢复: " + pid + ", 原因: " + reason);
  });
  if (r.restored) return std::move(r.value);
  log_line("[project_store] WARNING: meta.json损坏且无法恢复，使用默认meta: " + pid + ", 原因: " +
           reason);
  Json fb = fallback_meta(pid);
  try {
    if (damaged) keep_damaged_aside(path);
    if (fs::is_directory(path.parent_path())) meta_file(path).replace(fb);
  } catch (...) {
  }
  return fb;
}

Json ProjectStore::get_meta(const std::string& pid) {
  fs::path path = project_dir(pid) / kMetaName;
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  RecordRead r = meta_file(path).read();
  if (r.fault == RecordFault::none) return std::move(r.value);
  return recover_meta(pid, path, r.reason);
}

// The record as it was becomes the backup; a failure there does not stop the write.
void ProjectStore::write_meta_locked(const fs::path& path, const Json& meta) { meta_file(path).write(meta); }

void ProjectStore::save_meta(const std::string& pid, const Json& meta) {
  fs::path folder = project_dir(pid);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw OSError("无法创建项目目录 " + path_str(folder) + ": " + ec.message());
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  write_meta_locked(folder / kMetaName, meta);
}

Json ProjectStore::update_meta(const std::string& pid, const Updater& updater) {
  fs::path folder = project_dir(pid);
  fs::path path = folder / kMetaName;
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  RecordRead r = meta_file(path).read();
  Json meta = r.fault == RecordFault::none ? std::move(r.value) : get_meta(pid);
  updater(meta);
  // No folder is made here: a change to a deleted project must not bring it back.
  if (!fs::is_directory(folder)) throw FileNotFoundError("项目不存在: " + pid);
  write_meta_locked(path, meta);
  return meta;
}

std::string ProjectStore::create_project(const Json& idea, const Json& target_sec,
                                         const Json& episodes, const Json& genre,
                                         const Json& style, const Json& title,
                                         const Json& art_style,
                                         const Json& video_orientation) {
  std::string pid = local_time("%Y%m%d_") + uuid4().substr(0, 8);
  fs::path folder = project_dir(pid);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw OSError("无法创建项目目录 " + path_str(folder) + ": " + ec.message());

  Json m = Json::object();
  m["project_id"] = pid;
  m["title"] = truthy(title) ? title : Json("");
  m["created_at"] = now_text();
  m["idea"] = idea;
  m["genre"] = genre;
  m["style"] = style;
  m["art_style"] = art_style;
  m["video_orientation"] = video_orientation;
  m["target_total_sec"] = py::to_int(target_sec);
  m["episode_count"] = py::to_int(episodes);
  m["fps"] = VIDEO_FPS;
  m["current_stage"] = "setup";
  Json status = Json::object();
  status["setup"] = "pending";
  for (const auto& s : STAGE_ORDER) status[s] = "pending";
  m["stage_status"] = std::move(status);
  m["production_mode"] = "auto";
  if (video_orientation.is_string() && video_orientation.get<std::string>() == "portrait") {
    m["workflow_params"] = {
        {"scene_gen", {{"params", {{"width", 720}, {"height", 1280}}}}},
        {"character_gen", {{"params", {{"width", 1280}, {"height", 720}}}}},
        {"video_gen", {{"params", {{"width", 480}, {"height", 848}}}}},
    };
  }
  save_meta(pid, m);
  return pid;
}

void ProjectStore::rename_project(const std::string& pid, const std::string& title) {
  project_dir(pid);
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  Json meta = get_meta(pid);
  if (!meta.is_object()) throw TypeError("项目记录不是映射");
  meta["title"] = title;
  save_meta(pid, meta);
}

void ProjectStore::delete_project(const std::string& pid) {
  fs::path folder = project_dir(pid);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  // remove_all removes a link itself, never what it points to.
  fs::remove_all(folder, ec);
  std::error_code ec2;
  if (ec || fs::exists(fs::symlink_status(folder, ec2)))
    throw OSError("删除项目失败: " + pid + (ec ? ": " + ec.message() : std::string()));
}

}  // namespace orvane
