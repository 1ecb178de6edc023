// The asset index at 500, 2,000 and 10,000 pipeline assets: reading, writing, listing by
// kind, statistics, and merging a 500-item derived list (half new, half already stored).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"

namespace {

using namespace orvane;
using namespace orvane::production;

// Both tables are read with i % 4, so kind and state go together: character images are
// prompt-ready, scene images generated, clips confirmed and keyframes failed. Changing the length
// of either means changing the modulus in asset().
const char* const kKinds[] = {KIND_CHARACTER_IMAGE, KIND_SCENE_IMAGE, KIND_STORYBOARD_VIDEO, KIND_STORYBOARD_KEYFRAME};
const char* const kStates[] = {STATE_PROMPT_READY, STATE_GENERATED, STATE_CONFIRMED, STATE_FAILED};

// The same i passes the same arguments to make_asset; BM_Register500 relies on this to offer
// records that are already stored.
Json asset(int i) {
  const char* kind = kKinds[i % 4];
  Json a = make_asset(kind, "第" + std::to_string(i) + "号", "雨夜的老街，灯光昏黄，镜头缓缓推进，人物回头 " + std::to_string(i),
                      "video_prompts", "", "", Json::array({"A0000000001"}), Json{{"tag", "C" + std::to_string(i % 40)}});
  a["state"] = kStates[i % 4];
  // Records that are only prompt-ready get no media path. The path is text alone: no file is
  // written for it.
  if (i % 4 != 0) a["media_path"] = "/assets/P/pipeline/" + std::string(kind) + "/" + a["asset_id"].get<std::string>() + ".png";
  return a;
}

// A temporary library holding n records, kept both on disk and in memory. The memory copy is what
// the benchmarks save again.
class Library {
 public:
  explicit Library(int n) : root_(fs::temp_directory_path() / ("asset_bench_" + random_hex(6))) {
    lib_ = std::make_unique<AssetLibrary>(root_ / "projects", root_ / "assets");
    index_ = lib_->index().load("P");
    for (int i = 0; i < n; ++i) index_["pipeline_assets"].push_back(asset(i));
    lib_->index().save("P", index_);
  }
  ~Library() {
    std::error_code ec;
    // A failed removal is ignored instead of thrown from the destructor.
    fs::remove_all(root_, ec);
  }
  AssetLibrary& lib() { return *lib_; }
  const Json& index() const { return index_; }

 private:
  fs::path root_;
  std::unique_ptr<AssetLibrary> lib_;
  Json index_;
};

void sizes(benchmark::internal::Benchmark* b) { b->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond); }

void BM_LoadIndex(benchmark::State& state) {
  Library l(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(l.lib().index().load("P"));
}
BENCHMARK(BM_LoadIndex)->Apply(sizes);

void BM_SaveIndex(benchmark::State& state) {
  Library l(static_cast<int>(state.range(0)));
  for (auto _ : state) l.lib().index().save("P", l.index());
}
BENCHMARK(BM_SaveIndex)->Apply(sizes);

void BM_ListAssetsByKind(benchmark::State& state) {
  Library l(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(l.lib().list_assets_by_kind("P", KIND_SCENE_IMAGE));
}
BENCHMARK(BM_ListAssetsByKind)->Apply(sizes);

void BM_AssetStats(benchmark::State& state) {
  Library l(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(l.lib().asset_stats("P"));
}
BENCHMARK(BM_AssetStats)->Apply(sizes);

void BM_Register500(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Library l(n);
  Json items = Json::array();
  // The stride spreads the 250 picks over the stored range: at n = 500 it is 2 and takes 0, 2 ...
  // 498, at n = 10000 it is 40 and ends at 9960. An n below 250 would make it 0 and repeat the
  // first record.
  for (int i = 0; i < 250; ++i) items.push_back(asset(i * (n / 250)));  // stored ones
  for (int i = 0; i < 250; ++i) items.push_back(asset(n + i));          // new ones
  for (auto _ : state) {
    state.PauseTiming();
    // Registering adds the new half to the index, so the original is put back off the clock;
    // otherwise later passes would find all 500 already stored.
    l.lib().index().save("P", l.index());
    state.ResumeTiming();
    l.lib().register_pipeline_assets("P", items);
  }
}
BENCHMARK(BM_Register500)->Apply(sizes);

}  // namespace
