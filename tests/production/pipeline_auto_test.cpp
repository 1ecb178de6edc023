// Stage confirmation, the automatic-production threads and the recovery of interrupted runs,
// with the stage runner's operations recorded by the test and the test's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "base/pyfmt.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

// Checks what follows a confirmed stage: its assets are derived, the next stage is planned on a
// thread, the chain runs until a stage stays open, and interrupted projects are picked up again.
// The services are replaced by functions that append a line to calls, so a test can compare the
// exact order of operations; they are set before make_pipeline. The threads are real: hold stops a
// run inside run_stage until release(), and wait_auto_threads comes before checks of what a run
// did. The recovery tests build a project's statuses first and then compare the returned records
// with the store.
class PipelineAuto : public PipelineFixture {
 protected:
  PipelineAuto() {
    // Throws for the stage named in derive_error, gives an empty array for a stage with no entry
    // in derived, and otherwise returns the prepared items marked with the project id it was
    // called with.
    services.derive_assets_from_stage = [this](const std::string& pid, const std::string& stage) -> Json {
      record("derive " + stage);
      if (derive_error == stage) throw ValueError("坏数据");
      if (!derived.contains(stage)) return Json::array();
      Json items = derived[stage];
      for (Json& i : items) i["pid_seen"] = pid;
      return items;
    };
    services.run_stage = [this](const std::string& pid, const std::string& stage, const StatusFn&,
                                const ProgressFn&) -> Json {
      // Recorded before the gate takes mu: record() locks the same non-recursive mutex, so calling
      // it under the lock would hang. A held run therefore already shows in calls.
      record("run " + stage);
      {
        std::unique_lock<std::mutex> l(mu);
        // The wait gives up mu while it sleeps, so recorded() and release() can still take it.
        // Testing the condition covers a release that came before the wait and a wake-up without
        // cause.
        gate_cv.wait(l, [this] { return !hold; });
      }
      if (run_error) throw RuntimeError("运行失败");
      // Confirming in the store also moves current_stage on, which is how the chain finds its next
      // stage. With advance false the stage stays where it was and the chain ends.
      if (advance) store.set_stage_status(pid, stage, "confirmed");
      return Json{{"ok", true}};
    };
    // A stage without an entry gives a null value, which the recovery takes as no draft.
    services.load_draft = [this](const std::string&, const std::string& stage) {
      record("load_draft " + stage);
      return drafts.contains(stage) ? drafts[stage] : Json();
    };
    // Only records the call. The stage's status stays awaiting_confirm, which is why the recovery
    // tests still expect that status after an automatic confirmation.
    services.confirm_stage = [this](const std::string&, const std::string& stage) { record("confirm " + stage); };
    services.engine_running = [this] { return engine_up.load(); };
  }

  // The threads use this object's members: they end before the members go.
  ~PipelineAuto() override {
    // Opens the gate before waiting, since a thread still held in run_stage could not end and the
    // wait would run to its limit.
    release();
    if (pl) pl->road.wait_auto_threads(120);
    // pl belongs to the base class and would outlive mu, gate_cv and calls, which the service
    // functions use. It is dropped here while they still exist.
    pl.reset();
  }

  void record(const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(line);
  }
  // Returns a copy made under the lock, so a test can compare it while a thread may still be
  // adding lines.
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  void release() {
    {
      // hold changes under mu so that a thread between testing it and falling asleep cannot miss
      // the notice that follows.
      std::lock_guard<std::mutex> l(mu);
      hold = false;
    }
    gate_cv.notify_all();
  }
  // Merges fields into the project's meta: a null value erases its key and other values replace
  // what was there. A production_mode of null thus means a project with no mode stored.
  void meta(const Json& fields) {
    store.update_meta(kPid, [&](Json& m) {
      for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it.value().is_null()) m.erase(it.key());
        else m[it.key()] = it.value();
      }
    });
  }
  // Builds a record without storing it, because registering derived items is the pipeline's job in
  // these tests.
  Json item(const std::string& kind, const std::string& owner) {
    Json a = make_asset(kind, owner, "p " + owner, "test", owner);
    a["asset_id"] = asset_id_for(kind, owner);
    return a;
  }

  // Guards hold and calls, which the auto threads share with the test. The plain flags and the
  // prepared tables are changed while no auto thread runs.
  std::mutex mu;
  std::condition_variable gate_cv;
  bool hold = false;
  bool run_error = false;
  bool advance = false;
  std::atomic<bool> engine_up{true};
  std::vector<std::string> calls;
  Json derived = Json::object();
  Json drafts = Json::object();
  std::string derive_error;
};

