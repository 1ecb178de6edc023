/*
 * Turns a model reply into a JSON value in two rounds. The reply is first cut to its JSON part and
 * parsed as it stands; if that fails, a fixed chain of text repairs runs over the whole part, the
 * result is cut again at its brackets, and a series of further altered variants is parsed until
 * one succeeds. The repair order matters, because later passes rely on the quotes that earlier
 * ones have put right. When no variant parses, the intermediate texts go to a debug folder and a
 * ValueError is thrown. The compiled patterns and the folder setting are the shared state, the
 * latter guarded by a mutex.
 */
#include "stages/parse/json_repair.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "base/utf8_step.h"
#include "stages/parse/lenient_json.h"
#include "stages/parse/text_rules.h"

namespace orvane::stages {

namespace {

constexpr char32_t kLeftCurly = U'\u201C';
constexpr char32_t kRightCurly = U'\u201D';


// The expressions used by the cutting and repair steps. Each is paired with a fixed replacement at
// its place of use, so a change to a group here must be matched there.
struct Patterns {
  Regex fence_start{textrules::with_spaces(R"(^```(?:json)?\s*)")};
  Regex fence_end{textrules::with_spaces(R"(\s*```$)")};
  // Matches a value that consists of one quote before a comma, as in "a": ", and leaves an intact
  // "" alone, since there a second quote follows instead of the comma.
  Regex lone_quote_comma{textrules::with_spaces(R"(:\s*"(?=\s*,))")};
  Regex over_escaped_key{textrules::with_spaces(R"(\\(?="[a-zA-Z_]+"\s*:))")};
  Regex lone_quote_eol{textrules::with_spaces(R"(:\s*"\s*\n(\s*[}\],]))")};
  // JSON has no \' escape and the parser rejects it, so the backslash has to go. The lookbehind
  // spares a backslash that is itself escaped.
  Regex apostrophe_escape{R"((?<!\\)\\')"};
  Regex apostrophe_close{textrules::with_spaces(R"('(?=,\s*\n\s*\"[a-zA-Z_]))")};
  // Also matches a real empty string before a closer or comma: "a": "", becomes "a": ", here.
  // lone_quote_closer turns that back into "a": "", and so has to run after it.
  Regex doubled_before{R"re((?<!\\)""(?=[}\],:]))re"};
  Regex doubled_after{R"re((?<=[:\[,{}])"")re"};
  Regex lone_quote_closer{textrules::with_spaces(R"(:\s*"(?=\s*[,}\]]))")};
  Regex trailing_comma{textrules::with_spaces(R"(,\s*([}\]]))")};
  Regex quote_run{R"("{2,})"};
  // DOTALL lets the lazy group run over line breaks, and the laziness ends each block at the
  // nearest closing fence.
  Regex code_block{textrules::with_spaces(R"(```(?:json|JSON)?\s*\n?(.*?)```)"), Regex::DOTALL};
  // A last string at the end of the text, with the comma before it and perhaps a colon after it:
  // in {"a": 1, "b": it takes away , "b": and leaves {"a": 1.
  Regex dangling_key_comma{textrules::with_spaces(R"(,\s*"[^"]*"\s*:?\s*$)")};
  Regex dangling_key{textrules::with_spaces(R"(\s*"[^"]*"\s*:?\s*$)")};
  // Group 1 is the key with its colon, group 2 the bare value and group 3 the delimiter. The value
  // has to start with a letter or a CJK character, so numbers are left alone; the word boundary
  // excludes true, false and null but still admits a word such as nullable.
  Regex unquoted_value{textrules::with_spaces(
      "(\"[^\"]*\"\\s*:\\s*)((?!true\\b|false\\b|null\\b)(?:[\u4e00-\u9fff]|[a-zA-Z])"
      "[^,}\\]\\n\"]*?)(\\s*[,}\\]])")};
};

// The patterns are compiled once, on first use; initialization of a local static is thread-safe.
const Patterns& pat() {
  static const Patterns p;
  return p;
}

bool is_space_tab(char32_t c) { return c == U' ' || c == U'\t'; }
bool is_ws4(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

// The state of the debug folder setting.
std::mutex g_dump_mu;
// Guarded by g_dump_mu. Without a value, debug_json_dir falls back to the configuration.
std::optional<fs::path> g_dump_base;

}  // namespace

// ---------------------------------------------------------------- repair passes

std::string fix_curly_quotes(std::string_view text) {
  // Works on code points, so a curly quote is one element and can be compared directly. As an
  // example, “a”: “say “hi” now”} becomes "a": "say \"hi\" now"}.
  const std::u32string s = utf8::decode(text);
  const size_t n = s.size();
  std::u32string out;
  out.reserve(n + 16);
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (in_string) {
      if (c == U'\\') {
        out.push_back(c);
        // The character after a backslash is copied unseen, so an escaped quote does not end the
        // string.
        if (i + 1 < n) out.push_back(s[++i]);
      } else if (c == U'"') {
        out.push_back(c);
        in_string = false;
      } else if (c == kRightCurly) {
        // A right curly quote ends the string only if a delimiter or a line break follows after
        // blanks. Otherwise it belongs to the content and is written as an escaped straight quote.
        size_t j = i + 1;
        while (j < n && is_space_tab(s[j])) ++j;
        if (j < n && std::u32string_view(U",}]:\n\r").find(s[j]) != std::u32string_view::npos) {
          out.push_back(U'"');
          in_string = false;
        } else {
          out += U"\\\"";
        }
      } else if (c == kLeftCurly) {
        // A string is already open, so this quote is content and must be escaped to keep the
        // string whole.
        out += U"\\\"";
      } else {
        out.push_back(c);
      }
    } else {
      if (c == U'"' || c == kLeftCurly) {
        out.push_back(U'"');
        in_string = true;
      } else if (c == kRightCurly) {
        out.push_back(U'"');
      } else {
        out.push_back(c);
      }
    }
  }
  return utf8::encode(out);
}

std::string fix_unescaped_quotes(std::string_view text) {
  // Decides for each quote inside a string whether it closes it, by the next character that is not
  // a space or tab. In "say "hi" now"} the quotes around hi are followed by h and n and get a
  // backslash, while the last one is followed by } and closes.
  const std::u32string s = utf8::decode(text);
  const size_t n = s.size();
  std::u32string out;
  out.reserve(n + 16);
  bool in_string = false;
  bool escape = false;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (escape) {
      out.push_back(c);
      escape = false;
    } else if (c == U'\\' && in_string) {
      out.push_back(c);
      escape = true;
    } else if (c == U'"' && !in_string) {
      out.push_back(c);
      in_string = true;
    } else if (c == U'"') {
      size_t j = i + 1;
      while (j < n && is_space_tab(s[j])) ++j;
      // Unlike the test in fix_curly_quotes, an opening bracket after the quote also counts as the
      // end of the string; fix_missing_commas can then put the comma between them.
      if (j < n && std::u32string_view(U",}]:\n\r{[").find(s[j]) != std::u32string_view::npos) {
        out.push_back(c);
        in_string = false;
      } else {
        out += U"\\\"";
      }
    } else {
      out.push_back(c);
    }
  }
  return utf8::encode(out);
}

std::string fix_missing_commas(std::string_view text) {
  // Two values side by side lack a comma. After a closing quote or bracket the blanks are copied,
  // and if a new value starts there a comma goes in front of it: "x" "y" becomes "x" ,"y". A key
  // is not affected, because a colon follows its closing quote.
  const std::u32string s = utf8::decode(text);
  const size_t n = s.size();
  std::u32string out;
  out.reserve(n + 16);
  bool in_string = false;
  bool escape = false;
  size_t i = 0;
  while (i < n) {
    char32_t c = s[i];
    bool look = false;
    if (escape) {
      out.push_back(c);
      escape = false;
    } else if (c == U'\\' && in_string) {
      out.push_back(c);
      escape = true;
    } else if (c == U'"' && in_string) {
      out.push_back(c);
      in_string = false;
      look = true;
    } else if (c == U'"') {
      out.push_back(c);
      in_string = true;
    } else if ((c == U'}' || c == U']') && !in_string) {
      out.push_back(c);
      look = true;
    } else {
      out.push_back(c);
    }
    // Moves on before the look-ahead, so s[i] is the first character not yet copied.
    ++i;
    if (look) {
      while (i < n && is_ws4(s[i])) out.push_back(s[i++]);
      if (i < n) {
        // The character is looked at but not consumed; the next turn of the loop handles it and so
        // enters the string or bracket properly. Values that start with a letter, such as true,
        // get no comma here.
        char32_t d = s[i];
        if (d == U'"' || d == U'{' || d == U'[' || d == U'-' || textrules::is_digit_type(d))
          out.push_back(U',');
      }
    }
  }
  return utf8::encode(out);
}

std::string fix_unclosed_objects_in_array(std::string_view text) {
  // After a comma inside an object a key must follow, so a "{" there shows that the object before
  // it was never closed. [{"a":1, {"b":2}] becomes [{"a":1}, {"b":2}].
  const std::u32string s = utf8::decode(text);
  const size_t n = s.size();
  std::u32string out;
  out.reserve(n + 16);
  std::vector<char32_t> stack;
  bool in_string = false;
  bool escape = false;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (escape) {
      out.push_back(c);
      escape = false;
    } else if (c == U'\\' && in_string) {
      out.push_back(c);
      escape = true;
    } else if (c == U'"') {
      in_string = !in_string;
      out.push_back(c);
    } else if (in_string) {
      out.push_back(c);
    } else if (c == U'[' || c == U'{') {
      stack.push_back(c);
      out.push_back(c);
    } else if (c == U']' || c == U'}') {
      // Closers pop the innermost bracket without comparing kinds; the empty check covers a stray
      // closer.
      if (!stack.empty()) stack.pop_back();
      out.push_back(c);
    } else if (c == U',') {
      size_t j = i + 1;
      while (j < n && is_ws4(s[j])) ++j;
      if (j < n && s[j] == U'{' && !stack.empty() && stack.back() == U'{') {
        out.push_back(U'}');
        // The inserted brace closes the object, so the stack must drop it too; the next "{" is
        // then pushed as a sibling.
        stack.pop_back();
      }
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return utf8::encode(out);
}

std::string missing_closers(std::string_view s) {
  // Holds the open brackets, outermost first. For {"a": [1, 2 it ends as {[ and the result is ]}.
  std::string stack;
  JsonStructureScan scan;
  for (const char c : s) {
    if (!scan.structural(c)) continue;
    if (c == '{' || c == '[') {
      stack += c;
    } else if (c == '}' || c == ']') {
      if (!stack.empty() && stack.back() == (c == '}' ? '{' : '[')) stack.pop_back();
    }
  }
  std::string closing;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) closing += *it == '{' ? '}' : ']';
  return closing;
}

std::string fix_truncated_json(std::string_view text) {
  // Trailing blanks go first, so that the tests on the last character below see real content.
  std::string s = utf8::rstrip(text);
  if (s.empty()) return s;
  JsonStructureScan parity;
  for (char c : s) parity.structural(c);
  // A text cut inside a string gets its closing quote before the patterns run, as they recognize a
  // dangling key by both of its quotes.
  if (parity.in_string()) s.push_back('"');
  s = pat().dangling_key_comma.sub("", s);
  // After a quote or closer the text may end in a complete value, and dangling_key would cut the
  // "x" from {"a": "x". For {"a": the last character is a colon, the key goes, and the result is
  // {}.
  if (!s.empty() && s.back() != '"' && s.back() != '}' && s.back() != ']')
    s = pat().dangling_key.sub("", s);
  s = utf8::rstrip(s);
  // A comma left at the end would stand before the added closer: [1, 2, becomes [1, 2].
  if (!s.empty() && s.back() == ',') s.pop_back();
  return s + missing_closers(s);
}

std::string fix_unquoted_values(std::string_view s) {
  return pat().unquoted_value.sub("\\1\"\\2\"\\3", s);
}

// ---------------------------------------------------------------- longest block

namespace {

// More than n characters.
bool longer_than(std::string_view s, size_t n) { return utf8::byte_offset(s, n) < s.size(); }

// The longest fenced block, stripped, when it starts as JSON does.
std::optional<std::string_view> longest_fenced(std::string_view text) {
  // The blocks are compared by characters before stripping, and the first one wins a tie.
  auto blocks = pat().code_block.finditer(text);
  if (blocks.empty()) return std::nullopt;
  size_t best = 0;
  size_t best_len = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    size_t len = utf8::length(text.substr(blocks[k].byte_start(1), blocks[k].byte_end(1) - blocks[k].byte_start(1)));
    if (k == 0 || len > best_len) {
      best = k;
      best_len = len;
    }
  }
  const std::string_view longest =
      utf8::strip_view(text.substr(blocks[best].byte_start(1), blocks[best].byte_end(1) - blocks[best].byte_start(1)));
  // The test applies to the longest block alone; if it fails, the callers go on to the balanced
  // search.
  if (!longest.empty() && (longest[0] == '{' || longest[0] == '[')) return longest;
  return std::nullopt;
}

// The longest balanced {...} block of more than 50 characters of valid UTF-8 text. Brackets,
// quotes and backslashes are ASCII, which no byte of a longer character is.
std::optional<std::string_view> longest_balanced(std::string_view s) {
  const size_t n = s.size();
  size_t best_start = 0;
  size_t best_len = 0;  // in characters
  size_t best_bytes = 0;
  size_t i = 0;
  while (i < n) {
    if (s[i] != '{') {
      ++i;
      continue;
    }
    // The string state starts afresh at each candidate, so a stray quote in the prose before the
    // bracket does not matter.
    int depth = 0;
    bool in_string = false;
    bool escape = false;
    size_t j = i;
    bool closed = false;
    for (; j < n; ++j) {
      const char c = s[j];
      if (escape) {
        escape = false;
        continue;
      }
      if (c == '\\' && in_string) {
        escape = true;
        continue;
      }
      if (c == '"') {
        in_string = !in_string;
        continue;
      }
      if (in_string) continue;
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        --depth;
        if (depth == 0) {
          closed = true;
          break;
        }
      }
    }
    if (!closed) break;  // an unclosed "{" ends the scan
    // A block of no more bytes than the best one's characters is no longer than it.
    const size_t block_len = j - i + 1 > best_len ? utf8::length(s.substr(i, j - i + 1)) : 0;
    if (block_len > best_len) {
      best_start = i;
      best_len = block_len;
      best_bytes = j - i + 1;
    }
    // Resumes behind the closer. Blocks nested in a balanced one are no candidates, and each byte
    // is visited a bounded number of times.
    i = j + 1;
  }
  if (best_len > 50) return s.substr(best_start, best_bytes);
  return std::nullopt;
}

// extract_longest_json_block of valid UTF-8 text, as a view of it.
std::string_view longest_block(std::string_view text) {
  if (auto fenced = longest_fenced(text)) return *fenced;
  if (auto block = longest_balanced(text)) return *block;
  return utf8::strip_view(text);
}

}  // namespace

std::string extract_longest_json_block(std::string_view text) {
  // A valid text is handled through views and copied once at the end.
  if (utf8::valid(text)) return std::string(longest_block(text));
  if (auto fenced = longest_fenced(text)) return std::string(*fenced);
  // Bad bytes count as one U+FFFD each, as in a decoded text.
  const std::string clean = utf8::sanitize(text);
  // The view points into the local sanitized copy, so it has to be copied before returning.
  if (auto block = longest_balanced(clean)) return std::string(*block);
  return utf8::strip(text);
}

// ---------------------------------------------------------------- debug dumps

void set_debug_json_base(std::optional<fs::path> base) {
  // Dumps may run on other threads, hence the lock. Passing nullopt restores the configured
  // folder.
  std::lock_guard<std::mutex> lock(g_dump_mu);
  g_dump_base = std::move(base);
}

fs::path debug_json_dir() {
  fs::path base;
  {
    std::lock_guard<std::mutex> lock(g_dump_mu);
    // Copied under the lock, so the configuration and file system calls below run without holding
    // it.
    if (g_dump_base) base = *g_dump_base;
  }
  if (base.empty()) base = config().APP_DIR;
  if (base.empty()) {
    // No application folder: the folder of the executable.
    std::error_code ec;
    // On Linux this link names the running executable; if it can't be read, the current directory
    // is used.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    base = ec ? fs::current_path() : exe.parent_path();
  }
  return base / "_debug_json";
}

namespace {

// The texts of one cut, kept for the dump. attempts overwrites them for each cut, so after a
// failure they belong to the last cut tried.
struct Variants {
  std::string s_full, fixed, fixed_comma, fixed_unclosed, fixed_trunc, fixed2;
};

// Matches the names that write_dump gives, with the time stamp in group 1. Other files in the
// folder do not match and so are never pruned.
const Regex& dump_name_re() {
  static const Regex r(
      R"(^(?:raw|fixed2|s_full|fixed|fixed_comma|fixed_unclosed|fixed_trunc|error)_(\d+)\.txt$)");
  return r;
}

// Keeps the newest dump files, by the time stamp in the name, then by change time.
void prune_dumps(const fs::path& dir) {
  struct Entry {
    long long ts;
    fs::file_time_type mtime;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    if (!de.is_regular_file(ec)) continue;
    std::string name = path_str(de.path().filename());
    auto m = dump_name_re().match(name);
    if (!m) continue;
    long long ts = 0;
    try {
      // A digit run too large for long long makes stoll throw; such a file is passed over and
      // stays.
      ts = std::stoll(m->group(1));
    } catch (const std::exception&) {
      continue;
    }
    entries.push_back({ts, de.last_write_time(ec), de.path()});
  }
  // The limit counts files, not dumps. One dump writes up to eight files, so 50 holds six full
  // dumps and two files of a seventh.
  if (entries.size() <= kDebugDumpKeep) return;
  // Newest first, with the path as last resort, so files with equal stamps still have a fixed
  // order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path > b.path;
  });
  for (size_t k = kDebugDumpKeep; k < entries.size(); ++k) fs::remove(entries[k].path, ec);
}

