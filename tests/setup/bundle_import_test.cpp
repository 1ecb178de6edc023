/*
 * Tests the unpacking of bundle archives at two levels: through the wizard server's
 * use_bundle_file request, which also looks for the ComfyUI root and the launcher, and through
 * unpack_archive directly. A typical test lists entries with the small builders, has them written
 * as an archive, imports it, and compares the target folder, flattened into a map by tree(), with
 * the expected map. Hostile input is made from odd names, links and sizes, or by patching the
 * bytes of a finished archive. The crash test starts this same binary again, and a static
 * initializer turns that process into a plain unpacker before the test framework runs.
 */
#include "setup/bundle_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "log_capture.h"
#include "platform/process.h"
#include "setup/archive_test_util.h"
#include "setup/wizard_server.h"
#include "setup/zip_test_util.h"
#include "test_util.h"

namespace orvane::setup {
namespace {

// The crash test runs this binary again as a child that unpacks one archive and ends; it is
// told so through the environment before any test starts.
[[maybe_unused]] const int unpack_child = [] {
  // This runs while the file's static objects are still being built, in order of declaration. It
  // must not use kLauncher or other objects defined further down, which do not exist yet.
  const char* archive = std::getenv("ORVANE_UNPACK_CHILD_ARCHIVE");
  if (!archive) return 0;
  try {
    // Both variables have to be set together, since getenv returns null for a missing one and no
    // path can be built from that.
    unpack_archive(archive, std::getenv("ORVANE_UNPACK_CHILD_TARGET"), ArchiveKind::zip);
  } catch (...) {
    // An exception that left a static initializer would end the process through std::terminate.
    // Code 3 gives the parent a plain failure to tell from the 0 of a complete unpack, and _Exit
    // skips the static destructors.
    std::_Exit(3);
  }
  std::_Exit(0);
}();

namespace sfs = std::filesystem;
using testing::crc32_of;
using testing::Got;
using testing::kTestFormats;
using testing::make_archive;
using testing::TestFormat;
using testing::make_zip;
using testing::sorted;
using testing::to_gbk;
using testing::WizardServer;
using testing::ZipEntry;
using testing_support::LogCapture;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// The name is not ASCII, so tests that pack it also exercise the encoding of entry names.
const std::string kLauncher = "绘世启动器.exe";

// With utf8_flag false the name has to be passed in already encoded, as to_gbk does for the
// launcher.
ZipEntry file(std::string name, std::string data = "x", bool utf8_flag = true) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.utf8_flag = utf8_flag;
  return e;
}
// The target travels in the data field, where the archive writers look for it.
ZipEntry link(std::string name, std::string target) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(target);
  e.kind = ZipEntry::Link;
  return e;
}
ZipEntry folder(std::string name) {
  ZipEntry e;
  e.name = std::move(name);
  e.kind = ZipEntry::Dir;
  return e;
}
// The entry holds a count and no bytes, so a gigabyte costs nothing in the list.
ZipEntry zeros(std::string name, uint64_t n) {
  ZipEntry e;
  e.name = std::move(name);
  e.kind = ZipEntry::Zeros;
  e.zeros = n;
  return e;
}

// Every entry below root: "file <content>", "dir" or "link <target>".
std::map<std::string, std::string> tree(const sfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty map and no exception. An existing empty folder gives the same
  // map, so tests that care about the difference also check that the target exists.
  if (!sfs::exists(sfs::symlink_status(root, ec))) return out;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // symlink_status does not follow links, so a link to a folder is reported as a link. The
    // iterator doesn't descend into linked folders by default either, which keeps files behind a
    // link out of the map.
    const auto st = it->symlink_status();
    if (sfs::is_symlink(st)) out[rel] = "link " + sfs::read_symlink(it->path()).string();
    else if (sfs::is_directory(st)) out[rel] = "dir";
    else out[rel] = "file " + slurp(it->path());
  }
  return out;
}

bool has_temp_names(const sfs::path& root) {
  // Looking at the last part of each path is enough, because tree() lists the folders on the way
  // as entries of their own.
  for (const auto& [rel, kind] : tree(root)) {
    if (is_unpack_temp_name(sfs::path(rel).filename().string())) return true;
  }
  return false;
}

TEST(BundleNames, EntryNamesStayInside) {
  // Parts that are "." or ".." are dropped, not resolved: "a/../../b" keeps both names and gives
  // a, b. Drive letters and leading slashes go too, and backslashes split like slashes. "D:" and
  // "./." leave an empty list, a name with nothing to create.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a/b.txt", {"a", "b.txt"}},
      {"../x", {"x"}},
      {"/abs", {"abs"}},
      {"C:\\x", {"x"}},
      {"c:/win/y", {"win", "y"}},
      {"a/../../b", {"a", "b"}},
      {"a\\b\\c", {"a", "b", "c"}},
      {"./.", {}},
      {"D:", {}},
      {"//server/share/f", {"server", "share", "f"}},
      {"dir/", {"dir"}},
      {"中文/文件.txt", {"中文", "文件.txt"}},
  };
  for (const auto& [name, parts] : cases) EXPECT_EQ(confined_entry_parts(name), parts) << name;
}

