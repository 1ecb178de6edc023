// The composed program against project ids that name no project: every route that takes a
// project id in its path answers 400 or 404, never 500, makes no folder, and no reply names a
// path of this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "app/composed_program.h"
#include "app/services.h"
#include "core/comfyui_discovery.h"
#include "base/url.h"
#include "test_util.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

// Sends project ids that name no project through the composed program's router and checks that the
// refusals leak nothing and change nothing on disk; ids of real projects must still be served.
// Requests go straight to Router::dispatch with a valid token, so no socket is involved. The tests
// share one program and one outside folder through composed(), so the projects, links and folders
// a test makes are still there for the next. They therefore use distinct fixture names and compare
// states before and after instead of assuming an empty program.
ComposedProgram* const program = add_composed_program("orvane_hostile");

// The composed program's folder, configuration and services, and a folder outside it.
struct Composed {
  // Shaped like TempFolder so that tests write c.folder.path and c.outside.path alike, but it
  // holds just a path and does not own the folder.
  struct {
    fs::path path;
  } folder;
  TempFolder outside{"orvane_outside"};
  // Points into services->config, so it is valid only as long as the services are.
  const Config* cfg = nullptr;
  Services* services = nullptr;
};

// The lambda runs once, at the first call from a test body, so program->services() is not asked
// for during static initialisation. The object is never deleted, which keeps references to it
// valid until the process ends.
Composed& composed() {
  static Composed* c = [] {
    auto* c = new Composed;
    c->services = &program->services();
    c->folder.path = program->folder();
    c->cfg = &c->services->config;
    return c;
  }();
  return *c;
}

// Lists the direct entries only, so a change deeper down needs its own call. A missing folder
// gives an empty list, because the error_code overload then yields the end iterator. Directory
// order is unspecified, hence the sort before lists are compared.
std::vector<std::string> names_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The path of a route with the project id put in and every other parameter given a plain value.
std::string path_of(const std::string& pattern, const std::string& pid) {
  std::string out;
  size_t at = 0;
  // Each round copies the literal text up to the next '<', puts in a value and goes on after the
  // '>'. With the id "a%2Fb", "/x/<pid>/y/<stage>" becomes "/x/a%2Fb/y/outline".
  while (at < pattern.size()) {
    const size_t open = pattern.find('<', at);
    if (open == std::string::npos) {
      out += pattern.substr(at);
      break;
    }
    // The pattern must close each '<' it opens, since both the parameter's name and the next start
    // position are taken from here.
    const size_t close = pattern.find('>', open);
    out += pattern.substr(at, open - at);
    const std::string name = pattern.substr(open + 1, close - open - 1);
    // Only the project id is hostile; the other parameters get ordinary values so that a refusal
    // can be put down to the id. The id goes in unescaped, so the cases bring their own percent
    // escapes.
    out += name == "pid" ? pid : name == "stage" ? "outline" : "a1";
    at = close + 1;
  }
  return out;
}