TEST_F(PipelineAuto, PromptOverviewDerivesItsThreeSubStages) {
  struct Case {
    const char* name;
    Json derived;
    std::string error;
    size_t registered;
  };
  // The first case registers 1 character and 1 clip, so 2. In the third, characters throws and the
  // clip is still registered, so 1: a failing sub-stage does not cost the others their assets.
  const std::vector<Case> cases = {
      {"storyboard empty",
       Json{{"characters", {item(KIND_CHARACTER_IMAGE, "阿明")}}, {"video_prompts", {item(KIND_STORYBOARD_VIDEO, "S1-1")}}},
       "",
       2},
      {"all empty", Json::object(), "", 0},
      {"characters fail", Json{{"video_prompts", {item(KIND_STORYBOARD_VIDEO, "S1-1")}}}, "characters", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records outlast the pipeline object, so the index is emptied for each case. Otherwise the 2
    // assets of the first case would be counted in the second.
    library.index().save(kPid, Json{{"assets", Json::array()}, {"pipeline_assets", Json::array()}});
    derived = c.derived;
    derive_error = c.error;
    make_pipeline(false);
    logs.clear();
    std::atomic<int> changes{0};
    pl->changes.on_change(kPid, [&] { ++changes; });
    const Json items = pl->road.on_stage_confirmed(kPid, "prompt_overview");
    EXPECT_EQ(items.size(), c.registered);
    EXPECT_EQ(library.list_pipeline_assets(kPid).size(), c.registered);
    // No case prepares storyboard items, so this line is expected in each of them.
    EXPECT_TRUE(logs.has("[pipeline] on_stage_confirmed: storyboard 派生 0 个资产（数据可能为空）"));
    // Listeners are told once per registration and not once per asset: 2 assets give 1 notice, and
    // no assets give none.
    EXPECT_EQ(changes.load(), c.registered > 0 ? 1 : 0);
    EXPECT_EQ(logs.has("[pipeline] on_stage_confirmed: 共注册 " + std::to_string(c.registered) + " 个资产"),
              c.registered > 0);
    if (!c.error.empty()) {
      EXPECT_TRUE(logs.has("[pipeline] on_stage_confirmed: characters 派生失败: 坏数据"));
    }
    pl.reset();
  }
}

TEST_F(PipelineAuto, ModeDecidesWhetherTheNextStageIsPlanned) {
  hold = true;
  struct Case {
    Json mode;
    bool planned;
  };
  for (const Case& c : {Case{"step", false}, Case{nullptr, false}, Case{"auto", true}}) {
    SCOPED_TRACE(py::str(c.mode));
    // The stage to plan is read from current_stage, so the store must already stand at scene_gen
    // when character_gen is reported as confirmed.
    meta(Json{{"production_mode", c.mode}, {"current_stage", "scene_gen"}});
    make_pipeline(false);
    logs.clear();
    pl->road.on_stage_confirmed(kPid, "character_gen");
    EXPECT_EQ(logs.has("[pipeline] auto run 计划运行 P1 → scene_gen"), c.planned);
    // A planned thread is held at the gate until here, and releasing it lets the wait below
    // succeed. In the two cases that plan nothing there is no thread to wait for.
    release();
    ASSERT_TRUE(pl->road.wait_auto_threads(30));
    EXPECT_FALSE(pl->road.is_auto_running(kPid));
    pl.reset();
    // Closes the gate again for the next case. This is done after the threads have ended, so
    // nobody reads hold at the same time.
    hold = true;
  }
}

TEST_F(PipelineAuto, FinalDeliveryClearsContinuationAndPlansNothing) {
  for (const bool continuation : {true, false}) {
    // Even in auto mode nothing may be planned here, because current_stage is done.
    meta(Json{{"production_mode", "auto"}, {"continuation", continuation}, {"current_stage", "done"}});
    make_pipeline(false);
    logs.clear();
    pl->road.on_stage_confirmed(kPid, "final_delivery");
    EXPECT_EQ(store.get_meta(kPid)["continuation"], false);
    // The flag ends as false in both cases, but the log line appears only when there was a flag to
    // clear.
    EXPECT_EQ(logs.has("[pipeline] 续传流程完成：已清除 continuation 标记"), continuation);
    EXPECT_FALSE(logs.has("auto run"));
    pl.reset();
  }
}

TEST_F(PipelineAuto, TwoPlanningCallsStartOneThread) {
  // The first thread must still be running when the second call comes. If it had already finished,
  // the second call could start another one and script would be run twice.
  hold = true;
  meta(Json{{"production_mode", "auto"}, {"current_stage", "script"}});
  make_pipeline(false);
  pl->road.auto_run_next_stage(kPid);
  pl->road.auto_run_next_stage(kPid);
  EXPECT_TRUE(logs.has("[pipeline] auto run 跳过 P1（已有auto线程运行中）"));
  EXPECT_TRUE(pl->road.is_auto_running(kPid));
  release();
  ASSERT_TRUE(pl->road.wait_auto_threads(30));
  const auto c = recorded();
  EXPECT_EQ(std::count(c.begin(), c.end(), "run script"), 1);
  EXPECT_FALSE(pl->road.is_auto_running(kPid));
  // advance is false, so the run leaves current_stage at script. The chain sees no progress and
  // stops instead of running the same stage again.
  EXPECT_TRUE(logs.has("[pipeline] auto run script 结束，无后续阶段需推进 (current=script)"));
}

TEST_F(PipelineAuto, DoneStartsNoThread) {
  meta(Json{{"current_stage", "done"}});
  make_pipeline(false);
  pl->road.auto_run_next_stage(kPid);
  EXPECT_FALSE(pl->road.is_auto_running(kPid));
  EXPECT_FALSE(logs.has("计划运行"));
}

TEST_F(PipelineAuto, WaitForTheOrchestrator) {
  struct Case {
    const char* stage;
    bool busy;
    std::string line;
  };
  // The wait gives up after 30.0 seconds and 15 polls, 2 seconds apart, and the stage is then run
  // anyway. An idle orchestrator ends the wait at 0 polls, and final_delivery does not wait even
  // when the orchestrator is busy.
  const std::vector<Case> cases = {
      {"character_gen", true,
       "[pipeline] ★auto_run 等待超时 pid=P1 stage=character_gen 等待时长=30.0秒 轮询次数=15 orchestrator仍忙,继续执行(与手动点击一致)"},
      {"character_gen", false, "[pipeline] ★auto_run 等待完成 pid=P1 stage=character_gen 等待时长=0.0秒 轮询次数=0 orchestrator已空闲"},
      {"final_delivery", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + (c.busy ? " busy" : " idle"));
    // A new orchestrator for each case, so the task left queued by a busy case does not make the
    // idle one busy.
    orch = std::make_unique<Orchestrator>(llm.fn(), task_engine.ports());
    // The task names another project, since the wait looks at whether the orchestrator is busy at
    // all and not at whose task it holds.
    if (c.busy) orch->enqueue_task(orch->create_task("scene_image", Json{{"_pid", "other"}}));
    meta(Json{{"production_mode", "auto"}, {"current_stage", c.stage}});
    make_pipeline(false);  // the worker never runs: a queued task keeps it busy
    logs.clear();
    pl->road.auto_run_next_stage(kPid);
    ASSERT_TRUE(pl->road.wait_auto_threads(30));
    if (c.line.empty()) {
      EXPECT_FALSE(logs.has("★auto_run 等待"));
    } else {
      EXPECT_TRUE(logs.has(c.line));
    }
    // Expected in all three cases: a timeout delays the stage but does not cancel it.
    EXPECT_TRUE(logs.has(std::string("[pipeline] auto run 开始执行 P1 → ") + c.stage));
    pl.reset();
  }
}

TEST_F(PipelineAuto, ChainRunsOnUntilAStageStaysOpen) {
  advance = true;
  meta(Json{{"production_mode", "auto"}, {"current_stage", "outline"}, {"stage_status", Json::object()}});
  // base holds a copy of the fixture's function taken before the assignment, so the wrapper calls
  // that one and not itself.
  services.run_stage = [this, base = services.run_stage](const std::string& pid, const std::string& stage,
                                                          const StatusFn& s, const ProgressFn& p) {
    if (stage == "prompt_overview") {
      record("run " + stage);
      // Nothing is confirmed here, so current_stage stays at prompt_overview and the chain has no
      // further stage to go to.
      return Json{{"ok", false}};  // left awaiting confirmation
    }
    return base(pid, stage, s, p);
  };
  make_pipeline(false);
  pl->road.auto_run_next_stage(kPid);
  // The chain's last line is awaited before the threads are, so the checks below look at the
  // finished chain and not at a moment between two stages.
  ASSERT_TRUE(eventually([&] { return logs.has("结束，无后续阶段需推进 (current=prompt_overview)"); }));
  ASSERT_TRUE(pl->road.wait_auto_threads(30));
  // outline and script are confirmed by the fixture's function and lead on. prompt_overview is run
  // once and left open.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"run outline", "run script", "run prompt_overview"}));
  EXPECT_TRUE(logs.has("[pipeline] auto run 检测到阶段已推进 outline→script，继续运行下一阶段"));
}

TEST_F(PipelineAuto, FailedRunOrStepModeEndsTheChain) {
  run_error = true;
  meta(Json{{"production_mode", "auto"}, {"current_stage", "script"}});
  make_pipeline(false);
  pl->road.auto_run_next_stage(kPid);
  ASSERT_TRUE(pl->road.wait_auto_threads(30));
  EXPECT_TRUE(logs.has("[pipeline] auto run script failed: 运行失败"));
  // An exception in the run is logged and the thread still ends in the ordinary way, with
  // current_stage unmoved and the project no longer marked as running.
  EXPECT_TRUE(logs.has("[pipeline] auto run script 结束，无后续阶段需推进 (current=script)"));
  EXPECT_FALSE(pl->road.is_auto_running(kPid));

  // Switched to step mode while the stage runs: the stage finishes, the chain stops.
  run_error = false;
  advance = true;
  // The status is confirmed before the mode changes, so current_stage has already moved to
  // prompt_overview. The chain must read the mode again after the run, or it would go on to that
  // stage.
  services.run_stage = [this](const std::string& pid, const std::string& stage, const StatusFn&, const ProgressFn&) {
    store.set_stage_status(pid, stage, "confirmed");
    meta(Json{{"production_mode", "step"}});
    return Json{{"ok", true}};
  };
  pl.reset();
  make_pipeline(false);
  logs.clear();
  pl->road.auto_run_next_stage(kPid);
  ASSERT_TRUE(pl->road.wait_auto_threads(30));
  EXPECT_TRUE(logs.has("[pipeline] auto run script 结束，无后续阶段需推进 (current=prompt_overview)"));
}

TEST_F(PipelineAuto, AStageRunningFromThePageIsNotRunTwice) {
  meta(Json{{"production_mode", "auto"}, {"current_stage", "script"}});
  make_pipeline(false);
  // The claim stays in scope until the checks are done. The auto thread finds the stage claimed,
  // logs the skip and never reaches run_stage.
  stages::StageRunClaim claim = stage_state.claim_stage_run(kPid, "script");
  pl->road.auto_run_next_stage(kPid);
  ASSERT_TRUE(pl->road.wait_auto_threads(30));
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(logs.has("[pipeline] auto run 跳过 P1 → script（该阶段正在运行）"));
}

// --- recovery ---------------------------------------------------------------------------

class PipelineRecovery : public PipelineAuto {
 protected:
  // Replaces stage_status as a whole while the project's other meta fields stay, so cases that
  // share a project do not inherit each other's statuses.
  void project(const std::string& current, const Json& statuses, const Json& mode = "auto") {
    meta(Json{{"production_mode", mode}, {"current_stage", current}, {"stage_status", statuses}});
  }
  // Builds a new pipeline for each call, because a recovery is done once per pipeline object. It
  // waits for the threads before returning, so calls is complete when a test reads it.
  std::vector<std::tuple<std::string, std::string, std::string>> recover() {
    make_pipeline(false);
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const RecoveryRecord& r : pl->road.recover_auto_pipeline()) out.emplace_back(r.pid, r.stage, r.action);
    EXPECT_TRUE(pl->road.wait_auto_threads(30));
    return out;
  }
  using Records = std::vector<std::tuple<std::string, std::string, std::string>>;
  // Confirms the stages that come before the given one in STAGE_ORDER and gives that one the
  // status. Later stages get no entry, and a missing entry is read as pending.
  Json all_before(const std::string& stage, const std::string& status) {
    Json s = Json::object();
    for (const auto& st : STAGE_ORDER) {
      if (st == stage) break;
      s[st] = "confirmed";
    }
    s[stage] = status;
    return s;
  }
};

