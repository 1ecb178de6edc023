// The asset index under concurrent changes and under a writer killed while it saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/fs.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// Puts the asset index under contention in two ways: sixteen threads of one process changing one
// project, and a child process killed at a random moment while it saves. The first test checks the
// final number of records and looks up what the threads stored. The second reads the index file
// after each kill and compares its version with the last one the child reported through a pipe.
// The library's folders lie in a temporary folder made for the test.
TEST(AssetLibraryConcurrency, SixteenThreadsLoseNoChange) {
  TempFolder tmp("asset_threads");
  AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
  constexpr int kThreads = 16, kRounds = 8;
  // One record per thread, registered before the threads start. Thread t later edits only own[t],
  // so its final state, step and extra depend on that thread's changes alone.
  Json own = Json::array();
  for (int t = 0; t < kThreads; ++t) own.push_back(make_asset(KIND_SCENE_IMAGE, "own" + std::to_string(t), "p", "scenes"));
  lib.register_pipeline_assets("P", own);
  const fs::path src = tmp.path / "upload.png";
  spit(src, "img");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = own[t]["asset_id"];
      for (int k = 0; k < kRounds; ++k) {
        const std::string tag = std::to_string(t) + "_" + std::to_string(k);
        lib.register_pipeline_assets("P", Json::array({make_asset(KIND_CHARACTER_IMAGE, "c" + tag, "p", "characters")}));
        lib.set_asset_state("P", mine, STATE_GENERATING, Json{{"step", k}});
        // Round k adds a key of its own, "k0" to "k7", so a single lost merge leaves extra with
        // fewer than 8 keys.
        lib.update_asset_fields("P", mine, Json{{"extra", {{"k" + std::to_string(k), true}}}});
        if (k % 2 == 0) lib.add_pipeline_file_asset("P", src, KIND_STORYBOARD_VIDEO, "u" + tag);
        if (k == 0) lib.add_text_asset("P", "script", "", "", "t" + tag);
      }
    });
  }
  for (auto& th : threads) th.join();

  const Json list = lib.list_pipeline_assets("P");
  // 16 own records + 16 x 8 = 128 character images + 64 uploads (k = 0, 2, 4, 6) + 16 texts = 224.
  EXPECT_EQ(list.size(), static_cast<size_t>(kThreads + kThreads * kRounds + kThreads * kRounds / 2 + kThreads));
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    for (int k = 0; k < kRounds; ++k) {
      const std::string tag = std::to_string(t) + "_" + std::to_string(k);
      EXPECT_TRUE(lib.get_asset("P", asset_id_for(KIND_CHARACTER_IMAGE, "c" + tag)));
      if (k % 2 == 0) {
        EXPECT_TRUE(lib.get_asset("P", asset_id_for(KIND_STORYBOARD_VIDEO, "u" + tag)));
      }
    }
    const auto mine = lib.get_asset("P", own[t]["asset_id"]);
    ASSERT_TRUE(mine);
    EXPECT_EQ((*mine)["state"], STATE_GENERATING);
    EXPECT_EQ((*mine)["step"], kRounds - 1);
    EXPECT_EQ((*mine)["extra"].size(), static_cast<size_t>(kRounds));
  }
}

TEST(AssetLibraryConcurrency, WriterKilledWhileSavingLeavesTheLastOrPreviousIndex) {
  TempFolder tmp("asset_kill");
  AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
  Json idx = lib.index().load("P");
  idx["version"] = 0;
  for (int i = 0; i < 300; ++i)
    idx["pipeline_assets"].push_back(make_asset(KIND_STORYBOARD_VIDEO, "E1_S" + std::to_string(i), "镜头推进，雨夜", "video_prompts"));
  lib.index().save("P", idx);
  const fs::path file = lib.index().index_path("P");

  std::mt19937 rng(12345);
  int64_t last = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      for (;;) {
        int64_t done = 0;
        lib.index().update("P", [&](Json& index) {
          done = index["version"].get<int64_t>() + 1;
          index["version"] = done;
          return true;
        });
        // The version is reported only after update has returned, so a number in the pipe stands
        // for a finished save.
        if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(1);
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Starts at the version of the round before, for a child killed before its first report. The
    // loop ends at end of file, which needs the parent's own write end closed as well as the child
    // dead.
    int64_t reported = last, v = 0;
    while (::read(fds[0], &v, sizeof v) == sizeof v) reported = v;
    ::close(fds[0]);

    const Json on_disk = parse_json(slurp(file));
    const int64_t stored = on_disk["version"].get<int64_t>();
    // The kill may fall between the save and its report; the file is then one version ahead. More
    // than one ahead, or behind, would mean a lost or torn save.
    EXPECT_TRUE(stored == reported || stored == reported + 1) << stored << " vs " << reported;
    EXPECT_EQ(on_disk["pipeline_assets"].size(), 300u);
    EXPECT_EQ(lib.index().load("P")["version"], stored);
    last = stored;
  }
  for (const auto& f : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(f.path().filename().string().find("corrupt"), std::string::npos) << f.path();
}

}  // namespace
}  // namespace orvane::production
