// The workflow synchroniser: copies by digest, backups of replaced copies, files it must
// not touch, failures per file, the printed lines and the status report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "base/fs.h"
#include "engine/workflow_syncer.h"
#include "log_capture.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
using orvane::testing_support::LogCapture;
using orvane::testing_support::slurp;
using orvane::testing_support::spit;
using orvane::testing_support::TempFolder;
namespace fs = std::filesystem;

namespace {

// The expected lists below are in sorted order, so these names must keep sorting A, B, C.
const std::string kA = "【软件专用】A.json";
const std::string kB = "【软件专用】B.json";
const std::string kC = "【软件专用】C.json";

// Sets up three workflows that must be copied and two files that must not: one without the prefix
// and one whose suffix is in capitals. The target folder is not made here, since its creation is
// part of what is tested.
class Syncer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source());
    for (const auto& n : {kA, kB, kC}) spit(source() / n, "{\"name\": \"" + n + "\"}");
    spit(source() / "user.json", "{}");
    spit(source() / "【软件专用】upper.JSON", "{}");
    // Two days old, so that equal times after a copy can only mean the time was carried over. The
    // unusual mode of B serves the same purpose for permissions.
    fs::last_write_time(source() / kA, fs::file_time_type::clock::now() - std::chrono::hours(48));
    fs::permissions(source() / kB, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  fs::path app() const { return tmp.path / "app"; }
  fs::path source() const { return app() / "workflows"; }
  fs::path root() const { return tmp.path / "comfy"; }
  fs::path target() const { return root() / "user" / "default" / "workflows"; }
  // An empty text stands for the default root, so make("") does not give a syncer without ComfyUI;
  // such a test has to construct one directly. The callback counts into the fixture, so the syncer
  // must not outlive it.
  WorkflowSyncer make(std::string root_text = "") {
    return WorkflowSyncer(app(), root_text.empty() ? root().string() : root_text, [this] { ++copied_calls; });
  }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    // Iterating over a missing folder would throw, and having no backup folder is the normal
    // result when nothing was replaced.
    if (!fs::exists(app() / "backups")) return out;
    for (const auto& e : fs::directory_iterator(app() / "backups")) out.push_back(e.path());
    return out;
  }
  static std::vector<std::string> list(const Json& a) { return a.get<std::vector<std::string>>(); }

  TempFolder tmp;
  int copied_calls = 0;
};

}  // namespace

