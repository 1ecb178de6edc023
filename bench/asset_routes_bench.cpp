// The asset routes over loopback: the listing and a detail with 10 dependencies at 200 and
// 2,000 assets, and the media file route on a 1 MB image.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/url.h"
#include "bench_util.h"
#include "bench_served.h"
#include "production/assets/asset_model.h"
#include "production/routes/asset_routes.h"

namespace {

using namespace orvane;
using namespace orvane::production;
namespace fs = std::filesystem;

// One value for both sides: serve() gives it to the application and get() sends it with each
// request, so the two must stay equal.
const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string get(int port, const std::string& target) { return bench::get_status_line(port, target, kToken); }

// The routes on a server of their own over a temporary folder holding `assets` manual
// entries and as many pipeline records.
struct Served : bench::PipelineServed {
  // Made in the constructor body from the parts of the base, and used by the mounted routes until
  // the server stops.
  std::unique_ptr<AssetRouteServices> services;
  std::string detail_id, image_path;

  explicit Served(int assets) : PipelineServed("asset_routes_bench") {
    services = std::make_unique<AssetRouteServices>(store, library, pipeline->changes, pipeline->queue, client);
    Json index = library.index().load(pid);
    Json deps = Json::array();
    for (int i = 0; i < assets; ++i) {
      // The entries name files that are not created. For example, i = 3 gives M100003 in misc,
      // owned by 角色3.
      index["assets"].push_back(Json{{"asset_id", "M" + std::to_string(100000 + i)},
                                     {"path", (dir / "assets" / pid / "misc" / ("f" + std::to_string(i) + ".png")).string()},
                                     {"category", i % 2 ? "misc" : "refs"}, {"owner_ref", "角色" + std::to_string(i % 7)},
                                     {"source", "manual_upload"}, {"tag", ""}, {"notes", ""}});
      Json a = make_asset(KIND_SCENE_IMAGE, "S" + std::to_string(i), "场景 " + std::to_string(i) + " 的画面描述",
                          "scenes", "场景" + std::to_string(i));
      // The id is taken before the record is moved into the index. The first ten scene images
      // become the clip's dependencies.
      if (i < 10) deps.push_back(a["asset_id"]);
      index["pipeline_assets"].push_back(std::move(a));
    }
    // The clip comes on top of the scene images, so the index holds one more pipeline record than
    // the argument says.
    Json clip = make_asset(KIND_STORYBOARD_VIDEO, "1-1", "镜头", "video_prompts", "镜头1-1", "", deps);
    detail_id = jstr(clip, "asset_id");
    index["pipeline_assets"].push_back(std::move(clip));
    library.index().save(pid, index);
    const fs::path image = dir / "assets" / pid / "pipeline" / "scene_image" / "big.png";
    fs::create_directories(image.parent_path());
    // 1 << 20 bytes, the same amount BM_AssetFile1MB counts per iteration; change both together.
    write_file(image, std::string(1 << 20, 'x'));
    image_path = image.generic_string();
    serve(kToken, [this](web::Router& r) { register_asset_routes(r, *services); });
  }
  // Derived members are destroyed before the base destructor runs, so leaving the stop to the base
  // would let the server outlive the services its routes use.
  ~Served() { stop(); }
};

// Takes a word, not an address, because the project id, clip id and file path exist only once
// Served is built. A word other than "detail" or "listing" selects the file route.
void run(benchmark::State& state, const std::string& target_of_served) {
  orvane::bench::QuietStdout quiet;
  Served s(static_cast<int>(state.range(0)));
  std::string target = target_of_served;
  if (target == "detail") target = "/api/project/" + s.pid + "/asset/" + s.detail_id;
  else if (target == "listing") target = "/api/project/" + s.pid + "/assets";
  else target = "/api/asset_file?path=" + url_quote(s.image_path, "/");
  // One untimed request checks the route first, so an error answer is reported instead of being
  // timed as a fast success.
  if (get(s.port, target) != "HTTP/1.1 200 OK") {
    state.SkipWithError("the route did not answer 200");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(get(s.port, target));
}

void BM_Listing(benchmark::State& state) { run(state, "listing"); }
void BM_DetailTenDependencies(benchmark::State& state) { run(state, "detail"); }
void BM_AssetFile1MB(benchmark::State& state) {
  run(state, "file");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}

// Real time is used because the calling thread mostly waits for the server, and that wait does not
// show in its own CPU time.
BENCHMARK(BM_Listing)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetailTenDependencies)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssetFile1MB)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
