/*
 * Runs the backup, list and restore calls on real folders in a temporary tree and checks what is
 * left on disk. Trees are compared as maps from snapshot(), so a lost link, mode or time shows as
 * a difference. The fixture builds a new CustomNodeBackups for each backups() call, so what
 * carries over between such calls is the disk and the fixture's stamp counter. The kill test
 * starts this same program again; the child does its restore during static initialisation and
 * reports through marker files that the parent polls.
 */
#include "engine/custom_node_backups.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/log_handler.h"
#include "base/regex.h"
#include "log_capture.h"
#include "platform/process.h"
#include "test_util.h"

namespace orvane::engine {
namespace {

// The crash test runs this binary again as a child that does one restore and ends; it is
// told so through the environment before any test starts.
[[maybe_unused]] const int restore_child = [] {
  // This variable alone decides whether the process is a child. An ordinary run does not have it,
  // gets 0 here and goes on to the tests.
  const char* nodes = std::getenv("ORVANE_RESTORE_CHILD_NODES");
  if (!nodes) return 0;
  // Written before the restore, because the parent starts its kill delay when this file appears.
  // Written later, the kills would miss the start of the copy.
  testing_support::spit(std::getenv("ORVANE_RESTORE_CHILD_STARTED"), "");  // the restore begins
  CustomNodeBackups(nodes, std::getenv("ORVANE_RESTORE_CHILD_BACKUPS"))
      .restore_backup(std::getenv("ORVANE_RESTORE_CHILD_NAME"));
  // A second marker lets the parent time the restore without the end of the process in the figure.
  // It is written whatever the restore answered; the parent checks the tree itself.
  testing_support::spit(std::string(std::getenv("ORVANE_RESTORE_CHILD_STARTED")) + ".done", "");
  // Ends the process before main, without static destructors or exit handlers. If it returned
  // instead, the child would go on into the test program.
  std::_Exit(0);
}();

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// A tree as text: every entry with its kind, content or link target, mode and time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root, so two trees in different places are equal when their
  // contents are.
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, which equals no existing tree since those have at least the
  // "." entry. symlink_status looks at the entry itself, so a dangling link counts as there.
  if (!fs::exists(fs::symlink_status(root))) return out;
  auto describe = [&](const fs::path& p) {
    // lstat reads the entry itself. stat would follow a link, and fail on the dangling link_out.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    const auto kind = fs::symlink_status(p);
    std::string d;
    if (fs::is_symlink(kind)) d = "link " + fs::read_symlink(p).string();
    else if (fs::is_directory(kind)) d = "dir";
    else d = "file " + slurp(p);
    // A link is compared by its target alone. For the rest the mode is printed in decimal: 0750
    // becomes "mode 488". The nanoseconds are included, so a copy that rounds times to seconds
    // differs.
    if (!fs::is_symlink(kind))
      d += " mode " + std::to_string(st.st_mode & 07777) + " time " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
    return d;
  };
  // The recursive iterator does not yield the folder it starts from, so the root's own mode and
  // time are added here.
  out["."] = describe(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out[fs::relative(it->path(), root).string()] = describe(it->path());
  return out;
}

// Every folder made writable again, so that the temporary folder can go.
void writable(const fs::path& root) {
  // Errors go into ec and are dropped, so a missing root or an unreadable folder does not throw
  // out of a test's clean-up.
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  // The walk visits a folder before it enters it, so a closed folder is opened in time for the
  // descent. Links are skipped because changing permissions follows them and would alter the
  // target.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink() && it->is_directory()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
}

// The time is given as an age: set_time(p, 3600) makes p an hour old, so a larger number means
// older.
void set_time(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

// The info records of the backups' logger, captured while it lives.
class InfoLog {
 public:
  // The capture member is built before this body and destroyed after the destructor's, so it spans
  // the whole time the level and handler are changed.
  InfoLog() {
    get_logger("workflow_health_check").set_level(LogLevel::INFO);
    set_log_handler("workflow_health_check",
                    [](LogLevel, const std::string&, std::string_view m) { return std::string(m); });
  }
  // Sets WARNING whatever the level was before, so later tests start from that level.
  ~InfoLog() {
    set_log_handler("workflow_health_check", {});
    get_logger("workflow_health_check").set_level(LogLevel::WARNING);
  }
  LogCapture capture;
};

class CustomNodeBackupsTest : public ::testing::Test {
 protected:
  // Only root_ is created. nodes_ and backups_ stay absent until a test or the code under test
  // makes them, which the test without a node folder relies on.
  void SetUp() override {
    root_ = tmp_.path / "ComfyUI";
    nodes_ = root_ / "custom_nodes";
    backups_ = tmp_.path / "app" / "data" / "custom_nodes_backup";
    fs::create_directories(root_);
  }
  // The 0555 folders, in the source and in its copies, would keep an ordinary user from deleting
  // what they hold. This runs before tmp_ is destroyed.
  void TearDown() override { writable(tmp_.path); }

  // A node folder with nested folders, files of several modes, links and old times.
  void make_nodes(const std::string& tag) {
    // Adding an entry renews the time of the folder it goes into, so the folder times are set at
    // the end, once nothing more is created.
    fs::create_directories(nodes_ / "pack_a" / "sub");
    spit(nodes_ / "pack_a" / "__init__.py", "# " + tag + "\n");
    spit(nodes_ / "pack_a" / "sub" / "model.bin", std::string(3000, 'm') + tag);
    spit(nodes_ / "run.sh", "#!/bin/sh\n");
    fs::permissions(nodes_ / "run.sh", fs::perms(0750));
    // The target is stored as relative text, so in a backup the link points at the backup's own
    // pack_a.
    fs::create_symlink("pack_a/__init__.py", nodes_ / "link_in");
    fs::create_symlink(tmp_.path / "elsewhere", nodes_ / "link_out");  // dangling, outside
    fs::create_directories(nodes_ / "locked");
    spit(nodes_ / "locked" / "keep.txt", tag);
    set_time(nodes_ / "locked" / "keep.txt", 7200);
    // Locked after keep.txt is written, as 0555 lets an ordinary user create nothing inside.
    fs::permissions(nodes_ / "locked", fs::perms(0555));
    set_time(nodes_ / "pack_a" / "sub", 3600);
    set_time(nodes_ / "pack_a", 1800);
    set_time(nodes_, 900);
  }
  // Reads nodes_ and backups_ at the call, so a test may point them elsewhere first. Without a
  // stamp function the class is handed an empty one and makes its own stamp.
  CustomNodeBackups backups(std::function<std::string()> stamp = {}) {
    return CustomNodeBackups(nodes_, backups_, std::move(stamp));
  }
  // Stamps one second apart, from a fixed start.
  std::function<std::string()> counting_stamps() {
    // The counter belongs to the fixture, so the functions made here share it and must not outlive
    // it. The first stamp is 20260718_120000 and the fourth 20260718_120003.
    return [this] {
      const int n = next_++;
      return "20260718_1200" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    };
  }

  TempFolder tmp_;
  fs::path root_, nodes_, backups_;
  int next_ = 0;
};

TEST_F(CustomNodeBackupsTest, ABackupIsAWholeCopyWithLinksModesAndTimes) {
  make_nodes("v1");
  const auto before = snapshot(nodes_);
  const Json r = backups().backup_custom_nodes();
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::string path = r["path"].get<std::string>();
  EXPECT_TRUE(Regex(R"(/custom_nodes_backup/custom_nodes_\d{8}_\d{6}$)").test(path)) << path;
  EXPECT_EQ(r["message"], "已备份到 " + path);
  EXPECT_EQ(snapshot(path), before);
  EXPECT_EQ(snapshot(nodes_), before);  // the source is untouched

  const Json list = backups().list_backups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], path);
  EXPECT_EQ(list[0]["name"], fs::path(path).filename().string());
  struct stat st {};
  ::stat(nodes_.c_str(), &st);
  // The listed time is the folder's modification time, which the copy took over from nodes_. It is
  // thus about 900 seconds old and not the moment of the backup.
  EXPECT_DOUBLE_EQ(list[0]["time"].get<double>(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
}

TEST_F(CustomNodeBackupsTest, TheNewestThreeAreKept) {
  make_nodes("v1");
  auto b = backups(counting_stamps());
  InfoLog info;
  auto& log = info.capture;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.backup_custom_nodes()["ok"], true);
  EXPECT_TRUE(log.with("清理旧备份: ").empty());  // a third removes nothing
  ASSERT_EQ(b.list_backups().size(), 3u);

  // The stamps so far end in 00, 01 and 02. This one ends in 03, and 00 is the one to go.
  ASSERT_EQ(b.backup_custom_nodes()["ok"], true);
  const Json list = b.list_backups();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "custom_nodes_20260718_120003");  // newest first
  EXPECT_EQ(list[2]["name"], "custom_nodes_20260718_120001");
  EXPECT_FALSE(fs::exists(backups_ / "custom_nodes_20260718_120000"));
  const auto removed = log.with("清理旧备份: ");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(testing_support::has(removed[0], (backups_ / "custom_nodes_20260718_120000").string()));
  EXPECT_EQ(log.with("custom_nodes 已备份到: ").size(), 4u);
}

TEST_F(CustomNodeBackupsTest, ListOrderIsByNameNotByTime) {
  make_nodes("v1");
  auto b = backups(counting_stamps());
  b.backup_custom_nodes();
  b.backup_custom_nodes();
  // Both copies carry the time of nodes_ until now. The one named ...01 becomes a day old, so an
  // order by time would put it last.
  set_time(backups_ / "custom_nodes_20260718_120001", 86400);  // the later one looks older
  const Json list = b.list_backups();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "custom_nodes_20260718_120001");
  EXPECT_EQ(list[1]["name"], "custom_nodes_20260718_120000");
  // Confirms that the times really run against the names; without this the order above would prove
  // little.
  EXPECT_GT(list[1]["time"].get<double>(), list[0]["time"].get<double>());
}

