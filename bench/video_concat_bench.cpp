// The final-video export of 100 clips of 5 s by stream copy, beside one bare FFmpeg concat of
// the same clips and a plain copy of the same bytes. The probes are timed on their own too;
// the whole export less the bare FFmpeg run is the exporter's own share. Last, the join of
// clips of two sizes while the early stream copy hangs: the time from the probes' verdict to
// the start of the re-encoding.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/project_store.h"
#include "platform/process.h"
#include "production/assets/asset_library.h"
#include "production/exports/exports.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// The names use three digits, clip_000 to clip_099, and the probe case expects this many specs
// back.
constexpr int CLIPS = 100;
// A case's argument is an index into this table: 0 is 832x480, 1 is 1280x720. The text serves as
// folder name, as FFmpeg's size and as the case's label.
const char* const SIZES[] = {"832x480", "1280x720"};

// Adapts the platform's process result to the outcome type that the exporter's run hook returns.
production::ProcessOutcome run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto r = platform::run(argv, timeout, true);
  return {r.exit_code, r.timed_out, std::move(r.output)};
}

// One folder of 100 copies of a 5-second clip per size, made once.
struct ClipSet {
  fs::path dir;
  std::vector<std::string> clips;
  fs::path list;
};

// Holds the temporary folder, the exporter under test and the clip sets. The cases share one
// instance, so a set encoded for one case is reused by the next.
class Bench {
 public:
  Bench() {
    // mkdtemp replaces the six X's in place, hence the writable data(); the finished path is taken
    // over only after the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "video_concat_bench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    ffmpeg_ = platform::which("ffmpeg");
    store_ = std::make_unique<ProjectStore>(root_ / "projects");
    library_ = std::make_unique<production::AssetLibrary>(root_ / "projects", root_ / "assets");
    production::VideoExportSettings s;
    s.run = run_process;
    // The clips and the output paths handed out by out() lie below this one folder.
    s.media_roots = {root_};
    videos_ = std::make_unique<production::VideoConcatenator>(*library_, *store_, s);
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Returns the set for a size, making it on first use. References into a std::map stay valid when
  // others are added, so a caller may hold both sizes at once. A failed encode throws before the
  // set is stored, and a later call tries again.
  const ClipSet& clips(int size) {
    auto it = sets_.find(size);
    if (it != sets_.end()) return it->second;
    ClipSet set;
    set.dir = root_ / SIZES[size];
    fs::create_directories(set.dir);
    const fs::path first = set.dir / "clip_000.mp4";
    // Encodes a test pattern with a tone: 24 frames a second for 5 s, so 120 frames, as H.264 with
    // AAC sound. The call sits outside the timed loops.
    auto r = platform::run({ffmpeg_, "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                            std::string("testsrc=size=") + SIZES[size] + ":rate=24:duration=5", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=5", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                            "yuv420p", "-c:a", "aac", "-shortest", first.string()},
                           std::chrono::minutes(5));
    if (r.exit_code != 0) throw std::runtime_error("clip: " + r.output);
    std::ofstream list(set.dir / "list.txt");
    for (int i = 0; i < CLIPS; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "clip_%03d.mp4", i);
      const fs::path p = set.dir / name;
      // Number 0 is the encoded file itself; 1 to 99 are byte copies, so the 100 clips agree in
      // format without 100 encodes.
      if (i > 0) fs::copy_file(first, p, fs::copy_options::overwrite_existing);
      set.clips.push_back(p.string());
      // One line in the form FFmpeg's concat demuxer reads. The stream closes when the function
      // returns, so the list is complete before a case uses it.
      list << "file '" << p.string() << "'\n";
    }
    set.list = set.dir / "list.txt";
    return sets_.emplace(size, std::move(set)).first->second;
  }

  production::VideoConcatenator& videos() { return *videos_; }
  const std::string& ffmpeg() const { return ffmpeg_; }
  // Builds a path and creates nothing; callers that need the folder make it themselves.
  fs::path out(const std::string& name) const { return root_ / "out" / name; }

 private:
  fs::path root_;
  std::string ffmpeg_;
  std::unique_ptr<ProjectStore> store_;
  std::unique_ptr<production::AssetLibrary> library_;
  std::unique_ptr<production::VideoConcatenator> videos_;
  std::map<int, ClipSet> sets_;
};

// Built on first call and destroyed at program exit, when the destructor removes the folder.
Bench& bench() {
  static Bench b;
  return b;
}

void label(benchmark::State& state) { state.SetLabel(SIZES[state.range(0)]); }

void BM_Probes(benchmark::State& state) {
  const ClipSet& set = bench().clips(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The count is checked as well as the verdict, so that a probe run that covered fewer clips is
    // not taken for a full one.
    auto [ok, specs] = bench().videos().check_specs_consistent(set.clips);
    if (!ok || specs.size() != CLIPS) state.SkipWithError("clips not consistent");
  }
  label(state);
}

