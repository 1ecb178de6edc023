// The read-only asset routes and the routes that change the library, over loopback.
#include <unistd.h>

#include "asset_routes_fixture.h"
#include "base/url.h"

namespace orvane::production::asset_routes_test {
namespace {

using testing_support::spit;

// Checks the asset routes from the outside: each test starts the server, sends real HTTP requests
// and compares status, error text and headers with fixed expectations. Starting data is either
// planted straight in the library's index, which allows records no route would make, or uploaded
// through the routes. After a change, tests look past the reply at the index, the files on disk
// and the temporary folder, so that a refusal is shown to have left nothing behind. The last test
// also starts the orchestrator and follows a prompt into the fake engine. Scripted answers and
// service settings are shared with the server, so they are set before the request they are meant
// for.
class AssetReadRoutes : public AssetRoutesTest {};

// Covers the order of the listing and its two filters. The ids are compared as a vector, so a
// right set in a wrong order fails.
TEST_F(AssetReadRoutes, ListingPutsTheGlobalEntriesFirstAndFiltersExactly) {
  serve();
  // A project without entries gives an empty array, not null or an error.
  EXPECT_EQ(get("/api/project/" + pid + "/assets").body, Json::array());
  auto entry = [](const std::string& id, const std::string& category, const std::string& owner) {
    return Json{{"asset_id", id}, {"category", category}, {"owner_ref", owner}};
  };
  // An empty project id addresses the shared index, whose entries show up in each project's
  // listing.
  library.index().update("", [&](Json& i) {
    i["assets"].push_back(entry("M00000g", "misc", "主角A"));
    return true;
  });
  library.index().update(pid, [&](Json& i) {
    // misc2 begins with misc, so a filter that compared prefixes would let this entry through.
    i["assets"].push_back(entry("M00000a", "misc2", "主角A"));
    i["assets"].push_back(entry("M00000b", "misc", "主角B"));
    return true;
  });
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const Json& e : get("/api/project/" + pid + "/assets" + query).body) out.push_back(jstr(e, "asset_id"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(""), (V{"M00000g", "M00000a", "M00000b"}));
  EXPECT_EQ(ids("?category=misc"), (V{"M00000g", "M00000b"}));
  // An owner given with an empty value filters nothing, the same as leaving it out.
  EXPECT_EQ(ids("?owner="), (V{"M00000g", "M00000a", "M00000b"}));
  EXPECT_EQ(ids("?owner=" + url_quote("主角A")), (V{"M00000g", "M00000a"}));
  // Both filters have to hold: M00000a has the owner but category misc2, and M00000b has the
  // category but another owner, so one entry is left.
  EXPECT_EQ(ids("?category=misc&owner=" + url_quote("主角A")), (V{"M00000g"}));
}

TEST_F(AssetReadRoutes, ProjectIdsThatAreNoFolderNameAreRefused) {
  serve();
  // %5C is an encoded backslash, so the second id would be x\y.
  for (const std::string p : {"a:b", "x%5Cy"}) {
    const Reply r = get("/api/project/" + p + "/assets");
    // The router answers an encoded "\" itself; a colon reaches the rule.
    if (p == "a:b") {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, fail("无效路径"));
    } else {
      EXPECT_EQ(r.status, 404);
    }
  }
  EXPECT_EQ(post_json("/api/project/a:b/assets/add_text", R"({"text": "x"})").status, 400);
  // The refused add_text must not have created a project folder on its way.
  EXPECT_FALSE(sfs::exists(library.projects_dir() / "a:b"));
}

// The clip names its dependencies as dep2, an unknown id, dep1, while dep1 was stored first. The
// reply has to follow the clip's list, not the order of storage, and skip the unknown one.
TEST_F(AssetReadRoutes, DetailSummarisesTheDependenciesThatExistInTheirOrder) {
  serve();
  Json dep1 = put_record(make_asset(KIND_SCENE_IMAGE, "S01", "p", "scenes", "雨夜街"));
  Json dep2 = make_asset(KIND_CHARACTER_IMAGE, "主角A", "p", "characters", "主角A");
  dep2["media_url"] = "/api/asset_file?path=x";
  put_record(dep2);
  Json clip = make_asset(KIND_STORYBOARD_VIDEO, "1-1", "p", "video_prompts", "镜头1-1");
  clip["depends_on"] = Json::array({dep2["asset_id"], "Agone000000", dep1["asset_id"]});
  put_record(clip);
  // A record with nothing but its id, to show that the route copes when depends_on is absent.
  put_record(Json{{"asset_id", "Abare000000"}});

  const Reply r = get("/api/project/" + pid + "/asset/" + jstr(clip, "asset_id"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["asset"], sorted_copy(*record(jstr(clip, "asset_id"))));
  const Json& deps = r.body["dependencies"];
  ASSERT_EQ(deps.size(), 2u);
  // Compares the whole object, so the summary has to hold exactly these five keys and none of the
  // record's other fields, such as its prompt.
  EXPECT_EQ(deps[0], sorted_copy(Json{{"asset_id", dep2["asset_id"]}, {"kind", KIND_CHARACTER_IMAGE},
                                      {"owner_display", "主角A"}, {"state", dep2["state"]},
                                      {"media_url", "/api/asset_file?path=x"}}));
  EXPECT_EQ(deps[1]["asset_id"], dep1["asset_id"]);
  // A record without those keys gives nulls; manual ids are not pipeline records.
  EXPECT_EQ(get("/api/project/" + pid + "/asset/Abare000000").body["dependencies"], Json::array());
  // Goes into the list of manual assets, which this route does not search, so the existing id
  // still answers 404.
  library.index().update(pid, [&](Json& i) {
    i["assets"].push_back(Json{{"asset_id", "M123456"}});
    return true;
  });
  const Reply manual = get("/api/project/" + pid + "/asset/M123456");
  EXPECT_EQ(manual.status, 404);
  EXPECT_EQ(manual.body["error"], "资产不存在");
}

// Checks the name offered for a download, then the ways in which a record can have no file to
// send.
TEST_F(AssetReadRoutes, DownloadNamesTheFileByOwnerAndKind) {
  serve();
  struct Case {
    std::string owner_display;
    std::string expected_stem;  // "<id>" stands for the asset id
  };
  // Brackets and punctuation drop out of the name, while letters, digits, dots, underscores and
  // hyphens stay and a space at the end goes. When nothing is left the asset id takes the name's
  // place.
  const std::vector<Case> cases = {
      {"主角A（自定义）", "主角A自定义"},
      {"（！@# ）", "<id>"},
      {"", "<id>"},
      {"Ana.v2_x-1 ", "Ana.v2_x-1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case its own owner and so its own asset id; with a shared owner the
    // later records would repeat the first one's id.
    Json a = make_asset(KIND_CHARACTER_IMAGE, "owner" + std::to_string(++n), "p", "characters", c.owner_display);
    // Set directly, so the case's text is what is stored, the empty one included.
    a["owner_display"] = c.owner_display;
    const sfs::path f = library.project_assets_dir(pid) / "pipeline" / "x" / ("f" + std::to_string(n) + ".png");
    sfs::create_directories(f.parent_path());
    spit(f, "png-bytes");
    a["media_path"] = f.generic_string();
    put_record(a);
    const std::string id = jstr(a, "asset_id");
    const Reply r = get("/api/project/" + pid + "/asset/" + id + "/download");
    ASSERT_EQ(r.status, 200) << c.owner_display;
    EXPECT_EQ(r.raw.body, "png-bytes");
    const std::string stem = c.expected_stem == "<id>" ? id : c.expected_stem;
    // The kind and the extension follow the stem, so the first case gives
    // 主角A自定义_character_image.png.
    EXPECT_EQ(r.raw.header("content-disposition"), web::content_disposition("attachment", stem + "_character_image.png"))
        << c.owner_display;
    EXPECT_EQ(r.raw.header("x-content-type-options"), "nosniff");
  }
  // RFC 6266: the UTF-8 name travels percent-encoded.
  EXPECT_NE(web::content_disposition("attachment", "主角A自定义_character_image.png").find("filename*=UTF-8''"),
            std::string::npos);

  // No media_path is set on this record; the next one names a file that is not on disk. Both give
  // the same message.
  Json bare = put_record(make_asset(KIND_SCENE_IMAGE, "S09", "p", "scenes", "街"));
  EXPECT_EQ(get("/api/project/" + pid + "/asset/" + jstr(bare, "asset_id") + "/download").body["error"], "资产无媒体文件");
  Json gone = make_asset(KIND_SCENE_IMAGE, "S10", "p", "scenes", "街");
  gone["media_path"] = (library.project_assets_dir(pid) / "pipeline" / "gone.png").generic_string();
  put_record(gone);
  const Reply g = get("/api/project/" + pid + "/asset/" + jstr(gone, "asset_id") + "/download");
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body["error"], "资产无媒体文件");
  // A stored path outside the asset folder is not sent.
  spit(folder.path / "secret.txt", "secret");
  // The file exists and can be read, so the 403 comes from its place outside the asset folder and
  // not from a failed open.
  Json out = make_asset(KIND_SCENE_IMAGE, "S11", "p", "scenes", "街");
  out["media_path"] = (folder.path / "secret.txt").generic_string();
  put_record(out);
  const Reply o = get("/api/project/" + pid + "/asset/" + jstr(out, "asset_id") + "/download");
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(o.body["error"], "路径越界");
  EXPECT_EQ(get("/api/project/" + pid + "/asset/Anone000000/download").body["error"], "资产不存在");
}

// Runs a table of refused paths, then several spellings of one allowed file, then a page that must
// not open in the browser.
TEST_F(AssetReadRoutes, FileRouteServesOnlyFilesInsideTheAssetFolder) {
  serve();
  const sfs::path assets = library.assets_dir();
  const sfs::path good = assets / pid / "pipeline" / "scene_image" / "a.png";
  sfs::create_directories(good.parent_path());
  spit(good, "PNG");
  spit(assets / pid / "page.html", "<script>alert(1)</script>");
  // The folder's name begins with the asset folder's name. A plain text prefix test would take
  // assets_x for something inside assets.
  sfs::create_directories(folder.path / "assets_x");
  spit(folder.path / "assets_x" / "a.png", "sibling");
  spit(folder.path / "outside.png", "outside");
  // Both links lie inside the asset folder and point out of it. They answer 403, the dangling one
  // too, so the place a link leads to is judged before whether the file exists.
  sfs::create_symlink(folder.path / "outside.png", assets / pid / "link.png");
  sfs::create_symlink(folder.path / "nothing_here.png", assets / pid / "dangling.png");
  sfs::create_directories(assets / pid / "folder");

  std::string upper = good.generic_string();
  // The 8 below is the length of "/assets/". The changed letter case has to count as a different
  // folder, while the backslashed spelling of the same path is accepted further down.
  const size_t at = upper.find("/assets/");
  upper.replace(at, 8, "/ASSETS/");
  std::string backslashed = good.generic_string();
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // 400 is for the text of the path, 403 for a place outside, 404 for a place inside with no
  // regular file. Any two dots in a row are refused as text, even in a..b.png. A path outside
  // gives 403 whether or not its file exists, so the reply does not reveal which; a folder, even
  // the asset folder itself, gives 404.
  const std::vector<Case> cases = {
      {"", 400, "无效路径"},
      {(assets / pid / "a..b.png").generic_string(), 400, "无效路径"},
      {"C:/x/../y.png", 400, "无效路径"},
      {"../outside.png", 400, "无效路径"},
      {pid + "/link.png", 403, "路径越界"},
      {pid + "/dangling.png", 403, "路径越界"},
      {"assets/" + pid + "/dangling.png", 403, "路径越界"},
      {(folder.path / "outside.png").generic_string(), 403, "路径越界"},
      {(folder.path / "nothing_here.png").generic_string(), 403, "路径越界"},
      {pid + "/missing.png", 404, "文件不存在"},
      {(folder.path / "assets_x" / "a.png").generic_string(), 403, "路径越界"},
      {upper, 403, "路径越界"},
      {(assets / pid / "link.png").generic_string(), 403, "路径越界"},
      {(assets / pid / "folder").generic_string(), 404, "文件不存在"},
      {(assets / pid / "missing.png").generic_string(), 404, "文件不存在"},
      {assets.generic_string(), 404, "文件不存在"},
  };
  for (const Case& c : cases) {
    const Reply r = get("/api/asset_file?path=" + url_quote(c.path, "/"));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, fail(c.error)) << c.path;
  }
  // Leaving the parameter out is answered like an empty path.
  EXPECT_EQ(get("/api/asset_file").body["error"], "无效路径");

  // Named from the assets folder or from the program folder, as the replies name them.
  for (const std::string& p : {good.generic_string(), backslashed, (assets / pid / "." / "pipeline//scene_image/a.png").generic_string(),
                               pid + "/pipeline/scene_image/a.png", "assets/" + pid + "/pipeline/scene_image/a.png"}) {
    // The extra _v parameter must not affect which file is found. The cache header makes a browser
    // ask again, so a replaced picture is not shown from an old copy.
    const Reply r = get("/api/asset_file?path=" + url_quote(p, "/") + "&_v=123");
    ASSERT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.raw.body, "PNG");
    EXPECT_EQ(r.raw.header("cache-control"), "no-cache, must-revalidate");
    EXPECT_EQ(r.raw.header("content-type"), "image/png");
    // No disposition header, so the browser shows the picture in place.
    EXPECT_EQ(r.raw.header("content-disposition"), "");
    EXPECT_EQ(r.raw.header("x-content-type-options"), "nosniff");
  }
  // A page is never shown on our origin.
  const Reply html = get("/api/asset_file?path=" + url_quote((assets / pid / "page.html").generic_string(), "/"));
  ASSERT_EQ(html.status, 200);
  // The HTML file is sent as a download, so its script does not run with access to the program's
  // pages.
  EXPECT_EQ(html.raw.header("content-disposition").rfind("attachment", 0), 0u);
  EXPECT_EQ(html.raw.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(html.raw.header("cache-control"), "no-cache, must-revalidate");
  // Without the token the gate answers.
  EXPECT_EQ(web.get("/api/asset_file?path=" + url_quote(good.generic_string(), "/")).status, 403);
}

// A project reads only its own files: a record that names another project's sheet (by its
// folder, by an absolute path, by a path that climbs out of its own folder) is not served; the
// file route serves the folders of the program's projects and the shared one, nothing else
// in the asset folder.
TEST_F(AssetReadRoutes, ARecordReadsOnlyItsOwnProjectsFiles) {
  serve();
  const std::string other = "20240101_0f0f0f0f";
  // The other project is a real one with saved data, so the refusals below come from whose file it
  // is and not from an unknown project.
  store.save_meta(other, Json{{"project_id", other}, {"title", "别人的项目"}, {"production_mode", "step"}});
  const sfs::path assets = library.assets_dir();
  const sfs::path theirs = assets / other / "pipeline" / "character_image" / "sheet.png";
  sfs::create_directories(theirs.parent_path());
  spit(theirs, "their sheet");
  const sfs::path mine = library.project_assets_dir(pid) / "pipeline" / "character_image" / "sheet.png";
  sfs::create_directories(mine.parent_path());
  spit(mine, "my sheet");

  int n = 0;
  // Each call plants a new record under a fresh owner with the given path and downloads it, so no
  // case touches another's record.
  auto download = [&](const std::string& media_path) {
    Json a = make_asset(KIND_CHARACTER_IMAGE, "owner" + std::to_string(++n), "p", "characters", "主角");
    a["media_path"] = media_path;
    put_record(a);
    return get("/api/project/" + pid + "/asset/" + jstr(a, "asset_id") + "/download");
  };
  // Four spellings of one file: from the program folder, absolute, climbing out of the own folder,
  // and from the asset folder. A check on the text alone would pass the third, which begins with
  // the project's own folder.
  for (const std::string& named : {"assets/" + other + "/pipeline/character_image/sheet.png", theirs.generic_string(),
                                   "assets/" + pid + "/../" + other + "/pipeline/character_image/sheet.png",
                                   other + "/pipeline/character_image/sheet.png"}) {
    SCOPED_TRACE(named);
    const Reply r = download(named);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, fail("路径越界"));
  }
  // The relative spelling works for the project's own file, so the refusals above are not due to
  // the form of the path.
  const Reply own = download("assets/" + pid + "/pipeline/character_image/sheet.png");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.raw.body, "my sheet");

  // the file route: a folder of a project of this program, or the shared one
  const sfs::path stray = assets / "20240101_deadbeef" / "x.png";
  sfs::create_directories(stray.parent_path());
  spit(stray, "no project's");
  // An empty project id gives the shared folder.
  const sfs::path shared = library.project_assets_dir("") / "misc" / "s.png";
  sfs::create_directories(shared.parent_path());
  spit(shared, "shared");
  struct Case {
    sfs::path file;
    int status;
    std::string body;
  };
  // The other project's sheet, refused above through a record of this project, is served here: the
  // file route asks whether the folder belongs to some project of the program, not to which.
  for (const Case& c : {Case{stray, 403, ""}, Case{theirs, 200, "their sheet"}, Case{shared, 200, "shared"}}) {
    SCOPED_TRACE(c.file.generic_string());
    const Reply r = get("/api/asset_file?path=" + url_quote(c.file.generic_string(), "/"));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.raw.body, c.body);
    } else {
      EXPECT_EQ(r.body, fail("路径越界"));
    }
  }
}

