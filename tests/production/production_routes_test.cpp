// The production routes over loopback on the asset routes' fixture: the real store, library,
// orchestrator and pipeline, the engine stand-in.
#include "production/routes/production_routes.h"

#include <functional>
#include <thread>

#include "production/routes/production_routes_detail.h"

#include "asset_routes_fixture.h"
#include "core/engine_work.h"
#include "core/settings.h"
#include "engine/cloud_tunnel.h"
#include "engine/engine_manager.h"
#include "stages/parse/json_repair.h"

namespace orvane::production::asset_routes_test {
namespace {

// The engine start: up while `online` says so.
struct EngineStartStandIn : engine::EngineStarter {
  // Held by reference, so a test can switch the engine off after the server has started and the
  // next request sees it. It is atomic because the test and the server's threads both touch it.
  std::atomic<bool>& online;
  explicit EngineStartStandIn(std::atomic<bool>& o) : online(o) {}
  bool ensure_running(const StatusFn&) override { return online.load(); }
};

// The selector: the test's choice.
struct ChoicesStandIn : engine::WorkflowChoices {
  // This has to be set before a request selects a workflow, since calling an empty std::function
  // throws bad_function_call. The fixture's constructor gives it a default, and a test may replace
  // that. The selector's third argument is not passed on.
  std::function<engine::WorkflowSelection(const std::string& task_type, const Json& constraints)> select_fn;
  engine::WorkflowSelection select(const std::string& task_type, const Json& constraints,
                                   const std::optional<std::string>&) override {
    return select_fn(task_type, constraints);
  }
  std::vector<engine::WorkflowVariant> list_variants(const std::string&) override { return {}; }
};

// The real registry; `task_fn`, when set, gives a task type's binding instead.
struct LookupStandIn : engine::WorkflowLookup {
  engine::WorkflowRegistry& real;
  std::function<Json(const std::string&)> task_fn;
  explicit LookupStandIn(engine::WorkflowRegistry& r) : real(r) {}
  Json get_task(const std::string& task_type) override { return task_fn ? task_fn(task_type) : real.get_task(task_type); }
  // A set task_fn does not reach this method: the path still comes from the real registry, even
  // when the binding was replaced.
  std::optional<std::filesystem::path> get_workflow_path(const std::string& task_type) override {
    return real.get_workflow_path(task_type);
  }
};

// The real runner; `run_fn` and `blackwell_fn`, when set, answer instead.
struct RunsStandIn : AssetRuns {
  AssetRunner& real;
  // It is not handed the cancel function, the submitted callback or the choice of outputs, so a
  // run answered here cannot be cancelled through them unless the test arranges it itself.
  std::function<Json(const std::string& type, const Json& entry, const Json& payload, const ProgressFn& on_progress,
                     const StatusFn& on_status)>
      run_fn;
  std::function<std::optional<bool>()> blackwell_fn;
  explicit RunsStandIn(AssetRunner& r) : real(r) {}
  Json run_asset_workflow(const std::string& type, const Json& entry, const Json& payload, const ProgressFn& on_progress,
                          const StatusFn& on_status, const CancelFn& cancel, const SubmittedFn& on_submitted,
                          RunOutputs outputs) override {
    if (run_fn) return run_fn(type, entry, payload, on_progress, on_status);
    return real.run_asset_workflow(type, entry, payload, on_progress, on_status, cancel, on_submitted, outputs);
  }
  // A followed prompt goes to the real runner even when run_fn is set; the hook replaces new runs
  // alone.
  Json follow_prompt(const std::string& prompt_id, const ProgressFn& on_progress, const StatusFn& on_status,
                     const CancelFn& cancel, RunOutputs outputs) override {
    return real.follow_prompt(prompt_id, on_progress, on_status, cancel, outputs);
  }
  std::optional<bool> is_blackwell_gpu() override { return blackwell_fn ? blackwell_fn() : real.is_blackwell_gpu(); }
};

// The real client; `object_info_fn` and `system_stats_fn`, when set, answer instead; the
// ComfyUI folder is `root`.
struct FactsStandIn : engine::EngineFacts {
  engine::ComfyUIClient& real;
  std::filesystem::path root;
  std::function<Json(const std::string&)> object_info_fn;
  std::function<Json(double)> system_stats_fn;
  FactsStandIn(engine::ComfyUIClient& r, std::filesystem::path p) : real(r), root(std::move(p)) {}
  Json object_info(const std::string& node_class) override {
    return object_info_fn ? object_info_fn(node_class) : real.object_info(node_class);
  }
  Json get_system_stats(double timeout) override {
    return system_stats_fn ? system_stats_fn(timeout) : real.get_system_stats(timeout);
  }
  std::filesystem::path comfyui_root() const override { return root; }
};

// The tunnel: idle, not connected, no host, unless `fn` says otherwise.
struct TunnelStandIn : engine::TunnelStatusReader {
  std::function<Json()> fn = [] { return Json{{"state", "idle"}, {"connected", false}, {"host", nullptr}}; };
  Json status() const override { return fn(); }
};

class ProductionRoutesTest : public AssetRoutesTest {
 protected:
  ProductionRoutesTest() {
    choices.select_fn = [](const std::string&, const Json&) {
      return engine::WorkflowSelection{"character_three_view", Json{{"workflow", kImageWorkflow}}, "test"};
    };
    prod = std::make_unique<ProductionRouteServices>(store, library, pl->queue, pl->resets, pl->road, pl->changes,
                                                     *orch, engine_start, choices, lookup, runs, engine_work, facts,
                                                     settings, tunnel);
    // Direct generation takes media paths from these two folders; the refusal test places its good
    // file in the first one.
    prod->media_roots = {folder.path / "assets", folder.path / "app" / "tool_uploads"};
    // With a period of 0.3 an idle stream gives its keepalives quickly enough for a test to wait
    // for them. Tests that need another period set it before serving.
    prod->pipeline_stream_period = 0.3;
    prod->tasks_stream_period = 0.3;
  }
  // The server belongs to the base class and would outlive this class's members. Its handlers hold
  // a plain pointer to the routes, so it has to stop before the routes and the services are
  // destroyed.
  ~ProductionRoutesTest() override {
    if (web.server) web.server->stop();
  }
  void serve_prod() {
    routes = std::make_unique<ProductionRoutes>(*prod);
    ProductionRoutes* r = routes.get();
    web.start({}, [r](web::WebApp& app) { register_production_routes(app.router(), *r); });
  }
  std::string base() { return "/api/project/" + pid; }

