#include "web/reply_paths.h"

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/url.h"

namespace orvane::web {

namespace {

void replace_all(std::string& body, const std::string& part, const std::string& with) {
  if (part.empty()) return;
  size_t at = body.find(part);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(body.size());
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(body, from, at - from);
    out += with;
    from = at + part.size();
    at = body.find(part, from);
  }
  out.append(body, from, std::string::npos);
  body = std::move(out);
}

// The folder's text as a JSON reply writes it, quotes aside.
std::string as_written(const std::string& text) {
  std::string quoted = dump_reply(Json(text));
  while (!quoted.empty() && (quoted.back() == '\n' || quoted.back() == '"')) quoted.pop_back();
  if (!quoted.empty() && quoted.front() == '"') quoted.erase(0, 1);
  return quoted;
}

}  // namespace

void name_inside(Reply& reply, const std::filesystem::path& folder) {
  if (reply.file || reply.stream || reply.content_type.rfind("application/json", 0) != 0) return;
  reply.body = named_inside(std::move(reply.body), folder);
}

std::string named_inside(std::string text, const std::filesystem::path& folder) {
  if (folder.empty()) return text;
  std::vector<std::string> forms;
  std::error_code ec;
  for (const std::filesystem::path& f :
       {std::filesystem::absolute(folder, ec).lexically_normal(), std::filesystem::weakly_canonical(folder, ec)}) {
    std::string text = path_str(f);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() <= 1) continue;
    text += "/";
    forms.push_back(text);
  }
  for (const std::string& form : forms) {
    replace_all(text, "path=" + url_quote(form, "/"), "path=");
    replace_all(text, as_written(form), "");
    replace_all(text, dumps(Json(form)).substr(1, dumps(Json(form)).size() - 2), "");
  }
  return text;
}

}  // namespace orvane::web
