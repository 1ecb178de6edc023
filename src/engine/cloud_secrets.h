// The stored cloud password: Fernet tokens (AES-128-CBC, HMAC-SHA256) under a key made from
// this machine's identity, the legacy stored forms, and the connection from the stored cloud
// settings. Nothing here keeps state; every function may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace orvane {
class Settings;
}

namespace orvane::engine {

class CloudTunnel;

// Default of setting `cloud_key_suffix`: the fixed 18-character tail of the machine key's input.
inline constexpr std::string_view CLOUD_KEY_SUFFIX_DEFAULT = "|OrvaneAI-Cloud-v1";
static_assert(CLOUD_KEY_SUFFIX_DEFAULT.size() == 18);

// Fernet tokens (url-safe base64 text). The key is 32 bytes of url-safe base64 (signing key,
// then encryption key); ValueError when it is not.
std::string fernet_encrypt(std::string_view key, std::string_view plain);
// With the timestamp and IV given (published test vectors).
std::string fernet_encrypt(std::string_view key, std::string_view plain, uint64_t timestamp,
                           const std::array<unsigned char, 16>& iv);
// The plain bytes; ValueError "InvalidToken" for a damaged token, a wrong key or a bad tag.
// The timestamp is not checked against any age.
std::string fernet_decrypt(std::string_view key, std::string_view token);

// Standard base64 as Python's b64decode reads it (characters outside the alphabet skipped);
// ValueError for bad padding.
std::string b64decode(std::string_view text);

// The 48-bit hardware address: the lowest-named interface under net_dir with a device link
// and a non-zero address, else the first 12 hex digits of the machine-id file, else 0.
uint64_t hardware_address(const std::filesystem::path& net_dir = "/sys/class/net",
                          const std::filesystem::path& machine_id_file = "/etc/machine-id");
// url-safe base64 (44 characters) of SHA-256 over hostname + "|" + decimal address + suffix.
std::string machine_key(std::string_view hostname, uint64_t hw_address, std::string_view suffix);
// The same for this machine, derived afresh on each call.
std::string machine_key(std::string_view suffix = CLOUD_KEY_SUFFIX_DEFAULT);

// "fernet:" + token; throws when the encryption cannot be done.
std::string encrypt_password(std::string_view plain, std::string_view suffix = CLOUD_KEY_SUFFIX_DEFAULT);
// The plain password of a stored form (null or a text): "" for none or an unreadable "fernet:"
// value (one warning, never the value itself); "b64:" decoded (bad base64 or bytes that are
// not UTF-8 raise); any other text as it is.
std::string decrypt_password(const Json& stored, std::string_view suffix = CLOUD_KEY_SUFFIX_DEFAULT);
// Whether a stored form is one the system no longer writes ("b64:" or plain text).
bool is_legacy_password_form(const Json& stored);

// Setting `cloud_key_suffix`, CLOUD_KEY_SUFFIX_DEFAULT when absent or empty.
std::string key_suffix_setting(Settings& settings);
// The stored password, decrypted; a legacy form is stored again as "fernet:" (a failure to
// store it is logged and changes nothing else).
std::string stored_password(Settings& settings);

// Connects the tunnel with the stored cloud settings and starts its watchdog on success.
// (false, "未配置云端地址") without host or port; (false, "读取配置失败: " + text) on a failure
// while reading them; otherwise the tunnel's own pair.
std::pair<bool, std::string> connect_from_settings(Settings& settings, CloudTunnel& tunnel);

}  // namespace orvane::engine
