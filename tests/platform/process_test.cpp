/*
 * Exercises the process layer against real programs: starting children with a chosen output,
 * folder and environment, waiting for them, ending whole trees, and finding who listens on a port
 * or may be ended. ProcessTest gives its tests a temporary folder for logs, marker files and
 * working folders. run() gathers the output and waits, while spawn() returns a Process that the
 * test reads, polls or signals itself. Processes that are not direct children are followed by pid,
 * so the checks that they have ended poll with a time limit.
 */
#include "platform/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "test_util.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  // Resolved of links, because a child's pwd output is compared with this path as text.
  void SetUp() override { dir_ = fs::canonical(tmp_.path); }
  testing_support::TempFolder tmp_{"process_test"};
  fs::path dir_;
};

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a process that ended during the final sleep still counts
  // as gone.
  return !process_alive(pid);
}

TEST_F(ProcessTest, RunCollectsOutputAndExitCode) {
  struct Case {
    std::vector<std::string> argv;
    bool merge;
    int code;
    std::string output;
  };
  // A child ended by a signal reports 128 plus its number, so kill -9 gives 137. Without merging,
  // "err" goes to the file and only "out" is in the output.
  std::vector<Case> cases = {
      {{"echo", "你好", "a b"}, true, 0, "你好 a b\n"},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, true, 3, "out\nerr\n"},
      {{"sh", "-c", "echo out; echo err >&2"}, false, 0, "out\n"},
      {{"sh", "-c", "kill -9 $$"}, true, 137, ""},
      {{"printf", "%s", "$HOME;`x`"}, true, 0, "$HOME;`x`"},  // no shell in between
  };
  for (const auto& c : cases) {
    SpawnOptions quiet;
    if (!c.merge) quiet.stderr_file = dir_ / "err.txt";
    RunResult r = run(c.argv, 10s, c.merge, quiet);
    EXPECT_FALSE(r.timed_out) << c.argv.back();
    EXPECT_EQ(r.exit_code, c.code) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
  }
}

TEST_F(ProcessTest, RunKillsOnTimeout) {
  // exec turns the shell into sleep itself, so the kill hits the one process there is. What was
  // printed before the timeout must still be returned.
  RunResult r = run({"sh", "-c", "echo started; exec sleep 30"}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_EQ(r.output, "started\n");
}

// A run called off mid-way ends with its child and the child's own children.
TEST_F(ProcessTest, RunCalledOffKillsTheTree) {
  const fs::path mark = dir_ / "late";
  std::atomic<bool> stop{false};
  // Waits for the marker file, not a fixed time: the shell makes it after its echo, so "started"
  // is already written when the stop flag goes up.
  std::thread caller([&] {
    while (!fs::exists(dir_ / "started")) std::this_thread::sleep_for(10ms);
    stop = true;
  });
  SpawnOptions here;
  here.cwd = dir_;
  // The file "late" can appear only if the shell outlives its five-second sleep, so its absence
  // shows the run did not simply wait for the script to finish.
  RunResult r = run({"sh", "-c", "echo started; touch started; sleep 5; touch late"}, 60s, true, here, &stop);
  caller.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_FALSE(fs::exists(mark));
  // A flag that stays false changes nothing.
  std::atomic<bool> never{false};
  RunResult done = run({"sh", "-c", "echo ok"}, 10s, true, {}, &never);
  EXPECT_FALSE(done.stopped);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.output, "ok\n");
}

TEST_F(ProcessTest, MissingProgramIsOSError) {
  EXPECT_THROW(spawn({"/nonexistent/program"}), FileNotFoundError);
  EXPECT_THROW(spawn({"no-such-program-here"}), OSError);
  SpawnOptions bad_cwd;
  // The program itself exists here, so only the missing folder can make the start fail.
  bad_cwd.cwd = dir_ / "missing";
  EXPECT_THROW(spawn({"true"}, bad_cwd), OSError);
  EXPECT_THROW(spawn({}), ValueError);
}

