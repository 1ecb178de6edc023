// The deterministic work of one local prompt-overview attempt on 60, 300 and 1,000 shots:
// the beat coverage (all beats covered, so no model call), the duration fitting with its
// rescale and report, and the merge of the video prompts with the storyboard.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "core/project_store.h"
#include "stages/llm_call.h"
#include "stages/stages_build_detail.h"

namespace {

using orvane::Json;
namespace build = orvane::stages::build;

void LocalAttemptWork(benchmark::State& state) {
  const int64_t n = state.range(0);
  Json script = {{"scenes", Json::array()}};
  Json shots = Json::array();
  for (int64_t i = 0; i < n; ++i) {
    const std::string scene = "S" + std::to_string(i / 10 + 1);
    const std::string id = scene + "-" + std::to_string(i % 10 + 1);
    if (i % 10 == 0) script["scenes"].push_back({{"scene_id", scene}, {"beats", Json::array()}});
    script["scenes"].back()["beats"].push_back({{"beat_id", id}});
    shots.push_back({{"shot_id", id},
                     {"scene_id", scene},
                     {"duration_sec", 8},
                     {"dialogue", {{{"speaker", "林夏"}, {"start_sec", 1}, {"end_sec", 6.4}}}}});
  }
  const auto dir = std::filesystem::temp_directory_path() / "orvane_stages_build_bench";
  orvane::ProjectStore store(dir);
  orvane::stages::LlmCaller llm([](const orvane::LlmRequest&) { return std::string("{}"); });
  orvane::stages::StageServices services(store, llm);
  orvane::stages::BuildContext ctx(services);
  ctx.up = {{"meta", {{"target_total_sec", n * 5}}}, {"script", script}};
  ctx.on_status = [](const std::string&) {};
  const build::Call call{ctx, "", nullptr, {}};
  const Json target = n * 5;

  for (auto _ : state) {
    Json sb = {{"shots", shots}};
    build::overview_cover_beats(call, Json::object(), sb);
    build::normalise_storyboard(sb, target, script, ctx.on_status, [] { return 1.0; });
    Json vp = sb;
    build::merge_video_prompts(vp, sb);
    benchmark::DoNotOptimize(vp);
  }
  state.SetComplexityN(n);
}
BENCHMARK(LocalAttemptWork)->Arg(60)->Arg(300)->Arg(1000)->Complexity(benchmark::oN);

}  // namespace
