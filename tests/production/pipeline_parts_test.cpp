// Each part of the pipeline built with its neighbours and no face: the task reports take up a
// report without the orchestrator's listener, the queue asks a stand-in which assets are in
// flight, the road registers what a stand-in derivation gives, the resets stop an asset
// through the task map they share. Record stamps follow the injected clock.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/fs.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "pipeline_fake.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "stages/llm/translator.h"
#include "stages/stage_state.h"
#include "test_util.h"

namespace orvane::production::pipeline_parts_test {
namespace {

using testing_pipeline::ScriptedNeighbours;

constexpr char kProject[] = "P1";

struct InFlightStandIn final : InFlightAssets {
  std::set<AssetKey> keys;
  bool is_asset_in_flight(const std::string& pid, const std::string& asset_id) const override {
    return keys.count({pid, asset_id}) > 0;
  }
};

struct PlentyOfMemory final : MemoryProbe {
  uint64_t available_memory() const override { return uint64_t{8} << 30; }
};

struct PayloadStandIn final : PayloadSource {
  Json build_payload(const std::string& pid, const Json& asset) override {
    return Json{{"positive_prompt", "雨夜"}, {"_pid", pid}, {"_asset_id", asset["asset_id"]}};
  }
};

struct DerivationStandIn final : StageDerivation {
  Json records = Json::array();
  std::vector<std::string> asked;
  Json derive(const std::string& pid, const std::string& stage) override {
    asked.push_back(pid + "/" + stage);
    return records;
  }
};

// The built services over a temporary folder (no engine: nothing here reaches it), a manual
// clock, the change listeners with one listener counting the project's notices.
class PartFixture : public ::testing::Test {
 protected:
  PartFixture() {
    store.save_meta(kProject, Json{{"project_id", kProject}, {"title", "t"}, {"production_mode", "step"}});
    changes.on_change(kProject, [this] { ++notices; });
  }

  PipelineBase base() {
    return PipelineBase{store,    library,  resolver,    orchestrator, client, registry, selector,
                        params,   wf_store, stage_state, translator,   side};
  }
  // A stored pipeline asset.
  Json add(const std::string& owner, const std::string& state, const std::string& task_id = "") {
    Json a = make_asset(KIND_SCENE_IMAGE, owner, "雨夜的老街 " + owner, "test", owner);
    a["state"] = state;
    if (!task_id.empty()) a["task_id"] = task_id;
    library.index().update(kProject, [&](Json& index) {
      index["pipeline_assets"].push_back(a);
      return true;
    });
    return a;
  }
  Json stored(const Json& asset) { return library.get_asset(kProject, jstr(asset, "asset_id")).value(); }
  std::string stamp_at(double t) { return local_time("%Y-%m-%d %H:%M:%S", t); }

