// JSON text forms on a model-like reply (Chinese-heavy, ~200 KB at the largest size).
// Each benchmark runs over growing sizes and reports its complexity: it should be O(N).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/utf8.h"

namespace {

using orvane::Json;

// A story-like text of about `bytes` bytes: Chinese sentences, punctuation, some ASCII,
// line breaks, quotes and an emoji now and then.
std::string model_text(size_t bytes) {
  static const char* const pieces[] = {
      "雨夜，她独自站在老街的尽头。", "“你终于来了。”他低声说道。", "\n",
      "Scene 3: close-up, soft light, 4k. ", "镜头缓缓推进，灯光昏黄。", "\t",
      "她的眼神里有一丝犹豫😀。", "\"quoted\" \\ backslash ", "第十二集 —— 重逢。\r\n",
  };
  std::string out;
  out.reserve(bytes + 64);
  size_t k = 0;
  while (out.size() < bytes) out += pieces[k++ % std::size(pieces)];
  return out;
}

// A record shaped like a generated script: a long text plus many small shots.
Json model_record(size_t bytes) {
  Json j = Json::object();
  j["title"] = "雨夜重逢";
  j["seed"] = uint64_t{18446744073709551557ull};
  j["text"] = model_text(bytes / 2);
  Json shots = Json::array();
  size_t used = bytes / 2;
  for (int n = 0; used < bytes; ++n) {
    Json shot = Json::object();
    shot["id"] = n;
    shot["duration"] = 2.5 + n % 7;
    shot["prompt"] = model_text(300);
    shot["tags"] = Json::array({"室内", "夜景", "close-up"});
    used += 400;
    shots.push_back(std::move(shot));
  }
  j["shots"] = std::move(shots);
  return j;
}

template <std::string (*Dump)(const Json&)>
void BM_Dump(benchmark::State& state) {
  const Json j = model_record(static_cast<size_t>(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    std::string s = Dump(j);
    out = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out));
  state.SetComplexityN(state.range(0));
}

void BM_Parse(benchmark::State& state) {
  const std::string text = orvane::dump_stored(model_record(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    Json j = orvane::parse_json(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

void BM_Utf8Slice(benchmark::State& state) {
  const std::string text = model_text(static_cast<size_t>(state.range(0)));
  const long half = static_cast<long>(orvane::utf8::length(text) / 2);
  for (auto _ : state) {
    std::string s = orvane::utf8::slice(text, half, -10);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

constexpr int64_t kMin = 25 << 10;
constexpr int64_t kMax = 200 << 10;

}  // namespace

BENCHMARK(BM_Dump<orvane::dump_stored>)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_Dump<orvane::dump_stream>)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_Dump<orvane::dump_reply>)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_Parse)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_Utf8Slice)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
