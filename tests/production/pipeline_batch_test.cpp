// Batch generation's order and choice of assets, the snapshot and the asset sync; the
// orchestrator's worker is not started, so queued tasks stay in its table in queue order.
#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

// Checks which assets batch_generate queues and in what order, that the snapshot's text forms
// agree with the snapshot itself, and that sync_assets adds just the missing records. The payload
// puts the asset id into each task, and since no worker takes tasks away, the orchestrator's table
// keeps the queue order, which queued_owners() turns back into owner names. Stamps are forced into
// the index where the choice between clips hangs on them. Tests that loop over cases empty the
// index first, because records outlast the pipeline object.
class PipelineBatch : public PipelineFixture {
 protected:
  PipelineBatch() {
    payload = [](const std::string& pid, const Json& asset) {
      return Json{{"_pid", pid}, {"_asset_id", asset["asset_id"]}, {"seed", 1}};
    };
  }
  // The owner_ref of each queued task's asset, in queue order.
  std::vector<std::string> queued_owners() {
    std::vector<std::string> out;
    for (const TaskPtr& t : orch->snapshot_tasks())
      out.push_back(library.get_asset(kPid, t->payload()["_asset_id"].get<std::string>()).value()["owner_ref"]);
    return out;
  }
  // Adds a clip and then rewrites its stamps in the index. The returned copy was taken before that
  // and still has the old stamps, so use it for its id and not for its times.
  Json add_at(const std::string& owner, const std::string& state, const std::string& updated) {
    Json a = add(KIND_STORYBOARD_VIDEO, owner, state);
    library.index().update(kPid, [&](Json& index) {
      for (Json& r : index["pipeline_assets"])
        if (r["asset_id"] == a["asset_id"]) {
          r["updated_at"] = updated;
          r["created_at"] = "2025-01-01 08:00:00";  // a tie is one of both stamps, whenever the record was made
        }
      return true;
    });
    return a;
  }
};

TEST_F(PipelineBatch, ClipsGoInShotOrder) {
  struct Case {
    std::vector<std::string> index_order, queued;
    bool corrected;
  };
  // Shot numbers are compared as numbers, so S1-2 comes before S1-10, and a name without a number,
  // such as OP, goes last. The third part is ordered as text, which puts S3-4-10 before S3-4-9. A
  // list already in order is queued as it is, with no correction logged.
  const std::vector<Case> cases = {
      {{"S1-10", "S1-2", "S1-1"}, {"S1-1", "S1-2", "S1-10"}, true},
      {{"OP", "S2-1"}, {"S2-1", "OP"}, true},
      {{"S3-4-9", "S3-4-10"}, {"S3-4-10", "S3-4-9"}, true},
      {{"S1-1", "S1-2"}, {"S1-1", "S1-2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index_order.front());
    library.index().save(kPid, Json{{"assets", Json::array()}, {"pipeline_assets", Json::array()}});
    // A new orchestrator for each case, because queued tasks stay in the table and queued_owners()
    // would list those of earlier cases too.
    orch = std::make_unique<Orchestrator>(llm.fn(), task_engine.ports());
    make_pipeline(false);
    logs.clear();
    for (const auto& o : c.index_order) add(KIND_STORYBOARD_VIDEO, o);
    EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_STORYBOARD_VIDEO), static_cast<int64_t>(c.queued.size()));
    EXPECT_EQ(queued_owners(), c.queued);
    // Builds the two orders as the log writes them, for example "S1-10 -> S1-2 -> S1-1" before and
    // "S1-1 -> S1-2 -> S1-10" after.
    std::string before, after;
    for (const auto& o : c.index_order) before += (before.empty() ? "" : " -> ") + o;
    for (const auto& o : c.queued) after += (after.empty() ? "" : " -> ") + o;
    EXPECT_EQ(logs.has("[pipeline] ★排队顺序纠正: 分镜资产数组顺序与编号不一致，已按编号自然排序后入队"), c.corrected);
    EXPECT_EQ(logs.has("[pipeline]   排序前: " + before), c.corrected);
    EXPECT_EQ(logs.has("[pipeline]   排序后: " + after), c.corrected);
    EXPECT_EQ(logs.has("★排队顺序纠正: 已按镜头编号自然排序入队 (" + after + ")"), c.corrected);
    pl.reset();
  }
}

