// The composite tools with real FFmpeg clips, the download of references on loopback
// servers, the safe names, and the tool upload.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/mount.h>

#include <mutex>
#include <thread>
#include <tuple>

#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "tool_run_fixture.h"
#include "web/error_reply.h"

namespace orvane::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The table fixes what safe_file_name drops and keeps. Slashes, backslashes, colons, spaces,
// question and exclamation marks in both widths, stars and emoji go; dots, brackets of both
// widths, underscores, hyphens and signs such as Ⅻ and ² stay. The fallback is used once nothing
// is left, so "///" and "" give it back, while "..\..:x" loses just its separators and becomes
// "....x".
TEST(ToolNames, SafeNameTable) {
  struct Case {
    std::string in, fallback, out;
  };
  for (const auto& c : std::vector<Case>{{"我的/视频?", "合并视频", "我的视频"},
                                         {"a b", "合并视频", "ab"},
                                         {"///", "合并视频", "合并视频"},
                                         {"第1集：开端", "未命名", "第1集开端"},
                                         {"！？★ 🎬", "未命名", "未命名"},
                                         {"..\\..:x", "未命名", "....x"},
                                         {"Ⅻ²（终）(v1).cut_a-b", "未命名", "Ⅻ²（终）(v1).cut_a-b"},
                                         {"", "未命名", "未命名"}})
    EXPECT_EQ(safe_file_name(c.in, c.fallback), c.out) << c.in;
}

// Pieces are counted in code points, eight to a piece, so 16 ASCII characters give exactly two
// pieces with no empty third one. Empty text gives no piece at all rather than one empty piece.
TEST(ToolNames, ChunksByCodePoint) {
  EXPECT_EQ(chunk_text("0123456789abcdef").size(), 2u);
  EXPECT_TRUE(chunk_text("").empty());
  // Nine emoji are 36 bytes in UTF-8. Eight go into the first piece and one whole emoji into the
  // second; a count by bytes would give more pieces and could cut a character in half.
  auto pieces = chunk_text("😀😀😀😀😀😀😀😀😀");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], "😀");
}

// Adds two things to the tool run fixture: extra routes on the toolbox's own server, which show
// whether a download carried the access token, and a second HTTP server on loopback that plays
// another host and logs the requests it gets. Tests then check an outcome twice, by the messages
// of the run and by what this second server saw.
class ToolCompositesTest : public ToolRunTest {
 protected:
  // The hook for extra routes is filled before the base SetUp runs, so that it is in place while
  // the base sets up the toolbox. The second server is started after it, once the base is known to
  // have come up.
  void SetUp() override {
    extra_routes = [this](web::Router& r) {
      web::RouteGroup g("test_files");
      g.get("/api/tool_assets/file/<id>", "tool_asset_file", [this](web::Request& req) {
        // Keeps the token of the latest request to this route. Tests read it after the download
        // call has returned, when the reply has already been sent.
        seen_token = req.header("X-Access-Token");
        return web::text_reply("material " + req.param("id"));
      });
      // This route really exists and would answer, so the refusal expected for it in
      // DownloadReferences comes from the address check and not from a missing page.
      g.get("/api/projects_list", "projects_list", [](web::Request&) { return web::text_reply("no"); });
      r.mount(g);
    };
    ToolRunTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // asked for here. GoogleTest then skips the test body but still calls TearDown, which must
    // cope with a second server that was never started.
    if (HasFatalFailure()) return;
    // another host: it records every request that reaches it
    other.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      // httplib answers requests on its own worker threads, while the test reads the list from the
      // main thread; both sides take this lock.
      std::lock_guard<std::mutex> l(other_lock);
      other_requests.push_back(req.path);
      // Unhandled lets the normal routing go on, so a recorded request still gets the answer of
      // /ok or a 404.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // A fetch of this address would succeed with ten bytes of video type. A test that expects a
    // refusal therefore cannot pass just because the download itself failed.
    other.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "video/mp4"); });
    // The port is bound here, before the thread starts, so other_url is right as soon as SetUp
    // ends and a test need not wait for the listening loop.
    other_port = other.bind_to_any_port("127.0.0.1");
    other_thread = std::thread([this] { other.listen_after_bind(); });
  }
  // The order matters: stop ends the listening loop, join waits for its thread, and then the base
  // is torn down. Destroying a std::thread that is still joinable would end the whole program. The
  // thread is not joinable when SetUp returned early.
  void TearDown() override {
    other.stop();
    if (other_thread.joinable()) other_thread.join();
    ToolRunTest::TearDown();
  }
  std::string other_url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(other_port) + path; }
  // Runs one tool branch directly, without the HTTP stream, and collects what it pushes. The hook
  // is called from inside the push, after the message is stored, so a test can step in at an exact
  // point of the run, for example to request a stop. Since no stream wraps the branch, the outcome
  // is the last message here, not the last but one.
  std::vector<Json> run_branch(const std::function<void(const PushFn&)>& branch,
                               const std::function<void(const Json&)>& hook = {}) {
    std::vector<Json> msgs;
    branch([&](const Json& m) {
      msgs.push_back(m);
      if (hook) hook(m);
    });
    return msgs;
  }

  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // running.
  std::vector<std::string> requests_to_other() {
    std::lock_guard<std::mutex> l(other_lock);
    return other_requests;
  }

  // The marker "(none)" stays until the material route is called, which lets a test tell that no
  // request with a token arrived there.
  std::string seen_token = "(none)";
  std::mutex other_lock;
  std::vector<std::string> other_requests;
  httplib::Server other;
  int other_port = 0;
  std::thread other_thread;
};

