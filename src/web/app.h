// The web application: the router with the gate, error handlers, static files and every route,
// and the shared state of the route handlers.
//
// build_web_app() makes an application for the folders and functions it is given; the program's
// one is built by the composition root in src/app, tests build their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "web/gate.h"
#include "web/router.h"

namespace orvane {
class Logger;
}

namespace orvane::web {

namespace fs = std::filesystem;

// What the application needs from the rest of the system. A function left empty means its
// component is not part of the program; the routes and threads that need it say so or are left out.
struct AppOptions {
  fs::path app_dir;       // folder of the executable: setup-wizard logs
  fs::path static_dir;    // pages, scripts, images under "/static/"
  fs::path projects_dir;
  fs::path assets_dir;
  std::string access_token;
  std::string version;
  std::vector<std::string> token_whitelist_prefixes = {"/static/"};
  std::string start_address_file;  // named by the refusal page

  std::function<bool()> first_run_completed;
  // The update check: update information, or nothing when there is no newer release.
  std::function<std::optional<Json>()> check_update;
  // Issue log of a project: lines newest first (level empty: all), and removal.
  std::function<std::vector<std::string>(const std::string& pid, const std::optional<std::string>& level,
                                         int64_t limit)> list_issues;
  std::function<bool(const std::string& pid)> clear_issues;
  // Attaches the setup wizard's route group (guarded; the outcome goes to the two wizard logs).
  std::function<void(Router&)> attach_setup_wizard;
  // Mounts the outline import's route group.
  std::function<void(Router&)> attach_outline_import;
  // Mount the project export routes and the stage template routes at their places.
  std::function<void(Router&)> attach_exports;
  std::function<void(Router&)> attach_templates;
  // The engine stop of the exit choice "stop".
  std::function<Json()> stop_engine;
  // The two start-up synchronisations: copy workflow files (verbose), align generating assets.
  std::function<Json(bool verbose)> sync_workflows;
  std::function<int64_t()> sync_task_status;
  // Ends the process (default: flush and end at once, no clean-up).
  std::function<void(int code)> exit_process;
  // Delays of the exit thread and the two start-up threads, in seconds.
  double exit_delay = 0.5;
  double workflow_sync_delay = 1.0;
  double task_sync_delay = 5.0;
  Clock* clock = &system_clock();  // the clock those delays are waited on
};

class WebApp {
 public:
  explicit WebApp(AppOptions opts);
  // Ends the start-up threads' pauses and joins them: nothing of the application runs after it.
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  Router& router() { return router_; }
  const Router& router() const { return router_; }
  const AppOptions& options() const { return opts_; }
  const GateConfig& gate() const { return gate_; }

  // The exit choice posted by the page ("keep" or "stop"); nothing until then.
  std::optional<std::string> exit_choice() const;
  void set_exit_choice(const std::string& choice);

  // Shared state of the route handlers.
  Logger* cloud_logger = nullptr;  // "app.cloud", level INFO

  // The start-up threads, once started (joined by the destructor).
  bool startup_threads_started = false;

 private:
  friend std::unique_ptr<WebApp> build_web_app(AppOptions opts);
  friend void start_startup_threads(WebApp& app);
  StopEvent startup_stop_;
  std::vector<std::thread> startup_threads_;
  AppOptions opts_;
  GateConfig gate_;
  Router router_;
  mutable std::mutex exit_mutex_;
  std::optional<std::string> exit_choice_;
};

// Builds an application in the load's order, from the object to the last route.
std::unique_ptr<WebApp> build_web_app(AppOptions opts);

// Guarded attachment of the setup wizard's route group; records the outcome beside the executable.
void attach_setup_wizard(WebApp& app, const std::function<void(Router&)>& attach);

// Bodies of the two start-up threads and their start; a set `stop` ends the pause before the
// work, and then nothing is done.
void startup_sync_workflows(const AppOptions& opts, StopEvent* stop = nullptr);
void startup_sync_task_status(const AppOptions& opts, StopEvent* stop = nullptr);
void start_startup_threads(WebApp& app);

}  // namespace orvane::web
