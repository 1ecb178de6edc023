/*
 * Sends prompts to the model and turns replies into JSON, with two layers of retry. The inner
 * layer, llm(), repeats a call only when the connection failed or timed out, and reports each
 * outcome through the status callback. The outer layer, call_json(), asks a second time when the
 * reply does not parse, and that second request passes through llm() with its own fresh set of
 * attempts. One call_json() can therefore reach the model function up to six times. The model key
 * and the cancel check come from the context bound by with().
 */
#include "stages/llm/llm_call.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/project_store.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "stages/parse/json_repair.h"

namespace orvane::stages {

const char* const kJsonFormatReminder =
    "\n\n★★★ 重要提醒 ★★★\n"
    "你之前的输出不是有效的JSON格式。请务必只输出纯JSON，不要输出任何说明文字、Markdown、代码块标记。\n"
    "JSON 必须以 { 开头，以 } 结尾。不要在JSON前后添加任何额外内容。\n";
const char* const kJsonSystemSuffix = "\n\n重要：只输出纯JSON，不要输出任何非JSON内容。";

namespace {

constexpr int kMaxRetries = 2;
// The first try plus the retries, so 3 calls at most.
constexpr int kAttempts = kMaxRetries + 1;

// The failures that a retry may mend: the server could not be reached or the model stalled.
bool is_network_failure(const std::exception& e) {
  // The casts also match types derived from these four. Whatever is not matched ends the call at
  // the first failure, so a new retryable error type has to be added here.
  return dynamic_cast<const ConnectionError*>(&e) || dynamic_cast<const TimeoutError*>(&e) ||
         dynamic_cast<const Timeout*>(&e) || dynamic_cast<const RequestConnectionError*>(&e);
}

}  // namespace

LlmCaller::LlmCaller(LlmFn fn, Clock& clock) : fn_(std::move(fn)), clock_(&clock) {}

// Works on a copy, so the caller it is called on keeps its own context and can serve several runs.
// The new context replaces the old one whole. The copy points to the same clock, which must
// outlive both.
LlmCaller LlmCaller::with(LlmContext context) const {
  LlmCaller out = *this;
  out.context_ = std::move(context);
  return out;
}

std::optional<std::string> model_key_of(const Json& meta) {
  const Json& key = jget(meta, "llm_model");
  if (key.is_string() && !key.get<std::string>().empty()) return key.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> project_model_key(ProjectStore& store, const std::string& pid) {
  try {
    std::error_code ec;
    // The id is checked before a path is built from it, and with the error code a failed directory
    // test reads as no project instead of throwing.
    if (is_valid_project_id(pid) && fs::is_directory(store.project_dir(pid), ec))
      return model_key_of(store.get_meta(pid));
  } catch (const std::exception&) {
    // An unreadable record leaves the default model; the caller meets the fault itself.
  }
  return std::nullopt;
}

std::string LlmCaller::llm(const std::string& custom, const std::string& system,
                           std::optional<int> max_tokens, std::optional<double> temperature,
                           const StatusFn& on_status, const ProgressFn& on_progress,
                           const std::optional<std::string>& model_key) const {
  const int tokens = max_tokens.value_or(LLM_MAX_TOKENS_DEFAULT);
  const double temp = temperature.value_or(LLM_TEMPERATURE_DEFAULT);
  // A key given by the caller wins over the one from the context.
  const std::optional<std::string> key = model_key ? model_key : context_.model_key;
  const CancelFn& cancel_check = context_.cancel_check;
  auto now = [this]() { return clock_->now(); };
  auto sleep = [this](double seconds) { clock_->sleep(seconds); };
  // Taken once before the loop, so the reported time covers all attempts and the waits between
  // them: a failure after 5 s, a 2 s wait and a 10 s success read as 17.
  const double t0 = now();
  auto elapsed = [&]() { return std::to_string(static_cast<long long>(now() - t0)); };

  if (on_status) on_status("📤 提交 LLM 生成...");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    try {
      if (!fn_) throw RuntimeError("LLM 调用未接入");
      // Checked at the start of each attempt, so a cancel during a wait takes effect once that
      // wait is over. The throw is caught below, reported through on_status and passed on without
      // a retry.
      if (cancel_check && cancel_check()) throw RuntimeError("任务已被取消");
      LlmRequest req;
      req.custom_prompt = custom;
      req.system_prompt = system;
      req.max_tokens = tokens;
      req.temperature = temp;
      req.on_progress = on_progress;
      req.on_status = on_status;
      req.model_key = key.value_or("");
      req.cancel_check = cancel_check;
      std::string text = fn_(req);
      if (on_status)
        on_status("📥 LLM 生成完成（耗时 " + elapsed() + "秒，" +
                  std::to_string(utf8::length(text)) + " 字符）");
      return text;
    } catch (const std::exception& e) {
      const std::string err = e.what();
      if (!is_network_failure(e)) {
        if (on_status) on_status("❌ LLM 生成失败（耗时 " + elapsed() + "秒）: " + err);
        // A bare throw keeps the original exception type, which callers can still tell apart.
        throw;
      }
      if (attempt == kAttempts) {
        if (on_status)
          on_status("❌ LLM 网络错误（重试" + std::to_string(kMaxRetries) + "次后仍失败，耗时" +
                    elapsed() + "秒）: " + err);
        throw;
      }
      // Grows with the attempt: 2 s after the first failure, 4 s after the second. The third
      // failure has already left through the throw above.
      const int wait = 2 * attempt;
      if (on_status)
        on_status("⚠️ LLM 网络错误（第" + std::to_string(attempt) + "次）: " + err + "，" +
                  std::to_string(wait) + "秒后重试...");
      log_line("[llm] 网络错误（尝试" + std::to_string(attempt) + "/" + std::to_string(kAttempts) +
               "）: " + err + "，" + std::to_string(wait) + "秒后重试");
      sleep(wait);
    }
  }
  throw RuntimeError("LLM 调用未完成");  // not reached
}

double json_retry_temperature(std::optional<double> temperature) {
  // 0.7 gives 0.4, null gives 0.5, and 0.5 or less ends at the floor of 0.3. The 0.8 for null is
  // fixed here and does not follow LLM_TEMPERATURE_DEFAULT, which the first call uses.
  return std::max(0.3, temperature.value_or(0.8) - 0.3);
}

Json LlmCaller::call_json(const std::string& custom, const std::string& system,
                          std::optional<int> max_tokens, std::optional<double> temperature,
                          const StatusFn& on_status, const ProgressFn& on_progress,
                          const std::optional<std::string>& model_key,
                          const std::string& stage_label) const {
  // Outside the try, so a failed model call goes straight to the caller and only a parse failure
  // leads to the second request.
  const std::string text = llm(custom, system, max_tokens, temperature, on_status, on_progress,
                                model_key);
  try {
    return robust_json_parse(text);
  } catch (const std::exception& e) {
    const std::string err_msg = e.what();
    const std::string stripped = utf8::strip(text);
    // Only chooses the wording of the status message; the retry follows either way. An empty reply
    // stays false and shows the parse error instead.
    bool not_json = false;
    if (!stripped.empty()) {
      // Looks at the first 200 characters, so a reply whose first bracket comes after a longer
      // introduction is reported as not JSON.
      const std::string head = utf8::head(stripped, 200);
      not_json = head.find('{') == std::string::npos && head.find('[') == std::string::npos;
    }
    if (on_status) {
      const std::string hint =
          not_json ? "返回内容不是JSON（可能是Markdown文档）" : "JSON解析失败: " + err_msg;
      on_status("⚠️ " + stage_label + " " + hint + "，自动重试（带格式提醒）...");
    }
  }
  const std::string retry_custom = custom + kJsonFormatReminder;
  // An empty system prompt stays empty; the reminder in the custom prompt then carries the format
  // rule alone.
  const std::string retry_system = system.empty() ? system : system + kJsonSystemSuffix;
  const std::string text2 = llm(retry_custom, retry_system, max_tokens,
                                 json_retry_temperature(temperature), on_status, on_progress,
                                 model_key);
  try {
    return robust_json_parse(text2);
  } catch (const std::exception& e2) {
    if (on_status) on_status("❌ " + stage_label + " 重试后仍失败: " + e2.what());
    // Carries the error of the second parse; the first one was at most shown through on_status.
    throw ValueError(stage_label + " JSON解析失败（重试后仍失败）: " + e2.what());
  }
}

}  // namespace orvane::stages
