#include "production/exports/deflate_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"

namespace orvane::production {

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr uint32_t k32 = 0xFFFFFFFFu;
constexpr uint16_t kMadeBy = (3 << 8) | 63;  // Unix, 6.3
constexpr uint16_t kFlagUtf8 = 0x0800;

std::string errno_text(const std::string& what) { return "ZIP 写入失败: " + what + ": " + std::strerror(errno); }

void le16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& b, uint32_t v) {
  le16(b, static_cast<uint16_t>(v & 0xFFFF));
  le16(b, static_cast<uint16_t>(v >> 16));
}
void le64(std::string& b, uint64_t v) {
  le32(b, static_cast<uint32_t>(v & k32));
  le32(b, static_cast<uint32_t>(v >> 32));
}
uint32_t clip32(uint64_t v) { return v >= k32 ? k32 : static_cast<uint32_t>(v); }

bool ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Local time in the two DOS words (2 s steps, 1980 to 2107).
std::pair<uint16_t, uint16_t> dos_time(time_t t) {
  struct tm tm {};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};
  if (tm.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  const auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1));
  const auto date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

struct DeflateZip::Entry {
  std::filesystem::path file;
  std::string name;
  // Set by the worker.
  bool done = false;
  std::string error;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t packed = 0;
  time_t mtime = 0;
  uint32_t mode = 0100644;
  std::string data;  // the deflate output, or its start when it spilled
  Fd spill;          // the rest of the output
  // Set by the writer.
  uint64_t offset = 0;
};

namespace {

// Deflates the entry's file; throws OSError with the reason.
void compress(DeflateZip::Entry& e, const DeflateZipOptions& o, const std::atomic<bool>& stop) {
  Fd in(::open(e.file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw OSError(errno_text("无法读取 " + path_str(e.file)));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw OSError(errno_text("无法读取 " + path_str(e.file)));
  e.mtime = st.st_mtime;
  e.mode = static_cast<uint32_t>(st.st_mode);
  e.data.reserve(std::min(static_cast<size_t>(st.st_size) + 1024, o.memory_per_entry));
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw OSError("ZIP 写入失败: 压缩器无法启动");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::string in_buf(kChunk, '\0');
  std::string out_buf(kChunk, '\0');
  uLong crc = crc32(0L, Z_NULL, 0);
  auto emit = [&](size_t n) {
    e.packed += n;
    if (e.spill.get() < 0) {
      if (e.data.size() + n <= o.memory_per_entry) {
        e.data.append(out_buf.data(), n);
        return;
      }
      std::string tmpl = path_str(o.spill_dir / ".zip_entry_XXXXXX");
      const int fd = ::mkstemp(tmpl.data());
      if (fd < 0) throw OSError(errno_text("无法创建临时文件"));
      ::unlink(tmpl.c_str());
      e.spill.reset(fd);
    }
    if (!write_all(e.spill.get(), std::string_view(out_buf.data(), n))) throw OSError(errno_text("无法写入临时文件"));
  };
  for (bool eof = false; !eof;) {
    if (stop.load()) throw OSError("ZIP 写入已停止");
    ssize_t n;
    do {
      n = ::read(in.get(), in_buf.data(), in_buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw OSError(errno_text("无法读取 " + path_str(e.file)));
    eof = n == 0;
    e.size += static_cast<uint64_t>(n);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in_buf.data()), static_cast<uInt>(n));
    z.next_in = reinterpret_cast<Bytef*>(in_buf.data());
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out_buf.data());
      z.avail_out = static_cast<uInt>(out_buf.size());
      rc = deflate(&z, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) throw OSError("ZIP 写入失败: 压缩出错");
      emit(out_buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (eof && rc != Z_STREAM_END));
  }
  e.crc = static_cast<uint32_t>(crc);
}

}  // namespace

DeflateZip::DeflateZip(const std::filesystem::path& out, DeflateZipOptions options)
    : options_(std::move(options)), out_path_(out) {
  if (options_.threads == 0) options_.threads = std::max(1u, std::thread::hardware_concurrency());
  if (options_.window == 0) options_.window = 2 * options_.threads;
  if (options_.spill_dir.empty()) options_.spill_dir = out.has_parent_path() ? out.parent_path() : ".";
  fd_ = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw OSError("ZIP 创建失败: " + path_str(out) + ": " + std::strerror(errno));
  buffer_.reserve(kChunk * 4);
}

DeflateZip::~DeflateZip() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  if (fd_ >= 0) ::close(fd_);
}

size_t DeflateZip::added() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void DeflateZip::add(const std::filesystem::path& file, const std::string& name) {
  auto e = std::make_unique<Entry>();
  e->file = file;
  e->name = name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw OSError("ZIP 写入失败: 归档已关闭");
    entries_.push_back(std::move(e));
  }
  if (workers_.size() < options_.threads) start_worker();
  cv_.notify_one();
}

void DeflateZip::start_worker() { workers_.emplace_back([this] { worker(); }); }

