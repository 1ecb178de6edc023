// The clips zip of 1 GB of random-content clips (40 files of 25.6 MB), side by side in one
// run with Info-ZIP's `zip -r` at its default level over the same folder. Counters: both
// times, the speed-up, the cores, and whether `unzip -t` and Python's zipfile accept our
// archive with every entry deflated.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/project_store.h"
#include "platform/process.h"
#include "production/assets/asset_library.h"
#include "production/exports/exports.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

// Zips the same generated clips twice, first with VideoConcatenator and then with the zip command,
// and reports both times. Clips owns the temporary folder, the list of entries and the objects the
// exporter needs, and removes the folder at the end. Only the first zip sets the benchmark's own
// time; the second appears in the counters, and the archive check runs after the timed loop.
constexpr int CLIPS = 40;
// Comes to exactly 25,000,000 bytes, which is 3,125,000 words of 8 bytes, so the buffer fills each
// clip without a remainder.
constexpr size_t CLIP_BYTES = 1'000'000'000 / CLIPS;

class Clips {
 public:
  Clips() {
    std::string tmpl = (fs::temp_directory_path() / "export_zip_bench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    fs::create_directories(root_ / "clips");
    // The fixed seed gives the same clip contents on every run, which keeps runs comparable.
    std::mt19937_64 gen(7);
    std::vector<uint64_t> buf(CLIP_BYTES / 8);
    entries_ = Json::array();
    for (int i = 0; i < CLIPS; ++i) {
      // Refilled for each clip, so no two files share their content.
      for (auto& w : buf) w = gen();
      const fs::path p = root_ / "clips" / ("S1-" + std::to_string(i + 1) + ".mp4");
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()),
                                                static_cast<std::streamsize>(buf.size() * 8));
      entries_.push_back(Json{{"media_path", p.string()}, {"zip_name", "S1-" + std::to_string(i + 1) + "_镜头.mp4"}});
    }
    store_ = std::make_unique<ProjectStore>(root_ / "projects");
    library_ = std::make_unique<production::AssetLibrary>(root_ / "projects", root_ / "assets");
    production::VideoExportSettings s;
    s.media_roots = {root_};
    videos_ = std::make_unique<production::VideoConcatenator>(*library_, *store_, s);
  }
  ~Clips() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const Json& entries() const { return entries_; }
  production::VideoConcatenator& videos() { return *videos_; }

 private:
  fs::path root_;
  Json entries_;
  std::unique_ptr<ProjectStore> store_;
  std::unique_ptr<production::AssetLibrary> library_;
  // Built from the library and the store, and declared after them so that it is destroyed first.
  std::unique_ptr<production::VideoConcatenator> videos_;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// 1 when `unzip -t` passes and Python's zipfile finds every entry deflated with a good CRC.
double readable(const fs::path& zip) {
  const auto t = platform::run({"unzip", "-tq", zip.string()}, std::chrono::minutes(10));
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "ok = z.testzip() is None and all(i.compress_type == 8 for i in z.infolist())\n"
      "print(len(z.infolist()) if ok else -1)\n";
  // The script prints the entry count only when testzip finds no bad entry and each entry uses
  // method 8, deflate; otherwise it prints -1. The output must therefore be exactly "40" and a
  // newline, which also catches a missing clip.
  const auto p = platform::run({"python3", "-c", script, zip.string()}, std::chrono::minutes(10));
  return t.exit_code == 0 && p.exit_code == 0 && p.output == std::to_string(CLIPS) + "\n" ? 1 : 0;
}

void BM_ClipsZipBesideInfoZip(benchmark::State& state) {
  if (platform::which("zip").empty() || platform::which("unzip").empty()) {
    state.SkipWithError("Info-ZIP zip/unzip missing");
    return;
  }
  Clips clips;
  const fs::path ours = clips.root() / "out" / "ours.zip";
  const fs::path theirs = clips.root() / "out" / "infozip.zip";
  double ours_s = 0, zip_s = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    Json r;
    {
      // Lives only for the export, so standard output is back before the benchmark reports
      // anything.
      bench::QuietStdout quiet;
      r = clips.videos().make_videos_zip(clips.entries(), ours.string());
    }
    ours_s = seconds_since(t);
    if (r["ok"] != true) state.SkipWithError(r.dump().c_str());
    // zip updates an archive that already exists, so an old one is removed to make it do the full
    // work.
    fs::remove(theirs);
    t = Clock::now();
    // Changing into the folder stores names relative to it, and the output lies outside it, so the
    // archive cannot include itself.
    const auto z = platform::run({"sh", "-c", "cd '" + (clips.root() / "clips").string() + "' && zip -rq '" +
                                                  theirs.string() + "' ."},
                                 std::chrono::minutes(30));
    zip_s = seconds_since(t);
    if (z.exit_code != 0) state.SkipWithError(("zip: " + z.output).c_str());
    state.SetIterationTime(ours_s);
  }
  state.counters["ours_s"] = ours_s;
  state.counters["infozip_s"] = zip_s;
  // Above 1 means the exporter was faster: 40 s against 10 s gives 4.
  state.counters["speedup"] = zip_s / ours_s;
  // The clips hold 1000 MB in decimal units, so 10 s would give 100 MB/s of input.
  state.counters["ours_MBps"] = static_cast<double>(CLIP_BYTES * CLIPS) / 1e6 / ours_s;
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.counters["readable"] = readable(ours);
}
// UseManualTime makes the value from SetIterationTime the reported time, which keeps the zip
// command's run out of it.
BENCHMARK(BM_ClipsZipBesideInfoZip)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
