// Tail frames of clips written with OpenCV (a lossless codec, so every frame reads back as
// written: its mean grey level names it), and the three views cut from confirmed sheets.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/errors.h"
#include "base/url.h"
#include "base/utf8.h"
#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

using testing_support::LogCapture;
using testing_support::TempFolder;

// Frame i: a flat grey of level[i] with a checkerboard of +-amp[i] (sharper when larger).
struct FrameSpec {
  int level;
  // With 0 the frame is flat and its sharpness is 0.0, as the log line of the bounds test shows.
  int amp = 0;
};

// Draws 2x2 blocks that alternate between level + amp and level - amp. At even block counts both
// appear equally often, so the mean stays at the level and can still name the frame. Clamping
// breaks this: level 68 with amp 80 gives 0 and 148, a mean of 74. The frames that the tests
// expect to be picked therefore stay within 0 to 255.
cv::Mat frame_of(const FrameSpec& f, int w, int h) {
  cv::Mat m(h, w, CV_8UC3, cv::Scalar::all(f.level));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = f.level + (((x / 2 + y / 2) % 2) ? f.amp : -f.amp);
      m.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uchar>(std::clamp(v, 0, 255)));
    }
  return m;
}

// A lossless clip; false when this OpenCV writes none.
bool write_clip(const fs::path& path, const std::vector<FrameSpec>& frames, int w = 64, int h = 48) {
  // The video writer does not create folders, so the parent has to exist first.
  fs::create_directories(path.parent_path());
  cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 24, cv::Size(w, h));
  if (!out.isOpened()) return false;
  for (const FrameSpec& f : frames) out.write(frame_of(f, w, h));
  // Releasing the writer finishes the file; until then it may be incomplete for a reader.
  out.release();
  return fs::is_regular_file(path);
}

// An image that cannot be read gives -1, which no grey level equals, so a missing tail frame fails
// the comparison and does not pass by chance.
int mean_level(const fs::path& png) {
  const cv::Mat m = cv::imread(png.string(), cv::IMREAD_GRAYSCALE);
  return m.empty() ? -1 : static_cast<int>(std::lround(cv::mean(m)[0]));
}

class TailFrame : public ::testing::Test {
 protected:
  // Writes one flat frame of level 100 and reads it back. The tests compare exact grey levels, so
  // they are skipped where this OpenCV has no such codec or the level does not survive the round
  // trip.
  void SetUp() override {
    if (!write_clip(dir.path / "probe.avi", {{100}}) || mean_level_of_clip(dir.path / "probe.avi") != 100)
      GTEST_SKIP() << "no lossless video writer";
  }
  // Reads the first frame back through the video reader, so the probe tests writing and decoding
  // together.
  static int mean_level_of_clip(const fs::path& p) {
    cv::VideoCapture c(p.string());
    cv::Mat f;
    if (!c.read(f)) return -1;
    cv::Mat g;
    cv::cvtColor(f, g, cv::COLOR_BGR2GRAY);
    return static_cast<int>(std::lround(cv::mean(g)[0]));
  }
  // Frames 60 + i, all equally sharp unless `amps` says otherwise.
  static std::vector<FrameSpec> frames(int n, std::map<int, int> amps = {}, int base_amp = 10) {
    std::vector<FrameSpec> out;
    // The level gives the index away: 65 is frame 5. Up to 100 frames the levels stay between 60
    // and 159, well inside the brightness bounds, so in these clips sharpness alone decides.
    for (int i = 0; i < n; ++i) out.push_back({60 + i, amps.count(i) ? amps[i] : base_amp});
    return out;
  }

  LogCapture logs;
  TempFolder dir{"orvane_tail"};
};

