// Decoded images and the image operations of the OpenCV module. The module
// (liborvane_image_cv.so beside the executable) is a shared library of its own, loaded with
// dlopen on the first operation, so that a program that never touches an image maps none of
// OpenCV's libraries. Both sides are built together, with the same compiler and library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// 8-bit pixels, row after row without padding, `channels` bytes per pixel (B, G, R order
// for three channels, as decoded).
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};

// The rectangle (x, y, w, h) of the image; ValueError when it does not lie inside it.
Image crop(const Image& image, int x, int y, int w, int h);

// Figures of a video file as its container tells them.
struct VideoInfo {
  int64_t frame_count = 0;
  double fps = 0;
  int width = 0;
  int height = 0;
};

inline constexpr int kImageModuleAbi = 2;
inline constexpr const char* kImageModuleFile = "liborvane_image_cv.so";
inline constexpr const char* kImageModuleEntry = "orvane_image_module";

// What the module offers; no exception leaves it.
struct ImageModule {
  int abi;  // kImageModuleAbi
  // The file as three channels (alpha dropped); false when it cannot be read as an image.
  bool (*read_bgr)(const std::string& path, Image& out);
  // The image as PNG bytes; false when it cannot be encoded.
  bool (*encode_png)(const Image& image, std::string& out);
  // The video's figures; false when it cannot be opened.
  bool (*video_info)(const std::string& path, VideoInfo& out);
  // Up to `count` frames read one after the other from frame `start` (B, G, R); frames that
  // cannot be read are left out. False when the video cannot be opened.
  bool (*read_video_frames)(const std::string& path, int64_t start, int count, std::vector<Image>& out);
  // Mean brightness of the grey image (0-255) and the variance of its Laplacian (sharpness).
  bool (*frame_stats)(const Image& image, double& brightness, double& sharpness);
  // The image scaled to w x h with Lanczos filtering.
  bool (*resize)(const Image& image, int w, int h, Image& out);
};

// Where the module is looked for: beside the running program.
std::filesystem::path image_module_path();

// The image operations, served by the module, which the first call loads (it then stays
// loaded for the life of the process). Calls may come from any thread.
class ImageOps {
 public:
  explicit ImageOps(std::filesystem::path module_file = image_module_path());
  ImageOps(const ImageOps&) = delete;
  ImageOps& operator=(const ImageOps&) = delete;

  // Whether the module loads (the first call loads it); when not, every call below throws.
  bool available() const noexcept;

  // The file's pixels as B, G, R; nothing when it is no image that can be read, or one whose
  // head declares more than the pixel cap of base/media_check.h (it is not decoded).
  // ImportError when the module cannot be loaded (so for every call below).
  std::optional<Image> read_bgr(const std::filesystem::path& file) const;
  // The image as PNG bytes; RuntimeError when it cannot be encoded.
  std::string encode_png(const Image& image) const;
  // The video's figures; nothing when it cannot be opened.
  std::optional<VideoInfo> video_info(const std::filesystem::path& file) const;
  // Frames from `start` on (see ImageModule); nothing when the video cannot be opened.
  std::optional<std::vector<Image>> read_video_frames(const std::filesystem::path& file, int64_t start,
                                                      int count) const;
  // {brightness, sharpness} of the image; RuntimeError when it has no pixels.
  std::pair<double, double> frame_stats(const Image& image) const;
  // The image scaled to w x h; RuntimeError when it cannot be.
  Image resize(const Image& image, int w, int h) const;

 private:
  const ImageModule& module() const;

  std::filesystem::path file_;
  mutable std::mutex mu_;
  mutable const ImageModule* module_ = nullptr;
};

}  // namespace orvane
