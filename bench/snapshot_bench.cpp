// The pipeline snapshot of a project of 100 to 10,000 clips (and 50 scene images), written
// fresh from the index: the stream's text and the snapshot route's reply text, each side by
// side with its yardstick, one dump_stream (or dump_reply) of the same snapshot record already
// built; and the record built and written as the route wrote it before (copies of every record).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "bench_pipeline.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline_fake.h"

namespace {

using namespace orvane;
using namespace orvane::production;

class Project {
 public:
  explicit Project(int clips) : parts_("snapshot_bench_", 9) {
    parts_.start(testing_pipeline::PipelineScript{});
    parts_.library().index().save("P", bench::clips_index(clips));
  }
  AssetQueue& queue() { return parts_.pipeline().queue; }

 private:
  bench::BenchPipeline parts_;
};

void set_bytes(benchmark::State& state, size_t bytes) {
  state.counters["text_KB"] = static_cast<double>(bytes) / 1024;
}

void BM_SnapshotStreamText(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = p.queue().snapshot_text("P");
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_bytes(state, bytes);
}

void BM_SnapshotStreamYardstick(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  const Json snapshot = p.queue().snapshot("P");
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = dump_stream(snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_bytes(state, bytes);
}

void BM_SnapshotReplyText(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = p.queue().snapshot_reply_text("P");
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_bytes(state, bytes);
}

// The record built (each stored record copied) and then written.
void BM_SnapshotReplyFromCopies(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = dump_reply(p.queue().snapshot("P"));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_bytes(state, bytes);
}

void BM_SnapshotReplyYardstick(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  const Json snapshot = p.queue().snapshot("P");
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = dump_reply(snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  set_bytes(state, bytes);
}

#define SIZES ->Arg(100)->Arg(1000)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SnapshotStreamText) SIZES;
BENCHMARK(BM_SnapshotStreamYardstick) SIZES;
BENCHMARK(BM_SnapshotReplyText) SIZES;
BENCHMARK(BM_SnapshotReplyFromCopies) SIZES;
BENCHMARK(BM_SnapshotReplyYardstick) SIZES;

}  // namespace
