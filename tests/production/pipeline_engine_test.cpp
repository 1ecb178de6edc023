// The pipeline with the real orchestrator worker, the real client and the engine stand-in
// over real sockets: generation end to end, clip chaining, failures and their retries.
#include <gtest/gtest.h>

#include <condition_variable>

#include <opencv2/imgcodecs.hpp>

#include "base/errors.h"
#include "base/url.h"
#include "base/utf8.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

using testing_support::count;

// Task reports of one task as the pipeline saw them.
struct Reports {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> by_task;
  void add(const TaskPtr& t) {
    std::lock_guard<std::mutex> l(mu);
    by_task[t->task_id()].push_back(t->status());
  }
  size_t of(const std::string& tid, const std::string& status) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    for (const auto& s : by_task[tid]) n += s == status ? 1 : 0;
    return n;
  }
};

class PipelineEngine : public PipelineFixture {};

TEST_F(PipelineEngine, SceneImageIsGeneratedIntoTheProjectsAssets) {
  make_pipeline();
  Reports reports;
  orch->on_progress([&](const TaskPtr& t) { reports.add(t); });
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  const Json scene = add(KIND_SCENE_IMAGE, "S01");

  const std::optional<std::string> tid = pl->queue.queue_single(kPid, scene["asset_id"]);
  ASSERT_TRUE(tid);
  // The second done report is handled no more: the download runs once.
  ASSERT_TRUE(eventually([&] { return logs.has("done回调重复") && !orch->is_busy() && state_of(scene) == STATE_GENERATED; }))
      << state_of(scene) << " " << jstr(stored(scene), "error");

  const Json rec = stored(scene);
  const fs::path media = path_from(rec["media_path"].get<std::string>());
  EXPECT_EQ(media, library.project_assets_dir(kPid) / "pipeline" / KIND_SCENE_IMAGE / (scene["asset_id"].get<std::string>() + ".png"));
  EXPECT_FALSE(cv::imread(media.string()).empty());
  EXPECT_EQ(rec["media_type"], "image");
  EXPECT_EQ(rec["task_id"], *tid);
  EXPECT_EQ(rec["media_url"], "/api/asset_file?path=" + url_quote(rec["media_path"].get<std::string>(), "/"));
  // The task took the payload the builder made, with the stage and the automatic choice.
  const TaskPtr task = orch->get_task(*tid);
  EXPECT_EQ(task->payload()["_stage"], "scene_gen");
  EXPECT_EQ(task->payload()["_reg_key"], "");
  EXPECT_EQ(task->payload()["_asset_id"], scene["asset_id"]);
  EXPECT_EQ(task->title(), "scene_image·镜头S01");

  const auto lines = stage_lines("scene_gen");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "⚙ 开始生成: 镜头S01"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "✅ 完成生成: 镜头S01"), 1);
  // Reports: several running and two done; one notice each for queued, running and done.
  EXPECT_GE(reports.of(*tid, "running"), 2u);
  EXPECT_EQ(reports.of(*tid, "done"), 2u);
  EXPECT_EQ(changes.load(), 3);
  EXPECT_EQ(engine->requests_to("/view").size(), 1u);
  // L1 once, without unloading: the second done report is refused before it.
  const auto frees = engine->requests_to("/free");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].json(), (Json{{"unload_models", false}, {"free_memory", true}}));
  EXPECT_TRUE(logs.has("非 auto 模式，跳过自动确认"));
  EXPECT_EQ(pl->tasks.size(), 0u);
}

// A new generation takes the error of the last one off the card: at once when it is queued, and
// the made asset carries none.
TEST_F(PipelineEngine, AGenerationAfterAFailureLeavesNoOldError) {
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01", STATE_FAILED);
  library.edit_pipeline_asset(kPid, scene["asset_id"], [](Json& r) {
    r["error"] = "工作流节点缺失，缺失节点: SamplerCustomAdvanced";
    return true;
  });
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  EXPECT_EQ(stored(scene)["error"], nullptr);
  ASSERT_TRUE(eventually([&] { return !orch->is_busy() && state_of(scene) == STATE_GENERATED; })) << stored(scene).dump();
  EXPECT_EQ(stored(scene)["error"], nullptr);
}