void BM_WholeExport(benchmark::State& state) {
  const ClipSet& set = bench().clips(static_cast<int>(state.range(0)));
  const std::string out = bench().out("export.mp4").string();
  for (auto _ : state) {
    Json r = bench().videos().concat_videos(set.clips, out);
    // A fallback to re-encoding would also yield a video but would measure something else, so the
    // method has to be stream_copy.
    if (r["method"] != "stream_copy" || r["ok"] != true) state.SkipWithError(r.dump().c_str());
  }
  label(state);
}

void BM_BareFfmpegConcat(benchmark::State& state) {
  const ClipSet& set = bench().clips(static_cast<int>(state.range(0)));
  // out("") ends in a slash, so its parent_path is the "out" folder itself.
  fs::create_directories(bench().out("").parent_path());
  const std::string out = bench().out("bare.mp4").string();
  for (auto _ : state) {
    // "-safe 0" is needed because the list holds absolute paths, which the concat demuxer refuses
    // by default. "-c copy" moves the packets over without decoding.
    auto r = platform::run({bench().ffmpeg(), "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i", set.list.string(),
                            "-c", "copy", "-avoid_negative_ts", "make_zero", "-reset_timestamps", "1", out},
                           std::chrono::minutes(5));
    if (r.exit_code != 0) state.SkipWithError("ffmpeg failed");
  }
  label(state);
}

void BM_PlainCopy(benchmark::State& state) {
  const ClipSet& set = bench().clips(static_cast<int>(state.range(0)));
  fs::create_directories(bench().out("").parent_path());
  const fs::path out = bench().out("copy.bin");
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    for (const std::string& c : set.clips) {
      std::ifstream in(c, std::ios::binary);
      // The last read of a file usually falls short and sets the fail state, yet gcount still
      // tells what arrived. A 2.5 MiB clip gives two full blocks, then half a block, then 0, which
      // ends the loop.
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        o.write(buf.data(), in.gcount());
    }
  }
  label(state);
}

void BM_MismatchedJoinReencodeStart(benchmark::State& state) {
  const ClipSet& small = bench().clips(0);
  const ClipSet& large = bench().clips(1);
  // Small, large, small: the sizes disagree, so a plain stream copy is not a valid result for this
  // join.
  const std::vector<std::string> mixed = {small.clips[0], large.clips[0], small.clips[1]};
  // An FFmpeg whose stream copy hangs; every other run is the real one.
  const fs::path fake = bench().out("fake") / "ffmpeg";
  fs::create_directories(fake.parent_path());
  // "$*" joins the arguments with spaces, so the pair "-c copy" can be matched as text. exec puts
  // sleep in the shell's own process, so stopping that process stops the sleep too. The stream
  // closes with the statement, as Linux will not execute a file still open for writing.
  std::ofstream(fake) << "#!/bin/sh\ncase \"$*\" in *\"-c copy\"*) exec sleep 300;; esac\nexec '" << bench().ffmpeg()
                      << "' \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  production::VideoExportSettings s;
  s.run = run_process;
  // Like run_process, with the caller's stop flag passed on so that a hanging run can be ended
  // before its timeout.
  s.run_stoppable = [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const std::atomic<bool>& stop) {
    auto r = platform::run(argv, timeout, true, {}, &stop);
    return production::ProcessOutcome{r.exit_code, r.timed_out, std::move(r.output)};
  };
  s.locator = [fake] { return fake.string(); };
  // The clips belong to the shared Bench, whose folder lies in the temporary directory, so that
  // directory is the root here.
  s.media_roots = {fs::temp_directory_path()};
  ProjectStore store(bench().out("p"));
  production::AssetLibrary library(bench().out("p"), bench().out("a"));
  production::VideoConcatenator videos(library, store, s);
  const std::string out = bench().out("mixed.mp4").string();
  double gap_ms = 0;
  for (auto _ : state) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point verdict, start;
    // The two moments are read off the exporter's progress lines. These texts must match its
    // messages: a line that is not found leaves its time point at the clock's epoch and the gap
    // means nothing.
    Json r = videos.concat_videos(mixed, out, [&](const std::string& line) {
      if (line.find("视频规格不一致") != std::string::npos) verdict = Clock::now();
      if (line.find("重编码模式，可能需要几分钟") != std::string::npos) start = Clock::now();
    });
    if (r["method"] != "reencode" || r["ok"] != true) state.SkipWithError(r.dump().c_str());
    // Overwritten on each pass, so the counter shows the last one. The case's own time also
    // includes the re-encoding, which is why the gap is reported apart.
    gap_ms = std::chrono::duration<double, std::milli>(start - verdict).count();
  }
  state.counters["verdict_to_reencode_ms"] = gap_ms;
}

// DenseRange(0, 1) runs both sizes. The work is done largely in child processes, so real time is
// what counts, and the iteration count is fixed because one pass is long.
BENCHMARK(BM_Probes)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WholeExport)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BareFfmpegConcat)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainCopy)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MismatchedJoinReencodeStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
