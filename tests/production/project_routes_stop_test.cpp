// Stop, rollback, recover and regeneration over real HTTP with the stand-in engine: the stop's
// wait on a held queue, its bound and a broken probe; the refusals; another project's work
// kept through all four; the old run ended before a regeneration starts the new one.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "production/project_routes_fixture.h"

namespace orvane::production::routes_test {
namespace {

Json body_of(const webtest::RawReply& r) { return parse_json(r.body); }

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class StopRoutesTest : public ProjectRoutesTest {
 protected:
  StopRoutesTest() {
    services->stop_wait_seconds = 10;
    services->stop_pause_seconds = 0.05;
  }
  ~StopRoutesTest() override {
    stop_watchers = true;
    for (auto& t : watchers) t.join();
  }

  // A run of the stage held until its cancel flag is set (as a stage worker ends on it).
  void hold_run(const std::string& pid, const std::string& stage) {
    auto claim = std::make_shared<stages::StageRunClaim>(state.claim_stage_run(pid, stage));
    ASSERT_TRUE(*claim);
    store.set_stage_status(pid, stage, "generating");
    watchers.emplace_back([this, claim, pid, stage] {
      while (!stop_watchers && !state.is_cancelled(pid, stage)) std::this_thread::sleep_for(5ms);
      claim->release();
    });
  }
  // A run that does not end on its flag.
  stages::StageRunClaim stuck_run(const std::string& pid, const std::string& stage) {
    store.set_stage_status(pid, stage, "generating");
    return state.claim_stage_run(pid, stage);
  }

  std::string queue_prompt(const std::string& text = "held") {
    auto [wf, node] = llm_runner.build_llm_workflow(text);
    llm_runner.fit_to_engine(wf);
    return client->queue_prompt(wf).first;
  }
  // A prompt of the project's stage on the engine: queued, and kept with a generating asset of
  // the stage's kind, as a running task's report keeps it.
  std::string stage_prompt(const std::string& pid, const std::string& kind, const std::string& owner) {
    const std::string id = queue_prompt("prompt of " + pid + " " + owner);
    const Json a = add_asset(pid, kind, owner, STATE_GENERATING);
    library.edit_pipeline_asset(pid, jstr(a, "asset_id"), [&](Json& r) {
      r["extra"] = Json{{"prompt_id", id}, {"prompt_task", "t-" + owner}};
      return true;
    });
    return id;
  }
  std::vector<std::string> engine_prompts() {
    std::vector<std::string> out;
    const Json q = client->get_queue_status();
    for (const char* key : {"running_tasks", "pending_tasks"})
      for (const Json& t : q[key]) out.push_back(jstr(t, "prompt_id"));
    return out;
  }
  size_t deletes_of(const std::string& id) {
    size_t n = 0;
    for (const auto& q : bodies("/queue")) n += q.contains("delete") && q["delete"] == Json::array({id});
    return n;
  }

  std::vector<Json> bodies(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : engine->requests_to(path))
      if (r.method == "POST") out.push_back(r.json());
    return out;
  }

