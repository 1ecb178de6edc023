/*
 * Checks how a workflow name is turned into a file: one ".json" suffix is stripped, the name is
 * checked, and the folders are searched in order, the ComfyUI folder first, then extra folders,
 * then the program's "workflows" folder. The first folder that has the file decides, even if that
 * file turns out to be broken. Most tests write small files into a temporary tree and ask a new
 * store for them, telling the sources apart by a field in the JSON. The failure tests pin down
 * which error type each kind of failure gives, since callers can tell them apart only by that.
 */
#include "engine/workflow_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/fs.h"

using namespace orvane::engine;

namespace orvane {
namespace {

// Both search folders exist but are empty when a test starts. The random part of the root's name
// keeps runs at the same time out of each other's files.
class WorkflowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("wfstore_" + random_hex(8));
    comfy_ = root_ / "ComfyUI" / "user" / "default" / "workflows";
    app_ = root_ / "app";
    fs::create_directories(comfy_);
    fs::create_directories(app_ / "workflows");
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a clean-up that fails cannot turn a
    // passed test into a failed one.
    fs::remove_all(root_, ec);
  }
  void put(const fs::path& dir, const std::string& file, const std::string& text) {
    fs::create_directories(dir);
    write_file(dir / path_from(file), text);
  }
  // A new store for each call, so a test may create or remove folders between two calls without
  // asking whether a store remembers them.
  WorkflowStore store() const { return WorkflowStore(comfy_, app_); }

  fs::path root_, comfy_, app_;
};

TEST(WorkflowStoreNames, StripsOneExactSuffix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"【软件专用】H3_ref2va_参考生视频", "【软件专用】H3_ref2va_参考生视频"},
      {"flow.json", "flow"},
      {"flow.json.json", "flow.json"},
      {"flow.JSON", "flow.JSON"},
      {".json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_wf_ext(c.in), c.out) << c.in;
}

// Duplicates stay here: "/a" appears twice in the result. Removing them is the work of
// search_dirs().
TEST(WorkflowStoreNames, CandidatesSkipEmptyFolders) {
  auto got = candidate_paths("w", {"/a", "", "/b", "/a"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], fs::path("/a/w.json"));
  EXPECT_EQ(got[1], fs::path("/b/w.json"));
  EXPECT_EQ(got[2], fs::path("/a/w.json"));
}

TEST_F(WorkflowStoreTest, FindsByNameWithOrWithoutSuffixComfyFolderFirst) {
  put(comfy_, "【软件专用】图.json", R"({"from": "comfy"})");
  put(app_ / "workflows", "【软件专用】图.json", R"({"from": "app"})");
  put(app_ / "workflows", "only_app.json", R"({"from": "app"})");
  put(app_ / "workflows", "x.JSON.json", R"({"odd": true})");
  auto s = store();
  EXPECT_EQ(s.read_workflow_json("【软件专用】图")["from"], "comfy");
  EXPECT_EQ(s.read_workflow_json("【软件专用】图.json")["from"], "comfy");
  EXPECT_EQ(s.read_workflow_json("only_app")["from"], "app");
  EXPECT_EQ(s.read_workflow_json("x.JSON")["odd"], true);  // other case: ".json" added behind
  EXPECT_TRUE(s.workflow_file_exists("only_app.json"));
  EXPECT_FALSE(s.workflow_file_exists("nowhere"));
}

TEST_F(WorkflowStoreTest, MissingFileNamesTheBaseName) {
  try {
    store().read_workflow_json("缺少的.json");
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "工作流不存在: 缺少的 (.json)");
  }
  try {
    WorkflowStore::load_workflow("缺少的", comfy_);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "工作流不存在: 缺少的.json");
  }
}

// Three ComfyUI folders that hold no such file: an absent one, a relative one and an empty path.
// None of them may raise an error or stop the search before the program folder.
TEST_F(WorkflowStoreTest, ProgramFolderFoundWhenComfyFolderIsMissingOrUnset) {
  put(app_ / "workflows", "w.json", R"({"n": 1})");
  EXPECT_EQ(WorkflowStore(root_ / "no" / "such", app_).read_workflow_json("w")["n"], 1);
  EXPECT_EQ(WorkflowStore(fs::path("user") / "default" / "workflows", app_).read_workflow_json("w")["n"], 1);
  EXPECT_EQ(WorkflowStore("", app_).read_workflow_json("w")["n"], 1);
}

TEST_F(WorkflowStoreTest, SearchOrderAndDuplicates) {
  const fs::path extra = root_ / "extra";
  fs::create_directories(extra);
  // The empty extra path is dropped, which leaves three folders of the four candidates.
  auto dirs = store().search_dirs({extra, ""});
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], comfy_);
  EXPECT_EQ(dirs[1], extra);
  EXPECT_EQ(dirs[2], app_ / "workflows");
  // The program folder already listed is searched once, at its first place.
  dirs = store().search_dirs({app_ / "workflows"});
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[1], app_ / "workflows");
  // Without a program folder the list ends with the extra folders.
  fs::remove_all(app_ / "workflows");
  dirs = store().search_dirs({extra});
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs.back(), extra);
  EXPECT_TRUE(store().bundled_workflow_dir().empty());
}

TEST_F(WorkflowStoreTest, ExtraFolderBeforeProgramFolder) {
  const fs::path extra = root_ / "extra";
  put(extra, "w.json", R"({"from": "extra"})");
  put(app_ / "workflows", "w.json", R"({"from": "app"})");
  EXPECT_EQ(store().read_workflow_json("w", {extra})["from"], "extra");
  EXPECT_TRUE(store().workflow_file_exists("w", {extra}));
}

TEST_F(WorkflowStoreTest, BrokenFirstFileFailsWithoutFallingBack) {
  put(comfy_, "w.json", "{not json");
  put(app_ / "workflows", "w.json", R"({"good": true})");
  // The search ends at the first file that exists. Going on to the good copy would hide a damaged
  // file in the folder that has precedence.
  EXPECT_THROW(store().read_workflow_json("w"), JSONDecodeError);
}

// The existence check accepts a directory of that name, so a true answer does not promise that
// reading will work.
TEST_F(WorkflowStoreTest, FolderEntryExistsButCannotBeRead) {
  fs::create_directories(comfy_ / "w.json");
  EXPECT_TRUE(store().workflow_file_exists("w"));
  EXPECT_THROW(store().read_workflow_json("w"), OSError);
}

TEST_F(WorkflowStoreTest, UnreadableFileIsAPermissionError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  put(comfy_, "w.json", "{}");
  // Taking all rights from the file does not hinder TearDown(), because deleting needs rights on
  // the folder, not on the file.
  fs::permissions(comfy_ / "w.json", fs::perms::none);
  EXPECT_THROW(store().read_workflow_json("w"), PermissionError);
}

TEST_F(WorkflowStoreTest, OnlyPlainNamesAreLookedUp) {
  put(root_, "outside.json", R"({"secret": true})");
  put(comfy_ / "sub", "inner.json", "{}");
  // "sub/inner" names a file that is really there, so it is refused for its form and not because
  // nothing was found. That is also why reading throws ValueError and not the error for a missing
  // file. Backslash and colon are refused on every platform, even where a file name may contain
  // them.
  for (const char* name : {"../../../outside", "../../../outside.json", "sub/inner", "sub\\inner", "c:w"}) {
    EXPECT_FALSE(store().workflow_file_exists(name)) << name;
    EXPECT_THROW(store().read_workflow_json(name), ValueError) << name;
  }
}

}  // namespace
}  // namespace orvane
