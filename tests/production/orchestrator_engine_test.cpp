// The orchestrator with the real client over real sockets to the engine stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_store.h"
#include "fake_engine/fake_engine.h"
#include "log_capture.h"
#include "orchestrator_fake.h"
#include "production/assets/asset_run.h"
#include "production/pipeline/orchestrator.h"

namespace orvane::production {
namespace {

using namespace orvane::engine;

using testing_support::LogCapture;

// Tasks are queued on a real Orchestrator, whose ports are lambdas of the fixture: they decide
// whether the engine counts as running and which workflow a task gets, and pass image runs on to a
// real AssetRunner. From there prompts travel through the real client to a fake engine, where node
// scripts and HTTP faults slow down, break or delay the work. Tests then compare the task's
// status, error, log and result with the requests the engine received. Work happens on the
// orchestrator's side after start(), so tests wait with eventually() before they read an outcome.
const char* kWorkflow = "【软件专用】image_nunchaku";
const char* kFp4 = "svdq-fp4_r128-qwen-image-lightning-8steps.safetensors";

// Tries the condition every 5 ms and gives false once the time is up. The condition runs at least
// once and may run many times, so one that stores what it found, as a test below does, must stand
// being repeated.
template <class F>
bool eventually(F done, int ms = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A task cancelled while running counts as final here, yet can still change to failed when its run
// ends. Wait for more than this function where that difference matters.
bool is_final(const TaskPtr& t) {
  const std::string s = t->status();
  return s == "done" || s == "failed" || s == "cancelled";
}

class OrchestratorEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("orch_engine_" + random_hex(8));
    wf_dir_ = root_ / "ComfyUI" / "user" / "default" / "workflows";
    fs::create_directories(wf_dir_);
    fs::create_directories(root_ / "app");
    // Copied under the very name that the lambdas below return, since the workflow is looked up by
    // that name in this folder.
    fs::copy_file(fs::path(ORVANE_TEST_DATA) / "workflows" / "image_nunchaku.json",
                  wf_dir_ / (std::string(kWorkflow) + ".json"));
    fake::Options o;
    o.root = root_ / "engine";
    engine_ = std::make_unique<fake::FakeEngine>(o);
    fake::Device d;
    d.name = "cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync";
    engine_->set_devices({d});
    engine_->set_model_files("diffusion_models", {kFp4});
    engine_->set_caching(false);
    client_ = std::make_unique<ComfyUIClient>(engine_->base_url(), engine_->ws_url());
    converter_ = std::make_unique<WorkflowConverter>(*client_);
    llm_ = std::make_unique<LlmRunner>(*client_);
    asset_run_ = std::make_unique<AssetRunner>(*client_, *converter_, llm_->fn(), WorkflowStore(wf_dir_, root_ / "app"));

    testing_orchestrator::TaskEngineScript s;
    // Models the attempt to start the engine: the reason is reported only when the engine is down
    // and a test has set one.
    s.ensure_running = [this](const StatusFn& on_status) {
      if (!engine_up_ && !start_says_.empty() && on_status) on_status(start_says_);
      return engine_up_.load();
    };
    s.select = [](const std::string&, const Json&, const std::string&) {
      return engine::WorkflowSelection{"storyboard_image", Json{{"workflow", kWorkflow}}, "test"};
    };
    // Only scene_image has a binding, and only while bound_ holds. An empty object stands for no
    // workflow.
    s.registry_task = [this](const std::string& type) {
      return type == "scene_image" && bound_ ? Json{{"workflow", kWorkflow}} : Json::object();
    };
    // Counts the runs under way and notes the progress, then hands over to the real runner with
    // everything else unchanged.
    s.run_asset_workflow = [this](const std::string& type, const Json& entry, const Json& payload,
                                  const ProgressFn& on_progress, const StatusFn& on_status, const CancelFn& cancel,
                                  const SubmittedFn& on_submitted, RunOutputs outputs) {
      const int now = ++concurrent_;
      {
        std::lock_guard<std::mutex> l(mu_);
        max_concurrent_ = std::max(max_concurrent_, now);
      }
      // The destructor lowers the count on every way out, also when the run throws, as it does for
      // failed and cancelled tasks.
      struct Leave {
        std::atomic<int>& c;
        ~Leave() { --c; }
      } leave{concurrent_};
      const std::string pid = jstr(payload, "_pid");
      // Stores the report before passing it on, and releases the lock first, so the orchestrator's
      // own callback does not run while mu_ is held.
      auto recording = [this, pid, on_progress](const Json& r) {
        {
          std::lock_guard<std::mutex> l(mu_);
          progress_[pid].push_back(r);
        }
        on_progress(r);
      };
      return asset_run_->run_asset_workflow(type, entry, payload, recording, on_status, cancel, on_submitted, outputs);
    };
    task_engine_ = std::make_unique<testing_orchestrator::ScriptedTaskEngine>(std::move(s));
    orch_ = std::make_unique<Orchestrator>(llm_->fn(), task_engine_->ports());
  }

