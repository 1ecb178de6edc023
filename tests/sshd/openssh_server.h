// A real OpenSSH server for the tests, started as our own child process on a free loopback
// port: its own config, host key, pid file, authorized keys and log in a folder; key login as
// the user running the tests; local forwarding only to the permitted loopback ports. The
// system's sshd and /etc/ssh are never used. When run as root on a machine without the
// privilege-separation folder, the server runs through the sshd_launcher helper.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "test_util.h"

namespace orvane::testing_support {

inline constexpr const char* kSshdProgram = "/usr/sbin/sshd";

inline std::string current_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_name ? std::string(pw->pw_name) : std::string("root");
}

inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A new unencrypted Ed25519 key pair (file and file.pub); false with the reason.
inline bool make_ed25519_key(const std::filesystem::path& file, std::string* why) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + ".pub", ec);
  platform::RunResult r;
  try {
    r = platform::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "orvane-test", "-f", file.string()},
                      std::chrono::seconds(20));
  } catch (const std::exception& e) {
    if (why) *why = std::string("ssh-keygen cannot run: ") + e.what();
    return false;
  }
  if (r.exit_code != 0 || !std::filesystem::exists(file)) {
    if (why) *why = "ssh-keygen failed: " + r.output;
    return false;
  }
  return true;
}

class OpenSshServer {
 public:
  OpenSshServer(std::filesystem::path dir, std::vector<int> permit_ports)
      : dir_(std::move(dir)), permit_ports_(std::move(permit_ports)), port_(free_port()) {
    std::filesystem::create_directories(dir_);
  }
  ~OpenSshServer() { kill(); }
  OpenSshServer(const OpenSshServer&) = delete;
  OpenSshServer& operator=(const OpenSshServer&) = delete;

  // Starts (again, on the same port) and waits until it listens; false with the reason. The
  // first start moves to another port while the one picked has been taken meanwhile.
  bool start(std::string* why = nullptr) {
    for (int tries = 1;; ++tries) {
      const size_t mark = log().size();
      if (start_once(why)) {
        started_ = true;
        return true;
      }
      if (started_ || tries == 5 || log_since(mark).find("Address already in use") == std::string::npos) return false;
      port_ = free_port();
    }
  }

 private:
  bool start_once(std::string* why) {
    if (!std::filesystem::exists(kSshdProgram)) {
      if (why) *why = std::string(kSshdProgram) + " is not installed";
      return false;
    }
    if (!std::filesystem::exists(host_key()) && !make_ed25519_key(host_key(), why)) return false;
    if (!std::filesystem::exists(client_key()) && !make_ed25519_key(client_key(), why)) return false;
    {
      std::ifstream pub(client_key().string() + ".pub");
      std::ofstream(dir_ / "authorized_keys") << std::string(std::istreambuf_iterator<char>(pub), {});
    }
    write_config();
    std::vector<std::string> argv;
    std::error_code ec;
    if (::geteuid() == 0 && !std::filesystem::is_directory("/run/sshd", ec)) {
#ifdef ORVANE_SSHD_LAUNCHER
      argv.push_back(ORVANE_SSHD_LAUNCHER);
#else
      if (why) *why = "no privilege-separation folder /run/sshd and no sshd_launcher";
      return false;
#endif
    }
    for (const char* a : {kSshdProgram, "-D", "-e", "-f"}) argv.push_back(a);
    argv.push_back((dir_ / "sshd_config").string());
    platform::SpawnOptions so;
    so.stdout_file = log_file();
    so.stderr_file = log_file();
    const size_t mark = log().size();
    try {
      proc_ = platform::spawn(argv, so);
    } catch (const std::exception& e) {
      if (why) *why = std::string("sshd cannot start: ") + e.what();
      return false;
    }
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      // this server's own listener: another one may have taken the port since it was picked
      if (port_accepts(port_) && log_since(mark).find(listening) != std::string::npos) return true;
      if (proc_.poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (why) *why = "sshd did not start listening: " + log();
    kill();
    return false;
  }

 public:

  // SIGKILL to the server and every session process of it.
  void kill() {
    if (!proc_.valid() || proc_.poll()) return;
    platform::kill_tree(proc_.pid(), true);
    proc_.wait(std::chrono::seconds(5));
  }

  // The next start presents another host key.
  bool new_host_key(std::string* why = nullptr) { return make_ed25519_key(host_key(), why); }

  int port() const { return port_; }
  std::string user() const { return current_user(); }
  std::filesystem::path client_key() const { return dir_ / "client_key"; }
  std::filesystem::path host_key() const { return dir_ / "host_key"; }
  std::filesystem::path log_file() const { return dir_ / "sshd.log"; }
  std::string log() const {
    std::ifstream in(log_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The log written after `offset` bytes (an earlier log().size()).
  std::string log_since(size_t offset) const {
    const std::string all = log();
    return offset < all.size() ? all.substr(offset) : std::string();
  }

 private:
  void write_config() {
    std::string permit;
    for (int p : permit_ports_) permit += " 127.0.0.1:" + std::to_string(p);
    if (permit.empty()) permit = " none";
    std::ofstream(dir_ / "sshd_config")
        << "Port " << port_ << "\n"
        << "ListenAddress 127.0.0.1\n"
        << "HostKey " << host_key().string() << "\n"
        << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
        << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
        << "UsePAM no\n"
        << "StrictModes no\n"
        << "PermitRootLogin prohibit-password\n"
        << "PubkeyAuthentication yes\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "AllowTcpForwarding local\n"
        << "PermitOpen" << permit << "\n"
        << "AllowAgentForwarding no\n"
        << "X11Forwarding no\n"
        << "PermitTTY no\n"
        << "PrintMotd no\n"
        << "MaxStartups 100\n"
        << "LogLevel DEBUG1\n";
  }

  std::filesystem::path dir_;
  std::vector<int> permit_ports_;
  int port_;
  bool started_ = false;  // once started, the port stays (the tests restart it there)
  platform::Process proc_;
};

}  // namespace orvane::testing_support
