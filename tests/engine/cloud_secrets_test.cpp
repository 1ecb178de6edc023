// The stored cloud password: Fernet tokens against the published vector, damaged tokens and
// wrong keys, the stored forms, the machine key's hardware address, and the legacy forms
// stored again as Fernet.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/errors.h"
#include "core/settings.h"
#include "engine/cloud_secrets.h"
#include "engine/cloud_tunnel.h"
#include "log_capture.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
namespace sfs = std::filesystem;

namespace {

// The published Fernet test vector (generate.json of the format's repository).
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// Its body is 73 bytes: 1 of version, 8 of time, 16 of IV, 16 of ciphertext (5 bytes padded to one
// block) and 32 of signature, which gives 100 base64 characters.
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00

// The vector's IV is the bytes 0 to 15. With the IV and the time both fixed, encryption has one
// possible output, so it can be compared with the token character by character.
std::array<unsigned char, 16> vector_iv() {
  std::array<unsigned char, 16> iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(i);
  return iv;
}

// The token with one character of its body changed (still valid base64).
std::string tampered(std::string token, size_t at) {
  // An 'A' becomes 'B' and anything else 'A', so the character differs whatever it was. `at` must
  // lie inside the token.
  token[at] = token[at] == 'A' ? 'B' : 'A';
  return token;
}

TEST(Fernet, PublishedVectorEncryptsAndDecrypts) {
  EXPECT_EQ(fernet_encrypt(kVectorKey, "hello", kVectorTime, vector_iv()), kVectorToken);
  EXPECT_EQ(fernet_decrypt(kVectorKey, kVectorToken), "hello");
}

TEST(Fernet, DamagedTokensAndWrongKeysAreRefused) {
  const std::string token = kVectorToken;
  // A well-formed key, so the refusal comes from the signature and not from the key's length.
  const std::string other_key = machine_key("host", 1, CLOUD_KEY_SUFFIX_DEFAULT);
  EXPECT_THROW(fernet_decrypt(other_key, token), ValueError);
  // Offset 0 falls in the version byte, 12 and 30 in the IV, 60 and 94 in the signature. The last
  // one stays clear of the "==" and of the character before it, whose low bits carry no data.
  for (size_t at : {size_t(0), size_t(12), size_t(30), size_t(60), token.size() - 6})
    EXPECT_THROW(fernet_decrypt(kVectorKey, tampered(token, at)), ValueError) << "changed at " << at;
  // Eight characters fewer leaves 92, still a multiple of four: the base64 is whole and the
  // content is short.
  EXPECT_THROW(fernet_decrypt(kVectorKey, token.substr(0, token.size() - 8)), ValueError);
  EXPECT_THROW(fernet_decrypt(kVectorKey, ""), ValueError);
  EXPECT_THROW(fernet_decrypt(kVectorKey, "not a token at all"), ValueError);
  EXPECT_THROW(fernet_encrypt("too-short", "x"), ValueError);
}

// Two calls within one second carry the same timestamp, so the tokens can differ only through a
// fresh IV.
TEST(Fernet, FreshTokensDifferAndReadBack) {
  const std::string key = machine_key();
  const std::string a = fernet_encrypt(key, "同一个密码");
  const std::string b = fernet_encrypt(key, "同一个密码");
  EXPECT_NE(a, b);
  EXPECT_EQ(fernet_decrypt(key, a), "同一个密码");
  EXPECT_EQ(fernet_decrypt(key, b), "同一个密码");
  // an old token stays readable: no age limit
  EXPECT_EQ(fernet_decrypt(kVectorKey, fernet_encrypt(kVectorKey, "old", 1, vector_iv())), "old");
}

TEST(StoredPassword, ShortPasswordGivesA107CharacterValue) {
  const std::string stored = encrypt_password("abc123");
  EXPECT_EQ(stored.rfind("fernet:", 0), 0u);
  // 7 for the prefix and 100 for the token, as six bytes pad to a single 16-byte block.
  EXPECT_EQ(stored.size(), 107u);
  EXPECT_EQ(decrypt_password(stored), "abc123");
  EXPECT_EQ(decrypt_password(encrypt_password("")), "");
}

TEST(StoredPassword, EachFormReadsBack) {
  struct Case {
    Json stored;
    std::string plain;
  };
  // A value without a known prefix is taken as the password itself, and spaces at its ends are
  // kept.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {"", ""},
      {"b64:" + std::string("cGEkJHcw"), "pa$$w0"},
      {"b64:5a+G56CB", "密码"},
      {"typed by hand", "typed by hand"},
      {encrypt_password(" spaced "), " spaced "},
  };
  for (const auto& c : cases) EXPECT_EQ(decrypt_password(c.stored), c.plain) << c.stored.dump();
  // Three characters are no complete base64 group. A bad b64 value throws, unlike a Fernet token
  // under the wrong key, which reads as empty.
  EXPECT_THROW(decrypt_password("b64:abc"), ValueError);
  EXPECT_THROW(decrypt_password("b64:/w=="), ValueError);  // the byte 0xff is no UTF-8
}

TEST(StoredPassword, ValueOfAnotherMachineReadsEmptyWithOneWarning) {
  testing_support::LogCapture log;
  const std::string elsewhere = "fernet:" + fernet_encrypt(machine_key("other-pc", 42, CLOUD_KEY_SUFFIX_DEFAULT), "pw");
  EXPECT_EQ(decrypt_password(elsewhere), "");
  // Counted before the second mismatch below, which could add a warning of its own.
  EXPECT_EQ(log.with("密码解密失败: ").size(), 1u);
  // The suffix goes into the key: on the same machine, the value reads back only with the suffix
  // it was stored under.
  const std::string other_suffix = encrypt_password("pw", "|another-suffix-18");
  EXPECT_EQ(decrypt_password(other_suffix, "|another-suffix-18"), "pw");
  EXPECT_EQ(decrypt_password(other_suffix), "");
  EXPECT_FALSE(testing_support::has(log.text(), "pw\n"));
}

