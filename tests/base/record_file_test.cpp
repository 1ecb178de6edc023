/*
 * Checks how a JSON record survives damage and rewriting, by looking at the real files in a
 * temporary folder. A read reports a fault instead of a value; recovery then takes the backup's
 * content, and damaged files are moved aside under stamped names, not deleted. Writing keeps the
 * previous file as the backup, while replacing leaves the backup as it was. The tests compare
 * contents, times and the folder's listing, so a lost copy or a leftover temporary shows up.
 */
#include "base/record_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "base/errors.h"
#include "base/fs.h"
#include "test_util.h"

namespace orvane {
namespace {

using testing_support::slurp;
using testing_support::spit;

class RecordFileTest : public ::testing::Test {
 protected:
  // Lists the whole folder, so a file nobody expected makes a comparison fail as well.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<std::string> contents(const std::vector<fs::path>& files) const {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(slurp(f));
    return out;
  }
  testing_support::TempFolder tmp_{"record_file_test"};
  // tmp_, dir_ and file_ are each initialised from the one before, so their order must stay.
  fs::path dir_ = tmp_.path;
  fs::path file_ = dir_ / "记录.json";
};

// A store's read: the file, else its backup, else nothing (the damaged file kept aside).
Json load(const RecordFile& f) {
  RecordRead r = f.read();
  if (r.fault == RecordFault::none) return r.value;
  // Recovery runs before anything is moved here. When it restores, it has already put the damaged
  // file aside itself; otherwise that is done below, and just for a damaged file, since a missing
  // one leaves nothing to move.
  RecordFile::Recovery rec = f.recover();
  if (rec.restored) return rec.value;
  if (r.fault == RecordFault::damaged) keep_damaged_aside(f.path());
  return nullptr;
}

TEST_F(RecordFileTest, ReadsFallBackToTheBackupAndKeepDamagedCopies) {
  const std::string good = dump_stored(Json{{"标题", "雨夜"}});
  const std::string older = dump_stored(Json{{"标题", "旧稿"}});
  struct Case {
    const char* name;
    // nullopt means the file is not created at all; "" creates an empty one, which counts as
    // damaged and is kept aside.
    std::optional<std::string> file, backup;
    Json expect;                  // what the read gives
    std::string file_after;       // "" when the file is gone
    std::vector<std::string> file_aside, backup_aside;  // damaged copies, by content
  };
  const Case cases[] = {
      {"whole file", good, older, parse_json(good), good, {}, {}},
      {"whole file, damaged backup", good, "{", parse_json(good), good, {}, {}},
      {"damaged file, good backup", "{\"标题\": ", older, parse_json(older), older, {"{\"标题\": "}, {}},
      {"empty file, good backup", "", older, parse_json(older), older, {""}, {}},
      {"nested too deep, good backup", std::string(100000, '['), older, parse_json(older), older,
       {std::string(100000, '[')}, {}},
      {"missing file, good backup", std::nullopt, older, parse_json(older), older, {}, {}},
      {"both damaged", "{", "[", nullptr, "", {"{"}, {"["}},
      {"damaged file, no backup", "\xC3\x28", std::nullopt, nullptr, "", {"\xC3\x28"}, {}},
      {"nothing at all", std::nullopt, std::nullopt, nullptr, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies put aside by the case before would be counted in this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const RecordFile f(file_);
    if (c.file) spit(file_, *c.file);
    if (c.backup) spit(f.backup_path(), *c.backup);

    EXPECT_EQ(load(f), c.expect);
    EXPECT_EQ(fs::exists(file_) ? slurp(file_) : "", c.file_after);
    EXPECT_EQ(contents(damaged_copies(file_)), c.file_aside);
    EXPECT_EQ(contents(damaged_copies(f.backup_path())), c.backup_aside);
    // A backup that reads stays as it is; a damaged one has been moved.
    if (c.backup && c.backup_aside.empty()) {
      EXPECT_EQ(slurp(f.backup_path()), *c.backup);
    }
    if (!c.backup_aside.empty()) {
      EXPECT_FALSE(fs::exists(f.backup_path()));
    }
    for (const auto& n : names()) EXPECT_FALSE(is_write_temporary(n)) << n;
  }
}

TEST_F(RecordFileTest, ParserDecidesWhatIsDamaged) {
  // A root that is not an object counts as damaged for a parser that says so.
  const RecordFile f(file_, [](std::string_view text) {
    Json v = parse_json(text);
    if (!v.is_object()) throw ValueError("根不是对象");
    return v;
  });
  spit(file_, "[1, 2]");
  const RecordRead r = f.read();
  EXPECT_EQ(r.fault, RecordFault::damaged);
  EXPECT_EQ(r.reason, "根不是对象");
  // The same text is a sound record for the default parser: damage is what the parser given to the
  // RecordFile throws on.
  EXPECT_EQ(RecordFile(file_).read().value, Json::array({1, 2}));
  fs::remove(file_);
  EXPECT_EQ(f.read().fault, RecordFault::missing);
}

TEST_F(RecordFileTest, UnreadableBackupIsRaisedAndChangesNothing) {
  // A regular file whose read fails (EIO), whoever runs the test.
  const RecordFile f(file_);
  spit(file_, "{ torn");
  // Opening this link works, but reading from offset 0 fails because address 0 is not mapped.
  // Permission bits would not do, as root ignores them.
  fs::create_symlink("/proc/self/mem", f.backup_path());
  // A backup that cannot be read is not proved damaged, so recovery raises before it moves either
  // file.
  EXPECT_THROW(f.recover(), OSError);
  EXPECT_EQ(slurp(file_), "{ torn");
  EXPECT_TRUE(fs::is_symlink(f.backup_path()));
  EXPECT_TRUE(damaged_copies(file_).empty());
}

TEST_F(RecordFileTest, WriteKeepsThePreviousFileAsBackup) {
  const RecordFile f(file_);
  f.write(Json{{"n", 1}});
  EXPECT_EQ(names(), std::set<std::string>{"记录.json"});
  const std::string first = slurp(file_);
  // An hour back, so a backup that got a fresh time instead of the file's own would be noticed.
  const auto first_time = fs::last_write_time(file_) - std::chrono::hours(1);
  fs::last_write_time(file_, first_time);

  f.write(Json{{"n", 2}, {"名", "二"}});
  // The stored form: two spaces of indent, keys in the order given, UTF-8 unescaped and no newline
  // at the end.
  EXPECT_EQ(slurp(file_), "{\n  \"n\": 2,\n  \"名\": \"二\"\n}");
  EXPECT_EQ(slurp(f.backup_path()), first);
  EXPECT_EQ(fs::last_write_time(f.backup_path()), first_time);
  // replace() leaves the backup alone.
  f.replace(Json{{"n", 3}});
  // Still the record with n = 1, although the file held n = 2 when replace() ran.
  EXPECT_EQ(slurp(f.backup_path()), first);
  EXPECT_EQ(f.read().value, Json({{"n", 3}}));
  EXPECT_EQ(names(), (std::set<std::string>{"记录.json", "记录.json.bak"}));
}

// Two writes of one record meeting can leave the backup a second name of the file itself.
TEST_F(RecordFileTest, WriteOverABackupThatIsTheFileItselfLeavesNoTemporary) {
  const RecordFile f(file_);
  f.write(Json{{"n", 1}});
  const std::string first = slurp(file_);
  // Both names now lead to one inode. POSIX rename does nothing when source and target are links
  // to the same file, so a temporary link renamed over the backup would stay behind.
  fs::create_hard_link(file_, f.backup_path());

  f.write(Json{{"n", 2}});
  EXPECT_EQ(names(), (std::set<std::string>{"记录.json", "记录.json.bak"}));
  // The new text must go to a new file: written in place, it would change the backup through the
  // shared inode.
  EXPECT_EQ(slurp(f.backup_path()), first);
  EXPECT_EQ(f.read().value, Json({{"n", 2}}));
}

TEST_F(RecordFileTest, DamagedCopiesOfEverySpellingAreFoundAndNoneIsReplaced) {
  const std::string name = file_.filename().string();
  const std::vector<std::string> old_spellings = {
      name + ".corrupt",
      name + ".corrupt_20240101_010101",
      name + ".corrupt_20240101_010101_2",
      name + ".damaged-20240101-010101",
      name + ".damaged_20240101_010101_1",
  };
  // Near misses that must not be counted: a damaged copy of the backup belongs to the backup, and
  // ".corrupt_" has no stamp. The last entry is the record itself, which gets the text "other"
  // that is looked for after the move.
  const std::vector<std::string> others = {
      name + ".bak", name + ".bak.corrupt_20240101_010101", name + ".corrupted", name + ".corrupt_",
      "其他.json.corrupt_20240101_010101", name,
  };
  for (const auto& n : old_spellings) spit(dir_ / n, "old " + n);
  for (const auto& n : others) spit(dir_ / n, "other");
  // Copies under the stamps of the next seconds are taken too: a new one never replaces them.
  const double now = now_ts();
  // Takes two names for this second and for each of the next two, six in all, so the move below
  // meets a taken name even if the clock ticks meanwhile.
  for (int s = 0; s < 3; ++s) {
    const std::string stamped = name + std::string(kDamagedCopyMark) + local_time("%Y%m%d_%H%M%S", now + s);
    spit(dir_ / stamped, "taken");
    spit(dir_ / (stamped + "_2"), "taken");
  }
  const size_t before = damaged_copies(file_).size();
  EXPECT_EQ(before, old_spellings.size() + 6);

  const fs::path aside = keep_damaged_aside(file_);
  EXPECT_EQ(slurp(aside), "other");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(aside.filename().string().starts_with(name + std::string(kDamagedCopyMark))) << aside;

  const auto found = damaged_copies(file_);
  // Five old spellings and six taken stamps make 11; the copy just made is the twelfth.
  EXPECT_EQ(found.size(), before + 1);
  for (const auto& n : old_spellings)
    EXPECT_NE(std::find(found.begin(), found.end(), dir_ / n), found.end()) << n;
  EXPECT_NE(std::find(found.begin(), found.end(), aside), found.end());
  for (const auto& f : found) {
    const std::string got = slurp(f);
    // Each older copy must still hold its first text, which shows that the new one overwrote none.
    EXPECT_TRUE(f == aside || got == "taken" || got == "old " + f.filename().string()) << f << ": " << got;
  }
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));

  // Nothing to move: an error, and no copy made.
  EXPECT_THROW(keep_damaged_aside(file_), OSError);
  std::error_code ec;
  // This form reports the failure through its result and ec instead of throwing.
  EXPECT_FALSE(keep_damaged_aside(file_, ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(damaged_copies(file_).size(), before + 1);
}

}  // namespace
}  // namespace orvane
