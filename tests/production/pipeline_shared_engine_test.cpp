// One engine for many projects: a deleted project's work ends and another project's goes on at
// once; silent submits of one project hold another's asset for seconds only, with the tasks
// left waiting on the engine bounded; the node catalogue is read once and a wedged one fails its
// asset with the reason; a prompt stopped on its way to the engine is ended when it arrives; an
// id another asset records is never taken.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "engine/engine_manager.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

constexpr char kOther[] = "P2";

class SharedEngine : public PipelineFixture {
 protected:
  // A scene image of another project.
  Json add_other(const std::string& owner) {
    store.save_meta(kOther, Json{{"project_id", kOther}, {"title", "o"}, {"art_style", "realistic"},
                                 {"production_mode", "step"}});
    Json a = make_asset(KIND_SCENE_IMAGE, owner, "海边的灯塔 " + owner, "test", "镜头" + owner);
    a["state"] = STATE_PROMPT_READY;
    library.index().update(kOther, [&](Json& index) {
      index["pipeline_assets"].push_back(a);
      return true;
    });
    return a;
  }
  std::string other_state(const Json& a) {
    const auto r = library.get_asset(kOther, jstr(a, "asset_id"));
    return r ? jstr(*r, "state") : "<gone>";
  }
  // Scene images of the fixture's project, owners "QX1", "QX2", ...
  std::vector<Json> queue_many(int n) {
    std::vector<Json> out;
    for (int i = 1; i <= n; ++i) out.push_back(add(KIND_SCENE_IMAGE, "QX" + std::to_string(i)));
    for (const Json& a : out) EXPECT_TRUE(pl->queue.queue_single(kPid, a["asset_id"]));
    return out;
  }
  size_t prompts_with(const std::string& marker) {
    size_t n = 0;
    for (const auto& r : engine->requests_to("/prompt"))
      if (r.method == "POST" && r.body.find(marker) != std::string::npos) ++n;
    return n;
  }
  size_t catalogue_requests() {
    size_t n = 0;
    for (const auto& r : engine->requests())
      if (r.path.rfind("/object_info", 0) == 0) ++n;
    return n;
  }
  // A sampler step that lasts, so that a queue of prompts takes a while.
  void slow_runs(std::chrono::milliseconds d) {
    fake::NodeScript slow;
    slow.delay = d;
    engine->set_node_script("KSampler", slow);
  }
  void end_test() {
    pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "test end");
    pl->resets.force_reset_stage_tasks(kOther, KIND_SCENE_IMAGE, "test end");
  }
};

// A project deleted while 52 of its images wait: nothing more of it reaches the engine after
// the deletion, and another project's image is made within seconds.
TEST_F(SharedEngine, ADeletedProjectsWorkEndsAndAnotherProjectsGoesOn) {
  slow_runs(600ms);
  make_pipeline();
  queue_many(52);
  ASSERT_TRUE(eventually([&] { return prompts_with("QX") >= 2; }, 20000));
  // what the delete route does: the project's work ends, then its folder goes
  pl->resets.end_project_work(kPid, "项目已删除，任务已取消");
  store.delete_project(kPid);
  const size_t sent = prompts_with("QX");
  const Json other = add_other("B-1");
  const auto start = Steady::now();
  ASSERT_TRUE(pl->queue.queue_single(kOther, other["asset_id"]));
  ASSERT_TRUE(eventually([&] { return other_state(other) == STATE_GENERATED; }, 30000)) << other_state(other);
  EXPECT_LT(since(start), 8.0);
  ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(prompts_with("QX"), sent) << "nothing of the deleted project is sent after its deletion";
  EXPECT_FALSE(orch->is_busy());
}

