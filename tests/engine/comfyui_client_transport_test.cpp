// The default transport on real loopback sockets: a WebSocket that stays usable across
// receive time-outs and tells text, binary and closed apart; multipart upload fields;
// connections kept alive across requests and callers, and a kept connection that the server
// closed.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "fake_engine/fake_engine.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

TEST(ComfyTransport, WebSocketSurvivesReceiveTimeouts) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  std::string target_seen;
  std::thread server([&] {
    tcp::socket sock(ioc);
    acceptor.accept(sock);
    beast::websocket::stream<tcp::socket> ws(std::move(sock));
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type&) {}));
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(ws.next_layer(), buf, req);
    target_seen = std::string(req.target());
    ws.accept(req);
    ws.text(true);
    ws.write(net::buffer(std::string(R"({"type": "status"})")));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ws.binary(true);
    ws.write(net::buffer(std::string("\x00\x00\x00\x01", 4)));
    ws.text(true);
    ws.write(net::buffer(std::string("second")));
    ws.close(beast::websocket::close_code::normal);
  });

  auto transport = make_default_transport("http://127.0.0.1:" + std::to_string(port));
  auto sock = transport->connect_ws("ws://127.0.0.1:" + std::to_string(port) + "/ws?clientId=abc", 5);
  std::string frame;
  EXPECT_EQ(sock->receive(frame, 1.0), EngineSocket::Recv::Text);
  EXPECT_EQ(frame, R"({"type": "status"})");
  int timeouts = 0;
  EngineSocket::Recv got;
  while ((got = sock->receive(frame, 0.2)) == EngineSocket::Recv::Timeout) ++timeouts;
  EXPECT_GE(timeouts, 2);
  EXPECT_EQ(got, EngineSocket::Recv::Binary);
  EXPECT_EQ(frame.size(), 4u);
  EXPECT_EQ(sock->receive(frame, 1.0), EngineSocket::Recv::Text);
  EXPECT_EQ(frame, "second");
  EXPECT_EQ(sock->receive(frame, 1.0), EngineSocket::Recv::Closed);
  sock->close();
  server.join();
  EXPECT_EQ(target_seen, "/ws?clientId=abc");

  acceptor.close();
  EXPECT_THROW(transport->connect_ws("ws://127.0.0.1:" + std::to_string(port) + "/ws", 2), RequestConnectionError);
}

