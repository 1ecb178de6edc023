// Queueing one asset (the orchestrator's worker not started, so tasks stay queued) and the
// three memory levels against the stand-in's /free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/errors.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

// Runs asset queueing and the memory levels on a pipeline that SetUp builds without a running
// worker. The payload builder counts its calls and can throw a chosen text, so a test can tell a
// reused task from a new one, and a refusal before the build from one inside it. Each queueing
// test then compares the returned id with the asset record, the task map and the orchestrator's
// tasks, which have to agree. The memory tests count requests to the engine and the sleeps noted
// by the test clock instead of waiting. Tests that need another builder or script drop the
// pipeline and build it again.
class PipelineQueue : public PipelineFixture {
 protected:
  void SetUp() override {
    // The lambda reads build_error at each call, so a test can change the refusal between assets
    // without rebuilding the pipeline.
    payload = [this](const std::string& pid, const Json& asset) -> Json {
      // Counted before the throw, so a refused build still shows up in the count.
      ++builds;
      if (build_error) throw RuntimeError(*build_error);
      return clip_payload(pid, asset);
    };
    make_pipeline(false);
  }
  std::optional<std::string> build_error;
  std::atomic<int> builds{0};
};

TEST_F(PipelineQueue, StateGuards) {
  const TaskPtr live = orch->create_task("storyboard_video", Json::object());
  orch->enqueue_task(live);
  const TaskPtr dead = orch->create_task("storyboard_video", Json::object());
  orch->cancel_tasks();  // both cancelled; the live one is made anew below
  const TaskPtr alive = orch->create_task("storyboard_video", Json::object());
  orch->enqueue_task(alive);
  struct Case {
    const char* name;
    std::string state;
    // Json rather than a string, because the finished and idle states carry null here.
    Json task_id;
    bool queued;           // a new task comes back
    std::string want;      // the state after the call
    std::string returned;  // "" none, "same" the live task, "new" a new one
  } cases[] = {
      {"queued, live task", STATE_QUEUED, alive->task_id(), false, STATE_QUEUED, "same"},
      {"generating, live task", STATE_GENERATING, alive->task_id(), false, STATE_GENERATING, "same"},
      {"queued, unknown task", STATE_QUEUED, "gone", true, STATE_QUEUED, "new"},
      {"generating, cancelled task", STATE_GENERATING, dead->task_id(), true, STATE_QUEUED, "new"},
      {"generated", STATE_GENERATED, nullptr, false, STATE_GENERATED, ""},
      {"confirmed", STATE_CONFIRMED, nullptr, false, STATE_CONFIRMED, ""},
      {"failed", STATE_FAILED, nullptr, true, STATE_QUEUED, "new"},
      {"prompt_ready", STATE_PROMPT_READY, nullptr, true, STATE_QUEUED, "new"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json a = add(KIND_STORYBOARD_VIDEO, "G" + std::to_string(++n), c.state);
    // The leftover error makes its removal visible: without it, a null error after queueing would
    // prove nothing.
    library.update_asset_fields(kPid, a["asset_id"], Json{{"task_id", c.task_id}, {"error", "old"}});
    // Taken per case, since the counter runs on through the whole table; an unchanged value shows
    // that no payload was built.
    const int before = builds.load();
    const auto got = pl->queue.queue_asset_generation(kPid, a["asset_id"]);
    const Json rec = stored(a);
    EXPECT_EQ(rec["state"], c.want);
    if (c.returned.empty()) {
      EXPECT_FALSE(got);
      EXPECT_EQ(builds.load(), before);
    } else if (c.returned == "same") {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, alive->task_id());
      EXPECT_EQ(builds.load(), before);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(rec["task_id"], *got);
      // A null task id becomes "" here, so for the failed and prompt_ready cases this checks only
      // that the new id is not empty.
      EXPECT_NE(*got, c.task_id.is_string() ? c.task_id.get<std::string>() : "");
      // The map leads from the task id back to its project and asset, and has to hold the pair as
      // soon as the call returns.
      EXPECT_EQ(pl->tasks.find(*got), std::make_pair(std::string(kPid), a["asset_id"].get<std::string>()));
      // A new generation takes the old text off.
      EXPECT_EQ(rec["error"], Json());
      EXPECT_EQ(orch->get_task(*got)->status(), "queued");
    }
  }
  // An id that no task has and an id of a cancelled task both count as dead, but are logged with
  // different reasons.
  EXPECT_TRUE(logs.has("已死（不存在），重置为 prompt_ready 放行重新排队"));
  EXPECT_TRUE(logs.has("已死（cancelled）"));
  EXPECT_TRUE(logs.has("已是终态 confirmed，如需重新生成请先点击停止或重做"));
  EXPECT_FALSE(pl->queue.queue_asset_generation(kPid, "A0000000000"));
  EXPECT_TRUE(logs.has("进入 _queue_asset_generation: 资产不存在，返回 None"));
}