TEST(BundleNames, LinksThatStayInside) {
  struct Case {
    std::vector<std::string> dir;
    const char* target;
    bool inside;
  };
  // dir is the folder that holds the link. From d/e the target "../.." ends at the root itself and
  // still counts as inside, while "../../a" from d climbs one level too far. "a/../b" is refused
  // although its text stays inside, because a could itself be a link and the ".." would then start
  // from somewhere else.
  const Case cases[] = {
      {{}, "a/b", true},          {{"d"}, "../a", true},        {{"d", "e"}, "../..", true},
      {{"d"}, "./x", true},       {{}, "../a", false},          {{"d"}, "../../a", false},
      {{}, "/etc/passwd", false}, {{"d"}, "a/../../x", false},  {{"d"}, "a/../b", false},
      {{}, "", false},            {{"d"}, "..\\..\\x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(link_stays_inside(c.dir, c.target), c.inside) << c.target;
}

TEST(BundleNames, NamesAreDecoded) {
  // The second argument is the entry's UTF-8 flag. Without it these bytes are read as GBK; the
  // plain ASCII name below comes out the same in both encodings.
  EXPECT_EQ(decode_zip_name(to_gbk("整合包/绘世启动器.exe"), false), "整合包/绘世启动器.exe");
  EXPECT_EQ(decode_zip_name("ComfyUI/main.py", false), "ComfyUI/main.py");
  EXPECT_EQ(decode_zip_name("中文.txt", true), "中文.txt");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced with U+FFFD, whose encoding is EF BF
  // BD.
  EXPECT_EQ(decode_zip_name(std::string("a\xff.txt"), true), "a\xEF\xBF\xBD.txt");
}

class BundleFile : public ::testing::Test {
 protected:
  // 64ull << 20 is 67108864 bytes, the "64.0 MiB" that LimitsOfTheRoute expects in its message.
  // Archives of the other tests in this fixture have to unpack to less.
  BundleFile() : s(std::nullopt, {}, [](SetupWizardOptions& o) { o.limits.max_bytes = 64ull << 20; }) {
    sfs::create_directories(dl);
  }
  Got import(const sfs::path& archive) { return s.post("use_bundle_file", Json{{"bundle_file", path_str(archive)}}); }

  // Has to be declared before dl, whose initializer reads the server's temporary folder.
  WizardServer s;
  sfs::path dl = s.tmp.path / "下载";
};

// The reply for a bundle unpacked into target with its root and launcher in "pack".
Json unpacked_pack(const sfs::path& target) {
  return sorted(Json{{"ok", true}, {"comfyui_root", path_str(target / "pack" / "ComfyUI")},
                     {"huishi_launcher", path_str(target / "pack" / kLauncher)},
                     {"extract_dir", path_str(target)}, {"message", "整合包解压并验证成功"}});
}

TEST_F(BundleFile, NestedRootAndAGbkLauncherName) {
  const sfs::path archive = dl / "bundle.zip";
  make_zip(archive, {folder("pack/"), file("pack/ComfyUI/main.py", "print('hi')\n"),
                     file(to_gbk("pack/" + kLauncher), "MZ", false),
                     file("pack/ComfyUI/custom_nodes/中文节点/__init__.py", "")});
  const Got g = import(archive);
  ASSERT_EQ(g.status, 200) << g.body.dump();
  const sfs::path target = dl / "bundle";
  EXPECT_EQ(g.body, unpacked_pack(target));
  // The archive has a folder entry for pack alone; the other folders appear because files below
  // them need them. An empty file shows as "file " with nothing after the space.
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{
                              {"pack", "dir"},
                              {"pack/ComfyUI", "dir"},
                              {"pack/ComfyUI/main.py", "file print('hi')\n"},
                              {"pack/ComfyUI/custom_nodes", "dir"},
                              {"pack/ComfyUI/custom_nodes/中文节点", "dir"},
                              {"pack/ComfyUI/custom_nodes/中文节点/__init__.py", "file "},
                              {"pack/" + kLauncher, "file MZ"},
                          }));
}

TEST_F(BundleFile, NamesThatWouldLeaveLandInside) {
  // The upper-case extension checks that the format is chosen without regard to case.
  const sfs::path archive = dl / "b.ZIP";
  make_zip(archive, {file("../up.txt", "u"), file("/abs.txt", "a"), file("C:\\win\\drive.txt", "d"),
                     file("ComfyUI/../../main.py", "m")});
  const Got g = import(archive);
  ASSERT_EQ(g.status, 200) << g.body.dump();
  const sfs::path target = dl / "b";
  EXPECT_EQ(g.body["comfyui_root"], path_str(target / "ComfyUI"));
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"up.txt", "file u"},
                                                              {"abs.txt", "file a"},
                                                              {"win", "dir"},
                                                              {"win/drive.txt", "file d"},
                                                              {"ComfyUI", "dir"},
                                                              {"ComfyUI/main.py", "file m"}}));
  // The target holds 6 entries, so the download folder must show 6 + 2 = 8. Had "../up.txt" been
  // followed literally, it would sit beside the target and raise the count.
  EXPECT_EQ(tree(dl).size(), tree(target).size() + 2);  // the archive and the target
}

