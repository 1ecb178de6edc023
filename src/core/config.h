// Process-wide configuration, computed once at start and read-only after.
// Fixed values and tables are constants here; values that follow from the folder of
// the executable, the settings and the random start (folders, addresses, port, token)
// are fields of Config, reached through config().
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane {

struct CandidateTables;

struct Config {
  std::filesystem::path APP_DIR;
  std::filesystem::path BUNDLE_DIR;
  std::filesystem::path STATIC_DIR;
  std::string COMFYUI_ROOT;          // empty when none is known
  std::string HUISHI_LAUNCHER_EXE;   // empty when none is stored
  std::filesystem::path WORKFLOW_DIR;
  std::filesystem::path PROJECTS_DIR;
  std::filesystem::path ASSETS_DIR;
  std::string COMFYUI_HOST;
  int COMFYUI_PORT = 8188;
  std::string COMFYUI_BASE_URL;      // "http://host:port", no trailing slash
  std::string COMFYUI_WS_URL;        // "ws://host:port/ws"
  std::string WEB_HOST;
  int WEB_PORT = 7860;
  std::string ACCESS_TOKEN;          // 32 lower-case hex digits, new at every start
};

// The process's configuration. Built on first use for the executable's folder unless
// init_config() ran before.
const Config& config();
// Builds the process's configuration for a folder of one's own (tests, start-up).
const Config& init_config(const std::filesystem::path& app_dir);
// Builds a configuration for a folder without making it the process's one.
Config build_config(const std::filesystem::path& app_dir);
// The same with the discovery's places given (tests: a tree of their own).
Config build_config(const std::filesystem::path& app_dir, const CandidateTables& places);

// The process's WEB_PORT stays bound (not listening) from init_config() on, so no other
// program takes it; the web server calls this right before it binds the port itself.
void release_web_port_reservation();

// ComfyUI's workflow folder under a root (a relative folder when no root is known).
std::filesystem::path workflow_dir_of(const std::string& comfyui_root);

// Whether this is the built program (not a run from the source tree).
bool is_packaged();
// 16 bytes from the OS random source as 32 lower-case hex digits.
std::string generate_access_token();
// A port in [start, end] on which an IPv4 TCP socket could be bound, tried 50 times at
// random; nothing when none. With hold_fd, the bound socket is kept open and handed back.
std::optional<int> find_free_port(const std::string& host, int start = 50000, int end = 60000,
                                   int* hold_fd = nullptr);

inline constexpr const char* APP_VERSION = ORVANE_VERSION;  // from the project version in CMakeLists.txt
inline constexpr bool UPDATE_CHECK_ENABLED = true;
extern const std::vector<std::string> TOKEN_WHITELIST_PREFIXES;
// Base address of the update service (a build option); empty: no update service, and the
// two addresses below are empty too.
extern const std::string UPDATE_SERVICE_BASE_URL;
extern const std::string UPDATE_CHECK_URL;
extern const std::string DOWNLOAD_PAGE_URL;

inline constexpr int LLM_N_CTX = 20480;
inline constexpr int LLM_N_GPU_LAYERS = -1;
inline constexpr bool LLM_KEEP_LOADED = true;
inline constexpr int VIDEO_FPS = 24;
inline constexpr int LLM_CALL_TIMEOUT = 600;
inline constexpr int LLM_STUCK_TIMEOUT = 180;
inline constexpr int LLM_LOADING_GRACE = 300;
inline constexpr int COMFYUI_BOOT_TIMEOUT = 180;
inline constexpr int LLM_MAX_TOKENS_DEFAULT = 8192;
inline constexpr double LLM_TEMPERATURE_DEFAULT = 0.8;
inline constexpr bool H3_ENHANCER_ENABLED = false;
extern const std::vector<std::string> STAGES;

}  // namespace orvane
