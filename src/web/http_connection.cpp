// A connection of the HTTP server: reads request heads, runs the handler on its loop, writes
// plain, file and streamed replies, and reads a request body on the handler's thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "web/byte_ranges.h"
#include "web/http_server_impl.h"
#include "web/http_text.h"
#include "web/multipart.h"

namespace orvane::web::detail {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Tested before each read, so the buffer can pass it by almost one read: at 65535 bytes another
// read of up to 4096 still starts.
constexpr size_t kWatchLimit = 64 * 1024;                  // bytes read ahead behind a stream
constexpr size_t kFileChunk = 64 * 1024;

// The floor of 0.001 turns a zero or negative setting into 1 ms; 2.5 gives 2500 ms.
std::chrono::milliseconds seconds(double s) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::max(0.001, s) * 1000));
}

// Runs inside close(), before the socket is shut down. An exception let through here would leave
// the connection marked closed with its socket still open.
void close_quietly(StreamBody& stream) {
  try {
    stream.close();
  } catch (...) {
    log_err_line("[http] event stream failed while closing: " + failure_text(std::current_exception()));
  }
}

// Synchronous reads on a socket with a deadline, for parsers that read a request body on the
// handler's own thread.
class DeadlineReader {
 public:
  // `deadline`: a steady() time of the real clock.
  DeadlineReader(tcp::socket& socket, std::function<double()> deadline)
      : socket_(socket), deadline_(std::move(deadline)) {
    // In this mode read_some returns would_block instead of waiting in the kernel, so the loop
    // below gets to check its deadline.
    beast::error_code ec;
    socket_.non_blocking(true, ec);
  }
  // Also runs when load_body leaves by throwing HttpError.
  ~DeadlineReader() {
    beast::error_code ec;
    socket_.non_blocking(false, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    // Fixed once per call. A deadline counted from now therefore starts afresh with each read,
    // while an absolute one stays put across the whole body.
    const double until = deadline_();
    while (true) {
      size_t n = socket_.read_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      // The socket is tried before the clock is checked, so bytes that have already arrived are
      // taken even when the deadline has passed.
      const auto left = whole_ms(until - io_clock().steady()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      // Waits at most a second at a time, then looks at the clock again. The result of poll is not
      // needed: the next read_some reports data, end of stream or error.
      pollfd p{socket_.native_handle(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
  }
  // Beast's synchronous read streams must offer this throwing form beside the one with an error
  // code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  std::function<double()> deadline_;
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, tcp::socket socket)
      : srv_(srv), stream_(std::move(socket)), strand_(stream_.get_executor()), timer_(strand_) {
    // The client may be gone already; the address then stays empty and the first read reports the
    // failure.
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = ep.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void start() {
    {
      // Cannot move into the constructor: weak_from_this() is empty until a shared_ptr owns the
      // object. The map holds weak pointers, so being listed does not keep a connection alive.
      std::lock_guard<std::mutex> lock(srv_.conns_mu);
      srv_.conns[this] = weak_from_this();
    }
    net::dispatch(strand_, [self = shared_from_this()] { self->wait_for_request(); });
  }

  // Runs when the last pending handler lets go of its shared pointer. It takes conns_mu, so nobody
  // may drop the last reference while holding that mutex. HttpServer::Impl::stop() waits for the
  // map to become empty.
  ~Connection() {
    std::lock_guard<std::mutex> lock(srv_.conns_mu);
    srv_.conns.erase(this);
  }

  // From any thread: ends the connection (server stop).
  void shutdown() {
    net::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // ---- the request body, read for a handler on its own thread ----
  void load_body(Request& r);

 private:
  // ---- reading requests ----
  void wait_for_request() {
    if (closed_) return;
    if (watching_) {
      // the read behind the stream ends first; the next request follows it
      resume_after_watch_ = true;
      // The cancelled read completes with operation_aborted, and its handler in watch_client()
      // calls this method again. Starting a second read now would have two operations preparing
      // space in the same buffer_.
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    // Bytes of a pipelined request are already here, so its head deadline starts at once.
    if (buffer_.size() > 0) return read_head();
    // an idle connection waits for the first byte of its next request without a deadline on the head
    stream_.expires_after(seconds(srv_.opts.idle_timeout));
    stream_.async_read_some(buffer_.prepare(4096), net::bind_executor(strand_, [self = shared_from_this()](
                                                                                  beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->read_head();
    }));
  }

  void read_head() {
    // A Beast parser handles one message, so each request gets a new one.
    head_.emplace();
    head_->header_limit(kHeaderLimit);
    // Beast's default body limit would otherwise refuse large uploads while parsing the head;
    // load_body() applies the server's own limits.
    head_->body_limit(boost::none);
    stream_.expires_after(seconds(srv_.opts.head_timeout));
    http::async_read_header(stream_, buffer_, *head_,
                            net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->on_head(ec);
                            }));
  }

  void on_head(beast::error_code ec) {
    if (ec) {
      // Malformed heads are answered with 400. Other errors, such as a timeout or the client
      // hanging up, close the connection without a reply.
      if (ec == http::error::header_limit || ec == http::error::bad_target || ec == http::error::bad_method ||
          ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_version ||
          ec == http::error::bad_line_ending || ec == http::error::bad_content_length ||
          ec == http::error::bad_transfer_encoding || ec == http::error::bad_chunk) {
        return send_plain_error(400, "Bad Request");
      }
      return close();
    }
    stream_.expires_never();
    auto& msg = head_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->remote_addr = remote_addr_;
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    keep_alive_ = msg.keep_alive();
    head_only_ = req->method == "HEAD";
    range_header_ = std::string(msg[http::field::range]);
    // Without a body the parser is done as soon as the head is read. With one, body_complete_
    // stays false until load_body() has read it to the end.
    has_body_ = !head_->is_done();
    body_complete_ = !has_body_;
    if (has_body_) {
      // Weak, so that the loader stored in the request does not keep the connection alive.
      std::weak_ptr<Connection> weak = weak_from_this();
      req->body_loader = [weak](Request& r) {
        if (auto self = weak.lock()) self->load_body(r);
        else throw HttpError(400, "请求内容不完整");
      };
    }
    // The handler runs here, on the loop's thread, in this connection's strand: the reply leaves
    // from the same thread without a hand-over. Should it stay long, the loop goes on elsewhere.
    Reply reply;
    {
      BusyMark busy(srv_.scheduler);
      reply = srv_.router.dispatch(*req);
    }
    // From here on the socket and buffer_ belong to the reply, so the body can no longer be loaded
    // through this request.
    req->body_loader = nullptr;
    send_reply(std::move(reply));
  }

  // Serves heads that gave no usable request, so it skips fill_head() and closes whether or not
  // the write succeeds. The handler holds res because the write only refers to it.
  void send_plain_error(int status, const std::string& text) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = text;
    res->prepare_payload();
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    http::async_write(stream_, *res, net::bind_executor(strand_, [self = shared_from_this(), res](
                                                                     beast::error_code, size_t) { self->close(); }));
  }

  // ---- writing replies ----
  template <class Message>
  void fill_head(Message& res, const Reply& reply) {
    res.result(static_cast<unsigned>(reply.status));
    res.version(11);
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      // The senders set the framing themselves from the bytes they really send; a handler's own
      // values could contradict it.
      if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
      if (iequals(k, "Content-Type")) has_type = true;
      // A handler can end keep-alive with "close" but cannot turn it on; the final value is set
      // below.
      if (iequals(k, "Connection")) {
        if (iequals(v, "close")) keep_alive_ = false;
        continue;
      }
      // insert, unlike set, keeps repeated fields such as several Set-Cookie lines.
      res.insert(k, v);
    }
    if (!has_type && !reply.content_type.empty() && reply.status != 304)
      res.set(http::field::content_type, reply.content_type);
    if (!body_complete_) keep_alive_ = false;  // an unread body cannot be skipped safely
    if (srv_.stopping.load()) keep_alive_ = false;
    res.set(http::field::connection, keep_alive_ ? "keep-alive" : "close");
  }

  void send_reply(Reply reply) {
    if (closed_) return;
    // A stream takes precedence over a file, and a file over the plain body.
    if (reply.stream) return send_stream(std::move(reply));
    if (reply.file) return send_file(std::move(reply));
    auto res = std::make_shared<http::response<http::string_body>>();
    fill_head(*res, reply);
    // These statuses go out without a Content-Length. A HEAD reply does carry one: for a page of
    // 1200 bytes it says 1200 and sends only the head.
    const bool bodiless = reply.status == 304 || reply.status == 204 || (reply.status >= 100 && reply.status < 200);
    if (!bodiless) res->set(http::field::content_length, std::to_string(reply.body.size()));
    if (!head_only_ && !bodiless) res->body() = std::move(reply.body);
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    if (head_only_ || bodiless) sr->split(true);
    write_message(res, sr, head_only_ || bodiless);
  }

  template <class Res, class Ser>
  void write_message(std::shared_ptr<Res> res, std::shared_ptr<Ser> sr, bool header_only) {
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    // The serializer refers to the message, so the handler keeps both alive until the write is
    // over.
    auto done = net::bind_executor(strand_, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->finish_reply();
    });
    if (header_only) {
      http::async_write_header(stream_, *sr, std::move(done));
    } else {
      http::async_write(stream_, *sr, std::move(done));
    }
  }

  // Completed replies of all three kinds meet here, and a kept-alive connection goes round to its
  // next request.
  void finish_reply() {
    stream_.expires_never();
    if (!keep_alive_) return close();
    wait_for_request();
  }

  // A file reply, with a single byte range when asked for one.
  void send_file(Reply reply) {
    int fd = ::open(reply.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Reply nf = html_reply("<!doctype html><title>404 Not Found</title><h1>404 Not Found</h1>\n", 404);
      return send_reply(std::move(nf));
    }
    struct stat st {};
    // The size is taken from the opened descriptor, so Content-Length fits this file even if it
    // changed after the handler looked at it.
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : reply.file->size;
    file_fd_ = fd;
    file_pos_ = 0;
    file_end_ = size;
    auto res = std::make_shared<http::response<http::empty_body>>();
    if (reply.status == 200) {
      reply.set_header("Accept-Ranges", "bytes");
      std::string range = range_header_;
      if (!range.empty()) {
        // When parse_range gives nothing, the whole file goes out with 200. For a file of 1000
        // bytes and a range of 200 to 299, file_pos_ is 200, file_end_ 300, Content-Range "bytes
        // 200-299/1000" and Content-Length 100.
        if (auto r = parse_range(range, size)) {
          if (r->unsatisfiable) {
            ::close(fd);
            // The 416 reply never reaches end_file(), so the descriptor is closed here. Clearing
            // it prevents a second close of a number that may by then belong to something else.
            file_fd_ = -1;
            Reply bad = text_reply("Range Not Satisfiable", 416);
            bad.set_header("Content-Range", "bytes */" + std::to_string(size));
            return send_reply(std::move(bad));
          }
          reply.status = 206;
          reply.set_header("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) +
                                                "/" + std::to_string(size));
          file_pos_ = r->first;
          file_end_ = r->last + 1;
        }
      }
    }
    fill_head(*res, reply);
    // Counts the bytes write_file_chunk() will send after the head, though the message itself has
    // an empty body.
    res->set(http::field::content_length, std::to_string(file_end_ - file_pos_));
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    http::async_write_header(stream_, *sr, net::bind_executor(strand_, [self = shared_from_this(), res, sr](
                                                                           beast::error_code ec, size_t) {
      if (ec) return self->end_file(true);
      if (self->head_only_) return self->end_file(false);
      self->write_file_chunk();
    }));
  }

  // Sends one chunk per write, each with a fresh deadline: 150000 bytes leave as 65536, 65536 and
  // 18928. The buffer must not change during a write, so the next chunk is read only in the
  // completion handler.
  void write_file_chunk() {
    if (file_pos_ >= file_end_) return end_file(false);
    file_chunk_.resize(static_cast<size_t>(std::min<uint64_t>(kFileChunk, file_end_ - file_pos_)));
    ssize_t n = ::pread(file_fd_, file_chunk_.data(), file_chunk_.size(), static_cast<off_t>(file_pos_));
    if (n <= 0) return end_file(true);  // the file shrank: the reply cannot be completed
    file_pos_ += static_cast<uint64_t>(n);
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    net::async_write(stream_, net::buffer(file_chunk_.data(), static_cast<size_t>(n)),
                     net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->end_file(true);
                       self->write_file_chunk();
                     }));
  }

