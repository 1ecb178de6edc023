// The deterministic work of one local prompt-overview attempt on 60, 300 and 1,000 shots:
// the beat coverage (all beats covered, so no model call), the duration fitting with its
// rescale and report, and the merge of the video prompts with the storyboard. Then the
// prompt overview from the user's document on 60 shots with timeline splits and 10 KB
// prompts (a model that answers at once), and the clean-up of a shot without lines on one
// long line of lip sentences without full stops.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/json.h"
#include "core/project_store.h"
#include "stages/llm/llm_call.h"
#include "stages/attempt/attempt_detail.h"
#include "stages/attempt/attempt_po_custom.h"
#include "stages/stage_port_fakes.h"

#include "bench_util.h"

namespace {

using orvane::Json;
namespace attempt = orvane::stages::attempt;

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
  orvane::stages::testing::FakePorts ports;
  orvane::stages::BuildContext ctx(store, ports, llm, orvane::system_clock());
  ctx.up = {{"meta", {{"target_total_sec", n * 5}}}, {"script", script}};
  ctx.on_status = [](const std::string&) {};
  const attempt::Call call{ctx, "", nullptr, {}};
  const Json target = n * 5;

  for (auto _ : state) {
    Json sb = {{"shots", shots}};
    attempt::overview_cover_beats(call, Json::object(), sb);
    attempt::normalise_storyboard(sb, target, script, ctx.on_status, [] { return 1.0; });
    Json vp = sb;
    attempt::merge_video_prompts(vp, sb);
    benchmark::DoNotOptimize(vp);
  }
  state.SetComplexityN(n);
}
BENCHMARK(LocalAttemptWork)->Arg(60)->Arg(300)->Arg(1000)->Complexity(benchmark::oN);

// A picture description of about `bytes` bytes, sentence after sentence.
std::string long_description(size_t bytes, int shot) {
  std::string s = "[Shot " + std::to_string(shot) + "] ";
  while (s.size() < bytes)
    s += "Rain streams down the neon signs while the camera slowly tracks along the wet alley. 雨水顺着屋檐滴落。";
  return s;
}

// Every third shot splits into two sub-shots; the others alternate between a line without a
// tag (injected), a tag to reconcile and no line at all (cleaned).
Json document_of(int64_t n) {
  Json shots = Json::array();
  for (int64_t i = 0; i < n; ++i) {
    const int shot = static_cast<int>(i + 1);
    const Json line = {{"speaker", "林夏"}, {"line", "雨停了我们走吧"}, {"start_sec", 1}, {"end_sec", 3}};
    Json s = {{"shot_id", "S" + std::to_string(shot)}, {"duration_sec", 8}, {"characters_in_shot", {"林夏"}}};
    std::string prompt = long_description(10 * 1024, shot) + "\n[Style] cold blue tones, film grain\n[Duration] 8 seconds. No cuts.";
    switch (i % 4) {
      case 0:
        s["timeline"] = Json::array({{{"start_sec", 0}, {"end_sec", 4}, {"sub_prompt", long_description(5 * 1024, shot)}},
                                     {{"start_sec", 4}, {"end_sec", 8}, {"sub_prompt", long_description(5 * 1024, shot)}}});
        s["dialogue_in_video"] = Json::array({line});
        break;
      case 1:
        s["dialogue_in_video"] = Json::array({line});
        break;
      case 2:
        prompt += " <d>[Chinese] 雨停了 我们走吧</d>";
        s["dialogue_in_video"] = Json::array({line});
        break;
      default:
        prompt += " The character ONLY speaks the exact dialogue specified (no dialogue). 本镜头无对白。";
    }
    s["video_prompt"] = prompt;
    shots.push_back(std::move(s));
  }
  return {{"characters", Json::array({{{"name", "林夏"}}})}, {"video_prompts", {{"shots", shots}}}};
}

void DocumentPathWork(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "orvane_stages_build_bench_doc";
  orvane::ProjectStore store(dir);
  store.save_meta("P1", {{"project_id", "P1"}});
  // The polish answer is refused at once: the time is the path's own.
  orvane::ManualClock no_waits;
  orvane::stages::LlmCaller llm([](const orvane::LlmRequest&) { return std::string(R"({"shots": []})"); },
                                no_waits);
  orvane::stages::testing::FakePorts ports;
  orvane::stages::BuildContext ctx(store, ports, llm, orvane::system_clock());
  ctx.pid = "P1";
  ctx.stage = "prompt_overview";
  ctx.up = {{"meta", store.get_meta("P1")}};
  ctx.on_status = [](const std::string&) {};
  const attempt::Call call{ctx, "", nullptr, {}};
  const Json document = {{"text_content", orvane::dump_stream(document_of(state.range(0)))}};
  orvane::bench::QuietStdout quiet;
  for (auto _ : state) {
    Json out = attempt::build_overview_from_document(call, document);
    benchmark::DoNotOptimize(out);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(DocumentPathWork)->Arg(60)->Unit(benchmark::kMillisecond);

// "lips move naturally" over and over on one line, without a full stop, through the clean-up
// of a shot without lines.
void CleanupLongLine(benchmark::State& state) {
  std::string prompt;
  while (prompt.size() < static_cast<size_t>(state.range(0))) prompt += "S1's lips move naturally ";
  const Json shot = {{"shot_id", "S1"}, {"video_prompt", prompt}};
  orvane::bench::QuietStdout quiet;
  for (auto _ : state) {
    Json s = shot;
    attempt::DialogueCounters counters;
    attempt::document_dialogue_pass(s, counters);
    benchmark::DoNotOptimize(s);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(CleanupLongLine)->Arg(50 * 1024)->Arg(100 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