TEST_F(PipelineBatch, OnlyTheNewestClipOfAShotIsOffered) {
  make_pipeline(false);
  const Json older = add_at("S1-1", STATE_FAILED, "2025-01-02 10:00:00");
  const Json newer = add_at("S1-1", STATE_PROMPT_READY, "2025-01-03 09:00:00");
  const Json tie_a = add_at("S1-2", STATE_PROMPT_READY, "2025-01-03 09:00:00");
  const Json tie_b = add_at("S1-2", STATE_PROMPT_READY, "2025-01-03 09:00:00");
  // Four clips of two shots come down to 2. The choice is made before failed assets are reset, so
  // the older S1-1 clip keeps its failed state.
  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_STORYBOARD_VIDEO), 2);
  EXPECT_EQ(state_of(older), STATE_FAILED);  // superseded: not given another chance
  EXPECT_EQ(state_of(newer), STATE_QUEUED);
  // With equal stamps the clip that was added first is kept, and the other stays ready without
  // being queued.
  EXPECT_EQ(state_of(tie_a), STATE_QUEUED);
  EXPECT_EQ(state_of(tie_b), STATE_PROMPT_READY);
  EXPECT_TRUE(logs.has("★指纹并存守卫: 同shot_id多视频去重 4→2（只排队最新）"));
  // The entry line counts after the duplicates are dropped, so its total is 2 and the failed older
  // clip does not appear among the states.
  EXPECT_TRUE(logs.has("batch_generate 入口: kind=storyboard_video 总数=2 分桶={'prompt_ready': 2}"));
}

TEST_F(PipelineBatch, FailedCropIsResetAlertedAndSkipped) {
  make_pipeline(false);
  const Json sheet = add(KIND_CHARACTER_IMAGE, "阿明");
  // A view crop is cut from its parent sheet and has no generation of its own. Being failed, it is
  // reset to prompt_ready like other failed assets, but it must not be queued.
  const Json crop = add(KIND_CHARACTER_IMAGE, "阿明front", STATE_FAILED, nullptr,
                        Json{{"is_view_crop", true}, {"parent_asset_id", sheet["asset_id"]}});
  const Json done = add(KIND_CHARACTER_IMAGE, "小红", STATE_GENERATED);
  // Only the sheet is counted: the crop is skipped as a crop, and the generated image is skipped
  // for its state.
  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_CHARACTER_IMAGE), 1);
  EXPECT_EQ(state_of(crop), STATE_PROMPT_READY);
  EXPECT_EQ(state_of(sheet), STATE_QUEUED);
  EXPECT_EQ(state_of(done), STATE_GENERATED);
  const Json alerts = store.get_meta(kPid)["alerts"];
  // One alert, for the asset whose state the batch changed. Skipped and queued assets raise none.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["type"], "batch_reset");
  EXPECT_EQ(alerts[0]["asset_id"], crop["asset_id"]);
  EXPECT_EQ(alerts[0]["severity"], "info");
  EXPECT_TRUE(logs.has("[pipeline] batch_generate: 跳过 1 个视角子资产（只裁剪产生，不单独生成）"));
  EXPECT_TRUE(logs.has("skip: state=generated（非 prompt_ready）"));
  EXPECT_TRUE(logs.has("batch_generate 出口: kind=character_image queued=1 skipped_view_crops=1"));
}

TEST_F(PipelineBatch, WaitingClipIsLeftAlone) {
  make_pipeline(false);
  const Json first = add(KIND_STORYBOARD_VIDEO, "S1-1", STATE_GENERATING);
  // its task runs in this program run
  const TaskPtr running = orch->create_task("storyboard_video", Json::object());
  library.update_asset_fields(kPid, first["asset_id"], Json{{"task_id", running->task_id()}});
  // This clip continues from the first one, which it names as its reference. The first is still
  // generating, so queueing the second now would leave it without the footage it starts from.
  const Json second = add(KIND_STORYBOARD_VIDEO, "S1-2", STATE_PROMPT_READY, Json::array({first["asset_id"]}),
                          Json{{"continuation_mode", "continue_tail"}});
  const Json before = stored(second);
  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_STORYBOARD_VIDEO), 0);
  // The whole record is compared: waiting must not change the state, write an error or touch a
  // stamp.
  EXPECT_EQ(stored(second), before);
  EXPECT_TRUE(logs.has("skip: continuation_mode=continue_tail 依赖未就绪，等待自动触发: 依赖资产" +
                       first["asset_id"].get<std::string>() + "未就绪(state=generating)"));
}