// Queueing an asset again while its finished result is still being taken in (the task done,
// its final report not yet handled) answers that task: no second task, and the result lands.
TEST_F(PipelineEngine, QueueingWhileTheResultIsTakenInKeepsTheTask) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, let_go = false;
  const std::thread::id test_thread = std::this_thread::get_id();
  // Registered before the pipeline's own listener, so the report waits here first.
  orch->on_progress([&](const TaskPtr& t) {
    if (std::this_thread::get_id() == test_thread || t->status() != "done") return;
    std::unique_lock<std::mutex> l(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return let_go; });
  });
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::optional<std::string> tid = pl->queue.queue_single(kPid, scene["asset_id"]);
  ASSERT_TRUE(tid);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return held; }));
  }
  const TaskPtr task = orch->get_task(*tid);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status(), "done");
  EXPECT_TRUE(task->alive());

  const std::optional<std::string> again = pl->queue.queue_single(kPid, scene["asset_id"]);
  const Json during = stored(scene);
  const size_t tasks_during = orch->snapshot_tasks().size();
  {
    std::lock_guard<std::mutex> l(mu);
    let_go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *tid);
  EXPECT_EQ(during["task_id"], *tid);
  EXPECT_NE(during["state"], STATE_PROMPT_READY);
  EXPECT_EQ(tasks_during, 1u);

  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED && !task->alive() && !orch->is_busy(); }))
      << state_of(scene) << " " << jstr(stored(scene), "error");
  const Json rec = stored(scene);
  EXPECT_EQ(rec["task_id"], *tid);
  EXPECT_FALSE(cv::imread(rec["media_path"].get<std::string>()).empty());
  EXPECT_EQ(orch->snapshot_tasks().size(), 1u);
}

// A registry file damaged on disk stops no generation: the shipped bindings serve, with the
// shipped workflow beside the program, and a batch generates.
TEST_F(PipelineEngine, ADamagedRegistryFileStillLetsABatchGenerate) {
  const fs::path shipped_workflows = fs::path(ORVANE_RESOURCES) / "workflows";
  const std::string krea2 = "【软件专用】Krea2_横竖版生图.json";
  fs::create_directories(tmp.path / "app" / "workflows");
  fs::copy_file(shipped_workflows / krea2, tmp.path / "app" / "workflows" / krea2);
  testing_support::spit(tmp.path / "registry.json", "{\"tasks\": {\"scene_image\": {\"workflow\": ");
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");

  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), 1);
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED && !orch->is_busy(); }))
      << state_of(scene) << " " << jstr(stored(scene), "error");
  EXPECT_EQ(registry->get_task("scene_image")["workflow"], krea2);
  EXPECT_TRUE(registry->recovery_note());
  EXPECT_FALSE(cv::imread(stored(scene)["media_path"].get<std::string>()).empty());
}

// A task sent straight to the orchestrator for a pipeline asset (direct generation) is taken
// up while the asset has no live task of its own, and its result is recorded; an asset with a
// live task keeps it.
TEST_F(PipelineEngine, ADirectTaskForAnAssetIsTakenUpUnlessItHasALiveTask) {
  make_pipeline();
  struct Case {
    const char* owner;
    std::string state;
    bool own_live_task;
    std::string state_after;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"D1", STATE_PROMPT_READY, false, STATE_GENERATED, true},
      {"D2", STATE_FAILED, false, STATE_GENERATED, true},
      {"D3", STATE_GENERATING, true, STATE_GENERATING, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    const Json scene = add(KIND_SCENE_IMAGE, c.owner, c.state);
    const std::string aid = scene["asset_id"];
    std::string own;
    if (c.own_live_task) {
      own = orch->create_task("scene_image", Json::object())->task_id();
      library.set_asset_state(kPid, aid, c.state, Json{{"task_id", own}});
    }
    const std::string tid = orch->submit(
        "scene_image", Json{{"positive_prompt", "雨夜的老街"}, {"seed", 3}, {"_pid", kPid}, {"_asset_id", aid}});
    ASSERT_TRUE(eventually([&] {
      const auto t = orch->get_task(tid);
      return t && t->status() == "done" && !pl->reports.is_asset_in_flight(kPid, aid);
    }));
    ASSERT_TRUE(eventually([&] { return state_of(scene) == c.state_after; })) << stored(scene).dump();
    const Json rec = stored(scene);
    EXPECT_EQ(rec["task_id"], c.taken ? tid : own);
    EXPECT_EQ(rec.contains("media_path") && !rec["media_path"].is_null(), c.taken);
    if (c.own_live_task) orch->remove_tasks([&](const Task& t) { return t.task_id() == own; });
  }
}

