// The composed program against values of the wrong kind: every route, with a body that is no
// record, and with the fields the routes read set to a list, a text, a number, null, 2^63,
// 1e308, NaN, "", 100 KB or a value no table knows, answers without a 5xx; a refusal is a
// Chinese reason without the programmer's words, and nothing is written by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "app/composed_program.h"
#include "app/services.h"
#include "base/regex.h"
#include "core/comfyui_discovery.h"
#include "test_util.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

// an engine port nothing answers on: no request of these reaches someone's engine
ComposedProgram* const program = add_composed_program("orvane_typed", [](const fs::path& folder) {
  testing_support::spit(folder / "settings.json",
                        R"({"comfyui_host": "127.0.0.1", "comfyui_port": 9, "first_run_completed": true})");
});

struct Composed {
  struct {
    fs::path path;
  } folder;
  const Config* cfg = nullptr;
  Services* services = nullptr;
  std::string pid;
};

Composed& composed() {
  static Composed* c = [] {
    auto* c = new Composed;
    c->services = &program->services();
    c->folder.path = program->folder();
    c->cfg = &c->services->config;
    c->pid = c->services->store.create_project("雨夜里的老街", 300, 1);
    // step by step: no automatic production writes the record while the requests go
    c->services->store.update_meta(c->pid, [](Json& m) { m["production_mode"] = "step"; });
    return c;
  }();
  return *c;
}

// Size and modification time of every file under a folder, logs left out; of a project other
// than `keep` (made by an earlier request, perhaps in automatic production) only its folder.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> tree_of(const fs::path& root,
                                                                        const std::string& keep = "") {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string rel = it->path().lexically_relative(root).string();
    const std::string name = it->path().filename().string();
    // the program's own shipped files are not written by requests
    if (it.depth() == 0 && (name == "static" || name == "workflows" || name == "logs")) {
      it.disable_recursion_pending();
      continue;
    }
    if (name.ends_with(".log") || name.ends_with(".jsonl") || rel.find("logs") != std::string::npos) continue;
    if (rel.rfind("projects/", 0) == 0 && std::count(rel.begin(), rel.end(), '/') >= 2 &&
        rel.rfind("projects/" + keep + "/", 0) != 0)
      continue;
    std::error_code e2;
    const bool dir = it->is_directory(e2);
    out[rel] = {dir ? 0 : it->file_size(e2), dir ? fs::file_time_type() : it->last_write_time(e2)};
  }
  return out;
}

std::string path_of(const std::string& pattern, const std::string& pid) {
  static const std::map<std::string, std::string> values = {
      {"pid", ""},           {"stage", "outline"},  {"task_type", "text_to_image"}, {"tool_id", "upscale"},
      {"subdir", "loras"},   {"asset_id", "a1"},    {"aid", "a1"},                  {"task_id", "t1"}};
  std::string out;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t open = pattern.find('<', at);
    if (open == std::string::npos) {
      out += pattern.substr(at);
      break;
    }
    const size_t close = pattern.find('>', open);
    out += pattern.substr(at, open - at);
    const std::string name = pattern.substr(open + 1, close - open - 1);
    auto it = values.find(name);
    out += name == "pid" ? pid : it != values.end() ? it->second : "a1";
    at = close + 1;
  }
  return out;
}

// The fields the routes read from a body or a query.
const std::vector<std::string>& fields() {
  static const std::vector<std::string> f = {
      "pid", "prompt", "target_sec", "episodes", "title", "genre", "style", "idea", "mode", "name", "path",
      "src_path", "url", "kind", "category", "asset_id", "asset_ids", "data", "params", "workflow", "reg_key",
      "variant", "stage", "instruction", "text", "force", "reset_later", "keep_seed", "choice", "model",
      "llm_model", "system_prompt", "max_tokens", "temperature", "resolution", "width", "height",
      "orientation", "storyboard_engine", "h3_variant", "source_project_pid", "filename", "template",
      "task_type", "messages", "prompt_id", "client_id", "unload_models", "free_memory", "delete", "type",
      "source", "host", "port", "ssh_host", "ssh_port", "username", "password", "auth_method", "key_path",
      "local_port", "remote_port", "trust_new_host_key", "comfyui_root", "comfyui_host", "comfyui_port",
      "engine", "seed", "steps", "cfg", "duration", "fps", "count", "meta", "canvas", "nodes", "image",
      "video", "audio", "value", "payload", "partial_data", "schema", "defaults", "requirements", "example",
      "description", "label", "tier", "models", "tasks", "workflows", "settings", "api_key", "cloud_mode",
      "production_mode", "limit", "offset", "page", "subfolder", "asset", "content", "scene", "shot_id",
      "character", "files", "ids", "target_dir", "save_dir", "output_name", "zip_name", "characters"};
  return f;
}

