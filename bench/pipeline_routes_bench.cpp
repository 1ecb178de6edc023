// The production routes over loopback at 200 and 2,000 pipeline assets: the snapshot route,
// the progress route, and one wake-up of an open pipeline stream (one record's state changed
// and notified, to the new snapshot at the reader).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/url.h"
#include "bench_util.h"
#include "bench_served.h"
#include "core/engine_work.h"
#include "core/settings.h"
#include "engine/cloud_tunnel.h"
#include "engine/engine_manager.h"
#include "engine/workflow_convert.h"
#include "production/assets/asset_model.h"
#include "production/assets/asset_run.h"
#include "production/routes/production_routes.h"

namespace {

using namespace orvane;
using namespace orvane::production;
namespace fs = std::filesystem;

// Times production routes through real HTTP requests to a server that Served sets up in the same
// process. Served fills an index, saves it, and starts serving last, so the first request already
// finds the records. The snapshot and progress benchmarks share run, which repeats one GET. The
// stream benchmark keeps a single connection open and alternates between changing a record and
// waiting for the event that follows.
const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string get(int port, const std::string& target) { return bench::get_status_line(port, target, kToken); }

// The engine is never started here.
struct NoEngineStart : engine::EngineStarter {
  bool ensure_running(const StatusFn&) override { return false; }
};

// No tunnel.
struct NoTunnel : engine::TunnelStatusReader {
  Json status() const override { return Json{{"state", "idle"}, {"connected", false}, {"host", nullptr}}; }
};

// The routes on a server of their own over a temporary folder holding `assets` pipeline records.
struct Served : bench::PipelineServed {
  // The base class is constructed before these members, which is why their initialisers can use
  // its client, wf_store and dir.
  NoEngineStart no_engine;
  engine::WorkflowConverter converter{client};
  AssetRunner asset_run{client, converter, LlmFn{}, wf_store};
  EngineWork engine_work;
  Settings settings{dir / "settings.json"};
  NoTunnel no_tunnel;
  std::unique_ptr<ProductionRouteServices> services;
  std::unique_ptr<ProductionRoutes> routes;
  std::string asset_id;

  explicit Served(int assets) : PipelineServed("pipeline_routes_bench") {
    services = std::make_unique<ProductionRouteServices>(store, library, pipeline->queue, pipeline->resets,
                                                         pipeline->road, pipeline->changes, orchestrator, no_engine,
                                                         selector, registry, asset_run, engine_work, client, settings,
                                                         no_tunnel);
    routes = std::make_unique<ProductionRoutes>(*services);
    // The task is really created in the orchestrator, so the task_id given to record 0 refers to
    // one it knows.
    const std::string task_id = orchestrator.create_task("scene_image", Json::object())->task_id();
    Json index = library.index().load(pid);
    for (int i = 0; i < assets; ++i) {
      Json a = make_asset(i % 2 ? KIND_SCENE_IMAGE : KIND_STORYBOARD_VIDEO, "S" + std::to_string(i),
                          "场景 " + std::to_string(i) + " 的画面描述", "scenes", "场景" + std::to_string(i));
      // Record 0 is the one the progress and stream benchmarks address. With no assets at all,
      // asset_id would stay empty.
      if (i == 0) {
        a["task_id"] = task_id;
        a["state"] = "generating";
        asset_id = jstr(a, "asset_id");
      }
      index["pipeline_assets"].push_back(std::move(a));
    }
    library.index().save(pid, index);
    serve(kToken, [this](web::Router& r) { register_production_routes(r, *routes); });
  }
  // Stopped here and not left to the base: routes and services are destroyed before the base's
  // destructor runs, and the registered handlers use them.
  ~Served() { stop(); }
};

void run(benchmark::State& state, bool progress) {
  orvane::bench::QuietStdout quiet;
  Served s(static_cast<int>(state.range(0)));
  const std::string target =
      "/api/project/" + s.pid + (progress ? "/asset/" + s.asset_id + "/progress" : std::string("/pipeline"));
  // One untimed request first, so a refused route ends as an error and not as a fast result.
  if (get(s.port, target) != "HTTP/1.1 200 OK") {
    state.SkipWithError("the route did not answer 200");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(get(s.port, target));
}

void BM_Snapshot(benchmark::State& state) { run(state, false); }
void BM_Progress(benchmark::State& state) { run(state, true); }

// One open stream; each round: a record's state changed and notified, then the new snapshot.
void BM_PipelineStreamWakeUp(benchmark::State& state) {
  orvane::bench::QuietStdout quiet;
  Served s(static_cast<int>(state.range(0)));
  // The server is already running, but no request has been sent, so the stream starts with this
  // period.
  s.services->pipeline_stream_period = 60;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("no connection");
    ::close(fd);
    return;
  }
  const std::string req = "GET /api/project/" + s.pid + "/pipeline/stream HTTP/1.1\r\nHost: x\r\nX-Access-Token: " +
                          kToken + "\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Holds what was received but not yet consumed, and carries it from one wait to the next.
  std::string seen;
  char buf[65536];
  // Receives until `mark` is found, then drops everything up to its end: with "data: " and a
  // buffer of "x data: {", what remains is "{". Searching the whole buffer also finds a mark split
  // over two reads. A closed connection or an error gives false.
  auto read_until = [&](const std::string& mark) {
    while (seen.find(mark) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    seen.erase(0, seen.find(mark) + mark.size());
    return true;
  };
  // Consumes the start of the snapshot sent on opening, so that it is not taken for the answer to
  // the first change.
  if (!read_until("data: ")) {
    state.SkipWithError("no first snapshot");
    ::close(fd);
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    // The record starts as "generating", so round one sets "queued", round two "generating" again,
    // and each write is a real change. It is stored before the notification, so that a woken
    // reader finds the new state.
    s.library.set_asset_state(s.pid, s.asset_id, flip ? "queued" : "generating");
    s.pipeline->changes.notify_change(s.pid);
    // The wait ends where the new event's data begins; the rest of that snapshot is read during
    // the next round.
    if (!read_until("data: ")) {
      state.SkipWithError("the stream ended");
      break;
    }
  }
  ::close(fd);
}

// Real time is used because the routes' work runs on the server's threads, which the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_Snapshot)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Progress)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineStreamWakeUp)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
