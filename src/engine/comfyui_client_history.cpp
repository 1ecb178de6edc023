// ComfyUI client: the history of a prompt, its status and what the engine holds of it.
#include "engine/comfyui_client.h"

#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/comfyui_client_detail.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

using namespace detail;

// Works out what became of a prompt, from the engine's queue first and its history second; a
// prompt moving from one to the other between the reads could be missed in the reverse order.
// check_history_status returns true for finished, a text for failed and neither for undecided, and
// prompt_fate uses the raw reply to split that last case.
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
  // The reply stays null when the history could not be fetched, which must not pass for an unknown
  // prompt.
  if (!reply.is_object()) return PromptFate::NoAnswer;
  // An entry that is neither finished nor failed counts as held.
  return reply.contains(prompt_id) ? PromptFate::Held : PromptFate::Unknown;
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
  // Reset, so a failed fetch cannot leave the caller an older answer.
  reply = nullptr;
  try {
    reply = get_history(prompt_id);
  } catch (...) {
    return {false, std::nullopt};
  }
  const Json& history = reply;
  if (!history.is_object() || !history.contains(prompt_id)) return {false, std::nullopt};
  const Json& entry = history[prompt_id];
  // Thrown outside the try above, so a malformed entry reaches the caller; prompt_fate turns it
  // into NoAnswer.
  if (!entry.is_object()) throw TypeError("history entry is not an object");
  Json status = entry.contains("status") ? entry["status"] : Json::object();
  if (!status.is_object()) throw TypeError("history status is not an object");
  // Tested before status_str, so a truthy "completed" wins over an "error" there.
  if (status.contains("completed") && truthy(status["completed"])) return {true, std::nullopt};
  std::string status_str = status.contains("status_str") ? py::str(status["status_str"]) : "";
  if (status_str == "success") return {true, std::nullopt};
  if (status_str == "error" || status_str == "interrupted") {
    Json messages = status.contains("messages") ? status["messages"] : Json::array();
    return {false, "执行失败(" + status_str + "): " + utf8::head(dump_stream(messages), 500)};
  }
  return {false, std::nullopt};
}
}  // namespace orvane::engine