// Goes through the kinds of reference download_url_to_temp takes (engine view, own server, local
// file), then those it refuses, then the size cap. Each successful call leaves a temporary file
// that the caller has to remove; the later temp_is_empty checks would fail on one that was left
// behind.
TEST_F(ToolCompositesTest, DownloadReferences) {
  ToolRunner& r = routes->runner();
  auto read = [](const fs::path& p) { return read_file(p); };

  webtest::write(engine->output_dir() / "a.mp4", "engine clip");
  // Clears what the engine has logged so far, so the count of one below belongs to this download
  // alone.
  engine->clear_requests();
  fs::path p = r.download_url_to_temp("/view?filename=a.mp4&type=output");
  EXPECT_EQ(read(p), "engine clip");
  EXPECT_EQ(p.parent_path(), tmp_dir);
  EXPECT_EQ(p.extension(), ".mp4");
  ASSERT_EQ(engine->requests_to("/view").size(), 1u);
  fs::remove(p);
  // the engine's full view address, as its results name it
  p = r.download_url_to_temp(client->base_url() + "/view?filename=a.mp4&type=output&subfolder=");
  EXPECT_EQ(read(p), "engine clip");
  fs::remove(p);

  // An empty body is a valid download, not a failure: the call returns a file of zero bytes.
  webtest::write(engine->output_dir() / "empty.mp4", "");
  p = r.download_url_to_temp("/view?filename=empty.mp4&type=output");
  EXPECT_EQ(fs::file_size(p), 0u);
  fs::remove(p);

  // This path belongs to the toolbox itself, so the request goes to its own server and has to
  // bring the access token along.
  p = r.download_url_to_temp("/api/tool_assets/file/abc");
  EXPECT_EQ(read(p), "material abc");
  EXPECT_EQ(seen_token, webtest::kToken);
  fs::remove(p);

  // a local file inside the toolbox's folders is copied with its times
  const std::string up = upload_image("shot.png");
  // The file is dated one hour back because a plain copy would get the present time. Equal times
  // below can then only come from carrying the source's time over.
  fs::last_write_time(up, fs::file_time_type::clock::now() - 1h);
  p = r.download_url_to_temp(up, ".png");
  EXPECT_EQ(read(p), read(up));
  EXPECT_EQ(fs::last_write_time(p), fs::last_write_time(up));
  fs::remove(p);

  // The message is matched as a prefix, so a case may give just the fixed start of a longer text.
  struct Refusal {
    std::string url, message;
  };
  const std::string other_host = "❌ 不下载其他主机的文件: 127.0.0.1:" + std::to_string(other_port);
  // Builds the text for a file that has disappeared. It holds the bare file name, even when the
  // reference was a full path.
  const auto gone = [](const std::string& name) {
    return "找不到文件「" + name + "」：它已不在原来的文件夹中（可能已被移动或删除），请重新生成或重新选择它";
  };
  // The engine's port is needed for two near misses: the same port under https, and the same port
  // under the name localhost. Both are refused, so scheme and host are compared as written and
  // localhost does not count as 127.0.0.1.
  const auto engine_parts = parse_http_url(client->base_url());
  ASSERT_TRUE(engine_parts);
  const std::string engine_port = std::to_string(engine_parts->port);
  for (const auto& c : std::vector<Refusal>{
           // another host, even on this machine: a run never fetches it
           {other_url("/ok"), other_host},
           {other_url("/view?filename=a.mp4&type=output"), other_host},
           {"https://127.0.0.1:" + engine_port + "/view?filename=a.mp4", "❌ 不下载其他主机的文件: 127.0.0.1:" + engine_port},
           {"http://localhost:" + engine_port + "/view?filename=a.mp4", "❌ 不下载其他主机的文件: localhost:" + engine_port},
           // the engine: its outputs only
           {client->base_url() + "/system_stats", "不允许下载的引擎地址: "},
           {"/missing.mp4", "不允许下载的引擎地址: "},
           {"/view?filename=none.mp4&type=output", "下载失败 HTTP 404: " + client->base_url() + "/view?filename=none.mp4&type=output"},
           {"/api/projects_list", "不允许下载的本机地址: "},
           {"ftp://127.0.0.1/x", "无效的下载地址"},
           {"", "无效的下载地址"},
           {"/etc/passwd", "❌ 文件不在允许的目录中: passwd"},
           // a clip gone from the engine's folder is named, not read as an address
           {"output/gone.mp4", gone("gone.mp4")},
           {path_str(comfy_dir / "output" / "走了.mp4"), gone("走了.mp4")}}) {
    SCOPED_TRACE(c.url);
    // Reset for each case, so the check after the call speaks of this address and not of an
    // earlier download that did send the token.
    seen_token = "(none)";
    try {
      // A call that returns normally is reported by ADD_FAILURE, which does not stop the test, so
      // the remaining addresses are still tried.
      r.download_url_to_temp(c.url);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_TRUE(utf8::starts_with(e.what(), c.message)) << e.what();
    }
    EXPECT_EQ(seen_token, "(none)");
    EXPECT_TRUE(temp_is_empty());
  }
  // The messages alone would not show when the refusal happened. An empty log shows that the other
  // host got no request, so the address is turned down before anything is sent to it.
  EXPECT_EQ(requests_to_other(), std::vector<std::string>{});

  // the body cap
  webtest::write(engine->output_dir() / "big.mp4", std::string(5000, 'b'));
  // A second runner shares the services and the run state but has a cap of 1000 bytes. The
  // 5000-byte file must throw and leave no partial file in the temporary folder.
  ToolRunOptions small = options(web.port);
  small.download_cap = 1000;
  ToolRunner capped(services(), *runs, small);
  EXPECT_THROW(capped.download_url_to_temp("/view?filename=big.mp4&type=output"), ValueError);
  EXPECT_TRUE(temp_is_empty());
  // The same capped runner still takes "engine clip", which is 11 bytes, so the cap refuses by
  // size and a refusal does not spoil the next download.
  p = capped.download_url_to_temp("/view?filename=a.mp4&type=output");
  fs::remove(p);
}

