// The orphan clean-up (live tasks kept, the engine's queue only read) and the audit of
// confirmed generation stages.
#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

// Runs the orphan clean-up and the confirmed-stage audit on a stored project and checks what they
// leave behind. A test builds the pipeline, writes stage statuses, adds assets in chosen states,
// calls pl->road and then reads the library, the store and the log. The clean-up turns on whether
// a live task stands behind an asset; the audit turns on whether a confirmed stage still holds an
// unfinished asset. make_pipeline(false) leaves queued tasks queued, so no asset moves while the
// test looks at it.
class PipelineAudit : public PipelineFixture {
 protected:
  PipelineAudit() {
    payload = [](const std::string& pid, const Json& asset) {
      return Json{{"_pid", pid}, {"_asset_id", asset["asset_id"]}};
    };
  }
  // Replaces the whole stage_status object, so a stage left out of s has no entry afterwards.
  void statuses(const std::string& pid, const Json& s, const Json& current = "character_gen") {
    store.update_meta(pid, [&](Json& m) {
      m["project_id"] = pid;
      m["stage_status"] = s;
      m["current_stage"] = current;
    });
  }
};

TEST_F(PipelineAudit, CleanUpKeepsLiveTasksAndResetsOrphans) {
  make_pipeline(false);  // queued tasks stay queued: alive
  const Json live = add(KIND_SCENE_IMAGE, "S1");
  // This asset gets a real task in the orchestrator. The two orphans below have the same kind of
  // state written in their records but no task to match.
  const std::string tid = pl->queue.queue_single(kPid, live["asset_id"]).value();
  const Json orphan_q = add(KIND_CHARACTER_IMAGE, "阿明", STATE_QUEUED);
  const Json orphan_g = add(KIND_STORYBOARD_VIDEO, "S1-1", STATE_GENERATING);
  // No task carries the id "gone", and the error is set so that the later checks can see both
  // fields turned back to null.
  library.set_asset_state(kPid, orphan_g["asset_id"], STATE_GENERATING, Json{{"task_id", "gone"}, {"error", "x"}});
  std::vector<Json> settled;
  // The four states that the clean-up must pass over. The stored records are kept whole and
  // compared whole, so a change to any field would show, not just one to the state.
  for (const char* st : {STATE_PROMPT_READY, STATE_GENERATED, STATE_CONFIRMED, STATE_FAILED})
    settled.push_back(stored(add(KIND_SCENE_IMAGE, std::string("K") + st, st)));
  statuses(kPid, Json{{"script", "generating"},
                      {"character_gen", "self_checking"},
                      {"scene_gen", "generating"},
                      {"video_gen", "generating"}});

  // Two are counted: the queued and the generating orphan. The live scene image and the four
  // settled ones are not.
  EXPECT_EQ(pl->road.cleanup_orphan_assets(), 2);
  EXPECT_EQ(state_of(live), STATE_QUEUED);
  EXPECT_TRUE(pl->tasks.find(tid));
  EXPECT_EQ(orch->get_task(tid)->status(), "queued");
  for (const Json& o : {orphan_q, orphan_g}) {
    const Json rec = stored(o);
    EXPECT_EQ(rec["state"], STATE_PROMPT_READY);
    EXPECT_TRUE(rec["task_id"].is_null());
    EXPECT_TRUE(rec["error"].is_null());
  }
  for (const Json& s : settled) EXPECT_EQ(stored(s), s);
  EXPECT_EQ(store.stage_status(kPid, "script"), "generating");        // text stages never touched
  EXPECT_EQ(store.stage_status(kPid, "scene_gen"), "generating");     // its task lives
  EXPECT_EQ(store.stage_status(kPid, "character_gen"), "pending");
  EXPECT_EQ(store.stage_status(kPid, "video_gen"), "pending");
  EXPECT_TRUE(logs.has("[cleanup_orphan] P1 重置阶段 character_gen self_checking→pending"));
  EXPECT_TRUE(logs.has("[cleanup_orphan] 清理 2 个孤儿资产 (queued/generating → prompt_ready)"));
  // The engine's queue was only read.
  EXPECT_EQ(engine->requests_to("/queue").size(), 1u);
  // Freeing an orphan must not stop whatever the engine is working on.
  EXPECT_TRUE(engine->requests_to("/interrupt").empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

// An engine that does not answer must not block the clean-up. The queue check fails with one log
// line, and the asset, with no task in this run, is freed as an orphan.
TEST_F(PipelineAudit, CleanUpWithTheEngineUnreachable) {
  make_pipeline(false);
  const Json a = add(KIND_SCENE_IMAGE, "S1", STATE_GENERATING);
  statuses(kPid, Json{{"scene_gen", "generating"}});
  engine->go_offline();
  EXPECT_EQ(pl->road.cleanup_orphan_assets(), 1);
  engine->go_online();
  EXPECT_EQ(logs.with("[cleanup_orphan] ComfyUI队列检查失败: ").size(), 1u);
  EXPECT_EQ(state_of(a), STATE_PROMPT_READY);
  EXPECT_EQ(store.stage_status(kPid, "scene_gen"), "pending");
}

TEST_F(PipelineAudit, AuditFindsConfirmedStagesWithOpenAssets) {
  make_pipeline(false);
  statuses(kPid, Json{{"character_gen", "confirmed"}, {"scene_gen", "confirmed"}, {"video_gen", "confirmed"}}, "done");
  add(KIND_CHARACTER_IMAGE, "阿明", STATE_CONFIRMED);
  add(KIND_SCENE_IMAGE, "S1", STATE_GENERATED);
  // The serial in the owner keeps the two generated clips from sharing one shot. As clips of one
  // shot, the older would be passed over and the count would be 2 instead of 3.
  for (const char* st : {STATE_GENERATED, STATE_FAILED, STATE_GENERATED}) add(KIND_STORYBOARD_VIDEO, std::string("S2-") + st + std::to_string(serial), st);

  // With false the audit reports and changes nothing, so it has to come before the mending call,
  // which would alter the statuses it looks at.
  const auto dry = pl->road.audit_asset_consistency(kPid, false);
  ASSERT_EQ(dry.size(), 2u);
  EXPECT_FALSE(dry[0].fixed);
  EXPECT_EQ(store.get_meta(kPid)["current_stage"], "done");
  EXPECT_EQ(store.stage_status(kPid, "scene_gen"), "confirmed");

  const auto issues = pl->road.audit_asset_consistency();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].stage, "scene_gen");
  EXPECT_EQ(issues[0].issue, "scene_gen: 阶段=confirmed 但有 1 个资产未完成 ({'generated': 1})");
  EXPECT_EQ(issues[1].issue, "video_gen: 阶段=confirmed 但有 3 个资产未完成 ({'generated': 2, 'failed': 1})");
  EXPECT_TRUE(issues[1].fixed);
  // Two stages are reopened, and the project goes back from done to the earlier of them, so that
  // scene images are settled before the clips.
  EXPECT_EQ(store.get_meta(kPid)["current_stage"], "scene_gen");
  EXPECT_EQ(store.stage_status(kPid, "scene_gen"), "awaiting_confirm");
  EXPECT_EQ(store.stage_status(kPid, "video_gen"), "awaiting_confirm");
  EXPECT_EQ(store.stage_status(kPid, "character_gen"), "confirmed");
}

