// The stand-in's root laid out as a ComfyUI folder: the setup's checks accept it and pass
// every package and model the stand-in serves; a real ComfyUI folder is never touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/fs.h"
#include "fake_engine/fake_engine.h"
#include "setup/environment_checker.h"
#include "test_util.h"

namespace orvane::setup {
namespace {

namespace sfs = std::filesystem;

// Lower-cases byte by byte. The cast to unsigned char is needed because std::tolower is undefined
// for negative values, which bytes of non-ASCII names can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(StandInFolder, AnEmptyRootIsLaidOutSoTheChecksPassWhatTheStandInServes) {
  testing_support::TempFolder tmp;
  const sfs::path root = tmp.path / "engine";
  sfs::create_directories(root);
  fake::Options opt;
  opt.root = root;
  fake::FakeEngine engine(opt);
  ASSERT_TRUE(engine.lay_out_comfyui_folder());
  // By now the root is no longer empty, so a second success means the engine also accepts a folder
  // it laid out itself.
  EXPECT_TRUE(engine.lay_out_comfyui_folder()) << "its own folder is laid out again";

  EnvironmentChecker checker([] { return Json(); }, "/nowhere");
  const Json r = checker.check_environment(path_str(root));
  // Fatal on failure: the node and model groups read below only mean something for an accepted
  // root.
  ASSERT_EQ(r["comfyui_root_valid"], true) << r.dump();
  for (const char* d : {"custom_nodes", "models", "user/default/workflows"}) EXPECT_TRUE(sfs::is_directory(root / d)) << d;

  // the packages its catalogue serves, by their module names
  std::set<std::string> served;
  for (auto& e : sfs::directory_iterator(root / "custom_nodes")) served.insert(lower(e.path().filename().string()));
  EXPECT_TRUE(served.count("comfyui-kjnodes"));
  EXPECT_TRUE(served.count("comfyui-llama-cpp_vllm"));
  int passed = 0;
  // Packages in the checker's lists without a folder under custom_nodes are skipped, not failed.
  for (const char* group : {"required", "optional"})
    for (const auto& n : r["nodes"][group])
      if (served.count(lower(n["name"].get<std::string>()))) {
        EXPECT_EQ(n["exists"], true) << n.dump();
        ++passed;
      }
  // Keeps the loop above from passing without having compared anything, for example if the names
  // stopped matching.
  EXPECT_GE(passed, 5);
  for (const char* group : {"required", "optional"})
    for (const auto& m : r["models"][group]) {
      if (m["category"] == "LLM") {
        EXPECT_EQ(m["exists"], true) << m.dump();
      }
    }
}

TEST(StandInFolder, ARealComfyUIFolderIsLeftAlone) {
  testing_support::TempFolder tmp;
  const sfs::path root = tmp.path / "ComfyUI";
  sfs::create_directories(root);
  // This file is what sets the folder apart from the empty root of the test above.
  std::ofstream(root / "main.py") << "import comfy\n";
  fake::Options opt;
  opt.root = root;
  fake::FakeEngine engine(opt);
  EXPECT_FALSE(engine.lay_out_comfyui_folder());
  EXPECT_FALSE(sfs::exists(root / "custom_nodes"));
  EXPECT_FALSE(sfs::exists(root / "user"));
  // sfs::is_empty throws on an absent path, so models must exist here although the test did not
  // create it, and must hold nothing.
  EXPECT_TRUE(sfs::is_empty(root / "models"));
}

}  // namespace
}  // namespace orvane::setup
