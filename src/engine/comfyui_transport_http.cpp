// HTTP side of the default engine transport (cpp-httplib). Connections to the engine are
// kept alive and reused: a request takes an idle one (or opens a new one) and gives it back
// when it went well, so parallel callers each have their own and a caller in sequence keeps
// one. TCP_NODELAY is on, and each request leaves in one write. A kept connection that the
// engine closed meanwhile (it was restarted, say) is not taken, and a request that still fails
// on a kept one before any reply byte came is sent once more on a new connection. A post sent
// at most once (a prompt) goes out on a new connection and is never sent again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <httplib.h>

#include "base/clock.h"
#include "base/errors.h"
#include "base/url.h"
#include "engine/comfyui_transport.h"
#include "engine/file_fetch.h"

namespace orvane::engine {

std::unique_ptr<EngineSocket> beast_connect_ws(const std::string& url, double timeout);

namespace {

// What failed, in words: the HTTP library names its errors by code ("Connection").
std::string failure_text(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection: return "连接被拒绝或地址不可达，ComfyUI 可能未启动";
    case httplib::Error::ConnectionTimeout: return "连接超时，ComfyUI 可能未启动或网络不通";
    case httplib::Error::BindIPAddress: return "无法绑定本机地址";
    case httplib::Error::Read: return "读取应答失败";
    case httplib::Error::Write: return "发送请求失败";
    case httplib::Error::Canceled: return "请求已取消";
    case httplib::Error::ExceedRedirectCount: return "重定向次数过多";
    case httplib::Error::SSLConnection: return "SSL 连接失败";
    case httplib::Error::SSLLoadingCerts: return "SSL 证书加载失败";
    case httplib::Error::SSLServerVerification: return "SSL 服务器证书验证失败";
    case httplib::Error::Compression: return "应答解压失败";
    default: return "网络错误（" + httplib::to_string(err) + "）";
  }
}

int poll_ms(time_t sec, time_t usec) {
  const long long ms = static_cast<long long>(sec) * 1000 + (static_cast<long long>(usec) + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, 1LL << 30));
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    port = ntohs(v6->sin6_port);
  }
  ip = buf;
}

// How much of an answer is read and for how long (the downloads' limits record): a cap on its
// bytes, a deadline for the whole request, and a floor rate that every window after the first
// answer byte must keep.
using ReadBounds = FetchLimits;

// Why a read ended early by its bounds (or a stop of the thread's scope).
enum class Bound { None, Size, Deadline, Slow, Stopped };

thread_local const TransportStopScope* innermost_stop = nullptr;
thread_local RequestWatch* innermost_watch = nullptr;

// A request to the engine, marked on the thread's watch from its start to its whole answer.
struct WaitMark {
  RequestWatch* watch = RequestWatch::current();
  WaitMark() {
    if (watch) watch->begin_wait();
  }
  ~WaitMark() {
    if (watch) watch->end_wait();
  }
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;
};

// How often a waiting read looks at the stop.
constexpr int kStopSliceMs = 100;

// The bounds of a request by the kind of its answer: lists and records of the engine (node
// catalogue, history with the model answers, queue, statistics) at most tens of MB.
ReadBounds bounds_for(const std::string& path) {
  ReadBounds b;
  b.max_bytes = 16u << 20;
  b.deadline = 300;
  b.floor_rate = 1024;
  b.rate_window = 15;
  auto starts = [&](const char* p) { return path.rfind(p, 0) == 0; };
  if (starts("/object_info")) b.max_bytes = 32u << 20;
  else if (starts("/history")) b.max_bytes = 80u << 20;  // a model's long answer fits
  else if (starts("/queue")) b.max_bytes = 8u << 20;
  else if (starts("/system_stats")) b.max_bytes = 1u << 20;
  return b;
}

std::string mib(size_t n) { return std::to_string(n >> 20) + " MB"; }