// Crosses each route that has <pid> with each of its methods and each case, then checks that the
// folders and the project list are as they were.
TEST(HostileProjectIds, EveryProjectRouteRefusesThemWithoutAFailure) {
  Composed& c = composed();
  web::Router& router = c.services->web->router();
  const fs::path projects = c.cfg->PROJECTS_DIR;
  // a folder outside the projects, reached through a link among them
  fs::create_directories(c.outside.path / "elsewhere");
  // The record outside is complete and names the id "linked", so a program that followed the link
  // would find a project there. Its title is the marker looked for in the project list at the end.
  testing_support::spit(c.outside.path / "elsewhere" / "meta.json", R"({"project_id": "linked", "title": "外面"})");
  fs::create_directories(projects);
  fs::create_symlink(c.outside.path / "elsewhere", projects / "linked");
  // a stray folder without a record, and the global canvases
  fs::create_directories(projects / "stray");
  fs::create_directories(projects / "_canvas_global");
  testing_support::spit(projects / "_canvas_global" / "canvas_default.json", "{}");
  // The snapshots are taken after the fixtures are made and before the first request, so any
  // difference later comes from a route.
  const auto projects_before = names_under(projects);
  const auto assets_before = names_under(c.cfg->ASSETS_DIR);
  const auto outside_before = names_under(c.outside.path / "elsewhere");

  // Refused accepts 400 or 404; Invalid wants exactly 400; Missing wants exactly 404 together with
  // the project-not-found error.
  enum Expect { Refused, Invalid, Missing };
  struct Case {
    const char* name;
    std::string id;  // as it stands in the path
    Expect expect;
  };
  // The last three ids have an entry on disk, so a check that merely asks whether the folder
  // exists would let them through.
  const std::vector<Case> cases = {
      {"dot-dot", "..", Refused},
      {"an encoded slash", "a%2Fb", Refused},
      {"an encoded backslash", "a%5Cb", Refused},
      {"NUL", "a%00b", Refused},
      {"a colon", "a:b", Invalid},
      {"a control character", "a%01b", Invalid},
      {"5,000 characters", std::string(5000, 'p'), Invalid},
      {"a device name", "CON", Missing},
      {"unicode", "%E9%A1%B9%E7%9B%AE%F0%9F%8E%AC", Missing},
      {"a project id of no project", "20240101_deadbeef", Missing},
      {"a link leaving the projects", "linked", Missing},
      {"a folder without its record", "stray", Missing},
      {"the global canvases", "_canvas_global", Missing},
  };
  // what would name this machine's folders
  const std::vector<std::string> paths = {c.folder.path.string(), c.outside.path.string(),
                                          fs::temp_directory_path().string() + "/"};
  // Counts the routes tried; without it the test would pass with nothing checked if no pattern
  // held "<pid>".
  size_t routes = 0;
  // Walks the router's own table, so a newly added route with "<pid>" is covered without a change
  // here.
  for (const web::RouteDef* route : router.routes()) {
    if (route->pattern.find("<pid>") == std::string::npos) continue;
    ++routes;
    for (const std::string& method : route->methods) {
      for (const Case& k : cases) {
        web::Request req;
        req.method = method;
        req.target = path_of(route->pattern, k.id);
        // The token is the configured one, so a refusal is not merely the answer to a missing
        // token.
        req.headers = {{"X-Access-Token", c.cfg->ACCESS_TOKEN}, {"Content-Type", "application/json"}};
        req.body = "{}";
        req.remote_addr = "127.0.0.1";
        const web::Reply r = router.dispatch(req);
        const std::string where = std::string(k.name) + ": " + method + " " + route->pattern;
        EXPECT_NE(r.status, 500) << where << ": " << r.body.substr(0, 300);
        // A refusal has to be a plain body: the search for path names below reads r.body and would
        // not see what a stream or a file carries.
        EXPECT_EQ(r.stream, nullptr) << where;
        EXPECT_FALSE(r.file.has_value()) << where;
        for (const auto& p : paths) EXPECT_EQ(r.body.find(p), std::string::npos) << where << ": " << r.body;
        switch (k.expect) {
          case Refused:
            EXPECT_TRUE(r.status == 400 || r.status == 404) << where << ": " << r.status;
            break;
          case Invalid:
            EXPECT_EQ(r.status, 400) << where << ": " << r.body.substr(0, 300);
            break;
          case Missing: {
            EXPECT_EQ(r.status, 404) << where << ": " << r.body.substr(0, 300);
            // Parsing without exceptions turns a body that is not JSON into a discarded value; the
            // comparison then sees null and fails with the body printed, instead of throwing out
            // of the test.
            const Json j = Json::parse(r.body, nullptr, false);
            EXPECT_EQ(j.is_object() ? j.value("error", Json()) : Json(), "项目不存在") << where << ": " << r.body.substr(0, 300);
            break;
          }
        }
      }
    }
  }
  EXPECT_GT(routes, 0u) << "no route takes a project id";
  EXPECT_EQ(names_under(projects), projects_before);
  EXPECT_EQ(names_under(c.cfg->ASSETS_DIR), assets_before);
  EXPECT_EQ(names_under(c.outside.path / "elsewhere"), outside_before);
  // Checked separately because the list of the projects folder holds only its direct entries and
  // would not show a file written into "stray".
  EXPECT_EQ(names_under(projects / "stray"), std::vector<std::string>{});
  EXPECT_EQ(names_under(projects / "_canvas_global"), std::vector<std::string>{"canvas_default.json"});
  // none of them is listed as a project
  web::Request list;
  list.method = "GET";
  list.target = "/api/projects";
  list.headers = {{"X-Access-Token", c.cfg->ACCESS_TOKEN}};
  list.remote_addr = "127.0.0.1";
  const web::Reply listed = router.dispatch(list);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json projects_listed = Json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(projects_listed.is_array()) << listed.body;
  // Both id and title are compared, so the linked record would be noticed even if it were listed
  // under another id.
  for (const Json& p : projects_listed) {
    for (const char* none : {"linked", "stray", "_canvas_global"}) EXPECT_NE(p.value("project_id", ""), none);
    EXPECT_NE(p.value("title", ""), "外面");
  }
}