  EngineStartStandIn engine_start{engine_online};
  ChoicesStandIn choices;
  LookupStandIn lookup{*registry};
  RunsStandIn runs{runner};
  EngineWork engine_work;
  FactsStandIn facts{*client, folder.path / "comfy"};
  Settings settings{folder.path / "settings.json"};
  TunnelStandIn tunnel;
  std::unique_ptr<ProductionRouteServices> prod;
  std::unique_ptr<ProductionRoutes> routes;
};

// Event-stream data lines and keepalive comments, in order.
std::vector<std::string> stream_items(const std::string& body) {
  // An item counts once its blank line has arrived: "data: {}\n\n: keepalive\n\nda" gives two
  // items, and the unfinished "da" is left out until more is read.
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back(body.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Keeps one stream open on its own connection and gathers the raw bytes. Each call of items parses
// everything received so far from the start, so a chunk or an item split between two reads comes
// out whole once the rest is there.
struct StreamReader {
  webtest::Conn conn;
  std::string raw;
  StreamReader(int port, const std::string& target) : conn(port) {
    conn.send_all("GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + webtest::kToken +
                  "\r\nConnection: close\r\n\r\n");
  }
  std::vector<std::string> items() {
    const size_t head = raw.find("\r\n\r\n");
    if (head == std::string::npos) return {};
    return stream_items(webtest::dechunk(raw.substr(head + 4)));
  }
  // Stops after 400 reads at the latest and returns what has come, which may be fewer than n
  // items. Callers check the size before they index.
  std::vector<std::string> until(size_t n) {
    for (int i = 0; i < 400 && items().size() < n; ++i)
      if (auto part = conn.read_some(20)) raw += *part;
    return items();
  }
};

TEST_F(ProductionRoutesTest, ModeIsDeferredWhileAStageRunsAndImmediateOtherwise) {
  serve_prod();
  struct Case {
    std::string body;
    int status;
  };
  // The mode is matched exactly, so another letter case is refused just as null or a number is.
  // The check after the loop shows that none of these requests changed the stored mode.
  for (const Case& c : std::vector<Case>{{"{\"mode\": \"Auto\"}", 400}, {"{\"mode\": \"STEP\"}", 400},
                                         {"{\"mode\": null}", 400}, {"{\"mode\": 1}", 400}}) {
    auto r = post_json(base() + "/mode", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, fail("mode 必须是 auto 或 step"));
  }
  EXPECT_EQ(store.get_meta(pid)["production_mode"], "step");

  // A stage in the state "generating" is what makes the next mode change wait. The title is set as
  // well, to show that the deferred write leaves other keys alone.
  store.update_meta(pid, [](Json& m) {
    m["current_stage"] = "script";
    m["stage_status"] = Json{{"script", "generating"}};
    m["title"] = "雨夜";
  });
  for (const char* body : {"", "[]", "0", "x"}) {  // each reads as {}: mode auto
    auto r = post_json(base() + "/mode", body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, sorted_copy(Json{{"ok", true}, {"mode", "step"}, {"pending_mode", "auto"}, {"deferred", true}}));
  }
  Json meta = store.get_meta(pid);
  // The running stage keeps the mode it started with; the wish is held under its own key until it
  // is applied.
  EXPECT_EQ(meta["production_mode"], "step");
  EXPECT_EQ(meta["pending_production_mode"], "auto");
  EXPECT_EQ(meta["title"], "雨夜");

  // A stage that waits for confirmation is no longer running, so the same request now writes the
  // mode directly and clears the pending one.
  store.update_meta(pid, [](Json& m) { m["stage_status"]["script"] = "awaiting_confirm"; });
  auto r = post_json(base() + "/mode", R"({"mode": "auto"})");
  EXPECT_EQ(r.body, sorted_copy(Json{{"ok", true}, {"mode", "auto"}, {"deferred", false}}));
  meta = store.get_meta(pid);
  EXPECT_EQ(meta["production_mode"], "auto");
  EXPECT_TRUE(meta["pending_production_mode"].is_null());

  // The store's own application of a pending mode.
  store.update_meta(pid, [](Json& m) { m["pending_production_mode"] = "step"; });
  // The first call moves the pending mode into place and returns true. The second finds nothing
  // pending and returns false.
  EXPECT_TRUE(store.apply_pending_production_mode(pid));
  EXPECT_EQ(store.get_meta(pid)["production_mode"], "step");
  EXPECT_FALSE(store.apply_pending_production_mode(pid));

  EXPECT_EQ(post_json("/api/project/a:b/mode", "{}").body, fail("无效路径"));
}

TEST_F(ProductionRoutesTest, RecoveryRunsOnceUnlessForced) {
  serve_prod();
  auto first = post_json("/api/recover_auto_pipeline", "");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(pl->road.recovery_done());
  auto again = post_json("/api/recover_auto_pipeline", "{}");
  // The first call has marked the recovery as done, so a second one without force answers ok with
  // an empty list.
  EXPECT_EQ(again.body, sorted_copy(Json{{"ok", true}, {"recovered", Json::array()}}));
  pl->road.forget_recovery();
  EXPECT_FALSE(pl->road.recovery_done());
  auto forced = post_json("/api/recover_auto_pipeline", R"({"force": true})");
  EXPECT_EQ(forced.status, 200);
  EXPECT_TRUE(pl->road.recovery_done());
  // An empty body and an object are accepted here, but an array is an error, unlike the mode
  // route, which reads "[]" as an empty object.
  EXPECT_EQ(post_json("/api/recover_auto_pipeline", "[1]").status, 400);
}

TEST_F(ProductionRoutesTest, AssetControlRefusalsAndProgress) {
  serve_prod();
  sheet("林", STATE_CONFIRMED);
  const std::string id = asset_id_for(KIND_CHARACTER_IMAGE, "林");

  // A confirmed asset has nothing to stop, and the refusal names its present state in the user's
  // words.
  auto stop = post_json(base() + "/asset/" + id + "/stop", "");
  EXPECT_EQ(stop.status, 400);
  EXPECT_EQ(stop.body, fail("资产当前状态为「已确认」，无法停止"));
  EXPECT_EQ(post_json(base() + "/asset/nope/stop", "").body, fail("资产不存在"));
  auto gen = post_json(base() + "/asset/" + id + "/generate", "");
  EXPECT_EQ(gen.status, 400);
  EXPECT_EQ(gen.body, fail("无法排队（可能依赖未满足或状态不对）"));
  // A clip whose sheet is not made: the refusal names the sheet and where it is made.
  const Json waiting = sheet("陈", STATE_PROMPT_READY);
  // The clip depends on a sheet that is still at prompt_ready, so the queue refuses it with the
  // particular reason instead of the general message seen above.
  const Json clip = put_record(make_asset(KIND_STORYBOARD_VIDEO, "S01", "灯塔下", "video_prompts", "S01 视频", "",
                                          Json::array({waiting["asset_id"]})));
  auto held = post_json(base() + "/asset/" + jstr(clip, "asset_id") + "/generate", "");
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(held.body, fail("无法排队：镜头S01：人物「" + jstr(waiting, "owner_display") +
                            "」的形象图尚未完成（待生成），请在「人物形象」阶段生成并确认"));

  auto missing = get(base() + "/asset/nope/progress");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, sorted_copy(Json{{"error", "资产不存在"}}));
  // The asset exists but has no task, so the reply gives its state and leaves the progress, task
  // status and last log null.
  auto prog = get(base() + "/asset/" + id + "/progress");
  EXPECT_EQ(prog.body, sorted_copy(Json{{"state", "confirmed"}, {"progress", nullptr}, {"task_status", nullptr},
                                        {"last_log", nullptr}}));

  // A valid kind without any assets is no error: the batch succeeds with nothing queued and still
  // returns a snapshot.
  auto batch = post_json(base() + "/assets/batch_generate", R"({"kind": "scene_image"})");
  EXPECT_EQ(batch.body["ok"], true);
  EXPECT_EQ(batch.body["queued"], 0);
  EXPECT_TRUE(batch.body["snapshot"].contains("stats"));

  auto snap = get(base() + "/pipeline");
  EXPECT_EQ(snap.raw.header("cache-control"), "no-store");
  EXPECT_TRUE(snap.body.contains("assets_grouped"));
}

// A batch of a kind that is no asset kind, and a confirm or redo of an asset that is not in the
// index, are refused; nothing changes.
TEST_F(ProductionRoutesTest, AssetControlsOnNothingAreRefused) {
  serve_prod();
  sheet("林", STATE_GENERATED);
  const std::string id = asset_id_for(KIND_CHARACTER_IMAGE, "林");
  const Json before = *library.get_asset(pid, id);
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // A kind that is given but unknown is quoted back, the number 3 included, whereas an empty or
  // absent one gets a request to name a kind. An unknown asset id gives 404, with or without an
  // instruction.
  for (const Case& c : std::vector<Case>{
           {"/assets/batch_generate", R"({"kind": "no_such_kind"})", 400, "未知的资产类型「no_such_kind」"},
           {"/assets/batch_generate", R"({"kind": "../character_image"})", 400, "未知的资产类型「../character_image」"},
           {"/assets/batch_generate", R"({"kind": 3})", 400, "未知的资产类型「3」"},
           {"/assets/batch_generate", R"({"kind": ""})", 400, "请指定要生成的资产类型"},
           {"/assets/batch_generate", "{}", 400, "请指定要生成的资产类型"},
           {"/asset/unknown/confirm", "", 404, "资产不存在"},
           {"/asset/unknown/redo", "{}", 404, "资产不存在"},
           {"/asset/unknown/redo", R"({"instruction": "更亮"})", 404, "资产不存在"},
       }) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = post_json(base() + c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, fail(c.error));
  }
  EXPECT_EQ(*library.get_asset(pid, id), before);
  EXPECT_FALSE(library.get_asset(pid, "unknown"));

  // The streaming form reports the missing asset as an event: one error, followed by the closing
  // done.
  std::vector<Json> events;
  for (const auto& item : stream_items(get(base() + "/asset/unknown/redo_stream").raw.body))
    if (item.rfind("data: ", 0) == 0) events.push_back(parse_json(item.substr(6)));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"type", "error"}, {"message", "❌ 资产不存在"}}));
  EXPECT_EQ(events[1]["type"], "done");
}

