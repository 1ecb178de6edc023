/*
 * Turns an exception into a text for the user and a trace for the log. failure_kind maps the C++
 * type to a kind name, reason_of finds the Chinese reason for that name, and user_message rewrites
 * programmer's phrases in the message through an ordered table of patterns. user_failure and
 * cn_error join these parts, and cn_error adds a trace with the route and the source place.
 * internal_error builds on them for the 500 reply, which is JSON under "/api/" and an HTML page
 * elsewhere.
 */
#include "web/error_reply.h"

#include <cctype>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <variant>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"

namespace orvane::web {

// std::less<> lets reason_of search with a string_view without building a std::string. A kind
// absent here is looked up in kMoreReasons next.
const std::map<std::string, std::string, std::less<>> ERR_TYPE_MAP = {
    {"FileNotFoundError", "文件不存在"},
    {"PermissionError", "没有权限访问文件"},
    {"IsADirectoryError", "路径是目录而不是文件"},
    {"NotADirectoryError", "路径不是目录"},
    {"FileExistsError", "文件已存在"},
    {"OSError", "系统文件操作失败"},
    {"ValueError", "参数值无效"},
    {"TypeError", "参数类型错误"},
    {"KeyError", "缺少必要字段"},
    {"IndexError", "索引超出范围"},
    {"AttributeError", "属性不存在"},
    {"ImportError", "模块导入失败"},
    {"ModuleNotFoundError", "缺少依赖模块"},
    {"MemoryError", "内存不足"},
    {"TimeoutError", "请求超时"},
    {"ConnectionError", "网络连接失败"},
    {"ConnectionRefusedError", "连接被拒绝（服务未启动）"},
    {"ConnectionAbortedError", "连接被中断"},
    {"ConnectionResetError", "连接被重置"},
    {"HTTPError", "HTTP请求失败"},
    {"RequestException", "网络请求失败"},
    {"JSONDecodeError", "数据格式错误（JSON解析失败）"},
    {"UnicodeDecodeError", "文件编码错误"},
    {"SyntaxError", "语法错误"},
    {"RuntimeError", "运行时错误"},
    {"NotImplementedError", "功能暂未实现"},
    {"AssertionError", "断言检查失败"},
    {"ZeroDivisionError", "除数为零"},
    {"OverflowError", "数值溢出"},
    {"RecursionError", "递归深度超限"},
};

namespace {

std::string kind_of_errc(const std::error_code& ec) {
  // Only these two categories are read as errno numbers. Another category numbers its codes in its
  // own way, so its values could hit unrelated cases below.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return "OSError";
  switch (static_cast<std::errc>(ec.value())) {
    case std::errc::no_such_file_or_directory: return "FileNotFoundError";
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return "PermissionError";
    case std::errc::is_a_directory: return "IsADirectoryError";
    case std::errc::not_a_directory: return "NotADirectoryError";
    case std::errc::file_exists: return "FileExistsError";
    case std::errc::timed_out: return "TimeoutError";
    case std::errc::connection_refused: return "ConnectionRefusedError";
    case std::errc::connection_reset: return "ConnectionResetError";
    case std::errc::connection_aborted: return "ConnectionAbortedError";
    case std::errc::not_enough_memory: return "MemoryError";
    default: return "OSError";
  }
}

// Keeps the path from the last "src" or "tests" folder on, so "/x/src/web/a.cpp" becomes
// "src/web/a.cpp". A path with neither folder is returned whole.
std::string short_file(const char* file) {
  std::string_view f = file;
  size_t pos = f.rfind("/src/");
  if (pos != std::string_view::npos) return std::string(f.substr(pos + 1));
  pos = f.rfind("/tests/");
  if (pos != std::string_view::npos) return std::string(f.substr(pos + 1));
  return std::string(f);
}

std::string message_of(const std::exception& e) {
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    // the system's reason and the file names it concerns; never the folders they lie in
    std::string out = os_reason(fe->code().value());
    // An operation such as a rename can name two paths; one that was not set is empty and adds
    // nothing.
    for (const auto* p : {&fe->path1(), &fe->path2()})
      if (!p->empty()) out += "：" + path_str(p->filename());
    return out;
  }
  return e.what();
}

}  // namespace

