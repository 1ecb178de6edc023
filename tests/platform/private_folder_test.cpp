// The program's private folder and the single-instance lock in it, against files that other
// users of the machine put in shared places: another user's lock, a link at the lock's name,
// a shared runtime folder, a link where the private folder belongs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "test_util.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::TempFolder;

constexpr uid_t kOtherUser = 54321;
constexpr const char* kLockName = "Global\\Orvane_AI_Creator_Mutex";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets XDG_RUNTIME_DIR and HOME for one test and puts them back afterwards.
class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HOME", (tmp_.path / "home").c_str(), 1);
    fs::create_directories(tmp_.path / "home");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    for (int fd : held_) ::close(fd);
  }

  // A runtime folder shared by every user (mode 1777), as /tmp is.
  fs::path shared_runtime() {
    const fs::path run = tmp_.path / "run";
    fs::create_directories(run);
    ::chmod(run.c_str(), 01777);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    return run;
  }

  // A file of another user, locked the way a running program locks it.
  void hold_as_other_user(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    held_.push_back(fd);
  }

  static bool root() { return ::geteuid() == 0; }

  TempFolder tmp_{"orvane_private"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<int> held_;
};

// Another user's lock stops nothing of ours: not one at the fixed name the shared folder
// used to hold, not one inside a folder of theirs at the name of our private folder.
TEST_F(PrivateFolderTest, LockHeldByAnotherUserDoesNotStopTheStart) {
  if (!root()) GTEST_SKIP() << "files of another user need root";
  struct Case {
    const char* name;
    bool their_folder;  // they made a folder at our private folder's name, with the lock in it
  } cases[] = {
      {"their lock at the fixed name in the shared folder", false},
      {"their folder at our folder's name, their lock in it", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder t("orvane_lock");
    const fs::path run = t.path / "run";
    fs::create_directories(run);
    ::chmod(run.c_str(), 01777);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    hold_as_other_user(run / "Global_Orvane_AI_Creator_Mutex.lock");
    const fs::path ours = private_dir();
    if (c.their_folder) {
      fs::create_directories(ours);
      ::chmod(ours.c_str(), 0777);
      ASSERT_EQ(::chown(ours.c_str(), kOtherUser, kOtherUser), 0);
      hold_as_other_user(ours / "Global_Orvane_AI_Creator_Mutex.lock");
    }
    InstanceLock lock;
    std::string why;
    const LockResult r = acquire_instance_lock(lock_file_for(kLockName), lock, &why);
    EXPECT_NE(r, LockResult::AlreadyHeld) << why;
    EXPECT_EQ(mode_of(run), 01777u);
    if (c.their_folder) {
      EXPECT_EQ(mode_of(ours), 0777u) << "their folder's mode was changed";
    } else {
      EXPECT_EQ(r, LockResult::Acquired) << why;
      EXPECT_EQ(mode_of(ours), 0700u);
    }
  }
}

// A link planted at the lock's name is not followed: nothing is made at its target.
TEST_F(PrivateFolderTest, LinkAtTheLockNameIsNotFollowed) {
  shared_runtime();
  const fs::path lock_file = lock_file_for(kLockName);
  fs::create_directories(lock_file.parent_path());
  ::chmod(lock_file.parent_path().c_str(), 0700);
  const fs::path target = tmp_.path / "planted_target";
  fs::create_symlink(target, lock_file);
  InstanceLock lock;
  EXPECT_NE(acquire_instance_lock(lock_file, lock), LockResult::Acquired);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a file was made at the link's target";
}

// The private files go into a folder of our own (0700) inside a shared runtime folder, whose
// mode stays as it was; the lock lies beside the start page.
TEST_F(PrivateFolderTest, SharedRuntimeFolderKeepsItsMode) {
  const fs::path run = shared_runtime();
  const fs::path page = write_private_file(start_page_file(), "<html></html>");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(mode_of(run), 01777u);
  EXPECT_EQ(page.parent_path().parent_path(), run);
  EXPECT_EQ(page.parent_path(), private_dir());
  EXPECT_EQ(mode_of(page.parent_path()), 0700u);
  EXPECT_EQ(mode_of(page), 0600u);
  EXPECT_EQ(slurp(page), "<html></html>");
  EXPECT_EQ(lock_file_for(kLockName).parent_path(), private_dir());
  EXPECT_EQ(start_address_file().parent_path(), private_dir());
}

// Without a runtime folder the private folder is ~/.cache/orvane, made 0700.
TEST_F(PrivateFolderTest, CacheFolderIsMadePrivate) {
  const mode_t old_mask = ::umask(0);
  const fs::path file = write_private_file(start_address_file(), "address");
  ::umask(old_mask);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path(), tmp_.path / "home" / ".cache" / "orvane");
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // written again at the next start
  EXPECT_EQ(write_private_file(start_address_file(), "next"), file);
  EXPECT_EQ(slurp(file), "next");
}

// The user's own folder at the private folder's name, open to others: never changed; the
// program's files go into a sub-folder made for the user alone.
TEST_F(PrivateFolderTest, AnOpenFolderOfOursGetsAPrivateSubFolder) {
  TempFolder t("orvane_home");
  ::setenv("HOME", t.path.c_str(), 1);
  const fs::path cache = t.path / ".cache" / "orvane";
  fs::create_directories(cache);
  ::chmod(cache.c_str(), 0755);
  const fs::path written = write_private_file(start_page_file(), "x");
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.parent_path().parent_path(), cache);
  EXPECT_EQ(mode_of(written.parent_path()), 0700u);
  InstanceLock lock;
  EXPECT_EQ(acquire_instance_lock(lock_file_for(kLockName), lock), LockResult::Acquired);
  EXPECT_EQ(mode_of(cache), 0755u);
  EXPECT_FALSE(fs::exists(cache / "orvane_start.html"));
}

// A folder at the private folder's name that we did not make, or that is reached through a
// link, is not used and its mode is not changed.
TEST_F(PrivateFolderTest, FolderNotOursIsLeftAsItIs) {
  struct Case {
    const char* name;
    bool link;      // the name is a link to the folder
    bool other;     // the folder (or the link) belongs to another user
    mode_t mode;
  } cases[] = {
      {"a link to another folder of ours", true, false, 0755},
      {"another user's link to a folder of ours", true, true, 0755},
      {"another user's folder", false, true, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other && !root()) continue;
    TempFolder t("orvane_home");
    ::setenv("HOME", t.path.c_str(), 1);
    const fs::path cache = t.path / ".cache" / "orvane";
    fs::create_directories(cache.parent_path());
    const fs::path folder = c.link ? t.path / "elsewhere" : cache;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), c.mode);
    if (c.link) fs::create_symlink(folder, cache);
    if (c.other) {
      ASSERT_EQ(::lchown(cache.c_str(), kOtherUser, kOtherUser), 0);
    }
    EXPECT_TRUE(write_private_file(start_page_file(), "x").empty());
    EXPECT_EQ(mode_of(folder), c.mode);
    EXPECT_FALSE(fs::exists(folder / "orvane_start.html"));
    InstanceLock lock;
    EXPECT_NE(acquire_instance_lock(lock_file_for(kLockName), lock), LockResult::Acquired);
    EXPECT_EQ(mode_of(folder), c.mode);
    EXPECT_FALSE(fs::exists(folder / "Global_Orvane_AI_Creator_Mutex.lock"));
  }
}

}  // namespace
}  // namespace orvane::platform