// The text of the builder's error decides the outcome. The first two texts mean "wait" and put the
// asset back to prompt_ready with no error; the third marks it failed and stores the text itself.
TEST_F(PipelineQueue, RefusalsWaitOrFail) {
  struct Case {
    const char* name;
    std::string error;
    std::string state;
    Json stored_error;
  } cases[] = {
      {"tail frame pending", "续接镜头 S1-2 的前序视频尾帧尚未生成，请等待前序视频完成后重试。", STATE_PROMPT_READY, nullptr},
      {"no first frame", "镜头 S1-2 无可用首帧图，无法生视频。请先确认参考图。", STATE_PROMPT_READY, nullptr},
      {"blocked", "角色参考图校验失败: 角色立绘未派生: 甲。视频生成已阻断，请先处理角色资产。", STATE_FAILED,
       "角色参考图校验失败: 角色立绘未派生: 甲。视频生成已阻断，请先处理角色资产。"},
  };
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_error = c.error;
    // Starting from failed makes the move to prompt_ready visible in the waiting cases; in the
    // blocked case the replaced error text is what shows the change.
    const Json a = add(KIND_STORYBOARD_VIDEO, "R" + std::to_string(++n), STATE_FAILED);
    library.update_asset_fields(kPid, a["asset_id"], Json{{"error", "old"}, {"task_id", "t0"}});
    const int before = changes.load();
    EXPECT_FALSE(pl->queue.queue_asset_generation(kPid, a["asset_id"]));
    const Json rec = stored(a);
    EXPECT_EQ(rec["state"], c.state);
    EXPECT_EQ(rec["error"], c.stored_error);
    // One notice per refusal, whether the asset waits or fails.
    EXPECT_EQ(changes.load(), before + 1);
  }
  EXPECT_FALSE(orch->is_busy());
  EXPECT_EQ(logs.with("⏸️ 等待型错误，不标记FAILED").size(), 2u);
}

// The dependency is failed, so the call stops before the payload is built. Unlike a refusal from
// the builder, this sends no change notice, though the old error is still cleared.
TEST_F(PipelineQueue, DependenciesNotReadyKeepTheAssetWaitingWithoutNotice) {
  const Json dep = add(KIND_SCENE_IMAGE, "S", STATE_FAILED);
  const Json a = add(KIND_STORYBOARD_VIDEO, "D1", STATE_FAILED, Json::array({dep["asset_id"]}));
  library.update_asset_fields(kPid, a["asset_id"], Json{{"error", "old"}});
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  EXPECT_FALSE(pl->queue.queue_asset_generation(kPid, a["asset_id"]));
  EXPECT_EQ(stored(a)["state"], STATE_PROMPT_READY);
  EXPECT_EQ(stored(a)["error"], nullptr);
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(builds.load(), 0);
}

// The map entry and the queued state have to be written before the task is enqueued, because the
// listener runs at that moment and looks up both.
TEST_F(PipelineQueue, TheListenerFindsTheEntryAtEnqueue) {
  std::optional<std::pair<std::string, std::string>> seen;
  std::string state_seen;
  orch->on_progress([&](const TaskPtr& t) {
    // Later reports with another status would overwrite what was seen at enqueue.
    if (t->status() != "queued") return;
    seen = pl->tasks.find(t->task_id());
    state_seen = jstr(library.get_asset(kPid, jstr(t->payload(), "_asset_id")).value(), "state");
  });
  const Json a = add(KIND_STORYBOARD_VIDEO, "M1");
  const auto tid = pl->queue.queue_asset_generation(kPid, a["asset_id"]);
  ASSERT_TRUE(tid);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->second, a["asset_id"]);
  EXPECT_EQ(state_seen, STATE_QUEUED);
  EXPECT_TRUE(logs.has("_on_task_update 入口(_task_map): task_id=" + *tid + " status=queued type=storyboard_video"));
}

TEST_F(PipelineQueue, EightThreadsQueueOneAssetAsOneTask) {
  const Json a = add(KIND_STORYBOARD_VIDEO, "C1");
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates under them.
  std::vector<std::optional<std::string>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = pl->queue.queue_asset_generation(kPid, a["asset_id"]); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(orch->snapshot_tasks().size(), 1u);
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, orch->snapshot_tasks()[0]->task_id());
  }
  // One build for eight calls: the check for a live task and the creation of a new one act as a
  // single step, and the other seven callers get the first one's id.
  EXPECT_EQ(builds.load(), 1);
}