TEST_F(ProcessTest, EnvAndCwdReachTheChild) {
  fs::create_directory(dir_ / "工作");
  SpawnOptions o;
  o.cwd = dir_ / "工作";
  o.env = {{"ORVANE_T", "值"}, {"HOME", "/override"}};
  o.pipe_stdout = true;
  // ${PATH:+has_path} prints only when PATH is set and not empty, which shows that the given
  // entries are added to the inherited environment and do not replace it. HOME shows that they win
  // over it.
  Process p = spawn({"sh", "-c", "pwd; echo $ORVANE_T $HOME; echo ${PATH:+has_path}"}, o);
  // Read to the end before waiting: a child with more output than the pipe holds would block on
  // writing and never exit.
  std::string out = p.read_all_stdout();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(out, (dir_ / "工作").string() + "\n值 /override\nhas_path\n");

  SpawnOptions only;
  only.inherit_env = false;
  only.env = {{"ONLY", "1"}};
  only.pipe_stdout = true;
  // The whole output is compared, so a single variable leaking in from this process would fail the
  // test.
  Process q = spawn({"/usr/bin/env"}, only);
  EXPECT_EQ(q.read_all_stdout(), "ONLY=1\n");
  EXPECT_EQ(q.wait(), 0);
}

// The overlay reaches every later child without changing the process's own environment;
// an explicit entry still wins and a child without the inherited environment gets none of it.
TEST_F(ProcessTest, ChildEnvOverlay) {
  // A random name, since nothing here takes the overlay entry out again and it stays for children
  // started later.
  const std::string name = "ORVANE_OVERLAY_" + random_hex(4);
  ASSERT_FALSE(inherited_env(name));
  overlay_child_env(name, "叠加");
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  EXPECT_EQ(inherited_env(name), "叠加");
  EXPECT_EQ(inherited_env("HOME"), std::string(std::getenv("HOME")));

  auto child_sees = [&](const SpawnOptions& base) {
    SpawnOptions o = base;
    o.pipe_stdout = true;
    Process p = spawn({"/usr/bin/env"}, o);
    std::string out = p.read_all_stdout();
    p.wait();
    const std::string key = name + "=";
    auto at = out.find(key);
    if (at == std::string::npos) return std::string("<unset>");
    // Cuts out the value between the key and the line's end. With the key found at 10, 6
    // characters long, and the newline at 19, it takes 19 - 10 - 6 = 3 characters from position
    // 16.
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  };
  EXPECT_EQ(child_sees({}), "叠加");
  SpawnOptions explicit_entry;
  explicit_entry.env = {{name, "own"}};
  EXPECT_EQ(child_sees(explicit_entry), "own");
  SpawnOptions bare;
  bare.inherit_env = false;
  EXPECT_EQ(child_sees(bare), "<unset>");
  // run() must pass the overlay on as well, not just a direct spawn().
  EXPECT_TRUE(run({"sh", "-c", "test \"$" + name + "\" = 叠加"}, 5s).exit_code == 0);
}

TEST_F(ProcessTest, OutputToFileAppendsAndDiscard) {
  SpawnOptions o;
  o.stdout_file = dir_ / "log.txt";
  o.stderr_to_stdout = true;
  // Each round opens the same file anew, so the second child would wipe the first one's lines if
  // the file were truncated instead of appended to.
  for (const char* word : {"one", "two"}) {
    Process p = spawn({"sh", "-c", std::string("echo ") + word + "; echo e >&2"}, o);
    EXPECT_EQ(p.wait(5000ms), 0);
  }
  EXPECT_EQ(read_file(dir_ / "log.txt"), "one\ne\ntwo\ne\n");

  SpawnOptions quiet;
  quiet.discard_output = true;
  Process p = spawn({"sh", "-c", "echo hidden"}, quiet);
  EXPECT_EQ(p.wait(5000ms), 0);
}

