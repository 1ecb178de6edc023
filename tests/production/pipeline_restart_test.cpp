// After the program ends in the middle of generation, a new run (an empty orchestrator, the
// engine stand-in still holding the old prompts) takes the engine's verdict on each asset left
// queued or generating: a finished or still running prompt is followed and its output kept, an
// unknown one goes back to "prompt_ready" with the reason, and an engine that does not answer
// at first is asked again. The batch and the recovery of a failed run see such assets too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "pipeline_fixture.h"
#include "image_prompt.h"

namespace orvane::production::testing_pipeline {
namespace {

const char* const kLost = "程序重启前的生成任务已丢失（ComfyUI 中没有这个任务），已重置为待生成，请重新生成";
const char* const kNotSent = "程序重启前这个生成任务还没有提交到 ComfyUI，已重置为待生成，请重新生成";

class PipelineRestart : public PipelineFixture {
 protected:
  PipelineRestart() { payload = nullptr; }  // the builder's scene payloads
  size_t prompts() { return engine->requests_to("/prompt").size(); }
  int count_in(const std::string& state) {
    int n = 0;
    for (const Json& a : library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE)) n += a["state"] == state ? 1 : 0;
    return n;
  }
};

TEST_F(PipelineRestart, KilledMidBatchTheNextRunTakesTheEnginesVerdict) {
  fake::NodeScript slow;
  slow.delay = std::chrono::milliseconds(1500);
  engine->set_node_script("KSampler", slow);
  for (int i = 1; i <= 4; ++i) add(KIND_SCENE_IMAGE, "S" + std::to_string(i));

  const pid_t child = batch_in_child(KIND_SCENE_IMAGE);
  ASSERT_GT(child, 0);
  // Killed once the first image is done and the second one's prompt is on the engine.
  // (An asset names its prompt before it goes out: the engine's record of the request tells
  // that it arrived.)
  const bool mid = eventually([&] {
    std::set<std::string> received;
    for (const auto& r : engine->requests_to("/prompt"))
      if (r.method == "POST") received.insert(jstr(r.json(), "prompt_id"));
    int generated = 0, on_engine = 0;
    for (const Json& a : library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE)) {
      generated += a["state"] == STATE_GENERATED ? 1 : 0;
      on_engine += a["state"] == STATE_GENERATING && received.count(jstr(jget(a, "extra"), "prompt_id")) ? 1 : 0;
    }
    return generated >= 1 && on_engine == 1;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(mid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const int done_before = count_in(STATE_GENERATED);
  const int waiting = count_in(STATE_QUEUED);  // queued in the old run, never sent to the engine
  Json followed;
  for (const Json& a : library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE))
    if (a["state"] == STATE_GENERATING) followed = a;
  ASSERT_TRUE(followed.is_object());
  const size_t sent = prompts();

  // The restart: a pipeline over an empty orchestrator.
  make_pipeline();
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 1 + waiting);
  ASSERT_TRUE(eventually([&] { return state_of(followed) == STATE_GENERATED; })) << stored(followed).dump();
  const Json got = stored(followed);
  EXPECT_TRUE(fs::is_regular_file(jstr(got, "media_path"))) << got.dump();
  EXPECT_TRUE(got["error"].is_null());
  EXPECT_EQ(prompts(), sent) << "the followed prompt is not sent again";
  EXPECT_EQ(count_in(STATE_GENERATED), done_before + 1);
  EXPECT_EQ(count_in(STATE_QUEUED) + count_in(STATE_GENERATING), 0);
  for (const Json& a : library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE)) {
    if (a["state"] != STATE_PROMPT_READY) continue;
    EXPECT_EQ(a["error"], kNotSent);
    EXPECT_TRUE(a["task_id"].is_null());
  }
  EXPECT_EQ(logs.with("→ prompt_ready（").size(), static_cast<size_t>(waiting));
  // The freed ones are queued by the next batch.
  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), waiting);
  ASSERT_TRUE(eventually([&] { return count_in(STATE_GENERATED) == 4; }));
}