// A source of another host wired into the join or the export: nothing is fetched from it, the
// page is told why, and no export folder is made.
TEST_F(ToolCompositesTest, ReferencesOfAnotherHostAreRefused) {
  // The first source is a good local clip, so the join has something to work with before it
  // reaches the refused one. Its temporary copy must be gone at the end as well.
  const std::string clip = make_clip(app_dir / "tool_uploads" / "a.mp4", 1);
  // Neither level of this path exists yet. The check further down looks at the upper one, which
  // would be there even if the export had made just part of the path.
  const fs::path dir = folder.path / "新导出" / "第一集";
  auto msgs = stream("video_concat", {{"params", {{"videos", {clip, other_url("/ok")}}}}});
  expect_well_ended(msgs);
  // A streamed run sends one closing message after its outcome, so the result or the error is the
  // last but one. The other stream tests index the messages in the same way.
  EXPECT_EQ(msgs[msgs.size() - 2]["message"], "❌ 不下载其他主机的文件: 127.0.0.1:" + std::to_string(other_port) + "（请先将它加入素材库）");
  EXPECT_FALSE(fs::exists(comfy_dir / "output" / path_from("合并视频.mp4")));
  msgs = stream("out_final", {{"params", {{"video", other_url("/ok")}, {"save_dir", path_str(dir)}}}});
  expect_well_ended(msgs);
  EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 不下载其他主机的文件: "));
  EXPECT_FALSE(fs::exists(folder.path / "新导出"));
  EXPECT_EQ(requests_to_other(), std::vector<std::string>{});
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ToolCompositesTest, LocalReferencesOutsideTheFoldersAreRefused) {
  fs::create_directories(folder.path / "outside");
  make_clip(folder.path / "outside" / "c.mp4", 1);
  // The link itself lies in an allowed folder but its target does not. It must be refused, so a
  // reference is judged by where it leads and not by how its path reads.
  fs::create_symlink(folder.path / "outside" / "c.mp4", app_dir / "tool_uploads" / "link.mp4");
  // Three ways to reach outside: an absolute path, a link inside an allowed folder, and a relative
  // path that climbs with "..". Each is given to both tools, which must answer with the same text.
  for (const std::string& ref : {std::string("/etc/passwd"), path_str(app_dir / "tool_uploads" / "link.mp4"),
                                std::string("../outside/c.mp4")}) {
    SCOPED_TRACE(ref);
    auto msgs = stream("video_concat", {{"params", {{"videos", ref}}}});
    expect_well_ended(msgs);
    EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 文件不在允许的目录中: "));
    msgs = stream("out_final", {{"params", {{"video", ref}}}});
    expect_well_ended(msgs);
    EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 文件不在允许的目录中: "));
    EXPECT_TRUE(temp_is_empty());
  }
}

