// Language-model calls: the text and image workflows around the llama.cpp nodes,
// queued, waited for and read back from the history.
#include "engine/llm_runner.h"

#include <random>
#include <type_traits>
#include <tuple>

#include "core/config.h"
#include "base/media_check.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "base/utf8_step.h"
#include "engine/comfyui_client.h"
#include "engine/llm_models.h"
#include "engine/node_bounds.h"
#include "engine/workflow_convert.h"

namespace orvane::engine {

namespace {

uint64_t random_seed() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  return std::uniform_int_distribution<uint64_t>(0, UINT64_MAX)(gen);
}

struct ModelChoice {
  std::string model, mmproj, model_type;
};

ModelChoice choose_model(const std::string& model_key) {
  if (!model_key.empty() && LLM_MODELS.is_object() && LLM_MODELS.contains(model_key)) {
    const Json& e = LLM_MODELS[model_key];
    for (const char* k : {"model", "mmproj", "model_type"})
      if (!e.is_object() || !e.contains(k)) throw KeyError(std::string("'") + k + "'");
    return {py::str(e["model"]), py::str(e["mmproj"]), py::str(e["model_type"])};
  }
  return {LLM_MODEL, LLM_MMPROJ, LLM_MODEL_TYPE};
}

Json loader_node(const ModelChoice& m, int n_ctx) {
  Json inputs = Json::object();
  inputs["model"] = m.model;
  inputs["mmproj_model"] = m.mmproj;
  inputs["model_type"] = m.model_type;
  inputs["think_mode"] = false;
  inputs["n_ctx"] = n_ctx;
  inputs["n_gpu_layers"] = LLM_N_GPU_LAYERS;
  inputs["keep_model_loaded"] = LLM_KEEP_LOADED;
  return Json{{"class_type", "llama_cpp_model_loader"}, {"inputs", inputs}};
}

Json parameters_node(int max_tokens, int top_k, double top_p, double temperature,
                     double repeat_penalty) {
  Json inputs = Json::object();
  inputs["max_tokens"] = max_tokens;
  inputs["top_k"] = top_k;
  inputs["top_p"] = top_p;
  inputs["min_p"] = 0.05;
  inputs["typical_p"] = 1.0;
  inputs["temperature"] = temperature;
  inputs["repeat_penalty"] = repeat_penalty;
  inputs["frequency_penalty"] = 0.0;
  inputs["presence_penalty"] = 1.0;
  inputs["mirostat_mode"] = 0;
  inputs["mirostat_eta"] = 0.1;
  inputs["mirostat_tau"] = 5.0;
  return Json{{"class_type", "llama_cpp_parameters"}, {"inputs", inputs}};
}

Json link(const char* id, int slot) { return Json::array({id, slot}); }

Json show_text_node(const char* source) {
  Json inputs = Json::object();
  inputs["text"] = link(source, 0);
  return Json{{"class_type", "ShowText|pysssss"}, {"inputs", inputs}};
}

// The five-node workflow of a prompt about one uploaded image; the answer is node "5".
Json image_workflow(const ModelChoice& m, int n_ctx, const std::string& image_name,
                    const std::string& custom_prompt, const std::string& system_prompt,
                    int max_tokens, double temperature, uint64_t seed) {
  Json wf = Json::object();
  wf["1"] = loader_node(m, n_ctx);
  wf["2"] = parameters_node(max_tokens, 40, 0.9, temperature, 1.1);
  Json load = Json::object();
  load["image"] = image_name;
  wf["3"] = Json{{"class_type", "LoadImage"}, {"inputs", load}};
  Json inputs = Json::object();
  inputs["llmamodel"] = link("1", 0);
  inputs["parameters"] = link("2", 0);
  inputs["preset_prompt"] = "Normal - Describe";
  inputs["custom_prompt"] = custom_prompt;
  inputs["system_prompt"] = system_prompt;
  inputs["video_input"] = true;
  inputs["max_frames"] = 1;
  inputs["video_size"] = 256;
  inputs["images"] = link("3", 0);
  inputs["seed"] = seed;
  wf["4"] = Json{{"class_type", "llama_cpp_instruct_adv"}, {"inputs", inputs}};
  wf["5"] = show_text_node("4");
  return wf;
}

// Our input names and the names today's llama-cpp pack gives the same inputs.
const std::pair<const char*, const char*> kRenamedInputs[] = {{"mmproj_model", "mmproj"},
                                                              {"model_type", "chat_handler"},
                                                              {"presence_penalty", "present_penalty"},
                                                              {"llmamodel", "llama_model"},
                                                              {"video_size", "max_size"}};

bool declares(const Json& definition, const std::string& name) {
  const Json& input = jget(definition, "input");
  return jget(jget(input, "required"), name).is_array() || jget(jget(input, "optional"), name).is_array();
}

// The node's inputs under the names its definition lists: ours where it has them, else the
// renamed ones; inputs it does not list are left out, required ones we lack take its default.
// Returns the required inputs that stay missing.
std::vector<std::string> fit_node(const std::string& id, Json& node, const Json& definition) {
  const std::string cls = py::str(node["class_type"]);
  const Json& given = jget(node, "inputs");
  Json fitted = Json::object();
  if (given.is_object()) {
    for (const auto& [name, value] : given.items()) {
      if (declares(definition, name)) {
        fitted[name] = value;
        continue;
      }
      for (const auto& [ours, theirs] : kRenamedInputs)
        if (name == ours && declares(definition, theirs) && !given.contains(theirs)) fitted[theirs] = value;
    }
  }
  std::vector<std::string> missing;
  const Json& required = jget(jget(definition, "input"), "required");
  if (required.is_object()) {
    for (const auto& [name, input_def] : required.items()) {
      if (fitted.contains(name)) continue;
      const Json& def = input_def.is_array() && input_def.size() > 1 ? jget(input_def[1], "default") : Json();
      if (def.is_null()) {
        missing.push_back(name);
        continue;
      }
      fitted[name] = def;
      log_line("[client] ℹ 节点" + id + "(" + cls + ") 缺少 " + name + "，按引擎默认值 " + py::str(def) + " 填入");
    }
  }
  node["inputs"] = fitted;
  return missing;
}

void status(const StatusFn& fn, const char* text) {
  if (fn) fn(text);
}

// The settings a text or chat call hands to the LLM workflow; the sampling ones keep their defaults.
template <typename Args>
LlmWorkflowArgs workflow_args(const Args& a) {
  LlmWorkflowArgs w;
  w.system_prompt = a.system_prompt;
  w.max_tokens = a.max_tokens;
  w.temperature = a.temperature;
  w.seed = a.seed;
  w.n_ctx = a.n_ctx;
  w.model_key = a.model_key;
  return w;
}

// Python's str.strip() on the text itself: the kept part moves to the front, nothing is copied
// beside it.
void strip_in_place(std::string& s) {
  const std::string_view kept = utf8::strip_view(s);
  const size_t begin = static_cast<size_t>(kept.data() - s.data());
  s.erase(begin + kept.size());
  s.erase(0, begin);
}

// An engine's record named in a reason: its head only (an engine may send megabytes).
std::string shown(const std::string& record) {
  constexpr size_t kShown = 300;
  return utf8::length(record) > kShown ? utf8::head(record, kShown) + "…" : record;
}

// The text a node left in a history reply. From a reply of its own (`J` is Json) the text is
// moved out, so that a long answer is not held twice; from a shared one it is copied.
template <class J>
std::string text_output(const std::string& prompt_id, const std::string& node_id, J& history) {
  if (!history.is_object() || !history.contains(prompt_id))
    throw ComfyUIError("history 中无 prompt_id=" + prompt_id);
  J& entry = *history.find(prompt_id);
  const bool has_outputs = entry.is_object() && entry.contains("outputs");
  if (!has_outputs || !entry.find("outputs")->is_object() || !entry.find("outputs")->contains(node_id)) {
    Json ids = Json::array();
    if (has_outputs && entry.find("outputs")->is_object())
      for (const auto& [k, v] : entry.find("outputs")->items()) ids.push_back(k);
    throw ComfyUIError("outputs 中无节点 " + node_id + "（可用: " + shown(py::repr(ids)) + "）");
  }
  J& out = *entry.find("outputs")->find(node_id);
  if (!out.is_object() || !out.contains("text"))
    throw ComfyUIError("节点 " + node_id + " 无 text 输出: " + shown(py::str(out)));
  J& text = *out.find("text");
  if (!text.is_string() && (!text.is_array() || text.empty())) throw IndexError("list index out of range");
  J& first = text.is_string() ? text : text[0];
  std::string answer;
  if (!first.is_string()) answer = py::str(first);
  else if constexpr (std::is_const_v<J>) answer = first.template get<std::string>();
  else answer = std::move(first.template get_ref<std::string&>());
  // A model's answer is text within its cap; anything else is not taken.
  if (auto fault = text_output_fault(answer)) throw ComfyUIError("ComfyUI 返回的模型输出" + *fault + "，未采用");
  return answer;
}

// The stripped text of a finished call: taken from the history reply the wait read, else from
// a fresh one. The reply is let go before the text is stripped.
std::string answer_of(ComfyUIClient& client, const std::string& prompt_id, const std::string& node_id,
                      Json history) {
  if (history.is_null()) history = client.get_history(prompt_id);
  std::string answer = text_output(prompt_id, node_id, history);
  history = Json();
  strip_in_place(answer);
  return answer;
}

}  // namespace

