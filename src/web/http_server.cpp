#include "web/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/url.h"
#include "web/errors.h"

namespace orvane::web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kWatchLimit = 64 * 1024;                  // bytes read ahead behind a stream
constexpr size_t kFileChunk = 64 * 1024;

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::chrono::milliseconds seconds(double s) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::max(0.001, s) * 1000));
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && istarts_with(a, b); }

std::string mib(uint64_t n) {
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1ull << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " 字节";
}

void parse_urlencoded(const std::string& body, std::multimap<std::string, std::string>& form) {
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    form.emplace(url_decode(part.substr(0, eq), true),
                 eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1), true));
  }
}

std::string failure_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return failure_kind(e) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void close_quietly(StreamBody& stream) {
  try {
    stream.close();
  } catch (...) {
    log_err_line("[http] event stream failed while closing: " + failure_text(std::current_exception()));
  }
}

// The value of a header parameter (`name="v"` or `name=v`), unquoted.
std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    std::string_view part = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    pos = semi == std::string_view::npos ? header.size() : semi + 1;
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || !iequals(part.substr(0, eq), name)) continue;
    std::string_view v = part.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
          out += v[++i];
        } else if (v[i] == '"') {
          break;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

constexpr size_t kFieldLimit = 1 << 20;        // one text field of a multipart body
constexpr size_t kFieldsLimit = 4 << 20;       // all of them, with a charge for every part
constexpr size_t kPartCharge = 64;

// The temporary file of an upload: made new (0600, O_EXCL, never through a link) in the
// system's temporary folder; the path is empty when none could be made.
int open_spool(fs::path& path) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (!ec) {
    for (int i = 0; i < 8; ++i) {
      path = dir / ("orvane-upload-" + random_hex(16));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
      if (errno != EEXIST) break;
    }
  }
  path.clear();
  return -1;
}

