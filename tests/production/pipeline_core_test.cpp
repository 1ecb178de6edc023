// The pipeline object's own rules: construction, change listeners, resolution, readiness,
// the continuation trigger, alerts and the character-reference gate.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

// Builds a pipeline over a temporary project and checks what its calls leave behind: queued tasks,
// asset states, alerts in the project meta and log lines. The trigger tests register assets with
// add, put a tail frame on disk where a finished clip needs one, call the queue directly and read
// the states back. The payload builder set in SetUp throws for the asset id held in raise_for,
// which lets a test fail the queueing at a chosen clip. Many expectations match exact log text, so
// rewording a message in the pipeline breaks tests here.
class PipelineCore : public PipelineFixture {
 protected:
  void SetUp() override {
    // The lambda captures this and reads raise_for when it is called, so a test may choose the
    // failing asset after the pipeline has been built.
    payload = [this](const std::string& pid, const Json& asset) -> Json {
      if (asset["asset_id"] == raise_for) throw TypeError("坏记录");
      return clip_payload(pid, asset);
    };
    make_pipeline(false);
  }
  // A clip's tail frame on disk.
  void tail(const Json& clip) {
    // The path is asked from the queue itself, so the file lands exactly where the readiness check
    // looks for it. The content is not a real image; these tests need only that the file exists.
    const fs::path p = pl->queue.tail_frame_path(kPid, clip["asset_id"]);
    fs::create_directories(p.parent_path());
    testing_support::spit(p, "png");
  }
  // Null until a test sets it. Null equals no string id, so by default the builder throws for
  // nothing.
  Json raise_for;
};

TEST_F(PipelineCore, ANewPipelineListensOnceAndHoldsNothing) {
  EXPECT_EQ(pl->tasks.size(), 0u);
  EXPECT_FALSE(pl->road.is_auto_running(kPid));
  EXPECT_EQ(pl->reports.wait_retry_threads_exit(kPid), std::make_pair(0, 0));
  // One report reaches it once: the listener line of a task without an asset.
  orch->enqueue_task(orch->create_task("llm_text", Json::object()));
  // The listener writes this line when a task carries neither project nor asset, so the count of
  // lines equals the count of registrations. Two would mean the constructor had subscribed twice.
  EXPECT_EQ(logs.with("无 mapping 且 payload 无 pid/asset_id").size(), 1u);
  // A destroyed pipeline no longer hears the orchestrator.
  pl.reset();
  // The log is not cleared in between, so a total still at one shows that the destructor
  // unsubscribed. A listener left behind would be called on a destroyed object.
  orch->enqueue_task(orch->create_task("llm_text", Json::object()));
  EXPECT_EQ(logs.with("无 mapping 且 payload 无 pid/asset_id").size(), 1u);
}

TEST_F(PipelineCore, ChangeListeners) {
  std::vector<std::string> calls;
  // The name is copied into the returned listener because the parameter ends with the outer call;
  // calls is shared by reference so that the order across listeners can be compared.
  auto rec = [&](const std::string& name) { return [&calls, name] { calls.push_back(name); }; };
  pl->changes.notify_change("A");  // nobody listens
  const ChangeHandle a1 = pl->changes.on_change("A", rec("a1"));
  pl->changes.on_change("B", rec("b1"));
  pl->changes.on_change("B", rec("b2"));
  const ChangeHandle a2 = pl->changes.on_change("A", rec("a2"));
  // After the fourth registration A has a1 and a2, and B has b1 and b2: two for this project, four
  // in total.
  EXPECT_TRUE(logs.has("[asset=-] on_change 注册: 本pid回调数=2 全部回调数=4"));
  pl->changes.notify_change("A");
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2"}));

  // The same listener twice: two entries, both called, removed one at a time.
  calls.clear();
  auto same = rec("twice");
  // A handle stands for one registration, not for the function, which is why the same function
  // gets two handles that are removed separately. The total runs from 4 up to 6, then to 5 and
  // back to 4.
  const ChangeHandle t1 = pl->changes.on_change("C", same);
  const ChangeHandle t2 = pl->changes.on_change("C", same);
  pl->changes.notify_change("C");
  EXPECT_EQ(calls.size(), 2u);
  pl->changes.off_change("C", t1);
  EXPECT_TRUE(logs.has("off_change 注销: 本pid回调数=1 全部回调数=5"));
  pl->changes.off_change("C", t2);
  EXPECT_TRUE(logs.has("off_change 注销: 本pid回调数=0 全部回调数=4"));
  // Wrong project or an unknown handle: nothing removed, the line still written.
  pl->changes.off_change("B", a1);
  pl->changes.off_change("A", 999);
  // Handle a1 belongs to A, so removing it under B does nothing, and 999 was not handed out. A and
  // B both hold two listeners at this point, so the two calls write identical text and the count
  // is 2.
  EXPECT_EQ(logs.with("off_change 注销: 本pid回调数=2 全部回调数=4").size(), 2u);

  // A failing listener neither stops the others nor is removed; one that removes itself
  // while notified does so without a deadlock.
  calls.clear();
  pl->changes.off_change("A", a2);
  pl->changes.on_change("A", [] { throw RuntimeError("x"); });
  ChangeHandle self = 0;
  // The handle is known only after on_change returns, so the lambda takes self by reference and
  // reads it when notified. A copy would still hold 0 and remove nothing.
  self = pl->changes.on_change("A", [&] {
    calls.push_back("self");
    pl->changes.off_change("A", self);
  });
  pl->changes.notify_change("A");
  pl->changes.notify_change("A");
  // The first notice reaches a1, then the throwing listener, then self, which shows that the throw
  // did not end the round. By the second notice self is gone and only a1 records a call.
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "self", "a1"}));
}

