// A batch killed with SIGKILL while its tasks run on the stand-in, then a fresh pipeline (an
// empty orchestrator, as after a restart) runs the clean-up and the recovery: nothing stays
// queued or generating, the index parses, another project's files are untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testing_support::slurp(e.path());
  return out;
}

class PipelineCrash : public PipelineFixture {};

TEST_F(PipelineCrash, KilledMidBatchThenCleanedUpAndRecovered) {
  payload = nullptr;  // the builder's scene payloads
  fake::NodeScript slow;
  slow.delay = std::chrono::milliseconds(1500);
  engine->set_node_script("KSampler", slow);
  for (int i = 1; i <= 6; ++i) add(KIND_SCENE_IMAGE, "S" + std::to_string(i));
  store.update_meta(kPid, [](Json& m) {
    m["stage_status"] = Json{{"scene_gen", "generating"}};
    m["current_stage"] = "scene_gen";
  });

  // Another project with media of its own.
  store.save_meta("P2", Json{{"project_id", "P2"}, {"production_mode", "step"}});
  Json other = make_asset(KIND_SCENE_IMAGE, "X1", "p", "test", "X1");
  other["asset_id"] = "A_P2";
  other["state"] = STATE_CONFIRMED;
  library.register_pipeline_assets("P2", Json::array({other}));
  testing_support::spit(library.project_assets_dir("P2") / "pipeline" / "scene_image" / "A_P2.png", "png bytes");
  const auto p2_projects = files_under(store.project_dir("P2"));
  const auto p2_assets = files_under(library.project_assets_dir("P2"));

  const pid_t child = batch_in_child(KIND_SCENE_IMAGE);
  ASSERT_GT(child, 0);
  // Killed once the first image is done and the rest are queued or running.
  const bool mid = eventually([&] {
    int generated = 0, busy = 0;
    for (const Json& a : library.list_assets_by_kind(kPid, KIND_SCENE_IMAGE)) {
      generated += a["state"] == STATE_GENERATED ? 1 : 0;
      busy += a["state"] == STATE_QUEUED || a["state"] == STATE_GENERATING ? 1 : 0;
    }
    return generated >= 1 && busy >= 1;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(mid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The restart: a pipeline over an empty orchestrator.
  make_pipeline(false);
  pl->road.recover_auto_pipeline();
  // What is on disk, the index file with its journal, as the restart reads it.
  const Json index = library.index().load(kPid);
  ASSERT_TRUE(index["pipeline_assets"].is_array());
  // Downloads run beside the queue, so the next prompt may already be on the engine when the
  // child dies: only such an asset waits, for the alignment with the engine.
  bool awaiting = false;
  for (const Json& a : index["pipeline_assets"]) {
    if (a["state"] != STATE_QUEUED && a["state"] != STATE_GENERATING) continue;
    EXPECT_TRUE(truthy(jget(jget(a, "extra"), "prompt_id"))) << a.dump();
    awaiting = true;
  }
  if (!awaiting) {
    EXPECT_EQ(store.stage_status(kPid, "scene_gen"), "pending");
  }
  EXPECT_EQ(files_under(library.project_assets_dir("P2")), p2_assets);
  EXPECT_EQ(files_under(store.project_dir("P2")), p2_projects);
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
