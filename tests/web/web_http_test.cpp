// The web application over real HTTP on a free loopback port.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/log.h"
#include "web/error_reply.h"
#include "web/multipart.h"
#include "web_fixture.h"

using namespace orvane;
using namespace orvane::web;
using namespace orvane::webtest;

namespace {

// An application with default options, in which the tests below exercise the token check and the
// first-run redirect.
struct WebGate : ::testing::Test {
  webtest::WebApp w;
  void SetUp() override { w.start(); }
};

TEST_F(WebGate, TokenSources) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // The sources are asked in the order query, header, cookie, and the first one that is not empty
  // decides. An empty query token falls through to the header, but a wrong one is refused even
  // beside a right header. The check comes before routing, so an unknown path gives 403 without a
  // token and 404 with it. Only paths below /static/ are exempt, not /static itself.
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"query", "/api/app_version?token=" + kToken, {}, 200},
      {"header", "/api/app_version", {{"X-Access-Token", kToken}}, 200},
      {"cookie", "/api/app_version", {{"Cookie", "x=1; access_token=" + kToken}}, 200},
      {"none", "/api/app_version", {}, 403},
      {"upper-case query", "/api/app_version?token=" + upper, {}, 403},
      {"empty query, right header", "/api/app_version?token=", {{"X-Access-Token", kToken}}, 200},
      {"wrong query, right header", "/api/app_version?token=bad", {{"X-Access-Token", kToken}}, 403},
      {"wrong header, right cookie", "/api/app_version",
       {{"X-Access-Token", "bad"}, {"Cookie", "access_token=" + kToken}}, 403},
      {"page without token", "/", {}, 403},
      {"page with token", "/?token=" + kToken, {}, 200},
      {"static needs none", "/static/js/app.js", {}, 200},
      {"/static without slash", "/static", {}, 403},
      {"unknown path is refused before 404", "/api/nothing", {}, 403},
      {"unknown path with token", "/api/nothing", {{"X-Access-Token", kToken}}, 404},
      {"project download", "/api/project/p1/export", {}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = w.get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(WebGate, RefusalIsHtmlAlsoOnApiPaths) {
  // The refusal is a page for a person to read, so an API caller without a token gets HTML instead
  // of the usual JSON error.
  RawReply r = w.get("/api/projects");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(r.body.find("<title>403</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<h2>403 Forbidden</h2>"), std::string::npos);
  EXPECT_NE(r.body.find("请通过软件客户端访问。"), std::string::npos);
}

// An old bookmark carries the token of an earlier start: the page says why and where the
// new address is.
TEST_F(WebGate, StaleTokenPageTellsWhereTheNewAddressIs) {
  // A token of the usual length with the wrong value, as an old bookmark would send.
  RawReply r = w.get("/?token=" + std::string(32, 'a'));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("每次启动软件都会生成新的访问地址"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("终端"), std::string::npos) << r.body;
}

// The page names the file that holds this start's address, escaped as page text.
TEST(WebGateFile, StaleTokenPageNamesTheAddressFile) {
  webtest::WebApp w;
  // The folder name contains <, & and >, which are legal in a path but would be read as markup if
  // they went into the page unescaped.
  w.start([](AppOptions& o) { o.start_address_file = "/run/user/1000/<a&b>/orvane_start_address.txt"; });
  RawReply r = w.get("/?token=" + std::string(32, 'a'));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("/run/user/1000/&lt;a&amp;b&gt;/orvane_start_address.txt"), std::string::npos) << r.body;
}

TEST_F(WebGate, BypassAttemptsAreRefused) {
  // None of these may reach /api/app_version without the token.
  const char* targets[] = {
      "/static/../api/app_version", "/static/%2e%2e/api/app_version", "/static/%2E%2E/api/app_version",
      "/static/..%2Fapi/app_version", "/static%2F..%2Fapi%2Fapp_version", "/static/x%2F..%2F..%2Fapi/app_version",
      "//api/app_version", "/Static/../api/app_version", "/static/.%2e/api/app_version",
      "/static/..%5Capi/app_version", "/static/./js/app.js", "/Static/js/app.js",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    RawReply r = w.get(t);
    // Either refusal will do here, since it depends on whether the spelling counts as a static
    // path. What matters is that the body does not hold 2.5.0, the version that /api/app_version
    // answers with.
    EXPECT_TRUE(r.status == 403 || r.status == 404) << r.status;
    EXPECT_EQ(r.body.find("2.5.0"), std::string::npos);
  }
  // The prefix is matched with its case, so /Static/ needs a token. The two below do count as
  // static paths: they get past the token check and then fail as files, hence 404 and not 403.
  EXPECT_EQ(w.get("/Static/js/app.js").status, 403);
  EXPECT_EQ(w.get("/static/../api/app_version").status, 404);
  EXPECT_EQ(w.get("/static/%2e%2e/api/app_version").status, 404);
}