// An open descriptor, closed when it goes.
class SpoolFd {
 public:
  SpoolFd() = default;
  explicit SpoolFd(int fd) : fd_(fd) {}
  SpoolFd(SpoolFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SpoolFd& operator=(SpoolFd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~SpoolFd() { close(); }
  bool is_open() const { return fd_ >= 0; }
  bool write(const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool close() {
    if (fd_ < 0) return true;
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0;
  }

 private:
  int fd_ = -1;
};

// multipart/form-data read piece by piece: text fields into the form, files into temporary files.
class MultipartSink {
 public:
  MultipartSink(Request& r, std::string boundary) : r_(r), delim_("\r\n--" + std::move(boundary)) {
    pending_ = "\r\n";  // the first delimiter has no line end before it
  }

  // False when the content is not multipart as announced.
  void feed(const char* data, size_t n) {
    pending_.append(data, n);
    process();
  }
  void finish() {
    process();
    if (state_ != State::Done) throw HttpError(400, "请求内容不完整");
  }
  bool write_failed() const { return write_failed_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };

  void process() {
    while (true) {
      switch (state_) {
        case State::Preamble: {
          size_t at = pending_.find(delim_);
          if (at == std::string::npos) {
            keep_tail(delim_.size());
            return;
          }
          pending_.erase(0, at + delim_.size());
          state_ = State::AfterDelimiter;
          break;
        }
        case State::AfterDelimiter: {
          if (pending_.size() < 2) return;
          if (pending_.compare(0, 2, "--") == 0) {
            state_ = State::Done;
            pending_.clear();
            return;
          }
          size_t eol = pending_.find("\r\n");
          if (eol == std::string::npos) {
            if (pending_.size() > 1024) throw HttpError(400, "请求内容不完整");
            return;
          }
          pending_.erase(0, eol + 2);
          state_ = State::Headers;
          break;
        }
        case State::Headers: {
          size_t end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (pending_.size() > kHeaderLimit) throw HttpError(400, "请求内容不完整");
            return;
          }
          begin_part(pending_.substr(0, end + 2));
          pending_.erase(0, end + 4);
          state_ = State::Body;
          break;
        }
        case State::Body: {
          size_t at = pending_.find(delim_);
          if (at == std::string::npos) {
            // keep what could be the start of a delimiter
            size_t keep = std::min(pending_.size(), delim_.size() - 1);
            write_part(pending_.data(), pending_.size() - keep);
            pending_.erase(0, pending_.size() - keep);
            return;
          }
          write_part(pending_.data(), at);
          end_part();
          pending_.erase(0, at + delim_.size());
          state_ = State::AfterDelimiter;
          break;
        }
        case State::Done:
          pending_.clear();
          return;
      }
    }
  }

  void keep_tail(size_t n) {
    if (pending_.size() > n) pending_.erase(0, pending_.size() - n);
  }

  void begin_part(const std::string& headers) {
    part_ = Part();
    size_t pos = 0;
    while (pos < headers.size()) {
      size_t eol = headers.find("\r\n", pos);
      if (eol == std::string::npos) eol = headers.size();
      std::string_view line(headers.data() + pos, eol - pos);
      pos = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (iequals(name, "Content-Disposition")) {
        part_.field = header_param(value, "name").value_or("");
        if (auto fn = header_param(value, "filename")) {
          part_.is_file = true;
          part_.filename = *fn;
        }
      } else if (iequals(name, "Content-Type")) {
        part_.content_type = std::string(value);
      }
    }
    // A part with a file name, even an empty one, is a file (the page's empty file input).
    if (part_.is_file) {
      UploadedFile uf;
      uf.field = part_.field;
      uf.filename = part_.filename;
      uf.content_type = part_.content_type;
      part_.out = SpoolFd(open_spool(uf.path));
      part_.file_index = r_.files.size();
      r_.files.push_back(std::move(uf));
      if (!part_.out.is_open()) write_failed_ = true;
    } else {
      part_.is_file = false;
    }
    charge_fields(kPartCharge + part_.field.size());
  }

  // Text fields are held in memory: each and all of them are capped.
  void charge_fields(size_t n) {
    fields_bytes_ += n;
    if (fields_bytes_ > kFieldsLimit) throw HttpError(413, "请求内容过大（上限 " + mib(kFieldsLimit) + "）");
  }

  void write_part(const char* data, size_t n) {
    if (n == 0) return;
    if (part_.is_file && r_.check_file_head && !part_.head_checked) {
      part_.head.append(data, std::min(n, Request::kFileHeadBytes - part_.head.size()));
      if (part_.head.size() >= Request::kFileHeadBytes) check_head();
    }
    if (part_.is_file) {
      if (part_.out.is_open() && !part_.out.write(data, n)) write_failed_ = true;
      r_.files[part_.file_index].size += n;
    } else {
      if (part_.text.size() + n > kFieldLimit) throw HttpError(413, "请求内容过大（上限 " + mib(kFieldLimit) + "）");
      charge_fields(n);
      part_.text.append(data, n);
    }
  }

  // The route's check of a file's first bytes; it may refuse the request (BodyRefused).
  void check_head() {
    part_.head_checked = true;
    r_.check_file_head(r_.files[part_.file_index], part_.head);
  }

  void end_part() {
    if (part_.is_file && r_.check_file_head && !part_.head_checked) check_head();
    if (part_.is_file) {
      if (!part_.out.close()) write_failed_ = true;
    } else if (!part_.field.empty() || !part_.text.empty()) {
      r_.form.emplace(part_.field, std::move(part_.text));
    }
    part_ = Part();
  }

  struct Part {
    bool is_file = false;
    std::string field, filename, content_type, text;
    std::string head;  // the first bytes of a file, for the route's check
    bool head_checked = false;
    SpoolFd out;
    size_t file_index = 0;
  };

  Request& r_;
  std::string delim_;
  std::string pending_;
  State state_ = State::Preamble;
  Part part_;
  bool write_failed_ = false;
  size_t fields_bytes_ = 0;
};

// A single byte range of a file of `size` bytes: nothing when the header asks for none or for
// several (the whole file is sent); `unsatisfiable` when it lies outside the file.
struct ByteRange {
  uint64_t first = 0, last = 0;
  bool unsatisfiable = false;
};
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size) {
  if (!istarts_with(header, "bytes=")) return std::nullopt;
  std::string_view clip_spec = header.substr(6);
  if (clip_spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = clip_spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, uint64_t& out) {
    if (t.empty() || t.size() > 19) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  ByteRange r;
  std::string_view a = clip_spec.substr(0, dash), b = clip_spec.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!number(b, y)) return std::nullopt;
    if (y == 0 || size == 0) {
      r.unsatisfiable = true;
      return r;
    }
    r.first = y >= size ? 0 : size - y;
    r.last = size - 1;
    return r;
  }
  if (!number(a, x)) return std::nullopt;
  if (!b.empty() && (!number(b, y) || y < x)) return std::nullopt;
  if (x >= size) {
    r.unsatisfiable = true;
    return r;
  }
  r.first = x;
  r.last = b.empty() ? size - 1 : std::min(y, size - 1);
  return r;
}