// Any standard exception in here ends in a log line, so a full disk or a missing permission does
// not hide the parse error that the caller is about to throw.
void write_dump(std::string_view raw, const Variants& v, const JSONSyntaxError& err) {
  try {
    fs::path dir = debug_json_dir();
    fs::create_directories(dir);
    // One stamp for all files of the dump, which ties them together by name.
    const std::string ts = std::to_string(static_cast<long long>(now_ts()));
    atomic_write(dir / ("raw_" + ts + ".txt"), raw);
    atomic_write(dir / ("fixed2_" + ts + ".txt"), v.fixed2);
    const std::pair<const char*, const std::string*> named[] = {
        {"s_full", &v.s_full},
        {"fixed", &v.fixed},
        {"fixed_comma", &v.fixed_comma},
        {"fixed_unclosed", &v.fixed_unclosed},
        {"fixed_trunc", &v.fixed_trunc},
    };
    for (const auto& [name, content] : named) {
      if (content->empty()) continue;
      // Each variant has its own try, so one failed write does not cost the others or the error
      // file.
      try {
        atomic_write(dir / (std::string(name) + "_" + ts + ".txt"), *content);
      } catch (const std::exception&) {
      }
    }
    // The error comes from parsing fixed2, so its position indexes that text. The lower bound is
    // clamped: position 30 gives the range 0 to 130.
    long pos = err.pos();
    std::string around = utf8::slice(v.fixed2, std::max(0L, pos - 100), pos + 100);
    std::string info = "Error: " + std::string(err.what()) + "\nraw length: " +
                       std::to_string(utf8::length(raw)) + "\nfixed2 length: " +
                       std::to_string(utf8::length(v.fixed2)) + "\n\n--- fixed2 around error pos " +
                       std::to_string(pos) + " ---\n" + around;
    atomic_write(dir / ("error_" + ts + ".txt"), info);
    // Runs after the writes, so the new files count toward the limit.
    prune_dumps(dir);
  } catch (const std::exception& e) {
    log_line(std::string("[robust_json_parse] debug保存失败: ") + e.what());
  }
}

