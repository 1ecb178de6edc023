/*
 * Keeps the cloud password as a Fernet token under a key derived from this machine, and opens the
 * cloud tunnel with it. connect_from_settings reads host and port, then gets the password from
 * stored_password, which decrypts it and rewrites older storage forms as tokens. Encryption and
 * decryption both derive the key anew through machine_key, so a token opens only while host name,
 * hardware number and suffix stay as they were when it was written.
 */
#include "engine/cloud_secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "engine/cloud_tunnel.h"

namespace orvane::engine {

namespace {

constexpr unsigned char kFernetVersion = 0x80;
// The ciphertext starts at byte 25, and the tag takes the last 32 bytes of the token.
constexpr size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr size_t kTag = 32;

const Logger& tunnel_logger() { return get_logger("cloud_tunnel"); }

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters, and a remainder is padded with '='. The single byte "M"
// (0x4D) gives the indexes 19 and 16, so "TQ==".
std::string b64encode(std::string_view data, const char* alphabet) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                       uint32_t(uint8_t(data[i + 2]));
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int b64value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Python's non-validating base64 decoding: characters outside the alphabet are skipped, and
// complete padding ends the data.
std::string b64decode_with(std::string_view text, bool url) {
  std::string out;
  uint32_t acc = 0;
  int quad = 0;
  int pads = 0;
  size_t data_chars = 0;
  bool done = false;
  for (char c : text) {
    if (done) break;
    if (c == '=') {
      // Padding counts only once the current group has two or more characters; an earlier '=' is
      // skipped. In "TQ==" quad is 2, so the second '=' reaches 4 and ends the data.
      if (quad >= 2 && quad + ++pads >= 4) done = true;
      continue;
    }
    const int v = b64value(c, url);
    if (v < 0) continue;
    // Padding must not be interrupted by a data character, so the count starts again.
    pads = 0;
    ++data_chars;
    acc = (acc << 6) | uint32_t(v);
    if (++quad == 4) {
      out += char((acc >> 16) & 0xff);
      out += char((acc >> 8) & 0xff);
      out += char(acc & 0xff);
      acc = 0;
      quad = 0;
    }
  }
  if (done) {
    // Two characters carry 12 bits, of which the low 4 are filler: "TQ" accumulates 0x4D0 and
    // yields 0x4D. Three characters carry 18 bits, giving two bytes and 2 bits of filler.
    if (quad == 2) out += char((acc >> 4) & 0xff);
    if (quad == 3) {
      out += char((acc >> 10) & 0xff);
      out += char((acc >> 2) & 0xff);
    }
    return out;
  }
  if (quad == 1)
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                     ") cannot be 1 more than a multiple of 4");
  if (quad != 0) throw ValueError("Incorrect padding");
  return out;
}

struct Keys {
  std::string signing;     // 16 bytes
  std::string encryption;  // 16 bytes
};

// The first half signs and the second half encrypts. Text that does not decode is treated as
// empty, so it raises the same error as a key of the wrong length.
Keys split_key(std::string_view key) {
  std::string raw;
  try {
    raw = b64decode_with(key, true);
  } catch (const ValueError&) {
    raw.clear();
  }
  if (raw.size() != 32) throw ValueError("Fernet key must be 32 url-safe base64-encoded bytes.");
  return {raw.substr(0, 16), raw.substr(16)};
}

std::string hmac_sha256(const std::string& key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    throw RuntimeError("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

// Owns the OpenSSL context, so it is freed on the throwing paths of aes_cbc too.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string aes_cbc(bool encrypt, const std::string& key, const unsigned char* iv, std::string_view in) {
  CipherCtx c;
  if (!c.ctx) throw RuntimeError("cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, k, iv, encrypt ? 1 : 0) != 1)
    throw RuntimeError("AES-128-CBC init failed");
  // Padding adds 1 to 16 bytes when encrypting, so 16 bytes of input need 32 of output. The real
  // length is set after the final call.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // When decrypting, the final call fails on bad padding, which is reported with the same error as
  // any other bad token.
  if (EVP_CipherUpdate(c.ctx, o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.ctx, o + n1, &n2) != 1)
    throw ValueError("InvalidToken");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::string read_trimmed(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s;
  // Reads up to the first zero byte or the end of the file. A file that cannot be opened gives an
  // empty string.
  std::getline(in, s, '\0');
  return utf8::strip(s);
}

// "aa:bb:cc:dd:ee:ff" -> the 48-bit number; nothing when it is no address or all zero.
std::optional<uint64_t> parse_mac(const std::string& text) {
  uint64_t v = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ':') continue;
    int d = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c))
                                                                 ? c - '0'
                                                                 : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                                                          : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | uint64_t(d);
    ++digits;
  }
  // Colons are skipped wherever they stand, so the test is for exactly 12 hex digits. The all-zero
  // address, as the loopback interface has, does not identify a machine.
  if (digits != 12 || v == 0) return std::nullopt;
  return v;
}

