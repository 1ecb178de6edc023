// Three-view cropping on generated sheets: strips, cache, fall-backs, confinement, a newer
// sheet, and concurrent callers that must never see a partly written crop.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <thread>

#include "core/project_store.h"
#include "log_capture.h"
#include "production/assets/element_resolver.h"
#include "test_util.h"

namespace orvane::production {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempFolder;

// Left, middle and right thirds in three colours (BGR).
const cv::Scalar kLeft(255, 0, 0), kMiddle(0, 255, 0), kRight(0, 0, 255);

// Integer division leaves the spare pixels to the later strips: a width of 140 cuts at 46 and 93,
// giving 46, 47 and 47. The ASSERT leaves only this helper, not the calling test.
void write_sheet(const fs::path& p, int w, int h, int type = CV_8UC3) {
  fs::create_directories(p.parent_path());
  cv::Mat img(h, w, type, cv::Scalar::all(0));
  const int a = w / 3, b = 2 * w / 3;
  img(cv::Rect(0, 0, a, h)).setTo(kLeft);
  img(cv::Rect(a, 0, b - a, h)).setTo(kMiddle);
  img(cv::Rect(b, 0, w - b, h)).setTo(kRight);
  // setTo left alpha at 0, because the three colours have no fourth value. 100 makes the sheet
  // partly transparent, so a crop that blended alpha into the colours would show it.
  if (type == CV_8UC4) img.forEach<cv::Vec4b>([](cv::Vec4b& px, const int*) { px[3] = 100; });
  ASSERT_TRUE(cv::imwrite(p.string(), img));
}

// Sheets lie in the pipeline folder of project P1 under the asset root, and crops are expected in
// view_crops beside their sheet. The helpers build the two possible answers of crop_three_views:
// three crop paths, or the sheet's own path for every view.
class Crops : public ::testing::Test {
 protected:
  Crops() : store(tmp.path / "projects"), resolver(store, tmp.path / "projects", tmp.path / "assets") {}

  fs::path sheet_path(const std::string& name = "sheet.png") { return tmp.path / "assets" / "P1" / "pipeline" / name; }
  // The file name carries the asset id and the view but not the sheet's name, so two sheets cut
  // under one id would share their crops.
  fs::path crop_path(const std::string& id, const char* view) {
    return sheet_path().parent_path() / "view_crops" / (id + "_" + view + ".png");
  }
  Json all_views(const std::string& p) { return Json{{"front", p}, {"side", p}, {"back", p}}; }
  Json crop_views(const std::string& id) {
    return Json{{"front", crop_path(id, "front").string()},
                {"side", crop_path(id, "side").string()},
                {"back", crop_path(id, "back").string()}};
  }

