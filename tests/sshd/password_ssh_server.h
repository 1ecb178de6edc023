// A small SSH server for the tests, written with libssh's server API: it accepts one user
// password (through "password", or only through "keyboard-interactive"), records every
// authentication method a client tries, and forwards "direct-tcpip" channels to permitted
// loopback ports the way sshd does. OpenSSH cannot check a password here without a system
// account's password, which the tests must not set.
#pragma once

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sshd/openssh_server.h"

namespace orvane::testing_support {

// Runs an SSH server inside the test process, with one acceptor thread and one thread per client
// session. start() loads or makes the host key and listens; accept_loop() hands each accepted
// session to serve(), which does the key exchange and then drives authentication, channel opens
// and forwarding from a single event loop. The libssh callbacks find their way back through a Ctx
// passed as userdata. A session's forwards belong to its own thread, while the password, the
// recorded attempts and the thread list are shared under mu_. stop() must come between two
// successful starts, because assigning to a joinable std::thread terminates the process.
class PasswordSshServer {
 public:
  struct Options {
    std::string password = "pa55 word";
    bool keyboard_interactive_only = false;
    std::vector<int> permit_ports;  // destinations allowed on 127.0.0.1
    std::chrono::milliseconds auth_delay{0};  // how long a password check takes
  };

  PasswordSshServer(std::filesystem::path dir, Options o) : dir_(std::move(dir)), o_(std::move(o)) {
    std::filesystem::create_directories(dir_);
  }
  ~PasswordSshServer() { stop(); }
  PasswordSshServer(const PasswordSshServer&) = delete;
  PasswordSshServer& operator=(const PasswordSshServer&) = delete;

