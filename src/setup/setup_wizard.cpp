/*
 * Turns the wizard's request bodies into trimmed path texts and looks for the ComfyUI root and the
 * launcher on disk. Unusable input is refused before a handler acts on it, while a folder that
 * cannot be listed simply counts as nothing found.
 */
#include "setup/setup_wizard.h"

#include <cstdlib>

#include "web/route_util.h"

#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace orvane::setup {

namespace wizard_detail {

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool exists(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(path_from(p), ec);
}

}  // namespace wizard_detail

using namespace wizard_detail;

namespace sfs = std::filesystem;
using web::Request;


// The longest path a form field takes (PATH_MAX).
constexpr size_t kMaxPathBytes = 4096;

Json wizard_body(Request& req) {
  if (utf8::strip(req.body).empty()) return Json::object();
  Json body;
  try {
    body = req.json();
  } catch (const std::exception&) {
    web::refuse("", "请求内容不是有效的 JSON");
  }
  if (body.is_null()) return Json::object();
  return web::require_record(body);
}

std::string wizard_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) web::refuse(key, std::string(key) + " 必须是文本（当前为" + web::kind_word(*it) + "）");
  std::string text = utf8::strip(it->get<std::string>());
  // Counts bytes, not characters, and is applied before "~" is expanded.
  if (text.size() > kMaxPathBytes) web::refuse(key, std::string(key) + " 过长，不像是一个路径");
  // "~" and "~/…" are the user's home, as a shell reads them
  if (text == "~" || utf8::starts_with(text, "~/")) {
    // With HOME=/home/u, "~/ui" becomes "/home/u/ui". With HOME unset or empty the text stays as
    // typed.
    const char* home = std::getenv("HOME");
    if (home && *home) text = std::string(home) + text.substr(1);
  }
  return text;
}

// `discovery_` reads `options_`, since the parameter has been moved from by then; this relies on
// `options_` being declared before `discovery_` in the class.
SetupWizard::SetupWizard(Settings& settings, const EnvironmentChecker& checker, SetupWizardOptions options)
    : settings_(settings), checker_(checker), options_(std::move(options)), discovery_(settings, options_.tables, options_.running_engine_folder) {}

std::optional<std::string> SetupWizard::find_comfyui_root(const std::string& base_dir) {
  return discovery_.auto_find_comfyui_root(base_dir);
}

// The folder itself wins over its subfolders. Among several subfolders the first one listed wins,
// and the listing has no defined order.
std::optional<std::string> SetupWizard::find_huishi_launcher(const std::string& base_dir) const {
  if (base_dir.empty()) return std::nullopt;
  const std::string here = join(base_dir, HUISHI_LAUNCHER_NAME);
  if (exists(here)) return here;
  std::error_code ec;
  sfs::directory_iterator it(path_from(base_dir), ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // Has its own error code, so an entry that cannot be examined is skipped without ending the
    // search.
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    const std::string candidate = join(join(base_dir, path_str(it->path().filename())), HUISHI_LAUNCHER_NAME);
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace orvane::setup