  testing_support::TempFolder tmp{"orvane_pipeline_parts"};
  ProjectStore store{tmp.path / "projects"};
  AssetLibrary library{tmp.path / "projects", tmp.path / "assets"};
  ElementResolver resolver{store, tmp.path / "projects", tmp.path / "assets"};
  engine::ComfyUIClient client{"http://127.0.0.1:9"};
  engine::WorkflowStore wf_store{tmp.path / "workflows", tmp.path / "app"};
  engine::WorkflowRegistry registry{tmp.path / "registry.json", wf_store, tmp.path / "comfy"};
  engine::WorkflowSelector selector{registry};
  engine::WorkflowParams params{store, registry};
  stages::StageState stage_state;
  stages::Translator translator{LlmFn{}};
  Orchestrator orchestrator{LlmFn{}};  // its worker never starts: tasks stay queued
  ScriptedNeighbours side{client};
  ManualClock clock{1'000'000'000.0};
  TaskMap tasks;
  PipelineChanges changes;
  int notices = 0;
  PlentyOfMemory memory;
  PayloadStandIn payload;
  DerivationStandIn derivation;
};

// The reports and the queue they map tasks into, with a stand-in for nothing else.
class ReportsAndQueue : public PartFixture {
 protected:
  TaskReports reports{base(), tasks, queue, changes, clock};
  AssetQueue queue{base(), tasks, reports, derivation, memory, changes, clock, &payload};
};

// A task sent for an asset from outside the pipeline reports: the asset takes it up and the
// queue maps it, stamped at the clock's time, whatever the wall clock says.
TEST_F(ReportsAndQueue, AReportTakesUpTheAssetStampedAtTheClocksTime) {
  const Json first = add("甲", STATE_PROMPT_READY);
  const Json second = add("乙", STATE_PROMPT_READY);
  for (const auto& [asset, at] : {std::pair<Json, double>{first, 1'000'000'000.0}, {second, 1'300'000'000.0}}) {
    clock.set(at);
    const TaskPtr task = orchestrator.create_task(
        "scene_image", Json{{"_pid", kProject}, {"_asset_id", asset["asset_id"]}});
    reports.on_task_update(task);
    const Json r = stored(asset);
    EXPECT_EQ(r["task_id"], Json(task->task_id()));
    EXPECT_EQ(r["state"], STATE_QUEUED);
    EXPECT_EQ(r["updated_at"], stamp_at(at));
    EXPECT_EQ(tasks.find(task->task_id()), std::optional<AssetKey>(AssetKey{kProject, jstr(asset, "asset_id")}));
  }
  EXPECT_NE(stamp_at(1'000'000'000.0), stamp_at(1'300'000'000.0));
}

// The queue alone, the in-flight answer a stand-in's.
class QueueAlone : public PartFixture {
 protected:
  InFlightStandIn in_flight;
  AssetQueue queue{base(), tasks, in_flight, derivation, memory, changes, clock, &payload};
};

// A batch queues again an asset whose task no part knows, unless its report is being handled.
TEST_F(QueueAlone, ABatchLeavesAnAssetInFlightAndQueuesOneWhoseTaskIsGone) {
  const Json held = add("甲", STATE_QUEUED, "gone_1");
  const Json freed = add("乙", STATE_QUEUED, "gone_2");
  in_flight.keys.insert({kProject, jstr(held, "asset_id")});
  EXPECT_EQ(queue.batch_generate(kProject, KIND_SCENE_IMAGE), 1);
  EXPECT_EQ(stored(held)["task_id"], "gone_1");
  const Json requeued = stored(freed);
  EXPECT_EQ(requeued["state"], STATE_QUEUED);
  ASSERT_TRUE(requeued["task_id"].is_string());
  EXPECT_NE(requeued["task_id"], "gone_2");
  EXPECT_TRUE(orchestrator.get_task(requeued["task_id"].get<std::string>()));
  EXPECT_GE(notices, 1);
}

// The whole set of parts a face would close, without the face.
class PartsWithoutFace : public ReportsAndQueue {
 protected:
  AutoRoad road{base(), tasks, queue, reports, derivation, changes, clock};
  AssetResets resets{base(), tasks, queue, reports, changes, clock};
};

// A confirmed stage's assets come from the derivation the road is given and are registered
// once, with one notice; a project produced step by step plans no automatic run.
TEST_F(PartsWithoutFace, TheRoadRegistersWhatItsDerivationGives) {
  derivation.records = Json::array({make_asset(KIND_CHARACTER_IMAGE, "林夏", "林夏的三视图", "characters", "林夏")});
  const Json items = road.on_stage_confirmed(kProject, "characters");
  EXPECT_EQ(derivation.asked, std::vector<std::string>{std::string(kProject) + "/characters"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(library.get_asset(kProject, jstr(items[0], "asset_id")));
  EXPECT_EQ(notices, 1);
  EXPECT_FALSE(road.is_auto_running(kProject));
}

// A stop takes the asset's entry out of the task map and puts the record back, stamped at the
// clock's time.
TEST_F(PartsWithoutFace, AStopReachesTheTaskMapAndStampsAtTheClocksTime) {
  const Json asset = add("甲", STATE_QUEUED, "gone_1");
  tasks.put("gone_1", {kProject, jstr(asset, "asset_id")});
  clock.set(1'200'000'000.0);
  const Json r = resets.stop_asset(kProject, jstr(asset, "asset_id"));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["state"], STATE_PROMPT_READY);
  EXPECT_FALSE(tasks.find("gone_1"));
  const Json now = stored(asset);
  EXPECT_EQ(now["state"], STATE_PROMPT_READY);
  EXPECT_EQ(now["updated_at"], stamp_at(1'200'000'000.0));
  EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace orvane::production::pipeline_parts_test
