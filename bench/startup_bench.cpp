// Start-up of the real program without a display, side by side in one run with a bare
// cpp-httplib server (bare_httplib_server) serving the same start page: from exec to the
// start address reaching the browser ($BROWSER, a recorder script writing into a FIFO) and
// to the first 200 reply on that address; resident memory at rest (1.5 s after that reply);
// the processor time of each run, start to end, the browser included. Medians of 12 runs of
// each, taken in turn. The program runs from a temporary copy of its folder (program, window
// and image modules, static/, workflows/, workflow_registry.json).
//
// BM_StartUpInstructions does one run of each under callgrind (when valgrind is installed):
// the instructions from exec to the start address, then those of the first reply. Instruction
// counts do not move with the load of the machine as wall times do.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/url.h"
#include "platform/process.h"

using namespace orvane;
namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A field of /proc/<pid>/status in kB ("VmRSS", "RssAnon", "RssFile"); -1 when absent.
long status_kb(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Status code of GET url (a fresh connection, read to its end); 0 when it failed.
int http_get_status(const std::string& url) {
  auto u = parse_http_url(url);
  if (!u) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(u->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string req = "GET " + u->target + " HTTP/1.1\r\nHost: " + u->host + ":" + std::to_string(u->port) +
                          "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return 0;
  }
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

struct Run {
  double url_ms = -1;
  double first_200_ms = -1;
  long rss_kb = -1, anon_kb = -1, file_kb = -1;
  double cpu_ms = 0;
  std::string error;
};

class Rig {
 public:
  explicit Rig(const sfs::path& build) : build_(build) {
    dir_ = sfs::temp_directory_path() / ("orvane_startup_bench_" + random_hex(6));
    app_ = dir_ / "app";
    sfs::create_directories(app_);
    sfs::create_directories(dir_ / "run");
    for (const char* f : {"orvane", "liborvane_window_gtk.so", "liborvane_image_cv.so", "workflow_registry.json"})
      if (sfs::exists(build / f)) sfs::copy(build / f, app_ / f);
    for (const char* d : {"static", "workflows"})
      if (sfs::exists(build / d)) sfs::copy(build / d, app_ / d, sfs::copy_options::recursive);
    fifo_ = dir_ / "browser.fifo";
    ::mkfifo(fifo_.c_str(), 0600);
    recorder_ = dir_ / "browser.sh";
    // handed the private page that forwards to the start address: the address is read from it
    atomic_write(recorder_, "#!/bin/sh\nu=\"$1\"\ncase \"$u\" in file://*) u=$(sed -n 's/.*content=\"0;url=\\([^\"]*\\)\".*/\\1/p' \"${u#file://}\") ;; esac\n"
                            "printf '%s\\n' \"$u\" > '" + fifo_.string() + "'\n");
    sfs::permissions(recorder_, sfs::perms::owner_all);
  }
  ~Rig() {
    std::error_code ec;
    sfs::remove_all(dir_, ec);
  }

  const sfs::path& app() const { return app_; }
  sfs::path start_page() const { return app_ / "static" / "setup_wizard.html"; }

  // Starts argv (through `wrap`, e.g. valgrind, when given), waits for the start address and
  // its first 200 reply; `at_url` and `at_200` run at those moments; then rest, memory, end.
  Run once(const std::vector<std::string>& argv, const std::function<void(int pid)>& at_url = {},
           const std::function<void(int pid)>& at_200 = {}, double rest_s = 1.5, double timeout_s = 60) {
    Run r;
    const int rd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int keep = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // no end of file meanwhile
    platform::SpawnOptions so;
    so.cwd = app_;
    so.env = {{"BROWSER", recorder_.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
              {"XDG_RUNTIME_DIR", (dir_ / "run").string()}, {"HOME", dir_.string()}};
    so.discard_output = true;
    const double cpu0 = children_cpu_ms();
    const auto t0 = Clock::now();
    platform::Process p = platform::spawn(argv, so);
    std::string line;
    while (line.find('\n') == std::string::npos && ms_since(t0) < timeout_s * 1000) {
      pollfd pf{rd, POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) {
        if (p.poll()) break;
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(rd, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
    }
    ::close(keep);
    ::close(rd);
    if (line.find('\n') == std::string::npos) {
      r.error = "no start address";
    } else {
      r.url_ms = ms_since(t0);
      const std::string url = line.substr(0, line.find('\n'));
      if (at_url) at_url(p.pid());
      int status = 0;
      while ((status = http_get_status(url)) == 0 && ms_since(t0) < timeout_s * 1000) std::this_thread::sleep_for(1ms);
      if (status == 200) r.first_200_ms = ms_since(t0);
      else r.error = "first reply " + std::to_string(status);
      if (at_200) at_200(p.pid());
      std::this_thread::sleep_for(std::chrono::duration<double>(rest_s));
      r.rss_kb = status_kb(p.pid(), "VmRSS");
      r.anon_kb = status_kb(p.pid(), "RssAnon");
      r.file_kb = status_kb(p.pid(), "RssFile");
    }
    p.terminate();
    if (!p.wait(15000ms)) {
      p.kill();
      p.wait(5000ms);
    }
    r.cpu_ms = children_cpu_ms() - cpu0;
    return r;
  }

 private:
  sfs::path build_, dir_, app_, fifo_, recorder_;
};

sfs::path build_dir() { return sfs::read_symlink("/proc/self/exe").parent_path(); }

bool have_programs(benchmark::State& state) {
  for (const char* f : {"orvane", "bare_httplib_server"})
    if (!sfs::exists(build_dir() / f)) {
      state.SkipWithError((std::string(f) + " not built").c_str());
      return false;
    }
  return true;
}

void BM_StartUp(benchmark::State& state) {
  if (!have_programs(state)) return;
  Rig rig(build_dir());
  const std::vector<std::string> program = {(rig.app() / "orvane").string()};
  const std::vector<std::string> bare = {(build_dir() / "bare_httplib_server").string(), rig.start_page().string(),
                                         "/setup_wizard?token=0"};
  for (auto _ : state) {
    std::vector<double> p_url, p_200, p_rss, p_anon, p_file, p_cpu, b_url, b_200, b_rss, b_cpu;
    for (int i = 0; i < 12; ++i) {
      const Run p = rig.once(program);
      const Run b = rig.once(bare);
      if (!p.error.empty() || !b.error.empty()) {
        state.SkipWithError(("program: " + p.error + " bare: " + b.error).c_str());
        return;
      }
      p_url.push_back(p.url_ms);
      p_200.push_back(p.first_200_ms);
      p_rss.push_back(static_cast<double>(p.rss_kb) / 1024);
      p_anon.push_back(static_cast<double>(p.anon_kb) / 1024);
      p_file.push_back(static_cast<double>(p.file_kb) / 1024);
      p_cpu.push_back(p.cpu_ms);
      b_url.push_back(b.url_ms);
      b_200.push_back(b.first_200_ms);
      b_rss.push_back(static_cast<double>(b.rss_kb) / 1024);
      b_cpu.push_back(b.cpu_ms);
    }
    state.counters["program_url_ms"] = median(p_url);
    state.counters["program_200_ms"] = median(p_200);
    state.counters["bare_url_ms"] = median(b_url);
    state.counters["bare_200_ms"] = median(b_200);
    state.counters["program_per_bare_200"] = median(p_200) / median(b_200);
    state.counters["program_rss_mb"] = median(p_rss);
    state.counters["program_rss_anon_mb"] = median(p_anon);
    state.counters["program_rss_file_mb"] = median(p_file);
    state.counters["bare_rss_mb"] = median(b_rss);
    state.counters["program_cpu_ms"] = median(p_cpu);
    state.counters["bare_cpu_ms"] = median(b_cpu);
  }
}

// Total instructions of a callgrind output file; -1 when it cannot be read.
double callgrind_total(const sfs::path& file) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("totals:", 0) == 0) return std::stod(line.substr(7));
  return -1;
}

void BM_StartUpInstructions(benchmark::State& state) {
  if (!have_programs(state)) return;
  const std::string valgrind = platform::which("valgrind");
  const std::string control = platform::which("callgrind_control");
  if (valgrind.empty() || control.empty()) {
    state.SkipWithError("valgrind not installed");
    return;
  }
  Rig rig(build_dir());
  const sfs::path out_dir = rig.app().parent_path();
  // Each dump holds what ran since the one before: exec to the start address, then the reply.
  auto dump = [&](int pid) { platform::run({control, "-d", std::to_string(pid)}, 30000ms); };
  auto measure = [&](const std::string& name, std::vector<std::string> argv) -> std::pair<double, double> {
    const sfs::path out = out_dir / ("callgrind." + name);
    argv.insert(argv.begin(), {valgrind, "--tool=callgrind", "--callgrind-out-file=" + out.string()});
    const Run r = rig.once(argv, dump, dump, 0.5, 300);
    if (!r.error.empty()) return {-1, -1};
    return {callgrind_total(out.string() + ".1"), callgrind_total(out.string() + ".2")};
  };
  for (auto _ : state) {
    const auto [p_url, p_reply] = measure("program", {(rig.app() / "orvane").string()});
    const auto [b_url, b_reply] = measure("bare", {(build_dir() / "bare_httplib_server").string(),
                                                   rig.start_page().string(), "/setup_wizard?token=0"});
    if (p_url < 0 || b_url < 0) {
      state.SkipWithError("a run under callgrind failed");
      return;
    }
    state.counters["program_Minstr_to_url"] = p_url / 1e6;
    state.counters["program_Minstr_first_reply"] = p_reply / 1e6;
    state.counters["bare_Minstr_to_url"] = b_url / 1e6;
    state.counters["bare_Minstr_first_reply"] = b_reply / 1e6;
  }
}

}  // namespace

BENCHMARK(BM_StartUp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpInstructions)->Iterations(1)->Unit(benchmark::kMillisecond);
