#include "tools/tool_asset_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/client_timeouts.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/url.h"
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

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location header leads to from `base`.
std::string resolve_location(const UrlParts& base, const std::string& location) {
  const size_t colon = location.find(':');
  const size_t slash = location.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return location;  // has a scheme
  if (location.rfind("//", 0) == 0) return base.scheme + ":" + location;
  if (!location.empty() && location.front() == '/') return base.origin() + location;
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return base.origin() + (dir.empty() ? "/" : dir) + location;
}

}  // namespace

std::string last_component(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string name_extension(std::string_view name) {
  const std::string base = last_component(name);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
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
  size_t cut = kMaxBytes - ext.size();
  while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
  return base.substr(0, cut) + ext;
}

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

std::string complete_file_name(const std::string& requested, const std::string& url) {
  if (!name_extension(requested).empty()) return requested;
  const std::string ext = name_extension(query_value(url, "filename"));
  return ext.empty() ? requested : requested + ext;
}

bool shown_inline(const std::string& filename) {
  const std::string mime = web::mime_type_for(filename);
  if (mime == "image/svg+xml") return false;
  return mime.rfind("image/", 0) == 0 || mime.rfind("video/", 0) == 0 || mime.rfind("audio/", 0) == 0;
}

fs::path copy_to_temp(const fs::path& src, const fs::path& dir) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_errno(errno, src);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) throw_errno(errno, src);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, src);
  fs::path tmp;
  int out_fd = -1;
  for (int attempt = 0; attempt < 16 && out_fd < 0; ++attempt) {
    tmp = write_temporary_path(dir / "incoming");
    out_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out_fd < 0 && errno != EEXIST) throw_errno(errno, tmp);
  }
  if (out_fd < 0) throw_errno(EEXIST, tmp);
  Fd out(out_fd);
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
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0) fail(errno, tmp);
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, tmp);
  }
  return tmp;
}

fs::path claim_name(const fs::path& temp, const std::function<std::string(int)>& name_for) {
  const fs::path dir = temp.parent_path();
  for (int attempt = 0;; ++attempt) {
    const fs::path target = dir / path_from(name_for(attempt));
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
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
  if (::mkdtemp(tmpl.data()) == nullptr) throw_errno(errno, path_from(tmpl));
  path_ = path_from(tmpl);
}

PrivateTempDir::~PrivateTempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

FetchResult http_fetch(const std::string& url, const FetchLimits& limits,
                       const std::function<bool(int)>& on_head,
                       const std::function<bool(const char*, size_t)>& on_piece) {
  using Clock = std::chrono::steady_clock;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    const std::optional<UrlParts> parts = parse_http_url(current);
    if (!parts) {
      if (hop == 0) throw ValueError("仅支持 http/https 地址: " + current);
      throw ValueError("拒绝重定向到非 http/https 地址: " + current);
    }
    httplib::Client cli(parts->origin());
    set_client_timeouts(cli, limits.timeout);
    cli.set_follow_location(false);
    cli.set_keep_alive(false);

    FetchResult result;
    std::string location;
    bool too_big = false;
    Clock::time_point last = Clock::now();
    auto res = cli.Get(
        parts->target, httplib::Headers{},
        [&](const httplib::Response& r) {
          last = Clock::now();
          result.status = r.status;
          if (limits.max_redirects > 0 && is_redirect(r.status) && r.has_header("Location")) {
            location = r.get_header_value("Location");
            return false;
          }
          if (on_head && !on_head(r.status)) {
            result.stopped = true;
            return false;
          }
          return r.status == 200;
        },
        [&](const char* data, size_t n) {
          last = Clock::now();
          if (n == 0) return true;
          if (result.bytes + n > limits.max_bytes) {
            too_big = true;
            return false;
          }
          result.bytes += n;
          if (!on_piece(data, n)) {
            result.stopped = true;
            return false;
          }
          return true;
        });
    if (!location.empty()) {
      if (hop >= limits.max_redirects)
        throw RuntimeError("重定向次数过多（超过 " + std::to_string(limits.max_redirects) + " 次）: " + url);
      current = resolve_location(*parts, location);
      continue;
    }
    if (too_big) throw ValueError("响应超过下载上限 " + std::to_string(limits.max_bytes) + " 字节: " + current);
    if (result.stopped || (result.status != 0 && result.status != 200)) return result;
    if (res) {
      result.status = res->status;
      return result;
    }
    const httplib::Error err = res.error();
    const std::string what = httplib::to_string(err);
    switch (err) {
      case httplib::Error::Connection:
      case httplib::Error::ConnectionTimeout:
      case httplib::Error::BindIPAddress:
      case httplib::Error::SSLConnection:
      case httplib::Error::SSLLoadingCerts:
      case httplib::Error::SSLServerVerification:
        throw RequestConnectionError("无法连接 " + parts->origin() + "：连接被拒绝或地址不可达");
      case httplib::Error::Read: {
        const double idle = std::chrono::duration<double>(Clock::now() - last).count();
        if (idle + 0.05 >= limits.timeout)
          throw Timeout("读取超时 (" + std::to_string(static_cast<long>(limits.timeout)) + " 秒): " + current);
        throw ConnectionError("连接中断，响应未读完 (" + what + "): " + current);
      }
      default:
        throw RequestException("请求失败 (" + what + "): " + current);
    }
  }
}

}  // namespace orvane::tools
