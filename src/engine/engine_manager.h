// The engine manager: the one handle on the local ComfyUI process. It keeps a cached answer to
// whether the engine is online (a background thread probes every few seconds), starts ComfyUI
// on demand (itself, or by waiting for the outside launcher), stops whatever of ours listens on
// the local engine port, and checks the program's workflow files after a start.
//
// Everything the manager needs comes through EngineManagerOptions (addresses, folders, waits),
// the clock of the cache and the Settings it reads at each start and stop; a test builds one
// with free ports, temporary folders and short waits.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/live_value.h"
#include "base/json.h"
#include "base/live_value.h"

namespace orvane {
struct Config;
class Settings;
namespace platform {
class Process;
}
}  // namespace orvane

namespace orvane::engine {

struct EngineManagerOptions {
  std::string host = "127.0.0.1";         // COMFYUI_HOST
  int port = 8188;                        // COMFYUI_PORT
  std::string base_url;                   // COMFYUI_BASE_URL; empty: "http://host:port"
  std::filesystem::path comfyui_root;     // COMFYUI_ROOT; empty: none known
  std::filesystem::path workflow_dir;     // WORKFLOW_DIR
  std::filesystem::path launcher;         // HUISHI_LAUNCHER_EXE; empty: none
  // The interpreter of the built-in start: the first existing file of these (under the root),
  // else this program on PATH.
  std::vector<std::filesystem::path> interpreter_candidates = {"venv/bin/python", ".venv/bin/python"};
  std::string interpreter_on_path = "python3";

  // Waits, in seconds.
  double boot_timeout = 180;        // COMFYUI_BOOT_TIMEOUT
  double launcher_min_wait = 300;   // the launcher wait is the larger of this and boot_timeout
  double start_poll = 2;
  double launcher_poll = 3;
  double cache_ttl = 5;             // a cached answer younger than this is used
  double probe_period = 5;          // pause of the probe thread after each probe
  double connect_timeout = 0.3;
  double http_timeout = 3;
  double retry_pause = 0.5;
  double stop_grace = 5;            // SIGTERM, then SIGKILL after this
  double stop_settle = 1.5;         // pause after a successful stop
  double module_check_timeout = 10; // the interpreter's look for sageattention

  bool probe_thread = true;         // start the background probe in the constructor
};

// What a run that needs the engine says when it is down and could not be started: how the
// engine is started on this machine.
inline constexpr const char* ENGINE_DOWN_MESSAGE =
    "ComfyUI 未运行且自动启动失败，请在 ComfyUI 根目录中运行 python main.py 手动启动（或用设置中填写的启动器启动）";

// The same for a start that said why it failed (the "❌ …" line of its status texts): the
// reason, then what to do.
std::string engine_down_message(const std::string& reason);

// The options of the configured engine (addresses, root, workflow folder, launcher).
EngineManagerOptions engine_manager_options(const Config& cfg);

// Bringing the engine online: the manager's, a stand-in in tests.
class EngineStarter {
 public:
  virtual ~EngineStarter() = default;
  // True when the engine answers at the end; status texts go to on_status.
  virtual bool ensure_running(const StatusFn& on_status) = 0;
};

class EngineManager : public EngineStarter {
 public:
  // Model-download mirror and the offline variables every start enforces, in order.
  static const std::vector<std::pair<std::string, std::string>> OFFLINE_ENV_REQUIRED;

  // The cached answer ages by the clock's steady time; the clock outlives the manager.
  EngineManager(EngineManagerOptions options, Settings& settings, Clock& clock = system_clock());
  // Ends the probe thread; a started engine keeps running.
  ~EngineManager();
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  // Online test: the cached "online" while fresh, else a probe of its own. Only "online" is
  // kept; an engine that did not answer is asked again at the next call.
  bool is_running();
  // One probe: a TCP connect, then up to two GETs of "/queue" (any 2xx is online). An engine
  // that takes the request in and does not answer within the wait while its own process holds
  // the port is slow, and counts as online; one that refuses, drops the request or answers
  // otherwise is not.
  bool probe_running();
  // {running, base_url, launch_mode, huishi_available}
  Json get_status();

