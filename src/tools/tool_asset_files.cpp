/*
 * Provides the file work behind uploads and downloads: cleaning names, reading query values,
 * copying a file in under a name of its own, and fetching over HTTP. Storing takes two steps that
 * belong together: copy_to_temp writes a complete copy in the target folder, and claim_name then
 * gives it a final name that nobody else holds. Errors from the system and from the fetcher are
 * turned into the program's exception types, while an HTTP error status comes back in the result.
 */
#include "tools/tool_asset_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/url.h"
#include "engine/file_fetch.h"
#include "web/router.h"

namespace orvane::tools {

namespace {

[[noreturn]] void throw_errno(int err, const fs::path& p) {
  const std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_str(p) + "'";
  if (err == ENOENT) throw FileNotFoundError(msg);
  if (err == EEXIST) throw FileExistsError(msg);
  if (err == EACCES || err == EPERM) throw PermissionError(msg);
  if (err == EISDIR) throw IsADirectoryError(msg);
  throw OSError(msg);
}

// Owns one descriptor and closes it on every way out, including exceptions. release hands it over
// and leaves -1 behind, so the destructor does not close it a second time.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string last_component(std::string_view name) {
  // Both separators count on every platform, so a Windows path such as "C:\a\b.png" also gives
  // "b.png".
  const size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string name_extension(std::string_view name) {
  const std::string base = last_component(name);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  // A dot counts only if something other than dots stands before it: "a.tar.gz" gives ".gz", but
  // ".png" and "..png" give nothing.
  for (size_t i = 0; i < dot; ++i)
    if (base[i] != '.') return base.substr(dot);
  return "";
}

std::string fitting_file_name(std::string_view name) {
  constexpr size_t kMaxBytes = 200;  // of the 255 a name may hold
  constexpr size_t kMaxExtension = 16;
  std::string base = last_component(name);
  if (base.size() <= kMaxBytes) return base;
  std::string ext = name_extension(base);
  if (ext.size() > kMaxExtension) ext.clear();
  // The extension's bytes are set aside first: with ".png" the stem gets 196. If that cut falls
  // inside a UTF-8 character, the loop steps back to its first byte; in a name made of 3-byte
  // characters it moves from 196 to 195.
  size_t cut = kMaxBytes - ext.size();
  while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
  return base.substr(0, cut) + ext;
}

// The query is split before anything is decoded, so "filename=a%26b.png" gives "a&b.png" and is
// not broken at the "&". Empty values are passed over: "filename=&filename=b.png" gives "b.png". A
// missing key and an empty value look the same to the caller.
std::string query_value(std::string_view url, std::string_view key) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (url_decode(pair.substr(0, eq), true) != key) continue;
    std::string value = url_decode(pair.substr(eq + 1), true);
    if (!value.empty()) return value;
  }
  return "";
}

// A requested name with an extension is kept; otherwise the one from the URL's filename parameter
// is added: "shot" with "filename=a.png" becomes "shot.png".
std::string complete_file_name(const std::string& requested, const std::string& url) {
  if (!name_extension(requested).empty()) return requested;
  const std::string ext = name_extension(query_value(url, "filename"));
  return ext.empty() ? requested : requested + ext;
}

bool shown_inline(const std::string& filename) {
  const std::string mime = web::mime_type_for(filename);
  // SVG is an image type but can carry scripts that run when it is opened as a page, so it is left
  // out before the general image rule.
  if (mime == "image/svg+xml") return false;
  return mime.rfind("image/", 0) == 0 || mime.rfind("video/", 0) == 0 || mime.rfind("audio/", 0) == 0;
}

fs::path copy_to_temp(const fs::path& src, const fs::path& dir) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_errno(errno, src);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) throw_errno(errno, src);
  // Opening a folder read-only succeeds on POSIX systems, so it has to be recognised here and not
  // by a failed open.
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, src);
  fs::path tmp;
  int out_fd = -1;
  for (int attempt = 0; attempt < 16 && out_fd < 0; ++attempt) {
    tmp = write_temporary_path(dir / "incoming");
    // O_EXCL makes the creation fail if the name exists, so no other writer's file is touched.
    // Only that case is tried again, up to 16 times; any other error ends the copy at once.
    out_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out_fd < 0 && errno != EEXIST) throw_errno(errno, tmp);
  }
  if (out_fd < 0) throw_errno(EEXIST, tmp);
  Fd out(out_fd);
  // Removes the partial copy before throwing. The error number is passed by value because close
  // and unlink may change errno before the message is built.
  auto fail = [&](int err, const fs::path& where) {
    ::close(out.release());
    ::unlink(tmp.c_str());
    throw_errno(err, where);
  };
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, src);
    }
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)))) fail(errno, tmp);
  }
  // The copy takes over the source's access and modification times. fsync then forces the content
  // to disk before claim_name can give the file its final name.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0) fail(errno, tmp);
  // Closing can still report a failed write, so its result is checked. The descriptor is released
  // first, since it must not be closed again after an error.
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, tmp);
  }
  return tmp;
}

