// The asset index files with their lock, backup and recovery.
#include "production/assets/asset_index_store.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/record_file.h"
#include "production/assets/asset_library_detail.h"

namespace orvane::production {

using asset_detail::library_folder;

namespace {

constexpr const char* kIndexName = "assets_index.json";
constexpr const char* kTag = "[asset_library] ";

Json empty_index() {
  Json idx = Json::object();
  idx["assets"] = Json::array();
  idx["pipeline_assets"] = Json::array();
  return idx;
}

void normalize(Json& idx) {
  if (!idx.contains("pipeline_assets")) idx["pipeline_assets"] = Json::array();
  if (!idx.contains("assets")) idx["assets"] = Json::array();
}

// An index file parses to an object whose lists, where present, are lists of records;
// anything else is damaged.
Json parse_index(std::string_view text) {
  Json v = parse_json(text);
  if (!v.is_object()) throw ValueError("根不是对象");
  for (const char* key : {"assets", "pipeline_assets"}) {
    if (!v.contains(key)) continue;
    const Json& list = v[key];
    if (!list.is_array()) throw ValueError(std::string(key) + " 不是列表");
    for (const Json& entry : list)
      if (!entry.is_object()) throw ValueError(std::string(key) + " 中有不是记录的条目");
  }
  return v;
}

// The index of a library folder, read only where it resolves inside that folder; anything at
// its name that is not a regular file counts as damaged.
RecordFile index_file(const fs::path& folder) { return RecordFile(folder / kIndexName, parse_index, folder); }

void make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_worded<OSError>("无法创建文件夹 " + path_str(dir.filename()) + "：" + os_reason(ec.value()));
}

}  // namespace

AssetIndexStore::AssetIndexStore(fs::path projects_dir) : projects_dir_(std::move(projects_dir)) {}

fs::path AssetIndexStore::project_dir(const std::string& pid) const { return projects_dir_ / library_folder(pid); }

fs::path AssetIndexStore::index_path(const std::string& pid) const { return project_dir(pid) / kIndexName; }

Json AssetIndexStore::read_locked(const std::string& pid) {
  const RecordFile file = index_file(project_dir(pid));
  RecordRead r = file.read();
  if (r.fault == RecordFault::none) {
    normalize(r.value);
    return std::move(r.value);
  }
  const std::string reason = r.fault == RecordFault::missing ? std::string("文件不存在") : r.reason;

  // Missing or damaged: the backup is read first (a failure to read it changes nothing), then
  // a damaged file is kept aside and the backup takes its place.
  const std::string folder = library_folder(pid);
  RecordFile::Recovery rec = file.recover([&](const RecordFile::Recovery& x) {
    const std::string aside = x.aside.empty() ? std::string() : "，已另存为 " + path_str(x.aside.filename());
    log_line(std::string(kTag) + "⚠️ assets_index.json损坏" + aside + "，从.bak恢复: " + folder + ", 原因: " + reason);
  });
  if (rec.restored) {
    notes_[folder] = rec.aside.empty()
                         ? std::string("资产索引 assets_index.json 缺失，已从备份 assets_index.json.bak 恢复")
                         : "资产索引 assets_index.json 已损坏，已从备份恢复；损坏的文件已另存为项目文件夹中的 " +
                               path_str(rec.aside.filename());
    normalize(rec.value);
    return std::move(rec.value);
  }
  if (r.fault == RecordFault::missing) return empty_index();
  const fs::path aside = keep_damaged_aside(file.path());
  log_line(std::string(kTag) + "⚠️ assets_index.json损坏且无可用备份，已另存为 " +
           path_str(aside.filename()) + "，使用空索引: " + folder + ", 原因: " + reason);
  notes_[folder] = "资产索引 assets_index.json 已损坏且没有可用的备份，资产列表已清空；损坏的文件已另存为项目文件夹中的 " +
                   path_str(aside.filename());
  return empty_index();
}

std::optional<std::string> AssetIndexStore::recovery_note(const std::string& pid) {
  const std::string folder = library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  auto it = notes_.find(folder);
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

void AssetIndexStore::write_locked(const std::string& pid, const Json& index) {
  index_file(project_dir(pid)).write(index);
}

Json AssetIndexStore::load(const std::string& pid) {
  library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  folder_gone_locked(pid);
  return read_locked(pid);
}

bool AssetIndexStore::folder_gone_locked(const std::string& pid) {
  if (pid.empty()) return false;
  std::error_code ec;
  const bool there = fs::is_directory(project_dir(pid), ec);
  if (there) seen_.insert(pid);
  return !there && seen_.count(pid) > 0;
}

void AssetIndexStore::save(const std::string& pid, const Json& index) {
  std::lock_guard<std::mutex> lk(lock_);
  if (folder_gone_locked(pid)) throw FileNotFoundError("项目不存在: " + pid);
  make_dir(project_dir(pid));
  // A damaged file is not made the backup: it is kept aside first.
  if (index_file(project_dir(pid)).read().fault == RecordFault::damaged) read_locked(pid);
  write_locked(pid, index);
}

void AssetIndexStore::update(const std::string& pid, const std::function<bool(Json&)>& fn) {
  const fs::path dir = project_dir(pid);
  std::lock_guard<std::mutex> lk(lock_);
  // A project that is gone stays gone: no change brings its folder back.
  if (folder_gone_locked(pid)) throw FileNotFoundError("项目不存在: " + pid);
  Json index = read_locked(pid);
  if (!fn(index)) return;
  make_dir(dir);
  seen_.insert(pid);
  write_locked(pid, index);
}

}  // namespace orvane::production
