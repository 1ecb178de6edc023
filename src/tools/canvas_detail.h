// What the canvas sources share: request reading, replies and the stored-file form.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "web/router.h"

namespace orvane::tools::canvas_detail {

// A refusal with its status and message, answered as {"ok": false, "error": message}.
struct Refusal {
  int status;
  std::string error;
};

web::Reply ok_reply(Json body);
web::Reply error_reply(const std::string& error, int status);

// The body as JSON whatever the content type; missing, invalid or empty-valued: {}; any other
// value that is no object raises TypeError.
Json lenient_body(const web::Request& req);
// A name field: missing or empty-valued gives def; text as is; other values in their text form.
// A list, a record or a name over kMaxNameChars is refused.
inline constexpr size_t kMaxNameChars = 100;
std::string name_field(const Json& body, const char* key, const std::string& def);

// A stored JSON file read strictly (a leading byte-order mark does not parse).
Json read_stored_json(const std::filesystem::path& path);
// The same for a route: a file that does not parse is refused (422) in the user's words, naming
// `what` ("画布文件", "画布模板文件"), with the reader's own text in the log.
Json read_stored_document(const std::filesystem::path& path, const std::string& what);

// A list entry {name, file, mtime, size}; mtime 0 when the time cannot be read, a size that
// cannot be read raises.
Json file_entry(const std::filesystem::path& path, const std::string& name);
// Sorted by mtime, newest first, stable.
Json newest_first(Json items);

}  // namespace orvane::tools::canvas_detail