// A project that is there passes the check: the id rule does not stand in the way of the routes.
TEST(HostileProjectIds, AnExistingProjectIsServed) {
  Composed& c = composed();
  // The store makes the id itself, so this covers the form that real projects have.
  const std::string pid = c.services->store.create_project("雨夜里的老街", 300, 1);
  const std::vector<std::string> served = {"/api/project/" + pid, "/api/project/" + pid + "/assets",
                                          "/api/project/" + pid + "/stage/outline", "/api/project/" + pid + "/issues"};
  for (const std::string& path : served) {
    web::Request req;
    req.method = "GET";
    req.target = path;
    req.headers = {{"X-Access-Token", c.cfg->ACCESS_TOKEN}};
    req.remote_addr = "127.0.0.1";
    const web::Reply r = c.services->web->router().dispatch(req);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.substr(0, 300);
  }
}

// The replies the page reads name a project's files from the program folder, and those names
// are what the file route serves; a path outside is refused alike whether a file is there or not.
TEST(HostileProjectIds, RepliesNameFilesInsideTheProgramFolder) {
  Composed& c = composed();
  web::Router& router = c.services->web->router();
  const std::string pid = c.services->store.create_project("旧码头的灯", 300, 1);
  const fs::path picture = c.outside.path / "镜头 一.png";
  testing_support::spit(picture, "PNGDATA");
  // The picture starts outside the program folder; the media_path checked below must lie inside
  // it, or the later checks on names would prove nothing.
  const Json added = c.services->library.add_pipeline_file_asset(pid, picture, "character_three_view", "林夏");
  const std::string aid = added.value("asset_id", "");
  ASSERT_FALSE(aid.empty()) << added.dump();
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  ASSERT_EQ(added.value("media_path", "").rfind(c.folder.path.string(), 0), 0u) << added.dump();

  auto get = [&](const std::string& target) {
    web::Request req;
    req.method = "GET";
    req.target = target;
    req.headers = {{"X-Access-Token", c.cfg->ACCESS_TOKEN}};
    req.remote_addr = "127.0.0.1";
    return router.dispatch(req);
  };
  const std::string folder = c.folder.path.string();
  // The folder as it would stand inside a URL. Replies carry media URLs, so a leaked path could
  // appear in this form and escape a search for the plain one.
  const std::string quoted = url_quote(folder, "/");
  for (const std::string& target :
       {std::string("/api/projects"), "/api/project/" + pid, "/api/project/" + pid + "/assets",
        "/api/project/" + pid + "/asset/" + aid, "/api/project/" + pid + "/stage/outline",
        "/api/project/" + pid + "/pipeline", "/api/tool_assets/project_assets/" + pid}) {
    const web::Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.body.find(folder), std::string::npos) << target << ": " << r.body;
    EXPECT_EQ(r.body.find(quoted), std::string::npos) << target << ": " << r.body;
  }
  const Json detail = Json::parse(get("/api/project/" + pid + "/asset/" + aid).body, nullptr, false);
  // Takes the URL from the reply and requests it unchanged, as the page would, so the name given
  // out and the name accepted are tested as a pair.
  const std::string url = detail["asset"].value("media_url", "");
  ASSERT_EQ(url.rfind("/api/asset_file?path=assets/" + pid + "/", 0), 0u) << url;
  const web::Reply served = get(url);
  ASSERT_EQ(served.status, 200) << url << ": " << served.body;
  ASSERT_TRUE(served.file.has_value());
  // Comparing the bytes shows that the file served is the picture that was added.
  EXPECT_EQ(testing_support::slurp(served.file->path), "PNGDATA");
  // the old absolute form still serves inside the folder
  EXPECT_EQ(get("/api/asset_file?path=" + url_quote(added.value("media_path", ""), "/")).status, 200);

  // outside the assets folder: one answer whether a file is there or not
  fs::create_symlink(c.outside.path / "nothing.png", c.cfg->ASSETS_DIR / pid / "dangling.png");
  // This link sits inside the assets folder but leads to a real file outside; with the dangling
  // one it covers both outcomes of following a link.
  fs::create_symlink(picture, c.cfg->ASSETS_DIR / pid / "linked.png");
  // The answer for a file that does exist outside becomes the yardstick for the paths below.
  const web::Reply there = get("/api/asset_file?path=" + url_quote(picture.string(), "/"));
  EXPECT_EQ(there.status, 403);
  // Covers an absolute path with no file behind it, names relative to the assets folder, and a
  // name with the "assets/" prefix that replies use.
  for (const std::string& path : {(c.outside.path / "nothing.png").string(), pid + "/dangling.png",
                                  pid + "/linked.png", "assets/" + pid + "/linked.png"}) {
    const web::Reply r = get("/api/asset_file?path=" + url_quote(path, "/"));
    EXPECT_EQ(r.status, there.status) << path;
    EXPECT_EQ(r.body, there.body) << path;
    EXPECT_FALSE(r.file.has_value()) << path;
  }
}

