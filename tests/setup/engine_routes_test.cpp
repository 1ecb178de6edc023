// The engine control routes over real HTTP: the engine manager on a temporary ComfyUI root
// whose interpreter script execs the engine stand-in, or the stand-in in this process on the
// manager's port; the stop with the projects' tasks and hanging assets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_store.h"
#include "event_stream_reader.h"
#include "fake_engine/fake_engine.h"
#include "log_capture.h"
#include "production/orchestrator_fake.h"
#include "platform/process.h"
#include "production/assets/asset_run.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "setup/engine_routes.h"
#include "test_util.h"
#include "web_fixture.h"

namespace orvane::setup {
namespace {

using namespace std::chrono_literals;
using engine::EngineManager;
using production::Orchestrator;
using production::TaskPtr;
using testing_support::free_port;
using testing_support::has;
using testing_support::LogCapture;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;
namespace fs = std::filesystem;

// Calls `done` before it looks at the clock, so the condition is tried at least once even with a
// zero limit. A timeout comes back as false and records no failure, which is why the callers wrap
// this in ASSERT_TRUE.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The pipeline's resets as a stop calls them; `interrupted` answers each (none: nothing hangs).
struct ResetsStandIn : production::PipelineResets {
  // Tests may set this after the routes hold the object, because it is looked up at each call. An
  // empty function counts as 0 assets reset.
  std::function<int64_t(const std::string& pid, const std::string& kind)> interrupted;
  int64_t reset_all_assets(const std::string&, const std::string&) override { return 0; }
  int64_t reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live) override {
    // A stop has to reset live assets too. The pid and kind in the message tell which of the many
    // calls broke this.
    EXPECT_FALSE(keep_live) << pid << " " << kind;
    return interrupted ? interrupted(pid, kind) : 0;
  }
  Json force_reset_stage_tasks(const std::string&, const std::string&, const std::string&) override { return Json(); }
  Json end_project_work(const std::string&, const std::string&) override { return Json(); }
};

// SetUp writes the engine folder and fills the options but builds no service. A test first changes
// settings_, opts_, run_ or manual_time_ as it needs, then calls serve(), which builds the
// manager, orchestrator, routes and web application from them. The launch mode is the exception:
// it lives in the manager, so it is set after serve().
class EngineRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path / "ComfyUI";
    fs::create_directories(root_);
    spit(root_ / "main.py", "# ComfyUI's start script\n");
    fs::create_directories(root_ / "venv" / "bin");
    const fs::path py = root_ / "venv" / "bin" / "python";
    // The script refuses `-c` calls before it writes the log, so args.log holds real launches
    // alone. The loop remembers the previous argument to pick out the port: for `main.py --port
    // 9000`, prev is `--port` when a is `9000`. `exec` keeps the process id, so the pid the
    // manager started is the engine's own.
    spit(py,
         "#!/bin/sh\n"
         "R='" + root_.string() + "'\n"
         "if [ \"$1\" = -c ]; then exit 1; fi\n"
         "echo \"$*\" >> \"$R/args.log\"\n"
         "port=''; prev=''\n"
         "for a in \"$@\"; do [ \"$prev\" = --port ] && port=\"$a\"; prev=\"$a\"; done\n"
         "exec '" ORVANE_FAKE_ENGINE "' --port \"$port\" --root \"$R/engine\"\n");
    // spit writes a plain file; without the execute bit the manager could not launch it as the
    // interpreter.
    fs::permissions(py, fs::perms::owner_all, fs::perm_options::add);
    port_ = free_port();
    settings_ = std::make_unique<Settings>(tmp_.path / "settings.json");
    settings_->set("comfyui_port", port_);  // the port a stop looks at
    opts_.port = port_;
    opts_.comfyui_root = root_;
    opts_.workflow_dir = root_ / "user" / "default" / "workflows";
    opts_.probe_thread = false;
    // In seconds: the manager's answer about the engine goes stale after 50 ms, so a test on the
    // real clock can wait past it with a short sleep.
    opts_.cache_ttl = 0.05;
    opts_.start_poll = 0.05;
    opts_.boot_timeout = 30;
    opts_.stop_grace = 1;
    opts_.stop_settle = 0;
  }
  void TearDown() override {
    // Users go before what they use: the web application mounts the routes, and the routes hold
    // references to the orchestrator and the manager. The manager stays until its child process
    // has been killed below.
    web_.reset();
    routes_.reset();
    orch_.reset();
    if (manager_) {
      if (auto child = manager_->proc()) {
        platform::kill_tree(child->pid(), true);
        child->wait(2000ms);
      }
    }
    // An engine may have outlived the manager's record of it, so the port is searched too. The
    // test process itself and listeners that do not descend from it are spared.
    for (int pid : platform::pids_listening_on(port_))
      if (pid != ::getpid() && platform::is_our_descendant(pid)) platform::kill_tree(pid, true);
    // Processes a test noted by pid are killed without the descent check, since an engine whose
    // launching shell has exited may no longer count as a descendant.
    for (int pid : strays_) platform::kill_tree(pid, true);
  }

  // The routes on a web application of their own; the orchestrator answers asset tasks with
  // `run` (none: tasks fail).
  void serve(EngineRouteServices services = {}) {
    // The clock is chosen here, once, so manual_time_ has to be set before serve().
    manager_ = std::make_unique<EngineManager>(opts_, *settings_, manual_time_ ? static_cast<Clock&>(clock_) : system_clock());
    client_ = std::make_unique<engine::ComfyUIClient>("http://127.0.0.1:" + std::to_string(port_),
                                                      "ws://127.0.0.1:" + std::to_string(port_) + "/ws");
    store_ = std::make_unique<ProjectStore>(tmp_.path / "projects");
    production::testing_orchestrator::TaskEngineScript os;
    // Reads manager_ through `this` at the time of the call, so it follows the member if serve()
    // runs again.
    os.ensure_running = [this](const StatusFn& s) { return manager_->ensure_running(s); };
    // Each task type gets the same fixed workflow; no selection rule is exercised here.
    os.select = [](const std::string& type, const Json&, const std::string&) {
      return engine::WorkflowSelection{type, Json{{"workflow", kWorkflow}}, "test"};
    };
    os.registry_task = [](const std::string&) { return Json{{"workflow", kWorkflow}}; };
    // Copies the function as it is now. Assigning run_ after serve() would not reach the
    // orchestrator.
    os.run_asset_workflow = run_;
    task_engine_ = std::make_unique<production::testing_orchestrator::ScriptedTaskEngine>(std::move(os));
    // The ports come from task_engine_, which is declared before orch_ and therefore destroyed
    // after it.
    orch_ = std::make_unique<Orchestrator>(LlmFn{}, task_engine_->ports());
    routes_ = std::make_unique<EngineRoutes>(*manager_, *client_, *settings_, *store_, *orch_, resets_, std::move(services));
    web_ = std::make_unique<webtest::WebApp>();
    web_->start({}, [this](web::WebApp& a) { a.router().mount(routes_->group()); });
  }
  // Refusals and failed stops also answer with status 200; the outcome is in the body's `ok`,
  // which the caller checks.
  Json post(const std::string& path) {
    const auto r = web_->post_t(path, "");
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return parse_json(r.body);
  }
  Json get(const std::string& path) {
    const auto r = web_->get_t(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return parse_json(r.body);
  }
  webtest::EventStream start_stream() { return webtest::read_event_stream(web_->port, "/api/start_comfyui", webtest::kToken); }
  // Counts launches through the lines the interpreter script appends, one per start. The log is
  // never cleared, so the number grows over a test: a start and a restart give 2.
  size_t starts() { return testing_support::count(slurp(root_ / "args.log"), "main.py"); }
  // Listens on the manager's port under the test's own pid, so the manager sees an engine it did
  // not launch. The engine goes offline when the caller drops the pointer.
  std::unique_ptr<fake::FakeEngine> engine_in_process() {
    fake::Options o;
    o.root = tmp_.path / "inproc";
    o.port = port_;
    return std::make_unique<fake::FakeEngine>(o);
  }
  std::string not_found() { return "未找到 ComfyUI 进程（端口 " + std::to_string(port_) + " 无监听）"; }
  // `created_at` matters: a stop handles the projects newest first.
  void project(const std::string& pid, const std::string& title, const std::string& created_at) {
    store_->save_meta(pid, Json{{"project_id", pid}, {"title", title}, {"created_at", created_at}});
  }

  static constexpr const char* kWorkflow = "【软件专用】image_nunchaku";
  TempFolder tmp_{"engine_routes"};
  fs::path root_;
  int port_ = 0;
  std::unique_ptr<Settings> settings_;
  engine::EngineManagerOptions opts_;
  // Has the signature of AssetRunner::run_asset_workflow, so a test can forward to a real runner.
  std::function<Json(const std::string&, const Json&, const Json&, const ProgressFn&, const StatusFn&,
                     const CancelFn&, const SubmittedFn&, production::RunOutputs)>
      run_;
  std::unique_ptr<EngineManager> manager_;
  std::unique_ptr<engine::ComfyUIClient> client_;
  std::unique_ptr<ProjectStore> store_;
  std::unique_ptr<production::testing_orchestrator::ScriptedTaskEngine> task_engine_;
  std::unique_ptr<Orchestrator> orch_;
  ResetsStandIn resets_;
  std::unique_ptr<EngineRoutes> routes_;
  std::unique_ptr<webtest::WebApp> web_;
  std::vector<int> strays_;
  ManualClock clock_{1000};
  bool manual_time_ = false;  // the manager reads clock_ instead of the real clock
};

