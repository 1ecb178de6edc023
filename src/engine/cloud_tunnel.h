// The SSH tunnel to the cloud GPU machine: one SSH session (password or Ed25519 key), a
// listener on 127.0.0.1 at the local port, and for every accepted connection a "direct-tcpip"
// channel to the cloud ComfyUI (127.0.0.1:8188 as the cloud machine sees it). The bytes are
// carried unparsed. The host key is pinned at the first successful connection; a changed key
// is refused before any credential is sent. A watchdog thread reconnects after a drop.
//
// Threads: connect() opens and authenticates the session on the caller's thread under the
// tunnel's lock, then hands it to one I/O thread ("cloud-tunnel-srv") that owns the session,
// the listener, every accepted socket and channel, and the keep-alive. status(), state(),
// is_connected() and probe() never take the tunnel's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "engine/host_key_store.h"

namespace orvane::engine {

inline constexpr int CLOUD_TUNNEL_PORT = 18788;
inline constexpr const char* CLOUD_REMOTE_HOST = "127.0.0.1";
inline constexpr int CLOUD_REMOTE_PORT = 8188;
inline constexpr const char* CLOUD_KNOWN_HOSTS_FILE = "cloud_known_hosts.json";

struct CloudTunnelOptions {
  std::string user = "root";
  int local_port = CLOUD_TUNNEL_PORT;  // the configuration's cloud port
  std::string remote_host = CLOUD_REMOTE_HOST;
  int remote_port = CLOUD_REMOTE_PORT;
  long connect_timeout = 15;     // seconds: TCP connect, SSH banner and key exchange
  int keepalive_interval = 30;   // seconds between keep-alive messages of the session
  double probe_timeout = 8;      // seconds
  std::filesystem::path host_key_file = CLOUD_KNOWN_HOSTS_FILE;
  // The watchdog's clock: each of its waits lasts its nominal seconds times this factor (the
  // log lines keep the nominal seconds).
  double time_scale = 1.0;

  // The program's: pins beside the executable, and the local port read from setting
  // `cloud_local_tunnel_port` as the configuration reads it (18788 when absent or no port).
  static CloudTunnelOptions for_program(const std::filesystem::path& app_dir, const Json& tunnel_port_setting);
};

enum class TunnelState { Idle, Connecting, Connected, Failed, Retrying, Stopped };
const char* tunnel_state_name(TunnelState s);

// The tunnel's state as the tier check reads it: the tunnel's, a stand-in in tests.
class TunnelStatusReader {
 public:
  virtual ~TunnelStatusReader() = default;
  virtual Json status() const = 0;
};

class CloudTunnel : public TunnelStatusReader {
 public:
  explicit CloudTunnel(CloudTunnelOptions options = {});
  ~CloudTunnel();
  CloudTunnel(const CloudTunnel&) = delete;
  CloudTunnel& operator=(const CloudTunnel&) = delete;

  // Replaces any tunnel that is up with a new one. port: an integer or its decimal text
  // (ValueError/TypeError to the caller, nothing changed, when it is neither). Empty texts
  // mean no password / no key file; with a key file no password is sent. A key that differs
  // from the pinned one is refused unless trust_new_host_key, which pins the new key once the
  // connection succeeds. Returns (true, "连接成功") or (false, the failure's text).
  std::pair<bool, std::string> connect(const std::string& host, const Json& port, const std::string& password = "",
                                       const std::string& key_path = "", bool trust_new_host_key = false);
  // GET /system_stats through the tunnel: {ok: true, stats} or {ok: false, error}. Never throws.
  Json probe() const;
  // The session is active and the forwarding runs.
  bool is_connected() const;
  // Tells a running reconnect loop to end before its next step (a connect under way is
  // finished first); does not wait for it.
  void end_watchdog();
  // Starts the reconnect loop (a loop started earlier ends). Returns at once.
  void start_watchdog(const std::string& password = "", const std::string& key_path = "", double interval = 5,
                      int max_retry = 3);
  // Ends the tunnel and tells the watchdog to end (without waiting for it). Never fails.
  void stop();
  // {state, connected, host, port, local_port, error}; no network work, no lock.
  Json status() const override;

  TunnelState state_value() const { return state_.load(); }
  std::string state() const { return tunnel_state_name(state_.load()); }
  std::string last_error() const { return last_error_.get(); }
  std::string host() const { return host_.get(); }
  int port() const { return port_.load(); }
  int local_port() const { return options_.local_port; }
  // SHA-256 fingerprint of the host key of the last successful connection ("" before one).
  std::string host_key_fingerprint() const { return fingerprint_.get(); }
  const CloudTunnelOptions& options() const { return options_; }
  HostKeyStore& host_keys() { return host_keys_; }

  class Server;  // the I/O thread

 private:
  // A text field replaced as a whole; readers copy it under its own small lock.
  class SharedText {
   public:
    std::string get() const {
      std::lock_guard<std::mutex> l(m_);
      return v_;
    }
    void set(std::string v) {
      std::lock_guard<std::mutex> l(m_);
      v_ = std::move(v);
    }

   private:
    mutable std::mutex m_;
    std::string v_;
  };

  void teardown();
  void set_state(TunnelState s) { state_.store(s); }
  // Waits the nominal seconds on the watchdog clock; false when the loop is to end.
  bool watchdog_wait(uint64_t generation, double seconds);
  bool watchdog_ended(uint64_t generation) const;
  void watchdog_loop(uint64_t generation, std::string password, std::string key_path, double interval,
                     int max_retry);

  const CloudTunnelOptions options_;
  HostKeyStore host_keys_;

  std::recursive_mutex lock_;       // serialises connect and stop
  std::unique_ptr<Server> server_;  // under lock_
  std::atomic<bool> link_up_{false};

  std::atomic<TunnelState> state_{TunnelState::Idle};
  SharedText last_error_;
  SharedText host_;
  SharedText fingerprint_;
  std::atomic<int> port_{0};

  std::atomic<bool> stop_flag_{false};
  std::mutex wd_mutex_;
  std::condition_variable wd_cv_;
  std::mutex wd_thread_mutex_;      // starting and joining the watchdog thread
  std::atomic<uint64_t> wd_generation_{0};
  std::thread watchdog_;
};

}  // namespace orvane::engine