TEST(ComfyTransport, UploadSendsTheImagePartAndOverwriteField) {
  httplib::Server srv;
  std::string filename, content, overwrite, content_type;
  srv.Post("/upload/image", [&](const httplib::Request& req, httplib::Response& res) {
    auto f = req.get_file_value("image");
    filename = f.filename;
    content = f.content;
    overwrite = req.get_file_value("overwrite").content;
    res.set_content(R"({"name": "photo (1).png", "subfolder": "", "type": "input"})", "application/json");
  });
  srv.Post("/prompt", [&](const httplib::Request& req, httplib::Response& res) {
    content_type = req.get_header_value("Content-Type");
    res.status = 400;
    res.set_content(R"({"error": {"type": "prompt_no_outputs"}, "node_errors": {}})", "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto dir = std::filesystem::temp_directory_path() / ("orvane_upload_" + random_hex(6));
  std::filesystem::create_directories(dir / "sub");
  write_file(dir / "sub" / "photo.png", std::string("\x89PNG\r\n\x1a\n\0data", 13));
  ComfyUIClient c("http://127.0.0.1:" + std::to_string(port), "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  EXPECT_EQ(c.upload_image(dir / "sub" / "photo.png", true), "photo (1).png");
  EXPECT_EQ(filename, "photo.png");
  EXPECT_EQ(content, std::string("\x89PNG\r\n\x1a\n\0data", 13));
  EXPECT_EQ(overwrite, "true");

  Json wf = {{"1", {{"class_type", "KSampler"}, {"inputs", Json::object()}}}};
  try {
    c.queue_prompt(wf);
    ADD_FAILURE() << "expected a refusal";
  } catch (const ComfyUIError& e) {
    EXPECT_EQ(std::string(e.what()), "提交失败(400): 工作流没有输出节点");
    EXPECT_EQ(e.full_detail(), R"({"error": {"type": "prompt_no_outputs"}, "node_errors": {}})");
  }
  EXPECT_EQ(content_type, "application/json");
  srv.stop();
  th.join();
  std::filesystem::remove_all(dir);
}

namespace {

// A server that notes the client port of every request.
struct CountingServer {
  httplib::Server srv;
  std::mutex mu;
  std::set<int> client_ports;
  int requests = 0;
  int port = 0;
  std::thread th;

  // keep_alive_timeout 0: the server closes a connection that is idle after its reply.
  explicit CountingServer(time_t keep_alive_timeout = 5) {
    srv.set_keep_alive_max_count(1000);
    srv.set_keep_alive_timeout(keep_alive_timeout);
    auto note = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu);
        client_ports.insert(req.remote_port);
        ++requests;
      }
      res.set_content(std::to_string(req.body.size()), "application/json");
    };
    srv.Get("/queue", note);
    srv.Post("/prompt", note);
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~CountingServer() { stop(); }
  void stop() {
    srv.stop();
    if (th.joinable()) th.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mu);
    return client_ports.size();
  }
};

}  // namespace

TEST(ComfyTransport, RequestsShareKeptConnections) {
  CountingServer server;
  auto transport = make_default_transport(server.base());
  const std::string body(100000, 'x');  // beyond what a request gathers into one write
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(transport->get("/queue", 5).status, 200);
    auto r = transport->post("/prompt", body, "application/json", 5);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "100000");
    EXPECT_EQ(transport->post("/prompt", "{}", "application/json", 5).body, "2");
  }
  EXPECT_EQ(server.connections(), 1u) << "one caller in sequence keeps one connection";

  // Callers at the same time each have a connection of their own, and no more are opened.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (transport->get("/queue", 5).status == 200) ++ok;
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_LE(server.connections(), 5u);
}

TEST(ComfyTransport, KeptConnectionClosedByTheServerIsReplaced) {
  CountingServer server(0);
  auto transport = make_default_transport(server.base());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(transport->get("/queue", 5).status, 200) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 10 : 0));
  }
  EXPECT_EQ(server.requests, 20);
  EXPECT_GT(server.connections(), 1u);

  server.stop();
  EXPECT_THROW(transport->get("/queue", 2), RequestConnectionError);
  // the failure reads whole, not as the HTTP library's code name
  try {
    transport->get("/queue", 2);
    FAIL();
  } catch (const RequestConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "无法连接 " + server.base() + "：连接被拒绝或地址不可达，ComfyUI 可能未启动");
  }
}

