// The stage runner on the program's wiring: the engine's queue and probe over real sockets
// against the stand-in, the asset library and the orchestrator as they are built.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/services.h"
#include "engine_fixture.h"
#include "production/assets/asset_model.h"
#include "stages/stage_parts.h"
#include "stages/stage_port_fakes.h"

namespace orvane::app {
namespace {

using testing_support::EngineClientTest;

// Checks the stage health, prerequisite and reset logic on real wiring, with the engine played by
// a fake server. The fixture marks video_gen as generating, and tests then change what the engine
// answers, whether it is online, or what the manual clock shows before asking again. The running
// flag is supplied by the fixture while queue reads and probes go over the socket, so the two can
// disagree on purpose. This options helper switches the manager's probe thread off.
engine::EngineManagerOptions quiet_manager_options() {
  engine::EngineManagerOptions o;
  o.probe_thread = false;
  return o;
}

// Declaration order matters: engine_port is built from the fixture itself and uses manager,
// orchestrator and manager_running, so these must stay above it.
class StageServicesWiring : public EngineClientTest {
 protected:
  StageServicesWiring() {
    // The same fake serves as both the pipeline port and the export port.
    parts = std::make_unique<stages::StageParts>(store, llm, assets, no_pipeline, engine_port, no_pipeline,
                                                          state, clock);
    // A stage marked generating is what makes the health check raise its alert when nothing is
    // alive.
    store.save_meta(pid, {{"project_id", pid}, {"stage_status", {{"video_gen", "generating"}}}});
  }

  void script_queue(int status, const Json& body) {
    // Drops the previous case's answer first, so that only the new one applies.
    engine->clear_http_faults();
    fake::HttpFault f;
    f.method = "GET";
    f.path = "/queue";
    f.status = status;
    f.body = dump_stream(body);
    f.content_type = "application/json";
    f.times = -1;
    engine->add_http_fault(f);
  }
  Json health() { return parts->health.get_stage_health(pid, "video_gen"); }

