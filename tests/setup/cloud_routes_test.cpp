// The cloud routes over real HTTP: settings read and saved, status, the mode switch, the
// platform pages, and the connection test through a real tunnel to the libssh password
// server and the engine stand-in; plus the hint and model-tier tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "engine/cloud_secrets.h"
#include "engine/cloud_tunnel.h"
#include "engine/workflow_registry.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "log_capture.h"
#include "setup/cloud_routes.h"
#include "sshd/password_ssh_server.h"
#include "test_util.h"
#include "web_fixture.h"

using namespace orvane;
using namespace orvane::setup;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using testing_support::has;

namespace {

// ---------------------------------------------------------------------------------------
// The hint and tier tables.

TEST(CloudClassifyError, RowsInOrder) {
  // The four hints are spelled out here rather than taken from the code under test, so any change
  // to the wording users read fails this test until it is repeated here.
  const std::string auth = "SSH认证失败。排查：登录密码是否复制错（注意前后空格），去云平台重置密码后重试";
  const std::string timeout = "连接超时(15秒)。排查：①实例是否显示「运行中」②SSH地址端口是否复制完整";
  const std::string refused = "无法连接到云服务器。排查：①实例是否「运行中」②端口是否复制错（实例重启后端口会变，需重新复制）";
  const std::string dns = "SSH地址无法解析。排查：地址是否复制完整（形如 connect.westb.seetacloud.com）";
  struct Case {
    std::string text, hint;
  };
  // Letter case matters in some rows and not in others: "Bad Password" and "UNREACHABLE" still
  // find their hints, while lower-case "dns" misses the DNS row and ends in the general message,
  // which quotes the text it was given.
  const std::vector<Case> cases = {
      {"Authentication failed.", auth},
      {"timed out while sending the password", auth},  // row order: 1 before 2
      {"Bad Password given", auth},
      {"Connection timed out: Timeout connecting to x", timeout},
      {"socket timeout", timeout},
      {"Connection refused", refused},
      {"No route to host", refused},
      {"Network is UNREACHABLE", refused},
      {"getaddrinfo failed: Failed to resolve hostname x", dns},
      {"DNS lookup failed", dns},
      {"dns lookup failed", "连接失败：dns lookup failed。排查：检查网络后重试；持续失败请联系客服"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_classify_error(c.text), c.hint) << c.text;
  // The general message quotes at most 120 characters of an unknown error: 300 go in and the
  // expected text holds exactly 120.
  const std::string long_text(300, 'x');
  EXPECT_EQ(cloud_classify_error(long_text), "连接失败：" + std::string(120, 'x') + "。排查：检查网络后重试；持续失败请联系客服");
  // The cut counts characters, not bytes. The leading Chinese character takes three bytes in
  // UTF-8, so a cut at 120 bytes would leave 118 characters (1 + 117) and the lengths would differ
  // by two.
  const std::string cn(200, 'a');
  EXPECT_EQ(utf8::length(cloud_classify_error("错" + cn)), utf8::length("连接失败：。排查：检查网络后重试；持续失败请联系客服") + 120);
  // The fingerprint deliberately contains the letters "auth". A host key mismatch must still open
  // with its own message and not turn into the advice about a mistyped login password.
  const std::string pinned = "主机密钥与首次连接时记录的不一致，已拒绝连接（记录的指纹 SHA256:auth，本次的指纹 SHA256:b）";
  EXPECT_EQ(cloud_classify_error(pinned).rfind(pinned + "。排查：", 0), 0u);
}

// Builds a node catalogue in the shape the model check reads: loader name, then input, required,
// the field, and a pair whose first item is the list of file names. Each argument feeds one
// loader, so a test can leave out or misname the files of a single kind.
Json loaders(const std::vector<std::string>& unets, const std::vector<std::string>& clips,
             const std::vector<std::string>& vaes, const std::vector<std::string>& loras) {
  auto node = [](const char* field, const std::vector<std::string>& files) {
    return Json{{"input", {{"required", {{field, Json::array({files, Json::object()})}}}}}};
  };
  Json oi = Json::object();
  oi["UNETLoader"] = node("unet_name", unets);
  oi["CLIPLoader"] = node("clip_name", clips);
  oi["VAELoader"] = node("vae_name", vaes);
  oi["LoraLoaderModelOnly"] = node("lora_name", loras);
  return oi;
}

// Every file every tier needs.
Json all_files() {
  // The lists are filled from the tier table itself, so a file added to a tier is picked up here
  // without an edit. A file shared by several tiers is simply listed more than once.
  std::vector<std::string> u, c, v, l;
  for (const auto& t : CLOUD_MODEL_TIERS) {
    const Json& d = t["deps"];
    if (d.contains("unet")) u.push_back(d["unet"]);
    if (d.contains("clip")) c.push_back(d["clip"]);
    // In a tier's deps, unet and clip are single names that may be absent, hence the contains
    // checks above, while vae and lora are lists that are walked item by item.
    for (const auto& f : jget(d, "vae")) v.push_back(f);
    for (const auto& f : jget(d, "lora")) l.push_back(f);
  }
  return loaders(u, c, v, l);
}

// Finds a tier's row by id, so that assertions do not depend on its position. An unknown id gives
// null, and indexing that temporary gives null again, so a lost tier shows up as a failed
// comparison instead of a crash.
Json by_tier(const Json& results, const std::string& id) {
  for (const auto& r : results)
    if (r["tier"] == id) return r;
  return nullptr;
}

TEST(CloudCheckModels, TiersAgainstFilesAndMemory) {
  const Json full = all_files();
  Json r = cloud_check_models(full, "NVIDIA GeForce RTX 4090", 24564);
  // The number and the two ends of the list are pinned because the rows come back in a fixed
  // order, from "standard" to "fl2v".
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0]["tier"], "standard");
  EXPECT_EQ(r[5]["tier"], "fl2v");
  // The whole row is compared, so an added or renamed key fails here too. The need of 12288 MB is
  // 12 x 1024, which the notes below print as 12G.
  EXPECT_EQ(by_tier(r, "standard"),
            (Json{{"tier", "standard"}, {"name", "标准档视频(INT8)"}, {"vram_need_mb", 12288}, {"missing", Json::array()},
                  {"ready", true}, {"runnable", true}, {"note", ""}}));
  // a 24 GB card a little under 24576 MB cannot run "hifi"
  EXPECT_EQ(by_tier(r, "hifi")["runnable"], false);
  // The note gives whole gigabytes rounded down: 24564 / 1024 is about 23.99, so the user reads
  // 23G and not a puzzling "needs 24G, has 24G".
  EXPECT_EQ(by_tier(r, "hifi")["note"], "需24G以上显存实例，当前23G跑不动，建议换更大显存实例");
  // "ready" speaks of the files alone. This tier has all of its files and is ready, although the
  // note on the next line says the card cannot run it.
  EXPECT_EQ(by_tier(r, "nvfp4")["ready"], true);
  EXPECT_EQ(by_tier(r, "nvfp4")["note"], "仅RTX 50系显卡可用，当前GPU不支持");