// 52 submits of one project taken in and never answered: another project's image is made
// within seconds, not after 52 silences in a row, and only a few of the silent tasks are left
// waiting on the engine meanwhile.
TEST_F(SharedEngine, SilentSubmitsOfOneProjectHoldAnotherForSecondsOnly) {
  fake::HttpFault silent;
  silent.method = "POST";
  silent.path = "/prompt";
  silent.status = 0;
  silent.delay = std::chrono::minutes(10);
  silent.body_contains = "QX";
  silent.times = -1;
  engine->add_http_fault(silent);
  make_pipeline();
  queue_many(52);
  ASSERT_TRUE(eventually([&] { return prompts_with("QX") >= 1; }, 10000));
  const Json other = add_other("B-1");
  const auto start = Steady::now();
  ASSERT_TRUE(pl->queue.queue_single(kOther, other["asset_id"]));
  ASSERT_TRUE(eventually([&] { return other_state(other) == STATE_GENERATED; }, 40000)) << other_state(other);
  EXPECT_LT(since(start), 15.0);
  // the silent ones left waiting stay few: the next waits for one of them to end
  std::this_thread::sleep_for(12s);
  EXPECT_LE(prompts_with("QX"), 4u);
  EXPECT_GE(prompts_with("QX"), 2u) << "a silent task does not hold its own project's next one for good";
  end_test();
}

