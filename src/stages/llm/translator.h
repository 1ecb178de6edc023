// Chinese-to-English translation of prompts for workflows that need English.
// Never fails: text without Chinese comes back as it is, and so does the input when
// every road fails. Roads: a local machine-translation model when a runtime for one is
// plugged in (this program ships none), else the engine's language model.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/llm.h"

namespace orvane::stages {


// A loaded local translation model with its tokenizer.
class LocalMtModel {
 public:
  virtual ~LocalMtModel() = default;
  // One text, at most 512 tokens in (the rest is cut) and 512 out; may throw.
  virtual std::string translate(const std::string& text) = 0;
};
// Loads the model from a folder path or the public model identifier; throws on failure.
using LocalMtLoader = std::function<std::shared_ptr<LocalMtModel>(const std::string& source)>;

extern const std::string_view TRANSLATOR_SYSTEM_PROMPT;
inline constexpr const char* HF_MODEL_NAME = "Helsinki-NLP/opus-mt-zh-en";

// True when one character lies in U+4E00..U+9FFF.
bool has_chinese(std::string_view text);

class Translator {
 public:
  // `local_loader` empty: no local runtime, every translation takes the language-model road.
  // `local_model_path`: the folder of a local copy of the model.
  Translator(LlmFn llm, LocalMtLoader local_loader = {},
             std::filesystem::path local_model_path = {});

  std::string translate_zh_to_en(std::string_view text);
  std::string translate_with_llm(const std::string& text);
  void load_model();

  // Nothing: no load tried yet; then whether the local model loaded.
  std::optional<bool> opus_mt_available() const;

 private:
  std::string translate_local(const std::string& text);

  LlmFn llm_;
  LocalMtLoader loader_;
  std::filesystem::path local_model_path_;
  std::mutex lock_;                       // serialises loading
  std::shared_ptr<LocalMtModel> model_;   // written once under lock_, then model_set_
  std::atomic<bool> model_set_{false};
  std::atomic<int> available_{-1};        // -1 not tried, 0 failed, 1 loaded
};

// The folder of a local copy of the translation model: app_dir, "..", "ComfyUI", "models",
// "prompt_generator", "opus-mt-zh-en".
std::filesystem::path local_translation_model_path(const std::filesystem::path& app_dir);

}  // namespace orvane::stages
