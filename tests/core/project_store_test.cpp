/*
 * Checks ProjectStore against real files in a temporary folder: each test drives the store through
 * its calls, then reads or damages the files behind its back and compares bytes, folder contents,
 * log lines and the recovery note. A project is a folder holding meta.json, with a meta.json.bak
 * of the earlier record, one file per stage and copies set aside as corrupt. The fixture builds a
 * new store for each test and keeps it one level below the temporary root, so that a path or link
 * leaving the projects folder can be noticed. Several tests depend on write order: creation leaves
 * no backup, and the next change turns the created record into one. Others race threads, kill a
 * child process or take away file descriptors to show what survives on disk.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "core/project_store.h"
#include "log_capture.h"
#include "no_free_descriptors.h"
#include "test_util.h"

using namespace orvane;

namespace {

using testing_support::LogCapture;
using testing_support::NoFreeDescriptors;
using testing_support::slurp;
using testing_support::spit;

// Collects the entries whose name starts with the prefix, sorted because directory order is
// unspecified. A folder that can't be opened gives an empty list through the error code. The match
// is by plain prefix: "meta.json" also takes in the backup and the copies set aside, while
// "meta.json.corrupt" leaves out "meta.json.bak.corrupt...".
std::vector<std::string> names_with_prefix(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string n = e.path().filename().string();
    // rfind with start 0 can match at position 0 alone, so this is a starts-with test that doesn't
    // search the rest of the name.
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}


// Lives at namespace scope because the lookups below hand out pointers into it, which must stay
// valid after the lookup returns. It has entries for two stages on purpose: a stage outside them,
// such as h3_enhancer, shows what happens without a default.
const Json kDefaults = {
    {"outline", {{"requirements", "默认大纲要求"}, {"example", "示例"}}},
    {"script", {{"requirements", "默认剧本要求"}, {"example", ""}}},
};

// Gives each test its own root folder and store. The projects live in root_/projects rather than
// in root_ itself, which leaves room beside them for the "outside" folders and files that must
// stay untouched.
class ProjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path;
    dir_ = root_ / "projects";
    // The lookup answers nullptr for a stage without defaults; otherwise it returns the address of
    // the entry inside kDefaults, not of a copy.
    store_ = std::make_unique<ProjectStore>(dir_, [](const std::string& stage) -> const Json* {
      auto it = kDefaults.find(stage);
      return it == kDefaults.end() ? nullptr : &*it;
    });
  }
  // Ends the store while its folder is still there: tmp_ is a member and is destroyed later, with
  // the fixture.
  void TearDown() override { store_.reset(); }
  ProjectStore& s() { return *store_; }
  // Built by hand and not asked from the store, so the tests look at the disk independently; a
  // later test compares the store's own meta_path with this one.
  fs::path meta_path(const std::string& pid) { return dir_ / pid / "meta.json"; }
  fs::path bak_path(const std::string& pid) { return dir_ / pid / "meta.json.bak"; }
  // Creates the project most tests start from. Its values are relied on further down: the title
  // "标题" and the genre "悬疑" are what a restored backup must show after a later change has been
  // lost.
  std::string make() { return s().create_project("一个故事", 60, 2, "悬疑", "", "标题"); }

  // Declared before the paths and the store, hence destroyed after them.
  testing_support::TempFolder tmp_{"store_test"};
  fs::path root_, dir_;
  std::unique_ptr<ProjectStore> store_;
};

}  // namespace

TEST(ProjectStoreTables, StageChainAndFiles) {
  ASSERT_EQ(STAGE_ORDER.size(), 8u);
  EXPECT_EQ(std::count(STAGE_ORDER.begin(), STAGE_ORDER.end(), "setup"), 0);
  // Gives a stage's index in the chain, or 8, the size, when it is absent. An absent stage can't
  // slip through the neighbour checks below: they would then need an index of 9 for the follower,
  // or would compare 8 with 9.
  auto pos = [](const char* s) {
    return std::find(STAGE_ORDER.begin(), STAGE_ORDER.end(), s) - STAGE_ORDER.begin();
  };
  EXPECT_EQ(pos("storyboard_gen"), pos("scene_gen") + 1);
  EXPECT_EQ(pos("video_gen"), pos("storyboard_gen") + 1);
  EXPECT_EQ(STAGE_FILES.size(), 13u);
  EXPECT_EQ(stage_file_name("final_delivery"), "final_delivery.md");
  EXPECT_EQ(stage_file_name("document"), "document.md");
  EXPECT_EQ(stage_file_name("setup"), "setup.json");
  EXPECT_EQ(stage_file_name("h3_enhancer"), "h3_enhancer.json");
  // storyboard_gen is in the chain but has no kind of its own; the status tests show it being
  // confirmed together with scene_gen.
  EXPECT_FALSE(GEN_STAGE_KIND.contains("storyboard_gen"));
  EXPECT_EQ(GEN_STAGE_KIND["video_gen"], "storyboard_video");
  EXPECT_EQ(GEN_STAGE_EXTRA_KINDS, Json({{"video_gen", {"storyboard_segment"}}}));
}

// ---- projects ----

TEST_F(ProjectStoreTest, CreateListRenameDelete) {
  std::string pid = make();
  // The id is 17 characters long: 8 for the local date, the underscore at index 8, and 8 more.
  ASSERT_EQ(pid.size(), 17u);
  EXPECT_EQ(pid[8], '_');
  EXPECT_EQ(pid.substr(0, 8), local_time("%Y%m%d"));

  Json m = s().get_meta(pid);
  // Gathers the keys in iteration order, so the comparison checks their order as well as their
  // presence. A key added to new records has to be entered here at its place.
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "title", "created_at", "idea", "genre",
                                            "style", "art_style", "video_orientation",
                                            "target_total_sec", "episode_count", "fps",
                                            "current_stage", "stage_status",
                                            "production_mode"}));
  EXPECT_EQ(m["art_style"], "realistic");
  EXPECT_EQ(m["fps"], 24);
  EXPECT_EQ(m["current_stage"], "setup");
  // Nine entries: the eight stages of STAGE_ORDER plus setup, which is not in that table and comes
  // first here.
  ASSERT_EQ(m["stage_status"].size(), 9u);
  EXPECT_EQ(m["stage_status"].begin().key(), "setup");
  for (const auto& [k, v] : m["stage_status"].items()) EXPECT_EQ(v, "pending") << k;
  // Stored form: indent 2, Chinese as is, no final newline.
  std::string text = slurp(meta_path(pid));
  EXPECT_NE(text.find("\n  \"idea\": \"一个故事\","), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  Json list = s().list_projects();
  ASSERT_EQ(list.size(), 1u);
  // Compares the whole entry, so a healthy project must carry exactly these four keys and no
  // recovery_note.
  EXPECT_EQ(list[0], Json({{"project_id", pid},
                           {"title", "标题"},
                           {"current_stage", "setup"},
                           {"created_at", m["created_at"]}}));

  // An empty title is a valid title and is stored as given; the id does not step in for it.
  s().rename_project(pid, "");
  EXPECT_EQ(s().get_meta(pid)["title"], "");
  s().rename_project(pid, "新名字");
  EXPECT_EQ(s().list_projects()[0]["title"], "新名字");

  // The folder of the same name under assets lies outside the store's own folder, and deleting the
  // project must leave it alone.
  fs::create_directories(root_ / "assets" / pid);
  s().delete_project(pid);
  EXPECT_FALSE(fs::exists(dir_ / pid));
  EXPECT_TRUE(s().list_projects().empty());
  EXPECT_TRUE(fs::exists(root_ / "assets" / pid));
  s().delete_project(pid);  // no folder: nothing to do
}

// A writer still at work in the folder (a download ending) while the project is deleted: the
// deletion ends with the folder gone, not with "directory not empty".
TEST_F(ProjectStoreTest, DeleteWhileAWriterPutsFilesInTheFolder) {
  // The outcome depends on timing, so the race is run twenty times. The 200 old files make the
  // removal take longer, giving the writer more chance to add a file between the emptying of the
  // folder and its removal.
  for (int round = 0; round < 20; ++round) {
    const std::string pid = make();
    for (int i = 0; i < 200; ++i) std::ofstream(dir_ / pid / ("old_" + std::to_string(i))) << "x";
    std::atomic<bool> stop{false};
    // The writer ends by itself once the project is gone, or at the latest when stop is set. An
    // ofstream doesn't create missing folders, so a late write can't bring the project back.
    std::thread writer([&] {
      // as the program's writers do: a file only into a project that is there
      for (int i = 0; !stop && s().is_project(pid); ++i) std::ofstream(dir_ / pid / ("new_" + std::to_string(i))) << "x";
    });
    // A throw is caught and recorded here, so the lines after it still run. If it left the test
    // body, the thread would be destroyed unjoined and the whole test program would end.
    EXPECT_NO_THROW(s().delete_project(pid)) << round;
    stop = true;
    writer.join();
    // Checked after the join, when no write can still be under way.
    EXPECT_FALSE(s().is_project(pid)) << round;
    EXPECT_FALSE(fs::exists(dir_ / pid)) << round;
  }
}

TEST_F(ProjectStoreTest, CreateConvertsLengthsAndTitles) {
  // Numbers are cut towards zero, so 90.7 becomes 90 and -3.9 becomes -3; a string must be a whole
  // number, and true counts as 1. A null title is stored as the empty string.
  struct Case { Json target; Json title; int64_t want_sec; Json want_title; } cases[] = {
      {90.7, nullptr, 90, ""}, {"45", "", 45, ""}, {-3.9, "剧", -3, "剧"}, {true, "t", 1, "t"},
  };
  for (const auto& c : cases) {
    // The episode count is passed as the string "3" and must come back as the number 3.
    std::string pid = s().create_project("i", c.target, "3", "", "", c.title);
    Json m = s().get_meta(pid);
    EXPECT_EQ(m["target_total_sec"], c.want_sec) << c.target.dump();
    EXPECT_EQ(m["episode_count"], 3);
    EXPECT_EQ(m["title"], c.want_title);
  }
  size_t before = s().list_projects().size();
  // A fraction is accepted as a number but not as text: 90.7 passes above while "90.5" is refused.
  // An array is the wrong type altogether and gives TypeError instead of ValueError.
  EXPECT_THROW(s().create_project("i", "abc", 1), ValueError);
  EXPECT_THROW(s().create_project("i", "90.5", 1), ValueError);
  EXPECT_THROW(s().create_project("i", Json::array(), 1), TypeError);
  // The refusals must come before anything lands on disk, or a half-made project would show up in
  // the list.
  EXPECT_EQ(s().list_projects().size(), before);
}

TEST_F(ProjectStoreTest, PortraitSizesAreFreshPerProject) {
  std::string a = s().create_project("i", 60, 1, "", "", "", "anime", "portrait");
  std::string b = s().create_project("i", 60, 1, "", "", "", "anime", "portrait");
  // The orientation is matched exactly: with a capital P the project gets no portrait sizes, as
  // the missing workflow_params shows.
  std::string c = s().create_project("i", 60, 1, "", "", "", "anime", "Portrait");
  Json wp = s().get_meta(a)["workflow_params"];
  EXPECT_EQ(wp, Json::parse(R"({"scene_gen":{"params":{"width":720,"height":1280}},
      "character_gen":{"params":{"width":1280,"height":720}},
      "video_gen":{"params":{"width":480,"height":848}}})"));
  EXPECT_EQ(wp.begin().key(), "scene_gen");
  EXPECT_FALSE(s().get_meta(c).contains("workflow_params"));
  // Changes the scene size of the first project alone. The second must still read 720; a preset
  // shared between the records would turn both into 1024.
  s().update_resolution_settings(a, nullptr, "1024x1024");
  EXPECT_EQ(s().get_meta(b)["workflow_params"]["scene_gen"]["params"]["width"], 720);
  EXPECT_EQ(s().get_meta(a)["workflow_params"]["scene_gen"]["params"]["width"], 1024);
}

TEST_F(ProjectStoreTest, ListingSkipsNonProjectsAndSortsNewestFirst) {
  // Writes a record directly, without the store, so that records it would not produce itself can
  // be listed too.
  auto put = [&](const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / name);
    spit(dir_ / name / "meta.json", text);
  };
  // The names are chosen so that sorting by name would fail: in descending text order they run p9,
  // p11, p10, whereas the creation times give p11, p10, p9.
  put("p9", R"({"project_id":"p9","created_at":"2025-03-15 09:00:00"})");
  put("p11", R"({"project_id":"p11","created_at":"2025-03-15 11:00:00"})");
  put("none", R"({"project_id":"none"})");
  put("p10", R"({"project_id":"p10","created_at":"2025-03-15 10:00:00"})");
  // Records that cannot be read are rebuilt and listed under their folder's name, marked;
  // one without project_id (as older fallback records were written) is listed under it too.
  put("broken", "{\"project_id\": ");
  put("noid", R"({"title":"x"})");
  put("list", "[1,2]");
  put("bom", "\xEF\xBB\xBF{\"project_id\":\"bom\"}");
  fs::create_directories(dir_ / "global");
  fs::create_directories(dir_ / "_canvas_global");
  fs::create_directories(dir_ / "stages_only");
  spit(dir_ / "stages_only" / "setup.json", R"({"title": "不是项目"})");

  Json list = s().list_projects();
  std::vector<std::string> ids;
  std::map<std::string, Json> by_id;
  for (const auto& e : list) {
    ids.push_back(e["project_id"]);
    by_id[e["project_id"]] = e;
  }
  // Three dated records, "none" and "noid" without a date, and the three damaged ones make eight;
  // the last three folders hold no record and don't count.
  ASSERT_EQ(ids.size(), 8u);
  // Only the dated records have a defined order. The other five come after them and are compared
  // as a set.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), (std::vector<std::string>{"p11", "p10", "p9"}));
  EXPECT_EQ(std::set<std::string>(ids.begin() + 3, ids.end()),
            (std::set<std::string>{"none", "broken", "noid", "list", "bom"}));
  // Shows what the list fills in for a record holding nothing but its id: the id as title, outline
  // as current stage and an empty creation time.
  EXPECT_EQ(by_id["none"], Json({{"project_id", "none"},
                                 {"title", "none"},
                                 {"current_stage", "outline"},
                                 {"created_at", ""}}));
  EXPECT_EQ(by_id["noid"]["title"], "x");
  for (const char* damaged : {"broken", "list", "bom"}) {
    EXPECT_EQ(by_id[damaged]["title"], damaged);
    EXPECT_NE(jstr(by_id[damaged], "recovery_note").find("重建"), std::string::npos) << damaged;
  }
  for (const char* whole : {"p9", "none", "noid"}) EXPECT_FALSE(by_id[whole].contains("recovery_note")) << whole;
  // Listing must not create a record in a folder that has none. symlink_status looks at the entry
  // itself, so even a dangling link would be noticed.
  for (const char* other : {"global", "_canvas_global", "stages_only"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / other / "meta.json"))) << other;

  // A missing projects folder counts as an empty list, not as an error.
  fs::remove_all(dir_);
  EXPECT_TRUE(s().list_projects().empty());
}

// Only a folder of its own holding its record is a project: a link among the projects (with a
// record out there), a stray folder and the global canvases are none; a record that names
// another id is listed under its folder's name. Nothing that is no project is written by a
// change. A record that is a link is a damaged record of a project, never read through.
TEST_F(ProjectStoreTest, OnlyFoldersOfTheirOwnWithARecordAreProjects) {
  const std::string pid = make();
  fs::create_directories(root_ / "outside");
  // The id and title out here differ from those of the links pointing at it, so content read
  // through a link would be recognisable.
  spit(root_ / "outside" / "meta.json", R"({"project_id": "linked", "title": "外面"})");
  fs::create_directory_symlink(root_ / "outside", dir_ / "linked");
  fs::create_directories(dir_ / "meta_link");
  fs::create_symlink(root_ / "outside" / "meta.json", dir_ / "meta_link" / "meta.json");
  fs::create_directories(dir_ / "stray");
  fs::create_directories(dir_ / "_canvas_global");
  spit(dir_ / "_canvas_global" / "meta.json", R"({"project_id": "_canvas_global"})");
  fs::create_directories(dir_ / "renamed");
  spit(dir_ / "renamed" / "meta.json", R"({"project_id": "20240101_other", "title": "改过名"})");

  EXPECT_TRUE(s().is_project(pid));
  EXPECT_TRUE(s().is_project("renamed"));
  EXPECT_TRUE(s().is_project("meta_link"));
  // is_project answers false even for "" and "..", names for which calls such as get_meta throw
  // ValueError; callers can ask it about an unchecked name.
  for (const char* none : {"linked", "stray", "_canvas_global", "ghost", "..", ""})
    EXPECT_FALSE(s().is_project(none)) << none;
  std::set<std::string> ids;
  for (const Json& p : s().list_projects()) ids.insert(p["project_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{pid, "renamed", "meta_link"}));

  const std::string outside_before = slurp(root_ / "outside" / "meta.json");
  for (const char* none : {"linked", "stray", "_canvas_global"}) {
    // The updater would succeed if it were run, so the exception has to come from the store's own
    // check of the folder.
    EXPECT_THROW(s().update_meta(none, [](Json& m) { m["production_mode"] = "step"; }), FileNotFoundError) << none;
    EXPECT_THROW(s().rename_project(none, "新"), FileNotFoundError) << none;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "stray"));
  EXPECT_EQ(slurp(root_ / "outside" / "meta.json"), outside_before);
  EXPECT_EQ(slurp(dir_ / "_canvas_global" / "meta.json"), R"({"project_id": "_canvas_global"})");
  // Deleting something that is no project does nothing and does not throw; the canvas record stays
  // where it is.
  s().delete_project("_canvas_global");
  EXPECT_TRUE(fs::exists(dir_ / "_canvas_global" / "meta.json"));
  EXPECT_EQ(s().update_meta("renamed", [](Json& m) { m["title"] = "又改"; })["title"], "又改");
  // The change must replace the link by a regular file in the folder. Writing through the link
  // would alter the outside record, which is compared byte by byte below.
  s().update_meta("meta_link", [](Json& m) { m["title"] = "本地"; });
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(meta_path("meta_link"))));
  EXPECT_EQ(slurp(root_ / "outside" / "meta.json"), outside_before);
}

// A damaged meta.json, with and without a whole backup: the project stays in the list, marked
// with a note that names the damaged copy, opens as itself, and a link is never followed out
// of the folder.
TEST_F(ProjectStoreTest, DamagedRecordsAreListedOpenedAndMarked) {
  // Bait for the last damage case: a valid record with another title. Had the store followed the
  // link, the list would show "外面的标题" instead of "雨夜".
  const fs::path outside = root_ / "outside.json";
  spit(outside, R"({"project_id": "外面", "title": "外面的标题", "current_stage": "video_gen"})");
  const std::string outside_before = slurp(outside);
  // One way to spoil a record: a name for the failure message and an action that is given the path
  // of meta.json.
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Damage> damages = {
      {"truncated", [](const fs::path& p) { spit(p, slurp(p).substr(0, 40)); }},
      {"zeros", [](const fs::path& p) { spit(p, std::string(600, '\0')); }},
      {"bad utf-8", [](const fs::path& p) { spit(p, "{\"project_id\": \"\xC3\x28\"}"); }},
      {"empty", [](const fs::path& p) { spit(p, ""); }},
      {"dangling link", [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(root_ / "gone.json", p);
       }},
      {"a folder", [](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p / "inner");
       }},
      {"link leaving the folder", [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(outside, p);
       }},
  };
  for (const bool with_backup : {true, false}) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.name) + (with_backup ? ", with backup" : ", without backup"));
      // Starts from an empty projects folder for every case, so the list must hold exactly one
      // entry.
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      const std::string pid = s().create_project("雨夜的故事", 60, 1, "", "", "雨夜");
      if (with_backup) {
        // The first change after creation is what produces the backup. It holds the old idea,
        // which is why the restored record below reads "雨夜的故事" and the changed idea is gone.
        s().update_meta(pid, [](Json& m) { m["idea"] = "改过的故事"; });  // the backup: as created
      } else {
        // With no backup to go back to, the title "雨夜" has to come from somewhere else: the
        // rebuilt record takes it from this setup file.
        s().save_stage(pid, "setup", Json{{"title", "雨夜"}, {"genre", "悬疑"}});
      }
      d.make(meta_path(pid));

      LogCapture log;
      // Listing alone triggers the repair; get_meta has not been called at this point.
      const Json list = s().list_projects();
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0]["project_id"], pid);
      EXPECT_EQ(list[0]["title"], "雨夜");
      const auto aside = names_with_prefix(dir_ / pid, "meta.json.corrupt_");
      ASSERT_EQ(aside.size(), 1u);
      const std::string note = jstr(list[0], "recovery_note");
      // The note must contain the exact name of the copy set aside, so the user can find the
      // damaged file.
      EXPECT_NE(note.find(aside[0]), std::string::npos) << note;
      EXPECT_NE(note.find(with_backup ? "已从备份恢复" : "重建"), std::string::npos) << note;
      EXPECT_TRUE(log.has(with_backup ? "meta.json损坏，从.bak恢复: " + pid
                                      : "meta.json损坏且无法恢复，使用默认meta: " + pid));

      // Opened: a whole record of its own, a regular file in the folder.
      const Json m = s().get_meta(pid);
      EXPECT_EQ(m["project_id"], pid);
      EXPECT_EQ(m["title"], "雨夜");
      if (with_backup) {
        EXPECT_EQ(m["idea"], "雨夜的故事");
      }
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(meta_path(pid))));
      // What get_meta returns and what is on disk must agree; a repair held in memory alone would
      // fail here.
      EXPECT_EQ(parse_json(slurp(meta_path(pid))), m);
      EXPECT_EQ(s().list_projects()[0]["project_id"], pid);
      // Still one copy after further reads: the repair happens once, and the mended record is not
      // taken for damaged again.
      EXPECT_EQ(names_with_prefix(dir_ / pid, "meta.json.corrupt_").size(), 1u);
    }
  }
  EXPECT_EQ(slurp(outside), outside_before);

  // Without a stage file: the title a damaged copy still names, else the id.
  struct Names {
    // The contents put in meta.json and its backup, with an empty backup meaning that none is
    // written. title_is_id tells whether the id is expected as title, because no remaining text
    // names one.
    const char* name;
    std::string meta, backup;
    bool title_is_id;
  };
  const Names names[] = {
      {"nothing names it", std::string(64, '\0'), "", true},
      {"the torn record", "{\n  \"project_id\": \"x\",\n  \"title\": \"雨夜\",\n  \"idea", "", false},
      {"the torn backup", "", "{\"title\": \"雨夜\", \"idea\": ", false},
  };
  for (const Names& n : names) {
    SCOPED_TRACE(n.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string pid = s().create_project("故事", 60, 1, "", "", "雨夜");
    spit(meta_path(pid), n.meta);
    if (!n.backup.empty()) spit(bak_path(pid), n.backup);
    // In the second and third case the JSON is cut off after the title, so it can't be parsed as a
    // whole, yet "雨夜" is still recovered from it.
    EXPECT_EQ(s().list_projects()[0]["title"], n.title_is_id ? pid : "雨夜");
  }
}

TEST_F(ProjectStoreTest, IdsThatAreNotPlainNamesAreRefused) {
  fs::create_directories(root_ / "outside");
  // Seen from the projects folder, "../outside" leads to this real record. An id joined to the
  // path unchecked would therefore have something to read, change or delete.
  spit(root_ / "outside" / "meta.json", R"({"project_id":"outside"})");
  std::string before = slurp(root_ / "outside" / "meta.json");
  // Two ids need care in writing: "a\x01" and "b" are separate literals because the hex escape
  // would otherwise swallow the b, and the last one passes its length 3 so that the zero byte and
  // what follows it stay in the string.
  for (std::string id : {std::string(""), std::string("."), std::string(".."),
                         std::string("../outside"), std::string("a/b"), std::string("a\\b"),
                         std::string("c:d"), std::string("a\nb"), std::string("a\x01" "b"),
                         std::string("a\x7f"), std::string("a\0b", 3)}) {
    // Each entry point must check the id itself. A new call that takes a project id belongs in
    // this list.
    EXPECT_THROW(s().project_dir(id), ValueError) << id;
    EXPECT_THROW(s().get_meta(id), ValueError) << id;
    EXPECT_THROW(s().save_meta(id, Json::object()), ValueError) << id;
    EXPECT_THROW(s().update_meta(id, [](Json&) {}), ValueError) << id;
    EXPECT_THROW(s().rename_project(id, "t"), ValueError) << id;
    EXPECT_THROW(s().delete_project(id), ValueError) << id;
    EXPECT_THROW(s().load_stage(id, "outline"), ValueError) << id;
  }
  EXPECT_EQ(slurp(root_ / "outside" / "meta.json"), before);
  EXPECT_TRUE(fs::exists(root_ / "outside"));
  // Counts the entries of the projects folder: not one of the refused calls may have left a folder
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

// ---- meta record: backup, recovery, failures ----

TEST_F(ProjectStoreTest, BackupHoldsThePreviousRecord) {
  std::string pid = make();
  std::string created = slurp(meta_path(pid));
  // Creation is the first write, so there is no earlier record to back up yet.
  EXPECT_FALSE(fs::exists(bak_path(pid)));
  Json m = s().get_meta(pid);
  m["idea"] = "改过";
  s().save_meta(pid, m);
  // Compares bytes, not parsed values: the backup is the previous file exactly as it was.
  EXPECT_EQ(slurp(bak_path(pid)), created);
  EXPECT_EQ(s().get_meta(pid)["idea"], "改过");
}

// A record kept from an earlier read is served only while its file is the one read then.
TEST_F(ProjectStoreTest, AChangeByAnotherHandIsSeenAfterAKeptRead) {
  // The change gets the record's path and a path outside the project folder; title is what the
  // next get_meta must show, either the edited text or the one from the backup.
  struct Case {
    const char* name;
    std::function<void(const fs::path& meta, const fs::path& outside)> change;
    const char* title;  // what the next read shows
  };
  const std::vector<Case> cases = {
      {"edited in place, same length",
       [](const fs::path& meta, const fs::path&) {
         // Swaps one character for another of equal UTF-8 length, so the file size stays the same
         // and a check of the size alone would miss the edit.
         std::string text = slurp(meta);
         const size_t at = text.find("第二版");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, std::string("第二版").size(), "第三版");
         spit(meta, text);
       },
       "第三版"},
      {"removed", [](const fs::path& meta, const fs::path&) { fs::remove(meta); }, "标题"},
      {"made a link out of the folder",
       [](const fs::path& meta, const fs::path& outside) {
         // The copy outside is a whole record with the title "第二版". Getting that title back would
         // mean the link was followed or a kept record served; the backup's "标题" shows that
         // neither happened.
         fs::copy_file(meta, outside);
         fs::remove(meta);
         fs::create_symlink(outside, meta);
       },
       "标题"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = make();
    s().rename_project(pid, "第二版");  // the backup keeps "标题"
    // past the moments after a write in which a read is not kept
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(s().get_meta(pid)["title"], "第二版");
    // The second read can be answered from the record kept by the first, which is the state the
    // change below has to break through.
    ASSERT_EQ(s().get_meta(pid)["title"], "第二版");
    c.change(meta_path(pid), root_ / (pid + "_outside.json"));
    EXPECT_EQ(s().get_meta(pid)["title"], c.title);
  }
}

TEST_F(ProjectStoreTest, TornMetaIsRecoveredFromBackup) {
  std::string pid = make();
  Json m = s().get_meta(pid);
  m["genre"] = "科幻";
  s().save_meta(pid, m);  // backup: the created record
  std::string backup = slurp(bak_path(pid));
  std::string full = slurp(meta_path(pid));
  // Half of the text is cut away, as if a write had stopped midway; what remains can't be parsed.
  std::string torn = full.substr(0, full.size() / 2);
  spit(meta_path(pid), torn);

  LogCapture log;
  Json got = s().get_meta(pid);
  // The record goes back by one save: the genre is "悬疑" again and the later "科幻" is lost. That is
  // the price of keeping a single backup.
  EXPECT_EQ(got, parse_json(backup));
  EXPECT_EQ(got["genre"], "悬疑");
  EXPECT_NE(log.text().find("[project_store] WARNING: meta.json损坏，从.bak恢复: " + pid +
                            ", 原因: "),
            std::string::npos);
  // The repair must leave the backup as it was. If the damaged file were rotated into .bak like an
  // ordinary previous record, the good copy would be lost.
  EXPECT_EQ(slurp(bak_path(pid)), backup);
  EXPECT_EQ(parse_json(slurp(meta_path(pid))), parse_json(backup));
  auto aside = names_with_prefix(dir_ / pid, "meta.json.corrupt");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(dir_ / pid / aside[0]), torn);
}

TEST_F(ProjectStoreTest, DamagedMetaWithoutBackupIsKeptAsideAndReplacedByFallback) {
  // The second case is sound JSON behind a byte-order mark, which is still treated as damage. In
  // the third, byte C3 announces a two-byte character but 28 can't continue one.
  struct Case { const char* name; std::string bytes; } cases[] = {
      {"bad json", "{\"project_id\": \"x\", "},
      {"byte-order mark", "\xEF\xBB\xBF{\"project_id\": \"x\"}"},
      {"bad utf-8", "{\"project_id\": \"\xC3\x28\"}"},
  };
  std::string pid = make();
  for (const auto& c : cases) {
    // The cases share one project, and each must begin without a backup. remove gives no error
    // when the file is absent already.
    fs::remove(bak_path(pid));
    spit(meta_path(pid), c.bytes);
    size_t aside_before = names_with_prefix(dir_ / pid, "meta.json.corrupt").size();
    LogCapture log;
    Json got = s().get_meta(pid);
    // The complete fallback record. The title is the id because neither damaged bytes nor a stage
    // file name another one, and there is no stage_status, so readers must cope without it.
    EXPECT_EQ(got, Json({{"project_id", pid},
                         {"pid", pid},
                         {"title", pid},
                         {"created_at", ""},
                         {"updated_at", ""},
                         {"status", Json::object()}}))
        << c.name;
    EXPECT_NE(log.text().find("[project_store] WARNING: meta.json损坏且无法恢复，使用默认meta: " +
                              pid),
              std::string::npos)
        << c.name;
    EXPECT_EQ(parse_json(slurp(meta_path(pid))), got) << c.name;
    // Every damaged file is kept: earlier quarantined copies are not replaced.
    auto aside = names_with_prefix(dir_ / pid, "meta.json.corrupt");
    // The three cases follow each other quickly in one folder, so the count goes 1, 2, 3 only if
    // each copy gets a name of its own.
    EXPECT_EQ(aside.size(), aside_before + 1) << c.name;
    bool found = false;
    for (const auto& n : aside) found = found || slurp(dir_ / pid / n) == c.bytes;
    EXPECT_TRUE(found) << c.name;
  }
  // The fallback record carries the project's id: the project stays in the listing.
  const Json list = s().list_projects();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project_id"], pid);
}

TEST_F(ProjectStoreTest, DamagedBackupIsKeptAsideToo) {
  std::string pid = make();
  spit(bak_path(pid), "{ torn backup");
  spit(meta_path(pid), "{ torn meta");
  Json got = s().get_meta(pid);
  EXPECT_EQ(got["pid"], pid);
  EXPECT_EQ(names_with_prefix(dir_ / pid, "meta.json.bak.corrupt").size(), 1u);
  // An ordinary change after the repair rotates the backup again; neither of the two damaged texts
  // may be lost to that.
  s().update_meta(pid, [](Json& m) { m["x"] = 1; });
  std::vector<std::string> kept;
  // The short prefix covers the live record, the backup and both kinds of copies set aside, so it
  // doesn't matter which file keeps which text.
  for (const auto& n : names_with_prefix(dir_ / pid, "meta.json")) kept.push_back(slurp(dir_ / pid / n));
  EXPECT_NE(std::find(kept.begin(), kept.end(), "{ torn backup"), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), "{ torn meta"), kept.end());
}

TEST_F(ProjectStoreTest, MissingMetaFile) {
  // Folder without meta.json or backup: the fallback record is returned, nothing is written
  // (a read never makes a folder a project).
  fs::create_directories(dir_ / "empty");
  LogCapture log;
  Json got = s().get_meta("empty");
  EXPECT_EQ(got["pid"], "empty");
  EXPECT_NE(log.text().find("使用默认meta: empty"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
  EXPECT_TRUE(s().list_projects().empty());

  // No folder: nothing is written, and a change cannot bring the project back.
  EXPECT_EQ(s().get_meta("ghost")["title"], "ghost");
  EXPECT_FALSE(fs::exists(dir_ / "ghost"));
  bool called = false;
  // The change is refused before the updater runs, as the flag shows; an updater with side effects
  // won't act for a project that is gone.
  EXPECT_THROW(s().update_meta("ghost", [&](Json&) { called = true; }), OSError);
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(dir_ / "ghost"));

  // meta.json removed but a backup left: the backup comes back.
  std::string pid = make();
  s().rename_project(pid, "二");
  fs::remove(meta_path(pid));
  // The rename made "标题" the backup's title, so that one returns and "二" is lost with the removed
  // file.
  EXPECT_EQ(s().get_meta(pid)["title"], "标题");
}

// Too many open files while reading a good meta.json: an error, and no file changes.
TEST_F(ProjectStoreTest, TransientReadErrorNeverReplacesAGoodFile) {
  std::string pid = make();
  s().rename_project(pid, "第二版");
  std::string meta_before = slurp(meta_path(pid));
  std::string bak_before = slurp(bak_path(pid));

  // Results are kept in flags and checked later, because the checks read files themselves and need
  // descriptors.
  bool get_failed = false, update_failed = false, updater_ran = false;
  // Held by pointer so that it can be lifted at a chosen place, before the first check, while the
  // flags remain in scope.
  auto limit = std::make_unique<NoFreeDescriptors>();
  try {
    s().get_meta(pid);
  } catch (const OSError&) {
    // Only OSError sets the flag. Another exception type is swallowed so that the limit is still
    // lifted, and then shows up as a failed check.
    get_failed = true;
  } catch (...) {
  }
  try {
    s().update_meta(pid, [&](Json& m) {
      updater_ran = true;
      m["title"] = "丢失";
    });
  } catch (const OSError&) {
    update_failed = true;
  } catch (...) {
  }
  limit.reset();

  EXPECT_TRUE(get_failed);
  EXPECT_TRUE(update_failed);
  EXPECT_FALSE(updater_ran);
  EXPECT_EQ(slurp(meta_path(pid)), meta_before);
  EXPECT_EQ(slurp(bak_path(pid)), bak_before);
  // Being unable to open a file says nothing about its content: the record must not be set aside
  // as corrupt or replaced by the backup, which would throw away "第二版".
  EXPECT_TRUE(names_with_prefix(dir_ / pid, "meta.json.corrupt").empty());
  EXPECT_EQ(s().get_meta(pid)["title"], "第二版");
}

TEST_F(ProjectStoreTest, UpdateMetaWritesOnlyWhenTheUpdaterSucceeds) {
  std::string pid = make();
  s().rename_project(pid, "x");
  std::string meta_before = slurp(meta_path(pid));
  std::string bak_before = slurp(bak_path(pid));
  EXPECT_THROW(s().update_meta(pid,
                               [](Json& m) {
                                 // The record is changed before the throw, so this shows that the
                                 // updater's edits reach the disk only after it returns normally.
                                 // The backup must not be rotated either.
                                 m["title"] = "half";
                                 throw RuntimeError("boom");
                               }),
               RuntimeError);
  EXPECT_EQ(slurp(meta_path(pid)), meta_before);
  EXPECT_EQ(slurp(bak_path(pid)), bak_before);

  Json out = s().update_meta(pid, [](Json& m) {
    m["alerts"] = Json::array({"a"});
    return 42;  // ignored
  });
  EXPECT_EQ(out["alerts"], Json::array({"a"}));
  // update_meta returns the record as stored, so a caller needn't read it again.
  EXPECT_EQ(out, s().get_meta(pid));
}

TEST_F(ProjectStoreTest, UpdaterMayCallTheStore) {
  std::string pid = make();
  // The updater calls back into the same store for the same project. Whatever lock guards the
  // update must let its own thread in again, or this test would hang.
  s().update_meta(pid, [&](Json& m) {
    m["seen_stage"] = s().stage_status(pid, "outline");
    // The nested read gives the stored title "标题", to which the mark is added.
    m["title"] = s().get_meta(pid)["title"].get<std::string>() + "!";
  });
  Json m = s().get_meta(pid);
  EXPECT_EQ(m["seen_stage"], "pending");
  EXPECT_EQ(m["title"], "标题!");
}

TEST_F(ProjectStoreTest, ConcurrentUpdatesLoseNothing) {
  std::string pid = make();
  // 16 threads with 20 rounds each must bring the counter to 320. If reading, changing and writing
  // were not one unit, two threads could start from the same value and the sum would fall short.
  constexpr int kThreads = 16, kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        s().update_meta(pid, [&](Json& m) {
          m["counter"] = jint(m, "counter") + 1;
          m["t" + std::to_string(t)] = i + 1;
        });
        // Once per thread, at round 10, a status change is mixed in: it edits the same record by
        // another call and must neither lose counts nor be lost.
        if (i == kRounds / 2) s().set_stage_status(pid, "thread_" + std::to_string(t), "confirmed");
      }
    });
  }
  for (auto& th : threads) th.join();
  Json m = s().get_meta(pid);
  EXPECT_EQ(m["counter"], kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(m["t" + std::to_string(t)], kRounds);
    EXPECT_EQ(m["stage_status"]["thread_" + std::to_string(t)], "confirmed");
  }
}

// A writer killed at random moments leaves meta.json whole: the last or the previous record.
TEST_F(ProjectStoreTest, KilledWriterLeavesAWholeRecord) {
  std::string pid = make();
  // Makes the record more than 8000 bytes long, so a write that stopped partway would show. The
  // Chinese ending makes a cut tail or a split character noticeable as well.
  const std::string blob = std::string(8000, 'x') + "中文结尾";
  s().update_meta(pid, [&](Json& m) {
    m["counter"] = 0;
    m["blob"] = blob;
  });
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int64_t reported_total = 0;
  for (int round = 0; round < 50; ++round) {
    // The counter as the previous round left it; it stands in for the last report if the child is
    // killed before it reports anything.
    int64_t base = parse_json(slurp(meta_path(pid)))["counter"].get<int64_t>();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens its own store on the same folder and counts up until it is killed, reporting
    // each value after update_meta has returned. It leaves through _exit so that it never runs on
    // into the parent's test code.
    if (child == 0) {
      close(fds[0]);
      try {
        ProjectStore own(dir_);
        for (;;) {
          Json m = own.update_meta(
              pid, [](Json& r) { r["counter"] = r["counter"].get<int64_t>() + 1; });
          int64_t v = m["counter"].get<int64_t>();
          if (write(fds[1], &v, sizeof v) != sizeof v) _exit(4);
        }
      } catch (...) {
        _exit(3);
      }
    }
    // The parent must give up its own write end. While any write end is open, the read loop below
    // would wait for more data instead of reaching the end.
    close(fds[1]);
    usleep(static_cast<useconds_t>(delay_us(rng)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The child must have died from the signal. An exit with 3 or 4 would mean that the store
    // threw or the pipe failed, and the round would prove nothing.
    EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself in round " << round;
    int64_t last = base, v = 0;
    while (read(fds[0], &v, sizeof v) == sizeof v) {
      last = v;
      ++reported_total;
    }
    close(fds[0]);

    Json disk;
    ASSERT_NO_THROW(disk = parse_json(slurp(meta_path(pid)))) << "round " << round;
    int64_t c = disk["counter"].get<int64_t>();
    // The kill may fall after the record was replaced but before the value was reported, so one
    // step more is allowed. With 45 as the last report, the disk may hold 45 or 46; 44 would be a
    // lost save, 47 an impossible one.
    EXPECT_TRUE(c == last || c == last + 1) << "round " << round << ": " << c << " vs " << last;
    EXPECT_EQ(disk["blob"], blob);
    EXPECT_EQ(disk["project_id"], pid);
  }
  // Guards against an empty success: if each child were killed before its first update, the checks
  // above would pass without testing anything.
  EXPECT_GT(reported_total, 0);
  EXPECT_TRUE(names_with_prefix(dir_ / pid, "meta.json.corrupt").empty());
}

TEST_F(ProjectStoreTest, DeleteReportsAFolderItCouldNotRemove) {
  std::string pid = make();
  // Nested folders mean the removal has to open directories, which needs a descriptor and so fails
  // under the limit.
  fs::create_directories(dir_ / pid / "exports" / "ep1");
  bool failed = false;
  {
    // The limit ends with this block, because the second deletion below needs descriptors again.
    NoFreeDescriptors limit;
    try {
      s().delete_project(pid);
    } catch (const OSError&) {
      failed = true;
    } catch (...) {
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(fs::exists(dir_ / pid));
  // A failed deletion must leave the project in a state where simply trying again finishes the
  // job.
  s().delete_project(pid);
  EXPECT_FALSE(fs::exists(dir_ / pid));
}

TEST_F(ProjectStoreTest, DeletingALinkedProjectLeavesItsTarget) {
  std::string pid = make();
  fs::create_directories(root_ / "elsewhere");
  spit(root_ / "elsewhere" / "keep.txt", "keep");
  fs::remove_all(dir_ / pid);
  // The project's place is taken by a link to a folder elsewhere. Such a link is no project, yet
  // deletion must still clear it away, removing the link and not what it points to.
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / pid);
  s().delete_project(pid);
  // symlink_status looks at the link itself; plain exists would follow it and could not tell a
  // removed link from one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / pid)));
  EXPECT_EQ(slurp(root_ / "elsewhere" / "keep.txt"), "keep");
}

// ---- stage files ----

TEST_F(ProjectStoreTest, StageFiles) {
  std::string pid = make();
  // A stage without a file reads as null, which callers can tell from an empty object that was
  // saved.
  EXPECT_TRUE(s().load_stage(pid, "outline").is_null());
  EXPECT_EQ(s().stage_path(pid, "setup"), dir_ / pid / "setup.json");

  // The keys are deliberately not in alphabetical order, so a store that sorted them on the way to
  // disk or back would be noticed.
  Json outline = {{"标题", "开端"}, {"episodes", {1, 2}}, {"b", {{"z", 1}, {"a", 2}}}};
  s().save_stage(pid, "outline", outline);
  std::string text = slurp(dir_ / pid / "outline.json");
  EXPECT_EQ(text, dump_stored(outline));
  EXPECT_NE(text.find("  \"标题\": \"开端\""), std::string::npos);
  EXPECT_EQ(s().load_stage(pid, "outline"), outline);
  EXPECT_EQ(s().load_stage(pid, "outline").begin().key(), "标题");

  spit(dir_ / pid / "setup.json", R"({"idea": "x"})");
  EXPECT_EQ(s().load_stage(pid, "setup")["idea"], "x");

  for (const char* st : {"document", "final_delivery"}) {
    // These two stages are plain text in .md files: a string goes in and comes back unchanged, and
    // an object is refused with TypeError instead of being dumped as JSON.
    s().save_stage(pid, st, "# 交付\n第二行\n");
    EXPECT_EQ(s().load_stage(pid, st), "# 交付\n第二行\n");
    EXPECT_THROW(s().save_stage(pid, st, Json::object()), TypeError);
  }
  // Both the pair \r\n and a lone \r are read as one \n, so text edited by other programs compares
  // equal whatever its line ends.
  spit(dir_ / pid / "document.md", "a\r\nb\rc\n");
  EXPECT_EQ(s().load_stage(pid, "document"), "a\nb\nc\n");

  // Saving replaces the whole file and leaves no temporary file behind.
  s().save_stage(pid, "outline", Json::object({{"v", 2}}));
  EXPECT_EQ(s().load_stage(pid, "outline"), Json({{"v", 2}}));
  for (const auto& e : fs::directory_iterator(dir_ / pid)) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n.find("tmp") == std::string::npos) << n;
  }


  // A stage folder in place of a file reads as no output.
  fs::create_directories(dir_ / pid / "scenes.json");
  EXPECT_TRUE(s().load_stage(pid, "scenes").is_null());

  // save_stage makes the folder, but no meta record.
  s().save_stage("later", "outline", Json::object());
  // The stage file may exist before its project record does. Without meta.json the folder is still
  // not a project, so it stays out of the list.
  EXPECT_TRUE(fs::exists(dir_ / "later" / "outline.json"));
  EXPECT_FALSE(fs::exists(dir_ / "later" / "meta.json"));
}

// A stage file that cannot be read is kept aside as it was found; a whole backup (the record
// before the last save) takes its place, and the project's note says what was done.
TEST_F(ProjectStoreTest, ADamagedStageFileIsKeptAsideAndRestoredFromItsBackup) {
  // The damaged bytes to put in script.json, and whether an earlier save has left a backup. The
  // 100000 open brackets must be refused as damage; a parser that descends without limit could
  // exhaust the stack.
  struct Case {
    const char* name;
    std::string damaged;
    bool backup;
  } cases[] = {
      {"truncated, with a backup", "{\"episodes\": [{\"ep", true},
      {"a byte-order mark, with a backup", "\xEF\xBB\xBF{}", true},
      {"truncated, without a backup", "{\"episodes\": [{\"ep", false},
      {"zeros, without a backup", std::string(64, '\0'), false},
      {"nested too deep, with a backup", std::string(100000, '['), true},
      {"nested too deep, without a backup", std::string(100000, '{') , false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = make();
    const fs::path file = dir_ / pid / "script.json";
    const Json first = {{"episodes", Json::array({{{"ep", 1}}})}};
    const Json second = {{"episodes", Json::array({{{"ep", 2}}})}};
    s().save_stage(pid, "script", first);
    // The second save makes the first record the backup, so a restored file must show episode 1
    // and not 2.
    if (c.backup) s().save_stage(pid, "script", second);
    spit(file, c.damaged);

    Json got;
    ASSERT_NO_THROW(got = s().load_stage(pid, "script"));
    const auto aside = names_with_prefix(dir_ / pid, "script.json.corrupt_");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(dir_ / pid / *aside.begin()), c.damaged);
    const std::string note = s().recovery_note(pid).value_or("");
    EXPECT_NE(note.find("剧本"), std::string::npos) << note;
    EXPECT_NE(note.find(*aside.begin()), std::string::npos) << note;
    if (c.backup) {
      EXPECT_EQ(got, first);
      EXPECT_EQ(parse_json(slurp(file)), first);
      EXPECT_NE(note.find("已从备份恢复"), std::string::npos) << note;
    } else {
      EXPECT_TRUE(got.is_null());
      // With no backup the live file is moved away and nothing replaces it; the stage then counts
      // as having no output, which is what the quiet second read relies on.
      EXPECT_FALSE(fs::exists(file));
      EXPECT_NE(note.find("需重新生成"), std::string::npos) << note;
    }
    // the next read is quiet: nothing more is moved
    EXPECT_NO_THROW(s().load_stage(pid, "script"));
    EXPECT_EQ(names_with_prefix(dir_ / pid, "script.json.corrupt_").size(), 1u);
  }
}

// A stage_status that is no record is mended from the backup where it holds one; otherwise the
// stages start again from pending. Either way the record as found is kept and the user told.
TEST_F(ProjectStoreTest, AStageStatusOfTheWrongKindIsMendedAndSaid) {
  for (bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "with a backup" : "without a backup");
    const std::string pid = make();
    // The backup left by this change is the record as created, with setup still pending.
    s().set_stage_status(pid, "setup", "confirmed");
    Json meta = parse_json(slurp(meta_path(pid)));
    // One round removes the backup; the other overwrites it with the record that already says
    // confirmed. Then the two rounds end differently: confirmed comes from the backup, pending
    // from the reset.
    if (!backup) fs::remove(bak_path(pid));
    else spit(bak_path(pid), slurp(meta_path(pid)));
    meta["stage_status"] = "x";
    spit(meta_path(pid), meta.dump());

    EXPECT_EQ(s().stage_status(pid, "setup"), backup ? "confirmed" : "pending");
    const Json now = parse_json(slurp(meta_path(pid)));
    ASSERT_TRUE(now["stage_status"].is_object());
    // The mending concerns stage_status; the rest of the record, here the title, must be kept.
    EXPECT_EQ(now["title"], "标题");
    EXPECT_EQ(names_with_prefix(dir_ / pid, "meta.json.corrupt_").size(), 1u);
    const std::string note = s().recovery_note(pid).value_or("");
    EXPECT_NE(note.find(backup ? "已从备份恢复" : "已重置为待生成"), std::string::npos) << note;
  }
}

TEST_F(ProjectStoreTest, TheFilesOfAStageAreNamedThroughTheTable) {
  std::string pid = make();
  const fs::path folder = dir_ / pid;
  // Pairs each stage with the file that holds its output. The last one is in no table and falls
  // back to its own name with .json.
  const struct {
    const char* stage;
    const char* output;
  } cases[] = {
      {"outline", "outline.json"},       {"final_delivery", "final_delivery.md"}, {"document", "document.md"},
      {"scenes", "scenes.json"},         {"setup", "setup.json"},                 {"h3_enhancer", "h3_enhancer.json"},
      {"not_in_table", "not_in_table.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(s().stage_path(pid, c.stage), folder / c.output);
    EXPECT_EQ(stage_file_path(folder, c.stage), folder / c.output);
    // Drafts and reviews are named from the stage itself, with a leading dot and .json, even for
    // the stages whose output is an .md file.
    EXPECT_EQ(s().draft_path(pid, c.stage), folder / ("." + std::string(c.stage) + "_draft.json"));
    EXPECT_EQ(s().review_path(pid, c.stage), folder / ("." + std::string(c.stage) + "_review.json"));
    // The free functions work from a folder and the store's methods from an id; both must give the
    // same path, or one part of the program would miss the other's files.
    EXPECT_EQ(draft_file_path(folder, c.stage), s().draft_path(pid, c.stage));
    EXPECT_EQ(review_file_path(folder, c.stage), s().review_path(pid, c.stage));
  }
  EXPECT_EQ(s().meta_path(pid), meta_path(pid));
  // What save_stage writes is at the store's name, and load_stage reads it there.
  s().save_stage(pid, "final_delivery", "成片");
  EXPECT_EQ(slurp(s().stage_path(pid, "final_delivery")), "成片");
  EXPECT_THROW(s().meta_path("../x"), ValueError);
}

TEST_F(ProjectStoreTest, StageNamesThatAreNotPlainAreRefused) {
  std::string pid = make();
  // Stage names are held to a stricter rule than project ids: a dot inside, a trailing space and
  // non-ASCII letters are refused too.
  for (std::string st : {"", "../meta", "a/b", "a.b", "x\\y", "阶段", "outline ", "a:b"}) {
    EXPECT_THROW(s().stage_path(pid, st), ValueError) << st;
    EXPECT_THROW(s().load_stage(pid, st), ValueError) << st;
    EXPECT_THROW(s().save_stage(pid, st, Json::object()), ValueError) << st;
    EXPECT_THROW(s().draft_path(pid, st), ValueError) << st;
    EXPECT_THROW(s().review_path(pid, st), ValueError) << st;
    // The free functions take a folder without a store, so they have to check the stage name on
    // their own.
    EXPECT_THROW(stage_file_path(dir_ / pid, st), ValueError) << st;
    EXPECT_THROW(draft_file_path(dir_ / pid, st), ValueError) << st;
    EXPECT_THROW(review_file_path(dir_ / pid, st), ValueError) << st;
  }
  EXPECT_TRUE(fs::exists(meta_path(pid)));
  EXPECT_EQ(s().get_meta(pid)["project_id"], pid);
}

// ---- status machine ----

TEST_F(ProjectStoreTest, StatusMachineMoves) {
  // One move of the status machine: set the statuses in before, apply one status to one stage,
  // then compare the current stage and the listed statuses. Stages not listed in want_status are
  // not checked.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // (stage, status) set first
    std::string stage, status;
    std::string want_current;  // empty: unchanged from before
    std::map<std::string, std::string> want_status;
  } cases[] = {
      {"setup starts the outline", {{"outline", "awaiting_confirm"}}, "setup", "confirmed", "outline",
       {{"setup", "confirmed"}, {"outline", "pending"}}},
      {"setup keeps a confirmed outline", {{"outline", "confirmed"}, {"script", "confirmed"}}, "setup", "confirmed",
       "prompt_overview", {{"setup", "confirmed"}, {"outline", "confirmed"}, {"script", "confirmed"}}},
      {"confirmed later stages are passed", {{"script", "confirmed"}, {"prompt_overview", "confirmed"}}, "outline",
       "confirmed", "character_gen", {{"script", "confirmed"}}},
      {"outline", {}, "outline", "confirmed", "script", {}},
      {"script", {}, "script", "confirmed", "prompt_overview", {}},
      {"prompt_overview", {}, "prompt_overview", "confirmed", "character_gen", {}},
      {"character_gen", {}, "character_gen", "confirmed", "scene_gen", {}},
      {"scene_gen passes storyboard", {}, "scene_gen", "confirmed", "video_gen",
       {{"storyboard_gen", "confirmed"}}},
      {"storyboard_gen", {}, "storyboard_gen", "confirmed", "video_gen", {}},
      {"video_gen", {}, "video_gen", "confirmed", "final_delivery", {}},
      {"final_delivery", {}, "final_delivery", "confirmed", "done", {}},
      {"earlier stage moves back", {{"video_gen", "confirmed"}}, "outline", "confirmed",
       "script", {{"video_gen", "confirmed"}}},
      {"derived output only recorded", {{"outline", "confirmed"}}, "characters", "confirmed",
       "", {{"characters", "confirmed"}}},
      {"pending never moves", {{"script", "confirmed"}}, "script", "pending", "",
       {{"script", "pending"}}},
      {"any status text kept", {{"outline", "confirmed"}}, "outline", "weird", "",
       {{"outline", "weird"}}},
  };
  for (const auto& c : cases) {
    std::string pid = make();
    for (const auto& [st, status] : c.before) s().set_stage_status(pid, st, status);
    // Read after the preparing calls, since these move the current stage as well. In "derived
    // output only recorded" it is script by then and must still be script after characters is
    // confirmed.
    std::string current_before = s().next_stage(pid);
    s().set_stage_status(pid, c.stage, c.status);
    // Confirming moves to the first later stage that isn't confirmed yet. With script and
    // prompt_overview already confirmed, outline leads to character_gen; with only video_gen
    // confirmed, it leads back to script.
    EXPECT_EQ(s().next_stage(pid), c.want_current.empty() ? current_before : c.want_current)
        << c.name;
    EXPECT_EQ(s().stage_status(pid, c.stage), c.status) << c.name;
    for (const auto& [st, status] : c.want_status)
      EXPECT_EQ(s().stage_status(pid, st), status) << c.name << " " << st;
  }
}

// Records written before current_stage existed, of several sizes: the key is added while
// the stage_status map is being changed.
TEST_F(ProjectStoreTest, ConfirmingSetupOnARecordWithoutCurrentStage) {
  std::string pid = make();
  // With n running from 0 to 7, the record has 1 to 8 members when current_stage is added. If the
  // object keeps its members in one growing array, an insertion can move them and invalidate a
  // reference to stage_status, and the size at which that happens varies.
  const std::vector<std::string> extra_keys = {"project_id", "title", "idea", "genre",
                                               "style", "fps", "notes"};
  for (size_t n = 0; n <= extra_keys.size(); ++n) {
    Json rec = Json::object();
    for (size_t i = 0; i < n; ++i) rec[extra_keys[i]] = "x";
    rec["stage_status"] = {{"setup", "pending"}, {"outline", "awaiting_confirm"}};
    s().save_meta(pid, rec);
    s().set_stage_status(pid, "setup", "confirmed");
    Json m = s().get_meta(pid);
    EXPECT_EQ(m["current_stage"], "outline") << n;
    // Both the confirmation of setup and the reset of outline must arrive in the map that is
    // saved, not in a stale one.
    EXPECT_EQ(m["stage_status"], Json({{"setup", "confirmed"}, {"outline", "pending"}})) << n;
  }
}

TEST_F(ProjectStoreTest, ConfirmedStagesFollowTheChain) {
  std::string pid = make();
  // Confirmed in an order unlike the chain's; the result must follow the chain, with setup first.
  // storyboard_gen appears because confirming scene_gen confirms it as well, and characters is
  // left out as it is no stage of the chain.
  s().set_stage_status(pid, "scene_gen", "confirmed");
  s().set_stage_status(pid, "setup", "confirmed");
  s().set_stage_status(pid, "characters", "confirmed");
  EXPECT_EQ(s().confirmed_stages(pid),
            (std::vector<std::string>{"setup", "scene_gen", "storyboard_gen"}));

  // Beyond recovery: every stage pending, nothing confirmed, next is outline.
  fs::remove(bak_path(pid));
  spit(meta_path(pid), "not json");
  // This read triggers the rebuild; the fallback record has no stage_status, and a missing entry
  // reads as pending.
  EXPECT_EQ(s().stage_status(pid, "setup"), "pending");
  EXPECT_TRUE(s().confirmed_stages(pid).empty());
  EXPECT_EQ(s().next_stage(pid), "outline");
}

// ---- production mode, resolution, templates ----

TEST_F(ProjectStoreTest, ProductionMode) {
  std::string pid = make();
  std::string before = slurp(meta_path(pid));
  // Written out instead of using EXPECT_THROW because the message is checked too, and it must name
  // the refused value.
  try {
    s().set_production_mode(pid, "AUTO");
    ADD_FAILURE() << "AUTO accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "无效模式: AUTO");
  }
  EXPECT_EQ(slurp(meta_path(pid)), before);
  for (const char* mode : {"step", "auto"}) {
    s().set_production_mode(pid, mode);
    Json m = s().get_meta(pid);
    EXPECT_EQ(m["production_mode"], mode);
    // The key must be there with the value null. It is tested first because operator[] on a
    // non-const object adds a missing key as null, which would make the next check pass by itself.
    ASSERT_TRUE(m.contains("pending_production_mode"));
    EXPECT_TRUE(m["pending_production_mode"].is_null());
  }
}

TEST_F(ProjectStoreTest, ResolutionSettingsMirrorIntoWorkflowParams) {
  std::string pid = make();
  EXPECT_EQ(s().get_resolution_settings(pid), Json({{"orientation", "landscape"}}));
  // Prepares an entry with more in it than a size, to show that the new size is merged in: steps,
  // reg_key and workflow_file must survive. The height is left out, which is why the log line
  // below says 1xNone.
  s().update_meta(pid, [](Json& m) {
    m["workflow_params"] = {{"character_gen",
                             {{"reg_key", "char_v2"},
                              {"workflow_file", "w.json"},
                              {"params", {{"steps", 30}, {"width", 1}}}}}};
  });

  LogCapture log;
  // 256 and 2048 are the smallest and largest sides accepted. The scene value has spaces and a
  // capital X: it is stored as typed, while the workflow parameters get the numbers 1920 and 1080.
  Json out = s().update_resolution_settings(pid, "256x2048", " 1920 X 1080 ", nullptr);
  EXPECT_EQ(out, Json({{"character_res", "256x2048"},
                       {"scene_res", " 1920 X 1080 "},
                       {"orientation", "landscape"}}));
  Json wp = s().get_meta(pid)["workflow_params"];
  EXPECT_EQ(wp["character_gen"], Json({{"reg_key", "char_v2"},
                                       {"workflow_file", "w.json"},
                                       {"params", {{"steps", 30}, {"width", 256}, {"height", 2048}}}}));
  EXPECT_EQ(wp["scene_gen"], Json({{"params", {{"width", 1920}, {"height", 1080}}}}));
  // The video argument was null, so no entry may be made for it.
  EXPECT_FALSE(wp.contains("video_gen"));
  std::string lines = log.text();
  EXPECT_NE(lines.find("[resolution_sync]   写入 character_gen: (1xNone) → (256x2048) reg_key=char_v2"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[resolution_sync]   解析OK scene_res=' 1920 X 1080 ' → 1920x1080"),
            std::string::npos);

  // A null argument leaves its key as it is; all null still writes the record.
  s().update_resolution_settings(pid, nullptr, nullptr, "480x848");
  Json rs = s().get_resolution_settings(pid);
  EXPECT_EQ(rs["character_res"], "256x2048");
  EXPECT_EQ(rs["video_res"], "480x848");
  EXPECT_EQ(s().get_meta(pid)["workflow_params"]["video_gen"]["params"]["height"], 848);

  std::string portrait = s().create_project("i", 60, 1, "", "", "", "realistic", "portrait");
  // Portrait sizes are preset in workflow_params and not in resolution_settings, so a new project
  // reports just its orientation.
  EXPECT_EQ(s().get_resolution_settings(portrait), Json({{"orientation", "portrait"}}));
  std::string bare = make();
  // Stands for a record without an orientation: it reads as landscape, and the value is not
  // written into the record.
  s().update_meta(bare, [](Json& m) { m.erase("video_orientation"); });
  s().update_resolution_settings(bare);
  Json m = s().get_meta(bare);
  EXPECT_EQ(m["resolution_settings"], Json::object());
  EXPECT_EQ(m["workflow_params"], Json::object());
  EXPECT_EQ(s().get_resolution_settings(bare), Json({{"orientation", "landscape"}}));
}

TEST_F(ProjectStoreTest, UnparsableResolutionIsRefusedAndNotStored) {
  std::string pid = make();
  s().update_resolution_settings(pid, "1280x720", "1280x720", "736x416");
  std::string before = slurp(meta_path(pid));
  // Texts that can't be used as a size, with the log line each must leave; nullptr means that no
  // line is asked for. 255 and 2049 lie just outside the range, and "1280×720" has a
  // multiplication sign in place of the letter x.
  struct Case { Json value; const char* log; } cases[] = {
      {"255x720", "解析超范围 res_str='255x720' → w=255 h=720"},
      {"2049x720", "解析超范围"},
      {"1280x", "解析异常 res_str='1280x'"},
      {"1280x720x1", "解析失败 res_str='1280x720x1'（格式不符）"},
      {"1280×720", "解析失败"},
      {"", nullptr},
      {1280, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    try {
      // The character size in the same call is valid. It must not be stored either: all values are
      // checked before the first one is written, or the file would differ from before.
      s().update_resolution_settings(pid, "1024x1024", c.value, nullptr);
      ADD_FAILURE() << "accepted " << c.value.dump();
    } catch (const ValueError& e) {
      // The message must name the scene resolution, so the user knows which of the three fields to
      // correct.
      EXPECT_NE(e.message().find("场景分辨率"), std::string::npos) << e.message();
    }
    if (c.log) {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
    EXPECT_EQ(slurp(meta_path(pid)), before) << c.value.dump();
  }
}

TEST_F(ProjectStoreTest, TemplatesFallBackToTheDefaults) {
  std::string pid = make();
  EXPECT_FALSE(s().get_template(pid, "outline").has_value());
  EXPECT_EQ(s().get_effective_template(pid, "outline"), kDefaults["outline"]);
  EXPECT_FALSE(s().get_effective_template(pid, "h3_enhancer").has_value());

  // Blank fields still make a template: the user has emptied it on purpose, so it wins over the
  // default. An object with no keys, as set for script below, does not count and lets the default
  // through.
  Json blank = {{"requirements", ""}, {"example", ""}};
  s().set_template(pid, "outline", blank);
  EXPECT_EQ(s().get_template(pid, "outline"), blank);
  EXPECT_EQ(s().get_effective_template(pid, "outline"), blank);

  s().set_template(pid, "script", Json::object());
  EXPECT_EQ(s().get_effective_template(pid, "script"), kDefaults["script"]);

  s().set_template(pid, "outline", {{"requirements", "我的"}, {"example", "例"}});
  EXPECT_EQ((*s().get_effective_template(pid, "outline"))["requirements"], "我的");
  s().delete_template(pid, "outline");
  // Deleting a template twice, or one that was never set, is no error.
  s().delete_template(pid, "outline");
  s().delete_template(pid, "never_set");
  EXPECT_EQ(s().get_effective_template(pid, "outline"), kDefaults["outline"]);
  // The empty script object is still stored although it has no effect, and deleting outline must
  // not touch it.
  EXPECT_TRUE(s().get_meta(pid)["templates"].contains("script"));

  // A lookup that fails gives no template.
  ProjectStore failing(dir_, [](const std::string&) -> const Json* { throw RuntimeError("x"); });
  // The exception from the lookup is absorbed, and the caller sees the same result as for a stage
  // without a default.
  EXPECT_FALSE(failing.get_effective_template(pid, "outline").has_value());
}

TEST_F(ProjectStoreTest, DefaultTemplatesComeOnlyFromTheStoresOwnLookup) {
  std::string pid = make();
  // Built without a lookup on the same folder. It must find no default even though the fixture's
  // store has one, so the lookup belongs to the single store and isn't shared through global
  // state.
  ProjectStore plain(dir_);
  EXPECT_FALSE(plain.get_effective_template(pid, "outline").has_value());
  ProjectStore with_defaults(dir_, [](const std::string& stage) -> const Json* {
    return stage == "outline" ? &kDefaults["outline"] : nullptr;
  });
  EXPECT_EQ(with_defaults.get_effective_template(pid, "outline"), kDefaults["outline"]);
}
