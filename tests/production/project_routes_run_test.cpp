// The stage run stream over real HTTP: a text stage through the stand-in's language model,
// the engine offline, a stop, a failure, the busy check and the run claim, and the asset
// preparation of the generation stages.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "production/project_routes_fixture.h"
#include "web/error_reply.h"
#include "web/sse.h"

namespace orvane::production::routes_test {
namespace {

using testing_support::has;

// Shared by the refusals for a held claim, for later work in the project and for a live task of a
// generating stage. A stage in self-check answers with a text of its own.
const std::string kBusy = "该阶段正在生成中，请等待完成或刷新页面查看进度";

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  // A thousand tries with 10 ms between them give up after roughly ten seconds. A timeout is
  // returned as false, not thrown, so a caller that depends on the condition has to assert the
  // result.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return pred();
}

// A driver that blocks until released or until the stage's stop is asked for.
struct Gate {
  // Both flags are atomic because the driver and the test body use them from different threads:
  // the driver sets `entered`, the test sets `open`.
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

TEST_F(ProjectRoutesTest, ATextStageRunsThroughTheModelAndEndsWithOneDone) {
  engine->set_llm_answer(R"({"title": "雨夜", "episodes": []})");
  serve();
  const std::string pid = project({{"stage_status", {{"setup", "confirmed"}}}});
  const auto events = stream("/api/project/" + pid + "/run/outline");
  const auto types = types_of(events);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "status");
  EXPECT_EQ(events.front()["message"], "🔍 检查 ComfyUI 是否在线...");
  // Counted as well as checked for its place at the end, because looking at the last event alone
  // would miss an earlier second `done`.
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(std::count(types.begin(), types.end(), "result"), 1);
  EXPECT_NE(std::find(types.begin(), types.end(), "progress"), types.end());
  for (const auto& e : events) {
    // a step's progress carries value and max; the engine's list of cached nodes is passed on as it is
    if (e["type"] == "progress" && !e["data"].contains("cached")) {
      EXPECT_TRUE(e["data"].contains("value") && e["data"].contains("max")) << e;
    }
  }
  const auto result = *std::find_if(events.begin(), events.end(), [](const Json& e) { return e["type"] == "result"; });
  // The event's `data` is the driver's whole reply, and the stage's content sits in that reply's
  // own `data`, hence the doubled key on the next line.
  EXPECT_EQ(result["data"]["ok"], true);
  EXPECT_EQ(result["data"]["data"]["title"], "雨夜");
  // A finished run is not a confirmed one: the stage waits for confirmation and its content is
  // read from the drafts.
  EXPECT_EQ(store.stage_status(pid, "outline"), "awaiting_confirm");
  EXPECT_EQ(runner->drafts.load_draft(pid, "outline")["title"], "雨夜");
  EXPECT_EQ(recorded(), std::vector<std::string>{"run_stage outline <none>"});
  // The claim must already be free when the client has read the stream to its end, or an immediate
  // second run would be refused.
  EXPECT_FALSE(state.stage_run_active(pid, "outline"));
}

TEST_F(ProjectRoutesTest, TheInstructionReachesTheDriverAndAnEmptyOneIsNone) {
  // The driver only returns success, so what counts in this test is the log of what it was called
  // with.
  driver = [](const std::string&, const std::string& stage, const StatusFn&, const ProgressFn&,
              const std::optional<std::string>&) { return Json{{"ok", true}, {"stage", stage}}; };
  serve();
  const std::string pid = project();
  stream("/api/project/" + pid + "/run/script?instruction=");
  // The percent-encoded text has to arrive decoded, as 更亮一些.
  stream("/api/project/" + pid + "/run/script?instruction=%E6%9B%B4%E4%BA%AE%E4%B8%80%E4%BA%9B");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"run_stage script <none>", "run_stage script 更亮一些"}));
}

