// The project and stage routes served on loopback over a real store, asset library, stage
// runner, orchestrator (not started), settings, asset runner, workflow parameters, registry
// and exports, and a client on the engine stand-in. The stage run, the engine start and the
// pipeline's resets are stand-ins: the run is the test's driver (the default one runs a text
// stage through the stand-in's language model), the engine start the client's probe, the
// resets act on the real library; runs, resets and variant lists are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/asset_run.h"
#include "production/exports/exports.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/project_routes.h"
#include "stages/stage_port_fakes.h"
#include "stages/stage_runner.h"
#include "stages/stage_parts.h"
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

// The stage run: the test's function.
struct StageRunStandIn : stages::StageRun {
  Driver fn;
  Json run_stage(const std::string& pid, const std::string& stage, const StatusFn& on_status,
                 const ProgressFn& on_progress, const std::optional<std::string>& instruction) override {
    return fn(pid, stage, on_status, on_progress, instruction);
  }
};

// The engine start: the test's function.
struct EngineStarterStandIn : engine::EngineStarter {
  std::function<bool(const StatusFn&)> fn;
  bool ensure_running(const StatusFn& on_status) override { return fn(on_status); }
};

// The real selector, its variant lists recorded.
struct RecordedChoices : engine::WorkflowChoices {
  engine::WorkflowSelector& real;
  std::function<void(const std::string&)> record;
  RecordedChoices(engine::WorkflowSelector& r, std::function<void(const std::string&)> rec)
      : real(r), record(std::move(rec)) {}
  engine::WorkflowSelection select(const std::string& task_type, const Json& constraints,
                                   const std::optional<std::string>& manual_key) override {
    return real.select(task_type, constraints, manual_key);
  }
  std::vector<engine::WorkflowVariant> list_variants(const std::string& task_type) override {
    record("list_variants " + task_type);
    return real.list_variants(task_type);
  }
};

// The real orchestrator; `alive`, when set, answers whether a task lives instead.
struct TaskStandIn : TaskControl {
  Orchestrator& real;
  std::function<bool(const std::string&)> alive;
  explicit TaskStandIn(Orchestrator& r) : real(r) {}
  bool task_alive(const std::string& task_id) const override {
    return alive ? alive(task_id) : real.task_alive(task_id);
  }
  std::vector<TaskPtr> snapshot_tasks() const override { return real.snapshot_tasks(); }
  Json cancel_tasks(const std::optional<std::string>& pid, const std::optional<std::string>& stage,
                    const std::string& reason) override {
    return real.cancel_tasks(pid, stage, reason);
  }
};

// The pipeline's resets acting on the real library (the forced reset on the real
// orchestrator), each call recorded; a reset named in `failing` raises ImportError
// "<name> 未接入"; `auto_road` answers whether the automatic road runs (none: never).
struct ResetsStandIn : PipelineResets, AutoRuns {
  AssetLibrary& library;
  Orchestrator& orchestrator;
  std::function<void(const std::string&)> record;
  std::set<std::string> failing;
  std::function<bool(const std::string&)> auto_road;

  ResetsStandIn(AssetLibrary& l, Orchestrator& o, std::function<void(const std::string&)> rec)
      : library(l), orchestrator(o), record(std::move(rec)) {}

