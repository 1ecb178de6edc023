// The phases of a wait driven one at a time on a hand-moved clock: the confirm of an end the
// socket told and the stuck test keep their real thresholds, decided on the wait's clock alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comfyui_client_support.h"
#include "engine/prompt_wait.h"

using namespace orvane;
using namespace orvane::engine;
using namespace orvane::testing_support;
using Steady = std::chrono::steady_clock;

namespace {

const std::string kPid = "8d2b7c1e-5a44-4f0e-9c61-7b3e2d9a0c15";

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

class WaitPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<ScriptedTransport>();
    transport->handler = [this](const Request& r) -> HttpResponse {
      if (r.method == "GET" && r.path == "/history/" + kPid) return history_answer();
      if (r.method == "GET" && r.path == "/queue") return json_reply(Json{{"queue_running", running}, {"queue_pending", Json::array()}});
      if (r.method == "POST") return HttpResponse{200, ""};
      return HttpResponse{404, ""};
    };
    client = std::make_unique<ComfyUIClient>("http://127.0.0.1:1", "ws://127.0.0.1:1/ws", transport, clock);
  }

  // A history read the engine holds until the read is stopped (or 20 s of real time pass).
  HttpResponse held_read() {
    ++reads_begun;
    const std::function<bool()>* stop = TransportStopScope::current();
    const auto until = Steady::now() + std::chrono::seconds(20);
    while (Steady::now() < until) {
      if (stop && (*stop)()) {
        ++reads_stopped;
        throw RequestException("stopped");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return json_reply(Json::object());
  }
  HttpResponse history_answer() {
    if (hold_history) return held_read();
    return json_reply(Json::object());
  }
  // Moves the clock by `seconds` once a history read has begun.
  std::thread advance_when_read(double seconds) {
    return std::thread([this, seconds] {
      while (reads_begun.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      clock.advance(seconds);
    });
  }

  ManualClock clock;
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<ComfyUIClient> client;
  Json running = Json::array();
  bool hold_history = false;
  std::atomic<int> reads_begun{0};
  std::atomic<int> reads_stopped{0};
};

}  // namespace

// The end the socket told waits for the history on the wait's clock: the head start of half a
// second and the two-second confirm pass only as the clock moves, however long a read takes in
// real time; past the confirm the read is stopped and the verdict left to the outputs.
TEST_F(WaitPhase, TheConfirmOfAnEndIsTheClocks) {
  hold_history = true;
  WaitOptions o;
  Json seen = "untouched";
  o.history = &seen;
  PromptWait wait(*client, kPid, "cid-1", o);
  const auto t0 = Steady::now();
  std::thread mover = advance_when_read(0.6);
  EXPECT_FALSE(wait.ended()) << "the head start is over on the clock, the read still under way";
  mover.join();
  EXPECT_EQ(reads_stopped.load(), 0);

  clock.advance(1.3);  // 1.9 s into the read
  EXPECT_FALSE(wait.end_confirmed());
  EXPECT_EQ(reads_stopped.load(), 0);
  EXPECT_EQ(wait.history_reads(), 1u) << "no second read while the first is under way";

  clock.advance(0.2);  // 2.1 s
  EXPECT_TRUE(wait.end_confirmed());
  EXPECT_EQ(reads_stopped.load(), 1);
  EXPECT_EQ(seen, Json("untouched"));
  EXPECT_LT(seconds_since(t0), 1.5) << "nothing waited for real time";
}

// The stuck test with the configured thresholds: silence is normal for the first 300 s (the
// model loading), and after that 180 s without a message, once execution has started, end the
// wait. Each case is one look at the start of a cycle after the clock moved.
TEST_F(WaitPhase, TheStuckTestKeepsItsMinutesOnTheClock) {
  running = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  struct Case {
    const char* name;
    bool started;      // an `executing` message with a node at the start
    double message_at; // a later message at this second; < 0: none
    double look_at;    // the look at the start of a cycle
    bool asset_run;
    bool stuck;
  };
  const std::vector<Case> cases = {
      {"within the loading grace", true, -1, 299, false, false},
      {"past the grace, silent since the start", true, -1, 300, false, true},
      {"past the grace, a message 179 s before", true, 121, 300, false, false},
      {"past the grace, a message 180 s before", true, 120, 300, false, true},
      {"execution never started", false, -1, 590, false, false},
      {"an image run the engine still runs", true, -1, 590, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(1'700'000'000.0);
    WaitOptions o;
    o.asset_run = c.asset_run;
    PromptWait wait(*client, kPid, "cid-1", o);
    if (c.started) wait.on_frame(EngineSocket::Recv::Text, msg("executing", {{"node", "4"}, {"prompt_id", kPid}}).dump());
    if (c.message_at >= 0) {
      clock.advance(c.message_at);
      wait.on_frame(EngineSocket::Recv::Text, msg("status", {{"status", Json::object()}}).dump());
      clock.advance(c.look_at - c.message_at);
    } else {
      clock.advance(c.look_at);
    }
    bool stuck = false;
    try {
      EXPECT_FALSE(wait.submit_settled());
    } catch (const TimeoutError& e) {
      stuck = true;
      EXPECT_EQ(std::string(e.what()).rfind("LLM推理假死（连续", 0), 0u) << e.what();
    }
    EXPECT_EQ(stuck, c.stuck);
  }
}
