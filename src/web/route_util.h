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