// Killed after the engine queued an asset's prompt and before its answer came: the asset already
// names the prompt, so the next run follows it and keeps its output, and nothing is sent again.
TEST_F(PipelineRestart, KilledBetweenQueueingAndTheAnswerTheNextRunFetchesTheResult) {
  const Json asset = add(KIND_SCENE_IMAGE, "S1");
  // The engine queues the prompt and runs it; its answer comes long after.
  fake::HttpFault late;
  late.method = "POST";
  late.path = "/prompt";
  late.status = 0;
  late.delay = std::chrono::milliseconds(30000);
  engine->add_http_fault(late);

  const pid_t child = batch_in_child(KIND_SCENE_IMAGE);
  ASSERT_GT(child, 0);
  // Killed once the engine holds the prompt, its answer still on the way.
  std::string on_engine;
  const bool queued = eventually([&] {
    for (const auto& r : engine->requests_to("/prompt"))
      if (r.method == "POST") on_engine = jstr(r.json(), "prompt_id");
    return !on_engine.empty();
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(queued);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(jstr(jget(stored(asset), "extra"), "prompt_id"), on_engine) << "named on the asset before it went out";

  make_pipeline();
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 1);
  ASSERT_TRUE(eventually([&] { return state_of(asset) == STATE_GENERATED; })) << stored(asset).dump();
  const Json got = stored(asset);
  EXPECT_TRUE(fs::is_regular_file(jstr(got, "media_path"))) << got.dump();
  EXPECT_TRUE(got["error"].is_null());
  EXPECT_EQ(prompts(), 1u) << "no second prompt";
}

// Records left by an earlier run, against what the engine holds now.
TEST_F(PipelineRestart, EachLeftAssetTakesItsVerdict) {
  make_pipeline();
  // A prompt the engine finished while the program was down.
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  Json wf = testing_support::image_prompt("x", "left");
  const std::string finished = other.queue_prompt(wf).first;
  ASSERT_TRUE(engine->wait_idle(std::chrono::milliseconds(30000)));
  ASSERT_TRUE(truthy(other.get_history(finished)));

  const Json own = add(KIND_SCENE_IMAGE, "own", STATE_QUEUED);  // a task of this run
  const TaskPtr live = orch->create_task("scene_image", Json::object());
  library.update_asset_fields(kPid, own["asset_id"], Json{{"task_id", live->task_id()}});
  struct Case {
    const char* name;
    const char* state;
    Json task_id;
    Json extra;
    const char* after;
    Json error;
  };
  const std::vector<Case> cases = {
      {"finished on the engine", STATE_GENERATING, "Told1", Json{{"prompt_id", finished}, {"prompt_task", "Told1"}},
       STATE_GENERATED, nullptr},
      {"unknown to the engine", STATE_GENERATING, "Told2", Json{{"prompt_id", "p-gone"}, {"prompt_task", "Told2"}},
       STATE_PROMPT_READY, kLost},
      {"prompt of an older task", STATE_GENERATING, "Told3", Json{{"prompt_id", finished}, {"prompt_task", "Tolder"}},
       STATE_PROMPT_READY, kNotSent},
      {"never sent", STATE_QUEUED, "Told4", nullptr, STATE_PROMPT_READY, kNotSent},
  };
  std::vector<Json> made;
  for (const Case& c : cases) {
    Json a = add(KIND_SCENE_IMAGE, c.name, c.state, nullptr, c.extra);
    library.update_asset_fields(kPid, a["asset_id"], Json{{"task_id", c.task_id}});
    made.push_back(a);
  }
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), static_cast<int64_t>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(eventually([&] { return state_of(made[i]) == cases[i].after; })) << stored(made[i]).dump();
    EXPECT_EQ(stored(made[i])["error"], cases[i].error);
  }
  EXPECT_EQ(state_of(own), STATE_QUEUED);
  EXPECT_EQ(stored(own)["task_id"], live->task_id());
  // A second alignment finds nothing left.
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 0);
}

// A stage the last run left generating, each of its images on the engine and finished there:
// the first image followed ends, and settles the stage, only once the other has its verdict
// too, so the stage awaits confirmation at the end and is not put back to pending meanwhile.
TEST_F(PipelineRestart, AStageIsSettledOnlyOnceEveryLeftAssetHasItsVerdict) {
  make_pipeline();
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  Json wf = testing_support::image_prompt("x", "left");
  std::vector<Json> left;
  for (const char* owner : {"A", "B"}) {
    wf["3"]["inputs"]["seed"] = static_cast<int>(left.size()) + 1;
    const std::string prompt = other.queue_prompt(wf).first;
    const std::string tid = std::string("Told") + owner;
    Json a = add(KIND_SCENE_IMAGE, owner, STATE_GENERATING, nullptr, Json{{"prompt_id", prompt}, {"prompt_task", tid}});
    library.update_asset_fields(kPid, a["asset_id"], Json{{"task_id", tid}});
    left.push_back(a);
  }
  ASSERT_TRUE(engine->wait_idle(std::chrono::milliseconds(30000)));
  store.set_stage_status(kPid, "scene_gen", "generating");
  // The alignment's first word of a change waits until the first image is made and its task
  // has ended, where the task was handed on by then.
  const std::thread::id aligner = std::this_thread::get_id();
  auto first = std::make_shared<std::atomic<bool>>(true);
  pl->changes.on_change(kPid, [this, aligner, first, &left] {
    if (std::this_thread::get_id() != aligner || !first->exchange(false)) return;
    eventually([&] {
      const Json a = stored(left[0]);
      return a["state"] == STATE_GENERATED && !orch->task_alive(jstr(a, "task_id"));
    }, 5000);
  });
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 2);
  ASSERT_TRUE(eventually([&] {
    return state_of(left[0]) == STATE_GENERATED && state_of(left[1]) == STATE_GENERATED && !orch->is_busy();
  })) << dump_stream(library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE));
  EXPECT_TRUE(eventually([&] { return store.stage_status(kPid, "scene_gen") == "awaiting_confirm"; }))
      << store.stage_status(kPid, "scene_gen");
}

