// The web application as the shell starts it: load, serve, the exit choice, the engine
// process of the engine manager and the cloud tunnel's auto-connect.
#pragma once

#include "shell/shell_env.h"

namespace orvane::shell {

void use_web_backend(ShellEnv& env);

}  // namespace orvane::shell
