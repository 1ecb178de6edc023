#include "base/media_check.h"

#include <atomic>
#include <cmath>
#include <fstream>

#include "base/image.h"
#include "base/log.h"
#include "base/media_signature.h"
#include "base/utf8.h"

namespace orvane {

namespace {

constexpr size_t kHeadBytes = 64 * 1024;

uint32_t be16(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}
uint32_t be32(std::string_view s, size_t at) { return (be16(s, at) << 16) | be16(s, at + 2); }
uint32_t le16(std::string_view s, size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8);
}
uint32_t le24(std::string_view s, size_t at) {
  return le16(s, at) | (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16);
}
uint32_t le32(std::string_view s, size_t at) { return le16(s, at) | (le16(s, at + 2) << 16); }
unsigned char byte(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]); }

bool at(std::string_view s, size_t pos, std::string_view sig) {
  return s.size() >= pos + sig.size() && s.compare(pos, sig.size(), sig) == 0;
}

// A JPEG's frame header: segments walked from the start until a start-of-frame marker.
// `read` gives `n` bytes at an offset (fewer at the end).
template <class Read>
std::optional<ImageHead> jpeg_size(Read&& read) {
  uint64_t pos = 2;
  for (int guard = 0; guard < 10000; ++guard) {
    std::string m = read(pos, 9);
    if (m.size() < 4 || byte(m, 0) != 0xff) return std::nullopt;
    const unsigned char code = byte(m, 1);
    if (code == 0xff) {  // fill byte
      ++pos;
      continue;
    }
    if (code == 0xd8 || code == 0x01 || (code >= 0xd0 && code <= 0xd7)) {
      pos += 2;
      continue;
    }
    if (code == 0xd9 || code == 0xda) return std::nullopt;  // no frame before the scan
    const uint32_t len = be16(m, 2);
    if (len < 2) return std::nullopt;
    const bool sof = code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc;
    if (sof) {
      if (m.size() < 9) return std::nullopt;
      return ImageHead{"JPEG", be16(m, 7), be16(m, 5)};
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

std::optional<ImageHead> other_size(std::string_view h) {
  if (at(h, 0, "\x89PNG\r\n\x1a\n")) {
    if (h.size() < 24 || !at(h, 12, "IHDR")) return std::nullopt;
    return ImageHead{"PNG", be32(h, 16), be32(h, 20)};
  }
  if (at(h, 0, "RIFF") && at(h, 8, "WEBP")) {
    if (at(h, 12, "VP8 ") && h.size() >= 30) return ImageHead{"WebP", le16(h, 26) & 0x3fff, le16(h, 28) & 0x3fff};
    if (at(h, 12, "VP8L") && h.size() >= 25) {
      const uint32_t b0 = byte(h, 21), b1 = byte(h, 22), b2 = byte(h, 23), b3 = byte(h, 24);
      return ImageHead{"WebP", 1 + (((b1 & 0x3f) << 8) | b0), 1 + (((b3 & 0xf) << 10) | (b2 << 2) | ((b1 & 0xc0) >> 6))};
    }
    if (at(h, 12, "VP8X") && h.size() >= 30)
      return ImageHead{"WebP", 1 + static_cast<int64_t>(le24(h, 24)), 1 + static_cast<int64_t>(le24(h, 27))};
    return std::nullopt;
  }
  if ((at(h, 0, "GIF87a") || at(h, 0, "GIF89a")) && h.size() >= 10) return ImageHead{"GIF", le16(h, 6), le16(h, 8)};
  if (at(h, 0, "BM") && h.size() >= 26) {
    const auto w = static_cast<int32_t>(le32(h, 18)), hh = static_cast<int32_t>(le32(h, 22));
    return ImageHead{"BMP", std::llabs(static_cast<long long>(w)), std::llabs(static_cast<long long>(hh))};
  }
  return std::nullopt;
}

std::string read_head(const std::filesystem::path& file, size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return head;
}

std::string size_text(const ImageHead& h) { return std::to_string(h.width) + "×" + std::to_string(h.height); }

}  // namespace

std::optional<ImageHead> image_head(std::string_view head) {
  if (at(head, 0, "\xff\xd8\xff"))
    return jpeg_size([&](uint64_t off, size_t n) {
      if (off >= head.size()) return std::string();
      return std::string(head.substr(static_cast<size_t>(off), n));
    });
  return other_size(head);
}

namespace {

// The size the file's head declares; `head` is its first kHeadBytes (a JPEG's frame header
// may lie further on).
std::optional<ImageHead> size_of(const std::filesystem::path& file, const std::string& head) {
  if (!at(head, 0, "\xff\xd8\xff")) return other_size(head);
  std::ifstream in(file, std::ios::binary);
  return jpeg_size([&](uint64_t off, size_t n) {
    if (off + n <= head.size()) return head.substr(static_cast<size_t>(off), n);
    std::string out(n, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(off));
    in.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    return out;
  });
}

// A file's head, read once for every check of it.
struct Look {
  std::string head;
  std::optional<ImageHead> size;
};

Look look_at(const std::filesystem::path& file) {
  Look l;
  l.head = read_head(file, kHeadBytes);
  l.size = size_of(file, l.head);
  return l;
}

}  // namespace

std::optional<ImageHead> image_head_of_file(const std::filesystem::path& file) {
  return size_of(file, read_head(file, kHeadBytes));
}

std::string describe_content(std::string_view head) {
  if (head.empty()) return "空内容";
  if (at(head, 0, "PK\x03\x04") || at(head, 0, "PK\x05\x06")) return "ZIP 压缩包";
  if (at(head, 0, "\x1f\x8b")) return "GZIP 压缩数据";
  if (at(head, 0, "%PDF")) return "PDF 文件";
  if (image_signature(head)) return "图片文件";
  if (video_signature(head)) return "视频文件";
  std::string_view t = head;
  if (at(t, 0, "\xef\xbb\xbf")) t.remove_prefix(3);
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\r' || t[0] == '\n')) t.remove_prefix(1);
  if (t.empty()) return "空白文本";
  std::string low(t.substr(0, 512));
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low[0] == '<') {
    if (low.find("<html") != std::string::npos || low.find("<!doctype html") != std::string::npos ||
        low.find("<head") != std::string::npos || low.find("<body") != std::string::npos)
      return "HTML 页面";
    return "XML 或 HTML 文本";
  }
  if (low[0] == '{' || low[0] == '[') return "JSON 文本";
  size_t printable = 0;
  const size_t n = std::min<size_t>(t.size(), 4096);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c >= 0x20 || c == '\n' || c == '\r' || c == '\t') ++printable;
  }
  // the head may end inside a character: up to three of its bytes are left out
  if (printable == n)
    for (size_t cut = 0; cut <= 3 && cut < n; ++cut)
      if (utf8::valid(t.substr(0, n - cut))) return "文本";
  return "无法识别的数据";
}

