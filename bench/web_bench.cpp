// Load on GET /api/app_version over loopback at 8, 32, 128 and 512 keep-alive connections:
//   GateAndRouter  the application (gate + router) on the 32-thread server
//   RouterOnly     the same server and router without the gate
//   BareHandler    a bare Boost.Beast server of the same shape (no router of ours)
//   IdleConnections the server's resident memory with 1,000 idle keep-alive connections
// Counters: requests per second, p50 and p99 latency; the last one also prints the ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/config.h"
#include "base/fs.h"
#include "base/json.h"
#include "bench_served.h"
#include "web/app.h"
#include "web/http_server.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 3.0;
const std::string kToken = "0123456789abcdef0123456789abcdef";

struct LoadResult {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  long errors = 0;
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

// One whole reply on fd (by Content-Length); false when the connection ended.
bool read_reply(int fd, std::string& buf, bool& close_after) {
  while (true) {
    size_t he = buf.find("\r\n\r\n");
    if (he != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > he) return false;
      size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= he + 4 + len) {
        close_after = buf.find("Connection: close") < he;
        bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0;
        buf.erase(0, he + 4 + len);
        return ok;
      }
    }
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

LoadResult run_load(int port, const std::string& request, int connections) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      std::string buf;
      lat[c].reserve(200000);
      while (!stop.load(std::memory_order_relaxed)) {
        if (fd < 0) {
          fd = connect_to(port);
          buf.clear();
          if (fd < 0) {
            ++errors;
            continue;
          }
        }
        auto t0 = Clock::now();
        bool close_after = false;
        bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                  read_reply(fd, buf, close_after);
        auto t1 = Clock::now();
        if (ok) {
          lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        } else {
          ++errors;
        }
        if (!ok || close_after) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  LoadResult r;
  r.errors = errors.load();
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.rps = static_cast<double>(all.size()) / secs;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

const std::string kRequest = "GET /api/app_version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Token: " + kToken + "\r\n\r\n";

LoadResult g_full, g_router, g_bare;

void report(benchmark::State& state, const LoadResult& r) {
  state.counters["rps"] = r.rps;
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["errors"] = static_cast<double>(r.errors);
}

fs::path temp_folder() {
  fs::path p = fs::temp_directory_path() / ("orvane-webbench-" + random_hex(6));
  fs::create_directories(p);
  return p;
}

void BM_GateAndRouter(benchmark::State& state) {
  fs::path dir = temp_folder();
  web::AppOptions o = bench::app_options(dir, kToken);
  o.version = APP_VERSION;
  o.first_run_completed = [] { return true; };
  auto app = web::build_web_app(o);
  web::HttpServer server(app->router());
  int port = server.bind("127.0.0.1", 0);
  server.start();
  for (auto _ : state) g_full = run_load(port, kRequest, static_cast<int>(state.range(0)));
  server.stop();
  report(state, g_full);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_RouterOnly(benchmark::State& state) {
  web::Router router;
  web::RouteGroup g("app");
  g.get("/api/app_version", "api_app_version",
        [](web::Request&) { return web::json_reply({{"version", APP_VERSION}}); });
  router.mount(g);
  web::HttpServer server(router);
  int port = server.bind("127.0.0.1", 0);
  server.start();
  for (auto _ : state) g_router = run_load(port, kRequest, static_cast<int>(state.range(0)));
  server.stop();
  report(state, g_router);
}

// A bare asynchronous Beast server: read a request, answer the same JSON, keep the connection.
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  explicit BareSession(net::ip::tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
      res->set(http::field::content_type, "application/json");
      res->body() = dump_reply({{"version", APP_VERSION}});
      res->prepare_payload();
      http::async_write(self->stream_, *res, [self, res](beast::error_code ec2, size_t) {
        if (!ec2) self->read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};

struct BareServer {
  net::io_context ioc;
  net::ip::tcp::acceptor acc{ioc};
  std::vector<std::thread> threads;
  int port = 0;
  BareServer() {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acc.open(ep.protocol());
    acc.set_option(net::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen(net::socket_base::max_listen_connections);
    port = acc.local_endpoint().port();
    accept();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  void accept() {
    acc.async_accept(net::make_strand(ioc), [this](beast::error_code ec, net::ip::tcp::socket s) {
      if (ec) return;
      s.set_option(net::ip::tcp::no_delay(true));
      std::make_shared<BareSession>(std::move(s))->read();
      accept();
    });
  }
  ~BareServer() {
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

void BM_BareHandler(benchmark::State& state) {
  BareServer svr;
  for (auto _ : state) g_bare = run_load(svr.port, kRequest, static_cast<int>(state.range(0)));
  report(state, g_bare);
  if (g_full.rps > 0 && g_router.rps > 0) {
    state.counters["bare_over_full_rps"] = g_bare.rps / g_full.rps;
    state.counters["full_over_bare_p99"] = g_full.p99_us / std::max(1.0, g_bare.p99_us);
    state.counters["bare_over_router_rps"] = g_bare.rps / g_router.rps;
  }
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Resident memory of the process (server and the idle sockets' user-space side) as 1,000
// connections that have each made one request sit idle.
void BM_IdleConnections(benchmark::State& state) {
  web::Router router;
  web::RouteGroup g("app");
  g.get("/api/app_version", "api_app_version",
        [](web::Request&) { return web::json_reply({{"version", APP_VERSION}}); });
  router.mount(g);
  web::HttpServer server(router);
  int port = server.bind("127.0.0.1", 0);
  server.start();
  const int n = static_cast<int>(state.range(0));
  long before = 0, after = 0;
  std::vector<int> fds;
  for (auto _ : state) {
    (void)run_load(port, kRequest, 8);  // warm the pool
    before = rss_kib();
    for (int i = 0; i < n; ++i) {
      int fd = connect_to(port);
      if (fd < 0) break;
      std::string buf;
      bool close_after = false;
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
      read_reply(fd, buf, close_after);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = rss_kib();
  }
  state.counters["connections"] = static_cast<double>(fds.size());
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_delta_kib"] = static_cast<double>(after - before);
  state.counters["kib_per_conn"] = fds.empty() ? 0 : static_cast<double>(after - before) / fds.size();
  for (int fd : fds) ::close(fd);
  server.stop();
}

}  // namespace

BENCHMARK(BM_GateAndRouter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(8)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_RouterOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(8)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_BareHandler)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(8)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1000);
