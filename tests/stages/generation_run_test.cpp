// The generation stage run over recorded neighbours: the pipeline's batch and the asset
// states are scripted per polling cycle, the engine's /queue is the stand-in's, time is the
// test's (each pause advances it).
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "log_capture.h"
#include "engine/comfyui_transport.h"
#include "stages_fixture.h"

namespace orvane::stages::testing {
namespace {

// Wires the ports to members that a test sets to script its run: batch for what gets queued,
// online for the engine, in_flight and derived for the assets, on_cycle for what changes between
// polls. The lambdas read these members when called, so setting them after construction is enough,
// as long as it happens before run().
class GenerationStage : public StageTest {
 protected:
  GenerationStage() {
    // Without a scripted batch nothing is queued and the answer is 0.
    ports.batch = [this](const std::string&, const std::string& kind) {
      fakes.record("batch " + kind);
      return batch ? batch() : int64_t{0};
    };
    // An empty list means always online. Otherwise each call uses up the front entry until one is
    // left, and that one repeats: {true, false} answers up once and down from then on.
    ports.is_running = [this] {
      if (online.empty()) return true;
      const bool up = online.front();
      if (online.size() > 1) online.erase(online.begin());
      return up;
    };
    ports.queue = [this](double timeout) { return parse_json(client->transport().get("/queue", timeout).body); };
    ports.is_busy = [] { return false; };
    // The count goes up before the hook is called, so the first pause is cycle 1.
    fakes.clock.on_pause([this](double) {
      ++cycles;
      if (on_cycle) on_cycle(cycles);
    });
    ports.is_asset_in_flight = [this](const std::string&, const std::string& aid) { return in_flight.count(aid) > 0; };
    ports.derive_assets_from_stage = [this](const std::string&, const std::string& stage) {
      fakes.record("derive " + stage);
      return derived;
    };
    // Keeps only the id and the kind of each item; the new asset starts as prompt_ready, whatever
    // else the item held.
    ports.register_assets = [this](const std::string& pid, const Json& items) {
      for (const Json& i : items) fakes.add_asset(pid, i["asset_id"], i["kind"], "prompt_ready");
    };
    // Held by pointer so that it can be built here, once the ports are filled in, and not among
    // the member initializers.
    parts = std::make_unique<StageParts>(store, llm, ports, state, fakes.clock);
    // Step mode is the default here; tests of the automatic confirmation switch the mode or create
    // their own project.
    pid = project(Json{{"production_mode", "step"}});
  }
  // Plays the part of the pipeline: it changes the asset directly without adding to the recorded
  // calls, which therefore show what the run itself asked for. Ids are matched across all
  // projects.
  void set_state(const std::string& id, const std::string& st, const Json& fields = Json::object()) {
    std::lock_guard<std::mutex> l(fakes.mu);
    for (auto& a : fakes.assets)
      if (a["asset_id"] == id) {
        a["state"] = st;
        a.update(fields);
      }
  }
  // Collects the progress messages in sent and counts the draft callback in drafts_saved. It reads
  // pid at the time of the call, so a test may switch projects first.
  Json run(const std::string& stage) {
    return parts->generation.run_generation_stage(pid, stage, [this](const std::string& m) { sent.push_back(m); }, {},
                                        std::nullopt, [this] { ++drafts_saved; });
  }
  bool was_sent(const std::string& m) { return std::find(sent.begin(), sent.end(), m) != sent.end(); }