  std::atomic<bool> stop_watchers{false};
  std::vector<std::thread> watchers;
};

TEST_F(StopRoutesTest, AStopWaitsForTheHeldQueueThenFreesMemoryInOrder) {
  serve();
  const std::string pid = project();
  add_asset(pid, KIND_STORYBOARD_SEGMENT, "S01", STATE_QUEUED);
  add_asset(pid, KIND_STORYBOARD_VIDEO, "S02", STATE_CONFIRMED, true);
  orchestrator.submit("image", Json{{"_pid", pid}, {"_stage", "video_gen"}});
  hold_run(pid, "video_gen");
  // The queue holds the stage's prompt, which the delete cannot take out until the queue is let go.
  engine->hold_queue(true);
  const std::string ours = stage_prompt(pid, KIND_STORYBOARD_VIDEO, "S01");
  engine->add_http_fault({"POST", "/queue", 500, "", "text/plain", -1});

  auto stop = std::async(std::launch::async, [&] { return web.post_t("/api/project/" + pid + "/stop/video_gen", ""); });
  ASSERT_TRUE(eventually([&] { return store.stage_status(pid, "video_gen") == "stopping"; }));
  ASSERT_TRUE(eventually([&] { return deletes_of(ours) >= 3; }));
  EXPECT_TRUE(bodies("/interrupt").empty()) << "a pending prompt is deleted, not interrupted";
  EXPECT_TRUE(bodies("/free").empty());
  engine->hold_queue(false);
  const auto r = stop.get();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = body_of(r);
  EXPECT_EQ(reply["comfyui_online"], true);
  EXPECT_TRUE(reply["elapsed_ms"].is_number_integer());
  EXPECT_EQ(reply["messages"], (Json{"正在停止...", "已设置取消标志", "已取消 1 个任务（队列+运行中）", "已停止本阶段在 ComfyUI 上的任务", "内存已释放",
                                    "已清理本阶段遗留的 1 个生成任务", "阶段状态已回退为待生成",
                                    "已重置 2 个中断资产"}));
  ASSERT_EQ(bodies("/free").size(), 1u);
  EXPECT_EQ(bodies("/free")[0], (Json{{"unload_models", false}, {"free_memory", true}}));
  EXPECT_EQ(store.stage_status(pid, "video_gen"), "pending");
  EXPECT_TRUE(state.is_cancelled(pid, "video_gen"));
  EXPECT_TRUE(eventually([&] { return !state.stage_run_active(pid, "video_gen"); }));
  for (const auto& q : bodies("/queue")) EXPECT_FALSE(q.contains("clear")) << q;
}

TEST_F(StopRoutesTest, AQueueThatNeverEmptiesOrAProbeThatIsNotJsonSkipsTheMemoryRelease) {
  services->stop_wait_seconds = 0.4;
  serve();
  std::string pid;
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"never empties",
       [&] {
         engine->hold_queue(true);
         stage_prompt(pid, KIND_STORYBOARD_VIDEO, "S01");
         engine->add_http_fault({"POST", "/queue", 500, "", "text/plain", -1});
       }},
      {"not json", [&] { engine->add_http_fault({"GET", "/queue", 200, "<html>", "text/html", -1}); }},
  };
  for (const auto& c : cases) {
    engine->clear_http_faults();
    engine->hold_queue(false);
    ASSERT_TRUE(engine->wait_idle(5s));
    engine->clear_requests();
    pid = project();
    c.arrange();
    hold_run(pid, "video_gen");
    const auto r = web.post_t("/api/project/" + pid + "/stop/video_gen", "");
    ASSERT_EQ(r.status, 200) << c.name << r.body;
    const Json messages = body_of(r)["messages"];
    EXPECT_EQ(messages[3], "ComfyUI 未在超时内停止，已跳过显存释放") << c.name;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "内存已释放"), 0) << c.name;
    EXPECT_TRUE(bodies("/free").empty()) << c.name;
    EXPECT_EQ(store.stage_status(pid, "video_gen"), "pending") << c.name;
  }
  engine->clear_http_faults();
  engine->hold_queue(false);
}

