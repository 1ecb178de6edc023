// Stopping one asset (its own task and prompt only), resetting a kind, redoing an asset and
// the forced reset of one project's task state, over the real orchestrator and the stand-in.
#include <gtest/gtest.h>

#include <map>

#include <opencv2/imgcodecs.hpp>

#include "base/errors.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

class PipelineReset : public PipelineFixture {
 protected:
  PipelineReset() {
    payload = [](const std::string& pid, const Json& asset) {
      return Json{{"_pid", pid}, {"_asset_id", asset["asset_id"]}, {"seed", 7}};
    };
  }
  // A small PNG at `p`.
  static void png(const fs::path& p) {
    fs::create_directories(p.parent_path());
    cv::imwrite(p.string(), cv::Mat(60, 90, CV_8UC3, cv::Scalar(10, 20, 30)));
  }
  // Another client's image prompt; its sampler is node "33".
  static Json other_client_workflow() {
    return Json::parse(R"({
    "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "v1-5-pruned-emaonly.safetensors"}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "x", "clip": ["4", 1]}},
    "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 48, "batch_size": 1}},
    "33": {"class_type": "KSampler", "inputs": {"seed": 1, "steps": 4, "cfg": 7.0, "sampler_name": "euler",
          "scheduler": "normal", "denoise": 1.0, "model": ["4", 0], "positive": ["6", 0], "negative": ["6", 0],
          "latent_image": ["5", 0]}},
    "8": {"class_type": "VAEDecode", "inputs": {"samples": ["33", 0], "vae": ["4", 2]}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "other", "images": ["8", 0]}}})");
  }
  fs::path media(const std::string& name) { return library.project_assets_dir(kPid) / "pipeline" / KIND_CHARACTER_IMAGE / name; }
};

TEST_F(PipelineReset, StopRefusals) {
  make_pipeline(false);
  EXPECT_EQ(pl->resets.stop_asset(kPid, "nope"), (Json{{"ok", false}, {"error", "资产不存在"}}));
  const std::map<std::string, std::string> shown = {
      {STATE_PROMPT_READY, "待生成"}, {STATE_GENERATED, "已生成"}, {STATE_CONFIRMED, "已确认"}, {STATE_FAILED, "失败"}};
  for (const char* st : {STATE_PROMPT_READY, STATE_GENERATED, STATE_CONFIRMED, STATE_FAILED}) {
    const Json a = add(KIND_SCENE_IMAGE, std::string("S") + st, st);
    const Json before = stored(a);
    EXPECT_EQ(pl->resets.stop_asset(kPid, a["asset_id"]),
              (Json{{"ok", false}, {"error", "资产当前状态为「" + shown.at(st) + "」，无法停止"}}));
    EXPECT_EQ(stored(a), before);
  }
}

TEST_F(PipelineReset, StopQueuedAssets) {
  make_pipeline(false);
  const Json a = add(KIND_SCENE_IMAGE, "S1");
  const std::string tid = pl->queue.queue_single(kPid, a["asset_id"]).value();
  ASSERT_TRUE(pl->tasks.find(tid));
  EXPECT_EQ(pl->resets.stop_asset(kPid, a["asset_id"]),
            (Json{{"ok", true}, {"interrupted_comfyui", false}, {"cancelled_task", true}, {"state", STATE_PROMPT_READY}}));
  const TaskPtr task = orch->get_task(tid);
  EXPECT_EQ(task->status(), "cancelled");
  EXPECT_EQ(task->error(), "用户停止生成，任务已取消");
  EXPECT_TRUE(task->finished_at());
  const Json rec = stored(a);
  EXPECT_EQ(rec["state"], STATE_PROMPT_READY);
  EXPECT_TRUE(rec["task_id"].is_null());
  EXPECT_TRUE(rec["error"].is_null());
  EXPECT_FALSE(pl->tasks.find(tid));
  EXPECT_TRUE(engine->requests_to("/interrupt").empty());

  // No known task: reset without touching the engine, whether queued or generating.
  for (const char* st : {STATE_QUEUED, STATE_GENERATING}) {
    const Json lost = add(KIND_SCENE_IMAGE, std::string("L") + st, st);
    EXPECT_EQ(pl->resets.stop_asset(kPid, lost["asset_id"]),
              (Json{{"ok", true}, {"interrupted_comfyui", false}, {"cancelled_task", false}, {"state", STATE_PROMPT_READY}}));
    EXPECT_EQ(state_of(lost), STATE_PROMPT_READY);
  }
  EXPECT_TRUE(engine->requests_to("/interrupt").empty());
  EXPECT_TRUE(engine->requests_to("/queue").empty());
}

