// Bundle archives of every kind the import reads, made from the same entry lists: zip and 7z
// written with libarchive, RAR 5 and RAR 4 written here (no RAR writer is installed) with the
// stored method, after the published format descriptions. RAR 5: the signature, a main
// archive header, one file header per entry (with a file-system redirection record for links)
// and the end of archive header, each behind its CRC32 and its size as variable-length
// integers. RAR 4: the marker block, the archive header, one file header per entry (a link's
// target as its data, as Unix hosts store it) and the end block, each behind the low half of
// its CRC32. Entries of zeros are streamed, so nothing large is held in memory.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup/bundle_import.h"
#include "setup/bundle_import_detail.h"
#include "setup/zip_test_util.h"

namespace orvane::setup::testing {

inline const char* kind_name(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::zip:
      return "zip";
    case ArchiveKind::sevenzip:
      return "7z";
    case ArchiveKind::rar:
      return "rar";
  }
  return "?";
}

inline mode_t entry_mode(const ZipEntry& e) {
  if (e.kind == ZipEntry::Link) return S_IFLNK | 0777;
  if (e.kind == ZipEntry::Dir) return S_IFDIR | 0755;
  return S_IFREG | (e.executable ? 0755 : 0644);
}

// Calls fn(chunk, n) over the entry's content.
template <class Fn>
void each_chunk(const ZipEntry& e, Fn fn) {
  if (e.kind == ZipEntry::Zeros) {
    static const std::vector<char> zeros(1 << 20, '\0');
    for (uint64_t left = e.zeros; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      fn(zeros.data(), n);
      left -= n;
    }
  } else if (e.kind == ZipEntry::File) {
    fn(e.data.data(), e.data.size());
  }
}

inline uint64_t content_size(const ZipEntry& e) {
  return e.kind == ZipEntry::Zeros ? e.zeros : e.kind == ZipEntry::File ? e.data.size() : 0;
}

// A zip or 7z archive written by libarchive, entry by entry; `options` as
// archive_write_set_options takes them.
class LibarchiveWriter {
 public:
  LibarchiveWriter(const std::filesystem::path& path, ArchiveKind kind, const char* options = nullptr)
      : a_(archive_write_new()) {
    check(kind == ArchiveKind::zip ? archive_write_set_format_zip(a_) : archive_write_set_format_7zip(a_), "format");
    if (options) check(archive_write_set_options(a_, options), "options");
    check(archive_write_open_filename(a_, path.c_str()), "open");
  }
  ~LibarchiveWriter() { archive_write_free(a_); }

  LibarchiveWriter(const LibarchiveWriter&) = delete;
  LibarchiveWriter& operator=(const LibarchiveWriter&) = delete;

  void add(const ZipEntry& e) {
    archive_entry* ae = archive_entry_new();
    archive_entry_copy_pathname(ae, e.name.c_str());
    archive_entry_set_mode(ae, entry_mode(e));
    archive_entry_set_mtime(ae, 1700000000, 0);
    if (e.kind == ZipEntry::Link) archive_entry_copy_symlink(ae, e.data.c_str());
    archive_entry_set_size(ae, static_cast<la_int64_t>(content_size(e)));
    const int r = archive_write_header(a_, ae);
    archive_entry_free(ae);
    check(r, "header");
    each_chunk(e, [&](const char* p, size_t n) {
      if (archive_write_data(a_, p, n) != static_cast<la_ssize_t>(n)) check(ARCHIVE_FATAL, "data");
    });
  }
  void close() { check(archive_write_close(a_), "close"); }

 private:
  void check(int r, const char* what) {
    if (r >= ARCHIVE_WARN) return;
    throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a_) ? archive_error_string(a_) : "?"));
  }
  setup::detail::Utf8Locale utf8_;  // names are read as UTF-8
  archive* a_;
};

namespace rar5 {

inline void vint(std::string& out, uint64_t v) {
  do {
    char b = static_cast<char>(v & 0x7f);
    v >>= 7;
    if (v) b = static_cast<char>(b | 0x80);
    out += b;
  } while (v);
}

inline void u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One header block: CRC32, size, then the type, the flags and the body given.
inline std::string block(uint64_t type, uint64_t flags, const std::string& body) {
  std::string rest;
  vint(rest, type);
  vint(rest, flags);
  rest += body;
  std::string sized;
  vint(sized, rest.size());
  sized += rest;
  std::string out;
  u32(out, crc32_of(sized));
  return out + sized;
}

constexpr uint64_t kHeadMain = 1, kHeadFile = 2, kHeadEnd = 5;
constexpr uint64_t kHasExtra = 0x01, kHasData = 0x02;
constexpr uint64_t kFileDir = 0x01, kFileMtime = 0x02, kFileCrc = 0x04;
constexpr uint64_t kHostUnix = 1;
constexpr uint64_t kRecordRedirect = 5, kRedirectUnixLink = 1;

}  // namespace rar5

// A RAR 5 archive with the stored method, entry by entry.
class Rar5Writer {
 public:
  explicit Rar5Writer(const std::filesystem::path& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
    using namespace rar5;
    if (!out_) throw std::runtime_error("cannot write " + path.string());
    out_.write("Rar!\x1A\x07\x01\x00", 8);
    std::string body;
    vint(body, 0);  // archive flags
    out_ << block(kHeadMain, 0, body);
  }