// The retired storyboard-image stage is confirmed with the scene images and never runs: a run or
// either regeneration is refused with its reason before anything of the stage changes.
TEST_F(ProjectRoutesTest, TheRetiredStoryboardImageStageIsNeverRun) {
  serve();
  const std::string pid = project();
  // Tried from both states, since the refusal must not depend on whether the stage is confirmed.
  for (const char* status : {"confirmed", "pending"}) {
    store.set_stage_status(pid, "storyboard_gen", status);
    for (const std::string route : {"/run/storyboard_gen", "/stage/storyboard_gen/regen_unconfirmed",
                                    "/stage/storyboard_gen/regen_all"}) {
      SCOPED_TRACE(route + " " + status);
      // Fetched as a plain reply and not as a stream: the refusal is one JSON body with status
      // 400, sent before any event.
      const auto r = web.get_t("/api/project/" + pid + route);
      EXPECT_EQ(r.status, 400) << r.body;
      const Json body = parse_json(r.body);
      EXPECT_EQ(body["ok"], false);
      const std::string error = jstr(body, "error");
      EXPECT_NE(error.find("分镜图阶段已停用"), std::string::npos) << error;
      // The reason is shown to users, so it must not contain the internal stage name.
      EXPECT_EQ(error.find("storyboard_gen"), std::string::npos) << error;
      EXPECT_EQ(store.stage_status(pid, "storyboard_gen"), status);
      EXPECT_FALSE(state.stage_run_active(pid, "storyboard_gen"));
    }
  }
  // Checked after all six requests, two states times three routes: none of them may reach the
  // driver or a reset.
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ProjectRoutesTest, EngineOfflineEndsTheRunBeforeTheDriver) {
  // Taken offline before the first request, so the engine check of the run is what fails.
  engine->go_offline();
  serve();
  const std::string pid = project();
  const auto events = stream("/api/project/" + pid + "/run/outline");
  // The stream is still a complete one: the check is announced, the error follows and `done`
  // closes it, although the driver was never called.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"status", "error", "done"}));
  EXPECT_EQ(events[1]["message"], "ComfyUI 未运行且自动启动失败，请在 ComfyUI 根目录中运行 python main.py 手动启动（或用设置中填写的启动器启动）");
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  EXPECT_EQ(store.stage_status(pid, "outline"), "pending");

  // The two stages built from stored data skip the engine check.
  driver = [](const std::string&, const std::string& stage, const StatusFn&, const ProgressFn&,
              const std::optional<std::string>&) { return Json{{"ok", true}, {"stage", stage}}; };
  // There is no leading status here, because the line announcing the engine check is left out
  // together with the check.
  EXPECT_EQ(types_of(stream("/api/project/" + pid + "/run/document")), (std::vector<std::string>{"result", "done"}));

  // The engine manager, when wired, decides and reports its own lines.
  engine_starter.fn = [](const StatusFn& on_status) {
    on_status("🚀 正在启动 ComfyUI...");
    return false;
  };
  // The starter reports a line and then returns false. Its line has to come after the announcement
  // of the check, and in this case the engine is still offline.
  const auto wired = stream("/api/project/" + pid + "/run/outline");
  EXPECT_EQ(messages_of(wired, "status"),
            (std::vector<std::string>{"🔍 检查 ComfyUI 是否在线...", "🚀 正在启动 ComfyUI..."}));
}

