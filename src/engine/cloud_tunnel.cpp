/*
 * Keeps a local TCP port forwarded over one SSH session to a fixed remote address and reconnects
 * it after a loss. connect() opens and authenticates the session on the caller's thread, then
 * hands session and listener to a Server, whose thread pumps bytes between local sockets and
 * channels. The Server reports the link through the shared atomic link_up_; the watchdog thread
 * polls that flag and calls connect() again with growing pauses. lock_ serialises connecting,
 * stopping and the watchdog's decisions, while the generation counter retires an older watchdog
 * loop once a newer one is started.
 */
#include "engine/cloud_tunnel.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"

namespace orvane::engine {

namespace {


constexpr size_t kChunk = 65536;  // one read per direction at most

const Logger& logger() { return get_logger("cloud_tunnel"); }

// A failed step of a connection attempt, with the text the caller sees.
struct AttemptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes the error number by value, so a caller can save errno before a cleanup call changes it. On
// Linux, 98 gives "[Errno 98] Address already in use".
std::string errno_text(int e) { return "[Errno " + std::to_string(e) + "] " + std::system_category().message(e); }

void name_this_thread(const std::string& name) {
  // the system keeps 15 characters of a thread's name
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// libssh writes nothing anywhere: its log level and callback are kept per thread, so each
// thread that drives a session sets them.
void quiet_log_callback(int, const char*, const char*, void*) {}
void quiet_libssh() {
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_callback(quiet_log_callback);
}

// Copies the text, because libssh keeps it inside the session and it is gone once the session is
// freed.
std::string session_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string("unknown SSH error");
}

// libssh's texts carry the words the connection test's hints look for.
std::string connect_failure_text(const std::string& text) {
  // The hostname test is a prefix match and the timeout test a case-sensitive search anywhere in
  // the text; a text matching neither passes unchanged.
  if (text.rfind("Failed to resolve hostname", 0) == 0) return "getaddrinfo failed: " + text;
  if (text.find("Timeout") != std::string::npos) return "Connection timed out: " + text;
  return text;
}

// Owns the session while connect() can still throw, so each early exit disconnects and frees it.
// After release() the destructor does nothing and the new owner must free it.
class SessionHandle {
 public:
  explicit SessionHandle(ssh_session s) : s_(s) {}
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle() {
    if (s_) {
      ssh_disconnect(s_);
      ssh_free(s_);
    }
  }
  ssh_session get() const { return s_; }
  ssh_session release() { return std::exchange(s_, nullptr); }

 private:
  ssh_session s_;
};

struct KeyHandle {
  ssh_key k = nullptr;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (k) ssh_key_free(k);
  }
};

// Type and base64 key are required and throw when unreadable. The SHA-256 fingerprint is optional:
// if hashing fails it stays as HostKey initialised it and the connection goes on.
HostKey presented_host_key(ssh_session s) {
  KeyHandle key;
  if (ssh_get_server_publickey(s, &key.k) != SSH_OK) throw AttemptError("无法读取服务器主机密钥: " + session_error(s));
  HostKey hk;
  const char* type = ssh_key_type_to_char(ssh_key_type(key.k));
  hk.type = type ? type : "unknown";
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.k, &b64) != SSH_OK || !b64)
    throw AttemptError("无法读取服务器主机密钥: " + session_error(s));
  hk.key = b64;
  // Strings allocated by libssh go back through its own free functions.
  ssh_string_free_char(b64);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key.k, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0 && hash) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    if (fp) {
      hk.fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  return hk;
}

// Keyboard-interactive with the password as the answer to every hidden prompt.
int kbdint_with_password(ssh_session s, const std::string& password) {
  // The first call asks the server to start; SSH_AUTH_INFO means it has sent prompts, and calling
  // again submits the answers. A round may hold zero prompts and still needs that second call.
  // After 8 rounds a server that keeps asking leaves rc at SSH_AUTH_INFO, which authenticate()
  // reports as a failure.
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
    const int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned int>(i), &echo);
      // A prompt with echo on is not asking for a secret, so it gets an empty answer and the
      // password is not sent to it.
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned int>(i), echo ? "" : password.c_str()) < 0)
        return SSH_AUTH_ERROR;
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