  // The order of these three matters: the engine starts in the folder and the client talks to the
  // engine. Destruction runs the other way, so the folder outlives both.
  testing_support::TempFolder efolder{"orvane_gen_engine"};
  std::unique_ptr<fake::FakeEngine> engine = testing_support::start_fake_engine(efolder.path);
  std::unique_ptr<engine::ComfyUIClient> client = testing_support::client_on(*engine);
  std::function<int64_t()> batch;
  std::function<void(int)> on_cycle;
  std::vector<bool> online;
  std::set<std::string> in_flight;
  Json derived = Json::array();
  std::vector<std::string> sent;
  int cycles = 0, drafts_saved = 0;
  std::string pid;
  std::unique_ptr<StageParts> parts;
};

TEST_F(GenerationStage, RetiredStageIsRefused) {
  EXPECT_THROW(
      {
        try {
          run("storyboard_gen");
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "未知生成阶段: storyboard_gen");
          // Thrown on so that EXPECT_THROW sees the type after the text was checked.
          throw;
        }
      },
      ValueError);
  // The refusal comes before any progress message.
  EXPECT_TRUE(sent.empty());
}

TEST_F(GenerationStage, VideoNeedsConfirmedImages) {
  store.set_stage_status(pid, "character_gen", "confirmed");
  // The character images are settled, so the message has to name the scene stage with its label
  // and current state.
  store.set_stage_status(pid, "scene_gen", "awaiting_confirm");
  fakes.add_asset(pid, "C1", "character_image", "confirmed");
  Json r = run("video_gen");
  const std::string m2 = "❌「视频片段」阶段依赖「场景图」未确认（当前状态: 待确认）。请先完成并确认「场景图」阶段的所有资产。";
  EXPECT_EQ(r["error"], m2);
  EXPECT_EQ(r["rule_issues"], Json::array({m2}));
  EXPECT_EQ(r["review"], (Json{{"pass", false}}));
  // A refused run must not leave the stage marked as at work.
  EXPECT_EQ(store.stage_status(pid, "video_gen"), "pending");

  // The stage now reads as confirmed but its asset does not; the second check looks at the assets
  // themselves and lists their states.
  store.set_stage_status(pid, "scene_gen", "confirmed");
  fakes.add_asset(pid, "S1", "scene_image", "failed");
  r = run("video_gen");
  EXPECT_EQ(r["error"], "❌ scene_gen 阶段有 1 个资产未确认（状态: {'failed'}）。请先确认所有 场景图 后再生成分镜。");
  // Neither run got as far as deriving or queuing anything, as both of those ports record their
  // calls.
  EXPECT_EQ(fakes.recorded(), std::vector<std::string>{});
}

// Clips the batch could not queue are named with what holds each, where the pipeline can tell;
// without a reason the message stays the general one.
TEST_F(GenerationStage, UnqueuedClipsNameWhatHoldsThem) {
  store.set_stage_status(pid, "character_gen", "confirmed");
  store.set_stage_status(pid, "scene_gen", "confirmed");
  fakes.add_asset(pid, "V1", "storyboard_video", "prompt_ready");
  fakes.add_asset(pid, "V2", "storyboard_video", "prompt_ready");
  // A separate set of ports, so that the fixture's own stay without wait reasons for the
  // comparison at the end.
  FakePorts held;
  fakes.wire(held);
  held.batch = [](const std::string&, const std::string&) { return int64_t{0}; };
  // every shot has its clip already
  held.derive_assets_from_stage = [](const std::string&, const std::string&) { return Json::array(); };
  held.is_running = [] { return true; };
  held.is_busy = [] { return false; };
  // A clock of its own, without the fixture's pause hook.
  ManualClock quiet;
  held.asset_wait_reason = [](const std::string&, const Json& asset) {
    // Only V1 has a reason; the empty text for V2 means that none is known.
    return asset["asset_id"] == "V1" ? std::string("角色立绘未派生: 老周。视频生成已阻断，请先处理角色资产。") : std::string();
  };
  StageParts named(store, llm, held, state, quiet);
  const Json r = named.generation.run_generation_stage(pid, "video_gen", {}, {}, std::nullopt, {});
  const std::string error = jstr(r, "error");
  EXPECT_NE(error.find("(prompt_ready)：角色立绘未派生: 老周"), std::string::npos) << error;
  EXPECT_NE(error.find("请按上述原因补齐缺少的依赖后再试"), std::string::npos) << error;
  EXPECT_EQ(store.stage_status(pid, "video_gen"), "pending");

  // The same two clips, still unqueued, through the fixture's ports.
  const Json plain = run("video_gen");
  EXPECT_NE(jstr(plain, "error").find("请检查前置阶段资产是否已确认"), std::string::npos) << plain;
}

// The clip run gives every shot its clip before it queues: a shot without one gets the clip
// derived for it, the clips there stay as they are; a derivation that fails ends the run.
TEST_F(GenerationStage, AClipRunGivesEveryShotItsClip) {
  store.set_stage_status(pid, "character_gen", "confirmed");
  store.set_stage_status(pid, "scene_gen", "confirmed");
  fakes.add_asset(pid, "V1", "storyboard_video", "generated", {{"owner_ref", "S1"}, {"media_path", "/v1.mp4"}});
  auto item = [](const char* id, const char* shot) {
    return Json{{"asset_id", id}, {"kind", "storyboard_video"}, {"owner_ref", shot}};
  };
  // V1-new has a new id but belongs to shot S1, which has a clip. It must be dropped, so the
  // comparison has to go by shot and not by asset id.
  derived = Json::array({item("V1-new", "S1"), item("V2", "S2"), item("V3", "S3")});
  // The result is not looked at: the default batch queues nothing, and only the completed list of
  // clips matters here.
  run("video_gen");
  std::vector<std::string> clips;
  for (const auto& a : fakes.assets)
    if (a["pid"] == pid && a["kind"] == "storyboard_video") clips.push_back(a["asset_id"]);
  EXPECT_EQ(clips, (std::vector<std::string>{"V1", "V2", "V3"}));
  EXPECT_EQ(fakes.asset("V1")["state"], "generated");
  // Two, for S2 and S3; S1 is not counted.
  EXPECT_TRUE(was_sent("✅ 为 2 个没有视频片段的镜头补齐了资产"));

  // The return type has to be written out: a body that only throws would be deduced as void, which
  // does not fit the port.
  ports.derive_assets_from_stage = [](const std::string&, const std::string&) -> Json { throw ValueError("坏数据"); };
  StageParts broken(store, llm, ports, state, fakes.clock);
  const Json r = broken.generation.run_generation_stage(pid, "video_gen", {}, {}, std::nullopt, {});
  EXPECT_EQ(r["ok"], false);
  // A failed derivation comes back as an error result carrying the exception's text, whereas an
  // exception from the batch, tested further down, passes through to the caller.
  EXPECT_EQ(r["error"], "❌ 补齐镜头的视频片段失败: 坏数据");
}

// Nothing queued by the run while clips are at work already (the automatic production queues
// them as their images finish): the clips waiting behind them are no failure, the run follows
// them to their end.
TEST_F(GenerationStage, ClipsAtWorkBeforeTheRunAreFollowed) {
  store.set_stage_status(pid, "character_gen", "confirmed");
  store.set_stage_status(pid, "scene_gen", "confirmed");
  fakes.add_asset(pid, "V1", "storyboard_video", "generating", {{"owner_ref", "S1"}});
  // With the default batch queuing nothing, a waiting clip alone would end the run with an error,
  // as for the unqueued clips above. V1 being at work is what makes the difference.
  fakes.add_asset(pid, "V2", "storyboard_video", "prompt_ready", {{"owner_ref", "S2"}});
  on_cycle = [&](int n) {
    if (n != 1) return;
    set_state("V1", "generated", {{"media_path", "/v1.mp4"}});
    set_state("V2", "generated", {{"media_path", "/v2.mp4"}});
  };
  const Json r = run("video_gen");
  EXPECT_EQ(r["ok"], true) << r;
  // Both count, although this run queued neither of them.
  EXPECT_EQ(r["data"]["generated"], 2);
  EXPECT_EQ(store.stage_status(pid, "video_gen"), "awaiting_confirm");
}

// From the start of the run the stage reads as at work (a page read in between shows the run);
// a run ended by an exception leaves it pending, not busy.
TEST_F(GenerationStage, TheStageReadsAsAtWorkFromItsStart) {
  fakes.add_asset(pid, "S1", "scene_image", "prompt_ready");
  std::string seen;
  batch = [&] {
    // Read from inside the batch call, that is, in the middle of the run.
    seen = store.stage_status(pid, "scene_gen");
    throw RuntimeError("排队失败");
    // Never reached, but it gives the lambda its return type; without it the type would be void
    // and could not be assigned to batch.
    return int64_t{0};
  };
  EXPECT_THROW(run("scene_gen"), RuntimeError);
  EXPECT_EQ(seen, "generating");
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "pending");
}