// The order of the tests matters, because dynamic_cast also accepts a base class. filesystem_error
// derives from system_error, and that from runtime_error, so the derived types are asked first and
// runtime_error last. The Json types likewise stand before their common Json::exception. The
// program's own exceptions come first because they carry their kind with them. A type that no test
// accepts becomes plain "Exception".
std::string failure_kind(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Exception*>(&e)) return ours->kind();
  if (auto* he = dynamic_cast<const HttpError*>(&e))
    return he->status() == 500 ? "InternalServerError" : "HTTPException";
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return kind_of_errc(fe->code());
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return kind_of_errc(se->code());
  if (dynamic_cast<const Json::parse_error*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const Json::type_error*>(&e)) return "TypeError";
  // The JSON library reports a missing key and a bad index with the same type, so the id has to
  // tell them apart.
  if (auto* oe = dynamic_cast<const Json::out_of_range*>(&e)) return oe->id == 403 ? "KeyError" : "IndexError";
  if (dynamic_cast<const Json::exception*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::domain_error*>(&e)) return "ValueError";
  if (dynamic_cast<const std::length_error*>(&e)) return "ValueError";
  if (dynamic_cast<const std::overflow_error*>(&e)) return "OverflowError";
  if (dynamic_cast<const std::underflow_error*>(&e)) return "OverflowError";
  if (dynamic_cast<const std::range_error*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_cast*>(&e)) return "TypeError";
  if (dynamic_cast<const std::bad_function_call*>(&e)) return "TypeError";
  if (dynamic_cast<const std::bad_variant_access*>(&e)) return "TypeError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

// A worded exception passes its own text on unchanged; other exceptions get the reason of their
// kind and the rewritten message.
std::string kind_text(const std::exception& e) {
  return is_worded(e) ? std::string(e.what()) : user_failure(e);
}