// A key path takes precedence: when it is set the password is not tried, even if the key is
// refused. The null user name makes libssh use SSH_OPTIONS_USER, which connect() has set.
void authenticate(ssh_session s, const std::string& password, const std::string& key_path) {
  int rc;
  if (!key_path.empty()) {
    // Opened once beforehand so that a missing or unreadable file gets its own message instead of
    // the key format one below.
    if (!std::ifstream(key_path, std::ios::binary)) throw AttemptError("私钥文件无法读取: " + key_path);
    KeyHandle key;
    // No passphrase and no callback are given, so an encrypted key fails to import here instead of
    // prompting on a terminal.
    if (ssh_pki_import_privkey_file(key_path.c_str(), nullptr, nullptr, nullptr, &key.k) != SSH_OK ||
        ssh_key_type(key.k) != SSH_KEYTYPE_ED25519)
      throw AttemptError("私钥不是未加密的 Ed25519 密钥: " + key_path);
    rc = ssh_userauth_publickey(s, nullptr, key.k);
  } else if (!password.empty()) {
    rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc == SSH_AUTH_DENIED) {
      // A denial alone does not tell a wrong password from a server that takes passwords only
      // through prompts. The method list does: the fallback runs when "password" is not offered
      // and keyboard-interactive is, so a plainly wrong password is not sent twice.
      const int methods = ssh_userauth_list(s, nullptr);
      if (!(methods & SSH_AUTH_METHOD_PASSWORD) && (methods & SSH_AUTH_METHOD_INTERACTIVE))
        rc = kbdint_with_password(s, password);
    }
  } else {
    throw AttemptError("No authentication methods available");
  }
  // Any result other than success must throw, since connect() treats a normal return as permission
  // to open the listener.
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_PARTIAL) throw AttemptError("Authentication failed: further authentication required");
  throw AttemptError("Authentication failed: " + session_error(s));
}

int open_listener(int port) {
  // Non-blocking, because accept_all() calls accept until it fails; on a blocking socket that last
  // call would stall the whole I/O thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw AttemptError(errno_text(errno));
  // Lets a reconnect bind the same port while connections of the previous tunnel are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Bound to loopback, so other machines cannot reach the forwarded port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    throw AttemptError(errno_text(e));
  }
  return fd;
}

}  // namespace

