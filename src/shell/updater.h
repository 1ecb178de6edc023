// Update check: asks the update endpoint for the latest version and believes the reply only
// when its RSA signature (PKCS#1 v1.5, SHA-256) verifies with update_public_key.pem beside
// the executable. Every failure gives the empty result; nothing here raises.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace orvane::updater {

// What one check works with; the process's values come from the configuration.
struct UpdaterSettings {
  bool enabled = true;
  std::string check_url;          // full address, path "/api/latest_version"
  std::string download_page_url;  // default download_url of the update info
  std::string app_version;
  std::filesystem::path public_key_path;
  bool debug = false;             // ORVANE_DEBUG == "1"
  std::filesystem::path debug_log_file;
};

// The process's settings, fixed at first use (the debug line is written then when on).
const UpdaterSettings& process_settings();
// The settings for an executable folder and an ORVANE_DEBUG value (null: unset).
UpdaterSettings settings_for(const std::filesystem::path& app_dir, const char* orvane_debug);

// The update info ({has_update, current_version, latest_version, release_notes,
// download_url, force_update, min_version}) or nothing.
std::optional<Json> check_update(double timeout = 8);
std::optional<Json> check_update(const UpdaterSettings& s, double timeout = 8);

// data: the reply without "signature". True when one field subset verifies.
bool verify_response_signature(const UpdaterSettings& s, const Json& data,
                                const std::string& signature_b64);
bool verify_response_signature(const Json& data, const std::string& signature_b64);

// 1 when v1 is newer, 0 when equal, -1 when older.
int compare_versions(const std::string& v1, const std::string& v2);
// True when the running version is older than the info's min_version.
bool is_force_update_required(const std::optional<Json>& update_info,
                              const std::string& app_version);
bool is_force_update_required(const std::optional<Json>& update_info);

// The signed text of a subset: sorted keys, ", " and ": ", non-ASCII as is.
std::string signed_form(const Json& subset);

std::filesystem::path get_public_key_path();
void debug_log(const UpdaterSettings& s, const std::string& msg);

}  // namespace orvane::updater