// The stop's wait for the engine goes by the routes' clock: a queue that never empties is given
// up after the clock's fifteen seconds, with a pause of the clock's between two looks, and the
// reply's time is the clock's; none of it waits for real.
TEST_F(StopRoutesTest, TheStopsWaitForTheEngineIsTheClocks) {
  ManualClock clock;
  services = make_services(clock);
  services->stop_wait_seconds = 15;
  services->stop_pause_seconds = 2;
  serve();
  engine->hold_queue(true);
  const std::string pid = project();
  const std::string ours = stage_prompt(pid, KIND_STORYBOARD_VIDEO, "S01");
  engine->add_http_fault({"POST", "/queue", 500, "", "text/plain", -1});
  hold_run(pid, "video_gen");
  const auto began = std::chrono::steady_clock::now();
  const auto r = web.post_t("/api/project/" + pid + "/stop/video_gen", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  const Json reply = body_of(r);
  EXPECT_EQ(reply["messages"][3], "ComfyUI 未在超时内停止，已跳过显存释放");
  // looks at 0, 2, ..., 14 s: eight pauses, then the wait ends at 16 s
  EXPECT_EQ(clock.pauses(), std::vector<double>(8, 2.0));
  EXPECT_EQ(deletes_of(ours), 8u);  // one at each look
  EXPECT_EQ(reply["elapsed_ms"], 16000);
  EXPECT_TRUE(bodies("/free").empty());
  engine->clear_http_faults();
  engine->hold_queue(false);
}

TEST_F(StopRoutesTest, StopRefusesConfirmedAndStoppingAndAFailureLeavesNoStageStopping) {
  serve();
  const std::string pid = project({{"stage_status", {{"outline", "confirmed"}, {"script", "stopping"}}}});
  for (const std::string status : {"confirmed", "stopping"}) {
    const std::string stage = status == "confirmed" ? "outline" : "script";
    const auto r = web.post_t("/api/project/" + pid + "/stop/" + stage, "");
    EXPECT_EQ(r.status, 400);
    // the state by its Chinese label
    EXPECT_EQ(body_of(r)["error"],
              std::string("该阶段当前状态为「") + (status == "confirmed" ? "已确认" : "停止中") + "」，无法停止");
    EXPECT_EQ(store.stage_status(pid, stage), status);
  }

  // A text stage awaiting confirmation: only the status goes back.
  store.set_stage_status(pid, "prompt_overview", "awaiting_confirm");
  auto r = web.post_t("/api/project/" + pid + "/stop/prompt_overview", "");
  EXPECT_EQ(body_of(r)["messages"], Json::array({"阶段状态已回退为待生成"}));
  EXPECT_FALSE(state.is_cancelled(pid, "prompt_overview"));

  resets.failing.insert("force_reset_stage_tasks");
  store.set_stage_status(pid, "scene_gen", "generating");
  r = web.post_t("/api/project/" + pid + "/stop/scene_gen", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"], "模块导入失败：force_reset_stage_tasks 未接入");
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "pending");
}

// Each road to the engine counts as other work for the stop of project A's stage: the engine's
// memory is released only when none is under way; the engine is never interrupted for a stage
// with no prompt of its own running, and its queue is never cleared.
TEST_F(StopRoutesTest, TheMemoryIsReleasedOnlyWhileNoOtherWorkIsUnderWay) {
  bool outside_work = false;  // toolbox runs, direct generations, recognition, model tests
  other_work.fn = [&outside_work](const std::string&) { return outside_work; };
  serve();
  const std::string a = project();
  const std::string b = project();
  struct Road {
    const char* name;
    std::function<std::function<void()>()> begin;  // starts the work, gives its end
    bool frees;
  };
  const std::vector<Road> roads = {
      {"nothing else", [] { return [] {}; }, true},
      {"own task", [&] {
         const auto id = orchestrator.submit("image", Json{{"_pid", a}, {"_stage", "scene_gen"}});
         return std::function<void()>([this, id] { orchestrator.cancel_task(id); });
       }, true},
      {"another project's stage run", [&] {
         auto claim = std::make_shared<stages::StageRunClaim>(state.claim_stage_run(b, "outline"));
         return std::function<void()>([claim] { claim->release(); });
       }, false},
      {"another project's task", [&] {
         const auto id = orchestrator.submit("image", Json{{"_pid", b}, {"_stage", "video_gen"}});
         return std::function<void()>([this, id] { orchestrator.cancel_task(id); });
       }, false},
      {"a task of no project", [&] {
         const auto id = orchestrator.submit("llm_text", Json{{"prompt", "x"}});
         return std::function<void()>([this, id] { orchestrator.cancel_task(id); });
       }, false},
      {"work outside the stages", [&] {
         outside_work = true;
         return std::function<void()>([&outside_work] { outside_work = false; });
       }, false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const auto end = road.begin();
    engine->clear_requests();
    hold_run(a, "outline");
    const auto r = web.post_t("/api/project/" + a + "/stop/outline", "");
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& q : bodies("/queue")) EXPECT_FALSE(q.contains("clear")) << q;
    EXPECT_TRUE(bodies("/interrupt").empty());
    EXPECT_EQ(!bodies("/free").empty(), road.frees);
    end();
    // the stopped run ends on its own thread, after the reply
    ASSERT_TRUE(eventually([&] { return !state.stage_run_active(a, "outline"); }));
  }
}

TEST_F(StopRoutesTest, AnotherProjectsWorkSurvivesStopRollbackRecoverAndRegeneration) {
  stage_run.fn = [](const std::string&, const std::string& stage, const StatusFn&, const ProgressFn&,
                    const std::optional<std::string>&) { return Json{{"ok", true}, {"stage", stage}}; };
  serve();
  const std::string a = project();
  const std::string b = project();
  const auto b_task = orchestrator.submit("image", Json{{"_pid", b}, {"_stage", "video_gen"}});
  auto b_run = stuck_run(b, "outline");
  add_asset(a, KIND_SCENE_IMAGE, "客厅", STATE_FAILED);
  engine->clear_requests();

  hold_run(a, "video_gen");
  auto r = web.post_t("/api/project/" + a + "/stop/video_gen", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json messages = body_of(r)["messages"];
  EXPECT_EQ(messages[3], "已停止本阶段在 ComfyUI 上的任务");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "内存已释放"), 0);

  hold_run(a, "scene_gen");
  r = web.post_t("/api/project/" + a + "/stage/scene_gen/rollback", "");
  ASSERT_EQ(r.status, 200) << r.body;

  hold_run(a, "character_gen");
  r = web.post_t("/api/project/" + a + "/stage/character_gen/recover", "");
  ASSERT_EQ(r.status, 200) << r.body;

  hold_run(a, "video_gen");
  const auto events = stream("/api/project/" + a + "/stage/video_gen/regen_unconfirmed");
  const auto types = types_of(events);
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(std::count(types.begin(), types.end(), "result"), 1);

  EXPECT_TRUE(bodies("/interrupt").empty());
  for (const auto& q : bodies("/queue")) EXPECT_FALSE(q.contains("clear")) << q;
  EXPECT_TRUE(bodies("/free").empty());
  EXPECT_EQ(orchestrator.get_task(b_task)->status(), "queued");
  EXPECT_TRUE(state.stage_run_active(b, "outline"));
  EXPECT_EQ(store.stage_status(b, "outline"), "generating");
}

