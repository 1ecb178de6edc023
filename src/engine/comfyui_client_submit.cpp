// ComfyUI client: submission of a prompt, the settling of a lost answer and the engine's
// refusal in words.
#include "engine/comfyui_client.h"

#include <algorithm>
#include <exception>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "engine/comfyui_client_detail.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

using namespace detail;

namespace {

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

// In cloud mode "*_name" inputs take forward slashes.
void forward_slashes_in_names(Json& workflow) {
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

// The image loaders of a workflow to the log, in their order, before it goes out.
void log_image_loaders(const Json& workflow) {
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

// An answer that cannot be read fails here, logged, unless it is a cut answer of an accepted prompt
// (JSON cut short); anything else is no answer of the engine's.
void throw_unless_cut(const HttpResponse& r, const ValueError& e) {
  log_line("[comfyui] 提交的应答无法解析(" + std::to_string(r.status) + "): " + e.what() + " | " +
           utf8::head(r.body, 200));
  if (r.status != 200 || !starts_as_json(r.body)) {
    const std::string text = r.status == 200 ? std::string(kNotData)
                                             : "提交失败(" + std::to_string(r.status) + "): " + kNotData;
    throw ComfyUIError(text, text, utf8::head(r.body, 2000));
  }
}

// A refusal (an error in the answer, a status other than 200) fails in words.
void throw_if_refused(const HttpResponse& r, const Json& reply) {
  if ((reply.is_object() && reply.contains("error")) || r.status != 200) {
    const std::string raw = dump_stream(reply);
    log_line("[comfyui] ComfyUI 拒绝了提交(" + std::to_string(r.status) + "): " + utf8::head(raw, 2000));
    const std::string text = "提交失败(" + std::to_string(r.status) + "): " + refusal_text(reply);
    // The engine's own refusal lasts; a failure of the engine itself (5xx) may pass.
    throw ComfyUIError(text, text, raw, r.status >= 500 ? "ComfyUIError" : kEngineRefusal);
  }
}

}  // namespace

const char* const kNotOurPrompt = "ComfyUI 返回的任务与提交的不符";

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

  if (is_cloud_mode() && workflow.is_object()) forward_slashes_in_names(workflow);
  if (workflow.is_object()) log_image_loaders(workflow);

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
      forget_catalogue();  // an engine that is down may come back with other nodes
      throw;               // no connection: nothing went out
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
        throw_unless_cut(r, e);
        lost = std::current_exception();
        what = std::string("应答不完整: ") + e.what();
      }
      if (!lost) {
        // A prompt refused for a node the catalogue named: the engine's nodes are not those read.
        if (r.status != 200 && dump_stream(reply).find("missing_node_type") != std::string::npos) forget_catalogue();
        throw_if_refused(r, reply);
        note_queue_number(jget(reply, "number"));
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
        end_prompt(prompt_id);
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

void ComfyUIClient::note_queue_number(const Json& number) {
  if (!number.is_number()) return;
  const double n = number.get<double>();
  bool restarted = false;
  {
    std::lock_guard<std::mutex> l(catalogue_mu_);
    // the engine counts its prompts from 0 at each start
    restarted = last_number_ >= 0 && n < last_number_;
    last_number_ = n;
  }
  if (restarted) {
    log_line("[comfyui] ComfyUI 的任务序号从头开始（已重启），重新读取节点列表");
    forget_catalogue();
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

std::pair<std::string, std::string> ComfyUIClient::queue_prompt_with_retry(
    const std::function<Json()>& build, const StatusFn& on_status,
    const std::function<void()>& before_rebuild, const SubmittedFn& on_named) {
  Json workflow = build();
  const Json sent = workflow;  // as built, before the submission adapts it
  try {
    return queue_prompt(workflow, on_named);
  } catch (const ComfyUIError& e) {
    const std::string& text = e.full_detail();
    if (text.find("prompt_outputs_failed_validation") == std::string::npos &&
        text.find("Required input is missing") == std::string::npos)
      throw;
    if (on_status) on_status("⚠ 节点参数缺失，刷新缓存后重试...");
    if (before_rebuild) before_rebuild();
    Json again = build();
    // The refused prompt again meets the same refusal: it is sent once more only when the
    // rebuild with fresh node definitions changed it.
    if (same_json(again, sent)) {
      log_line("[comfyui] 刷新缓存后重建的工作流与被拒绝的相同，不再重复提交");
      throw;
    }
    return queue_prompt(again, on_named);
  }
}

}  // namespace orvane::engine
