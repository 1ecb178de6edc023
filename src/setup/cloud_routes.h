// The cloud-mode routes: reading and saving the connection settings, the cloud status for
// polling, the engine-mode switch, opening a rental platform's page, and the connection test
// with its model-tier check. Every reply is JSON with status 200; the stored password never
// leaves the server (the page sees `has_password` only).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "web/router.h"

namespace orvane {
class Logger;
class Settings;
}  // namespace orvane

namespace orvane::engine {
class CloudTunnel;
}

namespace orvane::setup {

// The six tiers in order: tier, name, vram_need_mb, [gpu_series_50], deps {unet, clip, vae, lora}.
extern const Json CLOUD_MODEL_TIERS;

// A rental platform page: its id, page name, the setting that holds its address and the
// default address. Only https addresses are used; another stored value falls back to the default.
struct CloudPlatformPage {
  const char* platform;
  const char* page;
  const char* setting;
  const char* default_url;
};
extern const std::vector<CloudPlatformPage> CLOUD_PLATFORM_URLS;

// The troubleshooting hint for the text of a failed connection attempt. Never throws.
std::string cloud_classify_error(const std::string& text);
// The tier results for ComfyUI's /object_info, the GPU's name (text or null) and its memory in MB.
Json cloud_check_models(const Json& object_info, const Json& gpu_name, int64_t vram_mb);

struct CloudRouteOptions {
  double stats_timeout = 10;        // seconds, /system_stats of the connection test
  double object_info_timeout = 15;  // seconds, /object_info of the model check
  // Opens an address in the default browser (default: platform::open_in_browser).
  std::function<void(const std::string& url)> open_url;
};

class CloudRoutes {
 public:
  // logger: the cloud routes' logger ("app.cloud" at INFO in the program).
  CloudRoutes(Settings& settings, engine::CloudTunnel& tunnel, const Logger& logger, CloudRouteOptions options = {});

  web::Reply cloud_get_config(web::Request& req);       // GET  /api/cloud/config
  web::Reply cloud_save_config(web::Request& req);      // POST /api/cloud/save_config
  web::Reply cloud_status(web::Request& req);           // GET  /api/cloud/status
  web::Reply cloud_set_mode(web::Request& req);         // POST /api/cloud/set_mode
  web::Reply cloud_open_platform(web::Request& req);    // POST /api/cloud/open_platform
  web::Reply cloud_test_connection(web::Request& req);  // POST /api/cloud/test_connection

  // The six routes; the group keeps a reference to this object.
  web::RouteGroup group();

  // The address of a platform page from the settings; "" when the table has no such page.
  std::string platform_url(const std::string& platform, const std::string& page);

 private:
  std::string engine_mode();
  void info(const std::string& line) const;

  Settings& settings_;
  engine::CloudTunnel& tunnel_;
  const Logger& logger_;
  CloudRouteOptions options_;
};

}  // namespace orvane::setup
