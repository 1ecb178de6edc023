// Chinese prompts of Flux2-type image workflows translated to English by the engine's
// own language model, remembered for the life of the process. Never fails: whatever
// goes wrong, the prompt comes back as it was.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/callbacks.h"
#include "core/llm.h"

namespace orvane::engine {

class Flux2Translator {
 public:

  // Where translations are kept by key; both empty: in this object.
  using LookupFn = std::function<std::optional<std::string>(const std::string& key)>;
  using KeepFn = std::function<void(const std::string& key, const std::string& text)>;

  explicit Flux2Translator(LlmFn llm, LookupFn lookup = nullptr, KeepFn keep = nullptr);

  std::string translate(const std::string& chinese_prompt, const StatusFn& on_status = nullptr);

  // MD5 hex of the prompt -> translation (the object's own store).
  std::map<std::string, std::string> cache_snapshot() const;

  static const char* const SYSTEM_PROMPT;

 private:
  LlmFn llm_;
  LookupFn lookup_;
  KeepFn keep_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> cache_;
};

// 32 lower-case hex digits.
std::string md5_hex(const std::string& data);

}  // namespace orvane::engine
