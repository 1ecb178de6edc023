// The material library on its own folder: categories, naming, listing, deletion, the index under
// threads and under kills, a damaged index, and copies from a real project asset library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "test_util.h"
#include "tools/tool_asset_library.h"

namespace orvane::tools {
namespace {

using testing_support::slurp;
using testing_support::spit;
using testing_support::TempFolder;

// Each test gets its own folder: the library under app, the project side under projects and
// assets, source files under src. tmp is declared first because the other members are built from
// its path.
class ToolAssetLibraryTest : public ::testing::Test {
 protected:
  TempFolder tmp{"orvane_tool_assets"};
  production::AssetLibrary projects{tmp.path / "projects", tmp.path / "assets"};
  ToolAssetLibrary lib{tmp.path / "app", projects};

  // Writing the same name again replaces the content, so a test that adds one name twice also
  // shows that the library holds its own copy of the first.
  fs::path source(const std::string& name, const std::string& content = "bytes") {
    const fs::path p = tmp.path / "src" / name;
    fs::create_directories(p.parent_path());
    spit(p, content);
    return p;
  }
  // Reads the file itself rather than asking lib, so a test sees what was really stored.
  Json index() { return read_json_file(lib.index_path()); }
};

TEST_F(ToolAssetLibraryTest, FreshLibraryHasFoldersAndNoIndex) {
  // The constructor alone makes the four folders; the index appears with the first addition.
  for (const char* c : {"images", "videos", "audios", "misc"}) EXPECT_TRUE(fs::is_directory(lib.assets_dir() / c)) << c;
  EXPECT_FALSE(fs::exists(lib.index_path()));
  EXPECT_EQ(lib.list_assets(), Json::array());
  // Comparing the dumped text fixes the order of the keys as well as the values. Files in misc
  // have no count of their own.
  EXPECT_EQ(lib.get_stats().dump(), R"({"total":0,"images":0,"videos":0,"audios":0})");
}

TEST_F(ToolAssetLibraryTest, CategoryFollowsTheStoredName) {
  struct Case {
    // An empty filename stands for none given, and the source's own name is then used.
    std::string src, filename, category, stored;
  };
  const std::vector<Case> cases = {
      {"Photo.PNG", "", "images", "Photo.PNG"}, {"clip.webm", "", "videos", "clip.webm"},
      {"song.flac", "", "audios", "song.flac"}, {"scan.tiff", "", "misc", "scan.tiff"},
      {"README", "", "misc", "README"},         {".env", "", "misc", ".env"},
      {"x.tmp", "a.mp4", "videos", "a.mp4"},    {"y.tmp", "sub/dir/b.JPEG", "images", "b.JPEG"},
      {"z.bin", "..png", "misc", "..png"},
  };
  for (const auto& c : cases) {
    // When a filename is given, it decides both the folder and the name, not the source: x.tmp
    // added as a.mp4 goes to videos, and sub/dir/b.JPEG keeps only b.JPEG. Dots at the start of a
    // name begin no extension, so .env and ..png land in misc.
    const Json e = lib.add_asset(source(c.src), c.filename.empty() ? std::nullopt : std::optional(c.filename));
    EXPECT_EQ(e["category"], c.category) << c.src;
    EXPECT_EQ(e["filename"], c.stored) << c.src;
    EXPECT_EQ(slurp(lib.assets_dir() / c.category / c.stored), "bytes") << c.src;
  }
  EXPECT_EQ(get_category_by_filename("a.b.Mp3"), "audios");
  // A category outside the library's folders, or a name whose last part is "..", would lead the
  // copy out of its folder, so both are refused with an error.
  EXPECT_THROW(lib.add_asset(source("q.png"), std::nullopt, std::string("../x")), ValueError);
  EXPECT_THROW(lib.add_asset(source("q.png"), std::string("a/..")), ValueError);
}

TEST_F(ToolAssetLibraryTest, EntryShape) {
  const fs::path src = source("a.png", "12345");
  // Two days back, so a kept modification time cannot be mistaken for the time of the copy.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(src, old);
  const Json e = lib.add_asset(src, std::nullopt, std::nullopt, "upload", Json::object(), std::string(""));
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  // The order of the keys counts here. The empty subtype passed above adds no key at all.
  EXPECT_EQ(keys, (std::vector<std::string>{"asset_id", "filename", "category", "size", "source", "created_at", "metadata"}));
  EXPECT_EQ(e["size"], 5);
  EXPECT_EQ(e["metadata"], Json::object());
  EXPECT_EQ(e["asset_id"].get<std::string>().size(), 8u);
  EXPECT_EQ(e["created_at"].get<std::string>().size(), 19u);
  // The stored copy carries the source's modification time, not the moment it was added.
  EXPECT_EQ(fs::last_write_time(lib.assets_dir() / "images" / "a.png"), old);

  const Json s = lib.add_asset(source("b.png"), std::nullopt, std::nullopt, "tool_output", Json{{"k", 1}}, std::string("scene_image"));
  EXPECT_EQ(s["subtype"], "scene_image");
  EXPECT_EQ(s["metadata"], Json({{"k", 1}}));
  EXPECT_EQ(lib.list_assets("", "scene_image").size(), 1u);
  // The word "all" filters nothing, just as an empty argument does.
  EXPECT_EQ(lib.list_assets("all", "all"), lib.list_assets());
  // Category and subtype must both match: images holds a.png without a subtype and b.png as
  // scene_image, so character_image finds nothing.
  EXPECT_EQ(lib.list_assets("images", "character_image"), Json::array());
  // the index on disk: indent 2, non-ASCII as is
  lib.add_asset(source("分镜.png"));
  // The nesting shows in the spaces: two before "assets", four before the entry's brace and six
  // before its first field.
  EXPECT_NE(slurp(lib.index_path()).find("\n  \"assets\": [\n    {\n      \"asset_id\""), std::string::npos);
  EXPECT_NE(slurp(lib.index_path()).find("分镜.png"), std::string::npos);
}

TEST_F(ToolAssetLibraryTest, SameNameTwiceInOneSecondKeepsBoth) {
  // The three photos and two extensionless files follow each other at once, so a suffix made of
  // the current second alone would give the second and third photo the same name.
  const Json a = lib.add_asset(source("photo.png", "first"));
  const Json b = lib.add_asset(source("photo.png", "second"));
  const Json c = lib.add_asset(source("photo.png", "third"));
  const Json d = lib.add_asset(source("notes", "n1"));
  const Json e = lib.add_asset(source("notes", "n2"));
  EXPECT_EQ(a["filename"], "photo.png");
  EXPECT_TRUE(b["filename"].get<std::string>().rfind("photo_", 0) == 0);
  // The suffix goes before the extension, so photo.png becomes photo_….png and keeps its category.
  // A name without an extension gets it at the end.
  EXPECT_TRUE(utf8::ends_with(b["filename"].get<std::string>(), ".png"));
  std::set<std::string> names = {a["filename"], b["filename"], c["filename"]};
  EXPECT_EQ(names.size(), 3u);
  // The earlier file keeps its name and content; the newcomer is the one renamed.
  EXPECT_EQ(slurp(lib.assets_dir() / "images" / "photo.png"), "first");
  EXPECT_EQ(slurp(lib.assets_dir() / "images" / b["filename"].get<std::string>()), "second");
  EXPECT_EQ(slurp(lib.assets_dir() / "images" / c["filename"].get<std::string>()), "third");
  EXPECT_TRUE(e["filename"].get<std::string>().rfind("notes_", 0) == 0);
  EXPECT_EQ(slurp(lib.assets_dir() / "misc" / e["filename"].get<std::string>()), "n2");
  // listed newest first; one second holds them all, so in the order of addition
  const Json list = lib.list_assets();
  ASSERT_EQ(list.size(), 5u);
  // The additions may cross into the next second, and the order then differs. As they run in
  // sequence, equal times on the first and last mean that all five share one second.
  if (a["created_at"] == e["created_at"]) {
    EXPECT_EQ(list[0]["asset_id"], a["asset_id"]);
    EXPECT_EQ(list[4]["asset_id"], e["asset_id"]);
  }
}

TEST_F(ToolAssetLibraryTest, DeleteLookupAndStats) {
  const Json a = lib.add_asset(source("a.png"));
  const Json m = lib.add_asset(source("b.txt"));
  lib.add_asset(source("c.mp3"));
  // b.txt went to misc, so it raises the total to 3 without appearing in a count of its own.
  EXPECT_EQ(lib.get_stats().dump(), R"({"total":3,"images":1,"videos":0,"audios":1})");

  const std::string before = slurp(lib.index_path());
  // The time is compared besides the content, because rewriting the same bytes would pass the
  // content check alone.
  const auto mtime = fs::last_write_time(lib.index_path());
  EXPECT_FALSE(lib.delete_asset("nosuchid"));
  EXPECT_EQ(slurp(lib.index_path()), before);
  EXPECT_EQ(fs::last_write_time(lib.index_path()), mtime);

  const fs::path a_file = lib.assets_dir() / "images" / "a.png";
  EXPECT_EQ(lib.get_file_path(a["asset_id"]), a_file);
  // Removing the file behind the library's back separates record from file: the path lookup now
  // finds nothing, while the record can still be read and deleted.
  fs::remove(a_file);
  EXPECT_FALSE(lib.get_file_path(a["asset_id"]).has_value());
  EXPECT_TRUE(lib.get_asset(a["asset_id"]).has_value());
  EXPECT_TRUE(lib.delete_asset(a["asset_id"]));
  EXPECT_FALSE(lib.get_asset(a["asset_id"]).has_value());

  EXPECT_TRUE(lib.delete_asset(m["asset_id"]));
  // Deleting a record takes its file along, and a second deletion of the same id reports false.
  EXPECT_FALSE(fs::exists(lib.assets_dir() / "misc" / "b.txt"));
  EXPECT_FALSE(lib.delete_asset(m["asset_id"]));
  EXPECT_THROW(lib.add_asset(tmp.path / "missing.png"), FileNotFoundError);
}

TEST_F(ToolAssetLibraryTest, StoredPathsStayInsideTheLibrary) {
  // a record written by hand that points out of the library: neither served nor deleted
  const fs::path outside = source("victim.png", "keep me");
  // One record leaves its folder through the filename, the other through the category, so a check
  // on only one of the two fields would let the other through.
  Json idx = {{"assets", Json::array({{{"asset_id", "evil0001"}, {"filename", "../../src/victim.png"}, {"category", "images"}},
                                      {{"asset_id", "evil0002"}, {"filename", "victim.png"}, {"category", "../../src"}}})}};
  atomic_write(lib.index_path(), dump_stored(idx));
  EXPECT_FALSE(lib.get_file_path("evil0001").has_value());
  EXPECT_FALSE(lib.get_file_path("evil0002").has_value());
  // Deletion returns true for these records too, while the file outside keeps its content.
  EXPECT_TRUE(lib.delete_asset("evil0001"));
  EXPECT_TRUE(lib.delete_asset("evil0002"));
  EXPECT_EQ(slurp(outside), "keep me");
}

TEST_F(ToolAssetLibraryTest, DamagedIndexIsKeptAside) {
  // torn, in GBK, nested past the reader, not a map
  const std::string damages[] = {"{ not json", "{\"assets\": [{\"filename\": \"\xC4\xE3.png\"}]}", std::string(100000, '['),
                                 "[1, 2]"};
  int round = 0;
  for (const std::string& damaged : damages) {
    SCOPED_TRACE(round);
    // A sound index is written first, so each round damages one that already listed a file.
    lib.add_asset(source("old" + std::to_string(round) + ".png"));
    spit(lib.index_path(), damaged);
    // Reading treats the damaged index as empty. The addition below then starts a new index and
    // leaves the damaged bytes under another name, where they can still be recovered.
    EXPECT_EQ(lib.list_assets(), Json::array());
    EXPECT_FALSE(lib.delete_asset("whatever"));
    const Json e = lib.add_asset(source("new" + std::to_string(round) + ".png"));
    EXPECT_EQ(index()["assets"].size(), 1u);
    EXPECT_EQ(index()["assets"][0]["asset_id"], e["asset_id"]);
    int aside = 0;
    // The content is compared too, because copies set aside in earlier rounds may lie in the same
    // folder; the four damages differ, so each round matches only its own.
    for (const auto& f : fs::directory_iterator(lib.assets_dir())) {
      if (f.path().filename().string().rfind("index.json.damaged_", 0) == 0 && slurp(f.path()) == damaged) ++aside;
    }
    EXPECT_EQ(aside, 1);
    // the old file stays in its folder, unlisted
    EXPECT_TRUE(fs::exists(lib.assets_dir() / "images" / ("old" + std::to_string(round) + ".png")));
    ++round;
  }
}

TEST_F(ToolAssetLibraryTest, UnreadableIndexFailsTheAddition) {
  lib.add_asset(source("a.png"));
  // an index that exists but cannot be read (here: a folder in its place)
  fs::remove(lib.index_path());
  // The inner folder makes the obstacle non-empty, so a plain remove cannot clear it away
  // unnoticed.
  fs::create_directories(lib.index_path() / "inner");
  // Unlike a damaged index, an unreadable one makes the addition fail: starting afresh could drop
  // entries that are merely out of reach for now.
  EXPECT_THROW(lib.add_asset(source("b.png")), OSError);
  EXPECT_EQ(lib.list_assets(), Json::array());  // reads as empty
  EXPECT_FALSE(lib.delete_asset("whatever"));
  EXPECT_TRUE(fs::is_directory(lib.index_path() / "inner"));
  // The failed addition may leave no file without a record, so nothing of b.png can remain beside
  // a.png.
  for (const auto& f : fs::directory_iterator(lib.assets_dir() / "images"))
    EXPECT_EQ(f.path().filename(), "a.png") << "left behind: " << f.path();
}

TEST_F(ToolAssetLibraryTest, ThreadsAddingAndDeletingLoseNothing) {
  // That makes 16 × 12 = 192 rounds, each adding two files and deleting one: 384 additions of the
  // same name, of which 192 must survive.
  constexpr int kThreads = 16, kEach = 12;
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::string> kept;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each source has its own name, so no two threads write the same one. The content runs
        // from "0" to "15011", one to five bytes, so the size check below can catch some files
        // paired with the wrong record.
        const fs::path src = source("t" + std::to_string(t) + "_" + std::to_string(i) + ".png", std::to_string(t * 1000 + i));
        const Json keep = lib.add_asset(src, std::string("same.png"));
        const Json drop = lib.add_asset(src, std::string("same.png"));
        EXPECT_TRUE(lib.delete_asset(drop["asset_id"]));
        // Guards only the test's own list; the library calls above run without it so that they
        // really compete.
        std::lock_guard<std::mutex> l(m);
        kept.push_back(keep["asset_id"]);
      }
    });
  }
  for (auto& t : threads) t.join();
  const Json assets = index()["assets"];
  ASSERT_EQ(assets.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids, names;
  for (const auto& e : assets) {
    ids.insert(e["asset_id"].get<std::string>());
    names.insert(e["filename"].get<std::string>());
    EXPECT_EQ(fs::file_size(lib.assets_dir() / "images" / e["filename"].get<std::string>()), e["size"].get<uint64_t>());
  }
  // Equal sets mean that no kept entry was lost and no deleted one came back, as could happen if
  // two threads rewrote the index from the same old copy.
  EXPECT_EQ(ids, std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_EQ(names.size(), assets.size());
  // Counting the files shows that deletions left none behind and that no two entries share a file.
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(lib.assets_dir() / "images")) files += f.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, assets.size());
}

