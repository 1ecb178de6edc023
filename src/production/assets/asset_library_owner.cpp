// Owner recognition: which character or scene an image shows, as the vision model answers.
#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "production/assets/asset_library.h"

namespace orvane::production {

namespace {

// Carries the same four keys the prompt asks the model for, so a caller can read a failure like an
// answer of "none". The reason tells them apart.
Json owner_failure(const std::string& reason) {
  Json r = Json::object();
  r["match_type"] = "none";
  r["owner_ref"] = "";
  r["confidence"] = 0;
  r["reason"] = reason;
  return r;
}

// c.get(key, default) as text.
std::string field_text(const Json& rec, const char* key, const char* def) {
  if (!rec.is_object()) throw AttributeError("'" + std::string(rec.type_name()) + "' object has no attribute 'get'");
  auto it = rec.find(key);
  // Only a missing key gets the default; a null that is present goes through py::str.
  if (it == rec.end()) return def;
  return py::str(*it);
}

// c.get(key, "")[:80]
std::string head80(const Json& rec, const char* key) {
  // find on a value that is no object gives end(), so such a record is refused by field_text, not
  // here.
  auto it = rec.find(key);
  if (it == rec.end()) return "";
  if (!it->is_string()) throw TypeError("'" + std::string(it->type_name()) + "' object is not subscriptable");
  return utf8::head(it->get_ref<const std::string&>(), 80);
}

}  // namespace

std::string AssetLibrary::owner_prompt(const Json& characters, const Json& scenes) {
  auto block = [](const Json& list, const char* title, auto&& line) {
    // An empty or null list gives an empty block without a title. Otherwise each record makes one
    // row: name "A" with appearance "tall" becomes "- A: tall".
    if (!truthy(list)) return std::string();
    if (!list.is_array()) throw TypeError(std::string(title) + " 不是列表");
    std::vector<std::string> lines;
    for (const Json& c : list) lines.push_back(line(c));
    return std::string(title) + "\n" + utf8::join(lines, "\n");
  };
  const std::string char_block = block(characters, "角色清单：", [](const Json& c) {
    return "- " + field_text(c, "name", "?") + ": " + head80(c, "appearance");
  });
  const std::string scene_block = block(scenes, "场景清单：", [](const Json& s) {
    return "- " + field_text(s, "scene_id", "?") + " " + field_text(s, "name", "") + ": " + head80(s, "description");
  });
  return "请分析这张图片，判断它最可能属于以下哪个角色或哪个场景。\n\n" + char_block + "\n\n" + scene_block +
         "\n\n请返回 JSON：\n"
         "{\"match_type\":\"character|scene|none\",\"owner_ref\":\"角色名或场景id\",\"confidence\":0.0-1.0,"
         "\"reason\":\"判断理由\"}\n\n"
         "如果无法判断，match_type 为 none，owner_ref 为空。只输出 JSON。";
}

Json AssetLibrary::recognize_owner(const std::string& pid, const std::string& asset_path, const Json& characters,
                                   const Json& scenes) {
  (void)pid;
  if (!engine_) throw ImportError("引擎未接入资产库");
  // A missing engine raises an error, but one that does not run is reported as a normal failure
  // record.
  if (!engine_->ensure_running()) return owner_failure("ComfyUI未运行");
  VisionRequest req;
  req.image_path = asset_path;
  // Built outside the try block, so errors about malformed lists reach the caller instead of
  // becoming a failure record.
  req.custom_prompt = owner_prompt(characters, scenes);
  req.system_prompt = "你是一位视觉分析助手，擅长根据图片内容和文字描述进行匹配判断。";
  req.max_tokens = 512;
  req.temperature = 0.3;
  try {
    std::string text = utf8::strip(engine_->run_llm_vision(req));
    // Models often wrap JSON in a code fence. The opening fence goes first, then the word "json"
    // directly after it, then the line break; the closing fence is handled separately below, so a
    // reply with only one of them works too.
    if (text.rfind("```", 0) == 0) {
      text.erase(0, 3);
      if (text.rfind("json", 0) == 0) text.erase(0, 4);
      text = utf8::lstrip(text);
    }
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) {
      text.resize(text.size() - 3);
      text = utf8::rstrip(text);
    }
    // From the first opening to the last closing brace, so prose around the object is dropped.
    const size_t open = text.find('{');
    const size_t close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos) return owner_failure("解析失败");
    // When the last closing brace stands before the first opening one, an empty text is parsed. An
    // exception from the parser turns into a failure record below.
    return parse_json(close < open ? std::string() : text.substr(open, close - open + 1));
  } catch (const std::exception& e) {
    return owner_failure(std::string("识别出错: ") + e.what());
  }
}

}  // namespace orvane::production