namespace {

// A loopback port whose listener takes no more connections (its backlog is full with one that
// is never accepted), so a connect to it hangs; or, `listening` false, a port nobody listens on.
struct UnansweredPort {
  int listener = -1;
  int queued = -1;
  int port = 0;
  explicit UnansweredPort(bool listening) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (!listening) {
      ::close(listener);
      listener = -1;
      return;
    }
    ::listen(listener, 0);
    queued = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UnansweredPort() {
    if (queued >= 0) ::close(queued);
    if (listener >= 0) ::close(listener);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

// Under a stop scope a connect that the engine does not take ends at the stop within a
// slice, and otherwise fails as the library's own connect does.
TEST(ComfyTransport, AStopEndsAConnectTheEngineDoesNotTake) {
  struct Case {
    const char* name;
    bool listening;
    double stop_after;  // seconds; < 0: never
    double timeout;
    std::string error;  // after "无法连接 <base>：", or whole when it starts with "已停止"
    double at_least, at_most;
  };
  const std::vector<Case> cases = {
      {"stopped while connecting", true, 0.3, 10, "已停止读取 ComfyUI 的应答（/queue）", 0.25, 2.0},
      {"no stop: the connect time-out", true, -1, 1, "连接超时，ComfyUI 可能未启动或网络不通", 0.9, 4.0},
      {"nobody listens", false, -1, 10, "连接被拒绝或地址不可达，ComfyUI 可能未启动", 0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnansweredPort engine(c.listening);
    auto transport = make_default_transport(engine.base());
    const auto t0 = std::chrono::steady_clock::now();
    const TransportStopScope scope([&] {
      return c.stop_after >= 0 &&
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >= c.stop_after;
    });
    std::string error = "(no error)";
    try {
      transport->get("/queue", c.timeout);
    } catch (const RequestException& e) {
      error = e.what();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(error, c.error.rfind("已停止", 0) == 0 ? c.error : "无法连接 " + engine.base() + "：" + c.error);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_most);
  }
}

// The engine ended and a new one started on the same port: the connections kept to the old
// one are dead, and the first request of any kind reaches the new engine, exactly once.
TEST(ComfyTransport, AnEngineRestartedOnTheSamePortAnswersTheFirstRequest) {
  testing_support::TempFolder tmp("orvane_transport_restart");
  struct Case {
    const char* name;
    bool first_is_prompt;
  } cases[] = {{"a prompt first", true}, {"a queue look first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Options o;
    o.root = tmp.path / c.name / "old";
    auto engine = std::make_unique<fake::FakeEngine>(o);
    o.port = engine->port();
    auto transport = make_default_transport(engine->base_url());
    // several connections kept: callers at the same time
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
      callers.emplace_back([&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(transport->get("/queue", 5).status, 200);
      });
    for (auto& t : callers) t.join();

    engine.reset();
    o.root = tmp.path / c.name / "new";
    engine = std::make_unique<fake::FakeEngine>(o);
    ASSERT_EQ(engine->port(), o.port);
    const std::string prompt = R"({"prompt": {"1": {"class_type": "SaveImage", "inputs": {}}}, "client_id": "t"})";
    if (c.first_is_prompt) {
      HttpResponse r;
      ASSERT_NO_THROW(r = transport->post("/prompt", prompt, "application/json", 5));
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(engine->requests_to("/prompt").size(), 1u) << "the prompt reached the new engine once";
    }
    EXPECT_NO_THROW(EXPECT_EQ(transport->get("/queue", 5).status, 200));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(transport->get("/queue", 5).status, 200);
  }
}

namespace {

// A raw engine stand-in: answers the first request on a connection and keeps it; what it does
// with the next request on that connection is the case; every later connection is answered.
struct DroppingServer {
  enum class Next { ResetUnread, ReadThenClose };
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> answered{0};
  std::atomic<int> taken{0};  // requests read, answered or not
  std::atomic<bool> stop{false};
  std::thread th;

  explicit DroppingServer(Next next) {
    port_ = acceptor.local_endpoint().port();
    th = std::thread([this, next] {
      for (int n = 0;; ++n) {
        tcp::socket sock(ioc);
        boost::system::error_code ec;
        acceptor.accept(sock, ec);
        if (ec || stop) return;
        net::streambuf buf;
        if (!read_request(sock, buf)) continue;
        answer(sock);
        if (n > 0) continue;
        if (next == Next::ResetUnread) {
          sock.wait(tcp::socket::wait_read, ec);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          sock.set_option(net::socket_base::linger(true, 0), ec);
          sock.close(ec);
        } else {
          if (read_request(sock, buf)) sock.shutdown(tcp::socket::shutdown_both, ec);
          sock.close(ec);
        }
      }
    });
  }
  ~DroppingServer() {
    stop = true;
    boost::system::error_code ec;
    // a connection that wakes the accept
    net::io_context wake_ioc;
    tcp::socket s(wake_ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()), ec);
    th.join();
  }
  int port() const { return port_; }
  std::string base() { return "http://127.0.0.1:" + std::to_string(port()); }

  bool read_request(tcp::socket& sock, net::streambuf& buf) {
    boost::system::error_code ec;
    const size_t head = net::read_until(sock, buf, "\r\n\r\n", ec);
    if (ec) return false;
    std::string text(net::buffers_begin(buf.data()), net::buffers_begin(buf.data()) + head);
    buf.consume(head);
    size_t length = 0;
    for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
      std::string line = text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
      if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
    }
    if (buf.size() < length) net::read(sock, buf, net::transfer_exactly(length - buf.size()), ec);
    buf.consume(length);
    ++taken;
    return !ec;
  }
  // Counted before it is written: the client may read the answer and look at the count at once.
  void answer(tcp::socket& sock) {
    boost::system::error_code ec;
    ++answered;
    net::write(sock, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")), ec);
  }

 private:
  int port_ = 0;
};

}  // namespace

// A request on a kept connection that the engine drops is sent once more on a new one: any
// request when the engine reset the connection with the request unread, only a request that
// changes nothing when the engine had read it. A post sent at most once (a prompt: the engine
// may have queued it before the reset) goes on a connection of its own and is never sent again.
TEST(ComfyTransport, ARequestDroppedOnAKeptConnectionIsResentWhereSafe) {
  enum class Kind { Look, Change, Once };
  struct Case {
    const char* name;
    DroppingServer::Next next;
    Kind kind;
    bool resent;
  } cases[] = {
      {"reset unread, a change", DroppingServer::Next::ResetUnread, Kind::Change, true},
      {"reset unread, queue look", DroppingServer::Next::ResetUnread, Kind::Look, true},
      {"read then closed, queue look", DroppingServer::Next::ReadThenClose, Kind::Look, true},
      {"read then closed, a change", DroppingServer::Next::ReadThenClose, Kind::Change, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingServer server(c.next);
    auto transport = make_default_transport(server.base());
    ASSERT_EQ(transport->get("/queue", 5).status, 200);
    auto send = [&] {
      return c.kind == Kind::Change ? transport->post("/interrupt", R"({"prompt_id": "p"})", "application/json", 5)
                                    : transport->get("/queue", 5);
    };
    if (c.resent) {
      HttpResponse r;
      EXPECT_NO_THROW(r = send());
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(server.answered.load(), 2);
    } else {
      EXPECT_THROW(send(), AnswerLost);
      EXPECT_EQ(server.answered.load(), 1);
      EXPECT_EQ(server.taken.load(), 2) << "read once, never sent again";
    }
  }
}

// The engine reads a prompt and then resets or closes the connection without an answer: the
// transport reports the answer lost and never sends the prompt again, on a kept connection or a
// new one.
TEST(ComfyTransport, APromptIsSentAtMostOnce) {
  for (const auto next : {DroppingServer::Next::ResetUnread, DroppingServer::Next::ReadThenClose}) {
    SCOPED_TRACE(next == DroppingServer::Next::ResetUnread ? "reset" : "closed");
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    // Every connection: its request read, then dropped without a byte.
    std::thread th([&] {
      while (true) {
        tcp::socket sock(ioc);
        boost::system::error_code ec;
        acceptor.accept(sock, ec);
        if (ec || stop) return;
        net::streambuf buf;
        if (net::read_until(sock, buf, "\r\n\r\n", ec) == 0 || ec) continue;
        ++taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (next == DroppingServer::Next::ResetUnread) sock.set_option(net::socket_base::linger(true, 0), ec);
        else sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      }
    });
    const int port = acceptor.local_endpoint().port();
    auto transport = make_default_transport("http://127.0.0.1:" + std::to_string(port));
    EXPECT_THROW(transport->post_once("/prompt", R"({"prompt": {}})", "application/json", 5), AnswerLost);
    EXPECT_EQ(taken.load(), 1) << "read once, never sent again";
    stop = true;
    net::io_context wake_ioc;
    tcp::socket wake(wake_ioc);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    th.join();
  }
}
