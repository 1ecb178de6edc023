// Crops of decoded images, and the image operations through the module beside the test
// program: a PNG written and read back, a file that is no image, a module that is not there.
#include "base/image.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/fs.h"
#include "test_util.h"

namespace orvane {
namespace {

using testing_support::TempFolder;

// width x height x 3, each pixel's bytes (x, y, x + y).
Image ramp(int w, int h) {
  Image img{w, h, 3, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.pixels.insert(img.pixels.end(), {uint8_t(x), uint8_t(y), uint8_t(x + y)});
  return img;
}

TEST(ImageTest, CropTakesTheRectangle) {
  const Image img = ramp(6, 4);
  const Image c = crop(img, 2, 1, 3, 2);
  EXPECT_EQ(c.width, 3);
  EXPECT_EQ(c.height, 2);
  EXPECT_EQ(c.channels, 3);
  EXPECT_EQ(c.pixels, (std::vector<uint8_t>{2, 1, 3, 3, 1, 4, 4, 1, 5,  //
                                            2, 2, 4, 3, 2, 5, 4, 2, 6}));
  EXPECT_EQ(crop(img, 0, 0, 6, 4).pixels, img.pixels);

  const struct {
    int x, y, w, h;
  } outside[] = {{-1, 0, 2, 2}, {0, -1, 2, 2}, {5, 0, 2, 2}, {0, 3, 2, 2}, {0, 0, 0, 2}, {0, 0, 2, 0}};
  for (const auto& r : outside) EXPECT_THROW(crop(img, r.x, r.y, r.w, r.h), ValueError) << r.x << "," << r.y;
}

TEST(ImageTest, PngWrittenAndReadBack) {
  TempFolder tmp("orvane_image");
  const ImageOps ops;
  const Image img = ramp(40, 30);
  const std::string png = ops.encode_png(img);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  atomic_write(tmp.path / "a.png", png);

  const std::optional<Image> back = ops.read_bgr(tmp.path / "a.png");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 40);
  EXPECT_EQ(back->height, 30);
  EXPECT_EQ(back->channels, 3);
  EXPECT_EQ(back->pixels, img.pixels);

  atomic_write(tmp.path / "note.png", "not an image");
  EXPECT_FALSE(ops.read_bgr(tmp.path / "note.png").has_value());
  EXPECT_FALSE(ops.read_bgr(tmp.path / "missing.png").has_value());
  EXPECT_THROW(ops.encode_png(Image{4, 4, 3, {1, 2, 3}}), RuntimeError);  // fewer pixels than its size
}

// A clip FFmpeg cannot read is refused by FFmpeg alone: no other video backend (GStreamer's
// demuxer plugins, which can stall on such a file) is tried.
TEST(ImageTest, UnreadableClipIsRefusedWithoutOtherVideoBackends) {
  TempFolder tmp("orvane_image");
  const ImageOps ops;
  atomic_write(tmp.path / "fake.mp4", std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(4096, 'z'));
  for (const char* name : {"fake.mp4", "missing.mp4"}) {
    EXPECT_FALSE(ops.video_info(tmp.path / name).has_value()) << name;
    EXPECT_FALSE(ops.read_video_frames(tmp.path / name, 0, 1).has_value()) << name;
  }
  const std::string maps = testing_support::slurp("/proc/self/maps");
  EXPECT_EQ(maps.find("/gstreamer-1.0/"), std::string::npos) << "a GStreamer plugin was loaded";
}

TEST(ImageTest, MissingModuleIsAnImportErrorOnEveryCall) {
  TempFolder tmp("orvane_image");
  const ImageOps ops(tmp.path / "liborvane_image_cv.so");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(ops.read_bgr(tmp.path / "a.png"), ImportError);
    EXPECT_THROW(ops.encode_png(ramp(2, 2)), ImportError);
  }
}

TEST(ImageTest, ModuleLiesBesideTheProgram) {
  std::error_code ec;
  EXPECT_EQ(image_module_path(), std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kImageModuleFile);
  EXPECT_TRUE(std::filesystem::is_regular_file(image_module_path())) << "built beside the test program";
}

}  // namespace
}  // namespace orvane
