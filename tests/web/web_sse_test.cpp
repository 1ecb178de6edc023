// The event-stream runner over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/log.h"
#include "base/log_handler.h"
#include "web/sse.h"
#include "web_fixture.h"

using namespace orvane;
using namespace orvane::web;
using namespace orvane::webtest;

namespace {

// The runner's log at INFO, captured, for the duration of a test.
struct LogCapture {
  // Guards lines: the tee appends from whichever thread logs, while the test thread searches in
  // has().
  std::mutex m;
  std::vector<std::string> lines;
  // The level comes down to INFO so the runner's info lines get through, the handler cuts each
  // line to its bare message, and the tee stores a copy.
  LogCapture() {
    get_logger("web_app").set_level(LogLevel::INFO);
    set_log_handler("web_app", [](LogLevel, const std::string&, std::string_view msg) { return std::string(msg); });
    set_tee([this](std::string_view t, bool) {
      std::lock_guard<std::mutex> l(m);
      lines.emplace_back(t);
    });
  }
  // The tee holds this, so it must be unhooked before the members go.
  ~LogCapture() {
    set_tee(nullptr);
    set_log_handler("web_app", nullptr);
    get_logger("web_app").set_level(LogLevel::WARNING);
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> l(m);
    for (const auto& s : lines)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

// Each test gets its own server whose routes run small scripted workers. The slow_ members are
// atomic because a worker thread writes them while the test thread reads.
struct WebSse : ::testing::Test {
  webtest::WebApp w;
  std::atomic<bool> slow_finished{false};
  std::atomic<int> slow_pushes{0};

  void SetUp() override {
    w.start({}, [this](web::WebApp& a) {
      RouteGroup g("sse");
      // The handler keeps its own copy of fn and builds a new runner per request, so one route can
      // be fetched repeatedly.
      auto add = [&](const std::string& name, WorkerFn fn) {
        g.get("/api/sse/" + name, name, [fn](Request&) { return event_stream_reply(sse_runner(fn)); });
      };
      // Pushes nothing, not even done, for long enough that the test can demand two keepalives.
      add("silent", [](PushFn) { std::this_thread::sleep_for(std::chrono::milliseconds(2300)); });
      add("normal", [](PushFn push) {
        // The line break inside the message must leave as an escaped \n, since a raw one would
        // split the data line of the event.
        push({{"type", "status"}, {"message", "🚀 开始\n第二行"}});
        push({{"type", "result"}, {"data", {{"n", 1}}}});
        push({{"type", "done"}});
      });
      add("no_done", [](PushFn push) {
        push({{"type", "status"}, {"message", "a"}});
        push({{"type", "result"}, {"data", 2}});
      });
      add("crash", [](PushFn push) {
        push({{"type", "status"}, {"message", "before"}});
        throw ValueError("boom");
      });
      add("after_done", [](PushFn push) {
        push({{"type", "done"}});
        push({{"type", "status"}, {"message", "late"}});
        push({{"type", "done"}});
      });
      add("bad", [](PushFn push) {
        // The binary value stands for a message the runner cannot serialise; the pushes after it
        // show that the stream goes on.
        push({{"type", "status"}, {"data", Json::binary({1, 2, 3})}});
        push({{"type", "status"}, {"message", "next"}});
        push(Json("plain text"));
        push({{"message", "no type"}});
        push({{"type", "done"}});
      });
      add("slow", [this](PushFn push) {
        // 30 pushes 100 ms apart take about 3 s, so a client can leave early and the worker still
        // ends within the test's 8 s.
        for (int i = 0; i < 30; ++i) {
          push({{"type", "progress"}, {"data", i}});
          ++slow_pushes;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Set after the loop, so a reader that sees true also finds all 30 pushes counted.
        slow_finished = true;
      });
      a.router().mount(g);
    });
  }

  // Events of a whole stream: "data" texts and "keepalive" markers, in order.
  std::vector<std::string> events(const std::string& name, RawReply* head = nullptr) {
    RawReply r = w.get_t("/api/sse/" + name);
    if (head) *head = r;
    std::vector<std::string> out;
    size_t pos = 0;
    // Events end at a blank line. For "data: a\n\n" end is 7, ev is "data: a", "a" is stored and
    // pos moves to 9.
    while (pos < r.body.size()) {
      size_t end = r.body.find("\n\n", pos);
      // An unterminated rest is kept under a prefix, so a cut-off stream fails the comparison
      // instead of passing unnoticed.
      if (end == std::string::npos) {
        out.push_back("TRAILING:" + r.body.substr(pos));
        break;
      }
      std::string ev = r.body.substr(pos, end - pos);
      if (ev == ": keepalive") out.push_back("keepalive");
      else if (ev.rfind("data: ", 0) == 0) out.push_back(ev.substr(6));
      else out.push_back("OTHER:" + ev);
      pos = end + 2;
    }
    return out;
  }
};

// How many keepalives arrive depends on timing, so tests that compare exact events drop them
// first.
std::vector<std::string> without_keepalives(const std::vector<std::string>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev)
    if (e != "keepalive") out.push_back(e);
  return out;
}

TEST_F(WebSse, SilentWorkerGetsKeepalivesThenOneDone) {
  LogCapture log;
  RawReply head;
  auto ev = events("silent", &head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_EQ(head.header("x-accel-buffering"), "no");
  // Two keepalives and the done. It has to be an ASSERT: on an empty list size() - 1 would wrap
  // round and back() would be undefined.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_GE(ev.size() - 1, 2u);
  for (size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i], "keepalive");
  EXPECT_EQ(ev.back(), "{\"type\": \"done\"}");
  // The worker returned without a done, and the log names the runner's own addition as its source.
  EXPECT_TRUE(log.has("done_source=worker_thread_exit_patch"));
}

TEST_F(WebSse, NormalWorkerWireForm) {
  auto ev = events("normal");
  // Compared as exact text, so key order and the space after each colon count too.
  ASSERT_EQ(without_keepalives(ev),
            (std::vector<std::string>{"{\"type\": \"status\", \"message\": \"🚀 开始\\n第二行\"}",
                                      "{\"type\": \"result\", \"data\": {\"n\": 1}}", "{\"type\": \"done\"}"}));
  auto ev2 = without_keepalives(events("no_done"));
  // Two pushed events plus the done that the runner supplies.
  ASSERT_EQ(ev2.size(), 3u);
  EXPECT_EQ(ev2[2], "{\"type\": \"done\"}");
}

TEST_F(WebSse, CrashingWorkerGetsErrorThenDone) {
  auto ev = without_keepalives(events("crash"));
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], "{\"type\": \"status\", \"message\": \"before\"}");
  // The exception text travels to the client as an error event, and the stream still closes with
  // done.
  EXPECT_EQ(ev[1], "{\"type\": \"error\", \"message\": \"❌ 参数值无效：boom\"}");
  EXPECT_EQ(ev[2], "{\"type\": \"done\"}");
  EXPECT_EQ(w.get_t("/api/app_version").status, 200);
}

TEST_F(WebSse, NothingAfterTheFirstDone) {
  auto ev = without_keepalives(events("after_done"));
  EXPECT_EQ(ev, std::vector<std::string>{"{\"type\": \"done\"}"});
}

TEST_F(WebSse, UnserialisableAndOddMessages) {
  auto ev = without_keepalives(events("bad"));
  // Five pushes give five events: the one that fails is replaced in its place by a warning, not
  // dropped.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0], "{\"type\": \"status\", \"message\": \"⚠️ 内部警告：消息序列化失败（TypeError），不影响主流程\"}");
  EXPECT_EQ(ev[1], "{\"type\": \"status\", \"message\": \"next\"}");
  EXPECT_EQ(ev[2], "\"plain text\"");
  EXPECT_EQ(ev[3], "{\"message\": \"no type\"}");
  EXPECT_EQ(ev[4], "{\"type\": \"done\"}");
}

TEST_F(WebSse, ClientLeavingReleasesTheServerThreadAndTheWorkerRunsOn) {
  LogCapture log;
  {
    Conn c(w.port);
    c.send_all("GET /api/sse/slow HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
    std::string got;
    // Bounded to 50 reads, so a stream without progress fails at the assert instead of hanging.
    for (int i = 0; i < 50 && got.find("progress") == std::string::npos; ++i) got += c.read_some(100).value_or("");
    ASSERT_NE(got.find("progress"), std::string::npos);
  }  // the page goes away
  // One deadline covers both waits below, first for the log lines and then for the worker.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  // the disconnect line and the closing line are written one after the other
  while (!(log.has("客户端断开连接") && log.has("done_source=finally_fallback")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(log.has("客户端断开连接"));
  EXPECT_TRUE(log.has("done_source=finally_fallback"));
  // Must be checked before the next wait, while the worker still has pushes left.
  EXPECT_FALSE(slow_finished.load());  // the stream ended before the worker
  while (!slow_finished && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(slow_finished.load());
  // All 30 went through, so pushing to a stream without a client neither threw nor stopped the
  // worker.
  EXPECT_EQ(slow_pushes.load(), 30);
}

TEST_F(WebSse, OpenStreamsAndStalledClientsLeaveOtherRequestsServed) {
  // Two streams that nobody reads and a client stuck half-way through its request head.
  Conn s1(w.port), s2(w.port), stalled(w.port);
  for (Conn* c : {&s1, &s2})
    c->send_all("GET /api/sse/silent HTTP/1.1\r\nHost: x\r\nX-Access-Token: " + kToken + "\r\n\r\n");
  // The blank line that ends a head is missing, so this request stays incomplete.
  stalled.send_all("GET /api/app_version HTTP/1.1\r\nHost: x\r\n");
  // Lets the server take up all three connections before the clock starts. A request stuck behind
  // the streams would then need about 2.3 - 0.2 = 2.1 s, over the 2 s bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  RawReply r = w.get_t("/api/app_version");
  EXPECT_EQ(r.status, 200);
  // answered while the streams are still open (their worker is silent for 2.3 s)
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// The worker starts with the first pull, so closing a runner before any next() must leave fn
// uncalled.
TEST(SseRunner, NeverPulledStartsNoWorker) {
  std::atomic<bool> ran{false};
  {
    auto s = sse_runner([&](PushFn) { ran = true; });
    s->close();
  }
  // Gives a wrongly started worker time to show itself before the flag is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran.load());
}

TEST(SseRunner, PushIsSafeAfterTheStreamEnded) {
  // Declared outside the block so that this copy of push outlives the stream.
  PushFn kept;
  std::atomic<bool> pushed_late{false};
  {
    auto s = sse_runner([&](PushFn push) {
      // Stored before done is pushed, so the copy is in place once the loop below has drained the
      // stream.
      kept = push;
      push({{"type", "done"}});
    });
    std::optional<std::string> piece;
    while ((piece = s->next())) {
    }
  }
  ASSERT_TRUE(kept);
  // The stream is gone by now; the test passes if this call returns without throwing or crashing.
  kept({{"type", "status"}, {"message", "late"}});
  pushed_late = true;
  EXPECT_TRUE(pushed_late.load());
}

}  // namespace