TEST_F(PipelineEngine, AutomaticModeConfirmsAtOnce) {
  mode("auto");
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S02");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] {
    return state_of(scene) == STATE_CONFIRMED && !orch->is_busy() && !pl->reports.is_asset_in_flight(kPid, scene["asset_id"]);
  })) << state_of(scene);
  EXPECT_EQ(state_of(scene), STATE_CONFIRMED);
  EXPECT_TRUE(logs.has("[pipeline] V1.0.11 Bug 4: ✅ confirm_asset 完成"));
}

TEST_F(PipelineEngine, ClipTailFrameQueuesTheWaitingContinuation) {
  const stages::StageRunClaim run = stage_state.claim_stage_run(kPid, "video_gen");  // the user's video_gen run
  payload = clip_payload;
  make_pipeline();
  const Json first = add(KIND_STORYBOARD_VIDEO, "S1-1");
  const Json second = add(KIND_STORYBOARD_VIDEO, "S1-2", STATE_PROMPT_READY, Json::array({first["asset_id"]}),
                          Json{{"continuation_mode", "continue_tail"}});
  // The continuation waits: its dependency is not generated yet.
  EXPECT_FALSE(pl->queue.queue_single(kPid, second["asset_id"]));
  EXPECT_TRUE(logs.has("依赖未就绪，保持等待状态: 依赖资产" + first["asset_id"].get<std::string>() + "未就绪(state=prompt_ready)"));

  ASSERT_TRUE(pl->queue.queue_single(kPid, first["asset_id"]));
  ASSERT_TRUE(eventually([&] {
    return state_of(second) == STATE_GENERATED && !pl->reports.is_asset_in_flight(kPid, second["asset_id"]);
  }))
      << state_of(first) << "/" << state_of(second) << " " << jstr(stored(second), "error");

  for (const Json& clip : {first, second}) {
    const Json rec = stored(clip);
    EXPECT_EQ(rec["media_type"], "video");
    EXPECT_TRUE(utf8::ends_with(rec["media_path"].get<std::string>(), ".mp4"));
    const cv::Mat tail = cv::imread(pl->queue.tail_frame_path(kPid, clip["asset_id"]).string());
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.cols, 736);
    EXPECT_EQ(tail.rows, 416);
  }
  EXPECT_TRUE(logs.has("[pipeline] V6.3自动触发: 镜头S1-2 cont=continue_tail 所有依赖已满足，自动排队 (timeline=False)"));
  EXPECT_TRUE(logs.has("V6.3自动排队: 共排队1个视频镜头"));
  const auto lines = stage_lines("video_gen");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "✅ 完成生成: 镜头S1-2"), 1);
}

// A prompt the engine stops holding while it is waited for: the queue cleared by another
// client, or an id the engine answered but never queued. The wait notices it on its second
// look, the asset fails with the reason, and the automatic retry makes it again, once, as a
// new prompt with a new id.
TEST_F(PipelineEngine, AVanishedPromptIsNoticedAndMadeAgainOnce) {
  engine::WaitTuning t = client.wait_tuning();
  t.presence_interval = 0.3;
  client.set_wait_tuning(t);
  make_pipeline();
  for (const bool cleared : {true, false}) {
    SCOPED_TRACE(cleared ? "cleared by another client" : "answered, never queued");
    engine->clear_requests();
    const Json scene = add(KIND_SCENE_IMAGE, cleared ? "S01" : "S02");
    if (cleared) engine->hold_queue(true);
    else engine->forget_prompts(1);
    ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
    const auto t0 = std::chrono::steady_clock::now();
    if (cleared) {
      ASSERT_TRUE(eventually([&] { return !client.get_queue_status()["pending_tasks"].empty(); }));
      engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
      EXPECT_TRUE(other.clear_queue().first);
      engine->hold_queue(false);
    }
    ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED && !orch->is_busy(); }))
        << state_of(scene) << " " << stored(scene).dump();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    const auto prompts = engine->requests_to("/prompt");
    ASSERT_EQ(prompts.size(), 2u) << "made again once";
    EXPECT_NE(prompts[0].json()["prompt_id"], prompts[1].json()["prompt_id"]);
    const Json rec = stored(scene);
    EXPECT_EQ(rec["extra"]["retry_count"], 1);
    EXPECT_EQ(rec["extra"]["last_error"],
              "ComfyUIError: ComfyUI 的队列中已没有这个任务（可能被清空），已停止等待，将重新提交");
    EXPECT_EQ(rec["extra"]["prompt_id"], prompts[1].json()["prompt_id"]);
  }
}

