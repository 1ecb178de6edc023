// Text-level helpers of the outline upload: merging a document of several JSON objects,
// and the last-resort syntax repair.
#include <string>
#include <vector>

#include "base/utf8.h"
#include "stages/outline_import/outline_import.h"
#include "stages/parse/json_repair.h"

namespace orvane::stages {

namespace {

// Top-level {...} candidates, braces inside strings not counted; square brackets ignored.
std::vector<std::string_view> object_candidates(std::string_view text) {
  // The pieces are views into text and stay valid only as long as its buffer does.
  std::vector<std::string_view> out;
  long depth = 0;
  long start = -1;
  JsonStructureScan scan;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Each character goes through the scanner in order, since it tracks from them whether the text
    // is inside a string.
    if (!scan.structural(c)) continue;
    if (c == '{') {
      if (depth == 0) start = static_cast<long>(i);
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0 && start >= 0) {
        // Nested braces stay within their outer piece: {"a":{}} {"b":1} gives two pieces, not
        // three.
        out.push_back(text.substr(static_cast<size_t>(start), i - static_cast<size_t>(start) + 1));
        start = -1;
      }
    }
  }
  return out;
}

// Where a character stands for the repairs: outside strings, inside one, a string's
// delimiter, or escaped by a backslash (skipped, as the bracket scan skips it). Outside
// a string a curly double quote opens one, which the next curly or straight double quote
// closes.
enum class Role { Outside, Inside, Delimiter, Escaped };

// Feed it each character once, in order, and start a new scanner for every pass. Inside a string
// opened by a straight quote, curly quotes are content, so straighten_quotes keeps them.
class QuoteScanner {
 public:
  Role feed(char32_t c) {
    if (escape_) {
      escape_ = false;
      return Role::Escaped;
    }
    // The backslash takes the role of its surroundings; the character after it is the one reported
    // as Escaped, outside strings too.
    if (c == U'\\') {
      escape_ = true;
      return in_string_ ? Role::Inside : Role::Outside;
    }
    if (c == U'"') {
      in_string_ = !in_string_;
      curly_ = false;
      return Role::Delimiter;
    }
    if (c == U'\u201c' || c == U'\u201d') {
      if (!in_string_) {
        in_string_ = curly_ = true;
        return Role::Delimiter;
      }
      if (curly_) {
        in_string_ = curly_ = false;
        return Role::Delimiter;
      }
    }
    return in_string_ ? Role::Inside : Role::Outside;
  }

 private:
  bool in_string_ = false;
  bool curly_ = false;
  bool escape_ = false;
};

std::u32string drop_trailing_commas(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  QuoteScanner scan;
  for (size_t i = 0; i < s.size(); ++i) {
    const Role role = scan.feed(s[i]);
    if (role == Role::Outside && s[i] == U',') {
      // Looks past white space for a closing bracket: [1, 2, ] becomes [1, 2 ]. A comma at the
      // very end of the text stays.
      size_t j = i + 1;
      while (j < s.size() && utf8::is_space(s[j])) ++j;
      if (j < s.size() && (s[j] == U'}' || s[j] == U']')) continue;
    }
    out += s[i];
  }
  return out;
}

std::u32string straighten_quotes(const std::u32string& s) {
  std::u32string out = s;
  QuoteScanner scan;
  for (char32_t& c : out) {
    // The role is asked for before c is changed, because the scanner must see the original curly
    // quote to track the string.
    const Role role = scan.feed(c);
    if (role == Role::Delimiter && (c == U'\u201c' || c == U'\u201d')) c = U'"';
    else if (role == Role::Outside && (c == U'\u2018' || c == U'\u2019')) c = U'\'';
  }
  return out;
}

}  // namespace

// Null tells the caller that there are fewer than two readable objects to merge, and that the text
// is to be parsed as a whole.
Json merge_multi_json_document(std::string_view text) {
  if (text.empty()) return nullptr;
  const auto jsons = object_candidates(text);
  if (jsons.size() < 2) return nullptr;
  std::vector<Json> parsed;
  for (const auto candidate : jsons) {
    try {
      Json v = robust_json_parse(candidate);
      if (v.is_object()) parsed.push_back(std::move(v));
    } catch (const std::exception&) {
      // A broken piece is left out.
    }
  }
  if (parsed.size() < 2) return nullptr;
  Json merged = Json::object();
  for (Json& part : parsed) {
    // Later pieces overwrite equal keys of earlier ones. A top-level shots list moves under the
    // storyboard: {"characters":[]} {"shots":[]} becomes
    // {"characters":[],"storyboard":{"shots":[]}}. A whole storyboard in a later piece replaces
    // what was gathered before it.
    for (auto it = part.begin(); it != part.end(); ++it) {
      if (it.key() == "shots" && it->is_array()) {
        if (!merged.contains("storyboard") || !merged["storyboard"].is_object())
          merged["storyboard"] = Json::object();
        merged["storyboard"]["shots"] = std::move(*it);
      } else {
        merged[it.key()] = std::move(*it);
      }
    }
  }
  return merged;
}

SyntaxRepair auto_fix_json_syntax(std::string_view json_str) {
  static const std::string kCommas = "移除尾部逗号", kQuotes = "中文引号转英文引号";
  SyntaxRepair out;
  const std::u32string original = utf8::decode(json_str);
  std::u32string s = drop_trailing_commas(original);
  if (s != original) out.fixes.push_back(kCommas);
  const std::u32string unquoted = straighten_quotes(s);
  if (unquoted != s) out.fixes.push_back(kQuotes);
  // Text that neither step changed is returned byte for byte, without a decode and encode round
  // trip.
  out.text = s == original && unquoted == s ? std::string(json_str) : utf8::encode(unquoted);
  // Brackets are counted on the text with commas and quotes already repaired, and the closers go
  // at its end: {"a":[1 gets ]}, reported as two.
  const std::string closing = missing_closers(out.text);
  if (!closing.empty()) {
    out.text += closing;
    out.fixes.push_back("补全 " + std::to_string(closing.size()) + " 个右括号（" + closing + "）");
  }
  return out;
}

}  // namespace orvane::stages
