// A pipeline over real services in a temporary folder: store, asset library, resolver,
// workflow store, registry, selector and parameters, the stage state, the real orchestrator
// with its worker, the real client and asset run on the engine stand-in. A test may script
// the orchestrator's engine step (`run`) and the payload (`payload`); the clock is the
// test's own (sleeps and pauses recorded, time advanced, nothing slept).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "fake_engine/fake_engine.h"
#include "asset_library_fake.h"
#include "log_capture.h"
#include "orchestrator_fake.h"
#include "pipeline_fake.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/asset_run.h"
#include "production/assets/element_resolver.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline/pipeline_media.h"
#include "stages/llm/translator.h"
#include "stages/stage_state.h"
#include "test_util.h"

namespace orvane::production::testing_pipeline {

inline constexpr char kPid[] = "P1";
inline constexpr char kImageWorkflow[] = "【软件专用】image_nunchaku";
inline constexpr char kClipWorkflow[] = "【软件专用】clip_wan";

template <class F>
bool eventually(F done, int ms = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sleeps and pauses are recorded and advance the test's time; `block_waits` makes a pause
// last until its stop event is set.
class TestClock final : public ManualClock {
 public:
  TestClock() : ManualClock(1.7e9) {}
  void sleep(double s) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      sleeps_.push_back(s);
    }
    advance(s);
  }
  bool wait(StopEvent& e, double s) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      waits_.push_back(s);
    }
    ++waiting;
    bool stopped;
    if (block_waits || (block_when && block_when(s))) {
      stopped = e.wait_for(-1);
    } else if (hold_when && hold_when(s)) {
      ++held;
      while (!e.is_set() && !let_go_.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped = e.is_set();
      --held;
    } else {
      stopped = e.is_set();
    }
    --waiting;
    if (!stopped) advance(s);
    return stopped;
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  std::vector<double> waits() {
    std::lock_guard<std::mutex> l(mu_);
    return waits_;
  }
  std::atomic<bool> block_waits{false};
  // Set before the pipeline starts: the pauses it names last until their stop event is set.
  std::function<bool(double)> block_when;
  std::atomic<int> waiting{0};
  // Set before the pipeline starts: the pauses it names last until their event is set or the
  // test lets them go; a pause let go ends as its event says.
  std::function<bool(double)> hold_when;
  std::atomic<int> held{0};
  void let_go() { let_go_.set(); }

 private:
  std::mutex mu_;
  std::vector<double> sleeps_, waits_;
  StopEvent let_go_;
};

using RunFn = std::function<Json(const std::string& type, const Json& payload, const ProgressFn& on_progress)>;

// The stand-in's answer `status` with `body` to the next `times` requests of method and path
// (times < 0: until cleared).
inline fake::HttpFault engine_answer(const std::string& method, const std::string& path, int status,
                                     const std::string& body, int times) {
  fake::HttpFault f;
  f.method = method;
  f.path = path;
  f.status = status;
  f.body = body;
  f.times = times;
  return f;
}

