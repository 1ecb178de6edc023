// The pipeline's image work on OpenCV: the tail frame of a clip and the regions of a
// three-view sheet. The only unit of the pipeline that includes the decoder.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "production/pipeline_media.h"

namespace orvane::production {

namespace {

// snprintf never writes past the buffer: a number too long for it would be cut short, not overrun.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Removes an older tail frame after a failed extraction.
bool failed(const std::filesystem::path& output_path) {
  // The error_code overload keeps a missing file or a refused removal from throwing. The constant
  // false lets callers clean up and report failure in one return statement.
  std::error_code ec;
  std::filesystem::remove(output_path, ec);
  return false;
}

// Encoding happens in memory, so a failed encode returns false before the target is touched.
// Errors thrown by the write itself pass to the caller, which treats them differently. Level 1
// trades file size for speed; PNG stays lossless.
bool write_png(const cv::Mat& frame, const std::filesystem::path& out) {
  std::vector<uchar> png;
  if (!cv::imencode(".png", frame, png, {cv::IMWRITE_PNG_COMPRESSION, 1})) return false;
  atomic_write(out, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  return true;
}

}  // namespace

// Takes the sharpest usable frame near the end of the clip, fits it to the target size if one is
// given, and writes it as PNG. Each failure inside the try leaves through failed(), so a tail
// frame from an earlier run is not mistaken for a new one.
bool extract_video_last_frame(const std::filesystem::path& video_path, const std::filesystem::path& output_path,
                              std::optional<int> target_width, std::optional<int> target_height) {
  const std::string video = path_str(video_path);
  const std::string out = path_str(output_path);
  try {
    cv::VideoCapture cap(video);
    if (!cap.isOpened()) {
      log_line("[tail_frame] 无法打开视频: " + video);
      return failed(output_path);
    }
    const int total_frames = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT));
    if (total_frames <= 0) {
      log_line("[tail_frame] 视频帧数为0: " + video);
      cap.release();
      return failed(output_path);
    }
    const int src_w = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
    const int src_h = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    // The window covers up to 15 frames and leaves out the last two. With 100 frames it runs from
    // 83 to 97; with 10, from 0 to 7. With a single frame, end_frame is raised to 1 so that frame
    // 0 is still tried.
    const int start_frame = std::max(total_frames - 15 - 2, 0);
    const int end_frame = std::max(total_frames - 2, start_frame + 1);

    cv::Mat best_frame;
    double best_sharpness = -1.0;
    int candidates_evaluated = 0;
    // One seek, then sequential reads: i only counts turns and is not passed to the decoder, so a
    // failed read uses up its turn.
    cap.set(cv::CAP_PROP_POS_FRAMES, start_frame);
    cv::Mat frame, grey, lap;
    for (int i = start_frame; i < end_frame; ++i) {
      if (!cap.read(frame) || frame.empty()) continue;
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
      const double brightness = cv::mean(grey)[0];
      // Skips nearly black or nearly white frames, such as those of a fade. Means of exactly 20
      // and 245 still pass.
      if (brightness < 20 || brightness > 245) continue;
      // The Laplacian has negative values, which an 8-bit result would clip; CV_64F keeps them for
      // the variance.
      cv::Laplacian(grey, lap, CV_64F);
      cv::Scalar mu, sigma;
      cv::meanStdDev(lap, mu, sigma);
      // The variance of the Laplacian serves as the sharpness score: strong edges spread its
      // values, blur pulls them together.
      const double sharpness = sigma[0] * sigma[0];
      ++candidates_evaluated;
      // Starting from -1.0, even a flat frame with variance 0 is accepted. On a tie the earlier
      // frame stays.
      if (sharpness > best_sharpness) {
        best_sharpness = sharpness;
        // The clone is needed because the next read may reuse the buffer of frame, which would
        // change the chosen picture.
        best_frame = frame.clone();
      }
    }
    cap.release();

    // No candidate passed, so one frame is taken without the brightness test through a freshly
    // opened capture: frame 97 of 100, or frame 0 for clips of up to three. The score keeps its
    // -1.0, which then shows in the success log.
    if (best_frame.empty()) {
      const int fallback = std::max(total_frames - 3, 0);
      cv::VideoCapture again(video);
      again.set(cv::CAP_PROP_POS_FRAMES, fallback);
      cv::Mat f;
      const bool ok = again.isOpened() && again.read(f) && !f.empty();
      again.release();
      if (!ok) {
        log_line("[tail_frame] 保底帧读取也失败: " + video);
        return failed(output_path);
      }
      best_frame = f;
      log_line("[tail_frame] ⚠ 所有尾帧候选均不合格，使用保底帧(" + std::to_string(fallback) + ")");
    }