void DeflateZip::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] {
      return stopping_ || (closed_ && next_job_ >= entries_.size()) ||
             (next_job_ < entries_.size() && next_job_ < written_ + options_.window);
    });
    if (stopping_ || next_job_ >= entries_.size()) return;
    Entry& e = *entries_[next_job_++];
    lock.unlock();
    std::string error;
    try {
      compress(e, options_, stopping_);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
    lock.lock();
    e.error = std::move(error);
    e.done = true;
    cv_.notify_all();
  }
}

void DeflateZip::put(const void* data, size_t n) {
  buffer_.append(static_cast<const char*>(data), n);
  offset_ += n;
  if (buffer_.size() >= kChunk * 4) flush();
}

void DeflateZip::flush() {
  if (!write_all(fd_, buffer_)) throw OSError(errno_text(path_str(out_path_)));
  buffer_.clear();
}

void DeflateZip::write_next() {
  Entry* e = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (written_ >= entries_.size()) return;
    e = entries_[written_].get();
    cv_.wait(lock, [&] { return e->done; });
  }
  if (!e->error.empty()) throw OSError(e->error);
  write_entry(*e);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++written_;
  }
  cv_.notify_all();
}

void DeflateZip::write_entry(Entry& e) {
  e.offset = offset_;
  const bool big = e.size >= k32 || e.packed >= k32;
  const auto [dtime, ddate] = dos_time(e.mtime);
  std::string h;
  le32(h, 0x04034b50);
  le16(h, big ? 45 : 20);
  le16(h, ascii(e.name) ? 0 : kFlagUtf8);
  le16(h, Z_DEFLATED);
  le16(h, dtime);
  le16(h, ddate);
  le32(h, e.crc);
  le32(h, big ? k32 : static_cast<uint32_t>(e.packed));
  le32(h, big ? k32 : static_cast<uint32_t>(e.size));
  le16(h, static_cast<uint16_t>(e.name.size()));
  le16(h, big ? 20 : 0);
  h += e.name;
  if (big) {
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, e.size);
    le64(h, e.packed);
  }
  put(h.data(), h.size());
  put(e.data.data(), e.data.size());
  std::string().swap(e.data);
  if (e.spill.get() >= 0) {
    flush();
    if (::lseek(e.spill.get(), 0, SEEK_SET) != 0) throw OSError(errno_text("无法读取临时文件"));
    std::string piece(kChunk * 4, '\0');
    while (true) {
      ssize_t n = ::read(e.spill.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw OSError(errno_text("无法读取临时文件"));
      if (n == 0) break;
      if (!write_all(fd_, std::string_view(piece.data(), static_cast<size_t>(n)))) throw OSError(errno_text(path_str(out_path_)));
      offset_ += static_cast<uint64_t>(n);
    }
    e.spill.reset();
  }
}

void DeflateZip::write_directory() {
  const uint64_t start = offset_;
  for (const auto& p : entries_) {
    const Entry& e = *p;
    std::string x;  // the ZIP64 fields this entry needs, in their fixed order
    if (e.size >= k32) le64(x, e.size);
    if (e.packed >= k32) le64(x, e.packed);
    if (e.offset >= k32) le64(x, e.offset);
    const bool big = e.size >= k32 || e.packed >= k32;
    const auto [dtime, ddate] = dos_time(e.mtime);
    std::string h;
    le32(h, 0x02014b50);
    le16(h, kMadeBy);
    le16(h, big || e.offset >= k32 ? 45 : 20);
    le16(h, ascii(e.name) ? 0 : kFlagUtf8);
    le16(h, Z_DEFLATED);
    le16(h, dtime);
    le16(h, ddate);
    le32(h, e.crc);
    le32(h, clip32(e.packed));
    le32(h, clip32(e.size));
    le16(h, static_cast<uint16_t>(e.name.size()));
    le16(h, static_cast<uint16_t>(x.empty() ? 0 : x.size() + 4));
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    le32(h, e.mode << 16);
    le32(h, clip32(e.offset));
    h += e.name;
    if (!x.empty()) {
      le16(h, 0x0001);
      le16(h, static_cast<uint16_t>(x.size()));
      h += x;
    }
    put(h.data(), h.size());
  }
  const uint64_t count = entries_.size();
  const uint64_t dir_size = offset_ - start;
  std::string t;
  if (count >= 0xFFFF || dir_size >= k32 || start >= k32) {
    const uint64_t at = offset_;
    le32(t, 0x06064b50);
    le64(t, 44);
    le16(t, kMadeBy);
    le16(t, 45);
    le32(t, 0);
    le32(t, 0);
    le64(t, count);
    le64(t, count);
    le64(t, dir_size);
    le64(t, start);
    le32(t, 0x07064b50);
    le32(t, 0);
    le64(t, at);
    le32(t, 1);
  }
  le32(t, 0x06054b50);
  le16(t, 0);
  le16(t, 0);
  le16(t, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  le16(t, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  le32(t, clip32(dir_size));
  le32(t, clip32(start));
  le16(t, 0);
  put(t.data(), t.size());
}

void DeflateZip::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  while (written() < added()) write_next();
  write_directory();
  flush();
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw OSError(errno_text(path_str(out_path_)));
  }
  fd_ = -1;
}

}  // namespace orvane::production
