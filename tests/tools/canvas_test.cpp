// Canvas files and templates over real HTTP: safe names, project ids, the stored form, lists,
// concurrent saves and the hidden templates.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/url.h"
#include "material_fixture.h"
#include "test_util.h"

namespace orvane::tools {
namespace {

using testing::body_of;
using testing::MaterialWeb;
using testing_support::slurp;
using testing_support::spit;

// Saves, loads and lists canvases and templates over HTTP and compares the replies with the files
// on disk. Names typed by the user are reduced to safe file names, and a canvas goes to its
// project's folder or, without a project, to the global one, while templates have a folder of
// their own. Several tests take a recursive listing of relative paths before and after their
// requests, so that a refused request can be shown to have made or removed nothing. Such a listing
// sees names and not contents, so contents are read separately where they matter.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// Calls the two name functions directly, without a server; the other tests see their results as
// file names.
TEST(CanvasNames, SafeNameTables) {
  struct Case {
    std::string name, canvas, tmpl;
  };
  // Letters and numbers of any script, underscore and hyphen stay, and the rest is dropped: "My
  // Template (2)" loses two spaces and two brackets and becomes "MyTemplate2". When nothing is
  // left, a canvas is called "default" and a template "untitled". Different names can meet in one
  // file, as "a/b" and "ab" would.
  const std::vector<Case> cases = {
      {"我的画布 第2版!", "我的画布第2版", "我的画布第2版"},
      {"../x", "x", "x"},
      {"a_b-c", "a_b-c", "a_b-c"},
      {" . . ", "default", "untitled"},
      {"", "default", "untitled"},
      {"My Template (2)", "MyTemplate2", "MyTemplate2"},
      {"全流程LLM生成", "全流程LLM生成", "全流程LLM生成"},
      {"①Ⅻ²〇", "①Ⅻ²〇", "①Ⅻ²〇"},                        // No, Nl
      {"😀a\U0001D400", "a\U0001D400", "a\U0001D400"},          // emoji dropped, a letter beyond the BMP kept
      {"e\u0301", "e", "e"},                                    // combining mark dropped
      {"\u3000x", "x", "x"},                                    // ideographic space dropped
      {"a/b\\c:d", "abcd", "abcd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvas_safe_name(c.name), c.canvas) << c.name;
    EXPECT_EQ(template_safe_name(c.name), c.tmpl) << c.name;
  }
}

// The paths and the project are made from `m`, so it must stay the first member. `pid` belongs to
// a project with a record of its own, which the server demands before it touches a project's
// folder.
class CanvasFilesTest : public ::testing::Test {
 protected:
  MaterialWeb m;
  fs::path projects = m.w.dir.path / "projects";
  fs::path global = projects / "_canvas_global";
  std::string pid = m.store.create_project("idea", 60, 1);
};

TEST_F(CanvasFilesTest, StoredFormIsByteExact) {
  // The keys are sent in the order b, a, so the file can show whether that order is kept. The
  // text/plain content type must not stop the body from being read as JSON.
  const std::string sent = R"({"pid": ")" + pid + R"(", "name": "画布 1", "data": {"b": 1, "a": [1, 2.5, "中"], "e": {}, "f": [], "t": true, "n": null}})";
  auto r = m.post_raw("/api/canvas/save", sent, "text/plain");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path file = projects / pid / "canvas_画布1.json";
  // the file by its path under the program's folder, never this machine's
  EXPECT_EQ(body_of(r)["path"], "projects/" + pid + "/canvas_画布1.json");
  EXPECT_EQ(r.body.find(m.w.dir.path.string()), std::string::npos);
  // The stored file keeps the key order as sent, indents by two spaces, leaves Chinese text
  // unescaped and ends without a newline.
  EXPECT_EQ(slurp(file),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    \"中\"\n  ],\n  \"e\": {},\n  \"f\": [],\n  \"t\": true,\n  \"n\": null\n}");
  // The typed name with its space is reduced in the same way on loading, so it finds
  // canvas_画布1.json.
  auto load = m.get("/api/canvas/load?pid=" + pid + "&name=" + url_quote("画布 1"));
  EXPECT_EQ(body_of(load)["exists"], true);
  EXPECT_EQ(body_of(load)["data"].dump(), R"({"a":[1,2.5,"中"],"b":1,"e":{},"f":[],"n":null,"t":true})");  // reply form
  auto post_load = m.post_json("/api/canvas/load", {{"pid", pid}, {"name", "画布 1"}});
  EXPECT_EQ(body_of(post_load)["data"], body_of(load)["data"]);
}

TEST_F(CanvasFilesTest, NamesDataAndDefaults) {
  // Null, empty text, 0 and false all count as no name and lead to the default canvas.
  for (const Json& name : {Json(nullptr), Json(""), Json(0), Json(false)}) {
    auto r = m.post_json("/api/canvas/save", {{"name", name}, {"data", {{"k", 1}}}});
    EXPECT_EQ(body_of(r)["path"], "projects/_canvas_global/canvas_default.json") << name.dump();
  }
  // A number other than 0 is taken as text, so 12 gives canvas_12.json.
  EXPECT_EQ(body_of(m.post_json("/api/canvas/save", {{"name", 12}, {"data", 1}}))["path"], "projects/_canvas_global/canvas_12.json");
  // An empty record, an empty list and false are real data and are stored; an absent field or null
  // is what gets refused below. The empty pid stands for the global folder.
  for (const Json& data : {Json::object(), Json::array(), Json(false)}) {
    auto r = m.post_json("/api/canvas/save", {{"pid", ""}, {"name", "d"}, {"data", data}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(slurp(global / "canvas_d.json"), dump_stored(data));
  }
  // The folder is removed here so that the checks below can tell whether a refused save creates it
  // again.
  fs::remove_all(global);
  // A body that is not JSON, or is empty, gets the same answer as a record without data.
  for (const std::string& body : {std::string(R"({"name": "x"})"), std::string(R"({"data": null})"), std::string("not json"),
                                  std::string("")}) {
    auto r = m.post_raw("/api/canvas/save", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r)["error"], "缺少 data 字段");
  }
  EXPECT_FALSE(fs::exists(global));
  // values of the wrong kind are refusals naming the field, not failures
  const auto list = m.post_raw("/api/canvas/save", "[1]");
  EXPECT_EQ(list.status, 400);
  EXPECT_NE(body_of(list)["error"].get<std::string>().find("JSON 记录"), std::string::npos) << list.body;
  // A pid must be text, unlike the name, for which a number was accepted above.
  const auto number = m.post_json("/api/canvas/save", {{"pid", 5}, {"data", 1}});
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(body_of(number)["field"], "pid");
  EXPECT_EQ(body_of(number)["error"], "项目ID必须是文本（当前为整数）");
  // 102400 letters, all allowed in a name, so the length alone is what gets this refused.
  const auto long_name = m.post_json("/api/canvas/save", {{"name", std::string(100 * 1024, 'n')}, {"data", 1}});
  EXPECT_EQ(long_name.status, 400);
  EXPECT_EQ(body_of(long_name)["field"], "name");
  EXPECT_FALSE(fs::exists(global));
  // the global folder's own id
  auto g = m.post_json("/api/canvas/save", {{"pid", "_canvas_global"}, {"name", "g"}, {"data", 1}});
  EXPECT_EQ(body_of(g)["path"], "projects/_canvas_global/canvas_g.json");
}

TEST_F(CanvasFilesTest, ProjectIdRefusalsCreateNothing) {
  // Taken before the first request, as it is the state that must be back at the very end.
  const std::set<std::string> before = listing(m.w.dir.path);
  // Ids with separators, colons or nothing but dots are refused by save, load and list alike,
  // before a folder of that name could be made.
  for (const std::string& bad : {std::string(".."), std::string("a/b"), std::string("a:b"), std::string("."),
                                 std::string("a\\b")}) {
    auto save = m.post_json("/api/canvas/save", {{"pid", bad}, {"data", 1}});
    auto load = m.get("/api/canvas/load?pid=" + url_quote(bad));
    auto list = m.get("/api/canvas/list?pid=" + url_quote(bad));
    for (const auto* r : {&save, &load, &list}) {
      EXPECT_EQ(r->status, 400) << bad << " " << r->body;
      EXPECT_EQ(body_of(*r)["ok"], false);
    }
  }
  // no project, a folder without its record: refused by save, load and list alike, nothing made
  fs::create_directories(projects / "stray");
  // Taken again because the stray folder itself adds an entry to the listing.
  const std::set<std::string> with_strays = listing(m.w.dir.path);
  for (const std::string& none : {std::string("nosuchproject"), std::string("stray")}) {
    auto save = m.post_json("/api/canvas/save", {{"pid", none}, {"data", 1}});
    auto load = m.get("/api/canvas/load?pid=" + none);
    auto post_load = m.post_json("/api/canvas/load", {{"pid", none}});
    auto list = m.get("/api/canvas/list?pid=" + none);
    for (const auto* r : {&save, &load, &post_load, &list}) {
      EXPECT_EQ(r->status, 400) << none << " " << r->body;
      EXPECT_EQ(body_of(*r)["error"], "项目不存在: " + none);
    }
  }
  // Without a pid the global folder is meant, so this is no refusal but a canvas that does not
  // exist. Looking for it must not create the folder either, which the next line checks.
  EXPECT_EQ(body_of(m.get("/api/canvas/load"))["exists"], false);
  EXPECT_EQ(listing(m.w.dir.path), with_strays);
  fs::remove_all(projects / "stray");
  EXPECT_EQ(listing(m.w.dir.path), before);
}

// Links never lead a canvas out of the program's folders: a project folder that is a link
// (with a record of its own out there), a canvas or template file that is a link to a file
// outside, and the global or template folder as a link out.
TEST_F(CanvasFilesTest, LinksNeverLeadOut) {
  // A second temporary folder, apart from the server's own, plays the outside world.
  testing_support::TempFolder out{"orvane_canvas_out"};
  fs::create_directories(out.path / "proj");
  // The record carries the same id as the link's name, so it would pass for a proper project. The
  // refusal therefore has to come from the link.
  spit(out.path / "proj" / "meta.json", R"({"project_id": "link_out", "title": "外面"})");
  spit(out.path / "proj" / "canvas_probe.json", R"({"secret": 1})");
  spit(out.path / "secret.json", R"({"secret": 2})");
  // Remembers which files lie outside, for the comparison at the end of the test.
  const std::set<std::string> outside = listing(out.path);
  fs::create_symlink(out.path / "proj", projects / "link_out");

  // the linked project: never listed, save, load and list refused
  for (const Json& p : m.store.list_projects()) EXPECT_NE(p["project_id"], "link_out");
  auto save = m.post_json("/api/canvas/save", {{"pid", "link_out"}, {"name", "probe"}, {"data", 1}});
  auto load = m.get("/api/canvas/load?pid=link_out&name=probe");
  auto list = m.get("/api/canvas/list?pid=link_out");
  for (const auto* r : {&save, &load, &list}) {
    EXPECT_EQ(r->status, 400) << r->body;
    // The word "secret" is a key in the outside files, so finding it in a reply would mean that
    // one of them had been read through the link.
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << r->body;
  }

  // a canvas file of a real project that is a link out: not listed, loads as no canvas; a save
  // replaces the link itself
  fs::create_symlink(out.path / "secret.json", projects / pid / "canvas_leak.json");
  const Json items = body_of(m.get("/api/canvas/list?pid=" + pid))["items"];
  for (const auto& i : items) EXPECT_NE(i["name"], "leak");
  EXPECT_EQ(body_of(m.get("/api/canvas/load?pid=" + pid + "&name=leak")).dump(), R"({"data":null,"exists":false,"ok":true})");
  ASSERT_EQ(m.post_json("/api/canvas/save", {{"pid", pid}, {"name", "leak"}, {"data", {{"mine", 1}}}}).status, 200);
  // The save has put a regular file where the link was. Writing through the link would have
  // changed the outside file instead.
  EXPECT_FALSE(fs::is_symlink(projects / pid / "canvas_leak.json"));
  EXPECT_EQ(body_of(m.get("/api/canvas/load?pid=" + pid + "&name=leak"))["data"], (Json{{"mine", 1}}));

  // a template that is a link out: neither listed nor loaded
  const fs::path templates = m.w.dir.path / "canvas_templates";
  fs::create_directories(templates);
  fs::create_symlink(out.path / "secret.json", templates / "leak.json");
  EXPECT_EQ(body_of(m.get("/api/canvas/list_templates"))["items"], Json::array());
  auto tl = m.get("/api/canvas/load_template?name=leak");
  EXPECT_EQ(tl.status, 404);
  EXPECT_EQ(body_of(tl)["error"], "模板不存在: leak");

  // the global folder and the template folder as links out: refused, nothing written there
  fs::remove_all(global);
  fs::create_symlink(out.path / "proj", global);
  auto g_save = m.post_json("/api/canvas/save", {{"name", "probe2"}, {"data", 1}});
  EXPECT_EQ(g_save.status, 400) << g_save.body;
  // canvas_probe.json does exist behind this link, so following it would give 200 with the outside
  // data.
  EXPECT_EQ(m.get("/api/canvas/load?name=probe").status, 400);
  EXPECT_EQ(m.get("/api/canvas/list").status, 400);
  // remove_all deletes the link leak.json itself and leaves its target alone.
  fs::remove_all(templates);
  fs::create_symlink(out.path / "proj", templates);
  EXPECT_EQ(m.post_json("/api/canvas/save_template", {{"name", "t"}, {"data", 1}}).status, 400);
  EXPECT_EQ(body_of(m.get("/api/canvas/list_templates"))["items"], Json::array());
  // A file of this name lies behind the link as well, yet the answer is the same 404 as for a
  // template that does not exist.
  EXPECT_EQ(m.get("/api/canvas/load_template?name=canvas_probe").status, 404);

  EXPECT_EQ(listing(out.path), outside);
  // The listing above compares names only, so the content of the link's target is checked here.
  EXPECT_EQ(slurp(out.path / "secret.json"), R"({"secret": 2})");
}

TEST_F(CanvasFilesTest, ListNamesOrderAndBrokenFiles) {
  const fs::path dir = projects / pid;
  m.post_json("/api/canvas/save", {{"pid", pid}, {"name", "older"}, {"data", 1}});
  m.post_json("/api/canvas/save", {{"pid", pid}, {"name", "newer"}, {"data", 2}});
  // Files placed by hand need not follow the naming rules: an empty name, one with a space and one
  // with broken content are all listed.
  spit(dir / "canvas_.json", "{}");
  spit(dir / "canvas_a b.json", "{}");
  spit(dir / "canvas_broken.json", "{oops");
  // Capitals in the prefix or extension, or a further suffix, keep a file out of the list.
  for (const char* other : {"Canvas_x.json", "canvas_x.JSON", "canvas_y.json.tmp"}) spit(dir / other, "{}");
  const auto now = fs::file_time_type::clock::now();
  int age = 10;
  // The ages come out as 100, 110, 120, 130 and 140 seconds in this order, which fixes the
  // newest-first list expected below.
  for (const char* f : {"canvas_newer.json", "canvas_older.json", "canvas_.json", "canvas_a b.json", "canvas_broken.json"})
    fs::last_write_time(dir / f, now - std::chrono::seconds(age++ * 10));

  const Json items = body_of(m.get("/api/canvas/list?pid=" + pid))["items"];
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"newer", "older", "", "a b", "broken"}));
  EXPECT_EQ(items[0]["file"], "canvas_newer.json");
  // The data was the number 2, stored as a single character.
  EXPECT_EQ(items[0]["size"], 1);
  EXPECT_TRUE(items[0]["mtime"].is_number_float());

