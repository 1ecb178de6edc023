// Engine manager: the cached online test under 32 callers at once (it must answer from memory
// while status requests pile up), and the workflow file check over 30 and 300 files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "core/settings.h"
#include "engine/engine_manager.h"

using namespace orvane;

namespace {

std::filesystem::path bench_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane_bench_" + name + "_" + random_hex(6));
  std::filesystem::create_directories(dir);
  return dir;
}

engine::EngineManager& cached_manager() {
  static const auto dir = bench_dir("engine_manager");
  static Settings settings(dir / "settings.json");
  static engine::EngineManager manager([] {
    engine::EngineManagerOptions o;
    o.port = 1;  // nothing listens: the first probe stores false
    o.probe_thread = false;
    o.cache_ttl = 1e9;
    return o;
  }(), settings);
  return manager;
}

void BM_CachedIsRunning(benchmark::State& state) {
  auto& m = cached_manager();
  m.is_running();
  for (auto _ : state) benchmark::DoNotOptimize(m.is_running());
}
BENCHMARK(BM_CachedIsRunning)->Threads(32)->UseRealTime();

// n editor-format workflow files of about 20 KB, as the program ships them.
void BM_ValidateWorkflows(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const auto dir = bench_dir("workflows");
  std::string nodes;
  for (int i = 0; i < 60; ++i)
    nodes += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) +
             R"(,"type":"KSampler","pos":[10,20],"size":[315,262],"widgets_values":[42,"fixed",20,7,"euler","normal",1]})";
  const std::string text = R"({"last_node_id":60,"nodes":[)" + nodes + R"(],"links":[],"version":0.4})";
  for (int i = 0; i < n; ++i) atomic_write(dir / path_from("【软件专用】flow_" + std::to_string(i) + ".json"), text);
  Settings settings(dir / "settings.json");
  engine::EngineManagerOptions o;
  o.workflow_dir = dir;
  o.probe_thread = false;
  engine::EngineManager m(o, settings);
  for (auto _ : state) {
    Json report = m.validate_workflows();
    benchmark::DoNotOptimize(report);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ValidateWorkflows)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