// The window ends at the third frame from the end and spans at most 15 frames, held at 0 for short
// clips. For 100 frames that is 83 to 97, for 10 frames 0 to 7, and for one to three frames just
// frame 0. The cases put sharper frames right outside the window, where they must not be picked.
TEST_F(TailFrame, TheSharpestFrameOfTheWindow) {
  struct Case {
    const char* name;
    std::vector<FrameSpec> clip;
    int want_level;
  } cases[] = {
      {"one frame", frames(1), 60},
      {"two frames, the last sharper", frames(2, {{1, 50}}), 60},
      {"three frames, the last two sharper", frames(3, {{1, 50}, {2, 60}}), 60},
      {"ten frames: 0 to 7, not 8", frames(10, {{5, 40}, {8, 80}}), 65},
      {"a hundred frames: 83 to 97, not 98 or 99", frames(100, {{82, 90}, {90, 40}, {98, 80}, {99, 90}}), 150},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = dir.path / ("c" + std::to_string(++n) + ".avi");
    ASSERT_TRUE(write_clip(clip, c.clip));
    // The folder "out" does not exist before the first case, so the extraction has to make it.
    const fs::path out = dir.path / "out" / ("t" + std::to_string(n) + ".png");
    ASSERT_TRUE(extract_video_last_frame(clip, out));
    // In the longest clip frame 90 (60 + 90 = 150) wins with amp 40, although frames 82, 98 and 99
    // are sharper: they lie outside the window.
    EXPECT_EQ(mean_level(out), c.want_level);
    const cv::Mat png = cv::imread(out.string());
    EXPECT_EQ(png.cols, 64);
    EXPECT_EQ(png.rows, 48);
  }
  // None of the calls above gave a target size, so the frames were written at their own.
  EXPECT_TRUE(logs.has("[tail_frame] 未指定目标分辨率，使用原始帧尺寸: 64x48"));
}

TEST_F(TailFrame, BrightnessBoundsTiesAndTheFallbackFrame) {
  // Frames 2 to 16 are the window of 19; only levels 20 and 245 pass, equally sharp (flat).
  std::vector<FrameSpec> bounds(19, FrameSpec{10});
  // Frames 5 and 9 lie inside the window, and the other frames have level 10, which is too dark.
  // Both bounds have to count as allowed, or fewer than two candidates remain.
  bounds[5] = {20};
  bounds[9] = {245};
  ASSERT_TRUE(write_clip(dir.path / "bounds.avi", bounds));
  ASSERT_TRUE(extract_video_last_frame(dir.path / "bounds.avi", dir.path / "bounds.png"));
  // Both candidates are flat and tie at sharpness 0, so the earlier one is kept: level 20, not
  // 245.
  EXPECT_EQ(mean_level(dir.path / "bounds.png"), 20);
  EXPECT_TRUE(logs.has("(评估2帧, 清晰度分数=0.0, 大小="));

  // Too dark everywhere, or too bright: the third frame from the end.
  struct Case {
    const char* name;
    int first;
  } cases[] = {{"dark", 5}, {"bright", 246}};
  // The levels run from 5 to 14 and from 246 to 255, so every frame lies outside the bounds 20 to
  // 245 and no candidate is left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FrameSpec> clip;
    for (int i = 0; i < 10; ++i) clip.push_back({c.first + i});
    const fs::path p = dir.path / (std::string(c.name) + ".avi");
    ASSERT_TRUE(write_clip(p, clip));
    ASSERT_TRUE(extract_video_last_frame(p, dir.path / (std::string(c.name) + ".png")));
    // For 10 frames the fallback is frame 7, so the dark clip gives 5 + 7 = 12 and the bright one
    // 246 + 7 = 253.
    EXPECT_EQ(mean_level(dir.path / (std::string(c.name) + ".png")), c.first + 7);
  }
  // One warning for each of the two clips, both naming frame 7.
  EXPECT_EQ(logs.with("[tail_frame] ⚠ 所有尾帧候选均不合格，使用保底帧(7)").size(), 2u);
}