// Synchronous reads on a socket with a deadline, for parsers that read a request body on the
// handler's own thread.
class DeadlineReader {
 public:
  DeadlineReader(tcp::socket& socket, std::function<Clock::time_point()> deadline)
      : socket_(socket), deadline_(std::move(deadline)) {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
  }
  ~DeadlineReader() {
    beast::error_code ec;
    socket_.non_blocking(false, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    const auto until = deadline_();
    while (true) {
      size_t n = socket_.read_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      pollfd p{socket_.native_handle(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  std::function<Clock::time_point()> deadline_;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Threads for work that may take long: a loop whose runner stays in a handler, stream pieces.
// A task goes to an idle thread; without one, an urgent task gets a new thread at once and the
// others wait in turn until `grow` (called every millisecond while tasks wait) sees the first one
// waiting too long, so a burst of quick tasks starts no crowd of threads. Beyond a few spares,
// threads leave after a second without work.
class Workers {
 public:
  explicit Workers(size_t cap) : cap_(std::max<size_t>(cap, kSpare + 1)) {}
  ~Workers() { join(); }

  // Called when a task had to wait for a thread.
  std::function<void()> on_wait;

  // `urgent` tasks go before the others and never wait for a thread.
  void submit(std::function<void()> fn, bool urgent = false) {
    bool waits = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      Task t{std::move(fn), Clock::now()};
      if (urgent) queue_.push_front(std::move(t));
      else queue_.push_back(std::move(t));
      if (queue_.size() <= idle_) {
        cv_.notify_one();
      } else if (urgent || threads_ == 0) {
        spawn();
      } else {
        waits = true;
      }
    }
    if (waits && on_wait) on_wait();
  }

  // Starts the spare threads (once, after the first tasks have theirs).
  void start_spares() {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < kSpare; ++i) spawn();
  }

  // Gives a new thread to the first waiting task when it has waited `after`; true while tasks wait.
  bool grow(std::chrono::nanoseconds after) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() <= idle_) return false;
    if (Clock::now() - queue_.front().queued >= after && threads_ < cap_) spawn();
    return true;
  }

  // Runs what is queued, then waits for every thread to end; later tasks are dropped.
  void join() {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  struct Task {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  void spawn() {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (!queue_.empty()) {
        std::function<void()> fn = std::move(queue_.front().fn);
        queue_.pop_front();
        lock.unlock();
        try {
          fn();
        } catch (...) {
          log_err_line("[http] worker task failed: " + failure_text(std::current_exception()));
        }
        fn = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      // the first few idle threads wait as long as it takes; the others leave after a second
      const bool spare = idle_ < kSpare;
      auto ready = [&] { return !queue_.empty() || stopping_; };
      ++idle_;
      bool woken = true;
      if (spare) cv_.wait(lock, ready);
      else woken = cv_.wait_for(lock, std::chrono::seconds(1), ready);
      --idle_;
      if (!woken && idle_ >= kSpare) break;
    }
    --threads_;
    gone_.notify_all();
  }

  static constexpr size_t kSpare = 2;  // idle threads that stay however long they wait
  std::mutex mu_;
  std::condition_variable cv_, gone_;
  std::deque<Task> queue_;
  size_t cap_, threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

// The thread that runs a loop. `busy_since` (steady-clock nanoseconds, 0 when not) is set while
// it is in a handler, for the watchdog that hands the loop over when it stays there.
struct alignas(64) Runner {
  std::atomic<int64_t> busy_since{0};
  std::atomic<uint64_t> entries{0};
};

// The runner of the loop this thread is running, if any.
thread_local Runner* t_runner = nullptr;

}  // namespace

class Connection;

// One event loop: its own io_context, run by one runner at a time (two while a runner that was
// handed over finishes its handler).
struct Loop {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::atomic<Runner*> runner{nullptr};
};

struct HttpServer::Impl {
  const Router& router;
  HttpServerOptions opts;
  // before the I/O objects: connections left in the contexts unregister when they go
  std::mutex conns_mu;
  std::map<Connection*, std::weak_ptr<Connection>> conns;
  std::atomic<bool> launched{false};
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  int port = -1;
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next_loop = 0;
  std::optional<tcp::acceptor> acceptor;  // on the first loop
  std::optional<net::steady_timer> accept_pause;  // after a failed accept for want of resources
  bool accept_starved = false;  // logged since the last accepted connection
  std::thread thread;
  // runners are kept until the server goes: the watchdog may still look at one that left
  std::mutex runners_mu;
  std::vector<std::unique_ptr<Runner>> runners;
  std::vector<Runner*> free_runners;
  // the watchdog
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  std::atomic<bool> watch_asleep{false};
  bool watch_stop = false;
  std::thread watchdog;
  // run() waits here until stop() asks, then stop() until run() has ended
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool stop_asked = false;
  bool run_ended = false;
  // last: its tasks hold connections of the loops
  Workers workers;

  Impl(const Router& r, HttpServerOptions o)
      : router(r), opts(o), loops(make_loops(o.loops)), workers(o.max_threads) {
    acceptor.emplace(loops.front()->ioc);
    accept_pause.emplace(loops.front()->ioc);
  }

  ~Impl() {
    workers.join();
    // what the first loop still holds (an accept) may own a socket of another loop: it goes first
    accept_pause.reset();
    acceptor.reset();
    loops.front().reset();
    loops.clear();
  }

  static std::vector<std::unique_ptr<Loop>> make_loops(int n) {
    if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::unique_ptr<Loop>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Loop>());
    return out;
  }

  void accept();
  // Accepts again after 100 ms; the first of a run of failures is logged.
  void pause_accept(const std::string& reason);
  bool run();
  void stop();
  void wait_ended();
  void run_loop(Loop& loop);
  void hand_over(Loop& loop, Runner* from);
  void watch();
  // Called by a runner entering a handler: wakes the watchdog when it sleeps.
  void poke_watchdog() {
    if (!watch_asleep.load()) return;
    std::lock_guard<std::mutex> lock(watch_mu);
    watch_asleep = false;
    watch_cv.notify_one();
  }
};

// Marks the runner as in a handler for as long as it lives.
class BusyMark {
 public:
  explicit BusyMark(HttpServer::Impl& srv) : runner_(t_runner) {
    if (!runner_) return;
    runner_->entries.store(runner_->entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    runner_->busy_since.store(now_ns());
    srv.poke_watchdog();
  }
  ~BusyMark() {
    if (runner_) runner_->busy_since.store(0, std::memory_order_release);
  }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  Runner* runner_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, tcp::socket socket)
      : srv_(srv), stream_(std::move(socket)), strand_(stream_.get_executor()), timer_(strand_) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = ep.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void start() {
    {
      std::lock_guard<std::mutex> lock(srv_.conns_mu);
      srv_.conns[this] = weak_from_this();
    }
    net::dispatch(strand_, [self = shared_from_this()] { self->wait_for_request(); });
  }

  ~Connection() {
    std::lock_guard<std::mutex> lock(srv_.conns_mu);
    srv_.conns.erase(this);
  }

  // From any thread: ends the connection (server stop).
  void shutdown() {
    net::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // ---- the request body, read for a handler on its own thread ----
  void load_body(Request& r);

 private:
  // ---- reading requests ----
  void wait_for_request() {
    if (closed_) return;
    if (watching_) {
      // the read behind the stream ends first; the next request follows it
      resume_after_watch_ = true;
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    if (buffer_.size() > 0) return read_head();
    // an idle connection waits for the first byte of its next request without a deadline on the head
    stream_.expires_after(seconds(srv_.opts.idle_timeout));
    stream_.async_read_some(buffer_.prepare(4096), net::bind_executor(strand_, [self = shared_from_this()](
                                                                                  beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->read_head();
    }));
  }

  void read_head() {
    head_.emplace();
    head_->header_limit(kHeaderLimit);
    head_->body_limit(boost::none);
    stream_.expires_after(seconds(srv_.opts.head_timeout));
    http::async_read_header(stream_, buffer_, *head_,
                            net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->on_head(ec);
                            }));
  }

  void on_head(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::bad_target || ec == http::error::bad_method ||
          ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_version ||
          ec == http::error::bad_line_ending || ec == http::error::bad_content_length ||
          ec == http::error::bad_transfer_encoding || ec == http::error::bad_chunk) {
        return send_plain_error(400, "Bad Request");
      }
      return close();
    }
    stream_.expires_never();
    auto& msg = head_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->remote_addr = remote_addr_;
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    keep_alive_ = msg.keep_alive();
    head_only_ = req->method == "HEAD";
    range_header_ = std::string(msg[http::field::range]);
    has_body_ = !head_->is_done();
    body_complete_ = !has_body_;
    if (has_body_) {
      std::weak_ptr<Connection> weak = weak_from_this();
      req->body_loader = [weak](Request& r) {
        if (auto self = weak.lock()) self->load_body(r);
        else throw HttpError(400, "请求内容不完整");
      };
    }
    // The handler runs here, on the loop's thread, in this connection's strand: the reply leaves
    // from the same thread without a hand-over. Should it stay long, the loop goes on elsewhere.
    Reply reply;
    {
      BusyMark busy(srv_);
      reply = srv_.router.dispatch(*req);
    }
    req->body_loader = nullptr;
    send_reply(std::move(reply));
  }

  void send_plain_error(int status, const std::string& text) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = text;
    res->prepare_payload();
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    http::async_write(stream_, *res, net::bind_executor(strand_, [self = shared_from_this(), res](
                                                                     beast::error_code, size_t) { self->close(); }));
  }

