/*
 * Answers the application's own page, version, update, issue-log and exit requests, and hands each
 * handler to the router through a RouteGroup. A handler gets the WebApp and takes folders and
 * functions from its options; an empty function there is reported as an error instead of being
 * called. The page and version handlers have no catch of their own, while the others turn an
 * exception into a JSON reply. The exit handler replies at once and leaves ending the process to a
 * separate thread that runs delayed_exit.
 */
#include "web/app_routes.h"

#include <limits>

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "web/app.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::web {

namespace {

// The closure copies the function but holds the application by reference, so the WebApp must
// outlive each request that is routed to it.
template <class F>
Handler bind(WebApp& app, F f) {
  return [&app, f](Request& req) { return f(app, req); };
}

Reply plain_failure(const std::exception& e) {
  return json_reply({{"ok", false}, {"error", user_failure(e)}}, 500);
}

}  // namespace

Reply index(WebApp& app, Request&) { return send_file(app.options().static_dir / "index.html"); }

Reply setup_wizard_page(WebApp& app, Request&) {
  return send_file(app.options().static_dir / "setup_wizard.html");
}

Reply canvas_page(WebApp& app, Request&) { return send_file(app.options().static_dir / "canvas.html"); }

Reply api_app_version(WebApp& app, Request&) { return json_reply({{"version", app.options().version}}); }

Reply api_check_update(WebApp& app, Request&) {
  try {
    // Calling an empty std::function would throw std::bad_function_call; throwing first gives the
    // reply a reason the reader can use.
    if (!app.options().check_update) throw ImportError("更新检测组件未加载");
    std::optional<Json> info = app.options().check_update();
    // Only a JSON object counts as an update. An empty optional or JSON of another shape falls
    // through to the reply without an update.
    if (info && info->is_object()) {
      const Json& u = *info;
      return json_reply({{"has_update", true},
                         {"current_version", jget(u, "current_version")},
                         {"latest_version", jget(u, "latest_version")},
                         {"release_notes", jget(u, "release_notes")},
                         {"download_url", jget(u, "download_url")},
                         {"force_update", jget(u, "force_update")}});
    }
    return json_reply({{"has_update", false}, {"current_version", app.options().version}});
  } catch (const std::exception& e) {
    // A failed check is not answered with the 500 of plain_failure: the reply still carries
    // has_update false, with the reason beside it.
    get_logger("app").error(std::string("更新检测失败: ") + e.what());
    return json_reply({{"has_update", false}, {"error", std::string(e.what())}});
  }
}