// A prompt of another client: the language-model workflow, fitted to that client's engine.
Json foreign_prompt(engine::ComfyUIClient& client) {
  // The prompt is built and fitted through the given client, so that client's engine must already
  // be up.
  engine::LlmRunner llm(client);
  Json wf = llm.build_llm_workflow("别人的提示词").first;
  return llm.fit_to_engine(wf);
}

// ---------------------------------------------------------------- start

TEST_F(EngineRoutesTest, StartLaunchesTheEngineThenAnswersAtOnceAndStopEndsIt) {
  fs::create_directories(opts_.workflow_dir);
  // The folder's single workflow file, with five nodes and more than 5000 bytes, is what the start
  // reports as 1/1 passed.
  spit(opts_.workflow_dir / path_from("【软件专用】ok.json"),
       "{\"nodes\":[1,2,3,4,5],\"pad\":\"" + std::string(5000, 'x') + "\"}");
  serve();
  manager_->set_launch_mode("huishi");  // a start from the page always launches ComfyUI itself
  const auto s = start_stream();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.content_type, "text/event-stream");
  EXPECT_EQ(s.cache_control, "no-cache");
  EXPECT_EQ(s.accel_buffering, "no");
  ASSERT_GE(s.messages.size(), 4u) << s.body;
  const auto texts = s.of_type("status");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "⚙️ 正在启动 ComfyUI（首次需加载环境）...");
  EXPECT_EQ(texts.back(), "✅ ComfyUI 已就绪");
  EXPECT_EQ(texts[texts.size() - 2], "✅ 工作流校验通过（1/1）");
  EXPECT_EQ(s.types().back(), "done");
  // `done` closes the stream, so the result is the message just before it.
  const Json& result = s.messages[s.messages.size() - 2];
  // Compares the whole object, so an added or missing field fails as well. The mode is back to
  // `bat` although `huishi` was set above.
  EXPECT_EQ(result, (Json{{"type", "result"}, {"ok", true}, {"running", true},
                          {"base_url", "http://127.0.0.1:" + std::to_string(port_)}, {"launch_mode", "bat"},
                          {"huishi_available", false}}));
  EXPECT_EQ(starts(), 1u);

  // online: the result and done only
  const auto again = start_stream();
  // No status message comes first, because nothing is launched; the launch count below stays at 1.
  EXPECT_EQ(again.types(), (std::vector<std::string>{"result", "done"}));
  EXPECT_EQ(again.messages[0]["ok"], true);
  EXPECT_EQ(starts(), 1u);

  // Taken before the stop, while the manager still has its child; the message and the liveness
  // check below need it.
  const int pid = manager_->proc()->pid();
  const Json stopped = post("/api/stop_comfyui");
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["message"], "ComfyUI 已停止 (PID " + std::to_string(pid) + ")");
  EXPECT_EQ(stopped["reset_assets_count"], 0);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["base_url"], nullptr);
  // Looks at the process itself, since a closed port alone would not prove that the engine ended.
  EXPECT_FALSE(platform::process_alive(pid));
}

