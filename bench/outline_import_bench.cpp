// Normalisation, completion and validation of an uploaded outline at 200 and 2,000 shots
// (20 characters, 30 scenes, three dialogue lines a shot); the complexity report should
// read O(N).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "stages/outline_import/outline_import.h"

namespace {

// Only the shot list grows with `shots`. The characters and scenes are the same at both sizes, so
// the growth in time comes from the shots.
orvane::Json make_outline(int shots) {
  using orvane::Json;
  Json o = Json::object();
  o["art_style"] = "写实";
  o["characters"] = Json::array();
  for (int i = 0; i < 20; ++i) {
    Json c = Json::object();
    c["name"] = "角色" + std::to_string(i);
    // Role and tag are left out of part of the cast, so full and partial records mix: five
    // characters have a role (0, 4, 8, 12, 16), seven have a tag, and only 0 and 12 have both.
    if (i % 4 == 0) c["role"] = "protagonist";
    if (i % 3 == 0) c["tag"] = "T" + std::to_string(i);
    c["appearance"] = "黑发，灰色长衫，身形消瘦";
    o["characters"].push_back(std::move(c));
  }
  o["scenes"] = Json::array();
  for (int i = 0; i < 30; ++i) {
    Json s = Json::object();
    s["scene_id"] = "S" + std::to_string(i + 1);
    s["name"] = "场景名" + std::to_string(i);
    s["description"] = "A narrow street at dusk, lanterns and wet stones.";
    o["scenes"].push_back(std::move(s));
  }
  Json list = Json::array();
  for (int i = 0; i < shots; ++i) {
    Json s = Json::object();
    s["shot_id"] = "x" + std::to_string(i);
    // Wraps over the scene ids made above: shot 29 gets S30 and shot 30 gets S1 again, so no shot
    // names an unknown scene.
    s["scene_id"] = "S" + std::to_string(i % 30 + 1);
    s["duration_sec"] = 6 + i % 4;
    s["action"] = "角色缓缓走过长街，回头望向远处的灯火。";
    const std::string a = "角色" + std::to_string(i % 20), b = "角色" + std::to_string((i + 7) % 20);
    s["characters_in_shot"] = Json::array({a, b});
    s["elements_in_shot"] = Json::array({a, b, "灯笼"});
    Json dialogue = Json::array();
    for (int k = 0; k < 3; ++k) {
      Json d = Json::object();
      d["speaker"] = k % 2 ? b : a;
      // substr counts bytes and each of these characters takes 3 in UTF-8, so the length must be a
      // multiple of 3 to split none: 24, 33 and 42 bytes, which is 8, 11 and 14 of the 15
      // characters.
      d["line"] = std::string("这一句台词一共有十几个字左右吧").substr(0, 3 * (8 + k * 3));
      dialogue.push_back(std::move(d));
    }
    s["dialogue"] = std::move(dialogue);
    list.push_back(std::move(s));
  }
  o["storyboard"] = Json::object({{"shots", std::move(list)}});
  return o;
}

void BM_OutlineNormalizeCompleteValidate(benchmark::State& state) {
  const orvane::Json outline = make_outline(static_cast<int>(state.range(0)));
  orvane::Json data;
  for (auto _ : state) {
    state.PauseTiming();
    // The three calls below share `data`, so each round starts again from the untouched outline.
    data = outline;  // the copy and the previous round's release are not measured
    state.ResumeTiming();
    auto normalized = orvane::stages::normalize_prompt_data(data);
    auto completed = orvane::stages::auto_fix_prompt_overview(data);
    orvane::Json result = orvane::stages::validate_prompt_overview(data);
    benchmark::DoNotOptimize(normalized);
    benchmark::DoNotOptimize(completed);
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_OutlineNormalizeCompleteValidate)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
