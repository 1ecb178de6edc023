/*
 * Builds ordered lists of likely folders and probes them for a ComfyUI root and for its launcher.
 * platform_candidates() fills the tables, candidate_tables() keeps them per settings folder, and a
 * Discovery walks them with the stored value first and the scanned roots late. Stored, fixed and
 * scanned root candidates pass through resolve_root(), which writes a corrected path back to the
 * settings, so a mere search can change "comfyui_root". Errors while probing a path count as
 * absence, so one unreadable folder does not end the search.
 */
#include "core/comfyui_discovery.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"

namespace orvane {

namespace {

namespace sfs = std::filesystem;

// An empty a gives b unchanged, so no leading slash makes a relative path absolute. A trailing
// slash is not doubled: "/" and "opt" give "/opt".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}
std::string join(const std::string& a, const std::string& b, const std::string& c) {
  return join(join(a, b), c);
}

// Existence as the file system answers it (case counts on Linux); errors answer no.
bool exists(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return sfs::exists(path_from(p), ec);
}
bool is_dir(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return sfs::is_directory(path_from(p), ec);
}

// A stored path: a non-empty text; anything else counts as not configured.
std::optional<std::string> configured(const Json& v) {
  // The type is tested first because get_ref() throws on a value of another type.
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

sfs::path home_dir() {
  // An empty HOME counts as unset and the password database is asked instead. An empty result
  // makes platform_candidates() leave out the places under the home folder.
  if (const char* h = std::getenv("HOME"); h && *h) return sfs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return sfs::path(pw->pw_dir);
  return {};
}

// The order of the pushes is the order of the search, since the first hit wins. The inner
// ComfyUI/ComfyUI stands before the outer ComfyUI so that it is found as it is; reached through
// the outer folder, it would be a correction that resolve_root() writes to the settings.
CandidateTables platform_candidates(const sfs::path& app_dir, const sfs::path& home) {
  CandidateTables t;
  const std::string app = path_str(app_dir);
  const std::string parent = path_str(app_dir.parent_path());
  if (!home.empty()) {
    const std::string h = path_str(home);
    t.comfyui.push_back(join(h, "ComfyUI", "ComfyUI"));
    t.comfyui.push_back(join(h, "ComfyUI"));
    t.comfyui.push_back(join(h, "Desktop", "ComfyUI"));
  }
  // The parent of "/" is "/" itself, and without the comparison the same place would be listed
  // twice.
  if (!parent.empty() && parent != app) t.comfyui.push_back(join(parent, "ComfyUI"));
  t.comfyui.push_back(join(app, "ComfyUI"));
  // The launcher is a Windows program: on this platform it is found only when stored.
  // Common install folders and mounted media stand in for the drives.
  t.scan_roots = {"/opt", "/srv", "/usr/local"};
  std::vector<std::string> media;
  std::error_code ec;
  std::string user;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) user = pw->pw_name;
  // Without a user name the last two bases are empty strings, which the loop passes over.
  for (const std::string& base : {std::string("/mnt"), std::string("/media"),
                                  user.empty() ? std::string() : "/media/" + user,
                                  user.empty() ? std::string() : "/run/media/" + user}) {
    if (base.empty() || !is_dir(base)) continue;
    for (sfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      // An error code of its own lets one unreadable entry be skipped; an error in ec would end
      // the walk of this base.
      if (it->is_directory(dec)) media.push_back(path_str(it->path()));
    }
    ec.clear();
  }
  // Directory order is unspecified, so the whole list is sorted to try the media in the same order
  // each time. The sort runs across the bases: /media/z comes before /mnt/a although /mnt was read
  // first.
  std::sort(media.begin(), media.end());
  for (auto& m : media) {
    if (!contains(t.scan_roots, m)) t.scan_roots.push_back(m);
  }
  // ~/*/ComfyUI: a clone in a folder of one's own (~/src/ComfyUI, ~/apps/ComfyUI, ...)
  if (!home.empty()) t.subfolder_parents.push_back(path_str(home));
  return t;
}

bool is_comfyui_folder(const std::string& path) {
  // Stricter than the test in resolve_root(): a folder named main.py does not count, and comfy/
  // must be there too.
  return !path.empty() && exists(join(path, "main.py")) && !is_dir(join(path, "main.py")) &&
         is_dir(join(path, "comfy"));
}

// Settings is held by reference and must outlive this object; the tables and the callback are its
// own.
Discovery::Discovery(Settings& settings, CandidateTables tables, RunningEngineFolderFn running_engine)
    : settings_(settings), tables_(std::move(tables)), running_engine_(std::move(running_engine)) {}

std::vector<std::string> Discovery::enumerate_all_drive_roots() {
  std::vector<std::string> out;
  for (const auto& root : tables_.scan_roots) {
    // The tables can be older than this call, as candidate_tables() keeps them, so each root is
    // probed again and a medium unmounted since then drops out.
    if (is_dir(root)) out.push_back(root);
  }
  return out;
}

std::vector<std::string> Discovery::get_all_drive_comfyui_candidates() {
  std::vector<std::string> out;
  for (const auto& root : enumerate_all_drive_roots()) {
    // Inner folder first, as in the fixed places: /opt gives /opt/ComfyUI/ComfyUI, then
    // /opt/ComfyUI.
    out.push_back(join(root, "ComfyUI", "ComfyUI"));
    out.push_back(join(root, "ComfyUI"));
  }
  return out;
}

std::vector<std::string> Discovery::get_all_drive_huishi_candidates() {
  std::vector<std::string> out;
  // Without names there is nothing to join, so the roots need not be probed.
  if (tables_.launcher_names.empty()) return out;
  for (const auto& root : enumerate_all_drive_roots()) {
    for (const auto& name : tables_.launcher_names) out.push_back(join(root, "ComfyUI", name));
    for (const auto& name : tables_.launcher_names) out.push_back(join(root, name));
  }
  return out;
}

// Tries base itself, then base/ComfyUI, then each subfolder and the ComfyUI inside it. With
// main.py in /data/pkg/ComfyUI, a base of /data gives /data/pkg/ComfyUI. Among several matching
// subfolders the first in the file system's listing order wins.
std::optional<std::string> Discovery::auto_find_comfyui_root(const Json& base) {
  auto base_dir = configured(base);
  if (!base_dir || !is_dir(*base_dir)) return std::nullopt;
  if (exists(join(*base_dir, "main.py"))) return base_dir;
  const std::string candidate = join(*base_dir, "ComfyUI");
  if (exists(join(candidate, "main.py"))) return candidate;
  std::error_code ec;
  sfs::directory_iterator it(path_from(*base_dir), ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    // Joined again from the text of base_dir, so the result begins with the path exactly as it was
    // given.
    const std::string entry = join(*base_dir, path_str(it->path().filename()));
    if (exists(join(entry, "main.py"))) return entry;
    if (exists(join(entry, "ComfyUI", "main.py"))) return join(entry, "ComfyUI");
  }
  return std::nullopt;
}

// A path that holds main.py comes back unchanged and nothing is written. Otherwise the levels
// below are searched and a find is stored: "/opt/app" with main.py in "/opt/app/ComfyUI" returns
// the latter and saves it as "comfyui_root". This holds for table candidates too, not just for the
// stored value.
std::optional<std::string> Discovery::resolve_root(const Json& value) {
  auto path = configured(value);
  if (!path || !exists(*path)) return std::nullopt;
  if (exists(join(*path, "main.py"))) return path;
  auto found = auto_find_comfyui_root(*path);
  if (found && *found != *path) {
    log_line("[settings_manager] 自动修正ComfyUI路径：" + *path + " → " + *found);
    try {
      // A failed save does not void the find; the corrected root is still returned to the caller.
      settings_.update(Json{{"comfyui_root", *found}});
    } catch (const std::exception&) {
      // The settings module has reported the failed save.
    }
    return found;
  }
  return std::nullopt;
}

bool Discovery::is_valid_comfyui_root(const Json& path) { return resolve_root(path).has_value(); }

bool Discovery::is_valid_huishi_launcher(const Json& value) {
  auto path = configured(value);
  if (!path || !exists(*path)) return false;
  // Lower-casing lets ".EXE" pass as well. The file is judged by its name and existence and is not
  // opened.
  return utf8::ends_with(utf8::lower(*path), ".exe");
}

std::optional<std::string> Discovery::detect_comfyui_root() {
  if (auto root = resolve_root(settings_.get("comfyui_root"))) return root;
  if (running_engine_) {
    try {
      // The engine's folder must hold main.py directly. It does not go through resolve_root(), so
      // nothing below it is searched and nothing is stored.
      if (auto folder = running_engine_(); folder && exists(join(*folder, "main.py"))) return folder;
    } catch (const std::exception&) {
      // an engine that cannot be asked is not there for the search
    }
  }
  for (const auto& candidate : tables_.comfyui) {
    if (auto root = resolve_root(candidate)) return root;
  }
  for (const auto& candidate : get_all_drive_comfyui_candidates()) {
    // Fixed places have already failed above and are not searched again. They can overlap: with
    // the program in /opt/orvane, /opt/ComfyUI is both a fixed place and a scanned one.
    if (contains(tables_.comfyui, candidate)) continue;
    if (auto root = resolve_root(candidate)) return root;
  }
  return find_in_subfolders_and_settings();
}

// Last resort of detect_comfyui_root(). These places are guesses, so is_comfyui_folder() decides
// instead of main.py alone, and a hit is returned without being stored. With both ~/src/ComfyUI
// and ~/apps/ComfyUI present, the one in apps is returned.
std::optional<std::string> Discovery::find_in_subfolders_and_settings() {
  for (const auto& parent : tables_.subfolder_parents) {
    if (!is_dir(parent)) continue;
    std::vector<std::string> found;
    std::error_code ec;
    for (sfs::directory_iterator it(path_from(parent), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = path_str(it->path().filename());
      std::error_code dec;
      if (name.empty() || name[0] == '.' || !it->is_directory(dec)) continue;
      const std::string candidate = join(parent, name, "ComfyUI");
      if (is_comfyui_folder(candidate)) found.push_back(candidate);
    }
    // the listing's order is the file system's: the first by name, for the same answer each time
    if (!found.empty()) return *std::min_element(found.begin(), found.end());
  }
  // beside the launcher named in the settings
  if (auto launcher = configured(settings_.get("huishi_launcher"))) {
    // Only the folder part is used, so the launcher itself need not exist. For /x/pkg/run.exe the
    // places are /x/pkg, then /x/pkg/ComfyUI.
    const std::string folder = path_str(path_from(*launcher).parent_path());
    for (const std::string& candidate : {folder, join(folder, "ComfyUI")})
      if (is_comfyui_folder(candidate)) return candidate;
  }
  return std::nullopt;
}

// Tries the stored launcher, then the names beside the stored root, the fixed places and the
// scanned roots. A find is returned but not stored, unlike a corrected root. The tables from
// platform_candidates() leave the launcher lists empty, so with them only the stored value can
// match.
std::optional<std::string> Discovery::detect_huishi_launcher() {
  const Json stored = settings_.get("huishi_launcher");
  if (is_valid_huishi_launcher(stored)) return stored.get<std::string>();
  if (auto root = configured(settings_.get("comfyui_root"))) {
    // The names are looked for next to the root, not in it: a root of /x/ComfyUI leads to /x.
    const std::string parent = path_str(path_from(*root).parent_path());
    for (const auto& name : tables_.launcher_names) {
      const std::string beside = join(parent, name);
      if (is_valid_huishi_launcher(beside)) return beside;
    }
  }
  for (const auto& candidate : tables_.huishi) {
    if (is_valid_huishi_launcher(candidate)) return candidate;
  }
  for (const auto& candidate : get_all_drive_huishi_candidates()) {
    if (contains(tables_.huishi, candidate)) continue;
    if (is_valid_huishi_launcher(candidate)) return candidate;
  }
  return std::nullopt;
}

Json Discovery::check_comfyui_environment() {
  const Json root_value = settings_.get("comfyui_root");
  const Json launcher_value = settings_.get("huishi_launcher");
  Json rec = Json::object();
  rec["comfyui_root"] = root_value;
  // The flags start as false so that the record has the same keys whichever branch runs below.
  rec["comfyui_root_valid"] = false;
  rec["huishi_launcher"] = launcher_value;
  rec["huishi_launcher_valid"] = false;
  rec["main_py_exists"] = false;
  rec["custom_nodes_exists"] = false;
  rec["workflows_dir_exists"] = false;
  rec["models_dir_exists"] = false;
  Json missing = Json::array();

  auto root = configured(root_value);
  if (!root) {
    missing.push_back("comfyui_root 未配置");
  } else if (!exists(*root)) {
    missing.push_back("ComfyUI 目录不存在: " + *root);
  } else {
    // This flag says that the path exists; what the folder holds is told by the four tests below.
    rec["comfyui_root_valid"] = true;
    struct Test { std::string path; const char* flag; const char* line; };
    const Test tests[] = {
        {join(*root, "main.py"), "main_py_exists", "main.py 不存在"},
        {join(*root, "custom_nodes"), "custom_nodes_exists", "custom_nodes 目录不存在"},
        {join(*root, "user", join("default", "workflows")), "workflows_dir_exists",
         "workflows 目录不存在"},
        {join(*root, "models"), "models_dir_exists", "models 目录不存在"},
    };
    // A test that fails leaves its flag false and adds its line to "missing", so one call lists
    // all the gaps.
    for (const auto& t : tests) {
      if (exists(t.path)) {
        rec[t.flag] = true;
      } else {
        missing.push_back(t.line);
      }
    }
  }

  auto launcher = configured(launcher_value);
  if (!launcher) {
    missing.push_back("huishi_launcher 未配置（可选）");
  } else if (exists(*launcher)) {
    rec["huishi_launcher_valid"] = true;
  } else {
    missing.push_back("绘世启动器不存在: " + *launcher + "（可选）");
  }
  rec["missing"] = std::move(missing);
  return rec;
}

CandidateTables candidate_tables() {
  static std::mutex lock;
  static std::filesystem::path folder;
  static std::optional<CandidateTables> tables;
  // Asked before the lock is taken, so this mutex is not held while the settings code runs.
  const auto current = settings_folder();
  std::lock_guard<std::mutex> guard(lock);
  if (!tables || folder != current) {
    folder = current;
    tables = platform_candidates(current, home_dir());
  }
  // Returns a copy, which stays good for the caller when a later call for another folder replaces
  // the tables.
  return *tables;
}

}  // namespace orvane
