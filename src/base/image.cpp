/*
 * Cuts rectangles out of decoded images itself and hands the other image and video work to a
 * shared library through a table of function pointers. Each operation first calls module(), which
 * loads the library if needed and keeps the table both in the object and in a process-wide map. A
 * false from the table becomes an empty optional where a file is read and a RuntimeError where an
 * image in memory is worked on. The locks are released before the operation itself runs.
 */
#include "base/image.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <string>

#include "base/errors.h"
#include "base/media_check.h"

namespace orvane {

Image crop(const Image& image, int x, int y, int w, int h) {
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > image.width || y + h > image.height || image.channels <= 0)
    throw ValueError("裁剪区域超出图片范围");
  Image out;
  out.width = w;
  out.height = h;
  out.channels = image.channels;
  // For a 10-pixel-wide, 3-channel image cropped at x=2, y=1, w=4, row is 12 and stride 30, so the
  // first copy takes 12 bytes from offset 30 + 6 = 36.
  const size_t row = static_cast<size_t>(w) * image.channels;
  const size_t stride = static_cast<size_t>(image.width) * image.channels;
  out.pixels.resize(row * h);
  for (int r = 0; r < h; ++r)
    std::memcpy(out.pixels.data() + row * r,
                image.pixels.data() + stride * (y + r) + static_cast<size_t>(x) * image.channels, row);
  return out;
}

std::filesystem::path image_module_path() {
  // the program's own file does not move while it runs
  static const std::filesystem::path path = [] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the result is the bare file name without a folder.
    return (ec ? std::filesystem::path() : exe.parent_path()) / kImageModuleFile;
  }();
  return path;
}

ImageOps::ImageOps(std::filesystem::path module_file) : file_(std::move(module_file)) {}

namespace {

// The modules this process has loaded, by file: a loaded one is never closed, so a later
// ImageOps of the same file takes it without loading it again.
std::mutex g_loaded_mu;
// Callers hold g_loaded_mu for as long as they use the returned map.
std::map<std::string, const ImageModule*>& loaded_modules() {
  static std::map<std::string, const ImageModule*> loaded;
  return loaded;
}

}  // namespace

// mu_ is held for the whole load, so threads sharing this object wait for one load. A failure
// leaves module_ null, and the next call tries again.
const ImageModule& ImageOps::module() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (module_) return *module_;
  {
    std::lock_guard<std::mutex> g(g_loaded_mu);
    if (auto it = loaded_modules().find(file_.string()); it != loaded_modules().end()) {
      module_ = it->second;
      return *module_;
    }
  }
  // A second dlopen of the file finds the same handle; it is never closed.
  void* handle = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message once read, so it is called once and the result kept.
    const char* e = ::dlerror();
    throw ImportError("图像模块无法加载: " + (e ? std::string(e) : file_.string()));
  }
  using Entry = const ImageModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kImageModuleEntry));
  if (!entry) throw ImportError("图像模块无法加载: " + file_.string() + " 中没有 " + kImageModuleEntry);
  const ImageModule* m = entry();
  // abi is the table's first member and is checked before any function pointer behind it is used.
  if (!m || m->abi != kImageModuleAbi) throw ImportError("图像模块无法加载: " + file_.string() + " 的版本与本程序不符");
  {
    std::lock_guard<std::mutex> g(g_loaded_mu);
    // Another ImageOps may have stored the same path since the look-up above; emplace then leaves
    // that entry in place.
    loaded_modules().emplace(file_.string(), m);
  }
  module_ = m;
  return *m;
}

bool ImageOps::available() const noexcept {
  try {
    module();
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<Image> ImageOps::read_bgr(const std::filesystem::path& file) const {
  // Loading comes first, so a module that cannot load throws ImportError even when the file is
  // unreadable too.
  const ImageModule& m = module();
  // Nothing is decoded beyond the pixel cap, nor an image whose head declares no size.
  const std::optional<ImageHead> head = image_head_of_file(file);
  if (!head || image_size_fault(*head)) return std::nullopt;
  Image out;
  if (!m.read_bgr(file.string(), out)) return std::nullopt;
  return out;
}

std::string ImageOps::encode_png(const Image& image) const {
  const ImageModule& m = module();
  std::string out;
  if (!m.encode_png(image, out)) throw RuntimeError("PNG 编码失败");
  return out;
}

std::optional<VideoInfo> ImageOps::video_info(const std::filesystem::path& file) const {
  const ImageModule& m = module();
  VideoInfo out;
  if (!m.video_info(file.string(), out)) return std::nullopt;
  return out;
}

std::optional<std::vector<Image>> ImageOps::read_video_frames(const std::filesystem::path& file, int64_t start,
                                                              int count) const {
  const ImageModule& m = module();
  std::vector<Image> out;
  // An opened video with no readable frame gives an empty vector, not nullopt.
  if (!m.read_video_frames(file.string(), start, count, out)) return std::nullopt;
  return out;
}

std::pair<double, double> ImageOps::frame_stats(const Image& image) const {
  const ImageModule& m = module();
  double brightness = 0, sharpness = 0;
  if (!m.frame_stats(image, brightness, sharpness)) throw RuntimeError("图像分析失败");
  return {brightness, sharpness};
}

Image ImageOps::resize(const Image& image, int w, int h) const {
  const ImageModule& m = module();
  Image out;
  if (!m.resize(image, w, h, out)) throw RuntimeError("图像缩放失败");
  return out;
}

}  // namespace orvane
