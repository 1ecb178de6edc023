// The one media check: sizes read from the heads of PNG, JPEG, WebP, GIF and BMP files, the
// pixel cap held before anything decodes (a decompression bomb is refused at once), what came
// instead of a picture or a clip named, and a text output's cap.
#include "base/media_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <opencv2/imgcodecs.hpp>

#include "base/errors.h"
#include "base/image.h"
#include "test_util.h"

namespace orvane {
namespace {

using testing_support::TempFolder;

std::string encoded(const char* ext, int w, int h, std::vector<int> params = {}) {
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(10, 90, 200));
  std::vector<uchar> out;
  EXPECT_TRUE(cv::imencode(ext, m, out, params));
  return std::string(out.begin(), out.end());
}

std::string be32(uint32_t v) {
  std::string s;
  for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xff);
  return s;
}

// A PNG head declaring w x h, followed by a bit of zlib data that never ends the picture.
std::string png_header(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5) + be32(0);
  s += be32(2000) + "IDAT" + std::string("\x78\x9c", 2) + std::string(1998, '\0') + be32(0);
  return s;
}

// A JPEG with a long APP1 segment before its frame header.
std::string jpeg_with_exif(int w, int h) {
  std::string j = encoded(".jpg", w, h);
  std::string app1("\xff\xe1", 2);
  const uint16_t len = 60000;
  app1 += static_cast<char>(len >> 8);
  app1 += static_cast<char>(len & 0xff);
  app1 += std::string(len - 2, 'E');
  return j.substr(0, 2) + app1 + j.substr(2);
}

TEST(MediaCheckTest, ImageHeadsGiveFormatAndSize) {
  const struct {
    const char* name;
    std::string bytes;
    const char* format;
    int64_t w, h;
  } cases[] = {
      {"png", encoded(".png", 1536, 512), "PNG", 1536, 512},
      {"jpeg", encoded(".jpg", 640, 360), "JPEG", 640, 360},
      {"jpeg after a long segment", jpeg_with_exif(300, 200), "JPEG", 300, 200},
      {"webp lossy", encoded(".webp", 333, 111, {cv::IMWRITE_WEBP_QUALITY, 80}), "WebP", 333, 111},
      {"webp lossless", encoded(".webp", 257, 129, {cv::IMWRITE_WEBP_QUALITY, 101}), "WebP", 257, 129},
      {"bmp", encoded(".bmp", 40, 30), "BMP", 40, 30},
      {"gif", std::string("GIF89a\x20\x03\x58\x02", 10) + std::string(20, '\0'), "GIF", 800, 600},
      {"huge png", png_header(60000, 60000), "PNG", 60000, 60000},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ImageHead> h = image_head(c.bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->format, c.format);
    EXPECT_EQ(h->width, c.w);
    EXPECT_EQ(h->height, c.h);
    const auto file = dir.path / "f";
    testing_support::spit(file, c.bytes);
    const std::optional<ImageHead> fh = image_head_of_file(file);
    ASSERT_TRUE(fh);
    EXPECT_EQ(fh->width, c.w);
    EXPECT_EQ(fh->height, c.h);
  }
  for (std::string junk : {std::string(), std::string("<html>"), std::string("\x89PNG\r\n\x1a\n", 8),
                           std::string("\xff\xd8\xff\xd9", 4)})
    EXPECT_FALSE(image_head(junk)) << junk;
}

TEST(MediaCheckTest, ImageFilesAreCheckedWholeAndNamedWhenFalse) {
  TempFolder dir;
  const ImageOps images;
  const std::string png = encoded(".png", 1536, 512);
  const struct {
    const char* name;
    std::string bytes;
    bool legacy;
    const char* fault;  // nullptr: passes
  } cases[] = {
      {"three-view sheet", png, false, nullptr},
      {"jpeg", encoded(".jpg", 1920, 1080), false, nullptr},
      {"webp", encoded(".webp", 800, 600), false, nullptr},
      {"bmp as an upload", encoded(".bmp", 64, 64), true, nullptr},
      {"bmp as an output", encoded(".bmp", 64, 64), false, "不是 PNG、JPEG 或 WebP 图片（BMP）"},
      {"html", "<!DOCTYPE html>\n<html><head><title>502</title></head></html>", false, "不是图片（HTML 页面）"},
      {"json", "{\"error\": \"no such file\"}", false, "不是图片（JSON 文本）"},
      {"zip", std::string("PK\x03\x04", 4) + std::string(100, 'x'), false, "不是图片（ZIP 压缩包）"},
      // a short text whose last character ends near the end: still read as text
      {"chinese text", "只是一段说明文字", false, "不是图片（文本）"},
      {"text cut inside a character", "说明" + std::string("\xe6\x96", 2), false, "不是图片（文本）"},
      {"empty", "", false, "不是图片（空内容）"},
      {"cut short", png.substr(0, 1000), false, "图片无法解码（PNG 1536×512"},
      {"huge header", png_header(60000, 60000), false, "图片尺寸过大（60000×60000"},
      {"one huge side", png_header(30000, 10), false, "图片尺寸过大（30000×10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path / "f";
    testing_support::spit(file, c.bytes);
    const std::optional<std::string> fault = image_file_fault(file, images, c.legacy);
    if (!c.fault) {
      EXPECT_FALSE(fault) << *fault;
    } else {
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->rfind(c.fault, 0), 0u) << *fault;
    }
  }
}