  // equal memory is enough, one MB less is not
  EXPECT_EQ(by_tier(cloud_check_models(full, "x", 12288), "fl2v")["runnable"], true);
  // One MB short is enough to lose a whole gigabyte in the text: 12287 / 1024 is just under 12 and
  // is shown as 11.
  EXPECT_EQ(by_tier(cloud_check_models(full, "x", 12287), "fl2v")["note"], "需12G以上显存实例，当前11G跑不动，建议换更大显存实例");
  // 50 series markers, case-sensitive
  EXPECT_EQ(by_tier(cloud_check_models(full, "RTX PRO 6000 Blackwell", 98000), "nvfp4")["runnable"], true);
  EXPECT_EQ(by_tier(cloud_check_models(full, "rtx pro 6000", 98000), "nvfp4")["runnable"], false);
  // A 50 series card passes the series check, so the memory check is the one that speaks: 11000 /
  // 1024 is about 10.7, shown as 10.
  EXPECT_EQ(by_tier(cloud_check_models(full, "NVIDIA GeForce RTX 5090", 11000), "nvfp4")["note"],
            "需12G以上显存实例，当前10G跑不动，建议换更大显存实例");
  // no GPU: every ready tier is not runnable
  const Json none = cloud_check_models(full, nullptr, 0);
  for (const auto& t : none) EXPECT_EQ(t["runnable"], false) << t["tier"];
  // With no GPU both conditions fail, the series and the memory, and the series note is the one
  // given. That check therefore comes before the memory check.
  EXPECT_EQ(by_tier(none, "nvfp4")["note"], "仅RTX 50系显卡可用，当前GPU不支持");
  EXPECT_EQ(by_tier(none, "standard")["note"], "需12G以上显存实例，当前0G跑不动，建议换更大显存实例");
}

TEST(CloudCheckModels, MissingFilesAndLoaders) {
  Json oi = all_files();
  // Removing the whole loader stands for a catalogue in which that node does not exist. Its files
  // must then count as missing, without an error.
  oi.erase("VAELoader");
  const Json r = cloud_check_models(oi, "RTX 5090", 32000);
  EXPECT_EQ(by_tier(r, "standard")["missing"],
            (Json{"minimax_h3_audio_vae_fp32.safetensors", "minimax_h3_video_vae_fp16.safetensors"}));
  EXPECT_EQ(by_tier(r, "standard")["ready"], false);
  // The card and its memory would be enough here, so the missing files alone make the tier not
  // runnable. The note speaks about hardware and so stays empty.
  EXPECT_EQ(by_tier(r, "standard")["runnable"], false);
  EXPECT_EQ(by_tier(r, "standard")["note"], "");
  // The braces make an array holding one string, which is the shape of "missing", and not a bare
  // string.
  EXPECT_EQ(by_tier(r, "krea2")["missing"], (Json{"Krea2/Krea2-HD-vae.safetensors"}));
  // A lost loader counts against the tiers that need a file from it. This one stays ready without
  // the VAE loader.
  EXPECT_EQ(by_tier(r, "fl2v")["ready"], true);

  // Krea2 files count only with their subfolder
  const Json flat = loaders({"krea2_turbo_int8_convrot.safetensors"}, {"qwen3VLInstruct4bHeretic_int8Convrot.safetensors"},
                            {"Krea2-HD-vae.safetensors"}, {engine::KREA2_LORA_FILE_NAME});
  // One file per loader is offered under its bare name, and all four are still reported missing.
  // The name must match together with its folder, as the next line confirms with the names from
  // the table.
  EXPECT_EQ(by_tier(cloud_check_models(flat, "x", 99999), "krea2")["missing"].size(), 4u);
  EXPECT_EQ(by_tier(cloud_check_models(all_files(), "x", 99999), "krea2")["missing"], Json::array());
  // With an empty catalogue the list holds everything the tier needs: five files, two of which are
  // the VAE files named above.
  EXPECT_EQ(by_tier(cloud_check_models(Json::object(), "x", 99999), "standard")["missing"].size(), 5u);
  // A catalogue that is not an object at all still gives one row per tier, so a caller can show
  // the full list whatever the engine answered.
  EXPECT_EQ(cloud_check_models("not an object", "x", 1).size(), 6u);
}

// ---------------------------------------------------------------------------------------
// The routes over HTTP.

constexpr const char* kPassword = " pass word ";

