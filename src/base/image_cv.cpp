// The image module: OpenCV behind the operations of base/image.h, built as a shared library
// of its own and loaded on first use.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/image.h"

namespace orvane {
namespace {

bool read_bgr(const std::string& path, Image& out) {
  try {
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
    if (m.empty() || m.depth() != CV_8U) return false;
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

const ImageModule kModule{kImageModuleAbi, &read_bgr, &encode_png};

}  // namespace
}  // namespace orvane

extern "C" __attribute__((visibility("default"))) const orvane::ImageModule* orvane_image_module() {
  return &orvane::kModule;
}
