// End to end on the stand-in: a project whose text stages are confirmed from fixture files
// runs character_gen, scene_gen and video_gen (two chained clips) through the real stage
// runner, the pipeline and the orchestrator's worker, in step mode and in automatic mode.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "base/utf8.h"
#include "engine/comfyui_transport.h"
#include "pipeline_fixture.h"
#include "stages/stage_port_fakes.h"
#include "stages/stage_parts.h"

namespace orvane::production::testing_pipeline {
namespace {

// Seeds the project's stage data, marks the four text stages confirmed, and joins the stage runner
// to the pipeline with closures in both directions. The services call into the runner, while the
// ports call back into the library, the orchestrator, the engine client and the pipeline. Those
// objects are looked up when a closure runs, so a test can build the runner first and the pipeline
// second, but both must exist before a stage starts. Each test then confirms prompt_overview, lets
// the three generation stages run, and ends by checking the stored assets and their files.
class PipelineStages : public PipelineFixture {
 protected:
  PipelineStages() {
    payload = clip_payload;
    const Json o = read_json_file(fs::path(ORVANE_TEST_DATA) / "stages" / "overview.json");
    store.save_stage(kPid, "characters", Json{{"characters", o["characters"]}});
    store.save_stage(kPid, "scenes", Json{{"scenes", o["scenes"]}});
    store.save_stage(kPid, "storyboard", o["storyboard"]);
    store.save_stage(kPid, "video_prompts", o["video_prompts"]);
    store.update_meta(kPid, [](Json& m) {
      Json s = Json::object();
      // The map replaces the whole stage_status, so the generation stages begin with no entry, and
      // a "confirmed" seen for one of them later was written during the test.
      for (const char* st : {"setup", "outline", "script", "prompt_overview"}) s[st] = "confirmed";
      m["stage_status"] = s;
      m["current_stage"] = "character_gen";
    });
    services.derive_assets_from_stage = [this](const std::string& pid, const std::string& stage) {
      return chained(derive_assets_from_stage(pid, stage, store, &resolver));
    };
    services.run_stage = [this](const std::string& pid, const std::string& stage, const StatusFn& st,
                                const ProgressFn& pr) { return runner->runner.run_stage(pid, stage, st, pr); };
    services.load_draft = [this](const std::string& pid, const std::string& stage) { return runner->drafts.load_draft(pid, stage); };
    services.confirm_stage = [this](const std::string& pid, const std::string& stage) { runner->commits.confirm_stage(pid, stage); };
    services.engine_running = [] { return true; };
  }
  // This body runs before the members are destroyed. An automatic thread may still be using the
  // runner and the ports, so it has to end first. The pointer is null when a test stopped before
  // make_pipeline.
  ~PipelineStages() override {
    if (pl) pl->road.wait_auto_threads(300);
  }

  // The clips of the second shot on continue from the first one's tail frame.
  static Json chained(Json items) {
    // With clips V1, V2 and V3 the first pass remembers V1, the next clip V2 gets depends_on [V1]
    // and the tail mode, and the break leaves V3 as it was derived. Assets of other kinds are
    // passed over.
    std::string first;
    for (Json& i : items) {
      if (i["kind"] != KIND_STORYBOARD_VIDEO) continue;
      if (first.empty()) {
        first = i["asset_id"];
        continue;
      }
      // The assignment replaces the derived dependencies instead of adding to them, which is why
      // expect_produced can compare the list with exactly one id.
      i["depends_on"] = Json::array({first});
      i["extra"]["continuation_mode"] = "continue_tail";
      break;
    }
    return items;
  }

  // The ports are filled before StageParts is built from them, so it sees the full set whether it
  // keeps a copy or a reference. They share the fixture's library and the services' chained
  // derivation, so the stage runner and the pipeline agree on the same clips.
  void make_runner() {
    ports.list_assets_by_kind = [this](const std::string& pid, const std::string& kind) {
      return library.list_assets_by_kind(pid, kind);
    };
    ports.set_asset_state = [this](const std::string& pid, const std::string& aid, const std::string& state,
                                   const Json& fields) { library.set_asset_state(pid, aid, state, fields); };
    ports.delete_asset = [this](const std::string& pid, const std::string& aid) { library.delete_asset(pid, aid); };
    ports.register_assets = [this](const std::string& pid, const Json& items) {
      library.register_pipeline_assets(pid, items);
    };
    ports.get_custom_text_asset = [](const std::string&, const std::string&) { return Json(); };
    ports.derive_assets_from_stage = services.derive_assets_from_stage;
    ports.is_busy = [this] { return orch->is_busy(); };
    ports.is_running = [this] { return client.is_running(); };
    ports.queue = [this](double timeout) { return parse_json(client.transport().get("/queue", timeout).body); };
    ports.cleanup = [this](const std::string& stage) { pl->queue.cleanup_between_stages(stage); };
    ports.batch = [this](const std::string& pid, const std::string& kind) { return pl->queue.batch_generate(pid, kind); };
    ports.confirm = [this](const std::string& pid, const std::string& aid) { pl->queue.confirm_asset(pid, aid); };
    ports.stage_confirmed = [this](const std::string& pid, const std::string& stage) {
      return pl->road.on_stage_confirmed(pid, stage);
    };
    ports.is_asset_in_flight = [this](const std::string& pid, const std::string& aid) {
      return pl->reports.is_asset_in_flight(pid, aid);
    };
    runner = std::make_unique<stages::StageParts>(store, llm_caller, ports, stage_state, short_sleeps);
  }

