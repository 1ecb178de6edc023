// The task orchestrator over scripted neighbours: the worker thread is real, the engine
// run is a function driven by each task's payload.
#include "production/pipeline/orchestrator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "log_capture.h"
#include "orchestrator_fake.h"

namespace orvane::production {
namespace {

using engine::ComfyUIError;

using testing_support::LogCapture;

// Polls done() on the calling thread about every 2 ms until it holds or ms has run out. The
// condition is tried before the deadline is looked at, so it gets at least one try even with ms =
// 0. Locks a condition needs are taken inside it, which leaves the worker free between tries.
template <class F>
bool eventually(F done, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// "cancelled" can still be followed by another status: a task cancelled while it runs turns to
// "failed" once its run ends. A test that needs the end of such a run must wait for more than
// is_final.
bool is_final(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled"; }

// What the listeners saw: task id, status and log length at each call.
class Recorder {
 public:
  // A snapshot of the task at the moment of one call. The task goes on changing on the worker, so
  // reading it later would not show what the listener was given.
  struct Seen {
    std::string id, status;
    size_t log_size;
  };
  // The listener holds a bare pointer to this Recorder, so the Recorder must outlive the
  // orchestrator it is registered with. Calls come from the queueing thread as well as from the
  // worker, hence the lock.
  TaskListener fn() {
    return [this](const TaskPtr& t) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back({t->task_id(), t->status(), t->log().size()});
    };
  }
  // Returns copies, in call order, so a test can index them while further calls are still coming
  // in.
  std::vector<Seen> of(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.id == id) out.push_back(s);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Payload keys of the scripted run: "statuses" and "progress" (sent first), "sleep_ms",
// "block" (wait for the gate), "fail" (a ComfyUIError message). Like the client, the run
// fails with "任务已被取消" when it finds the task cancelled at its start or end.
class OrchestratorTest : public ::testing::Test {
 protected:
  // One call the orchestrator made to the scripted selector, kept so that a test can compare the
  // arguments.
  struct Select {
    std::string type;
    Json constraints;
    std::string manual_key;
  };

  void TearDown() override {
    // The gate must open first: the orchestrator's end waits for a run still going, and a run at a
    // closed gate would keep it waiting.
    release();
    orch.reset();
  }

  // The test's time while fixed_time is set, else the real clock.
  class TestClock final : public Clock {
   public:
    // Keeps just the reference. The fixture is still being constructed when its clock member is
    // made, so nothing of it may be read here.
    explicit TestClock(OrchestratorTest& t) : t_(t) {}
    double now() const override {
      // Takes the fixture's mu, which is not recursive. Code that holds mu must therefore not call
      // into the orchestrator where it reads the time, such as create_task.
      std::lock_guard<std::mutex> l(t_.mu);
      // A negative fixed_time selects the real clock. Only now() can be frozen; steady(), sleep()
      // and wait() stay real, so waiting still passes while the time stamps stand still.
      return t_.fixed_time >= 0 ? t_.fixed_time : system_clock().now();
    }
    double steady() const override { return system_clock().steady(); }
    void sleep(double seconds) override { system_clock().sleep(seconds); }
    bool wait(StopEvent& event, double seconds) override { return system_clock().wait(event, seconds); }

   private:
    OrchestratorTest& t_;
  };

  // An orchestrator over the scripted engine side (kept until the test ends) and the test's clock.
  std::unique_ptr<Orchestrator> build(testing_orchestrator::TaskEngineScript script) {
    // The vector owns the engines through pointers, so one added by a later build() does not move
    // the earlier ones that an orchestrator may still be using.
    engines.push_back(std::make_unique<testing_orchestrator::ScriptedTaskEngine>(std::move(script)));
    return std::make_unique<Orchestrator>(LlmFn{}, engines.back()->ports(), clock);
  }

  // Connects the neighbours to the fixture's fields, and a test changes an answer by setting the
  // field or by replacing one function of the returned script. The "engine check" status becomes
  // the second log line of a task, after the start line and before the workflow choice, so a
  // payload's own statuses begin at log index 3.
  testing_orchestrator::TaskEngineScript services() {
    testing_orchestrator::TaskEngineScript s;
    s.ensure_running = [this](const StatusFn& on_status) {
      ++ensure_calls;
      on_status("engine check");
      return engine_up.load();
    };
    s.select = [this](const std::string& type, const Json& constraints, const std::string& manual) {
      std::lock_guard<std::mutex> l(mu);
      selects.push_back({type, constraints, manual});
      return engine::WorkflowSelection{selector_key, selector_entry, "selector reason"};
    };
    s.registry_task = [this](const std::string& type) {
      std::lock_guard<std::mutex> l(mu);
      registry_calls.push_back(type);
      return registry_entry;
    };
    // The submit callback and the outputs argument are dropped, so a task run by this script
    // reports no prompt id while it runs. The test about prompt ids puts its own function here.
    s.run_asset_workflow = [this](const std::string& key, const Json& entry, const Json& payload,
                                  const ProgressFn& on_progress, const StatusFn& on_status,
                                  const CancelFn& cancel,
                                  const SubmittedFn&,
                                  RunOutputs) { return run(key, entry, payload, on_progress, on_status, cancel); };
    return s;
  }

  // The recorder is registered before the worker starts, so it misses no notice. With start =
  // false nothing takes tasks from the queue, and they keep their first state for as long as the
  // test needs.
  void make(bool start = true) {
    orch = build(services());
    orch->on_progress(rec.fn());
    if (start) orch->start();
  }

  // Runs on an orchestrator thread. The order is part of the script: first look for a cancel,
  // statuses, progress, sleep, gate, failure, second look for a cancel, result.
  Json run(const std::string& key, const Json& entry, const Json& payload, const ProgressFn& on_progress,
           const StatusFn& on_status, const CancelFn& cancel) {
    // Counts this run before anything can throw. The value returned by the increment is this run's
    // own view, so two overlapping runs leave a maximum of at least 2.
    const int now_running = ++concurrent;
    {
      std::lock_guard<std::mutex> l(mu);
      max_concurrent = std::max(max_concurrent, now_running);
      runs.push_back({key, entry, payload});
    }
    // Lowers the counter on each way out, the throws below included. Without it one failed run
    // would leave concurrent too high for the rest of the test.
    struct Leave {
      std::atomic<int>& c;
      ~Leave() { --c; }
    } leave{concurrent};
    if (cancel()) throw ComfyUIError("任务已被取消");
    for (const auto& s : payload.value("statuses", Json::array())) on_status(s.get<std::string>());
    for (const auto& r : payload.value("progress", Json::array())) on_progress(r);
    if (payload.contains("sleep_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(payload["sleep_ms"].get<int>()));
    // A run is counted at the gate only after its first look for a cancel and after its statuses
    // and progress. A cancel made once at_gate has risen is therefore found by the second look,
    // not the first.
    if (payload.value("block", false)) {
      std::unique_lock<std::mutex> l(gate_mu);
      ++at_gate;
      // The wait does not look at cancel(), so a cancelled run stays here until the gate opens.
      // That is how tests hold a run that has been stopped but has not ended.
      gate_cv.wait(l, [this] { return gate_open; });
      --at_gate;
    }
    // Comes before the second look for a cancel, so a payload with "fail" ends with its own
    // message even when the task was cancelled meanwhile.
    if (payload.contains("fail")) throw ComfyUIError(payload["fail"].get<std::string>());
    if (cancel()) throw ComfyUIError("任务已被取消");
    // The prompt id is made from "_pid", so a result can be matched to its payload: "P" gives
    // "prompt-P", and a payload without the key gives "prompt-".
    return {{"files", Json::array({"out.png"})}, {"prompt_id", "prompt-" + jstr(payload, "_pid")}};
  }

  // Once `n` runs wait at the gate: past their first look for a cancel.
  bool waiting_at_gate(int n = 1) {
    // Compares for equality under gate_mu, so n is the exact number of runs waiting at that
    // moment, not a minimum.
    return eventually([&] {
      std::lock_guard<std::mutex> l(gate_mu);
      return at_gate == n;
    });
  }

  // The gate stays open afterwards, and later runs with "block" pass straight through. A test that
  // wants to hold another run has to set gate_open back to false first.
  void release() {
    {
      std::lock_guard<std::mutex> l(gate_mu);
      gate_open = true;
    }
    gate_cv.notify_all();
  }

  // Returns the task itself and not just its id, so a test can go on reading it after the
  // orchestrator has dropped it from its table.
  TaskPtr queue(const std::string& type, Json payload, const std::string& title = "") {
    TaskPtr t = orch->create_task(type, std::move(payload), title);
    orch->enqueue_task(t);
    return t;
  }
  TaskPtr run_to_end(const std::string& type, Json payload) {
    TaskPtr t = queue(type, std::move(payload));
    // A final status alone is not enough: the task stays alive until the listeners have handled
    // its last report. Waiting for both means the recorder has the final notice on return. The
    // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(eventually([&] { return is_final(t->status()) && !t->alive(); })) << t->status();
    return t;
  }
  // Looks through the runs the engine script received, so it tells whether the work was really
  // begun, whatever status the task shows. It finds a task by its "_pid", so a test needs distinct
  // ids where it wants to tell tasks apart.
  bool ran(const std::string& pid) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& r : runs)
      if (jstr(r.payload, "_pid") == pid) return true;
    return false;
  }

  struct Run {
    std::string key;
    Json entry, payload;
  };

  // Guards what the script records, the two entries it hands out and fixed_time. It is separate
  // from gate_mu, so a run waiting at the gate does not block a test that reads the records.
  std::mutex mu;
  std::atomic<bool> engine_up{true};
  std::atomic<int> ensure_calls{0};
  std::atomic<int> concurrent{0};
  // The highest number of scripted runs seen at the same time since the fixture was made. It never
  // goes down.
  int max_concurrent = 0;
  std::vector<Select> selects;
  std::vector<std::string> registry_calls;
  std::vector<Run> runs;
  std::string selector_key = "storyboard_image_3ref";
  Json selector_entry = {{"workflow", "wf_select"}};
  Json registry_entry = {{"workflow", "wf_registry"}};
  double fixed_time = -1;

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  int at_gate = 0;

  Recorder rec;
  TestClock clock{*this};
  std::vector<std::unique_ptr<testing_orchestrator::ScriptedTaskEngine>> engines;
  // Declared last, so it is destroyed first, while the engines, the clock and the recorder it uses
  // still exist. Keep it below them.
  std::unique_ptr<Orchestrator> orch;
};

// --- tasks and the queue ------------------------------------------------------------

TEST_F(OrchestratorTest, TaskRecord) {
  // Without a worker the record stays as creation left it, so its empty fields can be checked
  // without a race.
  make(false);
  TaskPtr t = orch->create_task("scene_image", {{"_pid", "P"}});
  // No title was given, so the type stands in for it. The submit below passes one, and that is
  // kept.
  EXPECT_EQ(t->title(), "scene_image");
  EXPECT_TRUE(Regex("^[0-9a-f]{12}$").test(t->task_id())) << t->task_id();
  EXPECT_EQ(orch->get_task(t->task_id()), t);
  EXPECT_EQ(orch->get_task("000000000000"), nullptr);
  const std::string id = orch->submit("scene_image", Json::object(), "场景");
  EXPECT_TRUE(Regex("^[0-9a-f]{12}$").test(id)) << id;
  EXPECT_EQ(orch->get_task(id)->title(), "场景");
  EXPECT_NE(id, t->task_id());

  const Json d = t->to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The vectors are compared in order, so the order of the keys is checked along with their names.
  // A record with sorted keys would begin with "created_at" and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "type", "title", "status", "progress", "latest_progress",
                                            "result", "error", "created_at", "started_at", "finished_at", "log"}));
  EXPECT_EQ(d["status"], "queued");
  EXPECT_EQ(d["progress"], 0);
  for (const char* k : {"latest_progress", "result", "error", "started_at", "finished_at"})
    EXPECT_TRUE(d[k].is_null()) << k;
  EXPECT_EQ(d["log"], Json::array());
}

// The idle task is created first, so a worker that took its work from the task table and not from
// the queue would run it before the other one.
TEST_F(OrchestratorTest, CreatedButNotQueuedNeverRuns) {
  make();
  TaskPtr idle = orch->create_task("scene_image", {{"_pid", "idle"}});
  TaskPtr t = run_to_end("scene_image", {{"_pid", "P"}});
  EXPECT_EQ(t->status(), "done");
  EXPECT_EQ(idle->status(), "queued");
  EXPECT_FALSE(ran("idle"));
}

TEST_F(OrchestratorTest, SuccessfulRunAsListenersSeeIt) {
  make(false);  // started after the queueing, so the queued notice comes first
  TaskPtr t = queue("scene_image", {{"_pid", "P"}, {"statuses", {"a", "b"}}});
  orch->start();
  ASSERT_TRUE(eventually([&] { return is_final(t->status()); }));
  ASSERT_EQ(t->status(), "done");
  EXPECT_EQ(t->progress(), 100);
  EXPECT_EQ(t->result(), (Json{{"files", {"out.png"}}, {"prompt_id", "prompt-P"}}));
  EXPECT_FALSE(t->error().has_value());
  ASSERT_TRUE(t->started_at() && t->finished_at());
  EXPECT_LE(*t->started_at(), *t->finished_at());

  // the end line follows the status
  ASSERT_TRUE(eventually([&] { return t->log().size() == 6u; })) << Json(t->log()).dump();  // start, engine check, choice, a, b, end
  // With two statuses the log has six lines: 0 the start, 1 the engine check, 2 the workflow
  // choice, 3 and 4 the payload's "a" and "b", 5 the end line with the duration.
  const auto log = t->log();
  EXPECT_TRUE(Regex("^\\[\\d\\d:\\d\\d:\\d\\d\\] 开始执行: scene_image$").test(log[0])) << log[0];
  EXPECT_TRUE(Regex("\\] 选择工作流: wf_registry \\(使用注册的scene_image工作流\\)$").test(log[2])) << log[2];
  EXPECT_TRUE(Regex("\\] 完成，耗时\\d+\\.\\ds$").test(log[5])) << log[5];

  // queued at enqueue, running at the start line and once more, one call per log line, done.
  ASSERT_TRUE(eventually([&] { return rec.of(t->task_id()).size() == 1 + log.size() + 2; }));
  // Six log lines give 1 + 6 + 2 = 9 calls: the queued notice, one call per line, a second running
  // notice and the final one.
  const auto seen = rec.of(t->task_id());
  EXPECT_EQ(seen.front().status, "queued");
  EXPECT_EQ(seen[1].status, "running");
  EXPECT_EQ(seen[1].log_size, 1u);
  EXPECT_EQ(seen[2].status, "running");
  EXPECT_EQ(seen[2].log_size, 1u);
  // Call 3 belongs to the second log line, so its log size is 2. The loop covers calls 3 to 6 with
  // sizes 2 to 5; call 7 comes with the end line and call 8 is the final notice, checked below.
  for (size_t i = 3; i + 2 < seen.size(); ++i) EXPECT_EQ(seen[i].log_size, i - 1);
  EXPECT_EQ(seen.back().status, "done");
  EXPECT_EQ(seen.back().log_size, log.size());
}

// Both tasks are queued before the first fails, so the second reaching "done" shows that an
// exception in a run does not end the worker.
TEST_F(OrchestratorTest, FailedRunThenNextRuns) {
  LogCapture cap;
  make();
  TaskPtr bad = queue("scene_image", {{"_pid", "P"}, {"fail", "执行错误: boom"}});
  TaskPtr next = queue("scene_image", {{"_pid", "Q"}});
  ASSERT_TRUE(eventually([&] { return is_final(next->status()); }));
  EXPECT_EQ(bad->status(), "failed");
  // The error text is the exception's type name, a colon and its message. The log's last line
  // repeats it after the word for failure.
  EXPECT_EQ(bad->error(), "ComfyUIError: 执行错误: boom");
  EXPECT_EQ(bad->progress(), 0);
  EXPECT_TRUE(bad->result().is_null());
  EXPECT_TRUE(bad->finished_at().has_value());
  EXPECT_TRUE(utf8::ends_with(bad->log().back(), "] 失败: ComfyUIError: 执行错误: boom"));
  EXPECT_EQ(next->status(), "done");

  const auto lines = cap.lines();
  // The console report is three lines in a row: this head with the task's id and type, the step
  // that failed, then the error. Its place is searched for, since other lines may come before it.
  const std::string head = "[orchestrator] ★任务失败TRACEBACK task=" + bad->task_id() + " type=scene_image";
  auto it = std::find(lines.begin(), lines.end(), head);
  ASSERT_NE(it, lines.end()) << cap.text();
  // Makes sure both following lines exist before they are read through the iterator.
  ASSERT_LT(it + 2, lines.end());
  EXPECT_EQ(*(it + 1), "  step: run_asset_workflow");
  EXPECT_EQ(*(it + 2), "ComfyUIError: 执行错误: boom");
}

// When the engine check returns false, the task fails before a workflow is looked up. Neither the
// selector nor the registry is asked, nothing is run, and the check is made a single time.
TEST_F(OrchestratorTest, EngineNotStartable) {
  engine_up = false;
  make();
  TaskPtr t = run_to_end("storyboard_video", {{"_pid", "P"}});
  EXPECT_EQ(t->status(), "failed");
  EXPECT_EQ(t->error(), std::string("RuntimeError: ") + engine::ENGINE_DOWN_MESSAGE);
  EXPECT_EQ(ensure_calls, 1);
  EXPECT_TRUE(selects.empty());
  EXPECT_TRUE(registry_calls.empty());
  EXPECT_TRUE(runs.empty());
}

TEST_F(OrchestratorTest, NoWorkflowBound) {
  // Two forms of a missing binding are tried: an empty object from the registry for the scene
  // task, and null from the selector for the video task. Both must end in the same error, named
  // after the task's type.
  registry_entry = Json::object();
  selector_entry = nullptr;
  make();
  TaskPtr scene = run_to_end("scene_image", {{"_pid", "P"}});
  TaskPtr video = run_to_end("storyboard_video", {{"_pid", "P"}});
  EXPECT_EQ(scene->error(), "RuntimeError: 无可用工作流: scene_image");
  EXPECT_EQ(video->error(), "RuntimeError: 无可用工作流: storyboard_video");
  // One engine check per task: it comes before the workflow lookup, so it is made even for a task
  // that has no workflow.
  EXPECT_EQ(ensure_calls, 2);
  EXPECT_TRUE(runs.empty());
}

TEST_F(OrchestratorTest, UnwiredNeighbourFailsTheTask) {
  // Built without any engine ports. Using an absent neighbour must become the task's error on the
  // worker and not end the process.
  orch = std::make_unique<Orchestrator>(LlmFn{});
  orch->start();
  TaskPtr t = queue("scene_image", Json::object());
  ASSERT_TRUE(eventually([&] { return is_final(t->status()); }));
  EXPECT_EQ(t->status(), "failed");
  EXPECT_EQ(t->error()->rfind("ImportError: ", 0), 0u) << *t->error();
}

TEST_F(OrchestratorTest, WorkflowChoicePerTaskType) {
  struct Case {
    std::string type;
    Json payload;
    const char* logical;  // nullptr: straight from the registry
    // Built from the payload: three reference images give ref_count 3 and none gives 0, while a
    // missing storyboard_engine becomes "flux2". duration_sec is passed on when the key is
    // present, even as null. has_reference is passed when true and left out when false, but
    // has_characters is passed when false.
    Json constraints;
    // The selector receives the payload's "_reg_key" as its manual key, or an empty string when
    // there is none.
    std::string manual;
  } cases[] = {
      {"storyboard_keyframe",
       {{"reference_images", {"a.png", "b.png", "c.png"}}},
       "storyboard_image",
       {{"storyboard_engine", "flux2"}, {"ref_count", 3}},
       ""},
      {"storyboard_image", Json::object(), "storyboard_image", {{"storyboard_engine", "flux2"}, {"ref_count", 0}}, ""},
      {"storyboard_video", {{"duration_sec", 8}}, "storyboard_video", {{"duration_sec", 8}, {"storyboard_engine", "flux2"}}, ""},
      {"storyboard_video",
       {{"duration_sec", nullptr},
        {"has_reference", true},
        {"storyboard_engine", "qwen"},
        {"video_engine", "h3_fl2v"},
        {"has_characters", false},
        {"_reg_key", "storyboard_video_long"}},
       "storyboard_video",
       {{"duration_sec", nullptr},
        {"has_reference", true},
        {"storyboard_engine", "qwen"},
        {"has_characters", false},
        {"video_engine", "h3_fl2v"}},
       "storyboard_video_long"},
      {"storyboard_video", {{"has_reference", false}}, "storyboard_video", {{"storyboard_engine", "flux2"}}, ""},
      {"scene_image", {{"_reg_key", "ignored"}, {"reference_images", {"a"}}}, nullptr, nullptr, ""},
      {"character_three_view", Json::object(), nullptr, nullptr, ""},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump());
    {
      // The cases share one orchestrator and one set of records. Clearing them makes the counts
      // below belong to this case alone.
      std::lock_guard<std::mutex> l(mu);
      selects.clear();
      registry_calls.clear();
      runs.clear();
    }
    TaskPtr t = run_to_end(c.type, c.payload);
    ASSERT_EQ(t->status(), "done") << t->error().value_or("");
    ASSERT_EQ(runs.size(), 1u);
    // The payload must reach the run unchanged, including keys such as "_reg_key" that were
    // already used to choose the workflow.
    EXPECT_EQ(runs[0].payload, c.payload);
    if (c.logical) {
      ASSERT_EQ(selects.size(), 1u);
      EXPECT_TRUE(registry_calls.empty());
      EXPECT_EQ(selects[0].type, c.logical);
      EXPECT_EQ(selects[0].constraints, c.constraints);
      EXPECT_EQ(selects[0].manual_key, c.manual);
      EXPECT_EQ(runs[0].key, selector_key);
      EXPECT_EQ(runs[0].entry, selector_entry);
      // Index 2 is the choice line. It names the entry's "workflow" value, not the key, followed
      // by the selector's reason in brackets.
      EXPECT_TRUE(utf8::ends_with(t->log()[2], "] 选择工作流: wf_select (selector reason)")) << t->log()[2];
    } else {
      EXPECT_TRUE(selects.empty());
      // For a type that goes straight to the registry, one lookup under the type's own name is
      // expected, and the selector is left alone.
      EXPECT_EQ(registry_calls, std::vector<std::string>{c.type});
      EXPECT_EQ(runs[0].key, c.type);
      EXPECT_EQ(runs[0].entry, registry_entry);
    }
  }
}

