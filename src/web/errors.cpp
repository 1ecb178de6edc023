/*
 * Turns a caught exception into a kind name, and that name into a Chinese message and a trace.
 * failure_kind is the base: trace_text prints its result as it is, while cn_error looks it up in
 * ERR_TYPE_MAP and adds the place of the catch and the current route. internal_error sits on top
 * for status 500: it logs one trace, then answers API paths with JSON and other paths with a fixed
 * page. The table is constant, so calls share no changing state here.
 */
#include "web/errors.h"

#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <variant>

#include "base/errors.h"
#include "base/log.h"

namespace orvane::web {

// The keys must match the strings failure_kind returns letter for letter, including kinds that
// come from our own Exception. A kind without an entry is no error: cn_error then shows the kind
// name itself.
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
  // Error values mean something only within their category. The iostream category's value 1, for
  // instance, would read as "operation not permitted" if it were compared with errno values, so
  // foreign categories stop here.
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

// Cuts a build path down to the part from the last "/src/" on, or else the last "/tests/":
// "/build/app/src/web/a.cpp" becomes "src/web/a.cpp". A path with neither is returned whole, which
// includes one that already starts with "src/".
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
    // the path is part of what() already; keep the text whole
    return fe->what();
  }
  return e.what();
}

}  // namespace

// The first matching cast wins, so a derived type must be tested before its base. filesystem_error
// is a system_error, and that is a runtime_error; moved below the runtime_error test, both would
// lose their error code and come out as "RuntimeError". New types belong above their bases.
std::string failure_kind(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Exception*>(&e)) return ours->kind();
  if (auto* he = dynamic_cast<const HttpError*>(&e))
    return he->status() == 500 ? "InternalServerError" : "HTTPException";
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return kind_of_errc(fe->code());
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return kind_of_errc(se->code());
  if (dynamic_cast<const Json::parse_error*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const Json::type_error*>(&e)) return "TypeError";
  // Only id 403 counts as a missing key; other ids of this type become IndexError.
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
  // Catches the runtime errors not named above. A plain std::logic_error is not one of them and
  // ends as "Exception".
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

std::string kind_text(const std::exception& e) {
  return is_worded(e) ? std::string(e.what()) : failure_kind(e) + ": " + e.what();
}

std::string trace_text(const std::exception& e, std::string_view where) {
  std::string out = "Traceback (most recent call last):\n";
  if (!where.empty()) out += "  " + std::string(where) + "\n";
  out += failure_kind(e);
  std::string msg = message_of(e);
  // An empty message leaves the bare kind, without a dangling colon.
  out += msg.empty() ? std::string() : ": " + msg;
  return out;
}

// The default source_location is evaluated at the call site, so the trace names the handler's own
// line. A helper that wraps this function has to pass its caller's location on, or the trace will
// point at the helper.
std::pair<std::string, std::string> cn_error(const std::exception& e, std::string_view prefix,
                                              std::source_location where) {
  // The renaming below affects only the Chinese text. trace_text asks failure_kind again, so a
  // "Timeout" reads as 请求超时 in the message and stays "Timeout" in the trace.
  std::string kind = failure_kind(e);
  // the HTTP client's own kinds read as the failures they are
  if (kind == "RequestConnectionError") kind = "ConnectionError";
  else if (kind == "Timeout") kind = "TimeoutError";
  auto it = ERR_TYPE_MAP.find(kind);
  std::string name = it == ERR_TYPE_MAP.end() ? kind : it->second;
  std::string msg = message_of(e);
  // A ValueError with message "x" and prefix "保存失败" gives "保存失败：参数值无效（x）"; without the prefix it
  // gives "参数值无效：x".
  std::string text = prefix.empty() ? name + "：" + msg
                                    : std::string(prefix) + "：" + name + "（" + msg + "）";
  if (is_worded(e)) text = prefix.empty() ? msg : std::string(prefix) + "：" + msg;
  std::string loc = "File \"" + short_file(where.file_name()) + "\", line " +
                    std::to_string(where.line()) + ", in " + where.function_name();
  std::string route = current_route_text();
  // The route goes on a line of its own above the location. trace_text indents only the first line
  // it is given, so the second brings its own two spaces.
  if (!route.empty()) loc = route + "\n  " + loc;
  return {text, trace_text(e, loc)};
}

std::string service_failure_page() {
  // The PAGE delimiter is needed because the button's reload()" contains the two characters that
  // would end a plain raw string. Styles are inline, so the page needs no further request to a
  // server that is failing.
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
  // A trace already stored in the error is preferred, as it was taken nearer to the failure;
  // otherwise one is built from the request's method and path.
  std::string trace = e.trace.empty() ? trace_text(e, "request " + req.method + " " + req.path) : e.trace;
  log_line("[ERROR 500] " + trace);
  if (req.path.rfind("/api/", 0) == 0) {
    std::string message;
    try {
      // Rethrowing brings back the cause's real type, which failure_kind needs for its casts.
      // Without a cause, the HttpError itself is described.
      if (e.cause) std::rethrow_exception(e.cause);
      message = cn_error(e, "服务器内部错误").first;
    } catch (const std::exception& failure) {
      message = cn_error(failure, "服务器内部错误").first;
    } catch (...) {
      // Something thrown that is not a std::exception has no message to read, so this copies
      // cn_error's prefixed form with an empty one.
      message = "服务器内部错误：Exception（）";
    }
    return json_reply({{"ok", false}, {"error", message}, {"traceback", trace}}, 500);
  }
  return html_reply(service_failure_page(), 500);
}

}  // namespace orvane::web
