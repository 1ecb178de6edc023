// The regex wrapper on model-like output (Chinese prose around JSON), at growing sizes;
// the complexity report should read O(N).
#include <benchmark/benchmark.h>

#include <string>

#include "base/regex.h"

namespace {

// Builds a fenced JSON reply between two lines of Chinese prose and times one regex operation per
// benchmark over it. run_sized makes the text once, before the timed loop, and passes it to a
// lambda that returns a value computed from the result. The patterns are static, so each is
// constructed once and its lambda can use it without a capture.
std::string model_text(size_t bytes) {
  std::string s = "好的，以下是第1集的分镜脚本，请查收：\n```json\n{\n  \"shots\": [\n";
  int id = 0;
  while (s.size() < bytes) {
    s += "    {\"id\": " + std::to_string(++id) +
         ", \"描述\": \"林晚站在雨中，霓虹灯映在积水里，镜头缓慢推近。\", "
         "\"台词\": \"你终于来了。\", \"时长\": 3.5},\n";
  }
  s += "    {\"id\": 0}\n  ]\n}\n```\n以上共" + std::to_string(id) + "个镜头，希望对你有帮助！";
  return s;
}

template <typename F>
void run_sized(benchmark::State& state, F&& f) {
  const std::string text = model_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  // The real length is reported, since model_text stops only after the record that reaches the
  // asked size.
  state.SetComplexityN(static_cast<int64_t>(text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_GreedyBraces(benchmark::State& state) {
  static const orvane::Regex re(R"(\{[\s\S]*\})");
  // The match is dereferenced without a test, which holds because the text always has a brace
  // pair.
  run_sized(state, [](const std::string& t) { return re.search(t)->byte_end(); });
}

void BM_LazyFence(benchmark::State& state) {
  // DOTALL lets the group cross the line breaks inside the fence.
  static const orvane::Regex re(R"(```(?:json)?\s*(.*?)```)", orvane::Regex::DOTALL);
  run_sized(state, [](const std::string& t) { return re.search(t)->byte_end(1); });
}

void BM_FinditerWithPositions(benchmark::State& state) {
  static const orvane::Regex re(R"re("台词": "(?P<line>.*?)")re");
  run_sized(state, [](const std::string& t) {
    long sum = 0;
    for (const auto& m : re.finditer(t)) sum += m.start(1) + static_cast<long>(m.group("line").size());
    return sum;
  });
}

void BM_SubTemplate(benchmark::State& state) {
  // The template below joins the two digit groups, so 3.5 becomes 35.
  static const orvane::Regex re(R"("时长": (\d+)\.(\d+))");
  run_sized(state, [](const std::string& t) { return re.sub(R"("时长": \1\2)", t).size(); });
}

void BM_Split(benchmark::State& state) {
  static const orvane::Regex re(R"([，。！]\s*)");
  run_sized(state, [](const std::string& t) { return re.split(t).size(); });
}

void BM_LazyScanWithoutMatch(benchmark::State& state) {
  // The text never holds NOT_THERE, so a plain backtracking search would scan to the end from
  // every opening brace, one per record, and grow quadratically.
  static const orvane::Regex re(R"(\{.*?NOT_THERE)", orvane::Regex::DOTALL);
  run_sized(state, [](const std::string& t) { return re.search(t).has_value(); });
}

// Range puts powers of two between its ends: 51,200, 65,536, 131,072, 262,144 and 409,600 bytes.
#define SIZES RangeMultiplier(2)->Range(50 << 10, 400 << 10)->Complexity(benchmark::oN)
BENCHMARK(BM_GreedyBraces)->SIZES;
BENCHMARK(BM_LazyFence)->SIZES;
BENCHMARK(BM_FinditerWithPositions)->SIZES;
BENCHMARK(BM_SubTemplate)->SIZES;
BENCHMARK(BM_Split)->SIZES;
BENCHMARK(BM_LazyScanWithoutMatch)->SIZES;

}  // namespace