  // After a failure the client has fewer bytes than Content-Length promised, so the connection
  // cannot carry another reply.
  void end_file(bool failed) {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    file_chunk_ = {};
    if (failed) return close();
    finish_reply();
  }

  // ---- streamed replies ----
  void send_stream(Reply reply) {
    stream_body_ = reply.stream;
    // The same object seen through its second interface; null for a body that blocks in next().
    async_body_ = std::dynamic_pointer_cast<AsyncStreamBody>(stream_body_);
    auto res = std::make_shared<http::response<http::empty_body>>();
    fill_head(*res, reply);
    // The length is not known in advance, so chunked framing marks the end.
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    http::async_write_header(stream_, *sr, net::bind_executor(strand_, [self = shared_from_this(), res, sr](
                                                                           beast::error_code ec, size_t) {
      if (ec) return self->stream_gone();
      // A HEAD request closes the body without asking it for a piece.
      if (self->head_only_) {
        self->release_body();
        return self->finish_reply();
      }
      self->watch_client();
      if (self->async_body_) {
        // The body keeps the wake function and the connection keeps the body; a strong pointer
        // would tie them into a cycle. The post brings a wake from another thread into the strand.
        std::weak_ptr<Connection> weak = self;
        self->async_body_->set_wake([weak] {
          if (auto c = weak.lock()) net::post(c->strand_, [c] { c->on_wake(); });
        });
      }
      self->pump(false);
    }));
  }

