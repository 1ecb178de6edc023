// The payload builder: one reference-driven clip build (2,000-character prompt with
// dialogue, translation as identity) in a 200-shot project whose index holds 450 assets;
// and the final prompt pass alone on 2, 8 and 32 KB prompts, which should grow linearly.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "bench_util.h"
#include "core/project_store.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "production/payload/payload_builder.h"
#include "stages/llm/translator.h"

namespace {

using namespace orvane;
using namespace orvane::production;

// Each benchmark first builds its own Project, which writes a registry, stage files and an asset
// index under a temporary folder, then creates the builder over them, so setup stays outside the
// timed loops. BM_VideoBuild sends the stored first clip through build_payload. BM_FinalPass takes
// the same clip but fills a BuildContext by hand and calls final_prompt_pass directly. Both
// prompts come from prompt_of, which repeats one piece of text until the wanted size is reached.
constexpr char kPid[] = "P1";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  atomic_write(p, text);
}

// Returns the path as text, so the call can stand directly where a record's media_path is wanted.
// cv::Mat takes rows before columns, hence h before w.
std::string png(const fs::path& file, int w, int h) {
  fs::create_directories(file.parent_path());
  cv::imwrite(file.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(40, 80, 120)));
  return file.string();
}

// One part of a clip prompt: dialogue, an ellipsis, a bar pair, a split name.
std::string prompt_piece(int i) {
  // Pieces differ in their number alone, so their length grows by just one byte per extra digit
  // and a prompt's size follows the number of pieces closely.
  return "[Shot " + std::to_string(i) + "] <Subject 1> walks to the window... then turns | | and 林 晓 (S1) says: "
         "<d>[zh]你真的要走吗……我等了很久...</d> A husky voice, 林晓 (<Subject 1>) (S1) says: <d>[Chinese]走吧</d>\n";
}

// At least `size` bytes, or code points when `chars`.
std::string prompt_of(size_t size, bool chars = false) {
  std::string out =
      "subject_definitions: <Subject 1> is C1, the character from <Picture 2>; <Subject 2> is C2, the character from "
      "<Picture 3>\nsummary: two friends part at dusk\nretention_analysis: none\ndetailed_description: ";
  // The opening block counts towards the size, and pieces are added whole, so the text may pass
  // the target by part of a piece. The closing lines come after the check, so the result is longer
  // than `size` in either unit.
  for (int i = 1; (chars ? utf8::length(out) : out.size()) < size; ++i) out += prompt_piece(i);
  return out + "overall_soundscape: rain\nnon_diegetic_music: none";
}

