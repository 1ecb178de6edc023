// Load on GET /api/app_version over loopback, our server (gate and router of the application)
// side by side with a bare cpp-httplib server of one thread per connection, in turns within
// each case so that both see the same machine:
//   SideBySide/N     N keep-alive connections driven by client threads of this process
//   SideBySideWrk/N  the same driven by wrk (skipped when wrk is not installed)
//   HeldHandlers     six keep-alive clients while 40 other connections each wait 2 s in a handler
//   IdleConnections  the server's resident memory with 1,000 idle keep-alive connections
// Counters: requests per second and p50/p99 latency of each server, and their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/regex.h"
#include "base/fs.h"
#include "base/json.h"
#include "bench_served.h"
#include "core/config.h"
#include "platform/process.h"
#include "web/app.h"
#include "web/http_server.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// One side-by-side case drives 3 rounds x 2 servers x 1 s, about 6 s in all.
constexpr int kRounds = 3;             // turns of each server per case
constexpr double kTurnSeconds = 1.0;   // length of one turn
// Must stay above kRequest, which is built from it when the program starts.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kRequest =
    "GET /api/app_version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Token: " + kToken + "\r\n\r\n";

// The zeros stand when nothing was measured, and report_pair relies on that to leave out the
// ratio.
struct LoadResult {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  long errors = 0;
};