struct Kind {
  const char* name;
  std::string json;   // as it stands in a body
  std::string query;  // as it stands in a query ("" where the kind has no query form)
  bool alone = true;  // also sent in each field alone
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"a list", "[1, 2]", "%5B1%2C2%5D"},
      {"a record", R"({"a": 1})", "", false},
      {"a text", R"("abc")", "abc"},
      {"a number", "7", "7"},
      {"a negative number", "-1", "-1", false},
      {"null", "null", "null"},
      {"a truth value", "true", "true", false},
      {"2^63", "9223372036854775808", "9223372036854775808"},
      {"-2^63-1", "-9223372036854775809", "", false},
      {"1e308", "1e308", "1e308"},
      {"NaN", "NaN", "NaN"},
      {"Infinity", "Infinity", "inf", false},
      {"an empty text", R"("")", ""},
      {"100 KB", "\"" + std::string(100 * 1024, 'x') + "\"", std::string(100 * 1024, 'x')},
      {"an unknown value", R"("no_such_value_zz")", "no_such_value_zz"},
  };
  return k;
}

// What a refusal must not carry: the programmer's words, in either language.
bool programmers_words(const std::string& body) {
  static const Regex words(
      R"((?i)python|\bstd::|\bint\(\)|\bfloat\(\)|argument after|must be a|must be \d|object has no attribute|)"
      R"(not a mapping|\bnot list\b|Expecting value|invalid literal|could not convert|too large to convert|)"
      R"(Hostname required|\bNoneType\b|type must be|\bKeyError\b|\bTypeError\b|\bValueError\b|)"
      R"(\bAttributeError\b|属性不存在|\bnlohmann\b|\bjson\.exception\b|\bparse error\b)");
  return words.search(body).has_value();
}

// The reason a refusal gives: its error (or message) text.
std::string reason_of(const std::string& body) {
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return body;
  for (const char* key : {"error", "message", "detail"})
    if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return "";
}

bool chinese(const std::string& text) {
  static const Regex han(R"(\p{Han})");
  return han.search(text).has_value();
}

struct Checker {
  Composed& c;
  std::vector<std::string> failures;
  fs::path root;
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> before;

  explicit Checker(Composed& composed) : c(composed), root(composed.folder.path) {}

  web::Reply send(const std::string& method, const std::string& target, const std::string& body) {
    web::Request req;
    req.method = method;
    req.target = target;
    req.headers = {{"X-Access-Token", c.cfg->ACCESS_TOKEN}, {"Content-Type", "application/json"}};
    req.body = body;
    req.remote_addr = "127.0.0.1";
    return c.services->web->router().dispatch(req);
  }

  void check(const std::string& where, const std::string& method, const std::string& target,
             const std::string& body) {
    before = tree_of(root, c.pid);
    const web::Reply r = send(method, target, body);
    std::string text = r.body.substr(0, 400);
    // 503: the engine these requests would reach is not there (no stand-in runs here)
    if (r.status >= 500 && r.status != 503) failures.push_back(where + ": " + std::to_string(r.status) + " " + text);
    if (r.status >= 400 && r.status != 404 && r.status != 405 && r.status != 403) {
      const std::string reason = reason_of(r.body);
      if (programmers_words(reason) || programmers_words(r.body))
        failures.push_back(where + ": programmer's words: " + reason.substr(0, 300));
      if (!chinese(reason)) failures.push_back(where + ": no Chinese reason: " + text);
      auto after = tree_of(root, c.pid);
      if (after != before) {
        // a write of earlier work still under way is no write of this request: asked again
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        before = tree_of(root, c.pid);
        send(method, target, body);
        after = tree_of(root, c.pid);
      }
      if (after != before) {
        std::string changed;
        for (const auto& [k, v] : after)
          if (!before.count(k) || before.at(k) != v) changed += " " + k;
        for (const auto& [k, v] : before)
          if (!after.count(k)) changed += " -" + k;
        failures.push_back(where + ": refused (" + std::to_string(r.status) + ") yet wrote:" + changed);
      }
    }
  }
};

// Routes left out: they end the program, start the engine, a browser or the automatic
// production of every project, reach beyond this machine, or wait on a stream of their own.
bool left_out(const std::string& pattern) {
  return pattern == "/api/set_exit_choice" || pattern.find("stream") != std::string::npos ||
         pattern == "/api/restart_engine" || pattern == "/api/start_comfyui" || pattern == "/api/launch_huishi" ||
         pattern == "/api/check_update" || pattern == "/api/cloud/open_platform" ||
         pattern == "/api/recover_auto_pipeline";
}

