// A run of the join or the archive killed at random moments: the target is absent, the
// earlier file or complete, never partial; the next run removes what a killed run left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/exports/exports.h"
#include "test_util.h"
#include "video_clips.h"

namespace orvane::production {
namespace {

using testing_support::ClipOptions;
using testing_support::make_clip;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;
using Micros = std::chrono::microseconds;

constexpr int KILLS = 20;

class ExportCrashTest : public ::testing::Test {
 protected:
  ExportCrashTest() : tmpdir_env("TMPDIR", (tmp.path / "tmp").string()) {
    fs::create_directories(tmp.path / "tmp");
    settings.run = testing_support::run_process;
    settings.media_roots = {tmp.path / "clips"};
    seed = std::random_device{}();
    rng.seed(seed);
  }

  // Runs fn in a child process of its own process group; kills the group after kill_after
  // (or waits for the end). Returns how long the child ran.
  Micros in_child(const std::function<void()>& fn, std::optional<Micros> kill_after) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      try {
        fn();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    ::setpgid(pid, pid);
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(-pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (kill_after) {
      // FFmpeg children of the group are gone too before the target is looked at.
      ::kill(-pid, SIGKILL);
    }
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start);
  }

  // Kills runs at random moments over the length of a whole run; before every run the
  // target is either removed or holds an earlier text.
  void kill_at_random(const std::function<void()>& run, const fs::path& target, const std::function<bool()>& complete) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fs::create_directories(target.parent_path());
    const Micros whole = in_child(run, std::nullopt);
    ASSERT_TRUE(complete()) << "an uninterrupted run did not finish";
    std::uniform_int_distribution<long> when(0, whole.count() * 6 / 5);
    for (int i = 0; i < KILLS; ++i) {
      std::error_code ec;
      fs::remove(target, ec);
      const bool earlier = i % 2 == 1;
      if (earlier) spit(target, "EARLIER");
      in_child(run, Micros(when(rng)));
      if (!fs::exists(target)) {
        EXPECT_FALSE(earlier) << "the earlier file was lost at kill " << i;
      } else if (slurp(target) != "EARLIER") {
        EXPECT_TRUE(complete()) << "a partial target after kill " << i;
      }
    }
    run();  // in this process, to its end
    EXPECT_TRUE(complete());
    const std::string prefix = "." + target.filename().string() + ".part-";
    for (const auto& e : fs::directory_iterator(target.parent_path()))
      EXPECT_NE(e.path().filename().string().rfind(prefix, 0), 0u) << "left behind: " << e.path();
  }

  TempFolder tmp;
  testing_support::EnvVar tmpdir_env;
  ProjectStore store{tmp.path / "projects"};
  AssetLibrary library{tmp.path / "projects", tmp.path / "assets"};
  VideoExportSettings settings;
  unsigned seed = 0;
  std::mt19937 rng;
};

TEST_F(ExportCrashTest, JoinKilledAtRandomMoments) {
  std::vector<std::string> clips;
  for (const auto& size : {"256x144", "256x144", "192x144"}) {
    const fs::path p = tmp.path / "clips" / (std::to_string(clips.size()) + ".mp4");
    make_clip(p, ClipOptions().sized(size).with_audio());
    clips.push_back(p.string());
  }
  const fs::path target = tmp.path / "exports" / "final.mp4";
  VideoConcatenator videos(library, store, settings);
  kill_at_random([&] { videos.concat_videos(clips, target.string()); }, target, [&] {
    const auto clip_spec = videos.probe_video(target.string());
    return clip_spec && clip_spec->codec == "h264" && clip_spec->duration > 2.5;
  });
}

TEST_F(ExportCrashTest, ArchiveKilledAtRandomMoments) {
  std::vector<std::string> data;
  Json entries = Json::array();
  std::mt19937 bytes(7);
  for (int i = 0; i < 3; ++i) {
    std::string d(8 << 20, '\0');
    for (char& c : d) c = static_cast<char>(bytes());
    const fs::path p = tmp.path / "clips" / ("S1-" + std::to_string(i) + ".mp4");
    fs::create_directories(p.parent_path());
    spit(p, d);
    data.push_back(std::move(d));
    entries.push_back({{"media_path", p.string()}, {"zip_name", "镜头" + std::to_string(i) + ".mp4"}});
  }
  const fs::path target = tmp.path / "exports" / "clips.zip";
  VideoConcatenator videos(library, store, settings);
  kill_at_random([&] { videos.make_videos_zip(entries, target.string()); }, target, [&] {
    int err = 0;
    zip_t* za = zip_open(target.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) return false;
    bool ok = zip_get_num_entries(za, 0) == 3;
    for (zip_uint64_t i = 0; ok && i < 3; ++i) {
      zip_file_t* f = zip_fopen_index(za, i, 0);
      std::string got(data[i].size() + 1, '\0');
      ok = f && zip_fread(f, got.data(), got.size()) == static_cast<zip_int64_t>(data[i].size()) &&
           got.compare(0, data[i].size(), data[i]) == 0;
      if (f) zip_fclose(f);
    }
    zip_discard(za);
    return ok;
  });
}

}  // namespace
}  // namespace orvane::production