// The project folder made immutable: reads work, the index write after create_task fails.
class Immutable {
 public:
  // The flag is added to those already set, so the others survive. If the open or either ioctl
  // fails, on_ stays false and nothing is thrown; callers have to ask on().
  explicit Immutable(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      on_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  // The flag is cleared while the descriptor is still open, since the ioctl needs it; a folder
  // left immutable could not be deleted afterwards.
  ~Immutable() { off(); if (fd_ >= 0) ::close(fd_); }
  // Does nothing unless the flag was set here, so the destructor may call it again after a test
  // has.
  void off() {
    int flags = 0;
    if (on_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    on_ = false;
  }
  bool on() const { return on_; }

 private:
  int fd_;
  bool on_ = false;
};

TEST_F(PipelineQueue, AFailedStateWriteAfterCreateTaskKeepsTheMarkOfItsTask) {
  fs::create_directories(tmp.path / "probe");
  // The temporary lives until the end of the condition, so the probe folder is writable again at
  // once. Setting the flag needs privileges as well as a file system that supports it, hence the
  // skip.
  if (!Immutable(tmp.path / "probe").on()) GTEST_SKIP() << "the file system keeps no immutable flag";
  const Json a = add(KIND_STORYBOARD_VIDEO, "F1");
  std::unique_ptr<Immutable> lock;
  payload = [&](const std::string& pid, const Json& asset) {
    // Locking from inside the builder places the failure after the payload's reads and before the
    // queued state is written.
    lock = std::make_unique<Immutable>(store.project_dir(kPid));
    return clip_payload(pid, asset);
  };
  pl.reset();
  make_pipeline(false);
  // The queued mark cannot reach the disk yet: it is kept, the record names the task made.
  std::optional<std::string> queued;
  EXPECT_NO_THROW(queued = pl->queue.queue_asset_generation(kPid, a["asset_id"]));
  ASSERT_TRUE(lock);
  ASSERT_TRUE(queued && !queued->empty());
  EXPECT_EQ(stored(a)["state"], STATE_QUEUED);
  EXPECT_EQ(stored(a)["task_id"], *queued);
  EXPECT_EQ(orch->snapshot_tasks().size(), 1u);
  EXPECT_EQ(pl->tasks.size(), 1u);
  lock->off();
  EXPECT_TRUE(eventually([&] {
    // A second store over the same folder reads what reached the disk, not what the first one
    // holds in memory.
    AssetIndexStore fresh(tmp.path / "projects");
    const std::optional<Json> r = fresh.find_record(kPid, jstr(a, "asset_id"));
    return r && jstr(*r, "state") == STATE_QUEUED && jstr(*r, "task_id") == *queued;
  }));
}

// A project's choice of variant and workflow file steers its own tasks only: their payloads
// carry it, the shared registry and the program-wide choice stay as they were; a variant the
// stage does not have, a key that is no text or a file that is not there is left out.
TEST_F(PipelineQueue, TheProjectsWorkflowChoiceStaysWithItsTasks) {
  testing_support::spit(wf_dir / "mine.json", "{}");
  registry->update_task("scene_image_flux2", Json{{"workflow", kImageWorkflow}});
  selector->set_manual_override("scene_image", "scene_image");  // the user's program-wide choice
  // Read after the setup's own registry change, so a later difference can come only from queueing.
  const std::string registry_before = testing_support::slurp(tmp.path / "registry.json");
  struct Case {
    const char* name;
    Json reg_key, workflow_file;
    std::string want_key;
    // A rejected variant takes the workflow file with it: mine.json exists, yet is dropped in the
    // last three cases. A missing file leaves the variant in place.
    Json want_file;
  } cases[] = {
      {"a variant and a file that exists", "scene_image_flux2", "mine.json", "scene_image_flux2", "mine.json"},
      {"a variant and a missing file", "scene_image_flux2", "nowhere.json", "scene_image_flux2", nullptr},
      {"a variant only", "scene_image_flux2", "", "scene_image_flux2", nullptr},
      {"nothing", "", "", "", nullptr},
      {"a variant of another stage", "storyboard_video_short", "mine.json", "", nullptr},
      {"a variant the registry does not hold", "scene_image_nowhere", "mine.json", "", nullptr},
      {"a key that is no text", Json::array({"scene_image_flux2"}), "mine.json", "", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.update_meta(kPid, [&](Json& m) {
      m["workflow_params"] = {{"scene_gen", {{"reg_key", c.reg_key}, {"workflow_file", c.workflow_file}}}};
    });
    const Json a = add(KIND_SCENE_IMAGE, "W" + std::to_string(++n));
    const auto tid = pl->queue.queue_asset_generation(kPid, a["asset_id"]);
    ASSERT_TRUE(tid);
    const TaskPtr t = orch->get_task(*tid);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->payload()["_reg_key"], c.want_key);
    EXPECT_EQ(jget(t->payload(), "_workflow_file"), c.want_file);
    EXPECT_EQ(selector->get_manual_override("scene_image"), "scene_image");
    EXPECT_EQ(testing_support::slurp(tmp.path / "registry.json"), registry_before);
  }
  EXPECT_TRUE(logs.has("工作流文件不可用，按方案自带的工作流: nowhere.json"));
  // a batch leaves them as well
  store.update_meta(kPid, [&](Json& m) { m["workflow_params"] = Json::object(); });
  add(KIND_SCENE_IMAGE, "B1");
  pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE);
  EXPECT_EQ(selector->get_manual_override("scene_image"), "scene_image");
  EXPECT_EQ(testing_support::slurp(tmp.path / "registry.json"), registry_before);
}

// --- memory -----------------------------------------------------------------------

TEST_F(PipelineQueue, L2WaitsForAnIdleQueue) {
  pl->queue.cleanup_between_stages("video_gen");
  ASSERT_EQ(free_requests(), 1u);
  EXPECT_EQ(engine->requests_to("/free")[0].json(), (Json{{"unload_models", true}, {"free_memory", true}}));
  // A single sleep of 2 follows the release.
  EXPECT_EQ(clock.sleeps(), std::vector<double>{2});
  EXPECT_FALSE(logs.has("L2 等待上阶段任务完成后再清理"));
  EXPECT_TRUE(logs.has("[pipeline] ✅ L2 阶段切换清理完成（进入 video_gen）"));

  orch->enqueue_task(orch->create_task("scene_image", Json::object()));  // busy: the worker is not running
  pl->queue.cleanup_between_stages("scene_gen");
  EXPECT_EQ(free_requests(), 1u);
  EXPECT_EQ(logs.with("L2 等待上阶段任务完成后再清理...").size(), 1u);
  EXPECT_EQ(logs.with("[pipeline] L2 等待超时 30s，仍有任务在执行，跳过本次清理").size(), 1u);
  // One sleep from the first cleanup plus 30 from the wait that timed out makes 31; the skipped
  // cleanup adds none after it.
  EXPECT_EQ(clock.sleeps().size(), 31u);
}

TEST_F(PipelineQueue, L3BelowTwoGigabytes) {
  // The shifts give 2 GB, 1.5 GB (3 × 0.5) and 5 GB.
  std::vector<uint64_t> readings = {uint64_t{2} << 30, uint64_t{3} << 29, uint64_t{5} << 30};
  std::atomic<size_t> at{0};
  pl.reset();
  PipelineScript s;
  // at() throws past the third reading, so the two calls may read memory three times in total:
  // once when there is enough, twice around a release.
  s.available_memory = [&] { return readings.at(at++); };
  pl = std::make_unique<PipelineSet>(base(side()), s, clock);
  // The limit is strict: exactly 2 GB does not trigger a release.
  pl->queue.check_ram_and_cleanup();  // exactly 2.0 GB
  EXPECT_EQ(free_requests(), 0u);
  pl->queue.check_ram_and_cleanup();  // 1.5 GB, then 5 GB after the release
  ASSERT_EQ(free_requests(), 1u);
  EXPECT_EQ(engine->requests_to("/free")[0].json(), (Json{{"unload_models", true}, {"free_memory", true}}));
  EXPECT_TRUE(logs.has("[pipeline] ⚠️ 可用 RAM 仅 1.50GB，触发 L3 强清理"));
  EXPECT_TRUE(logs.has("[pipeline] ✅ L3 清理完成，可用 RAM: 1.50GB → 5.00GB"));
  EXPECT_EQ(clock.sleeps(), std::vector<double>{3});
}

TEST_F(PipelineQueue, LevelsReportAnOfflineEngineAndGoOn) {
  // 1 GB is below the L3 limit, so the third call really tries the engine instead of returning
  // early.
  ram = uint64_t{1} << 30;
  engine->go_offline();
  pl->queue.cleanup_after_task(KIND_SCENE_IMAGE);
  pl->queue.cleanup_between_stages("scene_gen");
  pl->queue.check_ram_and_cleanup();
  EXPECT_TRUE(logs.has("[pipeline] L1 轻清理失败（不影响主流程）: "));
  EXPECT_TRUE(logs.has("[pipeline] L2 阶段切换清理失败（不影响主流程）: "));
  EXPECT_TRUE(logs.has("[pipeline] L3 强清理失败（不影响主流程）: "));
  engine->go_online();
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