TEST_F(GenerationStage, NothingToDerive) {
  // No assets are there and derived is empty, so the run ends before the message that the
  // dependency check passed.
  const Json r = run("scene_gen");
  EXPECT_EQ(r["error"], "无资产可生成");
  EXPECT_EQ(r["rule_issues"][0],
            "❌ scene_gen 阶段无资产可生成（派生返回空）。请检查提示词总纲是否正确确认，或尝试重新生成提示词总纲。");
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "pending");
  EXPECT_FALSE(was_sent("✅ 前置依赖检查通过"));
}

TEST_F(GenerationStage, EverythingAlreadyGenerated) {
  for (const char* mode : {"step", "auto"}) {
    SCOPED_TRACE(mode);
    store.update_meta(pid, [&](Json& m) { m["production_mode"] = mode; });
    // Both modes share one fixture, so the assets and the draft count are set back for each. The
    // cycle count needs no reset, as it is expected to stay 0.
    fakes.assets = Json::array();
    fakes.add_asset(pid, "S1", "scene_image", "generated", Json{{"media_path", "/m/S1.png"}});
    drafts_saved = 0;
    const Json r = run("scene_gen");
    EXPECT_TRUE(r["ok"].get<bool>());
    // With nothing left to wait for, the run must not pause even once.
    EXPECT_EQ(cycles, 0);
    EXPECT_EQ(drafts_saved, 1);
    EXPECT_EQ(r["data"]["generated"], 1);
    // The member is present only when the run confirmed itself; in step mode it is absent, not
    // false.
    EXPECT_EQ(r.contains("auto_confirmed"), std::string(mode) == "auto");
    EXPECT_EQ(store.stage_status(pid, "scene_gen"), std::string(mode) == "auto" ? "confirmed" : "awaiting_confirm");
  }
}

