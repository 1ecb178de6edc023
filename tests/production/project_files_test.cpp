// The project folder's files as the store names them are the ones the asset side reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::TempFolder;

class ProjectFiles : public ::testing::Test {
 protected:
  TempFolder tmp;
  ProjectStore store{tmp.path / "projects"};
  AssetLibrary library{tmp.path / "projects", tmp.path / "assets"};
  ElementResolver resolver{store, tmp.path / "projects", tmp.path / "assets"};
};

TEST_F(ProjectFiles, ScenesSavedThroughTheStoreAreReadByTheResolverAndTheLibrary) {
  const Json elements = {{"scene_id", "S1"}};
  for (const std::string pid : {"P1", "global"}) {
    SCOPED_TRACE(pid);
    // Nothing stored: the id owns the scene image.
    EXPECT_EQ(resolver.get_dependent_asset_ids(elements, pid),
              std::vector<std::string>{asset_id_for(KIND_SCENE_IMAGE, "S1")});
    EXPECT_EQ(library.scene_field(pid, "S1", "name"), std::nullopt);

    store.save_stage(pid, "scenes", Json{{"scenes", {{{"scene_id", "S1"}, {"name", "咖啡馆"}}}}});
    EXPECT_EQ(resolver.get_dependent_asset_ids(elements, pid),
              std::vector<std::string>{asset_id_for(KIND_SCENE_IMAGE, "咖啡馆")});
    EXPECT_EQ(library.scene_field(pid, "S1", "name"), std::optional<std::string>("咖啡馆"));
    EXPECT_EQ(library.scene_field(pid, "咖啡馆", "scene_id"), std::optional<std::string>("S1"));
  }
  // The empty pid is the global folder.
  EXPECT_EQ(resolver.get_dependent_asset_ids(elements, ""),
            std::vector<std::string>{asset_id_for(KIND_SCENE_IMAGE, "咖啡馆")});
}

}  // namespace
}  // namespace orvane::production
