#include "app/web_backend.h"

#include <memory>

#include "core/config.h"
#include "engine/engine_manager.h"
#include "base/errors.h"
#include "app/services.h"
#include "engine/cloud_secrets.h"
#include "web/app.h"
#include "web/http_server.h"

namespace orvane::app {

using shell::ShellEnv;

void use_web_backend(ShellEnv& env) {
  env.load_web_app = [] { app::load_services(); };
  env.serve_web_app = [](const std::string& host, int port, const std::function<void()>& on_listening) {
    // serves until stopped; the server is let go when it has failed or stopped
    auto server = std::make_unique<web::HttpServer>(app::services().web->router());
    release_web_port_reservation();
    if (server->bind(host, port) < 0)
      throw OSError("无法绑定 " + host + ":" + std::to_string(port));
    if (on_listening) on_listening();  // bound and listening: connections queue from here on
    if (!server->listen()) throw OSError("Web 服务无法运行");
  };
  env.exit_choice = [] { return app::services().web->exit_choice(); };
  env.connect_cloud = [] {
    Services& s = app::services();
    return engine::connect_from_settings(s.settings, s.tunnel);
  };
  env.engine_process = []() -> std::shared_ptr<platform::Process> {
    try {
      return app::services().manager.proc();
    } catch (const std::exception&) {
      return nullptr;  // the services never loaded: nothing of ours was started
    }
  };
}

}  // namespace orvane::app