TEST_F(ProjectRoutesTest, AStopMidRunEndsWithStoppedAndNoResult) {
  Gate gate;
  driver = [&](const std::string& pid, const std::string& stage, const StatusFn& on_status, const ProgressFn&,
               const std::optional<std::string>&) {
    // The driver plays a stage at work: it marks itself generating, waits for the stop and puts
    // its own status back before returning `stopped`.
    store.set_stage_status(pid, stage, "generating");
    on_status("生成中");
    gate.entered = true;
    // The wait is bounded, so if the stop never arrived the driver would still return and the test
    // would end instead of hanging.
    eventually([&] { return state.is_cancelled(pid, stage); });
    store.set_stage_status(pid, stage, "pending");
    return Json{{"ok", false}, {"stopped", true}, {"stage", stage}};
  };
  serve();
  const std::string pid = project();
  // Reading the stream blocks until the run is over, so it needs a thread of its own while this
  // one asks for the stop.
  auto run = std::async(std::launch::async, [&] { return stream("/api/project/" + pid + "/run/script"); });
  // The stop may be asked for only once the driver is inside; asked earlier, it would not test a
  // stop in the middle of a run.
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  EXPECT_TRUE(state.stage_run_active(pid, "script"));
  state.request_cancel(pid, "script");
  const auto events = run.get();
  // The first status is the engine check and the second the driver's own 生成中. No `result` may
  // appear, even though the driver returned one.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"status", "status", "stopped", "done"}));
  EXPECT_EQ(events[2]["message"], "生成已停止");
  EXPECT_EQ(store.stage_status(pid, "script"), "pending");

  // A driver that raises after the stop was asked for is a stop too.
  driver = [&](const std::string& pid, const std::string& stage, const StatusFn&, const ProgressFn&,
               const std::optional<std::string>&) -> Json {
    // This driver leaves the stage at generating and throws, so the pending status checked below
    // has to come from the run code and not from the driver.
    store.set_stage_status(pid, stage, "generating");
    throw RuntimeError("interrupted");
  };
  const auto raised = stream("/api/project/" + pid + "/run/script");
  EXPECT_EQ(types_of(raised), (std::vector<std::string>{"status", "stopped", "done"}));
  EXPECT_EQ(store.stage_status(pid, "script"), "pending");
}

TEST_F(ProjectRoutesTest, AFailureIsReportedAndTheStageGoesBackToPending) {
  // The driver marks the stage as generating before it throws, so going back to pending is a real
  // change made by the run code.
  driver = [&](const std::string& pid, const std::string& stage, const StatusFn&, const ProgressFn&,
               const std::optional<std::string>&) -> Json {
    store.set_stage_status(pid, stage, "generating");
    throw RuntimeError("模型崩了");
  };
  serve();
  const std::string pid = project();
  // One failed and one finished asset tell a partial reset from a full one: in continuation mode
  // the failed one goes back to `STATE_PROMPT_READY` and the finished one keeps its state.
  const Json failed = add_asset(pid, KIND_SCENE_IMAGE, "老街", STATE_FAILED);
  const Json kept = add_asset(pid, KIND_SCENE_IMAGE, "码头", STATE_GENERATED);
  store.set_stage_status(pid, "prompt_overview", "confirmed");
  // This flag picks the kind of reset. With it on, the log below shows `reset_stranded_assets`;
  // the second half turns it off to get to `reset_all_assets`.
  store.update_meta(pid, [](Json& m) { m["continuation"] = true; });

  auto events = stream("/api/project/" + pid + "/run/scene_gen");
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"status", "status", "error", "done"}));
  EXPECT_EQ(events[1]["message"], "🔒 续传模式：保留已生成的人物/场景资产，仅生成新增资产");
  // The text is put together from the mapped wording for the exception's type, the exception's own
  // message in brackets and a suggestion to try again.
  EXPECT_EQ(events[2]["message"], "❌ 阶段生成失败：" + web::ERR_TYPE_MAP.at("RuntimeError") +
                                      "（模型崩了）。建议点击「重新生成」再试一次。");
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "pending");
  EXPECT_EQ(state_of(pid, failed["asset_id"]), STATE_PROMPT_READY);
  EXPECT_EQ(state_of(pid, kept["asset_id"]), STATE_GENERATED);
  // The order counts: the driver is logged first and the reset after it.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"run_stage scene_gen <none>", "reset_stranded_assets scene_image"}));

  // A failing reset of the pipeline is reported as the failure of a generation stage.
  resets.failing.insert("reset_all_assets");
  // With continuation off the run needs the full reset, which has just been set to fail, so the
  // error must name that reset.
  store.update_meta(pid, [](Json& m) { m["continuation"] = false; });
  events = stream("/api/project/" + pid + "/run/scene_gen");
  const auto errors = messages_of(events, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(has(errors[0], "reset_all_assets 未接入")) << errors[0];
  // A failure inside the reset still has to close the stream properly.
  EXPECT_EQ(types_of(events).back(), "done");
}