TEST_F(BundleFile, NothingPassesThroughALink) {
  const sfs::path outside = s.tmp.path / "outside";
  sfs::create_directories(outside);
  const sfs::path target = dl / "links";
  sfs::create_directories(target);
  // This link exists before the import, so looking at the archive's own links would not be enough
  // to catch it; the unpacker has to notice links already on disk.
  sfs::create_directory_symlink(outside, target / "planted");  // left by someone else
  const sfs::path archive = dl / "links.zip";
  // Order matters here: each link comes before the file that would pass through it. As evil and
  // evil2 are refused as links, the files after them get ordinary folders of those names.
  make_zip(archive, {link("evil", path_str(outside)), link("evil2", "../../outside"), file("evil/x.txt", "x"),
                     file("evil2/y.txt", "y"), file("planted/p.txt", "p"), folder("sub/"), link("inside", "sub"),
                     file("inside/z.txt", "z"), file("ComfyUI/main.py", "m"), link("ComfyUI/alias.py", "main.py"),
                     link("up", "ComfyUI/..")});
  LogCapture cap;
  const Got g = import(archive);
  ASSERT_EQ(g.status, 200) << g.body.dump();
  // The central check: a followed link, whether from the archive or planted, would have put a file
  // here.
  EXPECT_TRUE(sfs::is_empty(outside));
  const auto t = tree(target);
  EXPECT_EQ(t.at("evil"), "dir");
  EXPECT_EQ(t.at("evil/x.txt"), "file x");
  EXPECT_EQ(t.at("evil2/y.txt"), "file y");
  EXPECT_EQ(t.at("inside"), "link sub");
  // inside is a permitted link to sub, yet an entry must not be written through it, so z.txt must
  // not turn up in sub.
  EXPECT_EQ(t.count("sub/z.txt"), 0u);
  EXPECT_EQ(t.at("ComfyUI/alias.py"), "link main.py");
  EXPECT_EQ(t.count("up"), 0u);  // ".." after a name
  EXPECT_EQ(t.at("planted"), "link " + path_str(outside));
  // Three refused links (evil, evil2, up) and two entries skipped for passing through a link
  // (inside/z.txt, planted/p.txt) make 5 lines.
  EXPECT_EQ(cap.with("[setup_wizard]").size(), 5u);
  EXPECT_TRUE(cap.has("[setup_wizard] ⚠️ 跳过指向解压目录之外的链接: evil -> " + path_str(outside)));
  EXPECT_TRUE(cap.has("跳过经过链接的条目: inside/z.txt"));
  EXPECT_TRUE(cap.has("跳过经过链接的条目: planted/p.txt"));
  EXPECT_FALSE(has_temp_names(target));
}

TEST_F(BundleFile, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::string file;
    // True where the file has to exist, so that the refusal comes from its name and not from its
    // absence.
    bool create;
    std::string message;
  };
  const std::string gone = path_str(dl / "gone.zip");
  // For "..zip" std::filesystem gives the stem ".", which as a target would be the download folder
  // itself; ".zip" has no stem apart from its suffix. For "bundle.tar.gz" just the last suffix is
  // reported, and without a suffix the message ends after the colon.
  const Case cases[] = {
      {"", false, "请选择整合包文件"},
      {gone, false, "文件不存在: " + gone},
      {path_str(dl / "bundle.tar.gz"), true, "不支持的文件格式: .gz"},
      {path_str(dl / "..zip"), true, "不支持的文件格式: .zip"},
      {path_str(dl / ".zip"), true, "不支持的文件格式: .zip"},
      {path_str(dl / "noext"), true, "不支持的文件格式: "},
  };
  for (const Case& c : cases) {
    if (c.create) spit(c.file, "data");
    // Taken after the file is made, so the comparison sees just what the request changed.
    const auto before = tree(dl);
    const Got g = import(c.file);
    EXPECT_EQ(g.status, 400) << c.file;
    EXPECT_EQ(g.body, sorted(Json{{"ok", false}, {"message", c.message}})) << c.file;
    EXPECT_EQ(tree(dl), before) << c.file;
  }
}

// Files that are no archive of their kind: 500 with the reader's reason, nothing written.
TEST_F(BundleFile, DamagedAndEmptyArchives) {
  for (const char* name : {"broken.zip", "broken.7z", "broken.RAR"}) {
    SCOPED_TRACE(name);
    // The same bytes serve for the three formats: they open with a zip entry signature, but no
    // directory follows, and they are neither 7z nor RAR.
    spit(dl / name, std::string("PK\x03\x04 this is no archive at all"));
    const auto before = tree(dl);
    const Got g = import(dl / name);
    EXPECT_EQ(g.status, 500);
    const std::string message = g.body["message"];
    // The length check makes sure that a reason follows the prefix.
    EXPECT_TRUE(utf8::starts_with(message, "解压失败: ") && message.size() > std::string("解压失败: ").size()) << message;
    EXPECT_EQ(tree(dl), before);
  }

  // A sound archive without main.py gives 400, not 500: the unpacking worked and the search for
  // ComfyUI failed.
  make_zip(dl / "readme.zip", {file("docs/readme.txt", "r")});
  const Got g = import(dl / "readme.zip");
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.body["message"], "解压成功但未找到 ComfyUI（缺少 main.py）: " + path_str(dl / "readme"));
  EXPECT_EQ(slurp(dl / "readme" / "docs" / "readme.txt"), "r");  // the unpacked files stay
}