// The failure still arrives as a complete stream: one status with the missing path, then a result
// with ok false, then done. A page waiting for the end is not left hanging, and the interpreter is
// not run.
TEST_F(EngineRoutesTest, StartWithoutMainPyFails) {
  fs::remove(root_ / "main.py");
  serve();
  const auto s = start_stream();
  EXPECT_EQ(s.types(), (std::vector<std::string>{"status", "result", "done"})) << s.body;
  EXPECT_EQ(s.messages[0]["message"], "❌ ComfyUI main.py 不存在: " + (root_ / "main.py").string());
  EXPECT_EQ(s.messages[1]["ok"], false);
  EXPECT_EQ(s.messages[1]["running"], false);
  EXPECT_EQ(starts(), 0u);
}

// The refusal is a plain JSON body and not an event stream, so the test reads it with an ordinary
// GET. The mode set beforehand must survive, which shows that the refusal comes before the switch
// to `bat`.
TEST_F(EngineRoutesTest, StartInCloudModeAnswersJsonAndLeavesTheLaunchModeAlone) {
  settings_->set("engine_mode", "cloud");
  serve();
  manager_->set_launch_mode("huishi");
  const auto r = web_->get_t("/api/start_comfyui");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.header("content-type"), "application/json"));
  EXPECT_EQ(parse_json(r.body),
            (Json{{"error", "当前为云端GPU模式，本地引擎已停用。请到「算力中心」切回本地模式"}, {"ok", false}}));
  EXPECT_EQ(manager_->launch_mode(), "huishi");
  EXPECT_EQ(starts(), 0u);
}