  // ---- writing replies ----
  template <class Message>
  void fill_head(Message& res, const Reply& reply) {
    res.result(static_cast<unsigned>(reply.status));
    res.version(11);
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
      if (iequals(k, "Content-Type")) has_type = true;
      if (iequals(k, "Connection")) {
        if (iequals(v, "close")) keep_alive_ = false;
        continue;
      }
      res.insert(k, v);
    }
    if (!has_type && !reply.content_type.empty() && reply.status != 304)
      res.set(http::field::content_type, reply.content_type);
    if (!body_complete_) keep_alive_ = false;  // an unread body cannot be skipped safely
    if (srv_.stopping.load()) keep_alive_ = false;
    res.set(http::field::connection, keep_alive_ ? "keep-alive" : "close");
  }

  void send_reply(Reply reply) {
    if (closed_) return;
    if (reply.stream) return send_stream(std::move(reply));
    if (reply.file) return send_file(std::move(reply));
    auto res = std::make_shared<http::response<http::string_body>>();
    fill_head(*res, reply);
    const bool bodiless = reply.status == 304 || reply.status == 204 || (reply.status >= 100 && reply.status < 200);
    if (!bodiless) res->set(http::field::content_length, std::to_string(reply.body.size()));
    if (!head_only_ && !bodiless) res->body() = std::move(reply.body);
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    if (head_only_ || bodiless) sr->split(true);
    write_message(res, sr, head_only_ || bodiless);
  }

  template <class Res, class Ser>
  void write_message(std::shared_ptr<Res> res, std::shared_ptr<Ser> sr, bool header_only) {
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    auto done = net::bind_executor(strand_, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->finish_reply();
    });
    if (header_only) {
      http::async_write_header(stream_, *sr, std::move(done));
    } else {
      http::async_write(stream_, *sr, std::move(done));
    }
  }

  void finish_reply() {
    stream_.expires_never();
    if (!keep_alive_) return close();
    wait_for_request();
  }

  // A file reply, with a single byte range when asked for one.
  void send_file(Reply reply) {
    int fd = ::open(reply.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Reply nf = html_reply("<!doctype html><title>404 Not Found</title><h1>404 Not Found</h1>\n", 404);
      return send_reply(std::move(nf));
    }
    struct stat st {};
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : reply.file->size;
    file_fd_ = fd;
    file_pos_ = 0;
    file_end_ = size;
    auto res = std::make_shared<http::response<http::empty_body>>();
    if (reply.status == 200) {
      reply.set_header("Accept-Ranges", "bytes");
      std::string range = range_header_;
      if (!range.empty()) {
        if (auto r = parse_range(range, size)) {
          if (r->unsatisfiable) {
            ::close(fd);
            file_fd_ = -1;
            Reply bad = text_reply("Range Not Satisfiable", 416);
            bad.set_header("Content-Range", "bytes */" + std::to_string(size));
            return send_reply(std::move(bad));
          }
          reply.status = 206;
          reply.set_header("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) +
                                                "/" + std::to_string(size));
          file_pos_ = r->first;
          file_end_ = r->last + 1;
        }
      }
    }
    fill_head(*res, reply);
    res->set(http::field::content_length, std::to_string(file_end_ - file_pos_));
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    http::async_write_header(stream_, *sr, net::bind_executor(strand_, [self = shared_from_this(), res, sr](
                                                                           beast::error_code ec, size_t) {
      if (ec) return self->end_file(true);
      if (self->head_only_) return self->end_file(false);
      self->write_file_chunk();
    }));
  }

  void write_file_chunk() {
    if (file_pos_ >= file_end_) return end_file(false);
    file_chunk_.resize(static_cast<size_t>(std::min<uint64_t>(kFileChunk, file_end_ - file_pos_)));
    ssize_t n = ::pread(file_fd_, file_chunk_.data(), file_chunk_.size(), static_cast<off_t>(file_pos_));
    if (n <= 0) return end_file(true);  // the file shrank: the reply cannot be completed
    file_pos_ += static_cast<uint64_t>(n);
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    net::async_write(stream_, net::buffer(file_chunk_.data(), static_cast<size_t>(n)),
                     net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->end_file(true);
                       self->write_file_chunk();
                     }));
  }

  void end_file(bool failed) {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    file_chunk_ = {};
    if (failed) return close();
    finish_reply();
  }

  // ---- streamed replies ----
  void send_stream(Reply reply) {
    stream_body_ = reply.stream;
    async_body_ = std::dynamic_pointer_cast<AsyncStreamBody>(stream_body_);
    auto res = std::make_shared<http::response<http::empty_body>>();
    fill_head(*res, reply);
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    http::async_write_header(stream_, *sr, net::bind_executor(strand_, [self = shared_from_this(), res, sr](
                                                                           beast::error_code ec, size_t) {
      if (ec) return self->stream_gone();
      if (self->head_only_) {
        self->release_body();
        return self->finish_reply();
      }
      self->watch_client();
      if (self->async_body_) {
        std::weak_ptr<Connection> weak = self;
        self->async_body_->set_wake([weak] {
          if (auto c = weak.lock()) net::post(c->strand_, [c] { c->on_wake(); });
        });
      }
      self->pump(false);
    }));
  }

  // Reads behind the stream to notice a client that went away (a pipelined request stays buffered).
  void watch_client() {
    if (watching_ || closed_ || buffer_.size() >= kWatchLimit) return;
    watching_ = true;
    stream_.socket().async_read_some(
        buffer_.prepare(4096), net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->watching_ = false;
          self->buffer_.commit(n);
          if (ec == net::error::operation_aborted && self->resume_after_watch_ && !self->closed_) {
            self->resume_after_watch_ = false;
            return self->wait_for_request();
          }
          if (ec) {
            self->resume_after_watch_ = false;
            if (self->stream_body_) self->stream_gone();
            else self->close();
            return;
          }
          if (self->stream_body_) return self->watch_client();
          if (self->resume_after_watch_) {
            self->resume_after_watch_ = false;
            self->wait_for_request();
          }
        }));
  }

  void on_wake() {
    if (writing_ && async_body_ && async_body_->over_limit()) return stream_gone();  // it stopped reading
    if (pulling_) {
      rewake_ = true;  // the piece being computed may have missed what woke us
      return;
    }
    if (!waiting_ || !stream_body_) return;
    waiting_ = false;
    timer_.cancel();
    pump(false);
  }

  // What a stream body gave when asked for its next piece.
  struct Next {
    enum Kind { Piece, Pending, End, Drop, Failed } kind = End;
    std::string piece;
  };

  static Next ask(StreamBody& body, AsyncStreamBody* async, bool idle_tick) {
    Next n;
    try {
      if (!async) {
        auto piece = body.next();
        n.kind = piece ? Next::Piece : Next::End;
        if (piece) n.piece = std::move(*piece);
        return n;
      }
      switch (async->poll(n.piece, idle_tick)) {
        case AsyncStreamBody::Poll::Piece: n.kind = Next::Piece; break;
        case AsyncStreamBody::Poll::Pending: n.kind = Next::Pending; break;
        case AsyncStreamBody::Poll::End: n.kind = Next::End; break;
        case AsyncStreamBody::Poll::Drop: n.kind = Next::Drop; break;
      }
    } catch (...) {
      log_err_line("[http] event stream failed, reply ended: " + failure_text(std::current_exception()));
      n.kind = Next::Failed;
    }
    return n;
  }

  // The next piece is computed on a worker (a snapshot or a blocking body may take long), then
  // the connection carries on in its strand.
  void pump(bool idle_tick) {
    if (!stream_body_ || writing_) return;
    writing_ = true;
    pulling_ = true;
    rewake_ = false;
    srv_.workers.submit([self = shared_from_this(), body = stream_body_, async = async_body_, idle_tick] {
      Next n = ask(*body, async.get(), idle_tick);
      net::post(self->strand_, [self, n = std::move(n)]() mutable { self->on_next(std::move(n)); });
    });
  }

  void on_next(Next n) {
    writing_ = false;
    pulling_ = false;
    if (!stream_body_) {  // the client went away meanwhile: its close waited for this piece
      if (auto body = std::exchange(pending_close_, nullptr)) close_quietly(*body);
      return;
    }
    switch (n.kind) {
      case Next::Piece: return write_piece(std::move(n.piece));
      case Next::End: return end_stream(false);
      case Next::Drop: return stream_gone();
      case Next::Failed: return stream_failed();
      case Next::Pending:
        if (std::exchange(rewake_, false)) return pump(false);
        waiting_ = true;
        timer_.expires_after(async_body_->pending_wait());
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (ec || !self->waiting_) return;
          self->waiting_ = false;
          self->pump(true);
        });
        return;
    }
  }

  void write_piece(std::string piece) {
    if (piece.empty()) return net::post(strand_, [self = shared_from_this()] { self->pump(false); });
    writing_ = true;
    auto data = std::make_shared<std::string>(std::move(piece));
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    net::async_write(stream_, http::make_chunk(net::buffer(*data)),
                     net::bind_executor(strand_, [self = shared_from_this(), data](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) return self->stream_gone();
                       self->stream_.expires_never();
                       self->pump(false);
                     }));
  }

  void end_stream(bool close_body) {
    if (close_body) release_body();
    stream_body_.reset();
    async_body_.reset();
    timer_.cancel();
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    net::async_write(stream_, http::make_chunk_last(),
                     net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->finish_reply();
                     }));
  }

  // The body failed: the reply ends without its last chunk and the connection with it.
  void stream_failed() {
    release_body();
    close();
  }

  // The client went away (or fell too far behind): the body is closed, the worker runs on.
  void stream_gone() {
    release_body();
    close();
  }

  // Closes the streamed body once; a piece still computed on a worker closes it when it returns.
  void release_body() {
    auto body = std::move(stream_body_);
    async_body_.reset();
    if (!body) return;
    if (pulling_) pending_close_ = std::move(body);
    else close_quietly(*body);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    waiting_ = false;
    release_body();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  friend struct HttpServer::Impl;

  HttpServer::Impl& srv_;
  beast::tcp_stream stream_;
  net::any_io_executor strand_;  // the socket's own: a strand of its loop
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::string remote_addr_;
  std::string range_header_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool has_body_ = false;
  std::atomic<bool> body_complete_{true};
  std::atomic<bool> closed_{false};
  // streamed replies
  std::shared_ptr<StreamBody> stream_body_;
  std::shared_ptr<AsyncStreamBody> async_body_;
  std::shared_ptr<StreamBody> pending_close_;
  bool writing_ = false;
  bool pulling_ = false;   // a worker is computing the next piece
  bool rewake_ = false;    // woken while it was
  bool waiting_ = false;
  bool watching_ = false;
  bool resume_after_watch_ = false;
  // file replies
  int file_fd_ = -1;
  uint64_t file_pos_ = 0, file_end_ = 0;
  std::string file_chunk_;
};