  // An ASSERT that fails in here leaves this helper but not the calling test, whose later lines
  // still run.
  void expect_produced() {
    for (const char* kind : {KIND_CHARACTER_IMAGE, KIND_SCENE_IMAGE, KIND_STORYBOARD_VIDEO}) {
      const Json assets = library.list_assets_by_kind(kPid, kind);
      ASSERT_FALSE(assets.empty()) << kind;
      for (const Json& a : assets) {
        SCOPED_TRACE(jstr(a, "asset_id"));
        EXPECT_EQ(a["state"], STATE_CONFIRMED);
        const fs::path media = path_from(a["media_path"].get<std::string>());
        EXPECT_TRUE(confine(library.project_assets_dir(kPid), media));
        EXPECT_TRUE(fs::is_regular_file(media));
      }
    }
    const Json clips = library.list_assets_by_kind(kPid, KIND_STORYBOARD_VIDEO);
    ASSERT_GE(clips.size(), 2u);
    EXPECT_EQ(clips[1]["depends_on"], Json::array({clips[0]["asset_id"]}));
    for (const Json& c : clips) {
      EXPECT_TRUE(utf8::ends_with(c["media_path"].get<std::string>(), ".mp4"));
      // imread gives an empty matrix for a missing or undecodable file, so this proves that the
      // tail frame is a readable image.
      EXPECT_FALSE(cv::imread(pl->queue.tail_frame_path(kPid, c["asset_id"]).string()).empty());
    }
    // The sheet was cut into its three views.
    int crops = 0;
    for (const Json& a : library.list_assets_by_kind(kPid, KIND_CHARACTER_IMAGE))
      crops += truthy(jget(a["extra"], "is_view_crop")) ? 1 : 0;
    EXPECT_EQ(crops, 3);
  }

  // The text stages come from the fixture file, so no model is needed; a stage that asks for one
  // fails with this error.
  stages::LlmCaller llm_caller{[](const LlmRequest&) -> std::string { throw RuntimeError("no model here"); }};
  // The real clock with the generation run's pauses cut to 20 ms.
  struct ShortSleeps : Clock {
    double now() const override { return system_clock().now(); }
    double steady() const override { return system_clock().steady(); }
    // The requested length is ignored: a pause of 5 s takes 20 ms. Since now and steady still
    // follow real time, a deadline measured by them comes no sooner, it is just polled more often.
    void sleep(double) override { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
    bool wait(StopEvent& event, double seconds) override { return system_clock().wait(event, seconds); }
  } short_sleeps;
  stages::testing::FakePorts ports;
  // Declared last, so it is destroyed before the ports, the clock and the model caller it was
  // built from.
  std::unique_ptr<stages::StageParts> runner;
};

TEST_F(PipelineStages, StepModeConfirmsEachStage) {
  make_runner();
  make_pipeline();
  pl->road.on_stage_confirmed(kPid, "prompt_overview");
  for (const char* stage : {"character_gen", "scene_gen", "video_gen"}) {
    SCOPED_TRACE(stage);
    const Json r = runner->runner.run_stage(kPid, stage);
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(store.stage_status(kPid, stage), "awaiting_confirm");
    EXPECT_EQ(r["data"]["failed"], 0);
    runner->commits.confirm_stage(kPid, stage);
    EXPECT_EQ(store.stage_status(kPid, stage), "confirmed");
  }
  // The loop does not run this stage, so its status was written while the others were run and
  // confirmed.
  EXPECT_EQ(store.stage_status(kPid, "storyboard_gen"), "confirmed");
  EXPECT_EQ(store.get_meta(kPid)["current_stage"], "final_delivery");
  expect_produced();
  EXPECT_FALSE(pl->road.is_auto_running(kPid));
}

TEST_F(PipelineStages, AutomaticModeRunsTheChainFromThePromptOverview) {
  mode("auto");
  make_runner();
  make_pipeline();
  pl->road.on_stage_confirmed(kPid, "prompt_overview");
  ASSERT_TRUE(eventually([&] { return store.stage_status(kPid, "video_gen") == "confirmed"; }, 240000))
      << store.get_meta(kPid).dump();
  // The last stage can read as confirmed while the thread is still finishing, so the thread is
  // awaited before the current stage and the log are checked.
  ASSERT_TRUE(pl->road.wait_auto_threads(120));
  EXPECT_EQ(store.get_meta(kPid)["current_stage"], "final_delivery");
  EXPECT_TRUE(logs.has("[pipeline] auto run 检测到阶段已推进 character_gen→scene_gen，继续运行下一阶段"));
  EXPECT_TRUE(logs.has("[pipeline] auto run 检测到阶段已推进 scene_gen→video_gen，继续运行下一阶段"));
  // The stage runner's own confirmation inside the thread is refused as a second thread.
  EXPECT_TRUE(logs.has("[pipeline] auto run 跳过 P1（已有auto线程运行中）"));
  expect_produced();
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
