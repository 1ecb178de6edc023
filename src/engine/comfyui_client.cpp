// ComfyUI client: construction, engine queries, submission and history, engine control,
// upload and the simplification of engine errors.
#include "engine/comfyui_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>

#include <openssl/evp.h>

#include "core/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/settings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

const std::map<std::string, std::string> ERROR_TYPE_CN_MAP = {
    {"MemoryError", "内存不足"},          {"RuntimeError", "运行时错误"},
    {"CUDAOutOfMemoryError", "GPU显存不足"}, {"OutOfMemoryError", "内存不足"},
    {"ValueError", "参数错误"},           {"TypeError", "类型错误"},
    {"KeyError", "键值缺失"},             {"AttributeError", "属性错误"},
    {"IndexError", "索引越界"},           {"FileNotFoundError", "文件未找到"},
    {"ImportError", "导入失败"},          {"TimeoutError", "执行超时"},
    {"ConnectionError", "网络连接错误"},  {"AssertionError", "断言失败"},
};

namespace {

const char* kJsonType = "application/json";

bool ok_status(int s) { return s >= 200 && s < 300; }

std::string sha256_hex_of_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw OSError("无法读取文件: " + path_str(p));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(65536);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return to_hex(md, len);
}

// An answer that is no JSON at all: a tunnel's or a proxy's page, a plain error text.
const char kNotData[] = "ComfyUI 返回的不是有效数据（可能是代理或隧道的登录页）";

