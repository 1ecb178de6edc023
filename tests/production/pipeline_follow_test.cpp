// An asset whose record names an engine prompt is made once: after a restart and before the
// start-up alignment, after a failed download, on every road that queues it (生成, 生成全部, the
// recovery), that prompt is followed and its outputs fetched; a batch hands its tasks on only
// once its records are on disk; an edit of the asset, or outputs the engine no longer has, make
// the next 生成 send a new prompt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <fstream>
#include <set>

#include "engine/file_fetch.h"
#include "image_prompt.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

const char* const kGone = "ComfyUI 上的结果文件已不存在，将重新生成";

// Every write of a download answers "no space left".
class NoRoom final : public engine::FetchFile {
 public:
  int write(const char*, size_t) override { return ENOSPC; }
  int finish() override { return ENOSPC; }
};

class PipelineFollow : public PipelineFixture {
 protected:
  PipelineFollow() {
    payload = nullptr;  // the builder's scene payloads
    // The automatic retry's pause lasts until a stop: a failure stays as it is.
    clock.block_when = [](double s) { return s == RETRY_DELAY; };
  }
  ~PipelineFollow() override {
    if (pl) pl->reports.stop_retry_threads(kPid);
  }
  // The prompts sent to the engine, in order.
  std::vector<fake::Request> sent() {
    std::vector<fake::Request> out;
    for (const auto& r : engine->requests_to("/prompt"))
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  // Each prompt runs long enough to end the program while it is on the engine.
  void slow_runs() {
    fake::NodeScript slow;
    slow.delay = std::chrono::milliseconds(1500);
    engine->set_node_script("KSampler", slow);
  }
  std::string prompt_of(const Json& asset) { return jstr(jget(stored(asset), "extra"), "prompt_id"); }
  void disk_full(bool full) {
    engine::FetchLimits limits;
    if (full) limits.open_file = [](const fs::path&, int&) { return std::make_unique<NoRoom>(); };
    library.set_download_limits(limits);
  }
  bool settled(const std::vector<Json>& assets, const std::string& state) {
    for (const Json& a : assets)
      if (state_of(a) != state || pl->reports.is_asset_in_flight(kPid, jstr(a, "asset_id"))) return false;
    return !orch->is_busy();
  }
  // Scenes made on the engine whose outputs could not be saved: failed, their prompt finished.
  std::vector<Json> failed_on_a_full_disk(int n, const std::string& owner = "S") {
    disk_full(true);
    std::vector<Json> out;
    for (int i = 1; i <= n; ++i) out.push_back(add(KIND_SCENE_IMAGE, owner + std::to_string(i)));
    for (const Json& a : out) EXPECT_TRUE(pl->queue.queue_single(kPid, a["asset_id"]));
    EXPECT_TRUE(eventually([&] { return settled(out, STATE_FAILED); })) << stored(out[0]).dump();
    for (const Json& a : out) {
      EXPECT_EQ(jstr(stored(a), "error"), TaskReports::kDiskFullText);
      EXPECT_FALSE(prompt_of(a).empty());
    }
    disk_full(false);
    return out;
  }
  void expect_made_from(const Json& asset, const std::string& prompt) {
    const Json got = stored(asset);
    EXPECT_FALSE(cv::imread(jstr(got, "media_path")).empty()) << got.dump();
    EXPECT_EQ(prompt_of(asset), prompt) << got.dump();
  }
};

// Killed while a scene's prompt runs on the engine; in the new run 生成全部 is pressed before
// any alignment: the prompt on the engine is followed and kept, only the scenes the engine never
// got are sent.
TEST_F(PipelineFollow, ABatchRightAfterAKillSendsNoSecondPrompt) {
  slow_runs();
  for (int i = 1; i <= 4; ++i) add(KIND_SCENE_IMAGE, "S" + std::to_string(i));
  const pid_t child = batch_in_child(KIND_SCENE_IMAGE);
  ASSERT_GT(child, 0);
  Json on_engine;
  const bool mid = eventually([&] {
    std::set<std::string> received;
    for (const auto& r : sent()) received.insert(jstr(r.json(), "prompt_id"));
    for (const Json& a : library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE))
      if (a["state"] == STATE_GENERATING && received.count(jstr(jget(a, "extra"), "prompt_id"))) on_engine = a;
    return on_engine.is_object();
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(mid);
  const std::string held = prompt_of(on_engine);
  int never_sent = 0;
  for (const Json& a : library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE)) never_sent += a["state"] == STATE_QUEUED;

  make_pipeline();
  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), never_sent + 1);
  const Json all = library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE);
  ASSERT_TRUE(eventually([&] { return settled(std::vector<Json>(all.begin(), all.end()), STATE_GENERATED); }))
      << dump_stream(library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE));
  expect_made_from(on_engine, held);
  std::multiset<std::string> prompts;
  for (const auto& r : sent()) prompts.insert(jstr(r.json(), "prompt_id"));
  EXPECT_EQ(prompts.count(held), 1u);
  EXPECT_EQ(sent().size(), 4u) << "one prompt a scene";
}