  // The orchestrator must go first, because its ports call into the objects reset after it.
  // Leaving this to the destructor would not do: mu_, progress_ and concurrent_ are declared after
  // orch_ and would be destroyed before it, while the lambdas might still use them. The error_code
  // form of remove_all keeps a failed cleanup from throwing.
  void TearDown() override {
    orch_.reset();
    asset_run_.reset();
    llm_.reset();
    converter_.reset();
    client_.reset();
    engine_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  TaskPtr queue(const std::string& type, Json payload) {
    TaskPtr t = orch_->create_task(type, std::move(payload));
    orch_->enqueue_task(t);
    return t;
  }
  // The _pid names the project: cancel_tasks selects by it, and progress_ is keyed by it.
  static Json image(const std::string& pid, int seed) {
    return {{"_pid", pid}, {"positive_prompt", "雪山下的小镇"}, {"seed", seed}, {"storyboard_engine", "qwen"}};
  }
  // Counts image prompts only. Model tasks post to the same path, so a prompt counts when it
  // contains a SaveImage node.
  size_t asset_prompts() {
    size_t n = 0;
    for (const auto& r : engine_->requests_to("/prompt")) {
      if (r.method != "POST") continue;
      bool image = false;
      // Kept in a named variable because items() only refers to the JSON; looping over a temporary
      // would leave it dangling.
      const Json body = r.json();
      for (const auto& [id, node] : body["prompt"].items()) image = image || node["class_type"] == "SaveImage";
      n += image ? 1 : 0;
    }
    return n;
  }

  fs::path root_, wf_dir_;
  std::unique_ptr<fake::FakeEngine> engine_;
  std::unique_ptr<ComfyUIClient> client_;
  std::unique_ptr<WorkflowConverter> converter_;
  std::unique_ptr<LlmRunner> llm_;
  std::unique_ptr<AssetRunner> asset_run_;
  std::unique_ptr<testing_orchestrator::ScriptedTaskEngine> task_engine_;
  std::unique_ptr<Orchestrator> orch_;
  // Atomic because tests change it while the orchestrator is running. The plain start_says_ and
  // bound_ below are changed only after the task before has ended.
  std::atomic<bool> engine_up_{true};
  std::string start_says_;  // the failure line of a start that does not bring the engine up
  bool bound_ = true;
  std::atomic<int> concurrent_{0};
  // Guards max_concurrent_ and progress_, which are written during runs; the tests read them once
  // the tasks are final.
  std::mutex mu_;
  int max_concurrent_ = 0;
  std::map<std::string, std::vector<Json>> progress_;
};

TEST_F(OrchestratorEngine, ImageTasksRunInTurnAndTheModelTaskAnswers) {
  fake::NodeScript slow;
  slow.delay = std::chrono::milliseconds(300);
  slow.progress_steps = 3;
  engine_->set_node_script("KSampler", slow);
  engine_->set_llm_answer("  scripted answer \n");
  std::mutex seen_mu;
  std::map<std::string, std::vector<std::pair<std::string, size_t>>> seen;
  // Notes the status and the number of log lines at each notice, to be matched against the
  // finished log further down.
  orch_->on_progress([&](const TaskPtr& t) {
    std::lock_guard<std::mutex> l(seen_mu);
    seen[t->task_id()].push_back({t->status(), t->log().size()});
  });

  std::vector<TaskPtr> images;
  // Separate projects keep the reports apart in progress_, and separate seeds make the three
  // prompts differ.
  for (int i = 0; i < 3; ++i) images.push_back(queue("scene_image", image("P" + std::to_string(i), 11 + i)));
  TaskPtr llm = queue("llm_text", Json::object());
  orch_->start();  // after the queueing, so each queued notice comes first
  // Waiting for the model task is enough: it was queued last and tasks run one at a time, so the
  // images have ended by then.
  ASSERT_TRUE(eventually([&] { return is_final(llm); }));

  std::set<std::string> prompt_ids;
  for (size_t i = 0; i < images.size(); ++i) {
    const TaskPtr& t = images[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(t->status(), "done") << t->error().value_or("");
    const Json r = t->result();
    ASSERT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["type"], "image");
    ASSERT_TRUE(r["prompt_id"].is_string());
    prompt_ids.insert(r["prompt_id"].get<std::string>());
    if (i > 0) {
      EXPECT_LE(*images[i - 1]->finished_at(), *t->started_at());
    }

    // The last progress record is kept; every report has its log line.
    const auto& reports = progress_["P" + std::to_string(i)];
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(t->latest_progress(), reports.back());
    std::vector<std::string> lines;
    // Cuts off the bracketed prefix of each log line, leaving the text that must equal the
    // matching report.
    for (const auto& l : t->log())
      if (l.find("] 进度: ") != std::string::npos) lines.push_back(l.substr(l.find("] ") + 2));
    ASSERT_EQ(lines.size(), reports.size());
    for (size_t k = 0; k < reports.size(); ++k) EXPECT_EQ(lines[k], "进度: " + py::str(reports[k]));

    std::lock_guard<std::mutex> l(seen_mu);
    const auto& s = seen[t->task_id()];
    // One notice for queueing, one for each log line and two for the changes to running and done.
    // With 4 log lines that makes 7 notices, and those at index 3, 4 and 5 must have seen 2, 3 and
    // 4 lines, so each line is in the log before its notice goes out.
    ASSERT_EQ(s.size(), 1 + t->log().size() + 2);
    EXPECT_EQ(s.front().first, "queued");
    EXPECT_EQ(s[1].first, "running");
    EXPECT_EQ(s.back().first, "done");
    for (size_t k = 3; k + 1 < s.size(); ++k) EXPECT_EQ(s[k].second, k - 1) << k;
  }
  EXPECT_EQ(prompt_ids.size(), 3u);
  EXPECT_EQ(max_concurrent_, 1);
  EXPECT_EQ(asset_prompts(), 3u);

  ASSERT_EQ(llm->status(), "done") << llm->error().value_or("");
  // The spaces and the line break around the scripted answer are trimmed.
  EXPECT_EQ(llm->result(), (Json{{"text", "scripted answer"}}));
  EXPECT_TRUE(llm->latest_progress().is_null());
  EXPECT_LE(*images.back()->finished_at(), *llm->started_at());
  const auto calls = engine_->llm_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].custom_prompt, "");
  EXPECT_EQ(calls[0].system_prompt, "");
}

