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
#include "engine/comfyui_client.h"
#include "shell/updater.h"
#include "stages/llm_call.h"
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
  // Model calls of the stage code go to the engine client.
  set_llm_backend({[](const std::string& prompt, const std::string& system, int max_tokens,
                      double temperature, std::optional<uint64_t> seed, std::optional<int> n_ctx,
                      const ProgressFn& on_progress, const StatusFn& on_status,
                      const std::optional<std::string>& model_key, const CancelCheckFn& cancel) {
                     LlmArgs args;
                     args.system_prompt = system;
                     args.max_tokens = max_tokens;
                     args.temperature = temperature;
                     args.seed = seed;
                     args.n_ctx = n_ctx;
                     args.on_progress = on_progress;
                     args.on_status = on_status;
                     args.model_key = model_key.value_or("");
                     args.cancel_check = cancel;
                     return client().run_llm(prompt, args);
                   },
                   {}, {}});
  store();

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
  process_app() = build_web_app(std::move(o));
}

WebApp& app() {
  if (!process_app()) load_web_app();
  return *process_app();
}

}  // namespace orvane::web
