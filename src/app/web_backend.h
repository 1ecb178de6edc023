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

// Before the configuration is loaded: whether the window component is there; without it the
// failure text also goes to _import_error.log in folder.
void check_window_component(const std::filesystem::path& folder);
// Before the sequence, after the configuration: the start-up diagnostics report.
void before_main(const shell::ShellEnv& env);

// The process's entry: builds the environment from the configuration and runs the sequence.
[[noreturn]] void main();

}  // namespace orvane::app
