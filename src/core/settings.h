// The user's settings: "settings.json" beside the executable, merged over SETTINGS_DEFAULTS.
// A Settings object owns one file, its cached merged map and the lock over both; the
// process's own is the file in the executable's folder.
// Every operation may run on any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane {

// Default settings, in file order.
extern const Json SETTINGS_DEFAULTS;

// Folder of the running executable (absolute).
std::filesystem::path app_dir();

// Keys that hold secrets: never printed, never sent to the page.
bool is_secret_key(std::string_view key);
// A copy of a settings map without its secret keys (for the page).
Json without_secrets(const Json& settings);

class Settings {
 public:
  explicit Settings(std::filesystem::path settings_file);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The stored value (null included); when absent, def when not null, else SETTINGS_DEFAULTS[key].
  Json get(const std::string& key, const Json& def = nullptr);
  // Store and save; throws the write error (the change stays in memory).
  void set(const std::string& key, const Json& value);
  void update(const Json& updates);
  // A copy of the merged settings, in file order.
  Json get_all();
  // Deletes the file and empties the cache; never throws.
  void reset();
  // The same, but a file that could not be deleted throws OSError (after the cache is emptied).
  void reset_checked();
  bool is_first_run_completed();
  void mark_first_run_completed();
  const std::filesystem::path& get_settings_file_path() const { return file_; }
  // Summary of the settings and of the ComfyUI environment check, on standard output.
  void print_current_settings();

  Json load_settings();
  void save_settings(const Json& settings);
  void invalidate_cache();
  // What the user is told of a settings file that could not be read (kept aside as it was
  // found, the defaults serving instead); nothing while the file reads.
  std::optional<std::string> damage_note();

 private:
  Json& load_locked();
  void save_locked(const Json& settings);
  std::filesystem::path keep_damaged_file_aside();  // where it went; empty when nothing was there

  std::filesystem::path file_;
  std::mutex cache_lock_;
  std::optional<Json> cache_;
  bool damaged_ = false;  // the file on disk could not be read and is not yet kept aside
  std::optional<std::string> note_;
};

// The process's settings: "settings.json" in app_dir() unless use_settings_folder() chose another.
Settings& process_settings();
// Points the process's settings at "settings.json" in folder (start-up, before threads).
Settings& use_settings_folder(const std::filesystem::path& folder);
// The folder of the process's settings.
std::filesystem::path settings_folder();

}  // namespace orvane
