// The built program without a display and with a browser that may fail: the browser's exit
// status decides what is said, and the start address with its token reaches the controlling
// terminal (a pseudo-terminal here) or a file of this user's, never standard output, the day
// log or the program's folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/regex.h"
#include "base/url.h"
#include "platform/process.h"
#include "test_util.h"

extern char** environ;

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing_support::TempFolder;

const char* kOpenedLine = "已在默认浏览器中打开页面";
const char* kNotOpenedLine = "未能打开浏览器";

fs::path built_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path() / "orvane";
}

// Text of every file under dir.
std::string all_text_under(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out += read_file(e.path());
  return out;
}

// The program's private folder in a runtime folder.
fs::path private_folder(const fs::path& runtime) { return runtime / ("orvane-" + std::to_string(::getuid())); }

std::string find_address(const std::string& text) {
  auto m = Regex(R"(http://127\.0\.0\.1:\d+/\S*token=[0-9a-f]{32})").search(text);
  return m ? m->group(0) : std::string();
}

struct HeadlessRun {
  std::string terminal;  // what reached the pseudo-terminal
  std::string console;   // standard output and error
  int exit_code = -1;
};

// Starts a copy of the program in dir with the pseudo-terminal as controlling terminal (or
// none) and standard output and error into files; stops it with SIGTERM once it said whether
// the browser opened.
HeadlessRun run_headless(const fs::path& dir, const fs::path& runtime_dir, const std::string& browser_script,
                 bool with_terminal, const std::function<void(pid_t)>& while_running = {}) {
  fs::copy_file(built_program(), dir / "orvane");
  fs::permissions(dir / "orvane", fs::perms::owner_all);
  const fs::path browser = runtime_dir.parent_path() / "browser.sh";
  atomic_write(browser, browser_script);
  fs::permissions(browser, fs::perms::owner_all);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (name != "BROWSER" && name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "XDG_RUNTIME_DIR" &&
        name != "HOME")
      env_text.push_back(v);
  }
  env_text.push_back("BROWSER=" + browser.string());
  env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
  env_text.push_back("HOME=" + runtime_dir.parent_path().string());
  std::vector<char*> envp;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string program = (dir / "orvane").string();
  const std::string out_file = (dir.parent_path() / "console.out").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  int master = -1;
  pid_t pid = with_terminal ? ::forkpty(&master, nullptr, nullptr, nullptr) : ::fork();
  if (pid == 0) {
    if (!with_terminal) ::setsid();
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  HeadlessRun r;
  if (pid <= 0) return r;
  const auto until = std::chrono::steady_clock::now() + 30s;
  auto said = [&] {
    r.console = fs::exists(out_file) ? read_file(out_file) : "";
    return r.console.find("按 Ctrl+C 结束") != std::string::npos || r.console.find("无处显示") != std::string::npos;
  };
  auto drain = [&](int wait_ms) {
    if (master < 0) return;
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) == 1) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.terminal.append(buf, static_cast<size_t>(n));
      wait_ms = 0;
    }
  };
  while (!said() && std::chrono::steady_clock::now() < until) {
    drain(100);
    std::this_thread::sleep_for(20ms);
  }
  drain(200);
  // the address opens the program while it runs: its token is let through
  if (const std::string url = find_address(r.terminal); !url.empty()) {
    auto parts = parse_http_url(url);
    httplib::Client cli(parts->origin());
    auto res = cli.Get(("/api/app_version?token=" + url.substr(url.size() - 32)).c_str());
    EXPECT_TRUE(res && res->status == 200) << url;
  }
  if (while_running) while_running(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    drain(0);
    std::this_thread::sleep_for(50ms);
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (master >= 0) ::close(master);
  r.console = read_file(out_file);
  return r;
}