class AssetEditRoutes : public AssetRoutesTest {};

// First the refusals, which must leave the index empty, then where an accepted copy is put.
TEST_F(AssetEditRoutes, UploadRefusalsAndWhereTheCopyGoes) {
  serve();
  const std::string path = "/api/project/" + pid + "/assets/upload";
  // A form without a file part and a file part with an empty name get different messages.
  EXPECT_EQ(post_form(path, {{"kind", "scene_image"}}).body, fail("无文件"));
  EXPECT_EQ(post_form(path, {{"file", "x", ""}}).body, fail("空文件名"));
  // Category and kind can become folder names, so dots that climb, both slashes and a colon are
  // refused in them.
  for (const std::vector<FormPart>& fields : std::vector<std::vector<FormPart>>{
           {{"category", ".."}}, {{"category", "a/b"}}, {{"category", "a\\b"}}, {{"kind", ".."}}, {{"kind", "a:b"}}}) {
    const Reply r = upload("x.png", "data", fields);
    EXPECT_EQ(r.status, 400) << fields[0].data;
    EXPECT_EQ(r.body["error"], "无效路径");
  }
  EXPECT_EQ(library.index().load(pid)["assets"], Json::array());

  struct Case {
    std::vector<FormPart> fields;
    std::string category;
    sfs::path folder;
  };
  const sfs::path base = library.project_assets_dir(pid);
  // A category that is left out becomes misc, while one sent empty stays empty and the copy goes
  // straight into the project's folder. A subtype is recorded but makes no folder of its own.
  const std::vector<Case> cases = {
      {{}, "misc", base / "misc"},
      {{{"category", ""}}, "", base},
      {{{"category", "refs"}, {"subtype", "pose"}}, "refs", base / "refs"},
  };
  for (const Case& c : cases) {
    std::vector<FormPart> f = c.fields;
    f.push_back({"tag", "t1"});
    f.push_back({"notes", "备注"});
    // The client's name tries to climb two folders up; only its extension reaches the stored name,
    // which is built from the asset id.
    const Reply r = upload("../../x.png", png(8, 8), f);
    ASSERT_EQ(r.status, 200) << r.raw.body;
    const Json& a = r.body["asset"];
    EXPECT_EQ(a["category"], c.category);
    EXPECT_EQ(a["tag"], "t1");
    EXPECT_EQ(a["notes"], "备注");
    EXPECT_EQ(a["source"], "manual_upload");
    EXPECT_EQ(r.body["recognition"], nullptr);
    const sfs::path stored = path_from(jstr(a, "path"));
    EXPECT_EQ(stored, c.folder / (jstr(a, "asset_id") + ".png"));
    // The stored copy is the upload byte for byte, not encoded again.
    EXPECT_EQ(testing_support::slurp(stored), png(8, 8));
  }
  EXPECT_EQ(upload("s.png", png(8, 8), {{"category", "refs"}, {"subtype", "pose"}}).body["asset"]["subtype"], "pose");
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

// The upload goes through the one media check: what its name says it is, it must be; a kind
// comes from the kinds' table. Real files of every kind pass.
TEST_F(AssetEditRoutes, UploadsPassTheSharedMediaCheck) {
  serve();
  const sfs::path base = library.project_assets_dir(pid);
  struct Refused {
    std::string name, data;
    std::vector<FormPart> fields;
    std::string error;
  };
  // A manual upload is held to what its extension claims, a pipeline upload to its kind: x.bin
  // with HTML inside is refused as a video because the kind says video. The kind True is refused
  // although the picture itself is good.
  const std::vector<Refused> refused = {
      {"x.png", "<!DOCTYPE html><html><body>login</body></html>", {}, "上传的文件不是图片（HTML 页面），未做任何更改"},
      {"x.png", "{\"error\": 1}", {{"category", "scenes"}}, "上传的文件不是图片（JSON 文本），未做任何更改"},
      {"x.mp4", "<html></html>", {}, "上传的文件不是视频（HTML 页面），未做任何更改"},
      {"x.png", png(8, 8), {{"kind", "True"}}, "未知的资产类型: True"},
      {"x.mp4", "<html></html>", {{"kind", KIND_STORYBOARD_VIDEO}}, "上传的文件不是视频（HTML 页面），未做任何更改"},
      {"x.bin", "<html></html>", {{"kind", KIND_STORYBOARD_VIDEO}}, "上传的文件不是视频（HTML 页面），未做任何更改"},
      {"x.png", "<!DOCTYPE html><html><body>login</body></html>", {{"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S01"}},
       "上传的文件不是图片文件（支持 PNG、JPEG、WebP、GIF、BMP），未做任何更改"},
      {"x.mp4", "只是一段说明文字", {}, "上传的文件不是视频（文本），未做任何更改"},
      {"x.mp4", "只是一段说明文字", {{"kind", KIND_STORYBOARD_VIDEO}, {"owner_ref", "S01-1"}},
       "上传的文件不是视频（文本），未做任何更改"},
  };
  for (const Refused& c : refused) {
    const Reply r = upload(c.name, c.data, c.fields);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.body["error"], c.error);
  }
  // An unknown kind must not leave a folder of its name, neither at the top nor under pipeline.
  EXPECT_FALSE(sfs::exists(base / "True"));
  EXPECT_FALSE(sfs::exists(base / "pipeline" / "True"));
  EXPECT_EQ(library.index().load(pid)["assets"], Json::array());
  EXPECT_EQ(library.index().load(pid)["pipeline_assets"], Json::array());
  // nothing of a refused file is kept anywhere in the project's assets
  std::error_code ec;
  // The error code keeps an absent folder from throwing; the loop then does not run. Index files
  // are let through by the beginning of their name, and any other regular file fails the test.
  for (sfs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->is_regular_file() && it->path().filename().string().rfind("assets_index", 0) != 0) << it->path();
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});

  std::vector<uchar> jpg, webp;
  cv::imencode(".jpg", cv::Mat(40, 60, CV_8UC3, cv::Scalar(1, 2, 3)), jpg);
  cv::imencode(".webp", cv::Mat(40, 60, CV_8UC3, cv::Scalar(1, 2, 3)), webp);
  // Some of these hold zero bytes, so the strings are built with explicit lengths; a plain literal
  // would end at the first zero. The text file shows that an extension which claims no picture or
  // video is accepted with plain text.
  const std::vector<std::pair<std::string, std::string>> real = {
      {"a.png", png(60, 40)},
      {"b.jpg", std::string(jpg.begin(), jpg.end())},
      {"c.webp", std::string(webp.begin(), webp.end())},
      {"d.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(32, '\0')},
      {"notes.txt", "任何文字"},
  };
  for (const auto& [name, data] : real) EXPECT_EQ(upload(name, data).status, 200) << name;
  EXPECT_EQ(upload("s.jpg", std::string(jpg.begin(), jpg.end()), {{"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S01"}}).status,
            200);
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

// A PNG whose header declares w x h; nothing after it is a picture.
std::string png_header(uint32_t w, uint32_t h) {
  // The explicit length keeps the literal from being cut at a zero byte in the pieces that follow
  // the same pattern.
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // The chunk length, 13, followed by the chunk's name.
  s += std::string("\0\0\0\x0dIHDR", 8);
  // PNG stores numbers with the highest byte first, so the shifts run 24, 16, 8, 0: a width of
  // 60000 is written 00 00 EA 60.
  for (uint32_t v : {w, h})
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xff);
  // Bit depth 8, colour type 2 and three zero bytes complete the 13, then four zeros fill the
  // place of the checksum.
  s += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return s + std::string(2000, '\0');
}

