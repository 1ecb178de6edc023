// The outline fingerprint, the old-episode guard and the upload history in a project's meta.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/project_store.h"
#include "log_capture.h"
#include "stages/outline_import/outline_upload.h"
#include "no_free_descriptors.h"
#include "test_util.h"

namespace orvane::stages {
namespace {

using testing_support::LogCapture;
using testing_support::TempFolder;

TEST(OutlineFingerprint, Sha256OfTheSortedKeyText) {
  // The canonical text of this value, made by json.dumps(sort_keys=True, ensure_ascii=False), is
  // {"A": {}, "a": {"x": false, "y": true, "z": null}, "b": [1, 2.0, "中\n\u0001<DEL>\"\\"], "c": 5.0,
  //  "d": 1e-05, "e": 1e+16, "é": []}
  const Json v = parse_json(
      R"({"b": [1, 2.0, "中\n\u0001\u007f\"\\"], "a": {"z": null, "y": true, "x": false}, "c": 5.0, "d": 1e-05,
          "e": 1e16, "é": [], "A": {}})");
  EXPECT_EQ(outline_fingerprint(v), "bfdaf9b6232f3dcd1d4a0651db457b3c34b593abd37f1f1bcaf69f2bbc6417b5");

  const Json outline = parse_json(R"({"characters": [{"name": "林远", "tag": "T"}], "storyboard": {"shots": [1, 2]}})");
  // This is the reference for the comparisons below, which vary the layout, the list order and a
  // single character of the same outline.
  const std::string fp = outline_fingerprint(outline);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Line breaks, indentation and key order do not count; list order and one character do.
  EXPECT_EQ(outline_fingerprint(parse_json("{\r\n\"storyboard\":{\"shots\":[1,\n2]},\n \"characters\":[{\"tag\":\"T\",\"name\":\"林远\"}]}")), fp);
  EXPECT_NE(outline_fingerprint(parse_json(R"({"characters": [{"name": "林远", "tag": "T"}], "storyboard": {"shots": [2, 1]}})")), fp);
  EXPECT_NE(outline_fingerprint(parse_json(R"({"characters": [{"name": "林达", "tag": "T"}], "storyboard": {"shots": [1, 2]}})")), fp);

  // No canonical text: no fingerprint.
  Json deep = Json::array();
  // 1200 nested lists are too deep to be written as canonical text. The result is an empty
  // fingerprint instead of an exception, and the guard lets an empty fingerprint through.
  for (int i = 0; i < 1200; ++i) deep = Json::array({deep});
  EXPECT_EQ(outline_fingerprint(deep), "");
}

// The part of the refusal that follows the time stamp. It is the same for each blocked case, so
// the table spells out the position and the time alone.
const std::string kTail =
    "）完全相同，疑似误选了旧集的总纲文件。\n\n续传模式会用新集内容整体替换当前集，导致当前集已生成的分镜和视频被清空、项目回退到旧集状态。\n\n"
    "如需重做当前集：请直接重新上传当前集文件（内容应有修改）；\n如确要重做旧集：请新建项目单独制作，避免影响当前进度。";

class OutlineHistory : public ::testing::Test {
 protected:
  // The folder comes first because the store is built inside it, and the project is then created
  // through the store; members are built in this order and destroyed in reverse.
  TempFolder tmp{"outline_history"};
  ProjectStore store{tmp.path / "projects"};
  std::string pid = store.create_project("idea", 60, 1);

  // The index becomes the last digit of the minute, so the time in a refusal tells which entry was
  // matched: the second entry reads 09:31. This gives valid times for up to ten entries.
  void set_history(const std::vector<std::string>& fps) {
    Json h = Json::array();
    for (size_t i = 0; i < fps.size(); ++i)
      h.push_back({{"ts", "2025-08-15 09:3" + std::to_string(i) + ":00"}, {"fp", fps[i]}, {"mode", "append"},
                   {"characters", 1}, {"shots", 1}});
    store.update_meta(pid, [&](Json& m) { m["outline_upload_history"] = h; });
  }
  std::vector<std::string> history_fps() {
    std::vector<std::string> out;
    // The meta is held in a local value so that it outlives the loop over its list.
    const Json meta = store.get_meta(pid);
    for (const Json& e : meta["outline_upload_history"]) out.push_back(e["fp"]);
    return out;
  }
};

