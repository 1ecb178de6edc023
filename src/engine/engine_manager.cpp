/*
 * Starts, watches and stops a ComfyUI server on one port, and checks its workflow files. A probe
 * needs a TCP connection and then an answer from /queue; a background thread and the callers share
 * the last positive result. ensure_running lets one start run at a time, prepares the environment,
 * then waits for an outside launcher or spawns main.py and polls it. stop records the process
 * trees before it signals them. state_mu_ guards the child pointer and launch mode, child_mu_ the
 * polling of a child, and _cache_lock the cached answer.
 */
#include "engine/engine_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/settings.h"
#include "platform/process.h"

namespace orvane::engine {

namespace {

// Rounds to the nearest millisecond: 1.5 gives 1500, and 0.0004 gives 0.
std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// An IPv4 TCP connection to host:port within the time-out.
bool tcp_connects(const std::string& host, int port, double timeout) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
  bool ok = false;
  // Non-blocking, so that the poll below and not the kernel's own connect time-out bounds the
  // wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
    if (r == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        // At least 1 ms, since a time-out under a millisecond would truncate to 0 and poll would
        // not wait at all. A signal restarts the wait with the full time-out.
        n = ::poll(&p, 1, std::max(1, static_cast<int>(timeout * 1000)));
      } while (n < 0 && errno == EINTR);
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // The socket also becomes writable when the attempt fails, for instance on a refused
        // connection. Only SO_ERROR tells success from failure.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

// The mirror that HF_ENDPOINT names for the engine and every later child.
constexpr const char* HF_MIRROR = "https://hf-mirror.com";

// find_spec locates the package without importing it, so the answer comes back as exit code 0 or 1
// without loading the package itself.
constexpr const char* SAGE_CHECK =
    "import importlib.util, sys; sys.exit(0 if importlib.util.find_spec('sageattention') else 1)";

std::string join_path_var(const std::string& path, const std::string& dir) {
  // an empty entry would name the working folder
  return path.empty() ? dir : path + ":" + dir;
}

}  // namespace

// Applied in two places: enforce_offline_env lays these over the environment of later children,
// and builtin_start also puts them into the engine's own spawn options.
const std::vector<std::pair<std::string, std::string>> EngineManager::OFFLINE_ENV_REQUIRED = {
    {"HF_ENDPOINT", HF_MIRROR},
    {"HF_HUB_OFFLINE", "1"},
    {"TRANSFORMERS_OFFLINE", "1"},
    {"HF_HUB_ENABLE_HF_TRANSFER", "0"},
};

// A process with its descendants, taken before any signal (a parent that ends first would
// hand its children to init).
struct EngineManager::Tree {
  int pid = -1;
  std::vector<int> descendants;
  std::shared_ptr<platform::Process> own;  // set for our own child: reaped once gone
};

// Status texts passed in as the reason may open with the cross mark, which would look odd in
// mid-sentence: "❌ 启动失败: x" becomes "启动失败: x". A reason that is blank or only the mark gives the
// general message.
std::string engine_down_message(const std::string& reason) {
  std::string why = utf8::strip(reason);
  if (why.rfind("❌", 0) == 0) why = utf8::strip(why.substr(std::string("❌").size()));
  if (why.empty()) return ENGINE_DOWN_MESSAGE;
  return "ComfyUI 未运行且自动启动失败：" + why + "。排除这个问题后再点生成，或在 ComfyUI 根目录中运行 python main.py 手动启动";
}

EngineManagerOptions engine_manager_options(const Config& cfg) {
  EngineManagerOptions o;
  o.host = cfg.COMFYUI_HOST;
  o.port = cfg.COMFYUI_PORT;
  o.base_url = cfg.COMFYUI_BASE_URL;
  o.comfyui_root = path_from(cfg.COMFYUI_ROOT);
  o.workflow_dir = cfg.WORKFLOW_DIR;
  o.launcher = path_from(cfg.HUISHI_LAUNCHER_EXE);
  o.boot_timeout = COMFYUI_BOOT_TIMEOUT;
  return o;
}

EngineManager::EngineManager(EngineManagerOptions options, Settings& settings, Clock& clock)
    : opts_(std::move(options)), settings_(settings), clock_(clock) {
  if (opts_.base_url.empty()) opts_.base_url = "http://" + opts_.host + ":" + std::to_string(opts_.port);
  if (opts_.probe_thread) start_cache_thread();
}

EngineManager::~EngineManager() {
  {
    // The flag changes under the mutex the loop waits with, so the wake-up cannot fall between its
    // check of the flag and its sleep. The join must follow, as the thread uses this object's
    // members.
    std::lock_guard<std::mutex> lock(stop_mu_);
    _cache_stop = true;
  }
  stop_cv_.notify_all();
  if (_cache_thread.joinable()) _cache_thread.join();
}

double EngineManager::now() const { return clock_.steady(); }

// ---------------------------------------------------------------- state and probe

void EngineManager::start_cache_thread() {
  if (_cache_thread.joinable()) return;
  _cache_thread = std::thread([this] { cache_probe_loop(); });
}

// Only "online" is kept: an engine that did not answer may answer the next moment (it was
// restarted, or started by hand), so the next question probes again.
void EngineManager::store_cache(bool running) {
  std::lock_guard<std::mutex> lock(_cache_lock);
  if (running) {
    _cache_running = true;
    _cache_time = now();
  } else {
    _cache_running.reset();
  }
}

void EngineManager::cache_probe_loop() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  while (!_cache_stop) {
    // The mutex is free during the probe, which can block on the network; is_running does not need
    // it, but the destructor must be able to set the flag meanwhile.
    lock.unlock();
    try {
      store_cache(probe_running());
    } catch (...) {
      // a failed pass stores nothing: the last answer stays
    }
    lock.lock();
    // Sleeps one probe period, or less when the destructor sets the flag and notifies.
    stop_cv_.wait_for(lock, ms(opts_.probe_period), [this] { return _cache_stop; });
  }
}

