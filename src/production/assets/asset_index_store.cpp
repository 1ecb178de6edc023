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

// An index file parses to an object; anything else is damaged.
Json parse_index(std::string_view text) {
  Json v = parse_json(text);
  if (!v.is_object()) throw ValueError("根不是对象");
  return v;
}

RecordFile index_file(const fs::path& p) { return RecordFile(p, parse_index); }

// Anything but a regular file counts as missing; every failure to read one is raised.
RecordRead read_index_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return {nullptr, RecordFault::missing, {}};
  return index_file(p).read();
}

void make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw OSError("无法创建目录 " + path_str(dir) + ": " + ec.message());
}

}  // namespace

AssetIndexStore::AssetIndexStore(fs::path projects_dir) : projects_dir_(std::move(projects_dir)) {}

fs::path AssetIndexStore::project_dir(const std::string& pid) const { return projects_dir_ / library_folder(pid); }

fs::path AssetIndexStore::index_path(const std::string& pid) const { return project_dir(pid) / kIndexName; }

Json AssetIndexStore::read_locked(const std::string& pid) {
  const fs::path p = index_path(pid);
  RecordRead r = read_index_file(p);
  if (r.fault == RecordFault::none) {
    normalize(r.value);
    return std::move(r.value);
  }
  if (r.fault == RecordFault::missing) return empty_index();

  // Damaged: the backup is read first (a failure to read it changes nothing), then the
  // damaged file is kept aside and the backup takes its place.
  const std::string folder = library_folder(pid);
  RecordFile::Recovery rec = index_file(p).recover([&](const RecordFile::Recovery& x) {
    log_line(std::string(kTag) + "⚠️ assets_index.json损坏，已另存为 " + path_str(x.aside.filename()) +
             "，从.bak恢复: " + folder + ", 原因: " + r.reason);
  });
  if (rec.restored) {
    normalize(rec.value);
    return std::move(rec.value);
  }
  const fs::path aside = keep_damaged_aside(p);
  log_line(std::string(kTag) + "⚠️ assets_index.json损坏且无可用备份，已另存为 " +
           path_str(aside.filename()) + "，使用空索引: " + folder + ", 原因: " + r.reason);
  return empty_index();
}

void AssetIndexStore::write_locked(const std::string& pid, const Json& index) {
  index_file(index_path(pid)).write(index);
}

Json AssetIndexStore::load(const std::string& pid) {
  library_folder(pid);
  std::lock_guard<std::mutex> lk(lock_);
  return read_locked(pid);
}

void AssetIndexStore::save(const std::string& pid, const Json& index) {
  make_dir(project_dir(pid));
  std::lock_guard<std::mutex> lk(lock_);
  // A damaged file is not made the backup: it is kept aside first.
  if (read_index_file(index_path(pid)).fault == RecordFault::damaged) read_locked(pid);
  write_locked(pid, index);
}

void AssetIndexStore::update(const std::string& pid, const std::function<bool(Json&)>& fn) {
  const fs::path dir = project_dir(pid);
  std::lock_guard<std::mutex> lk(lock_);
  Json index = read_locked(pid);
  if (!fn(index)) return;
  make_dir(dir);
  write_locked(pid, index);
}

}  // namespace orvane::production