// Each task's run names its prompt on the task before the request goes out: while the engine
// holds an answer back, the task already carries the id the engine received.
TEST_F(OrchestratorEngine, TheTaskNamesItsPromptBeforeTheEngineAnswers) {
  engine_->set_llm_answer("answer");
  orch_->start();
  for (const char* type : {"scene_image", "llm_text"}) {
    SCOPED_TRACE(type);
    // Drops the requests of the round before, whose id would otherwise be taken for this one's.
    engine_->clear_requests();
    fake::HttpFault late;
    late.method = "POST";
    late.path = "/prompt";
    // With status 0 the fault only holds the answer back: the task still ends as done.
    late.status = 0;
    late.delay = std::chrono::milliseconds(1500);
    engine_->add_http_fault(late);
    TaskPtr t = queue(type, std::string(type) == "llm_text" ? Json::object() : image("P", 3));
    std::string received;
    // The request is logged on arrival, well before the 1.5 seconds are over, so the two checks
    // that follow run while the client is still waiting for its answer.
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : engine_->requests_to("/prompt"))
        if (r.method == "POST") received = jstr(r.json(), "prompt_id");
      return !received.empty();
    }));
    EXPECT_EQ(t->engine_prompt(), received) << "known before the answer";
    EXPECT_EQ(t->status(), "running");
    ASSERT_TRUE(eventually([&] { return is_final(t); }));
    EXPECT_EQ(t->status(), "done") << t->error().value_or("");
    EXPECT_EQ(t->engine_prompt(), received);
    // A model task's result holds just the text, so only the image result can repeat the id.
    if (std::string(type) == "scene_image") {
      EXPECT_EQ(t->result()["prompt_id"], received);
    }
  }
}

