// fake_engine [main.py] --port 8188 --root DIR [--script FILE] [--ignore-sigterm]: the stand-in
// as a program, for trying the application by hand without a GPU. A leading script name is
// passed over, so that it can stand where ComfyUI is started as "python3 main.py". Stops on Ctrl-C (and on SIGTERM
// unless told to ignore it, as an engine that hangs on its way out does).
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "fake_engine/fake_engine.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  orvane::fake::Options opt;
  opt.port = 8188;
  opt.root = "fake_engine_root";
  std::string script;
  bool ignore_sigterm = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (i == 1 && a.size() > 3 && a.compare(a.size() - 3, 3, ".py") == 0) continue;
    if (a == "--port") opt.port = std::atoi(next().c_str());
    else if (a == "--root") opt.root = next();
    else if (a == "--script") script = next();
    else if (a == "--threads") opt.threads = std::atoi(next().c_str());
    else if (a == "--ignore-sigterm") ignore_sigterm = true;
    else {
      std::cerr << "usage: fake_engine [--port N] [--root DIR] [--script FILE.json] [--ignore-sigterm]\n";
      return 2;
    }
  }
  // before the port opens: a stop may come as soon as it answers
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, ignore_sigterm ? SIG_IGN : on_signal);
  try {
    orvane::fake::FakeEngine engine(opt);
    if (!script.empty()) engine.load_script(orvane::read_json_file(script));
    if (engine.lay_out_comfyui_folder())
      orvane::log_line("ComfyUI folder for the setup wizard: " + std::filesystem::absolute(opt.root).string());
    orvane::log_line("To see the GUI go to: " + engine.base_url());
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    orvane::log_line("Stopped server");
  } catch (const std::exception& e) {
    std::cerr << "fake_engine: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
