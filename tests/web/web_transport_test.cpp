// The server's transport under many connections: idle keep-alive connections, clients that send
// their head a byte at a time, open event streams, a reader that stops reading, pipelining,
// handlers and stream bodies that block.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "web/sse.h"
#include "web_fixture.h"

using namespace orvane;
using namespace orvane::web;
using namespace orvane::webtest;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Room for the connections these tests open, when the limit allows raising it.
void raise_fd_limit(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  if (r.rlim_cur >= want) return;
  r.rlim_cur = std::min(want, r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// Wakes itself while its first poll is running, then waits far longer than the test: the
// second piece comes only if that wake was kept.
class SelfWakingStream : public AsyncStreamBody {
 public:
  Poll poll(std::string& piece, bool) override {
    switch (step_++) {
      case 0:
        if (wake_) wake_();
        return Poll::Pending;
      case 1:
        piece = "data: woken\n\n";
        return Poll::Piece;
      default:
        return Poll::End;
    }
  }
  std::chrono::milliseconds pending_wait() const override { return std::chrono::minutes(1); }
  void set_wake(std::function<void()> wake) override { wake_ = std::move(wake); }
  std::optional<std::string> next() override { return next_polled([] { return true; }); }

 private:
  std::function<void()> wake_;
  int step_ = 0;
};

struct WebTransport : ::testing::Test {
  webtest::WebApp w;
  std::atomic<int> flood_pushes{0};
  std::atomic<bool> flood_done{false};
  std::atomic<int> streams_started{0};

  void SetUp() override {
    raise_fd_limit(4096);
    HttpServerOptions so;
    so.head_timeout = 1;
    w.start({}, [this](web::WebApp& a) {
      RouteGroup g("transport");
      // an open stream that stays until the test ends it (or 30 s pass)
      g.get("/api/sse/wait", "wait", [this](Request&) {
        return event_stream_reply(sse_runner([this](PushFn push) {
          ++streams_started;
          push({{"type", "status"}, {"message", "open"}});
          std::this_thread::sleep_for(std::chrono::seconds(6));
          push({{"type", "done"}});
        }));
      });
      g.get("/api/sse/short", "short", [](Request&) {
        return event_stream_reply(sse_runner([](PushFn push) {
          push({{"type", "status"}, {"message", "one"}});
          push({{"type", "done"}});
        }));
      });
      // pushes large messages much faster than anyone reads them, then ends on its own
      g.get("/api/sse/flood", "flood", [this](Request&) {
        return event_stream_reply(sse_runner([this](PushFn push) {
          const std::string big(64 * 1024, 'x');
          for (int i = 0; i < 400; ++i) {
            push({{"type", "status"}, {"message", big}});
            ++flood_pushes;
          }
          flood_done = true;
        }));
      });
      // a model-sized result (after a large message, for the second), then done
      for (const bool two : {false, true}) {
        g.get(two ? "/api/sse/large_two" : "/api/sse/large_one", two ? "large_two" : "large_one", [two](Request&) {
          return event_stream_reply(sse_runner([two](PushFn push) {
            push({{"type", "status"}, {"message", "开始"}});
            if (two) push({{"type", "status"}, {"message", std::string(20u << 20, 's')}});
            push({{"type", "result"}, {"data", {{"ok", true}, {"draft", std::string(50u << 20, 'r')}}}});
            push({{"type", "done"}});
          }));
        });
      }
      g.get("/api/self_waking", "self_waking", [](Request&) {
        Reply r;
        r.content_type = "text/event-stream";
        r.stream = std::make_shared<SelfWakingStream>();
        return r;
      });
      a.router().mount(g);
    }, so);
  }

  // A plain request on a connection of its own, timed.
  std::chrono::milliseconds timed_version() {
    auto t0 = SteadyClock::now();
    RawReply r = w.get_t("/api/app_version");
    EXPECT_EQ(r.status, 200);
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
  }
};

// CPU time this process has used, user and system.
std::chrono::microseconds cpu_used() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return std::chrono::microseconds(us(u.ru_utime) + us(u.ru_stime));
}

// With every descriptor taken, a waiting connection cannot be accepted: the acceptor pauses
// between attempts (and says so once) instead of spinning, and takes it once one is free. With
// one loop the accept itself fails; with two, setting up the second loop's first socket does.
TEST(WebAcceptor, NoDescriptorLeftPausesInsteadOfSpinning) {
  for (int loops : {1, 2}) {
    SCOPED_TRACE(std::to_string(loops) + " loops");
    HttpServerOptions so;
    so.loops = loops;
    webtest::WebApp w;
    w.start({}, {}, so);
    testing_support::LogCapture cap;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // before the table is full
    ASSERT_GE(client, 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(w.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // waits in the backlog
    const auto cpu0 = cpu_used();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto cpu = cpu_used() - cpu0;
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_LT(cpu, std::chrono::milliseconds(250)) << "the acceptor spun";
    EXPECT_EQ(cap.with("[http] accept failed").size(), 1u);
    // a descriptor is free again: the waiting connection is served
    const std::string req = "GET /api/app_version HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Access-Token: " +
                            kToken + "\r\n\r\n";
    ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string reply;
    char buf[4096];
    pollfd p{client, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(client);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  }
}

TEST_F(WebTransport, BusyConnectionsLeavePlainRequestsAnsweredAtOnce) {
  std::vector<std::unique_ptr<Conn>> idle, slow, streams;
  // 200 kept-alive connections that have sent one request and now sit idle
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Conn>(w.port);
    ASSERT_TRUE(c->ok());
    c->send_all("GET /api/app_version HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
    ASSERT_EQ(parse_reply(c->read_reply(5000)).status, 200);
    idle.push_back(std::move(c));
  }
  // 100 open event streams
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<Conn>(w.port);
    c->send_all("GET /api/sse/wait HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
    streams.push_back(std::move(c));
  }
  // 50 clients that send their head a byte per 200 ms (the head deadline is 1 s here)
  const std::string head = "GET /api/app_version HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 50; ++i) slow.push_back(std::make_unique<Conn>(w.port));
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    for (size_t k = 0; k < head.size() && !stop; ++k) {
      for (auto& c : slow) c->send_all(std::string(1, head[k]));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (streams_started.load() < 100 && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(streams_started.load(), 100);

  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 20; ++i) worst = std::max(worst, timed_version());
  EXPECT_LT(worst, std::chrono::milliseconds(1000)) << "a plain request waited behind the busy connections";

  // every stream got its first message while all this was open
  for (auto& c : streams) {
    std::string got;
    for (int k = 0; k < 30 && got.find("\"open\"") == std::string::npos; ++k) {
      auto part = c->read_some(100);
      if (!part) break;
      got += *part;
    }
    EXPECT_NE(got.find("\"open\""), std::string::npos);
  }
  // the idle connections still serve their next request
  for (int i = 0; i < 200; i += 20) {
    idle[i]->send_all("GET /api/app_version HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
    EXPECT_EQ(parse_reply(idle[i]->read_reply(5000)).status, 200);
  }
  stop = true;
  dribble.join();
}

TEST_F(WebTransport, HeadSlowerThanTheDeadlineIsClosed) {
  Conn c(w.port);
  auto t0 = SteadyClock::now();
  c.send_all("GET /api/app_version HTTP/1.1\r\n");
  // nothing more: the server gives up on the head after its deadline and closes
  std::string got = c.read_all(5000);
  auto waited = SteadyClock::now() - t0;
  EXPECT_TRUE(got.empty() || got.find("200 OK") == std::string::npos) << got;
  EXPECT_LT(waited, std::chrono::seconds(4)) << "the connection was not closed at the head deadline";
  // an idle connection that has sent nothing is not held to the head deadline
  Conn idle(w.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  idle.send_all("GET /api/app_version HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
  EXPECT_EQ(parse_reply(idle.read_reply(5000)).status, 200);
}

TEST_F(WebTransport, ReaderThatStopsReadingIsDroppedAndTheWorkerRunsOn) {
  Conn c(w.port);
  c.send_all("GET /api/sse/flood HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
  // never read: the worker still finishes all its pushes (none of them waits for the reader)
  auto deadline = SteadyClock::now() + std::chrono::seconds(20);
  while (!flood_done.load() && SteadyClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(flood_done.load());
  EXPECT_EQ(flood_pushes.load(), 400);
  // the connection was given up: reading drains what was in flight, then ends well before 25 MiB
  std::string got = c.read_all(10000);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 20u << 20);
  EXPECT_EQ(got.find("\"done\""), std::string::npos);
  EXPECT_EQ(w.get_t("/api/app_version").status, 200);
}

// A reader that keeps up gets a message larger than the slow-reader limit whole, and the stream
// ends with done after it.
TEST_F(WebTransport, LargeMessagesReachAReaderThatKeepsUp) {
  for (const char* name : {"large_one", "large_two"}) {
    SCOPED_TRACE(name);
    Conn c(w.port);
    c.send_all(std::string("GET /api/sse/") + name + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Access-Token: " +
               kToken + "\r\n\r\n");
    const RawReply r = parse_reply(c.read_all(60000));
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> types;
    size_t result_size = 0;
    for (size_t pos = 0; pos < r.body.size();) {
      const size_t end = r.body.find("\n\n", pos);
      if (end == std::string::npos) break;
      const std::string_view ev(r.body.data() + pos, end - pos);
      pos = end + 2;
      if (!ev.starts_with("data: ")) continue;
      const Json j = parse_json(ev.substr(6));
      types.push_back(jstr(j, "type"));
      if (types.back() == "result") result_size = jstr(jget(j, "data"), "draft").size();
    }
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "result");
    EXPECT_EQ(types.back(), "done");
    EXPECT_EQ(result_size, 50u << 20);
  }
}

TEST_F(WebTransport, RequestPipelinedBehindAStreamWaitsItsTurn) {
  Conn c(w.port);
  c.send_all("GET /api/sse/short HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken +
             "\r\n\r\nGET /api/app_version HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
  RawReply stream = parse_reply(c.read_reply(5000));
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  EXPECT_NE(stream.body.find("\"one\""), std::string::npos);
  EXPECT_NE(stream.body.find("{\"type\": \"done\"}"), std::string::npos);
  RawReply next = parse_reply(c.read_reply(5000));
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("version"), std::string::npos);
}

TEST_F(WebTransport, HeadRequestsAndRangesOfFiles) {
  RawReply head = http(w.port, "HEAD", "/api/app_version", {{"X-Access-Token", kToken}});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_FALSE(head.header("content-length").empty());
  write(w.dir.path / "static" / "ten.txt", "0123456789");
  struct Case {
    const char* range;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234"}, {"bytes=7-", 206, "789"},  {"bytes=-2", 206, "89"},
      {"bytes=8-100", 206, "89"}, {"bytes=10-", 416, ""},   {"bytes=0-1,4-5", 200, "0123456789"},
      {"lines=1-2", 200, "0123456789"},
  };
  for (const auto& k : cases) {
    RawReply r = w.get("/static/ten.txt", {{"Range", k.range}});
    EXPECT_EQ(r.status, k.status) << k.range;
    if (k.status != 416) {
      EXPECT_EQ(r.body, k.body) << k.range;
    }
  }
  EXPECT_EQ(w.get("/static/ten.txt", {{"Range", "bytes=2-4"}}).header("content-range"), "bytes 2-4/10");
}

TEST_F(WebTransport, WakeWhileThePieceIsComputedIsKept) {
  Conn c(w.port);
  c.send_all("GET /api/self_waking HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
  RawReply r = parse_reply(c.read_reply(5000));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("woken"), std::string::npos) << r.body;
}

// Handlers or stream bodies held until the test opens the gate (or 30 s pass).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};

  void pass() {
    ++entered;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait_entered(int n) {
    auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (entered.load() < n && SteadyClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return entered.load() >= n;
  }
};

// A stream whose first piece is computed behind the gate.
class GatedStream : public AsyncStreamBody {
 public:
  explicit GatedStream(Gate& gate) : gate_(gate) {}
  Poll poll(std::string& piece, bool) override {
    if (step_++ > 0) return Poll::End;
    gate_.pass();
    piece = "data: released\n\n";
    return Poll::Piece;
  }
  void set_wake(std::function<void()>) override {}
  std::optional<std::string> next() override { return next_polled([] { return true; }); }

 private:
  Gate& gate_;
  int step_ = 0;
};

struct BlockedCase {
  const char* name;
  const char* path;  // what the 40 held connections ask for
  const char* body;  // what their replies hold once the gate opens
  int loops;         // 0: the default
};
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

struct WebTransportBlocked : ::testing::TestWithParam<BlockedCase> {
  webtest::WebApp w;
  Gate gate;

  void SetUp() override {
    raise_fd_limit(4096);
    HttpServerOptions so;
    so.loops = GetParam().loops;
    w.start({}, [this](web::WebApp& a) {
      RouteGroup g("blocked");
      g.get("/api/held", "held", [this](Request&) {
        gate.pass();
        return json_reply({{"held", true}});
      });
      g.get("/api/held_stream", "held_stream", [this](Request&) {
        Reply r;
        r.content_type = "text/event-stream";
        r.stream = std::make_shared<GatedStream>(gate);
        return r;
      });
      a.router().mount(g);
    }, so);
  }
  void TearDown() override { gate.release(); }
};

TEST_P(WebTransportBlocked, PlainRequestsAreAnsweredWhileFortyAreHeld) {
  const std::string req = "HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n";
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<Conn>(w.port));
    ASSERT_TRUE(held.back()->ok());
    held.back()->send_all(std::string("GET ") + GetParam().path + " " + req);
  }
  EXPECT_TRUE(gate.wait_entered(40)) << "only " << gate.entered.load() << " of the 40 held requests began";

  // six kept-alive clients, as a browser keeps, each answered while the 40 are still held
  std::vector<std::unique_ptr<Conn>> browser;
  for (int i = 0; i < 6; ++i) browser.push_back(std::make_unique<Conn>(w.port));
  int answered = 0;
  for (int round = 0; round < 10; ++round) {
    for (auto& c : browser) {
      c->send_all("GET /api/app_version " + req);
      RawReply r = parse_reply(c->read_reply(1000));
      EXPECT_EQ(r.status, 200) << "round " << round;
      if (r.status == 200) ++answered;
    }
  }
  EXPECT_EQ(answered, 60);
  // none of the held replies has its body yet (a stream's head may have left)
  std::vector<std::string> got(held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    got[i] = held[i]->read_some(0).value_or("");
    EXPECT_EQ(got[i].find(GetParam().body), std::string::npos) << "a held request was answered early";
  }

  gate.release();
  for (size_t i = 0; i < held.size(); ++i) {
    auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (got[i].find(GetParam().body) == std::string::npos && SteadyClock::now() < deadline) {
      auto part = held[i]->read_some(100);
      if (!part) break;
      got[i] += *part;
    }
    EXPECT_EQ(got[i].rfind("HTTP/1.1 200", 0), 0u) << got[i];
    EXPECT_NE(got[i].find(GetParam().body), std::string::npos) << got[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebTransportBlocked,
    ::testing::Values(BlockedCase{"HandlersOnEveryLoop", "/api/held", "{\"held\":true}", 0},
                      BlockedCase{"HandlersOnOneLoop", "/api/held", "{\"held\":true}", 1},
                      BlockedCase{"StreamPiecesOnEveryLoop", "/api/held_stream", "data: released", 0},
                      BlockedCase{"StreamPiecesOnOneLoop", "/api/held_stream", "data: released", 1}),
    [](const ::testing::TestParamInfo<BlockedCase>& i) { return std::string(i.param.name); });

}  // namespace