// Two cuts from the same opening bracket: s_from_start runs to the end of the text, s_full stops
// at the closer that full_cut picks.
struct Cut {
  std::string s_from_start;
  std::string s_full;
};

// The cut at the opening bracket at byte offset i up to its closer: the last one of the same
// kind, else the last one of the other kind, else the text's end.
std::string_view full_cut(std::string_view s, size_t i) {
  const char own = s[i] == '{' ? '}' : ']';
  const char other = own == '}' ? ']' : '}';
  size_t j = s.rfind(own);
  // A closer in front of the opening bracket counts as none.
  if (j == std::string_view::npos || j < i) j = s.rfind(other);
  if (j != std::string_view::npos && j >= i) return s.substr(i, j - i + 1);
  return s.substr(i);
}

Cut cut_at(std::string_view s, size_t i) { return Cut{std::string(s.substr(i)), std::string(full_cut(s, i))}; }

// Whether the "[" at arr is still open at the "{" at obj (strings skipped).
bool encloses(std::string_view s, size_t arr, size_t obj) {
  // The scan starts on the "[" itself, so depth is 1 after the first step and returns to 0 at its
  // own closer. For [1] {"a": 2} the answer is false, for [{"a": 2}] true.
  int depth = 0;
  bool in_string = false, escape = false;
  for (size_t k = arr; k < obj; ++k) {
    const char c = s[k];
    if (escape) {
      escape = false;
    } else if (in_string) {
      if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return false;
    }
  }
  return true;
}