  TempFolder tmp;
  ProjectStore store;
  ElementResolver resolver;
};

// A sheet three times as wide as high gives square strips: 2304 / 3 = 768. Front is the left
// third, side the middle and back the right.
TEST_F(Crops, WideSheetGivesThreeSquares) {
  write_sheet(sheet_path(), 2304, 768);
  LogCapture logs;
  const Json r = resolver.crop_three_views(sheet_path().string(), "P1", "A1b2c3d4e5f");
  EXPECT_EQ(r, crop_views("A1b2c3d4e5f"));
  const std::pair<const char*, cv::Scalar> views[] = {{"front", kLeft}, {"side", kMiddle}, {"back", kRight}};
  for (const auto& [view, colour] : views) {
    const cv::Mat img = cv::imread(crop_path("A1b2c3d4e5f", view).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(img.empty()) << view;
    EXPECT_EQ(img.cols, 768);
    EXPECT_EQ(img.rows, 768);
    EXPECT_EQ(img.channels(), 3);
    // PNG is lossless and each third has one flat colour, so the mean matches exactly only if no
    // pixel of a neighbouring strip got in.
    EXPECT_EQ(cv::mean(img), colour) << view;
  }
  EXPECT_EQ(logs.with("裁剪视角"),
            (std::vector<std::string>{"[element_resolver] 裁剪视角: A1b2c3d4e5f front 2304x768 → 768x768",
                                      "[element_resolver] 裁剪视角: A1b2c3d4e5f side 2304x768 → 768x768",
                                      "[element_resolver] 裁剪视角: A1b2c3d4e5f back 2304x768 → 768x768"}));

  // Cached: the sheet is not opened again, even once it is gone.
  fs::remove(sheet_path());
  logs.clear();
  EXPECT_EQ(resolver.crop_three_views(sheet_path().string(), "P1", "A1b2c3d4e5f"), crop_views("A1b2c3d4e5f"));
  // A cut or a failed read would each have logged something, so silence shows that the existing
  // crops were used.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Crops, OnlyMissingViewsAreCut) {
  write_sheet(sheet_path(), 900, 300);
  fs::create_directories(crop_path("A1", "side").parent_path());
  // Not an image at all: the crop is kept because it exists, not because it can be read. It is
  // written after the sheet, since a sheet newer than its crop is cut again.
  testing_support::spit(crop_path("A1", "side"), "kept as it is");
  LogCapture logs;
  EXPECT_EQ(resolver.crop_three_views(sheet_path().string(), "P1", "A1"), crop_views("A1"));
  EXPECT_EQ(testing_support::slurp(crop_path("A1", "side")), "kept as it is");
  // Front and back only.
  EXPECT_EQ(logs.with("裁剪视角").size(), 2u);
  EXPECT_FALSE(logs.has(" side "));
  EXPECT_EQ(cv::imread(crop_path("A1", "back").string()).cols, 300);
}

// Either side can be too short on its own: 140x768 gives strips 46 or 47 wide, and 600x40 gives
// strips 200x40. Each view falls back with its own log line.
TEST_F(Crops, TooSmallCutsFallBackWithoutFiles) {
  struct Case {
    int w, h;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {140, 768,
       {"[element_resolver] 裁剪图太小 (46, 768)，front视角回退到原始三视图",
        "[element_resolver] 裁剪图太小 (47, 768)，side视角回退到原始三视图",
        "[element_resolver] 裁剪图太小 (47, 768)，back视角回退到原始三视图"}},
      {600, 40,
       {"[element_resolver] 裁剪图太小 (200, 40)，front视角回退到原始三视图",
        "[element_resolver] 裁剪图太小 (200, 40)，side视角回退到原始三视图",
        "[element_resolver] 裁剪图太小 (200, 40)，back视角回退到原始三视图"}},
  };
  for (const auto& c : cases) {
    const fs::path sheet = sheet_path("small_" + std::to_string(c.w) + ".png");
    write_sheet(sheet, c.w, c.h);
    for (int round = 0; round < 2; ++round) {  // nothing cached: a later call tries again
      LogCapture logs;
      EXPECT_EQ(resolver.crop_three_views(sheet.string(), "P1", "S" + std::to_string(c.w)), all_views(sheet.string()));
      EXPECT_EQ(logs.lines(), c.lines);
    }
    // is_empty throws for a missing path, so this also needs the folder to have been made.
    EXPECT_TRUE(fs::is_empty(sheet.parent_path() / "view_crops"));
  }
}

// The strips keep the full height and are not squared: 768 / 3 = 256 wide, 2304 high.
TEST_F(Crops, PortraitSheetIsCutIntoTallStrips) {
  write_sheet(sheet_path(), 768, 2304);
  resolver.crop_three_views(sheet_path().string(), "P1", "A2");
  for (const char* view : {"front", "side", "back"}) {
    const cv::Mat img = cv::imread(crop_path("A2", view).string());
    EXPECT_EQ(img.cols, 256) << view;
    EXPECT_EQ(img.rows, 2304) << view;
  }
}

TEST_F(Crops, AlphaIsDropped) {
  write_sheet(sheet_path("rgba.png"), 300, 100, CV_8UC4);
  // Checks the input first: without a stored alpha channel the test would prove nothing.
  ASSERT_EQ(cv::imread(sheet_path("rgba.png").string(), cv::IMREAD_UNCHANGED).channels(), 4);
  resolver.crop_three_views(sheet_path("rgba.png").string(), "P1", "A3");
  // IMREAD_UNCHANGED matters here, because a default imread returns three channels whatever the
  // file holds.
  const cv::Mat img = cv::imread(crop_path("A3", "side").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(img.channels(), 3);
  EXPECT_EQ(cv::mean(img), kMiddle);
}

TEST_F(Crops, MissingSheetFallsBackAndStillMakesTheFolder) {
  const std::string missing = sheet_path("gone.png").string();
  LogCapture logs;
  EXPECT_EQ(resolver.crop_three_views(missing, "P1", "A4"), all_views(missing));
  EXPECT_TRUE(fs::is_directory(sheet_path().parent_path() / "view_crops"));
  // One failure to read the sheet is told once for all three views, unlike strips that are too
  // small, which are told one by one.
  ASSERT_EQ(logs.lines().size(), 1u);
  testing_support::expect_in_order(logs.lines()[0], {"[element_resolver] 裁剪三视角失败 " + missing + ": ",
                                                     "，所有视角回退到原始三视图"});
}

// Each refusal returns the sheet path for all views, logs a failure and leaves no folder behind.
// The last two cases refuse the id: "../A5" and an empty id stop before view_crops is made, while
// a missing sheet with a usable id does create it.
TEST_F(Crops, SheetOutsideTheAssetFoldersMakesNothing) {
  const fs::path outside = tmp.path / "elsewhere" / "sheet.png";
  write_sheet(outside, 900, 300);
  // A link inside the asset folder to a sheet outside counts as outside.
  fs::create_directories(sheet_path().parent_path());
  fs::create_symlink(outside, sheet_path("link.png"));
  struct Case {
    std::string sheet, id;
  };
  const Case cases[] = {{outside.string(), "A5"}, {sheet_path("link.png").string(), "A5"},
                        {sheet_path("gone.png").string(), "../A5"}, {sheet_path("gone.png").string(), ""}};
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(resolver.crop_three_views(c.sheet, "P1", c.id), all_views(c.sheet)) << c.sheet;
    EXPECT_TRUE(logs.has("[element_resolver] 裁剪三视角失败 " + c.sheet + ": ")) << c.sheet;
  }
  // The sheet outside can be read, so only the check on its place keeps crops from appearing
  // beside it.
  EXPECT_FALSE(fs::exists(outside.parent_path() / "view_crops"));
  EXPECT_FALSE(fs::exists(sheet_path().parent_path() / "view_crops"));
  EXPECT_FALSE(fs::exists(tmp.path / "assets" / "P1" / "A5_front.png"));
}

TEST_F(Crops, NewerSheetIsCutAgain) {
  write_sheet(sheet_path(), 900, 300);
  resolver.crop_three_views(sheet_path().string(), "P1", "A6");
  // Sets the starting point: the cached front crop shows the old left third.
  EXPECT_EQ(cv::mean(cv::imread(crop_path("A6", "front").string())), kLeft);

  // A regenerated sheet under the same id: its left third now looks different.
  cv::Mat img(300, 900, CV_8UC3, kRight);
  ASSERT_TRUE(cv::imwrite(sheet_path().string(), img));
  // Crops are renewed by modification time. Two quick writes can land on the same timestamp, so
  // the sheet is pushed five seconds past the crop.
  fs::last_write_time(sheet_path(), fs::last_write_time(crop_path("A6", "front")) + std::chrono::seconds(5));
  LogCapture logs;
  resolver.crop_three_views(sheet_path().string(), "P1", "A6");
  EXPECT_EQ(cv::mean(cv::imread(crop_path("A6", "front").string())), kRight);
  // All three views are cut again, not only the one whose age was read above.
  EXPECT_EQ(logs.with("裁剪视角").size(), 3u);
}

// Eight callers start on an empty cache in each of four rounds, so several may cut and write the
// same three files while others read them.
TEST_F(Crops, ConcurrentCallersNeverReadAPartialFile) {
  write_sheet(sheet_path(), 2304, 768);
  for (int round = 0; round < 4; ++round) {
    // Without this, later rounds would only read the crops of the first.
    fs::remove_all(sheet_path().parent_path() / "view_crops");
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        const Json r = resolver.crop_three_views(sheet_path().string(), "P1", "A7");
        for (const char* view : {"front", "side", "back"}) {
          const cv::Mat img = cv::imread(r[view].get<std::string>());
          // The size check catches a fall-back as well as a partial file: the sheet itself is 2304
          // wide. A caller scores 3 only when all its views are whole crops.
          if (!img.empty() && img.cols == 768 && img.rows == 768) ++good[t];
        }
      });
    // The counts may be read only after every thread has ended.
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, std::vector<int>(8, 3)) << "round " << round;
    // Nothing but the three crops is left behind (no temporary files).
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(sheet_path().parent_path() / "view_crops")) {
      (void)e;
      // Any temporary file left by a caller that lost the race would raise this above three.
      ++files;
    }
    EXPECT_EQ(files, 3u);
  }
}

}  // namespace
}  // namespace orvane::production
