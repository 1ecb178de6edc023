// The project and stage routes served on loopback over a real store, asset library, stage
// runner and a client on the engine stand-in. The run driver and the pipeline's two resets
// are stand-ins: the driver is a test's own function (the default one runs a text stage
// through the stand-in's language model), the resets act on the real library and record
// their calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "engine/model_choice.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "production/asset_library.h"
#include "production/asset_model.h"
#include "production/exports.h"
#include "production/orchestrator.h"
#include "production/project_routes.h"
#include "stages/stage_port_fakes.h"
#include "stages/stage_runner.h"
#include "test_util.h"
#include "video_clips.h"
#include "web_fixture.h"

namespace orvane::production::routes_test {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// One parsed event of a stream: a data record, or {"comment": text} for a comment line.
inline std::vector<Json> parse_events(const std::string& body) {
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    const std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    if (block.rfind("data: ", 0) == 0) out.push_back(parse_json(block.substr(6)));
    else if (block.rfind(": ", 0) == 0) out.push_back(Json{{"comment", block.substr(2)}});
  }
  return out;
}

// The sorted form a JSON reply takes, for comparing with a reply.
inline Json sorted(const Json& value) { return parse_json(dump_reply(value)); }

inline std::vector<std::string> types_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.contains("type") ? e["type"].get<std::string>() : "");
  return out;
}

inline std::vector<std::string> messages_of(const std::vector<Json>& events, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (jget(e, "type") == type) out.push_back(jstr(e, "message"));
  return out;
}

using Driver = std::function<Json(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                                  const ProgressFn& on_progress, const std::optional<std::string>& instruction)>;

