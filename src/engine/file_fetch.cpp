// The one download of a file over HTTP (cpp-httplib), its watch and its file.
#include "engine/file_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/clock.h"
#include "base/client_timeouts.h"
#include "base/fs.h"
#include "base/url.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

namespace {

namespace fs = std::filesystem;

std::string whole(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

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

std::string status_text(int status, const std::string& reason, const std::string& url) {
  const char* kind = status >= 500 ? "服务器出错" : status >= 400 ? "请求被拒绝" : "意外的应答";
  return std::string(kind) + "（HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + "）: " + url;
}

FetchOutcome failed(FetchOutcome out, FetchEnd end, FetchFault fault, std::string error) {
  out.end = end;
  out.fault = fault;
  out.error = std::move(error);
  return out;
}

// Ends a fetch that runs out of its whole time, falls under the floor rate over a window or
// is stopped: it closes the client's socket, which ends the read waiting on it.
class Watch {
 public:
  Watch(httplib::Client& cli, const FetchLimits& limits, std::vector<const std::function<bool()>*> stops)
      : cli_(cli), limits_(limits), stops_(std::move(stops)), start_(io_clock().steady()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watch() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void add(size_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  // Why the watch ended the fetch (None when it did not), with the rate seen when it was slow.
  FetchFault why(double& rate) const {
    std::lock_guard<std::mutex> l(mu_);
    rate = rate_;
    return why_;
  }

 private:
  bool stopped() const {
    for (const auto* s : stops_)
      if (s && *s && (*s)()) return true;
    return false;
  }

  void run() {
    using namespace std::chrono;
    double window_start = start_;
    uint64_t window_bytes = 0;
    std::unique_lock<std::mutex> l(mu_);
    while (!done_) {
      cv_.wait_for(l, milliseconds(100));
      if (done_) return;
      if (why_ != FetchFault::None) {
        // A connection still being made has no socket to close yet: closed once it has one.
        l.unlock();
        cli_.stop();
        l.lock();
        continue;
      }
      if (stopped()) {
        why_ = FetchFault::Stopped;
      } else {
        const double now = io_clock().steady();
        const double took = now - start_;
        const uint64_t seen = bytes_.load(std::memory_order_relaxed);
        if (took > limits_.deadline) {
          why_ = FetchFault::Deadline;
        } else if (now - window_start >= limits_.rate_window && (seen > 0 || took >= limits_.timeout)) {
          const double span = now - window_start;
          const double rate = static_cast<double>(seen - window_bytes) / span;
          if (rate < limits_.floor_rate) {
            why_ = FetchFault::Slow;
            rate_ = rate;
          }
          window_start = now;
          window_bytes = seen;
        }
      }
      if (why_ == FetchFault::None) continue;
      l.unlock();
      cli_.stop();
      l.lock();
    }
  }

  httplib::Client& cli_;
  const FetchLimits& limits_;
  std::vector<const std::function<bool()>*> stops_;
  const double start_;
  std::atomic<uint64_t> bytes_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  FetchFault why_ = FetchFault::None;
  double rate_ = 0;
  std::thread thread_;
};

// One GET of one address; `location` is set for a redirect to follow.
FetchOutcome fetch_once(const FetchRequest& request, const std::string& url, const UrlParts& parts,
                        const FetchLimits& limits, const std::vector<const std::function<bool()>*>& stops,
                        bool follow, std::string& location,
                        const std::function<bool(const FetchHead&)>& on_head,
                        const std::function<bool(const char*, size_t)>& on_piece) {
  httplib::Client cli(parts.origin());
  set_client_timeouts(cli, limits.timeout);
  cli.set_follow_location(false);
  cli.set_keep_alive(false);
  httplib::Headers headers;
  for (const auto& [k, v] : request.headers) headers.emplace(k, v);

  FetchOutcome out;
  FetchFault own = FetchFault::None;  // what our handlers refused
  std::string reason;
  bool receiver_stopped = false;
  double last = io_clock().steady();
  FetchFault watched = FetchFault::None;
  double rate = 0;
  httplib::Result res{nullptr, httplib::Error::Canceled};
  {
    Watch watch(cli, limits, stops);
    res = cli.Get(
        parts.target, headers,
        [&](const httplib::Response& r) {
          last = io_clock().steady();
          out.status = r.status;
          reason = r.reason;
          if (r.has_header("Content-Length")) {
            try {
              out.declared = std::stoull(r.get_header_value("Content-Length"));
            } catch (const std::exception&) {
            }
          }
          if (follow && is_redirect(r.status) && r.has_header("Location")) {
            location = r.get_header_value("Location");
            return false;
          }
          if (r.status == 200 && out.declared && *out.declared > limits.max_bytes) {
            own = FetchFault::OverCap;
            return false;
          }
          if (r.status == 200 && out.declared && request.length && *out.declared != *request.length) {
            own = FetchFault::Foreign;
            return false;
          }
          if (on_head && !on_head(FetchHead{r.status, out.declared})) {
            receiver_stopped = true;
            return false;
          }
          return r.status == 200;
        },
        [&](const char* data, size_t n) {
          last = io_clock().steady();
          if (n == 0) return true;
          watch.add(n);
          if (out.bytes + n > limits.max_bytes) {
            own = FetchFault::OverCap;
            return false;
          }
          out.bytes += n;
          if (!on_piece(data, n)) {
            receiver_stopped = true;
            return false;
          }
          return true;
        });
    watched = watch.why(rate);
  }

  if (!location.empty()) return out;
  switch (own) {
    case FetchFault::OverCap:
      return failed(out, FetchEnd::Lasting, own, "响应超过下载上限 " + std::to_string(limits.max_bytes) + " 字节: " + url);
    case FetchFault::Foreign:
      return failed(out, FetchEnd::Passing, own,
                    "返回的文件长 " + std::to_string(*out.declared) + " 字节，不是先前声明的 " +
                        std::to_string(*request.length) + " 字节的那个文件: " + url);
    default:
      break;
  }
  if (receiver_stopped) return failed(out, FetchEnd::Stopped, FetchFault::Stopped, "下载已停止: " + url);
  switch (watched) {
    case FetchFault::Stopped:
      return failed(out, FetchEnd::Stopped, watched, "下载已停止: " + url);
    case FetchFault::Deadline:
      return failed(out, FetchEnd::Passing, watched, "下载超过总时限 " + whole(limits.deadline) + " 秒: " + url);
    case FetchFault::Slow: {
      char text[64];
      std::snprintf(text, sizeof text, "%.0f", rate);
      return failed(out, FetchEnd::Passing, watched,
                    std::string("下载过慢（") + text + " 字节/秒，低于下限 " + whole(limits.floor_rate) + " 字节/秒）: " + url);
    }
    default:
      break;
  }
  if (out.status != 0 && out.status != 200) {
    // A server's trouble may pass; any other answer is the answer.
    const FetchEnd end = out.status >= 500 ? FetchEnd::Passing : FetchEnd::Lasting;
    return failed(out, end, FetchFault::Status, status_text(out.status, reason, url));
  }
  if (!res) {
    const double idle = io_clock().steady() - last;
    switch (res.error()) {
      case httplib::Error::Connection:
      case httplib::Error::ConnectionTimeout:
      case httplib::Error::BindIPAddress:
      case httplib::Error::SSLConnection:
        return failed(out, FetchEnd::Passing, FetchFault::Connect, "无法连接: " + url);
      case httplib::Error::SSLServerVerification:
      case httplib::Error::SSLLoadingCerts:
        return failed(out, FetchEnd::Lasting, FetchFault::Connect, "无法验证服务器证书: " + url);
      case httplib::Error::Read:
        if (out.status == 200 && idle + 0.05 < limits.timeout && out.declared && out.bytes < *out.declared)
          return failed(out, FetchEnd::Passing, FetchFault::Short,
                        "返回的内容不完整（收到 " + std::to_string(out.bytes) + " / " + std::to_string(*out.declared) +
                            " 字节）: " + url);
        if (idle + 0.05 >= limits.timeout)
          return failed(out, FetchEnd::Passing, FetchFault::Timeout,
                        "读取超时 (read timeout=" + whole(limits.timeout) + "): " + url);
        return failed(out, FetchEnd::Passing, FetchFault::Cut, "连接中断，响应未读完: " + url);
      default:
        return failed(out, FetchEnd::Passing, FetchFault::Cut,
                      "下载出错 (" + httplib::to_string(res.error()) + "): " + url);
    }
  }
  out.status = res->status;
  if (out.status != 200)
    return failed(out, out.status >= 500 ? FetchEnd::Passing : FetchEnd::Lasting, FetchFault::Status,
                  status_text(out.status, res->reason, url));
  if (out.declared && out.bytes != *out.declared)
    return failed(out, FetchEnd::Passing, FetchFault::Short,
                  "返回的内容不完整（收到 " + std::to_string(out.bytes) + " / " + std::to_string(*out.declared) +
                      " 字节）: " + url);
  return out;
}

// The plain file, written in pieces of 64 KiB.
class PlainFile : public FetchFile {
 public:
  explicit PlainFile(int fd) : fd_(fd) { buf_.reserve(kPiece); }
  ~PlainFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int write(const char* data, size_t n) override {
    if (buf_.size() + n < kPiece) {
      buf_.append(data, n);
      return 0;
    }
    if (const int err = flush()) return err;
    if (n >= kPiece) return write_all(fd_, std::string_view(data, n)) ? 0 : errno;
    buf_.append(data, n);
    return 0;
  }
  int hand_over() override { return flush(); }
  int finish() override {
    int err = flush();
    if (!err && ::fsync(fd_) != 0) err = errno;
    if (::close(fd_) != 0 && !err) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  int flush() {
    if (buf_.empty()) return 0;
    const bool ok = write_all(fd_, buf_);
    buf_.clear();
    return ok ? 0 : errno;
  }
  int fd_;
  std::string buf_;
};

std::unique_ptr<FetchFile> open_plain(const fs::path& path, int& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  return std::make_unique<PlainFile>(fd);
}

}  // namespace

bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

FetchOutcome fetch_stream(const FetchRequest& request, const FetchLimits& limits,
                          const std::function<bool(const FetchHead&)>& on_head,
                          const std::function<bool(const char*, size_t)>& on_piece) {
  // The thread's stop scope is asked from the watch's thread; it outlives this call.
  const std::vector<const std::function<bool()>*> stops = {&request.stop, TransportStopScope::current()};
  std::string current = request.url;
  for (int hop = 0;; ++hop) {
    const std::optional<UrlParts> parts = parse_http_url(current);
    if (!parts)
      return failed({}, FetchEnd::Lasting, FetchFault::Address,
                    (hop == 0 ? "仅支持 http/https 地址: " : "拒绝重定向到非 http/https 地址: ") + current);
    for (const auto* s : stops)
      if (s && *s && (*s)()) return failed({}, FetchEnd::Stopped, FetchFault::Stopped, "下载已停止: " + current);
    std::string location;
    FetchOutcome out =
        fetch_once(request, current, *parts, limits, stops, limits.max_redirects > 0, location, on_head, on_piece);
    if (location.empty()) return out;
    if (hop >= limits.max_redirects)
      return failed(out, FetchEnd::Lasting, FetchFault::Redirects,
                    "重定向次数过多（超过 " + std::to_string(limits.max_redirects) + " 次）: " + request.url);
    current = resolve_location(*parts, location);
  }
}

FetchOutcome fetch_to_file(const FetchRequest& request, const fs::path& target, const FetchLimits& limits,
                           const FetchCheck& check, bool in_place) {
  const fs::path temp = in_place ? target : write_temporary_path(target);
  std::unique_ptr<FetchFile> file;
  int write_err = 0;
  auto open = [&] {
    file = limits.open_file ? limits.open_file(temp, write_err) : open_plain(temp, write_err);
    if (!file && !write_err) write_err = EIO;
    return file != nullptr;
  };
  FetchOutcome out = fetch_stream(
      request, limits, [&](const FetchHead& head) { return head.status != 200 || open(); },
      [&](const char* data, size_t n) {
        write_err = file->write(data, n);
        return write_err == 0;
      });
  if (out.ok() && !file) open();  // an answer without a body
  // The check reads the file while the disk takes it, where the file can be read before then.
  bool checked = false;
  std::optional<std::string> refused;
  std::exception_ptr check_failed;
  if (out.ok() && file) {
    const int handed = check ? file->hand_over() : -1;
    if (handed == 0) {
      std::thread reader([&] {
        try {
          refused = check(temp);
        } catch (...) {
          check_failed = std::current_exception();
        }
      });
      write_err = file->finish();
      reader.join();
      checked = true;
    } else {
      write_err = handed > 0 ? handed : file->finish();
    }
  }
  file.reset();
  auto drop = [&](FetchOutcome o) {
    std::error_code ec;
    fs::remove(temp, ec);
    return o;
  };
  if (write_err && (out.ok() || out.fault == FetchFault::Stopped)) {
    out.os_error = write_err;
    return drop(failed(out, FetchEnd::Lasting, FetchFault::Write, "写入失败: " + os_reason(write_err)));
  }
  if (!out.ok()) return drop(out);
  if (check_failed) {
    drop(out);
    std::rethrow_exception(check_failed);
  }
  if (check && !checked) refused = check(temp);
  if (refused) return drop(failed(out, FetchEnd::Lasting, FetchFault::Content, *refused));
  if (in_place) return out;
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    out.os_error = ec.value();
    return drop(failed(out, FetchEnd::Lasting, FetchFault::Write, "写入失败: " + os_reason(ec.value())));
  }
  return out;
}

}  // namespace orvane::engine
