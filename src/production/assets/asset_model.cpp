/*
 * Builds new asset records as JSON maps and works out the ids that name them. An id is a hash over
 * kind, owner and view, and for a video clip also over a fingerprint of its prompt, so code that
 * knows these parts can compute an id without looking the record up. make_asset and asset_id_for
 * both go through stable_id, which keeps their results equal. Nothing is stored here; the caller
 * receives the record by value.
 */
#include "production/assets/asset_model.h"

#include <openssl/evp.h>


#include "base/fs.h"

namespace orvane::production {
namespace {

std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return to_hex(digest, len);
}

}  // namespace

std::string stable_id(const std::string& kind, const std::string& owner_ref,
                      const std::string& view, const std::string& content_hash) {
  std::string raw = kind + "|" + owner_ref + "|" + view;
  // Without a hash the last bar is left out too: kind script, owner s1 and no view hash the text
  // script|s1| and nothing more.
  if (!content_hash.empty()) raw += "|" + content_hash;
  return "A" + md5_hex(raw).substr(0, 10);
}

std::string asset_id_for(const std::string& kind, const std::string& owner_ref,
                         const std::string& view, const std::string& content_hash) {
  return stable_id(kind, owner_ref, view, content_hash);
}

std::string video_content_fingerprint(const std::string& prompt) {
  if (prompt.empty()) return "";
  return md5_hex(prompt).substr(0, 8);
}

Json make_asset(const std::string& kind, const std::string& owner_ref, const std::string& prompt,
                const std::string& stage_source, const std::string& owner_display,
                const std::string& view, Json depends_on, Json extra) {
  // A clip with a changed prompt gets a new id, while other kinds keep theirs when the prompt
  // changes.
  const std::string content_hash =
      kind == KIND_STORYBOARD_VIDEO ? video_content_fingerprint(prompt) : std::string();
  const std::string now = local_time("%Y-%m-%d %H:%M:%S");
  Json a = Json::object();
  a["asset_id"] = stable_id(kind, owner_ref, view, content_hash);
  a["kind"] = kind;
  a["owner_ref"] = owner_ref;
  a["owner_display"] = owner_display.empty() ? owner_ref : owner_display;
  a["view"] = view;
  a["stage_source"] = stage_source;
  a["prompt"] = prompt;
  a["state"] = STATE_PROMPT_READY;
  a["media_path"] = nullptr;
  a["media_url"] = nullptr;
  a["media_type"] = nullptr;
  a["task_id"] = nullptr;
  a["seed"] = nullptr;
  a["depends_on"] = truthy(depends_on) ? std::move(depends_on) : Json::array();
  a["extra"] = truthy(extra) ? std::move(extra) : Json::object();
  a["error"] = nullptr;
  a["history"] = Json::array();
  a["created_at"] = now;
  a["updated_at"] = now;
  return a;
}

std::string task_type_for_kind(const std::string& kind) {
  if (kind == KIND_CHARACTER_IMAGE) return "character_three_view";
  if (kind == KIND_STORYBOARD_SEGMENT) return "storyboard_video_segment";
  return kind;
}

}  // namespace orvane::production
