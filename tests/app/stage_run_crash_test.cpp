// A script run killed at random moments: a child process (this test program started again)
// runs the script stage on the program's wiring against the stand-in in this process, with
// a confirmed prompt overview and its assets downstream; after every SIGKILL the stored files
// parse, and nothing downstream is gone: the new draft waits for its confirmation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "app/services.h"
#include "base/fs.h"
#include "engine/llm_runner.h"
#include "engine_fixture.h"
#include "platform/process.h"
#include "production/assets/asset_model.h"
#include "stages/stage_parts.h"
#include "stages/stage_port_fakes.h"
#include "test_util.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::slurp;

// The parent sets both variables only for the process it spawns. In a normal run they are absent,
// and that absence is what makes the child test skip.
constexpr const char* kDirVar = "ORVANE_STAGE_RUN_CRASH_DIR";
constexpr const char* kEngineVar = "ORVANE_STAGE_RUN_CRASH_ENGINE";
const std::string kPid = "P1";
// prepare() saves all five before each run, so one missing after a kill was lost during that run.
const char* const kDownstream[] = {"prompt_overview.json", "characters.json", "scenes.json", "storyboard.json",
                                   "video_prompts.json"};

engine::EngineManagerOptions quiet_manager_options() {
  engine::EngineManagerOptions o;
  o.probe_thread = false;
  return o;
}

// The project before a run: the outline, a confirmed prompt overview with its split files and
// one asset of each kind, no script draft.
void prepare(ProjectStore& store, production::AssetLibrary& library) {
  // A draft left by the previous round would otherwise be counted as this round's. The error code
  // keeps remove() from throwing, and a file that isn't there is no error at all.
  std::error_code ec;
  fs::remove(store.project_dir(kPid) / ".script_draft.json", ec);
  fs::remove(store.project_dir(kPid) / ".script_review.json", ec);
  Json statuses = Json::object();
  for (const char* s : {"setup", "outline", "script", "prompt_overview"}) statuses[s] = "confirmed";
  store.save_meta(kPid, {{"project_id", kPid}, {"title", "雨夜"}, {"target_total_sec", 60}, {"stage_status", statuses}});
  // Four scenes, S1 to S4, match the two groups script_engine() answers: three in the first and
  // one in the second.
  Json scenes = Json::array();
  for (int i = 1; i <= 4; ++i) scenes.push_back({{"scene_id", "S" + std::to_string(i)}, {"name", "场" + std::to_string(i)}});
  store.save_stage(kPid, "outline", Json{{"title", "雨夜"}, {"scene_list", scenes}});
  // The overview holds the same content as the split files saved below. Its characters and scenes
  // are bare arrays, so each is wrapped in an object under its own key; storyboard and
  // video_prompts are objects already and go in as they are.
  const Json overview = {{"characters", {{{"name", "林夏"}}}},
                         {"scenes", {{{"scene_id", "S1"}, {"name", "街口"}}}},
                         {"storyboard", {{"shots", {{{"shot_id", "S1-1"}, {"duration_sec", 6}}}}}},
                         {"video_prompts", {{"shots", {{{"shot_id", "S1-1"}, {"video_prompt", "rain"}}}}}}};
  store.save_stage(kPid, "prompt_overview", overview);
  store.save_stage(kPid, "characters", Json{{"characters", overview["characters"]}});
  store.save_stage(kPid, "scenes", Json{{"scenes", overview["scenes"]}});
  store.save_stage(kPid, "storyboard", overview["storyboard"]);
  store.save_stage(kPid, "video_prompts", overview["video_prompts"]);
  // Three assets are the count the test expects before and after each kill. This runs again every
  // round on the same library, so registering the same three must not add to them.
  library.register_pipeline_assets(
      kPid, Json::array({production::make_asset(production::KIND_CHARACTER_IMAGE, "林夏", "a girl", "characters"),
                         production::make_asset(production::KIND_SCENE_IMAGE, "S1", "a street", "scenes"),
                         production::make_asset(production::KIND_STORYBOARD_VIDEO, "S1-1", "rain", "video_prompts")}));
}

// Picks the answer by text found in the prompts: a passing review, a one-line summary, or else the
// scenes of the group asked for.
void script_engine(fake::FakeEngine& engine) {
  engine.set_llm_responder([](const fake::LlmCall& c) -> std::string {
    if (c.system_prompt.find("本任务：审核某阶段产物的质量与一致性") != std::string::npos)
      return R"({"pass": true, "issues": [], "suggestions": []})";
    if (c.system_prompt.find("本任务：为剧本片段生成简洁摘要") != std::string::npos) return "雨夜重逢。";
    Json scenes = Json::array();
    for (int i = 1; i <= 4; ++i) {
      const std::string id = "S" + std::to_string(i);
      // The condition chooses which scenes to skip. For group 1 of 2, i > 3 drops S4 and leaves S1
      // to S3; for any other prompt, i <= 3 drops those and leaves S4.
      if (c.custom_prompt.find("本次生成第 1/2 组场景") != std::string::npos ? i > 3 : i <= 3) continue;
      scenes.push_back({{"scene_id", id}, {"characters", {"林夏"}},
                        {"beats", {{{"beat_id", id + "-1"}, {"action", "林夏走过"}, {"dialogue", Json::array()}}}}});
    }
    return dump_stream(Json{{"scenes", scenes}});
  });
  // The delay on each of these nodes stretches the run, so random kills can land between and
  // during model calls rather than mostly around process start.
  fake::NodeScript slow;
  slow.delay = 40ms;
  engine.set_node_script("llama_cpp_instruct_adv", slow);
}