TEST_F(PipelineCore, TailFramePathAndResolution) {
  EXPECT_EQ(pl->queue.tail_frame_path(kPid, "A1"), tmp.path / "assets" / kPid / "pipeline" / "tail_frames" / "A1_tail.png");
  // An empty project id falls back to the folder named global instead of leaving a gap in the
  // path.
  EXPECT_EQ(pl->queue.tail_frame_path("", "A1"), tmp.path / "assets" / "global" / "pipeline" / "tail_frames" / "A1_tail.png");
  EXPECT_EQ(pl->queue.get_project_resolution(kPid), std::make_pair(736, 416));
  // Both sides come out as multiples of 32. For example 848 is 26.5 steps and gives 26 * 32 = 832,
  // and 720 is 22.5 steps and gives 704, while 480 and 1280 already fit. A number given as text,
  // "768", is accepted too.
  struct Case {
    Json w, h;
    std::pair<int, int> want;
  } cases[] = {{848, 480, {832, 480}}, {1280, 720, {1280, 704}}, {480, 848, {480, 832}}, {"768", 512, {768, 512}}};
  for (const Case& c : cases) {
    params->set_params(kPid, "video_gen", nullptr, nullptr, Json{{"width", c.w}, {"height", c.h}});
    EXPECT_EQ(pl->queue.get_project_resolution(kPid), c.want) << c.w;
  }
  params->set_params(kPid, "video_gen", nullptr, nullptr, Json{{"width", "wide"}});
  // One unreadable side drops the whole pair to the default 736 x 416, and the call logs the
  // failure instead of throwing.
  EXPECT_EQ(pl->queue.get_project_resolution(kPid), std::make_pair(736, 416));
  EXPECT_TRUE(logs.has("[tail_frame] 获取项目分辨率失败，使用默认值: "));
}

TEST_F(PipelineCore, SharedRules) {
  // The error is sorted by its text alone. A missing tail frame or first frame means wait, while
  // missing character art is a real block, so changing these messages changes how the error is
  // treated.
  EXPECT_TRUE(is_wait_error("续接镜头 S1 的前序视频尾帧尚未生成，请等待"));
  EXPECT_TRUE(is_wait_error("镜头 S1 无可用首帧图"));
  EXPECT_FALSE(is_wait_error("角色立绘未派生: 甲。视频生成已阻断，请先处理角色资产。"));
  Json meta{{"stage_status", Json::object()}};
  for (const auto& s : STAGE_ORDER) meta["stage_status"][s] = "confirmed";
  EXPECT_TRUE(all_stages_confirmed(meta));
  // The key is removed rather than set to another status: a stage with no entry counts as not
  // confirmed.
  meta["stage_status"].erase("final_delivery");
  EXPECT_FALSE(all_stages_confirmed(meta));
}