// Holds both ends of the connection: the web application with the routes, and the pretend cloud
// machine. Tests that need the machine call cloud_machine() first, because serve() and
// save_machine() then use the ports it picked. The routes work on the same settings and tunnel
// objects the tests hold, so a test can change a setting or read the tunnel's state directly
// between two requests.
class CloudRoutesHttp : public ::testing::Test {
 protected:
  void SetUp() override { settings = std::make_unique<Settings>(tmp.path / "settings.json"); }
  // The order matters: the web application goes first so that no request can reach the routes any
  // more, then the routes, then the tunnel they use, and the SSH server last. Tests that never
  // called cloud_machine() have no server, hence the null check.
  void TearDown() override {
    site.reset();
    routes.reset();
    tunnel.reset();
    if (server) server->stop();
  }

  // The engine stand-in and the password server forwarding to it (and to a dead port).
  void cloud_machine() {
    engine = testing_support::start_fake_engine(tmp.path / "comfy");
    // Nothing listens on this port. It serves both as an SSH address that does not answer and as a
    // forwarding target with no engine behind it.
    dead_port = testing_support::free_port();
    testing_support::PasswordSshServer::Options o;
    o.password = kPassword;
    // The dead port is permitted too. A failure there then comes from the missing engine and not
    // from the server refusing to forward.
    o.permit_ports = {engine->port(), dead_port};
    server = std::make_unique<testing_support::PasswordSshServer>(tmp.path / "ssh", o);
    std::string why;
    if (!server->start(&why)) GTEST_SKIP() << "the test SSH server cannot start: " << why;
  }
  // The web application with the cloud routes over a tunnel to remote_port.
  void serve(int remote_port = 8188) {
    engine::CloudTunnelOptions to;
    to.user = "cloud";
    // A fresh port for each fixture keeps the tunnel away from whatever else runs on the machine,
    // including a real engine.
    to.local_port = testing_support::free_port();
    to.remote_port = remote_port;
    // Host keys are remembered in the test's own folder, so each test starts with no known server
    // and leaves nothing behind for the next.
    to.host_key_file = tmp.path / "cloud_known_hosts.json";
    to.probe_timeout = 1;
    to.time_scale = 0.05;
    tunnel = std::make_unique<engine::CloudTunnel>(to);
    site = std::make_unique<webtest::WebApp>();
    // The routes are built inside this callback because they need the application's logger and
    // must be mounted on its router, and both come with the app object passed in.
    site->start({}, [&](web::WebApp& app) {
      CloudRouteOptions ro;
      // Opening a page is replaced by writing down its address, so no browser starts and the test
      // can compare what would have been opened.
      ro.open_url = [this](const std::string& url) { opened.push_back(url); };
      routes = std::make_unique<CloudRoutes>(*settings, *tunnel, *app.cloud_logger, ro);
      app.router().mount(routes->group());
    });
  }
  // Every read is expected to answer 200, even when the body says ok is false, so failures must be
  // looked for in the JSON.
  Json get(const std::string& path) {
    const auto r = site->get_t(path);
    EXPECT_EQ(r.status, 200) << path;
    return parse_json(r.body);
  }
  Json post(const std::string& path, const std::string& body, const std::string& type = "application/json") {
    const auto r = site->post_t(path, body, {{"Content-Type", type}});
    // The raw text is kept because some tests search the whole answer for a password, wherever in
    // the JSON it might have ended up.
    last_body = r.body;
    const Json j = parse_json(r.body);
    // a value of the wrong kind is refused (400, naming the field); every other answer is 200
    EXPECT_EQ(r.status, j.is_object() && (j.contains("field") || utf8::contains(r.body, "JSON")) ? 400 : 200)
        << path << " " << body;
    return j;
  }
  // For bodies that are proper JSON values. Tests of empty, broken or oddly typed bodies call
  // post() directly, since dump() could not produce them.
  Json call(const std::string& path, const Json& body) { return post(path, body.dump()); }
  // Writes the address straight into the settings, as if it had been saved earlier, without going
  // through the save route. It needs a started server for the port and leaves engine_mode alone.
  void save_machine() {
    settings->update(Json{{"cloud_ssh_host", "127.0.0.1"},
                          {"cloud_ssh_port", server->port()},
                          {"cloud_password_enc", engine::encrypt_password(kPassword)}});
  }

  // Declared first and therefore destroyed last, so the folder outlives the settings, engine and
  // server that keep files in it.
  testing_support::TempFolder tmp{"cloud_routes"};
  testing_support::LogCapture log;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<fake::FakeEngine> engine;
  int dead_port = 0;
  std::unique_ptr<testing_support::PasswordSshServer> server;
  std::unique_ptr<engine::CloudTunnel> tunnel;
  std::unique_ptr<CloudRoutes> routes;
  std::unique_ptr<webtest::WebApp> site;
  std::vector<std::string> opened;
  std::string last_body;
};

TEST_F(CloudRoutesHttp, ConfigReadsTheStoredValuesButNeverThePassword) {
  serve();
  EXPECT_EQ(get("/api/cloud/config"), (Json{{"auto_connect", false}, {"engine_mode", "local"}, {"has_password", false},
                                            {"ok", true}, {"platform", "xiangongyun"}, {"ssh_host", ""}, {"ssh_port", 0}}));
  // The log has its own placeholder for values that were not set, while the JSON answer carries an
  // empty host and port 0.
  EXPECT_TRUE(log.has("[cloud] config 读取: mode=local, host=<未配置>, port=<未配置>, has_password=False, platform=xiangongyun"));

  const std::string stored = engine::encrypt_password("hunter2");
  // The port is stored as text on purpose: the answer below must still carry the number 2222.
  settings->update(Json{{"engine_mode", "cloud"}, {"cloud_ssh_host", "gpu.example"}, {"cloud_ssh_port", "2222"},
                        {"cloud_password_enc", stored}, {"cloud_platform", "autodl"}, {"cloud_auto_connect", true}});
  // Fetched without the helper because the text itself is searched: neither the password nor its
  // encrypted form may leave the server, and has_password is all the page learns.
  const auto raw = site->get_t("/api/cloud/config");
  EXPECT_EQ(parse_json(raw.body), (Json{{"auto_connect", true}, {"engine_mode", "cloud"}, {"has_password", true},
                                        {"ok", true}, {"platform", "autodl"}, {"ssh_host", "gpu.example"}, {"ssh_port", 2222}}));
  EXPECT_FALSE(has(raw.body, "fernet")) << raw.body;
  EXPECT_FALSE(has(raw.body, "hunter2"));

  // A damaged stored port is reported inside a normal 200 answer. Status 400 is kept for values
  // the request itself got wrong.
  settings->update(Json{{"cloud_ssh_port", "abc"}});
  const Json bad = get("/api/cloud/config");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_FALSE(bad["error"].get<std::string>().empty());
  EXPECT_TRUE(log.has("[cloud] config 读取异常: 参数值无效："));
}

