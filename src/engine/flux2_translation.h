// Chinese prompts of Flux2-type image workflows translated to English by the engine's
// own language model, remembered for the life of the process. Never fails: whatever
// goes wrong, the prompt comes back as it was.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace orvane {

class Flux2Translator {
 public:
  using StatusFn = std::function<void(const std::string&)>;
  // One model call: (user prompt, system prompt, max tokens, temperature, status) -> text.
  using LlmFn = std::function<std::string(const std::string& custom_prompt, const std::string& system_prompt,
                                          int max_tokens, double temperature, const StatusFn& on_status)>;

  explicit Flux2Translator(LlmFn llm);

  std::string translate(const std::string& chinese_prompt, const StatusFn& on_status = nullptr);

  // MD5 hex of the prompt -> translation.
  std::map<std::string, std::string> cache_snapshot() const;

  static const char* const SYSTEM_PROMPT;

 private:
  LlmFn llm_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> cache_;
};

// 32 lower-case hex digits.
std::string md5_hex(const std::string& data);

}  // namespace orvane