// A hard link fails when the target exists, whereas rename would replace it, so the test and the
// claim are one step even between processes. name_for must give a different name for each attempt.
// On failure the temporary file stays and the caller has to remove it.
fs::path claim_name(const fs::path& temp, const std::function<std::string(int)>& name_for) {
  const fs::path dir = temp.parent_path();
  for (int attempt = 0;; ++attempt) {
    const fs::path target = dir / path_from(name_for(attempt));
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      // Syncing the folder makes the new name itself last through a crash. Its result is ignored,
      // because the file already stands under its final name.
      const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
      return target;
    }
    if (errno != EEXIST || attempt >= 100000) throw_errno(errno, target);
  }
}

PrivateTempDir::PrivateTempDir(const std::string& prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw OSError("无法取得临时目录: " + ec.message());
  std::string tmpl = path_str(base / (prefix + "XXXXXX"));
  // mkdtemp writes the chosen letters over the six X in this string, so the path is taken from it
  // only afterwards. The folder is created open to its owner alone.
  if (::mkdtemp(tmpl.data()) == nullptr) throw_errno(errno, path_from(tmpl));
  path_ = path_from(tmpl);
}

PrivateTempDir::~PrivateTempDir() {
  std::error_code ec;
  // The error-code form is used because an exception must not leave a destructor; a folder that
  // cannot be removed is left behind silently.
  fs::remove_all(path_, ec);
}

namespace {

// Must be called only for a real fault: both callers return first on success and on a bad HTTP
// status. Faults not listed here become ConnectionError.
[[noreturn]] void throw_fetch_failure(const engine::FetchOutcome& got) {
  switch (got.fault) {
    case engine::FetchFault::Address:
    case engine::FetchFault::OverCap:
      throw ValueError(got.error);
    case engine::FetchFault::Redirects:
      throw RuntimeError(got.error);
    case engine::FetchFault::Connect:
      throw RequestConnectionError(got.error);
    case engine::FetchFault::Timeout:
    case engine::FetchFault::Slow:
    case engine::FetchFault::Deadline:
      throw Timeout(got.error);
    case engine::FetchFault::Write:
      throw OSError(got.error);
    default:
      throw ConnectionError(got.error);
  }
}

}  // namespace

// Either callback stops the transfer by returning false; that is no error, and the result comes
// back with stopped set. on_head may be empty, but on_piece is called without a test and must be
// set.
FetchResult http_fetch(const std::string& url, const FetchLimits& limits,
                       const std::function<bool(int)>& on_head,
                       const std::function<bool(const char*, size_t)>& on_piece) {
  engine::FetchRequest request;
  request.url = url;
  FetchResult result;
  bool receiver_stopped = false;
  const engine::FetchOutcome got = engine::fetch_stream(
      request, limits,
      [&](const engine::FetchHead& head) {
        if (on_head && !on_head(head.status)) receiver_stopped = true;
        return !receiver_stopped;
      },
      [&](const char* data, size_t n) {
        if (!on_piece(data, n)) receiver_stopped = true;
        return !receiver_stopped;
      });
  result.status = got.status;
  result.bytes = got.bytes;
  result.stopped = receiver_stopped;
  if (got.ok() || receiver_stopped || got.fault == engine::FetchFault::Status) return result;
  throw_fetch_failure(got);
}

FetchResult fetch_to_file(const std::string& url, const fs::path& target, const FetchLimits& limits) {
  engine::FetchRequest request;
  request.url = url;
  const engine::FetchOutcome got = engine::fetch_to_file(request, target, limits);
  FetchResult result;
  result.status = got.status;
  result.bytes = got.bytes;
  // A bad HTTP status is returned like a success, so callers must compare status with 200
  // themselves, as resolve_cloud does.
  if (got.ok() || got.fault == engine::FetchFault::Status) return result;
  throw_fetch_failure(got);
}

}  // namespace orvane::tools
