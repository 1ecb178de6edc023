// The asset library on temporary folders: index layout and recovery, manual assets, the
// registration merge, listing and states, uploads, lookups, edits, statistics and the
// owner-recognition answer handling.
#include "production/assets/asset_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/url.h"
#include "asset_library_fake.h"
#include "log_capture.h"
#include "production/assets/asset_model.h"
#include "production/assets/shot_order.h"
#include "no_free_descriptors.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::LogCapture;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// Returns the keys in the order the object holds them. Tests compare this list to fixed lists such
// as asset_id, path, filename, which are not alphabetical, so they pin the stored key order and
// not just which keys are present.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Each record must hold asset_id as text, because get<std::string>() throws on any other kind of
// value.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& r : list) out.push_back(r["asset_id"].get<std::string>());
  return out;
}

// Takes the record by value, so the erase works on a copy and the caller's record keeps its key.
// This lets two records be compared apart from one field, such as updated_at.
Json without(Json r, const char* key) {
  r.erase(key);
  return r;
}

// Fixture holding one library on a temporary folder with a scripted engine behind it. The script's
// functions capture this and read the fields below when they are called, so a test steers the
// engine by changing tasks, engine_up, vision_answer or vision_error after construction. Tests
// reach the index in two ways: through the library, or straight on the file with put_index,
// put_raw and on_disk.
class AssetLibraryTest : public ::testing::Test {
 protected:
  AssetLibraryTest() {
    testing_library::LibraryEngineScript e;
    // A task counts as alive while its entry in tasks says queued or running. An id with no entry,
    // or one with a status such as done, failed or cancelled, is not alive. The id "boom" makes
    // the check itself throw, which stands for a lookup that fails rather than one that answers
    // no.
    e.task_alive = [this](const std::string& id) {
      if (id == "boom") throw RuntimeError("lookup failed");
      auto it = tasks.find(id);
      return it != tasks.end() && (it->second == "queued" || it->second == "running");
    };
    e.ensure_running = [this] { return engine_up; };
    // The request is recorded before the error is thrown, so vision_calls counts failed calls too.
    // The last part of RecognizeOwnerAnswers relies on that count to show that no call was made.
    e.run_llm_vision = [this](const VisionRequest& r) {
      vision_calls.push_back(r);
      if (vision_error) throw TimeoutError("等待超时");
      return vision_answer;
    };
    e.base_url = [] { return std::string("http://127.0.0.1:1"); };
    lib_engine = std::make_unique<testing_library::ScriptedLibraryEngine>(e);
    // The library gets a plain pointer to the engine, so the fixture keeps ownership and the
    // engine has to live at least as long as the library.
    lib = std::make_unique<AssetLibrary>(tmp.path / "projects", tmp.path / "assets", lib_engine.get());
    // Upload sources lie beside the assets folder, not in it. A file made by source() is therefore
    // outside the library's own folder, which the deletion test depends on.
    fs::create_directories(tmp.path / "src");
  }

  // Writes a small file to upload and returns its path. Calling it again with the same name reuses
  // the same path, so a test that needs two different sources at once must give them different
  // names.
  fs::path source(const std::string& name, const std::string& content = "data") {
    fs::path p = tmp.path / "src" / name;
    spit(p, content);
    return p;
  }
  fs::path index_file(const std::string& pid = "P") { return tmp.path / "projects" / pid / "assets_index.json"; }
  // The index file once the journal's changes are written into it.
  Json on_disk(const std::string& pid = "P") {
    // Changes may still sit in the journal and not yet in the index file. Without this fold, the
    // parse below could return an older version of the index than the one the library serves.
    lib->index().fold();
    return parse_json(slurp(index_file(pid)));
  }
  // Writes the index behind the library's back, with no backup and no journal entry. Tests use it
  // to start from a chosen state, including in the middle of a test when the library has already
  // read that project.
  void put_index(const Json& idx, const std::string& pid = "P") { put_raw(dump_stored(idx), pid); }
  // The folder is created here because a project that has never been written has none. The text is
  // stored exactly as given, so it may be damaged JSON.
  void put_raw(const std::string& text, const std::string& pid = "P") {
    fs::create_directories(index_file(pid).parent_path());
    spit(index_file(pid), text);
  }
  // Builds a whole index with an empty manual list. The keys go in as assets, then
  // pipeline_assets, the same order the library gives a new index, so the result can be compared
  // with on_disk(). The vector is taken by value so that its records can be moved out.
  Json index_with(std::vector<Json> pipeline) {
    Json idx = Json::object();
    idx["assets"] = Json::array();
    idx["pipeline_assets"] = Json::array();
    for (auto& r : pipeline) idx["pipeline_assets"].push_back(std::move(r));
    return idx;
  }
  // Makes a record through make_asset, so its id is the one the library's own code would derive.
  // The view comes after extra, so a caller who wants a view has to pass extra as well: rec(kind,
  // owner, "", nullptr, "front"). The "characters" argument is the same for every kind, scene
  // images and videos included.
  static Json rec(const std::string& kind, const std::string& owner, const std::string& prompt = "p",
                  Json extra = nullptr, const std::string& view = "") {
    return make_asset(kind, owner, prompt, "characters", "", view, nullptr, std::move(extra));
  }
  static Json with(Json r, const std::string& key, Json value) {
    r[key] = std::move(value);
    return r;
  }

  // Declared first and so destroyed last: the folder is still there while the library and the
  // engine are being torn down.
  TempFolder tmp{"asset_library"};
  // Task id to status, read by task_alive at each check.
  std::map<std::string, std::string> tasks;
  bool engine_up = true;
  std::string vision_answer = "{}";
  bool vision_error = false;
  // Every vision request in call order, including those that ended in the scripted timeout.
  std::vector<VisionRequest> vision_calls;
  // Must stay declared before lib. Members are destroyed in reverse order, so the library goes
  // first and never holds a pointer to an engine that is already gone.
  std::unique_ptr<testing_library::ScriptedLibraryEngine> lib_engine;
  std::unique_ptr<AssetLibrary> lib;
};

// --- index -----------------------------------------------------------------------------

TEST_F(AssetLibraryTest, NewIndexLayoutAndEntryOrder) {
  // Building the library makes the global asset folder at once, while a project's folders wait for
  // the first write to that project.
  EXPECT_TRUE(fs::is_directory(tmp.path / "assets" / "global"));
  EXPECT_TRUE(lib->list_assets("P").empty());
  EXPECT_EQ(keys_of(lib->index().load("P")), (std::vector<std::string>{"assets", "pipeline_assets"}));
  EXPECT_FALSE(fs::exists(tmp.path / "projects" / "P"));  // reading makes nothing
  EXPECT_FALSE(fs::exists(tmp.path / "assets" / "P"));

  const Json e = lib->add_asset("P", source("ref.png"), "characters", "", "", "manual_upload", "备注");
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"asset_id", "path", "filename", "category", "subtype",
                                                  "owner_ref", "source", "tag", "uploaded_at", "notes"}));
  // Read straight from the file without a fold, so this also requires that the first change to a
  // new project has reached the index file by the time add_asset returns.
  const std::string text = slurp(index_file());
  // rfind with position 0 can match only at the start, so this is a starts-with check. Together
  // with the next one it pins the two-space indent, the key order and the empty pipeline list as
  // the last member.
  EXPECT_EQ(text.rfind("{\n  \"assets\": [\n    {\n      \"asset_id\": ", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"pipeline_assets\": []\n}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"notes\": \"备注\""), std::string::npos);  // Chinese as it is
  const std::string id = e["asset_id"];
  EXPECT_EQ(id.size(), 7u);
  EXPECT_EQ(id[0], 'M');
  EXPECT_EQ(e["filename"], id + ".png");
  // The stored path is the full path of the copy, in a folder named after the category, and the
  // file is named after the new id with the extension of the source. The source itself must still
  // exist afterwards: adding copies, it does not move.
  EXPECT_EQ(e["path"], path_str(tmp.path / "assets" / "P" / "characters" / (id + ".png")));
  EXPECT_EQ(slurp(path_from(e["path"].get<std::string>())), "data");
  EXPECT_TRUE(fs::exists(tmp.path / "src" / "ref.png"));
}

// An index without a pipeline list gets one when it is loaded, placed after the keys already
// there, and a key the library does not know ("custom") survives both the load and a later write.
// The load on its own must leave the file byte for byte as it was, which is why the text is
// compared before anything is added.
TEST_F(AssetLibraryTest, FileWithOnlyAssetsGetsPipelineListAtTheEnd) {
  Json idx = Json::object();
  idx["assets"] = Json::array({Json{{"asset_id", "Mabc123"}}});
  idx["custom"] = 5;
  put_index(idx);
  const std::string before = slurp(index_file());
  const Json loaded = lib->index().load("P");
  EXPECT_EQ(keys_of(loaded), (std::vector<std::string>{"assets", "custom", "pipeline_assets"}));
  EXPECT_EQ(slurp(index_file()), before);
  lib->add_text_asset("P", "script", "", "", "文本");
  EXPECT_EQ(keys_of(on_disk()), (std::vector<std::string>{"assets", "custom", "pipeline_assets"}));
}

TEST_F(AssetLibraryTest, EachSaveKeepsThePreviousFileAsBackup) {
  lib->add_text_asset("P", "script", "", "", "one");
  const std::string first = slurp(index_file());
  lib->add_text_asset("P", "script", "", "", "two");
  // The backup holds the exact bytes the index had after the first add, so a single bad write can
  // lose at most the latest change.
  EXPECT_EQ(slurp(fs::path(index_file().string() + ".bak")), first);
  EXPECT_EQ(lib->list_pipeline_assets("P").size(), 2u);
}