TEST_F(CloudRoutesHttp, SaveConfigRefusalsStoreNothing) {
  serve();
  struct Case {
    std::string body, type;
  };
  // All of these end in the same answer: port 0, a blank or absent host, an empty or broken body,
  // JSON that is a bare 0, and a correct record sent as text/plain, whose content is not used.
  const std::vector<Case> refused = {
      {R"({"ssh_host": "gpu.example", "ssh_port": 0})", "application/json"},
      {R"({"ssh_host": "   ", "ssh_port": 22})", "application/json"},
      {R"({"ssh_port": 22})", "application/json"},
      {"", "application/json"},
      {"{not json", "application/json"},
      {"0", "application/json"},
      {R"({"ssh_host": "gpu.example", "ssh_port": 22})", "text/plain"},
  };
  for (const auto& c : refused) {
    const Json r = post("/api/cloud/save_config", c.body, c.type);
    EXPECT_EQ(r, (Json{{"error", "SSH地址或端口为空"}, {"ok", false}})) << c.body;
  }
  EXPECT_TRUE(log.has("[cloud] save_config 拦截: 地址或端口为空 (host=<空>, port=22)"));
  EXPECT_TRUE(log.has("[cloud] save_config 拦截: 地址或端口为空 (host=gpu.example, port=0)"));
  // Nothing in this test writes settings by hand, so the file would exist only if one of the
  // refused requests had stored something.
  EXPECT_FALSE(sfs::exists(tmp.path / "settings.json"));

  // values of the wrong kind are refused naming the field
  const Json list = post("/api/cloud/save_config", "[1, 2]");
  EXPECT_EQ(list["ok"], false);
  EXPECT_EQ(list["error"], "请求内容必须是 JSON 记录（键值对），当前为列表");
  const Json number = post("/api/cloud/save_config", R"({"ssh_host": 5, "ssh_port": 22})");
  EXPECT_EQ(number["ok"], false);
  EXPECT_EQ(number["field"], "ssh_host");
  EXPECT_EQ(number["error"], "SSH地址必须是文本（当前为整数）");
  // Each port is wrong in its own way: above 65535, text that is no number, one more than the
  // largest signed 64-bit value, a number far beyond any integer type, a list, and a boolean that
  // must not pass as 1.
  for (const char* port : {"70000", "\"twenty\"", "9223372036854775808", "1e308", "[22]", "true"}) {
    // The port is pasted in as text so that the huge numbers reach the server exactly as written,
    // without being converted on the way.
    const Json bad = post("/api/cloud/save_config", std::string(R"({"ssh_host": "gpu.example", "ssh_port": )") + port + "}");
    EXPECT_EQ(bad["ok"], false) << port;
    EXPECT_EQ(bad["field"], "ssh_port") << port;
  }
  EXPECT_FALSE(sfs::exists(tmp.path / "settings.json"));
}

