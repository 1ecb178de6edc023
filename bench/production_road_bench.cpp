// The production road in a project of 100, 1,000 and 10,000 scene images, wired as the program
// is: queued by the asset queue, run by the orchestrator (its named prompts checked against the
// records) against an engine that answers at once (its prompt id named, its one image in its
// history and served), reported running and done, downloaded and marked generated. One task
// alone, and a day of tasks (every asset queued by one "generate all"). Beside them the yardstick
// of one durable change as a journal makes it: 200 bytes appended and synced.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/image.h"
#include "bench_pipeline.h"
#include "bench_util.h"
#include "engine/output_files.h"
#include "production/assets/asset_model.h"
#include "production/asset_library_fake.h"
#include "production/orchestrator_fake.h"

namespace {

using namespace orvane;
using namespace orvane::production;

// The engine's history of a prompt that saved one image.
Json history_of(const std::string& id) {
  const Json image = {{"filename", id + ".png"}, {"subfolder", ""}, {"type", "output"}};
  return Json{{id,
               {{"prompt", Json::array({0, id, Json::object(), Json::object(), Json::array({"9"})})},
                {"outputs", {{"9", {{"images", Json::array({image})}}}}},
                {"status", {{"status_str", "success"}, {"completed", true}, {"messages", Json::array()}}}}}};
}

// An engine that holds every prompt's history and serves one small PNG for every output.
class ImageEngine {
 public:
  ImageEngine() {
    std::vector<uchar> bytes;
    cv::imencode(".png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(40, 90, 200)), bytes);
    png_.assign(bytes.begin(), bytes.end());
    server_.Get("/view", [this](const httplib::Request&, httplib::Response& r) { r.set_content(png_, "image/png"); });
    server_.Get(R"(/history/(.+))", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(history_of(q.matches[1]).dump(), "application/json");
    });
    server_.Post("/free", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
    server_.Get("/queue", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"queue_running": [], "queue_pending": []})", "application/json");
    });
    // As the engine's own server (asyncio) does: an answer's head and body are not held back
    // for the delayed acknowledgement of the first, and a kept connection serves any number of
    // requests (it closes only when idle).
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1 << 30);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ImageEngine() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string png_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

testing_orchestrator::TaskEngineScript answering_at_once(const std::string& base_url) {
  testing_orchestrator::TaskEngineScript s;
  s.ensure_running = [](const StatusFn&) { return true; };
  s.registry_task = [](const std::string&) { return Json{{"workflow", "wf"}}; };
  s.select = [](const std::string&, const Json&, const std::string&) {
    return engine::WorkflowSelection{"scene_image", Json{{"workflow", "wf"}}, "bench"};
  };
  auto prompts = std::make_shared<std::atomic<int64_t>>(0);
  s.run_asset_workflow = [base_url, prompts](const std::string&, const Json&, const Json&, const ProgressFn&,
                                             const StatusFn&, const CancelFn&, const SubmittedFn& on_submitted,
                                             RunOutputs) {
    const std::string id = "p-" + std::to_string(++*prompts);
    if (on_submitted) on_submitted(id);
    return Json{{"files", engine::collect_output_files(history_of(id), id, base_url)}, {"prompt_id", id}};
  };
  return s;
}

// The production wiring over a project of `assets` scene images waiting to be made.
class Road {
 public:
  explicit Road(int assets)
      : task_engine_(answering_at_once(served_.base_url())),
        library_engine_(library_side()),
        parts_("production_road_", served_.port(), engine_ports(), &library_engine_) {
    testing_pipeline::PipelineScript script;
    script.build_payload = [](const std::string& pid, const Json& asset) {
      return Json{{"_pid", pid}, {"_asset_id", asset["asset_id"]}, {"seed", 7}};
    };
    script.available_memory = [] { return uint64_t{16} << 30; };
    orchestrator_ = &parts_.orchestrator();
    parts_.start(std::move(script));
    Json index{{"assets", Json::array()}, {"pipeline_assets", Json::array()}};
    for (int i = 0; i < assets; ++i) {
      Json a = make_asset(KIND_SCENE_IMAGE, "S" + std::to_string(i + 1), "雨夜的老街，灯笼 " + std::to_string(i),
                          "scene_prompts");
      ids.push_back(a["asset_id"].get<std::string>());
      index["pipeline_assets"].push_back(std::move(a));
    }
    library().index().save("P", index);
    changed_ = parts_.pipeline().changes.on_change("P", [this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    // The image module a running program has long loaded: its first load (once a process)
    // is not a task's.
    ImageOps().available();
    parts_.orchestrator().start();
  }
  ~Road() { parts_.pipeline().changes.off_change("P", changed_); }

  AssetLibrary& library() { return parts_.library(); }
  bench::BenchPipeline& parts() { return parts_; }
  bool generated(const std::string& aid) {
    const std::optional<Json> a = library().get_asset("P", aid);
    return a && jstr(*a, "state") == STATE_GENERATED;
  }
  // Until `done` holds, looked at on each change of the project; false after 30 s without one.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      l.unlock();
      const bool now = done();
      l.lock();
      if (now) return true;
      if (cv_.wait_for(l, std::chrono::seconds(30)) == std::cv_status::timeout) {
        l.unlock();
        return done();
      }
    }
  }

