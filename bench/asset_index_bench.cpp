// The roads that touch many assets of one project: "generate all" over 200, 2,000 and 10,000
// clips (each waiting on a finished scene image, the payload a stand-in), the start-up
// alignment putting back 100 and 1,000 assets left generating, a day's 2,000 task reports
// (each asset reported running, then done), one durable change of a record at 100, 1,000 and
// 10,000 assets, and the page's snapshot at 2,000 and 10,000 clips. The fsyncs each run makes
// are counted.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/fs.h"
#include "bench_pipeline.h"
#include "bench_util.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline_fake.h"
#include "production/routes/production_routes_detail.h"
#include "stages/llm/translator.h"
#include "stages/stage_state.h"

namespace {
std::atomic<int64_t> g_fsyncs{0};
}

// Every fsync of the program's code passes here and is counted.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  g_fsyncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace {

using namespace orvane;
using namespace orvane::production;

// An engine whose /history and /queue are empty.
class EmptyEngine {
 public:
  EmptyEngine() {
    server_.Get("/history", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
    server_.Get("/queue", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"queue_running": [], "queue_pending": []})", "application/json");
    });
    server_.set_tcp_nodelay(true);  // as the engine's own server: no answer held back for an ACK
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EmptyEngine() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Project {
 public:
  explicit Project(int engine_port = 9) : parts_("asset_index_bench_", engine_port) {
    testing_pipeline::PipelineScript script;
    script.build_payload = [](const std::string& pid, const Json& asset) {
      return Json{{"_pid", pid}, {"_asset_id", asset["asset_id"]}, {"seed", 7}};
    };
    script.available_memory = [] { return uint64_t{16} << 30; };
    parts_.start(std::move(script));
  }
  testing_pipeline::PipelineSet& pipeline() { return parts_.pipeline(); }
  AssetLibrary& library() { return parts_.library(); }
  Orchestrator& orchestrator() { return parts_.orchestrator(); }
  const fs::path& root() const { return parts_.root(); }

 private:
  bench::BenchPipeline parts_;
};

void count_fsyncs(benchmark::State& state, int64_t before, int64_t runs) {
  state.counters["fsyncs"] = static_cast<double>(g_fsyncs.load() - before) / static_cast<double>(runs ? runs : 1);
}

