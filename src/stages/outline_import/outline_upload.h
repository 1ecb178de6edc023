// The storing half of the outline upload: the art-style declarations of an outline's video
// prompts, the natural order of shot ids, and the re-upload guard over the upload history.
//
//   detect_overview_art_style            the style the prompts declare, by keyword score
//   get_style_decl_re                    the declaration pattern (compiled once)
//   rewrite_style_decl_in_prompt         first declaration sentence -> the target style's
//   rewrite_overview_style_declarations  every shot, in place; the number of prompts changed
//   shot_natural_key                     S<scene>-<shot>[-<suffix>] before every other id
//   outline_fingerprint                  SHA-256 of the sorted-key JSON text
//   check_old_episode_reupload           refuses an outline equal to an earlier, not the latest, upload
//   record_outline_upload                appends to meta.outline_upload_history (50 kept)
//
// The style operations raise what they meet (AttributeError, TypeError) to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/regex.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::stages {

// The keywords that mark a declaration sentence, as pattern alternatives.
extern const char* const STYLE_DECL_KW;

// A style key of the keyword table, or nothing when no prompt declares a style.
std::optional<std::string> detect_overview_art_style(const Json& po_data);
const Regex& get_style_decl_re();

struct PromptRewrite {
  std::string prompt;     // new or unchanged
  bool changed = false;
};
PromptRewrite rewrite_style_decl_in_prompt(const std::string& video_prompt, const std::string& target_style);
int rewrite_overview_style_declarations(Json& po_data, const std::string& target_style);

// (0, scene, shot, suffix) for a well-formed id, (1, 0, 0, text) otherwise; numbers are
// decimal digit strings without leading zeros (any Unicode decimal digits read).
struct ShotKey {
  int rank = 1;
  std::string scene, shot;
  std::string text;
};
bool operator<(const ShotKey& a, const ShotKey& b);
bool operator==(const ShotKey& a, const ShotKey& b);
ShotKey shot_natural_key(const Json& shot_id);

// 64 lower-case hex digits; empty when the outline has no canonical text.
std::string outline_fingerprint(const Json& po_data);
// (blocked, message). A meta that cannot be read counts as an empty history.
std::pair<bool, std::string> check_old_episode_reupload(ProjectStore& store, const std::string& pid,
                                                        const std::string& fp);
// One read-modify-write of the meta; never fails (a failure is logged).
void record_outline_upload(ProjectStore& store, const std::string& pid, const std::string& fp,
                           const std::string& mode, const Json& po_data);
inline constexpr size_t kUploadHistoryKeep = 50;

}  // namespace orvane::stages