// The engine holds the node catalogue request of the first image unanswered: that image fails
// within a minute saying why, and the next one is made.
TEST_F(SharedEngine, AWedgedCatalogueFailsItsAssetWithTheReason) {
  engine::WaitTuning t = client.wait_tuning();
  t.catalogue_timeout = 3;
  client.set_wait_tuning(t);
  clock.block_when = [](double s) { return s == RETRY_DELAY; };
  fake::HttpFault wedged;
  wedged.method = "GET";
  wedged.path = "/object_info";
  wedged.status = 0;
  wedged.delay = std::chrono::minutes(10);
  wedged.times = 1;
  engine->add_http_fault(wedged);
  make_pipeline();
  const Json first = add(KIND_SCENE_IMAGE, "S01");
  const Json second = add(KIND_SCENE_IMAGE, "S02");
  const auto start = Steady::now();
  ASSERT_TRUE(pl->queue.queue_single(kPid, first["asset_id"]));
  ASSERT_TRUE(pl->queue.queue_single(kPid, second["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(first) == STATE_FAILED || state_of(first) == STATE_GENERATED; }, 60000));
  EXPECT_EQ(state_of(first), STATE_FAILED);
  EXPECT_LT(since(start), 60.0);
  EXPECT_NE(jstr(stored(first), "error").find("ComfyUI 没有返回节点列表（/object_info 超过 30 秒无应答），可能有节点包卡住：重启 "
                                              "ComfyUI 后再试"),
            std::string::npos)
      << jstr(stored(first), "error");
  ASSERT_TRUE(eventually([&] { return state_of(second) == STATE_GENERATED; }, 30000)) << jstr(stored(second), "error");
  end_test();
}

// A second image of the same workflow reads nothing of the catalogue again.
TEST_F(SharedEngine, TheSecondImageMakesNoCatalogueRequest) {
  make_pipeline();
  const Json first = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, first["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(first) == STATE_GENERATED; }, 20000)) << jstr(stored(first), "error");
  const size_t read = catalogue_requests();
  EXPECT_GE(read, 1u);
  const Json second = add(KIND_SCENE_IMAGE, "S02");
  ASSERT_TRUE(pl->queue.queue_single(kPid, second["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(second) == STATE_GENERATED; }, 20000)) << jstr(stored(second), "error");
  EXPECT_EQ(catalogue_requests(), read);
}

// A stop while the submit is still on its way: the prompt that reaches the engine afterwards is
// ended there, and nothing of it runs to its end.
TEST_F(SharedEngine, AStopWhileTheSubmitIsOnItsWayLeavesNoPromptRunning) {
  slow_runs(3000ms);
  fake::HttpFault late;
  late.method = "POST";
  late.path = "/prompt";
  late.status = 0;
  late.delay = 2500ms;
  late.body_contains = "S01";
  late.late = true;
  engine->add_http_fault(late);
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  std::string prompt;
  ASSERT_TRUE(eventually([&] {
    prompt = jstr(jget(stored(scene), "extra"), "prompt_id");
    return !prompt.empty();
  }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(prompts_with("S01"), 0u) << "still on its way";
  ASSERT_TRUE(pl->resets.stop_asset(kPid, jstr(scene, "asset_id"))["ok"].get<bool>());
  ASSERT_TRUE(eventually([&] { return prompts_with("S01") == 1; }, 10000)) << "it arrives after the stop";
  ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(20)));
  const auto [done, error] = client.check_history_status(prompt);
  EXPECT_FALSE(done) << "the stopped prompt ran to its end";
  EXPECT_NE(state_of(scene), STATE_GENERATED);
}

// The engine answers an image's submit with the prompt another image of the project records,
// whose task has left the orchestrator's table, and whose history cannot be read: the id is
// refused all the same.
TEST_F(SharedEngine, AnIdAnotherAssetRecordsIsRefusedThoughItsTaskIsGone) {
  clock.block_when = [](double s) { return s == RETRY_DELAY; };
  make_pipeline();
  const Json first = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, first["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(first) == STATE_GENERATED; }, 20000));
  const std::string taken = jstr(jget(stored(first), "extra"), "prompt_id");
  ASSERT_FALSE(taken.empty());
  orch->clear_done();
  ASSERT_TRUE(orch->snapshot_tasks().empty());
  engine->add_http_fault(engine_answer("GET", "/history/" + taken, 500, "busy", -1));
  const Json second = add(KIND_SCENE_IMAGE, "S02");
  fake::HttpFault f = engine_answer("POST", "/prompt", 200,
                                    Json{{"prompt_id", taken}, {"number", 7}, {"node_errors", Json::object()}}.dump(), 1);
  f.body_contains = "S02";
  f.content_type = "application/json";
  engine->add_http_fault(f);
  ASSERT_TRUE(pl->queue.queue_single(kPid, second["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(second) == STATE_FAILED; }, 30000)) << state_of(second);
  const Json got = stored(second);
  EXPECT_NE(jstr(got, "error").find("ComfyUI 返回的任务与提交的不符"), std::string::npos) << jstr(got, "error");
  EXPECT_NE(jstr(jget(got, "extra"), "prompt_id"), taken);
  EXPECT_EQ(jstr(jget(stored(first), "extra"), "prompt_id"), taken);
  end_test();
}

// Every answer of the engine comes 3.5 s late, past the liveness check's wait: the engine is
// slow, not stopped. Its start is not refused, and the image and a model text are made.
TEST_F(SharedEngine, AnEngineAnsweringLateIsSlowNotStopped) {
  Settings settings(tmp.path / "settings.json");
  engine::EngineManagerOptions o;
  o.port = engine->port();
  o.base_url = engine->base_url();
  o.comfyui_root = tmp.path / "no_comfyui";
  o.workflow_dir = tmp.path / "no_comfyui" / "workflows";
  o.probe_thread = false;
  engine::EngineManager manager(o, settings);
  fake::HttpFault late;
  late.path = "*";
  late.status = 0;
  late.delay = 3500ms;
  late.times = -1;
  engine->add_http_fault(late);
  std::vector<std::string> said;
  EXPECT_TRUE(manager.ensure_running([&](const std::string& s) { said.push_back(s); }));
  for (const auto& s : said) EXPECT_EQ(s.find("❌"), std::string::npos) << s;
  EXPECT_EQ(manager.proc(), nullptr) << "no second engine was started";
  starter = [&](const StatusFn& on_status) { return manager.ensure_running(on_status); };
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED || state_of(scene) == STATE_FAILED; }, 180000));
  EXPECT_EQ(state_of(scene), STATE_GENERATED) << jstr(stored(scene), "error");
  LlmRequest text;
  text.custom_prompt = "写一句开场白";
  EXPECT_FALSE(llm.fn()(text).empty());
  end_test();
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