TEST_F(ProductionRoutesTest, PromptEditWritesThePipelineAssetAndKeepsItsState) {
  serve_prod();
  sheet("林", STATE_CONFIRMED);
  const std::string id = asset_id_for(KIND_CHARACTER_IMAGE, "林");

  // The spaces around the text are kept as typed. The blank case below is refused all the same, so
  // a prompt has to hold more than spaces, but it is not trimmed when stored.
  auto r = post_json(base() + "/asset/" + id + "/prompt", R"({"prompt": "  短发，蓝色外套  "})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["asset"]["prompt"], "  短发，蓝色外套  ");
  EXPECT_EQ(r.body["asset"]["state"], STATE_CONFIRMED);
  const auto stored = library.get_asset(pid, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["prompt"], "  短发，蓝色外套  ");
  // The snapshot in the reply must already show the edit, so both the id and the new text are
  // looked for in the same entry.
  bool in_snapshot = false;
  for (const auto& a : r.body["snapshot"]["assets_grouped"][KIND_CHARACTER_IMAGE])
    in_snapshot = in_snapshot || (a["asset_id"] == id && a["prompt"] == "  短发，蓝色外套  ");
  EXPECT_TRUE(in_snapshot);

  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"/asset/nope/prompt", R"({"prompt": "x"})", 404, "资产不存在"},
           {"/asset/" + id + "/prompt", R"({"prompt": "   "})", 400, "提示词不能为空"},
           {"/asset/" + id + "/prompt", R"({})", 400, "缺少提示词（prompt）"},
           {"/asset/" + id + "/prompt", R"({"prompt": 3})", 400, "缺少提示词（prompt）"},
       }) {
    auto bad = post_json(base() + c.target, c.body);
    EXPECT_EQ(bad.status, c.status) << c.body;
    EXPECT_EQ(bad.body, fail(c.error)) << c.body;
  }
  // Read again after the refused edits: neither the blank prompt nor the missing or numeric one
  // replaced the stored text.
  EXPECT_EQ((*library.get_asset(pid, id))["prompt"], "  短发，蓝色外套  ");
}

