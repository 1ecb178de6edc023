// Network layer of the stand-in: one loopback port for HTTP and WebSocket (Boost.Beast).
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <future>
#include <sstream>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "base/errors.h"
#include "fake_engine/internal.h"

namespace orvane::fake::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Copies the strings out, since the views point into the request, which the callers move away
// afterwards. A header that was not sent comes out empty. The body is left out;
// HttpSession::on_read moves it in separately to spare a copy.
HttpIn http_in(const http::request<http::string_body>& req) {
  HttpIn in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  in.content_type = std::string(req[http::field::content_type]);
  in.host = std::string(req[http::field::host]);
  in.origin = std::string(req[http::field::origin]);
  in.sec_fetch_site = std::string(req["Sec-Fetch-Site"]);
  return in;
}

class Closable {
 public:
  virtual ~Closable() = default;
  // Called from threads other than the connection's own, so implementations post the closing to
  // their executor and return before it has happened.
  virtual void force_close() = 0;
};

// Connections alive, so that going offline and stopping can close them.
class Registry {
 public:
  // Holds weak references, so being listed does not keep a finished connection alive. Pruning at
  // each add stops the list from growing with dead entries.
  void add(const std::shared_ptr<Closable>& c) {
    std::lock_guard lk(mu_);
    prune();
    items_.push_back(c);
  }
  void close_all() {
    // The strong references keep the sessions alive until force_close has been called, which
    // happens after mu_ is released so that no session code runs under the registry's lock.
    std::vector<std::shared_ptr<Closable>> live;
    {
      std::lock_guard lk(mu_);
      for (auto& w : items_)
        if (auto s = w.lock()) live.push_back(s);
      items_.clear();
    }
    for (auto& s : live) s->force_close();
  }

 private:
  void prune() {
    std::erase_if(items_, [](const std::weak_ptr<Closable>& w) { return w.expired(); });
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<Closable>> items_;
};

// One WebSocket connection, taken over from an HttpSession. run() asks the handler, then the
// upgrade is accepted, refused or held without an answer. The socket's executor is a strand, so
// the queue and the flags need no mutex: other threads reach them through net::post. Pending
// operations hold a shared_ptr to the session, which is what keeps it alive.
class WsSession : public WsPeer, public Closable, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, Handler& handler)
      : ws_(std::move(socket)), handler_(handler) {}

  void run(http::request<http::string_body> req) {
    req_ = std::move(req);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // 16 MiB, or 16777216 bytes. A longer message fails the read and ends the session in on_read.
    ws_.read_message_max(16 * 1024 * 1024);
    HttpOut refusal;
    // The handler may send to the peer from inside ws_open: the messages wait in queue_ until the
    // handshake is done. shared_from_this() needs the session to be owned by a shared_ptr already.
    if (!handler_.ws_open(shared_from_this(), http_in(req_), refusal)) {
      // Status 0 in the refusal means no answer at all; other values go out as an HTTP response.
      if (refusal.status == 0) return hold();
      refuse(refusal);
      return;
    }
    ws_.async_accept(req_, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  void send_text(std::string text) override { enqueue(false, std::move(text)); }
  void send_binary(std::string data) override { enqueue(true, std::move(data)); }
  void drop() override { force_close(); }
  void force_close() override {
    // Runs on the strand, so the socket is not closed under a read or write being started. Errors
    // are ignored because the socket may be closed already.
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
      self->notify_closed();
    });
  }

 private:
  // No answer: the connection stays open until the client leaves or the engine closes it.
  void hold() {
    // The one-byte read is there to notice the client leaving. Data from the client completes it
    // too and also closes the socket.
    auto byte = std::make_shared<char>();
    beast::get_lowest_layer(ws_).expires_never();
    beast::get_lowest_layer(ws_).socket().async_read_some(
        net::buffer(byte.get(), 1), [self = shared_from_this(), byte](error_code, std::size_t) {
          error_code ec;
          beast::get_lowest_layer(self->ws_).socket().close(ec);
          self->notify_closed();
        });
  }

  void refuse(const HttpOut& out) {
    // Shared with the completion handler because the response must outlive the asynchronous write.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.status), req_.version());
    res->set(http::field::content_type, out.content_type);
    res->body() = out.body;
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(beast::get_lowest_layer(ws_), *res,
                      [self = shared_from_this(), res](error_code, std::size_t) {
                        error_code ec;
                        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
                        self->notify_closed();
                      });
  }

  void on_accept(error_code ec) {
    if (ec) {
      notify_closed();
      return;
    }
    accepted_ = true;
    // Sends what was queued before the handshake ended; enqueue left it unsent because accepted_
    // was still false.
    if (!queue_.empty()) do_write();
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec) {
      notify_closed();
      return;
    }
    // Binary messages from the client are read and dropped.
    if (ws_.got_text()) handler_.ws_text(this, beast::buffers_to_string(buffer_.data()));
    // Without this the next message would be appended to the old one.
    buffer_.consume(buffer_.size());
    do_read();
  }

  void enqueue(bool binary, std::string data) {
    net::post(ws_.get_executor(), [self = shared_from_this(), binary, d = std::move(data)]() mutable {
      if (self->closed_) return;
      self->queue_.emplace_back(binary, std::move(d));
      // A size of 1 means the queue was empty, so no write is in flight. With three quick sends
      // the first starts writing, and on_write sends the second and third in turn. Starting a
      // second write while one is running is not allowed.
      if (self->accepted_ && self->queue_.size() == 1) self->do_write();
    });
  }

  // The front element stays queued until on_write, as the write reads from its memory. Appending
  // to a deque does not move it.
  void do_write() {
    ws_.binary(queue_.front().first);
    ws_.async_write(net::buffer(queue_.front().second),
                    beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    if (ec || closed_) {
      // The write has ended by now, so its buffer can be released.
      queue_.clear();
      notify_closed();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty()) do_write();
  }

  // Reports the end to the handler once, although force_close and a failing read or write may each
  // arrive here. Refused and held peers are reported as well, so ws_closed must cope with a peer
  // that was never accepted.
  void notify_closed() {
    if (closed_) return;
    closed_ = true;  // a write in flight still owns the queue's front
    handler_.ws_closed(this);
  }

  websocket::stream<beast::tcp_stream> ws_;
  Handler& handler_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<bool, std::string>> queue_;
  bool accepted_ = false;
  bool closed_ = false;
};