LlmRunner::LlmRunner(ComfyUIClient& client) : client_(client) {}

Json& LlmRunner::fit_to_engine(Json& wf) {
  Json definitions;
  try {
    definitions = node_definitions(client_, wf);
  } catch (const std::exception&) {
    return wf;  // an engine that does not describe its nodes gets the workflow as written
  }
  std::vector<MissingInputs> missing;
  for (auto& [id, node] : wf.items()) {
    const std::string cls = py::str(node["class_type"]);
    const Json& definition = jget(definitions, cls);
    if (!definition.is_object()) {
      missing.push_back({id, cls, {"[节点未注册]"}});
      continue;
    }
    std::vector<std::string> names = fit_node(id, node, definition);
    if (!names.empty()) missing.push_back({id, cls, names});
  }
  if (!missing.empty()) throw ComfyUIError("语言模型节点与引擎不符—" + describe_missing_inputs(missing));
  clamp_to_bounds(wf, definitions);
  return wf;
}

LlmFn LlmRunner::fn() {
  return [this](const LlmRequest& request) { return run_llm(request); };
}

std::pair<Json, std::string> LlmRunner::build_llm_workflow(const std::string& custom_prompt,
                                                            const LlmWorkflowArgs& a) {
  uint64_t seed = a.seed ? *a.seed : random_seed();
  ModelChoice m = choose_model(a.model_key);
  int n_ctx = a.n_ctx && *a.n_ctx != 0 ? *a.n_ctx : LLM_N_CTX;
  Json wf = Json::object();
  wf["1"] = loader_node(m, n_ctx);
  wf["2"] = parameters_node(a.max_tokens, a.top_k, a.top_p, a.temperature, a.repeat_penalty);
  Json inputs = Json::object();
  inputs["llmamodel"] = link("1", 0);
  inputs["parameters"] = link("2", 0);
  inputs["preset_prompt"] = "Normal - Describe";
  inputs["custom_prompt"] = custom_prompt;
  inputs["system_prompt"] = a.system_prompt;
  inputs["video_input"] = false;
  inputs["max_frames"] = 24;
  inputs["video_size"] = 256;
  inputs["seed"] = seed;
  wf["3"] = Json{{"class_type", "llama_cpp_instruct_adv"}, {"inputs", inputs}};
  wf["4"] = show_text_node("3");
  return {wf, "4"};
}

