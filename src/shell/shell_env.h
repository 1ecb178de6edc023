// What the shell works with: start-up values and the services it calls, one object per
// process (tests build their own with fakes).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "platform/window.h"

namespace orvane::platform {
class Process;
}

namespace orvane::shell {

inline constexpr const char* MUTEX_NAME = "Global\\Orvane_AI_Creator_Mutex";
inline constexpr const char* APP_TITLE = "Orvane Atelier";

// Thrown by a test's exit_process so that a test sees the end of the process.
struct ProcessExit {
  int code;
};

struct ShellEnv {
  // Start-up values.
  std::filesystem::path APP_DIR;
  std::string WEB_HOST = "127.0.0.1";
  int WEB_PORT = 0;
  std::string ACCESS_TOKEN;
  std::string WEB_URL;             // filled by finish()
  std::string WEB_URL_WITH_TOKEN;  // filled by finish()
  std::string DOWNLOAD_PAGE_URL;
  std::filesystem::path lock_file;  // the single-instance lock for MUTEX_NAME
  std::filesystem::path downloads_dir;  // empty: ~/Downloads
  double web_wait_timeout = 30;

  // The web application: load (builds the services; may throw) and serve (blocks).
  std::function<void()> load_web_app;
  // `on_listening` is called once the server accepts connections.
  std::function<void(const std::string& host, int port, const std::function<void()>& on_listening)> serve_web_app;
  // "_exit_choice" of the web application: nothing, "keep" or "stop"; may throw.
  std::function<std::optional<std::string>()> exit_choice;
  // The engine process the engine manager started (null when none).
  std::function<std::shared_ptr<platform::Process>()> engine_process;

  // Settings ("comfyui_port" and "comfyui_root" name the engine the clean-up looks at).
  std::function<bool()> is_first_run_completed;
  std::function<Json(const std::string& key)> get_setting;
  // The cloud tunnel's connect_from_settings.
  std::function<std::pair<bool, std::string>()> connect_cloud;

  // Desktop services.
  std::function<std::unique_ptr<platform::Window>(const platform::WindowOptions&,
                                                  platform::BridgeHandler)>
      create_window;
  std::function<void(const std::string& title, const std::string& text)> message_box;
  std::function<void(const std::string& url)> open_url;
  std::function<void(const std::filesystem::path& file)> reveal_file;
  // Ends the process at once (after flushing the output).
  std::function<void(int code)> exit_process;

  // Sets WEB_URL and WEB_URL_WITH_TOKEN from host, port and token.
  void finish();
};

}  // namespace orvane::shell
