// Zip archives made with libzip for the bundle tests: files (stored or deflated), folders,
// links (Unix mode in the external attributes), names with or without the UTF-8 flag, and
// entries of zeros streamed from a callback so that nothing large is held in memory.
#pragma once

#include <iconv.h>
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::setup::testing {

struct ZipEntry {
  enum Kind { File, Dir, Link, Zeros };
  std::string name;        // as stored (raw bytes)
  std::string data;        // content, or the link's target
  Kind kind = File;
  bool utf8_flag = true;   // false: stored as raw bytes without the UTF-8 flag
  bool deflate = true;
  uint64_t zeros = 0;      // Zeros: this many zero bytes
  bool executable = false;
};

inline std::string to_gbk(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), out_left = out.size();
  char* o = out.data();
  ::iconv(cd, &in, &in_left, &o, &out_left);
  ::iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

namespace detail {
struct ZeroSource {
  uint64_t size, pos = 0;
};
inline zip_int64_t zeros_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* z = static_cast<ZeroSource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      z->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t n = std::min<uint64_t>(len, z->size - z->pos);
      std::memset(data, 0, n);
      z->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = z->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      delete z;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}
}  // namespace detail

inline void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& e : entries) {
    const zip_flags_t enc = e.utf8_flag ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437;
    zip_int64_t idx;
    if (e.kind == ZipEntry::Dir) {
      idx = zip_dir_add(za, e.name.c_str(), enc);
    } else {
      zip_source_t* src;
      if (e.kind == ZipEntry::Zeros) {
        src = zip_source_function(za, detail::zeros_cb, new detail::ZeroSource{e.zeros});
      } else {
        char* copy = static_cast<char*>(std::malloc(e.data.size() + 1));
        std::memcpy(copy, e.data.data(), e.data.size());
        src = zip_source_buffer(za, copy, e.data.size(), 1);
      }
      idx = zip_file_add(za, e.name.c_str(), src, enc | ZIP_FL_OVERWRITE);
      if (idx >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
    uint32_t mode = e.kind == ZipEntry::Link ? (S_IFLNK | 0777) : e.kind == ZipEntry::Dir ? (S_IFDIR | 0755) : (S_IFREG | (e.executable ? 0755 : 0644));
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(za) != 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close failed: " + text);
  }
}

// CRC-32 as zip and RAR archives use it: crc32_update over the pieces, starting from 0.
inline uint32_t crc32_update(uint32_t crc, const char* data, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (crc >> 8);
  return ~crc;
}
inline uint32_t crc32_of(const std::string& data) { return crc32_update(0, data.data(), data.size()); }

}  // namespace orvane::setup::testing