std::optional<std::string> image_size_fault(const ImageHead& h) {
  if (h.width <= 0 || h.height <= 0) return "图片尺寸无效（" + size_text(h) + "）";
  if (h.width > kMaxImageSide || h.height > kMaxImageSide || h.width * h.height > kMaxImagePixels)
    return "图片尺寸过大（" + size_text(h) + "，上限 " + std::to_string(kMaxImagePixels / 1'000'000) + " 百万像素）";
  return std::nullopt;
}

namespace {

std::optional<std::string> head_fault(const Look& l, bool legacy_formats) {
  if (!l.size) {
    const std::string_view head = std::string_view(l.head).substr(0, 4096);
    if (image_signature(head)) return std::string("图片头部不完整或已损坏");
    return "不是图片（" + describe_content(head) + "）";
  }
  if (!legacy_formats && (l.size->format == "GIF" || l.size->format == "BMP"))
    return "不是 PNG、JPEG 或 WebP 图片（" + l.size->format + "）";
  return image_size_fault(*l.size);
}

std::optional<std::string> decode_fault(const std::filesystem::path& file, const ImageOps& images, const ImageHead& h) {
  const std::optional<Image> decoded = images.read_bgr(file);
  if (!decoded || decoded->width <= 0 || decoded->height <= 0)
    return "图片无法解码（" + h.format + " " + size_text(h) + "，文件不完整或已损坏）";
  return std::nullopt;
}

std::optional<std::string> video_open_fault(const std::filesystem::path& file, const ImageOps& images) {
  const std::optional<VideoInfo> info = images.video_info(file);
  if (!info || info->width <= 0 || info->height <= 0) return std::string("视频无法打开（文件不完整或已损坏）");
  if (static_cast<int64_t>(info->width) * info->height > kMaxImagePixels)
    return "视频画面过大（" + std::to_string(info->width) + "×" + std::to_string(info->height) + "）";
  if (info->frame_count <= 0 || !(info->fps > 0) || !std::isfinite(info->fps))
    return std::string("视频没有时长（文件不完整或已损坏）");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> image_head_fault(const std::filesystem::path& file, bool legacy_formats) {
  return head_fault(look_at(file), legacy_formats);
}

std::optional<std::string> image_file_fault(const std::filesystem::path& file, const ImageOps& images,
                                            bool legacy_formats) {
  const Look l = look_at(file);
  if (auto f = head_fault(l, legacy_formats)) return f;
  return decode_fault(file, images, *l.size);
}

std::optional<std::string> video_head_fault(const std::filesystem::path& file) {
  const std::string head = read_head(file, 4096);
  // An animated GIF is a clip too (a video node may write one).
  if (!video_signature(head) && !at(head, 0, "GIF8")) return "不是视频（" + describe_content(head) + "）";
  return std::nullopt;
}

std::optional<std::string> video_file_fault(const std::filesystem::path& file, const ImageOps& images) {
  if (auto f = video_head_fault(file)) return f;
  return video_open_fault(file, images);
}

std::optional<std::string> text_output_fault(std::string_view text, size_t cap) {
  if (text.size() > cap)
    return "文本过长（" + std::to_string(text.size()) + " 字节，上限 " + std::to_string(cap) + " 字节）";
  if (!utf8::valid(text)) return "不是文本（" + describe_content(text.substr(0, 4096)) + "）";
  return std::nullopt;
}

namespace {

// `images` nothing: the head alone.
std::optional<std::string> name_check(const std::filesystem::path& file, const std::string& name,
                                      const ImageOps* images) {
  std::string ext;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && name.find('/', dot) == std::string::npos)
    ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto one_of = [&](std::initializer_list<const char*> list) {
    for (const char* e : list)
      if (ext == e) return true;
    return false;
  };
  if (one_of({".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp"}))
    return images ? image_file_fault(file, *images, true) : image_head_fault(file, true);
  if (one_of({".mp4", ".webm", ".mov", ".mkv", ".avi", ".m4v"}))
    return images ? video_file_fault(file, *images) : video_head_fault(file);
  if (one_of({".mp3", ".wav", ".flac", ".ogg", ".m4a", ".aac"})) {
    const std::string head = read_head(file, 4096);
    if (!audio_signature(head)) return "不是音频（" + describe_content(head) + "）";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> named_file_fault(const std::filesystem::path& file, const std::string& name,
                                            const ImageOps& images) {
  return name_check(file, name, &images);
}

std::optional<std::string> named_file_head_fault(const std::filesystem::path& file, const std::string& name) {
  return name_check(file, name, nullptr);
}

namespace {

// Whether the decoder can be used; its absence is said once.
bool decoder_loads(const ImageOps& images) {
  if (images.available()) return true;
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) log_line("[media_check] 图像模块无法加载，媒体文件只检查文件头");
  return false;
}

}  // namespace

std::optional<std::string> image_fault_or_head(const std::filesystem::path& file, const ImageOps& images,
                                               bool legacy_formats) {
  const Look l = look_at(file);
  if (auto f = head_fault(l, legacy_formats)) return f;
  return decoder_loads(images) ? decode_fault(file, images, *l.size) : std::nullopt;
}

std::optional<std::string> video_fault_or_head(const std::filesystem::path& file, const ImageOps& images) {
  if (auto f = video_head_fault(file)) return f;
  return decoder_loads(images) ? video_open_fault(file, images) : std::nullopt;
}

std::optional<std::string> named_fault_or_head(const std::filesystem::path& file, const std::string& name,
                                               const ImageOps& images) {
  if (auto f = named_file_head_fault(file, name)) return f;
  return decoder_loads(images) ? named_file_fault(file, name, images) : std::nullopt;
}

}  // namespace orvane
