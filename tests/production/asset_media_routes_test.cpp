// Replacing a main three-view sheet or a scene image, and importing from the engine's /view.
#include <chrono>
#include <thread>

#include "asset_routes_fixture.h"
#include "base/url.h"

namespace orvane::production::asset_routes_test {
namespace {

using namespace std::chrono_literals;

// Polls done every 5 ms and gives up after ms milliseconds. The condition is tested before the
// clock, so done runs at least once even with ms = 0, and a condition that turned true during the
// last sleep still counts.
template <class F>
bool eventually(F done, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Shared by the replacement tests. They store records directly, send one upload through the real
// route, and then compare the index, the views or the log with what was there before.
class AssetReplaceRoutes : public AssetRoutesTest {
 protected:
  // Posts data as the form part "file" under the given file name. The route decides between the
  // sheet handler and the scene handler, so a test can also send an asset of the wrong kind to
  // either one. serve() has to come first.
  Reply replace(const std::string& id, const std::string& name, const std::string& data,
                const std::string& route = "replace_three_view") {
    return post_form("/api/project/" + pid + "/assets/" + id + "/" + route, {{"file", data, name}});
  }
  // Each comparison adds 0 or 1, so the sum is the number of replacements the history records;
  // entries with other actions add nothing.
  size_t replaced_entries(const Json& rec) {
    size_t n = 0;
    for (const Json& h : jget(rec, "history")) n += jget(h, "action") == Json("replaced_by_upload");
    return n;
  }
};

// All refusals run against one project and the index is compared once at the end, so a refusal
// that changed any record would show there even if its reply looked right.
TEST_F(AssetReplaceRoutes, RefusalsChangeNothing) {
  serve();
  const Json main = sheet("主角A", STATE_GENERATED);
  Json view = make_asset(KIND_CHARACTER_IMAGE, "主角A", "p", "characters", "主角A（front视角）", "front");
  put_record(view);
  // An empty owner would give no id the table could spell out, so a fixed one is set by hand; the
  // same is done for the scene below.
  Json nameless = make_asset(KIND_CHARACTER_IMAGE, "", "p", "characters", "无名");
  nameless["asset_id"] = "U123456";
  put_record(nameless);
  // The owner is 主角B but the id is derived from 主角旧名. Record and id disagree, and the route must
  // refuse such a record instead of saving the sheet under another id.
  Json moved = make_asset(KIND_CHARACTER_IMAGE, "主角B", "p", "characters", "主角B");
  moved["asset_id"] = asset_id_for(KIND_CHARACTER_IMAGE, "主角旧名");
  put_record(moved);
  const Json scene = put_record(make_asset(KIND_SCENE_IMAGE, "S01", "p", "scenes", "街"));
  Json sceneless = make_asset(KIND_SCENE_IMAGE, "", "p", "scenes", "街");
  sceneless["asset_id"] = "U654321";
  put_record(sceneless);
  // Has to follow the last put_record and precede the first request, or the final comparison would
  // see the test's own writes.
  const Json before = library.index().load(pid);
  const std::string id = jstr(main, "asset_id");

  struct Case {
    std::string id, route, name, data;
    int status;
    std::string error;  // empty: any non-empty text
  };
  // A readable picture. Cases that send it whole are therefore refused for their id, kind, view,
  // owner or file name, not for their content.
  const std::string img = png(900, 300);
  // The last case sends the first 40 bytes of a PNG: 8 of signature, 25 of header chunk and 7 of
  // what follows. It is recognised as a picture but holds no complete pixel data, so it gets the
  // "cannot be read" text rather than the "not a picture" one.
  const std::vector<Case> cases = {
      {id, "replace_three_view", "", img, 400, "空文件名"},
      {"Anone000000", "replace_three_view", "a.png", img, 404, "资产不存在: Anone000000"},
      {"M123456", "replace_scene", "a.png", img, 404, "资产不存在: M123456"},
      {jstr(scene, "asset_id"), "replace_three_view", "a.png", img, 400, "仅支持 character_image 类型，当前: scene_image"},
      {jstr(view, "asset_id"), "replace_three_view", "a.png", img, 400,
       "仅支持替换原始三视图主图（view=''），当前 view=front（视角子资产不可直接替换）"},
      {"U123456", "replace_three_view", "a.png", img, 400, "原主图缺少 owner_ref（角色名），无法替换"},
      {jstr(moved, "asset_id"), "replace_three_view", "a.png", img, 400, ""},
      {id, "replace_scene", "a.png", img, 400, "仅支持 scene_image 类型，当前: character_image"},
      {"U654321", "replace_scene", "a.png", img, 400, "原场景图缺少 owner_ref（场景ID），无法替换"},
      {id, "replace_three_view", "clip.mp4", "\x00\x00\x00\x18" "ftypmp42", 400, ""},
      {id, "replace_three_view", "a.png", "not a picture", 400, ""},
      // a scene image passes the checks of the three-view sheet
      {jstr(scene, "asset_id"), "replace_scene", "page.png", "<!DOCTYPE html><html><body>x</body></html>", 400,
       "新的场景图不是图片文件（支持 PNG、JPEG、WebP、GIF、BMP），未做任何更改"},
      {jstr(scene, "asset_id"), "replace_scene", "s.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\"/></svg>", 400,
       "新的场景图不是图片文件（支持 PNG、JPEG、WebP、GIF、BMP），未做任何更改"},
      {jstr(scene, "asset_id"), "replace_scene", "a.jpg", "just some text", 400,
       "新的场景图不是图片文件（支持 PNG、JPEG、WebP、GIF、BMP），未做任何更改"},
      {jstr(scene, "asset_id"), "replace_scene", "a.png", img.substr(0, 40), 400, "新的场景图无法作为图片读取，未做任何更改"},
  };
  // The route is part of each case because the same upload is judged differently by the two
  // handlers: a sheet id is refused by replace_scene, a scene id by replace_three_view.
  for (const Case& c : cases) {
    const Reply r = replace(c.id, c.name, c.data, c.route);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.route << " " << c.name;
    EXPECT_EQ(r.body["ok"], false);
    if (c.error.empty()) {
      EXPECT_FALSE(jstr(r.body, "error").empty());
    }
    else EXPECT_EQ(r.body["error"], c.error);
  }
  // A form without any file part has its own text, distinct from the first case, where the part
  // exists but its name is empty.
  EXPECT_EQ(post_form("/api/project/" + pid + "/assets/" + id + "/replace_three_view", {{"x", "y"}}).body, fail("无文件"));
  EXPECT_EQ(library.index().load(pid), before);
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

// A large file that is no image is refused after its first bytes, not read whole.
TEST_F(AssetReplaceRoutes, LargeNonImageIsRefusedAfterItsHead) {
  serve();
  const Json main = sheet("主角A", STATE_GENERATED);
  const Json before = library.index().load(pid);
  const std::string target = "/api/project/" + pid + "/assets/" + jstr(main, "asset_id") + "/replace_three_view";
  // Produces any requested number of zero bytes, so the test need not hold one 300 MiB string.
  // Zeros match no picture signature, which lets the server decide from the start of the data.
  auto zeros = [](size_t n) { return std::string(n, '\0'); };
  const auto [reply, sent] = webtest::stream_upload(web.port, target, webtest::kToken, "huge.png", 300ull << 20, zeros);
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply.substr(0, 200);
  EXPECT_NE(webtest::reply_error(reply).find("新的三视图主图不是图片文件"), std::string::npos) << reply.substr(0, 400);
  // Well below the announced 300 MiB, but loose on purpose: the client may push data ahead before
  // it notices the reply.
  EXPECT_LT(sent, 64ull << 20) << sent;
  EXPECT_EQ(library.index().load(pid), before);
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

TEST_F(AssetReplaceRoutes, SheetReplacementCutsTheViewsAgainUnderTheSameIds) {
  serve();
  // Earlier views cut from the generated sheet.
  const Json main = sheet("主角A", STATE_GENERATED);
  const std::string id = jstr(main, "asset_id");
  // Gives the sheet a dependency that must survive the replacement and an empty note that the
  // replacement is expected to fill.
  library.update_asset_fields(pid, id, Json{{"depends_on", Json::array({"Adep0000000"})}, {"notes", ""}});
  // Confirming the sheet is what cuts its three views. Their ids are kept in before, to be
  // compared with those cut from the upload.
  pl->queue.on_asset_confirmed(pid, id);
  auto before = views_of("主角A");
  ASSERT_EQ(before.size(), 3u);
  // Atomic because the callback may run on a server thread while the test thread reads the count.
  std::atomic<int> changes{0};
  const ChangeHandle h = pl->changes.on_change(pid, [&] { ++changes; });

  // 600 x 150 divides into three views of 200 x 150, the size checked on each crop below.
  const Reply r = replace(id, "new.png", png(600, 150));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(r.body["message"], "已替换 主角A 的三视图主图，3视角已重新切分");
  EXPECT_EQ(r.body["views_cut"], 3);
  const Json rec = *record(id);
  // The reply carries the record with its keys sorted, so the stored record is sorted before the
  // comparison.
  EXPECT_EQ(r.body["asset"], sorted_copy(rec));
  EXPECT_EQ(rec["state"], STATE_CONFIRMED);
  EXPECT_EQ(rec["prompt"], main["prompt"]);
  EXPECT_EQ(rec["depends_on"], Json::array({"Adep0000000"}));
  // The note was empty before. A scene's existing note is kept, as
  // SceneReplacementNeitherCutsNorNotifies shows.
  EXPECT_EQ(rec["notes"], "角色形象换装");
  EXPECT_EQ(rec["extra"]["tag"], "主角A_tag");
  EXPECT_EQ(replaced_entries(rec), 1u);
  // The upload gets a path of its own and does not take over the path of the earlier picture.
  EXPECT_NE(rec["media_path"], main["media_path"]);
  auto after = views_of("主角A");
  ASSERT_EQ(after.size(), 3u);
  for (const auto& [view, v] : after) {
    // The picture is new but the id is not, so a record that refers to a view by its id still
    // finds it.
    EXPECT_EQ(v["asset_id"], before[view]["asset_id"]);
    EXPECT_EQ(v["extra"]["tag"], "主角A_tag_" + view);
    const cv::Mat crop = cv::imread(jstr(v, "media_path"));
    EXPECT_EQ(crop.cols, 200) << view;
    EXPECT_EQ(crop.rows, 150) << view;
  }
  // Only a lower bound: the sheet and its views may be reported together or one by one.
  EXPECT_GE(changes.load(), 1);
  pl->changes.off_change(pid, h);
  // The snapshot is taken after the change.
  bool found = false;
  // found starts as false, so a snapshot that lacks the asset fails just like one that still shows
  // the earlier path.
  for (const Json& a : r.body["snapshot"]["assets_grouped"][KIND_CHARACTER_IMAGE])
    if (a["asset_id"] == id) found = a["media_path"] == rec["media_path"];
  EXPECT_TRUE(found);
  EXPECT_TRUE(logs.has("[replace_three_view] 开始替换: pid=" + pid + " asset_id=" + id + " owner_ref=主角A file=new.png"));
  EXPECT_TRUE(logs.has("[replace_three_view] 级联删除旧视角: 3 个"));

  // A sheet that was only prompt-ready gets no history entry.
  const Json fresh = sheet("主角C", STATE_PROMPT_READY);
  const Reply c = replace(jstr(fresh, "asset_id"), "c.png", png(300, 100));
  ASSERT_EQ(c.status, 200);
  // The count is 0 because there was no generated picture to replace, though the upload itself
  // succeeds as for any other sheet.
  EXPECT_EQ(replaced_entries(*record(jstr(fresh, "asset_id"))), 0u);
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

// A third of 120 pixels is only 40 wide, too narrow for a view. The upload is still accepted with
// status 200, and views_cut and the message have to tell that nothing was cut.
TEST_F(AssetReplaceRoutes, ASheetTooSmallToCutSaysSo) {
  serve();
  const Json main = sheet("主角A", STATE_CONFIRMED);
  pl->queue.on_asset_confirmed(pid, jstr(main, "asset_id"));
  // Makes sure there are views to lose; without it the empty result at the end would prove
  // nothing.
  ASSERT_EQ(views_of("主角A").size(), 3u);
  const Reply r = replace(jstr(main, "asset_id"), "small.png", png(120, 60));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["views_cut"], 0);
  EXPECT_EQ(jstr(r.body, "message").find("3视角已重新切分"), std::string::npos);
  // Views cut from the earlier sheet are removed even though no new ones take their place, since
  // they would no longer match the main picture.
  EXPECT_TRUE(views_of("主角A").empty());
}

// The upload arrives while the engine is still working on the same asset. The task is not
// cancelled but runs to its end, and its late result must not displace the upload.
TEST_F(AssetReplaceRoutes, ReplacementDuringItsGenerationKeepsTheUpload) {
  fake::NodeScript slow;
  // Keeps the sampler busy for 1.5 s, which leaves time to send the replacement before the
  // generated picture arrives.
  slow.delay = 1500ms;
  slow.progress_steps = 3;
  engine->set_node_script("KSampler", slow);
  orch->start();
  serve();
  const Json main = sheet("主角A", STATE_PROMPT_READY);
  const std::string id = jstr(main, "asset_id");
  const std::optional<std::string> tid = pl->queue.queue_single(pid, id);
  ASSERT_TRUE(tid);
  // Without this wait the upload could arrive before the task has started, and the test would no
  // longer cover the overlap.
  ASSERT_TRUE(eventually([&] { return jstr(*record(id), "state") == STATE_GENERATING; })) << jstr(*record(id), "state");

  const Reply r = replace(id, "mine.png", png(900, 300));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  const std::string mine = jstr(r.body["asset"], "media_path");
  // A done status alone is not enough: the orchestrator must also be idle, so that nothing of this
  // task is still running.
  ASSERT_TRUE(eventually([&] {
    auto t = orch->get_task(*tid);
    return t && t->status() == "done" && !orch->is_busy();
  }));
  // The task's done report found the asset confirmed and left it alone.
  ASSERT_TRUE(eventually([&] { return logs.has("拒绝覆盖 (" + pid + "/" + id + ", status=done)"); }));
  const Json rec = *record(id);
  EXPECT_EQ(rec["state"], STATE_CONFIRMED);
  EXPECT_EQ(rec["media_path"], mine);
  EXPECT_EQ(views_of("主角A").size(), 3u);
}

// Unlike a sheet, a scene has no views that follow from it, so its replacement saves the picture
// and answers without calling the change listeners.
TEST_F(AssetReplaceRoutes, SceneReplacementNeitherCutsNorNotifies) {
  serve();
  Json scene = make_asset(KIND_SCENE_IMAGE, "S01", "雨夜街道", "scenes", "街");
  scene["notes"] = "原备注";
  put_record(scene);
  std::atomic<int> changes{0};
  pl->changes.on_change(pid, [&] { ++changes; });
  // The data is a PNG under a .jpg name and is accepted: the content decides whether it is a
  // picture, not the extension.
  const Reply r = replace(jstr(scene, "asset_id"), "street.jpg", png(90, 30), "replace_scene");
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_EQ(r.body["message"], "已替换场景图 S01，下游新生成的分镜图会使用新场景图");
  EXPECT_EQ(r.body["asset"]["notes"], "原备注");
  EXPECT_EQ(r.body["asset"]["media_type"], "image");
  EXPECT_EQ(r.body["snapshot"]["stats"][KIND_SCENE_IMAGE]["confirmed"], 1);
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

TEST_F(AssetReplaceRoutes, AFailureAfterTheSaveIsTheShortFailureText) {
  // Set before the server starts. Building the snapshot is the step after the save, so the
  // replacement itself goes through and only the reply fails.
  route_pipeline.snapshot_error = "snapshot 未接入";
  serve();
  const Json scene = put_record(make_asset(KIND_SCENE_IMAGE, "S01", "p", "scenes", "街"));
  const Reply r = replace(jstr(scene, "asset_id"), "a.png", png(9, 3), "replace_scene");
  EXPECT_EQ(r.status, 500);
  // The text names the cause only, with no asset details, and the log line below repeats the same
  // words.
  EXPECT_EQ(r.body, fail("模块导入失败：snapshot 未接入"));
  EXPECT_TRUE(logs.has("[replace_scene] 替换失败: 模块导入失败：snapshot 未接入"));
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

// Shared by the import tests. output() places a file where the fake engine's /view can serve it,
// import() asks the route to fetch it, and view_requests() tells whether the engine was contacted
// at all.
class AssetImportRoute : public AssetRoutesTest {
 protected:
  // Takes the whole body, so that a test can leave out url or add kind, owner_ref and filename as
  // it needs.
  Reply import(const Json& body) { return post_json("/api/project/" + pid + "/assets/import_from_url", body.dump()); }
  std::string view_url(const std::string& query) { return engine->base_url() + "/view?" + query; }
  void output(const std::string& name, const std::string& data) { testing_support::spit(engine->output_dir() / name, data); }
  size_t view_requests() { return engine->requests_to("/view").size(); }
};

TEST_F(AssetImportRoute, OnlyTheEnginesViewIsFetched) {
  serve();
  output("a.png", png(4, 4));
  const std::string port = std::to_string(engine->port());
  // Most entries differ from the accepted address in one part: host, port, path, user data or
  // scheme. Even localhost is refused, though it may lead to the same machine, because the host
  // has to match as written.
  const std::vector<std::string> refused = {
      "http://localhost:" + port + "/view?filename=a.png",
      "http://127.0.0.1:" + std::to_string(engine->port() + 1) + "/view?filename=a.png",
      "http://127.0.0.1:" + port + "/view2?filename=a.png",
      "http://127.0.0.1:" + port + "/prompt",
      "http://u:p@127.0.0.1:" + port + "/view?filename=a.png",
      "https://127.0.0.1:" + port + "/view?filename=a.png",
      "file:///etc/passwd",
      "ftp://127.0.0.1:" + port + "/view",
  };
  for (const std::string& url : refused) {
    const Reply r = import(Json{{"url", url}});
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_FALSE(jstr(r.body, "error").empty());
  }
  // The address is good here, so only the kind with a slash can cause the refusal, and it has to
  // happen before anything is fetched.
  EXPECT_EQ(import(Json{{"url", view_url("filename=a.png")}, {"kind", "a/b"}}).body, fail("无效路径"));
  EXPECT_EQ(import(Json::object()).body, fail("缺少 url 参数"));
  // A body that does not parse, and a good body sent as text/plain, both end as if no url had been
  // given.
  EXPECT_EQ(post_json("/api/project/" + pid + "/assets/import_from_url", "{bad").body, fail("缺少 url 参数"));
  EXPECT_EQ(post_json("/api/project/" + pid + "/assets/import_from_url",
                      Json{{"url", view_url("filename=a.png")}}.dump(), "text/plain")
                .body,
            fail("缺少 url 参数"));
  // Shows that the refusals came before any download. It must stay ahead of the successful import
  // below, which adds the first request.
  EXPECT_EQ(view_requests(), 0u);
  EXPECT_EQ(library.index().load(pid)["assets"], Json::array());

  // The request is rebuilt from the three values: other keys stay behind.
  const Reply ok = import(Json{{"url", view_url("filename=a.png&type=output&subfolder=&extra=1#frag")}});
  ASSERT_EQ(ok.status, 200) << ok.raw.body;
  const auto seen = engine->requests_to("/view");
  ASSERT_EQ(seen.size(), 1u);
  // The given order was filename, type, subfolder; the request uses its own fixed order, and
  // extra=1 and the fragment are gone.
  EXPECT_EQ(seen[0].target, "/view?filename=a.png&subfolder=&type=output");
}

TEST_F(AssetImportRoute, FailuresAddNothingAndLeaveNoTemporaryFile) {
  serve();
  output("empty.png", "");
  output("big.png", std::string(5000, 'x'));
  // Lowered so that the 5000 bytes of big.png exceed the limit of 4096 without a large file.
  services->import_max_bytes = 4096;
  const Reply missing = import(Json{{"url", view_url("filename=nothing.png")}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, fail("下载失败: HTTP 404"));
  const Reply empty = import(Json{{"url", view_url("filename=empty.png")}});
  EXPECT_EQ(empty.body, fail("下载文件为空"));
  const Reply big = import(Json{{"url", view_url("filename=big.png")}});
  EXPECT_EQ(big.status, 500);
  // rfind with position 0 matches only at the start, so this checks the beginning of the text and
  // leaves the detail in the brackets open.
  EXPECT_EQ(jstr(big.body, "error").rfind("导入项目资产失败：参数值无效（", 0), 0u) << big.raw.body;
  EXPECT_FALSE(jstr(big.body, "traceback").empty());
  // A project that was never written loads as an empty index; equality shows that the failed
  // imports left nothing behind.
  EXPECT_EQ(library.index().load(pid), library.index().load("nothing-here"));
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
  // A body that is JSON but no map is refused.
  const Reply list = post_json("/api/project/" + pid + "/assets/import_from_url", "[1]");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(jstr(list.body, "error"), "请求内容必须是 JSON 记录（键值对），当前为列表");
}

// An import by address passes the same check as an upload, with a kind or without: a page named
// as a picture or a text named as a clip is refused in Chinese and nothing of it is kept.
TEST_F(AssetImportRoute, ContentIsCheckedWithOrWithoutAKind) {
  serve();
  output("page.png", "<!DOCTYPE html><html><body>login</body></html>");
  output("clip.mp4", "只是一段说明文字");
  struct Case {
    std::string file;
    Json fields;
    std::string error;
  };
  // Without a kind the expected medium follows from the file name, and the text says what was
  // found instead. With an image kind the text lists the accepted formats. The unknown kind is
  // reported before the content, although page.png would fail that check as well.
  const std::vector<Case> cases = {
      {"page.png", Json::object(), "导入的文件不是图片（HTML 页面），未做任何更改"},
      {"page.png", {{"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S01"}},
       "导入的文件不是图片文件（支持 PNG、JPEG、WebP、GIF、BMP），未做任何更改"},
      {"clip.mp4", Json::object(), "导入的文件不是视频（文本），未做任何更改"},
      {"clip.mp4", {{"kind", KIND_STORYBOARD_VIDEO}, {"owner_ref", "S01-1"}}, "导入的文件不是视频（文本），未做任何更改"},
      {"page.png", {{"kind", "True"}}, "未知的资产类型: True"},
  };
  const Json before = library.index().load(pid);
  for (const Case& c : cases) {
    Json body = {{"url", view_url("filename=" + c.file)}};
    // Adds kind and owner_ref to the url; an empty map leaves the body with the url alone.
    body.update(c.fields);
    const Reply r = import(body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body, fail(c.error)) << body.dump();
  }
  EXPECT_EQ(library.index().load(pid), before);
  const fs::path base = library.project_assets_dir(pid);
  std::error_code ec;
  // Walks the whole asset folder and accepts only index files. With the error code, a folder that
  // does not exist ends the loop at once instead of throwing, which is fine here: no folder means
  // nothing was kept.
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->is_regular_file() && it->path().filename().string().rfind("assets_index", 0) != 0) << it->path();
  // An unknown kind must not become a folder name.
  EXPECT_FALSE(fs::exists(base / "True"));
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

TEST_F(AssetImportRoute, ANonImageIsNoPipelineImage) {
  serve();
  output("page.png", "<html><body>not a picture</body></html>");
  const Json before = library.index().load(pid);
  const Reply r = import(Json{{"url", view_url("filename=page.png")}, {"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S01"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, fail("导入的文件不是图片文件（支持 PNG、JPEG、WebP、GIF、BMP），未做任何更改"));
  EXPECT_EQ(library.index().load(pid), before);
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

TEST_F(AssetImportRoute, NamesKindsAndOwners) {
  serve();
  output("shot.png", png(9, 3));
  output("raw", png(9, 3));
  struct Case {
    Json body;
    std::string filename_suffix;  // of the stored copy
    std::string id_prefix;
  };
  // In the second case only the extension of the given name shows in the stored copy. The third
  // and fourth send the same PNG without an extension: a plain import keeps it so, while a scene
  // image gets .png from its content.
  const std::vector<Case> cases = {
      {Json{{"url", view_url("filename=shot.png&type=output")}}, ".png", "M"},
      {Json{{"url", view_url("filename=shot.png")}, {"filename", "../../../x.jpg"}}, ".jpg", "M"},
      {Json{{"url", view_url("filename=raw")}, {"filename", "rawname"}}, "", "M"},
      {Json{{"url", view_url("filename=raw")}, {"filename", "rawname"}, {"kind", KIND_SCENE_IMAGE}}, ".png", "U"},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    const Reply r = import(c.body);
    ASSERT_EQ(r.status, 200) << r.raw.body;
    const Json& a = r.body["asset"];
    const std::string id = jstr(a, "asset_id");
    ids.insert(id);
    EXPECT_EQ(id.substr(0, 1), c.id_prefix);
    // A plain import is recorded with "path", a pipeline asset with "media_path".
    const std::string stored = a.contains("path") ? jstr(a, "path") : jstr(a, "media_path");
    const std::string name = path_from(stored).filename().string();
    EXPECT_EQ(path_from(name).extension().string(), c.filename_suffix) << c.body.dump();
    if (c.id_prefix == "M") {
      EXPECT_EQ(a["source"], "tool_output");
      EXPECT_EQ(a["category"], "misc");
    } else {
      EXPECT_EQ(a["media_type"], "image");
    }
  }
  // A set drops duplicates, so equal sizes mean that each import received an id of its own, even
  // for the same source file.
  EXPECT_EQ(ids.size(), cases.size());
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

TEST_F(AssetImportRoute, ASheetImportReplacesTheSheetInPlaceAndCutsItsViews) {
  serve();
  const Json main = sheet("主角A", STATE_GENERATED);
  // Cuts views from the first sheet, so that the import has earlier ones to replace.
  pl->queue.on_asset_confirmed(pid, jstr(main, "asset_id"));
  output("sheet.png", png(600, 300));
  output("junk.png", "junk");
  const Json body{{"url", view_url("filename=sheet.png")}, {"kind", KIND_CHARACTER_IMAGE}, {"owner_ref", "主角A"}};
  const Reply r = import(body);
  ASSERT_EQ(r.status, 200) << r.raw.body;
  // Kind and owner lead to the existing main sheet, so the import updates that record instead of
  // adding a second sheet for 主角A.
  EXPECT_EQ(r.body["asset"]["asset_id"], main["asset_id"]);
  auto views = views_of("主角A");
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(cv::imread(jstr(views["side"], "media_path")).cols, 200);

  // Taken after the good import: the refused one must leave the new sheet and its views as they
  // are.
  const Json before = library.index().load(pid);
  Json junk = body;
  junk["url"] = view_url("filename=junk.png");
  EXPECT_EQ(import(junk).status, 400);
  EXPECT_EQ(library.index().load(pid), before);
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::production::asset_routes_test
