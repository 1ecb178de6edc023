// The canvas page's back end: canvas files per project or global, canvas templates, previews of
// local media, the ComfyUI input palette and saves into it, and the resolution of an engine or
// material URL to a local file (in cloud mode through a download cache kept per machine).
//
// Canvas files are "canvas_<safe name>.json" in a project's folder or in projects/_canvas_global;
// templates "<safe name>.json" in canvas_templates beside the executable. Loads and lists create
// nothing; a save goes through a temporary file of its own and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/json.h"
#include "tools/engine_files.h"
#include "tools/tool_asset_files.h"
#include "web/router.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::tools {

class ToolAssetLibrary;

// The cloud machine the engine runs on (its SSH address): it names the download cache's folder.
struct CloudMachine {
  std::string host;
  int64_t port = 0;
};

struct CanvasOptions {
  std::filesystem::path app_dir;
  std::filesystem::path projects_dir;
  std::filesystem::path assets_dir;
  std::string comfyui_root;  // empty: "input" and "output" relative to the working folder
  // Setting `engine_mode`; unset: read as failing (local mode).
  std::function<Json()> engine_mode;
  // The engine's base address ("http://host:port"), where cloud files are fetched from.
  std::function<std::string()> base_url;
  std::function<CloudMachine()> cloud_machine;
  FetchLimits fetch = cloud_fetch_limits();  // the cloud download: no redirects
};

// Letters and digits of any script (L*, Nd, Nl, No), "_" and "-"; "default" when nothing is left.
std::string canvas_safe_name(const std::string& name);
// The same, with U+4E00..U+9FFF kept as well; "untitled" when nothing is left.
std::string template_safe_name(const std::string& name);
// The cache folder's name for a machine: host (other characters than letters, digits, ".", "-"
// and "_" become "_") + "_" + port.
std::string machine_folder_name(const CloudMachine& machine);

class Canvas {
 public:
  Canvas(CanvasOptions options, ProjectStore& store, ToolAssetLibrary& materials);
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  const std::filesystem::path& global_dir() const { return global_dir_; }        // projects/_canvas_global
  const std::filesystem::path& templates_dir() const { return templates_dir_; }  // app/canvas_templates
  const std::set<std::string>& hidden_templates() const { return hidden_templates_; }
  std::filesystem::path cache_dir() const;  // app/cache/comfyui_view

  web::Reply canvas_save(web::Request& req);           // POST /api/canvas/save
  web::Reply canvas_load(web::Request& req);           // GET|POST /api/canvas/load
  web::Reply canvas_list(web::Request& req);           // GET /api/canvas/list
  web::Reply canvas_save_template(web::Request& req);  // POST /api/canvas/save_template
  web::Reply canvas_list_templates(web::Request& req);  // GET /api/canvas/list_templates
  web::Reply canvas_load_template(web::Request& req);  // GET /api/canvas/load_template
  web::Reply canvas_preview(web::Request& req);        // GET /api/canvas/preview
  web::Reply canvas_assets(web::Request& req);         // GET /api/canvas/assets
  web::Reply canvas_save_asset(web::Request& req);     // POST /api/canvas/save_asset
  web::Reply canvas_resolve_comfyui_url(web::Request& req);  // POST /api/canvas/resolve_comfyui_url

  // The routes above; the object must outlive the router.
  web::RouteGroup group();

  // The ComfyUI folder from now on (the setup wizard sets it while the program runs).
  void set_comfyui_root(std::string root);

 private:
  std::string shown_path(const std::filesystem::path& path) const;
  std::filesystem::path comfy_folder(const char* sub) const;
  std::vector<std::filesystem::path> preview_roots() const;
  std::filesystem::path program_path(const std::string& text) const;
  EngineFolderFn engine_folders() const;
  web::Reply resolve_cloud(const std::string& filename, const std::string& type, const std::string& subfolder);

  CanvasOptions opts_;
  ProjectStore& store_;
  ToolAssetLibrary& materials_;
  std::filesystem::path global_dir_;
  std::filesystem::path templates_dir_;
  std::set<std::string> hidden_templates_;
  mutable std::mutex root_lock_;
  std::string comfyui_root_;
};

}  // namespace orvane::tools
