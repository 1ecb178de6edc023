// The one model-call path of the stages: _llm sends a prompt pair to the model (which
// runs inside ComfyUI and is reached through the client's run_llm), retrying network
// failures and stalls; _llm_call_json parses the reply with robust_json_parse and asks
// once more with a format reminder when that fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace orvane {

using StatusFn = std::function<void(const std::string&)>;
using ProgressFn = std::function<void(const Json&)>;
using CancelCheckFn = std::function<bool()>;

// The model call of the client, in the order of its arguments: custom_prompt,
// system_prompt, max_tokens, temperature, seed, n_ctx, on_progress, on_status,
// model_key, cancel_check. Returns the generated text, stripped.
using RunLlmFn = std::function<std::string(
    const std::string& custom_prompt, const std::string& system_prompt, int max_tokens,
    double temperature, std::optional<uint64_t> seed, std::optional<int> n_ctx,
    const ProgressFn& on_progress, const StatusFn& on_status,
    const std::optional<std::string>& model_key, const CancelCheckFn& cancel_check)>;

// What the wrapper calls out to. The program sets run_llm to the client's call once
// at start; tests set scripted ones. sleep and now default to the real clock.
struct LlmBackend {
  RunLlmFn run_llm;
  std::function<void(double seconds)> sleep;  // empty: the thread sleeps
  std::function<double()> now;                // empty: wall clock in seconds
};
void set_llm_backend(LlmBackend backend);
bool llm_backend_ready();

// The model key that calls naming none use. Held per thread: the stage run sets it
// in its own thread, so runs of different projects never share it.
std::optional<std::string> _current_model_key();
void set_current_model_key(std::optional<std::string> key);

// One model call with up to two retries on ConnectionError / Timeout /
// RequestConnectionError / TimeoutError (waits 2 s, then 4 s); any other failure
// (a ComfyUIError, say) is reported and raised at once. Null arguments take the
// configured defaults and the current model key.
std::string _llm(const std::string& custom, const std::string& system,
                 std::optional<int> max_tokens = std::nullopt,
                 std::optional<double> temperature = std::nullopt,
                 const StatusFn& on_status = {}, const ProgressFn& on_progress = {},
                 const std::optional<std::string>& model_key = std::nullopt);

// _llm, then robust_json_parse; one retry with a format reminder and a lower
// temperature when the reply does not parse. Raises ValueError when both parses
// fail; errors of the model calls pass unchanged.
Json _llm_call_json(const std::string& custom, const std::string& system,
                    std::optional<int> max_tokens = std::nullopt,
                    std::optional<double> temperature = std::nullopt,
                    const StatusFn& on_status = {}, const ProgressFn& on_progress = {},
                    const std::optional<std::string>& model_key = std::nullopt,
                    const std::string& stage_label = "");

// Texts of the JSON retry.
extern const char* const kJsonFormatReminder;
extern const char* const kJsonSystemSuffix;
// The larger of 0.3 and (temperature, 0.8 when null) - 0.3.
double json_retry_temperature(std::optional<double> temperature);

}  // namespace orvane
