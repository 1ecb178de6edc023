// Injection of one toolbox run: each workflow tool's shipped file (converted once against the
// engine stand-in, which the program starts from the build folder) filled with the tool's
// defaults and uploads, on a fresh copy each time; and the prompt-encoder search on a chain
// of 2,000 nodes. The injectors' log lines go to /dev/null while a case runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "bench_util.h"
#include "base/fs.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_convert.h"
#include "engine/workflow_store.h"
#include "platform/process.h"
#include "tools/tool_workflows.h"

using namespace orvane;

namespace {

// What one tool's injection needs. The api graph is the converted master, which the timed loop
// copies and does not change.
struct Case {
  std::string tool;
  Json params;
  Json uploads;
  Json api;
};

// Builds the upload list for a number of images; uploads(2) gives ref0.png and ref1.png. The
// entries are paths only, and no image is written here.
Json uploads(int images) {
  Json a = Json::array();
  for (int i = 0; i < images; ++i) a.push_back({{"path", "/tmp/uploads/ref" + std::to_string(i) + ".png"}, {"type", "image"}});
  return a;
}

// The converted files, made once.
std::map<std::string, Case> g_cases;
// Filled by prepare and read by BM_InjectParams, which looks its tool up by name.
std::map<std::string, Case>& cases() { return g_cases; }

// The error string must come in empty, since the result at the end is simply whether it still is.
// A filled map makes the call return at once, so the engine is not started again for the next
// tool.
bool prepare(std::string* error) {
  if (!cases().empty()) return true;
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const auto exe = bin / "fake_engine";
  if (!std::filesystem::exists(exe)) {
    *error = "fake_engine program not built";
    return false;
  }
  const auto root = std::filesystem::temp_directory_path() / ("orvane_bench_" + random_hex(6));
  std::filesystem::create_directories(root);
  const int port = bench::free_port();
  platform::SpawnOptions so;
  so.discard_output = true;
  auto proc = platform::spawn({path_str(exe), "--port", std::to_string(port), "--root", path_str(root)}, so);
  engine::ComfyUIClient client("http://127.0.0.1:" + std::to_string(port), "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  // Gives the engine up to 100 checks, 50 ms apart, to begin answering before the first conversion
  // needs it.
  for (int i = 0; i < 100 && !client.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  engine::WorkflowConverter converter(client);
  engine::WorkflowStore store(root / "none", bin);
  tools::ToolCatalogue catalogue(root, store);
  // The number is how many reference images the tool is given, from 0 for the text-only ones to 6
  // for flux2_multi_character.
  const std::vector<std::pair<std::string, int>> tools = {
      {"upscale", 1},        {"text_to_image", 0},   {"multi_ref_image", 3}, {"flux2_image", 1},
      {"flux2_multi_character", 6}, {"h3_i2v", 1},   {"h3_fl2v", 2},         {"h3_ref2va", 3},
      {"h3_t2va", 0},        {"character_sheet", 0}, {"storyboard_grid", 0}, {"h3_unified", 0}};
  try {
    for (const auto& [tool, n] : tools) {
      Case c{tool, tools::get_default_params(tool), uploads(n), Json()};
      // This one tool gets a prompt of its own in place of whatever its defaults hold.
      if (tool == "text_to_image") c.params["positive_prompt"] = "a lighthouse at dawn, long exposure";
      // The file chosen from the parameters comes first; the tool's fixed file name is the
      // fallback when the catalogue offers none.
      auto name = catalogue.get_dynamic_workflow_filename(tool, c.params);
      if (!name) name = tools::get_workflow_filename(tool);
      std::optional<std::string> group;
      // The group goes to the converter for upscale alone; the other tools pass an empty optional.
      if (tool == "upscale") group = "图片放大4K + Klein细节增强";
      c.api = converter.ui_to_api(store.read_workflow_json(*name), group);
      cases()[tool] = std::move(c);
    }
  } catch (const std::exception& e) {
    *error = e.what();
  }
  // Reached after an exception as well, because the catch above only records the message. The
  // process is ended before its root folder is deleted.
  proc.terminate();
  proc.wait(std::chrono::milliseconds(3000));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return error->empty();
}

using orvane::bench::QuietStdout;

// Times inject_params alone. It works on the graph it is given, so each pass starts from a new
// copy, made while the clock is paused; without that, later passes would fill an already filled
// graph.
void BM_InjectParams(benchmark::State& state, const std::string& tool) {
  std::string error;
  if (!prepare(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Case& c = cases().at(tool);
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    Json wf = c.api;
    state.ResumeTiming();
    // The call returns a reference, and handing over its address is enough to keep the call from
    // being optimised away, with no copy of the graph.
    benchmark::DoNotOptimize(&tools::inject_params(wf, c.tool, c.params, c.uploads));
  }
  state.counters["nodes"] = static_cast<double>(c.api.size());
}

// A conditioning chain of `n` nodes between an encoder and the sampler; `reachable` false
// leaves the encoder out, so both traces walk the whole chain for nothing.
Json chain(int n, bool reachable) {
  Json wf = Json::object();
  // With reachable false, node 1 is no encoder and has no conditioning input, so a trace ends
  // there empty-handed.
  wf["1"] = {{"class_type", reachable ? "CLIPTextEncode" : "ConditioningSetArea"}, {"inputs", {{"text", "p"}}}};
  // For n = 6, nodes 2 to 4 each link to the one before, node 5 links to 4, and the sampler, node
  // 6, takes positive from 4 and negative from 5. Both inputs thus share the chain down to node 1.
  // n must be at least 3, or node 1 itself would be overwritten.
  for (int i = 2; i < n - 1; ++i)
    wf[std::to_string(i)] = {{"class_type", i % 2 ? "ReferenceLatent" : "ConditioningZeroOut"},
                             {"inputs", {{"conditioning", Json::array({std::to_string(i - 1), 0})}}}};
  wf[std::to_string(n - 1)] = {{"class_type", "ConditioningZeroOut"},
                               {"inputs", {{"conditioning", Json::array({std::to_string(n - 2), 0})}}}};
  wf[std::to_string(n)] = {{"class_type", "KSampler"},
                           {"inputs",
                            {{"positive", Json::array({std::to_string(n - 2), 0})},
                             {"negative", Json::array({std::to_string(n - 1), 0})}}}};
  return wf;
}

// The first argument is the node count, the second whether an encoder ends the chain. The graph is
// built once, outside the timed loop.
void BM_FindPromptEncoders(benchmark::State& state) {
  const Json wf = chain(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(tools::find_prompt_encoders(wf));
  state.counters["nodes"] = static_cast<double>(wf.size());
}

// Registers one case per tool, named like BM_InjectParams/upscale. Each name must also stand in
// prepare's list, or the lookup with at() throws.
int register_all() {
  for (const char* tool : {"upscale", "text_to_image", "multi_ref_image", "flux2_image", "flux2_multi_character", "h3_i2v",
                           "h3_fl2v", "h3_ref2va", "h3_t2va", "character_sheet", "storyboard_grid", "h3_unified"})
    benchmark::RegisterBenchmark((std::string("BM_InjectParams/") + tool).c_str(), BM_InjectParams, std::string(tool));
  return 0;
}
// The initialiser runs before main, so the cases are registered by the time the library starts
// them. Conversion waits until an injection case runs.
[[maybe_unused]] const int registered = register_all();

}  // namespace

BENCHMARK(BM_FindPromptEncoders)->Args({2000, 1})->Args({2000, 0});