class ProjectRoutesTest : public ::testing::Test {
 protected:
  ProjectRoutesTest() {
    fake::NodeScript llm_steps;
    llm_steps.progress_steps = 2;
    llm_steps.delay = 400ms;  // long enough for the client's socket to see the steps
    engine->set_node_script("llama_cpp_instruct_adv", llm_steps);
    ports.list_assets_by_kind = [this](const std::string& pid, const std::string& kind) {
      return library.list_assets_by_kind(pid, kind);
    };
    ports.set_asset_state = [this](const std::string& pid, const std::string& aid, const std::string& state,
                                const Json& fields) { library.set_asset_state(pid, aid, state, fields); };
    ports.confirm = [this](const std::string& pid, const std::string& aid) {
      library.set_asset_state(pid, aid, STATE_CONFIRMED);
    };
    ports.stage_confirmed = [this](const std::string&, const std::string& stage) {
      record("on_stage_confirmed " + stage);
      if (hook_fails) throw RuntimeError("hook broke");
      return Json::array();
    };
    ports.is_running = [this] { return client->is_running(); };
    ports.get_status = [this] { return Json{{"running", client->is_running()}}; };
    runner = std::make_unique<stages::StageRunner>(ports.services(store, llm), state);

    services = std::make_unique<ProjectRouteServices>(store, library, *client, *runner);
    services->run_stage = [this](const std::string& pid, const std::string& stage, const StatusFn& on_status,
                                 const ProgressFn& on_progress, const std::optional<std::string>& instruction) {
      record("run_stage " + stage + " " + (instruction ? *instruction : "<none>"));
      return driver(pid, stage, on_status, on_progress, instruction);
    };
    services->reset_all_assets = [this](const std::string& pid, const std::string& kind) {
      record("reset_all_assets " + kind);
      return reset(pid, kind, {STATE_QUEUED, STATE_GENERATING, STATE_GENERATED, STATE_CONFIRMED, STATE_FAILED});
    };
    services->reset_interrupted_assets = [this](const std::string& pid, const std::string& kind) {
      record("reset_interrupted_assets " + kind);
      return reset(pid, kind, {STATE_QUEUED, STATE_GENERATING, STATE_FAILED});
    };
    services->reset_stranded_assets = [this](const std::string& pid, const std::string& kind) {
      record("reset_stranded_assets " + kind);
      return reset(pid, kind, {STATE_QUEUED, STATE_GENERATING, STATE_FAILED});
    };
    // The pipeline's forced reset: that project's tasks only.
    services->force_reset_stage_tasks = [this](const std::string& pid, const std::string& kind,
                                               const std::string& reason) {
      record("force_reset_stage_tasks " + kind + " " + reason);
      Json r = Json::object();
      r["retry_threads_remaining"] = 0;
      r["retry_threads_exited"] = 0;
      r["orchestrator_reset"] = orchestrator.force_reset_all(reason, pid);
      r["task_map_cleared"] = 0;
      return r;
    };
    services->cancel_tasks = [this](const std::string& pid, const std::string& stage, const std::string& reason) {
      return orchestrator.cancel_tasks(pid, stage, reason);
    };
    services->active_task_pids = [this] {
      std::vector<std::string> pids;
      for (const auto& t : orchestrator.snapshot_tasks())
        if (t->status() == "queued" || t->status() == "running") pids.push_back(jstr(t->payload(), "_pid"));
      return pids;
    };
    services->engine_mode = [] { return std::string("local"); };
    services->is_blackwell_gpu = [this] { return gpu.is_blackwell_gpu(); };
    services->get_params = [this](const std::string& pid, const std::string& stage) {
      return workflow_params.get_params(pid, stage);
    };
    services->set_params = [this](const std::string& pid, const std::string& stage, const Json& reg_key,
                                  const Json& workflow_file, const Json& params) {
      return workflow_params.set_params(pid, stage, reg_key, workflow_file, params);
    };
    services->logical_task_type = [](const std::string& stage) {
      const Json map = {{"character_gen", "character_three_view"}, {"scene_gen", "scene_image"},
                        {"storyboard_gen", "storyboard_image"}, {"video_gen", "storyboard_video"}};
      return map.contains(stage) ? map[stage].get<std::string>() : stage;
    };
    services->list_variants = [this](const std::string& task_type) {
      record("list_variants " + task_type);
      return selector.list_variants(task_type);
    };
    services->list_workflows = [this] { return registry.list_workflows(); };
    services->build_document = [this](const std::string& pid) { return documents.build_document(pid); };
    services->get_all_video_assets_status = [this](const std::string& pid) {
      return videos.get_all_video_assets_status(pid);
    };
    services->get_confirmed_videos = [this](const std::string& pid) { return videos.get_confirmed_videos(pid); };
    services->concat_videos = [this](const std::vector<std::string>& paths, const std::string& output,
                                     const StatusFn& on_status) {
      return videos.concat_videos(paths, output, on_status);
    };
  }

  // Serves the routes (after a test has tuned `services`).
  void serve() {
    ProjectRouteServices* s = services.get();
    web.start({}, [s](web::WebApp& app) { register_project_routes(app.router(), *s); });
  }

  void record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(line);
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  // A project folder with its meta record.
  std::string project(const Json& meta = Json::object()) {
    const std::string pid = "20240101_" + std::to_string(10000000 + ++projects_);
    Json m = {{"project_id", pid}, {"title", "雨夜"}, {"created_at", "2024-01-01 00:00:0" + std::to_string(projects_)}};
    m.update(meta);
    store.save_meta(pid, m);
    return pid;
  }

  // A pipeline asset stored in the project's index; with a media file when `media` is set.
  Json add_asset(const std::string& pid, const std::string& kind, const std::string& owner,
                 const std::string& state, bool media = false) {
    Json a = make_asset(kind, owner, "prompt of " + owner, "test", owner + "的名字");
    a["state"] = state;
    if (media) {
      const sfs::path file = library.project_assets_dir(pid) / "pipeline" / (a["asset_id"].get<std::string>() + ".mp4");
      sfs::create_directories(file.parent_path());
      testing_support::spit(file, "clip");
      a["media_path"] = file.generic_string();
      a["media_url"] = "/assets/" + pid + "/pipeline/" + file.filename().string();
      a["media_type"] = "video";
    }
    library.update_index(pid, [&](Json& index) {
      index["pipeline_assets"].push_back(a);
      return true;
    });
    return a;
  }

