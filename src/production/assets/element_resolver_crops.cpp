// Three-view cropping: left, middle and right thirds of a sheet, cached as PNG files in
// view_crops/ beside it. Each crop is written under a temporary name and renamed, so a
// concurrent caller sees either no file or a whole one.
#include "base/errors.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/log.h"
#include "production/assets/element_resolver.h"

namespace orvane::production {

namespace {

constexpr int kMinCrop = 50;
const char* const kViews[] = {"front", "side", "back"};

// Both the sheet and its cache folder inside one of the roots.
bool inside_roots(const fs::path& sheet, const fs::path& cache, const fs::path& a, const fs::path& b) {
  for (const fs::path* root : {&a, &b})
    if (!root->empty() && confine(*root, sheet) && confine(*root, cache)) return true;
  return false;
}

}  // namespace

Json ElementResolver::crop_three_views(const std::string& media_path, const std::string& pid,
                                       const std::string& asset_id) const {
  (void)pid;  // the crop files are named by the asset id alone
  Json record = Json::object();
  try {
    const fs::path sheet = path_from(media_path);
    const fs::path cache = sheet.parent_path() / "view_crops";
    if (!is_plain_name(asset_id)) throw ValueError("资产ID不是合法名称: " + asset_id);
    if (!inside_roots(sheet, cache, assets_dir_, projects_dir_)) throw ValueError("三视图不在资产目录内");
    fs::create_directories(cache);

    std::error_code ec;
    const auto sheet_time = fs::last_write_time(sheet, ec);
    const bool sheet_known = !ec;
    // A crop serves while it is no older than its sheet (a removed sheet keeps its crops).
    auto fresh = [&](const fs::path& crop) {
      std::error_code e;
      if (!fs::is_regular_file(crop, e)) return false;
      if (!sheet_known) return true;
      const auto t = fs::last_write_time(crop, e);
      return !e && t >= sheet_time;
    };

    fs::path crops[3];
    bool all_cached = true;
    for (int i = 0; i < 3; ++i) {
      crops[i] = cache / (asset_id + "_" + kViews[i] + ".png");
      record[kViews[i]] = path_str(crops[i]);
      if (!fresh(crops[i])) all_cached = false;
    }
    if (all_cached) return record;

    if (!fs::exists(sheet, ec)) throw FileNotFoundError("文件不存在: " + media_path);
    const std::optional<Image> img = images_->read_bgr(sheet);  // 3 channels, alpha dropped
    if (!img) throw ValueError("无法读取图片: " + media_path);
    const int w = img->width;
    const int h = img->height;
    const int cuts[4] = {0, w / 3, (2 * w) / 3, w};

    for (int i = 0; i < 3; ++i) {
      if (fresh(crops[i])) continue;
      const int cw = cuts[i + 1] - cuts[i];
      if (cw < kMinCrop || h < kMinCrop) {
        log_line("[element_resolver] 裁剪图太小 (" + std::to_string(cw) + ", " + std::to_string(h) + ")，" + kViews[i] +
                 "视角回退到原始三视图");
        record[kViews[i]] = media_path;
        continue;
      }
      atomic_write(crops[i], images_->encode_png(crop(*img, cuts[i], 0, cw, h)));
      log_line("[element_resolver] 裁剪视角: " + asset_id + " " + kViews[i] + " " + std::to_string(w) + "x" +
               std::to_string(h) + " → " + std::to_string(cw) + "x" + std::to_string(h));
    }
    return record;
  } catch (const std::exception& e) {
    log_line("[element_resolver] 裁剪三视角失败 " + media_path + ": " + e.what() + "，所有视角回退到原始三视图");
    return Json{{"front", media_path}, {"side", media_path}, {"back", media_path}};
  }
}

}  // namespace orvane::production
