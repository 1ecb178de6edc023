// Records and the system's JSON text forms.
//   Json          records in insertion order (JsonMap: hashed look-up), never the sorted kind
//   dump_stored   stored files: indent 2, non-ASCII as is, "\n" line breaks, no final newline
//   dump_stream   event-stream / one-line form: ", " and ": ", non-ASCII as is
//   dump_reply    plain JSON replies: keys sorted, compact, \uXXXX escapes, final "\n"
// Floats are written like Python's repr ("12.0", "1e-05"); ints stay ints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_map.h"

namespace orvane {

using Json = nlohmann::basic_json<JsonMap>;

struct DumpOptions {
  int indent = -1;              // -1: one line
  bool ensure_ascii = false;    // escape non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  bool sort_keys = false;
  std::string item_sep = ", ";  // Python's defaults; with indent the item separator is ","
  std::string key_sep = ": ";
  bool allow_nan = true;        // NaN / Infinity / -Infinity written as Python writes them
};

// Python json.dumps with the given options.
std::string dumps(const Json& value, const DumpOptions& opts = {});

std::string dump_stored(const Json& value);
std::string dump_stream(const Json& value);
// head + dump_stream(value) + tail, made in one piece.
std::string dump_stream(const Json& value, std::string_view head, std::string_view tail);
std::string dump_reply(const Json& value);
// The options of dump_stream and of dump_reply (without its final "\n").
const DumpOptions& stream_options();
const DumpOptions& reply_options();
// Appends the text of value, or of a text as a JSON string, in a one-line form (indent -1) to
// out: pieces of a larger text written from records in place.
void append_json(std::string& out, const Json& value, const DumpOptions& opts);
void append_json_text(std::string& out, std::string_view text, const DumpOptions& opts);

// Strict parse (a leading UTF-8 byte-order mark is skipped); throws JSONDecodeError
// with the position in characters. Bad UTF-8 throws UnicodeDecodeError.
Json parse_json(std::string_view text);
// Reads a whole file and parses it. FileNotFoundError / OSError when it cannot be read,
// UnicodeDecodeError / JSONDecodeError when it was read but is damaged.
Json read_json_file(const std::filesystem::path& path);

// Truthiness: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

// dict.get(key, default) on a record (non-objects give the default).
const Json& jget(const Json& obj, std::string_view key);  // null when absent
std::string jstr(const Json& obj, std::string_view key, std::string_view def = "");
int64_t jint(const Json& obj, std::string_view key, int64_t def = 0);
double jnum(const Json& obj, std::string_view key, double def = 0.0);
bool jbool(const Json& obj, std::string_view key, bool def = false);

}  // namespace orvane