TEST_F(PipelineCore, Readiness) {
  // This clip is generated but has no tail frame yet. The last case therefore fails on the missing
  // file, and the check after the loop passes once tail has written it.
  const Json done_clip = add(KIND_STORYBOARD_VIDEO, "S1-1", STATE_GENERATED);
  const Json image = add(KIND_CHARACTER_IMAGE, "甲", STATE_CONFIRMED);
  const Json failed = add(KIND_SCENE_IMAGE, "S", STATE_FAILED);
  struct Case {
    Json deps;
    bool ready;
    std::string reason;
  } cases[] = {
      {nullptr, true, ""},
      {Json::array(), true, ""},
      {Json::array({image["asset_id"]}), true, ""},
      {Json::array({"Agone"}), false, "依赖资产Agone不存在"},
      {Json::array({image["asset_id"], failed["asset_id"]}), false,
       "依赖资产" + failed["asset_id"].get<std::string>() + "未就绪(state=failed)"},
      {Json::array({done_clip["asset_id"]}), false, "前序视频" + done_clip["asset_id"].get<std::string>() + "尾帧不存在"},
  };
  for (const Case& c : cases) {
    // Absent and empty dependencies both count as ready. With several, the reason names the one
    // that fails: the confirmed image passes and the failed scene behind it is reported with its
    // state.
    const auto got = pl->queue.check_asset_deps_ready(kPid, Json{{"depends_on", c.deps}});
    EXPECT_EQ(got, std::make_pair(c.ready, c.reason)) << c.deps;
  }
  tail(done_clip);
  EXPECT_TRUE(pl->queue.check_asset_deps_ready(kPid, Json{{"depends_on", {done_clip["asset_id"]}}}).first);
}

// What a clip waits for, as the stage run tells the user: the shot and the character or scene
// by name with the stage that makes it, never an internal id.
TEST_F(PipelineCore, AWaitingClipNamesWhatItLacksByName) {
  const Json sheet = add(KIND_CHARACTER_IMAGE, "林夏", STATE_PROMPT_READY);
  // Nothing is registered under these two ids. The clip's elements carry the names 周屿 and 灯塔 that
  // the message has to show in place of the ids.
  const std::string lost_sheet = asset_id_for(KIND_CHARACTER_IMAGE, "周屿");
  const std::string lost_scene = asset_id_for(KIND_SCENE_IMAGE, "灯塔");
  const Json elements{{"scene_id", "灯塔"}, {"character_names", {"林夏", "周屿"}}};
  struct Case {
    Json deps;
    std::string has;
  } cases[] = {
      {Json::array({lost_sheet}), "镜头S2-1：人物「周屿」没有形象图，请在「人物形象」阶段点击「开始生成」补齐后确认"},
      {Json::array({lost_scene}), "镜头S2-1：场景「灯塔」没有场景图，请在「场景图」阶段点击「开始生成」补齐后确认"},
      {Json::array({jstr(sheet, "asset_id")}), "镜头S2-1：人物「镜头林夏」的形象图尚未完成（待生成），请在「人物形象」阶段生成并确认"},
  };
  for (const Case& c : cases) {
    Json clip{{"kind", KIND_STORYBOARD_VIDEO}, {"owner_ref", "S2-1"}, {"depends_on", c.deps},
              {"extra", {{"elements", elements}}}};
    const std::string why = pl->queue.wait_reason(kPid, clip);
    EXPECT_NE(why.find(c.has), std::string::npos) << why;
    for (const auto& d : c.deps) EXPECT_EQ(why.find(d.get<std::string>()), std::string::npos) << why;
  }
}

