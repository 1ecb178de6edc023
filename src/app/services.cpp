#include "app/services.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/json.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "engine/comfyui_transport.h"
#include "web/reply_paths.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "core/comfyui_discovery.h"
#include "shell/day_log.h"
#include "shell/updater.h"
#include "tools/material_check.h"
#include "tools/tool_asset_routes.h"
#include "stages/prompts/default_templates.h"
#include "stages/parse/json_repair.h"
#include "production/assets/asset_model.h"
#include "stages/validation/stage_validation.h"

namespace orvane::app {

namespace {

// Every route with a project id in its path: an id no project can have is 400, one of no
// project (ProjectStore::is_project: a link, a stray folder, the global canvases) 404, before
// the route reads or writes anything. An id that is not a plain name is left to the route's
// own refusal, in its words. Ids in a body or a query go through the same store check.
std::optional<web::Reply> check_project_id(const ProjectStore& store, const web::Request& req) {
  const auto it = req.params.find("pid");
  if (it == req.params.end() || !is_plain_name(it->second)) return std::nullopt;
  if (!is_valid_project_id(it->second)) return web::json_reply(Json{{"ok", false}, {"error", "无效的项目ID"}}, 400);
  if (!store.is_project(it->second)) return web::json_reply(Json{{"ok", false}, {"error", "项目不存在"}}, 404);
  return std::nullopt;
}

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
  o.start_address_file = platform::start_address_file().string();
  o.first_run_completed = [&s] { return s.settings.is_first_run_completed(); };
  o.list_issues = [&s](const std::string& pid, const std::optional<std::string>& level, int64_t limit) {
    return s.issue_log.list_issues(pid, level, static_cast<long>(limit));
  };
  o.clear_issues = [&s](const std::string& pid) { return s.issue_log.clear_issues(pid); };
  o.check_update = [] { return shell::check_update(); };
  o.stop_engine = [&s] { return s.manager.stop(); };
  // the start-up sync serves the root the program started with: a root the wizard sets
  // meanwhile is synced by the user's own sync
  o.sync_workflows = [&s, root = s.workflow_syncer.comfyui_root()](bool verbose) {
    return s.workflow_syncer.sync_workflows_into(root, verbose);
  };
  o.sync_task_status = [&s] { return s.pipeline_parts.road.sync_task_status_with_comfyui(); };
  o.attach_setup_wizard = [&s](web::Router& router) { s.setup_wizard.register_to_app(router); };
  o.attach_outline_import = [&s](web::Router& r) { r.mount(stages::outline_import_routes(s.outline_import)); };
  o.attach_exports = [&s](web::Router& r) { r.mount(production::project_export_routes(s.project_routes)); };
  o.attach_templates = [&s](web::Router& r) { r.mount(production::project_template_routes(s.project_routes)); };
  // The exit route ends the process as the shell does: the changes of the asset indexes
  // written, the day log's pipes drained.
  o.exit_process = [](int code) {
    write_pending_changes();
    shell::flush_output();
    std::_Exit(code);
  };
  return web::build_web_app(std::move(o));
}

// The model call holding a ticket of engine work while it runs.
LlmFn engine_work_call(LlmFn fn, EngineWork& work) {
  return [fn = std::move(fn), &work](const LlmRequest& r) {
    const EngineWork::Ticket ticket = work.begin();
    return fn(r);
  };
}

// The environment check's fixed root when the settings cannot be read.
std::string first_candidate(const CandidateTables& tables) {
  return tables.comfyui.empty() ? std::string() : tables.comfyui.front();
}

setup::SetupWizardOptions wizard_options(Services& s) {
  setup::SetupWizardOptions o;
  o.tables = candidate_tables();
  o.apply_settings = [&s] { s.apply_engine_settings(); };
  o.running_engine_folder = [&s]() -> std::optional<std::string> {
    if (auto folder = s.manager.running_engine_folder()) return path_str(*folder);
    return std::nullopt;
  };
  return o;
}

// The material library's upload limit: setting "tool_asset_upload_limit_mb" (MiB), 4 GiB
// when it is missing, not a positive number or unreadable.
uint64_t material_upload_limit(Settings& settings) {
  try {
    const Json v = settings.get("tool_asset_upload_limit_mb");
    if (v.is_number() && v.get<double>() >= 1) return static_cast<uint64_t>(v.get<double>() * 1024 * 1024);
  } catch (const std::exception&) {
  }
  return tools::kMaterialUploadLimitDefault;
}

std::string setting_text(Settings& settings, const char* key) {
  const Json v = settings.get(key);
  return v.is_string() ? utf8::strip(v.get<std::string>()) : std::string();
}

production::ProjectRouteServices project_route_services(Services& s) {
  production::ProjectRouteServices p(s.store, s.library, s.client,
                                     {s.stage_state, s.stage_parts.upstream, s.stage_parts.generation,
                                      s.stage_parts.drafts, s.stage_parts.commits, s.stage_parts.health},
                                     s.stage_parts.runner, s.pipeline_parts.resets, s.pipeline_parts.road,
                                     s.orchestrator, s.manager, s.settings, s.asset_run, s.workflow_params,
                                     s.selector, s.registry, s.documents, s.videos, s.outside_work);
  return p;
}

production::ProductionRouteServices production_route_services(Services& s) {
  production::ProductionRouteServices p(s.store, s.library, s.pipeline_parts.queue, s.pipeline_parts.resets,
                                        s.pipeline_parts.road, s.pipeline_parts.changes, s.orchestrator, s.manager, s.selector, s.registry,
                                        s.asset_run, s.engine_work, s.client, s.settings, s.tunnel);
  p.media_roots = {s.config.ASSETS_DIR, s.config.APP_DIR / "tool_uploads", s.config.APP_DIR / "tool_assets"};
  p.cloud_logger = &get_logger("app.cloud");
  return p;
}

// The toolbox runs: the engine and workflow services, the join of downloaded clips (which lie
// in the temporary folder), and the folders and addresses of this program.
tools::ToolRoutes make_tool_routes(Services& s) {
  tools::ToolServices t{s.client, s.converter, s.workflow_store, s.tool_catalogue, s.asset_run, s.llm_runner,
                        s.manager, s.tool_videos};
  const Config& cfg = s.config;
  tools::ToolRunOptions o;
  o.app_dir = cfg.APP_DIR;
  o.assets_dir = cfg.ASSETS_DIR;
  o.comfyui_root = path_from(cfg.COMFYUI_ROOT);
  o.web_host = cfg.WEB_HOST;
  o.web_port = cfg.WEB_PORT;
  o.access_token = cfg.ACCESS_TOKEN;
  return tools::ToolRoutes(std::move(t), s.tool_runs, std::move(o));
}

// The canvas's folders and the engine it fetches cloud files from; the cache folder is named
// after the SSH machine the tunnel leads to (the stored one while no tunnel is up).
tools::CanvasOptions canvas_options(const Config& cfg, Settings& settings, engine::ComfyUIClient& client,
                                    engine::CloudTunnel& tunnel) {
  tools::CanvasOptions o;
  o.app_dir = cfg.APP_DIR;
  o.projects_dir = cfg.PROJECTS_DIR;
  o.assets_dir = cfg.ASSETS_DIR;
  o.comfyui_root = cfg.COMFYUI_ROOT;
  o.engine_mode = [&settings] { return settings.get("engine_mode"); };
  o.base_url = [&client] { return client.base_url(); };
  o.cloud_machine = [&settings, &tunnel] {
    tools::CloudMachine m{tunnel.host(), tunnel.port()};
    if (m.host.empty()) {
      const Json host = settings.get("cloud_ssh_host");
      const Json port = settings.get("cloud_ssh_port");
      m.host = host.is_string() ? host.get<std::string>() : "";
      try {
        m.port = port.is_null() ? 0 : py::to_int(port);
      } catch (const std::exception&) {
        m.port = 0;
      }
    }
    return m;
  };
  return o;
}

// The built services the pipeline's parts stand on.
production::PipelineBase pipeline_base(Services& s) {
  return production::PipelineBase{s.store,    s.library,  s.resolver,        s.orchestrator,   s.client,
                                  s.registry, s.selector, s.workflow_params, s.workflow_store, s.stage_state,
                                  s.translator, s.pipeline_side};
}

std::mutex g_load_mutex;
std::unique_ptr<Services> g_services;
// The services once built, for the end of the process (which never waits for the load's lock).
std::atomic<Services*> g_built{nullptr};

}  // namespace