// The socket of one request: what the client writes (request line, headers, body) is
// gathered and sent when it starts reading the reply, so a request is one write rather than
// a header segment and a body segment. Bodies beyond 64 KB go out as they come. Reads are
// buffered, as the client reads the status line and headers a byte at a time. Reads stop at
// the bounds (a read then fails and bound() says why).
class OneWriteStream : public httplib::Stream {
 public:
  OneWriteStream(int fd, int read_ms, int write_ms, const ReadBounds& bounds)
      : fd_(fd),
        read_ms_(read_ms),
        write_ms_(write_ms),
        bounds_(bounds),
        stop_(TransportStopScope::current()),
        start_(io_clock().steady()) {}

  bool is_readable() const override { return got_ > at_ || wait_for(fd_, POLLIN, read_ms_); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_); }

  ssize_t write(const char* ptr, size_t size) override {
    if (pending_.size() + size > kGather) {
      if (!flush() || !send_all(ptr, size)) return -1;
      return static_cast<ssize_t>(size);
    }
    pending_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!flush()) return -1;
    if (got_ == at_) {
      if (!within_bounds()) return -1;
      const double left_ms =
          (bounds_.deadline - (io_clock().steady() - start_)) * 1000;
      const int wait_ms = static_cast<int>(std::max(1.0, std::min<double>(read_ms_, left_ms)));
      if (!wait_readable(wait_ms)) {
        if (bound_ == Bound::None && wait_ms < read_ms_) bound_ = Bound::Deadline;
        return -1;
      }
      if (size >= sizeof buf_) return receive(ptr, size);
      const ssize_t n = receive(buf_, sizeof buf_);
      if (n <= 0) return n;
      at_ = 0;
      got_ = static_cast<size_t>(n);
    }
    const size_t take = std::min(size, got_ - at_);
    std::memcpy(ptr, buf_ + at_, take);
    at_ += take;
    return static_cast<ssize_t>(take);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }
  // Reply bytes read so far.
  size_t received() const { return received_; }
  // The peer reset the connection: what it had not read is lost, none of it was taken.
  bool reset() const { return reset_; }
  Bound bound() const { return bound_; }

 private:
  static constexpr size_t kGather = 64 * 1024;

  // The answer so far keeps to its cap, its deadline and its floor rate.
  bool within_bounds() {
    const double now = io_clock().steady();
    if (received_ > bounds_.max_bytes + 64 * 1024) bound_ = Bound::Size;  // the head's share allowed
    else if (now - start_ >= bounds_.deadline) bound_ = Bound::Deadline;
    else if (received_ > 0) {
      if (window_bytes_ == 0 && window_start_ < 0) {
        window_start_ = now;
        window_bytes_ = received_;
      } else if (now - window_start_ >= bounds_.rate_window) {
        const double rate = static_cast<double>(received_ - window_bytes_) / (now - window_start_);
        if (rate < bounds_.floor_rate) bound_ = Bound::Slow;
        window_start_ = now;
        window_bytes_ = received_;
      }
    }
    return bound_ == Bound::None;
  }

  // Waits for bytes, looking at the stop in slices when there is one.
  bool wait_readable(int wait_ms) {
    if (!stop_) return wait_for(fd_, POLLIN, wait_ms);
    Clock& clock = io_clock();
    const double until = clock.steady() + wait_ms / 1000.0;
    while (true) {
      if ((*stop_)()) {
        bound_ = Bound::Stopped;
        return false;
      }
      const auto left = whole_ms(until - clock.steady()).count();
      if (left <= 0) return false;
      if (wait_for(fd_, POLLIN, static_cast<int>(std::min<long long>(left, kStopSliceMs)))) return true;
    }
  }

  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) received_ += static_cast<size_t>(n);
      if (n < 0 && errno == ECONNRESET) reset_ = true;
      return n;
    }
  }

  bool send_all(const char* p, size_t n) {
    while (n > 0) {
      if (!wait_for(fd_, POLLOUT, write_ms_)) return false;
      const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNRESET || errno == EPIPE) reset_ = true;
        return false;
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  bool flush() {
    if (pending_.empty()) return true;
    const bool ok = send_all(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }

  int fd_;
  int read_ms_;
  int write_ms_;
  ReadBounds bounds_;
  const std::function<bool()>* stop_;
  double start_;
  double window_start_ = -1;  // none yet
  size_t window_bytes_ = 0;
  Bound bound_ = Bound::None;
  std::string pending_;
  char buf_[4096];
  size_t at_ = 0;
  size_t got_ = 0;
  size_t received_ = 0;
  bool reset_ = false;
};

// One kept-alive connection to the engine over plain HTTP.
class EngineConnection : public httplib::ClientImpl {
 public:
  EngineConnection(const std::string& host, int port) : ClientImpl(host, port) {
    set_keep_alive(true);
    set_tcp_nodelay(true);
  }

  void set_timeouts(double timeout) {
    if (timeout <= 0) timeout = 0.001;
    const auto sec = static_cast<time_t>(std::floor(timeout));
    const auto usec = static_cast<time_t>((timeout - static_cast<double>(sec)) * 1e6);
    set_connection_timeout(sec, usec);
    set_read_timeout(sec, usec);
    set_write_timeout(sec, usec);
  }

  // An idle kept connection is usable while its socket is open with nothing to read and no
  // hang-up: a closed or reset one, or one with stray bytes, is not.
  bool idle_usable() const {
    const socket_t fd = socket();
    if (fd == INVALID_SOCKET) return false;
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return r == 0;
  }

  // The last request failed on a connection the peer had closed unread: a reset before any
  // reply byte.
  bool refused_unread() const { return reset_ && reply_bytes_ == 0; }

  void set_bounds(const ReadBounds& b) { bounds_ = b; }
  // Why the last request's read ended at its bounds (or its connect at a stop).
  Bound bound() const { return bound_; }

 protected:
  // Under a stop scope the connect looks at the stop in slices, as the reads do: an engine
  // that takes no connection (a host that drops them, a full backlog) holds a stopped request
  // no longer than a slice. Without one the library's connect serves.
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
    const std::function<bool()>* stop = TransportStopScope::current();
    if (!stop) return ClientImpl::create_and_connect_socket(socket, error);
    bound_ = Bound::None;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0 || !found) {
      error = httplib::Error::Connection;
      return false;
    }
    Clock& clock = io_clock();
    const double until = clock.steady() + static_cast<double>(connection_timeout_sec_) +
                         static_cast<double>(connection_timeout_usec_) / 1e6;
    bool timed_out = false;
    int fd = -1;
    for (const addrinfo* ai = found; ai && fd < 0 && !timed_out && bound_ == Bound::None; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      bool connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
      if (!connected && errno == EINPROGRESS) {
        while (true) {
          if ((*stop)()) {
            bound_ = Bound::Stopped;
            break;
          }
          const auto left = whole_ms(until - clock.steady()).count();
          if (left <= 0) {
            timed_out = true;
            break;
          }
          if (!wait_for(fd, POLLOUT, static_cast<int>(std::min<long long>(left, kStopSliceMs)))) continue;
          int err = 0;
          socklen_t len = sizeof err;
          connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
          break;
        }
      }
      if (!connected) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
      error = bound_ == Bound::Stopped ? httplib::Error::Canceled
              : timed_out             ? httplib::Error::ConnectionTimeout
                                      : httplib::Error::Connection;
      return false;
    }
    // Blocking again, as the library's own sockets are once connected.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (tcp_nodelay_) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    socket.sock = fd;
    return true;
  }

 private:
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
    OneWriteStream strm(socket.sock, poll_ms(read_timeout_sec_, read_timeout_usec_),
                        poll_ms(write_timeout_sec_, write_timeout_usec_), bounds_);
    const bool ok = callback(strm);
    reply_bytes_ = strm.received();
    reset_ = strm.reset();
    bound_ = strm.bound();
    return ok;
  }

  ReadBounds bounds_;
  size_t reply_bytes_ = 0;
  bool reset_ = false;
  Bound bound_ = Bound::None;
};