TEST_F(PipelineRecovery, StatusesAndModes) {
  struct Case {
    const char* name;
    std::string current;
    Json statuses;
    Json mode;
    Json drafts;
    Records records;
    std::string current_after;
    std::string status_after;
    std::vector<std::string> calls;
  };
  // A stage found generating was cut off, so it is set to pending and run again. A waiting text
  // draft is confirmed, and a waiting stage without a draft is run again. The status after a run
  // is still pending because the test's run_stage confirms nothing here.
  const std::vector<Case> cases = {
      {"step mode untouched", "script", Json{{"script", "generating"}}, "step", Json::object(), {}, "script", "generating", {}},
      {"no mode counts as step", "script", Json{{"script", "pending"}}, nullptr, Json::object(), {}, "script",
       "pending", {}},
      {"done", "done", Json{{"script", "confirmed"}}, "auto", Json::object(), {}, "done", "confirmed", {}},
      {"text stage generating", "script", Json{{"script", "generating"}}, "auto", Json::object(),
       {{kPid, "script", "resumed"}}, "script", "pending", {"run script"}},
      {"text draft waiting", "script", Json{{"script", "awaiting_confirm"}}, "auto", Json{{"script", {{"x", 1}}}},
       {{kPid, "script", "auto_confirmed"}}, "script", "awaiting_confirm", {"load_draft script", "confirm script"}},
      {"no draft", "script", Json{{"script", "awaiting_confirm"}}, "auto", Json::object(),
       {{kPid, "script", "resumed"}}, "script", "pending", {"load_draft script", "run script"}},
      {"unknown stage", "mystery", Json::object(), "auto", Json::object(), {}, "mystery", "pending", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    drafts = c.drafts;
    project(c.current, c.statuses, c.mode);
    logs.clear();
    EXPECT_EQ(recover(), c.records);
    const Json m = store.get_meta(kPid);
    EXPECT_EQ(m["current_stage"], c.current_after);
    // done is not a stage and has no status of its own, so script's status is checked for that
    // case.
    EXPECT_EQ(store.stage_status(kPid, c.current_after == "done" ? "script" : c.current_after), c.status_after);
    EXPECT_EQ(recorded(), c.calls);
    pl.reset();
  }
}

TEST_F(PipelineRecovery, ConfirmedCurrentStageMovesToTheFirstOpenOne) {
  // Everything is confirmed except scene_gen, though current_stage says video_gen. The recovery
  // must go back to the first open stage in order and not on from the current one.
  Json s = all_before("video_gen", "confirmed");
  s["final_delivery"] = "confirmed";
  s["scene_gen"] = "awaiting_confirm";
  drafts = Json{{"scene_gen", {{"kind", "scene_image"}}}};
  project("video_gen", s);
  // The waiting draft keeps its status and is confirmed, not run again.
  EXPECT_EQ(recover(), (Records{{kPid, "scene_gen", "auto_confirmed"}}));
  EXPECT_EQ(store.get_meta(kPid)["current_stage"], "scene_gen");
  EXPECT_TRUE(logs.has("[pipeline] recover: P1 修正current_stage video_gen→scene_gen"));
  pl.reset();

  // With no open stage left there is nothing to run or confirm: the project is marked done and no
  // record is returned.
  Json all = Json::object();
  for (const auto& st : STAGE_ORDER) all[st] = "confirmed";
  project("final_delivery", all);
  EXPECT_EQ(recover(), Records{});
  EXPECT_EQ(store.get_meta(kPid)["current_stage"], "done");
  EXPECT_TRUE(logs.has("[pipeline] recover: P1 所有阶段已确认，标记done"));
}

TEST_F(PipelineRecovery, RetiredStoryboardStageIsPassed) {
  // The recovery confirms storyboard_gen without running it and moves current_stage to video_gen,
  // which stays pending. The empty list of calls shows that video_gen is not started in the same
  // recovery.
  project("storyboard_gen", all_before("storyboard_gen", "pending"));
  EXPECT_EQ(recover(), Records{});
  const Json m = store.get_meta(kPid);
  EXPECT_EQ(m["current_stage"], "video_gen");
  EXPECT_EQ(m["stage_status"]["storyboard_gen"], "confirmed");
  EXPECT_EQ(m["stage_status"]["video_gen"], "pending");
  EXPECT_TRUE(recorded().empty());
}

TEST_F(PipelineRecovery, EngineOfflineSkipsGenerationStagesOnly) {
  engine_up = false;
  project("scene_gen", all_before("scene_gen", "generating"));
  // Only the state says queued; no task was made for it. That makes it an orphan for the clean-up
  // that comes before the stages are looked at.
  const Json queued = add(KIND_SCENE_IMAGE, "S1", STATE_QUEUED);
  EXPECT_EQ(recover(), Records{});
  EXPECT_TRUE(logs.has("[pipeline] recover: P1 跳过 scene_gen（ComfyUI离线）"));
  // The clean-up before still freed the orphan asset and the stage.
  EXPECT_EQ(state_of(queued), STATE_PROMPT_READY);
  EXPECT_EQ(store.stage_status(kPid, "scene_gen"), "pending");
  pl.reset();
  pl.reset();

  // A text stage does not need the image engine, so it is resumed while engine_up is still false.
  project("script", Json{{"script", "pending"}});
  EXPECT_EQ(recover(), (Records{{kPid, "script", "resumed"}}));
}

TEST_F(PipelineRecovery, GenerationDraftWithFailedAssets) {
  for (const bool with_draft : {true, false}) {
    SCOPED_TRACE(with_draft);
    library.index().save(kPid, Json{{"assets", Json::array()}, {"pipeline_assets", Json::array()}});
    drafts = with_draft ? Json{{"character_gen", {{"kind", "character_image"}}}} : Json::object();
    project("character_gen", all_before("character_gen", "awaiting_confirm"));
    const Json a = add(KIND_CHARACTER_IMAGE, "阿明", STATE_FAILED);
    const Json b = add(KIND_CHARACTER_IMAGE, "小红", STATE_FAILED);
    calls.clear();
    EXPECT_EQ(recover(), (Records{{kPid, "character_gen", "resumed"}}));
    // With a draft, the failed assets are put back to prompt_ready so that the new run can make
    // them. Without a draft, the stage is run again but the assets keep their failed state.
    // Neither case confirms anything.
    const std::string expect = with_draft ? STATE_PROMPT_READY : STATE_FAILED;
    EXPECT_EQ(state_of(a), expect);
    EXPECT_EQ(state_of(b), expect);
    EXPECT_EQ(store.stage_status(kPid, "character_gen"), "pending");
    pl.reset();
  }
}

TEST_F(PipelineRecovery, OncePerRunAndSkipsARunningThread) {
  project("script", Json{{"script", "pending"}});
  make_pipeline(false);
  // The gate closes before the thread starts, so the thread is certain to be running when the
  // recovery looks at the project.
  hold = true;
  pl->road.auto_run_next_stage(kPid);
  EXPECT_TRUE(pl->road.recover_auto_pipeline().empty());
  EXPECT_TRUE(logs.has("[pipeline] recover: P1 跳过（auto线程运行中）"));
  logs.clear();
  // The first recovery skipped the project but still counts as done, so the second call returns at
  // once. The log was cleared in between to show that it does not even scan.
  EXPECT_TRUE(pl->road.recover_auto_pipeline().empty());
  EXPECT_TRUE(logs.has("[pipeline] recover: 已执行过恢复，跳过"));
  EXPECT_FALSE(logs.has("recover: 扫描"));
  release();
  ASSERT_TRUE(pl->road.wait_auto_threads(30));
  // Clears the once-per-run mark. The thread has ended by now, so this recovery resumes the
  // project and returns 1 record.
  pl->road.forget_recovery();
  EXPECT_EQ(pl->road.recover_auto_pipeline().size(), 1u);
}

// A sheet redo lost to a kill: the audit puts the confirmed stage back, the recovery queues
// the sheet again and the stage stands confirmed as it did while the redo ran; nothing of the
// stage's draft is confirmed for the user.
TEST_F(PipelineRecovery, ARedoLostToAKillIsQueuedAgainAndTheStageStaysConfirmed) {
  // Here the recovery really queues an asset, so a payload function is needed; the other recovery
  // tests stop before that point.
  payload = [](const std::string& pid, const Json& asset) {
    return Json{{"_pid", pid}, {"_asset_id", asset["asset_id"]}};
  };
  Json all = Json::object();
  for (const auto& st : STAGE_ORDER) all[st] = "confirmed";
  drafts = Json{{"character_gen", {{"kind", "character_image"}}}};
  project("done", all);
  const Json kept = add(KIND_CHARACTER_IMAGE, "阿明", STATE_CONFIRMED);
  // This is what the lost redo leaves behind: an unmade sheet in a stage still marked confirmed,
  // with the project already done.
  const Json lost = add(KIND_CHARACTER_IMAGE, "小红", STATE_PROMPT_READY);
  EXPECT_EQ(recover(), (Records{{kPid, "character_gen", "requeued"}}));
  EXPECT_EQ(state_of(kept), STATE_CONFIRMED);
  EXPECT_EQ(state_of(lost), STATE_QUEUED);
  EXPECT_EQ(store.stage_status(kPid, "character_gen"), "confirmed");
  EXPECT_EQ(store.get_meta(kPid)["current_stage"], "done");
  // rfind with position 0 matches only at the start of the line, so this asserts that no recorded
  // line begins with a confirm call.
  for (const auto& c : recorded()) EXPECT_NE(c.rfind("confirm ", 0), 0u) << c;
}

// Assets of a waiting generation draft that are not made keep it from being confirmed: the
// stage runs again for them, as for failed ones.
TEST_F(PipelineRecovery, AGenerationDraftWithUnmadeAssetsRunsAgain) {
  drafts = Json{{"video_gen", {{"kind", "storyboard_video"}}}};
  project("video_gen", all_before("video_gen", "awaiting_confirm"));
  add(KIND_STORYBOARD_VIDEO, "1", STATE_CONFIRMED);
  const Json waiting = add(KIND_STORYBOARD_VIDEO, "2", STATE_PROMPT_READY);
  EXPECT_EQ(recover(), (Records{{kPid, "video_gen", "resumed"}}));
  // Unlike a failed asset, this one is already prompt_ready, so it needs no reset before the run
  // and the test's run_stage leaves it so.
  EXPECT_EQ(state_of(waiting), STATE_PROMPT_READY);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"load_draft video_gen", "run video_gen"}));
}

