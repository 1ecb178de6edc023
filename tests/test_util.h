// Small tools shared by the tests: a temporary folder, whole-file reads and writes, a free
// loopback port and text checks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::testing_support {

// A fresh folder under the system temporary folder, removed with all it holds at the end
// (also when a test left it read-only).
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "orvane_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path path;
};

// While alive, a folder that refuses new files to whoever runs the test: its mode 0555, and
// for a user whom modes do not stop (root), the file system's immutable attribute as well.
// refuses() says whether a probe file was refused; the folder is given back at the end.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    namespace sfs = std::filesystem;
    std::error_code ec;
    sfs::permissions(folder_, sfs::perms::owner_read | sfs::perms::owner_exec | sfs::perms::group_read |
                                  sfs::perms::group_exec | sfs::perms::others_read | sfs::perms::others_exec, ec);
    if (!probe_refused()) set_immutable(true);
    refuses_ = probe_refused();
  }
  ~ReadOnlyFolder() { release(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool refuses() const { return refuses_; }
  void release() {
    if (immutable_) set_immutable(false);
    std::error_code ec;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }

 private:
  bool probe_refused() const {
    const std::filesystem::path probe = folder_ / ".write_probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }
  void set_immutable(bool on) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
    }
    ::close(fd);
  }

  std::filesystem::path folder_;
  bool immutable_ = false;
  bool refuses_ = false;
};

// The whole file; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content.
inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A loopback TCP port that was free a moment ago. It is drawn below the kernel's range for
// outgoing connections, so that no connection of another test takes it as its own end before
// the test binds it (a server started again on its port, a tunnel listening again), and a
// connect to it while nothing listens cannot meet itself.
inline int free_port() {
  auto binds = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ok ? static_cast<int>(ntohs(a.sin_port)) : 0;
  };
  int outgoing_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> outgoing_low;
  const int low = std::max(1024, outgoing_low - 12000);
  if (outgoing_low - low >= 1000) {
    static std::mutex mu;
    static std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> pick(low, outgoing_low - 1);
    for (int tries = 0; tries < 200; ++tries) {
      int port;
      {
        std::lock_guard<std::mutex> l(mu);
        port = pick(gen);
      }
      if (binds(port)) return port;
    }
  }
  return binds(0);
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Occurrences of `part` that do not overlap.
inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every fragment occurs, each after the previous one.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    const size_t found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p;
    at = found + p.size();
  }
}

}  // namespace orvane::testing_support
