/*
 * Checks whether a file's content fits its category, in two stages: a cheap look at the first
 * bytes, then decoding or opening the whole file. head_problem and content_problem return a reason
 * in the user's language or nothing, and file_problem runs them in that order on a file on disk.
 * The refusal functions give the same reasons with a note that nothing was saved.
 */
#include "tools/material_check.h"

#include <algorithm>
#include <fstream>

#include "base/image.h"
#include "base/media_check.h"
#include "base/media_signature.h"
#include "tools/tool_asset_library.h"

namespace orvane::tools {

namespace {

// An absent reason stays absent, so a file that passed does not turn into a refusal.
std::optional<std::string> not_saved(std::optional<std::string> why) {
  if (why) *why += "，未保存";
  return why;
}

}  // namespace

std::optional<std::string> head_problem(const std::string& category, std::string_view head) {
  if (category == "images" && !image_signature(head))
    return std::string("文件内容不是图片（支持 PNG、JPEG、WebP、GIF、BMP）");
  if (category == "videos" && !video_signature(head))
    return std::string("文件内容不是视频（支持 MP4、MOV、AVI、MKV、WebM）");
  if (category == "audios" && !audio_signature(head))
    return std::string("文件内容不是音频（支持 MP3、WAV、AAC、M4A、FLAC、OGG）");
  return std::nullopt;
}

// Audio gets no check here and passes, so for audio files the signature in head_problem is the
// only test. Images and videos must also report a width and height above zero.
std::optional<std::string> content_problem(const std::string& category, const std::filesystem::path& file,
                                           const ImageOps& images) {
  // Without the image module nothing can be decoded: what the head tells is checked.
  if (category == "images" || category == "videos")
    if (!images.available()) return category == "images" ? image_head_fault(file, true) : video_head_fault(file);
  if (category == "images") {
    const std::optional<Image> image = images.read_bgr(file);
    if (!image || image->width <= 0 || image->height <= 0) return std::string("图片已损坏或无法解码");
  } else if (category == "videos") {
    const std::optional<VideoInfo> info = images.video_info(file);
    if (!info || info->width <= 0 || info->height <= 0) return std::string("视频已损坏或无法读取");
  }
  return std::nullopt;
}

std::optional<std::string> file_problem(const std::string& category, const std::filesystem::path& file,
                                        const ImageOps& images) {
  if (category != "images" && category != "videos" && category != "audios") return std::nullopt;
  std::string head(64, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than 64 bytes makes the read fail although its bytes have arrived. The buffer
  // is then cut to the count read, 10 for a 10-byte file, so the signature check does not see the
  // zero padding.
  head.resize(in ? head.size() : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  // The head goes first because it costs one small read; a file of the wrong kind is turned away
  // before any decoding.
  if (auto why = head_problem(category, head)) return why;
  return content_problem(category, file, images);
}

// The file name decides when its category is one of the three; kind matters only otherwise. A name
// without a known category and the kind "video_ref" give "videos", and an empty kind gives
// "images".
std::string input_category(const std::string& filename, const std::string& kind) {
  const std::string category = get_category_by_filename(filename);
  if (category == "images" || category == "videos" || category == "audios") return category;
  if (kind.rfind("video", 0) == 0) return "videos";
  if (kind.rfind("audio", 0) == 0) return "audios";
  return "images";
}

std::optional<std::string> head_refusal(const std::string& category, std::string_view head) {
  return not_saved(head_problem(category, head));
}

std::optional<std::string> content_refusal(const std::string& category, const std::filesystem::path& file,
                                           const ImageOps& images) {
  return not_saved(content_problem(category, file, images));
}

}  // namespace orvane::tools