// When the load comes from this process, both ends of a connection take a descriptor here: 1,000
// idle connections need about 2,000. The soft limit is set to the hard limit or 8192, whichever is
// lower.
void raise_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Returns a connected socket that the caller must close, or -1. TCP_NODELAY sends the small
// request at once, so that Nagle's algorithm adds no delay to the latencies.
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
  // buf belongs to one connection: bytes beyond the current reply stay in it for the next call, so
  // it has to be emptied when the connection is replaced. A complete reply with a status other
  // than 200 is consumed and also gives false.
  while (true) {
    size_t he = buf.find("\r\n\r\n");
    if (he != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      // A match past the end of the headers is body text and does not count. A reply without this
      // header gives false, as its end could not be told.
      if (cl == std::string::npos || cl > he) return false;
      // 16 is the length of "Content-Length: ".
      size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // The 4 is the blank line's "\r\n\r\n". With headers ending at 120 and a length of 20, 144
      // bytes must have arrived; until then the loop reads on.
      if (buf.size() >= he + 4 + len) {
        // find gives npos when the header is absent, and npos is never below he, so this is then
        // false.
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

// Latencies of many turns, merged.
struct Samples {
  // run_load adds to these three fields on each turn, so a result covers all the turns of one
  // server together.
  std::vector<double> lat_us;
  double seconds = 0;
  long errors = 0;

  LoadResult result() {
    LoadResult r;
    r.errors = errors;
    if (lat_us.empty() || seconds <= 0) return r;
    // Sorts in place, then reads the percentiles by index. With 200 latencies p50 is element 100
    // and p99 element 198.
    std::sort(lat_us.begin(), lat_us.end());
    r.rps = static_cast<double>(lat_us.size()) / seconds;
    r.p50_us = lat_us[lat_us.size() / 2];
    r.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
    return r;
  }
};

// `connections` client threads, each sending `request` on its keep-alive connection and
// waiting for the reply, for `secs`; latencies added to `out`.
void run_load(int port, const std::string& request, int connections, double secs, Samples& out) {
  std::atomic<bool> stop{false};
  // One vector per thread, with the outer one sized beforehand, so the threads record without a
  // lock. They are merged after the joins.
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      std::string buf;
      // Room for 100,000 latencies up front keeps reallocation out of the loop for most of a
      // turn's requests.
      lat[c].reserve(100000);
      while (!stop.load(std::memory_order_relaxed)) {
        // A lost connection is replaced here, before the clock is read, so reconnecting does not
        // count as latency. The buffer is cleared because its remains belong to the old
        // connection.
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
        // One request is in flight per connection at a time. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; otherwise SIGPIPE would end the program.
        bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                  read_reply(fd, buf, close_after);
        auto t1 = Clock::now();
        if (ok) {
          lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        } else {
          ++errors;
        }
        // After a failure the stream's position is unknown, and after "Connection: close" the
        // server will drop it, so either way the next pass connects afresh.
        if (!ok || close_after) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, because requests under way at the stop still finish and are counted.
  // With a handler of 2 s that can add up to about 2 s to the turn.
  out.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : lat) out.lat_us.insert(out.lat_us.end(), v.begin(), v.end());
  out.errors += errors.load();
}

// ---- the two servers ----

struct Ours {
  // The application in a temporary folder, served on a port of its own. The server is built on the
  // app's router, so the app has to outlive it.
  fs::path dir = fs::temp_directory_path() / ("orvane-webbench-" + random_hex(6));
  std::unique_ptr<web::WebApp> app;
  std::unique_ptr<web::HttpServer> server;
  int port = -1;

  // `routes` adds routes of the benchmark's own
  explicit Ours(const std::function<void(web::Router&)>& routes = {}) {
    fs::create_directories(dir);
    web::AppOptions o = bench::app_options(dir, kToken);
    o.version = APP_VERSION;
    o.first_run_completed = [] { return true; };
    app = web::build_web_app(o);
    // The extra routes are mounted before the server is created and started, so no request can
    // meet a router that is still changing.
    if (routes) routes(app->router());
    server = std::make_unique<web::HttpServer>(app->router());
    // Port 0 lets the system choose a free one, and bind returns the choice.
    port = server->bind("127.0.0.1", 0);
    server->start();
  }
  ~Ours() {
    // Server first, then the app whose router it uses, and the folder last, once neither is left
    // to use it.
    server.reset();
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// cpp-httplib with a thread for every connection, each kept alive as a browser keeps it.
struct Bare {
  httplib::Server svr;
  std::thread thread;
  int port = -1;

  explicit Bare(int connections) {
    // A worker of this library stays with a connection for as long as it is kept alive. With fewer
    // threads than connections some would wait unserved; 8 are spare.
    const size_t n = static_cast<size_t>(connections) + 8;
    svr.new_task_queue = [n] { return new httplib::ThreadPool(n); };
    // About 1.07 billion requests per connection, so the limit is not met within a case. The 120 s
    // timeout below carries the idle connections of a client across pauses.
    svr.set_keep_alive_max_count(1 << 30);
    svr.set_keep_alive_timeout(120);
    svr.set_tcp_nodelay(true);
    // The body is built once and captured by the handler, so a request costs little beyond the
    // library's own work.
    const std::string body = dump_reply({{"version", APP_VERSION}});
    svr.Get("/api/app_version", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    // Binding happens here, before the thread exists, so the port is known when the constructor
    // ends.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Bare() {
    // listen_after_bind returns only once the server is stopped, so a join placed first would not
    // end.
    svr.stop();
    thread.join();
  }
};

void report(benchmark::State& state, const std::string& who, const LoadResult& r) {
  state.counters[who + "_rps"] = r.rps;
  state.counters[who + "_p50_us"] = r.p50_us;
  state.counters[who + "_p99_us"] = r.p99_us;
  state.counters[who + "_errors"] = static_cast<double>(r.errors);
}

void report_pair(benchmark::State& state, const LoadResult& ours, const LoadResult& bare) {
  report(state, "ours", ours);
  report(state, "bare", bare);
  // Above 1 means our server handled more: 30,000 against 24,000 requests per second gives 1.25.
  // Without a figure for the bare server the ratio is left out.
  if (bare.rps > 0) state.counters["ours_over_bare_rps"] = ours.rps / bare.rps;
}

void BM_SideBySide(benchmark::State& state) {
  raise_fd_limit();
  const int conns = static_cast<int>(state.range(0));
  Ours ours;
  Bare bare(conns);
  Samples a, b;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Both servers live through the whole case, but one is loaded at a time, and a and b gather
      // their own turns.
      run_load(ours.port, kRequest, conns, kTurnSeconds, a);
      run_load(bare.port, kRequest, conns, kTurnSeconds, b);
    }
  }
  report_pair(state, a.result(), b.result());
}

// ---- wrk ----

double wrk_duration_us(const std::string& text) {
  // strtod stops at the unit: "850.00us" gives 850, "1.25ms" gives 1250, "1.50m" gives 90,000,000
  // and "2.00s" gives 2,000,000. The "ms" test has to come before the one for "m", which it
  // contains.
  double v = std::strtod(text.c_str(), nullptr);
  if (text.find("us") != std::string::npos) return v;
  if (text.find("ms") != std::string::npos) return v * 1e3;
  if (text.find("m") != std::string::npos && text.find("ms") == std::string::npos) return v * 60e6;
  return v * 1e6;  // "s"
}

// One wrk run; requests are added to `out` so that turns can be averaged.
struct WrkTotals {
  // wrk prints percentiles and not single latencies, so turns cannot be merged exactly. The median
  // is averaged and p99 is the worst turn: medians of 100, 120 and 140 give 120, while p99s of
  // 900, 1500 and 1100 give 1500.
  double requests = 0, seconds = 0, p50_sum = 0, p99_max = 0, cpu_us = 0;
  long errors = 0;
  int runs = 0;
  LoadResult result() const {
    LoadResult r;
    if (runs == 0 || seconds <= 0) return r;
    r.rps = requests / seconds;
    r.p50_us = p50_sum / runs;
    r.p99_us = p99_max;
    r.errors = errors;
    return r;
  }
  // processor time of this process (the server under load) per request
  double cpu_us_per_request() const { return requests > 0 ? cpu_us / requests : 0; }
};

// User plus system time of this process over all its threads. wrk runs as a child and is not
// included.
double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

bool run_wrk(const std::string& wrk, int port, int conns, double secs, WrkTotals& out) {
  // wrk refuses to run with fewer connections than threads, so one connection gets one thread.
  const int threads = std::min(conns, 8);
  const double cpu0 = process_cpu_us();
  // The run's length plus 30 s of grace: 32,000 ms for a run of 2 s.
  platform::RunResult rr = platform::run(
      {wrk, "-t", std::to_string(threads), "-c", std::to_string(conns), "-d",
       std::to_string(static_cast<int>(secs)) + "s", "--latency", "-H", "X-Access-Token: " + kToken,
       "http://127.0.0.1:" + std::to_string(port) + "/api/app_version"},
      std::chrono::milliseconds(static_cast<int64_t>(secs * 1000) + 30000));
  const double cpu = process_cpu_us() - cpu0;
  const std::string& t = rr.output;
  // Matches text such as "51234 requests in 2.10s"; the third group tells seconds from
  // milliseconds.
  const Regex total(R"((\d+) requests in ([0-9.]+)(m?s))");
  const Regex p50_line(R"(\n\s*50%\s+([0-9.]+\w+))");
  const Regex p99_line(R"(\n\s*99%\s+([0-9.]+\w+))");
  const Regex non_2xx(R"(Non-2xx or 3xx responses: (\d+))");
  const Regex socket_errors(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))");
  const auto m = total.search(t);
  if (!m) return false;
  double secs_run = std::stod(m->group(2)) * (m->group(3) == "ms" ? 1e-3 : 1.0);
  double reqs = std::stod(m->group(1));
  const auto p50 = p50_line.search(t);
  const auto p99 = p99_line.search(t);
  if (!p50 || !p99) return false;
  // From here on the output has been understood. The returns of false come earlier, so a rejected
  // run leaves the totals untouched.
  if (const auto bad = non_2xx.search(t)) out.errors += std::stol(bad->group(1));
  // The four counts of this line (connect, read, write, timeout) go into the one error total.
  if (const auto bad = socket_errors.search(t))
    for (int g = 1; g <= 4; ++g) out.errors += std::stol(bad->group(g));
  out.requests += reqs;
  out.cpu_us += cpu;
  out.seconds += secs_run;
  out.p50_sum += wrk_duration_us(p50->group(1));
  out.p99_max = std::max(out.p99_max, wrk_duration_us(p99->group(1)));
  ++out.runs;
  return true;
}

void BM_SideBySideWrk(benchmark::State& state) {
  const std::string wrk = platform::which("wrk");
  if (wrk.empty()) {
    state.SkipWithError("wrk is not installed");
    for (auto _ : state) {
    }
    return;
  }
  raise_fd_limit();
  const int conns = static_cast<int>(state.range(0));
  Ours ours;
  Bare bare(conns);
  WrkTotals a, b;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      // The first output that cannot be read ends the rounds: && skips the bare server's turn, and
      // ok stops the loop. A full case is 3 rounds x 2 servers x 2 s, about 12 s.
      ok = run_wrk(wrk, ours.port, conns, 2, a) && run_wrk(wrk, bare.port, conns, 2, b);
    }
  }
  if (!ok) state.SkipWithError("wrk's output was not understood");
  report_pair(state, a.result(), b.result());
  state.counters["ours_cpu_us_per_req"] = a.cpu_us_per_request();
  state.counters["bare_cpu_us_per_req"] = b.cpu_us_per_request();
}

// Six keep-alive clients (a browser's connections) while 40 other connections each ask for a
// handler that takes 2 s, again and again.
void BM_HeldHandlers(benchmark::State& state) {
  raise_fd_limit();
  // Declared before the server, so it is still there for handlers that finish while the server
  // shuts down.
  std::atomic<int> in_handler{0};
  Ours ours([&](web::Router& r) {
    web::RouteGroup g("bench");
    g.get("/api/bench/slow", "slow", [&](web::Request&) {
      // Counts the handlers inside their 2 s wait, which tells the case below when the load is in
      // place.
      ++in_handler;
      std::this_thread::sleep_for(std::chrono::seconds(2));
      --in_handler;
      return web::json_reply({{"slow", true}});
    });
    r.mount(g);
  });
  const std::string slow =
      "GET /api/bench/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Token: " + kToken + "\r\n\r\n";
  Samples held, plain;
  int held_at_start = 0;
  for (auto _ : state) {
    // 3 x 1 s + 2 s = 5 s, longer than the 3 s of the plain clients, so the slow requests are
    // there throughout their turn. The extra 2 s also cover the wait below.
    std::thread background([&] { run_load(ours.port, slow, 40, kRounds * kTurnSeconds + 2, held); });
    // Waits at most 500 x 2 ms, about 1 s, for the 40 handlers. The number reached is reported as
    // held_at_start, where less than 40 means that the plain clients started under a lighter load.
    for (int i = 0; i < 500 && in_handler.load() < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    held_at_start = in_handler.load();
    run_load(ours.port, kRequest, 6, kRounds * kTurnSeconds, plain);
    background.join();
  }
  report(state, "plain", plain.result());
  state.counters["held_at_start"] = held_at_start;
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // "VmRSS:" is 6 characters long, and strtol skips the blanks before the number, which the kernel
  // gives in units of 1024 bytes. The result is 0 when the line is not found.
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Resident memory of the process (server and the idle sockets' user-space side) as 1,000
// connections that have each made one request sit idle.
void BM_IdleConnections(benchmark::State& state) {
  raise_fd_limit();
  // A router with this single route, without the application around it, so the figure is mostly
  // that of the connections.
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
    Samples warm;
    run_load(port, kRequest, 8, 1.0, warm);  // warm the loops
    // Read after the warm-up, so memory that the server takes on its first requests is not charged
    // to the idle connections.
    before = rss_kib();
    for (int i = 0; i < n; ++i) {
      int fd = connect_to(port);
      // Stops at the first refused connection. The counters below use the number really opened, so
      // the share per connection stays right.
      if (fd < 0) break;
      std::string buf;
      bool close_after = false;
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
      // Waiting for the reply makes sure that the server has accepted and served the connection
      // before it goes idle.
      read_reply(fd, buf, close_after);
      fds.push_back(fd);
    }
    // Gives the server 200 ms to settle before the second reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = rss_kib();
  }
  state.counters["connections"] = static_cast<double>(fds.size());
  state.counters["rss_before_kib"] = static_cast<double>(before);
  state.counters["rss_delta_kib"] = static_cast<double>(after - before);
  // A growth of 12,000 KiB over 1,000 connections gives 12. With none open it reports 0 and does
  // not divide.
  state.counters["kib_per_conn"] = fds.empty() ? 0 : static_cast<double>(after - before) / fds.size();
  // The sockets stay open until both readings are done, and the client ends close before the
  // server stops.
  for (int fd : fds) ::close(fd);
  server.stop();
}

}  // namespace

#define CONNECTION_COUNTS ->Arg(1)->Arg(6)->Arg(32)->Arg(128)->Arg(512)
// One iteration is enough, since a case sets its own length by the clock. Its time merely repeats
// that length; the findings are in the counters.
BENCHMARK(BM_SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime() CONNECTION_COUNTS;
BENCHMARK(BM_SideBySideWrk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime() CONNECTION_COUNTS;
BENCHMARK(BM_HeldHandlers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the number of idle connections. A second iteration would add that many again to
// the same list, so the count is fixed at one.
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1000);