TEST(HeadlessAddress, BrowserExitStatusDecidesWhereTheAddressGoes) {
  if (!fs::exists(built_program())) GTEST_SKIP() << "program not built";
  struct Case {
    const char* name;
    const char* browser;
    bool terminal;
    bool address_on_terminal;
    bool address_in_private_file;
  } cases[] = {
      {"browser fails", "#!/bin/sh\nexit 3\n", true, true, false},
      {"browser missing", "#!/nonexistent/interpreter\n", true, true, false},
      {"browser opens", "#!/bin/sh\nexit 0\n", true, false, false},
      {"browser fails, no terminal", "#!/bin/sh\nexit 1\n", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp("headless");
    const fs::path dir = tmp.path / "app";
    const fs::path runtime = tmp.path / "run";
    fs::create_directories(dir);
    fs::create_directories(runtime);
    const HeadlessRun r = run_headless(dir, runtime, c.browser, c.terminal);
    EXPECT_EQ(r.exit_code, 0) << r.console;
    const fs::path private_file = private_folder(runtime) / "orvane_start_address.txt";
    const std::string url = c.address_in_private_file && fs::exists(private_file)
                                ? find_address(read_file(private_file))
                                : find_address(r.terminal);
    const bool opened = !c.address_on_terminal && !c.address_in_private_file;
    EXPECT_EQ(r.console.find(kOpenedLine) != std::string::npos, opened) << r.console;
    EXPECT_EQ(r.console.find(kNotOpenedLine) != std::string::npos, !opened) << r.console;
    EXPECT_EQ(!url.empty(), !opened) << r.terminal;
    if (c.address_on_terminal) {
      EXPECT_NE(r.terminal.find("浏览器中打开"), std::string::npos) << r.terminal;
    }
    if (opened) {
      EXPECT_EQ(r.terminal.find("token="), std::string::npos) << r.terminal;
    }
    // the private file holds the address whatever road opened the page
    ASSERT_TRUE(fs::exists(private_file));
    struct stat st {};
    ASSERT_EQ(::stat(private_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(r.console.find(private_file.string()), std::string::npos) << r.console;
    EXPECT_FALSE(find_address(read_file(private_file)).empty());
    if (url.empty()) continue;
    const std::string token = url.substr(url.size() - 32);
    EXPECT_EQ(r.console.find(token), std::string::npos) << "standard output holds the token";
    ASSERT_TRUE(fs::exists(dir / "logs"));
    EXPECT_EQ(all_text_under(dir).find(token), std::string::npos) << "a file of the program's folder holds the token";
  }
}

// Command lines of every process of this machine that holds `text`.
std::vector<std::string> command_lines_holding(const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = read_file(e.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.find(text) != std::string::npos) out.push_back(name + ": " + cmdline);
  }
  return out;
}

// A browser that notes its arguments and stays open: while it runs, no process holds the
// token on its command line; the page it was handed is private and leads to the address; the
// private file is rewritten at each start, and an old address is refused with a page that
// names that file.
TEST(HeadlessAddress, NoCommandLineCarriesTheToken) {
  if (!fs::exists(built_program())) GTEST_SKIP() << "program not built";
  TempFolder tmp("headless_argv");
  const fs::path runtime = tmp.path / "run";
  fs::create_directories(runtime);
  const fs::path argv_file = tmp.path / "browser.argv";
  const fs::path pid_file = tmp.path / "browser.pid";
  const std::string browser = "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nprintf '%s\\n' \"$@\" > '" +
                              argv_file.string() + "'\nexec sleep 60\n";
  const fs::path private_file = private_folder(runtime) / "orvane_start_address.txt";
  std::string earlier_token;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    const fs::path dir = tmp.path / ("app" + std::to_string(start));
    fs::create_directories(dir);
    fs::remove(argv_file);
    std::string token;
    const HeadlessRun r = run_headless(dir, runtime, browser, true, [&](pid_t) {
      const std::string url = fs::exists(private_file) ? find_address(read_file(private_file)) : "";
      ASSERT_FALSE(url.empty()) << "no address in " << private_file;
      token = url.substr(url.size() - 32);
      EXPECT_EQ(command_lines_holding(token), std::vector<std::string>{});
      // the browser was handed a private page that leads to the address
      ASSERT_TRUE(fs::exists(argv_file));
      std::string handed = read_file(argv_file);
      while (!handed.empty() && handed.back() == '\n') handed.pop_back();
      EXPECT_EQ(handed.find(token), std::string::npos) << handed;
      ASSERT_EQ(handed.rfind("file://", 0), 0u) << handed;
      const fs::path page = url_decode(handed.substr(7));
      ASSERT_TRUE(fs::exists(page)) << page;
      struct stat st {};
      ASSERT_EQ(::stat(page.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(find_address(read_file(page)), url);
      ASSERT_EQ(::stat(private_file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // the address of the earlier start is refused with a page that says where the new one is
      if (!earlier_token.empty()) {
        auto parts = parse_http_url(url);
        httplib::Client cli(parts->origin());
        auto res = cli.Get(("/?token=" + earlier_token).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_NE(res->body.find(private_file.string()), std::string::npos) << res->body;
        res = cli.Get(("/api/app_version?token=" + token).c_str());
        EXPECT_TRUE(res && res->status == 200);
      }
    });
    if (fs::exists(pid_file)) ::kill(std::stoi(read_file(pid_file)), SIGKILL);
    EXPECT_EQ(r.exit_code, 0) << r.console;
    EXPECT_NE(r.console.find(kOpenedLine), std::string::npos) << r.console;
    EXPECT_NE(r.console.find(private_file.string()), std::string::npos) << r.console;
    EXPECT_EQ(r.terminal.find(token), std::string::npos) << r.terminal;
    ASSERT_FALSE(token.empty());
    EXPECT_NE(token, earlier_token);
    earlier_token = token;
  }
}

// Another user's files in a shared runtime folder stop nothing: their lock at the name the
// program once used there, held while the program starts, and the folder's mode stays 1777.
TEST(HeadlessAddress, AnotherUsersLockInASharedRuntimeFolderStopsNothing) {
  if (!fs::exists(built_program())) GTEST_SKIP() << "program not built";
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  TempFolder tmp("headless_shared");
  const fs::path dir = tmp.path / "app";
  const fs::path runtime = tmp.path / "run";
  fs::create_directories(dir);
  fs::create_directories(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 01777), 0);
  const fs::path theirs = runtime / "Global_Orvane_AI_Creator_Mutex.lock";
  const int fd = ::open(theirs.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 54321, 54321), 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const HeadlessRun r = run_headless(dir, runtime, "#!/bin/sh\nexit 0\n", true);
  ::close(fd);
  EXPECT_EQ(r.exit_code, 0) << r.console;
  EXPECT_NE(r.console.find(kOpenedLine), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("已有实例在运行"), std::string::npos) << r.console;
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::lstat(private_folder(runtime).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
}  // namespace orvane
