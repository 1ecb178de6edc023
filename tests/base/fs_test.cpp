/*
 * Exercises the file, path and time helpers, the file ones in a real temporary folder. The write
 * tests chain atomic_write, read_file and a folder listing, so they see both the content and a
 * temporary left beside it; one forks a writer and kills it mid-loop. The path tests plant
 * symbolic links and check where confine and safe_join say a path really ends. The time tests need
 * the zone fixed to UTC first, which their fixture does around each test.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/regex.h"
#include "test_util.h"

namespace orvane {
namespace {

class FsTest : public ::testing::Test {
 protected:
  // canonical resolves links in the temporary folder's own path; confine returns resolved paths,
  // so expectations built on dir_ could differ without it.
  void SetUp() override { dir_ = fs::canonical(tmp_.path); }
  // Dot files are listed too, so a temporary such as .meta.json.ffffffffffff.tmp would show up in
  // a comparison.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  testing_support::TempFolder tmp_{"fs_test"};
  fs::path dir_;
};

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  fs::path target = dir_ / "项目.json";
  atomic_write(target, "old");
  atomic_write(target, "{\"标题\": \"新\"}\n");
  EXPECT_EQ(read_file(target), "{\"标题\": \"新\"}\n");
  EXPECT_EQ(names(), (std::set<std::string>{"项目.json"}));
  atomic_write(target, "");
  EXPECT_EQ(read_file(target), "");
}

// A failed write names the file (never the folder it lies in) and says why in Chinese.
TEST_F(FsTest, AtomicWriteErrorsNameTheFile) {
  fs::path missing = dir_ / "no_such_dir" / "a.json";
  try {
    atomic_write(missing, "x");
    FAIL() << "wrote into a missing folder";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "无法写入 a.json：所在文件夹不存在");
    EXPECT_TRUE(e.worded());
  }
  fs::create_directory(dir_ / "sub");
  EXPECT_THROW(atomic_write(dir_ / "sub", "x"), OSError);  // a folder is not replaced
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_EQ(names(), (std::set<std::string>{"sub"}));  // the temporary is gone
  {
    testing_support::ReadOnlyFolder read_only(dir_ / "sub");
    // Root may write despite the folder's mode, so the check runs only where writes are really
    // refused.
    if (read_only.refuses()) {
      try {
        atomic_write(dir_ / "sub" / "a", "x");
        ADD_FAILURE() << "wrote into a folder that refuses writes";
      } catch (const PermissionError& e) {
        EXPECT_EQ(std::string(e.what()), "无法写入 a：没有权限");
      }
    }
  }
}

// A writer killed at any moment leaves the target wholly old or wholly new.
TEST_F(FsTest, KilledWriterNeverLeavesTornTarget) {
  fs::path target = dir_ / "meta.json";
  const std::string old_text(64 * 1024, 'A');
  // The new text is 4 MiB against 64 KiB for the old, which makes a kill in the middle of a write
  // likely.
  const std::string new_text(4 * 1024 * 1024, 'B');
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  int saw_new = 0;
  for (int round = 0; round < 12; ++round) {
    atomic_write(target, old_text);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The loop has no exit, so the child keeps writing until the kill instead of running on into
    // the parent's checks.
    if (pid == 0) {
      for (;;) atomic_write(target, new_text);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 40000));
    ::kill(pid, SIGKILL);
    // Reaping the child first makes sure it has stopped before the target is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string got = read_file(target);
    ASSERT_TRUE(got == old_text || got == new_text)
        << "torn target of " << got.size() << " bytes in round " << round;
    saw_new += got == new_text;
  }
  // How many rounds ended with the new text depends on timing, so it is recorded and not checked.
  RecordProperty("rounds_with_new_content", saw_new);
}

// What an atomic write cut off leaves beside its file goes; nothing else does.
TEST_F(FsTest, TemporariesOfCutOffWritesAreRemovedUnderARoot) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // The form is a dot, the file's name, a dot, twelve lower-case hex digits and .tmp; eleven
  // digits, capitals, a missing leading dot, an empty name or a further ending all miss it.
  const std::vector<Case> cases = {
      {".script.json.0123456789ab.tmp", true},  {".meta.json.ffffffffffff.tmp", true},
      {".人物.json.a1b2c3d4e5f6.tmp", true},     {"script.json", false},
      {".script.json.0123456789a.tmp", false},  {".script.json.0123456789AB.tmp", false},
      {"script.json.0123456789ab.tmp", false},  {"..0123456789ab.tmp", false},
      {".script.json.0123456789ab.tmp.bak", false}, {".x.0123456789ab.tm", false},
  };
  fs::create_directories(dir_ / "P1" / "assets");
  size_t planted = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(is_write_temporary(c.name), c.temporary) << c.name;
    for (const fs::path& d : {dir_ / "P1", dir_ / "P1" / "assets"}) {
      atomic_write(d / c.name, "x");
      planted += c.temporary ? 1 : 0;
    }
  }
  // A folder of that form is left alone.
  fs::create_directory(dir_ / ".cache.0123456789ab.tmp");
  // Three matching names in two folders make 6, which also shows that nested folders are searched.
  EXPECT_EQ(remove_write_temporaries(dir_), planted);
  for (const Case& c : cases)
    for (const fs::path& d : {dir_ / "P1", dir_ / "P1" / "assets"}) EXPECT_EQ(fs::exists(d / c.name), !c.temporary) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".cache.0123456789ab.tmp"));
  EXPECT_EQ(remove_write_temporaries(dir_), 0u);
  EXPECT_EQ(remove_write_temporaries(dir_ / "missing"), 0u);
}

TEST_F(FsTest, WriteFileTruncatesInPlace) {
  fs::path p = dir_ / "log.txt";
  write_file(p, "a long first text");
  write_file(p, "短");
  EXPECT_EQ(read_file(p), "短");
}

TEST_F(FsTest, ReadFileErrorKinds) {
  EXPECT_THROW(read_file(dir_ / "missing.txt"), FileNotFoundError);
  EXPECT_THROW(read_file(dir_), IsADirectoryError);
  std::string big(300000, 'x');
  big += "尾";
  write_file(dir_ / "big", big);
  EXPECT_EQ(read_file(dir_ / "big"), big);
  // Root reads files whatever their mode, so this case would fail for it.
  if (::geteuid() != 0) {
    write_file(dir_ / "secret", "s");
    fs::permissions(dir_ / "secret", fs::perms::none);
    EXPECT_THROW(read_file(dir_ / "secret"), PermissionError);
  }
}

TEST(FsNames, PlainName) {
  struct Case {
    const char* name;
    bool plain;
  };
  for (const auto& c : {Case{"第一集", true}, Case{"a.b", true}, Case{"..a", true},
                        Case{"", false}, Case{".", false}, Case{"..", false}, Case{"a/b", false},
                        Case{"a\\b", false}, Case{"C:x", false}}) {
    EXPECT_EQ(is_plain_name(c.name), c.plain) << c.name;
  }
  // The length is given so that the zero byte counts; as a plain C string this would end at a,
  // which is a valid name.
  EXPECT_FALSE(is_plain_name(std::string_view("a\0b", 3)));
  EXPECT_EQ(join_plain("/r", "x.png"), fs::path("/r/x.png"));
  EXPECT_THROW(join_plain("/r", "../x"), ValueError);
}

TEST_F(FsTest, ConfineResolvesLinksAndComparesComponents) {
  fs::path root = dir_ / "root";
  fs::create_directories(root / "inner");
  fs::create_directories(dir_ / "rootx");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", root / "escape");
  // The target does not exist yet, but a file created through this link would land outside root,
  // so it must be refused.
  fs::create_symlink(dir_ / "outside" / "not_yet", root / "dangling");
  fs::create_symlink(root / "inner", root / "alias");
  fs::create_symlink("inner/../inner", root / "relative_alias");

  struct Case {
    fs::path p;
    std::optional<fs::path> expected;
  };
  std::vector<Case> cases = {
      {root, root},
      {root / "inner" / "a.png", root / "inner" / "a.png"},
      {root / "new" / "deeper" / "b.txt", root / "new" / "deeper" / "b.txt"},
      {root / "alias" / "c", root / "inner" / "c"},
      {root / "relative_alias" / "c", root / "inner" / "c"},
      {root / "inner" / ".." / "d", root / "d"},
      {dir_ / "rootx" / "e", std::nullopt},  // shares the text prefix only
      {root / ".." / "outside", std::nullopt},
      {root / "escape" / "f", std::nullopt},
      {root / "dangling", std::nullopt},
      {root / "missing" / ".." / ".." / "outside", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  // An accepted path comes back resolved, so alias/c is expected as inner/c, and names that do not
  // exist yet are kept as given.
  for (const auto& c : cases) EXPECT_EQ(confine(root, c.p), c.expected) << c.p;
  // a root given through a link is resolved too
  fs::create_symlink(root, dir_ / "root_link");
  EXPECT_EQ(confine(dir_ / "root_link", root / "inner"), root / "inner");
}

TEST_F(FsTest, SafeJoinRefusesEscapes) {
  fs::path root = dir_ / "root";
  fs::create_directories(root / "sub");
  // up leads back to root's parent, so up/x leaves root without any .. in it.
  fs::create_symlink(dir_, root / "up");
  EXPECT_EQ(safe_join(root, "sub/图.png"), root / "sub" / "图.png");
  EXPECT_EQ(safe_join(root, "./sub"), root / "sub");
  // sub/.. is root itself: confine accepts that, safe_join does not.
  for (const char* bad : {"/etc/passwd", "../x", "sub/../../x", "up/x", "sub/.."})
    EXPECT_THROW(safe_join(root, bad), ValueError) << bad;
}

TEST(FsPaths, Utf8RoundTrip) {
  std::string name = "输出/第1集.mp4";
  EXPECT_EQ(path_str(path_from(name)), name);
}

class FsTime : public ::testing::Test {
 protected:
  // local_time and its kin read the process-wide zone, so the old value, or its absence, is kept
  // for TearDown.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(FsTime, FormatsLikePython) {
  struct Case {
    double ts;
    const char* iso;
    const char* hms;
  };
  // The last case rounds to 1,000,000 microseconds, which carries 20 s to 21 s; a zero fraction is
  // then left out of the ISO form but kept as .000 in the other.
  for (const auto& c : {Case{1700000000, "2023-11-14T22:13:20", "22:13:20.000"},
                        Case{1700000000.5, "2023-11-14T22:13:20.500000", "22:13:20.500"},
                        Case{1700000000.123456, "2023-11-14T22:13:20.123456", "22:13:20.123"},
                        Case{1700000000.9999996, "2023-11-14T22:13:21", "22:13:21.000"}}) {
    EXPECT_EQ(iso_time(c.ts), c.iso);
    EXPECT_EQ(hms_ms(c.ts), c.hms);
  }
  EXPECT_EQ(local_time("%Y%m%d", 1700000000), "20231114");
  EXPECT_EQ(local_time("%Y-%m-%d %H:%M:%S", 1700000000), "2023-11-14 22:13:20");
  EXPECT_EQ(local_time(""), "");
  const std::string now = iso_now();
  EXPECT_TRUE(Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)").fullmatch(now));
  double before = now_ts();
  EXPECT_GT(before, 1.7e9);
  EXPECT_LE(before, now_ts());
}

TEST(FsRandom, HexAndUuid) {
  // The argument counts bytes, at two digits each.
  std::string h = random_hex(16);
  EXPECT_TRUE(Regex("[0-9a-f]{32}").fullmatch(h)) << h;
  EXPECT_NE(random_hex(16), h);
  EXPECT_EQ(random_hex(0), "");
  // The fixed 4 is the version digit, and 8, 9, a or b carries the variant bits.
  Regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = uuid4();
    EXPECT_TRUE(uuid.fullmatch(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace orvane
