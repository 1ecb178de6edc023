// What the task reports make durable: a day of task reports killed at random moments leaves
// an index that parses and holds every prompt id and every landed result it acknowledged; a
// disk without room for a moment after a result lands sends no second prompt, and the landed
// mark reaches the disk once there is room.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "pipeline_fixture.h"
#include "production/assets/asset_index_store.h"

namespace orvane::production::testing_pipeline {
namespace {

class PipelineIndexDurability : public PipelineFixture {
 protected:
  // The automatic retry's pause lasts until a stop: nothing is made again by itself.
  void hold_automatic_retries() {
    clock.block_when = [](double s) { return s == RETRY_DELAY; };
  }
};

// A day of 2,000 scene images, each as the reports write it: its prompt id (waited for), its
// running mark (joining the next write), then its landed result. A child process runs the day
// and is killed at a random moment, twelve times over one folder: the index file parses whole
// and, read again, holds every prompt id and every landed result the child acknowledged.
TEST_F(PipelineIndexDurability, AKilledDayOfTaskReportsKeepsEveryAcknowledgedChange) {
  constexpr int kAssets = 2000;
  Json index = library.index().load(kPid);
  for (int i = 0; i < kAssets; ++i) {
    Json a = make_asset(KIND_SCENE_IMAGE, "S" + std::to_string(i + 1), "雨夜的老街", "scene_prompts");
    a["state"] = STATE_QUEUED;
    a["task_id"] = "task-" + std::to_string(i);
    index["pipeline_assets"].push_back(std::move(a));
  }
  const fs::path image = tmp.path / "out.png";
  testing_support::spit(image, "png");
  std::mt19937 rng(2024);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    library.index().save(kPid, index);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      make_pipeline(false);
      auto tell = [&](int32_t n, int32_t what) {
        const int32_t rec[2] = {n, what};
        if (::write(fds[1], rec, sizeof rec) != sizeof rec) ::_exit(1);
      };
      for (int i = 0; i < kAssets; ++i) {
        const std::string aid = index["pipeline_assets"][i]["asset_id"].get<std::string>();
        const std::string tid = "task-" + std::to_string(i);
        library.edit_pipeline_asset(kPid, aid, [&](Json& r) {
          r["extra"] = Json{{"prompt_id", "prompt-" + std::to_string(i)}, {"prompt_task", tid}};
          return true;
        });
        tell(i, 1);
        {
          AssetIndexStore::Unhurried unhurried;
          library.edit_pipeline_asset(kPid, aid, [&](Json& r) {
            r["state"] = STATE_GENERATING;
            return true;
          });
        }
        // The landing: the made state under the record's claim, then what follows it.
        const LandFn made = TaskReports::made_by_task(tid, "image", Json(7), "2026-01-01T00:00:00");
        library.edit_pipeline_asset(kPid, aid, [&](Json& r) { return made(r, image.string()); });
        pl->reports.finalize_generated_asset(kPid, aid, KIND_SCENE_IMAGE, "场景", image.string(), "image");
        tell(i, 2);
      }
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 1500)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::map<int32_t, int32_t> told;  // asset number -> 1 prompt id, 2 landed
    int32_t rec[2];
    while (::read(fds[0], rec, sizeof rec) == sizeof rec) told[rec[0]] = std::max(told[rec[0]], rec[1]);
    ::close(fds[0]);

    Json on_disk;
    ASSERT_NO_THROW(on_disk = parse_json(testing_support::slurp(library.index().index_path(kPid))));
    ASSERT_EQ(on_disk["pipeline_assets"].size(), static_cast<size_t>(kAssets));
    AssetIndexStore fresh(tmp.path / "projects");
    int lost = 0;
    for (const auto& [n, what] : told) {
      const std::optional<Json> r = fresh.find_record(kPid, index["pipeline_assets"][n]["asset_id"].get<std::string>());
      ASSERT_TRUE(r);
      const bool prompt_kept = jstr(jget(*r, "extra"), "prompt_id") == "prompt-" + std::to_string(n);
      const bool landed_kept = what < 2 || (jstr(*r, "state") == STATE_GENERATED && jstr(*r, "media_path") == image.string());
      if (!prompt_kept || !landed_kept) {
        if (++lost <= 3) ADD_FAILURE() << "asset " << n << " (acknowledged " << what << ") on disk: " << r->dump();
      }
    }
    EXPECT_EQ(lost, 0) << "of " << told.size() << " acknowledged";
  }
}

// The disk of the project's index has no room from while a scene image's prompt runs until a
// moment after the image lands: the asset reads generated all along, the page's note says the index cannot be
// written, the engine gets one prompt, and once there is room the landed mark is on disk.
TEST_F(PipelineIndexDurability, AFullDiskAfterALandingSendsNoSecondPromptAndTheMarkReachesTheDisk) {
  const fs::path project = store.project_dir(kPid);
  const fs::path kept = tmp.path / "project_copy";
  fs::copy(project, kept, fs::copy_options::recursive);
  if (::mount("tmpfs", project.c_str(), "tmpfs", 0, "size=512k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{project};
  fs::copy(kept, project, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  hold_automatic_retries();
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  const std::string aid = jstr(scene, "asset_id");
  // The prompt runs a while: the disk fills while it does, before its image lands.
  fake::NodeScript slow;
  slow.delay = std::chrono::milliseconds(800);
  engine->set_node_script("KSampler", slow);
  const fs::path filler = project / "filler";
  ASSERT_TRUE(pl->queue.queue_single(kPid, aid));
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATING; })) << stored(scene).dump();
  ASSERT_TRUE(engine->requests_to("/view").empty()) << "the image landed before the disk filled";
  // Written into the file, the journal holds no page the next change could still use.
  library.index().fold();
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED; })) << stored(scene).dump();
  const std::optional<std::string> note = library.index().recovery_note(kPid);
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("资产索引暂时无法写入磁盘"), std::string::npos) << *note;
  {
    AssetIndexStore fresh(tmp.path / "projects");
    EXPECT_NE(jstr(*fresh.find_record(kPid, aid), "state"), STATE_GENERATED) << "the disk had no room for it";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(state_of(scene), STATE_GENERATED);
  EXPECT_FALSE(pl->reports.is_asset_in_flight(kPid, aid));

  fs::remove(filler);
  ASSERT_TRUE(eventually([&] {
    AssetIndexStore fresh(tmp.path / "projects");
    const std::optional<Json> r = fresh.find_record(kPid, aid);
    return r && jstr(*r, "state") == STATE_GENERATED && !jstr(*r, "media_path").empty();
  }));
  EXPECT_FALSE(library.index().recovery_note(kPid));
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u) << "no second prompt";
  EXPECT_EQ(logs.with("assets_index.json写入失败").size(), 1u) << logs.text();
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