TEST_F(ProjectRoutesTest, TwoRequestsAtOnceGiveOneStreamAndOne409) {
  Gate gate;
  driver = [&](const std::string& pid, const std::string& stage, const StatusFn&, const ProgressFn&,
               const std::optional<std::string>&) {
    gate.entered = true;
    // The driver holds the claim until the test opens the gate, so the other request is sure to
    // meet a run in progress.
    eventually([&] { return gate.open.load(); });
    store.set_stage_status(pid, stage, "awaiting_confirm");
    return Json{{"ok", true}, {"stage", stage}};
  };
  serve();
  const std::string pid = project();
  auto first = std::async(std::launch::async, [&] { return web.get_t("/api/project/" + pid + "/run/outline"); });
  auto second = std::async(std::launch::async, [&] { return web.get_t("/api/project/" + pid + "/run/outline"); });
  // Shows that one of the two requests has won the claim and is inside the driver.
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  // Whichever came second got its answer while the first holds the claim.
  std::this_thread::sleep_for(50ms);
  gate.open = true;
  auto a = first.get();
  auto b = second.get();
  // Which request wins is left to timing, so the two are put in order first: afterwards `a` is the
  // stream and `b` the refusal.
  if (a.status == 409) std::swap(a, b);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(types_of(parse_events(a.body)).back(), "done");
  EXPECT_EQ(b.status, 409);
  EXPECT_EQ(parse_json(b.body), (Json{{"error", kBusy}, {"ok", false}}));
  // A single entry proves that the refused request never got as far as the driver.
  EXPECT_EQ(recorded(), std::vector<std::string>{"run_stage outline <none>"});

  // Once done has gone out, the stage may run again.
  EXPECT_FALSE(state.stage_run_active(pid, "outline"));
  // Only `entered` is set back. The gate stays open, so this third run passes straight through the
  // driver.
  gate.entered = false;
  EXPECT_EQ(types_of(stream("/api/project/" + pid + "/run/outline")).back(), "done");
}

