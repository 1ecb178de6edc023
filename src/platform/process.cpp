// Child processes with fork + execvpe, and process facts from /proc (Linux).
//
// A Process that is destroyed while its child still runs leaves the child running (it is not
// killed); a child that has already ended is reaped so that no zombie stays behind.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"

extern char** environ;

namespace orvane::platform {

namespace {

// The error number is a parameter because clean-up before the throw, such as closing descriptors,
// may change errno.
[[noreturn]] void throw_exec(int err, const std::string& what) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + what + "'";
  switch (err) {
    case ENOENT: throw FileNotFoundError(msg);
    case EACCES:
    case EPERM: throw PermissionError(msg);
    default: throw OSError(msg);
  }
}

// Follows the shell convention: exit(3) gives 3, death by SIGKILL (9) gives 137. A program that
// itself exits with 137 looks the same.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads up to end of file, since files in /proc report no useful size beforehand. False means that
// the open failed; a later read error keeps the text read so far and still returns true.
bool read_text(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::vector<int> numeric_dirs(const char* path) {
  std::vector<int> out;
  DIR* d = ::opendir(path);
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!*n) continue;
    bool digits = true;
    for (const char* c = n; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (digits) out.push_back(std::atoi(n));
  }
  ::closedir(d);
  return out;
}

// State letter and parent pid from /proc/PID/stat; false when it cannot be read.
bool read_stat(int pid, char& state, int& ppid) {
  std::string text;
  if (!read_text("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  // The command name stands in parentheses and may itself hold spaces and ")", so the last ")"
  // marks its end. In "12 (a) b) S 1" the text from close + 2 on is "S 1".
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  std::istringstream in(text.substr(close + 2));
  in >> state >> ppid;
  return static_cast<bool>(in);
}

void close_from(int lowest, int keep) {
  // everything from `lowest` up, except `keep`
  if (keep >= lowest) {
    // close_range takes both ends inclusive: with lowest 3 and keep 7 this closes 3 to 6, and the
    // call further down goes on from 8. The loops take over when the kernel refuses the call.
    if (keep > lowest && ::syscall(SYS_close_range, lowest, keep - 1, 0) != 0) {
      for (int fd = lowest; fd < keep; ++fd) ::close(fd);
    }
    lowest = keep + 1;
  }
  if (::syscall(SYS_close_range, lowest, ~0U, 0) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    // Caps the loop, as the limit can be unknown or very large; descriptors above 65535 are not
    // reached this way.
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = lowest; fd < max; ++fd)
      if (fd != keep) ::close(fd);
  }
}

// O_APPEND puts each write at the current end, so an existing log is kept and several writers do
// not overwrite each other. The file opens in the parent, where a failure can still throw.
int open_append(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw_exec(errno, p.string());
  return fd;
}

}  // namespace

// The source keeps neither pid nor descriptor, so its destructor does not close the pipe or reap
// the child.
Process::Process(Process&& o) noexcept
    : pid_(o.pid_), stdout_fd_(o.stdout_fd_), exit_code_(o.exit_code_) {
  o.pid_ = -1;
  o.stdout_fd_ = -1;
  o.exit_code_.reset();
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (pid_ > 0 && !exit_code_) poll();  // reap the old child when it has ended
    pid_ = o.pid_;
    stdout_fd_ = o.stdout_fd_;
    exit_code_ = o.exit_code_;
    o.pid_ = -1;
    o.stdout_fd_ = -1;
    o.exit_code_.reset();
  }
  return *this;
}

Process::~Process() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  if (pid_ > 0 && !exit_code_) poll();
}