class HttplibTransport : public EngineTransport {
 public:
  explicit HttplibTransport(std::string base_url) : base_url_(std::move(base_url)) {
    if (auto u = parse_url(base_url_); u && u->scheme == "http") {
      host_ = u->host;
      port_ = u->port;
    }
  }

  // The body is given its declared length (within the path's cap) at once rather than grown
  // by doubling: the allocator may keep every freed step of a long answer resident.
  HttpResponse get(const std::string& path, double timeout) override {
    const size_t cap = bounds_for(path).max_bytes;
    return run(path, timeout, true, [&](EngineConnection& cli) {
      std::string body;
      auto res = cli.Get(
          path,
          [&](const httplib::Response& head) {
            if (head.has_header("Content-Length")) {
              try {
                body.reserve(std::min<size_t>(std::stoull(head.get_header_value("Content-Length")), cap));
              } catch (const std::exception&) {
              }
            }
            return true;
          },
          [&](const char* data, size_t n) {
            body.append(data, n);
            return true;
          });
      if (res) res->body = std::move(body);
      return res;
    });
  }

  HttpResponse post(const std::string& path, const std::string& body,
                    const std::string& content_type, double timeout) override {
    return run(path, timeout, false, [&](EngineConnection& cli) {
      if (content_type.empty()) return cli.Post(path);
      return cli.Post(path, body, content_type);
    });
  }