bool EngineManager::is_running() {
  {
    std::lock_guard<std::mutex> lock(_cache_lock);
    // store_cache keeps only positive answers, so a hit here is always true. The probe below runs
    // outside _cache_lock, so callers with a fresh answer never wait for someone else's network
    // call.
    if (_cache_running && now() - _cache_time < opts_.cache_ttl) return *_cache_running;
  }
  const bool running = probe_running();
  store_cache(running);
  return running;
}

bool EngineManager::probe_running() {
  // A port nobody listens on is settled here, without the HTTP time-outs and the retry below.
  if (!tcp_connects(opts_.host, opts_.port, opts_.connect_timeout)) return false;
  httplib::Client cli(opts_.base_url);
  const auto t = ms(opts_.http_timeout);
  cli.set_connection_timeout(t);
  cli.set_read_timeout(t);
  cli.set_write_timeout(t);
  bool silent = false;  // a request taken in and not answered within the wait
  for (int attempt = 0; attempt < 2; ++attempt) {
    const double sent = io_clock().steady();
    auto res = cli.Get("/queue");
    if (res) {
      if (res->status >= 200 && res->status <= 299) return true;
      // An answer outside 200 to 299 is asked again at once, without the pause, and does not count
      // as silence. Two such answers mean not running.
      continue;
    }
    const double waited = io_clock().steady() - sent;
    // A read error also arises when the peer closes the connection early. The time spent tells the
    // two apart: with a time-out of 3 s, an error after 2.7 s or more counts as silence, one after
    // 0.1 s does not.
    if (res.error() == httplib::Error::Read && waited >= opts_.http_timeout * 0.9) silent = true;
    if (attempt == 0) clock_.sleep(opts_.retry_pause);
  }
  // An engine whose port its own process holds and that takes the request in but answers late
  // is slow, not stopped: its own requests have deadlines of their own.
  if (silent && engine_holds_port()) {
    log_line("[comfyui_manager] ComfyUI 在 " + py::fixed(opts_.http_timeout, 1) +
             " 秒内没有应答 /queue，但端口由 ComfyUI 进程占用，按运行中（应答较慢）处理");
    return true;
  }
  return false;
}

// One qualifying listener is enough. When no listener is found the result is false, so a silent
// engine then counts as stopped.
bool EngineManager::engine_holds_port() {
  for (int pid : platform::pids_listening_on(opts_.port)) {
    // this process itself (an engine served in-process) or one of ours, or a ComfyUI of this user
    if (pid == static_cast<int>(::getpid()) || may_end_listener(pid)) return true;
  }
  return false;
}

Json EngineManager::get_status() {
  const bool running = is_running();
  std::error_code ec;
  // Read once, so that the emptiness test and the existence test see the same path even if
  // set_paths runs in between.
  const fs::path exe = launcher_.get();
  const bool launcher = !exe.empty() && fs::exists(exe, ec);
  Json s = Json::object();
  s["running"] = running;
  s["base_url"] = running ? Json(opts_.base_url) : Json(nullptr);
  s["launch_mode"] = launch_mode();
  s["huishi_available"] = launcher;
  return s;
}

