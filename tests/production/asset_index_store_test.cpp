// The asset index store on its own (no library, no asset folder): where the files lie, and
// which updates write.
#include "production/assets/asset_index_store.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fs.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::slurp;
using testing_support::TempFolder;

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

}  // namespace
}  // namespace orvane::production
