// The pipeline's image work through the image module: the tail frame of a clip and the
// regions of a three-view sheet.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "production/pipeline/pipeline_media.h"
#include "web/error_reply.h"

namespace orvane::production {

namespace {

// Removes an older tail frame after a failed extraction.
bool failed(const std::filesystem::path& output_path) {
  // The error_code overload keeps a removal problem from throwing, and a missing file isn't an
  // error. The constant false lets each failure path clean up and report in one return statement.
  std::error_code ec;
  std::filesystem::remove(output_path, ec);
  return false;
}

}  // namespace

bool extract_video_last_frame(const std::filesystem::path& video_path, const std::filesystem::path& output_path,
                              std::optional<int> target_width, std::optional<int> target_height,
                              const ImageOps* image_ops) {
  const std::string video = path_str(video_path);
  const std::string out = path_str(output_path);
  try {
    // The local instance serves only calls that pass no image_ops; a caller's instance is borrowed
    // for the duration of the call.
    const ImageOps own;
    const ImageOps& ops = image_ops ? *image_ops : own;
    const auto info = ops.video_info(video_path);
    if (!info) {
      log_line("[tail_frame] 无法打开视频: " + video);
      return failed(output_path);
    }
    const int64_t total_frames = info->frame_count;
    if (total_frames <= 0) {
      log_line("[tail_frame] 视频帧数为0: " + video);
      return failed(output_path);
    }
    const int src_w = info->width;
    const int src_h = info->height;
    // The window leaves out the final two frames and holds at most 15. With 100 frames it runs
    // from 83 up to but not including 98; with 10 it is 0 to 8. With a single frame the lower
    // bound on end_frame still gives one frame to read.
    const int64_t start_frame = std::max<int64_t>(total_frames - 15 - 2, 0);
    const int64_t end_frame = std::max<int64_t>(total_frames - 2, start_frame + 1);

    std::optional<Image> best_frame;
    double best_sharpness = -1.0;
    int candidates_evaluated = 0;
    const auto frames = ops.read_video_frames(video_path, start_frame, static_cast<int>(end_frame - start_frame));
    // A window that can't be read counts as having no candidates, so the call goes on to the
    // fallback frame instead of failing here.
    for (const Image& frame : frames ? *frames : std::vector<Image>{}) {
      const auto [brightness, sharpness] = ops.frame_stats(frame);
      // Nearly black and nearly white frames are passed over, however sharp they are; 20 and 245
      // themselves are still accepted.
      if (brightness < 20 || brightness > 245) continue;
      ++candidates_evaluated;
      // The strict comparison keeps the earlier frame on a tie, and the start value of -1 lets a
      // frame with sharpness 0 win when nothing better turns up.
      if (sharpness > best_sharpness) {
        best_sharpness = sharpness;
        best_frame = frame;
      }
    }

    if (!best_frame) {
      // The fallback is the third frame from the end, 97 of 100, or frame 0 for clips of up to
      // three frames. It is taken without the brightness test, and the success message then shows
      // a sharpness of -1.0.
      const int64_t fallback = std::max<int64_t>(total_frames - 3, 0);
      const auto f = ops.read_video_frames(video_path, fallback, 1);
      if (!f || f->empty()) {
        log_line("[tail_frame] 保底帧读取也失败: " + video);
        return failed(output_path);
      }
      best_frame = std::move(f->front());
      log_line("[tail_frame] ⚠ 所有尾帧候选均不合格，使用保底帧(" + std::to_string(fallback) + ")");
    }

    // Both sides must be given and positive; with only one of them the frame keeps its own size.
    if (target_width && target_height && *target_width > 0 && *target_height > 0) {
      const int tw = *target_width, th = *target_height;
      const int h = best_frame->height, w = best_frame->width;
      if (w == tw && h == th) {
        log_line("[tail_frame] 分辨率已匹配: " + std::to_string(w) + "x" + std::to_string(h));
      } else {
        // Taking the larger ratio makes the scaled frame cover the target on both sides. From
        // 1280x720 to 720x1280 the ratios are 0.5625 and about 1.778, so the frame becomes
        // 2276x1280 and the crop starts at x = 778, y = 0.
        const double scale = std::max(static_cast<double>(tw) / w, static_cast<double>(th) / h);
        // The lower bound stops rounding from leaving a side one pixel short of the target, which
        // the crop below relies on.
        const int new_w = std::max(static_cast<int>(std::nearbyint(w * scale)), tw);
        const int new_h = std::max(static_cast<int>(std::nearbyint(h * scale)), th);
        const Image resized = ops.resize(*best_frame, new_w, new_h);
        const int y_start = std::max((new_h - th) / 2, 0);
        const int x_start = std::max((new_w - tw) / 2, 0);
        best_frame = crop(resized, x_start, y_start, tw, th);
        log_line("[tail_frame] 分辨率适配: " + std::to_string(src_w) + "x" + std::to_string(src_h) + " → " +
                 std::to_string(tw) + "x" + std::to_string(th) + " (scale=" + py::fixed(scale, 3) + ", new=" +
                 std::to_string(new_w) + "x" + std::to_string(new_h) + ", cover裁剪)");
      }
    } else {
      log_line("[tail_frame] 未指定目标分辨率，使用原始帧尺寸: " + std::to_string(src_w) + "x" + std::to_string(src_h));
    }

    std::filesystem::create_directories(output_path.parent_path());
    std::string png;
    // Encoding has its own handler because without PNG bytes the second writer would have nothing
    // to write.
    try {
      png = ops.encode_png(*best_frame);
    } catch (const std::exception&) {
      log_line("[tail_frame] ❌ cv2.imencode('.png') 编码失败");
      return failed(output_path);
    }
    try {
      atomic_write(output_path, png);
      std::error_code ec;
      const bool there = std::filesystem::is_regular_file(output_path, ec);
      // file_size reports an error through ec and a huge return value, so the size counts only
      // when ec is clear.
      const auto size = there ? std::filesystem::file_size(output_path, ec) : 0;
      if (there && !ec && size > 0) {
        log_line("[tail_frame] ✅ 尾帧已提取: " + out + " (评估" + std::to_string(candidates_evaluated) +
                 "帧, 清晰度分数=" + py::fixed(best_sharpness, 1) + ", 大小=" + std::to_string(size) + "字节)");
        return true;
      }
      log_line("[tail_frame] ❌ 尾帧保存验证失败: 文件不存在或为空");
      // Only an exception leads to the second writer; a write that returned but left no usable
      // file ends here.
      return failed(output_path);
    } catch (const std::exception& e) {
      log_line(std::string("[tail_frame] ❌ 尾帧写入异常: ") + e.what());
      try {
        // A second writer, also through a temporary name beside the target.
        const std::filesystem::path tmp =
            output_path.parent_path() / ("." + output_path.filename().string() + "." + random_hex(4) + ".png");
        {
          // The inner block closes the stream, and so flushes it, before the rename gives the file
          // its final name.
          std::ofstream f(tmp, std::ios::binary);
          f.write(png.data(), static_cast<std::streamsize>(png.size()));
          if (!f) throw OSError("写入失败");
        }
        std::filesystem::rename(tmp, output_path);
        if (std::filesystem::is_regular_file(output_path)) {
          log_line("[tail_frame] ✅ 尾帧已保存(imwrite兜底): " + out);
          return true;
        }
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
      } catch (const std::exception&) {
      }
      return failed(output_path);
    }
  } catch (const std::exception& e) {
    // Exceptions not handled further in end here, such as one from decoding, resizing or creating
    // the directory, so callers only need to check the result.
    log_line(std::string("[tail_frame] 提取尾帧异常: ") + e.what());
    log_err_line("[pipeline] 出错：" + web::user_failure(e));
    return failed(output_path);
  }
}

// --- three-view sheets -----------------------------------------------------------------

struct SheetImage::Impl {
  // The decoded pixels stay in memory for the object's lifetime, so several regions can be cut
  // from one sheet without reading the file again.
  Image image;
  ImageOps ops;
};

SheetImage::SheetImage(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
  auto img = impl_->ops.read_bgr(file);
  // Throwing from the constructor means that a SheetImage that exists has an image with a positive
  // width.
  if (!img || img->width <= 0) throw RuntimeError("无法解码图片: " + path_str(file));
  impl_->image = std::move(*img);
}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
SheetImage::~SheetImage() = default;

int SheetImage::width() const { return impl_->image.width; }
int SheetImage::height() const { return impl_->image.height; }

void SheetImage::save_region(int left, int top, int right, int bottom, const std::filesystem::path& out) const {
  // The edges become a size, with right and bottom exclusive: left 100 and right 300 give a width
  // of 200. Unlike the tail frame extraction, errors from cropping, encoding or writing aren't
  // caught here.
  const Image region = crop(impl_->image, left, top, right - left, bottom - top);
  atomic_write(out, impl_->ops.encode_png(region));
}

}  // namespace orvane::production