TEST_F(PipelineBatch, EmptyKindAndIndexOrderOfImages) {
  make_pipeline(false);
  // An empty kind matches no asset. The call still writes its entry and exit lines and returns 0.
  EXPECT_EQ(pl->queue.batch_generate(kPid, ""), 0);
  EXPECT_TRUE(logs.has("batch_generate 入口: kind= 总数=0 分桶={}"));
  EXPECT_TRUE(logs.has("batch_generate 出口: kind= queued=0 skipped_view_crops=0"));
  for (const char* o : {"S10", "S2", "S1"}) add(KIND_SCENE_IMAGE, o);
  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), 3);
  // Sorting by shot number is for clips. Images go in the order of the index, so S10 stays ahead
  // of S2.
  EXPECT_EQ(queued_owners(), (std::vector<std::string>{"S10", "S2", "S1"}));
}

TEST_F(PipelineBatch, RefusedByTheBuilderIsNotCounted) {
  payload = [](const std::string&, const Json& asset) -> Json {
    if (asset["owner_ref"] == "S2") throw RuntimeError("镜头 S2 无可用首帧图，无法生视频。请先确认参考图。");
    return Json{{"_asset_id", asset["asset_id"]}};
  };
  make_pipeline(false);
  add(KIND_SCENE_IMAGE, "S1");
  const Json s2 = add(KIND_SCENE_IMAGE, "S2");
  // The builder throws for S2 alone. S1 is still queued and counted, and S2 is left at
  // prompt_ready so that it can be tried again.
  EXPECT_EQ(pl->queue.batch_generate(kPid, KIND_SCENE_IMAGE), 1);
  EXPECT_EQ(state_of(s2), STATE_PROMPT_READY);
  EXPECT_TRUE(logs.has("⚠️ batch 内排队失败（返回 None）"));
}

// The four text stages of a prompt overview, from the fixture file.
void save_overview_stages(ProjectStore& store) {
  // The same data is saved twice, once under each text stage and once together under
  // prompt_overview. characters and scenes are wrapped in an object under their own name, while
  // the other two are saved as they are.
  const Json o = read_json_file(fs::path(ORVANE_TEST_DATA) / "stages" / "overview.json");
  store.save_stage(kPid, "characters", Json{{"characters", o["characters"]}});
  store.save_stage(kPid, "scenes", Json{{"scenes", o["scenes"]}});
  store.save_stage(kPid, "storyboard", o["storyboard"]);
  store.save_stage(kPid, "video_prompts", o["video_prompts"]);
  store.save_stage(kPid, "prompt_overview", Json{{"characters", o["characters"]}, {"scenes", o["scenes"]},
                                                  {"storyboard", o["storyboard"]}, {"video_prompts", o["video_prompts"]}});
}

TEST_F(PipelineBatch, SnapshotOfAnEmptyProject) {
  make_pipeline(false);
  const Json snap = pl->queue.snapshot(kPid);
  ASSERT_EQ(snap.size(), 2u);
  // Each known kind must be present even with no assets, with an empty list and zero counts, so a
  // reader can look a kind up without testing for it.
  for (const auto& kind : ALL_KINDS) {
    const std::string k(kind);
    EXPECT_EQ(snap["assets_grouped"][k], Json::array()) << k;
    for (const char* c : {"total", "confirmed", "generated", "generating", "failed", "prompt_ready"})
      EXPECT_EQ(snap["stats"][k][c], 0) << k << " " << c;
  }
  add(KIND_SCENE_IMAGE, "S1", STATE_QUEUED);
  const Json after = pl->queue.snapshot(kPid);
  // The stats count a queued asset as generating, while its record in the group keeps the state
  // queued.
  EXPECT_EQ(after["stats"][KIND_SCENE_IMAGE]["generating"], 1);
  EXPECT_EQ(after["assets_grouped"][KIND_SCENE_IMAGE][0]["state"], STATE_QUEUED);
}