TEST_F(OutlineHistory, TheGuard) {
  struct Case {
    std::vector<std::string> history;
    std::string fp;
    std::string message;  // empty: passes
  };
  // An upload is blocked when its fingerprint is in the history but is not the latest entry. After
  // X, Y, X another X passes, since it repeats the current episode. With several older matches the
  // oldest is reported: in A, X, B, X, C it is the 2nd, not the 4th.
  const std::vector<Case> cases = {
      {{}, "X", ""},
      {{"X"}, "X", ""},
      {{"X", "Y"}, "X", "⚠ 检测到本次上传内容与历史第1次上传（2025-08-15 09:30:00" + kTail},
      {{"X", "Y"}, "Y", ""},
      {{"X", "Y", "X"}, "X", ""},
      {{"A", "X", "B", "X", "C"}, "X", "⚠ 检测到本次上传内容与历史第2次上传（2025-08-15 09:31:00" + kTail},
      {{"X", "Y"}, "Z", ""},
      {{"X", "Y"}, "", ""},
  };
  for (const auto& c : cases) {
    set_history(c.history);
    const auto [blocked, message] = check_old_episode_reupload(store, pid, c.fp);
    EXPECT_EQ(blocked, !c.message.empty()) << c.fp << " after " << c.history.size();
    EXPECT_EQ(message, c.message);
  }
  // An entry without a time stamp.
  store.update_meta(pid, [](Json& m) {
    m["outline_upload_history"] = Json::array({{{"fp", "X"}}, {{"fp", "Y"}}});
  });
  EXPECT_EQ(check_old_episode_reupload(store, pid, "X").second, "⚠ 检测到本次上传内容与历史第1次上传（未知时间" + kTail);
  // A meta that cannot be read (no descriptor is free) is an empty history.
  bool blocked = true;
  {
    testing_support::NoFreeDescriptors limit;
    blocked = check_old_episode_reupload(store, pid, "X").first;
  }
  EXPECT_FALSE(blocked);
}

TEST_F(OutlineHistory, RecordingKeepsTheLastFifty) {
  LogCapture log;
  const Json outline = parse_json(R"({"characters": [{}, {}], "storyboard": {"shots": [{}, {}, {}]}})");
  record_outline_upload(store, pid, "F1", "replace", outline);
  const Json entry = store.get_meta(pid)["outline_upload_history"][0];
  // Keys are collected in iteration order, which checks that the entry keeps the order in which
  // its fields are written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "fp", "mode", "characters", "shots"}));
  // 19 characters is the length of a stamp such as "2025-08-15 09:30:00".
  EXPECT_EQ(entry["ts"].get<std::string>().size(), 19u);
  EXPECT_EQ(entry["fp"], "F1");
  EXPECT_EQ(entry["mode"], "replace");
  EXPECT_EQ(entry["characters"], 2);
  EXPECT_EQ(entry["shots"], 3);
  EXPECT_TRUE(log.has("[upload_prompt_doc] V2.4.3 已记录总纲上传历史 (第1条, mode=replace)"));

  record_outline_upload(store, pid, "", "append", outline);
  // An outline without characters or storyboard is still recorded, with both counts at 0.
  record_outline_upload(store, pid, "F2", "append", Json::object());
  EXPECT_EQ(store.get_meta(pid)["outline_upload_history"].back()["characters"], 0);
  EXPECT_EQ(store.get_meta(pid)["outline_upload_history"].back()["shots"], 0);
  // F2 to F51 make exactly 50 entries, so F1 must have been dropped from the front.
  for (int i = 3; i <= 51; ++i) record_outline_upload(store, pid, "F" + std::to_string(i), "append", outline);
  const std::vector<std::string> fps = history_fps();
  ASSERT_EQ(fps.size(), 50u);
  EXPECT_EQ(fps.front(), "F2");
  EXPECT_EQ(fps.back(), "F51");
  EXPECT_TRUE(log.has("[upload_prompt_doc] V2.4.3 已记录总纲上传历史 (第50条, mode=append)"));
  // Positions count from the oldest entry kept.
  EXPECT_TRUE(check_old_episode_reupload(store, pid, "F3").second.rfind("⚠ 检测到本次上传内容与历史第2次上传（", 0) == 0);
}

TEST_F(OutlineHistory, RecordingFailuresAreLoggedAndLeaveTheMeta) {
  LogCapture log;
  // A map in place of the list makes the append fail. Recording is a side task of the upload, so
  // the failure is logged rather than thrown, and the meta file must stay the same byte for byte.
  store.update_meta(pid, [](Json& m) { m["outline_upload_history"] = {{"not", "a list"}}; });
  const std::string before = testing_support::slurp(store.project_dir(pid) / "meta.json");
  record_outline_upload(store, pid, "F", "append", Json::object());
  EXPECT_EQ(testing_support::slurp(store.project_dir(pid) / "meta.json"), before);
  EXPECT_TRUE(log.has("[upload_prompt_doc] 记录上传历史失败（不影响上传）: 'dict' object has no attribute 'append'"));

  // The log is cleared so that the next check cannot be met by the earlier failure. For an unknown
  // project the attempt must not create its folder either.
  log.clear();
  record_outline_upload(store, "no_such_project", "F", "append", Json::object());
  EXPECT_TRUE(log.has("[upload_prompt_doc] 记录上传历史失败（不影响上传）: 项目不存在: no_such_project"));
  EXPECT_FALSE(std::filesystem::exists(store.dir() / "no_such_project"));
}

}  // namespace
}  // namespace orvane::stages