TEST_F(PipelineReset, StopRunningInterruptsOnlyItsOwnPrompt) {
  payload = nullptr;  // the builder's scene payload, run on the stand-in
  fake::NodeScript slow;
  slow.delay = std::chrono::milliseconds(20000);
  slow.progress_steps = 40;
  engine->set_node_script("KSampler", slow);
  make_pipeline();
  const Json a = add(KIND_SCENE_IMAGE, "S1");
  const std::string tid = pl->queue.queue_single(kPid, a["asset_id"]).value();
  // The task knows its engine prompt once the engine's answer to the submit is read; the engine
  // runs it (rather than holding it in its queue) once its sampler reports progress.
  ASSERT_TRUE(eventually([&] {
    const TaskPtr task = orch->get_task(tid);
    return state_of(a) == STATE_GENERATING && !task->engine_prompt().empty() &&
           jget(task->latest_progress(), "max").is_number();
  }));

  // Another client's prompt waits behind ours.
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  Json wf = other_client_workflow();
  engine->set_node_script("33", fake::NodeScript{});
  const std::string other_id = other.queue_prompt(wf).first;

  const Json r = pl->resets.stop_asset(kPid, a["asset_id"]);
  EXPECT_EQ(r, (Json{{"ok", true}, {"interrupted_comfyui", true}, {"cancelled_task", true}, {"state", STATE_PROMPT_READY}}));
  EXPECT_EQ(state_of(a), STATE_PROMPT_READY);
  ASSERT_TRUE(eventually([&] { return !engine->requests_to("/interrupt").empty(); }));
  ASSERT_TRUE(engine->wait_idle(std::chrono::milliseconds(60000)));
  for (const auto& req : engine->requests_to("/interrupt")) {
    EXPECT_TRUE(req.json()["prompt_id"].is_string());
    EXPECT_NE(req.json()["prompt_id"], other_id);
  }
  for (const auto& req : engine->requests_to("/queue")) {
    if (req.method != "POST") continue;
    const Json body = req.json();
    EXPECT_FALSE(body.contains("clear"));
    const Json deleted = jget(body, "delete");
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), Json(other_id)), 0);
  }
  // The other prompt ran to its end; our asset kept its reset state.
  EXPECT_TRUE(truthy(other.get_history(other_id)));
  ASSERT_TRUE(eventually([&] { return !orch->is_busy(); }));
  EXPECT_EQ(state_of(a), STATE_PROMPT_READY);
  EXPECT_NE(orch->get_task(tid)->status(), "running");
}

// The task runs, but its prompt still waits behind another client's: no interrupt goes out, and
// the reply says so; the waiting prompt is taken out of the queue.
TEST_F(PipelineReset, StopOfARunningTaskWhosePromptWaitsSendsNoInterrupt) {
  payload = nullptr;
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  Json wf = other_client_workflow();
  fake::NodeScript slow;
  slow.delay = std::chrono::milliseconds(8000);
  slow.progress_steps = 16;
  engine->set_node_script("33", slow);
  const std::string other_id = other.queue_prompt(wf).first;
  make_pipeline();
  const Json a = add(KIND_SCENE_IMAGE, "S1");
  const std::string tid = pl->queue.queue_single(kPid, a["asset_id"]).value();
  ASSERT_TRUE(eventually([&] { return engine->requests_to("/prompt").size() >= 2; }));
  ASSERT_EQ(orch->get_task(tid)->status(), "running");

  EXPECT_EQ(pl->resets.stop_asset(kPid, a["asset_id"]),
            (Json{{"ok", true}, {"interrupted_comfyui", false}, {"cancelled_task", true}, {"state", STATE_PROMPT_READY}}));
  ASSERT_TRUE(eventually([&] { return !orch->is_busy(); }));
  EXPECT_TRUE(engine->requests_to("/interrupt").empty());
  EXPECT_TRUE(truthy(other.get_history(other_id)) || other.get_queue_status()["running_count"] == 1)
      << "the other prompt goes on";
}