TEST_F(PipelineCore, TriggerQueuesReadyClipsInShotOrder) {
  const stages::StageRunClaim run = stage_state.claim_stage_run(kPid, "video_gen");  // the user's video_gen run
  const Json done = add(KIND_STORYBOARD_VIDEO, "S1-1", STATE_GENERATED);
  tail(done);
  const Json other = add(KIND_SCENE_IMAGE, "S", STATE_PROMPT_READY);
  const Json deps = Json::array({done["asset_id"]});
  // Added before S1-2 on purpose, so insertion order differs from shot order. Sorting the shots as
  // text would also put S1-10 ahead of S1-2; the expected order compares the numbers.
  const Json late = add(KIND_STORYBOARD_VIDEO, "S1-10", STATE_PROMPT_READY, deps);
  const Json early = add(KIND_STORYBOARD_VIDEO, "S1-2", STATE_PROMPT_READY, deps);
  const Json blocked =
      add(KIND_STORYBOARD_VIDEO, "S1-3", STATE_PROMPT_READY, Json::array({done["asset_id"], other["asset_id"]}));
  add(KIND_STORYBOARD_VIDEO, "S1-4");  // no dependency: never queued by the trigger
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });

  pl->queue.trigger_waiting_continuations(kPid, done["asset_id"]);
  const auto tasks = orch->snapshot_tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]->payload()["_asset_id"], early["asset_id"]);
  EXPECT_EQ(tasks[1]->payload()["_asset_id"], late["asset_id"]);
  EXPECT_EQ(state_of(blocked), STATE_PROMPT_READY);
  EXPECT_TRUE(logs.has("依赖未就绪: 依赖资产" + other["asset_id"].get<std::string>() + "未就绪(state=prompt_ready)"));
  EXPECT_TRUE(logs.has("依赖检查: 镜头S1-3 cont=anchor deps=['" + done["asset_id"].get<std::string>() + "', '" +
                       other["asset_id"].get<std::string>() + "'] is_timeline=False"));
  // Five counts the clips S1-1, S1-2, S1-3, S1-4 and S1-10. The scene image is left out.
  EXPECT_TRUE(logs.has("检查等待队列: 共5个视频资产，completed=" + done["asset_id"].get<std::string>()));
  EXPECT_TRUE(logs.has("V6.3自动排队: 共排队2个视频镜头"));
  // Two notices of the queueing, one of the trigger.
  EXPECT_EQ(changes.load(), 3);

  // Nothing waits for this one: no queueing, no notice.
  changes = 0;
  // S1-3 does list this image, but the image is still at prompt_ready, so the shot stays blocked.
  pl->queue.trigger_waiting_continuations(kPid, other["asset_id"]);
  EXPECT_EQ(changes.load(), 0);
}