class PipelineFixture : public ::testing::Test {
 protected:
  PipelineFixture()
      : wf_dir(tmp.path / "comfy" / "user" / "default" / "workflows"),
        engine(make_engine(tmp.path / "engine")),
        client(engine->base_url(), engine->ws_url()),
        converter(client),
        llm(client),
        wf_store(wf_dir, tmp.path / "app"),
        runner(client, converter, llm.fn(), wf_store),
        store(tmp.path / "projects"),
        library(tmp.path / "projects", tmp.path / "assets", &lib_engine),
        resolver(store, tmp.path / "projects", tmp.path / "assets") {
    engine::WaitTuning t = client.wait_tuning();
    t.history_interval = 1;
    t.reconnect_first = 0.1;
    t.reconnect_max = 0.4;
    client.set_wait_tuning(t);
    fs::create_directories(wf_dir);
    for (const char* f : {"image_nunchaku", "clip_wan"})
      fs::copy_file(fs::path(ORVANE_TEST_DATA) / "workflows" / (std::string(f) + ".json"),
                    wf_dir / (std::string("【软件专用】") + f + ".json"));
    testing_support::spit(tmp.path / "registry.json",
                          Json{{"tasks",
                                {{"scene_image", {{"workflow", kImageWorkflow}}},
                                 {"character_three_view", {{"workflow", kImageWorkflow}}}}}}
                              .dump());
    registry = std::make_unique<engine::WorkflowRegistry>(tmp.path / "registry.json", wf_store, tmp.path / "comfy");
    selector = std::make_unique<engine::WorkflowSelector>(*registry);
    params = std::make_unique<engine::WorkflowParams>(store, *registry);
    store.save_meta(kPid, Json{{"project_id", kPid}, {"title", "t"}, {"art_style", "realistic"},
                               {"production_mode", "step"}});
    OrchestratorEngine ports = task_engine.ports();
    ports.records = &prompt_records;  // as the program wires it
    orch = std::make_unique<Orchestrator>(llm.fn(), ports);
  }

  ~PipelineFixture() override {
    if (pl) pl->road.wait_auto_threads(120);
    pl.reset();
    orch.reset();
  }

  static std::unique_ptr<fake::FakeEngine> make_engine(const fs::path& root) {
    fake::Options o;
    o.root = root;
    auto e = std::make_unique<fake::FakeEngine>(o);
    fake::Device d;
    d.name = "cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync";
    e->set_devices({d});
    e->set_model_files("diffusion_models", {"svdq-fp4_r128-qwen-image-lightning-8steps.safetensors"});
    e->set_caching(false);
    return e;
  }

  testing_library::LibraryEngineScript library_engine() {
    testing_library::LibraryEngineScript e;
    e.base_url = [this] { return engine->base_url(); };
    // as the program wires it: the orchestrator, made later, looked up at call time
    e.task_alive = [this](const std::string& task_id) { return orch && orch->task_alive(task_id); };
    return e;
  }

  testing_orchestrator::TaskEngineScript orchestrator_services() {
    testing_orchestrator::TaskEngineScript s;
    s.ensure_running = [this](const StatusFn& on_status) { return !starter || starter(on_status); };
    s.select = [](const std::string&, const Json&, const std::string&) {
      return engine::WorkflowSelection{"storyboard_video_test", Json{{"workflow", kClipWorkflow}}, "test"};
    };
    s.registry_task = [this](const std::string& type) { return registry->get_task(type); };
    s.run_asset_workflow = [this](const std::string& type, const Json& entry, const Json& payload,
                                  const ProgressFn& on_progress, const StatusFn& on_status, const CancelFn& cancel,
                                  const SubmittedFn& on_submitted, RunOutputs outputs) {
      if (run) return run(type, payload, on_progress);
      Json result = runner.run_asset_workflow(type, entry, payload, on_progress, on_status, cancel, on_submitted, outputs);
      if (after_run) after_run(result);
      return result;
    };
    s.follow_prompt = [this](const std::string& prompt_id, const ProgressFn& on_progress, const StatusFn& on_status,
                             const CancelFn& cancel, RunOutputs outputs) {
      return runner.follow_prompt(prompt_id, on_progress, on_status, cancel, outputs);
    };
    return s;
  }