void BM_BatchGenerateClips(benchmark::State& state) {
  const int clips = static_cast<int>(state.range(0));
  Project p;
  const Json index = bench::clips_index(clips);
  bench::QuietStdout quiet;
  int64_t fsyncs = 0, runs = 0, queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.orchestrator().remove_tasks([](const Task&) { return true; });
    p.library().index().save("P", index);
    const int64_t before = g_fsyncs.load();
    state.ResumeTiming();
    queued = p.pipeline().queue.batch_generate("P", KIND_STORYBOARD_VIDEO);
    state.PauseTiming();
    fsyncs += g_fsyncs.load() - before;
    ++runs;
    state.ResumeTiming();
  }
  if (queued != clips) state.SkipWithError(("queued " + std::to_string(queued)).c_str());
  state.counters["fsyncs"] = static_cast<double>(fsyncs) / static_cast<double>(runs);
}
BENCHMARK(BM_BatchGenerateClips)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The alignment after a restart: `range(0)` assets of the project were left generating by
// tasks of an earlier run that never reached the engine; each is put back.
void BM_AlignmentPutsBack(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  EmptyEngine engine;
  Project p(engine.port());
  Json index{{"assets", Json::array()}, {"pipeline_assets", Json::array()}};
  for (int i = 0; i < assets; ++i) {
    Json a = make_asset(KIND_SCENE_IMAGE, "S" + std::to_string(i + 1), "雨夜的老街", "scene_prompts");
    a["state"] = STATE_GENERATING;
    a["task_id"] = "old-task-" + std::to_string(i);
    index["pipeline_assets"].push_back(std::move(a));
  }
  bench::QuietStdout quiet;
  int64_t changed = 0, fsyncs = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.library().index().save("P", index);
    const int64_t before = g_fsyncs.load();
    state.ResumeTiming();
    changed = p.pipeline().road.sync_task_status_with_comfyui();
    state.PauseTiming();
    fsyncs += g_fsyncs.load() - before;
    ++runs;
    state.ResumeTiming();
  }
  if (changed != assets) state.SkipWithError(("aligned " + std::to_string(changed)).c_str());
  state.counters["fsyncs"] = static_cast<double>(fsyncs) / static_cast<double>(runs);
}
BENCHMARK(BM_AlignmentPutsBack)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2,000 scene images each reported running, then done with its image, one after the other,
// until all of it is on disk.
void BM_DayOfTaskReports(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  Project p;
  Json index{{"assets", Json::array()}, {"pipeline_assets", Json::array()}};
  for (int i = 0; i < assets; ++i) {
    Json a = make_asset(KIND_SCENE_IMAGE, "S" + std::to_string(i + 1), "雨夜的老街", "scene_prompts");
    a["state"] = STATE_QUEUED;
    a["task_id"] = "task-" + std::to_string(i);
    index["pipeline_assets"].push_back(std::move(a));
  }
  const fs::path image = p.root() / "out.png";
  write_file(image, "png");
  bench::QuietStdout quiet;
  const int64_t before = g_fsyncs.load();
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.library().index().save("P", index);
    state.ResumeTiming();
    for (const Json& a : index["pipeline_assets"]) {
      const std::string aid = a["asset_id"].get<std::string>();
      const std::string tid = a["task_id"].get<std::string>();
      {
        // The running mark as the report writes it: joining the next write.
        AssetIndexStore::Unhurried unhurried;
        p.library().edit_pipeline_asset("P", aid, [&](Json& r) {
          if (r["task_id"] != tid) return false;
          r["state"] = STATE_GENERATING;
          return true;
        });
      }
      // The landing: the made state under the record's claim, on disk before it goes on.
      const LandFn made = TaskReports::made_by_task(tid, "image", Json(7), "2026-01-01T00:00:00");
      p.library().edit_pipeline_asset("P", aid, [&](Json& r) { return made(r, image.string()); });
      p.pipeline().reports.finalize_generated_asset("P", aid, KIND_SCENE_IMAGE, "场景", image.string(), "image");
    }
    p.library().index().flush();
    ++runs;
  }
  if (jstr(*p.library().get_asset("P", index["pipeline_assets"].back()["asset_id"].get<std::string>()), "state") !=
      STATE_GENERATED)
    state.SkipWithError("the last report was not written");
  count_fsyncs(state, before, runs);
}
BENCHMARK(BM_DayOfTaskReports)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One durable change of one record (waited for until it is on disk) in a project of 100, 1,000
// and 10,000 assets: the store's share of each durable mark on the production road.
void BM_OneDurableChange(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  Project p;
  Json index{{"assets", Json::array()}, {"pipeline_assets", Json::array()}};
  std::vector<std::string> ids;
  for (int i = 0; i < assets; ++i) {
    Json a = make_asset(KIND_SCENE_IMAGE, "S" + std::to_string(i + 1), "雨夜的老街", "scene_prompts");
    ids.push_back(a["asset_id"].get<std::string>());
    index["pipeline_assets"].push_back(std::move(a));
  }
  p.library().index().save("P", index);
  const int64_t before = g_fsyncs.load();
  int64_t runs = 0;
  for (auto _ : state) {
    const std::string& aid = ids[static_cast<size_t>(runs++) % ids.size()];
    p.library().edit_pipeline_asset("P", aid, [&](Json& r) {
      r["extra"] = Json{{"prompt_id", "prompt-" + std::to_string(runs)}};
      return true;
    });
  }
  count_fsyncs(state, before, runs);
}
BENCHMARK(BM_OneDurableChange)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelineSnapshot(benchmark::State& state) {
  Project p;
  p.library().index().save("P", bench::clips_index(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(p.pipeline().queue.snapshot("P"));
}
BENCHMARK(BM_PipelineSnapshot)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The snapshot's text written fresh (the index changed since the last one).
void BM_PipelineSnapshotText(benchmark::State& state) {
  Project p;
  p.library().index().save("P", bench::clips_index(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(p.pipeline().queue.snapshot_text("P"));
}
BENCHMARK(BM_PipelineSnapshotText)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The snapshot's text as the page's stream sends it, the index unchanged since the last one.
void BM_PipelineStreamSnapshot(benchmark::State& state) {
  Project p;
  p.library().index().save("P", bench::clips_index(static_cast<int>(state.range(0))));
  SnapshotTexts texts(p.pipeline().queue, p.library().index());
  for (auto _ : state) benchmark::DoNotOptimize(texts.text("P"));
}
BENCHMARK(BM_PipelineStreamSnapshot)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