TEST_F(WebGate, FirstRunSendsPagesToTheWizard) {
  // Changed while the server is running and effective at once, so the flag has to be asked for at
  // each request and not kept from the start.
  w.first_run_done = false;
  for (const char* page : {"/", "/canvas"}) {
    SCOPED_TRACE(page);
    // The extra parameter x=1 must not show up in the redirect: the new address is built from the
    // token alone. Without the token the wizard page would be refused.
    RawReply r = w.get(std::string(page) + "?token=" + kToken + "&x=1");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/setup_wizard?token=" + kToken);
  }
  EXPECT_EQ(w.get("/").status, 403);  // the token test comes first
  EXPECT_EQ(w.get_t("/setup_wizard").status, 200);
  EXPECT_EQ(w.get_t("/setup_wizard_extra").status, 404);  // not redirected
  EXPECT_EQ(w.get_t("/api/setup_wizard/status").status, 404);  // passes; no such group here
  EXPECT_EQ(w.get_t("/api/app_version").status, 200);
  w.first_run_done = true;
  EXPECT_EQ(w.get_t("/").status, 200);
}

TEST(WebGateFlag, UnreadableFlagLetsTheRequestPass) {
  webtest::WebApp w;
  // A flag that cannot be read counts as no reason to redirect. Otherwise a damaged settings file
  // would lock the user out of every page.
  w.start([](AppOptions& o) { o.first_run_completed = []() -> bool { throw OSError("unreadable"); }; });
  EXPECT_EQ(w.get_t("/").status, 200);
}

TEST_F(WebGate, NotFoundMethodNotAllowedAndTrailingSlash) {
  // A known path with the wrong method gives 405, and a slash at the end makes it a different,
  // unknown path, so that gives 404.
  EXPECT_EQ(w.post_t("/api/app_version", "").status, 405);
  EXPECT_EQ(w.get_t("/api/app_version/").status, 404);
  EXPECT_EQ(w.get_t("/api/set_exit_choice").status, 405);
}