// The exit code is cached because waitpid reports an ended child only once. No value means either
// that the child still runs or that this object holds no process.
std::optional<int> Process::poll() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = decode_status(status);
  } else if (r < 0 && errno == ECHILD) {
    // not our child (or reaped elsewhere): ended when it is gone
    if (!process_alive(pid_)) exit_code_ = -1;
  }
  return exit_code_;
}

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
  // An object without a process returns no value at once, even when no timeout is given.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  if (!timeout) {
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) {
        exit_code_ = decode_status(status);
        return exit_code_;
      }
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    // not our child: watch it until it is gone
    while (!poll()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return exit_code_;
  }
  Clock& clock = io_clock();
  const double deadline = clock.steady() + std::chrono::duration<double>(*timeout).count();
  // waitpid has no timeout, so the child is polled after naps of 1, 2, 4, 8, 16, 32 and then 50
  // ms: a quick exit is noticed soon and a long wait costs little.
  auto nap = std::chrono::milliseconds(1);
  while (!poll()) {
    const double now = clock.steady();
    // Checked after the poll, so a timeout of 0 still looks at the child once.
    if (now >= deadline) return std::nullopt;
    const auto left = whole_ms(deadline - now);
    // The nap is cut to the time left so as not to overshoot the deadline; the floor of 1 ms
    // prevents a busy loop when that rounds to 0.
    std::this_thread::sleep_for(std::min(nap, std::max(left, std::chrono::milliseconds(1))));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  return exit_code_;
}

void Process::terminate() {
  // Polling first matters: once the child is reaped, its pid may belong to another process. The
  // signal is sent without waiting for the end.
  if (pid_ > 0 && !poll()) ::kill(pid_, SIGTERM);
}

void Process::kill() {
  if (pid_ > 0 && !poll()) ::kill(pid_, SIGKILL);
}

// Blocks until every holder of the write end has closed it, including grandchildren that inherited
// it. The descriptor is closed afterwards, so a second call returns an empty string.
std::string Process::read_all_stdout() {
  std::string out;
  if (stdout_fd_ < 0) return out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(stdout_fd_);
  stdout_fd_ = -1;
  return out;
}

namespace {

std::mutex& overlay_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string>& overlay() {
  static std::map<std::string, std::string> vars;
  return vars;
}

}  // namespace

// Changes what later children inherit without touching this process's own environment, which
// getenv in other threads may be reading.
void overlay_child_env(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(overlay_mutex());
  overlay()[name] = value;
}

// Gives the value a child started with inherit_env would see before SpawnOptions::env is applied.
// An overlay entry wins even when its value is empty.
std::optional<std::string> inherited_env(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(overlay_mutex());
    auto it = overlay().find(name);
    if (it != overlay().end()) return it->second;
  }
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

namespace {

// Starts the child; its pid, with the read end of the output pipe in pipe_out (-1 without).
int start_child(const std::vector<std::string>& argv, const SpawnOptions& opts, int& pipe_out) {
  pipe_out = -1;
  if (argv.empty()) throw ValueError("empty argument list");

  // Everything the child needs is built before the fork.
  std::vector<char*> args;
  // The pointers lead into the caller's strings, which stay alive during this call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Later layers win: this process's environment, then the overlay, then opts.env. Without
  // inherit_env the overlay is left out too.
  std::map<std::string, std::string> env;
  if (opts.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    std::lock_guard<std::mutex> lock(overlay_mutex());
    for (const auto& [k, v] : overlay()) env[k] = v;
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Taken only after env_strings is complete, since a growing vector could move the strings and
  // leave these pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string cwd = opts.cwd.string();

  // A stream whose descriptor stays -1 is not redirected; the child then shares this process's
  // own.
  int out_fd = -1, err_fd = -1, pipe_read = -1;
  auto close_all = [&] {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    if (pipe_read >= 0) ::close(pipe_read);
  };
  try {
    // discard_output takes precedence over the pipe and both files; pipe_stdout in turn takes
    // precedence over stdout_file.
    if (opts.discard_output) {
      out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
      if (opts.pipe_stdout) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw_exec(errno, "pipe");
        pipe_read = p[0];
        out_fd = p[1];
      } else if (opts.stdout_file) {
        out_fd = open_append(*opts.stdout_file);
      }
      if (!opts.stderr_to_stdout && opts.stderr_file) err_fd = open_append(*opts.stderr_file);
    }
  } catch (...) {
    close_all();
    throw;
  }

  // This pipe tells a failed exec from a good one. Its write end is close-on-exec, so a successful
  // execvpe closes it and the parent reads end of file; otherwise the child writes its errno
  // there. A missing program thus becomes an exception here, not an exit code of 127.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close_all();
    throw_exec(err, "pipe");
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    close_all();
    ::close(report[0]);
    ::close(report[1]);
    throw_exec(err, argv[0]);
  }
  if (pid == 0) {
    // child: only async-signal-safe calls from here
    auto fail = [&](int err) {
      // A pipe write this small is atomic, so the parent never gets part of the number. _exit then
      // leaves out the exit handlers and stdio buffers copied from the parent.
      ssize_t ignored = ::write(report[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    // The signal mask and ignored signals survive exec; without this reset the new program would
    // start with those of the forking thread.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // In a session of its own the child no longer gets the signals of this terminal, such as
    // Ctrl+C.
    if (opts.new_session) ::setsid();
    // The output files were opened before the fork, so their relative paths count from the
    // parent's folder, while a relative program path counts from cwd.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) fail(errno);
    if (opts.stderr_to_stdout && !opts.discard_output) {
      // Has to follow the redirection of stdout, as it copies whatever descriptor 1 refers to by
      // now.
      if (::dup2(1, 2) < 0) fail(errno);
    } else if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) {
      fail(errno);
    }
    // Descriptors opened elsewhere without close-on-exec would otherwise leak into the program.
    // report[1] is spared because a failing exec still has to report through it.
    close_from(3, report[1]);
    ::execvpe(args[0], args.data(), envp.data());
    fail(errno);
  }

  // parent
  ::close(report[1]);
  // While the parent holds the write end, reading the output could never reach end of file.
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    // The failed child is reaped here because no Process object will exist for it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pipe_read >= 0) ::close(pipe_read);
    throw_exec(child_err, argv[0]);
  }
  pipe_out = pipe_read;
  return pid;
}

}  // namespace

// The program has already been executed when this returns; a failed exec has thrown by then.
Process spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  int pipe_read = -1;
  int pid = start_child(argv, opts, pipe_read);
  return Process(pid, pipe_read);
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              bool merge_stderr, const SpawnOptions& opts, const std::atomic<bool>* stop) {
  // Only the output settings are overridden; folder, environment and session options of the caller
  // stay in force.
  SpawnOptions o = opts;
  o.pipe_stdout = true;
  o.discard_output = false;
  o.stdout_file.reset();
  o.stderr_to_stdout = merge_stderr;
  int fd = -1;
  // The read end stays in fd and is not handed to proc, so this function reads and closes it
  // itself.
  Process proc(start_child(argv, o, fd));
  RunResult result;
  Clock& clock = io_clock();
  const double deadline = clock.steady() + std::chrono::duration<double>(timeout).count();
  char buf[65536];
  bool eof = false;
  while (!eof) {
    const double now = clock.steady();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    if (stop && stop->load()) {
      result.stopped = true;
      break;
    }
    int ms = static_cast<int>(whole_ms(deadline - now).count());
    // With a stop flag the poll sleeps at most 20 ms, which bounds how late a stop is noticed
    // while the child is silent.
    if (stop) ms = std::min(ms, 20);
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, std::max(ms, 1));
    if (r < 0 && errno == EINTR) continue;
    // A poll that ran out is no failure; the loop goes back to check the deadline and the flag.
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    result.output.append(buf, static_cast<size_t>(n));
  }
  if (result.stopped) {
    // The child first, so that it cannot go on when one of its own children ends.
    const std::vector<int> descendants = child_pids(proc.pid(), true);
    // The descendants were listed beforehand because orphans get a new parent and could no longer
    // be found from this pid.
    proc.kill();
    for (int d : descendants) ::kill(d, SIGKILL);
  }
  // A time-out kills only the child itself; a stop has already killed its descendants as well.
  if (result.timed_out || result.stopped) {
    proc.kill();
    // what is still buffered, without waiting on descendants that keep the pipe open
    while (true) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      result.output.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  std::optional<int> code;
  if (result.timed_out || result.stopped) {
    code = proc.wait();
  } else {
    const auto left = whole_ms(deadline - clock.steady());
    // Uses what is left of the same deadline. Zero still polls once, so a child that has already
    // ended is not counted as timed out.
    code = proc.wait(std::max(left, std::chrono::milliseconds(0)));
  }
  if (!code) {
    // output closed but the process lingers past the deadline
    result.timed_out = true;
    proc.kill();
    code = proc.wait();
  }
  // A child killed here normally gives 137 (128 + 9); timed_out and stopped tell the cause.
  result.exit_code = code.value_or(-1);
  return result;
}

// One pass over /proc groups pids by parent, then a breadth-first walk starts from pid, which is
// not in the result itself. It is a snapshot: processes started meanwhile can be missing.
std::vector<int> child_pids(int pid, bool recursive) {
  std::unordered_map<int, std::vector<int>> children;
  for (int p : numeric_dirs("/proc")) {
    char state = 0;
    int ppid = 0;
    if (read_stat(p, state, ppid)) children[ppid].push_back(p);
  }
  std::vector<int> out;
  std::vector<int> queue{pid};
  std::set<int> seen{pid};
  for (size_t i = 0; i < queue.size(); ++i) {
    auto it = children.find(queue[i]);
    if (it == children.end()) continue;
    for (int c : it->second) {
      // The scan is not atomic and pids can be reused during it, so a loop in the parent links is
      // possible; seen makes the walk end.
      if (!seen.insert(c).second) continue;
      out.push_back(c);
      if (recursive) queue.push_back(c);
    }
    if (!recursive) break;
  }
  return out;
}

// Signal 0 only tests for existence, and EPERM means the process exists under another user. A
// zombie passes that test too, so the state letter decides.
bool process_alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = 0;
  int ppid = 0;
  if (!read_stat(pid, state, ppid)) return false;
  return state != 'Z' && state != 'X';
}

void kill_tree(int pid, bool force) {
  int sig = force ? SIGKILL : SIGTERM;
  // Gathered before any signal is sent, since the children of a process that ends are given to
  // another parent.
  std::vector<int> desc = child_pids(pid, true);
  // deepest first: the list is breadth-first, so reversed
  for (auto it = desc.rbegin(); it != desc.rend(); ++it) ::kill(*it, sig);
  ::kill(pid, sig);
}

// Works in two steps: the tcp tables give the socket inodes listening on the port, then the
// descriptor links of each process are searched for "socket:[inode]".
std::vector<int> pids_listening_on(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (!read_text(table, text)) continue;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, txrx, tr, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> txrx >> tr >> retr >> uid >> timeout >> inode))
        continue;
      if (st != "0A") continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 8080.
      int p = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      if (p == port && inode != "0") inodes.insert("socket:[" + inode + "]");
    }
  }
  std::vector<int> out;
  if (inodes.empty()) return out;
  for (int pid : numeric_dirs("/proc")) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    // Processes whose descriptors this user may not list are passed over, so an empty result does
    // not prove the port is free.
    if (!d) continue;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[128];
      std::string link = dir + "/" + e->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink writes no terminating zero, hence the explicit length.
      if (inodes.count(std::string(target, static_cast<size_t>(n)))) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) out.push_back(pid);
  }
  return out;
}

// Arguments are separated by zero bytes and empty ones are kept: "a", "", "b" comes back as three
// entries. An unreadable process gives an empty list.
std::vector<std::string> process_cmdline(int pid) {
  std::vector<std::string> out;
  std::string text;
  if (!read_text("/proc/" + std::to_string(pid) + "/cmdline", text)) return out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    out.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::optional<int> process_uid(int pid) {
  std::string text;
  if (!read_text("/proc/" + std::to_string(pid) + "/status", text)) return std::nullopt;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // The line lists real, effective, saved and file-system uid; the first, the real one, is
      // taken.
      std::istringstream f(line.substr(4));
      int uid = -1;
      if (f >> uid) return uid;
    }
  }
  return std::nullopt;
}

// The kernel cuts this name to 15 characters, so a longer program name will not compare equal.
std::string process_name(int pid) {
  std::string text;
  if (!read_text("/proc/" + std::to_string(pid) + "/comm", text)) return "?";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "?" : text;
}

bool is_our_descendant(int pid) {
  for (int child : child_pids(::getpid(), true))
    if (child == pid) return true;
  return false;
}

namespace {

namespace sfs = std::filesystem;

// The script a command line runs: its first argument after the program, the interpreter's
// own options aside; nothing for code given with -c or a module with -m.
std::optional<std::string> script_argument(const std::vector<std::string>& cmdline) {
  // "python3 -u main.py" gives main.py. "-W ignore main.py" does too, because the value after -W
  // is skipped and not taken for the script.
  for (size_t i = 1; i < cmdline.size(); ++i) {
    const std::string& a = cmdline[i];
    if (a == "--") return i + 1 < cmdline.size() ? std::optional<std::string>(cmdline[i + 1]) : std::nullopt;
    if (a.empty() || a[0] != '-' || a == "-") return a;
    if (a.rfind("-c", 0) == 0 || a.rfind("-m", 0) == 0) return std::nullopt;
    if (a == "-W" || a == "-X") ++i;  // an option with its value apart
  }
  return std::nullopt;
}

// equivalent compares the folders on disk, so links and different spellings match; a missing
// folder gives false through ec.
bool same_folder(const sfs::path& a, const sfs::path& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && sfs::equivalent(a, b, ec);
}

// A ComfyUI folder: one of the configured roots, or a folder holding main.py and comfy/.
bool comfyui_folder(const sfs::path& dir, const std::vector<sfs::path>& roots) {
  if (dir.empty()) return false;
  for (const auto& root : roots)
    if (same_folder(dir, root)) return true;
  std::error_code ec;
  return sfs::is_regular_file(dir / "main.py", ec) && sfs::is_directory(dir / "comfy", ec);
}

}  // namespace

std::optional<sfs::path> comfyui_folder_of(int pid, const std::vector<std::string>& cmdline,
                                           const std::vector<sfs::path>& roots) {
  const std::optional<std::string> script = script_argument(cmdline);
  if (!script) return std::nullopt;
  const sfs::path main_py(*script);
  if (main_py.filename() != "main.py") return std::nullopt;
  std::error_code ec;
  // The link is unreadable for a process that has ended or that this user may not inspect; such a
  // process is not recognised.
  const sfs::path cwd = sfs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return std::nullopt;
  // A relative script counts from the process's folder: "main.py" run in /opt/x gives /opt/x.
  const sfs::path folder = (main_py.is_absolute() ? main_py : cwd / main_py).parent_path().lexically_normal();
  if (comfyui_folder(folder, roots)) return folder;
  if (comfyui_folder(cwd, roots)) return cwd;
  return std::nullopt;
}

bool runs_comfyui(int pid, const std::vector<std::string>& cmdline, const std::vector<sfs::path>& roots) {
  return comfyui_folder_of(pid, cmdline, roots).has_value();
}

// Refuses this process itself, accepts its descendants outright, and accepts others only when they
// belong to the same user and run ComfyUI. An unreadable uid refuses.
bool may_end_engine_process(int pid, const std::vector<sfs::path>& roots) {
  if (pid <= 0 || pid == ::getpid()) return false;
  if (is_our_descendant(pid)) return true;
  const auto uid = process_uid(pid);
  if (!uid || static_cast<uid_t>(*uid) != ::getuid()) return false;
  return runs_comfyui(pid, process_cmdline(pid), roots);
}

// MemAvailable is preferred because it counts reclaimable cache as well; MemFree serves only when
// that line is absent. Values are in kB, and 0 means that nothing could be read.
unsigned long long free_physical_memory() {
  std::string text;
  if (!read_text("/proc/meminfo", text)) return 0;
  std::istringstream in(text);
  std::string key;
  unsigned long long value = 0, free_kb = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024ULL;
    if (key == "MemFree:") free_kb = value;
  }
  return free_kb * 1024ULL;
}

std::string which(const std::string& program) {
  auto runnable = [](const std::string& p) {
    struct stat st {};
    // The test for a regular file is needed because X_OK also succeeds on folders that may be
    // entered.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.empty()) return "";
  // A name with a slash is a path and is not looked up in PATH.
  if (program.find('/') != std::string::npos) return runnable(program) ? program : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin";
  std::string_view rest(dirs);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current folder: ":/bin" tries "." first.
    std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    candidate /= program;
    if (runnable(candidate.string())) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace orvane::platform
