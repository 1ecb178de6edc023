// Deriving the clips of 50, 200 and 800 video-prompt shots with 2 KB prompts; the clip prompt
// texts on 2 to 20 KB (expected linear); the first and the cached crop of a 2304 x 768 sheet.
// The derivation's log lines go to /dev/null while a benchmark runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "bench_util.h"
#include "base/fs.h"
#include "base/json.h"
#include "core/project_store.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"

namespace {

using namespace orvane;
using namespace orvane::production;

using orvane::bench::QuietStdout;

// Prose of about `bytes` bytes: English and Chinese sentences, dialogue tags, timing lines.
std::string prose(size_t bytes) {
  // The mix is deliberate: dialogue tags, a no-dialogue line, timing text and Chinese all recur
  // every eight parts, so each text cleaner meets matching and non-matching stretches at every
  // size.
  const char* parts[] = {
      "The camera slowly pushes in on the rain-soaked street. ",
      "林小雨推开咖啡馆的门，风铃轻响。",
      "At 1.0-2.5 seconds, <Subject 1>'s lips move naturally. ",
      "(S1) says: <d>[Chinese]  你 好 </d> ",
      "[zh] 我 回来 了 [/zh] ",
      "No dialogue in this shot, only the hum of the fridge. ",
      "本镜头无对白，远处传来雷声。",
      "[Shot 1] A 近景 frames the scene.\n",
  };
  std::string out;
  // Only whole parts are appended, so the text ends at or just past the requested size, by less
  // than one part, and no Chinese character is cut here. Zero bytes gives an empty string.
  for (size_t i = 0; out.size() < bytes; ++i) out += parts[i % 8];
  return out;
}

// A throwaway project "P" on disk with its characters, scenes, storyboard and video prompts saved
// as stages, plus the resolver that works over the same folders. Building one is costly, so the
// benchmarks make it before their timed loop.
class Project {
 public:
  // The random suffix keeps runs from sharing a folder. With 0 shots both shot lists are saved as
  // empty arrays, which is how Sheet uses it.
  explicit Project(int shots)
      : root_(fs::temp_directory_path() / ("derive_bench_" + random_hex(6))),
        store_(std::make_unique<ProjectStore>(root_ / "projects")),
        resolver_(std::make_unique<ElementResolver>(*store_, root_ / "projects", root_ / "assets")) {
    Json chars = Json::array();
    // The names 角色0 to 角色5 are the ones the shots below refer to; changing the count here means
    // changing the modulus 6 there.
    for (int c = 0; c < 6; ++c) chars.push_back(Json{{"name", "角色" + std::to_string(c)}, {"tag", "主角" + std::to_string(c)}});
    Json scenes = Json::array();
    for (int s = 0; s < 10; ++s) scenes.push_back(Json{{"scene_id", "S" + std::to_string(s)}, {"name", "场景" + std::to_string(s)}});
    store_->save_stage("P", "characters", Json{{"characters", chars}});
    store_->save_stage("P", "scenes", Json{{"scenes", scenes}});
    Json board = Json::array();
    Json prompts = Json::array();
    const std::string text = prose(2048);
    // The index alone decides a shot's id and contents, so equal counts give equal stages. For
    // example, i = 3 gives S0-1-A, i = 7 gives S1-1-B and i = 8 gives S8.
    for (int i = 0; i < shots; ++i) {
      // Every fourth group of three is lettered sub-shots, the rest plain shots.
      const std::string id = i % 4 == 3 ? "S" + std::to_string(i / 4) + "-1-" + std::string(1, char('A' + i % 3))
                                        : "S" + std::to_string(i);
      // The board entry and the prompt entry below carry the same shot_id, which ties the two
      // stages together. References wrap round the saved lists: shot 15 names scene S5 with 角色3
      // and 角色4, shot 5 names 角色5 and 角色0.
      board.push_back(Json{{"shot_id", id},
                           {"scene_id", "S" + std::to_string(i % 10)},
                           {"characters_in_shot", {"角色" + std::to_string(i % 6), "角色" + std::to_string((i + 1) % 6)}},
                           {"action", "承接上一镜：" + text.substr(0, 300)},
                           {"continuation_mode", i % 2 ? "continue_tail" : "anchor"}});
      Json shot = {{"shot_id", id}};
      // Three prompt shapes take turns: one ready video_prompt, the same prose split at byte 700
      // into summary and detailed description, and neither. Shot 2 therefore has no prompt text at
      // all.
      if (i % 3 == 0) {
        shot["video_prompt"] = "subject_definitions: " + text;
      } else if (i % 3 == 1) {
        shot["summary"] = text.substr(0, 700);
        shot["detailed_description"] = text.substr(700);
      }
      // Odd shots get a spoken line. As 2 and 3 share no factor, the prompt shapes meet both cases
      // within six shots: shot 5 has dialogue but no prompt text, shot 2 has neither.
      if (i % 2) shot["dialogue_in_video"] = Json::array({Json{{"speaker", "角色1"}, {"line", "你好"}, {"start_sec", 0}, {"end_sec", 2}}});
      prompts.push_back(shot);
    }
    store_->save_stage("P", "storyboard", Json{{"shots", board}});
    store_->save_stage("P", "video_prompts", Json{{"shots", prompts}});
  }
  // The resolver was built on the store, so it goes first, and both are gone before their folder
  // is deleted. The error_code form keeps a failed removal from throwing out of the destructor.
  ~Project() {
    resolver_.reset();
    store_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const ProjectStore& store() const { return *store_; }
  const ElementResolver& resolver() const { return *resolver_; }
  const fs::path& root() const { return root_; }

 private:
  // Members are initialised in this order: the store needs root_, and the resolver needs both
  // root_ and *store_.
  fs::path root_;
  std::unique_ptr<ProjectStore> store_;
  std::unique_ptr<ElementResolver> resolver_;
};

void BM_DeriveClips(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  QuietStdout quiet;
  for (auto _ : state) benchmark::DoNotOptimize(derive_assets_from_stage("P", "video_prompts", p.store(), &p.resolver()));
  // Items are shots, not calls, so the rate at 50, 200 and 800 shots can be compared directly; a
  // steady rate means linear cost.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeriveClips)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMillisecond);

// Sizes are passed in bytes, 2048 to 20480. The oN fit needs a length from each run, so a
// benchmark that applies this must call SetComplexityN.
void text_sizes(benchmark::internal::Benchmark* b) {
  for (int kb : {2, 5, 10, 20}) b->Arg(kb * 1024);
  b->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
}

// The text is made once and is const, so each pass cleans the same untouched input. The length
// reported is the requested size, which the real text exceeds by less than one part.
void BM_CleanDialogueTags(benchmark::State& state) {
  const std::string text = prose(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(clean_dialogue_speaker_for_audio(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CleanDialogueTags)->Apply(text_sizes);

void BM_CleanNoDialogue(benchmark::State& state) {
  const std::string text = prose(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(clean_no_dialogue_contradictions(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CleanNoDialogue)->Apply(text_sizes);

// Only the action grows with the argument; the dialogue line is held at 200 bytes and the cast at
// two, so the fit shows the cost of the long text. 乙 has no appearance, which puts an incomplete
// character through the assembly too.
void BM_LegacyAssembly(benchmark::State& state) {
  const std::string text = prose(static_cast<size_t>(state.range(0)));
  const Json sb = {{"action", text}, {"characters_in_shot", {"甲", "乙"}}, {"scene_id", "S1"},
                   {"dialogue", Json::array({Json{{"speaker", "甲"}, {"line", text.substr(0, 200)}}})}};
  const Json chars = Json::array({Json{{"name", "甲"}, {"appearance", "高个"}}, Json{{"name", "乙"}}});
  const Json scenes = Json::array({Json{{"scene_id", "S1"}, {"name", "咖啡馆"}}});
  QuietStdout quiet;
  for (auto _ : state) benchmark::DoNotOptimize(convert_legacy_to_six_segment(sb, chars, scenes, Json::object()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LegacyAssembly)->Apply(text_sizes);

class Sheet {
 public:
  // imwrite does not create missing folders, so the sheet's folder is made first.
  Sheet() : project_(0), sheet_(project_.root() / "assets" / "P" / "sheet.png") {
    fs::create_directories(sheet_.parent_path());
    cv::Mat img(768, 2304, CV_8UC3);
    // Random pixels hardly compress, so the PNG stays near its raw 2304 x 768 x 3 = 5308416 bytes
    // and reading it costs about as much as it can at this size.
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::imwrite(sheet_.string(), img);
  }
  const ElementResolver& resolver() const { return project_.resolver(); }
  std::string path() const { return sheet_.string(); }
  fs::path crops() const { return sheet_.parent_path() / "view_crops"; }

 private:
  // Declared before sheet_, whose path is built from the project's root. Its destructor also
  // deletes the sheet and the crops, as they lie under that root.
  Project project_;
  fs::path sheet_;
};

void BM_CropFirst(benchmark::State& state) {
  Sheet s;
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    // Crops left by the pass before would turn this into the cached case, so they are removed each
    // time with the clock stopped.
    fs::remove_all(s.crops());
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.resolver().crop_three_views(s.path(), "P", "A0123456789"));
  }
}
BENCHMARK(BM_CropFirst)->Unit(benchmark::kMillisecond);

void BM_CropCached(benchmark::State& state) {
  Sheet s;
  QuietStdout quiet;
  // One untimed call fills the crop folder; the timed calls repeat the same path, project and id.
  s.resolver().crop_three_views(s.path(), "P", "A0123456789");
  for (auto _ : state) benchmark::DoNotOptimize(s.resolver().crop_three_views(s.path(), "P", "A0123456789"));
}
BENCHMARK(BM_CropCached)->Unit(benchmark::kMicrosecond);

}  // namespace