// One HTTP connection. Requests go round do_read, on_read, handle, do_write and on_write, one at a
// time, for as long as keep-alive holds. Scripted faults leave this loop through end(), and an
// upgrade hands the socket to a WsSession. It all runs on the socket's strand, so the members need
// no lock.
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Handler& handler, Registry& registry)
      : stream_(std::move(socket)), handler_(handler), registry_(registry),
        timer_(stream_.get_executor()) {}

  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

  void force_close() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
      // Wakes a delayed answer with an error, so its handler returns and lets go of the session.
      self->timer_.cancel();
    });
  }

 private:
  void do_read() {
    // A parser serves for a single message, so each request gets a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    // 200 MiB. A larger body fails the read, and the connection is shut down without a response.
    parser_->body_limit(200ull * 1024 * 1024);
    stream_.expires_after(std::chrono::seconds(120));
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec) {
      error_code ig;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ig);
      return;
    }
    auto req = parser_->release();
    if (websocket::is_upgrade(req)) {
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(stream_.release_socket(), handler_);
      // Registered before it runs, so that even a held upgrade is closed when the engine goes
      // offline.
      registry_.add(ws);
      ws->run(std::move(req));
      return;
    }
    in_ = http_in(req);
    in_.body = std::move(req.body());
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    handle();
  }

  void handle() {
    HttpOut out;
    try {
      // Runs on a network thread, which is busy until the handler returns. An exception becomes a
      // 500 answer and does not end the thread.
      out = handler_.http(in_);
    } catch (const std::exception& e) {
      out = HttpOut{};
      out.status = 500;
      out.content_type = "text/plain; charset=utf-8";
      out.body = std::string("500 Internal Server Error\n\n") + e.what();
    }
    // The answer of this first call is dropped. After the wait handle() calls the handler again
    // with the same request and arrived set; a handler that asked for a delay again would wait
    // again.
    if (out.arrives_after.count() > 0) {
      // on its way: handled when it comes, the client gone or not
      in_.arrived = true;
      stream_.expires_never();
      timer_.expires_after(out.arrives_after);
      timer_.async_wait([self = shared_from_this()](error_code e) {
        if (e) return;
        self->handle();
      });
      return;
    }
    res_ = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.status), version_);
    res_->set(http::field::server, "Python/3.11 aiohttp/3.9.5");
    res_->set(http::field::content_type, out.content_type);
    // Set after the defaults, so a scripted header can replace Server or Content-Type. A name
    // given twice keeps its last value.
    for (auto& [k, v] : out.headers) res_->set(k, v);
    res_->body() = std::move(out.body);
    res_->keep_alive(keep_alive_);
    // Works out Content-Length from the body, so it has to follow the body assignment.
    res_->prepare_payload();
    // Copied to members because out is gone by the time a delayed do_write runs.
    cut_ = out.cut;
    trickle_ = out.trickle;
    endless_ = out.endless;
    undeclared_ = out.undeclared;
    if (out.delay.count() > 0) {
      stream_.expires_never();
      timer_.expires_after(out.delay);
      timer_.async_wait([self = shared_from_this()](error_code e) {
        if (e) return;
        self->do_write();
      });
    } else {
      do_write();
    }
  }

  void do_write() {
    // Starts the limit afresh, since a delayed answer had switched it off. The checks below set
    // the precedence: reset or close, then endless, then trickle, then half.
    stream_.expires_after(std::chrono::seconds(120));
    if (cut_ == Cut::Reset || cut_ == Cut::Close) return end(cut_ == Cut::Reset);
    if (endless_) return write_endless();
    if (trickle_.count() > 0) return write_trickle();
    if (cut_ == Cut::Half) {
      std::ostringstream text;
      text << *res_;
      const std::string whole = text.str();
      // Leaves off half the body, rounded down, while the head still declares all of it. With a
      // 150-byte head and a 100-byte body, 200 of 250 bytes are sent. A one-byte body loses
      // nothing, as 1 / 2 is 0.
      auto part = std::make_shared<std::string>(whole.substr(0, whole.size() - res_->body().size() / 2));
      net::async_write(stream_.socket(), net::buffer(*part),
                       [self = shared_from_this(), part](error_code, std::size_t) { self->end(false); });
      return;
    }
    http::async_write(stream_, *res_,
                      beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
  }

  // The head at once, then the body a byte at a time until it is written or the client left.
  void write_trickle() {
    std::ostringstream text;
    text << *res_;
    const std::string whole = text.str();
    const size_t body = res_->body().size();
    // The head is what remains in front once the body's length is taken from the end.
    auto head = std::make_shared<std::string>(whole.substr(0, whole.size() - body));
    auto rest = std::make_shared<std::string>(whole.substr(whole.size() - body));
    stream_.expires_never();
    net::async_write(stream_.socket(), net::buffer(*head), [self = shared_from_this(), head, rest](error_code ec, std::size_t) {
      if (ec) return self->end(false);
      self->trickle_next(rest, 0);
    });
  }

  void trickle_next(std::shared_ptr<std::string> rest, size_t at) {
    // The connection closes after the last byte, even if the head announced keep-alive. An empty
    // body ends here right after the head.
    if (at >= rest->size()) return end(false);
    // A wait precedes each byte, so 10 bytes at 50 ms take at least half a second.
    timer_.expires_after(trickle_);
    timer_.async_wait([self = shared_from_this(), rest, at](error_code e) {
      if (e) return self->end(false);
      net::async_write(self->stream_.socket(), net::buffer(rest->data() + at, 1),
                       [self, rest, at](error_code ec, std::size_t) {
                         if (ec) return self->end(false);
                         self->trickle_next(rest, at + 1);
                       });
    });
  }

  // A head declaring 1 TiB (or no length), then pieces for as long as the client reads.
  void write_endless() {
    if (undeclared_) {
      // With neither a length nor chunking, the body lasts until the connection closes, so the
      // head says close.
      res_->erase(http::field::content_length);
      res_->set(http::field::connection, "close");
    } else {
      res_->content_length(1ull << 40);
    }
    std::ostringstream text;
    text << res_->base();
    // The scripted body comes first and the filler follows it.
    auto first = std::make_shared<std::string>(text.str() + res_->body());
    stream_.expires_never();
    net::async_write(stream_.socket(), net::buffer(*first), [self = shared_from_this(), first](error_code ec, std::size_t) {
      if (ec) return self->end(false);
      self->endless_next(std::make_shared<std::string>(64 * 1024, ' '));
    });
  }

  // The next write starts when the last one is done, and the same 64 KiB piece is reused, so a
  // slow reader does not make memory grow. A write error, such as the client leaving, ends it.
  void endless_next(std::shared_ptr<std::string> piece) {
    net::async_write(stream_.socket(), net::buffer(*piece), [self = shared_from_this(), piece](error_code ec, std::size_t) {
      if (ec) return self->end(false);
      self->endless_next(piece);
    });
  }

  // The connection ends without a (whole) answer: reset, or closed.
  void end(bool reset) {
    error_code ig;
    // A zero linger makes close() send a reset instead of an orderly end. A shutdown beforehand
    // would already have told the client of a normal close.
    if (reset) stream_.socket().set_option(net::socket_base::linger(true, 0), ig);
    else stream_.socket().shutdown(tcp::socket::shutdown_both, ig);
    stream_.socket().close(ig);
    res_.reset();
  }

  void on_write(error_code ec, std::size_t) {
    // Read before res_ is released on the next line.
    bool keep = res_ && res_->keep_alive();
    res_.reset();
    if (ec || !keep) {
      error_code ig;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ig);
      return;
    }
    do_read();
  }

  beast::tcp_stream stream_;
  Handler& handler_;
  Registry& registry_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> res_;
  HttpIn in_;
  // Beast writes HTTP/1.1 as 11.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  Cut cut_ = Cut::None;
  std::chrono::milliseconds trickle_{0};
  bool endless_ = false;
  bool undeclared_ = false;
};