void Connection::load_body(Request& r) {
  const HttpServerOptions& opts = srv_.opts;
  std::string ct = r.header("Content-Type");
  bool multipart = istarts_with(ct, "multipart/form-data");
  uint64_t limit = multipart ? (r.upload_limit ? r.upload_limit : opts.upload_body_limit) : opts.json_body_limit;
  std::string too_large = std::string(multipart ? "上传文件过大" : "请求内容过大") + "（上限 " + mib(limit) + "）";
  std::string cl = r.header("Content-Length");
  uint64_t length = 0;
  if (!cl.empty()) {
    try {
      size_t used = 0;
      length = std::stoull(cl, &used);
      if (used != cl.size()) throw std::invalid_argument(cl);
    } catch (...) {
      throw HttpError(400, "Content-Length 无效");
    }
    if (length > limit) throw HttpError(413, too_large);
  }
  std::unique_ptr<MultipartSink> sink;
  if (multipart) {
    auto boundary = header_param(ct, "boundary");
    if (!boundary || boundary->empty()) throw HttpError(400, "请求内容不完整");
    sink = std::make_unique<MultipartSink>(r, *boundary);
  }
  if (istarts_with(r.header("Expect"), "100-continue")) {
    beast::error_code ec;
    net::write(stream_.socket(), net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
  }

  // Deadline by size: 10 s plus one second for every 256 KiB; chunked bodies get 30 s a piece.
  // The body is read here, on the handler's thread (the connection has no other operation now).
  const bool sized = !cl.empty();
  const auto started = Clock::now();
  const auto whole = std::chrono::seconds(10) + std::chrono::seconds(length / (256 * 1024));
  DeadlineReader reader(stream_.socket(), [&] {
    return sized ? started + whole : Clock::now() + std::chrono::seconds(30);
  });
  http::request_parser<http::buffer_body> parser(std::move(*head_));
  parser.body_limit(boost::none);
  head_.reset();
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    beast::error_code ec;
    http::read_some(reader, buffer_, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t n = buf.size() - parser.get().body().size;
    total += n;
    if (total > limit) throw HttpError(413, too_large);
    if (n > 0) {
      if (sink) sink->feed(buf.data(), n);
      else r.body.append(buf.data(), n);
    }
    if (ec) throw HttpError(400, "请求内容不完整");
  }
  if (sink) {
    sink->finish();
    if (sink->write_failed()) throw HttpError(500, "无法写入上传文件的临时副本");
  } else if (istarts_with(ct, "application/x-www-form-urlencoded")) {
    parse_urlencoded(r.body, r.form);
  }
  body_complete_ = true;
}

namespace {

bool out_of_resources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

void HttpServer::Impl::accept() {
  // connections are spread over the loops in turn; each lives on its loop's strand of its own
  Loop& loop = *loops[next_loop % loops.size()];
  try {
    acceptor->async_accept(net::make_strand(loop.ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (stopping.load() || !acceptor->is_open()) return;
      if (!ec) {
        accept_starved = false;
        auto c = std::make_shared<Connection>(*this, std::move(socket));
        c->start();
      } else if (out_of_resources(ec)) {
        // the waiting connection stays ready: accepting again at once would spin until a
        // descriptor or memory is free
        return pause_accept(ec.message());
      }
      accept();
    });
  } catch (const std::exception& e) {
    // a loop's first socket sets up its reactor, which needs descriptors too
    return pause_accept(e.what());
  }
  ++next_loop;
}

void HttpServer::Impl::pause_accept(const std::string& reason) {
  if (!accept_starved) {
    accept_starved = true;
    log_err_line("[http] accept failed (" + reason + "); retrying every 100 ms");
  }
  accept_pause->expires_after(std::chrono::milliseconds(100));
  accept_pause->async_wait([this](beast::error_code ec) {
    if (ec || stopping.load() || !acceptor->is_open()) return;
    accept();
  });
}

// Runs the loop until it is handed over (then leaves once its handler is done) or stopped.
void HttpServer::Impl::run_loop(Loop& loop) {
  Runner* me = nullptr;
  {
    std::lock_guard<std::mutex> lock(runners_mu);
    if (free_runners.empty()) {
      runners.push_back(std::make_unique<Runner>());
      free_runners.push_back(runners.back().get());
    }
    me = free_runners.back();
    free_runners.pop_back();
  }
  Runner* none = nullptr;
  if (loop.runner.compare_exchange_strong(none, me)) {
    t_runner = me;
    while (true) {
      try {
        if (loop.ioc.run_one() == 0) break;  // stopped
      } catch (...) {
        log_err_line("[http] event loop task failed: " + failure_text(std::current_exception()));
      }
      if (loop.runner.load() == me) continue;
      // handed over while in a handler: take the loop back if nobody has yet, else leave it
      none = nullptr;
      if (!loop.runner.compare_exchange_strong(none, me)) break;
    }
    t_runner = nullptr;
  }
  std::lock_guard<std::mutex> lock(runners_mu);
  free_runners.push_back(me);
}

void HttpServer::Impl::hand_over(Loop& loop, Runner* from) {
  if (!loop.runner.compare_exchange_strong(from, nullptr)) return;
  workers.submit([this, &loop] { run_loop(loop); }, true);
}

// Hands over every loop whose runner has stayed in one handler for a while. It looks every
// millisecond while requests come, and sleeps when none has for a while.
void HttpServer::Impl::watch() {
  constexpr int64_t kHandOverNs = 2'000'000;  // also how long a task may wait for a thread
  constexpr int kQuietTicks = 200;
  std::unique_lock<std::mutex> lock(watch_mu);
  int quiet = 0;
  uint64_t last_entries = 0;
  while (!watch_stop) {
    bool busy = false;
    uint64_t entries = 0;
    const int64_t now = now_ns();
    for (auto& loop : loops) {
      Runner* r = loop->runner.load();
      if (!r) continue;
      entries += r->entries.load(std::memory_order_relaxed);
      const int64_t since = r->busy_since.load();
      if (since == 0) continue;
      busy = true;
      if (now - since >= kHandOverNs) hand_over(*loop, r);
    }
    if (workers.grow(std::chrono::nanoseconds(kHandOverNs))) busy = true;
    quiet = busy || entries != last_entries ? 0 : quiet + 1;
    last_entries = entries;
    if (quiet < kQuietTicks) {
      watch_cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return watch_stop; });
      continue;
    }
    // going to sleep: a runner entering a handler or a task waiting for a thread from here on
    // sees it and wakes us
    watch_asleep = true;
    bool entered = false;
    for (auto& loop : loops) {
      Runner* r = loop->runner.load();
      if (r && r->busy_since.load() != 0) entered = true;
    }
    if (entered || workers.grow(std::chrono::nanoseconds(kHandOverNs))) {
      watch_asleep = false;
      continue;
    }
    watch_cv.wait(lock, [&] { return !watch_asleep.load() || watch_stop; });
    quiet = 0;
  }
}