// A character or scene task runs the workflow of the variant its payload was built for when
// that variant's file is there; otherwise the task type's binding, and the log says why.
TEST_F(OrchestratorTest, CharacterAndSceneTasksRunTheChosenVariant) {
  struct Case {
    std::string type;
    Json payload;
    bool file_there;
    // The key the run is given. With the variant's file missing, a payload naming scene_flux2 runs
    // under "scene_image". A "_reg_key" equal to the type counts as no variant, so the log then
    // names the plain binding.
    std::string run_key;
    std::string log_part;
  };
  const std::vector<Case> cases = {
      {"character_three_view", {{"_reg_key", "character_flux2"}}, true, "character_flux2", "使用所选变体工作流: character_flux2"},
      {"scene_image", {{"_reg_key", "scene_flux2"}}, false, "scene_image",
       "所选变体 scene_flux2 的工作流文件不存在，使用注册的scene_image工作流"},
      {"scene_image", {{"_reg_key", "scene_image"}}, true, "scene_image", "使用注册的scene_image工作流"},
      {"character_three_view", Json::object(), true, "character_three_view", "使用注册的character_three_view工作流"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump());
    testing_orchestrator::TaskEngineScript s = services();
    // Refers to the element of cases, which lives until the test body ends, and the task of each
    // case is run to its end before that. The script answers for the file, so nothing is looked up
    // on disk.
    s.workflow_exists = [&c](const std::string&) { return c.file_there; };
    // The new orchestrator is built before the old one is destroyed. The old one has finished its
    // single task by then, and its engine stays in engines.
    orch = build(std::move(s));
    orch->start();
    {
      std::lock_guard<std::mutex> l(mu);
      runs.clear();
    }
    TaskPtr t = run_to_end(c.type, c.payload);
    ASSERT_EQ(t->status(), "done") << t->error().value_or("");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].key, c.run_key);
    std::string log;
    for (const auto& l : t->log()) log += l + "\n";
    EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
  }
}