TEST_F(PipelineReset, ResetAllWithSixCrops) {
  make_pipeline(false);
  std::vector<Json> sheets, crops;
  for (const char* name : {"阿明", "小红"}) {
    const Json s = add(KIND_CHARACTER_IMAGE, name, STATE_CONFIRMED, nullptr, nullptr, path_str(media(std::string(name) + ".png")));
    png(media(std::string(name) + ".png"));
    sheets.push_back(s);
    for (const char* view : {"front", "side", "back"}) {
      const fs::path file = media("view_crops") / (s["asset_id"].get<std::string>() + "_" + view + ".png");
      png(file);
      crops.push_back(add(KIND_CHARACTER_IMAGE, std::string(name) + view, STATE_CONFIRMED, nullptr,
                          Json{{"is_view_crop", true}, {"parent_asset_id", s["asset_id"]}}, path_str(file)));
    }
  }
  // A record naming a file outside the project's folder: reset, the file kept.
  const fs::path outside = tmp.path / "elsewhere.png";
  png(outside);
  const Json stray = add(KIND_CHARACTER_IMAGE, "路人", STATE_GENERATED, nullptr, nullptr, path_str(outside));
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });

  EXPECT_EQ(pl->resets.reset_all_assets(kPid, KIND_CHARACTER_IMAGE), 3);
  for (const Json& s : sheets) {
    const Json rec = stored(s);
    EXPECT_EQ(rec["state"], STATE_PROMPT_READY);
    EXPECT_TRUE(rec["media_path"].is_null());
    EXPECT_TRUE(rec["media_url"].is_null());
  }
  for (const Json& c : crops) EXPECT_FALSE(library.get_asset(kPid, c["asset_id"]));
  EXPECT_FALSE(fs::exists(media("view_crops")));
  EXPECT_FALSE(fs::exists(media("阿明.png")));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(state_of(stray), STATE_PROMPT_READY);
  EXPECT_EQ(changes.load(), 1);
  EXPECT_TRUE(logs.has("[pipeline] reset_all_assets: 重置 3 个原始资产，级联删除 6 个视角子资产"));

  logs.clear();
  EXPECT_EQ(pl->resets.reset_all_assets(kPid, KIND_SCENE_IMAGE), 0);
  EXPECT_EQ(changes.load(), 1);
  EXPECT_FALSE(logs.has("reset_all_assets"));
  // Scene images marked as crops are reset, never deleted.
  const Json marked = add(KIND_SCENE_IMAGE, "S1", STATE_FAILED, nullptr, Json{{"is_view_crop", true}, {"parent_asset_id", "X"}});
  EXPECT_EQ(pl->resets.reset_all_assets(kPid, KIND_SCENE_IMAGE), 1);
  EXPECT_EQ(state_of(marked), STATE_PROMPT_READY);
}

