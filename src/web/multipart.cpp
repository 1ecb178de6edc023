/*
 * Splits url-encoded bodies into form pairs, picks single parameters out of header values and
 * creates upload files, the last two serving MultipartSink as it opens a part.
 */
#include "web/multipart.h"

#include <fcntl.h>

#include "base/fs.h"
#include "base/url.h"

namespace orvane::web::detail {

void parse_urlencoded(const std::string& body, std::multimap<std::string, std::string>& form) {
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    // Splitting comes before decoding, so an encoded "&" or "=" stays part of its value. "a=1&&b"
    // gives a with "1" and b with an empty text.
    size_t eq = part.find('=');
    form.emplace(url_decode(part.substr(0, eq), true),
                 eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1), true));
  }
}

std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    std::string_view part = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    pos = semi == std::string_view::npos ? header.size() : semi + 1;
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || !iequals(part.substr(0, eq), name)) continue;
    std::string_view v = part.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (size_t i = 1; i < v.size(); ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) {
          out += v[++i];
        } else if (v[i] == '"') {
          break;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

int open_spool(fs::path& path) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (!ec) {
    for (int i = 0; i < 8; ++i) {
      path = dir / ("orvane-upload-" + random_hex(16));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
      // Only a name already taken is worth another random one; other errors would repeat.
      if (errno != EEXIST) break;
    }
  }
  // An empty path tells Request's destructor that there is no file to remove. On success the
  // caller owns the descriptor.
  path.clear();
  return -1;
}

}  // namespace orvane::web::detail
