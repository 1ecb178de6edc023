/*
 * Looks up and records host keys in a JSON object file, with no copy kept in memory between calls.
 * Both operations take the mutex for their whole read or read-modify-write, so threads sharing one
 * store cannot lose each other's entries.
 */
#include "engine/host_key_store.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"

namespace orvane::engine {

HostKeyStore::HostKeyStore(std::filesystem::path file) : file_(std::move(file)) {}

std::string HostKeyStore::entry_name(const std::string& host, int port) {
  return "[" + host + "]:" + std::to_string(port);
}

// The caller must already hold mutex_. A missing file is simply empty; one that exists but fails
// to parse, or is not an object, also sets the damaged flag.
Json HostKeyStore::read_locked(bool* damaged) {
  *damaged = false;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return Json::object();
  try {
    Json j = read_json_file(file_);
    if (j.is_object()) return j;
  } catch (const FileNotFoundError&) {
    return Json::object();
  } catch (const std::exception&) {
  }
  *damaged = true;
  return Json::object();
}

std::optional<HostKey> HostKeyStore::find(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool damaged = false;
  const Json all = read_locked(&damaged);
  const Json& e = jget(all, entry_name(host, port));
  if (!e.is_object()) return std::nullopt;
  HostKey k{jstr(e, "type"), jstr(e, "key"), jstr(e, "fingerprint")};
  // Type and key are both required for a match, while an empty fingerprint is accepted.
  if (k.type.empty() || k.key.empty()) return std::nullopt;
  return k;
}

void HostKeyStore::pin(const std::string& host, int port, const HostKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool damaged = false;
  Json all = read_locked(&damaged);
  if (damaged) {
    std::filesystem::path aside = file_;
    aside += ".damaged-" + local_time("%Y%m%d-%H%M%S");
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    // Stops before the write below, which would otherwise overwrite the unreadable file with just
    // the new entry.
    if (ec) throw OSError("无法保留损坏的主机密钥文件: " + ec.message());
    log_line("[tunnel] 主机密钥文件无法读取，已另存为 " + path_str(aside));
  }
  all[entry_name(host, port)] = Json{{"type", key.type}, {"key", key.key}, {"fingerprint", key.fingerprint}};
  if (!file_.parent_path().empty()) std::filesystem::create_directories(file_.parent_path());
  atomic_write(file_, dump_stored(all));
}

}  // namespace orvane::engine