// The answer of a submission is lost and the engine cannot settle it then (its /queue fails
// for a moment): the asset fails, and its retry asks the engine about the recorded prompt
// before anything is sent; the engine has it, so it is followed and its result kept, with no
// second prompt.
TEST_F(PipelineEngine, ARetryAfterALostSubmitAsksBeforeResending) {
  engine::WaitTuning t = client.wait_tuning();
  t.settle_pause = 0.05;
  client.set_wait_tuning(t);
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  fake::HttpFault lost;
  lost.method = "POST";
  lost.path = "/prompt";
  lost.status = 0;
  lost.cut = fake::Cut::Close;  // handled, queued, its answer never written
  engine->add_http_fault(lost);
  engine->add_http_fault({"GET", "/queue", 503, "", "text/plain", 3});  // the three settle looks
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED && !orch->is_busy(); }))
      << state_of(scene) << " " << stored(scene).dump();
  const auto prompts = engine->requests_to("/prompt");
  ASSERT_EQ(prompts.size(), 1u) << "never sent again";
  const Json rec = stored(scene);
  EXPECT_EQ(rec["extra"]["retry_count"], 1);
  EXPECT_EQ(rec["extra"]["prompt_id"], prompts[0].json()["prompt_id"]);
  EXPECT_TRUE(logs.has("不再重复提交")) << "the retry followed the prompt the engine had";
}

// An asset's task is cancelled (a stop) after its prompt has finished on the engine, before
// the wait took the end in: the prompt is not sent again, and its result becomes the asset's
// media.
TEST_F(PipelineEngine, APromptThatFinishedBeforeItsStopKeepsItsResult) {
  engine::WaitTuning t = client.wait_tuning();
  t.history_interval = 60;
  t.presence_interval = 60;
  client.set_wait_tuning(t);
  engine->set_silent(true);  // the end comes over no socket message
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::optional<std::string> tid = pl->queue.queue_single(kPid, scene["asset_id"]);
  ASSERT_TRUE(tid);
  ASSERT_TRUE(eventually([&] { return engine->requests_to("/prompt").size() == 1 && engine->wait_idle(std::chrono::milliseconds(0)); }));
  std::string prompt;
  ASSERT_TRUE(eventually([&] { return !(prompt = orch->get_task(*tid)->engine_prompt()).empty(); }));
  ASSERT_TRUE(eventually([&] { return truthy(client.get_history(prompt)); }));
  ASSERT_TRUE(orch->cancel_task(*tid, "用户停止生成，任务已取消"));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED && !orch->is_busy(); }))
      << state_of(scene) << " " << stored(scene).dump();
  EXPECT_TRUE(fs::is_regular_file(jstr(stored(scene), "media_path")));
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u) << "never sent again";
}