Reply project_issues(WebApp& app, Request& req) {
  if (auto refused = refuse_pid(req)) return std::move(*refused);
  try {
    const std::string& pid = req.param("pid");
    std::string level = utf8::strip(req.query_or("level", ""));
    const std::string limit_text = req.query_or("limit", "100");
    int64_t limit = 100;
    try {
      // Text that does not convert throws and is sorted out below: "abc" falls back to 100, twenty
      // nines become the largest int64_t, and the same with a minus sign the smallest.
      limit = py::to_int(limit_text);
    } catch (const std::exception&) {
      // an integer beyond 64 bits still means "every line" (or, negative, none)
      std::string t = utf8::strip(limit_text);
      bool negative = !t.empty() && t[0] == '-';
      if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.erase(0, 1);
      bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
      limit = !digits ? 100 : negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    if (!app.options().list_issues) throw ImportError("问题日志组件未加载");
    // A level that is blank after stripping is passed as nullopt, which asks for lines of every
    // level.
    std::vector<std::string> lines =
        app.options().list_issues(pid, level.empty() ? std::nullopt : std::optional<std::string>(level), limit);
    Json issues = Json::array();
    for (auto& l : lines) issues.push_back(std::move(l));
    // Counted before the reply is built, because the array is moved away in that expression.
    size_t count = issues.size();
    return json_reply({{"ok", true}, {"issues", std::move(issues)}, {"count", count}});
  } catch (const std::exception& e) {
    return plain_failure(e);
  }
}

Reply clear_project_issues(WebApp& app, Request& req) {
  if (auto refused = refuse_pid(req)) return std::move(*refused);
  try {
    const std::string& pid = req.param("pid");
    if (!app.options().clear_issues) throw ImportError("问题日志组件未加载");
    // "ok" is the function's own result, so a false one is reported without an error text.
    return json_reply({{"ok", app.options().clear_issues(pid)}});
  } catch (const std::exception& e) {
    return plain_failure(e);
  }
}

Reply set_exit_choice(WebApp& app, Request& req) {
  try {
    Json data = json_body_any_type(req);
    // A falsy body is read as an empty record, so it ends in the 400 reply for a missing choice.
    if (!truthy(data)) data = Json::object();
    require_record(data);
    Json choice = data.contains("choice") ? data["choice"] : Json("");
    bool valid = choice.is_string() && (choice == "keep" || choice == "stop");
    if (!valid) return json_reply({{"ok", false}, {"error", "无效的 choice: " + py::str(choice)}}, 400);
    std::string c = choice.get<std::string>();
    app.set_exit_choice(c);
    log_line("[exit] 用户选择: " + c + (c == "keep" ? "（保留ComfyUI）" : "（停止ComfyUI）"));
    // Detached so that the handler can return its reply while the thread sleeps. The choice is
    // captured by value because the local ends with this call; the application is captured by
    // reference and has to stay alive.
    std::thread([&app, c] { delayed_exit(app, c); }).detach();
    return json_reply({{"ok", true}, {"choice", c}});
  } catch (const std::exception& e) {
    return plain_failure(e);
  }
}

void delayed_exit(WebApp& app, const std::string& choice) {
  const AppOptions& opts = app.options();
  // The pause comes before everything else, leaving time for the reply to reach the page before
  // the process ends.
  opts.clock->sleep(opts.exit_delay);
  log_line("[exit] 延迟退出线程触发，choice=" + choice);
  if (choice == "stop") {
    // A failed stop is only logged. An exception leaving a thread's body would call
    // std::terminate, and the exit below would not be reached.
    try {
      if (!opts.stop_engine) throw RuntimeError("引擎管理器未加载");
      const Json r = opts.stop_engine();
      // Said stopped only when it was.
      if (jget(r, "ok") == Json(true)) log_line("[exit] ComfyUI 已停止");
      else log_line("[exit] ComfyUI 未停止: " + (jget(r, "message").is_string() ? r["message"].get<std::string>() : std::string("未知原因")));
    } catch (const std::exception& e) {
      log_line(std::string("[exit] 停止 ComfyUI 失败: ") + e.what());
    }
  }
  log_line("[exit] 程序即将退出...");
  if (opts.exit_process) {
    opts.exit_process(0);
  } else {
    // std::_Exit runs no destructors and no atexit handlers, so the C streams are flushed by hand
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

void register_version_routes(WebApp& app) {
  RouteGroup g("app");
  g.get("/api/check_update", "api_check_update", bind(app, api_check_update));
  g.get("/api/app_version", "api_app_version", bind(app, api_app_version));
  app.router().mount(g);
}

void register_page_routes(WebApp& app) {
  RouteGroup g("pages");
  g.get("/", "index", bind(app, index));
  g.get("/setup_wizard", "setup_wizard_page", bind(app, setup_wizard_page));
  g.get("/canvas", "canvas_page", bind(app, canvas_page));
  app.router().mount(g);
}

void register_issue_routes(WebApp& app) {
  RouteGroup g("issues");
  // The name inside the angle brackets is the one the handlers pass to req.param, so both must
  // change together.
  g.get("/api/project/<pid>/issues", "project_issues", bind(app, project_issues));
  g.post("/api/project/<pid>/issues/clear", "clear_project_issues", bind(app, clear_project_issues));
  app.router().mount(g);
}

void register_exit_route(WebApp& app) {
  RouteGroup g("exit");
  g.post("/api/set_exit_choice", "set_exit_choice", bind(app, set_exit_choice));
  app.router().mount(g);
}

}  // namespace orvane::web
