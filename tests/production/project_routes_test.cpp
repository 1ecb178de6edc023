// The project routes over real HTTP: list, create, rename, delete, open with the asset
// health, the stage table, and the refusal of ids and stage names that are not plain names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/stage_table.h"
#include "production/project_routes_fixture.h"
#include "stages/validation/stage_numbers.h"

namespace orvane::production::routes_test {
namespace {

using testing_support::has;

// Only the idea is sent, and the defaults are read back from the store under the id of the reply,
// so the test covers what was saved and not just what was answered. Genre, style and title are
// kept as empty strings.
TEST_F(ProjectRoutesTest, CreateWithOnlyAnIdeaTakesTheDefaults) {
  serve();
  auto r = web.post_t("/api/project", R"({"idea": "雨夜里的老街"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = parse_json(r.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["next_stage"], "setup");
  const std::string pid = reply["project_id"];
  const Json meta = store.get_meta(pid);
  EXPECT_EQ(meta["idea"], "雨夜里的老街");
  EXPECT_EQ(meta["target_total_sec"], 300);
  EXPECT_EQ(meta["episode_count"], 1);
  EXPECT_EQ(meta["genre"], "");
  EXPECT_EQ(meta["style"], "");
  EXPECT_EQ(meta["title"], "");
  EXPECT_EQ(meta["art_style"], "realistic");
  EXPECT_EQ(meta["video_orientation"], "landscape");
  EXPECT_EQ(meta["current_stage"], "setup");

  // The list route has to show the new project, and exactly one entry: creation may not leave a
  // second folder behind.
  const Json list = parse_json(web.get_t("/api/projects").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project_id"], pid);
}

// Four bodies are refused with 400: one without an idea, one that is not JSON, an empty one, and
// an array. The refusal has to come before the project's folder is made, or the store would not be
// empty at the end.
TEST_F(ProjectRoutesTest, CreateFailuresMakeNoFolder) {
  serve();
  EXPECT_EQ(parse_json(web.get_t("/api/projects").body), Json::array());
  auto r = web.post_t("/api/project", R"({"title": "无创意"})");
  EXPECT_EQ(r.status, 400);
  // The whole reply is compared, so a further member would fail here too; "field" tells the page
  // which input to point at.
  EXPECT_EQ(parse_json(r.body), (Json{{"error", "请填写故事想法"}, {"field", "idea"}, {"ok", false}}));
  EXPECT_EQ(web.post_t("/api/project", "not json").status, 400);
  EXPECT_EQ(web.post_t("/api/project", "").status, 400);
  // This body parses, but its top level is an array. It has to be told apart from a record before
  // a member is looked up in it.
  r = web.post_t("/api/project", R"(["idea"])");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(parse_json(r.body)["error"].get<std::string>(), "JSON 记录"));
  // Looked at once after the four refusals, so a folder left by any of them shows.
  EXPECT_TRUE(sfs::is_empty(store.dir()));
}

TEST_F(ProjectRoutesTest, RenameAndDelete) {
  serve();
  const std::string pid = project();
  auto r = web.post_t("/api/project/" + pid + "/rename", R"({"title": "新名字"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store.get_meta(pid)["title"], "新名字");
  // a rename to nothing is refused (the title stays)
  r = web.post_t("/api/project/" + pid + "/rename", "{}");
  // The body is sound JSON without a title, which counts as a rename to nothing.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(store.get_meta(pid)["title"], "新名字");
  // A body that does not parse gets the same 400 as a missing title.
  EXPECT_EQ(web.post_t("/api/project/" + pid + "/rename", "{bad").status, 400);

  // A project without a folder is not brought into being by a rename.
  r = web.post_t("/api/project/20240101_ffffffff/rename", R"({"title": "x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parse_json(r.body)["error"], "项目不存在");
  EXPECT_FALSE(sfs::exists(store.dir() / "20240101_ffffffff"));

  // Deleting an id that has no folder succeeds like a real delete, so a repeated delete is no
  // error for the caller. Rename differs: it answers 404 for the same id.
  r = http_delete("/api/project/20240101_ffffffff");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body), (Json{{"ok", true}}));
  r = http_delete("/api/project/" + pid);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(sfs::exists(store.dir() / pid));
}

// A project whose meta.json was torn between runs is in the list, marked, and opens.
TEST_F(ProjectRoutesTest, ATornRecordIsListedMarkedAndOpens) {
  serve();
  const std::string pid = project();
  // Renamed twice on purpose. After one rename the backup would still hold the record from before
  // it, and the title expected below could not come from there.
  store.rename_project(pid, "雨夜");
  store.rename_project(pid, "雨夜");  // the backup names it too
  // The record is overwritten past the store and stops inside the object, so it cannot be parsed.
  // The title found afterwards has to come from somewhere other than this file.
  testing_support::spit(store.dir() / pid / "meta.json", "{\"project_id\": ");
  const Json list = parse_json(web.get_t("/api/projects").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project_id"], pid);
  EXPECT_EQ(list[0]["title"], "雨夜");
  // Just the start of the set-aside file's name is checked; what follows the underscore is left
  // open.
  EXPECT_TRUE(has(jstr(list[0], "recovery_note"), "meta.json.corrupt_"));
  auto r = web.get_t("/api/project/" + pid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["meta"]["title"], "雨夜");
}

// A project folder that refuses writes: the rename answers in Chinese which file could not be
// written, with no system text and no path of this machine, and the record stays as it was.
TEST_F(ProjectRoutesTest, ARenameInAReadOnlyProjectFolderAnswersInChinese) {
  serve();
  const std::string pid = project();
  // The whole record is kept for comparison, so a change to any other member would show as well as
  // one to the title.
  const Json before = store.get_meta(pid);
  testing_support::ReadOnlyFolder read_only(store.dir() / pid);
  // Permission bits do not bind every account (root writes regardless), and some file systems
  // ignore them. Without a refused write there is nothing to test, so the case is skipped and not
  // failed.
  if (!read_only.refuses()) GTEST_SKIP() << "this file system lets every write through";
  auto r = web.post_t("/api/project/" + pid + "/rename", R"({"title": "新名字"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse_json(r.body), (Json{{"error", "无法写入 meta.json：没有权限"}, {"ok", false}}));
  // Three fragments of system error text and the store's own path; finding one of them in the body
  // means the raw error got through to the page.
  for (const std::string& foreign : {std::string("Permission"), std::string("Errno"), std::string("Error"),
                                     store.dir().string()})
    EXPECT_FALSE(has(r.body, foreign)) << foreign;
  // Write access is given back before the record is read again.
  read_only.release();
  EXPECT_EQ(store.get_meta(pid), before);
}

// Two kinds of bad name are tried: ids that are no plain names, then stage names under an id that
// is valid. After them the meta, the asset and the folders of the store have to be as before.
TEST_F(ProjectRoutesTest, IdsAndStagesThatAreNotPlainNamesAreRefusedUntouched) {
  serve();
  const std::string pid = project();
  // A confirmed asset gives the refused requests something to spoil; its state is read again at
  // the end.
  add_asset(pid, KIND_CHARACTER_IMAGE, "李雷", STATE_CONFIRMED, true);
  // The bytes are kept, not the parsed record, so even a rewrite with equal content but another
  // layout would show.
  const auto before = testing_support::slurp(store.dir() / pid / "meta.json");

  // Dot segments and backslashes never reach a route.
  for (const std::string bad : {"..", "a%5Cb", "a\\b"}) {
    // The status is left open here, as long as it is not 200: the test does not say which layer
    // turns such a path down. "a%5Cb" is the encoded form of the backslash id that follows it.
    EXPECT_NE(http_delete("/api/project/" + bad).status, 200) << bad;
    EXPECT_NE(web.post_t("/api/project/" + bad + "/rename", R"({"title": "x"})").status, 200) << bad;
  }
  struct Case {
    std::string method, path;
  };
  // "a:b" is a single path segment, so it gets as far as the id check and has to earn the 400 with
  // the id message. Where a stage is named it is "outline", a real one, so the id alone can be at
  // fault.
  const std::vector<Case> cases = {
      {"DELETE", "/api/project/a:b"},
      {"POST", "/api/project/a:b/rename"},
      {"GET", "/api/project/a:b"},
      {"GET", "/api/project/a:b/run/outline"},
      {"GET", "/api/project/a:b/stage/outline"},
      {"POST", "/api/project/a:b/confirm/outline"},
      {"POST", "/api/project/a:b/edit/outline"},
      {"GET", "/api/project/a:b/stage/outline/logs"},
      {"GET", "/api/project/a:b/stage/outline/health"},
      {"GET", "/api/project/a:b/stage/outline/log_stream"},
  };
  for (const auto& c : cases) {
    // The same body goes with every method. It carries "data", so an edit cannot be refused for
    // lacking that member.
    auto r = webtest::http(web.port, c.method, c.path, {{"X-Access-Token", webtest::kToken}}, R"({"data": {}})");
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(parse_json(r.body), (Json{{"error", "无效的项目ID"}, {"ok", false}})) << c.path;
  }
  // A hyphen, an encoded space and percent-encoded bytes beyond ASCII: none of the three is a
  // plain stage name. They give 400, while a plain name that is not in the table gives 404, as the
  // next test shows.
  for (const std::string stage : {"a-b", "out%20line", "%E5%A4%A7%E7%BA%B2"}) {
    for (const std::string& route : {"run/" + stage, "stage/" + stage, "stage/" + stage + "/logs",
                                    "stage/" + stage + "/log_stream"}) {
      auto r = web.get_t("/api/project/" + pid + "/" + route);
      EXPECT_EQ(r.status, 400) << route;
      // The message ends with the offending name, so its fixed beginning alone is compared.
      EXPECT_TRUE(has(parse_json(r.body)["error"].get<std::string>(), "非法阶段名: ")) << route;
    }
    auto r = web.post_t("/api/project/" + pid + "/confirm/" + stage, "");
    EXPECT_EQ(r.status, 400);
  }
  // The fixture's list of recorded calls has to be empty: no refused request set any recorded work
  // going.
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  EXPECT_EQ(testing_support::slurp(store.dir() / pid / "meta.json"), before);
  EXPECT_EQ(state_of(pid, library.list_pipeline_assets(pid)[0]["asset_id"]), STATE_CONFIRMED);
  // The store still holds this one project, so no folder came into being for a refused id.
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(store.dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{pid});
}

// Every route of a stage takes only the stages of the table: any other plain name is 404
// and neither the meta nor any file of the project changes.
TEST_F(ProjectRoutesTest, StagesOutsideTheTableAreUnknownAndChangeNothing) {
  serve();
  // The meta already has a stage_status member, so an unknown stage added to it would differ from
  // the copy taken below.
  const std::string pid = project({{"stage_status", {{"outline", "awaiting_confirm"}}}});
  const sfs::path folder = store.dir() / pid;
  // Directory iteration has no set order, so the paths are sorted before two listings are
  // compared. Only paths are listed: a file added or removed shows here, while changed content is
  // checked for meta.json alone.
  auto files = [&] {
    std::vector<std::string> out;
    for (const auto& e : sfs::recursive_directory_iterator(folder)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto meta_before = testing_support::slurp(folder / "meta.json");
  const auto files_before = files();
  struct Route {
    std::string method, path;  // "{}" stands for the stage
  };
  const std::vector<Route> routes = {
      {"GET", "run/{}"},
      {"POST", "stop/{}"},
      {"POST", "stage/{}/rollback"},
      {"POST", "stage/{}/recover"},
      {"GET", "stage/{}/regen_unconfirmed"},
      {"GET", "stage/{}/regen_all"},
      {"GET", "stage/{}/params"},
      {"POST", "stage/{}/params"},
      {"GET", "template/{}"},
      {"POST", "template/{}"},
      {"DELETE", "template/{}"},
      {"GET", "stage/{}/logs"},
      {"GET", "stage/{}/health"},
      {"GET", "stage/{}/log_stream"},
      {"GET", "stage/{}"},
      {"POST", "confirm/{}"},
      {"POST", "edit/{}"},
  };
  // These consist of letters and underscores, so they pass the plain-name check and have to be
  // stopped by the table. Each would hurt if used unchecked: "CON" is a reserved device name on
  // Windows, "meta" would lead to the project's own meta.json, "stage_status" is a member of the
  // meta, and 5000 letters exceed the usual limit for a file name.
  const std::vector<std::string> stages = {"CON", "meta", "__proto__", "stage_status", std::string(5000, 'a')};
  for (const std::string& stage : stages) {
    for (const Route& route : routes) {
      std::string path = route.path;
      // The two characters "{}" are swapped for the stage: "stage/{}/logs" with "CON" becomes
      // "stage/CON/logs".
      path.replace(path.find("{}"), 2, stage);
      // Cut to 60 characters so that the 5000-letter name does not flood the failure message.
      const std::string where = route.method + " " + path.substr(0, 60);
      // One body serves all the routes. It has both "requirements" and "data", so the lack of
      // either cannot be what gets a request refused.
      auto r = webtest::http(web.port, route.method, "/api/project/" + pid + "/" + path,
                             {{"X-Access-Token", webtest::kToken}}, R"({"requirements": "x", "data": {}})");
      EXPECT_EQ(r.status, 404) << where << ": " << r.body.substr(0, 200);
      // With exceptions switched off, a body that is not JSON parses to a discarded value. The
      // comparison then fails and names the route, where a throw would end the test at the first
      // such reply.
      const Json j = Json::parse(r.body, nullptr, false);
      EXPECT_EQ(j, (Json{{"error", "未知阶段: " + stage}, {"ok", false}})) << where;
    }
  }
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  EXPECT_EQ(testing_support::slurp(folder / "meta.json"), meta_before);
  EXPECT_EQ(files(), files_before);
}

// The record rows of the stage table (characters, storyboard, ...) are no stages: every stage
// route but the templates refuses them as unknown and writes nothing (no stage_status member,
// no run); their prompts keep templates of their own.
TEST_F(ProjectRoutesTest, RecordRowsAreNoStages) {
  serve();
  const std::string pid = project({{"stage_status", {{"outline", "awaiting_confirm"}}}});
  const sfs::path folder = store.dir() / pid;
  auto files = [&] {
    std::vector<std::string> out;
    for (const auto& e : sfs::recursive_directory_iterator(folder)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto meta_before = testing_support::slurp(folder / "meta.json");
  const auto files_before = files();
  // The list of the test above without the three template routes, and with later_work added. A new
  // stage route belongs in both lists.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "run/{}"},           {"POST", "stop/{}"},
      {"POST", "confirm/{}"},      {"POST", "edit/{}"},
      {"POST", "stage/{}/rollback"}, {"POST", "stage/{}/recover"},
      {"GET", "stage/{}"},         {"GET", "stage/{}/later_work"},
      {"GET", "stage/{}/logs"},    {"GET", "stage/{}/health"},
      {"GET", "stage/{}/log_stream"}, {"GET", "stage/{}/regen_unconfirmed"},
      {"GET", "stage/{}/regen_all"}, {"GET", "stage/{}/params"},
      {"POST", "stage/{}/params"},
  };
  // Unlike the names above, these do stand in the stage table, so a check that merely looks a name
  // up there would let them pass.
  for (const char* stage : {"characters", "scenes", "storyboard", "video_prompts", "document", "h3_enhancer"}) {
    for (const auto& [method, pattern] : routes) {
      std::string path = pattern;
      path.replace(path.find("{}"), 2, stage);
      const std::string where = method + " " + path;
      auto r = webtest::http(web.port, method, "/api/project/" + pid + "/" + path, {{"X-Access-Token", webtest::kToken}},
                             R"({"data": {"shots": []}})");
      EXPECT_EQ(r.status, 404) << where << ": " << r.body.substr(0, 200);
      EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"error", std::string("未知阶段: ") + stage}, {"ok", false}}))
          << where;
    }
  }
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  EXPECT_EQ(testing_support::slurp(folder / "meta.json"), meta_before);
  EXPECT_EQ(files(), files_before);
  // the templates of the record rows stay
  auto t = web.get_t("/api/project/" + pid + "/template/storyboard");
  // The counterpart to the refusals: the same name "storyboard" that was 404 as a stage still has
  // a template to read.
  EXPECT_EQ(t.status, 200) << t.body;
}

TEST_F(ProjectRoutesTest, OpenReportsTheAssetHealthOfTheGenerationStages) {
  serve();
  // The stage is marked confirmed while one of its three images, added below, is only generated.
  // That contradiction is what the health has to report.
  const std::string pid = project({{"stage_status", {{"character_gen", "confirmed"}}}});
  add_asset(pid, KIND_CHARACTER_IMAGE, "李雷", STATE_CONFIRMED);
  add_asset(pid, KIND_CHARACTER_IMAGE, "韩梅梅", STATE_CONFIRMED);
  add_asset(pid, KIND_CHARACTER_IMAGE, "老王", STATE_GENERATED);
  add_asset(pid, KIND_STORYBOARD_VIDEO, "S01", STATE_CONFIRMED);

  auto r = web.get_t("/api/project/" + pid);
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = parse_json(r.body);
  // A successful open carries no "ok" member, unlike the replies to create and delete.
  EXPECT_FALSE(reply.contains("ok"));
  EXPECT_EQ(reply["meta"]["title"], "雨夜");
  // the clip stage, never run, reads as its one clip is: made, waiting for its confirmation
  EXPECT_EQ(reply["stage_status"], (Json{{"character_gen", "confirmed"}, {"video_gen", "awaiting_confirm"}}));
  EXPECT_EQ(reply["stages"], Json(STAGES));
  // Two confirmed and one generated make 2 of 3 with 1 incomplete, and that disagrees with the
  // stage's status "confirmed".
  EXPECT_EQ(reply["asset_health"]["character_gen"],
            (Json{{"confirmed", 2}, {"incomplete", 1}, {"is_consistent", false}, {"total", 3}}));
  EXPECT_EQ(reply["asset_health"]["video_gen"],
            (Json{{"confirmed", 1}, {"incomplete", 0}, {"is_consistent", true}, {"total", 1}}));
  // A stage without assets gets no entry at all, not one filled with zeros.
  EXPECT_FALSE(reply["asset_health"].contains("scene_gen"));

  // The assets stay the same and just the stage's status changes: 2 of 3 is no contradiction for a
  // stage that still waits for its confirmation.
  store.set_stage_status(pid, "character_gen", "awaiting_confirm");
  reply = parse_json(web.get_t("/api/project/" + pid).body);
  EXPECT_EQ(reply["asset_health"]["character_gen"]["is_consistent"], true);

  // An asset record without a state fails the whole route.
  library.index().update(pid, [](Json& index) {
    index["pipeline_assets"][0].erase("state");
    return true;
  });
  r = web.get_t("/api/project/" + pid);
  EXPECT_EQ(r.status, 404);
  // The error text is the missing key in quotes, and nothing of the other stages' health comes
  // with it.
  EXPECT_EQ(parse_json(r.body), (Json{{"error", "'state'"}, {"ok", false}}));
}

TEST_F(ProjectRoutesTest, NumberRulesAreServedBehindTheToken) {
  serve();
  // The request without the token has to fail first; the same path with it then gives the rules.
  EXPECT_EQ(web.get("/api/number_rules").status, 403);
  auto r = web.get_t("/api/number_rules");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text and not as parsed JSON, so the serialised form has to match as well as the
  // rules.
  EXPECT_EQ(r.body, dump_reply(Json{{"rules", stages::number_rules_json()}}));
}

TEST_F(ProjectRoutesTest, StageTableGivesTheChainKindsAndFilesBehindTheToken) {
  serve();
  EXPECT_EQ(web.get("/api/stages").status, 403);
  auto r = web.get_t("/api/stages");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rows = parse_json(r.body)["stages"];
  ASSERT_TRUE(rows.is_array());

  std::map<std::string, Json> by_name;
  std::vector<std::pair<int, std::string>> chain;
  for (const Json& row : rows) {
    const std::string name = row["name"];
    // emplace reports false when the name is there already, so a stage listed twice is caught here
    // and does not silently hide a row.
    EXPECT_TRUE(by_name.emplace(name, row).second) << "twice: " << name;
    // A negative order marks a row outside the chain, such as h3_enhancer with -1. It stays in
    // by_name for the checks below but takes no place in the order.
    if (row["order"].get<int>() >= 0) chain.emplace_back(row["order"].get<int>(), name);
    // What the pages read of a stage is what the program uses.
    EXPECT_EQ(row["file"], stage_file_name(name)) << name;
    EXPECT_EQ(row["generation"], GEN_STAGE_KIND.contains(name)) << name;
    EXPECT_EQ(row["text"], is_text_stage(name)) << name;
    EXPECT_TRUE(is_known_stage(name)) << name;
  }
  // Pairs sort by their first part, so the order number decides and the name matters only in a
  // tie. The rows may therefore arrive in any order.
  std::sort(chain.begin(), chain.end());
  std::vector<std::string> order;
  for (const auto& [at, name] : chain) order.push_back(name);
  // STAGE_ORDER does not hold "setup", so it is put in front to give the chain that the route
  // serves.
  std::vector<std::string> expected{"setup"};
  expected.insert(expected.end(), STAGE_ORDER.begin(), STAGE_ORDER.end());
  EXPECT_EQ(order, expected);

  // The kinds of each stage, its own first; the retired stage has its board but no run.
  EXPECT_EQ(by_name["character_gen"]["kinds"], Json::array({"character_image"}));
  EXPECT_EQ(by_name["video_gen"]["kinds"], Json::array({"storyboard_video", "storyboard_segment"}));
  // Only the first kind is fixed here; further kinds of this stage may change without failing the
  // test.
  EXPECT_EQ(by_name["storyboard_gen"]["kinds"][0], "storyboard_keyframe");
  EXPECT_EQ(by_name["storyboard_gen"]["retired"], true);
  EXPECT_EQ(by_name["storyboard_gen"]["generation"], false);
  EXPECT_EQ(by_name["outline"]["kinds"], Json::array());
  EXPECT_EQ(by_name["character_gen"]["task_type"], "character_three_view");
  // Reading an absent member of a non-const Json gives null as well, so this holds for a null
  // task_type and for a missing one.
  EXPECT_TRUE(by_name["setup"]["task_type"].is_null());
  EXPECT_EQ(by_name["final_delivery"]["file"], "final_delivery.md");
  EXPECT_EQ(by_name["h3_enhancer"]["order"], -1);
  EXPECT_EQ(by_name["h3_enhancer"]["file"], "h3_enhancer.json");
}

// Opening an id that has no project is no error: it gives a default record with empty status and
// health. Reading may not create anything, hence the check for the folder at the end.
TEST_F(ProjectRoutesTest, OpenOfAnUnknownIdGivesTheDefaultRecord) {
  serve();
  auto r = web.get_t("/api/project/20240101_00000000");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = parse_json(r.body);
  EXPECT_EQ(reply["meta"]["pid"], "20240101_00000000");
  EXPECT_EQ(reply["stage_status"], Json::object());
  EXPECT_EQ(reply["stages"], Json(STAGES));
  EXPECT_EQ(reply["asset_health"], Json::object());
  EXPECT_FALSE(sfs::exists(store.dir() / "20240101_00000000"));
}

}  // namespace
// Deleting a project ends its work before its folder goes; another project's tasks stay.
TEST_F(ProjectRoutesTest, DeletingAProjectEndsItsWorkFirst) {
  serve();
  const std::string pid = project();
  // A second project with a queued task of its own shows that the cancelling goes by project and
  // does not empty the whole queue.
  const std::string other = project();
  // The task belongs to a project through the "_pid" of its parameters.
  const TaskPtr mine = orchestrator.create_task("scene_image", Json{{"_pid", pid}, {"_asset_id", "a1"}});
  orchestrator.enqueue_task(mine);
  const TaskPtr theirs = orchestrator.create_task("scene_image", Json{{"_pid", other}, {"_asset_id", "b1"}});
  orchestrator.enqueue_task(theirs);
  const auto r = http_delete("/api/project/" + pid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(sfs::exists(store.project_dir(pid)));
  const auto calls = recorded();
  // The recorded line ends in "(folder present)", and that proves the order: the project's work
  // was ended while its folder still existed. The other way round, a running task could write into
  // a folder that is already gone.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "end_project_work " + pid + " 项目已删除，任务已取消 (folder present)"),
            calls.end());
  EXPECT_EQ(mine->status(), "cancelled");
  EXPECT_EQ(theirs->status(), "queued");
}

}  // namespace orvane::production::routes_test