// A bundle in each format, made by libarchive (zip, 7z) and by the RAR 5 writer of the tests.
TEST_F(BundleFile, EveryFormatImports) {
  for (const TestFormat& f : kTestFormats) {
    SCOPED_TRACE(f.name);
    // The format's name is part of the file name because both RAR versions share one extension.
    // With equal names the second import would unpack over the first one's target, and leftovers
    // could hide a missing file.
    const sfs::path archive = dl / (std::string("整合包_") + f.name + f.ext);
    ZipEntry run = file("pack/ComfyUI/run.sh", "#!/bin/sh\n");
    run.executable = true;
    make_archive(archive, f, {folder("pack/"), file("pack/ComfyUI/main.py", "print('hi')\n"), run,
                                 file("pack/" + kLauncher, "MZ"), folder("pack/ComfyUI/custom_nodes/中文节点/"),
                                 file("pack/ComfyUI/custom_nodes/中文节点/__init__.py", "")});
    const Got g = import(archive);
    ASSERT_EQ(g.status, 200) << g.body.dump();
    const sfs::path target = dl / archive.stem();
    EXPECT_EQ(g.body, unpacked_pack(target));
    EXPECT_EQ(tree(target), (std::map<std::string, std::string>{
                                {"pack", "dir"},
                                {"pack/ComfyUI", "dir"},
                                {"pack/ComfyUI/main.py", "file print('hi')\n"},
                                {"pack/ComfyUI/run.sh", "file #!/bin/sh\n"},
                                {"pack/ComfyUI/custom_nodes", "dir"},
                                {"pack/ComfyUI/custom_nodes/中文节点", "dir"},
                                {"pack/ComfyUI/custom_nodes/中文节点/__init__.py", "file "},
                                {"pack/" + kLauncher, "file MZ"},
                            }));
    // The executable bit has to survive in each format, so it is checked apart from the tree,
    // which shows no modes.
    EXPECT_NE(sfs::status(target / "pack" / "ComfyUI" / "run.sh").permissions() & sfs::perms::owner_exec,
              sfs::perms::none);
  }
}

TEST_F(BundleFile, ASecondImportReusesTheTarget) {
  const sfs::path archive = dl / "again.zip";
  make_zip(archive, {file("ComfyUI/main.py", "v1"), file("ComfyUI/run.sh", "#!/bin/sh\n")});
  ASSERT_EQ(import(archive).status, 200);
  const sfs::path target = dl / "again";
  // One file from the archive is changed and one unknown to it is added: the second import must
  // put the first back to "v1" and leave the other alone.
  spit(target / "ComfyUI" / "main.py", "edited");
  spit(target / "mine.txt", "kept");
  const Got g = import(archive);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body["extract_dir"], path_str(target));
  EXPECT_EQ(slurp(target / "ComfyUI" / "main.py"), "v1");
  EXPECT_EQ(slurp(target / "mine.txt"), "kept");
}

TEST_F(BundleFile, LimitsOfTheRoute) {
  // The total is 1 GiB plus one byte, shown as "1.0 GiB", against the fixture's 64 MiB. The target
  // must not exist afterwards, so the sum has to be checked before the first write.
  make_zip(dl / "huge.zip", {file("ComfyUI/main.py", "m"), zeros("models/big.bin", 1ull << 30)});
  const Got g = import(dl / "huge.zip");
  EXPECT_EQ(g.status, 500);
  EXPECT_EQ(g.body["message"], "解压失败: 解压后总大小 1.0 GiB 超过上限 64.0 MiB");
  EXPECT_FALSE(sfs::exists(dl / "huge"));
}

TEST(BundleUnpack, LimitsAgainstTheDirectory) {
  TempFolder tmp;
  const sfs::path archive = tmp.path / "a.zip";
  make_zip(archive, {file("a", "1"), file("b", "2"), file("c", "3")});
  struct Case {
    UnpackLimits limits;
    const char* reason;
  };
  UnpackLimits few, no_room;
  few.max_entries = 2;
  // A reserve of 2^62 bytes, 4 EiB, is more than a real disk has free, so the space check fails on
  // whatever machine runs the test.
  no_room.free_space_reserve = 1ull << 62;
  for (const Case& c : {Case{few, "压缩包条目过多（3 个，上限 2 个）"}, Case{no_room, "磁盘空间不足"}}) {
    try {
      unpack_archive(archive, tmp.path / "t", ArchiveKind::zip, c.limits);
      ADD_FAILURE() << c.reason;
    } catch (const std::exception& e) {
      // Compares the start alone, which lets the message go on with figures that depend on the
      // disk.
      EXPECT_TRUE(utf8::starts_with(e.what(), c.reason)) << e.what();
    }
    EXPECT_FALSE(sfs::exists(tmp.path / "t"));
  }
}