// Failures that the same prompt meets again, made by the stand-in: a redo goes out once (the
// rebuild is the same prompt, so nothing is sent again), the asset fails in words, and no
// retry follows; a new click sends it again.
TEST_F(PipelineEngine, ALastingEngineFailureIsSentOnceAndToldInWords) {
  const std::string not_in_list = R"({"error": {"type": "prompt_outputs_failed_validation",
      "message": "Prompt outputs failed validation"}, "node_errors": {"44": {"errors": [{"type": "value_not_in_list",
      "message": "Value not in list", "details": "sampler_name: 'euler_x' not in ['euler']",
      "extra_info": {"input_name": "sampler_name", "received_value": "euler_x"}}], "class_type": "KSamplerSelect"}}})";
  const std::string unknown_node = R"({"error": {"type": "missing_node_type",
      "message": "Node 'SamplerCustomAdvanced' not found.", "extra_info": {"class_type": "SamplerCustomAdvanced"}},
      "node_errors": {}})";
  struct Case {
    const char* name;
    std::optional<fake::HttpFault> refusal;
    std::optional<fake::NodeScript> failing_save;
    std::string words;        // the card's text ends with them
    std::string engine_text;  // the engine's own, kept in the log
  };
  fake::NodeScript oom;
  oom.error_type = "torch.OutOfMemoryError";
  oom.error_message = "CUDA out of memory. Tried to allocate 20.00 GiB (GPU 0; 23.99 GiB total capacity)";
  const std::vector<Case> cases = {
      {"input outside its list", engine_answer("POST", "/prompt", 400, not_in_list, -1), std::nullopt,
       "提交失败(400): 节点 KSamplerSelect (#44) 的输入 sampler_name 的值 'euler_x' 不在可选列表中", "value_not_in_list"},
      {"unknown node", engine_answer("POST", "/prompt", 400, unknown_node, -1), std::nullopt,
       "提交失败(400): ComfyUI 缺少节点 SamplerCustomAdvanced（节点包可能未安装）", "missing_node_type"},
      {"out of memory", std::nullopt, oom,
       "显存不足：ComfyUI 在 SaveVideo 节点申请 20 GiB 失败。降低分辨率或时长，或关闭其他占用显存的程序后再点生成",
       "CUDA out of memory. Tried to allocate 20.00 GiB"},
  };
  payload = clip_payload;
  make_pipeline();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->clear_http_faults();
    engine->set_node_script("SaveVideo", c.failing_save.value_or(fake::NodeScript{}));
    if (c.refusal) engine->add_http_fault(*c.refusal);
    const size_t sent_before = engine->requests_to("/prompt").size();
    const size_t waits_before = clock.waits().size();
    const Json clip = add(KIND_STORYBOARD_VIDEO, "S4-" + std::to_string(++n), STATE_FAILED);
    const std::string aid = clip["asset_id"];
    ASSERT_TRUE(pl->resets.redo_asset(kPid, aid));
    ASSERT_TRUE(eventually([&] {
      return state_of(clip) == STATE_FAILED && !orch->is_busy() && !pl->reports.is_asset_in_flight(kPid, aid);
    })) << stored(clip).dump();
    EXPECT_EQ(engine->requests_to("/prompt").size() - sent_before, 1u) << "sent once";
    const Json rec = stored(clip);
    EXPECT_TRUE(utf8::ends_with(rec["error"].get<std::string>(), c.words)) << rec["error"];
    EXPECT_FALSE(rec["extra"].contains("retry_count")) << rec.dump();
    EXPECT_EQ(clock.waits().size(), waits_before) << "no retry pause";
    EXPECT_TRUE(logs.has(c.engine_text)) << "the engine's own words are in the log";
    // the user's next click sends it again
    ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
    ASSERT_TRUE(eventually([&] {
      return state_of(clip) == STATE_FAILED && !orch->is_busy() && !pl->reports.is_asset_in_flight(kPid, aid);
    }));
    EXPECT_EQ(engine->requests_to("/prompt").size() - sent_before, 2u);
  }
  engine->clear_http_faults();
  engine->set_node_script("SaveVideo", fake::NodeScript{});
}

// The engine step fails with `error`; the first three failures are retried.
class PipelineFailures : public PipelineFixture {
 protected:
  void SetUp() override {
    payload = clip_payload;
    run = [this](const std::string&, const Json&, const ProgressFn& progress) -> Json {
      progress(Json{{"value", 1}, {"max", 2}});
      progress(Json{{"value", 2}, {"max", 2}});
      ++runs;
      if (result) return *result;
      throw RuntimeError(error);
    };
  }
  std::string error = "boom";
  std::optional<Json> result;
  std::atomic<int> runs{0};
};

TEST_F(PipelineFailures, NodeErrorGivesTheShortTextAndTheDetailThenThreeRetries) {
  error = "执行错误: " + Json{{"exception_type", "RuntimeError"}, {"exception_message", "CUDA error: illegal memory access"},
                              {"node_type", "VAEDecode"}, {"node_id", "10"}}.dump();
  make_pipeline();
  const Json clip = add(KIND_STORYBOARD_VIDEO, "S2-1", STATE_PROMPT_READY, nullptr, Json{{"keep", 1}});
  ASSERT_TRUE(pl->queue.queue_single(kPid, clip["asset_id"]));
  ASSERT_TRUE(eventually([&] {
    return logs.has("达到上限 3，不再重试") && !orch->is_busy() && !pl->reports.is_asset_in_flight(kPid, clip["asset_id"]);
  })) << runs.load() << " " << stored(clip).dump();

  EXPECT_EQ(runs.load(), 4);
  const Json rec = stored(clip);
  EXPECT_EQ(rec["state"], STATE_FAILED);
  EXPECT_EQ(rec["error"], "运行时错误 - CUDA error: illegal memory access  | 节点: VAEDecode #10");
  EXPECT_NE(rec["extra"]["error_detail"].get<std::string>().find("\"exception_type\": \"RuntimeError\""), std::string::npos);
  EXPECT_EQ(rec["extra"]["retry_count"], 3);
  EXPECT_EQ(rec["extra"]["keep"], 1);
  EXPECT_EQ(clock.waits(), (std::vector<double>{5, 5, 5}));
  const auto lines = stage_lines("video_gen");
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "🔄 自动重试 " + std::to_string(i) + "/3: 镜头S2-1"), 1) << i;
  // Each task's failure is handled once; its second report is refused.
  EXPECT_EQ(logs.with("[pipeline] ★任务失败: ").size(), 4u);
  EXPECT_TRUE(logs.has("重试跳过: 已达上限 3/3"));
  EXPECT_EQ(free_requests(), 4u);
}