TEST_F(CustomNodeBackupsTest, ASecondBackupInTheSameSecondFailsAndKeepsTheFirst) {
  make_nodes("v1");
  // A fixed stamp gives both backups the same folder name, as two calls within one second would.
  auto b = backups([] { return std::string("20260718_120000"); });
  const Json first = b.backup_custom_nodes();
  ASSERT_EQ(first["ok"], true);
  const auto copy = snapshot(first["path"].get<std::string>());
  const Json second = b.backup_custom_nodes();
  EXPECT_EQ(second["ok"], false);
  // rfind with position 0 tests for the prefix; what follows is the error's own text.
  EXPECT_EQ(second["message"].get<std::string>().rfind("备份失败: ", 0), 0u) << second.dump();
  EXPECT_FALSE(second.contains("path"));
  EXPECT_EQ(snapshot(first["path"].get<std::string>()), copy);
  EXPECT_EQ(b.list_backups().size(), 1u);
}

TEST_F(CustomNodeBackupsTest, WithoutANodeFolderNothingIsMade) {
  EXPECT_EQ(backups().backup_custom_nodes().dump(), R"({"ok":false,"message":"custom_nodes 目录不存在"})");
  EXPECT_FALSE(fs::exists(backups_));
  EXPECT_EQ(backups().list_backups(), Json::array());
}