// The opening brackets to cut at, in the order they are tried. An object is preferred:
// a "[" before the first "{" is tried first only when it holds that object.
std::vector<size_t> cut_starts(std::string_view s) {
  size_t obj = s.find('{');
  size_t arr = s.find('[');
  std::vector<size_t> starts;
  // In [note] {"a": 1} the array closes before the object, so only the object is tried. A text
  // without "{" is tried at its "[".
  if (arr != std::string::npos && (obj == std::string::npos || (arr < obj && encloses(s, arr, obj))))
    starts.push_back(arr);
  if (obj != std::string::npos) starts.push_back(obj);
  return starts;
}

// Turns a syntax error into an empty result, storing it if the caller asks for it. Other
// exceptions pass through.
std::optional<Json> try_parse(std::string_view s, std::optional<JSONSyntaxError>* err = nullptr) {
  try {
    return lenient_json_parse(s);
  } catch (const JSONSyntaxError& e) {
    if (err) err->emplace(e);
    return std::nullopt;
  }
}

std::string strip_trailing_commas(const std::string& s) { return pat().trailing_comma.sub("\\1", s); }

// The parse attempts over one cut; on failure the variants and the last error are kept.
std::optional<Json> attempts(const Cut& cut, Variants* v, std::optional<JSONSyntaxError>* err) {
  // All variants are built before the first parse, so that a dump has them. They are then tried
  // from the least altered text on.
  v->s_full = cut.s_full;
  v->fixed = strip_trailing_commas(cut.s_full);
  v->fixed_comma = fix_missing_commas(cut.s_full);
  v->fixed_unclosed = fix_unclosed_objects_in_array(cut.s_full);
  // Takes the longer cut, since a truncated text may go on after its last closer. For {"a": [1],
  // "b": 2 the full cut is {"a": [1] and would lose b, while this variant becomes {"a": [1], "b":
  // 2}.
  v->fixed_trunc = fix_truncated_json(cut.s_from_start);
  if (auto r = try_parse(v->s_full)) return r;
  if (auto r = try_parse(v->fixed)) return r;
  // An unchanged variant would repeat the two parses above, so it is skipped; the same holds for
  // the next two groups.
  if (v->fixed_comma != cut.s_full) {
    if (auto r = try_parse(v->fixed_comma)) return r;
    if (auto r = try_parse(strip_trailing_commas(v->fixed_comma))) return r;
  }
  if (v->fixed_unclosed != cut.s_full) {
    if (auto r = try_parse(v->fixed_unclosed)) return r;
    if (auto r = try_parse(strip_trailing_commas(v->fixed_unclosed))) return r;
  }
  if (v->fixed_trunc != cut.s_full) {
    if (auto r = try_parse(v->fixed_trunc)) return r;
    if (auto r = try_parse(strip_trailing_commas(v->fixed_trunc))) return r;
    if (auto r = try_parse(fix_missing_commas(v->fixed_trunc))) return r;
  }
  v->fixed2 = fix_missing_commas(pat().quote_run.sub("\"", v->fixed));
  // Of all attempts, this one alone reports its error, so the message and its position refer to
  // fixed2.
  return try_parse(v->fixed2, err);
}

