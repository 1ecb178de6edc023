// The whole program as a user runs it: the built `orvane` copied with its resources into a
// folder of its own, started headless (its start address caught through $BROWSER), and the
// engine stand-in `fake_engine` as a separate process on a free port, scripted by a JSON file.
// Everything is reached over HTTP: JSON requests with the access token, event streams read
// to their end.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/url.h"
#include "platform/process.h"
#include "test_util.h"

namespace orvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path build_dir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// A whole number from the environment, or `def` when it is not set.
inline int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// Threads and resident memory (kB) of a process, from /proc.
inline std::pair<int, long> threads_and_rss(int pid) {
  const std::string status = testing_support::slurp("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const std::string& name) -> long {
    const size_t at = status.find(name + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 1);
  };
  return {static_cast<int>(field("Threads")), field("VmRSS")};
}

inline fs::path fixture(const std::string& name) { return fs::path(ORVANE_TEST_DATA) / "e2e" / name; }

// The story's script with rules put before its own (they win while they last) and top-level
// settings (faults, node behaviour) added; written into `dir`.
inline fs::path script_with(const fs::path& dir, const Json& first_rules, const Json& settings = Json::object()) {
  Json script = read_json_file(fixture("engine_script.json"));
  Json rules = first_rules;
  for (const auto& r : script["llm_rules"]) rules.push_back(r);
  script["llm_rules"] = rules;
  for (const auto& [k, v] : settings.items()) script[k] = v;
  const fs::path out = dir / "engine_script.json";
  atomic_write(out, dump_stored(script));
  return out;
}

// The marks that pick a stage's model calls out of the script (its system prompt's stage line).
inline const char* const kSetupCall = "本阶段：根据用户想法完善项目设定。";
inline const char* const kOutlineCall = "本阶段：把项目设定拓展为结构化大纲";

// One reply: status and body parsed (null when it is no JSON).
struct Reply {
  int status = 0;
  Json body;
  std::string text;
};

// A stream read to its end: every `data:` record in order.
struct Stream {
  int status = 0;
  std::vector<Json> events;
  bool ended = false;  // the connection closed by the server
  // The first event of the type, or null.
  Json first(const std::string& type) const {
    for (const auto& e : events)
      if (jstr(e, "type") == type) return e;
    return Json();
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (jstr(e, "type") == "status") out.push_back(jstr(e, "message"));
    return out;
  }
  std::string last_type() const { return events.empty() ? "" : jstr(events.back(), "type"); }
};

// The stream's records, one JSON line each (for failure messages).
inline std::string lines_of(const Stream& s) {
  std::string out;
  for (const auto& e : s.events) out += dump_stream(e) + "\n";
  return out;
}

// CPU time of a process (ms): its own threads, and its children that it waited for (the FFmpeg
// runs of the program); zero when it is gone.
struct CpuTime {
  double self_ms = 0, children_ms = 0;
};
inline CpuTime cpu_time(int pid) {
  const std::string stat = testing_support::slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  // after the name: state is field 3; utime, stime, cutime, cstime are fields 14 to 17
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  if (f.size() < 15) return {};
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto at = [&](size_t field) { return std::stod(f[field - 3]) * tick; };
  return {at(14) + at(15), at(16) + at(17)};
}

// Appends a piece of an event stream to `buffer` and hands over each whole record in it
// (the text before its blank line).
inline void each_record(std::string& buffer, const char* data, size_t n,
                        const std::function<void(const std::string&)>& on_record) {
  // Only the new bytes (and the one before them) can complete a record: a long record is
  // scanned once, not once per piece.
  size_t from = buffer.empty() ? 0 : buffer.size() - 1;
  buffer.append(data, n);
  size_t end;
  while ((end = buffer.find("\n\n", from)) != std::string::npos) {
    const std::string record = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    on_record(record);
    from = 0;
  }
}

