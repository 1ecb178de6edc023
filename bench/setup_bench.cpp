// Bundle import and environment check: unpacking a 2 GiB zip of 20,000 files against `cp -r`
// of the same tree (the unpacker writes every file under a temporary name and renames it), and
// the environment check over a custom_nodes folder of 2,000 entries, with the table's names as
// they stand and with every name in other letter case (each folder listed once).
#include <benchmark/benchmark.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/process.h"
#include "setup/bundle_import.h"
#include "setup/environment_checker.h"

using namespace orvane;
namespace sfs = std::filesystem;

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

// 20,000 files of ~105 KiB (2 GiB) in 200 folders, and a stored zip of them.
struct Bundle {
  sfs::path dir = bench_dir("bundle");
  Cleanup cleanup{dir};
  sfs::path tree = dir / "tree";
  sfs::path archive = dir / "bundle.zip";

  Bundle() {
    constexpr int kFiles = 20000;
    constexpr size_t kSize = (2ull << 30) / kFiles;
    std::vector<char> data(kSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (int i = 0; i < kFiles; ++i) {
      for (size_t k = 0; k + 8 <= data.size(); k += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&data[k], &x, 8);
      }
      const std::string rel = "ComfyUI/models/d" + std::to_string(i % 200) + "/f" + std::to_string(i) + ".bin";
      sfs::create_directories((tree / rel).parent_path());
      std::ofstream(tree / rel, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      const zip_int64_t idx =
          zip_file_add(za, rel.c_str(), zip_source_file(za, (tree / rel).c_str(), 0, -1), ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    zip_close(za);
  }
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

void BM_UnpackZip(benchmark::State& state) {
  Bundle& b = bundle();
  const sfs::path target = b.dir / "unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    sfs::remove_all(target);
    state.ResumeTiming();
    setup::unpack_zip(b.archive, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2ull << 30));
}
BENCHMARK(BM_UnpackZip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTree(benchmark::State& state) {
  Bundle& b = bundle();
  const sfs::path target = b.dir / "copied";
  for (auto _ : state) {
    state.PauseTiming();
    sfs::remove_all(target);
    state.ResumeTiming();
    platform::run({"cp", "-r", b.tree.string(), target.string()}, std::chrono::minutes(10));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2ull << 30));
}
BENCHMARK(BM_CopyTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