// Every branch of one pass over one listing: its log lines, in order, and the queued clips.
TEST_F(PipelineCore, TriggerPassWritesEveryCheckInShotOrder) {
  const Json done = add(KIND_STORYBOARD_VIDEO, "S1-1", STATE_GENERATED);
  tail(done);
  const std::string d = done["asset_id"];
  const std::string image = add(KIND_CHARACTER_IMAGE, "甲", STATE_CONFIRMED)["asset_id"];
  const std::string failed = add(KIND_SCENE_IMAGE, "S", STATE_FAILED)["asset_id"];
  const std::string no_tail = add(KIND_STORYBOARD_VIDEO, "S0-9", STATE_GENERATED)["asset_id"];
  const Json timeline{{"continuation_mode", "continue_tail"}, {"is_timeline_segment", true}};
  struct Case {
    std::string shot, state;
    Json deps, extra;
    std::string reason;  // "" ready, "-" not looked at
  } cases[] = {
      {"S1-8", STATE_PROMPT_READY, {d}, timeline, ""},
      {"S1-5", STATE_PROMPT_READY, {d, no_tail}, nullptr, "前序视频" + no_tail + "尾帧不存在"},
      {"S1-2", STATE_PROMPT_READY, {d, image}, nullptr, ""},
      {"S1-4", STATE_PROMPT_READY, {d, "Agone"}, nullptr, "依赖资产Agone不存在"},
      {"S1-3", STATE_PROMPT_READY, {image, d, failed}, nullptr, "依赖资产" + failed + "未就绪(state=failed)"},
      {"S1-7", STATE_QUEUED, {d}, nullptr, "-"},
      {"S2-1", STATE_PROMPT_READY, {image}, nullptr, "-"},
      {"S1-6", STATE_PROMPT_READY, {d}, nullptr, "-"},  // an older clip of the shot below
      {"S1-6", STATE_PROMPT_READY, {d, image}, nullptr, ""},
  };
  std::vector<std::pair<std::string, const Case*>> made;
  // Entry i of made belongs to cases[i], and the code below relies on it: made[0] is the timeline
  // clip S1-8 and made[7] the older S1-6. Reordering the table means changing those indexes.
  for (const Case& c : cases) made.emplace_back(add(KIND_STORYBOARD_VIDEO, c.shot, c.state, c.deps, c.extra)["asset_id"], &c);
  library.index().update(kPid, [&](Json& index) {
    for (Json& a : index["pipeline_assets"]) {
      // Two clips share shot S1-6. Backdating the first makes the second clearly the newest,
      // without relying on how close together they were added.
      if (a["asset_id"] == made[7].first) a["updated_at"] = "2000-01-01 00:00:00";
      // With no display name stored, the log falls back to the asset id, which is why the expected
      // text below uses the id for this clip.
      if (a["asset_id"] == made[0].first) a.erase("owner_display");
    }
    return true;
  });
  // The shot order of the newest clip per shot.
  std::vector<std::pair<std::string, const Case*>> order;
  for (const char* shot : {"S0-9", "S1-1", "S1-2", "S1-3", "S1-4", "S1-5", "S1-6", "S1-7", "S1-8", "S2-1"})
    for (auto& m : made)
      if (m.second->shot == shot && m.first != made[7].first) order.push_back(m);
  // The table gives nine clips, less the older S1-6, so order holds eight. S0-9 and S1-1 were
  // added outside the table, hence the 2, and the line reports ten clips.
  std::vector<std::string> want = {"[asset=" + d + "] 检查等待队列: 共" + std::to_string(order.size() + 2) +
                                   "个视频资产，completed=" + d};
  std::vector<std::string> queued;
  for (const auto& [id, c] : order) {
    // Two clips get no check line: S1-7 is already queued, and S2-1 does not depend on the
    // finished clip.
    if (c->reason == "-") continue;
    const std::string display = c->extra.is_null() ? "镜头" + c->shot : id;
    const std::string mode = c->extra.is_null() ? "anchor" : "continue_tail";
    const std::string flag = c->extra.is_null() ? "False" : "True";
    want.push_back("[asset=" + id + "] 依赖检查: " + display + " cont=" + mode + " deps=" + py::repr(c->deps) +
                   " is_timeline=" + flag);
    if (!c->reason.empty()) {
      // A clip that is not ready ends here with its reason, and the pass goes on to the next shot.
      want.push_back("[asset=" + id + "] 依赖未就绪: " + c->reason);
      continue;
    }
    want.push_back("[pipeline] V6.3自动触发: " + display + " cont=" + mode + " 所有依赖已满足，自动排队 (timeline=" +
                   flag + ")");
    want.push_back("[asset=" + id + "] ✅ 所有依赖满足，触发排队");
    queued.push_back(id);
  }
  // Three clips are queued in this pass: S1-2, S1-6 and S1-8.
  want.push_back("[asset=-] V6.3自动排队: 共排队" + std::to_string(queued.size()) + "个视频镜头");

  const stages::StageRunClaim run = stage_state.claim_stage_run(kPid, "video_gen");  // the user's video_gen run
  logs.clear();
  pl->queue.trigger_waiting_continuations(kPid, d);
  std::vector<std::string> got;
  for (const std::string& line : logs.lines()) {
    for (const char* mark : {"检查等待队列", "依赖检查", "依赖未就绪", "V6.3自动触发", "触发排队", "V6.3自动排队"}) {
      if (line.find(mark) == std::string::npos) continue;
      // Anything before the asset tag is cut off. The automatic trigger line has no such tag and
      // is compared whole.
      const size_t at = line.find("[asset=");
      got.push_back(at == std::string::npos ? line : line.substr(at));
      // Stops at the first matching mark, so a line that contains several of them is collected
      // once.
      break;
    }
  }
  EXPECT_EQ(got, want);
  std::vector<std::string> tasks;
  for (const auto& t : orch->snapshot_tasks()) tasks.push_back(t->payload()["_asset_id"]);
  EXPECT_EQ(tasks, queued);
  // The older S1-6 clip depends only on the finished clip and would be ready, yet it is left alone
  // because a newer clip of its shot exists.
  EXPECT_EQ(state_of(Json{{"asset_id", made[7].first}}), STATE_PROMPT_READY);
}