// The workflow file a project chose for its variant runs in that task alone, and only with
// the variant it was chosen for.
TEST_F(OrchestratorTest, TheProjectsWorkflowFileRunsWithItsVariant) {
  struct Case {
    std::string type;
    Json payload;
    bool file_there;
    std::string workflow;  // the entry's workflow in the run
  };
  // Set before an orchestrator exists. The name differs from "mine.json", so the entry a run
  // receives shows which of the two was used.
  registry_entry = Json{{"workflow", "registered.json"}};
  const std::vector<Case> cases = {
      {"character_three_view", {{"_reg_key", "character_flux2"}, {"_workflow_file", "mine.json"}}, true, "mine.json"},
      // the variant's file is missing: the type's own binding runs, the file with it not
      {"scene_image", {{"_reg_key", "scene_flux2"}, {"_workflow_file", "mine.json"}}, false, "registered.json"},
      // no variant: a file alone is no choice
      {"scene_image", {{"_workflow_file", "mine.json"}}, true, "registered.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump());
    testing_orchestrator::TaskEngineScript s = services();
    s.workflow_exists = [&c](const std::string&) { return c.file_there; };
    orch = build(std::move(s));
    orch->start();
    {
      std::lock_guard<std::mutex> l(mu);
      runs.clear();
    }
    TaskPtr t = run_to_end(c.type, c.payload);
    ASSERT_EQ(t->status(), "done") << t->error().value_or("");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(jstr(runs[0].entry, "workflow"), c.workflow);
  }
  // The fixture's own entry must still hold the registered name after a task has run with a
  // different file.
  EXPECT_EQ(jstr(registry_entry, "workflow"), "registered.json");
}

TEST_F(OrchestratorTest, EmptySelectorKeyFallsBackToTheType) {
  // The entry is still valid, so an empty key is not taken for a missing workflow. The run goes
  // ahead and gets the task's type as its key.
  selector_key = "";
  make();
  TaskPtr t = run_to_end("storyboard_keyframe", Json::object());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].key, "storyboard_keyframe");
}

