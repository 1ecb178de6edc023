// Storyboard auto-fix plus validation on 50, 200 and 800 shots (a scripted model answers
// the splits; its calls are counted), the speaker-mark repair and the asset check on video
// prompts of 2, 20 and 200 KB, the whole prompt-overview check with every repair on 50, 200
// and 800 shots, and the dialogue-tag helpers and the timeline split on prompts of up to
// 200 KB with an unclosed "[zh]". The repairs' printed lines go to /dev/null while a
// benchmark runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "base/json.h"
#include "stages/llm/llm_call.h"
#include "stages/validation/stage_validation.h"
#include "stages/attempt/video_prompt_text.h"

namespace {

using orvane::Json;

using orvane::bench::QuietStdout;

Json dialogue_line(const std::string& speaker, double start, double end) {
  return Json{{"speaker", speaker}, {"line", "台词" + std::to_string(static_cast<int>(start * 10))},
              {"start_sec", start}, {"end_sec", end}};
}

// Shots of every kind the repair meets: short, long with and without dialogue, missing
// fields, lines out of their shot; a script with one beat per shot and a few more.
std::pair<Json, Json> storyboard(int n) {
  Json shots = Json::array();
  Json beats = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = "S" + std::to_string(i / 10 + 1) + "-" + std::to_string(i % 10 + 1);
    Json s = {{"shot_id", id}, {"duration_sec", 3 + (i * 7) % 12}, {"action", "张三穿过长廊"}};
    Json dl = Json::array();
    if (i % 3 == 0) dl.push_back(dialogue_line("张三", 6.5, 9.0));
    if (i % 5 == 0) dl.push_back(dialogue_line("旁白", -1, 20));
    s["dialogue"] = dl;
    if (i % 4 != 0) s["characters_in_shot"] = Json::array({"张三"});
    if (i % 2 == 0) s["shot_type"] = i % 6 == 0 ? "近景" : "中景";
    Json beat = {{"beat_id", id}};
    if (i % 3 == 0) beat["dialogue"] = Json::array({dialogue_line("张三", 1, 2), dialogue_line("李四", 7, 8)});
    beats.push_back(std::move(beat));
    shots.push_back(std::move(s));
  }
  for (int k = 0; k < n / 20; ++k) beats.push_back(Json{{"beat_id", "X-" + std::to_string(k)}});
  Json up = {{"meta", {{"target_total_sec", n * 8}}},
             {"script", {{"scenes", Json::array({Json{{"scene_id", "S1"}, {"beats", beats}}})}}}};
  return {Json{{"shots", shots}}, up};
}

void BM_AutoFixAndValidateStoryboard(benchmark::State& state) {
  const auto [data, up] = storyboard(static_cast<int>(state.range(0)));
  std::atomic<long> calls{0};
  const orvane::stages::LlmCaller model([&](const orvane::LlmRequest&) -> std::string {
    ++calls;
    return R"({"shots": [{"shot_id": "P-A", "duration_sec": 6}, {"shot_id": "P-B", "duration_sec": 6}]})";
  });
  long runs = 0;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      Json copy = data;
      benchmark::DoNotOptimize(orvane::stages::validate_storyboard(copy, up, model));
      ++runs;
    }
  }
  state.counters["model_calls"] = runs ? static_cast<double>(calls) / runs : 0;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AutoFixAndValidateStoryboard)->Arg(50)->Arg(200)->Arg(800)->Complexity();

// A video-prompt record of one shot whose prompt has about `bytes` bytes: subject
// definitions, then descriptive text with narrator and character lines, a few wrong.
Json video_prompts(size_t bytes) {
  std::string p = "<Subject 1> is 张三, a swordsman with white hair. <Subject 2> is 李四. <Picture 1> = 竹林参考图\n";
  Json div = Json::array();
  int k = 0;
  while (p.size() < bytes) {
    const std::string n = std::to_string(k);
    p += "雨夜的竹林里风声不断，the lantern swings, 张三 has black hair in the wind. ";
    if (k % 2 == 0) {
      p += "旁白 (S2) says softly: <d>[Chinese] 那一夜第" + n + "次风起</d> ";
      if (div.size() < 20) div.push_back(Json{{"speaker", "旁白"}, {"line", "那一夜第" + n + "次风起"}});
    } else {
      p += "(S2) says: <d>[Chinese] 张三的第" + n + "句话</d> ";
      if (div.size() < 20) div.push_back(Json{{"speaker", "张三"}, {"line", "张三的第" + n + "句话"}});
    }
    p += "<Picture " + std::to_string(k % 7 + 2) + "> = 周八立绘 detailed_description: 镜头缓慢推进。\n";
    ++k;
  }
  return Json{{"shots", Json::array({Json{{"shot_id", "S1-1"}, {"video_prompt", p}, {"dialogue_in_video", div},
                                          {"speaker_ids", "(S1)=张三 | (S2)=旁白"}}})}};
}

void BM_SpeakerMarks(benchmark::State& state) {
  const Json data = video_prompts(static_cast<size_t>(state.range(0)) << 10);
  QuietStdout quiet;
  for (auto _ : state) {
    Json copy = data;
    benchmark::DoNotOptimize(orvane::stages::fix_dialogue_speaker_marks(copy));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 10));
}
BENCHMARK(BM_SpeakerMarks)->Arg(2)->Arg(20)->Arg(200);