TEST_F(CustomNodeBackupsTest, RestoreRefusesNamesThatAreNoBackup) {
  make_nodes("current");
  ASSERT_EQ(backups().backup_custom_nodes()["ok"], true);
  fs::create_directories(tmp_.path / "outside");
  // The link leads to a real folder and its name has the usual prefix, so it has to be refused for
  // being a link. The plain file below is likewise refused for its kind.
  fs::create_symlink(tmp_.path / "outside", backups_ / "custom_nodes_link");
  spit(backups_ / "custom_nodes_file", "not a folder");
  const auto before = snapshot(nodes_);
  for (const std::string name : {"", ".", "..", "../custom_nodes_backup", "a/b", "custom_nodes_missing",
                                 "custom_nodes_link", "custom_nodes_file", "C:x"}) {
    EXPECT_EQ(backups().restore_backup(name).dump(),
              R"({"ok":false,"message":"备份不存在: )" + name + "\"}")
        << name;
  }
  // Each refusal must come before anything is moved, so the node folder is the same and no
  // temporary folder exists.
  EXPECT_EQ(snapshot(nodes_), before);
  EXPECT_FALSE(fs::exists(backups().temp_dir()));
}

TEST_F(CustomNodeBackupsTest, RestorePutsTheBackupInPlace) {
  make_nodes("v1");
  const Json made = backups().backup_custom_nodes();
  ASSERT_EQ(made["ok"], true);
  const std::string name = fs::path(made["path"].get<std::string>()).filename().string();
  const auto v1 = snapshot(nodes_);
  // Without this, remove_all would fail on the locked folder for an ordinary user.
  writable(nodes_);
  fs::remove_all(nodes_);
  make_nodes("v2");
  // A file the backup lacks: a restore that merged into the old folder would leave it there and
  // differ from v1.
  spit(nodes_ / "extra.py", "new");
  InfoLog info;
  const Json r = backups().restore_backup(name);
  EXPECT_EQ(r.dump(), R"({"ok":true,"message":"已从 )" + name + R"( 恢复 custom_nodes"})");
  EXPECT_EQ(snapshot(nodes_), v1);
  EXPECT_FALSE(fs::exists(backups().temp_dir()));
  // The restore neither uses up the backup nor makes a new one.
  EXPECT_EQ(backups().list_backups().size(), 1u);
  EXPECT_TRUE(info.capture.has("custom_nodes 已从 " + name + " 恢复"));

  // no node folder at all: copied into place, no temporary folder on the way
  writable(nodes_);
  fs::remove_all(nodes_);
  EXPECT_EQ(backups().restore_backup(name)["ok"], true);
  EXPECT_EQ(snapshot(nodes_), v1);
}

