/*
 * Keeps the application's settings as one JSON map in settings.json and serves them from a
 * per-instance cache filled on first use. Loading lays the file's values over the defaults; set
 * and update change the cached map and write it back whole. A file that a load finds damaged is
 * moved aside, at once or before the next save, and the defaults serve in its place. The methods
 * ending in _locked, and keep_damaged_file_aside, expect the caller to hold cache_lock_, which is
 * not re-entrant. The process-wide functions at the end choose the instance in use and keep
 * earlier ones alive.
 */
#include "core/settings.h"

#include <unistd.h>

#include <deque>
#include <string>
#include <system_error>

#include "core/comfyui_discovery.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"

namespace orvane {

namespace {

constexpr const char* kTag = "[settings_manager] ";
constexpr const char* kMasked = "******";

Json make_defaults() {
  Json d = Json::object();
  d["comfyui_root"] = nullptr;
  d["huishi_launcher"] = nullptr;
  d["comfyui_host"] = "127.0.0.1";
  d["comfyui_port"] = 8188;
  d["web_host"] = "127.0.0.1";
  d["web_port"] = 7860;
  d["first_run_completed"] = false;
  return d;
}

// SETTINGS_DEFAULTS keys first (in their order), then the others in the map's order.
Json file_order(const Json& settings) {
  Json out = Json::object();
  for (auto it = SETTINGS_DEFAULTS.begin(); it != SETTINGS_DEFAULTS.end(); ++it) {
    auto found = settings.find(it.key());
    if (found != settings.end()) out[it.key()] = *found;
  }
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

std::string file_text(const Json& settings) {
  std::string text = dump_stored(settings);
  // Line breaks inside values are escaped, so every '\n' here is a line end.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// To be called from inside a catch block only: the bare throw needs an exception in flight and
// ends the process without one. Errors of the project's own kind pass unchanged; other standard
// ones become ValueError with the same text.
[[noreturn]] void rethrow_as_ours() {
  try {
    throw;
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& e) {
    throw ValueError(e.what());
  }
}

}  // namespace

const Json SETTINGS_DEFAULTS = make_defaults();

std::filesystem::path app_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return exe.parent_path();
  return std::filesystem::absolute(std::filesystem::current_path());
}

// A key is secret when its lower-case form contains one of the parts anywhere: "HF_Token" becomes
// "hf_token" and matches "token". without_secrets drops such a key; print_current_settings keeps
// it and masks the value.
bool is_secret_key(std::string_view key) {
  const std::string k = utf8::lower(key);
  static const char* const kParts[] = {"password", "secret", "token", "api_key", "apikey",
                                       "private_key", "credential", "key_suffix"};
  for (const char* part : kParts) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

Json without_secrets(const Json& settings) {
  if (!settings.is_object()) return settings;
  Json out = Json::object();
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (!is_secret_key(it.key())) out[it.key()] = it.value();
  }
  return out;
}

Settings::Settings(std::filesystem::path settings_file) : file_(std::move(settings_file)) {}

Json& Settings::load_locked() {
  if (cache_) return *cache_;
  Json merged = SETTINGS_DEFAULTS;
  std::error_code ec;
  if (std::filesystem::exists(file_, ec)) {
    try {
      Json data = read_json_file(file_);
      if (!data.is_object()) throw ValueError("内容不是设置记录");
      // Keys the defaults do not know are kept too. A file holding only web_port 9000 gives 9000
      // for it and the default 8188 for comfyui_port.
      for (auto it = data.begin(); it != data.end(); ++it) merged[it.key()] = it.value();
    } catch (const std::exception& e) {
      log_line(std::string(kTag) + "读取 settings.json 失败: " + e.what());
      merged = SETTINGS_DEFAULTS;
      // Set before the call below, which returns at once while damaged_ is false. If the move
      // fails the flag stays set, so save_locked tries again and gives up the save if it fails
      // once more.
      damaged_ = true;
      // kept aside at once: the defaults that serve now are not mistaken for the user's
      try {
        const std::filesystem::path aside = keep_damaged_file_aside();
        note_ = "设置文件 settings.json 已损坏，已改用默认设置（ComfyUI 地址等需重新填写）；损坏的文件已另存为 " +
                path_str(aside.filename());
      } catch (const std::exception&) {
        note_ = "设置文件 settings.json 已损坏，已改用默认设置；损坏的文件未能另存，将在下次保存前再试";
      }
    }
  }
  cache_ = std::move(merged);
  return *cache_;
}

std::optional<std::string> Settings::damage_note() {
  std::lock_guard<std::mutex> lock(cache_lock_);
  load_locked();
  return note_;
}

std::filesystem::path Settings::keep_damaged_file_aside() {
  if (!damaged_) return {};
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    damaged_ = false;
    return {};
  }
  const std::string stamp = local_time("%Y%m%d-%H%M%S");
  std::filesystem::path aside;
  // The stamp counts whole seconds, so a second copy in the same second gets "-1", then "-2". A
  // free name is needed because rename would replace a file already there.
  for (int n = 0;; ++n) {
    std::string name = file_.filename().string() + ".damaged-" + stamp;
    if (n > 0) name += "-" + std::to_string(n);
    aside = file_.parent_path() / name;
    if (!std::filesystem::exists(aside, ec)) break;
  }
  std::filesystem::rename(file_, aside, ec);
  if (ec) throw OSError("无法保留损坏的 settings.json: " + ec.message());
  log_line(std::string(kTag) + "已将无法读取的 settings.json 另存为 " + path_str(aside));
  damaged_ = false;
  return aside;
}

void Settings::save_locked(const Json& settings) {
  try {
    Json ordered = file_order(settings);
    std::string text = file_text(ordered);
    // Comes after the text is built, so a value that cannot be written out leaves the file where
    // it was, and before atomic_write, which would replace the damaged file.
    keep_damaged_file_aside();
    atomic_write(file_, text);
    cache_ = std::move(ordered);
  } catch (const std::exception& e) {
    log_line(std::string(kTag) + "保存 settings.json 失败: " + e.what());
    rethrow_as_ours();
  }
}

Json Settings::get(const std::string& key, const Json& def) {
  std::lock_guard<std::mutex> lock(cache_lock_);
  const Json& map = load_locked();
  auto it = map.find(key);
  // A stored value wins even when null. The defaults are already in the loaded map, so
  // get("comfyui_root", x) without a settings file gives null, not x; def serves keys absent from
  // the map.
  if (it != map.end()) return *it;
  if (!def.is_null()) return def;
  auto d = SETTINGS_DEFAULTS.find(key);
  return d != SETTINGS_DEFAULTS.end() ? *d : Json();
}

void Settings::set(const std::string& key, const Json& value) {
  std::lock_guard<std::mutex> lock(cache_lock_);
  Json& map = load_locked();
  map[key] = value;
  save_locked(map);
}

void Settings::update(const Json& updates) {
  if (!updates.is_object() && !updates.is_null()) throw TypeError("settings update needs a map");
  std::lock_guard<std::mutex> lock(cache_lock_);
  Json& map = load_locked();
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) map[it.key()] = it.value();
  }
  save_locked(map);
}

