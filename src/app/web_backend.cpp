#include "app/web_backend.h"

#include <memory>

#include "core/config.h"
#include "base/errors.h"
#include "app/services.h"
#include "web/app.h"
#include "web/http_server.h"

namespace orvane::shell {

void use_web_backend(ShellEnv& env) {
  env.load_web_app = [] { app::load_services(); };
  env.serve_web_app = [](const std::string& host, int port) {
    // serves until stopped; the server is let go when it has failed or stopped
    auto server = std::make_unique<web::HttpServer>(app::services().web->router());
    release_web_port_reservation();
    if (server->bind(host, port) < 0)
      throw OSError("无法绑定 " + host + ":" + std::to_string(port));
    if (!server->listen()) throw OSError("Web 服务无法运行");
  };
  env.exit_choice = [] { return app::services().web->exit_choice(); };
  // no engine manager in the program yet: nothing of ours to stop but the port holders
  env.engine_process = [] { return static_cast<platform::Process*>(nullptr); };
}

}  // namespace orvane::shell
