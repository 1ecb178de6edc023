// The continuation trigger's pass over 200, 2,000 and 10,000 clips of one project in automatic
// production (every clip waits on an asset that is not the completed one, so the pass reads,
// sorts and checks without queueing), one tail frame of a 5 s 720p clip, one snapshot of the
// project, and one polling cycle of the generation stage run over 200 and 2,000 generating assets
// (the cycle's pause ends them, so the run also does its self-check and stores its draft); and
// the start-up alignment with an engine whose /history holds 2,000 to 100,000 prompts.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/fs.h"
#include "bench_pipeline.h"
#include "bench_util.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline/pipeline_media.h"
#include "production/pipeline_fake.h"
#include "stages/llm/translator.h"
#include "stages/stage_parts.h"
#include "stages/stage_port_fakes.h"
#include "stages/stage_runner.h"
#include "stages/stage_state.h"

namespace {

using namespace orvane;
using namespace orvane::production;

class Project {
 public:
  explicit Project(int clips, int engine_port = 9) : parts_("pipeline_bench_", engine_port) {
    Json index = parts_.library().index().load("P");
    for (int i = 0; i < clips; ++i) {
      const std::string shot = "S" + std::to_string(i / 10 + 1) + "-" + std::to_string(i % 10 + 1);
      Json a = make_asset(KIND_STORYBOARD_VIDEO, shot, "雨夜的老街，镜头缓缓推进 " + shot, "video_prompts", shot, "",
                          Json::array({"Awaiting" + std::to_string(i)}), Json{{"continuation_mode", "continue_tail"}});
      index["pipeline_assets"].push_back(a);
    }
    Json done = make_asset(KIND_STORYBOARD_VIDEO, "S0-1", "p", "video_prompts");
    done["state"] = STATE_GENERATED;
    done_id_ = done["asset_id"].get<std::string>();
    index["pipeline_assets"].push_back(done);
    // Every tenth clip also waits on the completed one and on one that is not ready.
    for (size_t i = 0; i < index["pipeline_assets"].size() - 1; i += 10)
      index["pipeline_assets"][i]["depends_on"].push_back(done_id_);
    parts_.library().index().save("P", index);
    parts_.start(testing_pipeline::PipelineScript{});
  }
  AssetQueue& queue() { return parts_.pipeline().queue; }
  AutoRoad& road() { return parts_.pipeline().road; }
  AssetLibrary& library() { return parts_.library(); }
  ProjectStore& store() { return parts_.store(); }
  stages::StageState& stage_state() { return parts_.stage_state(); }
  const std::string& done_id() const { return done_id_; }

 private:
  bench::BenchPipeline parts_;
  std::string done_id_;
};

void BM_TriggerPass(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  // The project is produced automatically, so the pass runs whatever kind of asset completed.
  p.store().update_meta("P", [](Json& m) { m["production_mode"] = "auto"; });
  bench::QuietStdout quiet;
  for (auto _ : state) p.queue().trigger_waiting_continuations("P", p.done_id());
}
BENCHMARK(BM_TriggerPass)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// An engine that answers /history with `entries` finished prompts (the assets' own last, each
// ended without output) and an empty /queue.
class HistoryEngine {
 public:
  HistoryEngine(int entries, int assets) {
    std::string history = "{";
    char id[40];
    for (int i = 0; i < entries; ++i) {
      const bool ours = i >= entries - assets;
      if (ours) std::snprintf(id, sizeof id, "ours-%d", i - (entries - assets));
      else std::snprintf(id, sizeof id, "%08x-4c1e-4a7b-9d2f-%012d", static_cast<unsigned>(i * 2654435761u), i);
      if (i) history += ", ";
      history += "\"" + std::string(id) + "\": {\"prompt\": [" + std::to_string(i) + ", \"" + id +
                 "\", {}, {}, [\"9\"]], \"outputs\": " +
                 (ours ? std::string("{}") : "{\"9\": {\"images\": [{\"filename\": \"o_" + std::to_string(i) +
                                                 ".png\", \"subfolder\": \"\", \"type\": \"output\"}]}}") +
                 ", \"status\": {\"status_str\": \"success\", \"completed\": true, \"messages\": []}}";
    }
    history_ = history + "}";
    server_.Get("/history", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(history_, "application/json");
    });
    server_.Get("/queue", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"queue_running": [], "queue_pending": []})", "application/json");
    });
    server_.set_tcp_nodelay(true);  // as the engine's own server: no answer held back for an ACK
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HistoryEngine() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  size_t history_bytes() const { return history_.size(); }

 private:
  int port_ = 0;
  std::string history_;
  httplib::Server server_;
  std::thread thread_;
};