// A program without its image module judges each upload by its head: real files pass, false
// ones are refused with the same reasons; no door answers 500.
TEST_F(AssetEditRoutes, WithoutTheImageModuleUploadsAreJudgedByTheirHead) {
  // Set before serve(), so no request is handled with the module present.
  services->image_module = folder.path / "no_such_module.so";
  serve();
  const std::string html = "<!DOCTYPE html><html><body>login</body></html>";
  // The head of an MP4 file: a box of 0x18 = 24 bytes, which is also the length given to the
  // string. The literal is split after \x18 because the f of ftyp is a hex digit and would be read
  // as part of the escape.
  const std::string clip = std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + std::string(64, '\0');
  struct Case {
    const char* what;
    std::string name, data;
    std::vector<FormPart> fields;
    int status;
    std::string error;  // its beginning
  };
  // Each kind of upload appears with a true file and with a page. The huge header shows that the
  // size limit works from the declared width and height, since there is no picture data to decode.
  const std::vector<Case> cases = {
      {"manual picture", "a.png", png(60, 40), {}, 200, ""},
      {"manual page as a picture", "x.png", html, {}, 400, "上传的文件不是图片（HTML 页面）"},
      {"manual page as a clip", "x.mp4", html, {}, 400, "上传的文件不是视频（HTML 页面）"},
      {"manual clip head", "c.mp4", clip, {}, 200, ""},
      {"scene image", "s.png", png(90, 30), {{"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S01"}}, 200, ""},
      {"scene page", "s.png", html, {{"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S02"}}, 400,
       "上传的文件不是图片文件"},
      {"scene huge header", "s.png", png_header(60000, 60000), {{"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S03"}},
       400, "上传的文件图片尺寸过大（60000×60000"},
      {"clip page", "v.mp4", html, {{"kind", KIND_STORYBOARD_VIDEO}, {"owner_ref", "1-1"}}, 400,
       "上传的文件不是视频（HTML 页面）"},
      {"clip head", "v.mp4", clip, {{"kind", KIND_STORYBOARD_VIDEO}, {"owner_ref", "1-2"}}, 200, ""},
      {"main sheet", "m.png", png(900, 300), {{"kind", KIND_CHARACTER_IMAGE}, {"owner_ref", "主角A"}}, 200, ""},
      {"main sheet page", "m.png", html, {{"kind", KIND_CHARACTER_IMAGE}, {"owner_ref", "主角B"}}, 400,
       "三视图主图必须是可读取的图片文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = upload(c.name, c.data, c.fields);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    // Only the beginning is compared, because the messages go on after the part given here.
    if (!c.error.empty()) {
      EXPECT_EQ(jstr(r.body, "error").rfind(c.error, 0), 0u) << r.raw.body;
    }
  }
  // The refused scenes left no record, while the accepted one did, so the ids used for the lookup
  // are the right ones.
  EXPECT_FALSE(record(asset_id_for(KIND_SCENE_IMAGE, "S02")));
  EXPECT_FALSE(record(asset_id_for(KIND_SCENE_IMAGE, "S03")));
  EXPECT_TRUE(record(asset_id_for(KIND_SCENE_IMAGE, "S01")));
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

// The extension is the one part of the client's name that survives, so it must be plain enough for
// a file name.
TEST_F(AssetEditRoutes, StoredCopyKeepsOnlyAPlainExtension) {
  serve();
  struct Case {
    std::string client_name;
    std::string ext;
  };
  // Up to ten letters or digits are kept with their case: abcdefghij has ten and stays,
  // abcdefghijk has eleven and is dropped. A hyphen drops the whole extension, and of two
  // extensions the last one counts. A dropped extension does not refuse the upload.
  const std::vector<Case> cases = {
      {"a.PNG", ".PNG"}, {"plan.docx", ".docx"}, {"x.abcdefghij", ".abcdefghij"}, {"x.abcdefghijk", ""},
      {"x.p-g", ""},     {"x.php%00.png", ".png"},   {"noext", ""},                   {"a:b.png", ".png"},
  };
  for (const Case& c : cases) {
    const Reply r = upload(c.client_name, png(4, 4));
    ASSERT_EQ(r.status, 200) << c.client_name << r.raw.body;
    const Json& a = r.body["asset"];
    EXPECT_EQ(jstr(a, "filename"), jstr(a, "asset_id") + c.ext) << c.client_name;
  }
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

// Follows uploads that become pipeline records. Their ids come from kind and owner, so a second
// sheet for the same character takes the first one's id.
TEST_F(AssetEditRoutes, PipelineUploadsAndASecondSheetReplacesTheFirstWithItsViews) {
  serve();
  // Recognition is asked for, but this upload already names its owner: the reply has no
  // recognition, and the empty image list proves that the model was not called.
  const Reply scene = upload("s.jpg", png(90, 30), {{"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S01"}, {"tag", "街"},
                                               {"recognize", "true"}});
  ASSERT_EQ(scene.status, 200) << scene.raw.body;
  EXPECT_EQ(scene.body["asset"]["asset_id"], asset_id_for(KIND_SCENE_IMAGE, "S01"));
  EXPECT_EQ(scene.body["asset"]["state"], STATE_CONFIRMED);
  EXPECT_EQ(scene.body["asset"]["extra"], (Json{{"manual_upload", true}, {"tag", "街"}}));
  EXPECT_EQ(scene.body["recognition"], nullptr);
  EXPECT_TRUE(vision_images.empty());

  const std::string sheet_id = asset_id_for(KIND_CHARACTER_IMAGE, "主角A");
  const Reply first = upload("a.png", png(900, 300), {{"kind", KIND_CHARACTER_IMAGE}, {"owner_ref", "主角A"}});
  ASSERT_EQ(first.status, 200) << first.raw.body;
  EXPECT_EQ(first.body["asset"]["asset_id"], sheet_id);
  auto v1 = views_of("主角A");
  // The sheet was cut into front, side and back. The size is asserted before the map is read with
  // [].
  ASSERT_EQ(v1.size(), 3u);
  const std::string old_front = jstr(v1["front"], "media_path");

  // Another size than the first sheet, so new crops can be told from old ones by their dimensions.
  const Reply second = upload("b.png", png(600, 120), {{"kind", KIND_CHARACTER_IMAGE}, {"owner_ref", "主角A"}});
  ASSERT_EQ(second.status, 200) << second.raw.body;
  EXPECT_EQ(second.body["asset"]["asset_id"], sheet_id);
  size_t sheets = 0;
  // Views are records of the same kind as the sheet, so only those with an empty view are counted.
  for (const Json& a : library.list_assets_by_kind(pid, KIND_CHARACTER_IMAGE)) sheets += jstr(a, "view").empty();
  EXPECT_EQ(sheets, 1u);
  auto v2 = views_of("主角A");
  ASSERT_EQ(v2.size(), 3u);
  EXPECT_EQ(v2["front"]["extra"]["parent_asset_id"], sheet_id);
  const cv::Mat front = cv::imread(jstr(v2["front"], "media_path"));
  // A third of the width at full height: 600 / 3 = 200 by 120. The first sheet's crops would be
  // 300 by 300.
  EXPECT_EQ(front.cols, 200);
  EXPECT_EQ(front.rows, 120);
  (void)old_front;

  // Not an image: nothing stored, nothing deleted.
  const Json before = library.index().load(pid);
  const Reply bad = upload("c.png", "not an image", {{"kind", KIND_CHARACTER_IMAGE}, {"owner_ref", "主角A"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(jstr(bad.body, "error").empty());
  EXPECT_EQ(library.index().load(pid), before);
  // The index could be right while the crops are already deleted, so the files are checked as
  // well.
  for (const auto& [view, rec] : v2) EXPECT_TRUE(sfs::exists(path_from(jstr(rec, "media_path")))) << view;
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

// Files that are no image never become a pipeline image the storyboard would send on.
TEST_F(AssetEditRoutes, NonImagesAreRefusedAsPipelineImages) {
  serve();
  // Puts a good scene under the owner the bad files also use, so a refusal that came too late
  // would show as a changed record.
  ASSERT_EQ(upload("s.png", png(90, 30), {{"kind", KIND_SCENE_IMAGE}, {"owner_ref", "S01"}}).status, 200);
  const Json before = library.index().load(pid);
  const std::string head_refusal = "上传的文件不是图片文件（支持 PNG、JPEG、WebP、GIF、BMP），未做任何更改";
  // SVG is refused although browsers draw it, since it is not among the listed formats. The cut
  // PNG keeps 40 bytes, enough for the signature and the 33 bytes up to the end of its header, so
  // it passes the look at the head and fails on decoding.
  const std::pair<const char*, std::string> files[] = {
      {"page.png", "<!DOCTYPE html><html><body><script>alert(1)</script></body></html>"},
      {"s.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"></svg>"},
      {"a.jpg", "plain text, no picture"},
      {"cut.png", png(90, 30).substr(0, 40)},
  };
  for (const std::string kind : {KIND_SCENE_IMAGE, KIND_STORYBOARD_IMAGE}) {
    for (const auto& [name, data] : files) {
      const Reply r = upload(name, data, {{"kind", kind}, {"owner_ref", "S01"}});
      EXPECT_EQ(r.status, 400) << kind << " " << name;
      // The two messages show which of the two checks refused the file.
      EXPECT_EQ(r.body["error"], std::string(name) == "cut.png" ? "上传的文件无法作为图片读取，未做任何更改" : head_refusal)
          << kind << " " << name;
    }
  }
  EXPECT_EQ(library.index().load(pid), before);
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
  // other kinds keep what they are given
  EXPECT_EQ(upload("o.md", "# 大纲", {{"kind", KIND_OUTLINE}}).status, 200);
}

TEST_F(AssetEditRoutes, RecognitionStoresAnOwnerOnlyFromTheThresholdOn) {
  // Gives the project a character with the name that the scripted answers use.
  testing_support::spit(store.project_dir(pid) / "characters.json",
                        Json{{"characters", Json::array({Json{{"name", "主角A"}}})}}.dump());
  serve();
  struct Case {
    std::string answer;
    bool online;
    std::string owner_after;
    std::string reason;
  };
  // The limit is 0.7 and includes it: 0.70 stores the owner, 0.69 does not. An empty owner or a
  // confidence that is no number stores nothing however sure the answer sounds. With the engine
  // offline the scripted answer is not used and the reason says so. A reason is given back in
  // every case.
  const std::vector<Case> cases = {
      {R"({"match_type": "character", "owner_ref": "主角A", "confidence": 0.7, "reason": "像"})", true, "主角A", "像"},
      {R"({"match_type": "character", "owner_ref": "主角A", "confidence": 0.69, "reason": "不太像"})", true, "", "不太像"},
      {R"({"match_type": "character", "owner_ref": "", "confidence": 0.9, "reason": "空"})", true, "", "空"},
      {R"({"match_type": "character", "owner_ref": "主角A", "confidence": "high", "reason": "文本"})", true, "", "文本"},
      {R"({"match_type": "character", "owner_ref": "主角A", "confidence": 0.95, "reason": "r"})", false, "", "ComfyUI未运行"},
  };
  for (const Case& c : cases) {
    vision_answer = c.answer;
    engine_online = c.online;
    const Reply r = upload("p.png", png(60, 60), {{"recognize", "true"}});
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.body["recognition"]["reason"], c.reason);
    EXPECT_EQ(r.body["asset"]["owner_ref"], c.owner_after) << c.answer;
    const std::string id = jstr(r.body["asset"], "asset_id");
    Json stored;
    // Reads the entry back from the library, since the reply could show an owner that was not
    // saved.
    for (const Json& e : library.list_assets(pid))
      if (e["asset_id"] == id) stored = e;
    EXPECT_EQ(stored["owner_ref"], c.owner_after) << c.answer;

    // The recognition route runs the same rule over a stored entry.
    const Reply again = post_json("/api/project/" + pid + "/assets/" + id + "/recognize", "");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body["recognition"]["reason"], c.reason);
    // This route answers with the recognition alone, unlike the upload.
    EXPECT_FALSE(again.body.contains("asset"));
  }
  // "True" is not "true".
  const Reply no = upload("p.png", png(8, 8), {{"recognize", "True"}});
  EXPECT_EQ(no.body["recognition"], nullptr);
  // An unknown id is reported as such before anything is said about recognition.
  EXPECT_EQ(post_json("/api/project/" + pid + "/assets/M000000/recognize", "").body["error"], "资产不存在");
}

TEST_F(AssetEditRoutes, UpdateDeleteAndTextAssets) {
  serve();
  const Json a = upload("x.png", png(8, 8)).body["asset"];
  const std::string id = jstr(a, "asset_id");
  const std::string base = "/api/project/" + pid + "/assets/";

  // The id and the path in the body are ignored, because they tie the entry to its file; notes and
  // extra are taken. The body is read as JSON although it is declared as plain text.
  const Reply u = post_json(base + id, R"({"asset_id": "M999999", "path": "/etc/passwd", "notes": "新", "extra": {"k": 1}})",
                            "text/plain");
  ASSERT_EQ(u.status, 200) << u.raw.body;
  EXPECT_EQ(u.body["asset"]["asset_id"], id);
  EXPECT_EQ(u.body["asset"]["path"], a["path"]);
  EXPECT_EQ(u.body["asset"]["notes"], "新");
  EXPECT_EQ(u.body["asset"]["extra"], (Json{{"k", 1}}));
  EXPECT_EQ(post_json(base + id, "not json").status, 400);
  // Valid JSON that is not an object is refused like broken JSON.
  EXPECT_EQ(post_json(base + id, "[1]").status, 400);
  const Json text = post_json(base + "add_text", R"({"text": "大纲"})").body["asset"];
  // A text asset is kept among the pipeline records, which the update route for manual assets does
  // not search.
  EXPECT_EQ(post_json(base + jstr(text, "asset_id"), R"({"notes": "x"})").body["error"], "资产不存在");

  // Text assets.
  EXPECT_EQ(text["kind"], "misc");
  EXPECT_EQ(text["media_type"], "text");
  EXPECT_EQ(text["state"], STATE_CONFIRMED);
  EXPECT_EQ(post_json(base + "add_text", R"({"text": ""})").body, fail("文本内容为空"));
  // A missing text is refused like an empty one, but the two spaces in the next request are text
  // and are stored untrimmed.
  EXPECT_EQ(post_json(base + "add_text", R"({"kind": "outline"})").status, 400);
  EXPECT_EQ(post_json(base + "add_text", R"({"text": "  ", "kind": "outline"})", "").body["asset"]["text_content"], "  ");
  EXPECT_EQ(post_json(base + "add_text", "{bad").status, 400);

  // Delete: a manual entry whose copy is gone, a pipeline record (listeners told), unknown ids.
  sfs::remove(path_from(jstr(a, "path")));
  EXPECT_EQ(del(base + id).body, (Json{{"ok", true}}));
  // The second delete finds no entry, which shows that the first one did take it out.
  EXPECT_EQ(del(base + id).body, fail("资产不存在"));
  std::atomic<int> changes{0};
  // Registered after the earlier changes, so the count covers the one delete below and has to be
  // exactly 1.
  const ChangeHandle h = pl->changes.on_change(pid, [&] { ++changes; });
  EXPECT_EQ(del(base + jstr(text, "asset_id")).status, 200);
  EXPECT_EQ(changes.load(), 1);
  // The listener refers to the local counter, so it is taken off before the counter goes out of
  // scope.
  pl->changes.off_change(pid, h);
  // An entry of the shared index is listed with the project but cannot be deleted through it.
  library.index().update("", [&](Json& i) {
    i["assets"].push_back(Json{{"asset_id", "M0global"}});
    return true;
  });
  EXPECT_EQ(del(base + "M0global").status, 404);
}

TEST_F(AssetEditRoutes, DeletingAMainSheetDeletesItsViewCrops) {
  serve();
  upload("a.png", png(900, 300), {{"kind", KIND_CHARACTER_IMAGE}, {"owner_ref", "主角B"}});
  // Taken before the delete, because the paths of the crops are not to be had from the index
  // afterwards.
  auto views = views_of("主角B");
  ASSERT_EQ(views.size(), 3u);
  const Reply r = del("/api/project/" + pid + "/assets/" + asset_id_for(KIND_CHARACTER_IMAGE, "主角B"));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  EXPECT_TRUE(views_of("主角B").empty());
  // Records and files are checked apart: the index could be empty while the pictures stay on disk.
  for (const auto& [view, rec] : views) EXPECT_FALSE(sfs::exists(path_from(jstr(rec, "media_path")))) << view;
}

// Until `done` holds, at most `ms` milliseconds.
bool within(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Deleting an asset whose submit the engine took in and has not answered ends that prompt: it
// never runs, and the next asset is made at once.
TEST_F(AssetEditRoutes, DeletingAnAssetEndsThePromptOfItsWaitingSubmit) {
  serve();
  orch->start();
  // Keeps the engine from running anything, so the prompt is still waiting when the delete comes.
  engine->hold_queue(true);
  fake::HttpFault silent;
  silent.method = "POST";
  silent.path = "/prompt";
  silent.status = 0;  // taken in and queued, its answer held
  // Far longer than any wait in this test, so a pass cannot come from the answer arriving after
  // all.
  silent.delay = std::chrono::minutes(10);
  // Once only, so the second asset's submit is answered normally.
  silent.times = 1;
  engine->add_http_fault(silent);
  Json first = make_asset(KIND_CHARACTER_IMAGE, "主角A", "三视图 主角A", "characters", "主角A");
  first["state"] = STATE_PROMPT_READY;
  Json second = make_asset(KIND_CHARACTER_IMAGE, "主角B", "三视图 主角B", "characters", "主角B");
  second["state"] = STATE_PROMPT_READY;
  put_record(first);
  put_record(second);
  // The first asset is queued first, so the single request seen below is its submit; the second
  // has to wait behind it.
  ASSERT_TRUE(pl->queue.queue_single(pid, first["asset_id"]));
  ASSERT_TRUE(pl->queue.queue_single(pid, second["asset_id"]));
  ASSERT_TRUE(within([&] { return engine->requests_to("/prompt").size() == 1; }, 10000));
  // Read from the request and not from the answer, which is being held back.
  const std::string prompt = jstr(engine->requests_to("/prompt")[0].json(), "prompt_id");
  ASSERT_FALSE(prompt.empty());
  const auto start = std::chrono::steady_clock::now();
  const Reply r = del("/api/project/" + pid + "/assets/" + jstr(first, "asset_id"));
  ASSERT_EQ(r.status, 200) << r.raw.body;
  // the engine lets its queue go once the prompt has been taken out of it (or after a while)
  EXPECT_TRUE(within([&] {
    // Looks for a POST to /queue that names the prompt, which is how the engine is told to drop a
    // waiting one.
    for (const auto& q : engine->requests_to("/queue"))
      if (q.method == "POST" && q.body.find(prompt) != std::string::npos) return true;
    return false;
  }, 5000)) << "the deleted asset's prompt is not taken out of the engine's queue";
  // Released only after the removal has been looked for; earlier, the engine could have started
  // the deleted asset's prompt.
  engine->hold_queue(false);
  ASSERT_TRUE(within([&] {
    const auto a = library.get_asset(pid, jstr(second, "asset_id"));
    return a && jstr(*a, "state") == STATE_GENERATED;
  }, 20000));
  // The wait above allows 20 s so that a slow run still gives a result to report, but from the
  // delete to the second picture less than 8 s may pass.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 8.0);
  // Lets the engine finish what it has, so a prompt that ran late would already be in the history
  // when it is checked.
  ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(20)));
  EXPECT_FALSE(client->check_history_status(prompt).first) << "the deleted asset's prompt ran";
  // The interrupted run must not write the deleted record back when it ends.
  EXPECT_FALSE(library.get_asset(pid, jstr(first, "asset_id")));
}

}  // namespace
}  // namespace orvane::production::asset_routes_test
