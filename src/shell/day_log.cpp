/*
 * Swaps file descriptors 1 and 2 for pipes and lets one reader thread copy each chunk to the saved
 * console descriptors first, then in whole lines to a dated file. setup_global_logging builds the
 * Tee and publishes it in g_tee, flush_output waits for the reader to catch up, and remove_tee
 * takes everything down again. g_tee_mutex guards the pointer, while Tee::lock guards the file
 * writes and the unfinished lines. If the pipes cannot be made, only the text passing through
 * log_line is copied.
 */
#include "shell/day_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "core/config.h"

namespace orvane::shell {

namespace {

// One installed tee: the pipes that replace fds 1 and 2, the saved console fds, the file.
struct Tee {
  std::mutex lock;             // the file write of one chunk and nothing else
  int log_fd = -1;
  int console[2] = {-1, -1};   // saved fds 1 and 2
  int pipe_read[2] = {-1, -1};
  int wake[2] = {-1, -1};      // tells the reader to stop
  std::string pending[2];       // each stream's unfinished last line, under lock
  // True from before a read until its chunk is written, so flush_output can tell an idle reader
  // from one holding text that has already left the pipe.
  std::atomic<bool> busy{false};
  std::thread reader;
  std::filesystem::path path;
  bool fd_level = false;       // false: only log_line output is copied (set_tee)
};

std::mutex g_tee_mutex;
// Owned through this raw pointer: released into it by setup_global_logging, deleted by remove_tee.
// Null means no tee is installed.
Tee* g_tee = nullptr;

// Best effort: a failed write of the log is not reported.
void write_out(int fd, const char* data, size_t n) {
  if (fd >= 0) write_all(fd, std::string_view(data, n));
}

// The file has Windows line ends. Caller holds t.lock.
void write_log_locked(Tee& t, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // "a\nb" becomes "a\r\nb", while an existing "\r\n" gets no second '\r'.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  write_out(t.log_fd, out.data(), out.size());
}

void write_log(Tee& t, std::string_view text) {
  std::lock_guard<std::mutex> lock(t.lock);
  write_log_locked(t, text);
}

// A chunk read from stream i. Only whole lines go to the file, so a line written in pieces
// (cerr << text << endl) is never split by the other stream's output.
void write_stream_chunk(Tee& t, int i, std::string_view chunk) {
  // A stream that never sends a newline is written out unfinished at this size, so pending cannot
  // grow without bound.
  constexpr size_t kMaxPending = 64 * 1024;
  std::lock_guard<std::mutex> lock(t.lock);
  std::string& pending = t.pending[i];
  pending.append(chunk);
  // With pending "ab\ncd\nef" the last newline is at 5, so six bytes go to the file and "ef" waits
  // for the next chunk.
  const size_t end = pending.rfind('\n');
  if (end == std::string::npos) {
    if (pending.size() < kMaxPending) return;
    write_log_locked(t, pending);
    pending.clear();
    return;
  }
  write_log_locked(t, std::string_view(pending).substr(0, end + 1));
  pending.erase(0, end + 1);
}

// Writes the unfinished lines of both streams.
void write_pending(Tee& t) {
  std::lock_guard<std::mutex> lock(t.lock);
  for (std::string& pending : t.pending) {
    if (pending.empty()) continue;
    write_log_locked(t, pending);
    pending.clear();
  }
}

// Serves both streams until a byte in the wake pipe asks it to stop, and even then keeps reading
// while a pass still finds data. Nothing written before the stop request is left in the pipes.
void reader_loop(Tee* t) {
  char buf[8192];
  pollfd fds[3] = {{t->pipe_read[0], POLLIN, 0}, {t->pipe_read[1], POLLIN, 0}, {t->wake[0], POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come without POLLIN once the writers are gone; the read must still happen, as
      // its result 0 is what retires the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      // Set before the read: otherwise flush_output could find the pipe empty and the reader idle
      // while the chunk sits in buf.
      t->busy.store(true);
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        any = true;
        // the console first; a failure there never keeps the text from the file
        write_out(t->console[i], buf, static_cast<size_t>(r));
        write_stream_chunk(*t, i, std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0) {
        // poll skips negative descriptors, so a closed stream does not wake the loop over and
        // over.
        fds[i].fd = -1;  // every writer has closed it
        write_pending(*t);
      }
      t->busy.store(false);
    }
    // The wake byte is not consumed, so it is still seen after later passes have emptied the
    // pipes.
    if (!any && (fds[2].revents & POLLIN)) return;
  }
}

std::string banner_time() { return local_time("%Y-%m-%d %H:%M:%S"); }

// Accepts exactly eight digits that form a real date and fills out with its local midnight; on
// false, out is untouched. "20240229" passes, "20230229" does not.
bool parse_day(const std::string& digits, std::tm* out) {
  if (digits.size() != 8) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  std::tm tm{};
  tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(digits.substr(6, 2));
  if (tm.tm_year < 1 - 1900 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1) return false;
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = tm.tm_year + 1900;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (tm.tm_mday > days[tm.tm_mon] || (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap)) return false;
  // Lets mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  *out = tm;
  return true;
}

// Searches from the start after each removal, so a match formed by joining the two sides goes too.
// An empty what would never finish.
std::string remove_all(std::string s, const std::string& what) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
  return s;
}

}  // namespace

std::string day_log_name(double ts) { return "app_" + local_time("%Y%m%d", ts) + ".log"; }