TEST_F(PipelineCore, TriggerStopsAtAnErrorOfTheQueueing) {
  const stages::StageRunClaim run = stage_state.claim_stage_run(kPid, "video_gen");  // the user's video_gen run
  const Json done = add(KIND_STORYBOARD_VIDEO, "S2-1", STATE_GENERATED);
  tail(done);
  const Json deps = Json::array({done["asset_id"]});
  const Json c1 = add(KIND_STORYBOARD_VIDEO, "S2-2", STATE_PROMPT_READY, deps);
  const Json c2 = add(KIND_STORYBOARD_VIDEO, "S2-3", STATE_PROMPT_READY, deps);
  const Json c3 = add(KIND_STORYBOARD_VIDEO, "S2-4", STATE_PROMPT_READY, deps);
  // S2-3 sits in the middle of three ready clips: the one before it shows what is kept and the one
  // after it shows that the pass ends at the error.
  raise_for = c2["asset_id"];
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  pl->queue.trigger_waiting_continuations(kPid, done["asset_id"]);
  EXPECT_EQ(state_of(c1), STATE_QUEUED);
  EXPECT_EQ(state_of(c2), STATE_PROMPT_READY);
  EXPECT_EQ(state_of(c3), STATE_PROMPT_READY);
  // The trigger catches the error itself and logs it, so its caller sees a normal return.
  EXPECT_TRUE(logs.has("[pipeline] V6.3自动触发异常: 坏记录（不影响主流程）"));
  // The closing notice of the trigger is not sent after an error; a full pass with one queued clip
  // would give two.
  EXPECT_EQ(changes.load(), 1);  // the first clip's queueing only
}

// A finished image queues the clips waiting for it only where video_gen may run; a finished
// clip queues its continuation shots in every mode.
TEST_F(PipelineCore, TriggerQueuesClipsOnlyWhereTheirStageMayRun) {
  struct Case {
    const char* mode;
    bool video_gen_run;         // the run's claim held
    const char* video_gen_status;
    bool queued;
  };
  // In step mode an image queues its clip only while a video_gen run is claimed or the stage is
  // already generating. Auto mode needs neither, and a project without a mode behaves like step.
  const std::vector<Case> cases = {{"step", false, "pending", false},  {"step", false, "awaiting_confirm", false},
                                   {"step", true, "pending", true},    {"step", false, "generating", true},
                                   {"auto", false, "pending", true},   {nullptr, false, "pending", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "none") + " " + c.video_gen_status +
                 (c.video_gen_run ? " with a video_gen run" : ""));
    store.update_meta(kPid, [&](Json& meta) {
      if (c.mode) meta["production_mode"] = c.mode;
      else meta.erase("production_mode");
      meta["stage_status"]["video_gen"] = c.video_gen_status;
    });
    // A new shot number in each round keeps the clips of earlier rounds, some of them still
    // waiting, apart from the ones checked now.
    const std::string shot = "S7-" + std::to_string(++n);
    const Json image = add(KIND_SCENE_IMAGE, shot, STATE_GENERATED);
    const Json clip = add(KIND_STORYBOARD_VIDEO, shot, STATE_PROMPT_READY, Json::array({image["asset_id"]}));
    // the next shot continues from the first one's clip once it is generated
    const Json first = add(KIND_STORYBOARD_VIDEO, "S8-" + std::to_string(n), STATE_GENERATED);
    tail(first);
    const Json next =
        add(KIND_STORYBOARD_VIDEO, "S8-" + std::to_string(n) + "-B", STATE_PROMPT_READY, Json::array({first["asset_id"]}));
    // Declared outside the if so that the claim object lives through both triggers of the round;
    // inside it, the object would end before the first one.
    stages::StageRunClaim run;
    if (c.video_gen_run) run = stage_state.claim_stage_run(kPid, "video_gen");
    pl->queue.trigger_waiting_continuations(kPid, image["asset_id"]);
    EXPECT_EQ(state_of(clip), c.queued ? STATE_QUEUED : STATE_PROMPT_READY);
    pl->queue.trigger_waiting_continuations(kPid, first["asset_id"]);
    EXPECT_EQ(state_of(next), STATE_QUEUED) << "a finished clip chains its continuation";
  }
}