// Destructive methods go last, so that the project stays for the rest.
std::vector<std::pair<std::string, const web::RouteDef*>> route_methods(const web::Router& router) {
  std::vector<std::pair<std::string, const web::RouteDef*>> out, last;
  for (const web::RouteDef* route : router.routes()) {
    if (route->pattern.rfind("/api/", 0) != 0 || left_out(route->pattern)) continue;
    for (const std::string& m : route->methods) (m == "DELETE" ? last : out).emplace_back(m, route);
  }
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

std::string report(const std::vector<std::string>& failures) {
  std::string out;
  for (size_t i = 0; i < failures.size() && i < 80; ++i) out += "\n  " + failures[i];
  if (failures.size() > 80) out += "\n  … " + std::to_string(failures.size() - 80) + " more";
  return out;
}

TEST(TypedValues, ABodyThatIsNoRecordIsRefusedOnEveryRoute) {
  Composed& c = composed();
  Checker k(c);
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"a list", "[]"}, {"a list of one", "[1]"}, {"a text", "\"x\""}, {"a number", "1"}, {"null", "null"},
      {"2^63", "9223372036854775808"}, {"NaN", "NaN"}, {"not JSON", "{\"a\": "}};
  for (const auto& [method, route] : route_methods(c.services->web->router())) {
    if (method == "GET" || method == "DELETE") continue;
    for (const auto& [name, body] : bodies)
      k.check(std::string(name) + ": " + method + " " + route->pattern, method, path_of(route->pattern, c.pid), body);
  }
  EXPECT_TRUE(k.failures.empty()) << k.failures.size() << " faults:" << report(k.failures);
}

TEST(TypedValues, EveryFieldOfTheWrongKindIsRefusedOnEveryRoute) {
  Composed& c = composed();
  Checker k(c);
  for (const auto& [method, route] : route_methods(c.services->web->router())) {
    const std::string target = path_of(route->pattern, c.pid);
    for (const Kind& kind : kinds()) {
      if (method == "GET" || method == "DELETE") {
        if (kind.query.empty()) continue;
        std::string q;
        for (const auto& f : fields()) q += (q.empty() ? "?" : "&") + f + "=" + kind.query;
        k.check(std::string(kind.name) + " in the query: " + method + " " + route->pattern, method, target + q, "");
        continue;
      }
      // every field at once, then each alone
      std::string all = "{";
      for (const auto& f : fields()) all += (all.size() > 1 ? ", \"" : "\"") + f + "\": " + kind.json;
      all += "}";
      k.check(std::string(kind.name) + " in every field: " + method + " " + route->pattern, method, target, all);
      if (!kind.alone) continue;
      for (const auto& f : fields())
        k.check(std::string(kind.name) + " in " + f + ": " + method + " " + route->pattern, method, target,
                "{\"" + f + "\": " + kind.json + "}");
    }
  }
  EXPECT_TRUE(k.failures.empty()) << k.failures.size() << " faults:" << report(k.failures);
}

// A project with too large a length is refused before its folder is made.
TEST(TypedValues, AnOverflowingLengthMakesNoProject) {
  Composed& c = composed();
  Checker k(c);
  const auto projects_before = tree_of(c.cfg->PROJECTS_DIR);
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"target_sec of 2^63", R"({"idea": "雨夜", "title": "t", "target_sec": 9223372036854775808, "episodes": 1})"},
      {"episodes of 2^63", R"({"idea": "雨夜", "title": "t", "target_sec": 60, "episodes": 9223372036854775808})"},
      {"target_sec of 1e308", R"({"idea": "雨夜", "title": "t", "target_sec": 1e308, "episodes": 1})"},
      {"episodes of NaN", R"({"idea": "雨夜", "title": "t", "target_sec": 60, "episodes": NaN})"},
      {"target_sec a list", R"({"idea": "雨夜", "title": "t", "target_sec": [60], "episodes": 1})"},
      {"episodes of -3", R"({"idea": "雨夜", "title": "t", "target_sec": 60, "episodes": -3})"},
  };
  for (const Case& cs : cases) {
    const web::Reply r = k.send("POST", "/api/project", cs.body);
    EXPECT_EQ(r.status, 400) << cs.name << ": " << r.body;
    EXPECT_FALSE(programmers_words(r.body)) << cs.name << ": " << r.body;
    const std::string error = reason_of(r.body);
    EXPECT_TRUE(chinese(error)) << cs.name << ": " << r.body;
    const std::string field = std::string(cs.name).substr(0, std::string(cs.name).find(' '));
    EXPECT_NE(error.find(field == "target_sec" ? "时长" : "集数"), std::string::npos) << cs.name << ": " << error;
  }
  EXPECT_EQ(tree_of(c.cfg->PROJECTS_DIR), projects_before);
}

}  // namespace
}  // namespace orvane::app
