// The multipart/form-data reader of the HTTP transport: a body fed piece by piece, text fields
// into the request's form, files into temporary files; and the url-encoded form. Private to the
// transport's sources.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "web/http_text.h"
#include "web/router.h"

namespace orvane::web::detail {

// Fills the form from an application/x-www-form-urlencoded body.
void parse_urlencoded(const std::string& body, std::multimap<std::string, std::string>& form);

// The value of a header parameter (`name="v"` or `name=v`), unquoted.
std::optional<std::string> header_param(std::string_view header, std::string_view name);

constexpr size_t kFieldLimit = 1 << 20;        // one text field of a multipart body
constexpr size_t kFieldsLimit = 4 << 20;       // all of them, every part's names and a charge for each part
constexpr size_t kPartCharge = 64;

// The temporary file of an upload: made new (0600, O_EXCL, never through a link) in the
// system's temporary folder; the path is empty when none could be made.
int open_spool(fs::path& path);

// An open descriptor, closed when it goes.
class SpoolFd {
 public:
  SpoolFd() = default;
  explicit SpoolFd(int fd) : fd_(fd) {}
  SpoolFd(SpoolFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SpoolFd& operator=(SpoolFd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~SpoolFd() { close(); }
  bool is_open() const { return fd_ >= 0; }
  bool write(const char* data, size_t n) { return write_all(fd_, std::string_view(data, n)); }
  bool close() {
    if (fd_ < 0) return true;
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0;
  }

 private:
  int fd_ = -1;
};

// multipart/form-data read piece by piece: text fields into the form, files into temporary files.
class MultipartSink {
 public:
  MultipartSink(Request& r, std::string boundary) : r_(r), delim_("\r\n--" + std::move(boundary)) {
    pending_ = "\r\n";  // the first delimiter has no line end before it
  }

  // False when the content is not multipart as announced.
  void feed(const char* data, size_t n) {
    pending_.append(data, n);
    process();
  }
  void finish() {
    process();
    if (state_ != State::Done) throw HttpError(400, "请求内容不完整");
  }
  bool write_failed() const { return write_failed_; }
  // What the text fields and the parts' names hold in memory so far.
  size_t fields_bytes() const { return fields_bytes_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };

  void process() {
    while (true) {
      switch (state_) {
        case State::Preamble: {
          size_t at = pending_.find(delim_);
          if (at == std::string::npos) {
            keep_tail(delim_.size());
            return;
          }
          pending_.erase(0, at + delim_.size());
          state_ = State::AfterDelimiter;
          break;
        }
        case State::AfterDelimiter: {
          if (pending_.size() < 2) return;
          if (pending_.compare(0, 2, "--") == 0) {
            state_ = State::Done;
            pending_.clear();
            return;
          }
          size_t eol = pending_.find("\r\n");
          if (eol == std::string::npos) {
            if (pending_.size() > 1024) throw HttpError(400, "请求内容不完整");
            return;
          }
          pending_.erase(0, eol + 2);
          state_ = State::Headers;
          break;
        }
        case State::Headers: {
          size_t end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (pending_.size() > kHeaderLimit) throw HttpError(400, "请求内容不完整");
            return;
          }
          begin_part(pending_.substr(0, end + 2));
          pending_.erase(0, end + 4);
          state_ = State::Body;
          break;
        }
        case State::Body: {
          size_t at = pending_.find(delim_);
          if (at == std::string::npos) {
            // keep what could be the start of a delimiter
            size_t keep = std::min(pending_.size(), delim_.size() - 1);
            write_part(pending_.data(), pending_.size() - keep);
            pending_.erase(0, pending_.size() - keep);
            return;
          }
          write_part(pending_.data(), at);
          end_part();
          pending_.erase(0, at + delim_.size());
          state_ = State::AfterDelimiter;
          break;
        }
        case State::Done:
          pending_.clear();
          return;
      }
    }
  }

  void keep_tail(size_t n) {
    if (pending_.size() > n) pending_.erase(0, pending_.size() - n);
  }

  void begin_part(const std::string& headers) {
    part_ = Part();
    size_t pos = 0;
    while (pos < headers.size()) {
      size_t eol = headers.find("\r\n", pos);
      if (eol == std::string::npos) eol = headers.size();
      std::string_view line(headers.data() + pos, eol - pos);
      pos = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (iequals(name, "Content-Disposition")) {
        part_.field = header_param(value, "name").value_or("");
        if (auto fn = header_param(value, "filename")) {
          part_.is_file = true;
          part_.filename = *fn;
        }
      } else if (iequals(name, "Content-Type")) {
        part_.content_type = std::string(value);
      }
    }
    // The part's names stay in memory as long as the request: they count like text, and a
    // part that spends the budget is refused before anything of it is kept.
    charge_fields(kPartCharge + part_.field.size() + part_.filename.size() + part_.content_type.size());
    // A part with a file name, even an empty one, is a file (the page's empty file input).
    if (part_.is_file) {
      UploadedFile uf;
      uf.field = part_.field;
      uf.filename = part_.filename;
      uf.content_type = part_.content_type;
      part_.out = SpoolFd(open_spool(uf.path));
      part_.file_index = r_.files.size();
      r_.files.push_back(std::move(uf));
      if (!part_.out.is_open()) write_failed_ = true;
    }
  }

  // Text fields are held in memory: each and all of them are capped.
  void charge_fields(size_t n) {
    fields_bytes_ += n;
    if (fields_bytes_ > kFieldsLimit) throw HttpError(413, "请求内容过大（上限 " + mib(kFieldsLimit) + "）");
  }

  void write_part(const char* data, size_t n) {
    if (n == 0) return;
    if (part_.is_file && r_.check_file_head && !part_.head_checked) {
      part_.head.append(data, std::min(n, Request::kFileHeadBytes - part_.head.size()));
      if (part_.head.size() >= Request::kFileHeadBytes) check_head();
    }
    if (part_.is_file) {
      if (part_.out.is_open() && !part_.out.write(data, n)) write_failed_ = true;
      r_.files[part_.file_index].size += n;
    } else {
      if (part_.text.size() + n > kFieldLimit) throw HttpError(413, "请求内容过大（上限 " + mib(kFieldLimit) + "）");
      charge_fields(n);
      part_.text.append(data, n);
    }
  }

  // The route's check of a file's first bytes; it may refuse the request (BodyRefused).
  void check_head() {
    part_.head_checked = true;
    r_.check_file_head(r_.files[part_.file_index], part_.head);
  }

  void end_part() {
    if (part_.is_file && r_.check_file_head && !part_.head_checked) check_head();
    if (part_.is_file) {
      if (!part_.out.close()) write_failed_ = true;
    } else if (!part_.field.empty() || !part_.text.empty()) {
      r_.form.emplace(part_.field, std::move(part_.text));
    }
    part_ = Part();
  }

  struct Part {
    bool is_file = false;
    std::string field, filename, content_type, text;
    std::string head;  // the first bytes of a file, for the route's check
    bool head_checked = false;
    SpoolFd out;
    size_t file_index = 0;
  };

  Request& r_;
  std::string delim_;
  std::string pending_;
  State state_ = State::Preamble;
  Part part_;
  bool write_failed_ = false;
  size_t fields_bytes_ = 0;
};

}  // namespace orvane::web::detail
