// Finishing of video prompts on texts of growing size (20 KB is a long multi-shot prompt);
// the complexity reports should read O(N).
#include <benchmark/benchmark.h>

#include <string>

#include "stages/attempt/prompt_compiler.h"

namespace {

// A six-section video prompt, repeated: subject and audio declarations, split names,
// dialogue tags and dangling voice descriptions.
std::string shot_text(int i) {
  std::string n = std::to_string(i);
  return "subject_definitions: <Subject 1> is 林 晚, a young woman in a red coat.\n"
         "  <Audio 1> is the voice timbre reference for 林晚\n"
         "<Subject 2> is 陈 默 （ 陈默 ）, tall, black suit.\n"
         "retention_analysis:\n<Subject 1>: keep face and coat\n"
         "<Audio 1>: reference - voice timbre only, keep pitch\n"
         "timeline: 0-3s: Rain falls on the neon street " + n + ". 林 晚 (<Subject 1>) walks in.\n"
         "3-5s: She stops. A low trembling whisper, each word breaking, 林晚 (<Subject 1>) (S1) "
         "says: <d>[Chinese]你 终于 来了。</d>\n"
         "5-8s: He turns. Slowly raising his hand, 陈默 (<Subject 2>) (S2) says: "
         "<d>[Chinese]我 一直 在等。</d>\n"
         "summary: [reference generation + audio reference] Close-up on 林晚, using <Audio 1> "
         "as voice timbre reference, cinematic, 电影感 <Audio 2>.\n\n";
}

std::string prompt_of(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += shot_text(i);
  return s;
}

// Model output gone wrong: long runs of spaces, commas and blank lines between words.
std::string ragged_of(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i)
    s += "林 晚" + std::string(200, ' ') + ",\n , \n" + std::string(200, ' ') + "says: <Audio " +
         std::to_string(i) + "> A low voice" + std::string(100, ' ') + "." + std::string(200, '\n') +
         "A raspy voice, 林晚 (<Subject 1>) (S1) says: ";
  return s;
}

template <typename Make>
void run_sized(benchmark::State& state, Make make, bool dialogue) {
  const std::string text = make(static_cast<size_t>(state.range(0)));
  const orvane::stages::BaseTranslator& t = orvane::stages::get_translator("h3_ref2va");
  for (auto _ : state) benchmark::DoNotOptimize(t.compile_prompt(text, dialogue));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_CompilePrompt(benchmark::State& state) { run_sized(state, prompt_of, true); }
void BM_CompilePromptNoDialogue(benchmark::State& state) { run_sized(state, prompt_of, false); }
void BM_CompileRaggedText(benchmark::State& state) { run_sized(state, ragged_of, true); }

}  // namespace

// 5 KB to 160 KB around the 20 KB of a long prompt.
void sizes(benchmark::internal::Benchmark* b) {
  for (int kb : {5, 10, 20, 40, 80, 160}) b->Arg(kb << 10);
  b->Complexity(benchmark::oN);
}

BENCHMARK(BM_CompilePrompt)->Apply(sizes);
BENCHMARK(BM_CompilePromptNoDialogue)->Apply(sizes);
BENCHMARK(BM_CompileRaggedText)->Apply(sizes);