// Hands out a shared copy, so a caller can go on using the child after stop has taken it out of
// _proc.
std::shared_ptr<platform::Process> EngineManager::proc() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return _proc;
}

void EngineManager::set_paths(fs::path comfyui_root, fs::path workflow_dir, fs::path launcher) {
  root_.set(std::move(comfyui_root));
  workflow_dir_.set(std::move(workflow_dir));
  launcher_.set(std::move(launcher));
}

std::string EngineManager::launch_mode() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return _launch_mode;
}

void EngineManager::set_launch_mode(const std::string& mode) {
  std::lock_guard<std::mutex> lock(state_mu_);
  _launch_mode = mode;
}

// ---------------------------------------------------------------- start

void EngineManager::say(const StatusFn& on_status, const std::string& text) const {
  if (on_status) on_status(text);
}

fs::path EngineManager::ffmpeg_dir() const {
  return root_.get() / "custom_nodes" / "ComfyUI-LatentSyncWrapper" / "ffmpeg" / "bin";
}

// The variables are set outside the try block, so trouble with the ffmpeg folder cannot keep them
// from being applied. The PATH step is optional: any error there is dropped and the start goes on.
void EngineManager::enforce_offline_env() {
  for (const auto& [name, value] : OFFLINE_ENV_REQUIRED) platform::overlay_child_env(name, value);
  try {
    const fs::path dir = ffmpeg_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    const std::string path = platform::inherited_env("PATH").value_or("");
    if (path.find(dir.string()) == std::string::npos)
      platform::overlay_child_env("PATH", join_path_var(path, dir.string()));
  } catch (...) {
  }
}

// Cuts a trailing description argument out of the call: io.Int.Input("x", default=1,
// description="y") becomes io.Int.Input("x", default=1). The pattern stops at the first closing
// parenthesis, so it does not run on into a later call. A file without a match is not written, and
// no failure here stops the start.
void EngineManager::fix_upscale_node_compatibility() {
  try {
    const fs::path file = root_.get() / "comfy_extras" / "nodes_upscale_model.py";
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    const std::string text = read_file(file);
    static const Regex pattern(R"((io\.Int\.Input\([^)]*?),\s*description="[^"]*"\))");
    if (!pattern.test(text)) return;
    fs::path backup = file;
    backup += ".reelix_bak";
    // Made before the rewrite and only once, so a later rewrite cannot replace the first saved
    // text.
    if (!fs::exists(backup)) {
      fs::copy_file(file, backup);
      fs::last_write_time(backup, fs::last_write_time(file));
    }
    atomic_write(file, pattern.sub("\\1)", text));
    log_line("[comfyui_manager] 已自动修复 ImageUpscaleWithModel 节点兼容性（去掉不支持的 description 参数）");
  } catch (const std::exception& e) {
    log_line(std::string("[comfyui_manager] 修复 ImageUpscaleWithModel 节点失败(非致命): ") + e.what());
  }
}

// Returns true only after is_running has said yes, either here or inside one of the two waits. On
// the failing paths on_status has been told the reason.
bool EngineManager::ensure_running(const StatusFn& on_status) {
  if (is_running()) return true;

  // Local mode also stands for a setting that is empty, not a string or unreadable.
  std::string mode = "local";
  try {
    const Json m = settings_.get("engine_mode");
    if (m.is_string() && !m.get<std::string>().empty()) mode = m.get<std::string>();
  } catch (const std::exception& e) {
    log_line("[cloud_guard] ensure_running: 读取engine_mode失败(" + error_kind(e) + ": " + e.what() +
             ")，按本地模式继续");
  }
  // Decided before the lock and the port check, so cloud mode spawns nothing and changes no file.
  if (mode == "cloud") {
    log_line("[cloud_guard] ensure_running: 云端模式且引擎离线——跳过本地启动（云端实例可能关机或隧道断开，请到 "
             "算力中心→测试连接 检查）");
    say(on_status, "❌ 云端引擎离线：请检查云端实例是否开机（算力中心→测试连接）");
    return false;
  }

  // Held through the whole start, including the wait for the engine. A second caller blocks here,
  // and the repeated check below lets it use the engine the first one brought up instead of
  // starting another.
  std::lock_guard<std::mutex> start_lock(_lock);
  if (is_running()) return true;
  // a second engine would only collide with what holds the port: it is asked once more, and
  // left alone when it still does not answer
  if (std::string who; foreign_listener(who)) {
    if (is_running()) return true;
    say(on_status, "❌ 端口 " + std::to_string(opts_.port) + " 已被其他程序占用" + who +
                       "，但它没有按 ComfyUI 应答，未启动新的 ComfyUI");
    return false;
  }

  // Both steps come before either way of starting: a child takes its environment when it is
  // spawned, and a node file changed after the engine has loaded it would have no effect on that
  // run.
  enforce_offline_env();
  fix_upscale_node_compatibility();

  if (launch_mode() == "huishi" && launcher_wait(on_status)) return true;
  if (!builtin_start(on_status)) return false;
  return start_wait(on_status);
}