// Child mode: one script run on the folder and the engine named by the variables, then wait
// to be killed. Skipped in a normal run.
TEST(StageRunCrashChild, RunScript) {
  const char* dir_text = std::getenv(kDirVar);
  const char* engine_text = std::getenv(kEngineVar);
  if (dir_text == nullptr || engine_text == nullptr) GTEST_SKIP() << "child mode only";
  const fs::path dir = dir_text;
  const std::string base = engine_text;
  ProjectStore store(dir / "projects");
  IssueLog issue_log(dir / "projects");
  engine::ComfyUIClient client(base, "ws" + base.substr(4) + "/ws");
  engine::LlmRunner llm_runner(client);
  stages::LlmCaller llm(llm_runner.fn());
  production::AssetLibrary library(dir / "projects", dir / "assets");
  production::ElementResolver resolver(store, dir / "projects", dir / "assets");
  production::DocumentExporter documents(store, library);
  // The orchestrator gets an empty model function; the script run's model calls go through llm,
  // built on llm_runner above.
  production::Orchestrator orchestrator{LlmFn{}};
  Settings settings(dir / "settings.json");
  engine::EngineManager manager(quiet_manager_options(), settings);
  stages::StageState state;
  production::LibraryAssetPort assets(library, store, &resolver);
  StageEnginePort engine_port(manager, client, orchestrator);
  production::DocumentExportPort exports(documents);
  stages::testing::FakePorts no_pipeline;
  stages::StageParts parts(store, llm, assets, no_pipeline, engine_port, exports, state, system_clock(),
                                    {.issue_log = &issue_log});
  parts.runner.run_stage(kPid, "script");
  // Written only once run_stage() has returned, so the parent can take this file as the end of a
  // whole run.
  atomic_write(dir / "done", "1");
  // The process must not end by itself: the parent always finishes it with kill() and then wait().
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(StageRunCrash, KilledDuringScriptRuns) {
  testing_support::TempFolder tmp("stage_run_crash");
  const fs::path dir = tmp.path;
  // The engine lives in this process, so killing a child leaves it running for the next one.
  auto engine = testing_support::start_fake_engine(dir / "comfy");
  script_engine(*engine);
  ProjectStore store(dir / "projects");
  production::AssetLibrary library(dir / "projects", dir / "assets");
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);

  // Removes the old mark first, or the wait below could end on an earlier run's file. The filter
  // limits the new process to the child test, so it can't start this one again.
  auto spawn_child = [&] {
    fs::remove(dir / "done", ec);
    platform::SpawnOptions so;
    so.env = {{kDirVar, dir.string()}, {kEngineVar, engine->base_url()}};
    so.discard_output = true;
    return platform::spawn({self.string(), "--gtest_filter=StageRunCrashChild.RunScript"}, so);
  };

  // One whole run, timed: it stores the draft and leaves the overview for its confirmation.
  prepare(store, library);
  const auto t0 = std::chrono::steady_clock::now();
  platform::Process first = spawn_child();
  // Polls for at most 3000 × 10 ms, about 30 seconds; a run that fails to finish is caught by the
  // assertion after the kill.
  for (int i = 0; i < 3000 && !fs::exists(dir / "done"); ++i) std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  first.kill();
  first.wait();
  ASSERT_TRUE(fs::exists(dir / "done"));
  ASSERT_TRUE(fs::exists(store.project_dir(kPid) / ".script_draft.json"));
  EXPECT_TRUE(fs::exists(store.project_dir(kPid) / "prompt_overview.json"));
  EXPECT_EQ(library.list_pipeline_assets(kPid).size(), 3u);

  std::mt19937 rng(20240612);
  // The range reaches one and a half times the measured run: with 2000 ms measured, delays go from
  // 0 to 3000 ms, so some kills come before the work starts and some after the draft is stored.
  std::uniform_int_distribution<long> delay(0, took.count() * 3 / 2);
  int drafts = 0;
  for (int n = 0; n < 30; ++n) {
    SCOPED_TRACE(n);
    prepare(store, library);
    ASSERT_EQ(library.list_pipeline_assets(kPid).size(), 3u);
    platform::Process child = spawn_child();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    child.kill();
    // The child must be gone before the files are read, or it could still be changing them.
    child.wait();

    const fs::path pdir = store.project_dir(kPid);
    // The extension test also takes in dot files such as .script_draft.json, while leftovers with
    // another extension are passed over.
    for (const auto& entry : fs::directory_iterator(pdir))
      if (entry.path().extension() == ".json") {
        EXPECT_NO_THROW(parse_json(slurp(entry.path()))) << entry.path().filename();
      }
    // The iterator would throw on a folder that doesn't exist.
    if (fs::exists(dir / "assets")) {
      for (const auto& entry : fs::recursive_directory_iterator(dir / "assets"))
        if (entry.path().filename() == "assets_index.json") {
          EXPECT_NO_THROW(parse_json(slurp(entry.path())));
        }
    }
    // Recorded but not asserted, since how many runs get as far as a draft depends on timing.
    if (fs::exists(pdir / ".script_draft.json")) ++drafts;
    for (const char* f : kDownstream) EXPECT_TRUE(fs::exists(pdir / f)) << f;
    EXPECT_EQ(library.list_pipeline_assets(kPid).size(), 3u);
    EXPECT_EQ(store.stage_status(kPid, "prompt_overview"), "confirmed");
  }
  RecordProperty("drafts_before_kill", drafts);
}

}  // namespace
}  // namespace orvane::app