namespace {

// Failure kinds the page names that the error table leaves out.
const std::map<std::string, std::string, std::less<>> kMoreReasons = {
    {"RequestConnectionError", "网络连接失败"}, {"Timeout", "请求超时"},
    {"LookupError", "缺少必要字段"},          {"InternalServerError", "服务器内部错误"},
    {"HTTPException", "HTTP请求失败"},       {"Exception", "程序内部错误"},
    {"ComfyUIError", "ComfyUI 执行失败"},      {"EngineRefusal", "ComfyUI 执行失败"},
    {"EngineOutOfMemory", "显存不足"},
};

// An empty result means that neither table knows the kind, and the callers handle it differently:
// user_failure and cn_error put a general reason in its place, while the rewrite rule for kind
// names leaves the word as it was.
std::string reason_of(std::string_view kind) {
  if (auto it = ERR_TYPE_MAP.find(kind); it != ERR_TYPE_MAP.end()) return it->second;
  if (auto it = kMoreReasons.find(kind); it != kMoreReasons.end()) return it->second;
  return "";
}

// The user's names of the record types a message may name.
const std::map<std::string, std::string, std::less<>> kTypeWords = {
    {"NoneType", "空值"}, {"str", "文本"},  {"int", "整数"},  {"float", "小数"},
    {"bool", "真假值"},   {"list", "列表"}, {"tuple", "列表"}, {"dict", "记录"},
};

// A type name outside the table is returned as it stands, so "bytes" stays "bytes".
std::string type_word(std::string_view t) {
  auto it = kTypeWords.find(t);
  return it == kTypeWords.end() ? std::string(t) : it->second;
}

// What a method named in a message expects its value to be.
std::string expected_of(std::string_view method) {
  static const std::map<std::string, std::string, std::less<>> kExpected = {
      {"get", "记录"},  {"items", "记录"},      {"keys", "记录"},     {"setdefault", "记录"},
      {"strip", "文本"}, {"lower", "文本"},      {"split", "文本"},    {"startswith", "文本"},
      {"replace", "文本"}, {"endswith", "文本"}, {"append", "列表"}, {"extend", "列表"},
  };
  auto it = kExpected.find(method);
  return it == kExpected.end() ? "另一种类型" : it->second;
}

// The JSON reader's complaints, as the user reads them.
std::string json_complaint(std::string_view what) {
  static const std::map<std::string, std::string, std::less<>> kComplaints = {
      {"Expecting value", "缺少内容"},
      {"Expecting ',' delimiter", "缺少逗号"},
      {"Expecting ':' delimiter", "缺少冒号"},
      {"Expecting property name enclosed in double quotes", "键名须用双引号"},
      {"Unterminated string starting at", "引号没有闭合"},
      {"Extra data", "有多余内容"},
      {"Invalid control character at", "含有控制字符"},
      {"Invalid \\escape", "转义写法无效"},
  };
  auto it = kComplaints.find(what);
  return it == kComplaints.end() ? "格式有误" : it->second;
}

// One rule: the function receives the match and returns the text that replaces the whole of it.
// Returning group 0 leaves the place unchanged.
struct Rewrite {
  Regex pattern;
  std::function<std::string(const Match&)> text;
};

// The one table of the programmer's phrases and their user texts.
const std::vector<Rewrite>& rewrites() {
  // Built on first use and then shared. Each rule works on the output of the rules before it, so
  // its position matters: the phrases that quote a type name stand before the bare NoneType rule,
  // which would otherwise replace the name inside them.
  static const std::vector<Rewrite> table = [] {
    std::vector<Rewrite> t;
    t.push_back({Regex(R"('(\w+)' object has no attribute '(\w+)')"), [](const Match& m) {
                   // "'NoneType' object has no attribute 'get'" becomes "数据类型不对：应为记录，实际是空值": the
                   // method tells what was expected, the type what was found.
                   return "数据类型不对：应为" + expected_of(m.group(2)) + "，实际是" + type_word(m.group(1));
                 }});
    t.push_back({Regex(R"('(\w+)' is not a number)"),
                 [](const Match& m) { return "应为数字，实际是" + type_word(m.group(1)); }});
    t.push_back({Regex(R"(invalid literal for int\(\) with base \d+: '(.*?)')"),
                 [](const Match& m) { return "「" + m.group(1) + "」不是整数"; }});
    t.push_back({Regex(R"(Python int too large to convert to C long)"),
                 [](const Match&) { return std::string("数值过大，超出可用范围"); }});
    t.push_back({Regex(R"(cannot convert float (?:NaN|infinity) to integer)"),
                 [](const Match&) { return std::string("应为有限的数字"); }});
    t.push_back({Regex(R"((int|float)\(\) argument must be a [^']*, not '(\w+)')"), [](const Match& m) {
                   // Group 1 is the conversion that failed and group 2 the type it was given:
                   // int() with 'NoneType' reads "应为整数，实际是空值".
                   return std::string(m.group(1) == "int" ? "应为整数" : "应为数字") + "，实际是" + type_word(m.group(2));
                 }});
    t.push_back({Regex(R"(could not convert string to float: '(.*?)')"),
                 [](const Match& m) { return "「" + m.group(1) + "」不是数字"; }});
    t.push_back({Regex(R"((Expecting value|Expecting ',' delimiter|Expecting ':' delimiter|Expecting property name )"
                       R"(enclosed in double quotes|Unterminated string starting at|Extra data|Invalid control )"
                       R"(character at|Invalid \\escape)(?:: line (\d+) column (\d+) \(char \d+\))?)"),
                 [](const Match& m) {
                   if (!m.matched(2)) return json_complaint(m.group(1));
                   return "第" + m.group(2) + "行第" + m.group(3) + "列处" + json_complaint(m.group(1));
                 }});
    t.push_back({Regex(R"(而不是 (\w+))"), [](const Match& m) { return "而不是" + type_word(m.group(1)); }});
    t.push_back({Regex(R"(\bNoneType\b)"), [](const Match&) { return std::string("空值"); }});
    // a list of texts in bracketed form: its items joined
    t.push_back({Regex(R"(\[('[^'\n]*'(?:, '[^'\n]*')*)\])"), [](const Match& m) {
                   // "['a', 'b']" becomes "a、b". The pattern needs at least one quoted item, so
                   // "[]" is left alone.
                   std::string inner = m.group(1);
                   std::string out;
                   for (const Match& item : Regex(R"('([^'\n]*)')").finditer(inner))
                     out += (out.empty() ? "" : "、") + item.group(1);
                   return out;
                 }});
    // a path of this machine: its file name alone (addresses and the program's routes stay)
    t.push_back({Regex(R"((?<![\w.:/~%-])(?:/(?!api/|static/)[^\s/\[\]"'：:，,;；()（）「」<>]+){2,})"),
                 [](const Match& m) {
                   // The pattern needs two segments or more: "/data/clips/a.png" is cut to
                   // "a.png", while "/canvas" does not match and stays.
                   const std::string p = m.group(0);
                   return p.substr(p.rfind('/') + 1);
                 }});
    t.push_back({Regex(R"(\b([A-Z][A-Za-z]*(?:Error|Exception))\b(\s*:\s*)?)"), [](const Match& m) {
                   const std::string reason = reason_of(m.group(1));
                   // An unknown kind is put back with the colon that was matched along with it. A
                   // known one also gets a full-width colon: "ValueError: x" becomes "参数值无效：x".
                   if (reason.empty()) return m.group(0);
                   return m.matched(2) && !m.group(2).empty() ? reason + "：" : reason;
                 }});
    return t;
  }();
  return table;
}

}  // namespace

// A message that no rule matches comes back unchanged.
std::string user_message(std::string_view message) {
  std::string out(message);
  for (const Rewrite& r : rewrites()) out = r.pattern.sub(r.text, out);
  return out;
}

// The reason always comes first, with a general one for an unknown kind: std::out_of_range("x")
// gives "索引超出范围：x".
std::string user_failure(const std::exception& e) {
  std::string kind = failure_kind(e);
  std::string reason = reason_of(kind);
  return (reason.empty() ? std::string("程序内部错误") : reason) + "：" + user_message(message_of(e));
}

// Only reports and changes nothing. The fragments come pattern by pattern, not in text order, and
// one may appear twice if two patterns find it. An empty result means that no pattern matched.
std::vector<std::string> text_leaks(std::string_view text) {
  static const std::vector<Regex> kLeaks = {
      // failure kinds and the programmer's phrases
      Regex(R"(\b[A-Z][A-Za-z]*(?:Error|Exception)\b|\bTraceback\b|\bNoneType\b|object has no attribute|)"
            R"(is not a number|Expecting (?:value|property|',' |':' )|invalid literal|could not convert|)"
            R"(Unterminated string|Extra data|os\._exit|\bstd::\w+)"),
      // record keys: snake_case names, and the plain keys of the stage records
      Regex(R"((?<![A-Za-z0-9_./=?&-])[a-z]+(?:_[a-z0-9]+)+(?![A-Za-z0-9_./-]))"),
      Regex(R"((?<![A-Za-z0-9_./-])(?:characters|scenes|shots|acts|beats|storyboard|front|side|back|pending|)"
            R"(generated|failed|confirmed|awaiting_confirm|None|True|False|null)(?![A-Za-z0-9_./-]))"),
      // a list in bracketed form
      Regex(R"(\['[^'\n]*'(?:, '[^'\n]*')*\])"),
      // raw ids
      Regex(R"(\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b|\b[0-9a-f]{12,}\b)"),
      // paths of this machine
      Regex(R"((?:^|(?<=[\s（(「"'：:=]))(?:/(?:tmp|home|work|usr|var|root|etc|opt|mnt|srv)/|[A-Za-z]:\\))"),
  };
  std::vector<std::string> out;
  for (const Regex& r : kLeaks)
    for (const Match& m : r.finditer(text)) out.push_back(utf8::strip(m.group(0)));
  return out;
}

namespace {

// Each of these takes several bytes in UTF-8, so they are compared as whole pieces; testing a
// single byte would also hit other characters that share it.
constexpr std::string_view wide[] = {"，", "）", "（", "：", "」", "「", "、", "。", "；"};

// Where a path written in a text ends: a space, a quote, a bracket, a separator, or the
// full-width punctuation around it.
size_t path_end(std::string_view text, size_t from) {
  static constexpr std::string_view stops = " \t\r\n'\"()[]{}<>,;|`";
  size_t i = from;
  // Moves byte by byte. A full-width mark is recognised at its first byte, so the path ends just
  // before it and the mark stays in the text.
  while (i < text.size()) {
    if (stops.find(text[i]) != std::string_view::npos) break;
    bool stop = false;
    for (std::string_view w : wide)
      if (text.substr(i, w.size()) == w) stop = true;
    if (stop) break;
    ++i;
  }
  return i;
}

// Bytes from 0x80 up count as part of a path so that Chinese file names hold together. This takes
// in full-width punctuation too, which is why without_machine_paths tests for that separately. The
// cast is needed because std::isalnum is undefined for negative values.
bool path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/' ||
         c == '~' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Copies the text through and shortens only absolute paths: "open '/srv/data/a.json'" becomes
// "open 'a.json'". Unlike the path rule in user_message, this makes no exception for the program's
// own routes.
std::string without_machine_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool after_wide = false;
    for (std::string_view w : wide)
      if (text.substr(0, i).ends_with(w)) after_wide = true;
    // A slash right after a path character lies inside a relative path such as "src/web/a.cpp" and
    // is copied. After full-width punctuation it does start a path, although those bytes pass
    // path_char.
    if (text[i] != '/' || (i > 0 && path_char(text[i - 1]) && !after_wide)) {
      out += text[i++];
      continue;
    }
    const size_t end = path_end(text, i);
    std::string_view token = text.substr(i, end - i);
    while (token.size() > 1 && token.back() == '/') token.remove_suffix(1);
    // Counts the segments by their first character, so doubled slashes add none. One segment is
    // too little to be cut.
    size_t parts = 0;
    for (size_t k = 0; k < token.size(); ++k)
      if (token[k] != '/' && (k == 0 || token[k - 1] == '/')) ++parts;
    if (parts >= 2) {
      out += token.substr(token.rfind('/') + 1);
    } else {
      // Writes the original piece, not the token, so the trailing slashes removed above are kept.
      out += text.substr(i, end - i);
    }
    i = end == i ? i + 1 : end;
  }
  return out;
}

// The message loses its folders but is not put through user_message, so the log keeps the
// programmer's wording. The place is copied as given, and an empty message leaves the kind without
// a colon.
std::string trace_text(const std::exception& e, std::string_view where) {
  std::string out = "Traceback (most recent call last):\n";
  if (!where.empty()) out += "  " + std::string(where) + "\n";
  out += failure_kind(e);
  std::string msg = without_machine_paths(message_of(e));
  out += msg.empty() ? std::string() : ": " + msg;
  return out;
}

// Returns the user's text first and the trace second. With the prefix "保存失败", a runtime_error("x")
// that is not worded gives "保存失败：运行时错误（x）", and without a prefix "运行时错误：x".
std::pair<std::string, std::string> cn_error(const std::exception& e, std::string_view prefix,
                                              std::source_location where) {
  // Only this local copy is renamed below. trace_text works the kind out again, so the trace still
  // shows the original name.
  std::string kind = failure_kind(e);
  // the HTTP client's own kinds read as the failures they are
  if (kind == "RequestConnectionError") kind = "ConnectionError";
  else if (kind == "Timeout") kind = "TimeoutError";
  std::string name = reason_of(kind);
  if (name.empty()) name = "程序内部错误";
  std::string msg = user_message(message_of(e));
  std::string text = prefix.empty() ? name + "：" + msg
                                    : std::string(prefix) + "：" + name + "（" + msg + "）";
  // Replaces the text built above: a worded exception explains itself, so the reason of its kind
  // is dropped.
  if (is_worded(e)) text = prefix.empty() ? msg : std::string(prefix) + "：" + msg;
  std::string loc = "File \"" + short_file(where.file_name()) + "\", line " +
                    std::to_string(where.line()) + ", in " + where.function_name();
  std::string route = current_route_text();
  // The route takes the first line. The two spaces indent the source place like the first line,
  // which trace_text indents itself.
  if (!route.empty()) loc = route + "\n  " + loc;
  return {text, trace_text(e, loc)};
}

// Styles and script are inline, so the page needs no further request to the failing service; its
// button reloads the address that failed.
std::string service_failure_page() {
  return R"PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>AI 短剧生产软件 - 服务异常</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
       background: #0f0f17; color: #e0e0e0; font-family: sans-serif; }
.card { background: #1a1a24; border-radius: 16px; padding: 40px; max-width: 500px; text-align: center;
        box-shadow: 0 8px 32px rgba(0, 0, 0, 0.4); }
.icon { font-size: 48px; }
h1 { color: #ff6b6b; font-size: 24px; }
.hint { font-size: 12px; color: #666; }
button { color: #fff; background: linear-gradient(135deg, #667eea, #764ba2); border: none;
         border-radius: 8px; padding: 10px 24px; font-size: 14px; cursor: pointer; }
button:hover { opacity: 0.85; }
</style>
</head>
<body>
<div class="card">
<div class="icon">⚠️</div>
<h1>服务异常</h1>
<p>后端服务出现临时故障，请点击下方按钮重新加载。</p>
<p class="hint">如果问题持续出现，请重启软件。</p>
<button onclick="location.reload()">🔄 重新加载</button>
</div>
</body>
</html>
)PAGE";
}

Reply internal_error(Request& req, const HttpError& e) {
  // A trace recorded with the error is preferred; otherwise one is made from the HttpError, with
  // the method and path as its place.
  std::string trace = e.trace.empty() ? trace_text(e, "request " + req.method + " " + req.path) : e.trace;
  // Logged before the branch, since the HTML page does not show the trace.
  log_line("[ERROR 500] " + trace);
  if (req.path.rfind("/api/", 0) == 0) {
    std::string message;
    try {
      // Rethrowing is the way to reach the exception behind an exception_ptr with its real type,
      // which failure_kind needs. Without a cause the HttpError itself is described, and a thrown
      // object outside std::exception ends in the last handler with a fixed text.
      if (e.cause) std::rethrow_exception(e.cause);
      message = cn_error(e, "服务器内部错误").first;
    } catch (const std::exception& failure) {
      message = cn_error(failure, "服务器内部错误").first;
    } catch (...) {
      message = "服务器内部错误：Exception（）";
    }
    return json_reply({{"ok", false}, {"error", message}, {"traceback", trace}}, 500);
  }
  return html_reply(service_failure_page(), 500);
}

}  // namespace orvane::web
