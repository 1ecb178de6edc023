// Workflow management on the shipped files beside the benchmark: one binding lookup, one
// selection per road, the node map of the shipped workflows, and the offered classes of a
// 5 MB /object_info reply (parsed, and taken from the text).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/fs.h"
#include "engine/workflow_health_check.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"

using namespace orvane;
using namespace orvane::engine;
namespace fs = std::filesystem;

namespace {

// The folder of the running executable, read from the Linux /proc link, so the shipped files are
// found whatever the working directory is.
fs::path here() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The members must stay in this order: C++ initialises them as declared, and registry takes store
// while selector takes registry.
struct Shipped {
  WorkflowStore store{here() / "workflows", here()};
  WorkflowRegistry registry{here() / "workflow_registry.json", store, here()};
  WorkflowSelector selector{registry};
};

void BM_GetTask(benchmark::State& state) {
  // Built ahead of the loop, so its construction stays out of the measured time.
  Shipped s;
  const char* key = state.range(0) == 0 ? "storyboard_video_short" : "storyboard_image_2ref";
  for (auto _ : state) benchmark::DoNotOptimize(s.registry.get_task(key));
}
BENCHMARK(BM_GetTask)->Arg(0)->Arg(1);

// range(0): reference count 0..9; range(1): engine flux2, qwen, other; video roads at 10+.
void BM_SelectRoad(benchmark::State& state) {
  Shipped s;
  static const char* engines[] = {"flux2", "qwen", "sdxl"};
  Json c = Json::object();
  std::string type = "storyboard_image";
  // Below 10 the first argument is the reference count: 3 with engine index 1 asks for
  // storyboard_image with ref_count 3 and qwen. From 10 up it picks a video case: 10 leaves the
  // context empty, 11 and 12 add one key each.
  if (state.range(0) < 10) {
    c["ref_count"] = state.range(0);
    c["storyboard_engine"] = engines[state.range(1)];
  } else {
    type = "storyboard_video";
    if (state.range(0) == 11) c["has_characters"] = false;
    if (state.range(0) == 12) c["video_engine"] = "h3_fl2v";
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.selector.select(type, c));
}
// The product gives 10 x 3 = 30 image runs; the three video runs follow, and their second argument
// is not read.
BENCHMARK(BM_SelectRoad)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2}})->Args({10, 0})->Args({11, 0})->Args({12, 0});

// Builds the map anew in each pass; the files counter reports the size of the last one.
void BM_ShippedNodeMap(benchmark::State& state) {
  const fs::path dir = here() / "workflows";
  size_t files = 0;
  for (auto _ : state) {
    auto map = collect_all_workflow_nodes(dir);
    files = map.size();
    benchmark::DoNotOptimize(map);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ShippedNodeMap);

// About 5 MB of class definitions shaped like the engine's.
std::string big_object_info() {
  Json def = Json::parse(R"({"input": {"required": {"model": ["MODEL", {"tooltip": "The model used for denoising."}],
      "seed": ["INT", {"default": 0, "min": 0, "max": 18446744073709551615, "control_after_generate": true}],
      "steps": ["INT", {"default": 20, "min": 1, "max": 10000}],
      "sampler_name": [["euler", "euler_ancestral", "heun", "dpm_2", "dpmpp_2m", "dpmpp_sde", "ddim", "uni_pc"]],
      "positive": ["CONDITIONING"], "negative": ["CONDITIONING"], "latent_image": ["LATENT"]}},
      "input_order": {"required": ["model", "seed", "steps", "sampler_name", "positive", "negative", "latent_image"]},
      "output": ["LATENT"], "output_is_list": [false], "output_name": ["LATENT"], "display_name": "Sampler",
      "description": "Uses the provided model, positive and negative conditioning to denoise the latent image.",
      "python_module": "custom_nodes.some_pack", "category": "sampling", "output_node": false})");
  Json reply = Json::object();
  std::string text;
  // The length is tested only after a whole batch of 500, so the text ends up at or past 5 MiB.
  // The i in the name keeps batches apart: batch 2 adds NodeClass_2_0 to NodeClass_2_499.
  for (int i = 0; text.size() < 5u * 1024 * 1024; ++i) {
    for (int j = 0; j < 500; ++j) {
      def["name"] = "NodeClass_" + std::to_string(i) + "_" + std::to_string(j);
      reply[def["name"].get<std::string>()] = def;
    }
    text = reply.dump();
  }
  return text;
}

void BM_AvailableNodesOf5MB(benchmark::State& state) {
  const std::string text = big_object_info();
  const Json parsed = parse_json(text);
  const bool with_parse = state.range(0) == 1;
  size_t n = 0;
  for (auto _ : state) {
    Json reply;
    // The callback below moves reply out, so each pass needs a fresh copy, made with the timer
    // paused so that it is not counted. With Arg(1) the parse runs inside the callback and is
    // timed.
    if (!with_parse) {
      state.PauseTiming();
      reply = parsed;
      state.ResumeTiming();
    }
    NodeTypeSet s = with_parse ? get_comfyui_available_nodes([&] { return parse_json(text); })
                               : get_comfyui_available_nodes([&] { return std::move(reply); });
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["classes"] = static_cast<double>(n);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_AvailableNodesOf5MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
