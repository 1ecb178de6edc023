#include "web/http_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/url.h"
#include "web/errors.h"

namespace orvane::web {

namespace {

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string mib(uint64_t n) {
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1ull << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " 字节";
}

void parse_urlencoded(const std::string& body, std::multimap<std::string, std::string>& form) {
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    form.emplace(url_decode(part.substr(0, eq), true),
                 eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1), true));
  }
}

// Reads the body through the server's content reader, within the limits.
void read_body(Request& r, const httplib::ContentReader& reader, const HttpServerOptions& opts) {
  std::string ct = r.header("Content-Type");
  bool multipart = istarts_with(ct, "multipart/form-data");
  uint64_t limit = multipart ? opts.upload_body_limit : opts.json_body_limit;
  std::string too_large = std::string(multipart ? "上传文件过大" : "请求内容过大") + "（上限 " + mib(limit) + "）";
  std::string cl = r.header("Content-Length");
  if (!cl.empty()) {
    try {
      if (std::stoull(cl) > limit) throw HttpError(413, too_large);
    } catch (const HttpError&) {
      throw;
    } catch (...) {
      throw HttpError(400, "Content-Length 无效");
    }
  }
  // Without a length or chunks a request has no body (reading would wait for the peer to close).
  if (cl.empty() && !istarts_with(r.header("Transfer-Encoding"), "chunked")) return;
  uint64_t total = 0;
  bool over = false;
  bool ok;
  if (multipart) {
    struct Part {
      bool is_file = false;
      std::string field, text;
      std::unique_ptr<std::ofstream> out;
      size_t file_index = 0;
    };
    Part part;
    bool write_failed = false;
    auto flush_part = [&] {
      if (part.out) {
        part.out->close();
        if (!*part.out) write_failed = true;
        part.out.reset();
      } else if (!part.field.empty() || !part.text.empty()) {
        r.form.emplace(part.field, std::move(part.text));
      }
      part = Part();
    };
    bool any = false;
    ok = reader(
        [&](const httplib::MultipartFormData& f) {
          if (any) flush_part();
          any = true;
          part.field = f.name;
          if (!f.filename.empty()) {
            UploadedFile uf;
            uf.field = f.name;
            uf.filename = f.filename;
            uf.content_type = f.content_type;
            uf.path = fs::temp_directory_path() / ("orvane-upload-" + random_hex(8));
            part.out = std::make_unique<std::ofstream>(uf.path, std::ios::binary);
            if (!*part.out) {
              write_failed = true;
              return false;
            }
            part.is_file = true;
            part.file_index = r.files.size();
            r.files.push_back(std::move(uf));
          }
          return true;
        },
        [&](const char* data, size_t n) {
          total += n;
          if (total > limit) {
            over = true;
            return false;
          }
          if (part.out) {
            part.out->write(data, static_cast<std::streamsize>(n));
            r.files[part.file_index].size += n;
            if (!*part.out) {
              write_failed = true;
              return false;
            }
          } else {
            part.text.append(data, n);
          }
          return true;
        });
    if (any) flush_part();
    if (write_failed && !over) throw HttpError(500, "无法写入上传文件的临时副本");
  } else {
    ok = reader([&](const char* data, size_t n) {
      total += n;
      if (total > limit) {
        over = true;
        return false;
      }
      r.body.append(data, n);
      return true;
    });
    if (ok && istarts_with(ct, "application/x-www-form-urlencoded")) parse_urlencoded(r.body, r.form);
  }
  if (over) throw HttpError(413, too_large);
  if (!ok) throw HttpError(400, "请求内容不完整");
}

std::string failure_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return failure_kind(e) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void close_quietly(StreamBody& stream) {
  try {
    stream.close();
  } catch (...) {
    log_err_line("[http] event stream failed while closing: " + failure_text(std::current_exception()));
  }
}

void fill_response(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.stream) {
    auto stream = reply.stream;
    auto ended = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        reply.content_type,
        [stream, ended](size_t, httplib::DataSink& sink) {
          std::optional<std::string> piece;
          try {
            piece = stream->next();
          } catch (...) {
            // A failing stream ends its own reply, never the server.
            log_err_line("[http] event stream failed, reply ended: " + failure_text(std::current_exception()));
            *ended = true;
            close_quietly(*stream);
            return false;
          }
          if (!piece) {
            *ended = true;
            sink.done();
            return true;
          }
          if (!piece->empty() && !sink.write(piece->data(), piece->size())) {
            *ended = true;
            close_quietly(*stream);
            return false;
          }
          return true;
        },
        [stream, ended](bool) {
          if (!*ended) {
            *ended = true;
            close_quietly(*stream);
          }
        });
    return;
  }
  if (reply.file) {
    int fd = ::open(reply.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res.status = 404;
      res.set_content("<!doctype html><title>404 Not Found</title><h1>404 Not Found</h1>\n",
                      "text/html; charset=utf-8");
      return;
    }
    struct stat st {};
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : reply.file->size;
    if (size == 0) {
      ::close(fd);
      res.set_content("", reply.content_type);
      return;
    }
    // status -1 lets the server answer a range request with 206
    if (reply.status == 200) res.status = -1;
    res.set_content_provider(
        size, reply.content_type,
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[64 * 1024];
          size_t want = std::min(length, sizeof buf);
          ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buf, static_cast<size_t>(n));
        },
        [fd](bool) { ::close(fd); });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

}  // namespace

struct HttpServer::Impl {
  const Router& router;
  HttpServerOptions opts;
  httplib::Server svr;
  std::thread thread;
  int port = -1;

  Impl(const Router& r, HttpServerOptions o) : router(r), opts(o) {}

  void handle(const httplib::Request& hreq, httplib::Response& res, const httplib::ContentReader* reader) {
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.remote_addr = hreq.remote_addr;
    req.headers.reserve(hreq.headers.size());
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    if (reader) {
      const HttpServerOptions& o = opts;
      req.body_loader = [reader, &o](Request& r) { read_body(r, *reader, o); };
    }
    Reply reply = router.dispatch(req);
    if (reply.status == 413 || (reader && reply.status == 400)) reply.set_header("Connection", "close");
    fill_response(reply, res);
  }
};

HttpServer::HttpServer(const Router& router, HttpServerOptions opts)
    : impl_(std::make_unique<Impl>(router, opts)) {
  std::signal(SIGPIPE, SIG_IGN);
  Impl* impl = impl_.get();
  int threads = opts.threads > 0 ? opts.threads : 32;
  impl->svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // Requests without a body are answered before the framework's own routing.
  impl->svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE")
      return httplib::Server::HandlerResponse::Unhandled;
    impl->handle(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { impl->handle(req, res, &reader); };
  impl->svr.Post(".*", with_body);
  impl->svr.Put(".*", with_body);
  impl->svr.Patch(".*", with_body);
  impl->svr.Delete(".*", with_body);
  impl->svr.set_keep_alive_max_count(1000);
  impl->svr.set_tcp_nodelay(true);
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string& host, int port) {
  if (port == 0) {
    impl_->port = impl_->svr.bind_to_any_port(host);
  } else {
    impl_->port = impl_->svr.bind_to_port(host, port) ? port : -1;
  }
  return impl_->port;
}

bool HttpServer::listen() { return impl_->svr.listen_after_bind(); }

void HttpServer::start() {
  if (impl_->port < 0) return;
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  for (int i = 0; i < 2500 && !impl_->svr.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpServer::stop() {
  if (impl_->svr.is_running()) impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool HttpServer::running() const { return impl_->svr.is_running(); }
int HttpServer::port() const { return impl_->port; }

}  // namespace orvane::web
