// The material library and the canvas: listing 10,000 materials (newest first, with the
// statistics), saving and loading a 5 MB canvas, and a cloud cache hit of the URL resolution.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "bench_util.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "tools/canvas.h"
#include "tools/tool_asset_library.h"
#include "web/router.h"

namespace {

using namespace orvane;
using namespace orvane::tools;

// A temporary folder that lives as long as the object. The random suffix keeps runs at the same
// time out of each other's files.
class Folder {
 public:
  Folder() : root_(fs::temp_directory_path() / ("tool_assets_bench_" + random_hex(6))) { fs::create_directories(root_); }
  ~Folder() {
    // The error code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// Member order matters: the folder comes first because the others take their paths from it, and it
// is removed last, after they are destroyed. The canvas is built in the constructor body, once the
// store and the library it receives exist.
struct Setup {
  Folder dir;
  production::AssetLibrary projects{dir.path() / "projects", dir.path() / "assets"};
  ProjectStore store{dir.path() / "projects"};
  ToolAssetLibrary lib{dir.path(), projects};
  std::unique_ptr<Canvas> canvas;
  Setup() {
    CanvasOptions o;
    o.app_dir = dir.path();
    o.projects_dir = dir.path() / "projects";
    o.assets_dir = dir.path() / "assets";
    o.comfyui_root = (dir.path() / "comfy").string();
    o.engine_mode = [] { return Json("cloud"); };
    o.base_url = [] { return std::string("http://127.0.0.1:1"); };
    // Host and port reappear in the cache folder name that BM_CloudCacheHit prepares, so change
    // both together.
    o.cloud_machine = [] { return CloudMachine{"gpu.example", 22}; };
    canvas = std::make_unique<Canvas>(std::move(o), store, lib);
  }
};

void BM_ListTenThousandMaterials(benchmark::State& state) {
  Setup s;
  Json index = {{"assets", Json::array()}};
  const char* cats[] = {"images", "videos", "audios", "misc"};
  for (int i = 0; i < 10000; ++i) {
    // Categories rotate, giving 2,500 records each. Adding 10 keeps the minutes at two digits,
    // from 10 to 59, so the times also sort correctly as text: i = 123 gives 09:33:00. Each time
    // is shared by 200 records, so the sort meets many ties.
    index["assets"].push_back({{"asset_id", random_hex(4)},
                               {"filename", "素材_" + std::to_string(i) + ".png"},
                               {"category", cats[i % 4]},
                               {"size", 1000 + i},
                               {"source", "upload"},
                               {"created_at", "2025-03-01 09:" + std::to_string(10 + i % 50) + ":00"},
                               {"metadata", Json::object()}});
  }
  // The index is written directly, with no material files behind its records.
  atomic_write(s.lib.index_path(), dump_stored(index));
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.lib.list_assets("all", ""));
    benchmark::DoNotOptimize(s.lib.get_stats());
  }
}
BENCHMARK(BM_ListTenThousandMaterials)->Unit(benchmark::kMillisecond);

void BM_SaveAndLoadFiveMegabyteCanvas(benchmark::State& state) {
  Setup s;
  Json nodes = Json::array();
  auto node = [] {
    return Json{{"id", random_hex(8)}, {"type", "image"}, {"x", 12.5}, {"y", -3}, {"label", "镜头与角色说明文字"},
                {"src", "/api/tool_assets/file/" + random_hex(4)}};
  };
  // One sample node sets the count: at 200 bytes, 5,242,880 / 200 gives 26,214 nodes. The names
  // and the wrapping around the nodes come on top, so the size is approximate.
  const size_t each = dump_stored(node()).size();
  for (size_t n = 0; n < (size_t{5} << 20) / each; ++n) nodes.push_back(node());
  const std::string body = Json{{"name", "大画布"}, {"data", {{"nodes", nodes}}}}.dump();
  web::Request save;
  save.method = "POST";
  save.body = body;
  web::Request load;
  load.method = "GET";
  load.query.emplace("name", "大画布");
  for (auto _ : state) {
    // Saving comes first, so the load in the first iteration already finds a canvas under the same
    // name.
    benchmark::DoNotOptimize(s.canvas->canvas_save(save));
    benchmark::DoNotOptimize(s.canvas->canvas_load(load));
  }
}
BENCHMARK(BM_SaveAndLoadFiveMegabyteCanvas)->Unit(benchmark::kMillisecond);

void BM_CloudCacheHit(benchmark::State& state) {
  Setup s;
  // The path must match the request below: host_port, then type, subfolder and filename. If one
  // part differs, the file is not where the request points and the benchmark no longer measures a
  // hit.
  const fs::path cached = s.canvas->cache_dir() / "gpu.example_22" / "output" / "run" / "out.png";
  fs::create_directories(cached.parent_path());
  atomic_write(cached, std::string(200000, 'x'));
  web::Request req;
  req.method = "POST";
  req.body = R"({"url": "/view?filename=out.png&subfolder=run&type=output"})";
  orvane::bench::QuietStdout quiet;
  for (auto _ : state) benchmark::DoNotOptimize(s.canvas->canvas_resolve_comfyui_url(req));
}
BENCHMARK(BM_CloudCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