TEST_F(PipelineCore, AlertsReplaceAndKeepTheNewestHundred) {
  pl->queue.add_project_alert(kPid, "video_blocked", std::string("A1"), "first", "error");
  pl->queue.add_project_alert(kPid, "batch_reset", std::string("A1"), "other type", "info");
  pl->queue.add_project_alert(kPid, "video_blocked", std::string("A1"), "second", "error");
  pl->queue.add_project_alert(kPid, "continuation_reset", std::nullopt, "n1", "info");
  pl->queue.add_project_alert(kPid, "continuation_reset", std::nullopt, "n2");
  Json alerts = store.get_meta(kPid)["alerts"];
  // Five writes leave three alerts. One with the same type and asset replaces the earlier one and
  // moves to the end, so "second" follows "other type". Two alerts without an asset match each
  // other in the same way.
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0]["message"], "other type");
  EXPECT_EQ(alerts[1]["message"], "second");
  EXPECT_EQ(alerts[2]["message"], "n2");
  // The n2 call passes no severity, so this is the default.
  EXPECT_EQ(alerts[2]["severity"], "warning");
  EXPECT_EQ(alerts[2]["asset_id"], nullptr);
  std::vector<std::string> keys;
  for (auto it = alerts[1].begin(); it != alerts[1].end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "asset_id", "message", "severity", "timestamp"}));

  for (int i = 0; i < 120; ++i) pl->queue.add_project_alert(kPid, "batch_reset", "B" + std::to_string(i), "m");
  alerts = store.get_meta(kPid)["alerts"];
  ASSERT_EQ(alerts.size(), 100u);
  EXPECT_EQ(alerts.back()["asset_id"], "B119");
  // The three alerts from above plus 120 new ones make 123, so the oldest 23 go: those three and
  // B0 to B19.
  EXPECT_EQ(alerts.front()["asset_id"], "B20");

  // A value that is not a list: the alert is lost with a line, the meta kept as it was.
  store.update_meta(kPid, [](Json& m) { m["alerts"] = "broken"; });
  pl->queue.add_project_alert(kPid, "video_blocked", std::string("A2"), "x", "error");
  EXPECT_EQ(store.get_meta(kPid)["alerts"], "broken");
  EXPECT_TRUE(logs.has("[pipeline] 告警写入失败 pid=P1 type=video_blocked: "));
}

TEST_F(PipelineCore, ConcurrentAlertsAndMetaWritesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0)
          pl->queue.add_project_alert(kPid, "batch_reset", "T" + std::to_string(t) + "_" + std::to_string(i), "m");
        else
          store.update_meta(kPid, [&](Json& m) { m["k" + std::to_string(t) + "_" + std::to_string(i)] = i; });
      }
    });
  for (auto& th : threads) th.join();
  const Json meta = store.get_meta(kPid);
  // Four threads write ten alerts each. The ids differ, so none replaces another, and 40 stays
  // below the limit of a hundred; a smaller number would mean that concurrent updates of the same
  // meta overwrote each other.
  EXPECT_EQ(meta["alerts"].size(), 40u);
  for (int t = 1; t < 8; t += 2)
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(meta.contains("k" + std::to_string(t) + "_" + std::to_string(i)));
}

TEST_F(PipelineCore, CharacterReferenceReasons) {
  add(KIND_CHARACTER_IMAGE, "甲", STATE_CONFIRMED);
  // 乙 has two images and neither is confirmed. The expected reason gives the state failed, that of
  // the image added first.
  const Json side = add(KIND_CHARACTER_IMAGE, "乙", STATE_FAILED);
  add(KIND_CHARACTER_IMAGE, "乙", STATE_PROMPT_READY);
  add(KIND_CHARACTER_IMAGE, "丙", STATE_GENERATED);
  // 丙 has a generated image and a confirmed one, and passes even though the confirmed one was
  // added second.
  add(KIND_CHARACTER_IMAGE, "丙", STATE_CONFIRMED);
  struct Case {
    Json names;
    bool block;
    std::string reason;
  } cases[] = {
      {nullptr, false, ""},
      {Json::array(), false, ""},
      {Json::array({"甲", "丙"}), false, ""},
      {Json::array({"A", "B"}), true, "角色立绘未派生: A,B。视频生成已阻断，请先处理角色资产。"},
      {Json::array({"A", "乙", "A"}), true,
       "角色立绘未派生: A,A；角色立绘未确认: 乙(state=failed)。视频生成已阻断，请先处理角色资产。"},
  };
  // Names with no image are listed first and unconfirmed ones after them, whatever their order in
  // the input. Repeats are kept: A, 乙, A gives "A,A" and then 乙.
  for (const Case& c : cases)
    EXPECT_EQ(pl->queue.check_video_character_refs(kPid, c.names), std::make_pair(c.block, c.reason)) << c.names;
  (void)side;
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