TEST_F(PipelineReset, RedoThroughTheSheetAndItsCrops) {
  std::vector<std::string> revised;
  services.revise_asset_prompts = [&](const std::string&, const std::string& kind, const std::string& instruction,
                                      const std::vector<std::string>& ids, const StatusFn&) {
    revised.push_back(kind + "|" + instruction + "|" + ids.at(0));
    return int64_t{1};
  };
  make_pipeline(false);
  const Json sheet = add(KIND_CHARACTER_IMAGE, "阿明", STATE_CONFIRMED, nullptr, nullptr, path_str(media("a.png")));
  png(media("a.png"));
  std::vector<Json> crops;
  for (const char* view : {"front", "side", "back"}) {
    const fs::path f = media("view_crops") / (std::string(view) + ".png");
    png(f);
    crops.push_back(add(KIND_CHARACTER_IMAGE, std::string("阿明") + view, STATE_CONFIRMED, nullptr,
                        Json{{"is_view_crop", true}, {"parent_asset_id", sheet["asset_id"]}}, path_str(f)));
  }
  std::vector<std::string> statuses;
  const auto tid = pl->resets.redo_asset(kPid, crops[1]["asset_id"], false, std::nullopt,
                                  [&](const std::string& s) { statuses.push_back(s); });
  ASSERT_TRUE(tid);
  EXPECT_EQ(statuses, std::vector<std::string>{"检测到是视角裁剪图，已切换为重做原始三视图"});
  // The confirmed sheet keeps its image and its views until its new image has landed.
  for (const Json& c : crops) EXPECT_TRUE(library.get_asset(kPid, c["asset_id"]));
  EXPECT_FALSE(fs::is_empty(media("view_crops")));
  EXPECT_EQ(state_of(sheet), STATE_QUEUED);
  EXPECT_EQ(stored(sheet)["media_path"], sheet["media_path"]);
  EXPECT_EQ(stored(sheet)["history"].size(), 1u);

  // Redoing the queued sheet stops its task first, and the instruction rewrites the prompt.
  const auto again = pl->resets.redo_asset(kPid, sheet["asset_id"], true, std::string("更年轻"));
  ASSERT_TRUE(again);
  EXPECT_EQ(orch->get_task(*tid)->status(), "cancelled");
  EXPECT_EQ(revised, std::vector<std::string>{"character_image|更年轻|" + sheet["asset_id"].get<std::string>()});
  EXPECT_EQ(stored(sheet)["extra"]["user_revised"], true);
  EXPECT_EQ(stored(sheet)["task_id"], *again);
  EXPECT_EQ(stored(sheet)["seed"], stored(sheet)["seed"]);

  // An orphan crop is deleted and nothing is queued.
  const Json orphan = add(KIND_CHARACTER_IMAGE, "孤儿", STATE_CONFIRMED, nullptr, Json{{"is_view_crop", true}});
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  EXPECT_FALSE(pl->resets.redo_asset(kPid, orphan["asset_id"]));
  EXPECT_FALSE(library.get_asset(kPid, orphan["asset_id"]));
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(pl->queue.cascade_delete_view_crops(kPid, "nobody"), 0);
}

// A result that arrives while the stop cancels the task stays: the reset is written only while
// the record still names the stopped task, and the reply gives the state the asset is in.
TEST_F(PipelineReset, StopLeavesAResultThatArrivedMeanwhile) {
  make_pipeline(false);
  const Json a = add(KIND_SCENE_IMAGE, "S1");
  const std::string tid = pl->queue.queue_single(kPid, a["asset_id"]).value();
  const std::string aid = a["asset_id"];
  // The task's report of the cancel comes while the record already holds the finished result.
  const ListenerHandle h = orch->on_progress([&](const TaskPtr& t) {
    if (t->task_id() != tid || t->status() != "cancelled") return;
    library.edit_pipeline_asset(kPid, aid, [](Json& r) {
      r["state"] = STATE_GENERATED;
      r["task_id"] = "T_next";
      r["media_path"] = "/done.png";
      return true;
    });
  });
  const Json r = pl->resets.stop_asset(kPid, aid);
  orch->off_progress(h);
  EXPECT_EQ(r, (Json{{"ok", true}, {"interrupted_comfyui", false}, {"cancelled_task", true}, {"state", STATE_GENERATED}}));
  const Json rec = stored(a);
  EXPECT_EQ(rec["state"], STATE_GENERATED);
  EXPECT_EQ(rec["task_id"], "T_next");
  EXPECT_EQ(rec["media_path"], "/done.png");
}