// Whether something that we did not start listens on the engine port; who it is goes to `who`.
bool EngineManager::foreign_listener(std::string& who) {
  if (!tcp_connects(opts_.host, opts_.port, opts_.connect_timeout)) return false;
  // A connection that succeeds while no pid is found means the holder cannot be named. The result
  // is then true and who stays empty, so the status text simply leaves the name out.
  const std::vector<int> pids = platform::pids_listening_on(opts_.port);
  for (int pid : pids) {
    if (platform::is_our_descendant(pid)) continue;
    who = "（PID=" + std::to_string(pid) + ", Name=" + platform::process_name(pid) + "）";
    return true;
  }
  // only a child of an earlier start of ours (the start ends it), or a listener elsewhere
  return pids.empty();
}

bool EngineManager::launcher_wait(const StatusFn& on_status) {
  say(on_status, "⏳ 请在绘世启动器中点击「一键启动」，等待 ComfyUI 上线...");
  // The larger value wins, because the user has to click in another program first: a boot time-out
  // of 120 and a minimum wait of 300 give 300 seconds.
  const double limit = std::max(opts_.boot_timeout, opts_.launcher_min_wait);
  const double began = clock_.steady();
  auto elapsed = [&] { return clock_.steady() - began; };
  while (elapsed() < limit) {
    if (is_running()) {
      say(on_status, "✅ ComfyUI 已就绪（绘世启动器）");
      return true;
    }
    clock_.sleep(opts_.launcher_poll);
    say(on_status, "⏳ 等待绘世启动器启动 ComfyUI... (" + std::to_string(static_cast<long long>(elapsed())) + "s)");
  }
  say(on_status, "⚠️ 绘世启动器等待超时，自动回退到软件内置启动方式...");
  // Without this, the next ensure_running would sit through the launcher wait again. The false
  // result sends the current call on to builtin_start.
  set_launch_mode("bat");
  return false;
}

std::vector<std::string> EngineManager::command_line(const std::string& interpreter) {
  std::vector<std::string> argv = {interpreter, "main.py", "--preview-method", "auto"};
  // ComfyUI refuses to start with this option when the package is missing
  try {
    // Asked of the interpreter that will run the engine, since an installed package belongs to one
    // interpreter. A check that throws leaves the option out, and the engine starts without it.
    if (platform::run({interpreter, "-c", SAGE_CHECK}, ms(opts_.module_check_timeout)).exit_code == 0)
      argv.push_back("--use-sage-attention");
  } catch (const std::exception&) {
  }
  // The last two entries are one option and its value, so they must stay next to each other and in
  // this order.
  for (const char* a : {"--disable-smart-memory", "--disable-cuda-malloc", "--async-offload", "--reserve-vram", "1"})
    argv.push_back(a);
  // The same port that the probes ask; any other value would leave start_wait polling until its
  // time-out.
  argv.push_back("--port");
  argv.push_back(std::to_string(opts_.port));
  return argv;
}

