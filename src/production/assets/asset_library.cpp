// The asset library's construction and folders, and the helpers its sources share
// (asset_library_detail.h). Manual assets and uploads: asset_library_manual.cpp; registration:
// asset_library_register.cpp; listing, lookups and statistics: asset_library_queries.cpp; edits
// of records: asset_library_edits.cpp; owner recognition: asset_library_owner.cpp; downloads and
// media replacement: asset_library_media.cpp; the index file itself: asset_index_store.cpp.
#include "production/assets/asset_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "production/assets/asset_library_detail.h"

namespace orvane::production {

const std::vector<std::string> CATEGORIES = {"characters", "scenes", "storyboards", "videos", "misc"};

namespace asset_detail {

std::string now_text() { return local_time("%Y-%m-%d %H:%M:%S"); }

// Throws instead of returning a result, so callers can use the name as a path part on the next
// line. The message quotes it through py::repr_str.
void check_plain(const std::string& name, const char* what) {
  if (!is_plain_name(name)) throw ValueError(std::string("无效的") + what + ": " + py::repr_str(name));
}

// The empty pid is answered before the check, so it selects the global folder and never counts as
// an invalid name. The result is only a name; nothing is created here.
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

// Dots at the front belong to the name: for ".hidden", first is 1 and the last dot is 0, so the
// result is "". "a/b.tar.gz" gives ".gz", and "name." gives just ".". Both separators end a folder
// part, so a dot in a folder name is not taken for an extension.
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
  // O_EXCL makes the test for existence and the creation one step, so two callers cannot both get
  // the same name. On success an empty file stays behind and holds the name until content is
  // copied over it.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // A taken name is an ordinary answer that lets the caller try another; other failures, such as a
  // missing folder, throw.
  if (errno == EEXIST) return false;
  throw_write_failure(dest, errno);
}

void copy_with_times(const fs::path& src, const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) throw FileNotFoundError("文件不存在: " + path_str(src));
  fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) throw OSError("复制文件失败 " + path_str(src) + " → " + path_str(dest) + ": " + ec.message());
  // The content is complete from here on. Permissions and time are best effort: a failure is left
  // in ec and not reported.
  const auto perms = fs::status(src, ec).permissions();
  if (!ec) fs::permissions(dest, perms, fs::perm_options::replace, ec);
  const auto t = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dest, t, ec);
}

// A key stored with null counts as present. The returned reference points into rec, so it lasts
// only as long as that value does.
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

Json take_list(Json idx, const char* key) {
  // The cast picks the overload that inserts nothing. The other one would create a null under a
  // missing key and then throw, where a missing list should give an empty one.
  member_list(static_cast<const Json&>(idx), key);
  auto it = idx.find(key);
  // idx is this function's own copy, so its list can be moved out without touching the caller's
  // index.
  return it == idx.end() ? Json::array() : std::move(*it);
}

// The falsy test comes before the type test, so a null is accepted as "", while a truthy value
// that is not a string throws.
std::string text_or_empty(const Json& v, const char* what) {
  if (!truthy(v)) return "";
  if (!v.is_string()) throw TypeError(std::string(what) + " 不是文本: " + py::repr(v));
  return v.get<std::string>();
}

// Only the top level is merged: {"a":1,"b":{"x":1}} with {"b":{"y":2}} gives {"a":1,"b":{"y":2}}.
// A null in given is stored as null and does not remove the key.
Json merged_extra(const Json& stored, const Json& given) {
  Json out = stored.is_object() ? stored : Json::object();
  if (given.is_object())
    for (auto it = given.begin(); it != given.end(); ++it) out[it.key()] = it.value();
  return out;
}

std::string created_text(const Json& r) {
  const Json& v = jget(r, "created_at");
  // Only a missing key gives ""; a stored null still goes through py::str.
  return v.is_null() && !r.contains("created_at") ? std::string() : py::str(v);
}

}  // namespace asset_detail

using namespace asset_detail;

// --- construction and folders -----------------------------------------------------------

AssetLibrary::AssetLibrary(fs::path projects_dir, fs::path assets_dir, AssetLibraryEngine* engine,
                           engine::FetchLimits limits)
    : index_(std::move(projects_dir)),
      assets_dir_(std::move(assets_dir)),
      engine_(engine),
      limits_(limits) {
  std::error_code ec;
  // Folders that exist already are no error, so this can run on each start.
  fs::create_directories(assets_dir_ / "global", ec);
  if (ec) throw_worded<OSError>("无法创建资产目录 " + path_str(assets_dir_ / "global") + "：" + os_reason(ec.value()));
}

fs::path AssetLibrary::project_assets_dir(const std::string& pid) const {
  return assets_dir_ / library_folder(pid);
}

fs::path AssetLibrary::category_dir(const std::string& pid, const std::string& category) const {
  // An empty category means the library's own folder. Both names are checked before anything is
  // created, so a ValueError leaves no folder behind.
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

}  // namespace orvane::production