TEST_F(ProcessTest, WaitTimesOutThenTerminate) {
  Process p = spawn({"sleep", "30"});
  EXPECT_FALSE(p.poll());
  // Running out of time gives an empty result and leaves the child running; only the terminate()
  // below ends it, with 128 + 15 = 143.
  EXPECT_FALSE(p.wait(100ms));
  EXPECT_TRUE(process_alive(p.pid()));
  p.terminate();
  EXPECT_EQ(p.wait(5000ms), 128 + SIGTERM);
  EXPECT_FALSE(process_alive(p.pid()));
  EXPECT_EQ(p.poll(), 128 + SIGTERM);  // the code stays known
}

TEST_F(ProcessTest, NewSessionAndCmdline) {
  SpawnOptions o;
  o.new_session = true;
  Process p = spawn({"sleep", "20", "10"}, o);  // GNU sleep adds its arguments
  // Gives the child time to show up as sleep before its session and command line are read.
  std::this_thread::sleep_for(50ms);
  // A session's id is the pid of its leader, so equality means the child leads a session of its
  // own.
  EXPECT_EQ(::getsid(p.pid()), p.pid());
  EXPECT_EQ(process_cmdline(p.pid()), (std::vector<std::string>{"sleep", "20", "10"}));
  EXPECT_EQ(process_uid(p.pid()), static_cast<int>(::getuid()));
  p.kill();
  EXPECT_EQ(p.wait(5000ms), 128 + SIGKILL);
  // This number is above the highest pid Linux hands out, so it cannot belong to a running
  // process.
  EXPECT_TRUE(process_cmdline(999999999).empty());
  EXPECT_FALSE(process_uid(999999999));
  EXPECT_FALSE(process_alive(999999999));
}