void BM_AssetCheck(benchmark::State& state) {
  const Json data = video_prompts(static_cast<size_t>(state.range(0)) << 10);
  const Json up = {{"characters", Json::array({Json{{"name", "张三"}, {"three_view_prompt", "一头白发"}},
                                                Json{{"name", "李四"}, {"three_view_prompt", "黑发"}}})},
                   {"scenes", Json::array({Json{{"name", "竹林"}}})}};
  QuietStdout quiet;
  for (auto _ : state) benchmark::DoNotOptimize(orvane::stages::check_asset_consistency(data, up));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 10));
}
BENCHMARK(BM_AssetCheck)->Arg(2)->Arg(20)->Arg(200);

// An overview over storyboard(n): characters and scenes, and one video-prompt shot per
// storyboard shot that shares its lines (every third prompt lacks its line, every fifth
// carries a wrong speaker mark).
std::pair<Json, Json> overview(int n) {
  auto [sb, up] = storyboard(n);
  Json vp = Json::array();
  int k = 0;
  for (const Json& s : sb["shots"]) {
    std::string prompt = "<Subject 1> is 张三. 张三 walks through the corridor. ";
    for (const Json& d : s["dialogue"]) {
      if (k % 3 == 0) continue;
      prompt += (k % 5 == 0 ? "(S2)" : "(S1)") + std::string(" says: <d>[Chinese] ") + d["line"].get<std::string>() + "</d> ";
    }
    ++k;
    vp.push_back(Json{{"shot_id", s["shot_id"]}, {"video_prompt", prompt}, {"dialogue_in_video", s["dialogue"]},
                      {"speaker_ids", "(S1)=张三"}});
  }
  Json data = {{"characters", Json::array({Json{{"name", "张三"}, {"three_view_prompt", "黑发"}},
                                            Json{{"name", "李四"}, {"three_view_prompt", "白发"}}})},
               {"scenes", Json::array({Json{{"scene_id", "S1"}, {"name", "长廊"}, {"image_prompt", "长廊"}}})},
               {"storyboard", sb},
               {"video_prompts", {{"shots", vp}}}};
  return {data, up};
}

void BM_PromptOverview(benchmark::State& state) {
  const auto [data, up] = overview(static_cast<int>(state.range(0)));
  const orvane::stages::LlmCaller model([](const orvane::LlmRequest&) -> std::string {
    return R"({"shots": [{"shot_id": "P-A", "duration_sec": 6}, {"shot_id": "P-B", "duration_sec": 6}]})";
  });
  QuietStdout quiet;
  for (auto _ : state) {
    Json copy = data;
    benchmark::DoNotOptimize(orvane::stages::validate_prompt_overview(copy, up, orvane::stages::ValidatorEnv{model}));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PromptOverview)->Arg(50)->Arg(200)->Arg(800)->Complexity();

// About `bytes` of prompt text: an unclosed "[zh]" first, then Duration and dialogue
// sections with new-form tags.
std::string long_prompt(size_t bytes) {
  std::string p = "[Style] ink wash [zh] an opening that never closes\n[Shot 1] ";
  int k = 0;
  while (p.size() < bytes) {
    p += "张三 (<Subject 1>) (S1) says: <d>[Chinese] 第" + std::to_string(k) + "句 台词</d> the wind rises, leaves fall. ";
    if (++k % 50 == 0) p += "\n[Detail] close on the hands\n";
  }
  return p + "\n[Duration] 8 seconds, slow push-in\n[Sound] rain";
}

void BM_TagHelpers(benchmark::State& state) {
  const std::string prompt = long_prompt(static_cast<size_t>(state.range(0)) << 10);
  const std::vector<std::string> en = {"At 1.0-3.5 seconds, 张三's lips move naturally."};
  for (auto _ : state) {
    const auto tags = orvane::stages::find_all_zh_tags(prompt);
    std::string out = orvane::stages::replace_zh_tag_content(prompt, tags.back().full, tags.back().content,
                                                             tags.back().fmt, tags.back().pos);
    out = orvane::stages::inject_en_dialogue_into_duration(out, en);
    benchmark::DoNotOptimize(orvane::stages::normalize_zh_content(out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 10));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TagHelpers)->Arg(50)->Arg(100)->Arg(200)->Complexity(benchmark::oN);

void BM_TimelineSplit(benchmark::State& state) {
  const std::string prompt = long_prompt(static_cast<size_t>(state.range(0)) << 10);
  Json timeline = Json::array();
  for (int i = 0; i < 4; ++i)
    timeline.push_back(Json{{"start_sec", i * 2}, {"end_sec", i * 2 + 2}, {"sub_prompt", prompt.substr(i * 1000, 2000)}});
  const Json vp = {{"shots", Json::array({Json{{"shot_id", "S1"}, {"duration_sec", 8}, {"video_prompt", prompt},
                                               {"characters_in_shot", Json::array({"张三", "李四"})},
                                               {"timeline", timeline}}})}};
  QuietStdout quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::stages::parse_timeline_segments(vp, Json()));
    benchmark::DoNotOptimize(orvane::stages::extract_section(prompt, "Duration"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 10));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TimelineSplit)->Arg(50)->Arg(100)->Arg(200)->Complexity(benchmark::oN);

}  // namespace
