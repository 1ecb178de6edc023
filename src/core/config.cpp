/*
 * Computes the process's configuration from the program's folder, the settings and a random start.
 * build() works in a fixed order: folders, stored values with the ComfyUI search, engine mode,
 * then token and web port. The build_config() variants return a free-standing Config and hold no
 * port. init_config() and config() work under g_config_lock, keep each result in g_configs, and
 * leave the chosen port bound until release_web_port_reservation() is called.
 */
#include "core/config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "core/comfyui_discovery.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/settings.h"
#include "base/utf8.h"

#ifndef ORVANE_UPDATE_BASE_URL
#define ORVANE_UPDATE_BASE_URL ""
#endif

namespace orvane {

namespace {

// Trailing slashes are dropped because the paths given to update_url() begin with one.
std::string update_base() {
  std::string base = ORVANE_UPDATE_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string update_url(const char* path) {
  const std::string base = update_base();
  return base.empty() ? std::string() : base + path;
}

// Resolves host to an IPv4 address; false when it names none.
bool ipv4_address(const std::string& host, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  // A dotted address is taken as it stands, without a lookup. Other names go to the resolver,
  // whose first IPv4 answer is used. The port stays zero for the caller to fill in.
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

std::mutex g_reservation_lock;
// The bound socket that holds the web port; -1 when none is held.
int g_reserved_fd = -1;

// Takes over fd and closes the one held before, so a repeated init_config() does not leak a
// socket. Passing -1 only releases.
void set_reservation(int fd) {
  std::lock_guard<std::mutex> lock(g_reservation_lock);
  if (g_reserved_fd >= 0) ::close(g_reserved_fd);
  g_reserved_fd = fd;
}

// The values that build() reads as one group. The initial values here are what it falls back to
// when that reading fails.
struct Read {
  std::optional<std::string> root;
  Json launcher;
  std::string comfyui_host = "127.0.0.1";
  int comfyui_port = 8188;
  std::string web_host = "127.0.0.1";
  int web_port = 7860;
};

// A value of the wrong type throws, which sends build() to its defaults instead of using a
// converted text.
std::string text_value(const Json& v, const char* key) {
  if (!v.is_string()) throw TypeError(std::string(key) + " 不是文本: " + py::repr(v));
  return v.get<std::string>();
}

int port_value(const Json& v) { return static_cast<int>(py::to_int(v)); }

}  // namespace

std::filesystem::path workflow_dir_of(const std::string& comfyui_root) {
  const std::filesystem::path sub = std::filesystem::path("user") / "default" / "workflows";
  return comfyui_root.empty() ? sub : path_from(comfyui_root) / sub;
}

namespace {

Config build(const std::filesystem::path& app_dir, Settings& s,
             const CandidateTables& places, bool reserve_port) {
  Config c;
  // 1. Folders of the program.
  c.APP_DIR = std::filesystem::absolute(app_dir);
  c.BUNDLE_DIR = c.APP_DIR;
  c.STATIC_DIR = c.BUNDLE_DIR / "static";

  // 2. Settings that decide the ComfyUI folders and the addresses.
  Read r;
  bool settings_ok = true;
  try {
    Discovery discovery(s, places);
    // Filled apart and moved into r only when complete, so a failure halfway leaves no mix of
    // stored and default values. If web_port cannot be read, the ComfyUI host read before it is
    // dropped too.
    Read got;
    got.root = discovery.detect_comfyui_root();
    if (!got.root || got.root->empty()) {
      // When the search finds nothing, a stored root is kept even though it did not check out, so
      // COMFYUI_ROOT still names what was configured.
      const Json stored = s.get("comfyui_root");
      got.root.reset();
      if (truthy(stored)) got.root = text_value(stored, "comfyui_root");
    }
    got.launcher = s.get("huishi_launcher");
    got.comfyui_host = text_value(s.get("comfyui_host"), "comfyui_host");
    got.comfyui_port = port_value(s.get("comfyui_port"));
    got.web_host = text_value(s.get("web_host"), "web_host");
    got.web_port = port_value(s.get("web_port"));
    r = std::move(got);
  } catch (const std::exception& e) {
    // This also skips the reading of the engine mode below, which then stays "local".
    settings_ok = false;
    log_line(std::string("[config] settings_manager 加载失败，使用安全默认值: ") + e.what());
    r = Read{};
  }
  c.COMFYUI_ROOT = r.root.value_or("");
  c.HUISHI_LAUNCHER_EXE = r.launcher.is_string() ? r.launcher.get<std::string>() : "";
  c.WORKFLOW_DIR = workflow_dir_of(c.COMFYUI_ROOT);
  c.PROJECTS_DIR = c.APP_DIR / "projects";
  c.ASSETS_DIR = c.APP_DIR / "assets";

  // 3. Engine mode.
  std::string mode = "local";
  if (settings_ok) {
    try {
      const Json m = s.get("engine_mode");
      // Case and outer spaces do not matter: " Cloud " counts as "cloud". Any value other than
      // "cloud" keeps the stored host and port.
      if (truthy(m)) mode = utf8::lower(utf8::strip(text_value(m, "engine_mode")));
    } catch (const std::exception&) {
      mode = "local";
    }
  }
  std::string host = r.comfyui_host;
  int port = r.comfyui_port;
  if (mode == "cloud") {
    int tunnel = 18788;
    try {
      const Json v = s.get("cloud_local_tunnel_port");
      if (truthy(v)) {
        const int64_t n = py::to_int(v);
        // The range is checked on the 64-bit value, before it is narrowed to int. A stored 70000
        // is ignored and the tunnel stays at 18788.
        if (n > 0 && n <= 65535) tunnel = static_cast<int>(n);
      }
    } catch (const std::exception&) {
      tunnel = 18788;
    }
    // Cloud mode replaces both the stored host and port, and the two addresses below are made from
    // the replacements.
    host = "127.0.0.1";
    port = tunnel;
    log_line("[config] 云端GPU模式：ComfyUI 走本地隧道 127.0.0.1:" + std::to_string(tunnel));
  }
  c.COMFYUI_HOST = host;
  c.COMFYUI_PORT = port;
  c.COMFYUI_BASE_URL = "http://" + host + ":" + std::to_string(port);
  c.COMFYUI_WS_URL = "ws://" + host + ":" + std::to_string(port) + "/ws";

  // 4. Web server address and access token.
  c.WEB_HOST = r.web_host;
  c.WEB_PORT = r.web_port;
  c.ACCESS_TOKEN = generate_access_token();
  int fd = -1;
  // A free random port takes the place of the stored web port, which remains only when no port
  // could be bound. With reserve_port the open socket passes to set_reservation(), which then owns
  // it.
  if (auto free_port = find_free_port(c.WEB_HOST, 50000, 60000, reserve_port ? &fd : nullptr)) {
    c.WEB_PORT = *free_port;
    if (reserve_port) set_reservation(fd);
    log_line("[config] 端口保护已启用: 随机端口=" + std::to_string(*free_port));
  }
  return c;
}

std::filesystem::path source_folder() {
  return std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path());
}

std::mutex g_config_lock;
std::deque<Config> g_configs;  // kept for the life of the process: references stay valid
const Config* g_current = nullptr;

}  // namespace

const std::vector<std::string> TOKEN_WHITELIST_PREFIXES = {"/static/"};
const std::string UPDATE_SERVICE_BASE_URL = update_base();
const std::string UPDATE_CHECK_URL = update_url("/api/latest_version");
const std::string DOWNLOAD_PAGE_URL = update_url("/download");


const std::vector<std::string> STAGES = {"setup",      "outline",       "script",
                                         "characters", "scenes",        "storyboard",
                                         "video_prompts", "h3_enhancer", "document"};


bool is_packaged() {
  try {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && !exe.empty();
  } catch (...) {
    return false;
  }
}

std::string generate_access_token() { return random_hex(16); }

// Binding without listening is the test for a free port. Without hold_fd the socket is closed at
// once, so the port was free at that moment but is not kept. A host that does not resolve gives
// nothing.
std::optional<int> find_free_port(const std::string& host, int start, int end, int* hold_fd) {
  sockaddr_in addr{};
  const bool resolved = ipv4_address(host, addr);
  std::mt19937 gen(static_cast<std::mt19937::result_type>(random_u64()));
  // Both ends are included. start must not exceed end, and both must fit in 16 bits for the cast
  // below.
  std::uniform_int_distribution<int> dist(start, end);
  std::set<int> tried;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = dist(gen);
    // A port drawn twice is not tested again but uses up one of the 50 attempts.
    if (!tried.insert(port).second) continue;
    if (!resolved) continue;
    // Close-on-exec keeps a held socket out of programs started later, which would otherwise keep
    // the port bound after its release.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      if (hold_fd) {
        *hold_fd = fd;
      } else {
        ::close(fd);
      }
      return port;
    }
    ::close(fd);
  }
  return std::nullopt;
}

