// The language model as a ComfyUI workflow: the text and image workflows around the
// llama.cpp nodes, queued and waited for through the client, the text read back from
// the history. `fn()` is the LlmFn the rest of the program calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "core/llm.h"

namespace orvane::engine {

class ComfyUIClient;

struct LlmVisionArgs {
  std::string system_prompt;
  int max_tokens = 1024;
  double temperature = 0.3;
  std::optional<uint64_t> seed;
  StatusFn on_status;
};

struct LlmChatArgs {
  std::string system_prompt;
  int max_tokens = 2048;
  double temperature = 0.7;
  std::string model_key;
  std::vector<std::string> image_paths;
  ProgressFn on_progress;
  StatusFn on_status;
  std::optional<uint64_t> seed;
  std::optional<int> n_ctx;
  // Receives the prompt id before the call goes out to the engine (again when it is renamed).
  std::function<void(const std::string& prompt_id)> on_submitted;
};

struct LlmWorkflowArgs {
  std::string system_prompt;
  int max_tokens = 4096;
  double temperature = 0.8;
  double top_p = 0.9;
  int top_k = 40;
  double repeat_penalty = 1.1;
  std::optional<uint64_t> seed;
  std::optional<int> n_ctx;
  std::string model_key;
};

class LlmRunner {
 public:
  explicit LlmRunner(ComfyUIClient& client);
  LlmRunner(const LlmRunner&) = delete;
  LlmRunner& operator=(const LlmRunner&) = delete;

  // (workflow, text node id "4").
  std::pair<Json, std::string> build_llm_workflow(const std::string& custom_prompt,
                                                   const LlmWorkflowArgs& args = {});
  std::string run_llm(const LlmRequest& request);
  // run_llm with `custom_prompt` in place of the request's own.
  std::string run_llm(const std::string& custom_prompt, LlmRequest request = {});
  std::string run_llm_vision(const std::string& image_path, const std::string& custom_prompt,
                             const LlmVisionArgs& args = {});
  std::string run_llm_chat(const Json& messages, const LlmChatArgs& args = {});
  // The `text` output of one node of a finished prompt.
  std::string get_text_output(const std::string& prompt_id, const std::string& node_id);
  // Same, from a history reply at hand (the engine is asked when it is null).
  std::string get_text_output(const std::string& prompt_id, const std::string& node_id, const Json& history);

  // run_llm as the program's model call; valid as long as this object.
  LlmFn fn();

  // A language-model workflow fitted to the node definitions the engine advertises (input
  // names, defaults of required inputs, bounds), as every call does before queueing; throws
  // ComfyUIError when a node is missing or a required input cannot be given. An engine that
  // cannot be asked leaves the workflow as it is.
  Json& fit_to_engine(Json& wf);

 private:

  ComfyUIClient& client_;
};

}  // namespace orvane::engine