  // a damaged file is told where it breaks and what to do, in the user's words
  const std::string mend = "）：可从备份恢复或重新保存";
  struct Damaged {
    std::string name, content, error;
  };
  // Positions count from 1. In the comma case the second line starts with a space, so the
  // unexpected quote stands in column 2. In the gbk case ten plain bytes come before the first one
  // that is not UTF-8, hence byte 11. The deep case is 100000 opening brackets, which must meet
  // the depth limit and be told as such.
  const std::vector<Damaged> damaged = {
      {"broken", "{oops", "画布文件已损坏（第 1 行第 2 列：键名须用双引号" + mend},
      {"bom", "\xEF\xBB\xBF{}", "画布文件已损坏（第 1 行第 1 列：文件开头有 BOM 标记" + mend},
      {"gbk", "{\"name\": \"\xC4\xE3\xBA\xC3\"}", "画布文件已损坏（文件不是 UTF-8 编码（第 11 个字节起无法读取，可能是 GBK 等其他编码）" + mend},
      {"deep", std::string(100000, '['), "画布文件已损坏（嵌套层数过多，无法读取" + mend},
      {"comma", "{\"a\": 1\n \"b\": 2}", "画布文件已损坏（第 2 行第 2 列：缺少逗号" + mend},
  };
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.name);
    spit(dir / ("canvas_" + d.name + ".json"), d.content);
    auto r = m.get("/api/canvas/load?pid=" + pid + "&name=" + d.name);
    // A damaged file is 422, which keeps it apart from a canvas that does not exist: that one
    // loads with exists set to false.
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(body_of(r)["ok"], false);
    EXPECT_EQ(body_of(r)["error"], d.error);
  }
  // the hand-made "a b" is listed under its own name but loading that name reads canvas_ab.json
  EXPECT_EQ(body_of(m.get("/api/canvas/load?pid=" + pid + "&name=" + url_quote("a b")))["exists"], false);
  // The files above belong to the project, so the global list stays empty.
  EXPECT_EQ(body_of(m.get("/api/canvas/list"))["items"], Json::array());
}