TEST_F(AssetLibraryTest, DamagedIndexIsKeptAsideAndTheBackupUsed) {
  struct Case {
    const char* name;
    std::string damaged;
    bool with_backup;
  };
  // Five kinds of damage, of which the first three sit beside a whole backup. The fourth has no
  // backup and the fifth has one that cannot be parsed, so those two must end with an empty list.
  // An empty file and a valid JSON list both count as damage, because the root has to be an
  // object.
  const Case cases[] = {{"empty", "", true},        {"list root", "[1, 2]", true},
                        {"broken", "{\"assets\": [", true}, {"broken, no backup", "{\"assets\"", false},
                        {"backup broken too", "nope", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a project of its own, D0 to D4, so neither files kept aside nor anything the
    // library remembers from one case can affect the next.
    const std::string pid = "D" + std::to_string(n++);
    const Json good = index_with({rec(KIND_SCENE_IMAGE, "咖啡馆")});
    put_raw(c.damaged, pid);
    const fs::path bak = index_file(pid).string() + ".bak";
    // True for the first three cases. It decides every expectation below: 1 record recovered
    // against 0, and 2 against 1 after the extra text is added.
    const bool usable = c.with_backup && std::string(c.name) != "backup broken too";
    if (c.with_backup) spit(bak, usable ? dump_stored(good) : "{oops");
    LogCapture log;
    // The listing is the first read of this project, so it is what triggers the recovery. The
    // checks on files and log lines have to come after it.
    const Json list = lib->list_pipeline_assets(pid);
    EXPECT_EQ(list.size(), usable ? 1u : 0u);
    // The damaged bytes are kept under a time-stamped name.
    int aside = 0;
    for (const auto& f : fs::directory_iterator(index_file(pid).parent_path())) {
      const std::string name = f.path().filename().string();
      // Both the name and the content must match: the copy kept aside has to hold the damaged
      // bytes unchanged. The count must be 1 with or without a usable backup.
      if (name.rfind("assets_index.json.corrupt_", 0) == 0 && slurp(f.path()) == c.damaged) ++aside;
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(log.with("[asset_library] ⚠️ assets_index.json损坏").size(), 1u);
    if (usable) {
      // The recovered index must be written back to its own file and not just served from memory.
      EXPECT_EQ(on_disk(pid), good);
    }
    // Work goes on from there.
    lib->add_text_asset(pid, "script", "", "", "x");
    EXPECT_EQ(lib->list_pipeline_assets(pid).size(), usable ? 2u : 1u);
  }
}

TEST_F(AssetLibraryTest, AnUnwritableIndexKeepsTheChangeAndWritesItOnceItCan) {
  // An index that cannot be written for another reason than damage (no descriptor is free).
  lib->add_text_asset("P", "script", "", "", "x");
  // The second add is needed so that a backup exists before the descriptors run out. The files
  // must then hold the index with two texts and the backup with one.
  lib->add_text_asset("P", "script", "", "", "y");
  const fs::path bak = index_file().string() + ".bak";
  const std::string index_before = slurp(index_file()), bak_before = slurp(bak);
  // Inside the block the outcomes are just noted in these variables. The checks that read files
  // come after it, when descriptors are free again.
  bool load_failed = false, add_failed = false;
  size_t listed = 0;
  {
    // Holds for this scope only. While it lives no new file can be opened, so the load must be
    // answered from memory and the add must be accepted without reaching the disk.
    testing_support::NoFreeDescriptors limit;
    try {
      lib->index().load("P");
    } catch (const OSError&) {
      load_failed = true;
    } catch (...) {
    }
    try {
      lib->add_text_asset("P", "script", "", "", "z");
      listed = lib->list_pipeline_assets("P").size();
    } catch (const OSError&) {
      add_failed = true;
    } catch (...) {
    }
  }
  // The index read before is served from memory; the change that cannot be written yet is kept
  // there and written once it can, the file whole all along and the backup one of its versions.
  EXPECT_FALSE(load_failed);
  EXPECT_FALSE(add_failed);
  EXPECT_EQ(listed, 3u);
  // (a flush returns when a try fails: the next try is asked for until one has written it)
  Json written = Json::object();
  // Tries up to 500 times with 10 ms between tries, so it gives up after roughly five seconds. The
  // first round does not wait, and the loop ends as soon as the file holds three records. Using
  // value() with an empty list as default keeps the condition valid while written is still an
  // empty object.
  for (int i = 0; i < 500 && written.value("pipeline_assets", Json::array()).size() != 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lib->index().flush();
    written = parse_json(slurp(index_file()));
  }
  EXPECT_EQ(written["pipeline_assets"].size(), 3u);
  // Which of the two it is depends on whether the backup had already been replaced when a write
  // failed. Both are whole versions of the index; anything else would mean that a partial file
  // became the backup.
  EXPECT_TRUE(slurp(bak) == bak_before || slurp(bak) == index_before);
  std::set<std::string> names;
  // Listing the folder proves that the failed tries left no temporary files and that nothing was
  // taken for damage and put aside.
  for (const auto& f : fs::directory_iterator(index_file().parent_path())) names.insert(f.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"assets_index.json", "assets_index.json.bak"}));
  EXPECT_EQ(lib->list_pipeline_assets("P").size(), 3u);
}

TEST_F(AssetLibraryTest, ProjectIdsAndCategoriesMustBePlainNames) {
  // The same rule holds for project ids, manual categories and pipeline kinds, since each of them
  // becomes a folder name. Backslash and colon are refused although they are ordinary characters
  // in a Linux file name.
  for (const char* bad : {".", "..", "a/b", "a\\b", "c:d"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(lib->index().load(bad), ValueError);
    EXPECT_THROW(lib->add_asset("P", source("x.png"), bad), ValueError);
    EXPECT_THROW(lib->add_pipeline_file_asset("P", source("x.png"), bad, "主角"), ValueError);
  }
  // The uploads above named the valid project "P", so this shows that a bad category is refused
  // before any project folder is made.
  EXPECT_FALSE(fs::exists(tmp.path / "projects" / "P"));
  // Empty and "global" are the global library.
  lib->add_text_asset("", "script", "", "", "g");
  EXPECT_EQ(lib->list_pipeline_assets("global").size(), 1u);
  EXPECT_TRUE(fs::exists(index_file("global")));
}

// --- manual assets ------------------------------------------------------------------------

TEST_F(AssetLibraryTest, ManualAssetNamesAndTextAssets) {
  // The extension is copied with its capitals, so Photo.JPG gives an id followed by .JPG.
  const Json upper = lib->add_asset("P", source("Photo.JPG"));
  EXPECT_EQ(upper["filename"], upper["asset_id"].get<std::string>() + ".JPG");
  EXPECT_EQ(upper["category"], "misc");
  // A name that is just a dot and a word has no extension by the filesystem library's rules, so
  // the stored file is named by the bare id.
  const Json bare = lib->add_asset("P", source(".hidden"));
  EXPECT_EQ(bare["filename"], bare["asset_id"]);
  // An empty category is not the same as leaving it out: the default is "misc", while an empty one
  // puts the file directly in the project's asset folder.
  const Json flat = lib->add_asset("P", source("f.txt"), "");
  EXPECT_EQ(path_from(flat["path"].get<std::string>()).parent_path(), tmp.path / "assets" / "P");
  EXPECT_THROW(lib->add_asset("P", tmp.path / "src" / "missing.png"), FileNotFoundError);

  const Json t1 = lib->add_text_asset("P", "script", "", "T", "正文");
  EXPECT_EQ(t1["owner_display"], "自定义文本资产");
  // The display name depends on the owner: with none it is a fixed label, and with one it is the
  // owner followed by a suffix.
  const Json t2 = lib->add_text_asset("P", "outline", "第一集", "T", "正文", "n");
  EXPECT_EQ(t2["owner_display"], "第一集（自定义）");
  EXPECT_EQ(keys_of(t2), (std::vector<std::string>{"asset_id", "kind", "owner_ref", "owner_display", "view",
                                                   "stage_source", "prompt", "state", "media_path", "media_url",
                                                   "media_type", "task_id", "seed", "depends_on", "extra", "error",
                                                   "history", "text_content", "notes", "created_at", "updated_at"}));
  EXPECT_EQ(t2["extra"], (Json{{"tag", "T"}, {"manual_upload", true}}));
  EXPECT_EQ(t2["asset_id"].get<std::string>()[0], 'T');
  EXPECT_NE(t1["asset_id"], t2["asset_id"]);
  // Index 1, because the first text is at 0: records are appended. The value returned to the
  // caller must equal the stored one in full.
  EXPECT_EQ(on_disk()["pipeline_assets"][1], t2);
}

TEST_F(AssetLibraryTest, ListingPutsGlobalEntriesFirstAndFilters) {
  const Json g1 = lib->add_asset("", source("a.png"), "scenes", "", "咖啡馆");
  const Json g2 = lib->add_asset("", source("b.png"), "misc");
  const Json p1 = lib->add_asset("P", source("c.png"), "scenes", "", "咖啡馆");
  Json odd = lib->index().load("P");
  // An entry without a category must still be listed when no category is asked for, and must drop
  // out as soon as one is. It goes in through a whole load and save because add_asset would give
  // it a category.
  odd["assets"].push_back(Json{{"asset_id", "Mnocat1"}, {"owner_ref", "咖啡馆"}});
  lib->index().save("P", odd);

  struct Case {
    std::string pid, category, owner;
    std::vector<Json> expected;
  };
  // Entry 0 of the project's own list is p1, so the odd one is at 1.
  const Json no_cat = odd["assets"][1];
  // Each expected list names the global entries first. For the global project, asked for as empty
  // or as "global", they must appear once and not twice. A category that nothing carries gives an
  // empty list, not an error.
  const Case cases[] = {
      {"P", "", "", {g1, g2, p1, no_cat}},
      {"", "", "", {g1, g2}},
      {"global", "", "", {g1, g2}},
      {"P", "scenes", "", {g1, p1}},
      {"P", "", "咖啡馆", {g1, p1, no_cat}},
      {"P", "scenes", "咖啡馆", {g1, p1}},
      {"P", "videos", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid + "/" + c.category + "/" + c.owner);
    EXPECT_EQ(lib->list_assets(c.pid, c.category, c.owner), Json(c.expected));
  }
}

// The latest clips waiting on an asset are those a copy of every clip, narrowed to the latest of
// each shot, then to the ones waiting and depending on it, gives, in the same order.
TEST_F(AssetLibraryTest, TheLatestClipsWaitingOnAnAssetAreThoseTheWholeListingGives) {
  auto clip = [](const std::string& id, const std::string& shot, const std::string& updated, const char* state,
                 Json deps) {
    return Json{{"asset_id", id},       {"kind", KIND_STORYBOARD_VIDEO}, {"owner_ref", shot},
                {"updated_at", updated}, {"created_at", "2026-01-01"},    {"state", state},
                {"depends_on", std::move(deps)}};
  };
  const Json on_done = Json::array({"Adone"});
  // Eight shots, two of them with two clips. For S1-2 the newer A3 replaces A1. For S1-7 the newer
  // A8 has failed, so the shot gives nothing even though the older A9 is ready. A4 is queued, A5
  // depends on another asset, A6 has no dependency list and A7 has a text in place of one. I1
  // meets the conditions but is an image, so it is not a clip at all.
  Json index{{"assets", Json::array()},
             {"pipeline_assets",
              Json::array({clip("A1", "S1-2", "2026-01-02", STATE_PROMPT_READY, on_done),
                           Json{{"asset_id", "I1"}, {"kind", KIND_SCENE_IMAGE}, {"state", STATE_PROMPT_READY},
                                {"depends_on", on_done}},
                           clip("A2", "S1-1", "2026-01-02", STATE_PROMPT_READY, Json::array({"Aother", "Adone"})),
                           clip("A3", "S1-2", "2026-01-03", STATE_PROMPT_READY, on_done),  // newer of S1-2
                           clip("A4", "S1-3", "2026-01-02", STATE_QUEUED, on_done),
                           clip("A5", "S1-4", "2026-01-02", STATE_PROMPT_READY, Json::array({"Aother"})),
                           clip("A6", "S1-5", "2026-01-02", STATE_PROMPT_READY, nullptr),
                           clip("A7", "S1-6", "2026-01-02", STATE_PROMPT_READY, "Adone"),
                           clip("A8", "S1-7", "2026-01-04", STATE_FAILED, on_done),  // newer of S1-7
                           clip("A9", "S1-7", "2026-01-01", STATE_PROMPT_READY, on_done),
                           clip("A10", "S1-0", "2026-01-02", STATE_PROMPT_READY, on_done)})}};
  lib->index().save("P", index);
  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const Json& r : list) out.push_back(jstr(r, "asset_id"));
    return out;
  };
  for (const std::string done : {"Adone", "Aother", "Anone"}) {
    SCOPED_TRACE(done);
    // The slow road: list every clip, keep the latest of each shot, then filter. It serves as the
    // reference for latest_clips_waiting_on, so the two cannot drift apart without this test
    // failing.
    const Json latest = latest_video_asset_per_shot(lib->list_assets_by_kind("P", KIND_STORYBOARD_VIDEO));
    Json expected = Json::array();
    for (const Json& c : latest) {
      const Json& deps = c["depends_on"];
      // The is_array check comes first so that a null or a plain text is treated as depending on
      // nothing. The text "Adone" in A7 must not match.
      if (c["state"] == STATE_PROMPT_READY && deps.is_array() &&
          std::find(deps.begin(), deps.end(), Json(done)) != deps.end())
        expected.push_back(c);
    }
    size_t count = 0;
    const Json got = lib->latest_clips_waiting_on("P", done, &count);
    EXPECT_EQ(got, expected) << ids(got).size();
    // The count is that of the latest clips before the filter on state and dependency, so it is
    // the same for all three ids asked, including "Anone", which no clip depends on.
    EXPECT_EQ(count, latest.size());
  }
  // A3 comes before A2 although it is stored after it, and A10, whose shot is S1-0, comes last:
  // the order is not sorted by shot name.
  EXPECT_EQ(ids(lib->latest_clips_waiting_on("P", "Adone")), (std::vector<std::string>{"A3", "A2", "A10"}));
}

