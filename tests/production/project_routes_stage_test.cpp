// The stage view with its live merge, confirm and edit, and the stage log, health and log
// stream over real HTTP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "production/project_routes_fixture.h"
#include "web/error_reply.h"

namespace orvane::production::routes_test {
namespace {

using testing_support::has;

// Builds a draft's entry for an asset with the same eight keys the server uses in a summary. The
// state is passed separately, so a draft can hold an older state than the library does.
Json entry(const Json& asset, const std::string& state) {
  return Json{{"asset_id", asset["asset_id"]}, {"owner_display", asset["owner_display"]}, {"state", state},
              {"media_url", nullptr}, {"media_type", nullptr}, {"kind", asset["kind"]}, {"extra", Json::object()},
              {"error", nullptr}};
}

// The two counters start at 0 whatever the assets say. A right count in a reply therefore has to
// come from the server's recount, not from the stored draft.
Json summary(const std::string& kind, const Json& assets) {
  return Json{{"kind", kind}, {"total", assets.size()}, {"generated", 0}, {"failed", 0}, {"assets", assets}};
}

// The ids keep their order, so comparing them checks the order of the merged list as well as its
// content.
std::vector<std::string> ids_of(const Json& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a["asset_id"]);
  return out;
}

class StageViewTest : public ProjectRoutesTest {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. After a wrong status the body is still parsed and handed back.
  Json view(const std::string& pid, const std::string& stage) {
    auto r = web.get_t("/api/project/" + pid + "/stage/" + stage);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  }
};

TEST_F(StageViewTest, AnUnknownProjectAndAStoredTextDraft) {
  serve();
  // This project was never created. The view answers 200 with nulls and "pending" instead of
  // refusing, so a reader can't take a 200 as proof that the project exists.
  EXPECT_EQ(view("20240101_00000000", "outline"),
            (Json{{"confirmed", nullptr}, {"draft", nullptr}, {"review", nullptr}, {"stage", "outline"},
                  {"status", "pending"}, {"version", "none"}}));
  const std::string pid = project();
  const Json review = {{"pass", false}, {"issues", {"太短"}}, {"suggestions", Json::array()}};
  // The draft and the confirmed text are stored side by side with different titles. The view must
  // show each in its own place, neither hiding the other.
  runner->drafts.save_draft(pid, "outline", Json{{"title", "草稿"}, {"assets", {1, 2}}}, Json::array({"规则"}), review);
  store.save_stage(pid, "outline", Json{{"title", "定稿"}});
  const Json v = view(pid, "outline");
  EXPECT_EQ(v["confirmed"], (Json{{"title", "定稿"}}));
  EXPECT_EQ(v["draft"], (Json{{"assets", {1, 2}}, {"title", "草稿"}}));
  // The review record wraps two things: the review itself and, next to it, the issues found by the
  // rules.
  EXPECT_EQ(v["review"]["review"], sorted(review));
  EXPECT_EQ(v["review"]["rule_issues"], Json::array({"规则"}));
}

TEST_F(StageViewTest, TheDraftTakesTheLiveStatesAndTheAssetsAddedSince) {
  serve();
  const std::string pid = project({{"stage_status", {{"character_gen", "awaiting_confirm"}}}});
  // The four assets cover the cases of the merge: one whose state moved on since the draft, one
  // the library doesn't hold, one that is unchanged, and one added after the draft was saved.
  const Json a = add_asset(pid, KIND_CHARACTER_IMAGE, "李雷", STATE_CONFIRMED);
  const Json b = add_asset(pid, KIND_CHARACTER_IMAGE, "韩梅梅", STATE_GENERATED);
  const Json gone = {{"asset_id", "A0000000000"}, {"owner_display", "旧人"}, {"state", "failed"}};
  Json draft = summary(KIND_CHARACTER_IMAGE, Json::array({entry(a, "failed"), gone, entry(b, "generated")}));
  // A count that was right for the stored entries, where the first asset and the missing one are
  // both failed. It must be recounted once the live states are in.
  draft["failed"] = 2;
  draft["note"] = "kept";
  runner->drafts.save_draft(pid, "character_gen", draft, Json::array(), stages::passing_review());
  const Json c = add_asset(pid, KIND_CHARACTER_IMAGE, "老王", STATE_PROMPT_READY);

  const Json v = view(pid, "character_gen");
  const Json& d = v["draft"];
  // The draft's own order comes first, and the asset added since goes to the end.
  EXPECT_EQ(ids_of(d["assets"]), (std::vector<std::string>{a["asset_id"], "A0000000000", b["asset_id"], c["asset_id"]}));
  EXPECT_EQ(d["assets"][0]["state"], "confirmed");
  // With no live state to take, the entry stays just as it was stored, with its three keys.
  EXPECT_EQ(d["assets"][1], gone);
  EXPECT_EQ(d["assets"][3]["state"], "prompt_ready");
  EXPECT_EQ(d["total"], 4);
  // Confirmed counts as generated, so the first and third assets make 2. Only the entry missing
  // from the library is still failed, and prompt_ready adds to neither count: 2 + 1 out of a total
  // of 4.
  EXPECT_EQ(d["generated"], 2);
  EXPECT_EQ(d["failed"], 1);
  EXPECT_EQ(d["note"], "kept");
  EXPECT_EQ(d["kind"], KIND_CHARACTER_IMAGE);
  EXPECT_EQ(v["status"], "awaiting_confirm");
  // Nothing is written back.
  EXPECT_EQ(runner->drafts.load_draft(pid, "character_gen"), draft);
}

TEST_F(StageViewTest, SegmentsCountWithTheClipsOfVideoGen) {
  serve();
  const std::string pid = project();
  const Json clip = add_asset(pid, KIND_STORYBOARD_VIDEO, "S01", STATE_GENERATED);
  const Json seg = add_asset(pid, KIND_STORYBOARD_SEGMENT, "S01_1", STATE_FAILED);
  // The draft holds only the clip, still as queued. The segment is of another kind and must be
  // picked up from the library as an addition.
  runner->drafts.save_draft(pid, "video_gen", summary(KIND_STORYBOARD_VIDEO, Json::array({entry(clip, "queued")})),
                     Json::array(), stages::passing_review());
  const Json d = view(pid, "video_gen")["draft"];
  EXPECT_EQ(ids_of(d["assets"]), (std::vector<std::string>{clip["asset_id"], seg["asset_id"]}));
  // The summary keeps the kind of the clips even with a segment in its list. The clip's live state
  // makes generated 1, and the segment makes failed 1.
  EXPECT_EQ(d["kind"], KIND_STORYBOARD_VIDEO);
  EXPECT_EQ(d["generated"], 1);
  EXPECT_EQ(d["failed"], 1);
}

TEST_F(StageViewTest, WithoutADraftTheLibraryMakesTheSummary) {
  serve();
  struct Case {
    std::vector<std::string> states;
    // The status stored in the project. The one the view reports, in the last field, can differ
    // from it.
    std::string stored;
    // Whether the view is expected to put a summary in the draft's place.
    bool summary;
    std::string status;
  };
  // Assets that are merely waiting give no summary while the stage is pending, but queued ones do
  // once it is generating. An empty library gives none, whatever the status. With one confirmed
  // and one failed asset nothing is left to make, so the stored "pending" is reported as
  // "awaiting_confirm"; a prompt_ready asset in place of the failed one keeps it "pending".
  const std::vector<Case> cases = {
      {{"prompt_ready", "queued"}, "pending", false, "pending"},
      // waiting for its confirmation only once nothing is left to make
      {{"prompt_ready", "failed"}, "pending", true, "pending"},
      {{"confirmed", "failed"}, "pending", true, "awaiting_confirm"},
      {{"confirmed", "prompt_ready"}, "pending", true, "pending"},
      {{"queued", "queued"}, "generating", true, "generating"},
      {{"confirmed"}, "confirmed", true, "confirmed"},
      {{}, "generating", false, "generating"},
  };
  for (const auto& c : cases) {
    // Each row gets a new project, so assets from one row can't be counted in the next.
    const std::string pid = project({{"stage_status", {{"scene_gen", c.stored}}}});
    for (size_t i = 0; i < c.states.size(); ++i)
      add_asset(pid, KIND_SCENE_IMAGE, "场景" + std::to_string(i), c.states[i]);
    const Json v = view(pid, "scene_gen");
    EXPECT_EQ(v["status"], c.status) << c.stored;
    if (!c.summary) {
      EXPECT_TRUE(v["draft"].is_null()) << v;
      EXPECT_TRUE(v["review"].is_null());
      continue;
    }
    EXPECT_EQ(v["draft"]["total"], c.states.size());
    EXPECT_EQ(v["draft"]["failed"], std::count(c.states.begin(), c.states.end(), "failed"));
    // Counting confirmed assets is enough because no row has one in the generated state, which
    // would count as well.
    EXPECT_EQ(v["draft"]["generated"], std::count(c.states.begin(), c.states.end(), "confirmed"));
    // No review ever ran for a summary built from the library, so the default record fills that
    // place.
    EXPECT_EQ(v["review"], sorted(stages::default_review_record()));
    // Every row that gets this far has at least one asset, and its entry has the same eight keys
    // as entry() builds.
    EXPECT_EQ(v["draft"]["assets"][0].size(), 8u);
  }
  // storyboard_gen has no asset kind: no summary.
  const std::string pid = project({{"stage_status", {{"storyboard_gen", "generating"}}}});
  // A failed asset in a generating stage would be enough for a summary elsewhere, so the null
  // below is due to the stage itself.
  add_asset(pid, KIND_STORYBOARD_IMAGE, "S01", STATE_FAILED);
  EXPECT_TRUE(view(pid, "storyboard_gen")["draft"].is_null());
}

TEST_F(StageViewTest, SetupCarriesTheResolutionSettings) {
  serve();
  // The orientation comes from the project's record; no resolution settings have been stored.
  const std::string pid = project({{"video_orientation", "portrait"}});
  Json v = view(pid, "setup");
  EXPECT_EQ(v["resolution_settings"], (Json{{"orientation", "portrait"}}));
  EXPECT_TRUE(v["confirmed"].is_null());
  EXPECT_TRUE(v["draft"].is_null());

  // Neither the saved stage nor the draft mentions the settings. The view adds them to both, and
  // to its own top level even when both are missing.
  store.save_stage(pid, "setup", Json{{"title", "雨夜"}});
  runner->drafts.save_draft(pid, "setup", Json{{"title", "草稿"}}, Json::array(), stages::passing_review());
  v = view(pid, "setup");
  EXPECT_EQ(v["confirmed"]["resolution_settings"], v["resolution_settings"]);
  EXPECT_EQ(v["draft"]["resolution_settings"], v["resolution_settings"]);
}

// ---------------------------------------------------------------------------------------
// Confirm and edit.

TEST_F(ProjectRoutesTest, ConfirmCommitsTheDraftOrTheAssetsAndReportsFailures) {
  serve();
  const std::string pid = project({{"current_stage", "outline"}});
  // nothing to confirm is a refusal, not a failure of the program
  auto r = web.post_t("/api/project/" + pid + "/confirm/outline", "");
  EXPECT_EQ(r.status, 400);
  Json reply = parse_json(r.body);
  EXPECT_EQ(reply["error"], "确认阶段失败：" + web::ERR_TYPE_MAP.at("ValueError") + "（无草稿可确认: outline）");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_FALSE(reply.contains("traceback"));
  EXPECT_EQ(store.stage_status(pid, "outline"), "pending");

  // One failed asset holds the stage back; the generated one stays generated.
  const Json done = add_asset(pid, KIND_CHARACTER_IMAGE, "李雷", STATE_GENERATED);
  const Json bad = add_asset(pid, KIND_CHARACTER_IMAGE, "韩梅梅", STATE_FAILED);
  r = web.post_t("/api/project/" + pid + "/confirm/character_gen", "");
  EXPECT_EQ(r.status, 400);
  // The count covers only the asset that isn't ready, one of the two, and the bracket breaks it
  // down by state.
  EXPECT_TRUE(has(parse_json(r.body)["error"], "还有 1 个资产未完成 ({'failed': 1})")) << r.body;
  // The check comes before any change. Confirming asset by asset would have moved this one on
  // before the failed one stopped the rest.
  EXPECT_EQ(state_of(pid, done["asset_id"]), STATE_GENERATED);

  // Without a draft, the generated assets stand in for one; a failing hook does not matter.
  library.set_asset_state(pid, bad["asset_id"], STATE_GENERATED);
  hook_fails = true;
  // The body is not JSON and the request still succeeds, since this route does not depend on it.
  r = web.post_t("/api/project/" + pid + "/confirm/character_gen", "ignored");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body), (Json{{"next_stage", "scene_gen"}, {"ok", true}}));
  EXPECT_EQ(state_of(pid, done["asset_id"]), STATE_CONFIRMED);
  EXPECT_EQ(state_of(pid, bad["asset_id"]), STATE_CONFIRMED);
  // Just one entry: the two refusals above never reached the hook, and the failing hook was called
  // once and not retried.
  EXPECT_EQ(recorded(), std::vector<std::string>{"on_stage_confirmed character_gen"});
}