// Sizes in the directory that under-state the content: the writing stops at the stated size.
TEST(BundleUnpack, UnderStatedSizes) {
  TempFolder tmp;
  const sfs::path archive = tmp.path / "lie.zip";
  make_zip(archive, {file("ComfyUI/main.py", "m"), zeros("big.bin", 32ull << 20)});
  std::string bytes = slurp(archive);
  // Zip fields are little-endian: 1000 is 0x3E8 and is written as E8 03 00 00.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto get16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  int patched = 0;
  // The bound keeps the fixed header fields and the start of the name at offset 46 inside the
  // buffer; compare throws when its position lies past the end.
  for (size_t at = 0; at + 46 < bytes.size(); ++at) {
    // In a local header the name length is at offset 26, the name at 30 and the unpacked size at
    // 22. The central header has them at 28, 46 and 24. Both copies are changed so that they agree
    // with each other and differ from the content alone.
    if (bytes.compare(at, 4, "PK\x03\x04") == 0 && bytes.compare(at + 30, get16(at + 26), "big.bin") == 0) {
      put32(at + 22, 1000);
      ++patched;
    }
    if (bytes.compare(at, 4, "PK\x01\x02") == 0 && bytes.compare(at + 46, get16(at + 28), "big.bin") == 0) {
      put32(at + 24, 1000);
      ++patched;
    }
  }
  // One local and one central header. Another count would mean that the patch missed its place and
  // the test proved nothing.
  ASSERT_EQ(patched, 2);
  spit(archive, bytes);
  EXPECT_THROW(unpack_archive(archive, tmp.path / "t", ArchiveKind::zip), std::exception);
  // main.py comes first in the archive and was finished before the bad entry, so it stays; the
  // failure doesn't roll back earlier files.
  EXPECT_EQ(slurp(tmp.path / "t" / "ComfyUI" / "main.py"), "m");
  EXPECT_FALSE(sfs::exists(tmp.path / "t" / "big.bin"));
  EXPECT_FALSE(has_temp_names(tmp.path / "t"));
}

TEST(BundleUnpack, ModesAndTargetLinks) {
  TempFolder tmp;
  ZipEntry run = file("run.sh", "#!/bin/sh\n");
  run.executable = true;
  make_zip(tmp.path / "m.zip", {run, file("plain.txt", "p")});
  unpack_archive(tmp.path / "m.zip", tmp.path / "t", ArchiveKind::zip);
  EXPECT_NE(sfs::status(tmp.path / "t" / "run.sh").permissions() & sfs::perms::owner_exec, sfs::perms::none);
  EXPECT_EQ(sfs::status(tmp.path / "t" / "plain.txt").permissions() & sfs::perms::owner_exec, sfs::perms::none);
  // A target that is itself a link is refused.
  sfs::create_directory_symlink(tmp.path / "t", tmp.path / "t2");
  // The link points to a good folder and the archive unpacked without trouble just above, so being
  // a link is the one thing wrong with this target.
  EXPECT_THROW(unpack_archive(tmp.path / "m.zip", tmp.path / "t2", ArchiveKind::zip), OSError);
}

// ---- every format ----

// Content that does not compress away, so that a cut lands inside an entry's data.
std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    // A linear congruential generator; unsigned overflow wraps by definition. The top byte is used
    // because the low bits of such a generator repeat after short periods. A given seed yields the
    // same bytes on each run.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

// The same hostile archives in every format: names that would leave, links out and entries
// through links, a bomb, too many entries and a truncated archive.
TEST(BundleFormats, HostileCases) {
  TempFolder tmp;
  const sfs::path outside = tmp.path / "outside";
  sfs::create_directories(outside);
  UnpackLimits small;
  // 1 MiB, which the 64 MiB entry of the bomb case exceeds.
  small.max_bytes = 1ull << 20;
  UnpackLimits few;
  few.max_entries = 2;
  const std::string big = noise(256 << 10, 7);

  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    UnpackLimits limits;
    size_t cut_percent;        // 0: the whole archive
    const char* error;         // the start of the failure text; none: unpacked
    std::map<std::string, std::string> want;  // the target afterwards (absent: none made)
    size_t skipped_lines;
  };
  // In the links case the 3 skipped lines are evil, evil2 and inside/z.txt. The truncated case has
  // an empty error text, which matches whatever the reader reports, since the wording depends on
  // the format; its want map is not used.
  const std::vector<Case> cases = {
      {"names that would leave",
       {file("../up.txt", "u"), file("/abs.txt", "a"), file("ComfyUI/../../main.py", "m"), file("a/./b/../c.txt", "c")},
       {}, 0, nullptr,
       {{"up.txt", "file u"}, {"abs.txt", "file a"}, {"ComfyUI", "dir"}, {"ComfyUI/main.py", "file m"}, {"a", "dir"},
        {"a/b", "dir"}, {"a/b/c.txt", "file c"}},
       0},
      {"links out and entries through links",
       {link("evil", path_str(outside)), link("evil2", "../../outside"), file("evil/x.txt", "x"), folder("sub/"),
        link("inside", "sub"), file("inside/z.txt", "z"), file("ComfyUI/main.py", "m"),
        link("ComfyUI/alias.py", "main.py")},
       {}, 0, nullptr,
       {{"evil", "dir"}, {"evil/x.txt", "file x"}, {"sub", "dir"}, {"inside", "link sub"}, {"ComfyUI", "dir"},
        {"ComfyUI/main.py", "file m"}, {"ComfyUI/alias.py", "link main.py"}},
       3},
      {"a bomb", {file("ComfyUI/main.py", "m"), zeros("models/big.bin", 64ull << 20)}, small, 0,
       "解压后总大小 64.0 MiB 超过上限 1.0 MiB", {}, 0},
      {"too many entries", {file("a", "1"), file("b", "2"), file("c", "3")}, few, 0, "压缩包条目过多（3 个，上限 2 个）",
       {}, 0},
      {"truncated", {file("ComfyUI/main.py", "m"), file("models/a.bin", big), file("models/b.bin", big)}, {}, 60, "",
       {}, 0},
  };
  for (const TestFormat& f : kTestFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ": " + c.name);
      const sfs::path archive = tmp.path / (std::string("a") + f.ext);
      const sfs::path target = tmp.path / "t";
      // Cleared for each case, since files left from the one before would show up in the tree. The
      // archive's name is reused as well, and make_archive writes it anew.
      sfs::remove_all(target);
      make_archive(archive, f, c.entries);
      // The two noise files take 262144 bytes each and hardly shrink. 60 percent of about 524288
      // is some 314570 bytes, so the cut falls inside the second file's data.
      if (c.cut_percent) sfs::resize_file(archive, sfs::file_size(archive) * c.cut_percent / 100);
      LogCapture cap;
      try {
        unpack_archive(archive, target, f.kind, c.limits);
        EXPECT_EQ(c.error, nullptr) << "unpacked";
      } catch (const std::exception& e) {
        ASSERT_NE(c.error, nullptr) << e.what();
        EXPECT_TRUE(utf8::starts_with(e.what(), c.error)) << e.what();
        // Needed for the truncated case, whose empty expected text would match an empty message
        // too.
        EXPECT_GT(std::strlen(e.what()), 0u);
      }
      EXPECT_TRUE(sfs::is_empty(outside));
      EXPECT_FALSE(has_temp_names(target));
      // How much gets written before the error may differ between formats, so the test asks that
      // each file present has its full content, not which files are there.
      if (c.cut_percent) {
        // Whatever was written before the cut is whole.
        for (const auto& [rel, kind_text] : tree(target)) {
          if (kind_text == "dir") continue;
          EXPECT_TRUE(kind_text == "file m" || kind_text == "file " + big) << rel;
        }
      } else if (c.error) {
        EXPECT_FALSE(sfs::exists(target));  // refused before anything was written
      } else {
        EXPECT_EQ(tree(target), c.want);
        EXPECT_EQ(cap.with("[setup_wizard]").size(), c.skipped_lines);
      }
    }
  }
}