// The body starts as JSON does (a cut JSON answer rather than a page of another kind).
bool starts_as_json(const std::string& body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{' || c == '[';
  }
  return false;
}

std::string field_text(const Json& v, const char* key) {
  const Json& f = jget(v, key);
  return f.is_null() ? std::string() : py::str(f);
}

// One refused input in words, from one record of a node's `errors`.
std::string input_refusal(const std::string& node, const Json& error) {
  const std::string type = field_text(error, "type");
  const Json& extra = jget(error, "extra_info");
  std::string input = field_text(extra, "input_name");
  if (input.empty()) {
    // "details" starts with the input's name ("sampler_name: 'x' not in [...]")
    const std::string details = field_text(error, "details");
    const size_t colon = details.find(':');
    const size_t comma = details.find(',');
    input = details.substr(0, std::min(colon, comma));
  }
  std::string value;
  if (extra.is_object() && extra.contains("received_value")) value = utf8::head(py::repr(extra["received_value"]), 60);
  const std::string who = "节点 " + node + " 的输入 " + input;
  const std::string of_value = value.empty() ? "" : " 的值 " + value;
  if (type == "value_not_in_list") return who + of_value + " 不在可选列表中";
  if (type == "required_input_missing") return "节点 " + node + " 缺少必需的输入 " + input;
  if (type == "value_smaller_than_min") return who + of_value + " 小于允许的最小值";
  if (type == "value_bigger_than_max") return who + of_value + " 大于允许的最大值";
  if (type == "invalid_input_type") return who + of_value + " 的类型不对";
  if (type == "return_type_mismatch" || type == "bad_linked_input") return who + " 的连接类型不对";
  return who + " 未通过校验（" + utf8::head(field_text(error, "message"), 80) + "）";
}

// The engine's refusal of a prompt in words: each refused node input from `node_errors`, else
// the error's own kind.
std::string refusal_text(const Json& reply) {
  std::vector<std::string> parts;
  const Json& node_errors = jget(reply, "node_errors");
  if (node_errors.is_object()) {
    for (const auto& [nid, ne] : node_errors.items()) {
      std::string node = field_text(ne, "class_type");
      node = node.empty() ? "#" + nid : node + " (#" + nid + ")";
      const Json& errors = jget(ne, "errors");
      if (!errors.is_array()) continue;
      for (const Json& e : errors) parts.push_back(input_refusal(node, e));
    }
  }
  constexpr size_t kNamed = 3;
  if (!parts.empty()) {
    const size_t n = parts.size();
    if (n > kNamed) parts.resize(kNamed);
    return utf8::join(parts, "；") + (n > kNamed ? "；等 " + std::to_string(n) + " 处" : "");
  }
  const Json& error = jget(reply, "error");
  if (error.is_string()) return "ComfyUI 拒绝了这个任务: " + utf8::head(error.get<std::string>(), 200);
  const std::string type = field_text(error, "type");
  const Json& extra = jget(error, "extra_info");
  if (type == "missing_node_type") {
    std::string cls = field_text(extra, "class_type");
    return "ComfyUI 缺少节点 " + (cls.empty() ? field_text(error, "details") : cls) + "（节点包可能未安装）";
  }
  if (type == "prompt_no_outputs") return "工作流没有输出节点";
  if (type == "prompt_outputs_failed_validation") return "工作流的输出节点未通过校验";
  const std::string message = field_text(error, "message");
  if (!message.empty()) return "ComfyUI 拒绝了这个任务: " + utf8::head(message, 200);
  return "ComfyUI 拒绝了这个任务";
}

// The JSON of an engine's answer; one that is none fails in words, the parser's text to the log.
Json engine_json(const HttpResponse& r, const std::string& what) {
  try {
    return parse_json(r.body);
  } catch (const ValueError& e) {
    log_line("[comfyui] " + what + " 的应答无法解析(" + std::to_string(r.status) + "): " + e.what() + " | " +
             utf8::head(r.body, 200));
    throw ComfyUIError(kNotData);
  }
}

// Equal records whatever the order of their keys, numbers by value.
bool same_json(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

const char* const kNotOurPrompt = "ComfyUI 返回的任务与提交的不符";

ComfyUIClient::ComfyUIClient(const std::string& base_url, const std::string& ws_url, Clock& clock)
    : ComfyUIClient(base_url, ws_url, nullptr, clock) {}

ComfyUIClient::ComfyUIClient(const std::string& base_url, const std::string& ws_url,
                             std::shared_ptr<EngineTransport> transport, Clock& clock)
    : base_url_(base_url.empty() ? config().COMFYUI_BASE_URL : base_url),
      ws_url_(ws_url.empty() ? config().COMFYUI_WS_URL : ws_url),
      transport_(transport ? std::move(transport) : make_default_transport(base_url_)),
      clock_(clock) {
  tuning_.loading_grace = LLM_LOADING_GRACE;
  tuning_.stuck_timeout = LLM_STUCK_TIMEOUT;
}

ComfyUIClient::~ComfyUIClient() = default;

// ---------------------------------------------------------------------------------
// Engine state

bool ComfyUIClient::is_running() {
  try {
    return ok_status(transport_->get("/queue", 3).status);
  } catch (...) {
    return false;
  }
}

namespace {

Json offline_queue_status() {
  Json out = Json::object();
  out["online"] = false;
  out["running_count"] = 0;
  out["pending_count"] = 0;
  out["running_tasks"] = Json::array();
  out["pending_tasks"] = Json::array();
  return out;
}

Json queue_entry_record(const Json& entry) {
  Json rec = Json::object();
  if (entry.is_object()) {
    rec["prompt_id"] = entry.contains("prompt_id") ? entry["prompt_id"] : Json("");
    rec["number"] = entry.contains("number") ? entry["number"] : Json(0);
    return rec;
  }
  if (!entry.is_array() || entry.size() < 2) {
    rec["prompt_id"] = "";
    rec["number"] = 0;
    return rec;
  }
  rec["prompt_id"] = entry[1].is_null() ? std::string() : py::str(entry[1]);
  rec["number"] = py::try_int(entry[0]).value_or(0);
  return rec;
}

}  // namespace

Json ComfyUIClient::get_queue_status() {
  try {
    auto r = transport_->get("/queue", 5);
    if (!ok_status(r.status)) return offline_queue_status();
    Json data = parse_json(r.body);
    if (!data.is_object()) return offline_queue_status();
    const Json running = data.contains("queue_running") ? data["queue_running"] : Json::array();
    const Json pending = data.contains("queue_pending") ? data["queue_pending"] : Json::array();
    if (!running.is_array() || !pending.is_array()) return offline_queue_status();
    Json out = Json::object();
    out["online"] = true;
    out["running_count"] = running.size();
    out["pending_count"] = pending.size();
    Json rt = Json::array(), pt = Json::array();
    for (const auto& e : running) rt.push_back(queue_entry_record(e));
    for (const auto& e : pending) pt.push_back(queue_entry_record(e));
    out["running_tasks"] = std::move(rt);
    out["pending_tasks"] = std::move(pt);
    return out;
  } catch (...) {
    return offline_queue_status();
  }
}

Json ComfyUIClient::object_info(const std::string& node_type) {
  std::string path = "/object_info";
  if (!node_type.empty()) path += "/" + url_quote(node_type);
  auto r = transport_->get(path, 15);
  if (r.status >= 400) throw EngineHttpError(r.status);
  return engine_json(r, "/object_info");
}

bool ComfyUIClient::check_node_available(const std::string& node_type) {
  try {
    Json info = object_info(node_type);
    return info.is_object() && info.contains(node_type);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------
// Submission and history

bool ComfyUIClient::is_cloud_mode() {
  try {
    if (!engine_mode_reader_) return false;
    std::string mode = engine_mode_reader_();
    if (mode.empty()) mode = "local";
    return utf8::lower(utf8::strip(mode)) == "cloud";
  } catch (...) {
    return false;
  }
}

std::pair<std::string, std::string> ComfyUIClient::queue_prompt(Json& workflow, const SubmittedFn& on_named) {
  std::string client_id = uuid4();

  if (is_cloud_mode() && workflow.is_object()) {
    for (auto& [nid, node] : workflow.items()) {
      if (!node.is_object() || !node.contains("inputs") || !node["inputs"].is_object()) continue;
      for (auto& [name, value] : node["inputs"].items()) {
        if (utf8::ends_with(name, "_name") && value.is_string()) {
          std::string v = value.get<std::string>();
          if (v.find('\\') != std::string::npos) value = utf8::replace(v, "\\", "/");
        }
      }
    }
  }

  if (workflow.is_object()) {
    struct Loader {
      std::string id;
      const Json* node;
      int64_t order;
    };
    std::vector<Loader> loaders;
    for (const auto& [nid, node] : workflow.items()) {
      if (!node.is_object()) continue;
      std::string ct = jstr(node, "class_type");
      if (ct == "LoadImage" || ct == "VHS_LoadImage") {
        int64_t order = 0;
        if (node.contains("order")) order = py::try_int(node["order"]).value_or(0);
        loaders.push_back({nid, &node, order});
      }
    }
    if (!loaders.empty()) {
      std::stable_sort(loaders.begin(), loaders.end(),
                       [](const Loader& a, const Loader& b) { return a.order < b.order; });
      log_line("[comfyui] queue_prompt 提交前 LoadImage 节点清单 (" +
               std::to_string(loaders.size()) + "个):");
      for (const auto& l : loaders) {
        const Json& n = *l.node;
        std::string order = n.contains("order") ? py::str(n["order"]) : "?";
        const Json& inputs = jget(n, "inputs");
        std::string image = inputs.is_object() && inputs.contains("image")
                                ? py::str(inputs["image"])
                                : std::string("<未设置>");
        log_line("[comfyui]   节点" + l.id + " (order=" + order + "): image=" + image);
      }
    }
  }

  Json body = Json::object();
  body["prompt"] = workflow;
  body["client_id"] = client_id;
  for (int sending = 1;; ++sending) {
    const std::string prompt_id = uuid4();
    if (on_named) on_named(prompt_id);
    body["prompt_id"] = prompt_id;
    // What a lost answer leaves: the failure, raised again when the engine cannot settle it.
    std::exception_ptr lost;
    std::string what;
    bool silent = false;  // the request went out and no answer came in time
    HttpResponse r;
    try {
      r = transport_->post_once("/prompt", dump_stream(body), kJsonType, tuning_.submit_timeout);
    } catch (const AnswerLost& e) {
      lost = std::current_exception();
      what = e.what();
    } catch (const RequestConnectionError&) {
      throw;  // no connection: nothing went out
    } catch (const RequestException& e) {
      lost = std::current_exception();
      what = e.what();
      silent = dynamic_cast<const Timeout*>(&e) != nullptr;
    }
    if (!lost) {
      Json reply;
      try {
        reply = parse_json(r.body);
      } catch (const ValueError& e) {
        // A cut answer of an accepted prompt; anything else is no answer of the engine's.
        log_line("[comfyui] 提交的应答无法解析(" + std::to_string(r.status) + "): " + e.what() + " | " +
                 utf8::head(r.body, 200));
        if (r.status != 200 || !starts_as_json(r.body)) {
          const std::string text = r.status == 200 ? std::string(kNotData)
                                                   : "提交失败(" + std::to_string(r.status) + "): " + kNotData;
          throw ComfyUIError(text, text, utf8::head(r.body, 2000));
        }
        lost = std::current_exception();
        what = std::string("应答不完整: ") + e.what();
      }
      if (!lost) {
        if ((reply.is_object() && reply.contains("error")) || r.status != 200) {
          const std::string raw = dump_stream(reply);
          log_line("[comfyui] ComfyUI 拒绝了提交(" + std::to_string(r.status) + "): " + utf8::head(raw, 2000));
          const std::string text = "提交失败(" + std::to_string(r.status) + "): " + refusal_text(reply);
          throw ComfyUIError(text, text, raw);
        }
        const Json& answered = jget(reply, "prompt_id");
        std::string id = answered.is_string() && !answered.get<std::string>().empty() ? answered.get<std::string>()
                                                                                      : prompt_id;
        if (id != prompt_id) {
          check_answered_id(id, workflow);
          if (on_named) on_named(id);
        }
        return {id, client_id};
      }
    }
    // A stop while the answer was awaited: our prompt is taken out of the engine, nothing more
    // is sent.
    if (const auto* stop = TransportStopScope::current(); stop && (*stop)()) {
      {
        const TransportStopScope lifted(nullptr);
        aimed_stop(prompt_id);
      }
      throw ComfyUIError("任务已取消");
    }
    // The answer is lost: the engine says whether it took the prompt.
    std::string found;
    const PromptPlace place = locate_prompt(prompt_id, client_id, found);
    if (place == PromptPlace::Held || place == PromptPlace::Finished) {
      log_line("[comfyui] 提交 " + prompt_id + " 未收到应答（" + what + "），ComfyUI 已有这个任务（" +
               (place == PromptPlace::Held ? "排队或运行中" : "已完成") + "），不再重复提交");
      if (found != prompt_id && on_named) on_named(found);
      return {found, client_id};
    }
    // A dropped connection that the engine did not take is sent once more; a silent one never:
    // whatever went out may still come.
    if (place == PromptPlace::Unknown && sending < 2 && !silent) {
      log_line("[comfyui] 提交 " + prompt_id + " 未收到应答（" + what + "），ComfyUI 中没有这个任务，重新提交一次");
      continue;
    }
    log_line("[comfyui] 提交 " + prompt_id + " 未收到应答（" + what + "），" +
             (place == PromptPlace::Unknown ? (silent ? "ComfyUI 中没有这个任务，不重复提交"
                                                       : "重新提交后 ComfyUI 中仍没有这个任务")
                                            : "ComfyUI 无应答，无法确认任务是否已提交"));
    if (silent && place == PromptPlace::Unknown)
      throw ComfyUIError("提交后 ComfyUI 没有应答，ComfyUI 中也没有这个任务（未重复提交），稍后重试",
                         "提交后 ComfyUI 没有应答");
    std::rethrow_exception(lost);
  }
}

void ComfyUIClient::check_answered_id(const std::string& id, const Json& workflow) {
  // The engine queues a prompt before it answers: its queue or its history holds it, with the
  // prompt it runs (entry [number, id, prompt, ...]).
  auto ours = [&](const Json& item) -> std::optional<bool> {
    if (!item.is_array() || item.size() < 3 || !item[2].is_object()) return std::nullopt;
    return same_json(item[2], workflow);
  };
  std::optional<bool> verdict;
  for (int look = 1; !verdict; ++look) {
    try {
      const auto r = transport_->get("/queue", 10);
      if (ok_status(r.status)) {
        const Json q = parse_json(r.body);
        for (const char* key : {"queue_running", "queue_pending"})
          for (const Json& item : jget(q, key))
            if (item.is_array() && item.size() > 1 && item[1] == Json(id)) verdict = ours(item).value_or(true);
      }
      if (!verdict) {
        const Json history = get_history(id);
        if (history.is_object() && history.contains(id)) verdict = ours(jget(history[id], "prompt")).value_or(true);
      }
    } catch (const std::exception&) {
      // no answer: undecided
    }
    if (verdict || look >= std::max(1, tuning_.settle_looks)) break;
    clock_.sleep(std::max(0.0, tuning_.settle_pause));
  }
  // Nowhere to be seen: the wait finds out whether the engine holds it.
  if (verdict.value_or(true)) return;
  log_line("[comfyui] ComfyUI 答复的任务编号 " + id + " 对应的不是本次提交的工作流，不予采用");
  throw ComfyUIError(std::string(kNotOurPrompt) + "（ComfyUI 答复的任务 " + id +
                         " 不是本次提交的工作流），已放弃，未保存它的结果",
                     std::string(kNotOurPrompt));
}

ComfyUIClient::PromptPlace ComfyUIClient::locate_prompt(const std::string& prompt_id, const std::string& client_id,
                                                        std::string& found) {
  // A prompt the engine is still taking in (a slow answer) shows up a moment later: only what
  // it does not hold on every look is unknown.
  for (int look = 1;; ++look) {
    const PromptPlace place = locate_once(prompt_id, client_id, found);
    if (place == PromptPlace::Held || place == PromptPlace::Finished || look >= std::max(1, tuning_.settle_looks))
      return place;
    clock_.sleep(std::max(0.0, tuning_.settle_pause));
  }
}

ComfyUIClient::PromptPlace ComfyUIClient::locate_once(const std::string& prompt_id, const std::string& client_id,
                                                      std::string& found) {
  found = prompt_id;
  try {
    // The queue first: a prompt leaves it only for the history.
    auto r = transport_->get("/queue", 10);
    if (!ok_status(r.status)) return PromptPlace::NoAnswer;
    const Json q = parse_json(r.body);
    for (const char* key : {"queue_running", "queue_pending"}) {
      const Json& items = jget(q, key);
      if (!items.is_array()) return PromptPlace::NoAnswer;
      for (const Json& item : items) {
        if (!item.is_array() || item.size() < 2) continue;
        if (item[1] == Json(prompt_id)) return PromptPlace::Held;
        // An engine that names its prompts itself: ours is the one of our client id.
        if (item.size() > 3 && jget(item[3], "client_id") == Json(client_id) && item[1].is_string()) {
          found = item[1].get<std::string>();
          return PromptPlace::Held;
        }
      }
    }
    const Json history = get_history(prompt_id);
    if (history.is_object() && history.contains(prompt_id)) return PromptPlace::Finished;
    return history.is_object() ? PromptPlace::Unknown : PromptPlace::NoAnswer;
  } catch (const std::exception&) {
    return PromptPlace::NoAnswer;
  }
}

ComfyUIClient::PromptFate ComfyUIClient::prompt_fate(const std::string& prompt_id) {
  const Json q = get_queue_status();
  if (!q.value("online", false)) return PromptFate::NoAnswer;
  for (const char* key : {"running_tasks", "pending_tasks"})
    for (const auto& task : q[key])
      if (task.is_object() && task.value("prompt_id", std::string()) == prompt_id) return PromptFate::Held;
  Json reply;
  std::pair<bool, std::optional<std::string>> status;
  try {
    status = check_history_status(prompt_id, reply);
  } catch (const std::exception&) {
    return PromptFate::NoAnswer;  // an entry of a shape we cannot read
  }
  if (status.first) return PromptFate::Finished;
  if (status.second) return PromptFate::Failed;
  if (!reply.is_object()) return PromptFate::NoAnswer;
  return reply.contains(prompt_id) ? PromptFate::Held : PromptFate::Unknown;
}

std::pair<std::string, std::string> ComfyUIClient::queue_prompt_with_retry(
    const std::function<Json()>& build, const StatusFn& on_status,
    const std::function<void()>& before_rebuild, const SubmittedFn& on_named) {
  Json workflow = build();
  try {
    return queue_prompt(workflow, on_named);
  } catch (const ComfyUIError& e) {
    const std::string& text = e.full_detail();
    if (text.find("prompt_outputs_failed_validation") == std::string::npos &&
        text.find("Required input is missing") == std::string::npos)
      throw;
  }
  if (on_status) on_status("⚠ 节点参数缺失，刷新缓存后重试...");
  if (before_rebuild) before_rebuild();
  Json again = build();
  return queue_prompt(again, on_named);
}

Json ComfyUIClient::get_history(const std::string& prompt_id) {
  auto r = transport_->get("/history/" + url_quote(prompt_id), 30);
  if (r.status >= 400) throw EngineHttpError(r.status);
  return engine_json(r, "/history");
}

std::pair<bool, std::optional<std::string>> ComfyUIClient::check_history_status(
    const std::string& prompt_id) {
  Json reply;
  return check_history_status(prompt_id, reply);
}

std::pair<bool, std::optional<std::string>> ComfyUIClient::check_history_status(
    const std::string& prompt_id, Json& reply) {
  reply = nullptr;
  try {
    reply = get_history(prompt_id);
  } catch (...) {
    return {false, std::nullopt};
  }
  const Json& history = reply;
  if (!history.is_object() || !history.contains(prompt_id)) return {false, std::nullopt};
  const Json& entry = history[prompt_id];
  if (!entry.is_object()) throw TypeError("history entry is not an object");
  Json status = entry.contains("status") ? entry["status"] : Json::object();
  if (!status.is_object()) throw TypeError("history status is not an object");
  if (status.contains("completed") && truthy(status["completed"])) return {true, std::nullopt};
  std::string status_str = status.contains("status_str") ? py::str(status["status_str"]) : "";
  if (status_str == "success") return {true, std::nullopt};
  if (status_str == "error" || status_str == "interrupted") {
    Json messages = status.contains("messages") ? status["messages"] : Json::array();
    return {false, "执行失败(" + status_str + "): " + utf8::head(dump_stream(messages), 500)};
  }
  return {false, std::nullopt};
}

// ---------------------------------------------------------------------------------
// Engine control

ControlResult ComfyUIClient::control_post(const std::string& path, const std::string& body,
                                          const std::string& sent_text,
                                          const std::string& timeout_text,
                                          const std::string& fail_prefix) {
  try {
    auto r = transport_->post(path, body, body.empty() ? "" : kJsonType, 10);
    return {ok_status(r.status), sent_text + "(" + std::to_string(r.status) + ")"};
  } catch (const RequestConnectionError&) {
    return {false, "ComfyUI 连接失败，可能已退出"};
  } catch (const Timeout&) {
    return {false, timeout_text};
  } catch (const std::exception& e) {
    return {false, fail_prefix + error_kind(e)};
  }
}

ControlResult ComfyUIClient::interrupt() {
  return control_post("/interrupt", "", "中断请求已发送", "中断请求超时", "中断失败: ");
}

ControlResult ComfyUIClient::clear_queue() {
  return control_post("/queue", R"({"clear": true})", "队列清空请求已发送", "队列清空请求超时",
                      "队列清空失败: ");
}

bool ComfyUIClient::prompt_is_running(const std::string& prompt_id, bool* answered) {
  Json q = get_queue_status();
  if (answered) *answered = q["online"].get<bool>();
  for (const auto& t : q["running_tasks"]) {
    if (t.is_object() && t.contains("prompt_id") && t["prompt_id"].is_string() &&
        t["prompt_id"].get<std::string>() == prompt_id)
      return true;
  }
  return false;
}

ControlResult ComfyUIClient::interrupt_prompt(const std::string& prompt_id, bool* sent) {
  bool answered = false;
  if (sent) *sent = false;
  if (!prompt_is_running(prompt_id, &answered)) {
    if (!answered) return {false, "ComfyUI 连接失败，可能已退出"};
    return {false, "任务未在运行，无需中断"};
  }
  Json body = Json::object();
  body["prompt_id"] = prompt_id;
  if (sent) *sent = true;
  return control_post("/interrupt", dump_stream(body), "中断请求已发送", "中断请求超时",
                      "中断失败: ");
}

ControlResult ComfyUIClient::delete_queued(const std::string& prompt_id) {
  Json body = Json::object();
  body["delete"] = Json::array({prompt_id});
  return control_post("/queue", dump_stream(body), "队列删除请求已发送", "队列删除请求超时",
                      "队列删除失败: ");
}

void ComfyUIClient::aimed_stop(const std::string& prompt_id) {
  try {
    interrupt_prompt(prompt_id);
    delete_queued(prompt_id);
  } catch (...) {
  }
}

Json ComfyUIClient::free_memory(bool unload_models, bool free_memory, double timeout) {
  Json body = Json::object();
  body["unload_models"] = unload_models;
  body["free_memory"] = free_memory;
  auto r = transport_->post("/free", dump_stream(body), kJsonType, timeout);
  if (!ok_status(r.status)) throw EngineHttpError(r.status);
  try {
    return parse_json(r.body);
  } catch (const ValueError&) {
    return Json::object();
  }
}

namespace {

int64_t stat_int(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return 0;
  return py::to_int(obj[key]);
}

}  // namespace

Json ComfyUIClient::get_system_stats(double timeout) {
  Json rec = Json::object();
  rec["ok"] = false;
  rec["online"] = false;
  rec["ram_total"] = 0;
  rec["ram_free"] = 0;
  rec["ram_used"] = 0;
  rec["ram_used_pct"] = 0.0;
  rec["gpu_name"] = "";
  rec["gpu_index"] = 0;
  rec["vram_total"] = 0;
  rec["vram_free"] = 0;
  rec["vram_used"] = 0;
  rec["vram_used_pct"] = 0.0;
  rec["error"] = "";
  try {
    auto r = transport_->get("/system_stats", timeout);
    if (!ok_status(r.status)) {
      rec["online"] = true;
      rec["error"] = "HTTP " + std::to_string(r.status);
      return rec;
    }
    Json data = parse_json(r.body);
    rec["online"] = true;
    Json system = data.is_object() && data.contains("system") ? data["system"] : Json::object();
    int64_t ram_total = stat_int(system, "ram_total");
    int64_t ram_free = stat_int(system, "ram_free");
    int64_t ram_used = std::max<int64_t>(0, ram_total - ram_free);
    double ram_pct = ram_total > 0 ? py::round(static_cast<double>(ram_used) /
                                                   static_cast<double>(ram_total) * 100.0, 1)
                                   : 0.0;
    rec["ram_total"] = ram_total;
    rec["ram_free"] = ram_free;
    rec["ram_used"] = ram_used;
    rec["ram_used_pct"] = ram_pct;
    Json devices = data.is_object() && data.contains("devices") ? data["devices"] : Json::array();
    bool device_read = false;
    int64_t vram_total = 0;
    if (devices.is_array() && !devices.empty()) {
      const Json& d = devices[0];
      vram_total = stat_int(d, "vram_total");
      int64_t vram_free = stat_int(d, "vram_free");
      int64_t vram_used = std::max<int64_t>(0, vram_total - vram_free);
      double vram_pct = vram_total > 0 ? py::round(static_cast<double>(vram_used) /
                                                       static_cast<double>(vram_total) * 100.0, 1)
                                       : 0.0;
      std::string name = d.is_object() && d.contains("name") && !d["name"].is_null()
                             ? py::str(d["name"])
                             : "";
      if (name.empty())
        name = d.is_object() && d.contains("type") && !d["type"].is_null() ? py::str(d["type"]) : "";
      rec["gpu_name"] = name;
      rec["gpu_index"] = stat_int(d, "index");
      rec["vram_total"] = vram_total;
      rec["vram_free"] = vram_free;
      rec["vram_used"] = vram_used;
      rec["vram_used_pct"] = vram_pct;
      device_read = true;
    }
    bool bad = (ram_total == 0 && ram_free == 0) ||
               (device_read && vram_total > 0 && vram_total < 104857600);
    if (bad) {
      rec["ok"] = false;
      rec["error"] = "ComfyUI 返回异常资源数据（GPU 高负载，稍后重试）";
    } else {
      rec["ok"] = true;
    }
    return rec;
  } catch (const RequestConnectionError&) {
    rec["ok"] = false;
    rec["online"] = false;
    rec["error"] = "ComfyUI 未在线";
  } catch (const Timeout&) {
    rec["ok"] = false;
    rec["online"] = true;
    rec["error"] = "请求超时（GPU 可能高负载）";
  } catch (const std::exception& e) {
    rec["ok"] = false;
    rec["error"] = error_kind(e) + ": " + e.what();
  }
  return rec;
}

// ---------------------------------------------------------------------------------
// Upload

std::string ComfyUIClient::upload_name_for(const std::filesystem::path& file_path,
                                           const std::string& digest) {
  std::string base = path_str(file_path.filename());
  std::error_code ec;
  auto canon = std::filesystem::weakly_canonical(file_path, ec);
  std::string key_path = path_str(ec ? std::filesystem::absolute(file_path) : canon);
  std::lock_guard<std::mutex> lock(upload_mutex_);
  auto it = upload_names_.find(base);
  if (it == upload_names_.end()) {
    upload_names_[base] = {key_path, digest};
    return base;
  }
  if (it->second.first == key_path) {
    it->second.second = digest;
    return base;
  }
  if (it->second.second == digest) return base;
  // Another file under the same name: keep both apart on the engine.
  auto stem = path_str(file_path.stem());
  auto ext = path_str(file_path.extension());
  return stem + "_" + digest.substr(0, 8) + ext;
}

std::string ComfyUIClient::upload_image(const std::filesystem::path& file_path, bool overwrite) {
  std::string local_name = path_str(file_path.filename());
  uintmax_t size = 0;
  std::string digest_full;
  std::error_code ec;
  if (std::filesystem::is_regular_file(file_path, ec)) {
    size = std::filesystem::file_size(file_path, ec);
    if (ec) size = 0;
    try {
      digest_full = sha256_hex_of_file(file_path);
    } catch (...) {
      digest_full.clear();
    }
  }
  std::string digest = digest_full.substr(0, std::min<size_t>(16, digest_full.size()));
  log_line("[comfyui] upload_image 开始: " + path_str(file_path));
  log_line("[comfyui]   源文件: size=" + std::to_string(size) + ", sha256=" + digest +
           ", overwrite=" + (overwrite ? "True" : "False"));

  std::string content;
  {
    std::ifstream in(file_path, std::ios::binary);
    if (!in || !std::filesystem::is_regular_file(file_path, ec)) {
      if (!std::filesystem::exists(file_path, ec))
        throw FileNotFoundError("[Errno 2] No such file or directory: '" + path_str(file_path) + "'");
      if (std::filesystem::is_directory(file_path, ec))
        throw IsADirectoryError("[Errno 21] Is a directory: '" + path_str(file_path) + "'");
      throw OSError("无法读取文件: " + path_str(file_path));
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string part_name = digest_full.empty() ? local_name : upload_name_for(file_path, digest_full);

  std::vector<MultipartPart> parts = {
      {"image", content, part_name},
      {"overwrite", overwrite ? "true" : "false", ""},
  };
  auto r = transport_->post_multipart("/upload/image", parts, 60);
  if (r.status >= 400) throw EngineHttpError(r.status);
  Json reply = engine_json(r, "/upload/image");
  std::string name = reply.is_object() && reply.contains("name") ? py::str(reply["name"]) : part_name;
  std::string subfolder =
      reply.is_object() && reply.contains("subfolder") ? py::str(reply["subfolder"]) : "";
  std::string type = reply.is_object() && reply.contains("type") ? py::str(reply["type"]) : "";
  log_line("[comfyui]   上传响应: name=" + name + ", subfolder=" + subfolder + ", type=" + type);

  try {
    // The name comes from the engine: look only inside the input folder.
    auto stored = safe_join(comfyui_root_.get() / "input", name);
    if (!std::filesystem::is_regular_file(stored)) {
      log_line("[comfyui]   ⚠ ComfyUI端文件不存在: " + path_str(stored));
    } else {
      auto ssize = std::filesystem::file_size(stored);
      std::string sdigest = sha256_hex_of_file(stored).substr(0, 16);
      auto mtime = std::filesystem::last_write_time(stored);
      auto sys = std::chrono::file_clock::to_sys(mtime);
      double ts = std::chrono::duration<double>(sys.time_since_epoch()).count();
      std::string mark = sdigest == digest ? "✅匹配" : "❌不匹配!!!";
      log_line("[comfyui]   ComfyUI端验证: size=" + std::to_string(ssize) + ", hash=" + sdigest +
               ", mtime=" + local_time("%H:%M:%S", ts) + " " + mark);
    }
  } catch (const std::exception& e) {
    log_line(std::string("[comfyui]   ComfyUI端验证异常(可忽略): ") + e.what());
  }
  return name;
}

// ---------------------------------------------------------------------------------
// Engine errors

std::pair<std::string, std::string> simplify_comfyui_error(const Json& data) {
  if (!data.is_object()) {
    std::string detail = truthy(data) ? utf8::head(py::str(data), 500) : std::string();
    return {"执行错误: 未知原因", detail};
  }
  auto field = [&](const char* k) -> std::string {
    if (!data.contains(k) || data[k].is_null()) return "";
    return py::str(data[k]);
  };
  std::string etype = field("exception_type");
  std::string emsg = utf8::strip(field("exception_message"));
  std::string ntype = field("node_type");
  std::string nid = field("node_id");
  std::vector<std::string> parts;
  if (!etype.empty()) {
    auto it = ERROR_TYPE_CN_MAP.find(etype);
    parts.push_back(it == ERROR_TYPE_CN_MAP.end() ? etype : it->second);
  }
  if (!emsg.empty()) {
    std::string m = utf8::head(emsg, 100);
    if (utf8::length(emsg) > 100) m += "...";
    parts.push_back(m);
  }
  std::string short_text = parts.empty() ? "执行错误" : utf8::join(parts, " - ");
  if (!ntype.empty() || !nid.empty()) {
    std::vector<std::string> np;
    if (!ntype.empty()) np.push_back(ntype);
    if (!nid.empty()) np.push_back("#" + nid);
    short_text += "  | 节点: " + utf8::join(np, " ");
  }
  std::string full;
  try {
    DumpOptions o;
    o.indent = 2;
    full = dumps(data, o);
  } catch (...) {
    full = utf8::head(py::str(data), 5000);
  }
  return {short_text, full};
}

}  // namespace orvane::engine