TEST_F(ProductionRoutesTest, RedoStreamReportsEngineDownAndEndsOnce) {
  serve_prod();
  engine_online = false;
  sheet("林", STATE_GENERATED);
  const std::string id = asset_id_for(KIND_CHARACTER_IMAGE, "林");
  // The instruction is percent-encoded twice: one decoding turns %25E6%259B%25B4 into %E6%9B%B4,
  // and a second gives the character 更. The flag is sent in capitals.
  auto r = get(base() + "/asset/" + id + "/redo_stream?keep_seed=TRUE&instruction=%25E6%259B%25B4%25E4%25BA%25AE");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.raw.header("content-type"), "text/event-stream");
  std::vector<Json> events;
  for (const auto& item : stream_items(r.raw.body))
    if (item.rfind("data: ", 0) == 0) events.push_back(parse_json(item.substr(6)));
  // Exactly three events: the check, the failed start and one done. Nothing about the redo itself
  // follows once the engine is known to be down.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["message"], "🔍 检查 ComfyUI 是否在线...");
  EXPECT_EQ(events[1]["message"], "ComfyUI 未运行且自动启动失败，请先启动 ComfyUI");
  EXPECT_EQ(events[2]["type"], "done");
}

// A redo whose comment the model answered unreadably gives the reason as the user reads it.
TEST_F(ProductionRoutesTest, RedoWithAnUnreadableAnswerGivesTheReason) {
  const std::string reason = "模型的回答无法解析为 JSON，提示词未按意见调整。请重试，或换一种说法描述修改意见";
  // Stands in for the prompt revision and throws the error of an unreadable answer. The lambda
  // refers to the local reason, which lives until the test ends.
  revise = [&](const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
               const StatusFn&) -> int64_t { throw stages::UnreadableAnswer(reason); };
  serve_prod();
  sheet("林", STATE_GENERATED);
  const std::string id = asset_id_for(KIND_CHARACTER_IMAGE, "林");
  auto r = post_json(base() + "/asset/" + id + "/redo", Json{{"instruction", "外套改成蓝色"}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], reason) << r.raw.body;

  auto s = get(base() + "/asset/" + id + "/redo_stream?instruction=%E5%A4%96%E5%A5%97");
  std::vector<Json> events;
  for (const auto& item : stream_items(s.raw.body))
    if (item.rfind("data: ", 0) == 0) events.push_back(parse_json(item.substr(6)));
  // Needed before the lines below: with fewer than two events, size() - 2 would wrap around to a
  // huge index. Earlier status events may vary in number, so the error is looked for just before
  // the closing done.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["type"], "error");
  EXPECT_EQ(events[events.size() - 2]["message"], "❌ " + reason);
}