  const std::string pid = "P1";
  ProjectStore store{dir / "projects"};
  stages::LlmCaller llm{LlmFn{}};
  production::AssetLibrary library{dir / "projects", dir / "assets"};
  production::ElementResolver resolver{store, dir / "projects", dir / "assets"};
  production::Orchestrator orchestrator{LlmFn{}};
  Settings settings{dir / "settings.json"};
  engine::EngineManager manager{quiet_manager_options(), settings};
  stages::StageState state;
  bool manager_running = true;
  ManualClock clock{1'700'000'000};
  production::LibraryAssetPort assets{library, store, &resolver};
  // The health check is told whether the engine runs.
  struct ToldEngine : StageEnginePort {
    ToldEngine(StageServicesWiring& t)
        : StageEnginePort(t.manager, *t.client, t.orchestrator), running(t.manager_running) {}
    // Replaces the status alone; read_queue is inherited and still asks the engine.
    Json status() override { return Json{{"running", running}}; }
    bool& running;
  } engine_port{*this};
  stages::testing::FakePorts no_pipeline;
  std::unique_ptr<stages::StageParts> parts;
};

TEST_F(StageServicesWiring, QueueCountsFromTheEngine) {
  // Just the number of entries is checked, so one entry is reused for every slot.
  const Json entry = Json::array({1, "prompt-id", Json::object(), Json::object(), Json::array()});
  struct Case {
    const char* name;
    int status;
    Json body;
    int64_t running, pending;
  };
  // A 500 whose body is a valid queue is still counted, giving 0 and 1, whereas a 500 with plain
  // text counts as an empty queue.
  const std::vector<Case> cases = {
      {"scripted queue", 200, {{"queue_running", {entry}}, {"queue_pending", {entry, entry}}}, 1, 2},
      {"500 with JSON", 500, {{"queue_running", Json::array()}, {"queue_pending", {entry}}}, 0, 1},
      {"500 with a text", 500, "Internal Server Error", 0, 0},
      {"empty queue", 200, {{"queue_running", Json::array()}, {"queue_pending", Json::array()}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent raw, because dump_stream would quote the text and turn it into valid JSON.
    if (c.body.is_string()) {
      engine->clear_http_faults();
      fake::HttpFault f;
      f.method = "GET";
      f.path = "/queue";
      f.status = c.status;
      f.body = c.body.get<std::string>();
      f.times = -1;
      engine->add_http_fault(f);
    } else {
      script_queue(c.status, c.body);
    }
    const Json h = health();
    EXPECT_EQ(h["comfyui_online"], true);
    EXPECT_EQ(h["comfyui_queue_running"], c.running);
    EXPECT_EQ(h["comfyui_queue_pending"], c.pending);
    EXPECT_EQ(h["is_alive"], c.running + c.pending > 0);
  }
  // Zero counts would also come from a queue nobody read, so this proves the requests reached the
  // engine.
  EXPECT_FALSE(engine->requests_to("/queue").empty());

  // The stand-in's own queue, unscripted.
  engine->clear_http_faults();
  EXPECT_EQ(health()["comfyui_queue_pending"], 0);

  // Offline: the manager still says running, the queue cannot be read.
  engine->go_offline();
  const Json h = health();
  EXPECT_EQ(h["comfyui_online"], true);
  EXPECT_EQ(h["comfyui_queue_running"], 0);
  EXPECT_EQ(h["comfyui_queue_pending"], 0);
  EXPECT_EQ(h["is_alive"], false);
  EXPECT_TRUE(h["alert"].get<std::string>().starts_with("⚠️ 阶段标记为生成中"));
}

// The queue read waits as long as its caller asks: a queue answering after 3.5 s is read
// within the generation run's 5 s.
TEST_F(StageServicesWiring, QueueReadTakesTheCallersTimeOut) {
  testing_support::slow_down(*engine, "/queue", std::chrono::milliseconds(3500));
  StageEnginePort port(manager, *client, orchestrator);
  Json q;
  ASSERT_NO_THROW(q = port.read_queue(5));
  // Not throwing is not enough: the key shows that the delayed answer itself came back.
  EXPECT_TRUE(q.contains("queue_pending")) << dump_stream(q);
}

// The grace counts from the last successful probe. At 8 the engine still passes as online; at 8 +
// 3 = 11 it does not, so the failed probe at 8 did not renew the grace. Once back, it is online
// without the clock moving.
TEST_F(StageServicesWiring, ProbeGraceOverTheClient) {
  EXPECT_TRUE(parts->health.is_comfyui_online_with_grace());
  engine->go_offline();
  clock.advance(8);
  EXPECT_TRUE(parts->health.is_comfyui_online_with_grace());
  clock.advance(3);
  EXPECT_FALSE(parts->health.is_comfyui_online_with_grace());
  engine->go_online();
  EXPECT_TRUE(parts->health.is_comfyui_online_with_grace());
}

TEST_F(StageServicesWiring, LibraryAndOrchestrator) {
  // A hand-added overview document lets the overview run before the script is confirmed.
  library.add_text_asset(pid, "prompt_overview", "", "", "{\"characters\": [{\"name\": \"林\"}]}");
  std::vector<std::string> lines;
  EXPECT_TRUE(parts->upstream.validate_stage_prerequisites(pid, "prompt_overview", [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines.front(), "📋 检测到自定义提示词总纲文档，跳过 script 前置检查");
  // The whole document is placed under "characters", hence the key nested inside itself.
  EXPECT_EQ(parts->upstream.gather_upstream(pid, "video_gen")["characters"], Json({{"characters", {{{"name", "林"}}}}}));

  // Continuation reset through the real index: failed images back to prompt_ready, videos gone.
  Json image = production::make_asset(production::KIND_CHARACTER_IMAGE, "林", "三视图", "characters");
  // Gives the image the leftovers of a failed task, so the reset has a state, a task id and an
  // error to clear.
  image["state"] = production::STATE_FAILED;
  image["task_id"] = "t1";
  image["error"] = "显存不足";
  Json video = production::make_asset(production::KIND_STORYBOARD_VIDEO, "S1", "雨夜", "video_prompts");
  library.register_pipeline_assets(pid, Json::array({image, video}));
  // Set before the reset, because the flag selects the continuation behaviour: the image record is
  // kept and rewound, while the video record is removed.
  store.update_meta(pid, [](Json& m) { m["continuation"] = true; });
  EXPECT_EQ(parts->resets.reset_downstream_stages(pid, "prompt_overview"), 5);
  const Json images = library.list_assets_by_kind(pid, production::KIND_CHARACTER_IMAGE);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["state"], production::STATE_PROMPT_READY);
  EXPECT_TRUE(images[0]["task_id"].is_null());
  EXPECT_TRUE(images[0]["error"].is_null());
  EXPECT_TRUE(library.list_assets_by_kind(pid, production::KIND_STORYBOARD_VIDEO).empty());

  // Checked before and after the submit, so the busy flag is shown to come from the submitted
  // task.
  EXPECT_FALSE(health()["orchestrator_busy"]);
  orchestrator.submit("llm", {{"project_id", pid}});
  EXPECT_TRUE(health()["orchestrator_busy"]);
}

}  // namespace
}  // namespace orvane::app