// ---------------------------------------------------------------- stop

TEST_F(EngineRoutesTest, StopResetsHangingAssetsOfEveryProject) {
  std::mutex mu;
  std::vector<std::string> calls;
  // Two assets hang in p_new and one in p_old, which makes the total of 3 and the per-project
  // counts in the message.
  const std::map<std::pair<std::string, std::string>, int64_t> hanging = {
      {{"p_new", "character_image"}, 1}, {{"p_new", "storyboard_video"}, 1}, {{"p_old", "scene_image"}, 1}};
  resets_.interrupted = [&](const std::string& pid, const std::string& kind) -> int64_t {
    {
      std::lock_guard<std::mutex> l(mu);
      // Recorded before the throw below, so the failing kind still appears in the expected call
      // list.
      calls.push_back(pid + "/" + kind);
    }
    // The kinds after the failing one must still be handled: p_old's scene_image adds its 1 to the
    // total.
    if (pid == "p_old" && kind == "character_image") throw RuntimeError("kind failed");  // ignored
    auto it = hanging.find({pid, kind});
    return it == hanging.end() ? 0 : it->second;
  };
  serve();
  // Saved in an order that differs from the creation dates. Newest first gives p_new (June),
  // p_none (March), p_blank (February), p_old (January).
  project("p_old", "旧项目", "2024-01-01T00:00:00");
  project("p_new", "新项目", "2024-06-01T00:00:00");
  project("p_none", "无卡死", "2024-03-01T00:00:00");
  store_->save_meta("p_blank", Json{{"project_id", ""}, {"title", "空"}, {"created_at", "2024-02-01"}});

  LogCapture log;
  const Json r = post("/api/stop_comfyui");
  // The resets do not turn the answer into a success: `ok` tells whether an engine was stopped,
  // and nothing was listening.
  EXPECT_EQ(r["ok"], false);
  // Projects with no reset asset, p_none and p_blank, are left out of the list.
  EXPECT_EQ(r["message"], not_found() + "；已重置 3 个卡死资产(新项目(2个), 旧项目(1个))");
  EXPECT_EQ(r["reset_assets_count"], 3);
  EXPECT_EQ(r["running"], false);
  EXPECT_EQ(r["launch_mode"], "bat");
  EXPECT_EQ(log.with("[stop_comfyui] ★ 方案B：共重置 3 个卡死资产").size(), 1u);
  EXPECT_FALSE(log.has("资产失败"));
  std::vector<std::string> expected;
  // a record whose id is blank is still its folder's project
  for (const char* pid : {"p_new", "p_none", "p_blank", "p_old"})
    for (const char* kind : STOP_RESET_KINDS) expected.push_back(std::string(pid) + "/" + kind);
  // Checks order and number together: each project gets one call per kind, in the order of
  // STOP_RESET_KINDS.
  EXPECT_EQ(calls, expected);
}