// Two sheets of 30000 x 30000: neither is decoded, each is refused at once.
TEST(MediaCheckTest, DecompressionBombIsNeverDecoded) {
  TempFolder dir;
  const ImageOps images;
  for (int i = 0; i < 2; ++i) {
    const auto file = dir.path / ("bomb" + std::to_string(i) + ".png");
    testing_support::spit(file, png_header(30000, 30000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(images.read_bgr(file));
    EXPECT_TRUE(image_file_fault(file, images));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  }
}

TEST(MediaCheckTest, ClipsMustOpenWithADuration) {
  TempFolder dir;
  const ImageOps images;
  const auto file = dir.path / "c.mp4";
  testing_support::spit(file, "<html><body>gateway</body></html>");
  ASSERT_TRUE(video_file_fault(file, images));
  EXPECT_EQ(*video_file_fault(file, images), "不是视频（HTML 页面）");
  // An ISO media head with nothing behind it.
  testing_support::spit(file, std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24));
  ASSERT_TRUE(video_file_fault(file, images));
  EXPECT_NE(video_file_fault(file, images)->find("视频"), std::string::npos);
}

TEST(MediaCheckTest, NamedFilesAreCheckedByTheirExtension) {
  TempFolder dir;
  const ImageOps images;
  const auto file = dir.path / "f";
  testing_support::spit(file, "{\"detail\": \"Not Found\"}");
  EXPECT_EQ(named_file_fault(file, "x.png", images).value_or(""), "不是图片（JSON 文本）");
  EXPECT_EQ(named_file_fault(file, "x.MP4", images).value_or(""), "不是视频（JSON 文本）");
  EXPECT_EQ(named_file_fault(file, "x.wav", images).value_or(""), "不是音频（JSON 文本）");
  EXPECT_FALSE(named_file_fault(file, "notes.txt", images));
  EXPECT_FALSE(named_file_fault(file, "noext", images));
  testing_support::spit(file, std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
  EXPECT_FALSE(named_file_fault(file, "a.wav", images));
}

// Without the image module the full check cannot run; the head check judges what the head
// tells (format, declared size, a clip's signature) and decodes nothing.
TEST(MediaCheckTest, WithoutTheModuleTheHeadAloneIsJudged) {
  TempFolder dir;
  const ImageOps missing(dir.path / "no_such_module.so");
  const std::string png = encoded(".png", 640, 480);
  const struct {
    const char* name;
    std::string bytes;
    const char* file_name;
    const char* fault;  // nullptr: passes
  } cases[] = {
      {"picture", png, "a.png", nullptr},
      {"cut short (not decoded)", png.substr(0, 1000), "a.png", nullptr},
      {"json as a picture", "{\"error\": 1}", "a.png", "不是图片（JSON 文本）"},
      {"huge header", png_header(60000, 60000), "a.png", "图片尺寸过大（60000×60000"},
      {"html as a clip", "<html><body>502</body></html>", "a.mp4", "不是视频（HTML 页面）"},
      {"clip head", std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24), "a.mp4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path / "f";
    testing_support::spit(file, c.bytes);
    const std::optional<std::string> fault = named_file_head_fault(file, c.file_name);
    if (!c.fault) {
      EXPECT_FALSE(fault) << *fault;
    } else {
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->rfind(c.fault, 0), 0u) << *fault;
    }
    // The doors' check falls back to the same judgement instead of failing.
    EXPECT_EQ(named_fault_or_head(file, c.file_name, missing), fault);
    const bool clip = std::string_view(c.file_name).ends_with(".mp4");
    EXPECT_EQ(clip ? video_fault_or_head(file, missing) : image_fault_or_head(file, missing, true), fault);
  }
  testing_support::spit(dir.path / "p.png", png);
  EXPECT_THROW(image_file_fault(dir.path / "p.png", missing), ImportError);
  EXPECT_FALSE(image_head_fault(dir.path / "p.png"));
  EXPECT_FALSE(missing.available());
  // With the module the same check decodes: a picture cut short is refused.
  const ImageOps present;
  EXPECT_TRUE(present.available());
  testing_support::spit(dir.path / "cut.png", png.substr(0, 1000));
  const auto cut = image_fault_or_head(dir.path / "cut.png", present);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->rfind("图片无法解码", 0), 0u) << *cut;
  EXPECT_TRUE(named_fault_or_head(dir.path / "cut.png", "cut.png", present));
  EXPECT_FALSE(named_fault_or_head(dir.path / "p.png", "p.png", present));
}

TEST(MediaCheckTest, TextOutputsWithinTheirCap) {
  EXPECT_FALSE(text_output_fault("一段正常的回答"));
  EXPECT_TRUE(text_output_fault(std::string(101, 'a'), 100));
  EXPECT_TRUE(text_output_fault(std::string("\xff\xfe\x00\x01", 4)));
}

}  // namespace
}  // namespace orvane