production::VideoExportSettings video_settings(const Config& cfg) {
  production::VideoExportSettings v;
  v.app_dir = cfg.APP_DIR;
  v.run_stoppable = [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const std::atomic<bool>& stop) {
    platform::RunResult r = platform::run(argv, timeout, true, {}, &stop);
    return production::ProcessOutcome{r.exit_code, r.timed_out, std::move(r.output)};
  };
  v.run = [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    platform::RunResult r = platform::run(argv, timeout, true);
    return production::ProcessOutcome{r.exit_code, r.timed_out, std::move(r.output)};
  };
  v.media_roots = {cfg.ASSETS_DIR, cfg.PROJECTS_DIR};
  return v;
}

production::VideoExportSettings tool_video_settings(const Config& cfg) {
  production::VideoExportSettings v = video_settings(cfg);
  v.media_roots = {std::filesystem::temp_directory_path()};
  return v;
}

Services::Services(const Config& cfg)
    : config(cfg),
      settings(process_settings()),
      issue_log(cfg.PROJECTS_DIR),
      manager(engine::engine_manager_options(cfg), settings),
      client(cfg.COMFYUI_BASE_URL, cfg.COMFYUI_WS_URL),
      converter(client),
      llm_runner(client),
      llm(llm_runner.fn()),
      translator(llm_runner.fn(), {}, stages::local_translation_model_path(cfg.APP_DIR)),
      store(cfg.PROJECTS_DIR, &stages::get_default_template),
      workflow_store(cfg.WORKFLOW_DIR, cfg.APP_DIR),
      tool_catalogue(path_from(cfg.COMFYUI_ROOT), workflow_store),
      registry(cfg.APP_DIR / "workflow_registry.json", workflow_store, path_from(cfg.COMFYUI_ROOT),
               [this] { return tool_catalogue.get_krea2_workflow_filename(); }, true),
      selector(registry),
      workflow_params(store, registry),
      // made without a client: a check not handed the offered classes reports the engine offline
      health_check({cfg.WORKFLOW_DIR, cfg.APP_DIR / "data" / "node_snapshot.json"}, registry),
      workflow_syncer(cfg.APP_DIR, cfg.COMFYUI_ROOT, [this] { health_check.forget_workflow_nodes(); }),
      asset_run(client, converter, llm_runner.fn(), workflow_store),
      library_engine(manager, client, llm_runner, engine_work, orchestrator),
      library(cfg.PROJECTS_DIR, cfg.ASSETS_DIR, &library_engine),
      resolver(store, cfg.PROJECTS_DIR, cfg.ASSETS_DIR),
      documents(store, library),
      videos(library, store, video_settings(cfg)),
      tool_videos(library, store, tool_video_settings(cfg)),
      prompt_records(library),
      orchestrator(llm_runner.fn(),
                   production::OrchestratorEngine{manager, selector, registry, asset_run, &prompt_records}),
      stage_assets(library, store, &resolver),
      stage_pipeline(pipeline_parts.queue, pipeline_parts.reports, pipeline_parts.road),
      stage_engine(manager, client, orchestrator),
      stage_exports(documents),
      stage_parts(store, llm, stage_assets, stage_pipeline, stage_engine, stage_exports, stage_state, system_clock(),
                  {.issue_log = &issue_log}),
      pipeline_side({stage_parts.runner, stage_parts.drafts, stage_parts.commits, stage_parts.passes}, manager),
      pipeline_parts(pipeline_base(*this), system_clock()),
      environment_checker(settings, first_candidate(candidate_tables())),
      setup_wizard(settings, environment_checker, wizard_options(*this)),
      outline_import(store,
                     {stage_assets, stage_parts.resets,
                      [this](web::Request& req, const std::string& pid, const std::string& mode,
                             LaterWorkAnswer& later) {
                        return production::upload_later_gate(project_routes, req, pid, mode, later);
                      }},
                     stages::TagModelFallback{&llm}),
      tunnel(engine::CloudTunnelOptions::for_program(cfg.APP_DIR, settings.get("cloud_local_tunnel_port"))),
      cloud_routes(settings, tunnel, get_logger("app.cloud")),
      engine_routes(manager, client, settings, store, orchestrator, pipeline_parts.resets),
      llm_routes(manager, client, engine_work_call(llm_runner.fn(), engine_work)),
      workflow_routes({registry, selector, converter, workflow_syncer, manager, client, asset_run,
                       path_from(cfg.COMFYUI_ROOT)}),
      outside_work(tool_runs, engine_work),
      project_routes(project_route_services(*this)),
      asset_routes(store, library, pipeline_parts.changes, pipeline_parts.queue, client, &pipeline_parts.resets),
      production_services(production_route_services(*this)),
      production_routes(production_services),
      tool_runs(client),
      tool_routes(make_tool_routes(*this)),
      tool_asset_lib(cfg.APP_DIR, library),
      canvas(canvas_options(cfg, settings, client, tunnel), store, tool_asset_lib) {
  // Temporaries of writes cut off by the end of the last run (records, downloads, uploads,
  // copies): the file each was to become is whole or absent.
  size_t temporaries = remove_write_temporaries(cfg.APP_DIR, false);
  for (const std::filesystem::path& root :
       {std::filesystem::path(cfg.PROJECTS_DIR), std::filesystem::path(cfg.ASSETS_DIR),
        tool_asset_lib.index_path().parent_path(), cfg.APP_DIR / "tool_uploads", cfg.APP_DIR / "cache"})
    temporaries += remove_write_temporaries(root);
  if (!cfg.COMFYUI_ROOT.empty()) {
    temporaries += remove_write_temporaries(path_from(cfg.COMFYUI_ROOT) / "input", false);
    temporaries += remove_write_temporaries(cfg.WORKFLOW_DIR, false);
  }
  if (temporaries > 0) log_line("[startup] 清理 " + std::to_string(temporaries) + " 个中断写入留下的临时文件");
  client.set_comfyui_root(path_from(cfg.COMFYUI_ROOT));
  client.set_engine_mode_reader([this] {
    Json mode = settings.get("engine_mode");
    return mode.is_null() ? std::string() : py::str(mode);
  });
  stages::set_debug_json_base(cfg.APP_DIR);
  orchestrator.start();
  web = make_web_app(*this);
  web->router().mount(cloud_routes.group());
  web->router().mount(production::project_routes(project_routes));  // templates and exports attach in their place
  production::register_asset_routes(web->router(), asset_routes);
  production::register_production_routes(web->router(), production_routes);
  web->router().mount(engine_routes.group());
  web->router().mount(llm_routes.group());
  web->router().mount(workflow_routes.group());
  web->router().mount(tool_routes.group());
  tools::ToolAssetRouteOptions materials;
  materials.upload_limit = [this] { return material_upload_limit(settings); };
  materials.engine_base = [this] { return client.base_url(); };
  web->router().mount(tools::tool_asset_routes(tool_asset_lib, library, store, std::move(materials)));
  web->router().mount(canvas.group());
  web->router().set_before_route([this](web::Request& req) { return check_project_id(store, req); });
  // Files of the program folder are named from it in every reply, never by where it lies. The
  // set-up and cloud replies are the user's own folders and settings, which the pages save back.
  web->router().set_after_reply([names = std::make_shared<const web::InsideNames>(cfg.APP_DIR)](
                                    const web::Request& req, web::Reply& reply) {
    for (const char* own : {"/api/setup_wizard", "/api/cloud/"})
      if (req.path.rfind(own, 0) == 0) return;
    web::name_inside(reply, names);
  });
}