// Another program's prompt on the same engine and this project's batch of another stage: the
// stop of a stage interrupts the engine only while the stage's own prompt is the one running,
// deletes only the stage's own prompts from the queue, and clears nothing; the others stay
// queued and are made.
TEST_F(StopRoutesTest, AStopTouchesOnlyTheStagesOwnPrompts) {
  fake::NodeScript slow;
  slow.progress_steps = 10;
  slow.delay = 2500ms;
  engine->set_node_script("llama_cpp_instruct_adv", slow);
  serve();
  const std::string a = project();
  engine->hold_queue(true);
  const std::string ours_running = stage_prompt(a, KIND_STORYBOARD_VIDEO, "S01");
  const std::string other_program = queue_prompt("another program's sheet");
  const std::string batch = stage_prompt(a, KIND_SCENE_IMAGE, "客厅");
  const std::string ours_pending = stage_prompt(a, KIND_STORYBOARD_VIDEO, "S02");
  engine->hold_queue(false);
  ASSERT_TRUE(eventually([&] {
    const Json q = client->get_queue_status();
    return !q["running_tasks"].empty() && jstr(q["running_tasks"][0], "prompt_id") == ours_running;
  }));
  hold_run(a, "video_gen");
  engine->clear_requests();

  const auto r = web.post_t("/api/project/" + a + "/stop/video_gen", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["messages"][3], "已停止本阶段在 ComfyUI 上的任务");
  const std::vector<Json> interrupts = bodies("/interrupt");
  ASSERT_FALSE(interrupts.empty());
  for (const Json& b : interrupts) EXPECT_EQ(b, (Json{{"prompt_id", ours_running}})) << "never a global interrupt";
  EXPECT_GE(deletes_of(ours_pending), 1u);
  for (const auto& q : bodies("/queue")) {
    EXPECT_FALSE(q.contains("clear")) << q;
    EXPECT_TRUE(q["delete"] == Json::array({ours_running}) || q["delete"] == Json::array({ours_pending})) << q;
  }
  const std::vector<std::string> left = engine_prompts();
  EXPECT_EQ(std::count(left.begin(), left.end(), other_program), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), batch), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), ours_pending), 0);
  EXPECT_TRUE(bodies("/free").empty()) << "the engine still works for others";

  ASSERT_TRUE(engine->wait_idle(20s));
  EXPECT_EQ(client->check_history_status(other_program), std::make_pair(true, std::optional<std::string>()));
  EXPECT_EQ(client->check_history_status(batch), std::make_pair(true, std::optional<std::string>()));
  EXPECT_TRUE(client->check_history_status(ours_running).second.has_value()) << "interrupted";
  EXPECT_TRUE(client->get_history(ours_pending).empty()) << "deleted before it ran";
}