// An asset left failed while the prompt of its failed task finished on the engine (a download
// lost, a wait given up): the start-up alignment, and the forced recovery later, fetch that
// result with no new prompt; a failed asset whose prompt the engine does not have, or a prompt
// of an older task, stays failed.
TEST_F(PipelineRestart, AFailedAssetWhosePromptFinishedIsFetched) {
  make_pipeline();
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  Json wf = testing_support::image_prompt("x", "left");
  const std::string first = other.queue_prompt(wf).first;
  wf["3"]["inputs"]["seed"] = 2;
  const std::string second = other.queue_prompt(wf).first;
  ASSERT_TRUE(engine->wait_idle(std::chrono::milliseconds(30000)));
  const size_t sent = prompts();

  struct Case {
    const char* name;
    Json extra;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"finished on the engine", Json{{"prompt_id", first}, {"prompt_task", "Tfail"}}, STATE_GENERATED},
      {"unknown to the engine", Json{{"prompt_id", "p-gone"}, {"prompt_task", "Tfail"}}, STATE_FAILED},
      {"prompt of an older task", Json{{"prompt_id", first}, {"prompt_task", "Tolder"}}, STATE_FAILED},
  };
  std::vector<Json> made;
  for (const Case& c : cases) {
    Json a = add(KIND_SCENE_IMAGE, c.name, STATE_FAILED, nullptr, c.extra);
    library.update_asset_fields(kPid, a["asset_id"], Json{{"task_id", "Tfail"}, {"error", "下载失败: 503"}});
    made.push_back(a);
  }
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(eventually([&] { return state_of(made[i]) == cases[i].after && !orch->is_busy(); }))
        << stored(made[i]).dump();
  }
  const Json got = stored(made[0]);
  EXPECT_TRUE(fs::is_regular_file(jstr(got, "media_path"))) << got.dump();
  EXPECT_TRUE(got["error"].is_null());

  // Later, in the same run: the forced recovery's look at the failed assets.
  Json late = add(KIND_SCENE_IMAGE, "late", STATE_FAILED, nullptr, Json{{"prompt_id", second}, {"prompt_task", "Tlate"}});
  library.update_asset_fields(kPid, late["asset_id"], Json{{"task_id", "Tlate"}});
  EXPECT_EQ(pl->road.fetch_finished_of_failed(), 1);
  ASSERT_TRUE(eventually([&] { return state_of(late) == STATE_GENERATED && !orch->is_busy(); })) << stored(late).dump();
  EXPECT_EQ(prompts(), sent) << "no new prompt";
  EXPECT_EQ(pl->road.fetch_finished_of_failed(), 0);
}

// The engine does not answer at the start: the assets stay as they are and are freed once it
// answers again.
TEST_F(PipelineRestart, AnOfflineEngineIsAskedAgainUntilItAnswers) {
  const Json left = add(KIND_SCENE_IMAGE, "left", STATE_GENERATING, nullptr, Json{{"prompt_id", "p-gone"}, {"prompt_task", "Told"}});
  library.update_asset_fields(kPid, left["asset_id"], Json{{"task_id", "Told"}});
  make_pipeline();
  engine->go_offline();
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 0);
  EXPECT_TRUE(logs.has("[sync] ComfyUI 离线或 /history 请求失败"));
  EXPECT_EQ(state_of(left), STATE_GENERATING);
  EXPECT_FALSE(pl->road.aligned());
  engine->go_online();
  ASSERT_TRUE(eventually([&] { return state_of(left) == STATE_PROMPT_READY; }));
  EXPECT_EQ(stored(left)["error"], kLost);
  EXPECT_TRUE(pl->road.aligned());
}

