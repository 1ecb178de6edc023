// JSON recovery for model output: robust_json_parse cuts a reply to its JSON part,
// repairs the typical faults of model-written JSON and tries progressively repaired
// variants; the six text-to-text repair passes it runs are offered on their own too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace orvane::stages {

// The JSON value (a map or a list) of a reply. Valid JSON that is cut cleanly comes
// back as written; broken JSON is repaired. Raises ValueError "空文本" (null text),
// "未找到 JSON 边界" (no bracket) or "JSON 解析失败: <syntax error>" after dumping the
// intermediate texts into the debug folder.
Json robust_json_parse(std::string_view text);
Json robust_json_parse(std::nullptr_t);

// A model answer that could not be read as JSON, where the user asked for it: the text is the
// reason as the user reads it, without a kind name before it.
class UnreadableAnswer : public ValueError {
 public:
  explicit UnreadableAnswer(const std::string& message) : ValueError(message) {}
};

// For long documents: the longest fenced block that is JSON, else the longest
// balanced {...} block of more than 50 characters, else the text stripped.
std::string extract_longest_json_block(std::string_view text);

// Reads JSON text a character at a time and says which characters are structure: outside
// strings, not a quote and not escaped. A backslash escapes the next character inside and
// outside strings, as bracket counts over damaged text want.
class JsonStructureScan {
 public:
  bool structural(char c) {
    if (escape_) {
      escape_ = false;
      return false;
    }
    if (c == '\\') {
      escape_ = true;
      return false;
    }
    if (c == '"') {
      in_string_ = !in_string_;
      return false;
    }
    return !in_string_;
  }
  bool in_string() const { return in_string_; }

 private:
  bool in_string_ = false;
  bool escape_ = false;
};

// The closers of the brackets left open in `s`, innermost first; a closer that does not match
// the innermost open bracket is passed over.
std::string missing_closers(std::string_view s);

// Repair passes; each returns a new text and never fails.
std::string fix_curly_quotes(std::string_view s);
std::string fix_unescaped_quotes(std::string_view s);
std::string fix_missing_commas(std::string_view s);
std::string fix_unclosed_objects_in_array(std::string_view s);
std::string fix_truncated_json(std::string_view s);
std::string fix_unquoted_values(std::string_view s);

// Folder that holds "_debug_json": the configuration's APP_DIR (the executable's folder
// when that is empty) unless set here; tests set their own. Only the newest
// kDebugDumpKeep dump files are kept.
void set_debug_json_base(std::optional<std::filesystem::path> base);
std::filesystem::path debug_json_dir();
inline constexpr size_t kDebugDumpKeep = 50;

}  // namespace orvane::stages