// Every file under a folder with its size and time of change.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> stamps_under(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  // Rewriting a file with the same bytes still shows through its time of change. Directories are
  // not recorded, so a new empty folder does not show, and a missing dir throws.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = {e.file_size(), e.last_write_time()};
  return out;
}

// A project id carried in a body, a query or a task's payload passes the store's check of a
// path id: one that names no project of this program is refused in Chinese, and nothing is
// read from its folder, written there, queued or copied.
TEST(HostileProjectIds, BodyAndPayloadIdsNameOnlyProjects) {
  Composed& c = composed();
  Services& s = *c.services;
  web::Router& router = s.web->router();
  const fs::path projects = c.cfg->PROJECTS_DIR;
  // The index holds the very asset id that the requests name, so the expected project error shows
  // that the project was refused, not that the asset was not found.
  const Json index = {{"pipeline_assets", {{{"asset_id", "ext_a1"}, {"kind", "character_three_view"},
                                            {"owner_ref", "林夏"}, {"state", "pending"}}}}};
  // a project folder outside, linked in; a stray folder with an index and no record
  const fs::path outside = c.outside.path / "body_outside";
  fs::create_directories(outside);
  fs::create_directories(projects / "body_stray");
  testing_support::spit(outside / "meta.json", R"({"project_id": "body_linked", "title": "外面"})");
  testing_support::spit(outside / "assets_index.json", index.dump());
  fs::create_directories(projects);
  fs::create_symlink(outside, projects / "body_linked");
  testing_support::spit(projects / "body_stray" / "assets_index.json", index.dump());
  fs::create_directories(projects / "_canvas_global");
  // a project with a confirmed asset, and another one without it
  const std::string own = s.store.create_project("码头的雾", 300, 1);
  // This project exists but does not hold the asset, which tests the pairing of project and asset,
  // not just the project id.
  const std::string other = s.store.create_project("山里的信", 300, 1);
  const fs::path picture = c.outside.path / "body_picture.png";
  testing_support::spit(picture, "PNGDATA");
  const std::string aid =
      s.library.add_pipeline_file_asset(own, picture, "character_three_view", "林夏").value("asset_id", "");
  ASSERT_FALSE(aid.empty());
  // Taken once the fixtures are complete; a later write into either folder changes the map.
  const auto outside_before = stamps_under(outside);
  const auto stray_before = stamps_under(projects / "body_stray");

  // The body is sent for POST only, so GET callers may pass null.
  auto send = [&](const std::string& method, const std::string& target, const Json& body) {
    web::Request req;
    req.method = method;
    req.target = target;
    req.headers = {{"X-Access-Token", c.cfg->ACCESS_TOKEN}, {"Content-Type", "application/json"}};
    if (method == "POST") req.body = body.dump();
    req.remote_addr = "127.0.0.1";
    web::Reply r = router.dispatch(req);
    // Drains a streamed reply into r.body until next() gives nothing, so that streamed and plain
    // answers can be searched alike.
    if (r.stream)
      while (auto piece = r.stream->next()) r.body += *piece;
    return r;
  };
  struct Id {
    const char* name;
    std::string pid;
    std::string asset;
    const char* error;     // the reply's error, or the stream's message
    const char* canvas;    // the canvas routes' error, "" where they serve the id
  };
  const std::vector<Id> ids = {
      {"a linked project folder", "body_linked", "ext_a1", "项目不存在", "项目不存在: body_linked"},
      {"a stray folder", "body_stray", "ext_a1", "项目不存在", "项目不存在: body_stray"},
      {"the global canvases", "_canvas_global", "ext_a1", "项目不存在", ""},
      {"an unknown id", "20240101_0badf00d", "ext_a1", "项目不存在", "项目不存在: 20240101_0badf00d"},
      {"another project's asset", other, aid, "该项目中没有这个资产", ""},
  };
  // Counts are compared relative to this point because the program is shared with the other tests.
  const size_t tasks_before = s.orchestrator.list_tasks().size();
  const size_t materials_before = s.tool_asset_lib.list_assets().size();
  for (const Id& id : ids) {
    SCOPED_TRACE(id.name);
    const Json payload = {{"_pid", id.pid}, {"_asset_id", id.asset}};
    const Json generation = {{"task_type", "character_three_view"}, {"payload", payload}};
    for (const char* route : {"/api/generate_asset", "/api/generate_asset_stream"}) {
      const web::Reply r = send("POST", route, generation);
      if (std::string(route) == "/api/generate_asset") {
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), id.error) << r.body;
      } else {
        // The stream reports the refusal as an event, so the expected text is built with
        // dump_stream to match its formatting.
        EXPECT_NE(r.body.find("data: " + dump_stream(Json{{"type", "error"}, {"message", id.error}})), std::string::npos)
            << r.body;
        // A mention of ComfyUI would mean the request had got as far as the engine before the id
        // was refused.
        EXPECT_EQ(r.body.find("ComfyUI"), std::string::npos) << r.body;
      }
    }
    // Leaves out the case of another project's asset, whose project does exist.
    if (std::string(id.error) == "项目不存在") {
      for (const auto& [route, body] :
           std::vector<std::pair<std::string, Json>>{
               {"/api/tool_assets/copy_from_project", {{"project_pid", id.pid}, {"asset_id", id.asset}}},
               {"/api/tool_assets/batch_copy_from_project", {{"project_pid", id.pid}, {"asset_ids", {id.asset}}}}}) {
        const web::Reply r = send("POST", route, body);
        EXPECT_EQ(r.status, 404) << route << ": " << r.body;
        EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), "项目不存在") << route << ": " << r.body;
      }
    }
    // An empty string has '\0' as its first character, so ids without a canvas error skip this
    // block.
    if (*id.canvas) {
      const std::string q = "pid=" + id.pid;
      for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, Json>>{
               {"POST", "/api/canvas/save", {{"pid", id.pid}, {"data", {{"nodes", Json::array()}}}}},
               {"GET", "/api/canvas/load?" + q, nullptr},
               {"GET", "/api/canvas/list?" + q, nullptr}}) {
        const web::Reply r = send(method, target, body);
        // The canvas routes answer 400 and repeat the id in the message, unlike the 404 and bare
        // message of the routes above.
        EXPECT_EQ(r.status, 400) << target << ": " << r.body;
        EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), id.canvas) << target << ": " << r.body;
      }
    }
  }
  EXPECT_EQ(s.orchestrator.list_tasks().size(), tasks_before);
  EXPECT_EQ(s.tool_asset_lib.list_assets().size(), materials_before);
  EXPECT_EQ(stamps_under(outside), outside_before);
  EXPECT_EQ(stamps_under(projects / "body_stray"), stray_before);

  // the project's own asset passes the check and meets the route's next rule
  const web::Reply mine = send("POST", "/api/generate_asset",
                               {{"task_type", "character_three_view"}, {"payload", {{"_pid", own}, {"_asset_id", aid}}}});
  // A 409 instead of 404 shows that the id check was passed and a later rule answered.
  EXPECT_EQ(mine.status, 409) << mine.body;
  const web::Reply copied = send("POST", "/api/tool_assets/copy_from_project", {{"project_pid", own}, {"asset_id", aid}});
  EXPECT_EQ(copied.status, 200) << copied.body;
  // Exactly one more than at the start: this copy was made and the refused ones left nothing.
  EXPECT_EQ(s.tool_asset_lib.list_assets().size(), materials_before + 1);
}

}  // namespace
}  // namespace orvane::app