  // Makes sure the engine answers: true when it does at the end. Asks the engine afresh
  // before it refuses or starts anything, and starts none while a process that is not ours
  // listens on the port. Never throws for an unreachable engine, a missing file or a failed
  // start; status texts go to on_status.
  bool ensure_running(const StatusFn& on_status = {}) override;
  // Opens the outside launcher and switches to launch mode "huishi". {ok, message}
  Json launch_huishi();
  // Ends the listener of the local engine port when it is ours, and our own child.
  // {ok, message}; never throws.
  Json stop();
  // The ComfyUI folder of the engine that answers on the port, when its process (of this
  // user) runs a ComfyUI main.py; nothing otherwise.
  std::optional<std::filesystem::path> running_engine_folder();
  // The folder the engine on the port names as its own in /system_stats (see above).
  std::optional<std::filesystem::path> folder_in_system_stats();
  // Size, JSON and node-count check of the program's workflow files in the workflow folder.
  // {ok, total, passed, failed: [{name, error}]}
  Json validate_workflows();

  // Offline variables (and the FFmpeg folder on PATH) for every child started from now on.
  void enforce_offline_env();
  // Removes the argument ComfyUI's upscale node file carries that its integer input rejects.
  // Never throws.
  void fix_upscale_node_compatibility();

  // The engine process this manager started (null when none).
  std::shared_ptr<platform::Process> proc() const;
  std::string launch_mode() const;
  void set_launch_mode(const std::string& mode);
  // The launcher as the manager sees it (empty when none is configured).
  std::filesystem::path launcher_path() const { return launcher_.get(); }
  // A new ComfyUI root with its workflow folder, and launcher (empty: none); later starts,
  // checks and launches use them.
  void set_paths(std::filesystem::path comfyui_root, std::filesystem::path workflow_dir,
                 std::filesystem::path launcher);
  // The address the manager probes and reports.
  const std::string& base_url() const { return opts_.base_url; }

  // Starts the probe thread unless it already runs.
  void start_cache_thread();

 private:
  struct Tree;

  double now() const;
  void store_cache(bool running);
  void cache_probe_loop();
  void say(const StatusFn& on_status, const std::string& text) const;
  bool foreign_listener(std::string& who);
  // Whether the process listening on the engine port is the engine's: ours, or a ComfyUI of
  // this user.
  bool engine_holds_port();
  bool launcher_wait(const StatusFn& on_status);
  bool builtin_start(const StatusFn& on_status);
  bool start_wait(const StatusFn& on_status);
  void check_workflows(const StatusFn& on_status);
  std::vector<std::string> command_line(const std::string& interpreter);
  std::optional<int> child_exit_code();
  // Ends the processes of the trees (collected before any signal): SIGTERM, then SIGKILL
  // after the grace; true when all are gone.
  bool end_trees(const std::vector<Tree>& trees);
  // Whether a listener that is not our child may be ended (a ComfyUI server of this user).
  bool may_end_listener(int pid);
  std::filesystem::path ffmpeg_dir() const;

  EngineManagerOptions opts_;
  Settings& settings_;
  Clock& clock_;
  // the root, workflow folder and launcher of opts_, replaced while the program runs
  LiveValue<std::filesystem::path> root_{opts_.comfyui_root};
  LiveValue<std::filesystem::path> workflow_dir_{opts_.workflow_dir};
  LiveValue<std::filesystem::path> launcher_{opts_.launcher};

  mutable std::mutex state_mu_;  // _proc and _launch_mode, each read or replaced whole
  std::shared_ptr<platform::Process> _proc;
  std::string _launch_mode = "bat";

  std::mutex _lock;  // serialises starts; taken before _cache_lock

  std::mutex _cache_lock;
  std::optional<bool> _cache_running;
  double _cache_time = 0.0;

  std::mutex child_mu_;  // calls on the Process objects of our children

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool _cache_stop = false;
  std::thread _cache_thread;
};



}  // namespace orvane::engine
