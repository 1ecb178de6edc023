#pragma once
// Files of the engine's own folders as replies name them: "input/x.png", "output/sub/x.png",
// "temp/x.png", never where the engine lies on this machine; and such a name read back. The
// engine's addresses: which of them name its outputs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvane::tools {

// The engine's folder of that name ("input", "output", "temp").
using EngineFolderFn = std::function<std::filesystem::path(const char* sub)>;

// The name under the engine folder that holds the file, "<folder>/<inside>"; none for a file
// elsewhere.
std::optional<std::string> engine_file_name(const std::filesystem::path& file, const EngineFolderFn& folder);
// The name for a reply: the engine name when the file is one of the engine's, else the path.
std::string shown_engine_path(const std::filesystem::path& file, const EngineFolderFn& folder);
// A path a page sends: absolute as it is; "input/…", "output/…" or "temp/…" in the engine's
// folder; any other relative one inside the program's folder.
std::filesystem::path page_path(const std::string& text, const std::filesystem::path& app_dir,
                                const EngineFolderFn& folder);

// Whether an http(s) address names the engine at the address we know (`engine_base`): the same
// scheme, host and port.
bool engine_address(const std::string& url, const std::string& engine_base);
// Whether it names the engine's outputs there: its "/view" (or "/api/view") route.
bool engine_view_address(const std::string& url, const std::string& engine_base);

}  // namespace orvane::tools