TEST_F(ProjectRoutesTest, EditStoresChecksItsDataAndKeepsTheOtherSetupKeys) {
  serve();
  const std::string pid = project({{"genre", "悬疑"}, {"style", "冷"}, {"current_stage", "setup"}});
  // Only the title is sent. The genre and style set at creation must survive, so the edit is
  // merged into the record rather than replacing it.
  auto r = web.post_t("/api/project/" + pid + "/edit/setup", R"({"data": {"title": "新片名"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["ok"], true);
  Json meta = store.get_meta(pid);
  EXPECT_EQ(meta["title"], "新片名");
  EXPECT_EQ(meta["genre"], "悬疑");
  EXPECT_EQ(meta["style"], "冷");
  // Saving an edit also confirms the stage, with no separate confirm request.
  EXPECT_EQ(store.stage_status(pid, "setup"), "confirmed");

  EXPECT_EQ(web.post_t("/api/project/" + pid + "/edit/outline", "{oops").status, 400);
  r = web.post_t("/api/project/" + pid + "/edit/outline", "[1, 2]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse_json(r.body)["error"], "请求内容必须是 JSON 记录（键值对），当前为列表");

  struct Case {
    std::string stage, body;
  };
  // Each stage has its own kind of data: outline and setup take an object, final_delivery takes
  // plain text. Text, a list, a missing field, an object for the text stage and a null are each
  // refused.
  const std::vector<Case> refused = {
      {"outline", R"({"data": "只是文字"})"}, {"outline", R"({"data": [1]})"}, {"outline", R"({})"},
      {"final_delivery", R"({"data": {"text": "x"}})"}, {"setup", R"({"data": null})"},
  };
  for (const auto& c : refused) {
    r = web.post_t("/api/project/" + pid + "/edit/" + c.stage, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(has(parse_json(r.body)["error"], "保存修改失败：" + web::ERR_TYPE_MAP.at("ValueError") + "（"))
        << r.body;
    // The earlier edit had confirmed setup, and a refused edit must not undo that. The other
    // stages were never saved and stay pending.
    EXPECT_EQ(store.stage_status(pid, c.stage), c.stage == "setup" ? "confirmed" : "pending");
  }
  EXPECT_TRUE(store.load_stage(pid, "outline").is_null());
  EXPECT_TRUE(store.load_stage(pid, "final_delivery").is_null());

  // The same stage that refused an object accepts a string, which is read back as a string and not
  // wrapped in a record.
  r = web.post_t("/api/project/" + pid + "/edit/final_delivery", R"({"data": "# 交付"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store.load_stage(pid, "final_delivery"), "# 交付");
  // a saved edit tells the pipeline as a confirmation does; a refused one tells nothing
  EXPECT_EQ(recorded(), (std::vector<std::string>{"on_stage_confirmed setup", "on_stage_confirmed final_delivery"}));
}

// Names outside the fixed stage list are refused without a file read or written, and a stage
// file planted as a link to a file outside the project folder counts as missing.
TEST_F(ProjectRoutesTest, PlantedStageNamesAndLinksReachNoFile) {
  serve();
  const std::string pid = project();
  const sfs::path dir = store.project_dir(pid);
  // A real file in the project folder whose name is no stage. If the name from the URL were used
  // to build a path, this file would be read or overwritten.
  testing_support::spit(dir / "planted.json", R"({"secret": "内部"})");
  const auto base = "/api/project/" + pid;
  struct Case {
    std::string method, path;
  } planted[] = {
      {"GET", base + "/stage/planted"},
      {"POST", base + "/edit/planted"},
      {"POST", base + "/confirm/planted"},
      {"POST", base + "/edit/other_planted"},
  };
  // The first three paths name the file that exists and the last one a file that does not, so both
  // overwriting and creating are covered.
  for (const auto& c : planted) {
    SCOPED_TRACE(c.path);
    auto r = c.method == "GET" ? web.get_t(c.path) : web.post_t(c.path, R"({"data": {"secret": "写入"}})");
    EXPECT_EQ(r.status, 404) << r.body;
    // The reply is searched for the file's content, because a refusal could still leak it in its
    // message.
    EXPECT_EQ(r.body.find("内部"), std::string::npos) << r.body;
  }
  EXPECT_EQ(read_file(dir / "planted.json"), R"({"secret": "内部"})");
  EXPECT_FALSE(sfs::exists(dir / "other_planted.json"));
  // Drafts are stored under a dotted name made from the stage, so that form is checked as well.
  EXPECT_FALSE(sfs::exists(dir / ".planted_draft.json"));

  // links named as the stage files, to files outside the project folder
  const sfs::path outside = folder.path / "outside";
  sfs::create_directories(outside);
  testing_support::spit(outside / "script.json", R"({"title": "外部剧本"})");
  testing_support::spit(outside / "draft.json", R"({"title": "外部草稿"})");
  // Both files behind a stage are replaced by links, the confirmed text and the draft, since the
  // view reads the two.
  sfs::create_symlink(outside / "script.json", dir / "script.json");
  sfs::create_symlink(outside / "draft.json", dir / ".script_draft.json");
  auto r = web.get_t(base + "/stage/script");
  // The request itself succeeds: script is a proper stage, and a link leading out of the folder
  // looks the same as a file that isn't there.
  ASSERT_EQ(r.status, 200) << r.body;
  const Json v = parse_json(r.body);
  EXPECT_TRUE(v["confirmed"].is_null()) << r.body;
  EXPECT_TRUE(v["draft"].is_null()) << r.body;
  EXPECT_EQ(r.body.find("外部"), std::string::npos) << r.body;

  // a link that stays inside the folder is followed
  testing_support::spit(dir / "kept.json", R"({"title": "本项目"})");
  sfs::remove(dir / "script.json");
  // The target is relative, so it is resolved from the link's own folder and stays inside the
  // project. This is why only the place a link leads to can decide, not the fact that it is a
  // link.
  sfs::create_symlink("kept.json", dir / "script.json");
  EXPECT_EQ(store.load_stage(pid, "script"), (Json{{"title", "本项目"}}));

  // an edit replaces the link itself, never the file it pointed to
  sfs::remove(dir / "script.json");
  sfs::create_symlink(outside / "script.json", dir / "script.json");
  r = web.post_t(base + "/edit/script", R"({"data": {"title": "新剧本"}})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The outside file keeps its old text, and the stage file is now an ordinary file holding the
  // edit. Writing through the link would have changed the outside file instead.
  EXPECT_EQ(read_file(outside / "script.json"), R"({"title": "外部剧本"})");
  EXPECT_FALSE(sfs::is_symlink(dir / "script.json"));
  EXPECT_EQ(store.load_stage(pid, "script"), (Json{{"title", "新剧本"}}));
}

// ---------------------------------------------------------------------------------------
// Logs, health and the log stream.

TEST_F(ProjectRoutesTest, LogsAndHealthOfAStageThatNeverRan) {
  serve();
  const std::string pid = project();
  // A stage without any log gives an empty list, not an error.
  EXPECT_EQ(parse_json(web.get_t("/api/project/" + pid + "/stage/outline/logs").body),
            (Json{{"count", 0}, {"logs", Json::array()}}));
  state.log_stage_status(pid, "outline", "第一行");
  state.log_stage_status(pid, "outline", "第二行");
  // The lines come back oldest first, so index 1 is the second one written.
  const Json logs = parse_json(web.get_t("/api/project/" + pid + "/stage/outline/logs").body);
  EXPECT_EQ(logs["count"], 2);
  EXPECT_EQ(logs["logs"][1]["message"], "第二行");

  // Another stage is asked than the one logged to above, so the time fields must be null: the
  // lines of outline don't count for script.
  auto r = web.get_t("/api/project/" + pid + "/stage/script/health");
  ASSERT_EQ(r.status, 200);
  const Json health = parse_json(r.body);
  EXPECT_FALSE(health.contains("ok"));
  EXPECT_EQ(health["stage_status"], "pending");
  EXPECT_EQ(health["is_alive"], false);
  EXPECT_TRUE(health["alert"].is_null());
  EXPECT_TRUE(health["last_log_time"].is_null());
  EXPECT_TRUE(health["seconds_since_log"].is_null());
  EXPECT_EQ(health["comfyui_online"], true);
}

TEST_F(ProjectRoutesTest, ALogStreamOnAStageAtRestSendsItsLinesThenStageDone) {
  serve();
  const std::string pid = project({{"stage_status", {{"script", "awaiting_confirm"}}}});
  state.log_stage_status(pid, "script", "a");
  state.log_stage_status(pid, "script", "b");
  // Two stored lines and the closing event make three. The stage is not running, so the stream
  // ends by itself without waiting for a change.
  const auto events = stream("/api/project/" + pid + "/stage/script/log_stream");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["message"], "a");
  // Log lines carry no type key. That is how a reader tells them from the closing event.
  EXPECT_FALSE(events[0].contains("type"));
  EXPECT_EQ(events[2], (Json{{"type", "stage_done"}, {"status", "awaiting_confirm"}}));
  // a stage that never ran ends at once
  EXPECT_EQ(stream("/api/project/" + pid + "/stage/outline/log_stream"),
            (std::vector<Json>{Json{{"type", "stage_done"}, {"status", "pending"}}}));
}

// Counts the threads of this process: Linux keeps one entry per thread in this directory. The
// entries themselves are not needed.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : sfs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Open log streams wait without a server thread: with many of them open (at the real poll and
// keepalive timings) plain requests still answer, every stream still sees its stage end, and no
// thread is left behind once they close.
TEST_F(ProjectRoutesTest, ManyOpenLogStreamsLeaveTheServerFreeForRequests) {
  serve();
  // The status has to be "generating", because on a stage at rest each stream would end at once
  // and none would stay open.
  const std::string pid = project({{"stage_status", {{"script", "generating"}}}});
  // Taken after the server has started, so its own threads belong to the baseline and only extra
  // ones count against it.
  const int threads_before = thread_count();
  const auto auth = std::string("Host: x\r\nX-Access-Token: ") + webtest::kToken + "\r\nConnection: close\r\n\r\n";

  constexpr int kStreams = 200;
  std::vector<std::unique_ptr<webtest::Conn>> streams;
  // Holds the bytes received so far for the stream with the same index. Reading the head can also
  // take in part of the body, which is needed again when the events are decoded.
  std::vector<std::string> raw(kStreams);
  // All requests are sent before any reply is read, so the server has to hold the 200 streams at
  // the same time.
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<webtest::Conn>(web.port));
    ASSERT_TRUE(streams.back()->ok());
    streams.back()->send_all("GET /api/project/" + pid + "/stage/script/log_stream HTTP/1.1\r\n" + auth);
  }
  int opened = 0;
  for (int i = 0; i < kStreams; ++i) {
    // Waits for the blank line that ends the reply's head, with at most 50 reads for each stream,
    // so one that never answers can't hang the test.
    for (int k = 0; k < 50 && raw[i].find("\r\n\r\n") == std::string::npos; ++k)
      if (auto part = streams[i]->read_some(100)) raw[i] += *part;
    if (raw[i].rfind("HTTP/1.1 200", 0) == 0) ++opened;
  }
  EXPECT_EQ(opened, kStreams);

  // Each request is given two seconds, far more than an idle server needs.
  int answered = 0;
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    // A new connection for each request, so the server has to accept and answer it while the 200
    // streams remain open.
    webtest::Conn c(web.port);
    c.send_all("GET /api/project/" + pid + "/stage/script/logs HTTP/1.1\r\n" + auth);
    if (webtest::parse_reply(c.read_reply(2000)).status == 200) ++answered;
  }
  EXPECT_EQ(answered, kRequests);

  // One status change has to end all the streams; nothing is sent to them individually.
  store.set_stage_status(pid, "script", "awaiting_confirm");
  int done = 0;
  for (int i = 0; i < kStreams; ++i) {
    raw[i] += streams[i]->read_all(10000);
    const auto head = raw[i].find("\r\n\r\n");
    // The body starts four characters after the position found, past the two line ends. A stream
    // with no complete head gives no events and so isn't counted as done.
    const auto events = head == std::string::npos ? std::vector<Json>{}
                                                  : parse_events(webtest::dechunk(raw[i].substr(head + 4)));
    if (!events.empty() && events.back() == Json{{"type", "stage_done"}, {"status", "awaiting_confirm"}}) ++done;
  }
  EXPECT_EQ(done, kStreams);
  // The client ends are closed before the threads are counted, so nothing on this side keeps a
  // stream alive.
  streams.clear();

  int threads_after = thread_count();
  // Threads may need a moment to finish after the connections close. The wait is at most 50 times
  // 50 ms, or 2.5 seconds, and stops as soon as the count is back.
  for (int i = 0; i < 50 && threads_after > threads_before; ++i) {
    std::this_thread::sleep_for(50ms);
    threads_after = thread_count();
  }
  // Fewer threads than before is fine; only a surplus means that some were left behind.
  EXPECT_LE(threads_after, threads_before);
}

TEST_F(ProjectRoutesTest, ALogStreamKeepsUpWithAFullRingAndAClearedLog) {
  // Set before the server starts, and short so that keepalives arrive soon: a poll every 10 ms and
  // a keepalive after 50 ms.
  services->log_poll_seconds = 0.01;
  services->log_keepalive_seconds = 0.05;
  serve();
  const std::string pid = project({{"stage_status", {{"script", "generating"}}}});
  // More lines than the ring holds. It keeps the last 200, so the oldest one left is 250 - 200 + 1
  // = 51, the first line the stream is expected to send.
  for (int i = 1; i <= 250; ++i) state.log_stage_status(pid, "script", "line " + std::to_string(i));

  webtest::Conn conn(web.port);
  ASSERT_TRUE(conn.ok());
  conn.send_all("GET /api/project/" + pid + "/stage/script/log_stream HTTP/1.1\r\nHost: x\r\nX-Access-Token: " +
                webtest::kToken + "\r\nConnection: close\r\n\r\n");
  // Collects everything since the connection opened. Each call of read_until decodes it again from
  // the start, so the counts below are running totals and not the number of new events.
  std::string raw;
  // Reads until `pred` holds on the de-chunked body so far.
  auto read_until = [&](auto pred) {
    for (int i = 0; i < 500; ++i) {
      const size_t head = raw.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto events = parse_events(webtest::dechunk(raw.substr(head + 4)));
        if (pred(events)) return events;
      }
      auto part = conn.read_some(20);
      // A missing part ends the wait early and leads to the failure below; an empty one adds
      // nothing and the loop goes on.
      if (!part) break;
      raw += *part;
    }
    ADD_FAILURE() << "stream did not get there: " << raw.substr(0, 2000);
    return std::vector<Json>{};
  };
  // Keeps the log lines only. Keepalives and the closing event have no message, so the totals do
  // not depend on how many keepalives came in between.
  auto lines = [](const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.contains("message")) out.push_back(e["message"]);
    return out;
  };

  auto events = read_until([&](const auto& ev) { return lines(ev).size() >= 200; });
  EXPECT_EQ(lines(events).front(), "line 51");
  EXPECT_EQ(lines(events).back(), "line 250");

  // The ring is full: new lines still go out.
  state.log_stage_status(pid, "script", "line 251");
  // The ring still holds 200 lines after this one, as the oldest dropped out. A stream that looked
  // for growth in the number of stored lines would see no change, so the 201st line shows that it
  // follows its place in another way.
  events = read_until([&](const auto& ev) { return lines(ev).size() >= 201; });
  EXPECT_EQ(lines(events).back(), "line 251");

  // Quiet: keepalives.
  events = read_until([&](const auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const Json& e) { return e.contains("comment"); }) >= 2;
  });
  for (const auto& e : events) {
    if (e.contains("comment")) {
      EXPECT_EQ(e["comment"], "keepalive");
    }
  }

  // A cleared log that fills again.
  state.clear_stage_logs(pid, "script");
  state.log_stage_status(pid, "script", "after clear");
  events = read_until([&](const auto& ev) { return lines(ev).size() >= 202; });
  EXPECT_EQ(lines(events).back(), "after clear");

  store.set_stage_status(pid, "script", "awaiting_confirm");
  events = read_until([&](const auto& ev) { return !ev.empty() && ev.back().contains("type"); });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"type", "stage_done"}, {"status", "awaiting_confirm"}}));
  EXPECT_EQ(lines(events).size(), 202u);
}

}  // namespace
}  // namespace orvane::production::routes_test
