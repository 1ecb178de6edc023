// Pieces the asset and production routes share: the project-id rule, values that become
// folder names, client file names, the short failure text and the ways a body is read.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "base/json.h"
#include "web/router.h"

namespace orvane::web {

// {ok false, error}
Json failure_record(const std::string& error);
// json_reply(failure_record(error), status)
Reply failure_reply(const std::string& error, int status);

// A name that may become one folder: not ".", "..", and without "/", "\", ":" or NUL.
// Empty counts as sound here (callers decide what an empty value means).
bool is_folder_value(const std::string& value);

// 400 "无效路径" when the route's `pid` parameter is no folder name; nothing otherwise.
std::optional<Reply> refuse_pid(const Request& req);

// Everything up to the last "/" or "\" dropped.
std::string last_component(const std::string& name);

// A failure as the user reads it (see user_failure).
std::string short_failure(const std::exception& e);

// The body as a lenient reader takes it: a missing body, one that is not JSON and one not
// declared as JSON give {}; otherwise the value as sent.
Json lenient_body(const Request& req);
// lenient_body, with every falsy value ({}, [], 0, "", false, null) read as {}.
Json lenient_falsy_body(const Request& req);
// The body as JSON whatever its declared type; HttpError 400 when it is not JSON.
Json json_body_any_type(const Request& req);
// AttributeError "'<type>' object has no attribute 'get'" unless the body is a map.
void require_map(const Json& body);

}  // namespace orvane::web

namespace orvane::web {

// A request value a route does not take: answered 400 {ok false, error, field} by the router.
// It is no std::exception, so the handlers' own failure branches let it through to the router.
struct Refusal {
  std::string field;    // the value's name as the request carries it ("" for the body itself)
  std::string message;  // the Chinese reason, naming the field
  int status = 400;
};

[[noreturn]] void refuse(std::string field, std::string message, int status = 400);

// The reply of a refusal.
Reply refusal_reply(const Refusal& r);

// Limits of the values a route takes unless it names its own.
inline constexpr size_t kMaxTextChars = 20000;

// The body as a record: an empty body is {}; a body that is no JSON, or JSON of another kind,
// is refused ("请求内容必须是 JSON 记录").
Json record_body(const Request& req);
// Refused unless the value is a record.
const Json& require_record(const Json& body);

// The Chinese word for a value's kind ("列表", "文本", ...).
std::string kind_word(const Json& v);
// What a reason says was sent: "当前为 " and a text or finite number as written, or "当前为" and
// the word of any other value's kind ("当前为列表", "当前为对象", "当前为真假值", "当前为空值").
std::string currently(const Json& v);

// A field of a record body, typed; `label` names it in the reason ("项目标题"). Absent or null
// gives the default; a value of another kind, a number that is not finite or out of [lo, hi],
// or a text over max_chars code points is refused.
std::string text_field(const Json& body, const std::string& key, const std::string& label,
                       const std::string& def = "", size_t max_chars = kMaxTextChars);
int64_t int_field(const Json& body, const std::string& key, const std::string& label, int64_t def,
                  int64_t lo, int64_t hi);
double number_field(const Json& body, const std::string& key, const std::string& label, double def,
                    double lo, double hi);
bool flag_field(const Json& body, const std::string& key, const std::string& label, bool def);
// A whole number in [lo, hi] from a JSON number or a text holding one; anything else refused.
int64_t whole_value(const Json& v, const std::string& key, const std::string& label, int64_t lo, int64_t hi);

}  // namespace orvane::web