// The file keeps only the name's safe form; the name as typed, which the page stores in the
// canvas, comes back in the list as the entry's title and with the loaded canvas.
TEST_F(CanvasFilesTest, TypedNameKeptBesideTheSafeFileName) {
  const std::string typed = "我的画布 🌊";
  // The page writes the typed name into the data, and the list takes its title from there.
  const Json data = {{"version", 1}, {"name", typed}, {"items", Json::array()}};
  auto saved = m.post_json("/api/canvas/save", {{"name", typed}, {"data", data}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(path_from(body_of(saved)["path"].get<std::string>()).filename(), path_from("canvas_我的画布.json"));
  m.post_json("/api/canvas/save", {{"name", "plain"}, {"data", {{"items", Json::array()}}}});
  // A name in the data that is not text gives no title, the same as having no name at all.
  m.post_json("/api/canvas/save", {{"name", "odd"}, {"data", {{"name", 5}}}});

  std::map<std::string, Json> by_name;
  const Json listed = body_of(m.get("/api/canvas/list"));
  // Keyed by name because three quick saves may share a modification time, which would leave their
  // order open.
  for (const auto& i : listed["items"]) by_name[i["name"]] = i;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["我的画布"]["title"], typed);
  EXPECT_FALSE(by_name["plain"].contains("title"));
  EXPECT_FALSE(by_name["odd"].contains("title"));
  const Json loaded = body_of(m.get("/api/canvas/load?name=" + url_quote(typed)));
  EXPECT_EQ(loaded["data"]["name"], typed);
}

TEST_F(CanvasFilesTest, ConcurrentSavesNeverMix) {
  constexpr int kThreads = 16;
  std::vector<std::string> payloads;
  // Each writer has its own letter and length, from 40000 times "a" to 54955 times "p". A file
  // mixed from two saves, or one with the tail of a longer save, would match none of them.
  for (int t = 0; t < kThreads; ++t) payloads.push_back(std::string(40000 + t * 997, static_cast<char>('a' + t)));
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = m.get("/api/canvas/load?name=shared");
      const Json b = body_of(r);
      // Before the first save the canvas does not exist yet, which is no error. A bad read is a
      // status other than 200 or a canvas whose data is not a whole record.
      if (r.status != 200 || (b["exists"] == true && !b["data"].is_object())) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      // Sixteen threads with four saves each give 64 replacements of one file.
      for (int i = 0; i < 4; ++i) {
        auto r = m.post_json("/api/canvas/save", {{"name", "shared"}, {"data", {{"writer", t}, {"fill", payloads[t]}}}});
        EXPECT_EQ(r.status, 200);
      }
    });
  for (auto& w : writers) w.join();
  // Set after the writers have been joined, so that the reader keeps loading for as long as saves
  // are running.
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  const Json stored = read_json_file(global / "canvas_shared.json");
  const int writer = stored["writer"];
  // Whichever save came last may win, but its number and its text must belong together.
  EXPECT_EQ(stored["fill"], payloads[writer]);
  // No temporary file of the 64 saves may remain beside the canvas.
  for (const auto& e : fs::directory_iterator(global)) EXPECT_EQ(e.path().filename(), "canvas_shared.json");
}

