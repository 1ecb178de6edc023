// Throughput of the one fetch (engine/file_fetch.h: its watch, its temporary file flushed to the
// disk and moved into place) against a plain loopback read of the same file with the same HTTP
// client writing straight to a file. A 64 MiB body served from memory by a cpp-httplib server
// on loopback; bytes a second over each whole download.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/fs.h"
#include "bench_util.h"
#include "engine/file_fetch.h"

using namespace orvane;

namespace {

constexpr size_t kSize = size_t{64} << 20;

struct Served {
  Served() : body(kSize, 'x') {
    for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
    server.Get("/view", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "image/png");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dir = std::filesystem::temp_directory_path() / ("orvane_fetch_bench_" + random_hex(6));
    std::filesystem::create_directories(dir);
  }
  ~Served() {
    server.stop();
    thread.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/view"; }

  std::string body;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::filesystem::path dir;
};

Served& served() {
  static Served s;
  return s;
}

// The same GET with the same client, each piece written to the file as it comes.
void BM_PlainLoopbackRead(benchmark::State& state) {
  Served& s = served();
  const std::filesystem::path target = s.dir / "plain.png";
  for (auto _ : state) {
    httplib::Client cli("127.0.0.1", s.port);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t got = 0;
    auto res = cli.Get("/view", [&](const char* data, size_t n) {
      got += n;
      return write_all(fd, std::string_view(data, n));
    });
    ::close(fd);
    if (!res || got != kSize) state.SkipWithError("plain read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_PlainLoopbackRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchToFile(benchmark::State& state) {
  Served& s = served();
  const std::filesystem::path target = s.dir / "fetched.png";
  engine::FetchRequest request;
  request.url = s.url();
  const engine::FetchLimits limits;
  for (auto _ : state) {
    const engine::FetchOutcome got = engine::fetch_to_file(request, target, limits);
    if (!got.ok() || got.bytes != kSize) state.SkipWithError(got.error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_FetchToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