// A draft whose confirmation would reset or mark later finished work, or whose effect cannot
// be worked out, is left for the user, with a line in its stage log.
TEST_F(PipelineRecovery, ADraftThatWouldTouchLaterWorkIsLeftToTheUser) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    calls.clear();
    // Two reasons to hold back with one outcome: the check says yes for script, or it throws. A
    // check that fails must count as a yes, since confirming could undo the confirmed
    // prompt_overview.
    services.confirm_holds_later_work = [throws](const std::string&, const std::string& stage) -> bool {
      if (throws) throw RuntimeError("坏记录");
      return stage == "script";
    };
    drafts = Json{{"script", {{"x", 1}}}};
    project("script", Json{{"setup", "confirmed"}, {"outline", "confirmed"}, {"script", "awaiting_confirm"},
                           {"prompt_overview", "confirmed"}});
    EXPECT_EQ(recover(), (Records{{kPid, "script", "awaiting_user"}}));
    EXPECT_EQ(store.stage_status(kPid, "script"), "awaiting_confirm");
    // The draft is loaded, but the stage is neither confirmed nor run. Running it again would
    // overwrite the draft that the user is meant to decide on.
    EXPECT_EQ(recorded(), std::vector<std::string>{"load_draft script"});
    const auto lines = stage_lines("script");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("未自动确认") != std::string::npos; }));
    pl.reset();
  }
}