TEST_F(ProductionRoutesTest, PipelineStreamSendsAtOnceThenOnChangeAndLetsGo) {
  serve_prod();
  StreamReader s(web.port, base() + "/pipeline/stream");
  auto items = s.until(1);
  ASSERT_GE(items.size(), 1u);
  ASSERT_EQ(items[0].rfind("data: ", 0), 0u);
  EXPECT_TRUE(parse_json(items[0].substr(6)).contains("stats"));
  // Idle: keepalives only.
  items = s.until(3);
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[1], ": keepalive");
  EXPECT_EQ(items[2], ": keepalive");
  // A change: a keepalive, then the new snapshot.
  sheet("林", STATE_PROMPT_READY);
  // Writing the sheet changes the snapshot's content, and the notice tells the open stream to look
  // again.
  pl->changes.notify_change(pid);
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    items = s.until(items.size() + 1);
    // Item 0 was the first snapshot and items 1 and 2 were keepalives, so the search for the new
    // snapshot begins at 3. That start also keeps the index k - 1 in range.
    for (size_t k = 3; k < items.size(); ++k)
      if (items[k].rfind("data: ", 0) == 0) {
        EXPECT_EQ(items[k - 1], ": keepalive");
        EXPECT_NE(items[k].find(asset_id_for(KIND_CHARACTER_IMAGE, "林")), std::string::npos);
        seen = true;
      }
  }
  EXPECT_TRUE(seen);
  s.conn.close();
  // The server learns of the closed connection some time after the client closes it, so the log is
  // polled for about two seconds. A count of 0 shows that the stream's callback was removed and
  // does not pile up for the project.
  for (int i = 0; i < 100 && !logs.has("off_change 注销: 本pid回调数=0"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(logs.has("off_change 注销: 本pid回调数=0"));
}

TEST_F(ProductionRoutesTest, AChangeEndsTheWaitWithoutTheTimer) {
  // With a period of 60 the timer cannot explain a prompt snapshot; what arrives in this test
  // comes from the change notice.
  prod->pipeline_stream_period = 60;
  serve_prod();
  StreamReader s(web.port, base() + "/pipeline/stream");
  ASSERT_EQ(s.until(1).size(), 1u);
  auto data_count = [](const std::vector<std::string>& items) {
    return std::count_if(items.begin(), items.end(), [](const std::string& i) { return i.rfind("data: ", 0) == 0; });
  };
  for (int round = 0; round < 3; ++round) {
    sheet("角色" + std::to_string(round), STATE_PROMPT_READY);
    pl->changes.notify_change(pid);
    std::vector<std::string> items;
    // The opening snapshot is counted too, so round 0 waits for two data items and round 2 for
    // four. The equality after it also fails if one change produced two snapshots.
    for (int i = 0; i < 100 && data_count(items) < round + 2; ++i) items = s.until(s.items().size() + 1);
    ASSERT_EQ(data_count(items), round + 2);
    EXPECT_EQ(items[items.size() - 2], ": keepalive");
  }
}

// The streams' periods are the routes' clock's: read through the blocking form, each sends its
// snapshot at once and its keepalive once the clock's period has gone by in pauses of the
// clock, not the wall's minute.
TEST_F(ProductionRoutesTest, TheStreamsPeriodIsTheClocks) {
  struct Case {
    const char* name;
    double period;
    std::function<web::Reply(const ProductionRouteServices&, const std::shared_ptr<StreamTimer>&, web::Request&)> open;
  };
  // The pipeline stream takes this extra argument and the tasks stream does not, so the pipeline's
  // case wraps its handler in a lambda to give both the same signature.
  auto texts = std::make_shared<SnapshotTexts>(pl->queue, library.index());
  const std::vector<Case> cases = {
      {"pipeline", 60,
       [texts](const ProductionRouteServices& s, const std::shared_ptr<StreamTimer>& t, web::Request& r) {
         return production_detail::pipeline_stream(s, t, texts, r);
       }},
      {"tasks", 30, &production_detail::tasks_stream},
  };
  auto timer = std::make_shared<StreamTimer>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    // A second services object on the same store and queue, differing in its clock. The handlers
    // are called directly, without a server, which is why the project id is put into the request
    // by hand.
    ProductionRouteServices timed(store, library, pl->queue, pl->resets, pl->road, pl->changes, *orch, engine_start,
                                  choices, lookup, runs, engine_work, facts, settings, tunnel, clock);
    timed.pipeline_stream_period = c.period;
    timed.tasks_stream_period = c.period;
    web::Request req;
    req.params["pid"] = pid;
    const web::Reply reply = c.open(timed, timer, req);
    ASSERT_TRUE(reply.stream);
    const auto began = std::chrono::steady_clock::now();
    const auto first = reply.stream->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("data: ", 0), 0u);
    // The first snapshot must come before the stream has paused even once.
    EXPECT_TRUE(clock.pauses().empty());
    EXPECT_EQ(reply.stream->next(), std::optional<std::string>(": keepalive\n\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    // The pauses are 0.02 long, so a period of 60 takes about 3000 of them and one of 30 about
    // 1500. The upper bound leaves room for one pause more, which rounding in the sum can cause.
    EXPECT_GE(clock.steady(), c.period);
    EXPECT_LT(clock.steady(), c.period + 0.03);
    for (double p : clock.pauses()) ASSERT_EQ(p, 0.02);
    reply.stream->close();
  }
}

TEST_F(ProductionRoutesTest, ManyOpenStreamsLeaveTheApiAnswering) {
  serve_prod();
  std::vector<std::unique_ptr<StreamReader>> open;
  for (int i = 0; i < 40; ++i) {
    // Odd numbers open the tasks stream and even ones the pipeline stream, twenty of each. Waiting
    // for the first item makes sure that each one is being served before the next is opened.
    open.push_back(std::make_unique<StreamReader>(web.port, i % 2 ? "/api/tasks/stream" : base() + "/pipeline/stream"));
    open.back()->until(1);
  }
  // With forty streams still open, ordinary requests have to be answered, so a waiting stream must
  // not hold up what serves them.
  EXPECT_EQ(get("/api/tasks").status, 200);
  EXPECT_EQ(get(base() + "/pipeline").status, 200);
  for (auto& s : open) EXPECT_EQ(s->items().at(0).rfind("data: ", 0), 0u);
  open.clear();
  EXPECT_EQ(get("/api/tasks").status, 200);
}

TEST_F(ProductionRoutesTest, DirectGenerationRefusesPathsOutsideTheMediaFolders) {
  serve_prod();
  const sfs::path inside = folder.path / "assets" / "ok.png";
  testing_support::spit(inside, png(8, 8));
  const sfs::path link = folder.path / "assets" / "out.png";
  // The link itself lies in an allowed folder but points outside it, so the check has to judge the
  // resolved target and not the path as written.
  sfs::create_symlink("/etc/passwd", link);
  struct Case {
    Json payload;
    bool ok;
  };
  // One bad entry in reference_images refuses the whole request, even beside a good one. The
  // project and asset ids are checked as well, since "../x" and "a/b" would lead out of their
  // folders.
  const std::vector<Case> cases = {
      {Json{{"image_path", inside.string()}}, true},
      {Json{{"image_path", "/etc/passwd"}}, false},
      {Json{{"image_path", link.string()}}, false},
      {Json{{"reference_images", {inside.string(), "/etc/hosts"}}}, false},
      {Json{{"_pid", "../x"}}, false},
      {Json{{"_asset_id", "a/b"}}, false},
      // present keys are uploaded whatever their value
      {Json{{"image_path", 0}}, false},
      {Json{{"image_path", false}}, false},
      {Json{{"first_frame_path", nullptr}}, false},
      {Json{{"last_frame_path", ""}}, false},
      {Json{{"reference_images", nullptr}}, false},
  };
  for (const auto& c : cases) {
    const size_t before = orch->list_tasks().size();
    auto r = post_json("/api/generate_asset",
                       dump_stream(Json{{"task_type", "character_three_view"}, {"payload", c.payload}}), "");
    EXPECT_EQ(r.status, c.ok ? 200 : 400) << c.payload.dump();
    // A refusal has to come before the task is created: the table grows by one for the accepted
    // case and stays the same for the others.
    EXPECT_EQ(orch->list_tasks().size(), before + (c.ok ? 1 : 0));
  }
  // Without a task type the name in the message is empty, which leaves two spaces in a row.
  auto unreg = post_json("/api/generate_asset", "{}");
  EXPECT_EQ(unreg.body, fail("任务类型  未注册工作流"));
  EXPECT_EQ(post_json("/api/generate_asset", "not json").status, 400);

  // The task table.
  auto list = get("/api/tasks");
  // Of all the requests above just one was accepted, so the table holds a single task, titled by
  // its type.
  ASSERT_EQ(list.body.size(), 1u);
  const std::string tid = list.body[0]["task_id"];
  EXPECT_EQ(list.body[0]["title"], "character_three_view");
  EXPECT_EQ(get("/api/task/" + tid).body["task_id"], tid);
  EXPECT_EQ(get("/api/task/000000000000").body, fail("任务不存在"));
  EXPECT_EQ(post_json("/api/tasks/clear", "").body, sorted_copy(Json{{"ok", true}}));

  // The stream for an unregistered type.
  auto st = post_json("/api/generate_asset_stream", R"({"task_type": "nothing"})");
  std::vector<Json> events;
  for (const auto& item : stream_items(st.raw.body))
    if (item.rfind("data: ", 0) == 0) events.push_back(parse_json(item.substr(6)));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["message"], "🔍 检查 ComfyUI...");
  EXPECT_EQ(events[1]["message"], "未注册: nothing");
  EXPECT_EQ(events[2]["type"], "done");
}

