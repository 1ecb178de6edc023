/*
 * Gives the program its file, path, time and random primitives over POSIX calls. Failures surface
 * as exceptions chosen by errno: reads carry a Python-like text, writes a Chinese sentence for the
 * user. atomic_write fills a randomly named file beside the target and renames it over the target,
 * and remove_write_temporaries finds leftovers by the same name pattern. confine and safe_join
 * judge a path after following its links. The text forms of time are built from local calendar
 * parts plus microseconds.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/errors.h"

namespace orvane {

namespace {

// Python's form: "[Errno 2] No such file or directory: 'path'".
[[noreturn]] void throw_os(int err, const fs::path& p) {
  std::string msg =
      "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + p.string() + "'";
  // The type lets callers catch a missing file or a refused access on its own; other codes become
  // a plain OSError.
  switch (err) {
    case ENOENT: throw FileNotFoundError(msg);
    case EACCES:
    case EPERM: throw PermissionError(msg);
    case EISDIR: throw IsADirectoryError(msg);
    case EEXIST: throw FileExistsError(msg);
    default: throw OSError(msg);
  }
}

// Fills the whole buffer or throws, so callers never work with partly random bytes. getrandom may
// deliver less than asked, hence the loop; if it fails for a reason other than a signal,
// /dev/urandom supplies the remaining bytes.
void fill_random(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == n) return;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError("no random source");
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      throw OSError("no random source");
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
}

// realpath without requiring existence: links are followed wherever they exist (dangling
// ones too), ".." applies to the resolved parent.
fs::path resolve(const fs::path& p, int& hops) {
  fs::path abs = p.is_absolute() ? p : fs::absolute(p);
  fs::path cur = abs.root_path();
  for (const auto& comp : abs.relative_path()) {
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // cur has its links resolved already, so this is the real parent. The parent of the root is
      // the root itself, so ".." cannot climb above it.
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / comp;
    std::error_code ec;
    // Looks at the entry itself without following it. A missing component is no link and is simply
    // appended, which is how paths that do not exist yet get through.
    auto st = fs::symlink_status(next, ec);
    if (!ec && fs::is_symlink(st)) {
      // The counter is shared with the recursive calls, so two links pointing at each other end
      // here after 40 hops instead of recursing forever.
      if (++hops > 40) throw OSError("too many levels of symbolic links: '" + p.string() + "'");
      fs::path target = fs::read_symlink(next, ec);
      if (ec) throw OSError("cannot read link: '" + next.string() + "'");
      // A relative target counts from the folder that holds the link, which is cur, since the
      // link's own name has not been added to it.
      cur = resolve(target.is_absolute() ? target : cur / target, hops);
    } else {
      cur = std::move(next);
    }
  }
  return cur;
}

// A trailing slash yields an empty last component; dropping it makes "/a/b/" and "/a/b" compare
// equal.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

struct LocalParts {
  std::tm tm{};
  long micros = 0;
};

LocalParts local_parts(double ts) {
  // floor keeps the fraction positive before the epoch too: -0.25 becomes second -1 and 750000
  // microseconds. Rounding can reach a full second, as 1.9999997 gives 1000000, which is carried
  // over to second 2.
  double secs = std::floor(ts);
  long us = std::lround((ts - secs) * 1e6);
  if (us >= 1000000) {
    secs += 1;
    us -= 1000000;
  }
  time_t t = static_cast<time_t>(secs);
  LocalParts out;
  localtime_r(&t, &out.tm);
  out.micros = us;
  return out;
}

std::string format_tm(std::string_view format, const std::tm& tm) {
  if (format.empty()) return "";
  const std::string fmt(format);
  // Most texts fit the first room, on the stack; a longer one gets four times the room, up to
  // eight tries.
  char first[256];
  // strftime returns 0 both when the room is too small and when the result is empty, so the two
  // cannot be told apart. The tries are therefore bounded, ending at 4 MiB, and then an empty text
  // is returned.
  if (size_t n = std::strftime(first, sizeof first, fmt.c_str(), &tm); n > 0) return std::string(first, n);
  std::vector<char> buf(sizeof first * 4);
  for (int attempt = 1; attempt < 8; ++attempt) {
    size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
    if (n > 0) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return "";
}

std::string iso_from(const LocalParts& lp) {
  std::string out = format_tm("%Y-%m-%dT%H:%M:%S", lp.tm);
  // The fraction is left out when it is zero, so the text has two lengths: "…:05" or
  // "…:05.000120".
  if (lp.micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", lp.micros);
    out += frac;
  }
  return out;
}

}  // namespace

std::string os_reason(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "没有权限";
    case EROFS: return "磁盘是只读的";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case ENOENT: return "所在文件夹不存在";
    case ENOTDIR: return "路径中有一段不是文件夹";
    case EISDIR: return "目标是一个文件夹";
    case EEXIST: return "文件已存在";
    case EMFILE:
    case ENFILE: return "打开的文件过多";
    case EIO: return "磁盘读写出错";
    case ENAMETOOLONG: return "文件名过长";
    case EBUSY: return "文件正被占用";
    case EXDEV: return "不能跨磁盘移动";
    case ELOOP: return "链接层数过多";
    default: return "系统错误（错误码 " + std::to_string(err) + "）";
  }
}

std::string write_failure_text(const fs::path& target, int err) {
  // The user sees the file name without its folder.
  return "无法写入 " + target.filename().string() + "：" + os_reason(err);
}

void throw_write_failure(const fs::path& target, int err) {
  // The thrown type follows errno as in throw_os, but the message is marked as worded, so no kind
  // name is put before it.
  const std::string msg = write_failure_text(target, err);
  switch (err) {
    case ENOENT: throw_worded<FileNotFoundError>(msg);
    case EACCES:
    case EPERM: throw_worded<PermissionError>(msg);
    case EISDIR: throw_worded<IsADirectoryError>(msg);
    case EEXIST: throw_worded<FileExistsError>(msg);
    default: throw_worded<OSError>(msg);
  }
}

// write may take less than offered, so the loop goes on with the rest. On false, errno is still
// that of the failed write, and callers must read it before making another call.
bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

namespace {
// An atomic write's temporary: ".<name>.<hex of these bytes>.tmp" beside the target.
constexpr size_t kTemporaryRandomBytes = 6;
// Shared by the maker and the recogniser of these names; if the two differed, leftovers would no
// longer be found.
constexpr std::string_view kTemporarySuffix = ".tmp";
}  // namespace

bool is_write_temporary(std::string_view name) {
  constexpr std::string_view suffix = kTemporarySuffix;
  constexpr size_t hex = 2 * kTemporaryRandomBytes;
  // "." + at least one character + "." + hex + ".tmp"
  if (name.size() < 1 + 1 + 1 + hex + suffix.size() || name.front() != '.') return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  // Counted from the end, because the target's name may contain dots itself. For
  // ".a.0123456789ab.tmp", 19 characters long, this is 19 - 4 - 12 - 1 = 2, the dot after "a".
  const size_t dot = name.size() - suffix.size() - hex - 1;
  if (name[dot] != '.') return false;
  for (char c : name.substr(dot + 1, hex))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fs::path write_temporary_path(const fs::path& target) {
  // The temporary must lie in the target's own folder, since rename cannot cross file systems.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name(".");
  name.append(target.filename().string()).append(".").append(random_hex(kTemporaryRandomBytes)).append(kTemporarySuffix);
  return dir / name;
}

// Clears what interrupted atomic writes left behind and counts the files really removed; entries
// that cannot be read or removed are passed over. A write still under way has such a file too, and
// its rename would fail without it, so no write may be running in the folder.
size_t remove_write_temporaries(const fs::path& root, bool recursive) {
  size_t removed = 0;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  auto take = [&](const fs::directory_entry& e) {
    std::error_code e2;
    if (!e.is_regular_file(e2) || !is_write_temporary(e.path().filename().string())) return;
    if (fs::remove(e.path(), e2)) ++removed;
  };
  if (recursive) {
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) take(*it);
  } else {
    fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) take(*it);
  }
  return removed;
}

void atomic_write(const fs::path& target, std::string_view data) { atomic_write(target, data, {}); }

void atomic_write(const fs::path& target, std::string_view data,
                  const std::function<void(int fd, const fs::path& tmp)>& before_rename) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int fd = -1;
  // O_EXCL refuses a name already in use, and a fresh random name is tried, up to 16 times.
  // Another error ends the attempt at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = write_temporary_path(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw_write_failure(target, errno);
  }
  if (fd < 0) throw_write_failure(target, EEXIST);
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (!write_all(fd, data) || ::fsync(fd) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_write_failure(target, err);
  }
  // At this point the data is complete under the temporary name and the target is still untouched.
  // A hook that throws cancels the replacement: the temporary goes and the exception passes on.
  if (before_rename) {
    try {
      before_rename(fd, tmp);
    } catch (...) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw;
    }
  }
  // Some file systems report a write error no earlier than at close, so the target is not replaced
  // until close has succeeded.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_write_failure(target, err);
  }
  // rename swaps the file in one step, so a reader opening the target finds either the old content
  // or the new, not a mixture.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_write_failure(target, err);
  }
  // the rename itself made durable (best effort)
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void write_file(const fs::path& target, std::string_view data) {
  // The old content is gone as soon as the file opens, and a failure midway leaves a partial file;
  // use atomic_write where the old content has to survive.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_write_failure(target, errno);
  if (!write_all(fd, data)) {
    int err = errno;
    ::close(fd);
    throw_write_failure(target, err);
  }
  if (::close(fd) != 0) throw_write_failure(target, errno);
}

std::string read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os(errno, p);
  struct stat st {};
  // open accepts a folder for reading, so it is turned away here with the matching error.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw_os(EISDIR, p);
  }
  std::string out;
  // The size is just a hint for the allocation. Files under /proc report 0 and still have content,
  // so the loop reads until end of file.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_os(err, p);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

fs::path join_plain(const fs::path& root, std::string_view name) {
  if (!is_plain_name(name)) throw ValueError("invalid name: '" + std::string(name) + "'");
  return root / path_from(name);
}

std::optional<fs::path> confine(const fs::path& root, const fs::path& p) {
  try {
    int hops = 0;
    fs::path rroot = resolve(root, hops);
    // Both paths get their own allowance of link hops.
    hops = 0;
    fs::path rp = resolve(p, hops);
    auto rc = components(rroot), pc = components(rp);
    // Whole components are compared, not text, so "/data/ab" does not pass as lying inside
    // "/data/a". The root itself counts as inside. A path that cannot be resolved gives nullopt,
    // the same as one outside.
    if (pc.size() < rc.size()) return std::nullopt;
    for (size_t i = 0; i < rc.size(); ++i)
      if (rc[i] != pc[i]) return std::nullopt;
    return rp;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path safe_join(const fs::path& root, std::string_view relative) {
  auto refuse = [&]() -> fs::path {
    throw ValueError("path outside its folder: '" + std::string(relative) + "'");
  };
  // The system calls end a path at the first NUL, so the file opened would differ from the name
  // checked.
  if (relative.find('\0') != std::string_view::npos) return refuse();
  fs::path rel = path_from(relative);
  if (rel.is_absolute() || rel.has_root_path()) return refuse();
  // Refused even where it would stay inside, as in "a/../b".
  for (const auto& c : rel)
    if (c == "..") return refuse();
  fs::path joined = (root / rel).lexically_normal();
  // Follows the links for the check alone; the caller gets the joined path with its links
  // unresolved.
  if (!confine(root, joined)) return refuse();
  return joined;
}

std::string path_str(const fs::path& p) { return p.string(); }
fs::path path_from(std::string_view utf8) { return fs::path(std::string(utf8)); }

double now_ts() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

std::string local_time(std::string_view format, std::optional<double> ts) {
  return format_tm(format, local_parts(ts ? *ts : now_ts()).tm);
}

std::string iso_now() {
  using namespace std::chrono;
  // Stays in whole microseconds, so no rounding carry as in local_parts is needed.
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  time_t t = static_cast<time_t>(us / 1000000);
  LocalParts lp;
  localtime_r(&t, &lp.tm);
  lp.micros = static_cast<long>(us % 1000000);
  return iso_from(lp);
}

std::string iso_time(double ts) { return iso_from(local_parts(ts)); }

std::string hms_ms(std::optional<double> ts) {
  LocalParts lp = local_parts(ts ? *ts : now_ts());
  char ms[24];
  // Integer division cuts instead of rounding: 999999 microseconds give ".999", and the field
  // cannot overflow to 1000.
  std::snprintf(ms, sizeof ms, ".%03ld", lp.micros / 1000);
  return format_tm("%H:%M:%S", lp.tm) + ms;
}

std::string to_hex(const unsigned char* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0xAF becomes "af". The lower-case digits are what
    // is_write_temporary expects.
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

std::string random_hex(size_t nbytes) {
  std::vector<unsigned char> b(nbytes);
  if (nbytes) fill_random(b.data(), nbytes);
  return to_hex(b.data(), nbytes);
}

std::string uuid4() {
  unsigned char b[16];
  fill_random(b, sizeof b);
  // Sets the version and variant bits of a random UUID and keeps the other bits: 0xFF becomes 0x4F
  // in byte 6 and 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

uint64_t random_u64() {
  uint64_t v = 0;
  fill_random(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace orvane