// A run the user answered 保留后续 for confirms itself in the automatic mode keeping the
// later work: the clip made from the old image stays, marked; without the answer it goes.
TEST_F(GenerationStage, TheAutomaticConfirmationTakesTheKeepAnswerOfItsRun) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep" : "reset");
    // A fresh project for each answer, because the confirmation changes the stage states and the
    // metadata.
    pid = project(Json{{"production_mode", "auto"}, {"stage_status", {{"video_gen", "confirmed"}}}});
    fakes.assets = Json::array();
    fakes.add_asset(pid, "S1", "scene_image", "generated", Json{{"media_path", "/m/S1.png"}});
    // The dependency on S1 makes this clip later work of the scene stage.
    fakes.add_asset(pid, "V1", "storyboard_video", "confirmed", Json{{"depends_on", Json::array({"S1"})}});
    // The answer has to be given before the run starts, and to the same parts object that runs it.
    parts->commits.answer_later_in_run(pid, "scene_gen", keep ? LaterWorkAnswer::keep_and_mark : LaterWorkAnswer::reset);
    const Json r = run("scene_gen");
    ASSERT_TRUE(r.contains("auto_confirmed")) << r;
    EXPECT_EQ(store.stage_status(pid, "scene_gen"), "confirmed");
    // Looking up a removed asset gives null, so the clip must be gone exactly when the answer was
    // reset.
    EXPECT_EQ(fakes.asset("V1").is_null(), !keep);
    const Json m = store.get_meta(pid);
    // The mark is stored under the later stage and names the stage that changed; after a reset
    // there is none.
    EXPECT_EQ(jget(jget(m, "upstream_changed"), "video_gen"), keep ? Json("scene_gen") : Json()) << m;
    EXPECT_EQ(m["stage_status"]["video_gen"], keep ? "confirmed" : "pending");
  }
}

