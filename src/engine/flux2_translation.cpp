/*
 * Turns a prompt containing CJK characters into English through the injected model call, storing
 * each result under the MD5 of the prompt. A blank prompt, or one without CJK, returns before any
 * lookup; a stored translation returns before the model is called. A fresh answer is cleaned,
 * stored and then returned, while an empty answer or an exception from the model step yields the
 * original prompt. The built-in store is guarded by one mutex, held per access and not during the
 * model call.
 */
#include "engine/flux2_translation.h"

#include <openssl/evp.h>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"

namespace orvane::engine {

const char* const Flux2Translator::SYSTEM_PROMPT =
    "你是一个专业的中文到英文翻译器，专门为AI图像生成模型（如Flux2）翻译提示词。请把用户输入的中文提示词翻译为英文。要求：\n"
    "1. 只输出翻译后的英文，不要解释、不要换行、不要引号\n"
    "2. 保留原有的标点符号结构（如逗号分隔的短语）\n"
    "3. 翻译要准确、自然，符合英文表达习惯\n"
    "4. 保留专业术语（如电影镜头、光影描述等）\n"
    "5. 保留数字和单位";

std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return to_hex(digest, len);
}

namespace {

bool has_cjk(const std::string& s) {
  for (char32_t c : utf8::decode(s))
    if (utf8::is_cjk(c)) return true;
  return false;
}

std::string head_dots(const std::string& s, size_t n) {
  return utf8::head(s, n) + (utf8::length(s) > n ? "..." : "");
}

// Double quotes come off before single ones, so "'red fox'" becomes red fox; the last strip
// removes spaces that were inside the quotes.
std::string clean_answer(const std::string& raw) {
  std::string s = utf8::strip(raw);
  s = utf8::strip(s, "\"");
  s = utf8::strip(s, "'");
  s = utf8::strip(s);
  return utf8::join(utf8::split(s), " ");
}

}  // namespace

Flux2Translator::Flux2Translator(LlmFn llm, LookupFn lookup, KeepFn keep)
    : llm_(std::move(llm)), lookup_(std::move(lookup)), keep_(std::move(keep)) {
  // One missing callback replaces both, so reads and writes cannot go to different stores. The
  // lambdas capture this, which ties them to the object's address.
  if (!lookup_ || !keep_) {
    lookup_ = [this](const std::string& key) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache_.find(key);
      if (it == cache_.end()) return std::nullopt;
      return it->second;
    };
    keep_ = [this](const std::string& key, const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      cache_[key] = text;
    };
  }
}

std::map<std::string, std::string> Flux2Translator::cache_snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_;
}

std::string Flux2Translator::translate(const std::string& chinese_prompt, const StatusFn& on_status) {
  if (utf8::strip(chinese_prompt).empty()) return chinese_prompt;
  if (!has_cjk(chinese_prompt)) return chinese_prompt;
  // Hashes the unstripped text, so prompts differing only in outer spaces get separate entries.
  const std::string key = md5_hex(chinese_prompt);
  if (auto hit = lookup_(key)) {
    if (on_status) on_status("🔄 Flux2提示词翻译（命中缓存）");
    return *hit;
  }
  try {
    if (on_status) on_status("🔄 Flux2提示词翻译中→英（调用LLM）...");
    // Thrown inside the try, so a missing model ends in the same fallback as a failed call.
    if (!llm_) throw RuntimeError("语言模型不可用");
    LlmRequest req;
    req.custom_prompt = "请翻译为英文: " + chinese_prompt;
    req.system_prompt = SYSTEM_PROMPT;
    req.max_tokens = 512;
    req.temperature = 0.3;
    req.on_status = on_status;
    const std::string answer = llm_(req);
    const std::string english = clean_answer(answer);
    // An empty answer is not stored, so the same prompt asks the model again next time.
    if (!english.empty()) {
      keep_(key, english);
      if (on_status) on_status("✅ Flux2提示词翻译完成（" + std::to_string(utf8::length(english)) + "字符）");
      log_line("[comfyui] Flux2提示词翻译:");
      log_line("  中文: " + head_dots(chinese_prompt, 80));
      log_line("  英文: " + head_dots(english, 80));
      return english;
    }
    if (on_status) on_status("⚠️ Flux2提示词翻译返回空，降级使用原始中文");
    log_line("[comfyui] Flux2提示词翻译返回空，降级使用原始中文");
    return chinese_prompt;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The status callback may itself be what threw; a second throw here must not replace the
    // fallback return.
    try {
      if (on_status) on_status("⚠️ Flux2提示词翻译失败: " + text + "，降级使用原始中文");
    } catch (const std::exception&) {
    }
    log_line("[comfyui] Flux2提示词翻译失败: " + text + "，降级使用原始中文");
    return chinese_prompt;
  }
}

}  // namespace orvane::engine