TEST_F(WebGate, JsonReplyForm) {
  RawReply r = w.get_t("/api/app_version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compact form with one newline at the end; comparing the whole body fixes both.
  EXPECT_EQ(r.body, "{\"version\":\"2.5.0\"}\n");
}

struct WebFiles : ::testing::Test {
  webtest::WebApp w;
  void SetUp() override {
    // The file lies beside the static folder and is what each escape in these tests aims for. Its
    // text is searched for in the replies.
    write(w.dir.path / "outside.txt", "SECRET");
    write(w.dir.path / "media" / "短剧.mp4", std::string(200000, 'v'));
    w.start({}, [this](web::WebApp& a) {
      RouteGroup g("files");
      fs::path media = w.dir.path / "media";
      // The folder path is captured by value, because the handler is kept and called long after
      // this set-up function has returned.
      g.get("/api/dl/<name>", "dl", [media](Request& req) {
        FileOptions o;
        o.as_attachment = true;
        return send_from_directory(media, req.param("name"), o);
      });
      a.router().mount(g);
    });
    std::error_code ec;
    // Made with an error code so that a file system without links does not stop the set-up. The
    // test for the link then still gets its 404, as the file is simply missing.
    fs::create_symlink(w.dir.path / "outside.txt", w.dir.path / "static" / "link.txt", ec);
  }
};

TEST_F(WebFiles, StaticFileHeadersAndRevalidation) {
  RawReply r = w.get("/static/js/app.js");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1);");
  EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  // no-cache lets the browser keep the file but makes it ask each time, so a new program version
  // is picked up. The ETag and the modification time below are what it asks with.
  EXPECT_EQ(r.header("cache-control"), "no-cache, max-age=0");
  EXPECT_FALSE(r.header("expires").empty());
  ASSERT_FALSE(r.header("etag").empty());
  ASSERT_FALSE(r.header("last-modified").empty());

  // Each of the two headers is enough by itself for a 304, which carries no body.
  RawReply again = w.get("/static/js/app.js", {{"If-None-Match", r.header("etag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  RawReply since = w.get("/static/js/app.js", {{"If-Modified-Since", r.header("last-modified")}});
  EXPECT_EQ(since.status, 304);

  // a changed file is sent again
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both texts are 15 bytes long, so the size cannot tell them apart. The pause before this line
  // gives the new file a later modification time, and the old ETag must no longer match.
  write(w.dir.path / "static" / "js" / "app.js", "console.log(2);");
  RawReply changed = w.get("/static/js/app.js", {{"If-None-Match", r.header("etag")}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "console.log(2);");
}

TEST_F(WebFiles, PagesAreFileRepliesAndRevalidate) {
  RawReply r = w.get_t("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<title>index</title>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.get_t("/", {{"If-None-Match", r.header("etag")}}).status, 304);
  // Removed while the server is running: pages are looked up at each request, so the next one
  // gives 404.
  fs::remove(w.dir.path / "static" / "canvas.html");
  EXPECT_EQ(w.get_t("/canvas").status, 404);
}

TEST_F(WebFiles, NoFileOutsideTheStaticFolder) {
  // Covers a link that points outside, parent steps in plain and percent-encoded form, a missing
  // file and a folder. The link matters most: its own path is inside the folder, so checking the
  // address text alone would let it through.
  for (const char* t : {"/static/link.txt", "/static/../outside.txt", "/static/%2e%2e/outside.txt",
                        "/static/js/../../outside.txt", "/static/nothing.js", "/static/js"}) {
    SCOPED_TRACE(t);
    RawReply r = w.get(t);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(w.get("/static/link.txt").status, 404);
  EXPECT_EQ(w.get("/static/nothing.js").status, 404);
}

TEST_F(WebFiles, AttachmentWithUtf8NameAndRanges) {
  RawReply r = w.get_t("/api/dl/%E7%9F%AD%E5%89%A7.mp4");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 200000u);
  EXPECT_EQ(r.header("content-type"), "video/mp4");
  // The plain file name can carry only ASCII, so the Chinese characters drop out and .mp4 is left.
  // The full name follows as percent-encoded UTF-8 in filename*, three bytes to a character.
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\".mp4\"; filename*=UTF-8''%E7%9F%AD%E5%89%A7.mp4");
  // Both ends of a range are included, so 10-19 is ten bytes.
  RawReply part = w.get_t("/api/dl/%E7%9F%AD%E5%89%A7.mp4", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string(10, 'v'));
  EXPECT_EQ(w.get_t("/api/dl/missing.mp4").status, 404);
}

struct WebBodies : ::testing::Test {
  webtest::WebApp w;
  void SetUp() override {
    // Small limits, 1 KiB for JSON and 64 KiB for uploads, let the tests go past them with little
    // data and show which of the two applies.
    HttpServerOptions so;
    so.json_body_limit = 1024;
    so.upload_body_limit = 64 * 1024;
    w.start({}, [](web::WebApp& a) {
      RouteGroup g("bodies");
      g.post("/api/echo", "echo", [](Request& req) { return json_reply({{"got", req.json()}}); });
      // Answers with what the handler saw of the request, so a test can compare field names, file
      // names, sizes and contents with what it sent.
      g.post("/api/upload", "upload", [](Request& req) {
        Json files = Json::array();
        for (const auto& f : req.files)
          files.push_back({{"field", f.field}, {"name", f.filename}, {"size", f.size}, {"text", f.read()}});
        return json_reply({{"files", files}, {"note", req.form_value("note").value_or("")}});
      });
      g.post("/api/form", "form", [](Request& req) { return json_reply({{"a", req.form_value("a").value_or("")}}); });
      a.router().mount(g);
    }, so);
  }
};

TEST_F(WebBodies, JsonBodyWhateverTheContentType) {
  // Sent as text/plain on purpose: json() reads the body without regard to the declared type.
  RawReply r = w.post_t("/api/echo", "{\"k\": \"中\"}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body)["got"]["k"], "中");
  // The echo handler does not catch the parse failure, so it ends in the general error reply:
  // status 500, still in JSON form.
  RawReply bad = w.post_t("/api/echo", "not json");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(parse_json(bad.body)["ok"], false);
}

TEST_F(WebBodies, MultipartUploadAndFormFields) {
  // Written out by hand with the text field first. The line break before a boundary belongs to the
  // boundary and not to the content, hence a size of 7 for PNGDATA.
  std::string b = "XyZbound";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello 你好\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"图.png\"\r\n"
                     "Content-Type: image/png\r\n\r\nPNGDATA\r\n--" + b + "--\r\n";
  RawReply r = w.post_t("/api/upload", body, {{"Content-Type", "multipart/form-data; boundary=" + b}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = parse_json(r.body);
  EXPECT_EQ(j["note"], "hello 你好");
  ASSERT_EQ(j["files"].size(), 1u);
  EXPECT_EQ(j["files"][0]["name"], "图.png");
  EXPECT_EQ(j["files"][0]["text"], "PNGDATA");
  EXPECT_EQ(j["files"][0]["size"], 7);
  // A file part whose file name is empty (the page's empty file input) is still a file.
  std::string empty = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--" + b + "--\r\n";
  Json e = parse_json(w.post_t("/api/upload", empty, {{"Content-Type", "multipart/form-data; boundary=" + b}}).body);
  ASSERT_EQ(e["files"].size(), 1u);
  EXPECT_EQ(e["files"][0]["field"], "file");
  EXPECT_EQ(e["files"][0]["name"], "");
  EXPECT_EQ(e["files"][0]["size"], 0);
  // In this encoding + stands for a blank and %21 for an exclamation mark.
  RawReply f = w.post_t("/api/form", "a=1+2%21", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(parse_json(f.body)["a"], "1 2!");
}

TEST_F(WebBodies, TooLargeBodiesGet413) {
  // 2002 bytes against a limit of 1024. The message names the limit in readable units, so changing
  // the limit of this fixture changes the expected text.
  RawReply big = w.post_t("/api/echo", "[" + std::string(2000, '1') + "]");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(parse_json(big.body)["ok"], false);
  EXPECT_NE(parse_json(big.body)["error"].get<std::string>().find("请求内容过大（上限 1 KiB）"), std::string::npos);
  std::string b = "B";
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" +
                     std::string(70 * 1024, 'x') + "\r\n--B--\r\n";
  RawReply up = w.post_t("/api/upload", body, {{"Content-Type", "multipart/form-data; boundary=B"}});
  EXPECT_EQ(up.status, 413);
  // an upload under its own limit may exceed the JSON one
  std::string ok = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" +
                   std::string(4000, 'x') + "\r\n--B--\r\n";
  // A little over 4000 bytes lies between the two limits: it passes only if the content type
  // decides which one is used.
  EXPECT_EQ(w.post_t("/api/upload", ok, {{"Content-Type", "multipart/form-data; boundary=B"}}).status, 200);
}

TEST_F(WebBodies, BodilessAndChunkedRequests) {
  // DELETE or POST without Content-Length has no body: answered at once on a kept-alive connection
  Conn c(w.port);
  auto t0 = std::chrono::steady_clock::now();
  // Neither a length nor chunks are announced. A server that waited for a body here would answer
  // only after a time-out, which the clock check catches.
  c.send_all("POST /api/form HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
  RawReply r = parse_reply(c.read_reply(3000));
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Sent on the same connection, so the first reply must have left it open. The chunks hold 4 and
  // 2 bytes, "[1, " and "2]", which join to [1, 2]; the chunk of size 0 ends the body.
  c.send_all("POST /api/echo HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken +
             "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n[1, \r\n2\r\n2]\r\n0\r\n\r\n");
  RawReply chunked = parse_reply(c.read_reply(3000));
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "{\"got\":[1,2]}\n");
}

TEST_F(WebBodies, UnreadBodyClosesTheConnection) {
  // A refused request with a body must not leave the body to be read as the next request.
  Conn c(w.port);
  std::string body = "{\"a\": 1}";
  // There is no token in this request, so it is refused although its body is already on the way.
  c.send_all("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
  RawReply r = parse_reply(c.read_reply());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("connection"), "close");
  // keep-alive works when the body was read
  Conn k(w.port);
  // Three requests on one connection: if a single byte of a body were left unread, the next
  // request line would be damaged.
  for (int i = 0; i < 3; ++i) {
    k.send_all("POST /api/echo HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    RawReply rr = parse_reply(k.read_reply());
    EXPECT_EQ(rr.status, 200);
  }
}

// Uploads under a limit far above the caps of text fields.
struct WebUploads : ::testing::Test {
  webtest::WebApp w;
  void SetUp() override {
    HttpServerOptions so;
    // 32 MiB, well above the bodies sent below, so a 413 in these tests comes from the caps on
    // text and not from the size of the whole upload.
    so.upload_body_limit = 32 << 20;
    w.start({}, [](web::WebApp& a) {
      RouteGroup g("uploads");
      g.post("/api/spool", "spool", [](Request& req) {
        Json files = Json::array();
        for (const auto& f : req.files) {
          // Zeroed first, so that a failed lstat reports a file that is neither there nor regular.
          // lstat does not follow links, so a link in place of the file would show up as not
          // regular.
          struct stat st {};
          const bool there = ::lstat(f.path.c_str(), &st) == 0;
          // The mask keeps the permission bits and drops the file type stored in the same number.
          files.push_back({{"there", there}, {"regular", S_ISREG(st.st_mode)}, {"mode", st.st_mode & 07777},
                           {"size", f.size}});
        }
        size_t text = 0;
        for (const auto& [k, v] : req.form) text += v.size();
        return json_reply({{"files", files}, {"text", text}});
      });
      a.router().mount(g);
    }, so);
  }
  // Builds a multipart body from pairs of name and length, each value filled with the letter t. A
  // file part is added only when file_bytes is not 0. The closing boundary is there even with no
  // parts at all.
  RawReply post(const std::vector<std::pair<std::string, size_t>>& fields, size_t file_bytes = 0) {
    std::string body;
    for (const auto& [name, n] : fields)
      body += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + std::string(n, 't') + "\r\n";
    if (file_bytes)
      body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
              std::string(file_bytes, 'f') + "\r\n";
    return w.post_t("/api/spool", body + "--B--\r\n", {{"Content-Type", "multipart/form-data; boundary=B"}});
  }
};

// Another user of the machine cannot read an upload in flight.
TEST_F(WebUploads, TemporaryFilesAreTheUsersOwn) {
  // The mask belongs to the whole process, and the server runs inside it. It is put back right
  // after the request, before the first ASSERT, because a failing ASSERT leaves the test at once.
  const mode_t old_mask = ::umask(0);  // the mode is the program's, not the mask's
  const RawReply r = post({{"note", 3}}, 1000);
  ::umask(old_mask);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json files = parse_json(r.body)["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["there"], true);
  EXPECT_EQ(files[0]["regular"], true);
  // An octal number: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(files[0]["mode"], 0600);
  EXPECT_EQ(files[0]["size"], 1000);
}

// Text fields are held in memory: 1 MiB each, 4 MiB in all; files are not counted.
TEST_F(WebUploads, TextFieldsAreCapped) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> fields;
    size_t file_bytes;
    const char* error;  // none: accepted
  };
  const size_t kib = 1024, mib = 1024 * 1024;
  // Exactly 1 MiB is accepted and one byte more is not. The five fields are each under that cap
  // but make 4 x 1000 + 200 = 4200 KiB, over 4096. The 70000 fields have no content and their
  // whole body is about 3.6 million bytes, under 4 MiB, so each field must be charged more than
  // the bytes it arrives with. Otherwise a flood of tiny fields would take far more memory than
  // was counted.
  const std::vector<Case> cases = {
      {"a field of 1 MiB", {{"a", mib}}, 0, nullptr},
      {"a field over 1 MiB", {{"a", mib + 1}}, 0, "请求内容过大（上限 1 MiB）"},
      {"fields over 4 MiB in all", {{"a", 1000 * kib}, {"b", 1000 * kib}, {"c", 1000 * kib}, {"d", 1000 * kib},
                                     {"e", 200 * kib}}, 0, "请求内容过大（上限 4 MiB）"},
      {"many empty fields", std::vector<std::pair<std::string, size_t>>(70000, {"x", 0}), 0, "请求内容过大（上限 4 MiB）"},
      {"a large file beside small fields", {{"a", 10}, {"b", 10}}, 20 * mib, nullptr},
  };
  for (const Case& c : cases) {
    const RawReply r = post(c.fields, c.file_bytes);
    if (!c.error) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body.substr(0, 200);
      continue;
    }
    EXPECT_EQ(r.status, 413) << c.name;
    const Json j = parse_json(r.body);
    EXPECT_EQ(j["ok"], false) << c.name;
    EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << c.name << ": " << r.body;
  }
}

// File names and content types of file parts are held in memory too: they count against
// the budget of the text fields.
TEST_F(WebUploads, FilePartNamesAreCapped) {
  struct Case {
    const char* name;
    size_t parts, name_bytes, type_bytes;
    bool refused;
  };
  // Eight names of 60000 bytes come to 480000, well under 4 MiB (4194304); a hundred come to
  // 6000000 and are refused. The last row has short names and passes the budget through its
  // content types, so both kinds of text must be counted.
  const std::vector<Case> cases = {
      {"a few files with long names", 8, 60000, 0, false},
      {"many files with long names", 100, 60000, 0, true},
      {"many files with long content types", 100, 100, 60000, true},
  };
  for (const Case& c : cases) {
    std::string body;
    for (size_t i = 0; i < c.parts; ++i) {
      body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(c.name_bytes, 'n') +
              "\"\r\n";
      // Left out when the length is 0, so the first two rows also cover file parts without a
      // declared type.
      if (c.type_bytes) body += "Content-Type: " + std::string(c.type_bytes, 't') + "\r\n";
      body += "\r\nfff\r\n";
    }
    const RawReply r = w.post_t("/api/spool", body + "--B--\r\n", {{"Content-Type", "multipart/form-data; boundary=B"}});
    if (!c.refused) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body.substr(0, 200);
      continue;
    }
    EXPECT_EQ(r.status, 413) << c.name;
    EXPECT_EQ(parse_json(r.body)["error"], "请求内容过大（上限 4 MiB）") << c.name << ": " << r.body.substr(0, 200);
  }
}

// The reader itself: what it holds of many file parts with long names stays within the
// budget, and the part that spends it is refused before anything of it is kept.
TEST(MultipartReader, HeldFileNamesStayWithinTheBudget) {
  Request req;
  // Fed directly, without a server, so that the test can look at what the request holds at the
  // moment of refusal.
  web::detail::MultipartSink sink(req, "B");
  const std::string part = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           std::string(60000, 'n') + "\"\r\nContent-Type: image/png\r\n\r\nfff\r\n";
  int status = 0;
  size_t fed = 0;
  try {
    // At 60000 bytes a name, at most 69 parts fit into 4 MiB, so the refusal has to come long
    // before the 200th. After the exception fed is the number of parts taken in full.
    for (; fed < 200; ++fed) sink.feed(part.data(), part.size());
    sink.feed("--B--\r\n", 8);
    sink.finish();
  } catch (const HttpError& e) {
    status = e.status();
  }
  EXPECT_EQ(status, 413);
  size_t held = 0;
  // Adds up the texts that stay in memory for each file; the contents are not counted.
  for (const auto& f : req.files) held += f.field.size() + f.filename.size() + f.content_type.size();
  // everything held is accounted for, and within the budget
  EXPECT_LE(held, sink.fields_bytes());
  EXPECT_LE(held, web::detail::kFieldsLimit);
  EXPECT_LT(fed, 200u);
  // The parts accepted earlier are still there after the refusal. With none held, the upper limits
  // above would be met without proving anything.
  EXPECT_GT(req.files.size(), 0u);
}

struct WebErrors : ::testing::Test {
  webtest::WebApp w;
  void SetUp() override {
    w.start({}, [](web::WebApp& a) {
      RouteGroup g("boom");
      g.get("/api/boom", "boom", [](Request&) -> Reply { throw FileNotFoundError("no such: a.json"); });
      g.get("/boom", "boom_page", [](Request&) -> Reply { throw std::runtime_error("page failed"); });
      // A route at /api itself, without a slash after it. It shows where the border between JSON
      // errors and error pages runs.
      g.get("/api", "api_bare", [](Request&) -> Reply { throw ValueError("x"); });
      // Stream bodies that fail while the reply is being sent, or while being closed.
      struct Failing : StreamBody {
        bool fail_on_close;
        int pulls = 0;
        explicit Failing(bool on_close) : fail_on_close(on_close) {}
        // The first call gives one good event, so the reply has begun before anything goes wrong.
        // The second throws, or, for the closing case, keeps giving 1 MiB pieces without end, so
        // that the stream can stop only because the client has left.
        std::optional<std::string> next() override {
          if (pulls++ == 0) return std::string("data: 1\n\n");
          if (fail_on_close) return std::string(1 << 20, 'x');  // until the client has gone
          throw RuntimeError("stream broke");
        }
        void close() override { throw RuntimeError("close broke"); }
      };
      for (bool on_close : {false, true}) {
        // The flag is captured by value because the loop variable is gone by the time a request
        // arrives. Each request gets a new stream object, so its count of pulls starts at 0.
        g.get(on_close ? "/api/stream_close_fails" : "/api/stream_fails", "failing_stream", [on_close](Request&) {
          Reply r;
          r.content_type = "text/event-stream";
          r.stream = std::make_shared<Failing>(on_close);
          return r;
        });
      }
      a.router().mount(g);
    });
  }
};

TEST_F(WebErrors, UncaughtFailureIsJsonUnderApiAndAPageElsewhere) {
  std::vector<std::string> lines;
  std::mutex m;
  // The callback uses lines and m by reference. It is taken out again before lines is read, which
  // is why the checks below need no lock.
  set_tee([&](std::string_view t, bool) {
    std::lock_guard<std::mutex> l(m);
    lines.emplace_back(t);
  });
  // The token is put into the address as well, so that a log line quoting the full address would
  // give it away and fail the check below.
  RawReply api = w.get_t("/api/boom?token=" + kToken);
  RawReply page = w.get_t("/boom");
  RawReply bare = w.get_t("/api");
  set_tee(nullptr);
  ASSERT_EQ(api.status, 500);
  Json j = parse_json(api.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "服务器内部错误：文件不存在（no such: a.json）");
  std::string tb = j["traceback"];
  // The trace names the route and its handler, which tells a reader where the failure arose.
  EXPECT_NE(tb.find("route GET /api/boom, in boom"), std::string::npos);
  EXPECT_NE(tb.find("FileNotFoundError: no such: a.json"), std::string::npos);
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("<title>AI 短剧生产软件 - 服务异常</title>"), std::string::npos);
  EXPECT_NE(page.body.find("🔄 重新加载"), std::string::npos);
  EXPECT_EQ(bare.status, 500);
  EXPECT_NE(bare.body.find("服务异常"), std::string::npos);  // "/api" is a page path
  int logged = 0;
  for (const auto& l : lines) {
    if (l.rfind("[ERROR 500] ", 0) == 0) ++logged;
    EXPECT_EQ(l.find(kToken), std::string::npos);  // the token never reaches a log line
  }
  // One log line for each of the three failing requests, whether the reply was JSON or a page.
  EXPECT_EQ(logged, 3);
  EXPECT_EQ(w.get_t("/api/app_version").status, 200);  // still serving
}

TEST_F(WebErrors, FailingStreamEndsItsReplyNotTheServer) {
  RawReply r = w.get_t("/api/stream_fails");
  // The status was sent before the stream failed and cannot be taken back, so the reply stays 200
  // and just ends after its first event.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("data: 1\n\n", 0), 0u);
  {
    Conn c(w.port);
    c.send_all("GET /api/stream_close_fails HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
    c.close();  // gone before the body is sent: the server closes the stream
  }
  // Gives the server time to notice that the client has gone and to run the close that throws. An
  // exception escaping there would end the process before the last request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(w.get_t("/api/app_version").status, 200);  // the process still serves
}

}  // namespace