TEST_F(EngineRoutesTest, StopWithNothingListeningAndNoResetSaysSo) {
  serve();  // the pipeline's reset unwired: every kind fails, nothing counts
  project("p1", "项目", "2024-01-01");
  LogCapture log;
  const Json r = post("/api/stop_comfyui");
  EXPECT_EQ(r["ok"], false);
  // `interrupted` is empty here and answers 0 for each kind, so the message ends without the part
  // about reset assets, and no summary is logged.
  EXPECT_EQ(r["message"], not_found());
  EXPECT_EQ(r["reset_assets_count"], 0);
  EXPECT_FALSE(log.has("[stop_comfyui]"));
}

// One task is held inside a slow node, a second waits in the orchestrator, and another client's
// prompt waits in the engine. The stop must cancel both tasks before the reset looks at them,
// interrupt our prompt by its id, and let the other client's prompt finish.
TEST_F(EngineRoutesTest, StopCancelsTheProjectsTasksBeforeItsReset) {
  // The stand-in in this process: the stop finds no engine of ours, the engine runs on.
  auto engine = engine_in_process();
  fake::Device d;
  d.name = "cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync";
  engine->set_devices({d});
  engine->set_caching(false);
  const fs::path wf_dir = tmp_.path / "workflows";
  fs::create_directories(wf_dir);
  // Copied under the name that the scripted selection returns, so the workflow store can find it.
  fs::copy_file(fs::path(ORVANE_TEST_DATA) / "workflows" / "image_nunchaku.json", wf_dir / (std::string(kWorkflow) + ".json"));
  engine->set_model_files("diffusion_models", {"svdq-fp4_r128-qwen-image-lightning-8steps.safetensors"});
  fake::NodeScript slow;
  // Far longer than the steps up to the stop take, so our prompt is still running when the stop
  // comes.
  slow.delay = 20000ms;
  slow.progress_steps = 200;
  engine->set_node_script("KSampler", slow);

  engine::ComfyUIClient runner_client(engine->base_url(), engine->ws_url());
  engine::WorkflowConverter converter(runner_client);
  engine::LlmRunner llm(runner_client);
  production::AssetRunner asset_run(runner_client, converter, llm.fn(), engine::WorkflowStore(wf_dir, tmp_.path / "app"));
  // Captures the runner by reference, and must be set before serve() copies it. The orchestrator
  // therefore has to be gone before these locals are.
  run_ = [&](const std::string& type, const Json& entry, const Json& payload, const ProgressFn& p, const StatusFn& s,
             const CancelFn& c, const SubmittedFn& sub, production::RunOutputs outputs) {
    return asset_run.run_asset_workflow(type, entry, payload, p, s, c, sub, outputs);
  };

  std::mutex mu;
  std::vector<std::string> statuses_at_reset;
  TaskPtr running, waiting;
  // Takes the tasks by reference, as they are created only after serve(); they are filled in well
  // before the stop calls this.
  resets_.interrupted = [&](const std::string& pid, const std::string&) -> int64_t {
    std::lock_guard<std::mutex> l(mu);
    // The reset runs once per kind. Only the first call for p1 is kept, since that is the moment
    // the tasks must already be cancelled.
    if (pid == "p1" && statuses_at_reset.empty()) statuses_at_reset = {running->status(), waiting->status()};
    return 0;
  };
  serve();
  project("p1", "项目", "2024-01-01");
  orch_->start();
  const Json image = {{"_pid", "p1"}, {"positive_prompt", "雪山下的小镇"}, {"storyboard_engine", "qwen"}};
  // `_pid` ties the task to project p1, which is how the stop can find it.
  running = orch_->create_task("scene_image", image);
  orch_->enqueue_task(running);
  waiting = orch_->create_task("scene_image", image);
  orch_->enqueue_task(waiting);
  // A prompt id in the progress shows that the engine has accepted our prompt, so the one queued
  // next is sure to stand behind it.
  ASSERT_TRUE(eventually([&] { return running->latest_progress().contains("prompt_id"); }));
  const std::string ours = running->latest_progress()["prompt_id"];

  // another client's prompt waits in the engine's queue behind ours
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  Json foreign = foreign_prompt(other);
  const std::string foreign_id = other.queue_prompt(foreign).first;

  const Json r = post("/api/stop_comfyui");
  EXPECT_EQ(r["message"], not_found());
  {
    std::lock_guard<std::mutex> l(mu);
    // Fails here if the reset was never called for p1, before the indexing below.
    ASSERT_EQ(statuses_at_reset.size(), 2u);
    EXPECT_NE(statuses_at_reset[0], "running");  // cancelled (or already failed by its wait)
    EXPECT_EQ(statuses_at_reset[1], "cancelled");
  }
  // Lifts the delay, so the remaining work in the engine ends quickly.
  engine->clear_node_scripts();
  // The status settles only when the worker returns from its interrupted run, which may be after
  // the stop has answered; hence the wait.
  ASSERT_TRUE(eventually([&] { return running->status() == "failed"; }));
  // The other client's prompt reaches the history, so the stop neither removed nor interrupted it.
  ASSERT_TRUE(eventually([&] { return other.check_history_status(foreign_id).first; }));
  EXPECT_FALSE(waiting->started_at().has_value());
  size_t ours_submitted = 0;
  // The other client posts to the same path; the KSampler filter leaves its language-model prompt
  // out of the count.
  for (const auto& req : engine->requests_to("/prompt"))
    if (req.method == "POST" && has(req.body, "KSampler")) ++ours_submitted;
  EXPECT_EQ(ours_submitted, 1u);  // the queued task never reached the engine
  const auto interrupts = engine->requests_to("/interrupt");
  ASSERT_FALSE(interrupts.empty());
  // An interrupt without an id would hit whatever is running at that moment. A missing id reads as
  // an empty string here and fails the comparison.
  for (const auto& i : interrupts) EXPECT_EQ(i.json().value("prompt_id", ""), ours) << i.body;
  orch_.reset();  // its worker calls the runner above
}

