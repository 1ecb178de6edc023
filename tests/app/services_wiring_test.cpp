// The composed program: the real Services built over a temporary folder. Every seam the
// running program needs is set, and the asset library sees the orchestrator's live tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/composed_program.h"
#include "app/services.h"
#include "core/comfyui_discovery.h"
#include "production/assets/asset_model.h"
#include "test_util.h"

namespace orvane::app {
namespace {

// an engine port nothing answers on: the start-up alignment and the recovery reach no one's engine
ComposedProgram* const program = add_composed_program("orvane_services", [](const std::filesystem::path& folder) {
  testing_support::spit(folder / "settings.json", R"({"comfyui_host": "127.0.0.1", "comfyui_port": 9})");
});

Services& composed() { return program->services(); }

class ComposedServices : public ::testing::Test {
 protected:
  Services* services = &composed();
};

// The neighbours handed over after construction (or reached through a later-built one) are
// the program's own services.
TEST_F(ComposedServices, EveryNeighbourSetLaterIsTheProgramsOwn) {
  Services& s = *services;
  EXPECT_EQ(s.library.engine(), &s.library_engine);
  const auto& tasks = s.orchestrator.engine();
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(&tasks->starter, static_cast<engine::EngineStarter*>(&s.manager));
  EXPECT_EQ(&tasks->choices, static_cast<engine::WorkflowChoices*>(&s.selector));
  EXPECT_EQ(&tasks->lookup, static_cast<engine::WorkflowLookup*>(&s.registry));
  EXPECT_EQ(&tasks->runs, static_cast<production::AssetRuns*>(&s.asset_run));
  EXPECT_EQ(tasks->records, static_cast<production::PromptRecords*>(&s.prompt_records));
  EXPECT_TRUE(s.setup_wizard.options().apply_settings);
  EXPECT_TRUE(s.setup_wizard.options().running_engine_folder);
  EXPECT_EQ(&s.project_routes.other_work, static_cast<const production::OtherEngineWork*>(&s.outside_work));
}

// The stage stop's "other work on the engine" is the program's: a toolbox run under way, or a
// ticket of engine work of another owner (or of none); the project's own ticket is no reason.
TEST_F(ComposedServices, TheStopSeesTheToolboxRunsAndTheOtherEngineWork) {
  Services& s = *services;
  const production::OtherEngineWork& other = s.project_routes.other_work;
  EXPECT_FALSE(other.other_than("20240101_10000001"));
  {
    tools::ToolRunMark run(s.tool_runs);
    EXPECT_TRUE(other.other_than("20240101_10000001"));
  }
  {
    const EngineWork::Ticket own = s.engine_work.begin("20240101_10000001");
    EXPECT_FALSE(other.other_than("20240101_10000001"));
    EXPECT_TRUE(other.other_than("20240101_10000002"));
  }
  {
    const EngineWork::Ticket none = s.engine_work.begin();
    EXPECT_TRUE(other.other_than("20240101_10000001"));
  }
  EXPECT_FALSE(other.other_than("20240101_10000001"));
}

// The stage runner's parts reach the program's own library, pipeline, engine and exports; the
// stage run hands its work to the parts of the program, with the program's text builder and
// generation run, and logs its events to the program's issue log; the commits repair with the
// program's storyboard repair. The outline upload shares the library and the parts' reset, and
// the pipeline reaches the stage run, the drafts, the commits and the model passes.
TEST_F(ComposedServices, StageRunnerPartsAreTheProgramsNeighbours) {
  Services& s = *services;
  const stages::StageRunNeighbours& r = s.stage_parts.runner.neighbours();
  EXPECT_EQ(&r.store, &s.store);
  EXPECT_EQ(&r.llm, &s.llm);
  EXPECT_EQ(&r.assets, static_cast<stages::AssetPort*>(&s.stage_assets));
  EXPECT_EQ(&r.exports, static_cast<stages::ExportPort*>(&s.stage_exports));
  EXPECT_EQ(&r.state, &s.stage_state);
  EXPECT_EQ(&r.upstream, &s.stage_parts.upstream);
  EXPECT_EQ(&r.passes, &s.stage_parts.passes);
  EXPECT_EQ(&r.drafts, &s.stage_parts.drafts);
  EXPECT_EQ(&r.commits, &s.stage_parts.commits);
  EXPECT_EQ(&r.generation, static_cast<stages::GenerationStageRun*>(&s.stage_parts.generation));
  EXPECT_EQ(&r.builder, static_cast<const stages::TextBuilder*>(&s.stage_parts.text_builder));
  EXPECT_EQ(r.issue_log, &s.issue_log);
  // The outline upload reaches the same library and the parts' reset.
  EXPECT_EQ(&s.outline_import.services().assets, static_cast<stages::AssetPort*>(&s.stage_assets));
  EXPECT_EQ(&s.outline_import.services().reset, static_cast<stages::DownstreamReset*>(&s.stage_parts.resets));
  EXPECT_TRUE(s.outline_import.services().later_gate) << "the upload asks before later work goes";
  // The project routes hold the parts they use, and the stage run.
  const production::RouteStageParts& routes = s.project_routes.stages;
  EXPECT_EQ(&routes.state, &s.stage_state);
  EXPECT_EQ(&routes.upstream, &s.stage_parts.upstream);
  EXPECT_EQ(&routes.generation, &s.stage_parts.generation);
  EXPECT_EQ(&routes.drafts, &s.stage_parts.drafts);
  EXPECT_EQ(&routes.commits, &s.stage_parts.commits);
  EXPECT_EQ(&routes.health, &s.stage_parts.health);
  EXPECT_EQ(&s.project_routes.run, static_cast<stages::StageRun*>(&s.stage_parts.runner));
  const PipelineStageParts& pipeline = s.pipeline_side.stages();
  EXPECT_EQ(&pipeline.run, static_cast<stages::StageRun*>(&s.stage_parts.runner));
  EXPECT_EQ(&pipeline.drafts, &s.stage_parts.drafts);
  EXPECT_EQ(&pipeline.commits, &s.stage_parts.commits);
  EXPECT_EQ(&pipeline.passes, &s.stage_parts.passes);
}

// The parts as built work on each other: a draft the program's drafts hold is what its commits
// confirm, and the generation run's dependency check reads the program's store; the text run's
// builder is the model's.
TEST_F(ComposedServices, StageRunnerPartsWorkTogether) {
  Services& s = *services;
  const std::string pid = "20240101_00000002";
  s.store.save_meta(pid, Json{{"project_id", pid}, {"title", "t"}});
  s.stage_parts.drafts.save_draft(pid, "outline", Json{{"title", "草稿"}}, Json::array(), stages::passing_review());
  s.stage_parts.commits.confirm_stage(pid, "outline");
  EXPECT_EQ(s.store.load_stage(pid, "outline"), Json({{"title", "草稿"}}));
  EXPECT_EQ(s.store.stage_status(pid, "outline"), "confirmed");
  EXPECT_TRUE(s.stage_parts.drafts.load_review(pid, "outline").contains("confirmed_at"));
  const auto refused = s.stage_parts.generation.generation_dependency_failure(pid, "video_gen");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("❌「视频片段」阶段依赖「", 0), 0u) << *refused;
  EXPECT_NE(dynamic_cast<const stages::ModelTextBuilder*>(&s.stage_parts.runner.neighbours().builder), nullptr);
}

// The pipeline's parts are the ones the routes, the stage runner's port and the face reach: a
// task's report comes through the face's listener to the task reports and the queue, the stage
// routes' reset puts the asset record back and tells the program's change listeners, and the
// stage port's readiness is the queue's.
TEST_F(ComposedServices, PipelinePartsAreTheOnesTheirCallersReach) {
  Services& s = *services;
  EXPECT_EQ(&s.project_routes.pipeline, static_cast<production::PipelineResets*>(&s.pipeline_parts.resets));
  EXPECT_EQ(&s.project_routes.auto_runs, static_cast<production::AutoRuns*>(&s.pipeline_parts.road));
  EXPECT_EQ(&s.asset_routes.pipeline, static_cast<production::AssetPipeline*>(&s.pipeline_parts.queue));
  EXPECT_EQ(&s.asset_routes.changes, &s.pipeline_parts.changes);
  EXPECT_EQ(s.asset_routes.stop, static_cast<production::AssetStop*>(&s.pipeline_parts.resets));
  EXPECT_EQ(&s.production_services.queue, &s.pipeline_parts.queue);
  EXPECT_EQ(&s.production_services.resets, &s.pipeline_parts.resets);
  EXPECT_EQ(&s.production_services.road, &s.pipeline_parts.road);
  EXPECT_EQ(&s.production_services.changes, &s.pipeline_parts.changes);

  const std::string pid = "20240101_00000002";
  s.store.save_meta(pid, Json{{"project_id", pid}, {"title", "t"}});
  int notices = 0;
  const production::ChangeHandle h = s.pipeline_parts.changes.on_change(pid, [&notices] { ++notices; });
  Json a = production::make_asset(production::KIND_SCENE_IMAGE, "街口", "prompt", "test", "街口");
  a["state"] = production::STATE_PROMPT_READY;
  s.library.index().update(pid, [&](Json& index) {
    index["pipeline_assets"].push_back(a);
    return true;
  });
  const std::string aid = jstr(a, "asset_id");

  // The asset's task, mapped as a queueing maps it, is cancelled: its report comes through the
  // face's listener to the task reports, which take the entry out of the queue's map.
  const production::TaskPtr task = s.orchestrator.create_task("scene_image", Json{{"_pid", pid}, {"_asset_id", aid}});
  const std::string tid = task->task_id();
  s.pipeline_parts.tasks.put(tid, {pid, aid});
  s.library.set_asset_state(pid, aid, production::STATE_QUEUED, Json{{"task_id", tid}});
  ASSERT_EQ(s.orchestrator.cancel_task(tid, "test"), std::optional<std::string>("queued"));
  EXPECT_FALSE(s.pipeline_parts.tasks.find(tid));

  // The task gone, the stage routes' reset puts the asset back and tells the live views.
  s.orchestrator.remove_tasks([&tid](const production::Task& t) { return t.task_id() == tid; });
  EXPECT_EQ(s.project_routes.pipeline.reset_interrupted_assets(pid, production::KIND_SCENE_IMAGE, false), 1);
  const Json r = s.library.get_asset(pid, aid).value();
  EXPECT_EQ(r["state"], production::STATE_PROMPT_READY);
  EXPECT_EQ(r["task_id"], nullptr);
  EXPECT_EQ(notices, 1);

  // The stage port's readiness is the queue's, said for the user: no internal id.
  Json waiting = a;
  waiting["depends_on"] = Json::array({"missing_asset"});
  const std::string why = s.stage_pipeline.wait_reason(pid, waiting);
  EXPECT_NE(why.find("依赖的素材已不存在"), std::string::npos) << why;
  EXPECT_EQ(why.find("missing_asset"), std::string::npos) << why;
  s.pipeline_parts.changes.off_change(pid, h);
}

// A ComfyUI folder the wizard sets after the start is the user's own sync's to fill: the
// start-up sync, whenever it runs, goes to the root the program started with (here none).
TEST_F(ComposedServices, StartUpSyncKeepsToTheRootOfTheStartWhileTheWizardSetsANewOne) {
  Services& s = *services;
  namespace fs = std::filesystem;
  const fs::path app_dir = s.workflow_syncer.source_dir().parent_path();
  fs::create_directories(app_dir / "workflows");
  testing_support::spit(app_dir / "workflows" / "【软件专用】测试.json", "{}");
  testing_support::TempFolder comfy("orvane_wizard_root");
  for (const char* d : {"custom_nodes", "models", "user/default/workflows"}) fs::create_directories(comfy.path / d);
  testing_support::spit(comfy.path / "main.py", "# ComfyUI\n");
  const fs::path target = comfy.path / "user" / "default" / "workflows";
  const std::string root_before = s.workflow_syncer.comfyui_root();
  ASSERT_EQ(root_before, "");

  s.settings.set("comfyui_root", comfy.path.string());
  s.apply_engine_settings();
  ASSERT_EQ(s.workflow_syncer.target_dir(), target);

  const Json startup = s.web->options().sync_workflows(false);
  EXPECT_EQ(startup["synced"], Json::array()) << startup.dump();
  EXPECT_FALSE(fs::exists(target / "【软件专用】测试.json"));

  const Json users = s.workflow_syncer.sync_workflows(false);  // the engine card's button
  EXPECT_EQ(users["synced"], Json::array({"【软件专用】测试.json"})) << users.dump();
  EXPECT_TRUE(fs::exists(target / "【软件专用】测试.json"));

  s.settings.set("comfyui_root", nullptr);
  s.apply_engine_settings();
  fs::remove(app_dir / "workflows" / "【软件专用】测试.json");
}

// A ComfyUI folder the wizard sets while the program runs is where the canvas and the toolbox
// find the engine's files from then on: a tool result resolves to its file in that folder.
TEST_F(ComposedServices, AFolderTheWizardSetsIsWhereResultsAreFound) {
  Services& s = *services;
  namespace fs = std::filesystem;
  testing_support::TempFolder comfy("orvane_wizard_outputs");
  for (const char* d : {"custom_nodes", "models", "user/default/workflows", "output/upscale"})
    fs::create_directories(comfy.path / d);
  testing_support::spit(comfy.path / "main.py", "# ComfyUI\n");
  testing_support::spit(comfy.path / "output" / "upscale" / "image_00001_.png", "png");
  s.settings.set("comfyui_root", comfy.path.string());
  s.apply_engine_settings();

  web::Request req;
  req.body = dump_stream(Json{{"url", "http://127.0.0.1:8188/view?filename=image_00001_.png&type=output&subfolder=upscale"}});
  req.body_loaded = true;
  const web::Reply r = s.canvas.canvas_resolve_comfyui_url(req);
  EXPECT_EQ(r.status, 200) << r.body;
  // named inside the engine's folder; the name leads a run to the file in the folder set now
  const std::string name = parse_json(r.body)["local_path"];
  EXPECT_EQ(name, "output/upscale/image_00001_.png");
  EXPECT_EQ(s.tool_routes.runner().local_path(name), comfy.path / "output" / "upscale" / "image_00001_.png");
  EXPECT_EQ(s.tool_routes.runner().comfy_folder("output"), comfy.path / "output");

  s.settings.set("comfyui_root", nullptr);
  s.apply_engine_settings();
}

// The recovery asks what the page's question asks: a waiting draft of an automatic project
// whose confirmation would clear or mark later work is left to the user; one that touches
// nothing is confirmed.
TEST_F(ComposedServices, RecoveryLeavesADraftThatWouldClearOrMarkLaterWork) {
  Services& s = *services;
  struct Row {
    const char* name;
    const char* pid;
    Json overview_status;  // the later stage's status; null: pending
    bool overview_record;  // the later stage holds an output
    const char* action;
  };
  const std::vector<Row> rows = {
      {"nothing later", "20240101_00000011", "pending", false, "auto_confirmed"},
      {"later stage would be cleared", "20240101_00000012", "confirmed", true, "awaiting_user"},
      {"later stage would be marked", "20240101_00000013", "failed", false, "awaiting_user"},
  };
  for (const auto& r : rows) {
    s.store.save_meta(r.pid, Json{{"project_id", r.pid},
                                  {"title", "t"},
                                  {"production_mode", "auto"},
                                  {"current_stage", "script"},
                                  {"stage_status",
                                   {{"setup", "confirmed"},
                                    {"outline", "confirmed"},
                                    {"script", "awaiting_confirm"},
                                    {"prompt_overview", r.overview_status}}}});
    s.store.save_stage(r.pid, "script", Json{{"scenes", Json::array({{{"title", "旧"}}})}});
    s.stage_parts.drafts.save_draft(r.pid, "script", Json{{"scenes", Json::array({{{"title", "新"}}})}}, Json::array(),
                              Json::object());
    if (r.overview_record) s.store.save_stage(r.pid, "prompt_overview", Json{{"characters", Json::array()}});
  }
  s.pipeline_parts.road.forget_recovery();
  std::map<std::string, std::string> actions;
  for (const auto& rec : s.pipeline_parts.road.recover_auto_pipeline()) actions[rec.pid + "/" + rec.stage] = rec.action;
  for (const auto& r : rows) {
    EXPECT_EQ(actions[std::string(r.pid) + "/script"], r.action) << r.name;
    const bool left = std::string(r.action) == "awaiting_user";
    EXPECT_EQ(s.store.stage_status(r.pid, "script"), left ? "awaiting_confirm" : "confirmed") << r.name;
    if (!left) continue;
    // Nothing later changed, the draft still waits.
    EXPECT_EQ(s.store.stage_status(r.pid, "prompt_overview"), r.overview_status.get<std::string>()) << r.name;
    EXPECT_FALSE(s.stage_parts.drafts.load_draft(r.pid, "script").is_null()) << r.name;
    EXPECT_FALSE(jget(s.store.get_meta(r.pid), "upstream_changed").contains("prompt_overview")) << r.name;
  }
  // The confirmed draft's project went on to its next stage on a thread of its own: it ends
  // (the engine answers nowhere) before the test does.
  EXPECT_TRUE(s.pipeline_parts.road.wait_auto_threads(60));
}

// A re-derivation (the sync, an upstream confirmation) keeps an asset whose task still lives,
// and puts back one whose task the orchestrator does not know.
TEST_F(ComposedServices, ReDerivationKeepsAssetsWhoseTaskLives) {
  Services& s = *services;
  const std::string pid = "20240101_00000001";
  s.store.save_meta(pid, Json{{"project_id", pid}, {"title", "t"}});
  const std::string live = s.orchestrator.create_task("character_three_view", Json{{"_pid", pid}})->task_id();

  struct Row {
    const char* owner;
    std::string state, task_id, after_state;
    bool task_kept;
  };
  const std::vector<Row> rows = {
      {"甲", production::STATE_GENERATING, live, production::STATE_GENERATING, true},
      {"乙", production::STATE_QUEUED, "gone_task", production::STATE_PROMPT_READY, false},
  };
  Json derived = Json::array();
  for (const auto& r : rows) {
    Json a = production::make_asset(production::KIND_CHARACTER_IMAGE, r.owner, "prompt", "test", r.owner);
    derived.push_back(a);
    a["state"] = r.state;
    a["task_id"] = r.task_id;
    s.library.index().update(pid, [&](Json& index) {
      index["pipeline_assets"].push_back(a);
      return true;
    });
  }
  s.library.register_pipeline_assets(pid, derived);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json a = s.library.get_asset(pid, jstr(derived[i], "asset_id")).value();
    EXPECT_EQ(jstr(a, "state"), rows[i].after_state) << rows[i].owner;
    EXPECT_EQ(jget(a, "task_id") == Json(rows[i].task_id), rows[i].task_kept) << rows[i].owner;
  }
}

}  // namespace
}  // namespace orvane::app