  // Reads behind the stream to notice a client that went away (a pipelined request stays buffered).
  void watch_client() {
    if (watching_ || closed_ || buffer_.size() >= kWatchLimit) return;
    watching_ = true;
    stream_.socket().async_read_some(
        buffer_.prepare(4096), net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->watching_ = false;
          // These bytes belong to a later request; they stay in buffer_ until wait_for_request()
          // finds them.
          self->buffer_.commit(n);
          // wait_for_request() cancelled this read to get the socket back, so the abort is not a
          // lost client.
          if (ec == net::error::operation_aborted && self->resume_after_watch_ && !self->closed_) {
            self->resume_after_watch_ = false;
            return self->wait_for_request();
          }
          if (ec) {
            self->resume_after_watch_ = false;
            if (self->stream_body_) self->stream_gone();
            else self->close();
            return;
          }
          if (self->stream_body_) return self->watch_client();
          // Data came in before the cancel took effect. If no resume was asked for, the last chunk
          // is still being written and finish_reply() will go on from there.
          if (self->resume_after_watch_) {
            self->resume_after_watch_ = false;
            self->wait_for_request();
          }
        }));
  }

  void on_wake() {
    if (writing_ && async_body_ && async_body_->over_limit()) return stream_gone();  // it stopped reading
    if (pulling_) {
      rewake_ = true;  // the piece being computed may have missed what woke us
      return;
    }
    // When nothing is waiting, a write is under way and its completion asks the body again, so
    // this wake is not lost.
    if (!waiting_ || !stream_body_) return;
    waiting_ = false;
    timer_.cancel();
    pump(false);
  }

  // What a stream body gave when asked for its next piece.
  struct Next {
    // Piece and Pending keep the stream going, End finishes it with the last chunk, Drop and
    // Failed close the connection without one.
    enum Kind { Piece, Pending, End, Drop, Failed } kind = End;
    std::string piece;
  };

  // Runs on a worker, outside the strand, so it is static and touches no connection state.
  // Exceptions become Failed instead of escaping into the pool.
  static Next ask(StreamBody& body, AsyncStreamBody* async, bool idle_tick) {
    Next n;
    try {
      if (!async) {
        auto piece = body.next();
        n.kind = piece ? Next::Piece : Next::End;
        if (piece) n.piece = std::move(*piece);
        return n;
      }
      switch (async->poll(n.piece, idle_tick)) {
        case AsyncStreamBody::Poll::Piece: n.kind = Next::Piece; break;
        case AsyncStreamBody::Poll::Pending: n.kind = Next::Pending; break;
        case AsyncStreamBody::Poll::End: n.kind = Next::End; break;
        case AsyncStreamBody::Poll::Drop: n.kind = Next::Drop; break;
      }
    } catch (...) {
      log_err_line("[http] event stream failed, reply ended: " + failure_text(std::current_exception()));
      n.kind = Next::Failed;
    }
    return n;
  }

  // The next piece is computed on a worker (a snapshot or a blocking body may take long), then
  // the connection carries on in its strand.
  void pump(bool idle_tick) {
    // One pull or write at a time keeps the pieces in order. writing_ covers both phases, pulling_
    // only the time a worker is inside the body.
    if (!stream_body_ || writing_) return;
    writing_ = true;
    pulling_ = true;
    rewake_ = false;
    // The job holds its own references, so the body outlives a release_body() that happens
    // meanwhile.
    srv_.scheduler.workers().submit([self = shared_from_this(), body = stream_body_, async = async_body_, idle_tick] {
      Next n = ask(*body, async.get(), idle_tick);
      net::post(self->strand_, [self, n = std::move(n)]() mutable { self->on_next(std::move(n)); });
    });
  }

  void on_next(Next n) {
    writing_ = false;
    pulling_ = false;
    if (!stream_body_) {  // the client went away meanwhile: its close waited for this piece
      if (auto body = std::exchange(pending_close_, nullptr)) close_quietly(*body);
      return;
    }
    switch (n.kind) {
      case Next::Piece: return write_piece(std::move(n.piece));
      case Next::End: return end_stream(false);
      case Next::Drop: return stream_gone();
      case Next::Failed: return stream_failed();
      case Next::Pending:
        // A wake came during the poll, so the body is asked again at once instead of sitting out
        // the wait.
        if (std::exchange(rewake_, false)) return pump(false);
        waiting_ = true;
        timer_.expires_after(async_body_->pending_wait());
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          // The error covers a cancelled timer; waiting_ covers one that had already fired when
          // on_wake() took over.
          if (ec || !self->waiting_) return;
          self->waiting_ = false;
          self->pump(true);
        });
        return;
    }
  }

  void write_piece(std::string piece) {
    // A chunk of length zero would end the chunked reply, so an empty piece is skipped and the
    // next one requested.
    if (piece.empty()) return net::post(strand_, [self = shared_from_this()] { self->pump(false); });
    writing_ = true;
    // make_chunk only refers to the bytes, so the handler owns them until the write is over. A
    // piece of 16 bytes is preceded by its size in hexadecimal, 10.
    auto data = std::make_shared<std::string>(std::move(piece));
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    net::async_write(stream_, http::make_chunk(net::buffer(*data)),
                     net::bind_executor(strand_, [self = shared_from_this(), data](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) return self->stream_gone();
                       self->stream_.expires_never();
                       self->pump(false);
                     }));
  }

  // on_next() passes false: a body that reported its end is dropped without a close() call.
  // Clearing stream_body_ before the write tells the watching read that the stream is over.
  void end_stream(bool close_body) {
    if (close_body) release_body();
    stream_body_.reset();
    async_body_.reset();
    timer_.cancel();
    stream_.expires_after(seconds(srv_.opts.write_timeout));
    net::async_write(stream_, http::make_chunk_last(),
                     net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->finish_reply();
                     }));
  }

  // The body failed: the reply ends without its last chunk and the connection with it.
  void stream_failed() {
    release_body();
    close();
  }

  // The client went away (or fell too far behind): the body is closed, the worker runs on.
  void stream_gone() {
    release_body();
    close();
  }

  // Closes the streamed body once; a piece still computed on a worker closes it when it returns.
  void release_body() {
    // Moving the pointer out makes a second call do nothing. While a worker is inside the body,
    // closing is left to on_next(), so close() does not run alongside the pull.
    auto body = std::move(stream_body_);
    async_body_.reset();
    if (!body) return;
    if (pulling_) pending_close_ = std::move(body);
    else close_quietly(*body);
  }

  // Runs in the strand, and repeated calls have no effect. Closing the socket aborts pending
  // operations, whose handlers then drop their references; an open file is closed by end_file()
  // when its write fails.
  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    waiting_ = false;
    release_body();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  friend struct HttpServer::Impl;

  HttpServer::Impl& srv_;
  beast::tcp_stream stream_;
  net::any_io_executor strand_;  // the socket's own: a strand of its loop
  net::steady_timer timer_;
  // Shared by the head reads, the body reader and the watching read, which must never overlap.
  // Bytes left over carry on to the next request.
  beast::flat_buffer buffer_;
  // load_body() moves the parser out, so a body can be read only once per request.
  std::optional<http::request_parser<http::empty_body>> head_;
  std::string remote_addr_;
  std::string range_header_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool has_body_ = false;
  std::atomic<bool> body_complete_{true};
  std::atomic<bool> closed_{false};
  // streamed replies
  std::shared_ptr<StreamBody> stream_body_;
  std::shared_ptr<AsyncStreamBody> async_body_;
  std::shared_ptr<StreamBody> pending_close_;
  bool writing_ = false;
  bool pulling_ = false;   // a worker is computing the next piece
  bool rewake_ = false;    // woken while it was
  bool waiting_ = false;
  bool watching_ = false;
  bool resume_after_watch_ = false;
  // file replies
  int file_fd_ = -1;
  // Half-open: the next byte to send and the one after the last.
  uint64_t file_pos_ = 0, file_end_ = 0;
  std::string file_chunk_;
};

