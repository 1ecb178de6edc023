// Pieces shared by the parts of the ComfyUI client: the status test, the JSON content type
// and the reading of an engine's JSON answer.
#pragma once

#include <string>

#include "base/json.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine::detail {

inline constexpr char kJsonType[] = "application/json";

inline bool ok_status(int s) { return s >= 200 && s < 300; }

// An answer that is no JSON at all: a tunnel's or a proxy's page, a plain error text.
inline const char kNotData[] = "ComfyUI 返回的不是有效数据（可能是代理或隧道的登录页）";

// The JSON of an engine's answer; one that is none fails in words, the parser's text to the log.
Json engine_json(const HttpResponse& r, const std::string& what);

}  // namespace orvane::engine::detail
