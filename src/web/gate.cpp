/*
 * Decides whether a request may go on to its route. check_access_token returns nothing to let it
 * pass, throws HttpError 403 when the token is missing or wrong, and returns a redirect while the
 * first-run setup is unfinished. forbidden builds the page that tells the user where to find the
 * current address.
 */
#include "web/gate.h"

namespace orvane::web {

const std::vector<std::string> SETUP_WIZARD_FREE_PREFIXES = {"/setup_wizard", "/api/setup_wizard/",
                                                             "/static/"};

namespace {

bool starts_with_any(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (path.rfind(p, 0) == 0) return true;
  return false;
}

// Constant-time comparison, so the answer time tells nothing about the token.
bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::optional<Reply> check_access_token(const Request& req, const GateConfig& gate) {
  // req.path is the decoded, checked path the router routes on.
  if (starts_with_any(req.path, gate.whitelist_prefixes)) return std::nullopt;

  // The first non-empty source wins, so a wrong token in the query is not made good by a right one
  // in the cookie.
  std::string token = req.query_param("token").value_or("");
  if (token.empty()) token = req.header("X-Access-Token");
  if (token.empty()) token = req.cookie("access_token").value_or("");
  // With no token configured, only whitelisted paths pass.
  if (token.empty() || gate.token.empty() || !same_token(token, gate.token)) throw HttpError(403);

  // The wizard's own pages must skip the redirect below, or they would redirect to themselves
  // forever.
  if (starts_with_any(req.path, SETUP_WIZARD_FREE_PREFIXES)) return std::nullopt;
  try {
    if (!gate.first_run_completed || gate.first_run_completed()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  if (req.path.rfind("/api/", 0) == 0) return std::nullopt;
  return redirect("/setup_wizard?token=" + gate.token, 302);
}

namespace {

std::string html_text(const std::string& text) {
  std::string out;
  // One pass over the input keeps the & of a written entity from being escaped again: "a&<b"
  // becomes "a&amp;&lt;b".
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace

Reply forbidden(const GateConfig& gate) {
  const std::string file = gate.address_file.empty() ? std::string("orvane_start_address.txt") : gate.address_file;
  return html_reply(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>403</title></head>"
      "<body><h2>403 Forbidden</h2><p>请通过软件客户端访问。</p>"
      "<p>每次启动软件都会生成新的访问地址，之前的地址（包括书签）随之失效。"
      "请从软件窗口进入；没有图形界面时，新地址显示在启动软件的终端上，"
      "并写入仅本用户可读的文件：</p><p><code>" + html_text(file) + "</code></p></body></html>\n",
      403);
}

}  // namespace orvane::web