TEST_F(CloudRoutesHttp, SaveConfigStoresTrimmedValuesAndAnEncryptedPassword) {
  serve();
  // Set beforehand so that the check below can show that saving the cloud address leaves the
  // engine mode as it was.
  settings->update(Json{{"engine_mode", "local"}});
  EXPECT_EQ(call("/api/cloud/save_config", Json{{"ssh_host", "  gpu.example "}, {"ssh_port", "2222"},
                                                 {"password", "  p@ss  "}, {"auto_connect", "false"}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(settings->get("cloud_ssh_host"), "gpu.example");
  EXPECT_EQ(settings->get("cloud_ssh_port"), 2222);
  EXPECT_EQ(settings->get("cloud_platform"), "xiangongyun");
  // The request sent the text "false", and any non-empty text counts as true. The loop below shows
  // the other side: 0 and an empty text count as false.
  EXPECT_EQ(settings->get("cloud_auto_connect"), true);
  EXPECT_EQ(settings->get("engine_mode"), "local");
  const std::string first = settings->get("cloud_password_enc").get<std::string>();
  EXPECT_EQ(first.rfind("fernet:", 0), 0u);
  // The password is stored without its outer spaces: "  p@ss  " went in and "p@ss" comes back.
  EXPECT_EQ(engine::decrypt_password(first), "p@ss");
  EXPECT_TRUE(log.has("[cloud] save_config 已保存: host=gpu.example, port=2222, platform=xiangongyun, 密码=已加密更新, "
                      "auto_connect=True (本地配置字段未触碰)"));
  EXPECT_FALSE(has(log.text(), "p@ss"));
  EXPECT_FALSE(has(testing_support::slurp(tmp.path / "settings.json"), "p@ss"));

  // Two ways of not giving a new password, leaving the key out and sending blanks, and both must
  // keep the stored one byte for byte. The port 22.7 is cut to 22, not rounded to 23.
  for (const Json& keep : {Json{{"ssh_host", "h"}, {"ssh_port", 22.7}, {"platform", "autodl"}, {"auto_connect", 0}},
                           Json{{"ssh_host", "h"}, {"ssh_port", 22}, {"password", "   "}, {"auto_connect", ""}}}) {
    EXPECT_EQ(call("/api/cloud/save_config", keep)["ok"], true);
    EXPECT_EQ(settings->get("cloud_password_enc"), first);
    EXPECT_EQ(settings->get("cloud_ssh_port"), 22);
    EXPECT_EQ(settings->get("cloud_auto_connect"), false);
  }
  // The first body chose "autodl" and the second named no platform, which puts the default back.
  // Unlike the password, a platform left out is not kept from the previous save.
  EXPECT_EQ(settings->get("cloud_platform"), "xiangongyun");
  EXPECT_TRUE(log.has("密码=保持原值"));

  EXPECT_EQ(call("/api/cloud/save_config", Json{{"ssh_host", "h"}, {"ssh_port", 22}, {"password", "p@ss"}})["ok"], true);
  const std::string second = settings->get("cloud_password_enc").get<std::string>();
  // Encrypting the same password again gives a different text, so stored passwords can be compared
  // only after decrypting them.
  EXPECT_NE(second, first);
  EXPECT_EQ(engine::decrypt_password(second), "p@ss");
}

TEST_F(CloudRoutesHttp, FailedSettingsWriteAnswersNotOk) {
  // A plain file sits where the settings folder would have to be, so the write fails even for a
  // user whom file permissions would not stop.
  testing_support::spit(tmp.path / "blocker", "a file where a folder should be");
  // Has to happen before serve(), because the routes are tied to the settings object that exists
  // at that moment.
  settings = std::make_unique<Settings>(tmp.path / "blocker" / "settings.json");
  serve();
  const Json save = call("/api/cloud/save_config", Json{{"ssh_host", "h"}, {"ssh_port", 22}});
  EXPECT_EQ(save["ok"], false);
  EXPECT_FALSE(save["error"].get<std::string>().empty());
  const Json mode = call("/api/cloud/set_mode", Json{{"mode", "local"}});
  EXPECT_EQ(mode["ok"], false);
  EXPECT_TRUE(log.has("[cloud] set_mode 未捕获异常: "));
}

TEST_F(CloudRoutesHttp, StatusWithoutATunnelSendsNoProbe) {
  serve();
  // The socket does not block, so the accept below returns at once. A probe would have left a
  // finished connection in the queue and accept would have returned a descriptor. The bind works
  // because the idle tunnel is not listening on its port.
  const int knock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);  // at the tunnel's port
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(tunnel->local_port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(knock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(knock, 4), 0);
  const Json s = get("/api/cloud/status");
  EXPECT_LT(::accept(knock, nullptr, nullptr), 0);  // no probe was sent
  ::close(knock);
  EXPECT_EQ(s, (Json{{"comfyui_online", false}, {"connected", false}, {"gpu_name", ""}, {"host", ""}, {"mode", "local"},
                     {"tunnel_error", ""}, {"tunnel_state", "idle"}, {"vram_used_pct", 0.0}}));
  EXPECT_TRUE(log.has("[cloud] status 轮询: mode=local, tunnel=idle, connected=False, comfyui_online=False, gpu=<无>"));
  // Checked separately because a JSON comparison treats 0 and 0.0 as equal, so the comparison
  // above would accept an integer.
  EXPECT_TRUE(s["vram_used_pct"].is_number_float());
}

TEST_F(CloudRoutesHttp, StatusThroughAConnectedTunnel) {
  cloud_machine();
  serve(engine->port());
  ASSERT_TRUE(tunnel->connect("127.0.0.1", server->port(), kPassword).first);
  struct Case {
    std::vector<fake::Device> devices;
    std::string name;
    double pct;
  };
  fake::Device a;
  a.name = "NVIDIA A10";
  a.vram_total = 8589934592;
  a.vram_free = 2147483648;
  fake::Device b = a;
  b.vram_total = 12884901888;
  b.vram_free = 1000000000;
  fake::Device c = a;
  c.vram_free = c.vram_total;
  // Used memory in percent with one decimal. 2 of 8 GiB free gives 75.0; 1000000000 of 12884901888
  // bytes free leaves 92.239 percent used, given as 92.2. With no device the name is empty and the
  // percentage 0.0, and the engine still counts as online.
  const std::vector<Case> cases = {{{a}, "NVIDIA A10", 75.0}, {{b}, "NVIDIA A10", 92.2}, {{c}, "NVIDIA A10", 0.0},
                                   {{}, "", 0.0}};
  for (const auto& k : cases) {
    // The devices change while the tunnel stays up, so each status request has to ask the engine
    // again and cannot repeat an earlier answer.
    engine->set_devices(k.devices);
    const Json s = get("/api/cloud/status");
    EXPECT_EQ(s["comfyui_online"], true);
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["tunnel_state"], "connected");
    EXPECT_EQ(s["host"], "127.0.0.1");
    EXPECT_EQ(s["gpu_name"], k.name);
    EXPECT_DOUBLE_EQ(s["vram_used_pct"].get<double>(), k.pct);
    EXPECT_FALSE(s.contains("error"));
  }

  fake::HttpFault slow;
  slow.path = "/system_stats";
  slow.status = 0;
  // The engine holds its answer back for three seconds. The status page is polled, so a slow
  // engine must be reported as offline with empty values and not as an error.
  slow.delay = 3000ms;
  engine->add_http_fault(slow);
  const Json s = get("/api/cloud/status");
  EXPECT_EQ(s["comfyui_online"], false);
  EXPECT_EQ(s["gpu_name"], "");
  EXPECT_EQ(s["vram_used_pct"], 0.0);
  EXPECT_FALSE(s.contains("error"));
}

TEST_F(CloudRoutesHttp, StatusCarriesTheTunnelError) {
  serve();
  // Nothing listens on the chosen port, so the attempt fails before the password matters. The
  // tunnel keeps the reason, and the later status request reads it from there.
  tunnel->connect("127.0.0.1", testing_support::free_port(), "x");
  const Json s = get("/api/cloud/status");
  EXPECT_EQ(s["tunnel_state"], "failed");
  EXPECT_TRUE(has(s["tunnel_error"].get<std::string>(), "refused")) << s.dump();
}

TEST_F(CloudRoutesHttp, SetModeRefusals) {
  serve();
  struct Case {
    Json body;
    std::string error;
  };
  // The last row passes the mode check, since spaces and capitals are ignored, and is stopped by
  // the missing address instead.
  const std::vector<Case> cases = {
      {Json{{"mode", "remote"}}, "无效模式: remote"},
      {Json::object(), "无效模式: "},
      {Json{{"mode", " CLOUD "}}, "尚未保存云端地址，请先填写云端地址并完成连接测试"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("/api/cloud/set_mode", c.body), (Json{{"error", c.error}, {"ok", false}}));
  EXPECT_TRUE(log.has("[cloud] set_mode 请求: <空> (当前模式=local)"));
  EXPECT_TRUE(log.has("[cloud] set_mode 拦截: 无效模式 'remote'"));
  // A host with port 0 counts as no saved address, just like a missing host.
  settings->update(Json{{"cloud_ssh_host", "gpu.example"}, {"cloud_ssh_port", 0}});
  EXPECT_EQ(call("/api/cloud/set_mode", Json{{"mode", "cloud"}})["error"], "尚未保存云端地址，请先填写云端地址并完成连接测试");
  settings->update(Json{{"cloud_ssh_port", "abc"}});
  const Json bad = call("/api/cloud/set_mode", Json{{"mode", "cloud"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(log.has("[cloud] set_mode 未捕获异常: 参数值无效："));
  // After all these refusals the mode has still not been written and no connection has been tried.
  EXPECT_TRUE(settings->get("engine_mode").is_null());
  EXPECT_EQ(tunnel->state(), "idle");
}

TEST_F(CloudRoutesHttp, SetModeSwitchesAndConnects) {
  cloud_machine();
  serve(engine->port());
  EXPECT_EQ(call("/api/cloud/set_mode", Json{{"mode", "local"}}),
            (Json{{"message", ""}, {"mode", "local"}, {"ok", true}, {"restart_required", false}}));
  // The tunnel was idle and is now "stopped": switching to local stops it whether or not it was
  // running.
  EXPECT_EQ(tunnel->state(), "stopped");
  EXPECT_TRUE(log.has("[cloud] set_mode 隧道已停止 (切换到local模式)"));

  // a saved address that does not answer: the mode is written anyway
  settings->update(Json{{"cloud_ssh_host", "127.0.0.1"}, {"cloud_ssh_port", dead_port}});
  const Json failed = call("/api/cloud/set_mode", Json{{"mode", "cloud"}});
  EXPECT_EQ(failed["ok"], true);
  EXPECT_EQ(failed["mode"], "cloud");
  // The failed connection is told in "message" while ok stays true, because the switch itself
  // succeeded and a restart is still needed.
  EXPECT_EQ(failed["restart_required"], true);
  EXPECT_EQ(failed["message"].get<std::string>().rfind("（隧道连接失败：", 0), 0u) << failed.dump();
  EXPECT_EQ(settings->get("engine_mode"), "cloud");

  save_machine();
  const Json up = call("/api/cloud/set_mode", Json{{"mode", "Cloud"}});
  // The stored mode was already cloud and the flag is still true, so it is more than a comparison
  // of the mode before and after. Local to local, at the top of this test, gave false.
  EXPECT_EQ(up, (Json{{"message", ""}, {"mode", "cloud"}, {"ok", true}, {"restart_required", true}}));
  EXPECT_TRUE(tunnel->is_connected());
  EXPECT_TRUE(log.has("[cloud] set_mode 隧道连接成功"));
  EXPECT_TRUE(log.has("[cloud] set_mode 已写入: cloud → cloud (restart_required=True)"));
  EXPECT_EQ(get("/api/cloud/status")["comfyui_online"], true);

  EXPECT_EQ(call("/api/cloud/set_mode", Json{{"mode", "local"}})["restart_required"], true);
  EXPECT_FALSE(tunnel->is_connected());
  EXPECT_EQ(tunnel->state(), "stopped");
  EXPECT_FALSE(has(log.text(), kPassword));
}

TEST_F(CloudRoutesHttp, OpenPlatformUsesOnlyTheTable) {
  serve();
  // The address in the request is ignored; the platform name is trimmed and lower-cased, and a
  // page left out means "console".
  EXPECT_EQ(call("/api/cloud/open_platform", Json{{"platform", " AutoDL "}, {"url", "http://evil.example/"}}),
            (Json{{"ok", true}, {"url", "https://www.autodl.com/console/instance/list"}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.autodl.com/console/instance/list"});
  EXPECT_TRUE(log.has("[cloud] open_platform 已打开: autodl/console -> https://www.autodl.com/console/instance/list"));

  struct Case {
    Json body;
    std::string error;
  };
  // A page of blanks is trimmed to nothing and refused, as the text ending in "/" shows. It does
  // not fall back to "console" the way an absent page does.
  const std::vector<Case> refused = {
      {Json{{"platform", "xiangongyun"}, {"page", "billing"}}, "未知的平台或页面: xiangongyun/billing"},
      {Json::object(), "未知的平台或页面: /console"},
      {Json{{"platform", "xiangongyun"}, {"page", "   "}}, "未知的平台或页面: xiangongyun/"},
  };
  for (const auto& c : refused) EXPECT_EQ(call("/api/cloud/open_platform", c.body), (Json{{"error", c.error}, {"ok", false}}));
  EXPECT_EQ(opened.size(), 1u);

  // A stored address replaces the built-in one if it starts with https. The plain http one for
  // autodl is passed over and the built-in page is used.
  settings->update(Json{{"cloud_platform_url_xiangongyun_home", "https://mirror.example/xgy"},
                        {"cloud_platform_url_autodl_home", "http://plain.example/"}});
  EXPECT_EQ(call("/api/cloud/open_platform", Json{{"platform", "xiangongyun"}, {"page", "HOME"}})["url"],
            "https://mirror.example/xgy");
  EXPECT_EQ(call("/api/cloud/open_platform", Json{{"platform", "autodl"}, {"page", "home"}})["url"],
            "https://www.autodl.com/");
}

TEST_F(CloudRoutesHttp, TestConnectionWithoutAnAddressTriesNothing) {
  serve();
  // The answer has its full shape even on failure, with null for the GPU and an empty model list,
  // so the page can read the same keys either way.
  const Json expected = {{"comfyui", {{"online", false}}}, {"error", "未填写云端地址，请先填写SSH地址和端口"},
                         {"gpu", nullptr}, {"models", Json::array()}, {"models_summary", {{"ready", 0}, {"total", 0}}},
                         {"ok", false}};
  EXPECT_EQ(post("/api/cloud/test_connection", ""), expected);
  EXPECT_TRUE(log.has("[cloud] test_connection 入口: host=<空>, port=<空>, 密码来源=本地已保存/无"));
  EXPECT_TRUE(log.has("[cloud] test_connection 拦截: SSH地址或端口为空，返回向导引导提示"));
  settings->update(Json{{"cloud_ssh_host", "gpu.example"}, {"cloud_ssh_port", 22}});
  // A host and port are stored by now, yet the values in the request win even when they are
  // unusable: "0" and blanks do not fall back to the saved address.
  EXPECT_EQ(call("/api/cloud/test_connection", Json{{"ssh_port", "0"}}), expected);
  EXPECT_EQ(call("/api/cloud/test_connection", Json{{"ssh_host", "   "}}), expected);
  EXPECT_EQ(tunnel->state(), "idle");

  // a port that is no number is refused naming the field, before any connection
  const Json bad = call("/api/cloud/test_connection", Json{{"ssh_port", "twenty-two"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["field"], "ssh_port");
  EXPECT_EQ(bad["error"], "SSH端口必须是整数");
  EXPECT_EQ(tunnel->state(), "idle");
}

// An address the SSH client could not take as a host is refused in Chinese before a
// connection is tried, never with the client's English.
TEST_F(CloudRoutesHttp, TestConnectionRefusesAnAddressThatNamesNoHost) {
  serve();
  // The port is valid and saved, so the host name is the one thing that can be wrong in each case
  // below.
  settings->update(Json{{"cloud_ssh_port", 22}});
  // Among these are empty labels ("a..b", ".example"), an underscore, a port glued to the host,
  // brackets around an IPv4 address, and labels that begin or end with a hyphen.
  for (const std::string host : {"[]", "-", "a..b", ".example", "my_host.example", "gpu.example:22", "[1.2.3.4]",
                                 "[", "-gpu.example", "gpu-.example"}) {
    const Json r = call("/api/cloud/test_connection", Json{{"ssh_host", host}});
    EXPECT_EQ(r["ok"], false) << host;
    EXPECT_EQ(r["error"], "请填写云端主机地址：「" + host + "」不是有效的主机名或 IP 地址") << host << ": " << r.dump();
    EXPECT_EQ(r["gpu"], nullptr) << host;
    EXPECT_EQ(tunnel->state(), "idle") << host;
  }
}

TEST_F(CloudRoutesHttp, TestConnectionReportsTheCloudMachine) {
  cloud_machine();
  serve(engine->port());
  fake::Device gpu;
  gpu.name = "NVIDIA GeForce RTX 4090";
  gpu.vram_total = 25757220864;  // 24564 MiB
  // Exactly half of the total, so 12282 of 24564 MB are free and 50.0 percent is used.
  gpu.vram_free = 12878610432;
  engine->set_devices({gpu});
  engine->set_model_files("diffusion_models", {"minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                                               "minimax_h3_ref2va_int8_convrot.safetensors"});
  // Only the port is saved and the host comes from the request, which shows that each value falls
  // back to the settings on its own.
  settings->update(Json{{"cloud_ssh_port", server->port()}});

  // The host is sent with spaces and logged without them. The password has outer spaces of its
  // own, the same ones the server was given.
  const Json r = call("/api/cloud/test_connection", Json{{"ssh_host", " 127.0.0.1 "}, {"password", kPassword}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["gpu"], (Json{{"name", gpu.name}, {"vram_free_mb", 12282}, {"vram_total_mb", 24564}, {"vram_used_pct", 50.0}}));
  EXPECT_EQ(r["comfyui"]["online"], true);
  EXPECT_GE(r["comfyui"]["latency_ms"].get<int64_t>(), 0);
  EXPECT_EQ(r["tunnel"]["state"], "connected");
  EXPECT_EQ(r["tunnel"]["local_port"], tunnel->local_port());
  EXPECT_EQ(r["tunnel"]["host_key_fingerprint"], tunnel->host_key_fingerprint());
  ASSERT_EQ(r["models"].size(), 6u);
  EXPECT_EQ(by_tier(r["models"], "fl2v")["runnable"], true);
  EXPECT_EQ(by_tier(r["models"], "hifi")["note"], "需24G以上显存实例，当前23G跑不动，建议换更大显存实例");
  // The two model files set above complete two of the six tiers; the log line checked below names
  // the other four.
  EXPECT_EQ(r["models_summary"], (Json{{"ready", 2}, {"total", 6}}));
  EXPECT_TRUE(log.has("[cloud] test_connection 入口: host=127.0.0.1, port=" + std::to_string(server->port()) +
                      ", 密码来源=请求传入"));
  // The text stops before the latency value, which differs from run to run.
  EXPECT_TRUE(log.has("[cloud] test_connection 成功: GPU=NVIDIA GeForce RTX 4090, 显存=24564MB, 延迟="));
  EXPECT_TRUE(log.has("缺失清单=['标准档视频(INT8)', '50系极速档(NVFP4)', '满血版(BF16)', '三视图生图(Krea2)']"));
  // nothing stored, no watchdog, the tunnel stays up
  EXPECT_TRUE(settings->get("engine_mode").is_null());
  EXPECT_TRUE(settings->get("cloud_ssh_host").is_null());
  EXPECT_TRUE(tunnel->is_connected());
  EXPECT_FALSE(has(log.text(), kPassword));
  EXPECT_FALSE(has(last_body, kPassword));

  // the stored password when the body has none; no devices: 0.0
  save_machine();
  engine->set_devices({});
  // An empty password in the request counts as none given, so the stored one is used, and the log
  // names that source.
  const Json stored = call("/api/cloud/test_connection", Json{{"password", ""}});
  ASSERT_EQ(stored["ok"], true) << stored.dump();
  EXPECT_EQ(stored["gpu"]["vram_used_pct"], 0.0);
  EXPECT_TRUE(log.has("密码来源=本地已保存/无"));
}

TEST_F(CloudRoutesHttp, TestConnectionFailureAnswers) {
  cloud_machine();
  serve(engine->port());
  save_machine();
  // The right password is stored, but the wrong one in the request takes precedence and the login
  // fails.
  const Json wrong = call("/api/cloud/test_connection", Json{{"password", "not it"}});
  EXPECT_EQ(wrong["error"], "SSH认证失败。排查：登录密码是否复制错（注意前后空格），去云平台重置密码后重试");
  EXPECT_EQ(wrong["gpu"], nullptr);
  EXPECT_TRUE(log.has("[cloud] test_connection 隧道连接失败: Authentication"));

  fake::HttpFault busy;
  busy.path = "/system_stats";
  busy.status = 500;
  busy.body = "out of memory";
  engine->add_http_fault(busy);
  const Json status500 = post("/api/cloud/test_connection", "{}");
  EXPECT_EQ(status500["error"], "云端ComfyUI状态异常(HTTP 500)。排查：实例显存可能被占满，关机后重新开机即可恢复");
  EXPECT_TRUE(log.has("[cloud] test_connection ComfyUI状态异常: HTTP 500, body前200字=out of memory"));
  // An engine that answers with an error does not bring the tunnel down; the SSH side is fine and
  // can be used for the next try.
  EXPECT_TRUE(tunnel->is_connected());

  fake::HttpFault no_catalogue;
  no_catalogue.path = "/object_info";
  no_catalogue.status = 200;
  no_catalogue.body = "<html>";
  engine->add_http_fault(no_catalogue);
  // The error 500 was used up by the previous request, so the state check passes this time and the
  // unreadable catalogue is the one thing wrong. It costs the model list, not the connection
  // result.
  const Json without_models = post("/api/cloud/test_connection", "{}");
  EXPECT_EQ(without_models["ok"], true);
  EXPECT_EQ(without_models["models"], Json::array());
  EXPECT_EQ(without_models["models_summary"], (Json{{"ready", 0}, {"total", 0}}));
  EXPECT_EQ(log.with("[cloud] 模型清单获取失败(不影响连接判定): ").size(), 1u);
}

TEST_F(CloudRoutesHttp, TestConnectionWhileTheCloudComfyUIIsNotUp) {
  cloud_machine();
  // The tunnel leads to the port without a listener. Login and forwarding are in order and the
  // engine alone is silent, which is how a machine that is still starting looks.
  serve(dead_port);
  save_machine();
  const Json r = post("/api/cloud/test_connection", "{}");
  EXPECT_EQ(r["error"],
            "已连上云服务器，但云端ComfyUI未响应。排查：实例刚开机需等1-2分钟自动启动；若持续2分钟无响应，在云平台重启实例");
  EXPECT_TRUE(log.has("[cloud] test_connection ComfyUI探测失败（隧道通但8188无响应）: "));
  EXPECT_TRUE(tunnel->is_connected());
}

TEST_F(CloudRoutesHttp, TestConnectionRefusesAChangedHostKeyUntilTrusted) {
  cloud_machine();
  serve(engine->port());
  save_machine();
  // The first successful connection records the server's key; without it there would be nothing
  // for the new key to differ from.
  ASSERT_EQ(post("/api/cloud/test_connection", "{}")["ok"], true);
  server->stop();
  ASSERT_TRUE(server->new_host_key());
  ASSERT_TRUE(server->start());
  const int logins = server->logins();
  const Json refused = post("/api/cloud/test_connection", "{}");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("主机密钥与首次连接时记录的不一致，已拒绝连接", 0), 0u) << refused.dump();
  // The login count has not moved, so the connection was refused on the key alone, before any
  // login took place.
  EXPECT_EQ(server->logins(), logins);
  // Trusting a new key takes the JSON value true. The text "yes" is not enough, unlike
  // auto_connect, where any non-empty text counts as true.
  EXPECT_EQ(call("/api/cloud/test_connection", Json{{"trust_new_host_key", "yes"}})["ok"], false);
  EXPECT_EQ(call("/api/cloud/test_connection", Json{{"trust_new_host_key", true}})["ok"], true);
  // Once the new key has been accepted, a plain request works again without the flag.
  EXPECT_EQ(post("/api/cloud/test_connection", "{}")["ok"], true);
}

}  // namespace
