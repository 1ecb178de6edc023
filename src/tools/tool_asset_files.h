// File helpers of the material library and the canvas: names and extensions, copies that take
// their final name exclusively, a private temporary folder, and the streamed HTTP GET.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "engine/file_fetch.h"

namespace orvane::tools {

namespace fs = std::filesystem;

// Last component of a name sent by a client ("/" and "\" both separate).
std::string last_component(std::string_view name);
// Extension of the last component, dot included: from its last dot, when a character other than
// "." comes before that dot; "" otherwise (".env", "notes", "..png").
std::string name_extension(std::string_view name);
// The last component cut, at a character's end, to a length every file system takes with the
// library's prefixes and suffixes; a short extension is kept.
std::string fitting_file_name(std::string_view name);

// First non-empty value of a parameter in the URL's query (form decoding: "%XX", "+" as space);
// "" when there is none.
std::string query_value(std::string_view url, std::string_view key);
// A requested name without extension takes the extension of the URL's `filename` parameter.
std::string complete_file_name(const std::string& requested, const std::string& url);

// Whether a file of that name may be shown in the page (images but SVG, video, audio); every
// other file is sent as an attachment.
bool shown_inline(const std::string& filename);

// Copies src into dir under a hidden temporary name of its own (content, access and modification
// times, flushed to disk). OSError / FileNotFoundError on failure; nothing is left then.
fs::path copy_to_temp(const fs::path& src, const fs::path& dir);
// Gives the file `temp` the first name of name_for(0), name_for(1), ... that nothing in its folder
// holds (never replacing anything) and drops the temporary name. Returns the final path.
fs::path claim_name(const fs::path& temp, const std::function<std::string(int attempt)>& name_for);

// A folder of its own under the system's temporary folder, removed with its content at the end.
class PrivateTempDir {
 public:
  explicit PrivateTempDir(const std::string& prefix);
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The downloads' one limits record.
using engine::FetchLimits;
// Addresses the user gives (import, download): up to 5 redirects followed.
inline FetchLimits url_fetch_limits() {
  FetchLimits l;
  l.max_redirects = 5;
  return l;
}
// The cloud engine's outputs: 300 s a wait, no redirect.
inline FetchLimits cloud_fetch_limits() {
  FetchLimits l;
  l.timeout = 300;
  return l;
}

struct FetchResult {
  int status = 0;       // of the final answer
  uint64_t bytes = 0;   // body bytes handed on (status 200 only)
  bool stopped = false;  // the receiver asked to stop
};

// GET of an http or https address with nothing but the client's own headers, through the one
// fetch (engine/file_fetch.h). Redirects are followed up to the limit, each hop http or https.
// on_head sees the final status first (false stops); the body reaches on_piece only for status
// 200, piece by piece (false stops). Refused addresses and an oversized body: ValueError; too
// many redirects: RuntimeError; no connection: RequestConnectionError; a time-out: Timeout; a
// body cut off: ConnectionError; a file not written: OSError.
FetchResult http_fetch(const std::string& url, const FetchLimits& limits,
                       const std::function<bool(int status)>& on_head,
                       const std::function<bool(const char* data, size_t size)>& on_piece);
// The same GET into `target` (a temporary beside it takes the body and then its place; a
// status other than 200 leaves the target as it was).
FetchResult fetch_to_file(const std::string& url, const fs::path& target, const FetchLimits& limits);

}  // namespace orvane::tools