class BeastNetwork : public Network {
 public:
  BeastNetwork(Handler& handler, int port, int threads, bool listening)
      : handler_(handler), guard_(net::make_work_guard(ioc_)) {
    // Opened before the threads start: if binding throws, there is no running thread left to join.
    // The work guard keeps run() from returning while there are no connections.
    open(port, listening);
    for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BeastNetwork() override { stop(); }

  int port() const override { return port_; }

  // Works from three states: listening (acceptor_), bound but not listening (bound_), and closed
  // (neither). Going online from closed binds the same port number again.
  void set_online(bool online) override {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    if (online) {
      if (acceptor_) return;
      if (bound_) {
        error_code ec;
        bound_->listen(net::socket_base::max_listen_connections, ec);
        if (ec) throw OSError("fake engine cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + ec.message());
        acceptor_ = std::move(bound_);
        do_accept(acceptor_.get());
        return;
      }
      open(port_);
    } else {
      if (!acceptor_) return;
      auto acc = std::move(acceptor_);
      std::promise<void> done;
      net::post(acc->get_executor(), [&] {
        error_code ec;
        acc->close(ec);
        done.set_value();
      });
      // Waits for the close, so new connections are refused once this returns; the lambda's
      // references to locals rely on the wait too. Called from the sole network thread it would
      // block forever.
      done.get_future().wait();
      registry_.close_all();
      // The closed acceptor lives until its pending accept has been cancelled.
      retired_.push_back(std::move(acc));
    }
  }

  void stop() override {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      // From here on set_online does nothing, and a second stop(), such as the destructor's,
      // returns at once.
      stopped_ = true;
      if (acceptor_) {
        // The raw pointer stays valid because acceptor_ keeps its object until after the threads
        // are joined.
        auto* acc = acceptor_.get();
        net::post(acc->get_executor(), [acc] {
          error_code ec;
          acc->close(ec);
        });
      }
    }
    registry_.close_all();
    guard_.reset();
    // Give the closes a moment to run, then stop whatever is left.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // With the guard gone, the context stops by itself when no work is left, which ends the loop
    // before the 200 ms are up. Long timers that remain are cut off by ioc_.stop().
    while (!ioc_.stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ioc_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  // Binds the port; without `listening` it is kept bound, refusing connections, until
  // set_online(true).
  void open(int port, bool listening = true) {
    // The acceptor has its own strand, so closing it cannot overlap with its accept handler.
    auto acc = std::make_unique<tcp::acceptor>(net::make_strand(ioc_));
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    error_code ec;
    acc->open(ep.protocol(), ec);
    // Each step runs if the ones before it succeeded, so ec still holds the first error for the
    // message.
    if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec && listening) acc->listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw OSError("fake engine cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // For port 0 this is the port the system picked; set_online(true) later reopens that one.
    port_ = acc->local_endpoint().port();
    if (!listening) {
      bound_ = std::move(acc);
      return;
    }
    acceptor_ = std::move(acc);
    do_accept(acceptor_.get());
  }

  void do_accept(tcp::acceptor* acc) {
    // Each connection gets its own strand, so its handlers do not overlap even with several
    // threads running the context.
    acc->async_accept(net::make_strand(ioc_), [this, acc](error_code ec, tcp::socket socket) {
      if (ec) {
        // A closed acceptor ends the loop. Other errors concern a single connection attempt, and
        // accepting goes on.
        if (ec == net::error::operation_aborted || !acc->is_open()) return;
        do_accept(acc);
        return;
      }
      auto s = std::make_shared<HttpSession>(std::move(socket), handler_, registry_);
      registry_.add(s);
      s->run();
      do_accept(acc);
    });
  }

  Handler& handler_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::mutex mu_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<tcp::acceptor> bound_;  // bound, not yet listening
  std::vector<std::unique_ptr<tcp::acceptor>> retired_;
  Registry registry_;
  std::vector<std::thread> threads_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace

// The handler is kept by reference and must outlive the returned network. Throws OSError if the
// port cannot be bound.
std::unique_ptr<Network> start_network(Handler& handler, int port, int threads, bool listening) {
  return std::make_unique<BeastNetwork>(handler, port, threads, listening);
}

}  // namespace orvane::fake::detail