TEST_F(PipelineAudit, AuditPassesOverWhatIsNotConfirmedAndSupersededClips) {
  make_pipeline(false);
  statuses(kPid, Json{{"character_gen", "awaiting_confirm"}, {"scene_gen", "confirmed"}, {"video_gen", "confirmed"}},
           "video_gen");
  add(KIND_CHARACTER_IMAGE, "阿明", STATE_FAILED);
  // No scene image at all; the shot's older clip failed, its newest one is confirmed.
  Json old_clip = add(KIND_STORYBOARD_VIDEO, "S1-1", STATE_FAILED);
  Json new_clip = add(KIND_STORYBOARD_VIDEO, "S1-1", STATE_CONFIRMED);
  // The stamps are written straight into the index, because both clips are made within moments and
  // the newest one must not depend on the clock.
  library.index().update(kPid, [&](Json& index) {
    for (Json& r : index["pipeline_assets"]) {
      if (r["asset_id"] == old_clip["asset_id"]) r["updated_at"] = "2025-01-01 00:00:00";
      if (r["asset_id"] == new_clip["asset_id"]) r["updated_at"] = "2025-01-02 00:00:00";
    }
    return true;
  });
  // Three cases give no issue: a failed asset in a stage that is not confirmed, a confirmed stage
  // with no asset, and a failed clip with a newer confirmed one for its shot.
  EXPECT_TRUE(pl->road.audit_asset_consistency().empty());
  EXPECT_EQ(store.get_meta(kPid)["current_stage"], "video_gen");
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
