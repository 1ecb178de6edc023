// Canvas media over real HTTP: previews from the allowed folders, the input palette, saves into
// the input folder, and URL resolution locally and in cloud mode against the engine stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine_fixture.h"
#include "material_fixture.h"
#include "test_util.h"

namespace orvane::tools {
namespace {

using testing::body_of;
using testing::LoopbackServer;
using testing::MaterialWeb;
using testing_support::has;
using testing_support::slurp;
using testing_support::spit;

// Checks the canvas media endpoints over HTTP by comparing their replies with files laid out on
// disk. A test puts files below the program's folder or the engine's folder, since every answer
// depends on what lies there when the request arrives, then asks for a preview, a palette, a save
// or a URL resolution. The base fixture runs the server against local folders. The derived one
// points the same server at a fake engine, so that resolving a URL becomes a download into a cache
// folder chosen by host and port.
void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  spit(p, content);
}

// `root` is read from `m`, so `m` has to stay declared before it. gtest builds a new fixture for
// each test, which means no file or mode setting carries over between tests.
class CanvasMediaTest : public ::testing::Test {
 protected:
  MaterialWeb m;
  fs::path root = m.w.dir.path;
  // The path is quoted because slashes, spaces or an ampersand in it must reach the server as one
  // query value.
  webtest::RawReply preview(const std::string& path) { return m.get("/api/canvas/preview?path=" + url_quote(path)); }
  webtest::RawReply resolve(const std::string& url) { return m.post_json("/api/canvas/resolve_comfyui_url", {{"url", url}}); }
};

TEST_F(CanvasMediaTest, PreviewRoots) {
  // Each file's content tells where it lies, so comparing the reply body shows which file was
  // served.
  put(root / "projects" / "p1" / "a.png", "project png");
  // Shares the leading text "projects" with an allowed folder. A check that compares bare string
  // prefixes would let it through; the case below wants 403.
  put(root / "projectsX" / "x.png", "sibling");
  put(root / "secret.png", "secret");
  put(m.comfy / "output" / "o.png", "output png");
  put(root / "tool_uploads" / "u.mp4", "upload mp4");
  put(root / "assets" / "p1" / "s.mp3", "asset mp3");
  put(root / "projects" / "p1" / "page.html", "<script></script>");
  put(root / "tool_assets" / "images" / "t.png", "material");
  // The link lies in an allowed folder and its target does not, so the 403 below needs a check
  // that follows links before it compares folders.
  fs::create_symlink(root / "secret.png", root / "projects" / "p1" / "link.png");
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::string p = (root / "projects").string();
  const std::string refused = "不能预览这个位置的文件：只能预览项目、资产、上传文件和 ComfyUI 文件夹中的文件";
  const std::string gone = "文件不存在（可能已被移动或删除）";
  // An empty path gives 400, a place outside the allowed folders 403, and an allowed place without
  // a regular file 404, the projects folder itself included. Dots are judged by where they lead:
  // "/p1/../p1/a.png" stays inside and is served, while "output/../secret.png" leaves the output
  // folder and is refused. Paths starting with "output/" or "input/" are taken relative to the
  // ComfyUI folder. PROJECTS in capitals counts as a different folder.
  const std::vector<Case> cases = {
      {"", 400, "缺少文件路径"},
      {(root / "projectsX" / "x.png").string(), 403, refused},
      {p + "/../secret.png", 403, refused},
      {p + "/p1/link.png", 403, refused},
      {(root / "PROJECTS" / "p1" / "a.png").string(), 403, refused},
      {(root / "tool_assets" / "images" / "t.png").string(), 403, refused},
      {p, 404, gone},
      {p + "/p1/missing.png", 404, gone},
      {p + "/p1/../p1/a.png", 200, "project png"},
      {(m.comfy / "output" / "o.png").string(), 200, "output png"},
      {"output/o.png", 200, "output png"},
      {"output/../secret.png", 403, refused},
      {"input/../../secret.png", 403, refused},
      {"tool_uploads/u.mp4", 200, "upload mp4"},
      {(root / "tool_uploads" / "u.mp4").string(), 200, "upload mp4"},
      {(root / "assets" / "p1" / "s.mp3").string(), 200, "asset mp3"},
  };
  for (const auto& c : cases) {
    auto r = preview(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // An image is shown in place, so it carries no content-disposition. The HTML page must come as
  // an attachment, otherwise a browser would run its script with the rights of the program's own
  // pages.
  auto png = preview(p + "/p1/a.png");
  EXPECT_EQ(png.header("content-type"), "image/png");
  EXPECT_EQ(png.header("content-disposition"), "");
  EXPECT_EQ(png.header("x-content-type-options"), "nosniff");
  auto html = preview(p + "/p1/page.html");
  EXPECT_EQ(html.status, 200);
  EXPECT_TRUE(html.header("content-disposition").rfind("attachment", 0) == 0);
  EXPECT_EQ(html.header("x-content-type-options"), "nosniff");
}

TEST_F(CanvasMediaTest, Palette) {
  EXPECT_EQ(body_of(m.get("/api/canvas/assets")).dump(), R"({"items":[],"ok":true})");
  const fs::path in = m.comfy / "input";
  // Extensions in capitals count as media, and contents of one and two bytes let the size check
  // tell the two files apart.
  put(in / "A.PNG", "1");
  put(in / "clip.MOV", "22");
  // The gif, the text file and the file in a subfolder must not show up: the list below has three
  // entries, not six.
  put(in / "anim.gif", "x");
  put(in / "notes.txt", "x");
  put(in / "sub" / "deep.png", "x");
  // A link to nothing is still listed. Its time and size cannot be read, so both are reported as
  // 0, and that time puts it last.
  fs::create_symlink(in / "gone", in / "broken.webp");
  const auto now = fs::file_time_type::clock::now();
  // Times are set by hand because files written in one go could share a timestamp. Ten seconds old
  // against a hundred puts clip.MOV before A.PNG in the newest-first list.
  fs::last_write_time(in / "A.PNG", now - std::chrono::seconds(100));
  fs::last_write_time(in / "clip.MOV", now - std::chrono::seconds(10));
  const Json items = body_of(m.get("/api/canvas/assets"))["items"];
  // ASSERT rather than EXPECT, as the lines below index three entries.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "clip.MOV");
  EXPECT_EQ(items[0]["type"], "video");
  EXPECT_EQ(items[0]["size"], 2);
  // named inside the engine's input folder, which the preview takes back
  EXPECT_EQ(items[0]["path"], "input/clip.MOV");
  EXPECT_EQ(preview("input/clip.MOV").body, "22");
  EXPECT_EQ(items[1]["name"], "A.PNG");
  EXPECT_EQ(items[1]["type"], "image");
  EXPECT_EQ(items[2]["name"], "broken.webp");
  EXPECT_EQ(items[2]["mtime"], 0);
  EXPECT_EQ(items[2]["size"], 0);
}

TEST_F(CanvasMediaTest, SaveAsset) {
  // A source without an extension is stored as .png, whereas shot.JPG keeps its own extension,
  // capitals included.
  put(root / "projects" / "p1" / "noext", "raw");
  put(root / "projects" / "p1" / "shot.JPG", "jpg");
  put(root / "secret.png", "secret");
  // The material is registered from a file outside the allowed folders. The library's own path for
  // it is accepted as a source further down, while secret.png itself is refused.
  const Json material = m.lib.add_asset(root / "secret.png", std::string("mat.png"));
  auto save = [&](const std::string& src) { return m.post_json("/api/canvas/save_asset", {{"src_path", src}}); };

  auto a = save((root / "projects" / "p1" / "noext").string());
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string name = body_of(a)["name"];
  EXPECT_TRUE(name.rfind("canvas_", 0) == 0 && utf8::ends_with(name, ".png")) << name;
  EXPECT_EQ(body_of(a)["path"], "input/" + name);
  // The whole body is searched, so the engine folder's location may not appear in any field of the
  // reply.
  EXPECT_EQ(a.body.find(m.comfy.string()), std::string::npos) << a.body;
  EXPECT_EQ(slurp(m.comfy / "input" / name), "raw");
  // the engine's name is a source in turn
  EXPECT_EQ(save("input/" + name).status, 200);
  auto b = save((root / "projects" / "p1" / "shot.JPG").string());
  EXPECT_TRUE(utf8::ends_with(body_of(b)["name"].get<std::string>(), ".JPG"));
  // two saves of one second keep both
  std::set<std::string> names;
  // Equal names would merge in the set, so a size of 3 proves three different names.
  for (int i = 0; i < 3; ++i) names.insert(body_of(save((root / "projects" / "p1" / "shot.JPG").string()))["name"].get<std::string>());
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(save(m.lib.get_file_path(material["asset_id"])->string()).status, 200);

  auto outside = save((root / "secret.png").string());
  EXPECT_EQ(outside.status, 400);
  EXPECT_TRUE(has(body_of(outside)["error"].get<std::string>(), "secret.png"));
  // A folder within the allowed area passes the location check but is no file to copy, so it is
  // answered like a source that does not exist. An empty source gets the same message with nothing
  // after the colon.
  auto folder = save((root / "projects").string());
  EXPECT_EQ(body_of(folder)["error"], "源文件不存在: " + (root / "projects").string());
  EXPECT_EQ(body_of(save(""))["error"], "源文件不存在: ");
  EXPECT_EQ(m.post_raw("/api/canvas/save_asset", "not json").status, 400);
}

// Where a path leads is asked before whether anything is there: outside the allowed folders
// a file that exists and one that does not get the same answer, and a link in an allowed
// folder that leads out is outside.
TEST_F(CanvasMediaTest, SaveAssetTellsNothingOfFilesOutside) {
  put(root / "secret.png", "secret");
  put(root / "projects" / "p1" / "in.png", "in");
  fs::create_symlink(root / "secret.png", root / "projects" / "p1" / "link.png");
  auto save = [&](const fs::path& src) { return m.post_json("/api/canvas/save_asset", {{"src_path", src.string()}}); };
  // Cuts the given path off the end of the message so that answers for different paths can be
  // compared as equal text: for "/etc/passwd" the last 11 characters go. Should the message be
  // shorter than the path, the subtraction wraps to a huge count and substr returns the whole
  // message, so the comparison fails without an exception.
  auto answer = [&](const fs::path& src) {
    auto r = save(src);
    std::string error = body_of(r)["error"];
    const std::string given = src.string();
    EXPECT_TRUE(utf8::ends_with(error, given)) << error;
    return std::to_string(r.status) + " " + error.substr(0, error.size() - given.size());
  };
  const std::string refused = "400 源文件不在允许的目录内: ";
  EXPECT_EQ(answer(root / "secret.png"), refused);
  EXPECT_EQ(answer(root / "no_such_file.png"), refused);
  EXPECT_EQ(answer("/etc/passwd"), refused);
  EXPECT_EQ(answer("/no/such/file.png"), refused);
  EXPECT_EQ(answer(root / "projects" / "p1" / "link.png"), refused);
  // Inside an allowed folder the reply may say that the file does not exist.
  EXPECT_EQ(answer(root / "projects" / "p1" / "missing.png"), "400 源文件不存在: ");
  // Shows that the refusals above come from the location, as an ordinary file in the same folder
  // is saved.
  EXPECT_EQ(save(root / "projects" / "p1" / "in.png").status, 200);
}

TEST_F(CanvasMediaTest, ResolveMaterialsAndLocalFiles) {
  put(root / "src" / "m.png", "material");
  const std::string id = m.lib.add_asset(root / "src" / "m.png")["asset_id"];
  // A bare path, one with trailing slashes and a full URL naming this server must all yield the
  // same id.
  for (const std::string& url : {"/api/tool_assets/file/" + id, "/api/tool_assets/file/" + id + "//",
                                 "http://127.0.0.1:" + std::to_string(m.w.port) + "/api/tool_assets/file/" + id}) {
    const Json b = body_of(resolve(url));
    // A material is answered with the library's full path, unlike the engine files below, which
    // are named relative to the ComfyUI folder.
    EXPECT_EQ(b["local_path"], m.lib.get_file_path(id)->string()) << url;
    EXPECT_EQ(b["type"], "input");
    EXPECT_EQ(b["subfolder"], "");
    EXPECT_EQ(b["filename"], "m.png");
  }
  auto unknown = resolve("/api/tool_assets/file/nosuch");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown)["error"], "素材不存在: nosuch");

  put(m.comfy / "output" / "sub" / "o.png", "o");
  put(m.comfy / "input" / "i.png", "i");
  struct Case {
    std::string url;
    int status;
    std::string local;  // relative to the ComfyUI folder, or the error
  };
  // Without a type the output folder is meant, and "temp" falls back to it too. That is why i.png,
  // which lies in input, is found with type=input and gives 404 without it. A subfolder of
  // "../output/sub" would lead back to an existing file but is refused for its dots, and an
  // absolute filename gets the same message.
  const std::vector<Case> cases = {
      {"/view?filename=o.png&subfolder=sub", 200, "output/sub/o.png"},
      {"/view?filename=o.png&subfolder=sub&type=temp", 200, "output/sub/o.png"},
      {"/view?filename=i.png&type=input", 200, "input/i.png"},
      {"/view?filename=i.png", 404, "output/i.png"},
      {"/view?filename=&type=input", 400, "URL 中无 filename 参数: /view?filename=&type=input"},
      {"/view?type=input", 400, "URL 中无 filename 参数: /view?type=input"},
      {"/view?filename=o.png&subfolder=../output/sub", 400, "非法路径（含 ..）"},
      {"/view?filename=/etc/passwd", 400, "非法路径（含 ..）"},
  };
  // None of these values turns cloud mode on, not even "Cloud" with its capital letter, so the
  // whole table must give the same replies four times.
  for (const auto& mode : {Json(nullptr), Json("local"), Json("Cloud"), Json("fail")}) {
    m.engine_mode = mode;
    for (const auto& c : cases) {
      auto r = resolve(c.url);
      EXPECT_EQ(r.status, c.status) << c.url;
      const Json b = body_of(r);
      if (c.status == 200) {
        // named inside the engine's folders, never where they lie; the name previews the file
        EXPECT_EQ(b["local_path"], c.local) << c.url;
        EXPECT_EQ(r.body.find(m.comfy.string()), std::string::npos) << r.body;
        EXPECT_EQ(preview(c.local).status, 200) << c.local;
      } else if (c.status == 404) {
        // the file named under the ComfyUI folder: no path of this machine in a failure
        EXPECT_FALSE(b.contains("local_path")) << c.url;
        EXPECT_EQ(b["error"], "本地文件不存在: " + c.local);
        EXPECT_EQ(r.body.find(m.comfy.string()), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(b["error"], c.local) << c.url;
      }
    }
  }
  EXPECT_EQ(body_of(m.post_json("/api/canvas/resolve_comfyui_url", Json::object()))["error"], "缺少 url 参数");
  EXPECT_EQ(m.post_raw("/api/canvas/resolve_comfyui_url", "[1]").status, 400);
  // A url of the wrong kind is refused with the name of the field, so the page can point at it.
  const auto number = m.post_json("/api/canvas/resolve_comfyui_url", {{"url", 5}});
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(body_of(number)["field"], "url");
}

// Base members exist before these are initialised, so `root` is ready when the engine starts.
// Destruction runs the other way: the engine goes before the web server in `m`.
class CloudResolveTest : public CanvasMediaTest {
 protected:
  std::unique_ptr<fake::FakeEngine> engine = testing_support::start_fake_engine(root / "engine");
  fs::path cache = root / "cache" / "comfyui_view";
  // The first argument is the address that files are fetched from. The host and port pair names
  // the machine's folder in the cache.
  void SetUp() override { m.set_cloud(engine->base_url(), {"gpu.example", 22}); }
  // Counts the downloads asked of the engine, which is how the tests tell a cache hit from a
  // fetch.
  size_t views() { return engine->requests_to("/view").size(); }
};

TEST_F(CloudResolveTest, DownloadThenCacheHit) {
  put(engine->output_dir() / "run" / "out.png", "remote bytes");
  auto first = resolve("/view?filename=out.png&subfolder=run&type=output");
  ASSERT_EQ(first.status, 200) << first.body;
  // The cached path is built from host_port, type, subfolder and filename, so equal names in
  // different folders do not collide.
  const fs::path cached = cache / "gpu.example_22" / "output" / "run" / "out.png";
  EXPECT_EQ(body_of(first)["local_path"], cached.string());
  EXPECT_EQ(slurp(cached), "remote bytes");
  EXPECT_EQ(views(), 1u);
  // a hit needs no request, whatever host the URL names
  fs::remove(engine->output_dir() / "run" / "out.png");
  // The type is left out here and still finds the copy fetched with type=output, because output is
  // the default. With the file gone from the engine, the cache is the one place that can answer.
  auto hit = resolve("http://elsewhere.example:9/view?filename=out.png&subfolder=run");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(body_of(hit)["local_path"], cached.string());
  EXPECT_EQ(views(), 1u);
  // another host in the URL is fetched from the engine all the same
  put(engine->output_dir() / "new.png", "fresh");
  auto other_host = resolve("http://elsewhere.example:9/view?filename=new.png&type=output&secret=1");
  ASSERT_EQ(other_host.status, 200) << other_host.body;
  // The request to the engine is built anew from three fields: the extra "secret" parameter is not
  // passed on, and an absent subfolder is sent as empty.
  EXPECT_EQ(testing_support::query_of(engine->requests_to("/view").back().target),
            (std::map<std::string, std::string>{{"filename", "new.png"}, {"subfolder", ""}, {"type", "output"}}));
  // an empty cached file is fetched again
  spit(cache / "gpu.example_22" / "output" / "new.png", "");
  EXPECT_EQ(resolve("/view?filename=new.png").status, 200);
  EXPECT_EQ(slurp(cache / "gpu.example_22" / "output" / "new.png"), "fresh");
  // Three downloads in all: out.png once and new.png twice, the second time because its cached
  // copy was empty.
  EXPECT_EQ(views(), 3u);
}

// One engine plays both machines and only the host and port pair changes, so the cache folder's
// name alone has to keep the two files apart.
TEST_F(CloudResolveTest, TwoMachinesKeptApart) {
  put(engine->output_dir() / "same.png", "machine one");
  EXPECT_EQ(resolve("/view?filename=same.png").status, 200);
  put(engine->output_dir() / "same.png", "machine two");
  m.set_cloud(engine->base_url(), {"other.example", 2222});
  auto second = resolve("/view?filename=same.png");
  EXPECT_EQ(body_of(second)["local_path"], (cache / "other.example_2222" / "output" / "same.png").string());
  EXPECT_EQ(slurp(cache / "gpu.example_22" / "output" / "same.png"), "machine one");
  EXPECT_EQ(slurp(cache / "other.example_2222" / "output" / "same.png"), "machine two");
  // This host holds a slash and dots. Used as it stands it would lead to another folder, so it
  // must be turned into a single plain folder name.
  m.set_cloud(engine->base_url(), {"fe80::1%eth0/../x", 22});
  EXPECT_EQ(resolve("/view?filename=same.png").status, 200);
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_TRUE(is_plain_name(e.path().filename().string()));
}

TEST_F(CloudResolveTest, FailuresLeaveNoFile) {
  const fs::path out = cache / "gpu.example_22" / "output";
  // The engine's 404 becomes a 502 here, as the failure lies with the server behind this one.
  auto missing = resolve("/view?filename=nothing.png");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(body_of(missing)["error"], "云端下载失败: HTTP 404（请检查云端实例是否在线）");
  EXPECT_FALSE(body_of(missing).contains("local_path"));

  put(engine->output_dir() / "zero.png", "x");
  // The file exists on the engine, yet the fault answers 200 with an empty body. Success with no
  // bytes must count as a failed download.
  engine->add_http_fault({"GET", "/view", 200, "", "image/png", 1});
  auto zero = resolve("/view?filename=zero.png");
  EXPECT_EQ(zero.status, 502);
  EXPECT_EQ(body_of(zero)["error"], "云端下载文件为空");

  // In cloud mode type and subfolder become folders of the cache, so both are checked. "a..b.png"
  // is refused as well, though it is a single name, because two dots anywhere in it are enough.
  for (const char* bad : {"/view?filename=a..b.png", "/view?filename=x.png&subfolder=..", "/view?filename=x.png&type=..",
                          "/view?filename=x.png&subfolder=/abs"}) {
    auto r = resolve(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body_of(r)["error"], "非法路径（含 ..）") << bad;
  }

  // The header promises 5000 bytes and four follow. The short body must be reported as a network
  // failure and not kept as a finished file.
  LoopbackServer cut([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nhalf"); });
  // The host and port pair stays the same, so anything left by this download would land under
  // `out`, which is inspected at the end.
  m.set_cloud("http://127.0.0.1:" + std::to_string(cut.port()), {"gpu.example", 22});
  auto dropped = resolve("/view?filename=cut.mp4");
  EXPECT_EQ(dropped.status, 502);
  const std::string error = body_of(dropped)["error"];
  EXPECT_TRUE(error.rfind("云端下载失败: 网络连接失败：", 0) == 0) << error;
  EXPECT_TRUE(utf8::ends_with(error, "（云端实例可能离线）")) << error;
  m.set_cloud("http://127.0.0.1:1", {"gpu.example", 22});
  auto offline = resolve("/view?filename=off.png");
  EXPECT_EQ(offline.status, 502);
  // nothing of the failed downloads stays behind
  std::error_code ec;
  // The folder may not exist when nothing was ever stored, and a directory_iterator on an absent
  // folder throws.
  if (fs::exists(out, ec))
    for (const auto& e : fs::directory_iterator(out)) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace orvane::tools