// A forced recovery while the engine does not answer aligns first; an asset whose prompt may
// still finish is left for the alignment, which takes the engine's output once it answers;
// an asset that never reached the engine is freed at once.
TEST_F(PipelineRestart, AForcedRecoveryWithTheEngineSilentLeavesFollowableAssets) {
  make_pipeline();
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  Json wf = testing_support::image_prompt("x", "left");
  const std::string finished = other.queue_prompt(wf).first;
  ASSERT_TRUE(engine->wait_idle(std::chrono::milliseconds(30000)));

  const Json followable = add(KIND_SCENE_IMAGE, "followable", STATE_GENERATING, nullptr,
                              Json{{"prompt_id", finished}, {"prompt_task", "Told1"}});
  library.update_asset_fields(kPid, followable["asset_id"], Json{{"task_id", "Told1"}});
  const Json unsent = add(KIND_SCENE_IMAGE, "unsent", STATE_QUEUED);
  library.update_asset_fields(kPid, unsent["asset_id"], Json{{"task_id", "Told2"}});

  engine->go_offline();
  pl->road.forget_recovery();
  pl->road.recover_auto_pipeline();
  EXPECT_TRUE(logs.has("[sync] ComfyUI 离线或 /history 请求失败"));
  EXPECT_EQ(state_of(followable), STATE_GENERATING);
  EXPECT_EQ(stored(followable)["task_id"], "Told1");
  EXPECT_EQ(state_of(unsent), STATE_PROMPT_READY);

  engine->go_online();
  ASSERT_TRUE(eventually([&] { return state_of(followable) == STATE_GENERATED; })) << stored(followable).dump();
  EXPECT_TRUE(fs::is_regular_file(path_from(stored(followable)["media_path"].get<std::string>())));
}

// A batch treats an asset whose task no part of this run knows as not in flight.
TEST_F(PipelineRestart, ABatchQueuesAssetsWhoseTaskIsUnknown) {
  payload = [](const std::string& pid, const Json& asset) {
    return Json{{"_pid", pid}, {"_asset_id", asset["asset_id"]}, {"seed", 1}};
  };
  make_pipeline(false);  // queued tasks stay in the table
  const Json queued = add(KIND_SCENE_IMAGE, "q", STATE_QUEUED);
  const Json generating = add(KIND_SCENE_IMAGE, "g", STATE_GENERATING);
  library.update_asset_fields(kPid, queued["asset_id"], Json{{"task_id", "Tgone1"}});
  library.update_asset_fields(kPid, generating["asset_id"], Json{{"task_id", "Tgone2"}});
  const Json kept = add(KIND_SCENE_IMAGE, "k");
  const std::string live = pl->queue.queue_single(kPid, kept["asset_id"]).value();

  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), 2);
  for (const Json& a : {queued, generating}) {
    EXPECT_EQ(state_of(a), STATE_QUEUED);
    const std::string tid = stored(a)["task_id"];
    EXPECT_TRUE(orch->get_task(tid)) << tid;
  }
  EXPECT_EQ(stored(kept)["task_id"], live);
  EXPECT_EQ(orch->snapshot_tasks().size(), 3u);
}

// The recovery of a failed run leaves the assets whose task lives.
TEST_F(PipelineRestart, TheFailedRunsRecoveryKeepsLiveTasks) {
  payload = [](const std::string& pid, const Json& asset) {
    return Json{{"_pid", pid}, {"_asset_id", asset["asset_id"]}, {"seed", 1}};
  };
  make_pipeline(false);
  const Json live = add(KIND_SCENE_IMAGE, "live");
  const std::string tid = pl->queue.queue_single(kPid, live["asset_id"]).value();
  const Json lost = add(KIND_SCENE_IMAGE, "lost", STATE_GENERATING);
  const Json failed = add(KIND_SCENE_IMAGE, "failed", STATE_FAILED);
  EXPECT_EQ(pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE, true), 2);
  EXPECT_EQ(state_of(live), STATE_QUEUED);
  EXPECT_EQ(stored(live)["task_id"], tid);
  EXPECT_EQ(state_of(lost), STATE_PROMPT_READY);
  EXPECT_EQ(state_of(failed), STATE_PROMPT_READY);
  // A live task keeps its asset in the plain reset too; the stop and rollback routes cancel
  // the stage's tasks first, and then every one goes back.
  EXPECT_EQ(pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE), 0);
  EXPECT_EQ(state_of(live), STATE_QUEUED);
  ASSERT_TRUE(orch->cancel_task(tid, "stopped"));
  EXPECT_EQ(pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE), 1);
  EXPECT_EQ(state_of(live), STATE_PROMPT_READY);
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