TEST_F(PipelineFailures, LongTextIsCutAndTheDetailKeepsIt) {
  const std::string tail(236, 'x');
  error = tail;  // "RuntimeError: " + 236 characters: 250
  make_pipeline();
  const Json clip = add(KIND_STORYBOARD_VIDEO, "S2-2");
  ASSERT_TRUE(pl->queue.queue_single(kPid, clip["asset_id"]));
  ASSERT_TRUE(eventually([&] {
    return logs.has("达到上限 3") && !orch->is_busy() && !pl->reports.is_asset_in_flight(kPid, clip["asset_id"]);
  }));
  const Json rec = stored(clip);
  const std::string full = "RuntimeError: " + tail;
  EXPECT_EQ(rec["error"], utf8::head(full, 200) + "...");
  EXPECT_EQ(rec["extra"]["error_detail"], full);
}

TEST_F(PipelineFailures, NoRetryForSkipKeywordsMissingFilesOrAFailedDownload) {
  struct Case {
    const char* name;
    std::string error;
    std::optional<Json> result;
    std::string want_error;
  } cases[] = {
      {"skip keyword", "Model NOT FOUND on disk", std::nullopt, "RuntimeError: Model NOT FOUND on disk"},
      {"no files", "", Json{{"files", Json::array()}, {"prompt_id", "p"}}, "无产物文件"},
      // (the engine has no such file: /view answers 404)
      {"download", "",
       Json{{"files", Json::array({Json{{"filename", "gone.mp4"}, {"subfolder", ""}, {"type", "video"},
                                         {"url", "http://elsewhere/view?filename=gone.mp4&type=output"}}})},
            {"prompt_id", "p"}},
       TaskReports::kGoneText},
  };
  make_pipeline();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error = c.error;
    result = c.result;
    const Json clip = add(KIND_STORYBOARD_VIDEO, "S3-" + std::to_string(++n));
    ASSERT_TRUE(pl->queue.queue_single(kPid, clip["asset_id"]));
    ASSERT_TRUE(eventually([&] {
      return state_of(clip) == STATE_FAILED && !orch->is_busy() && !pl->reports.is_asset_in_flight(kPid, clip["asset_id"]);
    }));
    const Json rec = stored(clip);
    EXPECT_TRUE(utf8::starts_with(rec["error"].get<std::string>(), c.want_error)) << rec["error"];
    EXPECT_FALSE(rec["extra"].contains("retry_count"));
  }
  // The download went to the engine address we know, not the one the record named.
  const auto views = engine->requests_to("/view");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views.back().target, "/view?filename=gone.mp4&subfolder=&type=output");
  EXPECT_TRUE(logs.has("失败原因含 'not found'，不自动重试"));
  EXPECT_TRUE(clock.waits().empty());
}