// ---------------------------------------------------------------- restart

TEST_F(EngineRoutesTest, RestartStartsAloneThenStopsAndStartsAgain) {
  serve();
  Json r = post("/api/restart_engine");  // nothing running: the start alone
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["message"], "ComfyUI 已重启");
  EXPECT_EQ(r["running"], true);
  EXPECT_EQ(starts(), 1u);
  // Kept to show that the second restart really ended this process and did not just launch another
  // beside it.
  const int first = manager_->proc()->pid();

  r = post("/api/restart_engine");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "ComfyUI 已重启");
  EXPECT_EQ(starts(), 2u);
  EXPECT_FALSE(platform::process_alive(first));
  EXPECT_NE(manager_->proc()->pid(), first);
}

// Two refusals from the same routes. In cloud mode nothing is touched; in local mode a listener
// the manager did not launch holds the port, and it must be neither killed nor replaced.
TEST_F(EngineRoutesTest, RestartIsRefusedInCloudModeAndForAForeignListener) {
  settings_->set("engine_mode", "cloud");
  serve();
  LogCapture log;
  Json r = post("/api/restart_engine");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"],
            "云端模式下引擎运行在云端实例上，无法本地重启。若引擎异常，请到 算力中心 检查云端实例状态（可尝试关机后重新开机）");
  EXPECT_EQ(r["running"], false);
  EXPECT_TRUE(log.has("[cloud_guard] restart_engine: 云端模式拒绝本地重启引擎"));

  // The mode is read at each request, so the change takes effect without another serve().
  settings_->set("engine_mode", "local");
  TempFolder other("foreign_engine");
  // With `sh -c`, the arguments after the script become $0, $1 and $2: the engine's path, the port
  // and its folder. The `&` lets the shell exit at once, so the engine runs on without the parent
  // that started it.
  platform::run({"sh", "-c", "\"$0\" --port \"$1\" --root \"$2\" >/dev/null 2>&1 &", ORVANE_FAKE_ENGINE,
                 std::to_string(port_), other.path.string()},
                5s);
  ASSERT_TRUE(eventually([&] { return !platform::pids_listening_on(port_).empty(); }, 5s));
  const int foreign = platform::pids_listening_on(port_)[0];
  // Noted at once, so that TearDown ends the process even if a later assertion leaves the test
  // early.
  strays_.push_back(foreign);
  // A listening port is not enough: the manager must also see the engine as running, or the
  // restart would be judged as a plain start.
  ASSERT_TRUE(eventually([&] { return manager_->probe_running(); }, 5s));
  r = post("/api/restart_engine");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(has(r["message"], "被其他程序占用")) << r;
  EXPECT_EQ(r["running"], true);
  EXPECT_EQ(starts(), 0u);
  EXPECT_TRUE(platform::process_alive(foreign));
}