TEST_F(StopRoutesTest, RollbackAndRecoverMoveTheStatusAndResetTheAssets) {
  serve();
  const std::string pid = project({{"current_stage", "done"}, {"stage_status", {{"video_gen", "confirmed"}}}});
  add_asset(pid, KIND_STORYBOARD_VIDEO, "S01", STATE_FAILED);
  add_asset(pid, KIND_STORYBOARD_SEGMENT, "S01", STATE_GENERATING);
  auto r = web.post_t("/api/project/" + pid + "/stage/video_gen/rollback", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), sorted(Json{{"ok", true}, {"new_status", "awaiting_confirm"}, {"reset_count", 2}}));
  EXPECT_EQ(store.get_meta(pid)["current_stage"], "video_gen");
  EXPECT_EQ(store.stage_status(pid, "video_gen"), "awaiting_confirm");

  store.set_stage_status(pid, "outline", "confirmed");
  store.update_meta(pid, [](Json& m) { m["current_stage"] = "script"; });
  r = web.post_t("/api/project/" + pid + "/stage/outline/rollback", "");
  EXPECT_EQ(body_of(r)["reset_count"], 0);
  EXPECT_EQ(store.get_meta(pid)["current_stage"], "script");
  r = web.post_t("/api/project/" + pid + "/stage/script/rollback", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "阶段当前状态为「待生成」，无法回退");

  // Recover of a failed scene stage: its failed assets only.
  store.set_stage_status(pid, "scene_gen", "failed");
  const Json f1 = add_asset(pid, KIND_SCENE_IMAGE, "客厅", STATE_FAILED);
  const Json f2 = add_asset(pid, KIND_SCENE_IMAGE, "街道", STATE_FAILED);
  const Json ok = add_asset(pid, KIND_SCENE_IMAGE, "屋顶", STATE_CONFIRMED);
  library.set_asset_state(pid, f1["asset_id"], STATE_FAILED, Json{{"error", "boom"}});
  state.log_stage_status(pid, "scene_gen", "old line");
  state.request_cancel(pid, "scene_gen");
  r = web.post_t("/api/project/" + pid + "/stage/scene_gen/recover", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), sorted(Json{{"ok", true}, {"message", "阶段已恢复为待生成状态"}}));
  EXPECT_EQ(state_of(pid, f1["asset_id"]), STATE_PROMPT_READY);
  EXPECT_TRUE(library.get_asset(pid, f1["asset_id"])->at("error").is_null());
  EXPECT_EQ(state_of(pid, f2["asset_id"]), STATE_PROMPT_READY);
  EXPECT_EQ(state_of(pid, ok["asset_id"]), STATE_CONFIRMED);
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "pending");
  EXPECT_FALSE(state.is_cancelled(pid, "scene_gen"));
  EXPECT_TRUE(state.get_stage_logs(pid, "scene_gen").empty());

  store.set_stage_status(pid, "scene_gen", "awaiting_confirm");
  r = web.post_t("/api/project/" + pid + "/stage/scene_gen/recover", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "该阶段当前状态为「待确认」，无需恢复");
}

