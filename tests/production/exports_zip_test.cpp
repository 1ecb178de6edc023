// The ZIP of clips, read back with libzip and byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/exports/exports.h"
#include "test_util.h"
#include "zip_read.h"

namespace orvane::production {
namespace {

using testing_support::slurp;
using testing_support::spit;
using testing_support::read_zip;
using testing_support::TempFolder;

// Each test writes small clip files under a temporary folder, hands make_videos_zip a JSON list of
// entries, and checks the returned ok/output/error object together with the archive that read_zip
// gets back. Some tests also pass collect(), which gathers the status messages in lines so that
// their order can be checked. The only media root is the clips folder, so a file that lies
// elsewhere is skipped like a missing one. The constructor does not create the exports folder,
// which lets a test see whether the call made it and what was left in it.
class ClipZipTest : public ::testing::Test {
 protected:
  ClipZipTest() {
    VideoExportSettings s;
    s.media_roots = {tmp.path / "clips"};
    videos = std::make_unique<VideoConcatenator>(library, store, s);
  }
  std::string clip(const std::string& name, const std::string& data) {
    const fs::path p = tmp.path / "clips" / name;
    fs::create_directories(p.parent_path());
    spit(p, data);
    return p.string();
  }
  std::string output() const { return (tmp.path / "exports" / "clips.zip").string(); }
  StatusFn collect() {
    return [this](const std::string& m) { lines.push_back(m); };
  }
  // Sorted because directory_iterator gives no fixed order. The iterator throws when the exports
  // folder does not exist, so call this only once something has created it.
  std::vector<std::string> beside_output() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path / "exports")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first because store and library are built from its path, and so that it is destroyed
  // after them.
  TempFolder tmp;
  ProjectStore store{tmp.path / "projects"};
  AssetLibrary library{tmp.path / "projects", tmp.path / "assets"};
  std::unique_ptr<VideoConcatenator> videos;
  std::vector<std::string> lines;
};

TEST_F(ClipZipTest, PacksInOrderSkippingMissingFiles) {
  // 300000 equal bytes deflate to far less than a tenth of their size, so the size check below
  // would fail for an entry that was merely stored.
  const std::string data(300000, 'v');
  const std::string a = clip("a.mp4", data), c = clip("c.mp4", "ccc");
  // A fixed modification time (even seconds: the ZIP clock counts in steps of two).
  struct tm when {};
  when.tm_year = 121, when.tm_mon = 4, when.tm_mday = 6, when.tm_hour = 7, when.tm_min = 8, when.tm_sec = 10;
  // A negative value lets mktime work out whether daylight saving applies, so the hour set above
  // is kept as local time.
  when.tm_isdst = -1;
  const time_t t = mktime(&when);
  struct utimbuf times{t, t};
  ::utime(a.c_str(), &times);
  // The three entries are a named file, a named file that does not exist, and a file without
  // zip_name, which is packed under its own file name, c.mp4.
  const Json entries = Json::array({{{"media_path", a}, {"zip_name", "S1-1_林奔跑.mp4"}},
                                    {{"media_path", (tmp.path / "clips" / "gone.mp4").string()}, {"zip_name", "S1-2.mp4"}},
                                    {{"media_path", c}}});
  const Json r = videos->make_videos_zip(entries, output(), collect());
  EXPECT_EQ(r, (Json{{"ok", true}, {"output", output()}, {"error", ""}}));
  // One opening line, one line per entry and one closing line: 1 + 3 + 1. The opening line counts
  // the entries as given, so it says 3 although only 2 are packed.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "📦 正在打包 3 个视频为 ZIP...");
  EXPECT_EQ(lines[1], "  ✓ S1-1_林奔跑.mp4");
  EXPECT_EQ(lines[2], "⚠ 跳过不存在的文件: S1-2.mp4");
  EXPECT_EQ(lines[3], "  ✓ c.mp4");
  EXPECT_EQ(lines[4], "✅ ZIP 打包完成: 0.0MB");

  const auto got = read_zip(output());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "S1-1_林奔跑.mp4");
  EXPECT_TRUE(got[0].flags & 0x0800) << "UTF-8 name flag";
  EXPECT_EQ(got[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(got[0].data, data);
  EXPECT_EQ(got[0].mtime, t);
  EXPECT_EQ(got[1].name, "c.mp4");
  EXPECT_EQ(got[1].data, "ccc");
  EXPECT_LT(fs::file_size(output()), data.size() / 10);  // deflated
  testing_support::outside_tools_accept(output(), 2);
  // No temporary file may remain beside the finished archive.
  EXPECT_EQ(beside_output(), (std::vector<std::string>{"clips.zip"}));
}

TEST_F(ClipZipTest, EntryNamesBecomePlainAndUnique) {
  const std::string a = clip("a.mp4", "a");
  const Json entries = Json::array({{{"media_path", a}, {"zip_name", "../x.mp4"}},
                                    {{"media_path", a}, {"zip_name", "/x/y.mp4"}},
                                    {{"media_path", a}, {"zip_name", "C:\\tmp\\z.mp4"}},
                                    {{"media_path", a}, {"zip_name", "tab\there.mp4"}},
                                    {{"media_path", a}, {"zip_name", ".hidden"}},
                                    {{"media_path", a}, {"zip_name", "S1-1.mp4"}},
                                    {{"media_path", a}, {"zip_name", "s1-1.MP4"}},
                                    {{"media_path", a}, {"zip_name", "S1-1.mp4"}},
                                    {{"media_path", a}, {"zip_name", ""}}});
  ASSERT_EQ(videos->make_videos_zip(entries, output())["ok"], true);
  std::vector<std::string> names;
  for (const auto& e : read_zip(output())) names.push_back(e.name);
  // Dots at the start, slashes, backslashes, colons and tabs each become an underscore, so
  // "../x.mp4" gives three of them. Names are compared without regard to case: "s1-1.MP4" clashes
  // with "S1-1.mp4" and gets " (2)" before its extension, and the next "S1-1.mp4" gets " (3)".
  EXPECT_EQ(names, (std::vector<std::string>{"___x.mp4", "_x_y.mp4", "C__tmp_z.mp4", "tab_here.mp4", "_hidden", "S1-1.mp4",
                                             "s1-1 (2).MP4", "S1-1 (3).mp4", "_"}));
}

TEST_F(ClipZipTest, EmptyListAndAllMissing) {
  EXPECT_EQ(videos->make_videos_zip(Json::array(), output(), collect()),
            (Json{{"ok", false}, {"output", ""}, {"error", "无视频可打包"}}));
  EXPECT_TRUE(lines.empty());
  // An empty list is refused before the output folder is created.
  EXPECT_FALSE(fs::exists(tmp.path / "exports"));

  // This file exists but lies outside the media root, so it must be reported with the same line as
  // the missing one.
  TempFolder elsewhere;
  spit(elsewhere.path / "x.mp4", "x");
  const Json r = videos->make_videos_zip(
      Json::array({{{"media_path", (tmp.path / "clips" / "gone.mp4").string()}, {"zip_name", "一.mp4"}},
                   {{"media_path", (elsewhere.path / "x.mp4").string()}}}),
      output(), collect());
  // Skipping every entry is not a failure: the call succeeds and leaves a valid archive with no
  // entries.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(lines[1], "⚠ 跳过不存在的文件: 一.mp4");
  EXPECT_EQ(lines[2], "⚠ 跳过不存在的文件: x.mp4");
  EXPECT_TRUE(read_zip(output()).empty());
}

TEST_F(ClipZipTest, FailureKeepsTheEarlierArchive) {
  const std::string a = clip("a.mp4", "a");
  fs::create_directories(tmp.path / "exports");
  spit(output(), "EARLIER");
  // A leftover whose name follows the pattern of a partial archive. The last check expects it to
  // be gone even though this run fails.
  fs::create_directories(tmp.path / "exports" / ".clips.zip.part-dead00");
  // Throws from the status callback at the first packed entry, when the archive is begun but not
  // finished. The exception must not escape: its text comes back as the error.
  const Json r = videos->make_videos_zip(Json::array({{{"media_path", a}}}), output(), [](const std::string& m) {
    if (m.rfind("  ✓", 0) == 0) throw RuntimeError("页面已断开");
  });
  EXPECT_EQ(r, (Json{{"ok", false}, {"output", ""}, {"error", "页面已断开"}}));
  EXPECT_EQ(slurp(output()), "EARLIER");
  EXPECT_EQ(beside_output(), (std::vector<std::string>{"clips.zip"}));
}

}  // namespace
}  // namespace orvane::production