// The instruction's rewrite runs before the sheet's views are cut: when it fails, the views stay.
TEST_F(PipelineReset, RedoWhoseRewriteFailsKeepsTheViews) {
  services.revise_asset_prompts = [](const std::string&, const std::string&, const std::string&,
                                     const std::vector<std::string>&, const StatusFn&) -> int64_t {
    throw RuntimeError("模型未响应");
  };
  make_pipeline(false);
  const Json sheet = add(KIND_CHARACTER_IMAGE, "阿明", STATE_CONFIRMED, nullptr, nullptr, path_str(media("a.png")));
  png(media("a.png"));
  std::vector<Json> crops;
  for (const char* view : {"front", "side", "back"}) {
    const fs::path f = media("view_crops") / (std::string(view) + ".png");
    png(f);
    crops.push_back(add(KIND_CHARACTER_IMAGE, std::string("阿明") + view, STATE_CONFIRMED, nullptr,
                        Json{{"is_view_crop", true}, {"parent_asset_id", sheet["asset_id"]}}, path_str(f)));
  }
  // Through the sheet and through one of its views.
  for (const Json& target : {sheet, crops[1]}) {
    EXPECT_THROW(pl->resets.redo_asset(kPid, target["asset_id"], false, std::string("更年轻")), RuntimeError);
    for (const Json& c : crops) {
      EXPECT_TRUE(library.get_asset(kPid, c["asset_id"]));
      EXPECT_TRUE(fs::exists(jstr(c, "media_path")));
    }
    EXPECT_EQ(state_of(sheet), STATE_CONFIRMED);
  }
  EXPECT_TRUE(orch->snapshot_tasks().empty());

  // A crop whose sheet is gone is deleted, and nothing is queued.
  const Json stray = add(KIND_CHARACTER_IMAGE, "阿明front", STATE_CONFIRMED, nullptr,
                         Json{{"is_view_crop", true}, {"parent_asset_id", "A_gone"}});
  EXPECT_FALSE(pl->resets.redo_asset(kPid, stray["asset_id"]));
  EXPECT_FALSE(library.get_asset(kPid, stray["asset_id"]));
  EXPECT_TRUE(orch->snapshot_tasks().empty());
}