// The retired storyboard-image stage is confirmed with the scene images and has nothing of its
// own to roll back: refused whatever its status, and nothing changes.
TEST_F(StopRoutesTest, TheRetiredStoryboardImageStageIsNotRolledBack) {
  serve();
  const std::string pid = project();
  for (const char* status : {"confirmed", "awaiting_confirm", "generating"}) {
    SCOPED_TRACE(status);
    store.set_stage_status(pid, "storyboard_gen", status);
    store.update_meta(pid, [](Json& m) { m["current_stage"] = "done"; });
    const auto r = web.post_t("/api/project/" + pid + "/stage/storyboard_gen/rollback", "");
    EXPECT_EQ(r.status, 400) << r.body;
    const Json body = body_of(r);
    EXPECT_EQ(body["ok"], false);
    const std::string error = jstr(body, "error");
    EXPECT_NE(error.find("分镜图阶段已停用"), std::string::npos) << error;
    EXPECT_EQ(error.find("storyboard_gen"), std::string::npos) << error;
    EXPECT_EQ(store.stage_status(pid, "storyboard_gen"), status);
    EXPECT_EQ(store.get_meta(pid)["current_stage"], "done");
    EXPECT_FALSE(state.is_cancelled(pid, "storyboard_gen"));
  }
  EXPECT_TRUE(recorded().empty());
}

