// The export routes over real HTTP with real ffmpeg and three tiny lavfi clips: the document,
// the project zip (regular files only, links not followed), the clip overview, the join with
// its download, the clips zip with plain entry names, the refusals; two joins at once, and a
// join killed part-way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "production/project_routes_fixture.h"
#include "production/routes/project_routes_detail.h"
#include "production/zip_read.h"

namespace orvane::production::routes_test {
namespace {

// The processes a killed join forked (ffprobe, ffmpeg) can still be dying after the join's own
// process is reaped, and one forked a moment before the kill still holds the part folder's
// lock: wait until every part folder's lock is free.
void wait_for_part_locks_freed(const sfs::path& folder) {
  // A round that finds every lock free ends the wait. With 10000 rounds and a sleep of 1 ms after
  // each, a lock that is never freed is reported after ten seconds at the earliest.
  for (int i = 0; i < 10000; ++i) {
    bool held = false;
    for (const auto& e : sfs::directory_iterator(folder)) {
      // The joined video lies in the same folder as the part folders, so entries without ".part-"
      // in their name are passed over.
      if (e.path().filename().string().find(".part-") == std::string::npos) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // A part folder removed between the listing and the open gives -1 here and counts as free,
      // because nothing is left to wait for.
      if (fd < 0) continue;
      // A flock belongs to the open file description, so a forked process that inherited the
      // descriptor keeps the lock after its parent is dead. LOCK_NB makes the try return at once,
      // and a lock gained here is given back straight away so that the probe itself blocks nobody.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::flock(fd, LOCK_UN);
      else held = true;
      ::close(fd);
    }
    if (!held) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // ADD_FAILURE marks the test failed but lets it run on, so the caller's later checks still
  // report.
  ADD_FAILURE() << "a part folder stays locked";
}

Json body_of(const webtest::RawReply& r) { return parse_json(r.body); }

// The entry names of a zip held in memory.
std::vector<std::string> zip_names(const std::string& bytes, const sfs::path& scratch) {
  // zip_open takes a path, so the bytes go to a file first. That file is left in place, and
  // callers hand the same path to outside_tools_accept afterwards.
  testing_support::spit(scratch, bytes);
  int err = 0;
  zip_t* za = zip_open(scratch.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << err;
  std::vector<std::string> out;
  // An unreadable archive gives an empty list together with the failure recorded above. ASSERT_NE
  // cannot be used here, as it returns without a value and this function returns one.
  if (!za) return out;
  // The names belong to the open archive; push_back copies each into a std::string before
  // zip_close ends their life.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, ZIP_FL_ENC_GUESS));
  zip_close(za);
  return out;
}

// The whole entry name must match, folders included: "old.mp4" is not found where the zip holds
// "exports/old.mp4".
bool has_name(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

class ExportRoutesTest : public ProjectRoutesTest {
 protected:
  // A project titled `title` with confirmed clips for the shots (real one-second clips).
  std::string clip_project(const std::string& title, const std::vector<std::string>& shots) {
    const std::string pid = project({{"title", title}});
    Json list = Json::array();
    // The action text carries a space and an exclamation mark on purpose for the clips zip, whose
    // entry names show it as 走进房间.
    for (const auto& shot : shots) list.push_back(Json{{"shot_id", shot}, {"action", "走进 房间!"}});
    store.save_stage(pid, "storyboard", Json{{"shots", list}});
    for (const auto& shot : shots) {
      const Json a = add_asset(pid, KIND_STORYBOARD_VIDEO, shot, STATE_CONFIRMED, true);
      // The clip is written to the path the record already names, so the join and the probe read a
      // real video there. With default options it lasts about one second, which the duration
      // checks count on: three shots give 3.0, four give 4.0.
      testing_support::make_clip(path_from(a["media_path"].get<std::string>()), testing_support::ClipOptions{});
    }
    return pid;
  }
  // The pid goes in unescaped, so odd ids such as "a:b" are put in the URL as written. The tail
  // may carry a query string.
  std::string url(const std::string& pid, const std::string& tail) { return "/api/project/" + pid + "/" + tail; }
};

TEST_F(ExportRoutesTest, SafeTitleKeepsLettersAndNumbersAndTheRoutesSet) {
  struct Case {
    std::string title, keep, want;
  };
  // The same title gives 雨夜(上) when keep lists the brackets and 雨夜上 when it does not; the space
  // goes in both. ² and Ⅻ count as numbers though they are not plain digits. A title with nothing
  // left, or an empty one, falls back to the second argument, P1.
  for (const Case& c : {Case{"雨 夜 (上)", "._-（）()", "雨夜(上)"}, Case{"雨 夜 (上)", "._-", "雨夜上"},
                        Case{"第²集 Ⅻ v1.0", "._-", "第²集Ⅻv1.0"}, Case{"  ?*/ ", "._-", "P1"},
                        Case{"", "._-", "P1"}, Case{"a/b\\c:d", "._-", "abcd"}}) {
    EXPECT_EQ(safe_title(c.title, "P1", c.keep), c.want) << c.title;
  }
}

TEST_F(ExportRoutesTest, TheDocumentComesAsMarkdownUnlessTxtIsAskedExactlyNamedAfterTheProject) {
  serve();
  const std::string pid = project({{"title", "雨 夜"}});
  // The title's space is already gone from the expected name: 雨 夜 becomes 雨夜 before the suffix is
  // added.
  const std::string name = "%E9%9B%A8%E5%A4%9C_%E7%94%9F%E4%BA%A7%E6%96%87%E6%A1%A3";  // 雨夜_生产文档
  auto r = web.get_t(url(pid, "export?format=txt"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(r.header("content-disposition").find(name + ".txt"), std::string::npos) << r.header("content-disposition");
  // The txt body must equal the converted text of a document built directly here, so the route may
  // add nothing of its own.
  EXPECT_EQ(r.body, markdown_to_text(documents.build_document(pid)));
  // The format is compared exactly: a missing one, a capitalised TXT and an unknown pdf all give
  // markdown rather than a refusal.
  for (const std::string q : {"", "?format=TXT", "?format=pdf"}) {
    r = web.get_t(url(pid, "export" + q));
    EXPECT_EQ(r.header("content-type"), "text/markdown; charset=utf-8") << q;
    EXPECT_NE(r.header("content-disposition").find(name + ".md"), std::string::npos) << q;
  }
}

TEST_F(ExportRoutesTest, TheProjectZipHoldsTheRegularFilesOfTheFolderOnly) {
  serve();
  const std::string pid = project({{"title", "雨 夜"}});
  const sfs::path dir = store.project_dir(pid);
  sfs::create_directories(dir / "exports");
  testing_support::spit(dir / "exports" / "old.mp4", "video");
  // The link's target lies outside the project folder, so an entry for it could come only from
  // following a link.
  testing_support::spit(folder.path / "secret.txt", "secret");
  sfs::create_symlink(folder.path / "secret.txt", dir / "link.txt");
  // Following this folder link would bring in names such as up/secret.txt, which the prefix check
  // on the entries below would catch.
  sfs::create_directory_symlink(folder.path, dir / "up");
  const auto temporary = [] {
    std::set<sfs::path> out;
    for (const auto& e : sfs::directory_iterator(sfs::temp_directory_path()))
      if (e.path().filename().string().rfind("orvane_export_", 0) == 0) out.insert(e.path());
    return out;
  };
  // The system's temporary folder is shared, so files already there under this prefix are noted
  // before the request and not blamed on it.
  const std::set<sfs::path> before = temporary();
  const auto r = web.get_t(url(pid, "export_zip"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_NE(r.header("content-disposition").find("_" + pid + ".zip"), std::string::npos);
  EXPECT_NE(r.header("content-disposition").find("%E9%9B%A8%E5%A4%9C_"), std::string::npos);  // 雨夜_
  const auto names = zip_names(r.body, folder.path / "got.zip");
  // Entry names are relative to the project folder: meta.json stands at the top of the zip,
  // without the pid in front.
  EXPECT_TRUE(has_name(names, "meta.json"));
  EXPECT_TRUE(has_name(names, "exports/old.mp4"));
  EXPECT_FALSE(has_name(names, "link.txt"));
  for (const auto& n : names) EXPECT_EQ(n.rfind("up/", 0), std::string::npos) << n;
  testing_support::outside_tools_accept(folder.path / "got.zip", names.size());
  // Nothing is left in the temporary folder (other programs' files may come and go meanwhile).
  for (const auto& p : temporary()) EXPECT_TRUE(before.count(p)) << p;

  // An id of the right form with no project behind it gets 404, whereas a malformed id such as
  // "a:b" gets 400.
  EXPECT_EQ(web.get_t(url("20990101_00000000", "export_zip")).status, 404);
  EXPECT_EQ(body_of(web.get_t(url("20990101_00000000", "export_zip")))["error"], "项目不存在");
}

TEST_F(ExportRoutesTest, TheJoinStreamsItsStepsAndTheDownloadServesTheJoinedVideo) {
  serve();
  const std::string pid = clip_project("雨夜 (上)", {"S01", "S02", "S03"});
  auto status = body_of(web.get_t(url(pid, "videos_status")));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["confirmed_count"], 3);

  // Before the first join there is no file to serve, so the download must answer 404.
  EXPECT_EQ(web.get_t(url(pid, "download_concat_video")).status, 404);
  const auto events = stream(url(pid, "export_concat_video"));
  const auto types = types_of(events);
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  const auto msgs = messages_of(events, "status");
  // One message for collecting, one for the count, one for each of the three shots and one for the
  // start make six, so the indexes up to 5 used below exist.
  ASSERT_GE(msgs.size(), 6u);
  EXPECT_EQ(msgs[0], "📋 正在收集已确认的分镜视频...");
  EXPECT_EQ(msgs[1], "✅ 找到 3 个已确认视频");
  // The 0 is not the clip's measured length, as each clip runs about one second; the storyboard
  // shots made by clip_project carry no duration.
  EXPECT_EQ(msgs[2], "  1. S01 (0秒)");
  EXPECT_EQ(msgs[5], "🎬 开始拼接视频...");
  const auto result = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["type"] == "result"; });
  ASSERT_NE(result, events.end()) << Json(events).dump();
  const Json data = (*result)["data"];
  EXPECT_EQ(data["video_count"], 3);
  EXPECT_EQ(data["download_url"], "/api/project/" + pid + "/download_concat_video");
  // The file name is made from the title with the space dropped and the brackets kept.
  const sfs::path out = store.project_dir(pid) / "exports" / "雨夜(上)_完整视频.mp4";
  EXPECT_EQ(data["output_path"], out.string());
  const auto info = videos.probe_video(out.string());
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration, 3.0, 0.2);

  const auto r = web.get_t(url(pid, "download_concat_video"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "video/mp4");
  EXPECT_EQ(r.body, testing_support::slurp(out));
}

TEST_F(ExportRoutesTest, TheClipsZipKeepsEveryEntryAPlainNameInside) {
  serve();
  // These shot ids hold slashes and a parent step. Each entry keeps just the last part, so "../x"
  // becomes x, and "a/S02" and "b/S02" both become S02; the second of the two then gets _2 to stay
  // distinct.
  const std::string pid = clip_project("雨夜", {"../x", "a/S02", "b/S02"});
  const auto r = web.get_t(url(pid, "export_all_videos_zip"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.header("content-disposition").find("%E5%88%86%E9%95%9C%E8%A7%86%E9%A2%91%E5%90%88%E9%9B%86.zip"),
            std::string::npos);  // 分镜视频合集.zip
  const auto names = zip_names(r.body, folder.path / "clips.zip");
  ASSERT_EQ(names.size(), 3u);
  testing_support::outside_tools_accept(folder.path / "clips.zip", names.size());
  // A set drops repeats, so three names left means no entry hides another when the zip is
  // unpacked.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 3u);
  EXPECT_TRUE(has_name(names, "x_走进房间.mp4")) << Json(names).dump();
  EXPECT_TRUE(has_name(names, "S02_走进房间.mp4")) << Json(names).dump();
  EXPECT_TRUE(has_name(names, "S02_走进房间_2.mp4")) << Json(names).dump();
  for (const auto& n : names) {
    EXPECT_EQ(n.find('/'), std::string::npos) << n;
    EXPECT_EQ(n.find(".."), std::string::npos) << n;
  }
}

TEST_F(ExportRoutesTest, NoConfirmedClipsAndBadIdsAreRefused) {
  serve();
  const std::string pid = project();
  // This clip is generated but not confirmed, and the routes below must treat the project as
  // having none.
  add_asset(pid, KIND_STORYBOARD_VIDEO, "S01", STATE_GENERATED, true);
  auto r = web.get_t(url(pid, "export_all_videos_zip"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["error"], "没有已确认的分镜视频");
  const auto events = stream(url(pid, "export_concat_video"));
  // The refusal of a join travels inside the event stream: an error event followed by the closing
  // done, with no result.
  EXPECT_EQ(types_of(events), (std::vector<std::string>{"status", "error", "done"}));
  EXPECT_EQ(messages_of(events, "error"), std::vector<std::string>{"没有已确认的分镜视频，无法拼接"});
  EXPECT_EQ(body_of(web.get_t(url(pid, "download_concat_video")))["error"], "拼接视频不存在，请先生成");

  for (const std::string tail : {"export", "export_zip", "videos_status", "export_concat_video",
                                 "download_concat_video", "export_all_videos_zip"}) {
    // For "a:b" every route must answer 400. For ".." any status but 200 will do, since a dot
    // segment in a URL may be resolved before it reaches a route.
    const auto bad = web.get_t(url("a:b", tail));
    EXPECT_EQ(bad.status, 400) << tail;
    EXPECT_NE(web.get_t(url("..", tail)).status, 200) << tail;
  }
}

TEST_F(ExportRoutesTest, TwoJoinsAtOnceGiveOneWholeFile) {
  serve();
  const std::string pid = clip_project("雨夜", {"S01", "S02", "S03"});
  // std::launch::async puts each request on its own thread. The default policy could put both off
  // until get() and so run them one after the other.
  auto a = std::async(std::launch::async, [&] { return stream(url(pid, "export_concat_video")); });
  auto b = std::async(std::launch::async, [&] { return stream(url(pid, "export_concat_video")); });
  for (auto* f : {&a, &b}) {
    const auto events = f->get();
    const auto types = types_of(events);
    // Both callers must get a result: the join that comes second is neither refused nor left
    // without an answer.
    EXPECT_EQ(std::count(types.begin(), types.end(), "result"), 1);
  }
  const sfs::path out = store.project_dir(pid) / "exports" / "雨夜_完整视频.mp4";
  const auto info = videos.probe_video(out.string());
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration, 3.0, 0.2);
  for (const auto& e : sfs::directory_iterator(out.parent_path()))
    EXPECT_EQ(e.path(), out) << "left behind: " << e.path();
}

// A shot whose redo is not made yet and a shot without any clip: the join names both and joins
// nothing; told to use the earlier clip, it still names the shot that has none; once that shot
// has its clip, the earlier answer joins every shot.
TEST_F(ExportRoutesTest, TheJoinNamesTheShotsItLacksAndUsesAnEarlierClipWhenTold) {
  serve();
  const std::string pid = clip_project("雨夜", {"S01", "S02", "S03"});
  Json board = store.load_stage(pid, "storyboard");
  // S04 is added to the storyboard with no clip record at all, so it lacks a clip in another way
  // than S02, whose redo is pending.
  board["shots"].push_back(Json{{"shot_id", "S04"}});
  store.save_stage(pid, "storyboard", board);
  // S02 redone: its earlier clip kept in the history, the new one not made.
  Json s02;
  for (const auto& a : library.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO))
    if (a["owner_ref"] == "S02") s02 = a;
  library.redo_asset(pid, s02["asset_id"].get<std::string>(), false);
  // This is the path the route writes to, which lets the loop below check that a refused join
  // leaves no film there.
  const std::string out = concat_video_path(*services, pid);

  // Gives the first missing event, or a null Json when the stream has none; the caller asserts on
  // null before reading its fields.
  auto missing_of = [](const std::vector<Json>& events) {
    for (const auto& e : events)
      if (e["type"] == "missing") return e;
    return Json();
  };
  // Without an answer the event names S02 and S04 and offers the earlier clips. With "earlier" S02
  // is covered by its history, so S04 alone is named and the offer is gone, as it has no earlier
  // clip to use.
  for (const std::string answer : {"", "earlier"}) {
    SCOPED_TRACE(answer);
    const auto events = stream(url(pid, "export_concat_video") + (answer.empty() ? "" : "?missing=" + answer));
    const Json missing = missing_of(events);
    ASSERT_FALSE(missing.is_null()) << Json(events).dump();
    std::vector<std::string> shots;
    for (const auto& sh : missing["shots"]) shots.push_back(sh["owner_ref"].get<std::string>());
    EXPECT_EQ(shots, answer.empty() ? (std::vector<std::string>{"S02", "S04"}) : std::vector<std::string>{"S04"});
    EXPECT_NE(missing["message"].get<std::string>().find("S04（没有视频片段）"), std::string::npos) << missing["message"];
    EXPECT_EQ(missing["can_use_earlier"], answer.empty());
    const auto types = types_of(events);
    EXPECT_EQ(std::count(types.begin(), types.end(), "result"), 0);
    for (const auto& m : messages_of(events, "status")) EXPECT_EQ(m.find("拼接完成"), std::string::npos) << m;
    EXPECT_FALSE(sfs::exists(path_from(out)));
  }
  const Json s04 = add_asset(pid, KIND_STORYBOARD_VIDEO, "S04", STATE_CONFIRMED, true);
  testing_support::make_clip(path_from(s04["media_path"].get<std::string>()), testing_support::ClipOptions{});
  const auto events = stream(url(pid, "export_concat_video?missing=earlier"));
  const auto result = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["type"] == "result"; });
  ASSERT_NE(result, events.end()) << Json(events).dump();
  EXPECT_EQ((*result)["data"]["video_count"], 4);
  // Joining with the earlier clip must not settle the redo: S02 still waits in the prompt-ready
  // state.
  EXPECT_EQ(state_of(pid, s02["asset_id"].get<std::string>()), STATE_PROMPT_READY);
  const Json film = body_of(web.get_t(url(pid, "videos_status")))["film"];
  EXPECT_EQ(film["video_count"], 4);
  // Shots are listed in storyboard order, so index 1 is S02, the one that went in with its earlier
  // clip.
  EXPECT_EQ(film["shots"][1]["earlier"], true);
  EXPECT_NEAR(film["duration_sec"].get<double>(), 4.0, 0.3);
}

// After the join the film names the shots changed since: a clip made again (newer than the
// film) or marked as made from an image since replaced; the project read carries the same list.
// A shot whose clip record was deleted is named among the missing ones.
TEST_F(ExportRoutesTest, TheFilmNamesTheShotsChangedSinceItWasJoinedAndTheMissingRecords) {
  serve();
  const std::string pid = clip_project("雨夜", {"S01", "S02", "S03"});
  const auto events = stream(url(pid, "export_concat_video"));
  ASSERT_TRUE(std::any_of(events.begin(), events.end(), [](const Json& e) { return e["type"] == "result"; })) << Json(events).dump();
  Json status = body_of(web.get_t(url(pid, "videos_status")));
  // Right after a join both lists are present and empty, not absent.
  EXPECT_EQ(status["film"]["changed"], Json::array());
  EXPECT_EQ(status["missing"], Json::array());

  std::map<std::string, Json> clips;
  for (const auto& a : library.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO)) clips[a["owner_ref"]] = a;
  const sfs::path film = path_from(concat_video_path(*services, pid));
  // Moving the file's time ten seconds past the film's stands in for making the clip again. The
  // gap is wide enough not to depend on the file system's time resolution.
  sfs::last_write_time(path_from(clips["S02"]["media_path"].get<std::string>()), sfs::last_write_time(film) + std::chrono::seconds(10));
  // S03 gets a mark while its file stays older than the film, so the two reasons for being listed
  // are tested apart: S02 has remade true and no mark, S03 the reverse.
  library.set_asset_state(pid, clips["S03"]["asset_id"].get<std::string>(), STATE_CONFIRMED,
                          Json{{"extra", {{"upstream_changed", "character_gen:林岚"}}}});
  status = body_of(web.get_t(url(pid, "videos_status")));
  const Json changed = status["film"]["changed"];
  ASSERT_EQ(changed.size(), 2u) << changed;
  EXPECT_EQ(changed[0]["owner_ref"], "S02");
  EXPECT_EQ(changed[0]["remade"], true);
  EXPECT_EQ(changed[0]["upstream_changed"], nullptr);
  EXPECT_EQ(changed[1]["owner_ref"], "S03");
  EXPECT_EQ(changed[1]["remade"], false);
  EXPECT_EQ(changed[1]["upstream_changed"], "character_gen:林岚");
  EXPECT_EQ(body_of(web.get_t("/api/project/" + pid))["film_changed"], changed);

  // The storyboard still lists S01, so with its clip record gone the shot itself is what gets
  // named.
  library.delete_asset(pid, clips["S01"]["asset_id"].get<std::string>());
  status = body_of(web.get_t(url(pid, "videos_status")));
  ASSERT_EQ(status["missing"].size(), 1u) << status["missing"];
  EXPECT_EQ(status["missing"][0]["owner_ref"], "S01");
}

TEST_F(ExportRoutesTest, AJoinKilledPartWayKeepsTheEarlierVideo) {
  // serve() is not called here: the join runs by a direct call, and fork copies just the calling
  // thread into the child.
  const std::string pid = clip_project("雨夜", {"S01", "S02", "S03"});
  const std::string out = concat_video_path(*services, pid);
  sfs::create_directories(path_from(out).parent_path());
  // Plain text instead of a video, so that one comparison of the content shows whether the file
  // was touched.
  testing_support::spit(path_from(out), "earlier joined video");
  // A join through the route's worker in a child process, killed while ffmpeg runs.
  const pid_t child = ::fork();
  // The child moves into its own process group, which the processes it forks inherit, so the kill
  // on -child reaches ffmpeg too. Parent and child both call setpgid, so the group exists
  // whichever runs first. _exit ends the copy without running the test program's own exit
  // handlers.
  if (child == 0) {
    ::setpgid(0, 0);
    project_detail::join_final_video(*services, pid, out, [](const Json&) {});
    ::_exit(0);
  }
  ::setpgid(child, child);
  const sfs::path exports = path_from(out).parent_path();
  // A ".part-" entry in the exports folder shows that the join is under way. The wait is bounded
  // at 2000 rounds of 1 ms.
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    for (const auto& e : sfs::directory_iterator(exports))
      if (e.path().filename().string().find(".part-") != std::string::npos) started = true;
    if (!started) std::this_thread::sleep_for(1ms);
  }
  // EXPECT and not ASSERT: even if no part folder appeared, the kill and the waitpid below must
  // still run, or the child would outlive the test.
  EXPECT_TRUE(started);
  ::kill(-child, SIGKILL);
  int st = 0;
  ::waitpid(child, &st, 0);
  // This must come before the next join, which has to clear the dead join's part folder; a lock
  // still held by a dying process could make that folder look in use.
  wait_for_part_locks_freed(exports);
  EXPECT_EQ(testing_support::slurp(path_from(out)), "earlier joined video");

  // The next join replaces it whole and leaves nothing behind.
  std::vector<Json> events;
  std::mutex mu;
  // The callback locks the list in case events arrive from more than one thread; the list is read
  // after the join has returned.
  project_detail::join_final_video(*services, pid, out, [&](const Json& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  });
  const auto types = types_of(events);
  EXPECT_EQ(std::count(types.begin(), types.end(), "result"), 1);
  EXPECT_NEAR(videos.probe_video(out)->duration, 3.0, 0.2);
  // The killed join's part folder must be gone as well, not just the one of this join.
  for (const auto& e : sfs::directory_iterator(exports)) EXPECT_EQ(e.path(), path_from(out)) << e.path();
}

// The delivery's mark of an earlier version goes once the film is joined again from clips none of
// which is marked; a joined clip that still is keeps it.
TEST_F(ExportRoutesTest, AFreshJoinFromUnmarkedClipsTakesTheDeliverysMarkAway) {
  serve();
  struct Case {
    const char* name;
    // A null value means that no clip is marked.
    Json clip_mark;  // on the second shot's clip when the film is joined
    bool mark_stays;
  } cases[] = {
      {"every clip made again", nullptr, false},
      {"a clip still made from the old sheet", "character_gen:林岚", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = clip_project("雨夜", {"S01", "S02"});
    // Both steps start out marked, so the checks can tell whether the join clears the delivery's
    // mark alone.
    store.update_meta(pid, [](Json& m) { m["upstream_changed"] = Json{{"video_gen", "character_gen"}, {"final_delivery", "character_gen"}}; });
    // S02 alone is marked and S01 is not: a single marked clip in the film is enough to keep the
    // delivery's mark.
    if (!c.clip_mark.is_null())
      for (const auto& a : library.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO))
        if (a["owner_ref"] == "S02")
          library.set_asset_state(pid, a["asset_id"].get<std::string>(), STATE_CONFIRMED, Json{{"extra", {{"upstream_changed", c.clip_mark}}}});
    const auto events = stream(url(pid, "export_concat_video"));
    ASSERT_TRUE(std::any_of(events.begin(), events.end(), [](const Json& e) { return e["type"] == "result"; })) << Json(events).dump();
    const Json marks = jget(store.get_meta(pid), "upstream_changed");
    // The comparison is true while the mark is still there, so one line covers both cases: gone in
    // the first, kept in the second.
    EXPECT_EQ(jget(marks, "final_delivery") == Json("character_gen"), c.mark_stays) << marks;
    // The mark on video_gen stays in both cases, as joining the film does not make the clips
    // again.
    EXPECT_EQ(jget(marks, "video_gen"), "character_gen");
  }
}

}  // namespace
}  // namespace orvane::production::routes_test