TEST_F(ToolAssetLibraryTest, KilledDuringAdditionsLeavesAWholeIndex) {
  // 64 KiB per file gives the kill a chance to land in the middle of a copy, and the comparison
  // below would show a short one.
  const std::string big(64 * 1024, 'x');
  const fs::path src = source("big.png", big);
  // The seed is random, so each run tries other moments, and the trace prints it on failure.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    // The child opens its own library on the same folder and leaves through _exit, so that neither
    // the test framework's exit work nor the fixture's destructors run in it.
    if (pid == 0) {
      try {
        ToolAssetLibrary child(tmp.path / "app", projects);
        for (int i = 0; i < 1000; ++i) child.add_asset(src, std::string("k.png"));
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    // Waits 2 to 40 ms. The child's 1000 additions are there to keep it busy for that time; one
    // that finished early remains a zombie until waitpid, so the kill cannot hit another process.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(rng)));
    ::kill(pid, SIGKILL);
    // The index is read only once the child is gone; its exit status does not matter.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child may die before its first index write. The check after the loop demands that at least
    // one round got further.
    if (!fs::exists(lib.index_path())) continue;
    const Json idx = index();  // parses
    for (const auto& e : idx["assets"]) {
      const fs::path f = lib.assets_dir() / "images" / e["filename"].get<std::string>();
      // A record in the index promises a whole file, so a file has to be complete before its
      // record is written. A file without a record is not checked here.
      ASSERT_EQ(slurp(f), big) << "round " << round << ": " << f;
    }
  }
  EXPECT_TRUE(fs::exists(lib.index_path()));
}

// ---- copies from a project -----------------------------------------------------------------

class CopyFromProjectTest : public ToolAssetLibraryTest {
 protected:
  // Opens the same projects folder as the asset library, so the project created here is the one
  // whose assets get copied.
  ProjectStore store{tmp.path / "projects"};
  std::string pid = store.create_project("idea", 60, 1);

  // The content names the kind, as in "storyboard_video media", so a test can tell which file a
  // copy came from.
  Json pipeline(const std::string& kind, const std::string& name) {
    return projects.add_pipeline_file_asset(pid, source(name, kind + " media"), kind, "");
  }
};

TEST_F(CopyFromProjectTest, SubtypesMetadataAndSources) {
  const Json hero = pipeline("character_image", "hero.png");
  const Json crop = pipeline("character_image", "front.png");
  // Marks this character image as a view crop, which keeps its kind from becoming the copy's
  // subtype by default.
  projects.update_asset_fields(pid, crop["asset_id"], {{"extra", {{"is_view_crop", true}}}});
  const Json scene = pipeline("scene_image", "street.png");
  const Json clip = pipeline("storyboard_video", "shot.mp4");
  const Json key = pipeline("storyboard_keyframe", "key.png");
  const Json manual = projects.add_asset(pid, source("prop.webp", "manual"), "misc");
  const Json shared = projects.add_asset("", source("logo.png", "shared material"), "misc");  // the shared index

  struct Case {
    std::string id;
    // Three states: nullopt lets the library derive the subtype from the kind, an empty string
    // asks for none, and any other value is taken as given, even for a crop or for a video called
    // scene_image.
    std::optional<std::string> subtype;
    std::optional<std::string> expected;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {hero["asset_id"], std::nullopt, "character_image", "character_image"},
      {crop["asset_id"], std::nullopt, std::nullopt, "character_image"},
      {crop["asset_id"], "character_image", "character_image", "character_image"},
      {scene["asset_id"], "", std::nullopt, "scene_image"},
      {clip["asset_id"], "scene_image", "scene_image", "storyboard_video"},
      {key["asset_id"], std::nullopt, std::nullopt, "storyboard_keyframe"},
      {manual["asset_id"], std::nullopt, std::nullopt, ""},
      {shared["asset_id"], std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Json e = lib.copy_from_project_asset(pid, c.id, nullptr, c.subtype);
    SCOPED_TRACE(c.id);
    EXPECT_EQ(e["source"], "project_asset");
    if (c.expected) {
      EXPECT_EQ(e["subtype"], *c.expected);
    } else {
      EXPECT_FALSE(e.contains("subtype"));
    }
    // Comparing the dumps fixes the key order. An asset that did not come from the pipeline has an
    // empty source_kind.
    EXPECT_EQ(e["metadata"].dump(),
              Json({{"source_project_pid", pid}, {"source_asset_id", c.id}, {"source_kind", c.kind}}).dump());
  }
  const Json first = lib.list_assets("videos");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(slurp(*lib.get_file_path(first[0]["asset_id"])), "storyboard_video media");
  int manual_copies = 0;
  // The project holds prop.webp under misc, but the copy is filed by its extension and so turns up
  // among the images.
  for (const auto& e : lib.list_assets("images")) {
    if (e["metadata"]["source_asset_id"] != manual["asset_id"]) continue;
    ++manual_copies;
    EXPECT_EQ(e["filename"], manual["filename"]);
  }
  EXPECT_EQ(manual_copies, 1);
  int shared_copies = 0;
  for (const auto& e : lib.list_assets("images")) {
    if (e["metadata"]["source_asset_id"] != shared["asset_id"]) continue;
    ++shared_copies;
    // The shared asset was added without a project, yet a copy that names this project finds it.
    EXPECT_EQ(slurp(*lib.get_file_path(e["asset_id"])), "shared material");
  }
  EXPECT_EQ(shared_copies, 1);
}

TEST_F(CopyFromProjectTest, FailuresAndBatches) {
  const Json hero = pipeline("character_image", "hero.png");
  const Json gone = pipeline("scene_image", "gone.png");
  // The record stays while its file is gone, so the copy has to check the file and not just the
  // index.
  fs::remove(path_from(gone["media_path"].get<std::string>()));
  // a media path out of the project's asset folder is not used
  const fs::path secret = source("secret.png", "not yours");
  const Json moved = pipeline("scene_image", "moved.png");
  // Points the record at an existing file elsewhere, so a check for existence alone would not stop
  // the copy.
  projects.update_asset_fields(pid, moved["asset_id"], {{"media_path", path_str(secret)}});

  try {
    lib.copy_from_project_asset(pid, "nope");
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "项目资产不存在: pid=" + pid + ", asset_id=nope");
  }
  // Both cases give the same message, whether the file is missing or lies outside the allowed
  // folder.
  for (const Json* a : {&gone, &moved}) {
    try {
      lib.copy_from_project_asset(pid, (*a)["asset_id"]);
      FAIL();
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "项目资产文件路径无效: asset_id=" + (*a)["asset_id"].get<std::string>());
    }
  }

  // A failure in the middle does not stop the batch, and an id given twice is copied twice under
  // two names.
  const Json twice = lib.batch_copy_from_project(pid, {hero["asset_id"], "nope", hero["asset_id"]});
  ASSERT_EQ(twice["success"].size(), 2u);
  ASSERT_EQ(twice["failed"].size(), 1u);
  EXPECT_EQ(twice["failed"][0].dump(),
            Json({{"asset_id", "nope"}, {"error", "文件不存在：项目资产不存在: pid=" + pid + ", asset_id=nope"}}).dump());
  EXPECT_NE(twice["success"][0]["filename"], twice["success"][1]["filename"]);
  EXPECT_EQ(lib.batch_copy_from_project(pid, {}).dump(), R"({"success":[],"failed":[]})");
  EXPECT_EQ(slurp(secret), "not yours");
}

}  // namespace
}  // namespace orvane::tools