TEST_F(AssetLibraryTest, UpdateAssetKeepsIdentityFields) {
  const Json e = lib->add_asset("P", source("a.png"));
  const Json t = lib->add_text_asset("P", "script", "", "", "x");
  // The path and file name in the request must be ignored without failing the call, while the
  // other fields, even an unknown one such as extra_key, are stored. If a path could be changed
  // here, the entry would stop pointing at the file the library stored for it.
  const auto changed = lib->update_asset("P", e["asset_id"], Json{{"notes", "新"}, {"path", "/etc/passwd"},
                                                                 {"filename", "x"}, {"owner_ref", "主角"}, {"extra_key", 1}});
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["notes"], "新");
  EXPECT_EQ((*changed)["path"], e["path"]);
  EXPECT_EQ((*changed)["filename"], e["filename"]);
  EXPECT_EQ((*changed)["extra_key"], 1);
  EXPECT_EQ(on_disk()["assets"][0], *changed);

  // Taken after on_disk() has folded the journal, so the file is settled. The refused updates
  // below must change neither its bytes nor its time stamp, which shows that it was not rewritten
  // with equal content.
  const std::string before = slurp(index_file());
  const auto mtime = fs::last_write_time(index_file());
  EXPECT_FALSE(lib->update_asset("P", t["asset_id"], Json{{"notes", "x"}}));  // pipeline ids are not manual
  EXPECT_FALSE(lib->update_asset("P", "Mnone00", Json{{"notes", "x"}}));
  EXPECT_EQ(slurp(index_file()), before);
  EXPECT_EQ(fs::last_write_time(index_file()), mtime);
}

TEST_F(AssetLibraryTest, DeleteRemovesOnlyFilesInsideTheAssetFolder) {
  const Json gone = lib->add_asset("P", source("a.png"));
  // The file is gone before its entry is deleted. The deletion must still succeed and remove the
  // entry.
  fs::remove(path_from(gone["path"].get<std::string>()));
  const Json kept = lib->add_asset("P", source("b.png"));
  const fs::path outside = source("outside.png", "precious");
  // Points the second entry at a file outside the asset folder. Deleting that entry later must
  // drop the record and leave the file alone.
  lib->index().update("P", [&](Json& idx) {
    idx["assets"][1]["path"] = path_str(outside);
    return true;
  });
  // A link inside the folder that leads outside counts as outside.
  const fs::path link = tmp.path / "assets" / "P" / "link.png";
  fs::create_symlink(outside, link);
  Json media = rec(KIND_SCENE_IMAGE, "咖啡馆");
  const fs::path inside = tmp.path / "assets" / "P" / "pipeline" / "scene_image" / "x.png";
  fs::create_directories(inside.parent_path());
  spit(inside, "img");
  media["media_path"] = path_str(inside);
  Json via_link = rec(KIND_SCENE_IMAGE, "茶馆");
  // As text this path lies inside the asset folder, but the link resolves to the outside file. The
  // check therefore has to follow links and not just compare the beginning of the path.
  via_link["media_path"] = path_str(link);
  lib->register_pipeline_assets("P", Json::array({media, via_link}));

  // Deletion answers true whenever the record was found and removed, whether or not a file was
  // removed with it. Of the four, just the last one has an existing file that is really inside the
  // folder.
  EXPECT_TRUE(lib->delete_asset("P", gone["asset_id"]));
  EXPECT_TRUE(lib->delete_asset("P", kept["asset_id"]));
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_TRUE(lib->delete_asset("P", via_link["asset_id"]));
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_TRUE(lib->delete_asset("P", media["asset_id"]));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(on_disk(), index_with({}));

  const auto mtime = fs::last_write_time(index_file());
  EXPECT_FALSE(lib->delete_asset("P", "Mnone00"));
  EXPECT_EQ(fs::last_write_time(index_file()), mtime);
}

// --- registration --------------------------------------------------------------------------

TEST_F(AssetLibraryTest, RegisteringTheSameListTwiceChangesOnlyStamps) {
  // The last item has the same kind and owner as the first but is a front view crop with an id of
  // its own, so it must stay a separate record and not be merged into the main image.
  const Json items = Json::array({rec(KIND_CHARACTER_IMAGE, "林小雨", "长发"), rec(KIND_SCENE_IMAGE, "咖啡馆"),
                                  rec(KIND_STORYBOARD_VIDEO, "E1_S1", "镜头推进"),
                                  rec(KIND_CHARACTER_IMAGE, "林小雨", "", Json{{"is_view_crop", true}}, "front")});
  lib->register_pipeline_assets("P", items);
  const Json first = on_disk()["pipeline_assets"];
  // Records the index has not seen are stored exactly as they were passed in.
  EXPECT_EQ(first, items);
  lib->register_pipeline_assets("P", items);
  const Json second = on_disk()["pipeline_assets"];
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(without(second[i], "updated_at"), without(first[i], "updated_at"));

  // An empty list still rewrites the file (the previous one becomes the backup).
  fs::remove(index_file().string() + ".bak");
  lib->register_pipeline_assets("P", Json::array());
  EXPECT_TRUE(fs::exists(index_file().string() + ".bak"));
  EXPECT_EQ(on_disk()["pipeline_assets"], second);
}

TEST_F(AssetLibraryTest, MergeKeepsMediaAndStateAndTakesDerivedFields) {
  // The stored record with everything the merge has to treat differently: state, media and seed
  // are to be kept, while prompt, display name and dependencies are to be taken from the new item.
  Json done = rec(KIND_CHARACTER_IMAGE, "林小雨", "旧", Json{{"tag", "C1"}, {"keep", 1}});
  done["state"] = STATE_GENERATED;
  done["media_path"] = "/m/a.png";
  done["seed"] = 7;
  done["depends_on"] = Json::array({"Ax"});
  put_index(index_with({done}));

  // Same kind and owner under a new id, and a second item with the id of the first in one call.
  Json renamed = rec(KIND_CHARACTER_IMAGE, "林小雨", "新", Json{{"tag", "C9"}});
  // With an id the index does not know, the item can be matched just by kind and owner. The result
  // must keep the old id, since media and dependencies refer to it.
  renamed["asset_id"] = "Anewid00000";
  renamed["owner_display"] = "小雨";
  // Without a dependency list in the new item the stored one must become empty and not stay at
  // ["Ax"]: dependencies follow the latest registration.
  renamed.erase("depends_on");
  Json scene = rec(KIND_SCENE_IMAGE, "咖啡馆", "一");
  // Same kind and owner as the item before it, hence the same id. The second must update the
  // record the first has just added, so the index ends with two records and the scene's prompt is
  // the later one.
  Json scene_again = rec(KIND_SCENE_IMAGE, "咖啡馆", "二");
  lib->register_pipeline_assets("P", Json::array({renamed, scene, scene_again}));

  const Json list = on_disk()["pipeline_assets"];
  ASSERT_EQ(list.size(), 2u);
  const Json& a = list[0];
  EXPECT_EQ(a["asset_id"], done["asset_id"]);
  EXPECT_EQ(a["state"], STATE_GENERATED);
  EXPECT_EQ(a["media_path"], "/m/a.png");
  EXPECT_EQ(a["seed"], 7);
  EXPECT_EQ(a["prompt"], "新");
  EXPECT_EQ(a["owner_display"], "小雨");
  EXPECT_EQ(a["depends_on"], Json::array());
  // the image made from the old prompt stays, marked as made from it
  EXPECT_EQ(a["extra"], (Json{{"tag", "C9"}, {"keep", 1}, {"prompt_changed", true}}));
  // The keys and their order are unchanged: the stored record was updated in place and not
  // rebuilt.
  EXPECT_EQ(keys_of(a), keys_of(done));
  EXPECT_EQ(list[1]["prompt"], "二");
}