void Services::apply_engine_settings() {
  // the root as the configuration finds it at start: a valid stored one or a detected one,
  // else the stored text
  std::string root;
  try {
    if (auto found = Discovery(settings, candidate_tables()).detect_comfyui_root()) root = *found;
  } catch (const std::exception& e) {
    log_line(std::string("[setup_wizard] ComfyUI 目录检测失败: ") + e.what());
  }
  if (root.empty()) root = setting_text(settings, "comfyui_root");
  const std::string launcher = setting_text(settings, "huishi_launcher");
  const std::filesystem::path workflows = workflow_dir_of(root);
  workflow_store.set_workflow_dir(workflows);
  registry.set_comfyui_root(path_from(root));
  workflow_syncer.set_comfyui_root(root);
  manager.set_paths(path_from(root), workflows, path_from(launcher));
  client.set_comfyui_root(path_from(root));
  workflow_routes.set_comfyui_root(path_from(root));
  canvas.set_comfyui_root(root);
  tool_routes.runner().set_comfyui_root(path_from(root));
  health_check.forget_workflow_nodes();
  log_line("[setup_wizard] 新配置已生效: ComfyUI=" + (root.empty() ? std::string("<未设置>") : root) +
           "，绘世启动器=" + (launcher.empty() ? std::string("<未设置>") : launcher));
}

Services& load_services() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (!g_services) {
    g_services = std::make_unique<Services>(orvane::config());
    g_built.store(g_services.get());
  }
  return *g_services;
}

void write_pending_changes() {
  Services* s = g_built.load();
  if (!s) return;
  try {
    s->library.index().fold();
  } catch (const std::exception& e) {
    log_err_line(std::string("[exit] 资产索引写入失败: ") + e.what());
  }
}

Services& services() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (!g_services) throw RuntimeError("服务尚未加载");
  return *g_services;
}

}  // namespace orvane::app