  // Builds the pipeline (the orchestrator's worker starts when `start` is true).
  void make_pipeline(bool start = true) {
    PipelineScript s = services;
    s.available_memory = [this] { return ram.load(); };
    if (payload)
      s.build_payload = [this](const std::string& pid, const Json& asset) { return payload(pid, asset); };
    pl = std::make_unique<PipelineSet>(base(side(s)), s, clock);
    if (start) orch->start();
  }
  // A child process that builds its own pipeline, queues the project's batch of `kind` and
  // waits to be killed (exit code 2 when the batch raises).
  pid_t batch_in_child(const std::string& kind) {
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        make_pipeline();
        pl->queue.batch_generate(kPid, kind);
        for (;;) ::pause();
      } catch (...) {
        ::_exit(2);
      }
    }
    return child;
  }
  // The fixture's services over a stage-runner side.
  PipelineBase base(PipelineNeighbours& neighbours) {
    return PipelineBase{store,    library,   resolver,    *orch,       client, *registry, *selector,
                        *params, wf_store, stage_state, translator, neighbours};
  }
  // A scripted stage-runner side, kept until the test ends.
  PipelineNeighbours& side(const PipelineScript& s = {}) {
    sides.push_back(std::make_unique<ScriptedNeighbours>(client, s));
    return *sides.back();
  }

  // A stored pipeline asset.
  Json add(const std::string& kind, const std::string& owner, const std::string& state = STATE_PROMPT_READY,
           Json depends_on = nullptr, Json extra = nullptr, const std::string& media = "") {
    Json a = make_asset(kind, owner, "雨夜的老街 " + owner, "test", "镜头" + owner, "", std::move(depends_on),
                        std::move(extra));
    a["asset_id"] = asset_id_for(kind, owner + "#" + std::to_string(++serial));
    a["state"] = state;
    if (!media.empty()) a["media_path"] = media;
    library.index().update(kPid, [&](Json& index) {
      index["pipeline_assets"].push_back(a);
      return true;
    });
    return a;
  }
  Json stored(const Json& asset) { return library.get_asset(kPid, asset["asset_id"].get<std::string>()).value(); }
  std::string state_of(const Json& asset) { return stored(asset)["state"].get<std::string>(); }
  void mode(const std::string& m) {
    store.update_meta(kPid, [&](Json& meta) { meta["production_mode"] = m; });
  }
  std::vector<std::string> stage_lines(const std::string& stage) {
    std::vector<std::string> out;
    for (const Json& e : stage_state.get_stage_logs(kPid, stage)) out.push_back(e["message"].get<std::string>());
    return out;
  }
  // The scripted payload of a clip: a first frame the engine can take.
  static Json clip_payload(const std::string& pid, const Json& asset) {
    return Json{{"positive_prompt", "镜头推进"}, {"_pid", pid},        {"_asset_id", asset["asset_id"]},
                {"length", 17},               {"seed", 42},         {"storyboard_engine", "wan"}};
  }
  size_t free_requests() { return engine->requests_to("/free").size(); }

  testing_support::LogCapture logs;
  testing_support::TempFolder tmp{"orvane_pipeline"};
  fs::path wf_dir;
  std::unique_ptr<fake::FakeEngine> engine;
  engine::ComfyUIClient client;
  engine::WorkflowConverter converter;
  engine::LlmRunner llm;
  engine::WorkflowStore wf_store;
  AssetRunner runner;
  ProjectStore store;
  testing_library::ScriptedLibraryEngine lib_engine{library_engine()};
  AssetLibrary library;
  ElementResolver resolver;
  std::unique_ptr<engine::WorkflowRegistry> registry;
  std::unique_ptr<engine::WorkflowSelector> selector;
  std::unique_ptr<engine::WorkflowParams> params;
  stages::StageState stage_state;
  stages::Translator translator{LlmFn{}};
  testing_orchestrator::ScriptedTaskEngine task_engine{orchestrator_services()};
  LibraryPromptRecords prompt_records{library};
  std::unique_ptr<Orchestrator> orch;
  TestClock clock;
  std::atomic<uint64_t> ram{uint64_t{8} << 30};
  RunFn run;
  // The engine start of asset tasks; empty: the engine runs.
  std::function<bool(const StatusFn&)> starter;
  // Told each finished run's result before the orchestrator hears of it.
  std::function<void(const Json& result)> after_run;
  std::function<Json(const std::string&, const Json&)> payload;
  PipelineScript services;  // the stage-runner operations and hooks a test wires
  int serial = 0;
  std::vector<std::unique_ptr<ScriptedNeighbours>> sides;
  std::unique_ptr<PipelineSet> pl;
};

}  // namespace orvane::production::testing_pipeline
