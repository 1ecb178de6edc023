// Throughput and latency of the cloud SSH tunnel against a real OpenSSH server on loopback:
// MB/s of 64 MiB /view bodies over 1, 8 and 32 connections at once, through the tunnel and
// directly, and the time of one small request on a kept-alive connection, through the tunnel
// and directly (the difference is the latency the tunnel adds). Needs /usr/sbin/sshd.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/cloud_tunnel.h"
#include "sshd/openssh_server.h"

using namespace orvane;

namespace {

// Times the same HTTP GETs along two routes, straight to an in-process server or through an SSH
// tunnel that ends at that server. Each benchmark builds its own Rig outside the timed loop, gives
// up with the stored reason when the tunnel did not come up, and takes the port of the route under
// test from Rig::port. Clients connect with connect_to and read whole replies with get, while
// BodyServer answers each connection on a thread of its own.
constexpr size_t kBody = 64u << 20;

// Gives a connected loopback socket that the caller must close, or -1 with nothing left open.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One send may take only part of a large body, so p and n advance by what was taken until n is 0.
// With MSG_NOSIGNAL a peer that has closed gives a plain false; otherwise SIGPIPE would end the
// whole process.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A keep-alive HTTP server: "/view" answers kBody bytes, anything else "ok". Its threads hold
// only the listening socket and the shared body, so they may outlive the object.
class BodyServer {
 public:
  BodyServer() : body_(std::make_shared<const std::string>(kBody, 'x')) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays 0, so bind picks a free port and getsockname has to read it back for port_.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_, body = body_] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // The copied shared_ptr keeps the body alive for as long as serve works with its plain
        // reference.
        std::thread([c, body] { serve(c, *body); }).detach();
      }
    }).detach();
  }
  // Shutting the listening socket down makes the blocked accept fail, which ends the accept loop.
  ~BodyServer() { ::shutdown(fd_, SHUT_RDWR); }
  BodyServer(const BodyServer&) = delete;
  BodyServer& operator=(const BodyServer&) = delete;
  int port() const { return port_; }

 private:
  static void serve(int c, const std::string& body) {
    // Head and body go out in separate sends; without TCP_NODELAY the short "ok" could wait for
    // the head to be acknowledged and inflate the small-request latency.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(tmp, static_cast<size_t>(n));
      }
      // Must be read before the erase, which drops the request line. Bytes past the blank line
      // stay in buf as the start of the next request.
      const bool view = buf.rfind("GET /view", 0) == 0;
      buf.erase(0, end + 4);
      const size_t size = view ? body.size() : 2;
      // The connection stays open after a reply, so Content-Length is what tells the client where
      // the body ends.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      if (!send_all(c, head.data(), head.size()) || !send_all(c, view ? body.data() : "ok", size)) {
        ::close(c);
        return;
      }
    }
  }
  std::shared_ptr<const std::string> body_;
  int fd_ = -1;
  int port_ = 0;
};

// One GET on an open connection; the body's length, 0 on failure.
size_t get(int fd, const char* path) {
  const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!send_all(fd, req.data(), req.size())) return 0;
  std::string head;
  char tmp[65536];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    head.append(tmp, static_cast<size_t>(n));
  }
  const size_t at = head.find("Content-Length: ");
  const size_t length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  // Body bytes that arrived together with the head count as read. For the "ok" reply the blank
  // line is found at 34 and 40 bytes came in all, so got is 40 - 34 - 4 = 2 and the loop below
  // does not run.
  size_t got = head.size() - end - 4;
  while (got < length) {
    const ssize_t n = ::recv(fd, tmp, std::min(sizeof tmp, length - got), 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  return length;
}

// The body server, an sshd that forwards to it, and a tunnel through that sshd.
struct Rig {
  Rig() {
    char tmpl[] = "/tmp/orvane_tunnel_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    // server is a member, so it is already listening when this body runs and its port can be
    // handed to sshd.
    sshd = std::make_unique<testing_support::OpenSshServer>(dir / "sshd", std::vector<int>{server.port()});
    // An early return leaves tunnel null and ok false, so port(true) may be called only after ok
    // was checked.
    if (!sshd->start(&why)) return;
    engine::CloudTunnelOptions o;
    o.user = sshd->user();
    o.local_port = testing_support::free_port();
    o.remote_port = server.port();
    o.host_key_file = dir / "pins.json";
    tunnel = std::make_unique<engine::CloudTunnel>(o);
    auto r = tunnel->connect("127.0.0.1", sshd->port(), "", sshd->client_key().string());
    if (!r.first) why = r.second;
    ok = r.first;
  }
  ~Rig() {
    // The tunnel goes before the sshd it runs through, and the folder last because both were given
    // paths in it. The body server, declared first, is destroyed after this body.
    tunnel.reset();
    sshd.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  int port(bool through) const { return through ? tunnel->local_port() : server.port(); }

  BodyServer server;
  std::filesystem::path dir;
  std::unique_ptr<testing_support::OpenSshServer> sshd;
  std::unique_ptr<engine::CloudTunnel> tunnel;
  bool ok = false;
  std::string why;
};

void BM_Throughput(benchmark::State& state, bool through) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError(("no tunnel: " + rig.why).c_str());
    return;
  }
  const int conns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<size_t> bytes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i)
      threads.emplace_back([&] {
        // Every thread opens a new connection in each iteration, so connecting is part of the
        // measured time.
        const int fd = connect_to(rig.port(through));
        if (fd < 0) return;
        bytes += get(fd, "/view");
        ::close(fd);
      });
    for (auto& t : threads) t.join();
    // A failed connect adds nothing and a failed get adds 0, so one lost body is enough to miss
    // the expected sum.
    if (bytes != kBody * static_cast<size_t>(conns)) state.SkipWithError("a body came short");
  }
  // With 8 connections and 2 iterations this is 2 * 8 * 64 MiB = 1 GiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * conns * static_cast<int64_t>(kBody));
}

void BM_SmallRequest(benchmark::State& state, bool through) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError(("no tunnel: " + rig.why).c_str());
    return;
  }
  // Opened once before the loop, so the samples hold request round trips without the cost of
  // connecting.
  const int fd = connect_to(rig.port(through));
  std::vector<double> times;  // microseconds per request
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (get(fd, "/small") != 2) state.SkipWithError("request failed");
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    // With 1000 samples these are the sorted entries 500 and 990; the index stays below the size
    // for any count above zero.
    state.counters["p50_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[times.size() * 99 / 100];
  }
  ::close(fd);
}

// Real time is used because the transfers run in other threads while the benchmark thread waits in
// join.
BENCHMARK_CAPTURE(BM_Throughput, direct, false)->Arg(1)->Arg(8)->Arg(32)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Throughput, tunnel, true)->Arg(1)->Arg(8)->Arg(32)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SmallRequest, direct, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SmallRequest, tunnel, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
