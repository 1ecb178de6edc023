// The parallel deflate archive, read back with libzip, unzip and Python's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "platform/process.h"
#include "production/exports/deflate_zip.h"
#include "test_util.h"
#include "zip_read.h"

namespace orvane::production {
namespace {

using testing_support::slurp;
using testing_support::spit;
using testing_support::outside_tools_accept;
using testing_support::read_zip;
using testing_support::TempFolder;

// The fixed seed repeats the same bytes on every run. Each byte is the low eight bits of one draw,
// and such data hardly compresses, so deflate has to cope with input it cannot shrink.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Puts the sources on disk as src/0 to src/4 and hands the archive names to add separately, so the
// slashes and Chinese characters in a name never become part of a disk path.
class DeflateZipTest : public ::testing::Test {
 protected:
  struct Source {
    std::string name;
    std::string data;
    mode_t mode;
    time_t mtime;
  };
  DeflateZipTest() {
    struct tm when {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2021-05-06 07:08:10 local time.
    when.tm_year = 121, when.tm_mon = 4, when.tm_mday = 6, when.tm_hour = 7, when.tm_min = 8, when.tm_sec = 10;
    // A negative value makes mktime work out for itself whether daylight saving applies.
    when.tm_isdst = -1;
    const time_t t = mktime(&when);
    // The sentence takes 40 bytes in UTF-8, so the loop stops after 78,644 repeats at 3,145,760
    // bytes, just past 3 MiB.
    std::string text;
    while (text.size() < (3u << 20)) text += "雨夜的老街，镜头缓缓推进。 ";
    sources = {{"S1-1_林奔跑.mp4", random_bytes(700000, 1), 0644, t},
               {"empty.mp4", "", 0600, t + 3600},
               {"one.txt", "x", 0644, t + 86400 * 400},
               {"sub/dir/text.txt", text, 0640, t},
               {"S1-2.mp4", random_bytes(5u << 20, 2), 0644, t - 2}};
    for (size_t i = 0; i < sources.size(); ++i) {
      const fs::path p = tmp.path / "src" / std::to_string(i);
      fs::create_directories(p.parent_path());
      spit(p, sources[i].data);
      ::chmod(p.c_str(), sources[i].mode);
      // Access time and modification time, in that order. They are set after spit because writing
      // the data would move the modification time again.
      struct utimbuf times{sources[i].mtime, sources[i].mtime};
      ::utime(p.c_str(), &times);
      files.push_back(p);
    }
  }
  // The order of add is the order in which the tests expect the entries, and close has finished
  // the archive before the path is returned.
  fs::path write(const std::string& tag, const DeflateZipOptions& o) {
    const fs::path out = tmp.path / (tag + ".zip");
    DeflateZip zip(out, o);
    for (size_t i = 0; i < sources.size(); ++i) zip.add(files[i], sources[i].name);
    zip.close();
    return out;
  }
  TempFolder tmp{"orvane_deflate_zip"};
  std::vector<Source> sources;
  std::vector<fs::path> files;
};

// Thread count, memory limit and window may change how the work is done but not one byte of the
// result.
TEST_F(DeflateZipTest, EveryThreadingWritesTheSameArchive) {
  fs::create_directories(tmp.path / "spill");
  struct Case {
    const char* tag;
    unsigned threads;
    size_t memory;
    size_t window;
  } cases[] = {{"one", 1, 4u << 20, 1},
               {"many", 8, 4u << 20, 0},
               {"spilling", 3, 64 * 1024, 2},
               {"all_spill", 16, 1, 16}};
  std::string first;
  for (const Case& c : cases) {
    DeflateZipOptions o;
    o.threads = c.threads;
    o.memory_per_entry = c.memory;
    o.window = c.window;
    o.spill_dir = tmp.path / "spill";
    const fs::path out = write(c.tag, o);
    const std::string bytes = slurp(out);
    // Only the first case finds this empty; its archive becomes the reference for the other three.
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << c.tag;
    EXPECT_TRUE(fs::is_empty(tmp.path / "spill")) << c.tag;

    const auto got = read_zip(out);
    // Must stop the test on a mismatch, since the loop below indexes sources with the positions of
    // got.
    ASSERT_EQ(got.size(), sources.size()) << c.tag;
    for (size_t i = 0; i < got.size(); ++i) {
      const Source& s = sources[i];
      EXPECT_EQ(got[i].name, s.name);
      EXPECT_EQ(got[i].method, ZIP_CM_DEFLATE) << s.name;
      // UTF-8 bytes above 0x7F are negative where char is signed, so one Chinese character makes
      // this false.
      const bool ascii = std::all_of(s.name.begin(), s.name.end(), [](char ch) { return ch >= 0; });
      // Bit 11 of the ZIP flags marks a UTF-8 name; it is expected only when the name needs it.
      EXPECT_EQ((got[i].flags & 0x0800) != 0, !ascii) << s.name;
      // Bits 1 and 2 record the deflate level, and both clear means normal compression.
      EXPECT_EQ(got[i].flags & 0x0006, 0) << "default level: " << s.name;
      // ZIP's DOS time field counts in steps of two seconds, hence the even second.
      EXPECT_EQ(got[i].mtime, s.mtime - s.mtime % 2) << s.name;
      EXPECT_EQ(got[i].mode, S_IFREG | s.mode) << s.name;
      // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
      EXPECT_TRUE(got[i].data == s.data) << s.name;
    }
    outside_tools_accept(out, sources.size());
  }
  // The text shrinks; random data grows by no more than the stored-block overhead.
  EXPECT_LT(first.size(), sources[0].data.size() + sources[4].data.size() + sources[3].data.size() / 10);
}

TEST_F(DeflateZipTest, NoEntriesGiveTheBareEndRecord) {
  const fs::path out = tmp.path / "empty.zip";
  DeflateZip(out).close();
  // The end record is 22 bytes: the signature, then counts, sizes, offset and comment length, all
  // zero.
  EXPECT_EQ(slurp(out), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  outside_tools_accept(out, 0);
}

// add accepts both a missing path and a folder; the error comes only when write_next reaches that
// entry, and the entry written before it still counts.
TEST_F(DeflateZipTest, AnUnreadableFileFailsItsEntry) {
  fs::create_directories(tmp.path / "a_folder");
  struct Case {
    fs::path file;
  } cases[] = {{tmp.path / "gone.mp4"}, {tmp.path / "a_folder"}};
  for (const Case& c : cases) {
    const fs::path out = tmp.path / "bad.zip";
    DeflateZip zip(out);
    zip.add(files[0], "first");
    zip.add(c.file, "bad");
    zip.add(files[1], "third");
    zip.write_next();
    EXPECT_THROW(zip.write_next(), OSError) << c.file;
    EXPECT_EQ(zip.written(), 1u);
  }
}

// More entries than the classic end record counts: the ZIP64 end records carry them.
TEST_F(DeflateZipTest, ManyEntriesUseZip64EndRecords) {
  // The classic end record has a 16-bit entry count, which ends at 65,535.
  const size_t n = 70000;
  const fs::path out = tmp.path / "many.zip";
  {
    DeflateZip zip(out);
    for (size_t i = 0; i < n; ++i) zip.add(files[2], "e" + std::to_string(i));
    zip.close();
  }
  const std::string bytes = slurp(out);
  // Signature of the ZIP64 end record; the next check looks for its locator.
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  EXPECT_NE(bytes.find(std::string("PK\x06\x07", 4)), std::string::npos);
  const auto got = read_zip(out, false);
  ASSERT_EQ(got.size(), n);
  EXPECT_EQ(got[n - 1].name, "e" + std::to_string(n - 1));
  outside_tools_accept(out, n);
}

// An entry past 4 GiB (a sparse file of zeros) and one after it: sizes and offset go into
// ZIP64 extra fields.
TEST_F(DeflateZipTest, EntriesPastFourGigabytesUseZip64Fields) {
  // 4,294,967,299 bytes, just over the 4,294,967,295 that a 32-bit size field can hold.
  const uint64_t big = (uint64_t{4} << 30) + 3;
  const fs::path zeros = tmp.path / "zeros.bin";
  spit(zeros, "");
  fs::resize_file(zeros, big);
  const fs::path out = tmp.path / "big.zip";
  {
    DeflateZip zip(out);
    zip.add(zeros, "zeros.bin");
    zip.add(files[2], "after.txt");
    zip.close();
  }
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_TRUE(za) << err;
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_EQ(st.size, big);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  zip_file_t* f = zip_fopen_index(za, 1, 0);
  ASSERT_TRUE(f);
  char buf[8] = {};
  // The buffer has room for eight bytes, so a result of 1 also shows that the entry ends there.
  EXPECT_EQ(zip_fread(f, buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf, 1), "x");
  zip_fclose(f);
  zip_close(za);
  outside_tools_accept(out, 2);
}

}  // namespace
}  // namespace orvane::production
