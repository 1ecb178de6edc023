#include "tools/material_check.h"

#include "base/image.h"
#include "base/media_signature.h"

namespace orvane::tools {


std::optional<std::string> head_refusal(const std::string& category, std::string_view head) {
  if (category == "images" && !image_signature(head))
    return std::string("文件内容不是图片（支持 PNG、JPEG、WebP、GIF、BMP），未保存");
  if (category == "videos" && !video_signature(head))
    return std::string("文件内容不是视频（支持 MP4、MOV、AVI、MKV、WebM），未保存");
  if (category == "audios" && !audio_signature(head))
    return std::string("文件内容不是音频（支持 MP3、WAV、AAC、M4A、FLAC、OGG），未保存");
  return std::nullopt;
}

std::optional<std::string> content_refusal(const std::string& category, const std::filesystem::path& file,
                                           const ImageOps& images) {
  if (category == "images") {
    const std::optional<Image> image = images.read_bgr(file);
    if (!image || image->width <= 0 || image->height <= 0) return std::string("图片已损坏或无法解码，未保存");
  } else if (category == "videos") {
    const std::optional<VideoInfo> info = images.video_info(file);
    if (!info || info->width <= 0 || info->height <= 0) return std::string("视频已损坏或无法读取，未保存");
  }
  return std::nullopt;
}

}  // namespace orvane::tools