// A page run that would reset running stages is refused: a later stage's run or queued task,
// or the automatic road under way. An earlier stage's run or another project's work is no reason.
TEST_F(ProjectRoutesTest, APageRunIsRefusedWhileLaterWorkOfTheProjectRuns) {
  bool auto_road = false;
  // Captures the flag by reference, so each case below can switch the automatic road on or off
  // after the server is up.
  resets.auto_road = [&auto_road](const std::string&) { return auto_road; };
  serve();
  const std::string pid = project();
  const std::string other = project();
  struct Case {
    const char* name;
    std::string run_pid, run_stage;  // a run held meanwhile ("" none)
    bool auto_road;
    const char* asked;
    int status;
    // Null by default, so the cases without a queued task can leave it out.
    Json task = nullptr;  // the payload of a task queued meanwhile
  };
  // The clip's id serves the case where a task names no stage: the work can then be placed only
  // through the asset, here a storyboard video.
  const std::string clip = add_asset(pid, KIND_STORYBOARD_VIDEO, "S01", STATE_QUEUED)["asset_id"];
  // What decides is the order of the stages: a running script refuses setup, which comes before
  // it, while a running outline does not stand in the way of script. A queued task counts like a
  // run, but only for the project named in its payload.
  const std::vector<Case> cases = {
      {"later stage runs", pid, "prompt_overview", false, "outline", 409},
      {"later stage runs, setup asked", pid, "script", false, "setup", 409},
      {"automatic road under way", "", "", true, "outline", 409},
      {"earlier stage runs", pid, "outline", false, "script", 200},
      {"another project's later stage", other, "video_gen", false, "outline", 200},
      {"nothing else", "", "", false, "outline", 200},
      {"a later stage's clips queued", "", "", false, "outline", 409, Json{{"_pid", pid}, {"_stage", "video_gen"}}},
      {"a clip queued without a stage", "", "", false, "script", 409, Json{{"_pid", pid}, {"_asset_id", clip}}},
      {"another project's clips queued", "", "", false, "outline", 200, Json{{"_pid", other}, {"_stage", "video_gen"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the claim is dropped at the end of each case; kept any
    // longer, it would make later cases busy.
    stages::StageRunClaim held;
    if (!c.run_pid.empty()) held = state.claim_stage_run(c.run_pid, c.run_stage);
    auto_road = c.auto_road;
    // Empties the queue of tasks left by the previous case, which would otherwise turn an expected
    // 200 into a 409.
    orchestrator.remove_tasks([](const Task&) { return true; });
    if (!c.task.is_null()) orchestrator.create_task("storyboard_video", c.task);
    const auto r = web.get_t("/api/project/" + pid + "/run/" + c.asked);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 409) {
      EXPECT_EQ(parse_json(r.body), (Json{{"error", kBusy}, {"ok", false}}));
    }
    // This holds for the accepted runs as well, because their streams have been read to the end by
    // now.
    EXPECT_FALSE(state.stage_run_active(pid, c.asked)) << "a refused run holds no claim";
  }
}

// Dispatches the request directly and never reads the body, which is how a client that goes away
// before the first event looks to the server.
TEST_F(ProjectRoutesTest, AStreamThatNeverStartsReleasesTheClaim) {
  serve();
  const std::string pid = project();
  web::Request req;
  req.method = "GET";
  req.target = "/api/project/" + pid + "/run/outline?token=" + webtest::kToken;
  // Kept behind a pointer so that the test can destroy the reply at a chosen moment and look at
  // the claim before and after.
  auto reply = std::make_unique<web::Reply>(web.app->router().dispatch(req));
  ASSERT_EQ(reply->status, 200);
  // The claim is taken while the request is dispatched, before any event is produced. That is why
  // destroying an unread reply has to give it back.
  EXPECT_TRUE(state.stage_run_active(pid, "outline"));
  reply.reset();
  EXPECT_FALSE(state.stage_run_active(pid, "outline"));
  EXPECT_EQ(recorded(), std::vector<std::string>{});
}

TEST_F(ProjectRoutesTest, TheBusyCheckRefusesOnlyAGenerationStageWithALiveTask) {
  // Stands in for the task queue, from task id to status. Only queued and running count as alive;
  // an id missing from the map does not.
  std::map<std::string, std::string> tasks;
  task_control.alive = [&](const std::string& id) {
    auto it = tasks.find(id);
    return it != tasks.end() && (it->second == "queued" || it->second == "running");
  };
  driver = [](const std::string&, const std::string& stage, const StatusFn&, const ProgressFn&,
              const std::optional<std::string>&) { return Json{{"ok", true}, {"stage", stage}}; };
  serve();
  const std::string pid = project({{"continuation", true}});
  Json queued = add_asset(pid, KIND_CHARACTER_IMAGE, "李雷", STATE_QUEUED);
  // Ties the asset to task `t1`. This link is what lets the status generating be traced to a task
  // and its liveness checked.
  library.set_asset_state(pid, queued["asset_id"], STATE_QUEUED, Json{{"task_id", "t1"}});
  tasks["t1"] = "running";

  store.set_stage_status(pid, "character_gen", "generating");
  auto r = web.get_t("/api/project/" + pid + "/run/character_gen");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parse_json(r.body)["error"], kBusy);
  store.set_stage_status(pid, "character_gen", "self_checking");
  r = web.get_t("/api/project/" + pid + "/run/character_gen");
  EXPECT_EQ(parse_json(r.body)["error"], "该阶段正在自检中，请等待完成或刷新页面查看进度");
  // A refused request must leave the status as found, since the live task is still working under
  // it.
  EXPECT_EQ(store.stage_status(pid, "character_gen"), "self_checking");
  EXPECT_EQ(recorded(), std::vector<std::string>{});

  // A task that ended (or one no longer known) backs nothing: reset to pending and run.
  for (const std::string status : {"done", "cancelled", ""}) {
    if (status.empty()) tasks.clear();
    else tasks["t1"] = status;
    // Set anew in each round, because the round before ended with the stage at pending.
    store.set_stage_status(pid, "character_gen", "generating");
    const auto events = stream("/api/project/" + pid + "/run/character_gen");
    EXPECT_EQ(types_of(events).back(), "done") << status;
    // The driver does not touch the status, so pending here is the reset of the stale generating.
    EXPECT_EQ(store.stage_status(pid, "character_gen"), "pending") << status;
  }

  // A text stage found at work is never busy.
  tasks["t1"] = "running";
  // The task is alive again, yet the run goes through, because a live task blocks only a
  // generation stage.
  store.set_stage_status(pid, "outline", "generating");
  EXPECT_EQ(web.get_t("/api/project/" + pid + "/run/outline").status, 200);
}

TEST_F(ProjectRoutesTest, AGenerationStageResetsItsAssetsOnlyOnceItsPrerequisitesHold) {
  driver = [&](const std::string& pid, const std::string& stage, const StatusFn& on_status, const ProgressFn&,
               const std::optional<std::string>&) {
    // The driver calls the real prerequisite check, which reports through `on_status` and throws
    // when a stage is not confirmed.
    runner->upstream.validate_stage_prerequisites(pid, stage, on_status);
    return Json{{"ok", true}, {"stage", stage}};
  };
  serve();
  // One of the two prerequisites is missing, which is enough to refuse the run.
  const std::string pid = project({{"stage_status", {{"character_gen", "pending"}, {"scene_gen", "confirmed"}}}});
  const Json clip1 = add_asset(pid, KIND_STORYBOARD_VIDEO, "S01", STATE_CONFIRMED, true);
  const Json clip2 = add_asset(pid, KIND_STORYBOARD_VIDEO, "S02", STATE_CONFIRMED, true);

  auto events = stream("/api/project/" + pid + "/run/video_gen");
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"status", "status", "error", "done"}));
  // The refusal is told twice: first as a status line from the check itself, then as the error
  // made from the `ValueError` it throws.
  EXPECT_TRUE(has(events[1]["message"], "❌ 无法运行 video_gen 阶段")) << events[1];
  EXPECT_TRUE(has(events[2]["message"], "❌ 阶段生成失败：" + web::ERR_TYPE_MAP.at("ValueError") + "（无法运行 "))
      << events[2];
  EXPECT_EQ(store.stage_status(pid, "video_gen"), "pending");
  for (const auto& clip : {clip1, clip2}) {
    EXPECT_EQ(state_of(pid, clip["asset_id"]), STATE_CONFIRMED);
    // The state alone would not show a lost clip, so the media file is looked for on disk as well.
    EXPECT_TRUE(sfs::exists(clip["media_path"].get<std::string>()));
  }
  // No reset may be logged, because clearing the assets before the check would lose finished clips
  // to a run that never starts.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"run_stage video_gen <none>"}));

  // With both prerequisites confirmed, the run makes only the shots without a clip: the
  // finished clips stay (a stop followed by 开始生成 remakes nothing).
  store.set_stage_status(pid, "character_gen", "confirmed");
  events = stream("/api/project/" + pid + "/run/video_gen");
  // The line about keeping the clips comes before the prerequisite check has passed; it only
  // announces what will be kept.
  EXPECT_EQ(messages_of(events, "status"),
            (std::vector<std::string>{"🔍 检查 ComfyUI 是否在线...", "🔒 保留已生成的视频片段，仅生成未完成的镜头",
                                      "✅ 前置阶段检查通过：character_gen,scene_gen 已确认"}));
  EXPECT_EQ(types_of(events).back(), "done");
  for (const auto& clip : {clip1, clip2}) {
    EXPECT_EQ(state_of(pid, clip["asset_id"]), STATE_CONFIRMED);
    EXPECT_TRUE(sfs::exists(clip["media_path"].get<std::string>()));
  }
}