// True means only that the process was spawned; whether it answers is for start_wait to find out.
// Exceptions from the preparation or the spawn end up as a status text and false.
bool EngineManager::builtin_start(const StatusFn& on_status) {
  const fs::path root = root_.get();
  if (root.empty()) {
    say(on_status, "❌ 尚未设置 ComfyUI 根目录（请在设置向导中定位 ComfyUI）");
    return false;
  }
  const fs::path main_py = root / "main.py";
  std::error_code ec;
  if (!fs::exists(main_py, ec)) {
    say(on_status, "❌ ComfyUI main.py 不存在: " + path_str(main_py));
    return false;
  }
  say(on_status, "⚙️ 正在启动 ComfyUI（首次需加载环境）...");
  try {
    std::string interpreter;
    // Tried in order, relative to the ComfyUI root, and the first regular file wins. An
    // interpreter beside ComfyUI therefore comes before the one found on PATH.
    for (const auto& c : opts_.interpreter_candidates) {
      const fs::path p = root / c;
      if (fs::is_regular_file(p, ec)) {
        interpreter = p.string();
        break;
      }
    }
    if (interpreter.empty()) {
      interpreter = platform::which(opts_.interpreter_on_path);
      if (interpreter.empty()) interpreter = opts_.interpreter_on_path;  // the start reports it
    }
    const std::vector<std::string> argv = command_line(interpreter);

    platform::SpawnOptions so;
    // The command line names main.py without a folder, so the engine has to start in the root.
    so.cwd = root;
    so.discard_output = true;
    so.new_session = true;
    for (const auto& [name, value] : OFFLINE_ENV_REQUIRED) so.env[name] = value;
    so.env["PYTORCH_CUDA_ALLOC_CONF"] = "expandable_segments:True";
    // The folder is appended, so an ffmpeg found earlier on PATH still takes precedence.
    if (fs::is_directory(ffmpeg_dir(), ec))
      so.env["PATH"] = join_path_var(platform::inherited_env("PATH").value_or(""), ffmpeg_dir().string());

    // a child of an earlier start that never came up would hold the port
    if (auto previous = proc()) {
      // The result is taken out of the locked block because end_trees locks child_mu_ itself;
      // calling it with the mutex held would deadlock.
      bool running;
      {
        std::lock_guard<std::mutex> lock(child_mu_);
        running = !previous->poll();
      }
      if (running) end_trees({Tree{previous->pid(), platform::child_pids(previous->pid()), previous}});
    }

    auto child = std::make_shared<platform::Process>(platform::spawn(argv, so));
    // The terminal knows of an engine this program runs, which it ends at exit.
    log_line("[comfyui_manager] 已启动 ComfyUI 进程 (PID=" + std::to_string(child->pid()) + ")");
    // Stored last, so a spawn that throws leaves _proc as it was. The lock covers only this
    // assignment.
    std::lock_guard<std::mutex> lock(state_mu_);
    _proc = std::move(child);
  } catch (const std::exception& e) {
    say(on_status, std::string("❌ 启动失败: ") + e.what());
    return false;
  }
  return true;
}

// An empty result has two meanings: there is no child, for example because stop took it, or the
// child is still running. start_wait keeps waiting in both cases.
std::optional<int> EngineManager::child_exit_code() {
  auto child = proc();
  if (!child) return std::nullopt;
  std::lock_guard<std::mutex> lock(child_mu_);
  return child->poll();
}

bool EngineManager::start_wait(const StatusFn& on_status) {
  const double began = clock_.steady();
  auto elapsed = [&] { return clock_.steady() - began; };
  // Reports the exit as well as testing for it, so the loop returns false at once without a second
  // message.
  auto exited = [&] {
    if (auto code = child_exit_code()) {
      say(on_status, "❌ 启动失败: ComfyUI 进程已退出 (退出码 " + std::to_string(*code) + ")");
      return true;
    }
    return false;
  };
  while (elapsed() < opts_.boot_timeout) {
    if (is_running()) {
      // The outcome of the check is only reported; an engine with broken workflow files still
      // counts as started.
      check_workflows(on_status);
      say(on_status, "✅ ComfyUI 已就绪");
      return true;
    }
    if (exited()) return false;
    clock_.sleep(opts_.start_poll);
    // Asked again after the pause, so a child that died during it is reported now and not after
    // one more waiting message.
    if (exited()) return false;
    say(on_status, "⏳ 等待 ComfyUI 启动... (" + std::to_string(static_cast<long long>(elapsed())) + "s)");
  }
  say(on_status, "❌ ComfyUI 启动超时，请检查 ComfyUI 控制台日志");
  return false;
}

