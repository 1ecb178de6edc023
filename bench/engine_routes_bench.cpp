// The page's polls of the engine routes under load: GET /api/comfyui_status and
// /api/comfyui_queue over 32 keep-alive connections while 10 engine-start event streams and one
// restart hold threads (the restart waits for an engine that never comes online, holding the
// manager's start lock; the streams' workers wait on that lock).
// Counters: requests per second, p50 and p99 latency of the polls, errors.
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
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "base/fs.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "platform/process.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "setup/engine_routes.h"
#include "bench_served.h"
#include "web/app.h"
#include "web/http_server.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Measures how quickly two status routes answer while other requests keep server threads blocked.
// The benchmark lays out a fake engine folder, serves the real routes on a loopback port, sends
// one restart and then the start streams, and only then lets poll_load run its client threads for
// kSeconds. Afterwards a MiniEngine takes the engine port so that the blocked requests can finish
// and be drained before the server stops. The order matters throughout: the restart has to be in
// place before the streams, and both before the polls.
constexpr double kSeconds = 3.0;
constexpr int kConnections = 32;
constexpr int kStreams = 10;
// The app is built with the same value that each request carries in X-Access-Token, so the two
// cannot drift apart.
const std::string kToken = "0123456789abcdef0123456789abcdef";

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

// Without keep_alive the server is asked to close after its reply, which lets a caller read until
// recv returns 0 instead of parsing lengths.
std::string request(const std::string& path, bool keep_alive = true) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Token: " + kToken + "\r\n" +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

