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
// The signal handler sets this and main polls it. A handler may write a volatile sig_atomic_t, and
// volatile makes the wait loop read it afresh on each pass.
volatile std::sig_atomic_t g_stop = 0;
// Does one store and nothing else: locking, logging or joining threads is not allowed inside a
// signal handler, so the shutdown itself runs on the main thread.
void on_signal(int) { g_stop = 1; }
}  // namespace

// A raw string, so quotes and backslashes print as typed. It ends at the first closing parenthesis
// directly followed by a double quote, so the text must not hold that pair.
constexpr const char* kHelp = R"(usage: fake_engine [main.py] [--port N] [--root DIR] [--script FILE.json] [--threads N] [--ignore-sigterm]

  --port N          port on 127.0.0.1 (default 8188)
  --root DIR        laid out as a ComfyUI folder when empty or new (default fake_engine_root)
  --script FILE     a JSON object of the keys below; every key is optional
  --threads N       server threads
  --ignore-sigterm  keep running on SIGTERM (an engine that hangs on its way out)

Script keys, one example each:
  llm_answer         the fixed language-model answer (default "fake answer")
                       "llm_answer": "{\"title\": \"雨夜\"}"
  llm_answers        answers used once each, in order, before the fixed one
                       "llm_answers": ["first", "second"]
  llm_rules          an answer for calls whose prompts hold every text of "contains";
                     "answer" is text or JSON (sent as its text); "times" -1 = always
                       "llm_rules": [{"contains": ["大纲"], "answer": {"episodes": []}, "times": 1}]
  nodes              per node class: "delay_ms" (spread over the progress steps),
                     "progress_steps" (-1 = the class's default), "error_type" with
                     "error_message" (the node fails with execution_error), "drop_ws" (the
                     submitter's socket closes as the node starts), "progress_padding"
                       "nodes": {"KSampler": {"delay_ms": 2000, "error_type": "torch.OutOfMemoryError",
                                              "error_message": "CUDA out of memory"}}
  http_faults        the next "times" requests of "method" and "path" (no /api prefix; empty
                     method = any; "body_contains" narrows to bodies holding that text) get
                     "status" with "body" and "content_type" (status 0 keeps the normal
                     answer), after "delay_ms"; "cut": "reset" | "close" | "half" ends the
                     connection instead ("before": dropped unhandled, else handled first);
                     "trickle_ms" sends the body a byte at a time; "endless" declares 1 TiB
                     and never ends, "undeclared" with no length; "times" -1 = until cleared
                       "http_faults": [{"method": "POST", "path": "/prompt", "status": 500,
                                        "body": "busy", "delay_ms": 3000, "times": 2}]
  devices            the GPUs /system_stats names
                       "devices": [{"name": "cuda:0 NVIDIA", "type": "cuda", "index": 0,
                                    "vram_total": 25769803776, "vram_free": 20000000000}]
  ram_total, ram_free  bytes /system_stats gives
                       "ram_total": 34359738368, "ram_free": 17179869184
  model_files        files the loader nodes offer, per kind (checkpoints, diffusion_models,
                     vae, text_encoders, loras, LLM)
                       "model_files": {"loras": ["Krea2/bypass.safetensors"]}
  llama_pack         the language-model nodes offered: "current" or "2025-11"
                       "llama_pack": "2025-11"
  h3_nodes           the MiniMax H3 nodes offered: "comfyui" (default) or "vendor"
                       "h3_nodes": "vendor"

Switches (true or false):
  silent             runs send no WebSocket message          "silent": true
  previews           binary preview frames (default true)    "previews": false
  refuse_websockets  WebSocket upgrades answered with 403     "refuse_websockets": true
  hold_queue         queued prompts stay pending             "hold_queue": true
  strict_files       model and image choices must exist      "strict_files": true
  caching            identical nodes of a run are reused (default true)  "caching": false
  forget_prompts     (a count) the next N prompts are answered but never queued
                       "forget_prompts": 1
)";

int main(int argc, char** argv) {
  orvane::fake::Options opt;
  // Options defaults to 0, a free port; a program started by hand needs one known beforehand.
  // "--port 0" still asks for a free one.
  opt.port = 8188;
  opt.root = "fake_engine_root";
  std::string script;
  bool ignore_sigterm = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value of the option in `a` and moves the loop's own `i` past it: with "--port
    // 9000" at i = 1 it returns argv[2] and the loop goes on at 3. The value is not inspected, so
    // "--root --script" names a folder "--script".
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << a << "\n";
        // Exits from inside the lambda without unwinding main, which is fine here because no
        // engine exists yet.
        std::exit(2);
      }
      return argv[++i];
    };
    // Only the first argument may be a script name; a later "x.py" ends as an unknown option. The
    // size test comes first because size() - 3 is unsigned and would wrap on a shorter text.
    if (i == 1 && a.size() > 3 && a.compare(a.size() - 3, 3, ".py") == 0) continue;
    if (a == "--port") opt.port = std::atoi(next().c_str());
    else if (a == "--root") opt.root = next();
    else if (a == "--script") script = next();
    else if (a == "--threads") opt.threads = std::atoi(next().c_str());
    else if (a == "--ignore-sigterm") ignore_sigterm = true;
    else if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else {
      // A usage error goes to stderr with status 2, while help that was asked for goes to stdout
      // with 0.
      std::cerr << kHelp;
      return 2;
    }
  }
  // before the port opens: a stop may come as soon as it answers
  std::signal(SIGINT, on_signal);
  // With the flag SIGTERM has no effect at all, but SIGINT still ends the program.
  std::signal(SIGTERM, ignore_sigterm ? SIG_IGN : on_signal);
  try {
    // The port answers once the script is loaded and the folder laid out, as a real engine's
    // folder stands before it listens.
    opt.listening = false;
    // Lives inside the try block, so its destructor stops the server and joins the threads before
    // a catch or the final return runs.
    orvane::fake::FakeEngine engine(opt);
    // Must come before the layout, which reads the model files and H3 node choice set here: a
    // "loras" entry "Krea2/bypass.safetensors" becomes a placeholder under models/loras/Krea2/.
    if (!script.empty()) engine.load_script(orvane::read_json_file(script));
    // False means the root holds a different main.py and was left alone; only this log line is
    // skipped, and the engine still goes online.
    if (engine.lay_out_comfyui_folder())
      orvane::log_line("ComfyUI folder for the setup wizard: " + std::filesystem::absolute(opt.root).string());
    engine.go_online();
    // Logged after go_online(), so whoever waits for this line finds the port open. The loop below
    // notices a stop within about 100 ms.
    orvane::log_line("To see the GUI go to: " + engine.base_url());
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Written before the engine is torn down, which happens as the try block ends.
    orvane::log_line("Stopped server");
  } catch (const std::exception& e) {
    std::cerr << "fake_engine: " << e.what() << "\n";
    // Status 1 marks a failure while starting or running, apart from the 2 of a wrong command
    // line.
    return 1;
  }
  return 0;
}
