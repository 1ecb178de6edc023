#include "core/project_store.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/config.h"  // VIDEO_FPS
#include "base/clock.h"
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
// The global canvases' folder among the projects: no project.
constexpr const char* kCanvasGlobal = "_canvas_global";
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

std::string now_text() { return local_time("%Y-%m-%d %H:%M:%S"); }

// meta.json holds a map, parsed the strict way.
Json parse_meta(std::string_view text) {
  Json v = store_detail::parse_strict(text);
  if (!v.is_object()) throw ValueError("项目记录不是映射");
  return v;
}

// meta.json of a project folder, kept with its backup and damaged copies; read only where it
// resolves inside the folder.
RecordFile meta_file(const fs::path& folder) { return RecordFile(folder / kMetaName, parse_meta, folder); }

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}



// The text of a file of the folder that resolves inside it; "" otherwise.
std::string text_inside(const fs::path& folder, const fs::path& p) {
  std::error_code ec;
  if (!confine(folder, p) || !fs::is_regular_file(p, ec)) return "";
  try {
    return read_file(p);
  } catch (const std::exception&) {
    return "";
  }
}

// The first "title" member of a record's text whose value is a whole, non-empty string; the
// text may be torn or hold bad bytes elsewhere.
std::optional<std::string> title_in_text(std::string_view text) {
  constexpr std::string_view key = "\"title\"";
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    size_t i = at + key.size();
    auto skip_blanks = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    };
    skip_blanks();
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    skip_blanks();
    if (i >= text.size() || text[i] != '"') continue;
    size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) continue;
    try {
      const Json v = parse_json(text.substr(i, end - i + 1));
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The record that stands in for one that cannot be read.
Json fallback_meta(const std::string& pid, const std::string& title) {
  Json m = Json::object();
  m["project_id"] = pid;
  m["pid"] = pid;
  m["title"] = title;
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
  if (ec) throw_worded<OSError>("无法创建项目目录 " + path_str(dir_) + "：" + os_reason(ec.value()));
}

const Json* ProjectStore::lookup_default_template(const std::string& stage) const {
  return lookup_ ? lookup_(stage) : nullptr;
}

fs::path ProjectStore::project_dir(const std::string& pid) const {
  if (!is_valid_project_id(pid)) throw ValueError("无效的项目ID: " + py::repr_str(pid));
  return dir_ / path_from(pid);
}

fs::path ProjectStore::meta_path(const std::string& pid) const { return project_dir(pid) / kMetaName; }

bool ProjectStore::is_project(const std::string& pid) const {
  if (!is_valid_project_id(pid) || pid == kCanvasGlobal) return false;
  const fs::path folder = dir_ / path_from(pid);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  // A record that is damaged (a link, a folder) is still the project's: get_meta keeps it
  // aside, never reading through it.
  return something_at(folder / kMetaName) || something_at(meta_file(folder).backup_path());
}

Json ProjectStore::list_projects() {
  Json out = Json::array();
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) return out;
  std::vector<std::string> names;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = path_str(it->path().filename());
    if (is_project(name)) names.push_back(name);
  }
  for (const std::string& name : names) {
    Json m;
    try {
      m = get_meta(name);  // a damaged record is restored or rebuilt here
    } catch (const std::exception&) {
      continue;
    }
    if (!m.is_object()) continue;
    Json s = Json::object();
    s["project_id"] = name;  // the folder names the project, whatever its record says
    s["title"] = m.contains("title") ? m["title"] : Json(name);
    s["current_stage"] = m.contains("current_stage") ? m["current_stage"] : Json("outline");
    s["created_at"] = m.contains("created_at") ? m["created_at"] : Json("");
    if (auto note = recovery_note(name)) s["recovery_note"] = *note;
    out.push_back(std::move(s));
  }
  auto key = [](const Json& s) {
    const Json& c = s["created_at"];
    return c.is_string() ? c.get<std::string>() : std::string();
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const Json& a, const Json& b) { return key(a) > key(b); });
  return out;
}