// A value of the wrong kind is named in the user's words, never in the programmer's.
TEST_F(ToolCompositesTest, ValuesOfTheWrongKindAreNamedInChinese) {
  struct Case {
    const char* tool;
    Json params;
    std::string said;
  };
  // A number is shown with its value (当前为 5), while a list or an object is named only by its kind.
  // In the last two cases the message is about save_dir although "a.mp4" does not exist either, so
  // the wrong kind is what the user hears about.
  const std::vector<Case> cases = {
      {"video_concat", {{"videos", 5}}, "视频列表必须是列表（当前为 5）"},
      {"video_concat", {{"videos", {{"a", 1}}}}, "视频列表必须是列表（当前为对象）"},
      {"out_final", {{"video", "a.mp4"}, {"save_dir", 5}}, "保存目录必须是文本（当前为 5）"},
      {"out_final", {{"video", "a.mp4"}, {"save_dir", {"甲"}}}, "保存目录必须是文本（当前为列表）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto msgs = stream(c.tool, {{"params", c.params}});
    expect_well_ended(msgs);
    const std::string message = msgs[msgs.size() - 2]["message"];
    // The text is searched for anywhere in the message, since the tool may put its own words
    // around it. text_leaks must then find nothing in the whole message.
    EXPECT_NE(message.find(c.said), std::string::npos) << message;
    EXPECT_TRUE(web::text_leaks(message).empty()) << message;
  }
}

TEST_F(ToolCompositesTest, ConcatWithAndWithoutAudio) {
  // The clips last one and two seconds and both have sound. The joined length must come to about
  // 3.0 seconds, and sound in the output depends on keep_audio alone.
  const std::string a = make_clip(app_dir / "tool_uploads" / "a.mp4", 1, true);
  const std::string b = make_clip(app_dir / "tool_uploads" / "b.mp4", 2, true);
  auto msgs = stream("video_concat", {{"params", {{"videos", {a, b}}, {"output_name", "我的/视频?"}, {"keep_audio", "是"}}}});
  expect_well_ended(msgs);
  // This is a reference into msgs, so it must not be used once msgs is assigned again for the next
  // run below.
  const Json& result = msgs[msgs.size() - 2];
  ASSERT_EQ(result["type"], "result") << result.dump();
  EXPECT_EQ(result["filename"], "我的视频.mp4");
  EXPECT_EQ(result["text"], "已合并 2 个视频");
  const std::string url = result["url"];
  EXPECT_TRUE(utf8::starts_with(url, client->base_url() + "/view?")) << url;
  // The query is compared as a map of decoded values, so neither the order of the parameters nor
  // the escaping of the Chinese name matters. An empty subfolder must still be present.
  EXPECT_EQ(testing_support::query_of(url),
            (std::map<std::string, std::string>{{"filename", "我的视频.mp4"}, {"subfolder", ""}, {"type", "output"}}));
  const fs::path out = comfy_dir / "output" / path_from("我的视频.mp4");
  EXPECT_NEAR(clip_seconds(out), 3.0, 0.3);
  EXPECT_TRUE(has_audio(out));
  EXPECT_TRUE(temp_is_empty());

  msgs = stream("video_concat", {{"params", {{"videos", {a, b}}}}});  // form default "否", default name
  expect_well_ended(msgs);
  EXPECT_EQ(msgs[msgs.size() - 2]["filename"], "合并视频.mp4");
  // Both sources have an audio track, so a silent output shows that the join left it out by
  // default.
  EXPECT_FALSE(has_audio(comfy_dir / "output" / path_from("合并视频.mp4")));

  // A single path given as plain text counts as a list of one. With no parameters at all the run
  // still ends in the normal way, with an error that no video arrived.
  msgs = stream("video_concat", {{"params", {{"videos", a}}}});
  EXPECT_EQ(msgs[msgs.size() - 2]["text"], "已合并 1 个视频");
  msgs = stream("video_concat", Json::object());
  EXPECT_EQ(msgs[msgs.size() - 2]["message"], "❌ 未接收到上游视频");
  expect_well_ended(msgs);
}

// A join of a file that is no video names the user's clip, never the copy it was made from.
TEST_F(ToolCompositesTest, AJoinOfNoVideoNamesTheUsersClip) {
  const std::string a = make_clip(app_dir / "tool_uploads" / "a.mp4", 1);
  const fs::path fake = app_dir / "tool_uploads" / "假视频.mp4";
  // The name says .mp4 but the content is plain text, so the file passes as a clip until it is
  // probed and converted.
  webtest::write(fake, "这不是视频");
  std::vector<std::string> statuses;
  auto msgs = run_branch([&](const PushFn& push) { routes->video_concat({{"videos", {a, path_str(fake)}}}, push); },
                         [&](const Json& m) {
                           if (m["type"] == "status") statuses.push_back(m["message"].get<std::string>());
                         });
  // The error and the status lines name the file as the user knows it. The loop below makes sure
  // that "orvane_tool_", a piece of the temporary copies' names, does not show up in any status
  // line.
  EXPECT_EQ(msgs.back()["message"], "❌ 合并失败: 视频「假视频.mp4」无法转换为 H.264，它可能已损坏或不是有效的视频文件");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "   转换为 H.264: 假视频.mp4（无法探测）"), statuses.end())
      << Json(statuses).dump();
  for (const std::string& line : statuses) EXPECT_EQ(line.find("orvane_tool_"), std::string::npos) << line;
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ToolCompositesTest, StopDuringTheSecondOfThreeDownloads) {
  std::vector<std::string> clips;
  for (const char* n : {"1.mp4", "2.mp4", "3.mp4"}) clips.push_back(make_clip(app_dir / "tool_uploads" / n, 1));
  // Counts the announcements of downloads. The stop is requested from inside the second one; if
  // the branch went on to the third clip, the count would be 3 instead of 2.
  size_t downloads_seen = 0;
  auto msgs = run_branch([&](const PushFn& push) { routes->video_concat({{"videos", clips}}, push); },
                         [&](const Json& m) {
                           if (m["type"] == "status" && utf8::starts_with(m["message"].get<std::string>(), "  ⬇ 下载视频 ")) {
                             if (++downloads_seen == 2) runs->request_stop();
                           }
                         });
  EXPECT_EQ(downloads_seen, 2u);
  EXPECT_EQ(msgs.back()["message"], "⏹ 任务已停止");
  EXPECT_TRUE(temp_is_empty());
  // Looks for the default output name, since no output_name was given: a stopped join leaves no
  // file in the engine's folder.
  EXPECT_FALSE(fs::exists(comfy_dir / "output" / path_from("合并视频.mp4")));
}

