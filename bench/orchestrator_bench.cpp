// Task orchestrator: the cost of one progress line (log append, console test, listener
// calls) with 1, 10 and 200 listeners, of one task that does nothing, and of the task listing
// over a large table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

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

// One task an iteration, timed from its submission to its final notice.
void time_tasks(benchmark::State& state, Orchestrator& orch) {
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  orch.on_progress([&](const TaskPtr& t) {
    const std::string st = t->status();
    if (st != "done" && st != "failed") return;
    std::lock_guard<std::mutex> l(mu);
    ++finished;
    cv.notify_all();
  });
  orch.start();
  int want = 0;
  for (auto _ : state) {
    orch.submit("scene_image", Json::object());
    ++want;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finished >= want * 2; });  // the "完成" line and the final notice
    state.PauseTiming();
    l.unlock();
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

void BM_ListTasks(benchmark::State& state) {
  Orchestrator orch{LlmFn{}};
  for (int64_t i = 0; i < state.range(0); ++i) orch.create_task("scene_image", {{"_pid", "P"}});
  for (auto _ : state) {
    auto list = orch.list_tasks();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListTasks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
