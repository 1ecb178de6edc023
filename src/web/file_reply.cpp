// File replies: a file's reply with its type, validators and disposition, the conditional
// request that turns it into 304, and the header forms they use.
#include "web/file_reply.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "base/clock.h"
#include "base/fs.h"
#include "base/url.h"

namespace orvane::web {

// Only the text after the last dot of the last path component counts, in lower case: "Photo.JPG"
// gives image/jpeg, while "a.tar.gz" is looked up as "gz" and falls back to
// application/octet-stream.
std::string mime_type_for(std::string_view filename) {
  static const std::map<std::string, std::string> table = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"md", "text/markdown; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/x-wav"}, {"ogg", "audio/ogg"}, {"m4a", "audio/mp4"},
      {"flac", "audio/flac"}, {"aac", "audio/aac"}, {"zip", "application/zip"},
      {"pdf", "application/pdf"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"map", "application/json"},
      {"wasm", "application/wasm"}, {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  // The directory part goes first, so that a dot in a folder name, as in "v1.2/readme", is not
  // taken for an extension.
  size_t slash = filename.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= base.size()) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of a
  // UTF-8 name can be.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

std::string content_disposition(std::string_view disposition, std::string_view filename) {
  std::string clean;
  // A line break in the name would end the header early, so these characters are dropped before
  // either form is built.
  for (char c : filename)
    if (c != '\r' && c != '\n' && c != '\0') clean += c;
  bool ascii = true;
  for (unsigned char c : clean)
    if (c >= 0x80 || c < 0x20) ascii = false;
  // Inside a quoted header string, a quote or backslash must be preceded by a backslash, or the
  // value would end or change at that point.
  auto quoted = [](std::string_view v) {
    std::string q = "\"";
    for (char c : v) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  std::string out(disposition);
  if (ascii) return out + "; filename=" + quoted(clean);
  // Clients that don't read filename* get the ASCII remains of the name. "报告.pdf" leaves ".pdf",
  // and "报告" leaves nothing and becomes "download"; the full name follows in the UTF-8 form.
  std::string fallback;
  for (unsigned char c : clean)
    if (c >= 0x20 && c < 0x80) fallback += static_cast<char>(c);
  out += "; filename=" + quoted(fallback.empty() ? "download" : fallback);
  out += "; filename*=UTF-8''" + url_quote(clean);
  return out;
}

// Day and month names come from fixed tables, so the process locale can't alter them. Time zero
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Accepts just the form http_date writes. Empty text doesn't match and gives nullopt, which
// apply_conditional relies on when there is no date to compare.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone. Its failure value
  // is -1, so the second before the epoch counts as unreadable too.
  std::time_t tt = timegm(&tm);
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt);
}

namespace {

// The file clock may count from another epoch than the system clock, so the time must be converted
// before it is formatted or compared as a date.
std::chrono::system_clock::time_point to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t));
}

// The tag is the modification time in nanoseconds and the size, both in hex, so a size of 4096
// ends it in "-1000". The quotes belong to the tag and take part in the comparison. Content is not
// read.
std::string etag_of(const FileBody& f) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(f.mtime.time_since_epoch()).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(ns),
                static_cast<unsigned long long>(f.size));
  return buf;
}

}  // namespace

namespace detail {

// Turns a file reply into 304 when the request's validators say the client holds this version.
void apply_conditional(const Request& req, Reply& reply) {
  if (!reply.file || reply.status != 200) return;
  if (req.method != "GET" && req.method != "HEAD") return;
  bool not_modified = false;
  std::string inm = req.header("If-None-Match");
  // Tags take precedence: when If-None-Match is present, the date is not looked at, even if no tag
  // matches.
  if (!inm.empty()) {
    std::string etag = reply.header("ETag");
    size_t pos = 0;
    // Walks the comma-separated list. For "a", W/"b" the first round compares "a"; the second
    // trims the space, drops the weak mark and compares "b".
    while (pos <= inm.size()) {
      size_t comma = inm.find(',', pos);
      std::string tag = inm.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      while (!tag.empty() && tag.front() == ' ') tag.erase(0, 1);
      while (!tag.empty() && tag.back() == ' ') tag.pop_back();
      if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
      if (tag == "*" || tag == etag) not_modified = true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  } else if (auto ims = parse_http_date(req.header("If-Modified-Since"))) {
    // HTTP dates carry whole seconds. Without the cut, a file changed at 10:00:00.7 would look
    // newer than the 10:00:00 the client was given, and would be sent again each time.
    auto mtime = std::chrono::time_point_cast<std::chrono::seconds>(to_system(reply.file->mtime));
    if (mtime <= *ims) not_modified = true;
  }
  if (!not_modified) return;
  // Headers are left alone, so the 304 still carries the ETag and cache lines set by send_file.
  reply.status = 304;
  reply.file.reset();
  reply.body.clear();
}

}  // namespace detail

Reply send_file(const fs::path& path, const FileOptions& opts) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw HttpError(404);
  FileBody body;
  body.path = path;
  body.size = fs::file_size(path, ec);
  // The file can vanish after the check above, so a failed size or time query is also answered as
  // not found.
  if (ec) throw HttpError(404);
  body.mtime = fs::last_write_time(path, ec);
  if (ec) throw HttpError(404);
  // The download name also decides the type: "a.bin" offered as "x.pdf" is sent as application/pdf
  // unless a mimetype is given.
  std::string name = opts.download_name.empty() ? path_str(path.filename()) : opts.download_name;
  Reply r;
  r.content_type = opts.mimetype.empty() ? mime_type_for(name) : opts.mimetype;
  int age = opts.max_age.value_or(0);
  // no-cache lets the client keep a copy but makes it ask again before use; the validators set
  // below are what let that question end in a 304.
  r.set_header("Cache-Control", "no-cache, max-age=" + std::to_string(age));
  r.set_header("Expires", http_date(wall_point(io_clock().now() + age)));
  r.set_header("Last-Modified", http_date(to_system(body.mtime)));
  r.set_header("ETag", etag_of(body));
  if (opts.as_attachment) r.set_header("Content-Disposition", content_disposition("attachment", name));
  // Moved last, because the date and tag above are read from body.
  r.file = std::move(body);
  return r;
}

Reply send_from_directory(const fs::path& root, std::string_view relative, const FileOptions& opts) {
  if (relative.empty()) throw HttpError(404);
  fs::path target;
  try {
    target = safe_join(root, relative);
  } catch (const std::exception&) {
    // A path that safe_join refuses gets the same answer as a file that doesn't exist.
    throw HttpError(404);
  }
  return send_file(target, opts);
}

}  // namespace orvane::web
