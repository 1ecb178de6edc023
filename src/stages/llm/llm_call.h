// The one model-call path of the stages: llm() sends a prompt pair to the model (an
// LlmFn: the program's runs inside ComfyUI), retrying network failures and stalls;
// call_json() parses the reply with robust_json_parse and asks once more with a format
// reminder when that fails.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/llm.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::stages {

// What the model calls of one run carry: the model key of calls that name none (none: the
// configured default) and the run's cancel check (empty: none).
struct LlmContext {
  std::optional<std::string> model_key;
  CancelFn cancel_check;
};

// A project's model key: its meta's non-empty "llm_model", else none (the default model).
std::optional<std::string> model_key_of(const Json& meta);
// The key of a stored project; none when the project does not exist or its record cannot be
// read.
std::optional<std::string> project_model_key(ProjectStore& store, const std::string& pid);

class LlmCaller {
 public:
  // The clock times the calls and the waits between retries.
  explicit LlmCaller(LlmFn fn, Clock& clock = system_clock());

  bool ready() const { return static_cast<bool>(fn_); }
  // The same model call for one run: every call carries `context`.
  LlmCaller with(LlmContext context) const;
  const LlmContext& context() const { return context_; }

  // One model call with up to two retries on ConnectionError / Timeout /
  // RequestConnectionError / TimeoutError (waits 2 s, then 4 s); any other failure
  // (a ComfyUIError, say) is reported and raised at once. Null arguments take the
  // configured defaults and the context's model key; the call carries the context's cancel
  // check, and a cancel seen before an attempt raises "任务已被取消".
  std::string llm(const std::string& custom, const std::string& system,
                  std::optional<int> max_tokens = std::nullopt,
                  std::optional<double> temperature = std::nullopt,
                  const StatusFn& on_status = {}, const ProgressFn& on_progress = {},
                  const std::optional<std::string>& model_key = std::nullopt) const;

  // llm(), then robust_json_parse; one retry with a format reminder and a lower
  // temperature when the reply does not parse. Raises ValueError when both parses
  // fail; errors of the model calls pass unchanged.
  Json call_json(const std::string& custom, const std::string& system,
                 std::optional<int> max_tokens = std::nullopt,
                 std::optional<double> temperature = std::nullopt,
                 const StatusFn& on_status = {}, const ProgressFn& on_progress = {},
                 const std::optional<std::string>& model_key = std::nullopt,
                 const std::string& stage_label = "") const;

 private:
  LlmFn fn_;
  Clock* clock_;
  LlmContext context_;
};

// Texts of the JSON retry.
extern const char* const kJsonFormatReminder;
extern const char* const kJsonSystemSuffix;
// The larger of 0.3 and (temperature, 0.8 when null) - 0.3.
double json_retry_temperature(std::optional<double> temperature);

}  // namespace orvane::stages
