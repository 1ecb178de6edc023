// The scheduler's hand-over: a loop whose thread stays in a handler goes on on a pool thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "web/http_server.h"
#include "web/router.h"
#include "web/scheduler.h"
#include "web_test_util.h"

using namespace orvane;
using namespace orvane::web;
using namespace orvane::webtest;

namespace {

// A gate a blocked task waits at, and the facts the tasks leave for the test.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::optional<std::thread::id> blocked_on, quick_on;
  bool quick_on_loop = false;
  bool blocked_still_held = false;

  template <class Pred>
  bool await(Pred pred) {  // a bound only against a hang, no claim on speed
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), pred);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Ends the loops and the pool however the test leaves.
struct Stopped {
  detail::Scheduler& s;
  ~Stopped() {
    s.stop_loops();
    s.join();
    s.close_loops();
  }
};

}  // namespace

TEST(WebScheduler, LoopHeldInAHandlerGoesOnOnAPoolThread) {
  Board b;  // outlives the scheduler: its tasks hold it
  detail::Scheduler s(1, 8);
  s.start();
  Stopped stopped{s};
  auto& ioc = s.context(0);
  boost::asio::post(ioc, [&] {
    detail::BusyMark busy(s);
    std::unique_lock<std::mutex> lock(b.mu);
    b.blocked_on = std::this_thread::get_id();
    b.cv.notify_all();
    b.cv.wait(lock, [&] { return b.released; });
  });
  EXPECT_TRUE(b.await([&] { return b.blocked_on.has_value(); }));
  boost::asio::post(ioc, [&] {
    std::lock_guard<std::mutex> lock(b.mu);
    b.quick_on = std::this_thread::get_id();
    b.quick_on_loop = detail::Scheduler::on_loop_thread();
    b.blocked_still_held = !b.released;
    b.cv.notify_all();
  });
  // the second task of the same loop runs while the first still blocks
  const bool handed = b.await([&] { return b.quick_on.has_value(); });
  b.release();
  ASSERT_TRUE(handed) << "the loop was not handed over";
  EXPECT_TRUE(b.blocked_still_held);
  EXPECT_TRUE(b.quick_on_loop);
  EXPECT_NE(*b.quick_on, *b.blocked_on) << "the blocked thread cannot have run it";
  // the loop carries on once the handler is done: one runner again, nothing lost
  bool after = false;
  boost::asio::post(ioc, [&] {
    std::lock_guard<std::mutex> lock(b.mu);
    after = true;
    b.cv.notify_all();
  });
  EXPECT_TRUE(b.await([&] { return after; }));
}

TEST(WebScheduler, ConnectionOnTheLoopOfABlockedHandlerIsAnswered) {
  Board b;
  Router r;
  RouteGroup g("t");
  g.get("/block", "block", [&](Request&) {
    std::unique_lock<std::mutex> lock(b.mu);
    b.blocked_on = std::this_thread::get_id();
    b.cv.notify_all();
    b.cv.wait(lock, [&] { return b.released; });
    return text_reply("done");
  });
  g.get("/quick", "quick", [&](Request&) {
    std::lock_guard<std::mutex> lock(b.mu);
    b.quick_on = std::this_thread::get_id();
    b.blocked_still_held = !b.released;
    return text_reply("quick");
  });
  r.mount(g);
  HttpServerOptions opts;
  opts.loops = 1;  // both connections on the same loop
  HttpServer server(r, opts);
  const int port = server.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  server.start();

  Conn held(port);
  ASSERT_TRUE(held.ok());
  held.send_all("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(b.await([&] { return b.blocked_on.has_value(); }));

  RawReply quick = http(port, "GET", "/quick", {});
  b.release();
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  {
    std::lock_guard<std::mutex> lock(b.mu);
    ASSERT_TRUE(b.quick_on.has_value()) << "the loop was not handed over";
    EXPECT_TRUE(b.blocked_still_held);
    EXPECT_NE(*b.quick_on, *b.blocked_on);
  }
  RawReply done = parse_reply(held.read_reply(30000));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "done");
  server.stop();
}
