/*
 * Turns a prompt's history entry into a flat list of file records, each with an address for
 * fetching it. collect_output_files walks the output nodes and hands each entry to add_record,
 * which checks the name and builds the address with engine_view_url. Missing or misshapen parts of
 * the history lead to fewer records or an empty array.
 */
#include "engine/output_files.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"

namespace orvane::engine {

namespace {

std::string text_or(const Json& entry, const char* key, const std::string& def) {
  const Json& v = jget(entry, key);
  if (v.is_null()) return def;
  return v.is_string() ? v.get<std::string>() : py::str(v);
}

void add_record(Json& out, const std::string& kind, const Json& entry, const std::string& base_url) {
  const Json& fn = jget(entry, "filename");
  // One bad entry is logged and dropped; the rest are still collected.
  if (!fn.is_string() || !is_plain_name(fn.get<std::string>())) {
    log_line("[comfyui] ⚠ 跳过文件名无效的产物: " + py::repr(fn));
    return;
  }
  const std::string filename = fn.get<std::string>();
  const std::string subfolder = text_or(entry, "subfolder", "");
  const std::string type = text_or(entry, "type", "output");
  Json rec = Json::object();
  // This is the media kind; the engine's own type, "output" by default, goes only into the
  // address.
  rec["type"] = kind;
  rec["filename"] = filename;
  rec["subfolder"] = subfolder;
  rec["url"] = engine_view_url(base_url, filename, subfolder, type);
  out.push_back(std::move(rec));
}

}  // namespace

std::string engine_view_url(const std::string& base_url, const std::string& filename, const std::string& subfolder,
                            const std::string& type) {
  // A subfolder "a/b c" is sent as "a/b%20c".
  return base_url + "/view?filename=" + url_quote(filename, "/") + "&subfolder=" + url_quote(subfolder, "/") +
         "&type=" + url_quote(type, "/");
}

bool is_video_name(const std::string& filename) {
  const std::string lower = utf8::lower(filename);
  for (const char* ext : {".mp4", ".webm", ".mov", ".avi", ".mkv", ".m4v"})
    if (utf8::ends_with(lower, ext)) return true;
  return false;
}

Json collect_output_files(const Json& history, const std::string& prompt_id, const std::string& base_url) {
  Json out = Json::array();
  if (!history.is_object() || !history.contains(prompt_id)) return out;
  const Json& outputs = jget(history[prompt_id], "outputs");
  if (!outputs.is_object()) return out;
  for (const auto& [nid, node_out] : outputs.items()) {
    const Json& images = jget(node_out, "images");
    // Videos can be listed under "images" too, so the extension decides the kind here, while
    // entries under "gifs" count as video whatever their extension.
    if (images.is_array())
      for (const auto& e : images) add_record(out, is_video_name(jstr(e, "filename")) ? "video" : "image", e, base_url);
    const Json& gifs = jget(node_out, "gifs");
    if (gifs.is_array())
      for (const auto& e : gifs) add_record(out, "video", e, base_url);
  }
  return out;
}

}  // namespace orvane::engine
