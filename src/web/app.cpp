/*
 * Assembles the web application: request gate, error pages, route groups, data folders and two
 * delayed background jobs. The work behind the optional groups and the jobs arrives as callables
 * in the options, and an empty one leaves its group out. build_web_app fills an object on the
 * heap, and the gate's handlers and the job threads keep pointers into it, so it has to outlive
 * them. Its destructor signals the shared stop event and joins the threads. A std::exception from
 * the setup wizard or from a job is logged and does not end the program.
 */
#include "web/app.h"

#include <chrono>
#include <fstream>

#include "base/fs.h"
#include "base/log.h"
#include "base/log_handler.h"
#include "web/app_routes.h"
#include "web/error_reply.h"

namespace orvane::web {

namespace {

// Local time as "YYYY-MM-DD HH:MM:SS.ffffff" (fraction left out when zero).
std::string wizard_log_time() {
  std::string t = iso_now();
  if (auto pos = t.find('T'); pos != std::string::npos) t[pos] = ' ';
  return t;
}

bool append_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return false;
  out << text;
  // Flushed before the state is read, so a write that fails only when the buffer is emptied still
  // returns false.
  out.flush();
  return static_cast<bool>(out);
}

// The unnamed string is ignored: each line says "in app".
std::string app_log_line(LogLevel level, const std::string&, std::string_view message) {
  double ts = now_ts();
  // Cut off, not rounded: a fraction of .3456 gives 345, and .9996 gives 999 where rounding would
  // give 1000, a fourth digit without a carry into the seconds.
  int ms = static_cast<int>((ts - static_cast<double>(static_cast<long long>(ts))) * 1000);
  char frac[8];
  std::snprintf(frac, sizeof frac, ",%03d", ms);
  return "[" + local_time("%Y-%m-%d %H:%M:%S", ts) + frac + "] " + std::string(log_level_name(level)) +
         " in app: " + std::string(message);
}

Reply too_large(Request& req, const HttpError& e) {
  std::string msg = e.what();
  // A match at position 0 only: "/api/x" gets JSON, while "/x/api/" gets the HTML page.
  if (req.path.rfind("/api/", 0) == 0) return json_reply({{"ok", false}, {"error", msg}}, 413);
  return html_reply("<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>413</title>"
                    "</head><body><h2>413</h2><p>" + msg + "</p></body></html>\n", 413);
}

}  // namespace

WebApp::WebApp(AppOptions opts) : opts_(std::move(opts)) {}

// The stop is set before the joins, so a thread still in its pause gives up instead of sitting out
// its delay; a job already under way is waited for to its end. The joins come before the members
// go, because the threads read the options and the stop event through pointers.
WebApp::~WebApp() {
  startup_stop_.set();
  for (std::thread& t : startup_threads_)
    if (t.joinable()) t.join();
}

std::optional<std::string> WebApp::exit_choice() const {
  std::lock_guard<std::mutex> lock(exit_mutex_);
  return exit_choice_;
}

void WebApp::set_exit_choice(const std::string& choice) {
  std::lock_guard<std::mutex> lock(exit_mutex_);
  exit_choice_ = choice;
}

// A failed attach leaves the application running without a complete wizard; the reason goes to the
// log and to a file in the application folder.
void attach_setup_wizard(WebApp& app, const std::function<void(Router&)>& attach) {
  const fs::path dir = app.options().app_dir;
  try {
    attach(app.router());
    log_line("[app] setup_wizard 路由组 注册成功");
    // Has its own try so that trouble writing the status file is not taken by the outer handler
    // for a failed registration.
    try {
      append_text(dir / "_setup_wizard_status.log", "[" + wizard_log_time() + "] setup_wizard 路由组 注册成功\n");
    } catch (...) {
    }
  } catch (const std::exception& e) {
    std::string trace = trace_text(e, "attaching the setup wizard's route group");
    log_line(std::string("[app] ★★★ setup_wizard 注册失败: ") + e.what());
    try {
      log_line(trace);
    } catch (...) {
    }
    // An exception leaving this handler would pass out of the function and end the building of the
    // application, so a failed write is dropped.
    try {
      append_text(dir / "_setup_wizard_error.log",
                  "[" + wizard_log_time() + "] setup_wizard 注册失败: " + e.what() + "\n" + trace + "\n");
    } catch (...) {
    }
  }
}

namespace {

// The pause before a start-up thread's work; false when the application ends meanwhile.
bool startup_pause(const AppOptions& opts, double seconds, StopEvent* stop) {
  // Without a stop event the pause cannot be cut short and the work always follows.
  if (!stop) {
    opts.clock->sleep(seconds);
    return true;
  }
  // The flag is read once more after the wait, so a stop that arrives just as the pause runs out
  // still cancels the work.
  return !opts.clock->wait(*stop, seconds) && !stop->is_set();
}

}  // namespace

