// JSON text forms on a model-like reply (Chinese-heavy, ~200 KB at the largest size).
// Each benchmark runs over growing sizes and reports its complexity: it should be O(N).
// Objects of many keys (a /history-like record of 10 to 100,000 prompts): parsing is linear
// in the keys, and one key look-up costs the same in each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/process.h"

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

// The reply form against Python's json.dumps(sort_keys=True) on the same 200 KB record, both
// timed the same way in one run: best of 5 rounds of 50 calls, microseconds per call.
void BM_ReplyAgainstPython(benchmark::State& state) {
  const std::string python = orvane::platform::which("python3");
  if (python.empty()) {
    state.SkipWithError("python3 not found");
    return;
  }
  const Json j = model_record(200 << 10);
  const auto file = std::filesystem::temp_directory_path() / ("orvane_json_bench_" + orvane::random_hex(6) + ".json");
  orvane::atomic_write(file, orvane::dump_stored(j));
  for (auto _ : state) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < 50; ++k) {
        std::string s = orvane::dump_reply(j);
        benchmark::DoNotOptimize(s.data());
      }
      best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 50);
    }
    const auto r = orvane::platform::run(
        {python, "-c",
         "import json, sys, timeit\n"
         "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
         "print(min(timeit.repeat(lambda: json.dumps(d, sort_keys=True), number=50, repeat=5)) / 50 * 1e6)\n",
         orvane::path_str(file)},
        std::chrono::seconds(120), false);
    double py_us = 0;
    try {
      py_us = std::stod(r.output);
    } catch (const std::exception&) {
      state.SkipWithError(("python3 failed: " + r.output).c_str());
      break;
    }
    state.counters["ours_us"] = best;
    state.counters["python_us"] = py_us;
    state.counters["ours_per_python"] = best / py_us;
  }
  std::filesystem::remove(file);
}

// A /history-like object: `keys` prompt ids (36 characters, as the engine names them), each
// with a small record.
std::string wide_object_text(int64_t keys) {
  std::string out = "{";
  char id[40];
  for (int64_t i = 0; i < keys; ++i) {
    std::snprintf(id, sizeof id, "%08llx-4c1e-4a7b-9d2f-%012llx", static_cast<unsigned long long>(i * 2654435761u),
                  static_cast<unsigned long long>(i));
    if (i) out += ", ";
    out += "\"" + std::string(id) + "\": {\"status\": {\"status_str\": \"success\", \"completed\": true}, \"n\": " +
           std::to_string(i) + "}";
  }
  return out + "}";
}

// Parsing an object of 10 to 100,000 keys: linear in the keys.
void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = wide_object_text(state.range(0));
  for (auto _ : state) {
    Json j = orvane::parse_json(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

// The parse alone: each parsed object is freed outside the timed part (the freeing of its
// 300,000 small records is the rest of the figure above).
void BM_ParseWideObjectKept(benchmark::State& state) {
  const std::string text = wide_object_text(state.range(0));
  for (auto _ : state) {
    Json j = orvane::parse_json(text);
    benchmark::DoNotOptimize(j);
    state.PauseTiming();
    { const Json gone = std::move(j); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One key look-up (jget, the program's accessor) in an object of 10 to 100,000 keys: the same
// in each. The keys looked up cycle through 1,024 spread over the object (all ten of the small one).
void BM_LookUp(benchmark::State& state) {
  const Json j = orvane::parse_json(wide_object_text(state.range(0)));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> probe;
  for (size_t i = 0; i < 1024; ++i) probe.push_back(keys[(i * 7919) % keys.size()]);
  size_t k = 0;
  for (auto _ : state) {
    const Json& v = orvane::jget(j, probe[k++ & 1023]);
    benchmark::DoNotOptimize(&v);
  }
  state.SetComplexityN(state.range(0));
}

// The same with ten keys of the object looked up in turn: the cost of the look-up itself, the
// keys' memory warm in each case (above, the 100,000-key object's misses of the processor's
// caches come on top).
void BM_LookUpTenKeys(benchmark::State& state) {
  const Json j = orvane::parse_json(wide_object_text(state.range(0)));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> probe;
  for (size_t i = 0; i < 10; ++i) probe.push_back(keys[(i * 7919) % keys.size()]);
  size_t k = 0;
  for (auto _ : state) {
    const Json& v = orvane::jget(j, probe[k]);
    k = k == 9 ? 0 : k + 1;
    benchmark::DoNotOptimize(&v);
  }
}

constexpr int64_t kMin = 25 << 10;
constexpr int64_t kMax = 200 << 10;

}  // namespace

BENCHMARK(BM_Dump<orvane::dump_stored>)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_Dump<orvane::dump_stream>)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_Dump<orvane::dump_reply>)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_ReplyAgainstPython)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_Utf8Slice)->RangeMultiplier(2)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseWideObject)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideObjectKept)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookUp)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LookUpTenKeys)->Arg(10)->Arg(1000)->Arg(100000);