// A temporary project of 200 shots: 60 characters, 40 scenes, 150 storyboard images and
// 200 clips in the index; the built clip's scene and two characters have real images.
class Project {
 public:
  // The members are initialised in the order they are declared, not the order written here: root_
  // has to come first because the stores take their paths from it. The random suffix keeps
  // concurrent runs in separate folders. The translator hands back the request's custom_prompt, so
  // no model call enters the timing.
  Project()
      : root_(fs::temp_directory_path() / ("payload_bench_" + random_hex(6))),
        store_(root_ / "projects"),
        library_(root_ / "projects", root_ / "assets"),
        resolver_(store_, root_ / "projects", root_ / "assets"),
        wf_store_(root_ / "wf", root_),
        translator_([](const LlmRequest& r) { return r.custom_prompt; }) {
    write_file(root_ / "registry.json",
               Json{{"tasks", {{"storyboard_video_short", {{"workflow", "short.json"}, {"engine", "h3_ref2va"}}}}}}.dump());
    // These three are made in the constructor's body, not in the initialiser list, so that
    // registry.json is already on disk when the registry receives its path.
    registry_ = std::make_unique<engine::WorkflowRegistry>(root_ / "registry.json", wf_store_, root_);
    selector_ = std::make_unique<engine::WorkflowSelector>(*registry_);
    params_ = std::make_unique<engine::WorkflowParams>(store_, *registry_);
    store_.save_meta(kPid, Json{{"project_id", kPid}, {"title", "t"}, {"art_style", "realistic"}});

    Json characters = Json::array();
    for (int i = 1; i <= 60; ++i)
      characters.push_back(Json{{"name", "C" + std::to_string(i)}, {"appearance", "a tall figure in a grey coat"}});
    Json scenes = Json::array();
    for (int i = 1; i <= 40; ++i) scenes.push_back(Json{{"scene_id", "S" + std::to_string(i)}, {"name", "场景" + std::to_string(i)}});
    Json shots = Json::array();
    // All the shots name C1, C2 and S1, the same elements that get real image files below.
    for (int i = 1; i <= 200; ++i)
      shots.push_back(Json{{"shot_id", "1-" + std::to_string(i)}, {"characters_in_shot", {"C1", "C2"}}, {"scene_id", "S1"}});
    store_.save_stage(kPid, "characters", Json{{"characters", characters}});
    store_.save_stage(kPid, "scenes", Json{{"scenes", scenes}});
    store_.save_stage(kPid, "storyboard", Json{{"shots", shots}});

    const fs::path media = root_ / "assets" / kPid / "media";
    Json list = Json::array();
    // Takes the record by value and returns it as it went into the list, state and path included,
    // so a caller can keep an exact copy. An empty path leaves media_path as make_asset set it.
    auto add = [&](Json a, const std::string& state, const std::string& path) {
      a["state"] = state;
      if (!path.empty()) a["media_path"] = path;
      list.push_back(a);
      return a;
    };
    for (int i = 1; i <= 60; ++i) {
      Json a = make_asset(KIND_CHARACTER_IMAGE, "C" + std::to_string(i), "sheet", "characters");
      // C1 and C2 get a real image, 180 wide and 60 high. From C3 on, the path is recorded but no
      // file is written, which keeps setup short while the index keeps its full size.
      const std::string path = i <= 2 ? png(media / ("c" + std::to_string(i) + ".png"), 180, 60)
                                      : (media / ("c" + std::to_string(i) + ".png")).string();
      add(a, STATE_CONFIRMED, path);
    }
    for (int i = 1; i <= 40; ++i) {
      Json a = make_asset(KIND_SCENE_IMAGE, "S" + std::to_string(i), "scene", "scenes");
      const std::string path = i == 1 ? png(media / "s1.png", 64, 36) : (media / ("s" + std::to_string(i) + ".png")).string();
      add(a, STATE_CONFIRMED, path);
    }
    for (int i = 1; i <= 150; ++i)
      add(make_asset("storyboard_image", "1-" + std::to_string(i), "frame", "storyboard"), STATE_GENERATED, "");
    // The two lines repeat, character for character, the texts inside the d tags of prompt_piece,
    // so the record's dialogue and its prompt agree.
    const Json dialogue = Json::array({{{"speaker", "C1"}, {"line", "你真的要走吗……我等了很久..."}}, {{"speaker", "C1"}, {"line", "走吧"}}});
    // Clip 1 alone carries the long prompt, counted in code points because of the `true`; the
    // other 199 hold the word "clip" and are there to fill the index.
    for (int i = 1; i <= 200; ++i) {
      Json extra = Json{{"shot_id", "1-" + std::to_string(i)},
                        {"elements", {{"scene_id", "S1"}, {"character_names", {"C1", "C2"}}}},
                        {"dialogue_in_video", dialogue}};
      Json a = add(make_asset(KIND_STORYBOARD_VIDEO, "1-" + std::to_string(i), i == 1 ? prompt_of(2000, true) : "clip",
                              "video_prompts", "", "", nullptr, extra),
                   STATE_PROMPT_READY, "");
      // Copied after add has set the state, so the clip handed to the builder equals its record in
      // the index, asset_id included.
      if (i == 1) clip_ = a;
    }
    // The 60 + 40 + 150 + 200 = 450 records go in with a single update instead of one per asset.
    library_.index().update(kPid, [&](Json& index) {
      index["pipeline_assets"] = list;
      return true;
    });
    builder_ = std::make_unique<PayloadBuilder>(store_, library_, resolver_, *params_, *selector_, translator_, pipeline_);
  }
  // The builder is released before the folder it was working on is deleted. The error_code
  // overload reports a failed removal through ec, where the other one would throw out of a
  // destructor.
  ~Project() {
    builder_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  PayloadBuilder& builder() { return *builder_; }
  const Json& clip() const { return clip_; }

 private:
  // The pipeline's operations, kept to its log line and its character gate.
  class BenchPipeline : public PayloadPipeline {
   public:
    explicit BenchPipeline(AssetLibrary& library) : library_(library) {}
    // A thread id can be printed only through a stream, hence the ostringstream. An empty asset id
    // is logged as "-".
    void vlog(const std::string& pid, const std::string& aid, const std::string& msg) const noexcept override {
      std::ostringstream tid;
      tid << std::this_thread::get_id();
      log_line("[video_gen] [pid=" + pid + "] [tid=" + tid.str() + "] [asset=" + (aid.empty() ? "-" : aid) + "] " + msg);
    }
    // The first element tells whether the clip is blocked. The check stops at the first name
    // without a confirmed character image and names it in the message; an empty list passes. C1
    // and C2 are both confirmed above, so the built clip gets {false, ""}.
    std::pair<bool, std::string> check_video_character_refs(const std::string& pid, const Json& names) override {
      for (const Json& n : names)
        if (!library_.confirmed_asset_for(pid, KIND_CHARACTER_IMAGE, n.get<std::string>()))
          return {true, "角色立绘未派生: " + n.get<std::string>()};
      return {false, ""};
    }
    void add_project_alert(const std::string&, const std::string&, const std::optional<std::string>&,
                           const std::string&, const std::string&) override {}

   private:
    AssetLibrary& library_;
  };

  fs::path root_;
  ProjectStore store_;
  AssetLibrary library_;
  // Must stay below library_, since it is initialised with a reference to it.
  BenchPipeline pipeline_{library_};
  ElementResolver resolver_;
  engine::WorkflowStore wf_store_;
  std::unique_ptr<engine::WorkflowRegistry> registry_;
  std::unique_ptr<engine::WorkflowSelector> selector_;
  std::unique_ptr<engine::WorkflowParams> params_;
  stages::Translator translator_;
  std::unique_ptr<PayloadBuilder> builder_;
  Json clip_;
};

void BM_VideoBuild(benchmark::State& state) {
  Project project;
  bench::QuietStdout quiet;
  project.builder().build_payload(kPid, project.clip());  // view crops made once
  for (auto _ : state) benchmark::DoNotOptimize(project.builder().build_payload(kPid, project.clip()));
}
BENCHMARK(BM_VideoBuild)->Unit(benchmark::kMillisecond);

void BM_FinalPass(benchmark::State& state) {
  Project project;
  BuildContext base;
  base.pid = kPid;
  base.asset = project.clip();
  base.asset_id = project.clip()["asset_id"];
  base.asset_extra = project.clip()["extra"];
  // Sized in bytes here, unlike the stored clip's prompt, so that the length matches the
  // benchmark's argument.
  base.payload = Json{{"positive_prompt", prompt_of(static_cast<size_t>(state.range(0)))},
                      {"storyboard_engine", "h3_ref2va"}};
  bench::QuietStdout quiet;
  for (auto _ : state) {
    // A fresh copy per round gives every pass the same input, whatever the previous one did to its
    // context. The copy is inside the timed part and also grows with the prompt.
    BuildContext ctx = base;
    project.builder().final_prompt_pass(ctx);
    benchmark::DoNotOptimize(ctx.payload);
  }
  // Counts the requested size, for example 2048 bytes a round, not the slightly longer text that
  // prompt_of returns.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
// The arguments are 2048, 8192 and 32768 bytes. Complexity fits the three times to a straight line
// and reports the deviation, so growth faster than linear shows up as a large RMS.
BENCHMARK(BM_FinalPass)->Arg(2 << 10)->Arg(8 << 10)->Arg(32 << 10)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace
