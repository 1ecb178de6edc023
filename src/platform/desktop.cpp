/*
 * Provides the desktop services through POSIX calls and helper programs. The instance lock and the
 * written private files both go through open_private_folder, which returns a checked directory
 * descriptor from which openat and unlinkat then work. private_dir picks the place of that folder,
 * and an empty result travels on as a path without a parent, which open_private_folder refuses.
 * Browser and file manager are child processes, and whoever starts one must also see that it is
 * reaped.
 */
#include "platform/desktop.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/url.h"
#include "platform/process.h"
#include "platform/window_module.h"

namespace orvane::platform {

namespace {

// A variable set to the empty string counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Starts a program without waiting; a thread of its own reaps it.
void start_detached(const std::vector<std::string>& argv) {
  SpawnOptions opts;
  opts.discard_output = false;
  Process p = spawn(argv, opts);
  // The Process moves into the thread because its destructor polls just once: a child still
  // running at that moment would stay a zombie after it ends.
  std::thread([p = std::move(p)]() mutable { p.wait(); }).detach();
}

// Splits at spaces and tabs; quotes and backslashes have no special meaning. Runs of blanks give
// no empty words, so "a  b" yields two.
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string file_uri(const std::filesystem::path& p) {
  return "file://" + url_quote(std::filesystem::absolute(p).string(), "/");
}

// The private folder, made 0700 when missing (its parents as usual), opened without
// following a link and checked to be this user's and closed to others; the open folder, or
// -1 with the reason in why. Files in it are opened through the descriptor, so a folder
// put in its place later is not reached.
int open_private_folder(const std::filesystem::path& dir, std::string* why) {
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return -1;
  };
  if (dir.empty()) return fail("没有可用的私有目录");
  std::error_code ec;
  // A failure here is not reported at once: if the parent is still missing, mkdir fails below and
  // gives the reason.
  if (dir.has_parent_path() && !std::filesystem::exists(dir.parent_path(), ec))
    std::filesystem::create_directories(dir.parent_path(), ec);
  // The result of mkdir itself tells whether this call made the folder, which decides below if its
  // mode may be changed.
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return fail(dir.string() + ": " + std::strerror(errno));
  // O_NOFOLLOW refuses a link as the last path component. The owner and mode checks use fstat on
  // this descriptor, so they hold for the very folder the caller goes on to use.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(dir.string() + (err == ELOOP || err == ENOTDIR ? std::string(": 不是目录（或是链接）")
                                                               : ": " + std::string(std::strerror(err))));
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // the mask may have taken bits of the folder made here; a folder found is never changed
  if (ok && made && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0 && ::fstat(fd, &st) == 0;
  const int err = errno;
  std::string problem;
  // The order matters, since st is filled in only when the calls succeeded. 077 covers every group
  // and other bit: 0750 is refused, 0700 passes.
  if (!ok) problem = std::strerror(err);
  else if (st.st_uid != ::getuid()) problem = "属于其他用户";
  else if ((st.st_mode & 077) != 0) problem = "其他用户可以访问";
  if (problem.empty()) return fd;
  ::close(fd);
  return fail(dir.string() + ": " + problem);
}

}  // namespace

bool has_display() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

// The friend declared in the header; it lets acquire_instance_lock store a descriptor without a
// public setter.
struct InstanceLockAccess {
  static int& fd(InstanceLock& l) { return l.fd_; }
};

// The source is left with -1, so one object alone closes the descriptor and thereby drops the
// lock.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// "my app/1" becomes "my_app_1.lock". Different names can meet in one file: "a b" and "a/b" share
// a lock.
std::filesystem::path lock_file_for(const std::string& name) {
  std::string safe;
  for (unsigned char c : name)
    safe += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
  const std::filesystem::path dir = private_dir();
  return dir.empty() ? dir : dir / (safe + ".lock");
}

LockResult acquire_instance_lock(const std::filesystem::path& lock_file, InstanceLock& out,
                                 std::string* error) {
  const int dir = open_private_folder(lock_file.parent_path(), error);
  if (dir < 0) return LockResult::Failed;
  // Without O_EXCL a lock file left by an earlier run is simply reused; the flock counts, not the
  // file's existence. O_CLOEXEC keeps started programs from holding the lock on.
  const int fd = ::openat(dir, lock_file.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) {
    if (error) *error = std::strerror(open_err);
    return LockResult::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return LockResult::AlreadyHeld;
    if (error) *error = std::strerror(err);
    return LockResult::Failed;
  }
  // out changes only on success; a lock it held before is released here.
  out = InstanceLock();
  InstanceLockAccess::fd(out) = fd;
  return LockResult::Acquired;
}

void show_message_box(const std::string& title, const std::string& text) {
  if (const WindowModule* m = load_window_module(); m && m->message_box(title, text)) return;
  log_err_line("[" + title + "] " + text);
}