// A zip or 7z archive by libarchive with every file's data stored as it is.
void make_stored(const sfs::path& path, ArchiveKind kind, const std::vector<ZipEntry>& entries) {
  // Stored data keep the marker readable in the archive, so damage_after can find it, and a
  // flipped byte changes the content itself rather than a compressed stream.
  testing::LibarchiveWriter w(path, kind, "compression=store");
  for (const ZipEntry& e : entries) w.add(e);
  w.close();
}

// Flips one byte inside the stored data that begin with marker.
void damage_after(const sfs::path& archive, const std::string& marker) {
  std::string bytes = slurp(archive);
  const size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // A second match would leave it open which copy gets damaged. A failed ASSERT here leaves this
  // helper but not the test that called it.
  ASSERT_EQ(bytes.find(marker, at + 1), std::string::npos);
  // The byte lies 100 past the marker, within the 4096 bytes of noise that follow it. XOR with a
  // value other than zero is sure to change it.
  bytes[at + marker.size() + 100] = static_cast<char>(bytes[at + marker.size() + 100] ^ 0x5a);
  spit(archive, bytes);
}

// Data that fail their CRC fail the import: the entry is not placed, its temporary goes, and
// the reply names it. (libarchive checks no CRC of stored RAR data.)
TEST_F(BundleFile, DataThatFailTheirCheckFailTheImport) {
  const std::string marker = "weights-start-7f3a";
  for (const TestFormat& f : {kTestFormats[0], kTestFormats[1]}) {
    SCOPED_TRACE(f.name);
    const sfs::path archive = dl / (std::string("crc_") + f.name + f.ext);
    make_stored(archive, f.kind,
                {file("ComfyUI/main.py", "m"), file("ComfyUI/models/w.bin", marker + noise(4096, 3)),
                 file("ComfyUI/z.txt", "z")});
    damage_after(archive, marker);
    const Got g = import(archive);
    EXPECT_EQ(g.status, 500) << g.body.dump();
    const std::string message = g.body["message"];
    // The message has to name the damaged entry by its full path in the archive, followed by the
    // reader's reason.
    EXPECT_TRUE(utf8::starts_with(message, "解压失败: ComfyUI/models/w.bin: ")) << message;
    EXPECT_GT(message.size(), std::string("解压失败: ComfyUI/models/w.bin: ").size());
    const sfs::path target = dl / archive.stem();
    EXPECT_FALSE(sfs::exists(target / "ComfyUI" / "models" / "w.bin"));
    EXPECT_FALSE(has_temp_names(target));
  }
}

// A name flagged UTF-8 with bytes that are none: kept with U+FFFD, the rest unpacked.
TEST_F(BundleFile, ABadlyFlaggedNameIsKeptSanitised) {
  const sfs::path archive = dl / "names.zip";
  make_zip(archive, {file("ComfyUI/main.py", "m"), file("ComfyUI/坏名.txt", "bad"), file("ComfyUI/after.txt", "a")});
  std::string bytes = slurp(archive);
  int patched = 0;
  // The first character takes three bytes in UTF-8 and is replaced by three, so name lengths and
  // offsets in the archive stay right. The zip CRC covers the data and not the name, so it still
  // matches.
  for (size_t at = bytes.find("坏名"); at != std::string::npos; at = bytes.find("坏名", at + 1)) {
    bytes.replace(at, 3, "\xff\xfe\xfd");
    ++patched;
  }
  ASSERT_EQ(patched, 2);  // the local and the central header
  spit(archive, bytes);
  const Got g = import(archive);
  ASSERT_EQ(g.status, 200) << g.body.dump();
  EXPECT_EQ(g.body["message"], "整合包解压并验证成功");
  // Each of the three bad bytes becomes a U+FFFD of its own; the valid character after them is
  // kept.
  EXPECT_EQ(tree(dl / "names"), (std::map<std::string, std::string>{
                                    {"ComfyUI", "dir"},
                                    {"ComfyUI/main.py", "file m"},
                                    {"ComfyUI/\uFFFD\uFFFD\uFFFD名.txt", "file bad"},
                                    {"ComfyUI/after.txt", "file a"},
                                }));
}