void startup_sync_workflows(const AppOptions& opts, StopEvent* stop) {
  if (!startup_pause(opts, opts.workflow_sync_delay, stop)) return;
  try {
    // Thrown inside the try, so a missing callable is logged like a failed sync and does not
    // escape the thread, which would terminate the process.
    if (!opts.sync_workflows) throw ImportError("工作流同步组件未加载");
    Json result = opts.sync_workflows(true);
    // A result lacking any of the three keys throws here, before any part of it is reported.
    const Json& synced = result.at("synced");
    const Json& backed_up = result.at("backed_up");
    const Json& errors = result.at("errors");
    if (!synced.empty()) {
      log_line("[startup] 🔄 工作流同步: 更新 " + std::to_string(synced.size()) + " 个工作流到 ComfyUI");
      for (const auto& f : synced) log_line("  ✅ " + (f.is_string() ? f.get<std::string>() : f.dump()));
    }
    if (!backed_up.empty()) log_line("[startup] 📦 已备份 " + std::to_string(backed_up.size()) + " 个旧版工作流");
    if (!errors.empty()) {
      log_line("[startup] ⚠️ 工作流同步有 " + std::to_string(errors.size()) + " 个错误:");
      for (const auto& f : errors) log_line("  ❌ " + (f.is_string() ? f.get<std::string>() : f.dump()));
    }
    if (synced.empty() && errors.empty()) {
      // a sync that did not run (no ComfyUI folder, no workflows of ours) says so
      const Json& summary = jget(result, "summary");
      // A missing, non-text or empty summary counts as a sync that ran, as does "无变化"; any other
      // text is logged as the reason it did not. The else branch can therefore rely on a string.
      const bool ran = !summary.is_string() || summary.get<std::string>().empty() || summary == "无变化";
      if (ran) log_line("[startup] ✅ 工作流已是最新（无需同步）");
      else log_line("[startup] ⏭️ 工作流未同步：" + summary.get<std::string>());
    }
  } catch (const std::exception& e) {
    log_line(std::string("[startup] ❌ 工作流同步失败: ") + e.what());
    log_err_line(trace_text(e, "_startup_sync_workflows"));
  }
}

void startup_sync_task_status(const AppOptions& opts, StopEvent* stop) {
  if (!startup_pause(opts, opts.task_sync_delay, stop)) return;
  try {
    if (!opts.sync_task_status) throw ImportError("生产流水线组件未加载");
    int64_t n = opts.sync_task_status();
    if (n > 0)
      log_line("[startup] ✅ 同步了 " + std::to_string(n) + " 个任务的状态（与 ComfyUI /history 对齐）");
    else
      log_line("[startup] ✅ 无需同步的任务（无 generating 状态任务或 ComfyUI 离线）");
  } catch (const std::exception& e) {
    log_line(std::string("[startup] ❌ 任务状态同步失败: ") + e.what());
    log_err_line(trace_text(e, "_startup_sync_task_status"));
  }
}

void start_startup_threads(WebApp& app) {
  // The lambdas copy these pointers, not the local reference; they stay good after the return
  // because they point into the application object.
  const AppOptions* opts = &app.options();
  StopEvent* stop = &app.startup_stop_;
  app.startup_threads_.emplace_back([opts, stop] { startup_sync_task_status(*opts, stop); });
  app.startup_threads_.emplace_back([opts, stop] { startup_sync_workflows(*opts, stop); });
  app.startup_threads_started = true;
}

std::unique_ptr<WebApp> build_web_app(AppOptions opts) {
  // The application object with its static folder under "/static".
  auto app = std::make_unique<WebApp>(std::move(opts));
  WebApp& a = *app;
  // The options were moved into the application, so everything below reads them from there and not
  // from the parameter.
  const AppOptions& o = a.opts_;
  a.router_.set_static("/static", o.static_dir);
  a.cloud_logger = &get_logger("app.cloud");
  a.cloud_logger->set_level(LogLevel::INFO);
  // A handler installed earlier is kept.
  if (!has_log_handlers()) set_log_handler("app", app_log_line);

  // The gate before every request, and the refusal page.
  a.gate_.token = o.access_token;
  a.gate_.whitelist_prefixes = o.token_whitelist_prefixes;
  a.gate_.first_run_completed = o.first_run_completed;
  const GateConfig* gate = &a.gate_;
  a.router_.set_before_request([gate](Request& req) { return check_access_token(req, *gate); });
  // Set after the hook is installed, yet visible to it, since the handlers hold a pointer to the
  // gate and not a copy.
  a.gate_.address_file = o.start_address_file;
  a.router_.set_error_handler(403, [gate](Request&, const HttpError&) { return forbidden(*gate); });
  a.router_.set_error_handler(413, too_large);

  register_version_routes(a);

  // File replies carry no cache age (send_file's default); the setup wizard's group, guarded.
  if (o.attach_setup_wizard) attach_setup_wizard(a, o.attach_setup_wizard);

  a.router_.set_error_handler(500, internal_error);

  // The remaining routes, group by group: pages, canvas, engine and cloud, projects and stages,
  // exports, issues, tasks, workflow registry, assets, outline import, templates, pipeline.
  register_page_routes(a);
  if (o.attach_exports) o.attach_exports(a.router_);
  // Both callables are needed; with just one, the issue routes are left out.
  if (o.list_issues && o.clear_issues) register_issue_routes(a);
  if (o.attach_outline_import) o.attach_outline_import(a.router_);
  if (o.attach_templates) o.attach_templates(a.router_);

  // The exit choice.
  register_exit_route(a);

  // Folders.
  fs::create_directories(o.projects_dir);
  fs::create_directories(o.assets_dir);

  // The two start-up threads.
  if (o.sync_task_status || o.sync_workflows) start_startup_threads(a);
  return app;
}

}  // namespace orvane::web
