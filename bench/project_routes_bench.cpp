// The "video_gen" stage view (a stored draft merged with the live clips) and the open-project
// route at 200, 1,000 and 5,000 clip assets; the project zip over 100 MB and 1 GB of clips.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "bench_served.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/workflow_convert.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/asset_run.h"
#include "production/exports/exports.h"
#include "production/routes/project_routes.h"
#include "stages/stage_parts.h"
#include "stages/stage_port_fakes.h"
#include "stages/stage_runner.h"
#include "web/router.h"

namespace {

using namespace orvane;
using namespace orvane::production;
namespace fs = std::filesystem;

// Builds a project under a temporary root and times work on it in process. RouteBench wires the
// store, library, stage parts and route services together; Project and ZipProject then mount their
// routes, fill the project and answer GET requests straight from the router. One benchmark skips
// the router and calls stage_view on the services. Setup happens in the constructors, outside the
// timed loops, and the base must be complete before a derived constructor mounts routes or saves
// anything. These four states are dealt out to the clips in turn.
const char* const kStates[] = {STATE_GENERATED, STATE_CONFIRMED, STATE_FAILED, STATE_QUEUED};

// The engine is never started here.
struct NoEngineStart : engine::EngineStarter {
  // The answer is false on every call, and the status callback is left uncalled.
  bool ensure_running(const StatusFn&) override { return false; }
};

struct NoOtherWork : OtherEngineWork {
  bool other_than(const std::string&) const override { return false; }
};

// A temporary projects folder with the pipeline's parts, the stage runner and the route
// services over it; the routes a benchmark needs are mounted on `router_`.
class RouteBench {
 protected:
  explicit RouteBench(const std::string& name)
      : served_(name),
        root_(served_.dir),
        store_(served_.store),
        library_(served_.library),
        llm_([](const LlmRequest&) -> std::string { return ""; }),
        client_(served_.client) {
    // The callback keeps `this`, so the object must stay where it was built. It is set before
    // ports_ goes into StageParts, so the listing is answered from the library from the start.
    ports_.list_assets_by_kind = [this](const std::string& pid, const std::string& kind) {
      return library_.list_assets_by_kind(pid, kind);
    };
    runner_ = std::make_unique<stages::StageParts>(store_, llm_, ports_, state_);
    // Takes its parts out of runner_, so runner_ has to be built first.
    services_ = std::make_unique<ProjectRouteServices>(
        store_, library_, client_,
        RouteStageParts{state_, runner_->upstream, runner_->generation, runner_->drafts, runner_->commits, runner_->health},
        runner_->runner, served_.pipeline->resets, served_.pipeline->road, served_.orchestrator, no_engine_, settings_,
        asset_run_, served_.params, served_.selector, served_.registry, documents_, videos_, no_other_work_);
  }
  // Only the method and target are set, and the request reaches the router by a direct call rather
  // than over a connection.
  web::Reply get(const std::string& target) const {
    web::Request req;
    req.method = "GET";
    req.target = target;
    return router_.dispatch(req);
  }