// Age comes from the date in the name, not from the file's own times. At noon on 10 March the
// cutoff is noon on 3 March: the log of the 3rd, dated at its midnight, goes and that of the 4th
// stays.
std::vector<std::string> delete_old_day_logs(const std::filesystem::path& log_dir, double now) {
  std::vector<std::string> deleted;
  try {
    const double cutoff = now - 7 * 24 * 3600.0;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
      // One entry that fails is skipped and the rest are still handled; the outer try covers a
      // folder that cannot be listed.
      try {
        const std::string name = entry.path().filename().string();
        // The length test comes first because size() - 4 would wrap around for shorter names.
        if (name.size() < 8 || name.rfind("app_", 0) != 0 ||
            name.compare(name.size() - 4, 4, ".log") != 0)
          continue;
        std::tm tm{};
        if (!parse_day(remove_all(remove_all(name, "app_"), ".log"), &tm)) continue;
        const double day = static_cast<double>(std::mktime(&tm));
        if (day < cutoff && std::filesystem::remove(entry.path())) {
          deleted.push_back(name);
          log_line("[client] 清理旧日志: " + name);
        }
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return deleted;
}

void setup_global_logging(const std::filesystem::path& log_dir) {
  std::lock_guard<std::mutex> guard(g_tee_mutex);
  auto t = std::make_unique<Tee>();
  try {
    std::filesystem::create_directories(log_dir);
    t->path = log_dir / day_log_name(now_ts());
    // O_APPEND lets several starts on one day share the file.
    t->log_fd = ::open(t->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (t->log_fd < 0) throw std::runtime_error(std::strerror(errno));
    const std::string rule(60, '=');
    write_log(*t, "\n" + rule + "\n");
    write_log(*t, "应用启动: " + banner_time() + "\n");
    write_log(*t, rule + "\n");

    // Text still buffered must reach the original console before the descriptors are swapped, or
    // it would end up in the pipes.
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    int p1[2] = {-1, -1}, p2[2] = {-1, -1};
    if (::pipe2(p1, O_CLOEXEC) == 0 && ::pipe2(p2, O_CLOEXEC) == 0 && ::pipe2(t->wake, O_CLOEXEC) == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      // The minimum of 3 keeps the copies off the standard descriptors, even if one of those was
      // closed.
      t->console[0] = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
      t->console[1] = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
      t->pipe_read[0] = p1[0];
      t->pipe_read[1] = p2[0];
      // dup2 clears close-on-exec: children inherit the tee's pipes as their 1 and 2
      ::dup2(p1[1], 1);
      ::dup2(p2[1], 2);
      ::close(p1[1]);
      ::close(p2[1]);
      // A C stream on a pipe would normally be fully buffered, which would hold lines back from
      // the console and the file.
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      std::setvbuf(stderr, nullptr, _IONBF, 0);
      t->fd_level = true;
      t->reader = std::thread(reader_loop, t.get());
    } else {
      for (int fd : {p1[0], p1[1], p2[0], p2[1], t->wake[0], t->wake[1]})
        if (fd >= 0) ::close(fd);
      t->wake[0] = t->wake[1] = -1;
      // no pipes: copy what passes through log_line at least
      Tee* raw = t.get();
      // The raw pointer stays good because remove_tee clears this callback before deleting the
      // Tee.
      set_tee([raw](std::string_view text, bool) { write_log(*raw, text); });
    }
    g_tee = t.release();
  } catch (const std::exception& e) {
    if (t->log_fd >= 0) ::close(t->log_fd);
    log_line(std::string("[client] ⚠️ 全局日志系统启动失败: ") + e.what());
    return;
  }
  log_line(std::string("[client] ★ V") + APP_VERSION + ": 全局日志系统已启动");
  log_line("[client] 日志文件: " + path_str(g_tee->path));
  delete_old_day_logs(log_dir, now_ts());
}

std::filesystem::path day_log_path() {
  std::lock_guard<std::mutex> guard(g_tee_mutex);
  return g_tee ? g_tee->path : std::filesystem::path();
}

void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  Tee* t;
  {
    std::lock_guard<std::mutex> guard(g_tee_mutex);
    t = g_tee;
  }
  // Without the pipes there is no reader to wait for, as the callback writes to the file directly.
  if (!t || !t->fd_level) return;
  Clock& clock = io_clock();
  const double end = clock.steady() + 2;
  while (clock.steady() < end) {
    int a = 0, b = 0;
    ::ioctl(t->pipe_read[0], FIONREAD, &a);
    ::ioctl(t->pipe_read[1], FIONREAD, &b);
    // The pipes are checked before busy: if the reader has just emptied one, busy was already set
    // by then.
    if (a == 0 && b == 0 && !t->busy.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  write_pending(*t);
}

void remove_tee() {
  // Must run before the lock is taken, since flush_output locks the same non-recursive mutex.
  flush_output();
  std::lock_guard<std::mutex> guard(g_tee_mutex);
  Tee* t = g_tee;
  if (!t) return;
  g_tee = nullptr;
  if (t->fd_level) {
    ::dup2(t->console[0], 1);
    ::dup2(t->console[1], 2);
    // A child process may still hold the pipes' write ends, so end of file cannot be relied on to
    // stop the reader.
    write_out(t->wake[1], "x", 1);
    // The reader uses the descriptors and the Tee, so it has to end before they are closed and
    // deleted.
    t->reader.join();
    write_pending(*t);
    for (int fd : {t->console[0], t->console[1], t->pipe_read[0], t->pipe_read[1], t->wake[0], t->wake[1]})
      ::close(fd);
  } else {
    set_tee(nullptr);
  }
  ::close(t->log_fd);
  delete t;
}

}  // namespace orvane::shell
