// The load: the service singletons in their fixed order, then the application.
//
// Order of the singletons (each later component adds its one line at its place):
//   configuration, engine manager, engine client, project store, stage runner, workflow registry,
//   workflow selector, task orchestrator, asset library and pipeline, default stage templates.
#include <memory>

#include "core/config.h"
#include "core/issue_log.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "app/workflow_services.h"
#include "engine/workflow_syncer.h"
#include "engine/comfyui_client.h"
#include "shell/updater.h"
#include "web/app.h"

namespace orvane::web {

namespace {
std::unique_ptr<WebApp>& process_app() {
  static std::unique_ptr<WebApp> a;
  return a;
}
}  // namespace

void load_web_app() {
  if (process_app()) return;
  const Config& cfg = config();
  client();
  store();
  registry();
  selector();

  AppOptions o;
  o.app_dir = cfg.APP_DIR;
  o.static_dir = cfg.STATIC_DIR;
  o.projects_dir = cfg.PROJECTS_DIR;
  o.assets_dir = cfg.ASSETS_DIR;
  o.access_token = cfg.ACCESS_TOKEN;
  o.version = APP_VERSION;
  o.token_whitelist_prefixes = TOKEN_WHITELIST_PREFIXES;
  o.first_run_completed = [] { return settings::is_first_run_completed(); };
  o.list_issues = [](const std::string& pid, const std::optional<std::string>& level, int64_t limit) {
    return list_issues(pid, level, static_cast<long>(limit));
  };
  o.clear_issues = [](const std::string& pid) { return clear_issues(pid); };
  o.check_update = [] { return updater::check_update(); };
  o.sync_workflows = [](bool verbose) { return workflow_syncer().sync_workflows(verbose); };
  process_app() = build_web_app(std::move(o));
}

WebApp& app() {
  if (!process_app()) load_web_app();
  return *process_app();
}

}  // namespace orvane::web