// ---------------------------------------------------------------- release, queue, stats, launcher

TEST_F(EngineRoutesTest, ReleaseMemoryCases) {
  EngineRouteServices services;
  // Half a second, against the 2000 ms delay set further down, so that last request runs into the
  // time limit.
  services.release_timeout = 0.5;
  serve(std::move(services));
  Json r = post("/api/release_memory");
  // Being offline counts as success, since there is no memory to release.
  EXPECT_EQ(r, (Json{{"base_url", nullptr}, {"huishi_available", false}, {"launch_mode", "bat"},
                     {"message", "ComfyUI 未在线，无需释放"}, {"ok", true}, {"running", false}}));

  auto engine = engine_in_process();
  std::this_thread::sleep_for(100ms);  // past the manager's cached offline answer
  r = post("/api/release_memory");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "已请求 ComfyUI 释放显存");
  EXPECT_EQ(r["running"], true);
  const auto frees = engine->requests_to("/free");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].json(), (Json{{"unload_models", true}, {"free_memory", true}}));

  engine->add_http_fault({"POST", "/free", 500, "boom"});
  r = post("/api/release_memory");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "ComfyUI 返回 500");
  // An engine that answers with an error still gets the engine's state in the reply; the timeout
  // below gets only the failure.
  EXPECT_TRUE(r.contains("running"));

  fake::HttpFault slow;
  slow.method = "POST";
  slow.path = "/free";
  slow.status = 0;
  slow.delay = 2000ms;
  engine->add_http_fault(slow);
  r = post("/api/release_memory");
  EXPECT_EQ(r["ok"], false);
  // Only the prefix is compared, because the text after it comes from the failed request.
  EXPECT_EQ(r["message"].get<std::string>().rfind("释放显存失败: ", 0), 0u) << r;
  EXPECT_FALSE(r.contains("running"));
}