TEST_F(CustomNodeBackupsTest, ATemporaryFolderLeftBehindIsMovedAsideNotDeleted) {
  make_nodes("v1");
  const Json made = backups().backup_custom_nodes();
  const std::string name = fs::path(made["path"].get<std::string>()).filename().string();
  const fs::path temp = backups().temp_dir();
  fs::create_directories(temp);
  spit(temp / "only_copy.txt", "an older folder");
  EXPECT_EQ(backups([] { return std::string("20260718_130000"); }).restore_backup(name)["ok"], true);
  fs::path aside = temp;
  // += extends the last name, giving the temporary name plus "_20260718_130000" beside it; /=
  // would name a child of it.
  aside += "_20260718_130000";
  EXPECT_EQ(slurp(aside / "only_copy.txt"), "an older folder");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(CustomNodeBackupsTest, AFailedRestoreCopyPutsTheOldFolderBack) {
  // a backup whose deepest path fits where it is but not under the longer path of the node folder
  nodes_ = tmp_.path / std::string(200, 'r') / std::string(200, 'r') / "custom_nodes";
  make_nodes("old");
  const auto old = snapshot(nodes_);
  const fs::path source = backups_ / "custom_nodes_20260718_120000";
  fs::path p = source;
  while (p.string().size() + 201 < 4090) p /= std::string(200, 'd');
  // Each step adds 201 characters, and the loop stops at a length from 3889 to 4089. With "/f" the
  // path has at most 4091, within Linux's limit of 4096 including the end mark.
  fs::create_directories(p);
  spit(p / "f", "x");
  // The node folder's path is 357 characters longer than the backup's: 415 against 58 after the
  // shared part. Even the shortest result, 3891 + 357 = 4248, is too long to create.
  ASSERT_GT((nodes_ / fs::relative(p / "f", source)).string().size(), 4096u);

  const Json r = backups().restore_backup("custom_nodes_20260718_120000");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"].get<std::string>().rfind("恢复失败: ", 0), 0u) << r.dump();
  EXPECT_EQ(snapshot(nodes_), old);
  EXPECT_FALSE(fs::exists(backups().temp_dir()));
}

// A restore killed at any moment leaves the old folder whole somewhere (in place, under the
// temporary name or aside) unless the restore had already put the backup in place; the next
// restore keeps what the killed one left.
TEST_F(CustomNodeBackupsTest, ARestoreKilledAtAnyMomentLosesNoFolder) {
  // the backup, and the old folder to put aside: enough files that a copy takes a while
  auto fill = [](const fs::path& dir, const std::string& tag) {
    // 100 files of about 2000 bytes each; the tag at the front tells an old file from a restored
    // one.
    for (int d = 0; d < 10; ++d) {
      fs::create_directories(dir / ("pack" + std::to_string(d)));
      for (int f = 0; f < 10; ++f)
        spit(dir / ("pack" + std::to_string(d)) / (std::to_string(f) + ".py"), tag + std::string(2000, 'x'));
    }
  };
  const fs::path source = tmp_.path / "source";
  fill(source, "backup");
  fs::create_directories(backups_);
  copy_tree(source, backups_ / "custom_nodes_20260718_120000");
  const auto backup = snapshot(backups_ / "custom_nodes_20260718_120000");
  fill(tmp_.path / "old", "old");
  // Later copies are compared with this, so copy_tree has to keep modes and times for a match to
  // be possible.
  const auto old = snapshot(tmp_.path / "old");

  auto reset = [&] {
    // Clears the temporary and set-aside folders of earlier rounds too; one left over would pass
    // for a surviving old copy.
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    copy_tree(tmp_.path / "old", nodes_);
  };
  const fs::path started = tmp_.path / "started";
  // a child that has begun its restore (its start-up takes longer than the copy)
  auto run_child = [&] {
    // A marker from the last child would end the wait below at once, before the new child had
    // begun.
    fs::remove(started);
    platform::SpawnOptions o;
    o.env = {{"ORVANE_RESTORE_CHILD_NODES", nodes_.string()},
             {"ORVANE_RESTORE_CHILD_BACKUPS", backups_.string()},
             {"ORVANE_RESTORE_CHILD_NAME", "custom_nodes_20260718_120000"},
             {"ORVANE_RESTORE_CHILD_STARTED", started.string()}};
    o.discard_output = true;
    // /proc/self/exe names the running test program. The wait also ends when the child exits, so a
    // child that dies before its marker cannot hang the test.
    auto child = platform::spawn({"/proc/self/exe"}, o);
    while (!fs::exists(started) && !child.poll()) std::this_thread::sleep_for(100us);
    return child;
  };
  // how long a whole restore takes, to spread the kills over it
  reset();
  std::chrono::microseconds whole_restore{};
  {
    auto child = run_child();
    const auto t0 = std::chrono::steady_clock::now();
    fs::path done = started;
    done += ".done";
    while (!fs::exists(done) && !child.poll()) std::this_thread::sleep_for(100us);
    // Taken before the wait for the exit, so it covers the span from the first marker to the
    // second.
    whole_restore = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(child.wait(60s), 0);
  }
  ASSERT_EQ(snapshot(nodes_), backup);

  std::mt19937 rng(std::random_device{}());
  // The range reaches a fifth past the measured time: for 50 ms the delays go from 0 to 60 ms, so
  // some kills may come after the restore is done.
  std::uniform_int_distribution<long> when(0, whole_restore.count() * 6 / 5);
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 30; ++round) {
    reset();
    auto child = run_child();
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    child.kill();
    // The child must be gone before the folders are read, or they could still change.
    child.wait();

    // where the old folder is whole now
    std::vector<fs::path> old_copies;
    // Looks at each folder in root_ whatever its name; a half-made copy does not equal the old
    // tree.
    for (const auto& e : fs::directory_iterator(root_))
      if (e.is_directory() && snapshot(e.path()) == old) old_copies.push_back(e.path());
    const bool restored = snapshot(nodes_) == backup;
    ASSERT_TRUE(restored || !old_copies.empty()) << "round " << round;
    outcomes[restored ? "restored" : old_copies[0].filename().string()]++;

    // the next restore finishes and keeps every whole old copy that is not the node folder
    ASSERT_EQ(backups().restore_backup("custom_nodes_20260718_120000")["ok"], true) << "round " << round;
    EXPECT_EQ(snapshot(nodes_), backup);
    // An old folder still in place is simply replaced by the next restore. One found under another
    // name must still exist whole afterwards, though perhaps under a different name.
    const bool moved_aside = std::any_of(old_copies.begin(), old_copies.end(), [&](const fs::path& c) { return c != nodes_; });
    if (moved_aside) {
      bool kept = false;
      for (const auto& e : fs::directory_iterator(root_)) kept = kept || (e.is_directory() && snapshot(e.path()) == old);
      EXPECT_TRUE(kept) << "round " << round;
    }
  }
  std::string seen;
  for (const auto& [k, n] : outcomes) seen += k + "=" + std::to_string(n) + " ";
  // The tally goes into the test report and is not checked, as it depends on where the random
  // kills fell.
  RecordProperty("outcomes", seen);
}

}  // namespace
}  // namespace orvane::engine