TEST_F(ToolCompositesTest, FinalExport) {
  const std::string a = make_clip(app_dir / "tool_uploads" / "a.mp4", 1);
  const std::string b = make_clip(app_dir / "tool_uploads" / "b.mp4", 2);
  const fs::path dir = folder.path / "作品";
  // One call checks several rules: the first of the two videos is exported, the colon is dropped
  // from the title to make the file name, the spaces around save_dir are cut off, and the folder
  // is created when it is missing.
  auto msgs = stream("out_final", {{"params", {{"videos", {a, b}}, {"work_title", "第1集：开端"}, {"save_dir", " " + path_str(dir) + " "}}}});
  expect_well_ended(msgs);
  const Json& result = msgs[msgs.size() - 2];
  ASSERT_EQ(result["type"], "result") << result.dump();
  const fs::path final_path = dir / path_from("第1集开端.mp4");
  EXPECT_EQ(result["url"], "file://" + path_str(final_path));
  EXPECT_EQ(result["files"], Json::array({path_str(final_path)}));
  // The export is a byte-for-byte copy of the first clip, not a new encoding. The clips differ in
  // length, so a copy of b would not match.
  EXPECT_EQ(read_file(final_path), read_file(a));
  EXPECT_TRUE(temp_is_empty());

  // blanks: the default export folder; a relative folder is refused
  msgs = stream("out_final", {{"params", {{"video", b}, {"save_dir", "   "}}}});
  EXPECT_EQ(msgs[msgs.size() - 2]["type"], "result");
  EXPECT_TRUE(fs::exists(folder.path / "exports" / path_from("我的短剧.mp4")));
  // The clip is the one that was exported a moment ago, so the failure can only come from the
  // relative folder.
  msgs = stream("out_final", {{"params", {{"video", b}, {"save_dir", "relative/dir"}}}});
  EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 导出失败: "));
  EXPECT_TRUE(temp_is_empty());

  // a download that fails makes no folder: the export folder comes only with its file
  const fs::path fresh = folder.path / "新目录" / "作品";
  msgs = stream("out_final", {{"params", {{"video", "/view?filename=none.mp4&type=output"}, {"save_dir", path_str(fresh)}}}});
  expect_well_ended(msgs);
  EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 导出失败: 下载失败 HTTP 404"))
      << msgs[msgs.size() - 2].dump();
  // Checks the upper of the two new levels, so that a half-made path would be noticed too.
  EXPECT_FALSE(fs::exists(folder.path / "新目录"));
  EXPECT_TRUE(temp_is_empty());
}