  void add(const ZipEntry& e) {
    using namespace rar5;
    const uint64_t size = content_size(e);
    std::string extra;
    if (e.kind == ZipEntry::Link) {
      std::string record;
      vint(record, kRecordRedirect);
      vint(record, kRedirectUnixLink);
      vint(record, 0);  // redirection flags
      vint(record, e.data.size());
      record += e.data;
      vint(extra, record.size());
      extra += record;
    }
    std::string body;
    if (!extra.empty()) vint(body, extra.size());
    vint(body, size);  // data area: stored, so the content itself
    uint64_t file_flags = kFileMtime;
    if (e.kind == ZipEntry::Dir) file_flags |= kFileDir;
    if (e.kind == ZipEntry::File) file_flags |= kFileCrc;
    vint(body, file_flags);
    vint(body, size);  // unpacked size
    vint(body, entry_mode(e));
    u32(body, 1700000000);
    if (file_flags & kFileCrc) u32(body, crc32_of(e.data));
    vint(body, 0);  // compression: version 0, method 0 (store)
    vint(body, kHostUnix);
    std::string name = e.name;
    while (e.kind == ZipEntry::Dir && !name.empty() && name.back() == '/') name.pop_back();
    vint(body, name.size());
    body += name;
    body += extra;
    out_ << block(kHeadFile, kHasData | (extra.empty() ? 0 : kHasExtra), body);
    each_chunk(e, [&](const char* p, size_t n) { out_.write(p, static_cast<std::streamsize>(n)); });
  }
  void close() {
    std::string body;
    rar5::vint(body, 0);  // end of archive flags
    out_ << rar5::block(rar5::kHeadEnd, 0, body);
    if (!out_.flush()) throw std::runtime_error("cannot write " + path_.string());
  }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};

namespace rar4 {

inline void u16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

// One block: the low 16 bits of the CRC32 of everything after the CRC field, then that.
inline std::string block(const std::string& after_crc) {
  std::string out;
  u16(out, crc32_of(after_crc) & 0xffff);
  return out + after_crc;
}

constexpr uint32_t kLongBlock = 0x8000, kDirectory = 0x00E0;
constexpr uint32_t kDosTime = (43u << 25) | (11u << 21) | (14u << 16) | (12u << 11);  // 2023-11-14 12:00

}  // namespace rar4

// A RAR 4 archive with the stored method, entry by entry.
class Rar4Writer {
 public:
  explicit Rar4Writer(const std::filesystem::path& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
    using namespace rar4;
    if (!out_) throw std::runtime_error("cannot write " + path.string());
    out_.write("Rar!\x1A\x07\x00", 7);
    std::string head;
    head += '\x73';
    u16(head, 0);      // flags
    u16(head, 13);     // size
    u16(head, 0);      // reserved
    rar5::u32(head, 0);
    out_ << block(head);
  }

  void add(const ZipEntry& e) {
    using namespace rar4;
    const std::string name = e.kind == ZipEntry::Dir ? e.name.substr(0, e.name.find_last_not_of('/') + 1) : e.name;
    const std::string link = e.kind == ZipEntry::Link ? e.data : "";
    const uint64_t size = e.kind == ZipEntry::Link ? link.size() : content_size(e);
    uint32_t crc = crc32_update(0, link.data(), link.size());
    each_chunk(e, [&](const char* p, size_t n) { crc = crc32_update(crc, p, n); });
    std::string head;
    head += '\x74';
    u16(head, kLongBlock | (e.kind == ZipEntry::Dir ? kDirectory : 0));
    u16(head, static_cast<uint32_t>(32 + name.size()));
    rar5::u32(head, static_cast<uint32_t>(size));  // packed: stored
    rar5::u32(head, static_cast<uint32_t>(size));
    head += '\x03';  // host: Unix
    rar5::u32(head, crc);
    rar5::u32(head, kDosTime);
    head += '\x14';  // version 2.0
    head += '\x30';  // method: store
    u16(head, static_cast<uint32_t>(name.size()));
    rar5::u32(head, entry_mode(e));
    head += name;
    out_ << block(head);
    out_ << link;
    each_chunk(e, [&](const char* p, size_t n) { out_.write(p, static_cast<std::streamsize>(n)); });
  }
  void close() {
    std::string end;
    end += '\x7B';
    rar4::u16(end, 0x4000);
    rar4::u16(end, 7);
    out_ << rar4::block(end);
    if (!out_.flush()) throw std::runtime_error("cannot write " + path_.string());
  }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};

// The formats the tests make: libarchive's zip and 7z, the RAR 5 and RAR 4 writers above.
struct TestFormat {
  const char* name;
  ArchiveKind kind;
  const char* ext;
};
inline const TestFormat kTestFormats[] = {{"zip", ArchiveKind::zip, ".zip"},
                                          {"7z", ArchiveKind::sevenzip, ".7z"},
                                          {"rar5", ArchiveKind::rar, ".rar"},
                                          {"rar4", ArchiveKind::rar, ".rar"}};

inline void make_archive(const std::filesystem::path& path, const TestFormat& format, const std::vector<ZipEntry>& entries) {
  auto write = [&](auto& w) {
    for (const ZipEntry& e : entries) w.add(e);
    w.close();
  };
  if (format.name == std::string("rar5")) {
    Rar5Writer w(path);
    write(w);
  } else if (format.name == std::string("rar4")) {
    Rar4Writer w(path);
    write(w);
  } else {
    LibarchiveWriter w(path, format.kind, format.kind == ArchiveKind::sevenzip ? "compression=deflate" : nullptr);
    write(w);
  }
}

}  // namespace orvane::setup::testing
