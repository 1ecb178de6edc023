/*
 * Tests how a TempFile is created, moved and removed, and which names it refuses. Each test first
 * builds a TmpdirScope, so files land in a private folder whose contents can be checked by path.
 * The scope must outlive the TempFile objects made under it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/errors.h"
#include "core/fs.h"
#include "test_util.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// TMPDIR pointed at a folder of the test while it lives.
struct TmpdirScope {
  testing_support::TempFolder folder{"tempfile"};
  // A copy, because the later setenv may invalidate the pointer getenv returned.
  std::string old;
  // Tells an unset TMPDIR from one set to an empty string, so the destructor restores either
  // exactly.
  bool had = false;
  TmpdirScope() {
    if (const char* v = std::getenv("TMPDIR")) {
      old = v;
      had = true;
    }
    ::setenv("TMPDIR", folder.path.c_str(), 1);
  }
  ~TmpdirScope() {
    if (had) ::setenv("TMPDIR", old.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

TEST(TempFile, MadeExclusivelyInTheTemporaryFolderAndRemovedWithItsOwner) {
  TmpdirScope tmp;
  fs::path where;
  {
    TempFile f("prompt_doc_1_a.txt");
    where = f.path();
    EXPECT_EQ(where, tmp.folder.path / "prompt_doc_1_a.txt");
    EXPECT_TRUE(fs::is_regular_file(where));
    EXPECT_EQ(fs::status(where).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The first file still exists here, so a second one of the same name must fail rather than
    // share it.
    EXPECT_THROW(TempFile("prompt_doc_1_a.txt"), FileExistsError);
    TempFile moved = std::move(f);
    EXPECT_EQ(moved.path(), where);
    // The moved-from object holds no path, which leaves the file with one owner to remove it.
    EXPECT_TRUE(f.path().empty());
  }
  EXPECT_FALSE(fs::exists(where));

  TempFile g("g");
  g.remove();
  EXPECT_FALSE(fs::exists(tmp.folder.path / "g"));
  // A repeated remove must be harmless.
  g.remove();
  EXPECT_TRUE(g.path().empty());
}

TEST(TempFile, RefusesNamesThatAreNotPlainAndNeverFollowsALink) {
  TmpdirScope tmp;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d"}) EXPECT_THROW(TempFile{bad}, ValueError) << bad;
  // The link dangles: an open that followed it would create the target, which the last check would
  // notice.
  fs::create_symlink(tmp.folder.path / "target", tmp.folder.path / "link");
  EXPECT_THROW(TempFile("link"), FileExistsError);
  EXPECT_FALSE(fs::exists(tmp.folder.path / "target"));
}

}  // namespace
}  // namespace orvane