// A new prompt for an asset whose media exists marks that media as made from the earlier
// prompt; an asset without media, or a prompt equal but for surrounding white space, is not
// marked; new media of any road takes the mark away.
TEST_F(AssetLibraryTest, MediaOfAnEarlierPromptIsMarkedUntilNewMediaComes) {
  // Makes a stored record either with media and in state generated, or without media and ready.
  // The three used below differ in this or in the prompt: one to be marked, one without media, and
  // one whose prompt changes in white space alone.
  auto made = [&](const std::string& owner, const std::string& prompt, bool media) {
    Json r = rec(KIND_CHARACTER_IMAGE, owner, prompt);
    r["state"] = media ? STATE_GENERATED : STATE_PROMPT_READY;
    if (media) r["media_path"] = "/m/" + owner + ".png";
    return r;
  };
  // One way for new media to arrive, run on the marked asset after the same setup each time.
  struct Road {
    const char* what;
    std::function<void(const std::string& id)> run;
  };
  const std::vector<Road> roads = {
      {"a generation's result", [&](const std::string& id) { lib->set_asset_state("P", id, STATE_GENERATED, {{"media_path", "/m/new.png"}}); }},
      {"a redo", [&](const std::string& id) { lib->redo_asset("P", id, false); }},
      {"an uploaded replacement", [&](const std::string& id) { lib->replace_media("P", id, source("new.png")); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    // Starts every road from the same state. From the second road on the library has already read
    // this project, so it has to notice that the file was replaced; otherwise the check for the
    // first asset's old media path would fail.
    put_index(index_with({made("甲", "旧的外貌", true), made("乙", "旧的外貌", false), made("丙", "同样", true)}));
    lib->register_pipeline_assets("P", Json::array({rec(KIND_CHARACTER_IMAGE, "甲", "新的外貌"),
                                                    rec(KIND_CHARACTER_IMAGE, "乙", "新的外貌"),
                                                    rec(KIND_CHARACTER_IMAGE, "丙", " 同样\n")}));
    Json list = on_disk()["pipeline_assets"];
    EXPECT_EQ(list[0]["prompt"], "新的外貌");
    EXPECT_EQ(list[0]["media_path"], "/m/甲.png");
    EXPECT_EQ(list[0]["extra"]["prompt_changed"], true);
    EXPECT_EQ(list[1]["prompt"], "新的外貌");
    EXPECT_FALSE(list[1]["extra"].contains("prompt_changed"));
    EXPECT_FALSE(list[2]["extra"].contains("prompt_changed"));
    // registered again with the same prompt: still marked
    lib->register_pipeline_assets("P", Json::array({rec(KIND_CHARACTER_IMAGE, "甲", "新的外貌")}));
    EXPECT_EQ(on_disk()["pipeline_assets"][0]["extra"]["prompt_changed"], true);
    road.run(list[0]["asset_id"]);
    EXPECT_FALSE(on_disk()["pipeline_assets"][0]["extra"].contains("prompt_changed"));
  }
}

TEST_F(AssetLibraryTest, StateRepairFollowsTheTask) {
  tasks = {{"q", "queued"}, {"r", "running"}, {"d", "done"}, {"f", "failed"}, {"c", "cancelled"}};
  struct Case {
    const char* state;
    Json task_id;
    const char* after;
  };
  // A failed state is always reset, even when its task is still running. Queued and generating are
  // kept when the task is alive and reset when it is finished, unknown, empty or null, or when the
  // check throws ("boom"). Generated and confirmed are never touched, whatever the task says.
  const Case cases[] = {
      {STATE_FAILED, "r", STATE_PROMPT_READY},     {STATE_QUEUED, "", STATE_PROMPT_READY},
      {STATE_QUEUED, nullptr, STATE_PROMPT_READY}, {STATE_QUEUED, "unknown", STATE_PROMPT_READY},
      {STATE_QUEUED, "q", STATE_QUEUED},           {STATE_GENERATING, "r", STATE_GENERATING},
      {STATE_GENERATING, "d", STATE_PROMPT_READY}, {STATE_GENERATING, "f", STATE_PROMPT_READY},
      {STATE_QUEUED, "c", STATE_PROMPT_READY},     {STATE_GENERATING, "boom", STATE_PROMPT_READY},
      {STATE_GENERATED, "d", STATE_GENERATED},     {STATE_CONFIRMED, nullptr, STATE_CONFIRMED},
  };
  std::vector<Json> stored, items;
  int n = 0;
  for (const auto& c : cases) {
    Json r = rec(KIND_SCENE_IMAGE, "场景" + std::to_string(n++));
    r["state"] = c.state;
    r["task_id"] = c.task_id;
    r["error"] = "旧错误";
    r["media_path"] = "/m/x.png";
    // The freshly made item has the same kind, owner and prompt as the stored record and so meets
    // it in the merge. Registration is what triggers the repair.
    items.push_back(rec(r["kind"].get<std::string>(), r["owner_ref"].get<std::string>()));
    stored.push_back(std::move(r));
  }
  put_index(index_with(stored));
  LogCapture log;
  lib->register_pipeline_assets("P", Json(items));
  const Json list = on_disk()["pipeline_assets"];
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].state) + " " + cases[i].task_id.dump());
    EXPECT_EQ(list[i]["state"], cases[i].after);
    // A reset shows as a changed state. It must clear the task id and the error together with it,
    // while an untouched record keeps both. The media path stays in either case.
    const bool reset = std::string(cases[i].after) != cases[i].state;
    EXPECT_EQ(list[i]["task_id"], reset ? Json(nullptr) : cases[i].task_id);
    EXPECT_EQ(list[i]["error"], reset ? Json(nullptr) : Json("旧错误"));
    EXPECT_EQ(list[i]["media_path"], "/m/x.png");
  }
  EXPECT_TRUE(log.has("[asset_library] ★异常态重置 aid=" + list[0]["asset_id"].get<std::string>() +
                      " owner=场景0 旧state=failed → prompt_ready"));
}

TEST_F(AssetLibraryTest, SameContentVideoIsReusedAndDependenciesRewritten) {
  Json stored = rec(KIND_STORYBOARD_VIDEO, "E1_S2", "镜头推进");
  stored["state"] = STATE_CONFIRMED;
  put_index(index_with({stored}));

  // Same shot and prompt apart from blanks: a different fingerprint id, matched by content.
  Json same = rec(KIND_STORYBOARD_VIDEO, "E1_S2", "  镜头推进\n");
  // Makes sure the test checks what it means to: with equal ids the match would be found by id and
  // the comparison by content would never run.
  ASSERT_NE(same["asset_id"], stored["asset_id"]);
  Json changed = rec(KIND_STORYBOARD_VIDEO, "E1_S2", "镜头拉远");
  Json next = rec(KIND_STORYBOARD_VIDEO, "E1_S3", "下一镜");
  next["depends_on"] = Json::array({same["asset_id"], "Aother00000", changed["asset_id"]});
  LogCapture log;
  // The dependent clip comes first, before the item whose id is going to be replaced. Dependencies
  // can therefore be rewritten only once all items of the call have been matched.
  lib->register_pipeline_assets("P", Json::array({next, same, changed}));

  const Json list = on_disk()["pipeline_assets"];
  // The reused clip keeps its place and its id, and the clip with a really different prompt for
  // the same shot is added beside it.
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{stored["asset_id"], next["asset_id"], changed["asset_id"]}));
  EXPECT_EQ(list[0]["state"], STATE_CONFIRMED);
  EXPECT_EQ(list[0]["prompt"], "  镜头推进\n");
  // Only the id that was matched to a stored record is replaced. An id unknown to this call, and
  // one that stands for itself, stay as they are.
  EXPECT_EQ(list[1]["depends_on"], Json::array({stored["asset_id"], "Aother00000", changed["asset_id"]}));
  EXPECT_TRUE(log.has("[asset_library] ★视频同内容复用 E1_S2 (保留存量资产ID=" + stored["asset_id"].get<std::string>() + ")"));
  // Three entries in the map, one per registered item, including those that map to themselves, but
  // just one record whose list had to change.
  EXPECT_TRUE(log.has("[asset_library] ★视频依赖ID守卫: 已改写1个资产的depends_on (指纹ID→实际ID, 映射3条)"));
}

TEST_F(AssetLibraryTest, SceneImageMigratesFromTheSceneIdOwner) {
  // Three stored images whose owner is a scene id. The first has the same prompt as the new item
  // apart from blanks. The second has another prompt, but its display name contains the new
  // owner's name. The third has neither and must not be taken over.
  Json by_prompt = rec(KIND_SCENE_IMAGE, "S1", "老街夜景");
  by_prompt["state"] = STATE_GENERATED;
  by_prompt["media_path"] = "/m/s1.png";
  Json by_display = rec(KIND_SCENE_IMAGE, "S2", "别的描述");
  by_display["owner_display"] = "S2 咖啡馆";
  Json unrelated = rec(KIND_SCENE_IMAGE, "S3", "无关");
  put_index(index_with({by_prompt, by_display, unrelated}));

  LogCapture log;
  lib->register_pipeline_assets(
      "P", Json::array({rec(KIND_SCENE_IMAGE, "老街", " 老街夜景 ", Json{{"scene_id", "S1"}}),
                        rec(KIND_SCENE_IMAGE, "咖啡馆", "新描述", Json{{"scene_id", "S2"}}),
                        rec(KIND_SCENE_IMAGE, "书店", "另一个", Json{{"scene_id", "S3"}}),
                        rec(KIND_SCENE_IMAGE, "花园", "无关")}));
  const Json list = on_disk()["pipeline_assets"];
  // Three stored plus two new. The last item has the same prompt as the stored S3 image but
  // carries no scene_id, so nothing links the two and it becomes a record of its own.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["asset_id"], by_prompt["asset_id"]);
  EXPECT_EQ(list[0]["owner_ref"], "老街");
  EXPECT_EQ(list[0]["media_path"], "/m/s1.png");
  EXPECT_EQ(list[0]["extra"]["scene_id"], "S1");
  EXPECT_EQ(list[1]["owner_ref"], "咖啡馆");
  EXPECT_EQ(list[2]["owner_ref"], "S3");  // neither prompt nor display name: a new record
  EXPECT_EQ(list[3]["owner_ref"], "书店");
  EXPECT_TRUE(log.has("[asset_library] ★场景迁移复用 旧owner=S1 → 新owner=老街（保留已生成图）"));
  // The migrated image is now found under its new owner.
  lib->register_pipeline_assets("P", Json::array({rec(KIND_SCENE_IMAGE, "老街", "改了")}));
  EXPECT_EQ(on_disk()["pipeline_assets"][0]["prompt"], "改了");
}