  // Listens (again) on its port, a free one the first time; false with the reason.
  bool start(std::string* why = nullptr) {
    if (!std::filesystem::exists(host_key()) && !make_ed25519_key(host_key(), why)) return false;
    // The port is picked once and kept, so a start after stop() listens at the address clients
    // already know.
    if (port_ == 0) port_ = free_port();
    bind_ = ssh_bind_new();
    const int verbosity = SSH_LOG_NOLOG;
    const int no = 0;
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity);
    // Zero keeps libssh from applying the machine's own server configuration to this listener.
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port_);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, host_key().c_str());
    if (ssh_bind_listen(bind_) != SSH_OK) {
      if (why) *why = std::string("libssh server cannot listen: ") + ssh_get_error(bind_);
      ssh_bind_free(bind_);
      bind_ = nullptr;
      return false;
    }
    // After an earlier stop() the flag is still true, and accept_loop() would return at once, so
    // it is cleared before the thread starts.
    stop_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    stop_ = true;
    // The acceptor is joined first, so no session can be added to sessions_ after the swap below.
    // It also polls bind_, which may be freed only once it has ended.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(sessions_);
    }
    // Joined without holding mu_: a session thread may still need that lock to record an attempt,
    // and would otherwise never finish.
    for (auto& t : threads) t.join();
    if (bind_) ssh_bind_free(bind_);
    bind_ = nullptr;
  }

  // start() keeps a key file that exists and loads it anew, so the replacement is presented from
  // the next start().
  bool new_host_key(std::string* why = nullptr) { return make_ed25519_key(host_key(), why); }
  int port() const { return port_; }
  std::filesystem::path host_key() const { return dir_ / "libssh_host_key"; }
  // The methods clients tried, in order ("password", "keyboard-interactive", "publickey", "none").
  std::vector<std::string> attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }
  int logins() const { return logins_; }
  // The password the server takes from now on (the "password" method).
  void set_password(std::string password) {
    std::lock_guard<std::mutex> lock(mu_);
    o_.password = std::move(password);
  }
  // The passwords clients sent through the "password" method, in order.
  std::vector<std::string> passwords_tried() {
    std::lock_guard<std::mutex> lock(mu_);
    return passwords_;
  }
  int channels() const { return channels_; }

 private:
  struct Forward {
    ssh_channel ch = nullptr;
    int fd = -1;
    // Carries only channel to socket; the other direction goes through pump_to_channel().
    ssh_connector to_socket = nullptr;
    bool in_event = false;  // the connector and the socket are added after the poll that made them
    // Socket to channel by hand: libssh's connector takes a full channel window for the
    // socket's end and sends EOF while the reply is still coming.
    std::string pending;  // read from the socket, not yet written to the channel
    bool socket_eof = false;
    bool fd_in_event = false;
    int wake_fd = -1;  // the socket's duplicate the event polls (removing a descriptor takes every handle on it)
    bool eof_sent = false;
  };
  // Lives on the stack of serve(), whose callbacks hold its address, so the session must be freed
  // before serve() returns.
  struct Ctx {
    PasswordSshServer* self = nullptr;
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    ssh_server_callbacks_struct cb{};
    std::list<Forward> forwards;
  };

  // Returns a copy taken under the lock, since set_password() may replace the string while a
  // session is checking a login.
  std::string password() {
    std::lock_guard<std::mutex> lock(mu_);
    return o_.password;
  }
  void record_password(const std::string& password) {
    std::lock_guard<std::mutex> lock(mu_);
    passwords_.push_back(password);
  }
  void record(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    attempts_.push_back(method);
  }

  static int on_password(ssh_session, const char*, const char* password, void* ud) {
    auto* c = static_cast<Ctx*>(ud);
    c->self->record("password");
    c->self->record_password(password);
    // The attempt is already recorded here, so a test can see it while the check is pending. The
    // server's password is read only after the delay, so a set_password() made meanwhile decides
    // the result. Only this session's thread sleeps.
    if (c->self->o_.auth_delay.count() > 0) std::this_thread::sleep_for(c->self->o_.auth_delay);
    if (c->self->password() == password) {
      ++c->self->logins_;
      return SSH_AUTH_SUCCESS;
    }
    return SSH_AUTH_DENIED;
  }
  static int on_none(ssh_session, const char*, void* ud) {
    static_cast<Ctx*>(ud)->self->record("none");
    return SSH_AUTH_DENIED;
  }
  // Each call adds one entry and is denied, whatever the key or its signature state.
  static int on_pubkey(ssh_session, const char*, ssh_key, char, void* ud) {
    static_cast<Ctx*>(ud)->self->record("publickey");
    return SSH_AUTH_DENIED;
  }

  // The caller owns the returned descriptor; -1 means nothing accepted the connection.
  static int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Returning 0 tells libssh the message has been answered; returning 1 makes it send its default
  // reply, a refusal. In keyboard-interactive-only mode serve() installs no password callback, so
  // password requests are recorded and refused here.
  static int on_message(ssh_session session, ssh_message m, void* ud) {
    auto* c = static_cast<Ctx*>(ud);
    PasswordSshServer* self = c->self;
    const int type = ssh_message_type(m);
    const int sub = ssh_message_subtype(m);
    if (type == SSH_REQUEST_AUTH) {
      if (sub == SSH_AUTH_METHOD_INTERACTIVE && self->o_.keyboard_interactive_only) {
        // The exchange takes two messages: the first request is recorded and answered with a
        // prompt, then the client's answer arrives as a response. Recording only the first gives
        // one entry per attempt, not two.
        if (!ssh_message_auth_kbdint_is_response(m)) {
          self->record("keyboard-interactive");
          const char* prompts[] = {"Password: "};
          char echo[] = {0};
          ssh_message_auth_interactive_request(m, "", "", 1, prompts, echo);
          return 0;
        }
        // One prompt was sent, so any other number of answers yields null and is denied.
        const char* answer = ssh_userauth_kbdint_getnanswers(session) == 1 ? ssh_userauth_kbdint_getanswer(session, 0)
                                                                             : nullptr;
        if (answer && self->password() == answer) {
          ++self->logins_;
          ssh_message_auth_reply_success(m, 0);
          return 0;
        }
        // The failure reply names the method again, so the client may make another attempt.
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
        ssh_message_reply_default(m);
        return 0;
      }
      self->record(sub == SSH_AUTH_METHOD_PASSWORD      ? "password"
                   : sub == SSH_AUTH_METHOD_PUBLICKEY   ? "publickey"
                   : sub == SSH_AUTH_METHOD_INTERACTIVE ? "keyboard-interactive"
                                                        : "none");
      ssh_message_auth_set_methods(m, self->methods());
      return 1;
    }
    if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_DIRECT_TCPIP) {
      const std::string dest = ssh_message_channel_request_open_destination(m);
      const int port = ssh_message_channel_request_open_destination_port(m);
      const auto& allowed = self->o_.permit_ports;
      // The destination is compared as text: "localhost" is refused even for a permitted port, and
      // an empty permit list refuses every forward.
      if (dest != "127.0.0.1" || std::find(allowed.begin(), allowed.end(), port) == allowed.end()) return 1;
      const int fd = connect_loopback(port);
      // Connecting before accepting lets a dead destination reach the client as a refused channel
      // open, not as a channel that opens and then ends.
      if (fd < 0) return 1;
      ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
      if (!ch) {
        ::close(fd);
        return 0;
      }
      ++self->channels_;
      Forward f;
      f.ch = ch;
      f.fd = fd;
      f.to_socket = ssh_connector_new(session);
      ssh_connector_set_in_channel(f.to_socket, ch, SSH_CONNECTOR_STDOUT);
      ssh_connector_set_out_fd(f.to_socket, fd);
      c->forwards.push_back(f);
      return 0;
    }
    return 1;
  }

  int methods() const { return o_.keyboard_interactive_only ? SSH_AUTH_METHOD_INTERACTIVE : SSH_AUTH_METHOD_PASSWORD; }

  static int socket_ready(socket_t, int, void*) { return 0; }  // wakes the poll; the loop reads

  // Reads what the socket holds and writes what the channel's window takes; EOF once all is written.
  static void pump_to_channel(Ctx& c, Forward& f) {
    char buf[16384];
    // Drains the socket whatever the channel's window is, so pending can grow to the whole reply
    // while the client is not reading.
    while (!f.socket_eof) {
      const ssize_t n = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        f.pending.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // A receive error other than "try again" or an interruption ends the stream just as an
        // orderly close does.
        f.socket_eof = true;
      } else {
        break;
      }
    }
    if (f.socket_eof && f.fd_in_event) {  // a socket at its end stays readable
      // Left in the event, the finished socket would make every poll return at once and the loop
      // spin.
      ssh_event_remove_fd(c.event, f.wake_fd);
      f.fd_in_event = false;
      // As in release(), the session is added again after a removal, so that later polls still
      // serve it.
      ssh_event_add_session(c.event, c.session);
    }
    while (!f.pending.empty() && !ssh_channel_is_closed(f.ch)) {
      const uint32_t window = ssh_channel_window_size(f.ch);
      if (window == 0) break;
      // Staying within the window keeps the write from waiting for the client, which would stall
      // the session's other forwards. With a window of 100000 and 50000 bytes pending, the writes
      // are 32768 and then 17232.
      const uint32_t len = std::min<uint32_t>({window, 32768u, static_cast<uint32_t>(f.pending.size())});
      const int w = ssh_channel_write(f.ch, f.pending.data(), len);
      if (w <= 0) break;
      f.pending.erase(0, static_cast<size_t>(w));
    }
    if (f.socket_eof && f.pending.empty() && !f.eof_sent && !ssh_channel_is_closed(f.ch)) {
      ssh_channel_send_eof(f.ch);
      // The pump runs every round until the channel closes, so the flag keeps EOF from being sent
      // again.
      f.eof_sent = true;
    }
  }

  // Takes the connector and the duplicate out of the event before freeing or closing them, so the
  // event never polls a dead handle. The caller removes the list entry.
  static void release(Ctx& c, Forward& f) {
    if (f.in_event) ssh_event_remove_connector(c.event, f.to_socket);
    if (f.fd_in_event) ssh_event_remove_fd(c.event, f.wake_fd);
    if (f.wake_fd >= 0) ::close(f.wake_fd);
    ssh_connector_free(f.to_socket);
    ::close(f.fd);
    ssh_channel_free(f.ch);
    // removing a connector takes the whole session out of the event: put it back
    ssh_event_add_session(c.event, c.session);
  }

  void serve(ssh_session s) {
    Ctx c;
    c.self = this;
    c.session = s;
    c.cb.userdata = &c;
    if (!o_.keyboard_interactive_only) c.cb.auth_password_function = on_password;
    c.cb.auth_none_function = on_none;
    c.cb.auth_pubkey_function = on_pubkey;
    // Fills in the structure's size, which libssh checks to see which callbacks exist, so it comes
    // before registration.
    ssh_callbacks_init(&c.cb);
    ssh_set_server_callbacks(s, &c.cb);
    ssh_set_message_callback(s, on_message, &c);
    if (ssh_handle_key_exchange(s) == SSH_OK) {
      ssh_set_auth_methods(s, methods());
      c.event = ssh_event_new();
      ssh_event_add_session(c.event, s);
      // The 100 ms poll bounds how long an idle session takes to notice stop_.
      while (!stop_ && ssh_is_connected(s) && !(ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        ssh_event_dopoll(c.event, 100);
        for (auto& f : c.forwards)
          if (!f.in_event) {
            ssh_event_add_connector(c.event, f.to_socket);
            f.wake_fd = ::dup(f.fd);
            ssh_event_add_fd(c.event, f.wake_fd, POLLIN, socket_ready, nullptr);
            f.in_event = f.fd_in_event = true;
          }
        // Every forward is pumped each round, not only those with a readable socket, because a
        // window may have reopened for bytes already pending.
        for (auto& f : c.forwards) pump_to_channel(c, f);
        for (auto it = c.forwards.begin(); it != c.forwards.end();) {
          if (ssh_channel_is_closed(it->ch)) {
            release(c, *it);
            it = c.forwards.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Forwards still open when the loop ends are released while the event and the session they
      // use exist.
      for (auto& f : c.forwards) release(c, f);
      ssh_event_remove_session(c.event, s);
      ssh_event_free(c.event);
    }
    ssh_disconnect(s);
    ssh_free(s);
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{ssh_bind_get_fd(bind_), POLLIN, 0};
      // The timeout lets the loop see stop_ even when no client connects, as a blocking accept
      // would not.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssh_session s = ssh_new();
      if (ssh_bind_accept(bind_, s) != SSH_OK) {
        ssh_free(s);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      // From here serve() owns the session and frees it. The key exchange runs on that thread, so
      // a slow client does not hold up the next accept.
      sessions_.emplace_back([this, s] { serve(s); });
    }
  }

  std::filesystem::path dir_;
  // Only the password changes after construction, under mu_; session threads read the other
  // options without the lock.
  Options o_;
  int port_ = 0;
  ssh_bind bind_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::string> passwords_;
  // Threads of ended sessions stay here until stop() joins them.
  std::vector<std::thread> sessions_;
  std::vector<std::string> attempts_;
  // Counts successes of both login methods; atomic, so it is read without mu_.
  std::atomic<int> logins_{0};
  std::atomic<int> channels_{0};
};

}  // namespace orvane::testing_support