  int64_t reset_all_assets(const std::string& pid, const std::string& kind) override {
    fail_if("reset_all_assets");
    record("reset_all_assets " + kind);
    return reset(pid, kind, {STATE_QUEUED, STATE_GENERATING, STATE_GENERATED, STATE_CONFIRMED, STATE_FAILED});
  }
  int64_t reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live) override {
    const std::string name = keep_live ? "reset_stranded_assets" : "reset_interrupted_assets";
    fail_if(name);
    record(name + " " + kind);
    return reset(pid, kind, {STATE_QUEUED, STATE_GENERATING, STATE_FAILED});
  }
  // That project's tasks only.
  Json force_reset_stage_tasks(const std::string& pid, const std::string& kind, const std::string& reason) override {
    fail_if("force_reset_stage_tasks");
    record("force_reset_stage_tasks " + kind + " " + reason);
    Json r = Json::object();
    r["retry_threads_remaining"] = 0;
    r["retry_threads_exited"] = 0;
    r["orchestrator_reset"] = orchestrator.force_reset_all(reason, pid);
    r["task_map_cleared"] = 0;
    return r;
  }
  // That project's tasks, cancelled on the real orchestrator; whether its folder was still
  // there when the call came is recorded.
  Json end_project_work(const std::string& pid, const std::string& reason) override {
    fail_if("end_project_work");
    const bool folder = sfs::is_directory(library.projects_dir() / pid);
    record("end_project_work " + pid + " " + reason + (folder ? " (folder present)" : " (folder gone)"));
    return orchestrator.cancel_tasks(pid, std::nullopt, reason);
  }
  bool is_auto_running(const std::string& pid) const override { return auto_road && auto_road(pid); }

 private:
  void fail_if(const std::string& name) const {
    if (failing.count(name)) throw ImportError(name + " 未接入");
  }
  int64_t reset(const std::string& pid, const std::string& kind, const std::vector<std::string>& states) {
    int64_t n = 0;
    library.index().update(pid, [&](Json& index) {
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
};

// Work on the engine outside the stages: what `fn` says (nobody when it is empty).
struct OtherWorkStandIn : OtherEngineWork {
  std::function<bool(const std::string& pid)> fn;
  bool other_than(const std::string& pid) const override { return fn && fn(pid); }
};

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
    runner = std::make_unique<stages::StageParts>(store, llm, ports, state);

    stage_run.fn = [this](const std::string& pid, const std::string& stage, const StatusFn& on_status,
                          const ProgressFn& on_progress, const std::optional<std::string>& instruction) {
      record("run_stage " + stage + " " + (instruction ? *instruction : "<none>"));
      return driver(pid, stage, on_status, on_progress, instruction);
    };
    engine_starter.fn = [this](const StatusFn&) { return client->is_running(); };
    services = make_services(system_clock());
  }

  // The route services over this fixture's parts, timed by `clock`.
  std::unique_ptr<ProjectRouteServices> make_services(Clock& clock) {
    return std::make_unique<ProjectRouteServices>(store, library, *client, route_parts(), stage_run, resets, resets, task_control,
                                                  engine_starter, settings, asset_run, workflow_params, choices,
                                                  registry, documents, videos, other_work, clock);
  }

  // The parts of `runner` the routes reach.
  RouteStageParts route_parts() {
    return {state, runner->upstream, runner->generation, runner->drafts, runner->commits, runner->health};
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
    library.index().update(pid, [&](Json& index) {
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
    runner->upstream.validate_stage_prerequisites(pid, stage, on_status);
    state.clear_cancel(pid, stage);
    store.set_stage_status(pid, stage, "generating");
    on_status("🤖 正在生成 " + stage + "...");
    Json data = llm.call_json("写一个大纲", "你是编剧", std::nullopt, std::nullopt, on_status, on_progress);
    if (state.is_cancelled(pid, stage)) {
      store.set_stage_status(pid, stage, "pending");
      return Json{{"ok", false}, {"stopped", true}, {"stage", stage}};
    }
    runner->drafts.save_draft(pid, stage, data, Json::array(), stages::passing_review());
    store.set_stage_status(pid, stage, "awaiting_confirm");
    return Json{{"ok", true}, {"stage", stage}, {"data", data}, {"rule_issues", Json::array()},
                {"review", stages::passing_review()}};
  }

  webtest::RawReply http_delete(const std::string& path) {
    return webtest::http(web.port, "DELETE", path, {{"X-Access-Token", webtest::kToken}});
  }

  // GET of a stream on its own connection, read to its end. A regeneration that asks first
  // (finished assets it makes again) gets the user's yes to what it asked.
  std::vector<Json> stream(const std::string& path) {
    auto r = web.get_t(path);
    if (r.status == 409) {
      const Json asked = parse_json(r.body);
      if (jget(asked, "reset_later_required") == true)
        r = web.get_t(path + (path.find('?') == std::string::npos ? "?" : "&") + "later=reset&later_digest=" +
                      jstr(jget(asked, "later_work"), "digest"));
    }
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
  std::unique_ptr<stages::StageParts> runner;
  OtherWorkStandIn other_work;
  std::unique_ptr<ProjectRouteServices> services;
  // Not started: its tasks stay queued.
  Orchestrator orchestrator{LlmFn{}};
  engine::WorkflowStore workflow_store{folder.path / "workflows", folder.path / "app"};
  engine::WorkflowRegistry registry{folder.path / "registry.json", workflow_store, folder.path / "comfy"};
  engine::WorkflowSelector selector{registry};
  engine::WorkflowParams workflow_params{store, registry};
  DocumentExporter documents{store, library};
  VideoConcatenator videos{library, store, video_settings()};
  Settings settings{folder.path / "settings.json"};
  engine::WorkflowConverter converter{*client};
  AssetRunner asset_run{*client, converter, llm_runner.fn(), workflow_store};
  StageRunStandIn stage_run;
  EngineStarterStandIn engine_starter;
  RecordedChoices choices{selector, [this](const std::string& line) { record(line); }};
  TaskStandIn task_control{orchestrator};
  ResetsStandIn resets{library, orchestrator, [this](const std::string& line) { record(line); }};
  Driver driver = [this](const std::string& pid, const std::string& stage, const StatusFn& on_status,
                         const ProgressFn& on_progress, const std::optional<std::string>&) {
    return text_run(pid, stage, on_status, on_progress);
  };
  bool hook_fails = false;
  std::mutex mu;
  std::vector<std::string> calls;
  webtest::WebApp web;  // last: the server stops first

 private:
  VideoExportSettings video_settings() {
    VideoExportSettings v;
    v.run = testing_support::run_process;
    v.media_roots = {folder.path / "assets"};
    return v;
  }
  int projects_ = 0;
};

}  // namespace orvane::production::routes_test
