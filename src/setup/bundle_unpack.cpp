// The archive unpacker (zip, 7z and RAR read through libarchive) and its parts: entry names,
// links, the size budget and the folder walker. libarchive (and the codecs and libraries it
// needs) is loaded by the unpacker, not with the program.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "setup/bundle_import.h"
#include "setup/bundle_import_detail.h"

namespace orvane::setup {

namespace sfs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool ascii_only(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::optional<std::string> from_gbk(std::string_view raw) {
  // GB18030 extends GBK, so one converter reads both.
  iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // An input character takes at least one byte and its UTF-8 form at most four, so four times the
  // input is enough room. The extra 4 keep the buffer from being empty.
  std::string out(raw.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char* o = out.data();
  size_t o_left = out.size();
  const size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
  ::iconv_close(cd);
  // All or nothing: a bad or cut-off sequence gives no result instead of half a name, and
  // decode_zip_name then tries the bytes as UTF-8.
  if (r == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - o_left);
  return out;
}

// Writes all of data at offset.
void write_at(int fd, const char* data, size_t n, off_t offset, const std::string& shown) {
  while (n > 0) {
    // pwrite may take fewer bytes than asked, so the pointer, offset and rest move on by what was
    // written. The explicit offset leaves gaps between blocks as holes.
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw OSError("写入文件失败 " + shown + ": " + errno_text(errno));
    data += w;
    offset += w;
    n -= static_cast<size_t>(w);
  }
}

// The functions of libarchive the unpacker calls, loaded while it lives (a second load finds
// the library already there).
class LibArchive {
 public:
  // The number in the library name is its ABI version and has to suit the headers this file is
  // built with. RTLD_LOCAL keeps its symbols from resolving references in other libraries.
  LibArchive() : handle_(::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      const char* e = ::dlerror();
      throw ImportError("压缩包读取库 libarchive 无法加载: " + std::string(e ? e : "libarchive.so.13"));
    }
    // The destructor does not run for an object whose constructor throws, so a missing function
    // has to close the handle here.
    try {
      bind(read_new, "archive_read_new");
      bind(read_support_format_zip_seekable, "archive_read_support_format_zip_seekable");
      bind(read_support_format_7zip, "archive_read_support_format_7zip");
      bind(read_support_format_rar, "archive_read_support_format_rar");
      bind(read_support_format_rar5, "archive_read_support_format_rar5");
      bind(read_open_filename, "archive_read_open_filename");
      bind(read_free, "archive_read_free");
      bind(read_next_header, "archive_read_next_header");
      bind(read_data_block, "archive_read_data_block");
      bind(error_string, "archive_error_string");
      bind(entry_pathname, "archive_entry_pathname");
      bind(entry_pathname_utf8, "archive_entry_pathname_utf8");
      bind(entry_size_is_set, "archive_entry_size_is_set");
      bind(entry_size, "archive_entry_size");
      bind(entry_filetype, "archive_entry_filetype");
      bind(entry_symlink, "archive_entry_symlink");
      bind(entry_hardlink, "archive_entry_hardlink");
      bind(entry_perm, "archive_entry_perm");
      bind(entry_mtime_is_set, "archive_entry_mtime_is_set");
      bind(entry_mtime, "archive_entry_mtime");
    } catch (...) {
      ::dlclose(handle_);
      throw;
    }
  }
  ~LibArchive() { ::dlclose(handle_); }
  LibArchive(const LibArchive&) = delete;
  LibArchive& operator=(const LibArchive&) = delete;

  // decltype takes the signature from the header without using the function, so the program needs
  // no link to libarchive and the pointer types cannot drift from the declarations.
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
  decltype(&::archive_read_support_format_7zip) read_support_format_7zip;
  decltype(&::archive_read_support_format_rar) read_support_format_rar;
  decltype(&::archive_read_support_format_rar5) read_support_format_rar5;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_mtime_is_set) entry_mtime_is_set;
  decltype(&::archive_entry_mtime) entry_mtime;

 private:
  template <class F>
  void bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(::dlsym(handle_, name));
    // A library that lacks a function is refused here by name, before a null pointer could be
    // called halfway through an unpack.
    if (!fn) throw ImportError(std::string("压缩包读取库 libarchive 缺少 ") + name);
  }
  void* handle_;
};

