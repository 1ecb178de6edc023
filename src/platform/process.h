// Child processes (argument vectors only, never a shell) and process information.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

struct SpawnOptions {
  std::filesystem::path cwd;                  // empty: inherit
  std::map<std::string, std::string> env;     // set or override in the child's environment
  bool inherit_env = true;                    // false: only `env`
  std::optional<std::filesystem::path> stdout_file;  // append to a file
  std::optional<std::filesystem::path> stderr_file;
  bool pipe_stdout = false;                   // read with Process::read_all_stdout
  bool stderr_to_stdout = false;
  bool discard_output = false;                // /dev/null for both
  bool new_session = false;                   // own session / process group
};

class Process {
 public:
  Process() = default;
  explicit Process(int pid, int stdout_fd = -1) : pid_(pid), stdout_fd_(stdout_fd) {}
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  ~Process();

  int pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Exit code once ended (128 + signal when killed); nothing while running.
  std::optional<int> poll();
  // Waits up to timeout; nothing when still running.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // Reads the piped standard output to its end.
  std::string read_all_stdout();

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> exit_code_;
};

// Variables that every child started from now on inherits, over the process's own environment
// (a SpawnOptions::env entry still wins; children with inherit_env false do not get them).
// The process's own environment is never changed, so this is safe while threads run.
void overlay_child_env(const std::string& name, const std::string& value);
// A variable as children inherit it: the overlay's value, else the process's own.
std::optional<std::string> inherited_env(const std::string& name);

// Throws OSError when the program cannot be started.
Process spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

struct RunResult {
  int exit_code = -1;
  bool timed_out = false;
  bool stopped = false;  // called off through `stop`
  std::string output;  // standard output (and error when merged)
};
// Runs to completion (killed after the time-out), collecting standard output. With `stop`,
// the child and its descendants are killed soon after it turns true.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              bool merge_stderr = true, const SpawnOptions& opts = {},
              const std::atomic<bool>* stop = nullptr);

// Children of pid (recursive: all descendants), from /proc.
std::vector<int> child_pids(int pid, bool recursive = true);
bool process_alive(int pid);
// SIGTERM (or SIGKILL with force) to pid and its descendants, children first.
void kill_tree(int pid, bool force = false);
// Processes with a TCP socket listening on the port (IPv4 or IPv6).
std::vector<int> pids_listening_on(int port);
std::vector<std::string> process_cmdline(int pid);
std::optional<int> process_uid(int pid);
// Short name of a process ("?" when unknown).
std::string process_name(int pid);
// Whether pid is a descendant of this process.
bool is_our_descendant(int pid);
// Whether the command line of pid runs ComfyUI: its script (the first argument after the
// program, interpreter options aside) is a main.py, and its working folder or that main.py's
// folder (a relative one taken from the working folder) is one of the configured roots or a
// folder holding main.py and comfy/. A name holding "comfyui" is not enough.
bool runs_comfyui(int pid, const std::vector<std::string>& cmdline,
                  const std::vector<std::filesystem::path>& roots);
// The ComfyUI folder of such a command line (main.py's folder before the working folder);
// nothing when it runs no ComfyUI.
std::optional<std::filesystem::path> comfyui_folder_of(int pid, const std::vector<std::string>& cmdline,
                                                       const std::vector<std::filesystem::path>& roots = {});
// Whether a process on the engine port may be ended: one we started (a descendant), or a
// ComfyUI server (runs_comfyui) of this user. Never this process.
bool may_end_engine_process(int pid, const std::vector<std::filesystem::path>& roots = {});
// Free (available) physical memory in bytes.
unsigned long long free_physical_memory();
// Full path of a program found on PATH; empty when absent.
std::string which(const std::string& program);

}  // namespace orvane::platform