// The start-up alignment over a /history of 2,000 to 100,000 prompts, 100 assets left
// generating by an earlier run: the history read and parsed, each asset's prompt looked up and
// the asset put back to be generated again (its prompt ended without output).
void BM_StartUpAlignment(benchmark::State& state) {
  constexpr int kAssets = 100;
  HistoryEngine engine(static_cast<int>(state.range(0)), kAssets);
  Project p(0, engine.port());
  Json index = p.library().index().load("P");
  index["pipeline_assets"] = Json::array();
  for (int i = 0; i < kAssets; ++i) {
    const std::string shot = "S" + std::to_string(i + 1);
    Json a = make_asset(KIND_SCENE_IMAGE, shot, "雨夜的老街 " + shot, "scene_prompts");
    a["state"] = STATE_GENERATING;
    a["task_id"] = "old-task-" + std::to_string(i);
    a["extra"] = Json{{"prompt_task", a["task_id"]}, {"prompt_id", "ours-" + std::to_string(i)}};
    index["pipeline_assets"].push_back(std::move(a));
  }
  bench::QuietStdout quiet;
  int64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.library().index().save("P", index);
    state.ResumeTiming();
    changed = p.road().sync_task_status_with_comfyui();
  }
  if (changed != kAssets) state.SkipWithError(("aligned " + std::to_string(changed) + " assets").c_str());
  state.counters["history_MB"] = static_cast<double>(engine.history_bytes()) / 1e6;
}
BENCHMARK(BM_StartUpAlignment)->Arg(2000)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(p.queue().snapshot("P"));
}
BENCHMARK(BM_Snapshot)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void set_all(AssetLibrary& lib, const char* state) {
  lib.index().update("P", [&](Json& index) {
    for (Json& a : index["pipeline_assets"]) {
      a["state"] = state;
      a["media_path"] = "/m.mp4";
    }
    return true;
  });
}

void BM_GenerationPollCycle(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  bench::QuietStdout quiet;
  const stages::LlmCaller llm([](const LlmRequest&) { return std::string(); });
  stages::testing::FakePorts s;
  AssetLibrary& lib = p.library();
  s.list_assets_by_kind = [&lib](const std::string& pid, const std::string& kind) { return lib.list_assets_by_kind(pid, kind); };
  s.batch = [](const std::string&, const std::string&) { return int64_t{1}; };
  s.is_running = [] { return true; };
  s.queue = [](double) { return Json{{"queue_running", Json::array({1})}}; };
  ManualClock clock;
  clock.on_pause([&lib](double) { set_all(lib, STATE_GENERATED); });
  p.store().update_meta("P", [](Json& m) {
    m["stage_status"] = Json{{"character_gen", "confirmed"}, {"scene_gen", "confirmed"}};
  });
  stages::StageParts runner(p.store(), llm, s, p.stage_state(), clock);
  for (auto _ : state) {
    state.PauseTiming();
    set_all(lib, STATE_GENERATING);
    state.ResumeTiming();
    benchmark::DoNotOptimize(runner.generation.run_generation_stage("P", "video_gen"));
  }
}
BENCHMARK(BM_GenerationPollCycle)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_TailFrame720p5s(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tail_bench_" + random_hex(6));
  fs::create_directories(dir);
  const fs::path clip = dir / "clip.mp4";
  {
    cv::VideoWriter out(clip.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 24, cv::Size(1280, 720));
    cv::Mat frame(720, 1280, CV_8UC3);
    for (int i = 0; i < 120; ++i) {
      cv::randu(frame, cv::Scalar::all(40), cv::Scalar::all(200));
      out.write(frame);
    }
  }
  bench::QuietStdout quiet;
  for (auto _ : state) benchmark::DoNotOptimize(extract_video_last_frame(clip, dir / "tail.png", 736, 416));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_TailFrame720p5s)->Unit(benchmark::kMillisecond);

}  // namespace