// One read of the archive: the reader of its kind only, opened on the file.
class Reader {
 public:
  // The reader keeps a reference to la, so the LibArchive must outlive it; unpack_archive declares
  // la before both of its readers.
  Reader(const LibArchive& la, const sfs::path& archive, ArchiveKind kind) : la_(la), a_(la.read_new()) {
    if (!a_) throw RuntimeError("无法创建压缩包读取器");
    switch (kind) {
      case ArchiveKind::zip:
        // The seekable zip reader takes its entries from the central directory, not from a forward
        // scan of local headers. ZipRawNames builds its index from the same directory.
        la_.read_support_format_zip_seekable(a_);
        break;
      case ArchiveKind::sevenzip:
        la_.read_support_format_7zip(a_);
        break;
      case ArchiveKind::rar:
        // RAR 4 and RAR 5 are different formats under one extension; with both readers enabled,
        // libarchive chooses by the content of the file.
        la_.read_support_format_rar(a_);
        la_.read_support_format_rar5(a_);
        break;
    }
    if (la_.read_open_filename(a_, archive.c_str(), 1 << 18) != ARCHIVE_OK) {
      // The text belongs to the archive object, so it is copied before the object is freed. The
      // free is needed here because the destructor will not run after this throw.
      const std::string text = error_text();
      la_.read_free(a_);
      throw ValueError(text);
    }
  }
  ~Reader() { la_.read_free(a_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry, or null at the end.
  archive_entry* next() {
    // The entry belongs to the reader and is reused, so it is valid until the following call of
    // next.
    archive_entry* e = nullptr;
    const int r = la_.read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    // libarchive's failure codes lie below ARCHIVE_WARN. A mere warning still yields the entry,
    // for instance one whose name could not be converted, which entry_name then deals with.
    if (r < ARCHIVE_WARN) fail();
    return e;
  }
  // The next block of the entry's data; false at its end. A warning (data that fail their
  // CRC) fails the entry as an error does.
  bool block(const void** buf, size_t* len, la_int64_t* offset, const std::string& shown) {
    const int r = la_.read_data_block(a_, buf, len, offset);
    if (r == ARCHIVE_EOF) return false;
    if (r != ARCHIVE_OK) fail(shown + ": ");
    return true;
  }
  [[noreturn]] void fail(const std::string& prefix = "") const { throw ValueError(prefix + error_text()); }

 private:
  std::string error_text() const {
    const char* text = la_.error_string(a_);
    return text ? text : "无法读取压缩包";
  }
  const LibArchive& la_;
  archive* a_;
};

uint64_t le(const char* p, int n) {
  uint64_t v = 0;
  // Goes from the last byte to the first, as zip numbers are little-endian: the bytes 34 12 give
  // 0x1234. Without the unsigned cast a byte from 0x80 up would be sign-extended and spoil the
  // higher bits.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// n bytes at offset, fewer at the end of the file.
std::string read_at(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does, so callers must check the
    // length of what they get.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// The name bytes and UTF-8 flag of a zip's entries as their local headers hold them, in the
// order the reader gives the entries (by header offset). Read from the central directory once
// a name could not be converted.
class ZipRawNames {
 public:
  explicit ZipRawNames(sfs::path archive) : path_(std::move(archive)) {}
  ~ZipRawNames() {
    if (fd_ >= 0) ::close(fd_);
  }
  ZipRawNames(const ZipRawNames&) = delete;
  ZipRawNames& operator=(const ZipRawNames&) = delete;

  std::optional<std::pair<std::string, bool>> get(uint64_t index) {
    // The file is not opened until a name is first asked for. One object serves both passes of
    // unpack_archive, so the directory is read at most once.
    if (!loaded_) load();
    if (index >= offsets_.size()) return std::nullopt;
    const uint64_t at = offsets_[index];
    const std::string head = read_at(fd_, at, 30);
    // The signature shows that the offset really leads to a local header; otherwise the name is
    // given up rather than made of unrelated bytes.
    if (head.size() < 30 || head.compare(0, 4, "PK\x03\x04") != 0) return std::nullopt;
    // The fixed part of a local header is 30 bytes: flags at 6, name length at 26, and the name
    // right behind. Bit 11 of the flags says that the name is UTF-8.
    const size_t n = static_cast<size_t>(le(head.data() + 26, 2));
    std::string name = read_at(fd_, at + 30, n);
    if (name.size() != n || name.empty()) return std::nullopt;
    return std::make_pair(std::move(name), (le(head.data() + 6, 2) & (1u << 11)) != 0);
  }

 private:
  void load() {
    // Set before anything can fail, so a file that cannot be read is not tried again. The offsets
    // then stay empty and get returns nothing for each index.
    loaded_ = true;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 22) return;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The end record is 22 bytes plus a comment of at most 65535, so it must begin within the last
    // 65557 bytes of the file.
    const uint64_t tail_at = size > 22 + 65535 ? size - 22 - 65535 : 0;
    const std::string tail = read_at(fd_, tail_at, static_cast<size_t>(size - tail_at));
    // Searched from the back, as the record is the last thing in the archive. A match with fewer
    // than 22 bytes behind it cannot be a whole record, and the loop moves to the one before.
    size_t e = tail.rfind("PK\x05\x06");
    while (e != std::string::npos && e + 22 > tail.size()) e = e ? tail.rfind("PK\x05\x06", e - 1) : std::string::npos;
    if (e == std::string::npos) return;
    const uint64_t eocd = tail_at + e;
    uint64_t cd_size = le(tail.data() + e + 12, 4), cd_at = le(tail.data() + e + 16, 4);
    if ((cd_size == 0xFFFFFFFF || cd_at == 0xFFFFFFFF) && e >= 20 && tail.compare(e - 20, 4, "PK\x06\x07") == 0) {
      const std::string rec = read_at(fd_, le(tail.data() + e - 20 + 8, 8), 56);
      if (rec.size() < 56 || rec.compare(0, 4, "PK\x06\x06") != 0) return;
      cd_size = le(rec.data() + 40, 8);
      cd_at = le(rec.data() + 48, 8);
    }
    // The order of the tests matters: once cd_at is known not to exceed eocd, the subtraction
    // cannot wrap. The 512 MiB cap bounds the memory taken by reading the directory in one piece.
    if (cd_size > (512ull << 20) || cd_at > eocd || cd_size > eocd - cd_at) return;
    // bytes before the archive (a self-extractor) shift every offset
    const uint64_t shift = eocd - cd_at - cd_size;
    // For example, a directory of 100 bytes stated at 1000 with its end record found at 1150 gives
    // a shift of 50, so it is read at 1050. The same shift is added to the header offsets below.
    const std::string cd = read_at(fd_, cd_at + shift, static_cast<size_t>(cd_size));
    size_t p = 0;
    // A record has 46 fixed bytes, then name, extra field and comment. The walk stops at the first
    // record that is cut off or has another signature and keeps the offsets found so far.
    while (p + 46 <= cd.size() && cd.compare(p, 4, "PK\x01\x02") == 0) {
      const char* r = cd.data() + p;
      const uint64_t csize = le(r + 20, 4), usize = le(r + 24, 4);
      const size_t nlen = le(r + 28, 2), xlen = le(r + 30, 2), clen = le(r + 32, 2);
      uint64_t offset = le(r + 42, 4);
      if (p + 46 + nlen + xlen > cd.size()) break;
      if (offset == 0xFFFFFFFF) {
        for (size_t x = p + 46 + nlen, xend = x + xlen; x + 4 <= xend;) {
          const size_t id = le(cd.data() + x, 2), sz = le(cd.data() + x + 2, 2);
          if (id == 1) {
            // The Zip64 field holds just the values whose 32-bit form is full, in the order
            // unpacked size, packed size, offset. With both sizes full the offset lies 16 bytes
            // into the field's data, with neither at its start.
            size_t q = x + 4 + (usize == 0xFFFFFFFF ? 8 : 0) + (csize == 0xFFFFFFFF ? 8 : 0);
            if (q + 8 <= x + 4 + sz && q + 8 <= xend) offset = le(cd.data() + q, 8);
            break;
          }
          x += 4 + sz;
        }
      }
      offsets_.push_back(offset + shift);
      p += 46 + nlen + xlen + clen;
    }
    // The position in this sorted list is the index that get takes. Two records that name the same
    // header count once, so that they do not push later entries out of step.
    std::sort(offsets_.begin(), offsets_.end());
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
  }

  sfs::path path_;
  bool loaded_ = false;
  int fd_ = -1;
  std::vector<uint64_t> offsets_;
};

// The entry's name as UTF-8: names libarchive could not convert (zip names from Chinese
// Windows without the UTF-8 flag) arrive as their raw bytes and are read as GBK; a name it
// dropped (flagged UTF-8 with bad bytes) is read from the zip's own header, its bad bytes as
// U+FFFD. None when neither gives a name.
std::optional<std::string> entry_name(const LibArchive& la, archive_entry* e, ZipRawNames* raw_names,
                                      uint64_t index) {
  const char* raw = la.entry_pathname(e);
  // The plain form can be null while the UTF-8 form exists, so both are asked before the name
  // counts as dropped.
  if (!raw) raw = la.entry_pathname_utf8(e);
  // Valid UTF-8 is kept first, because many such byte strings would also pass as GBK and come out
  // as other characters.
  if (raw) return utf8::valid(raw) ? std::string(raw) : decode_zip_name(raw, false);
  // There are raw names for zip alone; in the other formats a dropped name ends in no name, and
  // unpack_archive skips the entry.
  if (raw_names) {
    if (auto got = raw_names->get(index)) return decode_zip_name(got->first, got->second);
  }
  return std::nullopt;
}

// Stated sizes come from the archive, so their sum could wrap round to a small number and slip
// under the limit. Stopping at the maximum keeps it above: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

bool is_unpack_temp_name(std::string_view name) { return name.substr(0, UNPACK_TEMP_PREFIX.size()) == UNPACK_TEMP_PREFIX; }

// ".." is dropped, not resolved: "C:\games\..\a.txt" gives "games" and "a.txt". Entries with
// different names can therefore end at the same path, where the later file replaces the earlier.
std::vector<std::string> confined_entry_parts(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts;
  size_t start = 0;
  bool first = true;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    // A drive is looked for in the first part alone, so "a/C:" keeps its second name. "C:x"
    // becomes "x".
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      part.erase(0, 2);
    }
    first = false;
    // Tested after the drive is cut off, so that "C:.." is dropped as well. Empty parts come from
    // leading, doubled or trailing separators.
    if (!part.empty() && part != "." && part != "..") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool link_stays_inside(const std::vector<std::string>& dir_parts, std::string_view link_target) {
  if (link_target.empty() || link_target.front() == '/') return false;
  if (link_target.find('\\') != std::string_view::npos || link_target.find('\0') != std::string_view::npos)
    return false;
  size_t ups = 0;
  bool descended = false;
  size_t start = 0;
  while (start <= link_target.size()) {
    size_t end = link_target.find('/', start);
    if (end == std::string_view::npos) end = link_target.size();
    std::string_view part = link_target.substr(start, end - start);
    if (part == "..") {
      // A name before ".." may itself be a link, and then the text no longer tells which folder
      // ".." leads to. So "a/../b" is refused even where it would stay inside.
      if (descended) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    start = end + 1;
  }
  // From the folder a/b, "../../x" climbs twice and ends at the target, while "../../../x" would
  // leave it. The count holds because TreeWriter::folder lets no link stand among the folders
  // above.
  return ups <= dir_parts.size();
}

std::string decode_zip_name(std::string_view raw, bool utf8_flag) {
  // ASCII bytes read the same in both encodings, so they need no converter.
  if (utf8_flag || ascii_only(raw)) return utf8::valid(raw) ? std::string(raw) : utf8::sanitize(raw);
  if (auto gbk = from_gbk(raw)) return *gbk;
  return utf8::valid(raw) ? std::string(raw) : utf8::sanitize(raw);
}

namespace detail {

std::string size_text(uint64_t bytes) {
  char buf[64];
  if (bytes >= (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  } else if (bytes >= (1ull << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%llu 字节", static_cast<unsigned long long>(bytes));
  }
  return buf;
}

uint64_t free_space(const sfs::path& path) {
  sfs::path p = path;
  std::error_code ec;
  // The target usually does not exist yet, and statvfs needs a path that does, so the search
  // climbs to the nearest existing parent. The root is its own parent, which ends the climb.
  while (!p.empty() && !sfs::exists(p, ec)) {
    sfs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  struct statvfs st {};
  // A relative path may have been climbed down to nothing; the current folder then stands for it.
  if (::statvfs(p.empty() ? "." : p.c_str(), &st) != 0) {
    throw OSError("无法读取磁盘空间 " + path_str(p) + ": " + errno_text(errno));
  }
  // f_bavail is counted in units of f_frsize, not in bytes.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::string joined(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The random part keeps names apart; should one exist already, the exclusive open or symlinkat
// that uses it fails instead of overwriting.
std::string temp_name() { return std::string(UNPACK_TEMP_PREFIX) + random_hex(8) + ".tmp"; }

Utf8Locale::Utf8Locale() : loc_(::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
  // uselocale changes the calling thread alone, so the object must be destroyed on the thread that
  // made it. When the locale is not available, the current one stays in force.
  if (loc_) old_ = ::uselocale(loc_);
}

Utf8Locale::~Utf8Locale() {
  // Without a locale of its own there is nothing to undo. Otherwise the old one is put back first,
  // as a locale still in use must not be freed.
  if (!loc_) return;
  ::uselocale(old_);
  ::freelocale(loc_);
}

Budget::Budget(const UnpackLimits& limits, const sfs::path& target)
    : limits_(limits), available_(free_space(target)) {
  // Guarded because an unsigned difference would wrap to a huge budget on a nearly full disk. With
  // 100 GiB free, 1 GiB reserved and a limit of 256 GiB, the budget is 99 GiB.
  const uint64_t room = available_ > limits.free_space_reserve ? available_ - limits.free_space_reserve : 0;
  budget_ = std::min(limits.max_bytes, room);
}

void Budget::check_directory(uint64_t entries, uint64_t total_bytes) const {
  if (entries > limits_.max_entries) {
    throw ValueError("压缩包条目过多（" + std::to_string(entries) + " 个，上限 " +
                     std::to_string(limits_.max_entries) + " 个）");
  }
  if (total_bytes > limits_.max_bytes) {
    throw ValueError("解压后总大小 " + size_text(total_bytes) + " 超过上限 " + size_text(limits_.max_bytes));
  }
  // The configured limit has been passed already, so what remains is a lack of space. It is thrown
  // as an OSError to tell the state of the disk from a fault of the archive.
  if (total_bytes > budget_) {
    throw OSError("磁盘空间不足：解压需要 " + size_text(total_bytes) + "，可用 " + size_text(available_) +
                  "（需保留 " + size_text(limits_.free_space_reserve) + "）");
  }
}

void Budget::check_depth(size_t depth, const std::string& shown) const {
  if (depth <= limits_.max_depth) return;
  // The name comes from the archive and may be very long, so the message shows at most 120
  // characters of it.
  const std::string name = utf8::length(shown) > 120 ? utf8::head(shown, 120) + "…" : shown;
  throw ValueError("压缩包条目层级过深（" + std::to_string(depth) + " 层，上限 " + std::to_string(limits_.max_depth) +
                   " 层）: " + name);
}

void Budget::add_entry() {
  // Files, links and folders share this counter. Folders implied by a file's path count too, so
  // the total can exceed the number of entries that check_directory saw.
  if (++made_ > limits_.max_entries) {
    throw ValueError("压缩包条目过多（解压时建立的文件和目录超过上限 " + std::to_string(limits_.max_entries) + " 个）");
  }
}

void Budget::add_folder() {
  add_entry();
  // A folder has no data of its own but takes room on disk; without this charge, an archive of
  // empty folders would use none of the byte budget.
  written_ += kFolderBytes;
  if (written_ > budget_) {
    if (budget_ == limits_.max_bytes)
      throw ValueError("解压写入的数据（含建立的目录）超过上限 " + size_text(limits_.max_bytes));
    throw OSError("磁盘空间不足：解压写入的数据（含建立的目录）超过可用空间");
  }
}

void Budget::add_written(uint64_t bytes) {
  written_ += bytes;
  if (written_ > budget_) {
    // The budget is the smaller of limit and free room, so when it equals the limit, the limit is
    // what stopped the unpack; otherwise it was the disk.
    if (budget_ == limits_.max_bytes) {
      throw ValueError("解压写入的数据超过上限 " + size_text(limits_.max_bytes) + "（压缩包所记大小不实）");
    }
    throw OSError("磁盘空间不足：解压写入的数据超过可用空间（压缩包所记大小不实）");
  }
}

TreeWriter::TreeWriter(const sfs::path& target, Budget* budget) : target_(target), budget_(budget) {
  std::error_code ec;
  // symlink_status does not follow the last name, so a dangling link counts as present and goes on
  // to the open below, which refuses it, instead of to create_directories.
  if (!sfs::exists(sfs::symlink_status(target, ec))) {
    sfs::create_directories(target, ec);
    if (ec) throw OSError("无法创建解压目录 " + path_str(target) + ": " + ec.message());
  }
  // Later opens start from this descriptor, not from the path, so the unpack stays in the folder
  // opened here even if the path is renamed meanwhile.
  root_fd_ = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd_ < 0) {
    const int err = errno;
    if (err == ELOOP) throw OSError("解压目录是链接，已拒绝: " + path_str(target));
    throw OSError("无法打开解压目录 " + path_str(target) + ": " + errno_text(err));
  }
}

TreeWriter::~TreeWriter() {
  close_from(0);
  if (root_fd_ >= 0) ::close(root_fd_);
}

void TreeWriter::close_from(size_t k) {
  while (chain_.size() > k) {
    ::close(chain_.back().fd);
    chain_.pop_back();
  }
}

int TreeWriter::folder(const std::vector<std::string>& parts, size_t n) {
  size_t k = 0;
  while (k < chain_.size() && k < n && chain_[k].name == parts[k]) ++k;
  // Folders shared with the last path stay open: after a/b/c, a request for a/b/d closes c and
  // opens only d. A descriptor returned earlier may thus be closed by the following call.
  close_from(k);
  int cur = chain_.empty() ? root_fd_ : chain_.back().fd;
  for (size_t i = k; i < n; ++i) {
    const std::string& name = parts[i];
    // Opened one name at a time because O_NOFOLLOW looks at the last name of a path only; "a/b/c"
    // in a single call would follow links at a and b.
    int fd = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // Charged before the folder is made, so one that breaks the limit is not created. EEXIST is
      // accepted below since another process may have made it meanwhile, and the second open still
      // checks what it is.
      if (budget_) budget_->add_folder();
      if (::mkdirat(cur, name.c_str(), 0755) != 0 && errno != EEXIST) {
        throw OSError("无法创建目录 " + joined(parts, i + 1) + ": " + errno_text(errno));
      }
      fd = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      // Tells a link in the way, which costs only this entry, from other causes such as a file of
      // that name, which end the unpack. The errno was saved because this call may change it.
      if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        log_line("[setup_wizard] ⚠️ 跳过经过链接的条目: " + joined(parts, parts.size()) + "（" +
                 joined(parts, i + 1) + " 是链接）");
        return -1;
      }
      throw OSError("无法创建目录 " + joined(parts, i + 1) + ": " + errno_text(err));
    }
    chain_.push_back({name, fd});
    cur = fd;
  }
  return cur;
}

void TreeWriter::link(const std::vector<std::string>& parts, const std::string& link_target) {
  const std::string shown = joined(parts, parts.size());
  // Needs at least one part; unpack_archive has skipped entries without any before it calls this.
  const std::vector<std::string> dir(parts.begin(), parts.end() - 1);
  if (!link_stays_inside(dir, link_target)) {
    log_line("[setup_wizard] ⚠️ 跳过指向解压目录之外的链接: " + shown + " -> " + link_target);
    return;
  }
  const int dir_fd = folder(parts, parts.size() - 1);
  if (dir_fd < 0) return;
  const std::string tmp = temp_name();
  // symlinkat cannot replace an existing name, so the link is made under a temporary one and place
  // renames it over whatever file or link is there.
  if (::symlinkat(link_target.c_str(), dir_fd, tmp.c_str()) != 0) {
    throw OSError("无法创建链接 " + shown + ": " + errno_text(errno));
  }
  place(dir_fd, tmp, parts.back(), shown);
}

void place(int dir_fd, const std::string& tmp, const std::string& name, const std::string& shown) {
  // A rename within one folder swaps the name in one step, so no reader sees a half-written file.
  // An old link of that name is itself replaced, not the file it points to; an existing folder
  // makes the rename fail.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    throw OSError("无法写入 " + shown + ": " + errno_text(err));
  }
}

}  // namespace detail

std::optional<ArchiveKind> archive_kind(std::string_view ext) {
  std::string e(ext);
  for (char& c : e) {
    // Only ASCII letters are folded, so ".ZIP" matches whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (e == ".zip") return ArchiveKind::zip;
  if (e == ".7z") return ArchiveKind::sevenzip;
  if (e == ".rar") return ArchiveKind::rar;
  return std::nullopt;
}

void unpack_archive(const sfs::path& archive, const sfs::path& target, ArchiveKind kind, const UnpackLimits& limits) {
  // Declared first so that it is destroyed last: both readers convert names under this locale.
  detail::Utf8Locale utf8_names;
  const LibArchive la;

  std::optional<ZipRawNames> raw_names;
  if (kind == ArchiveKind::zip) raw_names.emplace(archive);
  detail::Budget budget(limits, target);

  // The directory first: count, depths and stated sizes, before anything is written.
  uint64_t count = 0, stated = 0;
  {
    // A reader goes through the archive once, forwards, so listing and unpacking each need their
    // own. This one is closed at the end of the block.
    Reader listing(la, archive, kind);
    while (archive_entry* e = listing.next()) {
      if (auto name = entry_name(la, e, raw_names ? &*raw_names : nullptr, count)) {
        const std::vector<std::string> parts = confined_entry_parts(*name);
        budget.check_depth(parts.size(), detail::joined(parts, parts.size()));
      }
      // Entries without a readable name are counted too; otherwise the index given to ZipRawNames
      // would fall behind for those that follow.
      ++count;
      // An entry that states no size adds nothing here; its bytes are first counted by add_written
      // in the second pass.
      if (la.entry_size_is_set(e) && la.entry_size(e) > 0)
        stated = saturating_add(stated, static_cast<uint64_t>(la.entry_size(e)));
    }
  }
  budget.check_directory(count, stated);

  Reader reader(la, archive, kind);
  // Made after the checks, because its constructor creates the target: an archive refused by its
  // directory leaves no folder behind.
  detail::TreeWriter writer(target, &budget);
  for (uint64_t index = 0;; ++index) {
    archive_entry* e = reader.next();
    if (!e) break;
    const std::optional<std::string> name = entry_name(la, e, raw_names ? &*raw_names : nullptr, index);
    if (!name) {
      log_line("[setup_wizard] ⚠️ 跳过名称无法读取的条目（第 " + std::to_string(index + 1) + " 个）");
      continue;
    }
    const std::vector<std::string> parts = confined_entry_parts(*name);
    // Names such as "/" or ".." leave nothing to create. The code below relies on at least one
    // part for parts.back() and for the folder count.
    if (parts.empty()) continue;
    const std::string shown = detail::joined(parts, parts.size());
    budget.check_depth(parts.size(), shown);
    const mode_t type = la.entry_filetype(e);
    const char last = name->back();

    // Some archives mark a folder by the trailing separator alone. The original name is looked at
    // because confined_entry_parts has dropped that separator. The folder charges itself to the
    // budget when it is made.
    if (type == AE_IFDIR || last == '/' || last == '\\') {
      writer.folder(parts, parts.size());
      continue;
    }
    if (type == AE_IFLNK) {
      const char* link_target = la.entry_symlink(e);
      budget.add_entry();
      writer.link(parts, link_target ? link_target : "");
      continue;
    }
    // Asked before the type, since a hard link may be listed as a regular file without data and
    // would otherwise be written as an empty one.
    if (const char* other = la.entry_hardlink(e)) {
      log_line("[setup_wizard] ⚠️ 跳过硬链接条目: " + shown + " -> " + other);
      continue;
    }
    if (type != AE_IFREG) {
      log_line("[setup_wizard] ⚠️ 跳过特殊文件条目: " + shown);
      continue;
    }

    const int dir_fd = writer.folder(parts, parts.size() - 1);
    if (dir_fd < 0) continue;
    budget.add_entry();
    const bool sized = la.entry_size_is_set(e);
    // A size that is not stated leaves the entry bounded by the budget alone, while a stated zero
    // lets no data through.
    const uint64_t size = sized && la.entry_size(e) > 0 ? static_cast<uint64_t>(la.entry_size(e)) : 0;
    const std::string tmp = detail::temp_name();
    // Only whether the file is executable is taken over: 0750 becomes 0755 and 0600 becomes 0644,
    // before the umask. Set-user-ID and similar bits are left behind.
    const mode_t file_mode = (la.entry_perm(e) & 0111) ? 0755 : 0644;
    const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0) throw OSError("无法写入 " + shown + ": " + errno_text(errno));
    bool open = true;
    try {
      uint64_t end = 0;
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      while (reader.block(&buf, &len, &offset, shown)) {
        // Blocks may leave gaps but must not go back; the budget below counts forward from the
        // last end and would wrap on an earlier offset.
        if (offset < 0 || static_cast<uint64_t>(offset) < end) throw ValueError(shown + ": 数据块次序错误");
        const uint64_t block_end = static_cast<uint64_t>(offset) + len;
        if (sized && block_end > size)
          throw ValueError(shown + ": 实际内容超过压缩包所记大小 " + detail::size_text(size));
        // Charged before writing, gaps included: with an end of 100, a block of 50 bytes at 4196
        // costs 4146. A sparse file thus cannot claim more length than the budget allows.
        budget.add_written(block_end - end);
        write_at(fd, static_cast<const char*>(buf), len, static_cast<off_t>(offset), shown);
        end = block_end;
      }
      // A last block without data can lie beyond the bytes written, as when a file ends in a hole;
      // this brings the file to its full length.
      if (::ftruncate(fd, static_cast<off_t>(end)) != 0)
        throw OSError("写入文件失败 " + shown + ": " + errno_text(errno));
      // Set after the last write, which would otherwise put the current time back. The access time
      // is left alone, and a failure here does not fail the entry.
      if (la.entry_mtime_is_set(e)) {
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = la.entry_mtime(e);
        times[1].tv_nsec = 0;
        ::futimens(fd, times);
      }
      // Cleared before the close, since Linux releases the descriptor even when close reports an
      // error. A second close in the handler could hit a descriptor another thread has just been
      // given.
      open = false;
      // Some file systems report a failed write only here, so the result is checked before the
      // file gets its real name.
      if (::close(fd) != 0) throw OSError("写入文件失败 " + shown + ": " + errno_text(errno));
    } catch (...) {
      if (open) ::close(fd);
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      throw;
    }
    // Outside the try because place removes the temporary itself when the rename fails. Files
    // placed by earlier entries stay if a later one throws.
    detail::place(dir_fd, tmp, parts.back(), shown);
  }
}

}  // namespace orvane::setup
