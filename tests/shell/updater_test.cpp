/*
 * Runs check_update against a loopback HTTP server whose replies each test scripts and signs with
 * a throwaway RSA key. The fixture writes the public half of that key where the updater looks for
 * it, starts the server on a free port and points the settings at it. A test then fills body_,
 * status_ and delay_, calls check_update on its own thread, and judges the returned value, the
 * recorded request and the captured log text. Those script fields must be set before the call,
 * because the handler reads them on a server thread. The last tests call the pure helpers for
 * settings, canonical text, version order and forced updates without a server.
 */
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "log_capture.h"

namespace orvane::updater {
namespace {

using namespace std::chrono_literals;

EVP_PKEY* make_rsa_key() { return EVP_RSA_gen(2048); }

std::string public_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data hands back a pointer into the BIO's own buffer, so the text has to be copied
  // before BIO_free releases it.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The PKCS#1 form ("BEGIN RSA PUBLIC KEY").
std::string pkcs1_public_pem(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  // A null pointer with length 0 tells the encoder to allocate the output itself; the buffer then
  // belongs to this function and goes back through OPENSSL_free once copied.
  unsigned char* data = nullptr;
  size_t len = 0;
  OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::string b64(const std::string& raw) {
  // Base64 gives 4 characters for every 3 bytes, rounded up, and EVP_EncodeBlock adds a
  // terminating NUL that needs the extra byte. A 256-byte RSA signature gets 4 * 86 + 1 = 345
  // bytes here, and the resize to the returned 344 drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Signs with SHA-256 and the key's default RSA padding (PKCS#1 v1.5). The first EVP_DigestSign
// call, with a null output, gives just the room needed; the second writes the signature and sets
// len to its real size.
std::string sign(EVP_PKEY* key, const std::string& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return b64(sig);
}

// A loopback update service with a key pair of its own; the reply is scripted per test.
class UpdaterTest : public ::testing::Test {
 protected:
  // One key pair serves the whole suite, so a test that needs a foreign key has to make and free
  // its own.
  static void SetUpTestSuite() { key_ = make_rsa_key(); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  void SetUp() override {
    // The random suffix keeps the key and log files of separate tests or parallel runs apart.
    dir_ = fs::temp_directory_path() / ("updater_test_" + random_hex(8));
    fs::create_directories(dir_);
    atomic_write(dir_ / "update_public_key.pem", public_pem(key_));
    server_.Get("/api/latest_version", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread, so what it records about the request is written
        // under the lock. The lock is released before the delay, so a slow reply does not hold it.
        std::lock_guard<std::mutex> lock(mu_);
        last_version_param_ = req.get_param_value("version");
        last_user_agent_ = req.get_header_value("User-Agent");
        ++requests_;
      }
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding before the thread starts makes the port known here, and the wait below keeps a test
    // from asking before the server accepts connections.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    // A null debug flag leaves debug logging off; tests that look at the debug lines turn it on
    // themselves.
    s_ = settings_for(dir_, nullptr);
    s_.check_url = "http://127.0.0.1:" + std::to_string(port_) + "/api/latest_version";
    s_.download_page_url = "https://example.invalid/download";
    s_.app_version = "2.5.0";
  }
  void TearDown() override {
    // stop() makes listen_after_bind return, without which the join would block. The folder goes
    // last, when the server no longer runs.
    server_.stop();
    thread_.join();
    fs::remove_all(dir_);
  }

  // A reply signed over the given subset, with further fields added after signing.
  void reply_signed(const Json& signed_part, const Json& extra = Json::object()) {
    // The extra fields are merged in, replacing equal keys, but the signature is computed from
    // signed_part alone. A field given through extra is therefore in the reply without being
    // covered by the signature.
    Json reply = signed_part;
    for (auto it = extra.begin(); it != extra.end(); ++it) reply[it.key()] = it.value();
    reply["signature"] = sign(key_, signed_form(signed_part));
    body_ = reply.dump();
  }
  std::string output() { return capture_.text(); }

  static EVP_PKEY* key_;
  fs::path dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  UpdaterSettings s_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::mutex mu_;
  std::string last_version_param_, last_user_agent_;
  testing_support::LogCapture capture_;
  int requests_ = 0;
};
EVP_PKEY* UpdaterTest::key_ = nullptr;

const Json kFull = {{"latest_version", "2.6.0"},
                    {"release_notes", "修复问题\n新功能"},
                    {"download_url", "https://example.invalid/d/2.6.0"},
                    {"force_update", false},
                    {"min_version", "2.0.0"}};

TEST_F(UpdaterTest, ValidSignatureGivesTheUpdateInfo) {
  reply_signed(kFull);
  auto info = check_update(s_, 5);
  ASSERT_TRUE(info);
  // has_update and current_version are not in the server's reply: check_update adds them, the
  // latter from s_.app_version.
  EXPECT_EQ(info->dump(),
            Json({{"has_update", true},
                  {"current_version", "2.5.0"},
                  {"latest_version", "2.6.0"},
                  {"release_notes", "修复问题\n新功能"},
                  {"download_url", "https://example.invalid/d/2.6.0"},
                  {"force_update", false},
                  {"min_version", "2.0.0"}})
                .dump());
  EXPECT_EQ(last_version_param_, "2.5.0");
  EXPECT_EQ(last_user_agent_, "OrvaneAI/2.5.0");
}

TEST_F(UpdaterTest, KeyInThePkcs1FormVerifiesToo) {
  const std::string pem = pkcs1_public_pem(key_);
  // Makes sure the encoder really produced the other PEM form; with the usual one this test would
  // repeat the previous test.
  ASSERT_NE(pem.find("BEGIN RSA PUBLIC KEY"), std::string::npos) << pem;
  atomic_write(dir_ / "update_public_key.pem", pem);
  reply_signed(kFull);
  EXPECT_TRUE(check_update(s_, 5));
  // The same settings object is used again with a broken key file. The refusal expected now means
  // the key must be read afresh for a check and not kept from the successful one.
  atomic_write(dir_ / "update_public_key.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
  EXPECT_FALSE(check_update(s_, 5));
  EXPECT_NE(output().find("[Updater] 加载公钥失败: "), std::string::npos);
}

TEST_F(UpdaterTest, FieldsAddedAfterSigningThatAreNeverSignedStillVerify) {
  reply_signed(kFull, {{"server_time", 1700000000}, {"signature_error", nullptr}});
  EXPECT_TRUE(check_update(s_, 5));
}

TEST_F(UpdaterTest, SignatureBrokenIntoLinesVerifies) {
  Json reply = kFull;
  std::string sig = sign(key_, signed_form(kFull));
  std::string broken;
  // The 344 characters become five lines of 64 and one of 24, each ending in CRLF, the last one
  // included. The decoder has to skip those line ends.
  for (size_t i = 0; i < sig.size(); i += 64) broken += sig.substr(i, 64) + "\r\n";
  reply["signature"] = broken;
  body_ = reply.dump();
  EXPECT_TRUE(check_update(s_, 5));
}

TEST_F(UpdaterTest, BadSignatureIsRefused) {
  Json reply = kFull;
  // The signature is well formed and decodes, but belongs to a key other than the one in the file,
  // so it fails in the comparison and not in the decoding.
  EVP_PKEY* other = make_rsa_key();
  reply["signature"] = sign(other, signed_form(kFull));
  EVP_PKEY_free(other);
  body_ = reply.dump();
  EXPECT_FALSE(check_update(s_, 5));
  EXPECT_NE(output().find("[Updater] 签名验证失败，拒绝接受响应（可能被篡改）"), std::string::npos);
}

// A signature that cannot be decoded ends the verification as a failure of its own.
TEST_F(UpdaterTest, SignatureThatDoesNotDecodeIsAVerificationError) {
  const std::string good = sign(key_, signed_form(kFull));
  // 256 bytes leave one over a multiple of three, so the text ends in two padding signs. Cutting
  // them leaves 342 characters; one less gives 341, a length no Base64 text can have.
  const std::string unpadded = good.substr(0, good.find('='));
  const Json bad[] = {12345, Json::array({good}), unpadded, unpadded.substr(0, unpadded.size() - 1),
                      "签名" + good};
  for (const Json& sig : bad) {
    Json reply = kFull;
    reply["signature"] = sig;
    body_ = reply.dump();
    // Without clearing, the messages of an earlier case would satisfy the searches below for a
    // later one.
    capture_.clear();
    EXPECT_FALSE(check_update(s_, 5)) << sig.dump();
    const std::string out = output();
    EXPECT_NE(out.find("[Updater] 签名验证异常: "), std::string::npos) << sig.dump() << out;
    EXPECT_NE(out.find("[Updater] 签名验证失败，拒绝接受响应（可能被篡改）"), std::string::npos) << out;
    // A signature that cannot be decoded must not also be reported as one that was checked and
    // found wrong.
    EXPECT_EQ(out.find("签名无效"), std::string::npos) << sig.dump() << out;
  }
  // data after complete padding is not read
  Json reply = kFull;
  reply["signature"] = good + "=QUJD";
  body_ = reply.dump();
  EXPECT_TRUE(check_update(s_, 5));
}

TEST_F(UpdaterTest, TamperedSignedFieldIsRefused) {
  Json reply = kFull;
  reply["signature"] = sign(key_, signed_form(kFull));
  reply["latest_version"] = "9.9.9";
  body_ = reply.dump();
  EXPECT_FALSE(check_update(s_, 5));
}

// Signed over "core" only: the unsigned release notes and address are not believed.
TEST_F(UpdaterTest, UnsignedFieldsTakeTheirDefaults) {
  const Json core = {{"latest_version", "2.6.0"}, {"min_version", "2.0.0"}, {"force_update", true}};
  reply_signed(core, {{"release_notes", "请从这里下载"}, {"download_url", "https://evil.invalid/x.exe"}});
  auto info = check_update(s_, 5);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["download_url"], "https://example.invalid/download");
  EXPECT_EQ((*info)["release_notes"], "");
  // force_update and min_version are inside the signed part, so their values come through, unlike
  // the two fields above.
  EXPECT_EQ((*info)["force_update"], true);
  EXPECT_EQ((*info)["min_version"], "2.0.0");
}

TEST_F(UpdaterTest, AbsentDownloadUrlFallsBackEmptyOneStays) {
  Json no_url = kFull;
  // The key is removed before signing, so the signature is valid and the missing address is the
  // only difference.
  no_url.erase("download_url");
  reply_signed(no_url);
  auto info = check_update(s_, 5);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["download_url"], "https://example.invalid/download");
  Json empty_url = kFull;
  // An empty address that was signed is a value like any other: the fallback is for an absent key.
  empty_url["download_url"] = "";
  reply_signed(empty_url);
  info = check_update(s_, 5);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["download_url"], "");
}

TEST_F(UpdaterTest, VersionsThatAreNotNewerGiveNothing) {
  // Every reply is signed correctly, so the refusals come from the version comparison with 2.5.0.
  // A suffix such as -beta is ignored and 2.5 counts as 2.5.0, which makes both equal and not
  // newer.
  for (const char* v : {"2.5.0", "2.5.0-beta", "2.4.9", "2.5"}) {
    Json reply = kFull;
    reply["latest_version"] = v;
    reply_signed(reply);
    EXPECT_FALSE(check_update(s_, 5)) << v;
  }
  for (const char* v : {"2.5.0.1", "2.5.1"}) {
    Json reply = kFull;
    reply["latest_version"] = v;
    reply_signed(reply);
    EXPECT_TRUE(check_update(s_, 5)) << v;
  }
}

TEST_F(UpdaterTest, StatusOtherThan200GivesNothing) {
  reply_signed(kFull);
  // 201 is in the success range too, but the updater accepts 200 alone, even with a validly signed
  // body.
  for (int status : {404, 500, 201}) {
    status_ = status;
    EXPECT_FALSE(check_update(s_, 5)) << status;
  }
}

TEST_F(UpdaterTest, TimeOutGivesNothing) {
  reply_signed(kFull);
  delay_ = 1500ms;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(check_update(s_, 0.3));
  // The limit lies below the 1500 ms the server sleeps, so passing it shows that the call gave up
  // by itself and did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
}

// A peer that closes without answering is a connection failure, not a time-out.
TEST_F(UpdaterTest, DroppedConnectionIsNoTimeOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread dropper([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) {
      char buf[512];
      // Taking the request in first means the close reaches a client that has sent its request and
      // is waiting for the answer.
      [[maybe_unused]] ssize_t n = ::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  });
  s_.debug = true;
  s_.check_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/latest_version";
  EXPECT_FALSE(check_update(s_, 3));
  dropper.join();
  ::close(fd);
  EXPECT_EQ(output().find("[更新检测][失败] 请求超时"), std::string::npos) << output();

  // a reply that does not come in time is one
  s_ = settings_for(dir_, nullptr);
  s_.debug = true;
  s_.check_url = "http://127.0.0.1:" + std::to_string(port_) + "/api/latest_version";
  reply_signed(kFull);
  delay_ = 1500ms;
  EXPECT_FALSE(check_update(s_, 0.3));
  EXPECT_NE(output().find("[更新检测][失败] 请求超时"), std::string::npos) << output();
}

TEST_F(UpdaterTest, UnreachableServerGivesNothing) {
  server_.stop();
  thread_.join();
  // TearDown joins thread_ without asking, and joining a thread that is not joinable throws, so a
  // thread that ends at once takes its place.
  thread_ = std::thread([] {});
  EXPECT_FALSE(check_update(s_, 1));
}

TEST_F(UpdaterTest, MissingOrEmptySignatureIsRefusedWithoutVerifying) {
  Json reply = kFull;
  body_ = reply.dump();
  EXPECT_FALSE(check_update(s_, 5));
  // An empty signature is treated like a missing one.
  reply["signature"] = "";
  body_ = reply.dump();
  EXPECT_FALSE(check_update(s_, 5));
  EXPECT_NE(output().find("[Updater] 服务器响应未包含签名，拒绝接受（防伪造）"), std::string::npos);
  EXPECT_EQ(output().find("无法加载公钥"), std::string::npos);
}

TEST_F(UpdaterTest, NoKeyFileRefusesEveryReply) {
  reply_signed(kFull);
  fs::remove(dir_ / "update_public_key.pem");
  EXPECT_FALSE(check_update(s_, 5));
  const std::string out = output();
  EXPECT_NE(out.find("[Updater] 公钥文件不存在: "), std::string::npos);
  EXPECT_NE(out.find("[Updater] 无法加载公钥，跳过签名验证"), std::string::npos);
}

TEST_F(UpdaterTest, DisabledMakesNoRequest) {
  reply_signed(kFull);
  s_.enabled = false;
  EXPECT_FALSE(check_update(s_, 5));
  // The scripted reply would have given an update, so the empty result and the zero count together
  // show that the switch is looked at before the network is used.
  EXPECT_EQ(requests_, 0);
}

TEST_F(UpdaterTest, BodyThatIsNotAnObjectIsLoggedInDebugMode) {
  s_.debug = true;
  // The first body fails to parse; the second is valid JSON but an array, so it fails later, when
  // fields are asked for. The two are logged under different error names.
  for (const char* body : {"not json", "[1, 2]"}) {
    body_ = body;
    EXPECT_FALSE(check_update(s_, 5));
  }
  const std::string log = read_file(dir_ / "logs" / "update_debug.log");
  EXPECT_NE(log.find("[更新检测][失败] 异常: JSONDecodeError: "), std::string::npos);
  EXPECT_NE(log.find("[更新检测][失败] 异常: AttributeError: "), std::string::npos);
  EXPECT_NE(log.find("] [DEBUG] [更新检测] 请求 URL: http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("\r\n"), std::string::npos);
  EXPECT_NE(output().find("[DEBUG] [更新检测] 响应状态码: 200"), std::string::npos);
}

TEST(UpdaterSettingsTest, DebugFlagOnlyForOne) {
  EXPECT_TRUE(settings_for("/x", "1").debug);
  // Just the exact text "1" turns debugging on; other words that read as yes, and the empty
  // string, leave it off.
  for (const char* v : {"true", "yes", "2", "0", ""}) EXPECT_FALSE(settings_for("/x", v).debug) << v;
  EXPECT_FALSE(settings_for("/x", nullptr).debug);
  EXPECT_EQ(settings_for("/x", nullptr).debug_log_file, fs::path("/x/logs/update_debug.log"));
}

TEST(SignedFormTest, SortedKeysBlanksAndTextAsIs) {
  // The signature is made over this exact text, so a changed blank or key order would make valid
  // replies fail. Keys are sorted, with a blank after each comma and colon.
  EXPECT_EQ(signed_form({{"latest_version", "2.0.1"}, {"force_update", false}, {"min_version", "1.0.50"}}),
            R"({"force_update": false, "latest_version": "2.0.1", "min_version": "1.0.50"})");
  EXPECT_EQ(signed_form({{"n", "剧本\n/\x01"}}), "{\"n\": \"剧本\\n/\\u0001\"}");
  // Sorting also applies to nested objects, array order is kept, and numbers keep their kind: 1.0
  // stays a fraction, 2 an integer, and 1e16 is written 1e+16. Python's json.dumps writes them the
  // same way.
  EXPECT_EQ(signed_form(Json::parse(R"({"b": {"z": 1, "a": [1.0, 1e-05, 1e16, 2]}, "a": []})")),
            R"({"a": [], "b": {"a": [1.0, 1e-05, 1e+16, 2], "z": 1}})");
}

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of the result: -1 when a is older, 0 when equal, 1 when newer. Parts compare as
    // numbers, so 1.0.9 is older than 1.0.10, and missing parts count as zero. A leading v is not
    // skipped, which puts v3.0 below 2.0. The 23-digit parts exceed 64 bits and must still compare
    // equal, leaving the .1 to decide.
    int want;
  } cases[] = {{"1.0.52", "1.0.52.0", 0},  {"1.0.52.1", "1.0.52", 1},   {"1.0.9", "1.0.10", -1},
               {"", "0", 0},               {"v3.0", "2.0", -1},         {"1.0.52-beta", "1.0.52", 0},
               {"1.0.52+build.7", "1.0.52", 0}, {" 01 .2", "1.2", 0},   {"-1.0", "0", 0},
               {"99999999999999999999999.1", "99999999999999999999999", 1}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ForceUpdateTest, OnlyMinVersionCounts) {
  // The update is forced when the running version is below min_version, here 2.5.0 below 2.6.0.
  // The force_update flag has no say, and an empty or absent min_version, or no info at all,
  // forces nothing.
  EXPECT_TRUE(is_force_update_required(Json{{"min_version", "2.6.0"}}, "2.5.0"));
  EXPECT_FALSE(is_force_update_required(Json{{"min_version", ""}}, "2.5.0"));
  EXPECT_FALSE(is_force_update_required(Json{{"force_update", true}, {"min_version", "1.0.0"}}, "2.5.0"));
  EXPECT_FALSE(is_force_update_required(std::nullopt, "2.5.0"));
  EXPECT_FALSE(is_force_update_required(Json::object(), "2.5.0"));
}

}  // namespace
}  // namespace orvane::updater