TEST_F(AssetLibraryTest, ViewCropsAndVideosAreNotMatchedByOwner) {
  Json main = rec(KIND_CHARACTER_IMAGE, "林小雨");
  Json video = rec(KIND_STORYBOARD_VIDEO, "E1_S1", "一");
  put_index(index_with({main, video}));
  Json crop = rec(KIND_CHARACTER_IMAGE, "林小雨", "", Json{{"is_view_crop", true}});
  // The id is set by hand so that it differs from the main image's. A match could then come just
  // from kind and owner, which must not happen for a crop; otherwise the crop would overwrite the
  // main image's record.
  crop["asset_id"] = "Acrop000000";
  lib->register_pipeline_assets("P", Json::array({crop, rec(KIND_STORYBOARD_VIDEO, "E1_S1", "二")}));
  EXPECT_EQ(on_disk()["pipeline_assets"].size(), 4u);
}

TEST_F(AssetLibraryTest, MissingRequiredKeyStoresNothing) {
  put_index(index_with({rec(KIND_SCENE_IMAGE, "咖啡馆")}));
  const std::string before = slurp(index_file());
  Json bad = rec(KIND_SCENE_IMAGE, "咖啡馆");
  bad.erase("prompt");
  // The first item is valid and the second is not. The call must throw without storing the first
  // one either: a registration is stored as a whole or not at all.
  EXPECT_THROW(lib->register_pipeline_assets("P", Json::array({rec(KIND_SCENE_IMAGE, "新"), bad})), KeyError);
  Json no_id = rec(KIND_SCENE_IMAGE, "x");
  no_id.erase("asset_id");
  EXPECT_THROW(lib->register_pipeline_assets("P", Json::array({no_id})), KeyError);
  EXPECT_EQ(slurp(index_file()), before);
}

// --- listing and states -------------------------------------------------------------------

TEST_F(AssetLibraryTest, StackIdsAndCategories) {
  struct Case {
    Json asset;
    const char* stack;
    const char* category;
  };
  // Characters are stacked by owner, or by id when the owner is empty. Storyboard kinds are
  // stacked by shot: extra.shot_id if present, else the owner up to the slash (E1_S3/seg2 gives
  // E1_S3), else "other". Everything else is a stack of its own. An extra of null and an empty
  // object must both be accepted.
  const Case cases[] = {
      {{{"kind", "character_image"}, {"owner_ref", "林小雨"}, {"asset_id", "A1"}}, "char_林小雨", "character"},
      {{{"kind", "character_image"}, {"owner_ref", ""}, {"asset_id", "A1"}}, "char_A1", "character"},
      {{{"kind", "storyboard_video"}, {"extra", {{"shot_id", "E1_S3"}}}, {"owner_ref", "x/y"}}, "shot_E1_S3",
       "storyboard_video_group"},
      {{{"kind", "storyboard_segment"}, {"extra", nullptr}, {"owner_ref", "E1_S3/seg2"}}, "shot_E1_S3",
       "storyboard_video_group"},
      {{{"kind", "storyboard_keyframe"}, {"owner_ref", "E2"}}, "shot_E2", "storyboard_image_group"},
      {{{"kind", "storyboard_image"}}, "shot_other", "storyboard_image_group"},
      {{{"kind", "scene_image"}, {"owner_ref", "咖啡馆"}, {"asset_id", "A2"}}, "single_A2", "scene"},
      {{{"kind", "script"}, {"asset_id", "T1"}}, "single_T1", "script"},
      {Json::object(), "single_", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset.dump());
    EXPECT_EQ(AssetLibrary::compute_stack_id(c.asset), c.stack);
    EXPECT_EQ(AssetLibrary::compute_category(c.asset), c.category);
  }
}

// The grouped listing sets on each record what compute_stack_id and compute_category give,
// whatever its kind: a known one, an unknown one, null or no text.
TEST_F(AssetLibraryTest, GroupedListingSetsStackIdAndCategory) {
  const std::vector<Json> records = {
      {{"kind", "character_image"}, {"owner_ref", "林小雨"}, {"asset_id", "A1"}},
      {{"kind", "storyboard_segment"}, {"owner_ref", "E1_S3/seg2"}, {"asset_id", "A2"}},
      {{"kind", "scene_image"}, {"asset_id", "A3"}},
      {{"kind", "odd_kind"}, {"asset_id", "A4"}},
      {{"kind", nullptr}, {"asset_id", "A5"}},
      {{"kind", 7}, {"asset_id", "A6"}},
  };
  put_index(index_with(records));
  const Json grouped = lib->list_pipeline_assets_grouped("P");
  size_t seen = 0;
  // The inner loop takes each record by value so that the two added fields can be removed again
  // before the static functions are asked. They then see the record as it is stored.
  for (const auto& [kind, list] : grouped.items())
    for (Json r : list) {
      SCOPED_TRACE(r.dump());
      const Json stack = r["stack_id"], category = r["category"];
      r.erase("stack_id");
      r.erase("category");
      EXPECT_EQ(stack, AssetLibrary::compute_stack_id(r));
      EXPECT_EQ(category, AssetLibrary::compute_category(r));
      ++seen;
    }
  // Without this count the test would pass if records with a null or numeric kind were simply left
  // out of the listing.
  EXPECT_EQ(seen, records.size());
}

TEST_F(AssetLibraryTest, GroupedListingOrder) {
  std::vector<std::string> all;
  for (auto k : ALL_KINDS) all.emplace_back(k);
  // A project without any assets still gets every known kind as a key, each with an empty list, so
  // the reader need not test for missing groups.
  EXPECT_EQ(keys_of(lib->list_pipeline_assets_grouped("P")), all);
  for (const Json& v : lib->list_pipeline_assets_grouped("P")) EXPECT_EQ(v, Json::array());

  // A null creation time removes the key altogether, which gives a record without a stamp rather
  // than one with a null stamp.
  auto at = [&](const char* owner, Json created, const char* kind = KIND_SCENE_IMAGE) {
    Json r = rec(kind, owner);
    if (created.is_null()) r.erase("created_at");
    else r["created_at"] = created;
    return r;
  };
  put_index(index_with({at("b", "2026-01-02 00:00:00"), at("a", "2026-01-01 00:00:00"), at("c", "2026-01-02 00:00:00"),
                        at("none", nullptr), at("sb", "2026-01-01 00:00:00", KIND_STORYBOARD_IMAGE),
                        at("kf", "2026-01-01 00:00:00", KIND_STORYBOARD_KEYFRAME)}));
  const Json g = lib->list_pipeline_assets_grouped("P");
  // This kind is not among ALL_KINDS, so its group exists only when a record has it, and comes
  // after the fixed ones.
  all.push_back(KIND_STORYBOARD_IMAGE);
  EXPECT_EQ(keys_of(g), all);
  std::vector<std::string> owners;
  for (const Json& r : g[KIND_SCENE_IMAGE]) owners.push_back(r["owner_ref"]);
  // Sorted by creation time within a kind. A record without a stamp comes first, and equal stamps
  // keep the stored order, so b stays before c.
  EXPECT_EQ(owners, (std::vector<std::string>{"none", "a", "b", "c"}));
  EXPECT_EQ(g[KIND_STORYBOARD_KEYFRAME][0]["category"], "storyboard_image_group");
  EXPECT_EQ(g[KIND_SCENE_IMAGE][0]["stack_id"], "single_" + g[KIND_SCENE_IMAGE][0]["asset_id"].get<std::string>());
  // The stack id belongs to the listing alone; writing it into the index would leave a stale copy
  // once the owner or shot changes.
  EXPECT_FALSE(on_disk()["pipeline_assets"][0].contains("stack_id"));
}

TEST_F(AssetLibraryTest, SetAssetStateStoresWhatItIsGiven) {
  Json r = rec(KIND_SCENE_IMAGE, "咖啡馆");
  r["media_path"] = "/m/a.png";
  r["seed"] = 42;
  put_index(index_with({r}));
  const std::string id = r["asset_id"];

  auto q = lib->set_asset_state("P", id, STATE_QUEUED, Json{{"task_id", "t1"}});
  ASSERT_TRUE(q);
  EXPECT_EQ(on_disk()["pipeline_assets"][0]["task_id"], "t1");
  // A task that is not the asset's own changes nothing.
  const std::string before = slurp(index_file());
  // The last argument is the task the caller believes the asset belongs to. The record now holds
  // t1, so a late report from t0 must be dropped; otherwise an old task could mark a newer run as
  // failed.
  EXPECT_FALSE(lib->set_asset_state("P", id, STATE_FAILED, Json{{"error", "x"}}, std::string("t0")));
  EXPECT_FALSE(lib->set_asset_state("P", "Anone", STATE_FAILED));
  EXPECT_EQ(slurp(index_file()), before);

  // A null in the fields is stored as null, which is how a caller clears a value. Fields that are
  // not named, such as media_path and seed, stay.
  auto back = lib->set_asset_state("P", id, STATE_PROMPT_READY, Json{{"task_id", nullptr}, {"error", nullptr}},
                                   std::string("t1"));
  ASSERT_TRUE(back);
  const Json stored = on_disk()["pipeline_assets"][0];
  EXPECT_EQ(stored, *back);
  EXPECT_EQ(stored["state"], STATE_PROMPT_READY);
  EXPECT_TRUE(stored["task_id"].is_null());
  EXPECT_TRUE(stored["error"].is_null());
  EXPECT_EQ(stored["media_path"], "/m/a.png");
  EXPECT_EQ(stored["seed"], 42);

  // The state is not checked against a list, and extra is replaced as a whole here. That differs
  // from update_asset_fields, which merges it key by key.
  EXPECT_EQ((*lib->set_asset_state("P", id, "weird", Json{{"extra", {{"only", 1}}}, {"new_key", true}}))["extra"],
            (Json{{"only", 1}}));
  EXPECT_EQ(on_disk()["pipeline_assets"][0]["state"], "weird");
  EXPECT_EQ(on_disk()["pipeline_assets"][0]["new_key"], true);
}

