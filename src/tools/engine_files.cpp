/*
 * Translates between full paths and the short names of files in the engine's folders, and
 * recognises the engine's own addresses. Replies go through shown_engine_path, and page_path reads
 * the names back, so a page can return what it was given. Both directions share one list of folder
 * names and work on the text of the path alone, without asking whether a file exists.
 */
#include "tools/engine_files.h"

#include "base/fs.h"
#include "base/url.h"

namespace orvane::tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEngineFolders[] = {"input", "output", "temp"};

}  // namespace

std::optional<std::string> engine_file_name(const fs::path& file, const EngineFolderFn& folder) {
  if (!folder || file.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path p = fs::absolute(file, ec).lexically_normal();
  // With the output folder at "/e/output", the file "/e/output/s/x.png" has the relative path
  // "s/x.png" and becomes "output/s/x.png". Against "/e/input" the same file gives
  // "../output/s/x.png", and the leading ".." rules that folder out.
  for (const char* sub : kEngineFolders) {
    const fs::path root = fs::absolute(folder(sub), ec).lexically_normal();
    if (root.empty()) continue;
    const fs::path rel = p.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    return (fs::path(sub) / rel).generic_string();
  }
  return std::nullopt;
}

std::string shown_engine_path(const fs::path& file, const EngineFolderFn& folder) {
  if (auto name = engine_file_name(file, folder)) return *name;
  return path_str(file);
}

fs::path page_path(const std::string& text, const fs::path& app_dir, const EngineFolderFn& folder) {
  const fs::path p = path_from(text);
  if (p.is_absolute()) return p;
  // An empty path has no first component, so it must be handled before the line below reads one.
  if (p.empty()) return app_dir / p;
  // Whole components are compared, so "outputs/x.png" stays in the program folder. The result may
  // still contain "..", and callers must check where it leads.
  const std::string first = path_str(*p.begin());
  if (folder)
    for (const char* sub : kEngineFolders)
      if (first == sub) return folder(sub) / p.lexically_relative(sub);
  return app_dir / p;
}

bool engine_address(const std::string& url, const std::string& engine_base) {
  const auto parts = parse_http_url(url);
  const auto engine = parse_http_url(engine_base);
  return parts && engine && parts->scheme == engine->scheme && parts->host == engine->host && parts->port == engine->port;
}

bool engine_view_address(const std::string& url, const std::string& engine_base) {
  if (!engine_address(url, engine_base)) return false;
  // Reading the parsed address without a test is allowed here, because engine_address returns true
  // only if the same text parsed.
  const std::string path = parse_http_url(url)->path();
  return path == "/view" || path == "/api/view";
}

}  // namespace orvane::tools
