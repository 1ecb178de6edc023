// The first run as a new user goes through it: a ComfyUI installation found by detection,
// checked, saved, the program's workflow files copied in, the full check passing, the setup
// completed; the engine stand-in offers every node class the copied files use.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_health_check.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_store.h"
#include "engine/workflow_syncer.h"
#include "fake_engine/fake_engine.h"
#include "setup/setup_test_util.h"
#include "setup/wizard_server.h"

namespace orvane::setup {
namespace {

namespace sfs = std::filesystem;
using testing::Got;
using testing::WizardServer;

// The steps build on one another: detection gives the root, save stores it, the sync reads it from
// the settings, and the check that failed before the sync passes after it.
TEST(SetupRoad, FirstRunFromDetectionToCompletion) {
  testing_support::TempFolder home;
  const sfs::path root = home.path / "ComfyUI" / "ComfyUI";
  testing::make_comfyui_tree(root);
  // The tree comes with empty files under the workflow names. They are removed so that the first
  // full check reports each of them missing and the sync has to bring them.
  for (const Json& row : REQUIRED_WORKFLOWS) sfs::remove(root / "user/default/workflows" / row["name"].get<std::string>());
  // The program's folder with its shipped workflow files and registry.
  const sfs::path app = home.path / "app";
  // The app folder has to exist first: the recursive copy creates "workflows" itself but not its
  // parents.
  sfs::create_directories(app);
  sfs::copy(sfs::path(ORVANE_RESOURCES) / "workflows", app / "workflows", sfs::copy_options::recursive);
  sfs::copy_file(sfs::path(ORVANE_RESOURCES) / "workflow_registry.json", app / "workflow_registry.json");

  fake::Options fo;
  fo.root = home.path / "engine";
  fake::FakeEngine engine(fo);

  CandidateTables tables;
  // Either entry can lead to the same root, the first directly and the second one level down.
  tables.comfyui = {path_str(home.path / "ComfyUI" / "ComfyUI"), path_str(home.path / "ComfyUI")};
  WizardServer s(std::nullopt, tables);
  EXPECT_EQ(s.web.get("/?token=" + webtest::kToken).status, 302);

  Got g = s.post("detect");
  // Fatal on a mismatch, as the next step posts the detected value back.
  ASSERT_EQ(g.body["comfyui_root"], path_str(root));
  g = s.post("validate", Json{{"comfyui_root", g.body["comfyui_root"]}, {"huishi_launcher", ""}});
  EXPECT_TRUE(g.body["ok"].get<bool>()) << g.body.dump();
  g = s.post("save", Json{{"comfyui_root", path_str(root)}, {"huishi_launcher", ""}});
  ASSERT_TRUE(g.body["ok"].get<bool>()) << g.body.dump();

  g = s.get("check_full_environment");
  EXPECT_FALSE(g.body["result"]["ok"].get<bool>());
  EXPECT_EQ(g.body["result"]["workflows"]["missing"].size(), REQUIRED_WORKFLOWS.size());

  // Taken from the settings and not from root, so the sync runs on what save really stored.
  const std::string saved = s.settings().get("comfyui_root").get<std::string>();
  const Json synced = engine::WorkflowSyncer(app, saved).sync_workflows(false);
  ASSERT_TRUE(synced["errors"].empty()) << synced.dump();

  g = s.get("check_full_environment");
  ASSERT_EQ(g.status, 200);
  // This refers into g.body, so g must not be assigned again before the last use of result.
  const Json& result = g.body["result"];
  EXPECT_TRUE(result["ok"].get<bool>()) << result["workflows"].dump();
  EXPECT_TRUE(result["workflows"]["missing"].empty());
  // The tree was built with the optional nodes and models too, so the count is for a complete
  // installation.
  EXPECT_EQ(result["summary"]["passed"], 71);

  g = s.post("complete");
  EXPECT_TRUE(g.body["ok"].get<bool>());
  EXPECT_EQ(s.web.get("/?token=" + webtest::kToken).status, 200);

  // The node check of the copied files against the stand-in's classes.
  engine::WorkflowStore store(root / "user" / "default" / "workflows", app);
  engine::WorkflowRegistry registry(app / "workflow_registry.json", store, root);
  engine::ComfyUIClient client(engine.base_url(), engine.ws_url());
  // The callback holds client by reference; client is declared earlier and so outlives check.
  engine::WorkflowHealthCheck check({store.workflow_dir(), app / "data" / "node_snapshot.json"}, registry,
                                    [&client] { return client.object_info(); });
  const Json all = check.check_all_workflows();
  EXPECT_FALSE(all["offline"].get<bool>());
  EXPECT_EQ(all["missing_nodes"], Json::object()) << all["missing_nodes"].dump();
  // The shipped folder may hold more workflows than the required ones, hence a lower bound here
  // and a check by name below.
  EXPECT_GE(all["workflows"].size(), REQUIRED_WORKFLOWS.size());
  for (const Json& row : REQUIRED_WORKFLOWS) EXPECT_TRUE(all["workflows"].contains(row["name"].get<std::string>())) << row["name"];
}

}  // namespace
}  // namespace orvane::setup