// Records a run that ended left, the engine holding their prompt (still running or finished):
// 生成 and 生成全部 in the new run, before the alignment, follow that prompt.
TEST_F(PipelineFollow, BeforeTheAlignmentEachRoadFollowsTheRecordedPrompt) {
  slow_runs();
  make_pipeline();
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  struct Case {
    const char* name;
    bool batch;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"生成, still running", false, false},
      {"生成, finished", false, true},
      {"生成全部, still running", true, false},
      {"生成全部, finished", true, true},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json wf = testing_support::image_prompt("x", "left", ++seed);
    const std::string prompt = other.queue_prompt(wf).first;
    if (c.finished) {
      ASSERT_TRUE(engine->wait_idle(std::chrono::milliseconds(30000)));
    }
    const std::string old_task = "Told" + std::to_string(seed);
    const Json a = add(KIND_SCENE_IMAGE, c.name, STATE_GENERATING, nullptr,
                       Json{{"prompt_id", prompt}, {"prompt_task", old_task}});
    library.update_asset_fields(kPid, a["asset_id"], Json{{"task_id", old_task}});
    const size_t before = sent().size();
    if (c.batch) {
      EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), 1);
    } else {
      EXPECT_TRUE(pl->queue.queue_single(kPid, a["asset_id"]));
    }
    ASSERT_TRUE(eventually([&] { return settled({a}, STATE_GENERATED); })) << stored(a).dump();
    expect_made_from(a, prompt);
    EXPECT_EQ(sent().size(), before) << "no second prompt";
  }
}

// Scenes that failed because the disk was full, then room again: 生成全部 and the recovery's run
// of the stage fetch the finished outputs and send no prompt again.
class AfterAFullDisk : public PipelineFollow, public ::testing::WithParamInterface<const char*> {};

TEST_P(AfterAFullDisk, TheRoadFetchesTheFinishedOutputs) {
  const std::string road = GetParam();
  services.engine_running = [] { return true; };
  services.load_draft = [](const std::string&, const std::string& stage) {
    return stage == "scene_gen" ? Json{{"scenes", Json::array()}} : Json();
  };
  services.run_stage = [this](const std::string& pid, const std::string&, const StatusFn&, const ProgressFn&) {
    pl->queue.batch_generate(pid, KIND_SCENE_IMAGE);
    return Json{{"ok", true}};
  };
  make_pipeline();
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 0);  // the start-up's look, long before
  const std::vector<Json> scenes = failed_on_a_full_disk(2);
  std::vector<std::string> prompts;
  for (const Json& a : scenes) prompts.push_back(prompt_of(a));
  ASSERT_EQ(sent().size(), 2u);

  if (road == "生成全部") {
    EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), 2);
  } else {
    store.update_meta(kPid, [](Json& m) {
      m["production_mode"] = "auto";
      m["current_stage"] = "scene_gen";
      Json s = Json::object();
      for (const auto& st : STAGE_ORDER) {
        if (st == "scene_gen") break;
        s[st] = "confirmed";
      }
      s["scene_gen"] = "awaiting_confirm";
      m["stage_status"] = s;
    });
    pl->road.forget_recovery();
    pl->road.recover_auto_pipeline();
    EXPECT_TRUE(pl->road.wait_auto_threads(60));
  }
  ASSERT_TRUE(eventually([&] {
    for (const Json& a : scenes)
      if (state_of(a) != STATE_GENERATED && state_of(a) != STATE_CONFIRMED) return false;
    return !orch->is_busy();
  })) << stored(scenes[0]).dump();
  for (size_t i = 0; i < scenes.size(); ++i) expect_made_from(scenes[i], prompts[i]);
  EXPECT_EQ(sent().size(), 2u) << "no second prompt";
}

INSTANTIATE_TEST_SUITE_P(Roads, AfterAFullDisk, ::testing::Values("生成全部", "恢复"));

