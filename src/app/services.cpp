#include "app/services.h"

#include <mutex>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "shell/updater.h"
#include "stages/default_templates.h"
#include "stages/json_repair.h"

namespace orvane::app {

namespace {

std::unique_ptr<web::WebApp> make_web_app(Services& s) {
  const Config& cfg = s.config;
  web::AppOptions o;
  o.app_dir = cfg.APP_DIR;
  o.static_dir = cfg.STATIC_DIR;
  o.projects_dir = cfg.PROJECTS_DIR;
  o.assets_dir = cfg.ASSETS_DIR;
  o.access_token = cfg.ACCESS_TOKEN;
  o.version = APP_VERSION;
  o.token_whitelist_prefixes = TOKEN_WHITELIST_PREFIXES;
  o.first_run_completed = [&s] { return s.settings.is_first_run_completed(); };
  o.list_issues = [&s](const std::string& pid, const std::optional<std::string>& level, int64_t limit) {
    return s.issue_log.list_issues(pid, level, static_cast<long>(limit));
  };
  o.clear_issues = [&s](const std::string& pid) { return s.issue_log.clear_issues(pid); };
  o.check_update = [] { return shell::check_update(); };
  return web::build_web_app(std::move(o));
}

production::AssetLibraryEngine asset_engine(engine::ComfyUIClient& client, engine::LlmRunner& llm) {
  production::AssetLibraryEngine e;
  e.ensure_running = [&client] { return client.is_running(); };
  e.run_llm_vision = [&llm](const production::VisionRequest& r) {
    engine::LlmVisionArgs a;
    a.system_prompt = r.system_prompt;
    a.max_tokens = r.max_tokens;
    a.temperature = r.temperature;
    return llm.run_llm_vision(r.image_path, r.custom_prompt, a);
  };
  e.base_url = [&client] { return client.base_url(); };
  return e;
}

// The engine manager, selector and registry join here as they land; until then a task that
// needs one fails with ImportError.
production::OrchestratorServices orchestrator_services(production::AssetRunner& run) {
  production::OrchestratorServices o;
  o.run_asset_workflow = [&run](const std::string& type, const Json& entry, const Json& payload,
                                const ProgressFn& on_progress, const StatusFn& on_status,
                                const CancelFn& cancel_check) {
    return run.run_asset_workflow(type, entry, payload, on_progress, on_status, cancel_check);
  };
  return o;
}

std::mutex g_load_mutex;
std::unique_ptr<Services> g_services;

}  // namespace

Services::Services(const Config& cfg)
    : config(cfg),
      settings(process_settings()),
      issue_log(cfg.PROJECTS_DIR),
      client(cfg.COMFYUI_BASE_URL, cfg.COMFYUI_WS_URL),
      converter(client),
      llm_runner(client),
      llm(llm_runner.fn()),
      translator(llm_runner.fn(), {}, stages::local_translation_model_path(cfg.APP_DIR)),
      store(cfg.PROJECTS_DIR, &stages::get_default_template),
      asset_run(client, converter, llm_runner.fn(), engine::WorkflowStore(cfg.WORKFLOW_DIR, cfg.APP_DIR)),
      library(cfg.PROJECTS_DIR, cfg.ASSETS_DIR, asset_engine(client, llm_runner)),
      orchestrator(llm_runner.fn(), orchestrator_services(asset_run)),
      tunnel(engine::CloudTunnelOptions::for_program(cfg.APP_DIR, settings.get("cloud_local_tunnel_port"))) {
  client.set_comfyui_root(path_from(cfg.COMFYUI_ROOT));
  client.set_engine_mode_reader([this] {
    Json mode = settings.get("engine_mode");
    return mode.is_null() ? std::string() : py::str(mode);
  });
  stages::set_debug_json_base(cfg.APP_DIR);
  orchestrator.start();
  web = make_web_app(*this);
}

Services& load_services() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (!g_services) g_services = std::make_unique<Services>(orvane::config());
  return *g_services;
}

Services& services() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (!g_services) throw RuntimeError("服务尚未加载");
  return *g_services;
}

}  // namespace orvane::app
