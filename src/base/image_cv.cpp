// The image module: OpenCV behind the operations of base/image.h, built as a shared library
// of its own and loaded on first use.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/image.h"

namespace orvane {
namespace {

bool read_bgr(const std::string& path, Image& out) {
  try {
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
    // imread reports an unreadable file by an empty matrix, not by an exception.
    if (m.empty() || m.depth() != CV_8U) return false;
    // The pixels are copied below as one block, so rows with gaps between them are packed first.
    if (!m.isContinuous()) m = m.clone();
    out.width = m.cols;
    out.height = m.rows;
    out.channels = m.channels();
    out.pixels.assign(m.data, m.data + m.total() * m.elemSize());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool encode_png(const Image& image, std::string& out) {
  try {
    // The matrix below reads the buffer without knowing its length, so the size must match
    // exactly: 4 x 2 pixels of three channels need 24 bytes.
    if (image.width <= 0 || image.height <= 0 || image.channels < 1 || image.channels > 4 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels)
      return false;
    const cv::Mat m(image.height, image.width, CV_8UC(image.channels), const_cast<uint8_t*>(image.pixels.data()));
    std::vector<uchar> png;
    if (!cv::imencode(".png", m, png)) return false;
    out.assign(png.begin(), png.end());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool valid(const Image& image) {
  return image.width > 0 && image.height > 0 && image.channels >= 1 && image.channels <= 4 &&
         image.pixels.size() == static_cast<size_t>(image.width) * image.height * image.channels;
}

// Borrows the pixels without copying them: the image must outlive the matrix, and the matrix must
// only be read, since the const is cast away. Callers check valid() first.
cv::Mat view(const Image& image) {
  return cv::Mat(image.height, image.width, CV_8UC(image.channels), const_cast<uint8_t*>(image.pixels.data()));
}

// Copies the pixels, so the result stays intact when the source matrix is reused, as the frame
// loop does.
void take(const cv::Mat& src, Image& out) {
  const cv::Mat m = src.isContinuous() ? src : src.clone();
  out.width = m.cols;
  out.height = m.rows;
  out.channels = m.channels();
  out.pixels.assign(m.data, m.data + m.total() * m.elemSize());
}

bool video_info(const std::string& path, VideoInfo& out) {
  try {
    // FFmpeg only: the other backends (GStreamer) can stall for a long time on a file they cannot read
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    if (!cap.isOpened()) return false;
    out.frame_count = static_cast<int64_t>(cap.get(cv::CAP_PROP_FRAME_COUNT));
    out.fps = cap.get(cv::CAP_PROP_FPS);
    out.width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
    out.height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool read_video_frames(const std::string& path, int64_t start, int count, std::vector<Image>& out) {
  try {
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    if (!cap.isOpened()) return false;
    // Zero or a negative start reads from the first frame.
    if (start > 0) cap.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(start));
    cv::Mat frame;
    for (int i = 0; i < count; ++i) {
      // A failed read still uses up one of the `count` attempts, so the loop ends on a short
      // video; the list may then be shorter, even empty, with true returned.
      if (!cap.read(frame) || frame.empty() || frame.depth() != CV_8U) continue;
      Image img;
      take(frame, img);
      out.push_back(std::move(img));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool frame_stats(const Image& image, double& brightness, double& sharpness) {
  try {
    if (!valid(image)) return false;
    cv::Mat grey;
    if (image.channels == 1) grey = view(image);
    else cv::cvtColor(view(image), grey, image.channels == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    brightness = cv::mean(grey)[0];
    cv::Mat lap;
    // Floating-point output keeps the negative responses and those above 255, which 8 bits would
    // clip and the variance needs.
    cv::Laplacian(grey, lap, CV_64F);
    cv::Scalar mu, sigma;
    cv::meanStdDev(lap, mu, sigma);
    // meanStdDev gives the standard deviation; its square is the variance, so 5 becomes 25.
    sharpness = sigma[0] * sigma[0];
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool resize(const Image& image, int w, int h, Image& out) {
  try {
    if (!valid(image) || w <= 0 || h <= 0) return false;
    cv::Mat dst;
    // The two zero factors tell OpenCV to derive the scale from the given size.
    cv::resize(view(image), dst, cv::Size(w, h), 0, 0, cv::INTER_LANCZOS4);
    take(dst, out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Filled by position: the order must follow the fields of ImageModule.
const ImageModule kModule{kImageModuleAbi, &read_bgr, &encode_png, &video_info, &read_video_frames, &frame_stats,
                          &resize};

}  // namespace
}  // namespace orvane

// C linkage keeps the name unmangled, so that dlsym finds it under kImageModuleEntry, and default
// visibility exports it even from a build that hides symbols. The table is static and lives as
// long as the library stays loaded.
extern "C" __attribute__((visibility("default"))) const orvane::ImageModule* orvane_image_module() {
  return &orvane::kModule;
}
