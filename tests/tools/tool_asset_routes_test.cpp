// The material routes over real HTTP: list, upload, file, delete, copies from a project in the
// real project asset library, the project's copyable assets, and import and download by URL from
// the engine stand-in and from a scripted loopback server.
#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <functional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/image.h"
#include "base/utf8.h"
#include "base/url.h"
#include "engine_fixture.h"
#include "material_fixture.h"
#include "test_util.h"
#include "web/error_reply.h"

namespace orvane::tools {
namespace {

using testing::body_of;
using testing::LoopbackServer;
using testing::MaterialWeb;
using testing::TmpdirScope;
using testing_support::has;
using testing_support::slurp;
using testing_support::spit;

// Entries of the temporary folder whose names begin with the prefix.
std::vector<std::string> left_in(const fs::path& dir, const std::string& prefix) {
  // Returns the names rather than a count. The tests use it to show that the routes leave no
  // temporary files behind, whether a request succeeded or failed.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// The order of the members matters: TMPDIR points at the test's folder before the application
// starts, and the application stops before TMPDIR is put back.
class MaterialRoutesTest : public ::testing::Test {
 protected:
  testing_support::TempFolder tmp{"orvane_material_tmp"};
  TmpdirScope tmpdir{tmp.path};
  MaterialWeb m;
};

// A small image as PNG bytes, made by the image module.
std::string png_bytes(uint8_t shade) {
  Image image;
  image.width = 4;
  image.height = 3;
  image.channels = 3;
  // 4 × 3 pixels of 3 channels make 36 bytes, all of one shade. Another shade gives another file,
  // so two uploads can be told apart by content.
  image.pixels.assign(4 * 3 * 3, shade);
  return ImageOps().encode_png(image);
}

TEST_F(MaterialRoutesTest, UploadListFileDelete) {
  const std::string png = png_bytes(10);
  // Only the last part of the sent name is kept, so a/b/c.png is stored as c.png.
  auto r = m.upload("a/b/c.png", png);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json first = body_of(r)["asset"];
  EXPECT_EQ(first["filename"], "c.png");
  EXPECT_EQ(first["category"], "images");
  EXPECT_EQ(first["source"], "upload");
  // The same name with other content is stored under a suffixed name, leaving the first file as it
  // was.
  const Json second = body_of(m.upload("c.png", png_bytes(200)))["asset"];
  EXPECT_NE(second["filename"], "c.png");
  EXPECT_TRUE(has(second["filename"].get<std::string>(), "c_"));
  m.upload("page.html", "<script>alert(1)</script>");
  EXPECT_TRUE(left_in(tmp.path, "tool_assets_upload_").empty());

  auto list = m.get("/api/tool_assets/list");
  EXPECT_EQ(list.header("cache-control"), "no-store");
  Json lb = body_of(list);
  EXPECT_EQ(lb["assets"].size(), 3u);
  // The HTML page is filed under misc: it counts in the total of 3 but not among the 2 images.
  EXPECT_EQ(lb["stats"]["images"], 2);
  EXPECT_EQ(lb["stats"]["total"], 3);
  EXPECT_EQ(body_of(m.get("/api/tool_assets/list?type=misc"))["assets"].size(), 1u);
  // %20%20 is two spaces, and a blank subtype filters nothing.
  EXPECT_EQ(body_of(m.get("/api/tool_assets/list?subtype=%20%20"))["assets"].size(), 3u);

  const std::string file = "/api/tool_assets/file/" + first["asset_id"].get<std::string>();
  auto f = m.get(file);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, png);
  EXPECT_EQ(f.header("content-type"), "image/png");
  EXPECT_EQ(f.header("cache-control"), "no-cache, must-revalidate");
  // An image has no disposition header, so a browser may show it in place, unlike the HTML page
  // below.
  EXPECT_EQ(f.header("content-disposition"), "");
  // no-cache lets a browser keep the file but makes it ask again; sending the ETag back then costs
  // a 304 without the body.
  auto again = m.get(file, {{"If-None-Match", f.header("etag")}});
  EXPECT_EQ(again.status, 304);
  // a page of the material library is offered as a download, never shown in the app's origin
  for (const auto& e : lb["assets"])
    if (e["filename"] == "page.html") {
      auto h = m.get("/api/tool_assets/file/" + e["asset_id"].get<std::string>());
      EXPECT_TRUE(h.header("content-disposition").rfind("attachment", 0) == 0);
      EXPECT_EQ(h.header("x-content-type-options"), "nosniff");
    }

  EXPECT_EQ(m.get("/api/tool_assets/file/nosuch").status, 404);
  EXPECT_EQ(body_of(m.get("/api/tool_assets/file/nosuch"))["error"], "文件不存在");
  auto d1 = m.del("/api/tool_assets/" + first["asset_id"].get<std::string>());
  // Deleting what is already gone is no error: the status stays 200 and ok turns false.
  auto d2 = m.del("/api/tool_assets/" + first["asset_id"].get<std::string>());
  EXPECT_EQ(d1.status, 200);
  EXPECT_EQ(body_of(d1)["ok"], true);
  EXPECT_EQ(d2.status, 200);
  EXPECT_EQ(body_of(d2)["ok"], false);
  EXPECT_EQ(m.get(file).status, 404);
}

TEST_F(MaterialRoutesTest, UploadRefusals) {
  // Built by hand because multipart_file makes a file part, and this body must have none. The
  // delimiter lines show six dashes: two from the format and four that belong to the boundary.
  const auto text_part = std::string("------orvaneBoundary7MA4YWxk\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n"
                                     "------orvaneBoundary7MA4YWxk--\r\n");
  auto none = m.post_raw("/api/tool_assets/upload", text_part, "multipart/form-data; boundary=----orvaneBoundary7MA4YWxk");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(body_of(none)["error"], "无文件");
  // Here a file part exists but its name is empty, which gets a different message from a missing
  // part.
  auto empty = m.upload("", "x");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(body_of(empty)["error"], "空文件名");
  // a name no file can take is the user's to change, told in words
  for (const std::string& name : {std::string("a/.."), std::string(".."), std::string("."), std::string("C:\\"),
                                  std::string("a\0b.txt", 7), std::string("C:")}) {
    // The name with a NUL is built with its length of 7, because the literal alone would end after
    // "a".
    SCOPED_TRACE(name);
    auto r = m.upload(name, "x");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error"], "文件名无效：请把文件改成普通的名字再上传（不能是“.”或“..”，不能含 / \\ : 或空字符）");
    // A refusal the user can act on carries only the message, not a traceback.
    EXPECT_FALSE(body_of(r).contains("traceback"));
  }
  // The refused uploads must not leave their staged files behind either.
  EXPECT_TRUE(left_in(tmp.path, "tool_assets_upload_").empty());
}

// What the user reads of a long name or a body nested too deep is the program's own word: a
// name past what a file system holds is cut at a character's end, its ending kept; a deep body
// is refused before it is read.
TEST_F(MaterialRoutesTest, LongNamesAndDeepBodiesInTheProgramsWords) {
  // The first name has 296 + 4 = 300 bytes. The second has 100 characters of 3 bytes each plus the
  // ending, 304 bytes, although it is far shorter in characters.
  struct Named {
    std::string sent;
    std::string head;  // what the stored name begins with
  };
  for (const Named& c : {Named{std::string(296, 'y') + ".png", "yyyy"},
                         Named{[] {
                                 std::string n;
                                 for (int i = 0; i < 100; ++i) n += "镜";
                                 return n + ".png";
                               }(),
                               "镜镜"}}) {
    const auto r = m.upload(c.sent, png_bytes(30));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string name = body_of(r)["asset"]["filename"];
    // size() counts bytes, which is what file systems limit. A cut that looked only at bytes could
    // split a 3-byte character, and the UTF-8 check below would show it.
    EXPECT_LE(name.size(), 200u) << name;
    EXPECT_EQ(name.rfind(c.head, 0), 0u) << name;
    EXPECT_TRUE(utf8::ends_with(name, ".png")) << name;
    EXPECT_TRUE(utf8::valid(name)) << name;
  }
  // 5000 opening and 5000 closing brackets make well-formed JSON, so the refusal comes from the
  // depth and not from a syntax error.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const char* route : {"/api/tool_assets/copy_from_project", "/api/tool_assets/batch_copy_from_project",
                            "/api/tool_assets/import_from_url"}) {
    const auto r = m.post_raw(route, deep, "application/json");
    EXPECT_EQ(r.status, 400) << route << ": " << r.body;
    EXPECT_EQ(body_of(r), (Json{{"error", "请求内容嵌套过深"}, {"ok", false}})) << route;
  }
}