// A copy that fails (a full folder) leaves the earlier export as it was.
TEST_F(ToolCompositesTest, FailedExportCopyKeepsTheEarlierExport) {
  const fs::path small = folder.path / "small";
  fs::create_directories(small);
  // A mount of 64 KiB gives a folder that really runs full. Mounting needs rights that a test
  // machine may not grant, in which case the test is skipped instead of failing.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  // Created after the mount has succeeded, so a skipped test unmounts nothing. Its destructor runs
  // when the test body ends, by an early return too, and therefore before the fixture's TearDown
  // deals with the folders.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount(p.c_str()); }
  } unmount{small};
  // Has the very name the new export will get from its title, so a copy written straight over it
  // would destroy it. The new source is 200 KiB and cannot fit into 64 KiB.
  webtest::write(small / "作品.mp4", "earlier export");
  const std::string big = path_str(app_dir / "tool_uploads" / "big.mp4");
  webtest::write(big, std::string(200 * 1024, 'v'));
  auto msgs = stream("out_final", {{"params", {{"video", big}, {"work_title", "作品"}, {"save_dir", path_str(small)}}}});
  expect_well_ended(msgs);
  EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 导出失败: "));
  EXPECT_EQ(read_file(small / "作品.mp4"), "earlier export");
  size_t entries = 0;
  // Counts each entry of the folder. One means the earlier export alone is there, with no partial
  // copy beside it.
  for (const auto& e : fs::directory_iterator(small)) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(temp_is_empty());
}

// Supplies a language model answer with three storyboards and matching tool parameters, so that
// batch runs can be compared with known prompts, durations and names.
class BatchStoryboardTest : public ToolCompositesTest {
 protected:
  // The title holds a colon and an exclamation mark, which must vanish from the file name but stay
  // in the result text. The second duration is 2.9, a fraction, while the others are whole
  // numbers.
  Json split_reply() {
    Json boards = Json::array();
    for (int i = 1; i <= 3; ++i)
      boards.push_back({{"index", i}, {"scene", "场景" + std::to_string(i)}, {"image_prompt", "image " + std::to_string(i)},
                        {"video_prompt", "motion " + std::to_string(i)}, {"duration", i == 2 ? Json(2.9) : Json(1)}});
    return {{"title", "海边：日出!"}, {"storyboards", boards}};
  }
  // The video seed is text on purpose and fits just the tests that call the branch directly. Runs
  // through the route take form_params, which replaces that one value by -1.
  Json params() {
    return {{"custom_prompt", "剧本"}, {"resolution", "96x64 (3:2)"}, {"fps", 8}, {"image_seed", 7}, {"video_seed", "x"}};
  }
  // The same as the page sends them through the route, which refuses a seed that is no number.
  Json form_params() {
    Json p = params();
    p["video_seed"] = -1;
    return p;
  }
};