// One project whose recovery fails is said, and the projects after it are still visited.
TEST_F(PipelineRecovery, OneProjectsFailureDoesNotEndTheRecovery) {
  services.confirm_stage = [this](const std::string& pid, const std::string& stage) {
    record("confirm " + pid + " " + stage);
    throw ValueError("无法确认" + stage + "阶段");
  };
  drafts = Json{{"script", {{"x", 1}}}};
  project("script", Json{{"script", "awaiting_confirm"}});
  // Saved directly because meta() and project() write to the fixture's own project only.
  store.save_meta("P2", Json{{"project_id", "P2"}, {"production_mode", "auto"}, {"current_stage", "script"},
                             {"stage_status", {{"script", "pending"}}}});
  make_pipeline(false);
  std::vector<RecoveryRecord> records;
  ASSERT_NO_THROW(records = pl->road.recover_auto_pipeline());
  EXPECT_TRUE(pl->road.wait_auto_threads(30));
  // The project whose confirmation threw gives no record, just the log line. P2 is still resumed.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].pid, "P2");
  EXPECT_EQ(records[0].action, "resumed");
  EXPECT_FALSE(logs.with("恢复失败（继续处理其他项目）").empty());
}

// --- interrupted assets and the start-up alignment ---------------------------------------------

TEST_F(PipelineRecovery, ResetInterruptedAssetsDeletesOnlyItsStagesDraft) {
  make_pipeline(false);
  const fs::path dir = store.project_dir(kPid);
  for (const char* d : {".scene_gen_draft.json", ".script_draft.json"}) testing_support::spit(dir / d, "{}");
  add(KIND_SCENE_IMAGE, "S0", STATE_CONFIRMED);
  // Nothing is interrupted yet, so the count is 0 and the draft must stay. Deleting it here would
  // throw away a good draft for no reason.
  EXPECT_EQ(pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE), 0);
  EXPECT_TRUE(fs::exists(dir / ".scene_gen_draft.json"));

  const Json failed = add(KIND_SCENE_IMAGE, "S1", STATE_FAILED);
  const Json confirmed = add(KIND_SCENE_IMAGE, "S2", STATE_CONFIRMED);
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  // One failed image is reset, the confirmed ones are kept and listeners are told once. The scene
  // draft goes with the reset, while the script draft beside it stays.
  EXPECT_EQ(pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE), 1);
  EXPECT_EQ(state_of(failed), STATE_PROMPT_READY);
  EXPECT_EQ(state_of(confirmed), STATE_CONFIRMED);
  EXPECT_EQ(changes.load(), 1);
  EXPECT_FALSE(fs::exists(dir / ".scene_gen_draft.json"));
  EXPECT_TRUE(fs::exists(dir / ".script_draft.json"));
  EXPECT_TRUE(logs.has("[reset_interrupted_assets] 清理草稿缓存: .scene_gen_draft.json"));
}