TEST_F(CanvasFilesTest, Templates) {
  const fs::path dir = m.w.dir.path / "canvas_templates";
  EXPECT_EQ(body_of(m.get("/api/canvas/list_templates"))["items"], Json::array());
  auto missing = m.get("/api/canvas/load_template");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["error"], "模板不存在: ");
  // The message repeats the name as typed, not the reduced form "ab" that the file would have.
  auto raw = m.get("/api/canvas/load_template?name=" + url_quote("../a b"));
  EXPECT_EQ(body_of(raw)["error"], "模板不存在: ../a b");
  // Listing and loading must not create the template folder; the first save does.
  EXPECT_FALSE(fs::exists(dir));

  auto r = m.post_json("/api/canvas/save_template", {{"name", "My Template (2)"}, {"data", {{"nodes", Json::array()}}}});
  EXPECT_EQ(body_of(r)["name"], "MyTemplate2");
  EXPECT_EQ(body_of(r)["path"], "canvas_templates/MyTemplate2.json");
  EXPECT_EQ(body_of(m.post_json("/api/canvas/save_template", {{"name", false}, {"data", Json::object()}}))["name"], "untitled");
  auto no_data = m.post_json("/api/canvas/save_template", {{"name", "x"}});
  EXPECT_EQ(no_data.status, 400);
  EXPECT_EQ(body_of(no_data)["error"], "缺少 data 字段");
  // These two are saved and loaded like other templates but left out of the list.
  for (const char* hidden : {"全流程LLM生成", "上传总纲生成"})
    EXPECT_EQ(m.post_json("/api/canvas/save_template", {{"name", hidden}, {"data", {{"hidden", hidden}}}}).status, 200);
  // Differs from a hidden name only in its small letters and is listed, so hidden names are
  // compared exactly.
  spit(dir / "全流程llm生成.json", "{}");
  spit(dir / "x.json.tmp", "{}");
  // A template may hold a list instead of a record: it is listed and loaded as it is.
  spit(dir / "hand.json", "[1]");

  std::set<std::string> listed;
  const auto lt = m.get("/api/canvas/list_templates");
  ASSERT_EQ(lt.status, 200) << lt.body;
  const Json items = body_of(lt)["items"];
  for (const auto& i : items) listed.insert(i["name"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"MyTemplate2", "untitled", "全流程llm生成", "hand"}));
  auto hidden = m.get("/api/canvas/load_template?name=" + url_quote("全流程LLM生成"));
  EXPECT_EQ(body_of(hidden)["data"]["hidden"], "全流程LLM生成");
  EXPECT_EQ(body_of(hidden)["name"], "全流程LLM生成");
  EXPECT_EQ(body_of(m.get("/api/canvas/load_template?name=hand"))["data"], Json::array({1}));
  spit(dir / "bad.json", "{");
  // The lone bracket ends where a key should start, in column 2, and the message speaks of a
  // template file where the canvas tests expect a canvas file.
  auto bad = m.get("/api/canvas/load_template?name=bad");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(body_of(bad)["error"], "画布模板文件已损坏（第 1 行第 2 列：键名须用双引号）：可从备份恢复或重新保存");
}

}  // namespace
}  // namespace orvane::tools