TEST_F(PipelineReset, ForcedResetClearsThisProjectsTasksOnlyAndRescuesNoTaskARecordLeft) {
  // The engine step ends "done" with a file; meanwhile the asset was put back (its record no
  // longer names the task), so the listener refuses the output and the rescue brings nothing
  // onto it.
  cv::imwrite((engine->output_dir() / "rescued.png").string(), cv::Mat(40, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
  run = [this](const std::string&, const Json& p, const ProgressFn&) {
    library.set_asset_state(p["_pid"], p["_asset_id"], STATE_PROMPT_READY, Json{{"task_id", nullptr}});
    return Json{{"files", Json::array({Json{{"type", "image"}, {"filename", "rescued.png"},
                                           {"url", engine->base_url() + "/view?filename=rescued.png&type=output"}}})},
                {"prompt_id", "p"}};
  };
  store.save_meta("P2", Json{{"project_id", "P2"}, {"production_mode", "step"}});
  make_pipeline();
  const Json mine = add(KIND_SCENE_IMAGE, "S1");
  Json theirs = make_asset(KIND_SCENE_IMAGE, "S9", "p", "test", "S9");
  theirs["asset_id"] = "A_OTHER";
  library.register_pipeline_assets("P2", Json::array({theirs}));
  const std::string t1 = pl->queue.queue_single(kPid, mine["asset_id"]).value();
  const std::string t2 = pl->queue.queue_single("P2", "A_OTHER").value();
  ASSERT_TRUE(eventually([&] { return !orch->is_busy() && !orch->task_alive(t1) && !orch->task_alive(t2); }));
  ASSERT_EQ(orch->get_task(t1)->status(), "done");

  const Json r = pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE);
  EXPECT_EQ(r["orchestrator_reset"]["cleared_tasks"], 1);
  EXPECT_EQ(r["retry_threads_remaining"], 0);
  const Json rec = stored(mine);
  EXPECT_EQ(rec["state"], STATE_PROMPT_READY);
  EXPECT_TRUE(jget(rec, "media_path").is_null()) << rec.dump();
  EXPECT_FALSE(logs.has("[force_reset_stage_tasks] ✅ 已下载 " + mine["asset_id"].get<std::string>() + " → 待确认"));
  EXPECT_TRUE(logs.has("[force_reset_stage_tasks] 任务 " + t1 + " 已不是资产 " + mine["asset_id"].get<std::string>() +
                       " 的当前任务，不取回其产物"));
  EXPECT_FALSE(fs::exists(library.project_assets_dir(kPid) / "pipeline" / KIND_SCENE_IMAGE /
                          (mine["asset_id"].get<std::string>() + ".png")));
  EXPECT_TRUE(logs.has("[orchestrator] force_reset_all: 清空 _tasks=1 (其中 running/queued=0) + 队列=0 reason=force_reset_stage_tasks(scene_image)"));
  // The other project: its task and asset untouched.
  EXPECT_FALSE(orch->get_task(t1));
  EXPECT_TRUE(orch->get_task(t2));
  EXPECT_EQ(library.get_asset("P2", "A_OTHER").value()["state"], STATE_PROMPT_READY);
}

// The forced reset of one stage takes back that stage's tasks only: a character sheet that
// generates meanwhile goes on to its result.
TEST_F(PipelineReset, AForcedResetOfOneStageLeavesTheOtherStagesTasks) {
  cv::imwrite((engine->output_dir() / "sheet.png").string(), cv::Mat(40, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
  auto go = std::make_shared<std::atomic<bool>>(false);
  struct Release {
    std::shared_ptr<std::atomic<bool>> go;
    ~Release() { *go = true; }  // a failed check never leaves the worker waiting
  } release_on_exit{go};
  run = [this, go](const std::string&, const Json& p, const ProgressFn&) {
    if (p["_stage"] == "character_gen")
      while (!*go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json{{"files", Json::array({Json{{"type", "image"}, {"filename", "sheet.png"},
                                           {"url", engine->base_url() + "/view?filename=sheet.png&type=output"}}})},
                {"prompt_id", "p"}};
  };
  make_pipeline();
  const Json sheet = add(KIND_CHARACTER_IMAGE, "李雷");
  const Json scene = add(KIND_SCENE_IMAGE, "客厅");
  const std::string t_sheet = pl->queue.queue_single(kPid, sheet["asset_id"]).value();
  ASSERT_TRUE(eventually([&] { return orch->get_task(t_sheet)->status() == "running"; }));
  const std::string t_scene = pl->queue.queue_single(kPid, scene["asset_id"]).value();

  const Json r = pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "regen_all(scene_gen)");
  EXPECT_EQ(r["orchestrator_reset"]["cleared_tasks"], 1);
  EXPECT_FALSE(orch->get_task(t_scene));
  EXPECT_FALSE(pl->tasks.find(t_scene));
  ASSERT_TRUE(orch->get_task(t_sheet));
  EXPECT_EQ(orch->get_task(t_sheet)->status(), "running");
  EXPECT_TRUE(pl->tasks.find(t_sheet));
  *go = true;
  ASSERT_TRUE(eventually([&] { return state_of(sheet) == STATE_GENERATED; })) << stored(sheet).dump();
  EXPECT_TRUE(fs::is_regular_file(path_from(stored(sheet)["media_path"].get<std::string>())));
}

// A task whose payload names no stage (sent straight to the orchestrator) belongs to the stage
// of its asset's kind: the stage's forced reset takes it, and leaves those of other stages,
// of unknown assets and of other projects.
TEST_F(PipelineReset, AForcedResetScopesATaskWithoutAStageByItsAssetsKind) {
  make_pipeline(false);
  const Json scene = add(KIND_SCENE_IMAGE, "客厅");
  const Json sheet = add(KIND_CHARACTER_IMAGE, "李雷");
  const std::string scene_id = scene["asset_id"], sheet_id = sheet["asset_id"];
  struct Case {
    const char* name;
    Json payload;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"names the stage", {{"_pid", kPid}, {"_stage", "scene_gen"}, {"_asset_id", scene_id}}, true},
      {"no stage, a scene image", {{"_pid", kPid}, {"_asset_id", scene_id}}, true},
      {"empty stage, a scene image", {{"_pid", kPid}, {"_stage", ""}, {"_asset_id", scene_id}}, true},
      {"names another stage", {{"_pid", kPid}, {"_stage", "character_gen"}, {"_asset_id", sheet_id}}, false},
      {"no stage, a character sheet", {{"_pid", kPid}, {"_asset_id", sheet_id}}, false},
      {"no stage, an unknown asset", {{"_pid", kPid}, {"_asset_id", "A_gone"}}, false},
      {"no stage, no asset", {{"_pid", kPid}}, false},
      {"another project", {{"_pid", "P2"}, {"_asset_id", scene_id}}, false},
  };
  std::vector<TaskPtr> tasks;
  for (const Case& c : cases) tasks.push_back(orch->create_task("scene_image", c.payload, c.name));
  for (const TaskPtr& t : tasks) orch->enqueue_task(t);

  const Json r = pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "regen_all(scene_gen)");
  int64_t taken = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    taken += cases[i].taken ? 1 : 0;
    EXPECT_EQ(orch->get_task(tasks[i]->task_id()) == nullptr, cases[i].taken);
    EXPECT_EQ(tasks[i]->status(), cases[i].taken ? "cancelled" : "queued");
  }
  EXPECT_EQ(r["orchestrator_reset"]["cleared_tasks"], taken);
  EXPECT_EQ(r["orchestrator_reset"]["cleared_queue"], taken);
}