TEST_F(ProcessTest, KillTreeEndsGrandchild) {
  SpawnOptions o;
  o.pipe_stdout = true;
  // the child starts a grandchild, reports its pid, and waits
  Process p = spawn({"sh", "-c", "sleep 30 & echo $!; wait"}, o);
  int grandchild = -1;
  // Looks for up to about two seconds (200 times 10 ms). The pid cannot be taken from the pipe
  // yet: the grandchild holds the write end too, so reading to the end would block until it exits.
  for (int i = 0; i < 200 && grandchild < 0; ++i) {
    // The command line is compared as well, because a freshly forked child still shows the shell's
    // own until it becomes sleep.
    for (int c : child_pids(p.pid()))
      if (process_cmdline(c) == std::vector<std::string>{"sleep", "30"}) grandchild = c;
    if (grandchild < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  // With true the search covers all descendants, with false only direct children, so the
  // grandchild is in the first list and the shell in the second.
  EXPECT_TRUE(contains(child_pids(::getpid(), true), grandchild));
  EXPECT_FALSE(contains(child_pids(::getpid(), false), grandchild));
  EXPECT_TRUE(contains(child_pids(::getpid(), false), p.pid()));
  kill_tree(p.pid());
  EXPECT_TRUE(p.wait(5000ms).has_value());
  EXPECT_TRUE(gone_within(grandchild, 5000ms));
  // With both writers ended the pipe reaches its end, and the pid printed earlier is still there
  // to read.
  EXPECT_NE(p.read_all_stdout().find(std::to_string(grandchild)), std::string::npos);
}

// Who may be ended on the engine port: our descendants and this user's ComfyUI servers (a
// main.py run from a ComfyUI folder), never this process and never a stranger, whatever its
// name says.
TEST_F(ProcessTest, EngineProcessJudgement) {
  EXPECT_FALSE(may_end_engine_process(::getpid()));
  EXPECT_FALSE(may_end_engine_process(999999999));

  Process own = spawn({"sleep", "30"});
  // Being a descendant is enough, even for a program that has nothing to do with the engine.
  EXPECT_TRUE(may_end_engine_process(own.pid()));
  EXPECT_EQ(process_name(own.pid()), "sleep");
  EXPECT_EQ(process_name(999999999), "?");

  // strangers: started through a shell that exits at once, so no descendant of ours
  fs::create_directories(dir_ / "plain");
  fs::create_directories(dir_ / "ComfyUI");
  // Links to sleep give harmless processes whose command lines carry a chosen folder. The one
  // under ComfyUI shows that the folder's name alone does not qualify a process.
  fs::create_symlink("/bin/sleep", dir_ / "plain" / "sleeper");
  fs::create_symlink("/bin/sleep", dir_ / "ComfyUI" / "sleeper");
  auto stranger = [&](const fs::path& program) {
    // The path arrives as $0, so the script needs no quoting of it. The background program's
    // output is sent away so that it does not hold run()'s pipe open after the shell exits.
    RunResult r = run({"sh", "-c", "\"$0\" 30 >/dev/null 2>&1 & echo $!", program.string()}, 5s);
    return std::atoi(r.output.c_str());
  };
  const int plain = stranger(dir_ / "plain" / "sleeper");
  const int comfy = stranger(dir_ / "ComfyUI" / "sleeper");
  ASSERT_GT(plain, 0);
  ASSERT_GT(comfy, 0);
  EXPECT_FALSE(is_our_descendant(plain));
  EXPECT_FALSE(may_end_engine_process(plain));
  EXPECT_FALSE(may_end_engine_process(comfy));

  // python3 main.py from a folder: ComfyUI when it holds comfy/ too, or is a configured root
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  atomic_write(install / "main.py", "import time\ntime.sleep(30)\n");
  RunResult r = run({"sh", "-c", "cd \"$0\" || exit 1; python3 main.py >/dev/null 2>&1 & echo $!", install.string()}, 5s);
  const int server = std::atoi(r.output.c_str());
  ASSERT_GT(server, 0);
  // Until python3 has replaced the forked shell, the command line is not the one to be judged, and
  // the refusal below could pass for the wrong reason.
  for (int i = 0; i < 200 && process_cmdline(server) != std::vector<std::string>{"python3", "main.py"}; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(may_end_engine_process(server));
  EXPECT_TRUE(may_end_engine_process(server, {install}));
  // The same running server is now accepted without being named as a root: only the folder on disk
  // has changed, so it is looked at anew on each call.
  fs::create_directories(install / "comfy");
  EXPECT_TRUE(may_end_engine_process(server));
  // These are not children of this process, so they are signalled by pid and polled for; otherwise
  // they could linger for their full 30 seconds.
  for (int pid : {plain, comfy, server}) {
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone_within(pid, 5000ms));
  }
  own.kill();
  own.wait();
}

TEST(ProcessInfo, ListeningSocketOfThisProcess) {
  for (int family : {AF_INET, AF_INET6}) {
    int s = ::socket(family, SOCK_STREAM, 0);
    // A machine without IPv6 skips that round, while a missing IPv4 socket fails the test.
    if (s < 0 && family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GE(s, 0);
    int port = 0;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // The port stays 0, so the system picks a free one and getsockname tells which; a fixed
      // number could clash with another program.
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      // IPv6 sockets may exist while its loopback address does not; that also skips the round,
      // after closing the socket.
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        continue;
      }
      socklen_t len = sizeof a;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    }
    // The same port is asked about three times: bound, listening and closed. Only the middle state
    // may name this process.
    EXPECT_FALSE(contains(pids_listening_on(port), ::getpid())) << "bound but not listening";
    ASSERT_EQ(::listen(s, 4), 0);
    EXPECT_TRUE(contains(pids_listening_on(port), ::getpid())) << "family " << family;
    ::close(s);
    EXPECT_FALSE(contains(pids_listening_on(port), ::getpid()));
  }
}

TEST(ProcessInfo, MemoryAndWhich) {
  // A floor of 1 MiB, low enough for any machine that can run the tests, yet it catches a zero
  // result.
  EXPECT_GT(free_physical_memory(), 1024ULL * 1024);
  std::string sh = which("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh.front(), '/');
  EXPECT_EQ(which("no-such-program-here"), "");
  // A full path to an executable comes back unchanged, so a result can be passed in again.
  EXPECT_EQ(which(sh), sh);
  EXPECT_EQ(which("/etc/passwd"), "");  // not executable
  EXPECT_EQ(which(""), "");
}

}  // namespace
}  // namespace orvane::platform