// A generating asset whose task and prompt nobody knows is freed with the reason; the engine
// answers one history and one queue request.
TEST_F(PipelineRecovery, StartUpSyncReadsTheHistoryOnceAndFreesWhatNobodyRuns) {
  make_pipeline(false);
  const Json gen = add(KIND_SCENE_IMAGE, "S1", STATE_GENERATING);
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 1);
  EXPECT_EQ(engine->requests_to("/history").size(), 1u);
  EXPECT_EQ(state_of(gen), STATE_PROMPT_READY);
  EXPECT_EQ(stored(gen)["error"], "程序重启前这个生成任务还没有提交到 ComfyUI，已重置为待生成，请重新生成");
  EXPECT_EQ(logs.with("→ prompt_ready（").size(), 1u);
  // The first sync already freed the asset, so a second one finds nothing left to change.
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 0);

  // An error status from the engine ends the sync with 0 and a log line, and so does an engine
  // that cannot be reached, below. Neither may throw, since this runs at start-up.
  engine->add_http_fault(fake::HttpFault{"GET", "/history", 503, "busy", "text/plain", 1});
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 0);
  EXPECT_TRUE(logs.has("[sync] ComfyUI /history 返回 503，跳过同步"));

  engine->go_offline();
  EXPECT_EQ(pl->road.sync_task_status_with_comfyui(), 0);
  EXPECT_TRUE(logs.has("[sync] ComfyUI 离线或 /history 请求失败: "));
  engine->go_online();
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