TEST_F(OrchestratorEngine, NodeErrorFailsTheTaskAndTheNextRuns) {
  orch_->start();
  LogCapture cap;
  fake::NodeScript boom;
  boom.delay = std::chrono::milliseconds(300);  // fails while the client listens on the socket
  boom.error_type = "OutOfMemoryError";
  boom.error_message = "CUDA out of memory";
  engine_->set_node_script("KSampler", boom);
  engine_->set_llm_answer("next");
  TaskPtr bad = queue("scene_image", image("P", 1));
  TaskPtr next = queue("llm_text", {{"prompt", "hello"}});
  // The failed task ran first, so it too has ended once the next one is final.
  ASSERT_TRUE(eventually([&] { return is_final(next); }));
  EXPECT_EQ(bad->status(), "failed");
  const std::string err = bad->error().value_or("");
  // The node's OutOfMemoryError becomes the client's own error type, with a message that names the
  // node and advises the user, in place of the engine's raw text.
  EXPECT_EQ(err, "EngineOutOfMemory: 显存不足：ComfyUI 在 KSampler 节点用尽了显存。降低分辨率或时长，或关闭其他占用显存的程序后再点生成");
  EXPECT_TRUE(cap.has("[orchestrator] ★任务失败TRACEBACK task=" + bad->task_id() + " type=scene_image"));
  EXPECT_EQ(next->status(), "done");
  EXPECT_EQ(next->result()["text"], "next");
}

TEST_F(OrchestratorEngine, NothingReachesTheEngineWithoutItOrAWorkflow) {
  orch_->start();
  engine_up_ = false;
  TaskPtr down = queue("scene_image", image("P", 1));
  ASSERT_TRUE(eventually([&] { return is_final(down); }));
  // With no reason reported, the task fails with the general message.
  EXPECT_EQ(down->error(), std::string("RuntimeError: ") + engine::ENGINE_DOWN_MESSAGE);
  // a start that said why it failed: the failure says it too, and what to do
  start_says_ = "❌ 端口 8188 已被其他程序占用（python3, pid 4242），但它没有按 ComfyUI 应答，未启动新的 ComfyUI";
  TaskPtr held = queue("scene_image", image("P", 1));
  ASSERT_TRUE(eventually([&] { return is_final(held); }));
  // The reported reason is set into the message without its leading mark, between the general
  // statement and the advice.
  EXPECT_EQ(held->error(),
            "RuntimeError: ComfyUI 未运行且自动启动失败：端口 8188 已被其他程序占用（python3, pid 4242），但它没有按 "
            "ComfyUI 应答，未启动新的 ComfyUI。排除这个问题后再点生成，或在 ComfyUI 根目录中运行 python main.py 手动启动");
  // The engine counts as running again, so the next failure can only come from the missing
  // binding.
  engine_up_ = true;
  bound_ = false;
  TaskPtr unbound = queue("scene_image", image("P", 2));
  ASSERT_TRUE(eventually([&] { return is_final(unbound); }));
  EXPECT_EQ(unbound->error(), "RuntimeError: 无可用工作流: scene_image");
  // Covers all three tasks: each one failed before a request was sent.
  EXPECT_TRUE(engine_->requests_to("/prompt").empty());
}