TEST_F(EngineRoutesTest, StatusQueueAndSystemStats) {
  manual_time_ = true;  // the manager's answer stays cached until tick
  // Ten seconds on the manual clock, well past the cache time of 0.05, so the manager asks the
  // engine again.
  auto tick = [this] { clock_.advance(10); };
  serve();
  // offline, the status still names the address it tries
  EXPECT_EQ(get("/api/comfyui_status"),
            (Json{{"address", "http://" + opts_.host + ":" + std::to_string(opts_.port)},
                  {"base_url", nullptr},
                  {"huishi_available", false},
                  {"launch_mode", "bat"},
                  {"running", false}}));
  const Json empty_offline = {{"online", false}, {"pending_count", 0}, {"pending_tasks", Json::array()},
                              {"running_count", 0}, {"running_tasks", Json::array()}};
  // "offline" is not kept: an engine that came up since is seen at the next question
  auto engine = engine_in_process();
  Json empty_online = empty_offline;
  empty_online["online"] = true;
  // The clock has not moved since the offline status above, so this cannot be explained by a
  // cached answer running out.
  EXPECT_EQ(get("/api/comfyui_queue"), empty_online);
  Json stats = get("/api/comfyui_system_stats");
  EXPECT_EQ(stats["ok"], true);
  EXPECT_EQ(stats["gpu_name"], fake::Device{}.name);

  tick();
  // Held prompts do not finish, so both are still in the queue when it is read.
  engine->hold_queue(true);
  engine::ComfyUIClient other(engine->base_url(), engine->ws_url());
  Json wf = foreign_prompt(other);
  other.queue_prompt(wf);
  wf = foreign_prompt(other);
  other.queue_prompt(wf);
  EXPECT_EQ(get("/api/comfyui_status")["running"], true);
  Json q = get("/api/comfyui_queue");
  EXPECT_EQ(q["online"], true);
  // Adds running and pending, so the check does not depend on whether the held engine has already
  // taken up the first prompt.
  EXPECT_EQ(q["running_count"].get<int>() + q["pending_count"].get<int>(), 2) << q;
  EXPECT_EQ(q["pending_tasks"].size() + q["running_tasks"].size(), 2u);

  // online by the manager, but the queue cannot be read
  engine->add_http_fault({"GET", "/queue", 500, "", "text/plain", -1});
  EXPECT_EQ(get("/api/comfyui_queue"), (Json{{"online", true}, {"pending_count", 0}, {"pending_tasks", Json::array()},
                                             {"running_count", 0}, {"running_tasks", Json::array()}}));
  engine->clear_http_faults();
  engine->hold_queue(false);

  fake::Device small;
  // 50 MiB in total with 10 MiB free, which the route treats as abnormal data. It answers ok false
  // but online true, and still passes on the total of 52428800 bytes.
  small.vram_total = 50 * 1024 * 1024;
  small.vram_free = 10 * 1024 * 1024;
  engine->set_devices({small});
  stats = get("/api/comfyui_system_stats");
  EXPECT_EQ(stats["ok"], false);
  EXPECT_EQ(stats["online"], true);
  EXPECT_EQ(stats["error"], "ComfyUI 返回异常资源数据（GPU 高负载，稍后重试）");
  EXPECT_EQ(stats["vram_total"], 50 * 1024 * 1024);

  // No tick follows, so the offline answer must come without waiting for the manager's cache to
  // run out.
  engine.reset();
  stats = get("/api/comfyui_system_stats");
  EXPECT_EQ(stats["online"], false);
  EXPECT_EQ(stats["error"], "ComfyUI 未在线");
}

// Two ways to have no launcher: no path set, and a path to a file that does not exist. Each has
// its own message, and neither switches the launch mode.
TEST_F(EngineRoutesTest, LauncherMissingLeavesTheModeAlone) {
  serve();
  EXPECT_EQ(post("/api/launch_huishi"), (Json{{"message", "未设置绘世启动器路径（可在设置向导中填写）"}, {"ok", false}}));
  opts_.launcher = tmp_.path / "绘世启动器.exe";
  // The routes refer to the manager that serve() is about to replace, so they and the web
  // application go first. The new manager is built with the launcher path.
  web_.reset();
  routes_.reset();
  serve();
  EXPECT_EQ(post("/api/launch_huishi"),
            (Json{{"message", "绘世启动器不存在: " + (tmp_.path / "绘世启动器.exe").string()}, {"ok", false}}));
  EXPECT_EQ(manager_->launch_mode(), "bat");
}

}  // namespace
}  // namespace orvane::setup