std::string this_hostname() {
  char buf[256] = {0};
  // The last byte is held back so that buf stays zero-terminated even when the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string b64decode(std::string_view text) { return b64decode_with(text, false); }

std::string fernet_encrypt(std::string_view key, std::string_view plain, uint64_t timestamp,
                           const std::array<unsigned char, 16>& iv) {
  const Keys k = split_key(key);
  std::string body;
  body += char(kFernetVersion);
  // The timestamp is written high byte first, as the Fernet layout requires.
  for (int shift = 56; shift >= 0; shift -= 8) body += char((timestamp >> shift) & 0xff);
  body.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  body += aes_cbc(true, k.encryption, iv.data(), plain);
  // The tag covers everything before it, version through ciphertext, so it has to be computed
  // last.
  body += hmac_sha256(k.signing, body);
  return b64encode(body, kUrl);
}

// A fresh random IV makes two encryptions of one password differ. Without random bytes it throws
// instead of going on with the zeroed array.
std::string fernet_encrypt(std::string_view key, std::string_view plain) {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw RuntimeError("no random bytes for the IV");
  return fernet_encrypt(key, plain, static_cast<uint64_t>(io_clock().now()), iv);
}

std::string fernet_decrypt(std::string_view key, std::string_view token) {
  const Keys k = split_key(key);
  std::string raw;
  try {
    raw = b64decode_with(token, true);
  } catch (const ValueError&) {
    throw ValueError("InvalidToken");
  }
  // The shortest token is 25 + 16 + 32 = 73 bytes, since padding gives even an empty password one
  // cipher block. The ciphertext must also be whole blocks of 16.
  if (raw.size() < kHeader + 16 + kTag || (raw.size() - kHeader - kTag) % 16 != 0 ||
      static_cast<unsigned char>(raw[0]) != kFernetVersion)
    throw ValueError("InvalidToken");
  const std::string_view signed_part(raw.data(), raw.size() - kTag);
  const std::string tag = hmac_sha256(k.signing, signed_part);
  // The tag is checked before anything is decrypted, with a comparison whose time does not depend
  // on where the bytes differ. The timestamp is signed but not compared with the clock, so a token
  // does not expire.
  if (CRYPTO_memcmp(tag.data(), raw.data() + raw.size() - kTag, kTag) != 0) throw ValueError("InvalidToken");
  const auto* iv = reinterpret_cast<const unsigned char*>(raw.data() + 9);
  return aes_cbc(false, k.encryption, iv, std::string_view(raw).substr(kHeader, raw.size() - kHeader - kTag));
}

uint64_t hardware_address(const std::filesystem::path& net_dir, const std::filesystem::path& machine_id_file) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(net_dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified. Sorting makes the same interface win on each run, and with it
  // the same key.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const auto dir = net_dir / name;
    // Interfaces without a "device" entry, such as loopback, are not backed by hardware and are
    // passed over.
    if (!std::filesystem::exists(dir / "device", ec)) continue;
    if (auto mac = parse_mac(read_trimmed(dir / "address"))) return *mac;
  }
  // With no usable interface, the first 12 hex digits of the machine id serve as the number: an id
  // starting "0123456789ab" gives 0x0123456789ab. Fewer than 12 leading hex digits give 0.
  const std::string id = read_trimmed(machine_id_file);
  uint64_t v = 0;
  int digits = 0;
  for (char c : id) {
    if (digits == 12) break;
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    v = (v << 4) | uint64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    ++digits;
  }
  return digits == 12 ? v : 0;
}

