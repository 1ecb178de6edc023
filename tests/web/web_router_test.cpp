/*
 * Exercises request routing and the request and reply helpers around it by building requests in
 * memory and passing them straight to a Router, with no socket involved. Routes reach a router
 * either one at a time or through a group that is mounted, and each test checks the status, body
 * or headers that dispatch returns. Table-driven cases cover path matching and refusals, while
 * smaller tests cover hooks, error handlers, body nesting limits, cookies, JSON output, file
 * names, MIME types and dates.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "web/router.h"
#include "web_fixture.h"

using namespace orvane;
using namespace orvane::web;

namespace {

// Builds a handler that echoes its own tag and the captured path parameters, so a test can tell
// from the body which route won and what it extracted. The name is captured by value because the
// handler is called long after this function has returned.
Handler tag(std::string name) {
  return [name](Request& req) {
    Json p = Json::object();
    for (const auto& [k, v] : req.params) p[k] = v;
    return json_reply({{"h", name}, {"params", p}});
  };
}

// The routes overlap on purpose: "upload" fits both a literal segment and <asset_id>, and
// /asset/<aid> shares a position with /asset/<asset_id>/confirm under another parameter name. The
// group is destroyed when SetUp returns, so the mounted router must work without it.
struct AssetRoutes : ::testing::Test {
  Router r;
  void SetUp() override {
    RouteGroup g("assets");
    g.post("/api/project/<pid>/assets/upload", "upload_asset", tag("upload_asset"));
    g.post("/api/project/<pid>/assets/add_text", "add_text_asset", tag("add_text_asset"));
    g.post("/api/project/<pid>/assets/<asset_id>", "update_asset", tag("update_asset"));
    g.del("/api/project/<pid>/assets/<asset_id>", "delete_asset", tag("delete_asset"));
    g.get("/api/project/<pid>/asset/<aid>", "get_asset_detail", tag("get_asset_detail"));
    g.post("/api/project/<pid>/asset/<asset_id>/confirm", "confirm", tag("confirm"));
    g.get("/api/project/<pid>", "get_project", tag("get_project"));
    g.del("/api/project/<pid>", "delete_project", tag("delete_project"));
    g.route({"GET", "POST"}, "/api/canvas/load", "canvas_load", tag("canvas_load"));
    g.get("/api/projects", "list_projects", tag("list_projects"));
    r.mount(g);
  }
};

// Each row gives the route that must win and its exact parameters. The HEAD row expects the GET
// route to answer, and the last row expects percent-encoded UTF-8 to arrive decoded in pid.
TEST_F(AssetRoutes, LiteralBeatsParameterWithMethodFallback) {
  struct Case {
    std::string method, path, handler;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"POST", "/api/project/p1/assets/upload", "upload_asset", {{"pid", "p1"}}},
      {"POST", "/api/project/p1/assets/add_text", "add_text_asset", {{"pid", "p1"}}},
      {"POST", "/api/project/p1/assets/a77", "update_asset", {{"pid", "p1"}, {"asset_id", "a77"}}},
      // the literal route takes no DELETE: the parameter route is tried
      {"DELETE", "/api/project/p1/assets/upload", "delete_asset", {{"pid", "p1"}, {"asset_id", "upload"}}},
      {"GET", "/api/project/p1/asset/x9", "get_asset_detail", {{"pid", "p1"}, {"aid", "x9"}}},
      {"POST", "/api/project/p1/asset/x9/confirm", "confirm", {{"pid", "p1"}, {"asset_id", "x9"}}},
      {"GET", "/api/canvas/load", "canvas_load", {}},
      {"POST", "/api/canvas/load", "canvas_load", {}},
      {"DELETE", "/api/project/p1", "delete_project", {{"pid", "p1"}}},
      {"HEAD", "/api/project/p1", "get_project", {{"pid", "p1"}}},
      {"GET", "/api/project/%E9%A1%B9%E7%9B%AE", "get_project", {{"pid", "项目"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.target = c.path;
    Reply rep = r.dispatch(req);
    // An assertion rather than an expectation: it leaves the test here, so the body of a failed
    // reply is never parsed as the echo JSON.
    ASSERT_EQ(rep.status, 200);
    Json j = parse_json(rep.body);
    EXPECT_EQ(j["h"], c.handler);
    Json want = Json::object();
    for (const auto& [k, v] : c.params) want[k] = v;
    // Comparing the whole dump also catches a surplus parameter, which checking the wanted keys
    // one by one would miss.
    EXPECT_EQ(j["params"].dump(), want.dump());
  }
}

// A known path with the wrong method gives 405 and an Allow list in alphabetical order; an unknown
// path gives 404 and no Allow. GET on assets/upload fits the literal route (POST) and the
// parameter route (POST, DELETE), so the list is their union without repeats: "DELETE, POST".
// Escaped slashes, backslashes and NUL bytes in a segment do not match a parameter.
TEST_F(AssetRoutes, NotFoundAndMethodNotAllowed) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"POST", "/api/project/p1", 405, "DELETE, GET"},
      {"PUT", "/api/canvas/load", 405, "GET, POST"},
      {"GET", "/api/projects/", 404, ""},           // strict trailing slash
      {"GET", "/api/project/", 404, ""},            // a parameter needs a non-empty segment
      {"GET", "/api/project/a/b/c/d/e", 404, ""},   // a parameter never spans a "/"
      {"GET", "/api/nothing", 404, ""},
      {"GET", "/api/project/p1/assets/upload", 405, "DELETE, POST"},
      {"GET", "/api/projects/..", 404, ""},
      {"GET", "/api//projects", 404, ""},
      {"GET", "/api/project/a%2Fb", 404, ""},
      {"GET", "/api/project/a%5Cb", 404, ""},
      {"GET", "/api/project/a%00b", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    Reply rep = r.dispatch(req);
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.header("Allow"), c.allow);
  }
}

// Parameter names do not make routes distinct: /a/<x> and /a/<y> collide for GET, but the same
// pattern is accepted for another method. A pattern must also begin with a slash.
TEST(Router, DuplicateRouteIsRefused) {
  Router r;
  r.add({{"GET"}, "/a/<x>", "a", tag("a"), {}});
  EXPECT_THROW(r.add({{"GET"}, "/a/<y>", "b", tag("b"), {}}), std::invalid_argument);
  EXPECT_NO_THROW(r.add({{"POST"}, "/a/<y>", "c", tag("c"), {}}));
  EXPECT_THROW(r.add({{"GET"}, "no-slash", "d", tag("d"), {}}), std::invalid_argument);
}

TEST(Router, GroupPrefixAndQueryDecoding) {
  Router r;
  RouteGroup g("setup_wizard", "/api/setup_wizard");
  g.get("/status", "status", [](Request& req) {
    return json_reply({{"q", req.query_or("name", "")}, {"all", req.query.size()}});
  });
  r.mount(g);
  Request req;
  req.method = "GET";
  // The plus sign and %20 both decode to a space. The repeated name counts towards the size of 3,
  // and query_or returns its first value.
  req.target = "/api/setup_wizard/status?name=a+b%20%E4%B8%AD&x=1&name=second";
  Reply rep = r.dispatch(req);
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(parse_json(rep.body)["q"], "a b 中");
  EXPECT_EQ(parse_json(rep.body)["all"], 3);
  Request bare;
  bare.method = "GET";
  bare.target = "/status";
  EXPECT_EQ(r.dispatch(bare).status, 404);
}

TEST(Router, HookRunsFirstAndErrorHandlersAnswer) {
  Router r;
  int handler_calls = 0;
  r.add({{"GET"}, "/x", "x", [&](Request&) {
           ++handler_calls;
           return json_reply({{"ok", true}});
         }, {}});
  r.add({{"GET"}, "/boom", "boom", [](Request&) -> Reply { throw ValueError("bad"); }, {}});
  // Returning nullopt lets the request go on to routing; a reply or a thrown HttpError ends it, so
  // the handler counter must still be 0 after the /x requests below.
  r.set_before_request([](Request& req) -> std::optional<Reply> {
    if (req.query_param("deny")) throw HttpError(403);
    if (req.query_param("go")) return redirect("/elsewhere");
    return std::nullopt;
  });
  r.set_error_handler(403, [](Request&, const HttpError&) { return html_reply("refused", 403); });
  std::string seen_trace;
  r.set_error_handler(500, [&](Request&, const HttpError& e) {
    seen_trace = e.trace;
    try {
      // The handler receives an HttpError wrapping the original exception; rethrowing its cause
      // recovers the real type, which gives "ValueError|bad".
      std::rethrow_exception(e.cause);
    } catch (const Exception& ex) {
      return html_reply(ex.kind() + "|" + ex.message(), 500);
    }
  });
  auto run = [&](const std::string& target) {
    Request q;
    q.method = "GET";
    q.target = target;
    return r.dispatch(q);
  };
  EXPECT_EQ(run("/x?deny=1").body, "refused");
  EXPECT_EQ(run("/nothing?deny=1").status, 403);  // the hook runs before routing
  Reply red = run("/x?go=1");
  EXPECT_EQ(red.status, 302);
  EXPECT_EQ(red.header("Location"), "/elsewhere");
  EXPECT_EQ(handler_calls, 0);
  Reply boom = run("/boom?token=secret");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "ValueError|bad");
  // The trace names the method, path and route but must leave out the query string, since that can
  // carry tokens.
  EXPECT_NE(seen_trace.find("route GET /boom, in boom"), std::string::npos);
  EXPECT_NE(seen_trace.find("ValueError: bad"), std::string::npos);
  EXPECT_EQ(seen_trace.find("secret"), std::string::npos);
}

// A body nested too deep is refused in Chinese before the route reads it; brackets inside
// strings, a body that is no JSON and a deep but sane body reach the route.
TEST(Router, DeeplyNestedBodyIsRefusedBeforeTheRoute) {
  Router r;
  int calls = 0;
  r.add({{"POST"}, "/x", "x", [&](Request& req) {
           ++calls;
           try {
             req.json();
           } catch (const std::exception& e) {
             return json_reply({{"ok", false}, {"error", e.what()}}, 500);
           }
           return json_reply({{"ok", true}});
         }, {}});
  // Produces n opening brackets followed by n closing ones. The rows at 200 and 300 levels bracket
  // the limit: the first must pass and the second must be refused.
  auto deep = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"5,000 arrays", deep(5000, '[', ']'), 400},
      {"5,000 arrays never closed", std::string(5000, '['), 400},
      {"5,000 records", [] {
         std::string b;
         for (int i = 0; i < 5000; ++i) b += "{\"a\":";
         return b + "1" + std::string(5000, '}');
       }(), 400},
      {"behind a byte-order mark", "\xEF\xBB\xBF" + deep(5000, '[', ']'), 400},
      {"behind white space", " \r\n\t" + deep(300, '[', ']'), 400},
      {"brackets inside a text", "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", 200},
      {"a sane depth", deep(200, '[', ']'), 200},
      {"no JSON", "x" + std::string(5000, '['), 500},
  };
  for (const Case& c : cases) {
    Request q;
    q.method = "POST";
    q.target = "/x";
    q.body = c.body;
    const int before = calls;
    const Reply rep = r.dispatch(q);
    EXPECT_EQ(rep.status, c.status) << c.name << ": " << rep.body;
    // The counter proves whether the route ran: a 400 must leave it unchanged, while the 500 for
    // the non-JSON body comes from the route's own catch block and so adds one.
    EXPECT_EQ(calls, before + (c.status == 400 ? 0 : 1)) << c.name;
    if (c.status == 400) {
      // The extra parentheses keep the preprocessor from splitting the macro argument at the
      // commas inside the braces.
      EXPECT_EQ(parse_json(rep.body), (Json{{"error", "请求内容嵌套过深"}, {"ok", false}})) << c.name;
    }
  }
}

// Cookie values lose their quotes and are percent-decoded, and "access" must not match the longer
// "access_token". Header lookup ignores case. One request is reused with new bodies, so json()
// must follow the current body and not an earlier result.
TEST(Router, RequestHelpers) {
  Request q;
  q.headers = {{"cookie", "a=1; access_token=\"tok%20x\"; b=2"}, {"X-Access-Token", "h"}};
  EXPECT_EQ(q.cookie("access_token").value_or("-"), "tok x");
  EXPECT_FALSE(q.cookie("access").has_value());
  EXPECT_EQ(q.header("x-access-token"), "h");
  q.body = "[1, 2]";
  EXPECT_EQ(q.json(), Json::parse("[1,2]"));
  q.body = "";
  EXPECT_THROW(q.json(), JSONDecodeError);
  q.body = "{bad";
  EXPECT_TRUE(q.json_or_null().is_null());
  EXPECT_THROW(q.param("pid"), KeyError);
}

TEST(ReplyForms, JsonReplyIsSortedCompactAsciiWithLineFeed) {
  Reply r = json_reply({{"zeta", 1}, {"alpha", "中文"}, {"m", {{"b", true}, {"a", nullptr}}}});
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "{\"alpha\":\"\\u4e2d\\u6587\",\"m\":{\"a\":null,\"b\":true},\"zeta\":1}\n");
}

// The plain filename drops non-ASCII characters, which leaves the leading space in " final.mp4",
// and filename* then carries the full name percent-encoded. Line breaks are removed because they
// would end the header line, and quotes are escaped. Extensions match in any case, and a name
// without one falls back to application/octet-stream.
TEST(ReplyForms, ContentDispositionAndMime) {
  EXPECT_EQ(content_disposition("attachment", "clip.mp4"), "attachment; filename=\"clip.mp4\"");
  EXPECT_EQ(content_disposition("attachment", "短剧 final.mp4"),
            "attachment; filename=\" final.mp4\"; filename*=UTF-8''%E7%9F%AD%E5%89%A7%20final.mp4");
  EXPECT_EQ(content_disposition("attachment", "a\"b\r\n.txt"), "attachment; filename=\"a\\\"b.txt\"");
  EXPECT_EQ(mime_type_for("x/Page.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("a.png"), "image/png");
  EXPECT_EQ(mime_type_for("a.mp4"), "video/mp4");
  EXPECT_EQ(mime_type_for("noext"), "application/octet-stream");
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Parsing must return the same instant that was formatted; unreadable text gives an empty
  // optional instead of an exception.
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_FALSE(parse_http_date("yesterday").has_value());
}

}  // namespace