// A task whose result is still downloading is alive: the state repair, the re-derivation, a
// reset of interrupted assets and a confirm leave its asset alone, and the result lands.
TEST_F(PipelineReset, AResultStillDownloadingKeepsItsAsset) {
  cv::imwrite((engine->output_dir() / "late.png").string(), cv::Mat(40, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
  fake::HttpFault slow;
  slow.method = "GET";
  slow.path = "/view";
  slow.status = 0;
  slow.times = -1;
  slow.delay = std::chrono::milliseconds(1500);
  engine->add_http_fault(slow);
  run = [this](const std::string&, const Json&, const ProgressFn&) {
    return Json{{"files", Json::array({Json{{"type", "image"}, {"filename", "late.png"},
                                           {"url", engine->base_url() + "/view?filename=late.png&type=output"}}})},
                {"prompt_id", "p"}};
  };
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "客厅");
  const std::string tid = pl->queue.queue_single(kPid, scene["asset_id"]).value();
  ASSERT_TRUE(eventually([&] { return orch->get_task(tid)->status() == "done"; }));
  ASSERT_TRUE(orch->task_alive(tid));
  const std::string before = state_of(scene);
  ASSERT_TRUE(before == STATE_QUEUED || before == STATE_GENERATING) << before;

  EXPECT_EQ(pl->road.cleanup_orphan_assets(), 0);
  library.register_pipeline_assets(kPid, Json::array({stored(scene)}));
  EXPECT_EQ(pl->resets.reset_interrupted_assets(kPid, KIND_SCENE_IMAGE), 0);
  EXPECT_THROW(pl->queue.confirm_asset(kPid, scene["asset_id"]), ValueError);
  EXPECT_EQ(state_of(scene), before);
  EXPECT_EQ(stored(scene)["task_id"], tid);

  ASSERT_TRUE(eventually([&] { return !orch->task_alive(tid); }));
  EXPECT_EQ(state_of(scene), STATE_GENERATED);
  EXPECT_TRUE(fs::is_regular_file(path_from(stored(scene)["media_path"].get<std::string>())));
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