// The queued route asks for the workflow with the worker's own constraints, and refuses a task
// for a pipeline asset whose own task is still queued or running.
TEST_F(ProductionRoutesTest, QueuedGenerationChecksWhatTheWorkerWillRun) {
  std::vector<Json> asked;
  // Records each question put to the selector, so that the test can compare the constraints and
  // see that the route asked once.
  choices.select_fn = [&](const std::string& logical, const Json& constraints) {
    asked.push_back(Json{{"logical", logical}, {"constraints", constraints}});
    return engine::WorkflowSelection{"character_three_view", Json{{"workflow", kImageWorkflow}}, "test"};
  };
  serve_prod();
  const Json payload = {{"duration_sec", 8}, {"has_characters", false}, {"video_engine", "h3_fl2v"}};
  auto r = post_json("/api/generate_asset", dump_stream(Json{{"task_type", "storyboard_video"}, {"payload", payload}}), "");
  EXPECT_EQ(r.status, 200) << r.raw.body;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["logical"], "storyboard_video");
  // The expected value is built by workflow_query from the same payload, so a change to the
  // constraints on one side alone makes this fail.
  EXPECT_EQ(asked[0]["constraints"], workflow_query("storyboard_video", payload).constraints);
  EXPECT_EQ(asked[0]["constraints"]["video_engine"], "h3_fl2v");

  struct Case {
    const char* state;
    bool live_task;
    int status;
  };
  // A finished asset takes up no task: its result would be dropped, so it is refused too.
  const std::vector<Case> cases = {{"generating", true, 409}, {"queued", false, 200}, {"prompt_ready", false, 200},
                                   {"generated", false, 409}, {"confirmed", false, 409}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The running number gives each asset its own owner, so the cases do not collide on one asset
    // id.
    Json a = make_asset(KIND_CHARACTER_IMAGE, "角色" + std::to_string(++n), "三视图", "test", "角色");
    a["state"] = c.state;
    // "gone" names no task in the orchestrator. The queued case therefore goes through in spite of
    // its state: what blocks a new task there is a living one.
    a["task_id"] = c.live_task ? orch->create_task("character_three_view", Json::object())->task_id() : "gone";
    // The record is written straight into the index, which lets a case start in any state without
    // passing through the steps that normally lead there.
    library.index().update(pid, [&](Json& index) {
      index["pipeline_assets"].push_back(a);
      return true;
    });
    // Counted after the live task was created, so that this task is not mistaken for one made by
    // the request.
    const size_t before = orch->list_tasks().size();
    auto res = post_json("/api/generate_asset",
                         dump_stream(Json{{"task_type", "character_three_view"},
                                          {"payload", {{"_pid", pid}, {"_asset_id", a["asset_id"]}}}}),
                         "");
    EXPECT_EQ(res.status, c.status) << res.raw.body;
    EXPECT_EQ(orch->list_tasks().size(), before + (c.status == 200 ? 1 : 0));
    const std::string state = c.state;
    if (state == "generated" || state == "confirmed") {
      EXPECT_EQ(res.body, fail(std::string("该资产已") + (state == "confirmed" ? "确认" : "生成完成") +
                               "，不能直接生成；如需重新生成请点击「重做」"));
      // The refusal must leave a finished asset in its state.
      EXPECT_EQ(library.get_asset(pid, a["asset_id"].get<std::string>()).value()["state"], state);
    } else if (c.status == 409) {
      EXPECT_EQ(res.body, fail("该资产正在生成中，请等待当前任务完成后再试"));
      // nor is it confirmed while its task lives: a refusal, not a server error
      auto confirm = post_json(base() + "/asset/" + a["asset_id"].get<std::string>() + "/confirm", "");
      EXPECT_EQ(confirm.status, 400);
      EXPECT_EQ(confirm.body, fail("资产正在生成中，无法确认"));
    }
  }
}