  HttpResponse post_once(const std::string& path, const std::string& body, const std::string& content_type,
                         double timeout) override {
    return run(
        path, timeout, false,
        [&](EngineConnection& cli) {
          if (content_type.empty()) return cli.Post(path);
          return cli.Post(path, body, content_type);
        },
        true);
  }

  HttpResponse post_multipart(const std::string& path, const std::vector<MultipartPart>& parts,
                              double timeout) override {
    httplib::MultipartFormDataItems items;
    for (const auto& p : parts) items.push_back({p.name, p.content, p.filename, ""});
    return run(path, timeout, false, [&](EngineConnection& cli) { return cli.Post(path, items); });
  }

  std::unique_ptr<EngineSocket> connect_ws(const std::string& url, double timeout) override {
    return beast_connect_ws(url, timeout);
  }

 private:
  static constexpr size_t kMaxIdle = 8;

  // A usable idle connection (the others are closed), else a new one; `reused` tells which.
  std::unique_ptr<EngineConnection> take(bool& reused) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (!c->idle_usable()) continue;
        reused = true;
        return c;
      }
    }
    reused = false;
    return std::make_unique<EngineConnection>(host_, port_);
  }

  void give_back(std::unique_ptr<EngineConnection> c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

  // `once`: a new connection, and no second sending whatever happens.
  template <class F>
  HttpResponse run(const std::string& path, double timeout, bool idempotent, F&& send, bool once = false) {
    if (host_.empty()) throw RequestException("bad engine address: " + base_url_);
    const ReadBounds bounds = bounds_for(path);
    const std::string what = path.substr(0, path.find('?'));
    if (const auto* stop = TransportStopScope::current(); stop && (*stop)())
      throw RequestException("已停止，未发送请求（" + what + "）");
    const WaitMark mark;
    bool resent = false;
    while (true) {
      bool reused = false;
      auto cli = resent || once ? std::make_unique<EngineConnection>(host_, port_) : take(reused);
      cli->set_timeouts(timeout);
      cli->set_bounds(bounds);
      const double start = io_clock().steady();
      httplib::Result res = send(*cli);
      // An answer ended at its bounds keeps nothing; its connection is not used again.
      switch (cli->bound()) {
        case Bound::Size:
          throw RequestException("ComfyUI 的应答超过上限 " + mib(bounds.max_bytes) + "（" + what + "），已放弃读取");
        case Bound::Deadline:
          throw Timeout("ComfyUI 的应答超过总时限 " + std::to_string(static_cast<int>(bounds.deadline)) + " 秒（" +
                        what + "），已放弃读取");
        case Bound::Slow:
          throw Timeout("ComfyUI 的应答过慢（低于每秒 " + std::to_string(static_cast<int>(bounds.floor_rate)) +
                        " 字节，" + what + "），已放弃读取");
        case Bound::Stopped:
          throw RequestException("已停止读取 ComfyUI 的应答（" + what + "）");
        case Bound::None:
          break;
      }
      if (res) {
        HttpResponse out{res->status, std::move(res->body)};
        give_back(std::move(cli));
        return out;
      }
      // A failed connection is never used again.
      const auto err = res.error();
      const double took = io_clock().steady() - start;
      const bool dropped = err == httplib::Error::Write || (err == httplib::Error::Read && took + 0.05 < timeout);
      // A kept connection that the engine had closed meanwhile: sent once more on a new one. A
      // request that changes something only when the engine reset the connection before any
      // reply byte (most likely unread); a post sent at most once never.
      if (!once && reused && dropped && (idempotent || cli->refused_unread())) {
        resent = true;
        continue;
      }
      switch (err) {
        case httplib::Error::Connection:
        case httplib::Error::ConnectionTimeout:
        case httplib::Error::BindIPAddress:
          throw RequestConnectionError("无法连接 " + base_url_ + "：" + failure_text(err));
        case httplib::Error::Read:
          // A read that ran out its time is a time-out; one that failed early means the
          // peer dropped the connection.
          if (!dropped)
            throw Timeout("ComfyUI 在 " + std::to_string(static_cast<int>(std::ceil(timeout))) + " 秒内没有应答（" +
                          what + "）");
          throw AnswerLost("连接被断开: " + base_url_);
        default:
          throw RequestException("请求失败（" + base_url_ + "）：" + failure_text(err));
      }
    }
  }

  std::string base_url_;
  std::string host_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::unique_ptr<EngineConnection>> idle_;  // the most recently used last
};

}  // namespace