Json Settings::get_all() {
  std::lock_guard<std::mutex> lock(cache_lock_);
  return load_locked();
}

void Settings::reset() {
  try {
    reset_checked();
  } catch (const std::exception&) {
    // reported by reset_checked
  }
}

void Settings::reset_checked() {
  std::lock_guard<std::mutex> lock(cache_lock_);
  std::error_code ec;
  std::string failure;
  if (std::filesystem::exists(file_, ec)) {
    std::filesystem::remove(file_, ec);
    if (ec) {
      failure = ec.message();
      log_line(std::string(kTag) + "删除 settings.json 失败: " + failure);
    } else {
      damaged_ = false;
    }
  }
  // Dropped even when the deletion failed, so the next read shows what the file still holds.
  cache_.reset();
  if (!failure.empty()) throw OSError(failure);
}

bool Settings::is_first_run_completed() {
  return truthy(get("first_run_completed", false));
}

void Settings::mark_first_run_completed() { set("first_run_completed", true); }

Json Settings::load_settings() {
  std::lock_guard<std::mutex> lock(cache_lock_);
  return load_locked();
}

void Settings::save_settings(const Json& settings) {
  std::lock_guard<std::mutex> lock(cache_lock_);
  save_locked(settings);
}

void Settings::invalidate_cache() {
  std::lock_guard<std::mutex> lock(cache_lock_);
  cache_.reset();
}

void Settings::print_current_settings() {
  const std::string rule(60, '=');
  log_line(rule);
  log_line("当前 settings.json 配置:");
  log_line(rule);
  log_line("配置文件: " + path_str(file_));
  std::error_code ec;
  log_line(std::string("文件存在: ") + (std::filesystem::exists(file_, ec) ? "True" : "False"));
  log_line("");
  // A copy, with cache_lock_ released again, so Discovery below can use the locking methods of
  // this object.
  Json all = get_all();
  for (auto it = all.begin(); it != all.end(); ++it) {
    const std::string value = is_secret_key(it.key()) ? kMasked : py::str(it.value());
    log_line("  " + it.key() + ": " + value);
  }
  log_line("");
  log_line("环境检查:");
  Discovery discovery(*this, CandidateTables{});
  Json env = discovery.check_comfyui_environment();
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (it.key() == "missing") continue;
    log_line("  " + it.key() + ": " + py::str(it.value()));
  }
  const Json& missing = env["missing"];
  if (!missing.empty()) {
    log_line("  缺失项:");
    for (const auto& item : missing) log_line("    - " + py::str(item));
  }
}

// The process's settings. Instances are kept for the life of the process, so a
// reference taken before use_settings_folder() stays valid.
namespace {
struct ProcessInstance {
  std::mutex lock;
  // A deque, because adding at the end leaves references to the earlier instances valid, which a
  // growing vector would not.
  std::deque<Settings> all;
  Settings* current = nullptr;
  std::filesystem::path folder;
};
ProcessInstance& process() {
  static ProcessInstance p;
  return p;
}
}  // namespace

Settings& process_settings() {
  auto& p = process();
  std::lock_guard<std::mutex> lock(p.lock);
  if (!p.current) {
    p.folder = app_dir();
    p.current = &p.all.emplace_back(p.folder / "settings.json");
  }
  return *p.current;
}

Settings& use_settings_folder(const std::filesystem::path& folder) {
  auto& p = process();
  std::lock_guard<std::mutex> lock(p.lock);
  auto abs = std::filesystem::absolute(folder);
  // Only the current folder is compared, as an absolute path without links resolved. Switching
  // from A to B and back to A makes three instances, and the last loads its file anew.
  if (!p.current || p.folder != abs) {
    p.folder = abs;
    p.current = &p.all.emplace_back(abs / "settings.json");
  }
  return *p.current;
}

std::filesystem::path settings_folder() {
  // Makes sure an instance, and with it the folder, exists. It must come before the lock below, as
  // process_settings takes the same mutex, which is not re-entrant.
  process_settings();
  auto& p = process();
  std::lock_guard<std::mutex> lock(p.lock);
  return p.folder;
}


}  // namespace orvane