// Paths deeper than the limit are refused before anything is written; every folder made counts
// against the entry limit and the size.
TEST(BundleFormats, DeepPathsAndFolders) {
  TempFolder tmp;
  // levels counts the leaf as well, hence the loop from 1: deep(3, "f") gives "d/d/f".
  auto deep = [](size_t levels, const std::string& leaf) {
    std::string name;
    for (size_t i = 1; i < levels; ++i) name += "d/";
    return name + leaf;
  };
  std::vector<ZipEntry> wide;  // 20 files, each under 10 folders of its own
  // One file needs w0 and nine d folders, so it makes 11 entries on disk and the 20 files would
  // make 220. The archive itself lists 20, under the limit of 50, so just the count kept while
  // unpacking can stop it.
  for (int i = 0; i < 20; ++i) wide.push_back(file("w" + std::to_string(i) + "/" + deep(10, "f"), "x"));
  UnpackLimits entries_50;
  entries_50.max_entries = 50;
  UnpackLimits bytes_64k;
  // 65536 bytes. The case that uses it has one byte of content but 39 folders; at 4096 bytes
  // apiece they come to 159744.
  bytes_64k.max_bytes = 64 << 10;
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    UnpackLimits limits;
    bool rar_too;           // RAR 5 names are limited to 2 KiB
    const char* error;      // the start of the failure text; none: unpacked
    bool nothing_written;
  };
  const std::vector<Case> cases = {
      {"at the depth limit", {file(deep(64, "f"), "x")}, {}, true, nullptr, false},
      {"one level deeper", {file("ComfyUI/main.py", "m"), file(deep(65, "f"), "x")}, {}, true,
       "压缩包条目层级过深（65 层，上限 64 层）: d/d/d/", true},
      {"thousands of levels", {file(deep(3000, "f"), "x")}, {}, false, "压缩包条目层级过深（3000 层，上限 64 层）: d/d/",
       true},
      {"folders past the entry limit", wide, entries_50, true, "压缩包条目过多（解压时建立的文件和目录超过上限 50 个）",
       false},
      {"folders past the size", {file(deep(40, "f"), "x")}, bytes_64k, true,
       "解压写入的数据（含建立的目录）超过上限 65536 字节", false},
  };
  for (const TestFormat& f : kTestFormats) {
    for (const Case& c : cases) {
      // The name with 3000 levels is 2 * 2999 + 1 = 5999 bytes long, well past what RAR 5 names
      // may have.
      if (f.kind == ArchiveKind::rar && !c.rar_too) continue;
      SCOPED_TRACE(std::string(f.name) + ": " + c.name);
      const sfs::path archive = tmp.path / (std::string("deep") + f.ext);
      const sfs::path target = tmp.path / "t";
      sfs::remove_all(target);
      make_archive(archive, f, c.entries);
      try {
        unpack_archive(archive, target, f.kind, c.limits);
        EXPECT_EQ(c.error, nullptr) << "unpacked";
      } catch (const std::exception& e) {
        ASSERT_NE(c.error, nullptr) << e.what();
        EXPECT_TRUE(utf8::starts_with(e.what(), c.error)) << e.what();
      }
      // The depth cases have to fail before the target is made. The two folder cases fail midway
      // and are measured below.
      if (c.nothing_written) {
        EXPECT_FALSE(sfs::exists(target));
        continue;
      }
      size_t made = 0, folders = 0;
      for (const auto& [rel, kind] : tree(target)) {
        ++made;
        folders += kind == "dir";
      }
      // The one case that succeeds has 63 folders and one file, 64 in all.
      if (!c.error) {
        EXPECT_EQ(made, 64u);
      }
      // The limit's value picks out the case. Files and folders left by the stopped unpack must
      // stay within it together.
      if (c.limits.max_entries == 50) {
        EXPECT_LE(made, 50u);
      }
      if (c.limits.max_bytes == (64 << 10)) {
        // Allows at most 16 folders, as 16 * 4096 = 65536.
        EXPECT_LE(folders * 4096, 64u << 10);
      }
    }
  }
}