// The asset takes another task between the report's guard and its state write: the write is
// refused, and that ends the report: a refusal line, no failure line, no notice, no retry.
TEST_F(PipelineFailures, ARefusedStateWriteEndsTheReport) {
  struct Case {
    const char* name;
    std::string error;
    std::optional<Json> result;
    std::string trigger;  // the line printed right before the write
    std::string failure_line;
  };
  const std::vector<Case> cases = {
      {"failed task", "boom", std::nullopt, "[pipeline] ★任务失败: task=", "❌ 生成失败: "},
      {"no files", "", Json{{"files", Json::array()}, {"prompt_id", "p"}}, "done: files_count=0", "❌ 无产物文件: "},
  };
  make_pipeline();
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error = c.error;
    result = c.result;
    const Json clip = add(KIND_STORYBOARD_VIDEO, "S5-" + std::to_string(++n));
    const std::string aid = clip["asset_id"];
    std::atomic<bool> fired{false};
    std::atomic<int> changes_at_fire{-1};
    set_tee([&](std::string_view text, bool) {
      if (fired || text.find(c.trigger) == std::string_view::npos) return;
      fired = true;
      changes_at_fire = changes.load();
      library.index().update(kPid, [&](Json& index) {
        for (auto& a : index["pipeline_assets"])
          if (a["asset_id"] == aid) a["task_id"] = "a_later_task";
        return true;
      });
    });
    ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
    ASSERT_TRUE(eventually([&] { return fired && !orch->is_busy() && !pl->reports.is_asset_in_flight(kPid, aid); }));
    set_tee(nullptr);
    const Json rec = stored(clip);
    EXPECT_NE(rec["state"], STATE_FAILED);
    EXPECT_EQ(rec["task_id"], "a_later_task");
    EXPECT_FALSE(jget(rec, "extra").contains("retry_count"));
    EXPECT_EQ(changes.load(), changes_at_fire.load());
    const auto lines = stage_lines("video_gen");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(c.failure_line, 0) == 0; }),
              0);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind("⚠️ 状态回写被拒绝: ", 0) == 0; }),
              n);
  }
  EXPECT_TRUE(clock.waits().empty());
}

TEST_F(PipelineFailures, RetryStopIsPerProjectAndTheWaitCountsItsThreads) {
  // The real clock: the pauses wait on the event itself and the stop ends them.
  PipelineScript services;
  services.available_memory = [this] { return ram.load(); };
  services.build_payload = clip_payload;
  pl = std::make_unique<PipelineSet>(base(side()), services, system_clock());
  orch->start();
  std::vector<Json> clips;
  for (int i = 0; i < 3; ++i) clips.push_back(add(KIND_STORYBOARD_VIDEO, "S4-" + std::to_string(i)));
  for (const Json& c : clips) ASSERT_TRUE(pl->queue.queue_single(kPid, c["asset_id"]));
  // every clip failed and its retry decided (the decision comes after the failed state is written)
  ASSERT_TRUE(eventually([&] {
    for (const Json& c : clips)
      if (!pl->reports.is_asset_in_flight(kPid, c["asset_id"]) || state_of(c) != STATE_FAILED) return false;
    return !orch->is_busy() && logs.with("次重试，5 秒后自动重新排队").size() == 3;
  }));
  EXPECT_EQ(pl->reports.wait_retry_threads_exit("other", 6.0), std::make_pair(0, 0));
  pl->reports.stop_retry_threads(kPid);
  // Threads that ended before the wait began are not counted by it.
  const auto [remaining, ended] = pl->reports.wait_retry_threads_exit(kPid, 6.0);
  EXPECT_EQ(remaining, 0);
  EXPECT_LE(ended, 3);
  EXPECT_EQ(logs.with("重试被停止标志取消").size(), 3u);
  EXPECT_FALSE(logs.has("个重试线程未退出"));
  for (const Json& c : clips) {
    EXPECT_EQ(state_of(c), STATE_FAILED);
    // no retry is pending; a late repeat of the failed report may still be handled a moment
    EXPECT_TRUE(eventually([&] { return !pl->reports.is_asset_in_flight(kPid, c["asset_id"]); }, 5000));
  }
  pl->reports.clear_retry_stop_flag(kPid);
}

TEST_F(PipelineFailures, DestroyedWhileRetriesPauseLeavesNoThread) {
  clock.block_waits = true;
  make_pipeline();
  std::vector<Json> clips;
  for (int i = 0; i < 2; ++i) clips.push_back(add(KIND_STORYBOARD_VIDEO, "S5-" + std::to_string(i)));
  for (const Json& c : clips) ASSERT_TRUE(pl->queue.queue_single(kPid, c["asset_id"]));
  ASSERT_TRUE(eventually([&] { return clock.waiting.load() == 2 && !orch->is_busy(); }));
  pl.reset();
  EXPECT_EQ(clock.waiting.load(), 0);
  // No thread of the process carries a retry name any more.
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    EXPECT_FALSE(utf8::starts_with(testing_support::slurp(task.path() / "comm"), "retry_"));
  for (const Json& c : clips) EXPECT_EQ(state_of(c), STATE_FAILED);
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
