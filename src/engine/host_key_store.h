// Pinned SSH host keys: one entry per "[host]:port" with the key's type, its public key
// (base64) and its SHA-256 fingerprint, in a JSON file read afresh at every look-up and
// rewritten atomically under the store's lock. A file that cannot be parsed counts as empty
// and is kept aside (renamed with a time stamp) before the next write.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace orvane::engine {

struct HostKey {
  std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  std::string key;          // base64 of the public key blob
  std::string fingerprint;  // "SHA256:..."
  bool operator==(const HostKey& o) const { return type == o.type && key == o.key; }
};

class HostKeyStore {
 public:
  explicit HostKeyStore(std::filesystem::path file);
  HostKeyStore(const HostKeyStore&) = delete;
  HostKeyStore& operator=(const HostKeyStore&) = delete;

  // "[host]:port", the host text unchanged.
  static std::string entry_name(const std::string& host, int port);
  std::optional<HostKey> find(const std::string& host, int port);
  // Records (or replaces) the entry; throws OSError when the file cannot be written.
  void pin(const std::string& host, int port, const HostKey& key);
  const std::filesystem::path& file() const { return file_; }

 private:
  Json read_locked(bool* damaged);
  std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace orvane::engine