// One whole reply (by Content-Length); false when the connection ended or the status is not 200.
bool read_reply(int fd, std::string& buf) {
  while (true) {
    const size_t he = buf.find("\r\n\r\n");
    if (he != std::string::npos) {
      const size_t cl = buf.find("Content-Length: ");
      // The length must stand in the head; a match after the blank line belongs to a body. A reply
      // that gives no length counts as failed.
      if (cl == std::string::npos || cl > he) return false;
      const size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // With the blank line at 80 and a length of 20, the reply is whole at 80 + 4 + 20 = 104
      // bytes; until then the loop reads on.
      if (buf.size() >= he + 4 + len) {
        // The status is taken before the erase removes it. Bytes after this reply stay in buf for
        // the next call.
        const bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0;
        buf.erase(0, he + 4 + len);
        return ok;
      }
    }
    char tmp[4096];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

struct LoadResult {
  double rps = 0, p50_us = 0, p99_us = 0;
  long errors = 0;
};

// Each connection alternates the two polls.
LoadResult poll_load(int port) {
  const std::string status = request("/api/comfyui_status"), queue = request("/api/comfyui_queue");
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  // One vector per connection lets the threads record without a lock; the outer vector never
  // changes size while they run.
  std::vector<std::vector<double>> lat(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      std::string buf;
      bool flip = false;
      while (!stop.load(std::memory_order_relaxed)) {
        if (fd < 0) {
          fd = connect_to(port);
          // Part of a reply from the dropped connection may still be in buf and would be parsed as
          // the start of the new one's.
          buf.clear();
          if (fd < 0) {
            ++errors;
            continue;
          }
        }
        // flip turns true before it is tested, so each connection begins with the status poll and
        // then alternates.
        const std::string& req = (flip = !flip) ? status : queue;
        const auto t0 = Clock::now();
        // The reply is read only when the whole request went out in one send; a short send counts
        // as an error.
        const bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
                        read_reply(fd, buf);
        if (ok) {
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } else {
          // Failed polls leave no latency sample, so the percentiles describe successful ones
          // only. The connection is given up because its place in the reply stream is no longer
          // known.
          ++errors;
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Read after the joins, since each thread finishes the poll it is in before it sees stop, and
  // that poll counts towards the rate.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  LoadResult r;
  r.errors = errors.load();
  // With no successful poll the rate and percentiles stay 0, and the indexing below is not
  // reached.
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.rps = static_cast<double>(all.size()) / secs;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// Answers every request with 200 "{}" on the engine port: the engine coming online at last.
class MiniEngine {
 public:
  explicit MiniEngine(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // One read is enough because the request's content does not matter; connections are
        // answered one after another.
        char tmp[4096];
        ::recv(c, tmp, sizeof tmp, 0);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~MiniEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses fd_ through this, so it must have ended before the object goes. The shutdown
    // above is what makes its waiting accept fail.
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A stop here finds no hanging assets.
struct NoResets : production::PipelineResets {
  int64_t reset_all_assets(const std::string&, const std::string&) override { return 0; }
  int64_t reset_interrupted_assets(const std::string&, const std::string&, bool) override { return 0; }
  Json force_reset_stage_tasks(const std::string&, const std::string&, const std::string&) override { return Json(); }
  Json end_project_work(const std::string&, const std::string&) override { return Json(); }
};

void BM_PollsWhileStreamsAndARestartHoldThreads(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("orvane-enginebench-" + random_hex(6));
  const fs::path root = dir / "ComfyUI";
  fs::create_directories(root / "venv" / "bin");
  std::ofstream(root / "main.py") << "# start script\n";
  {
    // The inner scope closes the stream, so the script is fully written before anything can run
    // it. A call with -c fails at once; any other call becomes a sleep that never opens the engine
    // port.
    std::ofstream py(root / "venv" / "bin" / "python");
    py << "#!/bin/sh\nif [ \"$1\" = -c ]; then exit 1; fi\nexec sleep 600\n";  // never comes online
  }
  // A file made by ofstream has no execute permission, and the script could not be started without
  // it.
  fs::permissions(root / "venv" / "bin" / "python", fs::perms::owner_all, fs::perm_options::add);

  // Manager, client and the later MiniEngine must all use this number. The fake python never
  // listens on it, so it is still there for MiniEngine to bind.
  const int engine_port = bench::free_port();
  Settings settings(dir / "settings.json");
  engine::EngineManagerOptions mo;
  mo.port = engine_port;
  mo.comfyui_root = root;
  mo.workflow_dir = root / "user" / "default" / "workflows";
  // Has to outlast both pauses and the polling, or the restart would give up and release the lock
  // during the measurement.
  mo.boot_timeout = 60;
  mo.stop_settle = 0;
  engine::EngineManager manager(mo, settings);
  engine::ComfyUIClient client("http://127.0.0.1:" + std::to_string(engine_port),
                               "ws://127.0.0.1:" + std::to_string(engine_port) + "/ws");
  ProjectStore store(dir / "projects");
  production::Orchestrator orchestrator(LlmFn{}, {});
  NoResets resets;
  setup::EngineRoutes routes(manager, client, settings, store, orchestrator, resets);

  web::AppOptions o = bench::app_options(dir, kToken);
  o.version = "bench";
  o.first_run_completed = [] { return true; };
  auto app = web::build_web_app(o);
  app->router().mount(routes.group());
  web::HttpServer server(app->router());
  // Port 0 leaves the choice to the system; the returned number is the one the clients connect to.
  const int port = server.bind("127.0.0.1", 0);
  server.start();

  // The restart holds a server thread and the start lock; the streams wait behind it.
  std::thread restart([port] {
    const int fd = connect_to(port);
    const std::string req = "POST /api/restart_engine HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Token: " + kToken +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char tmp[4096];
    // Reads until the server closes, so joining this thread means waiting for the restart's reply
    // to end.
    while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
    }
    ::close(fd);
  });
  // Gives the restart time to take the start lock; a stream sent too early could get it first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<int> streams;
  for (int i = 0; i < kStreams; ++i) {
    const int fd = connect_to(port);
    const std::string req = request("/api/start_comfyui", false);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    streams.push_back(fd);
  }
  // Lets the streams reach their wait before the first poll is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  LoadResult r;
  for (auto _ : state) r = poll_load(port);
  state.counters["rps"] = r.rps;
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["errors"] = static_cast<double>(r.errors);

  {
    MiniEngine online(engine_port);  // the restart's start ends, then each stream's at once
    // The restart holds the lock the streams wait for, so it is awaited first. MiniEngine has to
    // stay up until the last stream is drained.
    restart.join();
    for (int fd : streams) {
      char tmp[4096];
      while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
      }
      ::close(fd);
    }
  }
  // The fake python sleeps for 600 seconds and would otherwise outlive the benchmark.
  if (auto child = manager.proc()) platform::kill_tree(child->pid(), true);
  server.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// One iteration, because the blocked requests are set up once per run and released after the loop.
BENCHMARK(BM_PollsWhileStreamsAndARestartHoldThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