// Turns the report into status lines such as "2/14" for two failures among fourteen files.
// Exceptions are logged and go no further, so the check cannot fail a start.
void EngineManager::check_workflows(const StatusFn& on_status) {
  try {
    const Json report = validate_workflows();
    const Json& failed = report.at("failed");
    if (!report.at("ok").get<bool>()) {
      say(on_status, "⚠️ 工作流校验：" + std::to_string(failed.size()) + "/" +
                         std::to_string(report.at("total").get<int64_t>()) + " 个文件异常");
      // At most five failures are shown to the user; the log line after the loop carries the full
      // list.
      for (size_t i = 0; i < failed.size() && i < 5; ++i)
        say(on_status, "  - " + failed[i].at("name").get<std::string>() + ": " +
                           failed[i].at("error").get<std::string>());
      log_line("[workflow_validator] 校验失败: " + py::repr(failed));
    } else {
      say(on_status, "✅ 工作流校验通过（" + std::to_string(report.at("passed").get<int64_t>()) + "/" +
                         std::to_string(report.at("total").get<int64_t>()) + "）");
    }
  } catch (const std::exception& e) {
    log_line(std::string("[workflow_validator] 校验异常: ") + e.what());
  }
}

Json EngineManager::launch_huishi() {
  auto record = [](bool ok, const std::string& message) {
    Json r = Json::object();
    r["ok"] = ok;
    r["message"] = message;
    return r;
  };
  std::error_code ec;
  const fs::path exe = launcher_.get();
  if (exe.empty()) return record(false, "未设置绘世启动器路径（可在设置向导中填写）");
  if (!fs::exists(exe, ec)) return record(false, "绘世启动器不存在: " + path_str(exe));
  try {
    platform::SpawnOptions so;
    so.cwd = exe.parent_path();
    // The waiting thread holds its own reference, which keeps the Process object alive after this
    // method returns.
    auto launcher = std::make_shared<platform::Process>(platform::spawn({exe.string()}, so));
    // not kept: only reaped once it ends
    std::thread([launcher] { launcher->wait(); }).detach();
    // Set only once the launcher has been spawned. From then on ensure_running waits for the
    // user's click there before it falls back to the built-in start.
    set_launch_mode("huishi");
  } catch (const std::exception& e) {
    return record(false, std::string("启动绘世启动器失败: ") + e.what());
  }
  return record(true, "绘世启动器已打开，请在界面中点击「一键启动」");
}

// ---------------------------------------------------------------- stop

bool EngineManager::end_trees(const std::vector<Tree>& trees) {
  // Returns the pids that still run. Our own child is asked through poll, under child_mu_ because
  // start_wait may poll the same object from another thread; other pids are looked up in the
  // system.
  auto alive = [&] {
    std::vector<int> left;
    for (const auto& t : trees) {
      if (t.own) {
        std::lock_guard<std::mutex> lock(child_mu_);
        if (!t.own->poll()) left.push_back(t.pid);
      } else if (platform::process_alive(t.pid)) {
        left.push_back(t.pid);
      }
      for (int d : t.descendants)
        if (platform::process_alive(d)) left.push_back(d);
    }
    return left;
  };
  auto wait_gone = [&](double limit) {
    const double end = clock_.steady() + limit;
    // The processes are checked before the clock, so a limit of 0 still gets one look, and an
    // empty list of trees succeeds at once.
    while (!alive().empty()) {
      if (clock_.steady() >= end) return false;
      clock_.sleep(0.02);
    }
    return true;
  };
  for (const auto& t : trees) {
    for (int d : t.descendants) platform::kill_tree(d, false);
    platform::kill_tree(t.pid, false);
  }
  if (wait_gone(opts_.stop_grace)) return true;
  // Only what outlived the first round is forced. Each round waits up to stop_grace, so the whole
  // call can take about twice that.
  for (int pid : alive()) platform::kill_tree(pid, true);
  return wait_gone(opts_.stop_grace);
}

// A listener we did not start is judged against the ComfyUI folder as it is now: the one the
// setup wizard stored, and the one the manager was last given.
bool EngineManager::may_end_listener(int pid) {
  std::vector<fs::path> roots;
  // An unreadable setting only shortens the list: the folder last given through set_paths is still
  // considered.
  try {
    const Json stored = settings_.get("comfyui_root");
    if (stored.is_string() && !stored.get<std::string>().empty()) roots.push_back(path_from(stored.get<std::string>()));
  } catch (const std::exception&) {
  }
  if (const fs::path live = root_.get(); !live.empty()) roots.push_back(live);
  return platform::may_end_engine_process(pid, roots);
}