// The larger of the two ratios is the scale, so the frame covers the target and the excess is cut
// off. For 1280x720 to 736x416 the ratios are 0.575 and 0.578: the frame becomes 740x416 and loses
// 4 columns. For 848x480 the width decides with 0.868, which gives 736x417 and one row to cut.
TEST_F(TailFrame, ScaledToCoverAndCroppedAtTheCentre) {
  struct Case {
    int w, h;
    // A target that is zero, negative or absent counts as not given. One such side is enough to
    // keep the original size, as 0 x 416 shows.
    std::optional<int> tw, th;
    int out_w, out_h;
    std::string line;
  } cases[] = {
      {1280, 720, 736, 416, 736, 416, "[tail_frame] 分辨率适配: 1280x720 → 736x416 (scale=0.578, new=740x416, cover裁剪)"},
      {848, 480, 736, 416, 736, 416, "[tail_frame] 分辨率适配: 848x480 → 736x416 (scale=0.868, new=736x417, cover裁剪)"},
      {736, 416, 736, 416, 736, 416, "[tail_frame] 分辨率已匹配: 736x416"},
      {320, 240, 0, 416, 320, 240, "[tail_frame] 未指定目标分辨率，使用原始帧尺寸: 320x240"},
      {320, 240, -5, std::nullopt, 320, 240, "[tail_frame] 未指定目标分辨率，使用原始帧尺寸: 320x240"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path clip = dir.path / ("s" + std::to_string(++n) + ".avi");
    // Three frames suffice: the window is then frame 0 alone, and only the size is of interest
    // here.
    ASSERT_TRUE(write_clip(clip, frames(3), c.w, c.h));
    const fs::path out = dir.path / ("s" + std::to_string(n) + ".png");
    ASSERT_TRUE(extract_video_last_frame(clip, out, c.tw, c.th));
    const cv::Mat png = cv::imread(out.string());
    EXPECT_EQ(png.cols, c.out_w);
    EXPECT_EQ(png.rows, c.out_h);
    EXPECT_TRUE(logs.has(c.line));
  }
}

TEST_F(TailFrame, ChinesePathsAndAFailureAfterASuccess) {
  const fs::path clip = dir.path / "视频" / "镜头一.avi";
  ASSERT_TRUE(write_clip(clip, frames(20)));
  // Neither output folder exists yet, and both have names beyond ASCII, like the clip's. Reading,
  // creating the folders and writing all have to cope with such paths.
  const fs::path out = dir.path / "新建的文件夹" / "尾帧" / "镜头一_tail.png";
  ASSERT_TRUE(extract_video_last_frame(clip, out, 64, 48));
  EXPECT_EQ(mean_level(out), 60 + 3);  // window 3..17, all equally sharp: the first
  EXPECT_TRUE(logs.has("[tail_frame] ✅ 尾帧已提取: " + path_str(out)));
  // A clip that does not open: false, and the older tail frame is gone.
  testing_support::spit(dir.path / "broken.mp4", "not a video");
  // The same output path as the success above: a tail frame left from the earlier clip would
  // otherwise be taken for this one's.
  EXPECT_FALSE(extract_video_last_frame(dir.path / "broken.mp4", out, 64, 48));
  EXPECT_FALSE(fs::exists(out));
  // A file that does not exist is reported like one that does not open: false and a log line, with
  // no exception.
  EXPECT_FALSE(extract_video_last_frame(dir.path / "missing.mp4", out));
  EXPECT_TRUE(logs.has("[tail_frame] 无法打开视频: " + path_str(dir.path / "missing.mp4")));
}

// --- three views of a confirmed sheet ---------------------------------------------

class ViewCrops : public PipelineFixture {
 protected:
  void SetUp() override { make_pipeline(false); }
  // A sheet with three coloured columns, stored confirmed-ready (generated).
  Json sheet(const std::string& name, int w, int h, const std::string& tag = "T") {
    const fs::path file = tmp.path / "assets" / kPid / "pipeline" / KIND_CHARACTER_IMAGE / (name + ".png");
    fs::create_directories(file.parent_path());
    // The columns get the levels 10, 120 and 240, so the mean of a crop tells which third it was
    // cut from.
    cv::Mat img(h, w, CV_8UC3, cv::Scalar(10, 10, 10));
    img.colRange(w / 3, 2 * w / 3).setTo(cv::Scalar(120, 120, 120));
    img.colRange(2 * w / 3, w).setTo(cv::Scalar(240, 240, 240));
    cv::imwrite(file.string(), img);
    // An empty tag is stored as no extra at all, which lets a test see how views are named for a
    // sheet without one.
    return add(KIND_CHARACTER_IMAGE, name, STATE_GENERATED, nullptr, tag.empty() ? Json() : Json{{"tag", tag}},
               path_str(file));
  }
  std::vector<Json> views_of(const Json& sheet_asset) {
    // Views are found by the parent id in their extra and come in the library's order, which the
    // tests rely on when they compare views by index.
    std::vector<Json> out;
    for (const Json& a : library.list_pipeline_assets(kPid))
      if (jget(jget(a, "extra"), "parent_asset_id") == sheet_asset["asset_id"]) out.push_back(a);
    return out;
  }
};

TEST_F(ViewCrops, AConfirmedSheetBecomesThreeConfirmedViews) {
  const Json s = sheet("甲", 2304, 768);
  // What each change shows: a confirmed sheet always has its views, so that a crash between the
  // two writes never leaves one without them.
  std::vector<std::pair<std::string, size_t>> seen;
  // Notes at each change what a reader would see at that moment: the sheet's state and the number
  // of its views.
  pl->changes.on_change(kPid, [&] { seen.emplace_back(state_of(s), views_of(s).size()); });
  pl->queue.confirm_asset(kPid, s["asset_id"]);
  EXPECT_EQ(state_of(s), STATE_CONFIRMED);
  // One confirmation gives two changes, so there is a moment between them. The sheet may not show
  // as confirmed there without its three views, which means the views have to be stored no later
  // than the state.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [state, views] : seen) {
    if (state == STATE_CONFIRMED) {
      EXPECT_EQ(views, 3u);
    }
  }
  EXPECT_EQ(seen.back().first, STATE_CONFIRMED);
  const auto views = views_of(s);
  ASSERT_EQ(views.size(), 3u);
  const char* names[] = {"front", "side", "back"};
  const char* words[] = {"正面", "侧面", "背面"};
  const int levels[] = {10, 120, 240};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const Json& v = views[i];
    // The id follows from kind, name and view. A second confirmation thus meets the same three
    // records and adds no others.
    EXPECT_EQ(v["asset_id"], asset_id_for(KIND_CHARACTER_IMAGE, "甲", names[i]));
    EXPECT_EQ(v["owner_display"], std::string("甲（") + words[i] + "视角）");
    EXPECT_EQ(v["view"], names[i]);
    EXPECT_EQ(v["state"], STATE_CONFIRMED);
    EXPECT_EQ(v["depends_on"], Json::array({s["asset_id"]}));
    EXPECT_EQ(v["extra"], (Json{{"tag", std::string("T_") + names[i]}, {"is_view_crop", true},
                                {"parent_asset_id", s["asset_id"]}, {"parent_tag", "T"}}));
    const fs::path crop = path_from(v["media_path"].get<std::string>());
    EXPECT_EQ(crop, path_from(s["media_path"].get<std::string>()).parent_path() / "view_crops" /
                        (s["asset_id"].get<std::string>() + "_" + names[i] + ".png"));
    const cv::Mat img = cv::imread(crop.string(), cv::IMREAD_GRAYSCALE);
    // 2304 / 3 = 768, so each view is a square of the sheet's full height.
    EXPECT_EQ(img.cols, 768);
    EXPECT_EQ(img.rows, 768);
    EXPECT_EQ(std::lround(cv::mean(img)[0]), levels[i]);
    // The url ends in a "_v" value that is left open; the path before it has to be quoted, as the
    // name is not ASCII.
    EXPECT_TRUE(utf8::starts_with(v["media_url"].get<std::string>(), "/api/asset_file?path=" + url_quote(path_str(crop), "/") + "&_v="));
    // The number of members is fixed, so a member added to the view records has to be counted in
    // here.
    EXPECT_EQ(v.size(), 19u);
  }
  // Again: the same three ids and files, nothing more.
  pl->queue.confirm_asset(kPid, s["asset_id"]);
  const auto again = views_of(s);
  ASSERT_EQ(again.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(again[i]["media_path"], views[i]["media_path"]);
  EXPECT_TRUE(logs.has("[pipeline] 自动注册视角资产: 甲 side → " + asset_id_for(KIND_CHARACTER_IMAGE, "甲", "side") + " (T_side)"));
}