// Files stored in a category folder of the library.
size_t stored_in(const fs::path& app_dir, const std::string& category) {
  // Counts what is on disk rather than what the index lists, so a file left behind by a refused
  // upload would show.
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(app_dir / "tool_assets" / category)) n += e.is_regular_file();
  return n;
}

TEST_F(MaterialRoutesTest, UploadContentMustMatchItsCategory) {
  const std::string text = "这是一段文字，不是图片，也不是视频或音频。\n";
  // The contents fail at different stages: text under a media name fails at the first look, while
  // a right signature over noise passes that and fails when the file is decoded. Contents with NUL
  // bytes carry an explicit length, and "\x18" stands apart from "ftyp" because a hex escape would
  // otherwise take in the f.
  struct Case {
    const char* name;
    const char* filename;
    std::string content;
    const char* refusal;  // nullptr: stored
  } cases[] = {
      {"text as an image", "note.png", text, "文件内容不是图片"},
      {"a web page as an image", "page.png", "<!DOCTYPE html><html><body>login</body></html>", "文件内容不是图片"},
      {"text as a video", "clip.mp4", text, "文件内容不是视频"},
      {"text as audio", "song.mp3", text, "文件内容不是音频"},
      {"an empty image", "empty.jpg", "", "文件内容不是图片"},
      {"a PNG signature over noise", "fake.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, 'z'),
       "图片已损坏或无法解码"},
      {"an MP4 box over noise", "fake.mp4", std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(4096, 'z'),
       "视频已损坏或无法读取"},
      {"a real image", "real.png", png_bytes(90), nullptr},
      {"a WAV head", "tone.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(64, '\0'), nullptr},
      {"text as text", "notes.txt", text, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the library's own rule, so the count is taken in the folder where the file would land.
    const std::string category = get_category_by_filename(c.filename);
    // Compared before and after, because the accepted files pile up across the cases.
    const size_t before = stored_in(m.w.dir.path, category);
    const auto r = m.upload(c.filename, c.content);
    const Json body = body_of(r);
    if (c.refusal) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(body["ok"], false);
      EXPECT_TRUE(has(body["error"].get<std::string>(), c.refusal)) << r.body;
      EXPECT_EQ(stored_in(m.w.dir.path, category), before);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(stored_in(m.w.dir.path, category), before + 1);
    }
  }
  // The three accepted files are real.png, tone.wav and notes.txt.
  EXPECT_EQ(body_of(m.get("/api/tool_assets/list"))["assets"].size(), 3u);
  EXPECT_TRUE(left_in(tmp.path, "orvane-upload-").empty());
}

// Without the image module an upload is judged by its head: a real file passes, a head that
// declares no sane picture is refused, and no upload answers 500.
TEST(MaterialRoutesWithoutModule, UploadsAreJudgedByTheirHead) {
  // Not a MaterialRoutesTest, because the options have to reach MaterialWeb when it is built. The
  // temporary folder is set up first, in the same order as in that fixture.
  testing_support::TempFolder tmp{"orvane_material_tmp"};
  TmpdirScope tmpdir{tmp.path};
  ToolAssetRouteOptions options;
  // A path that does not exist, so loading the module fails and the routes have to manage without
  // it.
  options.image_module = tmp.path / "no_such_module.so";
  MaterialWeb m(options);
  // The 33 bytes are the 8-byte signature, a length of 13, the type IHDR, 13 data bytes and a
  // 4-byte checksum left at zero. Width and height are big-endian: 0xEA60 is 234 × 256 + 96 =
  // 60000.
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xea\x60\0\0\xea\x60\x08\x02\0\0\0\0\0\0\0", 33);
  huge += std::string(2000, '\0');
  // The outcomes differ from the test before: the noise after a PNG signature is now refused for
  // its broken header instead of a failed decode, and the MP4 head over noise is stored.
  struct Case {
    const char* name;
    const char* filename;
    std::string content;
    const char* refusal;  // nullptr: stored
  } cases[] = {
      {"a real image", "real.png", png_bytes(90), nullptr},
      {"a PNG signature over noise", "fake.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, 'z'),
       "图片头部不完整或已损坏"},
      {"a huge header", "huge.png", huge, "图片尺寸过大（60000×60000"},
      {"text as an image", "note.png", "一段文字", "文件内容不是图片"},
      {"an MP4 head", "clip.mp4", std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(4096, 'z'), nullptr},
      {"a WAV head", "tone.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(64, '\0'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = m.upload(c.filename, c.content);
    const Json body = body_of(r);
    if (c.refusal) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_TRUE(has(jstr(body, "error"), c.refusal)) << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  // Stored are real.png, clip.mp4 and tone.wav.
  EXPECT_EQ(body_of(m.get("/api/tool_assets/list"))["assets"].size(), 3u);
}

TEST_F(MaterialRoutesTest, LargeWrongFileIsRefusedAfterItsHead) {
  // 300 × 2^20 = 314,572,800 bytes, far more than a server that stops reading after the head will
  // take in.
  const uint64_t total = 300ull << 20;
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(61);
  bool first = true;
  auto noise = [&](size_t n) {
    std::string piece(n, '\0');
    for (auto& ch : piece) ch = static_cast<char>(random());
    if (first) piece[0] = '\0';  // never an image signature
    first = false;
    return piece;
  };
  // sent is how many bytes the client got rid of before the answer ended the upload; the bound on
  // it below is what shows an early stop.
  const auto [reply, sent] = webtest::stream_upload(m.w.port, "/api/tool_assets/upload", webtest::kToken, "random.png", total, noise);
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply.substr(0, 200);
  EXPECT_TRUE(has(webtest::reply_error(reply), "文件内容不是图片")) << reply.substr(0, 400);
  // the server stopped after the head: what was sent is what the socket buffers hold at most
  EXPECT_LT(sent, 64ull << 20) << sent;
  EXPECT_EQ(stored_in(m.w.dir.path, "images"), 0u);
  EXPECT_TRUE(left_in(tmp.path, "orvane-upload-").empty());
}

TEST(MaterialUploadLimit, OverTheLimitIsRefusedBeforeItIsRead) {
  testing_support::TempFolder tmp{"orvane_material_limit"};
  TmpdirScope tmpdir{tmp.path};
  ToolAssetRouteOptions o;
  // The limit is 1 MiB and the upload announces 8 MiB, so the size alone is enough to refuse it.
  o.upload_limit = [] { return uint64_t{1} << 20; };
  MaterialWeb m(o);
  const std::string png = png_bytes(7);
  // The upload starts with a real PNG and goes on with zeros, so the content check has no reason
  // to refuse it and the 413 can only come from the size. at remembers how much was handed out,
  // which marks the first piece.
  auto piece = [&, at = size_t{0}](size_t n) mutable {
    std::string p = at == 0 ? png + std::string(n > png.size() ? n - png.size() : 0, '\0') : std::string(n, '\0');
    at += n;
    return p;
  };
  const auto [reply, sent] = webtest::stream_upload(m.w.port, "/api/tool_assets/upload", webtest::kToken, "big.png", 8ull << 20, piece);
  EXPECT_NE(reply.find("HTTP/1.1 413"), std::string::npos) << reply.substr(0, 200);
  EXPECT_TRUE(has(webtest::reply_error(reply), "上传文件过大")) << reply.substr(0, 400);
  // Not all 8 MiB went out, so the refusal came before the body was complete.
  EXPECT_LT(sent, 8ull << 20);
  EXPECT_EQ(stored_in(m.w.dir.path, "images"), 0u);
  // within the limit the same image is stored
  EXPECT_EQ(m.upload("small.png", png).status, 200);
}

// One project with an asset for each case the copy routes distinguish. The members are built in
// order after the base fixture, so m is running and pid exists when the assets are added.
class ProjectCopyRoutesTest : public MaterialRoutesTest {
 protected:
  std::string pid = m.store.create_project("idea", 60, 1);
  fs::path src(const std::string& name, const std::string& content) {
    const fs::path p = tmp.path / "src" / name;
    fs::create_directories(p.parent_path());
    spit(p, content);
    return p;
  }
  Json confirmed = m.projects.add_pipeline_file_asset(pid, src("hero.png", "hero"), "character_image", "");
  Json crop = m.projects.add_pipeline_file_asset(pid, src("front.png", "front"), "character_image", "");
  Json generated = m.projects.add_pipeline_file_asset(pid, src("scene.png", "scene"), "scene_image", "");
  Json manual = m.projects.add_asset(pid, src("prop.webp", "prop"), "misc");

  // Flags one image as a view crop and puts the scene into the state "generated", which keeps it
  // out of the list of copyable assets.
  void SetUp() override {
    m.projects.update_asset_fields(pid, crop["asset_id"], {{"extra", {{"is_view_crop", true}}}});
    m.projects.set_asset_state(pid, generated["asset_id"], "generated");
  }
};

TEST_F(ProjectCopyRoutesTest, CopyAndBatchCopy) {
  auto one = m.post_json("/api/tool_assets/copy_from_project", {{"project_pid", pid}, {"asset_id", confirmed["asset_id"]}});
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(body_of(one)["asset"]["subtype"], "character_image");
  // An empty subtype asks for none, while the request above leaves the key out and gets the
  // asset's kind.
  auto no_sub = m.post_json("/api/tool_assets/copy_from_project",
                            {{"project_pid", pid}, {"asset_id", confirmed["asset_id"]}, {"subtype", ""}});
  EXPECT_FALSE(body_of(no_sub)["asset"].contains("subtype"));
  auto crop_copy = m.post_json("/api/tool_assets/copy_from_project", {{"project_pid", pid}, {"asset_id", crop["asset_id"]}});
  EXPECT_FALSE(body_of(crop_copy)["asset"].contains("subtype"));
  auto manual_copy = m.post_json("/api/tool_assets/copy_from_project", {{"project_pid", pid}, {"asset_id", manual["asset_id"]}});
  // A file added by hand has no pipeline kind, and the copy records that as an empty string.
  EXPECT_EQ(body_of(manual_copy)["asset"]["metadata"]["source_kind"], "");
  EXPECT_EQ(slurp(*m.lib.get_file_path(body_of(manual_copy)["asset"]["asset_id"])), "prop");

  auto unknown = m.post_json("/api/tool_assets/copy_from_project", {{"project_pid", pid}, {"asset_id", "nope"}});
  EXPECT_EQ(unknown.status, 404);
  // The route answers in its own words; the library's message with the ids stays out of the reply.
  EXPECT_EQ(body_of(unknown)["error"], "复制素材失败：这个资产不在该项目中，或它的文件已不存在");
  EXPECT_FALSE(body_of(unknown).contains("traceback"));

  auto batch = m.post_json("/api/tool_assets/batch_copy_from_project",
                           {{"project_pid", pid}, {"asset_ids", {confirmed["asset_id"], "nope", manual["asset_id"]}}});
  ASSERT_EQ(batch.status, 200);
  Json b = body_of(batch);
  // ok stays true although one id failed. A caller has to look at failed_count or the failed list
  // to notice it.
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["success_count"], 2);
  EXPECT_EQ(b["failed_count"], 1);
  EXPECT_EQ(b["failed"][0]["asset_id"], "nope");

  struct Refused {
    std::string path, body, error;
    int status;
  };
  // A malformed project id is refused by its form with 400, unlike the unknown asset above, which
  // gives 404.
  const std::vector<Refused> refused = {
      {"/api/tool_assets/copy_from_project", R"({"project_pid": ""})", "缺少 project_pid 或 asset_id", 400},
      {"/api/tool_assets/copy_from_project", R"({"project_pid": "../x", "asset_id": "a"})", "无效的项目ID: ../x", 400},
      {"/api/tool_assets/batch_copy_from_project", R"({"project_pid": "p", "asset_ids": []})", "缺少 project_pid 或 asset_ids", 400},
      {"/api/tool_assets/batch_copy_from_project", R"({"project_pid": "a/b", "asset_ids": ["x"]})", "无效的项目ID: a/b", 400},
      {"/api/tool_assets/copy_from_project", "{not json", "请求体不是有效的 JSON", 400},
  };
  for (const auto& c : refused) {
    // Sent as text/plain on purpose: the copy routes read the body as JSON whatever type is
    // declared, unlike import_from_url.
    auto r = m.post_raw(c.path, c.body, "text/plain");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body_of(r)["error"], c.error) << c.body;
  }
  // JSON that is no object: refused in Chinese
  auto list_body = m.post_raw("/api/tool_assets/copy_from_project", "[1]");
  EXPECT_EQ(list_body.status, 400);
  EXPECT_EQ(body_of(list_body)["error"], "请求内容必须是 JSON 记录（键值对），当前为列表");
}

TEST_F(ProjectCopyRoutesTest, ProjectAssetsList) {
  auto r = m.get("/api/tool_assets/project_assets/" + pid);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const Json assets = body_of(r)["assets"];
  ASSERT_EQ(assets.size(), 3u);  // two confirmed pipeline images, then the manual file
  EXPECT_EQ(assets[0]["source"], "pipeline");
  EXPECT_EQ(assets[0]["kind"], "character_image");
  EXPECT_TRUE(assets[0].contains("media_url"));
  // The two kinds of entry differ in shape: pipeline ones carry media_url and no category, manual
  // ones the other way round.
  EXPECT_FALSE(assets[0].contains("category"));
  // A pipeline entry takes its filename from the last part of its media path.
  EXPECT_EQ(assets[0]["filename"], fs::path(confirmed["media_path"].get<std::string>()).filename().string());
  EXPECT_EQ(assets[2]["source"], "manual");
  EXPECT_EQ(assets[2]["category"], "misc");
  EXPECT_EQ(assets[2]["asset_id"], manual["asset_id"]);
  EXPECT_FALSE(assets[2].contains("media_url"));
  for (const auto& a : assets) EXPECT_NE(a["asset_id"], generated["asset_id"]);

  // A well-formed id without a project gives an empty list; an id of the wrong form, such as a:b,
  // gives 400.
  EXPECT_EQ(body_of(m.get("/api/tool_assets/project_assets/nosuchproject"))["assets"], Json::array());
  auto bad = m.get("/api/tool_assets/project_assets/a:b");
  EXPECT_EQ(bad.status, 400);
}

// ---- import and download by URL --------------------------------------------------------------

TEST_F(MaterialRoutesTest, ImportFromTheEngineCompletesNames) {
  auto engine = testing_support::start_fake_engine(tmp.path / "engine");
  // The pixel buffer must hold 4 × 4 × 3 = 48 bytes to match the size and channels.
  const std::string png = ImageOps().encode_png(Image{4, 4, 3, std::vector<uint8_t>(48, 7)});
  spit(engine->output_dir() / "ComfyUI_0001.png", png);
  // The path ends in /view without an extension, so the extension has to come from the filename in
  // the query.
  const std::string view = engine->base_url() + "/view?filename=ComfyUI_0001.png&type=output&subfolder=";
  struct Case {
    // Null leaves the key out of the request, which gives the default name tool_output.
    Json filename;
    std::string stored;
    std::string category;
  };
  // The URL's extension is added only when the given name has none: result becomes result.png,
  // while a.webp stays. In ".png" the leading dot begins no extension, so the result is .png.png.
  const std::vector<Case> cases = {
      {nullptr, "tool_output.png", "images"}, {"result", "result.png", "images"}, {"a.webp", "a.webp", "images"},
      {".png", ".png.png", "images"},         {"sub/x.png", "x.png", "images"},
  };
  for (const auto& c : cases) {
    Json body = {{"url", view}};
    if (!c.filename.is_null()) body["filename"] = c.filename;
    auto r = m.post_json("/api/tool_assets/import_from_url", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json a = body_of(r)["asset"];
    EXPECT_EQ(a["filename"], c.stored);
    EXPECT_EQ(a["category"], c.category);
    EXPECT_EQ(a["source"], "tool_output");
    // The stored bytes equal the engine's file, also where the name says webp: the content is not
    // converted.
    EXPECT_EQ(slurp(*m.lib.get_file_path(a["asset_id"])), png);
  }
  EXPECT_TRUE(left_in(tmp.path, "import_").empty());
  // the same name again is de-duplicated by the library
  auto dup = m.post_json("/api/tool_assets/import_from_url", {{"url", view}});
  EXPECT_NE(body_of(dup)["asset"]["filename"], "tool_output.png");
  // a body not declared as JSON counts as empty
  auto undeclared = m.post_raw("/api/tool_assets/import_from_url", Json{{"url", view}}.dump(), "text/plain");
  // The URL was in the body, but without a JSON type the route does not look at it and reports the
  // parameter as missing.
  EXPECT_EQ(undeclared.status, 400);
  EXPECT_EQ(body_of(undeclared)["error"], "缺少 url 参数");
}

TEST(MaterialImport, LoopbackAnswers) {
  testing_support::TempFolder tmp{"orvane_material_tmp"};
  TmpdirScope tmpdir{tmp.path};
  ToolAssetRouteOptions o;
  // Low enough that a small answer can go over it; /big sends 1001 bytes, one too many.
  o.fetch.max_bytes = 1000;
  MaterialWeb m(o);
  // Each target stands for one way a fetch can go; any other target gets a plain 200 with a few
  // bytes.
  LoopbackServer server([&](const std::string& target) {
    if (target == "/missing") return LoopbackServer::answer(404, "no");
    if (target == "/nocontent") return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    if (target == "/partial") return LoopbackServer::answer(206, "part");
    if (target == "/empty") return LoopbackServer::answer(200, "");
    if (target == "/ftp") return LoopbackServer::answer(302, "", "Location: ftp://127.0.0.1/x.png\r\n");
    // Leads to /data, which falls through to the plain answer, so this redirect ends well.
    if (target == "/hop") return LoopbackServer::answer(302, "", "Location: /data?filename=f.mp4\r\n");
    // Redirects to itself without end, so the import can only fail by giving up after some number
    // of hops.
    if (target.rfind("/loop", 0) == 0) return LoopbackServer::answer(302, "", "Location: /loop\r\n");
    if (target == "/big") return LoopbackServer::answer(200, std::string(1001, 'b'));
    // Announces 500 bytes and sends 9 before closing; the import must treat that as a failure and
    // not store the part.
    if (target == "/cut") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nonly part");
    if (target == "/json") return LoopbackServer::answer(200, "{\"error\": \"no such file\"}");
    if (target == "/page") return LoopbackServer::answer(200, "<!DOCTYPE html><html><body>login</body></html>");
    if (target == "/text") return LoopbackServer::answer(200, "只是一段说明文字");
    return LoopbackServer::answer(200, "payload");
  });
  struct Case {
    std::string target, filename;
    int status;
    // Only the beginning is compared, because the rest of some messages describes the particular
    // failure.
    std::string error_prefix;  // "" : success
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"/missing", "", 400, "下载失败：该地址没有给出文件（HTTP 404）", ""},
      {"/nocontent", "", 400, "下载失败：该地址没有给出文件（HTTP 204）", ""},
      {"/partial", "", 400, "下载失败：该地址没有给出文件（HTTP 206）", ""},
      {"/empty", "", 400, "下载文件为空", ""},
      {"/ftp", "", 400, "导入素材失败：", ""},
      {"/loop", "", 400, "导入素材失败：", ""},
      {"/big", "", 400, "导入素材失败：", ""},
      {"/cut", "", 400, "导入素材失败：", ""},
      {"/json", "x.png", 400, "下载的内容不是图片（JSON 文本），未导入", ""},
      {"/page", "x.png", 400, "下载的内容不是图片（HTML 页面），未导入", ""},
      {"/text", "x.mp4", 400, "下载的内容不是视频（文本），未导入", ""},
      {"/hop", "clip", 200, "", "clip"},  // the extension comes from the first URL, which has none
      {"/plain", "noext", 200, "", "noext"},
  };
  for (const auto& c : cases) {
    Json body = {{"url", server.url(c.target)}};
    if (!c.filename.empty()) body["filename"] = c.filename;
    auto r = m.post_json("/api/tool_assets/import_from_url", body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    const Json b = body_of(r);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(b["asset"]["filename"], c.stored) << c.target;
    } else {
      EXPECT_TRUE(b["error"].get<std::string>().rfind(c.error_prefix, 0) == 0) << c.target << " " << r.body;
      EXPECT_FALSE(b.contains("traceback")) << c.target;
    }
    // Checked after each case, so a failure names the target that left a file behind.
    EXPECT_TRUE(left_in(tmp.path, "import_").empty()) << c.target;
  }
  // The two files are clip and noext: without an extension they go to misc, where no image, video
  // or audio content is demanded.
  EXPECT_EQ(m.lib.list_assets("misc").size(), 2u);
  EXPECT_EQ(m.lib.list_assets("images").size(), 0u);
  EXPECT_EQ(m.lib.list_assets("videos").size(), 0u);
  // this server's own API without the token is refused by its gate
  auto own = m.post_json("/api/tool_assets/import_from_url",
                         {{"url", "http://127.0.0.1:" + std::to_string(m.w.port) + "/api/tool_assets/list"}});
  EXPECT_EQ(body_of(own)["error"], "下载失败：该地址没有给出文件（HTTP 403）");
  // an address where nothing listens is refused in words, as the other failed fetches
  int closed_port = 0;
  {
    // Started only to learn a port that was just free. The destructor closes it at the end of the
    // block, so the import below meets a refused connection.
    LoopbackServer gone([](const std::string&) { return LoopbackServer::answer(200, "x"); });
    closed_port = gone.port();
  }
  auto refused = m.post_json("/api/tool_assets/import_from_url", {{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/a.png"}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(body_of(refused)["error"].get<std::string>().rfind("导入素材失败：", 0) == 0) << refused.body;
  EXPECT_FALSE(body_of(refused).contains("traceback"));
  auto no_scheme = m.post_json("/api/tool_assets/import_from_url", {{"url", "/view?filename=a.png"}});
  EXPECT_EQ(no_scheme.status, 400);
  // An address without a scheme is refused with the same words as a wrong scheme, and the reply
  // names the field so that a form can mark it.
  EXPECT_EQ(body_of(no_scheme)["error"], "仅支持 http/https 地址");
  EXPECT_EQ(body_of(no_scheme)["field"], "url");
  EXPECT_EQ(body_of(m.post_json("/api/tool_assets/import_from_url", Json::object()))["error"], "缺少 url 参数");
}

TEST(MaterialDownload, AttachmentNamesAndRelay) {
  testing_support::TempFolder tmp{"orvane_material_tmp"};
  TmpdirScope tmpdir{tmp.path};
  std::string big;
  // 300,000 bytes of a running alphabet, so a lost, repeated or swapped piece would show in the
  // comparison.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  // the engine's outputs, at the address the routes know
  LoopbackServer server([&](const std::string& target) {
    // The test's URL ends right after the name, but the match expects an "&": the relay writes its
    // own query, with subfolder and type after the filename.
    if (target.rfind("/view?filename=missing&", 0) == 0) return LoopbackServer::answer(404, "no");
    if (target.rfind("/view?filename=empty&", 0) == 0) return LoopbackServer::answer(200, "");
    if (target.rfind("/view?filename=nocontent&", 0) == 0)
      return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    return LoopbackServer::answer(200, big);
  });
  ToolAssetRouteOptions o;
  // Called when a request comes in, so server has to outlive m; it is declared earlier and
  // therefore destroyed later.
  o.engine_base = [&server] { return server.url(""); };
  MaterialWeb m(o);
  auto download = [&](const std::string& url, const std::string& filename) {
    // The whole URL is quoted, so its own ? and & stay part of the one parameter.
    std::string q = "/api/tool_assets/download_from_url?url=" + url_quote(url);
    if (!filename.empty()) q += "&filename=" + url_quote(filename);
    return m.get(q);
  };
  struct Case {
    std::string url, filename, disposition;
  };
  // Each header carries two names. The plain one drops what it cannot hold, such as non-ASCII,
  // quotes, backslashes and line breaks, and becomes "download" if nothing is left; filename*
  // keeps the full name percent-encoded. Without a given name, "download" takes the extension of
  // the URL's filename, so clip.mp4 gives download.mp4.
  const std::vector<Case> cases = {
      {server.url("/view?filename=x"), "分镜01.png", "attachment; filename=\"01.png\"; filename*=UTF-8''%E5%88%86%E9%95%9C01.png"},
      {server.url("/view?filename=x"), "分镜", "attachment; filename=\"download\"; filename*=UTF-8''%E5%88%86%E9%95%9C"},
      {server.url("/view?filename=x"), "a\r\nb.png", "attachment; filename=\"ab.png\"; filename*=UTF-8''a%0D%0Ab.png"},
      {server.url("/view?filename=x"), "x\"y\\z.png", "attachment; filename=\"xyz.png\"; filename*=UTF-8''x%22y%5Cz.png"},
      {server.url("/view?filename=clip.mp4&type=output"), "", "attachment; filename=\"download.mp4\"; filename*=UTF-8''download.mp4"},
      {server.url("/api/view?filename=x"), "dir/a.png", "attachment; filename=\"dir/a.png\"; filename*=UTF-8''dir/a.png"},
  };
  for (const auto& c : cases) {
    auto r = download(c.url, c.filename);
    ASSERT_EQ(r.status, 200) << c.filename;
    EXPECT_EQ(r.header("content-disposition"), c.disposition) << c.filename;
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.body, big);
  }
  // The relay passes an empty file on as a success, while an import of an empty answer is refused.
  auto empty = download(server.url("/view?filename=empty"), "e.bin");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  auto missing = download(server.url("/view?filename=missing"), "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["error"], "ComfyUI 的输出中没有这个文件：missing");
  // A 204 is a success status but brings no file, so it is reported as a failure.
  EXPECT_EQ(body_of(download(server.url("/view?filename=nocontent"), ""))["error"], "ComfyUI 未能提供该文件（HTTP 204）");
  auto no_url = m.get("/api/tool_assets/download_from_url");
  EXPECT_EQ(no_url.status, 400);
  auto refused = download("ftp://127.0.0.1/x", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error"], "仅支持 http/https 地址");

  // anything but the engine's outputs is no relay's: another host (a listener on another port
  // stands for it), another scheme or name of the engine's, another route of it
  LoopbackServer other([&](const std::string&) { return LoopbackServer::answer(200, "other"); });
  const std::string port = std::to_string(server.port());
  // The localhost address reaches the same listener and is refused all the same, because the
  // address must match the engine's as the routes know it.
  for (const std::string& url : {other.url("/view?filename=a.png"), other.url("/a.png"), "https://127.0.0.1:" + port + "/view?filename=a",
                                 "http://localhost:" + port + "/view?filename=a", server.url("/system_stats"),
                                 server.url("/api/tool_assets/list")}) {
    SCOPED_TRACE(url);
    auto r = download(url, "a.png");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error"], "只能下载 ComfyUI 的输出文件，其他地址请用导入素材");
    EXPECT_EQ(body_of(r)["field"], "url");
  }
  // The refusal comes before any connection: the other listener saw no request at all.
  EXPECT_EQ(other.targets(), std::vector<std::string>{});
  const size_t engine_requests = server.targets().size();
  // The six downloads plus empty, missing and nocontent make nine requests, so none of the refused
  // addresses reached the engine.
  EXPECT_EQ(engine_requests, cases.size() + 3);
}

// The relay asks the engine for the file the page names and nothing else: the address is made
// anew from the file name, subfolder and type, and an engine that answers with a redirect (to
// another host, a listener on another port) is not followed.
TEST(MaterialDownload, RelayRebuildsTheAddressAndFollowsNoRedirect) {
  testing_support::TempFolder tmp{"orvane_material_tmp"};
  TmpdirScope tmpdir{tmp.path};
  // Declared before engine, whose answer needs its address.
  LoopbackServer other([&](const std::string&) { return LoopbackServer::answer(200, "other host's picture"); });
  LoopbackServer engine([&](const std::string& target) {
    if (target.rfind("/view?filename=moved.png&", 0) == 0)
      return LoopbackServer::answer(302, "", "Location: " + other.url("/picture.png") + "\r\n");
    return LoopbackServer::answer(200, "the engine's file");
  });
  ToolAssetRouteOptions o;
  o.engine_base = [&engine] { return engine.url(""); };
  MaterialWeb m(o);
  auto download = [&](const std::string& url) {
    return m.get("/api/tool_assets/download_from_url?url=" + url_quote(url) + "&filename=a.png");
  };

  auto moved = download(engine.url("/view?filename=moved.png&type=output&subfolder="));
  // The fault lies with the engine's answer and not with the page's request, hence 502 rather than
  // 400.
  EXPECT_EQ(moved.status, 502);
  EXPECT_EQ(body_of(moved)["error"], "ComfyUI 没有给出文件，而是转向了别处（HTTP 302）；下载只取 ComfyUI 自己的输出文件，未跟随");
  EXPECT_EQ(other.targets(), std::vector<std::string>{});

  // what else the page's address carries does not reach the engine
  auto kept = download(engine.url("/api/view?type=temp&filename=%E5%88%86%E9%95%9C.png&subfolder=s1&token=x&preview=1"));
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "the engine's file");
  // /api/view has become /view, the parameters stand in the relay's own order, and token and
  // preview are gone. The name is still percent-encoded as before.
  EXPECT_EQ(engine.targets().back(), "/view?filename=%E5%88%86%E9%95%9C.png&subfolder=s1&type=temp");

  // names the engine's folders cannot hold are refused before it is asked
  const size_t asked = engine.targets().size();
  // Each query breaks one rule: a filename with a parent step, an empty filename, a subfolder that
  // climbs out, and a type the relay does not accept.
  for (const std::string& query : {std::string("filename=../x.png"), std::string("filename="),
                                   std::string("filename=a.png&subfolder=../../etc"), std::string("filename=a.png&type=models")}) {
    SCOPED_TRACE(query);
    auto r = download(engine.url("/view?" + query));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["field"], "url");
  }
  // The count has not moved, so the four refusals were decided without a request to the engine.
  EXPECT_EQ(engine.targets().size(), asked);
}

}  // namespace
}  // namespace orvane::tools