TEST_F(OrchestratorTest, ProgressRecordsAndLogLines) {
  make();
  // Three reports must give three log lines in the same order, while latest_progress holds just
  // the last one.
  const Json records = Json::array({{{"value", 1}, {"max", 3}}, {{"value", 2}, {"max", 3}}, {{"value", 3}, {"max", 3}}});
  TaskPtr t = run_to_end("scene_image", {{"progress", records}});
  EXPECT_EQ(t->latest_progress(), records.back());
  std::vector<std::string> lines;
  // Cuts off the time stamp: a line begins with "[HH:MM:SS] ", so "] " is found at offset 9 and
  // the text starts at 11.
  for (const auto& l : t->log())
    if (l.find("] 进度: ") != std::string::npos) lines.push_back(l.substr(l.find("] ") + 2));
  // A record is written the way Python prints a dict, with single quotes and a space after each
  // colon, not as JSON.
  EXPECT_EQ(lines, (std::vector<std::string>{"进度: {'value': 1, 'max': 3}", "进度: {'value': 2, 'max': 3}",
                                             "进度: {'value': 3, 'max': 3}"}));
}

// Whatever an engine report carries, the task keeps its node, prompt and numbers in a line of a
// few hundred bytes, and its record and the task list stay small.
TEST_F(OrchestratorTest, ProgressOfAnyBulkIsKeptAsAShortLine) {
  make();
  // One MiB in one string, so a copy left in the log, the record or the task list breaks the size
  // limits below at once.
  const std::string bulk(1 << 20, 'x');
  const std::string long_node(1 << 20, '7');
  Json ids = Json::array();
  // Many small entries: the list is long although no single string in it is, so limiting the
  // length of strings would not be enough.
  for (int i = 0; i < 20000; ++i) ids.push_back(std::to_string(i));
  struct Case {
    const char* what;
    Json record;
    Json kept;  // null: a prefix of the record, checked by size only
  };
  const std::vector<Case> cases = {
      {"an extra field", {{"value", 2}, {"max", 20}, {"prompt_id", "p-1"}, {"node", "3"}, {"detail", bulk}},
       {{"value", 2}, {"max", 20}, {"prompt_id", "p-1"}, {"node", "3"}}},
      {"a nested extra", {{"value", 1}, {"max", 2}, {"preview", {{"data", bulk}}}}, {{"value", 1}, {"max", 2}}},
      {"a huge node name", {{"value", 1}, {"max", 2}, {"node", long_node}}, nullptr},
      {"a huge cached list", {{"cached", ids}}, nullptr},
      {"ComfyUI's own", {{"value", 5}, {"max", 20}, {"prompt_id", "3f2c"}, {"node", "12:4"}},
       {{"value", 5}, {"max", 20}, {"prompt_id", "3f2c"}, {"node", "12:4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskPtr t = run_to_end("scene_image", {{"progress", Json::array({c.record})}});
    const Json kept = t->latest_progress();
    if (!c.kept.is_null()) {
      EXPECT_EQ(kept, c.kept);
    }
    // Holds for the cases without an exact expectation too: a kept field must come from the
    // report, a kept string must be the beginning of the original, and a kept list its first
    // elements. Shortening is allowed, changing or adding is not.
    for (const auto& [key, value] : kept.items()) {
      ASSERT_TRUE(c.record.contains(key)) << key;
      if (value.is_string()) {
        EXPECT_EQ(c.record[key].get<std::string>().rfind(value.get<std::string>(), 0), 0u) << key;
      }
      if (value.is_array()) {
        // An empty list would pass the loop below without a single comparison.
        ASSERT_FALSE(value.empty());
        for (size_t i = 0; i < value.size(); ++i) EXPECT_EQ(value[i], c.record[key][i]);
      }
    }
    std::string line;
    for (const auto& l : t->log())
      if (l.find("] 进度: ") != std::string::npos) line = l.substr(l.find("] ") + 2);
    // The log line must be made from the shortened record. Made from the report as it came in, it
    // would carry the full bulk.
    EXPECT_EQ(line, "进度: " + py::str(kept));
    // size() counts bytes, and the Chinese characters take three each in UTF-8: the two
    // characters, the colon and the space before the record already use 8.
    EXPECT_LE(line.size(), 600u);
    EXPECT_LE(dump_reply(t->to_dict()).size(), 8000u);
  }
  // A separate limit for the listing: five finished tasks may take 5 * 8000 = 40000 bytes
  // together.
  size_t listed = 0;
  for (const Json& d : orch->list_tasks()) listed += dump_reply(d).size();
  EXPECT_LE(listed, cases.size() * 8000);
}

// A task's log keeps its last few hundred lines, each of them short.
TEST_F(OrchestratorTest, TheLogKeepsItsLastLinesEachShort) {
  make();
  Json statuses = Json::array();
  // Numbered lines show which ones survive. With the start, engine check, choice, long and end
  // lines the run logs 3005 lines, far more than the upper limit of 1000 checked below.
  for (int i = 0; i < 3000; ++i) statuses.push_back("第" + std::to_string(i) + "行");
  statuses.push_back(std::string(1 << 20, 'y'));
  TaskPtr t = run_to_end("scene_image", {{"statuses", statuses}});
  const std::vector<std::string> log = t->log();
  EXPECT_GE(log.size(), 200u);
  EXPECT_LE(log.size(), 1000u);
  EXPECT_NE(log.back().find("完成，耗时"), std::string::npos) << log.back();
  // the lines kept are the last ones, in order
  const size_t big = log.size() - 2;
  EXPECT_NE(log[big - 1].find("第2999行"), std::string::npos) << log[big - 1];
  EXPECT_NE(log[big - 2].find("第2998行"), std::string::npos) << log[big - 2];
  // The stamp "[HH:MM:SS" is 9 characters long, so the five from offset 9 are "] yyy". The long
  // line is cut at its end and keeps its stamp and its beginning.
  EXPECT_EQ(log[big].substr(9, 5), "] yyy") << log[big].substr(0, 40);
  EXPECT_LE(log[big].size(), 5000u);
  size_t total = 0;
  for (const auto& l : log) total += l.size();
  // Limits the whole log as well: 1000 lines of up to 5000 bytes would each pass the checks above
  // and still add up to 5 million.
  EXPECT_LE(total, 200000u);
  EXPECT_LE(dump_reply(t->to_dict()).size(), 20000u);
}

TEST_F(OrchestratorTest, LogLinesAndConsoleEcho) {
  // Set before the worker exists, so it needs no lock here. With the time frozen, the stamps are
  // known in advance and the duration is exactly 0.0s.
  fixed_time = 1767000187.25;
  // Formatted with the same local-time helper and not written out, so the test does not depend on
  // the machine's time zone.
  const std::string stamp = "[" + local_time("%H:%M:%S", fixed_time) + "] ";
  LogCapture cap;
  make();
  const Json statuses = {"Error: 超时 30s", "ERROR in capitals", "未完成", "进度: 5", ""};
  TaskPtr t = run_to_end("scene_image", {{"statuses", statuses}});
  const auto log = t->log();
  // Three lines before the payload's statuses, the five statuses and the end line. The empty
  // status is not dropped: it leaves a line that is just the stamp.
  ASSERT_EQ(log.size(), 9u);
  for (const auto& l : log) EXPECT_EQ(l.rfind(stamp, 0), 0u) << l;
  EXPECT_EQ(log[3], stamp + "Error: 超时 30s");
  EXPECT_EQ(log[7], stamp);  // the empty message
  EXPECT_EQ(log[8], stamp + "完成，耗时0.0s");

  const std::string prefix = "[orchestrator] task=" + t->task_id() + " type=scene_image | ";
  std::vector<std::string> echoed;
  for (const auto& l : cap.lines())
    if (l.rfind(prefix, 0) == 0) echoed.push_back(l.substr(prefix.size()));
  // Five of the nine lines are echoed, without their stamps. The engine check, "ERROR in
  // capitals", the progress text and the empty line stay in the task's log alone, so the spelling
  // "Error" does not stand for its upper-case form.
  EXPECT_EQ(echoed, (std::vector<std::string>{"开始执行: scene_image", "选择工作流: wf_registry (使用注册的scene_image工作流)",
                                              "Error: 超时 30s", "未完成", "完成，耗时0.0s"}));
  // The queued notice, the second running notice and the final one come on top of one call per
  // line: 9 + 3 = 12. Lines that are not echoed to the console are still reported to listeners.
  ASSERT_TRUE(eventually([&] { return rec.of(t->task_id()).size() == log.size() + 3; }));
}

TEST_F(OrchestratorTest, ToDictShowsTheLastTwentyLines) {
  make();
  Json statuses = Json::array();
  for (int i = 1; i <= 21; ++i) statuses.push_back("line " + std::to_string(i));
  TaskPtr t = run_to_end("scene_image", {{"statuses", statuses}, {"secret", "payload"}});
  const auto log = t->log();
  ASSERT_EQ(log.size(), 25u);
  const Json d = t->to_dict();
  EXPECT_EQ(d["log"], Json(std::vector<std::string>(log.begin() + 5, log.end())));
  EXPECT_FALSE(d.contains("payload"));
  // Searches the whole text, so the payload's content is found at whatever depth it might appear,
  // not just under a "payload" key.
  EXPECT_EQ(d.dump().find("secret"), std::string::npos);
  EXPECT_EQ(d["status"], "done");
  EXPECT_EQ(d["progress"], 100);
  EXPECT_EQ(d["result"]["prompt_id"], "prompt-");
}

TEST_F(OrchestratorTest, OneWorkerEvenWhenStartedTwice) {
  make();
  orch->start();
  std::vector<TaskPtr> ts;
  // The short sleep makes the runs long enough to overlap if the second start() had added a
  // worker.
  for (int i = 0; i < 6; ++i) ts.push_back(queue("scene_image", {{"sleep_ms", 20}}));
  for (auto& t : ts) ASSERT_TRUE(eventually([&] { return is_final(t->status()); }));
  EXPECT_EQ(max_concurrent, 1);
  // Also checks the order: a task starts no earlier than the one queued before it has finished.
  for (size_t i = 1; i < ts.size(); ++i) EXPECT_LE(*ts[i - 1]->finished_at(), *ts[i]->started_at());
}


// Stopped runs still going pile up beyond the threads kept for later runs; each ends with its
// run, later tasks run on, and the orchestrator's end waits for a run still going.
TEST_F(OrchestratorTest, RunsOutlivingTheirStopEndAndTheEndWaitsForTheLastRun) {
  make();
  std::vector<TaskPtr> stopped;
  // A stopped run keeps waiting at the gate while the orchestrator goes on to the next task, so
  // concurrent climbs to 7 here. That is why this test expects more than one run at a time.
  for (int i = 0; i < 7; ++i) {
    const std::string pid = "P" + std::to_string(i);
    stopped.push_back(queue("scene_image", {{"_pid", pid}, {"block", true}}));
    ASSERT_TRUE(eventually([&] { return concurrent == i + 1; })) << i;
    orch->cancel_tasks(pid);
  }
  release();
  for (auto& t : stopped) {
    // Waits for "failed" itself, because the cancel has already given the task a final status and
    // is_final would hold at once.
    ASSERT_TRUE(eventually([&] { return t->status() == "failed"; })) << t->status();
    EXPECT_EQ(t->error(), "ComfyUIError: 任务已被取消");
  }
  ASSERT_TRUE(eventually([&] { return concurrent == 0; }));
  // After seven left-over runs have ended, ordinary tasks must still be taken and finished, one
  // after another.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(run_to_end("scene_image", {{"_pid", "Q"}})->status(), "done") << i;

  {
    // release() left the gate open, and without closing it the next run would pass through and
    // nothing would be going on when the orchestrator ends. The lock is needed because runs read
    // the flag under it.
    std::lock_guard<std::mutex> l(gate_mu);
    gate_open = false;
  }
  TaskPtr last = queue("scene_image", {{"_pid", "R"}, {"block", true}});
  ASSERT_TRUE(eventually([&] { return concurrent == 1; }));
  // reset() blocks this thread until the run ends, so the gate has to be opened from another one.
  // The pause gives reset() time to begin waiting.
  std::thread opener([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release();
  });
  orch.reset();
  opener.join();
  // Checked at once and without polling: reset() may not return before the run has. The run's
  // "done" shows that ending the orchestrator waits for it and does not cancel it.
  EXPECT_EQ(concurrent, 0);
  EXPECT_EQ(last->status(), "done");
}
// --- listeners ----------------------------------------------------------------------

TEST_F(OrchestratorTest, ListenerRegistrations) {
  make(false);
  // A plain int is enough: no worker is started, so the listeners are called on this thread from
  // within submit().
  int calls = 0;
  TaskListener counting = [&](const TaskPtr&) { ++calls; };
  const ListenerHandle h1 = orch->on_progress(counting);
  orch->on_progress(counting);
  orch->submit("scene_image", Json::object());
  // The same function registered twice counts as two listeners with their own handles. Taking off
  // the first leaves one, so the next submit brings the count from 2 to 3.
  EXPECT_EQ(calls, 2);
  orch->off_progress(h1);
  orch->off_progress(987654);  // never registered
  orch->submit("scene_image", Json::object());
  EXPECT_EQ(calls, 3);
}

TEST_F(OrchestratorTest, ThrowingListenerIsSilent) {
  LogCapture cap;
  make(false);
  int second = 0;
  orch->on_progress([](const TaskPtr&) { throw RuntimeError("listener broke"); });
  // Throws an int, which a handler for std::exception does not catch. The listener after both must
  // be called on each submit all the same.
  orch->on_progress([](const TaskPtr&) { throw 7; });
  orch->on_progress([&](const TaskPtr&) { ++second; });
  orch->submit("scene_image", Json::object());
  orch->submit("scene_image", Json::object());
  EXPECT_EQ(second, 2);
  EXPECT_EQ(cap.text(), "");
}

TEST_F(OrchestratorTest, ListenerRemovingItself) {
  make(false);
  std::vector<std::string> order;
  // The listener needs its own handle, which exists only once on_progress has returned. The shared
  // pointer is captured first and filled afterwards; no task is submitted in between, so it is not
  // read too early.
  auto self = std::make_shared<ListenerHandle>();
  *self = orch->on_progress([&, self](const TaskPtr&) {
    order.push_back("self");
    orch->off_progress(*self);
  });
  orch->on_progress([&](const TaskPtr&) { order.push_back("after"); });
  orch->submit("scene_image", Json::object());
  orch->submit("scene_image", Json::object());
  // Taking itself off during the call must not make the list skip "after" in the same round, and
  // "self" must be absent from the second round.
  EXPECT_EQ(order, (std::vector<std::string>{"self", "after", "after"}));
}

TEST_F(OrchestratorTest, ListenerMayReadTheTableDuringCancelAndReset) {
  make(false);
  std::vector<std::string> seen;
  orch->on_progress([&](const TaskPtr& t) {
    if (t->status() != "cancelled") return;
    const bool found = orch->get_task(t->task_id()) != nullptr;
    // Records the table as the listener finds it. If tasks were marked and reported one at a time,
    // the first entry would read "found busy", as b would still be queued when a is reported.
    seen.push_back(std::string(found ? "found" : "gone") + (orch->is_busy() ? " busy" : " idle"));
  });
  TaskPtr a = queue("scene_image", {{"_pid", "P"}});
  TaskPtr b = queue("scene_image", {{"_pid", "P"}});
  // The listener calls get_task and is_busy from within cancel_tasks. If cancel_tasks still held a
  // lock that these need, it would not end within the 20 seconds. The reset below is tested in the
  // same way.
  auto cancel = std::async(std::launch::async, [&] { return orch->cancel_tasks("P"); });
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(cancel.get()["cancelled"], 2);
  TaskPtr c = queue("scene_image", {{"_pid", "Q"}});
  auto reset = std::async(std::launch::async, [&] { return orch->force_reset_all(); });
  ASSERT_EQ(reset.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Marks are made first and listeners called after, so every listener sees the final table.
  EXPECT_EQ(seen, (std::vector<std::string>{"found idle", "found idle", "gone idle"}));
}

// --- listing and clearing -----------------------------------------------------------

TEST_F(OrchestratorTest, ListTasksNewestFirstTiesInCreationOrder) {
  make(false);
  EXPECT_TRUE(orch->list_tasks().empty());
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    {
      // The lock covers the assignment alone: create_task reads the time through TestClock::now(),
      // which takes mu itself.
      std::lock_guard<std::mutex> l(mu);
      fixed_time = 1000 + i / 2;  // two tasks per tick
    }
    ids.push_back(orch->create_task("scene_image", Json::object())->task_id());
  }
  std::vector<std::string> want;
  // The default limit is 50, so of the 30 pairs the newest 25 are expected, from pair 29 down to
  // pair 5. Within a pair the times are equal and the task created first comes first.
  for (int pair = 29; want.size() < 50; --pair) {
    want.push_back(ids[2 * pair]);
    want.push_back(ids[2 * pair + 1]);
  }
  std::vector<std::string> got;
  for (const auto& d : orch->list_tasks()) got.push_back(d["task_id"]);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(orch->list_tasks(0).empty());
  EXPECT_EQ(orch->list_tasks(100).size(), 60u);
  // A negative limit leaves off that many tasks at the old end: 60 - 1 = 59. Zero gives an empty
  // list, not an unlimited one.
  EXPECT_EQ(orch->list_tasks(-1).size(), 59u);
}

// The listing stays in time order as tasks come and go, whatever the clock does.
TEST_F(OrchestratorTest, ListTasksFollowsRemovalsAndAClockThatGoesBack) {
  make(false);
  std::vector<std::pair<std::string, double>> made;
  // The times go back twice and repeat, so neither creation order nor its reverse gives the right
  // listing.
  for (double at : {1000.0, 990.0, 1000.0, 1010.0, 990.0, 1005.0}) {
    {
      std::lock_guard<std::mutex> l(mu);
      fixed_time = at;
    }
    made.emplace_back(orch->create_task("scene_image", Json::object())->task_id(), at);
  }
  const std::string gone = made[2].first;
  orch->remove_tasks([&](const Task& t) { return t.task_id() == gone; });
  auto listed = [&](int limit) {
    std::vector<std::string> ids;
    for (const auto& d : orch->list_tasks(limit)) ids.push_back(d["task_id"]);
    return ids;
  };
  // With index 2 removed, the times are 1010 (3), 1005 (5), 1000 (0), then 990 for 1 and 4 in the
  // order they were created.
  const std::vector<std::string> want = {made[3].first, made[5].first, made[0].first, made[1].first, made[4].first};
  EXPECT_EQ(listed(50), want);
  EXPECT_EQ(listed(2), std::vector<std::string>(want.begin(), want.begin() + 2));
  EXPECT_EQ(listed(-2), std::vector<std::string>(want.begin(), want.begin() + 3));
  orch->force_reset_all();
  EXPECT_TRUE(listed(50).empty());
}

// A prompt id another asset's task of the table has named is refused; the same asset's earlier
// task, a task that has named another prompt since, and a task gone from the table hold nothing.
TEST_F(OrchestratorTest, APromptIdHeldByAnotherAssetsTaskIsRefused) {
  testing_orchestrator::TaskEngineScript s = services();
  // Reports each prompt of the payload in turn, as a run does that submits again. The last one
  // reported is the one the task holds: after X4 and Y4 it holds Y4, and X4 is free again.
  s.run_asset_workflow = [](const std::string&, const Json&, const Json& payload, const ProgressFn&,
                            const StatusFn&, const CancelFn&, const SubmittedFn& on_submitted, RunOutputs) {
    for (const Json& id : payload["prompts"]) on_submitted(id.get<std::string>());
    return Json{{"files", Json::array()}, {"prompt_id", payload["prompts"].back()}};
  };
  // Serves payloads with "_follow_prompt", which wait for a prompt already submitted. Such a task
  // never calls on_submitted, yet it must hold the prompt it follows.
  s.follow_prompt = [](const std::string& id, const ProgressFn&, const StatusFn&, const CancelFn&, RunOutputs) {
    return Json{{"files", Json::array()}, {"prompt_id", id}};
  };
  orch = build(std::move(s));
  orch->start();
  // An asset is known by its project and its asset id together, so "a" in project Q and "a" in
  // project P are two different assets.
  auto task = [](const char* pid, const char* aid, Json prompts) {
    return Json{{"_pid", pid}, {"_asset_id", aid}, {"prompts", std::move(prompts)}};
  };
  // The cases share one orchestrator, and holders stay in its table. Each case therefore uses
  // prompt ids of its own, so an earlier holder cannot decide a later case.
  struct Case {
    const char* name;
    Json holder;
    // Applied after the holder has ended and before the next task is queued. The first six cases
    // use keep, which does nothing; the others take the holder out of the table in three different
    // ways.
    std::function<void(Orchestrator&, const TaskPtr&)> then;
    Json next;
    bool refused;
  };
  const auto keep = [](Orchestrator&, const TaskPtr&) {};
  const std::vector<Case> cases = {
      {"another asset's task", task("P", "a", {"X1"}), keep, task("P", "b", {"X1"}), true},
      {"the same asset id in another project", task("Q", "a", {"X2"}), keep, task("P", "a", {"X2"}), true},
      {"the same asset's earlier task", task("P", "a", {"X3"}), keep, task("P", "a", {"X3"}), false},
      {"a prompt its holder has replaced", task("P", "a", {"X4", "Y4"}), keep, task("P", "b", {"X4"}), false},
      {"the prompt that replaced it", task("P", "a", {"X5", "Y5"}), keep, task("P", "b", {"Y5"}), true},
      {"a followed prompt", Json{{"_pid", "P"}, {"_asset_id", "a"}, {"_follow_prompt", "X6"}}, keep,
       task("P", "b", {"X6"}), true},
      {"a holder removed from the table", task("P", "a", {"X7"}),
       [](Orchestrator& o, const TaskPtr& h) { o.remove_tasks([&](const Task& t) { return &t == h.get(); }); },
       task("P", "b", {"X7"}), false},
      {"a holder cleared as done", task("P", "a", {"X8"}), [](Orchestrator& o, const TaskPtr&) { o.clear_done(); },
       task("P", "b", {"X8"}), false},
      {"a holder reset with its project", task("P", "a", {"X9"}),
       [](Orchestrator& o, const TaskPtr&) { o.force_reset_all("", std::string("P")); }, task("P", "b", {"X9"}),
       false},
  };
  for (const Case& c : cases) {
    const TaskPtr holder = run_to_end("scene_image", c.holder);
    ASSERT_EQ(holder->status(), "done") << c.name;
    c.then(*orch, holder);
    const TaskPtr next = run_to_end("scene_image", c.next);
    if (c.refused) {
      EXPECT_EQ(next->status(), "failed") << c.name;
      EXPECT_NE(next->error().value_or("").find(engine::kNotOurPrompt), std::string::npos) << c.name;
      // A refused id must not be stored on the task, or the refused task would itself count as a
      // holder.
      EXPECT_EQ(next->engine_prompt(), "") << c.name;
    } else {
      EXPECT_EQ(next->status(), "done") << c.name << ": " << next->error().value_or("");
      EXPECT_EQ(next->engine_prompt(), c.next["prompts"].back()) << c.name;
    }
  }
}

TEST_F(OrchestratorTest, ClearDoneKeepsUnfinishedAndCancelled) {
  make();
  TaskPtr done = run_to_end("scene_image", {{"_pid", "D"}});
  TaskPtr failed = run_to_end("scene_image", {{"_pid", "F"}, {"fail", "x"}});
  TaskPtr running = queue("scene_image", {{"_pid", "R"}, {"block", true}});
  // The blocked run keeps the worker busy, so the two tasks queued next cannot start before
  // clear_done() is called.
  ASSERT_TRUE(waiting_at_gate());
  TaskPtr queued = queue("scene_image", {{"_pid", "Q"}});
  TaskPtr cancelled = queue("scene_image", {{"_pid", "C"}});
  orch->cancel_tasks("C");
  const size_t notified = rec.count();
  orch->clear_done();
  // Clearing removes tasks without a notice to the listeners. The count is steady here because the
  // one run is waiting at the gate.
  EXPECT_EQ(rec.count(), notified);
  std::vector<TaskPtr> left = orch->snapshot_tasks();
  // Failed tasks go along with the done ones; running, queued and cancelled tasks stay, in the
  // order they were created. A second call finds nothing more to remove.
  EXPECT_EQ(left, (std::vector<TaskPtr>{running, queued, cancelled}));
  orch->clear_done();
  EXPECT_EQ(orch->snapshot_tasks(), left);
}

TEST_F(OrchestratorTest, RemoveTasksByPredicate) {
  make(false);
  TaskPtr a = orch->create_task("scene_image", {{"_pid", "P"}});
  TaskPtr b = orch->create_task("scene_image", {{"_pid", "Q"}});
  TaskPtr c = orch->create_task("scene_image", {{"_pid", "P"}});
  // The predicate alone decides: tasks that have not finished are removed as well, and the number
  // removed is returned.
  EXPECT_EQ(orch->remove_tasks([](const Task& t) { return jstr(t.payload(), "_pid") == "P"; }), 2u);
  EXPECT_EQ(orch->snapshot_tasks(), std::vector<TaskPtr>{b});
  EXPECT_EQ(orch->get_task(a->task_id()), nullptr);
  EXPECT_EQ(orch->get_task(b->task_id()), b);
}

TEST_F(OrchestratorTest, ClearQueue) {
  LogCapture cap;
  make(false);
  // With nothing queued there is no log line and no notice, so callers may clear without checking
  // first.
  EXPECT_EQ(orch->clear_queue(), 0);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(rec.count(), 0u);

  std::vector<TaskPtr> ts;
  for (int i = 0; i < 3; ++i) ts.push_back(queue("scene_image", {{"_pid", "P"}}));
  // Cancelling marks the tasks but leaves them in the queue, so the clear below still counts
  // three. It also replaces their error text and reports them once more.
  EXPECT_EQ(orch->cancel_tasks("P", std::nullopt, "先取消")["cancelled"], 3);
  const size_t before = rec.count();
  EXPECT_EQ(orch->clear_queue(), 3);
  EXPECT_EQ(rec.count(), before + 3);
  EXPECT_TRUE(cap.has("[orchestrator] 清空 3 个待执行任务"));
  for (const auto& t : ts) {
    EXPECT_EQ(t->status(), "cancelled");
    EXPECT_EQ(t->error(), "用户停止生成，任务已取消");
    // The clear empties the queue but not the task table, so the cancelled tasks can still be
    // looked up.
    EXPECT_EQ(orch->get_task(t->task_id()), t);
  }
  orch->start();
  TaskPtr after = run_to_end("scene_image", {{"_pid", "later"}});
  EXPECT_EQ(after->status(), "done");
  for (const auto& t : ts) EXPECT_FALSE(t->started_at().has_value());
}

TEST_F(OrchestratorTest, ClearQueueOfOneProjectKeepsTheOthersInOrder) {
  make();
  // Holds the worker on a task of the other project, so the four tasks that follow are surely
  // still queued when the queue is cleared.
  TaskPtr hold = queue("scene_image", {{"_pid", "Q"}, {"block", true}});
  ASSERT_TRUE(waiting_at_gate());
  TaskPtr q1 = queue("scene_image", {{"_pid", "Q"}});
  TaskPtr p1 = queue("scene_image", {{"_pid", "P"}});
  TaskPtr q2 = queue("scene_image", {{"_pid", "Q"}});
  TaskPtr p2 = queue("scene_image", {{"_pid", "P"}});
  EXPECT_EQ(orch->clear_queue("P"), 2);
  EXPECT_EQ(p1->status(), "cancelled");
  EXPECT_EQ(q1->status(), "queued");
  release();
  ASSERT_TRUE(eventually([&] { return is_final(q2->status()); }));
  EXPECT_EQ(hold->status(), "done");
  EXPECT_EQ(q1->status(), "done");
  EXPECT_EQ(q2->status(), "done");
  // The queue was q1, p1, q2, p2. With P's two taken out, Q's must still run in the order they
  // were queued.
  EXPECT_LE(*q1->finished_at(), *q2->started_at());
  EXPECT_FALSE(ran("P"));
}

// --- cancelling and resetting -------------------------------------------------------

TEST_F(OrchestratorTest, CancelTasksOfAProject) {
  make();
  std::vector<TaskPtr> done;
  for (int i = 0; i < 3; ++i) done.push_back(run_to_end("scene_image", {{"_pid", "P"}}));
  TaskPtr running = queue("scene_image", {{"_pid", "P"}, {"block", true}});
  ASSERT_TRUE(waiting_at_gate());
  TaskPtr p1 = queue("scene_image", {{"_pid", "P"}});
  TaskPtr p2 = queue("scene_image", {{"_pid", "P"}});
  TaskPtr other = queue("scene_image", {{"_pid", "Q"}});
  TaskPtr no_pid = queue("scene_image", Json::object());
  // Taken before the cancel, so the finish time that the cancel puts on the running task has a
  // lower limit.
  const double before_cancel = now_ts();

  // None of the payloads names a stage, so asking for stage "S" matches nothing, although the
  // project fits.
  EXPECT_EQ(orch->cancel_tasks("P", "S", "用户停止生成"), (Json{{"cancelled", 0}, {"queued", 0}, {"running", 0}}));
  // Finished tasks are not counted or changed, and a task without "_pid" does not match a project.
  // That leaves the running task and the two queued ones.
  EXPECT_EQ(orch->cancel_tasks("P"), (Json{{"cancelled", 3}, {"queued", 2}, {"running", 1}}));
  for (const auto& t : {running, p1, p2}) {
    EXPECT_EQ(t->status(), "cancelled");
    EXPECT_EQ(t->error(), "任务已取消");
  }
  for (const auto& t : done) EXPECT_EQ(t->status(), "done");
  EXPECT_EQ(other->status(), "queued");
  EXPECT_EQ(no_pid->status(), "queued");
  // A running task gets its finish time at the cancel, although its run is still going. When the
  // run really ends, the worker sets the time again along with the status "failed".
  const double cancel_mark = *running->finished_at();
  EXPECT_GE(cancel_mark, before_cancel);

  release();
  ASSERT_TRUE(eventually([&] { return is_final(no_pid->status()); }));
  // The running one ends when its run does; the queued ones are dropped without a word.
  EXPECT_EQ(running->status(), "failed");
  EXPECT_EQ(running->error(), "ComfyUIError: 任务已被取消");
  EXPECT_GE(*running->finished_at(), cancel_mark);
  EXPECT_EQ(rec.of(running->task_id()).back().status, "failed");
  for (const auto& t : {p1, p2}) {
    EXPECT_EQ(t->status(), "cancelled");
    EXPECT_FALSE(t->started_at().has_value());
    EXPECT_EQ(rec.of(t->task_id()).size(), 2u);  // queued, cancelled
  }
  EXPECT_EQ(other->status(), "done");
  EXPECT_EQ(no_pid->status(), "done");
}

TEST_F(OrchestratorTest, CancelByStageAndEverything) {
  make(false);
  TaskPtr s1 = queue("scene_image", {{"_pid", "P"}, {"_stage", "scenes"}});
  TaskPtr s2 = queue("scene_image", {{"_pid", "P"}, {"_stage", "characters"}});
  TaskPtr s3 = queue("scene_image", {{"_pid", "Q"}, {"_stage", "scenes"}});
  // Its payload is null, not an object. The project and stage filters must pass over it without
  // failing, and a cancel without filters must still reach it.
  TaskPtr bare = queue("scene_image", Json());
  EXPECT_EQ(orch->cancel_tasks("P", "scenes", "用户停止生成")["cancelled"], 1);
  EXPECT_EQ(s1->error(), "用户停止生成");
  EXPECT_EQ(s2->status(), "queued");
  // Leaving out the project matches the stage in all projects. s1 is of that stage too, but it is
  // already cancelled and not counted again, so the answer is 1.
  EXPECT_EQ(orch->cancel_tasks(std::nullopt, "scenes")["cancelled"], 1);
  EXPECT_EQ(s3->status(), "cancelled");
  EXPECT_EQ(orch->cancel_tasks(), (Json{{"cancelled", 2}, {"queued", 2}, {"running", 0}}));
  EXPECT_EQ(bare->status(), "cancelled");
  EXPECT_EQ(orch->cancel_tasks()["cancelled"], 0);
}

TEST_F(OrchestratorTest, ForceResetAll) {
  LogCapture cap;
  make();
  EXPECT_EQ(orch->force_reset_all(), (Json{{"cleared_tasks", 0}, {"cleared_queue", 0}, {"cancelled_running", 0}}));
  EXPECT_EQ(cap.text(), "");

  TaskPtr d1 = run_to_end("scene_image", {{"_pid", "A"}});
  TaskPtr d2 = run_to_end("scene_image", {{"_pid", "B"}});
  TaskPtr running = queue("scene_image", {{"_pid", "R"}, {"block", true}});
  ASSERT_TRUE(waiting_at_gate());
  std::vector<TaskPtr> waiting;
  for (const char* p : {"W1", "W2", "W3"}) waiting.push_back(queue("scene_image", {{"_pid", p}}));

  // Six tasks were in the table: two done, one running, three waiting. The running one has already
  // left the queue, so the queue counts 3, while 3 + 1 = 4 unfinished tasks are cancelled.
  EXPECT_EQ(orch->force_reset_all(), (Json{{"cleared_tasks", 6}, {"cleared_queue", 3}, {"cancelled_running", 4}}));
  EXPECT_TRUE(cap.has("[orchestrator] force_reset_all: 清空 _tasks=6 (其中 running/queued=4) + 队列=3 reason=N/A"));
  EXPECT_TRUE(orch->snapshot_tasks().empty());
  // Busy is judged by the tasks in the table, so it is false here although the run is still
  // waiting at the gate.
  EXPECT_FALSE(orch->is_busy());
  EXPECT_EQ(orch->get_task(running->task_id()), nullptr);
  EXPECT_EQ(running->status(), "cancelled");
  for (const auto& t : waiting) EXPECT_EQ(t->error(), "强制重置");
  EXPECT_EQ(running->error(), "强制重置");
  EXPECT_EQ(d1->status(), "done");

  // The worker still records the end of the run it was in.
  release();
  // The status is already "cancelled", which is final, so the wait is for the one after it. The
  // task is gone from the table, but the worker still updates and reports it.
  ASSERT_TRUE(eventually([&] { return is_final(running->status()) && running->status() != "cancelled"; }));
  ASSERT_TRUE(eventually([&] { return rec.of(running->task_id()).back().status == "failed"; }));
  TaskPtr later = run_to_end("scene_image", {{"_pid", "L"}});
  EXPECT_EQ(later->status(), "done");
  for (const auto& t : waiting) EXPECT_FALSE(t->started_at().has_value());

  cap.clear();
  orch->force_reset_all("用户重置");
  // Just the task "later" was left, and it had finished, so the counts are 1, 0 and 0. The reason
  // is written as given, where the reset without one wrote N/A.
  EXPECT_TRUE(cap.has("[orchestrator] force_reset_all: 清空 _tasks=1 (其中 running/queued=0) + 队列=0 reason=用户重置"));
}

TEST_F(OrchestratorTest, ForceResetOfOneProjectLeavesTheOthers) {
  make();
  TaskPtr pdone = run_to_end("scene_image", {{"_pid", "P"}});
  TaskPtr hold = queue("scene_image", {{"_pid", "Q"}, {"block", true}});
  ASSERT_TRUE(waiting_at_gate());
  TaskPtr p1 = queue("scene_image", {{"_pid", "P"}});
  TaskPtr q1 = queue("scene_image", {{"_pid", "Q"}});
  TaskPtr p2 = queue("scene_image", {{"_pid", "P"}});
  // For P these are the finished task and the two queued ones. The queue loses 2 and as many are
  // cancelled, since none of P's tasks is running.
  EXPECT_EQ(orch->force_reset_all("停止", "P"),
            (Json{{"cleared_tasks", 3}, {"cleared_queue", 2}, {"cancelled_running", 2}}));
  // A reason is added after a colon; without one the error is the bare text.
  EXPECT_EQ(p1->error(), "强制重置: 停止");
  EXPECT_EQ(orch->snapshot_tasks(), (std::vector<TaskPtr>{hold, q1}));
  EXPECT_TRUE(orch->is_busy());
  release();
  ASSERT_TRUE(eventually([&] { return is_final(q1->status()); }));
  EXPECT_EQ(hold->status(), "done");
  EXPECT_EQ(q1->status(), "done");
  EXPECT_FALSE(p1->started_at().has_value());
  EXPECT_FALSE(p2->started_at().has_value());
  EXPECT_FALSE(orch->is_busy());
}

// A finished task stays alive until the listeners have handled its final report (its result
// is being taken in): a forced reset keeps it meanwhile. The reset of one stage takes only
// the tasks whose payload names that stage.
TEST_F(OrchestratorTest, AFinishedTaskLivesUntilItsReportIsHandled) {
  make();
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool in_handler = false, let_go = false;
  // Held on the worker only: the queueing thread's own notice may already read the final status.
  const std::thread::id test_thread = std::this_thread::get_id();
  orch->on_progress([&](const TaskPtr& t) {
    if (std::this_thread::get_id() == test_thread) return;
    if (jstr(t->payload(), "_pid") != "H" || !is_final(t->status())) return;
    std::unique_lock<std::mutex> l(hold_mu);
    in_handler = true;
    hold_cv.notify_all();
    // Keeps the worker inside the listener call. The test thread calls task_alive, force_reset_all
    // and get_task meanwhile, which works because listeners are called without a lock that these
    // need.
    hold_cv.wait(l, [&] { return let_go; });
  });
  for (const char* outcome : {"done", "failed"}) {
    SCOPED_TRACE(outcome);
    {
      std::lock_guard<std::mutex> l(hold_mu);
      // Both flags are left true by the round before. Without clearing them the second round would
      // not wait for its own task and the listener would not hold it.
      in_handler = let_go = false;
    }
    Json payload = {{"_pid", "H"}, {"_stage", "character_gen"}};
    if (std::string(outcome) == "failed") payload["fail"] = "boom";
    TaskPtr t = queue("character_image", payload);
    {
      std::unique_lock<std::mutex> l(hold_mu);
      ASSERT_TRUE(hold_cv.wait_for(l, std::chrono::seconds(30), [&] { return in_handler; }));
    }
    EXPECT_EQ(t->status(), outcome);
    // Status and liveness differ at this point: the status is already final, but the final report
    // is still being handled.
    EXPECT_TRUE(t->alive());
    EXPECT_TRUE(orch->task_alive(t->task_id()));
    // The same call with the same filter gives 0 now and 1 after the listener has returned, so it
    // is the liveness that protects the task.
    EXPECT_EQ(orch->force_reset_all("重置", "H")["cleared_tasks"], 0);
    EXPECT_EQ(orch->get_task(t->task_id()), t);
    {
      std::lock_guard<std::mutex> l(hold_mu);
      let_go = true;
    }
    hold_cv.notify_all();
    ASSERT_TRUE(eventually([&] { return !t->alive(); }));
    EXPECT_FALSE(orch->task_alive(t->task_id()));
    EXPECT_EQ(orch->force_reset_all("重置", "H")["cleared_tasks"], 1);
  }

  TaskPtr hold = queue("scene_image", {{"_pid", "P"}, {"_stage", "scene_gen"}, {"block", true}});
  ASSERT_TRUE(waiting_at_gate());
  TaskPtr chars = queue("character_image", {{"_pid", "P"}, {"_stage", "character_gen"}});
  TaskPtr scenes = queue("scene_image", {{"_pid", "P"}, {"_stage", "scene_gen"}});
  TaskPtr other = queue("character_image", {{"_pid", "Q"}, {"_stage", "character_gen"}});
  // Project and stage must both match: hold and scenes go, chars differs in its stage and other in
  // its project. hold was running, so the queue loses one entry while two tasks are cancelled.
  EXPECT_EQ(orch->force_reset_all("停止", "P", "scene_gen"),
            (Json{{"cleared_tasks", 2}, {"cleared_queue", 1}, {"cancelled_running", 2}}));
  EXPECT_EQ(hold->status(), "cancelled");
  EXPECT_EQ(scenes->status(), "cancelled");
  EXPECT_EQ(orch->snapshot_tasks(), (std::vector<TaskPtr>{chars, other}));
  release();
  ASSERT_TRUE(eventually([&] { return chars->status() == "done" && other->status() == "done"; }));
}

TEST_F(OrchestratorTest, IsBusyFollowsTheMarks) {
  make(false);
  EXPECT_FALSE(orch->is_busy());
  TaskPtr t = orch->create_task("scene_image", {{"_pid", "P"}});
  // A task that was created but not queued already counts as busy, and cancelling it is enough to
  // end that without a worker.
  EXPECT_TRUE(orch->is_busy());
  orch->cancel_tasks("P");
  EXPECT_FALSE(orch->is_busy());
}

TEST_F(OrchestratorTest, ConcurrentCancellationsAreNeverLost) {
  make();
  struct Made {
    TaskPtr task;
    Json counts;
  };
  std::mutex made_mu;
  std::vector<Made> made;
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < 40; ++i) {
        // Each of the 320 tasks has a project id of its own, so every count returned by
        // cancel_tasks is 0 or 1 and belongs to exactly one task.
        const std::string pid = "p" + std::to_string(th) + "_" + std::to_string(i);
        TaskPtr t = orch->create_task("scene_image", {{"_pid", pid}});
        orch->enqueue_task(t);
        // Giving way on every third round varies the timing, so cancels meet tasks that are
        // queued, running or already finished.
        if (i % 3 == 0) std::this_thread::yield();
        Json counts = orch->cancel_tasks(pid);
        std::lock_guard<std::mutex> l(made_mu);
        made.push_back({t, counts});
      }
    });
  }
  for (auto& t : threads) t.join();
  // A task cancelled while running still has its end recorded by the worker.
  for (const auto& m : made)
    ASSERT_TRUE(eventually([&] {
      const std::string s = m.task->status();
      return is_final(s) && (m.counts["running"] == 0 || s != "cancelled");
    }));
  int queued_cancels = 0;
  for (const auto& m : made) {
    const std::string pid = jstr(m.task->payload(), "_pid");
    SCOPED_TRACE(pid + " " + m.counts.dump());
    // The count returned by the cancel must agree with what became of the task. Counted as queued,
    // it must not run at all; counted as running, it gets its end from the worker; counted as
    // neither, it had finished before the cancel.
    if (m.counts["queued"] == 1) {
      ++queued_cancels;
      EXPECT_EQ(m.task->status(), "cancelled");
      EXPECT_FALSE(ran(pid));
    } else if (m.counts["running"] == 1) {
      // Not necessarily "failed": a cancel that comes after the run's last look for one can still
      // end in "done".
      EXPECT_NE(m.task->status(), "cancelled");
    } else {
      EXPECT_EQ(m.task->status(), "done");
    }
  }
  // Without at least one task caught in the queue, the strictest of the three branches would not
  // have been tested.
  EXPECT_GT(queued_cancels, 0);
  EXPECT_EQ(max_concurrent, 1);
}

}  // namespace
}  // namespace orvane::production