void Connection::load_body(Request& r) {
  const HttpServerOptions& opts = srv_.opts;
  std::string ct = r.header("Content-Type");
  bool multipart = istarts_with(ct, "multipart/form-data");
  // A multipart request uses the limit set on it, or the server's when that is zero. Any other
  // body falls under json_body_limit.
  uint64_t limit = multipart ? (r.upload_limit ? r.upload_limit : opts.upload_body_limit) : opts.json_body_limit;
  std::string too_large = std::string(multipart ? "上传文件过大" : "请求内容过大") + "（上限 " + mib(limit) + "）";
  std::string cl = r.header("Content-Length");
  uint64_t length = 0;
  if (!cl.empty()) {
    try {
      size_t used = 0;
      length = std::stoull(cl, &used);
      // stoull stops at the first character that is not a digit: "12abc" gives 12 with 2 of 5
      // characters used, and is refused.
      if (used != cl.size()) throw std::invalid_argument(cl);
    } catch (...) {
      throw HttpError(400, "Content-Length 无效");
    }
    // Refused before a byte of the body is read and before the client is told to continue.
    if (length > limit) throw HttpError(413, too_large);
  }
  std::unique_ptr<MultipartSink> sink;
  if (multipart) {
    auto boundary = header_param(ct, "boundary");
    if (!boundary || boundary->empty()) throw HttpError(400, "请求内容不完整");
    sink = std::make_unique<MultipartSink>(r, *boundary);
  }
  if (istarts_with(r.header("Expect"), "100-continue")) {
    beast::error_code ec;
    // A client that sent Expect may hold its body back until this line arrives. A failed write is
    // ignored because the read below reports it.
    net::write(stream_.socket(), net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
  }

  // Deadline by size: 10 s plus one second for every 256 KiB; chunked bodies get 30 s a piece.
  // The body is read here, on the handler's thread (the connection has no other operation now).
  const bool sized = !cl.empty();
  const double started = io_clock().steady();
  // The division drops the remainder: 300 KiB gets 11 s, 100 MiB gets 410 s.
  const double whole = 10.0 + static_cast<double>(length / (256 * 1024));
  DeadlineReader reader(stream_.socket(), [&] { return sized ? started + whole : io_clock().steady() + 30; });
  // Takes over the parser that has read the head, now delivering the body into a buffer supplied
  // by the caller.
  http::request_parser<http::buffer_body> parser(std::move(*head_));
  parser.body_limit(boost::none);
  head_.reset();
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  while (!parser.is_done()) {
    // The parser moves both fields forward as it fills the buffer, so they are set again each
    // round.
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    beast::error_code ec;
    http::read_some(reader, buffer_, parser, ec);
    // Only says that buf is full; the loop empties it and goes on.
    if (ec == http::error::need_buffer) ec = {};
    // The size field holds the space left: 61440 of 65536 means 4096 bytes arrived.
    size_t n = buf.size() - parser.get().body().size;
    total += n;
    // Catches chunked bodies, which announce no length, before the excess is stored.
    if (total > limit) throw HttpError(413, too_large);
    if (n > 0) {
      if (sink) sink->feed(buf.data(), n);
      else r.body.append(buf.data(), n);
    }
    if (ec) throw HttpError(400, "请求内容不完整");
  }
  if (sink) {
    sink->finish();
    if (sink->write_failed()) throw HttpError(500, "无法写入上传文件的临时副本");
  } else if (istarts_with(ct, "application/x-www-form-urlencoded")) {
    parse_urlencoded(r.body, r.form);
  }
  // Reached only after the whole body was read. Each throw above leaves it false, and fill_head()
  // then closes the connection after the reply.
  body_complete_ = true;
}

void serve_connection(HttpServer::Impl& srv, tcp::socket socket) {
  // The local pointer ends with this function; from then on the pending handlers keep the
  // connection alive.
  auto c = std::make_shared<Connection>(srv, std::move(socket));
  c->start();
}

void shutdown_connection(Connection& c) { c.shutdown(); }

}  // namespace orvane::web::detail