std::vector<std::string> browser_command(const std::string& url, const char* browser_env) {
  if (browser_env && *browser_env) {
    std::string first = browser_env;
    first = first.substr(0, first.find(':'));
    // Splitting comes before the address is put in, so the address stays one argument. "foo --tab
    // %s:bar" gives foo, --tab and the address; a first entry without words falls back to
    // xdg-open.
    std::vector<std::string> argv = split_words(first);
    if (!argv.empty()) {
      bool placed = false;
      for (auto& a : argv) {
        if (const auto at = a.find("%s"); at != std::string::npos) {
          a.replace(at, 2, url);
          placed = true;
        }
      }
      if (!placed) argv.push_back(url);
      return argv;
    }
  }
  return {"xdg-open", url};
}

void open_in_browser(const std::string& url) {
  start_detached(browser_command(url, std::getenv("BROWSER")));
}

bool open_in_browser_checked(const std::string& url, std::chrono::milliseconds wait, std::string* why) {
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  const std::vector<std::string> argv = browser_command(url, std::getenv("BROWSER"));
  Process p;
  try {
    SpawnOptions opts;
    opts.discard_output = true;
    p = spawn(argv, opts);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const std::optional<int> code = p.wait(wait);
  if (!code) {
    // still running: a browser that stays in front; a thread of its own reaps it
    std::thread([p = std::move(p)]() mutable { p.wait(); }).detach();
    return true;
  }
  if (*code == 0) return true;
  return fail(argv.front() + " 退出码 " + std::to_string(*code));
}

bool write_to_terminal(const std::string& text) {
  const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text);
  ::close(fd);
  return ok;
}

// The folder in the home: itself, or, where the user's own folder there is open to others (the
// user set it so; it is never changed), a sub-folder made for the user alone.
std::filesystem::path private_in(const std::filesystem::path& folder, const std::string& own) {
  // lstat, so a link does not count as the user's folder. With uid 1000 a folder of mode 0755
  // gives its sub-folder orvane-1000. A missing folder or another user's is returned as it is, for
  // open_private_folder to make or refuse.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) != 0)
    return folder / own;
  return folder;
}

std::filesystem::path private_dir() {
  const std::string own = "orvane-" + std::to_string(::getuid());
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    std::error_code ec;
    if (std::filesystem::is_directory(rt, ec)) return std::filesystem::path(rt) / own;
  }
  if (const char* home = std::getenv("HOME"); home && *home)
    return private_in(std::filesystem::path(home) / ".cache" / "orvane", own);
  passwd pw{};
  passwd* found = nullptr;
  // Holds the strings that pw points to, so it must outlive the use of found->pw_dir.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return private_in(std::filesystem::path(found->pw_dir) / ".cache" / "orvane", own);
  return {};
}

bool ensure_private_folder(const std::filesystem::path& dir, std::string* why) {
  const int fd = open_private_folder(dir, why);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Without a private folder this is a bare file name; its parent path is empty, so
// write_private_file returns an empty path for it.
std::filesystem::path start_address_file() { return private_dir() / "orvane_start_address.txt"; }
std::filesystem::path start_page_file() { return private_dir() / "orvane_start.html"; }

std::string file_url(const std::filesystem::path& file) {
  return "file://" + url_quote(std::filesystem::absolute(file).string(), "/");
}

std::filesystem::path write_private_file(const std::filesystem::path& file, const std::string& text) {
  const int dir = open_private_folder(file.parent_path(), nullptr);
  if (dir < 0) return {};
  const std::string name = file.filename().string();
  ::unlinkat(dir, name.c_str(), 0);
  // The earlier file was unlinked just above, so O_EXCL makes a fresh one: mode 0600 applies to
  // it, and a process that still has the old file open does not see the new text.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && write_all(fd, text);
  if (fd >= 0) ::close(fd);
  if (!ok && fd >= 0) ::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
  return ok ? file : std::filesystem::path();
}

void reveal_in_folder(const std::filesystem::path& file) {
  const std::string uri = file_uri(file);
  std::vector<std::string> argv;
  if (!which("gdbus").empty()) {
    argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
            "--object-path", "/org/freedesktop/FileManager1", "--method",
            "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""};
  } else if (!which("dbus-send").empty()) {
    argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
            "array:string:" + uri, "string:"};
  }
  if (!argv.empty()) {
    try {
      // A non-zero exit, a time-out or an exception all lead on to opening the folder below.
      const RunResult r = run(argv, std::chrono::seconds(5));
      if (r.exit_code == 0 && !r.timed_out) return;
    } catch (const std::exception&) {
    }
  }
  start_detached({"xdg-open", file.parent_path().string()});
}

}  // namespace orvane::platform