// The stage log names each change of an asset's state by the pages' labels.
TEST_F(GenerationStage, StateChangesAreLoggedByThePagesLabels) {
  fakes.add_asset(pid, "S1", "scene_image", "prompt_ready");
  batch = [this] {
    set_state("S1", "queued");
    return int64_t{1};
  };
  // One change per pause, so that each poll sees a single transition. The way back to queued in
  // cycle 2 is the unusual one and has its own sign in the log.
  on_cycle = [&](int n) {
    if (n == 1) set_state("S1", "generating");
    if (n == 2) set_state("S1", "queued");
    if (n == 3) set_state("S1", "generating");
    if (n == 4) set_state("S1", "generated", {{"media_path", "/m/S1.png"}});
  };
  run("scene_gen");
  std::vector<std::string> logged;
  for (const Json& e : state.get_stage_logs(pid, "scene_gen")) logged.push_back(e.value("message", ""));
  for (const char* line : {"⚙ 主角S1: 排队中 → 生成中", "→ 主角S1: 生成中 → 排队中"})
    EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line << " in " << Json(logged).dump();
}

TEST_F(GenerationStage, EngineOfflineThreeCyclesInARow) {
  fakes.add_asset(pid, "S1", "scene_image", "prompt_ready");
  batch = [this] {
    set_state("S1", "generating");
    return int64_t{1};
  };
  // The last false repeats, so the engine stays offline however often it is asked.
  online = {false, false, false};
  testing_support::LogCapture logs;
  const Json r = run("scene_gen");
  // Compared in full: the run reports itself as stopped with a reason and carries no error member.
  EXPECT_EQ(r, (Json{{"ok", false}, {"stopped", true}, {"stage", "scene_gen"}, {"reason", "comfyui_offline"}}));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(logs.has("第" + std::to_string(i) + "/3次检测到ComfyUI离线"));
  EXPECT_TRUE(was_sent("❌ ComfyUI已离线，生成任务终止"));
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "pending");
  // A run that was stopped does not report a saved draft.
  EXPECT_EQ(drafts_saved, 0);
}

TEST_F(GenerationStage, LostTasksAreQueuedAgainButNotThoseInFlight) {
  for (const char* id : {"S1", "S2", "S3"}) fakes.add_asset(pid, id, "scene_image", "prompt_ready");
  int batches = 0;
  batch = [&] {
    ++batches;
    // All three are put back to work on every call, so the second batch also covers S1 and S2
    // after their reset.
    for (const char* id : {"S1", "S2", "S3"}) set_state(id, "generating");
    return int64_t{3};
  };
  // S3 is missing from the engine's queue like the others, but the pipeline still holds it, so it
  // does not count as lost.
  in_flight = {"S3"};
  on_cycle = [&](int n) {
    if (n != 2) return;
    in_flight.clear();
    for (const char* id : {"S1", "S2", "S3"}) set_state(id, "generated", Json{{"media_path", "/m.png"}});
  };
  const Json r = run("scene_gen");
  EXPECT_TRUE(r["ok"].get<bool>());
  // Once at the start of the run and once for the two lost tasks.
  EXPECT_EQ(batches, 2);
  EXPECT_TRUE(was_sent("⚠️ 检测到 2 个资产任务丢失，自动重新排队: 主角S1, 主角S2"));
  const auto calls = fakes.recorded();
  // Going back to prompt_ready also clears the old error and task id. The exact text is matched,
  // and it must occur once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "set_asset_state S1 prompt_ready {\"error\": null, \"task_id\": null}"),
            1);
  // A prefix test: rfind with position 0 can match only at the start. S3 must not be reset with
  // any arguments.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("set_asset_state S3", 0) == 0; }),
            0);
  EXPECT_EQ(engine->requests_to("/queue").size(), 1u);  // the next check would come after 30 s
}