TEST(H3Classify, NamesDecideTheTier) {
  // These marks are looked for inside the name and not as whole words: "aq4b" in the last case
  // holds q4, and the file gets no tier.
  const std::vector<std::string> tokens = {"int8", "int4", "nvfp4", "fp8", "fp4", "gguf", "mixed",
                                           "awq",  "q2",   "q3",    "q4",  "q5",  "pruned"};
  // Combinations matter: int8 with pruned is "standard", int8 alone is "int8full", and adding
  // mixed leaves no tier. When nvfp4 stands beside pruned and int8, nvfp4 wins. A name with
  // neither ref2va nor fl2va has no tier even with bf16.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"h3_ref2va_pruned_int8.safetensors", "standard"},
      {"h3_ref2va_int8.safetensors", "int8full"},
      {"h3_fl2va_nvfp4.safetensors", "nvfp4"},
      {"h3_fl2va_bf16.safetensors", "fullblood"},
      {"h3_ref2va_fp8.safetensors", std::nullopt},
      {"h3_ref2va_nvfp4_mixed.safetensors", std::nullopt},
      {"h3_ref2va_int8_mixed.safetensors", std::nullopt},
      {"h3_other_bf16.safetensors", std::nullopt},
      {"h3_ref2va_nvfp4_pruned_int8.safetensors", "nvfp4"},
      {"h3_ref2va_aq4b.safetensors", std::nullopt},
  };
  for (const auto& [name, tier] : cases) EXPECT_EQ(classify_h3_file(name, tokens), tier) << name;
}

TEST_F(ProductionRoutesTest, LocalTierDetectionAndChoice) {
  const sfs::path models = folder.path / "comfy" / "models" / "diffusion_models";
  // Two files fit the standard tier, and the one under a/ is expected. The .ckpt file and the name
  // with neither h3 nor minimax must not count, as fullblood and int8full stay unavailable below.
  for (const char* f : {"a/minimax_ref2va_pruned_int8.safetensors", "b/minimax_ref2va_pruned_int8_two.safetensors",
                        "h3_fl2va_nvfp4.safetensors", "h3_ref2va_bf16.ckpt", "plain_ref2va_int8.safetensors"}) {
    sfs::create_directories((models / f).parent_path());
    // The files are empty, so detection can go by their names and places alone.
    testing_support::spit(models / f, "");
  }
  sfs::create_directories(folder.path / "elsewhere");
  testing_support::spit(folder.path / "elsewhere" / "h3_ref2va_int8.safetensors", "");
  // The linked folder holds a name that would fit int8full. That tier stays unavailable, which
  // shows that the search does not enter linked folders.
  sfs::create_directory_symlink(folder.path / "elsewhere", models / "linked");
  serve_prod();
  runs.blackwell_fn = [] { return std::optional<bool>(true); };
  // Together with the one byte of ram_total this makes 161061273600 bytes, exactly 150 GiB, and
  // the full tier is allowed. The second setting below is one byte less and is refused.
  facts.system_stats_fn = [](double) { return Json{{"ok", true}, {"vram_total", 161061273599ull}, {"ram_total", 1}}; };

  auto r = get(base() + "/h3_variant");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["variant"], "nvfp4");
  // No tier is stored yet, so the variant in the reply is a proposal. It is nvfp4 here, with the
  // GPU reported as Blackwell and a file of that tier found.
  EXPECT_EQ(r.body["selected"], false);
  EXPECT_EQ(r.body["is_blackwell"], true);
  EXPECT_EQ(r.body["fullblood_resource_ok"], true);
  EXPECT_EQ(r.body["available"], sorted_copy(Json{{"standard", true}, {"nvfp4", true}, {"int8full", false},
                                                  {"fullblood", false}}));
  EXPECT_EQ(r.body["model_files"]["standard"]["ref2va"], "a/minimax_ref2va_pruned_int8.safetensors");
  // The nvfp4 tier counts as available although it has just its fl2va file; the missing ref2va is
  // given as null.
  EXPECT_TRUE(r.body["model_files"]["nvfp4"]["ref2va"].is_null());

  facts.system_stats_fn = [](double) { return Json{{"ok", true}, {"vram_total", 161061273598ull}, {"ram_total", 1}}; };
  EXPECT_EQ(get(base() + "/h3_variant").body["fullblood_resource_ok"], false);

  auto refused = post_json(base() + "/h3_variant", R"({"variant": "int8full"})");
  EXPECT_EQ(refused.body, fail("本机未检测到高保真档(全参数INT8)所需的模型文件，请先下载对应模型"));
  EXPECT_EQ(post_json(base() + "/h3_variant", R"({"variant": "Standard"})").body,
            fail("variant 必须是 standard / nvfp4 / int8full / fullblood"));
  // An empty body chooses the standard tier. The choice also stores the names of the model files
  // found, so the project keeps the files along with the tier.
  auto chosen = post_json(base() + "/h3_variant", "");
  EXPECT_EQ(chosen.body["variant"], "standard");
  Json meta = store.get_meta(pid);
  EXPECT_EQ(meta["h3_variant"], "standard");
  EXPECT_EQ(meta["h3_model_files"]["ref2va"], "a/minimax_ref2va_pruned_int8.safetensors");
  EXPECT_EQ(get(base() + "/h3_variant").body["variant"], "standard");  // chosen: no proposal
}

TEST_F(ProductionRoutesTest, CloudTierDetectionFollowsTheTunnelAndTheLoaderList) {
  serve_prod();
  // In cloud mode the models are looked for through the tunnel. While it is not connected, no tier
  // is available, and choosing one is refused with the cloud's own message.
  settings.set("engine_mode", "cloud");
  auto down = get(base() + "/h3_variant");
  EXPECT_EQ(down.body["available"]["standard"], false);
  EXPECT_TRUE(logs.has("[h3_cloud] 云端模型检测跳过：隧道未连接 (state=idle, host=<无>)"));
  EXPECT_EQ(post_json(base() + "/h3_variant", "{}").body,
            fail("云端未检测到标准画质档(INT8)所需的模型文件，请确认云端镜像已包含或更换档位"));

  tunnel.fn = [] { return Json{{"state", "connected"}, {"connected", true}, {"host", "h"}}; };
  facts.object_info_fn = [](const std::string&) {
    // The model names are the first element of the unet_name entry under input and required, which
    // explains the doubled array. Both names here get a tier although neither holds h3 or minimax
    // and one ends in .gguf, so the local folder's name rules do not apply to this list.
    return Json{{"UNETLoader",
                 {{"input", {{"required", {{"unet_name", Json::array({Json::array({"sub/x_ref2va_bf16.safetensors", "y_fl2va_int8.gguf"})})}}}}}}}};
  };
  auto up = get(base() + "/h3_variant");
  EXPECT_EQ(up.body["model_files"]["fullblood"]["ref2va"], "sub/x_ref2va_bf16.safetensors");
  EXPECT_EQ(up.body["available"]["int8full"], true);
  EXPECT_TRUE(logs.has("[h3_cloud] 云端模型检测完成"));
  // The loader query now fails with an exception, and the route is expected to catch it and log
  // the failure.
  facts.object_info_fn = [](const std::string&) -> Json { throw RuntimeError("boom"); };
  get(base() + "/h3_variant");
  EXPECT_TRUE(logs.has("[h3_cloud] 云端 UNETLoader 查询失败"));
}