    if (target_width && target_height && *target_width > 0 && *target_height > 0) {
      const int tw = *target_width, th = *target_height;
      const int h = best_frame.rows, w = best_frame.cols;
      if (w == tw && h == th) {
        log_line("[tail_frame] 分辨率已匹配: " + std::to_string(w) + "x" + std::to_string(h));
      } else {
        // The larger ratio makes the picture cover the target, and the excess is cropped evenly.
        // For 1920x1080 to 1080x1920 the ratios are 0.5625 and 1.778, so the frame becomes
        // 3413x1920 and the crop starts at x = 1166, y = 0.
        const double scale = std::max(static_cast<double>(tw) / w, static_cast<double>(th) / h);
        // The lower bound keeps rounding from making the picture smaller than the target, which
        // would put the crop rectangle outside it.
        const int new_w = std::max(static_cast<int>(std::nearbyint(w * scale)), tw);
        const int new_h = std::max(static_cast<int>(std::nearbyint(h * scale)), th);
        cv::Mat resized;
        cv::resize(best_frame, resized, cv::Size(new_w, new_h), 0, 0, cv::INTER_LANCZOS4);
        const int y_start = std::max((new_h - th) / 2, 0);
        const int x_start = std::max((new_w - tw) / 2, 0);
        best_frame = resized(cv::Rect(x_start, y_start, tw, th)).clone();
        log_line("[tail_frame] 分辨率适配: " + std::to_string(src_w) + "x" + std::to_string(src_h) + " → " +
                 std::to_string(tw) + "x" + std::to_string(th) + " (scale=" + fixed(scale, 3) + ", new=" +
                 std::to_string(new_w) + "x" + std::to_string(new_h) + ", cover裁剪)");
      }
    } else {
      log_line("[tail_frame] 未指定目标分辨率，使用原始帧尺寸: " + std::to_string(src_w) + "x" + std::to_string(src_h));
    }

    std::filesystem::create_directories(output_path.parent_path());
    // Only an exception in this block leads to the second writer below; a failed encode or a
    // failed check of the saved file ends the extraction.
    try {
      if (!write_png(best_frame, output_path)) {
        log_line("[tail_frame] ❌ cv2.imencode('.png') 编码失败");
        return failed(output_path);
      }
      // With error_code, a file system error counts as a failed check instead of throwing into the
      // handler below.
      std::error_code ec;
      const bool there = std::filesystem::is_regular_file(output_path, ec);
      const auto size = there ? std::filesystem::file_size(output_path, ec) : 0;
      if (there && !ec && size > 0) {
        log_line("[tail_frame] ✅ 尾帧已提取: " + out + " (评估" + std::to_string(candidates_evaluated) +
                 "帧, 清晰度分数=" + fixed(best_sharpness, 1) + ", 大小=" + std::to_string(size) + "字节)");
        return true;
      }
      log_line("[tail_frame] ❌ 尾帧保存验证失败: 文件不存在或为空");
      return failed(output_path);
    } catch (const std::exception& e) {
      log_line(std::string("[tail_frame] ❌ 尾帧写入异常: ") + e.what());
      try {
        // The direct writer, also through a temporary name beside the target.
        const std::filesystem::path tmp =
            output_path.parent_path() / ("." + output_path.filename().string() + "." + random_hex(4) + ".png");
        // imwrite picks the format from the extension, so the temporary name has to end in .png.
        if (cv::imwrite(path_str(tmp), best_frame, {cv::IMWRITE_PNG_COMPRESSION, 1})) {
          std::filesystem::rename(tmp, output_path);
          if (std::filesystem::is_regular_file(output_path)) {
            log_line("[tail_frame] ✅ 尾帧已保存(imwrite兜底): " + out);
            return true;
          }
        }
        // Clears the temporary file when imwrite reported failure; after a completed rename there
        // is nothing left under that name.
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
      } catch (const std::exception&) {
      }
      return failed(output_path);
    }
  } catch (const std::exception& e) {
    log_line(std::string("[tail_frame] 提取尾帧异常: ") + e.what());
    log_err_line("Traceback: " + error_kind(e) + ": " + e.what());
    return failed(output_path);
  }
}

// --- three-view sheets -----------------------------------------------------------------

struct SheetImage::Impl {
  // Keeping the cv::Mat in a struct defined here lets users of SheetImage compile without OpenCV.
  cv::Mat image;
};

// Once constructed, the object holds a decoded, non-empty image. An empty file skips the decoder
// and ends in the same error as undecodable data. IMREAD_COLOR yields three channels, so
// transparency is dropped.
SheetImage::SheetImage(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
  const std::string text = read_file(file);
  const std::vector<uchar> bytes(text.begin(), text.end());
  impl_->image = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
  if (impl_->image.empty()) throw RuntimeError("无法解码图片: " + path_str(file));
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
SheetImage::~SheetImage() = default;

int SheetImage::width() const { return impl_->image.cols; }
int SheetImage::height() const { return impl_->image.rows; }

// right and bottom are exclusive: left 100 and right 300 save the 200 columns 100 to 299. The box
// must lie within the image, otherwise OpenCV throws. The region is a view on the sheet's pixels,
// so nothing is copied before encoding.
void SheetImage::save_region(int left, int top, int right, int bottom, const std::filesystem::path& out) const {
  const cv::Rect box(left, top, right - left, bottom - top);
  if (!write_png(impl_->image(box), out)) throw RuntimeError("PNG 编码失败: " + path_str(out));
}

}  // namespace orvane::production
