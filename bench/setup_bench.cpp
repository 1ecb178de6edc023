// Bundle import and environment check: unpacking a 2 GiB bundle of 20,000 files in each
// format (zip, 7z and RAR 5, all stored) against `bsdtar -x` of the same archive (the unpacker
// reads the directory once for its limits, then writes every file under a temporary name and
// renames it), and the environment check over a custom_nodes folder of 2,000 entries, with the
// table's names as they stand and with every name in other letter case (each folder listed
// once). One archive is on disk at a time, in a temporary folder removed afterwards.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/process.h"
#include "setup/archive_test_util.h"
#include "setup/bundle_import.h"
#include "setup/environment_checker.h"

using namespace orvane;
namespace sfs = std::filesystem;
using setup::ArchiveKind;

namespace {

sfs::path bench_dir(const std::string& name) {
  auto dir = sfs::temp_directory_path() / ("orvane_bench_" + name + "_" + random_hex(6));
  sfs::create_directories(dir);
  return dir;
}

struct Cleanup {
  sfs::path dir;
  ~Cleanup() {
    std::error_code ec;
    sfs::remove_all(dir, ec);
  }
};

// A stored archive of 20,000 files of ~105 KiB (2 GiB) in 200 folders, of one kind.
struct Bundle {
  ArchiveKind kind;
  sfs::path dir = bench_dir("bundle");
  Cleanup cleanup{dir};
  sfs::path archive;

  explicit Bundle(ArchiveKind k) : kind(k), archive(dir / (std::string("bundle.") + setup::testing::kind_name(k))) {
    if (kind == ArchiveKind::rar) {
      setup::testing::Rar5Writer w(archive);
      fill(w);
    } else {
      setup::testing::LibarchiveWriter w(archive, kind, kind == ArchiveKind::sevenzip ? "compression=store" : "zip:compression=store");
      fill(w);
    }
  }

 private:
  template <class Writer>
  void fill(Writer& w) {
    constexpr int kFiles = 20000;
    setup::testing::ZipEntry e;
    e.data.resize((2ull << 30) / kFiles);
    e.deflate = false;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < kFiles; ++i) {
      for (size_t k = 0; k + 8 <= e.data.size(); k += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&e.data[k], &x, 8);
      }
      e.name = "ComfyUI/models/d" + std::to_string(i % 200) + "/f" + std::to_string(i) + ".bin";
      w.add(e);
    }
    w.close();
  }
};

// The bundle of the kind; the one of another kind is removed first.
Bundle& bundle(ArchiveKind kind) {
  static std::unique_ptr<Bundle> b;
  if (!b || b->kind != kind) {
    b.reset();
    b = std::make_unique<Bundle>(kind);
  }
  return *b;
}

ArchiveKind kind_of(const benchmark::State& state) { return static_cast<ArchiveKind>(state.range(0)); }

void BM_Unpack(benchmark::State& state) {
  Bundle& b = bundle(kind_of(state));
  const sfs::path target = b.dir / "unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    sfs::remove_all(target);
    state.ResumeTiming();
    setup::unpack_archive(b.archive, target, b.kind);
  }
  sfs::remove_all(target);
  state.SetLabel(setup::testing::kind_name(b.kind));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2ull << 30));
}

void BM_Bsdtar(benchmark::State& state) {
  Bundle& b = bundle(kind_of(state));
  const sfs::path target = b.dir / "bsdtar";
  const std::string bsdtar = platform::which("bsdtar");
  if (bsdtar.empty()) {
    state.SkipWithError("bsdtar is not installed (Debian: libarchive-tools)");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    sfs::remove_all(target);
    sfs::create_directories(target);
    state.ResumeTiming();
    const auto r = platform::run({bsdtar, "-x", "-f", b.archive.string(), "-C", target.string()}, std::chrono::minutes(10));
    if (r.exit_code != 0) state.SkipWithError(("bsdtar failed: " + r.output).c_str());
  }
  sfs::remove_all(target);
  state.SetLabel(setup::testing::kind_name(b.kind));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2ull << 30));
}

// One format after the other, ours then bsdtar's, so that one archive is on disk at a time.
BENCHMARK(BM_Unpack)->Arg(static_cast<int>(ArchiveKind::zip))->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bsdtar)->Arg(static_cast<int>(ArchiveKind::zip))->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unpack)->Arg(static_cast<int>(ArchiveKind::sevenzip))->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bsdtar)->Arg(static_cast<int>(ArchiveKind::sevenzip))->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unpack)->Arg(static_cast<int>(ArchiveKind::rar))->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bsdtar)->Arg(static_cast<int>(ArchiveKind::rar))->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void touch(const sfs::path& p) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).flush();
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A complete tree whose custom_nodes holds 2,000 entries; arg 1: the packages' names upper-cased.
void BM_CheckEnvironment(benchmark::State& state) {
  const bool other_case = state.range(0) == 1;
  const sfs::path dir = bench_dir("environment");
  Cleanup cleanup{dir};
  const sfs::path root = dir / "ComfyUI";
  touch(root / "main.py");
  int packages = 0;
  for (const Json* table : {&setup::REQUIRED_CORE_NODES, &setup::REQUIRED_IMPORTANT_NODES, &setup::OPTIONAL_NODES}) {
    for (const Json& row : *table) {
      std::string name = row["name"].get<std::string>();
      touch(root / "custom_nodes" / (other_case ? upper(name) : name) / "__init__.py");
      ++packages;
    }
  }
  for (int i = packages; i < 2000; ++i) touch(root / "custom_nodes" / ("extra-node-" + std::to_string(i)) / "__init__.py");
  for (const Json& row : setup::REQUIRED_WORKFLOWS) touch(root / "user/default/workflows" / row["name"].get<std::string>());
  for (const Json* table : {&setup::REQUIRED_MODELS, &setup::OPTIONAL_MODELS})
    for (const Json& row : *table) touch(root / "models" / row["category"].get<std::string>() / row["filename"].get<std::string>());
  setup::EnvironmentChecker checker([] { return Json(); }, "");
  const std::string root_text = path_str(root);
  for (auto _ : state) benchmark::DoNotOptimize(checker.check_environment(root_text));
}
BENCHMARK(BM_CheckEnvironment)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