bool HttpServer::Impl::run() {
  if (port < 0 || !acceptor->is_open()) return false;
  bool expected = false;
  if (!launched.compare_exchange_strong(expected, true)) return false;
  {
    std::lock_guard<std::mutex> lock(run_mu);
    stop_asked = run_ended = false;
  }
  {
    std::lock_guard<std::mutex> lock(watch_mu);
    watch_stop = false;
  }
  watchdog = std::thread([this] { watch(); });
  workers.on_wait = [this] { poke_watchdog(); };
  for (auto& loop : loops) workers.submit([this, l = loop.get()] { run_loop(*l); }, true);
  workers.start_spares();
  net::post(loops.front()->ioc, [this] { accept(); });
  running = true;  // every thread of the server is there
  // every loop runs on a worker; this thread waits for stop(), then for their end
  {
    std::unique_lock<std::mutex> lock(run_mu);
    run_cv.wait(lock, [&] { return stop_asked; });
  }
  workers.join();
  {
    std::lock_guard<std::mutex> lock(watch_mu);
    watch_stop = true;
    watch_cv.notify_all();
  }
  watchdog.join();
  running = false;
  {
    std::lock_guard<std::mutex> lock(run_mu);
    run_ended = true;
  }
  run_cv.notify_all();
  return true;
}