// The lost-task check waits up to 5 s for the engine's queue: a queue that answers after
// 3.5 s still finds the lost tasks.
TEST_F(GenerationStage, LostTaskCheckWaitsForASlowQueue) {
  // A real delay, so this test takes at least 3.5 s; the test's clock does not shorten it.
  testing_support::slow_down(*engine, "/queue", std::chrono::milliseconds(3500));
  fakes.add_asset(pid, "S1", "scene_image", "prompt_ready");
  batch = [&] {
    set_state("S1", "generating");
    return int64_t{1};
  };
  on_cycle = [&](int n) {
    if (n == 2) set_state("S1", "generated", Json{{"media_path", "/m.png"}});
  };
  testing_support::LogCapture logs;
  EXPECT_TRUE(run("scene_gen")["ok"].get<bool>());
  EXPECT_TRUE(was_sent("⚠️ 检测到 1 个资产任务丢失，自动重新排队: 主角S1")) << logs.text();
}

TEST_F(GenerationStage, FailuresAndMissingFilesKeepTheStageOpen) {
  // Automatic mode, so that the stage staying open is due to the failures and not to the mode.
  store.update_meta(pid, [](Json& m) { m["production_mode"] = "auto"; });
  for (int i = 1; i <= 7; ++i) fakes.add_asset(pid, "F" + std::to_string(i), "scene_image", "failed");
  fakes.add_asset(pid, "G1", "scene_image", "generated");  // no media_path
  batch = [this] {
    for (int i = 1; i <= 7; ++i) set_state("F" + std::to_string(i), "failed");
    return int64_t{0};
  };
  // The batch gives failed assets another chance only in the pipeline; here they stay failed.
  const Json r = run("scene_gen");
  // Failed assets do not make the run itself fail; they are reported as issues in a result that is
  // ok.
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  // All seven are counted, but only the first five are named.
  EXPECT_EQ(r["rule_issues"][0], "7 个资产生成失败: 主角F1, 主角F2, 主角F3, 主角F4, 主角F5");
  EXPECT_EQ(r["rule_issues"][1], "1 个资产缺产物文件");
  EXPECT_TRUE(was_sent("⚠️ 阶段存在未完成资产（失败:7, 未排队:0），不自动确认，等待手动处理。"));
  // Left for the user to settle even in automatic mode.
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "awaiting_confirm");
}

TEST_F(GenerationStage, EmptyFinalListIsAFailure) {
  store.update_meta(pid, [](Json& m) { m["production_mode"] = "auto"; });
  fakes.add_asset(pid, "S1", "scene_image", "prompt_ready");
  // The run finds S1 when it starts, and the batch then empties the list, so the final count is 0
  // generated and 0 failed. This must not pass as a finished stage that confirms itself.
  batch = [this] {
    fakes.assets = Json::array();
    return int64_t{0};
  };
  const Json r = run("scene_gen");
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["error"],
            "❌ scene_gen 阶段无资产可确认（generated=0, failed=0），可能是依赖检查失败或资产派生异常。已重置为 pending 状态。");
  EXPECT_EQ(store.stage_status(pid, "scene_gen"), "pending");
  // The draft file is on disk all the same, but the callback for a saved draft is not called.
  EXPECT_TRUE(std::filesystem::exists(file(pid, ".scene_gen_draft.json")));
  EXPECT_EQ(drafts_saved, 0);
}

}  // namespace
}  // namespace orvane::stages::testing