TEST_F(ProductionRoutesTest, AQueuedAssetShowsItsTaskInProgressAndTheDirectStreamRunsOnTheStandIn) {
  // Passes the run on to the fixture's real runner with an empty cancel function and without the
  // submitted callback or the outputs, which keep their defaults.
  runs.run_fn = [this](const std::string& type, const Json& entry, const Json& payload,
                       const ProgressFn& on_progress, const StatusFn& on_status) {
    return runner.run_asset_workflow(type, entry, payload, on_progress, on_status, {});
  };
  serve_prod();
  orch->start();
  sheet("林", STATE_PROMPT_READY);
  const std::string id = asset_id_for(KIND_CHARACTER_IMAGE, "林");
  auto gen = post_json(base() + "/asset/" + id + "/generate", "");
  ASSERT_EQ(gen.status, 200) << gen.raw.body;
  Json prog;
  // Polls for at least six seconds in all, 300 rounds with 20 ms between them. A task that fails
  // does not end the loop early; the check after it then prints the last reply.
  for (int i = 0; i < 300; ++i) {
    prog = get(base() + "/asset/" + id + "/progress").body;
    if (prog["task_status"] == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(prog["task_status"], "done") << prog.dump();
  EXPECT_TRUE(prog["last_log"].is_string());
  EXPECT_EQ(prog["last_log"].get<std::string>().rfind("[", 0), 0u);

  // The body is sent as text/plain and is still read as JSON. This request runs the workflow
  // directly, without naming a project or an asset.
  auto st = post_json("/api/generate_asset_stream",
                      dump_stream(Json{{"task_type", "character_three_view"},
                                       {"payload", {{"positive_prompt", "三视图"}, {"seed", 3}}}}),
                      "text/plain");
  std::vector<Json> events;
  for (const auto& item : stream_items(st.raw.body))
    if (item.rfind("data: ", 0) == 0) events.push_back(parse_json(item.substr(6)));
  ASSERT_GE(events.size(), 4u) << st.raw.body;
  EXPECT_EQ(events.front()["message"], "🔍 检查 ComfyUI...");
  // The number of status events between the first one and the result is not fixed, so the choice
  // of workflow is searched for instead of being expected at one place.
  bool chose = false;
  for (const auto& e : events)
    if (e["type"] == "status" && jstr(e, "message").rfind("📋 选择工作流: ", 0) == 0) chose = true;
  EXPECT_TRUE(chose);
  EXPECT_EQ(events[events.size() - 2]["type"], "result") << st.raw.body;
  EXPECT_TRUE(events[events.size() - 2]["data"].contains("files"));
  EXPECT_EQ(events.back()["type"], "done");

  // A workflow that cannot run ends with the failure's kind and message.
  lookup.task_fn = [](const std::string&) { return Json{{"workflow", "不存在的工作流"}, {"engine", "x"}}; };
  auto bad = post_json("/api/generate_asset_stream", R"({"task_type": "scene_image", "payload": {}})");
  events.clear();
  for (const auto& item : stream_items(bad.raw.body))
    if (item.rfind("data: ", 0) == 0) events.push_back(parse_json(item.substr(6)));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["type"], "error");
  EXPECT_EQ(jstr(events[events.size() - 2], "message").rfind("❌ ", 0), 0u);
  EXPECT_EQ(events.back()["type"], "done");
}

TEST_F(ProductionRoutesTest, ModeAndTierWritesFromManyClientsLoseNoKey) {
  const sfs::path models = folder.path / "comfy" / "models" / "diffusion_models";
  sfs::create_directories(models);
  // The standard tier is refused when its file is absent, so without this one half of the clients'
  // requests would fail.
  testing_support::spit(models / "h3_ref2va_pruned_int8.safetensors", "");
  serve_prod();
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  // Runs beside the clients and rewrites the same project data without pause. A lost update
  // between it and a route would show as a missing key at the end.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      store.update_meta(pid, [i](Json& m) { m["counter"] = i; });
      try {
        // Reads the file from disk and not through the store, so a half-written meta.json would
        // fail to parse and be counted.
        parse_json(testing_support::slurp(store.project_dir(pid) / "meta.json"));
      } catch (const std::exception&) {
        ++bad_reads;
      }
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 10; ++i) {
        // Of the eight clients the four even ones set the tier, 1 and 5 ask for auto, and 3 and 7
        // for step. With ten rounds each that makes 80 requests.
        auto r = c % 2 ? post_json(base() + "/mode", c % 4 == 1 ? R"({"mode": "auto"})" : R"({"mode": "step"})")
                       : post_json(base() + "/h3_variant", R"({"variant": "standard"})");
        if (r.status != 200) ++failures;
      }
    });
  // The clients are joined before the writer is told to stop, so each of their requests has the
  // writer running against it.
  for (auto& t : clients) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  const Json meta = store.get_meta(pid);
  EXPECT_EQ(meta["h3_variant"], "standard");
  EXPECT_TRUE(meta.contains("counter"));
  EXPECT_EQ(meta["title"], "雨夜");
  // Which mode request came last is left to chance, so either value is right; what matters is that
  // the key is there and whole.
  EXPECT_TRUE(meta["production_mode"] == "auto" || meta["production_mode"] == "step");
}

}  // namespace
}  // namespace orvane::production::asset_routes_test
