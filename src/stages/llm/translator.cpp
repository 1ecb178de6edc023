/*
 * Turns Chinese prompt text into English and hands back the input when that cannot be done.
 * translate_zh_to_en filters out text without Chinese, then has load_model fetch the local model
 * on first use and passes the text to translate_local. If loading failed or the local translation
 * threw, translate_with_llm takes over. The outcome of loading is kept in available_, so after one
 * failure later translations go straight to the language model.
 */
#include "stages/llm/translator.h"

#include "core/config.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"

namespace orvane::stages {

const std::string_view TRANSLATOR_SYSTEM_PROMPT =
    "You are a professional translator. Translate the following Chinese text to English. Only "
    "output the English translation, no explanation, no quotes. Keep any English phrases like "
    "'no text, no words' as they are.";

namespace {

std::string excerpt_line(std::string_view head, std::string_view in, std::string_view out) {
  return std::string(head) + utf8::head(in, 60) + "... → " + utf8::head(out, 60) + "...";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every "TAG <index>" not followed by a further digit, so "TAG 1" leaves "TAG 10" alone.
std::string replace_whole_tag(const std::string& s, const std::string& tag, const std::string& by) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(tag, pos);
    if (at == std::string::npos) break;
    size_t end = at + tag.size();
    // Only the tag is copied here; the digit after it goes out with the next append. For tag "TAG
    // 1" in "TAG 10", end is 5 and s[5] is '0', so "TAG 1" and later "0" come out unchanged.
    if (end < s.size() && is_digit(s[end])) {
      out.append(s, pos, end - pos);
    } else {
      out.append(s, pos, at - pos);
      out += by;
    }
    // The search resumes in s behind the tag, so the inserted text in out is not scanned again.
    pos = end;
  }
  out.append(s, pos);
  return out;
}

}  // namespace

bool has_chinese(std::string_view text) {
  // Compares code points, not bytes. Punctuation such as U+3002 lies below the range, so text
  // holding nothing but that does not count as Chinese.
  for (char32_t c : utf8::decode(text))
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  return false;
}

std::filesystem::path local_translation_model_path(const std::filesystem::path& app_dir) {
  return app_dir / ".." / "ComfyUI" / "models" / "prompt_generator" / "opus-mt-zh-en";
}

Translator::Translator(LlmFn llm, LocalMtLoader local_loader,
                       std::filesystem::path local_model_path)
    : llm_(std::move(llm)),
      loader_(std::move(local_loader)),
      local_model_path_(std::move(local_model_path)) {}

std::optional<bool> Translator::opus_mt_available() const {
  int v = available_.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

void Translator::load_model() {
  // This acquire load pairs with the release store below: a thread that sees true also sees the
  // finished model_ without taking the lock.
  if (model_set_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(lock_);
  // Checked again because another thread may have loaded the model while this one waited for the
  // lock.
  if (model_set_.load(std::memory_order_acquire)) return;
  try {
    if (!loader_) throw RuntimeError("本程序没有本地翻译模型的运行库");
    std::error_code ec;
    // The error_code overload makes a file system error count as "no local copy" instead of
    // throwing, and the public model name is used.
    std::string source = !local_model_path_.empty() && std::filesystem::exists(local_model_path_, ec)
                             ? local_model_path_.string()
                             : std::string(HF_MODEL_NAME);
    log_line("[translator] 加载翻译模型: " + source);
    auto model = loader_(source);
    if (!model) throw RuntimeError("翻译模型为空");
    // model_ must be written before model_set_ is raised, since readers use it without the lock.
    model_ = std::move(model);
    model_set_.store(true, std::memory_order_release);
    available_.store(1);
    log_line("[translator] 翻译模型加载完成（CPU模式）");
  } catch (const std::exception& e) {
    // model_set_ stays false here, so a direct call of load_model tries again, while
    // translate_zh_to_en no longer does.
    available_.store(0);
    log_line(std::string("[translator] opus-mt模型加载失败，将使用LLM翻译回退: ") + e.what());
  }
}

std::string Translator::translate_local(const std::string& text) {
  // Needs a letter and at least one more letter, space or comma. "一只猫, no text, no words" becomes
  // "一只猫, __TAG0__", with the whole phrase kept as entry 0.
  static const Regex english(R"([a-zA-Z][a-zA-Z\s,]+)");
  static const Regex spaces(R"(\s+)");
  std::vector<std::string> en_tags;
  auto save_en_tag = [&en_tags](const Match& m) {
    en_tags.push_back(m.group());
    return "__TAG" + std::to_string(en_tags.size() - 1) + "__";
  };
  std::string protected_text = english.sub(save_en_tag, text);
  std::string result = model_->translate(protected_text);
  for (size_t i = 0; i < en_tags.size(); ++i) {
    std::string index = std::to_string(i);
    result = utf8::replace(result, "__TAG" + index + "__", en_tags[i]);
    // Also accepts a placeholder that came back from the model as "TAG 0", without its
    // underscores.
    result = replace_whole_tag(result, "TAG " + index, en_tags[i]);
  }
  result = utf8::strip(spaces.sub(" ", result));
  log_line(excerpt_line("[translator] opus-mt翻译: ", text, result));
  return result;
}

std::string Translator::translate_zh_to_en(std::string_view text) {
  std::string input(text);
  if (input.empty() || !has_chinese(input)) return input;
  if (available_.load() != 0) {
    try {
      load_model();
      if (available_.load() == 1 && model_set_.load(std::memory_order_acquire))
        return translate_local(input);
    } catch (const std::exception& e) {
      log_line(std::string("[translator] opus-mt翻译失败，切换到LLM翻译: ") + e.what());
    }
  }
  return translate_with_llm(input);
}

std::string Translator::translate_with_llm(const std::string& text) {
  try {
    // Thrown inside the try, so a missing language model ends like a failed call: logged, and the
    // input returned.
    if (!llm_) throw RuntimeError("没有可用的语言模型调用");
    LlmRequest req;
    req.custom_prompt = text;
    req.system_prompt = std::string(TRANSLATOR_SYSTEM_PROMPT);
    req.max_tokens = 512;
    req.temperature = 0.3;
    std::string reply = llm_(req);
    // Whitespace goes first so that the quotes stand at the ends. A reply of just two double
    // quotes becomes empty and the original text is kept.
    std::string result = utf8::strip(utf8::strip(utf8::strip(reply), "\""), "'");
    if (result.empty()) {
      log_line("[translator] LLM翻译结果为空，保留原文: " + utf8::head(text, 60) + "...");
      return text;
    }
    log_line(excerpt_line("[translator] LLM翻译: ", text, result));
    return result;
  } catch (const std::exception& e) {
    log_line(std::string("[translator] LLM翻译也失败: ") + e.what());
    return text;
  }
}

}  // namespace orvane::stages
