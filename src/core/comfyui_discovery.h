// Finding the ComfyUI installation (and the optional launcher) and checking it.
// Paths are text. The places tried are the tables of CandidateTables, made in one place
// for this platform by platform_candidates(); tests give tables of their own.
// Settings are read and written only through a Settings object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/settings.h"

namespace orvane {

struct CandidateTables {
  // Fixed places for a ComfyUI root, tried in order.
  std::vector<std::string> comfyui;   // COMFYUI_CANDIDATE_PATHS
  // Fixed places for the launcher, tried in order.
  std::vector<std::string> huishi;    // HUISHI_CANDIDATE_PATHS
  // Scanned roots (drives on Windows; on Linux a few common folders and mounted media).
  // Each gives root/ComfyUI/ComfyUI, then root/ComfyUI, and the launcher beside them
  // when launcher_names is not empty.
  std::vector<std::string> scan_roots;
  // Launcher file names looked for beside a root and in scanned roots (empty: the
  // launcher is found only when stored).
  std::vector<std::string> launcher_names;
};

// Launcher program of the Windows installation packages.
inline constexpr const char* HUISHI_LAUNCHER_NAME = "绘世启动器.exe";

// The tables of this platform for the executable's folder and the home folder.
CandidateTables platform_candidates(const std::filesystem::path& app_dir,
                                    const std::filesystem::path& home);
// The user's home folder ($HOME, else the password database); empty when unknown.
std::filesystem::path home_dir();

class Discovery {
 public:
  Discovery(Settings& settings, CandidateTables tables);

  // The root found (the stored one when valid, else the first candidate), corrected when
  // it lay one or two levels below the place tried; nothing when none is found.
  std::optional<std::string> detect_comfyui_root();
  std::optional<std::string> detect_huishi_launcher();
  // A root holds "main.py". When it lies one or two levels below path, the real root is
  // stored as "comfyui_root" and the answer is still true.
  bool is_valid_comfyui_root(const Json& path);
  bool is_valid_huishi_launcher(const Json& path);
  // The environment record of the stored settings (no detection, no correction).
  Json check_comfyui_environment();

  // The root at or up to two levels below base_dir; nothing when none.
  std::optional<std::string> auto_find_comfyui_root(const Json& base_dir);
  // The existing scanned roots, in table order.
  std::vector<std::string> enumerate_all_drive_roots();
  std::vector<std::string> get_all_drive_comfyui_candidates();
  std::vector<std::string> get_all_drive_huishi_candidates();

  const CandidateTables& tables() const { return tables_; }

 private:
  // The root that path leads to (itself or the corrected one); nothing when invalid.
  std::optional<std::string> resolve_root(const Json& path);

  Settings& settings_;
  CandidateTables tables_;
};

// This platform's tables for the process's settings folder, made once per folder.
CandidateTables candidate_tables();

}  // namespace orvane
