// Client overhead of one language-model call against the engine stand-in, which answers
// at once: queue, wait over the WebSocket, read the text back. Median and p99 over
// 200 calls, and the processor time of this process per call (user and system: the
// client's own work, the stand-in runs in a process of its own). The stand-in program
// (fake_engine) is started from the build folder.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench_util.h"
#include "base/fs.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "platform/process.h"

using namespace orvane;
using namespace orvane::engine;

namespace {

void BM_LlmCallOverhead(benchmark::State& state) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_engine";
  if (!std::filesystem::exists(exe)) {
    state.SkipWithError("fake_engine program not built");
    return;
  }
  auto root = std::filesystem::temp_directory_path() / ("orvane_bench_" + random_hex(6));
  std::filesystem::create_directories(root);
  int port = bench::free_port();
  platform::SpawnOptions so;
  so.discard_output = true;
  auto proc = platform::spawn({path_str(exe), "--port", std::to_string(port), "--root", path_str(root)}, so);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ComfyUIClient client(base, "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  LlmRunner llm(client);
  for (int i = 0; i < 200 && !client.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));

  auto cpu_ms = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
  };
  for (auto _ : state) {
    std::vector<double> ms;
    ms.reserve(200);
    const double cpu0 = cpu_ms();
    for (int i = 0; i < 200; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::string text = llm.run_llm("benchmark prompt");
      benchmark::DoNotOptimize(text);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["cpu_ms_per_call"] = (cpu_ms() - cpu0) / 200;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[static_cast<size_t>(ms.size() * 0.99) - 1];
  }
  proc.terminate();
  proc.wait(std::chrono::milliseconds(3000));
  std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(BM_LlmCallOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);