  // Comes first because the references and paths below are taken from it while the members are
  // initialised.
  bench::PipelineServed served_;
  fs::path root_;
  ProjectStore& store_;
  AssetLibrary& library_;
  stages::LlmCaller llm_;
  engine::ComfyUIClient& client_;
  stages::StageState state_;
  Settings settings_{root_ / "settings.json"};
  // Declared ahead of asset_run_, whose initialiser takes it.
  engine::WorkflowConverter converter_{client_};
  AssetRunner asset_run_{client_, converter_, LlmFn{}, served_.wf_store};
  DocumentExporter documents_{store_, library_};
  VideoConcatenator videos_{library_, store_, VideoExportSettings{}};
  NoEngineStart no_engine_;
  NoOtherWork no_other_work_;
  stages::testing::FakePorts ports_;
  std::unique_ptr<stages::StageParts> runner_;
  // Declared after runner_ and so destroyed before it, as it was built from runner_'s parts.
  std::unique_ptr<ProjectRouteServices> services_;
  web::Router router_;
};

class Project : public RouteBench {
 public:
  explicit Project(int clips) : RouteBench("project_routes_bench") {
    router_.mount(project_routes(*services_));

    store_.save_meta(pid, Json{{"project_id", pid}, {"title", "基准"}, {"stage_status", {{"video_gen", "awaiting_confirm"}}}});
    Json index = library_.index().load(pid);
    Json draft_assets = Json::array();
    for (int i = 0; i < clips; ++i) {
      Json a = make_asset(KIND_STORYBOARD_VIDEO, "S" + std::to_string(i), "镜头 " + std::to_string(i) + " 的画面描述",
                          "video_prompts", "镜头" + std::to_string(i));
      // Clip 0 is generated, 1 confirmed, 2 failed, 3 queued, and 4 generated again. The draft
      // entry below says generated whatever the clip's state, so for clips 1, 2 and 3 the draft
      // and the index disagree.
      a["state"] = kStates[i % 4];
      // With 200 clips, numbers 0, 10 and so on up to 190 are left out: the draft and its total
      // hold 180 entries while the index gets 200.
      if (i % 10 != 0)  // every tenth clip came after the draft
        draft_assets.push_back(Json{{"asset_id", a["asset_id"]}, {"owner_display", a["owner_display"]},
                                    {"state", STATE_GENERATED}, {"media_url", nullptr}, {"error", nullptr}});
      // The move comes last, since the draft entry above still reads the fields of `a`.
      index["pipeline_assets"].push_back(std::move(a));
    }
    library_.index().save(pid, index);
    runner_->drafts.save_draft(pid, "video_gen",
                        Json{{"kind", KIND_STORYBOARD_VIDEO}, {"total", draft_assets.size()}, {"generated", 0},
                             {"failed", 0}, {"assets", draft_assets}},
                        Json::array(), stages::passing_review());
  }
  const ProjectRouteServices& services() const { return *services_; }
  web::Reply open() const { return get("/api/project/" + pid); }

  // Initialised before the constructor's body, which uses it, but after RouteBench, whose
  // constructor can't reach it yet.
  const std::string pid = "20240101_bench000";
};

void sizes(benchmark::internal::Benchmark* b) { b->Arg(200)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond); }

void BM_VideoGenStageView(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(stage_view(p.services(), p.pid, "video_gen"));
}
BENCHMARK(BM_VideoGenStageView)->Apply(sizes);

void BM_OpenProject(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    web::Reply r = p.open();
    // After an error the rest of this pass still runs; the loop ends at its next check.
    if (r.status != 200) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_OpenProject)->Apply(sizes);

// A project folder holding `mb` megabytes of clip files (random bytes, as little compressible as
// video), zipped whole by the export route.
class ZipProject : public RouteBench {
 public:
  explicit ZipProject(int mb) : RouteBench("project_zip_bench") {
    router_.mount(project_export_routes(*services_));
    store_.save_meta(pid, Json{{"project_id", pid}, {"title", "基准"}});
    const fs::path clips = root_ / "projects" / pid / "clips";
    fs::create_directories(clips);
    // The fixed seed gives the same clip bytes on each run.
    std::mt19937_64 rng(7);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < mb; ++i) {
      // The chunk is 1,048,576 bytes, a multiple of 8, so the last copy stops exactly at its end.
      for (size_t k = 0; k < chunk.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(chunk.data() + k, &v, 8);
      }
      // Ten chunks share a file, so append mode is needed to keep the earlier ones. An argument of
      // 100 makes ten files of 10 MiB; 1,024 makes 103, the last of them, clip_102, holding 4 MiB.
      std::ofstream(clips / ("clip_" + std::to_string(i / 10) + ".mp4"), std::ios::binary | std::ios::app)
          .write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  web::Reply zip() const { return get("/api/project/" + pid + "/export_zip"); }
  const std::string pid = "20240101_bench001";
};

void BM_ProjectZip(benchmark::State& state) {
  ZipProject p(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    web::Reply r = p.zip();
    if (r.status != 200) state.SkipWithError("zip failed");
    benchmark::DoNotOptimize(r);
  }
  // Counts the clip bytes that went in, not the size of the reply: two passes at 100 give
  // 209,715,200.
  state.SetBytesProcessed(state.iterations() * state.range(0) * (int64_t{1} << 20));
}
// Two passes are fixed for each size, and the wall clock is used, so time spent waiting on the
// disk counts too.
BENCHMARK(BM_ProjectZip)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
