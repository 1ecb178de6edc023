// Small helpers shared by the asset library's sources.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/errors.h"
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

// The mark of the library's log lines.
inline constexpr char kTag[] = "[asset_library] ";

// The index's list under `key` (TypeError when it is not a list).
inline Json& member_list(Json& idx, const char* key) {
  Json& list = idx[key];
  if (!list.is_array()) throw TypeError(std::string("索引的 ") + key + " 不是列表");
  return list;
}

// The same without a change: an empty list when there is none.
inline const Json& member_list(const Json& idx, const char* key) {
  static const Json empty = Json::array();
  auto it = idx.find(key);
  if (it == idx.end()) return empty;
  if (!it->is_array()) throw TypeError(std::string("索引的 ") + key + " 不是列表");
  return *it;
}

// The list member of an index taken out by value (a temporary index may be passed).
Json take_list(Json idx, const char* key);
// (value or "") for text fields that are compared stripped.
std::string text_or_empty(const Json& v, const char* what);

// Whether rec[key] is that text.
inline bool field_is(const Json& r, const char* key, std::string_view value) {
  const Json& v = jget(r, key);
  return v.is_string() && v.get_ref<const std::string&>() == value;
}

// `stored` (an object, else a new one) with the members of `given` set over it.
Json merged_extra(const Json& stored, const Json& given);
// created_at as text, a missing one as "".
std::string created_text(const Json& r);

}  // namespace orvane::production::asset_detail