TEST(SyncHelpers, DigestAndNames) {
  TempFolder tmp;
  spit(tmp.path / "abc", "abc");
  EXPECT_EQ(md5_of_file(tmp.path / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  spit(tmp.path / "big", std::string(200000, 'z'));
  EXPECT_EQ(md5_of_file(tmp.path / "big")->size(), 32u);
  // A missing file and a folder both give no value instead of an exception, which lets a run
  // report the one file and go on.
  EXPECT_FALSE(md5_of_file(tmp.path / "missing"));
  EXPECT_FALSE(md5_of_file(tmp.path));
  // Prefix and suffix must match exactly, but nothing needs to stand between them. A colon or
  // backslash in the name rules it out.
  for (const char* yes : {"【软件专用】x.json", "【软件专用】.json"}) EXPECT_TRUE(is_software_workflow(yes)) << yes;
  for (const char* no : {"x.json", "【软件专用】x.JSON", "【软件专用】x.json.bak", "软件专用x.json", "【软件专用】a:b.json",
                         "【软件专用】a\\b.json"})
    EXPECT_FALSE(is_software_workflow(no)) << no;
}

TEST_F(Syncer, AFirstRunCreatesTheTargetAndCopiesKeepingTimeAndMode) {
  LogCapture log;
  Json r = make().sync_workflows();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(list(r["synced"]), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_TRUE(r["skipped"].empty());
  EXPECT_TRUE(r["backed_up"].empty());
  EXPECT_EQ(r["summary"], "同步 3 个");
  EXPECT_TRUE(backups().empty());
  // The callback runs once for a run that copied something, not once per file: three copies give
  // 1. The second run copies nothing, so the count stays there.
  EXPECT_EQ(copied_calls, 1);
  for (const auto& n : {kA, kB, kC}) EXPECT_EQ(slurp(target() / n), slurp(source() / n));
  EXPECT_EQ(fs::last_write_time(target() / kA), fs::last_write_time(source() / kA));
  EXPECT_EQ(fs::status(target() / kB).permissions(), fs::status(source() / kB).permissions());
  std::set<std::string> present;
  for (const auto& e : fs::directory_iterator(target())) present.insert(e.path().filename().string());
  EXPECT_EQ(present, (std::set<std::string>{kA, kB, kC}));  // no user file, no temporary left
  orvane::testing_support::expect_in_order(
      log.text(), {"[workflow_syncer] 创建 ComfyUI 工作流目录: " + target().string(),
                   "[workflow_syncer] 发现 3 个软件专用工作流，开始同步...", "  ✅ 已同步: " + kA,
                   "[workflow_syncer] 同步完成: 同步 3 个"});

  // Directly after: nothing to copy, nothing written.
  const auto when = fs::last_write_time(target() / kC);
  r = make().sync_workflows();
  EXPECT_EQ(list(r["skipped"]), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(r["summary"], "跳过 3 个（已是最新）");
  EXPECT_EQ(fs::last_write_time(target() / kC), when);
  EXPECT_EQ(copied_calls, 1);
}

TEST_F(Syncer, ReplacedCopiesGoToOneBackupFolderAndOthersAreLeftAlone) {
  fs::create_directories(target());
  spit(target() / kA, "old A");
  spit(target() / kB, "old B");
  // Same content but written just now, so its time differs from the source's. It must still be
  // skipped, because the digest decides and not the time.
  spit(target() / kC, slurp(source() / kC));
  spit(target() / "mine.json", "user");
  spit(target() / "【软件专用】retired.json", "kept");
  spit(target() / "【软件专用】upper.JSON", "user upper");
  Json r = make().sync_workflows();
  EXPECT_EQ(list(r["synced"]), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(list(r["backed_up"]), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(list(r["skipped"]), std::vector<std::string>{kC});
  EXPECT_EQ(r["summary"], "同步 2 个、跳过 1 个（已是最新）、备份 2 个旧版");
  const auto folders = backups();
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = folders[0].filename().string();
  EXPECT_EQ(folder.rfind("workflows_", 0), 0u);
  // Only the length is compared, since the stamp depends on the clock: 10 characters of
  // "workflows_" plus 15 of date, underscore and time make 25.
  EXPECT_EQ(folder.size(), std::string("workflows_20260101_120000").size());
  EXPECT_EQ(slurp(folders[0] / kA), "old A");
  EXPECT_EQ(slurp(folders[0] / kB), "old B");
  EXPECT_EQ(slurp(target() / "mine.json"), "user");
  // A prefixed file that the source no longer has is neither deleted nor backed up: the sync only
  // adds and replaces.
  EXPECT_EQ(slurp(target() / "【软件专用】retired.json"), "kept");
  EXPECT_EQ(slurp(target() / "【软件专用】upper.JSON"), "user upper");
}

TEST_F(Syncer, AFileThatFailsIsAnErrorAndTheRunGoesOn) {
  // The name passes the filter but a folder has no digest, so this fails on the source side, while
  // the folder in B's place fails on the target side. The errors come in name order, B before
  // "folder", as capitals sort first.
  fs::create_directories(source() / "【软件专用】folder.json");
  fs::create_directories(target() / kB);  // a folder where the copy must go
  Json r = make().sync_workflows();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(list(r["synced"]), (std::vector<std::string>{kA, kC}));
  ASSERT_EQ(r["errors"].size(), 2u);
  EXPECT_EQ(r["errors"][0].get<std::string>().rfind(kB + ": ", 0), 0u);
  EXPECT_EQ(r["errors"][1], "【软件专用】folder.json: 读取源文件失败");
  EXPECT_TRUE(r["skipped"].empty());
  EXPECT_EQ(r["summary"], "同步 2 个、失败 2 个");

  // Root may write regardless of the mode, so the refusal could not be produced there.
  if (::geteuid() != 0) {
    // A copy the file system refuses is reported as a failure, not as up to date.
    spit(source() / kC, "{\"changed\": true}");
    // Read and execute still let the syncer compute the digests in the target, so A is recognised
    // as current, while creating or replacing a file is refused.
    fs::permissions(target(), fs::perms::owner_read | fs::perms::owner_exec);
    r = make().sync_workflows(false);
    // Given back before the checks, so that the temporary folder can be removed whatever they
    // find.
    fs::permissions(target(), fs::perms::owner_all);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["skipped"].size() == 1u && r["skipped"][0] == kA);
    bool c_failed = false;
    // Searched for instead of read by index, because the two failures set up above are still in
    // place and share the list.
    for (const auto& e : r["errors"]) c_failed = c_failed || e.get<std::string>().rfind(kC + ": ", 0) == 0;
    EXPECT_TRUE(c_failed);
  }
}

TEST_F(Syncer, QuietRunsAndEarlyReturns) {
  LogCapture log;
  Json quiet = make().sync_workflows(false);
  EXPECT_EQ(quiet["summary"], "同步 3 个");
  EXPECT_EQ(log.text(), "");

  WorkflowSyncer none(app(), "");
  Json r = none.sync_workflows();
  // Comparing the whole dump fixes the field names and their order too, and shows that the early
  // return still fills every list.
  EXPECT_EQ(r.dump(), R"({"ok":true,"synced":[],"skipped":[],"backed_up":[],"errors":[],"summary":"ComfyUI 未配置，跳过同步"})");
  EXPECT_TRUE(log.has("[workflow_syncer] ComfyUI 未配置，跳过同步"));
  Json s = none.get_sync_status();
  EXPECT_EQ(s["ok"], false);
  EXPECT_EQ(s["target_dir"], "");
  EXPECT_EQ(list(s["source_files"]), (std::vector<std::string>{kA, kB, kC}));

  WorkflowSyncer no_source(tmp.path / "nowhere", root().string());
  r = no_source.sync_workflows();
  // A missing source folder is no failure for a sync, yet the status below reports it as not ok:
  // the two flags answer different questions.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["summary"], "软件工作流目录不存在: " + (tmp.path / "nowhere" / "workflows").string());
  EXPECT_EQ(no_source.get_sync_status()["ok"], false);

  // "user.json" and the file with the capital suffix stay behind, so the folder is not empty, only
  // without workflows to sync.
  for (const auto& n : {kA, kB, kC}) fs::remove(source() / n);
  r = make().sync_workflows();
  EXPECT_EQ(r["summary"], "无【软件专用】工作流");
  EXPECT_EQ(r["ok"], true);

  // A plain file as root makes it impossible to create folders below it. The sources are already
  // gone at this point, so the error also shows that the target folder is made before the lack of
  // workflows ends a run.
  spit(tmp.path / "file_root", "");
  r = WorkflowSyncer(app(), (tmp.path / "file_root").string()).sync_workflows();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["errors"][0].get<std::string>().rfind("创建目标目录失败: ", 0), 0u);
  EXPECT_EQ(r["summary"], r["errors"][0]);
}

TEST_F(Syncer, StatusListsWhatASyncWouldCopy) {
  fs::create_directories(target());
  spit(target() / kB, "outdated");
  spit(target() / kC, slurp(source() / kC));
  // Exists only in the target: it is listed among the target files but is neither missing nor
  // outdated, so it does not count towards needs_sync.
  spit(target() / "【软件专用】Z.json", "only here");
  Json s = make().get_sync_status();
  EXPECT_EQ(s["source_dir"], source().string());
  EXPECT_EQ(s["target_dir"], target().string());
  EXPECT_EQ(list(s["source_files"]), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(list(s["target_files"]), (std::vector<std::string>{kB, kC, "【软件专用】Z.json"}));
  // The missing and the outdated files together, here A and B. Having work to do does not make the
  // status fail: "ok" stays true.
  EXPECT_EQ(list(s["needs_sync"]), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(list(s["missing_in_target"]), std::vector<std::string>{kA});
  EXPECT_EQ(list(s["outdated_in_target"]), std::vector<std::string>{kB});
  EXPECT_EQ(s["ok"], true);
  EXPECT_FALSE(fs::exists(target() / kA));  // the status copies nothing
}