// A clip file whose time is `age` seconds before (negative: after) the file `of`.
std::string clip_file(const fs::path& dir, const std::string& name, const fs::path& of, int age) {
  const fs::path file = dir / (name + ".mp4");
  fs::create_directories(dir);
  testing_support::spit(file, "clip " + name);
  // Set after the writing, which would put the time back to now. Times relative to the image spare
  // the test any waiting: 3600 makes the clip an hour older than the image, -3600 an hour newer.
  fs::last_write_time(file, fs::last_write_time(of) - std::chrono::seconds(age));
  return path_str(file);
}

// A clip is marked when it depends on the confirmed image or one of its views, has been made, and
// has a file older than the image's. The cases break one of these conditions at a time, or begin
// with a mark. The marks are checked after the sheet's confirmation and again after the scene's.
TEST_F(ViewCrops, AReplacedImageConfirmedMarksTheClipsMadeFromTheOldOneUntilTheyAreMadeAgain) {
  const Json s = sheet("甲", 600, 200);
  const fs::path sheet_file = path_from(s["media_path"].get<std::string>());
  const fs::path scene_file = sheet_file.parent_path() / "scene.png";
  testing_support::spit(scene_file, "png");
  const Json scene = add(KIND_SCENE_IMAGE, "S1", STATE_GENERATED, nullptr, nullptr, path_str(scene_file));
  const Json other = add(KIND_CHARACTER_IMAGE, "乙", STATE_CONFIRMED);
  // The id can be computed before the view exists, so clips may depend on the front view although
  // the sheet is not confirmed yet.
  const std::string front = asset_id_for(KIND_CHARACTER_IMAGE, "甲", "front");
  const fs::path clips = tmp.path / "assets" / kPid / "pipeline" / KIND_STORYBOARD_VIDEO;
  struct Case {
    const char* name;
    Json depends_on;
    std::string state;
    int age;  // of the clip's media before the image's; 0: no media
    // A mark the clip has beforehand. The new one is joined to it with "|" and does not replace
    // it.
    Json earlier_mark;
    Json sheet_mark, scene_mark;  // the clip's mark after the sheet's, then the scene's confirmation
  };
  const Case cases[] = {
      {"from the old view", Json::array({front}), STATE_CONFIRMED, 3600, nullptr, "character_gen:甲", "character_gen:甲"},
      {"from the old sheet, not confirmed", Json::array({s["asset_id"]}), STATE_GENERATED, 60, nullptr, "character_gen:甲", "character_gen:甲"},
      {"made after the new sheet", Json::array({front}), STATE_CONFIRMED, -3600, nullptr, nullptr, nullptr},
      {"of another character", Json::array({other["asset_id"]}), STATE_CONFIRMED, 3600, nullptr, nullptr, nullptr},
      {"of the scene only", Json::array({scene["asset_id"]}), STATE_CONFIRMED, 3600, nullptr, nullptr, "scene_gen:S1"},
      {"not made yet", Json::array({front}), STATE_PROMPT_READY, 0, nullptr, nullptr, nullptr},
      {"failed, an old file", Json::array({front}), STATE_FAILED, 3600, nullptr, nullptr, nullptr},
      {"marked before", Json::array({front}), STATE_CONFIRMED, 3600, "prompt_overview", "prompt_overview|character_gen:甲",
       "prompt_overview|character_gen:甲"},
      {"of the old sheet and the old scene", Json::array({front, scene["asset_id"]}), STATE_CONFIRMED, 3600, nullptr,
       "character_gen:甲", "character_gen:甲|scene_gen:S1"},
  };
  std::vector<Json> made;
  for (const Case& c : cases) {
    // Without an earlier mark the clip starts with no extra, so a mark found later can only come
    // from a confirmation.
    const Json extra = c.earlier_mark.is_null() ? Json() : Json{{"upstream_changed", c.earlier_mark}};
    const std::string media = c.age == 0 ? "" : clip_file(clips, std::to_string(made.size()), sheet_file, c.age);
    made.push_back(add(KIND_STORYBOARD_VIDEO, "S1-" + std::to_string(made.size() + 1), c.state, c.depends_on, extra, media));
  }
  // Reads the stored record each time, because the copies in `made` do not follow later changes.
  const auto mark_of = [&](const Json& clip) { return jget(jget(stored(clip), "extra"), "upstream_changed"); };
  pl->queue.confirm_asset(kPid, s["asset_id"]);
  // Confirming the sheet leaves alone the clip that depends on the scene only, the one of another
  // character, the newer one, the unmade one and the failed one.
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(mark_of(made[i]), cases[i].sheet_mark) << cases[i].name;
  // The scene image: its clips only; a clip marked already names the scene too.
  fs::last_write_time(scene_file, fs::last_write_time(sheet_file));
  // The scene's file was given the sheet's time, so the ages of the clips hold for it as well. The
  // clip that uses both goes from "character_gen:甲" to "character_gen:甲|scene_gen:S1"; the clips
  // that use the sheet alone keep their mark unchanged.
  pl->queue.confirm_asset(kPid, scene["asset_id"]);
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(mark_of(made[i]), cases[i].scene_mark) << cases[i].name;
  // Confirmed again, nothing newer: no clip made since is marked.
  pl->queue.confirm_asset(kPid, s["asset_id"]);
  // This is the clip whose file is an hour newer than the sheet.
  EXPECT_TRUE(mark_of(made[2]).is_null());
  // A clip made again from the new image loses its mark; the others keep theirs.
  const std::string fresh = clip_file(clips, "fresh", sheet_file, -7200);
  // New media two hours newer than the sheet, set as a finished generation would: storing it has
  // to clear the mark.
  library.set_asset_state(kPid, made[0]["asset_id"].get<std::string>(), STATE_GENERATED, Json{{"media_path", fresh}});
  EXPECT_TRUE(mark_of(made[0]).is_null());
  EXPECT_EQ(mark_of(made[1]), "character_gen:甲");
  pl->queue.confirm_asset(kPid, made[0]["asset_id"]);
  // Confirming the clip itself does not bring the mark back.
  EXPECT_TRUE(mark_of(made[0]).is_null());
}

