// Media files of the stand-in: PNG images through OpenCV, clips through ffmpeg, and the
// sizes of uploaded images and videos.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/errors.h"
#include "fake_engine/internal.h"
#include "platform/process.h"

namespace orvane::fake::detail {

// Draws test images, has ffmpeg render test clips, and reads back the dimensions of media files.
// Both writers create the parent folder first and throw when the file could not be produced. The
// two readers report an unopenable file through their return value instead: a size of 0 by 0, or a
// VideoInfo left at its defaults.
void write_png(const std::filesystem::path& path, int width, int height, uint64_t seed) {
  cv::Mat img(height, width, CV_8UC3);
  // The seed sets two constant colour levels between 30 and 229. Seed 4321 gives r = 121 + 30 =
  // 151 and g = 21 + 30 = 51; the colours repeat after 40000 seeds.
  const int r = static_cast<int>(seed % 200) + 30;
  const int g = static_cast<int>((seed / 200) % 200) + 30;
  for (int y = 0; y < height; ++y) {
    // OpenCV stores pixels as blue, green, red, so the left-to-right ramp is in blue. The max() in
    // the divisor keeps a one-pixel-wide image from dividing by zero.
    auto* row = img.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x)
      row[x] = cv::Vec3b(static_cast<uchar>(255 * x / std::max(1, width - 1)),
                         static_cast<uchar>(g), static_cast<uchar>(r));
  }
  std::filesystem::create_directories(path.parent_path());
  if (!cv::imwrite(path.string(), img)) throw OSError("cannot write " + path.string());
}

void write_clip(const std::filesystem::path& path, int width, int height, int frames, double fps,
                double audio_seconds) {
  std::filesystem::create_directories(path.parent_path());
  const bool gif = path.extension() == ".gif";
  // yuv420p halves the colour planes in both directions, so libx264 refuses odd sizes with it;
  // those get yuv444p.
  const bool even = width % 2 == 0 && height % 2 == 0;
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", fps > 0 ? fps : 24.0);
  std::vector<std::string> argv = {
      "ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
      "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + rate};
  if (audio_seconds > 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", audio_seconds);
    for (const char* a : {"-f", "lavfi", "-i"}) argv.push_back(a);
    argv.push_back(std::string("sine=frequency=440:sample_rate=44100:duration=") + seconds);
  }
  argv.push_back("-frames:v");
  // testsrc2 has no duration here and would run forever, so the frame count is what ends the
  // video.
  argv.push_back(std::to_string(std::max(1, frames)));
  if (audio_seconds > 0)
    for (const char* a : {"-c:a", "aac"}) argv.push_back(a);
  if (!gif) {
    for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt"}) argv.push_back(a);
    argv.push_back(even ? "yuv420p" : "yuv444p");
  }
  argv.push_back(path.string());
  auto res = platform::run(argv, std::chrono::seconds(120));
  if (res.exit_code != 0 || !std::filesystem::exists(path))
    throw RuntimeError("ffmpeg failed: " + res.output);
}

std::string preview_png() {
  cv::Mat img(64, 64, CV_8UC3, cv::Scalar(40, 120, 200));
  std::vector<uchar> buf;
  cv::imencode(".png", img, buf);
  return std::string(buf.begin(), buf.end());
}

std::pair<int, int> image_size(const std::filesystem::path& path) {
  cv::Mat img = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (img.empty()) return {0, 0};
  return {img.cols, img.rows};
}

VideoInfo video_info(const std::filesystem::path& path) {
  VideoInfo v;
  cv::VideoCapture cap(path.string());
  if (!cap.isOpened()) return v;
  v.width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
  v.height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
  v.frames = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT));
  v.fps = cap.get(cv::CAP_PROP_FPS);
  return v;
}

}  // namespace orvane::fake::detail