  std::vector<std::string> ids;

 private:
  // As the program wires it: a named prompt is checked against the ids the records name.
  OrchestratorEngine engine_ports() {
    OrchestratorEngine ports = task_engine_.ports();
    ports.records = &prompt_records_;
    return ports;
  }
  testing_library::LibraryEngineScript library_side() {
    testing_library::LibraryEngineScript side;
    const std::string base_url = served_.base_url();
    side.base_url = [base_url] { return base_url; };
    // as the program wires it: looked up at call time
    side.task_alive = [this](const std::string& id) { return orchestrator_ && orchestrator_->task_alive(id); };
    return side;
  }

  ImageEngine served_;
  testing_orchestrator::ScriptedTaskEngine task_engine_;
  testing_library::ScriptedLibraryEngine library_engine_;
  Orchestrator* orchestrator_ = nullptr;
  bench::BenchPipeline parts_;
  LibraryPromptRecords prompt_records_{parts_.library()};
  std::mutex mu_;
  std::condition_variable cv_;
  ChangeHandle changed_{};
};

// One task alone: queued by a click, timed until its asset is generated.
void BM_ProductionRoadTask(benchmark::State& state) {
  Road road(static_cast<int>(state.range(0)));
  bench::QuietStdout quiet;
  size_t next = 0;
  bool lost = false;
  for (auto _ : state) {
    const std::string& aid = road.ids[next++ % road.ids.size()];
    if (next > road.ids.size()) {
      state.PauseTiming();
      road.library().set_asset_state("P", aid, STATE_PROMPT_READY, Json{{"media_path", nullptr}, {"task_id", nullptr}});
      state.ResumeTiming();
    }
    const bool queued = road.parts().pipeline().queue.queue_single("P", aid).has_value();
    if (!queued || !road.wait_until([&] { return road.generated(aid); })) {
      lost = true;
      break;
    }
    state.PauseTiming();
    road.parts().orchestrator().clear_done();
    state.ResumeTiming();
  }
  if (lost) state.SkipWithError("a task did not come home");
}
BENCHMARK(BM_ProductionRoadTask)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A day of tasks: every asset of the project queued by one "generate all" and timed until the
// last is generated; the time shown is per task.
void BM_ProductionRoadDay(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  std::unique_ptr<Road> road;
  bench::QuietStdout quiet;
  bool lost = false;
  double spent = 0;  // ms
  for (auto _ : state) {
    state.PauseTiming();
    road.reset();
    road = std::make_unique<Road>(assets);
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    size_t made = 0;  // assets generated, in the order they were queued
    if (road->parts().pipeline().queue.batch_generate("P", KIND_SCENE_IMAGE) != assets ||
        !road->wait_until([&] {
          while (made < road->ids.size() && road->generated(road->ids[made])) ++made;
          return made == road->ids.size();
        })) {
      lost = true;
      break;
    }
    spent += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  }
  road.reset();
  state.SetItemsProcessed(state.iterations() * assets);
  state.counters["ms_per_task"] = spent / static_cast<double>(state.iterations() * assets);
  if (lost) state.SkipWithError("a task did not come home");
}
BENCHMARK(BM_ProductionRoadDay)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// One durable change as a journal makes it: 200 bytes appended to a file and synced.
void BM_JournalAppendYardstick(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("journal_yardstick_" + random_hex(6));
  fs::create_directories(dir);
  const int fd = ::open((dir / "assets_index.json.journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string line = std::string(199, 'x') + "\n";
  for (auto _ : state) {
    if (!write_all(fd, line) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_JournalAppendYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
