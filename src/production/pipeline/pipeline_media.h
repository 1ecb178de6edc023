// The pipeline's image work: the tail frame of a clip and the columns of a three-view sheet.
// Decoding goes through the image module (base/image.h), loaded on first use.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace orvane {
class ImageOps;
}

namespace orvane::production {

// The sharpest usable frame among the last 15 before the final two, scaled to cover the
// target size and cropped at the centre (the clip's own size when a target is not positive),
// written as PNG through a temporary file. True only when the file is there. Never throws;
// a failed call removes an older file at output_path, so no continuation starts from it.
bool extract_video_last_frame(const std::filesystem::path& video_path, const std::filesystem::path& output_path,
                              std::optional<int> target_width = std::nullopt,
                              std::optional<int> target_height = std::nullopt,
                              const ImageOps* image_ops = nullptr);

// A decoded image with three 8-bit channels (alpha and palettes dropped).
class SheetImage {
 public:
  // RuntimeError when the file cannot be read or decoded.
  explicit SheetImage(const std::filesystem::path& file);
  ~SheetImage();
  SheetImage(const SheetImage&) = delete;
  SheetImage& operator=(const SheetImage&) = delete;

  int width() const;
  int height() const;
  // The box [left, right) x [top, bottom) as PNG at `out` (temporary file, then rename).
  void save_region(int left, int top, int right, int bottom, const std::filesystem::path& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::production
