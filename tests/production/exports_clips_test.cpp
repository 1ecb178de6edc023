// The newest clip of every shot as the status overview and the confirmed export list, on a
// real asset index and storyboard in temporary folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/exports/exports.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::spit;
using testing_support::TempFolder;

// Tests collect clip records in memory with add, may edit them, and then call save; until that
// call the library has no index file to read. The storyboard is written separately by shots and
// may be left out.
class ClipListTest : public ::testing::Test {
 protected:
  TempFolder tmp;
  ProjectStore store{tmp.path / "projects"};
  AssetLibrary library{tmp.path / "projects", tmp.path / "assets"};
  VideoConcatenator videos{library, store, {}};
  Json records = Json::array();

  // Appends a clip record; with a file name, the file is made in the project's clip folder.
  void add(const std::string& id, const Json& shot, const std::string& state, const std::string& file,
            const std::string& updated = "2024-01-01 10:00:00") {
    // Stays empty when no file name is given, which stands for a clip without media.
    std::string path;
    if (!file.empty()) {
      const fs::path p = tmp.path / "assets" / "P" / "pipeline" / "storyboard_video" / file;
      fs::create_directories(p.parent_path());
      spit(p, "clip");
      path = p.string();
    }
    // created_at is the same for each record, so only updated_at can make one clip newer than
    // another.
    records.push_back({{"asset_id", id}, {"kind", "storyboard_video"}, {"owner_ref", shot}, {"owner_display", "显示" + id},
                       {"state", state}, {"media_path", path}, {"media_url", "/api/asset_file?path=" + path},
                       {"created_at", "2024-01-01 09:00:00"}, {"updated_at", updated}});
  }
  void save() {
    fs::create_directories(tmp.path / "projects" / "P");
    spit(tmp.path / "projects" / "P" / "assets_index.json",
         dump_stored(Json{{"assets", Json::array()}, {"pipeline_assets", records}}));
  }
  void shots(Json list) { store.save_stage("P", "storyboard", {{"shots", std::move(list)}}); }
};

// Numbers are returned as their JSON text, so 2.5 becomes "2.5" and can be compared in the same
// string list. The key must exist in each record, because operator[] on a const object does not
// add it.
std::vector<std::string> field(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const Json& r : list) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
  return out;
}

// Shot numbers sort by value, so S1-2 comes before S1-11, and S1-2-A follows its base shot. S1-2a
// comes last, even after S2-1. Clips without a storyboard shot are still listed, with duration 0
// and no action in the zip name.
TEST_F(ClipListTest, ExportListInShotOrderWithZipNames) {
  add("a1", "S1-11", "confirmed", "a1.mp4");
  add("a2", "S1-2", "confirmed", "a2.MP4");
  add("a3", "S1-2-A", "confirmed", "a3");
  add("a4", " S1-3 ", "confirmed", "a4.mp4");
  add("a5", "S1-2a", "confirmed", "a5.mp4");
  add("a6", "S2-1", "confirmed", "a6.webm");
  save();
  // S1-2 is listed twice and the later record supplies action and duration. The action is cut to
  // 20 characters before blanks and punctuation are removed: the cut ends at "a.", and removing
  // two blanks, "，" and "。" leaves 16 characters. The dot kept there plus the extension gives
  // "a..MP4". An action of punctuation alone leaves nothing, so the underscore is dropped too.
  shots(Json::array({{{"shot_id", "S1-2"}, {"action", "旧动作"}, {"duration_sec", 1}},
                     {{"shot_id", "S1-2"}, {"action", "林 奔跑，回头。看向（远方）(夜) a.b_c-d"}, {"duration_sec", 5}},
                     {{"shot_id", "S1-11"}, {"action", "一二三四五六七八九十一二三四五六七八九十超出的部分"}, {"duration_sec", 2.5}},
                     {{"shot_id", "S1-2-A"}, {"action", "，。！ ？"}},
                     {{"shot_id", " S1-3 "}, {"action", "看"}},
                     "not a shot"}));
  const Json list = videos.get_confirmed_videos("P");
  EXPECT_EQ(field(list, "owner_ref"), (std::vector<std::string>{"S1-2", "S1-2-A", " S1-3 ", "S1-11", "S2-1", "S1-2a"}));
  // The extension comes from the media file with its letter case kept; a3 has none and gets
  // ".mp4". Blanks around a shot id stay in the name.
  EXPECT_EQ(field(list, "zip_name"),
            (std::vector<std::string>{"S1-2_林奔跑回头看向（远方）(夜)a..MP4", "S1-2-A.mp4", " S1-3 _看.mp4",
                                      "S1-11_一二三四五六七八九十一二三四五六七八九十.mp4", "S2-1.webm", "S1-2a.mp4"}));
  EXPECT_EQ(field(list, "duration_sec"), (std::vector<std::string>{"5", "0", "0", "2.5", "0", "0"}));
  // Whole-record equality also fails on an extra key, so this pins the exact set of fields in an
  // export entry.
  EXPECT_EQ(list[0], (Json{{"asset_id", "a2"}, {"owner_ref", "S1-2"}, {"owner_display", "显示a2"},
                           {"media_path", records[1]["media_path"]}, {"media_url", records[1]["media_url"]},
                           {"zip_name", "S1-2_林奔跑回头看向（远方）(夜)a..MP4"}, {"duration_sec", 5}}));
}