std::optional<std::string> ProjectStore::recovery_note(const std::string& pid) {
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  auto it = notes_.find(pid);
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

std::string ProjectStore::rebuilt_title(const std::string& pid, const std::string& meta_text,
                                        const std::string& backup_text) const {
  for (const std::string* text : {&meta_text, &backup_text})
    if (auto t = title_in_text(*text)) return *t;
  std::vector<std::string> stages = {"setup"};
  stages.insert(stages.end(), STAGE_ORDER.begin(), STAGE_ORDER.end());
  for (const std::string& stage : stages) {
    if (is_text_stage(stage)) continue;
    try {
      const Json data = load_stage(pid, stage);
      const Json& t = jget(data, "title");
      if (t.is_string() && !t.get_ref<const std::string&>().empty()) return t.get<std::string>();
    } catch (const std::exception&) {
    }
  }
  return pid;
}

Json ProjectStore::recover_meta(const std::string& pid, const fs::path& folder,
                                const std::string& reason) {
  // Caller holds meta_lock_.
  const RecordFile file = meta_file(folder);
  const bool damaged = something_at(file.path());
  const bool had_backup = something_at(file.backup_path());
  // What the damaged copies still say, read before they are moved aside.
  const std::string meta_text = damaged ? text_inside(folder, file.path()) : "";
  const std::string backup_text = text_inside(folder, file.backup_path());
  // The damaged file is kept aside before the good copy takes its place; the backup
  // itself is left as it is. A failure there is raised rather than falling back to the
  // default record while a good copy exists.
  RecordFile::Recovery r = file.recover([&](const RecordFile::Recovery&) {
    log_line("[project_store] WARNING: meta.json损坏，从.bak恢复: " + pid + ", 原因: " + reason);
  });
  if (r.restored) {
    notes_[pid] = r.aside.empty() ? std::string("项目记录 meta.json 缺失，已从备份 meta.json.bak 恢复")
                                  : "项目记录 meta.json 已损坏，已从备份恢复；损坏的文件已另存为项目文件夹中的 " +
                                        path_str(r.aside.filename());
    return std::move(r.value);
  }
  log_line("[project_store] WARNING: meta.json损坏且无法恢复，使用默认meta: " + pid + ", 原因: " +
           reason);
  Json fb = fallback_meta(pid, rebuilt_title(pid, meta_text, backup_text));
  // Nothing was there: a read never makes a folder a project.
  if (!damaged && !had_backup) return fb;
  std::string note = "项目记录 meta.json 已损坏且没有可用的备份，已按项目文件夹重建（各阶段状态需重新确认）";
  try {
    if (damaged) note += "；损坏的文件已另存为项目文件夹中的 " + path_str(keep_damaged_aside(file.path()).filename());
    if (!r.backup_aside.empty()) note += "，损坏的备份另存为 " + path_str(r.backup_aside.filename());
    file.replace(fb);
  } catch (const std::exception& e) {
    note += "；但重建的记录未能写入：" + std::string(e.what());
  }
  notes_[pid] = note;
  return fb;
}

Json ProjectStore::get_meta(const std::string& pid) {
  const fs::path folder = project_dir(pid);
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  // The record read before, while its file is the one read then: same inode, size and times.
  // A read made within moments of the file's last change is not kept (a change in the same
  // clock tick would leave the times as they were).
  const FileStamp stamp = file_stamp(folder / kMetaName, false);
  if (auto seen = meta_seen_.find(pid); stamp.regular && seen != meta_seen_.end() && seen->second.stamp == stamp)
    return seen->second.meta;
  RecordRead r = meta_file(folder).read();
  if (r.fault == RecordFault::none) {
    if (const Json& ss = jget(r.value, "stage_status"); !ss.is_null() && !ss.is_object()) {
      meta_seen_.erase(pid);
      return mend_stage_status(pid, folder, std::move(r.value));
    }
    if (stamp.regular && io_clock().now() - std::max(seconds_of(stamp.mtime), seconds_of(stamp.ctime)) > kRacySeconds) {
      meta_seen_[pid] = MetaSeen{stamp, r.value};
    } else {
      meta_seen_.erase(pid);
    }
    return std::move(r.value);
  }
  meta_seen_.erase(pid);
  return recover_meta(pid, folder, r.reason);
}

Json ProjectStore::mend_stage_status(const std::string& pid, const fs::path& folder, Json meta) {
  // Caller holds meta_lock_. The statuses come back from the backup where it holds them;
  // otherwise every stage starts again from pending. The record as found is kept aside.
  const RecordFile file = meta_file(folder);
  RecordRead b = file.read_backup();
  const Json* kept = b.fault == RecordFault::none ? &jget(b.value, "stage_status") : nullptr;
  std::string note;
  if (kept && kept->is_object()) {
    meta["stage_status"] = *kept;
    if (b.value.contains("current_stage")) meta["current_stage"] = b.value["current_stage"];
    note = "项目记录中的各阶段状态已损坏，已从备份恢复";
  } else {
    Json status = Json::object();
    status["setup"] = "pending";
    for (const auto& stage : STAGE_ORDER) status[stage] = "pending";
    meta["stage_status"] = std::move(status);
    meta["current_stage"] = "setup";
    note = "项目记录中的各阶段状态已损坏且备份中没有可用的状态，各阶段已重置为待生成，请逐一重新确认";
  }
  try {
    const fs::path aside = keep_damaged_aside(file.path());
    file.replace(meta);
    note += "；原记录已另存为项目文件夹中的 " + path_str(aside.filename());
  } catch (const std::exception& e) {
    note += "；但修好的记录未能写入：" + std::string(e.what());
  }
  log_line("[project_store] WARNING: meta.json 的 stage_status 类型错误: " + pid);
  notes_[pid] = note;
  return meta;
}

// The record as it was becomes the backup; a failure there does not stop the write.
void ProjectStore::write_meta_locked(const fs::path& folder, const Json& meta) { meta_file(folder).write(meta); }

void ProjectStore::save_meta(const std::string& pid, const Json& meta) {
  fs::path folder = project_dir(pid);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_worded<OSError>("无法创建项目文件夹 " + pid + "：" + os_reason(ec.value()));
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  write_meta_locked(folder, meta);
}

Json ProjectStore::update_meta(const std::string& pid, const Updater& updater) {
  fs::path folder = project_dir(pid);
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  // Only creating a project makes one: a stray folder, a link or a deleted project stays none.
  if (!is_project(pid)) throw FileNotFoundError("项目不存在: " + pid);
  RecordRead r = meta_file(folder).read();
  Json meta = r.fault == RecordFault::none ? std::move(r.value) : get_meta(pid);
  updater(meta);
  if (!is_project(pid)) throw FileNotFoundError("项目不存在: " + pid);
  write_meta_locked(folder, meta);
  return meta;
}

std::string ProjectStore::create_project(const Json& idea, const Json& target_sec,
                                         const Json& episodes, const Json& genre,
                                         const Json& style, const Json& title,
                                         const Json& art_style,
                                         const Json& video_orientation) {
  std::string pid = local_time("%Y%m%d_") + uuid4().substr(0, 8);
  fs::path folder = project_dir(pid);

  // the record is whole before its folder is made: a value it cannot take leaves nothing behind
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
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_worded<OSError>("无法创建项目文件夹 " + pid + "：" + os_reason(ec.value()));
  save_meta(pid, m);
  return pid;
}

void ProjectStore::rename_project(const std::string& pid, const std::string& title) {
  project_dir(pid);
  std::lock_guard<std::recursive_mutex> lk(meta_lock_);
  if (!is_project(pid)) throw FileNotFoundError("项目不存在: " + pid);
  Json meta = get_meta(pid);
  if (!meta.is_object()) throw TypeError("项目记录不是映射");
  meta["title"] = title;
  save_meta(pid, meta);
}

void ProjectStore::delete_project(const std::string& pid) {
  fs::path folder = project_dir(pid);
  std::error_code ec;
  // the global canvases are no project; a link goes, what it leads to stays
  if (pid == kCanvasGlobal || !fs::is_directory(folder, ec)) return;
  {
    std::lock_guard<std::recursive_mutex> lk(meta_lock_);
    meta_seen_.erase(pid);
  }
  // The record goes first, so that the folder is no project for a writer still at work in it
  // (a download ending); a file such a writer puts in meanwhile is taken on the next pass.
  // remove_all removes a link itself, never what it points to.
  if (!fs::is_symlink(folder, ec)) {
    fs::remove(folder / kMetaName, ec);
    fs::remove(meta_file(folder).backup_path(), ec);
  }
  for (int pass = 1; pass <= 5; ++pass) {
    ec.clear();
    fs::remove_all(folder, ec);
    if (!ec || ec != std::errc::directory_not_empty) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * pass));
  }
  std::error_code ec2;
  if (ec || fs::exists(fs::symlink_status(folder, ec2)))
    throw_worded<OSError>("删除项目失败: " + pid + (ec ? "：" + os_reason(ec.value()) : std::string()));
}

}  // namespace orvane