TEST_F(BatchStoryboardTest, ThreeStoryboardsJoined) {
  // The answer is wrapped in a Markdown code fence here and is bare JSON in the failure test
  // below; both forms must be read.
  engine->set_llm_answer("```json\n" + split_reply().dump() + "\n```");
  auto msgs = stream("batch_storyboard", {{"params", form_params()}});
  expect_well_ended(msgs);
  const Json& result = msgs[msgs.size() - 2];
  ASSERT_EQ(result["type"], "result") << result.dump();
  EXPECT_EQ(result["filename"], "海边日出_完整视频.mp4");
  EXPECT_EQ(result["text"], "已生成 3 个分镜的完整视频：海边：日出!");
  // Fixes the order at the end of a run: the last status line, then the result, then the closing
  // message.
  EXPECT_EQ(msgs[msgs.size() - 3]["message"], "🏆 完整视频生成完成: 海边日出_完整视频.mp4");
  // the joined video lasts the clips' sum (1, 2 and 1 seconds of frames)
  const fs::path joined = comfy_dir / "output" / path_from("海边日出_完整视频.mp4");
  // Adds up the clips in the engine's output folder, leaving out the joined file, which would
  // otherwise double the sum.
  double sum = 0;
  int clip_count = 0;
  for (const auto& e : fs::recursive_directory_iterator(comfy_dir / "output"))
    if (e.path().extension() == ".mp4" && e.path() != joined) {
      sum += clip_seconds(e.path());
      ++clip_count;
    }
  EXPECT_EQ(clip_count, 3);
  // Without this lower bound, clips and a join that all had zero length would satisfy the
  // comparison below.
  EXPECT_GT(sum, 0.5);
  EXPECT_NEAR(clip_seconds(joined), sum, 0.2);

  // what the engine saw: each image prompt, landscape, and each clip's first frame
  std::vector<std::string> image_prompts, first_frames;
  for (const auto& q : engine->requests_to("/prompt")) {
    if (q.method != "POST") continue;
    const Json p = q.json()["prompt"];
    // Node 332 is the test's mark for an image workflow, and its value is the prompt. Node 173
    // must be true because 96x64 is wider than high. Prompts are collected in the order they were
    // sent, so the later comparison checks the order of the storyboards too.
    if (p.contains("332")) {
      image_prompts.push_back(p["332"]["inputs"]["value"]);
      EXPECT_EQ(p["173"]["inputs"]["value"], true);
    }
    // Looks for the loader by class and not by id. Three names in total means each storyboard's
    // clip got one first frame, which matches the three uploads counted below.
    for (const auto& [id, node] : p.items())
      if (node["class_type"] == "LoadImage") first_frames.push_back(node["inputs"]["image"]);
  }
  EXPECT_EQ(image_prompts, (std::vector<std::string>{"image 1", "image 2", "image 3"}));
  EXPECT_EQ(first_frames.size(), 3u);
  const auto uploads = engine->requests_to("/upload/image");
  EXPECT_EQ(uploads.size(), 3u);
  for (const auto& name : first_frames) EXPECT_TRUE(utf8::ends_with(name, ".png")) << name;
  EXPECT_TRUE(temp_is_empty());
  // Once the run is over, no engine prompt may remain listed as belonging to it.
  EXPECT_TRUE(runs->prompts().empty());
}

TEST_F(BatchStoryboardTest, FailureAtTheSecondJoinsNothing) {
  engine->set_llm_answer(split_reply().dump());
  auto msgs = run_branch([&](const PushFn& push) { routes->batch_storyboard(effective_params("batch_storyboard", params()), push); },
                         [&](const Json& m) {
                           // The engine starts failing at SaveImage when the second storyboard is
                           // announced. The first has its image by then, so the error must name
                           // storyboard 2, and the third must not be announced.
                           if (m["type"] == "status" && utf8::starts_with(m["message"].get<std::string>(), "🎬 [2/3]")) {
                             fake::NodeScript fail;
                             fail.error_type = "RuntimeError";
                             engine->set_node_script("SaveImage", fail);
                           }
                         });
  EXPECT_TRUE(utf8::starts_with(msgs.back()["message"].get<std::string>(), "❌ 分镜2 生图失败: 任务失败: "))
      << msgs.back().dump();
  for (const auto& m : msgs) EXPECT_NE(m["message"], "🎬 [3/3] 场景3");
  EXPECT_FALSE(fs::exists(comfy_dir / "output" / path_from("海边日出_完整视频.mp4")));
  EXPECT_TRUE(temp_is_empty());

  // An answer without JSON ends the run with an error that repeats the raw answer, so the user can
  // see what the model said.
  engine->set_llm_answer("no json here");
  msgs = stream("batch_storyboard", {{"params", form_params()}});
  expect_well_ended(msgs);
  EXPECT_EQ(msgs[msgs.size() - 2]["message"], "❌ LLM 未输出有效分镜JSON，原始输出: no json here");
}