// Hashes the host name, '|', the decimal number and the suffix: "pc", 5 and "x" make "pc|5x". The
// 32-byte digest becomes 44 characters, the form split_key expects. Changing this text in any way
// makes the tokens already stored unreadable.
std::string machine_key(std::string_view hostname, uint64_t hw_address, std::string_view suffix) {
  std::string text(hostname);
  text += "|";
  text += std::to_string(hw_address);
  text += suffix;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return b64encode(std::string_view(reinterpret_cast<char*>(md), sizeof md), kUrl);
}

std::string machine_key(std::string_view suffix) { return machine_key(this_hostname(), hardware_address(), suffix); }

std::string encrypt_password(std::string_view plain, std::string_view suffix) {
  return "fernet:" + fernet_encrypt(machine_key(suffix), plain);
}

// Accepts three stored forms: "fernet:" tokens, "b64:" text, and anything else as the plain
// password itself. A token that fails to decrypt is logged and gives an empty password, while bad
// "b64:" data throws to the caller.
std::string decrypt_password(const Json& stored, std::string_view suffix) {
  if (stored.is_null()) return "";
  if (!stored.is_string()) throw TypeError("stored password must be text, not " + std::string(stored.type_name()));
  const std::string& s = stored.get_ref<const std::string&>();
  if (s.empty()) return "";
  if (s.rfind("fernet:", 0) == 0) {
    try {
      std::string plain = fernet_decrypt(machine_key(suffix), std::string_view(s).substr(7));
      if (!utf8::valid(plain)) throw UnicodeDecodeError("'utf-8' codec can't decode the password bytes");
      return plain;
    } catch (const std::exception& e) {
      tunnel_logger().warning(std::string("密码解密失败: ") + e.what());
      return "";
    }
  }
  if (s.rfind("b64:", 0) == 0) {
    std::string plain = b64decode(std::string_view(s).substr(4));
    if (!utf8::valid(plain)) throw UnicodeDecodeError("'utf-8' codec can't decode the password bytes");
    return plain;
  }
  return s;
}

// Covers both the "b64:" form and bare text; an empty or non-text value has nothing to convert.
bool is_legacy_password_form(const Json& stored) {
  return stored.is_string() && !stored.get_ref<const std::string&>().empty() &&
         stored.get_ref<const std::string&>().rfind("fernet:", 0) != 0;
}

// A missing, empty or non-text setting falls back to the default, so encryption and decryption
// agree on the suffix.
std::string key_suffix_setting(Settings& settings) {
  const Json v = settings.get("cloud_key_suffix");
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::string(CLOUD_KEY_SUFFIX_DEFAULT);
}

std::string stored_password(Settings& settings) {
  const Json stored = settings.get("cloud_password_enc");
  const std::string suffix = key_suffix_setting(settings);
  std::string plain = decrypt_password(stored, suffix);
  if (is_legacy_password_form(stored)) {
    // A failed rewrite is only logged, because the password is already known and the connection
    // can go ahead. After a successful one the value starts with "fernet:" and this branch is no
    // longer taken.
    try {
      settings.update(Json{{"cloud_password_enc", encrypt_password(plain, suffix)}});
      tunnel_logger().info("[tunnel] 已将旧格式的云端密码重新加密保存");
    } catch (const std::exception& e) {
      tunnel_logger().warning(std::string("[tunnel] 旧格式密码重新加密保存失败: ") + e.what());
    }
  }
  return plain;
}

// Exceptions derived from std::exception end up as {false, message}, whether they come from the
// settings, the password or the tunnel.
std::pair<bool, std::string> connect_from_settings(Settings& settings, CloudTunnel& tunnel) {
  try {
    const Json h = settings.get("cloud_ssh_host");
    const std::string host = h.is_null() ? std::string() : py::str(h);
    const Json p = settings.get("cloud_ssh_port");
    // A null or empty port becomes 0 without reaching the conversion, and 0 counts as not
    // configured.
    const int64_t port = truthy(p) ? py::to_int(p) : 0;
    if (host.empty() || port == 0) return {false, "未配置云端地址"};
    const std::string password = stored_password(settings);
    // A loop of an earlier connection would reconnect with its own password over this one.
    tunnel.end_watchdog();
    auto result = tunnel.connect(host, port, password);
    // The watchdog starts only after a successful connection and gets the password that worked.
    if (result.first) tunnel.start_watchdog(password);
    return result;
  } catch (const std::exception& e) {
    return {false, std::string("读取配置失败: ") + e.what()};
  }
}

}  // namespace orvane::engine
