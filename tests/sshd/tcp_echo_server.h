// A loopback TCP server that echoes what it receives, counts connections that its peers
// closed, and can end its connections from its own side (the "cloud side" of a channel).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::testing_support {

// Waits until pred() holds, up to timeout; whether it held.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check catches a condition that came true during the final sleep, and gives a zero
  // timeout one look.
  return pred();
}

// One thread accepts and one thread per connection echoes. Each serve() thread alone closes its
// descriptor; other threads may only shut it down, through open_ under mu_.
class TcpEchoServer {
 public:
  TcpEchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // The address was bound with port 0, so the kernel chose a free port, which is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpEchoServer() {
    stop_ = true;
    // With the acceptor gone, no connection can appear after close_all(). The serving threads are
    // then joined outside mu_, which each of them takes on its way out.
    acceptor_.join();
    close_all();
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    ::close(fd_);
  }
  TcpEchoServer(const TcpEchoServer&) = delete;
  TcpEchoServer& operator=(const TcpEchoServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // Connections that ended because the peer closed them.
  int peer_closed() const { return peer_closed_; }
  // Ends every open connection from this side.
  void close_all() {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same lock as the shutdowns, so a thread woken by them does not count its end
    // as the peer's. Until keep_new() clears it, no ending is counted.
    closing_ = true;
    // shutdown() wakes the serving thread with an end of stream but leaves the descriptor number
    // valid until that thread closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Later connections are kept open again.
  void keep_new() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = false;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      // Held across both additions, so even a connection that ends at once finds its entry in
      // open_ when it cleans up.
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    char buf[65536];
    bool by_peer = false;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(mu_);
        by_peer = !closing_;
        break;
      }
      ssize_t off = 0;
      // send() may take only part: of 65536 bytes, a first send of 40000 leaves 25536 for the
      // next.
      while (off < n) {
        const ssize_t w = ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    if (by_peer) ++peer_closed_;
    // Removal and close share one lock, so close_all() cannot shut down a number the system has
    // already given to another connection.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (*it == c) {
        open_.erase(it);
        break;
      }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> peer_closed_{0};
  std::thread acceptor_;
  std::mutex mu_;
  bool closing_ = false;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

}  // namespace orvane::testing_support