TEST_F(ClipListTest, NewestClipDecidesAndOnlyFilesOfTheProjectCount) {
  // The newer failed clip hides the older confirmed one, so S1-1 is reported as failed and is not
  // exported.
  add("old", "S1-1", "confirmed", "old.mp4", "2024-01-01 09:00:00");
  add("new", "S1-1", "failed", "", "2024-01-01 11:00:00");
  add("nofile", "S1-2", "confirmed", "");
  add("gone", "S1-3", "confirmed", "gone.mp4");
  add("ok", "S1-4", "confirmed", "ok.mp4");
  add("busy", "S1-5", "generating", "");
  add("outside", "S1-6", "confirmed", "");
  TempFolder elsewhere;
  spit(elsewhere.path / "x.mp4", "clip");
  // The file exists, so only its place outside the project's folder can keep the clip off the
  // list.
  records.back()["media_path"] = (elsewhere.path / "x.mp4").string();
  add("dotted", "S1-7", "confirmed", "");
  // The path begins with the project's folder but ".." leads to Q. The file is created there, so a
  // missing file cannot be the reason for the exclusion.
  records.back()["media_path"] = (tmp.path / "assets" / "P" / ".." / "Q" / "x.mp4").string();
  fs::create_directories(tmp.path / "assets" / "Q");
  spit(tmp.path / "assets" / "Q" / "x.mp4", "clip");
  save();
  // Index 3 is "gone". Its file is deleted after the save, so the index still names a path that no
  // longer exists.
  fs::remove(records[3]["media_path"].get<std::string>());

  EXPECT_EQ(field(videos.get_confirmed_videos("P"), "asset_id"), (std::vector<std::string>{"ok"}));
  const Json status = videos.get_all_video_assets_status("P");
  EXPECT_EQ(field(status["confirmed"], "asset_id"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(field(status["failed"], "asset_id"), (std::vector<std::string>{"new"}));
  // Clips in state "confirmed" land here when their file is unusable; the record keeps that state
  // and reports has_media as false.
  EXPECT_EQ(field(status["unconfirmed"], "asset_id"),
            (std::vector<std::string>{"nofile", "gone", "busy", "outside", "dotted"}));
  // Eight records give seven because the total counts shots, and S1-1 has two clips.
  EXPECT_EQ(status["total"], 7);
  EXPECT_EQ(status["confirmed_count"], 1);
  EXPECT_EQ(status["unconfirmed"][0], (Json{{"asset_id", "nofile"}, {"owner_ref", "S1-2"}, {"owner_display", "显示nofile"},
                                           {"state", "confirmed"}, {"has_media", false}}));
  EXPECT_EQ(status["confirmed"][0]["has_media"], true);
}

TEST_F(ClipListTest, NoClipsNoStoryboard) {
  // Neither an index nor a storyboard has been written yet, so both queries must return empty
  // results instead of failing.
  EXPECT_EQ(videos.get_confirmed_videos("P"), Json::array());
  EXPECT_EQ(videos.get_all_video_assets_status("P"),
            (Json{{"confirmed", Json::array()}, {"unconfirmed", Json::array()}, {"failed", Json::array()}, {"total", 0},
                  {"confirmed_count", 0}}));
  add("b", "S1-1", "confirmed", "b.mp4");
  // Without owner_display the shot id is shown in its place.
  records.back().erase("owner_display");
  save();
  // The same objects were queried before the index existed, so this also checks that the earlier
  // empty result is not kept.
  const Json list = videos.get_confirmed_videos("P");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["owner_display"], "S1-1");
  EXPECT_EQ(list[0]["zip_name"], "S1-1.mp4");
  EXPECT_EQ(list[0]["duration_sec"], 0);
}

}  // namespace
}  // namespace orvane::production