void HttpServer::Impl::stop() {
  if (!launched.load()) return;
  if (stopping.exchange(true)) return wait_ended();
  auto listener_closed = std::make_shared<std::atomic<bool>>(false);
  net::post(loops.front()->ioc, [this, listener_closed] {
    beast::error_code ec;
    acceptor->close(ec);
    accept_pause->cancel();
    *listener_closed = true;
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard<std::mutex> lock(conns_mu);
      for (auto& [p, w] : conns)
        if (auto c = w.lock()) all.push_back(std::move(c));
    }
    for (auto& c : all) c->shutdown();
  });
  // handlers still running finish on their own; their replies find the connection closed
  for (int i = 0; i < 200; ++i) {
    if (listener_closed->load()) {
      std::lock_guard<std::mutex> lock(conns_mu);
      if (conns.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& loop : loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  {
    std::lock_guard<std::mutex> lock(run_mu);
    stop_asked = true;
  }
  run_cv.notify_all();
  wait_ended();
}

void HttpServer::Impl::wait_ended() {
  if (t_runner) return;  // called from a handler: run() ends once it returns
  std::unique_lock<std::mutex> lock(run_mu);
  run_cv.wait(lock, [&] { return run_ended; });
}

HttpServer::HttpServer(const Router& router, HttpServerOptions opts)
    : impl_(std::make_unique<Impl>(router, opts)) {
  std::signal(SIGPIPE, SIG_IGN);
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string& host, int port) {
  beast::error_code ec;
  auto addr = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return impl_->port = -1;
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = *impl_->acceptor;
  if (a.is_open()) a.close(ec);
  a.open(ep.protocol(), ec);
  if (ec) return impl_->port = -1;
  ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    return impl_->port = -1;
  }
  impl_->port = a.local_endpoint(ec).port();
  return impl_->port;
}

bool HttpServer::listen() { return impl_->run(); }

void HttpServer::start() {
  if (impl_->port < 0) return;
  impl_->thread = std::thread([this] { impl_->run(); });
  for (int i = 0; i < 2500 && !impl_->running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpServer::stop() {
  impl_->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool HttpServer::running() const { return impl_->running.load(); }
int HttpServer::port() const { return impl_->port; }

}  // namespace orvane::web
