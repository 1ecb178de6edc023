// The asset index store on its own (no library, no asset folder): where the files lie, and
// which updates write.
#include "production/assets/asset_index_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/record_file.h"
#include "log_capture.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::LogCapture;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// An index of seven pipeline assets in several states and one manual asset.
Json sample_index() {
  Json idx = Json::object();
  idx["assets"] = Json::array({Json{{"asset_id", "M1a2b3c"}, {"category", "misc"}}});
  idx["pipeline_assets"] = Json::array();
  const char* states[] = {"confirmed", "generated", "failed", "prompt_ready", "confirmed", "generating", "queued"};
  for (int i = 0; i < 7; ++i)
    idx["pipeline_assets"].push_back(Json{{"asset_id", "A" + std::to_string(i)}, {"kind", "scene_image"}, {"state", states[i]}});
  return idx;
}

struct Damage {
  const char* name;
  bool leaves_something;  // something is at the index's name afterwards (kept aside)
  std::function<void(const fs::path& index, const fs::path& outside)> make;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"missing", false, [](const fs::path& p, const fs::path&) { fs::remove(p); }},
      {"a folder", true, [](const fs::path& p, const fs::path&) {
         fs::remove(p);
         fs::create_directories(p / "inner");
       }},
      {"dangling link", true, [](const fs::path& p, const fs::path& outside) {
         fs::remove(p);
         fs::create_symlink(outside.parent_path() / "gone.json", p);
       }},
      {"link leaving the project", true, [](const fs::path& p, const fs::path& outside) {
         fs::remove(p);
         fs::create_symlink(outside, p);
       }},
      {"truncated", true, [](const fs::path& p, const fs::path&) { spit(p, slurp(p).substr(0, 30)); }},
      {"zeros", true, [](const fs::path& p, const fs::path&) { spit(p, std::string(300, '\0')); }},
      {"nested too deep", true, [](const fs::path& p, const fs::path&) { spit(p, "{\"assets\": " + std::string(100000, '[')); }},
      // whole JSON whose members are of the wrong kind
      {"assets a text", true, [](const fs::path& p, const fs::path&) { spit(p, R"({"assets": "x"})"); }},
      {"pipeline assets a record", true,
       [](const fs::path& p, const fs::path&) { spit(p, R"({"assets": [], "pipeline_assets": {"A1": {}}})"); }},
      {"an entry that is no record", true,
       [](const fs::path& p, const fs::path&) { spit(p, R"({"assets": [], "pipeline_assets": [7]})"); }},
  };
  return all;
}

TEST(AssetIndexStore, FilesLieUnderTheProjectsFolder) {
  TempFolder tmp;
  AssetIndexStore store(tmp.path / "projects");
  EXPECT_EQ(store.index_path("P"), tmp.path / "projects" / "P" / "assets_index.json");
  EXPECT_EQ(store.index_path(""), tmp.path / "projects" / "global" / "assets_index.json");
  for (const char* bad : {"..", "a/b", "."}) EXPECT_THROW(store.index_path(bad), ValueError) << bad;
  EXPECT_EQ(store.load("P"), parse_json(R"({"assets": [], "pipeline_assets": []})"));
  EXPECT_FALSE(fs::exists(tmp.path / "projects"));
}

TEST(AssetIndexStore, OnlyAnUpdateThatAsksToSaveWrites) {
  TempFolder tmp;
  AssetIndexStore store(tmp.path / "projects");
  store.update("P", [](Json&) { return false; });
  EXPECT_FALSE(fs::exists(store.project_dir("P")));

  store.update("P", [](Json& idx) {
    idx["assets"].push_back(Json{{"asset_id", "M1"}});
    return true;
  });
  const std::string first = slurp(store.index_path("P"));
  EXPECT_EQ(store.load("P")["assets"].size(), 1u);

  EXPECT_THROW(store.update("P",
                            [](Json& idx) -> bool {
                              idx["assets"].clear();
                              throw RuntimeError("stop");
                            }),
               RuntimeError);
  EXPECT_EQ(slurp(store.index_path("P")), first);

  store.update("P", [](Json& idx) {
    idx["assets"].push_back(Json{{"asset_id", "M2"}});
    return true;
  });
  EXPECT_EQ(slurp(fs::path(store.index_path("P").string() + ".bak")), first);
  EXPECT_EQ(store.load("P")["assets"].size(), 2u);
}

// Beside a whole backup, an index that is missing, not a regular file, damaged or a link out of
// the project comes back whole, every asset with its state; a damaged one is kept aside, and
// the log and the page's note say so.
TEST(AssetIndexStore, AnIndexGoneOrDamagedBesideAWholeBackupComesBackWithEveryState) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    TempFolder tmp;
    const fs::path outside = tmp.path / "outside.json";
    spit(outside, R"({"assets": [], "pipeline_assets": [{"asset_id": "X", "state": "confirmed"}]})");
    AssetIndexStore store(tmp.path / "projects");
    store.save("P", sample_index());
    store.save("P", sample_index());  // the backup: the same index
    d.make(store.index_path("P"), outside);

    LogCapture log;
    EXPECT_EQ(store.load("P"), sample_index());
    EXPECT_EQ(parse_json(slurp(store.index_path("P"))), sample_index());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store.index_path("P"))));
    const auto aside = damaged_copies(store.index_path("P"));
    EXPECT_EQ(aside.size(), d.leaves_something ? 1u : 0u);
    ASSERT_EQ(log.with("assets_index.json损坏").size(), 1u);
    EXPECT_TRUE(log.has("从.bak恢复: P, 原因: "));
    const std::string note = store.recovery_note("P").value_or("");
    EXPECT_NE(note.find("已从备份"), std::string::npos) << note;
    if (!aside.empty()) {
      EXPECT_NE(note.find(path_str(aside[0].filename())), std::string::npos) << note;
    }
    EXPECT_FALSE(store.recovery_note("Q"));
    EXPECT_EQ(slurp(outside), R"({"assets": [], "pipeline_assets": [{"asset_id": "X", "state": "confirmed"}]})");
  }
}

// Without a backup a damaged index reads empty, kept aside and noted; a missing one reads
// empty with nothing written and nothing noted.
TEST(AssetIndexStore, WithoutABackupADamagedIndexIsKeptAsideAndTheEmptyingNoted) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    TempFolder tmp;
    const fs::path outside = tmp.path / "outside.json";
    spit(outside, R"({"assets": [], "pipeline_assets": [{"asset_id": "X"}]})");
    AssetIndexStore store(tmp.path / "projects");
    store.save("P", sample_index());
    d.make(store.index_path("P"), outside);

    EXPECT_EQ(store.load("P"), parse_json(R"({"assets": [], "pipeline_assets": []})"));
    EXPECT_EQ(damaged_copies(store.index_path("P")).size(), d.leaves_something ? 1u : 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.index_path("P"))));
    const std::string note = store.recovery_note("P").value_or("");
    EXPECT_EQ(note.find("已清空") != std::string::npos, d.leaves_something) << note;
  }
}

}  // namespace
}  // namespace orvane::production
