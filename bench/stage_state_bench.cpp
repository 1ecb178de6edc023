// Stage logs written from 1, 8 and 32 threads at once (each thread its own stage of one
// project, and all threads on one stage); a prompt overview of 60, 300 and 1,000 shots
// saved as a draft and loaded back.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/llm/llm_call.h"
#include "stages/stages.h"
#include "stages/stage_port_fakes.h"

namespace {

using namespace orvane;
using namespace orvane::stages;

// Times log calls into one shared StageState, and draft saves and loads through DraftFiles on a
// temporary project. This object serves both log benchmarks and all their threads and lives as
// long as the process, so a later run starts with whatever state the earlier ones left in it. The
// draft benchmarks don't touch it: each builds its own Drafts, takes its data from overview() and
// times only the save or the load.
StageState g_state;

void BM_LogStageStatusOwnStage(benchmark::State& state) {
  // Thread 0 writes to stage0 and thread 31 to stage31, so the threads share the project and the
  // object but not the stage.
  const std::string stage = "stage" + std::to_string(state.thread_index());
  for (auto _ : state) g_state.log_stage_status("P", stage, "🎬 正在生成第 12 个镜头的视频提示词...");
}
BENCHMARK(BM_LogStageStatusOwnStage)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_LogStageStatusSharedStage(benchmark::State& state) {
  for (auto _ : state) g_state.log_stage_status("P", "video_gen", "🎬 正在生成第 12 个镜头的视频提示词...");
}
BENCHMARK(BM_LogStageStatusSharedStage)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

Json overview(int shots) {
  Json chars = Json::array(), scenes = Json::array(), sb = Json::array(), vp = Json::array();
  for (int i = 0; i < 12; ++i) {
    chars.push_back({{"char_id", "C" + std::to_string(i)}, {"name", "角色" + std::to_string(i)},
                     {"appearance", "黑色长发，深蓝风衣，左眉有一道浅疤，神情冷静"}});
    scenes.push_back({{"scene_id", "SC" + std::to_string(i)}, {"name", "老街" + std::to_string(i)},
                      {"description", "雨夜的老街，霓虹灯倒映在积水里，远处传来电车声"}});
  }
  // Only the shots and their prompts grow with the argument. The 12 characters and 12 scenes are
  // reused in turn, so shot 13 points at C1 and SC1.
  for (int i = 0; i < shots; ++i) {
    const std::string id = "E1_S" + std::to_string(i);
    sb.push_back({{"shot_id", id}, {"scene_id", "SC" + std::to_string(i % 12)}, {"duration", 6},
                  {"action", "林缓缓转身，雨水顺着伞沿滴落，镜头从背后推近到侧脸"},
                  {"dialogue", {{{"speaker", "林"}, {"line", "你终于来了。"}, {"start", 1.5}, {"end", 3.0}}}},
                  {"characters_in_shot", {"C" + std::to_string(i % 12)}}});
    vp.push_back({{"shot_id", id}, {"prompt", "(S1) 林 says: <d>[Chinese] 你终于来了。</d> 雨夜，霓虹，慢推镜头，电影感光影"},
                  {"duration", 6}});
  }
  return {{"meta", {{"title", "雨夜重逢"}, {"fps", 24}}}, {"characters", chars}, {"scenes", scenes},
          {"storyboard", {{"shots", sb}}}, {"video_prompts", {{"shots", vp}}}, {"continuity_rules", Json::array()}};
}

class Drafts {
 public:
  // The random suffix keeps runs at the same time in separate folders.
  Drafts() : root_(fs::temp_directory_path() / ("stage_bench_" + random_hex(6))) {
    store_ = std::make_unique<ProjectStore>(root_ / "projects");
    store_->save_meta("P", {{"project_id", "P"}});
    // Built from *store_, so the store has to exist first.
    drafts_ = std::make_unique<DraftFiles>(*store_);
  }
  // Drops drafts_ before its folder goes, while store_ is still alive. The error_code form keeps a
  // failed removal from throwing out of the destructor.
  ~Drafts() {
    drafts_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  DraftFiles& drafts() { return *drafts_; }

 private:
  fs::path root_;
  std::unique_ptr<ProjectStore> store_;
  LlmCaller llm_{LlmFn{}};
  StageState state_;
  stages::testing::FakePorts ports_;
  std::unique_ptr<DraftFiles> drafts_;
};

void shot_counts(benchmark::internal::Benchmark* b) { b->Arg(60)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond); }

void BM_SaveDraft(benchmark::State& state) {
  Drafts d;
  const Json data = overview(static_cast<int>(state.range(0)));
  const Json issues = Json::array({"第3镜时长超出"});
  const Json review = passing_review();
  // Each pass saves the same draft under the same project and stage, so passes after the first
  // come after an earlier save of it.
  for (auto _ : state) d.drafts().save_draft("P", "prompt_overview", data, issues, review);
}
BENCHMARK(BM_SaveDraft)->Apply(shot_counts);

void BM_LoadDraft(benchmark::State& state) {
  Drafts d;
  // Saved once ahead of the loop, so there is a draft to load and the writing isn't timed.
  d.drafts().save_draft("P", "prompt_overview", overview(static_cast<int>(state.range(0))), Json::array(),
                        passing_review());
  for (auto _ : state) benchmark::DoNotOptimize(d.drafts().load_draft("P", "prompt_overview"));
}
BENCHMARK(BM_LoadDraft)->Apply(shot_counts);

}  // namespace