// The disk of the project is full when 生成全部 writes its records: the batch says so and sends
// nothing; the records stay as they were.
TEST_F(PipelineFollow, ABatchWhoseRecordsCannotBeWrittenSendsNothing) {
  const fs::path project = tmp.path / "projects" / kPid;
  fs::create_directories(project);
  if (::mount("tmpfs", project.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{project};
  store.save_meta(kPid, Json{{"project_id", kPid}, {"title", "t"}, {"art_style", "realistic"},
                             {"production_mode", "step"}});
  make_pipeline();
  // The last record is long: the index written next needs more room than its backup of the
  // write before gives back.
  const std::vector<Json> scenes = {add(KIND_SCENE_IMAGE, "S1"), add(KIND_SCENE_IMAGE, "S2"),
                                    add(KIND_SCENE_IMAGE, "S3", STATE_PROMPT_READY, nullptr,
                                        Json{{"notes", std::string(16 * 1024, 'n')}})};
  {
    std::ofstream filler(project / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  std::string refused;
  try {
    pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE);
  } catch (const std::exception& e) {
    refused = e.what();
  }
  EXPECT_NE(refused.find("磁盘空间不足"), std::string::npos) << refused;
  ASSERT_TRUE(eventually([&] { return !orch->is_busy(); }));
  EXPECT_EQ(sent().size(), 0u) << "nothing sent that is not recorded";
  EXPECT_TRUE(orch->snapshot_tasks().empty());
  for (const Json& a : scenes) {
    EXPECT_EQ(state_of(a), STATE_PROMPT_READY);
    EXPECT_TRUE(stored(a)["task_id"].is_null());
  }
  // With room again the batch makes them.
  fs::remove(project / "filler");
  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), 3);
  ASSERT_TRUE(eventually([&] { return settled(scenes, STATE_GENERATED); }));
  EXPECT_EQ(sent().size(), 3u);
}

// A failed scene whose finished prompt the engine still holds: 生成 fetches it while nothing the
// prompt was made from changed; after an edit of its prompt or its stage's seed, 生成 sends a
// new prompt made from the edit.
TEST_F(PipelineFollow, GenerateAfterAnEditSendsTheEdit) {
  make_pipeline();
  struct Case {
    const char* name;
    std::function<void(const Json&)> edit;
    const char* in_prompt;  // what the new prompt carries; null: none is sent
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const Json&) {}, nullptr},
      {"prompt edited",
       [this](const Json& a) { library.update_asset_prompt(kPid, a["asset_id"], "lantern harbour at dusk"); },
       "lantern harbour at dusk"},
      // last: the seed is the stage's, for every scene after it
      {"seed changed",
       [this](const Json&) { params->set_params(kPid, "scene_gen", nullptr, nullptr, Json{{"seed", 424242}}); },
       "424242"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json scene = failed_on_a_full_disk(1, "E" + std::to_string(++n)).front();
    const std::string first = prompt_of(scene);
    c.edit(scene);
    const size_t before = sent().size();
    ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
    ASSERT_TRUE(eventually([&] { return settled({scene}, STATE_GENERATED); })) << stored(scene).dump();
    if (!c.in_prompt) {
      EXPECT_EQ(sent().size(), before);
      expect_made_from(scene, first);
      continue;
    }
    ASSERT_EQ(sent().size(), before + 1);
    EXPECT_NE(sent().back().body.find(c.in_prompt), std::string::npos) << sent().back().body;
    EXPECT_NE(prompt_of(scene), first);
    expect_made_from(scene, prompt_of(scene));
  }
}

// The engine's history still names the finished outputs, their files are gone (/view answers
// 404): the asset says so once, and the next 生成 makes it again.
TEST_F(PipelineFollow, OutputsGoneFromTheEngineAreToldOnceAndMadeAgain) {
  make_pipeline();
  const Json scene = failed_on_a_full_disk(1).front();
  const std::string first = prompt_of(scene);
  for (const auto& f : fs::recursive_directory_iterator(engine->output_dir()))
    if (f.is_regular_file()) fs::remove(f.path());

  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return settled({scene}, STATE_FAILED); })) << stored(scene).dump();
  EXPECT_EQ(jstr(stored(scene), "error"), kGone);
  EXPECT_EQ(sent().size(), 1u);

  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return settled({scene}, STATE_GENERATED); })) << stored(scene).dump();
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_NE(prompt_of(scene), first);
  expect_made_from(scene, prompt_of(scene));
  EXPECT_TRUE(stored(scene)["error"].is_null());
  size_t told = 0;
  for (const std::string& l : stage_lines("scene_gen")) told += l.find(kGone) != std::string::npos;
  EXPECT_EQ(told, 1u);
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