std::string LlmRunner::run_llm(const std::string& custom_prompt, LlmRequest request) {
  request.custom_prompt = custom_prompt;
  return run_llm(request);
}

std::string LlmRunner::run_llm(const LlmRequest& a) {
  const std::string& custom_prompt = a.custom_prompt;
  // A call cancelled before it is queued never reaches the engine.
  if (a.cancel_check && a.cancel_check()) throw ComfyUIError("任务已被取消");
  status(a.on_status, "📤 提交 LLM 工作流...");
  auto [wf, text_node] = build_llm_workflow(custom_prompt, workflow_args(a));
  fit_to_engine(wf);
  auto [prompt_id, client_id] = client_.queue_prompt(wf, a.on_submitted);
  status(a.on_status, "⏳ 等待 LLM 生成...");
  WaitOptions wo;
  wo.timeout = LLM_CALL_TIMEOUT;
  wo.on_progress = a.on_progress;
  wo.cancel_check = a.cancel_check;
  Json history;  // the reply that showed the end, when the wait read one
  wo.history = &history;
  client_.wait_for_completion(prompt_id, client_id, wo);
  status(a.on_status, "📥 取回生成文本...");
  return answer_of(client_, prompt_id, text_node, std::move(history));
}

std::string LlmRunner::run_llm_vision(const std::string& image_path,
                                      const std::string& custom_prompt,
                                      const LlmVisionArgs& a) {
  status(a.on_status, "📤 上传图片...");
  std::string name = client_.upload_image(path_from(image_path), true);
  uint64_t seed = a.seed ? *a.seed : random_seed();
  ModelChoice m{LLM_MODEL, LLM_MMPROJ, LLM_MODEL_TYPE};
  Json wf = image_workflow(m, LLM_N_CTX, name, custom_prompt, a.system_prompt, a.max_tokens,
                           a.temperature, seed);
  status(a.on_status, "📤 提交视觉识别工作流...");
  fit_to_engine(wf);
  auto [prompt_id, client_id] = client_.queue_prompt(wf);
  status(a.on_status, "⏳ 等待识别...");
  WaitOptions wo;
  wo.timeout = LLM_CALL_TIMEOUT;
  Json history;  // the reply that showed the end, when the wait read one
  wo.history = &history;
  client_.wait_for_completion(prompt_id, client_id, wo);
  status(a.on_status, "📥 取回识别结果...");
  return answer_of(client_, prompt_id, "5", std::move(history));
}

