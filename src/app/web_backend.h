// The program's wiring of the shell: the platform's services, the web application as the shell
// starts it (load, serve, the exit choice, the engine process of the engine manager and the
// cloud tunnel's auto-connect), and the process's entry.
#pragma once

#include <filesystem>

#include "shell/shell_env.h"

namespace orvane::app {

// The platform's services (window, message box, browser, file manager, immediate exit).
void use_platform_services(shell::ShellEnv& env);
void use_web_backend(shell::ShellEnv& env);

// Before the configuration is loaded: when a display is there, loads the window module once
// as a check; when it does not load (or this build has none) the failure text also goes to
// _import_error.log in folder. Without a display nothing of the toolkit is loaded.
void check_window_component(const std::filesystem::path& folder);
// Before the sequence, after the configuration: the start-up diagnostics report.
void before_main(const shell::ShellEnv& env);

// The process's entry: builds the environment from the configuration and runs the sequence.
[[noreturn]] void main();

}  // namespace orvane::app