// A run that was stopped but has not ended within the wait: the refusal says it was stopped
// (never "please wait" for a run the request itself stopped), and nothing is reset.
TEST_F(StopRoutesTest, ARunThatDoesNotEndRefusesRollbackAndRegenerationUntouched) {
  services->stop_wait_seconds = 0.2;
  serve();
  const std::string pid = project();
  const Json failed = add_asset(pid, KIND_CHARACTER_IMAGE, "李雷", STATE_FAILED);
  auto run = stuck_run(pid, "character_gen");
  for (const std::string path :
       {"/stage/character_gen/rollback", "/stage/character_gen/recover", "/stage/character_gen/regen_all"}) {
    const auto r = path.find("regen") == std::string::npos ? web.post_t("/api/project/" + pid + path, "")
                                                           : web.get_t("/api/project/" + pid + path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(body_of(r)["error"], "已停止，请稍后重试") << path;
  }
  EXPECT_EQ(store.stage_status(pid, "character_gen"), "generating");
  EXPECT_EQ(state_of(pid, failed["asset_id"]), STATE_FAILED);
  for (const auto& c : recorded()) EXPECT_EQ(c.rfind("force_reset", 0), std::string::npos) << c;
}

// Regeneration and rollback of a stage while a later stage of the project runs, its tasks are
// queued or running (named by the payload's stage, or by its asset's kind), or the automatic
// road runs, would reset or undo work under way: refused with the run route's text, nothing
// cancelled or reset. An earlier stage's work, an ended task or another project's is no reason.
TEST_F(StopRoutesTest, RegenerationAndRollbackAreRefusedWhileLaterWorkRuns) {
  bool auto_road = false;
  resets.auto_road = [&auto_road](const std::string&) { return auto_road; };
  stage_run.fn = [](const std::string&, const std::string& stage, const StatusFn&, const ProgressFn&,
                    const std::optional<std::string>&) { return Json{{"ok", true}, {"stage", stage}}; };
  serve();
  const std::string pid = project();
  const std::string other = project();
  const Json sheet = add_asset(pid, KIND_CHARACTER_IMAGE, "李雷", STATE_FAILED);
  const std::string clip = add_asset(pid, KIND_STORYBOARD_VIDEO, "S01", STATE_PROMPT_READY)["asset_id"];
  const std::string scene = add_asset(pid, KIND_SCENE_IMAGE, "客厅", STATE_CONFIRMED)["asset_id"];
  struct Case {
    const char* name;
    std::string run_pid, run_stage;  // a run held meanwhile ("" none)
    bool auto_road;
    const char* path;
    int status;
    Json task = nullptr;  // the payload of a task queued meanwhile
    bool task_ended = false;
  };
  const std::vector<Case> cases = {
      {"later stage runs, regen_all", pid, "video_gen", false, "character_gen/regen_all", 409},
      {"later stage runs, regen_unconfirmed", pid, "scene_gen", false, "character_gen/regen_unconfirmed", 409},
      {"later stage runs, rollback", pid, "video_gen", false, "character_gen/rollback", 409},
      {"automatic road, regen", "", "", true, "scene_gen/regen_unconfirmed", 409},
      {"automatic road, rollback", "", "", true, "scene_gen/rollback", 409},
      {"another project's later stage", other, "video_gen", false, "character_gen/regen_unconfirmed", 200},
      {"earlier stage runs", pid, "outline", false, "character_gen/rollback", 200},
      {"a later stage's task, regen_all", "", "", false, "character_gen/regen_all", 409,
       Json{{"_pid", pid}, {"_stage", "video_gen"}, {"_asset_id", clip}}},
      {"a later stage's task, rollback", "", "", false, "character_gen/rollback", 409,
       Json{{"_pid", pid}, {"_stage", "video_gen"}, {"_asset_id", clip}}},
      {"a task of a later kind without a stage", "", "", false, "character_gen/regen_unconfirmed", 409,
       Json{{"_pid", pid}, {"_asset_id", clip}}},
      {"a later stage's ended task", "", "", false, "character_gen/rollback", 200,
       Json{{"_pid", pid}, {"_stage", "video_gen"}, {"_asset_id", clip}}, true},
      {"another project's later task", "", "", false, "character_gen/regen_unconfirmed", 200,
       Json{{"_pid", other}, {"_stage", "video_gen"}}},
      {"an earlier stage's task", "", "", false, "video_gen/rollback", 200,
       Json{{"_pid", pid}, {"_asset_id", scene}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.set_stage_status(pid, "character_gen", "confirmed");
    store.set_stage_status(pid, "scene_gen", "confirmed");
    store.set_stage_status(pid, "video_gen", "confirmed");
    library.set_asset_state(pid, sheet["asset_id"], STATE_FAILED);
    stages::StageRunClaim held;
    if (!c.run_pid.empty()) held = state.claim_stage_run(c.run_pid, c.run_stage);
    auto_road = c.auto_road;
    orchestrator.remove_tasks([](const Task&) { return true; });
    TaskPtr task;
    if (!c.task.is_null()) {
      task = orchestrator.create_task("storyboard_video", c.task);
      if (c.task_ended) orchestrator.cancel_task(task->task_id());
    }
    const std::string path = "/api/project/" + pid + "/stage/" + c.path;
    const bool is_stream = path.find("regen") != std::string::npos;
    {
      std::lock_guard<std::mutex> l(mu);
      calls.clear();
    }
    if (c.status == 409) {
      const auto r = is_stream ? web.get_t(path) : web.post_t(path, "");
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(body_of(r), (Json{{"error", "该阶段正在生成中，请等待完成或刷新页面查看进度"}, {"ok", false}}));
      EXPECT_TRUE(recorded().empty());
      EXPECT_EQ(state_of(pid, sheet["asset_id"]), STATE_FAILED);
      EXPECT_FALSE(state.is_cancelled(c.run_pid.empty() ? pid : c.run_pid, c.run_stage));
      if (task) {
        EXPECT_EQ(task->status(), "queued");
      }
    } else if (is_stream) {
      EXPECT_EQ(types_of(stream(path)).back(), "done");
    } else {
      EXPECT_EQ(web.post_t(path, "").status, 200);
    }
  }
}

TEST_F(StopRoutesTest, RegenerationEndsTheOldRunAndLeavesOneRun) {
  std::atomic<int> running{0}, most{0}, runs{0};
  std::string watched, seen;  // an asset's state as the run saw it
  driver = [&](const std::string& pid, const std::string& stage, const StatusFn&, const ProgressFn&,
               const std::optional<std::string>& instruction) {
    if (!watched.empty()) seen = state_of(pid, watched);
    const int now = ++running;
    most = std::max(most.load(), now);
    const int n = ++runs;
    store.set_stage_status(pid, stage, "generating");
    if (n == 1)
      while (!state.is_cancelled(pid, stage)) std::this_thread::sleep_for(5ms);
    --running;
    if (n == 1) return Json{{"ok", false}, {"stopped", true}, {"stage", stage}};
    store.set_stage_status(pid, stage, "awaiting_confirm");
    return Json{{"ok", true}, {"stage", stage}, {"instruction", instruction ? *instruction : "<none>"}};
  };
  serve();
  // a project whose character_gen may run (its prerequisite confirmed); in continuation mode the
  // first run keeps the assets, so the counts below are the regenerations' own
  const std::string pid = project({{"stage_status", {{"prompt_overview", "confirmed"}}}, {"continuation", true}});
  const Json confirmed = add_asset(pid, KIND_CHARACTER_IMAGE, "李雷", STATE_CONFIRMED, true);
  const Json failed = add_asset(pid, KIND_CHARACTER_IMAGE, "韩梅梅", STATE_FAILED);

  auto first = std::async(std::launch::async, [&] { return stream("/api/project/" + pid + "/run/character_gen"); });
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  const auto second = stream("/api/project/" + pid + "/stage/character_gen/regen_unconfirmed?instruction=亮");
  const auto old = first.get();
  EXPECT_EQ(types_of(old).back(), "done");
  EXPECT_EQ(messages_of(old, "stopped"), std::vector<std::string>{"生成已停止"});
  EXPECT_EQ(most, 1);
  EXPECT_EQ(runs, 2);
  const auto msgs = messages_of(second, "status");
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "🔍 检查 ComfyUI 是否在线...");
  EXPECT_EQ(msgs[1], "🔄 重新生成 1 个未确认资产...");
  const auto result = *std::find_if(second.begin(), second.end(), [](const Json& e) { return e["type"] == "result"; });
  EXPECT_EQ(result["data"]["instruction"], "亮");
  EXPECT_EQ(state_of(pid, confirmed["asset_id"]), STATE_CONFIRMED);
  EXPECT_EQ(state_of(pid, failed["asset_id"]), STATE_PROMPT_READY);
  EXPECT_FALSE(state.stage_run_active(pid, "character_gen"));

  // regen_all: every asset of the kind goes to the run, and the count in its own words; a run
  // that brought no new image leaves the old one with its confirmation.
  watched = confirmed["asset_id"];
  const auto all = stream("/api/project/" + pid + "/stage/character_gen/regen_all");
  EXPECT_EQ(messages_of(all, "status")[1], "🔄 全部重做 1 个资产...");
  EXPECT_EQ(seen, STATE_PROMPT_READY);
  EXPECT_EQ(state_of(pid, confirmed["asset_id"]), STATE_CONFIRMED);
  EXPECT_TRUE(sfs::exists(confirmed["media_path"].get<std::string>()));

  const auto bad = web.get_t("/api/project/" + pid + "/stage/outline/regen_all");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad)["error"], "未知生成阶段: outline");
}

TEST_F(StopRoutesTest, AFailedRegenerationPutsTheStageBackAndEndsWithDone) {
  stage_run.fn = [](const std::string&, const std::string&, const StatusFn&, const ProgressFn&,
                    const std::optional<std::string>&) -> Json { throw ValueError("坏了"); };
  serve();
  const std::string pid = project();
  const auto events = stream("/api/project/" + pid + "/stage/scene_gen/regen_all");
  EXPECT_EQ(messages_of(events, "error"), std::vector<std::string>{"❌ 参数值无效：坏了。建议点击「开始生成」继续生成未完成的部分（已完成的保留）。"});
  EXPECT_EQ(types_of(events).back(), "done");
  const auto events2 = stream("/api/project/" + pid + "/stage/scene_gen/regen_unconfirmed");
  EXPECT_EQ(messages_of(events2, "error"),
            std::vector<std::string>{"❌ 重新生成失败：参数值无效（坏了）。建议点击「开始生成」继续生成未完成的部分（已完成的保留）。"});
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "pending");
}

}  // namespace
}  // namespace orvane::production::routes_test
