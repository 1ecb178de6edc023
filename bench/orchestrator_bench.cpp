// Task orchestrator: the cost of one progress line (log append, console test, listener
// calls) with 1, 10 and 200 listeners, of one task that does nothing, of one task naming its
// engine prompt beside a table of 100 to 10,000 tasks (against a bare thread per task), and of
// the task listing over a large table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "bench_util.h"
#include "engine/comfyui_client.h"
#include "production/orchestrator_fake.h"
#include "production/pipeline/orchestrator.h"

using namespace orvane;
using namespace orvane::production;

namespace {

constexpr int kReportsPerTask = 2000;

// The engine side of a task: `report` is called once with the task's progress callback.
testing_orchestrator::ScriptedTaskEngine task_engine(std::function<void(const ProgressFn&)> report) {
  testing_orchestrator::TaskEngineScript s;
  s.ensure_running = [](const StatusFn&) { return true; };
  s.registry_task = [](const std::string&) { return Json{{"workflow", "wf"}}; };
  s.run_asset_workflow = [report = std::move(report)](const std::string&, const Json&, const Json&,
                                                       const ProgressFn& on_progress, const StatusFn&,
                                                       const CancelFn&, const SubmittedFn&, RunOutputs) {
    report(on_progress);
    return Json{{"files", Json::array()}, {"prompt_id", "p"}};
  };
  return testing_orchestrator::ScriptedTaskEngine(std::move(s));
}

// The orchestrator's ending notices, counted: a task has ended at its second (the "完成" line,
// then the final one). A notice sent for a task before it ran may read it ended already, so
// notices are counted per task.
class Endings {
 public:
  explicit Endings(Orchestrator& orch) {
    orch.on_progress([this](const TaskPtr& t) {
      const std::string st = t->status();
      if (st != "done" && st != "failed") return;
      std::lock_guard<std::mutex> l(mu_);
      if (++notices_[t->task_id()] != 2) return;
      ++ended_;
      cv_.notify_all();
    });
  }
  // Until `tasks` tasks have ended.
  void wait_for(int tasks) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return ended_ >= tasks; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, int> notices_;
  int ended_ = 0;
};

// One task an iteration, timed from its submission to its final notice.
void time_tasks(benchmark::State& state, Orchestrator& orch) {
  Endings endings(orch);
  orch.start();
  int want = 0;
  for (auto _ : state) {
    orch.submit("scene_image", Json::object());
    endings.wait_for(++want);
    state.PauseTiming();
    orch.clear_done();
    state.ResumeTiming();
  }
}

void BM_ProgressLine(benchmark::State& state) {
  const Json record = {{"value", 3}, {"max", 20}, {"prompt_id", "0f4c9a1e"}, {"node", "7"}};
  auto engine = task_engine([&](const ProgressFn& on_progress) {
    for (int i = 0; i < kReportsPerTask; ++i) on_progress(record);
  });
  Orchestrator orch(LlmFn{}, engine.ports());
  std::atomic<long> calls{0};
  for (int i = 0; i < state.range(0); ++i) orch.on_progress([&](const TaskPtr&) { calls.fetch_add(1, std::memory_order_relaxed); });
  time_tasks(state, orch);
  state.SetItemsProcessed(state.iterations() * kReportsPerTask);
  benchmark::DoNotOptimize(calls.load());
}
BENCHMARK(BM_ProgressLine)->Arg(1)->Arg(10)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// One task that asks nothing of the engine: what the queue itself costs per task (its run on a
// thread of its own included).
void BM_EmptyTask(benchmark::State& state) {
  auto engine = task_engine([](const ProgressFn&) {});
  Orchestrator orch(LlmFn{}, engine.ports());
  time_tasks(state, orch);
}
BENCHMARK(BM_EmptyTask)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A table of `table` finished asset tasks, each of which named its engine prompt, then one
// task an iteration that names a new prompt, timed from its submission to its final notice
// (and taken out of the table again, untimed). The yardstick: a bare thread per task.
void BM_NamedPromptTask(benchmark::State& state) {
  std::atomic<uint64_t> next{0};
  testing_orchestrator::TaskEngineScript s;
  s.ensure_running = [](const StatusFn&) { return true; };
  s.registry_task = [](const std::string&) { return Json{{"workflow", "wf"}}; };
  s.run_asset_workflow = [&next](const std::string&, const Json&, const Json&, const ProgressFn&, const StatusFn&,
                                 const CancelFn&, const SubmittedFn& on_submitted, RunOutputs) {
    const std::string id = "prompt-" + std::to_string(next.fetch_add(1));
    on_submitted(id);
    return Json{{"files", Json::array()}, {"prompt_id", id}};
  };
  testing_orchestrator::ScriptedTaskEngine engine(std::move(s));
  Orchestrator orch(LlmFn{}, engine.ports());
  bench::QuietStdout quiet;
  Endings endings(orch);
  orch.start();
  int want = 0;
  auto run_one = [&](int64_t i) {
    const std::string id = orch.submit("scene_image", Json{{"_pid", "P"}, {"_asset_id", "a" + std::to_string(i)}});
    endings.wait_for(++want);
    return id;
  };
  for (int64_t i = 0; i < state.range(0); ++i) run_one(i);
  int64_t i = state.range(0);
  // The timed tasks leave the table in batches: a removal scans the table under the
  // orchestrator's lock, and the tail of the task just ended would wait for it inside the
  // next iteration's time.
  std::set<std::string> timed;
  for (auto _ : state) {
    timed.insert(run_one(i++));
    if (timed.size() == 256) {
      state.PauseTiming();
      orch.remove_tasks([&timed](const Task& t) { return timed.count(t.task_id()) > 0; });
      timed.clear();
      state.ResumeTiming();
    }
  }
  const Json newest = orch.list_tasks(1).at(0);
  if (newest["status"] != "done") state.SkipWithError(("a task ended " + dump_stream(newest)).c_str());
}
BENCHMARK(BM_NamedPromptTask)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareThreadPerTask(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    std::thread t([&] {
      std::lock_guard<std::mutex> l(mu);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return done; });
    }
    t.join();
  }
}
BENCHMARK(BM_BareThreadPerTask)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ListTasks(benchmark::State& state) {
  Orchestrator orch{LlmFn{}};
  for (int64_t i = 0; i < state.range(0); ++i) orch.create_task("scene_image", {{"_pid", "P"}});
  for (auto _ : state) {
    auto list = orch.list_tasks();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListTasks)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