TEST_F(OrchestratorEngine, DroppedSocketMidRunStillEndsDone) {
  orch_->start();
  fake::NodeScript drop;
  drop.delay = std::chrono::milliseconds(300);
  // The socket closes while KSampler runs, so the end of the prompt has to be learned without it.
  drop.drop_ws = true;
  engine_->set_node_script("KSampler", drop);
  TaskPtr t = queue("scene_image", image("P", 3));
  ASSERT_TRUE(eventually([&] { return is_final(t); }));
  ASSERT_EQ(t->status(), "done") << t->error().value_or("");
  EXPECT_EQ(t->result()["files"].size(), 1u);
}

TEST_F(OrchestratorEngine, CancellingAProjectInterruptsOnlyItsPrompt) {
  orch_->start();
  fake::NodeScript slow;
  // 20 seconds leave ample time for the cancellation to arrive in the middle of the run.
  slow.delay = std::chrono::milliseconds(20000);
  slow.progress_steps = 200;
  engine_->set_node_script("KSampler", slow);
  TaskPtr running = queue("scene_image", image("P", 4));
  TaskPtr waiting = queue("scene_image", image("P", 5));
  // A progress record with the id shows that the prompt is under way, so the cancellation has
  // something to interrupt. Before the first report the progress is null, and contains gives false
  // for that.
  ASSERT_TRUE(eventually([&] { return running->latest_progress().contains("prompt_id"); }));
  const std::string prompt_id = running->latest_progress()["prompt_id"];

  EXPECT_EQ(orch_->cancel_tasks("P"), (Json{{"cancelled", 2}, {"queued", 1}, {"running", 1}}));
  // The running task may read cancelled before its run has ended, and is_final accepts that.
  // Waiting for another status shows how the run itself ended.
  ASSERT_TRUE(eventually([&] { return is_final(running) && running->status() != "cancelled"; }));
  EXPECT_EQ(running->status(), "failed");
  EXPECT_EQ(running->error(), "ComfyUIError: 任务已被取消");

  // Without this the next task would also spend 20 seconds in KSampler.
  engine_->clear_node_scripts();
  TaskPtr other = queue("scene_image", image("Q", 6));
  ASSERT_TRUE(eventually([&] { return is_final(other); }));
  EXPECT_EQ(other->status(), "done") << other->error().value_or("");

  const auto interrupts = engine_->requests_to("/interrupt");
  ASSERT_FALSE(interrupts.empty());
  // More than one interrupt may be sent, but each must name the cancelled prompt, so that another
  // project's work is not stopped.
  for (const auto& r : interrupts) EXPECT_EQ(r.json().value("prompt_id", ""), prompt_id) << r.body;
  EXPECT_EQ(waiting->status(), "cancelled");
  // It was taken out of the queue before its turn, so it has no start time.
  EXPECT_FALSE(waiting->started_at().has_value());
  EXPECT_EQ(asset_prompts(), 2u);  // the running one and the other project's
}

}  // namespace
}  // namespace orvane::production
