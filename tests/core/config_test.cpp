/*
 * Checks how the configuration is built from settings.json in an application folder, and how a web
 * port and an access token are chosen. The fixture gives each test its own folder and captures the
 * log, so a test writes settings, builds, and then compares both the fields and the printed lines.
 * Further tests try the port search against real loopback sockets. The last one sets up the
 * process-wide configuration, which holds its web port until told to release it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "core/comfyui_discovery.h"
#include "core/config.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "log_capture.h"
#include "test_util.h"
#include "core/settings.h"

using namespace orvane;
namespace sfs = std::filesystem;

namespace {

// Binds an IPv4 TCP socket on 127.0.0.1:port; -1 when the port is taken.
int bind_port(int port) {
  // Binding is enough to take the port, without listen(). The caller owns the returned descriptor,
  // and the port stays taken until it is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ConfigFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path;
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // build reads it.
  void write_settings(const Json& s) { std::ofstream(dir / "settings.json") << s.dump(); }
  // Empty tables give discovery no listed places to try; a test that needs a candidate passes its
  // own table.
  Config build() { return build_config(dir, CandidateTables{}); }
  std::string printed() { return capture.text(); }
  void clear_printed() { capture.clear(); }

  testing_support::TempFolder tmp{"config_test"};
  testing_support::LogCapture capture;
  sfs::path dir;
};

bool is_token(const std::string& t) {
  return t.size() == 32 &&
         t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ConfigFolder, NoSettingsFile) {
  Config c = build();
  EXPECT_EQ(c.APP_DIR, dir);
  EXPECT_EQ(c.BUNDLE_DIR, dir);
  EXPECT_EQ(c.STATIC_DIR, dir / "static");
  EXPECT_EQ(c.PROJECTS_DIR, dir / "projects");
  EXPECT_EQ(c.ASSETS_DIR, dir / "assets");
  EXPECT_EQ(c.COMFYUI_ROOT, "");
  EXPECT_EQ(c.HUISHI_LAUNCHER_EXE, "");
  // With an empty root nothing is put in front, so the path stays relative.
  EXPECT_EQ(c.WORKFLOW_DIR, sfs::path("user") / "default" / "workflows");
  EXPECT_EQ(c.COMFYUI_HOST, "127.0.0.1");
  EXPECT_EQ(c.COMFYUI_PORT, 8188);
  EXPECT_EQ(c.COMFYUI_BASE_URL, "http://127.0.0.1:8188");
  EXPECT_EQ(c.COMFYUI_WS_URL, "ws://127.0.0.1:8188/ws");
  EXPECT_EQ(c.WEB_HOST, "127.0.0.1");
  EXPECT_GE(c.WEB_PORT, 50000);
  EXPECT_LE(c.WEB_PORT, 60000);
  EXPECT_TRUE(is_token(c.ACCESS_TOKEN)) << c.ACCESS_TOKEN;
  // Building reads but never creates the settings file or any folder.
  EXPECT_TRUE(sfs::is_empty(dir));
  // The port line is the only line, and the token is never printed.
  EXPECT_EQ(printed(), "[config] 端口保护已启用: 随机端口=" + std::to_string(c.WEB_PORT) + "\n");
  EXPECT_EQ(printed().find(c.ACCESS_TOKEN), std::string::npos);

  Config again = build();
  EXPECT_NE(again.ACCESS_TOKEN, c.ACCESS_TOKEN);
  EXPECT_TRUE(is_token(again.ACCESS_TOKEN));
}

// The mode is trimmed and compared without case, and must then equal cloud; a number or another
// word leaves the stored host and port in use. In cloud mode the stored host is ignored, and a
// tunnel port that is missing, 0 or not numeric becomes 18788, while the string "18790" is
// accepted.
TEST_F(ConfigFolder, EngineModeAndTunnelPort) {
  struct Case { Json mode; Json tunnel; std::string want_base; } cases[] = {
      {" cloud ", 18790, "http://127.0.0.1:18790"},
      {"CLOUD", "18790", "http://127.0.0.1:18790"},
      {"Cloud", "abc", "http://127.0.0.1:18788"},
      {"cloud", 0, "http://127.0.0.1:18788"},
      {"cloud", nullptr, "http://127.0.0.1:18788"},
      {"clouds", 18790, "http://10.1.1.1:8190"},
      {"", 18790, "http://10.1.1.1:8190"},
      {5, 18790, "http://10.1.1.1:8190"},
      {"local", 18790, "http://10.1.1.1:8190"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.dump() + " " + c.tunnel.dump());
    Json s = {{"comfyui_host", "10.1.1.1"}, {"comfyui_port", 8190}, {"engine_mode", c.mode}};
    if (!c.tunnel.is_null()) s["cloud_local_tunnel_port"] = c.tunnel;
    write_settings(s);
    clear_printed();
    Config cfg = build();
    EXPECT_EQ(cfg.COMFYUI_BASE_URL, c.want_base);
    // substr(4) drops http and leaves ://host:port, which the WebSocket address shares.
    EXPECT_EQ(cfg.COMFYUI_WS_URL, "ws" + c.want_base.substr(4) + "/ws");
    const bool cloud = c.want_base.find("127.0.0.1") != std::string::npos;
    const std::string cloud_line =
        "[config] 云端GPU模式：ComfyUI 走本地隧道 127.0.0.1:" + std::to_string(cfg.COMFYUI_PORT) + "\n";
    // rfind with position 0 tests for a prefix, which also fixes the order of the two lines.
    if (cloud) {
      // The cloud line comes before the port line.
      EXPECT_EQ(printed().rfind(cloud_line + "[config] 端口保护已启用", 0), 0u) << printed();
    } else {
      EXPECT_EQ(printed().find("云端GPU模式"), std::string::npos);
    }
  }
}

TEST_F(ConfigFolder, ComfyUIRootFromDiscoveryOrAsStored) {
  // Stored but missing: kept as stored, untested.
  write_settings({{"comfyui_root", path_str(dir / "gone")}, {"huishi_launcher", "/x/l.exe"}});
  Config c = build();
  EXPECT_EQ(c.COMFYUI_ROOT, path_str(dir / "gone"));
  EXPECT_EQ(c.WORKFLOW_DIR, dir / "gone" / "user" / "default" / "workflows");
  EXPECT_EQ(c.HUISHI_LAUNCHER_EXE, "/x/l.exe");

  // Stored one level above the real root: the corrected root is used and stored.
  sfs::create_directories(dir / "pkg" / "ComfyUI");
  // An empty main.py is enough for the folder to pass as the real root.
  std::ofstream(dir / "pkg" / "ComfyUI" / "main.py") << "";
  write_settings({{"comfyui_root", path_str(dir / "pkg")}});
  c = build();
  EXPECT_EQ(c.COMFYUI_ROOT, path_str(dir / "pkg" / "ComfyUI"));
  EXPECT_EQ(read_json_file(dir / "settings.json")["comfyui_root"], c.COMFYUI_ROOT);

  // Nothing stored: a candidate place is found.
  write_settings(Json::object());
  CandidateTables t;
  t.comfyui = {path_str(dir / "pkg")};
  c = build_config(dir, t);
  EXPECT_EQ(c.COMFYUI_ROOT, path_str(dir / "pkg" / "ComfyUI"));
}

// One unusable value, the web port, discards the whole set: the usable ComfyUI host, port and
// launcher also return to their defaults, so the result is not half stored and half default.
TEST_F(ConfigFolder, UnusableSettingsGiveTheSafeDefaultsTogether) {
  write_settings({{"comfyui_host", "10.0.0.9"},
                  {"comfyui_port", 9100},
                  {"web_host", "127.0.0.1"},
                  {"web_port", "not a port"},
                  {"huishi_launcher", "/l.exe"}});
  Config c = build();
  EXPECT_NE(printed().find("[config] settings_manager 加载失败，使用安全默认值: "), std::string::npos);
  EXPECT_EQ(c.COMFYUI_BASE_URL, "http://127.0.0.1:8188");
  EXPECT_EQ(c.HUISHI_LAUNCHER_EXE, "");
  EXPECT_EQ(c.WEB_HOST, "127.0.0.1");

  // A damaged settings file is not such a failure: the defaults, no config line.
  std::ofstream(dir / "settings.json") << "{broken";
  // The failure line of the first build must go, or the check for its absence would find it.
  clear_printed();
  c = build();
  EXPECT_EQ(printed().find("[config] settings_manager"), std::string::npos);
  EXPECT_NE(printed().find("[settings_manager] 读取 settings.json 失败: "), std::string::npos);
  EXPECT_EQ(c.COMFYUI_BASE_URL, "http://127.0.0.1:8188");
}

TEST_F(ConfigFolder, WebPortFallsBackWhenNoneIsFree) {
  // An address that cannot be bound here: every attempt fails.
  write_settings({{"web_host", "192.0.2.1"}, {"web_port", 7777}});
  Config c = build();
  EXPECT_EQ(c.WEB_HOST, "192.0.2.1");
  // The stored port is kept although it could not be bound, and the line about port protection is
  // left out.
  EXPECT_EQ(c.WEB_PORT, 7777);
  EXPECT_EQ(printed().find("端口保护"), std::string::npos);
}

TEST(ConfigPort, FindsAFreePortAndCanHoldIt) {
  auto port = find_free_port("127.0.0.1", 50000, 60000);
  ASSERT_TRUE(port);
  EXPECT_GE(*port, 50000);
  EXPECT_LE(*port, 60000);
  int fd = bind_port(*port);
  EXPECT_GE(fd, 0) << "the test socket is closed before the port is returned";
  if (fd >= 0) ::close(fd);

  // Given a fourth argument, the function hands over the open socket, and the caller has to close
  // it to free the port.
  int held = -1;
  port = find_free_port("localhost", 50000, 60000, &held);
  ASSERT_TRUE(port);
  ASSERT_GE(held, 0);
  EXPECT_EQ(bind_port(*port), -1) << "a held port stays taken";
  ::close(held);
  fd = bind_port(*port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(ConfigPort, TakenRangeOrBadHostGivesNothing) {
  // A one-port range whose port is taken.
  int fd = -1;
  int port = 0;
  // The loop stops once a bind succeeds, so port ends as the number that fd holds.
  for (int p = 55000; p < 55100 && fd < 0; ++p) {
    fd = bind_port(p);
    port = p;
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(find_free_port("127.0.0.1", port, port), std::nullopt);
  ::close(fd);
  // The same range works after the close, so the taken port was the cause; it also shows that both
  // bounds are included.
  EXPECT_EQ(find_free_port("127.0.0.1", port, port), port);
  EXPECT_EQ(find_free_port("no-such-host.invalid", 50000, 60000), std::nullopt);
}

TEST(ConfigToken, ThirtyTwoHexDigitsNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = generate_access_token();
    EXPECT_TRUE(is_token(t)) << t;
    seen.insert(t);
  }
  // A set drops duplicates, so 20 entries mean 20 different tokens.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ConfigTables, FixedValues) {
  EXPECT_EQ(TOKEN_WHITELIST_PREFIXES, std::vector<std::string>{"/static/"});
  EXPECT_EQ(STAGES, (std::vector<std::string>{"setup", "outline", "script", "characters", "scenes",
                                               "storyboard", "video_prompts", "h3_enhancer",
                                               "document"}));
  // The update addresses follow the build's base address (none by default).
  if (UPDATE_SERVICE_BASE_URL.empty()) {
    // With no base address the derived ones stay empty and do not become a bare path such as
    // /download.
    EXPECT_EQ(UPDATE_CHECK_URL, "");
    EXPECT_EQ(DOWNLOAD_PAGE_URL, "");
  } else {
    EXPECT_EQ(UPDATE_CHECK_URL, UPDATE_SERVICE_BASE_URL + "/api/latest_version");
    EXPECT_EQ(DOWNLOAD_PAGE_URL, UPDATE_SERVICE_BASE_URL + "/download");
  }
}


}  // namespace

namespace {

TEST_F(ConfigFolder, ProcessConfigUsesItsFolderAndHoldsThePortUntilReleased) {
  std::ofstream(dir / "settings.json") << "{\"engine_mode\": \"local\"}";
  const Config& c = init_config(dir);
  // Compares addresses: config() must return the very object that init_config returned, not a
  // copy.
  EXPECT_EQ(&config(), &c);
  EXPECT_EQ(c.PROJECTS_DIR, dir / "projects");
  // The process's settings are those of the same folder.
  EXPECT_EQ(process_settings().get_settings_file_path(), dir / "settings.json");
  EXPECT_EQ(process_settings().get("engine_mode"), "local");
  // No other socket can take the web port before the server binds it.
  EXPECT_EQ(bind_port(c.WEB_PORT), -1);
  // The reservation has to be released before the server binds the port, as even the same process
  // cannot bind it a second time while it is held.
  release_web_port_reservation();
  int fd = bind_port(c.WEB_PORT);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
