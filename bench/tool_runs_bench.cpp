// Toolbox runs: ten workflow runs at once on the engine stand-in (started from the build
// folder), with a 10 ms poll in place of the 2-s one so that our own time per run shows; and
// the cutting of a 40,000-character chat reply into its stream pieces.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "base/fs.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_store.h"
#include "platform/process.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_run.h"
#include "production/exports/exports.h"
#include "tools/tool_runner.h"
#include "tools/tool_runs.h"
#include "tools/tool_workflows.h"

using namespace orvane;

namespace {

namespace fs = std::filesystem;

// LoadImage -> SaveImage, in the editor format.
const char* kWorkflow = R"({"nodes": [
  {"id": 1, "type": "LoadImage", "mode": 0, "inputs": [],
   "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}, {"name": "MASK", "type": "MASK", "links": []}],
   "widgets_values": ["example.png", "image"]},
  {"id": 2, "type": "SaveImage", "mode": 0, "inputs": [{"name": "images", "type": "IMAGE", "link": 1}],
   "outputs": [], "widgets_values": ["bench"]}],
 "links": [[1, 1, 0, 2, 0, "IMAGE"]]})";

// Everything one case needs, each object built from ones declared above it. Members are destroyed
// in reverse order of declaration, so the runner goes first and the client it works through goes
// near the end; keep that order when adding a member.
struct Stand {
  fs::path root;
  platform::Process proc;
  std::unique_ptr<engine::ComfyUIClient> client;
  std::unique_ptr<engine::WorkflowConverter> converter;
  std::unique_ptr<engine::LlmRunner> llm;
  std::unique_ptr<engine::WorkflowStore> store;
  std::unique_ptr<production::AssetRunner> models;
  std::unique_ptr<tools::ToolCatalogue> catalogue;
  std::unique_ptr<tools::ToolRuns> runs;
  // ensure_running answers true without starting anything, because start_stand has already
  // launched the process itself.
  struct AlwaysUp : engine::EngineStarter {
    bool ensure_running(const StatusFn&) override { return true; }
  } engine_up;
  std::unique_ptr<ProjectStore> projects;
  std::unique_ptr<production::AssetLibrary> library;
  std::unique_ptr<production::VideoConcatenator> videos;
  std::unique_ptr<tools::ToolRunner> runner;

  // The destructor body runs before any member is destroyed. It ends the process and waits up to 3
  // s before deleting the folder the process was given as its root. The error_code overload keeps
  // a failed deletion from throwing out of a destructor.
  ~Stand() {
    proc.terminate();
    proc.wait(std::chrono::milliseconds(3000));
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Returns a wired-up stand, or nullptr with a message in *error when the engine program is absent.
// Nothing has been created on disk at that point, so the early return leaves nothing to remove.
std::unique_ptr<Stand> start_stand(std::string* error) {
  // The link leads to the running binary, so the engine is looked for beside it whatever the
  // current directory is.
  const auto bin = fs::read_symlink("/proc/self/exe").parent_path();
  const auto exe = bin / "fake_engine";
  if (!fs::exists(exe)) {
    *error = "fake_engine program not built";
    return nullptr;
  }
  auto s = std::make_unique<Stand>();
  s->root = fs::temp_directory_path() / ("orvane_bench_tools_" + random_hex(6));
  const fs::path wf_dir = s->root / "user" / "default" / "workflows";
  fs::create_directories(wf_dir);
  // The temporary stream is flushed and closed at the end of this statement, so the workflow is
  // complete on disk before the engine starts.
  std::ofstream(wf_dir / path_from("【软件专用】Flux2单图生图.json")) << kWorkflow;
  const int port = bench::free_port();
  platform::SpawnOptions so;
  so.discard_output = true;
  s->proc = platform::spawn({path_str(exe), "--port", std::to_string(port), "--root", path_str(s->root)}, so);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  s->client = std::make_unique<engine::ComfyUIClient>(base, "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  // Checks up to 100 times with 50 ms between, so about 5 s plus the time of the checks, and
  // leaves early once the engine answers.
  for (int i = 0; i < 100 && !s->client->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->converter = std::make_unique<engine::WorkflowConverter>(*s->client);
  s->llm = std::make_unique<engine::LlmRunner>(*s->client);
  s->store = std::make_unique<engine::WorkflowStore>(wf_dir, bin);
  s->models = std::make_unique<production::AssetRunner>(*s->client, *s->converter, s->llm->fn(), *s->store);
  s->catalogue = std::make_unique<tools::ToolCatalogue>(s->root, *s->store);
  s->runs = std::make_unique<tools::ToolRuns>(*s->client);
  s->projects = std::make_unique<ProjectStore>(s->root / "projects");
  s->library = std::make_unique<production::AssetLibrary>(s->root / "projects", s->root / "assets");
  s->videos = std::make_unique<production::VideoConcatenator>(*s->library, *s->projects, production::VideoExportSettings{});
  tools::ToolServices services{*s->client, *s->converter, *s->store, *s->catalogue, *s->models, *s->llm,
                               s->engine_up, *s->videos};
  tools::ToolRunOptions o;
  o.app_dir = s->root / "app";
  o.comfyui_root = s->root;
  // In seconds: 0.01 is the 10 ms poll.
  o.poll_interval = 0.01;
  s->runner = std::make_unique<tools::ToolRunner>(std::move(services), *s->runs, o);
  return s;
}

// One iteration is a whole batch: ten threads start, each makes one run, and the batch ends when
// the slowest has finished.
void BM_TenConcurrentToolRuns(benchmark::State& state) {
  std::string error;
  auto stand = start_stand(&error);
  if (!stand) {
    state.SkipWithError(error.c_str());
    return;
  }
  orvane::bench::QuietStdout quiet;
  const Json params = tools::effective_params("flux2_image", nullptr);
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
      threads.emplace_back([&] {
        // Each thread has its own flag, which its callback sets on a message of type "result" and
        // which later messages cannot clear. The counter of failures is shared by ten threads and
        // is therefore atomic.
        bool ok = false;
        stand->runner->run_workflow(tools::RunKind::Stream, "flux2_image", params, Json::array(),
                                    [&ok](const Json& m) { ok = ok || m["type"] == "result"; });
        if (!ok) ++failed;
      });
    for (auto& t : threads) t.join();
  }
  if (failed) state.SkipWithError("a run did not succeed");
  // kIsRate divides by the measured time. With 5 iterations in 0.5 s this is 50 runs / 0.5 s = 100
  // runs per second.
  state.counters["runs_per_s"] = benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time is needed here: the timed thread mostly sleeps in join, so its own processor time
// would say little about a batch.
BENCHMARK(BM_TenConcurrentToolRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatChunking(benchmark::State& state) {
  std::string reply;
  // Every third character takes 3 bytes in UTF-8 and the others take 1, so 13,334 wide and 26,666
  // narrow characters make 66,668 bytes. Character and byte positions therefore differ all through
  // the text.
  for (int i = 0; i < 40000; ++i) reply += (i % 3 == 0) ? "对" : "a";
  for (auto _ : state) benchmark::DoNotOptimize(tools::chunk_text(reply, 8));
}
BENCHMARK(BM_ChatChunking)->Unit(benchmark::kMicrosecond);

}  // namespace