// The cuts fall at w/3 and 2w/3 in whole numbers, and a column needs at least 50 pixels in width
// and height. Width 149 is cut at 49 and 99, giving 49, 50 and 50, so the front is dropped. Width
// 148 gives 49, 49 and 50, and only the back remains; at 147 no column is wide enough. In the last
// case the height of 49 rules out all three.
TEST_F(ViewCrops, WidthsDecideTheViews) {
  struct Case {
    int w, h;
    std::vector<int> widths;  // of the views registered, in order
    std::vector<std::string> views;
  } cases[] = {
      {1000, 60, {333, 333, 334}, {"front", "side", "back"}},
      {149, 60, {50, 50}, {"side", "back"}},
      {148, 60, {50}, {"back"}},
      {147, 60, {}, {}},
      {300, 49, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // One character throughout: a smaller sheet deletes the views of the earlier cut.
    const Json s = sheet("乙", c.w, c.h, "");
    pl->queue.confirm_asset(kPid, s["asset_id"]);
    std::vector<int> widths;
    std::vector<std::string> views;
    for (const Json& a : library.list_pipeline_assets(kPid)) {
      if (!truthy(jget(jget(a, "extra"), "is_view_crop"))) continue;
      // With no tag on the sheet, the character's name takes its place in the view's tag, while
      // parent_tag stays empty.
      EXPECT_EQ(a["extra"]["tag"], "乙_" + a["view"].get<std::string>());
      EXPECT_EQ(a["extra"]["parent_tag"], "");
      views.push_back(a["view"]);
      // The width is taken from the file on disk. The crops of one character keep their paths, so
      // a crop left from a larger sheet would show here.
      widths.push_back(cv::imread(a["media_path"].get<std::string>()).cols);
    }
    EXPECT_EQ(views, c.views);
    EXPECT_EQ(widths, c.widths);
  }
}

TEST_F(ViewCrops, WhatIsNotCutAndWhatIsRefused) {
  // An undecodable sheet: logged, stays confirmed, no view.
  const fs::path bad = tmp.path / "assets" / kPid / "bad.png";
  fs::create_directories(bad.parent_path());
  testing_support::spit(bad, "not an image");
  const Json broken = add(KIND_CHARACTER_IMAGE, "丙", STATE_GENERATED, nullptr, nullptr, path_str(bad));
  pl->queue.confirm_asset(kPid, broken["asset_id"]);
  // The failure to cut comes from the file's content and may not undo or block the confirmation.
  EXPECT_EQ(state_of(broken), STATE_CONFIRMED);
  EXPECT_TRUE(views_of(broken).empty());
  EXPECT_TRUE(logs.has("[pipeline] on_asset_confirmed 处理失败 " + broken["asset_id"].get<std::string>() + ": "));
  EXPECT_TRUE(logs.has("（不影响主流程）"));

  // A view asset or a scene image: confirmed, nothing cut.
  const Json scene = add(KIND_SCENE_IMAGE, "S", STATE_GENERATED, nullptr, nullptr, path_str(bad));
  pl->queue.confirm_asset(kPid, scene["asset_id"]);
  EXPECT_EQ(state_of(scene), STATE_CONFIRMED);
  // The scene uses the same undecodable file. A scene image is not cut, so the file does no harm
  // here.
  EXPECT_TRUE(views_of(scene).empty());

  // Refused only while the asset's task lives; any other state is confirmed, a sheet without
  // its file without views (logged). An unknown id notifies and writes nothing.
  struct Case {
    const char* kind;
    const char* state;
    // Whether the task exists decides, not the state: "queued" without a task is a leftover and
    // can be confirmed, while the same state with a task is refused.
    bool live_task;
    bool media;
    bool refused;
  };
  const std::vector<Case> cases = {
      {KIND_SCENE_IMAGE, STATE_QUEUED, true, true, true},        {KIND_SCENE_IMAGE, STATE_GENERATING, true, true, true},
      {KIND_SCENE_IMAGE, STATE_QUEUED, false, true, false},      {KIND_SCENE_IMAGE, STATE_GENERATING, false, false, false},
      {KIND_SCENE_IMAGE, STATE_FAILED, false, false, false},     {KIND_SCENE_IMAGE, STATE_GENERATED, false, false, false},
      {KIND_CHARACTER_IMAGE, STATE_FAILED, false, false, false}, {KIND_CHARACTER_IMAGE, STATE_PROMPT_READY, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.state + (c.live_task ? " live" : "") + (c.media ? " media" : ""));
    // Without media the record still names a path, but no file is there. That is a different case
    // from an empty path.
    const Json a = add(c.kind, "C" + std::to_string(++n), c.state, nullptr, nullptr,
                       c.media ? path_str(bad) : path_str(tmp.path / "gone.png"));
    const std::string aid = a["asset_id"];
    if (c.live_task)
      library.set_asset_state(kPid, aid, c.state, Json{{"task_id", orch->create_task("scene_image", Json::object())->task_id()}});
    if (c.refused) {
      // Caught by hand to compare the message too, since that text is what the user gets to read.
      try {
        pl->queue.confirm_asset(kPid, aid);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "资产正在生成中，无法确认");
      }
      // A refusal may not touch the state, or the running task would find its asset changed.
      EXPECT_EQ(state_of(a), c.state);
    } else {
      pl->queue.confirm_asset(kPid, aid);
      EXPECT_EQ(state_of(a), STATE_CONFIRMED);
      EXPECT_TRUE(views_of(a).empty());
      if (std::string(c.kind) == KIND_CHARACTER_IMAGE) {
        // Logged for character sheets alone, as the scene images have no views to miss.
        EXPECT_TRUE(logs.has("[pipeline] confirm_asset: " + aid + " 无媒体文件，确认但不裁剪视角"));
      }
    }
  }
  // The index is kept as bytes, so even a rewrite with equal content would show after the call
  // with the unknown id.
  const std::string index = testing_support::slurp(library.index().index_path(kPid));
  std::atomic<int> changes{0};
  pl->changes.on_change(kPid, [&] { ++changes; });
  pl->queue.confirm_asset(kPid, "A0000000000");
  // Listeners are told once although nothing was found to confirm.
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(testing_support::slurp(library.index().index_path(kPid)), index);
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
