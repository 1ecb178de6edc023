// The one check of a media file before it is kept, for every door (engine outputs, the
// user's uploads, imports by address): what its bytes are, an image's size read from its
// head and held to a pixel cap before anything decodes it, a whole decode within that cap, a
// clip that opens as a video with a duration, a text within a size cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class ImageOps;

// No image larger than this is decoded (24 MP: about 72 MB as three channels).
inline constexpr int64_t kMaxImagePixels = 24'000'000;
inline constexpr int64_t kMaxImageSide = 20'000;
// A model text node's output beyond this is not taken.
inline constexpr size_t kMaxTextOutputBytes = size_t{64} << 20;

struct ImageHead {
  std::string format;  // "PNG", "JPEG", "WebP", "GIF", "BMP"
  int64_t width = 0;
  int64_t height = 0;
};

// The format and size an image's first bytes declare; nothing when they declare none (not an
// image, or a head too short to tell).
std::optional<ImageHead> image_head(std::string_view head);
// The same read from a file (a JPEG's size may lie past its first bytes).
std::optional<ImageHead> image_head_of_file(const std::filesystem::path& file);

// What bytes are, in words, for a reason: "HTML 页面", "JSON 文本", "ZIP 压缩包", "空内容", ...
std::string describe_content(std::string_view head);

// Why the file may not be kept as an image ("不是图片（HTML 页面）", "图片尺寸过大（…）",
// "图片无法解码（…）"); nothing when it is a sane PNG, JPEG or WebP (and GIF or BMP when
// `legacy_formats`) that decodes whole.
std::optional<std::string> image_file_fault(const std::filesystem::path& file, const ImageOps& images,
                                            bool legacy_formats = false);
// The part of image_file_fault that needs no decoder: what the head is and the size it
// declares (for a program without its image module).
std::optional<std::string> image_head_fault(const std::filesystem::path& file, bool legacy_formats = false);
// The part of video_file_fault that needs no decoder: the bytes begin as a clip.
std::optional<std::string> video_head_fault(const std::filesystem::path& file);
// Why the file may not be kept as a clip ("不是视频（HTML 页面）", "视频无法打开或没有时长");
// nothing when FFmpeg opens it (a video container or an animated GIF) with frames and a rate.
std::optional<std::string> video_file_fault(const std::filesystem::path& file, const ImageOps& images);
// Why an engine's text output may not be taken (too large, not UTF-8 text); nothing when it may.
std::optional<std::string> text_output_fault(std::string_view text, size_t cap = kMaxTextOutputBytes);

// The check of a file by the type its name's extension gives: an image (GIF and BMP too), a
// video or an audio file; nothing for a name of another type.
std::optional<std::string> named_file_fault(const std::filesystem::path& file, const std::string& name,
                                            const ImageOps& images);

// The same by the head alone, for a program without its image module (nothing is decoded).
std::optional<std::string> named_file_head_fault(const std::filesystem::path& file, const std::string& name);

// The checks above with the decoder when the image module loads, else by the head alone (said
// once in the log): image_file_fault or image_head_fault, video_file_fault or video_head_fault,
// named_file_fault or named_file_head_fault.
std::optional<std::string> image_fault_or_head(const std::filesystem::path& file, const ImageOps& images,
                                               bool legacy_formats = false);
std::optional<std::string> video_fault_or_head(const std::filesystem::path& file, const ImageOps& images);
std::optional<std::string> named_fault_or_head(const std::filesystem::path& file, const std::string& name,
                                               const ImageOps& images);

// The pixel cap on a declared size: nothing when within, else the reason.
std::optional<std::string> image_size_fault(const ImageHead& head);

}  // namespace orvane