struct StackOptions {
  fs::path engine_script = fixture("engine_script.json");
  Json first_rules = Json::array();        // model rules before the script's own
  Json engine_settings = Json::object();   // top-level script settings added
  Json settings = Json::object();          // merged into the program's settings.json
  // A stand-in already running (another stack's, with its folder): this program shares it and
  // starts none of its own.
  int shared_engine_port = 0;
  fs::path shared_engine_root;
  // The stand-in's folder and the program's temporary folder; empty: inside the program's folder.
  fs::path engine_root;
  fs::path temp_dir;
};

class Stack {
 public:
  using Options = StackOptions;

  explicit Stack(const Options& o = Options()) : options_(o) {}
  // Other options for the next start.
  void set_options(const Options& o) { options_ = o; }
  ~Stack() { stop(); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // False (with the reason) when something of the stack is missing or did not start.
  bool start(std::string& why) {
    const fs::path build = build_dir();
    if (!fs::exists(build / "orvane")) return why = "program not built", false;
    if (!fs::exists(ORVANE_FAKE_ENGINE)) return why = "stand-in not built", false;
    fs::create_directories(dir() / "run");
    for (const char* f : {"orvane", "liborvane_image_cv.so", "workflow_registry.json"})
      if (fs::exists(build / f)) fs::copy_file(build / f, dir() / f);
    for (const char* d : {"static", "workflows"})
      if (fs::exists(build / d)) fs::copy(build / d, dir() / d, fs::copy_options::recursive);
    fs::permissions(dir() / "orvane", fs::perms::owner_all);
    if (!options_.first_rules.empty() || !options_.engine_settings.empty())
      options_.engine_script = script_with(dir(), options_.first_rules, options_.engine_settings);
    if (options_.shared_engine_port) {
      engine_root_ = options_.shared_engine_root;
      engine_port_ = options_.shared_engine_port;
    } else {
      engine_root_ = options_.engine_root.empty() ? dir() / "engine_root" : options_.engine_root;
      fs::create_directories(engine_root_);
      if (!start_engine(why)) return false;
    }

    Json settings = {{"comfyui_host", "127.0.0.1"},
                     {"comfyui_port", engine_port_},
                     {"comfyui_root", engine_root_.string()},
                     {"first_run_completed", true}};
    settings.update(options_.settings);
    atomic_write(dir() / "settings.json", dump_stored(settings));
    return start_program(why);
  }

  // SIGTERM to the program, then to the stand-in; each waited for.
  void stop() {
    stop_program();
    if (engine_.valid() && !engine_.poll()) {
      engine_.terminate();
      if (!engine_.wait(10000ms)) engine_.kill(), engine_.wait(5000ms);
    }
  }
  void stop_program() {
    if (program_.valid() && !program_.poll()) {
      program_.terminate();
      if (!program_.wait(15000ms)) program_.kill(), program_.wait(5000ms);
    }
  }
  // The program's exit code once it has ended by itself within `timeout`; none while it runs.
  std::optional<int> wait_program(std::chrono::milliseconds timeout) {
    return program_.valid() ? program_.wait(timeout) : std::nullopt;
  }
  // SIGKILL, as a crash or a power cut would end it.
  void kill_program() {
    if (program_.valid() && !program_.poll()) {
      ::kill(program_.pid(), SIGKILL);
      program_.wait(5000ms);
    }
  }
  // The stand-in ended at once and started again on the same port with the same script.
  bool restart_engine(std::string& why, std::chrono::milliseconds down = 0ms) {
    if (engine_.valid() && !engine_.poll()) {
      engine_.kill();
      engine_.wait(5000ms);
    }
    std::this_thread::sleep_for(down);
    return start_engine(why, engine_port_);
  }
  // The same, with other top-level script settings (faults, node behaviour) from then on.
  bool restart_engine_with(const Json& settings, std::string& why, std::chrono::milliseconds down = 0ms) {
    options_.engine_settings = settings;
    options_.engine_script = script_with(dir(), options_.first_rules, settings);
    return restart_engine(why, down);
  }
  bool restart_program(std::string& why) {
    stop_program();
    return start_program(why);
  }

  const fs::path& dir() const { return tmp_.path; }
  fs::path projects_dir() const { return dir() / "projects"; }
  // The media file of an asset record: replies name it from the program's folder.
  fs::path media_of(const Json& asset) const {
    fs::path p = jstr(asset, "media_path");
    return p.empty() || p.is_absolute() ? p : dir() / p;
  }

  // Puts the project in step mode, so that confirming a stage starts no automatic run under the
  // test's own: through the mode route, or, in a build without it, in the meta as the store
  // writes it. True when the route answered.
  bool step_mode(const std::string& pid) const {
    const Reply r = post("/api/project/" + pid + "/mode", Json{{"mode", "step"}});
    if (r.status != 404) return true;
    const fs::path meta_file = projects_dir() / pid / "meta.json";
    Json meta = parse_json(testing_support::slurp(meta_file));
    meta["production_mode"] = "step";
    atomic_write(meta_file, dump_stored(meta));
    return false;
  }
  const std::string& token() const { return token_; }
  const std::string& origin() const { return origin_; }
  int engine_port() const { return engine_port_; }
  const fs::path& engine_root() const { return engine_root_; }
  int program_pid() const { return program_.pid(); }
  int engine_pid() const { return engine_.pid(); }
  // Start of the program to its first served request.
  std::chrono::milliseconds startup_time() const { return startup_; }
  std::string console() const { return testing_support::slurp(dir() / "console.out"); }

  // Sees the body of every reply and every event-stream record, with the request's path.
  std::function<void(const std::string& path, const std::string& text)> on_reply;

  Reply get(const std::string& path, std::chrono::seconds timeout = 30s) const {
    auto cli = client(timeout);
    return seen(path, reply_of(cli->Get(path, headers())));
  }
  Reply post(const std::string& path, const Json& body, std::chrono::seconds timeout = 60s) const {
    auto cli = client(timeout);
    return seen(path, reply_of(cli->Post(path, headers(), dump_stream(body), "application/json")));
  }
  // A multipart form (files and fields), as the page's file uploads send it.
  Reply post_form(const std::string& path, const httplib::MultipartFormDataItems& items,
                  std::chrono::seconds timeout = 60s) const {
    auto cli = client(timeout);
    return seen(path, reply_of(cli->Post(path, headers(), items)));
  }
  // Reads an event stream to its end (or until `stop_when` says so, or the time runs out).
  // `cancel`, when given, is looked at with every piece that arrives (keep-alive records too).
  Stream stream(const std::string& path, std::chrono::seconds timeout = 180s,
                const std::function<bool(const Json&)>& stop_when = {},
                const std::atomic<bool>* cancel = nullptr) const {
    Stream out;
    auto cli = client(timeout);
    std::string buffer;
    bool stop = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto res = cli->Get(
        path, headers(),
        [&](const httplib::Response& r) {
          out.status = r.status;
          return true;
        },
        [&](const char* data, size_t n) {
          each_record(buffer, data, n, [&](const std::string& record) {
            if (on_reply) on_reply(path, record);
            if (record.rfind("data: ", 0) != 0) return;
            try {
              out.events.push_back(parse_json(record.substr(6)));
            } catch (const std::exception&) {
              out.events.push_back(Json{{"type", "unparsed"}, {"text", record}});
            }
            if (stop_when && stop_when(out.events.back())) stop = true;
          });
          if (cancel && cancel->load()) stop = true;
          return !stop && std::chrono::steady_clock::now() < deadline;
        });
    out.ended = static_cast<bool>(res) && !stop;
    if (res && out.status == 0) out.status = res->status;
    return out;
  }

 private:
  std::unique_ptr<httplib::Client> client(std::chrono::seconds timeout) const {
    auto cli = std::make_unique<httplib::Client>(origin_);
    cli->set_read_timeout(timeout);
    cli->set_connection_timeout(5s);
    return cli;
  }
  httplib::Headers headers() const { return {{"X-Access-Token", token_}}; }
  Reply seen(const std::string& path, Reply r) const {
    if (on_reply) on_reply(path, r.text);
    return r;
  }
  static Reply reply_of(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    try {
      out.body = parse_json(r->body);
    } catch (const std::exception&) {
    }
    return out;
  }

  bool start_engine(std::string& why, int port = 0) {
    engine_port_ = port ? port : testing_support::free_port();
    std::vector<std::string> argv = {ORVANE_FAKE_ENGINE, "--port", std::to_string(engine_port_), "--root",
                                     engine_root_.string(), "--threads", "4"};
    if (!options_.engine_script.empty()) {
      argv.push_back("--script");
      argv.push_back(options_.engine_script.string());
    }
    platform::SpawnOptions so;
    so.stdout_file = dir() / "engine.out";
    so.stderr_file = dir() / "engine.out";
    engine_ = platform::spawn(argv, so);
    httplib::Client probe("127.0.0.1", engine_port_);
    probe.set_connection_timeout(1s);
    for (int i = 0; i < 200; ++i) {
      if (engine_.poll()) {
        // the port may still be held by the ended stand-in's sockets for a moment
        if (port == 0 || i > 100) break;
        std::this_thread::sleep_for(50ms);
        engine_ = platform::spawn(argv, so);
        continue;
      }
      if (auto r = probe.Get("/system_stats"); r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    why = "the stand-in did not start: " + testing_support::slurp(dir() / "engine.out");
    return false;
  }

  bool start_program(std::string& why) {
    const fs::path out = dir() / "browser.out";
    std::error_code ec;
    fs::remove(out, ec);
    atomic_write(dir() / "browser.sh", "#!/bin/sh\necho \"$1\" > \"" + out.string() + ".tmp\" && mv \"" +
                                           out.string() + ".tmp\" \"" + out.string() + "\"\n");
    fs::permissions(dir() / "browser.sh", fs::perms::owner_all);
    platform::SpawnOptions so;
    so.cwd = dir();
    // Its temporary files stay in its folder, also those a killed run leaves behind.
    const fs::path temp = options_.temp_dir.empty() ? dir() / "tmp" : options_.temp_dir;
    fs::create_directories(temp);
    so.env = {{"BROWSER", (dir() / "browser.sh").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
              {"XDG_RUNTIME_DIR", (dir() / "run").string()}, {"HOME", dir().string()},
              {"TMPDIR", temp.string()}};
    so.stdout_file = dir() / "console.out";
    so.stderr_file = dir() / "console.out";
    const auto t0 = std::chrono::steady_clock::now();
    program_ = platform::spawn({(dir() / "orvane").string()}, so);
    for (int i = 0; i < 1200 && !fs::exists(out) && !program_.poll(); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(out)) return why = "the browser was not started: " + console(), false;
    std::string url = testing_support::slurp(out);
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    // the browser is handed a private page that forwards to the start address
    if (url.rfind("file://", 0) == 0) {
      const std::string page = testing_support::slurp(url_decode(url.substr(7)));
      const auto m = Regex(R"re(url=(http://[^"]+))re").search(page);
      if (!m) return why = "no start address in " + url, false;
      url = m->group(1);
    }
    auto parts = parse_http_url(url);
    if (!parts) return why = "no start address: " + url, false;
    origin_ = parts->origin();
    token_ = url.substr(url.find("token=") + 6);
    for (int i = 0; i < 1000; ++i) {
      if (get("/api/app_version", 2s).status == 200) {
        startup_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return why = "the program served nothing: " + console(), false;
  }

  Options options_;
  testing_support::TempFolder tmp_{"orvane_e2e"};
  fs::path engine_root_;
  int engine_port_ = 0;
  platform::Process engine_, program_;
  std::string origin_, token_;
  std::chrono::milliseconds startup_{0};
};

// A test that starts its own program and stand-in with the options it needs; the program's
// console is printed when the test fails.
class StackTest : public ::testing::Test {
 protected:
  bool start_stack(Stack::Options o) {
    stack = std::make_unique<Stack>(o);
    std::string why;
    if (stack->start(why)) return true;
    skip_reason = why;
    return false;
  }
  void TearDown() override {
    if (HasFailure() && stack) std::cout << "--- program console ---\n" << stack->console() << "\n";
  }

  std::unique_ptr<Stack> stack;
  std::string skip_reason;
};

}  // namespace orvane::e2e
