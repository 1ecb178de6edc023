// HTTP side of the default engine transport (cpp-httplib); one client per request, so
// nothing stays connected between calls.
#include <chrono>
#include <cmath>

#include <httplib.h>

#include "base/errors.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

std::unique_ptr<EngineSocket> beast_connect_ws(const std::string& url, double timeout);

namespace {

void set_timeouts(httplib::Client& cli, double timeout) {
  if (timeout <= 0) timeout = 0.001;
  auto sec = static_cast<time_t>(std::floor(timeout));
  auto usec = static_cast<time_t>((timeout - static_cast<double>(sec)) * 1e6);
  cli.set_connection_timeout(sec, usec);
  cli.set_read_timeout(sec, usec);
  cli.set_write_timeout(sec, usec);
}

class HttplibTransport : public EngineTransport {
 public:
  explicit HttplibTransport(std::string base_url) : base_url_(std::move(base_url)) {}

  HttpResponse get(const std::string& path, double timeout) override {
    return run(timeout, [&](httplib::Client& cli) { return cli.Get(path); });
  }

  HttpResponse post(const std::string& path, const std::string& body,
                    const std::string& content_type, double timeout) override {
    return run(timeout, [&](httplib::Client& cli) {
      if (content_type.empty()) return cli.Post(path);
      return cli.Post(path, body, content_type);
    });
  }

  HttpResponse post_multipart(const std::string& path, const std::vector<MultipartPart>& parts,
                              double timeout) override {
    httplib::MultipartFormDataItems items;
    for (const auto& p : parts) items.push_back({p.name, p.content, p.filename, ""});
    return run(timeout, [&](httplib::Client& cli) { return cli.Post(path, items); });
  }

  std::unique_ptr<EngineSocket> connect_ws(const std::string& url, double timeout) override {
    return beast_connect_ws(url, timeout);
  }

 private:
  template <class F>
  HttpResponse run(double timeout, F&& send) {
    httplib::Client cli(base_url_);
    if (!cli.is_valid()) throw RequestException("bad engine address: " + base_url_);
    set_timeouts(cli, timeout);
    cli.set_keep_alive(false);
    auto start = std::chrono::steady_clock::now();
    httplib::Result res = send(cli);
    if (res) return HttpResponse{res->status, res->body};
    const auto err = res.error();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    switch (err) {
      case httplib::Error::Connection:
      case httplib::Error::ConnectionTimeout:
      case httplib::Error::BindIPAddress:
        throw RequestConnectionError("无法连接 " + base_url_ + ": " + httplib::to_string(err));
      case httplib::Error::Read:
        // A read that ran out its time is a time-out; one that failed early means the
        // peer dropped the connection.
        if (took + 0.05 >= timeout)
          throw Timeout("读取超时 (" + base_url_ + ", timeout=" + std::to_string(timeout) + "s)");
        throw RequestConnectionError("连接被断开: " + base_url_);
      default:
        throw RequestException("请求失败: " + httplib::to_string(err));
    }
  }

  std::string base_url_;
};

}  // namespace

std::shared_ptr<EngineTransport> make_default_transport(const std::string& base_url) {
  return std::make_shared<HttplibTransport>(base_url);
}

}  // namespace orvane::engine