TEST_F(ToolCompositesTest, UploadNamesTypesAndFigures) {
  // Builds the multipart body by hand to control the exact file name sent. The part is always
  // declared as octet-stream, so the declared type gives the server no hint of the real kind.
  auto upload = [&](const std::string& name, const std::string& content) {
    const std::string boundary = "----tb45";
    // a quoted-string: the backslash goes escaped
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       utf8::replace(name, "\\", "\\\\") +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    auto r = web.post_t("/api/tools/upload", body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    return std::make_pair(r.status, parse_json(r.body));
  };
  const std::string png = png_bytes();
  const std::string clip = read_file(make_clip(folder.path / "c.mp4", 1));
  struct Case {
    std::string name, type, stored, content;
  };
  // Both kinds of slash end a folder part, so just the last piece is stored. The extension is read
  // without regard to case. A name with an unknown extension, with none, or made of ".mp4" alone
  // is taken as an image, and the PNG content then fits.
  for (const auto& c : std::vector<Case>{{"a/b/x.png", "image", "x.png", png},
                                         {"..\\x.png", "image", "x.png", png},
                                         {"clip.MP4", "video", "clip.MP4", clip},
                                         {"notes.txt", "image", "notes.txt", png},
                                         {"noext", "image", "noext", png},
                                         {".mp4", "image", ".mp4", png}}) {
    SCOPED_TRACE(c.name);
    auto [status, body] = upload(c.name, c.content);
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["type"], c.type);
    EXPECT_EQ(body["filename"], c.name);
    const fs::path stored = path_from(body["path"].get<std::string>());
    EXPECT_EQ(stored.parent_path(), app_dir / "tool_uploads");
    const std::string fname = path_str(stored.filename());
    // The stored name starts with nine extra characters before the user's name, so the comparison
    // begins at index 9. The reply's filename field, by contrast, repeats the name exactly as it
    // was sent.
    EXPECT_EQ(fname.substr(9), c.stored);
    EXPECT_EQ(read_file(stored), c.content);
    EXPECT_EQ(body.contains("video_fps"), c.type == "video");
  }

  // content that is not what the name or kind says is refused as the material library
  // refuses it, and nothing stays in the upload folder
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(app_dir / "tool_uploads")) kept += e.is_regular_file();
  // The name picks the expected kind and the content has to match it: notes.txt was accepted above
  // with PNG bytes and is refused here with text. The first 20 bytes of a PNG still carry its
  // signature but end inside the header, so that file is reported as damaged and not as "no
  // image".
  for (const auto& [name, content, why] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"fake.png", "这只是一段文字", "文件内容不是图片（支持 PNG、JPEG、WebP、GIF、BMP），未保存"},
           {"page.png", "<!DOCTYPE html><html><body>login</body></html>",
            "文件内容不是图片（支持 PNG、JPEG、WebP、GIF、BMP），未保存"},
           {"cut.png", png.substr(0, 20), "图片已损坏或无法解码，未保存"},
           {"fake.mp4", "not a video", "文件内容不是视频（支持 MP4、MOV、AVI、MKV、WebM），未保存"},
           {"song.mp3", "not a song", "文件内容不是音频（支持 MP3、WAV、AAC、M4A、FLAC、OGG），未保存"},
           {"notes.txt", "plain notes", "文件内容不是图片（支持 PNG、JPEG、WebP、GIF、BMP），未保存"}}) {
    SCOPED_TRACE(name);
    auto [status, body] = upload(name, content);
    EXPECT_EQ(status, 400) << body.dump();
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["error"], why);
  }
  size_t after = 0;
  for (const auto& e : fs::directory_iterator(app_dir / "tool_uploads")) after += e.is_regular_file();
  EXPECT_EQ(after, kept);
  // no stray part files
  for (const auto& e : fs::directory_iterator(app_dir / "tool_uploads"))
    EXPECT_FALSE(is_write_temporary(path_str(e.path().filename())));

  auto r = web.post_t("/api/tools/upload", "", {{"Content-Type", "multipart/form-data; boundary=x"}});
  EXPECT_EQ(r.status, 400);

  // Makes a test clip with a given rate and an exact number of frames, uploads it and returns the
  // reply. The same file is overwritten on each call.
  auto figures = [&](const std::string& rate, int frames) {
    const fs::path p = folder.path / "v.mp4";
    auto run = platform::run({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc2=size=32x32:rate=" + rate, "-frames:v", std::to_string(frames), "-c:v", "libx264",
                              "-pix_fmt", "yuv420p", p.string()},
                             std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return upload("v.mp4", read_file(p)).second;
  };
  // 250 frames at 25 per second give exactly 10.0 seconds.
  Json v = figures("25", 250);
  EXPECT_EQ(v["video_frame_count"], 250);
  EXPECT_EQ(v["video_fps"], 25.0);
  EXPECT_EQ(v["video_duration"], 10.0);
  // 24000/1001 is about 23.976 and is reported as 23.98. The duration is the frame count divided
  // by that rounded rate: 48 / 23.98 is about 2.002, which rounds to 2.0.
  v = figures("24000/1001", 48);
  EXPECT_EQ(v["video_fps"], 23.98);
  EXPECT_EQ(v["video_duration"], py::round(v["video_frame_count"].get<double>() / 23.98, 2));
}

}  // namespace
}  // namespace orvane::tools