  std::string state_of(const std::string& pid, const std::string& asset_id) {
    auto a = library.get_asset(pid, asset_id);
    return a ? jstr(*a, "state") : "<gone>";
  }

  // The default driver: a text stage through the stand-in's language model, as the runner
  // runs one (prerequisites, status, model call with progress, draft, awaiting_confirm).
  Json text_run(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                const ProgressFn& on_progress) {
    runner->validate_stage_prerequisites(pid, stage, on_status);
    state.clear_cancel(pid, stage);
    store.set_stage_status(pid, stage, "generating");
    on_status("🤖 正在生成 " + stage + "...");
    Json data = llm.call_json("写一个大纲", "你是编剧", std::nullopt, std::nullopt, on_status, on_progress);
    if (state.is_cancelled(pid, stage)) {
      store.set_stage_status(pid, stage, "pending");
      return Json{{"ok", false}, {"stopped", true}, {"stage", stage}};
    }
    runner->save_draft(pid, stage, data, Json::array(), stages::passing_review());
    store.set_stage_status(pid, stage, "awaiting_confirm");
    return Json{{"ok", true}, {"stage", stage}, {"data", data}, {"rule_issues", Json::array()},
                {"review", stages::passing_review()}};
  }

  webtest::RawReply http_delete(const std::string& path) {
    return webtest::http(web.port, "DELETE", path, {{"X-Access-Token", webtest::kToken}});
  }

  // GET of a stream on its own connection, read to its end.
  std::vector<Json> stream(const std::string& path) {
    auto r = web.get_t(path);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    return parse_events(r.body);
  }

  testing_support::TempFolder folder{"orvane_project_routes"};
  std::unique_ptr<fake::FakeEngine> engine = testing_support::start_fake_engine(folder.path / "comfy");
  std::unique_ptr<engine::ComfyUIClient> client = testing_support::client_on(*engine);
  engine::LlmRunner llm_runner{*client};
  stages::LlmCaller llm{llm_runner.fn()};
  ProjectStore store{folder.path / "projects"};
  AssetLibrary library{folder.path / "projects", folder.path / "assets"};
  stages::StageState state;
  stages::testing::FakePorts ports;
  std::unique_ptr<stages::StageRunner> runner;
  std::unique_ptr<ProjectRouteServices> services;
  // Not started: its tasks stay queued.
  Orchestrator orchestrator{LlmFn{}, OrchestratorServices{}};
  engine::NunchakuChoice gpu{[this] { return jstr(client->get_system_stats(5), "gpu_name"); },
                             [] { return Json::object(); }};
  engine::WorkflowStore workflow_store{folder.path / "workflows", folder.path / "app"};
  engine::WorkflowRegistry registry{folder.path / "registry.json", workflow_store, folder.path / "comfy"};
  engine::WorkflowSelector selector{registry};
  engine::WorkflowParams workflow_params{store, registry};
  DocumentExporter documents{store, library};
  VideoConcatenator videos{library, store, video_settings()};
  Driver driver = [this](const std::string& pid, const std::string& stage, const StatusFn& on_status,
                         const ProgressFn& on_progress, const std::optional<std::string>&) {
    return text_run(pid, stage, on_status, on_progress);
  };
  bool hook_fails = false;
  std::mutex mu;
  std::vector<std::string> calls;
  webtest::WebApp web;  // last: the server stops first

 private:
  int64_t reset(const std::string& pid, const std::string& kind, const std::vector<std::string>& states) {
    int64_t n = 0;
    library.update_index(pid, [&](Json& index) {
      for (auto& a : index["pipeline_assets"]) {
        if (a["kind"] != kind) continue;
        if (std::find(states.begin(), states.end(), jstr(a, "state")) == states.end()) continue;
        a["state"] = STATE_PROMPT_READY;
        ++n;
      }
      return n > 0;
    });
    return n;
  }
  VideoExportSettings video_settings() {
    VideoExportSettings v;
    v.run = testing_support::run_process;
    v.media_roots = {folder.path / "assets"};
    return v;
  }
  int projects_ = 0;
};

}  // namespace orvane::production::routes_test
