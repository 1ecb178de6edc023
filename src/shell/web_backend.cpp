#include "shell/web_backend.h"

#include "core/errors.h"

namespace orvane::shell {

// Until the web application is part of the program the shell has nothing to serve.
void use_web_backend(ShellEnv& env) {
  env.load_web_app = [] {};
  env.serve_web_app = [](const std::string&, int) { throw RuntimeError("Web 应用未加载"); };
  env.exit_choice = [] { return std::optional<std::string>(); };
  env.engine_process = [] { return static_cast<platform::Process*>(nullptr); };
}

}  // namespace orvane::shell