// --- uploads as pipeline assets ---------------------------------------------------------------

TEST_F(AssetLibraryTest, UploadReplacesTheDerivedRecordInPlace) {
  Json derived = rec(KIND_SCENE_IMAGE, "咖啡馆", "温暖的咖啡馆", Json{{"tag", "S1"}, {"scene_id", "S1"}});
  derived["depends_on"] = Json::array({"Aa"});
  derived["task_id"] = "t9";
  derived["owner_display"] = "S1 咖啡馆";
  // The derived record is second in the list, so the check on list[1] below shows that the upload
  // took its place and was not appended.
  put_index(index_with({rec(KIND_CHARACTER_IMAGE, "x"), derived}));

  const Json up = lib->add_pipeline_file_asset("P", source("my.jpg", "mine"), KIND_SCENE_IMAGE, "咖啡馆", "新标签", "说明");
  EXPECT_EQ(keys_of(up), (std::vector<std::string>{"asset_id", "kind", "owner_ref", "owner_display", "view",
                                                   "stage_source", "prompt", "state", "media_path", "media_url",
                                                   "media_type", "task_id", "seed", "depends_on", "extra", "error",
                                                   "history", "notes", "created_at", "updated_at"}));
  const Json list = on_disk()["pipeline_assets"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], up);
  EXPECT_EQ(up["asset_id"], derived["asset_id"]);
  EXPECT_EQ(up["state"], STATE_CONFIRMED);
  EXPECT_EQ(up["prompt"], "温暖的咖啡馆");
  EXPECT_EQ(up["depends_on"], Json::array({"Aa"}));
  // The extra fields are merged: the tag given with the upload wins over the derived one, scene_id
  // survives, and manual_upload is added.
  EXPECT_EQ(up["extra"], (Json{{"tag", "新标签"}, {"scene_id", "S1"}, {"manual_upload", true}}));
  // The derived record had no media, so there is no past version to list.
  EXPECT_EQ(up["history"], Json::array());
  EXPECT_TRUE(up["task_id"].is_null());
  // the place keeps its label; only the image is the user's
  EXPECT_EQ(up["owner_display"], "S1 咖啡馆");
  EXPECT_EQ(up["media_type"], "image");
  const fs::path media = path_from(up["media_path"].get<std::string>());
  EXPECT_EQ(media.parent_path(), tmp.path / "assets" / "P" / "pipeline" / "scene_image");
  // The upload must not be stored under the plain id, because that is where a generated file of
  // the same asset would lie and one would overwrite the other.
  EXPECT_NE(media.filename(), derived["asset_id"].get<std::string>() + ".jpg");
  EXPECT_EQ(slurp(media), "mine");
}

TEST_F(AssetLibraryTest, UploadOverGeneratedMediaKeepsTheOldFileAndOneHistoryEntry) {
  // A generated image at the place a download puts it.
  Json gen = rec(KIND_CHARACTER_IMAGE, "林小雨");
  const fs::path generated = tmp.path / "assets" / "P" / "pipeline" / "character_image" /
                             (gen["asset_id"].get<std::string>() + ".png");
  fs::create_directories(generated.parent_path());
  spit(generated, "generated");
  gen["state"] = STATE_GENERATED;
  gen["media_path"] = path_str(generated);
  gen["updated_at"] = "2026-01-01 10:00:00";
  put_index(index_with({gen}));

  const Json first = lib->add_pipeline_file_asset("P", source("a.png", "upload1"), KIND_CHARACTER_IMAGE, "林小雨");
  // The upload has the same extension as the generated image, so a name built from the id alone
  // would have destroyed it. The history entry below points at this file and is useful only while
  // it exists.
  EXPECT_EQ(slurp(generated), "generated");
  ASSERT_EQ(first["history"].size(), 1u);
  EXPECT_EQ(first["history"][0], (Json{{"media_path", path_str(generated)}, {"state", STATE_GENERATED},
                                       {"time", "2026-01-01 10:00:00"}, {"action", "replaced_by_upload"}}));

  // The second upload replaces the first one, which is now the media to be archived. The history
  // grows to two entries, and each of the three files keeps its own content.
  const Json second = lib->add_pipeline_file_asset("P", source("b.png", "upload2"), KIND_CHARACTER_IMAGE, "林小雨");
  EXPECT_EQ(on_disk()["pipeline_assets"].size(), 1u);
  ASSERT_EQ(second["history"].size(), 2u);
  EXPECT_EQ(second["history"][1]["media_path"], first["media_path"]);
  EXPECT_EQ(second["history"][1]["state"], STATE_CONFIRMED);
  EXPECT_EQ(slurp(path_from(first["media_path"].get<std::string>())), "upload1");
  EXPECT_EQ(slurp(path_from(second["media_path"].get<std::string>())), "upload2");
}

TEST_F(AssetLibraryTest, UploadNamesTypesAndRefusals) {
  // Without an owner there is nothing to derive a stable id from, so each such upload gets a new
  // id and two of them stay separate records.
  const Json u1 = lib->add_pipeline_file_asset("P", source("clip.MP4"), KIND_STORYBOARD_VIDEO, "");
  const Json u2 = lib->add_pipeline_file_asset("P", source("clip.mp4"), KIND_STORYBOARD_VIDEO, "");
  EXPECT_EQ(u1["asset_id"].get<std::string>()[0], 'U');
  EXPECT_EQ(u1["asset_id"].get<std::string>().size(), 7u);
  EXPECT_NE(u1["asset_id"], u2["asset_id"]);
  EXPECT_EQ(u1["owner_display"], "自定义storyboard_video");
  EXPECT_EQ(u1["media_type"], "image");  // the comparison is case-sensitive
  EXPECT_EQ(u2["media_type"], "video");
  // No extension and no kind: the file is stored as .png, directly in the pipeline folder, and the
  // id is the one derived from the empty kind and the owner.
  const Json bare = lib->add_pipeline_file_asset("P", source("noext"), "", "主角");
  EXPECT_EQ(bare["asset_id"], asset_id_for("", "主角"));
  EXPECT_EQ(bare["media_path"].get<std::string>().substr(bare["media_path"].get<std::string>().size() - 4), ".png");
  EXPECT_EQ(path_from(bare["media_path"].get<std::string>()).parent_path().filename(), "pipeline");

  // A stored crop or fingerprinted video of that owner is a different id: added beside it.
  Json crop = rec(KIND_CHARACTER_IMAGE, "林小雨", "", nullptr, "front");
  put_index(index_with({crop}), "Q");
  lib->add_pipeline_file_asset("Q", source("c.png"), KIND_CHARACTER_IMAGE, "林小雨");
  EXPECT_EQ(on_disk("Q")["pipeline_assets"].size(), 2u);

  const std::string before = slurp(index_file("Q"));
  for (const char* bad : {"..", "a/b"})
    EXPECT_THROW(lib->add_pipeline_file_asset("Q", source("d.png"), bad, "x"), ValueError);
  EXPECT_EQ(slurp(index_file("Q")), before);
  // A refused kind must not leave a folder behind, so just the folder of the earlier valid upload
  // may be found here.
  std::vector<std::string> folders;
  for (const auto& f : fs::directory_iterator(tmp.path / "assets" / "Q" / "pipeline")) folders.push_back(f.path().filename());
  EXPECT_EQ(folders, std::vector<std::string>{KIND_CHARACTER_IMAGE});
}

TEST_F(AssetLibraryTest, MediaUrlIsPercentEncoded) {
  // The project id is an allowed name but holds a space, an ampersand and a hash. Left as they are
  // in the address, the last two would end the path value early.
  const Json up = lib->add_pipeline_file_asset("my proj&#1", source("a b.png"), KIND_SCENE_IMAGE, "咖啡馆");
  const std::string url = up["media_url"];
  const std::string path = up["media_path"];
  EXPECT_NE(path.find("my proj&#1"), std::string::npos);
  EXPECT_EQ(url.rfind("/api/asset_file?path=", 0), 0u);
  // 21 is the length of "/api/asset_file?path=", so this cuts out the encoded path between that
  // prefix and the version parameter. In it the project id reads my%20proj%26%231, and decoding
  // has to give back the stored path exactly.
  const std::string encoded = url.substr(21, url.find("&_v=") - 21);
  EXPECT_EQ(encoded.find_first_of(" &#"), std::string::npos) << url;
  EXPECT_NE(encoded.find("my%20proj%26%231"), std::string::npos) << url;
  EXPECT_EQ(url_decode(encoded), path);
  EXPECT_GT(std::stoll(url.substr(url.find("&_v=") + 4)), 1700000000);
}

// --- lookups and edits ------------------------------------------------------------------------

