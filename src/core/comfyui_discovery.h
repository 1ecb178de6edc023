// Finding the ComfyUI installation (and the optional launcher) and checking it.
// Paths are text. The places tried are the tables of CandidateTables, made in one place
// for this platform by platform_candidates(); tests give tables of their own.
// Settings are read and written only through a Settings object.
#pragma once

#include <filesystem>
#include <functional>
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
  // Folders whose direct subfolders (hidden ones aside) may hold "ComfyUI"; there only a
  // ComfyUI folder (main.py and comfy/) is taken.
  std::vector<std::string> subfolder_parents;
};

// The folder of the engine that answers on the configured port (nothing when none, or when
// its folder cannot be told).
using RunningEngineFolderFn = std::function<std::optional<std::string>()>;

// Launcher program of the Windows installation packages.
inline constexpr const char* HUISHI_LAUNCHER_NAME = "绘世启动器.exe";

// The tables of this platform for the executable's folder and the home folder.
CandidateTables platform_candidates(const std::filesystem::path& app_dir,
                                    const std::filesystem::path& home);
// The user's home folder ($HOME, else the password database); empty when unknown.
std::filesystem::path home_dir();

class Discovery {
 public:
  Discovery(Settings& settings, CandidateTables tables, RunningEngineFolderFn running_engine = {});

  // The root found, first hit wins: the stored one when valid, the folder of the engine that
  // answers on the port, the fixed places (corrected when the root lay one or two levels
  // below), the scanned roots, then a ComfyUI folder (main.py and comfy/) in a "ComfyUI" below
  // a subfolder parent or in the folder of the stored launcher; nothing when none is found.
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

  // A ComfyUI folder of the places only this platform has; nothing when none.
  std::optional<std::string> find_in_subfolders_and_settings();

  Settings& settings_;
  CandidateTables tables_;
  RunningEngineFolderFn running_engine_;
};

// A folder holding main.py and the package folder comfy/.
bool is_comfyui_folder(const std::string& path);

// This platform's tables for the process's settings folder, made once per folder.
CandidateTables candidate_tables();

}  // namespace orvane