std::string LlmRunner::run_llm_chat(const Json& messages, const LlmChatArgs& a) {
  status(a.on_status, "📤 构建 LLM 对话提示词...");
  std::vector<std::string> lines;
  if (messages.is_array()) {
    for (const auto& msg : messages) {
      std::string role = "user";
      std::string content;
      if (msg.is_object()) {
        if (msg.contains("role")) role = py::str(msg["role"]);
        if (msg.contains("content")) {
          if (!msg["content"].is_string()) throw TypeError("chat message content must be text");
          content = msg["content"].get<std::string>();
        }
      }
      if (role == "user") lines.push_back("用户: " + content);
      else if (role == "assistant") lines.push_back("助手: " + content);
    }
  }
  std::string conversation = utf8::join(lines, "\n\n") + "\n\n助手: ";
  status(a.on_status, "📤 提交 LLM 对话工作流...");

  Json wf;
  std::string text_node;
  if (!a.image_paths.empty()) {
    ModelChoice m = choose_model(a.model_key);
    status(a.on_status, "📤 上传图片...");
    std::string name = client_.upload_image(path_from(a.image_paths.front()), true);
    uint64_t seed = a.seed ? *a.seed : random_seed();
    int n_ctx = a.n_ctx && *a.n_ctx != 0 ? *a.n_ctx : LLM_N_CTX;
    wf = image_workflow(m, n_ctx, name, conversation, a.system_prompt, a.max_tokens, a.temperature,
                        seed);
    text_node = "5";
  } else {
    std::tie(wf, text_node) = build_llm_workflow(conversation, workflow_args(a));
  }
  fit_to_engine(wf);
  auto [prompt_id, client_id] = client_.queue_prompt(wf, a.on_submitted);
  status(a.on_status, "⏳ 等待 LLM 对话生成...");
  WaitOptions wo;
  wo.timeout = LLM_CALL_TIMEOUT;
  wo.on_progress = a.on_progress;
  Json history;  // the reply that showed the end, when the wait read one
  wo.history = &history;
  client_.wait_for_completion(prompt_id, client_id, wo);
  status(a.on_status, "📥 取回对话文本...");
  return answer_of(client_, prompt_id, text_node, std::move(history));
}

std::string LlmRunner::get_text_output(const std::string& prompt_id, const std::string& node_id) {
  return get_text_output(prompt_id, node_id, Json());
}

std::string LlmRunner::get_text_output(const std::string& prompt_id, const std::string& node_id,
                                       const Json& known) {
  if (!known.is_null()) return text_output(prompt_id, node_id, known);
  Json fetched = client_.get_history(prompt_id);
  return text_output(prompt_id, node_id, fetched);
}

}  // namespace orvane::engine
