// robust_json_parse on broken model replies at growing sizes (up to ~200 KB), and on valid
// answers with one long field (1 to 32 MB, read in place); the complexity reports should read O(N).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "stages/parse/json_repair.h"

namespace {

// Prose, an unclosed fence, shots with curly quotes inside values and no commas between
// them, cut off in the middle of a value: it takes the truncation and comma repairs.
std::string broken_reply(size_t bytes) {
  std::string s = "好的，以下是第1集的分镜脚本，请查收：\n```json\n{\"shots\": [\n";
  int id = 0;
  while (s.size() < bytes) {
    s += "  {\"id\": " + std::to_string(++id) +
         ", \"描述\": \"林晚站在雨中，她说“你终于来了”。镜头缓慢推近。\", \"时长\": 3.5}\n";
  }
  s += "  {\"id\": " + std::to_string(++id) + ", \"描述\": \"未写完的";
  return s;
}

// A fenced answer inside a long explanation, with a doubled quote and trailing commas.
std::string fenced_reply(size_t bytes) {
  std::string s = "说明：模板如下 {见下文}。\n```json\n{\"shots\": [\n";
  int id = 0;
  while (s.size() < bytes) {
    s += "  {\"id\": " + std::to_string(++id) + ", \"台词\": \"\"好\", \"tags\": [\"雨\", \"夜\",],},\n";
  }
  s += "  {\"id\": 0}\n]}\n```\n以上。";
  return s;
}

// A valid setup answer whose notes make up nearly all of it.
std::string long_answer(size_t bytes) {
  return orvane::dump_stream(orvane::Json{{"title", "灯塔来信"}, {"genre", "温情"}, {"notes", std::string(bytes, 'n')}});
}

void run(benchmark::State& state, std::string (*make)(size_t)) {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / "orvane_repair_bench";
    std::filesystem::create_directories(d);
    orvane::stages::set_debug_json_base(d);
    return d;
  }();
  (void)dir;
  const std::string text = make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    orvane::Json v = orvane::stages::robust_json_parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

void BM_RobustParseBrokenReply(benchmark::State& state) { run(state, broken_reply); }
void BM_RobustParseFencedReply(benchmark::State& state) { run(state, fenced_reply); }
void BM_RobustParseLongValidAnswer(benchmark::State& state) { run(state, long_answer); }

BENCHMARK(BM_RobustParseBrokenReply)->RangeMultiplier(2)->Range(12 << 10, 200 << 10)->Complexity();
BENCHMARK(BM_RobustParseFencedReply)->RangeMultiplier(2)->Range(12 << 10, 200 << 10)->Complexity();
BENCHMARK(BM_RobustParseLongValidAnswer)->RangeMultiplier(4)->Range(1 << 20, 32 << 20)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