TEST(MachineKey, HardwareAddressOfTheLowestNamedDevice) {
  testing_support::TempFolder tmp("machine_key");
  const sfs::path net = tmp.path / "net";
  // Lays out one interface as sysfs does, with a plain directory in place of the device link.
  auto iface = [&](const std::string& name, const std::string& address, bool device) {
    sfs::create_directories(net / name);
    testing_support::spit(net / name / "address", address + "\n");
    if (device) sfs::create_directories(net / name / "device");
  };
  iface("lo", "00:00:00:00:00:00", false);
  iface("veth9", "aa:bb:cc:00:00:01", false);  // virtual: no device link
  iface("eth0", "00:00:00:00:00:00", true);     // a device without an address
  iface("eth1", "52:54:00:12:34:56", true);
  iface("wlan0", "02:00:00:00:00:07", true);
  const sfs::path id = tmp.path / "machine-id";
  testing_support::spit(id, "0123456789abcdef0123456789abcdef\n");
  // eth0 is passed over for its zero address, and eth1 sorts before wlan0.
  EXPECT_EQ(hardware_address(net, id), 0x525400123456ull);

  sfs::remove_all(net / "eth1");
  sfs::remove_all(net / "wlan0");
  // No usable device is left, so the first 12 hex digits (48 bits) of the machine id stand in.
  EXPECT_EQ(hardware_address(net, id), 0x0123456789abull);
  EXPECT_EQ(hardware_address(tmp.path / "none", tmp.path / "none-id"), 0u);
}

TEST(MachineKey, FormAndInputs) {
  const std::string k = machine_key("pc", 0x525400123456ull, CLOUD_KEY_SUFFIX_DEFAULT);
  // 32 bytes in URL-safe base64: 43 characters and one '='.
  EXPECT_EQ(k.size(), 44u);
  EXPECT_EQ(k.back(), '=');
  EXPECT_EQ(k.find_first_of("+/"), std::string::npos);
  // The same inputs must give the same key, or a stored password would be lost at the next start.
  // The lines below change one input at a time.
  EXPECT_EQ(machine_key("pc", 0x525400123456ull, CLOUD_KEY_SUFFIX_DEFAULT), k);
  EXPECT_NE(machine_key("pc2", 0x525400123456ull, CLOUD_KEY_SUFFIX_DEFAULT), k);
  EXPECT_NE(machine_key("pc", 0x525400123457ull, CLOUD_KEY_SUFFIX_DEFAULT), k);
  EXPECT_NE(machine_key("pc", 0x525400123456ull, "|another-suffix-18"), k);
  EXPECT_EQ(machine_key(), machine_key());
}

class CloudSettings : public ::testing::Test {
 protected:
  // Declared before `settings`, whose initializer uses its path.
  testing_support::TempFolder tmp{"cloud_settings"};
  Settings settings{tmp.path / "settings.json"};
};

TEST_F(CloudSettings, LegacyFormsAreStoredAgainAsFernet) {
  for (const std::string legacy : {"b64:cGEkJHcw", "pa$$w0"}) {
    settings.update(Json{{"cloud_password_enc", legacy}});
    EXPECT_EQ(stored_password(settings), "pa$$w0");
    const std::string now = settings.get("cloud_password_enc").get<std::string>();
    EXPECT_EQ(now.rfind("fernet:", 0), 0u) << legacy;
    // A fresh encryption would give another token, so an unchanged string proves that this read
    // stored nothing.
    EXPECT_EQ(stored_password(settings), "pa$$w0");
    EXPECT_EQ(settings.get("cloud_password_enc").get<std::string>(), now);  // not rewritten again
  }
}

TEST_F(CloudSettings, KeySuffixIsASetting) {
  EXPECT_EQ(key_suffix_setting(settings), std::string(CLOUD_KEY_SUFFIX_DEFAULT));
  settings.update(Json{{"cloud_key_suffix", "|another-suffix-18"},
                       {"cloud_password_enc", encrypt_password("pw", "|another-suffix-18")}});
  EXPECT_EQ(key_suffix_setting(settings), "|another-suffix-18");
  EXPECT_EQ(stored_password(settings), "pw");
}

TEST_F(CloudSettings, ConnectFromSettingsWithoutAnAddressTriesNothing) {
  CloudTunnelOptions o;
  o.host_key_file = tmp.path / "pins.json";
  o.local_port = testing_support::free_port();
  CloudTunnel tunnel(o);
  EXPECT_EQ(connect_from_settings(settings, tunnel), std::make_pair(false, std::string("未配置云端地址")));
  // A host with port 0 still counts as no address.
  settings.update(Json{{"cloud_ssh_host", "gpu.example"}, {"cloud_ssh_port", 0}});
  EXPECT_EQ(connect_from_settings(settings, tunnel).second, "未配置云端地址");
  EXPECT_EQ(tunnel.state(), "idle");

  settings.update(Json{{"cloud_ssh_port", "twenty-two"}});
  const auto [ok, msg] = connect_from_settings(settings, tunnel);
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.rfind("读取配置失败: ", 0), 0u) << msg;
  EXPECT_EQ(tunnel.state(), "idle");

  // The host and port are now usable; the malformed password alone stops the connection, and its
  // ValueError comes back as a message.
  settings.update(Json{{"cloud_ssh_port", 22}, {"cloud_password_enc", "b64:abc"}});
  EXPECT_EQ(connect_from_settings(settings, tunnel).second.rfind("读取配置失败: ", 0), 0u);
}

}  // namespace
