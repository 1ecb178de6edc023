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
#include "production/deflate_zip.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

struct Read {
  std::string name;
  uint16_t flags = 0;  // general-purpose bits of the central directory
  uint16_t method = 0;
  uint32_t mode = 0;
  time_t mtime = 0;
  std::string data;
};

uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Every entry from libzip (consistency checked, data read through its CRC check) with the
// raw flags of the central directory.
std::vector<Read> read_zip(const fs::path& p, bool with_data = true) {
  std::vector<Read> out;
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    ADD_FAILURE() << "cannot open " << p << ": " << err;
    return out;
  }
  const std::string bytes = slurp(p);
  size_t at = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    at = bytes.find(std::string("PK\x01\x02", 4), at);
    Read e;
    e.flags = u16(bytes, at + 8);
    e.method = u16(bytes, at + 10);
    at += 46;
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    e.name = st.name;
    e.mtime = st.mtime;
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &os, &attr);
    e.mode = attr >> 16;
    if (with_data) {
      zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      e.data.resize(st.size + 1);
      const zip_int64_t n = zip_fread(f, e.data.data(), e.data.size());
      EXPECT_EQ(n, static_cast<zip_int64_t>(st.size)) << e.name << ": " << zip_file_strerror(f);
      e.data.resize(n < 0 ? 0 : static_cast<size_t>(n));
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// Info-ZIP's unzip -t (which calls an archive without entries empty, exit code 1) and
// Python's zipfile accept the archive; a tool that is missing is passed over.
void outside_tools_accept(const fs::path& p, size_t entries) {
  if (entries > 0 && !platform::which("unzip").empty()) {
    const auto r = platform::run({"unzip", "-t", p.string()}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("No errors detected"), std::string::npos) << r.output;
  }
  if (!platform::which("python3").empty()) {
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "bad = z.testzip()\n"
        "methods = {i.compress_type for i in z.infolist()}\n"
        "print(len(z.infolist()), bad, sorted(methods))\n";
    const auto r = platform::run({"python3", "-c", script, p.string()}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string want = std::to_string(entries) + " None " + (entries ? "[8]" : "[]");
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), want);
  }
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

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
    when.tm_year = 121, when.tm_mon = 4, when.tm_mday = 6, when.tm_hour = 7, when.tm_min = 8, when.tm_sec = 10;
    when.tm_isdst = -1;
    const time_t t = mktime(&when);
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
      struct utimbuf times{sources[i].mtime, sources[i].mtime};
      ::utime(p.c_str(), &times);
      files.push_back(p);
    }
  }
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
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << c.tag;
    EXPECT_TRUE(fs::is_empty(tmp.path / "spill")) << c.tag;

    const auto got = read_zip(out);
    ASSERT_EQ(got.size(), sources.size()) << c.tag;
    for (size_t i = 0; i < got.size(); ++i) {
      const Source& s = sources[i];
      EXPECT_EQ(got[i].name, s.name);
      EXPECT_EQ(got[i].method, ZIP_CM_DEFLATE) << s.name;
      const bool ascii = std::all_of(s.name.begin(), s.name.end(), [](char ch) { return ch >= 0; });
      EXPECT_EQ((got[i].flags & 0x0800) != 0, !ascii) << s.name;
      EXPECT_EQ(got[i].flags & 0x0006, 0) << "default level: " << s.name;
      EXPECT_EQ(got[i].mtime, s.mtime - s.mtime % 2) << s.name;
      EXPECT_EQ(got[i].mode, S_IFREG | s.mode) << s.name;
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
  EXPECT_EQ(slurp(out), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  outside_tools_accept(out, 0);
}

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
  const size_t n = 70000;
  const fs::path out = tmp.path / "many.zip";
  {
    DeflateZip zip(out);
    for (size_t i = 0; i < n; ++i) zip.add(files[2], "e" + std::to_string(i));
    zip.close();
  }
  const std::string bytes = slurp(out);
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
  EXPECT_EQ(zip_fread(f, buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf, 1), "x");
  zip_fclose(f);
  zip_close(za);
  outside_tools_accept(out, 2);
}

}  // namespace
}  // namespace orvane::production