const char* tunnel_state_name(TunnelState s) {
  switch (s) {
    case TunnelState::Idle: return "idle";
    case TunnelState::Connecting: return "connecting";
    case TunnelState::Connected: return "connected";
    case TunnelState::Failed: return "failed";
    case TunnelState::Retrying: return "retrying";
    case TunnelState::Stopped: return "stopped";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets the
  // compiler warn when a new state is not handled.
  return "idle";
}

// A port is taken from the setting only within 1 to 65535. A falsy value or one out of range, such
// as 70000, leaves the default of CloudTunnelOptions, and a failed conversion selects
// CLOUD_TUNNEL_PORT, so a bad setting does not stop the program.
CloudTunnelOptions CloudTunnelOptions::for_program(const std::filesystem::path& app_dir, const Json& tunnel_port_setting) {
  CloudTunnelOptions o;
  o.host_key_file = app_dir / CLOUD_KNOWN_HOSTS_FILE;
  try {
    if (truthy(tunnel_port_setting)) {
      const int64_t n = py::to_int(tunnel_port_setting);
      if (n > 0 && n <= 65535) o.local_port = static_cast<int>(n);
    }
  } catch (const std::exception&) {
    o.local_port = CLOUD_TUNNEL_PORT;
  }
  return o;
}

// ---------------------------------------------------------------------------------------
// The I/O thread: one poll over the wake-up descriptor, the listener, the session's socket
// and the local sockets; libssh is driven only from here once the session is handed over.

class CloudTunnel::Server {
 public:
  // Takes ownership of the session and the listener. link_up_ refers to the flag inside
  // CloudTunnel, so the Server must not outlive it. The keepalive is at least 1 second; with 0 the
  // poll timeout would always be 0 and the loop would spin. A failed eventfd is noticed in
  // start().
  Server(ssh_session session, int listen_fd, const CloudTunnelOptions& o, std::atomic<bool>& link_up)
      : session_(session),
        listen_fd_(listen_fd),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        remote_host_(o.remote_host),
        remote_port_(o.remote_port),
        keepalive_(std::chrono::seconds(std::max(1, o.keepalive_interval))),
        link_up_(link_up),
        scratch_(kChunk) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // stop() has to join first, since release_all() touches what the loop uses. After a normal run
  // release_all() finds its work done; it does the freeing here when the thread was never started.
  ~Server() {
    stop();
    release_all();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void start() {
    if (wake_fd_ < 0) throw AttemptError(errno_text(errno));
    thread_ = std::thread([this] { run(); });
  }

  // Ends the loop and waits for it; every socket and channel is closed by then.
  void stop() {
    // Makes a repeated call harmless: teardown() calls stop() and the destructor calls it again.
    if (!thread_.joinable()) return;
    // Set before the write, so the loop sees the flag when the descriptor wakes it.
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }

 private:
  // One accepted local connection paired with one SSH channel. Each direction buffers at most one
  // chunk and reads no more until that chunk has gone out, so a slow receiver slows the sender
  // instead of filling memory. The offsets mark how much of a chunk has been sent.
  struct Link {
    int fd = -1;
    ssh_channel ch = nullptr;
    bool open = false;
    std::string peer_host;
    int peer_port = 0;
    short revents = 0;
    std::string to_remote;  // one local read not yet written to the channel
    size_t to_remote_off = 0;
    std::string to_local;   // one channel read not yet sent to the local socket
    size_t to_local_off = 0;
  };

  bool session_alive() const {
    return ssh_is_connected(session_) && !(ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
  }

  // Clears both handles, so closing twice does nothing. Must run before the session is freed,
  // because the channel belongs to it.
  void close_link(Link& l) {
    if (l.ch) ssh_channel_free(l.ch);  // sends the close while the session lives
    l.ch = nullptr;
    if (l.fd >= 0) {
      ::shutdown(l.fd, SHUT_RDWR);
      ::close(l.fd);
    }
    l.fd = -1;
  }

  // Drops the links but keeps the listener and the loop until stop(). Lowering link_up_ is what
  // the watchdog notices.
  void session_lost() {
    alive_ = false;
    link_up_ = false;
    for (auto& l : links_) close_link(*l);
    links_.clear();
  }

  void accept_all() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // After a loss, connections are still accepted and closed at once. Left in the backlog they
      // would hang the client and keep the listener readable, making poll return immediately each
      // time.
      if (!alive_) {
        logger().warning("[tunnel] 开通道失败: SSH session not active");
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ssh_channel ch = ssh_channel_new(session_);
      if (!ch) {
        ::close(fd);
        continue;
      }
      auto l = std::make_unique<Link>();
      l->fd = fd;
      l->ch = ch;
      char addr[INET_ADDRSTRLEN] = "127.0.0.1";
      ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
      // The client's address and port are sent to the SSH server as the originator of the
      // forwarded connection.
      l->peer_host = addr;
      l->peer_port = ntohs(peer.sin_port);
      links_.push_back(std::move(l));
    }
  }

  // One pass over a link; false when it has ended.
  bool service(Link& l, bool* progress) {
    if (!l.open) {
      // In non-blocking mode the request is sent once and SSH_AGAIN comes back until the server
      // answers; each later pass repeats the same call to collect the result.
      const int rc = ssh_channel_open_forward(l.ch, remote_host_.c_str(), remote_port_, l.peer_host.c_str(), l.peer_port);
      if (rc == SSH_AGAIN) return true;
      if (rc != SSH_OK) {
        logger().warning("[tunnel] 开通道失败: " + session_error(session_));
        return false;
      }
      l.open = true;
      *progress = true;
    }
    // local -> channel
    if (l.to_remote.empty() && (l.revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(l.fd, scratch_.data(), kChunk, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      } else {
        l.to_remote.assign(scratch_.data(), static_cast<size_t>(n));
        l.to_remote_off = 0;
        *progress = true;
      }
    }
    // While libssh still has unsent output nothing more is handed over; otherwise its own buffer
    // would grow without limit when the uplink is slow.
    if (!l.to_remote.empty() && !(ssh_get_status(session_) & SSH_WRITE_PENDING)) {
      // May take fewer bytes than offered when the channel window is small. If 32768 of 65536 are
      // taken, the offset becomes 32768 and a later pass sends the rest; 0 leaves the chunk as it
      // is.
      const int w = ssh_channel_write(l.ch, l.to_remote.data() + l.to_remote_off,
                                      static_cast<uint32_t>(l.to_remote.size() - l.to_remote_off));
      if (w < 0) return false;
      if (w > 0) {
        *progress = true;
        l.to_remote_off += static_cast<size_t>(w);
        if (l.to_remote_off >= l.to_remote.size()) l.to_remote.clear();
      }
    }
    // channel -> local
    if (l.to_local.empty()) {
      const int n = ssh_channel_read_nonblocking(l.ch, scratch_.data(), kChunk, 0);
      if (n < 0) return false;  // SSH_EOF (the cloud side closed) or an error
      if (n > 0) {
        l.to_local.assign(scratch_.data(), static_cast<size_t>(n));
        l.to_local_off = 0;
        *progress = true;
      } else if (ssh_channel_is_closed(l.ch) || ssh_channel_is_eof(l.ch)) {
        return false;
      }
    }
    if (!l.to_local.empty()) {
      // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE and by default
      // end the process; this way it is an ordinary error that ends the link.
      const ssize_t s = ::send(l.fd, l.to_local.data() + l.to_local_off, l.to_local.size() - l.to_local_off,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (s < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      } else if (s > 0) {
        *progress = true;
        l.to_local_off += static_cast<size_t>(s);
        if (l.to_local_off >= l.to_local.size()) l.to_local.clear();
      }
    }
    return true;
  }

  // Each round builds the poll set, waits, lets libssh move its packets, accepts new clients,
  // gives each link one pass and sends a keepalive when due. On exit this thread releases
  // everything but the wake-up descriptor.
  void run() {
    name_this_thread("cloud-tunnel-srv");
    quiet_libssh();
    // One blocking libssh call would hold up all links and delay stop().
    ssh_set_blocking(session_, 0);
    ssh_set_counters(session_, nullptr, &received_);
    event_ = ssh_event_new();
    // Failure here is treated as a lost session, so the loop still runs and the usual stop path
    // applies.
    if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) session_lost();
    Clock& clock = io_clock();
    const double keepalive = std::chrono::duration<double>(keepalive_).count();
    double next_keepalive = clock.steady() + keepalive;
    std::vector<pollfd> fds;
    std::vector<Link*> owners;
    bool busy = false;
    while (!stopping_) {
      fds.clear();
      owners.clear();
      // The order is fixed: wake-up, listener, session if alive, then links; the index arithmetic
      // after the poll relies on it. The wake-up descriptor is not read back, as a single write
      // ends the loop.
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      if (alive_) {
        short ev = POLLIN;
        // Asked for only with output waiting, since a socket is nearly always writable and poll
        // would return at once.
        if (ssh_get_status(session_) & SSH_WRITE_PENDING) ev |= POLLOUT;
        fds.push_back({ssh_get_fd(session_), ev, 0});
      }
      for (auto& l : links_) {
        l->revents = 0;
        // A link whose channel is not open yet advances through session packets; polling its
        // socket now would spin on data that cannot be forwarded.
        if (!l->open) continue;
        short ev = 0;
        if (l->to_remote.empty()) ev |= POLLIN;
        if (!l->to_local.empty()) ev |= POLLOUT;
        // Left out entirely, because poll reports a hang-up even with no events requested. Such a
        // link is waiting for the channel to accept data, and the session's socket wakes the loop
        // for that.
        if (!ev) continue;
        fds.push_back({l->fd, ev, 0});
        owners.push_back(l.get());
      }
      // Three cases: wait without limit when the session is lost, do not wait when the last pass
      // moved data, else wait until the next keepalive. An overdue keepalive is clamped to 0,
      // since a negative timeout means forever.
      int timeout = -1;
      if (busy) {
        timeout = 0;
      } else if (alive_) {
        const auto left = whole_ms(next_keepalive - clock.steady());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;
      if (stopping_) break;
      // Worked out before alive_ can change below, so it matches the set just polled: with a live
      // session fds[3] belongs to owners[0]. The owners pointers are also used up here, before
      // session_lost() or an erase can free their links.
      const size_t first_link = alive_ ? 3 : 2;
      for (size_t i = first_link; i < fds.size(); ++i) owners[i - first_link]->revents = fds[i].revents;

      if (alive_) {
        ssh_event_dopoll(event_, 0);  // reads what arrived, sends what is queued
        if (!session_alive()) session_lost();
      }
      if (alive_) {
        // acknowledge at once: a server that waits for the acknowledgement of its last
        // segment (Nagle) would otherwise wait for the delayed one
        const int one = 1;
        ::setsockopt(fds[2].fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      }
      // Any channel call may take in packets for other channels: a pass that took in any
      // is followed by another before the poll may wait.
      const uint64_t packets = received_.in_packets;
      // Runs before the link pass, so a new connection requests its channel in the same round.
      if (fds[1].revents & POLLIN) accept_all();
      busy = false;
      for (size_t i = 0; i < links_.size();) {
        bool progress = false;
        if (!alive_ || !service(*links_[i], &progress)) {
          close_link(*links_[i]);
          // Erasing moves the next link to index i, so i is not advanced.
          links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        busy = busy || progress;
        ++i;
      }
      if (alive_ && !session_alive()) session_lost();
      if (alive_ && clock.steady() >= next_keepalive) {
        // An ignore message needs no reply; it keeps traffic on an idle connection, and a failed
        // send shows up in the check that follows.
        ssh_send_ignore(session_, "");
        next_keepalive = clock.steady() + keepalive;
        if (!session_alive()) session_lost();
      }
      busy = busy || (alive_ && received_.in_packets != packets);
    }
    // Detached while the session still exists; release_all() frees it.
    ssh_set_counters(session_, nullptr, nullptr);
    release_all();
  }

  // The listener first, then the connections, then the session (the wake-up descriptor is
  // the destructor's: stop() may still write to it).
  void release_all() {
    // Called at the end of run() and again from the destructor. stop() joins the thread in
    // between, so the plain bool needs no lock.
    if (released_) return;
    released_ = true;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    // Channels go before the session, because ssh_free() would leave their pointers dangling.
    for (auto& l : links_) close_link(*l);
    links_.clear();
    link_up_ = false;
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    if (session_) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
  }

  ssh_session session_;
  ssh_event event_ = nullptr;
  int listen_fd_;
  int wake_fd_;
  const std::string remote_host_;
  const int remote_port_;
  const std::chrono::seconds keepalive_;
  std::atomic<bool>& link_up_;
  std::atomic<bool> stopping_{false};
  // Used on the I/O thread alone, hence not atomic; link_up_ is the copy for other threads.
  bool alive_ = true;
  bool released_ = false;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<char> scratch_;
  ssh_counter_struct received_{};  // packets taken in by libssh
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------

CloudTunnel::CloudTunnel(CloudTunnelOptions options)
    : options_(std::move(options)), host_keys_(options_.host_key_file) {}

// The watchdog is joined before lock_ is taken. Its loop takes lock_ itself, so joining with the
// lock held could deadlock.
CloudTunnel::~CloudTunnel() {
  {
    std::lock_guard<std::mutex> wl(wd_mutex_);
    stop_flag_ = true;
    ++wd_generation_;
  }
  wd_cv_.notify_all();
  {
    std::lock_guard<std::mutex> tl(wd_thread_mutex_);
    if (watchdog_.joinable()) watchdog_.join();
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  teardown();
}

// Replaces any running tunnel. Failures inside the try block end in state Failed with the text in
// last_error_ and in the returned pair; an exception from converting the port leaves to the
// caller. lock_ is recursive because the watchdog calls this while holding it.
std::pair<bool, std::string> CloudTunnel::connect(const std::string& host, const Json& port, const std::string& password,
                                                  const std::string& key_path, bool trust_new_host_key) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t port_number = py::to_int(port);
  // Stored before the attempt, so the watchdog retries this target even when the attempt fails.
  host_.set(host);
  port_ = static_cast<int>(port_number);
  set_state(TunnelState::Connecting);
  last_error_.set("");
  try {
    teardown();
    if (port_number < 0 || port_number > 65535) throw AttemptError("port must be 0-65535.");
    quiet_libssh();
    SessionHandle session(ssh_new());
    ssh_session s = session.get();
    if (!s) throw AttemptError("libssh: cannot create a session");
    const unsigned int p = static_cast<unsigned int>(port_number);
    // ssh_options_set() takes untyped pointers, so each variable must have the type its option
    // reads: long for the timeout, unsigned int for the port, int for the switches.
    const long timeout = options_.connect_timeout;
    const int no = 0, yes = 1, quiet = SSH_LOG_NOLOG;
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    // Keeps the SSH configuration files of the user and the system from changing host, port or
    // login. The known-hosts files are disabled as well, since the check against host_keys_ below
    // takes their place.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_USER, options_.user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
    if (ssh_connect(s) != SSH_OK) throw AttemptError(connect_failure_text(session_error(s)));

    // The host key, before any credential.
    const HostKey presented = presented_host_key(s);
    const std::optional<HostKey> pinned = host_keys_.find(host, static_cast<int>(port_number));
    // Three cases: no record accepts the key and pins it later, an equal record passes, and a
    // differing one is refused unless trust_new_host_key is set, which replaces the record.
    if (pinned && !(*pinned == presented) && !trust_new_host_key)
      throw AttemptError("主机密钥与首次连接时记录的不一致，已拒绝连接（记录的指纹 " + pinned->fingerprint +
                         "，本次的指纹 " + presented.fingerprint + "）");
    const bool pin = !pinned || !(*pinned == presented);

    authenticate(s, password, key_path);
    const int listen_fd = open_listener(options_.local_port);
    // From here the Server owns both handles, and its destructor closes them if start() throws.
    auto server = std::make_unique<Server>(session.release(), listen_fd, options_, link_up_);
    // Set before the thread starts. Afterwards it could overwrite the false of a session lost at
    // once, and the watchdog would not notice the loss.
    link_up_ = true;
    server->start();
    server_ = std::move(server);
    fingerprint_.set(presented.fingerprint);
    set_state(TunnelState::Connected);
    if (pin) {
      // Pinned only after authentication and start-up succeeded. A failure to save is logged and
      // leaves the working tunnel up.
      try {
        host_keys_.pin(host, static_cast<int>(port_number), presented);
        logger().info("[tunnel] 已记录主机密钥 " + HostKeyStore::entry_name(host, static_cast<int>(port_number)) + " " +
                      presented.type + " " + presented.fingerprint);
      } catch (const std::exception& e) {
        logger().warning(std::string("[tunnel] 主机密钥记录失败: ") + e.what());
      }
    }
    logger().info("[tunnel] 已连接 " + host + ":" + py::str(port) + " → 本地" + std::to_string(options_.local_port));
    return {true, "连接成功"};
  } catch (const std::exception& e) {
    // Clears link_up_ again if it was already raised, and closes a server already stored.
    teardown();
    const std::string text = e.what();
    set_state(TunnelState::Failed);
    last_error_.set(text);
    logger().warning("[tunnel] 连接失败: " + text);
    return {false, text};
  }
}

// Each caller here holds lock_. Blocks until the I/O thread has ended, so the local port is free
// when connect() opens it again.
void CloudTunnel::teardown() {
  link_up_ = false;
  if (!server_) return;
  try {
    server_->stop();
  } catch (...) {
  }
  server_.reset();
}

bool CloudTunnel::is_connected() const { return link_up_.load(); }

// Does not take lock_, so the values are read one after another and may straddle a state change.
Json CloudTunnel::status() const {
  return Json{{"state", state()},   {"connected", is_connected()},        {"host", host()},
              {"port", port()},     {"local_port", options_.local_port}, {"error", last_error()}};
}

// Sends a real HTTP request through the local port, which tests the whole path and not just the
// SSH link. Gives ok with stats, or ok false with an error text; exceptions become the latter.
Json CloudTunnel::probe() const {
  try {
    httplib::Client c("127.0.0.1", options_.local_port);
    const auto secs = std::chrono::duration<double>(options_.probe_timeout);
    // Microseconds keep fractions: 2.5 s becomes 2500000. The limit applies separately to
    // connecting, reading and writing, so a call can take longer than one timeout.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(secs);
    c.set_connection_timeout(us);
    c.set_read_timeout(us);
    c.set_write_timeout(us);
    auto r = c.Get("/system_stats");
    if (!r) return Json{{"ok", false}, {"error", httplib::to_string(r.error())}};
    if (r->status >= 400 && r->status <= 599) return Json{{"ok", false}, {"error", "HTTP " + std::to_string(r->status)}};
    return Json{{"ok", true}, {"stats", parse_json(r->body)}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", std::string(e.what())}};
  }
}

// Does not join the watchdog, which may be waiting for lock_ held here. The loop tests the stop
// flag again once it has the lock, so it cannot replace the Stopped state.
void CloudTunnel::stop() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  {
    std::lock_guard<std::mutex> wl(wd_mutex_);
    // Changed under wd_mutex_, otherwise a loop between its test and its sleep would miss the
    // notification.
    stop_flag_ = true;
  }
  wd_cv_.notify_all();
  teardown();
  set_state(TunnelState::Stopped);
  logger().info("[tunnel] 已停止");
}

// ---------------------------------------------------------------------------------------
// Watchdog

bool CloudTunnel::watchdog_ended(uint64_t generation) const {
  // The generation ends an older loop even after start_watchdog() has cleared stop_flag_: once the
  // counter is 2, the loop started with 1 is over.
  return stop_flag_.load() || wd_generation_.load() != generation;
}

// True when the full time passed, false when the loop should end. time_scale shortens or stretches
// the waits: 15 s at 0.01 lasts 0.15 s.
bool CloudTunnel::watchdog_wait(uint64_t generation, double seconds) {
  std::unique_lock<std::mutex> wl(wd_mutex_);
  const auto d = std::chrono::duration<double>(seconds * options_.time_scale);
  return !wd_cv_.wait_for(wl, d, [&] { return watchdog_ended(generation); });
}

// Ends the loop without waiting for it and leaves the tunnel and stop_flag_ as they are.
void CloudTunnel::end_watchdog() {
  {
    std::lock_guard<std::mutex> wl(wd_mutex_);
    ++wd_generation_;
  }
  wd_cv_.notify_all();
}

// Must not be called with lock_ held or from the watchdog thread: the join waits for the old loop,
// which may need lock_ or still be inside connect().
void CloudTunnel::start_watchdog(const std::string& password, const std::string& key_path, double interval,
                                 int max_retry) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> wl(wd_mutex_);
    generation = ++wd_generation_;
    stop_flag_ = false;
  }
  wd_cv_.notify_all();  // an earlier loop ends
  // A separate mutex guards the thread object, because the old loop needs wd_mutex_ to wake up and
  // could not end if it were held during the join.
  std::lock_guard<std::mutex> tl(wd_thread_mutex_);
  if (watchdog_.joinable()) watchdog_.join();
  watchdog_ = std::thread([this, generation, password, key_path, interval, max_retry] {
    watchdog_loop(generation, password, key_path, interval, max_retry);
  });
}

void CloudTunnel::watchdog_loop(uint64_t generation, std::string password, std::string key_path, double interval,
                                int max_retry) {
  name_this_thread("cloud-tunnel-watchdog");
  int retry = 0;
  while (!watchdog_ended(generation)) {
    if (!watchdog_wait(generation, interval)) return;
    int wait = 0;
    {
      // decided under the lock, so that nothing follows a stop
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (watchdog_ended(generation)) return;
      if (is_connected()) {
        // Each outage gets the full number of retries again.
        retry = 0;
        if (state_value() == TunnelState::Retrying) set_state(TunnelState::Connected);
        continue;
      }
      // With max_retry 3, three attempts are made, and the next check that finds the link down
      // sets Failed and ends the loop.
      if (retry >= max_retry) {
        const std::string text = "自动重连" + std::to_string(max_retry) + "次仍失败";
        set_state(TunnelState::Failed);
        last_error_.set(text);
        logger().error("[tunnel] " + text);
        return;
      }
      ++retry;
      set_state(TunnelState::Retrying);
      // Waits 2, 4 and 8 s, then 15 s from the fourth try on. The first branch also keeps the
      // shift from overflowing at high counts.
      wait = retry >= 4 ? 15 : std::min(1 << retry, 15);
      logger().warning("[tunnel] 断线，" + std::to_string(wait) + "s后第" + std::to_string(retry) + "/" +
                       std::to_string(max_retry) + "次重连...");
    }
    // lock_ is free during this pause, so stop() can get in; hence the second test once the lock
    // is taken again.
    if (!watchdog_wait(generation, wait)) return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (watchdog_ended(generation)) return;
    // The result is not needed: the next round reads is_connected() and either resets the counter
    // or counts another retry.
    connect(host(), port(), password, key_path);
  }
}

}  // namespace orvane::engine