TransportStopScope::TransportStopScope(std::function<bool()> stop) : stop_(std::move(stop)), outer_(innermost_stop) {
  innermost_stop = this;
}

TransportStopScope::~TransportStopScope() { innermost_stop = outer_; }

const std::function<bool()>* TransportStopScope::current() {
  return innermost_stop && innermost_stop->stop_ ? &innermost_stop->stop_ : nullptr;
}

namespace {

int64_t steady_ns() { return static_cast<int64_t>(io_clock().steady() * 1e9); }

}  // namespace

double RequestWatch::silent_for() const {
  const std::lock_guard<std::mutex> l(mu_);
  return active_ == 0 ? 0.0 : static_cast<double>(steady_ns() - since_ns_) / 1e9;
}

void RequestWatch::begin_wait() {
  const std::lock_guard<std::mutex> l(mu_);
  if (active_++ == 0) since_ns_ = steady_ns();
}

void RequestWatch::end_wait() {
  const std::lock_guard<std::mutex> l(mu_);
  if (active_ > 0) --active_;
}

RequestWatch* RequestWatch::current() { return innermost_watch; }

RequestWatchScope::RequestWatchScope(RequestWatch& watch) : outer_(innermost_watch) { innermost_watch = &watch; }

RequestWatchScope::~RequestWatchScope() { innermost_watch = outer_; }

std::shared_ptr<EngineTransport> make_default_transport(const std::string& base_url) {
  return std::make_shared<HttplibTransport>(base_url);
}

}  // namespace orvane::engine