// The text cut to its JSON part: stripped, a long one to its longest block, a code fence
// taken off. Valid UTF-8 is cut as a view of the text, anything else into `owned`.
std::string_view json_part(std::string_view text, std::string& owned) {
  // The result may be a view of owned or of text, so both must outlive it.
  const Patterns& p = pat();
  if (!utf8::valid(text)) {
    owned = utf8::strip(text);
    if (utf8::length(owned) > 2000) owned = extract_longest_json_block(owned);
    owned = p.fence_start.sub("", owned);
    owned = utf8::strip(p.fence_end.sub("", owned));
    return owned;
  }
  std::string_view s = utf8::strip_view(text);
  if (longer_than(s, 2000)) s = longest_block(s);
  // The fences match once at most: at the start, and at the end or before a last line break
  // (which the strip takes off with the blanks before the fence).
  if (auto m = p.fence_start.match(s)) s.remove_prefix(static_cast<size_t>(m->byte_end()));
  if (auto m = p.fence_end.search(s)) s = s.substr(0, static_cast<size_t>(m->byte_start()));
  return utf8::strip_view(s);
}

}  // namespace

// ---------------------------------------------------------------- robust parse

Json robust_json_parse(std::nullptr_t) { throw ValueError("空文本"); }

Json robust_json_parse(std::string_view text) {
  const Patterns& p = pat();
  std::string owned;
  const std::string_view part = json_part(text, owned);

  // Valid JSON is taken as written: the repairs below run only on broken text.
  for (size_t i : cut_starts(part)) {
    if (auto r = try_parse(full_cut(part, i))) return std::move(*r);
  }

  // Copied before owned is cleared, because part may point into it.
  std::string s(part);
  owned.clear();
  // Curly quotes come first, as the following patterns look for straight ones.
  s = fix_curly_quotes(s);
  s = utf8::replace(utf8::replace(s, "\u2018", "'"), "\u2019", "'");
  // Must run before fix_unescaped_quotes. There a lone quote would open a string, and the opening
  // quote of the next key would be escaped as content.
  s = p.lone_quote_comma.sub(": \"\"", s);
  s = fix_unescaped_quotes(s);
  s = p.over_escaped_key.sub("", s);
  s = p.lone_quote_eol.sub(": \"\"\n\\1", s);
  s = p.apostrophe_escape.sub("'", s);
  s = p.apostrophe_close.sub("\"", s);
  s = p.doubled_before.sub("\"", s);
  s = p.doubled_after.sub("\"", s);
  // Fills the empty strings that doubled_before and doubled_after have reduced to one quote.
  s = p.lone_quote_closer.sub(": \"\"", s);
  s = fix_unquoted_values(s);

  // Searched anew, because the repairs have shifted the offsets.
  const std::vector<size_t> starts = cut_starts(s);
  if (starts.empty()) throw ValueError("未找到 JSON 边界");
  Variants v;
  std::optional<JSONSyntaxError> err;
  for (size_t i : starts) {
    err.reset();
    if (auto r = attempts(cut_at(s, i), &v, &err)) return std::move(*r);
  }
  // err is set here: starts is not empty, and attempts stores an error whenever it returns
  // nothing. The dump gets the text as received, not the repaired one.
  write_dump(text, v, *err);
  throw ValueError("JSON 解析失败: " + std::string(err->what()));
}

}  // namespace orvane::stages