TEST_F(AssetLibraryTest, ConfirmedAssetForWithViewsAndSceneFallbacks) {
  // The view comes before the prompt here, the other way round from rec(). Each prompt is
  // different so that the cases below can tell which record was returned.
  auto confirmed = [&](const char* kind, const char* owner, const char* view, const char* prompt) {
    Json r = rec(kind, owner, prompt, nullptr, view);
    r["state"] = STATE_CONFIRMED;
    return r;
  };
  Json ready = rec(KIND_CHARACTER_IMAGE, "林小雨");
  // The first record matches kind and owner but is not confirmed, so it must be passed over
  // although it is stored first.
  put_index(index_with({ready, confirmed(KIND_CHARACTER_IMAGE, "林小雨", "front", "f"),
                        confirmed(KIND_CHARACTER_IMAGE, "林小雨", "", "main"),
                        confirmed(KIND_CHARACTER_IMAGE, "林小雨", "", "second"),
                        confirmed(KIND_SCENE_IMAGE, "咖啡馆", "", "by name"),
                        confirmed(KIND_SCENE_IMAGE, "S2", "side", "by id")}));
  // The first scene's name has blanks around it. It has to be trimmed before it is compared with
  // the owner stored in the index, or asking for S1 would find nothing.
  spit(tmp.path / "projects" / "P" / "scenes.json",
       R"({"scenes": [{"scene_id": "S1", "name": " 咖啡馆 "}, {"scene_id": "S2", "name": "老街"}]})");

  struct Case {
    const char *kind, *owner, *view, *prompt;  // prompt of the expected record; nullptr: none
  };
  const Case cases[] = {
      {KIND_CHARACTER_IMAGE, "林小雨", "", "f"},     // any view, first stored
      {KIND_CHARACTER_IMAGE, "林小雨", "side", nullptr},
      {KIND_CHARACTER_IMAGE, "林小雨", "front", "f"},
      {KIND_SCENE_IMAGE, "S1", "", "by name"},       // id asked, stored under the name
      {KIND_SCENE_IMAGE, "老街", "", "by id"},        // name asked, stored under the id
      {KIND_SCENE_IMAGE, "老街", "front", "by id"},   // the fallbacks ignore the view
      {KIND_SCENE_IMAGE, " 咖啡馆 ", "", nullptr},     // the key itself is not trimmed
      {KIND_CHARACTER_IMAGE, "S1", "", nullptr},     // no fallback for other kinds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.owner + " " + c.view);
    auto hit = lib->confirmed_asset_for("P", c.kind, c.owner, c.view);
    if (!c.prompt) {
      EXPECT_FALSE(hit);
      continue;
    }
    ASSERT_TRUE(hit);
    EXPECT_EQ((*hit)["prompt"], c.prompt);
  }
  EXPECT_EQ(lib->scene_field("P", "S1", "name"), std::optional<std::string>("咖啡馆"));
  EXPECT_EQ(lib->scene_field("P", "咖啡馆", "scene_id"), std::optional<std::string>("S1"));

  // Text that is no JSON, a list as the root, and a scene whose name is a number. Each must read
  // as no such scene rather than throw, so a bad scenes file costs the fallback and nothing else.
  for (const char* broken : {"{not json", "[1]", R"({"scenes": [{"name": 5}]})"}) {
    spit(tmp.path / "projects" / "P" / "scenes.json", broken);
    EXPECT_FALSE(lib->scene_field("P", "S1", "name")) << broken;
    EXPECT_FALSE(lib->confirmed_asset_for("P", KIND_SCENE_IMAGE, "S1")) << broken;
  }
  fs::remove(tmp.path / "projects" / "P" / "scenes.json");
  EXPECT_FALSE(lib->confirmed_asset_for("P", KIND_SCENE_IMAGE, "S1"));
}

TEST_F(AssetLibraryTest, TagLookupOrder) {
  auto tagged = [&](const char* owner, const char* created, const char* state = STATE_CONFIRMED,
                    const char* kind = KIND_CHARACTER_IMAGE) {
    Json r = rec(kind, owner, "p", Json{{"tag", "C1"}});
    r["state"] = state;
    r["created_at"] = created;
    return r;
  };
  // All five carry the same tag. The newest of all is merely generated and so never wins; the
  // newest confirmed one is a scene image, which matters when no kind is asked for.
  put_index(index_with({tagged("甲", "2026-01-01 00:00:00"), tagged("乙", "2026-01-03 00:00:00"),
                        tagged("丙", "2026-01-03 00:00:00"), tagged("丁", "2026-01-09 00:00:00", STATE_GENERATED),
                        tagged("戊", "2026-01-05 00:00:00", STATE_CONFIRMED, KIND_SCENE_IMAGE)}));
  using Owners = std::optional<std::vector<std::string>>;
  struct Case {
    const char* tag;
    const char* kind;
    Owners owners;
    const char* expected;
  };
  // Owners left unset means no filter, while an empty list of owners matches nobody. The two must
  // not be confused: the first gives a result for C1 and the second gives none. An empty tag finds
  // nothing either.
  const Case cases[] = {
      {"C1", "", std::nullopt, "戊"},
      {"C1", KIND_CHARACTER_IMAGE, std::nullopt, "乙"},  // equal stamps: the one stored first
      {"C1", KIND_CHARACTER_IMAGE, Owners({"甲", "丙"}), "丙"},
      {"C1", "", Owners(std::vector<std::string>{}), nullptr},
      {"C1", KIND_CHARACTER_IMAGE, Owners({"丁"}), nullptr},  // not confirmed
      {"", "", std::nullopt, nullptr},
      {"C2", "", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + "/" + c.kind);
    auto hit = lib->find_asset_by_tag("P", c.tag, c.kind, c.owners);
    if (!c.expected) {
      EXPECT_FALSE(hit);
    } else {
      ASSERT_TRUE(hit);
      EXPECT_EQ((*hit)["owner_ref"], c.expected);
    }
  }
}

TEST_F(AssetLibraryTest, CustomTextAssetIsTheNewestManualText) {
  EXPECT_FALSE(lib->get_custom_text_asset("P", "script"));
  const Json a = lib->add_text_asset("P", "script", "", "", "一");
  const Json b = lib->add_text_asset("P", "script", "", "", "二");
  // The stamps are set by hand because both texts may be added within the same second. The first
  // one is made the newer, so taking simply the last stored record would fail the next check.
  lib->index().update("P", [](Json& idx) {
    idx["pipeline_assets"][0]["created_at"] = "2026-01-02 00:00:00";
    idx["pipeline_assets"][1]["created_at"] = "2026-01-01 00:00:00";
    return true;
  });
  EXPECT_EQ((*lib->get_custom_text_asset("P", "script"))["asset_id"], a["asset_id"]);
  // Once its state changes, the newest text no longer counts and the older one is returned.
  lib->set_asset_state("P", a["asset_id"], STATE_GENERATED);
  EXPECT_EQ((*lib->get_custom_text_asset("P", "script"))["asset_id"], b["asset_id"]);
  EXPECT_FALSE(lib->get_custom_text_asset("P", "outline"));
}

TEST_F(AssetLibraryTest, FieldEditsAndRedo) {
  Json r = rec(KIND_CHARACTER_IMAGE, "林小雨", "p", Json{{"tag", "C1"}, {"is_crowd", false}, {"nested", {{"a", 1}}}});
  r["state"] = STATE_CONFIRMED;
  r["media_path"] = "/m/a.png";
  r["media_url"] = "/u";
  r["media_type"] = "image";
  r["seed"] = 5;
  r["task_id"] = "t";
  r["error"] = "e";
  Json plain = rec(KIND_SCENE_IMAGE, "咖啡馆");
  plain["seed"] = 0;
  put_index(index_with({r, plain}));
  const std::string id = r["asset_id"];

  // Extra is merged one level deep: tag and is_crowd stay, but "nested" is replaced as a whole, so
  // {"a": 1} becomes {"b": 2} and not both. The updated_at in the request is overridden by the
  // library's own stamp.
  auto f = lib->update_asset_fields("P", id, Json{{"extra", {{"user_revised", true}, {"nested", {{"b", 2}}}}},
                                                  {"gen_params", {{"w", 1}}}, {"updated_at", "1999"}});
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["extra"], (Json{{"tag", "C1"}, {"is_crowd", false}, {"nested", {{"b", 2}}}, {"user_revised", true}}));
  EXPECT_EQ((*f)["gen_params"], (Json{{"w", 1}}));
  EXPECT_NE((*f)["updated_at"], "1999");
  EXPECT_EQ((*lib->update_asset_prompt("P", id, "新提示"))["prompt"], "新提示");
  EXPECT_EQ(on_disk()["pipeline_assets"][0]["state"], STATE_CONFIRMED);

  // The flag asks to keep the seed. The media fields, the task and the error are cleared all the
  // same, and the previous version goes into the history first, so the old file can still be
  // found.
  auto kept = lib->redo_asset("P", id, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["state"], STATE_PROMPT_READY);
  EXPECT_EQ((*kept)["seed"], 5);
  for (const char* k : {"media_path", "media_url", "media_type", "task_id", "error"}) EXPECT_TRUE((*kept)[k].is_null()) << k;
  ASSERT_EQ((*kept)["history"].size(), 1u);
  EXPECT_EQ(keys_of((*kept)["history"][0]), (std::vector<std::string>{"seed", "media_path", "at"}));
  EXPECT_EQ((*kept)["history"][0]["media_path"], "/m/a.png");
  EXPECT_EQ((*kept)["prompt"], "新提示");
  // Seed only: another entry; then nothing left to archive.
  EXPECT_EQ((*lib->redo_asset("P", id))["history"].size(), 2u);
  EXPECT_EQ((*lib->redo_asset("P", id))["history"].size(), 2u);
  // A seed of 0 without media counts as nothing to archive, so no empty history entry is made.
  EXPECT_EQ((*lib->redo_asset("P", plain["asset_id"]))["history"], Json::array());
  EXPECT_EQ(on_disk()["pipeline_assets"][0]["history"].size(), 2u);

  const std::string before = slurp(index_file());
  EXPECT_FALSE(lib->update_asset_fields("P", "Anone", Json{{"prompt", "x"}}));
  EXPECT_FALSE(lib->update_asset_prompt("P", "Anone", "x"));
  EXPECT_FALSE(lib->redo_asset("P", "Anone"));
  EXPECT_FALSE(lib->replace_media("P", "Anone", source("x.png")));
  EXPECT_EQ(slurp(index_file()), before);
}

// A redo that keeps the made media and is put back: the record is the old version again, and
// the history no longer lists that version as a past one; an older version stays listed.
TEST_F(AssetLibraryTest, ARedoPutBackLeavesTheHistoryAsItWas) {
  Json r = rec(KIND_STORYBOARD_VIDEO, "S1", "p");
  r["state"] = STATE_CONFIRMED;
  r["media_path"] = "/m/a.mp4";
  r["media_type"] = "video";
  r["seed"] = 5;
  // An older entry with the same media path but another seed. Putting the redo back must remove
  // the entry the redo added and not this one, so the path alone is not enough to tell them apart.
  r["history"] = Json::array({Json{{"seed", 3}, {"media_path", "/m/a.mp4"}, {"at", "2026-01-01 00:00:00"}}});
  put_index(index_with({r}));
  const std::string id = r["asset_id"];
  // Seed not kept, media kept. The new version is archived as usual, while the record still shows
  // the old clip until a new one arrives.
  Json redone = *lib->redo_asset("P", id, false, true);
  ASSERT_EQ(redone["history"].size(), 2u);
  EXPECT_EQ(redone["media_path"], "/m/a.mp4");
  ASSERT_TRUE(AssetLibrary::put_back_redone(redone, "重做未能开始"));
  EXPECT_EQ(redone["state"], STATE_CONFIRMED);
  EXPECT_EQ(redone["seed"], 5);
  EXPECT_EQ(redone["history"], r["history"]);
  // Nothing kept: nothing put back, the history untouched.
  EXPECT_FALSE(AssetLibrary::put_back_redone(redone, "x"));
  EXPECT_EQ(redone["history"], r["history"]);
  // A record without a history gains none.
  Json bare = rec(KIND_STORYBOARD_VIDEO, "S2", "p");
  bare.erase("history");
  // What put_back_redone works from: the old values lie in the record's own extra under redo_kept,
  // so a record can be restored without the library or the index.
  bare["extra"] = Json{{"redo_kept", {{"state", STATE_CONFIRMED}, {"media_path", "/m/b.mp4"}}}};
  ASSERT_TRUE(AssetLibrary::put_back_redone(bare, "x"));
  EXPECT_FALSE(bare.contains("history"));
}