// A second call does nothing, since the stored descriptor is then -1.
void release_web_port_reservation() { set_reservation(-1); }

// Opens the folder's settings.json directly, not through use_settings_folder(). The search still
// runs, so a corrected root can be stored through this Settings.
Config build_config(const std::filesystem::path& app_dir) {
  Settings s(std::filesystem::absolute(app_dir) / "settings.json");
  return build(app_dir, s, platform_candidates(std::filesystem::absolute(app_dir),
                                                         home_dir()),
               false);
}

Config build_config(const std::filesystem::path& app_dir, const CandidateTables& places) {
  Settings s(std::filesystem::absolute(app_dir) / "settings.json");
  return build(app_dir, s, places, false);
}

namespace {
// The caller must hold g_config_lock. use_settings_folder() comes first because candidate_tables()
// makes its tables for settings_folder().
const Config& init_locked(const std::filesystem::path& app_dir) {
  Settings& s = use_settings_folder(app_dir);
  Config c = build(app_dir, s, candidate_tables(), true);
  // Appending to a deque leaves references to its elements valid, so a Config handed out earlier
  // can still be read after a new one becomes current.
  g_current = &g_configs.emplace_back(std::move(c));
  return *g_current;
}
}  // namespace

const Config& init_config(const std::filesystem::path& app_dir) {
  std::lock_guard<std::mutex> lock(g_config_lock);
  return init_locked(app_dir);
}

const Config& config() {
  // Held during the first build too, so two threads cannot both build. The mutex is not recursive:
  // code reached from build() must not call config(), or it would deadlock.
  std::lock_guard<std::mutex> lock(g_config_lock);
  if (g_current) return *g_current;
  return init_locked(is_packaged() ? app_dir() : source_folder());
}

}  // namespace orvane