// An archive made by the 7-Zip program: links kept when they stay inside, a name stored with
// its full path lands inside the target.
TEST_F(BundleFile, ASevenZipMadeArchive) {
  std::string seven;
  // The program goes by either name depending on the package; the first one found is used.
  for (const char* name : {"7zz", "7z"})
    if (seven.empty()) seven = platform::which(name);
  if (seven.empty()) GTEST_SKIP() << "7-Zip is not installed";
  const sfs::path src = s.tmp.path / "src";
  // The comma operator creates the folders first and then yields the path. The inner parentheses
  // keep it from being read as two arguments.
  spit((sfs::create_directories(src / "pack" / "ComfyUI"), src / "pack" / "ComfyUI" / "main.py"), "main\n");
  spit(src / "pack" / kLauncher, "MZ");
  sfs::create_symlink("main.py", src / "pack" / "ComfyUI" / "alias.py");
  platform::SpawnOptions o;
  // Run from src, so that "pack" is stored as a relative path. The -snl switch stores the link as
  // a link instead of a copy of its target.
  o.cwd = src;
  const auto made = platform::run({seven, "a", "-snl", path_str(dl / "real.7z"), "pack"}, std::chrono::seconds(60), true, o);
  ASSERT_EQ(made.exit_code, 0) << made.output;
  Got g = import(dl / "real.7z");
  ASSERT_EQ(g.status, 200) << g.body.dump();
  EXPECT_EQ(g.body["comfyui_root"], path_str(dl / "real" / "pack" / "ComfyUI"));
  EXPECT_EQ(g.body["huishi_launcher"], path_str(dl / "real" / "pack" / kLauncher));
  EXPECT_EQ(tree(dl / "real"), (std::map<std::string, std::string>{{"pack", "dir"},
                                                                    {"pack/ComfyUI", "dir"},
                                                                    {"pack/ComfyUI/main.py", "file main\n"},
                                                                    {"pack/ComfyUI/alias.py", "link main.py"},
                                                                    {"pack/" + kLauncher, "file MZ"}}));

  const auto abs = platform::run({seven, "a", "-spf", path_str(dl / "abs.7z"), path_str(src / "pack" / "ComfyUI" / "main.py")},
                                 std::chrono::seconds(60));
  ASSERT_EQ(abs.exit_code, 0) << abs.output;
  g = import(dl / "abs.7z");
  EXPECT_EQ(g.status, 400) << g.body.dump();  // too deep for the search, but inside
  // The leading slash is cut off because joining an absolute path with / would discard dl / "abs"
  // and look at the source file instead.
  EXPECT_EQ(slurp(dl / "abs" / path_from(path_str(src).substr(1)) / "pack" / "ComfyUI" / "main.py"), "main\n");
}

// ---- crash ----

// SIGKILL while a zip is being unpacked: every file under its final name is whole, only
// temporary names may be partial. Even rounds unpack into a fresh folder, odd ones over the
// files of the round before.
TEST(BundleCrash, AKilledUnpackLeavesWholeFiles) {
  TempFolder tmp;
  // A fixed seed gives the same files on each run. Where a kill lands still depends on the speed
  // of the machine.
  std::mt19937_64 rng(20240611);
  std::vector<ZipEntry> entries;
  std::map<std::string, uint32_t> crc;
  for (int i = 0; i < 240; ++i) {
    // Sizes run from 1024 to 394239 bytes, so the 240 files come to roughly 47 MB, enough work for
    // a kill to land in the middle.
    std::string data(1024 + rng() % (384 * 1024), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    ZipEntry e = file("ComfyUI/models/m" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".bin", data);
    e.deflate = false;
    // Recorded before the entry is moved into the list. The key is the path inside the archive,
    // which is also the relative path that tree() reports.
    crc[e.name] = crc32_of(data);
    entries.push_back(std::move(e));
  }
  const sfs::path archive = tmp.path / "crash.zip";
  make_zip(archive, entries);

  auto start = [&](const sfs::path& target) {
    platform::SpawnOptions o;
    o.env["ORVANE_UNPACK_CHILD_ARCHIVE"] = archive.string();
    o.env["ORVANE_UNPACK_CHILD_TARGET"] = target.string();
    o.discard_output = true;
    // This link leads to the running binary, so the child is the same program wherever it was
    // built. It exists on Linux.
    return platform::spawn({"/proc/self/exe"}, o);
  };
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto whole = start(tmp.path / "whole");
    // A full run comes first: it shows that the child mode works and gives the time from which the
    // kill delays are drawn.
    ASSERT_EQ(whole.wait(), 0);
  }
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  int interrupted = 0;
  for (int round = 0; round < 20; ++round) {
    // Rounds 0 and 1 both use t0, rounds 2 and 3 use t2, and so on: 20 rounds over 10 folders.
    const sfs::path target = tmp.path / (round % 2 ? "t" + std::to_string(round - 1) : "t" + std::to_string(round));
    auto child = start(target);
    // The delay lies between 0 and the full time, which includes starting the process. The + 1
    // makes the full time itself possible and keeps the divisor from being zero.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(full.count() + 1)));
    child.kill();
    // Waits until the child is gone; otherwise it could still be writing while the tree is read.
    child.wait();
    size_t whole_files = 0;
    bool temp_seen = false;
    for (const auto& [rel, kind] : tree(target)) {
      if (kind == "dir") continue;
      if (is_unpack_temp_name(sfs::path(rel).filename().string())) {
        temp_seen = true;
        continue;
      }
      // A name that is neither temporary nor in the archive is an error. In odd rounds a file may
      // come from this round or the one before; the content is the same, so one checksum serves
      // for both.
      ASSERT_EQ(crc.count(rel), 1u) << rel;
      EXPECT_EQ(crc32_of(slurp(target / rel)), crc[rel]) << "round " << round << ": " << rel;
      ++whole_files;
    }
    if (temp_seen || whole_files < crc.size()) ++interrupted;
  }
  // If each child had finished before its kill, the checks above would pass without testing
  // anything.
  EXPECT_GT(interrupted, 0) << "no kill landed during an unpack";
}

}  // namespace
}  // namespace orvane::setup