TEST_F(AssetLibraryTest, ReplaceMedia) {
  Json r = rec(KIND_STORYBOARD_VIDEO, "E1_S1", "p");
  r["state"] = STATE_GENERATED;
  put_index(index_with({r}));
  const Json manual = lib->add_asset("P", source("m.png"));
  const std::string id = r["asset_id"];
  // Unlike an upload through add_pipeline_file_asset, a replacement is stored under the asset's id
  // directly in the pipeline folder, and the state stays as it was.
  auto caps = lib->replace_media("P", id, source("clip.MP4", "v1"));
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["media_type"], "image");
  EXPECT_EQ((*caps)["media_path"], path_str(tmp.path / "assets" / "P" / "pipeline" / (id + ".MP4")));
  EXPECT_EQ((*caps)["state"], STATE_GENERATED);
  auto bare = lib->replace_media("P", id, source("noext", "v2"));
  EXPECT_EQ((*bare)["media_path"], path_str(tmp.path / "assets" / "P" / "pipeline" / (id + ".png")));
  EXPECT_EQ((*lib->replace_media("P", id, source("c.webm")))["media_type"], "video");

  const std::string before = slurp(index_file());
  // A manual asset exists in the same index but is no pipeline asset, so its id must be answered
  // like an unknown one.
  EXPECT_FALSE(lib->replace_media("P", manual["asset_id"], source("y.png")));
  EXPECT_EQ(slurp(index_file()), before);
}

// --- statistics and recognition ---------------------------------------------------------------

TEST_F(AssetLibraryTest, Statistics) {
  const Json zero = lib->asset_stats("P");
  std::vector<std::string> all;
  for (auto k : ALL_KINDS) all.emplace_back(k);
  EXPECT_EQ(keys_of(zero), all);
  for (const Json& c : zero)
    EXPECT_EQ(c, (Json{{"total", 0}, {"confirmed", 0}, {"generated", 0}, {"generating", 0}, {"failed", 0},
                       {"prompt_ready", 0}}));

  auto in = [&](const char* kind, const char* state) {
    // A random owner gives each record an id of its own, though several share a kind.
    Json r = rec(kind, random_hex(4));
    r["state"] = state;
    return r;
  };
  put_index(index_with({in(KIND_SCENE_IMAGE, STATE_QUEUED), in(KIND_SCENE_IMAGE, STATE_GENERATING),
                        in(KIND_STORYBOARD_IMAGE, STATE_CONFIRMED), in(KIND_CHARACTER_IMAGE, "odd"),
                        in(KIND_CHARACTER_IMAGE, STATE_CONFIRMED), in(KIND_CHARACTER_IMAGE, STATE_FAILED)}));
  const Json s = lib->asset_stats("P");
  // Queued and generating are counted together, so one of each gives 2.
  EXPECT_EQ(s[KIND_SCENE_IMAGE], (Json{{"total", 2}, {"confirmed", 0}, {"generated", 0}, {"generating", 2},
                                       {"failed", 0}, {"prompt_ready", 0}}));
  // A state that is not known adds to the total alone: three records, but just one confirmed and
  // one failed.
  EXPECT_EQ(s[KIND_CHARACTER_IMAGE], (Json{{"total", 3}, {"confirmed", 1}, {"generated", 0}, {"generating", 0},
                                           {"failed", 1}, {"prompt_ready", 0}}));
  // This kind is not in ALL_KINDS, so it gets no entry even though a record of it is stored.
  EXPECT_FALSE(s.contains(KIND_STORYBOARD_IMAGE));
}

TEST_F(AssetLibraryTest, OwnerPromptWithoutCandidatesIsTheGoldenText) {
  EXPECT_EQ(AssetLibrary::owner_prompt(nullptr, Json::array()),
            "请分析这张图片，判断它最可能属于以下哪个角色或哪个场景。\n\n\n\n\n\n请返回 JSON：\n"
            "{\"match_type\":\"character|scene|none\",\"owner_ref\":\"角色名或场景id\",\"confidence\":0.0-1.0,"
            "\"reason\":\"判断理由\"}\n\n如果无法判断，match_type 为 none，owner_ref 为空。只输出 JSON。");
  // Longer than the limit on purpose: the expected text below holds the first 80 of these 100
  // characters.
  const std::string long_text(100, 'x');
  // A missing name is printed as "?", but a null name as "None". For scenes a missing name or
  // description is left blank, and a numeric id is printed as it is.
  const std::string p = AssetLibrary::owner_prompt(
      Json::array({Json{{"appearance", long_text}}, Json{{"name", nullptr}, {"appearance", "短发"}}}),
      Json::array({Json{{"scene_id", "S1"}, {"name", "咖啡馆"}, {"description", "温暖"}}, Json{{"scene_id", 3}}}));
  EXPECT_NE(p.find("\n\n角色清单：\n- ?: " + std::string(80, 'x') + "\n- None: 短发\n\n场景清单：\n- S1 咖啡馆: 温暖\n- 3 : \n\n请返回"),
            std::string::npos)
      << p;
  EXPECT_THROW(AssetLibrary::owner_prompt(Json::array({Json{{"appearance", 5}}}), nullptr), TypeError);
}

TEST_F(AssetLibraryTest, RecognizeOwnerAnswers) {
  struct Case {
    std::string answer;
    Json expected;
  };
  // The shape returned whenever no usable answer was obtained; the reason is what tells the
  // failures apart.
  auto fixed = [](const std::string& reason) {
    return Json{{"match_type", "none"}, {"owner_ref", ""}, {"confidence", 0}, {"reason", reason}};
  };
  // The object is found inside code fences and surrounding talk. Its fields are returned
  // unchecked: a confidence that is a text stays one, and missing fields are not filled in.
  // Without braces the reason is a fixed text, while braces around bad JSON give the parser's
  // message. In {"match_type": } the closing brace is character 15 counted from 0, hence column
  // 16. Braces in the wrong order give an error at character 0.
  const Case cases[] = {
      {"```json\n{\"match_type\":\"character\",\"owner_ref\":\"林小雨\",\"confidence\":0.9,\"reason\":\"长发\"}\n```",
       Json{{"match_type", "character"}, {"owner_ref", "林小雨"}, {"confidence", 0.9}, {"reason", "长发"}}},
      {"我认为：```json {\"match_type\":\"scene\",\"owner_ref\":\"S1\",\"confidence\":\"高\"} ``` 以上",
       Json{{"match_type", "scene"}, {"owner_ref", "S1"}, {"confidence", "高"}}},
      {"  ```\n{\"confidence\": 1}```  ", Json{{"confidence", 1}}},
      {"无法判断这张图片", fixed("解析失败")},
      {"{\"match_type\": }", fixed("识别出错: Expecting value: line 1 column 16 (char 15)")},
      {"} 先右后左 {", fixed("识别出错: Expecting value: line 1 column 1 (char 0)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    vision_answer = c.answer;
    EXPECT_EQ(lib->recognize_owner("P", "/img.png"), c.expected);
  }
  // Must stop the test here if nothing was recorded, since the lines below read the first element.
  ASSERT_FALSE(vision_calls.empty());
  EXPECT_EQ(vision_calls[0].image_path, "/img.png");
  EXPECT_EQ(vision_calls[0].system_prompt, "你是一位视觉分析助手，擅长根据图片内容和文字描述进行匹配判断。");
  EXPECT_EQ(vision_calls[0].max_tokens, 512);
  EXPECT_DOUBLE_EQ(vision_calls[0].temperature, 0.3);

  vision_error = true;
  EXPECT_EQ(lib->recognize_owner("P", "/img.png"), fixed("识别出错: 等待超时"));
  engine_up = false;
  // vision_error is still set at this point, so a call would be both counted and answered with the
  // timeout text. The different reason and the unchanged count show that the engine is checked
  // before any request is sent.
  const size_t calls = vision_calls.size();
  EXPECT_EQ(lib->recognize_owner("P", "/img.png"), fixed("ComfyUI未运行"));
  EXPECT_EQ(vision_calls.size(), calls);
}

// A library built without an engine. Work on the index goes on as usual, and an unknown task is
// treated as dead, but what needs the engine throws ImportError to the caller; recognize_owner
// does not turn it into a "none" answer.
TEST(AssetLibraryUnwired, NoTaskIsKnownAndTheEngineIsMissing) {
  TempFolder tmp("asset_library_unwired");
  AssetLibrary lib(tmp.path / "projects", tmp.path / "assets");
  EXPECT_FALSE(lib.is_task_alive("t1"));
  Json r = make_asset(KIND_SCENE_IMAGE, "咖啡馆", "p", "scenes");
  r["state"] = STATE_QUEUED;
  r["task_id"] = "t1";
  lib.register_pipeline_assets("P", Json::array({r}));
  // Registered twice on purpose. The first call stores the new record as given, still queued; the
  // second finds it stored, sees that its task is not alive and resets it.
  lib.register_pipeline_assets("P", Json::array({r}));
  EXPECT_EQ((*lib.get_asset("P", r["asset_id"]))["state"], STATE_PROMPT_READY);
  EXPECT_THROW(lib.recognize_owner("P", "/x.png"), ImportError);
  EXPECT_THROW(lib.save_media_from_url("P", "A1", "http://127.0.0.1:1/view", "image"), ImportError);
}

}  // namespace
}  // namespace orvane::production