// Empty when the engine is offline. Otherwise the listening processes are examined first, and the
// engine is asked over HTTP only when none of them yields a folder.
std::optional<fs::path> EngineManager::running_engine_folder() {
  if (!is_running()) return std::nullopt;
  std::vector<fs::path> roots;
  if (const fs::path live = root_.get(); !live.empty()) roots.push_back(live);
  for (int pid : platform::pids_listening_on(opts_.port)) {
    // This process may hold the port itself, and its command line would not describe a ComfyUI
    // folder.
    if (pid == static_cast<int>(::getpid())) continue;
    const auto uid = platform::process_uid(pid);
    // A listener whose owner is unknown or is another user is passed over.
    if (!uid || static_cast<uid_t>(*uid) != ::getuid()) continue;
    if (auto folder = platform::comfyui_folder_of(pid, platform::process_cmdline(pid), roots)) return folder;
  }
  return folder_in_system_stats();
}

std::optional<fs::path> EngineManager::folder_in_system_stats() {
  // The engine's own word: the script it runs (system.argv[0]) where that names a main.py of
  // this machine, read against the working folder of a listener of this user when relative.
  httplib::Client cli(opts_.base_url);
  const auto t = ms(opts_.http_timeout);
  cli.set_connection_timeout(t);
  cli.set_read_timeout(t);
  auto res = cli.Get("/system_stats");
  if (!res || res->status != 200) return std::nullopt;
  Json stats;
  try {
    stats = parse_json(res->body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Json& argv = jget(jget(stats, "system"), "argv");
  if (!argv.is_array() || argv.empty() || !argv[0].is_string()) return std::nullopt;
  const fs::path script = path_from(argv[0].get<std::string>());
  // Any other script name says nothing about where ComfyUI lives.
  if (script.filename() != "main.py") return std::nullopt;
  std::vector<fs::path> candidates;
  if (script.is_absolute()) {
    candidates.push_back(script.parent_path());
  } else {
    for (int pid : platform::pids_listening_on(opts_.port)) {
      const auto uid = platform::process_uid(pid);
      if (pid == static_cast<int>(::getpid()) || !uid || static_cast<uid_t>(*uid) != ::getuid()) continue;
      std::error_code ec;
      // A relative script is resolved the way its process would do it: working folder /srv and
      // script ComfyUI/main.py give the folder /srv/ComfyUI. An unreadable link only drops this
      // candidate.
      const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
      if (!ec) candidates.push_back((cwd / script).parent_path());
    }
  }
  for (const fs::path& folder : candidates) {
    std::error_code ec;
    const fs::path clean = folder.lexically_normal();
    if (fs::is_regular_file(clean / "main.py", ec)) return clean;
  }
  return std::nullopt;
}

Json EngineManager::stop() {
  auto record = [](bool ok, const std::string& message) {
    Json r = Json::object();
    r["ok"] = ok;
    r["message"] = message;
    return r;
  };
  try {
    // Stands when the setting is unreadable or cannot be converted to a number.
    int port = 8188;
    try {
      port = static_cast<int>(py::to_int(settings_.get("comfyui_port")));
    } catch (const std::exception&) {
    }
    std::shared_ptr<platform::Process> own;
    {
      // The child is taken out of _proc in one step, so two overlapping stops cannot both handle
      // it, and a start_wait in progress no longer sees an exit code.
      std::lock_guard<std::mutex> lock(state_mu_);
      own.swap(_proc);
    }
    // who listens, and who belongs to whom, before anything is signalled
    std::vector<int> listeners = platform::pids_listening_on(port);
    // An engine served inside this process would otherwise make the program signal itself.
    listeners.erase(std::remove(listeners.begin(), listeners.end(), static_cast<int>(::getpid())),
                    listeners.end());
    std::vector<Tree> trees;
    if (own) {
      std::lock_guard<std::mutex> lock(child_mu_);
      if (!own->poll()) trees.push_back(Tree{own->pid(), platform::child_pids(own->pid()), own});
    }
    // A child that is still loading may not listen yet. It is ended here all the same, while the
    // record reports that no listener was found.
    if (listeners.empty()) {
      end_trees(trees);
      return record(false, "未找到 ComfyUI 进程（端口 " + std::to_string(port) + " 无监听）");
    }
    const int pid = listeners.front();
    // The listener can be a descendant of our child and not the child itself. Its tree is then
    // already in the list, and it needs no may_end_listener check.
    const bool in_own_tree =
        std::any_of(trees.begin(), trees.end(), [&](const Tree& t) {
          return t.pid == pid || std::find(t.descendants.begin(), t.descendants.end(), pid) != t.descendants.end();
        });
    // A listener that may not be ended is left running, but a child of our own is still ended
    // before the refusal is returned.
    if (!in_own_tree && !may_end_listener(pid)) {
      end_trees(trees);
      return record(false, "端口 " + std::to_string(port) + " 被其他程序占用 (PID=" + std::to_string(pid) +
                               ", Name=" + platform::process_name(pid) + ")，不是本程序启动的 ComfyUI，未终止");
    }
    // No Process object goes with it: it is not our child, so it can only be looked up by pid and
    // not reaped.
    if (!in_own_tree) trees.push_back(Tree{pid, platform::child_pids(pid), nullptr});
    if (!end_trees(trees))
      return record(false, "停止失败: 进程 " + std::to_string(pid) + " 在强制结束后仍在运行");
    // The next start uses the built-in way instead of waiting for the launcher.
    set_launch_mode("bat");
    clock_.sleep(opts_.stop_settle);
    // Cleared after the pause, so a positive answer that a probe stored while the engine was going
    // down does not outlive the stop.
    store_cache(false);
    return record(true, "ComfyUI 已停止 (PID " + std::to_string(pid) + ")");
  } catch (const std::exception& e) {
    return record(false, std::string("停止失败: ") + e.what());
  }
}

// ---------------------------------------------------------------- workflow check

Json EngineManager::validate_workflows() {
  static const std::string PREFIX = "【软件专用】";
  std::vector<fs::path> files;
  std::error_code ec;
  // The error-code forms end the loop instead of throwing. A folder that is missing or unreadable
  // from the outset gives an empty report: ok true, total 0.
  for (fs::directory_iterator it(workflow_dir_.get(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_str(it->path().filename());
    // Sizes are in bytes: the prefix takes 18 in UTF-8, so a name needs at least 23. This also
    // keeps the substr below from starting before the beginning of the string.
    if (name.size() < PREFIX.size() + 5 || name.compare(0, PREFIX.size(), PREFIX) != 0) continue;
    std::string ext = name.substr(name.size() - 5);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".json") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });

  Json report = Json::object();
  report["ok"] = true;
  report["total"] = files.size();
  report["passed"] = 0;
  report["failed"] = Json::array();
  for (const auto& file : files) {
    std::string error;
    try {
      std::error_code size_ec;
      const auto size = fs::file_size(file, size_ec);
      if (size_ec) throw OSError(size_ec.message() + ": '" + path_str(file) + "'");
      // Judged before reading: a file of 4999 bytes fails without being parsed, one of 5000 goes
      // on to the JSON checks.
      if (size < 5000) {
        error = "文件过小 (" + std::to_string(size) + " bytes)";
      } else {
        const std::string text = read_file(file);
        Json doc;
        try {
          // the byte-order mark is not part of JSON text
          if (text.rfind("\xEF\xBB\xBF", 0) == 0)
            throw JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
          doc = parse_json(text);
        } catch (const JSONDecodeError& e) {
          error = std::string("JSON解析失败: ") + e.what();
        }
        if (error.empty()) {
          if (!doc.is_object()) {
            error = "JSON根节点不是dict";
          } else {
            const Json& nodes = jget(doc, "nodes");
            if (!truthy(nodes)) {
              error = "nodes字段为空";
            } else {
              // Entries are counted for an array or object, and characters for a string. Any other
              // non-empty value throws, and the handler below turns that into this file's error.
              size_t count;
              if (nodes.is_array() || nodes.is_object()) count = nodes.size();
              else if (nodes.is_string()) count = utf8::length(nodes.get<std::string>());
              else throw TypeError("object of type '" + std::string(nodes.is_boolean() ? "bool" : nodes.is_number_float() ? "float" : "int") + "' has no len()");
              // Four nodes fail, five pass.
              if (count < 5) error = "节点数过少 (" + std::to_string(count) + " 个，可能文件损坏)";
            }
          }
        }
      }
    } catch (const std::exception& e) {
      error = error_kind(e) + ": " + e.what();
    }
    // Each file lands on exactly one side, so passed plus the length of failed equals total. One
    // failure turns ok false for the whole report, but the remaining files are still checked.
    if (error.empty()) {
      report["passed"] = report["passed"].get<int64_t>() + 1;
    } else {
      Json item = Json::object();
      item["name"] = path_str(file.filename());
      item["error"] = error;
      report["failed"].push_back(std::move(item));
      report["ok"] = false;
    }
  }
  return report;
}

}  // namespace orvane::engine
