// Small helpers shared by the asset library's sources.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::production::asset_detail {

// Local time as "%Y-%m-%d %H:%M:%S".
std::string now_text();
// Folder name of a library: "global" for an empty pid; ValueError unless a plain name.
std::string library_folder(const std::string& pid);
// A plain name (ValueError otherwise); `what` names it in the message.
void check_plain(const std::string& name, const char* what);
// Every "\" replaced by "/".
std::string slashes(std::string_view s);
// Extension of the last path component, from its last dot (leading dots do not count),
// case kept; "" when there is none.
std::string extension_of(const std::string& path);
// ".mp4", ".webm" or ".gif", case-sensitive.
bool is_video_ext(const std::string& ext);
// Creates `dest` exclusively (false when it exists already); OSError on other failures.
bool reserve_file(const std::filesystem::path& dest);
// Copies content, permission bits and modification time, overwriting `dest`.
void copy_with_times(const std::filesystem::path& src, const std::filesystem::path& dest);
// rec[key], KeyError when absent.
const Json& require(const Json& rec, const char* key);
// The mark of media made from an earlier prompt, dropped once the asset's media changes.
inline constexpr char kPromptChanged[] = "prompt_changed";
void forget_prompt_change(Json& rec);

}  // namespace orvane::production::asset_detail