// The stream's and the route's texts, written from the index, are the snapshot written as the
// stream and the route write it.
TEST_F(PipelineBatch, SnapshotTextIsTheSnapshotWritten) {
  make_pipeline(false);
  const Json clip = Json::parse(R"({"asset_id": "a1", "kind": "storyboard_video", "owner_ref": "S2-1/v",
      "state": "queued", "created_at": "2026-01-02", "extra": {"shot_id": "S2-1", "w": 1.5, "n": null}})");
  struct Case {
    const char* name;
    Json records;
  };
  // Each case covers something that could make text written from the index differ from the dumped
  // snapshot: keys added or already stored, order, escapes and number forms. In the order case the
  // result is s0, which has no stamp, then s1 and s4 with equal stamps as stored, then s3.
  const std::vector<Case> cases = {
      {"empty", Json::array()},
      {"one clip", Json::array({clip})},
      {"stack_id and category already stored stay in place",
       Json::parse(R"([{"asset_id": "c1", "stack_id": "old", "kind": "character_image", "category": 3,
           "owner_ref": "林", "created_at": "b"}])")},
      {"order by created_at, equal stamps as stored, none first",
       Json::parse(R"([{"asset_id": "s3", "kind": "scene_image", "created_at": "2026-03"},
           {"asset_id": "s1", "kind": "scene_image", "created_at": "2026-01"},
           {"asset_id": "s4", "kind": "scene_image", "created_at": "2026-01"},
           {"asset_id": "s0", "kind": "scene_image"}])")},
      {"kinds not known, a number among them, come after",
       Json::parse(R"([{"asset_id": "x", "kind": "odd_kind", "prompt": "雨夜\n\"引号\" \u0001"},
           {"asset_id": "y", "kind": 7, "extra": [1, 2.0, true, {}, []]}])")},
  };
  for (const Case& c : cases) {
    library.index().save(kPid, Json{{"assets", Json::array()}, {"pipeline_assets", c.records}});
    // The two texts are compared as strings, so key order and spacing count as well as the values.
    EXPECT_EQ(pl->queue.snapshot_text(kPid), dump_stream(pl->queue.snapshot(kPid))) << c.name;
    EXPECT_EQ(pl->queue.snapshot_reply_text(kPid), dump_reply(pl->queue.snapshot(kPid))) << c.name;
  }
}

TEST_F(PipelineBatch, SyncAddsOnlyWhatIsMissingAndNamesIt) {
  make_pipeline(false);
  save_overview_stages(store);
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  // The stages are saved but prompt_overview is not confirmed, so nothing is derived, added or
  // told to listeners.
  EXPECT_EQ(pl->queue.sync_assets(kPid).derived, 0);  // not confirmed: nothing
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(library.list_pipeline_assets(kPid).size(), 0u);

  store.set_stage_status(kPid, "prompt_overview", "confirmed");
  const SyncResult first = pl->queue.sync_assets(kPid);
  EXPECT_GT(first.derived, 0);
  const Json held = library.list_pipeline_assets(kPid);
  // The library was empty before, so the names added must be as many as the records now held.
  EXPECT_EQ(first.added.size(), held.size());
  EXPECT_EQ(changes.load(), 1);

  // Again: the same records, nothing added, nothing told.
  const SyncResult again = pl->queue.sync_assets(kPid);
  // derived counts what the stages yield and not what was new, so it is the same as the first time
  // while added is empty.
  EXPECT_EQ(again.derived, first.derived);
  EXPECT_TRUE(again.added.empty());
  EXPECT_EQ(library.list_pipeline_assets(kPid).size(), held.size());
  EXPECT_EQ(changes.load(), 1);

  // One record deleted comes back, named alone.
  const Json& gone = held.back();
  library.delete_asset(kPid, jstr(gone, "asset_id"));
  const SyncResult back = pl->queue.sync_assets(kPid);
  // The restored record is reported by its owner_display and not by its asset id.
  EXPECT_EQ(back.added, std::vector<std::string>{jstr(gone, "owner_display")});
  EXPECT_EQ(library.list_pipeline_assets(kPid).size(), held.size());
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