// A run the stage runner refuses (a prerequisite, or an asset of a dependency stage, not
// confirmed) changes no asset and deletes no file, through the run route and both
// regeneration routes.
TEST_F(ProjectRoutesTest, ARefusedGenerationRunKeepsEveryAsset) {
  driver = [&](const std::string& pid, const std::string& stage, const StatusFn& on_status, const ProgressFn&,
               const std::optional<std::string>&) {
    // The two checks refuse in different ways: an unconfirmed stage throws and ends in an error
    // event, while an unconfirmed asset comes back as a reason and ends in a result with `ok`
    // false. The loop below therefore checks only that the stream ends with `done`.
    runner->upstream.validate_stage_prerequisites(pid, stage, on_status);
    if (const auto refused = runner->generation.generation_dependency_failure(pid, stage))
      return Json{{"ok", false}, {"stage", stage}, {"error", *refused}};
    return Json{{"ok", true}, {"stage", stage}};
  };
  serve();
  struct Case {
    const char* why;
    Json stage_status;
    // The state of the character sheet that the clips depend on. In the second case both stages
    // are confirmed and this alone causes the refusal.
    const char* sheet_state;
  };
  const std::vector<Case> cases = {
      {"prerequisite pending", {{"character_gen", "pending"}, {"scene_gen", "confirmed"}}, STATE_CONFIRMED},
      {"one sheet unconfirmed", {{"character_gen", "confirmed"}, {"scene_gen", "confirmed"}}, STATE_GENERATED},
  };
  for (const char* route : {"/run/video_gen", "/stage/video_gen/regen_all", "/stage/video_gen/regen_unconfirmed"}) {
    for (const auto& c : cases) {
      const std::string pid = project({{"stage_status", c.stage_status}});
      const Json sheet = add_asset(pid, KIND_CHARACTER_IMAGE, "甲", c.sheet_state, true);
      // A confirmed and a failed clip, both with files: a reset of everything would change the
      // first, and a reset of only the unconfirmed would change the second.
      const std::vector<Json> clips = {add_asset(pid, KIND_STORYBOARD_VIDEO, "S01", STATE_CONFIRMED, true),
                                       add_asset(pid, KIND_STORYBOARD_VIDEO, "S02", STATE_FAILED, true)};
      // The log runs on across all routes and cases, so this marks where the calls of the present
      // one begin.
      const size_t calls_before = recorded().size();
      const auto events = stream("/api/project/" + pid + route);
      EXPECT_EQ(types_of(events).back(), "done") << route << " " << c.why;
      EXPECT_EQ(state_of(pid, sheet["asset_id"]), c.sheet_state) << route << " " << c.why;
      for (const auto& clip : clips) {
        // Compared with the state returned when the clip was made, so the same line serves both
        // the confirmed and the failed clip.
        EXPECT_EQ(state_of(pid, clip["asset_id"]), clip["state"].get<std::string>()) << route << " " << c.why;
        EXPECT_TRUE(sfs::exists(clip["media_path"].get<std::string>())) << route << " " << c.why;
      }
      const std::vector<std::string> calls = recorded();
      // Searching backwards from position 0 matches only at the start, so each new entry must
      // begin with `run_stage`; a logged reset of any kind fails here.
      for (size_t i = calls_before; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].rfind("run_stage", 0), 0u) << route << " " << c.why << ": " << calls[i];
    }
  }
}

TEST_F(ProjectRoutesTest, AResultWithOkFalseIsAResultNotAnError) {
  // The driver returns its refusal instead of throwing it, and that alone decides which event the
  // client gets.
  driver = [](const std::string&, const std::string& stage, const StatusFn&, const ProgressFn&,
              const std::optional<std::string>&) {
    return Json{{"ok", false}, {"stage", stage}, {"error", "资产未就绪"}, {"rule_issues", Json::array()}};
  };
  serve();
  const std::string pid = project({{"continuation", true}});
  const auto events = stream("/api/project/" + pid + "/run/character_gen");
  // Both status lines come from the run code, as this driver sends none. There must be no `error`
  // event; the reason travels inside the result.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"status", "status", "result", "done"}));
  EXPECT_EQ(events[2]["data"]["error"], "资产未就绪");
}

}  // namespace
}  // namespace orvane::production::routes_test
