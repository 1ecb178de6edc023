// The stage run's own work, the model answering at once: a prompt-overview run of 60 and 300
// shots from a prepared build (rule check, review, keyframe completion, draft, downstream
// reset), and one call of the script written in groups for a 30-scene outline.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "bench_util.h"
#include "core/project_store.h"
#include "stages/stages.h"
#include "stages/stage_parts.h"
#include "stages/stage_port_fakes.h"

namespace {

using orvane::Json;
namespace stages = orvane::stages;

// Builds an overview of n shots, ten to a scene. The storyboard and the video prompts are filled
// in the same loop, so both lists hold the same shot ids in the same order.
Json overview_of(int64_t n) {
  Json characters = Json::array({{{"name", "林夏"}, {"tag", "主角A"}, {"three_view_prompt", "a girl, black hair"}}});
  Json scenes = Json::array();
  Json sb = Json::array();
  Json vp = Json::array();
  for (int64_t i = 0; i < n; ++i) {
    // Scene and shot numbers count from 1: i = 23 gives scene "S3" and shot "S3-4".
    const std::string scene = "S" + std::to_string(i / 10 + 1);
    const std::string id = scene + "-" + std::to_string(i % 10 + 1);
    // A scene record is added only at its first shot, so 60 shots give 6 scenes.
    if (i % 10 == 0) scenes.push_back({{"scene_id", scene}, {"name", "场景" + scene}, {"scene_prompt", "a street"}});
    sb.push_back({{"shot_id", id},
                  {"scene_id", scene},
                  {"duration_sec", 6},
                  {"characters_in_shot", {"林夏"}},
                  {"action", "林夏走过街口"},
                  {"dialogue", Json::array()},
                  {"keyframes", {{{"kf_id", "K1"}, {"role_states", {{{"name", "林夏"}, {"pose", "站立"}}}}}}}});
    vp.push_back({{"shot_id", id}, {"scene_id", scene}, {"duration_sec", 6}, {"video_prompt", "Subject 1 is 林夏. walks"},
                  {"dialogue_in_video", Json::array()}});
  }
  return Json{{"meta", {{"title", "雨夜"}}},
              {"characters", characters},
              {"scenes", scenes},
              {"storyboard", {{"shots", sb}}},
              {"video_prompts", {{"shots", vp}}}};
}

void PromptOverviewRun(benchmark::State& state) {
  const int64_t n = state.range(0);
  const auto dir = std::filesystem::temp_directory_path() / "orvane_stages_run_bench";
  // The folder name is fixed, so whatever a run that ended early left there is cleared before the
  // store opens it.
  std::filesystem::remove_all(dir);
  orvane::ProjectStore store(dir);
  stages::LlmCaller llm([](const orvane::LlmRequest&) { return std::string(R"({"pass": true, "issues": []})"); });
  stages::testing::FakePorts ports;
  // Every attempt builds the same overview.
  struct Built final : stages::TextBuilder {
    // Only a reference is kept, so the Json passed in must outlive this object.
    explicit Built(const Json& d) : data(d) {}
    stages::BuildAndParseFn make_builder(const stages::BuildContext&) const override {
      // The lambda returns the overview by value, so each attempt can change its own copy; that
      // copying is part of the measured time. It captures this, so the builder must outlive the
      // function it hands out.
      return [this](int, const Json&) { return data; };
    }
    const Json& data;
  };
  // Declared before the builder and the parts that use it, and so destroyed after them.
  const Json built = overview_of(n);
  const Built builder(built);
  // Null for a custom text and an empty array for assets: the ports offer the run no user
  // material.
  ports.get_custom_text_asset = [](const std::string&, const std::string&) { return Json(nullptr); };
  ports.list_assets_by_kind = [](const std::string&, const std::string&) { return Json::array(); };
  stages::StageState stage_state;
  stages::StageParts parts(store, llm, ports, stage_state, orvane::system_clock(), {.builder = &builder});
  const std::string pid = "P1";
  // The target follows the six seconds of each shot: 60 shots give 360 seconds.
  store.save_meta(pid, {{"project_id", pid}, {"target_total_sec", n * 6}, {"stage_status", {{"script", "confirmed"}}}});
  store.save_stage(pid, "script", Json{{"scenes", Json::array()}});

  orvane::bench::QuietStdout quiet;
  for (auto _ : state) {
    // The project is not reset between iterations, so a later run starts from what the earlier
    // ones left in the store.
    Json r = parts.runner.run_stage(pid, "prompt_overview");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(n);
  std::filesystem::remove_all(dir);
}
BENCHMARK(PromptOverviewRun)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void ScriptSegmentedCall(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "orvane_stages_run_bench_script";
  orvane::ProjectStore store(dir);
  // Every group answers three scenes of three beats; summaries come back as text.
  stages::LlmCaller llm([](const orvane::LlmRequest& r) {
    // The token limit is the only thing that tells a summary request from a group request here. If
    // the summary limit changes in the caller, this number must follow, or summaries would be
    // answered with scenes.
    if (r.max_tokens == 512) return std::string("前文摘要：林夏与周沉在雨夜重逢。");
    Json scenes = Json::array();
    const auto at = r.custom_prompt.find("本次生成第 ");
    // Reads the group number right after the marker; both find and size count bytes, so the offset
    // is right for UTF-8 text. A prompt without the marker counts as group 1.
    const int group = at == std::string::npos ? 1 : std::stoi(r.custom_prompt.substr(at + std::string("本次生成第 ").size()));
    for (int k = 1; k <= 3; ++k) {
      // Ids run on from group to group: group 4 answers S10, S11 and S12, and group 10 ends at
      // S30, the last id of the outline below.
      const std::string id = "S" + std::to_string((group - 1) * 3 + k);
      Json beats = Json::array();
      for (int b = 1; b <= 3; ++b)
        beats.push_back({{"beat_id", id + "-" + std::to_string(b)}, {"action", "林夏在雨中停下脚步，回头望向街口"},
                         {"dialogue", {{{"speaker", "林夏"}, {"line", "你来了。"}}}}, {"narration", ""}});
      scenes.push_back({{"scene_id", id}, {"location", "街口"}, {"characters", {"林夏"}}, {"beats", beats}});
    }
    return orvane::dump_stream(Json{{"scenes", scenes}});
  });
  stages::testing::FakePorts ports;
  stages::StageState stage_state;
  const stages::ModelPasses passes(store, llm, ports);
  Json list = Json::array();
  for (int i = 1; i <= 30; ++i) list.push_back({{"scene_id", "S" + std::to_string(i)}, {"name", "场景" + std::to_string(i)}});
  const Json up = {{"meta", {{"target_total_sec", 300}, {"title", "雨夜"}}}, {"outline", {{"scene_list", list}}}};
  for (auto _ : state) {
    Json script = passes.run_script_segmented("P1", up);
    benchmark::DoNotOptimize(script);
  }
}
BENCHMARK(ScriptSegmentedCall)->Unit(benchmark::kMillisecond);

}  // namespace
